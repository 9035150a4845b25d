// The format job on a thread of its own polling the storage scheduler, as
// the "Local Media Recording" thread does, while the page's connection
// comes and goes and the status page and Stop! are used from the test's
// thread (the connection's).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "recording/StorageManagementWebExtension.h"
#include "support/recording/storage_rig.h"

namespace {

using namespace vrxtest;

bool Contains(const std::string& s, const std::string& sPart) { return s.find(sPart) != std::string::npos; }

class StorageFormatThreadTest : public testing::Test {
 protected:
  StorageFormatThreadTest() : m_pHub(new AutoDeleteThreadObjectImpl<CFakeStorageHub>(m_Root.m_Events)) {
    m_Ext.SetMessagingProtocol(m_pHub.Get());
    m_Ext.SetWebFront(&m_Front);
    m_Root.AddDevice("sda1");
    m_Root.AddMount("sda1", "/media/usb", "vfat");
  }
  ~StorageFormatThreadTest() override {
    // After a failed check: the formatter is stopped so the job can end.
    if (!m_Storage.joinable()) return;
    (void)m_Ext.Terminate(true);
    m_Storage.join();
  }
  CStickyPtr<CPageContext> StartFormat(std::shared_ptr<std::atomic<bool>> pGone = nullptr) {
    CStickyPtr<CPageContext> pContext(new AutoDeleteThreadObjectImpl<CPageContext>(std::move(pGone)));
    const std::string sForm = "device=4&fs=1&token=" + m_Front.m_sToken;
    EXPECT_TRUE(m_Ext.Post(pContext.Get(), "/do_format", sForm.data(), static_cast<int>(sForm.size())));
    EXPECT_TRUE(m_Ext.IsFormatPageHeld());
    m_Storage = std::thread([this] { m_pHub->RunDueJobs(); });
    return pContext;
  }
  // Takes the page's output, as its connection asks for more, until the
  // text has arrived; false when it did not come.
  bool TakeOutputUntil(CPageContext* pContext, const std::string& sText) {
    while (!Contains(pContext->Written(), sText)) {
      if (!m_Ext.IsFormatPageHeld()) return false;
      const int iWrites = pContext->Writes();
      m_Ext.ContinueWriteReliableBuffer(pContext);
      if (pContext->Writes() == iWrites && !pContext->WaitForWritesAbove(iWrites)) return false;
    }
    return true;
  }
  std::string Get(const std::string& sPath) {
    CStickyPtr<CPageContext> pContext(new AutoDeleteThreadObjectImpl<CPageContext>());
    EXPECT_TRUE(m_Ext.Get(pContext.Get(), sPath.c_str(), true));
    return pContext->Written();
  }

  CStorageRoot m_Root;
  CStickyPtr<CFakeStorageHub> m_pHub;
  CFakeStorageFront m_Front;
  CStorageManagementWebExtension m_Ext;
  std::thread m_Storage;
};

TEST_F(StorageFormatThreadTest, APageReleasedMidwayLeavesTheFormatRunning) {
  const std::string sFifo = m_Root.Path("/tmp/go");
  ASSERT_EQ(mkfifo(sFifo.c_str(), 0600), 0);
  m_Root.AddScript("/usr/velmarix/bin/volformat.exe", "echo one\nread x < '" + sFifo + "'\necho two\n");
  auto pGone = std::make_shared<std::atomic<bool>>(false);
  {
    CStickyPtr<CPageContext> pContext = StartFormat(pGone);
    ASSERT_TRUE(TakeOutputUntil(pContext.Get(), "one<br/>"));
    // The connection ends: the front gives the page's slot back.
    m_Ext.ReleasePrivateData(m_Front.m_pSlot);
  }
  EXPECT_TRUE(pGone->load());
  EXPECT_FALSE(m_Ext.IsFormatPageHeld());
  EXPECT_TRUE(m_Ext.IsFormatActive());
  // The status page still tells of the format; a new one must wait.
  EXPECT_TRUE(Contains(Get("/main_page"), "Format process is running! Stage = run utility"));
  CStickyPtr<CPageContext> pOther(new AutoDeleteThreadObjectImpl<CPageContext>());
  const std::string sForm = "device=4&fs=1&token=" + m_Front.m_sToken;
  ASSERT_TRUE(m_Ext.Post(pOther.Get(), "/do_format", sForm.data(), static_cast<int>(sForm.size())));
  EXPECT_TRUE(Contains(pOther->Written(), "<H1>Busy.</H1>"));
  // The formatter goes on and the device is mounted again.
  const int fd = open(sFifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\n", 1), 1);
  close(fd);
  m_Storage.join();
  EXPECT_FALSE(m_Ext.IsFormatActive());
  EXPECT_STREQ(m_Ext.GetProcessStage(), "process complete");
  const std::vector<std::string> vEvents = m_Root.m_Events.Get();
  ASSERT_FALSE(vEvents.empty());
  EXPECT_EQ(vEvents.back().rfind("mount " + m_Root.Path("/dev/sda1"), 0), 0u) << vEvents.back();
}

TEST_F(StorageFormatThreadTest, StopEndsTheRunningUtility) {
  m_Root.AddScript("/usr/velmarix/bin/volformat.exe", "echo started\nexec sleep 600\n");
  CStickyPtr<CPageContext> pContext = StartFormat();
  ASSERT_TRUE(TakeOutputUntil(pContext.Get(), "started<br/>"));
  const std::string sStatus = Get("/main_page");
  EXPECT_TRUE(Contains(sStatus, "Stage = run utility</b>"));
  EXPECT_TRUE(Contains(sStatus, "value='Stop!' onclick=\"window.location='stop_format?token=" + m_Front.m_sToken +
                                    "'\"/>"))
      << sStatus;
  const std::string sStop = Get("/stop_format?token=" + m_Front.m_sToken);
  EXPECT_TRUE(Contains(sStop, "main_page"));
  ASSERT_TRUE(TakeOutputUntil(pContext.Get(), "</body></html>"));
  m_Storage.join();
  // Its closing chunk.
  while (m_Ext.IsFormatPageHeld()) m_Ext.ContinueWriteReliableBuffer(pContext.Get());
  std::string sBody;
  ASSERT_TRUE(DecodeChunkedBody(pContext->Written(), sBody)) << pContext->Written();
  EXPECT_TRUE(Contains(sBody, "started<br/>End of external format utility process.<br/>Mounting ")) << sBody;
  EXPECT_FALSE(Contains(Get("/main_page"), "Stop!"));
}

}  // namespace

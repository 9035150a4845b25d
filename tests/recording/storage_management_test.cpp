// The storage pages: the mount table, the storage status, the pages and the
// format run on image files standing in for the device nodes, with the
// simulated mounter of the test's root, the real mkfs.ext4 (checked with
// e2fsck) and a volformat fake; the chunked reply is also read by curl.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "core/DailyDebugLog.h"
#include "recording/HubStorageManagementLink.h"
#include "recording/LocalRecordingServices.h"
#include "recording/MountEntries.h"
#include "recording/StorageManagementWebExtension.h"
#include "recording/StorageStatus.h"
#include "support/messaging/hub_test_support.h"
#include "support/recording/storage_rig.h"
#include "support/transport/child_program.h"

namespace {

using namespace vrxtest;
using storage::SStorageStatus;

// Gives the text after the first blank line of a reply, skipping the four characters of the
// separator. A reply without one gives an empty string, so a check for page text then fails
// instead of matching something in the header.
std::string Body(const std::string& sReply) {
  const size_t u = sReply.find("\r\n\r\n");
  return u == std::string::npos ? std::string() : sReply.substr(u + 4);
}

bool Contains(const std::string& s, const std::string& sPart) { return s.find(sPart) != std::string::npos; }

// ---- The mount table ----------------------------------------------------------------

TEST(StorageMountTable, LinesBecomeEntriesAndShortOnesAreSkipped) {
  // Six lines go in and four entries must come out: the line with three fields has no options
  // field and is dropped, as is the empty line. The entries then sit at 0 (root), 1 (SD card), 2
  // (sda1) and 3 (tmpfs). The doubled backslash puts the four characters \040 into the table, the
  // octal form in which a mount table writes a blank, and the reader has to turn them back into
  // one.
  const std::string sTable =
      "/dev/root / ext4 rw,relatime 0 0\n"
      "/dev/mmcblk0p1 /media/sd\\040card vfat ro,nosuid 0 0\n"
      "broken line only\n"
      "\n"
      "/dev/sda1 /media/usb ext4 r 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0";  // no line end at the end
  CMountEntriesVector mounts;
  mounts.FromText(sTable.data(), static_cast<int>(sTable.size()));
  // The count has to stop the test when it is wrong, since entries 1 to 3 are indexed right after
  // it.
  ASSERT_EQ(mounts.Entries().size(), 4u);
  const SMountEntry& sd = mounts.Entries()[1];
  EXPECT_EQ(sd.m_sDevice, "/dev/mmcblk0p1");
  EXPECT_EQ(sd.m_sMountPoint, "/media/sd card");
  EXPECT_EQ(sd.m_sFileSystemType, "vfat");
  EXPECT_TRUE(sd.m_bReadOnly);
  EXPECT_FALSE(mounts.Entries()[0].m_bReadOnly);
  EXPECT_FALSE(mounts.Entries()[2].m_bReadOnly);  // one character: no second one
  EXPECT_EQ(mounts.Entries()[3].m_sMountPoint, "/tmp");
}

TEST(StorageMountTable, DevicesAreFoundWithOrWithoutTheirFolder) {
  CFreshUnitRoot root;
  // The table mixes both spellings of a device: sda1 stands with the plain device folder,
  // mmcblk0p1 with the path mapped under the unit root. A lookup by bare name or by full path must
  // find either one. The last line has nothing after the folder and is reached only by that same
  // text.
  const std::string sTable = "/dev/sda1 /media/usb ext4 rw 0 0\n" + mu::UnitPath(std::string("/dev/mmcblk0p1")) +
                             " /media/sd vfat rw 0 0\n/dev/ / none rw 0 0\n";
  CMountEntriesVector mounts;
  mounts.FromText(sTable.data(), static_cast<int>(sTable.size()));
  // "sda" and "mmcblk0" are the beginnings of names in the table and must find nothing, so a name
  // has to match whole. Otherwise a whole disk would seem mounted whenever one of its partitions
  // is.
  struct {
    const char* szName;
    const char* szMountPoint;  // null: none
  } cases[] = {
      {"sda1", "/media/usb"},       {"/dev/sda1", "/media/usb"}, {"mmcblk0p1", "/media/sd"},
      {"/dev/mmcblk0p1", "/media/sd"}, {"sda", nullptr},         {"/dev/", "/"},
      {"mmcblk0", nullptr},
  };
  for (const auto& c : cases) {
    const SMountEntry* pEntry = mounts.FindByDevice(c.szName);
    if (!c.szMountPoint) {
      EXPECT_EQ(pEntry, nullptr) << c.szName;
    } else {
      ASSERT_NE(pEntry, nullptr) << c.szName;
      EXPECT_EQ(pEntry->m_sMountPoint, c.szMountPoint) << c.szName;
    }
  }
}

TEST(StorageMountTable, TheFileIsReadToItsEnd) {
  CStorageRoot root;
  std::string sTable;
  // The 200 lines have 26 to 28 characters each, which with the last line makes about 5500 bytes.
  // The device looked for stands at the very end, so a reader that stops after a first block of
  // 4000 bytes or so would miss it.
  for (int i = 0; i < 200; ++i) sTable += "none /mnt/m" + std::to_string(i) + " tmpfs rw 0 0\n";
  sTable += "/dev/sda1 /media/usb vfat rw 0 0\n";
  ASSERT_GT(sTable.size(), 4000u);
  WriteFile(root.Path("/proc/mounts"), sTable);
  CMountEntriesVector mounts;
  mounts.FromFile();
  EXPECT_EQ(mounts.Entries().size(), 201u);
  EXPECT_NE(mounts.FindByDevice("sda1"), nullptr);

  // Reading again with the file gone must leave the object empty; the 201 entries of the first
  // read may not survive as if they were still current.
  ASSERT_EQ(unlink(root.Path("/proc/mounts").c_str()), 0);
  mounts.FromFile();
  EXPECT_TRUE(mounts.Entries().empty());
}

// ---- The storage status ---------------------------------------------------------------

class StorageStatusTest : public testing::Test {
 protected:
  // The hub takes the root's event list, so m_Root has to be declared before m_pHub: members are
  // built in the order of their declaration and destroyed in reverse, which keeps the list alive
  // for as long as the fixture holds the hub.
  StorageStatusTest() : m_pHub(new AutoDeleteThreadObjectImpl<CFakeStorageHub>(m_Root.m_Events)) {}
  CStorageRoot m_Root;
  CStickyPtr<CFakeStorageHub> m_pHub;
};

TEST_F(StorageStatusTest, StatesFollowNodesMountsAndTheRecordingsRoot) {
  // The indexes into m_aDevices checked below stand for: 0 the internal partition, which gets no
  // node here, 1 mmcblk0, 2 mmcblk0p1, 3 sda and 4 sda1. The nodes for 1 and 3 exist without a
  // mount of their own, and a mounted partition must not make its whole device count as mounted.
  m_Root.AddDevice("mmcblk0");
  m_Root.AddDevice("mmcblk0p1", 4LL << 20);
  m_Root.AddDevice("sda");
  m_Root.AddDevice("sda1");
  m_Root.AddMount("mmcblk0p1", "/media/sd", "vfat");
  // "/media/sdb" holds the recordings, not "/media/sd".
  m_Root.AddMount("sda1", "/media/sdb", "ext4", true);
  m_pHub->SetRoot(L"/media/sdb/vrx/Recordings/");
  SStorageStatus status;
  status.Update(m_pHub.Get());
  using namespace storage;
  EXPECT_EQ(status.m_aDevices[0].m_eState, SMS_NOT_FOUND);
  EXPECT_EQ(status.m_aDevices[1].m_eState, SMS_NOT_MOUNTED);
  EXPECT_EQ(status.m_aDevices[2].m_eState, SMS_MOUNTED);
  EXPECT_EQ(status.m_aDevices[3].m_eState, SMS_NOT_MOUNTED);
  EXPECT_EQ(status.m_aDevices[4].m_eState, SMS_MOUNTED_READ_ONLY_USED);
  // The mount point is reported with the test root in front, while SetRoot is given the recordings
  // folder without it. The comparison that finds the device in use has to bring the two to the
  // same form.
  EXPECT_EQ(status.m_aDevices[2].m_sMountPoint, m_Root.Path("/media/sd"));
  EXPECT_EQ(status.m_aDevices[2].m_ullDeviceSize, 4ULL << 20);
  EXPECT_EQ(status.m_aDevices[0].m_ullDeviceSize, SIZE_UNKNOWN);
  // A device that is not mounted has only its device size.
  EXPECT_EQ(status.m_aDevices[1].m_sMountPoint, "-");
  EXPECT_EQ(status.m_aDevices[1].m_ullFileSystemSize, SIZE_UNKNOWN);
  EXPECT_EQ(status.m_aDevices[1].m_ullFreeSize, SIZE_UNKNOWN);
  // AddDevice was called without a size for this node, which makes an image of 8 MB.
  EXPECT_EQ(status.m_aDevices[1].m_ullDeviceSize, 8ULL << 20);
  // Sizes of the file system the mount point lies on, in fragment units.
  struct statvfs sv;
  // The mounts are simulated, so the folder really lies on the file system that holds the test's
  // root, and the same statvfs call here gives the total to expect. Used and free are checked only
  // as a sum, because other programs may change the free space between the two calls.
  ASSERT_EQ(statvfs(m_Root.Path("/media/sd").c_str(), &sv), 0);
  EXPECT_EQ(status.m_aDevices[2].m_ullFileSystemSize, static_cast<unsigned long long>(sv.f_blocks) * sv.f_frsize);
  EXPECT_EQ(status.m_aDevices[2].m_ullUsedSize + status.m_aDevices[2].m_ullFreeSize,
            status.m_aDevices[2].m_ullFileSystemSize);
  EXPECT_FALSE(status.m_bHasExt4Formatter);
  EXPECT_FALSE(status.m_bHasVolFormat);

  // The recordings move to the other mount point, this time without a slash at the end, and the
  // same status object is updated again. Device 2 must gain the mark for being in use and device 4
  // must lose it while staying read only, so nothing of the first update may remain.
  m_pHub->SetRoot(L"/media/sd");
  m_Root.AddVolFormatFake();
  status.Update(m_pHub.Get());
  EXPECT_EQ(status.m_aDevices[2].m_eState, SMS_MOUNTED_USED);
  EXPECT_EQ(status.m_aDevices[4].m_eState, SMS_MOUNTED_READ_ONLY);
  EXPECT_TRUE(status.m_bHasVolFormat);
}

TEST(StorageStatus, PathsLieOnAMountPointOnlyAtAFolderBoundary) {
  // A common beginning is not enough: "/media/sdcard/vrx" starts with "/media/sd", but the next
  // character is a 'c' and not a slash. The path may also end right there, or the mount point may
  // bring the slash itself. An empty mount point matches nothing, so a device without one can't
  // seem to hold the recordings.
  struct {
    const char* szPath;
    const char* szMountPoint;
    bool bOn;
  } cases[] = {
      {"/media/sd/vrx/", "/media/sd", true}, {"/media/sd", "/media/sd", true},
      {"/media/sdcard/vrx", "/media/sd", false}, {"/media/sd/vrx", "/media/sd/", true},
      {"/media", "/media/sd", false}, {"/anything", "/", true},
      {"/media/sd", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(storage::IsPathOnMountPoint(c.szPath, c.szMountPoint), c.bOn) << c.szPath << " on " << c.szMountPoint;
}

TEST(StorageStatus, PrintableSizes) {
  // The number of decimals grows with the unit: none for bytes, one for KB, two for MB and three
  // for GB. 1536 / 1024 gives "1.5 KB", and 1023 is still printed in bytes. The value for an
  // unknown size must be caught before any division and gives a dash.
  struct {
    unsigned long long ullSize;
    const char* szText;
  } cases[] = {{storage::SIZE_UNKNOWN, "-"}, {0, "0 bytes"}, {1023, "1023 bytes"}, {1536, "1.5 KB"},
               {3ULL << 20, "3.00 MB"}, {5ULL << 30, "5.000 GB"}};
  for (const auto& c : cases) {
    std::string s;
    CStorageManagementWebExtension::GetPrintableByteSize(c.ullSize, s);
    EXPECT_EQ(s, c.szText) << c.ullSize;
  }
}

// ---- The pages ----------------------------------------------------------------------------

class StoragePagesTest : public testing::Test {
 protected:
  // The extension is handed plain pointers to the hub and the front. Since m_Ext is declared last
  // it is destroyed first, while both still exist; its destruction may still have a job to take
  // off the hub's scheduler.
  StoragePagesTest() : m_pHub(new AutoDeleteThreadObjectImpl<CFakeStorageHub>(m_Root.m_Events)) {
    m_Ext.SetMessagingProtocol(m_pHub.Get());
    m_Ext.SetWebFront(&m_Front);
  }
  ~StoragePagesTest() override {
    // Nothing may be left holding a page.
    EXPECT_FALSE(m_Ext.IsFormatPageHeld());
  }

  // The flag passed in turns true when the context is destroyed, which lets a test see whether the
  // extension still holds a reference after the test has dropped its own.
  CStickyPtr<CPageContext> NewContext(std::shared_ptr<std::atomic<bool>> pGone = nullptr) {
    return CStickyPtr<CPageContext>(new AutoDeleteThreadObjectImpl<CPageContext>(std::move(pGone)));
  }
  // Each request gets a context of its own, so the text returned is the reply to this request
  // alone. A path the extension doesn't know is reported through pbHandled.
  std::string Get(const char* szPath, bool* pbHandled = nullptr) {
    CStickyPtr<CPageContext> pContext = NewContext();
    const bool bHandled = m_Ext.Get(pContext.Get(), szPath, true);
    if (pbHandled) *pbHandled = bHandled;
    return pContext->Written();
  }
  // Returns what had been written when Post came back. For an accepted format that is just the
  // reply header, as the job has not run yet; a caller that wants the page itself must take the
  // context through ppContext and read it after RunFormat.
  std::string Post(const std::string& sBody, CStickyPtr<CPageContext>* ppContext = nullptr) {
    CStickyPtr<CPageContext> pContext = NewContext();
    EXPECT_TRUE(m_Ext.Post(pContext.Get(), "/do_format", sBody.data(), static_cast<int>(sBody.size())));
    if (ppContext) *ppContext = pContext;
    return pContext->Written();
  }
  // Builds the form as the selection page would send it. The device is an index into the device
  // table, and the file system is 0 for Ext4 or 1 for Fat32. The token is read from the front at
  // the time of the call, so a test that changes it must do so before.
  std::string Form(int iDevice, int iFileSystem) {
    return "device=" + std::to_string(iDevice) + "&fs=" + std::to_string(iFileSystem) + "&token=" + m_Front.m_sToken;
  }
  // Runs the scheduled job, then lets the page take its output to the end.
  void RunFormat(CPageContext* pContext) {
    // The job runs on the test's own thread inside this call. Whatever output the page still has
    // waiting is then carried to the context by the calls in the loop, which play the part of the
    // front.
    m_pHub->RunDueJobs();
    // The limit turns a page that is not let go into a failed expectation below instead of an
    // endless loop.
    for (int i = 0; i < 10000 && m_Ext.IsFormatPageHeld(); ++i) m_Ext.ContinueWriteReliableBuffer(pContext);
    EXPECT_FALSE(m_Ext.IsFormatPageHeld());
    EXPECT_FALSE(m_Ext.IsFormatActive());
  }
  // Needs the whole reply: decoding has to succeed, which also checks that the chunks are well
  // formed. Call it after RunFormat, as right after Post there is a header and no body yet.
  std::string FormatBody(CPageContext* pContext) {
    std::string sBody;
    EXPECT_TRUE(DecodeChunkedBody(pContext->Written(), sBody)) << pContext->Written();
    return sBody;
  }

  CStorageRoot m_Root;
  CStickyPtr<CFakeStorageHub> m_pHub;
  CFakeStorageFront m_Front;
  CStorageManagementWebExtension m_Ext;
};

TEST_F(StoragePagesTest, PathsAndRedirects) {
  bool bHandled = false;
  std::string s = Get("/", &bHandled);
  EXPECT_TRUE(bHandled);
  EXPECT_TRUE(Contains(s, "main_page")) << s;
  Get("/other", &bHandled);
  EXPECT_FALSE(bHandled);
  // The path has to match whole; something below a known page is not served as that page.
  Get("/main_page/x", &bHandled);
  EXPECT_FALSE(bHandled);
  CStickyPtr<CPageContext> pContext = NewContext();
  // The status page can be read but not posted to, and the form's own path turns down a body
  // announced with 100000 bytes, far more than the three short fields need.
  EXPECT_FALSE(m_Ext.Post(pContext.Get(), "/main_page", "", 0));
  EXPECT_FALSE(m_Ext.AcceptLargePostContent(pContext.Get(), "/do_format", 100000));
}

TEST_F(StoragePagesTest, StatusPageShowsDevicesEscapedAndOffersTheFormat) {
  std::string sPage = Body(Get("/main_page"));
  // With no node present the row still appears, with its state followed by six dashes: mount
  // point, type, device size and the three sizes of the file system.
  EXPECT_TRUE(Contains(sPage, "<tr><th>Internal partition 4</th><td>not found</td><td>-</td><td>-</td><td>-</td>"
                              "<td>-</td><td>-</td><td>-</td></tr>"))
      << sPage;
  EXPECT_TRUE(Contains(sPage, "Unable to perform storage format due to missing devices and/or utilities.<br/>"));
  EXPECT_TRUE(Contains(sPage, "<tr><th>Ext4</th><td>not found</td></tr>"));

  m_Root.AddDevice("sda");
  m_Root.AddDevice("sda1");
  // The folder name carries the characters that mean something in HTML, so the page shows whether
  // text from the mount table is escaped on its way out.
  m_Root.AddMount("sda1", "/media/u<s>&b", "vfat");
  sPage = Body(Get("/main_page"));
  EXPECT_TRUE(Contains(sPage, "Unable to perform storage format"));  // no formatter yet
  // Both halves are needed for the link to appear: a device was already there for the page before,
  // and the formatter is added now.
  m_Root.AddVolFormatFake();
  sPage = Body(Get("/main_page"));
  EXPECT_TRUE(Contains(sPage, "<a href='format_selection'>File System Format</a><br/>")) << sPage;
  EXPECT_TRUE(Contains(sPage, "<tr><th>Fat32</th><td>found</td></tr>"));
  // sda has a node but no mount of its own, although its partition is mounted. It therefore shows
  // its device size of 8 MB and dashes for everything a mount would tell.
  EXPECT_TRUE(Contains(sPage, "<tr><th>USB Storage Volume</th><td>found but not mounted</td><td>-</td><td>-</td>"
                              "<td>8.00 MB</td><td>-</td><td>-</td><td>-</td></tr>"))
      << sPage;
  EXPECT_TRUE(Contains(sPage, "<td>mounted</td><td>" + m_Root.Path("/media/u&lt;s&gt;&amp;b") + "</td><td>vfat</td>"))
      << sPage;
  EXPECT_FALSE(Contains(sPage, "<s>"));
}

TEST_F(StoragePagesTest, SelectionOffersPresentDevicesAndFormattersWithTheToken) {
  m_Root.AddDevice("mmcblk0");
  m_Root.AddDevice("mmcblk0p1");
  m_Root.AddVolFormatFake();
  // The quote matters because the token is written into an attribute held in single quotes; left
  // as it is, it would end the value after the first letter. It has to be set before the page is
  // asked for.
  m_Front.m_sToken = "a'b<c";
  const std::string sPage = Body(Get("/format_selection"));
  // The option values are the indexes that come back in the form as device and fs. The expected
  // text runs without a gap from the SD card volume to the end of both lists, so any further
  // device or file system after these would break the match.
  EXPECT_TRUE(Contains(sPage, "<option value='1'>SD Card Volume</option><option value='2'>SD Card Partition 1</option>"
                              "</select></td></tr><tr><th>File System:</th><td><select name='fs'>"
                              "<option value='1'>Fat32</option></select>"))
      << sPage;
  EXPECT_FALSE(Contains(sPage, "Internal partition 4"));
  EXPECT_FALSE(Contains(sPage, "Ext4</option>"));
  EXPECT_TRUE(Contains(sPage, "name='token' value='a&apos;b&lt;c'")) << sPage;
  EXPECT_TRUE(Contains(sPage, "action='do_format'"));
  EXPECT_TRUE(Contains(sPage, "Please confirm this irreversible storage format action."));
}

TEST_F(StoragePagesTest, BadFormRequestsAreRefusedAndScheduleNothing) {
  m_Root.AddDevice("sda");
  m_Root.AddDevice("sda1");
  m_Root.AddVolFormatFake();  // Fat32 only
  const std::string sToken = "&token=" + m_Front.m_sToken;
  // The cases with 400 carry the right token and fail on their values: numbers outside the
  // choices, device 0 without a node, Ext4 without its formatter, text instead of a number, or a
  // missing field. "3%00" decodes to a 3 followed by a null character, which a conversion that
  // stops at the null would take for a plain 3. The first two cases with 403 have valid values, so
  // there the token alone decides.
  struct {
    std::string sBody;
    int iStatus;
  } cases[] = {
      {"device=5&fs=1" + sToken, 400},  {"device=3&fs=2" + sToken, 400},   {"device=0&fs=1" + sToken, 400},
      {"device=3&fs=0" + sToken, 400},  {"device=-1&fs=1" + sToken, 400},  {"device=x&fs=1" + sToken, 400},
      {"device=3" + sToken, 400},       {"fs=1" + sToken, 400},            {"device=3%00&fs=1" + sToken, 400},
      {"device=3&fs=1", 403},           {"device=3&fs=1&token=other", 403}, {"", 403},
  };
  for (const auto& c : cases) {
    const std::string sReply = Post(c.sBody);
    if (c.iStatus == 400) {
      // A search with rfind from position 0 can match at the very start only, so a result of 0
      // means that the reply begins with this text.
      EXPECT_EQ(sReply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.sBody << "\n" << sReply;
      EXPECT_EQ(Body(sReply), "Invalid parameters.");
      EXPECT_TRUE(Contains(sReply, "Content-Type: text/plain"));
    } else {
      EXPECT_EQ(sReply.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << c.sBody << "\n" << sReply;
    }
    EXPECT_FALSE(m_Ext.IsFormatActive()) << c.sBody;
  }
  // Without a front there is no token to match.
  m_Ext.SetWebFront(nullptr);
  // The form still carries the token of the fixture's front. What is gone is the extension's side
  // of the comparison, and that must end in a refusal, not in a match of nothing with something.
  EXPECT_EQ(Post(Form(3, 1)).rfind("HTTP/1.1 403", 0), 0u);
  // Had one of the refused requests left a job behind, it would run now and leave its start in the
  // event list.
  m_pHub->RunDueJobs();
  EXPECT_TRUE(m_Root.m_Events.Get().empty());
}

TEST_F(StoragePagesTest, StopNeedsTheToken) {
  // The token is asked for even while no format runs. With it the request succeeds although there
  // is nothing to stop, and the reply leads back to the main page.
  std::string sReply = Get("/stop_format");
  EXPECT_EQ(sReply.rfind("HTTP/1.1 403", 0), 0u) << sReply;
  sReply = Get(("/stop_format?token=" + m_Front.m_sToken).c_str());
  EXPECT_EQ(sReply.rfind("HTTP/1.1 200 OK", 0), 0u) << sReply;
  EXPECT_TRUE(Contains(sReply, "main_page"));
}

TEST_F(StoragePagesTest, ASecondRequestWhileOneIsScheduledIsBusy) {
  m_Root.AddDevice("sda");
  m_Root.AddDevice("sda1");
  m_Root.AddVolFormatFake();
  CStickyPtr<CPageContext> pFirst;
  const std::string sFirst = Post(Form(4, 1), &pFirst);
  // Just the header is out at this point. The length of the page isn't known before the formatter
  // has run, hence the chunked transfer, and no chunk follows until the job has something to tell.
  EXPECT_EQ(sFirst,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache, no-store, max-age=0, "
            "must-revalidate\r\nPragma: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_STREQ(m_Ext.GetProcessStage(), "scheduled");
  EXPECT_EQ(m_Front.m_pSlot != nullptr, true);
  // The second request names another device and is refused all the same: the extension takes one
  // format at a time, not one for each device.
  const std::string sBusy = Body(Post(Form(3, 1)));
  EXPECT_TRUE(Contains(sBusy, "<H1>Busy.</H1><BR/>Please wait for the process to complete.<br/>")) << sBusy;
  // The status page tells of it, without Stop! before the utility runs.
  const std::string sStatus = Body(Get("/main_page"));
  EXPECT_TRUE(Contains(sStatus, "<b>Format process is running! Stage = scheduled</b>.<br/>")) << sStatus;
  EXPECT_FALSE(Contains(sStatus, "Stop!"));
  // While a format is pending the status page must not offer the way to start another.
  EXPECT_FALSE(Contains(sStatus, "format_selection'>"));

  RunFormat(pFirst.Get());
  // The fake's record holds a single line, which shows that the formatter ran once, for the first
  // request, and that the busy one left nothing to run.
  EXPECT_EQ(m_Root.VolFormatArgs(), m_Root.Path("/dev/sda1") + " --partition\n");
  EXPECT_STREQ(m_Ext.GetProcessStage(), "process complete");
}

TEST_F(StoragePagesTest, NoSchedulerMeansBusy) {
  m_Root.AddDevice("sda1");
  m_Root.AddVolFormatFake();
  // The hub then has no scheduler to give, so the job can't be queued. The request must answer as
  // busy and also take back its own mark of an active format; if that stayed set, later requests
  // would be refused without end.
  m_pHub->m_bNoScheduler = true;
  EXPECT_TRUE(Contains(Post(Form(4, 1)), "<H1>Busy.</H1>"));
  EXPECT_FALSE(m_Ext.IsFormatActive());
}

TEST_F(StoragePagesTest, Ext4OnAnUnmountedDeviceByTheRealFormatter) {
  m_Root.AddDevice("sda1", 16LL << 20);
  m_Root.AddRealExt4Formatter();
  CStickyPtr<CPageContext> pContext;
  // File system 0 is Ext4. The text returned here is only the header, so it is dropped and the
  // page is read from the context after the run.
  Post(Form(4, 0), &pContext);
  RunFormat(pContext.Get());
  const std::string sBody = FormatBody(pContext.Get());
  EXPECT_EQ(sBody.rfind("<html><head>", 0), 0u);
  EXPECT_TRUE(Contains(sBody, "Starting to format device sda1 using utility " + m_Root.Path("/sbin/mkfs.ext4") +
                                  ".<br/>"))
      << sBody;
  EXPECT_TRUE(Contains(sBody, "End of external format utility process.<br/><b>Done!</b><br/>"
                              "<a href='main_page'>Back to the main page</a><br/></p></body></html>"))
      << sBody;
  EXPECT_FALSE(Contains(sBody, "Unmounting"));
  EXPECT_FALSE(Contains(sBody, "Mounting"));
  // Nothing unmounted, mounted or closed: only the formatter ran.
  EXPECT_EQ(m_Root.m_Events.Get(),
            std::vector<std::string>({"start " + m_Root.Path("/sbin/mkfs.ext4") + " " + m_Root.Path("/dev/sda1")}));
  // With -f the file system is checked even if it is marked clean, and with -n nothing is changed
  // on it. An exit status of 0 means that no errors were found.
  EXPECT_EQ(RunTool({"/sbin/e2fsck", "-fn", m_Root.Path("/dev/sda1")}), 0);
  std::string sType;
  RunTool({"/sbin/blkid", "-o", "value", "-s", "TYPE", m_Root.Path("/dev/sda1")}, &sType);
  EXPECT_EQ(sType, "ext4\n");
}

TEST_F(StoragePagesTest, SdVolumeWithItsPartitionHoldingTheRecordings) {
  // The partition is what is mounted and holds the recordings, while the format below is asked for
  // the whole card, device 1. The extension has to see that the mounted partition belongs to the
  // card, take it off first and put the partition back, not the card.
  m_Root.AddDevice("mmcblk0");
  m_Root.AddDevice("mmcblk0p1");
  m_Root.AddMount("mmcblk0p1", "/media/mmcblk0p1", "vfat");
  m_pHub->SetRoot(L"/media/mmcblk0p1/vrx/Recordings/");
  // The output has markup characters and an empty line. The page must escape the first and give no
  // line break of its own for the second, so "table" is followed by one break and then "written".
  m_Root.AddVolFormatFake("Volume <mmcblk0> & table\n\nwritten\n");
  // The debug log writes into the recordings storage; its jobs wait on a
  // scheduler of their own here.
  struct CFolders : IDailyLogFolderProvider {
    bool CreateDirectoryForNewFile(int, const mu::STimeComponents&, int, std::wstring&,
                                   std::wstring&) override {
      return false;
    }
  } folders;
  CStickyPtr<CDailyDebugLog> pLog(new AutoDeleteThreadObjectImpl<CDailyDebugLog>());
  ASSERT_TRUE(pLog->SetBufferSize(16384));
  pLog->SetRecConfig(&folders);
  CStaticStickyImpl<CScheduler> logScheduler;
  pLog->SetStorageScheduler(&logScheduler);
  // The log's closing is noted in the same list as the mounter's and the formatter's steps, so
  // that its place before the unmount can be checked. The lambda can't capture, being passed as a
  // plain callback, and so gets the list through the pointer argument.
  pLog->SetTermLogCallback([](ITextLogger*, void* p) { static_cast<CStorageEvents*>(p)->Add("log closed"); },
                           &m_Root.m_Events);
  m_Ext.SetDailyDebugLog(pLog.Get());
  pLog->AddText("a line", 6, true);

  CStickyPtr<CPageContext> pContext;
  Post(Form(1, 1), &pContext);
  RunFormat(pContext.Get());
  // The log is a local of this test and goes before the extension, which is a member of the
  // fixture, so the extension has to let go of it here.
  m_Ext.SetDailyDebugLog(nullptr);
  const std::string sBody = FormatBody(pContext.Get());
  const std::string sMountPoint = m_Root.Path("/media/mmcblk0p1");
  for (const std::string& sLine :
       {std::string("Closing all management files.<br/>Closing log file.<br/>Unmounting ") + sMountPoint + "<br/>",
        "Starting to format device mmcblk0 using utility " + m_Root.Path("/usr/velmarix/bin/volformat.exe") +
            ".<br/>Volume &lt;mmcblk0&gt; &amp; table<br/>written<br/>End of external format utility process.<br/>",
        "Mounting " + m_Root.Path("/dev/mmcblk0p1") + " at " + sMountPoint + " type vfat.<br/>" +
            "Updating log file configuration.<br/>Updating system configuration.<br/><b>Done!</b>"})
    EXPECT_TRUE(Contains(sBody, sLine)) << sLine << "\n---\n" << sBody;
  EXPECT_EQ(m_Root.VolFormatArgs(), m_Root.Path("/dev/mmcblk0") + " --physical\n");
  const std::vector<std::string> vEvents = m_Root.m_Events.Get();
  const std::string sFlags = std::to_string(MS_NOSUID | MS_NODEV | MS_NOEXEC);
  // The order is the point. The recordings' files and the log must be closed before the unmount,
  // as open files would keep the file system busy; the formatter may start only on an unmounted
  // device; and the recording side is told last, when there is a file system again to write to.
  const std::vector<std::string> vExpected = {
      "close files",
      "log closed",
      "umount " + sMountPoint,
      "start " + m_Root.Path("/usr/velmarix/bin/volformat.exe") + " " + m_Root.Path("/dev/mmcblk0") + " --physical",
      "mount " + m_Root.Path("/dev/mmcblk0p1") + " " + sMountPoint + " vfat " + sFlags + " []",
      "recording config changed",
  };
  EXPECT_EQ(vEvents, vExpected);
  // The log's reopening waits on the storage scheduler.
  EXPECT_TRUE(logScheduler.FindTask(nullptr, &CDailyDebugLog::TimeToHandleConfigChange));
  // logScheduler is declared after pLog and is therefore destroyed before it. The log still has a
  // job waiting there, so it is released by hand while the scheduler exists.
  pLog->ReleaseResources();
  // The partition is in the mounter's table again.
  CMountEntriesVector mounts;
  mounts.FromFile();
  const SMountEntry* pEntry = mounts.FindByDevice("mmcblk0p1");
  ASSERT_NE(pEntry, nullptr);
  EXPECT_EQ(pEntry->m_sMountPoint, sMountPoint);
  EXPECT_EQ(pEntry->m_sFileSystemType, "vfat");
}

// The SD card volume formatted as Fat32 by the real volformat, which the
// build places under its unit root, on a loop device with partition
// scanning: its lines reach the page up to "Done." and the new volume at
// sector 102 passes fsck.fat. Skipped where no loop device can be attached.
TEST_F(StoragePagesTest, Fat32OnTheSdCardByTheRealVolformat) {
  char acExe[4096] = {};
  // readlink doesn't end its result with a null, so the string is built from the length returned;
  // a failure gives an empty string, and the access check below then stops the test.
  const ssize_t iLength = readlink("/proc/self/exe", acExe, sizeof(acExe) - 1);
  std::string sProgram(acExe, iLength > 0 ? static_cast<size_t>(iLength) : 0);
  // Two steps up from the program: "/b/tests/prog" becomes "/b/tests" and then "/b", beside which
  // the unit root of the build is expected as "/b/unitroot".
  sProgram = sProgram.substr(0, sProgram.rfind('/'));
  sProgram = sProgram.substr(0, sProgram.rfind('/')) + "/unitroot/usr/velmarix/bin/volformat.exe";
  ASSERT_EQ(access(sProgram.c_str(), X_OK), 0) << sProgram;
  const std::string sImage = m_Root.Path("/tmp/card.img");
  // Room for the 102 sectors before the volume and 65536 sectors, or 32 MB, for the volume: 65638
  // * 512 = 33606656 bytes. truncate makes the file without writing its blocks.
  ASSERT_EQ(RunShell("truncate -s " + std::to_string((102 + 65536) * 512) + " '" + sImage + "'"), 0);
  std::string sLoop;
  if (RunShell("losetup -f --show -P '" + sImage + "' 2>/dev/null", &sLoop) != 0 || sLoop.empty())
    GTEST_SKIP() << "no loop device can be attached here";
  // losetup prints the name with a line end, which would otherwise become part of the link's
  // target and of the later shell commands.
  sLoop.erase(sLoop.find_last_not_of("\r\n") + 1);
  // A failed ASSERT returns from the test at once, so the loop device is given back by a
  // destructor, which runs on each way out from here on.
  struct SDetach {
    std::string m_s;
    ~SDetach() { RunShell("losetup -d '" + m_s + "'"); }
  } detach{sLoop};
  MakeParentFolders(m_Root.Path("/dev/mmcblk0"));
  // The link gives the loop device the name under the test's root that the extension looks for, so
  // the formatter works on a block device here and not on a plain image file.
  ASSERT_EQ(symlink(sLoop.c_str(), m_Root.Path("/dev/mmcblk0").c_str()), 0);
  m_Root.AddDevice("mmcblk0p1");
  // The script stands where the extension expects the utility. It points the program at the test's
  // root and hands on the node and the mode unchanged; through exec the program takes the place of
  // the shell, so the process that was started is the formatter itself.
  m_Root.AddScript("/usr/velmarix/bin/volformat.exe",
                   "VRX_ROOT='" + m_Root.Path("/") + "' exec '" + sProgram + "' \"$@\"\n");
  CStickyPtr<CPageContext> pContext;
  Post(Form(1, 1), &pContext);
  RunFormat(pContext.Get());
  const std::string sBody = FormatBody(pContext.Get());
  // The last text joins the utility's final line to the extension's own closing line, which shows
  // that the output was read to its end before the page went on.
  for (const std::string& sLine :
       {std::string("Block device type: physical<br/>"), std::string("Writing MBR with table: OK.<br/>"),
        std::string("Done.<br/>End of external format utility process.<br/>")})
    EXPECT_TRUE(Contains(sBody, sLine)) << sLine << "\n---\n" << sBody;
  std::string sFsck;
  // The offset is the start of the volume in bytes, 102 * 512 = 52224, so the checker sees the
  // volume as a device of its own. The status of fsck.fat is kept in r, because detaching the loop
  // device afterwards would replace it.
  EXPECT_EQ(RunShell("L=$(losetup -f --show -o 52224 '" + sImage + "') && fsck.fat -n $L; r=$?; losetup -d $L; exit $r",
                     &sFsck),
            0)
      << sFsck;
}

// Which device is taken off its mount point and put back, and whether the
// recordings' files are closed and reopened around it.
TEST_F(StoragePagesTest, TheMountedDeviceIsUnmountedAndRemounted) {
  struct {
    int iDevice;
    const char* szMounted;  // the device in the mount table
    bool bReadOnly;
    bool bUsed;
  } cases[] = {
      {3, "sda1", true, true},   // the volume's partition, read only, with the recordings
      {3, "sda", false, false},  // the volume mounted whole
      {4, "sda1", false, false},
  };
  m_Root.AddDevice("sda");
  m_Root.AddDevice("sda1");
  m_Root.AddVolFormatFake();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.iDevice) + " " + c.szMounted);
    // Each case starts with an empty table: the case before has put its device back on the same
    // mount point.
    WriteFile(m_Root.Path("/proc/mounts"), "");
    m_Root.AddMount(c.szMounted, "/media/usb", "ext4", c.bReadOnly);
    m_pHub->SetRoot(c.bUsed ? L"/media/usb/vrx/Recordings/" : L"/media/other/");
    // The event list goes on growing over the cases, so the length is noted here and the older
    // part is cut off before the comparison.
    const size_t nBefore = m_Root.m_Events.Get().size();
    CStickyPtr<CPageContext> pContext;
    Post(Form(c.iDevice, 1), &pContext);
    RunFormat(pContext.Get());
    std::vector<std::string> vEvents = m_Root.m_Events.Get();
    vEvents.erase(vEvents.begin(), vEvents.begin() + static_cast<long>(nBefore));
    std::vector<std::string> vExpected;
    if (c.bUsed) vExpected.push_back("close files");
    vExpected.push_back("umount " + m_Root.Path("/media/usb"));
    // The node and the mode are taken from the same table the extension works with, and follow the
    // device chosen in the form, not the one that was mounted.
    vExpected.push_back("start " + m_Root.Path("/usr/velmarix/bin/volformat.exe") + " " +
                        storage::GetDeviceNode(c.iDevice) + " " + storage::g_StorageDevices[c.iDevice].m_szFormatMode);
    // The device comes back as it stood in the table, sda or sda1, but with the new file system:
    // it was mounted as ext4 and returns as vfat. The flags are the same for the first case too,
    // so a mount that was read only comes back writable.
    vExpected.push_back("mount " + m_Root.Path(std::string("/dev/") + c.szMounted) + " " + m_Root.Path("/media/usb") +
                        " vfat " + std::to_string(MS_NOSUID | MS_NODEV | MS_NOEXEC) + " []");
    if (c.bUsed) vExpected.push_back("recording config changed");
    EXPECT_EQ(vEvents, vExpected);
  }
}

TEST_F(StoragePagesTest, AMountFailureAfterTheFormatIsReported) {
  m_Root.AddDevice("sda1");
  m_Root.AddMount("sda1", "/media/usb", "vfat");
  m_pHub->SetRoot(L"/media/usb/vrx/Recordings/");
  m_Root.AddVolFormatFake();
  // The unmount and the formatter still succeed; just the mount afterwards fails. The page must
  // give the error with its number and text and still reach its end.
  m_Root.Machine().m_iMountError = ENODEV;
  CStickyPtr<CPageContext> pContext;
  Post(Form(4, 1), &pContext);
  RunFormat(pContext.Get());
  const std::string sBody = FormatBody(pContext.Get());
  EXPECT_TRUE(Contains(sBody, std::string("<b>Mount error ") + std::to_string(ENODEV) + " " + strerror(ENODEV) +
                                  ".</b><br/><b>Done!</b>"))
      << sBody;
  // What was closed stays closed.
  const std::vector<std::string> vEvents = m_Root.m_Events.Get();
  EXPECT_EQ(std::count(vEvents.begin(), vEvents.end(), "recording config changed"), 0);
  EXPECT_EQ(std::count(vEvents.begin(), vEvents.end(), "close files"), 1);
}

TEST_F(StoragePagesTest, AnUnmountFailureEndsTheFormatBeforeTheFormatter) {
  m_Root.AddDevice("sda1");
  m_Root.AddMount("sda1", "/media/usb", "vfat");
  m_Root.AddVolFormatFake();
  // A device that could not be unmounted must not be written to. The page then goes straight from
  // the error to its end, and the event list shows neither a start of the formatter nor a mount.
  m_Root.Machine().m_iUnmountError = EBUSY;
  CStickyPtr<CPageContext> pContext;
  Post(Form(4, 1), &pContext);
  RunFormat(pContext.Get());
  const std::string sBody = FormatBody(pContext.Get());
  EXPECT_TRUE(Contains(sBody, "Unmounting " + m_Root.Path("/media/usb") + "<br/><b>Unmount error " +
                                  std::to_string(EBUSY) + " " + strerror(EBUSY) + ".</b><br/><b>Done!</b>"))
      << sBody;
  EXPECT_FALSE(Contains(sBody, "Starting to format"));
  EXPECT_EQ(m_Root.VolFormatArgs(), "");
  EXPECT_EQ(m_Root.m_Events.Get(), std::vector<std::string>({"umount " + m_Root.Path("/media/usb")}));
}

TEST_F(StoragePagesTest, AFormatterThatCannotStartStillRemountsAndCompletes) {
  m_Root.AddDevice("sda1");
  m_Root.AddMount("sda1", "/media/usb", "vfat");
  m_Root.AddVolFormatFake();
  // The file stays in place, so the form is accepted and the format is scheduled. Without any
  // execute permission the start then fails, even for root, after the device has already been
  // unmounted; it must be mounted again all the same.
  ASSERT_EQ(chmod(m_Root.Path("/usr/velmarix/bin/volformat.exe").c_str(), 0644), 0);
  CStickyPtr<CPageContext> pContext;
  Post(Form(4, 1), &pContext);
  RunFormat(pContext.Get());
  const std::string sBody = FormatBody(pContext.Get());
  // The closing line of the utility belongs to a run that took place, so it must be missing here.
  EXPECT_FALSE(Contains(sBody, "End of external format utility process."));
  EXPECT_TRUE(Contains(sBody, "Mounting " + m_Root.Path("/dev/sda1") + " at " + m_Root.Path("/media/usb") +
                                  " type vfat.<br/><b>Done!</b>"))
      << sBody;
}

TEST_F(StoragePagesTest, AClosedConnectionReleasesThePageAndTheFormatGoesOn) {
  m_Root.AddDevice("sda1");
  m_Root.AddVolFormatFake();
  // The flag is shared so that it can still be read once the context is gone.
  auto pGone = std::make_shared<std::atomic<bool>>(false);
  {
    // The test's own reference ends with the block. What keeps the context alive after it is the
    // page held by the extension.
    CStickyPtr<CPageContext> pContext = NewContext(pGone);
    const std::string sForm = Form(4, 1);
    ASSERT_TRUE(m_Ext.Post(pContext.Get(), "/do_format", sForm.data(), static_cast<int>(sForm.size())));
    // The front would call it once the header has gone; then the page waits.
    m_Ext.ContinueWriteReliableBuffer(pContext.Get());
    // From here on a write to the context fails, as on a connection the browser has closed.
    pContext->SetFail(true);
  }
  EXPECT_FALSE(pGone->load());  // held by the page
  // The job's first output meets the failed connection, and the page gives its context back. The
  // formatter must run to its end regardless, as a format broken off halfway would leave the
  // device unusable.
  m_pHub->RunDueJobs();
  EXPECT_TRUE(pGone->load());
  EXPECT_FALSE(m_Ext.IsFormatPageHeld());
  EXPECT_FALSE(m_Ext.IsFormatActive());
  EXPECT_EQ(m_Root.VolFormatArgs(), m_Root.Path("/dev/sda1") + " --partition\n");
  // The next format is taken.
  CStickyPtr<CPageContext> pNext;
  Post(Form(4, 1), &pNext);
  EXPECT_TRUE(m_Ext.IsFormatActive());
  RunFormat(pNext.Get());
}

TEST_F(StoragePagesTest, AnAbortedJobEndsItsPage) {
  m_Root.AddDevice("sda1");
  m_Root.AddVolFormatFake();
  CStickyPtr<CPageContext> pContext;
  Post(Form(4, 1), &pContext);
  // The one job is taken off before it ran. Its abort has to do what the end of a run would do:
  // finish the page and clear the mark of an active format.
  EXPECT_EQ(m_pHub->m_Scheduler.AbortAll(), 1);
  EXPECT_FALSE(m_Ext.IsFormatPageHeld());
  EXPECT_FALSE(m_Ext.IsFormatActive());
  std::string sBody;
  // A chunked body is complete only with its last chunk of length zero, so a client waiting for
  // the page isn't left hanging.
  EXPECT_TRUE(DecodeChunkedBody(pContext->Written(), sBody));
  EXPECT_EQ(m_Root.VolFormatArgs(), "");
}

TEST_F(StoragePagesTest, DestroyingTheExtensionTakesItsJobOffAndEndsThePage) {
  m_Root.AddDevice("sda1");
  m_Root.AddVolFormatFake();
  auto pGone = std::make_shared<std::atomic<bool>>(false);
  // The test keeps its own reference, so the reply can still be read after the extension has gone.
  CStickyPtr<CPageContext> pContext = NewContext(pGone);
  {
    // An extension of its own, separate from the fixture's, so that it can be destroyed with the
    // job still waiting while the hub and the front live on.
    CStorageManagementWebExtension ext;
    ext.SetMessagingProtocol(m_pHub.Get());
    ext.SetWebFront(&m_Front);
    const std::string sForm = Form(4, 1);
    ASSERT_TRUE(ext.Post(pContext.Get(), "/do_format", sForm.data(), static_cast<int>(sForm.size())));
    EXPECT_TRUE(ext.IsFormatActive());
  }
  std::string sBody;
  EXPECT_TRUE(DecodeChunkedBody(pContext->Written(), sBody));
  // Nothing is left to abort, so the destructor has taken the job off the scheduler. A job left
  // there would later run on an object that no longer exists.
  EXPECT_EQ(m_pHub->m_Scheduler.AbortAll(), 0);
  // The test's reference is the last one; the flag turning true shows that neither the job nor the
  // page has kept another.
  pContext.Reset();
  EXPECT_TRUE(pGone->load());
  EXPECT_EQ(m_Root.VolFormatArgs(), "");
}

// The chunked reply as a real client reads it: a python3 relay on 127.0.0.1
// hands the extension's writes to curl.
TEST_F(StoragePagesTest, CurlReadsTheChunkedReplyWhole) {
  m_Root.AddDevice("sda1");
  m_Root.AddMount("sda1", "/media/usb", "vfat");
  m_Root.AddVolFormatFake("line <1>\nline & 2\n");
  const std::string sRelay = m_Root.Path("/tmp/relay.py");
  // Both listeners take a free port from the system and print them, the client's first; the flush
  // is needed as output into a pipe is buffered. The relay reads curl's whole request before it
  // takes the feed, then passes the bytes on unchanged until the feed is closed, so curl sees the
  // header and the chunks exactly as the extension wrote them.
  WriteFile(sRelay,
            "import socket, sys\n"
            "def listener():\n"
            "    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1); return s\n"
            "client, feed = listener(), listener()\n"
            "print(client.getsockname()[1], feed.getsockname()[1], flush=True)\n"
            "c, _ = client.accept()\n"
            "request = b''\n"
            "while b'\\r\\n\\r\\n' not in request:\n"
            "    d = c.recv(4096)\n"
            "    if not d: sys.exit(1)\n"
            "    request += d\n"
            "f, _ = feed.accept()\n"
            "while True:\n"
            "    d = f.recv(65536)\n"
            "    if not d: break\n"
            "    c.sendall(d)\n"
            "c.shutdown(socket.SHUT_WR)\n"
            "c.close()\n");
  CChildProgram relay;
  ASSERT_TRUE(relay.Start({"/usr/bin/python3", sRelay}, true));
  std::string sPorts;
  // Waiting for this line also makes sure that both ports are open before curl and the test
  // connect to them.
  ASSERT_TRUE(relay.ReadLine(sPorts));
  // stoi stops at the blank, so "40001 40002" gives 40001 here, and the part after the blank gives
  // 40002 for the feed.
  const int iClientPort = std::stoi(sPorts);
  const int iFeedPort = std::stoi(sPorts.substr(sPorts.find(' ') + 1));
  const std::string sOut = m_Root.Path("/tmp/curl.out");
  // curl runs beside the test, as the reply is produced further down on this thread. The page goes
  // to one file and the status code, printed because of -w, to another; the time limit keeps a
  // reply without an end from blocking the wait below.
  const pid_t pidCurl = SpawnWithOutput({"/usr/bin/curl", "-sS", "--max-time", "60", "-o", sOut, "-w",
                                         "%{http_code}", "http://127.0.0.1:" + std::to_string(iClientPort) + "/"},
                                        m_Root.Path("/tmp/curl.status"), m_Root.Path("/tmp/curl.err"));
  ASSERT_GT(pidCurl, 0);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(iFeedPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  CStickyPtr<CPageContext> pContext = NewContext();
  // A write counts as done only if all its bytes were taken. MSG_NOSIGNAL makes a relay that has
  // gone show up as a failed write instead of ending the test program by a signal.
  pContext->SetSink([fd](const char* p, int n) { return send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL) == n; });
  const std::string sForm = Form(4, 1);
  ASSERT_TRUE(m_Ext.Post(pContext.Get(), "/do_format", sForm.data(), static_cast<int>(sForm.size())));
  RunFormat(pContext.Get());
  // The relay copies until its feed ends, so the socket must be closed before the wait for curl.
  // If the last chunk were missing, curl would see the connection end too early and return an
  // error status.
  close(fd);
  int iStatus = 0;
  ASSERT_EQ(waitpid(pidCurl, &iStatus, 0), pidCurl);
  ASSERT_TRUE(WIFEXITED(iStatus));
  EXPECT_EQ(WEXITSTATUS(iStatus), 0) << ReadFile(m_Root.Path("/tmp/curl.err"));
  EXPECT_EQ(ReadFile(m_Root.Path("/tmp/curl.status")), "200");
  const std::string sPage = ReadFile(sOut);
  // curl's own decoding of the chunks must give the same page as the test's decoder, byte for
  // byte.
  EXPECT_EQ(sPage, FormatBody(pContext.Get()));
  EXPECT_TRUE(Contains(sPage, "line &lt;1&gt;<br/>line &amp; 2<br/>")) << sPage;
  // The closing tags are 14 characters long, and nothing may follow them.
  EXPECT_EQ(sPage.substr(sPage.size() - 14), "</body></html>");
}

}  // namespace

// ---- The link to the real hub ------------------------------------------------------------

namespace {

TEST(HubStorageManagementLink, RootSchedulerAndTheConfigurationChangeJob) {
  vrxtest::CFreshUnitRoot root;
  CHandClock clock;
  CLocalRecordingServices services;
  CTestHubInstance hub(&clock, &services);
  services.GetRecorders()->SetRootDirectory(L"/media/sda1/vrx/Recordings/");
  // The link is built on the hub and the recorders, both declared above it, so it is released
  // before either of them goes.
  CStickyPtr<CHubStorageManagementLink> pLink(
      new AutoDeleteThreadObjectImpl<CHubStorageManagementLink>(hub.Get(), services.GetRecorders()));
  EXPECT_EQ(pLink->GetRecordingsRootDirectory(), L"/media/sda1/vrx/Recordings/");
  IScheduler* pScheduler = pLink->GetLocalStorageScheduler();
  ASSERT_EQ(pScheduler, hub->GetLocalStorageScheduler());
  // Nothing is being recorded here, so closing the files has nothing to close and must simply come
  // through.
  pLink->CloseAllFiles();
  // The change is queued as a job and not carried out in the call: the queue below names it until
  // the scheduler is polled.
  pLink->HandleLocalRecordingConfigChange();
  // Gives the scheduler's list of waiting jobs as text; a length of zero or less becomes an empty
  // string.
  auto queue = [pScheduler] {
    char ac[2048];
    const int iLength = pScheduler->PrintQueue(ac, sizeof(ac));
    return std::string(ac, static_cast<size_t>(iLength > 0 ? iLength : 0));
  };
  EXPECT_TRUE(Contains(queue(), "recording config changed")) << queue();
  // The job runs on the storage scheduler (and gives its reference back:
  // the sanitizer finds a leak otherwise).
  pScheduler->Poll();
  EXPECT_FALSE(Contains(queue(), "recording config changed")) << queue();
}

}  // namespace

// Test support for uploads: a hub as the upload agents see it, with a real
// packet pool, two schedulers on a hand-moved clock, a category root in a
// temporary folder and a recorders' "being written" list; and a web request
// context that keeps what an HTTP-mode agent writes.
#pragma once

#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/UnitPaths.h"
#include "distribution/FileUploadAgent.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"
#include "support/core/hand_clock.h"
#include "support/temp_root.h"

namespace vrxtest {

class CTestUploadHub : public IFileUploadHub, public IStreamPacketsSupply {
 public:
  explicit CTestUploadHub(int iPackets = 200)
      : m_Pool(iPackets),
        m_pLocal(new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock)),
        m_pSending(new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock)) {}
  ~CTestUploadHub() override {
    m_pLocal->AbortAll();
    m_pSending->AbortAll();
  }

  // ---- IFileUploadHub ----
  IStreamPacketsSupply* GetPacketSupply() override { return this; }
  IScheduler* GetLocalStorageScheduler() override { return m_pLocal.Get(); }
  IScheduler* GetSendingScheduler() override { return m_pSending.Get(); }
  bool IsRecordingToFile(const std::wstring& wsDirectory, const std::wstring& wsName) override {
    return m_setRecording.count(std::make_pair(wsDirectory, wsName)) != 0;
  }
  std::wstring GetFileTransferCategoryRootDirectory(EFileTransferCategory eCategory) override {
    if (eCategory != FTC_RECORDING && eCategory != FTC_DOWNLOADS) return std::wstring();
    std::wstring wsRoot;
    for (char c : m_Root.Path()) wsRoot.push_back(static_cast<wchar_t>(c));
    return wsRoot + L"/root";
  }

  // ---- IStreamPacketsSupply ----
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) override {
    SBinaryPacketFields* pPacket = m_Pool.GetAvailable();
    if (!pPacket) return nullptr;
    pPacket->Reset();
    pPacket->m_bptPacketType = eTag;
    pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_LOCKED;
    return pPacket;
  }
  bool AllocateMultipleBinaryPackets(int, SBinaryPacketFields**, SBinaryPacketFields::EBinaryPacketType) override {
    return false;
  }
  void ReturnPacket(SBinaryPacketFields* pPacket) override { m_Pool.ReturnPacket(pPacket); }
  int GetBinaryPacketsAvailableCount() override { return m_Pool.GetNumAvailablePackets(); }
  int GetPotentiallyAvailableBinaryPacketsCount() override { return m_Pool.GetNumAvailablePackets(); }
  int GetMinimalReservedPacketsNumber() override { return 1; }
  unsigned int GetStreamWindowSize() override { return 64; }
  IScheduler* GetSendingScheduler(int&) { return m_pSending.Get(); }

  // Runs the due jobs of both schedulers until none is due.
  void RunDue() {
    for (int i = 0; i < 100000; ++i) {
      const bool bLocal = m_pLocal->Poll() == IScheduler::PollTookEntries;
      const bool bSending = m_pSending->Poll() == IScheduler::PollTookEntries;
      if (!bLocal && !bSending) return;
    }
  }
  // The category root folder (made on first use).
  std::string RootPath() {
    const std::string sRoot = m_Root.File("root");
    (void)::mkdir(sRoot.c_str(), 0700);
    return sRoot;
  }

  TempDir m_Root;
  CHandClock m_Clock;
  CBinaryPacketsPool m_Pool;
  CStickyPtr<IScheduler> m_pLocal;
  CStickyPtr<IScheduler> m_pSending;
  std::set<std::pair<std::wstring, std::wstring>> m_setRecording;
};

// A web request context that keeps the bytes written; iRefuseAfter writes
// are accepted, the rest refused until Accept().
class CRecordingWebContext : public IWebServerExtContext {
 public:
  int Write(const void* pData, int iLength) override {
    if (m_iRefuseAfter >= 0 && m_iWrites >= m_iRefuseAfter) return 0;
    ++m_iWrites;
    m_sWritten.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return 1;
  }
  void SetFileUploadAgent(IWebReplyWriter* pWriter) override { m_pWriter = pWriter; }
  void Accept() { m_iRefuseAfter = -1; }

  std::string m_sWritten;
  int m_iWrites = 0;
  int m_iRefuseAfter = -1;
  IWebReplyWriter* m_pWriter = nullptr;
};

}  // namespace vrxtest

// Test support for downloads: a hub as the download agents see it (a
// sending scheduler on a hand-moved clock, every request and
// acknowledgement recorded), and a peer that answers the requests from
// files in memory the way an upload agent does: blocks of at most 1000
// bytes in an order a seeded generator shuffles, repeats or drops, then
// the blocks-sent notice (which may be lost too); a range past the end
// gets one empty block.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "distribution/DownloadAgentsCollection.h"
#include "support/core/hand_clock.h"

namespace vrxtest {

struct SDownloadSent {
  enum EKind { SK_PACKET, SK_MESSAGE, SK_COMMAND } eKind = SK_PACKET;
  int iType = 0;  // packet type
  int iToken = 0;
  int iDeviceID = 0;
  uint64_t ullOffset = 0;
  uint64_t ullSize = 0;
  std::vector<uint64_t> vOffsets;  // acknowledged blocks
  std::wstring wsDirectory;
  std::wstring wsName;
  EFileTransferCategory eCategory = FTC_UNDEFINED;
};

class CTestDownloadHub : public IFileDownloadHub {
 public:
  CTestDownloadHub() : m_pSending(new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock)) {}
  ~CTestDownloadHub() { m_pSending->AbortAll(); }

  IScheduler* GetSendingScheduler() override { return m_pSending.Get(); }
  bool SendFileBlocksReceivedPacket(SBinaryPacketFields& packet, CMessagingConnnectionContext*,
                                    EStorageHostType) override {
    SDownloadSent sent;
    sent.iType = static_cast<int>(packet.m_bptPacketType);
    sent.iToken = static_cast<int>(packet.m_dwExchangeID);
    sent.iDeviceID = static_cast<int>(packet.m_dwDeviceID);
    sent.ullOffset = packet.m_ullBlockOffset;
    sent.ullSize = packet.m_ullRangeEnd;
    for (int i = 0; i < packet.m_iOffsetsCount; ++i) sent.vOffsets.push_back(packet.GetOffset(i));
    if (sent.iType == SBinaryPacketFields::BPT_BLOCK_ACK) sent.vOffsets.push_back(packet.m_ullBlockOffset);
    Record(sent);
    return m_bSendWorks;
  }
  bool SendRequestFileContentMessage(CMessagingConnnectionContext*, EFileTransferCategory eCategory, int iToken,
                                     const std::wstring& wsDirectory, const std::wstring& wsFileName, int iOffset,
                                     int iSize) override {
    SDownloadSent sent;
    sent.eKind = SDownloadSent::SK_MESSAGE;
    sent.iToken = iToken;
    sent.ullOffset = static_cast<uint64_t>(iOffset);
    sent.ullSize = static_cast<uint64_t>(iSize);
    sent.wsDirectory = wsDirectory;
    sent.wsName = wsFileName;
    sent.eCategory = eCategory;
    Record(sent);
    return m_bSendWorks;
  }
  bool SendRequestFileContentCommand(int iDeviceID, EStorageHostType, EFileTransferCategory eCategory, int iToken,
                                     const std::wstring& wsDirectory, const std::wstring& wsFileName,
                                     uint64_t ullOffset, uint64_t ullSize) override {
    SDownloadSent sent;
    sent.eKind = SDownloadSent::SK_COMMAND;
    sent.iToken = iToken;
    sent.iDeviceID = iDeviceID;
    sent.ullOffset = ullOffset;
    sent.ullSize = ullSize;
    sent.wsDirectory = wsDirectory;
    sent.wsName = wsFileName;
    sent.eCategory = eCategory;
    Record(sent);
    return m_bSendWorks;
  }

  void RunDue() {
    for (int i = 0; i < 100000; ++i)
      if (m_pSending->Poll() != IScheduler::PollTookEntries) return;
  }
  // Moves the clock by one activity period at a time.
  void Advance(long long llMicroseconds) {
    m_Clock.Advance(llMicroseconds);
    RunDue();
  }
  // The requests (message, command or packet 33) recorded so far.
  std::vector<SDownloadSent> Requests() const {
    std::lock_guard<std::mutex> lock(m_mtxSent);
    std::vector<SDownloadSent> v;
    for (const auto& sent : m_vSent)
      if (sent.eKind != SDownloadSent::SK_PACKET || sent.iType == SBinaryPacketFields::BPT_BLOCKS_RANGE_REQUEST)
        v.push_back(sent);
    return v;
  }

  void Record(const SDownloadSent& sent) {
    std::lock_guard<std::mutex> lock(m_mtxSent);
    m_vSent.push_back(sent);
  }
  size_t SentCount() const {
    std::lock_guard<std::mutex> lock(m_mtxSent);
    return m_vSent.size();
  }

  CHandClock m_Clock;
  CStickyPtr<IScheduler> m_pSending;
  // Sends come from the agents' threads; single-threaded tests read it
  // directly.
  mutable std::mutex m_mtxSent;
  std::vector<SDownloadSent> m_vSent;
  bool m_bSendWorks = true;
};

// The uploading side: answers each request once, like an upload agent
// with the hub's intake in front of the collection.
class CTestUploadPeer {
 public:
  CTestUploadPeer(CTestDownloadHub& hub, CDownloadAgentsCollection& agents, unsigned uSeed)
      : m_Hub(hub), m_Agents(agents), m_Random(uSeed) {}

  std::map<std::wstring, std::string> m_mapFiles;  // remote name (directory '/' name) -> bytes
  int m_iDropPercent = 0;
  int m_iRepeatPercent = 0;
  int m_iNoticeDropPercent = 0;  // blocks-sent notices lost on the way
  bool m_bShuffle = false;

  // Answers every request not answered yet; false when none was new.
  bool AnswerRequests() {
    bool bAny = false;
    while (m_nAnswered < m_Hub.m_vSent.size()) {
      const SDownloadSent sent = m_Hub.m_vSent[m_nAnswered++];
      if (sent.eKind == SDownloadSent::SK_PACKET && sent.iType != SBinaryPacketFields::BPT_BLOCKS_RANGE_REQUEST)
        continue;
      bAny = true;
      if (sent.eKind != SDownloadSent::SK_PACKET) m_mapNames[sent.iToken] = sent.wsDirectory + L"/" + sent.wsName;
      Answer(sent);
    }
    return bAny;
  }

  // Runs the exchange until the agent of that id has left the collection
  // (false when it did not within the given number of periods).
  bool RunUntilClosed(int iID, int iPeriods = 400) {
    for (int i = 0; i < iPeriods; ++i) {
      while (AnswerRequests()) m_Hub.RunDue();
      m_Hub.RunDue();
      CStickyScope scope;
      if (!m_Agents.GetFileDownloadAgent(iID, scope)) return true;
      m_Hub.Advance(100000);
    }
    return false;
  }

 private:
  void Answer(const SDownloadSent& request) {
    auto name = m_mapNames.find(request.iToken);
    if (name == m_mapNames.end()) return;
    auto file = m_mapFiles.find(name->second);
    if (file == m_mapFiles.end()) {
      // The file error packet: the intake closes the agent.
      m_Agents.CloseDownloadAgent(request.iToken, FTER_FILE_NOT_FOUND);
      return;
    }
    const std::string& sBytes = file->second;
    const uint64_t ullEnd = std::min<uint64_t>(sBytes.size(), request.ullSize == 0 ? sBytes.size()
                                                                                 : request.ullOffset + request.ullSize);
    if (ullEnd <= request.ullOffset) {
      // Nothing left in the range: one empty block at its offset.
      Deliver(request.iToken, request.ullOffset, sBytes.data(), 0);
      return;
    }
    std::vector<uint64_t> vBlocks;
    for (uint64_t ull = request.ullOffset; ull < ullEnd; ull += 1000) vBlocks.push_back(ull);
    if (m_bShuffle) std::shuffle(vBlocks.begin(), vBlocks.end(), m_Random);
    for (uint64_t ullOffset : vBlocks) {
      if (Percent(m_iDropPercent)) continue;
      const int iLength = static_cast<int>(std::min<uint64_t>(1000, ullEnd - ullOffset));
      const int iTimes = Percent(m_iRepeatPercent) ? 2 : 1;
      for (int k = 0; k < iTimes; ++k) Deliver(request.iToken, ullOffset, sBytes.data() + ullOffset, iLength);
    }
    CStickyScope scope;
    CFileDownloadAgent* pAgent = m_Agents.GetFileDownloadAgent(request.iToken, scope);
    if (!pAgent || Percent(m_iNoticeDropPercent)) return;
    pAgent->HandleBlocksSent();
    if (pAgent->IsDone()) m_Agents.CloseDownloadAgent(request.iToken, FTER_COMPLETE);
  }
  void Deliver(int iToken, uint64_t ullOffset, const void* pData, int iLength) {
    CStickyScope scope;
    CFileDownloadAgent* pAgent = m_Agents.GetFileDownloadAgent(iToken, scope);
    if (!pAgent) return;
    pAgent->HandleDownloadedBlock(ullOffset, pData, iLength);
    if (pAgent->IsDone()) m_Agents.CloseDownloadAgent(iToken, FTER_COMPLETE);
  }
  bool Percent(int iPercent) {
    return iPercent > 0 && std::uniform_int_distribution<int>(0, 99)(m_Random) < iPercent;
  }

  CTestDownloadHub& m_Hub;
  CDownloadAgentsCollection& m_Agents;
  std::mt19937 m_Random;
  size_t m_nAnswered = 0;
  std::map<int, std::wstring> m_mapNames;
};

}  // namespace vrxtest

// Test support for the media writer: a hub that records what it is handed
// (and can hold a hand-over until the test lets it go), a capture device, a
// recorder configuration and a packet splitter that records packets and
// reports their transport when the test says so, plus packets with owned
// payloads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/TransportInterfaces.h"
#include "media/MediaWriterInterfaces.h"
#include "support/transport/fixed_interfaces.h"

namespace vrxtest {

// A packet as a consumer saw it, payload copied.
struct SSeenPacket {
  SMediaPacket record;
  std::vector<uint8_t> vPayload;
};

inline SSeenPacket Seen(const SMediaPacket& packet) {
  SSeenPacket seen;
  seen.record = packet;
  seen.vPayload.assign(packet.pData, packet.pData + packet.iDataLength);
  seen.record.pData = nullptr;
  return seen;
}

// A packet with its own payload: bytes from the channel type, channel and
// number, so any overwrite shows.
class COwnedPacket {
 public:
  COwnedPacket(ESourceChannelType eType, int iNumber, unsigned long long ullTimestamp,
               uint32_t dwFlags = MPF_WHOLE_UNIT, int iLength = 64, int iChannel = 0) {
    m_vPayload.resize(static_cast<size_t>(iLength));
    for (size_t i = 0; i < m_vPayload.size(); ++i)
      m_vPayload[i] = static_cast<uint8_t>(iNumber * 7 + static_cast<int>(eType) * 31 + iChannel + static_cast<int>(i));
    m_packet.iDeviceID = 5;
    m_packet.eChannelType = eType;
    m_packet.iChannel = iChannel;
    m_packet.iPacketNumber = iNumber;
    m_packet.dwFlags = dwFlags;
    m_packet.ullTimestamp = ullTimestamp;
    m_packet.pData = m_vPayload.data();
    m_packet.iDataLength = iLength;
  }
  const SMediaPacket* Get() const { return &m_packet; }
  const std::vector<uint8_t>& Payload() const { return m_vPayload; }

 private:
  std::vector<uint8_t> m_vPayload;
  SMediaPacket m_packet;
};

// The recorder configuration as far as the storage preparation goes.
class CTestStorageConfig : public IRecordingStorageConfiguration {
 public:
  SRecordingRemoteFileSystem GetRemoteFileSystem() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iReads;
    if (m_onRead) m_onRead();
    return m_rfs;
  }
  void SetRecordingRootDirectory(const std::wstring& wsFixedPath) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_wsRoot = wsFixedPath;
  }
  void Set(const SRecordingRemoteFileSystem& rfs) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_rfs = rfs;
  }
  std::wstring Root() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_wsRoot;
  }
  int Reads() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iReads;
  }
  // Run on every read (the attempt's start), under the config's lock.
  std::function<void()> m_onRead;

 private:
  std::mutex m_mtx;
  SRecordingRemoteFileSystem m_rfs;
  std::wstring m_wsRoot;
  int m_iReads = 0;
};

// The hub: records local hand-overs, answers a queue delay, gives the
// scheduler and configuration it was handed. Lives on the test's stack.
class CTestHub : public IMediaWriterHub {
 public:
  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }

  bool DistributeLocalDeviceMedia(const SMediaPacket& packet) override {
    std::function<void(const SMediaPacket&)> during;
    {
      std::unique_lock<std::mutex> lock(m_mtx);
      ++m_iHandOvers;
      m_cv.notify_all();
      m_cv.wait(lock, [&] { return !m_bHold; });
      during = m_duringHandOver;
    }
    if (during) during(packet);
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vLocal.push_back(Seen(packet));
    m_cv.notify_all();
    return m_bDistributeResult;
  }
  unsigned long long GetMediaPacketLongestRemoteQueueDelayMicroseconds(const SMediaPacket&) override {
    return m_ullQueueDelay.load();
  }
  IScheduler* GetLocalStorageScheduler() override { return m_pScheduler; }
  IRecordingStorageConfiguration* GetLocalRecorderConfigPtr() override { return m_pConfig; }
  void FlushLocalRecordings() override { ++m_iFlushes; }
  IHubMediaDistribution* GetMediaDistribution() override { return nullptr; }

  // Holds every hand-over until Hold(false).
  void Hold(bool bHold) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bHold = bHold;
    m_cv.notify_all();
  }
  // Waits until that many hand-overs have begun.
  bool WaitForHandOvers(int iCount) {
    std::unique_lock<std::mutex> lock(m_mtx);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_iHandOvers >= iCount; });
  }
  // Waits until that many packets were recorded.
  bool WaitForLocal(size_t nCount) {
    std::unique_lock<std::mutex> lock(m_mtx);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_vLocal.size() >= nCount; });
  }
  // Waits until fnDone holds for the packets recorded so far; it is asked
  // at each hand-over with the lock held, so a long run is waited for
  // without copying its packets (a copy of them all every millisecond holds
  // up the hand-overs of a 720p encode under the sanitizers).
  bool WaitForLocal(const std::function<bool(const std::vector<SSeenPacket>&)>& fnDone, int iSeconds) {
    std::unique_lock<std::mutex> lock(m_mtx);
    return m_cv.wait_for(lock, std::chrono::seconds(iSeconds), [&] { return fnDone(m_vLocal); });
  }
  std::vector<SSeenPacket> Local() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vLocal;
  }
  void SetDuringHandOver(std::function<void(const SMediaPacket&)> fn) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_duringHandOver = std::move(fn);
  }

  std::atomic<int> m_iRefs{0};
  std::atomic<unsigned long long> m_ullQueueDelay{0};
  std::atomic<int> m_iFlushes{0};
  std::atomic<bool> m_bDistributeResult{true};
  IScheduler* m_pScheduler = nullptr;
  IRecordingStorageConfiguration* m_pConfig = nullptr;

 private:
  std::mutex m_mtx;
  std::condition_variable m_cv;
  bool m_bHold = false;
  int m_iHandOvers = 0;
  std::vector<SSeenPacket> m_vLocal;
  std::function<void(const SMediaPacket&)> m_duringHandOver;
};

class CTestDevice : public IMediaWriterDevice {
 public:
  IScheduler* GetSendingScheduler(int& iIndex) override {
    iIndex = 0;
    return m_pSendingScheduler;
  }
  void GetMediaChannelCounts(int& iVideo, int& iAudio) override {
    iVideo = 2;
    iAudio = 1;
  }
  void HandleLocalRecordingConfigChange() override { ++m_iConfigChanges; }
  void SetRecordableStorageExistence(bool bExists) override {
    if (bExists) ++m_iStorageAnnouncements;
  }

  IScheduler* m_pSendingScheduler = nullptr;
  std::atomic<int> m_iConfigChanges{0};
  std::atomic<int> m_iStorageAnnouncements{0};
};

// The splitter: records every packet it is handed; with m_bCompleteAtOnce
// it reports the transport done inside the call, else the test (or another
// thread) calls CompleteOldest.
class CTestSplitter : public IMediaPacketsSplitter {
 public:
  void SetTextLogger(ITextLogger*) override {}
  void Initialize(int iMax, bool bWait, bool bSecond, IHubMediaDistribution*) override {
    m_iMaxPacketDataSize = iMax;
    m_bWaitForFragment = bWait;
    m_bSecondMode = bSecond;
  }
  void SetLimits(int iAudio, int iVideo, int iKey) override {
    m_aiLimits[0] = iAudio;
    m_aiLimits[1] = iVideo;
    m_aiLimits[2] = iKey;
  }
  void SetNumberOfVideoChannels(int i) override { m_iVideoChannels = i; }
  void SetNumberOfAudioChannels(int i) override { m_iAudioChannels = i; }
  void SetMaxPacketDataSize(int i) override { m_iMaxPacketDataSize = i; }
  void SetTransportHandler(IMediaPacketTransportHandler* p) override { m_pHandler.store(p); }
  int DivideAndDistributeMediaPacket(SMediaPacket* pPacket) override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vSent.push_back(Seen(*pPacket));
      m_vOpen.push_back(pPacket);
      m_cv.notify_all();
    }
    if (m_iStatus.load() != MDS_QUEUED && m_iStatus.load() != MDS_BUSY) {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vOpen.pop_back();
      return m_iStatus.load();
    }
    if (m_bCompleteAtOnce.load()) CompleteOldest();
    return m_iStatus.load();
  }
  int ContinueDistribution() override {
    ++m_iContinues;
    return m_iStatus.load();
  }
  void EmptyQueueGracefully() override { ++m_iEmptied; }
  void GetVideoQueueSize(int& iPackets, int& iBytes) override {
    iPackets = 1;
    iBytes = 100;
  }
  void GetAudioQueueSize(int& iPackets, int& iBytes) override {
    iPackets = 2;
    iBytes = 20;
  }
  long long GetAndResetDroppedPacketsSize() override { return m_llDropped.exchange(0); }
  bool IsSending() override { return true; }
  int ResourcesReport(char* szBuffer, int iSize) override {
    return snprintf(szBuffer, static_cast<size_t>(iSize), "Splitter report\r\n");
  }
  // Counted, though the splitter is the test's own object: a queue lets its
  // reference go on its thread's very end, which may come after the
  // writer's Terminate has returned, so the splitter waits for that before
  // it goes.
  int AddRef() override { return m_iReferences.fetch_add(1) + 2; }
  int Release() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    const int iLeft = m_iReferences.fetch_sub(1) - 1;
    if (iLeft == 0) m_cv.notify_all();
    return iLeft + 1;
  }
  ~CTestSplitter() override {
    std::unique_lock<std::mutex> lock(m_mtx);
    // Going with a holder left would have it call a freed object.
    if (!m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_iReferences.load() == 0; })) {
      std::fprintf(stderr, "a queue still holds the test splitter\n");
      std::abort();
    }
  }

  // Reports the transport of the oldest open packet done; false when none.
  bool CompleteOldest() {
    SMediaPacket* pPacket = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      if (m_vOpen.empty()) return false;
      pPacket = m_vOpen.front();
      m_vOpen.erase(m_vOpen.begin());
    }
    if (IMediaPacketTransportHandler* pHandler = m_pHandler.load()) {
      pHandler->HandlePacketFragmentTransportDone();
      pHandler->HandlePacketTransportDone(pPacket, 0);
    }
    return true;
  }
  std::vector<SSeenPacket> Sent() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vSent;
  }
  size_t OpenCount() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vOpen.size();
  }
  bool WaitForSent(size_t nCount) {
    std::unique_lock<std::mutex> lock(m_mtx);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_vSent.size() >= nCount; });
  }

  std::atomic<bool> m_bCompleteAtOnce{true};
  std::atomic<int> m_iStatus{MDS_QUEUED};
  std::atomic<int> m_iContinues{0};
  std::atomic<int> m_iEmptied{0};
  std::atomic<long long> m_llDropped{0};
  std::atomic<IMediaPacketTransportHandler*> m_pHandler{nullptr};
  int m_iMaxPacketDataSize = 0;
  bool m_bWaitForFragment = true;
  bool m_bSecondMode = false;
  int m_aiLimits[3] = {0, 0, 0};
  int m_iVideoChannels = 0;
  int m_iAudioChannels = 0;

 private:
  std::atomic<int> m_iReferences{0};
  std::mutex m_mtx;
  std::condition_variable m_cv;
  std::vector<SSeenPacket> m_vSent;
  std::vector<SMediaPacket*> m_vOpen;
};

}  // namespace vrxtest

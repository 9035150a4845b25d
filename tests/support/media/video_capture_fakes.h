// Test stand-ins around the video capture: the board's capture device (the
// channel sizes and rates it asks for, and what the capture reports back),
// the hub's streaming map with one stream per channel, and a scripted set of
// V4L2 nodes for detection.
#pragma once

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "media/VideoCaptureDevices.h"
#include "media/VideoCaptureHost.h"
#include "messaging/hub/HubServices.h"
#include "platform/V4L2Access.h"
#include "records/CaptureDeviceConfiguration.h"

namespace testmedia {

// A stream with a fixed list of targets.
class CTestStream : public IMediaStream {
 public:
  bool Update(const SMediaPacket&, SBinaryPacketFields*, CMessagingConnnectionContext*) override { return false; }
  void UpdateLocal(const SMediaPacket&) override {}
  void GetTargets(CStreamTargetsVector& vTargets) override { vTargets = m_vTargets; }
  void RemovePacketFromMap(uint32_t) override {}
  int SendStoredPackets(uint32_t, uint32_t, CMessagingConnnectionContext*) override { return 0; }

  CStreamTargetsVector m_vTargets;
};

// Streams of the video channels of one device; any thread (a removed
// stream stays allocated until the map goes, as a caller may still hold it).
class CTestStreamingMap : public IStreamingMap {
 public:
  // Gives channel iChannel a stream with iLocal local and iPeers peer targets.
  void SetStream(int iChannel, int iLocal, int iPeers) {
    // The new stream goes to m_vAll, which owns it, while m_streams only points at it. A second
    // call for the same channel therefore swaps the map entry and leaves the earlier stream object
    // alive for callers that still hold its pointer.
    auto* pStream = new CStaticStickyImpl<CTestStream>();
    // Local targets come first, then the peers: iLocal 1 and iPeers 2 give one STT_UNDEFINED entry
    // followed by two STT_MESSAGING_PEER entries.
    for (int i = 0; i < iLocal; ++i) pStream->m_vTargets.push_back(SStreamTarget{STT_UNDEFINED, 0});
    for (int i = 0; i < iPeers; ++i) pStream->m_vTargets.push_back(SStreamTarget{STT_MESSAGING_PEER, 7});
    // The target list is filled before the lock is taken, since no other thread can reach the
    // stream until it is in m_streams.
    CMutexProtection lock(m_mtx);
    m_vAll.emplace_back(pStream);
    m_streams[iChannel] = pStream;
  }
  void RemoveStream(int iChannel) {
    CMutexProtection lock(m_mtx);
    // Only the lookup entry goes; erasing a channel that has no stream does nothing.
    m_streams.erase(iChannel);
  }

  IMediaStream* GetMediaStream(const SStreamSource& source, CStickyScope& scope) override {
    // Only video sources are looked up; a source of another channel type gets null, just like a
    // video channel without a stream.
    if (source.m_eChannelType != SCT_VIDEO) return nullptr;
    CMutexProtection lock(m_mtx);
    auto it = m_streams.find(source.m_iChannelIndex);
    if (it == m_streams.end()) return nullptr;
    // The scope gets the stream while the map is still locked, so a SetStream or RemoveStream on
    // another thread cannot come between the lookup and the assignment.
    scope.Assign(it->second);
    return it->second;
  }
  void HandlePeriodComplete() override {}
  int ReportState(char*, int) override { return 0; }
  int GetDeviceLastFrameStartCountSummary(int) override { return 0; }
  void ApplyCaptureDeviceStatus(const CCaptureDeviceStatus&, CCaptureDeviceChannelsMap*, bool) override {}
  void DisconnectDevice(int) override {}
  void Disconnect(EStreamTargetType, uint32_t, std::vector<SStreamSource>&) override {}
  void ApplyCaptureDeviceEvent(const SCaptureDeviceEvent&) override {}
  bool CountTargets(const SStreamSource&, int&, int&, int&) override { return false; }
  bool GetResendingStats(const SStreamSource&, unsigned int&, unsigned int&, unsigned int&, bool) override {
    return false;
  }

 private:
  CMutualExclusion m_mtx;
  // Does not own the streams: each pointer here is also held by m_vAll.
  std::map<int, CStaticStickyImpl<CTestStream>*> m_streams GUARDED_BY(m_mtx);
  std::vector<std::unique_ptr<CStaticStickyImpl<CTestStream>>> m_vAll GUARDED_BY(m_mtx);
};

class CTestCaptureStreams : public IVideoCaptureStreams {
 public:
  CStickyPtr<IStreamingMap> GetStreamingMap() override {
    // With m_bHasMap false the caller gets an empty pointer, which lets a test run the capture
    // without a streaming map.
    return m_bHasMap ? CStickyPtr<IStreamingMap>(&m_map) : CStickyPtr<IStreamingMap>();
  }
  CStaticStickyImpl<CTestStreamingMap> m_map;
  bool m_bHasMap = true;
};

// The board's capture device as the capture sees it.
class CTestCaptureHost : public IVideoCaptureDevice {
 public:
  // What the device answers for one channel. In each array index 0 serves every destination other
  // than MSD_RECORDING, and index 1 serves MSD_RECORDING.
  struct SChannel {
    int aiWidth[2] = {352, 352};  // by destination: broadcast, recording
    int aiHeight[2] = {288, 288};
    int aiRate[2] = {25, 25};
    bool bSingleEncoder = false;
    bool bMotion = false;
    int iRotation = 0;
  };

  int GetDeviceID() override { return 12; }
  CCaptureDeviceConfiguration& GetDeviceConfig() override { return m_config; }
  bool HasHDCapacity() override { return m_bHD; }
  bool IsVideoFormatFlagSet() override { return m_bVideoFormatFlag; }
  bool IsLightAdjustmentEnabled() override { return m_bLightAdjustment; }
  bool GetVideoImageSize(int iChannel, EMediaStreamDestination eDestination, int& iWidth, int& iHeight) override {
    // A channel the test has not set up fails here and leaves iWidth and iHeight untouched. Unlike
    // Channel(), this lookup does not add the channel.
    if (iChannel < 0 || iChannel >= static_cast<int>(m_vChannels.size())) return false;
    iWidth = m_vChannels[static_cast<size_t>(iChannel)].aiWidth[eDestination == MSD_RECORDING ? 1 : 0];
    iHeight = m_vChannels[static_cast<size_t>(iChannel)].aiHeight[eDestination == MSD_RECORDING ? 1 : 0];
    return true;
  }
  int GetVideoFrameRate(int iChannel, EMediaStreamDestination eDestination) override {
    if (iChannel < 0 || iChannel >= static_cast<int>(m_vChannels.size())) return 0;
    return m_vChannels[static_cast<size_t>(iChannel)].aiRate[eDestination == MSD_RECORDING ? 1 : 0];
  }
  // This getter and the next two go through Channel(), so asking about a channel past the end adds
  // it with the defaults, after which GetVideoImageSize succeeds for it too.
  bool IsSingleVideoChannelEncoder(int iChannel) override { return Channel(iChannel).bSingleEncoder; }
  bool IsDetectingVisualMotion(int iChannel) override { return Channel(iChannel).bMotion; }
  int GetVideoFrameRotation(int iChannel) override { return Channel(iChannel).iRotation; }
  bool IsAnyVideoFrameRotationRequired() override {
    for (const auto& channel : m_vChannels) {
      if (channel.iRotation != 0) return true;
    }
    return false;
  }
  bool EnableCameraPower(int iChannel, bool bOn) override {
    {
      CMutexProtection lock(m_mtx);
      m_mapCameraPower[iChannel] = bOn;
      // Counts every off call, even for a camera that is already off, and never goes down.
      // WaitForPowerOffs relies on this running total.
      if (!bOn) ++m_iPowerOffs;
    }
    // Signalled after the lock is released, so a woken waiter can take m_mtx at once and find the
    // new state already stored.
    m_evChanged.Signal();
    return true;
  }
  bool SetVideoSignalState(int iChannel, EVideoDetectionState eState) override {
    {
      CMutexProtection lock(m_mtx);
      m_vSignalStates.emplace_back(iChannel, eState);
    }
    m_evChanged.Signal();
    return true;
  }
  bool IsCameraPowered(int iChannel) {
    CMutexProtection lock(m_mtx);
    auto it = m_mapCameraPower.find(iChannel);
    // A camera that was never switched counts as unpowered.
    return it != m_mapCameraPower.end() && it->second;
  }
  // Waits until the capture switched cameras off iCount times in all.
  void WaitForPowerOffs(int iCount) {
    for (;;) {
      // The reset must come before the check. A change that arrives after the check then leaves
      // the event signalled and the wait below returns at once; with the reset after the check
      // that signal could be wiped and the test would hang, as the wait has no timeout.
      m_evChanged.Reset();
      {
        CMutexProtection lock(m_mtx);
        if (m_iPowerOffs >= iCount) return;
      }
      m_evChanged.Wait(INFINITE_TIMEOUT);
    }
  }
  // An interruptible sleep the test paces: with pacing on, each call waits
  // for one AllowWait from the test and records the milliseconds asked.
  bool WaitForTermination(int iMilliseconds) override {
    // Without pacing the call returns at once and records nothing, so a capture loop under test
    // does not really sleep.
    if (!m_bPacedWaits) return m_bTerminating;
    CMutexProtection lock(m_mtx);
    // Recorded before the wait, so a test can read the requested time through GetWaits while the
    // caller is still held here.
    m_vWaits.push_back(iMilliseconds);
    while (m_iWaitsAllowed == 0) {
      // The lock must be free during the wait, because AllowWait needs it to add a permit.
      lock.Unlock();
      // Wakes a test sitting in WaitFor, which can then see the new entry in GetWaits before it
      // allows the wait.
      m_evChanged.Signal();
      m_evWaitAllowed.Wait(INFINITE_TIMEOUT);
      lock.Lock(INFINITE_TIMEOUT);
      // Reset with the lock held and before the count is read again. A permit added earlier is
      // seen by the loop condition, and one added later signals after this reset, so no permit is
      // lost. A late signal for a permit already seen only costs one extra turn of the loop.
      m_evWaitAllowed.Reset();
    }
    // Each call uses up one permit. Permits add up: two AllowWait calls made in advance let the
    // next two paced calls through without blocking.
    --m_iWaitsAllowed;
    return m_bTerminating;
  }
  void AllowWait() {
    {
      CMutexProtection lock(m_mtx);
      ++m_iWaitsAllowed;
    }
    m_evWaitAllowed.Signal();
  }
  // Waits until the capture reported at least iCount signal states.
  std::vector<std::pair<int, EVideoDetectionState>> WaitForSignalStates(size_t uCount) {
    for (;;) {
      m_evChanged.Reset();
      {
        CMutexProtection lock(m_mtx);
        // Returns a copy of all states so far in the order reported, which can be more than
        // uCount.
        if (m_vSignalStates.size() >= uCount) return m_vSignalStates;
      }
      m_evChanged.Wait(INFINITE_TIMEOUT);
    }
  }
  // Waits until fnDone holds; it is tested again whenever the capture
  // reports something or Poke is called.
  template <class F>
  void WaitFor(F fnDone) {
    for (;;) {
      m_evChanged.Reset();
      // fnDone runs without m_mtx held, so it may call the locking getters such as
      // CountSignalStates or GetWaits.
      if (fnDone()) return;
      m_evChanged.Wait(INFINITE_TIMEOUT);
    }
  }
  // For conditions that depend on something other than this host: the test changes it first, then
  // calls this so that WaitFor checks again.
  void Poke() { m_evChanged.Signal(); }
  size_t CountSignalStates() {
    CMutexProtection lock(m_mtx);
    return m_vSignalStates.size();
  }
  std::vector<int> GetWaits() {
    CMutexProtection lock(m_mtx);
    return m_vWaits;
  }

  SChannel& Channel(int iChannel) {
    // Adds the missing channels up to iChannel with default values; asking for channel 2 of an
    // empty list makes channels 0, 1 and 2. Growing can move the elements, so a reference kept
    // from an earlier call may no longer be valid. iChannel must not be negative.
    if (iChannel >= static_cast<int>(m_vChannels.size())) m_vChannels.resize(static_cast<size_t>(iChannel) + 1);
    return m_vChannels[static_cast<size_t>(iChannel)];
  }

  CCaptureDeviceConfiguration m_config;
  bool m_bHD = false;
  bool m_bVideoFormatFlag = false;
  bool m_bLightAdjustment = false;
  bool m_bTerminating = false;
  bool m_bPacedWaits = false;
  std::vector<SChannel> m_vChannels;
  CMutualExclusion m_mtx;
  CWinEvent m_evChanged;
  std::map<int, bool> m_mapCameraPower GUARDED_BY(m_mtx);
  int m_iPowerOffs GUARDED_BY(m_mtx) = 0;
  std::vector<std::pair<int, EVideoDetectionState>> m_vSignalStates GUARDED_BY(m_mtx);
  std::vector<int> m_vWaits GUARDED_BY(m_mtx);
  // Permits given by AllowWait and not yet used by WaitForTermination.
  int m_iWaitsAllowed GUARDED_BY(m_mtx) = 0;
  CWinEvent m_evWaitAllowed;
};

// V4L2 nodes that only answer detection: capabilities, inputs, formats,
// discrete sizes with discrete intervals, standards.
class CScriptedV4L2 : public IV4L2Access {
 public:
  // One discrete size; each entry of vFrameRates is in frames per second and is reported as the
  // interval 1/rate.
  struct SSize {
    uint32_t uWidth, uHeight;
    std::vector<uint32_t> vFrameRates;
  };
  struct SNode {
    uint32_t uCapabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    int iInputs = 1;
    std::vector<uint32_t> vFormats{mu::FOURCC_NV12};
    // Sizes by pixel format. A format listed in vFormats but missing here is enumerated without
    // sizes.
    std::map<uint32_t, std::vector<SSize>> mapSizes;
    std::vector<v4l2_std_id> vStandards;
  };

  std::vector<SNode> m_vNodes;
  std::set<int> m_setOpen;

  // A node's descriptor is FD_BASE plus its index, so Ioctl gets the index back by subtraction.
  static constexpr int FD_BASE = 40;

  int Open(const char* szPath, int) override {
    int iIndex = -1;
    // The node number is the index in m_vNodes: with two nodes, /dev/video1 opens as descriptor 41
    // and /dev/video2 fails with ENOENT.
    if (sscanf(szPath, "/dev/video%d", &iIndex) != 1 || iIndex < 0 ||
        iIndex >= static_cast<int>(m_vNodes.size())) {
      errno = ENOENT;
      return -1;
    }
    // Being a set, this keeps one entry for a node however often it is opened, and the first Close
    // ends it.
    m_setOpen.insert(FD_BASE + iIndex);
    return FD_BASE + iIndex;
  }
  // The comma expression sets errno and then yields -1, the way a failing system call reports.
  int Close(int iFd) override { return m_setOpen.erase(iFd) == 1 ? 0 : (errno = EBADF, -1); }
  void* Mmap(size_t, int, int, int, off_t) override { return (errno = EINVAL, MAP_FAILED); }
  int Munmap(void*, size_t) override { return 0; }
  int Poll(struct pollfd*, nfds_t, int) override { return 0; }

  int Ioctl(int iFd, unsigned long ulRequest, void* pArg) override {
    // Only descriptors handed out by Open get past this, which keeps the index below within
    // m_vNodes as long as the test does not shrink the list while a node is open.
    if (m_setOpen.count(iFd) == 0) return (errno = EBADF, -1);
    const SNode& node = m_vNodes[static_cast<size_t>(iFd - FD_BASE)];
    switch (ulRequest) {
      case VIDIOC_QUERYCAP: {
        auto* pCap = static_cast<v4l2_capability*>(pArg);
        *pCap = v4l2_capability();
        snprintf(reinterpret_cast<char*>(pCap->driver), sizeof(pCap->driver), "scripted");
        pCap->capabilities = node.uCapabilities;
        return 0;
      }
      case VIDIOC_ENUMINPUT: {
        auto* pInput = static_cast<v4l2_input*>(pArg);
        // EINVAL past the last index is how V4L2 ends an enumeration; callers count up from 0
        // until they see it. The other enumerations here end the same way.
        if (pInput->index >= static_cast<uint32_t>(node.iInputs)) return (errno = EINVAL, -1);
        snprintf(reinterpret_cast<char*>(pInput->name), sizeof(pInput->name), "In %u", pInput->index);
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* pFmt = static_cast<v4l2_fmtdesc*>(pArg);
        if (pFmt->index >= node.vFormats.size()) return (errno = EINVAL, -1);
        pFmt->pixelformat = node.vFormats[pFmt->index];
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* pSize = static_cast<v4l2_frmsizeenum*>(pArg);
        auto it = node.mapSizes.find(pSize->pixel_format);
        if (it == node.mapSizes.end() || pSize->index >= it->second.size()) return (errno = EINVAL, -1);
        pSize->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        pSize->discrete.width = it->second[pSize->index].uWidth;
        pSize->discrete.height = it->second[pSize->index].uHeight;
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* pIval = static_cast<v4l2_frmivalenum*>(pArg);
        auto it = node.mapSizes.find(pIval->pixel_format);
        if (it == node.mapSizes.end()) return (errno = EINVAL, -1);
        for (const auto& size : it->second) {
          if (size.uWidth != pIval->width || size.uHeight != pIval->height) continue;
          // The size matched but its rates are used up, so the search stops and the request ends
          // with EINVAL below. If a size were listed twice, only the first entry would count.
          if (pIval->index >= size.vFrameRates.size()) break;
          pIval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          // The interval is the time per frame, the inverse of the rate: 25 frames per second
          // becomes 1/25 s.
          pIval->discrete.numerator = 1;
          pIval->discrete.denominator = size.vFrameRates[pIval->index];
          return 0;
        }
        return (errno = EINVAL, -1);
      }
      case VIDIOC_ENUMSTD: {
        auto* pStd = static_cast<v4l2_standard*>(pArg);
        if (pStd->index >= node.vStandards.size()) return (errno = EINVAL, -1);
        pStd->id = node.vStandards[pStd->index];
        return 0;
      }
      default:
        // Requests outside detection, such as those for buffers or streaming, fail as they would
        // on a driver that does not implement them.
        return (errno = ENOTTY, -1);
    }
  }
};

}  // namespace testmedia

// Test support for the video pipeline: the board's capture device as the
// stream and its encode thread see it (channel sizes, rates, bit rates,
// controls, frame text, still images sent), and a running media writer
// whose local packets reach a recording hub and whose remote packets reach
// a recording splitter, so tests take the video writer's packets from the
// media writer's own queues.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/UnitPaths.h"
#include "media/MediaWriter.h"
#include "media/MotionDetect.h"
#include "media/VideoEncodeHost.h"
#include "records/CaptureDeviceConfiguration.h"
#include "support/media/media_writer_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace testmedia {

// The motion detectors' side of the device: no rules, SMS with images
// wanted and allowed; records the motion events and counts the reports.
class CTestMotionHost : public IMotionDetectionHost {
 public:
  int GetVideoMaxFrameRate(int) override { return m_iMaxFrameRate; }
  SMotionDetectionRules GetMotionDetectionRules(int) override { return SMotionDetectionRules(); }
  SMotionSMSState GetMotionSMSState() override {
    SMotionSMSState state;
    // All three flags are on, so nothing in the SMS state keeps a detector from wanting an image.
    state.m_bSMSEnabled = state.m_bSMSOnMotion = state.m_bImageSMSRequired = true;
    return state;
  }
  bool IsAutomaticSMSAllowed() override { return true; }
  void HandleVisualMotionDetectionStatusChange(int, bool bDetected) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vEvents.push_back(bDetected);
  }
  // Only the number of reports is kept; their content is dropped.
  void DistributeVisualMotionSensingReport(SVisualMotionSensing&) override { ++m_iReports; }
  std::vector<bool> Events() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vEvents;
  }

  int m_iMaxFrameRate = 25;
  std::atomic<int> m_iReports{0};

 private:
  std::mutex m_mtx;
  std::vector<bool> m_vEvents;
};

// The getters and Change share m_vChannels under m_mtx, so a test can alter a channel while the
// encode thread is asking about it.
class CTestEncodeHost : public IVideoEncodeDevice {
 public:
  // Index 0 of each array serves every destination other than MSD_RECORDING, index 1 serves
  // MSD_RECORDING; Dest() makes the same choice.
  struct SChannel {
    int aiWidth[2] = {352, 352};  // by destination: broadcast, recording
    int aiHeight[2] = {288, 288};
    int aiRate[2] = {25, 25};
    int aiMaxRate[2] = {25, 25};
    int aiBitrate[2] = {500000, 500000};
    std::wstring awsForceIDR[2] = {L"False", L"False"};
    bool bSingleEncoder = false;
    bool bMotion = false;
    bool bFrameText = false;
    std::wstring wsFrameText;
  };
  struct SSentFile {
    std::wstring wsName;
    std::vector<uint8_t> vBytes;
  };

  // Sets the configured maximum well above the 500000 each channel starts with, leaving a test
  // room to raise a channel's bit rate.
  CTestEncodeHost() { m_config.m_iMaxVideoBitrate = 8000000; }

  // ---- IVideoCaptureDevice ----
  int GetDeviceID() override { return 12; }
  CCaptureDeviceConfiguration& GetDeviceConfig() override { return m_config; }
  bool HasHDCapacity() override { return m_bHD; }
  bool IsVideoFormatFlagSet() override { return false; }
  bool IsLightAdjustmentEnabled() override { return false; }
  bool GetVideoImageSize(int iChannel, EMediaStreamDestination eDestination, int& iWidth, int& iHeight) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (!Has(iChannel)) return false;
    iWidth = m_vChannels[static_cast<size_t>(iChannel)].aiWidth[eDestination == MSD_RECORDING ? 1 : 0];
    iHeight = m_vChannels[static_cast<size_t>(iChannel)].aiHeight[eDestination == MSD_RECORDING ? 1 : 0];
    return true;
  }
  int GetVideoFrameRate(int iChannel, EMediaStreamDestination eDestination) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return Has(iChannel) ? m_vChannels[static_cast<size_t>(iChannel)].aiRate[Dest(eDestination)] : 0;
  }
  bool IsSingleVideoChannelEncoder(int iChannel) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    // A channel that does not exist counts as a single encoder, whereas the other yes/no getters
    // answer false for it.
    return !Has(iChannel) || m_vChannels[static_cast<size_t>(iChannel)].bSingleEncoder;
  }
  bool IsDetectingVisualMotion(int iChannel) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return Has(iChannel) && m_vChannels[static_cast<size_t>(iChannel)].bMotion;
  }
  int GetVideoFrameRotation(int) override { return 0; }
  bool IsAnyVideoFrameRotationRequired() override { return false; }
  bool EnableCameraPower(int, bool) override { return true; }
  bool SetVideoSignalState(int, EVideoDetectionState) override { return true; }
  // The interruptible sleep after a failed frame get; the unit never
  // terminates here.
  bool WaitForTermination(int iMilliseconds) override {
    // Once terminated, later sleeps return here without touching the event.
    if (m_bTerminating.load()) return true;
    // Waits for at most iMilliseconds. The answer comes from the flag and not from the wait's
    // result, so running out of time returns false unless Terminate was called meanwhile.
    m_evTerminating.Wait(static_cast<unsigned long>(iMilliseconds));
    return m_bTerminating.load();
  }
  // The device terminates: the sleep ends at once.
  void Terminate() {
    // The flag is set before the signal, so a sleeper woken by it reads true.
    m_bTerminating = true;
    m_evTerminating.Signal();
  }

  // ---- IVideoEncodeDevice ----
  int GetVideoBitrate(int iChannel, EMediaStreamDestination eDestination) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return Has(iChannel) ? m_vChannels[static_cast<size_t>(iChannel)].aiBitrate[Dest(eDestination)] : 0;
  }
  int GetVideoMaxFrameRate(int iChannel, EMediaStreamDestination eDestination) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return Has(iChannel) ? m_vChannels[static_cast<size_t>(iChannel)].aiMaxRate[Dest(eDestination)] : 0;
  }
  bool IsInterlacedChannel(int, bool bDefault) override { return bDefault; }
  bool IsDisplayingFrameText(int iChannel) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return Has(iChannel) && m_vChannels[static_cast<size_t>(iChannel)].bFrameText;
  }
  int GetFrameText(int iChannel, wchar_t* wszBuffer, int iCapacity) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (!Has(iChannel) || iCapacity < 1) return 0;
    const std::wstring& ws = m_vChannels[static_cast<size_t>(iChannel)].wsFrameText;
    // Keeps one place for the terminator: a text of 10 characters in a buffer of 8 is cut to 7,
    // and 7 is returned.
    const int iLength = static_cast<int>(ws.size()) < iCapacity - 1 ? static_cast<int>(ws.size()) : iCapacity - 1;
    ws.copy(wszBuffer, static_cast<size_t>(iLength));
    // std::wstring::copy does not write a terminator, so it is added here.
    wszBuffer[iLength] = L'\0';
    return iLength;
  }
  std::wstring GetVideoEncoderControlValue(int iChannel, EMediaStreamDestination eDestination, int iControl) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    // Control 0 is the only one with a value, the channel's awsForceIDR text; other controls and
    // missing channels give an empty string.
    if (!Has(iChannel) || iControl != 0) return L"";
    return m_vChannels[static_cast<size_t>(iChannel)].awsForceIDR[Dest(eDestination)];
  }
  bool IsInputStreamsMode() override { return m_bInputStreams.load(); }
  void StartMediaFeedbackSession() override { ++m_iFeedbackSessions; }
  // The detector host is a member, so the pointer is valid only as long as this device lives.
  IMotionDetectionHost* GetMotionDetectionHost() override { return &m_motionHost; }
  bool SendSMSFile(const std::wstring& wsFileName, const void* pData, int iSize) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    SSentFile file;
    file.wsName = wsFileName;
    // The bytes are copied, so the caller may free or reuse its buffer as soon as this returns.
    file.vBytes.assign(static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + iSize);
    m_vSentFiles.push_back(std::move(file));
    return true;
  }

  // ---- Test side ----
  // Changes a channel under the host's lock (made when missing).
  template <class F>
  void Change(int iChannel, F fnChange) {
    std::lock_guard<std::mutex> lock(m_mtx);
    // Channels below iChannel that are missing are made as well, with the defaults: changing
    // channel 1 first also creates channel 0.
    if (iChannel >= static_cast<int>(m_vChannels.size())) m_vChannels.resize(static_cast<size_t>(iChannel) + 1);
    // Runs with m_mtx held, and std::mutex is not recursive, so fnChange must not call the host's
    // locking methods or it would deadlock.
    fnChange(m_vChannels[static_cast<size_t>(iChannel)]);
  }
  std::vector<SSentFile> SentFiles() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vSentFiles;
  }

  CCaptureDeviceConfiguration m_config;
  CTestMotionHost m_motionHost;
  bool m_bHD = false;
  // Input-streams mode: the decoders feed the encoder.
  std::atomic<bool> m_bInputStreams{false};
  std::atomic<int> m_iFeedbackSessions{0};
  std::atomic<bool> m_bTerminating{false};

 private:
  static int Dest(EMediaStreamDestination eDestination) { return eDestination == MSD_RECORDING ? 1 : 0; }
  // Reads m_vChannels without locking; callers hold m_mtx already.
  bool Has(int iChannel) const { return iChannel >= 0 && iChannel < static_cast<int>(m_vChannels.size()); }

  std::mutex m_mtx;
  CWinEvent m_evTerminating;
  std::vector<SChannel> m_vChannels;
  std::vector<SSentFile> m_vSentFiles;
};

// A started media writer whose local packets reach m_hub and remote packets
// m_splitter, on a unit root with one usable recording place.
class CRunningMediaWriter {
 public:
  // The writer is given the address of m_splitter, which is declared before it and so is already
  // constructed.
  CRunningMediaWriter() : m_writer(&m_splitter) {
    m_sRoot = mu::GetUnitRoot();
    // Drops whatever an earlier test left at this path before the table is written again.
    vrxtest::RemoveTree(m_sRoot + "/proc/mounts");
    vrxtest::MakeParentFolders(m_sRoot + "/proc/mounts");
    vrxtest::MakeParentFolders(m_sRoot + "/video_part/x");
    // One line in the form of /proc/mounts: device, mount point, file system, options and two
    // numbers. The mount point goes through UnitPath, so it names the folder under the unit root
    // and not the machine's own /video_part.
    vrxtest::WriteFile(m_sRoot + "/proc/mounts", "/dev/x " + mu::UnitPath(std::string("/video_part")) + " ext4 rw 0 0\n");
    // The hub and device get their configuration and schedulers before Init receives them, so the
    // writer does not meet them half set up.
    m_hub.m_pConfig = &m_config;
    m_hub.m_pScheduler = &m_storageScheduler;
    m_device.m_pSendingScheduler = &m_sendingScheduler;
    m_writer.Init(&m_hub, &m_device, 1400);
    // A constructor cannot return the result, so it is kept for the test to check before it relies
    // on any packets.
    m_bStarted = m_writer.Start();
  }
  ~CRunningMediaWriter() {
    // The order matters: the writer is told to stop, both queue threads are waited for, and only
    // then are the folders removed and the members destroyed, so no queue thread is left using
    // them. The waits have no timeout, so a thread that does not end hangs the test here.
    m_writer.Terminate();
    m_writer.GetLocalQueue().WaitForThread(INFINITE_TIMEOUT);
    m_writer.GetRemoteQueue().WaitForThread(INFINITE_TIMEOUT);
    vrxtest::RemoveTree(m_sRoot + "/proc/mounts");
    vrxtest::RemoveTree(m_sRoot + "/video_part");
  }
  // Not copyable, because the writer holds addresses of this object's own members.
  CRunningMediaWriter(const CRunningMediaWriter&) = delete;
  CRunningMediaWriter& operator=(const CRunningMediaWriter&) = delete;

  // Video packets of one channel as the local or remote side received them.
  static std::vector<vrxtest::SSeenPacket> Video(const std::vector<vrxtest::SSeenPacket>& vAll, int iChannel = -1) {
    // Keeps the order of vAll. A negative iChannel, the default, takes the video packets of every
    // channel; packets of other types are always left out.
    std::vector<vrxtest::SSeenPacket> v;
    for (const vrxtest::SSeenPacket& seen : vAll)
      if (seen.record.eChannelType == SCT_VIDEO && (iChannel < 0 || seen.record.iChannel == iChannel)) v.push_back(seen);
    return v;
  }
  // Each call filters what the hub has recorded up to that moment, so a later call can return
  // more.
  std::vector<vrxtest::SSeenPacket> Local(int iChannel = -1) { return Video(m_hub.Local(), iChannel); }
  std::vector<vrxtest::SSeenPacket> Remote(int iChannel = -1) { return Video(m_splitter.Sent(), iChannel); }

  std::string m_sRoot;
  CStaticStickyImpl<CScheduler> m_storageScheduler;
  CStaticStickyImpl<CScheduler> m_sendingScheduler;
  vrxtest::CTestStorageConfig m_config;
  vrxtest::CTestHub m_hub;
  vrxtest::CTestDevice m_device;
  vrxtest::CTestSplitter m_splitter;
  // Declared after the hub, device, splitter and schedulers it works with. Members are destroyed
  // in reverse order, so the writer goes before them.
  CMediaWriter m_writer;
  bool m_bStarted = false;
};

// Every byte of the packets' payloads in order: the elementary stream.
inline std::vector<uint8_t> Concatenate(const std::vector<vrxtest::SSeenPacket>& vPackets) {
  std::vector<uint8_t> v;
  // Payloads are joined with nothing between them: 3 bytes and then 2 bytes give 5. Packets of
  // several channels would be mixed in one result, so pass a list filtered to one channel to get a
  // single stream.
  for (const vrxtest::SSeenPacket& seen : vPackets) v.insert(v.end(), seen.vPayload.begin(), seen.vPayload.end());
  return v;
}

}  // namespace testmedia

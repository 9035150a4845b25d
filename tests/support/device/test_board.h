// Test support for the capture-device behaviour: a scripted board
// (CTestBoard, the behaviour with every board operation recording its call
// and giving the answer the test scripted), a parameters storage that
// counts its saves (CRecordingSaveable), and a hub made ready the way the
// application makes it with the board registered as its local capture
// device (CTestBoardHub).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "device/behaviour/ModemsSet.h"
#include "device/behaviour/SMSFilePublisher.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "support/device/pty_camera_line.h"
#include "support/messaging/hub_test_support.h"

namespace vrxtest {

// The behaviour on a board whose every operation records its call, as
// "Name(arguments)", and answers what the test scripted for that name:
// true (1) unless told otherwise, 0 for the figures. AddRef and Release
// only count: the board lives where the test declares it.
class CTestBoard : public CCaptureDeviceBehaviorBase {
 public:
  CTestBoard() = default;

  int AddRef() override;
  int Release() override;
  int RefCount() const;

  // ---- Scripting and reading back ----
  // The answer of every later call of the operation (by its name).
  void Script(const std::string& sOperation, long long llAnswer);
  void Refuse(const std::string& sOperation);
  void Accept(const std::string& sOperation);
  std::vector<std::string> Calls();
  // The calls whose name is sOperation, in order.
  std::vector<std::string> CallsOf(const std::string& sOperation);
  void ClearCalls();
  // The bytes written to the camera line, in order.
  std::vector<std::vector<unsigned char>> CameraFrames();

  // ---- The board's operations ----
  void HandleMediaPacket(const SMediaPacket& media) override;
  void SetDefaultSoftwareConfiguration() override;
  void SetConstantAndHardwareConfiguration() override;
  bool StartStreamingVideo(int i) override;
  bool StopStreamingVideo(int i) override;
  bool RestartStreamingVideo(int i) override;
  bool StartStreamingAudio(int i) override;
  bool StopStreamingAudio(int i) override;
  bool RestartStreamingAudio(int i) override;
  bool StartStreamingAudioOut(int i) override;
  bool StopStreamingAudioOut(int i) override;
  bool RestartStreamingAudioOut(int i) override;
  bool StartStreamingFromSerialPort(int i) override;
  bool StopStreamingFromSerialPort(int i) override;
  bool StartStreamingMultipleVideoChannels(const std::vector<int>& v) override;
  bool StartStreamingMultipleAudioChannels(const std::vector<int>& v) override;
  void HandleVideoChannelDestinationChange(int i, EMediaStreamDestination e, bool b) override;
  bool RefreshVideoEncoder(int i, EMediaStreamDestination e) override;
  long long GetLocalPacketsQueueDelayTime() override;
  long long GetRemotePacketsQueueDelayTime() override;
  long long GetLocalPacketsTotalDroppedSize() override;
  long long GetRemotePacketsTotalDroppedSize() override;
  int GetVideoFramesCycleLength() override;
  bool SetPortValue(int iPort, int iValue) override;
  bool ApplyVideoChannelParams(int i, EMediaStreamDestination e, unsigned int u) override;
  bool ApplyAudioChannelParams(int i, unsigned int u) override;
  bool ApplyAudioOutChannelParams(int i, unsigned int u) override;
  bool ApplyVMDChannelParams(int i) override;
  bool ApplySerialPortParams(int i, unsigned int u) override;
  bool SetAudioControlValue(int i, int c, const std::wstring& ws) override;
  bool SetAudioOutControlValue(int i, int c, const std::wstring& ws) override;
  bool SetVideoControlValue(int i, int c, const std::wstring& ws) override;
  bool SetGeneralControlValue(int c, const std::wstring& ws) override;
  bool SetVideoEncoderControlValue(int i, EMediaStreamDestination e, int c,
                                   const std::wstring& ws) override;
  EMediaFeedbackReportStatus GetFrameRateStatus() override;
  bool RestartSystem(const char* sz) override;
  bool Shutdown(const char* sz) override;
  bool RestartController() override;
  int GetDiagnosticInformation(int i, CMemBlockPtr&, int iMax) override;
  int HandleTextMessage(const SCaptureDeviceCommand& command) override;
  bool SleepUntil(const mu::STimeComponents& tc) override;
  bool SleepIndefinitely() override;
  bool SendImageSMS(int i) override;
  bool SendBufferToCameraEngine(const unsigned char* pData, int iLength) override;
  // The line the camera frames are written to as well (null: none).
  void SetCameraLine(CPtyCameraLine* pLine);

  // The records as a test prepares them (no other thread runs yet); the
  // device ID is set through ChangeRecords, which the hub's search follows.
  SBehaviourRecords& Records() NO_THREAD_SAFETY_ANALYSIS { return m_Records; }
  // The last location, as the GPS reports leave it.
  void SetLastLocation(const SLocationPacket& location);
  // The minutes-alive report as last filled.
  SBinaryPacketFields& MinutesAlivePacket() NO_THREAD_SAFETY_ANALYSIS {
    return m_MinutesAlivePacket;
  }
  // The SMS file publisher PrepareDevice made (null before).
  CSMSFilePublisher* SMSFilePublisher() NO_THREAD_SAFETY_ANALYSIS {
    return m_pSMSFilePublisher.get();
  }

 private:
  static std::string Args();
  template <class... T>
  static std::string Args(int iFirst, T... rest) {
    std::string s = std::to_string(iFirst);
    for (int i : std::initializer_list<int>{rest...}) s += "," + std::to_string(i);
    return s;
  }
  static std::string List(const std::vector<int>& v);
  static std::string Narrow(const std::wstring& ws);
  long long Record(const std::string& sName, const std::string& sArgs, long long llDefault);
  bool Answer(const std::string& sName, const std::string& sArgs);

  std::atomic<int> m_iRefs{0};
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
  std::map<std::string, long long> m_mapAnswers;
  std::vector<std::vector<unsigned char>> m_vCameraFrames;
  CPtyCameraLine* m_pCameraLine = nullptr;
};

// A local monitor that also keeps what the hub hands it of the device:
// every event, status, rules record and set of geofences, in order.
class CBehaviourMonitor : public CTestMonitor {
 public:
  void HandleDeviceEvent(SCaptureDeviceEvent const& event) override;
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) override;
  void AcceptCaptureDeviceRules(CCaptureDeviceRules const& rules) override;
  void HandleDeviceGeoFences(int iDeviceID, SGeoFences const& fences) override;
  std::vector<SCaptureDeviceEvent> FullEvents();
  std::vector<CCaptureDeviceStatus> Statuses();
  std::vector<CCaptureDeviceRules> RulesRecords();
  std::vector<std::pair<int, SGeoFences>> Fences();
  void Forget();

 private:
  std::mutex m_mtxRecords;
  std::vector<SCaptureDeviceEvent> m_vEvents;
  std::vector<CCaptureDeviceStatus> m_vStatuses;
  std::vector<CCaptureDeviceRules> m_vRules;
  std::vector<std::pair<int, SGeoFences>> m_vFences;
};

// The application's parameters storage: counts its saves.
class CRecordingSaveable : public ISaveable {
 public:
  bool Save() override;
  int Saves() const;
  void Clear();

 private:
  std::atomic<int> m_iSaves{0};
};

// A hub with its resources (on the given clock and services), the board
// registered as its local capture device and set up as the application
// sets it up (hub, logger, parameters storage), and a local monitor that
// records what the hub distributes. The board's configuration carries the
// device ID; the test prepares the device when it has filled the records.
class CTestBoardHub {
 public:
  explicit CTestBoardHub(int iDeviceID = 7, ISchedulerClock* pClock = nullptr,
                         IHubServicesFactory* pFactory = nullptr);
  ~CTestBoardHub();
  CTestBoardHub(const CTestBoardHub&) = delete;
  CTestBoardHub& operator=(const CTestBoardHub&) = delete;

  CTestBoard& Board();
  CTestHubInstance& Hub();
  CBehaviourMonitor& Monitor();
  CRecordingSaveable& Saveable();

 private:
  // Declared first: the hub and the monitor hold them until they go.
  CTestBoard m_board;
  CRecordingSaveable m_saveable;
  CStickyPtr<CBehaviourMonitor> m_pMonitor;
  CTestHubInstance m_hub;
};

// ---- Jobs and calendar time (tasks and ports tests) ----

// Pending jobs of the scheduler with that label, read from its listing.
int QueuedJobs(IScheduler* pScheduler, const char* szLabel);

// The calendar clock held at a time the test sets (seconds since 1970),
// the system clock again when it goes. One at a time.
class CFixedWallClock {
 public:
  explicit CFixedWallClock(unsigned long long ullSeconds);
  ~CFixedWallClock();
  CFixedWallClock(const CFixedWallClock&) = delete;
  CFixedWallClock& operator=(const CFixedWallClock&) = delete;
  void Set(unsigned long long ullSeconds);
  unsigned long long Get() const;
  // The local time that many seconds from the held time, as the board's
  // SleepUntil records it.
  std::string LocalText(long long llSecondsAhead) const;
  std::wstring LocalWideText(long long llSecondsAhead) const;

 private:
  static std::atomic<unsigned long long>& Now();
  static unsigned long long Read();
  mu::PFNWallClock m_pfnPrevious = nullptr;
};

// ---- Modems ----

// A modem manager's modem: records each switch, as "modem on"/"modem off"
// ("gps on"/"gps off", "debug on"/"debug off", "send text"), and counts
// its references; it lives where the test declares it.
class CTestModem : public IModem {
 public:
  int AddRef() override;
  int Release() override;
  int RefCount() const;
  void EnableModem(bool bEnable) override;
  void EnableGPS(bool bEnable) override;
  void EnableModemDebug(bool bEnable) override;
  bool SendPhoneTextMessage() override;
  std::vector<std::string> Calls();

 private:
  void Note(const char* szCall);
  std::atomic<int> m_iRefs{0};
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
};

// ---- SMS handed on by the modem and sensor reports ----

// The board with every SMS the behaviour hands on (queued texts and the
// warnings) kept as text, e.g. "queue <number> <type> <text>",
// "warn <text>", "storage <state>", "motion <channel>".
class CSMSBoard : public CTestBoard {
 public:
  void QueueSMSMessage(const std::wstring& wsNumber, EPhoneNumberType eType,
                       const std::wstring& wsText) override;
  void SendPhoneTextWarning(const std::wstring& wsText) override;
  void SendStorageFunctionalStatePhoneTextWarning(EStorageFunctionalState eState) override;
  void SendMotionDetectionPhoneTextWarning(int iChannel) override;
  std::vector<std::wstring> SMS();

 private:
  void Keep(const std::wstring& ws);
  std::mutex m_mtxSMS;
  std::vector<std::wstring> m_vSMS;
};

// ---- Media streams and file replies (streams and web command tests) ----

// An input stream's receiver: what it was made with, whether it was asked
// to end; the count of receivers alive goes down when it is deleted.
class CTestMediaReceiver : public IMediaStreamReceiver {
 public:
  CTestMediaReceiver(const SMediaStreamReceiverParams& params, std::atomic<int>& iAlive);
  ~CTestMediaReceiver() override;
  void Terminate() override;
  void Start(unsigned int uComponents) override;
  void Stop(unsigned int uComponents) override;
  unsigned int GetRequestedComponents() const override;
  bool Terminated() const;
  // The components started and not stopped since.
  unsigned int Streaming() const;
  const SMediaStreamReceiverParams m_Params;

 private:
  std::atomic<int>& m_iAlive;
  std::atomic<bool> m_bTerminated{false};
  std::atomic<unsigned int> m_uStreaming{0};
};

// A connection to an outside server that the test services started: its
// references and disconnections are counted; the services own it.
class CTestOutputConnection : public IDisconnectable {
 public:
  explicit CTestOutputConnection(std::string sCall);
  int AddRef() override;
  int Release() override;
  void Disconnect() override;
  int Refs() const;
  int Disconnects() const;
  const std::string m_sCall;

 private:
  std::atomic<int> m_iRefs{0};
  std::atomic<int> m_iDisconnects{0};
};

// The streaming front and media distribution as the behaviour reaches
// them. Receivers are made as asked (the behaviour owns them); a stream
// start gives a new counted connection (none while RefuseStarts); the HTTP
// upload notes what it was asked and sends a file of its root folder as a
// header and blocks of the size the context allows, one block per call
// (the first with the header), unregistering after the last.
class CTestMediaServices : public IDeviceMediaServices {
 public:
  explicit CTestMediaServices(std::string sRoot = "");
  ~CTestMediaServices();
  CTestMediaServices(const CTestMediaServices&) = delete;
  CTestMediaServices& operator=(const CTestMediaServices&) = delete;

  IMediaStreamReceiver* CreateMediaStreamReceiver(const SMediaStreamReceiverParams& params) override;
  IDisconnectable* StartStreamingToServer(INetworkConnectionsProvider*, const std::string& sAddress,
                                          int iDeviceID, int iVideo, int iAudio,
                                          const std::wstring& wsUser, const std::wstring&,
                                          ETransportLayerProtocol eProtocol) override;
  bool DoHTTPUpload(IWebServerExtContext* pContext, EFileTransferCategory eCategory,
                    const std::wstring& wsPath, bool bSendBody) override;

  void RefuseStarts(bool bRefuse);
  std::vector<std::string> Starts();
  std::vector<std::string> UploadCalls();
  // The connections started, in order (owned here).
  std::vector<CTestOutputConnection*> Connections();
  // Every receiver made, in order; only valid while the behaviour keeps it.
  std::vector<CTestMediaReceiver*> Receivers();
  int ReceiversAlive() const;

 private:
  class CUpload : public IWebReplyWriter {
   public:
    CUpload(IWebServerExtContext* pContext, std::string sBody, bool bSendBody)
        : m_pContext(pContext), m_sBody(std::move(sBody)), m_bSendBody(bSendBody) {}
    void Start() {
      unsigned long long ullFirst = 0, ullSize = 0;
      if (m_pContext->GetHTTPRange(ullFirst, ullSize)) {
        m_uOffset = static_cast<size_t>(std::min<unsigned long long>(ullFirst, m_sBody.size()));
        if (ullSize > 0 && ullSize < m_sBody.size() - m_uOffset)
          m_sBody.resize(m_uOffset + static_cast<size_t>(ullSize));
      }
      m_sHeader = "HTTP/1.1 200 OK\r\nContent-Length: " +
                  std::to_string(m_bSendBody ? m_sBody.size() - m_uOffset : 0) + "\r\n\r\n";
      if (!m_bSendBody) m_sBody.resize(m_uOffset);
      m_pContext->SetFileUploadAgent(this);
      WriteBlock();
    }
    void ContinueWriteReliableBuffer() override { WriteBlock(); }

   protected:
    ~CUpload() override = default;

   private:
    void WriteBlock() {
      std::lock_guard<std::mutex> lock(m_mtx);
      if (!m_pContext) return;
      const int iRoom = m_pContext->GetAvailableWriteQueueLength();
      std::string sBlock = m_sHeader;
      m_sHeader.clear();
      const size_t uTake = std::min(m_sBody.size() - m_uOffset,
                                    iRoom < 0 ? m_sBody.size() : static_cast<size_t>(iRoom));
      sBlock += m_sBody.substr(m_uOffset, uTake);
      m_uOffset += uTake;
      if (!sBlock.empty()) (void)m_pContext->Write(sBlock.data(), static_cast<int>(sBlock.size()));
      if (m_uOffset < m_sBody.size()) return;
      m_pContext->SetFileUploadAgent(nullptr);
      m_pContext.Reset();
    }
    std::mutex m_mtx;
    CStickyPtr<IWebServerExtContext> m_pContext;
    std::string m_sHeader;
    std::string m_sBody;
    size_t m_uOffset = 0;
    bool m_bSendBody;
  };

  static bool ReadFileIfAny(const std::string& sPath, std::string& sText);

  std::string m_sRoot;
  std::mutex m_mtx;
  bool m_bRefuseStarts = false;
  std::vector<std::string> m_vStarts;
  std::vector<std::string> m_vUploadCalls;
  std::vector<std::unique_ptr<CTestOutputConnection>> m_vConnections;
  std::vector<CTestMediaReceiver*> m_vReceivers;
  std::atomic<int> m_iReceiversAlive{0};
  std::vector<CStickyPtr<CUpload>> m_vUploads;
};

}  // namespace vrxtest

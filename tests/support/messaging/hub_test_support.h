// Test support for the messaging hub: a real hub made ready the way the
// device application makes it (CTestHubInstance), a local capture device
// that records what the hub hands it (CTestCaptureDevice), a local
// monitor that records what it is told (CTestMonitor) and a bare connection
// context that tells when it is gone (CWatchedContext).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "support/core/recording_xml_logger.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace vrxtest {

// A scheduler clock the test moves by hand; its time starts at 5 s.
class CHubTestClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow.load(); }
  void Advance(long long llMicroseconds) { m_llNow.fetch_add(llMicroseconds); }

 private:
  std::atomic<long long> m_llNow{5000000};
};

// One hub with its resources and a recording logger; with a clock given,
// its schedulers run on that clock. The hub gives up its resources and the
// test's reference when the holder goes.
class CTestHubInstance {
 public:
  explicit CTestHubInstance(ISchedulerClock* pClock = nullptr,
                            IHubServicesFactory* pFactory = nullptr) {
    m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    m_pHub->AddRef();
    m_pHub->SetSchedulerClock(pClock);
    m_pHub->SetServicesFactory(pFactory);
    m_pHub->InitializeResources();
    m_pHub->SetLogger(&m_logger);
  }
  ~CTestHubInstance() {
    m_pHub->ReleaseAllResources();
    m_pHub->Release();
  }
  CTestHubInstance(const CTestHubInstance&) = delete;
  CTestHubInstance& operator=(const CTestHubInstance&) = delete;

  CMessagingProtocolManagement* operator->() const { return m_pHub; }
  CMessagingProtocolManagement* Get() const { return m_pHub; }
  CRecordingXMLLogger& Logger() { return m_logger; }

 private:
  CRecordingXMLLogger m_logger;  // outlives the hub's use of it
  CMessagingProtocolManagement* m_pHub = nullptr;
};

// Real sockets on the test's multiplexer, without an interface list: the
// hub opens plain contexts to servers instead of automatic connections, and
// starts network time on no particular address.
class CPlainSocketsProvider : public CSocketConnectionsProvider {
 public:
  // Declare it before the hub, so that the hub has closed what it opened
  // on it when it goes.
  CPlainSocketsProvider() { SetSocketTrafficListener(&m_listener); }
  ~CPlainSocketsProvider() override { SetSocketTrafficListener(nullptr); }
  INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
  CSocketTrafficListener& Listener() { return m_listener; }

 private:
  CSocketTrafficListener m_listener;
};

// A provider that makes nothing (no connection, listener or sender) and
// keeps no interface list.
class CBarrenProvider : public INetworkConnectionsProvider {
 public:
  INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
};

// A local capture device with the given ID and name whose records the test
// fills; it records every call the hub makes. Create it as
// AutoDeleteThreadObjectImpl<CTestCaptureDevice> (or on the stack, where the
// hub's references then must be gone before it is).
class CTestCaptureDevice : public ICaptureDeviceHandler {
 public:
  CTestCaptureDevice(int iDeviceID, const std::wstring& wsName,
                     std::atomic<bool>* pbDestroyed = nullptr)
      : m_pbDestroyed(pbDestroyed) {
    m_Config.m_iDeviceID = iDeviceID;
    m_Status.m_iDeviceID = iDeviceID;
    m_Status.m_wsName = wsName;
  }
  // Sets the flag given at construction, so a test sees the last reference go.
  ~CTestCaptureDevice() override {
    if (m_pbDestroyed) m_pbDestroyed->store(true);
  }

  CCaptureDeviceConfiguration& GetDeviceConfig() override { return m_Config; }
  CCaptureDeviceStatus& GetDeviceStatus() override { return m_Status; }
  CCaptureDeviceRules& GetDeviceRules() override { return m_Rules; }
  CCaptureDeviceStatusExtension& GetDeviceStatusExtension() override { return m_Extension; }
  SGeoFences& GetDeviceGeoFences() override { return m_Fences; }

  int HandleCommand(INetworkCommandContext* pContext, SCaptureDeviceCommand const& command) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCommands.push_back(command);
    m_vCommandContexts.push_back(pContext);
    return 0;
  }
  void HandleLocalRecorderStatusChange(bool bRecording) override {
    Note(bRecording ? "recorder on" : "recorder off");
  }
  void HandleMediaPacket(SMediaPacket const&) override { Note("media"); }
  void HandleStreamDestinationModified(ESourceChannelType, int, EMediaStreamDestination,
                                       bool) override {
    Note("destination");
  }
  void HandlePacketSendFailure() override { Note("send failure"); }
  void HandleStorageFunctionalState(EStorageFunctionalState eState) override {
    Note("storage " + std::to_string(static_cast<int>(eState)));
  }
  void HandleBinaryPacket(SBinaryPacketFields&) override { Note("packet"); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  std::vector<SCaptureDeviceCommand> Commands() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCommands;
  }
  std::vector<INetworkCommandContext*> CommandContexts() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCommandContexts;
  }

  CCaptureDeviceConfiguration m_Config;
  CCaptureDeviceStatus m_Status;
  CCaptureDeviceRules m_Rules;
  CCaptureDeviceStatusExtension m_Extension;
  SGeoFences m_Fences;

 protected:
  void Note(const std::string& sCall) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(sCall);
  }

 private:
  std::atomic<bool>* m_pbDestroyed;
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
  std::vector<SCaptureDeviceCommand> m_vCommands;
  std::vector<INetworkCommandContext*> m_vCommandContexts;
};

// A bare connection context that sets a flag when its last reference goes,
// with a tag a test may know it by. Create it as
// AutoDeleteThreadObjectImpl<CWatchedContext>(&bGone).
class CWatchedContext : public CMessagingConnnectionContext {
 public:
  explicit CWatchedContext(std::atomic<bool>* pbGone, int iTag = 0) : m_pbGone(pbGone), m_iTag(iTag) {}
  int GetTag() const { return m_iTag; }

 protected:
  ~CWatchedContext() override {
    if (m_pbGone) m_pbGone->store(true);
  }

 private:
  std::atomic<bool>* m_pbGone;
  const int m_iTag;
};

// A local monitor that records the calls it gets, each as a short line:
// every operation the hub calls, and every handler the default behaviour
// turns a monitor message or a binary packet into (the default behaviour
// still makes that choice). Create it as
// AutoDeleteThreadObjectImpl<CTestMonitor>.
class CTestMonitor : public CMonitorBehaviorBase {
 public:
  // ---- What the hub calls ----
  void AcceptCaptureDeviceConfiguration(CCaptureDeviceConfiguration const& config) override {
    Note("config " + std::to_string(config.m_iDeviceID));
  }
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) override {
    Note("status " + std::to_string(status.m_iDeviceID));
  }
  void AcceptCaptureDeviceRules(CCaptureDeviceRules const&) override { Note("rules"); }
  void AcceptCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const&) override {
    Note("extension");
  }
  void HandleStreamTestSuccess() override { Note("stream test"); }
  void AcceptLocalDevice(ICaptureDeviceHandler* pDevice) override {
    Note("local device " + std::to_string(pDevice ? pDevice->GetDeviceConfig().m_iDeviceID : 0));
  }
  void HandleMonitorMessage(SMonitorMessage const& message) override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vMessageDevices.push_back(message.m_iDeviceID);
    }
    Note("monitor message " + std::to_string(message.m_iType));
    CMonitorBehaviorBase::HandleMonitorMessage(message);
  }
  void HandleMediaPacket(SMediaPacket const&) override { Note("media"); }
  void HandlePlaybackPacket(SPlaybackMediaPacket const&) override { Note("playback"); }
  void HandleLocationPacket(SLocationPacket const&) override { Note("location"); }
  void HandleDeviceEvent(SCaptureDeviceEvent const&) override { Note("event"); }
  void HandleSignalQualityData(SSignalQualityPacket const& quality) override {
    Note("signal " + std::to_string(quality.m_iDeviceID) + " " + std::to_string(quality.m_byQuality));
  }
  void HandleGPSSatellitesCount(int iDeviceID, int iCount) override {
    Note("satellites " + std::to_string(iDeviceID) + " " + std::to_string(iCount));
  }
  void HandleBatteryStatusReport(SBatteryStatusReport const&) override { Note("battery"); }
  void HandleNodeRecordingStatusChange(int iConnectionIndex, SMediaRecorderStatus const&) override {
    Note("node recording " + std::to_string(iConnectionIndex));
  }
  void HandleLocalRecordingStatusChange(SMediaRecorderStatus const&) override {
    Note("local recording");
  }
  void HandleDeviceAliveTime(int iDeviceID, int iMinutes) override {
    Note("alive " + std::to_string(iDeviceID) + " " + std::to_string(iMinutes));
  }
  void HandlePlaybackLocationPacket(SLocationPlaybackPacket const&) override {
    Note("playback location");
  }
  void HandleWifiStatus(SWifiStatusPacket const& status) override {
    Note("wifi " + std::to_string(status.m_dwDeviceID));
  }
  void HandleDeviceAccessLevelChange(int iDeviceID, EDeviceAccessLevel eLevel) override {
    Note("access level " + std::to_string(iDeviceID) + " " + std::to_string(static_cast<int>(eLevel)));
  }
  void HandleMissingDeviceLocation(int iDeviceID) override {
    Note("missing location " + std::to_string(iDeviceID));
  }
  void HandleVisualMotionSensing(SVisualMotionSensing const& report) override {
    Note("motion " + std::to_string(report.m_dwDeviceID));
  }
  void HandleBinaryPacket(SBinaryPacketFields const& packet) override {
    Note("packet " + std::to_string(static_cast<int>(packet.m_bptPacketType)));
    CMonitorBehaviorBase::HandleBinaryPacket(packet);
  }

  // ---- What the default behaviour turns messages and packets into ----
  void HandleDeviceDisconnection(int iDeviceID) override {
    Note("disconnection " + std::to_string(iDeviceID));
  }
  void DisplayTextMessage(std::wstring const& wsText) override {
    Note("text " + std::string(wsText.begin(), wsText.end()));
  }
  void AcceptMediaFilesList(SMonitorMessage const&) override { Note("files list"); }
  void HandleNodeConnection(SMonitorMessage const&) override { Note("node connection"); }
  void HandleNodeDisconnection(SMonitorMessage const&) override { Note("node disconnection"); }
  void AcceptPlaybackInitialization(SMonitorMessage const&) override { Note("playback init"); }
  void HandleDiagnosticInformation(int iDeviceID, int iIndex, const void* pData,
                                   int iSize) override {
    Note("diagnostic " + std::to_string(iDeviceID) + " " + std::to_string(iIndex) + " " +
         Bytes(pData, iSize));
  }
  void HandleWebContent(uint32_t dwReceiveToken, const void* pData, int iSize) override {
    Note("web content " + std::to_string(dwReceiveToken) + " " + Bytes(pData, iSize));
  }
  void HandleDynamicInputPortProperties(int iDeviceID, std::wstring const& wsName, int iValue,
                                        int iDefaultValue) override {
    Note("input port " + std::to_string(iDeviceID) + " " + std::string(wsName.begin(), wsName.end()) +
         " " + std::to_string(iValue) + " " + std::to_string(iDefaultValue));
  }
  void HandleDynamicInputPortRemoval(int iDeviceID, std::wstring const& wsName) override {
    Note("input port removed " + std::to_string(iDeviceID) + " " +
         std::string(wsName.begin(), wsName.end()));
  }
  void HandleCallResponse(int iDeviceID, bool bEnable) override {
    Note("call response " + std::to_string(iDeviceID) + " " + (bEnable ? "on" : "off"));
  }
  void HandleNewMediaSection(SMonitorMessage const&) override { Note("new section"); }
  void HandleMediaSectionNotFound(SMonitorMessage const&) override { Note("section not found"); }
  void HandleAbstractPlaybackFileNotFound(SMonitorMessage const&) override {
    Note("abstract playback not found");
  }
  void HandleDeviceGeoFences(int iDeviceID, SGeoFences const& fences) override {
    std::string sNames;
    for (const SGeoFence& fence : fences.m_vFences)
      sNames += " " + std::string(fence.m_wsName.begin(), fence.m_wsName.end());
    Note("fences " + std::to_string(iDeviceID) + sNames);
  }
  void HandleDeviceStorageConditions(SMonitorMessage const&) override { Note("storage conditions"); }
  void HandleDeviceRoutingStatistics(SMonitorMessage const&) override { Note("routing statistics"); }
  void HandlePortForwardingConnectionMessage(SMonitorMessage const& message) override {
    Note("port forwarding " + std::to_string(message.m_iType));
  }
  void HandleUDPPacketFromDevice(SBinaryPacketFields const&) override { Note("udp from device"); }
  void HandleVideoChannelRatesChange(SBinaryPacketFields const&) override { Note("rates change"); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  // The device ID of each monitor message, in order.
  std::vector<int> MessageDevices() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vMessageDevices;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.clear();
    m_vMessageDevices.clear();
  }
  // Sends a command in this monitor's name (the base keeps it protected).
  bool Send(SCaptureDeviceCommand& command) { return SendCommandToDevice(command, false); }

 protected:
  void Note(const std::string& sCall) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(sCall);
  }
  // Handed bytes as text ("-" for none).
  static std::string Bytes(const void* pData, int iSize) {
    if (!pData || iSize <= 0) return "-";
    return std::string(static_cast<const char*>(pData), static_cast<size_t>(iSize));
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
  std::vector<int> m_vMessageDevices;
};

}  // namespace vrxtest

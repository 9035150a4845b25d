// Test support for the messaging hub: a real hub made ready the way the
// device application makes it (CTestHubInstance), a local capture device
// that records what the hub hands it (CTestCaptureDevice) and a local
// monitor that records what it is told (CTestMonitor).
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
  CTestCaptureDevice(int iDeviceID, const std::wstring& wsName) {
    m_Config.m_iDeviceID = iDeviceID;
    m_Status.m_iDeviceID = iDeviceID;
    m_Status.m_wsName = wsName;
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
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
  std::vector<SCaptureDeviceCommand> m_vCommands;
  std::vector<INetworkCommandContext*> m_vCommandContexts;
};

// A local monitor that records the calls it gets, each as a short line.
// Create it as AutoDeleteThreadObjectImpl<CTestMonitor>.
class CTestMonitor : public CMonitorBehaviorBase {
 public:
  void AcceptCaptureDeviceConfiguration(CCaptureDeviceConfiguration const& config) override {
    Note("config " + std::to_string(config.m_iDeviceID));
  }
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) override {
    Note("status " + std::to_string(status.m_iDeviceID));
  }
  void AcceptLocalDevice(ICaptureDeviceHandler* pDevice) override {
    Note("local device " + std::to_string(pDevice ? pDevice->GetDeviceConfig().m_iDeviceID : 0));
  }
  void HandleMonitorMessage(SMonitorMessage const& message) override {
    Note("monitor message " + std::to_string(message.m_iType));
    CMonitorBehaviorBase::HandleMonitorMessage(message);
  }
  void DisplayTextMessage(std::wstring const& wsText) override {
    Note("text " + std::string(wsText.begin(), wsText.end()));
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  // Sends a command in this monitor's name (the base keeps it protected).
  bool Send(SCaptureDeviceCommand& command) { return SendCommandToDevice(command, false); }

 protected:
  void Note(const std::string& sCall) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(sCall);
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
};

}  // namespace vrxtest

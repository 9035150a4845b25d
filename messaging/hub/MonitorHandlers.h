// Local monitors: objects inside the unit that want to see what a monitor
// sees (the administration pages, the recorders, the device information
// cache). They implement IMonitorHandler, usually through
// CMonitorBehaviorBase, which answers everything with nothing, keeps the
// handler's identifier and its hub, turns a monitor message into a call of
// a more specific handler and lets a subclass send device commands in its
// own name. The hub keeps them in a CMonitorHandlersVector and calls every
// one (or the one a local identifier names) when it distributes records,
// packets and monitor messages.
//
// Handlers are registered at start-up before any traffic and cleared at
// tear-down after it; the vector's mutex still guards every walk, and
// handlers are called from a referenced copy with it released. Handler calls
// come on whichever thread distributes the data, so each local monitor
// guards its own state.
#pragma once

#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/ThreadSafety.h"
#include "core/Sticky.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeoFences.h"
#include "records/LocationPacket.h"
#include "records/MediaRecorderStatus.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"

class ICaptureDeviceHandler;

// A device's modem signal quality (binary packet type 20).
struct SSignalQualityPacket {
  int32_t m_iDeviceID = 0;
  uint8_t m_byQuality = 0;
};

// The last known facts of a device, by device ID. False, outputs untouched,
// when nothing is known.
class IHasLastDeviceStatus {
 public:
  virtual bool GetLastDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) = 0;
  virtual bool GetLastDeviceName(int iDeviceID, std::wstring& wsName) = 0;
  virtual bool GetLastDeviceGeoFences(int iDeviceID, SGeoFences& fences) = 0;
  // The name of the device's fence at the 0-based iZoneIndex.
  virtual bool GetLastDeviceZoneName(int iDeviceID, int iZoneIndex, std::wstring& wsName) = 0;

 protected:
  ~IHasLastDeviceStatus() = default;
};

// What local monitors use of the messaging hub; the hub implements it.
class IMessagingHub : public IHasLastDeviceStatus, public virtual ISticky {
 public:
  // The configuration of a device the hub knows now; false when unknown.
  virtual bool GetLastDeviceConfig(int iDeviceID, CCaptureDeviceConfiguration& config) = 0;
  // The scheduler of the hub's local-storage thread (its main scheduler while
  // there is no separate one). No reference is taken for the caller.
  virtual IScheduler* GetLocalStorageScheduler() = 0;
  // Routes a command made on this unit to its device; false when it could
  // not be delivered.
  virtual bool SendCommandToDevice(SCaptureDeviceCommand& command, bool bAcknowledged) = 0;

 protected:
  ~IMessagingHub() override = default;
};

// A registered local monitor, as the hub calls it.
class IMonitorHandler : public virtual ISticky {
 public:
  virtual CMonitorIdentification& GetIdentification() = 0;
  virtual void SetMonitorIdentifier(unsigned int uIdentifier) = 0;
  virtual void AcceptCaptureDeviceConfiguration(CCaptureDeviceConfiguration const& config) = 0;
  virtual void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) = 0;
  virtual void AcceptCaptureDeviceRules(CCaptureDeviceRules const& rules) = 0;
  virtual void AcceptCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const& ext) = 0;
  // Whether the handler takes data of remote capture devices.
  virtual bool AcceptRemoteCaptureDevices() = 0;
  virtual void HandleStreamTestSuccess() = 0;
  virtual void HandleMonitorMessage(SMonitorMessage const& message) = 0;
  virtual void HandleMediaPacket(SMediaPacket const& media) = 0;
  virtual void HandlePlaybackPacket(SPlaybackMediaPacket const& packet) = 0;
  virtual void HandleLocationPacket(SLocationPacket const& location) = 0;
  virtual void HandleDeviceEvent(SCaptureDeviceEvent const& event) = 0;
  virtual void HandleSignalQualityData(SSignalQualityPacket const& quality) = 0;
  virtual void HandleGPSSatellitesCount(int iDeviceID, int iCount) = 0;
  virtual void HandleBatteryStatusReport(SBatteryStatusReport const& report) = 0;
  virtual void HandleNodeRecordingStatusChange(int iConnectionIndex,
                                               SMediaRecorderStatus const& status) = 0;
  virtual void HandleLocalRecordingStatusChange(SMediaRecorderStatus const& status) = 0;
  virtual void HandleDeviceAliveTime(int iDeviceID, int iMinutes) = 0;
  virtual void HandlePlaybackLocationPacket(SLocationPlaybackPacket const& packet) = 0;
  virtual void HandleWifiStatus(SWifiStatusPacket const& status) = 0;
  virtual void DisplayErrorMessage(std::wstring const& wsText) = 0;
  // The access level this unit holds on a remote device changed.
  virtual void HandleDeviceAccessLevelChange(int iDeviceID, EDeviceAccessLevel eLevel) = 0;
  // Introduction of a local capture device.
  virtual void AcceptLocalDevice(ICaptureDeviceHandler* pDevice) = 0;
  virtual void HandleMissingDeviceLocation(int iDeviceID) = 0;
  virtual void HandleVisualMotionSensing(SVisualMotionSensing const& report) = 0;
  // A binary packet addressed to local monitors.
  virtual void HandleBinaryPacket(SBinaryPacketFields const& packet) = 0;

 protected:
  ~IMonitorHandler() override = default;
};

// The default local monitor. Reference counting is left to the concrete
// class. The identifier and the hub are set during wiring, before the hub
// delivers to the monitor.
class CMonitorBehaviorBase : public IMonitorHandler {
 public:
  CMonitorBehaviorBase() = default;
  CMonitorBehaviorBase(CMonitorBehaviorBase const&) = delete;
  CMonitorBehaviorBase& operator=(CMonitorBehaviorBase const&) = delete;

  CMonitorIdentification& GetIdentification() override { return m_Identification; }
  void SetMonitorIdentifier(unsigned int uIdentifier) override { m_uMonitorIdentifier = uIdentifier; }
  unsigned int GetMonitorIdentifier() const { return m_uMonitorIdentifier; }
  void AcceptCaptureDeviceConfiguration(CCaptureDeviceConfiguration const&) override {}
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const&) override {}
  void AcceptCaptureDeviceRules(CCaptureDeviceRules const&) override {}
  void AcceptCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const&) override {}
  bool AcceptRemoteCaptureDevices() override { return true; }
  void HandleStreamTestSuccess() override {}
  // Turns the message into a call of one of the handlers below by its type.
  void HandleMonitorMessage(SMonitorMessage const& message) override;
  void HandleMediaPacket(SMediaPacket const&) override {}
  void HandlePlaybackPacket(SPlaybackMediaPacket const&) override {}
  void HandleLocationPacket(SLocationPacket const&) override {}
  void HandleDeviceEvent(SCaptureDeviceEvent const&) override {}
  void HandleSignalQualityData(SSignalQualityPacket const&) override {}
  void HandleGPSSatellitesCount(int, int) override {}
  void HandleBatteryStatusReport(SBatteryStatusReport const&) override {}
  void HandleNodeRecordingStatusChange(int, SMediaRecorderStatus const&) override {}
  void HandleLocalRecordingStatusChange(SMediaRecorderStatus const&) override {}
  void HandleDeviceAliveTime(int, int) override {}
  void HandlePlaybackLocationPacket(SLocationPlaybackPacket const&) override {}
  void HandleWifiStatus(SWifiStatusPacket const&) override {}
  // Shown as a text message.
  void DisplayErrorMessage(std::wstring const& wsText) override { DisplayTextMessage(wsText); }
  void HandleDeviceAccessLevelChange(int, EDeviceAccessLevel) override {}
  void AcceptLocalDevice(ICaptureDeviceHandler*) override {}
  void HandleMissingDeviceLocation(int) override {}
  void HandleVisualMotionSensing(SVisualMotionSensing const&) override {}
  // Type 34 to HandleVideoChannelRatesChange, type 66 to
  // HandleUDPPacketFromDevice; other types are ignored.
  void HandleBinaryPacket(SBinaryPacketFields const& packet) override;

  // The handlers a monitor message is turned into.
  virtual void HandleDeviceDisconnection(int /*iDeviceID*/) {}
  virtual void DisplayTextMessage(std::wstring const& /*wsText*/) {}
  virtual void AcceptMediaFilesList(SMonitorMessage const& /*message*/) {}
  virtual void HandleNodeConnection(SMonitorMessage const& /*message*/) {}
  virtual void HandleNodeDisconnection(SMonitorMessage const& /*message*/) {}
  virtual void AcceptPlaybackInitialization(SMonitorMessage const& /*message*/) {}
  virtual void HandleDiagnosticInformation(int /*iDeviceID*/, int /*iIndex*/,
                                           const void* /*pData*/, int /*iSize*/) {}
  // iDeviceID: the device the answer came from, so that a proxy hands a
  // connection only what the device it asked writes.
  virtual void HandleWebContent(int /*iDeviceID*/, uint32_t /*dwReceiveToken*/, const void* /*pData*/,
                                int /*iSize*/) {}
  virtual void HandleDynamicInputPortProperties(int /*iDeviceID*/, std::wstring const& /*wsName*/,
                                                int /*iValue*/, int /*iDefaultValue*/) {}
  virtual void HandleDynamicInputPortRemoval(int /*iDeviceID*/, std::wstring const& /*wsName*/) {}
  virtual void HandleCallResponse(int /*iDeviceID*/, bool /*bEnable*/) {}
  virtual void HandleNewMediaSection(SMonitorMessage const& /*message*/) {}
  virtual void HandleMediaSectionNotFound(SMonitorMessage const& /*message*/) {}
  virtual void HandleAbstractPlaybackFileNotFound(SMonitorMessage const& /*message*/) {}
  virtual void HandleDeviceGeoFences(int /*iDeviceID*/, SGeoFences const& /*fences*/) {}
  virtual void HandleDeviceStorageConditions(SMonitorMessage const& /*message*/) {}
  virtual void HandleDeviceRoutingStatistics(SMonitorMessage const& /*message*/) {}
  virtual void HandlePortForwardingConnectionMessage(SMonitorMessage const& /*message*/) {}
  virtual void HandleUDPPacketFromDevice(SBinaryPacketFields const& /*packet*/) {}
  virtual void HandleVideoChannelRatesChange(SBinaryPacketFields const& /*packet*/) {}

  // Keeps a reference on the new hub (null allowed) and gives up the one on
  // the previous hub; the same hub again changes nothing.
  void SetMessagingProtocol(IMessagingHub* pHub);
  // Gives up the hub reference.
  void ReleaseResources();

 protected:
  ~CMonitorBehaviorBase() override;
  // Sends the command in this monitor's name: the chain holds only this
  // monitor's identifier, so that answers find their way back. False
  // without a hub or when the hub could not deliver it.
  bool SendCommandToDevice(SCaptureDeviceCommand& command, bool bAcknowledged);
  // A counted copy of the hub held now, empty when none: what a subclass
  // calls the hub through while another thread may give it up.
  CStickyPtr<IMessagingHub> GetMessagingProtocol();

  unsigned int m_uMonitorIdentifier = 0;
  CMonitorIdentification m_Identification;
  // The hub is given and given up on one thread while others send through
  // it (a proxy's polling thread): read under the lock, used from a copy.
  CMutualExclusion m_mtxHub;
  CStickyPtr<IMessagingHub> m_pMessagingProtocol GUARDED_BY(m_mtxHub);  // null when none
};

// The registered local monitors, in registration order, each referenced;
// their local identifiers are 1, 2, 3, ... from a counter never reset.
class CMonitorHandlersVector {
 public:
  CMonitorHandlersVector() = default;
  ~CMonitorHandlersVector();
  CMonitorHandlersVector(const CMonitorHandlersVector&) = delete;
  CMonitorHandlersVector& operator=(const CMonitorHandlersVector&) = delete;

  // References and appends the handler; its identifier.
  int AddMonitorHandler(IMonitorHandler* pHandler);
  void Clear();
  bool IsEmpty() const;
  int GetCount() const;
  // A copy of the list with a reference on each.
  void Snapshot(std::vector<CStickyPtr<IMonitorHandler>>& vHandlers) const;

  // To every handler, in order.
  void AcceptCaptureDeviceConfiguration(CCaptureDeviceConfiguration const& config) const;
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) const;
  void AcceptCaptureDeviceRules(CCaptureDeviceRules const& rules) const;
  void AcceptCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const& ext) const;
  void HandleMediaPacket(SMediaPacket const& media) const;
  void HandleLocationPacket(SLocationPacket const& location) const;
  void HandleDeviceEvent(SCaptureDeviceEvent const& event) const;
  void HandleSignalQualityData(SSignalQualityPacket const& quality) const;
  void HandleGPSSatellitesCount(int iDeviceID, int iCount) const;
  void HandleBatteryStatusReport(SBatteryStatusReport const& report) const;
  void HandleNodeRecordingStatusChange(int iConnectionIndex,
                                       SMediaRecorderStatus const& status) const;
  void HandleLocalRecordingStatusChange(SMediaRecorderStatus const& status) const;
  void HandleDeviceAliveTime(int iDeviceID, int iMinutes) const;
  void HandleWifiStatus(SWifiStatusPacket const& status) const;
  void DisplayErrorMessage(std::wstring const& wsText) const;
  void HandleDeviceAccessLevelChange(int iDeviceID, EDeviceAccessLevel eLevel) const;
  void IntroduceLocalDevice(ICaptureDeviceHandler* pDevice) const;
  void HandleMissingDeviceLocation(int iDeviceID) const;
  void HandleVisualMotionSensing(SVisualMotionSensing const& report) const;
  void PassPacketToAllMonitors(SBinaryPacketFields const& packet) const;

  // To the handler of that local identifier (1-based). SendMonitorMessage
  // gives the message to every handler, and answers false, when the
  // identifier names none; the others then deliver nothing.
  bool SendMonitorMessage(int iIndex, SMonitorMessage const& message) const;
  bool PassPacketToMonitor(int iIndex, SBinaryPacketFields const& packet) const;
  bool SendPlaybackPacket(SPlaybackMediaPacket const& packet, unsigned int uIndex) const;
  bool SendPlaybackLocationPacket(SLocationPlaybackPacket const& packet, unsigned int uIndex) const;

 private:
  // The handler of a local identifier, referenced; false (nothing held)
  // when the identifier names none.
  bool Find(int iIndex, CStickyPtr<IMonitorHandler>& pHandler) const;

  mutable CMutualExclusion m_mtxList;
  int m_iRegistrations GUARDED_BY(m_mtxList) = 0;
  std::vector<IMonitorHandler*> m_vHandlers GUARDED_BY(m_mtxList);  // each referenced
};

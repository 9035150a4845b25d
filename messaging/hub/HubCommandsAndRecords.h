// IHubCommandsAndRecords: what the layers above use of the hub's commands,
// access rules and device registries: device commands routed to their
// device, monitor messages passed along their chain, the access a
// conversation holds, and the conversations and remote devices by index or
// ID. The hub implements it.
#pragma once

#include <memory>
#include <string>

#include "messaging/hub/HubBase.h"
#include "records/AccessPermissionTables.h"  // EDeviceAccessLevel
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/GeoFences.h"
#include "records/LocationPacket.h"
#include "records/MonitorMessage.h"
#include "records/SharedEnumerations.h"  // EDeviceFeature

class CCaptureDeviceChannelsMap;
class CMessagingConnnectionContext;

class IHubCommandsAndRecords : public virtual IHubBase {
 public:
  // The positive IDs of a comma-separated chain in order; their count
  // (pIDs null when none).
  static int ParseMonitorsChain(const std::wstring& wsChain, std::unique_ptr<unsigned int[]>& pIDs);

  // Routes a command made on this unit to its device; false when it could
  // not be delivered.
  virtual bool SendCommandToDevice(SCaptureDeviceCommand& command, bool bAcknowledged) = 0;
  // Passes a monitor message along its chain: to the local monitors when
  // the chain ends here, else to the monitor channels; the number reached.
  virtual int DistributeMonitorMessage(SMonitorMessage& message, unsigned int uSendFlags) = 0;
  // The level a context holds when no device is concerned.
  virtual EDeviceAccessLevel GetDefaultAccessLevel(CMessagingConnnectionContext* pContext) = 0;
  // Whether the context may use the feature of the device (0: of none).
  virtual bool VerifyFeatureContextPermissions(int iDeviceID, EDeviceFeature eFeature,
                                               CMessagingConnnectionContext* pContext) = 0;
  // Whether the context is one of the remote device's own connections.
  virtual bool VerifyContextForDevice(int iDeviceID, CMessagingConnnectionContext* pContext) = 0;
  // The conversation of the connection index, held by the scope; null when
  // there is none.
  virtual CMessagingConnnectionContext* GetContextByIndex(int iIndex, CStickyScope& scope) = 0;
  // The registry of remote devices (null before the resources exist).
  virtual CCaptureDeviceChannelsMap* GetCaptureDeviceChannels() = 0;
  // Whether the context reaches the level towards the device.
  virtual bool IsDeviceAccessSufficient(CMessagingConnnectionContext* pContext, int iDeviceID,
                                        EDeviceAccessLevel eLevel) = 0;
  // Whether every monitor of the chain can take packets now.
  virtual bool IsMonitorAvailableForPackets(const unsigned int* puIDs, unsigned int uCount) = 0;

  // A device's records as the hub knows them now (copies); false, outputs
  // untouched, for a device it does not know.
  virtual bool IsLocalDevice(int iDeviceID) = 0;
  virtual bool HasDevice(int iDeviceID) = 0;
  virtual bool GetDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) = 0;
  virtual bool GetDeviceConfig(int iDeviceID, CCaptureDeviceConfiguration& config) = 0;
  virtual bool GetDeviceRules(int iDeviceID, CCaptureDeviceRules& rules) = 0;
  virtual bool GetDeviceStatusExtension(int iDeviceID, CCaptureDeviceStatusExtension& extension) = 0;
  virtual bool GetDeviceGeoFences(int iDeviceID, SGeoFences& fences) = 0;
  virtual bool GetDeviceLocation(int iDeviceID, SLocationPacket& location) = 0;

 protected:
  ~IHubCommandsAndRecords() override = default;
};

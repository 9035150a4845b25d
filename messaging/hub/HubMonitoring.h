// IHubMonitoring: what the administration's monitoring pages read of the
// hub: the connected devices and users, the connections and the users'
// calls (each getter counts with no array and copies up to iMax rows with
// one), the traffic and load figures, and the whois map of peer addresses.
// Every getter locks what it reads itself and hands out copies.
#pragma once

#include <string>

#include "messaging/connection/MessagingConnectionContext.h"  // SConnectionEntry
#include "messaging/hub/CaptureDeviceHandlers.h"              // SConnectedDeviceEntry
#include "messaging/hub/HubServices.h"                        // SFCMClientStatisticEntry, IAddressInformation
#include "messaging/hub/MonitorChannelsMap.h"                 // SConnectedUserEntry, SUserDeviceCallEntry
#include "records/DeviceIDsSet.h"

class IHubMonitoring {
 public:
  // Remote devices, then the unit's own.
  virtual int GetAllConnectedDevices(SConnectedDeviceEntry* pRows, int iMax) = 0;
  // The remote devices in the set.
  virtual int GetConnectedDevices(const CDeviceIDsSet& setDevices, SConnectedDeviceEntry* pRows, int iMax) = 0;
  virtual int GetDeviceLastFrameStartCountSummary(int iDeviceID) = 0;
  virtual bool GetDeviceName(int iDeviceID, std::wstring& wsName) = 0;
  virtual int GetConnectedUsers(SConnectedUserEntry* pRows, int iMax) = 0;
  virtual int SearchConnectedUsers(const std::wstring& wsSearch, SConnectedUserEntry* pRows, int iMax) = 0;
  virtual int GetUserDeviceCalls(SUserDeviceCallEntry* pRows, int iMax) = 0;
  virtual int GetConnections(SConnectionEntry* pRows, int iMax) = 0;
  virtual int GetFCMClientStatistics(SFCMClientStatisticEntry* pRows, int iMax) = 0;
  virtual void GetSentSummary(long long& llBytes, long long& llPackets, int& iBitRate, int& iPacketRate) = 0;
  virtual void GetReceivedSummary(long long& llBytes, long long& llPackets, int& iBitRate, int& iPacketRate) = 0;
  virtual void GetMediaPacketLossStatistics(int& iLost, int& iLongDelay, int& iLongQueue, int& iTooManyPackets) = 0;
  // False (and 0) while no input thread runs.
  [[nodiscard]] virtual bool GetLastSecondInputWaitTime(long long& llMicroseconds) = 0;
  virtual int GetNumInputThreads() const = 0;
  virtual int GetBinaryPacketsUsedPoolSize() = 0;
  virtual int GetCurrentBinaryPacketsPoolSize() = 0;
  // A referenced copy of the whois map (empty when there is none).
  virtual CStickyPtr<IAddressInformation> GetAddressInformation() = 0;

 protected:
  ~IHubMonitoring() = default;
};

// CMonitorChannelsMap: every connected monitor peer under a monitor channel
// ID it issues (1, 2, 3, ..., never reused while it lives). It fans device
// data out to them: device packets filtered by the level each monitor
// holds for the device and the packet's feature, message texts about a
// device, and the devices to introduce. It answers the administration
// pages' questions about users and user-device calls.
// CMonitorChannelsVector is a referenced snapshot of monitor channels.
//
// Locks: one mutex guards the map. Receivers are chosen from a referenced
// snapshot taken under it and everything (the monitors' contexts, the hub)
// is called after it is released, so a connection that ends meanwhile
// frees no channel in use.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/hub/DeviceFeatureLevels.h"
#include "messaging/hub/MonitorChannel.h"

class CCaptureDeviceChannel;
class CMessagingProtocolManagement;
struct SStreamTarget;

// One row of the connected-users table.
struct SConnectedUserEntry {
  std::wstring m_wsUserName;
  std::string m_sRemoteAddress;
  int32_t m_iReceivedBytes = 0;  // from the monitor, last period
  int32_t m_iSentBytes = 0;      // to it, last period
};

// One call of a user with a device.
struct SUserDeviceCallEntry {
  std::wstring m_wsUserName;
  int32_t m_iDeviceID = 0;
};

class CMonitorChannelsVector {
 public:
  CMonitorChannelsVector() { m_vChannels.reserve(5); }
  ~CMonitorChannelsVector() { ReleaseAll(); }
  CMonitorChannelsVector(const CMonitorChannelsVector&) = delete;
  CMonitorChannelsVector& operator=(const CMonitorChannelsVector&) = delete;

  void Insert(CMonitorChannel* pChannel);
  void ReleaseAll();
  void SendDevicePacketToMonitors(SBinaryPacketFields& packet);
  // The number of monitors the send succeeded to.
  int SendMessageToMonitors(const char* szText, int iLength, unsigned int uFlags);

  size_t size() const { return m_vChannels.size(); }
  CMonitorChannel* operator[](size_t i) const { return m_vChannels[i]; }

 private:
  std::vector<CMonitorChannel*> m_vChannels;  // each referenced
};

class CMonitorChannelsMap {
 public:
  // The tables are not owned and outlive the registry.
  explicit CMonitorChannelsMap(CAccessPermissionTables* pTables) : m_pTables(pTables) {}
  ~CMonitorChannelsMap() { LoseAllMonitors(); }
  CMonitorChannelsMap(const CMonitorChannelsMap&) = delete;
  CMonitorChannelsMap& operator=(const CMonitorChannelsMap&) = delete;

  // Registers the channel under the next ID, which it is given; the ID.
  uint32_t AcceptNewMonitorChannel(CMonitorChannel* pChannel);
  CMonitorChannel* FindMonitorChannel(uint32_t dwID, CStickyScope& scope);
  // The channels of a stream's messaging-peer targets (the first iPeerCount
  // of them), in the targets' order and referenced, found in one hold of
  // the lock; the IDs with no channel go to vMissing.
  void FindPeerChannels(const std::vector<SStreamTarget>& vTargets, int iPeerCount,
                        std::vector<CStickyPtr<CMonitorChannel>>& vChannels,
                        std::vector<uint32_t>& vMissing);
  // Ends the monitor's device calls through the hub, forgets the monitor
  // and its context; false when the ID is not registered.
  bool LoseMonitorChannel(CMessagingProtocolManagement* pHub, uint32_t dwID);
  // Forgets every monitor; no calls are ended.
  void LoseAllMonitors();
  int GetCount();

  // The device's packet (pDevice null: this unit's own device) to every
  // monitor that may see the feature; the number selected.
  int SendDevicePacketToMonitors(SBinaryPacketFields& packet, CCaptureDeviceChannel* pDevice,
                                 EDeviceFeature eFeature);
  // The monitors that may see the feature of the device (a remote one with
  // its channel, one of this unit's own without), referenced in vSelected;
  // their number.
  int SelectDevicePacketMonitors(int iDeviceID, CCaptureDeviceChannel* pDevice,
                                 EDeviceFeature eFeature, CMonitorChannelsVector& vSelected);
  // The text to the monitors (about pDevice, or about none); the number of
  // sends that succeeded. A monitor the device is not yet introduced to is
  // queued the device's introduction instead.
  int SendMessageToMonitors(const char* szText, int iLength, CCaptureDeviceChannel* pDevice,
                            unsigned int uFlags);
  // A text about one of this unit's own devices: only to the monitors its
  // level reaches, as for a remote device.
  // With psServerText, the monitors on connections this unit opened (its
  // servers) get that text instead (a configuration that presents the
  // device password to the servers it logs in to).
  int SendLocalDeviceMessageToMonitors(const char* szText, int iLength, int iDeviceID,
                                       unsigned int uFlags,
                                       const std::string* psServerText = nullptr);
  // A text about a device that no connection carries (an event that needs
  // no device on line): to the monitors its level reaches, without an
  // introduction, which an absent device cannot give.
  int SendAbsentDeviceMessageToMonitors(const char* szText, int iLength, int iDeviceID, unsigned int uFlags);
  // Queues the device's introduction on every monitor that may see it; the
  // number of monitors.
  int SendCompleteDeviceToMonitors(CCaptureDeviceChannel* pDevice);

  int GetConnectedUsers(SConnectedUserEntry* pEntries, int iMax);
  int SearchConnectedUsers(const std::wstring& wsSearch, SConnectedUserEntry* pEntries, int iMax);
  int GetUserDeviceCalls(SUserDeviceCallEntry* pEntries, int iMax);

 private:
  void Snapshot(CMonitorChannelsVector& vChannels);
  // Without a device channel and not about a local device: to every monitor.
  int SendTextAboutDevice(const char* szText, int iLength, int iDeviceID,
                          CCaptureDeviceChannel* pDevice, unsigned int uFlags,
                          bool bLocalDevice = false, const std::string* psServerText = nullptr);
  // Tests 1 and 2 of every receiver: not the device's own connection, a
  // context with media messages on. Referenced context in the scope.
  static CMessagingConnnectionContext* GetReceiverContext(CMonitorChannel& monitor,
                                                          CCaptureDeviceChannel* pDevice,
                                                          CStickyScope& scope);
  static void FillUserEntry(CMonitorChannel& monitor, CMessagingConnnectionContext* pContext,
                            SConnectedUserEntry& entry);

  // ID and channel (referenced), in ID order: IDs are issued in rising
  // order, so a new one goes at the end, and a stream's hundreds of peers
  // are found in one contiguous array.
  using CChannelEntries = std::vector<std::pair<uint32_t, CMonitorChannel*>>;
  // The ID's entry, or the end.
  CChannelEntries::iterator FindEntry_Unprotected(uint32_t dwID) REQUIRES(m_mtxMap);

  mutable CMutualExclusion m_mtxMap;
  CChannelEntries m_vChannels GUARDED_BY(m_mtxMap);
  uint32_t m_dwLastMonitorChannelID GUARDED_BY(m_mtxMap) = 0;
  CAccessPermissionTables* const m_pTables;
};

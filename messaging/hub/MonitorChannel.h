// CMonitorChannel: one connected monitor peer (an operator or viewer
// client, or a server acting as monitor) on one messaging connection: the
// users who identified on it, the devices it has a call with and the
// context it is reached through. It answers the access questions for that
// monitor from the permission tables and is the one path by which device
// packets and message texts reach it.
//
// Locks: the channel's mutex guards the context pointer, the
// identifications, the logged-out mark, the calls and the ID; getters
// return copies. Nothing is called out (the context, the hub) with it held:
// a referenced copy of the context is taken under it and used after.
//
// Created as AutoDeleteThreadObjectImpl<CMonitorChannel>.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/connection/HubInterfaces.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "records/AccessPermissionTables.h"
#include "records/MonitorIdentification.h"

class CCaptureDeviceChannel;
class CMessagingConnnectionContext;
class CMessagingProtocolManagement;

class CMonitorChannel : public IMonitorChannel {
 public:
  // The transport result of a device packet the monitor cannot take.
  static constexpr int UNDELIVERED_PACKET_RESULT = -799;

  CMonitorChannel() = default;
  CMonitorChannel(const CMonitorChannel&) = delete;
  CMonitorChannel& operator=(const CMonitorChannel&) = delete;

  // ---- IMonitorChannel ----
  // Takes a reference on the new context before releasing the old one.
  void SetConnectionContext(CMessagingConnnectionContext* pContext) override;
  int GetRemoteMonitorID() override { return static_cast<int>(GetMonitorChannelID()); }
  int GetRemoteIdentificationsCount() override;
  // The first non-empty user name; false when there is none.
  bool GetAnyUserName(std::wstring& wsName) override;

  void SetMonitorChannelID(uint32_t dwID);
  uint32_t GetMonitorChannelID() const;
  // The context referenced in the scope; null when none.
  CMessagingConnnectionContext* GetConnectionContext(CStickyScope& scope) const;
  // The context its packets go out by (its connection's preferred one),
  // referenced in the scope; null when none.
  CMessagingConnnectionContext* GetPreferredConnectionContext(CStickyScope& scope) const;

  // ---- Users ----
  // Clears the logged-out mark; an equal identification is kept once.
  void AddIdentification(const CMonitorIdentification& identification);
  // Removes every identification and sets the logged-out mark.
  void Logout();
  bool IsLoggedOut() const;
  void ClearLoggedOut();
  bool FindUserByName(const std::wstring& wsUserName) const;
  bool GetSignificantMonitorIdentification(CMonitorIdentification& identification) const;
  // Appends who is logged in; the number of names listed.
  int GetUsersLoggedInText(std::string& sText) const;

  // ---- Access ----
  EDeviceAccessLevel GetDefaultAccessLevel(const CAccessPermissionTables& tables) const;
  EDeviceAccessLevel GetDeviceAccessLevel(int iDeviceID, const CAccessPermissionTables& tables) const;
  bool IsDeviceAccessLevelSufficient(int iDeviceID, const CAccessPermissionTables& tables,
                                     EDeviceAccessLevel eRequired) const;

  // ---- The connection ----
  // True when the monitor's context is one of the device's own.
  bool IsDeviceChannelContext(const CCaptureDeviceChannel& device) const;
  bool IsAvailableForDeviceDatagrams() const;
  bool IsMediaMessagesEnabled() const;

  // ---- Calls ----
  void AddDeviceCall(int iDeviceID);
  void RemoveDeviceCall(int iDeviceID);
  std::set<int> GetDeviceCalls() const;
  // Ends each call with a "Call Request" command switched off, through the
  // hub's command routing; the set stays.
  void DisconnectAllDeviceCalls(CMessagingProtocolManagement* pHub);

  // ---- Sending ----
  // Through the preferred context of the monitor's connection; a packet it
  // cannot take is counted and completed at once with -799.
  bool SendDevicePacketToMonitor(SBinaryPacketFields& packet);
  // The same over a preferred context found already (once for all the
  // fragments of a media packet); null counts as unable to take it.
  bool SendDevicePacketOver(SBinaryPacketFields& packet, CMessagingConnnectionContext* pPreferred);
  bool SendMessageToMonitor(const char* szText, int iLength, unsigned int uFlags);
  int GetUndeliveredDevicePackets() const { return m_iUndeliveredDevicePackets.load(); }

 protected:
  ~CMonitorChannel() override = default;

 private:
  mutable CMutualExclusion m_mtxChannel;
  std::vector<CMonitorIdentification> m_vIdentifications GUARDED_BY(m_mtxChannel);
  uint32_t m_dwMonitorChannelID GUARDED_BY(m_mtxChannel) = 0;
  CStickyPtr<CMessagingConnnectionContext> m_pContext GUARDED_BY(m_mtxChannel);
  std::set<int> m_setDeviceCalls GUARDED_BY(m_mtxChannel);
  std::atomic<int> m_iUndeliveredDevicePackets{0};
  bool m_bLoggedOut GUARDED_BY(m_mtxChannel) = false;
};

// One connected monitor peer: its users, calls, access levels and sends.

#include "messaging/hub/MonitorChannel.h"

#include <algorithm>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "messaging/hub/CaptureDeviceChannel.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "records/CaptureDeviceCommand.h"

// ---- The connection --------------------------------------------------------------------------

void CMonitorChannel::SetConnectionContext(CMessagingConnnectionContext* pContext) {
  // Holds the new context at first and the old one after the swap. It is declared before the lock,
  // and locals are destroyed in reverse order, so the mutex is freed before the old context's
  // reference is dropped. Swapping the two declarations would run that release, and any teardown
  // it sets off, under the mutex.
  CStickyPtr<CMessagingConnnectionContext> pOld(pContext);
  CMutexProtection lock(m_mtxChannel);
  m_pContext.Swap(pOld);  // the old context is released after the lock
}

CMessagingConnnectionContext* CMonitorChannel::GetConnectionContext(CStickyScope& scope) const {
  CMutexProtection lock(m_mtxChannel);
  // The scope must take its reference while the mutex is held; otherwise a concurrent
  // SetConnectionContext could drop the channel's reference between the read and the use. The
  // returned pointer is good only as long as the caller's scope holds it.
  scope.Assign(m_pContext.Get());
  return m_pContext.Get();
}

void CMonitorChannel::SetMonitorChannelID(uint32_t dwID) {
  CMutexProtection lock(m_mtxChannel);
  m_dwMonitorChannelID = dwID;
}

uint32_t CMonitorChannel::GetMonitorChannelID() const {
  CMutexProtection lock(m_mtxChannel);
  return m_dwMonitorChannelID;
}

bool CMonitorChannel::IsDeviceChannelContext(const CCaptureDeviceChannel& device) const {
  CStickyScope scope;
  CMessagingConnnectionContext* pContext = GetConnectionContext(scope);
  // Without a context the answer is false. The device is asked after the channel's mutex has been
  // released, with the scope keeping the context alive.
  return pContext && device.IsDeviceContext(pContext);
}

bool CMonitorChannel::IsAvailableForDeviceDatagrams() const {
  CStickyScope scope;
  CMessagingConnnectionContext* pContext = GetConnectionContext(scope);
  if (!pContext) return false;
  return pContext->IsAvailableForDeviceDatagrams();
}

bool CMonitorChannel::IsMediaMessagesEnabled() const {
  CStickyScope scope;
  CMessagingConnnectionContext* pContext = GetConnectionContext(scope);
  return pContext && pContext->IsMediaMessagesEnabled();
}

// ---- Users -----------------------------------------------------------------------------------

int CMonitorChannel::GetRemoteIdentificationsCount() {
  // Nameless identifications count too, so this can return 1 while GetAnyUserName returns false.
  CMutexProtection lock(m_mtxChannel);
  return static_cast<int>(m_vIdentifications.size());
}

// Entries are tried in the order they were added; wsName is left untouched when false is returned.
bool CMonitorChannel::GetAnyUserName(std::wstring& wsName) {
  CMutexProtection lock(m_mtxChannel);
  for (const CMonitorIdentification& identification : m_vIdentifications) {
    if (identification.m_wsUserName.empty()) continue;
    wsName = identification.m_wsUserName;
    return true;
  }
  return false;
}

void CMonitorChannel::AddIdentification(const CMonitorIdentification& identification) {
  CMutexProtection lock(m_mtxChannel);
  // The mark is cleared even when the identification turns out to be a duplicate and the list does
  // not change.
  m_bLoggedOut = false;
  if (std::find(m_vIdentifications.begin(), m_vIdentifications.end(), identification) ==
      m_vIdentifications.end())
    m_vIdentifications.push_back(identification);
}

// The list and the mark change under one lock. The context and the set of device calls are left as
// they are, so ending the calls is a separate step through DisconnectAllDeviceCalls.
void CMonitorChannel::Logout() {
  CMutexProtection lock(m_mtxChannel);
  m_vIdentifications.clear();
  m_bLoggedOut = true;
}

// Tells a monitor that logged out from one that never identified; both have an empty list and get
// the same answers from the access methods.
bool CMonitorChannel::IsLoggedOut() const {
  CMutexProtection lock(m_mtxChannel);
  return m_bLoggedOut;
}

void CMonitorChannel::ClearLoggedOut() {
  CMutexProtection lock(m_mtxChannel);
  m_bLoggedOut = false;
}

// Exact, case-sensitive comparison. Nameless entries are not skipped here, so an empty wsUserName
// matches one of them.
bool CMonitorChannel::FindUserByName(const std::wstring& wsUserName) const {
  CMutexProtection lock(m_mtxChannel);
  for (const CMonitorIdentification& identification : m_vIdentifications)
    if (identification.m_wsUserName == wsUserName) return true;
  return false;
}

bool CMonitorChannel::GetSignificantMonitorIdentification(
    CMonitorIdentification& identification) const {
  CMutexProtection lock(m_mtxChannel);
  for (const CMonitorIdentification& held : m_vIdentifications) {
    if (held.m_wsUserName.empty()) continue;
    // Name and password are taken from the same entry; anything else in the caller's structure
    // keeps its value.
    identification.m_wsUserName = held.m_wsUserName;
    identification.m_wsPassword = held.m_wsPassword;
    return true;
  }
  return false;
}

int CMonitorChannel::GetUsersLoggedInText(std::string& sText) const {
  CMutexProtection lock(m_mtxChannel);
  if (m_vIdentifications.empty()) {
    sText += "You are not logged in.";
    return 0;
  }
  sText += "You are logged in as ";
  int iNames = 0;
  for (const CMonitorIdentification& identification : m_vIdentifications) {
    if (identification.m_wsUserName.empty()) continue;
    // The separator depends on names already written, not on the position in the list: entries "",
    // "ann", "bob" give "You are logged in as ann, bob." and a result of 2.
    if (iNames > 0) sText += ", ";
    sText += mu::WideStringToNarrow(identification.m_wsUserName);
    ++iNames;
  }
  sText += ".";
  return iNames;
}

// ---- Access ----------------------------------------------------------------------------------

EDeviceAccessLevel CMonitorChannel::GetDefaultAccessLevel(const CAccessPermissionTables& tables) const {
  CMutexProtection lock(m_mtxChannel);
  // The highest level among the users wins, which relies on EDeviceAccessLevel rising with the
  // rights it grants. With no identifications the result stays DAL_FORBIDDEN; the level for
  // unlisted users is not consulted here.
  EDeviceAccessLevel eLevel = DAL_FORBIDDEN;
  for (const CMonitorIdentification& identification : m_vIdentifications) {
    const EDeviceAccessLevel eUser = tables.GetDefaultUserAccessLevel(identification.m_wsUserName);
    if (eUser >= eLevel) eLevel = eUser;
  }
  return eLevel;
}

EDeviceAccessLevel CMonitorChannel::GetDeviceAccessLevel(int iDeviceID,
                                                         const CAccessPermissionTables& tables) const {
  CMutexProtection lock(m_mtxChannel);
  // Needed before the loop: with an empty list the loop would not run, and the monitor would get
  // DAL_FORBIDDEN instead of the unlisted level for this device.
  if (m_vIdentifications.empty()) return tables.GetUnlistedUserDeviceAccessLevel(iDeviceID);
  EDeviceAccessLevel eLevel = DAL_FORBIDDEN;
  for (const CMonitorIdentification& identification : m_vIdentifications) {
    const EDeviceAccessLevel eUser =
        tables.GetUserDeviceAccessLevel(identification.m_wsUserName, iDeviceID);
    if (eUser >= eLevel) eLevel = eUser;
  }
  return eLevel;
}

bool CMonitorChannel::IsDeviceAccessLevelSufficient(int iDeviceID,
                                                    const CAccessPermissionTables& tables,
                                                    EDeviceAccessLevel eRequired) const {
  // The context test comes first, so a connection opened from this side passes without any
  // identification or table lookup. GetDeviceAccessLevel has no such shortcut and answers from the
  // tables alone. With no context the tables decide here too.
  CMutexProtection lock(m_mtxChannel);
  // A connection this unit opened (to its own server) sees every device.
  if (m_pContext && !m_pContext->IsAccepted()) return true;
  if (m_vIdentifications.empty()) {
    // Unidentified: what the tables give unlisted users, and no more.
    return CAccessPermissionTables::IsAccessPermitted(tables.GetUnlistedUserDeviceAccessLevel(iDeviceID),
                                                      eRequired);
  }
  // One user with enough access suffices. Each is judged by the tables' own check, not by a level
  // merged over all users.
  for (const CMonitorIdentification& identification : m_vIdentifications)
    if (tables.IsUserDeviceAccessSufficient(identification.m_wsUserName, iDeviceID, eRequired))
      return true;
  return false;
}

// ---- Calls -----------------------------------------------------------------------------------

void CMonitorChannel::AddDeviceCall(int iDeviceID) {
  CMutexProtection lock(m_mtxChannel);
  // A set does not count repeats: adding device 5 twice leaves one entry, and a single
  // RemoveDeviceCall(5) clears it. Removing an absent ID does nothing.
  m_setDeviceCalls.insert(iDeviceID);
}

void CMonitorChannel::RemoveDeviceCall(int iDeviceID) {
  CMutexProtection lock(m_mtxChannel);
  m_setDeviceCalls.erase(iDeviceID);
}

std::set<int> CMonitorChannel::GetDeviceCalls() const {
  CMutexProtection lock(m_mtxChannel);
  return m_setDeviceCalls;
}

void CMonitorChannel::DisconnectAllDeviceCalls(CMessagingProtocolManagement* pHub) {
  FUNC_STATE_ENTRY("MC::DADC");
  if (!pHub) return;
  // Works on a copy, so the hub is called without the mutex, and calls added or removed meanwhile
  // cannot disturb the loop. A call added after this point is not ended by this pass.
  const std::set<int> setCalls = GetDeviceCalls();
  if (setCalls.empty()) return;
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_CALL_REQUEST;
  command.m_bEnable = false;
  for (int iDeviceID : setCalls) {
    // One command object serves all devices and only the ID changes: calls {3, 7} give two
    // switch-off commands, 3 first. The result is ignored, so a failure for one device does not
    // keep the rest from being told.
    command.m_iDeviceID = iDeviceID;
    (void)pHub->SendCommandToDevice(command, false);
  }
}

// ---- Sending ---------------------------------------------------------------------------------

bool CMonitorChannel::SendDevicePacketToMonitor(SBinaryPacketFields& packet) {
  FUNC_STATE_ENTRY("MC::SDPTM");
  // Must outlive the send, since it holds the reference on the preferred context.
  CStickyScope scope;
  CMessagingConnnectionContext* pPreferred = GetPreferredConnectionContext(scope);
  return SendDevicePacketOver(packet, pPreferred);
}

CMessagingConnnectionContext* CMonitorChannel::GetPreferredConnectionContext(CStickyScope& scope) const {
  CMessagingConnnectionContext* pContext = GetConnectionContext(scope);
  // The same scope: a connection with no better context than this one (the
  // common case) costs one reference, not two.
  return pContext ? pContext->GetPreferredConnectionContext(scope) : nullptr;
}

bool CMonitorChannel::SendDevicePacketOver(SBinaryPacketFields& packet, CMessagingConnnectionContext* pPreferred) {
  // A null context is folded into DDS_NOT_AVAILABLE, so both cases share one path: three fragments
  // sent over null add 3 to the counter, and each completes with -799.
  const EDeviceDatagramSend eSend = pPreferred ? pPreferred->SendDeviceDatagram(&packet, &packet)
                                               : DDS_NOT_AVAILABLE;
  if (eSend == DDS_NOT_AVAILABLE) {
    m_iUndeliveredDevicePackets.fetch_add(1);
    packet.HandleTransportDone(nullptr, 0, UNDELIVERED_PACKET_RESULT);
    return false;
  }
  // Any other result than DDS_SENT also returns false, but is neither counted nor completed here.
  // False alone therefore does not tell the caller which of the two happened.
  return eSend == DDS_SENT;
}

bool CMonitorChannel::SendMessageToMonitor(const char* szText, int iLength, unsigned int uFlags) {
  CStickyScope scope;
  CMessagingConnnectionContext* pContext = GetConnectionContext(scope);
  // With no context the text is dropped: it is not queued, and the undelivered counter covers
  // device packets only.
  if (!pContext) return false;
  return pContext->SendXMLTextMessage(szText, iLength, nullptr, uFlags);
}

// The registry of connected monitors and its referenced snapshot.

#include "messaging/hub/MonitorChannelsMap.h"

#include <algorithm>

#include "core/FunctionState.h"
#include "core/TextHelpers.h"
#include "messaging/hub/CaptureDeviceChannel.h"
#include "messaging/hub/MessagingProtocolManagement.h"

// ---- The snapshot ----------------------------------------------------------------------------

void CMonitorChannelsVector::Insert(CMonitorChannel* pChannel) {
  // A null channel is skipped, so the vector holds no null pointer and the loops over it call each
  // entry without a test.
  if (!pChannel) return;
  // Every entry owns one reference of its own, given back in ReleaseAll. The same channel inserted
  // twice is held twice and released twice.
  pChannel->AddRef();
  m_vChannels.push_back(pChannel);
}

void CMonitorChannelsVector::ReleaseAll() {
  std::vector<CMonitorChannel*> vTaken;
  // The list is emptied before the first Release, which may end a channel. A second call, such as
  // the destructor's after an explicit one, then finds nothing to release.
  vTaken.swap(m_vChannels);
  for (CMonitorChannel* pChannel : vTaken) pChannel->Release();
}

void CMonitorChannelsVector::SendDevicePacketToMonitors(SBinaryPacketFields& packet) {
  // The result of each send is dropped on purpose: a monitor that cannot take the packet does not
  // keep it from the others.
  for (CMonitorChannel* pChannel : m_vChannels) (void)pChannel->SendDevicePacketToMonitor(packet);
}

int CMonitorChannelsVector::SendMessageToMonitors(const char* szText, int iLength,
                                                  unsigned int uFlags) {
  int iSent = 0;
  // A failed send only leaves the count as it is, and the loop goes on to the remaining monitors.
  for (CMonitorChannel* pChannel : m_vChannels)
    if (pChannel->SendMessageToMonitor(szText, iLength, uFlags)) ++iSent;
  return iSent;
}

// ---- Admission and loss ----------------------------------------------------------------------

namespace {
// An entry's order against an ID (an object, so the search inlines it).
struct SEntryBeforeID {
  // Comparing an entry with a bare ID spares the search a dummy pair. Among the IDs 3, 5 and 9,
  // lower_bound stops at 5 for the ID 5 and at 9 for the ID 6.
  bool operator()(const std::pair<uint32_t, CMonitorChannel*>& entry, uint32_t dwID) const {
    return entry.first < dwID;
  }
};
}  // namespace

uint32_t CMonitorChannelsMap::AcceptNewMonitorChannel(CMonitorChannel* pChannel) {
  FUNC_STATE_ENTRY("MCM::ANMC");
  // A null channel uses up no ID.
  if (!pChannel) return 0;
  CMutexProtection lock(m_mtxMap);
  const uint32_t dwID = ++m_dwLastMonitorChannelID;
  // The channel learns its ID before it enters the list and under the same lock, so a lookup
  // cannot return a channel that does not know its ID yet.
  pChannel->SetMonitorChannelID(dwID);
  // This is the registry's own reference. LoseMonitorChannel or LoseAllMonitors gives it back.
  pChannel->AddRef();
  // At the end, unless the IDs have gone round.
  m_vChannels.emplace(std::lower_bound(m_vChannels.begin(), m_vChannels.end(), dwID, SEntryBeforeID()), dwID, pChannel);
  return dwID;
}

CMonitorChannelsMap::CChannelEntries::iterator CMonitorChannelsMap::FindEntry_Unprotected(uint32_t dwID) {
  // The returned iterator is good only while the caller keeps the lock, since any insertion or
  // removal in the vector can invalidate it.
  m_mtxMap.AssertHeld();
  auto it = std::lower_bound(m_vChannels.begin(), m_vChannels.end(), dwID, SEntryBeforeID());
  // The search yields the first ID that is not lower, which may be a neighbour: with 3, 5 and 9
  // registered, 6 lands on 9. The equality test turns that into the end.
  return it != m_vChannels.end() && it->first == dwID ? it : m_vChannels.end();
}

CMonitorChannel* CMonitorChannelsMap::FindMonitorChannel(uint32_t dwID, CStickyScope& scope) {
  CMutexProtection lock(m_mtxMap);
  auto it = FindEntry_Unprotected(dwID);
  if (it == m_vChannels.end()) return nullptr;
  // The scope gets the channel while the lock is still held. Once it is free, another thread may
  // remove the entry and release the registry's reference, so callers use the returned pointer
  // only within the scope's life.
  scope.Assign(it->second);
  return it->second;
}

void CMonitorChannelsMap::FindPeerChannels(const std::vector<SStreamTarget>& vTargets, int iPeerCount,
                                           std::vector<CStickyPtr<CMonitorChannel>>& vChannels,
                                           std::vector<uint32_t>& vMissing) {
  // Room first: nothing is allocated with the lock held.
  vChannels.reserve(vChannels.size() + static_cast<size_t>(iPeerCount > 0 ? iPeerCount : 0));
  // This counts the peer targets looked at, registered or not. With iPeerCount 2 and the peers 4,
  // 7 and 9, of which 7 is not registered, 4 is found, 7 goes to vMissing and 9 is not looked at.
  int iFound = 0;
  CMutexProtection lock(m_mtxMap);
  // The hint stays valid through the loop because the lock is held throughout and nothing here
  // changes the list.
  auto itNext = m_vChannels.begin();
  for (const SStreamTarget& target : vTargets) {
    // Targets of other types are passed over before the count, so they take no share of
    // iPeerCount.
    if (target.m_eType != STT_MESSAGING_PEER) continue;
    if (iFound++ >= iPeerCount) break;
    // Targets mostly follow in the order their monitors came: the entry
    // after the last one found is tried before a search.
    auto it = itNext != m_vChannels.end() && itNext->first == target.m_dwID ? itNext
                                                                             : FindEntry_Unprotected(target.m_dwID);
    if (it == m_vChannels.end()) {
      // A miss leaves the hint where it was. With 3, 5 and 9 registered and the targets 3, 4 and
      // 5, the hint stands at 5 after the first, 4 is searched in vain, and 5 is then met without
      // a search.
      vMissing.push_back(target.m_dwID);
      continue;
    }
    vChannels.emplace_back(it->second);
    // This can be the end of the list, hence the end test before the hint is read.
    itNext = it + 1;
  }
}

bool CMonitorChannelsMap::LoseMonitorChannel(CMessagingProtocolManagement* pHub, uint32_t dwID) {
  FUNC_STATE_ENTRY("MCM::LMC");
  FUNC_STATE_PARAM(dwID);
  // It is declared outside the locked block so that its reference, possibly the last one, is
  // dropped at the return, when the lock is free.
  CStickyPtr<CMonitorChannel> pLost;
  {
    CMutexProtection lock(m_mtxMap);
    auto it = FindEntry_Unprotected(dwID);
    // Of two threads that lose the same ID, only one finds the entry; the other leaves here, so
    // the device calls are ended once.
    if (it == m_vChannels.end()) return false;
    pLost = it->second;
    it->second->Release();  // the registry's reference; pLost keeps it alive
    m_vChannels.erase(it);
  }
  // The calls go through the hub's routing, so with the registry free.
  pLost->DisconnectAllDeviceCalls(pHub);
  // A snapshot taken earlier may still hold this channel, which is why the users of a context in
  // this class test it for null.
  pLost->SetConnectionContext(nullptr);
  return true;
}

void CMonitorChannelsMap::LoseAllMonitors() {
  CChannelEntries vTaken;
  {
    CMutexProtection lock(m_mtxMap);
    // The entries are taken out under the lock and released after it, so no channel ends while the
    // map is locked. The ID counter is not reset: monitors accepted later go on from the last ID.
    vTaken.swap(m_vChannels);
  }
  for (auto& entry : vTaken) entry.second->Release();
}

int CMonitorChannelsMap::GetCount() {
  CMutexProtection lock(m_mtxMap);
  return static_cast<int>(m_vChannels.size());
}

void CMonitorChannelsMap::Snapshot(CMonitorChannelsVector& vChannels) {
  CMutexProtection lock(m_mtxMap);
  // Insert takes its reference under the lock, before any entry can be removed. Channels are
  // appended in ID order to whatever vChannels already holds.
  for (auto& entry : m_vChannels) vChannels.Insert(entry.second);
}

// ---- Distribution ----------------------------------------------------------------------------

CMessagingConnnectionContext* CMonitorChannelsMap::GetReceiverContext(CMonitorChannel& monitor,
                                                                      CCaptureDeviceChannel* pDevice,
                                                                      CStickyScope& scope) {
  // The context is held by the caller's scope, so the returned pointer must not be used after that
  // scope ends.
  CMessagingConnnectionContext* pContext = monitor.GetConnectionContext(scope);
  if (!pContext || !pContext->IsMediaMessagesEnabled()) return nullptr;
  // A device's data never goes back over the device's own connection.
  if (pDevice && pDevice->IsDeviceContext(pContext)) return nullptr;
  return pContext;
}

int CMonitorChannelsMap::SendDevicePacketToMonitors(SBinaryPacketFields& packet,
                                                    CCaptureDeviceChannel* pDevice,
                                                    EDeviceFeature eFeature) {
  FUNC_STATE_ENTRY("MCM::SDPTM");
  CMonitorChannelsVector vSelected;
  (void)SelectDevicePacketMonitors(pDevice ? pDevice->GetDeviceID() : 0, pDevice, eFeature,
                                   vSelected);
  vSelected.SendDevicePacketToMonitors(packet);
  // This is the number selected, not the number of successful sends, whose results the vector
  // drops.
  return static_cast<int>(vSelected.size());
}

int CMonitorChannelsMap::SelectDevicePacketMonitors(int iDeviceID, CCaptureDeviceChannel* pDevice,
                                                    EDeviceFeature eFeature,
                                                    CMonitorChannelsVector& vSelected) {
  FUNC_STATE_ENTRY("MCM::SDPM");
  // Without the permission tables no level can be tested, so no monitor is chosen.
  if (!m_pTables) return 0;
  CMonitorChannelsVector vAll;
  Snapshot(vAll);
  if (vAll.size() == 0) return 0;
  // The level depends on the feature alone, so it is looked up once for all monitors.
  const EDeviceAccessLevel eRequired = GetRequiredAccessLevelForDeviceFeature(eFeature);
  for (size_t i = 0; i < vAll.size(); ++i) {
    CMonitorChannel* pMonitor = vAll[i];
    // One scope per round lets each context go before the next monitor is examined.
    CStickyScope scope;
    CMessagingConnnectionContext* pContext = GetReceiverContext(*pMonitor, pDevice, scope);
    if (!pContext) continue;
    if (!pContext->IsAvailableForDeviceDatagrams()) continue;
    if (pMonitor->IsDeviceAccessLevelSufficient(iDeviceID, *m_pTables, eRequired))
      vSelected.Insert(pMonitor);
  }
  // The size covers the whole vector, including channels the caller had put there before.
  return static_cast<int>(vSelected.size());
}

int CMonitorChannelsMap::SendMessageToMonitors(const char* szText, int iLength,
                                               CCaptureDeviceChannel* pDevice,
                                               unsigned int uFlags) {
  // With pDevice null the text concerns no device: the ID 0 is then not tested against any level.
  return SendTextAboutDevice(szText, iLength, pDevice ? pDevice->GetDeviceID() : 0, pDevice,
                             uFlags);
}

int CMonitorChannelsMap::SendLocalDeviceMessageToMonitors(const char* szText, int iLength,
                                                          int iDeviceID, unsigned int uFlags,
                                                          const std::string* psServerText) {
  // The null channel with the local flag set keeps the level test by ID but drops the two tests
  // that need a remote device's connection.
  return SendTextAboutDevice(szText, iLength, iDeviceID, nullptr, uFlags, true, psServerText);
}

int CMonitorChannelsMap::SendAbsentDeviceMessageToMonitors(const char* szText, int iLength, int iDeviceID,
                                                           unsigned int uFlags) {
  FUNC_STATE_ENTRY("MCM::SADMTM");
  CMonitorChannelsVector vAll;
  Snapshot(vAll);
  CMonitorChannelsVector vSelected;
  // Without the tables the loop does not run and the result is 0.
  for (size_t i = 0; i < vAll.size() && m_pTables; ++i) {
    CMonitorChannel* pMonitor = vAll[i];
    CStickyScope scope;
    if (!GetReceiverContext(*pMonitor, nullptr, scope)) continue;
    if (pMonitor->IsDeviceAccessLevelSufficient(iDeviceID, *m_pTables, DAL_AWARE)) vSelected.Insert(pMonitor);
  }
  return vSelected.size() > 0 ? vSelected.SendMessageToMonitors(szText, iLength, uFlags) : 0;
}

int CMonitorChannelsMap::SendTextAboutDevice(const char* szText, int iLength, int iDeviceID,
                                             CCaptureDeviceChannel* pDevice, unsigned int uFlags,
                                             bool bLocalDevice, const std::string* psServerText) {
  FUNC_STATE_ENTRY("MCM::SMTM");
  CMonitorChannelsVector vAll;
  Snapshot(vAll);
  if (vAll.size() == 0) return 0;
  CMonitorChannelsVector vSelected;
  CMonitorChannelsVector vServers;  // connections this unit opened, given psServerText
  for (size_t i = 0; i < vAll.size(); ++i) {
    CMonitorChannel* pMonitor = vAll[i];
    CStickyScope scope;
    CMessagingConnnectionContext* pContext = GetReceiverContext(*pMonitor, pDevice, scope);
    if (!pContext) continue;
    // A text about no device needs neither a level nor an introduction.
    if (!pDevice && !bLocalDevice) {
      vSelected.Insert(pMonitor);
      continue;
    }
    // The broadcast permission concerns remote devices only; a local one passes with its level
    // alone.
    if (!m_pTables || (pDevice && !pContext->IsRemoteDeviceBroadcastAllowed())) continue;
    if (!pMonitor->IsDeviceAccessLevelSufficient(iDeviceID, *m_pTables, DAL_AWARE)) continue;
    // A monitor that has not had the device's introduction gets that
    // (it carries the current state) instead of the text.
    const EQueueDeviceResult eQueued = pContext->QueueDeviceToSend(iDeviceID);
    // Such a monitor gets no text and is not counted, so the result can be 0 although
    // introductions were queued.
    if (eQueued != QDR_ALREADY_SENT) continue;
    if (psServerText && !pContext->IsAccepted())
      vServers.Insert(pMonitor);
    else
      vSelected.Insert(pMonitor);
  }
  // Sending waits until the choice is complete. If three monitors are in vSelected, one is in
  // vServers and a fifth was queued an introduction, the result is 4 when all the sends succeed.
  int iSent = vSelected.SendMessageToMonitors(szText, iLength, uFlags);
  if (psServerText && vServers.size() > 0)
    iSent += vServers.SendMessageToMonitors(psServerText->data(),
                                            static_cast<int>(psServerText->size()), uFlags);
  return iSent;
}

int CMonitorChannelsMap::SendCompleteDeviceToMonitors(CCaptureDeviceChannel* pDevice) {
  FUNC_STATE_ENTRY("MCM::SCDTM");
  if (!pDevice || !m_pTables) return 0;
  CMonitorChannelsVector vAll;
  Snapshot(vAll);
  const int iDeviceID = pDevice->GetDeviceID();
  int iQueued = 0;
  for (size_t i = 0; i < vAll.size(); ++i) {
    CMonitorChannel* pMonitor = vAll[i];
    CStickyScope scope;
    CMessagingConnnectionContext* pContext = GetReceiverContext(*pMonitor, pDevice, scope);
    if (!pContext) continue;
    if (!pMonitor->IsDeviceAccessLevelSufficient(iDeviceID, *m_pTables, DAL_AWARE)) continue;
    if (!pContext->IsAvailableForDeviceDatagrams()) continue;
    (void)pContext->QueueDeviceToSend(iDeviceID);
    // The outcome of the queueing is not looked at, so a monitor that already had the introduction
    // counts too.
    ++iQueued;
  }
  return iQueued;
}

// ---- The administration pages' views ---------------------------------------------------------

void CMonitorChannelsMap::FillUserEntry(CMonitorChannel& monitor,
                                        CMessagingConnnectionContext* pContext,
                                        SConnectedUserEntry& entry) {
  // The row belongs to the caller and may hold older values, so each field is reset before the
  // early return for a missing context.
  entry.m_wsUserName.clear();
  monitor.GetAnyUserName(entry.m_wsUserName);
  entry.m_sRemoteAddress.clear();
  entry.m_iReceivedBytes = 0;
  entry.m_iSentBytes = 0;
  if (!pContext) return;
  pContext->GetAnyRemoteAddress(entry.m_sRemoteAddress);
  const CPeriodicSummary received = pContext->GetReceivedSummary();
  entry.m_iReceivedBytes = received.GetLastPeriodBytes();
  entry.m_iSentBytes = pContext->GetSentSummary().GetLastPeriodBytes();
}

int CMonitorChannelsMap::GetConnectedUsers(SConnectedUserEntry* pEntries, int iMax) {
  FUNC_STATE_ENTRY("MCM::GCU");
  // Without room for rows the call answers how many monitors are registered, which lets a caller
  // size its array first.
  if (!pEntries || iMax <= 0) return GetCount();
  CMonitorChannelsVector vAll;
  Snapshot(vAll);
  int iCount = 0;
  for (size_t i = 0; i < vAll.size() && iCount < iMax; ++i) {
    CStickyScope scope;
    // A monitor without a context still gets a row, with its name, an empty address and zero
    // traffic. SearchConnectedUsers leaves such monitors out.
    FillUserEntry(*vAll[i], vAll[i]->GetConnectionContext(scope), pEntries[iCount++]);
  }
  return iCount;
}

int CMonitorChannelsMap::SearchConnectedUsers(const std::wstring& wsSearch,
                                              SConnectedUserEntry* pEntries, int iMax) {
  FUNC_STATE_ENTRY("MCM::SCU");
  CMonitorChannelsVector vAll;
  Snapshot(vAll);
  int iCount = 0;
  for (size_t i = 0; i < vAll.size(); ++i) {
    // An iMax of 0 or less sets no limit, which suits a pure count with pEntries null.
    if (iMax > 0 && iCount >= iMax) break;
    std::wstring wsName;
    if (!vAll[i]->GetAnyUserName(wsName) || !mu::SearchMatchString(wsName, wsSearch)) continue;
    CStickyScope scope;
    CMessagingConnnectionContext* pContext = vAll[i]->GetConnectionContext(scope);
    if (!pContext) continue;
    if (pEntries) FillUserEntry(*vAll[i], pContext, pEntries[iCount]);
    ++iCount;
  }
  return iCount;
}

int CMonitorChannelsMap::GetUserDeviceCalls(SUserDeviceCallEntry* pEntries, int iMax) {
  FUNC_STATE_ENTRY("MCM::GUDC");
  // The limit matters only when rows are wanted; with pEntries null all calls are counted whatever
  // iMax is.
  if (pEntries && iMax < 1) return 0;
  CMonitorChannelsVector vAll;
  Snapshot(vAll);
  int iCount = 0;
  for (size_t i = 0; i < vAll.size(); ++i) {
    // The set is copied, so the loop below does not depend on the channel's own set while calls
    // begin or end.
    const std::set<int> setCalls = vAll[i]->GetDeviceCalls();
    std::wstring wsName;
    // Users without a name are left out before the two modes part, so counting and filling follow
    // the same rule.
    if (setCalls.empty() || !vAll[i]->GetAnyUserName(wsName)) continue;
    if (!pEntries) {
      iCount += static_cast<int>(setCalls.size());
      continue;
    }
    for (int iDeviceID : setCalls) {
      // The limit can fall within one user's calls. With the calls 4 and 7 for one user, 2 for the
      // next and iMax 2, the rows are 4 and 7 and the result is 2; a pure count gives 3.
      if (iCount >= iMax) return iCount;
      pEntries[iCount].m_wsUserName = wsName;
      pEntries[iCount].m_iDeviceID = iDeviceID;
      ++iCount;
    }
  }
  return iCount;
}

// The registry of remote capture devices and its referenced snapshot.

#include "messaging/hub/CaptureDeviceChannelsMap.h"

#include "core/FunctionState.h"
#include "core/TextHelpers.h"
#include "messaging/hub/MessagingProtocolManagement.h"

// ---- The snapshot ----------------------------------------------------------------------------

CCaptureDeviceChannelsVector::CCaptureDeviceChannelsVector(CMessagingProtocolManagement* pHub)
    : m_pHub(pHub) {
  m_vChannels.reserve(5);
}

// The registry fills the snapshot through ToVector, under its own lock. Work on the snapshot
// afterwards needs no registry lock, because each channel in it carries a reference of its own.
CCaptureDeviceChannelsVector::CCaptureDeviceChannelsVector(CCaptureDeviceChannelsMap& devices,
                                                           CMessagingProtocolManagement* pHub)
    : m_pHub(pHub) {
  m_vChannels.reserve(5);
  devices.ToVector(*this);
}

// A null channel is ignored, so the loops over the snapshot need no null checks. Duplicates are
// not filtered: a channel inserted twice is referenced twice and released twice.
void CCaptureDeviceChannelsVector::Insert(CCaptureDeviceChannel* pChannel) {
  if (!pChannel) return;
  pChannel->AddRef();
  m_vChannels.push_back(pChannel);
}

void CCaptureDeviceChannelsVector::ReleaseAll() {
  std::vector<CCaptureDeviceChannel*> vTaken;
  // The list is emptied before the first Release, so a second call, or one made from within a
  // Release, finds nothing left to release twice.
  vTaken.swap(m_vChannels);
  for (CCaptureDeviceChannel* pChannel : vTaken) pChannel->Release();
}

void CCaptureDeviceChannelsVector::RequestStreams(CCaptureDeviceChannelsMap& devices) {
  FUNC_STATE_ENTRY("CDCV::RS");
  if (!m_pHub) return;
  CStickyPtr<IStreamingMap> pStreams = m_pHub->GetStreamingMap();
  if (!pStreams) return;
  // Call this with the registry's lock free: the streaming map is handed the registry itself along
  // with a copy of each status.
  for (CCaptureDeviceChannel* pChannel : m_vChannels)
    pStreams->ApplyCaptureDeviceStatus(pChannel->CopyDeviceStatus(), &devices, true);
}

void CCaptureDeviceChannelsVector::HandleOneSecondPeriod() {
  FUNC_STATE_ENTRY("CDCV::HOSP");
  if (!m_pHub) return;
  for (CCaptureDeviceChannel* pChannel : m_vChannels) {
    m_pHub->GetVideoResendStats(pChannel->CopyDeviceStatus(), true);
    // A fresh message for each device, so entries of one device never carry over to the next.
    SMonitorMessage message;
    // A device without any routing entry sends nothing this second.
    if (pChannel->FillRoutingStatisticsMessage(message) > 0)
      m_pHub->DistributeMonitorMessage(message, 0);
  }
}

// ---- Admission and lookups -------------------------------------------------------------------

void CCaptureDeviceChannelsMap::SetLogger(IXMLLogger* pLogger) {
  // pOld starts with the new logger and leaves the swap with the previous one. Being declared
  // before the lock, it is destroyed after the lock, so the previous logger is let go with the
  // mutex free.
  CStickyPtr<IXMLLogger> pOld(pLogger);
  CMutexProtection lock(m_mtxMap);
  m_pLogger.Swap(pOld);
}

bool CCaptureDeviceChannelsMap::AcceptNewCaptureDeviceChannel(CCaptureDeviceChannel* pChannel,
                                                              CMessagingConnnectionContext* pContext,
                                                              bool& bNewContext, bool& bNewDevice) {
  FUNC_STATE_ENTRY("CDCM::ANCDC");
  // The flags are meaningful only when the result is true: a null channel returns false with both
  // still true. An unknown device gives true with both set, a known device over a further
  // connection gives true with only bNewContext set, and a known device over a connection it
  // already has gives true with both cleared.
  bNewContext = true;
  bNewDevice = true;
  if (!pChannel) return false;
  const int iDeviceID = pChannel->GetDeviceID();
  FUNC_STATE_PARAM(iDeviceID);
  // Held from the lookup to the insertion, so two connections announcing the same device at once
  // cannot both register a channel for it.
  CMutexProtection lock(m_mtxMap);
  auto it = m_mapChannels.find(iDeviceID);
  if (it == m_mapChannels.end()) {
    // This is the registry's own reference. Whoever takes the entry out of the map has to release
    // it.
    pChannel->AddRef();
    pChannel->SetUsage(true);
    m_mapChannels.emplace(iDeviceID, pChannel);
    return true;
  }
  CCaptureDeviceChannel* pKnown = it->second;
  bNewDevice = false;
  // The registered channel stays and only takes over the newcomer's configuration; pChannel itself
  // is not stored. Its mirrored status, histories and contexts therefore survive a second
  // announcement. This happens even when the null context below makes the call fail.
  pKnown->SetConfiguration(pChannel->CopyDeviceConfig());
  if (pKnown->IsDeviceContext(pContext)) {
    bNewContext = false;
    return true;
  }
  if (!pContext) return false;
  pKnown->AddConnectionContext(pContext);
  return true;
}

CCaptureDeviceChannel* CCaptureDeviceChannelsMap::FindChannel(int iDeviceID, CStickyScope& scope) {
  CMutexProtection lock(m_mtxMap);
  auto it = m_mapChannels.find(iDeviceID);
  if (it == m_mapChannels.end()) return nullptr;
  // The scope takes hold of the channel while the lock still keeps the registry's reference in
  // place. Done after the lock, another thread could lose the device in between and leave a
  // dangling pointer.
  scope.Assign(it->second);
  return it->second;
}

IHasCaptureDeviceInformation* CCaptureDeviceChannelsMap::FindDevice(int iDeviceID,
                                                                    CStickyScope& scope) {
  return FindChannel(iDeviceID, scope);
}

bool CCaptureDeviceChannelsMap::HasDevice(int iDeviceID) {
  CMutexProtection lock(m_mtxMap);
  // The answer can be outdated once the lock is released. To work with the device, use FindChannel
  // and test its result instead.
  return m_mapChannels.count(iDeviceID) != 0;
}

int CCaptureDeviceChannelsMap::GetCount() {
  CMutexProtection lock(m_mtxMap);
  return static_cast<int>(m_mapChannels.size());
}

// ---- Records ---------------------------------------------------------------------------------

CCaptureDeviceChannel* CCaptureDeviceChannelsMap::FindRecordChannel(
    CMessagingConnnectionContext* pContext, CEasyXMLNode& xnNode, CStickyScope& scope) {
  int iDeviceID = 0;
  if (!xnNode.GetAttributeValue(L"vrx:DeviceID", iDeviceID)) return nullptr;
  // The lookup uses a scope of its own, so the caller's scope stays untouched when the device is
  // unknown or the record is refused.
  CStickyScope found;
  CCaptureDeviceChannel* pChannel = FindChannel(iDeviceID, found);
  // A record counts only when it comes over a connection through which the device is reached; one
  // connection cannot change the records of a device that belongs to another.
  if (!pChannel || !pChannel->IsDeviceContext(pContext)) return nullptr;
  scope.Assign(pChannel);
  return pChannel;
}

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceStatus(CMessagingConnnectionContext* pContext,
                                                          CEasyXMLNode& xnNode, CStickyScope& scope,
                                                          CCaptureDeviceStatus* pStatus) {
  FUNC_STATE_ENTRY("CDCM::ACDS");
  CCaptureDeviceChannel* pChannel = FindRecordChannel(pContext, xnNode, scope);
  // False covers an unknown device, a foreign connection and a node that does not read. In the
  // last case the scope already holds the channel.
  if (!pChannel || !pChannel->SetStatus(xnNode)) return false;
  if (pStatus) *pStatus = pChannel->CopyDeviceStatus();
  return true;
}

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceRules(CMessagingConnnectionContext* pContext,
                                                         CEasyXMLNode& xnNode, CStickyScope& scope,
                                                         CCaptureDeviceRules* pRules) {
  FUNC_STATE_ENTRY("CDCM::ACDR");
  CCaptureDeviceChannel* pChannel = FindRecordChannel(pContext, xnNode, scope);
  if (!pChannel || !pChannel->SetRules(xnNode)) return false;
  if (pRules) *pRules = pChannel->CopyDeviceRules();
  return true;
}

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceStatusExtension(
    CMessagingConnnectionContext* pContext, CEasyXMLNode& xnNode, CStickyScope& scope,
    CCaptureDeviceStatusExtension* pExtension) {
  FUNC_STATE_ENTRY("CDCM::ACDSE");
  CCaptureDeviceChannel* pChannel = FindRecordChannel(pContext, xnNode, scope);
  if (!pChannel || !pChannel->SetStatusExtension(xnNode)) return false;
  if (pExtension) *pExtension = pChannel->CopyDeviceStatusExtension();
  return true;
}

// ---- Losing devices --------------------------------------------------------------------------

bool CCaptureDeviceChannelsMap::LoseDeviceFromConnection(CMessagingConnnectionContext* pContext,
                                                         int iDeviceID) {
  // True only when the device left the registry. False also covers an unknown device and one that
  // remains reachable, so it does not mean that nothing was changed.
  FUNC_STATE_ENTRY("CDCM::LDFC");
  FUNC_STATE_PARAM(iDeviceID);
  CStickyPtr<CCaptureDeviceChannel> pLost;  // released with no lock held
  CCaptureDeviceStatus status;
  {
    CMutexProtection lock(m_mtxMap);
    auto it = m_mapChannels.find(iDeviceID);
    if (it == m_mapChannels.end()) return false;
    CCaptureDeviceChannel* pChannel = it->second;
    // The context is removed in either case; false means it was not the default one, so the
    // streams need no new request. With contexts A (default) and B, losing B ends here, while
    // losing A goes on and has the streams requested over B.
    if (!pChannel->RemoveConnectionContext(pContext)) return false;
    if (pChannel->HasContexts()) {
      status = pChannel->CopyDeviceStatus();
    } else {
      pLost = pChannel;
      pChannel->Release();  // the registry's reference; pLost keeps it alive
      m_mapChannels.erase(it);
    }
  }
  if (pLost) {
    // Done after the block, with the registry's lock released, because leaving use writes to the
    // device's events history.
    pLost->SetUsage(false);
    return true;
  }
  // The device keeps other contexts: its streams are asked for again over
  // the new default one.
  CStickyPtr<IStreamingMap> pStreams = m_pHub ? m_pHub->GetStreamingMap() : CStickyPtr<IStreamingMap>();
  if (pStreams) pStreams->ApplyCaptureDeviceStatus(status, this, true);
  return false;
}

void CCaptureDeviceChannelsMap::LoseBrokenConnectionDevices(CMessagingConnnectionContext* pContext,
                                                            std::vector<int>& vLost) {
  FUNC_STATE_ENTRY("CDCM::LBCD");
  vLost.clear();
  CCaptureDeviceChannelsVector vChanged(m_pHub);
  CCaptureDeviceChannelsVector vGone(m_pHub);
  {
    // One pass sorts the devices while the calls to other objects wait until the lock is free. Say
    // device 3 has contexts A (default) and B, device 5 only A and device 9 only B. Losing A puts
    // 3 into vChanged and 5 into vGone and vLost, and leaves 9 alone.
    CMutexProtection lock(m_mtxMap);
    for (auto it = m_mapChannels.begin(); it != m_mapChannels.end();) {
      CCaptureDeviceChannel* pChannel = it->second;
      if (!pChannel->RemoveConnectionContext(pContext)) {
        ++it;
        continue;
      }
      if (pChannel->HasContexts()) {
        vChanged.Insert(pChannel);
        ++it;
        continue;
      }
      // The ID is taken before the erase invalidates the iterator. The map is ordered by ID, so
      // vLost comes out ascending.
      vLost.push_back(it->first);
      vGone.Insert(pChannel);
      pChannel->Release();  // the registry's reference; vGone keeps it alive
      it = m_mapChannels.erase(it);
    }
  }
  for (size_t i = 0; i < vGone.size(); ++i) vGone[i]->SetUsage(false);
  vChanged.RequestStreams(*this);
}

void CCaptureDeviceChannelsMap::LoseAllDevices() {
  std::map<int, CCaptureDeviceChannel*> mapTaken;
  {
    CMutexProtection lock(m_mtxMap);
    // The registry is empty for other threads from here on, and the releases below, which may
    // destroy channels, run without its lock.
    mapTaken.swap(m_mapChannels);
  }
  for (auto& entry : mapTaken) entry.second->Release();
}

// ---- Periodic and configuration work ---------------------------------------------------------

void CCaptureDeviceChannelsMap::HandleOneSecondPeriod() {
  // The periodic work runs on a snapshot, so lookups and registrations are not held up by it. A
  // device lost meanwhile may still be handled once more.
  CCaptureDeviceChannelsVector vChannels(*this, m_pHub);
  vChannels.HandleOneSecondPeriod();
}

void CCaptureDeviceChannelsMap::HandleLocalRecordingConfigurationChange() {
  CCaptureDeviceChannelsVector vChannels(*this, m_pHub);
  for (size_t i = 0; i < vChannels.size(); ++i) vChannels[i]->HandleLocalRecordingConfigurationChange();
}

// ---- Monitors' views -------------------------------------------------------------------------

void CCaptureDeviceChannelsMap::SnapshotOthers(CMessagingConnnectionContext* pContext,
                                               CCaptureDeviceChannelsVector& vChannels) {
  CMutexProtection lock(m_mtxMap);
  vChannels.Reserve(m_mapChannels.size());
  // Devices reached through pContext are left out, so a connection is not told about its own
  // devices.
  for (auto& entry : m_mapChannels)
    if (!entry.second->IsDeviceContext(pContext)) vChannels.Insert(entry.second);
}

void CCaptureDeviceChannelsMap::AddDevicesSummary(SDevicesSummaryMessage& summary,
                                                  CMessagingConnnectionContext* pContext,
                                                  CAccessPermissionTables* pTables) {
  FUNC_STATE_ENTRY("CDCM::ADS");
  CCaptureDeviceChannelsVector vChannels(m_pHub);
  SnapshotOthers(pContext, vChannels);
  for (size_t i = 0; i < vChannels.size(); ++i) {
    CCaptureDeviceChannel* pChannel = vChannels[i];
    const int iDeviceID = pChannel->GetDeviceID();
    // A monitor with a context is judged by its own access, one without by the public tables. With
    // neither context nor tables, no device is included.
    const bool bIncluded =
        pContext ? pContext->IsDeviceAccessSufficient(iDeviceID, DAL_AWARE)
                 : (pTables && pTables->IsPublicDeviceAccessSufficient(iDeviceID, DAL_AWARE));
    if (!bIncluded) continue;
    // Status, configuration and extension are read in one go under the channel's mutex, so the
    // summary does not mix different moments. Keep the callback short and do not call the
    // channel's own locking methods from it.
    pChannel->ReadRecords([&](const SCaptureDeviceRecords& records) {
      records.m_Status.AddDeviceSummary(records.m_Config, records.m_Extension, summary);
    });
  }
}

void CCaptureDeviceChannelsMap::SearchAndFillDevicesToSend(CMessagingConnnectionContext* pContext,
                                                           const std::wstring& wsSearch) {
  FUNC_STATE_ENTRY("CDCM::SAFDTS");
  if (!pContext || !m_pHub) return;
  CCaptureDeviceChannelsVector vChannels(m_pHub);
  SnapshotOthers(pContext, vChannels);
  for (size_t i = 0; i < vChannels.size(); ++i) {
    CCaptureDeviceChannel* pChannel = vChannels[i];
    const int iDeviceID = pChannel->GetDeviceID();
    // An exact match, not a minimum: a device at any other level, a higher one included, is not
    // offered through the search.
    if (m_pHub->GetDeviceAccessLevel(pContext, iDeviceID) != DAL_SEARCHABLE) continue;
    // Names scoring under 0.2 are dropped: 0.15 is skipped, 0.3 is queued.
    if (mu::CompareSearchWords(wsSearch, pChannel->GetDeviceName()) < 0.2) continue;
    (void)pContext->QueueDeviceToSend(iDeviceID);
  }
}

void CCaptureDeviceChannelsMap::FillDevicesToSend(CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("CDCM::FDTS");
  if (!pContext || !m_pHub) return;
  CCaptureDeviceChannelsVector vChannels(m_pHub);
  SnapshotOthers(pContext, vChannels);
  for (size_t i = 0; i < vChannels.size(); ++i) {
    const int iDeviceID = vChannels[i]->GetDeviceID();
    // Only the yes or no is used here; a device it refuses for this monitor is not queued.
    if (!m_pHub->BuildDeviceConnectionMessagesForMonitor(iDeviceID, nullptr, pContext)) continue;
    (void)pContext->QueueDeviceToSend(iDeviceID);
  }
}

int CCaptureDeviceChannelsMap::GetConnectedDevices(const CDeviceIDsSet& setDevices,
                                                   SConnectedDeviceEntry* pEntries, int iMax) {
  FUNC_STATE_ENTRY("CDCM::GCD");
  if (setDevices.empty()) return 0;
  CCaptureDeviceChannelsVector vChannels(*this, m_pHub);
  int iCount = 0;
  for (size_t i = 0; i < vChannels.size(); ++i) {
    // Zero or a negative iMax means no limit, so pEntries then needs room for every match. With
    // three matches and iMax 2, two entries are filled and 2 is returned. Without pEntries the
    // matches are only counted, up to the same limit.
    if (iMax > 0 && iCount >= iMax) break;
    if (!setDevices.Find(vChannels[i]->GetDeviceID())) continue;
    if (pEntries) vChannels[i]->FillConnectedDeviceEntry(&pEntries[iCount]);
    ++iCount;
  }
  return iCount;
}

int CCaptureDeviceChannelsMap::GetAllConnectedDevices(SConnectedDeviceEntry* pEntries, int iMax) {
  FUNC_STATE_ENTRY("CDCM::GACD");
  // Here a missing array or a non-positive iMax asks for the number of devices, unlike in
  // GetConnectedDevices. Devices may come or go before the next call, so rely on the count
  // returned with the filled entries.
  if (!pEntries || iMax <= 0) return GetCount();
  CCaptureDeviceChannelsVector vChannels(*this, m_pHub);
  int iCount = 0;
  for (size_t i = 0; i < vChannels.size() && iCount < iMax; ++i)
    vChannels[i]->FillConnectedDeviceEntry(&pEntries[iCount++]);
  return iCount;
}

void CCaptureDeviceChannelsMap::ToVector(CCaptureDeviceChannelsVector& vChannels) {
  CMutexProtection lock(m_mtxMap);
  // Channels are appended to what the vector already holds, so the room for both is reserved
  // before the loop.
  vChannels.Reserve(vChannels.size() + m_mapChannels.size());
  for (auto& entry : m_mapChannels) vChannels.Insert(entry.second);
}

// A live stream: targets, codec headers, the packet path that drives the
// resend store, passing relayed packets on in order, missing-packet
// requests and the stream's figures.
#include "distribution/MediaStream.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/hub/HubMediaDistribution.h"

void CountStreamTargets(const CStreamTargetsVector& vTargets, int& iLocal, int& iPeers, int& iGuests) {
  iLocal = iPeers = iGuests = 0;
  for (const SStreamTarget& target : vTargets) {
    if (target.m_eType == STT_UNDEFINED) ++iLocal;
    else if (target.m_eType == STT_MESSAGING_PEER) ++iPeers;
    else if (target.m_eType == STT_GUEST_MONITOR) ++iGuests;
  }
}

namespace {

bool IsKnownKind(EStreamTargetType eType) {
  return eType == STT_UNDEFINED || eType == STT_MESSAGING_PEER || eType == STT_GUEST_MONITOR;
}

// Whether the connection's conversation still runs.
bool IsConversationActive(CMessagingConnnectionContext* pContext) {
  return pContext && pContext->IsInUse() && !pContext->IsClosing();
}

}  // namespace

CMediaStream::CMediaStream()
    : m_stMissingPackets(this, &CMediaStream::TimeToRequestMissingPackets,
                         &CMediaStream::AbortMissingPacketsRequest) {}

CMediaStream::~CMediaStream() {
  ReleaseResources();
  CMutexProtection lock(m_mtxStream);
  delete m_pStore;
  m_pStore = nullptr;
}

// ---- Set-up ---------------------------------------------------------------------------------

void CMediaStream::SetManagement(IHubMediaDistribution* pHub) {
  CMutexProtection lock(m_mtxStream);
  m_pHub = pHub;
}

void CMediaStream::SetLogger(IXMLLogger* pLogger) {
  CMutexProtection lock(m_mtxStream);
  m_pLogger.Reset(pLogger);
  if (m_pStore) m_pStore->SetLogger(pLogger);
}

void CMediaStream::SetSendingScheduler(IScheduler* pScheduler) {
  CMutexProtection lock(m_mtxStream);
  m_pSendingScheduler.Reset(pScheduler);
}

void CMediaStream::SetSource(const SStreamSource& source) {
  CMutexProtection lock(m_mtxStream);
  m_source = source;
}

void CMediaStream::SetMaxDelay(uint64_t ullMicroseconds) {
  CMutexProtection lock(m_mtxStream);
  m_ullMaxDelay = ullMicroseconds;
}

void CMediaStream::UpdateCodec() {
  CMutexProtection lock(m_mtxStream);
  m_eCodec = m_pHub ? m_pHub->GetCodec(m_source) : MEDIA_CODEC_UNDEFINED;
}

void CMediaStream::UpdatePacketsMap() {
  CMutexProtection lock(m_mtxStream);
  UpdatePacketsMap_Unprotected();
}

void CMediaStream::UpdatePacketsMap_Unprotected() {
  m_mtxStream.AssertHeld();
  const int iRate = m_pHub ? m_pHub->EstimatePacketRate(m_source) : 0;
  int iCapacity = 0;
  if (iRate > 0) {
    iCapacity = iRate > CStreamReservedPacketsMap::MAX_CAPACITY / 3 ? CStreamReservedPacketsMap::MAX_CAPACITY
                                                                    : 3 * iRate;
    iCapacity = std::max(iCapacity, CStreamReservedPacketsMap::MIN_CAPACITY);
  }
  const int iCurrent = m_pStore ? m_pStore->GetCapacity() : 0;
  if (iCapacity <= 2 * iCurrent && 2 * iCapacity >= iCurrent) return;
  if (m_pStore) {
    m_pStore->ReleaseAllPackets(m_pHub);
    delete m_pStore;
    m_pStore = nullptr;
  }
  if (iCapacity > 0) {
    m_pStore = new CStreamReservedPacketsMap(iCapacity, m_pLogger.Get());
    m_vFreeLater.reserve(static_cast<size_t>(iCapacity) + 1);
  }
}

SStreamSource CMediaStream::GetSource() {
  CMutexProtection lock(m_mtxStream);
  return m_source;
}

int CMediaStream::GetStoreCapacity() {
  CMutexProtection lock(m_mtxStream);
  return m_pStore ? m_pStore->GetCapacity() : 0;
}

uint64_t CMediaStream::GetResendBufferTime() {
  CMutexProtection lock(m_mtxStream);
  return m_ullResendBufferTime;
}

// ---- Targets --------------------------------------------------------------------------------

bool CMediaStream::AddTarget(const SStreamTarget& target, bool& bFirstOfDestination) {
  bFirstOfDestination = false;
  if (!IsKnownKind(target.m_eType)) return false;
  CMutexProtection lock(m_mtxTargets);
  auto& set = target.m_eType == STT_UNDEFINED ? m_setLocal : m_setRemote;
  bFirstOfDestination = set.empty();
  if (!set.insert(target).second) return false;
  RebuildTargetsInOrder_Unprotected();
  return true;
}

void CMediaStream::RemoveTarget(const SStreamTarget& target, bool& bLastOfDestination) {
  bLastOfDestination = true;
  if (!IsKnownKind(target.m_eType)) return;
  CMutexProtection lock(m_mtxTargets);
  auto& set = target.m_eType == STT_UNDEFINED ? m_setLocal : m_setRemote;
  if (set.erase(target) != 0) RebuildTargetsInOrder_Unprotected();
  bLastOfDestination = set.empty();
}

void CMediaStream::RebuildTargetsInOrder_Unprotected() {
  m_mtxTargets.AssertHeld();
  m_vTargetsInOrder.assign(m_setLocal.begin(), m_setLocal.end());
  m_vTargetsInOrder.insert(m_vTargetsInOrder.end(), m_setRemote.begin(), m_setRemote.end());
}

bool CMediaStream::IsNotRequired() {
  CMutexProtection lock(m_mtxTargets);
  return m_setLocal.empty() && m_setRemote.empty();
}

int CMediaStream::GetTargetsCount() {
  CMutexProtection lock(m_mtxTargets);
  return static_cast<int>(m_setLocal.size() + m_setRemote.size());
}

void CMediaStream::CountTargets(int& iLocal, int& iPeers, int& iGuests) {
  CStreamTargetsVector vTargets;
  GetTargets(vTargets);
  CountStreamTargets(vTargets, iLocal, iPeers, iGuests);
}

int CMediaStream::GetNumEncoderTargets(EMediaStreamDestination eDestination) {
  CMutexProtection lock(m_mtxTargets);
  if (eDestination == MSD_BROADCAST) return static_cast<int>(m_setRemote.size());
  if (eDestination == MSD_RECORDING) return static_cast<int>(m_setLocal.size());
  return 0;
}

void CMediaStream::GetTargets(CStreamTargetsVector& vTargets) {
  vTargets.clear();
  SnapshotTargets(vTargets);
}

void CMediaStream::SnapshotTargets(CStreamTargetsVector& vTargets) {
  CMutexProtection lock(m_mtxTargets);
  vTargets.insert(vTargets.end(), m_vTargetsInOrder.begin(), m_vTargetsInOrder.end());
}

void CMediaStream::ClearHeaders(EMediaStreamDestination eDestination) {
  if (eDestination != MSD_BROADCAST && eDestination != MSD_RECORDING) return;
  CMutexProtection lock(m_mtxStream);
  m_aHeaders[eDestination].ClearHeaders();
}

void CMediaStream::SetMediaTrafficRecorderID(int iRecorderID) {
  CMutexProtection lock(m_mtxStream);
  m_iMediaTrafficRecorderID = iRecorderID;
}

int CMediaStream::GetMediaTrafficRecorderID() {
  CMutexProtection lock(m_mtxStream);
  return m_iMediaTrafficRecorderID;
}

// ---- Headers ----------------------------------------------------------------------------------

void CMediaStream::ExtractStreamHeader_Unprotected(const SMediaPacket& media,
                                                   EMediaStreamDestination eDestination,
                                                   SBinaryPacketFields* pPacket) {
  m_mtxStream.AssertHeld();
  if (eDestination != MSD_BROADCAST && eDestination != MSD_RECORDING) return;
  if (m_eCodec == MEDIA_CODEC_H264) m_aHeaders[eDestination].ExtractH264Header(media, pPacket);
  else if (m_eCodec == MEDIA_CODEC_AAC) m_aHeaders[eDestination].ExtractAACHeader(media);
}

void CMediaStream::UpdateLocal(const SMediaPacket& media) {
  {
    CMutexProtection lock(m_mtxTargets);
    if (m_setLocal.empty()) return;
  }
  CMutexProtection lock(m_mtxStream);
  ExtractStreamHeader_Unprotected(media, MSD_RECORDING, nullptr);
}

int CMediaStream::GetMP4StreamHeader(EMediaStreamDestination eDestination, CMemBlockPtr& block) {
  if (eDestination != MSD_BROADCAST && eDestination != MSD_RECORDING) return 0;
  CMutexProtection lock(m_mtxStream);
  int iSize = 0;
  const uint8_t* pHeader = m_aHeaders[eDestination].GetMP4Header(iSize);
  if (!pHeader || !block.AssignData(pHeader, static_cast<unsigned int>(iSize))) return 0;
  return iSize;
}

// ---- The packet path --------------------------------------------------------------------------

void CMediaStream::PassOn_Unprotected(const SMediaPacket& media, const CStreamTargetsVector& vTargets) {
  m_mtxStream.AssertHeld();
  if (!m_pHub) return;
  m_vQueuedPasses.emplace_back();
  SQueuedPass& pass = m_vQueuedPasses.back();
  pass.media = media;
  if (media.pData && media.iDataLength > 0) pass.vData.assign(media.pData, media.pData + media.iDataLength);
  pass.media.pData = pass.vData.empty() ? nullptr : pass.vData.data();
  pass.media.iDataLength = static_cast<int32_t>(pass.vData.size());
  pass.vTargets = vTargets;
}

void CMediaStream::PassQueued() {
  for (;;) {
    std::vector<SQueuedPass> vPasses;
    IHubMediaDistribution* pHub = nullptr;
    {
      CMutexProtection lock(m_mtxStream);
      if (m_bPassing || m_vQueuedPasses.empty()) return;
      m_bPassing = true;
      vPasses.swap(m_vQueuedPasses);
      pHub = m_pHub;
    }
    if (pHub)
      for (const SQueuedPass& pass : vPasses) pHub->DistributeSequentiallyRequestedDeviceMedia(this, pass.media, pass.vTargets);
    CMutexProtection lock(m_mtxStream);
    m_bPassing = false;
  }
}

void CMediaStream::PassSequence_Unprotected() {
  m_mtxStream.AssertHeld();
  if (!m_pStore) return;
  m_pStore->DistributePacketsSequence(m_dwLastPassed, [&](const SMediaPacket& media) {
    m_mtxStream.AssertHeld();
    PassOn_Unprotected(media, m_vPassTargets);
  });
}

void CMediaStream::ReleaseKept_Unprotected(CStreamReservedPacketsMap::TMap::iterator it, bool bFreeLater) {
  m_mtxStream.AssertHeld();
  if (bFreeLater && it->second.m_pRecord) {
    m_vFreeLater.push_back(it->second.m_pRecord);
    it->second.m_pRecord = nullptr;
  }
  (void)m_pStore->ReleasePacket(it, m_pHub);
}

void CMediaStream::FreeGathered_Unprotected() {
  m_mtxStream.AssertHeld();
  if (m_vFreeLater.empty()) return;
  if (m_pHub) m_pHub->FreeDeviceMediaPacketsFromReservedMap(m_vFreeLater.data(), static_cast<int>(m_vFreeLater.size()));
  m_vFreeLater.clear();
}

void CMediaStream::SkipOldPackets_Unprotected(uint32_t dwSerial, uint64_t ullTimestamp,
                                              bool& bInSequence, bool bFreeLater) {
  m_mtxStream.AssertHeld();
  CStreamReservedPacketsMap::TMap& map = m_pStore->Packets();
  const uint64_t ullCapacity = static_cast<uint64_t>(m_pStore->GetCapacity());
  while (!map.empty()) {
    auto it = map.begin();
    const uint32_t dwKept = it->first;
    const SBinaryPacketFields* pKept = it->second.m_pPacket;
    const uint64_t ullKeptTime = pKept ? pKept->m_ullTimestamp : 0;
    const bool bLongDelay = ullKeptTime + m_ullMaxDelay < ullTimestamp;
    const bool bLongQueue = dwSerial >= ullCapacity + dwKept;
    const bool bManyPackets = map.size() >= ullCapacity;
    if (!bLongDelay && !bLongQueue && !bManyPackets) break;
    // Only a relayed stream passes on what it skips (its record read last:
    // this unit's own fragments skip one each, and need not read it).
    SMediaPacket kept;
    if (m_bSequentialMode && (!m_bSequenceStarted || dwKept > m_dwLastPassed)) {
      if (pKept && pKept->GetMediaPacket(kept)) {
        // The serials between the last passed and the kept one never came.
        const int iLost = m_bSequenceStarted ? static_cast<int>(dwKept - m_dwLastPassed - 1) : 0;
        const uint32_t dwLastPassed = m_dwLastPassed;
        CXMLLogMessage::SendIfWanted(m_pLogger.Get(), IBaseLogger::Status, L"Skipping media stream packets",
                                     [&](CXMLLogMessage& msg) {
                                       msg.AddParameter(L"Last", static_cast<long long>(dwLastPassed));
                                       msg.AddParameter(L"Current", static_cast<long long>(dwKept));
                                       msg.AddParameter(L"Long-delay", bLongDelay);
                                       msg.AddParameter(L"Long-queue", bLongQueue);
                                       msg.AddParameter(L"Many-packets", bManyPackets);
                                       msg.AddParameter(L"Max-Packets", static_cast<long long>(ullCapacity));
                                     });
        if (m_pHub) m_pHub->HandleMediaPackesLoss(iLost, bLongDelay, bLongQueue, bManyPackets);
        m_bSequenceStarted = true;
        m_dwLastPassed = dwKept;
        PassSequence_Unprotected();
        if (!bInSequence && m_dwLastPassed + 1 == dwSerial) {
          m_dwLastPassed = dwSerial;
          bInSequence = true;
        }
      }
    }
    ReleaseKept_Unprotected(map.begin(), bFreeLater);
  }
}

void CMediaStream::ScheduleMissingPacketsRequest_Unprotected(uint32_t dwSerial,
                                                             CMessagingConnnectionContext* pContext) {
  m_mtxStream.AssertHeld();
  if (!m_pSendingScheduler || !pContext) return;
  CStreamReservedPacketsMap::TMap& map = m_pStore->Packets();
  const uint32_t dwCapacity = static_cast<uint32_t>(m_pStore->GetCapacity());
  auto it = map.lower_bound(dwSerial);
  uint32_t dwFirstMissing = 0;
  if (it == map.begin()) dwFirstMissing = dwCapacity < dwSerial ? dwSerial + 1 - dwCapacity : 0;
  else dwFirstMissing = std::prev(it)->first + 1;
  if (dwFirstMissing >= dwSerial) return;
  // The job holds the stream and the connection until it runs or is aborted.
  AddRef();
  pContext->AddRef();
  if (m_pSendingScheduler->Schedule(MISSING_PACKETS_DELAY_US, "request missing packets", &m_stMissingPackets,
                                    nullptr, nullptr, pContext, static_cast<int>(dwFirstMissing)))
    return;
  pContext->Release();
  Release();
}

bool CMediaStream::Update(const SMediaPacket& media, SBinaryPacketFields* pPacket,
                          CMessagingConnnectionContext* pContext) {
  SUpdateTail tail;
  const bool bKept = UpdateAndQueue(media, pPacket, pContext, nullptr, tail);
  FinishUpdate(tail);
  return bKept;
}

void CMediaStream::FinishUpdate(const SUpdateTail& tail) {
  if (tail.pHub) tail.pHub->SettleReservedEviction(tail.eviction);
  // Nothing queued by this call: whoever queued the rest passes it on.
  if (tail.bQueued) PassQueued();
}

bool CMediaStream::UpdateOwnFragment(const SMediaPacket& media, SBinaryPacketFields* pPacket,
                                     const ::SMediaPacketTimeID& key) {
  SUpdateTail tail;
  const bool bKept = UpdateAndQueue(media, pPacket, nullptr, &key, tail);
  FinishUpdate(tail);
  return bKept;
}

bool CMediaStream::UpdateAndQueue(const SMediaPacket& media, SBinaryPacketFields* pPacket,
                                  CMessagingConnnectionContext* pContext, const ::SMediaPacketTimeID* pKey,
                                  SUpdateTail& tail) {
  FUNC_STATE_ENTRY("MS::Upd");
  CMutexProtection lock(m_mtxStream);
  // Read as the lock goes, on every way out.
  struct SQueuedAtEnd {
    CMediaStream& rStream;
    bool& rbQueued;
    ~SQueuedAtEnd() NO_THREAD_SAFETY_ANALYSIS {
      // A way out before the hub kept the packet frees what was let go.
      rStream.FreeGathered_Unprotected();
      rbQueued = !rStream.m_vQueuedPasses.empty();
    }
  } queuedAtEnd{*this, tail.bQueued};
  // The oldest kept packets go soon, this update or the next.
  if (m_pStore) m_pStore->PrefetchOldest();
  IHubMediaDistribution* pHub = m_pHub;
  // Without a store (or a hub) nothing is kept: relayed packets go on as
  // they come, behind those already queued.
  auto PassUnkept = [&]() NO_THREAD_SAFETY_ANALYSIS {
    if (!pContext || !pHub) return false;
    CStreamTargetsVector vTargets;
    SnapshotTargets(vTargets);
    PassOn_Unprotected(media, vTargets);
    return false;
  };
  if (!m_pStore || !pHub || !pPacket) return PassUnkept();

  const uint32_t dwSerial = static_cast<uint32_t>(media.iPacketNumber);
  const uint64_t ullTime = media.ullTimestamp;
  const bool bRestart = m_bSeen && dwSerial < m_dwLastSerial && ullTime > m_ullLastTimestamp;
  m_bSequentialMode = pContext != nullptr;
  m_ullLastTimestamp = ullTime;
  const uint32_t dwPreviousSerial = m_dwLastSerial;
  m_dwLastSerial = dwSerial;
  const bool bSeenBefore = m_bSeen;
  // A gap (or a restart) keeps guests waiting for the next parameter sets.
  if (bSeenBefore && dwSerial != dwPreviousSerial + 1u) m_bGuestReady = false;
  const bool bLater =
      ullTime != m_latest.ullTimestamp ? ullTime > m_latest.ullTimestamp
      : dwSerial != m_latest.dwSerial  ? dwSerial > m_latest.dwSerial
                                       : media.iChannel > m_latest.iChannel;
  if (!bSeenBefore || bLater) m_latest = {ullTime, dwSerial, media.iChannel};
  m_bSeen = true;
  if (media.dwFlags & SMediaPacket::MPF_FIRST_FRAGMENT) ++m_iFrameStarts;
  m_vPassTargets.clear();
  if (m_bSequentialMode) SnapshotTargets(m_vPassTargets);

  if (bRestart) {
    // The source numbers anew: what is still held back goes on first.
    if (m_bSequentialMode) {
      CStreamReservedPacketsMap::TMap& map = m_pStore->Packets();
      auto it = map.begin();
      if (m_bSequenceStarted) {
        it = map.find(m_dwLastPassed);
        if (it != map.end()) ++it;
      }
      m_pStore->DistributeAllSequentialPacketsFrom(it, [&](const SMediaPacket& kept) {
        m_mtxStream.AssertHeld();
        PassOn_Unprotected(kept, m_vPassTargets);
      });
    }
    m_pStore->ReleaseAllPackets(pHub);
    m_bSequenceStarted = false;
    UpdatePacketsMap_Unprotected();
    if (!m_pStore) return PassUnkept();
  } else if (!m_pStore->Empty()) {
    const uint32_t dwNewest = m_pStore->Packets().rbegin()->first;
    const uint32_t dwCapacity = static_cast<uint32_t>(m_pStore->GetCapacity());
    if (dwNewest >= dwCapacity && dwSerial < dwNewest) {
      if (dwNewest - dwSerial >= dwCapacity) {
        m_pStore->CountDroppedArrival();
        return false;
      }
      if (dwNewest - dwSerial >= dwCapacity / 2) m_pStore->CountLateArrival();
    }
  }

  bool bInSequence = false;
  if (!bSeenBefore || !m_bSequentialMode) {
    // This unit's own fragments are numbered by the splitter without gaps
    // of their own: a gap only means the stream had no peer for a while,
    // and must not stop the broadcast headers from following the source.
    m_bSequenceStarted = true;
    m_dwLastPassed = dwSerial;
    bInSequence = true;
  } else if (!m_bSequenceStarted) {
    if (dwSerial == 0) {
      m_bSequenceStarted = true;
      m_dwLastPassed = 0;
      bInSequence = true;
    }
  } else if (dwSerial == m_dwLastPassed + 1) {
    m_dwLastPassed = dwSerial;
    bInSequence = true;
  }

  // This unit's own fragments (keyed by the caller) are kept with the lock
  // held: the packets let go here are freed by the hub as it keeps the new
  // one, under one hold of its lock.
  const bool bFreeLater = pKey != nullptr;
  SkipOldPackets_Unprotected(dwSerial, ullTime, bInSequence, bFreeLater);

  CStreamReservedPacketsMap::TMap& map = m_pStore->Packets();
  // A serial above every kept one (nearly every packet) overwrites nothing.
  auto itExisting = map.empty() || map.rbegin()->first < dwSerial ? map.end() : map.find(dwSerial);
  if (itExisting != map.end()) {
    CXMLLogMessage::SendIfWanted(m_pLogger.Get(), IBaseLogger::Warning, L"Overwrite existing packet",
                                 [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"index", static_cast<long long>(dwSerial));
                                 });
    ReleaseKept_Unprotected(itExisting, bFreeLater);
  }
  CStreamReservedPacketsMap::TMap::iterator itKept;
  if (!m_pStore->Insert(dwSerial, pPacket, itKept)) return PassUnkept();
  // The hub's reserved map may take a packet back from any stream, this one
  // included: it is asked with this stream's lock released.
  SReservedPacket* pRecord = nullptr;
  bool bKept = false;
  if (pKey) {
    // The hub tells the stream of what it gives up only once asked after
    // the lock: no other stream is reached from under this one's lock.
    tail.pHub = pHub;
    bKept = pHub->StoreDeviceMediaPacketInReservedMap(pPacket, &pRecord, pKey, &tail.eviction,
                                                      m_vFreeLater.data(), static_cast<int>(m_vFreeLater.size()));
    m_vFreeLater.clear();
  } else {
    // A relayed packet's key needs its device's channel, which is not
    // looked up under the stream's lock; nor is the hub's taking back.
    lock.Unlock();
    bKept = pHub->StoreDeviceMediaPacketInReservedMap(pPacket, &pRecord);
    lock.Lock(INFINITE_TIMEOUT);
  }
  if (bKept) {
    // Meanwhile the hub may have taken it back for a new holder (who writes
    // it once this stream has dropped it), or the stream was released: a
    // packet the store no longer holds is not read again, and its record is
    // the map's alone.
    // With the key given the lock was held throughout: the entry is where
    // Insert put it.
    const bool bFiled = m_pStore && (pKey ? m_pStore->File(itKept, pPacket, pRecord)
                                          : m_pStore->File(dwSerial, pPacket, pRecord));
    if (!bFiled) {
      pHub->LetGoOfReservedRecord(pRecord);
      return true;
    }
  } else if (m_pStore) {
    // Not kept by the hub: it goes back to the pool once sent, so the store
    // must not hold it for a resend.
    (void)m_pStore->Drop(dwSerial, pPacket, pHub);
  }
  if (bInSequence) {
    ExtractStreamHeader_Unprotected(media, MSD_BROADCAST, pPacket);
    if (m_bSequentialMode) PassSequence_Unprotected();
  } else if (m_bSequentialMode && m_pStore && pContext) {
    // A loss-less packet stream mends its own losses; a TCP link or plain
    // datagrams do not, so the sender is asked (as it is when the device is
    // reached over several connections).
    if (!pContext->HasPacketStream() || pHub->GetNumDeviceConnections(m_source.m_iDeviceID) > 1)
      ScheduleMissingPacketsRequest_Unprotected(dwSerial, pContext);
  }
  return bKept;
}

void CMediaStream::RemovePacketFromMap(uint32_t dwSerialIndex) {
  FUNC_STATE_ENTRY("MS::RPFM");
  {
    CMutexProtection lock(m_mtxStream);
    RemovePacketFromMap_Unprotected(dwSerialIndex, nullptr);
  }
  PassQueued();
}

void CMediaStream::RemoveTakenPacket(uint32_t dwSerialIndex, const SBinaryPacketFields* pPacket) {
  FUNC_STATE_ENTRY("MS::RTP");
  if (!pPacket) return;
  {
    CMutexProtection lock(m_mtxStream);
    RemovePacketFromMap_Unprotected(dwSerialIndex, pPacket);
  }
  PassQueued();
}

void CMediaStream::RemovePacketFromMap_Unprotected(uint32_t dwSerialIndex,
                                                   const SBinaryPacketFields* pPacket) {
  m_mtxStream.AssertHeld();
  if (!m_pStore) return;
  CStreamReservedPacketsMap::TMap& map = m_pStore->Packets();
  auto it = map.find(dwSerialIndex);
  // Another packet under the serial is the stream's own still.
  if (it == map.end() || (pPacket && it->second.m_pPacket != pPacket)) return;
  if (m_bSequentialMode && (!m_bSequenceStarted || m_dwLastPassed < dwSerialIndex)) {
    m_bSequenceStarted = true;
    m_dwLastPassed = dwSerialIndex;
    m_vPassTargets.clear();
    SnapshotTargets(m_vPassTargets);
    PassSequence_Unprotected();
  }
  // The binary packet is the hub's to free.
  it = map.find(dwSerialIndex);
  if (it != map.end()) (void)m_pStore->ForgetPacket(it, m_pHub);
}

int CMediaStream::SendStoredPackets(uint32_t dwFirst, uint32_t dwCount,
                                    CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MS::SSP");
  CMutexProtection lock(m_mtxStream);
  return m_pStore ? m_pStore->ReturnRandomSequence(dwFirst, dwCount, pContext) : 0;
}

// ---- Missing-packet requests ------------------------------------------------------------------

void CMediaStream::TimeToRequestMissingPackets(IScheduler* /*pScheduler*/, void* pJobContext,
                                               int iFirstMissing, bool& bReschedule) {
  FUNC_STATE_ENTRY("MS::TTRMP");
  bReschedule = false;
  auto* pContext = static_cast<CMessagingConnnectionContext*>(pJobContext);
  const uint32_t dwFirst = static_cast<uint32_t>(iFirstMissing);
  SMissingPacketsReport report;
  IHubMediaDistribution* pHub = nullptr;
  bool bRequest = false;
  if (IsConversationActive(pContext)) {
    CMutexProtection lock(m_mtxStream);
    pHub = m_pHub;
    if (m_pStore && !m_pStore->Empty() && dwFirst >= m_pStore->Packets().begin()->first) {
      auto it = m_pStore->Packets().lower_bound(dwFirst);
      if (it != m_pStore->Packets().end() && dwFirst < it->first) {
        const uint32_t dwCount = it->first - dwFirst;
        if (dwCount > MANY_MISSING_PACKETS) {
          CXMLLogMessage::SendIfWanted(m_pLogger.Get(), IBaseLogger::Status, L"Missing many packets",
                                       [&](CXMLLogMessage& msg) {
                                         msg.AddParameter(L"Count", static_cast<long long>(dwCount));
                                       });
        }
        report.m_dwDeviceID = static_cast<uint32_t>(m_source.m_iDeviceID);
        report.m_eChannelType = m_source.m_eChannelType;
        report.m_dwChannelIndex = static_cast<uint32_t>(m_source.m_iChannelIndex);
        report.m_dwFirstMissingIndex = dwFirst;
        report.m_dwMissingCount = dwCount;
        bRequest = true;
      }
    }
  }
  // The packet is allocated without the stream's lock: the hub may take one
  // back from a stream to serve it.
  if (bRequest && pHub) {
    if (SBinaryPacketFields* pPacket = pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_MISSING_PACKETS)) {
      if (pPacket->AllocateMissingPacketsMessage(report)) {
        {
          CMutexProtection lockPacket(pPacket->m_mtxPacket);
          pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
          pPacket->m_iOutstandingTransports = 1;
          pPacket->m_bInTransport = true;
        }
        // The packet is its own transport handler: told once, it goes back.
        (void)pContext->SendPacketWithHandler(pPacket, pPacket, false);
      } else {
        pHub->ReturnPacket(pPacket);
      }
    }
  }
  if (pContext) pContext->Release();
  Release();  // the job's reference; the stream may go with it
}

void CMediaStream::AbortMissingPacketsRequest(IScheduler* /*pScheduler*/, void* pJobContext, int /*iParam*/) {
  if (auto* pContext = static_cast<CMessagingConnnectionContext*>(pJobContext)) pContext->Release();
  Release();
}

// ---- Figures ----------------------------------------------------------------------------------

bool CMediaStream::GetResendingStats(unsigned int& uInserted, unsigned int& uResent, unsigned int& uFailed,
                                     bool bPeriodEnd) {
  CMutexProtection lock(m_mtxStream);
  if (!m_pStore) return false;
  const CStreamReservedPacketsMap::SCounts counts = m_pStore->GetPacketsCountStats(bPeriodEnd);
  if (bPeriodEnd) {
    uint64_t& B = m_ullResendBufferTime;
    const uint64_t M = m_ullMaxDelay;
    if (B < M && (counts.uFailedRequests > counts.uResent / 4 + 1 || counts.uDroppedArrivals > 0)) {
      B = std::min<uint64_t>(B + B / 5, M);
    } else if (B > 1000000 && counts.uFailedRequests == 0 && counts.dwLargestResendLag > 0 &&
               counts.uDroppedArrivals == 0 && counts.uLateArrivals == 0) {
      const uint64_t ullShorter = B - B / 10;
      if (ullShorter > counts.dwLargestResendLag) B = std::max<uint64_t>(ullShorter, 1000000);
    }
  }
  uInserted = counts.uInserted;
  uResent = counts.uResent;
  uFailed = counts.uFailedRequests;
  return true;
}

void CMediaStream::HandlePeriodComplete() {
  CMutexProtection lock(m_mtxStream);
  m_iLastPeriodFrameStarts = m_iFrameStarts;
  m_iFrameStarts = 0;
}

int CMediaStream::GetLastPeriodFrameStarts() {
  CMutexProtection lock(m_mtxStream);
  return m_iLastPeriodFrameStarts;
}

bool CMediaStream::GetLastSerialIndex(uint32_t& dwSerial) {
  CMutexProtection lock(m_mtxStream);
  dwSerial = m_dwLastSerial;
  return m_bSeen;
}

bool CMediaStream::GetLastTimestamp(uint64_t& ullTimestamp) {
  CMutexProtection lock(m_mtxStream);
  ullTimestamp = m_ullLastTimestamp;
  return m_bSeen;
}

bool CMediaStream::GetLatestPacketTimeID(SMediaPacketTimeID& id) {
  CMutexProtection lock(m_mtxStream);
  id = m_latest;
  return m_bSeen;
}

void CMediaStream::SetGuestReady() {
  CMutexProtection lock(m_mtxStream);
  m_bGuestReady = true;
}

bool CMediaStream::IsGuestReady() {
  CMutexProtection lock(m_mtxStream);
  return m_bGuestReady;
}

bool CMediaStream::GetLastCompletePacketTimestamp(uint64_t& ullTimestamp) {
  CMutexProtection lock(m_mtxStream);
  ullTimestamp = m_ullLastCompleteTimestamp;
  return m_bLastCompleteValid;
}

void CMediaStream::SetLastCompletePacketTimestamp(uint64_t ullTimestamp) {
  CMutexProtection lock(m_mtxStream);
  m_ullLastCompleteTimestamp = ullTimestamp;
  m_bLastCompleteValid = true;
}

bool CMediaStream::StitchMediaPacket(const SMediaPacket& media, CMemBlockPtr& block) {
  FUNC_STATE_ENTRY("MS::Stitch");
  CMutexProtection lock(m_mtxStream);
  // Only the fragment that ends a frame can complete one; a refused one
  // must not hand out the frame completed before it.
  if (!m_stitcher.HandleMediaPacket(media) || !(media.dwFlags & SMediaPacket::MPF_LAST_FRAGMENT)) return false;
  const uint8_t* pFrame = nullptr;
  int iSize = 0;
  if (!m_stitcher.HasCompletePacket(pFrame, iSize) || iSize <= 0) return false;
  return block.AssignData(pFrame, static_cast<unsigned int>(iSize));
}

bool CMediaStream::GetByteFromCompletePacketOffset(int iOffset, uint8_t& byValue) {
  CMutexProtection lock(m_mtxStream);
  const uint8_t* pFrame = m_stitcher.GetInternalDataPtr();
  if (iOffset < 0 || iOffset >= m_stitcher.GetBytesGathered() || !pFrame) return false;
  byValue = pFrame[iOffset];
  return true;
}

int CMediaStream::ReportState(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  szBuffer[0] = '\0';
  int iPos = 0;
  // Appends a piece whole or not at all.
  auto Append = [&](const std::string& sPiece) {
    if (static_cast<int>(sPiece.size()) >= iSize - iPos) return;
    memcpy(szBuffer + iPos, sPiece.data(), sPiece.size());
    iPos += static_cast<int>(sPiece.size());
    szBuffer[iPos] = '\0';
  };
  CStreamTargetsVector vTargets;
  GetTargets(vTargets);
  std::string sLocal, sRemote;
  for (const SStreamTarget& target : vTargets) {
    if (target.m_eType == STT_UNDEFINED) {
      if (!sLocal.empty()) sLocal += ",";
      sLocal += std::to_string(static_cast<int32_t>(target.m_dwID));
    } else {
      sRemote += target.m_eType == STT_MESSAGING_PEER ? 'M' : target.m_eType == STT_GUEST_MONITOR ? 'G' : '?';
      sRemote += std::to_string(static_cast<int32_t>(target.m_dwID));
    }
  }
  if (!sLocal.empty()) Append("Local:" + sLocal + " ");
  if (!sRemote.empty()) Append("Remote:" + sRemote + " ");
  CMutexProtection lock(m_mtxStream);
  char szPiece[160];
  mu::SNPrintF(szPiece, sizeof(szPiece), "Buffer:%.2fms ", static_cast<double>(m_ullResendBufferTime) / 1000.0);
  Append(szPiece);
  static const wchar_t* const kNames[2] = {L"Broadcast", L"Recording"};
  for (int i = 0; i < 2; ++i) {
    mu::SNPrintF(szPiece, sizeof(szPiece), "%ls-Encoder: HReady=%d HSize=%d MP4HSize=%d; ", kNames[i],
                 m_aHeaders[i].m_bReady ? 1 : 0, m_aHeaders[i].m_iRawHeaderSize, m_aHeaders[i].m_iMP4HeaderSize);
    Append(szPiece);
  }
  return iPos;
}

// ---- End --------------------------------------------------------------------------------------

void CMediaStream::ReleaseResources() {
  FUNC_STATE_ENTRY("MS::RR");
  m_bReleased.store(true, std::memory_order_release);
  CStickyPtr<IScheduler> pScheduler;
  {
    CMutexProtection lock(m_mtxStream);
    if (m_pHub && m_pStore) m_pStore->ReleaseAllPackets(m_pHub);
    m_pHub = nullptr;
    m_vQueuedPasses.clear();
    pScheduler.Swap(m_pSendingScheduler);
    m_pLogger.Reset();
    if (m_pStore) m_pStore->SetLogger(nullptr);
  }
  // The aborts release the jobs' references (never the last one here: the
  // caller holds one).
  if (pScheduler) (void)pScheduler->RemoveTask(&m_stMissingPackets, nullptr);
}

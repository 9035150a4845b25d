// The hub's packet supply: packets for every producer from the one fixed
// pool, the reserved-packets map that indexes the media packets streams keep
// for resending (taken back, oldest first, when the pool runs dry), the
// forced recovery of every packet, pool rebuilds, and the job that answers a
// peer's missing-packets report.
//
// Lock order: a stream's lock (when a stream calls in), then the pool mutex,
// then a packet's mutex, then the pool's own mutex. No stream is called and
// nothing is logged while the pool mutex is held: a packet leaves the map
// under it, and its stream is told, and the packet given back, afterwards
// (by the storing stream itself, once its own lock is released, when it
// stores with that lock held).

#include <cstdint>
#include <vector>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// Narrows a map key to the stream it belongs to. The packet index and timestamp are dropped, so
// where a stream must find one packet its serial travels separately, as in STakenReserved.
SStreamSource SourceOf(const SMediaPacketTimeID& key) {
  SStreamSource source;
  source.m_iDeviceID = key.m_iDeviceID;
  source.m_eChannelType = key.m_eChannelType;
  source.m_iChannelIndex = key.m_iChannelIndex;
  return source;
}

// What the packet's last holder left that the reuse reset keeps: the
// monitors list of a chained packet would send a new packet along an old
// chain. Clearing keeps the list's memory, so it costs no allocation.
void ClearForNewHolder(SBinaryPacketFields& packet) { packet.m_vMonitors.clear(); }

}  // namespace

// Reports entries whose packet refused to leave the map. Callers gather them while holding the
// pool mutex and call this once it is released, since nothing may be logged under it.
void CMessagingProtocolManagement::LogInvalidReserved(
    const wchar_t* wszText, const std::vector<SInvalidReserved>& vInvalid) {
  // Returning here also spares the logger lookup in the usual case of nothing to report.
  if (vInvalid.empty()) return;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  for (const SInvalidReserved& invalid : vInvalid) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, wszText,
                                 [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Device ID", invalid.iDeviceID);
                                   msg.AddParameter(L"Status", invalid.iStatus);
                                 });
  }
}

// ---- Counts and size ------------------------------------------------------------------------

int CMessagingProtocolManagement::GetPotentiallyAvailableBinaryPacketsCount() {
  if (!m_pPool) return 0;
  CMutexProtection lock(m_mtxPool);
  // The packets kept for resending count: allocation can take them back.
  const int iKept = m_pReservedMap ? static_cast<int>(m_pReservedMap->Size()) : 0;
  // An upper bound, not a promise: with 40 free and 25 kept the answer is 65, but kept packets
  // still being sent are refused by TakeOldestReserved_Unprotected.
  return m_pPool->GetNumAvailablePackets() + iKept;
}

int CMessagingProtocolManagement::GetReservedPacketsCount() {
  CMutexProtection lock(m_mtxPool);
  return m_pReservedMap ? static_cast<int>(m_pReservedMap->Size()) : 0;
}

// Changes the pool size by emptying the reserved map, resizing both it and the pool under one hold
// of the pool mutex, and telling the streams afterwards. Sizes below 1 are ignored.
void CMessagingProtocolManagement::SetBinaryPacketsPoolSize(int iSize) {
  FUNC_STATE_ENTRY("MPM::SBPPS");
  FUNC_STATE_PARAM(iSize);
  if (iSize < 1) return;
  std::vector<STakenReserved> vTaken;
  std::vector<SInvalidReserved> vInvalid;
  {
    CMutexProtection lock(m_mtxPool);
    // Before the resources exist the size waits for them.
    if (!m_pPool || m_iReservedMapPoolSize == 0) {
      // Only the number is kept here; neither pool nor map is touched.
      m_iBinaryPacketsPoolSize.store(iSize);
      return;
    }
    // Compared with the size the map was last set up for. Asking for the same size again must not
    // cost the streams the packets they keep for resending.
    if (m_iReservedMapPoolSize == iSize) return;
    m_iReservedMapPoolSize = iSize;
    m_iBinaryPacketsPoolSize.store(iSize);
    // Has to come before the resize: the map's entries point at packets of the pool that
    // SetNumPackets may rebuild.
    RemoveAllPacketsFromReservedMap_Unprotected(vTaken, vInvalid);
    // Emptied as a new map would be (the entries of unexpected status go
    // too); the records streams still hold stay theirs until they let go.
    while (SReservedPacket* pLeft = m_pReservedMap->Oldest()) (void)m_pReservedMap->Unlink(pLeft);
    m_pReservedMap->Reserve(iSize);
    // Rebuilt at once when no packet is out, else when the last comes back.
    m_pPool->SetNumPackets(iSize);
  }
  LogInvalidReserved(L"Invalid media packet status in reserved map (remove all)", vInvalid);
  // Runs with the pool mutex free because it calls streams. The kept packets go back only here,
  // after the new size is set, so their return can be the one that lets the pool rebuild.
  ReleaseTakenReserved(vTaken);
}

// ---- Allocation -----------------------------------------------------------------------------

SBinaryPacketFields* CMessagingProtocolManagement::TakeOldestReserved_Unprotected(
    std::vector<STakenReserved>& vTaken) {
  m_mtxPool.AssertHeld();
  if (!m_pReservedMap) return nullptr;
  // Looks for the oldest packet that can be used, not simply the oldest. If the entries from the
  // oldest on are sending, reserved, reserved, the second one is taken and the first keeps its
  // place.
  for (SReservedPacket* pRecord = m_pReservedMap->Oldest(); pRecord; pRecord = pRecord->m_pNewer) {
    SBinaryPacketFields* pPacket = pRecord->m_pPacket;
    {
      // The status is checked and changed under one hold of the packet's mutex, which is released
      // before the record is unlinked.
      CMutexProtection lockPacket(pPacket->m_mtxPacket);
      // Only a packet whose sends are done can change hands; one still
      // being sent (or in a state the map does not expect) stays.
      if (pPacket->m_iPoolStatus.load() != SBinaryPacketFields::PPS_RESERVED) continue;
      pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_LOCKED);
    }
    // Key fields are copied out while the record is still linked. The last value, m_bReturn, is
    // false because the packet goes to the allocating caller and not back to the pool.
    vTaken.push_back({pPacket, SourceOf(pRecord->m_key), pRecord->m_key.m_dwPacketIndex, false});
    (void)m_pReservedMap->Unlink(pRecord);
    // Leaving at once also means the loop does not step on through a record that was just
    // unlinked.
    return pPacket;
  }
  return nullptr;
}

// Tries the free packets, then the free packets again under the pool mutex, then the oldest usable
// kept packet. A kept packet also has to be taken from its stream before the caller may fill it.
SBinaryPacketFields* CMessagingProtocolManagement::AllocateBinaryPacket(
    SBinaryPacketFields::EBinaryPacketType eTag) {
  FUNC_STATE_ENTRY("MPM::ABP");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  if (!m_pPool) return nullptr;
  // Prepares a packet that came free from the pool. One taken from the reserved map goes through
  // HandOverTaken instead, which resets it as well.
  auto hand_out = [&](SBinaryPacketFields* p) {
    p->m_iPoolStatus.store(SBinaryPacketFields::PPS_LOCKED);
    p->m_bptPacketType = eTag;
    ClearForNewHolder(*p);
    return p;
  };
  // A free packet needs only the pool's own lock; the reserved map (and so
  // the pool mutex) is for a pool that has run dry.
  szStage = "get avail";
  SBinaryPacketFields* pPacket = m_pPool->GetAvailable();
  if (pPacket) return hand_out(pPacket);
  std::vector<STakenReserved> vTaken;
  {
    CMutexProtection lock(m_mtxPool);
    szStage = "get avail again";
    // Another thread may have given a packet back while this one waited for the mutex. Looking
    // again saves a stream from losing a packet it could still resend.
    pPacket = m_pPool->GetAvailable();
    if (pPacket) return hand_out(pPacket);
    szStage = "reserved map";
    // Room is made before the search so that noting the taken packet, already marked locked and
    // held under the pool mutex, needs no allocation.
    vTaken.reserve(1);
    pPacket = TakeOldestReserved_Unprotected(vTaken);
    if (pPacket) szStage = "erase reserved";
  }
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  // Reached when nothing is free and each kept packet, if there are any, is in a status other than
  // reserved.
  if (!pPacket) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Error,
                                 L"Binary packet allocation failure", [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Type", static_cast<int>(eTag));
                                 });
    return nullptr;
  }
  szStage = "remove from stream";
  // A packet from the map left exactly one entry in vTaken, so front() is valid here. The
  // reference stays good because HandOverTaken takes the vector as const.
  const STakenReserved& taken = vTaken.front();
  // The call is needed whatever it returns, as it also tags and resets the packet. Its result
  // decides only on the warning: zero means no stream reported dropping the packet.
  if (HandOverTaken(vTaken, eTag) > 0) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Using saved packet",
                                 [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Device", taken.m_source.m_iDeviceID);
                                   msg.AddParameter(L"ChType",
                                                    static_cast<int>(taken.m_source.m_eChannelType));
                                   msg.AddParameter(L"ChIndex", taken.m_source.m_iChannelIndex);
                                   msg.AddParameter(L"Packet-index",
                                                    static_cast<long long>(taken.m_dwSerial));
                                 });
  }
  szStage = "final";
  return pPacket;
}

// Fills ppPackets with iCount packets or fails as a whole. After false, entries at the front of
// the array may still hold pointers to packets already given back, so the caller must not use
// them.
bool CMessagingProtocolManagement::AllocateMultipleBinaryPackets(
    int iCount, SBinaryPacketFields** ppPackets, SBinaryPacketFields::EBinaryPacketType eType) {
  FUNC_STATE_ENTRY("MPM::AMBP");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  FUNC_STATE_PARAM(iCount);
  if (!m_pPool || iCount <= 0 || !ppPackets) return false;
  // Fetched before the pool mutex is taken, and used below to decide whether kept packets may be
  // drawn on.
  const int iReserve = GetMinimalReservedPacketsNumber();
  // Prepares the half-open range from iFirst up to but not including iEnd. Used for packets that
  // came free from the pool, not for those taken from the map.
  auto lock_packets = [&](int iFirst, int iEnd) {
    for (int i = iFirst; i < iEnd; ++i) {
      ppPackets[i]->m_iPoolStatus.store(SBinaryPacketFields::PPS_LOCKED);
      ppPackets[i]->m_bptPacketType = eType;
      ClearForNewHolder(*ppPackets[i]);
    }
  };
  int iHeld = 0;
  int iFree = 0;
  int iKept = 0;
  std::vector<STakenReserved> vTaken;
  {
    CMutexProtection lock(m_mtxPool);
    szStage = "optimal trial";
    // When the free packets cover the whole request, no stream loses anything and the reserve is
    // not consulted.
    if (m_pPool->GetMultipleAvailable(iCount, iCount, ppPackets) == iCount) {
      lock_packets(0, iCount);
      return true;
    }
    iFree = m_pPool->GetNumAvailablePackets();
    iKept = m_pReservedMap ? static_cast<int>(m_pReservedMap->Size()) : 0;
    // The kept packets help only while the readers' reserve stays.
    if (static_cast<long long>(iCount) + iReserve < static_cast<long long>(iFree) + iKept) {
      szStage = "allocate what's left";
      if (iFree > 0) {
        // Free packets go first, so fewer are taken from streams: with 10 wanted and 4 obtained
        // here, the loop below looks for 6.
        iHeld = m_pPool->GetMultipleAvailable(1, iCount, ppPackets);
        lock_packets(0, iHeld);
      }
      szStage = "allocate from reserved";
      vTaken.reserve(static_cast<size_t>(iCount - iHeld));
      while (iHeld < iCount) {
        SBinaryPacketFields* pPacket = TakeOldestReserved_Unprotected(vTaken);
        // Can happen although the count above was sufficient, because that count includes kept
        // packets whose sends are not finished.
        if (!pPacket) break;
        ppPackets[iHeld++] = pPacket;
      }
    }
  }
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  if (!vTaken.empty()) {
    szStage = "remove media from allocated reserved";
    // Done even when the request fell short. The streams must have dropped these packets before
    // the failure path gives them to the pool, where another producer can pick them up.
    const int iRemoved = HandOverTaken(vTaken, eType);
    if (iRemoved > 0) {
      CXMLLogMessage::SendIfWanted(
          pLogger.Get(), IBaseLogger::Warning,
          L"Removed reserved media packets for multiple packet allocation",
          [&](CXMLLogMessage& msg) {
            msg.AddParameter(L"Packets-Removed", iRemoved);
            msg.AddParameter(L"Helped", iHeld == iCount);
          });
    }
  }
  if (iHeld == iCount) {
    szStage = "final";
    return true;
  }
  szStage = "return packets after failure";
  // Covers both kinds, those that were free and those taken from the map. The latter do not go
  // back to their streams, which have already been told.
  for (int i = 0; i < iHeld; ++i) ReturnPacket(ppPackets[i]);
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                               L"Multiple packets not available", [&](CXMLLogMessage& msg) {
                                 // The free and kept numbers are those read under the pool mutex
                                 // during the attempt, not the present ones.
                                 msg.AddParameter(L"Num-Packets", iCount);
                                 msg.AddParameter(L"Num-Free", iFree);
                                 msg.AddParameter(L"Num-Reserved", iKept);
                               });
  szStage = "final";
  return false;
}

// Does nothing for a null packet, so the scheduler callbacks can pass their context on unchecked.
// The pool mutex is not taken here; the pool guards itself.
void CMessagingProtocolManagement::ReturnPacket(SBinaryPacketFields* pPacket) {
  if (pPacket && m_pPool) m_pPool->ReturnPacket(pPacket);
}

// ---- The reserved-packets map ---------------------------------------------------------------

bool CMessagingProtocolManagement::GetMediaPacketTimeID(int iDeviceID, int iChannelIndex,
                                                        unsigned int uPacketIndex,
                                                        unsigned long long ullTimestamp,
                                                        SMediaPacketTimeID& key) {
  // The channel type is not set here and is left to the caller. On a false return the key is only
  // partly filled and must not be used.
  key.m_dwPacketIndex = uPacketIndex;
  key.m_iChannelIndex = iChannelIndex;
  key.m_iDeviceID = iDeviceID;
  // Keys carry local time. A local device's timestamp already is that; one from another device is
  // converted by its capture channel, and without such a channel there is no key.
  if (IsLocalDevice(iDeviceID)) {
    key.m_ullLocalTimestamp = ullTimestamp;
    return true;
  }
  if (!m_pCaptureDeviceChannels) return false;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  if (!pChannel) return false;
  key.m_ullLocalTimestamp = pChannel->GetLocalTimestamp(ullTimestamp);
  return true;
}

// Derives the key from the packet's own media description. It goes through the same conversion as
// freeing by description does, so that a packet stored under this key can be found again.
bool CMessagingProtocolManagement::GetPacketTimeID(const SBinaryPacketFields& packet,
                                                   SMediaPacketTimeID& key) {
  SMediaPacket media;
  if (!packet.GetMediaPacket(media)) return false;
  key.m_eChannelType = media.eChannelType;
  return GetMediaPacketTimeID(media.iDeviceID, media.iChannel,
                              static_cast<unsigned int>(media.iPacketNumber), media.ullTimestamp,
                              key);
}

bool CMessagingProtocolManagement::TellStreamPacketTaken(IStreamingMap* pStreams,
                                                         const STakenReserved& taken) {
  return pStreams && pStreams->RemoveTakenPacket(taken.m_source, taken.m_dwSerial, taken.m_pPacket);
}

// Finishes packets that left the map without a new holder. Must be called without the pool mutex,
// since it calls into streams.
void CMessagingProtocolManagement::ReleaseTakenReserved(const std::vector<STakenReserved>& vTaken) {
  if (vTaken.empty()) return;
  CStickyPtr<IStreamingMap> pStreams = GetStreamingMap();
  for (const STakenReserved& taken : vTaken) {
    (void)TellStreamPacketTaken(pStreams.Get(), taken);
    // The stream is told first, so it has let go before the pool can hand the packet out again.
    // Where m_bReturn is false the packet is not to be given back here.
    if (taken.m_bReturn) ReturnPacket(taken.m_pPacket);
  }
}

// Finishes packets that pass from a stream straight to a new producer. Returns how many of them a
// stream confirmed dropping, which can be fewer than were taken.
int CMessagingProtocolManagement::HandOverTaken(const std::vector<STakenReserved>& vTaken,
                                                SBinaryPacketFields::EBinaryPacketType eType) {
  CStickyPtr<IStreamingMap> pStreams = GetStreamingMap();
  int iTold = 0;
  for (const STakenReserved& taken : vTaken) {
    if (TellStreamPacketTaken(pStreams.Get(), taken)) ++iTold;
    SBinaryPacketFields& packet = *taken.m_pPacket;
    {
      CMutexProtection lockPacket(packet.m_mtxPacket);
      packet.m_bptPacketType = eType;
    }
    // The contents are reset only after the stream was told, because until then it may still list
    // the packet for resending.
    packet.MinimalReset();
    ClearForNewHolder(packet);
  }
  return iTold;
}

bool CMessagingProtocolManagement::StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket,
                                                                       SReservedPacket** ppRecord,
                                                                       const SMediaPacketTimeID* pKey,
                                                                       SReservedEviction* pEviction,
                                                                       SReservedPacket* const* apFreeFirst,
                                                                       int iFreeFirst) {
  // On success the packet is indexed for its stream; on failure it stays out of the map. Its
  // status is not changed here either way. The optional arguments let a stream pass a ready key,
  // keep the record, free older records in the same lock, and settle an eviction later.
  FUNC_STATE_ENTRY("MPM::SDMPIRM");
  if (!pPacket) return false;
  // The logger is fetched only to log: a packet kept costs no lookup for it.
  SMediaPacketTimeID key;
  if (pKey) {
    key = *pKey;
  } else if (!GetPacketTimeID(*pPacket, key)) {
    CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning, L"No time ID for media packet",
                                 [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Device ID",
                                                    static_cast<int>(pPacket->m_dwDeviceID));
                                 });
    return false;
  }
  std::vector<STakenReserved> vEvicted;
  std::vector<SInvalidReserved> vInvalid;
  // Kept apart from vInvalid, which below also serves as the sign that no room could be made. A
  // bad status among the records freed first must not stop the new packet from being stored.
  std::vector<SInvalidReserved> vInvalidFreed;
  SMediaPacketTimeID evictedKey;
  bool bStored = false;
  int iExistingStatus = 0;
  {
    CMutexProtection lock(m_mtxPool);
    if (!m_pReservedMap) return false;
    CReservedPacketsMap& map = *m_pReservedMap;
    // Freed before the size check, so the places they leave can spare another stream's packet from
    // eviction. The records must not be null, and the caller's pointers are finished with after
    // Forget.
    for (int i = 0; i < iFreeFirst; ++i) {
      FreeReserved_Unprotected(apFreeFirst[i], vInvalidFreed);
      map.Forget(apFreeFirst[i]);
    }
    // The map holds at most as many entries as the pool has packets: with 100, the hundredth is
    // stored freely and the next evicts one. The Empty test keeps Oldest() from being used on an
    // empty map should the pool report zero packets.
    if (!map.Empty() && static_cast<int>(map.Size()) >= m_pPool->GetNumPackets()) {
      // Full: the oldest entry makes room.
      SReservedPacket* pOldest = map.Oldest();
      bool bReturn = false;
      {
        CMutexProtection lockPacket(pOldest->m_pPacket->m_mtxPacket);
        int iStatus = 0;
        if (!pOldest->m_pPacket->LeaveKeepingMap(bReturn, iStatus))
          vInvalid.push_back({pOldest->m_key.m_iDeviceID, iStatus});
      }
      // If the oldest packet refused to leave, its entry stays, nothing is evicted and the new
      // packet is not stored, so the map does not grow past its limit.
      if (vInvalid.empty()) {
        vEvicted.push_back(
            {pOldest->m_pPacket, SourceOf(pOldest->m_key), pOldest->m_key.m_dwPacketIndex, bReturn});
        // The whole key is copied because STakenReserved carries only the source and serial, while
        // SReservedEviction hands a full key to the caller.
        evictedKey = pOldest->m_key;
        (void)map.Unlink(pOldest);
      }
    }
    if (vInvalid.empty()) {
      SReservedPacket* pRecord = map.NewRecord(pPacket, key);
      SReservedPacket* pExisting = nullptr;
      // Link refuses a key that is already present and reports the entry that has it. An eviction
      // made just above still stands in that case.
      bStored = map.Link(pRecord, &pExisting);
      if (bStored && ppRecord) {
        // Marks the record as held by the caller, who has to end that later through
        // LetGoOfReservedRecord or by freeing the record by pointer.
        pRecord->m_bHeld = true;
        *ppRecord = pRecord;
      }
      if (!bStored) {
        // Read under the pool mutex, for the warning below; once the mutex is released the
        // existing entry may be gone.
        iExistingStatus = pExisting->m_pPacket->m_iPoolStatus.load();
        map.Forget(pRecord);
      }
    }
  }
  LogInvalidReserved(L"Invalid media packet status in reserved map (free)", vInvalidFreed);
  // A caller that passes pEviction still holds its stream's lock, so another stream must not be
  // called from here. It gets the evicted packet and finishes with SettleReservedEviction.
  if (pEviction && !vEvicted.empty()) {
    pEviction->m_pPacket = vEvicted.front().m_pPacket;
    pEviction->m_key = evictedKey;
    pEviction->m_bReturn = vEvicted.front().m_bReturn;
  } else {
    ReleaseTakenReserved(vEvicted);
  }
  if (!vInvalid.empty()) {
    LogInvalidReserved(L"Invalid media packet status in reserved map (store)", vInvalid);
    return false;
  }
  if (!bStored) {
    CXMLLogMessage::SendIfWanted(
        GetLogger().Get(), IBaseLogger::Warning,
        L"Attempt to store a media packet with an existing key to the reserved map.",
        [&](CXMLLogMessage& msg) {
          msg.AddParameter(L"Type", static_cast<int>(pPacket->m_bptPacketType));
          msg.AddParameter(L"Device ID", key.m_iDeviceID);
          msg.AddParameter(L"Status", iExistingStatus);
          msg.AddParameter(L"Index", key.m_iChannelIndex);
        });
  }
  return bStored;
}

// The second half of an eviction handed out by StoreDeviceMediaPacketInReservedMap, to be called
// after the stream's lock is released. A null packet means nothing was evicted.
void CMessagingProtocolManagement::SettleReservedEviction(const SReservedEviction& eviction) {
  if (!eviction.m_pPacket) return;
  ReleaseTakenReserved(
      {{eviction.m_pPacket, SourceOf(eviction.m_key), eviction.m_key.m_dwPacketIndex, eviction.m_bReturn}});
}

// Frees by description rather than by record: the key is rebuilt from the media fields and looked
// up. Without a key it gives up silently.
void CMessagingProtocolManagement::FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& media) {
  FUNC_STATE_ENTRY("MPM::FDMPFRM");
  SMediaPacketTimeID key;
  key.m_eChannelType = media.eChannelType;
  if (!GetMediaPacketTimeID(media.iDeviceID, media.iChannel,
                            static_cast<unsigned int>(media.iPacketNumber), media.ullTimestamp, key))
    return;
  std::vector<SInvalidReserved> vInvalid;
  bool bFound = false;
  {
    CMutexProtection lock(m_mtxPool);
    SReservedPacket* pRecord = m_pReservedMap ? m_pReservedMap->Find(key) : nullptr;
    if (pRecord) {
      // Set as soon as the entry exists, even if its packet then refuses to leave. A bad status
      // and a missing entry thus give two different warnings.
      bFound = true;
      // The record is not forgotten here, unlike in the overloads taking records: a stream that
      // holds it still has to let go of it.
      FreeReserved_Unprotected(pRecord, vInvalid);
    }
  }
  LogInvalidReserved(L"Invalid media packet status in reserved map (free)", vInvalid);
  if (!bFound) {
    CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning,
                                 L"Failed to find media packet in the reserved map",
                                 [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Device-ID", media.iDeviceID);
                                   msg.AddParameter(L"Channel-Type",
                                                    static_cast<int>(media.eChannelType));
                                   msg.AddParameter(L"Channel-Index", media.iChannel);
                                 });
  }
}

void CMessagingProtocolManagement::FreeDeviceMediaPacketFromReservedMap(SReservedPacket* pRecord) {
  if (pRecord) FreeDeviceMediaPacketsFromReservedMap(&pRecord, 1);
}

// Frees a batch under one hold of the pool mutex and ends the caller's hold on each record. The
// pointers must be non-null and must not be used afterwards.
void CMessagingProtocolManagement::FreeDeviceMediaPacketsFromReservedMap(SReservedPacket* const* apRecords,
                                                                        int iCount) {
  FUNC_STATE_ENTRY("MPM::FDMPFRM");
  if (!apRecords || iCount <= 0) return;
  std::vector<SInvalidReserved> vInvalid;
  {
    CMutexProtection lock(m_mtxPool);
    if (!m_pReservedMap) return;
    for (int i = 0; i < iCount; ++i) {
      FreeReserved_Unprotected(apRecords[i], vInvalid);
      m_pReservedMap->Forget(apRecords[i]);
    }
  }
  LogInvalidReserved(L"Invalid media packet status in reserved map (free)", vInvalid);
}

// Gives up a held record without freeing its packet, for a stream whose packet was dealt with some
// other way.
void CMessagingProtocolManagement::LetGoOfReservedRecord(SReservedPacket* pRecord) {
  if (!pRecord) return;
  CMutexProtection lock(m_mtxPool);
  if (m_pReservedMap) m_pReservedMap->Forget(pRecord);
}

void CMessagingProtocolManagement::FreeReserved_Unprotected(SReservedPacket* pRecord,
                                                            std::vector<SInvalidReserved>& vInvalid) {
  m_mtxPool.AssertHeld();
  // Taken back or evicted already: the packet is someone else's.
  if (!pRecord->m_bInMap) return;
  // Read before the unlinking, so that giving the packet back does not depend on the record any
  // more.
  SBinaryPacketFields* pKept = pRecord->m_pPacket;
  bool bReturn = false;
  // One exchange of the status, without the packet's mutex: every change
  // out of "Send Res." or "Reserved" (a send's completion, a resend, a
  // recovery) is an exchange too, and the other changes made under the
  // packet's mutex (taking it back, evicting it) run under the pool mutex
  // held here.
  int iStatus = 0;
  if (!pKept->LeaveKeepingMap(bReturn, iStatus)) {
    vInvalid.push_back({pRecord->m_key.m_iDeviceID, iStatus});
    return;
  }
  (void)m_pReservedMap->Unlink(pRecord);
  // Given back with its mutex free: a free packet's mutex may go with a
  // pool rebuild. The stream that kept it is the caller: nobody to tell.
  if (bReturn) m_pPool->ReturnPacket(pKept);
}

void CMessagingProtocolManagement::RemoveAllPacketsFromReservedMap_Unprotected(
    std::vector<STakenReserved>& vTaken, std::vector<SInvalidReserved>& vInvalid) {
  m_mtxPool.AssertHeld();
  FUNC_STATE_ENTRY("MPM::RAPFRM");
  SBinaryPacketFields* pbpfPacketToRemove = nullptr;
  int ebpsPacketStatus = 0;
  int ebptType = 0;
  FUNC_STATE_PARAM(pbpfPacketToRemove);
  FUNC_STATE_PARAM(ebpsPacketStatus);
  FUNC_STATE_PARAM(ebptType);
  if (!m_pReservedMap) return;
  // The loop header has no step because Unlink supplies the next record. Entries with an
  // unexpected status are stepped over and stay in the map, noted in vInvalid.
  for (SReservedPacket* pRecord = m_pReservedMap->Oldest(); pRecord;) {
    pbpfPacketToRemove = pRecord->m_pPacket;
    bool bReturn = false;
    {
      CMutexProtection lockPacket(pbpfPacketToRemove->m_mtxPacket);
      ebptType = static_cast<int>(pbpfPacketToRemove->m_bptPacketType);
      if (!pbpfPacketToRemove->LeaveKeepingMap(bReturn, ebpsPacketStatus)) {
        vInvalid.push_back({pRecord->m_key.m_iDeviceID, ebpsPacketStatus});
        pRecord = pRecord->m_pNewer;
        continue;
      }
    }
    // Both leave their streams: a stream that kept a packet now going back
    // to the pool must not resend it once it belongs to someone else.
    vTaken.push_back({pbpfPacketToRemove, SourceOf(pRecord->m_key), pRecord->m_key.m_dwPacketIndex, bReturn});
    pRecord = m_pReservedMap->Unlink(pRecord);
  }
}

void CMessagingProtocolManagement::RemoveAllDeviceMediaPacketsFromReservedMap(int iDeviceID) {
  FUNC_STATE_ENTRY("MPM::RADMPFRM");
  FUNC_STATE_PARAM(iDeviceID);
  SBinaryPacketFields* pbpfPacket = nullptr;
  int ebpsPacketStatus = 0;
  int ebptType = 0;
  FUNC_STATE_PARAM(pbpfPacket);
  FUNC_STATE_PARAM(ebpsPacketStatus);
  FUNC_STATE_PARAM(ebptType);
  std::vector<SInvalidReserved> vInvalid;
  {
    CMutexProtection lock(m_mtxPool);
    if (!m_pReservedMap) return;
    // Walks the whole map, as entries are ordered by age and not by device. Other devices' entries
    // are passed over untouched.
    for (SReservedPacket* pRecord = m_pReservedMap->Oldest(); pRecord;) {
      if (pRecord->m_key.m_iDeviceID != iDeviceID) {
        pRecord = pRecord->m_pNewer;
        continue;
      }
      pbpfPacket = pRecord->m_pPacket;
      bool bReturn = false;
      {
        CMutexProtection lockPacket(pbpfPacket->m_mtxPacket);
        ebptType = static_cast<int>(pbpfPacket->m_bptPacketType);
        if (!pbpfPacket->LeaveKeepingMap(bReturn, ebpsPacketStatus)) {
          vInvalid.push_back({iDeviceID, ebpsPacketStatus});
          pRecord = pRecord->m_pNewer;
          continue;
        }
      }
      pRecord = m_pReservedMap->Unlink(pRecord);
      // The device's streams are being dropped: none is told.
      if (bReturn) m_pPool->ReturnPacket(pbpfPacket);
    }
  }
  LogInvalidReserved(L"Invalid media packet status in reserved map (remove device packets)",
                     vInvalid);
}

// Forces every packet out on loan back into the pool and returns the pool's count of them.
int CMessagingProtocolManagement::RecoverLostPackets() {
  FUNC_STATE_ENTRY("MPM::RLP");
  if (!m_pPool) return 0;
  std::vector<STakenReserved> vTaken;
  std::vector<SInvalidReserved> vInvalid;
  int iRecovered = 0;
  {
    CMutexProtection lock(m_mtxPool);
    // The map is emptied before the pool recovers its packets, under the same hold of the mutex.
    // Otherwise an allocation could take from the map a packet that the pool already counts as
    // free.
    RemoveAllPacketsFromReservedMap_Unprotected(vTaken, vInvalid);
    iRecovered = m_pPool->ReturnAllMissingPackets();
  }
  LogInvalidReserved(L"Invalid media packet status in reserved map (remove all)", vInvalid);
  // The kept packets were recovered with the rest; their streams let them
  // go now, and each one given back becomes a spare of the pool.
  ReleaseTakenReserved(vTaken);
  return iRecovered;
}

// Writes one line per kept packet, oldest first, and returns the length without the terminator. A
// buffer too small cuts the list at a line boundary.
int CMessagingProtocolManagement::ReportReservedPacketsMap(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  szBuffer[0] = '\0';
  int iPos = 0;
  // Appends a whole line or nothing; false once one does not fit.
  auto append = [&](const char* szLine) {
    const int iNeeded = mu::SNPrintF(szBuffer + iPos, static_cast<size_t>(iSize - iPos), "%s", szLine);
    // Equal lengths are refused too, since the terminator needs a place: with 14 bytes left, 13
    // characters fit and 14 do not. Resetting the terminator removes whatever part of the line was
    // already written.
    if (iNeeded < 0 || iNeeded >= iSize - iPos) {
      szBuffer[iPos] = '\0';
      return false;
    }
    iPos += iNeeded;
    return true;
  };
  CMutexProtection lock(m_mtxPool);
  if (!m_pReservedMap || m_pReservedMap->Empty()) {
    // This line is 32 characters with its line end, so a buffer of 32 stays an empty string with
    // result 0, and one of 33 holds it.
    append("Reserved packets map is empty!\r\n");
    return iPos;
  }
  // Large enough for two 32-bit numbers at their longest: the line then takes 37 characters.
  char szLine[64];
  for (const SReservedPacket* pRecord = m_pReservedMap->Oldest(); pRecord; pRecord = pRecord->m_pNewer) {
    mu::SNPrintF(szLine, sizeof(szLine), "Type=%d Status=%d\r\n",
                 static_cast<int>(pRecord->m_pPacket->m_bptPacketType),
                 static_cast<int>(pRecord->m_pPacket->m_iPoolStatus.load()));
    if (!append(szLine)) break;
  }
  return iPos;
}

// ---- Resending missing packets --------------------------------------------------------------

bool CMessagingProtocolManagement::ScheduleResendMissingPackets(SBinaryPacketFields* pPacket,
                                                                int iConnectionIndex) {
  // Takes over the packet in every case: a scheduled job gives it back when it runs or is aborted,
  // and a failure gives it back below. The caller must not touch it after the call, whatever the
  // result.
  FUNC_STATE_ENTRY("MPM::SRMP");
  if (!pPacket) return false;
  IScheduler* pScheduler = m_bReleasing.load() ? nullptr : GetSendingScheduler();
  if (pScheduler && pScheduler->Schedule(0, "resend missing packets", &m_stResendMissingPackets,
                                         nullptr, nullptr, pPacket, iConnectionIndex))
    return true;
  ReturnPacket(pPacket);
  return false;
}

void CMessagingProtocolManagement::TimeToResendMissingPackets(IScheduler* /*pScheduler*/,
                                                              void* pPacketContext,
                                                              int iConnectionIndex,
                                                              bool& bReschedule) {
  FUNC_STATE_ENTRY("MPM::TTRMP");
  FUNC_STATE_PARAM(iConnectionIndex);
  // The job answers one report and is done.
  bReschedule = false;
  SBinaryPacketFields* pPacket = static_cast<SBinaryPacketFields*>(pPacketContext);
  // Checked again although scheduling checked it, because releasing can begin while the job waits.
  if (!m_bReleasing.load() && m_pConnections) {
    CStickyScope scope;
    // The job carries an index rather than a pointer, as the connection may have closed since the
    // report came in. The scope has to outlive the use of the context.
    CMessagingConnnectionContext* pContext =
        m_pConnections->FindContextByIndex(iConnectionIndex, scope);
    if (!pContext) {
      CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning,
                                   L"Context not found for packets resending",
                                   [&](CXMLLogMessage& msg) {
                                     msg.AddParameter(L"index", iConnectionIndex);
                                   });
    } else {
      CStickyScope preferredScope;
      CMessagingConnnectionContext* pPreferred = pContext->GetPreferredConnectionContext(preferredScope);
      SMissingPacketsReport report;
      if (pPacket && pPacket->GetMissingPacketsReport(report))
        ResendMissingStreamPackets(pPreferred ? pPreferred : pContext, report);
    }
  }
  // The single exit for the packet: releasing, a missing context and an unreadable report all come
  // through here.
  ReturnPacket(pPacket);
}

// The scheduler's counterpart to TimeToResendMissingPackets for a job that is dropped, so the
// packet it carried still gets back to the pool.
void CMessagingProtocolManagement::AbortTaskWithPacket(IScheduler* /*pScheduler*/, void* pPacket,
                                                       int /*iParam*/) {
  ReturnPacket(static_cast<SBinaryPacketFields*>(pPacket));
}

void CMessagingProtocolManagement::ResendMissingStreamPackets(CMessagingConnnectionContext* pContext,
                                                              const SMissingPacketsReport& report) {
  FUNC_STATE_ENTRY("MPM::RMSP");
  CStickyPtr<IStreamingMap> pStreams = GetStreamingMap();
  if (!pStreams || !pContext) return;
  SStreamSource source;
  // The report's unsigned fields become the signed ones that stream sources use; the bits are
  // kept, so 0xFFFFFFFF turns into -1.
  source.m_iDeviceID = static_cast<int32_t>(report.m_dwDeviceID);
  source.m_eChannelType = report.m_eChannelType;
  source.m_iChannelIndex = static_cast<int32_t>(report.m_dwChannelIndex);
  CStickyScope scope;
  IMediaStream* pStream = pStreams->GetMediaStream(source, scope);
  // A report about a stream that is not in the map is dropped without a log entry.
  if (!pStream) return;
  const int iSent =
      pStream->SendStoredPackets(report.m_dwFirstMissingIndex, report.m_dwMissingCount, pContext);
  if (iSent <= 0) return;
  CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Status, L"Resending missing packets",
                               [&](CXMLLogMessage& msg) {
                                 msg.AddParameter(L"Device ID", source.m_iDeviceID);
                                 msg.AddParameter(L"ChType", static_cast<int>(source.m_eChannelType));
                                 msg.AddParameter(L"ChIndex", source.m_iChannelIndex);
                                 msg.AddParameter(L"Start",
                                                  static_cast<long long>(report.m_dwFirstMissingIndex));
                                 // Items is what the peer asked for and Sent what went out. Sent
                                 // can be lower, for instance when allocation has taken some of
                                 // the stream's kept packets back.
                                 msg.AddParameter(L"Items",
                                                  static_cast<long long>(report.m_dwMissingCount));
                                 msg.AddParameter(L"Sent", iSent);
                               });
}

// The streaming map: streams by source, their receivers, and the drops that
// channel events, device statuses and departures make.
#include "distribution/StreamingMap.h"

#include <algorithm>
#include <string>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/CaptureDeviceChannel.h"
#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/HubMediaDistribution.h"
#include "messaging/hub/MonitorChannel.h"
#include "messaging/hub/MonitorChannelsMap.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"

namespace {

// The send option of the XML messages the map sends (acknowledged).
constexpr unsigned int kAcknowledged = 4;

// Peers and guests share the broadcast headers and an undefined target type means a local
// recording. The disconnects use this to choose which headers to clear when the last such target
// goes.
EMediaStreamDestination DestinationOf(const SStreamTarget& target) {
  return target.m_eType == STT_UNDEFINED ? MSD_RECORDING : MSD_BROADCAST;
}

SStreamSource Source(int iDeviceID, ESourceChannelType eType, int iIndex) {
  SStreamSource source;
  source.m_iDeviceID = iDeviceID;
  source.m_eChannelType = eType;
  source.m_iChannelIndex = iIndex;
  return source;
}

}  // namespace

// A null hub is allowed: streams are then made without a logger from it and without a sending
// scheduler.
CStreamingMap::CStreamingMap(IHubMediaDistribution* pHub) : m_pHub(pHub) {}

CStreamingMap::~CStreamingMap() { DisconnectEverything(); }

// Only streams made from now on get the new hub; those already in the map keep the one they were
// made with.
void CStreamingMap::SetMessagingProtocol(IHubMediaDistribution* pHub) {
  CMutexProtection lock(m_mtxMap);
  m_pHub = pHub;
}

bool CStreamingMap::IsEmpty() {
  CMutexProtection lock(m_mtxMap);
  return m_mapStreams.empty();
}

size_t CStreamingMap::GetCount() {
  CMutexProtection lock(m_mtxMap);
  return m_mapStreams.size();
}

// Must run without the map's lock. The stream stays on the leaving list while it gives its packets
// back, and its reference goes last, so a pointer on that list always refers to a living stream.
void CStreamingMap::ReleaseRemoved(std::vector<CMediaStream*>& vRemoved) {
  for (CMediaStream* pStream : vRemoved) {
    pStream->ReleaseResources();
    {
      // Its kept packets are given back: the hub has nothing left to tell it.
      CMutexProtection lock(m_mtxMap);
      // Searched by pointer, not by source: a source can be dropped, connected and dropped again
      // before the first stream is done, which leaves two entries with the same source. A stream
      // that never entered the map is not found, and nothing is erased.
      auto it = std::find_if(m_vLeaving.begin(), m_vLeaving.end(),
                             [&](const std::pair<SStreamSource, CMediaStream*>& entry) {
                               return entry.second == pStream;
                             });
      if (it != m_vLeaving.end()) m_vLeaving.erase(it);
    }
    // This gives up the map's reference; a caller's scope or a snapshot may still keep the stream
    // alive.
    pStream->Release();
  }
  vRemoved.clear();
}

// The map's reference moves to vRemoved instead of being released, so the caller has to pass that
// vector to ReleaseRemoved once the lock is free. Returning the next entry lets a loop erase while
// it walks.
CStreamingMap::TStreams::iterator CStreamingMap::Remove_Unprotected(TStreams::iterator it,
                                                                     std::vector<CMediaStream*>& vRemoved) {
  m_mtxMap.AssertHeld();
  // Listing and erasing happen in one locked stretch, so RemoveTakenPacket finds the stream in the
  // map or on the list, never in neither. The entry is read before erase makes the iterator
  // invalid.
  m_vLeaving.emplace_back(it->first, it->second);
  vRemoved.push_back(it->second);
  return m_mapStreams.erase(it);
}

void CStreamingMap::Erase_Unprotected(const SStreamSource& source, std::vector<CMediaStream*>& vRemoved) {
  m_mtxMap.AssertHeld();
  auto it = m_mapStreams.find(source);
  if (it != m_mapStreams.end()) (void)Remove_Unprotected(it, vRemoved);
}

// Appends to vStreams, and ignores iDeviceID when bAll is set. The references are taken under the
// lock, so a stream dropped right afterwards can still be called by the snapshot's user.
void CStreamingMap::Snapshot(std::vector<std::pair<SStreamSource, CStickyPtr<CMediaStream>>>& vStreams,
                             bool bAll, int iDeviceID) {
  CMutexProtection lock(m_mtxMap);
  for (const auto& entry : m_mapStreams)
    if (bAll || entry.first.m_iDeviceID == iDeviceID) vStreams.emplace_back(entry.first, CStickyPtr<CMediaStream>(entry.second));
}

// ---- Lookups --------------------------------------------------------------------------------

CMediaStream* CStreamingMap::FindStream(const SStreamSource& source, CStickyScope& scope) {
  // This local reference bridges the gap between unlocking and the scope taking its own. The
  // returned pointer is good for as long as the scope holds it; with no stream the scope is
  // emptied and null returned.
  CStickyPtr<CMediaStream> pStream;
  {
    CMutexProtection lock(m_mtxMap);
    auto it = m_mapStreams.find(source);
    if (it != m_mapStreams.end()) pStream.Reset(it->second);
  }
  // The scope's old object is let go without the map's lock.
  scope.Assign(pStream.Get());
  return pStream.Get();
}

IMediaStream* CStreamingMap::GetMediaStream(const SStreamSource& source, CStickyScope& scope) {
  return FindStream(source, scope);
}

// The result tells whether the source had any stream to ask, not whether one of them held the
// packet. With one stream in the map and two leaving, all three are asked and the answer is true
// even if none had it.
bool CStreamingMap::RemoveTakenPacket(const SStreamSource& source, uint32_t dwSerial,
                                      const SBinaryPacketFields* pPacket) {
  // The map's stream of the source and those leaving it: only the holder
  // of the very packet drops it.
  std::vector<CStickyPtr<CMediaStream>> vStreams;
  {
    CMutexProtection lock(m_mtxMap);
    auto it = m_mapStreams.find(source);
    if (it != m_mapStreams.end()) vStreams.emplace_back(it->second);
    // Two sources are equal when neither orders before the other, the same test the map uses for
    // its keys. Several leaving streams can match.
    for (const auto& entry : m_vLeaving)
      if (!(entry.first < source) && !(source < entry.first)) vStreams.emplace_back(entry.second);
  }
  for (auto& pStream : vStreams) pStream->RemoveTakenPacket(dwSerial, pPacket);
  return !vStreams.empty();
}

void CStreamingMap::GetDeviceStreamSources(int iDeviceID, std::vector<SStreamSource>& vSources) {
  vSources.clear();
  CMutexProtection lock(m_mtxMap);
  for (const auto& entry : m_mapStreams)
    if (entry.first.m_iDeviceID == iDeviceID) vSources.push_back(entry.first);
}

// Without a stream the three counts are left as the caller had them.
bool CStreamingMap::CountTargets(const SStreamSource& source, int& iRecording, int& iPeers, int& iGuests) {
  CStickyScope scope;
  CMediaStream* pStream = FindStream(source, scope);
  if (!pStream) return false;
  pStream->CountTargets(iRecording, iPeers, iGuests);
  return true;
}

bool CStreamingMap::GetResendingStats(const SStreamSource& source, unsigned int& uInserted,
                                      unsigned int& uResent, unsigned int& uFailed, bool bAdapt) {
  CStickyScope scope;
  CMediaStream* pStream = FindStream(source, scope);
  return pStream && pStream->GetResendingStats(uInserted, uResent, uFailed, bAdapt);
}

int CStreamingMap::GetMP4StreamHeader(const SStreamSource& source, EMediaStreamDestination eDestination,
                                      CMemBlockPtr& block) {
  CStickyScope scope;
  CMediaStream* pStream = FindStream(source, scope);
  return pStream ? pStream->GetMP4StreamHeader(eDestination, block) : 0;
}

// ---- Receivers ------------------------------------------------------------------------------

IMediaStream* CStreamingMap::Connect(const SStreamSource& source, const SStreamTarget& target,
                                     bool& bNewStream, bool& bFirstOfDestination, CStickyScope& scope) {
  // The hub pointer is copied so that the lock is free for the call into the hub and for the other
  // Connect, which takes the lock itself.
  IHubMediaDistribution* pHub = nullptr;
  {
    CMutexProtection lock(m_mtxMap);
    pHub = m_pHub;
  }
  CStickyPtr<IXMLLogger> pLogger;
  if (pHub) pLogger = pHub->GetLogger();
  return Connect(source, target, bNewStream, bFirstOfDestination, pLogger.Get(), HUB_MAX_DELAY_US, scope);
}

// Tries the map first, then builds a stream unlocked and tries to put it in. The logger and the
// maximum delay apply only to a stream made here; an existing one keeps its own.
CMediaStream* CStreamingMap::Connect(const SStreamSource& source, const SStreamTarget& target,
                                     bool& bNewStream, bool& bFirstOfDestination, IXMLLogger* pLogger,
                                     uint64_t ullMaxDelay, CStickyScope& scope) {
  FUNC_STATE_ENTRY("SM::Con");
  bNewStream = false;
  bFirstOfDestination = false;
  CStickyPtr<CMediaStream> pStream;
  IHubMediaDistribution* pHub = nullptr;
  {
    CMutexProtection lock(m_mtxMap);
    pHub = m_pHub;
    auto it = m_mapStreams.find(source);
    if (it != m_mapStreams.end()) {
      pStream.Reset(it->second);
      // Asked before the target is added, since afterwards the stream is required. Adding under
      // the map's lock keeps a concurrent Disconnect from finding the stream without targets and
      // removing it between the lookup and the add.
      bNewStream = pStream->IsNotRequired();
      (void)pStream->AddTarget(target, bFirstOfDestination);
    }
  }
  if (!pStream) {
    // Made without the map's lock: sizing its store reads the device's records.
    CMediaStream* pNew = new AutoDeleteThreadObjectImpl<CMediaStream>();
    pNew->AddRef();  // the map's reference
    pNew->SetManagement(pHub);
    pNew->SetLogger(pLogger);
    // The source has to be known before the updates below, as the packet store is sized for that
    // device.
    pNew->SetSource(source);
    pNew->SetMaxDelay(ullMaxDelay);
    pNew->UpdateCodec();
    pNew->UpdatePacketsMap();
    pNew->SetSendingScheduler(pHub ? pHub->GetSendingScheduler() : nullptr);
    CMediaStream* pLoser = nullptr;
    {
      CMutexProtection lock(m_mtxMap);
      // emplace never replaces an entry. If threads A and B both missed the source and A gets here
      // first, B's insert fails, result.first is A's stream, and B adds its target there, with
      // bNewStream false because A's target already requires it.
      auto result = m_mapStreams.emplace(source, pNew);
      if (result.second) {
        bNewStream = true;
      } else {
        // Another connect made it meanwhile.
        pLoser = pNew;
        bNewStream = result.first->second->IsNotRequired();
      }
      pStream.Reset(result.first->second);
      (void)pStream->AddTarget(target, bFirstOfDestination);
    }
    if (pLoser) {
      // The losing stream was never in the map or on the leaving list, but it needs the same
      // release of resources and of the reference taken above, again without the lock.
      std::vector<CMediaStream*> vLoser{pLoser};
      ReleaseRemoved(vLoser);
    }
  }
  scope.Assign(pStream.Get());
  return pStream.Get();
}

// Takes one target off one stream, and the stream out of the map when nothing requires it any
// more. A missing stream counts as not required.
void CStreamingMap::Disconnect(const SStreamSource& source, const SStreamTarget& target, bool& bNotRequired,
                               bool& bDestinationEmptied) {
  FUNC_STATE_ENTRY("SM::DisST");
  bNotRequired = true;
  std::vector<CMediaStream*> vRemoved;
  CStickyPtr<CMediaStream> pStream;
  bool bLast = false;
  {
    CMutexProtection lock(m_mtxMap);
    auto it = m_mapStreams.find(source);
    if (it == m_mapStreams.end()) return;
    pStream.Reset(it->second);
    // Removing the target, testing the stream and erasing it share one lock, so no Connect can add
    // a target in between. If the only recorder leaves while a peer remains, bLast is set but the
    // stream stays and just loses its recording headers.
    pStream->RemoveTarget(target, bLast);
    bNotRequired = pStream->IsNotRequired();
    if (bNotRequired) Erase_Unprotected(source, vRemoved);
  }
  bDestinationEmptied = bLast;
  // The local reference keeps the stream valid here, after the lock is released and whether or not
  // it left the map.
  if (bLast) pStream->ClearHeaders(DestinationOf(target));
  ReleaseRemoved(vRemoved);
}

// Takes a departing receiver off every stream. vOrphans gets the sources whose streams were
// dropped for it; streams that other targets still need are not reported.
void CStreamingMap::Disconnect(EStreamTargetType eType, uint32_t dwTargetID,
                               std::vector<SStreamSource>& vOrphans) {
  FUNC_STATE_ENTRY("SM::DisT");
  vOrphans.clear();
  SStreamTarget target;
  target.m_eType = eType;
  target.m_dwID = dwTargetID;
  std::vector<CMediaStream*> vRemoved;
  std::vector<CStickyPtr<CMediaStream>> vEmptied;
  {
    CMutexProtection lock(m_mtxMap);
    for (auto it = m_mapStreams.begin(); it != m_mapStreams.end();) {
      bool bLast = false;
      CMediaStream* pStream = it->second;
      // The count shows whether this stream had the target at all. With 2 targets before and 2
      // after, nothing left it, so its headers stay whatever bLast says.
      const int iBefore = pStream->GetTargetsCount();
      pStream->RemoveTarget(target, bLast);
      if (pStream->IsNotRequired()) {
        vOrphans.push_back(it->first);
        // A dropped stream gives up everything in ReleaseRemoved, so it is not listed for clearing
        // headers. The iterator already stands on the next entry, hence the continue past the
        // increment.
        it = Remove_Unprotected(it, vRemoved);
        continue;
      }
      if (bLast && pStream->GetTargetsCount() < iBefore) vEmptied.emplace_back(pStream);
      ++it;
    }
  }
  for (auto& pStream : vEmptied) pStream->ClearHeaders(DestinationOf(target));
  ReleaseRemoved(vRemoved);
}

int CStreamingMap::Disconnect(const SStreamSource& source) {
  std::vector<CMediaStream*> vRemoved;
  {
    CMutexProtection lock(m_mtxMap);
    Erase_Unprotected(source, vRemoved);
  }
  // Read before ReleaseRemoved, which may let go of the last reference. A source has at most one
  // entry, so the front is the only one; 0 means no stream or a stream without targets.
  const int iTargets = vRemoved.empty() ? 0 : vRemoved.front()->GetTargetsCount();
  ReleaseRemoved(vRemoved);
  return iTargets;
}

void CStreamingMap::DisconnectDevice(int iDeviceID) {
  FUNC_STATE_ENTRY("SM::DisD");
  std::vector<CMediaStream*> vRemoved;
  {
    CMutexProtection lock(m_mtxMap);
    for (auto it = m_mapStreams.begin(); it != m_mapStreams.end();) {
      if (it->first.m_iDeviceID != iDeviceID) {
        ++it;
        continue;
      }
      it = Remove_Unprotected(it, vRemoved);
    }
  }
  ReleaseRemoved(vRemoved);
}

// Empties the map in one locked pass and releases the streams afterwards. The destructor relies on
// it to give back the map's references.
void CStreamingMap::DisconnectEverything() {
  std::vector<CMediaStream*> vRemoved;
  {
    CMutexProtection lock(m_mtxMap);
    for (auto it = m_mapStreams.begin(); it != m_mapStreams.end();) it = Remove_Unprotected(it, vRemoved);
  }
  ReleaseRemoved(vRemoved);
}

// ---- Device events and statuses -------------------------------------------------------------

void CStreamingMap::ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event) {
  // Only a channel being disabled (value 0) matters; enabling one starts nothing here. Value 0 for
  // video index 2 drops that device's video stream 2 with all its targets.
  if (event.m_iValue != 0) return;
  ESourceChannelType eType = SCT_UNDEFINED;
  switch (event.m_eType) {
    case SCaptureDeviceEvent::EVT_VIDEO_CHANNEL_ENABLED:
      eType = SCT_VIDEO;
      break;
    case SCaptureDeviceEvent::EVT_AUDIO_CHANNEL_ENABLED:
      eType = SCT_AUDIO;
      break;
    case SCaptureDeviceEvent::EVT_SERIAL_PORT_ENABLE:
      eType = SCT_SERIAL_PORT;
      break;
    default:
      return;
  }
  (void)Disconnect(Source(event.m_iDeviceID, eType, event.m_iIndex));
}

// Drops the streams of disabled channels and, with bRequest, asks the device to stream the enabled
// ones that still have a stream here. With three video channels, channel 1 disabled and streams
// for 0 and 1, stream 1 is dropped and the command lists only 0. Channels beyond the status's
// lists are left alone.
void CStreamingMap::ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status,
                                             CCaptureDeviceChannelsMap* pDevices, bool bRequest) {
  FUNC_STATE_ENTRY("SM::ACDS");
  const int iDeviceID = status.m_iDeviceID;
  SCaptureDeviceCommand video;
  video.m_eType = SCaptureDeviceCommand::CMD_START_STREAMING_MULTIPLE_CHANNELS;
  video.m_iDeviceID = iDeviceID;
  video.m_eMediaType = SCT_VIDEO;
  // Copied while the index list is still empty, so the two commands share only the type and the
  // device.
  SCaptureDeviceCommand audio = video;
  audio.m_eMediaType = SCT_AUDIO;
  std::vector<CMediaStream*> vRemoved;
  {
    CMutexProtection lock(m_mtxMap);
    if (m_mapStreams.empty()) return;
    auto Apply = [&](ESourceChannelType eType, int iChannels, bool (CCaptureDeviceStatus::*pfnEnabled)(int) const,
                     SCaptureDeviceCommand& command) {
      // Clang's thread safety analysis checks a lambda's body on its own and does not see the lock
      // taken around it; this tells it the lock is held.
      m_mtxMap.AssertHeld();
      for (int i = 0; i < iChannels; ++i) {
        const SStreamSource source = Source(iDeviceID, eType, i);
        if (!(status.*pfnEnabled)(i)) {
          Erase_Unprotected(source, vRemoved);
        } else if (bRequest && m_mapStreams.count(source) != 0) {
          command.m_viIndices.push_back(i);
        }
      }
    };
    Apply(SCT_VIDEO, static_cast<int>(status.m_vVideoChannels.size()), &CCaptureDeviceStatus::IsVideoChannelEnabled,
          video);
    Apply(SCT_AUDIO, static_cast<int>(status.m_vAudioChannels.size()), &CCaptureDeviceStatus::IsAudioChannelEnabled,
          audio);
  }
  // Done before the early returns below, so the dropped streams are released even when there is
  // nothing to ask the device.
  ReleaseRemoved(vRemoved);
  if ((video.m_viIndices.empty() && audio.m_viIndices.empty()) || !pDevices) return;
  CStickyScope deviceScope;
  CCaptureDeviceChannel* pDevice = pDevices->FindChannel(iDeviceID, deviceScope);
  if (!pDevice) return;
  CStickyScope contextScope;
  CMessagingConnnectionContext* pContext = pDevice->GetDefaultConnectionContext(contextScope);
  if (!pContext) return;
  // Each media type needs its own command, and one without indices is not sent.
  if (!video.m_viIndices.empty()) (void)pContext->SendMessage(video, kAcknowledged);
  if (!audio.m_viIndices.empty()) (void)pContext->SendMessage(audio, kAcknowledged);
}

// ---- Headers to a joining peer --------------------------------------------------------------

void CStreamingMap::SendStreamHeadersToTarget(const SStreamSource& source, const SStreamTarget& target) {
  FUNC_STATE_ENTRY("SM::SSHTT");
  // Local recorders and guests get no header this way; only a messaging peer has a monitor channel
  // looked up by its ID below.
  if (target.m_eType != STT_MESSAGING_PEER) return;
  IHubMediaDistribution* pHub = nullptr;
  {
    CMutexProtection lock(m_mtxMap);
    pHub = m_pHub;
  }
  if (!pHub || !pHub->GetMonitorChannels()) return;
  CMemBlockPtr header;
  // A size of 0 covers both a missing stream and one without a broadcast header yet; the peer is
  // then sent nothing.
  const int iSize = GetMP4StreamHeader(source, MSD_BROADCAST, header);
  if (iSize <= 0) return;
  CStickyScope monitorScope;
  CMonitorChannel* pMonitor = pHub->GetMonitorChannels()->FindMonitorChannel(target.m_dwID, monitorScope);
  if (!pMonitor) return;
  SMonitorMessage message;
  message.m_iType = SMonitorMessage::MMT_SET_MP4_STREAM_HEADER;
  message.m_iDeviceID = source.m_iDeviceID;
  message.m_eMediaType = source.m_eChannelType;
  message.m_iIndex = source.m_iChannelIndex;
  // The message only borrows the header's memory, so header has to outlive PrepareMessage.
  message.m_pExtraData = header.m_pData;
  message.m_iDataSize = iSize;
  // The text and the block are declared out here because pData may point into either, and both
  // must last until the send below.
  std::string sText;
  CMemBlockPtr block;
  const void* pData = nullptr;
  int iLength = 0;
  if (!pHub->PrepareMessage(message, sText, block, &pData, &iLength) || !pData || iLength <= 0) return;
  (void)pMonitor->SendMessageToMonitor(static_cast<const char*>(pData), iLength, kAcknowledged);
}

// ---- Figures --------------------------------------------------------------------------------

int CStreamingMap::GetDeviceLastFrameStartCountSummary(int iDeviceID) {
  std::vector<std::pair<SStreamSource, CStickyPtr<CMediaStream>>> vStreams;
  // The streams are asked from a referenced snapshot, so the map's lock is not held during the
  // calls.
  Snapshot(vStreams, false, iDeviceID);
  int iSum = 0;
  for (auto& entry : vStreams) iSum += entry.second->GetLastPeriodFrameStarts();
  return iSum;
}

void CStreamingMap::HandlePeriodComplete() {
  std::vector<std::pair<SStreamSource, CStickyPtr<CMediaStream>>> vStreams;
  Snapshot(vStreams, true, -1);
  for (auto& entry : vStreams) entry.second->HandlePeriodComplete();
}

// Writes one line for each stream in map order and returns the text's length without the
// terminator. Only whole lines count: iPos moves on once a line and its line end have fitted.
int CStreamingMap::ReportState(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  szBuffer[0] = '\0';
  std::vector<std::pair<SStreamSource, CStickyPtr<CMediaStream>>> vStreams;
  Snapshot(vStreams, true, -1);
  int iPos = 0;
  for (auto& entry : vStreams) {
    const SStreamSource& source = entry.first;
    const int iHead = mu::SNPrintF(szBuffer + iPos, static_cast<size_t>(iSize - iPos), "Stm dev=%d cht=%d ch=%d ",
                                   source.m_iDeviceID, static_cast<int>(source.m_eChannelType),
                                   source.m_iChannelIndex);
    // A negative result is a failed print and one not below the room left means the text was cut;
    // either way the report ends with the previous line.
    if (iHead < 0 || iHead >= iSize - iPos) break;
    const int iStream = entry.second->ReportState(szBuffer + iPos + iHead, iSize - iPos - iHead);
    const int iUsed = iPos + iHead + iStream;
    const int iEnd = mu::SNPrintF(szBuffer + iUsed, static_cast<size_t>(iSize - iUsed), "\r\n");
    if (iEnd < 0 || iEnd >= iSize - iUsed) break;
    iPos = iUsed + iEnd;
  }
  // Cuts off whatever an unfinished line left behind. With a 100-byte buffer and two lines of 40,
  // iPos is 80; if the third does not fit in the remaining 20, the text ends at 80. iPos stays
  // below iSize, since a line is accepted only with room for its terminator.
  szBuffer[iPos] = '\0';
  return iPos;
}

// The recording control (see MediaRecordersCollection.h).
#include "recording/MediaRecordersCollection.h"

#include <cstdio>
#include <cstring>

#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/UnitPaths.h"
#include "core/XmlLogMessage.h"
#include "media/MediaPacket.h"

// Keeps the running recordings in a map by ID, starts and ends them by reasons, and hands media
// packets to them. SetupRecorder finds or creates a recorder and adds reasons; StopRecording takes
// reasons away and lets the recorder go when none is left. HandleMediaPacket files a packet at
// once or, when a ring is set, copies it there for a job on the hub's storage scheduler.
// m_mtxRecorders guards the map, hub, logger and ring, m_mtxRemover the remover of old files,
// m_mtxConfiguration the settings. Without a hub there is no scheduler, so no stop can be
// scheduled and no packet buffered.
CMediaRecordersCollection::CMediaRecordersCollection() {
  // The scheduler gets the address of one of these four members as task context, and tasks are
  // found again by that address and the recording ID. They must therefore stay in place as long as
  // the collection lives.
  m_MotionStop = {this, CMediaRecorder::RR_MOTION};
  m_InputAlarmStop = {this, CMediaRecorder::RR_INPUT_ALARM};
  m_GeofenceStop = {this, CMediaRecorder::RR_GEOFENCE};
  m_AllReasonsStop = {this, CMediaRecorder::RR_ALL};
}

// Tasks still queued on the scheduler point into this object, so they have to be removed before
// its members go.
CMediaRecordersCollection::~CMediaRecordersCollection() { ReleaseAllResources(); }

// Returns a reference to a member, since its address identifies the task. Only an exact single
// reason has its own set: RR_MOTION | RR_GEOFENCE, like RR_MANUAL, gets the all-reasons set.
const SRecordingTaskParams& CMediaRecordersCollection::GetTaskParams(unsigned int uReasons) const {
  switch (uReasons) {
    case CMediaRecorder::RR_MOTION:
      return m_MotionStop;
    case CMediaRecorder::RR_INPUT_ALARM:
      return m_InputAlarmStop;
    case CMediaRecorder::RR_GEOFENCE:
      return m_GeofenceStop;
    default:
      return m_AllReasonsStop;
  }
}

// A recorder is given the hub once, in CreateNewRecorder; setting another hub here does not reach
// recorders that are already in the map.
void CMediaRecordersCollection::SetRecorderHub(IRecorderHub* pHub) {
  CMutexProtection lock(m_mtxRecorders);
  m_pHub.Reset(pHub);
}

IRecorderHub* CMediaRecordersCollection::GetRecorderHub() {
  CMutexProtection lock(m_mtxRecorders);
  return m_pHub.Get();
}

// The logger is copied under its own lock first, so the two locks are not held together. Replacing
// the remover under m_mtxRemover makes the swap wait for a removal run, which holds the same lock.
void CMediaRecordersCollection::SetOldFilesRemover(std::unique_ptr<IOldFilesRemover> pRemover) {
  CStickyPtr<IXMLLogger> pLogger;
  {
    CMutexProtection lock(m_mtxRecorders);
    pLogger = m_pLogger;
  }
  CMutexProtection lock(m_mtxRemover);
  m_pRemover = std::move(pRemover);
  if (m_pRemover) m_pRemover->SetXMLLogger(pLogger.Get());
}

bool CMediaRecordersCollection::HasOldFilesRemover() {
  CMutexProtection lock(m_mtxRemover);
  return m_pRemover != nullptr;
}

// Reads all values under one lock, so they belong to the same state of the settings. Without
// separate downloads, m_wsDownloadsRoot equals the recordings root, because GetRootDir falls back
// to it.
bool CMediaRecordersCollection::GetOldFilesSettings(SOldFilesSettings& settings) {
  CMutexProtection lock(m_mtxConfiguration);
  settings.m_wsRecordingsRoot = m_Configuration.GetRootDir(FTC_RECORDING);
  settings.m_bSeparateDownloads = m_Configuration.HasSeparateDownloadsDirectory();
  settings.m_wsDownloadsRoot = m_Configuration.GetRootDir(FTC_DOWNLOADS);
  settings.m_llFileSizeSplitThreshold = m_Configuration.m_llFileSizeSplitThreshold;
  settings.m_bUseNamesInFiles = m_Configuration.m_bUseNamesInFiles;
  return true;
}

// Kept for later removers and passed to the present one. The locks are taken one after the other,
// as in SetOldFilesRemover.
void CMediaRecordersCollection::SetXMLLogger(IXMLLogger* pLogger) {
  {
    CMutexProtection lock(m_mtxRecorders);
    m_pLogger.Reset(pLogger);
  }
  CMutexProtection lock(m_mtxRemover);
  if (m_pRemover) m_pRemover->SetXMLLogger(pLogger);
}

// ---- Lookups ---------------------------------------------------------------------------------

void CMediaRecordersCollection::Snapshot(SMediaRecordersVector& vRecorders) {
  // Callers work on this copy with the lock released, so slow calls such as flushing files do not
  // hold up the map. A recorder stopped in the meantime is still in the copy.
  CMutexProtection lock(m_mtxRecorders);
  for (const auto& entry : m_mapRecorders) vRecorders.Add(entry.second);
}

// Collects each recorder that claims the packet, not just the first, as one channel may be part of
// several recordings.
void CMediaRecordersCollection::ToVectorByPacket(const SMediaPacket& packet, SMediaRecordersVector& vRecorders) {
  CMutexProtection lock(m_mtxRecorders);
  for (const auto& entry : m_mapRecorders) {
    if (entry.second->IsPacketForThisRecorder(packet)) vRecorders.Add(entry.second);
  }
}

// All three values must match, with -1 standing for no channel: a recording of video 2 with audio
// 1 is not found by video 2 and audio -1. The scope is filled before the lock is released, so
// before another thread can take the recorder out of the map.
CMediaRecorder* CMediaRecordersCollection::FindRecording(int iDeviceID, int iVideoChannel, int iAudioChannel,
                                                         CStickyScope& scope) {
  CMutexProtection lock(m_mtxRecorders);
  for (const auto& entry : m_mapRecorders) {
    CMediaRecorder* p = entry.second;
    if (p->GetDeviceID() == iDeviceID && p->GetVideoChannel() == iVideoChannel &&
        p->GetAudioChannel() == iAudioChannel) {
      scope.Assign(p);
      return p;
    }
  }
  return nullptr;
}

// Ignores the audio channel, so it also finds a recording that has audio with the video. When
// several use the channel, the one with the lowest ID is returned, since the map is ordered by ID.
CMediaRecorder* CMediaRecordersCollection::FindVideoRecording(int iDeviceID, int iChannel, CStickyScope& scope) {
  CMutexProtection lock(m_mtxRecorders);
  for (const auto& entry : m_mapRecorders) {
    if (entry.second->GetDeviceID() == iDeviceID && entry.second->GetVideoChannel() == iChannel) {
      scope.Assign(entry.second);
      return entry.second;
    }
  }
  return nullptr;
}

// Without a recording on the channel, or for a type other than video and audio, the outputs are
// set to -1 and 0 and the result is false.
bool CMediaRecordersCollection::GetChannelRecordingStatus(int iDeviceID, ESourceChannelType eType, int iChannel,
                                                          int& iRecordingID, unsigned int& uReasons) {
  CStickyScope scope;
  CMediaRecorder* pRecorder = nullptr;
  if (eType == SCT_VIDEO)
    pRecorder = FindVideoRecording(iDeviceID, iChannel, scope);
  else if (eType == SCT_AUDIO)
    pRecorder = FindAudioRecording(iDeviceID, iChannel, scope);
  iRecordingID = pRecorder ? pRecorder->GetRecordingID() : -1;
  uReasons = pRecorder ? pRecorder->GetRecordingReasons() : 0;
  return pRecorder != nullptr;
}

// The counterpart for audio, which also finds recordings with video. Channel -1 would match a
// recorder without audio, which is why StopRecording asks only for channels from 0 up.
CMediaRecorder* CMediaRecordersCollection::FindAudioRecording(int iDeviceID, int iChannel, CStickyScope& scope) {
  CMutexProtection lock(m_mtxRecorders);
  for (const auto& entry : m_mapRecorders) {
    if (entry.second->GetDeviceID() == iDeviceID && entry.second->GetAudioChannel() == iChannel) {
      scope.Assign(entry.second);
      return entry.second;
    }
  }
  return nullptr;
}

CMediaRecorder* CMediaRecordersCollection::FindRecordingByID(int iRecordingID, CStickyScope& scope) {
  CMutexProtection lock(m_mtxRecorders);
  auto it = m_mapRecorders.find(iRecordingID);
  if (it == m_mapRecorders.end()) return nullptr;
  scope.Assign(it->second);
  return it->second;
}

// ---- Starting and stopping -------------------------------------------------------------------

int CMediaRecordersCollection::CreateNewRecorder(int iDeviceID, CStickyScope& scope) {
  CMediaRecorder* pRecorder = new AutoDeleteThreadObjectImpl<CMediaRecorder>();
  pRecorder->AddRef();  // the map's reference
  scope.Assign(pRecorder);
  IRecorderHub* pHub = nullptr;
  int iID = 0;
  {
    // ID, device, settings and hub are in place before the recorder enters the map, where packet
    // threads can find it. The channels follow in SetupRecorder.
    CMutexProtection lock(m_mtxRecorders);
    pHub = m_pHub.Get();
    // Counted up under the lock, so two threads cannot get the same ID. The number is not given
    // back when a recording ends, so a late stop task for it finds nothing instead of hitting a
    // newer recording.
    iID = ++m_iLastRecordingID;
    pRecorder->SetRecordingID(iID);
    pRecorder->SetDeviceID(iDeviceID);
    // The recorder gets a pointer to the shared settings, not a copy. This is why
    // ChangeConfiguration must hold the running recorders while it changes them.
    pRecorder->SetConfiguration(&m_Configuration);
    pRecorder->SetProtocolManagement(pHub);
    pRecorder->SetLocalDevice(pHub != nullptr && pHub->IsLocalDevice(iDeviceID));
    pRecorder->SetOnline(true);
    pRecorder->SetChannelsOpened(true);
    m_mapRecorders[iID] = pRecorder;
  }
  return iID;
}

void CMediaRecordersCollection::SendStreamingCommand(SCaptureDeviceCommand::ECommandType eType, int iDeviceID,
                                                     ESourceChannelType eChannel, int iIndex) {
  SCaptureDeviceCommand command;
  command.m_eType = eType;
  command.m_iDeviceID = iDeviceID;
  command.m_eMediaType = eChannel;
  command.m_iIndex = iIndex;
  SendCommand(command);
}

void CMediaRecordersCollection::SendCommand(SCaptureDeviceCommand& command) {
  // Registered with a hub as a local monitor: in this monitor's name, so
  // that answers find their way back.
  if (GetMessagingProtocol()) {
    (void)CMonitorBehaviorBase::SendCommandToDevice(command, true);
    return;
  }
  // Not registered as a monitor: the command goes straight to the hub, and without a hub it is
  // dropped.
  IRecorderHub* pHub = GetRecorderHub();
  if (pHub != nullptr) (void)pHub->SendCommandToDevice(command);
}

// Settles which channels to record, then reuses the recorder of exactly these channels or creates
// one, and adds the reasons. Returns the recording ID, or -1 when a known device status leaves no
// enabled channel of those asked for.
int CMediaRecordersCollection::SetupRecorder(const SCaptureDeviceCommand& command, unsigned int uReasons) {
  const int iDeviceID = command.m_iDeviceID;
  int iVideo = command.m_iVideoChannel;
  int iAudio = command.m_iAudioChannel;
  CCaptureDeviceStatus status;
  IRecorderHub* pHub = GetRecorderHub();
  // When the hub has no status for the device, the channels are taken as the command gives them.
  if (pHub != nullptr && pHub->GetDeviceStatus(iDeviceID, status)) {
    if (iVideo >= 0) {
      // A disabled video channel does not end the request if audio was asked for too: video 0
      // disabled with audio 3 enabled becomes a recording of audio 3 alone.
      if (!status.IsVideoChannelEnabled(iVideo)) {
        iVideo = -1;
        if (iAudio < 0) return -1;
      } else if (iAudio < 0) {
        // Video without an audio channel takes the one attached to it: video 2 with audio -1
        // becomes video 2 with audio 1 if channel 1 is attached. The check below then applies to
        // that channel as well.
        iAudio = status.GetVideoAttachedAudioChannelIndex(iVideo);
      }
    }
    if (iAudio >= 0 && !status.IsAudioChannelEnabled(iAudio)) {
      iAudio = -1;
      if (iVideo < 0) return -1;
    }
  }
  CStickyScope scope;
  // The lookup comes after the channels are settled. Done earlier, a repeated request for video 2
  // without audio would miss the running recording of video 2 with audio 1 and start a second one.
  CMediaRecorder* pRecorder = FindRecording(iDeviceID, iVideo, iAudio, scope);
  bool bCreated = false;
  if (pRecorder == nullptr) {
    CreateNewRecorder(iDeviceID, scope);
    pRecorder = static_cast<CMediaRecorder*>(scope.GetAs<CMediaRecorder>());
    bCreated = true;
  }
  // Has to be read before SetRecordingReasons, after which the manual bit is set in any case.
  const bool bManualChange =
      (uReasons & CMediaRecorder::RR_MANUAL) != 0 && (pRecorder->GetRecordingReasons() & CMediaRecorder::RR_MANUAL) == 0;
  const bool bChanged = pRecorder->SetRecordingReasons(uReasons);
  // Only a new recorder needs its channels set and the streams started; one that was found is
  // already receiving them.
  if (bCreated) {
    pRecorder->SetVideoChannel(iVideo);
    if (iVideo >= 0) SendStreamingCommand(SCaptureDeviceCommand::CMD_START_STREAMING, iDeviceID, SCT_VIDEO, iVideo);
    pRecorder->SetAudioChannel(iAudio);
    if (iAudio >= 0) SendStreamingCommand(SCaptureDeviceCommand::CMD_START_STREAMING, iDeviceID, SCT_AUDIO, iAudio);
  }
  // Reported after the channels are set, because the status sent to the hub lists them. A repeated
  // reason changes nothing and is not reported.
  if (bChanged) UpdateRecordingStatusChange(bManualChange);
  return pRecorder->GetRecordingID();
}

// Takes the reasons away and, when none is left, removes the recorder from the map and hands the
// map's reference to the caller, who must release it. Null means an unknown ID or a recording that
// goes on: with motion and manual set, removing motion leaves it in the map.
CMediaRecorder* CMediaRecordersCollection::DetachRecorder(int iRecordingID, bool bReport, unsigned int uReasons) {
  CStickyScope scope;
  {
    CMutexProtection lock(m_mtxRecorders);
    auto it = m_mapRecorders.find(iRecordingID);
    if (it == m_mapRecorders.end()) return nullptr;
    CMediaRecorder* pRecorder = it->second;
    pRecorder->UnsetRecordingReasons(uReasons);
    if (pRecorder->GetRecordingReasons() == 0) {
      m_mapRecorders.erase(it);
      return pRecorder;
    }
    if (!bReport) return nullptr;
    scope.Assign(pRecorder);
  }
  // The recording goes on with fewer reasons. The report is sent after the lock is released, since
  // it calls the hub.
  UpdateRecordingStatusChange((uReasons & CMediaRecorder::RR_MANUAL) != 0);
  return nullptr;
}

// True only if the recording has ended; false also when other reasons keep it going. With bReport
// false the caller sends the status itself, as HandleConfigurationChange does once for several
// stops.
bool CMediaRecordersCollection::StopRecording(int iRecordingID, bool bReport, unsigned int uReasons) {
  CMediaRecorder* pRecorder = DetachRecorder(iRecordingID, bReport, uReasons);
  if (pRecorder == nullptr) return false;
  if (bReport) UpdateRecordingStatusChange((uReasons & CMediaRecorder::RR_MANUAL) != 0);
  const int iDeviceID = pRecorder->GetDeviceID();
  const int iVideo = pRecorder->GetVideoChannel();
  const int iAudio = pRecorder->GetAudioChannel();
  CStickyScope other;
  // The recorder has already left the map, so a hit here is another recording that still needs the
  // stream. If video 2 with audio 1 ends while video 2 alone is still recorded, only audio 1 is
  // stopped.
  if (iVideo >= 0 && FindVideoRecording(iDeviceID, iVideo, other) == nullptr) {
    SendStreamingCommand(SCaptureDeviceCommand::CMD_STOP_STREAMING, iDeviceID, SCT_VIDEO, iVideo);
  }
  if (iAudio >= 0 && FindAudioRecording(iDeviceID, iAudio, other) == nullptr) {
    SendStreamingCommand(SCaptureDeviceCommand::CMD_STOP_STREAMING, iDeviceID, SCT_AUDIO, iAudio);
  }
  // Gives up the reference taken over from the map. It comes last because the recorder may be
  // destroyed here; the device and channels were read before.
  pRecorder->Release();
  return true;
}

// Ends the given reasons after the configured time that follows an event. The params must be one
// of the members from GetTaskParams, because their address is kept by the task.
void CMediaRecordersCollection::ScheduleRecordingStop(CMediaRecorder* pRecorder, const SRecordingTaskParams& params) {
  if (pRecorder == nullptr) return;
  long long llDelaySeconds = 0;
  // Params that include the manual reason keep a delay of 0 and stop as soon as the scheduler runs
  // the task. Others wait: 60 seconds become 60000000 in the call to Schedule.
  if ((params.m_uReasons & CMediaRecorder::RR_MANUAL) == 0) {
    {
      CMutexProtection lock(m_mtxConfiguration);
      llDelaySeconds = m_Configuration.m_iRecordingEventTime;
    }
    if (llDelaySeconds <= 0) {
      // No post-event time: the recording goes on as a manual one.
      const bool bManual = pRecorder->SetRecordingReasons(CMediaRecorder::RR_MANUAL);
      // The manual reason is set first, so the recorder is at no moment without a reason; a stop
      // in another thread could otherwise find none left and end it.
      const bool bLost = pRecorder->UnsetRecordingReasons(params.m_uReasons);
      if (bManual || bLost) UpdateRecordingStatusChange(bManual);
      return;
    }
  }
  IRecorderHub* pHub = GetRecorderHub();
  IScheduler* pScheduler = pHub ? pHub->GetLocalStorageScheduler() : nullptr;
  if (pScheduler == nullptr) return;
  // The task carries the ID and not the pointer, so a recorder that has gone by the time it runs
  // is simply not found.
  const int iID = pRecorder->GetRecordingID();
  // A renewed stop replaces the pending one of the same recording and
  // reasons, so cancelling it on a new trigger cancels the only one.
  SRecordingTaskParams* pParams = const_cast<SRecordingTaskParams*>(&params);
  (void)pScheduler->RemoveTask(nullptr, &CMediaRecordersCollection::StopRecordingTime, pParams, iID);
  (void)pScheduler->Schedule(llDelaySeconds * 1000000LL, "stop recording", nullptr,
                             &CMediaRecordersCollection::StopRecordingTime, nullptr, pParams, iID);
}

// Must be called with the same params member that the stop was scheduled with. A pending stop of
// the same recording for other reasons stays in place.
void CMediaRecordersCollection::AbortScheduleRecordingStop(int iRecordingID, const SRecordingTaskParams& params) {
  IRecorderHub* pHub = GetRecorderHub();
  IScheduler* pScheduler = pHub ? pHub->GetLocalStorageScheduler() : nullptr;
  if (pScheduler == nullptr) return;
  (void)pScheduler->RemoveTask(nullptr, &CMediaRecordersCollection::StopRecordingTime,
                               const_cast<SRecordingTaskParams*>(&params), iRecordingID);
}

// Runs on the scheduler, with the recording ID in iParam. Only the reasons in the params are
// removed, so a recording that has gained another reason in the meantime goes on.
void CMediaRecordersCollection::StopRecordingTime(IScheduler*, void* pContext, int iParam, bool&) {
  const SRecordingTaskParams* pParams = static_cast<const SRecordingTaskParams*>(pContext);
  if (pParams && pParams->m_pCollection) pParams->m_pCollection->StopRecording(iParam, true, pParams->m_uReasons);
}

// The map is emptied in one step and the recorders are released without the lock, as a release may
// destroy a recorder. Unlike StopRecording, this sends no stop commands and no status.
void CMediaRecordersCollection::StopAllRecordings() {
  std::map<int, CMediaRecorder*> mapRecorders;
  {
    CMutexProtection lock(m_mtxRecorders);
    mapRecorders.swap(m_mapRecorders);
  }
  for (auto& entry : mapRecorders) entry.second->Release();
}

// ---- Media -----------------------------------------------------------------------------------

void CMediaRecordersCollection::HandleMediaPacket(SMediaPacket const& packet) {
  // Without a ring the packet is filed on the calling thread. With a ring it is only copied here,
  // and the time for the disk falls on the scheduler.
  bool bRing = false;
  {
    CMutexProtection lock(m_mtxRecorders);
    bRing = static_cast<bool>(m_pRing);
  }
  if (!bRing) {
    FileMediaPacket(packet);
  } else if (ShouldPacketBeRecorded(packet)) {
    // Reached only for packets that some recorder wants, so the others take up no space in the
    // ring.
    BufferMediaPacket(packet);
  }
}

bool CMediaRecordersCollection::ShouldPacketBeRecorded(const SMediaPacket& packet) {
  CMutexProtection lock(m_mtxRecorders);
  for (const auto& entry : m_mapRecorders) {
    if (entry.second->IsPacketForThisRecorder(packet)) return true;
  }
  return false;
}

// Takes m_mtxRecorders to copy the logger, and sends without it. The severity is checked first, so
// that no message is built for nothing.
void CMediaRecordersCollection::LogRing(IBaseLogger::Severity eSeverity, const wchar_t* wszText,
                                        std::initializer_list<std::pair<const wchar_t*, int>> parameters) {
  CStickyPtr<IXMLLogger> pLogger;
  {
    CMutexProtection lock(m_mtxRecorders);
    pLogger = m_pLogger;
  }
  if (!mu::IsLoggerAccepting(pLogger.Get(), eSeverity)) return;
  CXMLLogMessage message(wszText);
  for (const auto& parameter : parameters) message.AddParameter(parameter.first, parameter.second);
  message.Send(pLogger.Get(), eSeverity);
}

void CMediaRecordersCollection::BufferMediaPacket(const SMediaPacket& packet) {
  if (packet.iDataLength <= 0 || packet.pData == nullptr) return;
  // Failures are noted in these variables and logged after the lock is released, so that the
  // logger is not called under it.
  bool bLogFailure = false;
  int iAvailable = 0;
  bool bCommitFailed = false;
  const int iBlock = mu::RingBlockSize(packet);
  {
    CMutexProtection lock(m_mtxRecorders);
    IScheduler* pScheduler = m_pHub ? m_pHub->GetLocalStorageScheduler() : nullptr;
    // Without a scheduler nothing would empty the ring, so the packet is not put in.
    if (!m_pRing || pScheduler == nullptr) return;
    void* pBlock = m_pRing->AllocateBlock(iBlock);
    if (pBlock == nullptr) {
      // Only the first of a run of failures is logged: with a full ring and 100 packets refused
      // there is one message. The next successful allocation turns reporting on again.
      if (m_bBufferFailureReporting) {
        bLogFailure = true;
        iAvailable = m_pRing->GetLargestAvailableBlockSizeToWrite();
        m_bBufferFailureReporting = false;
      }
    } else {
      m_bBufferFailureReporting = true;
      // The block holds the packet record followed directly by the payload. The pointer is cleared
      // in the copy, as it refers to the caller's data, which may be gone when the job reads the
      // block.
      SMediaPacket record = packet;
      record.pData = nullptr;
      std::memcpy(pBlock, &record, sizeof(record));
      std::memcpy(static_cast<uint8_t*>(pBlock) + sizeof(record), packet.pData,
                  static_cast<size_t>(packet.iDataLength));
      if (!m_pRing->CommitWrittenBlock(pBlock, iBlock)) {
        bCommitFailed = true;
      } else if (!m_bFileJobPending) {
        // One pending job serves all packets in the ring, so those that follow do not schedule
        // another.
        m_bFileJobPending = true;
        if (!pScheduler->Schedule(0, "file media packet", nullptr, &CMediaRecordersCollection::TimeToFileMediaPackets,
                                  nullptr, this, 0)) {
          // The packet stays in the ring, and the next one buffered tries again to schedule the
          // job.
          m_bFileJobPending = false;
        }
      }
    }
  }
  if (bLogFailure) {
    LogRing(IBaseLogger::Warning, L"Cannot buffer media packet for recording",
            {{L"Allocation size", iBlock}, {L"Available size", iAvailable}});
  }
  if (bCommitFailed) {
    LogRing(IBaseLogger::Error, L"Recording block buffer commit failure", {{L"Allocation Size", iBlock}});
  }
}

void CMediaRecordersCollection::TimeToFileMediaPackets(IScheduler*, void* pContext, int, bool& bReschedule) {
  CMediaRecordersCollection* pThis = static_cast<CMediaRecordersCollection*>(pContext);
  pThis->FileNextBufferedMediaPackets();
  // While the ring still holds packets the job comes again, so none waits
  // for the next packet to arrive.
  CMutexProtection lock(pThis->m_mtxRecorders);
  // The queue is checked and the flag cleared under the lock that BufferMediaPacket holds while
  // committing. A packet arriving at this moment is either seen here or finds the flag cleared and
  // schedules a new job.
  if (pThis->m_pRing && pThis->m_pRing->GetReadQueueLength() > 0) {
    bReschedule = true;
  } else {
    pThis->m_bFileJobPending = false;
  }
}

int CMediaRecordersCollection::FileNextBufferedMediaPackets() {
  // This reference of its own keeps the ring alive while packets are filed, even if the collection
  // drops it meanwhile.
  CStickyPtr<CSafeStreamBuffer> pRing;
  {
    CMutexProtection lock(m_mtxRecorders);
    pRing = m_pRing;
  }
  if (!pRing) return 0;
  const int iHeader = static_cast<int>(sizeof(SMediaPacket));
  int iFiled = 0;
  // At most ten packets are filed in a run, so that other tasks of the scheduler get their turn:
  // 25 waiting packets take three runs.
  for (int i = 0; i < 10; ++i) {
    SMediaPacket packet;
    int iReadable = 0;
    // Looks at the head without taking it, for the size that the messages below report.
    if (pRing->PollBlockToRead(iReadable) == nullptr) break;
    const EPacketTakeResult eResult = mu::TakeMediaPacket(*pRing.Get(), packet);
    if (eResult == EPacketTakeResult::Empty) break;
    if (eResult != EPacketTakeResult::Taken) {
      // Every malformed head resets the ring: its packets are lost, the
      // ones behind it can be trusted no more.
      if (eResult == EPacketTakeResult::ShorterThanRecord) {
        LogRing(IBaseLogger::Error, L"Cannot extract media packet from recording buffer",
                {{L"Available", iReadable}, {L"Header size", iHeader}});
      } else if (eResult == EPacketTakeResult::NoPayload) {
        LogRing(IBaseLogger::Error, L"Negative media packet data length -> Reset buffer",
                {{L"Data length", packet.iDataLength}});
      } else {
        LogRing(IBaseLogger::Warning, L"Available read size for recording media packet too small -> Reset buffer",
                {{L"Available", iReadable}, {L"Header size", iHeader}, {L"Data length", packet.iDataLength}});
      }
      pRing->Reset();
      break;
    }
    // Filed before the block is given back, so that the ring cannot reuse the space while the
    // recorders read the payload.
    FileMediaPacket(packet);
    (void)mu::ReleaseMediaPacket(*pRing.Get(), packet);
    ++iFiled;
  }
  return iFiled;
}

// Tells the hub that the storage is faulty or full after a failed write that removing old files
// did not cure.
void CMediaRecordersCollection::ReportWriteFailure() {
  IRecorderHub* pHub = GetRecorderHub();
  if (pHub == nullptr) return;
  // Only a working storage changes its state here; any other state was set before and is kept.
  const EStorageFunctionalState eNow = pHub->GetStorageFunctionalState();
  if (eNow != SFS_OK && eNow != SFS_LIMITED) return;
  std::wstring wsRoot;
  {
    CMutexProtection lock(m_mtxConfiguration);
    wsRoot = m_Configuration.GetRootDir(FTC_RECORDING);
  }
  if (wsRoot.empty()) return;
  EStorageFunctionalState eState = SFS_FAULTY;
  unsigned long long ullTotal = 0, ullFree = 0;
  // Full means that less than 1/256 of the disk is free: with 25600000000 bytes in total, less
  // than 100000000. If the space cannot be read, the state stays faulty.
  if (mu::GetDiskSpaceAvailable(mu::UnitPath(wsRoot).c_str(), ullTotal, ullFree) && (ullTotal >> 8) > ullFree) {
    eState = SFS_FULL;
  }
  pHub->SetStorageFunctionalState(eState);
}

// Passes the packet to each recorder it belongs to. A positive result is the bytes written and
// counts towards the next removal of old files, a negative one is a failed write, and 0 needs no
// action.
void CMediaRecordersCollection::FileMediaPacket(const SMediaPacket& packet) {
  SMediaRecordersVector vRecorders;
  ToVectorByPacket(packet, vRecorders);
  for (size_t i = 0; i < vRecorders.Size(); ++i) {
    CMediaRecorder* pRecorder = vRecorders[i];
    const int iResult = pRecorder->HandleMediaPacket(packet);
    bool bDeleteOldFiles = false;
    long long llSplit = 0;
    {
      // The settings are locked only for this copy, not during the write or the removal, both of
      // which can take long.
      CMutexProtection lock(m_mtxConfiguration);
      bDeleteOldFiles = m_Configuration.m_bDeleteOldFiles;
      llSplit = m_Configuration.m_llFileSizeSplitThreshold;
    }
    if (iResult > 0) {
      m_llBytesRecorded += iResult;
      // The new sum since the last removal. With a split size of 50000000 the sum may reach that
      // value, and the first packet beyond it starts a removal and sets the count back to 0.
      const long long llSince = m_llBytesSinceRemoval += iResult;
      if (bDeleteOldFiles && llSplit > 0 && llSince > llSplit) {
        m_llBytesSinceRemoval = 0;
        RemoveOldFilesIfNeeded();
      }
    } else if (iResult < 0) {
      if (bDeleteOldFiles) {
        m_llBytesSinceRemoval = 0;
        int iRemoved = 0;
        {
          CMutexProtection lock(m_mtxRemover);
          if (m_pRemover) iRemoved = m_pRemover->RemoveOldFiles();
        }
        if (iRemoved > 0) {
          // Space was gained, so the files are closed and the mark of a failed creation is
          // cleared, which lets later packets start afresh. The failure is not reported; this
          // packet is not written again.
          pRecorder->CloseInternalFiles();
          pRecorder->ClearCreateFailed();
          continue;
        }
      }
      // Reached when removal is switched off, no remover is set, or it found nothing to remove.
      ReportWriteFailure();
    }
  }
}

// Sizes from 0 to MAX_BUFFER_SIZE are accepted; 0 removes the ring, so that packets are filed
// directly again.
bool CMediaRecordersCollection::SetRecordingBuffer(int iSize) {
  CMutexProtection lock(m_mtxRecorders);
  if (iSize < 0 || iSize > MAX_BUFFER_SIZE) return false;
  if (iSize == 0) {
    if (!m_pRing) return true;
    // Removing the ring now would lose the packets in it, so the request is refused until the job
    // has emptied it.
    if (m_pRing->GetReadQueueLength() > 0) return false;
    m_pRing.Reset();
    return true;
  }
  const bool bNew = !m_pRing;
  if (bNew) m_pRing.Reset(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>());
  const bool bSized = m_pRing->SetBufferSize(iSize);
  // A new ring that got no size is dropped again; otherwise HandleMediaPacket would choose it over
  // filing directly.
  if (!bSized && bNew) m_pRing.Reset();
  return bSized;
}

void CMediaRecordersCollection::SetRecordingBuffer() {
  int iSize = 0;
  {
    // Released before the other overload takes m_mtxRecorders. ChangeConfiguration takes the two
    // locks in the opposite order, so holding this one here could end in a deadlock.
    CMutexProtection lock(m_mtxConfiguration);
    iSize = m_Configuration.m_iBufferSize;
  }
  (void)SetRecordingBuffer(iSize);
}

CSafeStreamBuffer* CMediaRecordersCollection::GetRecordingBuffer(CStickyScope& scope) {
  CMutexProtection lock(m_mtxRecorders);
  scope.Assign(m_pRing.Get());
  return m_pRing.Get();
}

// ---- Files and state -------------------------------------------------------------------------

void CMediaRecordersCollection::CloseAllInternalFiles(bool bNow) {
  SMediaRecordersVector vRecorders;
  Snapshot(vRecorders);
  for (size_t i = 0; i < vRecorders.Size(); ++i) {
    // Either closes the files on this thread or only marks the recorder and leaves the closing to
    // it.
    if (bNow) {
      vRecorders[i]->CloseInternalFiles(true);
    } else {
      vRecorders[i]->SetClosePending();
    }
  }
}

// The result is the number of recorders asked to flush, not the number of files written.
int CMediaRecordersCollection::FlushAllFilesCount() {
  SMediaRecordersVector vRecorders;
  Snapshot(vRecorders);
  for (size_t i = 0; i < vRecorders.Size(); ++i) (void)vRecorders[i]->FlushFiles();
  return static_cast<int>(vRecorders.Size());
}

void CMediaRecordersCollection::FlushAllFiles() { (void)FlushAllFilesCount(); }

// A null directory or name is treated as empty. SetRootDirectory relies on this answer to keep
// open files out of its repair.
bool CMediaRecordersCollection::IsWritingFile(const wchar_t* wszDirectory, const wchar_t* wszFileName) {
  SMediaRecordersVector vRecorders;
  Snapshot(vRecorders);
  const std::wstring wsDirectory = wszDirectory ? wszDirectory : L"";
  const std::wstring wsName = wszFileName ? wszFileName : L"";
  for (size_t i = 0; i < vRecorders.Size(); ++i) {
    if (vRecorders[i]->IsWritingFile(wsDirectory, wsName)) return true;
  }
  return false;
}

bool CMediaRecordersCollection::GetStatus(SMediaRecorderStatus& status) {
  status.m_vRecordings.clear();
  CMutexProtection lock(m_mtxRecorders);
  for (const auto& entry : m_mapRecorders) {
    SMediaRecorderStatus::SRecordingEntry row;
    row.m_iIdentifier = entry.first;
    row.m_iDeviceID = entry.second->GetDeviceID();
    row.m_iVideoChannelIndex = entry.second->GetVideoChannel();
    row.m_iAudioChannelIndex = entry.second->GetAudioChannel();
    // Manual is reported even if the recording has other reasons as well.
    row.m_bManual = (entry.second->GetRecordingReasons() & CMediaRecorder::RR_MANUAL) != 0;
    status.m_vRecordings.push_back(row);
  }
  return true;
}

// Sends the complete list of recordings, not just the changed one. GetStatus has released the lock
// before the hub is called.
void CMediaRecordersCollection::UpdateRecordingStatusChange(bool bManual) {
  IRecorderHub* pHub = GetRecorderHub();
  if (pHub == nullptr) return;
  SMediaRecorderStatus status;
  GetStatus(status);
  pHub->DistributeRecordingStatusChange(status, bManual);
}

int CMediaRecordersCollection::ReportState(char* szBuffer, int iSize) {
  if (szBuffer == nullptr || iSize <= 0) return 0;
  CMutexProtection lock(m_mtxRecorders);
  if (m_mapRecorders.empty()) {
    const int iLength = std::snprintf(szBuffer, static_cast<size_t>(iSize), "No recordings.\r\n");
    // snprintf returns the length it wanted, so a cut text is counted as it stands in the buffer:
    // the 16 characters in a buffer of 10 give 9.
    return iLength < 0 ? 0 : (iLength < iSize ? iLength : iSize - 1);
  }
  szBuffer[0] = '\0';
  int iWritten = 0;
  for (const auto& entry : m_mapRecorders) {
    const int iLength = entry.second->ReportState(szBuffer + iWritten, iSize - iWritten);
    // An entry that does not fit is not counted, and the next recorder writes over it.
    if (iLength > 0 && iLength < iSize - iWritten) iWritten += iLength;
  }
  return iWritten;
}

// Applies changed settings to the running recordings: each recorder is told, reasons that are no
// longer allowed are taken away, then old files and the ring are dealt with. The stops are silent,
// and a single status at the end covers them.
void CMediaRecordersCollection::HandleConfigurationChange() {
  SMediaRecordersVector vRecorders;
  Snapshot(vRecorders);
  bool bRecordIfMotion = true, bAudioOnAlarm = false, bVideoOnAlarm = false, bDeleteOldFiles = false;
  {
    CMutexProtection lock(m_mtxConfiguration);
    bRecordIfMotion = m_Configuration.m_bRecordIfMotionDetected;
    bAudioOnAlarm = m_Configuration.m_bRecordAudioOnAlarm;
    bVideoOnAlarm = m_Configuration.m_bRecordVideoOnAlarm;
    bDeleteOldFiles = m_Configuration.m_bDeleteOldFiles;
  }
  bool bChanged = false;
  for (size_t i = 0; i < vRecorders.Size(); ++i) {
    CMediaRecorder* p = vRecorders[i];
    p->HandleConfigurationChange();
    if ((p->GetRecordingReasons() & CMediaRecorder::RR_MOTION) && !bRecordIfMotion) {
      bChanged = true;
      // Goes on to the next recorder only if this one ended. With other reasons left the result is
      // false, and the alarm settings are still checked.
      if (StopRecording(p->GetRecordingID(), false, CMediaRecorder::RR_MOTION)) continue;
    }
    const unsigned int uAlarm = CMediaRecorder::RR_INPUT_ALARM | CMediaRecorder::RR_GEOFENCE;
    // The audio setting governs only recordings without video. One with video 0 and audio 1
    // depends on the video setting alone.
    if ((p->GetRecordingReasons() & uAlarm) &&
        ((!bAudioOnAlarm && p->GetAudioChannel() >= 0 && p->GetVideoChannel() < 0) ||
         (!bVideoOnAlarm && p->GetVideoChannel() >= 0))) {
      bChanged = true;
      (void)StopRecording(p->GetRecordingID(), false, uAlarm);
    }
  }
  if (bDeleteOldFiles) RemoveOldFilesIfNeeded();
  SetRecordingBuffer();
  if (bChanged) UpdateRecordingStatusChange(false);
}

// The setting is read and its lock released before the remover runs, so the settings stay
// available during a long removal.
void CMediaRecordersCollection::RemoveOldFilesIfNeeded() {
  bool bDelete = false;
  {
    CMutexProtection lock(m_mtxConfiguration);
    bDelete = m_Configuration.m_bDeleteOldFiles;
  }
  if (!bDelete) return;
  CMutexProtection lock(m_mtxRemover);
  if (m_pRemover) (void)m_pRemover->RemoveOldFiles();
}

bool CMediaRecordersCollection::RemoveAllFiles(const std::wstring& wsPath, EFileTransferCategory eCategory) {
  CMutexProtection lock(m_mtxRemover);
  return m_pRemover && m_pRemover->RemoveAllFiles(wsPath, eCategory);
}

bool CMediaRecordersCollection::ExtractMediaSection(const SCaptureDeviceCommand& command, SMonitorMessage& answer) {
  CMediaRecorderConfiguration configuration;
  {
    CMutexProtection lock(m_mtxConfiguration);
    // The extraction works on a copy, so the settings are not locked while media is read.
    configuration = m_Configuration;
  }
  return CMediaRecorder::ExtractMediaSection(command, configuration, answer);
}

int CMediaRecordersCollection::GetNumFilesDeleted() {
  CMutexProtection lock(m_mtxRemover);
  return m_pRemover ? m_pRemover->GetNumFilesDeleted() : 0;
}

int CMediaRecordersCollection::CalculateTotalBitrate() {
  SMediaRecordersVector vRecorders;
  Snapshot(vRecorders);
  IRecorderHub* pHub = GetRecorderHub();
  int iTotal = 0;
  // Without a hub the loop does not run and the total is 0. A device whose status the hub cannot
  // give adds nothing.
  for (size_t i = 0; pHub && i < vRecorders.Size(); ++i) {
    CMediaRecorder* p = vRecorders[i];
    CCaptureDeviceStatus status;
    if (!pHub->GetDeviceStatus(p->GetDeviceID(), status)) continue;
    const int iVideo = p->GetVideoChannel();
    if (iVideo >= 0 && status.IsVideoChannelEnabled(iVideo)) {
      // A local device with more than one encoder for the channel records its own stream, so that
      // stream's bitrate counts; otherwise the recording uses the broadcast stream.
      const EMediaStreamDestination eDestination =
          (p->IsLocalDevice() && !status.IsSingleVideoChannelEncoder(iVideo)) ? MSD_RECORDING : MSD_BROADCAST;
      iTotal += status.GetVideoBitrate(iVideo, eDestination);
    }
    const int iAudio = p->GetAudioChannel();
    if (iAudio >= 0 && status.IsAudioChannelEnabled(iAudio)) iTotal += status.GetAudioBitrate(iAudio);
  }
  return iTotal;
}

void CMediaRecordersCollection::AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) {
  SMediaRecordersVector vRecorders;
  Snapshot(vRecorders);
  // The recorders take the status at once on the calling thread; the job scheduled afterwards gets
  // only the device ID.
  for (size_t i = 0; i < vRecorders.Size(); ++i) vRecorders[i]->HandleDeviceStatusUpdate(status);
  (void)ScheduleTriggerJob("accept device status in recorders collection", &CMediaRecordersCollection::StatusJob,
                           &CMediaRecordersCollection::GeneralScheduledTaskAbort, nullptr, status.m_iDeviceID);
}

// The order matters: recordings end first, then the tasks that point into this object are removed,
// and only then is the hub, which provides the scheduler, let go.
void CMediaRecordersCollection::ReleaseAllResources() {
  StopAllRecordings();
  IScheduler* pScheduler = nullptr;
  {
    CMutexProtection lock(m_mtxRecorders);
    // Only fetched under the lock. The tasks take m_mtxRecorders themselves, so they are removed
    // with it released.
    pScheduler = m_pHub ? m_pHub->GetLocalStorageScheduler() : nullptr;
  }
  if (pScheduler != nullptr) {
    (void)pScheduler->RemoveTask(nullptr, &CMediaRecordersCollection::StopRecordingTime);
    (void)pScheduler->RemoveTask(nullptr, &CMediaRecordersCollection::TimeToFileMediaPackets);
    (void)pScheduler->RemoveTask(nullptr, &CMediaRecordersCollection::StatusJob);
    (void)pScheduler->RemoveTask(nullptr, &CMediaRecordersCollection::EventJob);
    (void)pScheduler->RemoveTask(nullptr, &CMediaRecordersCollection::DisconnectionJob);
    (void)pScheduler->RemoveTask(nullptr, &CMediaRecordersCollection::FirstLocationJob);
    (void)pScheduler->RemoveTask(nullptr, &CMediaRecordersCollection::GeoFencesJob);
    (void)pScheduler->RemoveTask(nullptr, &CMediaRecordersCollection::DynamicPortsJob);
  }
  {
    CMutexProtection lockRemover(m_mtxRemover);
    m_pRemover.reset();
  }
  CMutexProtection lock(m_mtxRecorders);
  // The job was removed above. Were the flag left set, BufferMediaPacket would not schedule
  // another if the collection is used again.
  m_bFileJobPending = false;
  m_pRing.Reset();
  m_pHub.Reset();
  m_pLogger.Reset();
  CMonitorBehaviorBase::ReleaseResources();
}

// ---- Settings --------------------------------------------------------------------------------

void CMediaRecordersCollection::ResetConfiguration() {
  CMutexProtection lock(m_mtxConfiguration);
  CMediaRecorderConfiguration fresh;
  // The two roots are carried over, so the storage stays where it is; all other fields get their
  // defaults, which includes a size split of 0.
  fresh.m_wsRootDirectory.swap(m_Configuration.m_wsRootDirectory);
  fresh.m_wsDownloadsRootDirectory.swap(m_Configuration.m_wsDownloadsRootDirectory);
  m_Configuration = std::move(fresh);
}

void CMediaRecordersCollection::ChangeConfiguration(
    const std::function<void(CMediaRecorderConfiguration&)>& fnChange) {
  // The recorders read the configuration under their own locks: the map's
  // lock keeps new ones out, each running one is held in the map's order,
  // and this lock, a leaf, comes last.
  CMutexProtection recorders(m_mtxRecorders);
  std::vector<CMediaRecorder*> vRecorders;
  vRecorders.reserve(m_mapRecorders.size());
  for (const auto& entry : m_mapRecorders) vRecorders.push_back(entry.second);
  // Calls itself once per recorder, each time inside the lock of the one before. With three
  // recorders, fnHold(3) runs the change with all three held, and the locks are released in
  // reverse order on the way back; with none, the change runs at once.
  std::function<void(size_t)> fnHold = [&](size_t i) {
    if (i < vRecorders.size()) {
      vRecorders[i]->RunWithRecorderLocked([&] { fnHold(i + 1); });
      return;
    }
    CMutexProtection lock(m_mtxConfiguration);
    // Packets cannot reach the recorders until this returns, so the change should be short.
    fnChange(m_Configuration);
  };
  fnHold(0);
}

bool CMediaRecordersCollection::IsRecordingEvents() {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.m_bRecordEvents;
}

bool CMediaRecordersCollection::IsRecordingLocations() {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.m_bRecordLocations;
}

bool CMediaRecordersCollection::IsRecordingMediaTraffic() {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.m_bRecordMediaTraffic;
}

bool CMediaRecordersCollection::HasSeparateDownloadsDirectory() {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.HasSeparateDownloadsDirectory();
}

bool CMediaRecordersCollection::HasSeparateDeviceFolders() {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.m_bSeparateDeviceFolders;
}

void CMediaRecordersCollection::SetRootDirectory(const std::wstring& wsRoot) {
  {
    // Held only for the assignment. The completion of files below can take long, and its callback
    // takes m_mtxRecorders, which must not be requested while this lock is held.
    CMutexProtection lock(m_mtxConfiguration);
    m_Configuration.m_wsRootDirectory = wsRoot;
  }
  // The files a kill or a power cut left open under the root (the same
  // path may hold another card now) are made whole before anything lists
  // them; those being written are left alone.
  const SOpenFilesCompletion done = CMediaRecorder::CompleteFilesLeftOpen(
      wsRoot, [this](const std::wstring& wsDirectory, const std::wstring& wsName) {
        return IsWritingFile(wsDirectory.c_str(), wsName.c_str());
      });
  // Nothing is logged when no file had been left open.
  if (done.iCompleted > 0 || done.iDamaged > 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Recording files left open under %ls: %d completed, %d damaged", wsRoot.c_str(), done.iCompleted,
                    done.iDamaged);
  }
}

// Returned by value, so the caller can use it, for instance for a slow mount, without holding the
// lock.
SRemoteFileSystem CMediaRecordersCollection::GetRemoteFileSystem() {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.m_RemoteFileSystem;
}

SFileEncryption CMediaRecordersCollection::GetFileEncryption() {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.m_Encryption;
}

// The lock covers the whole call, so the root and the device folder setting come from the same
// state of the settings.
bool CMediaRecordersCollection::GetDirectoryForTime(EFileTransferCategory eCategory, const mu::STimeComponents& tc,
                                                    int iDeviceID, std::wstring& wsRelative, std::wstring& wsFull) {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.GetDirectoryForTime(eCategory, tc, iDeviceID, wsRelative, wsFull);
}

std::wstring CMediaRecordersCollection::GetRootDirectory(EFileTransferCategory eCategory) {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.GetRootDir(eCategory);
}

// The media side of the board's capture device: the behaviour's decisions
// (start, stop, restart, parameter changes of video, audio and audio-out
// channels) passed to the video stream, the audio streams, the sound device
// and the media writer; media of external input streams forwarded into the
// media writer; local recording commands the unit sends itself; the
// temperature and ECG streams; the media writer's figures.
//
// Commands and jobs come on the main and the sending scheduler's threads,
// input streams on their receivers' threads, audio-out packets on the hub's
// thread. Channel status is read and changed under the behaviour's lock,
// the packets numbered by the input-stream numbering; every channel index from a
// peer or a receiver is checked against its count.
#include <cstdint>

#include "app/RecorderStorageSettings.h"
#include "recording/StorageManagementWebExtension.h"
#include "app/SensorExtensions.h"
#include "app/Gpio.h"
#include "app/HardwareContext.h"
#include "app/BoardMedia.h"
#include "web/streaming/GuestFraming.h"
#include "app/BoardMediaDevice.h"
#include "media/CodecEngine.h"
#include "platform/SoundMixer.h"
#include "app/RevarazCaptureDevice.h"
#include "core/FunctionState.h"
#include "core/SystemFunctions.h"
#include "core/TextLogger.h"
#include "core/XmlLogMessage.h"
#include "media/MediaPacketParser.h"
#include "media/MediaWriter.h"
#include "media/RevarazAudioOutStream.h"
#include "media/RevarazAudioStream.h"
#include "media/RevarazSound.h"
#include "media/VideoEncode.h"
#include "media/VideoCapture.h"
#include "media/VideoEncode.h"
#include "media/VideoStream.h"
#include "media/VideoWrite.h"

namespace {

// The change-mask bits of the channel parameter operations.
constexpr unsigned int kFrameRateOrBitrate = 0x0001;  // audio: bitrate
// Tested in both directions: an input's rate is copied to its audio-out channel and an audio-out
// rate to the inputs. Either way it also leads to ApplySoundParameters, because the hardware has
// to be set again.
constexpr unsigned int kSampleRate = 0x0008;
constexpr unsigned int kMotionDetection = 0x0040;
constexpr unsigned int kNumberOfChannels = 0x0200;
constexpr unsigned int kEnabled = 0x0400;
constexpr unsigned int kStreamParams = 0x3007;  // frame rate, bitrate, size, sync, single encoder
// A subset of kStreamParams. The remainder is 0x0003, so a mask of 0x0001 or 0x0002 is passed to
// the video stream as a light change, while 0x0004, 0x1000 or 0x2000 makes it a full one.
constexpr unsigned int kFullParams = 0x3004;    // those that rebuild the encoder
// Has an effect only next to a kStreamParams bit, since ApplyVideoChannelParams tests it inside
// that branch.
constexpr unsigned int kRestoreParams = 0x4000;

// The sign is tested first, so a negative index never reaches the size_t casts that callers make
// after this check. An empty vector refuses every index.
template <typename V>
bool InRange(const V& v, int iIndex) {
  return iIndex >= 0 && iIndex < static_cast<int>(v.size());
}

// The text goes through "%s", so a percent sign in it is printed and not taken as a format.
void Log2(const char* szText) { LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s", szText); }

}  // namespace

// ---- Video channels -----------------------------------------------------------------------------

bool CRevarazCaptureDevice::StartStreamingVideo(int iChannelIndex) {
  FUNC_STATE_ENTRY("DCD::StSV");
  FUNC_STATE_PARAM(iChannelIndex);
  bool bResult = false;
  bool bStarted = false;
  // The lambda only decides and marks the channel; the calls to the numbering and the video stream
  // follow after it returns. bResult without bStarted means the channel was already streaming,
  // which counts as success. An index out of range or a disabled channel gives false.
  ChangeRecords([&](SBehaviourRecords& records) {
    auto& v = records.m_Status.m_vVideoChannels;
    if (!InRange(v, iChannelIndex)) return;
    auto& channel = v[static_cast<size_t>(iChannelIndex)];
    if (!channel.m_bEnabled) return;
    bResult = true;
    if (channel.m_bStreaming) return;
    channel.m_bStreaming = true;
    bStarted = true;
  });
  if (!bStarted) return bResult;
  // Reached only when the channel goes from stopped to streaming. A repeated start returns
  // earlier, so it cannot reset the packet numbers of a channel that is already running.
  m_pMedia->m_pInputNumbering->ResetCounter(SCT_VIDEO, iChannelIndex);
  if (m_pMedia->m_pVideoStream) m_pMedia->m_pVideoStream->StartStreaming();
  return true;
}

// Stopping is idempotent: an unknown index or a channel that is not streaming also returns true.
// The video stream is told only when this call really cleared the flag.
bool CRevarazCaptureDevice::StopStreamingVideo(int iChannelIndex) {
  FUNC_STATE_ENTRY("DCD::SpSV");
  FUNC_STATE_PARAM(iChannelIndex);
  bool bStopped = false;
  ChangeRecords([&](SBehaviourRecords& records) {
    auto& v = records.m_Status.m_vVideoChannels;
    if (!InRange(v, iChannelIndex) || !v[static_cast<size_t>(iChannelIndex)].m_bStreaming) return;
    v[static_cast<size_t>(iChannelIndex)].m_bStreaming = false;
    bStopped = true;
  });
  if (bStopped && m_pMedia->m_pVideoStream) m_pMedia->m_pVideoStream->StopStreaming();
  return true;
}

// The streaming flag is left as it is; a running channel is passed to ChangeParams with true, the
// value ApplyVideoChannelParams uses for a full change. A stopped channel needs nothing and still
// gives true.
bool CRevarazCaptureDevice::RestartStreamingVideo(int iChannel) {
  bool bStreaming = false;
  ReadRecords([&](const SBehaviourRecords& r) { bStreaming = r.m_Status.IsVideoChannelStreaming(iChannel); });
  if (bStreaming && m_pMedia->m_pVideoStream) m_pMedia->m_pVideoStream->ChangeParams(iChannel, true);
  return true;
}

// Marks all startable channels in one change of the records, then resets their counters, then
// starts the video stream once for the whole group. Indexes that are out of range, disabled or
// already streaming are skipped without failing the rest.
bool CRevarazCaptureDevice::StartStreamingMultipleVideoChannels(const std::vector<int>& vChannels) {
  FUNC_STATE_ENTRY("DCD::StSMVC");
  std::vector<int> vStarted;
  ChangeRecords([&](SBehaviourRecords& records) {
    auto& v = records.m_Status.m_vVideoChannels;
    for (const int i : vChannels) {
      if (!InRange(v, i)) continue;
      auto& channel = v[static_cast<size_t>(i)];
      if (!channel.m_bEnabled || channel.m_bStreaming) continue;
      // Setting the flag inside the loop also removes duplicates: for {0, 0, 1} with both channels
      // enabled and stopped, the second 0 is found streaming and vStarted becomes {0, 1}.
      channel.m_bStreaming = true;
      vStarted.push_back(i);
    }
  });
  // False means that this call started nothing, which includes the case where every requested
  // channel was already streaming. StartStreamingVideo answers true in that case.
  if (vStarted.empty()) return false;
  for (const int i : vStarted) m_pMedia->m_pInputNumbering->ResetCounter(SCT_VIDEO, i);
  if (m_pMedia->m_pVideoStream) m_pMedia->m_pVideoStream->StartStreaming();
  // The behaviour reads the result as the number of channels set.
  return !vStarted.empty();
}

// A channel that is not streaming is passed over and still reported as success, so callers need
// not check the state first.
bool CRevarazCaptureDevice::RefreshVideoEncoder(int iChannel, EMediaStreamDestination eDestination) {
  bool bStreaming = false;
  ReadRecords([&](const SBehaviourRecords& r) { bStreaming = r.m_Status.IsVideoChannelStreaming(iChannel); });
  if (bStreaming && m_pMedia->m_pVideoStream) m_pMedia->m_pVideoStream->RefreshEncoder(iChannel, eDestination);
  return true;
}

// The destination and the flag are not used: whatever changed, the channel gets a full parameter
// change, without its streaming state being read here first.
void CRevarazCaptureDevice::HandleVideoChannelDestinationChange(int iChannel, EMediaStreamDestination, bool) {
  if (m_pMedia->m_pVideoStream) m_pMedia->m_pVideoStream->ChangeParams(iChannel, true);
}

bool CRevarazCaptureDevice::ApplyVideoChannelParams(int iChannel, EMediaStreamDestination eDestination,
                                                    unsigned int uChangeMask) {
  FUNC_STATE_ENTRY("DCD::AVCP");
  // The step is chosen while the records are held and carried out afterwards. NOTHING stays for an
  // unknown or idle channel, STOP and START act on the whole pipeline, and GO_ON lets the
  // remaining mask bits be applied to a channel that keeps running.
  enum EStep { NOTHING, STOP, START, GO_ON } eStep = NOTHING;
  ChangeRecords([&](SBehaviourRecords& records) {
    auto& v = records.m_Status.m_vVideoChannels;
    if (!InRange(v, iChannel)) return;
    auto& channel = v[static_cast<size_t>(iChannel)];
    // A channel that is not streaming has no running encoder to adjust, so its change needs no
    // step here. Motion detection is the exception, because it can need the pipeline without any
    // streaming.
    if (!channel.m_bStreaming && !(uChangeMask & kMotionDetection)) return;
    // Disabling goes before every other bit. Both users of the pipeline, streaming and motion
    // detection, are cleared together, and the rest of the mask is ignored because no running
    // channel is left to apply it to.
    if ((uChangeMask & kEnabled) && !channel.m_bEnabled) {
      channel.m_bDetectMotion = false;
      channel.m_bStreaming = false;
      eStep = STOP;
      return;
    }
    // Four cases: detection off and not streaming stops the pipeline, detection on and not
    // streaming starts it, and with streaming on, either setting goes on to the remaining bits
    // because the pipeline already runs.
    if (uChangeMask & kMotionDetection) {
      if (!channel.m_bDetectMotion) {
        // A detection result from before the switch-off must not remain in the status once nothing
        // updates it.
        channel.m_bMotionDetected = false;
        if (!channel.m_bStreaming) {
          eStep = STOP;
          return;
        }
      } else if (!channel.m_bStreaming) {
        // The pipeline runs for motion detection alone.
        eStep = START;
        return;
      }
    }
    eStep = GO_ON;
  });
  // The flags changed above stand even without a video stream; only the calls that would act on
  // them are left out.
  if (!m_pMedia->m_pVideoStream) return true;
  switch (eStep) {
    case STOP:
      m_pMedia->m_pVideoStream->StopStreaming();
      return true;
    case START:
      m_pMedia->m_pVideoStream->StartStreaming();
      return true;
    case GO_ON:
      break;
    case NOTHING:
      return true;
  }
  if (uChangeMask & kStreamParams) {
    // Before a restore the old output is removed first: the encoder's current output for this
    // destination is disabled, then the media writer's video queue for it is emptied, and only
    // then are the parameters changed. In another order, packets made with the old parameters
    // could still be queued behind the change.
    if (uChangeMask & kRestoreParams) {
      if (CStickyPtr<CVideoEncode> pEncoder = m_pMedia->m_pVideoStream->GetEncoder())
        pEncoder->DisableCurrentStreamOutput(iChannel, eDestination);
      if (m_pMedia->m_pMediaWriter) m_pMedia->m_pMediaWriter->EmptyVideoQueue(eDestination);
    }
    // For example, mask 0x0001 gives 0x0001 & 0x3004 = 0 and passes false, while mask 0x0005 gives
    // 0x0004 and passes true.
    m_pMedia->m_pVideoStream->ChangeParams(iChannel, (uChangeMask & kFullParams) != 0);
  }
  return true;
}

// A change of these parameters needs no action on the device, so any channel is accepted.
bool CRevarazCaptureDevice::ApplyVMDChannelParams(int) { return true; }

void CRevarazCaptureDevice::TimeToStartLocalVideoRecording(IScheduler*, void* pContext, int, bool& bReschedule) {
  FUNC_STATE_ENTRY("DCD::TTSLVR");
  // The job's context is the device itself, together with a reference that belongs to the job. The
  // job runs once and gives the reference back as its last step; the device must not be touched
  // after Release, which may free it.
  auto* pDevice = static_cast<CRevarazCaptureDevice*>(pContext);
  pDevice->StartLocalVideoRecording();
  bReschedule = false;
  pDevice->Release();
}

// ---- Audio input channels -----------------------------------------------------------------------

namespace {

// Whether the microphone feeds the audio channel (not its input stream).
bool IsFedByMicrophone(const SBehaviourRecords& records, bool bInputStreamsMode, int iChannel) {
  // Outside input streams mode every channel is fed by the microphone. In that mode only channels
  // whose rule is SPA_NATIVE are, and the others get their data through
  // HandleInputStreamAudioData.
  return !bInputStreamsMode || records.m_Rules.GetAudioInputStreamProcessingAction(iChannel) == SPA_NATIVE;
}

}  // namespace

// Shared by start and stop. The return value says only that the index exists; bChanged says that
// the flag really flipped, and bMicrophone has a meaning only together with bChanged. Callers must
// therefore test bChanged before they touch the audio stream.
bool CRevarazCaptureDevice::SwitchAudioChannelStreaming(int iIndex, bool bOn, bool& bChanged, bool& bMicrophone) {
  bool bInRange = false;
  bChanged = bMicrophone = false;
  const bool bInputStreams = m_pMedia->m_bInputStreamsMode.load();
  ChangeRecords([&](SBehaviourRecords& records) {
    auto& v = records.m_Status.m_vAudioChannels;
    if (!InRange(v, iIndex)) return;
    bInRange = true;
    auto& channel = v[static_cast<size_t>(iIndex)];
    // A channel starts only when enabled; it stops in any case.
    if (channel.m_bStreaming == bOn || (bOn && !channel.m_bEnabled)) return;
    channel.m_bStreaming = bOn;
    bChanged = true;
    // Read in the same pass that flips the flag, so the source and the new state belong to the
    // same view of the rules.
    bMicrophone = IsFedByMicrophone(records, bInputStreams, iIndex);
  });
  return bInRange;
}

// False is returned for an index out of range only. A disabled channel, or one already streaming,
// gives true with nothing started, so callers that need to know whether a start took place must
// check the state themselves, as StartStreamingMultipleAudioChannels does.
bool CRevarazCaptureDevice::StartStreamingAudio(int iChannelIndex) {
  FUNC_STATE_ENTRY("DCD::StSA");
  FUNC_STATE_PARAM(iChannelIndex);
  bool bStarted = false, bMicrophone = false;
  if (!SwitchAudioChannelStreaming(iChannelIndex, true, bStarted, bMicrophone)) return false;
  if (bStarted) {
    // The counter is reset before the audio stream is started, so that numbering begins afresh
    // before the microphone delivers its first packet.
    m_pMedia->m_pInputNumbering->ResetCounter(SCT_AUDIO, iChannelIndex);
    // A channel fed by an input stream has nothing to start here: the flag set above is enough to
    // let HandleInputStreamAudioData forward its packets.
    if (bMicrophone && m_pMedia->m_pAudioStream) m_pMedia->m_pAudioStream->Start(iChannelIndex);
    // Called after the flag has changed, so the writer works out its limits with the new set of
    // streaming channels. StopStreamingAudio does the same.
    if (m_pMedia->m_pMediaWriter) m_pMedia->m_pMediaWriter->UpdateQueueLengthFrameCountLimits();
  }
  return true;
}

// Unlike a start, a stop also works on a disabled channel, because SwitchAudioChannelStreaming
// checks the enabled flag only when switching on.
bool CRevarazCaptureDevice::StopStreamingAudio(int iChannelIndex) {
  FUNC_STATE_ENTRY("DCD::SpSA");
  FUNC_STATE_PARAM(iChannelIndex);
  bool bStopped = false, bMicrophone = false;
  if (!SwitchAudioChannelStreaming(iChannelIndex, false, bStopped, bMicrophone)) return false;
  if (bStopped) {
    if (bMicrophone && m_pMedia->m_pAudioStream) m_pMedia->m_pAudioStream->Stop(iChannelIndex);
    if (m_pMedia->m_pMediaWriter) m_pMedia->m_pMediaWriter->UpdateQueueLengthFrameCountLimits();
  }
  return true;
}

// Returns false when the channel is not streaming, whereas RestartStreamingVideo reports success
// in that case.
bool CRevarazCaptureDevice::RestartStreamingAudio(int iChannel) {
  FUNC_STATE_ENTRY("DCD::ResSA");
  bool bStreaming = false;
  ReadRecords([&](const SBehaviourRecords& r) {
    bStreaming = InRange(r.m_Status.m_vAudioChannels, iChannel) && r.m_Status.IsAudioChannelStreaming(iChannel);
  });
  if (!bStreaming) return false;
  if (m_pMedia->m_pAudioStream) m_pMedia->m_pAudioStream->Restart(iChannel);
  return true;
}

bool CRevarazCaptureDevice::StartStreamingMultipleAudioChannels(const std::vector<int>& vChannels) {
  FUNC_STATE_ENTRY("DCD::StSMAC");
  int nStarted = 0;
  for (const int i : vChannels) {
    // The state is read first because StartStreamingAudio also returns true for disabled and
    // already running channels, which would make the count too high. With {1, 1} the second pass
    // finds channel 1 streaming, so it is counted once.
    bool bStartable = false;
    ReadRecords([&](const SBehaviourRecords& r) {
      bStartable = InRange(r.m_Status.m_vAudioChannels, i) && r.m_Status.IsAudioChannelEnabled(i) &&
                   !r.m_Status.IsAudioChannelStreaming(i);
    });
    if (bStartable && StartStreamingAudio(i)) ++nStarted;
  }
  return nStarted > 0;
}

void CRevarazCaptureDevice::ApplySoundParameters(int iChannel) {
  // The hardware is set first, and the input and output streams are told afterwards, so that both
  // continue with the new rate and channel count. If setting the hardware failed, the streams are
  // still told, and TimeToEnableSound is scheduled to bring the sound back.
  const bool bSet = m_pMedia->SetAudioHardwareParameters();
  if (m_pMedia->m_pAudioStream) m_pMedia->m_pAudioStream->Restart(iChannel);
  if (m_pMedia->m_pAudioOutStream) m_pMedia->m_pAudioOutStream->UpdateSoundParameters();
  if (!bSet) (void)ScheduleOwnJob(GetScheduler(), 1000000, "re-enable sound", &TimeToEnableSound);
}

bool CRevarazCaptureDevice::ApplyAudioChannelParams(int iChannel, unsigned int uChangeMask) {
  FUNC_STATE_ENTRY("DCD::AACP");
  bool bRefused = false, bStop = false;
  int iNumChannels = 0, iBitrate = 0;
  ChangeRecords([&](SBehaviourRecords& records) {
    auto& vIn = records.m_Status.m_vAudioChannels;
    if (!InRange(vIn, iChannel)) return;
    auto& channel = vIn[static_cast<size_t>(iChannel)];
    // More than one channel needs a bitrate of at least 16000. Two channels at 12000 are refused,
    // two at 16000 pass, and one at 12000 passes. The test runs only when the bitrate or the
    // channel count is part of the change.
    if ((uChangeMask & (kFrameRateOrBitrate | kNumberOfChannels)) && channel.m_iNumberOfChannels > 1 &&
        channel.m_iBitrate < 16000) {
      // The values are copied out so that the warning can be written after the records are
      // released. Returning here also keeps the refused values from reaching the other channels.
      bRefused = true;
      iNumChannels = channel.m_iNumberOfChannels;
      iBitrate = channel.m_iBitrate;
      return;
    }
    // Copies only what the mask names, so a change of rate does not overwrite another channel's
    // count. The requested rate is set with the actual one, which keeps the two equal.
    auto copy = [&](CCaptureDeviceStatus::SAudioChannelStatus& to) {
      if (uChangeMask & kNumberOfChannels) to.m_iNumberOfChannels = channel.m_iNumberOfChannels;
      if (uChangeMask & kSampleRate) {
        to.m_iSampleRate = channel.m_iSampleRate;
        to.m_iRequestedSampleRate = channel.m_iSampleRate;
      }
    };
    // The audio-out channel with the same index follows the input. Inputs 0 and 1 also follow each
    // other through 1 - iChannel, so a new rate on input 0 reaches input 1 and the other way
    // round; inputs from 2 upwards are not mirrored.
    auto& vOut = records.m_Status.m_vAudioOutChannels;
    if (InRange(vOut, iChannel)) copy(vOut[static_cast<size_t>(iChannel)]);
    // The two inputs share one sound device: one rate, one channel count.
    if (vIn.size() >= 2 && (iChannel == 0 || iChannel == 1)) copy(vIn[static_cast<size_t>(1 - iChannel)]);
    // Only the change from streaming to disabled needs a stop. The flag is cleared here and the
    // audio stream is stopped further down, outside the records.
    if (channel.m_bStreaming && (uChangeMask & kEnabled) && !channel.m_bEnabled) {
      channel.m_bStreaming = false;
      bStop = true;
    }
  });
  if (bRefused) {
    CStickyPtr<IXMLLogger> pLogger = GetLogger();
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Invalid audio input encoder attributes",
                                 [&](CXMLLogMessage& msg) {
                                   msg.AddParameter(L"Num-Channels", iNumChannels);
                                   msg.AddParameter(L"Bitrate", iBitrate);
                                 });
    return false;
  }
  // Comes before the stop, since ApplySoundParameters restarts this channel. When one change both
  // alters the rate and disables the channel, the stop is then the last call the audio stream
  // receives for it.
  if (uChangeMask & (kSampleRate | kNumberOfChannels)) ApplySoundParameters(iChannel);
  if (bStop && m_pMedia->m_pAudioStream) m_pMedia->m_pAudioStream->Stop(iChannel);
  return true;
}

void CRevarazCaptureDevice::TimeToEnableSound(IScheduler*, void* pContext, int, bool& bReschedule) {
  auto* pDevice = static_cast<CRevarazCaptureDevice*>(pContext);
  // The job repeats until the sound device accepts being enabled. A missing sound object counts as
  // a failed attempt.
  bReschedule = !(pDevice->m_pMedia->m_pSound && pDevice->m_pMedia->m_pSound->EnableSound());
  // The reference is held for as long as the job is rescheduled and is given back on the final run
  // only. Releasing it on every run would leave later runs with a device that may be gone.
  if (!bReschedule) pDevice->Release();
}

// ---- Audio-out channels -------------------------------------------------------------------------

bool CRevarazCaptureDevice::StartStreamingAudioOut(int iChannel) {
  FUNC_STATE_ENTRY("DCD::StSAO");
  bool bUsable = false, bStreaming = false;
  ReadRecords([&](const SBehaviourRecords& r) {
    const auto& v = r.m_Status.m_vAudioOutChannels;
    if (!InRange(v, iChannel) || !v[static_cast<size_t>(iChannel)].m_bEnabled) return;
    bUsable = true;
    bStreaming = v[static_cast<size_t>(iChannel)].m_bStreaming;
  });
  if (!bUsable) return false;
  if (bStreaming) return true;
  // The output is enabled before the channel is marked as streaming. If the hardware refuses, the
  // flag stays off, and HandleMediaPacket keeps dropping packets for this channel.
  const bool bEnabled = m_pMedia->m_pSound && m_pMedia->m_pSound->EnableOutput(true);
  if (bEnabled) {
    ChangeRecords([&](SBehaviourRecords& r) {
      // The index is checked again because the records were released while the output was being
      // enabled, and the channel list may have changed since.
      auto& v = r.m_Status.m_vAudioOutChannels;
      if (InRange(v, iChannel)) v[static_cast<size_t>(iChannel)].m_bStreaming = true;
    });
    if (m_pMedia->m_pAudioOutStream) m_pMedia->m_pAudioOutStream->ResetBuffer();
  }
  return bEnabled;
}

bool CRevarazCaptureDevice::StopStreamingAudioOut(int iChannel) {
  FUNC_STATE_ENTRY("DCD::SpSAO");
  bool bUsable = false;
  ChangeRecords([&](SBehaviourRecords& r) {
    auto& v = r.m_Status.m_vAudioOutChannels;
    // A disabled channel is refused even for a stop, as in StartStreamingAudioOut. An enabled one
    // that is not streaming passes, and the output is still switched off.
    if (!InRange(v, iChannel) || !v[static_cast<size_t>(iChannel)].m_bEnabled) return;
    bUsable = true;
    v[static_cast<size_t>(iChannel)].m_bStreaming = false;
  });
  if (!bUsable) return false;
  // The flag was cleared first, so new packets are already being dropped by HandleMediaPacket when
  // the output goes off.
  if (m_pMedia->m_pSound) (void)m_pMedia->m_pSound->EnableOutput(false);
  return true;
}

// Three outcomes: an unknown channel gives false, an idle one gives true without touching the
// sound, and a streaming one gives the result of the output restart.
bool CRevarazCaptureDevice::RestartStreamingAudioOut(int iChannel) {
  bool bInRange = false, bStreaming = false;
  ReadRecords([&](const SBehaviourRecords& r) {
    const auto& v = r.m_Status.m_vAudioOutChannels;
    bInRange = InRange(v, iChannel);
    bStreaming = bInRange && v[static_cast<size_t>(iChannel)].m_bStreaming;
  });
  if (!bInRange) return false;
  if (!bStreaming) return true;
  return m_pMedia->m_pSound && m_pMedia->m_pSound->RestartOutput();
}

bool CRevarazCaptureDevice::ApplyAudioOutChannelParams(int iChannel, unsigned int uChangeMask) {
  FUNC_STATE_ENTRY("DCD::AAOCP");
  ChangeRecords([&](SBehaviourRecords& records) {
    auto& vOut = records.m_Status.m_vAudioOutChannels;
    if (!InRange(vOut, iChannel)) return;
    auto& out = vOut[static_cast<size_t>(iChannel)];
    // The opposite direction of ApplyAudioChannelParams: here the audio-out channel sets the
    // values and every input takes them over, not just the one with the same index.
    for (auto& in : records.m_Status.m_vAudioChannels) {
      // The inputs take the channel count only when the configuration allows that many
      // sub-channels. With a limit of 1, an output changed to two channels leaves the inputs'
      // count as it was, while a new sample rate is still copied.
      if ((uChangeMask & kNumberOfChannels) && out.m_iNumberOfChannels <= records.m_Config.m_iAudioSubChannels)
        in.m_iNumberOfChannels = out.m_iNumberOfChannels;
      if (uChangeMask & kSampleRate) {
        in.m_iSampleRate = out.m_iSampleRate;
        in.m_iRequestedSampleRate = out.m_iSampleRate;
      }
    }
    // The packets stop at HandleMediaPacket.
    if (out.m_bStreaming && (uChangeMask & kEnabled) && !out.m_bEnabled) out.m_bStreaming = false;
  });
  if (uChangeMask & (kSampleRate | kNumberOfChannels)) ApplySoundParameters(iChannel);
  return true;
}

// Takes packets for audio-out and serial port channels; every other channel type is dropped
// without notice.
void CRevarazCaptureDevice::HandleMediaPacket(const SMediaPacket& media) {
  FUNC_STATE_ENTRY("DCD::HMP");
  if (media.eChannelType == SCT_AUDIO_OUT) {
    bool bStreaming = false;
    ReadRecords([&](const SBehaviourRecords& r) {
      // The index comes from a peer, so it is checked against the configured count before the
      // status is asked about it.
      bStreaming = media.iChannel >= 0 && media.iChannel < r.m_Config.m_iNumAudioOutChannels &&
                   r.m_Status.IsAudioOutChannelStreaming(media.iChannel);
    });
    if (bStreaming && m_pMedia->m_pAudioOutStream) m_pMedia->m_pAudioOutStream->HandlePacket(media);
  } else if (media.eChannelType == SCT_SERIAL_PORT_OUT) {
    // Empty packets end here, so the serial port code is never called with a null pointer or a
    // length of zero or less.
    if (media.pData && media.iDataLength > 0) m_pPeripherals->SendSerialPortData(media.iChannel, media.pData, media.iDataLength);
  }
}

// ---- Control values -----------------------------------------------------------------------------

bool CRevarazCaptureDevice::SetVideoControlValue(int iChannel, int iControl, const std::wstring& wsValue) {
  FUNC_STATE_ENTRY("DCD::SVCV");
  // False means only that there is no video stream. The result of setting the value is dropped,
  // while SetVideoEncoderControlValue passes its result on to the caller.
  if (!m_pMedia->m_pVideoStream) return false;
  (void)m_pMedia->m_pVideoStream->SetChannelControlValue(iChannel, iControl, wsValue);
  return true;
}

bool CRevarazCaptureDevice::SetVideoEncoderControlValue(int iChannel, EMediaStreamDestination eDestination,
                                                        int iControl, const std::wstring& wsValue) {
  FUNC_STATE_ENTRY("DCD::SVECV");
  return m_pMedia->m_pVideoStream && m_pMedia->m_pVideoStream->SetEncoderControlValue(iChannel, eDestination, iControl, wsValue);
}

bool CRevarazCaptureDevice::SetGeneralControlValue(int iControl, const std::wstring& wsValue) {
  FUNC_STATE_ENTRY("DCD::SGCV");
  // Control 0 is the only one known here. It succeeds even when no power-on policy is pending; the
  // value is then not used.
  if (iControl != 0) return false;
  // The power-on sleep policy waits until the unit has been switched on.
  if (m_pPower->IsPowerOnPolicyPending()) (void)m_pPower->ApplyPowerONSleepPolicy(wsValue);
  return true;
}

// ---- Input streams ------------------------------------------------------------------------------

namespace {

// The media kind of a codec: 1 video, 2 audio, 0 neither.
int CodecKind(EMediaCodec eCodec) {
  switch (eCodec) {
    case MEDIA_CODEC_H264:
      return 1;
    case MEDIA_CODEC_AAC:
    case MEDIA_CODEC_PCM:
    case MEDIA_CODEC_PCMU:
    case MEDIA_CODEC_PCMA:
      return 2;
    // HandleMediaData drops data of these codecs, so a new codec needs a case above before any of
    // its packets get through.
    default:
      return 0;
  }
}

}  // namespace

void CRevarazCaptureDevice::HandleVideoStreamAttributes(int iIndex, EMediaCodec eCodec, int iWidth, int iHeight,
                                                        int iBitrate, int iFrameRate) {
  FUNC_STATE_ENTRY("DCD::HVSA");
  bool bConfigChanged = false, bStatusChanged = false;
  ChangeRecords([&](SBehaviourRecords& records) {
    auto& status = records.m_Status;
    if (!InRange(status.m_vVideoChannels, iIndex)) return;
    const EStreamProcessingAction eAction = records.m_Rules.GetVideoInputStreamProcessingAction(iIndex);
    // A native channel is not fed by the input stream, so the stream's attributes must not alter
    // its settings.
    if (eAction == SPA_NATIVE) return;
    // Stays false for an undefined codec and for actions other than forwarding and transcoding, so
    // the channel is switched off at the end. A stream that loses its codec thus disables its
    // channel.
    bool bEnable = false;
    if (eCodec != MEDIA_CODEC_UNDEFINED && (eAction == SPA_FORWARD_AS_IS || eAction == SPA_TRANSCODE)) {
      bEnable = true;
      // A forwarded stream reaches the receivers unaltered, so the channel has to announce the
      // sender's codec, bitrate and frame rate. A transcoded one is encoded again here, so those
      // keep the channel's own values and only the picture size is taken from the stream.
      if (eAction == SPA_FORWARD_AS_IS) {
        CCaptureDeviceConfiguration::AddCodec(records.m_Config.m_vVideoCodecs, eCodec, bConfigChanged);
        (void)status.SetVideoCodec(iIndex, eCodec, bStatusChanged);
        // Sets both stream destinations, values 0 and 1, because forwarded packets are put into
        // both queues of the media writer.
        for (int d = 0; d < 2; ++d) {
          const auto eDest = static_cast<EMediaStreamDestination>(d);
          // Zero or less is taken as not known, and the earlier value stays.
          if (iBitrate > 0) (void)status.SetVideoBitrate(iIndex, eDest, iBitrate, bStatusChanged);
          if (iFrameRate > 0) (void)status.SetVideoFrameRate(iIndex, eDest, iFrameRate, bStatusChanged);
        }
      }
      if (iWidth > 0 && iHeight > 0) {
        records.m_Config.AddVideoAttributes(nullptr, iWidth, iHeight, iFrameRate, bConfigChanged);
        for (int d = 0; d < 2; ++d)
          (void)status.SetVideoImageSize(iIndex, static_cast<EMediaStreamDestination>(d), iWidth, iHeight,
                                         bStatusChanged);
      }
    }
    (void)status.EnableVideoChannel(iIndex, bEnable, bStatusChanged);
  });
  // Done after the records are released. A change of the configuration takes the first branch; the
  // status flag is raised separately only when the status alone has changed.
  if (bConfigChanged)
    ApplyReconfigurationSettings();
  else if (bStatusChanged)
    UpdateDeviceStatusFlag(1);
}

void CRevarazCaptureDevice::HandleAudioStreamAttributes(int iIndex, EMediaCodec eCodec, int iSampleRate,
                                                        int iChannels, int iSampleSize, int iBitrate) {
  FUNC_STATE_ENTRY("DCD::HASA");
  bool bConfigChanged = false, bStatusChanged = false;
  ChangeRecords([&](SBehaviourRecords& records) {
    auto& status = records.m_Status;
    if (!InRange(status.m_vAudioChannels, iIndex)) return;
    const EStreamProcessingAction eAction = records.m_Rules.GetAudioInputStreamProcessingAction(iIndex);
    if (eAction == SPA_NATIVE) return;
    // Audio is only forwarded and never transcoded: any action other than SPA_FORWARD_AS_IS,
    // SPA_TRANSCODE included, disables the channel here.
    if (eCodec == MEDIA_CODEC_UNDEFINED || eAction != SPA_FORWARD_AS_IS) {
      (void)status.EnableAudioChannel(iIndex, false, bStatusChanged);
      return;
    }
    (void)status.EnableAudioChannel(iIndex, true, bStatusChanged);
    CCaptureDeviceConfiguration::AddCodec(records.m_Config.m_vAudioCodecs, eCodec, bConfigChanged);
    // The sender's values are taken over as they are, with no test for zero, unlike the video
    // bitrate and frame rate above.
    SAudioChannelAttributes attributes;
    attributes.m_iIndex = iIndex;
    attributes.m_eCodec = eCodec;
    attributes.m_iBitrate = iBitrate;
    attributes.m_iSampleRate = iSampleRate;
    attributes.m_iNumberOfChannels = iChannels;
    attributes.m_iChannelSampleSize = iSampleSize;
    (void)status.SetAudioChannelAttributes(attributes, bStatusChanged);
  });
  if (bConfigChanged)
    ApplyReconfigurationSettings();
  else if (bStatusChanged)
    UpdateDeviceStatusFlag(1);
}

void CRevarazCaptureDevice::HandleMediaData(int iIndex, EMediaCodec eCodec, const unsigned char* pData,
                                            unsigned int uSize) {
  FUNC_STATE_ENTRY("DCD::HMD");
  bool bVideo = false;
  bool bAudio = false;
  // A stream can carry both kinds while only one is wanted. Data of the kind not requested is
  // dropped here, before the channel's status is looked at.
  if (!GetInputStreamRequestedComponents(iIndex, bVideo, bAudio)) return;
  switch (CodecKind(eCodec)) {
    case 1:
      if (bVideo) m_pMedia->HandleInputStreamVideoData(iIndex, eCodec, pData, uSize);
      break;
    case 2:
      if (bAudio) m_pMedia->HandleInputStreamAudioData(iIndex, eCodec, pData, uSize);
      break;
    default:
      break;
  }
}

// The availability of an input stream is shown as the video signal of the channel with the same
// index, so a lost stream appears like a camera without a signal.
void CRevarazCaptureDevice::HandleMediaAvailability(int iIndex, bool bAvailable) {
  (void)SetVideoSignalState(iIndex, bAvailable ? VIDEO_SIGNAL_DETECTED : VIDEO_SIGNAL_MISSING);
}

CBoardMedia::CBoardMedia(CRevarazCaptureDevice& device) : m_Device(device) {}

// The streams hold the device's view and the writer: the device frees them
// in its release stages before the rest goes here.
CBoardMedia::~CBoardMedia() = default;

void CBoardMedia::HandleInputStreamVideoData(int iIndex, EMediaCodec eCodec, const unsigned char* pData,
                                                       unsigned int uSize) {
  FUNC_STATE_ENTRY("DCD::HISH264VD");
  if (!pData || uSize == 0) return;
  // These start values also cover an index out of range: the lambda then returns early, the
  // channel counts as not live, and the data is dropped.
  bool bLive = false;
  EStreamProcessingAction eAction = SPA_DISABLE;
  m_Device.ReadRecords([&](const SBehaviourRecords& records) {
    const auto& v = records.m_Status.m_vVideoChannels;
    if (!InRange(v, iIndex)) return;
    const auto& channel = v[static_cast<size_t>(iIndex)];
    bLive = channel.m_bEnabled && channel.m_bStreaming;
    eAction = records.m_Rules.GetVideoInputStreamProcessingAction(iIndex);
  });
  if (!bLive) return;
  // One time for every unit of the buffer: they belong to one picture.
  const unsigned long long ullTimestamp = NextInputVideoStamp(iIndex);
  // Forwarding splits an H.264 buffer into its units and sends any other codec as one whole
  // packet. Transcoding takes H.264 only and needs a size that fits an int, because the video
  // stream takes a signed length.
  if (eAction == SPA_FORWARD_AS_IS) {
    if (eCodec == MEDIA_CODEC_H264)
      ParseAndForwardH264InputStreamPacket(iIndex, ullTimestamp, pData, uSize);
    else
      (void)ForwardInputStreamVideoPacket(iIndex, MPF_WHOLE_UNIT, ullTimestamp, pData, uSize);
  } else if (eAction == SPA_TRANSCODE && eCodec == MEDIA_CODEC_H264 && m_pVideoStream &&
             uSize <= static_cast<unsigned int>(INT32_MAX)) {
    m_pVideoStream->HandleSoftwareStreamH264VideoData(iIndex, pData, static_cast<int>(uSize));
  }
}

unsigned long long CBoardMedia::NextInputVideoStamp(int iIndex) {
  return m_pInputNumbering->NextVideoStamp(iIndex, mu::GetTimestamp());
}

void CBoardMedia::HandleInputStreamAudioData(int iIndex, EMediaCodec eCodec, const unsigned char* pData,
                                                       unsigned int uSize) {
  FUNC_STATE_ENTRY("DCD::HISAACAD");
  if (!pData || uSize == 0) return;
  bool bForward = false;
  // The rate is read together with the streaming state. It is needed later to turn the number of
  // AAC frames into a duration.
  int iSampleRate = 0;
  m_Device.ReadRecords([&](const SBehaviourRecords& records) {
    const auto& v = records.m_Status.m_vAudioChannels;
    if (!InRange(v, iIndex)) return;
    const auto& channel = v[static_cast<size_t>(iIndex)];
    bForward = channel.m_bEnabled && channel.m_bStreaming &&
               records.m_Rules.GetAudioInputStreamProcessingAction(iIndex) == SPA_FORWARD_AS_IS;
    iSampleRate = channel.m_iSampleRate;
  });
  if (bForward) (void)ForwardInputStreamAudioPacket(iIndex, eCodec, iSampleRate, pData, uSize);
}

void CBoardMedia::ParseAndForwardH264InputStreamPacket(int iIndex, unsigned long long ullTimestamp,
                                                                 const unsigned char* pData, unsigned int uSize) {
  FUNC_STATE_ENTRY("DCD::PAFH264ISP");
  // The parser and the packets count in int: larger buffers are refused.
  if (uSize > static_cast<unsigned int>(INT32_MAX)) return;
  CMediaPacketParser parser;
  parser.Initialize(pData, static_cast<int>(uSize));
  // Each unit becomes a packet of its own, all with the same time. A buffer holding a sequence
  // parameter set, a picture parameter set and an IDR slice gives three packets: two flagged as
  // parameter sets and one as a key frame.
  while (parser.GetNal()) {
    unsigned int uFlags = MPF_WHOLE_UNIT;
    switch (parser.GetPacketType()) {
      case H264PK_SEQUENCE_PARAMS:
      case H264PK_PICTURE_PARAMS:
        uFlags = MPF_WHOLE_PARAMETER_SET_UNIT;
        break;
      case H264PK_IDR_SLICE:
        uFlags = MPF_WHOLE_KEY_FRAME_UNIT;
        break;
      default:
        break;
    }
    (void)ForwardInputStreamVideoPacket(iIndex, uFlags, ullTimestamp, parser.GetNalData(),
                                        static_cast<unsigned int>(parser.GetNalLength()));
  }
}

int CBoardMedia::ForwardInputStreamPacket(ESourceChannelType eType, int iIndex, unsigned int uFlags,
                                                    unsigned long long ullTimestamp, const unsigned char* pData,
                                                    unsigned int uSize) {
  // These checks come before a number is taken, so a packet refused here leaves no gap in the
  // channel's numbering.
  if (!m_pMediaWriter || uSize > static_cast<unsigned int>(INT32_MAX)) return 0;
  int iNumber = 0;
  // The numbering can refuse the channel; 0 then tells the caller that nothing was passed to the
  // writer.
  if (!m_pInputNumbering->TakeNumber(eType, iIndex, iNumber)) return 0;
  SMediaPacket packet;
  packet.iDeviceID = m_Device.GetDeviceID();
  packet.eChannelType = eType;
  packet.iChannel = iIndex;
  packet.iPacketNumber = iNumber;
  packet.dwFlags = uFlags;
  packet.ullTimestamp = ullTimestamp;
  // The packet only points at the caller's buffer and is itself a local, so it is valid no longer
  // than this call.
  packet.pData = pData;
  packet.iDataLength = static_cast<int32_t>(uSize);
  // One numbered packet goes into both the remote and the local queue. Any type other than video
  // selects the audio queues; the two callers pass SCT_VIDEO and SCT_AUDIO.
  return m_pMediaWriter->PutBoth(eType == SCT_VIDEO ? QT_VIDEO : QT_AUDIO, &packet);
}

int CBoardMedia::ForwardInputStreamVideoPacket(int iIndex, unsigned int uFlags,
                                                         unsigned long long ullTimestamp, const unsigned char* pData,
                                                         unsigned int uSize) {
  FUNC_STATE_ENTRY("DCD::FISVP");
  return ForwardInputStreamPacket(SCT_VIDEO, iIndex, uFlags, ullTimestamp, pData, uSize);
}

int CBoardMedia::ForwardInputStreamAudioPacket(int iIndex, EMediaCodec eCodec, int iSampleRate,
                                               const unsigned char* pData, unsigned int uSize) {
  FUNC_STATE_ENTRY("DCD::FISAP");
  // Players take an AAC buffer's frames as 1024 samples each from its time.
  unsigned long long ullDuration = 0;
  if (eCodec == MEDIA_CODEC_AAC && iSampleRate > 0 && uSize <= static_cast<unsigned int>(INT32_MAX)) {
    // The empty callback is enough, since only the number of frames returned is needed. Other
    // codecs skip this and keep a duration of 0.
    const int nFrames =
        streaming::ForEachADTSFrame(pData, static_cast<int>(uSize), [](const uint8_t*, int) {});
    // The duration is in microseconds. Three frames at 48000 Hz are 3072 samples, and 3072 *
    // 1000000 / 48000 = 64000. The multiplication is done first and in 64 bits; dividing first
    // would lose the fraction, and 32 bits would overflow at five frames.
    ullDuration = static_cast<unsigned long long>(nFrames) * 1024ULL * 1000000ULL / static_cast<unsigned>(iSampleRate);
  }
  return ForwardInputStreamPacket(SCT_AUDIO, iIndex, MPF_WHOLE_UNIT,
                                  m_pInputNumbering->NextAudioStamp(iIndex, mu::GetTimestamp(), ullDuration), pData,
                                  uSize);
}

// ---- Local recording on the unit ----------------------------------------------------------------

void CRevarazCaptureDevice::StartLocalVideoRecording() {
  FUNC_STATE_ENTRY("DCD::StLVR");
  // The unit sends itself the same kind of command that a peer would send, through the messaging
  // hub, for its own device ID and video channel 0.
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_START_RECORDING;
  command.m_iDeviceID = GetDeviceID();
  command.m_eMachineRole = MR_DEVICE;
  command.m_iVideoChannel = 0;
  command.m_iAudioChannel = -1;
  if (CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol()) (void)pHub->SendCommandToDevice(command);
  IndicateLocalRecordingStateToOutputPort(true);
}

void CRevarazCaptureDevice::StopLocalVideoRecording() {
  FUNC_STATE_ENTRY("DCD::SpLVR");
  if (CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol()) {
    // A stop command needs the recording's ID, which the hub is asked for on video channel 0, the
    // channel StartLocalVideoRecording uses. The ID starts at -1, so nothing is sent when no
    // recording is reported.
    int iRecorded = 0, iReasons = 0, iRecordingID = -1;
    if (pHub->GetChannelRecordingStatus(GetDeviceID(), SCT_VIDEO, 0, true, iRecorded, iReasons, iRecordingID) &&
        iRecordingID >= 0) {
      SCaptureDeviceCommand command;
      command.m_eType = SCaptureDeviceCommand::CMD_STOP_RECORDING;
      command.m_iDeviceID = GetDeviceID();
      command.m_eMachineRole = MR_DEVICE;
      command.m_iIndex = iRecordingID;
      (void)pHub->SendCommandToDevice(command);
    }
  }
  // Outside the hub's block, so the indication goes off even when there is no hub or no recording
  // to stop.
  IndicateLocalRecordingStateToOutputPort(false);
}

int CRevarazCaptureDevice::ScheduleStartLocalRecording() {
  FUNC_STATE_ENTRY("DCD::SSLR");
  // The start runs as a job with a delay of 0 and not in the caller's thread. The result is 1 when
  // the job was scheduled, which does not yet say that recording has begun.
  return ScheduleOwnJob(GetScheduler(), 0, "start local recording", &TimeToStartLocalVideoRecording) ? 1 : 0;
}

void CRevarazCaptureDevice::IndicateLocalRecordingStateToOutputPort(bool bOn) {
  FUNC_STATE_ENTRY("DCD::ILRSTOP");
  if (!m_pHardwareContext) return;
  // The two pins are always opposite: recording sets the first to 1 and the second to 0, and
  // stopping reverses them.
  SetPin(m_pHardwareContext->GetRecordingIndicationPortIndex(0), bOn ? 1 : 0);
  SetPin(m_pHardwareContext->GetRecordingIndicationPortIndex(1), bOn ? 0 : 1);
}

// ---- Temperature and ECG streams ----------------------------------------------------------------

bool CRevarazCaptureDevice::StartStreamingTemperature(int iChannel) { return RestartStreamingTemperature(iChannel); }

// Channel 0 is the only temperature channel; any other index is refused, here and in the restart.
bool CRevarazCaptureDevice::StopStreamingTemperature(int iChannel) {
  if (iChannel != 0) return false;
  (void)m_pPower->StopTemperatureMeasurement(m_pSendingScheduler.Get());
  return true;
}

// Also serves as the plain start. Stopping first means that a measurement already running is ended
// before the new one begins.
bool CRevarazCaptureDevice::RestartStreamingTemperature(int iChannel) {
  if (iChannel != 0) return false;
  (void)StopStreamingTemperature(iChannel);
  (void)m_pPower->StartTemperatureMeasurement();
  return true;
}

bool CRevarazCaptureDevice::StartStreamingECG(int) {
  if (!m_pMedia->m_pECG) return false;
  // Initialised on the first start, not when the object is made; later starts find it ready. A
  // failed attempt does not end the call, so the result is that of Start.
  if (!m_pMedia->m_pECG->IsInitialized()) (void)m_pMedia->m_pECG->Initialize();
  m_pMedia->m_bECGStopped = false;
  return m_pMedia->m_pECG->Start();
}

bool CRevarazCaptureDevice::StopStreamingECG(int) {
  if (!m_pMedia->m_pECG) return false;
  m_pMedia->m_pECG->Stop();
  // Set only after Stop has returned and cleared before Start is called, so the flag does not say
  // stopped while the ECG is still being run.
  m_pMedia->m_bECGStopped = true;
  return true;
}

bool CRevarazCaptureDevice::RestartStreamingECG(int) {
  if (!m_pMedia->m_pECG) return false;
  m_pMedia->m_pECG->Reset();
  return true;
}

// ---- The media writer's and the encoder's figures -----------------------------------------------

int CRevarazCaptureDevice::GetVideoFramesCycleLength() {
  // The stream and its encoder can both be missing, and in either case the answer is 0.
  CStickyPtr<CVideoEncode> pEncoder = m_pMedia->m_pVideoStream ? m_pMedia->m_pVideoStream->GetEncoder() : CStickyPtr<CVideoEncode>();
  return pEncoder ? pEncoder->GetVideoFramesCycleLength() : 0;
}

CCaptureDeviceBehaviorBase::EMediaFeedbackReportStatus CRevarazCaptureDevice::GetFrameRateStatus() {
  CStickyPtr<CVideoEncode> pEncoder = m_pMedia->m_pVideoStream ? m_pMedia->m_pVideoStream->GetEncoder() : CStickyPtr<CVideoEncode>();
  if (!pEncoder) return MFRS_NO_FEEDBACK;
  const int iStatus = pEncoder->GetFrameRateFeedbackStatus();
  // The number is checked before the cast, so the enum never holds a value outside 1 to 3 from
  // here. An encoder status of 0 or 4, for example, becomes MFRS_NO_FEEDBACK.
  return (iStatus >= 1 && iStatus <= 3) ? static_cast<EMediaFeedbackReportStatus>(iStatus) : MFRS_NO_FEEDBACK;
}

// Reading resets the writer's figure, so each call gives what was dropped since the one before. A
// second reader would take its share away from the first. The local figure works the same way.
long long CRevarazCaptureDevice::GetRemotePacketsTotalDroppedSize() {
  return m_pMedia->m_pMediaWriter ? m_pMedia->m_pMediaWriter->GetAndResetRemoteQueueDroppedPacketsSize() : 0;
}
long long CRevarazCaptureDevice::GetLocalPacketsTotalDroppedSize() {
  return m_pMedia->m_pMediaWriter ? m_pMedia->m_pMediaWriter->GetAndResetLocalQueueDroppedPacketsSize() : 0;
}
long long CRevarazCaptureDevice::GetRemotePacketsQueueDelayTime() {
  return m_pMedia->m_pMediaWriter ? m_pMedia->m_pMediaWriter->GetRemoteQueueDelayTime() : 0;
}
long long CRevarazCaptureDevice::GetLocalPacketsQueueDelayTime() {
  return m_pMedia->m_pMediaWriter ? m_pMedia->m_pMediaWriter->GetLocalQueueDelayTime() : 0;
}
void CBoardMedia::GetRemotePacketsQueueLength(int& iPackets, int& iBytes) {
  // Set first, so that the caller gets zeros and not its own old values when there is no media
  // writer.
  iPackets = iBytes = 0;
  if (m_pMediaWriter) m_pMediaWriter->GetRemoteQueueLength(iPackets, iBytes);
}
void CBoardMedia::GetLocalPacketsQueueLength(int& iPackets, int& iBytes) {
  iPackets = iBytes = 0;
  if (m_pMediaWriter) m_pMediaWriter->GetLocalQueueLength(iPackets, iBytes);
}

bool CRevarazCaptureDevice::SetMaxPacketDataSize(int iBytes) {
  if (m_pMedia->m_pMediaWriter) m_pMedia->m_pMediaWriter->SetMaxPacketDataSize(iBytes);
  return true;
}

bool CRevarazCaptureDevice::SendImageSMS(int iChannel) {
  return m_pMedia->m_pVideoStream && m_pMedia->m_pVideoStream->SendImageSMS(iChannel);
}

// ---- Motion estimation --------------------------------------------------------------------------

bool CRevarazCaptureDevice::StartMotionEstimation() {
  bool bEnabled = false;
  ReadRecords([&](const SBehaviourRecords& r) { bEnabled = r.m_Config.m_bMotionEstimationEnable; });
  // Needs both sensors and the factory. An existing calculator also ends the call with false, so
  // calling twice cannot create a second one or register its channels again.
  if (!bEnabled || !m_pPeripherals->GetAccelerometer() || !m_pPeripherals->GetMagnetometer() || m_pMedia->m_pLocationCalculator || !m_pPeripherals->GetSensorExtensionsFactory())
    return false;
  m_pMedia->m_pLocationCalculator = m_pPeripherals->GetSensorExtensionsFactory()->CreateLocationCalculator();
  if (!m_pMedia->m_pLocationCalculator) return false;
  Made("location calculator");
  // The calculator gets the device, the hub, the GPS position source and its web access before
  // Prepare and before its thread starts. The observer and the web extension receive plain
  // pointers while m_pMedia keeps ownership, so both must be detached before the calculator is
  // freed.
  m_pMedia->m_pLocationCalculator->SetDevice(this);
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  m_pMedia->m_pLocationCalculator->SetProtocolManagement(pHub.Get());
  SetGPSObserver(m_pMedia->m_pLocationCalculator.get());
  RegisterWebExtension(L"Motion Estimation", static_cast<EDeviceAccessLevel>(6), m_pMedia->m_pLocationCalculator.get());
  using EType = CCaptureDeviceConfiguration::EDiagnosticValueType;
  using EEncoding = CCaptureDeviceConfiguration::EDiagnosticValueEncoding;
  struct SStreamChannel {
    const wchar_t* wszName;
    int iType, iEncoding, iFirstRange;
  };
  // The row order matters: the row index is also the stream number given to GetStreamRangeValue
  // and SetDiagnosticStreamChannel, so moving a row would connect a name to another stream.
  static const SStreamChannel s_aChannels[] = {
      {L"Corrected Magnetic Field", 0, 4, 3}, {L"Compass Angle Psi", 1, 1, 1}, {L"Acceleration", 0, 4, 2}};
  for (int i = 0; i < 3; ++i) {
    const SStreamChannel& c = s_aChannels[i];
    const int iIndex = RegisterDiagnosticChannel(m_pMedia->m_pLocationCalculator.get(), c.wszName, static_cast<EType>(c.iType),
                                                 static_cast<EEncoding>(c.iEncoding), c.iFirstRange,
                                                 m_pMedia->m_pLocationCalculator->GetStreamRangeValue(i));
    m_pMedia->m_pLocationCalculator->SetDiagnosticStreamChannel(i, iIndex);
  }
  // The thread starts only after all three diagnostic channels have been registered and handed
  // over. If preparing fails, the calculator stays in place without a thread and the method still
  // returns true.
  if (m_pMedia->m_pLocationCalculator->Prepare()) {
    Log2("Starting motion estimation thread.");
    (void)m_pMedia->m_pLocationCalculator->StartThread();
  } else {
    Log2("Failed to prepare motion estimation.");
  }
  return true;
}

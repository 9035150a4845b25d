// Stream parameter changes: the device commands that start, stop and change
// the unit's video, audio, audio-out and serial channels, its device-level
// controls, its diagnostic, ECG and temperature streams and its ports.
//
// Each change is made on the channel's status entry under the behaviour
// lock, with a copy of the whole entry kept; the board is then asked to
// apply it with the lock released (it reads the entry back). When the board
// refuses, the copy is put back and nothing is distributed or saved: no
// event, status update or parameters file carries a value the hardware did
// not take. Events that report a change go out after the board accepted it.
#include <string>
#include <vector>

#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

using EType = SCaptureDeviceEvent::EEventType;
using SVideo = CCaptureDeviceStatus::SVideoChannelStatus;
using SAudio = CCaptureDeviceStatus::SAudioChannelStatus;
using SSerial = CCaptureDeviceStatus::SSerialPortStatus;

// Change masks of the board's apply operations.
enum : unsigned int {
  // Each value is one bit, so a command that changes several things can join them with |: bitrate
  // and frame rate together give 0x1 | 0x2 = 0x3. A new member needs an unused bit, the next being
  // 0x2000. The fixed unsigned int type matches the mask parameter of the apply operations.
  CM_BITRATE = 0x1,
  CM_FRAME_RATE = 0x2,
  CM_IMAGE_SIZE = 0x4,
  CM_SAMPLE_RATE = 0x8,
  CM_FRAME_TEXT = 0x10,
  CM_DEINTERLACE = 0x20,
  CM_MOTION_DETECTION = 0x40,
  CM_NOISE_FILTER = 0x80,
  CM_PARALLEL_IN_OUT = 0x100,
  CM_NUMBER_OF_CHANNELS = 0x200,
  CM_ENABLE = 0x400,
  CM_FRAME_SYNC = 0x800,
  CM_SINGLE_ENCODER = 0x1000,
};

// The smallest bitrate a Set Channel Attributes gives a video encoder.
constexpr int MIN_ATTRIBUTES_VIDEO_BITRATE = 1000;


// How a change is followed up depends on whether it has an event of its own. Most changes with an
// event ask only for saving, since the event already carries the new value. Changes without one,
// such as a new image size, ask for the status to be distributed as well.
constexpr unsigned long FLAGS_DISTRIBUTE = CCaptureDeviceBehaviorBase::SUF_DISTRIBUTE_STATUS;
constexpr unsigned long FLAGS_SAVE = CCaptureDeviceBehaviorBase::SUF_SAVE_SETTINGS;
constexpr unsigned long FLAGS_BOTH = FLAGS_DISTRIBUTE | FLAGS_SAVE;

// Destinations that own a set of encoder parameters. The enum value itself is the index into
// m_aEncoderParams, so this test must pass before a destination is used to reach an encoder.
bool IsDestination(EMediaStreamDestination eDestination) {
  return eDestination == MSD_BROADCAST || eDestination == MSD_RECORDING;
}

// Bounds test shared by the lists here, whose indices come from commands as signed numbers. With
// four entries 0 to 3 pass, while -1 and 4 fail; an empty list accepts nothing. The sign is tested
// before the cast, which would turn a negative index into a huge one.
template <class TList>
bool InRange(const TList& vList, int iIndex) {
  return iIndex >= 0 && static_cast<size_t>(iIndex) < vList.size();
}

// Runs fnChange on entry iIndex of the list fnSelect picks, under the
// behaviour lock, with a copy of the entry kept in saved. fnChange checks
// its conditions and changes the entry; false (the entry is then put back)
// when the command does not apply. False too for an index outside the list.
template <class TEntry, class TSelect, class TChange>
bool ChangeEntry(CCaptureDeviceBehaviorBase& behaviour, TSelect fnSelect, int iIndex,
                 TEntry& saved, TChange fnChange) {
  // Stays false when the index is outside the list, because the lambda then returns before
  // fnChange is called. In that case saved is left untouched too, so a caller must not restore
  // from it after a false result.
  bool bChanged = false;
  behaviour.ChangeRecords([&](SBehaviourRecords& records) {
    // Binding by reference is what makes the edit reach the status itself, so fnSelect has to
    // return a reference to the list. The references taken here are valid only inside this lambda,
    // while the lock is held.
    auto& vList = fnSelect(records);
    if (!InRange(vList, iIndex)) return;
    TEntry& entry = vList[static_cast<size_t>(iIndex)];
    // The copy is taken before fnChange runs, so it holds the state from before the command. It
    // covers this one entry only: anything else fnChange alters through records is not undone by
    // the line below or by RestoreEntry.
    saved = entry;
    // fnChange runs with the behaviour lock held, so it should only check and assign. Board calls
    // and events belong after ChangeEntry has returned.
    bChanged = fnChange(entry, records);
    if (!bChanged) entry = saved;
  });
  return bChanged;
}

// Puts the whole kept entry back (when preparation shrank the list since,
// there is no entry left to restore).
template <class TEntry, class TSelect>
void RestoreEntry(CCaptureDeviceBehaviorBase& behaviour, TSelect fnSelect, int iIndex,
                  const TEntry& saved) {
  // Takes the lock anew, since it was released while the board was asked. The index is therefore
  // checked again, and the whole entry is overwritten, including fields that changed between the
  // two locks.
  behaviour.ChangeRecords([&](SBehaviourRecords& records) {
    auto& vList = fnSelect(records);
    if (InRange(vList, iIndex)) vList[static_cast<size_t>(iIndex)] = saved;
  });
}

// Selectors passed to ChangeEntry and RestoreEntry. A change and its restore must use the same
// selector and index, or the kept copy would land in another list's entry.
auto& VideoChannels(SBehaviourRecords& records) { return records.m_Status.m_vVideoChannels; }
auto& AudioChannels(SBehaviourRecords& records) { return records.m_Status.m_vAudioChannels; }
auto& AudioOutChannels(SBehaviourRecords& records) {
  return records.m_Status.m_vAudioOutChannels;
}
auto& SerialPorts(SBehaviourRecords& records) { return records.m_Status.m_vSerialPorts; }
auto& InputPorts(SBehaviourRecords& records) { return records.m_Status.m_vInputPorts; }
auto& OutputPorts(SBehaviourRecords& records) { return records.m_Status.m_vOutputPorts; }
// The motion detection rules sit in m_Rules, not in m_Status, and form a list of their own. Its
// length is not tied here to the number of video channels, so a caller has to check both lists.
auto& VMDRules(SBehaviourRecords& records) {
  return records.m_Rules.m_MotionDetectionRules.m_vChannels;
}

// Sets a control text of the list; false for an index outside it.
bool SetControlText(std::vector<std::wstring>& vValues, int iControl, const std::wstring& wsValue) {
  // The list is never grown to fit: a control must already have a slot. A false result makes the
  // callers drop the command before the board is asked.
  if (!InRange(vValues, iControl)) return false;
  vValues[static_cast<size_t>(iControl)] = wsValue;
  return true;
}

// What differs between audio and audio-out channels: the board's
// operations, the events, and that audio-out channels are always variable,
// never fed by input streams and never part of the rates.
struct SAudioKind {
  // Tells the two kinds apart wherever a table entry is not enough: which list is used, whether
  // fixed channels are refused, and whether the rates are recalculated.
  bool bOut;
  // These share one type and are filled by position in the two tables below. Swapping two of them,
  // or adding one in a different place in a table, still compiles but reports changes under the
  // wrong event.
  EType eOpen, eBitrate, eName, eSampleRate, eChannels, eEnabled, eRestart, eDefault;
  // Pointers to member functions, called on the behaviour as (b.*kind.pfnStart)(iChannel). The
  // inner parentheses are required because a call binds tighter than the .* operator.
  bool (CCaptureDeviceBehaviorBase::*pfnStart)(int);
  bool (CCaptureDeviceBehaviorBase::*pfnStop)(int);
  bool (CCaptureDeviceBehaviorBase::*pfnRestart)(int);
  bool (CCaptureDeviceBehaviorBase::*pfnApply)(int, unsigned int);
  bool (CCaptureDeviceBehaviorBase::*pfnControl)(int, int, const std::wstring&);
};

// Values follow the field order of SAudioKind: the kind flag, eight events, then the five board
// operations. Both tables have to be extended together when a field is added.
const SAudioKind g_Audio = {false,
                            EType::EVT_AUDIO_CHANNEL_OPEN,
                            EType::EVT_AUDIO_BITRATE_CHANGE,
                            EType::EVT_AUDIO_CHANNEL_NAME_CHANGE,
                            EType::EVT_AUDIO_SAMPLE_RATE_CHANGE,
                            EType::EVT_AUDIO_NUMBER_OF_CHANNELS_CHANGE,
                            EType::EVT_AUDIO_CHANNEL_ENABLED,
                            EType::EVT_AUDIO_CHANNEL_RESTART,
                            EType::EVT_AUDIO_DEFAULT_CHANNEL_CHANGE,
                            &CCaptureDeviceBehaviorBase::StartStreamingAudio,
                            &CCaptureDeviceBehaviorBase::StopStreamingAudio,
                            &CCaptureDeviceBehaviorBase::RestartStreamingAudio,
                            &CCaptureDeviceBehaviorBase::ApplyAudioChannelParams,
                            &CCaptureDeviceBehaviorBase::SetAudioControlValue};

// Same layout as g_Audio, with the audio-out events and operations. The leading true selects the
// audio-out list in ChangeAudioChannel.
const SAudioKind g_AudioOut = {true,
                               EType::EVT_AUDIO_OUT_CHANNEL_OPEN,
                               EType::EVT_AUDIO_OUT_BITRATE_CHANGE,
                               EType::EVT_AUDIO_OUT_CHANNEL_NAME_CHANGE,
                               EType::EVT_AUDIO_OUT_SAMPLE_RATE_CHANGE,
                               EType::EVT_AUDIO_OUT_NUMBER_OF_CHANNELS_CHANGE,
                               EType::EVT_AUDIO_OUT_CHANNEL_ENABLED,
                               EType::EVT_AUDIO_OUT_CHANNEL_RESTART,
                               EType::EVT_AUDIO_OUT_DEFAULT_CHANNEL_CHANGE,
                               &CCaptureDeviceBehaviorBase::StartStreamingAudioOut,
                               &CCaptureDeviceBehaviorBase::StopStreamingAudioOut,
                               &CCaptureDeviceBehaviorBase::RestartStreamingAudioOut,
                               &CCaptureDeviceBehaviorBase::ApplyAudioOutChannelParams,
                               &CCaptureDeviceBehaviorBase::SetAudioOutControlValue};

// One command for an audio or audio-out channel (not 46); nonzero when the
// change was made and the board took it.
int ChangeAudioChannel(CCaptureDeviceBehaviorBase& b, const SCaptureDeviceCommand& command,
                       const SAudioKind& kind) {
  using C = SCaptureDeviceCommand;
  const int iChannel = command.m_iIndex;
  // Both lists must have the same element type for this choice to yield a reference to one of
  // them. The explicit auto& return keeps it a reference; ordinary return deduction would hand
  // back a copy of the list.
  auto fnList = [&kind](SBehaviourRecords& records) -> auto& {
    return kind.bOut ? AudioOutChannels(records) : AudioChannels(records);
  };
  // Filled by fnChange and read by fnRefused, both of which capture it by reference. fnRefused may
  // therefore be called only after fnChange has returned true.
  SAudio saved;
  auto fnRefused = [&]() {
    RestoreEntry(b, fnList, iChannel, saved);
    return 0;
  };
  // Passes the fixed arguments to ChangeEntry, so each case gives only its own check and edit.
  // Each case follows the same order: change the entry, ask the board where it has a part in the
  // change, then report.
  auto fnChange = [&](auto fnOnEntry) { return ChangeEntry(b, fnList, iChannel, saved, fnOnEntry); };
  // Audio-out channels take every change.
  auto fnVariable = [&kind](const SAudio& e) { return kind.bOut || e.m_bVariable; };
  auto fnRatesChanged = [&]() {
    if (!kind.bOut) b.UpdateRatesChanged();
  };

  switch (command.m_eType) {
    case C::CMD_START_STREAMING:
      // Nothing is edited here: ChangeEntry serves as the check that the channel exists and is
      // enabled. It also takes the copy that fnRefused puts back should the start fail.
      if (!fnChange([](SAudio& e, SBehaviourRecords&) { return e.m_bEnabled; })) return 0;
      if (!(b.*kind.pfnStart)(iChannel)) return fnRefused();
      b.DistributeEvent(kind.eOpen, iChannel, 1);
      fnRatesChanged();
      return 1;

    case C::CMD_STOP_STREAMING:
      // Only the index is checked. A disabled channel can still be stopped, unlike a start, which
      // needs m_bEnabled.
      if (!fnChange([](SAudio&, SBehaviourRecords&) { return true; })) return 0;
      if (!(b.*kind.pfnStop)(iChannel)) return fnRefused();
      b.DistributeEvent(kind.eOpen, iChannel, 0);
      fnRatesChanged();
      return 1;

    case C::CMD_SET_BIT_RATE: {
      const int iBitrate = command.m_iBitrate;
      // Both limits are inclusive and come from the configuration, read under the same lock as the
      // entry. With limits of 8000 and 128000, for example, 128000 is taken and 128001 ends the
      // command with 0, the entry unchanged.
      if (!fnChange([&](SAudio& e, SBehaviourRecords& records) {
            if (!fnVariable(e) || iBitrate < records.m_Config.m_iMinAudioBitrate ||
                iBitrate > records.m_Config.m_iMaxAudioBitrate)
              return false;
            e.m_iBitrate = iBitrate;
            // The requested value moves together with the one in force, so the two do not drift
            // apart after an explicit command. Both go back together if the board refuses, as the
            // copy holds the whole entry.
            e.m_iRequestedBitrate = iBitrate;
            return true;
          }))
        return 0;
      if (!(b.*kind.pfnApply)(iChannel, CM_BITRATE)) return fnRefused();
      b.DistributeEvent(kind.eBitrate, iChannel, iBitrate);
      b.UpdateDeviceStatusFlag(FLAGS_SAVE);
      fnRatesChanged();
      return 1;
    }

    case C::CMD_SET_CHANNEL_NAME:
      // A name concerns the status only, so no board call follows and nothing can refuse it once
      // the index is valid. The name is reported and saved straight away.
      if (!fnChange([&](SAudio& e, SBehaviourRecords&) {
            e.m_wsName = command.m_wsName;
            return true;
          }))
        return 0;
      b.DistributeEvent(kind.eName, iChannel, command.m_wsName);
      b.UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;

    case C::CMD_SET_SAMPLE_RATE: {
      const int iRate = command.m_iSampleRate;
      if (!fnChange([&](SAudio& e, SBehaviourRecords&) {
            // Zero and negative rates are turned down here, before the board sees them. There is
            // no upper limit at this level; a rate the hardware cannot run is left for the board
            // to refuse.
            if (!fnVariable(e) || iRate <= 0) return false;
            e.m_iSampleRate = iRate;
            e.m_iRequestedSampleRate = iRate;
            // An audio-out channel keeps the rate it is encoded at.
            if (!kind.bOut) e.m_iEncodedSampleRate = iRate;
            return true;
          }))
        return 0;
      if (!(b.*kind.pfnApply)(iChannel, CM_SAMPLE_RATE)) return fnRefused();
      b.DistributeEvent(kind.eSampleRate, iChannel, iRate);
      b.UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;
    }

    case C::CMD_SET_NUMBER_OF_CHANNELS: {
      const int iCount = command.m_iNumberOfChannels;
      if (!fnChange([&](SAudio& e, SBehaviourRecords&) {
            // Any positive count is passed on to the board, whereas Set Channel Attributes below
            // takes only 1 or 2.
            if (!fnVariable(e) || iCount <= 0) return false;
            e.m_iNumberOfChannels = iCount;
            return true;
          }))
        return 0;
      if (!(b.*kind.pfnApply)(iChannel, CM_NUMBER_OF_CHANNELS)) return fnRefused();
      b.DistributeEvent(kind.eChannels, iChannel, iCount);
      b.UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;
    }

    case C::CMD_SET_CHANNEL_ATTRIBUTES: {
      // Collects a bit for each setting that really differs, and is filled inside the lambda
      // below. It is declared outside because the board call and the follow-up need it after the
      // lock is released.
      unsigned int uMask = 0;
      if (!fnChange([&](SAudio& e, SBehaviourRecords& records) {
            if (!fnVariable(e)) return false;
            // An out-of-range bitrate does not fail the command: it is passed over and the other
            // attributes are still applied. With 64000 in force and an upper limit of 128000, a
            // request for 256000 leaves 64000 and sets no CM_BITRATE bit.
            if (command.m_iBitrate != e.m_iBitrate &&
                command.m_iBitrate >= records.m_Config.m_iMinAudioBitrate &&
                command.m_iBitrate <= records.m_Config.m_iMaxAudioBitrate) {
              e.m_iBitrate = command.m_iBitrate;
              uMask |= CM_BITRATE;
            }
            if (command.m_iSampleRate != e.m_iSampleRate) {
              e.m_iSampleRate = command.m_iSampleRate;
              uMask |= CM_SAMPLE_RATE;
            }
            // Only mono and stereo are taken. Any other count leaves the one in force, without
            // failing the rest of the command.
            if (command.m_iNumberOfChannels != e.m_iNumberOfChannels &&
                (command.m_iNumberOfChannels == 1 || command.m_iNumberOfChannels == 2)) {
              e.m_iNumberOfChannels = command.m_iNumberOfChannels;
              uMask |= CM_NUMBER_OF_CHANNELS;
            }
            // Sets a switch and its mask bit only when the value differs, so the board is not told
            // of switches that already stand as asked.
            auto fnFlag = [&uMask](bool& bField, bool bValue, unsigned int uBit) {
              if (bField == bValue) return;
              bField = bValue;
              uMask |= uBit;
            };
            fnFlag(e.m_bNoiseFilter, command.m_bFilterNoise, CM_NOISE_FILTER);
            fnFlag(e.m_bEnabled, command.m_bEnable, CM_ENABLE);
            fnFlag(e.m_bParallelInOut, command.m_bEnableParallelInOut, CM_PARALLEL_IN_OUT);
            // The mask bit shows that the value was accepted above, so a bitrate that was passed
            // over does not become the requested one either.
            if (uMask & CM_BITRATE) e.m_iRequestedBitrate = command.m_iBitrate;
            if (uMask & CM_SAMPLE_RATE) {
              e.m_iRequestedSampleRate = command.m_iSampleRate;
              if (kind.bOut) e.m_iEncodedSampleRate = command.m_iSampleRate;
            }
            // An empty name means no new name here: the present one stays. The name has no mask
            // bit, as the board plays no part in it.
            if (!command.m_wsName.empty()) e.m_wsName = command.m_wsName;
            return true;
          }))
        return 0;
      // The board is asked even when nothing differed and the mask is 0; its answer still decides
      // the result. A refusal undoes all the attributes at once, the name included.
      if (!(b.*kind.pfnApply)(iChannel, uMask)) return fnRefused();
      b.UpdateDeviceStatusFlag(FLAGS_BOTH);
      if (uMask & CM_BITRATE) fnRatesChanged();
      return 1;
    }

    case C::CMD_ENABLE_CHANNEL:
      // Enabling changes the entry and tells the board, but does not start the channel here.
      // CMD_START_STREAMING later tests the flag set here.
      if (!fnChange([&](SAudio& e, SBehaviourRecords&) {
            if (!fnVariable(e)) return false;
            e.m_bEnabled = command.m_bEnable;
            return true;
          }))
        return 0;
      if (!(b.*kind.pfnApply)(iChannel, CM_ENABLE)) return fnRefused();
      b.DistributeEvent(kind.eEnabled, iChannel, command.m_bEnable);
      b.UpdateDeviceStatusFlag(FLAGS_SAVE);
      fnRatesChanged();
      return 1;

    case C::CMD_RESTART_CHANNEL:
      if (!fnChange([](SAudio& e, SBehaviourRecords&) { return e.m_bEnabled; })) return 0;
      if (!(b.*kind.pfnRestart)(iChannel)) return fnRefused();
      b.DistributeEvent(kind.eRestart, iChannel, 0);
      return 1;

    case C::CMD_SET_DEFAULT_CHANNEL_INDEX:
      if (!fnChange([&](SAudio&, SBehaviourRecords& records) {
            // The status has no default audio-out channel: only the event tells.
            if (!kind.bOut) records.m_Status.m_iDefaultAudioChannel = iChannel;
            return true;
          }))
        return 0;
      b.DistributeEvent(kind.eDefault, iChannel, 0);
      b.UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;

    case C::CMD_SET_CHANNEL_CONTROL_VALUE:
      if (!fnChange([&](SAudio& e, SBehaviourRecords&) {
            // The text is stored first, which also checks the control index, and only then sent to
            // the board. If the board refuses, the whole entry goes back and with it the previous
            // text.
            return SetControlText(e.m_vControlValues, command.m_iControl, command.m_wsValue);
          }))
        return 0;
      if (!(b.*kind.pfnControl)(iChannel, command.m_iControl, command.m_wsValue))
        return fnRefused();
      b.SendChannelControlValueChangeMessage(command);
      b.UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;

    default:
      return 0;
  }
}

}  // namespace

// ---- Input stream receivers -------------------------------------------------------------------

bool CCaptureDeviceBehaviorBase::IsFedByInputStream(int iChannel, bool bVideo,
                                                    IMediaStreamReceiver** ppReceiver) const {
  // Covers the receiver list as well as the rules. It is held only for this lookup, so a receiver
  // handed out is used after the lock has been released.
  CMutexProtection lock(m_mtxState);
  // Cleared before the first early return, so a caller never sees an old pointer. A true result
  // can still come with a null pointer: the channel is fed by an input stream but its receiver has
  // not been made yet.
  if (ppReceiver) *ppReceiver = nullptr;
  const CCaptureDeviceRules& rules = m_Records.m_Rules;
  if (!m_pMediaDataHandler || !m_pNetworkProvider || rules.GetNumEnabledInputStreams() <= 0)
    return false;
  // The receiver list must already have a slot for the channel. The slot itself may be empty,
  // which is why its content is not tested here.
  if (!InRange(m_vMediaStreamReceivers, iChannel)) return false;
  const EStreamProcessingAction eAction = bVideo
                                              ? rules.GetVideoInputStreamProcessingAction(iChannel)
                                              : rules.GetAudioInputStreamProcessingAction(iChannel);
  // A native channel takes its media from the board, not from a receiver.
  if (eAction == SPA_NATIVE) return false;
  // The pointer is only lent: the list goes on owning the receiver, and the caller must not delete
  // it.
  if (ppReceiver) *ppReceiver = m_vMediaStreamReceivers[static_cast<size_t>(iChannel)].get();
  return true;
}

// A starting channel fed by an input stream gets its receiver (made on the
// first start) and asks it for the channel's medium; a stopping one
// withdraws it.
void CCaptureDeviceBehaviorBase::StartInputStreamReceivers(const std::vector<int>& vChannels,
                                                           bool bVideo) {
  // Channels that take their media from the board are skipped one by one, so a list may mix both
  // sorts. Callers come here only after the board has started the channels, so a refused start
  // sets no receiver going.
  for (int iChannel : vChannels) {
    if (!IsFedByInputStream(iChannel, bVideo, nullptr)) continue;
    IMediaStreamReceiver* pReceiver = InitMediaStreamReceiver(iChannel);
    if (pReceiver) pReceiver->Start(bVideo ? MSC_VIDEO : MSC_AUDIO);
  }
}

// Withdraws one medium from the receiver of the channel, which leaves a request for the other
// medium to its own stop command. A channel that no input stream feeds is passed over in silence,
// while one that should have a receiver but has none is logged.
void CCaptureDeviceBehaviorBase::StopInputStreamReceiver(int iChannel, bool bVideo) {
  IMediaStreamReceiver* pReceiver = nullptr;
  if (!IsFedByInputStream(iChannel, bVideo, &pReceiver)) return;
  if (!pReceiver) {
    Warn("No media stream receiver listed for channel %d", iChannel);
    return;
  }
  pReceiver->Stop(bVideo ? MSC_VIDEO : MSC_AUDIO);
}

// Looks a channel up by its place in the list and returns null for an index outside it. The caller
// does not own the result, and the lock is held for the lookup alone.
IDiagnosticChannel* CCaptureDeviceBehaviorBase::FindDiagnosticChannel(int iIndex) const {
  CMutexProtection lock(m_mtxState);
  return InRange(m_vDiagnosticChannels, iIndex) ? m_vDiagnosticChannels[static_cast<size_t>(iIndex)]
                                                : nullptr;
}

// ---- Video ------------------------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::ChangeVideoStreamParameters(const SCaptureDeviceCommand& command) {
  using C = SCaptureDeviceCommand;
  // Handled before the single-channel code because this command names its channels in m_viIndices,
  // not in m_iIndex. The board call gives one answer for the whole list; no entry is changed here
  // and no copy is kept. One status distribution takes the place of an open event for each
  // channel.
  if (command.m_eType == C::CMD_START_STREAMING_MULTIPLE_CHANNELS) {
    if (!StartStreamingMultipleVideoChannels(command.m_viIndices)) return 0;
    UpdateDeviceStatusFlag(FLAGS_DISTRIBUTE);
    UpdateRatesChanged();
    StartInputStreamReceivers(command.m_viIndices, /*bVideo=*/true);
    return 1;
  }
  const int iChannel = command.m_iIndex;
  const EMediaStreamDestination eDest = command.m_eStreamDestination;
  // Falls back to 0 just to have a valid index. The cases that use uDest check IsDestination
  // first, so an unknown destination fails the command and does not change encoder 0.
  const size_t uDest = IsDestination(eDest) ? static_cast<size_t>(eDest) : 0;
  // The explicit auto& return makes the selector yield the status list itself. Without it the
  // lambda would return a copy, which ChangeEntry could not bind.
  auto fnList = [](SBehaviourRecords& records) -> auto& { return VideoChannels(records); };
  SVideo saved;
  // The board refused: the whole entry goes back and nothing is reported.
  auto fnRefused = [&]() {
    RestoreEntry(*this, fnList, iChannel, saved);
    return 0;
  };
  // Checks (and makes) the change; false leaves the entry as it was.
  auto fnChange = [&](auto fnOnEntry) {
    return ChangeEntry(*this, fnList, iChannel, saved, fnOnEntry);
  };

  switch (command.m_eType) {
    case C::CMD_START_STREAMING:
      // The edit function changes nothing and only answers whether the channel may start.
      // ChangeEntry adds the index check and keeps the copy for fnRefused.
      if (!fnChange([](SVideo& e, SBehaviourRecords&) { return e.m_bEnabled; })) return 0;
      if (!StartStreamingVideo(iChannel)) return fnRefused();
      DistributeEvent(EType::EVT_VIDEO_CHANNEL_OPEN, iChannel, 1);
      StartInputStreamReceivers({iChannel}, /*bVideo=*/true);
      UpdateRatesChanged();
      return 1;

    case C::CMD_STOP_STREAMING:
      if (!fnChange([](SVideo&, SBehaviourRecords&) { return true; })) return 0;
      // The receiver is withdrawn before the board stops the channel, the reverse of a start,
      // where the board goes first and the receiver follows.
      StopInputStreamReceiver(iChannel, /*bVideo=*/true);
      if (!StopStreamingVideo(iChannel)) return fnRefused();
      DistributeEvent(EType::EVT_VIDEO_CHANNEL_OPEN, iChannel, 0);
      UpdateRatesChanged();
      return 1;

    case C::CMD_SET_BIT_RATE: {
      const int iBitrate = command.m_iBitrate;
      if (!fnChange([&](SVideo& e, SBehaviourRecords& records) {
            // Only a variable channel can be changed, and the bitrate must lie between 1 and the
            // configured maximum, both included. The limit is read under the lock that also covers
            // the edit, so both see the same configuration.
            if (!e.m_bVariable || !IsDestination(eDest) || iBitrate <= 0 ||
                iBitrate > records.m_Config.m_iMaxVideoBitrate)
              return false;
            e.m_aEncoderParams[uDest].m_iBitrate = iBitrate;
            e.m_aEncoderParams[uDest].m_iRequestedBitrate = iBitrate;
            return true;
          }))
        return 0;
      if (!ApplyVideoChannelParams(iChannel, eDest, CM_BITRATE)) return fnRefused();
      // The bitrate event names the channel but not the destination, so it is sent for the
      // broadcast encoder only. A recording bitrate is made known by distributing the whole
      // status.
      if (eDest == MSD_BROADCAST) {
        DistributeEvent(EType::EVT_VIDEO_BITRATE_CHANGE, iChannel, iBitrate);
        UpdateDeviceStatusFlag(FLAGS_SAVE);
      } else {
        UpdateDeviceStatusFlag(FLAGS_BOTH);
      }
      UpdateRatesChanged();
      return 1;
    }

    case C::CMD_SET_FRAME_RATE: {
      const int iFrameRate = command.m_iFrameRate;
      if (!fnChange([&](SVideo& e, SBehaviourRecords& records) {
            // Same checks as for the bitrate, against the configured maximum frame rate. This
            // command does not look at the limit of the current image size; Set Channel Attributes
            // does so when it changes the size.
            if (!e.m_bVariable || !IsDestination(eDest) || iFrameRate <= 0 ||
                iFrameRate > records.m_Config.m_iMaxVideoFrameRate)
              return false;
            e.m_aEncoderParams[uDest].m_iFrameRate = iFrameRate;
            e.m_aEncoderParams[uDest].m_iRequestedFrameRate = iFrameRate;
            return true;
          }))
        return 0;
      if (!ApplyVideoChannelParams(iChannel, eDest, CM_FRAME_RATE)) return fnRefused();
      if (eDest == MSD_BROADCAST) {
        DistributeEvent(EType::EVT_VIDEO_FRAMERATE_CHANGE, iChannel, iFrameRate);
        UpdateDeviceStatusFlag(FLAGS_SAVE);
      } else {
        UpdateDeviceStatusFlag(FLAGS_BOTH);
      }
      UpdateRatesChanged();
      return 1;
    }

    case C::CMD_SET_IMAGE_SIZE:
      if (!fnChange([&](SVideo& e, SBehaviourRecords&) {
            // Both sides must be positive, since the command replaces the whole size. Set Channel
            // Attributes is looser and may change one side alone.
            if (!e.m_bVariable || !IsDestination(eDest) || command.m_iWidth <= 0 ||
                command.m_iHeight <= 0)
              return false;
            e.m_aEncoderParams[uDest].m_iWidth = command.m_iWidth;
            e.m_aEncoderParams[uDest].m_iHeight = command.m_iHeight;
            return true;
          }))
        return 0;
      if (!ApplyVideoChannelParams(iChannel, eDest, CM_IMAGE_SIZE)) return fnRefused();
      // No event carries an image size, so the status is distributed as well as saved.
      UpdateDeviceStatusFlag(FLAGS_BOTH);
      return 1;

    case C::CMD_SET_CHANNEL_NAME:
      if (!fnChange([&](SVideo& e, SBehaviourRecords&) {
            e.m_wsName = command.m_wsName;
            return true;
          }))
        return 0;
      DistributeEvent(EType::EVT_VIDEO_CHANNEL_NAME_CHANGE, iChannel, command.m_wsName);
      UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;

    case C::CMD_SET_INTERLACE:
      if (!fnChange([&](SVideo& e, SBehaviourRecords&) {
            if (!e.m_bVariable) return false;
            e.m_bDeinterlace = command.m_bDeinterlace;
            return true;
          }))
        return 0;
      // Deinterlacing belongs to the channel and not to one encoder, so the command's destination
      // is not consulted and the broadcast one is passed.
      if (!ApplyVideoChannelParams(iChannel, MSD_BROADCAST, CM_DEINTERLACE)) return fnRefused();
      UpdateDeviceStatusFlag(FLAGS_BOTH);
      return 1;

    case C::CMD_SET_CHANNEL_ATTRIBUTES: {
      // Filled while the lock is held and read after its release, for the board call and to decide
      // whether the rates have changed.
      unsigned int uMask = 0;
      if (!fnChange([&](SVideo& e, SBehaviourRecords& records) {
            if (!e.m_bVariable || !IsDestination(eDest)) return false;
            const CCaptureDeviceConfiguration& config = records.m_Config;
            SVideo::SVideoEncoderParams& p = e.m_aEncoderParams[uDest];
            // A bitrate outside the limits is passed over and the other attributes still apply.
            // The lower limit holds for this command only: 500 leaves the bitrate in force here,
            // whereas CMD_SET_BIT_RATE accepts it.
            if (command.m_iBitrate != p.m_iBitrate &&
                command.m_iBitrate >= MIN_ATTRIBUTES_VIDEO_BITRATE &&
                command.m_iBitrate <= config.m_iMaxVideoBitrate) {
              p.m_iBitrate = command.m_iBitrate;
              uMask |= CM_BITRATE;
            }
            if (command.m_iFrameRate != p.m_iFrameRate && command.m_iFrameRate > 0 &&
                command.m_iFrameRate <= config.m_iMaxVideoFrameRate) {
              p.m_iFrameRate = command.m_iFrameRate;
              uMask |= CM_FRAME_RATE;
            }
            // A size that is not positive is no size: it leaves the one in force.
            if (command.m_iWidth > 0 && command.m_iWidth != p.m_iWidth) {
              p.m_iWidth = command.m_iWidth;
              uMask |= CM_IMAGE_SIZE;
            }
            if (command.m_iHeight > 0 && command.m_iHeight != p.m_iHeight) {
              p.m_iHeight = command.m_iHeight;
              uMask |= CM_IMAGE_SIZE;
            }
            auto fnFlag = [&uMask](bool& bField, bool bValue, unsigned int uBit) {
              if (bField == bValue) return;
              bField = bValue;
              uMask |= uBit;
            };
            fnFlag(e.m_bDeinterlace, command.m_bDeinterlace, CM_DEINTERLACE);
            fnFlag(e.m_bEnabled, command.m_bEnable, CM_ENABLE);
            // The two text switches share CM_FRAME_TEXT, so the board cannot tell from the mask
            // which of them changed and has to read both from the entry.
            fnFlag(e.m_bDisplayFrameText, command.m_bDisplayFrameText, CM_FRAME_TEXT);
            fnFlag(e.m_bWriteLocationText, command.m_bWriteLocation, CM_FRAME_TEXT);
            fnFlag(e.m_bDetectMotion, command.m_bDetectMotion, CM_MOTION_DETECTION);
            fnFlag(e.m_bAutoFrameSync, command.m_bSyncFrames, CM_FRAME_SYNC);
            fnFlag(e.m_bSingleEncoder, command.m_bUseSingleEncoder, CM_SINGLE_ENCODER);
            // The requested rates are set before the size is looked at, because the check below
            // has to compare the new request, not the previous one, with what the size allows.
            if (uMask & CM_BITRATE) p.m_iRequestedBitrate = command.m_iBitrate;
            if (uMask & CM_FRAME_RATE) p.m_iRequestedFrameRate = command.m_iFrameRate;
            if (uMask & CM_IMAGE_SIZE) {
              // Looks up the size now in the entry, which may combine a new width with the old
              // height. A size the configuration does not list gives a negative index; the size is
              // then kept and the frame rate limit stays as it was.
              const int iSize = config.GetImageSizeIndex(p.m_iWidth, p.m_iHeight);
              if (iSize >= 0) {
                p.m_iMaxFrameRate = config.m_vImageSizes[static_cast<size_t>(iSize)].m_iMaxFrameRate;
                // The new size cannot keep the frame rate asked for.
                if (p.m_iMaxFrameRate < p.m_iRequestedFrameRate) {
                  p.m_iRequestedFrameRate = p.m_iMaxFrameRate;
                  p.m_iFrameRate = p.m_iMaxFrameRate;
                  uMask |= CM_FRAME_RATE;
                }
              }
            }
            e.m_wsName = command.m_wsName;
            // Without detection nothing would report the end of a motion, so the flag is cleared
            // and the status does not go on showing one.
            if (!command.m_bDetectMotion) e.m_bMotionDetected = false;
            return true;
          }))
        return 0;
      if (!ApplyVideoChannelParams(iChannel, eDest, uMask)) return fnRefused();
      // Read from the final mask, so it is also true when the frame rate was lowered only because
      // of a new image size.
      const bool bRates = (uMask & (CM_BITRATE | CM_FRAME_RATE)) != 0;
      if (bRates) SetAllRequestedVideoParameters();
      UpdateDeviceStatusFlag(FLAGS_BOTH);
      if (bRates) UpdateRatesChanged();
      return 1;
    }

    case C::CMD_ENABLE_CHANNEL:
      // The enable switch is kept once for the channel, not for each encoder, so the broadcast
      // destination is passed whatever the command names.
      if (!fnChange([&](SVideo& e, SBehaviourRecords&) {
            if (!e.m_bVariable) return false;
            e.m_bEnabled = command.m_bEnable;
            return true;
          }))
        return 0;
      if (!ApplyVideoChannelParams(iChannel, MSD_BROADCAST, CM_ENABLE)) return fnRefused();
      DistributeEvent(EType::EVT_VIDEO_CHANNEL_ENABLED, iChannel, command.m_bEnable);
      UpdateRatesChanged();
      UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;

    case C::CMD_RESTART_CHANNEL:
      if (!fnChange([](SVideo& e, SBehaviourRecords&) { return e.m_bEnabled; })) return 0;
      if (!RestartStreamingVideo(iChannel)) return fnRefused();
      DistributeEvent(EType::EVT_VIDEO_CHANNEL_RESTART, iChannel, 0);
      return 1;

    case C::CMD_REFRESH_ENCODER:
      // Another viewer joined a running stream: the encoder sends a fresh
      // key frame, the stream is not restarted.
      if (!fnChange([&](SVideo& e, SBehaviourRecords&) {
            return e.m_bEnabled && IsDestination(eDest);
          }))
        return 0;
      if (!RefreshVideoEncoder(iChannel, eDest)) return fnRefused();
      return 1;

    case C::CMD_SET_DEFAULT_CHANNEL_INDEX:
      // The default index is outside the entry and so outside the kept copy. No board call follows
      // that could make it necessary to undo it.
      if (!fnChange([&](SVideo&, SBehaviourRecords& records) {
            records.m_Status.m_iDefaultVideoChannel = iChannel;
            return true;
          }))
        return 0;
      DistributeEvent(EType::EVT_VIDEO_DEFAULT_CHANNEL_CHANGE, iChannel, 0);
      UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;

    case C::CMD_SET_CHANNEL_CONTROL_VALUE:
      if (!fnChange([&](SVideo& e, SBehaviourRecords&) {
            return SetControlText(e.m_vControlValues, command.m_iControl, command.m_wsValue);
          }))
        return 0;
      if (!SetVideoControlValue(iChannel, command.m_iControl, command.m_wsValue))
        return fnRefused();
      SendChannelControlValueChangeMessage(command);
      UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;

    case C::CMD_SET_ENCODER_CONTROL_VALUE:
      if (!fnChange([&](SVideo& e, SBehaviourRecords&) {
            // The destination is tested first and the && stops there, so uDest is not used for an
            // unknown destination. Each encoder has its own list of control texts, apart from
            // those of the channel.
            return IsDestination(eDest) &&
                   SetControlText(e.m_aEncoderParams[uDest].m_vControlValues, command.m_iControl,
                                  command.m_wsValue);
          }))
        return 0;
      if (!SetVideoEncoderControlValue(iChannel, eDest, command.m_iControl, command.m_wsValue))
        return fnRefused();
      SendEncoderControlValueChangeMessage(command);
      UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;

    case C::CMD_SET_VMD_SPACIAL_THRESHOLD:
    case C::CMD_SET_VMD_LIGHT_THRESHOLD: {
      const bool bSpacial = command.m_eType == C::CMD_SET_VMD_SPACIAL_THRESHOLD;
      bool bVideoChannel = false;
      // The threshold lives in the rules list, and ChangeEntry below checks the index against that
      // list alone. This check adds that a video channel with the same index exists.
      ReadRecords([&](const SBehaviourRecords& records) {
        bVideoChannel = InRange(records.m_Status.m_vVideoChannels, iChannel);
      });
      if (!bVideoChannel) return 0;
      auto fnRules = [](SBehaviourRecords& records) -> auto& { return VMDRules(records); };
      cdr::SVisualMotionDetectionRules::SVMDChParams savedRules;
      // The entry parameter goes unused: the rule setters find the channel by its index through
      // records. ChangeEntry still keeps a copy of that rules entry, so a threshold the board
      // refuses can be put back.
      if (!ChangeEntry(*this, fnRules, iChannel, savedRules,
                       [&](cdr::SVisualMotionDetectionRules::SVMDChParams&, SBehaviourRecords& records) {
                         return bSpacial ? records.m_Rules.SetVMDSpacialThreshold(
                                               iChannel, command.m_bEnable, command.m_iValue)
                                         : records.m_Rules.SetVMDLightThreshold(
                                               iChannel, command.m_bEnable, command.m_iValue);
                       }))
        return 0;
      if (!ApplyVMDChannelParams(iChannel)) {
        RestoreEntry(*this, fnRules, iChannel, savedRules);
        return 0;
      }
      DistributeEvent(bSpacial ? EType::EVT_VMD_SPACIAL_THRESHOLD_CHANGE
                               : EType::EVT_VMD_LIGHT_THRESHOLD_CHANGE,
                      iChannel, command.m_bEnable ? command.m_iValue : -1);
      UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;
    }

    case C::CMD_ENABLE_VMD:
      if (!fnChange([&](SVideo& e, SBehaviourRecords&) {
            // Asking for the state already in force counts as not applied: the command returns 0
            // and neither the board nor any listener is told.
            if (!e.m_bVariable || e.m_bDetectMotion == command.m_bEnable) return false;
            e.m_bDetectMotion = command.m_bEnable;
            if (!command.m_bEnable) e.m_bMotionDetected = false;
            return true;
          }))
        return 0;
      if (!ApplyVideoChannelParams(iChannel, MSD_BROADCAST, CM_MOTION_DETECTION))
        return fnRefused();
      DistributeEvent(EType::EVT_VISUAL_MOTION_DETECTION_ENABLED, iChannel, command.m_bEnable);
      UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;

    default:
      return 0;
  }
}

// ---- Audio and audio out ----------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::ChangeAudioStreamParameters(const SCaptureDeviceCommand& command) {
  using C = SCaptureDeviceCommand;
  // Started as a list, as for video: one board call, one status distribution, and then the
  // receivers of those channels fed by an input stream.
  if (command.m_eType == C::CMD_START_STREAMING_MULTIPLE_CHANNELS) {
    if (!StartStreamingMultipleAudioChannels(command.m_viIndices)) return 0;
    UpdateDeviceStatusFlag(FLAGS_DISTRIBUTE);
    UpdateRatesChanged();
    StartInputStreamReceivers(command.m_viIndices, /*bVideo=*/false);
    return 1;
  }
  // ChangeAudioChannel serves audio-out as well and knows nothing of receivers, so these are
  // handled here. A nonzero result means the board agreed, and only then is a receiver started or
  // stopped.
  const int iResult = ChangeAudioChannel(*this, command, g_Audio);
  if (iResult && command.m_eType == C::CMD_START_STREAMING)
    StartInputStreamReceivers({command.m_iIndex}, /*bVideo=*/false);
  if (iResult && command.m_eType == C::CMD_STOP_STREAMING)
    StopInputStreamReceiver(command.m_iIndex, /*bVideo=*/false);
  return iResult;
}

// Audio-out shares the channel code through its own table. Starting several channels at once is
// turned down, and no receivers are handled, since none feed these channels.
int CCaptureDeviceBehaviorBase::ChangeAudioOutStreamParameters(
    const SCaptureDeviceCommand& command) {
  if (command.m_eType == SCaptureDeviceCommand::CMD_START_STREAMING_MULTIPLE_CHANNELS) return 0;
  return ChangeAudioChannel(*this, command, g_AudioOut);
}

// ---- Serial ports -----------------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::ChangeSerialPortStreamParameters(
    const SCaptureDeviceCommand& command) {
  using C = SCaptureDeviceCommand;
  const int iPort = command.m_iIndex;
  auto fnList = [](SBehaviourRecords& records) -> auto& { return SerialPorts(records); };
  // Shared by the two lambdas below: fnChange fills it and fnRefused writes it back. A refusal can
  // be undone only after fnChange has succeeded.
  SSerial saved;
  auto fnRefused = [&]() {
    RestoreEntry(*this, fnList, iPort, saved);
    return 0;
  };
  auto fnChange = [&](auto fnOnEntry) {
    return ChangeEntry(*this, fnList, iPort, saved, fnOnEntry);
  };

  switch (command.m_eType) {
    case C::CMD_START_STREAMING:
      // Checks that the port exists and is enabled, and keeps the copy for a failed start. A stop
      // below needs only a valid index.
      if (!fnChange([](SSerial& e, SBehaviourRecords&) { return e.m_bEnabled; })) return 0;
      if (!StartStreamingFromSerialPort(iPort)) return fnRefused();
      DistributeEvent(EType::EVT_SERIAL_PORT_OPEN, iPort, 1);
      return 1;

    case C::CMD_STOP_STREAMING:
      if (!fnChange([](SSerial&, SBehaviourRecords&) { return true; })) return 0;
      if (!StopStreamingFromSerialPort(iPort)) return fnRefused();
      DistributeEvent(EType::EVT_SERIAL_PORT_OPEN, iPort, 0);
      return 1;

    case C::CMD_SET_CHANNEL_NAME:
      if (!fnChange([&](SSerial& e, SBehaviourRecords&) {
            e.m_wsName = command.m_wsName;
            return true;
          }))
        return 0;
      DistributeEvent(EType::EVT_SERIAL_PORT_NAME_CHANGE, iPort, command.m_wsName);
      UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;

    case C::CMD_ENABLE_CHANNEL:
      if (!fnChange([&](SSerial& e, SBehaviourRecords&) {
            // A fixed port cannot be enabled or disabled and its baud rate cannot be set. Its name
            // can be changed all the same, because that does not touch the hardware.
            if (!e.m_bVariable) return false;
            e.m_bEnabled = command.m_bEnable;
            return true;
          }))
        return 0;
      if (!ApplySerialPortParams(iPort, CM_ENABLE)) return fnRefused();
      DistributeEvent(EType::EVT_SERIAL_PORT_ENABLE, iPort, command.m_bEnable);
      UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;

    case C::CMD_SET_BAUD_RATE: {
      // The command carries the baud rate in its bitrate field.
      const int iBaudRate = command.m_iBitrate;
      if (!fnChange([&](SSerial& e, SBehaviourRecords&) {
            if (!e.m_bVariable || iBaudRate <= 0) return false;
            e.m_iBaudRate = iBaudRate;
            return true;
          }))
        return 0;
      // Reuses the bitrate bit for the baud rate, just as the command reuses the field.
      if (!ApplySerialPortParams(iPort, CM_BITRATE)) return fnRefused();
      DistributeEvent(EType::EVT_SERIAL_PORT_BAUD_RATE_CHANGE, iPort, iBaudRate);
      UpdateDeviceStatusFlag(FLAGS_SAVE);
      return 1;
    }

    default:
      return 0;
  }
}

// ---- Device-level controls --------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::ChangeGeneralStreamParameters(
    const SCaptureDeviceCommand& command) {
  if (command.m_eType != SCaptureDeviceCommand::CMD_SET_CHANNEL_CONTROL_VALUE) return 0;
  const int iControl = command.m_iControl;
  // Device-level controls are plain texts without a channel entry, so the previous text is kept by
  // hand and does the job of the copy in ChangeEntry.
  std::wstring wsPrevious;
  bool bChanged = false;
  ChangeRecords([&](SBehaviourRecords& records) {
    std::vector<std::wstring>& vValues = records.m_Status.m_vGeneralControlValues;
    if (!InRange(vValues, iControl)) return;
    // Must be read before SetControlText overwrites it. The range check above makes the access
    // valid and also means that SetControlText succeeds.
    wsPrevious = vValues[static_cast<size_t>(iControl)];
    bChanged = SetControlText(vValues, iControl, command.m_wsValue);
  });
  if (!bChanged) return 0;
  // Called after ChangeRecords has returned, so the lock is not held while the device is asked. On
  // refusal the lock is taken again to put the old text back.
  if (!SetGeneralControlValue(iControl, command.m_wsValue)) {
    ChangeRecords([&](SBehaviourRecords& records) {
      (void)SetControlText(records.m_Status.m_vGeneralControlValues, iControl, wsPrevious);
    });
    return 0;
  }
  SendChannelControlValueChangeMessage(command);
  UpdateDeviceStatusFlag(FLAGS_SAVE);
  return 1;
}

// ---- Diagnostic, temperature and ECG streams --------------------------------------------------

int CCaptureDeviceBehaviorBase::ChangeDiagnosticStreamParameters(
    const SCaptureDeviceCommand& command) {
  using C = SCaptureDeviceCommand;
  if (command.m_eType == C::CMD_START_STREAMING_MULTIPLE_CHANNELS) {
    // The result counts the channels that really started, so it can be more than 1. Of three
    // indices with one not in the list, two successful starts give 2. Unknown indices are skipped
    // without a log entry, and a failed start does not end the loop.
    int iStarted = 0;
    for (int iIndex : command.m_viIndices)
      if (IDiagnosticChannel* pChannel = FindDiagnosticChannel(iIndex))
        iStarted += pChannel->StartStreaming(iIndex) ? 1 : 0;
    return iStarted;
  }
  const int iIndex = command.m_iIndex;
  IDiagnosticChannel* pChannel = FindDiagnosticChannel(iIndex);
  if (!pChannel) {
    CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning,
                                 L"Invalid diagnostic channel number",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"index", iIndex);
                                 });
    return 0;
  }
  // The diagnostic channels do their own work and keep no entry here to change or put back.
  // Commands other than start and stop return 0.
  if (command.m_eType == C::CMD_START_STREAMING) return pChannel->StartStreaming(iIndex) ? 1 : 0;
  if (command.m_eType == C::CMD_STOP_STREAMING) return pChannel->StopStreaming(iIndex) ? 1 : 0;
  return 0;
}

// Passes start, stop and restart straight on and turns the answer into 1 or 0. No status entry is
// touched, so there is nothing to restore, and neither an event nor a save is issued here.
int CCaptureDeviceBehaviorBase::ChangeTemperatureStreamParameters(
    const SCaptureDeviceCommand& command) {
  using C = SCaptureDeviceCommand;
  switch (command.m_eType) {
    case C::CMD_START_STREAMING: return StartStreamingTemperature(command.m_iIndex) ? 1 : 0;
    case C::CMD_STOP_STREAMING: return StopStreamingTemperature(command.m_iIndex) ? 1 : 0;
    case C::CMD_RESTART_CHANNEL: return RestartStreamingTemperature(command.m_iIndex) ? 1 : 0;
    default: return 0;
  }
}

// Works like the temperature streams: the called operation alone decides the result, including for
// an index it does not know.
int CCaptureDeviceBehaviorBase::ChangeECGStreamParameters(const SCaptureDeviceCommand& command) {
  using C = SCaptureDeviceCommand;
  switch (command.m_eType) {
    case C::CMD_START_STREAMING: return StartStreamingECG(command.m_iIndex) ? 1 : 0;
    case C::CMD_STOP_STREAMING: return StopStreamingECG(command.m_iIndex) ? 1 : 0;
    case C::CMD_RESTART_CHANNEL: return RestartStreamingECG(command.m_iIndex) ? 1 : 0;
    default: return 0;
  }
}

// ---- Input and output ports -------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::ChangeInputPortParameters(const SCaptureDeviceCommand& command) {
  if (command.m_eType != SCaptureDeviceCommand::CMD_SET_INPUT_PORT_NAME) return 0;
  const int iPort = command.m_iIndex;
  // Needed because ChangeEntry keeps its copy there. It is never written back from here, as
  // renaming a port involves no board call that could refuse.
  CCaptureDeviceStatus::SInPortProperties saved;
  if (!ChangeEntry(*this, [](SBehaviourRecords& records) -> auto& { return InputPorts(records); },
                   iPort, saved, [&](CCaptureDeviceStatus::SInPortProperties& e, SBehaviourRecords&) {
                     e.m_wsName = command.m_wsName;
                     return true;
                   }))
    return 0;
  DistributeEvent(EType::EVT_INPUT_PORT_RENAME, iPort, command.m_wsName);
  UpdateDeviceStatusFlag(FLAGS_SAVE);
  return 1;
}

// Handles two commands: a rename, which concerns the status only, and a new value, which goes to
// the board. The value path first gathers the port's configuration, then refuses the unit's own
// ports, and treats a port with a pulse time differently at the end.
int CCaptureDeviceBehaviorBase::ChangeOutputPortParameters(const SCaptureDeviceCommand& command) {
  using C = SCaptureDeviceCommand;
  using SPort = CCaptureDeviceStatus::SPortProperties;
  const int iPort = command.m_iIndex;
  auto fnList = [](SBehaviourRecords& records) -> auto& { return OutputPorts(records); };
  SPort saved;

  if (command.m_eType == C::CMD_SET_OUTPUT_PORT_NAME) {
    if (!ChangeEntry(*this, fnList, iPort, saved, [&](SPort& e, SBehaviourRecords&) {
          e.m_wsName = command.m_wsName;
          return true;
        }))
      return 0;
    DistributeEvent(EType::EVT_OUTPUT_PORT_RENAME, iPort, command.m_wsName);
    UpdateDeviceStatusFlag(FLAGS_SAVE);
    return 1;
  }
  if (command.m_eType != C::CMD_SET_PORT_VALUE) return 0;

  bool bValid = false;
  int iResetPort = -1;
  int iPowerPort = -1;
  // Zero stands for no pulse. It is set beforehand because the result of the lookup below is not
  // checked.
  int iPulseTimeMS = 0;
  // The index check and the port settings are read under a single lock, so they belong together.
  // The lock is released before the change, which is why ChangeEntry checks the index once more.
  ReadRecords([&](const SBehaviourRecords& records) {
    const CCaptureDeviceConfiguration& config = records.m_Config;
    bValid = InRange(records.m_Status.m_vOutputPorts, iPort);
    iResetPort = config.m_iResetOutputPortIndex;
    iPowerPort = config.m_iPowerOutputPortIndex;
    (void)config.GetOutputPortPulseTime(iPort, iPulseTimeMS);
  });
  if (!bValid) return 0;
  // The ports that reset the unit and switch its power are the unit's own.
  if (iPort == iResetPort || iPort == iPowerPort) {
    CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Warning,
                                   iPort == iResetPort
                                       ? L"May not manually set reset device port index"
                                       : L"May not manually set power device port index");
    return 0;
  }
  const int iValue = command.m_iValue;
  if (!ChangeEntry(*this, fnList, iPort, saved, [&](SPort& e, SBehaviourRecords&) {
        e.m_iValue = iValue;
        return true;
      }))
    return 0;
  // The entry already holds the new value when the board is asked. A refusal puts the old one
  // back, so the status does not show a level the port never took.
  if (!SetPortValue(iPort, iValue)) {
    RestoreEntry(*this, fnList, iPort, saved);
    return 0;
  }
  DistributeEvent(EType::EVT_OUTPUT_PORT_VALUE_SET, iPort, iValue);
  // The event above goes out for both kinds of port. Only a port without a pulse time keeps its
  // value, so only then is it worth writing to the parameters file.
  if (iPulseTimeMS <= 0) {
    UpdateDeviceStatusFlag(FLAGS_SAVE);
    return 1;
  }
  // A pulse: the port goes back to its default value by itself and the
  // pulsed value is never saved.
  (void)ScheduleOutputPortRestore(iPort, iValue);
  return 1;
}

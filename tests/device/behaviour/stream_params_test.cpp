// Stream parameter changes: each command against a board that accepts or
// refuses gives its status entry, event, status distribution, save and
// board calls with their change masks; a refusal leaves the records as they
// were and reports nothing.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "support/device/test_board.h"
#include "support/transport/fake_provider.h"

namespace {

using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;
using C = SCaptureDeviceCommand;

// A local monitor that keeps each device event as "type(index,value)",
// the value being the name for the events that carry one, and counts the
// statuses distributed.
class CStreamEventsMonitor : public vrxtest::CTestMonitor {
 public:
  // Keeps the event in its text form, then hands it on to the base monitor. The lock covers only
  // the list and is released before the base handler runs. An event with an empty name falls back
  // to its number, so a name event is written "66(1,Gate)" and a bitrate event "69(0,2000000)".
  void HandleDeviceEvent(SCaptureDeviceEvent const& event) override {
    const std::string sValue = event.m_wsName.empty()
                                   ? std::to_string(event.m_iValue)
                                   : std::string(event.m_wsName.begin(), event.m_wsName.end());
    {
      std::lock_guard<std::mutex> lock(m_mtxSeen);
      m_vEvents.push_back(std::to_string(static_cast<int>(event.m_eType)) + "(" +
                          std::to_string(event.m_iIndex) + "," + sValue + ")");
    }
    CTestMonitor::HandleDeviceEvent(event);
  }
  // Counts the status without keeping it; the cases check how many were distributed and read the
  // contents from the board's records instead.
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) override {
    {
      std::lock_guard<std::mutex> lock(m_mtxSeen);
      ++m_iStatuses;
    }
    CTestMonitor::AcceptCaptureDeviceStatus(status);
  }
  // Returns a copy taken under the lock, so the caller can compare it while further events arrive.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_mtxSeen);
    return m_vEvents;
  }
  int Statuses() {
    std::lock_guard<std::mutex> lock(m_mtxSeen);
    return m_iStatuses;
  }
  // Clears the list and the count under one lock, so both start again from the same moment.
  void Forget() {
    std::lock_guard<std::mutex> lock(m_mtxSeen);
    m_vEvents.clear();
    m_iStatuses = 0;
  }

 private:
  // Guards the event list and the status count below.
  std::mutex m_mtxSeen;
  std::vector<std::string> m_vEvents;
  int m_iStatuses = 0;
};

// A diagnostic stream that records its starts and stops.
class CRecordingDiagnosticChannel : public IDiagnosticChannel {
 public:
  // Accepts every start, so a result of 0 in the diagnostic test comes from the behaviour and not
  // from this channel.
  bool StartStreaming(int iIndex) override {
    m_vCalls.push_back("start " + std::to_string(iIndex));
    return true;
  }
  bool StopStreaming(int iIndex) override {
    m_vCalls.push_back("stop " + std::to_string(iIndex));
    return true;
  }
  // Starts and stops in the order they came, as "start 0" or "stop 0".
  std::vector<std::string> m_vCalls;
};

// Turns a status into text so that two of them can be compared whole, without listing fields. It
// serialises a copy, which leaves the caller's status untouched. The checks are EXPECT because
// gtest's ASSERT macros can't be used in a function that returns a value; after a failure the text
// so far is still returned.
std::string StatusXml(const CCaptureDeviceStatus& status) {
  CCaptureDeviceStatus copy = status;
  CEasyXML document;
  CEasyXMLNode xnRoot = document.AddRoot(L"vrx:Test", mu::g_wszSystemNamespaceURI);
  std::string sXml;
  EXPECT_TRUE(copy.ToXML(xnRoot));
  EXPECT_TRUE(document.GetXML(sXml));
  return sXml;
}

// The same for the rules. They need their own comparison because some commands, such as the motion
// thresholds, write to the rules and not to the status.
std::string RulesXml(const CCaptureDeviceRules& rules) {
  CCaptureDeviceRules copy = rules;
  CEasyXML document;
  CEasyXMLNode xnRoot = document.AddRoot(L"vrx:Test", mu::g_wszSystemNamespaceURI);
  std::string sXml;
  EXPECT_TRUE(copy.ToXML(xnRoot));
  EXPECT_TRUE(document.GetXML(sXml));
  return sXml;
}

// Builds a command and lets the filler set the fields its type needs. Fields nobody sets keep the
// values of a new command, and several cases use that: enabling an audio channel without a filler
// is the "disable" case.
C Command(C::ECommandType eType, ESourceChannelType eMedia, int iIndex,
          const std::function<void(C&)>& fnFill = nullptr) {
  C command;
  command.m_eType = eType;
  command.m_eMediaType = eMedia;
  command.m_iIndex = iIndex;
  // Runs last, so a filler can also replace the type, media type or index set above.
  if (fnFill) fnFill(command);
  return command;
}

// The unit of the tests: two video channels (the second fixed and
// disabled), two audio channels (the second disabled), one audio-out
// channel (fixed, which audio-out ignores), a serial port, one control of
// each kind, an input port and four output ports (plain, pulsed for a
// minute, reset, power).
class StreamParams : public ::testing::Test {
 public:
  // Starts the counting afresh: board calls, saves, log and events. The records are not touched.
  // It is public because RunCases, a free function, calls it after each case. The monitor must
  // exist by then, so SetUp calls it only after making one.
  void Forget() {
    m_rig.Board().ClearCalls();
    m_rig.Saveable().Clear();
    m_rig.Hub().Logger().Clear();
    m_pEvents->Forget();
  }

 protected:
  // The configuration goes in first and the device is prepared from it; only then are there status
  // entries to index. The second change of the records marks channels as fixed or disabled, and
  // has to follow the preparation for that reason.
  void SetUp() override {
    CTestBoard& board = m_rig.Board();
    board.ChangeRecords([](SBehaviourRecords& records) {
      CCaptureDeviceConfiguration& config = records.m_Config;
      config.m_iNumVideoChannels = 2;
      config.m_iNumAudioChannels = 2;
      config.m_iNumAudioOutChannels = 1;
      config.m_iNumSerialPorts = 1;
      config.m_iNumEncodersPerVideoChannel = 2;
      // The two sizes allow different frame rates. At 25 frames a second a channel fits CIF, which
      // allows 30, but not D1, which allows 15; the attributes cases use this difference.
      config.m_vImageSizes = {{L"CIF", 352, 288, 30}, {L"D1", 720, 576, 15}};
      // Copied from the list, so the list has to be filled on the line before.
      config.m_DefaultImageSize = config.m_vImageSizes[0];
      // The limit is inclusive: the cases send 2000000, which is accepted, and 2000001, which is
      // refused.
      config.m_iMaxVideoBitrate = 2000000;
      config.m_iDefaultVideoBitrate = 500000;
      config.m_iMaxVideoFrameRate = 30;
      config.m_iDefaultVideoFrameRate = 25;
      config.m_iMinAudioBitrate = 8000;
      config.m_iMaxAudioBitrate = 128000;
      config.m_iDefaultAudioBitrate = 32000;
      config.m_iDefaultAudioSampleRate = 8000;
      config.m_iDefaultNumAudioChannels = 2;
      config.m_iDefaultSerialBaudRate = 9600;
      using K = CCaptureDeviceConfiguration;
      // One control of each kind means that index 0 is the only valid one; the cases use index 1
      // as the first out of range.
      config.m_vVideoChannelControls = {{L"Brightness", K::VT_NUMERIC, L"50"}};
      config.m_vVideoEncoderControls = {{L"Profile", K::VT_OPTIONS, L"main"}};
      config.m_vAudioControls = {{L"Gain", K::VT_NUMERIC, L"5"}};
      config.m_vAudioOutControls = {{L"Volume", K::VT_NUMERIC, L"5"}};
      config.m_vDeviceControls = {{L"Fan", K::VT_OPTIONS, L"auto"}};
      config.m_vInPorts.resize(1);
      config.m_vOutPorts.resize(4);
      // A minute far outlasts a test, so the job that puts the port back is still queued when the
      // pulse test looks for it.
      config.m_vOutPorts[1].m_iPulseTimeMS = 60000;
      // Ports 2 and 3 take no value from a command, which leaves port 0 as the plain one and port
      // 1 as the pulsed one.
      config.m_iResetOutputPortIndex = 2;
      config.m_iPowerOutputPortIndex = 3;
    });
    board.PrepareDevice();
    board.ChangeRecords([](SBehaviourRecords& records) {
      CCaptureDeviceStatus& status = records.m_Status;
      // Channel 1 is both fixed and disabled, so one channel serves the cases that are refused for
      // either reason.
      status.m_vVideoChannels[1].m_bVariable = false;
      status.m_vVideoChannels[1].m_bEnabled = false;
      status.m_vAudioChannels[1].m_bEnabled = false;
      status.m_vAudioOutChannels[0].m_bVariable = false;
      // Given a known value so that the audio-out cases can tell a sample rate change that leaves
      // the encoded rate alone from one that sets it.
      status.m_vAudioOutChannels[0].m_iEncodedSampleRate = 8000;
    });
    m_pEvents.Reset(new AutoDeleteThreadObjectImpl<CStreamEventsMonitor>());
    // Registered after the preparation, so the monitor sees the events of the test and not those
    // of setting up the device.
    m_rig.Hub()->RegisterMonitorHandler(m_pEvents.Get());
    // Drops the calls, saves and log entries left by the set-up, so that every count in a test
    // starts from zero.
    Forget();
  }

  // The channel type's operation, as the command dispatch picks it.
  int Run(const C& command) {
    // The motion and port commands are picked by command type before the media type is looked at,
    // because they may come with any media type. A threshold command with SCT_UNDEFINED would
    // otherwise reach the default branch and give 0.
    CTestBoard& board = m_rig.Board();
    if (command.m_eType == C::CMD_SET_VMD_SPACIAL_THRESHOLD ||
        command.m_eType == C::CMD_SET_VMD_LIGHT_THRESHOLD || command.m_eType == C::CMD_ENABLE_VMD)
      return board.ChangeVideoStreamParameters(command);
    if (command.m_eType == C::CMD_SET_INPUT_PORT_NAME) return board.ChangeInputPortParameters(command);
    if (command.m_eType == C::CMD_SET_PORT_VALUE || command.m_eType == C::CMD_SET_OUTPUT_PORT_NAME)
      return board.ChangeOutputPortParameters(command);
    switch (command.m_eMediaType) {
      case SCT_VIDEO: return board.ChangeVideoStreamParameters(command);
      case SCT_AUDIO: return board.ChangeAudioStreamParameters(command);
      case SCT_AUDIO_OUT: return board.ChangeAudioOutStreamParameters(command);
      case SCT_SERIAL_PORT: return board.ChangeSerialPortStreamParameters(command);
      case SCT_GENERAL: return board.ChangeGeneralStreamParameters(command);
      case SCT_DIAGNOSTIC_STREAM: return board.ChangeDiagnosticStreamParameters(command);
      case SCT_TEMPERATURE: return board.ChangeTemperatureStreamParameters(command);
      case SCT_ECG_STREAM: return board.ChangeECGStreamParameters(command);
      // Gives the same 0 as a refusal, so a case sent with the wrong media type looks refused,
      // though with no board call.
      default: return 0;
    }
  }

  // The board calls since the last Forget, without the figures read.
  std::vector<std::string> BoardCalls() {
    std::vector<std::string> vCalls;
    // Reads of figures, whose names begin with "Get", are left out: how often the behaviour asks
    // for them is not what the tests fix.
    for (const std::string& sCall : m_rig.Board().Calls())
      if (sCall.compare(0, 3, "Get") != 0) vCalls.push_back(sCall);
    return vCalls;
  }

  // Members are destroyed in reverse order of declaration, so m_rig goes first and the monitor is
  // still there while the hub shuts down. Swapping the two lines would break this.
  CStickyPtr<CStreamEventsMonitor> m_pEvents;  // outlives the hub that holds it
  CTestBoardHub m_rig;
};

// One command against the board's answer and what it must leave behind.
struct SCase {
  // Shown with each failure, since all cases of a table run inside one test.
  const char* szName;
  C command;
  const char* szRefused;  // the board operation that refuses, or null
  // 1 for a change that was taken, 0 for one that was not. It also decides what is checked
  // afterwards: with 0 the status and rules must be unchanged and fnCheck is not run.
  int iResult;
  // The exact calls in order, without the "Get" reads. A refused operation is listed too, because
  // the board notes the call and then refuses it; an empty list means that the command was turned
  // down before it reached the board.
  std::vector<std::string> vCalls;
  // The events in the monitor's text form, "type(index,value)", in the order they came.
  std::vector<std::string> vEvents;
  // Starting, stopping and restarting save nothing, since they leave no setting behind.
  int iSaves;
  // In these tables a status is expected only where the change has no event of its own, such as an
  // image size. A control value has neither: it is saved, but no event or status goes out.
  int iStatuses;
  // The records after an accepted change (null: none to look at).
  std::function<void(const SBehaviourRecords&)> fnCheck;
};

// Runs each case from the same starting point: copy the records, arm the refusal, run the command,
// compare everything it left, then disarm and put the records back. The fixture's members are
// protected, so the rig, the monitor and the runner are passed in separately. Checks are EXPECT,
// so a failing case still reaches the clean-up and the later ones still run.
void RunCases(StreamParams& test, CTestBoardHub& rig, CStreamEventsMonitor& events,
              const std::vector<SCase>& vCases,
              const std::function<int(const C&)>& fnRun) {
  for (const SCase& c : vCases) {
    // Adds the case name to every failure reported until the end of this round of the loop.
    SCOPED_TRACE(c.szName);
    CTestBoard& board = rig.Board();
    // Taken as text before the command runs, for the comparison after a refusal.
    const std::string sStatusBefore = StatusXml(board.CopyDeviceStatus());
    const std::string sRulesBefore = RulesXml(board.CopyDeviceRules());
    // A full copy of the records, used to undo the case. The lambda is called on the spot so that
    // the copy can be filled inside ReadRecords and still be const afterwards.
    const SBehaviourRecords before = [&] {
      SBehaviourRecords copy;
      board.ReadRecords([&](const SBehaviourRecords& records) { copy = records; });
      return copy;
    }();
    // Set after the copies are taken and just before the command, so that it meets only the call
    // under test.
    if (c.szRefused) board.Refuse(c.szRefused);

    EXPECT_EQ(fnRun(c.command), c.iResult);

    std::vector<std::string> vCalls;
    // The same filter as BoardCalls, which is protected and so out of reach from here.
    for (const std::string& sCall : board.Calls())
      if (sCall.compare(0, 3, "Get") != 0) vCalls.push_back(sCall);
    EXPECT_EQ(vCalls, c.vCalls);
    EXPECT_EQ(events.Events(), c.vEvents);
    EXPECT_EQ(rig.Saveable().Saves(), c.iSaves);
    EXPECT_EQ(events.Statuses(), c.iStatuses);
    // This also covers a refusal that comes after the board was asked: whatever was prepared for
    // the call must not remain in the records.
    if (c.iResult == 0) {
      // Nothing taken: every record exactly as before.
      EXPECT_EQ(StatusXml(board.CopyDeviceStatus()), sStatusBefore);
      EXPECT_EQ(RulesXml(board.CopyDeviceRules()), sRulesBefore);
    } else if (c.fnCheck) {
      // The check runs on the live records inside ReadRecords, so references it takes must not be
      // kept after it returns.
      board.ReadRecords(c.fnCheck);
    }
    // Withdrawn before the next case, which may expect the same operation to succeed.
    if (c.szRefused) board.Accept(c.szRefused);
    // Each case starts from the same records.
    board.ChangeRecords([&](SBehaviourRecords& records) { records = before; });
    // Comes last, so that anything noted while the records were put back is not counted for the
    // next case.
    test.Forget();
  }
}

// Returns a reference into the records, valid only while they are being read. The index is not
// checked, so it has to name a configured channel.
const auto& Video(const SBehaviourRecords& r, int i) {
  return r.m_Status.m_vVideoChannels[static_cast<size_t>(i)];
}
// The audio counterpart, with the same limits on the reference and the index.
const auto& Audio(const SBehaviourRecords& r, int i) {
  return r.m_Status.m_vAudioChannels[static_cast<size_t>(i)];
}

// ApplyVideoChannelParams is noted as channel, encoder and change mask. The encoder is 0 for the
// broadcast and 1 for the recording. The single-field cases give the bits: 1 for the bitrate, 2
// for the frame rate, 4 for the size, 32 for deinterlacing, 64 for motion detection and 1024 for
// enabling. The attributes cases then add these up.
TEST_F(StreamParams, VideoCommandsAgainstTheBoardsAnswer) {
  auto V = [](C::ECommandType eType, int iIndex, const std::function<void(C&)>& fnFill = nullptr) {
    return Command(eType, SCT_VIDEO, iIndex, fnFill);
  };
  auto Bitrate = [](int iBitrate, EMediaStreamDestination eDest) {
    // Captures by value, because the returned filler is called after Bitrate itself has returned.
    return [=](C& c) {
      c.m_iBitrate = iBitrate;
      c.m_eStreamDestination = eDest;
    };
  };
  auto FrameRate = [](int iRate, EMediaStreamDestination eDest) {
    return [=](C& c) {
      c.m_iFrameRate = iRate;
      c.m_eStreamDestination = eDest;
    };
  };
  // Set Channel Attributes with every field as channel 0 has it.
  auto Attributes = [](const std::function<void(C&)>& fnChange) {
    return [=](C& c) {
      c.m_eStreamDestination = MSD_BROADCAST;
      c.m_iBitrate = 500000;
      c.m_iFrameRate = 25;
      c.m_iWidth = 352;
      c.m_iHeight = 288;
      c.m_bEnable = true;
      c.m_bUseSingleEncoder = false;
      // A name adds no bit to the mask: the case without a size sends this name and still expects
      // mask 0.
      c.m_wsName = L"Yard";
      // Runs last so that it can override any of the values above.
      fnChange(c);
    };
  };
  // Each entry reads: name, command, refused operation, result, board calls, events, saves,
  // statuses and check. Many come in pairs, accepted and refused, with the same command and the
  // same board call; only the refusal differs, and with it the events, saves and statuses drop to
  // none.
  const std::vector<SCase> vCases = {
      {"start", V(C::CMD_START_STREAMING, 0), nullptr, 1, {"StartStreamingVideo(0)"},
       {"67(0,1)"}, 0, 0, nullptr},
      {"start refused", V(C::CMD_START_STREAMING, 0), "StartStreamingVideo", 0,
       {"StartStreamingVideo(0)"}, {}, 0, 0, nullptr},
      {"start of a disabled channel", V(C::CMD_START_STREAMING, 1), nullptr, 0, {}, {}, 0, 0,
       nullptr},
      {"stop", V(C::CMD_STOP_STREAMING, 0), nullptr, 1, {"StopStreamingVideo(0)"}, {"67(0,0)"}, 0,
       0, nullptr},
      {"stop refused", V(C::CMD_STOP_STREAMING, 0), "StopStreamingVideo", 0,
       {"StopStreamingVideo(0)"}, {}, 0, 0, nullptr},
      {"channel out of range", V(C::CMD_STOP_STREAMING, 2), nullptr, 0, {}, {}, 0, 0, nullptr},
      {"negative channel", V(C::CMD_SET_CHANNEL_NAME, -1), nullptr, 0, {}, {}, 0, 0, nullptr},
      {"bitrate at the maximum", V(C::CMD_SET_BIT_RATE, 0, Bitrate(2000000, MSD_BROADCAST)),
       nullptr, 1, {"ApplyVideoChannelParams(0,0,1)"}, {"69(0,2000000)"}, 1, 0,
       [](const SBehaviourRecords& r) {
         // An accepted bitrate is written both as the one in use and as the one asked for; the
         // recording's entry keeps the default of 500000.
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[0].m_iBitrate, 2000000);
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[0].m_iRequestedBitrate, 2000000);
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[1].m_iBitrate, 500000);
       }},
      {"bitrate one above the maximum", V(C::CMD_SET_BIT_RATE, 0, Bitrate(2000001, MSD_BROADCAST)),
       nullptr, 0, {}, {}, 0, 0, nullptr},
      {"bitrate refused", V(C::CMD_SET_BIT_RATE, 0, Bitrate(800000, MSD_BROADCAST)),
       "ApplyVideoChannelParams", 0, {"ApplyVideoChannelParams(0,0,1)"}, {}, 0, 0, nullptr},
      {"bitrate of the recording", V(C::CMD_SET_BIT_RATE, 0, Bitrate(300000, MSD_RECORDING)),
       nullptr, 1, {"ApplyVideoChannelParams(0,1,1)"}, {}, 1, 1,
       [](const SBehaviourRecords& r) {
         // The recording is encoder 1. Its change sends no event but distributes a status, where
         // the same change to the broadcast does the opposite.
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[1].m_iRequestedBitrate, 300000);
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[0].m_iBitrate, 500000);
       }},
      {"bitrate to an unknown destination",
       V(C::CMD_SET_BIT_RATE, 0, Bitrate(300000, static_cast<EMediaStreamDestination>(2))),
       nullptr, 0, {}, {}, 0, 0, nullptr},
      {"bitrate of a fixed channel", V(C::CMD_SET_BIT_RATE, 1, Bitrate(300000, MSD_BROADCAST)),
       nullptr, 0, {}, {}, 0, 0, nullptr},
      {"frame rate of the broadcast", V(C::CMD_SET_FRAME_RATE, 0, FrameRate(30, MSD_BROADCAST)),
       nullptr, 1, {"ApplyVideoChannelParams(0,0,2)"}, {"70(0,30)"}, 1, 0,
       [](const SBehaviourRecords& r) {
         // 30 is exactly the configured maximum and is taken; the case with 31 never reaches the
         // board.
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[0].m_iFrameRate, 30);
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[0].m_iRequestedFrameRate, 30);
       }},
      {"frame rate of the recording", V(C::CMD_SET_FRAME_RATE, 0, FrameRate(20, MSD_RECORDING)),
       nullptr, 1, {"ApplyVideoChannelParams(0,1,2)"}, {}, 1, 1,
       [](const SBehaviourRecords& r) {
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[1].m_iFrameRate, 20);
       }},
      {"frame rate above the maximum", V(C::CMD_SET_FRAME_RATE, 0, FrameRate(31, MSD_BROADCAST)),
       nullptr, 0, {}, {}, 0, 0, nullptr},
      {"image size", V(C::CMD_SET_IMAGE_SIZE, 0, [](C& c) {
         // No destination is set, and the change is expected at encoder 0. The mask is 4 alone;
         // the attributes case with this same size expects 6, because it lowers the frame rate as
         // well.
         c.m_iWidth = 720;
         c.m_iHeight = 576;
       }),
       nullptr, 1, {"ApplyVideoChannelParams(0,0,4)"}, {}, 1, 1,
       [](const SBehaviourRecords& r) {
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[0].m_iWidth, 720);
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[0].m_iHeight, 576);
       }},
      {"image size refused", V(C::CMD_SET_IMAGE_SIZE, 0, [](C& c) {
         // The board is asked with the new size and says no, so the status must still show 352 by
         // 288.
         c.m_iWidth = 720;
         c.m_iHeight = 576;
       }),
       "ApplyVideoChannelParams", 0, {"ApplyVideoChannelParams(0,0,4)"}, {}, 0, 0, nullptr},
      {"image size without a width", V(C::CMD_SET_IMAGE_SIZE, 0, [](C& c) { c.m_iHeight = 576; }),
       nullptr, 0, {}, {}, 0, 0, nullptr},
      {"channel name", V(C::CMD_SET_CHANNEL_NAME, 1, [](C& c) { c.m_wsName = L"Gate"; }), nullptr,
       1, {}, {"66(1,Gate)"}, 1, 0,
       [](const SBehaviourRecords& r) { EXPECT_EQ(Video(r, 1).m_wsName, L"Gate"); }},
      {"interlace", V(C::CMD_SET_INTERLACE, 0, [](C& c) { c.m_bDeinterlace = true; }), nullptr, 1,
       {"ApplyVideoChannelParams(0,0,32)"}, {}, 1, 1,
       [](const SBehaviourRecords& r) { EXPECT_TRUE(Video(r, 0).m_bDeinterlace); }},
      {"disable", V(C::CMD_ENABLE_CHANNEL, 0, [](C& c) { c.m_bEnable = false; }), nullptr, 1,
       {"ApplyVideoChannelParams(0,0,1024)"}, {"65(0,0)"}, 1, 0,
       [](const SBehaviourRecords& r) { EXPECT_FALSE(Video(r, 0).m_bEnabled); }},
      {"disable refused", V(C::CMD_ENABLE_CHANNEL, 0, [](C& c) { c.m_bEnable = false; }),
       "ApplyVideoChannelParams", 0, {"ApplyVideoChannelParams(0,0,1024)"}, {}, 0, 0, nullptr},
      {"enable a fixed channel", V(C::CMD_ENABLE_CHANNEL, 1, [](C& c) { c.m_bEnable = true; }),
       nullptr, 0, {}, {}, 0, 0, nullptr},
      {"restart", V(C::CMD_RESTART_CHANNEL, 0), nullptr, 1, {"RestartStreamingVideo(0)"},
       {"68(0,0)"}, 0, 0, nullptr},
      {"restart refused", V(C::CMD_RESTART_CHANNEL, 0), "RestartStreamingVideo", 0,
       {"RestartStreamingVideo(0)"}, {}, 0, 0, nullptr},
      {"refresh encoder of the recording",
       V(C::CMD_REFRESH_ENCODER, 0, [](C& c) { c.m_eStreamDestination = MSD_RECORDING; }), nullptr,
       1, {"RefreshVideoEncoder(0,1)"}, {}, 0, 0, nullptr},
      {"refresh encoder of a disabled channel", V(C::CMD_REFRESH_ENCODER, 1), nullptr, 0, {}, {},
       0, 0, nullptr},
      {"default channel", V(C::CMD_SET_DEFAULT_CHANNEL_INDEX, 1), nullptr, 1, {}, {"76(1,0)"}, 1,
       0, [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Status.m_iDefaultVideoChannel, 1); }},
      {"control value", V(C::CMD_SET_CHANNEL_CONTROL_VALUE, 0, [](C& c) { c.m_wsValue = L"70"; }),
       nullptr, 1, {"SetVideoControlValue(0,0,70)"}, {}, 1, 0,
       [](const SBehaviourRecords& r) { EXPECT_EQ(Video(r, 0).m_vControlValues[0], L"70"); }},
      {"control value refused",
       V(C::CMD_SET_CHANNEL_CONTROL_VALUE, 0, [](C& c) { c.m_wsValue = L"70"; }),
       "SetVideoControlValue", 0, {"SetVideoControlValue(0,0,70)"}, {}, 0, 0, nullptr},
      {"control out of range", V(C::CMD_SET_CHANNEL_CONTROL_VALUE, 0, [](C& c) {
         // Only control 0 is configured, so 1 is the first index out of range and the board is not
         // asked.
         c.m_iControl = 1;
         c.m_wsValue = L"70";
       }),
       nullptr, 0, {}, {}, 0, 0, nullptr},
      {"encoder control of the recording", V(C::CMD_SET_ENCODER_CONTROL_VALUE, 0, [](C& c) {
         // The destination picks which encoder's control changes: the recording's goes to "high"
         // while the broadcast's stays at the configured "main".
         c.m_eStreamDestination = MSD_RECORDING;
         c.m_wsValue = L"high";
       }),
       nullptr, 1, {"SetVideoEncoderControlValue(0,1,0,high)"}, {}, 1, 0,
       [](const SBehaviourRecords& r) {
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[1].m_vControlValues[0], L"high");
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[0].m_vControlValues[0], L"main");
       }},
      {"encoder control refused", V(C::CMD_SET_ENCODER_CONTROL_VALUE, 0, [](C& c) {
         c.m_wsValue = L"high";
       }),
       "SetVideoEncoderControlValue", 0, {"SetVideoEncoderControlValue(0,0,0,high)"}, {}, 0, 0,
       nullptr},
      {"motion detection on", V(C::CMD_ENABLE_VMD, 0, [](C& c) { c.m_bEnable = true; }), nullptr,
       1, {"ApplyVideoChannelParams(0,0,64)"}, {"75(0,1)"}, 1, 0,
       [](const SBehaviourRecords& r) { EXPECT_TRUE(Video(r, 0).m_bDetectMotion); }},
      {"motion detection as it is", V(C::CMD_ENABLE_VMD, 0, [](C& c) { c.m_bEnable = false; }),
       nullptr, 0, {}, {}, 0, 0, nullptr},
      {"spacial threshold, any channel type",
       Command(C::CMD_SET_VMD_SPACIAL_THRESHOLD, SCT_UNDEFINED, 0, [](C& c) {
         // For a threshold m_bEnable says whether it applies and m_iValue what it is. The command
         // carries SCT_UNDEFINED and still has to reach the video operation.
         c.m_bEnable = true;
         c.m_iValue = 1200;
       }),
       nullptr, 1, {"ApplyVMDChannelParams(0)"}, {"77(0,1200)"}, 1, 0,
       [](const SBehaviourRecords& r) {
         // The threshold is kept in the rules, not in the status, so it is read back through them.
         int iValue = 0;
         EXPECT_TRUE(r.m_Rules.GetVMDSpacialThreshold(0, iValue));
         EXPECT_EQ(iValue, 1200);
       }},
      {"light threshold switched off", V(C::CMD_SET_VMD_LIGHT_THRESHOLD, 1, [](C& c) {
         // Switching off reports -1 and not the 300 that came with the command. Channel 1 is fixed
         // and disabled, yet the change is taken, so neither state holds back a threshold.
         c.m_bEnable = false;
         c.m_iValue = 300;
       }),
       nullptr, 1, {"ApplyVMDChannelParams(1)"}, {"78(1,-1)"}, 1, 0, nullptr},
      {"spacial threshold refused", V(C::CMD_SET_VMD_SPACIAL_THRESHOLD, 0, [](C& c) {
         // The case for which the rules are compared before and after: the value of 1200 must not
         // stay in them once the board has refused.
         c.m_bEnable = true;
         c.m_iValue = 1200;
       }),
       "ApplyVMDChannelParams", 0, {"ApplyVMDChannelParams(0)"}, {}, 0, 0, nullptr},
      {"several channels", V(C::CMD_START_STREAMING_MULTIPLE_CHANNELS, 0, [](C& c) {
         // The board gets one call with the indices in the order sent, 1 before 0. Channel 1 is
         // disabled, and its index is passed on all the same. One status is distributed instead of
         // an event per channel.
         c.m_viIndices = {1, 0};
       }),
       nullptr, 1, {"StartStreamingMultipleVideoChannels(1,0)"}, {}, 0, 1, nullptr},
      {"several channels refused", V(C::CMD_START_STREAMING_MULTIPLE_CHANNELS, 0, [](C& c) {
         c.m_viIndices = {0};
       }),
       "StartStreamingMultipleVideoChannels", 0, {"StartStreamingMultipleVideoChannels(0)"}, {},
       0, 0, nullptr},
      {"a command of no stream", V(C::CMD_SET_DEVICE_NAME, 0), nullptr, 0, {}, {}, 0, 0, nullptr},
      // Set Channel Attributes.
      {"attributes: a size whose frame rate is below the one asked for",
       V(C::CMD_SET_CHANNEL_ATTRIBUTES, 0, Attributes([](C& c) {
         // One below the lowest bitrate that is taken, 1000. The rest of the command still goes
         // through, unlike a bitrate command out of range, which is refused whole.
         c.m_iBitrate = 999;  // below the floor: left as it is
         c.m_iWidth = 720;
         c.m_iHeight = 576;
       })),
       nullptr, 1, {"ApplyVideoChannelParams(0,0,6)"}, {}, 1, 1,
       [](const SBehaviourRecords& r) {
         // The command asks for 25 frames, but D1 allows only 15, so the rate in use and the rate
         // asked for both become 15. The mask is 4 for the size plus 2 for the frame rate, 6.
         const auto& p = Video(r, 0).m_aEncoderParams[0];
         EXPECT_EQ(p.m_iBitrate, 500000);
         EXPECT_EQ(p.m_iWidth, 720);
         EXPECT_EQ(p.m_iHeight, 576);
         EXPECT_EQ(p.m_iMaxFrameRate, 15);
         EXPECT_EQ(p.m_iFrameRate, 15);
         EXPECT_EQ(p.m_iRequestedFrameRate, 15);
         EXPECT_EQ(Video(r, 0).m_wsName, L"Yard");
       }},
      {"attributes: bitrate at the floor and the flags",
       V(C::CMD_SET_CHANNEL_ATTRIBUTES, 0, Attributes([](C& c) {
         // 1000 is the floor itself and is taken. The mask 6225 is 1 for the bitrate and 64 for
         // motion detection, plus 16, 2048 and 4096 for the other three flags together.
         c.m_iBitrate = 1000;
         c.m_bDisplayFrameText = true;
         c.m_bDetectMotion = true;
         c.m_bSyncFrames = true;
         c.m_bUseSingleEncoder = true;
       })),
       nullptr, 1, {"ApplyVideoChannelParams(0,0,6225)"}, {}, 1, 1,
       [](const SBehaviourRecords& r) {
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[0].m_iBitrate, 1000);
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[0].m_iRequestedBitrate, 1000);
         EXPECT_TRUE(Video(r, 0).m_bDisplayFrameText);
         EXPECT_TRUE(Video(r, 0).m_bAutoFrameSync);
         EXPECT_TRUE(Video(r, 0).m_bSingleEncoder);
       }},
      {"attributes: location text, deinterlace and disable",
       V(C::CMD_SET_CHANNEL_ATTRIBUTES, 0, Attributes([](C& c) {
         // The mask 1072 is 1024 for the disabling, 32 for deinterlacing and 16 for the location
         // text.
         c.m_bWriteLocation = true;
         c.m_bDeinterlace = true;
         c.m_bEnable = false;
       })),
       nullptr, 1, {"ApplyVideoChannelParams(0,0,1072)"}, {}, 1, 1, nullptr},
      {"attributes: no size keeps the size",
       V(C::CMD_SET_CHANNEL_ATTRIBUTES, 0, Attributes([](C& c) {
         // Zero and a negative number both mean that no size was given. Nothing differs then and
         // the mask is 0, yet the board is still called, the records saved and a status
         // distributed.
         c.m_iWidth = 0;
         c.m_iHeight = -1;
       })),
       nullptr, 1, {"ApplyVideoChannelParams(0,0,0)"}, {}, 1, 1,
       [](const SBehaviourRecords& r) {
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[0].m_iWidth, 352);
         EXPECT_EQ(Video(r, 0).m_aEncoderParams[0].m_iHeight, 288);
       }},
      {"attributes refused", V(C::CMD_SET_CHANNEL_ATTRIBUTES, 0, Attributes([](C& c) {
         // The mask 70 is 4 for the size, 2 for the frame rate that D1 lowers and 64 for motion
         // detection. After the refusal none of the three may remain.
         c.m_iWidth = 720;
         c.m_iHeight = 576;
         c.m_bDetectMotion = true;
       })),
       "ApplyVideoChannelParams", 0, {"ApplyVideoChannelParams(0,0,70)"}, {}, 0, 0, nullptr},
      {"attributes of a fixed channel", V(C::CMD_SET_CHANNEL_ATTRIBUTES, 1, Attributes([](C&) {})),
       nullptr, 0, {}, {}, 0, 0, nullptr},
  };
  // The runner is passed as a function because Run is protected; the lambda is made inside the
  // test and may call it.
  RunCases(*this, m_rig, *m_pEvents.Get(), vCases, [this](const C& c) { return Run(c); });
}

// ApplyAudioChannelParams is noted as channel and change mask, without an encoder. The
// single-field cases give 1 for the bitrate, 8 for the sample rate, 512 for the number of channels
// and 1024 for enabling.
TEST_F(StreamParams, AudioCommandsAgainstTheBoardsAnswer) {
  auto A = [](C::ECommandType eType, int iIndex, const std::function<void(C&)>& fnFill = nullptr) {
    return Command(eType, SCT_AUDIO, iIndex, fnFill);
  };
  // As with video, the values match channel 0 after SetUp, so the mask holds only what fnChange
  // alters: 32000, 8000 and 2 are the configured defaults.
  auto Attributes = [](const std::function<void(C&)>& fnChange) {
    return [=](C& c) {
      c.m_iBitrate = 32000;
      c.m_iSampleRate = 8000;
      c.m_iNumberOfChannels = 2;
      c.m_bEnable = true;
      c.m_bEnableParallelInOut = true;
      fnChange(c);
    };
  };
  // The name given by the preparation is read beforehand, because the case for an empty name has
  // to find that same name again.
  std::wstring wsName;
  m_rig.Board().ReadRecords(
      [&](const SBehaviourRecords& r) { wsName = r.m_Status.m_vAudioChannels[0].m_wsName; });
  const std::vector<SCase> vCases = {
      {"start", A(C::CMD_START_STREAMING, 0), nullptr, 1, {"StartStreamingAudio(0)"}, {"5(0,1)"},
       0, 0, nullptr},
      {"start of a disabled channel", A(C::CMD_START_STREAMING, 1), nullptr, 0, {}, {}, 0, 0,
       nullptr},
      {"stop refused", A(C::CMD_STOP_STREAMING, 0), "StopStreamingAudio", 0,
       {"StopStreamingAudio(0)"}, {}, 0, 0, nullptr},
      {"bitrate at the minimum", A(C::CMD_SET_BIT_RATE, 0, [](C& c) { c.m_iBitrate = 8000; }),
       nullptr, 1, {"ApplyAudioChannelParams(0,1)"}, {"2(0,8000)"}, 1, 0,
       [](const SBehaviourRecords& r) {
         // 8000 is the configured minimum and is taken, where 7999 is refused before the board is
         // asked.
         EXPECT_EQ(Audio(r, 0).m_iBitrate, 8000);
         EXPECT_EQ(Audio(r, 0).m_iRequestedBitrate, 8000);
       }},
      {"bitrate below the minimum", A(C::CMD_SET_BIT_RATE, 0, [](C& c) { c.m_iBitrate = 7999; }),
       nullptr, 0, {}, {}, 0, 0, nullptr},
      {"bitrate refused", A(C::CMD_SET_BIT_RATE, 0, [](C& c) { c.m_iBitrate = 64000; }),
       "ApplyAudioChannelParams", 0, {"ApplyAudioChannelParams(0,1)"}, {}, 0, 0, nullptr},
      {"sample rate", A(C::CMD_SET_SAMPLE_RATE, 0, [](C& c) { c.m_iSampleRate = 16000; }),
       nullptr, 1, {"ApplyAudioChannelParams(0,8)"}, {"7(0,16000)"}, 1, 0,
       [](const SBehaviourRecords& r) {
         // For an audio channel a new sample rate is written to all three fields. Audio-out
         // differs: there the same command leaves the encoded rate alone.
         EXPECT_EQ(Audio(r, 0).m_iSampleRate, 16000);
         EXPECT_EQ(Audio(r, 0).m_iEncodedSampleRate, 16000);
         EXPECT_EQ(Audio(r, 0).m_iRequestedSampleRate, 16000);
       }},
      {"number of channels", A(C::CMD_SET_NUMBER_OF_CHANNELS, 0, [](C& c) {
         c.m_iNumberOfChannels = 1;
       }),
       nullptr, 1, {"ApplyAudioChannelParams(0,512)"}, {"9(0,1)"}, 1, 0, nullptr},
      {"no channels", A(C::CMD_SET_NUMBER_OF_CHANNELS, 0), nullptr, 0, {}, {}, 0, 0, nullptr},
      {"attributes without a name keep the name",
       A(C::CMD_SET_CHANNEL_ATTRIBUTES, 0, Attributes([](C& c) {
         // The mask 129 is 1 for the bitrate and 128 for the noise filter. The 3 adds nothing,
         // since 512 would be there if the number of channels had changed.
         c.m_iBitrate = 64000;
         c.m_iNumberOfChannels = 3;  // neither 1 nor 2: left as it is
         c.m_bFilterNoise = true;
       })),
       nullptr, 1, {"ApplyAudioChannelParams(0,129)"}, {}, 1, 1,
       [wsName](const SBehaviourRecords& r) {
         // The captured name is a copy held by the lambda itself, so it stays valid however long
         // the table lives.
         EXPECT_EQ(Audio(r, 0).m_wsName, wsName);
         EXPECT_EQ(Audio(r, 0).m_iRequestedBitrate, 64000);
         EXPECT_EQ(Audio(r, 0).m_iNumberOfChannels, 2);
         EXPECT_TRUE(Audio(r, 0).m_bNoiseFilter);
       }},
      {"attributes refused", A(C::CMD_SET_CHANNEL_ATTRIBUTES, 0, Attributes([](C& c) {
         // The mask 264 is 8 for the sample rate and 256 for the parallel flag switched off. The
         // new name adds no bit, but it too must be gone after the refusal.
         c.m_iSampleRate = 11025;
         c.m_bEnableParallelInOut = false;
         c.m_wsName = L"Cabin";
       })),
       "ApplyAudioChannelParams", 0, {"ApplyAudioChannelParams(0,264)"}, {}, 0, 0, nullptr},
      {"disable", A(C::CMD_ENABLE_CHANNEL, 0), nullptr, 1, {"ApplyAudioChannelParams(0,1024)"},
       {"3(0,0)"}, 1, 0, [](const SBehaviourRecords& r) { EXPECT_FALSE(Audio(r, 0).m_bEnabled); }},
      {"restart", A(C::CMD_RESTART_CHANNEL, 0), nullptr, 1, {"RestartStreamingAudio(0)"},
       {"6(0,0)"}, 0, 0, nullptr},
      {"default channel", A(C::CMD_SET_DEFAULT_CHANNEL_INDEX, 1), nullptr, 1, {}, {"11(1,0)"}, 1,
       0, [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Status.m_iDefaultAudioChannel, 1); }},
      {"channel name", A(C::CMD_SET_CHANNEL_NAME, 0, [](C& c) { c.m_wsName = L"Mic"; }), nullptr, 1,
       {}, {"4(0,Mic)"}, 1, 0, nullptr},
      {"control value refused", A(C::CMD_SET_CHANNEL_CONTROL_VALUE, 0, [](C& c) {
         c.m_wsValue = L"9";
       }),
       "SetAudioControlValue", 0, {"SetAudioControlValue(0,0,9)"}, {}, 0, 0, nullptr},
      {"several channels", A(C::CMD_START_STREAMING_MULTIPLE_CHANNELS, 0, [](C& c) {
         // As with video, the order is kept and the disabled channel 1 is passed on with the rest.
         c.m_viIndices = {1, 0};
       }),
       nullptr, 1, {"StartStreamingMultipleAudioChannels(1,0)"}, {}, 0, 1, nullptr},
  };
  RunCases(*this, m_rig, *m_pEvents.Get(), vCases, [this](const C& c) { return Run(c); });
}

// Three kinds of channel share this table because each has few commands. Every command uses index
// 0, the only channel of its kind that is configured.
TEST_F(StreamParams, AudioOutAndSerialPortCommandsAgainstTheBoardsAnswer) {
  auto O = [](C::ECommandType eType, const std::function<void(C&)>& fnFill = nullptr) {
    return Command(eType, SCT_AUDIO_OUT, 0, fnFill);
  };
  // A serial port takes its baud rate from m_iBitrate; a baud command that leaves the field unset
  // is refused without a board call.
  auto S = [](C::ECommandType eType, const std::function<void(C&)>& fnFill = nullptr) {
    return Command(eType, SCT_SERIAL_PORT, 0, fnFill);
  };
  // The explicit return type keeps this a reference into the records; without it the lambda would
  // return a copy of the whole channel entry.
  auto Out = [](const SBehaviourRecords& r) -> const auto& {
    return r.m_Status.m_vAudioOutChannels[0];
  };
  const std::vector<SCase> vCases = {
      // The audio-out channel is fixed: audio-out takes changes all the same.
      {"out: bitrate", O(C::CMD_SET_BIT_RATE, [](C& c) { c.m_iBitrate = 8000; }), nullptr, 1,
       {"ApplyAudioOutChannelParams(0,1)"}, {"12(0,8000)"}, 1, 0, nullptr},
      {"out: sample rate keeps the encoded rate",
       O(C::CMD_SET_SAMPLE_RATE, [](C& c) { c.m_iSampleRate = 16000; }), nullptr, 1,
       {"ApplyAudioOutChannelParams(0,8)"}, {"17(0,16000)"}, 1, 0,
       [Out](const SBehaviourRecords& r) {
         // The new rate becomes the one in use and the one asked for, while the encoded rate stays
         // at the 8000 put in by SetUp.
         EXPECT_EQ(Out(r).m_iSampleRate, 16000);
         EXPECT_EQ(Out(r).m_iRequestedSampleRate, 16000);
         EXPECT_EQ(Out(r).m_iEncodedSampleRate, 8000);
       }},
      {"out: attributes set the encoded rate", O(C::CMD_SET_CHANNEL_ATTRIBUTES, [](C& c) {
         // Only the sample rate differs from the channel's present state, hence the mask of 8.
         // Unlike the sample rate command above, this one also moves the encoded rate, to 22050.
         c.m_iBitrate = 32000;
         c.m_iSampleRate = 22050;
         c.m_iNumberOfChannels = 2;
         c.m_bEnable = true;
         c.m_bEnableParallelInOut = true;
       }),
       nullptr, 1, {"ApplyAudioOutChannelParams(0,8)"}, {}, 1, 1,
       [Out](const SBehaviourRecords& r) { EXPECT_EQ(Out(r).m_iEncodedSampleRate, 22050); }},
      {"out: start", O(C::CMD_START_STREAMING), nullptr, 1, {"StartStreamingAudioOut(0)"},
       {"15(0,1)"}, 0, 0, nullptr},
      {"out: stop", O(C::CMD_STOP_STREAMING), nullptr, 1, {"StopStreamingAudioOut(0)"},
       {"15(0,0)"}, 0, 0, nullptr},
      {"out: restart refused", O(C::CMD_RESTART_CHANNEL), "RestartStreamingAudioOut", 0,
       {"RestartStreamingAudioOut(0)"}, {}, 0, 0, nullptr},
      {"out: enable refused", O(C::CMD_ENABLE_CHANNEL), "ApplyAudioOutChannelParams", 0,
       {"ApplyAudioOutChannelParams(0,1024)"}, {}, 0, 0, nullptr},
      {"out: default channel", O(C::CMD_SET_DEFAULT_CHANNEL_INDEX), nullptr, 1, {}, {"19(0,0)"},
       1, 0, nullptr},
      {"out: name", O(C::CMD_SET_CHANNEL_NAME, [](C& c) { c.m_wsName = L"Horn"; }), nullptr, 1, {},
       {"14(0,Horn)"}, 1, 0, nullptr},
      {"out: number of channels",
       O(C::CMD_SET_NUMBER_OF_CHANNELS, [](C& c) { c.m_iNumberOfChannels = 1; }), nullptr, 1,
       {"ApplyAudioOutChannelParams(0,512)"}, {"18(0,1)"}, 1, 0, nullptr},
      {"out: no several channels",
       O(C::CMD_START_STREAMING_MULTIPLE_CHANNELS, [](C& c) { c.m_viIndices = {0}; }), nullptr, 0,
       {}, {}, 0, 0, nullptr},
      {"serial: open", S(C::CMD_START_STREAMING), nullptr, 1, {"StartStreamingFromSerialPort(0)"},
       {"52(0,1)"}, 0, 0, nullptr},
      {"serial: close refused", S(C::CMD_STOP_STREAMING), "StopStreamingFromSerialPort", 0,
       {"StopStreamingFromSerialPort(0)"}, {}, 0, 0, nullptr},
      {"serial: name", S(C::CMD_SET_CHANNEL_NAME, [](C& c) { c.m_wsName = L"Meter"; }), nullptr, 1,
       {}, {"53(0,Meter)"}, 1, 0, nullptr},
      {"serial: disable", S(C::CMD_ENABLE_CHANNEL), nullptr, 1, {"ApplySerialPortParams(0,1024)"},
       {"51(0,0)"}, 1, 0, nullptr},
      {"serial: baud rate", S(C::CMD_SET_BAUD_RATE, [](C& c) { c.m_iBitrate = 19200; }), nullptr,
       1, {"ApplySerialPortParams(0,1)"}, {"54(0,19200)"}, 1, 0,
       [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Status.m_vSerialPorts[0].m_iBaudRate, 19200); }},
      {"serial: baud rate refused", S(C::CMD_SET_BAUD_RATE, [](C& c) { c.m_iBitrate = 19200; }),
       "ApplySerialPortParams", 0, {"ApplySerialPortParams(0,1)"}, {}, 0, 0, nullptr},
      {"serial: no baud rate", S(C::CMD_SET_BAUD_RATE), nullptr, 0, {}, {}, 0, 0, nullptr},
      {"serial: restart is not a serial command", S(C::CMD_RESTART_CHANNEL), nullptr, 0, {}, {},
       0, 0, nullptr},
      {"general: control value",
       Command(C::CMD_SET_CHANNEL_CONTROL_VALUE, SCT_GENERAL, 0, [](C& c) { c.m_wsValue = L"on"; }),
       nullptr, 1, {"SetGeneralControlValue(0,on)"}, {}, 1, 0,
       [](const SBehaviourRecords& r) {
         // The device control starts at the configured "auto", so "on" shows that the accepted
         // value was kept.
         EXPECT_EQ(r.m_Status.m_vGeneralControlValues[0], L"on");
       }},
      {"general: control value refused",
       Command(C::CMD_SET_CHANNEL_CONTROL_VALUE, SCT_GENERAL, 0, [](C& c) { c.m_wsValue = L"on"; }),
       "SetGeneralControlValue", 0, {"SetGeneralControlValue(0,on)"}, {}, 0, 0, nullptr},
      {"general: control out of range",
       Command(C::CMD_SET_CHANNEL_CONTROL_VALUE, SCT_GENERAL, 0, [](C& c) { c.m_iControl = 1; }),
       nullptr, 0, {}, {}, 0, 0, nullptr},
      {"general: only control values", Command(C::CMD_START_STREAMING, SCT_GENERAL, 0), nullptr, 0,
       {}, {}, 0, 0, nullptr},
  };
  RunCases(*this, m_rig, *m_pEvents.Get(), vCases, [this](const C& c) { return Run(c); });
}

TEST_F(StreamParams, PortCommandsAgainstTheBoardsAnswer) {
  // The media type is left undefined on purpose: Run picks port commands by their type alone.
  auto Value = [](int iPort, int iValue) {
    return Command(C::CMD_SET_PORT_VALUE, SCT_UNDEFINED, iPort, [=](C& c) { c.m_iValue = iValue; });
  };
  // With four output ports 4 is the first index out of range. The reset and power ports are valid
  // indices but are turned down without a board call, just like a missing port.
  const std::vector<SCase> vCases = {
      {"input port name",
       Command(C::CMD_SET_INPUT_PORT_NAME, SCT_UNDEFINED, 0, [](C& c) { c.m_wsName = L"Door"; }),
       nullptr, 1, {}, {"34(0,Door)"}, 1, 0,
       [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Status.m_vInputPorts[0].m_wsName, L"Door"); }},
      {"input port out of range", Command(C::CMD_SET_INPUT_PORT_NAME, SCT_UNDEFINED, 1), nullptr,
       0, {}, {}, 0, 0, nullptr},
      {"output port name",
       Command(C::CMD_SET_OUTPUT_PORT_NAME, SCT_UNDEFINED, 1, [](C& c) { c.m_wsName = L"Siren"; }),
       nullptr, 1, {}, {"79(1,Siren)"}, 1, 0, nullptr},
      {"output value", Value(0, 1), nullptr, 1, {"SetPortValue(0,1)"}, {"80(0,1)"}, 1, 0,
       [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Status.m_vOutputPorts[0].m_iValue, 1); }},
      {"output value refused", Value(0, 1), "SetPortValue", 0, {"SetPortValue(0,1)"}, {}, 0, 0,
       nullptr},
      {"the reset port", Value(2, 1), nullptr, 0, {}, {}, 0, 0, nullptr},
      {"the power port", Value(3, 1), nullptr, 0, {}, {}, 0, 0, nullptr},
      {"output port out of range", Value(4, 1), nullptr, 0, {}, {}, 0, 0, nullptr},
      // A pulsed port is put back by a job, and its value never saved.
      {"pulsed port at its default value", Value(1, 0), nullptr, 1, {"SetPortValue(1,0)"},
       {"80(1,0)"}, 0, 0, nullptr},
  };
  RunCases(*this, m_rig, *m_pEvents.Get(), vCases, [this](const C& c) { return Run(c); });
}

// The result of 0 alone does not tell a protected port from a missing one, so the log has to. Each
// of the two refusals must leave exactly one warning of its own.
TEST_F(StreamParams, TheProtectedPortsSayWhy) {
  CTestBoard& board = m_rig.Board();
  C command = Command(C::CMD_SET_PORT_VALUE, SCT_UNDEFINED, 2, [](C& c) { c.m_iValue = 1; });
  EXPECT_EQ(board.ChangeOutputPortParameters(command), 0);
  // The same command is sent again with only the port changed, from the reset port to the power
  // port.
  command.m_iIndex = 3;
  EXPECT_EQ(board.ChangeOutputPortParameters(command), 0);
  auto& logger = m_rig.Hub().Logger();
  const auto vReset = logger.Find("May not manually set reset device port index");
  const auto vPower = logger.Find("May not manually set power device port index");
  // ASSERT, because the entries are indexed below; the dump shows the whole log if the count is
  // wrong.
  ASSERT_EQ(vReset.size(), 1u) << logger.Dump();
  ASSERT_EQ(vPower.size(), 1u) << logger.Dump();
  EXPECT_EQ(vReset[0].iSeverity, IBaseLogger::Warning);
  EXPECT_EQ(vPower[0].iSeverity, IBaseLogger::Warning);
}

// Setting the pulsed port queues a job that puts it back later. The test looks into the hub's
// scheduler instead of waiting out the minute, and removes the job itself to learn how many there
// were.
TEST_F(StreamParams, APulseQueuesOneRestoreOfItsPortAndAPulseAgainReplacesIt) {
  CTestBoard& board = m_rig.Board();
  IScheduler* pScheduler = m_rig.Hub()->GetScheduler();
  ASSERT_NE(pScheduler, nullptr);
  const C pulse = Command(C::CMD_SET_PORT_VALUE, SCT_UNDEFINED, 1, [](C& c) { c.m_iValue = 1; });
  EXPECT_EQ(board.ChangeOutputPortParameters(pulse), 1);
  // The search names the method, the object and the port. The cast gives the object the type of
  // the class that declares RestorePortValue.
  EXPECT_TRUE(pScheduler->FindTask(nullptr, &CCaptureDeviceBehaviorBase::RestorePortValue,
                                  static_cast<CCaptureDeviceBehaviorBase*>(&board), 1));
  EXPECT_EQ(board.ChangeOutputPortParameters(pulse), 1);
  // A pulse is passing, so neither of the two is saved.
  EXPECT_EQ(m_rig.Saveable().Saves(), 0);
  // The second pulse goes to the board as well; only the waiting job is replaced, not the call.
  EXPECT_EQ(board.CallsOf("SetPortValue"),
            (std::vector<std::string>{"SetPortValue(1,1)", "SetPortValue(1,1)"}));
  // One job left for the port, the second pulse's.
  EXPECT_EQ(pScheduler->RemoveTask(nullptr, &CCaptureDeviceBehaviorBase::RestorePortValue), 1);
  // A refused pulse queues nothing.
  board.Refuse("SetPortValue");
  // The job of the earlier pulses has just been removed, so one found after this could only come
  // from the refused pulse.
  EXPECT_EQ(board.ChangeOutputPortParameters(pulse), 0);
  EXPECT_FALSE(pScheduler->FindTask(nullptr, &CCaptureDeviceBehaviorBase::RestorePortValue));
}

// A second viewer of a running stream asks for a fresh key frame: the
// encoder is refreshed, the stream is neither stopped nor restarted and
// nothing is reported.
TEST_F(StreamParams, ASecondViewersRefreshEncoderDoesNotRestartTheStream) {
  CTestBoard& board = m_rig.Board();
  // ASSERT, because a refresh says nothing about a running stream if the stream never started.
  ASSERT_EQ(board.ChangeVideoStreamParameters(Command(C::CMD_START_STREAMING, SCT_VIDEO, 0)), 1);
  // Drops the call and event of the start, so that the checks below see the refresh alone.
  Forget();
  EXPECT_EQ(board.ChangeVideoStreamParameters(Command(C::CMD_REFRESH_ENCODER, SCT_VIDEO, 0)), 1);
  // The list is compared whole, so a stop, start or restart next to the refresh would fail here.
  EXPECT_EQ(BoardCalls(), (std::vector<std::string>{"RefreshVideoEncoder(0,0)"}));
  EXPECT_TRUE(m_pEvents->Events().empty());
  EXPECT_EQ(m_rig.Saveable().Saves(), 0);
}

// Diagnostic streams go to the channel object registered for the index, not to the board's own
// operations. An index without one is skipped silently in a list but warned about when it is sent
// alone.
TEST_F(StreamParams, DiagnosticStreamsByIndex) {
  CTestBoard& board = m_rig.Board();
  CRecordingDiagnosticChannel channel;
  const int iIndex = board.RegisterDiagnosticChannel(
      &channel, L"Tilt", CCaptureDeviceConfiguration::DVT_ANGLE,
      CCaptureDeviceConfiguration::DVE_INT16LE, 0, 360);
  // The commands below count on index 0 being the registered channel, so the test ends here if it
  // is not.
  ASSERT_EQ(iIndex, 0);
  // The index list is optional and only the command for several channels needs it; it is captured
  // by value because the filler runs later, inside Command.
  auto D = [](C::ECommandType eType, int i, std::vector<int> vIndices = {}) {
    return Command(eType, SCT_DIAGNOSTIC_STREAM, i,
                   [=](C& c) { c.m_viIndices = vIndices; });
  };
  EXPECT_EQ(Run(D(C::CMD_START_STREAMING, 0)), 1);
  EXPECT_EQ(Run(D(C::CMD_STOP_STREAMING, 0)), 1);
  // Restart is not among the commands a diagnostic stream takes, so it gives 0 and the channel
  // hears nothing.
  EXPECT_EQ(Run(D(C::CMD_RESTART_CHANNEL, 0)), 0);
  // Only 0 is registered. 3 and -1 are passed over, 0 is started and the result is still 1.
  EXPECT_EQ(Run(D(C::CMD_START_STREAMING_MULTIPLE_CHANNELS, 0, {3, 0, -1})), 1);
  EXPECT_EQ(channel.m_vCalls, (std::vector<std::string>{"start 0", "stop 0", "start 0"}));
  // Checked before the single start below, which does log this message.
  EXPECT_TRUE(m_rig.Hub().Logger().Find("Invalid diagnostic channel number").empty());

  // Sent alone, the same index 3 gives 0 and one warning that carries the index.
  EXPECT_EQ(Run(D(C::CMD_START_STREAMING, 3)), 0);
  const auto vLogged = m_rig.Hub().Logger().Find("Invalid diagnostic channel number");
  ASSERT_EQ(vLogged.size(), 1u);
  EXPECT_EQ(vLogged[0].iSeverity, IBaseLogger::Warning);
  EXPECT_EQ(vLogged[0].Param("index"), "3");
  // Still the three calls from before: the failed start did not reach the channel.
  EXPECT_EQ(channel.m_vCalls.size(), 3u);
  EXPECT_TRUE(BoardCalls().empty());
}

// A board with temperature and ECG streams of its own.
class CStreamsBoard : public CTestBoard {
 public:
  // Each operation notes itself and accepts, so a 0 in the test below means that the command has
  // no counterpart for that stream.
  bool StartStreamingECG(int i) override { return Note("StartStreamingECG", i); }
  bool StopStreamingECG(int i) override { return Note("StopStreamingECG", i); }
  bool RestartStreamingECG(int i) override { return Note("RestartStreamingECG", i); }
  bool StartStreamingTemperature(int i) override { return Note("StartStreamingTemperature", i); }
  bool StopStreamingTemperature(int i) override { return Note("StopStreamingTemperature", i); }
  bool RestartStreamingTemperature(int i) override {
    return Note("RestartStreamingTemperature", i);
  }
  // Kept apart from the calls that the base board records, so it holds only these six operations.
  std::vector<std::string> m_vCalls;

 private:
  // Writes the call as "StartStreamingECG(2)", the form the table compares with, and always
  // accepts.
  bool Note(const char* szName, int i) {
    m_vCalls.push_back(std::string(szName) + "(" + std::to_string(i) + ")");
    return true;
  }
};

// Calls the two operations directly on a board of its own, without a hub or a prepared device. The
// index 2 must arrive at the board unchanged.
TEST(StreamParamsBoard, TemperatureAndECGStreamsGoToTheBoard) {
  CStreamsBoard board;
  const struct {
    C::ECommandType eType;
    ESourceChannelType eMedia;
    int iResult;
    // Null where the command is not one for this stream and the board must not be called.
    const char* szCall;
  } aCases[] = {
      {C::CMD_START_STREAMING, SCT_TEMPERATURE, 1, "StartStreamingTemperature(2)"},
      {C::CMD_STOP_STREAMING, SCT_TEMPERATURE, 1, "StopStreamingTemperature(2)"},
      {C::CMD_RESTART_CHANNEL, SCT_TEMPERATURE, 1, "RestartStreamingTemperature(2)"},
      {C::CMD_REFRESH_ENCODER, SCT_TEMPERATURE, 0, nullptr},
      {C::CMD_START_STREAMING, SCT_ECG_STREAM, 1, "StartStreamingECG(2)"},
      {C::CMD_STOP_STREAMING, SCT_ECG_STREAM, 1, "StopStreamingECG(2)"},
      {C::CMD_RESTART_CHANNEL, SCT_ECG_STREAM, 1, "RestartStreamingECG(2)"},
      {C::CMD_SET_BIT_RATE, SCT_ECG_STREAM, 0, nullptr},
  };
  for (const auto& c : aCases) {
    // Cleared for each case, so the list holds at most the one call of that case.
    board.m_vCalls.clear();
    const C command = Command(c.eType, c.eMedia, 2);
    const int iResult = c.eMedia == SCT_TEMPERATURE
                            ? board.ChangeTemperatureStreamParameters(command)
                            : board.ChangeECGStreamParameters(command);
    EXPECT_EQ(iResult, c.iResult);
    EXPECT_EQ(board.m_vCalls,
              c.szCall ? std::vector<std::string>{c.szCall} : std::vector<std::string>{});
  }
  // The generic behaviour has neither stream.
  CTestBoard plain;
  // The same start commands that succeeded above give 0 on a board that does not override the
  // operations.
  EXPECT_EQ(plain.ChangeTemperatureStreamParameters(Command(C::CMD_START_STREAMING, SCT_TEMPERATURE, 0)), 0);
  EXPECT_EQ(plain.ChangeECGStreamParameters(Command(C::CMD_START_STREAMING, SCT_ECG_STREAM, 0)), 0);
}

// A channel fed by an input stream whose receiver was never made: stopping
// it says so and still stops the channel; a native channel has no receiver
// to miss.
TEST_F(StreamParams, StoppingAnInputFedChannelWithoutItsReceiverWarnsAndStillStops) {
  CTestBoard& board = m_rig.Board();
  vrxtest::CFakeProvider provider;
  // The media handler type is only declared in this build; the behaviour
  // keeps the address and never reaches through it here.
  static char s_handler;
  // The provider and the handler are both set before the device is prepared again with the input
  // streams.
  board.SetNetworkConnectionsProvider(&provider);
  board.SetMediaDataHandler(reinterpret_cast<IMediaDataHandler*>(&s_handler));
  board.ChangeRecords([](SBehaviourRecords& records) {
    // ASSERT only leaves this lambda, not the test; the failure is still recorded, but the code
    // after ChangeRecords goes on.
    ASSERT_TRUE(records.m_Rules.SetMediaInputStream(0, true, L"Gate camera",
                                                    L"rtsp://127.0.0.1:8554/gate", L"", L""));
    ASSERT_TRUE(records.m_Rules.SetMediaInputStream(1, true, L"Yard camera",
                                                    L"rtsp://127.0.0.1:8554/yard", L"", L""));
    // Comes after the call that sets up stream 1, since the entry is indexed here. Both media are
    // made native, so neither looks for a receiver.
    records.m_Rules.m_MediaStreamRules.m_vInputStreams[1].m_eVideoProcessingAction = SPA_NATIVE;
    records.m_Rules.m_MediaStreamRules.m_vInputStreams[1].m_eAudioProcessingAction = SPA_NATIVE;
  });
  board.PrepareDevice();
  // Drops what the second preparation logged and called, so that the counts below belong to the
  // three stops.
  Forget();

  EXPECT_EQ(board.ChangeVideoStreamParameters(Command(C::CMD_STOP_STREAMING, SCT_VIDEO, 0)), 1);
  EXPECT_EQ(board.ChangeAudioStreamParameters(Command(C::CMD_STOP_STREAMING, SCT_AUDIO, 0)), 1);
  EXPECT_EQ(board.ChangeVideoStreamParameters(Command(C::CMD_STOP_STREAMING, SCT_VIDEO, 1)), 1);
  auto& logger = m_rig.Hub().Logger();
  // Two warnings: one for the video stop and one for the audio stop of channel 0, which both look
  // for the same receiver.
  EXPECT_EQ(logger.Count("No media stream receiver listed for channel 0"), 2) << logger.Dump();
  EXPECT_EQ(logger.Count("No media stream receiver listed for channel 1"), 0) << logger.Dump();
  // Every stop reaches the board in order, with or without the warning.
  EXPECT_EQ(BoardCalls(), (std::vector<std::string>{"StopStreamingVideo(0)", "StopStreamingAudio(0)",
                                                    "StopStreamingVideo(1)"}));
  EXPECT_EQ(m_pEvents->Events(), (std::vector<std::string>{"67(0,0)", "5(0,0)", "67(1,0)"}));

  // The provider is a local of this test and is destroyed before the fixture's board, so the board
  // must let go of it here.
  board.SetMediaDataHandler(nullptr);
  board.SetNetworkConnectionsProvider(nullptr);
}

// A channel fed by an input stream asks its receiver (made at the first
// start) for its medium when it starts and withdraws it when it stops.
TEST_F(StreamParams, AnInputFedChannelStartsAndStopsItsReceiversMedium) {
  // Video and audio of channel 0 share one receiver. Each start adds its medium to what the
  // receiver streams and each stop takes only its own away, so the sequence is video, both, audio,
  // none.
  CTestBoard& board = m_rig.Board();
  vrxtest::CFakeProvider provider;
  static char s_handler;
  // Outlives the board, which deletes the receivers it made.
  static vrxtest::CTestMediaServices s_services;
  board.SetNetworkConnectionsProvider(&provider);
  board.SetMediaDataHandler(reinterpret_cast<IMediaDataHandler*>(&s_handler));
  // With these services the first start can make a receiver; the previous test sets none and gets
  // the warning instead.
  board.SetMediaServices(&s_services);
  board.ChangeRecords([](SBehaviourRecords& records) {
    ASSERT_TRUE(records.m_Rules.SetMediaInputStream(0, true, L"Gate camera",
                                                    L"rtsp://127.0.0.1:8554/gate", L"", L""));
  });
  board.PrepareDevice();
  ASSERT_EQ(board.ChangeVideoStreamParameters(Command(C::CMD_START_STREAMING, SCT_VIDEO, 0)), 1);
  const auto vMade = s_services.Receivers();
  // ASSERT, because the first entry is used right after. Exactly one receiver exists once video
  // has started.
  ASSERT_EQ(vMade.size(), 1u);
  // A plain pointer for looking only; it is valid while the board keeps the receiver.
  vrxtest::CTestMediaReceiver* pReceiver = vMade[0];
  EXPECT_EQ(pReceiver->Streaming(), MSC_VIDEO);
  ASSERT_EQ(board.ChangeAudioStreamParameters(Command(C::CMD_START_STREAMING, SCT_AUDIO, 0)), 1);
  // The audio start joins the receiver made for video, so its media are now both bits together.
  EXPECT_EQ(pReceiver->Streaming(), MSC_VIDEO | MSC_AUDIO);
  EXPECT_EQ(board.ChangeVideoStreamParameters(Command(C::CMD_STOP_STREAMING, SCT_VIDEO, 0)), 1);
  // Stopping video must leave the audio of the same receiver running.
  EXPECT_EQ(pReceiver->Streaming(), MSC_AUDIO);
  EXPECT_EQ(board.ChangeAudioStreamParameters(Command(C::CMD_STOP_STREAMING, SCT_AUDIO, 0)), 1);
  EXPECT_EQ(pReceiver->Streaming(), MSC_NONE);
  EXPECT_EQ(s_services.Receivers().size(), 1u);  // made once
  // Unlike in the previous test, both stops found their receiver, so there is nothing to warn
  // about.
  EXPECT_EQ(m_rig.Hub().Logger().Count("No media stream receiver listed"), 0);

  // Withdrawn because the provider ends with this test. The services are static and outlive the
  // board, so they can stay set.
  board.SetMediaDataHandler(nullptr);
  board.SetNetworkConnectionsProvider(nullptr);
}

}  // namespace

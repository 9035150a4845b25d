// The board's mixer controls on the codec model: volume scaling against
// python3 over the codec's ranges, switches and enumerated items by name
// and kind, a refused write undone, the audio-out table by hardware
// version, and the stored values applied at start.
#include "app/MixerControls.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace {

// An opener over a model that counts the sessions it opened.
struct SModelOpener {
  explicit SModelOpener(int iVersion) : m_Model(iVersion) {}
  // The returned function keeps a pointer to this struct, so it must not be used after the struct
  // is gone. Sessions opened through it act on m_Model, which is where the tests read the results.
  board::MixerOpener Opener() {
    return [this]() {
      ++m_iOpened;
      return m_Model.OpenSession();
    };
  }
  // A missing element is reported with its name but does not stop the test, because a gtest ASSERT
  // cannot be used in a function that returns a value.
  long Volume(const char* szName, int iChannel = 0) {
    plat::CCodecMixerModel::SElement e;
    EXPECT_TRUE(m_Model.GetElement(szName, e)) << szName;
    return e.m_alVolume[iChannel];
  }
  int Switch(const char* szName) {
    plat::CCodecMixerModel::SElement e;
    EXPECT_TRUE(m_Model.GetElement(szName, e)) << szName;
    return e.m_iSwitch;
  }
  int Item(const char* szName) {
    plat::CCodecMixerModel::SElement e;
    EXPECT_TRUE(m_Model.GetElement(szName, e)) << szName;
    return e.m_iItem;
  }
  plat::CCodecMixerModel m_Model;
  int m_iOpened = 0;
};

// Python's integers do not overflow, so its result serves as the reference for the 64-bit
// arithmetic. The formula is lo + ((v * (hi - lo) + v) >> 16): for 32768 over 0..127 that is 32768
// * 128 >> 16 = 64.
TEST(MixerControls, VolumeScalingMatchesPythonOverTheCodecsRanges) {
  // The last range spans 4294967294, more than a 32-bit integer holds, and the second one starts
  // below zero.
  const std::vector<std::pair<long, long>> vRanges = {{0, 127}, {-10239, 0}, {0, 65535}, {0, 9}, {-2147483647, 2147483647}};
  const std::vector<unsigned> vValues = {0, 1, 255, 32767, 32768, 40000, 65534, 65535};
  std::ostringstream input;
  for (const auto& r : vRanges)
    for (unsigned v : vValues) input << r.first << " " << r.second << " " << v << "\n";
  const std::string sOut = vrxtest::RunPython(
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    lo, hi, v = map(int, line.split())\n"
      "    print(lo + ((v * (hi - lo) + v) >> 16))\n",
      input.str());
  std::istringstream expected(sOut);
  // The loops run in the same order as those that wrote the input, so each line read belongs to
  // the pair being checked.
  for (const auto& r : vRanges) {
    for (unsigned v : vValues) {
      long long llExpected = 0;
      // Output that is too short or not a number ends the test here, as each later comparison
      // would be meaningless.
      ASSERT_TRUE(expected >> llExpected);
      EXPECT_EQ(board::ScaleVolume(static_cast<unsigned short>(v), r.first, r.second), llExpected)
          << r.first << ".." << r.second << " at " << v;
    }
    EXPECT_EQ(board::ScaleVolume(0, r.first, r.second), r.first);
    // The ends meet exactly for spans the 16-bit value can resolve.
    if (r.second - r.first <= 65535) {
      // The extra v in the formula makes this true: 65535 * (span + 1) >> 16 equals the span as
      // long as span + 1 is at most 65536. Over 0..127 it is 65535 * 128 >> 16 = 127.
      EXPECT_EQ(board::ScaleVolume(65535, r.first, r.second), r.second);
    }
  }
  EXPECT_EQ(board::ScaleVolume(32768, 0, 127), 64);
}

TEST(MixerControls, ControlTextsClampToSixteenBits) {
  // Numbers above the range stop at 65535, even one too long for 32 bits, while a negative number
  // and an empty text give 0.
  const std::vector<std::pair<std::wstring, unsigned>> cases = {
      {L"0", 0}, {L"40000", 40000}, {L"65535", 65535}, {L"65536", 65535}, {L"70000", 65535},
      {L"-1", 0}, {L"99999999999", 65535}, {L"", 0}};
  for (const auto& c : cases) EXPECT_EQ(board::VolumeOfText(c.first), c.second) << vrxtest::Narrow(c.first);
}

TEST(MixerControls, VolumesSwitchesAndItemsOnTheModel) {
  // One model serves the whole test, so each step starts from the values the earlier steps left.
  SModelOpener mixer(5);
  // PGA: stereo capture 0..127.
  EXPECT_EQ(board::SetMixerVolume(mixer.Opener(), board::MEID_CAPTURE, "PGA", 32768), 2);
  // The call returned 2 because it counts channels written, not elements; both channels must hold
  // the scaled value.
  EXPECT_EQ(mixer.Volume("PGA", 0), 64);
  EXPECT_EQ(mixer.Volume("PGA", 1), 64);
  // A name as playback finds no capture element.
  EXPECT_EQ(board::SetMixerVolume(mixer.Opener(), board::MEID_PLAYBACK, "PGA", 1000), 0);
  // HP DAC: -10239..0; PCM 0..65535 (the 32-bit formula overflowed there).
  EXPECT_EQ(board::SetMixerVolume(mixer.Opener(), board::MEID_PLAYBACK, "HP DAC", 65535), 2);
  // The full input reaches the upper end of the range, which is 0 here and not a positive number.
  EXPECT_EQ(mixer.Volume("HP DAC"), 0);
  EXPECT_EQ(board::SetMixerVolume(mixer.Opener(), board::MEID_PLAYBACK, "PCM", 65535), 2);
  EXPECT_EQ(mixer.Volume("PCM", 1), 65535);
  EXPECT_EQ(board::SetMixerVolume(mixer.Opener(), board::MEID_PLAYBACK, "PCM", 40000), 2);
  // Over 0..65535 the scaling changes nothing: 40000 * 65536 >> 16 = 40000.
  EXPECT_EQ(mixer.Volume("PCM"), 40000);
  // An empty name: every playback volume (HP DAC, HPOut, Line DAC, PCM stereo; LineL,
  // LineR, Class-D Left and Right mono).
  EXPECT_EQ(board::SetMixerVolume(mixer.Opener(), board::MEID_PLAYBACK, "", 0), 4 * 2 + 4);
  // An input of 0 means the lower end of each element's own range, so -10239 here and 0 for LineR.
  EXPECT_EQ(mixer.Volume("HP DAC"), -10239);
  EXPECT_EQ(mixer.Volume("LineR"), 0);
  EXPECT_EQ(mixer.Volume("PGA"), 64);  // capture left alone

  // Switches by kind.
  EXPECT_EQ(board::EnableMixerSwitch(mixer.Opener(), board::MEID_PLAYBACK, "AGC", 0), 1);
  EXPECT_EQ(mixer.Switch("AGC"), 0);
  EXPECT_EQ(board::EnableMixerSwitch(mixer.Opener(), board::MEID_PLAYBACK, "PGA", 0), 0);  // capture only
  EXPECT_EQ(board::EnableMixerSwitch(mixer.Opener(), board::MEID_CAPTURE, "PGA", 0), 1);
  EXPECT_EQ(board::EnableMixerSwitch(mixer.Opener(), board::MEID_PLAYBACK, "AG", 1), 0);  // exact names only
  // Enumerated items.
  EXPECT_EQ(board::EnableMixerSwitch(mixer.Opener(), board::MEID_ENUMERATED, "Left DAC Mux", 2), 1);
  EXPECT_EQ(mixer.Item("Left DAC Mux"), 2);
  // Item numbers 3 and -1 are refused with a count of 0, and item 2 from the accepted call stays
  // selected.
  EXPECT_EQ(board::EnableMixerSwitch(mixer.Opener(), board::MEID_ENUMERATED, "Left DAC Mux", 3), 0);
  EXPECT_EQ(board::EnableMixerSwitch(mixer.Opener(), board::MEID_ENUMERATED, "Left DAC Mux", -1), 0);
  EXPECT_EQ(mixer.Item("Left DAC Mux"), 2);

  // A refused write is undone and not counted.
  mixer.m_Model.RefuseVolume("Line DAC");
  EXPECT_EQ(board::SetMixerVolume(mixer.Opener(), board::MEID_PLAYBACK, "Line DAC", 65535), 0);
  // The write of 0 to all playback volumes left this element at 0, so reading 0 again shows that
  // nothing of the refused 65535 remained.
  EXPECT_EQ(mixer.Volume("Line DAC"), 0);
}

TEST(MixerControls, AudioOutControlFourOnVersionSevenMutesTheLinePath) {
  SModelOpener mixer(7);
  // Switching on first moves the volumes, items and switches away from their muted values, so that
  // the checks after "false" prove a change.
  ASSERT_TRUE(board::SetAudioOutControlValue(mixer.Opener(), 7, 4, L"true"));
  EXPECT_EQ(mixer.Volume("Line DAC"), 127);
  EXPECT_EQ(mixer.Volume("LineL"), 9);
  EXPECT_EQ(mixer.Item("Right DAC Mux"), 1);
  EXPECT_EQ(mixer.Switch("Class-D Mixer Left"), 1);
  ASSERT_TRUE(board::SetAudioOutControlValue(mixer.Opener(), 7, 4, L"false"));
  EXPECT_EQ(mixer.Volume("Line DAC"), 0);
  EXPECT_EQ(mixer.Volume("LineL"), 0);
  EXPECT_EQ(mixer.Volume("LineR"), 0);
  EXPECT_EQ(mixer.Item("Left DAC Mux"), 2);
  EXPECT_EQ(mixer.Item("Right DAC Mux"), 2);
  EXPECT_EQ(mixer.Switch("Class-D Mixer Left"), 0);
  EXPECT_EQ(mixer.Switch("Class-D Mixer Right"), 0);
  // Control 7 is refused on this version, where control 4 was accepted.
  EXPECT_FALSE(board::SetAudioOutControlValue(mixer.Opener(), 7, 7, L"1"));
}

TEST(MixerControls, AudioOutControlsByVersion) {
  // One call and its expected result. A null szElement marks the refused calls, after which no
  // volume is looked up.
  struct SCase {
    int iVersion;
    int iControl;
    const wchar_t* wszValue;
    bool bResult;
    const char* szElement;  // a volume checked afterwards, null: none
    long lVolume;
  };
  // The volumes follow from clamping and scaling together. "70000" becomes 65535 and gives PCM its
  // top value, "-4" becomes 0, and "32768" puts Line DAC at 64, the middle of 0..127. The same
  // control number can reach different elements: control 1 is Class-D Left on version 2 and HP DAC
  // on version 13.
  const std::vector<SCase> cases = {
      {2, 1, L"65535", true, "Class-D Left", 3},  {2, 2, L"32768", true, "Line DAC", 64},
      {3, 3, L"65535", true, "LineR", 9},         {3, 4, L"70000", true, "PCM", 65535},
      {2, 5, L"1", false, nullptr, 0},            {1, 0, L"65535", true, "Mono DAC", 127},
      {1, 1, L"65535", false, nullptr, 0},        {13, 6, L"-4", true, "PCM", 0},
      {13, 1, L"0", true, "HP DAC", -10239},      {13, 3, L"65535", true, "HPOut", 9},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.iVersion) + "/" + std::to_string(c.iControl));
    // A new model for each case keeps a volume set by one case from satisfying the next.
    SModelOpener mixer(c.iVersion);
    EXPECT_EQ(board::SetAudioOutControlValue(mixer.Opener(), c.iVersion, c.iControl, c.wszValue), c.bResult);
    if (c.szElement) {
      EXPECT_EQ(mixer.Volume(c.szElement), c.lVolume);
    }
  }
  // Versions without audio-out controls open nothing.
  for (int v : {0, 4, 6, 10, 11, 14}) {
    SModelOpener mixer(v);
    // The range includes -1 and 7 to cover indexes beyond both ends. The count of zero sessions
    // below shows that the refusal comes before the mixer is opened.
    for (int iControl = -1; iControl < 8; ++iControl)
      EXPECT_FALSE(board::SetAudioOutControlValue(mixer.Opener(), v, iControl, L"65535"));
    EXPECT_EQ(mixer.m_iOpened, 0) << v;
  }
}

TEST(MixerControls, StoredControlValuesAreAppliedOnTheDevice) {
  vrxtest::CFreshUnitRoot root;
  // The device is given a pointer to these parameters, so they are declared before it and outlive
  // its release at the end of the test.
  CProgParams params;
  params.m_iHardwareVersion = 5;
  auto* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
  pDevice->AddRef();
  pDevice->SetProgParams(&params);
  pDevice->SetConstantAndHardwareConfiguration();
  pDevice->ChangeRecords([](SBehaviourRecords& r) {
    r.m_Status.m_vAudioChannels.resize(1);
    // The position in the vector is the control number. The first text, "32768", must arrive as 64
    // on PGA.
    r.m_Status.m_vAudioChannels[0].m_vControlValues = {L"32768", L"true", L"false", L"true"};
    r.m_Status.m_vAudioOutChannels.resize(1);
    // Seven texts for controls 0 to 6: number 4 is the "false" that selects item 2 of the DAC mux,
    // and number 6 sets PCM to 40000.
    r.m_Status.m_vAudioOutChannels[0].m_vControlValues = {L"true", L"65535", L"true", L"0", L"false", L"0", L"40000"};
  });
  pDevice->Media().SetAllControlValues();
  plat::CCodecMixerModel& model = pDevice->Media().GetMixerModel();
  plat::CCodecMixerModel::SElement e;
  ASSERT_TRUE(model.GetElement("PGA", e));
  EXPECT_EQ(e.m_alVolume[0], 64);
  ASSERT_TRUE(model.GetElement("AGC", e));
  EXPECT_EQ(e.m_iSwitch, 1);
  ASSERT_TRUE(model.GetElement("Left PGA Mixer Mic3L", e));
  EXPECT_EQ(e.m_iSwitch, 0);
  ASSERT_TRUE(model.GetElement("Left PGA Mixer Line1L", e));
  EXPECT_EQ(e.m_iSwitch, 0);
  ASSERT_TRUE(model.GetElement("Left DAC Mux", e));
  EXPECT_EQ(e.m_iItem, 2);  // control 4 "false" after the start's item 2
  ASSERT_TRUE(model.GetElement("HP DAC", e));
  EXPECT_EQ(e.m_alVolume[1], 0);
  ASSERT_TRUE(model.GetElement("PCM", e));
  EXPECT_EQ(e.m_alVolume[0], 40000);
  // Through the behaviour's control operation too; the channel is not used.
  EXPECT_TRUE(pDevice->SetAudioControlValue(-3, 0, L"0"));
  // The element is fetched again because e holds what the model had at the previous call. Text "0"
  // takes PGA from 64 down to 0.
  ASSERT_TRUE(model.GetElement("PGA", e));
  EXPECT_EQ(e.m_alVolume[1], 0);
  pDevice->Release();
}

}  // namespace

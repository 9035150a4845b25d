// Video channel, motion detection and audio channel rules: the accessors'
// index and range rules, and what their XML carries and leaves out.
#include <gtest/gtest.h>

#include <string>

#include "support/records/capture_device_rules_test_support.h"
#include "records/ChannelRules.h"

namespace {

using recchk::DocText;
using recchk::N;
using rulestest::LoadBody;
using SVMD = cdr::SVisualMotionDetectionRules;
using SVCR = cdr::SVideoChannelRules;

SVMD Vmd(int iChannels) {
  // The setters refuse an index outside this vector, so it has to be sized before a test can set
  // anything. iChannels must not be negative: the cast would turn it into a huge size.
  SVMD vmd;
  vmd.m_vChannels.resize(static_cast<size_t>(iChannels));
  return vmd;
}

const wchar_t kMotion[] = L"vrx:MotionDetection";

std::wstring WriteVmd(SVMD& vmd) {
  // The result is the text of the whole document, so a test can search it or parse it again and
  // look for the motion element below the root.
  return rulestest::WrittenPart(kMotion, [&](CEasyXMLNode& xnMotion) { EXPECT_TRUE(vmd.SyncXML(xnMotion, true)); });
}

void ReadVmd(SVMD& vmd, std::wstring const& wsMotionBody) {
  CEasyXML xml;
  CEasyXMLNode xnMotion = rulestest::LoadPart(xml, kMotion, wsMotionBody);
  vmd.SyncXML(xnMotion, false);
}

TEST(ChannelRules, RectZoneRangeRule) {
  struct {
    // The order is left, right, top, bottom, the same as in the accessors, and not the more common
    // left, top, right, bottom.
    int iLeft, iRight, iTop, iBottom;
    bool bOk;
  } const cases[] = {
      {0, 10000, 0, 10000, true}, {100, 200, 300, 400, true}, {0, 10001, 0, 10000, false},
      {0, 10000, 0, 10001, false}, {500, 500, 0, 100, false}, {0, 100, 50, 50, false},
      {-1, 100, 0, 100, false},    {0, 100, -1, 100, false},  {200, 100, 0, 100, false},
  };
  // Allowed are 0 to 10000 inclusive, with left below right and top below bottom. So 0 to 10000
  // passes, 10001 and -1 fail, and 500 to 500 fails because the zone would have no width.
  for (auto const& c : cases) {
    SVMD vmd = Vmd(1);
    // A known zone of 1, 2, 3, 4 is set first, so a refused call can be recognised by the old
    // numbers still being there.
    ASSERT_TRUE(vmd.SetVMDRectZone(0, true, 1, 2, 3, 4));
    EXPECT_EQ(vmd.SetVMDRectZone(0, true, c.iLeft, c.iRight, c.iTop, c.iBottom), c.bOk) << c.iLeft << " "
                                                                                      << c.iRight;
    int l = -9, r = -9, t = -9, b = -9;
    ASSERT_TRUE(vmd.GetVMDRectZone(0, l, r, t, b));
    if (c.bOk) {
      EXPECT_EQ(l, c.iLeft);
      EXPECT_EQ(r, c.iRight);
      EXPECT_EQ(t, c.iTop);
      EXPECT_EQ(b, c.iBottom);
    } else {
      EXPECT_EQ(l, 1);  // refused: the zone and its flag are as before
      EXPECT_EQ(b, 4);
    }
  }
  SVMD vmd = Vmd(2);
  int l = 0, r = 0, t = 0, b = 0;
  EXPECT_FALSE(vmd.SetVMDRectZone(2, true, 0, 1, 0, 1));
  // The index is checked even when the call would only switch the zone off.
  EXPECT_FALSE(vmd.SetVMDRectZone(-1, false, 0, 1, 0, 1));
  EXPECT_FALSE(vmd.GetVMDRectZone(1, l, r, t, b));  // never set
}

TEST(ChannelRules, DisabledZoneKeepsValuesButIsNotWritten) {
  SVMD vmd = Vmd(1);
  ASSERT_TRUE(vmd.SetVMDRectZone(0, true, 10, 20, 30, 40));
  // Four zeros would break the range rule for an enabled zone, since 0 is not below 0. When
  // disabling they are accepted, because they are neither checked nor stored: the right edge stays
  // 20.
  ASSERT_TRUE(vmd.SetVMDRectZone(0, false, 0, 0, 0, 0));
  int l = 0, r = 0, t = 0, b = 0;
  EXPECT_FALSE(vmd.GetVMDRectZone(0, l, r, t, b));
  EXPECT_EQ(vmd.m_vChannels[0].m_RectZone.m_iRight, 20);
  std::wstring wsDoc = WriteVmd(vmd);
  EXPECT_EQ(wsDoc.find(L"RectZone"), std::wstring::npos) << N(wsDoc);
  // The zone is switched on again so that the read has something to undo. The text was written
  // while the zone was off, and reading it must leave the zone off.
  ASSERT_TRUE(vmd.SetVMDRectZone(0, true, 10, 20, 30, 40));  // enabled again
  CEasyXML xml;
  CEasyXMLNode xnRoot = recchk::Parse(xml, wsDoc);
  CEasyXMLNode xnMotion = xnRoot.GetChildByName(L"vrx:MotionDetection");
  vmd.SyncXML(xnMotion, false);
  ASSERT_EQ(vmd.m_vChannels.size(), 1u);
  EXPECT_FALSE(vmd.GetVMDRectZone(0, l, r, t, b));
}

TEST(ChannelRules, ThresholdsAndOutputPort) {
  SVMD vmd = Vmd(1);
  int iValue = 0;
  EXPECT_FALSE(vmd.GetVMDSpacialThreshold(0, iValue));
  EXPECT_TRUE(vmd.SetVMDSpacialThreshold(0, true, 1234));
  EXPECT_TRUE(vmd.GetVMDSpacialThreshold(0, iValue));
  EXPECT_EQ(iValue, 1234);
  // The 99 is ignored because the call disables the threshold; 1234 remains for later.
  EXPECT_TRUE(vmd.SetVMDSpacialThreshold(0, false, 99));
  EXPECT_FALSE(vmd.GetVMDSpacialThreshold(0, iValue));
  EXPECT_EQ(vmd.m_vChannels[0].m_iSpacialThreshold, 1234);  // disabling keeps the value
  EXPECT_TRUE(vmd.SetVMDLightThreshold(0, true, 77));
  EXPECT_TRUE(vmd.GetVMDLightThreshold(0, iValue));
  EXPECT_EQ(iValue, 77);
  EXPECT_FALSE(vmd.SetVMDLightThreshold(1, true, 77));

  int iPort = 0, iDetection = 0;
  // The output port has no separate enabled state: a valid index succeeds even when nothing was
  // set, and the port then reads -1 with a detection value of 1.
  EXPECT_TRUE(vmd.GetVMDOutputPort(0, iPort, iDetection));
  EXPECT_EQ(iPort, -1);
  EXPECT_EQ(iDetection, 1);
  // A port index of -1 is never written.
  std::wstring wsDoc = WriteVmd(vmd);
  EXPECT_EQ(wsDoc.find(L"OutputPort"), std::wstring::npos) << N(wsDoc);
  EXPECT_TRUE(vmd.SetVMDOutputPort(0, 3, 0));
  wsDoc = WriteVmd(vmd);
  // The search is for literal text, so it also fixes the order of the two attributes.
  EXPECT_NE(wsDoc.find(L"<vrx:OutputPort vrx:DetectionValue=\"0\" vrx:Index=\"3\"/>"), std::wstring::npos)
      << N(wsDoc);
  EXPECT_FALSE(vmd.GetVMDOutputPort(4, iPort, iDetection));
}

TEST(ChannelRules, ReadingMotionDetectionEntries) {
  SVMD vmd = Vmd(3);
  ReadVmd(vmd,
          L"<vrx:VMDChParamsVec>"
          L"<vrx:VMDChParams vrx:MotionLightThreshold=\"700\"/>"
          L"<vrx:Other/>"
          L"<vrx:VMDChParams><vrx:OutputPort vrx:Index=\"-1\" vrx:DetectionValue=\"0\"/>"
          L"<vrx:RectZone vrx:XStart=\"100\" vrx:XEnd=\"9000\" vrx:YStart=\"0\" vrx:YEnd=\"50\"/>"
          L"</vrx:VMDChParams>"
          // A zone the range rule refuses is not taken from a peer.
          L"<vrx:VMDChParams><vrx:RectZone vrx:XStart=\"5000\" vrx:XEnd=\"20000\"/></vrx:VMDChParams>"
          L"</vrx:VMDChParamsVec>");
  ASSERT_EQ(vmd.m_vChannels.size(), 3u);
  int iValue = 0, l = 0, r = 0, t = 0, b = 0, iPort = 0, iDetection = 0;
  EXPECT_TRUE(vmd.GetVMDLightThreshold(0, iValue));
  EXPECT_EQ(iValue, 700);
  // The first entry carries the light threshold alone. The other threshold keeps its default of
  // 5000 in the field, but the getter reports it as not set.
  EXPECT_FALSE(vmd.GetVMDSpacialThreshold(0, iValue));
  EXPECT_EQ(vmd.m_vChannels[0].m_iSpacialThreshold, 5000);
  EXPECT_FALSE(vmd.GetVMDRectZone(0, l, r, t, b));
  ASSERT_TRUE(vmd.GetVMDOutputPort(0, iPort, iDetection));
  EXPECT_EQ(iPort, -1);

  ASSERT_TRUE(vmd.GetVMDOutputPort(1, iPort, iDetection));
  EXPECT_EQ(iPort, -1);
  // The port index of -1 does not stop the detection value beside it from being read.
  EXPECT_EQ(iDetection, 0);
  ASSERT_TRUE(vmd.GetVMDRectZone(1, l, r, t, b));
  EXPECT_EQ(l, 100);
  EXPECT_EQ(r, 9000);
  EXPECT_EQ(b, 50);

  // The end of 20000 is beyond 10000, so the zone stays unset while the entry itself still counts
  // as the third channel.
  EXPECT_FALSE(vmd.GetVMDRectZone(2, l, r, t, b));

  // Without the list element the list ends up empty.
  ReadVmd(vmd, L"");
  EXPECT_TRUE(vmd.m_vChannels.empty());
}

TEST(ChannelRules, VideoChannelsAccessorsAndXml) {
  SVCR video;
  video.m_vChannels.resize(4);
  // Both start at 7 to show that a failed lookup overwrites them, with -1 for the port and 0 for
  // the value.
  int iPort = 7, iValue = 7;
  EXPECT_EQ(video.GetVideoFrameRotation(5), -1);
  EXPECT_EQ(video.GetVideoFrameRotation(-1), -1);
  EXPECT_FALSE(video.GetVideoCameraPowerPort(5, iPort, iValue));
  EXPECT_EQ(iPort, -1);
  EXPECT_EQ(iValue, 0);
  EXPECT_FALSE(video.SetVideoFrameRotation(4, 90));
  EXPECT_FALSE(video.IsAnyRotationRequired());
  EXPECT_TRUE(video.SetVideoFrameRotation(2, 270));
  EXPECT_TRUE(video.IsAnyRotationRequired());
  EXPECT_EQ(video.GetVideoFrameRotation(2), 270);

  EXPECT_TRUE(video.SetVideoCameraPowerPort(1, 5, 1));
  EXPECT_TRUE(video.GetVideoCameraPowerPort(1, iPort, iValue));
  EXPECT_EQ(iPort, 5);
  EXPECT_EQ(iValue, 1);
  EXPECT_TRUE(video.SetVideoCameraPowerPort(3, 2, 0));
  // Port -1 is the way to switch the power port off. The stored index 2 remains, yet the getter
  // now fails and the writer leaves the attribute out.
  EXPECT_TRUE(video.SetVideoCameraPowerPort(3, -1, 9));  // clears the flag only
  EXPECT_FALSE(video.GetVideoCameraPowerPort(3, iPort, iValue));
  EXPECT_EQ(video.m_vChannels[3].m_iCameraPowerPortIndex, 2);

  CEasyXML xml;
  CEasyXMLNode xnRoot = rulestest::NewRoot(xml);
  CEasyXMLNode xnRules = xnRoot.AppendChild(L"vrx:VideoChannelRules", mu::g_wszSystemNamespaceURI);
  EXPECT_TRUE(video.SyncXML(xnRules, true));
  std::wstring wsDoc = DocText(xml);
  // The trailing blank keeps the enclosing "vrx:VideoChannels" element out of the count.
  EXPECT_EQ(rulestest::Count(wsDoc, L"<vrx:VideoChannel "), 4) << N(wsDoc);
  // Channels 1 and 3 both had a port set, but the flag of channel 3 was cleared, which leaves one.
  EXPECT_EQ(rulestest::Count(wsDoc, L"vrx:CameraPowerPortIndex="), 1) << N(wsDoc);
  EXPECT_NE(wsDoc.find(L"<vrx:VideoChannels __merge_options=\"erase_children\">"), std::wstring::npos);

  SVCR back;
  // Nine entries before the read and four in the document: the list must shrink to four, not keep
  // or extend the old ones.
  back.m_vChannels.resize(9);
  back.SyncXML(xnRules, false);
  ASSERT_EQ(back.m_vChannels.size(), 4u);
  EXPECT_TRUE(back.GetVideoCameraPowerPort(1, iPort, iValue));
  EXPECT_EQ(iPort, 5);
  EXPECT_FALSE(back.GetVideoCameraPowerPort(3, iPort, iValue));
  EXPECT_EQ(back.GetVideoFrameRotation(2), 270);
  back.ResetVideoFrameRotations();
  EXPECT_FALSE(back.IsAnyRotationRequired());
}

TEST(ChannelRules, AudioGroupingTexts) {
  struct {
    std::wstring wsText;
    int iExpected;
  } const cases[] = {
      {L"Fixed", 0},
      {L"Multiple Subchannels", 1},
      {L"Multiple Channels", 2},
      {L"multiple channels", 1},  // letter case differs: unchanged
      {L"", 1},
  };
  for (auto const& c : cases) {
    cdr::SAudioChannelRules audio;
    // Starting from 1 makes an unmatched text visible: "Multiple Channels" changes the value to 2,
    // while its lower-case spelling leaves the 1 in place.
    audio.m_iAudioChannelsGrouping = 1;
    CEasyXML xml;
    CEasyXMLNode xnRoot = LoadBody(xml, L"<vrx:AudioChannelRules vrx:AudioChannelsGrouping=\"" + c.wsText + L"\"/>");
    CEasyXMLNode xnAudio = xnRoot.GetChildByName(L"vrx:AudioChannelRules");
    audio.SyncXML(xnAudio, false);
    EXPECT_EQ(audio.m_iAudioChannelsGrouping, c.iExpected) << N(c.wsText);
  }
  cdr::SAudioChannelRules audio;
  audio.m_iAudioChannelsGrouping = 3;  // no text: not written
  CEasyXML xml;
  CEasyXMLNode xnRoot = rulestest::NewRoot(xml);
  CEasyXMLNode xnAudio = xnRoot.AppendChild(L"vrx:AudioChannelRules", mu::g_wszSystemNamespaceURI);
  // With no text for the value nothing is written, and the call reports that by returning false.
  EXPECT_FALSE(audio.SyncXML(xnAudio, true));
  EXPECT_EQ(DocText(xml).find(L"AudioChannelsGrouping"), std::wstring::npos);
}

}  // namespace

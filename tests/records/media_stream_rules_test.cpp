// Media output and input streams: the index rules of the accessors, the
// processing actions and what the XML carries (passwords only when asked).
#include <gtest/gtest.h>

#include <string>

#include "support/records/capture_device_rules_test_support.h"
#include "records/MediaStreamRules.h"

namespace {

using recchk::N;
using SMSR = cdr::SMediaStreamRules;

// Fixes every argument except index and name, so a test varies only the position. The trailing 0
// and 1 are the video and audio channel, in the order in which GetMediaOutputStreamParams hands
// them back. The result is the setter's verdict on the index.
bool SetOutput(SMSR& rules, int iIndex, std::wstring const& wsName) {
  return rules.SetMediaOutputStream(iIndex, true, wsName, L"rtmp://example.invalid/live", L"user", L"secret",
                                    0, 1, TLP_TCP);
}

const wchar_t kStreams[] = L"vrx:MediaStreams";

// bWithPasswords is passed on as the third argument of SyncXML, the only thing that differs
// between the two forms the password test compares.
std::wstring Write(SMSR& rules, bool bWithPasswords) {
  return rulestest::WrittenPart(
      kStreams, [&](CEasyXMLNode& xnStreams) { EXPECT_TRUE(rules.SyncXML(xnStreams, true, bWithPasswords)); });
}

// Reads into the rules as they stand, without a reset, so a caller can seed streams first and see
// what the read does to them. The result of SyncXML is dropped; the tests judge by the stream
// vectors.
void Read(SMSR& rules, std::wstring const& wsStreamsBody) {
  CEasyXML xml;
  CEasyXMLNode xnStreams = rulestest::LoadPart(xml, kStreams, wsStreamsBody);
  rules.SyncXML(xnStreams, false);
}

TEST(MediaStreamRules, OutputStreamIndexRules) {
  SMSR rules;
  // On an empty list the only accepted index is 0, the current length: -1 is negative and 1 would
  // leave a gap.
  EXPECT_FALSE(SetOutput(rules, -1, L"x"));
  EXPECT_FALSE(SetOutput(rules, 1, L"x"));
  EXPECT_TRUE(SetOutput(rules, 0, L"first"));  // appended
  EXPECT_FALSE(SetOutput(rules, 2, L"x"));     // beyond the length
  EXPECT_TRUE(SetOutput(rules, 1, L"second"));
  EXPECT_TRUE(SetOutput(rules, 2, L"third"));
  // Index 0 exists by now, so the call overwrites that stream in place and the count stays at 3.
  EXPECT_TRUE(rules.SetMediaOutputStream(0, false, L"first'", L"a", L"", L"", -1, -1, TLP_UDP));
  ASSERT_EQ(rules.GetNumMediaOutputStreams(), 3);

  // These start values differ from what stream 0 holds (enabled against disabled, channel 0
  // against -1, TLP_ANY against TLP_UDP), so the checks below pass only if the getter really
  // writes its outputs.
  bool bEnable = true;
  std::wstring wsName, wsAddress, wsUser, wsPassword;
  int iVideo = 0, iAudio = 0;
  ETransportLayerProtocol eProtocol = TLP_ANY;
  ASSERT_TRUE(rules.GetMediaOutputStreamParams(0, bEnable, wsName, wsAddress, wsUser, wsPassword, iVideo, iAudio,
                                               eProtocol));
  EXPECT_FALSE(bEnable);
  EXPECT_EQ(wsName, L"first'");
  EXPECT_EQ(iVideo, -1);
  EXPECT_EQ(eProtocol, TLP_UDP);
  EXPECT_FALSE(rules.GetMediaOutputStreamParams(3, bEnable, wsName, wsAddress, wsUser, wsPassword, iVideo, iAudio,
                                                eProtocol));

  // With three streams, index 3 is the append position. The setter would accept it, but the getter
  // and the delete need a stream that exists.
  EXPECT_FALSE(rules.DeleteMediaOutputStream(3));
  EXPECT_TRUE(rules.DeleteMediaOutputStream(1));
  // Deleting index 1 closes the gap, so "third" moves from index 2 to 1. An index kept from before
  // a delete may therefore name another stream.
  ASSERT_EQ(rules.m_vOutputStreams.size(), 2u);
  EXPECT_EQ(rules.m_vOutputStreams[0].m_wsName, L"first'");
  EXPECT_EQ(rules.m_vOutputStreams[1].m_wsName, L"third");
  rules.DeleteAllMediaOutputStreams();
  EXPECT_TRUE(rules.m_vOutputStreams.empty());
}

TEST(MediaStreamRules, InputStreamsAndProcessingActions) {
  SMSR rules;
  // Input streams follow the same append rule as output streams: index 1 is refused while the list
  // is empty.
  EXPECT_FALSE(rules.SetMediaInputStream(1, true, L"cam", L"rtsp://cam", L"u", L"p"));
  EXPECT_TRUE(rules.SetMediaInputStream(0, true, L"cam", L"rtsp://cam", L"u", L"p"));
  EXPECT_TRUE(rules.SetMediaInputStream(1, false, L"cam2", L"rtsp://cam2", L"", L""));
  // The setter takes no action argument; a newly added enabled stream starts with its video
  // forwarded as is.
  EXPECT_EQ(rules.GetVideoInputStreamProcessingAction(0), SPA_FORWARD_AS_IS);
  rules.m_vInputStreams[0].m_eVideoProcessingAction = SPA_TRANSCODE;
  // Stream 1 is disabled, yet gets a real action here. The SPA_DISABLE expected from the getter
  // below can then come only from the enable flag, not from the stored value.
  rules.m_vInputStreams[1].m_eAudioProcessingAction = SPA_NATIVE;
  // Setting an existing stream keeps its actions.
  EXPECT_TRUE(rules.SetMediaInputStream(0, true, L"cam'", L"rtsp://cam", L"u", L"p2"));
  EXPECT_EQ(rules.GetVideoInputStreamProcessingAction(0), SPA_TRANSCODE);
  // A disabled stream or a bad index gives Disable.
  EXPECT_EQ(rules.GetAudioInputStreamProcessingAction(1), SPA_DISABLE);
  EXPECT_EQ(rules.GetAudioInputStreamProcessingAction(5), SPA_DISABLE);
  EXPECT_EQ(rules.GetNumEnabledInputStreams(), 1);
  EXPECT_TRUE(rules.IsMediaInputStreamEnabled(0));
  EXPECT_FALSE(rules.IsMediaInputStreamEnabled(1));
  // A negative index is answered with false, just like a disabled stream.
  EXPECT_FALSE(rules.IsMediaInputStreamEnabled(-1));

  bool bEnable = false;
  std::wstring wsName, wsAddress, wsUser, wsPassword;
  ASSERT_TRUE(rules.GetMediaInputStream(0, bEnable, wsName, wsAddress, wsUser, wsPassword));
  EXPECT_EQ(wsName, L"cam'");
  // The second call for index 0 changed the password from "p" to "p2", so an overwrite replaces
  // the login data although it keeps the actions.
  EXPECT_EQ(wsPassword, L"p2");
  EXPECT_FALSE(rules.GetMediaInputStream(2, bEnable, wsName, wsAddress, wsUser, wsPassword));
  EXPECT_TRUE(rules.DeleteMediaInputStream(0));
  // The remaining stream moves down to index 0, as with the output streams.
  EXPECT_EQ(rules.m_vInputStreams[0].m_wsName, L"cam2");
  rules.DeleteAllMediaInputStreams();
  EXPECT_TRUE(rules.m_vInputStreams.empty());
}

TEST(MediaStreamRules, PasswordsOnlyInTheStoredForm) {
  SMSR rules;
  SetOutput(rules, 0, L"out");
  // "camsecret" contains "secret", so the single search for "secret" in the remote text below
  // covers both passwords.
  rules.SetMediaInputStream(0, true, L"in", L"rtsp://cam", L"u", L"camsecret");
  std::wstring wsStored = Write(rules, true);
  // The opening quote in the search text matters: without it the input stream's "camsecret" would
  // also satisfy the search for the output stream's "secret".
  EXPECT_NE(wsStored.find(L"vrx:Password=\"secret\""), std::wstring::npos) << N(wsStored);
  EXPECT_NE(wsStored.find(L"vrx:Password=\"camsecret\""), std::wstring::npos) << N(wsStored);
  std::wstring wsRemote = Write(rules, false);
  // The attribute itself has to be absent. An empty vrx:Password would fail here too.
  EXPECT_EQ(wsRemote.find(L"Password"), std::wstring::npos) << N(wsRemote);
  EXPECT_EQ(wsRemote.find(L"secret"), std::wstring::npos) << N(wsRemote);
  // Only the password is dropped; the user name still goes into the remote form.
  EXPECT_NE(wsRemote.find(L"vrx:UserName=\"u\""), std::wstring::npos) << N(wsRemote);
}

TEST(MediaStreamRules, ReadingStreams) {
  SMSR rules;
  // One old stream in each list shows whether a read replaces, adds to or clears what was there.
  SetOutput(rules, 0, L"old");
  rules.SetMediaInputStream(0, true, L"old", L"a", L"", L"");
  Read(rules,
       L"<vrx:MediaOutputStreams>"
       L"<vrx:MediaOutputStream vrx:Name=\"o1\" vrx:TransportProtocol=\"tcp\" vrx:VideoChannel=\"2\"/>"
       L"<vrx:MediaOutputStream vrx:Enable=\"True\" vrx:TransportProtocol=\"UDP\"/>"
       L"</vrx:MediaOutputStreams>");
  ASSERT_EQ(rules.m_vOutputStreams.size(), 2u);
  EXPECT_EQ(rules.m_vOutputStreams[0].m_wsName, L"o1");
  EXPECT_EQ(rules.m_vOutputStreams[0].m_eTransportProtocol, TLP_ANY);  // no such text
  EXPECT_EQ(rules.m_vOutputStreams[0].m_iVideoChannel, 2);
  // The element has no vrx:AudioChannel, and the missing attribute reads as -1, not as channel 0.
  EXPECT_EQ(rules.m_vOutputStreams[0].m_iAudioChannel, -1);
  EXPECT_TRUE(rules.m_vOutputStreams[1].m_bEnable);
  EXPECT_EQ(rules.m_vOutputStreams[1].m_eTransportProtocol, TLP_UDP);
  EXPECT_TRUE(rules.m_vInputStreams.empty());  // no "vrx:MediaInputStreams"

  Read(rules,
       L"<vrx:MediaInputStreams>"
       L"<vrx:MediaInputStream vrx:Enable=\"True\" vrx:Name=\"i1\"><vrx:AudioChannel vrx:ProcessingAction=\"Native\"/>"
       L"</vrx:MediaInputStream>"
       L"<vrx:MediaInputStream vrx:Enable=\"True\"><vrx:VideoChannel vrx:ProcessingAction=\"Transcode\"/>"
       L"<vrx:AudioChannel vrx:ProcessingAction=\"Mute\"/></vrx:MediaInputStream>"
       L"</vrx:MediaInputStreams>");
  // The same rule the other way round: this body has no output list, so the two streams from the
  // first read are gone.
  EXPECT_TRUE(rules.m_vOutputStreams.empty());
  ASSERT_EQ(rules.m_vInputStreams.size(), 2u);
  // This stream has no vrx:VideoChannel element, so the action falls back to forwarding. Both
  // elements need vrx:Enable="True", since the getter gives SPA_DISABLE for a disabled stream.
  EXPECT_EQ(rules.GetVideoInputStreamProcessingAction(0), SPA_FORWARD_AS_IS);
  EXPECT_EQ(rules.GetAudioInputStreamProcessingAction(0), SPA_NATIVE);
  EXPECT_EQ(rules.GetVideoInputStreamProcessingAction(1), SPA_TRANSCODE);
  // "Mute" is not one of the action texts and leaves the default in place instead of failing the
  // read.
  EXPECT_EQ(rules.GetAudioInputStreamProcessingAction(1), SPA_FORWARD_AS_IS);
}

TEST(MediaStreamRules, ActionTableRows) {
  struct {
    int iValue;
    const wchar_t* wszText;
  } const rows[] = {{0, L"Disable"}, {1, L"Forward As Is"}, {2, L"Transcode"}, {3, L"Native"}};
  for (auto const& row : rows) {
    // EXPECT_STREQ compares the characters, not the pointers, and a null result counts as a
    // mismatch.
    EXPECT_STREQ(mu::EnumValueToText(row.iValue, g_StreamProcessingActions, 4), row.wszText);
  }
}

}  // namespace

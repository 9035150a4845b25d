// Lookups in the list of running recordings and dropping the automatic ones.
#include <gtest/gtest.h>

#include "records/MediaRecorderStatus.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

using E = SMediaRecorderStatus::SRecordingEntry;

// An index of -1 means that the entry has no channel of that kind. The order of the rows matters
// to the lookups, and the last two share identifier 4 on different devices.
SMediaRecorderStatus Sample() {
  SMediaRecorderStatus status;
  // identifier, manual, device, video, audio
  status.m_vRecordings = {E{1, false, 5, 0, 0}, E{2, true, 5, -1, 1}, E{3, false, 5, 0, -1},
                          E{4, true, 5, 0, -1}, E{4, false, 6, 2, 3}};
  return status;
}

// A lookup gives the identifier of the first fitting entry, not its position, or -1 for none. For
// video 0 on device 5, entry 1 fits first; asking for no audio skips it and gives 3; asking for
// manual as well skips 3 and gives 4. FindChannel treats the types differently: video 0 is found
// in entry 1 although audio 0 runs with it, but audio 0 is not, while audio 1 is found in entry 2,
// which has no video.
TEST(MediaRecorderStatusFindTest, Lookups) {
  const SMediaRecorderStatus s = Sample();
  struct SCase {
    int iGot;
    int iExpected;
    const char* szWhat;
  } const cases[] = {
      {s.FindVideoChannel(5, 0, false, false), 1, "first video entry"},
      {s.FindVideoChannel(5, 0, true, false), 3, "audio-less"},
      {s.FindVideoChannel(5, 0, true, true), 4, "audio-less and manual"},
      {s.FindVideoChannel(7, 0, false, false), -1, "other device"},
      {s.FindAudioChannel(5, 0, false, false), 1, "audio with video"},
      {s.FindAudioChannel(5, 0, true, false), -1, "audio recorded with video is not audio-only"},
      {s.FindAudioChannel(5, 1, true, true), 2, "audio-only manual"},
      {s.FindChannel(5, SCT_VIDEO, 0, false), 1, "channel video"},
      {s.FindChannel(5, SCT_AUDIO, 0, false), -1, "channel audio found only alone"},
      {s.FindChannel(5, SCT_AUDIO, 1, false), 2, "channel audio alone"},
      {s.FindChannel(5, SCT_PLAYBACK_VIDEO, 0, false), -1, "other type"},
      {s.FindRecording(5, 0, -1, false), 3, "exact pair"},
      {s.FindRecording(5, 0, -1, true), 4, "exact pair, manual"},
      {s.FindRecording(6, 2, 3, false), 4, "same identifier twice"},
      {s.FindRecording(6, 2, 4, false), -1, "no such pair"},
  };
  // The lookups already ran while the table was being filled, so the loop only compares, and the
  // text names the failing row.
  for (SCase const& c : cases) EXPECT_EQ(c.iGot, c.iExpected) << c.szWhat;
}

TEST(MediaRecorderStatusFindTest, RemoveAutomaticEntriesKeepsManualOnesInOrder) {
  SMediaRecorderStatus s;
  // The manual entry stands between two automatic ones, so removal is checked on both sides of it.
  s.m_vRecordings = {E{1, false, 1, 0, -1}, E{2, true, 1, 1, -1}, E{3, false, 1, 2, -1}};
  s.RemoveAutomaticEntries();
  ASSERT_EQ(s.m_vRecordings.size(), 1u);
  EXPECT_EQ(s.m_vRecordings[0].m_iIdentifier, 2);

  SMediaRecorderStatus t = Sample();
  t.RemoveAutomaticEntries();
  // Entries 1 and 3 and the last row go. The remaining identifier 4 is the manual entry on device
  // 5, so removal goes by the flag and not by the identifier.
  ASSERT_EQ(t.m_vRecordings.size(), 2u);
  EXPECT_EQ(t.m_vRecordings[0].m_iIdentifier, 2);
  EXPECT_EQ(t.m_vRecordings[1].m_iIdentifier, 4);
}

TEST(MediaRecorderStatusFindTest, ToXmlRoundTrip) {
  SMediaRecorderStatus s = Sample();
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  ASSERT_TRUE(s.ToXML(xnRoot));
  EXPECT_EQ(XmlLint(xml), 0);
  SMediaRecorderStatus back;
  // ToXML is given the parent and adds its own element, while FromXML is given that element
  // itself, so it has to be looked up first.
  CEasyXMLNode xnStatus = xnRoot.GetChildByName(L"vrx:MediaRecorderStatus");
  ASSERT_TRUE(back.FromXML(xnStatus));
  ASSERT_EQ(back.m_vRecordings.size(), 5u);
  EXPECT_EQ(back.m_vRecordings[1].m_iAudioChannelIndex, 1);
  EXPECT_TRUE(back.m_vRecordings[3].m_bManual);
}

}  // namespace

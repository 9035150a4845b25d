// The board's numbers and times for its input streams' packets: a video
// buffer never shares its predecessor's time, and an audio buffer of several
// sound frames starts no earlier than the last one of its stream ended.
#include <gtest/gtest.h>

#include "app/InputStreamNumbering.h"

namespace {

TEST(InputStreamNumbering, AudioBuffersStartWhereTheLastEnded) {
  CInputStreamNumbering numbering;
  struct {
    int iIndex;
    unsigned long long ullNow, ullDuration, ullStamp;
  } const steps[] = {
      {0, 1000000, 92880, 1000000},  // four 1024-sample frames at 44.1 kHz
      {0, 1010000, 92880, 1092880},  // came early: after the last one's end
      {0, 1500000, 23220, 1500000},  // a gap: its own arrival
      {1, 1010000, 0, 1010000},      // another stream keeps its own end
      {1, 1010000, 0, 1010001},      // no duration known: still after the last
      {0, 1000000, 23220, 1523220},  // the clock going back changes nothing
  };
  for (const auto& s : steps)
    EXPECT_EQ(numbering.NextAudioStamp(s.iIndex, s.ullNow, s.ullDuration), s.ullStamp) << s.ullNow;
}

TEST(InputStreamNumbering, VideoStampsMoveOnWhenTheClockDoesNot) {
  CInputStreamNumbering numbering;
  EXPECT_EQ(numbering.NextVideoStamp(2, 5000), 5000u);
  EXPECT_EQ(numbering.NextVideoStamp(2, 5000), 5001u);
  EXPECT_EQ(numbering.NextVideoStamp(2, 7000), 7000u);
  EXPECT_EQ(numbering.NextVideoStamp(3, 100), 100u);
}

}  // namespace

// What a live viewer makes of the unit's video fragments: a loaded unit lets
// fragments go (a viewer's connection without room, a queue emptied when the
// rates come down), and the viewer still gets every whole packet it can
// decode. The strict rejoining gives nothing at all for such a stream, which
// made a monitor of a loaded unit look as if it got no video.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/distribution/distribution_test_support.h"

namespace {

using vrxtest::SWireMedia;

// A fragment: its serial, its flags (1 first, 2 last, 8 key frame, 16
// parameter sets) and a one-letter payload naming its packet.
SWireMedia Fragment(uint32_t dwSerial, uint32_t dwFlags, char cPacket) {
  SWireMedia media;
  media.iType = 1;
  media.dwSerial = dwSerial;
  media.dwFlags = dwFlags;
  media.sPayload = std::string(1, cPacket);
  return media;
}

struct SRejoinCase {
  const char* szName;
  std::vector<SWireMedia> vFragments;
  std::string sKept;  // the payloads of the packets kept, in order
  size_t nDropped;
  bool bStrictRejoins;
};

class MonitorRejoin : public ::testing::TestWithParam<SRejoinCase> {};

TEST_P(MonitorRejoin, KeepsTheWholePacketsAViewerCanDecode) {
  const SRejoinCase& c = GetParam();
  size_t nDropped = 99;
  const std::vector<vrxtest::SRejoined> vPackets = vrxtest::RejoinDecodable(c.vFragments, &nDropped);
  std::string sKept;
  for (const auto& packet : vPackets) sKept += packet.sPayload + "|";
  EXPECT_EQ(sKept, c.sKept);
  EXPECT_EQ(nDropped, c.nDropped);
  // The first packet kept carries its own flags, not a fragment's.
  if (!vPackets.empty()) {
    EXPECT_EQ(vPackets[0].dwFlags & 3u, 0u);
  }
  std::vector<vrxtest::SRejoined> vStrict;
  EXPECT_EQ(vrxtest::Rejoin(c.vFragments, vStrict), c.bStrictRejoins);
}

const SRejoinCase kRejoinCases[] = {
    {"WholeStream",
     {Fragment(0, 0x13, 'S'), Fragment(1, 0x13, 'T'), Fragment(2, 0x09, 'I'), Fragment(3, 0x0A, 'I'),
      Fragment(4, 0x01, 'P'), Fragment(5, 0x02, 'P')},
     "S|T|II|PP|", 0, true},
    // A middle fragment lost: the packet and the picture after it go; the
    // parameter sets and key frame after them come back.
    {"MiddleFragmentLost",
     {Fragment(0, 0x13, 'S'), Fragment(1, 0x13, 'T'), Fragment(2, 0x0B, 'I'), Fragment(3, 0x01, 'P'),
      Fragment(5, 0x02, 'P'), Fragment(6, 0x03, 'Q'), Fragment(7, 0x13, 'S'), Fragment(8, 0x13, 'T'),
      Fragment(9, 0x09, 'J'), Fragment(10, 0x0A, 'J'), Fragment(11, 0x03, 'R')},
     "S|T|I|S|T|JJ|R|", 2, false},
    // A packet cut short (its last fragment never sent): the next packet
    // begins while it is open.
    {"LastFragmentLost",
     {Fragment(0, 0x13, 'S'), Fragment(1, 0x13, 'T'), Fragment(2, 0x0B, 'I'), Fragment(3, 0x01, 'P'),
      Fragment(4, 0x01, 'Q'), Fragment(5, 0x02, 'Q'), Fragment(6, 0x13, 'S'), Fragment(7, 0x13, 'T'),
      Fragment(8, 0x0B, 'J')},
     "S|T|I|S|T|J|", 2, false},
    // The rest of a packet whose first fragment was lost.
    {"FirstFragmentLost",
     {Fragment(4, 0x02, 'P'), Fragment(5, 0x03, 'Q'), Fragment(6, 0x13, 'S'), Fragment(7, 0x13, 'T'),
      Fragment(8, 0x0B, 'J')},
     "S|T|J|", 1, false},
    // The last packet still arriving is left out, not counted lost.
    {"UnfinishedLastPacket",
     {Fragment(0, 0x13, 'S'), Fragment(1, 0x13, 'T'), Fragment(2, 0x09, 'I')}, "S|T|", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Streams, MonitorRejoin, ::testing::ValuesIn(kRejoinCases),
                         [](const ::testing::TestParamInfo<SRejoinCase>& info) {
                           return std::string(info.param.szName);
                         });

}  // namespace

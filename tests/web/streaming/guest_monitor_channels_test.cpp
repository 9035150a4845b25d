// The guest monitor channels and their map.
#include <gtest/gtest.h>

#include <cstring>

#include "web/streaming/GuestMonitorChannelsMap.h"

namespace {

// The scope comes from the caller, so the object is tied to a scope that outlives this call and
// the raw pointer stays usable in the test.
CGuestMonitorChannel* NewChannel(CStickyScope& scope) {
  auto* p = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
  scope.Assign(p);
  return p;
}

TEST(GuestMonitorChannels, IdsGrowAndTheCapRefuses) {
  CStickyScope mapScope;
  auto* pMap = new AutoDeleteThreadObjectImpl<CGuestMonitorChannelsMap>(nullptr);
  mapScope.Assign(pMap);
  pMap->SetMaxChannels(2);
  CStickyScope a, b, c;
  EXPECT_EQ(pMap->AddChannel(NewChannel(a)), 1);
  EXPECT_TRUE(pMap->RemoveChannelByID(1));
  // The channel left with the first call; removing an unknown ID reports false.
  EXPECT_FALSE(pMap->RemoveChannelByID(1));
  CGuestMonitorChannel* pSecond = NewChannel(b);
  EXPECT_EQ(pMap->AddChannel(pSecond), 2);  // not 1 again
  EXPECT_EQ(pSecond->GetChannelID(), 2);
  EXPECT_EQ(pMap->AddChannel(NewChannel(a)), 3);
  // The cap counts the channels present, not the IDs given out. Removing 1 made room for 3, and
  // now 2 and 3 fill both places.
  EXPECT_EQ(pMap->AddChannel(NewChannel(c)), 0);  // past the cap
  EXPECT_EQ(pMap->GetChannelsCount(), 2);
  CStickyScope found;
  EXPECT_EQ(pMap->FindChannel(2, found), pSecond);
  pMap->ReleaseAllChannels();
  CStickyScope gone;
  EXPECT_EQ(pMap->FindChannel(2, gone), nullptr);
}

TEST(GuestMonitorChannels, UDPPortsWrapAtTheTop) {
  CStickyScope mapScope;
  auto* pMap = new AutoDeleteThreadObjectImpl<CGuestMonitorChannelsMap>(nullptr);
  mapScope.Assign(pMap);
  int iPort = 0;
  // Ports go up in steps of two, which leaves the odd one of each pair for RTCP. The first call
  // gives 5432, so call 282 gives 5432 + 281 * 2 = 5994.
  for (int i = 0; i < (5996 - 5432) / 2; ++i) iPort = pMap->GetUDPPort();
  EXPECT_EQ(iPort, 5994);
  EXPECT_EQ(pMap->GetUDPPort(), 5996);
  EXPECT_EQ(pMap->GetUDPPort(), 5998);
  // 5998 is the last even port handed out; the next call starts again at the bottom.
  EXPECT_EQ(pMap->GetUDPPort(), 5432);
}

TEST(GuestMonitorChannels, RatesFormatsAndNumbering) {
  CStickyScope scope;
  CGuestMonitorChannel* p = NewChannel(scope);
  p->SetAudioSampleRate(0);
  EXPECT_EQ(p->GetAudioRTPFrequency(), 0);
  p->SetAudioSampleRate(48000);
  // An AAC frame holds 1024 samples: 1024 * 1000 / 48000 = 21.3 ms, cut to 21.
  EXPECT_EQ(p->GetAudioFrameDuration(), 21);
  p->SetVideoFrameRate(30);
  EXPECT_EQ(p->GetVideoFrameDuration(), 33);
  // The video clock is 90 kHz whatever the frame rate. Audio runs on its sample rate, and a mixed
  // channel has no single clock, hence 0.
  EXPECT_EQ(p->GetRTPFrequency(SCT_VIDEO), 90000);
  EXPECT_EQ(p->GetRTPFrequency(SCT_PLAYBACK_AUDIO), 48000);
  EXPECT_EQ(p->GetRTPFrequency(SCT_MIXED), 0);
  p->SetTransportLayerProtocol(TLP_TCP);
  p->SetStreamFormat(CGuestMonitorChannel::MSF_RTSP);
  EXPECT_EQ(p->GetTransportLayerProtocol(), TLP_TCP);  // RTSP keeps a chosen transport
  CStickyScope other;
  CGuestMonitorChannel* q = NewChannel(other);
  q->SetStreamFormat(CGuestMonitorChannel::MSF_RTSP);
  EXPECT_EQ(q->GetTransportLayerProtocol(), TLP_UDP);
  q->SetStreamFormat(CGuestMonitorChannel::MSF_HTTP_FLV);
  // FLV over HTTP needs TCP, so this format replaces the UDP set just before.
  EXPECT_EQ(q->GetTransportLayerProtocol(), TLP_TCP);
  // Each track counts its own packets.
  EXPECT_EQ(p->TakeSequenceNumber(SCT_VIDEO), 0);
  EXPECT_EQ(p->TakeSequenceNumber(SCT_VIDEO), 1);
  EXPECT_EQ(p->TakeSequenceNumber(SCT_AUDIO), 0);
  // Peeking shows the next number without using it up. The audio packet taken in between has not
  // moved the video count.
  EXPECT_EQ(p->PeekSequenceNumber(SCT_VIDEO), 2);
}

TEST(GuestMonitorChannels, ReportStateFitsOrSaysNothing) {
  CStickyScope mapScope;
  auto* pMap = new AutoDeleteThreadObjectImpl<CGuestMonitorChannelsMap>(nullptr);
  mapScope.Assign(pMap);
  CStickyScope a;
  ASSERT_EQ(pMap->AddChannel(NewChannel(a)), 1);
  char szSmall[40];
  // A report that does not fit gives length 0, not a cut text.
  EXPECT_EQ(pMap->ReportState(szSmall, sizeof(szSmall)), 0);
  char szBig[1000];
  const int iLength = pMap->ReportState(szBig, sizeof(szBig));
  ASSERT_GT(iLength, 0);
  // The string is built from the returned length, not from a terminator. The space after the 1
  // keeps an ID such as 10 from matching.
  EXPECT_NE(std::string(szBig, static_cast<size_t>(iLength)).find("mid=1 "), std::string::npos);
}

}  // namespace

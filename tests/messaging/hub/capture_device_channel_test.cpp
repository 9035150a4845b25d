// A remote device's channel: the clock offset from packet timestamps and
// from network time, latency reports, features, the contexts list with its
// default and most available context, leaving use, and the reports built
// from the contexts.

#include <gtest/gtest.h>

#include "messaging/hub/CaptureDeviceChannel.h"
#include "support/messaging/channel_test_support.h"
#include "support/transport/earth_time_test_support.h"

namespace {

using vrxtest::CRecordingXMLLogger;
using vrxtest::SPeer;

// Times here are in microseconds, so one second is 1,000,000 units.
constexpr unsigned long long kSecond = 1000000ULL;

// Owns one reference to a channel for device 7 and gives it back at the end. The logger is
// declared before the channel pointer, and Release runs in the destructor body, so the logger is
// still alive when the channel lets go.
struct SChannel {
  SChannel() : pChannel(vrxtest::NewDeviceChannel(7, L"Van 7")) { pChannel->SetLogger(&logger); }
  ~SChannel() { pChannel->Release(); }
  CCaptureDeviceChannel* operator->() const { return pChannel; }
  CRecordingXMLLogger logger;
  CCaptureDeviceChannel* pChannel;
};

// ---- Packet timestamps ------------------------------------------------------------------------

TEST(DeviceChannelTime, TheFirstPacketSetsTheOffsetAndNearbyOnesKeepIt) {
  SChannel channel;
  EXPECT_EQ(channel->GetTimestampSyncState(), CCaptureDeviceChannel::TSS_NONE);
  EXPECT_EQ(channel->GetLocalTimestamp(1234), 1234u);  // no offset yet

  channel->SetTimestamp(100 * kSecond, 1000 * kSecond);
  EXPECT_EQ(channel->GetTimestampSyncState(), CCaptureDeviceChannel::TSS_PACKETS);
  // The offset is local time minus device time, less a fixed half second: 1000 s - 100 s - 0.5 s =
  // 899.5 s.
  const long long llOffset = static_cast<long long>(900 * kSecond - 500000);
  EXPECT_EQ(channel->GetTimestampOffset(), llOffset);
  // Converting adds the offset: 100 s + 899.5 s = 999.5 s, half a second before the local time
  // given with the packet.
  EXPECT_EQ(channel->GetLocalTimestamp(100 * kSecond), 1000 * kSecond - 500000);

  // Within 60 s either way of the converted time: nothing changes.
  for (unsigned long long ullLocal : {1000 * kSecond + 59 * kSecond, 1000 * kSecond - 59 * kSecond}) {
    // The comparison is with the converted 999.5 s, not with 1000 s. Local 1059 s is 59.5 s away
    // and local 941 s is 58.5 s away, so both stay inside the 60 s limit.
    channel->SetTimestamp(100 * kSecond, ullLocal);
    EXPECT_EQ(channel->GetTimestampOffset(), llOffset);
  }
  EXPECT_TRUE(channel.logger.Messages().empty()) << channel.logger.Dump();
}

TEST(DeviceChannelTime, APacketFarFromTheConvertedTimeIsLoggedAndDerivesTheOffsetAgain) {
  // One second packet that breaks the 60 s limit, with the warning it must cause. The two cases
  // lie on opposite sides of the converted time, and each side has its own text.
  struct SCase {
    const char* szWhat;
    unsigned long long ullDevice;  // the second packet's timestamp
    const char* szText;
    const char* szDifference;
  };
  // The first packet: device 100 s at local 1000 s (converted 999.5 s).
  const SCase cases[] = {
      {"earlier", 20 * kSecond, "Device timestamp much earlier than my timestamp",
       "1 minutes and 20 seconds"},
      {"later", 190 * kSecond, "Device timestamp much later than my timestamp",
       "1 minutes and 29 seconds"},
  };
  for (const SCase& c : cases) {
    // Each case also runs with warnings filtered out, because the offset must be derived again
    // whether or not the message is logged.
    for (IBaseLogger::Severity eLowest : {IBaseLogger::Warning, IBaseLogger::Error}) {
      SCOPED_TRACE(std::string(c.szWhat) + " lowest severity " + std::to_string(eLowest));
      SChannel channel;
      channel.logger.SetLowest(eLowest);
      channel->SetTimestamp(100 * kSecond, 1000 * kSecond);
      // With the first offset of 899.5 s, device 20 s converts to 919.5 s, 80.5 s before local
      // 1000 s; device 190 s converts to 1089.5 s, 89.5 s after it. The logged difference drops
      // the half second, which gives 1 min 20 s and 1 min 29 s.
      channel->SetTimestamp(c.ullDevice, 1000 * kSecond);
      EXPECT_EQ(channel->GetTimestampSyncState(), CCaptureDeviceChannel::TSS_PACKETS);
      // The new offset follows the same rule as a first packet: 1000 - 20 - 0.5 = 979.5 s for the
      // earlier case and 1000 - 190 - 0.5 = 809.5 s for the later one.
      EXPECT_EQ(channel->GetTimestampOffset(),
                static_cast<long long>(1000 * kSecond - c.ullDevice - 500000));
      const auto vLogged = channel.logger.Find(c.szText);
      if (eLowest == IBaseLogger::Warning) {
        // An ASSERT, because the next lines index the first entry.
        ASSERT_EQ(vLogged.size(), 1u) << channel.logger.Dump();
        EXPECT_EQ(vLogged[0].iSeverity, IBaseLogger::Warning);
        EXPECT_EQ(vLogged[0].Param("Difference"), c.szDifference);
      } else {
        EXPECT_TRUE(channel.logger.Messages().empty()) << channel.logger.Dump();
      }
    }
  }
}

// ---- Network time and latency -------------------------------------------------------------------

// A network time keeper synchronised by one hand-fed reply.
struct SSynchronisedEarthTime {
  // Sets the server, announces one network address, then answers whatever request the receivers
  // sent. Each reply is built from the last packet its receiver sent, so it has to be delivered
  // after the address is announced.
  SSynchronisedEarthTime() : pEarth(new AutoDeleteThreadObjectImpl<CEarthTime>()) {
    pEarth->SetTimeServer("192.0.2.10");
    pEarth->HandleNewNetworkAddress(&provider, L"eth0", NIT_Ethernet, 1, "10.1.0.2");
    for (vrxtest::CHandFedReceiver* p : provider.Receivers()) {
      const std::vector<std::string> vSent = p->Sent();
      // A receiver that sent nothing has no request to answer, and back() on an empty vector is
      // undefined.
      if (vSent.empty()) continue;
      const uint64_t ullNtp = vrxtest::NtpTimeOfUnix(1797559200u);
      p->Deliver(&provider, "192.0.2.10", 123, vrxtest::SntpReplyTo(vSent.back(), ullNtp, ullNtp));
    }
  }
  // Disconnects in the destructor body, while the provider and its receivers still exist.
  ~SSynchronisedEarthTime() { pEarth->Disconnect(); }
  // Declared before the time keeper and so destroyed after it; the keeper was handed this
  // provider's address.
  vrxtest::CHandFedProvider provider;
  CStickyPtr<CEarthTime> pEarth;
};

// The device reports that its timestamp ullDevice was NTP time ullNtp.
void GiveTimestampSync(CCaptureDeviceChannel& channel, uint64_t ullDevice, uint64_t ullNtp) {
  // The channel takes the extension as an XML node, so the record is written under a message root
  // and its first child is passed on. The device ID is the one SChannel uses.
  CCaptureDeviceStatusExtension extension;
  extension.m_iDeviceID = 7;
  extension.SetTimestampSync(ullDevice, ullNtp);
  CEasyXML document;
  CEasyXMLNode xnRoot = document.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
  // A failed ASSERT in a helper leaves only the helper; the calling test carries on.
  ASSERT_TRUE(extension.ToXML(xnRoot));
  CEasyXMLNode xnExtension = xnRoot.GetFirstChild();
  ASSERT_TRUE(channel.SetStatusExtension(xnExtension));
}

TEST(DeviceChannelTime, LatencyIsMeasuredOnlyAgainstNetworkTimeAndEachSignIsReportedOnce) {
  SChannel channel;
  // A marker value that shows whether a failed call writes to the output.
  long long llLatency = 12345;
  channel->SetTimestamp(100 * kSecond, 1000 * kSecond);
  // The offset comes from packets only at this point, so no latency is measured and the marker
  // survives.
  EXPECT_FALSE(channel->GetLatency(100 * kSecond, 1000 * kSecond, llLatency));
  EXPECT_EQ(llLatency, 12345);  // untouched

  SSynchronisedEarthTime earth;
  uint64_t ullSyncNtp = 0;
  long long llSyncLocal = 0;
  // Reads back the pair of NTP time and local time the keeper settled on, so the expected values
  // below don't depend on when the test runs.
  ASSERT_TRUE(earth.pEarth->GetTimeSync(ullSyncNtp, llSyncLocal));
  // The keeper must be set before the extension arrives. Without it the channel stays on its
  // packet offset, as the next test shows.
  channel->SetEarthTime(earth.pEarth.Get());
  // The device's timestamp 50 s was one second after the sync point.
  GiveTimestampSync(*channel.pChannel, 50 * kSecond, ullSyncNtp + (1ULL << 32));
  ASSERT_EQ(channel->GetTimestampSyncState(), CCaptureDeviceChannel::TSS_NETWORK_TIME);
  // The upper 32 bits of an NTP time count seconds, so 1 << 32 is one second. Device 50 s
  // therefore matches the local sync time plus 1,000,000, and the offset is the difference. Unlike
  // a packet offset, it has no half second taken off.
  const long long llOffset = llSyncLocal + 1000000 - static_cast<long long>(50 * kSecond);
  EXPECT_EQ(channel->GetTimestampOffset(), llOffset);
  const unsigned long long ullConverted = 50 * kSecond + static_cast<unsigned long long>(llOffset);

  struct SCase {
    long long llLatency;
    bool bResult;
    bool bLogged;
  };
  // The cases share one channel, so their order matters. 2500 is the first positive latency and is
  // logged, while 4000 is not; -300 is the first negative one and is logged, while -900 is not.
  // Zero is never logged, and only a positive latency returns true.
  const SCase cases[] = {{0, false, false},    {2500, true, true},  {4000, true, false},
                         {-300, false, true},  {-900, false, false}, {0, false, false}};
  int iLogged = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.llLatency);
    // The local time passed is the converted device time plus the wanted latency, so the measured
    // value must equal the case's number exactly.
    EXPECT_EQ(channel->GetLatency(50 * kSecond,
                                  static_cast<unsigned long long>(static_cast<long long>(ullConverted) +
                                                                  c.llLatency),
                                  llLatency),
              c.bResult);
    // Once network time is in use the output is written even when the result is false, so a caller
    // can still read a zero or negative latency.
    EXPECT_EQ(llLatency, c.llLatency);
    if (c.bLogged) ++iLogged;
    const auto vReports = channel.logger.Find("Latency report");
    // The running total catches both a missing and a repeated report, and makes back() below valid
    // after a logged case.
    ASSERT_EQ(static_cast<int>(vReports.size()), iLogged);
    if (c.bLogged) {
      EXPECT_EQ(vReports.back().Param("Latency"), std::to_string(c.llLatency));
      EXPECT_EQ(vReports.back().Param("Device-ID"), "7");
      EXPECT_EQ(vReports.back().Param("Rel-TS"), std::to_string(llOffset));
      EXPECT_EQ(vReports.back().Param("Conv-TS"), std::to_string(ullConverted));
    }
  }
  // A packet timestamp within 60 s keeps the network-time offset.
  channel->SetTimestamp(50 * kSecond, ullConverted + 10 * kSecond);
  EXPECT_EQ(channel->GetTimestampSyncState(), CCaptureDeviceChannel::TSS_NETWORK_TIME);
}

TEST(DeviceChannelTime, AStatusExtensionWithoutNetworkTimeLeavesThePacketOffset) {
  SChannel channel;
  channel->SetTimestamp(100 * kSecond, 1000 * kSecond);
  // No time keeper was set, so the NTP time can't be related to local time and the packet offset
  // stays. The extension itself is still accepted, which the helper asserts.
  GiveTimestampSync(*channel.pChannel, 50 * kSecond, 1ULL << 40);
  EXPECT_EQ(channel->GetTimestampSyncState(), CCaptureDeviceChannel::TSS_PACKETS);
}

// ---- Features ----------------------------------------------------------------------------------

TEST(DeviceChannelFeatures, WithoutASetNothingIsListedAndTheDeviceIsUnrestricted) {
  SChannel channel;
  EXPECT_FALSE(channel->HasAllowedFeatures());
  // IsDeviceFeatureAllowed is false both when no set exists and when a set lacks the feature.
  // HasAllowedFeatures tells the two apart, so ask it first.
  EXPECT_FALSE(channel->IsDeviceFeatureAllowed(DF_WATCH_VIDEO));
  channel->AddDeviceAllowedFeature(DF_WATCH_VIDEO);
  // Adding a feature twice must do no harm.
  channel->AddDeviceAllowedFeature(DF_WATCH_VIDEO);
  EXPECT_TRUE(channel->HasAllowedFeatures());
  EXPECT_TRUE(channel->IsDeviceFeatureAllowed(DF_WATCH_VIDEO));
  EXPECT_FALSE(channel->IsDeviceFeatureAllowed(DF_MOVE_CAMERA));
}

// ---- Contexts ----------------------------------------------------------------------------------

TEST(DeviceChannelContexts, TheFirstContextIsTheDefaultAndEachIsReferencedWhileListed) {
  // Declared outside the block so that the peers outlive the channel and their counts can be read
  // after it has gone.
  SPeer first, second;
  {
    SChannel channel;
    channel->AddConnectionContext(first.Get());
    channel->AddConnectionContext(second.Get());
    EXPECT_EQ(channel->GetNumContexts(), 2);
    // One reference is the peer's own, the other belongs to the channel's list.
    EXPECT_EQ(first.References(), 2);
    EXPECT_TRUE(channel->IsDeviceContext(second.Get()));
    EXPECT_FALSE(channel->IsDeviceContext(nullptr));
    {
      CStickyScope scope;
      EXPECT_EQ(channel->GetDefaultConnectionContext(scope), first.Get());
    }
    // The result says whether the default context was removed, not whether something was removed:
    // it is false for a listed context that isn't the default and for one not listed.
    EXPECT_FALSE(channel->RemoveConnectionContext(second.Get()));  // not the default
    EXPECT_FALSE(channel->RemoveConnectionContext(second.Get()));  // not listed
    EXPECT_EQ(second.References(), 1);
    channel->AddConnectionContext(second.Get());
    // Removing the default returns true, and the remaining context takes its place.
    EXPECT_TRUE(channel->RemoveConnectionContext(first.Get()));
    CStickyScope scope;
    EXPECT_EQ(channel->GetDefaultConnectionContext(scope), second.Get());
  }
  // The channel gave its references back when it went.
  EXPECT_EQ(first.References(), 1);
  // This one was added, removed and added again, so a count of 1 also shows that each addition was
  // matched by one release.
  EXPECT_EQ(second.References(), 1);
}

TEST(DeviceChannelContexts, TheMostAvailableContextHasTheShortestQueueThenTheSmallestPriority) {
  struct SCase {
    const char* szWhat;
    int aQueue[3];
    int aPriority[3];
    int iExpected;
  };
  // Priority decides only between equal queues, and list order only between equal priorities. In
  // the last case a queue of 90 beats 100 although its priority, 9, is the worst of the three.
  const SCase cases[] = {
      {"shortest queue", {500, 100, 300}, {0, 5, 0}, 1},
      {"equal queues: smaller priority", {100, 100, 100}, {2, 1, 3}, 1},
      {"-1 wins against 0", {100, 100, 100}, {0, -1, 0}, 1},
      {"full tie: the earlier", {100, 100, 100}, {1, 1, 1}, 0},
      {"queue before priority", {100, 90, 100}, {-1, 9, -1}, 1},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    // Fresh peers for each case, declared before the channel so that they outlive it.
    SPeer peers[3];
    SChannel channel;
    for (int i = 0; i < 3; ++i) {
      peers[i].pConnection->m_iQueued = c.aQueue[i];
      peers[i]->SetInterfacePriority(c.aPriority[i]);
      channel->AddConnectionContext(peers[i].Get());
    }
    CStickyScope scope;
    EXPECT_EQ(channel->GetMostAvailableContext(scope), peers[c.iExpected].Get());
  }
  SChannel empty;
  CStickyScope scope;
  // With no contexts there is nothing to choose, and the result is null.
  EXPECT_EQ(empty->GetMostAvailableContext(scope), nullptr);
}

// ---- Use and histories ---------------------------------------------------------------------------

TEST(DeviceChannelUse, LeavingUseLogsTheDisconnectionIntoAnExistingEventsHistoryOnly) {
  vrxtest::CTestServicesFactory factory;
  SChannel channel;
  // Never in use: nothing, even with a history.
  CStickyPtr<IRecordingHistory> pHistory;
  bool bCreated = false;
  ASSERT_TRUE(channel->GetOrCreateEventsHistory(&factory, nullptr, pHistory, bCreated));
  EXPECT_TRUE(bCreated);
  // The channel was never in use, so this is no change of state and writes no event although a
  // history exists.
  channel->SetUsage(false);
  ASSERT_EQ(factory.Histories().size(), 1u);
  EXPECT_TRUE(factory.Histories()[0]->Events().empty());

  channel->SetUsage(true);
  channel->SetUsage(false);
  channel->SetUsage(false);  // leaving twice logs once
  // The leading 7 is the device ID. One event for two calls shows that only the step from in use
  // to not in use is logged.
  EXPECT_EQ(factory.Histories()[0]->Events(), std::vector<std::string>{"7:26 now"});

  // The same history again; the locations history is a second one.
  CStickyPtr<IRecordingHistory> pAgain;
  ASSERT_TRUE(channel->GetOrCreateEventsHistory(&factory, nullptr, pAgain, bCreated));
  EXPECT_FALSE(bCreated);
  // A device keeps one events history: later calls hand out the same object and report it as not
  // created.
  EXPECT_EQ(pAgain.Get(), pHistory.Get());
  ASSERT_TRUE(channel->GetOrCreateLocationsHistory(&factory, nullptr, pAgain, bCreated));
  EXPECT_TRUE(bCreated);
  channel->HandleLocalRecordingConfigurationChange();
  // A configuration change reaches the events history and the locations history, once each.
  for (vrxtest::CTestHistory* p : factory.Histories()) EXPECT_EQ(p->ConfigurationChanges(), 1);

  // No factory and no history: none.
  SChannel other;
  EXPECT_FALSE(other->GetOrCreateEventsHistory(nullptr, nullptr, pAgain, bCreated));
  // The pointer still held the locations history, so the failed call has to clear it.
  EXPECT_FALSE(pAgain);
}

// ---- Reports -------------------------------------------------------------------------------------

TEST(DeviceChannelReports, TheConnectedDeviceEntryComesFromTheStatusAndTheContexts) {
  SPeer peer(true, "10.9.8.7");  // outlives the channel's reference
  SChannel channel;
  // Only the sleep flag is changed in the records; it should turn up in the entry filled below.
  channel->ChangeRecords([](SCaptureDeviceRecords& records) { records.m_Status.m_bCanSleep = true; });
  SConnectedDeviceEntry entry;
  // Stale values, to show that filling resets the connection fields even when the device has no
  // context.
  entry.m_sRemoteAddress = "stale";
  entry.m_iSentBytes = 99;
  channel->FillConnectedDeviceEntry(&entry);
  EXPECT_EQ(entry.m_iDeviceID, 7);
  EXPECT_EQ(entry.m_wsName, L"Van 7");
  EXPECT_TRUE(entry.m_bCanSleep);
  EXPECT_EQ(entry.m_sRemoteAddress, "");
  EXPECT_EQ(entry.m_iSentBytes, 0);
  EXPECT_EQ(entry.m_dwSoftwareVersion, 0u);

  {
    // The software parameters are set with the conversation mutex held, and the block releases it
    // before the context is added.
    CMutexProtection lock(peer->GetConversationMutex());
    peer->SetRemoteSoftwareParams(VAT_DEVICE_APPLICATION, HSP_UNDEFINED, 0x06050001, false, false,
                                  false);
  }
  channel->AddConnectionContext(peer.Get());
  // The same entry is filled again, now with the address and software version taken from the
  // context.
  channel->FillConnectedDeviceEntry(&entry);
  EXPECT_EQ(entry.m_sRemoteAddress, "10.9.8.7");
  EXPECT_EQ(entry.m_dwSoftwareVersion, 0x06050001u);
}

TEST(DeviceChannelReports, RoutingStatisticsListTheConnectionsThisUnitAccepted) {
  // The first argument tells an accepted connection from one this unit opened.
  SPeer accepted(true, "10.0.0.1"), opened(false, "10.0.0.2"), alsoAccepted(true, "10.0.0.3");
  SChannel channel;
  SMonitorMessage message;
  // Without contexts the count is 0, but the message type and device ID are still filled in.
  EXPECT_EQ(channel->FillRoutingStatisticsMessage(message), 0);
  EXPECT_EQ(message.m_iType, SMonitorMessage::MMT_DEVICE_ROUTING_STATISTICS);
  EXPECT_EQ(message.m_iDeviceID, 7);
  for (SPeer* p : {&accepted, &opened, &alsoAccepted}) channel->AddConnectionContext(p->Get());
  SMonitorMessage filled;
  // Three contexts are listed and the opened one is skipped. The other two keep the order in which
  // they were added.
  EXPECT_EQ(channel->FillRoutingStatisticsMessage(filled), 2);
  ASSERT_EQ(filled.m_vRouteStatistics.size(), 2u);
  EXPECT_EQ(filled.m_vRouteStatistics[0].m_sAddress, "10.0.0.1");
  EXPECT_EQ(filled.m_vRouteStatistics[1].m_sAddress, "10.0.0.3");
}

TEST(DeviceChannelRecords, AStatusTitlesEveryContextWithTheDeviceName) {
  SPeer first, second;
  SChannel channel;
  channel->AddConnectionContext(first.Get());
  channel->AddConnectionContext(second.Get());
  CCaptureDeviceStatus status;
  status.m_iDeviceID = 7;
  status.m_wsName = L"Patrol 12";
  CEasyXML document;
  CEasyXMLNode xnRoot = document.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
  ASSERT_TRUE(status.ToXML(xnRoot));
  CEasyXMLNode xnStatus = xnRoot.GetFirstChild();
  // The status replaces the name given at creation, and the channel passes the new name on to both
  // contexts as their title.
  ASSERT_TRUE(channel->SetStatus(xnStatus));
  EXPECT_EQ(channel->GetDeviceName(), L"Patrol 12");
  EXPECT_EQ(first->GetTitle(), L"Patrol 12");
  EXPECT_EQ(second->GetTitle(), L"Patrol 12");
}

}  // namespace

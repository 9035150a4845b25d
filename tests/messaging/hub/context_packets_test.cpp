// Binary packets of established conversations through a real hub: which
// sender may hand which packet type on (the device's own connection, a
// monitor by its level, a connection this unit opened or accepted), what
// the local devices and monitors are then told, the clock set only from
// this unit's own GPS, and every packet back in the pool afterwards.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/core/logging_test_support.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/temp_root.h"

namespace {

using vrxtest::SPeer;

constexpr int kOwn = 1;     // this unit's own device
constexpr int kRemote = 9;  // a remote device reached over m_device
// The ID the hub must give the first monitor registered with it. The constructor checks it,
// because packets that list this number in their chain are expected to reach m_pMonitor.
constexpr int kLocalMonitor = 1;

// 2026-12-18 08:00:00 UTC.
constexpr unsigned long long kNow = 1797580800ULL;

// The values index kSenderNames, from DEVICE_LINK at 0 to OPENED_ID at 5, so a new sender needs a
// name at the same position and a branch in Sender().
enum ESender { DEVICE_LINK, ACCEPTED_NONE, ACCEPTED_PASSIVE, ACCEPTED_ACTIVE, OPENED_NONE, OPENED_ID };
const char* const kSenderNames[] = {"device link",     "accepted unidentified",
                                    "accepted passive", "accepted active",
                                    "opened unidentified", "opened identified"};

// A hub with one local device, one local monitor, one remote device behind m_device, and five more
// peers that differ in who opened the connection and in how they identified. Tests take a packet
// from the hub's pool with Packet(), hand it in through Dispatch(), then read what the device, the
// monitor, the log or the recorder was told and compare the number of free packets with m_iFree.
class ContextPacketsTest : public ::testing::Test {
 protected:
  // The order matters: the users and their levels go into the tables before any peer identifies,
  // and the local handlers and the remote device are registered before the pool is counted.
  ContextPacketsTest() {
    vrxtest::Recorder().Clear();
    CAccessPermissionTables& tables = *m_hub->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.SetDefaultDeviceAccessLevel(DAL_AWARE);
    AddUser(tables, L"pas", L"paspw", DAL_PASSIVE);
    AddUser(tables, L"act", L"actpw", DAL_ACTIVE);
    m_pOwn.Reset(new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(kOwn, L"Own"));
    CCaptureDeviceRules::STimeSync& sync = m_pOwn->m_Rules.GetTimeSync();
    sync.m_wsZoneName = L"UTC";
    sync.m_bSynchronizeFromLocation = true;
    m_hub->RegisterCaptureDeviceHandler(m_pOwn.Get());
    m_pMonitor.Reset(new AutoDeleteThreadObjectImpl<vrxtest::CTestMonitor>());
    EXPECT_EQ(kLocalMonitor, m_hub->RegisterMonitorHandler(m_pMonitor.Get()));
    CCaptureDeviceChannel* pDevice = vrxtest::NewDeviceChannel(kRemote, L"Remote");
    bool bNewContext = false;
    bool bNewDevice = false;
    pDevice->AddConnectionContext(m_device.Get());
    EXPECT_TRUE(m_hub->GetCaptureDeviceChannels()->AcceptNewCaptureDeviceChannel(
        pDevice, m_device.Get(), bNewContext, bNewDevice));
    // Gives up this function's own reference. The channel stays registered with the hub, where
    // tests look it up again with FindChannel().
    pDevice->Release();
    // Three peers identify here. m_device, m_accepted and m_opened do not, which gives the tests a
    // connection of each direction without an identification.
    Identify(m_acceptedPassive, L"pas", L"paspw");
    Identify(m_acceptedActive, L"act", L"actpw");
    // No table holds this user. The identification must still return 1, and the cases expect this
    // peer to pass where the Active level is needed, so its rights do not come from a user entry.
    Identify(m_openedIdentified, L"nobody", L"x");
    // Counted once the setup is finished, so packets it used do not shift the baseline. Clear()
    // then drops the calls and log lines the setup caused, which would otherwise show up in the
    // first case of a test.
    m_iFree = m_hub->GetBinaryPacketsAvailableCount();
    Clear();
  }
  // This body runs before the members are destroyed, and they go in reverse order of declaration:
  // peers first, then the monitor and the device, then the hub. The hub therefore outlives
  // everything it was given, and has to let go of the peers, channels and handlers here, while
  // they still exist.
  ~ContextPacketsTest() override {
    for (SPeer* pPeer : {&m_device, &m_accepted, &m_acceptedPassive, &m_acceptedActive, &m_opened,
                         &m_openedIdentified})
      (*pPeer)->SetMonitorChannel(nullptr);
    m_hub->GetMonitorChannels()->LoseAllMonitors();
    m_hub->GetCaptureDeviceChannels()->LoseAllDevices();
    m_hub->UnregisterMonitors();
    m_hub->UnregisterCaptureDevices();
    vrxtest::Recorder().Clear();
  }

  // The password and the level live in two separate tables joined by the user name, so both
  // entries must carry the same wsName for the level to apply to whoever logs in with it.
  static void AddUser(CAccessPermissionTables& tables, const std::wstring& wsName,
                      const std::wstring& wsPassword, EDeviceAccessLevel eLevel) {
    tables.Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vUserPasswordTable.push_back({wsName, wsPassword, L""});
    });
    tables.Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vDefaultUserAccessPermissionsTable.push_back({wsName, eLevel});
    });
  }
  void Identify(SPeer& peer, const std::wstring& wsName, const std::wstring& wsPassword) {
    CMonitorIdentification identification;
    identification.m_wsUserName = wsName;
    identification.m_wsPassword = wsPassword;
    EXPECT_EQ(1, m_hub->HandleMonitorIdentification(peer.Get(), identification, true));
  }
  // Returns the fixture's own peer, not a copy, so what a peer has sent or been told carries over
  // from one case to the next within a test. OPENED_ID falls to the default branch.
  SPeer& Sender(ESender eSender) {
    switch (eSender) {
      case DEVICE_LINK: return m_device;
      case ACCEPTED_NONE: return m_accepted;
      case ACCEPTED_PASSIVE: return m_acceptedPassive;
      case ACCEPTED_ACTIVE: return m_acceptedActive;
      case OPENED_NONE: return m_opened;
      default: return m_openedIdentified;
    }
  }
  // Does not touch the recorder, nor the bytes the peers have sent. A test that looks at clock
  // actions or at Sent() has to clear the first itself and compare the second with an earlier
  // size.
  void Clear() {
    m_pOwn->ClearCalls();
    m_pMonitor->ClearCalls();
    m_hub.Logger().Clear();
  }
  // A packet of the hub's pool made by fnFill.
  SBinaryPacketFields* Packet(const std::function<bool(SBinaryPacketFields&)>& fnFill) {
    // The type passed here is just a starting value; the fill functions that build from items set
    // their own m_bptPacketType before the packet is created.
    SBinaryPacketFields* p = m_hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
    EXPECT_NE(nullptr, p);
    // A failed fill is recorded but does not stop the test, and the packet is still handed to the
    // caller, so one that was taken from the pool is not lost on this path.
    if (p && !fnFill(*p)) ADD_FAILURE() << "packet not made";
    return p;
  }
  // As the reader of a conversation does: under its mutex, and the packet
  // given back when the dispatch leaves it to the caller.
  bool Dispatch(SPeer& peer, SBinaryPacketFields* pPacket) {
    bool bReturnPacket = false;
    // Tells whether a conversation handles this type of packet at all, not whether the sender was
    // allowed to use it: a refused signal quality packet still gives true, while a
    // BPT_ECHO_REQUEST gives false.
    bool bKnown = false;
    {
      // The lock covers the dispatch alone and is released before the packet goes back to the
      // pool.
      CMutexProtection lock(peer->GetConversationMutex());
      bKnown = m_hub->DispatchContextPacket(peer.Get(), pPacket, bReturnPacket);
    }
    // When the flag stays false the hub has kept the packet or dealt with it, and returning it
    // here as well would give it back twice.
    if (bReturnPacket) m_hub->ReturnPacket(pPacket);
    return bKnown;
  }
  std::vector<std::string> OwnCalls() { return m_pOwn->Calls(); }
  std::vector<std::string> MonitorCalls() { return m_pMonitor->Calls(); }
  std::vector<std::string> ClockActions() {
    std::vector<std::string> v;
    // Searching backwards from position 0 can match at the very start only, so this is a prefix
    // test and an action that merely contains "clock " further on is left out.
    for (const std::string& s : vrxtest::Recorder().Actions())
      if (s.rfind("clock ", 0) == 0) v.push_back(s);
    return v;
  }

  // Declared first so that the wall clock already stands at kNow when the hub is constructed.
  // m_services likewise has to come before m_hub, which takes its address.
  vrxtest::CSetWallClock m_wall{kNow};
  vrxtest::CTestServicesFactory m_services;
  vrxtest::CTestHubInstance m_hub{nullptr, &m_services};
  CStickyPtr<vrxtest::CTestCaptureDevice> m_pOwn;
  CStickyPtr<vrxtest::CTestMonitor> m_pMonitor;
  // The first argument is true for connections this unit accepted and false for those it opened.
  // m_accepted and m_opened differ in nothing else but the address, yet flagged audio is expected
  // to pass from the second and not from the first.
  SPeer m_device{true, "10.0.0.3"};
  SPeer m_accepted{true, "10.0.0.4"};
  SPeer m_acceptedPassive{true, "10.0.0.5"};
  SPeer m_acceptedActive{true, "10.0.0.6"};
  SPeer m_opened{false, "10.0.0.7"};
  SPeer m_openedIdentified{false, "10.0.0.8"};
  // Free packets in the pool after the setup. A lower count after a dispatch means a packet was
  // not given back, a higher one that something was returned too often.
  int m_iFree = 0;
};

bool SignalQuality(SBinaryPacketFields& p) { return p.AllocateSignalQualityPacket(kRemote, 7); }

// Leaves m_vMonitors as it finds it, so a caller can put IDs into the chain first and have them
// built into the packet.
bool ToOwnDevice(SBinaryPacketFields& p) {
  p.m_bptPacketType = SBinaryPacketFields::BPT_UDP_DATA_TO_DEVICE;
  p.m_dwDeviceID = kOwn;
  // Builds the packet from the fields set above, so it has to be the last step; a field changed
  // afterwards would not be in the bytes.
  return p.CreatePacketFromItems();
}

bool FromRemoteDeviceToLocalMonitor(SBinaryPacketFields& p) {
  p.m_bptPacketType = SBinaryPacketFields::BPT_UDP_DATA_FROM_DEVICE;
  p.m_dwDeviceID = kRemote;
  // The chain names the monitor the packet is meant for, here the local one, which is why a call
  // on m_pMonitor shows that it arrived.
  p.m_vMonitors.push_back(kLocalMonitor);
  return p.CreatePacketFromItems();
}

bool AudioOut(SBinaryPacketFields& p, uint32_t dwFlags) {
  // Static, because the media packet is given a bare pointer to these bytes, and they must not
  // disappear with this function's frame.
  static const unsigned char abySound[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SMediaPacket media;
  media.iDeviceID = kOwn;
  media.eChannelType = SCT_AUDIO_OUT;
  media.dwFlags = dwFlags;
  media.pData = abySound;
  media.iDataLength = sizeof(abySound);
  return p.AllocateMediaPacket(media);
}

// Runs five packets from each of the six senders, 30 dispatches in all. A packet that is taken
// must produce the expected first call; a refused one must leave the device or monitor without a
// call. In both cases the pool must be full again.
TEST_F(ContextPacketsTest, EachTypeIsTakenOnlyFromTheSendersTheDeviceAndTheLevelsAllow) {
  struct SCase {
    const char* szName;
    std::function<bool(SBinaryPacketFields&)> fnFill;
    bool bToOwnDevice;  // else the local monitor is looked at
    std::string sCall;  // what the device or monitor is told when the packet is taken
    // An empty list means that all six senders are refused, as for unflagged audio, whose sCall is
    // then not compared with anything.
    std::vector<ESender> vTakenFrom;
  };
  const std::vector<ESender> kAll = {DEVICE_LINK, ACCEPTED_NONE, ACCEPTED_PASSIVE,
                                     ACCEPTED_ACTIVE, OPENED_NONE, OPENED_ID};
  const std::vector<SCase> vCases = {
      // Telemetry: only over the device's own connection, whatever the level.
      {"signal quality", SignalQuality, false, "signal 9 7", {DEVICE_LINK}},
      // A monitor's packet to a device: the Active level and a monitor channel.
      {"packet to device", ToOwnDevice, true, "packet", {ACCEPTED_ACTIVE, OPENED_ID}},
      // Media to a device: the Active level, and only when flagged for it.
      {"audio out flagged", [](SBinaryPacketFields& p) { return AudioOut(p, 0x20); }, true,
       "media", {ACCEPTED_ACTIVE, OPENED_NONE, OPENED_ID}},
      {"audio out unflagged", [](SBinaryPacketFields& p) { return AudioOut(p, 0); }, true, "media",
       {}},
      // A device's packet along the monitors chain: only from the device.
      {"packet from device", FromRemoteDeviceToLocalMonitor, false, "packet 66", {DEVICE_LINK}},
  };
  for (const SCase& c : vCases) {
    for (ESender eSender : kAll) {
      SCOPED_TRACE(std::string(c.szName) + " from " + kSenderNames[eSender]);
      Clear();
      SBinaryPacketFields* p = Packet(c.fnFill);
      ASSERT_NE(nullptr, p);
      EXPECT_TRUE(Dispatch(Sender(eSender), p));
      bool bTaken = false;
      for (ESender e : c.vTakenFrom) bTaken = bTaken || e == eSender;
      const std::vector<std::string> vCalls = c.bToOwnDevice ? OwnCalls() : MonitorCalls();
      if (bTaken) {
        // Has to stop the test here, since front() on an empty vector is undefined.
        ASSERT_FALSE(vCalls.empty());
        EXPECT_EQ(c.sCall, vCalls.front());
      } else {
        // The streamed part is evaluated only when the expectation fails, that is when there is a
        // call to show, so front() is not reached on an empty vector.
        EXPECT_TRUE(vCalls.empty()) << vCalls.front();
      }
      EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
    }
  }
}

TEST_F(ContextPacketsTest, APacketToADeviceCarriesTheSendersMonitorIDFirst) {
  CStickyScope scope;
  // The cast gives null both when the peer has no channel and when the channel is of another type,
  // so the check below covers the two cases.
  auto* pChannel = dynamic_cast<CMonitorChannel*>(m_acceptedActive->GetMonitorChannel(scope));
  ASSERT_NE(nullptr, pChannel);
  // A device that sees the packet reads its monitors list.
  std::vector<uint32_t> vSeen;
  m_pOwn->m_fnOnBinaryPacket = [&](SBinaryPacketFields& packet) {
    // The IDs are copied while the device is being called, because the packet is back in the pool
    // by the time the test compares them.
    vSeen.assign(packet.m_vMonitors.begin(), packet.m_vMonitors.end());
  };
  SBinaryPacketFields* p = Packet([](SBinaryPacketFields& packet) {
    // The packet arrives with the chain {44} and must reach the device as {sender's ID, 44}: the
    // hub puts the new ID in front and keeps the older ones behind it.
    packet.m_vMonitors.push_back(44);
    return ToOwnDevice(packet);
  });
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(Dispatch(m_acceptedActive, p));
  EXPECT_EQ((std::vector<uint32_t>{pChannel->GetMonitorChannelID(), 44}), vSeen);
  EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
}

TEST_F(ContextPacketsTest, MediaIsTakenOnlyFromItsDevicesOwnConnection) {
  struct SCase {
    int iDeviceID;
    ESender eSender;
    // The monitor sees nothing in any of these cases, so the log text is what tells them apart.
    // "No media stream for packet" means the sender was accepted and the hub went on to look for a
    // stream; "Invalid channel for media packet" means the sender itself was refused.
    const char* szLogged;
  };
  const SCase vCases[] = {
      {kRemote, DEVICE_LINK, "No media stream for packet"},
      {kRemote, ACCEPTED_ACTIVE, "Invalid channel for media packet"},
      {kRemote, OPENED_ID, "Invalid channel for media packet"},
      // This unit's own device never sends its media over a connection.
      {kOwn, DEVICE_LINK, "Invalid channel for media packet"},
      {kOwn, OPENED_NONE, "Invalid channel for media packet"},
  };
  static const unsigned char abyFrame[16] = {0};
  for (const SCase& c : vCases) {
    SCOPED_TRACE(std::to_string(c.iDeviceID) + " from " + kSenderNames[c.eSender]);
    Clear();
    SBinaryPacketFields* p = Packet([&](SBinaryPacketFields& packet) {
      SMediaPacket media;
      media.iDeviceID = c.iDeviceID;
      media.eChannelType = SCT_VIDEO;
      media.pData = abyFrame;
      media.iDataLength = sizeof(abyFrame);
      return packet.AllocateMediaPacket(media);
    });
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(Dispatch(Sender(c.eSender), p));
    EXPECT_EQ(1, m_hub.Logger().Count(c.szLogged));
    EXPECT_TRUE(MonitorCalls().empty());
    EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
  }
}

TEST_F(ContextPacketsTest, TypesNoConversationCarriesAreNotTaken) {
  for (auto eType : {SBinaryPacketFields::BPT_RESERVED_40, SBinaryPacketFields::BPT_ECHO_REQUEST,
                     SBinaryPacketFields::BPT_STREAM_DATA, SBinaryPacketFields::BPT_COMPRESSED_MESSAGE}) {
    SCOPED_TRACE(static_cast<int>(eType));
    SBinaryPacketFields* p = Packet([&](SBinaryPacketFields& packet) {
      // Only the type is set and no bytes are built, so the dispatch has to turn these away by the
      // type. They must find their way back to the pool even though the result is false.
      packet.m_bptPacketType = eType;
      return true;
    });
    ASSERT_NE(nullptr, p);
    EXPECT_FALSE(Dispatch(m_device, p));
    EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
  }
}

// A location with a GPS time of a day a year after the unit's clock.
bool LocationWithGlobalTime(SBinaryPacketFields& p, int iDeviceID, unsigned int uTime) {
  SLocationPacket location;
  location.m_iDeviceID = iDeviceID;
  location.m_iFlags = SLocationPacket::LPF_POSITION | SLocationPacket::LPF_GLOBAL_TIME;
  location.m_uGlobalTime = uTime;
  location.m_dLatitude = 32.1;
  location.m_dLongitude = 34.8;
  return p.AllocateLocationPacket(location);
}

TEST_F(ContextPacketsTest, OnlyThisUnitsOwnGPSTimeSetsTheClock) {
  // Tuning is on while the remote device reports, so the empty list of clock actions below is due
  // to whose location it is and not to the setting.
  m_hub->SetTuneClockByGlobalTime(true);
  // 1797580800 + 365 * 86400 = 1829116800, which still fits a 32-bit unsigned int, so the cast
  // loses nothing.
  const unsigned int uLater = static_cast<unsigned int>(kNow + 365 * 86400ULL);
  // A remote device's location, over its own connection: distributed, but
  // its time is not this unit's.
  SBinaryPacketFields* p = Packet([&](SBinaryPacketFields& packet) {
    return LocationWithGlobalTime(packet, kRemote, uLater);
  });
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(Dispatch(m_device, p));
  EXPECT_EQ(std::vector<std::string>{"location"}, MonitorCalls());
  EXPECT_TRUE(ClockActions().empty());
  EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());

  // This unit's own locations: a time of day (86400 s or less) is not used,
  // a full date is, when the hub tunes its clock by GPS.
  struct SCase {
    unsigned int uTime;
    bool bTune;
    bool bSet;
  };
  // 86400 is the largest value still treated as a time of day, so it must not set the clock even
  // with tuning on. The same full date is then tried with tuning off and on, which leaves the
  // setting as the one difference between the last two cases.
  const SCase vCases[] = {{86400, true, false}, {uLater, false, false}, {uLater, true, true}};
  for (const SCase& c : vCases) {
    SCOPED_TRACE(std::to_string(c.uTime) + (c.bTune ? " tuning" : " not tuning"));
    // Clear() does not empty the recorder, so it is done here to make the count below belong to
    // this case alone.
    vrxtest::Recorder().Clear();
    m_hub->SetTuneClockByGlobalTime(c.bTune);
    SBinaryPacketFields* pOwn = Packet([&](SBinaryPacketFields& packet) {
      return LocationWithGlobalTime(packet, kOwn, c.uTime);
    });
    ASSERT_NE(nullptr, pOwn);
    SLocationPacket location;
    ASSERT_TRUE(pOwn->GetLocationPacket(location));
    // As the device's behaviour hands its own packets on.
    pOwn->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
    // This path does not go through Dispatch(), so the test never gives the packet back. The free
    // count below can match only if the distribution returned it.
    EXPECT_TRUE(m_hub->DistributeDeviceLocation(location, pOwn, false));
    EXPECT_EQ(c.bSet ? 1u : 0u, ClockActions().size());
    EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
  }
}

// Sends six kinds of report over the device's own connection and again from an Active monitor. The
// whole list of calls is compared, so a report told twice fails as well, and the Active level must
// not be enough to pass telemetry in a device's name.
TEST_F(ContextPacketsTest, TelemetryOfEveryKindReachesTheLocalMonitorAndEndsInThePool) {
  struct SCase {
    std::function<bool(SBinaryPacketFields&)> fnFill;
    std::string sCall;
  };
  const std::vector<SCase> vCases = {
      {[](SBinaryPacketFields& p) { return p.AllocateGPSSatellitesCountPacket(kRemote, 5); },
       "satellites 9 5"},
      {[](SBinaryPacketFields& p) { return p.AllocateMissingLocationPacket(kRemote); },
       "missing location 9"},
      {[](SBinaryPacketFields& p) { return p.AllocateMinutesAlivePacket(kRemote, 12); },
       "alive 9 12"},
      {[](SBinaryPacketFields& p) {
         SWifiStatusPacket status;
         status.m_dwDeviceID = kRemote;
         return p.AllocateWIFIStatusPacket(status);
       },
       "wifi 9"},
      {[](SBinaryPacketFields& p) {
         SVisualMotionSensing report;
         report.m_dwDeviceID = kRemote;
         report.m_iValid = 1;
         return p.AllocateVisualMotionSensingPacket(report);
       },
       "motion 9"},
      {[](SBinaryPacketFields& p) {
         SBatteryStatusReport report;
         report.m_dwDeviceID = kRemote;
         report.m_dwFlags = SBatteryStatusReport::BSF_FULL;
         return p.AllocateBatteryStatusPacket(report);
       },
       "battery"},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.sCall);
    for (ESender eSender : {DEVICE_LINK, ACCEPTED_ACTIVE}) {
      Clear();
      SBinaryPacketFields* p = Packet(c.fnFill);
      ASSERT_NE(nullptr, p);
      EXPECT_TRUE(Dispatch(Sender(eSender), p));
      EXPECT_EQ(eSender == DEVICE_LINK ? std::vector<std::string>{c.sCall}
                                       : std::vector<std::string>{},
                MonitorCalls());
      EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
    }
  }
}

TEST_F(ContextPacketsTest, APacketSizeIsTakenOnlyWithinItsBounds) {
  // A refused size must leave the earlier setting in place rather than be clamped to the nearest
  // bound: 299 does not become 300, nor 1301 become 1300. Both bounds themselves are accepted, as
  // the second loop shows.
  const unsigned int uBefore = m_hub->GetMaxPacketDataSize();
  for (unsigned int uBytes : {299u, 1301u, 0u}) {
    m_hub->SetMaxPacketDataSize(uBytes);
    EXPECT_EQ(uBefore, m_hub->GetMaxPacketDataSize());
  }
  for (unsigned int uBytes : {300u, 1300u}) {
    m_hub->SetMaxPacketDataSize(uBytes);
    EXPECT_EQ(uBytes, m_hub->GetMaxPacketDataSize());
  }
}

TEST_F(ContextPacketsTest, LatencyOfThisUnitsDeviceNeedsTheCurrentTimeNotBeforeTheSent) {
  // Starts at a value no valid result here has, so the check after the first call shows that a
  // refused calculation leaves the output alone. The second call then gives 2500 - 1000 = 1500.
  long long llLatency = -1;
  EXPECT_FALSE(m_hub->CalculateLatency(kOwn, 2000, 1000, llLatency));
  EXPECT_EQ(-1, llLatency);
  EXPECT_TRUE(m_hub->CalculateLatency(kOwn, 1000, 2500, llLatency));
  EXPECT_EQ(1500, llLatency);
  // A remote device's needs network time, which this hub has not got.
  EXPECT_FALSE(m_hub->CalculateLatency(kRemote, 1000, 2500, llLatency));
}

}  // namespace

namespace {

TEST_F(ContextPacketsTest, PacketRatesAreEstimatedFromTheDevicesChannels) {
  // A reference to the registered device's own status, so the changes made here and in the loop
  // are what the hub reads at each estimate.
  CCaptureDeviceStatus& status = m_pOwn->m_Status;
  status.m_iDeviceID = kOwn;
  status.m_vAudioChannels.resize(1);
  status.m_vAudioChannels[0].m_iSampleRate = 48000;
  status.m_vSerialPorts.resize(1);
  status.m_vSerialPorts[0].m_iBaudRate = 115200;
  struct SCase {
    ESourceChannelType eType;
    int iMaxPacketSize;
    int iRate;
  };
  // The serial figures follow from the baud rate: 115200 / 8 = 14400 bytes a second, which makes
  // 144 packets of 100 bytes, or 14 of 1000 with the fraction dropped. A packet size of 0 must
  // give 10 instead of a division by zero, and a temperature channel has no estimate.
  const SCase vCases[] = {{SCT_AUDIO, 1000, 46},
                          {SCT_SERIAL_PORT, 0, 10},
                          {SCT_SERIAL_PORT, 100, 144},
                          {SCT_SERIAL_PORT, 1000, 14},
                          {SCT_TEMPERATURE, 1000, 0}};
  for (const SCase& c : vCases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.eType)) + " " + std::to_string(c.iMaxPacketSize));
    status.m_iMaxPacketDataSize = c.iMaxPacketSize;
    SStreamSource source;
    source.m_iDeviceID = kOwn;
    source.m_eChannelType = c.eType;
    EXPECT_EQ(c.iRate, m_hub->EstimatePacketRate(source));
  }
  SStreamSource unknown;
  // No device with this ID is registered, and the estimate must then be 0.
  unknown.m_iDeviceID = 77;
  unknown.m_eChannelType = SCT_AUDIO;
  EXPECT_EQ(0, m_hub->EstimatePacketRate(unknown));
}

TEST_F(ContextPacketsTest, ADeviceWithoutPeersHasNoQueueFigures) {
  // Without peers the saturation is -1.0 but the delay is 0, so a caller has to treat a negative
  // saturation as "no figure" and cannot tell from the delay alone.
  EXPECT_EQ(-1.0, m_hub->GetDeviceWorstRemoteQueueSaturation(kRemote));
  EXPECT_EQ(0, m_hub->GetDevicePacketsLongestRemoteQueueDelayMicroseconds(kRemote));
  // Both start at -1 so that the zeros below prove that the call wrote them.
  int iTargets = -1;
  int iRemote = -1;
  EXPECT_EQ(0, m_hub->CountMediaStreamTargets(kRemote, SCT_VIDEO, 0, iTargets, iRemote));
  EXPECT_EQ(0, iTargets);
  EXPECT_EQ(0, iRemote);
}

TEST_F(ContextPacketsTest, APingAnsweredOrNotEndsInThePool) {
  // The first token is answered (the reply reuses the packet), the same
  // token again is not; either way the packet goes back once.
  for (uint32_t dwToken : {5u, 5u}) {
    SBinaryPacketFields* p = Packet([&](SBinaryPacketFields& packet) {
      packet.m_bptPacketType = SBinaryPacketFields::BPT_PING;
      // The exchange ID carries the token, and it is the same in both rounds. The rounds differ
      // just in what the hub remembers of the first one.
      packet.m_dwExchangeID = dwToken;
      return packet.CreatePacketFromItems();
    });
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(Dispatch(m_acceptedActive, p));
    EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
  }
  EXPECT_TRUE(MonitorCalls().empty());
}

}  // namespace

namespace {

TEST_F(ContextPacketsTest, ABatteryReportOfARemoteDeviceSetsItsChargingState) {
  struct SCase {
    uint32_t dwFlags;
    EBatteryChargingState eState;
    double dPower;  // the partial power stored (0.0: none given)
  };
  // The charge is 0.5 in each report, so the flags alone decide the outcome: it is stored only
  // with BSF_CHARGE_VALID, BSF_FULL wins over BSF_CHARGING, and no flag at all means not charging.
  const SCase vCases[] = {
      {SBatteryStatusReport::BSF_CHARGE_VALID | SBatteryStatusReport::BSF_FULL, BCS_FULL, 0.5},
      {SBatteryStatusReport::BSF_CHARGING, BCS_CHARGING, 0.0},
      {SBatteryStatusReport::BSF_CHARGING | SBatteryStatusReport::BSF_FULL, BCS_FULL, 0.0},
      {0, BCS_NOT_CHARGING, 0.0},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.dwFlags);
    CStickyScope scope;
    CCaptureDeviceChannel* pDevice = m_hub->GetCaptureDeviceChannels()->FindChannel(kRemote, scope);
    ASSERT_NE(nullptr, pDevice);
    // Puts the stored power back to 0.0 before each report. Without it the 0.5 of the first case
    // would still be there in the later ones, whose reports do not change it.
    pDevice->ChangeRecords(
        [](SCaptureDeviceRecords& records) { records.m_Extension.SetPartialBatteryPower(0.0); });
    SBinaryPacketFields* p = Packet([&](SBinaryPacketFields& packet) {
      SBatteryStatusReport report;
      report.m_dwDeviceID = kRemote;
      report.m_dwFlags = c.dwFlags;
      report.m_dCharge = 0.5;
      return packet.AllocateBatteryStatusPacket(report);
    });
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(Dispatch(m_device, p));
    // The copy has to be taken after the dispatch, since it does not follow later changes of the
    // channel.
    const CCaptureDeviceStatusExtension extension = pDevice->CopyDeviceStatusExtension();
    EXPECT_EQ(c.eState, extension.GetBatteryChargingState());
    EXPECT_DOUBLE_EQ(c.dPower, extension.GetPartialBatteryPower());
    EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
  }
}

}  // namespace

namespace {

constexpr int kBinRemote = 10;  // a remote device over a binary connection

// A monitor's packet to a device: the data, its chain so far.
bool ToRemoteDevice(SBinaryPacketFields& p, int iDeviceID, const std::vector<uint32_t>& vChain) {
  static const char kData[] = "dim the lights";
  p.m_bptPacketType = SBinaryPacketFields::BPT_UDP_DATA_TO_DEVICE;
  p.m_dwDeviceID = static_cast<uint32_t>(iDeviceID);
  // The given chain replaces whatever the packet held, so its length is exactly that of vChain.
  p.m_vMonitors.clear();
  p.m_vMonitors.insert(p.m_vMonitors.end(), vChain.begin(), vChain.end());
  p.m_pPayloadPtr = reinterpret_cast<const unsigned char*>(kData);
  // Leaves out the terminating zero: the array has 15 bytes, the text 14.
  p.m_iPayloadLength = sizeof(kData) - 1;
  return p.CreatePacketFromItems();
}

// Takes the bytes by length and not as a C string, since a binary packet may contain zeros; a
// std::string can then be searched for them.
std::string WireOf(SBinaryPacketFields& p) {
  return std::string(reinterpret_cast<const char*>(p.m_pPacketBytes),
                     static_cast<size_t>(p.m_iPacketLength));
}

TEST_F(ContextPacketsTest, AMonitorsPacketGoesToTheRemoteDeviceWithTheSendersMonitorIDFirst) {
  CStickyScope scope;
  auto* pChannel = dynamic_cast<CMonitorChannel*>(m_acceptedActive->GetMonitorChannel(scope));
  ASSERT_NE(nullptr, pChannel);
  const uint32_t dwSender = pChannel->GetMonitorChannelID();
  // What the device must get: the same packet, the sender's ID first.
  SBinaryPacketFields expected;
  // Built by the same function as the packet that is sent, but with the sender's ID already in
  // place. This packet is a local object and not one of the pool, so it does not disturb the free
  // count.
  ASSERT_TRUE(ToRemoteDevice(expected, kBinRemote, {dwSender, 44}));
  const std::string sExpected = WireOf(expected);
  // A remote device whose connection carries binary packets.
  SPeer binaryLink(false, "10.0.0.9", nullptr, CF_VRX_BIN);
  CCaptureDeviceChannel* pDevice = vrxtest::NewDeviceChannel(kBinRemote, L"Binary");
  bool bNewContext = false;
  bool bNewDevice = false;
  pDevice->AddConnectionContext(binaryLink.Get());
  EXPECT_TRUE(m_hub->GetCaptureDeviceChannels()->AcceptNewCaptureDeviceChannel(
      pDevice, binaryLink.Get(), bNewContext, bNewDevice));
  pDevice->Release();

  SBinaryPacketFields* p = Packet([](SBinaryPacketFields& packet) {
    return ToRemoteDevice(packet, kBinRemote, {44});
  });
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(Dispatch(m_acceptedActive, p));
  const std::string sSent = binaryLink.Sent();
  // Searched for and not compared whole, because the connection may have sent other bytes besides
  // this packet.
  const size_t uAt = sSent.find(sExpected);
  ASSERT_NE(std::string::npos, uAt);
  // Read back as the device reads it.
  SBinaryPacketFields read;
  ASSERT_EQ(SBinaryPacketFields::BPR_OK,
            read.ReadItemsFromPacket(sSent.data() + uAt, static_cast<int>(sExpected.size())));
  EXPECT_EQ(SBinaryPacketFields::BPT_UDP_DATA_TO_DEVICE, read.m_bptPacketType);
  EXPECT_EQ(static_cast<uint32_t>(kBinRemote), read.m_dwDeviceID);
  EXPECT_EQ((std::vector<uint32_t>{dwSender, 44}),
            std::vector<uint32_t>(read.m_vMonitors.begin(), read.m_vMonitors.end()));
  EXPECT_EQ("dim the lights", std::string(reinterpret_cast<const char*>(read.m_pPayloadPtr),
                                          static_cast<size_t>(read.m_iPayloadLength)));
  // Nothing went back to the sender, and the packet is back once.
  EXPECT_EQ(std::string::npos, m_acceptedActive.Sent().find(sExpected));
  EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
  // binaryLink is a local and is destroyed before the fixture's destructor runs, so the hub has to
  // drop the device channel that uses it now. The later LoseAllDevices() would come too late for
  // it.
  m_hub->GetCaptureDeviceChannels()->LoseAllDevices();
}

TEST_F(ContextPacketsTest, AMonitorsPacketThatCannotTakeTheSendersIDIsDropped) {
  struct SCase {
    const char* szName;
    int iDeviceID;
    size_t uChain;  // IDs already in its chain
  };
  // A chain of MAX_MONITORS IDs can still be built, as Packet() would report otherwise; it is one
  // more ID that does not fit. The last case has room in its chain, so there it is the missing
  // route that stops the packet.
  const SCase vCases[] = {
      // The chain is full: the sender's ID would make it unreadable.
      {"full chain to the remote device", kRemote, SBinaryPacketFields::MAX_MONITORS},
      {"full chain to this unit's device", kOwn, SBinaryPacketFields::MAX_MONITORS},
      // Nobody serves the device: the send fails and the packet goes back.
      {"to a device nobody serves", 4242, 1},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    Clear();
    // The link may already have sent something during the setup, so its size is compared before
    // and after instead of expecting it to be empty.
    const size_t uSentBefore = m_device.Sent().size();
    SBinaryPacketFields* p = Packet([&](SBinaryPacketFields& packet) {
      // Parentheses are needed: they make uChain copies of 44, while braces would make a list of
      // two numbers.
      return ToRemoteDevice(packet, c.iDeviceID, std::vector<uint32_t>(c.uChain, 44));
    });
    ASSERT_NE(nullptr, p);
    // A dropped packet still counts as a known type, so the result is true. The drop shows in the
    // unchanged link, the device that was not called and the full pool.
    EXPECT_TRUE(Dispatch(m_acceptedActive, p));
    EXPECT_EQ(uSentBefore, m_device.Sent().size());
    EXPECT_TRUE(OwnCalls().empty());
    EXPECT_EQ(m_iFree, m_hub->GetBinaryPacketsAvailableCount());
  }
}

}  // namespace

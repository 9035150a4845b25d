// A stored recording played over 127.0.0.1 to a python monitor
// (media_monitor.py) that asks with "Initialize Playback" and "Start
// Playback": the type-6 packets it receives, read from the wire layout,
// join into exactly the media ranges of the index, and one type-38 packet
// ends the playback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "recording/LocalRecordingServices.h"
#include "support/distribution/distribution_test_support.h"
#include "support/recording/stored_recording.h"

namespace {

struct SPlaybackWire {
  uint32_t dwFrameIndex = 0;
  uint32_t dwPlaybackID = 0;
  uint32_t dwPacketNumber = 0;
  uint32_t dwFlags = 0;
  std::string sPayload;
};

// Types 6 and 38 as they travel: the monitors list, then the fields.
bool ReadPlaybackPacket(const std::string& sBody, int iType, SPlaybackWire& packet) {
  if (sBody.size() < 9 || static_cast<unsigned char>(sBody[3]) != iType) return false;
  const size_t nMonitors = vrxtest::Le32(sBody, 5);
  const size_t i = 9 + 4 * nMonitors;
  if (nMonitors > 50 || sBody.size() < i + 44) return false;
  packet.dwFrameIndex = vrxtest::Le32(sBody, i);
  packet.dwPlaybackID = vrxtest::Le32(sBody, i + 20);
  packet.dwPacketNumber = vrxtest::Le32(sBody, i + 24);
  packet.dwFlags = vrxtest::Le32(sBody, i + 28);
  const size_t nPayload = vrxtest::Le32(sBody, i + 32);
  if (sBody.size() != i + 44 + nPayload) return false;
  packet.sPayload = sBody.substr(i + 44);
  return true;
}

TEST(PlaybackPeer, AMonitorReceivesTheIndexRangesOverLoopback) {
  CLocalRecordingServices recording;
  recording.GetLocalRecorderConfig()->m_wsRootDirectory = L"/media/playback";
  vrxtest::SDistributionUnit unit(&recording);
  ASSERT_TRUE(unit.bServing);
  vrxtest::SStoredRecording stored;
  stored.iDeviceID = vrxtest::kUnitDevice;
  const std::string sRoot = vrxtest::Narrow(mu::UnitPath(std::wstring(L"/media/playback")));
  ASSERT_TRUE(stored.Write(sRoot + "/2024/01", "rec1", {{0, 2500}, {40000, 999}, {80000, 1}, {120000, 4000}}));

  auto command = [&](SCaptureDeviceCommand::ECommandType eType, int iIndex) {
    SCaptureDeviceCommand cmd;
    cmd.m_eType = eType;
    cmd.m_iDeviceID = vrxtest::kUnitDevice;
    cmd.m_eMachineRole = MR_DEVICE;
    cmd.m_iIndex = iIndex;
    cmd.m_wsDirectory = L"2024/01";
    cmd.m_wsName = L"rec1";
    cmd.m_wsMonitorsChain = L"9";
    std::string sText;
    if (!unit.hub->CreateXMLMessageString(cmd, sText)) return std::string();
    return "@MSG=" + vrxtest::Children(sText);
  };
  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(unit.iPort, "admin", "adminpw",
                            {command(SCaptureDeviceCommand::CMD_INITIALIZE_PLAYBACK, 0),
                             command(SCaptureDeviceCommand::CMD_START_PLAYBACK, 1)}));
  auto ends = [&] {
    size_t n = 0;
    SPlaybackWire packet;
    for (const std::string& sBody : monitor.Parsed().vOther) n += ReadPlaybackPacket(sBody, 38, packet);
    return n;
  };
  IScheduler* pStorage = unit.hub->GetLocalStorageScheduler();
  ASSERT_TRUE(unit.Pump([&] {
    if (pStorage) (void)pStorage->Poll();
    unit.clock.Advance(1000);
    return ends() > 0;
  }));
  EXPECT_TRUE(monitor.HasText("Playback Initialization"));
  std::vector<std::string> vFrames;
  std::string sCurrent;
  for (const std::string& sBody : monitor.Parsed().vOther) {
    SPlaybackWire packet;
    if (!ReadPlaybackPacket(sBody, 6, packet)) continue;
    EXPECT_EQ(packet.dwPlaybackID, 1u);
    if (packet.dwFlags & 1) sCurrent.clear();
    sCurrent += packet.sPayload;
    if (packet.dwFlags & 2) vFrames.push_back(sCurrent);
  }
  ASSERT_EQ(vFrames.size(), stored.vRanges.size());
  for (size_t f = 0; f < vFrames.size(); ++f) {
    const std::string sExpected(reinterpret_cast<const char*>(stored.vMedia.data()) + stored.vRanges[f].first,
                                stored.vRanges[f].second);
    EXPECT_EQ(vFrames[f], sExpected) << "frame " << f;
  }
  EXPECT_EQ(ends(), 1u);
}

}  // namespace

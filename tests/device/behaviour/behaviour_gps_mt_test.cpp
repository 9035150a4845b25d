// Two GPS readers (a serial GPS and a modem's) process their buffers at
// once while the main thread reads the last location, resets the fence
// calculations and switches the GPS flags: the last location, the fences'
// states and the embedded packets are shared under their locks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CTestBoardHub;

constexpr int kRounds = 200;

std::string Gga(int iDaySecond, double dLatitude, double dLongitude) {
  char szBody[128];
  const int iLatitude = static_cast<int>(dLatitude);
  const int iLongitude = static_cast<int>(dLongitude);
  std::snprintf(szBody, sizeof(szBody),
                "GPGGA,%02d%02d%02d.00,%02d%09.6f,N,%03d%09.6f,E,1,08,0.9,10.0,M,46.9,M,,",
                iDaySecond / 3600, iDaySecond / 60 % 60, iDaySecond % 60, iLatitude,
                (dLatitude - iLatitude) * 60.0, iLongitude, (dLongitude - iLongitude) * 60.0);
  unsigned int uSum = 0;
  for (const char* p = szBody; *p; ++p) uSum ^= static_cast<unsigned char>(*p);
  char szLine[160];
  std::snprintf(szLine, sizeof(szLine), "$%s*%02X\r\n", szBody, uSum);
  return szLine;
}

void Feed(CCaptureDeviceBehaviorBase& board, SNMEAContext& context, const std::string& sText) {
  std::memcpy(context.m_pBuffer.get(), sText.data(), sText.size());
  context.m_iLength = static_cast<int>(sText.size());
  EGPSLocationStatus eStatus = GLS_UNKNOWN;
  int iSatellites = 0;
  board.ProcessNMEABuffer(context, eStatus, iSatellites);
}

TEST(BehaviourGPSThreads, ReadersCrossAFenceWhileTheMainThreadReads) {
  CTestBoardHub rig(7);
  rig.Board().Records().m_Config.m_vOutPorts.resize(1);
  SGeoFence fence;
  const double aCorners[4][2] = {{10.0, 20.0}, {10.0, 20.01}, {10.01, 20.01}, {10.01, 20.0}};
  for (const auto& corner : aCorners) {
    SGeoFence::SVertex vertex;
    vertex.m_dLatitude = corner[0];
    vertex.m_dLongitude = corner[1];
    fence.m_Boundary.m_vVertices.push_back(vertex);
  }
  fence.m_EntryActions.m_iOutputPortIndex = 0;
  fence.m_EntryActions.m_iOutputPortValue = 1;
  fence.m_ExitActions.m_iOutputPortIndex = 0;
  fence.m_ExitActions.m_iOutputPortValue = 0;
  rig.Board().Records().m_Fences.m_vFences.push_back(fence);
  rig.Board().PrepareDevice();
  rig.Monitor().Forget();

  std::vector<std::thread> vThreads;
  // The serial reader goes in and out of the fence; even seconds.
  vThreads.emplace_back([&] {
    SNMEAContext context;
    rig.Board().SetNMEAContext(&context);
    for (int i = 0; i < kRounds; ++i)
      Feed(rig.Board(), context, Gga(36000 + 2 * i, i % 2 ? 10.005 : 9.99, 20.005));
    rig.Board().UnsetNMEAContext(&context);
  });
  // The modem's reader stays inside; odd seconds.
  vThreads.emplace_back([&] {
    SNMEAContext context;
    rig.Board().SetNMEAContext(&context);
    for (int i = 0; i < kRounds; ++i)
      Feed(rig.Board(), context, Gga(36001 + 2 * i, 10.004, 20.004));
    rig.Board().UnsetNMEAContext(&context);
  });
  int iKnown = 0;
  for (int i = 0; i < kRounds; ++i) {
    SLocationPacket location;
    if (rig.Board().GetLastLocation(location)) {
      ++iKnown;
      EXPECT_EQ(location.m_iDeviceID, 7);
    }
    rig.Board().ResetGeofencingCalculations();
    rig.Board().SetGPSActiveFlag(i % 2 == 0);
  }
  for (auto& t : vThreads) t.join();
  SLocationPacket last;
  EXPECT_TRUE(rig.Board().GetLastLocation(last));
  EXPECT_LE(iKnown, kRounds);

  // Each entry is followed by its exit (the order of two threads' reports
  // may swap, the counts may not): the balance is the fence's last state.
  int iEntries = 0;
  int iExits = 0;
  int iPortEvents = 0;
  for (const auto& e : rig.Monitor().FullEvents()) {
    if (e.m_eType == SCaptureDeviceEvent::EVT_ZONE_ENTRY) ++iEntries;
    if (e.m_eType == SCaptureDeviceEvent::EVT_ZONE_EXIT) ++iExits;
    if (e.m_eType == SCaptureDeviceEvent::EVT_OUTPUT_PORT_VALUE_SET) ++iPortEvents;
  }
  const bool bInside = rig.Board().CopyDeviceGeoFences().m_vFences.at(0).m_bInside;
  EXPECT_EQ(iEntries - iExits, bInside ? 1 : 0);
  EXPECT_GT(iEntries, 0);
  EXPECT_EQ(iPortEvents, static_cast<int>(rig.Board().CallsOf("SetPortValue").size()));
}

}  // namespace

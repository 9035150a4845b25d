// The hub's packet supply from several threads: producers take and give
// back packets one by one and in groups while streams on other threads keep
// packets (filling the reserved-packets map past what the pool holds) and
// drop them again; allocation takes kept packets back when the pool runs
// dry. Afterwards every packet is back in the pool and the map is empty.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "messaging/hub/MessagingProtocolManagement.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using vrxtest::CTestHubServices;
using vrxtest::CTestMediaStream;
using Packet = SBinaryPacketFields;

constexpr int POOL_SIZE = 48;
constexpr int ROUNDS = 1500;

TEST(HubPacketsMt, AllocationAndReturnWhileStreamsFillAndDrainTheMap) {
  CTestHubServices services;
  CTestHubInstance hub(nullptr, &services);
  hub->SetBinaryPacketsPoolSize(POOL_SIZE);
  std::vector<CStickyPtr<CTestCaptureDevice>> vDevices;
  std::vector<CTestMediaStream*> vStreams;
  for (int iDevice = 1; iDevice <= 2; ++iDevice) {
    vDevices.emplace_back(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(iDevice, L"Cam"));
    hub->RegisterCaptureDeviceHandler(vDevices.back().Get());
    SStreamSource source;
    source.m_iDeviceID = iDevice;
    source.m_eChannelType = SCT_VIDEO;
    vStreams.push_back(services.StreamingMap().AddMediaStream(source, hub.Get()));
  }
  std::atomic<int> iAllocated{0};
  std::atomic<int> iKept{0};
  std::vector<std::thread> vThreads;
  // Producers: single packets and groups of three.
  for (int t = 0; t < 3; ++t) {
    vThreads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        if ((i + t) % 3 == 0) {
          Packet* ap[3] = {};
          if (hub->AllocateMultipleBinaryPackets(3, ap, Packet::BPT_STREAM_DATA)) {
            for (Packet* p : ap) p->m_dwDeviceID = static_cast<uint32_t>(t);
            for (Packet* p : ap) hub->ReturnPacket(p);
            iAllocated.fetch_add(3);
          }
        } else if (Packet* p = hub->AllocateBinaryPacket(Packet::BPT_TAG_DATAGRAM)) {
          p->m_dwDeviceID = static_cast<uint32_t>(t);
          hub->ReturnPacket(p);
          iAllocated.fetch_add(1);
        }
      }
    });
  }
  // Streams: each keeps packets of its device and drops the older ones,
  // holding up to 40 at a time, so the two together fill the pool.
  for (int s = 0; s < 2; ++s) {
    vThreads.emplace_back([&, s] {
      CTestMediaStream* pStream = vStreams[static_cast<size_t>(s)];
      const unsigned char abyData[] = {1, 2, 3, 4};
      for (uint32_t dwSerial = 1; dwSerial <= ROUNDS; ++dwSerial) {
        if (Packet* p = hub->AllocateBinaryPacket(Packet::BPT_TAG_MEDIA_PIECE)) {
          SMediaPacket media;
          media.iDeviceID = s + 1;
          media.eChannelType = SCT_VIDEO;
          media.iPacketNumber = static_cast<int32_t>(dwSerial);
          media.ullTimestamp = dwSerial * 10u;
          media.pData = abyData;
          media.iDataLength = sizeof(abyData);
          if (p->AllocateMediaPacket(media) && pStream->Keep(p, false))
            iKept.fetch_add(1);
          else
            hub->ReturnPacket(p);
        }
        if (dwSerial > 40) pStream->Drop(dwSerial - 40);
      }
      for (uint32_t dwSerial = ROUNDS - 40; dwSerial <= ROUNDS; ++dwSerial) pStream->Drop(dwSerial);
    });
  }
  for (std::thread& thread : vThreads) thread.join();
  EXPECT_GT(iAllocated.load(), 0);
  EXPECT_GT(iKept.load(), 0);
  EXPECT_EQ(hub->GetReservedPacketsCount(), 0);
  EXPECT_EQ(hub->GetBinaryPacketsAvailableCount(), POOL_SIZE);
  EXPECT_EQ(hub->GetBinaryPacketsUsedPoolSize(), 0);
}

}  // namespace

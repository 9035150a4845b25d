// A receiver thread forwards H.264 while the main thread starts and stops
// the channel: the streaming flag and the packet counters are shared, and
// every packet that reaches the hub is a whole unit of the input.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "core/Scheduler.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/media_writer_test_support.h"
#include "support/platform/fresh_unit_root.h"

namespace {

class CReceiverDevice : public CRevarazCaptureDevice {
 protected:
  // The index is ignored: whatever stream is asked about, the answer is video without audio, so
  // the one input configured below runs as a video-only source.
  bool GetInputStreamRequestedComponents(int, bool& bVideo, bool& bAudio) const override {
    bVideo = true;
    bAudio = false;
    return true;
  }
};

TEST(BoardMediaStreamThreads, ReceiverForwardsWhileTheChannelStartsAndStops) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::CFreshUnitRoot root;
  CProgParams params;
  params.m_iHardwareVersion = 5;
  CStaticStickyImpl<CScheduler> storage;
  vrxtest::CTestHub hub;
  hub.m_pScheduler = &storage;
  CRevarazCaptureDevice* pDevice = new AutoDeleteThreadObjectImpl<CReceiverDevice>();
  pDevice->AddRef();
  pDevice->SetProgParams(&params);
  pDevice->ChangeRecords([](SBehaviourRecords& r) {
    (void)r.m_Rules.SetMediaInputStream(0, true, L"in", L"rtsp://127.0.0.1/x", L"", L"");
  });
  pDevice->SetConstantAndHardwareConfiguration();
  // The channel list is sized from m_Config, so this has to follow the configuration call above
  // and come before the first start of channel 0.
  pDevice->ChangeRecords([](SBehaviourRecords& r) {
    r.m_Status.m_vVideoChannels.resize(static_cast<size_t>(r.m_Config.m_iNumVideoChannels));
  });
  pDevice->SetMediaWriterHub(&hub);
  pDevice->PerformPostLoadingOperations();
  ASSERT_TRUE(pDevice->StartStreamingVideo(0));

  // SPS, PPS, IDR slice.
  const std::string sPicture = std::string("\0\0\0\1\x67\x42\xc0\x1e", 8) + std::string("\0\0\0\1\x68\xce\x3c\x80", 8) +
                               std::string("\0\0\0\1\x65\x88\x84\x00", 8);
  std::atomic<bool> bStop{false};
  std::thread receiver([&] {
    while (!bStop.load())
      pDevice->HandleMediaData(0, MEDIA_CODEC_H264, reinterpret_cast<const unsigned char*>(sPicture.data()),
                               static_cast<unsigned int>(sPicture.size()));
  });
  // Each round ends with a start, so the channel is streaming when the loop is over and the still
  // running receiver can supply the three packets waited for next.
  for (int i = 0; i < 200; ++i) {
    (void)pDevice->StopStreamingVideo(0);
    (void)pDevice->StartStreamingVideo(0);
  }
  ASSERT_TRUE(hub.WaitForLocal(3));
  // The receiver is joined before Terminate, so no HandleMediaData call can overlap the end of the
  // device.
  bStop = true;
  receiver.join();
  pDevice->Terminate();
  for (const vrxtest::SSeenPacket& seen : hub.Local()) {
    // Each input unit is a 4-byte start code plus 4 bytes, so a cut or joined unit would show
    // another size.
    ASSERT_EQ(seen.vPayload.size(), 8u);
    // Byte 4 is the NAL header and its low five bits the type: 0x65 gives 5, the IDR slice, while
    // 0x67 and 0x68 give 7 and 8, the parameter sets.
    const uint32_t dwExpected = (seen.vPayload[4] & 0x1f) == 5 ? 0x0Bu : 0x13u;
    EXPECT_EQ(seen.record.dwFlags, dwExpected);
  }
  pDevice->Release();
}

}  // namespace

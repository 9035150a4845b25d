// The encoder's refresh request and the entry's stream state from other
// threads while the encode thread works (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "media/CodecEngine.h"
#include "media/VideoEncoder.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/encoded_video_check.h"
#include "support/media/picture_buffers.h"

namespace {

TEST(VideoEncoderThreads, RefreshRequestsFromAnotherThreadWhileEncoding) {
  vrxtest::CScopedTestLogger logger;
  CCodecEngine engine;
  CMutualExclusion mtxCodecEngine;
  CVideoEncoder encoder(engine.GetHandle(), &mtxCodecEngine);
  SVideoEncoderParams params;
  params.m_iWidth = params.m_iCaptureMaxWidth = 160;
  params.m_iHeight = params.m_iCaptureMaxHeight = 128;
  params.m_iFrameRate = params.m_iCaptureMaxFrameRate = 25;
  params.m_iBitrate = 300000;
  params.m_iMaxBitrate = 1000000;
  params.m_bFeedsRemote = true;
  ASSERT_TRUE(encoder.Open(params));
  vrxtest::CTestPicture input(160, 128, plat::ColorSpace_YUV420PSEMI, 160 * 128 * 3 / 2);
  CBuffer output;
  ASSERT_TRUE(output.Initialize(256 * 1024, plat::Buffer_Attrs_DEFAULT));
  SVideoWriterData item;
  item.m_hOutBuf = output.GetHandle();

  std::atomic<bool> bDone{false};
  std::thread refresher([&] {
    while (!bDone) {
      // No pause longer than a yield, so requests can land in the middle of an encode as well as
      // between two.
      encoder.SetParametersChanged();
      std::this_thread::yield();
    }
  });
  // Failures are counted rather than asserted: leaving the test early with refresher still
  // joinable would end the whole program in std::terminate.
  int iEncoded = 0;
  for (uint32_t n = 0; n < 20; ++n) {
    const std::vector<uint8_t> pic = vrxtest::PatternNV12(160, 128, n);
    std::memcpy(input.Bytes(), pic.data(), pic.size());
    SCapturedVideoFrameEntry entry;
    iEncoded += encoder.Encode(input.Handle(), &entry, &item) ? 1 : 0;
  }
  bDone = true;
  refresher.join();
  EXPECT_EQ(iEncoded, 20);
  // The last request made after the last encode is still pending.
  encoder.SetParametersChanged();
  SCapturedVideoFrameEntry entry;
  ASSERT_TRUE(encoder.Encode(input.Handle(), &entry, &item));
  EXPECT_TRUE(item.m_bKeyFrame);
}

TEST(VideoEncoderThreads, StreamStateSharedByWriterAndEncoder) {
  SVideoEncodingVars vars;
  std::atomic<bool> bDone{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // One lock covers the counters, m_PPS and the unit history, which the other thread resets
      // and reports at the same time.
      CMutexProtection lock(vars.m_mtx);
      ++vars.m_iPacketCounter;
      ++vars.m_iNALUnitCount;
      vars.m_bPreviousWasPPS = (i % 3) == 0;
      // The length is passed because the bytes begin with zeros. 0x68 & 31 = 8, the type of a
      // picture parameter set.
      if (i % 100 == 0) vars.m_PPS.AssignData("\0\0\0\1\x68", 5);
      // % 32 keeps the value within the five bits of a NAL unit type.
      vars.RememberUnitType_Unprotected(static_cast<uint8_t>(i % 32));
    }
    bDone = true;
  });
  SVideoEncoderParams params;
  char szReport[2048];
  // At least one pass, even when the writer is done before the loop starts.
  do {
    // Flipping the flag makes Enable write a new value on each pass rather than repeat the same
    // one.
    params.m_bFeedsLocal = !params.m_bFeedsLocal;
    vars.Enable(params);
    // Raised outside the lock, which its atomic type allows.
    ++vars.m_iOutputEnableCode;
    EXPECT_GE(vars.GetNALUnitCount(), 0);
    vars.DiagnosticReport(szReport, sizeof(szReport));
    vars.ResetStreamVars();
  } while (!bDone);
  writer.join();
  // The count survives ResetStreamVars, which ran after the last increment.
  EXPECT_GT(vars.m_iOutputEnableCode.load(), 0);
}

}  // namespace

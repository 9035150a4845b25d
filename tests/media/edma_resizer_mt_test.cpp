// One resizer shared by the capture, the encode thread and the JPEG path:
// picture operations on several threads at once each come out whole.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "media/EdmaResizer.h"
#include "support/media/picture_buffers.h"

using vrxtest::CTestPicture;

TEST(EdmaResizerThreads, SharedResizerKeepsEachOperationWhole) {
  CEdmaResizer resizer(true);
  ASSERT_TRUE(resizer.IsOpen());
  constexpr int kThreads = 3;
  constexpr int kRounds = 20;
  std::vector<int> vecBad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &resizer, &vecBad] {
      const int32_t w = 64, h = 32;
      CTestPicture uyvy(w, h, plat::ColorSpace_UYVY, w * h * 2);
      CTestPicture nv12(w, h, plat::ColorSpace_YUV420PSEMI, w * h * 3 / 2);
      CTestPicture half(w / 2, h / 2, plat::ColorSpace_YUV420PSEMI, w * h * 3 / 8);
      uyvy.FillPattern(static_cast<uint32_t>(t + 1));
      for (int r = 0; r < kRounds; ++r) {
        bool bOk = resizer.ConvertFormat(uyvy.Handle(), "UYVY", nv12.Handle(), "NV12", (r % 4) * 90) &&
                   resizer.ConvertFormat(uyvy.Handle(), "UYVY", nv12.Handle(), "NV12", 0) &&
                   resizer.Resize420SP(nv12.Handle(), half.Handle(), 2, 2);
        if (!bOk) {
          ++vecBad[static_cast<size_t>(t)];
          continue;
        }
        // The unturned luma, then every second pixel of every second row.
        for (int32_t y = 0; y < h / 2; ++y)
          for (int32_t x = 0; x < w / 2; ++x)
            if (half.Bytes()[y * (w / 2) + x] != uyvy.Bytes()[2 * y * w * 2 + 4 * x + 1]) ++vecBad[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(vecBad[static_cast<size_t>(t)], 0) << "thread " << t;
}

// Test support for the video decoders: a device that answers the channels'
// processing actions and records what it learns, and a frames processor
// that records the frames it is handed, checks them and tells whether two
// callers ever met in it.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "media/VideoDecodeHost.h"
#include "media/VideoEncode.h"
#include "platform/CodecKit.h"

namespace vrxtest {

// Each call that tells the device something becomes one line of text, kept in call order, so a
// test can compare the whole sequence at once.
class CDecodeDevice : public IVideoDecodeDevice {
 public:
  explicit CDecodeDevice(std::vector<EStreamProcessingAction> vActions) : m_vActions(std::move(vActions)) {}
  EStreamProcessingAction GetVideoInputStreamProcessingAction(int iChannel) override {
    // The index in vActions is the channel number; a channel outside the list is answered with
    // SPA_DISABLE.
    return iChannel >= 0 && iChannel < static_cast<int>(m_vActions.size()) ? m_vActions[static_cast<size_t>(iChannel)]
                                                                            : SPA_DISABLE;
  }
  bool AddVideoAttributes(int iWidth, int iHeight, int iFrameRate) override {
    // A call with 352, 288 and 25 is recorded as "config 352x288@25".
    Record("config " + std::to_string(iWidth) + "x" + std::to_string(iHeight) + "@" + std::to_string(iFrameRate));
    return true;
  }
  bool SetVideoImageSize(int iChannel, EMediaStreamDestination eDestination, int iWidth, int iHeight) override {
    // The order is channel, destination as its enum number, then the size.
    Record("status " + std::to_string(iChannel) + " " + std::to_string(static_cast<int>(eDestination)) + " " +
           std::to_string(iWidth) + "x" + std::to_string(iHeight));
    return true;
  }
  void ApplyReconfigurationSettings() override { Record("apply"); }
  void UpdateDeviceStatusFlag(unsigned long ulFlags) override { Record("status flag " + std::to_string(ulFlags)); }
  std::vector<std::string> Calls() {
    // Returns a copy made under the lock, so the test can read it while decoder threads go on
    // recording.
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }

 private:
  void Record(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(s);
  }
  std::vector<EStreamProcessingAction> m_vActions;
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
};

class CFrameRecorder : public IVideoFramesProcessor {
 public:
  void ProcessFrame(SCapturedVideoFrameEntry* pFrame) override {
    // fetch_add returns the count before this caller came in, so any value but 0 means another
    // caller is still inside. The flag is never cleared, so one overlap shows for the rest of the
    // test.
    if (m_iInside.fetch_add(1) != 0) m_bOverlapped.store(true);
    plat::BufferGfx_Dimensions dim{};
    // The tests run left to right: the null checks guard the accesses after them, and dim is only
    // read once BufferGfx_getDimensions has filled it.
    const bool bGood = pFrame && pFrame->hBuffer && pFrame->iParamsGeneration == m_iGeneration &&
                       plat::BufferGfx_getDimensions(pFrame->hBuffer, &dim) == 0 && pFrame->pLumaData &&
                       pFrame->pChromaData && dim.width > 0 && dim.height > 0 && dim.lineLength >= dim.width;
    if (!bGood) ++m_iBadFrames;
    // Only the very first frame is compared. If that one is bad, later frames are not compared and
    // m_bFirstPictureMatched stays false.
    if (bGood && m_iFrames.load() == 0 && !m_sFirstPictureNv12.empty()) {
      const size_t uW = static_cast<size_t>(dim.width), uH = static_cast<size_t>(dim.height);
      // NV12 holds a full luma plane and a half-height chroma plane: 352x288 needs 101376 + 50688
      // = 152064 bytes.
      bool bSame = m_sFirstPictureNv12.size() == uW * uH * 3 / 2;
      // Compared row by row because the buffer's lines can be longer than the picture
      // (lineLength), while the expected picture is packed without padding.
      for (size_t y = 0; y < uH && bSame; ++y)
        bSame = std::memcmp(pFrame->pLumaData + y * static_cast<size_t>(dim.lineLength), m_sFirstPictureNv12.data() + y * uW, uW) == 0;
      const uint8_t* pChroma = reinterpret_cast<const uint8_t*>(pFrame->pChromaData);
      // Interleaved chroma has half the rows but the same bytes per row, and starts in the
      // expected picture right after the luma, at uW * uH.
      for (size_t y = 0; y < uH / 2 && bSame; ++y)
        bSame = std::memcmp(pChroma + y * static_cast<size_t>(dim.lineLength), m_sFirstPictureNv12.data() + uW * uH + y * uW, uW) == 0;
      m_bFirstPictureMatched = bSame;
    }
    // Bad frames count too. The increment comes after the comparison, so once Count() reports the
    // first frame its match result is already set.
    ++m_iFrames;
    m_iInside.fetch_sub(1);
  }
  int GetParamsGeneration() const override { return m_iGeneration; }
  int Count() const { return m_iFrames.load(); }

  int m_iGeneration = 0;
  std::string m_sFirstPictureNv12;
  bool m_bFirstPictureMatched = false;
  std::atomic<int> m_iFrames{0};
  std::atomic<int> m_iBadFrames{0};
  std::atomic<int> m_iInside{0};
  std::atomic<bool> m_bOverlapped{false};
};

}  // namespace vrxtest

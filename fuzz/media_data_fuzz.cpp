// Feeds arbitrary buffers to the board's media input-stream handler as an
// external stream receiver would: any codec, any input stream index, any
// bytes. Every packet cut from a buffer must lie inside it (the sanitizers
// check the media writer's copies).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "core/UnitPaths.h"
#include "fuzz/media_sink_hub.h"

namespace {

// The device accepts video and audio on every index its receivers might give.
class CFuzzDevice : public CRevarazCaptureDevice {
 protected:
  bool GetInputStreamRequestedComponents(int, bool& bVideo, bool& bAudio) const override {
    bVideo = bAudio = true;
    return true;
  }
};

CRevarazCaptureDevice* MakeDevice() {
  char szRoot[] = "/tmp/vrx_fuzz_media_data_XXXXXX";
  if (!mkdtemp(szRoot)) __builtin_trap();
  mu::SetUnitRoot(szRoot);
  // The device and its threads live to the process's end; what they use
  // must too, so none of it is a static the exit would destroy under them.
  auto* pParams = new CProgParams();
  pParams->m_iHardwareVersion = 5;
  auto* pHub = new CSinkMediaWriterHub();
  auto* pDevice = new AutoDeleteThreadObjectImpl<CFuzzDevice>();
  pDevice->AddRef();
  pDevice->SetProgParams(pParams);
  pDevice->ChangeRecords([](SBehaviourRecords& r) {
    for (int i = 0; i < 3; ++i) (void)r.m_Rules.SetMediaInputStream(i, true, L"in", L"rtsp://127.0.0.1/x", L"", L"");
  });
  pDevice->SetConstantAndHardwareConfiguration();
  pDevice->ChangeRecords([](SBehaviourRecords& r) {
    r.m_Status.m_vVideoChannels.resize(static_cast<size_t>(r.m_Config.m_iNumVideoChannels));
    r.m_Status.m_vAudioChannels.resize(static_cast<size_t>(r.m_Config.m_iNumAudioChannels));
  });
  pDevice->SetMediaWriterHub(pHub);
  pDevice->PerformPostLoadingOperations();
  pDevice->ChangeRecords([](SBehaviourRecords& r) {
    for (auto& c : r.m_Status.m_vAudioChannels) c.m_bStreaming = true;
  });
  for (int i = 0; i < 3; ++i) (void)pDevice->StartStreamingVideo(i);
  return pDevice;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  static CRevarazCaptureDevice* s_pDevice = MakeDevice();
  if (uSize < 5 || uSize > (1 << 20)) return 0;
  const EMediaCodec eCodec = static_cast<EMediaCodec>(static_cast<int8_t>(pData[0]));
  int32_t iIndex = 0;
  std::memcpy(&iIndex, pData + 1, sizeof(iIndex));
  // Small indexes most of the time, so the channels are reached.
  if ((pData[0] & 0x80) == 0) iIndex %= 4;
  s_pDevice->HandleMediaData(iIndex, eCodec, pData + 5, static_cast<unsigned int>(uSize - 5));
  return 0;
}

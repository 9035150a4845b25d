// The capture device's mixer operations: the codec's simple mixer of
// "hw:0" on the board, the codec model elsewhere; opened per call on the
// caller's thread.
#include <algorithm>

#include "app/BoardMedia.h"
#include "app/HardwareContext.h"
#include "app/RevarazCaptureDevice.h"
#include "media/RevarazSound.h"
#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"

// The model is built on first use and kept for later calls. A changed hardware version replaces it
// and destroys the old one, so a returned reference must not be held across such a change.
plat::CCodecMixerModel& CBoardMedia::GetMixerModel() {
  if (!m_pMixerModel || m_pMixerModel->GetHWVersion() != m_Device.m_iHWVersion)
    m_pMixerModel.reset(new plat::CCodecMixerModel(m_Device.m_iHWVersion));
  return *m_pMixerModel;
}

// The returned function captures this object by pointer, so it must not outlive it. Nothing is
// opened until the function is called.
board::MixerOpener CBoardMedia::MixerOpener() {
  return [this]() -> std::unique_ptr<plat::IMixerSession> {
    // A failed open is logged and falls through to the model. The failure is not remembered, so
    // the next call tries the hardware again.
    if (mu::GetUnitRoot().empty()) {
      std::string sFailure;
      std::unique_ptr<plat::IMixerSession> pMixer = plat::OpenAlsaMixer("hw:0", sFailure);
      if (pMixer) return pMixer;
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s", sFailure.c_str());
    }
    // The flag limits this note to once per object, although sessions are opened per call.
    if (!m_bMixerModelNoted) {
      m_bMixerModelNoted = true;
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "Capture device: the codec model of hardware version %d stands in for the mixer.",
                      m_Device.m_iHWVersion);
    }
    return GetMixerModel().OpenSession();
  };
}

int CBoardMedia::EnableMixerSwitch(board::EMixerElementID eKind, const char* szName, int iValue) {
  return board::EnableMixerSwitch(MixerOpener(), eKind, szName, iValue);
}

int CBoardMedia::SetMixerVolume(board::EMixerElementID eKind, const char* szName, unsigned short usValue) {
  return board::SetMixerVolume(MixerOpener(), eKind, szName, usValue);
}

// The channel is ignored: every channel number reaches the same mixer.
bool CRevarazCaptureDevice::SetAudioControlValue(int /*iChannel*/, int iControl, const std::wstring& wsValue) {
  return board::SetAudioControlValue(m_pMedia->MixerOpener(), iControl, wsValue);
}

bool CRevarazCaptureDevice::SetAudioOutControlValue(int /*iChannel*/, int iControl, const std::wstring& wsValue) {
  return board::SetAudioOutControlValue(m_pMedia->MixerOpener(), m_iHWVersion, iControl, wsValue);
}

// Fixed routing is written first, then the stored control values of the first input and output
// channel.
void CBoardMedia::SetAllControlValues() {
  FUNC_STATE_ENTRY("DCD::SAllCV");
  const int v = m_Device.m_iHWVersion;
  if (v != 1) {
    (void)EnableMixerSwitch(board::MEID_PLAYBACK, "Left PGA Mixer Line1L", 0);
    (void)EnableMixerSwitch(board::MEID_PLAYBACK, "Right PGA Mixer Line1R", 0);
  }
  // -1 means the DAC muxes stay untouched: version 7 selects item 2, version 3 item 1, and version
  // 4 writes neither mux.
  int iItem = -1;
  if (v == 5 || v == 7 || v == 8 || v == 9 || v == 12 || v == 13) iItem = 2;
  if (v == 2 || v == 3) iItem = 1;
  if (iItem >= 0) {
    (void)EnableMixerSwitch(board::MEID_ENUMERATED, "Left DAC Mux", iItem);
    (void)EnableMixerSwitch(board::MEID_ENUMERATED, "Right DAC Mux", iItem);
  }
  std::vector<std::wstring> vAudio;
  std::vector<std::wstring> vAudioOut;
  // The values are copied out so that the setters run after ReadRecords has returned, not inside
  // its callback.
  m_Device.ReadRecords([&](const SBehaviourRecords& r) {
    if (!r.m_Status.m_vAudioChannels.empty()) vAudio = r.m_Status.m_vAudioChannels[0].m_vControlValues;
    if (!r.m_Status.m_vAudioOutChannels.empty()) vAudioOut = r.m_Status.m_vAudioOutChannels[0].m_vControlValues;
  });
  if (vAudio.empty() && vAudioOut.empty()) return;
  // The position in the list is the control number. Results are dropped, so one failing control
  // does not stop the rest.
  for (size_t i = 0; i < vAudio.size(); ++i) (void)m_Device.SetAudioControlValue(0, static_cast<int>(i), vAudio[i]);
  for (size_t i = 0; i < vAudioOut.size(); ++i) (void)m_Device.SetAudioOutControlValue(0, static_cast<int>(i), vAudioOut[i]);
}

bool CBoardMedia::SetAudioHardwareParameters() {
  int iSampleRate = 0, iChannels = 0;
  m_Device.ReadRecords([&](const SBehaviourRecords& records) {
    iSampleRate = records.m_Status.GetAudioChannelSampleRate(0);
    // The larger count wins: 1 in the status and 2 in the configuration give 2.
    iChannels = std::max(records.m_Status.GetNumberOfAudioSubChannels(0), records.m_Config.m_iNumAudioChannels);
  });
  // Without a hardware context, 2 bytes per sample are assumed.
  const int iBytesPerSample = m_Device.m_pHardwareContext ? m_Device.m_pHardwareContext->GetAudioHardwareFormat() : 2;
  // The sound device reopens the PCM device only when one of them changed.
  return m_pSound && m_pSound->SetParameters(iSampleRate, iChannels, iBytesPerSample);
}

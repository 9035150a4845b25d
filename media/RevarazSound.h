// The board's sound device as the rest of the unit sees it: one object,
// owned by the capture device, forwarding every call to its CLinuxSound.
#pragma once

#include <memory>

#include "media/LinuxSound.h"

class CRevarazSound {
 public:
  CRevarazSound() : m_pSound(new CLinuxSound) {}
  CRevarazSound(const CRevarazSound&) = delete;
  CRevarazSound& operator=(const CRevarazSound&) = delete;

  bool SetParameters(int iSampleRate, int iChannels, int iBytesPerSample) {
    return m_pSound->SetParameters(iSampleRate, iChannels, iBytesPerSample);
  }
  bool EnableSound() { return m_pSound->Open(); }
  bool EnableInput(bool bEnable) { return m_pSound->EnableInput(bEnable); }
  bool EnableOutput(bool bEnable) { return m_pSound->EnableOutput(bEnable); }
  bool RestartInput() { return m_pSound->RestartInput(); }
  bool RestartOutput() { return m_pSound->RestartOutput(); }
  int Read(unsigned char* pBuffer, int iBytes) { return m_pSound->Read(pBuffer, iBytes); }
  bool Write(const unsigned char* pBuffer, int iBytes) { return m_pSound->Write(pBuffer, iBytes); }
  int GetSampleRate() const { return m_pSound->GetSampleRate(); }
  int GetNumChannels() const { return m_pSound->GetNumChannels(); }
  int GetBytesPerSample() const { return m_pSound->GetBytesPerSample(); }
  bool IsInitialized() const { return m_pSound->IsInitialized(); }

 private:
  const std::unique_ptr<CLinuxSound> m_pSound;
};

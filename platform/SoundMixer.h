// The sound codec's mixer as simple elements: alsa-lib's simple mixer of a
// card ("hw:0" on the board), or, where the card has no mixer, a model of
// the board's codec by hardware version (element names, kinds, volume
// ranges, enumerated items), which keeps the values set so that a person
// or a test reads them back.
//
// A session is opened per use and walks the elements in mixer order; it is
// used by one thread at a time. The model's state is shared by its
// sessions under its own lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"

namespace plat {

class IMixerSession {
 public:
  virtual ~IMixerSession() = default;
  virtual int GetCount() const = 0;
  virtual std::string GetName(int i) const = 0;
  virtual bool IsActive(int i) const = 0;
  virtual bool HasSwitch(int i, bool bCapture) const = 0;
  virtual bool HasVolume(int i, bool bCapture) const = 0;
  virtual bool IsEnumerated(int i) const = 0;
  // Channel 0 front left, 1 front right.
  virtual bool HasChannel(int i, bool bCapture, int iChannel) const = 0;
  // Each returns 0 or a negative ALSA error.
  virtual int SetSwitchAll(int i, bool bCapture, int iValue) = 0;
  virtual int GetEnumItemName(int i, int iItem, std::string& sName) const = 0;
  virtual int SetEnumItem(int i, int iChannel, int iItem) = 0;
  virtual int GetVolumeRange(int i, bool bCapture, long& lMin, long& lMax) const = 0;
  virtual int GetVolume(int i, bool bCapture, int iChannel, long& lValue) const = 0;
  virtual int SetVolume(int i, bool bCapture, int iChannel, long lValue) = 0;
  // Readers for reports: 0 or a negative ALSA error.
  virtual int GetSwitch(int i, bool bCapture, int iChannel, int& iValue) const = 0;
  virtual int GetEnumItem(int i, int iChannel, int& iItem) const = 0;
};

// The model of the board's codec on one hardware version.
class CCodecMixerModel {
 public:
  struct SElement {
    std::string m_sName;
    bool m_bPlaybackSwitch = false;
    bool m_bCaptureSwitch = false;
    bool m_bPlaybackVolume = false;
    bool m_bCaptureVolume = false;
    bool m_bStereo = true;
    long m_lMin = 0;
    long m_lMax = 0;
    std::vector<std::string> m_vItems;  // enumerated elements
    // Current values: switch, volume per channel, selected item.
    int m_iSwitch = 1;
    long m_alVolume[2] = {0, 0};
    int m_iItem = 0;
    // A test may make the codec refuse volume writes.
    bool m_bRefuseVolume = false;
  };

  explicit CCodecMixerModel(int iHWVersion);
  int GetHWVersion() const { return m_iHWVersion; }
  bool HasElements() const EXCLUDES(m_mtxState) {
    CMutexProtection lock(m_mtxState);
    return !m_vElements.empty();
  }
  std::unique_ptr<IMixerSession> OpenSession();
  // A copy of the first element of this name; false when there is none.
  bool GetElement(const std::string& sName, SElement& element, int iOccurrence = 0) const
      EXCLUDES(m_mtxState);
  // Makes every element of this name refuse volume writes (tests).
  void RefuseVolume(const std::string& sName) EXCLUDES(m_mtxState);

 private:
  friend class CModelSession;
  const int m_iHWVersion;
  mutable CMutualExclusion m_mtxState;
  std::vector<SElement> m_vElements GUARDED_BY(m_mtxState);
};

// Opens alsa-lib's simple mixer of the card; null, with the failing step's
// text ("Failed to open mixer on %s (%s)" ...) in sFailure, when it does not
// open, attach, register or load.
std::unique_ptr<IMixerSession> OpenAlsaMixer(const char* szCard, std::string& sFailure);

// An ALSA error number's text.
std::string MixerErrorText(int iError);

}  // namespace plat

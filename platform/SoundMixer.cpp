/*
 * Gives one index-based view of a sound card's mixer elements, backed either by alsa-lib or by an
 * in-memory codec model. OpenAlsaMixer walks alsa-lib's setup steps and hands the mixer to a
 * session that closes it on destruction. The codec model builds its element list from a hardware
 * version, and its sessions read and change that list under the model's mutex. In both, an index
 * is a position in a list taken when the session or model is built, and the accessors use it
 * unchecked, so callers must stay below GetCount.
 */
#include "platform/SoundMixer.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdio>

namespace plat {

std::string MixerErrorText(int iError) { return snd_strerror(iError); }

// ---- alsa-lib ---------------------------------------------------------------------------------

namespace {

// Channel 0 is the left one and every other number the right.
snd_mixer_selem_channel_id_t Channel(int iChannel) {
  return iChannel == 0 ? SND_MIXER_SCHN_FRONT_LEFT : SND_MIXER_SCHN_FRONT_RIGHT;
}

// Owns the mixer handle. The element pointers belong to that handle and are valid until it is
// closed, so copying is deleted.
class CAlsaMixer final : public IMixerSession {
 public:
  // The elements are listed once, which fixes the meaning of each index for the session. The mixer
  // must already be loaded, or the list is empty.
  explicit CAlsaMixer(snd_mixer_t* pMixer) : m_pMixer(pMixer) {
    for (snd_mixer_elem_t* p = snd_mixer_first_elem(pMixer); p; p = snd_mixer_elem_next(p))
      m_vElements.push_back(p);
  }
  ~CAlsaMixer() override { snd_mixer_close(m_pMixer); }
  CAlsaMixer(const CAlsaMixer&) = delete;
  CAlsaMixer& operator=(const CAlsaMixer&) = delete;

  int GetCount() const override { return static_cast<int>(m_vElements.size()); }
  std::string GetName(int i) const override { return snd_mixer_selem_get_name(E(i)); }
  bool IsActive(int i) const override { return snd_mixer_selem_is_active(E(i)) != 0; }
  bool HasSwitch(int i, bool bCapture) const override {
    return (bCapture ? snd_mixer_selem_has_capture_switch(E(i)) : snd_mixer_selem_has_playback_switch(E(i))) != 0;
  }
  bool HasVolume(int i, bool bCapture) const override {
    return (bCapture ? snd_mixer_selem_has_capture_volume(E(i)) : snd_mixer_selem_has_playback_volume(E(i))) != 0;
  }
  bool IsEnumerated(int i) const override { return snd_mixer_selem_is_enumerated(E(i)) != 0; }
  bool HasChannel(int i, bool bCapture, int iChannel) const override {
    return (bCapture ? snd_mixer_selem_has_capture_channel(E(i), Channel(iChannel))
                     : snd_mixer_selem_has_playback_channel(E(i), Channel(iChannel))) != 0;
  }
  int SetSwitchAll(int i, bool bCapture, int iValue) override {
    return bCapture ? snd_mixer_selem_set_capture_switch_all(E(i), iValue)
                    : snd_mixer_selem_set_playback_switch_all(E(i), iValue);
  }
  int GetEnumItemName(int i, int iItem, std::string& sName) const override {
    if (iItem < 0) return -EINVAL;
    // Room for 100 characters and the terminator, the same limit the model applies to its item
    // names.
    char szName[101];
    const int iResult = snd_mixer_selem_get_enum_item_name(E(i), static_cast<unsigned>(iItem), sizeof(szName), szName);
    if (iResult < 0) return iResult;
    // A name that fills the buffer may come without a terminator, so one is forced.
    szName[sizeof(szName) - 1] = 0;
    sName = szName;
    return 0;
  }
  int SetEnumItem(int i, int iChannel, int iItem) override {
    return snd_mixer_selem_set_enum_item(E(i), Channel(iChannel), static_cast<unsigned>(iItem));
  }
  int GetVolumeRange(int i, bool bCapture, long& lMin, long& lMax) const override {
    return bCapture ? snd_mixer_selem_get_capture_volume_range(E(i), &lMin, &lMax)
                    : snd_mixer_selem_get_playback_volume_range(E(i), &lMin, &lMax);
  }
  int GetVolume(int i, bool bCapture, int iChannel, long& lValue) const override {
    return bCapture ? snd_mixer_selem_get_capture_volume(E(i), Channel(iChannel), &lValue)
                    : snd_mixer_selem_get_playback_volume(E(i), Channel(iChannel), &lValue);
  }
  int SetVolume(int i, bool bCapture, int iChannel, long lValue) override {
    return bCapture ? snd_mixer_selem_set_capture_volume(E(i), Channel(iChannel), lValue)
                    : snd_mixer_selem_set_playback_volume(E(i), Channel(iChannel), lValue);
  }
  int GetSwitch(int i, bool bCapture, int iChannel, int& iValue) const override {
    return bCapture ? snd_mixer_selem_get_capture_switch(E(i), Channel(iChannel), &iValue)
                    : snd_mixer_selem_get_playback_switch(E(i), Channel(iChannel), &iValue);
  }
  int GetEnumItem(int i, int iChannel, int& iItem) const override {
    // alsa-lib wants an unsigned here; the local also leaves iItem unchanged on failure.
    unsigned int uItem = 0;
    const int iResult = snd_mixer_selem_get_enum_item(E(i), Channel(iChannel), &uItem);
    if (iResult < 0) return iResult;
    iItem = static_cast<int>(uItem);
    return 0;
  }

 private:
  // No range check: i must be from 0 to GetCount() - 1.
  snd_mixer_elem_t* E(int i) const { return m_vElements[static_cast<size_t>(i)]; }
  snd_mixer_t* const m_pMixer;
  std::vector<snd_mixer_elem_t*> m_vElements;
};

// Failure("attach", "hw:0", -2) gives "Failed to attach mixer on hw:0 (No such file or
// directory)". Text beyond 255 characters is cut.
std::string Failure(const char* szStep, const char* szCard, int iError) {
  char szText[256];
  std::snprintf(szText, sizeof(szText), "Failed to %s mixer on %s (%s)", szStep, szCard, snd_strerror(iError));
  return szText;
}

}  // namespace

std::unique_ptr<IMixerSession> OpenAlsaMixer(const char* szCard, std::string& sFailure) {
  snd_mixer_t* pMixer = nullptr;
  int iError = snd_mixer_open(&pMixer, 0);
  if (iError < 0) {
    sFailure = Failure("open", szCard, iError);
    return nullptr;
  }
  const char* szStep = nullptr;
  // The order matters: the card must be attached and the simple element class registered before
  // the load, which creates the elements. The chain stops at the first failure, leaving its code
  // in iError and its name in szStep.
  if ((iError = snd_mixer_attach(pMixer, szCard)) < 0) {
    szStep = "attach";
  } else if ((iError = snd_mixer_selem_register(pMixer, nullptr, nullptr)) < 0) {
    szStep = "register";
  } else if ((iError = snd_mixer_load(pMixer)) < 0) {
    szStep = "load";
  }
  if (szStep) {
    sFailure = Failure(szStep, szCard, iError);
    // No session exists yet to close the mixer, so it is closed here.
    snd_mixer_close(pMixer);
    return nullptr;
  }
  return std::unique_ptr<IMixerSession>(new CAlsaMixer(pMixer));
}

// ---- The codec model ----------------------------------------------------------------------------

namespace {

using SElement = CCodecMixerModel::SElement;

// A single-channel element, so only channel 0 exists, with the switch on the side bCapture names.
SElement Switch(const char* szName, bool bCapture = false) {
  SElement e;
  e.m_sName = szName;
  (bCapture ? e.m_bCaptureSwitch : e.m_bPlaybackSwitch) = true;
  e.m_bStereo = false;
  return e;
}

SElement Volume(const char* szName, long lMin, long lMax, bool bStereo = true, bool bCapture = false) {
  SElement e;
  e.m_sName = szName;
  (bCapture ? e.m_bCaptureVolume : e.m_bPlaybackVolume) = true;
  e.m_bStereo = bStereo;
  e.m_lMin = lMin;
  e.m_lMax = lMax;
  // Both channels start at the minimum, not at 0, which matters for a range such as -10239..0.
  e.m_alVolume[0] = e.m_alVolume[1] = lMin;
  return e;
}

SElement Enum(const char* szName, std::vector<std::string> vItems) {
  SElement e;
  e.m_sName = szName;
  // A non-empty item list is what marks an element as enumerated. It has one selection, reached
  // through channel 0.
  e.m_vItems = std::move(vItems);
  e.m_bStereo = false;
  return e;
}

bool In(int v, std::initializer_list<int> list) {
  for (int i : list)
    if (i == v) return true;
  return false;
}

// The list grows with the version. An unlisted one such as 6 has no elements. Versions 4 and 11
// get the six common ones, version 1 adds "Mono DAC" for seven, 2 and 3 add the ten line and
// Class-D ones for 16, and the headphone versions have 20. Indices therefore differ between
// versions, and elements are better found by name.
std::vector<SElement> ModelElements(int v) {
  std::vector<SElement> vElements;
  if (!In(v, {1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13})) return vElements;
  // The one capture element: a stereo volume that also carries a capture switch.
  SElement pga = Volume("PGA", 0, 127, true, true);
  pga.m_bCaptureSwitch = true;
  vElements.push_back(pga);
  vElements.push_back(Switch("AGC"));
  vElements.push_back(Switch("Left PGA Mixer Mic3L"));
  vElements.push_back(Switch("Right PGA Mixer Mic3R"));
  vElements.push_back(Switch("Left PGA Mixer Line1L"));
  vElements.push_back(Switch("Right PGA Mixer Line1R"));
  if (v == 1) {
    vElements.push_back(Volume("Mono DAC", 0, 127, false));
    return vElements;
  }
  const bool bHeadphone = In(v, {5, 7, 8, 9, 12, 13});
  // Versions 4 and 11 end here, with the common elements only.
  if (!bHeadphone && !In(v, {2, 3})) return vElements;
  if (bHeadphone) {
    vElements.push_back(Switch("Left DAC_L1 Mixer HP"));
    vElements.push_back(Switch("Right DAC_R1 Mixer HP"));
    SElement hp = Volume("HP DAC", -10239, 0);
    hp.m_bPlaybackSwitch = true;
    vElements.push_back(hp);
    vElements.push_back(Volume("HPOut", 0, 9));
  }
  vElements.push_back(Switch("Class-D Mixer Left"));
  vElements.push_back(Switch("Class-D Mixer Right"));
  vElements.push_back(Enum("Left DAC Mux", {"DAC_L1", "DAC_L3", "DAC_L2"}));
  vElements.push_back(Enum("Right DAC Mux", {"DAC_R1", "DAC_R3", "DAC_R2"}));
  vElements.push_back(Volume("Line DAC", 0, 127));
  vElements.push_back(Volume("LineL", 0, 9, false));
  vElements.push_back(Volume("LineR", 0, 9, false));
  vElements.push_back(Volume("Class-D Left", 0, 3, false));
  vElements.push_back(Volume("Class-D Right", 0, 3, false));
  vElements.push_back(Volume("PCM", 0, 65535));
  return vElements;
}

}  // namespace

// Holds only a reference, so the model must outlive its sessions. The settings are kept in the
// model: two sessions see each other's changes, and values stay after a session is closed.
class CModelSession final : public IMixerSession {
 public:
  explicit CModelSession(CCodecMixerModel& model) : m_Model(model) {}

  int GetCount() const override {
    CMutexProtection lock(m_Model.m_mtxState);
    return static_cast<int>(m_Model.m_vElements.size());
  }
  // Like the other queries, this works on a copy taken under the lock, so nothing refers into the
  // model afterwards.
  std::string GetName(int i) const override { return Copy(i).m_sName; }
  bool IsActive(int) const override { return true; }
  bool HasSwitch(int i, bool bCapture) const override {
    const SElement e = Copy(i);
    return bCapture ? e.m_bCaptureSwitch : e.m_bPlaybackSwitch;
  }
  bool HasVolume(int i, bool bCapture) const override {
    const SElement e = Copy(i);
    return bCapture ? e.m_bCaptureVolume : e.m_bPlaybackVolume;
  }
  bool IsEnumerated(int i) const override { return !Copy(i).m_vItems.empty(); }
  bool HasChannel(int i, bool bCapture, int iChannel) const override {
    const SElement e = Copy(i);
    // Enumerated elements count as playback. "PGA" has capture channels 0 and 1 but no playback
    // channel, while the mono "AGC" has playback channel 0 only.
    const bool bKind = bCapture ? (e.m_bCaptureVolume || e.m_bCaptureSwitch)
                                : (e.m_bPlaybackVolume || e.m_bPlaybackSwitch || !e.m_vItems.empty());
    return bKind && (iChannel == 0 || (iChannel == 1 && e.m_bStereo));
  }
  int SetSwitchAll(int i, bool bCapture, int iValue) override {
    CMutexProtection lock(m_Model.m_mtxState);
    SElement& e = At(i);
    if (!(bCapture ? e.m_bCaptureSwitch : e.m_bPlaybackSwitch)) return -EINVAL;
    // One value serves both channels, and any nonzero iValue is stored as 1.
    e.m_iSwitch = iValue ? 1 : 0;
    return 0;
  }
  int GetEnumItemName(int i, int iItem, std::string& sName) const override {
    const SElement e = Copy(i);
    if (iItem < 0 || static_cast<size_t>(iItem) >= e.m_vItems.size()) return -EINVAL;
    // Cut to 100 characters, as many as the alsa-lib session can return.
    sName = e.m_vItems[static_cast<size_t>(iItem)].substr(0, 100);
    return 0;
  }
  int SetEnumItem(int i, int iChannel, int iItem) override {
    CMutexProtection lock(m_Model.m_mtxState);
    SElement& e = At(i);
    // An element without items has size 0, so this test refuses it for any iItem.
    if (iChannel != 0 || iItem < 0 || static_cast<size_t>(iItem) >= e.m_vItems.size()) return -EINVAL;
    e.m_iItem = iItem;
    return 0;
  }
  int GetSwitch(int i, bool bCapture, int iChannel, int& iValue) const override {
    const SElement e = Copy(i);
    // HasChannel takes the lock itself. Copy has already released it, so the two do not nest.
    if (!(bCapture ? e.m_bCaptureSwitch : e.m_bPlaybackSwitch) || !HasChannel(i, bCapture, iChannel)) return -EINVAL;
    iValue = e.m_iSwitch;
    return 0;
  }
  int GetEnumItem(int i, int iChannel, int& iItem) const override {
    const SElement e = Copy(i);
    // The model keeps one item for the element: channel 0 only.
    if (e.m_vItems.empty() || iChannel != 0) return -EINVAL;
    iItem = e.m_iItem;
    return 0;
  }
  int GetVolumeRange(int i, bool bCapture, long& lMin, long& lMax) const override {
    const SElement e = Copy(i);
    if (!(bCapture ? e.m_bCaptureVolume : e.m_bPlaybackVolume)) return -EINVAL;
    lMin = e.m_lMin;
    lMax = e.m_lMax;
    return 0;
  }
  int GetVolume(int i, bool bCapture, int iChannel, long& lValue) const override {
    // HasChannel also accepts an element with only a switch, so HasVolume is asked as well.
    // Passing HasChannel limits iChannel to 0 or 1, the valid indices of m_alVolume.
    if (!HasChannel(i, bCapture, iChannel) || !HasVolume(i, bCapture)) return -EINVAL;
    lValue = Copy(i).m_alVolume[iChannel];
    return 0;
  }
  int SetVolume(int i, bool bCapture, int iChannel, long lValue) override {
    // Tested before locking, because both calls take the same mutex. No setter of a session
    // changes what they test, so the answer still holds once the lock is taken.
    if (!HasChannel(i, bCapture, iChannel) || !HasVolume(i, bCapture)) return -EINVAL;
    CMutexProtection lock(m_Model.m_mtxState);
    SElement& e = At(i);
    // Set through RefuseVolume to imitate a failing device. It comes before the range test, so
    // even an out-of-range value gives -EIO here.
    if (e.m_bRefuseVolume) return -EIO;
    // Values outside the range are refused, not clamped: 128 on "Line DAC" (0..127) gives -EINVAL
    // and leaves the old volume.
    if (lValue < e.m_lMin || lValue > e.m_lMax) return -EINVAL;
    e.m_alVolume[iChannel] = lValue;
    return 0;
  }

 private:
  // Returned by value because the reference from At may be used only while the lock is held.
  SElement Copy(int i) const {
    CMutexProtection lock(m_Model.m_mtxState);
    return At(i);
  }
  // The lock must be held by the caller for as long as the reference is used. The index is not
  // checked.
  SElement& At(int i) const REQUIRES(m_Model.m_mtxState) {
    return m_Model.m_vElements[static_cast<size_t>(i)];
  }
  CCodecMixerModel& m_Model;
};

CCodecMixerModel::CCodecMixerModel(int iHWVersion) : m_iHWVersion(iHWVersion) {
  CMutexProtection lock(m_mtxState);
  m_vElements = ModelElements(iHWVersion);
}

// Each call makes a separate session on the same state; the caller owns it.
std::unique_ptr<IMixerSession> CCodecMixerModel::OpenSession() {
  return std::unique_ptr<IMixerSession>(new CModelSession(*this));
}

// iOccurrence counts from 0 among the elements of that name. Asking for 1 when only one matches
// gives false and leaves element unchanged. The result is a copy, so later changes do not show in
// it.
bool CCodecMixerModel::GetElement(const std::string& sName, SElement& element, int iOccurrence) const {
  CMutexProtection lock(m_mtxState);
  for (const SElement& e : m_vElements) {
    if (e.m_sName != sName) continue;
    if (iOccurrence-- == 0) {
      element = e;
      return true;
    }
  }
  return false;
}

// Marks every element of that name, and a name not found does nothing. Sessions already open are
// affected too, since SetVolume looks at the flag on each call.
void CCodecMixerModel::RefuseVolume(const std::string& sName) {
  CMutexProtection lock(m_mtxState);
  for (SElement& e : m_vElements)
    if (e.m_sName == sName) e.m_bRefuseVolume = true;
}

}  // namespace plat

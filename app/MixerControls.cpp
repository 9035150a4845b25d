/*
 * Turns a control number and its text value into settings on named mixer elements.
 * SetAudioControlValue and SetAudioOutControlValue parse the text as a switch state or a volume
 * and pick the element names, the latter by hardware version as well. They then go through
 * EnableMixerSwitch or SetMixerVolume, each of which opens its own mixer session, walks the
 * elements by index and reports how many settings it counted. No state is kept between calls, so a
 * control that touches several elements opens the mixer several times.
 */
#include "app/MixerControls.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/Numbers.h"
#include "core/TextLogger.h"

namespace board {

namespace {

bool IsOneOf(int v, std::initializer_list<int> list) { return std::find(list.begin(), list.end(), v) != list.end(); }

}  // namespace

// Stops at the first active element that has the exact name and the wanted capability. iValue is
// the switch state for playback and capture, but the item index for an enumerated element.
int EnableMixerSwitch(const MixerOpener& fnOpen, EMixerElementID eKind, const char* szName, int iValue) {
  const std::string sName = szName ? szName : "";
  std::unique_ptr<plat::IMixerSession> pMixer = fnOpen();
  if (!pMixer) return 0;
  const int n = pMixer->GetCount();
  for (int i = 0; i < n; ++i) {
    // A null szName has become an empty string, which here matches only an element whose name is
    // empty; SetMixerVolume instead takes an empty name as every element.
    if (!pMixer->IsActive(i) || pMixer->GetName(i) != sName) continue;
    // An element of the right name without a playback switch falls through all three tests, and
    // the search goes on to the next index.
    if (eKind == MEID_PLAYBACK && pMixer->HasSwitch(i, false)) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Setting playback mixer element \"%s\" to %d", sName.c_str(), iValue);
      (void)pMixer->SetSwitchAll(i, false, iValue);
      return 1;
    }
    if (eKind == MEID_CAPTURE && pMixer->HasSwitch(i, true)) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Setting capture mixer element \"%s\" to %d", sName.c_str(), iValue);
      (void)pMixer->SetSwitchAll(i, true, iValue);
      return 1;
    }
    if (eKind == MEID_ENUMERATED && pMixer->IsEnumerated(i)) {
      std::string sItem;
      // Fetching the item's name also checks the index: an item the element does not have gives a
      // negative result, and a later element of the same name may still match.
      if (pMixer->GetEnumItemName(i, iValue, sItem) < 0) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Invalid enum value %d for mixer element \"%s\"", iValue, sName.c_str());
        continue;
      }
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Setting enumerated mixer element \"%s\" to %s", sName.c_str(), sItem.c_str());
      (void)pMixer->SetEnumItem(i, 0, iValue);
      return 1;
    }
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Could not find switch %s.", sName.c_str());
  return 0;
}

long ScaleVolume(unsigned short usValue, long lMin, long lMax) {
  const long long llValue = usValue;
  // The subtraction is done in long long, since lMax - lMin could overflow a 32-bit long.
  const long long llSpan = static_cast<long long>(lMax) - lMin;
  // The extra llValue lets full scale reach the maximum. For the range 0..118, 65535 x 119 >> 16
  // is 118, where 65535 x 118 >> 16 would stop at 117; 32768 gives 59.
  return static_cast<long>(lMin + ((llValue * llSpan + llValue) >> 16));
}

unsigned short VolumeOfText(const std::wstring& wsValue) {
  const int64_t llValue = mu::StringToInt64(wsValue);
  // Clamping comes before the narrowing cast: "70000" becomes 65535, while the cast alone would
  // give 4464.
  return static_cast<unsigned short>(std::min<int64_t>(65535, std::max<int64_t>(0, llValue)));
}

int SetMixerVolume(const MixerOpener& fnOpen, EMixerElementID eKind, const char* szName,
                   unsigned short usValue) {
  const bool bCapture = eKind == MEID_CAPTURE;
  // Enumerated elements carry no volume here, so they are turned away before a mixer is opened.
  if (eKind != MEID_CAPTURE && eKind != MEID_PLAYBACK) return 0;
  const std::string sName = szName ? szName : "";
  std::unique_ptr<plat::IMixerSession> pMixer = fnOpen();
  if (!pMixer) return 0;
  const char* szKind = bCapture ? "capture" : "playback";
  int iSet = 0;
  const int n = pMixer->GetCount();
  for (int i = 0; i < n; ++i) {
    if (!pMixer->IsActive(i)) continue;
    const std::string sElement = pMixer->GetName(i);
    if (!sName.empty() && sElement != sName) continue;
    if (!pMixer->HasVolume(i, bCapture)) continue;
    long lMin = 0;
    long lMax = 0;
    // Raw volume limits differ between elements, so the range is read and the value scaled anew
    // for each one.
    if (pMixer->GetVolumeRange(i, bCapture, lMin, lMax) < 0) continue;
    const long lNew = ScaleVolume(usValue, lMin, lMax);
    // Channel 0 is left and 1 is right. An element with both adds 2 to the result, and one with
    // only a single channel adds 1.
    for (int iChannel = 0; iChannel < 2; ++iChannel) {
      if (!pMixer->HasChannel(i, bCapture, iChannel)) continue;
      const char* szSide = iChannel == 0 ? "left" : "right";
      long lOld = 0;
      (void)pMixer->GetVolume(i, bCapture, iChannel, lOld);
      if (bCapture) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Setting front %s capture volume of %s from %ld to %ld (%ld..%ld).", szSide, sElement.c_str(), lOld,
            lNew, lMin, lMax);
      } else {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Setting front %s playback volume of %s to %ld (%ld..%ld).", szSide, sElement.c_str(), lNew, lMin,
            lMax);
      }
      const int iError = pMixer->SetVolume(i, bCapture, iChannel, lNew);
      // A failed write puts the level read beforehand back and leaves this channel out of the
      // count; the remaining channels and elements are still handled.
      if (iError < 0) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to set front %s %s volume of %s to %ld: (%d) %s", szSide, szKind, sElement.c_str(), lNew,
            iError, plat::MixerErrorText(iError).c_str());
        (void)pMixer->SetVolume(i, bCapture, iChannel, lOld);
        continue;
      }
      ++iSet;
    }
  }
  return iSet;
}

bool SetAudioControlValue(const MixerOpener& fnOpen, int iControl, const std::wstring& wsValue) {
  const bool b = mu::StringToBool(wsValue);
  switch (iControl) {
    case 0:
      // The same text is read as a number here and as a boolean for the switches below; the count
      // becomes true when at least one channel was set.
      return SetMixerVolume(fnOpen, MEID_CAPTURE, "PGA", VolumeOfText(wsValue)) > 0;
    case 1:
      return EnableMixerSwitch(fnOpen, MEID_PLAYBACK, "AGC", b) > 0;
    case 2:
      return EnableMixerSwitch(fnOpen, MEID_PLAYBACK, "Left PGA Mixer Mic3L", b) > 0;
    case 3:
      return EnableMixerSwitch(fnOpen, MEID_PLAYBACK, "Right PGA Mixer Mic3R", b) > 0;
    default:
      return false;
  }
}

bool SetAudioOutControlValue(const MixerOpener& fnOpen, int v, int iControl, const std::wstring& wsValue) {
  const bool b = mu::StringToBool(wsValue);
  const unsigned short usVolume = VolumeOfText(wsValue);
  // These three helpers fix the element kind, so the tables below hold just names and values. Each
  // returns a count that can be summed.
  auto sw = [&](const char* szName, int iValue) { return EnableMixerSwitch(fnOpen, MEID_PLAYBACK, szName, iValue); };
  auto item = [&](const char* szName, int iItem) { return EnableMixerSwitch(fnOpen, MEID_ENUMERATED, szName, iItem); };
  auto vol = [&](const char* szName, unsigned short us) { return SetMixerVolume(fnOpen, MEID_PLAYBACK, szName, us); };
  int iSum = 0;
  if (IsOneOf(v, {5, 7, 8, 9, 12, 13})) {
    switch (iControl) {
      case 0:
        // The calls are added and not joined with ||, which would stop after a successful left
        // side and leave the right side unset.
        iSum = sw("Left DAC_L1 Mixer HP", b) + sw("Right DAC_R1 Mixer HP", b);
        break;
      case 1:
        iSum = vol("HP DAC", usVolume);
        break;
      case 2:
        iSum = sw("HP DAC", b);
        break;
      case 3:
        iSum = vol("HPOut", usVolume);
        break;
      case 4: {
        // This control moves a whole signal path at once. On sets both mixer switches, item 1 of
        // both muxes and the three line volumes to 65535; off clears the switches, selects item 2
        // and sets those volumes to 0.
        const unsigned short usLine = b ? 65535 : 0;
        iSum = sw("Class-D Mixer Left", b) + sw("Class-D Mixer Right", b) + item("Left DAC Mux", b ? 1 : 2) +
               item("Right DAC Mux", b ? 1 : 2) + vol("Line DAC", usLine) + vol("LineL", usLine) +
               vol("LineR", usLine);
        break;
      }
      case 5:
        iSum = vol("Class-D Left", usVolume) + vol("Class-D Right", usVolume);
        break;
      case 6:
        iSum = vol("PCM", usVolume);
        break;
      default:
        break;
    }
  } else if (IsOneOf(v, {2, 3})) {
    // Control numbers are not shared between the version groups: 1 is the "Class-D" volume pair
    // here but the "HP DAC" volume in the group above.
    switch (iControl) {
      case 0:
        iSum = sw("Class-D Mixer Left", b) + sw("Class-D Mixer Right", b);
        break;
      case 1:
        iSum = vol("Class-D Left", usVolume) + vol("Class-D Right", usVolume);
        break;
      case 2:
        iSum = vol("Line DAC", usVolume);
        break;
      case 3:
        iSum = vol("LineL", usVolume) + vol("LineR", usVolume);
        break;
      case 4:
        iSum = vol("PCM", usVolume);
        break;
      default:
        break;
    }
  } else if (v == 1 && iControl == 0) {
    iSum = vol("Mono DAC", usVolume);
  }
  // A version or control outside the tables leaves the sum at 0 and gives false; otherwise one
  // successful setting is enough for true.
  return iSum > 0;
}

}  // namespace board

// The board's audio controls on the sound codec's mixer: switches,
// enumerated items and volumes of named simple elements, and the table
// that maps each audio and audio-out control onto the element names of the
// board's codec by hardware version. The mixer is opened for each call
// through the opener given (alsa-lib's "hw:0", or the codec model).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/SoundMixer.h"

namespace board {

// Which side of an element an operation addresses.
enum EMixerElementID { MEID_CAPTURE = 1, MEID_PLAYBACK = 2, MEID_ENUMERATED = 3 };

// Opens a mixer session; null when it does not open (the opener logs why).
using MixerOpener = std::function<std::unique_ptr<plat::IMixerSession>()>;

// 1 when an element of exactly this name was set, else 0.
int EnableMixerSwitch(const MixerOpener& fnOpen, EMixerElementID eKind, const char* szName, int iValue);
// The number of channel volumes set; a null or empty name matches every element.
int SetMixerVolume(const MixerOpener& fnOpen, EMixerElementID eKind, const char* szName,
                   unsigned short usValue);

// min + ((value x (max - min) + value) >> 16) in 64 bits: 0 gives min,
// 65535 gives max, whatever the range.
long ScaleVolume(unsigned short usValue, long lMin, long lMax);
// A control's volume text as 0..65535 (clamped, never wrapped).
unsigned short VolumeOfText(const std::wstring& wsValue);

bool SetAudioControlValue(const MixerOpener& fnOpen, int iControl, const std::wstring& wsValue);
// Versions without audio-out controls return false without opening the mixer.
bool SetAudioOutControlValue(const MixerOpener& fnOpen, int iHWVersion, int iControl,
                             const std::wstring& wsValue);

}  // namespace board

// Opening the unit's PCM devices. On the board alsa-lib's own configuration
// serves "plughw:0,0". A machine without a sound card (none listed in the
// unit root's /proc/asound/cards) gets a configuration of the unit's own,
// "/etc/velmarix/platform/asound.conf" under the root, written when absent:
// there "plughw:0,0" captures from a raw file and plays into one, over the
// null device, so the sound path runs for real without hardware. The file
// is read at every open, so a person (or a test) may replace it with other
// definitions of "plughw".
#pragma once

#include <alsa/asoundlib.h>

#include <string>

namespace plat {

// The stand-in's files, fixed paths of the unit (map them with mu::UnitPath):
// its configuration, the raw PCM capture reads (in the format the capture
// asked for: little-endian signed samples, interleaved) and the raw PCM
// playback writes (truncated at each playback open).
extern const char* const kSoundStandInConfig;
extern const char* const kSoundStandInCapture;
extern const char* const kSoundStandInPlayback;

// True when the unit root's /proc/asound/cards names at least one card.
bool HasSoundCard();

// The configuration text the stand-in writes, for these absolute capture
// and playback paths.
std::string MakeSoundStandInConfig(const std::string& sCaptureFile, const std::string& sPlaybackFile);

// snd_pcm_open on the board's configuration, or on the stand-in's when there
// is no card (written first when missing, with an empty capture file). The
// result is snd_pcm_open's: 0, or a negative error code (snd_strerror) with
// *ppPcm untouched. Close the handle with CloseSoundPcm.
int OpenSoundPcm(snd_pcm_t** ppPcm, const char* szName, snd_pcm_stream_t eStream, int iMode);
// snd_pcm_readi; on the stand-in's capture it returns only when the frames
// read are due at the capture's rate on the monotonic clock, as a card's
// would (the stand-in's null device hands them over at once). A reader later
// than the capture buffer holds loses that backlog, as on an overrun, rather
// than getting it in a burst. The result is snd_pcm_readi's.
snd_pcm_sframes_t ReadSoundPcm(snd_pcm_t* pPcm, void* pBuffer, snd_pcm_uframes_t uFrames);
// snd_pcm_close, then frees the configuration the handle was opened with.
int CloseSoundPcm(snd_pcm_t* pPcm);

}  // namespace plat

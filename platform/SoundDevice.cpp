// The choice between the board's ALSA configuration and the stand-in's, and
// the stand-in's configuration file.
#include "platform/SoundDevice.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "core/Locks.h"
#include "core/UnitPaths.h"

namespace plat {

const char* const kSoundStandInConfig = "/etc/velmarix/platform/asound.conf";
const char* const kSoundStandInCapture = "/var/lib/vrx-platform/sound/capture.raw";
const char* const kSoundStandInPlayback = "/var/lib/vrx-platform/sound/playback.raw";

namespace {

// Where the stand-in's capture clock stands: the monotonic time its current
// run started and the frames handed over since.
struct SCapturePace {
  // While false, the next AdvanceCapturePace takes the current time as the start.
  bool bStarted = false;
  unsigned long long ullStartUs = 0;
  // Counted from the start of the run, so each due time is computed from the total and rounding
  // does not add up from read to read.
  unsigned long long ullFrames = 0;
};

// A stand-in handle: its configuration (alsa-lib may refer to it while the
// PCM is open, so it is freed with the handle) and its capture clock.
struct SStandInPcm {
  snd_config_t* pConfig = nullptr;
  bool bCapture = false;
  SCapturePace pace;
};

struct SOpenConfigs {
  CMutualExclusion mutex;
  std::map<snd_pcm_t*, SStandInPcm> mapConfigs GUARDED_BY(mutex);
};

SOpenConfigs& OpenConfigs() {
  // Never deleted, so a stream closed while static objects are being destroyed still finds the map
  // and its mutex.
  static SOpenConfigs* s_pConfigs = new SOpenConfigs;  // process lifetime
  return *s_pConfigs;
}

// A path as an ALSA configuration string.
std::string Quoted(const std::string& s) {
  // Quotes and backslashes in the path get a backslash before them, so a"b becomes "a\"b" and does
  // not end the string early.
  std::string sOut = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') sOut += '\\';
    sOut += c;
  }
  return sOut + "\"";
}

// Creates every folder above the file; true when the last one exists.
bool MakeSoundParentFolders(const std::string& sFile) {
  // The search starts at 1 to pass over the root slash. For "/a/b/c.raw" it makes "/a" and then
  // "/a/b"; the part after the last slash is the file and is left alone. A folder that already
  // exists is fine.
  for (size_t pos = sFile.find('/', 1); pos != std::string::npos; pos = sFile.find('/', pos + 1)) {
    const std::string sDir = sFile.substr(0, pos);
    if (::mkdir(sDir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool WriteWholeFile(const std::string& sPath, const std::string& sText) {
  if (!MakeSoundParentFolders(sPath)) return false;
  // Written aside and renamed, so another open does not load a half-written configuration. The
  // inner block closes the stream before the rename.
  const std::string sTemp = sPath + ".new";
  {
    std::ofstream out(sTemp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << sText;
    // Flushed explicitly because the destructor would hide a write error, and the rename would
    // then put a cut-off file in place.
    if (!out.flush()) return false;
  }
  return std::rename(sTemp.c_str(), sPath.c_str()) == 0;
}

bool FileExists(const std::string& sPath) {
  struct stat st;
  return ::stat(sPath.c_str(), &st) == 0;
}

// The stand-in's configuration, written (with an empty capture file) when
// missing; 0 or a negative error.
int LoadStandInConfig(snd_config_t** ppConfig) {
  const std::string sConfig = mu::UnitPath(std::string(kSoundStandInConfig));
  const std::string sCapture = mu::UnitPath(std::string(kSoundStandInCapture));
  const std::string sPlayback = mu::UnitPath(std::string(kSoundStandInPlayback));
  // Existing files are left as they are, so an edited configuration or a prepared capture file
  // stays in use.
  if (!FileExists(sConfig) && !WriteWholeFile(sConfig, MakeSoundStandInConfig(sCapture, sPlayback)))
    return -EIO;
  if (!FileExists(sCapture) && !WriteWholeFile(sCapture, std::string())) return -EIO;
  // Only the folders: the file PCM creates the playback file itself at open, but not the path to
  // it.
  if (!MakeSoundParentFolders(sPlayback)) return -EIO;

  snd_config_t* pConfig = nullptr;
  // An empty tree, filled from this one file, so the machine's own ALSA configuration has no say
  // in what "plughw" means here.
  int iResult = snd_config_top(&pConfig);
  if (iResult < 0) return iResult;
  snd_input_t* pInput = nullptr;
  iResult = snd_input_stdio_open(&pInput, sConfig.c_str(), "r");
  if (iResult >= 0) {
    iResult = snd_config_load(pConfig, pInput);
    snd_input_close(pInput);
  }
  // Covers a failed open and a failed load alike. The caller gets the tree, and the duty to free
  // it, only on success.
  if (iResult < 0) {
    snd_config_delete(pConfig);
    return iResult;
  }
  *ppConfig = pConfig;
  return 0;
}

unsigned long long MonotonicMicroseconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL + static_cast<unsigned long long>(ts.tv_nsec) / 1000;
}

void SleepUntilMicroseconds(unsigned long long ullDueUs) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ullDueUs / 1000000ULL);
  ts.tv_nsec = static_cast<long>(ullDueUs % 1000000ULL) * 1000;
  // clock_nanosleep returns the error instead of setting errno. The time is absolute, so starting
  // again after a signal does not lengthen the wait, and a time already past returns at once.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The stand-in's clock after uFrames more at iRate, and when they are due.
// A reader later than the buffer holds loses the backlog, as on an overrun
// of a card, instead of getting it in one burst.
unsigned long long AdvanceCapturePace(SCapturePace& pace, snd_pcm_uframes_t uFrames, unsigned int uRate,
                                      snd_pcm_uframes_t uBuffer, unsigned long long ullNowUs) {
  // The lateness allowed: 4096 frames at 8000 Hz give 512000 microseconds. uRate must not be 0.
  const unsigned long long ullBufferUs = static_cast<unsigned long long>(uBuffer) * 1000000ULL / uRate;
  // At 8000 Hz with an 800-frame buffer, 1600 frames handed over were due 200000 after the start.
  // A read later than 300000 starts a new run; an earlier one continues the old run and catches
  // up.
  if (!pace.bStarted || ullNowUs > pace.ullStartUs + pace.ullFrames * 1000000ULL / uRate + ullBufferUs) {
    pace.bStarted = true;
    pace.ullStartUs = ullNowUs;
    pace.ullFrames = 0;
  }
  pace.ullFrames += uFrames;
  return pace.ullStartUs + pace.ullFrames * 1000000ULL / uRate;
}

}  // namespace

// A missing file reads as no lines and so as no card, and so does the kernel's "--- no soundcards
// ---", which starts with a dash.
bool HasSoundCard() {
  std::ifstream in(mu::UnitPath(std::string("/proc/asound/cards")));
  std::string sLine;
  while (std::getline(in, sLine)) {
    // A card's first line starts with its number: " 0 [PCH            ]: ..."
    size_t pos = sLine.find_first_not_of(' ');
    if (pos != std::string::npos && sLine[pos] >= '0' && sLine[pos] <= '9') return true;
  }
  return false;
}

// "asym" sends each direction to its own branch, and "plug" converts formats where needed. The
// null device has no data of its own: the file layer above it copies playback into a file and, for
// capture, replaces the silence with the infile's bytes. CARD and DEV are declared so that
// "plughw:0,0" parses, but nothing uses them.
std::string MakeSoundStandInConfig(const std::string& sCaptureFile, const std::string& sPlaybackFile) {
  std::ostringstream out;
  out << "# The unit's sound stand-in (no sound card): \"plughw:0,0\" captures from\n"
         "# the capture file and plays into the playback file, raw interleaved PCM in\n"
         "# the format the stream was opened with.\n"
         "pcm.plughw {\n"
         "  @args [ CARD DEV ]\n"
         "  @args.CARD { type string default \"0\" }\n"
         "  @args.DEV { type integer default 0 }\n"
         "  type asym\n"
         "  playback.pcm {\n"
         "    type plug\n"
         "    slave.pcm { type file slave.pcm { type null } file "
      << Quoted(sPlaybackFile)
      << " format \"raw\" }\n"
         "  }\n"
         "  capture.pcm {\n"
         "    type plug\n"
         "    slave.pcm { type file slave.pcm { type null } file \"/dev/null\" infile "
      << Quoted(sCaptureFile)
      << " format \"raw\" }\n"
         "  }\n"
         "}\n";
  return out.str();
}

int OpenSoundPcm(snd_pcm_t** ppPcm, const char* szName, snd_pcm_stream_t eStream, int iMode) {
  if (!ppPcm || !szName) return -EINVAL;
  // Asked at every open. A card's handle is not entered in the map, so ReadSoundPcm does not pace
  // it and CloseSoundPcm finds no configuration to free.
  if (HasSoundCard()) return snd_pcm_open(ppPcm, szName, eStream, iMode);
  snd_config_t* pConfig = nullptr;
  int iResult = LoadStandInConfig(&pConfig);
  if (iResult < 0) return iResult;
  snd_pcm_t* pPcm = nullptr;
  iResult = snd_pcm_open_lconf(&pPcm, szName, eStream, iMode, pConfig);
  if (iResult < 0) {
    snd_config_delete(pConfig);
    return iResult;
  }
  SOpenConfigs& configs = OpenConfigs();
  {
    CMutexProtection lock(configs.mutex);
    // The entry takes over pConfig, which CloseSoundPcm frees, and begins with a stopped capture
    // clock.
    SStandInPcm& entry = configs.mapConfigs[pPcm];
    entry.pConfig = pConfig;
    entry.bCapture = eStream == SND_PCM_STREAM_CAPTURE;
  }
  *ppPcm = pPcm;
  return 0;
}

// The pace is copied out under the lock, advanced on the copy and stored back. The lock is not
// held during the read or the sleep, so one waiting capture does not hold up other streams.
snd_pcm_sframes_t ReadSoundPcm(snd_pcm_t* pPcm, void* pBuffer, snd_pcm_uframes_t uFrames) {
  if (!pPcm) return -EINVAL;
  SOpenConfigs& configs = OpenConfigs();
  bool bStandIn = false;
  SCapturePace pace;
  {
    CMutexProtection lock(configs.mutex);
    auto it = configs.mapConfigs.find(pPcm);
    if (it != configs.mapConfigs.end() && it->second.bCapture) {
      bStandIn = true;
      pace = it->second.pace;
    }
  }
  // A capture not yet running (opened, or prepared after an overrun)
  // starts its clock afresh.
  const bool bRestart = bStandIn && snd_pcm_state(pPcm) == SND_PCM_STATE_PREPARED;
  // The state had to be asked before this read, because the read itself sets a prepared capture
  // running.
  const snd_pcm_sframes_t iRead = snd_pcm_readi(pPcm, pBuffer, uFrames);
  if (!bStandIn || iRead <= 0) return iRead;
  unsigned int uRate = 0;
  snd_pcm_uframes_t uBuffer = 0, uPeriod = 0;
  // With the buffer size unknown there is no allowance, and any late read starts a new run.
  if (snd_pcm_get_params(pPcm, &uBuffer, &uPeriod) < 0) uBuffer = 0;
  snd_pcm_hw_params_t* pParams = nullptr;
  if (snd_pcm_hw_params_malloc(&pParams) == 0) {
    int iDir = 0;
    if (snd_pcm_hw_params_current(pPcm, pParams) < 0 || snd_pcm_hw_params_get_rate(pParams, &uRate, &iDir) < 0)
      uRate = 0;
    snd_pcm_hw_params_free(pParams);
  }
  // Without a rate no due time can be computed, and the pace would divide by zero; the frames are
  // returned unpaced.
  if (uRate == 0) return iRead;
  if (bRestart) pace.bStarted = false;
  const unsigned long long ullDue =
      AdvanceCapturePace(pace, static_cast<snd_pcm_uframes_t>(iRead), uRate, uBuffer, MonotonicMicroseconds());
  {
    CMutexProtection lock(configs.mutex);
    // Looked up again, since the map was unlocked in between and the entry may be gone.
    auto it = configs.mapConfigs.find(pPcm);
    if (it != configs.mapConfigs.end()) it->second.pace = pace;
  }
  SleepUntilMicroseconds(ullDue);
  return iRead;
}

int CloseSoundPcm(snd_pcm_t* pPcm) {
  if (!pPcm) return -EINVAL;
  const int iResult = snd_pcm_close(pPcm);
  snd_config_t* pConfig = nullptr;
  SOpenConfigs& configs = OpenConfigs();
  {
    CMutexProtection lock(configs.mutex);
    auto it = configs.mapConfigs.find(pPcm);
    if (it != configs.mapConfigs.end()) {
      pConfig = it->second.pConfig;
      configs.mapConfigs.erase(it);
    }
  }
  // Null for a card's handle. The tree is freed after the PCM that may refer to it is closed.
  if (pConfig) snd_config_delete(pConfig);
  return iResult;
}

}  // namespace plat

// The choice between the board's ALSA configuration and the stand-in's, and
// the stand-in's configuration file.
#include "platform/SoundDevice.h"

#include <sys/stat.h>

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

// The local configurations of open handles: alsa-lib may refer to a PCM's
// configuration while it is open, so each is freed with its handle.
struct SOpenConfigs {
  CMutualExclusion mutex;
  std::map<snd_pcm_t*, snd_config_t*> mapConfigs GUARDED_BY(mutex);
};

SOpenConfigs& OpenConfigs() {
  static SOpenConfigs* s_pConfigs = new SOpenConfigs;  // process lifetime
  return *s_pConfigs;
}

// A path as an ALSA configuration string.
std::string Quoted(const std::string& s) {
  std::string sOut = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') sOut += '\\';
    sOut += c;
  }
  return sOut + "\"";
}

// Creates every folder above the file; true when the last one exists.
bool MakeSoundParentFolders(const std::string& sFile) {
  for (size_t pos = sFile.find('/', 1); pos != std::string::npos; pos = sFile.find('/', pos + 1)) {
    const std::string sDir = sFile.substr(0, pos);
    if (::mkdir(sDir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool WriteWholeFile(const std::string& sPath, const std::string& sText) {
  if (!MakeSoundParentFolders(sPath)) return false;
  const std::string sTemp = sPath + ".new";
  {
    std::ofstream out(sTemp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << sText;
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
  if (!FileExists(sConfig) && !WriteWholeFile(sConfig, MakeSoundStandInConfig(sCapture, sPlayback)))
    return -EIO;
  if (!FileExists(sCapture) && !WriteWholeFile(sCapture, std::string())) return -EIO;
  if (!MakeSoundParentFolders(sPlayback)) return -EIO;

  snd_config_t* pConfig = nullptr;
  int iResult = snd_config_top(&pConfig);
  if (iResult < 0) return iResult;
  snd_input_t* pInput = nullptr;
  iResult = snd_input_stdio_open(&pInput, sConfig.c_str(), "r");
  if (iResult >= 0) {
    iResult = snd_config_load(pConfig, pInput);
    snd_input_close(pInput);
  }
  if (iResult < 0) {
    snd_config_delete(pConfig);
    return iResult;
  }
  *ppConfig = pConfig;
  return 0;
}

}  // namespace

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
    configs.mapConfigs[pPcm] = pConfig;
  }
  *ppPcm = pPcm;
  return 0;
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
      pConfig = it->second;
      configs.mapConfigs.erase(it);
    }
  }
  if (pConfig) snd_config_delete(pConfig);
  return iResult;
}

}  // namespace plat

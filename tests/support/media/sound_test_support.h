// Test support for the sound device: the unit root's stand-in configuration
// replaced by one of the test's own (the plugin of alsa_test_plugin.cpp, or
// the stand-in's file plugin over a test's files), and the plugin's fault
// calls.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/UnitPaths.h"
#include "platform/SoundDevice.h"

namespace vrxtest {

inline void MakeFolders(const std::string& sFile) {
  for (size_t pos = sFile.find('/', 1); pos != std::string::npos; pos = sFile.find('/', pos + 1))
    ::mkdir(sFile.substr(0, pos).c_str(), 0755);
}

inline void WriteUnitFile(const std::string& sFixedPath, const std::string& sText) {
  const std::string sPath = mu::UnitPath(sFixedPath);
  MakeFolders(sPath);
  std::ofstream out(sPath, std::ios::binary | std::ios::trunc);
  out << sText;
}

inline std::string ReadUnitFile(const std::string& sFixedPath) {
  std::ifstream in(mu::UnitPath(sFixedPath), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "plughw" as the test plugin, with the given extra fields ("period_frames
// 4096", "periods 1").
inline void UseTestSoundPlugin(const std::string& sFields = "") {
  WriteUnitFile(plat::kSoundStandInConfig,
                std::string("pcm_type.vrxtest { lib \"") + VRX_ALSA_TEST_PLUGIN +
                    "\" }\n"
                    "pcm.plughw {\n  @args [ CARD DEV ]\n  @args.CARD { type string default \"0\" }\n"
                    "  @args.DEV { type integer default 0 }\n  type vrxtest\n  " +
                    sFields + "\n}\n");
}

// The plugin's exported calls (the module is loaded by alsa-lib at the first
// open; these open it themselves so a test may call them before that).
class CSoundPlugin {
 public:
  CSoundPlugin() : m_hModule(dlopen(VRX_ALSA_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL)) {
    if (!m_hModule) return;
    m_pfnInject = reinterpret_cast<void (*)(int, int)>(dlsym(m_hModule, "vrxtest_inject"));
    m_pfnReset = reinterpret_cast<void (*)()>(dlsym(m_hModule, "vrxtest_reset"));
    m_pfnCount = reinterpret_cast<long (*)(int)>(dlsym(m_hModule, "vrxtest_count"));
    if (m_pfnReset) m_pfnReset();
  }
  ~CSoundPlugin() {
    if (m_hModule) dlclose(m_hModule);
  }
  CSoundPlugin(const CSoundPlugin&) = delete;
  CSoundPlugin& operator=(const CSoundPlugin&) = delete;

  bool IsLoaded() const { return m_pfnInject && m_pfnReset && m_pfnCount; }
  enum EFault { Overrun = 1, Suspend = 2, Again = 3, Short = 4, IoError = 5 };
  void Inject(EFault eFault, int iArgument = 0) { m_pfnInject(eFault, iArgument); }
  long FramesCaptured() { return m_pfnCount(0); }
  long FramesPlayed() { return m_pfnCount(1); }
  long Prepares() { return m_pfnCount(2); }
  long Resumes() { return m_pfnCount(3); }
  long FaultsLeft() { return m_pfnCount(4); }

 private:
  void* m_hModule;
  void (*m_pfnInject)(int, int) = nullptr;
  void (*m_pfnReset)() = nullptr;
  long (*m_pfnCount)(int) = nullptr;
};

}  // namespace vrxtest

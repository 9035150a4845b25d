// The folders behind support/test_paths.h, given by the build to this file only.
#include "support/test_paths.h"

#ifndef VRX_PATH_SOURCE_DIR
#error "the build gives VRX_PATH_SOURCE_DIR"
#endif
#ifndef VRX_PATH_MEDIAUNIT
#define VRX_PATH_MEDIAUNIT ""
#endif
#ifndef VRX_PATH_ALSA_TEST_PLUGIN
#define VRX_PATH_ALSA_TEST_PLUGIN ""
#endif

namespace vrxtest {

const char* SourceDir() { return VRX_PATH_SOURCE_DIR; }
const char* TestDataDir() { return VRX_PATH_SOURCE_DIR "/tests/data"; }
const char* MediaunitPath() { return VRX_PATH_MEDIAUNIT; }
const char* AlsaTestPluginPath() { return VRX_PATH_ALSA_TEST_PLUGIN; }

}  // namespace vrxtest

// Where the tests find the tree, their data and the programs the build made.
// The folders are compiled into test_paths.cpp alone, so that every other test
// object is the same in every clone and another clone's compiler cache serves
// it. Forced into each test unit by the build (tests/CMakeLists.txt).
#pragma once

namespace vrxtest {
// The source tree's top folder.
const char* SourceDir();
// tests/data of the source tree.
const char* TestDataDir();
// The built mediaunit program ("" where the build has none).
const char* MediaunitPath();
// The tests' ALSA plugin module ("" where the build has none).
const char* AlsaTestPluginPath();
}  // namespace vrxtest

#define VRX_SOURCE_DIR (::vrxtest::SourceDir())
#define VRX_TEST_DATA_DIR (::vrxtest::TestDataDir())
#define VRX_MEDIAUNIT_PATH (::vrxtest::MediaunitPath())
#define VRX_ALSA_TEST_PLUGIN (::vrxtest::AlsaTestPluginPath())

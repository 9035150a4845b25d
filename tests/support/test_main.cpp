// Every test process runs in its own unit root and with the machine's own
// actions (restart, clock, mount, programs) replaced by a recorder.
#include <gtest/gtest.h>

#include "core/UnitPaths.h"
#include "support/temp_root.h"

namespace vrxtest {
namespace {
TempDir* g_pRoot = nullptr;
}
const std::string& UnitRoot() { return g_pRoot->Path(); }
}  // namespace vrxtest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  vrxtest::TempDir root;
  vrxtest::g_pRoot = &root;
  mu::SetUnitRoot(root.Path());
  mu::SetSystemActions(&vrxtest::Recorder());
  int iResult = RUN_ALL_TESTS();
  mu::SetSystemActions(nullptr);
  vrxtest::g_pRoot = nullptr;
  return iResult;
}

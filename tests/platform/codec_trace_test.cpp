// The codec engine's trace module: which classes of which mask the
// configuration switches on, and that text goes through the bound print
// function only when the module is started and the class is on.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/CodecTrace.h"

namespace {

std::string g_sPrinted;

int PrintToString(const char* szFormat, ...) {
  char ac[256];
  va_list args;
  va_start(args, szFormat);
  const int i = vsnprintf(ac, sizeof(ac), szFormat, args);
  va_end(args);
  g_sPrinted += ac;
  return i;
}

class CodecTrace : public testing::Test {
 protected:
  void SetUp() override {
    codectrace::Reset();
    g_sPrinted.clear();
    codectrace::SetPrintFunction(&PrintToString);
  }
  void TearDown() override { codectrace::Reset(); }
};

// The classes on for mask "pvrx" and for another mask, as bits 0..7.
struct SConfigCase {
  const char* szConfiguration;
  unsigned uPvrx, uOther;
};

const SConfigCase kConfigCases[] = {
    {"", 0x00, 0x00},
    {"*=7;pvrx=01234567", 0xFF, 0x80},  // the unit's own
    {"*=7", 0x80, 0x80},
    {"pvrx=04", 0x11, 0x00},
    {"pvrx=4;*=0", 0x10, 0x01},     // a named item wins over "*" in any order
    {"pvrx=1;pvrx=2", 0x04, 0x00},  // the later item of a name
    {"pvrx=98x3", 0x08, 0x00},      // no classes 8 and 9
    {"=1;pvrx;;pvrx=5", 0x20, 0x00},
};

TEST_F(CodecTrace, TheConfigurationSwitchesClassesOnPerMask) {
  GT_init();
  codectrace::SMask pvrx, other;
  codectrace::CreateMask(pvrx, "pvrx");
  codectrace::CreateMask(other, "ti.sdo");
  for (const SConfigCase& c : kConfigCases) {
    SCOPED_TRACE(c.szConfiguration);
    codectrace::SetConfiguration(c.szConfiguration);
    unsigned uPvrx = 0, uOther = 0;
    for (int i = 0; i < 8; ++i) {
      uPvrx |= codectrace::IsClassOn(pvrx, i) ? 1u << i : 0u;
      uOther |= codectrace::IsClassOn(other, i) ? 1u << i : 0u;
    }
    EXPECT_EQ(uPvrx, c.uPvrx);
    EXPECT_EQ(uOther, c.uOther);
    EXPECT_FALSE(codectrace::IsClassOn(pvrx, 8));
    EXPECT_FALSE(codectrace::IsClassOn(pvrx, -1));
  }
}

TEST_F(CodecTrace, PrintsOnlyOnceStartedAndForAClassThatIsOn) {
  codectrace::SMask mask;
  codectrace::CreateMask(mask, "pvrx");
  codectrace::SetConfiguration("pvrx=4");
  codectrace::Print(mask, 4, "before start\n");
  EXPECT_EQ(g_sPrinted, "");
  GT_init();
  codectrace::Print(mask, 3, "class 3\n");
  codectrace::Print(mask, 4, "main> pvrx\n");
  // A text is printed as it is, never read as a format.
  codectrace::Print(mask, 4, "100%s\n");
  EXPECT_EQ(g_sPrinted, "main> pvrx\n100%s\n");
  codectrace::SetPrintFunction(nullptr);
  codectrace::Print(mask, 4, "unbound\n");
  EXPECT_EQ(g_sPrinted, "main> pvrx\n100%s\n");
}

}  // namespace

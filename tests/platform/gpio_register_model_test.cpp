// The GPIO register model: the SoC's register semantics in both layouts,
// the state file shared with outside drivers, and the pin trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/GpioLayouts.h"
#include "platform/GpioRegisterModel.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using plat::GetGpioRegisterLayout;

struct SPinCase {
  int m_iLayout;
  int m_iPin;
};

// Bank 2 of a fresh model: high but pins 71, 80 and 91.
constexpr uint32_t kBank2AtRest = ~((1u << 7) | (1u << 16) | (1u << 27));

class GpioModelRoundTrip : public ::testing::TestWithParam<SPinCase> {};

// Direction, set, clear and output data through the register addresses of
// each layout, read back through the input data register and the model.
TEST_P(GpioModelRoundTrip, SetClearAndDirectionActOnThePinOnly) {
  vrxtest::TempDir dir;
  CGpioRegisterModel model(dir.File("gpio.bin"), dir.File("trace.txt"));
  ASSERT_TRUE(model.IsOpen());
  const auto* pLayout = GetGpioRegisterLayout(GetParam().m_iLayout);
  const int iPin = GetParam().m_iPin;
  const uint32_t dwBase = pLayout->m_adwBankBase[iPin / 32];
  const uint32_t dwMask = 1u << (iPin % 32);

  // At first every pin is an input pulled high, but the wake-up interrupt
  // lines 71, 80 and 91 of bank 2, which rest low.
  EXPECT_EQ(model.ReadDWord(dwBase + pLayout->m_dwDirection), 0xFFFFFFFFu);
  EXPECT_EQ(model.ReadDWord(dwBase + pLayout->m_dwInputData), iPin / 32 == 2 ? kBank2AtRest : 0xFFFFFFFFu);
  EXPECT_EQ(model.GetOutputLevel(iPin), -1);

  model.WriteDWord(dwBase + pLayout->m_dwDirection, 0xFFFFFFFFu & ~dwMask);
  EXPECT_EQ(model.GetOutputLevel(iPin), 0);
  EXPECT_EQ(model.ReadDWord(dwBase + pLayout->m_dwInputData) & dwMask, 0u);

  model.WriteDWord(dwBase + pLayout->m_dwSetData, dwMask);
  EXPECT_EQ(model.GetOutputLevel(iPin), 1);
  EXPECT_EQ(model.ReadDWord(dwBase + pLayout->m_dwInputData) & dwMask, dwMask);
  EXPECT_EQ(model.ReadDWord(dwBase + pLayout->m_dwOutputData), dwMask);

  // An outside level does not reach an output pin.
  EXPECT_TRUE(model.DriveInput(iPin, 0));
  EXPECT_EQ(model.ReadDWord(dwBase + pLayout->m_dwInputData) & dwMask, dwMask);

  model.WriteDWord(dwBase + pLayout->m_dwClearData, dwMask);
  EXPECT_EQ(model.GetOutputLevel(iPin), 0);
  EXPECT_EQ(model.ReadDWord(dwBase + pLayout->m_dwOutputData), 0u);

  // Back to an input: the outside level shows again.
  model.WriteDWord(dwBase + pLayout->m_dwDirection, 0xFFFFFFFFu);
  EXPECT_EQ(model.ReadDWord(dwBase + pLayout->m_dwInputData) & dwMask, 0u);
  EXPECT_TRUE(model.DriveInput(iPin, 1));
  EXPECT_EQ(model.ReadDWord(dwBase + pLayout->m_dwInputData) & dwMask, dwMask);

  const std::string sPin = "pin " + std::to_string(iPin);
  EXPECT_EQ(vrxtest::ReadFile(dir.File("trace.txt")),
            sPin + " output\n" + sPin + " 1\n" + sPin + " 0\n" + sPin + " input\n");
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, GpioModelRoundTrip,
                         ::testing::Values(SPinCase{0, 0}, SPinCase{0, 37}, SPinCase{0, 89}, SPinCase{0, 127},
                                           SPinCase{1, 31}, SPinCase{1, 42}, SPinCase{1, 96}));

TEST(GpioRegisterModel, SetAndClearChangeOnlyTheGivenBitsAndTraceEveryWrite) {
  vrxtest::TempDir dir;
  CGpioRegisterModel model(dir.File("gpio.bin"), dir.File("trace.txt"));
  const auto* pLayout = GetGpioRegisterLayout(0);
  const uint32_t dwBank1 = pLayout->m_adwBankBase[1];
  model.WriteDWord(dwBank1 + pLayout->m_dwDirection, 0xFFFF0000u);
  model.WriteDWord(dwBank1 + pLayout->m_dwSetData, 0x00000005u);
  model.WriteDWord(dwBank1 + pLayout->m_dwSetData, 0x00000001u);  // already 1: traced again
  model.WriteDWord(dwBank1 + pLayout->m_dwClearData, 0x00000004u);
  EXPECT_EQ(model.ReadDWord(dwBank1 + pLayout->m_dwOutputData), 0x00000001u);
  // The set and clear registers read as 0; other banks are untouched.
  EXPECT_EQ(model.ReadDWord(dwBank1 + pLayout->m_dwSetData), 0u);
  EXPECT_EQ(model.ReadDWord(pLayout->m_adwBankBase[0] + pLayout->m_dwOutputData), 0u);
  const std::string sTrace = vrxtest::ReadFile(dir.File("trace.txt"));
  EXPECT_NE(sTrace.find("pin 32 1\npin 34 1\npin 32 1\npin 34 0\n"), std::string::npos) << sTrace;
}

TEST(GpioRegisterModel, AddressesOutsideTheBanksReadZeroAndTakeNoWrites) {
  vrxtest::TempDir dir;
  CGpioRegisterModel model(dir.File("gpio.bin"), dir.File("trace.txt"));
  for (uint32_t dwAddress : {0x01C23C00u, 0x01C67014u + 0x100u, 0x48032000u, 0x0u, 0xFFFFFFFCu}) {
    model.WriteDWord(dwAddress, 0xFFFFFFFFu);
    EXPECT_EQ(model.ReadDWord(dwAddress), 0u) << std::hex << dwAddress;
  }
  EXPECT_EQ(vrxtest::ReadFile(dir.File("trace.txt")), "");
  EXPECT_FALSE(model.DriveInput(128, 1));
  EXPECT_FALSE(model.DriveInput(-1, 1));
  EXPECT_EQ(model.GetOutputLevel(128), -1);
}

TEST(GpioRegisterModel, StateOutlivesTheObjectAndADamagedFileStartsFresh) {
  vrxtest::TempDir dir;
  const auto* pLayout = GetGpioRegisterLayout(0);
  {
    CGpioRegisterModel model(dir.File("gpio.bin"), dir.File("trace.txt"));
    model.WriteDWord(pLayout->m_adwBankBase[2] + pLayout->m_dwDirection, 0u);
    model.WriteDWord(pLayout->m_adwBankBase[2] + pLayout->m_dwSetData, 1u << 25);
  }
  {
    CGpioRegisterModel model(dir.File("gpio.bin"), dir.File("trace.txt"));
    EXPECT_EQ(model.GetOutputLevel(89), 1);
  }
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("gpio.bin"), "not a model"));
  CGpioRegisterModel model(dir.File("gpio.bin"), dir.File("trace.txt"));
  ASSERT_TRUE(model.IsOpen());
  EXPECT_EQ(model.GetOutputLevel(89), -1);
  EXPECT_EQ(model.ReadDWord(pLayout->m_adwBankBase[2] + pLayout->m_dwInputData), kBank2AtRest);
}

TEST(GpioRegisterModel, AModelThatCannotBeMadeStaysClosed) {
  vrxtest::TempDir dir;
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("file"), "x"));
  // A folder where the model's folder should be.
  CGpioRegisterModel model(dir.File("file/gpio.bin"), dir.File("trace.txt"));
  EXPECT_FALSE(model.IsOpen());
  EXPECT_EQ(model.ReadDWord(GetGpioRegisterLayout(0)->m_adwBankBase[0]), 0u);
  model.WriteDWord(GetGpioRegisterLayout(0)->m_adwBankBase[0] + 8, 1u);
  EXPECT_EQ(model.GetOutputLevel(0), -1);
}

// The outside driver (the script a person or a test uses) and the model
// agree on the file: a level driven from python3 reaches the input data
// register, and an output the unit drives reads back in python3.
TEST(GpioRegisterModel, Python3DrivesInputsAndReadsOutputs) {
  vrxtest::TempDir dir;
  const std::string sModel = dir.File("gpio.bin");
  CGpioRegisterModel model(sModel, dir.File("trace.txt"));
  const auto* pLayout = GetGpioRegisterLayout(0);
  const std::string sScript = std::string("/usr/bin/python3 ") + VRX_SOURCE_DIR + "/scripts/gpio_model.py " + sModel;
  ASSERT_EQ(vrxtest::RunShell(sScript + " drive 62 0"), 0);
  EXPECT_EQ(model.ReadDWord(pLayout->m_adwBankBase[1] + pLayout->m_dwInputData), 0xBFFFFFFFu);
  EXPECT_EQ(vrxtest::ShellOutput(sScript + " read 62"), "0");

  model.WriteDWord(pLayout->m_adwBankBase[0] + pLayout->m_dwDirection, 0x7FFFFFFFu);
  EXPECT_EQ(vrxtest::ShellOutput(sScript + " output 31"), "0");
  model.WriteDWord(pLayout->m_adwBankBase[0] + pLayout->m_dwSetData, 0x80000000u);
  EXPECT_EQ(vrxtest::ShellOutput(sScript + " output 31"), "1");
  EXPECT_EQ(vrxtest::ShellOutput(sScript + " output 30"), "input");
  EXPECT_NE(vrxtest::RunShell(sScript + " drive 128 1 2>/dev/null"), 0);
}

}  // namespace

namespace {

// A day of the watchdog's pulse (pin 37, a pulse every half second, each a
// set and a clear) keeps the trace and its one rotated copy each within the
// limit, with no line cut or lost at the turn: the copy ends where the
// trace goes on, and the trace ends with the day's last write.
TEST(GpioRegisterModel, ADayOfPulsesKeepsTheTraceAndItsCopyBounded) {
  vrxtest::TempDir dir;
  const std::string sTrace = dir.File("trace.txt");
  CGpioRegisterModel model(dir.File("gpio.bin"), sTrace);
  const auto* pLayout = GetGpioRegisterLayout(0);
  const uint32_t dwBank1 = pLayout->m_adwBankBase[1];
  model.WriteDWord(dwBank1 + pLayout->m_dwDirection, ~(1u << 5));
  const int kPulsesADay = 24 * 3600 * 2;
  for (int i = 0; i < kPulsesADay; ++i) {
    model.WriteDWord(dwBank1 + pLayout->m_dwSetData, 1u << 5);
    model.WriteDWord(dwBank1 + pLayout->m_dwClearData, 1u << 5);
  }
  const size_t kLimit = 1u << 20;
  const std::string sNow = vrxtest::ReadFile(sTrace);
  const std::string sOld = vrxtest::ReadFile(sTrace + ".old");
  // A day writes about 3 MB: it turned, and more than once.
  EXPECT_LE(sNow.size(), kLimit);
  EXPECT_GT(sOld.size(), kLimit - 16);
  EXPECT_LE(sOld.size(), kLimit + 16);
  const std::string sJoined = sOld + sNow;
  // Whole lines, alternating, the last one the day's last clear.
  const std::vector<std::string> vLines = vrxtest::SplitLines(sJoined);
  ASSERT_GT(vLines.size(), 2u);
  ASSERT_EQ(sJoined.back(), '\n');
  const size_t nLast = vLines.back().empty() ? vLines.size() - 2 : vLines.size() - 1;
  EXPECT_EQ(vLines[nLast], "pin 37 0");
  size_t nOdd = 0;
  for (size_t n = 0; n <= nLast; ++n) {
    const std::string& sExpected = (nLast - n) % 2 == 0 ? "pin 37 0" : "pin 37 1";
    if (vLines[n] != sExpected && ++nOdd <= 3) ADD_FAILURE() << "line " << n << ": " << vLines[n];
  }
  EXPECT_EQ(nOdd, 0u);
}

}  // namespace

// GPIO pins over the SoC's register layouts: the addresses each pin uses,
// the direction step of Set, the states without layout or memory, and the
// round trip through the register model.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/Gpio.h"
#include "app/MemoryAccess.h"
#include "core/FileSystem.h"
#include "core/UnitPaths.h"
#include "platform/GpioRegisterModel.h"
#include "support/app/recording_registers.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CRecordingRegisters;
using vrxtest::SRegisterLog;

struct SPinAddress {
  int m_iLayout;
  int m_iPin;
  uint32_t m_dwBase;
  int m_iBit;
};

// In layout 0 pin 89 falls in the third bank of 32: 89 - 64 = 25, hence the base 0x01C67060 and
// bit 25.
const SPinAddress s_aPinAddresses[] = {
    {0, 0, 0x01C67010u, 0},   {0, 31, 0x01C67010u, 31}, {0, 32, 0x01C67038u, 0},
    {0, 89, 0x01C67060u, 25}, {0, 127, 0x01C67088u, 31}, {1, 0, 0x48032000u, 0},
    {1, 42, 0x4804C000u, 10}, {1, 64, 0x481AC000u, 0},  {1, 100, 0x481AE000u, 4},
};

TEST(Gpio, PinIndexToBaseAddressGivesTheBankAndTheBit) {
  for (const SPinAddress& c : s_aPinAddresses) {
    // The pin goes in and the bit within its bank comes back through the same variable, so the
    // row's value is copied first.
    int iPin = c.m_iPin;
    EXPECT_EQ(CGpio::PinIndexToBaseAddress(c.m_iLayout, iPin), c.m_dwBase) << c.m_iLayout << "/" << c.m_iPin;
    EXPECT_EQ(iPin, c.m_iBit);
  }
  // An unknown layout gives base 0 and leaves the pin number as it was.
  for (int iLayout : {-1, 2, 100}) {
    int iPin = 5;
    EXPECT_EQ(CGpio::PinIndexToBaseAddress(iLayout, iPin), 0u);
    EXPECT_EQ(iPin, 5);
  }
  for (int iPin : {-1, 128, 1000}) {
    int iBit = iPin;
    EXPECT_EQ(CGpio::PinIndexToBaseAddress(0, iBit), 0u);
  }
}

TEST(Gpio, ReadOfPin89InLayout0IsBit25Of0x01C67070) {
  auto pLog = std::make_shared<SRegisterLog>();
  pLog->m_mapWords[0x01C67070u] = 1u << 25;
  CGpio gpio(std::make_unique<CRecordingRegisters>(pLog));
  gpio.SetRegisterLayout(0);
  EXPECT_EQ(gpio.Read(89), 1);
  // Every bit but 25 is set, so a read that tested the whole word or a neighbouring bit would give
  // 1 here.
  pLog->m_mapWords[0x01C67070u] = ~(1u << 25);
  EXPECT_EQ(gpio.Read(89), 0);
  EXPECT_EQ(pLog->m_vAccesses, (std::vector<std::string>{"r 0x01C67070", "r 0x01C67070"}));
}

TEST(Gpio, SetOfAnInputPinClearsItsDirectionBitFirst) {
  auto pLog = std::make_shared<SRegisterLog>();
  pLog->m_mapWords[0x4804C134u] = 0xFFFFFFFFu;  // every pin of bank 1 an input
  CGpio gpio(std::make_unique<CRecordingRegisters>(pLog));
  gpio.SetRegisterLayout(1);
  gpio.Set(42, 1);
  gpio.Set(42, 0);  // now an output: no direction write
  // Pin 42 is bit 10 of bank 1, mask 0x400. The first Set reads the direction, writes it back with
  // that bit cleared (0xFFFFFBFF) and then writes the mask at offset 0x194 for high. The second
  // finds an output and writes only the mask at 0x190 for low.
  EXPECT_EQ(pLog->m_vAccesses, (std::vector<std::string>{"r 0x4804C134", "w 0x4804C134 0xFFFFFBFF",
                                                         "w 0x4804C194 0x00000400", "r 0x4804C134",
                                                         "w 0x4804C190 0x00000400"}));
}

TEST(Gpio, WithoutLayoutOrForPinsOutsideTheBanksNothingIsTouched) {
  auto pLog = std::make_shared<SRegisterLog>();
  CGpio gpio(std::make_unique<CRecordingRegisters>(pLog));
  EXPECT_EQ(gpio.GetRegisterLayout(), -1);
  EXPECT_EQ(gpio.Read(3), -1);
  gpio.Set(3, 1);
  for (int iLayout : {2, -5}) {
    gpio.SetRegisterLayout(iLayout);
    EXPECT_EQ(gpio.GetRegisterLayout(), -1);
    EXPECT_EQ(gpio.Read(3), -1);
  }
  gpio.SetRegisterLayout(0);
  // The last value is the lowest int, spelled as a subtraction because its magnitude does not fit
  // an int literal.
  for (int iPin : {-1, 128, 0x7FFFFFFF, -0x7FFFFFFF - 1}) {
    EXPECT_EQ(gpio.Read(iPin), -1) << iPin;
    gpio.Set(iPin, 1);
  }
  EXPECT_TRUE(pLog->m_vAccesses.empty());
}

TEST(Gpio, WithoutPhysicalMemoryReadsGiveZeroAndWritesAreSkipped) {
  CGpio closed(nullptr);
  // The layout is set on purpose: without it the read below would give -1 and not the 0 of absent
  // memory.
  closed.SetRegisterLayout(0);
  EXPECT_FALSE(closed.IsMemoryOpen());
  EXPECT_EQ(closed.Read(89), 0);
  closed.Set(89, 1);
  CMemoryAccess memory(nullptr);
  EXPECT_FALSE(memory.IsOpen());
  EXPECT_EQ(memory.ReadDWord(0x01C67070u), 0u);
}

TEST(Gpio, SetAndReadRoundTripThroughTheRegisterModel) {
  vrxtest::TempDir dir;
  CGpioRegisterModel observer(dir.File("gpio.bin"), dir.File("trace.txt"));
  CGpio gpio(std::make_unique<CGpioRegisterModel>(dir.File("gpio.bin"), dir.File("trace.txt")));
  for (int iLayout : {0, 1}) {
    gpio.SetRegisterLayout(iLayout);
    for (int iPin : {0, 37, 89, 127}) {
      // The 5 shows that a value other than 0 or 1 drives the pin high.
      for (int iValue : {1, 0, 5}) {
        gpio.Set(iPin, iValue);
        EXPECT_EQ(observer.GetOutputLevel(iPin), iValue ? 1 : 0) << iLayout << "/" << iPin;
        EXPECT_EQ(gpio.Read(iPin), iValue ? 1 : 0);
      }
    }
    // An input follows the outside level.
    EXPECT_TRUE(observer.DriveInput(62, 0));
    // Pin 62 is never passed to Set in this test, so it is still an input and reads what
    // DriveInput gave it.
    EXPECT_EQ(gpio.Read(62), 0);
    EXPECT_TRUE(observer.DriveInput(62, 1));
    EXPECT_EQ(gpio.Read(62), 1);
  }
  const std::string sTrace = vrxtest::ReadFile(dir.File("trace.txt"));
  // One direction line followed by three levels: only the first Set of pin 89 had to turn it into
  // an output.
  EXPECT_NE(sTrace.find("pin 89 output\npin 89 1\npin 89 0\npin 89 1\n"), std::string::npos) << sTrace;
}

// With a unit root other than "/" the GPIO drives the model under that root
// and never the host's /dev/mem.
TEST(Gpio, UnderATestRootTheModelStandsInForPhysicalMemory) {
  ASSERT_FALSE(mu::GetUnitRoot().empty());
  CGpio gpio;
  EXPECT_TRUE(gpio.IsMemoryOpen());
  gpio.SetRegisterLayout(0);
  gpio.Set(88, 1);
  EXPECT_TRUE(mu::FileExists(CGpioRegisterModel::DefaultModelPath().c_str()));
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(CGpioRegisterModel::DefaultModelPath().rfind(mu::GetUnitRoot() + "/", 0), 0u);
  CGpioRegisterModel observer(CGpioRegisterModel::DefaultModelPath(), CGpioRegisterModel::DefaultTracePath());
  EXPECT_EQ(observer.GetOutputLevel(88), 1);
  EXPECT_NE(vrxtest::ReadFile(CGpioRegisterModel::DefaultTracePath()).find("pin 88 1\n"), std::string::npos);
}

}  // namespace

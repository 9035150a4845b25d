// Voltages from the converter: the median of the samples, a converter that
// turns busy, the scale per hardware version, the status text, and the
// converter model under the unit's root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/AnalogToDigital.h"
#include "platform/AdcRegisterModel.h"
#include "support/app/scripted_converter.h"
#include "support/core/scoped_test_logger.h"
#include "support/platform/fresh_unit_root.h"

namespace {

using vrxtest::CScriptedConverter;

struct SMedianCase {
  std::vector<uint32_t> m_vSamples;
  int m_iBusyAfter;
  int m_iRaw;  // -1: no sample
  int m_iSamplesTaken;
};

const SMedianCase s_aMedianCases[] = {
    {{500, 501, 499, 510, 502, 498, 503}, -1, 501, 7},
    {{500, 501, 499, 510, 502, 498, 503}, 3, 500, 3},  // 500 501 499 -> 500
    {{10, 40, 30, 20}, 4, 30, 4},                      // even count: the upper middle
    {{1023 + 1024, 5, 7}, -1, 7, 7},                   // only the low 10 bits count: 1023 5 7 ...
    {{900}, 1, 900, 1},
    {{900}, 0, -1, 0},
};

TEST(AnalogToDigital, ReadTakesTheMedianOfTheSamplesBeforeTheConverterSticks) {
  for (const SMedianCase& c : s_aMedianCases) {
    vrxtest::CScopedTestLogger logger;
    auto pOwned = std::make_unique<CScriptedConverter>(std::vector<std::vector<uint32_t>>{{}, {}, c.m_vSamples}, c.m_iBusyAfter);
    CScriptedConverter* pConverter = pOwned.get();
    CAnalogToDigital adc(std::move(pOwned));
    double dVolts = -1.0;
    int iRaw = -1;
    EXPECT_EQ(adc.Read(2, dVolts, iRaw), c.m_iRaw >= 0) << c.m_iRaw;
    EXPECT_EQ(iRaw, c.m_iRaw);
    if (c.m_iBusyAfter >= 0) {
      EXPECT_TRUE(logger.HasLine("2 A2D busy ch=2 sampindex=" + std::to_string(c.m_iSamplesTaken) + " - stop."))
          << c.m_iRaw;
      // Three tests of the busy bit, then the conversion is stopped.
      EXPECT_EQ(pConverter->BusyReads(), c.m_iSamplesTaken + 3);
      EXPECT_EQ(pConverter->StopWrites(), std::vector<uint32_t>{0});
    } else {
      EXPECT_EQ(logger.CountAtLeast(IBaseLogger::Warning), 0);
      EXPECT_EQ(pConverter->Started(), 7);
    }
  }
}

struct SVoltsCase {
  int m_iChannel;
  int m_iHardwareVersion;
  uint32_t m_dwRaw;
  double m_dVolts;
};

const SVoltsCase s_aVoltsCases[] = {
    {0, 1, 512, 2.88},          {0, 0, 512, 2.88},           {0, 2, 512, 512 * 3.11 * 1.8 / 1024},
    {1, 1, 1024 - 1, 1023 * 2.0 * 1.8 / 1024}, {3, 7, 100, 100 * 1.45 * 1.8 / 1024},
    {4, 13, 1000, 1000 * 4.05 * 1.8 / 1024},   {5, 2, 256, 0.45},
};

TEST(AnalogToDigital, VoltsScaleByChannelAndHardwareVersion) {
  for (const SVoltsCase& c : s_aVoltsCases) {
    std::vector<std::vector<uint32_t>> vv(6);
    vv[static_cast<size_t>(c.m_iChannel)] = {c.m_dwRaw};
    CAnalogToDigital adc(std::make_unique<CScriptedConverter>(vv));
    adc.SetHWVer(c.m_iHardwareVersion);
    double dVolts = 0.0;
    int iRaw = 0;
    ASSERT_TRUE(adc.Read(c.m_iChannel, dVolts, iRaw));
    EXPECT_EQ(iRaw, static_cast<int>(c.m_dwRaw));
    EXPECT_NEAR(dVolts, c.m_dVolts, 1e-9) << c.m_iChannel << "/" << c.m_iHardwareVersion;
  }
  CAnalogToDigital adc(std::make_unique<CScriptedConverter>(std::vector<std::vector<uint32_t>>(6, {1})));
  double dVolts = 0.0;
  int iRaw = 0;
  EXPECT_FALSE(adc.Read(6, dVolts, iRaw));
  EXPECT_FALSE(adc.Read(-1, dVolts, iRaw));
}

TEST(AnalogToDigital, StatusListsTheChannelsThatReadAndStopsAtTheFirstThatDoesNotFit) {
  std::vector<std::vector<uint32_t>> vv = {{512}, {100}, {200}, {300}, {400}, {0}};
  CAnalogToDigital adc(std::make_unique<CScriptedConverter>(vv));
  adc.SetHWVer(1);
  char sz[512];
  const std::string sAll =
      "battery: 2.88v [512]\r\n3.3: 0.35v [100]\r\n1.8: 0.70v [200]\r\n1.2: 1.05v [300]\r\n"
      "input: 2.85v [400]\r\nnot connected: 0.00v [0]\r\n";
  EXPECT_EQ(adc.GetVoltageMeasurementsStatus(sz, sizeof(sz)), static_cast<int>(sAll.size()));
  EXPECT_EQ(std::string(sz), sAll);
  // Room for two lines and part of the third: two lines.
  const int iTwo = static_cast<int>(std::string("battery: 2.88v [512]\r\n3.3: 0.35v [100]\r\n").size());
  EXPECT_EQ(adc.GetVoltageMeasurementsStatus(sz, iTwo + 5), iTwo);
  EXPECT_EQ(std::string(sz), sAll.substr(0, static_cast<size_t>(iTwo)));
  EXPECT_EQ(adc.GetVoltageMeasurementsStatus(sz, 1), 0);
  EXPECT_EQ(sz[0], '\0');
}

TEST(AnalogToDigital, ConverterModelUnderTheRootGivesTheValuesAPersonSets) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger logger;
  CAdcRegisterModel person(CAdcRegisterModel::DefaultModelPath());
  CAnalogToDigital adc;  // picks the model: the root is not the board's
  adc.SetHWVer(1);
  double dVolts = 0.0;
  int iRaw = -1;
  ASSERT_TRUE(adc.Read(0, dVolts, iRaw));  // a fresh model reads 0
  EXPECT_EQ(iRaw, 0);
  ASSERT_TRUE(person.IsOpen());
  ASSERT_TRUE(person.SetChannelValue(0, 512));
  ASSERT_TRUE(person.SetChannelValue(4, 0x7FF));  // only 10 bits convert
  ASSERT_TRUE(adc.Read(0, dVolts, iRaw));
  EXPECT_EQ(iRaw, 512);
  EXPECT_NEAR(dVolts, 2.88, 1e-9);
  ASSERT_TRUE(adc.Read(4, dVolts, iRaw));
  EXPECT_EQ(iRaw, 0x3FF);
  EXPECT_FALSE(person.SetChannelValue(6, 1));

  // A converter held busy gives no reading, and no status line.
  ASSERT_TRUE(person.SetBusy(true));
  EXPECT_FALSE(adc.Read(0, dVolts, iRaw));
  EXPECT_TRUE(logger.HasLine("2 A2D busy ch=0 sampindex=0 - stop."));
  char sz[256];
  EXPECT_EQ(adc.GetVoltageMeasurementsStatus(sz, sizeof(sz)), 0);
  ASSERT_TRUE(person.SetBusy(false));
  EXPECT_TRUE(adc.Read(0, dVolts, iRaw));

  // The model's registers as the converter's reader uses them.
  EXPECT_EQ(person.ReadDWord(plat::kAdcData0 + 2), 0u);  // not a word of the converter
  person.WriteDWord(plat::kAdcChannelSelect, 1u << 3);
  EXPECT_EQ(person.GetChannelSelect(), 8u);
  person.WriteDWord(plat::kAdcControl, 1);
  EXPECT_EQ(person.GetConversionsStarted(), 1);

  // Reopened: the values stay, a file that is not a model is made anew.
  CAdcRegisterModel again(CAdcRegisterModel::DefaultModelPath());
  EXPECT_EQ(again.ReadDWord(plat::kAdcData0), 512u);
}

// A person at the unit changes the model with the script while it runs.
TEST(AnalogToDigital, TheModelScriptSetsValuesAndTheBusyBit) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger logger;
  CAnalogToDigital adc;
  adc.SetHWVer(2);
  const std::string sScript =
      std::string("/usr/bin/python3 ") + VRX_SOURCE_DIR + "/scripts/adc_model.py '" + CAdcRegisterModel::DefaultModelPath() + "' ";
  ASSERT_EQ(std::system((sScript + "set 4 700").c_str()), 0);
  double dVolts = 0.0;
  int iRaw = 0;
  ASSERT_TRUE(adc.Read(4, dVolts, iRaw));
  EXPECT_EQ(iRaw, 700);
  EXPECT_NEAR(dVolts, 700 * 4.05 * 1.8 / 1024, 1e-9);
  ASSERT_EQ(std::system((sScript + "busy on").c_str()), 0);
  EXPECT_FALSE(adc.Read(4, dVolts, iRaw));
  ASSERT_EQ(std::system((sScript + "busy off").c_str()), 0);
  EXPECT_TRUE(adc.Read(4, dVolts, iRaw));
  EXPECT_NE(std::system((sScript + "set 6 1").c_str()), 0);
  EXPECT_NE(std::system((sScript + "set 0 1024").c_str()), 0);
}

}  // namespace

// Named temperature limits: change reporting, adding by name and what the
// XML carries.
#include <gtest/gtest.h>

#include <string>

#include "support/records/capture_device_rules_test_support.h"
#include "records/TemperatureLimits.h"

namespace {

using recchk::N;
using STL = cdr::STemperatureLimits;

// Checks a list of temperature limits kept by name, where minimum and maximum can each be set or
// unset on their own. The setters are tried directly on the list first, for what they report and
// when they add an entry. Write and Read then carry the list through its XML element, one
// producing the element's text and the other filling a record from a given body. Only limits that
// are set appear in the XML, and reading replaces the previous list.
const wchar_t kLimits[] = L"vrx:TemperatureLimits";

// Takes a non-const record because SyncXML also does the reading and may change it.
std::wstring Write(STL& limits) {
  return rulestest::WrittenPart(kLimits, [&](CEasyXMLNode& xnLimits) { limits.SyncXML(xnLimits, true); });
}

void Read(STL& limits, std::wstring const& wsBody) {
  CEasyXML xml;
  CEasyXMLNode xnLimits = rulestest::LoadPart(xml, kLimits, wsBody);
  limits.SyncXML(xnLimits, false);
}

TEST(TemperatureLimits, SettersReportChanges) {
  STL limits;
  EXPECT_TRUE(limits.m_vLimits.SetMinTemperature(L"CPU", -10, true));   // added
  EXPECT_FALSE(limits.m_vLimits.SetMinTemperature(L"CPU", -10, true));  // same value
  EXPECT_TRUE(limits.m_vLimits.SetMinTemperature(L"CPU", -5, false));   // other value
  // The new maximum equals the current minimum, but each limit is judged by its own state: an
  // unset one counts as changed whatever the value.
  EXPECT_TRUE(limits.m_vLimits.SetMaxTemperature(L"CPU", -5, false));   // was unset
  limits.m_vLimits.UnsetMinTemperature(L"CPU");
  // The minimum was -5 before it was unset, so a comparison of values alone would report no
  // change. Passing false still works because the CPU entry exists; that argument only governs
  // adding.
  EXPECT_TRUE(limits.m_vLimits.SetMinTemperature(L"CPU", -5, false));   // unset before
  ASSERT_EQ(limits.m_vLimits.size(), 1u);

  // Without an entry: add false changes nothing, add true appends one with
  // only that limit.
  EXPECT_FALSE(limits.m_vLimits.SetMaxTemperature(L"Battery", 60, false));
  EXPECT_EQ(limits.m_vLimits.size(), 1u);
  EXPECT_TRUE(limits.m_vLimits.SetMaxTemperature(L"Battery", 60, true));
  ASSERT_EQ(limits.m_vLimits.size(), 2u);
  int iValue = 0;
  // The entry exists, but a getter succeeds only when the limit it asks for is set.
  EXPECT_FALSE(limits.m_vLimits.GetMinTemperature(L"Battery", iValue));
  EXPECT_TRUE(limits.m_vLimits.GetMaxTemperature(L"Battery", iValue));
  EXPECT_EQ(iValue, 60);
  EXPECT_FALSE(limits.m_vLimits.GetMaxTemperature(L"battery", iValue));  // names are case-sensitive
  EXPECT_FALSE(limits.m_vLimits.GetMinTemperature(L"GPU", iValue));
  limits.m_vLimits.UnsetMaxTemperature(L"GPU");  // no entry: nothing
  EXPECT_EQ(limits.m_vLimits.size(), 2u);
  EXPECT_EQ(limits.m_vLimits.FindByName(L"Battery") - limits.m_vLimits.begin(), 1);
  EXPECT_TRUE(limits.m_vLimits.FindByName(L"GPU") == limits.m_vLimits.end());
}

TEST(TemperatureLimits, XmlCarriesOnlySetLimits) {
  STL limits;
  limits.m_vLimits.SetMaxTemperature(L"Battery", 60, true);
  limits.m_vLimits.SetMinTemperature(L"CPU <&\"'>", -20, true);
  limits.m_vLimits.SetMaxTemperature(L"CPU <&\"'>", 85, true);
  std::wstring wsDoc = Write(limits);
  EXPECT_NE(wsDoc.find(L"<vrx:TemperatureLimitsEntry vrx:MaximumTemperature=\"60\" vrx:Name=\"Battery\"/>"),
            std::wstring::npos)
      << N(wsDoc);
  // The CPU entry accounts for the single hit; Battery must not be written with a placeholder
  // minimum.
  EXPECT_EQ(rulestest::Count(wsDoc, L"MinimumTemperature"), 1) << N(wsDoc);

  limits.m_vLimits.UnsetMaxTemperature(L"Battery");
  wsDoc = Write(limits);
  // Unsetting the last limit keeps the entry, which is then written with its name alone.
  EXPECT_NE(wsDoc.find(L"<vrx:TemperatureLimitsEntry vrx:Name=\"Battery\"/>"), std::wstring::npos) << N(wsDoc);

  // Read back into a record holding other entries: the list is replaced.
  STL back;
  back.m_vLimits.SetMinTemperature(L"Old", 1, true);
  CEasyXML xml;
  CEasyXMLNode xnRoot = recchk::Parse(xml, wsDoc);
  CEasyXMLNode xnLimits = xnRoot.GetChildByName(L"vrx:TemperatureLimits");
  back.SyncXML(xnLimits, false);
  ASSERT_EQ(back.m_vLimits.size(), 2u);
  EXPECT_EQ(back.m_vLimits[0].m_wsName, L"Battery");
  // With neither limit in the element no flag is set, so an entry without limits survives the trip
  // as such.
  EXPECT_EQ(back.m_vLimits[0].m_iFlags, 0);
  int iValue = 0;
  EXPECT_TRUE(back.m_vLimits.GetMinTemperature(L"CPU <&\"'>", iValue));
  EXPECT_EQ(iValue, -20);
  EXPECT_TRUE(back.m_vLimits.GetMaxTemperature(L"CPU <&\"'>", iValue));
  EXPECT_EQ(iValue, 85);

  Read(back, L"");
  EXPECT_TRUE(back.m_vLimits.empty());
  // Reading appends whatever the element holds, duplicates included.
  Read(back,
       L"<vrx:TemperatureLimitsEntry vrx:Name=\"A\" vrx:MinimumTemperature=\"3\"/>"
       L"<vrx:TemperatureLimitsEntry vrx:Name=\"A\"/>");
  ASSERT_EQ(back.m_vLimits.size(), 2u);
  // The first A holds the minimum 3 and the second none, so success shows that the later duplicate
  // doesn't hide the first.
  EXPECT_TRUE(back.m_vLimits.GetMinTemperature(L"A", iValue));
}

}  // namespace

// Name/value map: the Cookie header parser and the typed lookups.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/StringsMap.h"

namespace {
using Pairs = std::map<std::string, std::string>;

Pairs ParseCookies(const std::string& sHeader) {
  CBasicStringsMap map;
  // The length is passed explicitly, so the parser does not depend on a terminator.
  map.FromCookieHeader(sHeader.data(), int(sHeader.size()));
  return map.m_mapParams;
}
}  // namespace

// Blanks before a name are skipped, but those around '=' and after a value are kept. Only the
// first '=' splits, so "s=ab=cd" gives "ab=cd". The first of two equal names wins, an item without
// a name or without '=' is dropped, and %41 is not decoded.
TEST(StringsMap, CookieHeaderItems) {
  struct {
    const char* szHeader;
    Pairs expected;
  } const aCases[] = {
      {"a=1; b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"a=1; a=2", {{"a", "1"}}},
      {"x; =y; z=", {{"z", ""}}},
      {"s=ab=cd", {{"s", "ab=cd"}}},
      {"a = 1", {{"a ", " 1"}}},
      {"  q=\"v w\" ;", {{"q", "\"v w\" "}}},
      {"k=%41", {{"k", "%41"}}},
      {"", {}},
      {";;; ;", {}},
  };
  for (const auto& c : aCases) EXPECT_EQ(ParseCookies(c.szHeader), c.expected) << c.szHeader;
}

TEST(StringsMap, CookieHeaderKeepsExistingEntriesAndHonoursLength) {
  CBasicStringsMap map;
  map.m_mapParams["sid"] = "old";
  // The text has 27 characters; passing 24 ends it right after "tail=", so that item gets an empty
  // value.
  const char szHeader[] = "sid=new; usid=abc; tail=cut";
  // The length stops inside the last item; nothing past it is read.
  map.FromCookieHeader(szHeader, int(sizeof(szHeader) - 1 - 3));
  EXPECT_EQ(map.m_mapParams, (Pairs{{"sid", "old"}, {"usid", "abc"}, {"tail", ""}}));
  // A null pointer or a zero length adds nothing and leaves the three entries alone.
  map.FromCookieHeader(nullptr, 5);
  map.FromCookieHeader(szHeader, 0);
  EXPECT_EQ(map.m_mapParams.size(), 3u);
}

TEST(StringsMap, TypedLookups) {
  CBasicStringsMap map;
  // A leading '#' means hexadecimal, so "#1F" is 31, while "017" stays decimal 17. Parsing skips
  // the blank in " -42x" and stops at the x; a value too large is clamped to the largest int.
  map.m_mapParams = {{"hex", "#1F"},   {"oct", "017"},         {"word", "abc"},
                     {"neg", " -42x"}, {"big", "99999999999"}, {"yes", "yes"},
                     {"True", "True"}, {"one", "1"},           {"empty", ""}};
  struct {
    const char* szName;
    int iExpected;
  } const aInts[] = {{"hex", 31},         {"oct", 17},  {"word", 0},    {"neg", -42},
                     {"big", 2147483647}, {"empty", 0}, {"missing", -7}};
  // The default -7 is returned only for a missing name; present but unreadable text gives 0.
  for (const auto& c : aInts) EXPECT_EQ(map.GetParamInt(c.szName, -7), c.iExpected) << c.szName;

  EXPECT_TRUE(map.GetParamBool("yes", false));
  EXPECT_TRUE(map.GetParamBool("True", false));
  // A present value overrides the default even when it is not a recognised true word, and "1" is
  // not one.
  EXPECT_FALSE(map.GetParamBool("one", true));
  EXPECT_FALSE(map.GetParamBool("empty", true));
  EXPECT_TRUE(map.GetParamBool("missing", true));

  std::string sOut = "untouched";
  EXPECT_FALSE(map.GetParam("WORD", sOut));  // names are case-sensitive
  EXPECT_EQ(sOut, "untouched");
  EXPECT_TRUE(map.GetParam("word", sOut));
  EXPECT_EQ(sOut, "abc");

  CBasicStringsMap copy = map;  // member-wise copy
  map.m_mapParams["word"] = "changed";
  EXPECT_TRUE(copy.GetParam("word", sOut));
  EXPECT_EQ(sOut, "abc");
}

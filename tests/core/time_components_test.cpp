// Calendar time: conversions checked against the system's own `date`, the
// text form and its parsers, calendar helpers and span texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/TimeComponents.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using mu::STimeComponents;

// Runs GNU date over one input per line (date -f) and returns its output
// lines; an input date rejects gives no line, so callers compare counts.
std::vector<std::string> RunDate(const std::vector<std::string>& vInputs, const std::string& sFormat) {
  // The input file lives in a temporary directory for the length of this call. The result is built
  // from the captured output, so nothing returned depends on that directory.
  vrxtest::TempDir dir;
  const std::string sIn = dir.File("dates.txt");
  std::string sDates;
  for (const std::string& s : vInputs) sDates += s + '\n';
  vrxtest::WriteFile(sIn, sDates);
  std::string sOut;
  // The C locale and UTC keep the answers independent of the machine's settings. Complaints about
  // rejected dates go to /dev/null and do not mix with the output. The format sits between single
  // quotes in the shell command, so it must not contain one itself.
  vrxtest::RunShell("LC_ALL=C TZ=UTC date -u -f '" + sIn + "' '+" + sFormat + "' 2>/dev/null", &sOut);
  std::vector<std::string> vLines = vrxtest::SplitLines(sOut);
  for (std::string& s : vLines) {
    while (!s.empty() && s.back() == '\r') s.pop_back();
  }
  return vLines;
}

std::string Text(const STimeComponents& tc) {
  std::string s;
  mu::GetTimeComponentsAsString(tc, s);
  return s;
}

STimeComponents FromSeconds(long long ll) {
  STimeComponents tc;
  tc.FromStandardTimeValue(ll);
  return tc;
}

// Year boundaries and the end of February of every year 1901..2105, read by
// date and by us, both ways.
TEST(TimeComponentsDate, YearAndFebruaryBoundariesAgreeWithDate) {
  std::vector<std::string> vInputs;
  std::vector<STimeComponents> vExpected;
  for (int y = 1901; y <= 2105; ++y) {
    // Each row is month, day, hour, minute, second. The rows 2/28 23:59:59 and 3/1 00:00:00 are
    // one second apart in a common year but a day and a second apart in a leap year, so a wrong
    // leap rule shows up in the seconds.
    const int aDays[][5] = {{1, 1, 0, 0, 0},     {2, 28, 23, 59, 59}, {3, 1, 0, 0, 0},
                            {12, 31, 23, 59, 59}, {6, 15, 12, 30, 1}};
    for (const auto& d : aDays) {
      char ac[64];
      snprintf(ac, sizeof(ac), "%04d-%02d-%02d %02d:%02d:%02d", y, d[0], d[1], d[2], d[3], d[4]);
      vInputs.push_back(ac);
      vExpected.push_back(STimeComponents(y, d[0], d[1], d[2], d[3], d[4]));
    }
    // The century rule shrinks to one exception here: between 1901 and 2105 the centuries are
    // 2000, which is a leap year because 400 divides it, and 2100, which is not. Widening the
    // range of years needs the full rule.
    if (y % 4 == 0 && y != 2100) {
      char ac[64];
      snprintf(ac, sizeof(ac), "%04d-02-29 12:00:00", y);
      vInputs.push_back(ac);
      vExpected.push_back(STimeComponents(y, 2, 29, 12, 0, 0));
    }
  }
  const std::vector<std::string> vSeconds = RunDate(vInputs, "%s");
  // Inputs and answers are paired by index, so one line dropped by date would shift the pairs
  // after it. Stopping here also keeps the loop below from indexing past the end of vSeconds.
  ASSERT_EQ(vSeconds.size(), vInputs.size()) << "date is needed for this test";
  for (size_t i = 0; i < vInputs.size(); ++i) {
    const long long llDate = std::stoll(vSeconds[i]);
    // Both directions are checked against date's number, not against each other, so two matching
    // errors in the conversions cannot cancel out.
    EXPECT_EQ(vExpected[i].GetStandardTimeValue(), llDate) << vInputs[i];
    EXPECT_EQ(FromSeconds(llDate), vExpected[i]) << vInputs[i];
  }
}

// Random instants over 1900..2100 (and some far later): our text, parsed back,
// gives the same seconds, and our weekday is date's.
TEST(TimeComponentsDate, RandomInstantsAgreeWithDateAndReadBack) {
  // A fixed seed repeats the same engine sequence on each run, so a value that fails once can be
  // found again.
  std::mt19937_64 rng(20240229);
  // The bounds are 1900-01-01 00:00:00 and 2100-12-31 23:59:59 UTC. Values before 1970 are
  // negative, so rounding towards zero in the conversion would show.
  std::uniform_int_distribution<long long> span(-2208988800LL, 4133980799LL);  // 1900..2100
  // Hand-picked edges: the second before 1970, the last second of 2000-02-29 and the one after it,
  // both sides of the signed 32-bit limit, 2100-02-28 23:59:59 followed by 2100-03-01 (4107542399
  // and 4107542400), the ends of 2099 and 2100, and the last second of the year 9999, where
  // four-digit years stop.
  std::vector<long long> vValues = {0,          -1,         951825600,  951868799, 951868800,
                                    2147483647, 2147483648, 4107542399, 4107542400, 4102444799,
                                    4102444800, 4133980799, 4133980800, 253402300799LL};
  for (int i = 0; i < 3000; ++i) vValues.push_back(span(rng));
  std::vector<std::string> vInputs;
  // The leading @ makes date read the number as seconds since 1970 instead of as a calendar date.
  for (long long ll : vValues) vInputs.push_back("@" + std::to_string(ll));
  const std::vector<std::string> vLines = RunDate(vInputs, "%Y/%m/%d %H:%M:%S %w");
  ASSERT_EQ(vLines.size(), vValues.size()) << "date is needed for this test";
  for (size_t i = 0; i < vValues.size(); ++i) {
    const STimeComponents tc = FromSeconds(vValues[i]);
    // "YYYY/MM/DD HH:MM:SS" is 19 characters long. Index 19 holds the space and index 20 the
    // weekday digit that is read next.
    ASSERT_EQ(Text(tc), vLines[i].substr(0, 19)) << vValues[i];
    // date's %w counts from 0 for Sunday to 6 for Saturday, while CalcDayOfWeek counts from 1 to
    // 7, hence the added 1.
    EXPECT_EQ(mu::CalcDayOfWeek(tc), std::stoi(vLines[i].substr(20)) + 1) << vLines[i];

    STimeComponents tcRead;
    // The whole line goes to the parser, weekday digit included, so this also relies on text after
    // the seconds being ignored. Widening byte by byte is enough because the line holds plain
    // ASCII.
    std::wstring wsText(vLines[i].begin(), vLines[i].end());
    ASSERT_TRUE(mu::GetTimeComponentsFromString(wsText, tcRead)) << vLines[i];
    EXPECT_EQ(tcRead, tc);
    EXPECT_EQ(tcRead.GetStandardTimeValue(), vValues[i]) << vLines[i];
  }
}

TEST(TimeComponentsDate, Year2100IsNoLeapYear) {
  // An empty result means that date gave no line for the input, which is how RunDate reports a
  // refused date.
  EXPECT_TRUE(RunDate({"2100-02-29"}, "%s").empty());  // date refuses it as well
  EXPECT_EQ(mu::GetNumDaysInMonth(2, 2100), 28);
  // The day after 2100/02/28 is 1 March.
  EXPECT_EQ(Text(FromSeconds(STimeComponents(2100, 2, 28, 0, 0, 0).GetStandardTimeValue() + 86400)),
            "2100/03/01 00:00:00");
}

TEST(TimeComponents, SecondsOfKnownInstants) {
  EXPECT_EQ(STimeComponents(1970, 1, 1, 0, 0, 0).GetStandardTimeValue(), 0);
  // Noon on a leap day in a century year that is a leap year, checked in both directions with the
  // next line.
  EXPECT_EQ(STimeComponents(2000, 2, 29, 12, 0, 0).GetStandardTimeValue(), 951825600);
  EXPECT_EQ(Text(FromSeconds(951825600)), "2000/02/29 12:00:00");
  // 2038 and beyond need no 32-bit wrap.
  EXPECT_EQ(STimeComponents(2038, 1, 19, 3, 14, 8).GetStandardTimeValue(), 2147483648LL);
  // A month outside 1..12 gives 0.
  EXPECT_EQ(STimeComponents(2014, 0, 9, 13, 7, 2).GetStandardTimeValue(), 0);
  // The 0 returned for a bad month is also the valid result for 1970-01-01 00:00:00, so the number
  // alone does not tell a caller which of the two it got.
  EXPECT_EQ(STimeComponents(2014, 13, 9, 13, 7, 2).GetStandardTimeValue(), 0);
  // Days past the month's end count on (no folding into a wrong date).
  EXPECT_EQ(STimeComponents(2014, 2, 31, 0, 0, 0).GetStandardTimeValue(),
            STimeComponents(2014, 3, 3, 0, 0, 0).GetStandardTimeValue());
}

TEST(TimeComponents, RecordBasics) {
  STimeComponents tc;
  // A default-made record has zeros in its six fields, so it can be compared without being filled
  // first.
  EXPECT_EQ(tc, STimeComponents(0, 0, 0, 0, 0, 0));

  // Each field decides the order when the earlier ones are equal.
  const STimeComponents base(2014, 5, 9, 13, 7, 2);
  // Each row is larger than base in one field, and in the first five rows later fields are
  // smaller. {2015, 1, 1, 0, 0, 0} has a lower month, day and time than base, so a comparison that
  // let a later field outvote an earlier one would fail.
  const STimeComponents later[] = {{2015, 1, 1, 0, 0, 0}, {2014, 6, 1, 0, 0, 0}, {2014, 5, 10, 0, 0, 0},
                                   {2014, 5, 9, 14, 0, 0}, {2014, 5, 9, 13, 8, 0}, {2014, 5, 9, 13, 7, 3}};
  for (const STimeComponents& l : later) {
    EXPECT_TRUE(base < l) << Text(l);
    EXPECT_FALSE(l < base) << Text(l);
    EXPECT_FALSE(base == l);
  }
  // The order is strict: a record is not less than itself, as the standard sorted containers and
  // sorting functions require.
  EXPECT_FALSE(base < base);

  // 13:07:02 is 46800 + 420 + 2 = 47222 seconds into the day. The minute count below is 787 and
  // drops the 2 seconds.
  EXPECT_EQ(base.GetNumDaySeconds(), 13 * 3600 + 7 * 60 + 2);
  EXPECT_EQ(base.GetNumDayMinutes(), 13 * 60 + 7);

  STimeComponents tcDay = base;
  // The accepted range is 0 to 86399. A refused value returns false and leaves the record as it
  // was, which the comparison with base proves.
  EXPECT_FALSE(tcDay.SetFromNumDaySeconds(86400));
  EXPECT_FALSE(tcDay.SetFromNumDaySeconds(-1));
  EXPECT_EQ(tcDay, base);
  // 3661 is 3600 + 60 + 1, so the time becomes 01:01:01. Year, month and day are not part of the
  // input and keep their values.
  EXPECT_TRUE(tcDay.SetFromNumDaySeconds(3661));
  EXPECT_EQ(tcDay, STimeComponents(2014, 5, 9, 1, 1, 1));
  EXPECT_TRUE(tcDay.SetFromNumDaySeconds(86399));
  EXPECT_EQ(tcDay, STimeComponents(2014, 5, 9, 23, 59, 59));
}

TEST(TimeComponents, SaneClock) {
  // The accepted years run from 2013 to 2112, inclusive at both ends. The day is held against
  // 1..31 whatever the month, so 2014/02/31 counts as sane: a true result does not promise that
  // the date exists.
  const struct {
    STimeComponents tc;
    bool bSane;
  } aCases[] = {
      {{0, 0, 0, 0, 0, 0}, false},          {{2013, 1, 1, 0, 0, 0}, true},
      {{2012, 12, 31, 23, 59, 59}, false},  {{2112, 12, 31, 23, 59, 59}, true},
      {{2113, 1, 1, 0, 0, 0}, false},       {{2014, 2, 31, 0, 0, 0}, true},
      {{2014, 0, 1, 0, 0, 0}, false},       {{2014, 13, 1, 0, 0, 0}, false},
      {{2014, 1, 0, 0, 0, 0}, false},       {{2014, 1, 32, 0, 0, 0}, false},
      {{2014, 1, 1, 24, 0, 0}, false},      {{2014, 1, 1, 0, 60, 0}, false},
      {{2014, 1, 1, 0, 0, 60}, false},      {{2014, 1, 1, -1, 0, 0}, false},
  };
  for (const auto& c : aCases) EXPECT_EQ(mu::IsCurrentTimeSane(c.tc), c.bSane) << Text(c.tc);
}

TEST(TimeComponents, StandardTimeStruct) {
  // struct tm counts years from 1900 and months from 0, so 114 and 4 mean May 2014.
  struct tm t = {};
  t.tm_year = 114;
  t.tm_mon = 4;
  t.tm_mday = 9;
  t.tm_hour = 13;
  t.tm_min = 7;
  t.tm_sec = 2;
  t.tm_wday = 5;
  STimeComponents tc;
  mu::StandardTimeStructToTimeComponents(&t, tc);
  EXPECT_EQ(tc, STimeComponents(2014, 5, 9, 13, 7, 2));

  struct tm t2 = {};
  // Marks that do not fit the date (a Wednesday, day 77) show that the conversion back leaves
  // these two fields alone. A caller who needs the weekday or the day of the year has to get it
  // elsewhere.
  t2.tm_wday = 3;
  t2.tm_yday = 77;
  mu::TimeComponentsToStandardTimeStruct(&t2, tc);
  EXPECT_EQ(t2.tm_year, 114);
  EXPECT_EQ(t2.tm_mon, 4);
  EXPECT_EQ(t2.tm_mday, 9);
  EXPECT_EQ(t2.tm_hour, 13);
  EXPECT_EQ(t2.tm_min, 7);
  EXPECT_EQ(t2.tm_sec, 2);
  EXPECT_EQ(t2.tm_wday, 3);  // other fields stay as they were
  EXPECT_EQ(t2.tm_yday, 77);
}

TEST(TimeComponents, Calendar) {
  // The rows cover each branch of the Gregorian rule: 2024 is divisible by 4, 1900 and 2100 by 100
  // but not by 400, 2000 and 2400 by 400.
  const struct {
    int iYear;
    bool bLeap;
  } aYears[] = {{1900, false}, {1996, true}, {2000, true}, {2023, false},
                {2024, true},  {2100, false}, {2400, true}};
  for (const auto& y : aYears) EXPECT_EQ(mu::IsLeapYear(y.iYear), y.bLeap) << y.iYear;

  EXPECT_EQ(mu::GetNumDaysInMonth(2, 1900), 28);
  EXPECT_EQ(mu::GetNumDaysInMonth(2, 2000), 29);
  EXPECT_EQ(mu::GetNumDaysInMonth(4, 2014), 30);
  EXPECT_EQ(mu::GetNumDaysInMonth(12, 2014), 31);
  // A month outside 1..12 gives 0 days, so a caller that divides by the result or counts down from
  // it must check the month first.
  EXPECT_EQ(mu::GetNumDaysInMonth(0, 2014), 0);
  EXPECT_EQ(mu::GetNumDaysInMonth(13, 2014), 0);

  // 1 January 2024 was a Monday, which is 2 in a week that starts with Sunday as 1.
  EXPECT_EQ(mu::CalcDayOfWeek(STimeComponents(2024, 1, 1, 0, 0, 0)), 2);
  EXPECT_STREQ(mu::GetDayOfWeekName(2), "Monday");
  EXPECT_STREQ(mu::GetDayOfWeekName(1), "Sunday");
  EXPECT_STREQ(mu::GetDayOfWeekName(7), "Saturday");
  // Numbers just outside 1..7 give a printable text and not null, so the name can go straight into
  // a message. The month names below do the same, as wide text.
  EXPECT_STREQ(mu::GetDayOfWeekName(0), "Undefined");
  EXPECT_STREQ(mu::GetDayOfWeekName(8), "Undefined");
  EXPECT_STREQ(mu::GetMonthName(1), L"January");
  EXPECT_STREQ(mu::GetMonthName(12), L"December");
  EXPECT_STREQ(mu::GetMonthName(0), L"Undefined");
  EXPECT_STREQ(mu::GetMonthName(13), L"Undefined");
}

TEST(TimeComponentsText, WrittenForms) {
  const STimeComponents tc(2014, 5, 9, 13, 7, 2);
  char ac[32];
  memset(ac, 'x', sizeof(ac));
  // A size of 20 is the smallest that works: 19 characters and the terminator. The result leaves
  // the terminator out.
  EXPECT_EQ(mu::GetTimeComponentsAsChars(tc, ac, 20), 19);
  EXPECT_STREQ(ac, "2014/05/09 13:07:02");
  wchar_t awc[20];
  // The size counts characters, not bytes: awc holds 20 wide characters, so passing sizeof(awc)
  // would claim too much room.
  EXPECT_EQ(mu::GetTimeComponentsAsChars(tc, awc, 20), 19);
  EXPECT_STREQ(awc, L"2014/05/09 13:07:02");
  std::wstring ws;
  mu::GetTimeComponentsAsString(tc, ws);
  EXPECT_EQ(ws, L"2014/05/09 13:07:02");

  // Too small: an empty text and 0, nothing beyond the given size touched.
  memset(ac, 'x', sizeof(ac));
  // With 19 there is no place for the terminator, and the text is refused as a whole, not cut. The
  // x left at index 1 proves that just the terminator was written.
  EXPECT_EQ(mu::GetTimeComponentsAsChars(tc, ac, 19), 0);
  EXPECT_EQ(ac[0], 0);
  EXPECT_EQ(ac[1], 'x');
  ac[0] = 'x';
  // With size 0 even the terminator has no room, so the buffer keeps its old first character.
  EXPECT_EQ(mu::GetTimeComponentsAsChars(tc, ac, 0), 0);
  EXPECT_EQ(ac[0], 'x');

  // Fields wider than their width: the array and narrow forms keep the last
  // digits, the wide form prints the whole value.
  const STimeComponents wide(12345, 123, 1, 2, 3, 4);
  std::string s;
  mu::GetTimeComponentsAsString(wide, s);
  EXPECT_EQ(s, "2345/23/01 02:03:04");
  mu::GetTimeComponentsAsString(wide, ws);
  EXPECT_EQ(ws, L"12345/123/01 02:03:04");
}

TEST(TimeComponentsText, ParseTimeText) {
  const STimeComponents untouched(1999, 1, 2, 3, 4, 5);
  // The parser checks the layout, not the ranges: separators and digit counts must fit, yet
  // 2014/13/45 99:99:99 is accepted as it stands. Callers that need a real date must check the
  // fields afterwards. Text after the seconds is ignored.
  const struct {
    const wchar_t* wszText;
    bool bOk;
    STimeComponents tc;
  } aCases[] = {
      {L"2014/05/09 13:07:02", true, {2014, 5, 9, 13, 7, 2}},
      {L"2014/05/09 13:07:02 and more", true, {2014, 5, 9, 13, 7, 2}},
      {L"2014/13/45 99:99:99", true, {2014, 13, 45, 99, 99, 99}},
      {L"2014-05-09 13:07:02", false, untouched},
      {L"2014/05/09 13:07:0", false, untouched},
      {L"2014/05/09T13:07:02", false, untouched},
      {L"2014/05/09 13.07:02", false, untouched},
      {L"2014/5/09 13:07:02x", false, untouched},
      {L"2O14/05/09 13:07:02", false, untouched},
      {L"2014/05/09 13:07:\x0662\x0662", false, untouched},  // other scripts' digits
      {L"", false, untouched},
  };
  for (const auto& c : aCases) {
    // Starting each case from the same odd record shows that a failed parse leaves the caller's
    // fields unchanged.
    STimeComponents tc = untouched;
    EXPECT_EQ(mu::GetTimeComponentsFromString(c.wszText, tc), c.bOk) << c.wszText;
    EXPECT_EQ(tc, c.tc) << c.wszText;
  }
}

TEST(TimeComponentsText, ParseFullDate) {
  const STimeComponents untouched(1999, 1, 2, 3, 4, 5);
  // This form must match in full: one trailing space refuses it, unlike the time text above. On
  // success the time of day is set to zero; the 03:04:05 that was in the record does not survive.
  const struct {
    const char* szText;
    bool bOk;
    STimeComponents tc;
  } aCases[] = {
      {"2014-05-09", true, {2014, 5, 9, 0, 0, 0}},
      {"2014/05/09", false, untouched},
      {"2014-5-9", false, untouched},
      {"2014-05-09 ", false, untouched},
      {"2014-05-0x", false, untouched},
      {"", false, untouched},
  };
  for (const auto& c : aCases) {
    STimeComponents tc = untouched;
    EXPECT_EQ(mu::GetTimeComponentsFromFullDate(c.szText, tc), c.bOk) << c.szText;
    EXPECT_EQ(tc, c.tc) << c.szText;
  }
}

TEST(TimeComponentsText, SpanTexts) {
  // The three functions share this signature, which lets one table drive them all.
  typedef int (*PFNSpan)(long long, char*, int);
  const long long D = 86400;
  // The short form names weeks and days and keeps the rest as a clock: 8 days and 3661 seconds is
  // one week, one day and 01:01:01. The long form gives at most two neighbouring units and drops
  // the rest: 3661 loses its last second, and two days and 59 seconds becomes "2 days" because the
  // hours are zero. Units stay plural even for 1.
  const struct {
    PFNSpan pfn;
    long long llValue;
    const char* szText;
  } aCases[] = {
      {mu::GetShortTimeSpanString, 59, "59s"},
      {mu::GetShortTimeSpanString, 0, "0s"},
      {mu::GetShortTimeSpanString, 3600, "01:00:00"},
      {mu::GetShortTimeSpanString, 86399, "23:59:59"},
      {mu::GetShortTimeSpanString, D + 3661, "1d 01:01:01"},
      {mu::GetShortTimeSpanString, 8 * D + 3661, "1w 1d 01:01:01"},
      {mu::GetShortTimeSpanString, -5, "-5s"},
      {mu::GetShortTimeSpanString, 400000LL * 7 * D, "400000w 0d 00:00:00"},
      {mu::GetTimeSpanString, 59, "59 seconds"},
      {mu::GetTimeSpanString, 1, "1 seconds"},
      {mu::GetTimeSpanString, 61, "1 minutes and 1 seconds"},
      {mu::GetTimeSpanString, 120, "2 minutes"},
      {mu::GetTimeSpanString, 3600, "1 hours"},
      {mu::GetTimeSpanString, 3661, "1 hours and 1 minutes"},
      {mu::GetTimeSpanString, 90000, "1 days and 1 hours"},
      {mu::GetTimeSpanString, 2 * D + 59, "2 days"},
      {mu::GetTimeSpanString, 14 * D, "2 weeks"},
      {mu::GetTimeSpanString, 15 * D + 3600, "2 weeks and 1 days"},
      {mu::GetTimeSpanStringMinutes, 59, "59 minutes"},
      {mu::GetTimeSpanStringMinutes, 61, "1 hours and 1 minutes"},
      {mu::GetTimeSpanStringMinutes, 24 * 60, "1 days"},
      {mu::GetTimeSpanStringMinutes, 7 * 24 * 60, "1 weeks"},
  };
  for (const auto& c : aCases) {
    char ac[100];
    const int iLength = c.pfn(c.llValue, ac, sizeof(ac));
    EXPECT_STREQ(ac, c.szText) << c.llValue;
    EXPECT_EQ(iLength, static_cast<int>(strlen(c.szText)));
  }
  // A small buffer is cut and terminated; the result is the full length.
  char acSmall[5];
  // "1 minutes and 1 seconds" has 23 characters, while five bytes hold four and the terminator. A
  // result not below the buffer size therefore tells the caller that the text was cut, as with
  // snprintf.
  EXPECT_EQ(mu::GetTimeSpanString(61, acSmall, sizeof(acSmall)), 23);
  EXPECT_STREQ(acSmall, "1 mi");
}

}  // namespace

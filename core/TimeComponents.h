// Calendar time of the unit: the broken-down UTC record STimeComponents, its
// conversions to and from seconds since 1970 and the C library's tm, leap
// years and weekdays, the one text form "YYYY/MM/DD hh:mm:ss" with its parser,
// and the texts that describe a span of time for people. Seconds are 64-bit
// and the conversions follow the Gregorian calendar for every year, so there
// is no 2038 (or 2100) limit. No function keeps state, locks or logs.
#pragma once

#include <ctime>
#include <string>

namespace mu {

struct STimeComponents {
  STimeComponents() = default;
  STimeComponents(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond)
      : m_iYear(iYear), m_iMonth(iMonth), m_iDay(iDay), m_iHour(iHour), m_iMinute(iMinute),
        m_iSecond(iSecond) {}

  // Lexicographic by year, month, day, hour, minute, second.
  bool operator<(const STimeComponents& tc) const;

  int GetNumDaySeconds() const {
    return static_cast<int>(m_iHour * 3600LL + m_iMinute * 60LL + m_iSecond);
  }
  int GetNumDayMinutes() const { return static_cast<int>(m_iHour * 60LL + m_iMinute); }
  // Sets hour, minute and second from a second of the day (0..86399); false
  // with nothing changed for any other value.
  bool SetFromNumDaySeconds(int iDaySeconds);

  // The record taken as UTC, in seconds since 1970-01-01 00:00:00 (negative
  // before 1970); 0 when the month is outside 1..12. Days are not checked
  // against the month, so day 0 or day 31 of February count on arithmetically.
  long long GetStandardTimeValue() const;
  // Sets all six fields from seconds since 1970 (UTC); negative values give
  // dates before 1970.
  void FromStandardTimeValue(long long llSeconds);

  int m_iYear = 0;
  int m_iMonth = 0;
  int m_iDay = 0;
  int m_iHour = 0;
  int m_iMinute = 0;
  int m_iSecond = 0;
};

bool operator==(const STimeComponents& tc1, const STimeComponents& tc2);

// True for a plausible set clock: year 2013..2112 and every field within its
// usual range (the day is not compared with the month's length).
bool IsCurrentTimeSane(const STimeComponents& tc);

// tm_year + 1900, tm_mon + 1, tm_mday, hour, minute and second; a null tm
// leaves the record unchanged.
void StandardTimeStructToTimeComponents(const struct tm* ptm, STimeComponents& tc);
// The reverse; the other tm fields are left as they were.
void TimeComponentsToStandardTimeStruct(struct tm* ptm, const STimeComponents& tc);

bool IsLeapYear(int iYear);
// 28..31; 0 for a month outside 1..12.
int GetNumDaysInMonth(int iMonth, int iYear);
// 1 = Sunday .. 7 = Saturday.
int CalcDayOfWeek(const STimeComponents& tc);
// L"January".. for 1..12, L"Undefined" otherwise.
const wchar_t* GetMonthName(int iMonth);
// "Sunday".. for 1..7, "Undefined" otherwise.
const char* GetDayOfWeekName(int iDayOfWeek);

// Writes the 19 characters "YYYY/MM/DD hh:mm:ss" and a terminator and returns
// 19; with a size below 20 writes only a terminator (size 1..19) and returns
// 0. Each digit comes from the field's last 4 (year) or 2 decimal digits.
int GetTimeComponentsAsChars(const STimeComponents& tc, char* szBuffer, int iSize);
int GetTimeComponentsAsChars(const STimeComponents& tc, wchar_t* wszBuffer, int iSize);
// The 19-character text, as the array form writes it.
void GetTimeComponentsAsString(const STimeComponents& tc, std::string& sText);
// "%04d/%02d/%02d %02d:%02d:%02d": a field wider than its width is printed whole.
void GetTimeComponentsAsString(const STimeComponents& tc, std::wstring& wsText);
// Parses "YYYY/MM/DD hh:mm:ss" (further characters ignored, values not range
// checked); false with the record untouched when the layout is wrong.
bool GetTimeComponentsFromString(const std::wstring& wsText, STimeComponents& tc);
// Parses exactly "YYYY-MM-DD"; sets hour, minute and second to 0.
bool GetTimeComponentsFromFullDate(const std::string& sText, STimeComponents& tc);

// Span texts for people, written with SNPrintF into the buffer (size includes
// the terminator); the result is SNPrintF's.
// "59s", "01:00:00", "1d 01:01:01", "1w 1d 01:01:01".
int GetShortTimeSpanString(long long llSeconds, char* szBuffer, int iSize);
// "59 seconds", "1 minutes and 1 seconds", then the minutes form.
int GetTimeSpanString(long long llSeconds, char* szBuffer, int iSize);
// "%d minutes", "%d hours and %d minutes", "%d days and %d hours", "%d weeks and %d days".
int GetTimeSpanStringMinutes(long long llMinutes, char* szBuffer, int iSize);

}  // namespace mu

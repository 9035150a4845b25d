// Calendar time: see TimeComponents.h.
#include "core/TimeComponents.h"

#include <climits>
#include <cwchar>

#include "core/FunctionState.h"
#include "core/Numbers.h"

namespace mu {
namespace {

// Converts between calendar fields, signed seconds since 1970-01-01, struct tm and text.
// DaysFromCivil and FromStandardTimeValue are the two directions of one calculation with years
// starting in March, so a change to one needs the matching change in the other. No time zone is
// applied. The parsers check the whole layout before they write a field, and the span functions
// cut a duration down to its larger units.
const wchar_t* const g_awszMonthNames[13] = {
    L"Undefined", L"January", L"February", L"March",     L"April",   L"May",     L"June",
    L"July",      L"August",  L"September", L"October", L"November", L"December"};

// Sunday comes first, matching CalcDayOfWeek, whose 1 is Sunday; the index is that value minus 1.
const char* const g_aszDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

// Indexed by month 1..12, with an unused entry at 0. February has 28 here, and GetNumDaysInMonth
// handles leap years.
const int g_aiMonthDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Floor division for a positive divisor.
long long FloorDiv(long long llA, long long llB) {
  // Integer division cuts towards zero, so -1 / 86400 is 0; the negative remainder shows that one
  // more must be taken off to get -1.
  long long q = llA / llB;
  return (llA % llB < 0) ? q - 1 : q;
}

// Days from 1970-01-01 to the given date, Gregorian for every year: years are
// counted from 1 March so that the leap day ends a year, in 400-year eras of
// 146097 days.
long long DaysFromCivil(long long llYear, int iMonth, int iDay) {
  llYear -= iMonth <= 2 ? 1 : 0;
  const long long llEra = FloorDiv(llYear, 400);
  const long long llYoe = llYear - llEra * 400;                       // 0..399
  const long long llMp = (iMonth + 9) % 12;                           // March = 0
  // From March on, month lengths repeat as 31, 30, 31, 30, 31, which is 153 days in five months.
  // The formula gives 0 for March, 31 for April and 61 for May.
  const long long llDoy = (153 * llMp + 2) / 5;                       // day of year of the 1st
  const long long llDoe = llYoe * 365 + llYoe / 4 - llYoe / 100 + llDoy;  // 0..146096
  // 719468 is the number of days from 1 March of year 0 to 1970-01-01. For that date the era is 4
  // and the day in the era 135080, so 584388 + 135080 - 719468 = 0.
  return llEra * 146097 + llDoe - 719468;
}

// The last iDigits decimal digits of a value as characters.
template <typename TChar>
void PutDigits(TChar* pOut, int iValue, int iDigits) {
  // Negating in unsigned arithmetic works for INT_MIN too. The sign is dropped.
  unsigned long long ull = iValue < 0 ? 0ULL - static_cast<unsigned long long>(iValue)
                                      : static_cast<unsigned long long>(iValue);
  // Fills from the right, so short values get leading zeros and long ones lose their front: 7 in
  // two digits is "07", 12345 in four is "2345".
  for (int i = iDigits - 1; i >= 0; --i) {
    pOut[i] = static_cast<TChar>('0' + ull % 10);
    ull /= 10;
  }
}

template <typename TChar>
int TimeComponentsAsChars(const STimeComponents& tc, TChar* pBuffer, int iSize) {
  if (!pBuffer || iSize <= 0) return 0;
  // The text takes 19 characters and a terminator. A smaller buffer gets an empty string, not a
  // cut date.
  if (iSize < 20) {
    pBuffer[0] = 0;
    return 0;
  }
  PutDigits(pBuffer, tc.m_iYear, 4);
  pBuffer[4] = '/';
  PutDigits(pBuffer + 5, tc.m_iMonth, 2);
  pBuffer[7] = '/';
  PutDigits(pBuffer + 8, tc.m_iDay, 2);
  pBuffer[10] = ' ';
  PutDigits(pBuffer + 11, tc.m_iHour, 2);
  pBuffer[13] = ':';
  PutDigits(pBuffer + 14, tc.m_iMinute, 2);
  pBuffer[16] = ':';
  PutDigits(pBuffer + 17, tc.m_iSecond, 2);
  pBuffer[19] = 0;
  return 19;
}

// Value of iCount digits at the position; the caller checked they are digits.
template <typename TString>
int DigitsValue(const TString& s, size_t nPos, int iCount) {
  int iValue = 0;
  for (int i = 0; i < iCount; ++i) iValue = iValue * 10 + static_cast<int>(s[nPos + i] - '0');
  return iValue;
}

}  // namespace

// Compares from the year down, and the first field that differs decides. Fields are taken as they
// stand, so 23:59:60 still sorts before 00:00:00 of the next day.
bool STimeComponents::operator<(const STimeComponents& tc) const {
  if (m_iYear != tc.m_iYear) return m_iYear < tc.m_iYear;
  if (m_iMonth != tc.m_iMonth) return m_iMonth < tc.m_iMonth;
  if (m_iDay != tc.m_iDay) return m_iDay < tc.m_iDay;
  if (m_iHour != tc.m_iHour) return m_iHour < tc.m_iHour;
  if (m_iMinute != tc.m_iMinute) return m_iMinute < tc.m_iMinute;
  return m_iSecond < tc.m_iSecond;
}

bool operator==(const STimeComponents& tc1, const STimeComponents& tc2) {
  return tc1.m_iYear == tc2.m_iYear && tc1.m_iMonth == tc2.m_iMonth && tc1.m_iDay == tc2.m_iDay &&
         tc1.m_iHour == tc2.m_iHour && tc1.m_iMinute == tc2.m_iMinute &&
         tc1.m_iSecond == tc2.m_iSecond;
}

bool STimeComponents::SetFromNumDaySeconds(int iDaySeconds) {
  // A refused value leaves the time as it was, and the date fields are not touched in either case.
  // 45296 gives 12:34:56, while 86400 is refused.
  if (iDaySeconds < 0 || iDaySeconds > 86399) return false;
  m_iHour = iDaySeconds / 3600;
  m_iMinute = iDaySeconds / 60 % 60;
  m_iSecond = iDaySeconds % 60;
  return true;
}

long long STimeComponents::GetStandardTimeValue() const {
  FUNC_STATE_ENTRY("TC::GSTV");
  // The month is the one field that must be in range, as it selects the start of the month. The 0
  // returned is also the value of 1970-01-01 00:00:00.
  if (m_iMonth < 1 || m_iMonth > 12) return 0;
  // From the 1st of the month on, so that an odd day (0, 31 of February)
  // counts on arithmetically instead of being folded into another month.
  const long long llDays = DaysFromCivil(m_iYear, m_iMonth, 1) + (static_cast<long long>(m_iDay) - 1);
  // Hours, minutes and seconds outside their range carry over as the day does: hour 25 is 1:00 of
  // the next day. The products are taken in 64 bits so that large fields do not overflow an int.
  return llDays * 86400 + static_cast<long long>(m_iHour) * 3600 +
         static_cast<long long>(m_iMinute) * 60 + m_iSecond;
}

void STimeComponents::FromStandardTimeValue(long long llSeconds) {
  FUNC_STATE_ENTRY("TC::FSTV");
  // Rounding down keeps the time of day positive before 1970: -1 is day -1 with 86399 seconds
  // left, 1969-12-31 23:59:59.
  const long long llDays = FloorDiv(llSeconds, 86400);
  const long long llDaySeconds = llSeconds - llDays * 86400;  // 0..86399
  m_iHour = static_cast<int>(llDaySeconds / 3600);
  m_iMinute = static_cast<int>(llDaySeconds / 60 % 60);
  m_iSecond = static_cast<int>(llDaySeconds % 60);

  // Civil date from days, counted in 400-year eras that start on 1 March.
  const long long llZ = llDays + 719468;
  const long long llEra = FloorDiv(llZ, 146097);
  const long long llDoe = llZ - llEra * 146097;                                      // 0..146096
  // Takes out the leap days passed so far before dividing by 365; without this the last days of a
  // four-year, century or era cycle could fall into the wrong year.
  const long long llYoe = (llDoe - llDoe / 1460 + llDoe / 36524 - llDoe / 146096) / 365;  // 0..399
  const long long llDoy = llDoe - (365 * llYoe + llYoe / 4 - llYoe / 100);           // 0..365
  // Reverses the month formula of DaysFromCivil. Day 306 of the year gives month 10, which is
  // January, and the line below gives its day 1.
  const long long llMp = (5 * llDoy + 2) / 153;                                      // March = 0
  const int iDay = static_cast<int>(llDoy - (153 * llMp + 2) / 5 + 1);
  const int iMonth = static_cast<int>(llMp < 10 ? llMp + 3 : llMp - 9);
  // January and February were counted with the year before, so they get their calendar year back
  // here.
  const long long llYear = llYoe + llEra * 400 + (iMonth <= 2 ? 1 : 0);
  m_iYear = static_cast<int>(llYear);
  m_iMonth = iMonth;
  m_iDay = iDay;
}

// Checks each field by itself; the day is compared with 31 whatever the month.
bool IsCurrentTimeSane(const STimeComponents& tc) {
  return tc.m_iYear >= 2013 && tc.m_iYear <= 2112 && tc.m_iMonth >= 1 && tc.m_iMonth <= 12 &&
         tc.m_iDay >= 1 && tc.m_iDay <= 31 && tc.m_iHour >= 0 && tc.m_iHour <= 23 &&
         tc.m_iMinute >= 0 && tc.m_iMinute <= 59 && tc.m_iSecond >= 0 && tc.m_iSecond <= 59;
}

void StandardTimeStructToTimeComponents(const struct tm* ptm, STimeComponents& tc) {
  if (!ptm) return;
  // struct tm counts years from 1900 and months from 0. Values too large for the shift stay at
  // INT_MAX instead of overflowing.
  tc.m_iYear = ptm->tm_year > INT_MAX - 1900 ? INT_MAX : ptm->tm_year + 1900;
  tc.m_iMonth = ptm->tm_mon == INT_MAX ? INT_MAX : ptm->tm_mon + 1;
  tc.m_iDay = ptm->tm_mday;
  tc.m_iHour = ptm->tm_hour;
  tc.m_iMinute = ptm->tm_min;
  tc.m_iSecond = ptm->tm_sec;
}

void TimeComponentsToStandardTimeStruct(struct tm* ptm, const STimeComponents& tc) {
  // Only the six date and time fields are written. The caller sets tm_isdst itself before handing
  // the struct to mktime, which reads it.
  if (!ptm) return;
  // Extreme fields saturate instead of overflowing.
  ptm->tm_year = tc.m_iYear < INT_MIN + 1900 ? INT_MIN : tc.m_iYear - 1900;
  ptm->tm_mon = tc.m_iMonth == INT_MIN ? INT_MIN : tc.m_iMonth - 1;
  ptm->tm_mday = tc.m_iDay;
  ptm->tm_hour = tc.m_iHour;
  ptm->tm_min = tc.m_iMinute;
  ptm->tm_sec = tc.m_iSecond;
}

// 2024 and 2000 are leap years, 1900 is not.
bool IsLeapYear(int iYear) { return (iYear % 4 == 0 && iYear % 100 != 0) || iYear % 400 == 0; }

int GetNumDaysInMonth(int iMonth, int iYear) {
  if (iMonth < 1 || iMonth > 12) return 0;
  if (iMonth == 2 && IsLeapYear(iYear)) return 29;
  return g_aiMonthDays[iMonth];
}

int CalcDayOfWeek(const STimeComponents& tc) {
  // January and February count as months of the year before, which puts the leap day at the end.
  // For 1970-01-01 y is 1969 and llValue is 2475; 2475 % 7 is 4, so the result is 5, Thursday.
  const long long m = tc.m_iMonth;
  const long long y = tc.m_iYear - (14 - m) / 12;
  const long long llValue =
      tc.m_iDay + y + y / 4 - y / 100 + y / 400 + (372 - ((14 - m) % 12) * 31) / 12;
  // The second modulo brings the negative remainder of an early year back into 0..6.
  return static_cast<int>((llValue % 7 + 7) % 7 + 1);
}

const wchar_t* GetMonthName(int iMonth) {
  return (iMonth >= 1 && iMonth <= 12) ? g_awszMonthNames[iMonth] : g_awszMonthNames[0];
}

const char* GetDayOfWeekName(int iDayOfWeek) {
  return (iDayOfWeek >= 1 && iDayOfWeek <= 7) ? g_aszDayNames[iDayOfWeek - 1] : "Undefined";
}

int GetTimeComponentsAsChars(const STimeComponents& tc, char* szBuffer, int iSize) {
  return TimeComponentsAsChars(tc, szBuffer, iSize);
}

int GetTimeComponentsAsChars(const STimeComponents& tc, wchar_t* wszBuffer, int iSize) {
  return TimeComponentsAsChars(tc, wszBuffer, iSize);
}

void GetTimeComponentsAsString(const STimeComponents& tc, std::string& sText) {
  // Exactly the size TimeComponentsAsChars asks for, so it does not refuse and 19 characters can
  // be taken below.
  char acText[20];
  TimeComponentsAsChars(tc, acText, sizeof(acText));
  sText.assign(acText, 19);
}

void GetTimeComponentsAsString(const STimeComponents& tc, std::wstring& wsText) {
  // Six ints of up to 11 characters each and the separators fit in 96.
  wchar_t awcText[96];
  // These widths are minimums, so a year of 12345 appears in full and the text gets longer, while
  // the narrow version keeps the last four digits.
  int iLength = std::swprintf(awcText, 96, L"%04d/%02d/%02d %02d:%02d:%02d", tc.m_iYear,
                              tc.m_iMonth, tc.m_iDay, tc.m_iHour, tc.m_iMinute, tc.m_iSecond);
  // swprintf reports failure with a negative value, which would become a huge length in the cast
  // below.
  if (iLength < 0) iLength = 0;
  wsText.assign(awcText, static_cast<size_t>(iLength));
}

bool GetTimeComponentsFromString(const std::wstring& wsText, STimeComponents& tc) {
  FUNC_STATE_ENTRY("::GTCFS");
  // Text after the first 19 characters is ignored.
  if (wsText.size() < 19) return false;
  static const int aiDigitPos[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (int iPos : aiDigitPos) {
    if (!IsDigit(wsText[iPos])) return false;
  }
  if (wsText[4] != L'/' || wsText[7] != L'/' || wsText[10] != L' ' || wsText[13] != L':' ||
      wsText[16] != L':') {
    return false;
  }
  // Fields are written only after the whole layout has passed, so tc is unchanged on failure.
  // Their ranges are not tested: month 13 is taken over as it stands.
  tc.m_iYear = DigitsValue(wsText, 0, 4);
  tc.m_iMonth = DigitsValue(wsText, 5, 2);
  tc.m_iDay = DigitsValue(wsText, 8, 2);
  tc.m_iHour = DigitsValue(wsText, 11, 2);
  tc.m_iMinute = DigitsValue(wsText, 14, 2);
  tc.m_iSecond = DigitsValue(wsText, 17, 2);
  return true;
}

bool GetTimeComponentsFromFullDate(const std::string& sText, STimeComponents& tc) {
  FUNC_STATE_ENTRY("::GTCFFD");
  // Unlike the parser above, this one takes no trailing text: "2024-02-29" fits, and the time is
  // set to midnight.
  if (sText.size() != 10) return false;
  static const int aiDigitPos[] = {0, 1, 2, 3, 5, 6, 8, 9};
  for (int iPos : aiDigitPos) {
    if (!IsDigit(static_cast<unsigned char>(sText[iPos]))) return false;
  }
  if (sText[4] != '-' || sText[7] != '-') return false;
  tc.m_iYear = DigitsValue(sText, 0, 4);
  tc.m_iMonth = DigitsValue(sText, 5, 2);
  tc.m_iDay = DigitsValue(sText, 8, 2);
  tc.m_iHour = 0;
  tc.m_iMinute = 0;
  tc.m_iSecond = 0;
  return true;
}

// Counts are printed with %lld so that no 64-bit span is cut to 32 bits; for
// every span that fits an int the text is that of "%d".
int GetShortTimeSpanString(long long llSeconds, char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("::GSTSS");
  const int iSec = static_cast<int>(llSeconds % 60);
  const int iMin = static_cast<int>(llSeconds / 60 % 60);
  const int iHour = static_cast<int>(llSeconds / 3600 % 24);
  // Negative spans end here too, so -5 prints as "-5s".
  if (llSeconds < 60) return SNPrintF(szBuffer, iSize, "%llds", llSeconds);
  if (llSeconds < 86400) {
    return SNPrintF(szBuffer, iSize, "%02d:%02d:%02d", static_cast<int>(llSeconds / 3600), iMin,
                    iSec);
  }
  if (llSeconds < 7 * 86400) {
    // 93784 seconds are one day, 2 hours, 3 minutes and 4 seconds: "1d 02:03:04".
    return SNPrintF(szBuffer, iSize, "%lldd %02d:%02d:%02d", llSeconds / 86400, iHour, iMin, iSec);
  }
  return SNPrintF(szBuffer, iSize, "%lldw %dd %02d:%02d:%02d", llSeconds / (7 * 86400),
                  static_cast<int>(llSeconds / 86400 % 7), iHour, iMin, iSec);
}

int GetTimeSpanString(long long llSeconds, char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("::GTSS");
  if (llSeconds < 60) return SNPrintF(szBuffer, iSize, "%lld seconds", llSeconds);
  // Seconds are named only below one hour and only when there are some. Longer spans are cut to
  // whole minutes: 3725 becomes 62 minutes, "1 hours and 2 minutes".
  if (llSeconds < 3600 && llSeconds % 60 != 0) {
    return SNPrintF(szBuffer, iSize, "%lld minutes and %d seconds", llSeconds / 60,
                    static_cast<int>(llSeconds % 60));
  }
  return GetTimeSpanStringMinutes(llSeconds / 60, szBuffer, iSize);
}

// Names at most two neighbouring units and leaves out the second when it is zero; anything smaller
// is cut off, not rounded. 1500 minutes give "1 days and 1 hours".
int GetTimeSpanStringMinutes(long long llMinutes, char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("::GTSSM");
  if (llMinutes < 60) return SNPrintF(szBuffer, iSize, "%lld minutes", llMinutes);
  if (llMinutes < 24 * 60) {
    const int iMin = static_cast<int>(llMinutes % 60);
    if (iMin == 0) return SNPrintF(szBuffer, iSize, "%lld hours", llMinutes / 60);
    return SNPrintF(szBuffer, iSize, "%lld hours and %d minutes", llMinutes / 60, iMin);
  }
  if (llMinutes < 7 * 24 * 60) {
    const int iHours = static_cast<int>(llMinutes / 60 % 24);
    if (iHours == 0) return SNPrintF(szBuffer, iSize, "%lld days", llMinutes / (24 * 60));
    return SNPrintF(szBuffer, iSize, "%lld days and %d hours", llMinutes / (24 * 60), iHours);
  }
  // Days beyond full weeks: 11520 minutes are 8 days, "1 weeks and 1 days".
  const int iDays = static_cast<int>(llMinutes / (24 * 60) % 7);
  if (iDays == 0) return SNPrintF(szBuffer, iSize, "%lld weeks", llMinutes / (7 * 24 * 60));
  return SNPrintF(szBuffer, iSize, "%lld weeks and %d days", llMinutes / (7 * 24 * 60), iDays);
}

}  // namespace mu

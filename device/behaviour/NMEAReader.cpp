/*
 * Turns a buffer of NMEA text into one SNMEAReading by walking its lines from last to first, so
 * that the newest usable sentence of a kind wins and older ones fill only what is still lacking.
 * ReadNMEABuffer cuts out a line, checks it with IsChecksumValid, lets CSentence find its fields
 * and then handles it by its prefix. SWalk holds what this one walk has taken, while the caller's
 * SNMEAContext remembers GNS mode and a seen RMC time for as long as the caller keeps it. WalkDone
 * ends the walk once nothing more is wanted.
 */
#include "device/behaviour/NMEAReader.h"

#include <cstdlib>
#include <cstring>

#include "core/TimeComponents.h"

namespace nmea {

namespace {

constexpr int PREFIX_LENGTH = 7;
// The prefix plus at least one character, so that comparing prefixes and cutting off the prefix
// stay inside the line.
constexpr int MIN_LINE_LENGTH = 8;
// Commas past this count are not recorded; field 20 then runs on to the end of the fields.
constexpr int MAX_COMMAS = 20;
constexpr int MAX_NUMBER_LENGTH = 19;
// A GGA without a fix from a receiver that has nothing to say yet.
constexpr const char* EMPTY_GGA_TEXT = ",,,,,0,,,,,,,,*66";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A decimal number of at most MAX_NUMBER_LENGTH characters, copied out of
// the line so that the conversion stops where the field does.
double ReadNumber(const char* p, int iLength) {
  char szNumber[MAX_NUMBER_LENGTH + 1];
  // Clamping keeps the copy inside szNumber: a 25-character field is cut to its first 19, and an
  // empty one converts to 0.
  if (iLength > MAX_NUMBER_LENGTH) iLength = MAX_NUMBER_LENGTH;
  if (iLength < 0) iLength = 0;
  std::memcpy(szNumber, p, static_cast<size_t>(iLength));
  szNumber[iLength] = '\0';
  return std::strtod(szNumber, nullptr);
}

int TwoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// The fields of one sentence after its 7-character prefix, up to its "*".
class CSentence {
 public:
  // Keeps a pointer into the caller's line, so the buffer must outlive the sentence. The line must
  // be longer than the prefix.
  CSentence(const char* pLine, int iLength) : m_pText(pLine + PREFIX_LENGTH) {
    m_iTextLength = iLength - PREFIX_LENGTH;
    m_iFieldsLength = m_iTextLength;
    const void* pStar = std::memchr(m_pText, '*', static_cast<size_t>(m_iTextLength));
    if (pStar) m_iFieldsLength = static_cast<int>(static_cast<const char*>(pStar) - m_pText);
    for (int i = 0; i < m_iFieldsLength && m_iCommas < MAX_COMMAS; ++i)
      if (m_pText[i] == ',') m_aCommas[m_iCommas++] = i;
  }
  int Commas() const { return m_iCommas; }
  // Field k (0 before the first comma); empty past the commas found.
  const char* Field(int k) const { return m_pText + FieldStart(k); }
  // For the text "1,2,08*" the commas are at 1 and 3 and the star at 6: field 1 starts at 2 with
  // length 1, and field 2 starts at 4 with length 2.
  int FieldLength(int k) const {
    if (k > m_iCommas) return 0;
    const int iEnd = k < m_iCommas ? m_aCommas[k] : m_iFieldsLength;
    return iEnd - FieldStart(k);
  }
  // The character at position i of field k, '\0' past its end.
  char At(int k, int i) const { return i < FieldLength(k) ? Field(k)[i] : '\0'; }
  // Compares the whole text after the prefix, the star and checksum digits included.
  bool TextIs(const char* sz) const {
    return static_cast<int>(std::strlen(sz)) == m_iTextLength &&
           std::memcmp(m_pText, sz, static_cast<size_t>(m_iTextLength)) == 0;
  }
  // Six digits at the start of field k followed by no digit.
  bool HasSixDigits(int k) const {
    if (FieldLength(k) < 6) return false;
    for (int i = 0; i < 6; ++i)
      if (!IsDigit(Field(k)[i])) return false;
    // "123519.00" passes, its fraction being ignored by the callers, while "1235190" fails.
    return !IsDigit(At(k, 6));
  }

 private:
  int FieldStart(int k) const {
    if (k == 0) return 0;
    if (k > m_iCommas) return m_iFieldsLength;
    return m_aCommas[k - 1] + 1;
  }
  const char* m_pText;
  int m_iTextLength = 0;
  int m_iFieldsLength = 0;
  int m_aCommas[MAX_COMMAS] = {};
  int m_iCommas = 0;
};

bool StartsWith(const char* pLine, const char* szPrefix) {
  return std::memcmp(pLine, szPrefix, PREFIX_LENGTH) == 0;
}

// The walk's progress through one buffer.
struct SWalk {
  bool bGPSCount = false;
  bool bGLONASSCount = false;
  bool bRMCTime = false;
  bool bGlobalTime = false;  // a GPS time was taken (RMC or position sentence)
  bool bAltitude = false;
  bool bPositionFromLastLine = false;
};

void SetStatus(SNMEAReading& reading, EGPSLocationStatus eStatus) {
  reading.m_bStatusSet = true;
  reading.m_eStatus = eStatus;
}

// The time is stored either way, but the flag is added only when it differs from the last one, so
// a repeated time is reported through m_bRepeat instead.
void TakeGlobalTime(SNMEAReading& reading, SWalk& walk, unsigned int uTime,
                    unsigned int uLastGlobalTime) {
  reading.m_Location.m_uGlobalTime = uTime;
  walk.bGlobalTime = true;
  if (uTime == uLastGlobalTime) {
    reading.m_bRepeat = true;
  } else {
    reading.m_bRepeat = false;
    reading.m_Location.m_iFlags |= SLocationPacket::LPF_GLOBAL_TIME;
  }
}

void ReadSatellitesInView(const CSentence& s, SNMEAReading& reading, bool& bTaken) {
  if (s.Commas() < 2 || !IsDigit(s.At(2, 0)) || !IsDigit(s.At(2, 1))) return;
  // Field 2 is the total in view, repeated in each GSV sentence of a group, so one sentence per
  // system is enough. The sum joins the systems: 8 GPS and 6 GLONASS satellites give 14.
  reading.m_iSatellites += TwoDigits(s.Field(2));
  reading.m_Location.m_iSatellitesCount = reading.m_iSatellites;
  reading.m_Location.m_iFlags |= SLocationPacket::LPF_SATELLITES;
  reading.m_bSatellitesCount = true;
  bTaken = true;
}

void ReadRMC(const CSentence& s, SNMEAContext& context, unsigned int uLastGlobalTime,
             SNMEAReading& reading, SWalk& walk) {
  if (s.Commas() <= 8 || !s.HasSixDigits(0) || !s.HasSixDigits(8)) return;
  // A receiver without a fix ("V") may still print its free-running time:
  // it would tune the clock wrong.
  walk.bRMCTime = true;
  // bRMCTime is already set here, so an older RMC in the buffer is not tried in place of this one.
  if (s.FieldLength(1) == 1 && s.At(1, 0) == 'V') return;
  context.m_bRMCTimeSeen = true;
  mu::STimeComponents tc;
  const char* pTime = s.Field(0);
  const char* pDate = s.Field(8);
  // The date is day, month, year: "150624" gives year 2024, month 6, day 15.
  tc.m_iYear = 2000 + TwoDigits(pDate + 4);
  tc.m_iMonth = TwoDigits(pDate + 2);
  tc.m_iDay = TwoDigits(pDate);
  tc.m_iHour = TwoDigits(pTime);
  tc.m_iMinute = TwoDigits(pTime + 2);
  tc.m_iSecond = TwoDigits(pTime + 4);
  TakeGlobalTime(reading, walk, static_cast<unsigned int>(tc.GetStandardTimeValue()),
                 uLastGlobalTime);
}

void ReadPosition(const CSentence& s, const char* pLine, int iLength, bool bLastLine,
                  SNMEAContext& context, unsigned int uLastGlobalTime, SNMEAReading& reading,
                  SWalk& walk) {
  // An older sentence read again only for the altitude the newer one
  // lacked: it gives that, never its older position.
  const bool bAltitudeOnly = reading.m_bPositionSentence;
  if (!bAltitudeOnly) {
    reading.m_bPositionSentence = true;
    walk.bPositionFromLastLine = bLastLine;
  }
  // Needs its own test, because its empty fields would fail the length checks below and return
  // without setting any status.
  if (s.TextIs(EMPTY_GGA_TEXT)) {
    if (!bAltitudeOnly) SetStatus(reading, GLS_NO_FIX);
    return;
  }
  // The lengths cover the degree digits read by position below: two for latitude, three for
  // longitude. A sentence refused here sets no status, yet still counts as the position sentence,
  // so an older position does not replace it.
  if (s.Commas() <= 6 || s.FieldLength(1) < 2 || s.FieldLength(2) == 0 || s.FieldLength(3) < 3 ||
      s.FieldLength(4) == 0 || s.FieldLength(5) == 0)
    return;
  // In a GGA this is the one-digit fix quality; in a GNS the first letter is the GPS mode and the
  // second the GLONASS mode, with N for not used.
  const char q = s.At(5, 0);
  // A one-letter mode names no second system.
  const char r = s.FieldLength(5) > 1 ? s.At(5, 1) : 'N';
  if (q == '0' || (q == 'N' && r == 'N')) {
    if (!bAltitudeOnly) SetStatus(reading, GLS_NO_FIX);
    return;
  }
  // Field 8 is the altitude in both GGA and GNS. Asking for 11 commas, which a full GNS has, keeps
  // a line cut short around the altitude from giving a partial number.
  const bool bAltitudeFields = s.Commas() >= 11 && s.FieldLength(8) > 0 && s.FieldLength(9) > 0;
  SLocationPacket& location = reading.m_Location;
  if (bAltitudeFields) {
    location.m_dHeight = ReadNumber(s.Field(8), s.FieldLength(8));
    location.m_iFlags |= SLocationPacket::LPF_HEIGHT;
    walk.bAltitude = true;
  } else if (!bAltitudeOnly) {
    // Zeroed without LPF_HEIGHT, so the flag tells a missing height from a real zero.
    location.m_dHeight = 0.0;
  }
  if (bAltitudeOnly) return;

  const char* pLatitude = s.Field(1);
  // Degrees and decimal minutes: "4807.038" is 48 + 7.038 / 60 = 48.1173, and south makes it
  // negative. Longitude has three degree digits: "01131.000" is 11 + 31 / 60 = 11.5167.
  double dLatitude = (pLatitude[0] - '0') * 10 + (pLatitude[1] - '0') +
                     ReadNumber(pLatitude + 2, s.FieldLength(1) - 2) / 60.0;
  if (s.At(2, 0) == 'S' || s.At(2, 0) == 's') dLatitude = -dLatitude;
  const char* pLongitude = s.Field(3);
  double dLongitude = (pLongitude[0] - '0') * 100 + (pLongitude[1] - '0') * 10 +
                      (pLongitude[2] - '0') +
                      ReadNumber(pLongitude + 3, s.FieldLength(3) - 3) / 60.0;
  if (s.At(4, 0) == 'W' || s.At(4, 0) == 'w') dLongitude = -dLongitude;

  if (context.m_bGNSMode) {
    if (q != 'N') location.m_iFlags |= LF_GPS_SATELLITES;
    if (r != 'N') location.m_iFlags |= LF_GLONASS_SATELLITES;
  } else if (q == '1') {
    location.m_iFlags |= LF_GPS_SATELLITES;
  }
  // A position sentence has no date, so its time is only seconds of the day, 12:35:19 giving
  // 45319. It is used only until a context has seen an RMC time, and never over a time this walk
  // already took.
  if (!context.m_bRMCTimeSeen && !walk.bGlobalTime && s.HasSixDigits(0)) {
    const char* pTime = s.Field(0);
    TakeGlobalTime(reading, walk,
                   static_cast<unsigned int>(TwoDigits(pTime) * 3600 + TwoDigits(pTime + 2) * 60 +
                                             TwoDigits(pTime + 4)),
                   uLastGlobalTime);
  }
  // The satellite flags, height and time set above stay in the reading; only the position is
  // withheld and the status becomes no fix.
  if (IsBadLocation(dLatitude, dLongitude)) {
    SRejectedFix rejected;
    rejected.m_dLatitude = dLatitude;
    rejected.m_dLongitude = dLongitude;
    rejected.m_dHeight = location.m_dHeight;
    rejected.m_sSentence.assign(pLine, static_cast<size_t>(iLength));
    reading.m_vRejectedFixes.push_back(std::move(rejected));
    SetStatus(reading, GLS_NO_FIX);
    return;
  }
  location.m_dLatitude = dLatitude;
  location.m_dLongitude = dLongitude;
  location.m_iFlags |= SLocationPacket::LPF_POSITION;
  SetStatus(reading, GLS_VALID_FIX);
}

// GLONASS satellites are awaited only in GNS mode. A missing altitude prolongs the walk only if
// the position came from the buffer's last line, which may have been cut short; otherwise the walk
// does not wait for one.
bool WalkDone(const SNMEAReading& reading, const SWalk& walk, const SNMEAContext& context) {
  return reading.m_bPositionSentence && walk.bGPSCount &&
         (!context.m_bGNSMode || walk.bGLONASSCount) && walk.bRMCTime && reading.m_bDilution &&
         (walk.bAltitude || !walk.bPositionFromLastLine);
}

}  // namespace

// True strictly within 0.0001 degree of latitude 52, longitude 6: 52.00005, 5.99995 is inside,
// 52.0002, 6.0 is not.
bool IsBadLocation(double dLatitude, double dLongitude) {
  return dLatitude > 51.9999 && dLatitude < 52.0001 && dLongitude > 5.9999 &&
         dLongitude < 6.0001;
}

bool IsChecksumValid(const char* pLine, int iLength) {
  const void* pStar = std::memchr(pLine, '*', static_cast<size_t>(iLength));
  // A line without a star passes unchecked, which also lets through a last line cut off before its
  // checksum.
  if (!pStar) return true;
  const int iStar = static_cast<int>(static_cast<const char*>(pStar) - pLine);
  // Exactly two characters must follow the star; a longer or shorter tail fails the line.
  if (iLength - iStar != 3) return false;
  const int iHigh = HexValue(pLine[iStar + 1]);
  const int iLow = HexValue(pLine[iStar + 2]);
  if (iHigh < 0 || iLow < 0) return false;
  unsigned char ucSum = 0;
  // The sum is the XOR of the characters between "$" and "*", both left out; "*47" expects 4 * 16
  // + 7 = 71.
  for (int i = pLine[0] == '$' ? 1 : 0; i < iStar; ++i)
    ucSum ^= static_cast<unsigned char>(pLine[i]);
  return ucSum == static_cast<unsigned char>(iHigh * 16 + iLow);
}

// Adds to the reading without resetting it: satellites are summed onto its count, and a position
// sentence already marked there limits this walk to altitude. A null buffer or one of at most one
// character leaves everything untouched.
void ReadNMEABuffer(const char* pBuffer, int iLength, SNMEAContext& context,
                    unsigned int uLastGlobalTime, SNMEAReading& reading) {
  if (!pBuffer || iLength <= 1) return;
  SWalk walk;
  bool bLastLine = true;
  int iEnd = iLength;
  while (iEnd > 0) {
    while (iEnd > 0 && (pBuffer[iEnd - 1] == '\r' || pBuffer[iEnd - 1] == '\n')) --iEnd;
    if (iEnd == 0) break;
    int iStart = iEnd;
    while (iStart > 0 && pBuffer[iStart - 1] != '\r' && pBuffer[iStart - 1] != '\n') --iStart;
    // The buffer's first line may be the tail of a sentence read earlier.
    if (iStart == 0 && pBuffer[0] != '$') break;
    const char* pLine = pBuffer + iStart;
    const int iLineLength = iEnd - iStart;
    const bool bThisIsLastLine = bLastLine;
    // Cleared before the line is checked, so a rejected last line still counts as the last one.
    bLastLine = false;
    iEnd = iStart;
    if (iLineLength < MIN_LINE_LENGTH || !IsChecksumValid(pLine, iLineLength)) continue;
    const CSentence s(pLine, iLineLength);
    if (StartsWith(pLine, "$GPGSV,")) {
      if (!walk.bGPSCount) ReadSatellitesInView(s, reading, walk.bGPSCount);
    } else if (StartsWith(pLine, "$GLGSV,")) {
      if (!walk.bGLONASSCount) ReadSatellitesInView(s, reading, walk.bGLONASSCount);
    } else if (StartsWith(pLine, "$GPRMC,")) {
      if (!walk.bRMCTime) ReadRMC(s, context, uLastGlobalTime, reading, walk);
    } else if (StartsWith(pLine, "$GNGNS,") ||
               (StartsWith(pLine, "$GPGGA,") && !context.m_bGNSMode)) {
      // Once a position sentence was met, older ones are read only while the altitude is lacking.
      // The first GNS sentence switches the context to GNS mode, after which GPGGA lines are
      // passed over.
      if (!reading.m_bPositionSentence || !walk.bAltitude) {
        if (StartsWith(pLine, "$GNGNS,")) context.m_bGNSMode = true;
        ReadPosition(s, pLine, iLineLength, bThisIsLastLine, context, uLastGlobalTime, reading,
                     walk);
      }
    } else if (StartsWith(pLine, "$GPGSA,") || StartsWith(pLine, "$GNGSA,")) {
      // Field 14 is the position dilution, after the mode, the fix type and twelve satellite
      // slots. More than 14 commas means a comma closes the field, so its number is complete.
      if (!reading.m_bDilution && s.Commas() > 14 && s.FieldLength(14) > 0) {
        reading.m_dDilution = ReadNumber(s.Field(14), s.FieldLength(14));
        reading.m_bDilution = true;
      }
    }
    if (WalkDone(reading, walk, context)) break;
  }
}

}  // namespace nmea

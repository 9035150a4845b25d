// The AT modem's GPS and SMS answers (see ATGPSSMSAnswers.h).
#include "links/modems/ATGPSSMSAnswers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/SmsPdu.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"

namespace atm {

namespace {

// Turns GPS and SMS answers into structs and decoded texts, with a token search as the usual first
// step. The position parsers reset their struct and then report through flags or a result code
// which values were read. Messages take two stages: ParseSMSList splits a listing into entries
// with a raw body, and DecodeSMSBody then tries that body as one encoding after another. Text is
// copied into a std::string before sscanf, strtod or atoi reads it, because a counted buffer need
// not end in a NUL.
int FindToken(const char* p, int n, const char* szToken) {
  return mu::FindTokenInBuffer(p, n, szToken, static_cast<int>(std::strlen(szToken)));
}

// The text after the token's position plus iSkip, up to the next line end,
// as a string sscanf may read; false without the token.
bool LineAfter(const char* p, int n, const char* szToken, int iSkip, std::string& sLine) {
  const int iAt = FindToken(p, n, szToken);
  if (iAt < 0) return false;
  int iStart = iAt + static_cast<int>(std::strlen(szToken)) + iSkip;
  // A token in the last bytes plus iSkip can point past the end; the clamp turns that into an
  // empty line.
  if (iStart > n) iStart = n;
  int iEnd = iStart;
  while (iEnd < n && p[iEnd] != '\r' && p[iEnd] != '\n') ++iEnd;
  sLine.assign(p + iStart, static_cast<size_t>(iEnd - iStart));
  return true;
}

bool ReadAngle(const std::string& sLine, char chNegative, double& dValue) {
  int iDegrees = 0, iMinutes = 0;
  double dSeconds = 0.0;
  char chHemisphere = 0;
  // All four conversions must succeed, so a missing hemisphere letter fails the read. "47 Deg 30
  // Min 36.0 Sec N" gives 47 + 0.5 + 0.01 = 47.51, and the negative letter, in either case, gives
  // -47.51.
  if (std::sscanf(sLine.c_str(), "%d Deg %d Min %lf Sec %c", &iDegrees, &iMinutes, &dSeconds, &chHemisphere) != 4)
    return false;
  dValue = iDegrees + iMinutes / 60.0 + dSeconds / 3600.0;
  if (chHemisphere == chNegative || chHemisphere == chNegative + ('a' - 'A')) dValue = -dValue;
  return true;
}

// A decimal number at the start of the text (sign, digits, a fraction).
bool ReadDecimal(const char* p, const char* pEnd, double& dValue) {
  const char* q = p;
  if (q < pEnd && (*q == '-' || *q == '+')) ++q;
  // strtod would also take "inf", "nan" or leading spaces; asking for a digit here refuses them.
  if (q >= pEnd || *q < '0' || *q > '9') return false;
  // The copy ends the text at pEnd, so strtod cannot run on into the next field.
  const std::string s(p, static_cast<size_t>(pEnd - p));
  dValue = std::strtod(s.c_str(), nullptr);
  return true;
}

// The gate for the hex decoders in DecodeSMSBody. An empty text is not hex, so an empty body falls
// through to plain text.
bool IsHexText(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool ParseSatellitesInView(const char* pAnswer, int iCount, int& iSatellites) {
  const char* szToken = "Satellites in view:";
  const int iAt = FindToken(pAnswer, iCount, szToken);
  if (iAt < 0) return false;
  int i = iAt + static_cast<int>(std::strlen(szToken));
  int iEnd = i;
  while (iEnd < iCount && pAnswer[iEnd] != '\r' && pAnswer[iEnd] != '\n') ++iEnd;
  // Without a line end the number may still be growing, so nothing is reported yet.
  if (iEnd >= iCount) return false;
  while (i < iEnd && (pAnswer[i] < '0' || pAnswer[i] > '9')) ++i;
  long lValue = 0;
  for (; i < iEnd && pAnswer[i] >= '0' && pAnswer[i] <= '9'; ++i) {
    lValue = lValue * 10 + (pAnswer[i] - '0');
    // Leaves the loop before a long run of digits can overflow. A line without digits gives 0 and
    // still returns true.
    if (lValue > 1000000) break;
  }
  iSatellites = static_cast<int>(lValue);
  return true;
}

void ParseSwiLocation(const char* pAnswer, int iCount, SSwiLocation& location) {
  location = SSwiLocation();
  std::string sLine;
  double dLatitude = 0.0, dLongitude = 0.0;
  const bool bLatitude = LineAfter(pAnswer, iCount, "Lat:", 1, sLine) && ReadAngle(sLine, 'S', dLatitude);
  const bool bLongitude = LineAfter(pAnswer, iCount, "Lon:", 1, sLine) && ReadAngle(sLine, 'W', dLongitude);
  // Both angles are needed; when one fails, neither is stored. Altitude and time are read on their
  // own and can be present without a position.
  if (bLatitude && bLongitude) {
    location.bPosition = true;
    location.dLatitude = dLatitude;
    location.dLongitude = dLongitude;
  }
  if (LineAfter(pAnswer, iCount, "Altitude:", 1, sLine) &&
      ReadDecimal(sLine.data(), sLine.data() + sLine.size(), location.dAltitude))
    location.bAltitude = true;
  int iUnused = 0;
  SSwiLocation& l = location;
  // The fourth number must be there but is dropped. A partial match may already have written some
  // fields, so they count only when bTime is set.
  if (LineAfter(pAnswer, iCount, "Time:", 1, sLine) &&
      std::sscanf(sLine.c_str(), "%d %d %d %d %d:%d:%d", &l.iYear, &l.iMonth, &l.iDay, &iUnused, &l.iHour,
                  &l.iMinute, &l.iSecond) == 7)
    location.bTime = true;
}

EHuaweiPosition ParseHuaweiPosition(const char* pText, int iCount, SHuaweiPosition& position) {
  position = SHuaweiPosition();
  // Looked up before the early returns, so the flag is also set when the result is HP_NONE.
  position.bPositionEnd = FindToken(pText, iCount, "^POSEND:") >= 0;
  const char* szToken = "^POSITION:";
  const int iAt = FindToken(pText, iCount, szToken);
  if (iAt < 0) return HP_NONE;
  const int iStart = iAt + static_cast<int>(std::strlen(szToken));
  int aiCommas[5];
  int iCommas = 0;
  for (int i = iStart; i < iCount && iCommas < 5; ++i)
    if (pText[i] == ',') aiCommas[iCommas++] = i;
  if (iCommas < 2) return HP_TOO_FEW_FIELDS;
  const char* pEnd = pText + iCount;
  // With only two commas the third field has no comma to end it and gets the end of the buffer,
  // which is why the altitude is also cut at a line end below.
  auto fieldEnd = [&](int iComma) { return iComma < iCommas ? pText + aiCommas[iComma] : pEnd; };
  auto field = [&](const char* p, const char* q) {
    while (p < q && *p == ' ') ++p;
    int iLength = 0;
    while (p + iLength < q && p[iLength] != '\r' && p[iLength] != '\n') ++iLength;
    return std::string(p, static_cast<size_t>(iLength));
  };
  const char* pLongitude = pText + iStart;
  while (pLongitude < pEnd && *pLongitude == ' ') ++pLongitude;
  // Longitude comes first in this answer. A failed field is kept in sField as raw text; since
  // dLongitude is already set when the latitude fails, the coordinates count only with
  // HP_POSITION.
  if (!ReadDecimal(pLongitude, fieldEnd(0), position.dLongitude)) {
    position.sField = field(pLongitude, fieldEnd(0));
    return HP_BAD_LONGITUDE;
  }
  const char* pLatitude = pText + aiCommas[0] + 1;
  while (pLatitude < pEnd && *pLatitude == ' ') ++pLatitude;
  if (!ReadDecimal(pLatitude, fieldEnd(1), position.dLatitude)) {
    position.sField = field(pLatitude, fieldEnd(1));
    return HP_BAD_LATITUDE;
  }
  const char* pAltitude = pText + aiCommas[1] + 1;
  while (pAltitude < pEnd && *pAltitude == ' ') ++pAltitude;
  const char* pAltitudeEnd = fieldEnd(2);
  const char* pLineEnd = pAltitude;
  while (pLineEnd < pAltitudeEnd && *pLineEnd != '\r' && *pLineEnd != '\n') ++pLineEnd;
  // The altitude is optional: if it cannot be read, the flag stays false and the position is still
  // returned.
  position.bAltitude = ReadDecimal(pAltitude, pLineEnd, position.dAltitude);
  return HP_POSITION;
}

std::vector<SSMSListEntry> ParseSMSList(const char* pText, int iCount) {
  std::vector<SSMSListEntry> vEntries;
  bool bExpectBody = false;
  int iLine = 0;
  for (;;) {
    // The search starts at iLine, so iEnd is the length of this line and not an offset into pText.
    // A last line without CR LF is not used.
    const int iEnd = mu::FindTokenInBuffer(pText + iLine, iCount - iLine, "\r\n", 2);
    if (iEnd < 0) break;
    const std::string sLine(pText + iLine, static_cast<size_t>(iEnd));
    iLine += iEnd + 2;
    if (sLine.empty()) continue;
    if (sLine.size() >= 8 && sLine.compare(0, 7, "+CMGL: ") == 0) {
      SSMSListEntry entry;
      entry.iIndex = std::atoi(sLine.c_str() + 7);
      size_t auCommas[15];
      int iCommas = 0;
      for (size_t i = 7; i < sLine.size() && iCommas < 15; ++i)
        if (sLine[i] == ',') auCommas[iCommas++] = i;
      if (iCommas >= 2) {
        const std::string sStatus = sLine.substr(auCommas[0] + 1, auCommas[1] - auCommas[0] - 1);
        // The status may be a quoted text or a number, depending on the listing's mode, so both
        // forms are compared.
        entry.bUnread = sStatus == "\"REC UNREAD\"" || sStatus == "0";
        entry.bStoredUnsent = sStatus == "\"STO UNSENT\"" || sStatus == "2";
      }
      // A header such as "+CMGL: 1,0,,24" has only three commas and gets no sender here;
      // DecodeSMSBody then takes it from the PDU.
      if (iCommas >= 4) {
        std::string sSender = sLine.substr(auCommas[1] + 1, auCommas[2] - auCommas[1] - 1);
        // The size test keeps a lone quote from counting as its own pair. The '+' can be tested
        // only after the quotes are gone.
        if (sSender.size() >= 2 && (sSender.front() == '"' || sSender.front() == '\'') &&
            sSender.back() == sSender.front())
          sSender = sSender.substr(1, sSender.size() - 2);
        if (!sSender.empty() && sSender[0] == '+') {
          sSender.erase(0, 1);
          entry.bInternational = true;
        }
        mu::ConvertString(sSender.data(), static_cast<int>(sSender.size()), entry.wsSender);
      }
      vEntries.push_back(entry);
      bExpectBody = true;
      continue;
    }
    if (sLine == "OK") {
      bExpectBody = false;
      continue;
    }
    // bExpectBody is set only after an entry was added, so back() is valid here. Clearing it makes
    // the first non-empty line after a header the body.
    if (bExpectBody) {
      vEntries.back().bHasBody = true;
      vEntries.back().sBody = sLine;
      bExpectBody = false;
    }
  }
  return vEntries;
}

void DecodeSMSBody(const SSMSListEntry& entry, SDecodedSMS& decoded) {
  decoded = SDecodedSMS();
  decoded.wsSender = entry.wsSender;
  decoded.bInternational = entry.bInternational;
  const std::string& s = entry.sBody;
  const int iLength = static_cast<int>(s.size());
  const char* szFormat = nullptr;
  // Locals, so that a failed PDU attempt cannot overwrite the sender taken from the list header.
  std::wstring wsSender;
  bool bInternational = false;
  if (IsHexText(s) && mu::ParseSMSPDU(s.data(), iLength, &szFormat, wsSender, bInternational, decoded.wsText)) {
    decoded.bPDU = true;
    decoded.szEncoding = szFormat ? szFormat : "PDU";
    decoded.wsSender = wsSender;
    decoded.bInternational = bInternational;
    return;
  }
  // Every attempt starts from an empty text, whatever a failed one left behind. Hex text reaches
  // the plain conversion only when all three decoders refuse it.
  decoded.wsText.clear();
  if (IsHexText(s) && mu::GetUnicodeStringFromUCS2HexOctets(s.data(), iLength, decoded.wsText)) {
    decoded.szEncoding = "UCS-2";
    return;
  }
  decoded.wsText.clear();
  if (IsHexText(s) && mu::GetUnicodeStringFrom7BitHexOctets(s.data(), iLength, -1, decoded.wsText)) {
    decoded.szEncoding = "7-Bit";
    return;
  }
  mu::ConvertString(s.data(), iLength, decoded.wsText);
  decoded.szEncoding = "Text";
}

bool CleanTextModeNumber(const std::wstring& wsNumber, std::string& sDigits) {
  sDigits.clear();
  size_t i = !wsNumber.empty() && wsNumber[0] == L'+' ? 1 : 0;
  // The first test covers an empty text and a lone '+', and keeps the subtraction from wrapping.
  if (i >= wsNumber.size() || wsNumber.size() - i > 20) return false;
  for (; i < wsNumber.size(); ++i) {
    // On this return sDigits still holds the digits before the bad character, so use it only after
    // true.
    if (wsNumber[i] < L'0' || wsNumber[i] > L'9') return false;
    sDigits += static_cast<char>(wsNumber[i]);
  }
  return true;
}

}  // namespace atm

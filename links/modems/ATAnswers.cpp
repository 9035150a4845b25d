// The readers of AT answers (see ATAnswers.h).
#include "links/modems/ATAnswers.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/SecretMask.h"
#include "core/TextHelpers.h"

namespace atm {
namespace {

// Takes modem answers apart as counted byte ranges, and checks or masks text that goes to the
// modem. The token parsers share one path: Find locates a fixed text, FindChar bounds the field by
// a comma, quote or line end, and ReadNumber or a string assign takes it out. Positions are
// offsets from the start of the answer with -1 for not found, so Find adds iFrom back to what it
// gets from the remaining bytes. Nothing is kept between calls, so the same reader can run again
// on a longer buffer as more bytes arrive.
int Find(const char* pAnswer, int iLength, const char* szToken, int iFrom = 0) {
  if (!pAnswer || iFrom < 0 || iFrom >= iLength) return -1;
  const int iAt = mu::FindTokenInBuffer(pAnswer + iFrom, iLength - iFrom, szToken,
                                        static_cast<int>(std::strlen(szToken)));
  return iAt < 0 ? -1 : iAt + iFrom;
}

// The range is half open: iEnd is not read, and an iFrom at or past it gives -1. Callers can pass
// the position after a match without testing it first.
int FindChar(const char* pAnswer, int iFrom, int iEnd, char c) {
  for (int i = iFrom; i < iEnd; ++i)
    if (pAnswer[i] == c) return i;
  return -1;
}

// A decimal number from iFrom (optional '-'); at most 9 digits are taken, a
// longer run is not a value of these answers.
bool ReadNumber(const char* pAnswer, int iFrom, int iEnd, int& iValue) {
  if (iFrom < 0) return false;
  int i = iFrom;
  bool bNegative = false;
  if (i < iEnd && pAnswer[i] == '-') {
    bNegative = true;
    ++i;
  }
  int iDigits = 0;
  long lValue = 0;
  while (i < iEnd && std::isdigit(static_cast<unsigned char>(pAnswer[i]))) {
    // Nine digits give at most 999999999, which fits a 32-bit int with either sign. A tenth digit
    // fails the whole read instead of cutting the number short.
    if (++iDigits > 9) return false;
    lValue = lValue * 10 + (pAnswer[i] - '0');
    ++i;
  }
  // A lone '-' or a leading space ends here. Reading stops at the first non-digit, so "17,99"
  // gives 17; iValue is untouched on every false return.
  if (iDigits == 0) return false;
  iValue = static_cast<int>(bNegative ? -lValue : lValue);
  return true;
}

// On failure neither iValue nor bFound is written, so the defaults in SQuectelTemperatures, -1 and
// false, go on standing for a field without a value.
bool ReadField(const char* pAnswer, int iFrom, int iEnd, int& iValue, bool& bFound) {
  // An empty field is skipped; a field is a number and nothing else.
  int iValueRead = 0;
  while (iFrom < iEnd && pAnswer[iFrom] == ' ') ++iFrom;
  if (iFrom >= iEnd) return false;
  if (!ReadNumber(pAnswer, iFrom, iEnd, iValueRead)) return false;
  iValue = iValueRead;
  bFound = true;
  return true;
}

}  // namespace

// The LF before and the CR after are part of the match, so an "OK" inside a longer line does not
// count, nor does one whose CR has not arrived yet.
bool IsATAnswerOK(const char* pAnswer, int iLength) { return Find(pAnswer, iLength, "\nOK\r") >= 0; }

bool IsATAnswerError(const char* pAnswer, int iLength) {
  // The last two tokens end in a space, not a CR, so they match before the rest of their line is
  // there.
  return Find(pAnswer, iLength, "\nERROR\r") >= 0 || Find(pAnswer, iLength, "\nERRCODE ") >= 0 ||
         Find(pAnswer, iLength, "\nErrCode ") >= 0;
}

std::string RemoveFirstNewLine(const char* pAnswer, int iLength) {
  int i = 0;
  while (i < iLength && (pAnswer[i] == '\r' || pAnswer[i] == '\n')) ++i;
  return i < iLength ? std::string(pAnswer + i, static_cast<size_t>(iLength - i)) : std::string();
}

std::string RemoveLastOK(const std::string& sText) {
  static const std::string s_sEnd = "\r\n\r\nOK\r\n";
  // Compares the last n characters of both texts, longest first. "ABC\r\nOK\r\n" fails at 8 and 7,
  // matches "\r\nOK\r\n" at 6 and leaves "ABC". Starting at the shorter size keeps the subtraction
  // from wrapping below zero.
  for (size_t n = std::min(s_sEnd.size(), sText.size()); n > 0; --n) {
    if (sText.compare(sText.size() - n, n, s_sEnd, s_sEnd.size() - n, n) == 0)
      return sText.substr(0, sText.size() - n);
  }
  return sText;
}

std::string TidyAnswer(const char* pAnswer, int iLength) {
  // An answer of just "\r\nOK\r\n" first becomes "OK\r\n", then matches the last 4 characters of
  // the ending, and so comes out empty.
  return RemoveLastOK(RemoveFirstNewLine(pAnswer, iLength));
}

bool FindSingleDecimalNumberInResponse(const char* pAnswer, int iLength, int& iValue) {
  for (int iStart = FindChar(pAnswer, 0, iLength, '\n'); iStart >= 0;
       iStart = FindChar(pAnswer, iStart + 1, iLength, '\n')) {
    const int iEnd = FindChar(pAnswer, iStart + 1, iLength, '\r');
    // Without a CR after this LF there is none after a later LF either, so the search can end; a
    // number still being received is not taken.
    if (iEnd < 0) return false;
    int i = iStart + 1;
    if (i == iEnd) continue;
    while (i < iEnd && std::isdigit(static_cast<unsigned char>(pAnswer[i]))) ++i;
    int iRead = 0;
    // The digits must fill the line: "\n23\r" gives 23, while "\n+CSQ: 23\r" stops at its '+', and
    // a '-' rules a line out too. A run of more than 9 digits fails in ReadNumber and the next
    // line is tried.
    if (i == iEnd && ReadNumber(pAnswer, iStart + 1, iEnd, iRead)) {
      iValue = iRead;
      return true;
    }
  }
  return false;
}

bool FindNumberAfterToken(const char* pAnswer, int iLength, const char* szToken, int iSkip, int& iValue) {
  const int iAt = Find(pAnswer, iLength, szToken);
  if (iAt < 0) return false;
  // Only the first token is tried. A start past the end does no harm, because ReadNumber finds no
  // digit there and returns false.
  return ReadNumber(pAnswer, iAt + static_cast<int>(std::strlen(szToken)) + iSkip, iLength, iValue);
}

bool ParseSignalQuality(const char* pAnswer, int iLength, int& iRssi) {
  if (Find(pAnswer, iLength, "+CSQ:") < 0) return false;
  // The skip of 1 steps over the space after the colon. A missing number becomes -1, which
  // SignalStrengthFromRssi passes on as -1.
  if (!FindNumberAfterToken(pAnswer, iLength, "+CSQ:", 1, iRssi)) iRssi = -1;
  return true;
}

// Multiplying before the integer division keeps the ends exact: 0 gives 0, 15 gives 3825 / 31 =
// 123, and 31 gives 255.
int SignalStrengthFromRssi(int iRssi) { return iRssi >= 0 && iRssi <= 31 ? iRssi * 255 / 31 : -1; }

ERegistrationParse ParseRegistration(const char* pAnswer, int iLength, int& iStatus) {
  const int iAt = Find(pAnswer, iLength, "+CREG: ");
  if (iAt < 0) return RP_NO_TOKEN;
  const int iLineEnd = FindChar(pAnswer, iAt, iLength, '\r');
  if (iLineEnd < 0) return RP_BAD_LINE;
  // The comma is looked for only up to the CR, so "+CREG: 1\r" is a bad line and does not borrow a
  // comma from a later one. "+CREG: 0,5\r" gives 5.
  const int iComma = FindChar(pAnswer, iAt, iLineEnd, ',');
  if (iComma < 0 || !ReadNumber(pAnswer, iComma + 1, iLineEnd, iStatus)) return RP_BAD_LINE;
  return RP_STATUS;
}

bool ParseOperatorName(const char* pAnswer, int iLength, std::string& sOperator) {
  const int iAt = Find(pAnswer, iLength, "+COPS:");
  if (iAt < 0) return false;
  int aiCommas[8];
  int iCommas = 0;
  for (int i = iAt; i < iLength && iCommas < 8; ++i)
    if (pAnswer[i] == ',') aiCommas[iCommas++] = i;
  if (iCommas < 3) return false;
  int iStart = aiCommas[1] + 1;
  int iEnd = aiCommas[2];
  // Each quote is removed only while the field still has a character. A field that is empty or
  // holds a single quote gives an empty name, not a negative length.
  if (iStart < iEnd && pAnswer[iStart] == '"') ++iStart;
  if (iEnd > iStart && pAnswer[iEnd - 1] == '"') --iEnd;
  sOperator.assign(pAnswer + iStart, static_cast<size_t>(iEnd - iStart));
  return true;
}

bool FindIMEI(const char* pAnswer, int iLength, std::string& sIMEI) {
  for (int i = 0; i < iLength; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(pAnswer[i]))) continue;
    int iEnd = i;
    while (iEnd < iLength && std::isdigit(static_cast<unsigned char>(pAnswer[iEnd]))) ++iEnd;
    if (iEnd == iLength) return false;  // the run may go on in the next read
    sIMEI.assign(pAnswer + i, static_cast<size_t>(iEnd - i));
    return true;
  }
  return false;
}

ESIMState ParseSIMState(const char* pAnswer, int iLength) {
  // The order matters, because the first row found anywhere in the answer wins. "SIM PIN" is also
  // part of "SIM PIN2" and "PH-SIM PIN", so the longer texts must stay above it, and likewise for
  // the PUK rows.
  static const struct {
    const char* szText;
    ESIMState eState;
  } s_aStates[] = {{" READY\r", SS_READY},        {"busy", SS_BUSY},         {"PH-SIM PIN", SS_PH_SIM_PIN},
                   {"PH-SIM PUK", SS_PH_SIM_PUK}, {"SIM PIN2", SS_SIM_PIN2}, {"SIM PUK2", SS_SIM_PUK2},
                   {"SIM PIN", SS_SIM_PIN},       {"SIM PUK", SS_SIM_PUK}};
  for (const auto& row : s_aStates)
    if (Find(pAnswer, iLength, row.szText) >= 0) return row.eState;
  return SS_UNKNOWN;
}

bool IsValidSIMCode(const std::wstring& wsCode, bool bPUK) {
  const size_t n = wsCode.size();
  if (bPUK ? n != 8 : (n < 4 || n > 8)) return false;
  // Only ASCII digits pass, so the code can later be narrowed to bytes without loss.
  for (wchar_t c : wsCode)
    if (c < L'0' || c > L'9') return false;
  return true;
}

bool IsValidAccessCode(const std::wstring& wsCode) {
  // The length is tested first because the reads below use the indexes 0 to 3.
  if (wsCode.size() != 4) return false;
  const wchar_t c = wsCode[0];
  if (!((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'))) return false;
  for (size_t i = 1; i < 4; ++i)
    if (wsCode[i] < L'0' || wsCode[i] > L'9') return false;
  return true;
}

bool ParseQuectelTemperatures(const char* pAnswer, int iLength, SQuectelTemperatures& temps, int& iCommas) {
  // Set before the token is looked for, so the count is defined on every return.
  iCommas = 0;
  const int iAt = Find(pAnswer, iLength, "+QTEMP: ");
  if (iAt < 0) return false;
  const int iStart = iAt + 8;
  int iLineEnd = iStart;
  while (iLineEnd < iLength && pAnswer[iLineEnd] != '\r' && pAnswer[iLineEnd] != '\n') ++iLineEnd;
  int aiCommas[3];
  for (int i = iStart; i < iLineEnd && iCommas < 3; ++i)
    if (pAnswer[i] == ',') aiCommas[iCommas++] = i;
  if (iCommas < 2) return false;
  // With two commas the third field runs to the line's end; a third comma cuts off further fields.
  const int iThirdEnd = iCommas == 3 ? aiCommas[2] : iLineEnd;
  // A field that cannot be read does not fail the call. With a fresh struct, "+QTEMP: 35,,33" sets
  // iPmic to 35 and iPa to 33 and leaves iXo at -1 with bXo false.
  ReadField(pAnswer, iStart, aiCommas[0], temps.iPmic, temps.bPmic);
  ReadField(pAnswer, aiCommas[0] + 1, aiCommas[1], temps.iXo, temps.bXo);
  ReadField(pAnswer, aiCommas[1] + 1, iThirdEnd, temps.iPa, temps.bPa);
  return true;
}

bool ParseSierraTechnology(const char* pAnswer, int iLength, std::string& sTechnology) {
  const int iAt = Find(pAnswer, iLength, "*CNTI: 0,");
  if (iAt < 0) return false;
  const int iStart = iAt + 9;
  // The text counts only once its CR LF is there, so a name cut off by the end of the buffer is
  // not reported.
  const int iEnd = Find(pAnswer, iLength, "\r\n", iStart);
  if (iEnd < 0) return false;
  sTechnology.assign(pAnswer + iStart, static_cast<size_t>(iEnd - iStart));
  return true;
}

bool ParseQuectelTechnology(const char* pAnswer, int iLength, std::string& sTechnology) {
  const int iAt = Find(pAnswer, iLength, "+QNWINFO: ");
  if (iAt < 0) return false;
  // The token holds no quote itself, so the first one found opens the field. An empty pair of
  // quotes gives an empty text and true.
  const int iOpen = FindChar(pAnswer, iAt, iLength, '"');
  if (iOpen < 0) return false;
  const int iClose = FindChar(pAnswer, iOpen + 1, iLength, '"');
  if (iClose < 0) return false;
  sTechnology.assign(pAnswer + iOpen + 1, static_cast<size_t>(iClose - iOpen - 1));
  return true;
}

bool ParseHuaweiTechnology(const char* pAnswer, int iLength, std::string& sTechnology) {
  const int iAt = Find(pAnswer, iLength, "^HCSQ: \"");
  if (iAt < 0) return false;
  const int iStart = iAt + 8;
  const int iClose = FindChar(pAnswer, iStart, iLength, '"');
  // The token includes the opening quote, so iStart is the first character of the text. One test
  // covers both a missing closing quote (-1) and an empty text (iClose equal to iStart).
  if (iClose <= iStart) return false;
  sTechnology.assign(pAnswer + iStart, static_cast<size_t>(iClose - iStart));
  return true;
}

const char* OptionGSMTechnology(const char* pAnswer, int iLength) {
  static const char* const s_aNames[] = {"GSM", "GPRS", "Edge"};
  int iValue = 0;
  // The range test guards the table index: "_OCTI: 0,2" gives "GPRS". The result points to a
  // string literal, so the caller may keep it and must not free it.
  if (!FindNumberAfterToken(pAnswer, iLength, "_OCTI: 0,", 0, iValue) || iValue < 1 || iValue > 3) return nullptr;
  return s_aNames[iValue - 1];
}

const char* OptionWCDMATechnology(const char* pAnswer, int iLength) {
  static const char* const s_aNames[] = {"WCDMA", "WCDMA HSDPA", "WCDMA HSUPA", "WCDMA HSPA"};
  int iValue = 0;
  if (!FindNumberAfterToken(pAnswer, iLength, "_OWCTI: ", 0, iValue) || iValue < 1 || iValue > 4) return nullptr;
  return s_aNames[iValue - 1];
}

std::string UserCommandLine(const std::string& sLine) {
  // Lets a bare "AT" through unchanged and also makes the two index reads below valid. "+csq"
  // becomes "AT+csq"; "ati" stays as it is.
  if (sLine.size() <= 2) return sLine;
  if (std::toupper(static_cast<unsigned char>(sLine[0])) == 'A' &&
      std::toupper(static_cast<unsigned char>(sLine[1])) == 'T')
    return sLine;
  return "AT" + sLine;
}

std::string MaskATCommand(const char* pCommand, int iLength) {
  std::string sOut;
  if (!pCommand || iLength <= 0) return sOut;
  // Tokens are matched in this upper-case copy while the output comes from pCommand, so "at+cpin="
  // is found and keeps its case. Both have the same length, so one index serves both.
  std::string sUpper(pCommand, static_cast<size_t>(iLength));
  for (char& c : sUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  sOut.reserve(static_cast<size_t>(iLength) + 16);
  int i = 0;
  while (i < iLength) {
    size_t uToken = std::string::npos;
    for (const char* szToken : {"+CPIN=", "!ENTERCND="})
      if (sUpper.compare(static_cast<size_t>(i), std::strlen(szToken), szToken) == 0) uToken = std::strlen(szToken);
    if (uToken == std::string::npos) {
      sOut += pCommand[i++];
      continue;
    }
    sOut.append(pCommand + i, uToken);
    i += static_cast<int>(uToken);
    // Every value of the arguments, quoted or not, up to the line's end.
    while (i < iLength && pCommand[i] != '\r' && pCommand[i] != '\n') {
      // Separators are copied and each run between them becomes one mask, whatever its length, so
      // two quoted codes show as two masks. The inner loop must stop at the same four characters,
      // or it would swallow a separator. After the line's end the outer scan goes on and masks a
      // second command as well.
      if (pCommand[i] == '"' || pCommand[i] == ',') {
        sOut += pCommand[i++];
        continue;
      }
      while (i < iLength && pCommand[i] != '"' && pCommand[i] != ',' && pCommand[i] != '\r' && pCommand[i] != '\n') ++i;
      sOut += mu::g_szMaskedSecret;
    }
  }
  return sOut;
}

// ---- The data call ----------------------------------------------------------------------------

bool IsValidAccessPointName(const std::string& sName) {
  // An empty name passes. No accepted character can close a quoted argument or end a command line.
  if (sName.size() > 100) return false;
  for (const char ch : sName) {
    const bool bOk = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                     ch == '-';
    if (!bOk) return false;
  }
  return true;
}

bool IsValidDialString(const std::string& sDial) {
  if (sDial.empty() || sDial.size() > 64) return false;
  for (const char ch : sDial)
    if (!((ch >= '0' && ch <= '9') || ch == '*' || ch == '#' || ch == '+' || ch == ',')) return false;
  return true;
}

// Unlike FindIMEI, this also takes a run that reaches the end of the buffer.
std::string ParseIMSI(const char* pAnswer, int iLength) {
  int i = 0;
  while (i < iLength && !(pAnswer[i] >= '0' && pAnswer[i] <= '9')) ++i;
  const int iStart = i;
  while (i < iLength && pAnswer[i] >= '0' && pAnswer[i] <= '9') ++i;
  return std::string(pAnswer + iStart, static_cast<size_t>(i - iStart));
}

EAttachAnswer ParseAttachState(const char* pAnswer, int iLength) {
  const int iAt = mu::FindTokenInBuffer(pAnswer, iLength, "+CGATT: ", 8);
  if (iAt < 0) return AA_NO_TOKEN;
  // The length test comes first to keep the read inside the buffer; a token at the very end counts
  // as detached.
  return iAt + 8 < iLength && pAnswer[iAt + 8] == '1' ? AA_ATTACHED : AA_DETACHED;
}

bool ParseContextState(const char* pAnswer, int iLength, char& chState) {
  const int iAt = mu::FindTokenInBuffer(pAnswer, iLength, "+CGACT: 1,", 10);
  if (iAt < 0) return false;
  int i = iAt + 10;
  if (i < iLength && pAnswer[i] == ' ') ++i;
  if (i >= iLength) return false;
  chState = pAnswer[i];
  return true;
}

EDialAnswer ClassifyDialAnswer(const char* pAnswer, int iLength) {
  // The order decides when several texts are present: a CONNECT anywhere in the collected bytes
  // wins over a NO CARRIER or an error.
  if (mu::FindTokenInBuffer(pAnswer, iLength, "CONNECT", 7) >= 0) return DA_CONNECT;
  if (mu::FindTokenInBuffer(pAnswer, iLength, "NO CARRIER", 10) >= 0) return DA_NO_CARRIER;
  if (IsATAnswerError(pAnswer, iLength)) return DA_ERROR;
  return DA_NONE;
}

}  // namespace atm

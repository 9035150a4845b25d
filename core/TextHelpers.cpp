// Text helpers: see TextHelpers.h.
#include "core/TextHelpers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/PreciseTimer.h"

namespace mu {
namespace {

// Does the text work for char and wchar_t strings alike: templates in the unnamed namespace hold
// the shared logic, and thin public overloads pass their own character type to them. Parsing of
// versions and address masks runs through SeparatedDecimalBytes, while rate and byte-count texts
// both end in ScaledText and are widened afterwards when a wide string is wanted. Results go into
// buffers or strings supplied by the caller, and nothing is remembered between calls. Counted
// inputs are bounded by their length, so most of the edge cases lie in the checks at the top of
// each function.
template <typename TString>
void TrimSides(TString& s) {
  typedef typename TString::value_type TChar;
  // The detour through the unsigned type matters where char is signed: byte 0xE9 is -23 there and
  // would pass as a blank, but compares as 233 here.
  auto isBlank = [](TChar c) {
    return static_cast<unsigned long>(
               static_cast<typename std::make_unsigned<TChar>::type>(c)) <= 32;
  };
  size_t nBegin = 0;
  while (nBegin < s.size() && isBlank(s[nBegin])) ++nBegin;
  // The backward scan stops at nBegin, so a string of blanks only ends with both positions at its
  // size, and substr then yields an empty string.
  size_t nEnd = s.size();
  while (nEnd > nBegin && isBlank(s[nEnd - 1])) --nEnd;
  s = s.substr(nBegin, nEnd - nBegin);
}

// Builds the result in a second string, so line breaks inside the replacement are not scanned
// again.
template <typename TString>
void ReplaceNewLinesInString(TString& s, const TString& sReplacement) {
  TString sOut;
  // Only a first guess; the string grows by itself when the replacement is longer than the break
  // it replaces.
  sOut.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      // CR LF is one break, so its LF is stepped over. With "|" as replacement, "a\r\n\nb" becomes
      // "a||b".
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      sOut += sReplacement;
    } else {
      sOut += s[i];
    }
  }
  // Until this point s is only read, so the call also works when the replacement is the same
  // string object.
  s.swap(sOut);
}

// Goes by the count and not by a terminator, so it carries on past each zero it replaces. A zero
// or negative count changes nothing.
template <typename TChar>
int ReplaceNulls(TChar* pText, int iCount) {
  if (!pText) return 0;
  int iReplaced = 0;
  for (int i = 0; i < iCount; ++i) {
    if (pText[i] == 0) {
      pText[i] = ' ';
      ++iReplaced;
    }
  }
  return iReplaced;
}

// The break itself is not counted, and the caller has to step over it. For "ab\r\ncd" a start of 0
// gives 2, a start of 2 gives 0 and a start of 4 gives 2.
template <typename TString>
int NextLineLength(const TString& s, int iStart) {
  // The 0 returned here looks the same as that of an empty line, so a caller walking through lines
  // must test for the end of the string itself.
  if (iStart < 0 || static_cast<size_t>(iStart) >= s.size()) return 0;
  size_t n = static_cast<size_t>(iStart);
  while (n < s.size() && s[n] != '\r' && s[n] != '\n') ++n;
  return static_cast<int>(n - static_cast<size_t>(iStart));
}

// Reads digit by digit, keeping the number in progress in iValue and storing it when a separator
// or the end of the text completes it. Reading ends at iLength or at a zero character, whichever
// comes first. "10.0.3" with "." gives 10, 0, 3 and returns 3.
template <typename TChar>
int SeparatedDecimalBytes(const TChar* pText, int iLength, TChar cSeparator, unsigned char* pOut,
                          int iMaximum) {
  if (!pText || !pOut || iMaximum <= 0 || iLength <= 0 || pText[0] == 0) return 0;
  int iCount = 0;
  int iValue = 0;
  // Tells an empty number from a real 0, since iValue is 0 in both cases.
  bool bDigits = false;
  for (int i = 0; i < iLength && pText[i] != 0; ++i) {
    const TChar c = pText[i];
    if (IsDigit(static_cast<wchar_t>(c))) {
      iValue = iValue * 10 + static_cast<int>(c - '0');
      bDigits = true;
      // Leaving at 256 also keeps iValue from overflowing on long digit runs, as it can reach 2559
      // at most. The number in progress is dropped and earlier ones stay: "10.300.1" returns 1.
      if (iValue >= 256) return iCount;
    } else if (c == cSeparator && bDigits) {
      // The slot is filled before the limit is tested, so pOut may hold one value more than the
      // returned count. "1.2.3" with iMaximum 2 writes 1 and 2 but returns 1.
      pOut[iCount] = static_cast<unsigned char>(iValue);
      // A separator after the last allowed number means more numbers than
      // asked for: that number does not count.
      if (iCount == iMaximum - 1) return iCount;
      ++iCount;
      iValue = 0;
      bDigits = false;
    } else {
      // A separator without digits before it ends up here as well, so "1..2" returns 1. Digits
      // read just before a stray character are lost: "1.2a" returns 1 too.
      return iCount;
    }
  }
  // The last number has no separator after it and is stored here. After a trailing separator
  // bDigits is false, so "1.2." gives two numbers when iMaximum is larger than 2. The index is in
  // range because the loop returns before iCount can reach iMaximum.
  if (bDigits) pOut[iCount++] = static_cast<unsigned char>(iValue);
  return iCount;
}

template <typename TChar>
int VersionFrom(const TChar* pText, int iLength, TChar cSeparator) {
  unsigned char ab[4];
  // Both too few and too many numbers fail this test: "1.2.3" and "1.2.3.4.5" each return a count
  // of 3.
  if (SeparatedDecimalBytes(pText, iLength, cSeparator, ab, 4) != 4) return -1;
  const unsigned int u = static_cast<unsigned int>(ab[0]) << 24 |
                         static_cast<unsigned int>(ab[1]) << 16 |
                         static_cast<unsigned int>(ab[2]) << 8 | ab[3];
  return static_cast<int>(u);
}

template <typename TChar>
int PrefixLength(const TChar* pText, int iLength, TChar cSeparator) {
  unsigned char ab[4];
  const int iCount = SeparatedDecimalBytes(pText, iLength, cSeparator, ab, 4);
  int iBits = 0;
  for (int i = 0; i < iCount; ++i) {
    for (int iBit = 7; iBit >= 0; --iBit) {
      if (!(ab[i] >> iBit & 1)) return iBits;
      ++iBits;
    }
  }
  // Reached when each bit read was a one, or when no number was read. "255.255" alone gives 16.
  return iBits;
}

// The rate and count ladders; szUnit* are the four unit formats.
void ScaledText(unsigned long long ullValue, double dScaleBase, const char* szSmall,
                const char* szKilo, const char* szMega, const char* szGiga, std::string& sText) {
  char acText[64];
  // ullValue picks the row and dScaleBase is the number printed in the upper three. The row is
  // chosen before rounding, so 1048575 bytes still print as "1024.0 KB".
  if (ullValue < 1024ULL) {
    // The formats of this row use %d, so the argument must be an int; below 1024 the cast loses
    // nothing.
    snprintf(acText, sizeof(acText), szSmall, static_cast<int>(ullValue));
  } else if (ullValue < 1048576ULL) {
    snprintf(acText, sizeof(acText), szKilo, dScaleBase / 1024.0);
  } else if (ullValue < 1073741824ULL) {
    snprintf(acText, sizeof(acText), szMega, dScaleBase / 1048576.0);
  } else {
    snprintf(acText, sizeof(acText), szGiga, dScaleBase / 1073741824.0);
  }
  sText = acText;
}

// Multiplies by eight and then scales by 1024: 125000 bytes per second are 1000000 bits and print
// as "976.6 Kbps".
void BitrateText(unsigned long long ullBytesPerSecond, std::string& sText) {
  // Bits per second; a rate too large for 64 bits of bits stays in the top
  // row, its value taken in double precision.
  const bool bHuge = ullBytesPerSecond > ~0ULL / 8;
  // The saturated value serves only to select the top row; a plain multiplication would wrap and
  // could select a lower one.
  const unsigned long long ullBits = bHuge ? ~0ULL : ullBytesPerSecond * 8;
  const double dBits = bHuge ? static_cast<double>(ullBytesPerSecond) * 8.0
                             : static_cast<double>(ullBits);
  ScaledText(ullBits, dBits, "%d bps", "%3.1f Kbps", "%3.2f Mb/s", "%.3f Gb/s", sText);
}

// No multiplication is needed here, so one number both picks the row and is printed: 1536 gives
// "1.5 KB".
void ByteCountText(unsigned long long ullBytes, std::string& sText) {
  ScaledText(ullBytes, static_cast<double>(ullBytes), "%d bytes", "%3.1f KB", "%3.2f MB",
             "%.3f GB", sText);
}

// The texts above are ASCII, so each byte is one wide character.
void AsciiToWide(const std::string& s, std::wstring& ws) { ws.assign(s.begin(), s.end()); }

}  // namespace

// ---- Words and search -----------------------------------------------------------

bool IsUnicodeWordSep(wchar_t wc) {
  // As an unsigned code, a negative wchar_t becomes a large number and stays out of the range
  // below 192.
  const unsigned int uCode = static_cast<unsigned int>(wc);
  // An underscore or a hyphen separates words, but an accented letter such as U+00E9 does not.
  // SplitWords is stricter, as it ends a word at each character that IsAlphaNumeric rejects.
  if (uCode < 192) return !IsAlphaNumeric(wc);
  return (uCode >= 8217 && uCode <= 8222) || (uCode >= 61444 && uCode <= 61488);
}

// Lowers copies of both texts, then tests each place where the word is found for a separator or a
// text edge on both sides. Looking for "art" in "start art" rejects the hit at 2 and accepts the
// one at 6.
bool SearchMatchString(const std::wstring& wsText, const std::wstring& wsWord) {
  FUNC_STATE_ENTRY("::SMS");
  if (wsText.empty() || wsWord.empty() || wsText.size() < wsWord.size()) return false;
  std::wstring wsLowText(wsText), wsLowWord(wsWord);
  StringToLowerCase(wsLowText);
  StringToLowerCase(wsLowWord);
  // The search resumes one character further on, not after the whole hit, because hits may
  // overlap. For "a a" in "ba a a" the hit at 1 fails, and the good one at 3 begins inside it.
  for (size_t nPos = wsLowText.find(wsLowWord); nPos != std::wstring::npos;
       nPos = wsLowText.find(wsLowWord, nPos + 1)) {
    const size_t nEnd = nPos + wsLowWord.size();
    const bool bStartOk = nPos == 0 || IsUnicodeWordSep(wsLowText[nPos - 1]);
    const bool bEndOk = nEnd == wsLowText.size() || IsUnicodeWordSep(wsLowText[nEnd]);
    if (bStartOk && bEndOk) return true;
  }
  return false;
}

void SplitWords(const std::wstring& wsText, std::vector<std::wstring>& vWords) {
  size_t n = 0;
  while (n < wsText.size()) {
    while (n < wsText.size() && !IsAlphaNumeric(wsText[n])) ++n;
    const size_t nBegin = n;
    while (n < wsText.size() && IsAlphaNumeric(wsText[n])) ++n;
    // Separators at the end of the text leave an empty run, which must not become a word.
    if (n > nBegin) vWords.push_back(wsText.substr(nBegin, n - nBegin));
  }
}

// Scores every pair of words, then pairs them off greedily from the best score down. The result
// grows with the number of pairs and can exceed 1: "Living Room" against "living room speaker" has
// two pairs of 1.0, which gives 2 * 2 / 3 = 1.33.
double CompareSearchWords(const std::wstring& wsText1, const std::wstring& wsText2) {
  FUNC_STATE_ENTRY("::CSW");
  std::vector<std::wstring> vA, vB;
  SplitWords(wsText1, vA);
  SplitWords(wsText2, vB);
  if (vA.empty() || vB.empty()) return 0.0;

  // One possible pairing: its score and the positions of the two words in vA and vB.
  struct SCandidate {
    double dValue;
    size_t nA;
    size_t nB;
  };
  std::vector<SCandidate> vCandidates;
  for (size_t a = 0; a < vA.size(); ++a) {
    for (size_t b = 0; b < vB.size(); ++b) {
      const std::wstring& wsA = vA[a];
      const std::wstring& wsB = vB[b];
      const size_t nShorter = std::min(wsA.size(), wsB.size());
      size_t nShared = 0;
      while (nShared < nShorter && IsCharMatchIgnoreCase(wsA[nShared], wsB[nShared])) ++nShared;
      if (nShared > 0) {
        // Dividing by the longer word makes only equally long, fully matching words score 1; "kit"
        // against "Kitchen" scores 3 / 7.
        vCandidates.push_back({static_cast<double>(nShared) /
                                   static_cast<double>(std::max(wsA.size(), wsB.size())),
                               a, b});
      }
    }
  }
  // The order decides which pairs win below. A stable sort keeps equal scores in word order, so
  // equal input gives an equal result.
  std::stable_sort(vCandidates.begin(), vCandidates.end(),
                   [](const SCandidate& c1, const SCandidate& c2) { return c1.dValue > c2.dValue; });
  std::vector<bool> vTakenA(vA.size(), false), vTakenB(vB.size(), false);
  double dSum = 0.0;
  int iCounter = 0;
  for (const SCandidate& c : vCandidates) {
    // A word already used by a better pair is not available again. For "kit kitchen" against
    // "kitchen" the full match wins, "kit" stays unpaired and the score is 1 * 1 / 2 = 0.5.
    if (vTakenA[c.nA] || vTakenB[c.nB]) continue;
    vTakenA[c.nA] = true;
    vTakenB[c.nB] = true;
    dSum += c.dValue;
    ++iCounter;
  }
  return iCounter * dSum / static_cast<double>(std::max(vA.size(), vB.size()));
}

// ---- Trimming and lines -----------------------------------------------------------

void TrimSideWhiteSpaces(std::string& sText) { TrimSides(sText); }
void TrimSideWhiteSpaces(std::wstring& wsText) { TrimSides(wsText); }

int ReplaceNewLines(const char* pInput, char* szOutput, const char* szReplacement,
                    int iInputLength, int iOutputSize) {
  if (!szOutput || iOutputSize <= 0) return 0;
  // A null replacement removes the line breaks.
  if (!szReplacement) szReplacement = "";
  const int iSpace = iOutputSize - 1;  // the terminator always fits
  int iWritten = 0;
  // A null input skips the loop and leaves an empty, terminated output.
  for (int i = 0; pInput && i < iInputLength && iWritten < iSpace; ++i) {
    const char c = pInput[i];
    if (c == '\r' || c == '\n') {
      // The look ahead stays within the input length, so a CR LF split over two calls is replaced
      // twice.
      if (c == '\r' && i + 1 < iInputLength && pInput[i + 1] == '\n') ++i;
      for (const char* p = szReplacement; *p && iWritten < iSpace; ++p) szOutput[iWritten++] = *p;
    } else {
      // Zero characters in the input are copied like others, so the returned count can be larger
      // than strlen of the output.
      szOutput[iWritten++] = c;
    }
  }
  szOutput[iWritten] = 0;
  return iWritten;
}

void ReplaceNewLines(std::string& sText, const std::string& sReplacement) {
  ReplaceNewLinesInString(sText, sReplacement);
}

void ReplaceNewLines(std::wstring& wsText, const std::wstring& wsReplacement) {
  ReplaceNewLinesInString(wsText, wsReplacement);
}

int ReplaceNullsWithSpaces(char* pText, int iCount) { return ReplaceNulls(pText, iCount); }
int ReplaceNullsWithSpaces(wchar_t* pText, int iCount) { return ReplaceNulls(pText, iCount); }

int GetNextLineLength(const std::string& sText, int iStart) { return NextLineLength(sText, iStart); }
int GetNextLineLength(const std::wstring& wsText, int iStart) {
  return NextLineLength(wsText, iStart);
}

// ---- Tokens and prefixes ------------------------------------------------------------

int FindStringPrefix(const wchar_t* wszText, const wchar_t* const* pPrefixes) {
  if (!wszText || !pPrefixes) return -1;
  for (int i = 0; pPrefixes[i]; ++i) {
    const size_t nLength = wcslen(pPrefixes[i]);
    // The order of the list decides: with "ab" before "abc", the text "abcd" returns the index of
    // "ab", so longer prefixes have to come first. A text shorter than the prefix fails at its
    // terminator and is not read beyond it.
    if (wcsncmp(wszText, pPrefixes[i], nLength) == 0) return i;
  }
  return -1;
}

int FindTokenInBuffer(const void* pBuffer, int iLength, const void* pToken, int iTokenLength) {
  if (iLength < 0 || iTokenLength < 0) return -1;
  // Tested before the pointers, so an empty token is found at 0 even when a pointer is null.
  if (iTokenLength == 0) return 0;
  if (!pBuffer || !pToken || iTokenLength > iLength) return -1;
  const unsigned char* pb = static_cast<const unsigned char*>(pBuffer);
  const unsigned char* pt = static_cast<const unsigned char*>(pToken);
  // The last start that leaves room for the whole token keeps memcmp inside the buffer: with 10
  // bytes and a token of 4 it is 6.
  for (int i = 0; i <= iLength - iTokenLength; ++i) {
    if (pb[i] == pt[0] && memcmp(pb + i, pt, static_cast<size_t>(iTokenLength)) == 0) return i;
  }
  return -1;
}

int FindTokensInBuffer(const void* pBuffer, int iLength, const void* pToken, int iTokenLength,
                       int* piOffsets, int iMaximum) {
  // An empty token would be "found" again and again at the same place.
  if (!piOffsets || iMaximum <= 0 || iTokenLength <= 0 || iLength < iTokenLength) return 0;
  const unsigned char* pb = static_cast<const unsigned char*>(pBuffer);
  int iCount = 0;
  int iStart = 0;
  while (iCount < iMaximum && iLength - iStart >= iTokenLength) {
    const int iFound = FindTokenInBuffer(pb + iStart, iLength - iStart, pToken, iTokenLength);
    if (iFound < 0) break;
    // FindTokenInBuffer counts from the start of the remaining part, so iStart is added to get an
    // offset in the whole buffer.
    piOffsets[iCount++] = iStart + iFound;
    // Going on after the whole token keeps the hits apart: "aa" in "aaaa" is found at 0 and 2, not
    // at 1.
    iStart += iFound + iTokenLength;
  }
  return iCount;
}

const wchar_t* FindNextOf(const wchar_t* wszText, const wchar_t* wszSet, bool bSkip) {
  if (!wszText) return nullptr;
  // A null set counts as empty: nothing is in it, so with bSkip true the first character is
  // returned.
  if (!wszSet) wszSet = L"";
  for (const wchar_t* p = wszText; *p; ++p) {
    // The loop condition keeps the terminator out of this test; wcschr would find it in any set.
    const bool bInSet = wcschr(wszSet, *p) != nullptr;
    if (bInSet != bSkip) return p;
  }
  return nullptr;
}

// ---- Diagnostic and display texts ---------------------------------------------------

int HexDump(const void* pBytes, int iLength, char* szOutput, int iOutputSize) {
  FUNC_STATE_ENTRY("::HD");
  if (!szOutput || iOutputSize <= 0) return 0;
  // Terminated first, so the output is a valid empty string when there is no input or not even one
  // line fits.
  szOutput[0] = 0;
  if (!pBytes || iLength <= 0) return 0;
  const unsigned char* pb = static_cast<const unsigned char*>(pBytes);
  int iWritten = 0;
  for (int iLine = 0; iLine < iLength; iLine += 16) {
    const int iCount = std::min(16, iLength - iLine);
    char acOffset[16];
    snprintf(acOffset, sizeof(acOffset), "%.4x", static_cast<unsigned int>(iLine));
    // A full line needs 16 * 3 + 2 = 50 characters here, the width of the hex column in the line
    // format, and 17 in acText. A change to the bytes per line has to change the buffers and that
    // format too.
    char acHex[64];
    char acText[24];
    int iHex = 0;
    int iText = 0;
    for (int i = 0; i < iCount; ++i) {
      const unsigned char b = pb[iLine + i];
      iHex += snprintf(acHex + iHex, sizeof(acHex) - static_cast<size_t>(iHex), "%02X ", b);
      acText[iText++] = IsAlphaNumeric(static_cast<wchar_t>(b)) ? static_cast<char>(b) : '.';
      // Sets a gap after the eighth byte in both columns. The terminator is written again because
      // a line of exactly eight bytes gets no further snprintf to add one.
      if (i == 7) {
        acHex[iHex++] = ' ';
        acHex[iHex++] = ' ';
        acHex[iHex] = 0;
        acText[iText++] = ' ';
      }
    }
    acText[iText] = 0;
    char acLine[128];
    // The hex column is padded to 50, so the text column of a short last line stays aligned. A
    // full line has 80 characters and needs 81 in the output.
    const int iLineLength =
        snprintf(acLine, sizeof(acLine), "[%4.4s]   %-50.50s  %s\r\n", acOffset, acHex, acText);
    // Whole lines only, and room for the terminator.
    if (iLineLength < 0 || iLineLength >= iOutputSize - iWritten) break;
    // The terminator is copied along and overwritten by the next line, so the output is complete
    // after each pass.
    memcpy(szOutput + iWritten, acLine, static_cast<size_t>(iLineLength) + 1);
    iWritten += iLineLength;
  }
  return iWritten;
}

void GetBitrateString(unsigned long long ullBytesPerSecond, std::string& sText) {
  BitrateText(ullBytesPerSecond, sText);
}

void GetBitrateString(unsigned long long ullBytesPerSecond, std::wstring& wsText) {
  std::string s;
  BitrateText(ullBytesPerSecond, s);
  AsciiToWide(s, wsText);
}

void GetByteCountString(unsigned long long ullBytes, std::string& sText) {
  ByteCountText(ullBytes, sText);
}

void GetByteCountString(unsigned long long ullBytes, std::wstring& wsText) {
  std::string s;
  ByteCountText(ullBytes, s);
  AsciiToWide(s, wsText);
}

// ---- WAV header -------------------------------------------------------------------------

void SetWaveHeader(unsigned char* pHeader, int iChannels, int iBytesPerSample,
                   int iSamplesPerSecond, unsigned int uDataLength) {
  // The caller provides at least WAVE_HEADER_SIZE bytes; the size is not passed in.
  if (!pHeader) return;
  const unsigned int uChannels = static_cast<unsigned int>(iChannels);
  const unsigned int uBytesPerSample = static_cast<unsigned int>(iBytesPerSample);
  const unsigned int uRate = static_cast<unsigned int>(iSamplesPerSecond);
  memcpy(pHeader, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so it is the other 36 header bytes plus the
  // data.
  IntToFourBytesLE(uDataLength + 36, pHeader + 4);
  memcpy(pHeader + 8, "WAVEfmt ", 8);
  // 16 is the size of the PCM format block that follows, and the 1 after it is the format tag for
  // PCM.
  IntToFourBytesLE(16, pHeader + 16);
  IntToTwoBytesLE(1, pHeader + 20);
  // The 16-bit fields are written whole, so block sizes and sample widths
  // above 255 stay correct.
  IntToTwoBytesLE(uChannels, pHeader + 22);
  IntToFourBytesLE(uRate, pHeader + 24);
  // Bytes per second; two channels of 2-byte samples at 44100 give 176400, and the block size
  // below is then 4.
  IntToFourBytesLE(uChannels * uBytesPerSample * uRate, pHeader + 28);
  IntToTwoBytesLE(uChannels * uBytesPerSample, pHeader + 32);
  IntToTwoBytesLE(uBytesPerSample * 8, pHeader + 34);
  memcpy(pHeader + 36, "data", 4);
  IntToFourBytesLE(uDataLength, pHeader + 40);
}

bool GetWaveHeaderAttributes(const unsigned char* pHeader, int& iChannels, int& iBytesPerSample,
                             int& iSamplesPerSecond, unsigned int& uDataLength) {
  // Needs 44 readable bytes. The "data" tag is accepted only at offset 36, so a file with a longer
  // format block or another chunk before its data is refused.
  if (!pHeader || memcmp(pHeader, "RIFF", 4) != 0 || memcmp(pHeader + 8, "WAVEfmt ", 8) != 0 ||
      memcmp(pHeader + 36, "data", 4) != 0) {
    return false;
  }
  iChannels = static_cast<int>(TwoBytesToIntLE(pHeader + 22));
  // The header stores bits per sample, the reverse of the multiplication by 8 in SetWaveHeader.
  iBytesPerSample = static_cast<int>(TwoBytesToIntLE(pHeader + 34) / 8);
  iSamplesPerSecond = static_cast<int>(FourBytesToIntLE(pHeader + 24));
  uDataLength = FourBytesToIntLE(pHeader + 40);
  return true;
}

// ---- Dotted decimal numbers ---------------------------------------------------------------

int GetSeparatedDecimalBytes(const char* pText, int iLength, char cSeparator,
                             unsigned char* pOut, int iMaximum) {
  return SeparatedDecimalBytes(pText, iLength, cSeparator, pOut, iMaximum);
}

int GetSeparatedDecimalBytes(const wchar_t* pText, int iLength, wchar_t wcSeparator,
                             unsigned char* pOut, int iMaximum) {
  return SeparatedDecimalBytes(pText, iLength, wcSeparator, pOut, iMaximum);
}

int VersionFromString(const char* pText, int iLength, char cSeparator) {
  return VersionFrom(pText, iLength, cSeparator);
}

int VersionFromString(const wchar_t* pText, int iLength, wchar_t wcSeparator) {
  return VersionFrom(pText, iLength, wcSeparator);
}

int GetIPAddressPrefixLength(const char* pText, int iLength, char cSeparator) {
  return PrefixLength(pText, iLength, cSeparator);
}

int GetIPAddressPrefixLength(const wchar_t* pText, int iLength, wchar_t wcSeparator) {
  return PrefixLength(pText, iLength, wcSeparator);
}

// ---- Identifiers --------------------------------------------------------------------------

void CreateUUID(const unsigned char* pNode, std::string& sUUID) {
  FUNC_STATE_ENTRY("::CUUID");
  static const unsigned char abNoNode[6] = {0, 0, 0, 0, 0, 0};
  // Without a node the last group is printed as twelve zeros.
  if (!pNode) pNode = abNoNode;
  const unsigned long long ullSeconds = GetCurrentUTCTime();
  const unsigned long long ullRaw =
      static_cast<unsigned long long>(CPreciseTimer::GetCurrentRawTime());
  char acText[40];
  // The shifts bind tighter than the masks, so each group is cut to its own 16 bits. That keeps
  // every group at its exact width, and the text is 32 digits and 4 hyphens long.
  snprintf(acText, sizeof(acText), "%08x-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x",
           static_cast<unsigned int>(ullSeconds & 0xFFFFFFFFULL),
           static_cast<unsigned int>(ullSeconds >> 32 & 0xFFFF),
           static_cast<unsigned int>(ullSeconds >> 48 & 0xFFFF),
           static_cast<unsigned int>(ullRaw & 0xFFFF), pNode[0], pNode[1], pNode[2], pNode[3],
           pNode[4], pNode[5]);
  sUUID.assign(acText, 36);
}

void CreateUUID(const unsigned char* pNode, std::wstring& wsUUID) {
  std::string s;
  CreateUUID(pNode, s);
  AsciiToWide(s, wsUUID);
}

}  // namespace mu

// Text helpers of the utility namespace: whole-word search and the similarity
// score used to find devices, users and channels by name, word splitting,
// trimming, line breaks, token and prefix search, the diagnostic hex dump,
// rate and byte-count texts, the 44-byte PCM WAV header, dotted decimal
// numbers (versions, address masks) and the clock-based UUID text.
//
// Counted text is a pointer and an int length; output buffer sizes include
// the terminating zero and are never written past. Nothing here keeps state,
// takes a lock or logs.
#pragma once

#include <string>
#include <vector>

namespace mu {

// ---- Words and search ---------------------------------------------------------

// True for a character that separates words: codes below 192 other than ASCII
// letters and digits, the typographic quotes U+2019..U+201E and U+F004..U+F030.
bool IsUnicodeWordSep(wchar_t wc);
// True when the word occurs in the text as a whole word, ignoring ASCII case.
// An empty word or text never matches.
bool SearchMatchString(const std::wstring& wsText, const std::wstring& wsWord);
// Appends each maximal run of ASCII letters and digits (the vector is not
// cleared first).
void SplitWords(const std::wstring& wsText, std::vector<std::wstring>& vWords);
// Similarity of two texts word by word: each word pairs with at most one word
// of the other text, by the share of leading characters they have in common;
// identical single words score 1; 0 when either text has no word.
double CompareSearchWords(const std::wstring& wsText1, const std::wstring& wsText2);

// ---- Trimming and lines ------------------------------------------------------

// Removes leading and trailing characters with codes 0..32 (unsigned).
void TrimSideWhiteSpaces(std::string& sText);
void TrimSideWhiteSpaces(std::wstring& wsText);

// Copies iInputLength characters, turning each CR, LF and CR LF into the
// zero-terminated replacement. Writes at most iOutputSize - 1 characters and
// always a terminator (when iOutputSize > 0); stops when the input or the
// space is used up (a replacement may be cut). Returns the characters written.
int ReplaceNewLines(const char* pInput, char* szOutput, const char* szReplacement,
                    int iInputLength, int iOutputSize);
void ReplaceNewLines(std::string& sText, const std::string& sReplacement);
void ReplaceNewLines(std::wstring& wsText, const std::wstring& wsReplacement);

// Turns zero characters among the first iCount into blanks; returns how many.
int ReplaceNullsWithSpaces(char* pText, int iCount);
int ReplaceNullsWithSpaces(wchar_t* pText, int iCount);

// Characters from iStart to the next CR or LF, or to the end; 0 for a start
// outside the string.
int GetNextLineLength(const std::string& sText, int iStart);
int GetNextLineLength(const std::wstring& wsText, int iStart);

// ---- Tokens and prefixes -----------------------------------------------------

// Index of the first entry of the null-terminated list that begins the text
// (an empty entry matches at once), or -1.
int FindStringPrefix(const wchar_t* wszText, const wchar_t* const* pPrefixes);
// Offset of the first occurrence of the token lying wholly within the buffer;
// 0 for an empty token, -1 when absent or for a negative length.
int FindTokenInBuffer(const void* pBuffer, int iLength, const void* pToken, int iTokenLength);
// Records the offsets of successive non-overlapping occurrences, at most
// iMaximum; returns how many (0 for an empty token).
int FindTokensInBuffer(const void* pBuffer, int iLength, const void* pToken, int iTokenLength,
                       int* piOffsets, int iMaximum);
// First character of the zero-terminated text that is in the set (bSkip
// false) or not in it (bSkip true); null at the end of the text.
const wchar_t* FindNextOf(const wchar_t* wszText, const wchar_t* wszSet, bool bSkip);

// ---- Diagnostic and display texts ---------------------------------------------

// 16 bytes per line, "[%4.4s]   %-50.50s  %s\r\n" (offset, hex bytes, letters
// and digits as themselves, others as "."). Only whole lines are written;
// returns the characters written (the output is always terminated).
int HexDump(const void* pBytes, int iLength, char* szOutput, int iOutputSize);

// The rate in bits: "%d bps", "%3.1f Kbps", "%3.2f Mb/s", "%.3f Gb/s" in steps of 1024.
void GetBitrateString(unsigned long long ullBytesPerSecond, std::string& sText);
void GetBitrateString(unsigned long long ullBytesPerSecond, std::wstring& wsText);
// "%d bytes", "%3.1f KB", "%3.2f MB", "%.3f GB" in steps of 1024.
void GetByteCountString(unsigned long long ullBytes, std::string& sText);
void GetByteCountString(unsigned long long ullBytes, std::wstring& wsText);

// ---- WAV header ----------------------------------------------------------------

const int WAVE_HEADER_SIZE = 44;
// Writes the 44-byte PCM WAV header (little-endian fields).
void SetWaveHeader(unsigned char* pHeader, int iChannels, int iBytesPerSample,
                   int iSamplesPerSecond, unsigned int uDataLength);
// Reads the header back; false (outputs untouched) unless "RIFF", "WAVEfmt "
// and "data" are in place.
bool GetWaveHeaderAttributes(const unsigned char* pHeader, int& iChannels, int& iBytesPerSample,
                             int& iSamplesPerSecond, unsigned int& uDataLength);

// ---- Dotted decimal numbers -------------------------------------------------------

// Reads numbers 0..255 separated by the separator into pOut (at most
// iMaximum); returns the count read. A number of 256 or more, a stray
// character or an empty number stops reading.
int GetSeparatedDecimalBytes(const char* pText, int iLength, char cSeparator,
                             unsigned char* pOut, int iMaximum);
int GetSeparatedDecimalBytes(const wchar_t* pText, int iLength, wchar_t wcSeparator,
                             unsigned char* pOut, int iMaximum);
// Exactly four numbers a.b.c.d as a << 24 | b << 16 | c << 8 | d; -1 otherwise.
int VersionFromString(const char* pText, int iLength, char cSeparator);
int VersionFromString(const wchar_t* pText, int iLength, wchar_t wcSeparator);
// Leading one bits of a dotted mask (up to four numbers); 0 when none is read.
int GetIPAddressPrefixLength(const char* pText, int iLength, char cSeparator);
int GetIPAddressPrefixLength(const wchar_t* pText, int iLength, wchar_t wcSeparator);

// ---- Identifiers ----------------------------------------------------------------

// 36 lower-case characters 8-4-4-4-12: the 64-bit seconds since 1970 (low 32
// bits, bits 32..47, bits 48..63), the low 16 bits of the monotonic raw time
// and the 6 node bytes in order.
void CreateUUID(const unsigned char* pNode, std::string& sUUID);
void CreateUUID(const unsigned char* pNode, std::wstring& wsUUID);

}  // namespace mu

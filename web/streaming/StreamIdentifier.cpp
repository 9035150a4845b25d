// Stream identifiers (see StreamIdentifier.h).
#include "web/streaming/StreamIdentifier.h"

#include <cstring>

namespace {

// The text from iPos up to the next "_" or the end; iNext is past the "_".
std::string IdentifierToken(const char* szText, int iLength, int iPos, int& iNext) {
  int iEnd = iPos;
  while (iEnd < iLength && szText[iEnd] != '_') ++iEnd;
  // In "device_5_camera_2" from position 7 the token is "5" and iNext is 9. At the end of the text
  // iNext equals the length, which ends the parser's loop.
  iNext = iEnd < iLength ? iEnd + 1 : iEnd;
  return std::string(szText + iPos, static_cast<size_t>(iEnd - iPos));
}

// A number of 1..iMaxDigits characters read as a leading decimal.
bool IdentifierNumber(const std::string& sDigits, size_t uMaxDigits, int& iValue) {
  // The digit limit keeps the sum far from overflowing long long. Ten digits can still exceed an
  // int and are checked below. Reading stops at the first other character, so "12ab" gives 12.
  if (sDigits.empty() || sDigits.size() > uMaxDigits) return false;
  long long llValue = 0;
  for (char c : sDigits) {
    if (c < '0' || c > '9') break;
    llValue = llValue * 10 + (c - '0');
  }
  if (llValue > 0x7FFFFFFFLL) return false;
  iValue = static_cast<int>(llValue);
  return true;
}

bool StartsWithAt(const char* szText, int iLength, int iPos, const char* szPrefix) {
  const int iPrefix = static_cast<int>(strlen(szPrefix));
  // The length is tested first, so memcmp does not read past a text that need not be terminated.
  return iLength - iPos >= iPrefix && memcmp(szText + iPos, szPrefix, static_cast<size_t>(iPrefix)) == 0;
}

}  // namespace

namespace streaming {

// Tokens may come in any order, and a repeated one overrides the earlier. Fields are written as
// they are read, so params can be partly filled on false. An empty text succeeds, so the caller
// must check that a device was named.
bool ParseStringStreamIdentifier(const char* szText, int iLength, SStreamStringParameters& params) {
  if (!szText || iLength < 0) return false;
  int iPos = 0;
  while (iPos < iLength) {
    int iNext = iPos;
    int iValue = 0;
    if (StartsWithAt(szText, iLength, iPos, "device_")) {
      if (!IdentifierNumber(IdentifierToken(szText, iLength, iPos + 7, iNext), 10, iValue)) return false;
      params.m_iDeviceID = iValue;
    } else if (StartsWithAt(szText, iLength, iPos, "camera_")) {
      if (!IdentifierNumber(IdentifierToken(szText, iLength, iPos + 7, iNext), 9, iValue)) return false;
      // Identifiers count from 1, channels from 0: camera_1 is channel 0, and camera_0 becomes -1,
      // no channel.
      params.m_iVideoChannel = iValue - 1;
    } else if (StartsWithAt(szText, iLength, iPos, "mic_")) {
      if (!IdentifierNumber(IdentifierToken(szText, iLength, iPos + 4, iNext), 9, iValue)) return false;
      params.m_iAudioChannel = iValue - 1;
    } else if (StartsWithAt(szText, iLength, iPos, "no_")) {
      const std::string sWord = IdentifierToken(szText, iLength, iPos + 3, iNext);
      if (sWord.size() < 9 || sWord.compare(0, 9, "multicast") != 0) return false;
      params.m_bMulticastAllowed = false;
    } else if (StartsWithAt(szText, iLength, iPos, "tcp") || StartsWithAt(szText, iLength, iPos, "udp")) {
      // The token is exactly the three letters.
      const std::string sWord = IdentifierToken(szText, iLength, iPos, iNext);
      if (sWord.size() != 3) return false;
      params.m_eTransport = sWord == "tcp" ? TLP_TCP : TLP_UDP;
    } else {
      return false;
    }
    iPos = iNext;
  }
  return true;
}

bool StreamIdentifierFromPath(const std::string& sPath, std::string& sIdentifier) {
  // Lower case is needed because the identifier's prefixes are compared exactly:
  // "/Stream/Device_1_Mic_1.SDP" gives "device_1_mic_1".
  std::string sLower = sPath;
  for (char& c : sLower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (sLower.compare(0, 8, "/stream/") != 0) return false;
  const size_t uMark = sLower.find_first_of("/.", 8);
  if (uMark == std::string::npos || uMark <= 8) return false;
  // The first "/" or "." after the prefix must begin the final ".sdp", so "/stream/a/b.sdp" and
  // "/stream/a.sdp/trackID=1" are both refused.
  if (sLower.compare(uMark, std::string::npos, ".sdp") != 0) return false;
  sIdentifier = sLower.substr(8, uMark - 8);
  return true;
}

}  // namespace streaming

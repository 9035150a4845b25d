// Short-message alphabets and PDUs; see SmsPdu.h.
#include "core/SmsPdu.h"

#include <cstdint>

#include "core/FunctionState.h"
#include "core/TextConversion.h"

namespace {

// The GSM 03.38 default alphabet. Septets whose character equals their
// ASCII code are listed as such; 27 (escape) is handled by the caller.
const wchar_t g_awcGsmDefaultAlphabet[128] = {
    L'@',    0x00A3, L'$',    0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC,  // 0..7
    0x00F2,  0x00C7, L'\n',   0x00D8, 0x00F8, L'\r',  0x00C5, 0x00E5,  // 8..15
    0x0394,  L'_',   0x03A6,  0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,  // 16..23
    0x03A3,  0x0398, 0x039E,  0x001B, 0x00C6, 0x00E6, 0x00DF, 0x00C9,  // 24..31
    L' ',    L'!',   L'"',    L'#',   0x00A4, L'%',   L'&',   L'\'',   // 32..39
    L'(',    L')',   L'*',    L'+',   L',',   L'-',   L'.',   L'/',    // 40..47
    L'0',    L'1',   L'2',    L'3',   L'4',   L'5',   L'6',   L'7',    // 48..55
    L'8',    L'9',   L':',    L';',   L'<',   L'=',   L'>',   L'?',    // 56..63
    0x00A1,  L'A',   L'B',    L'C',   L'D',   L'E',   L'F',   L'G',    // 64..71
    L'H',    L'I',   L'J',    L'K',   L'L',   L'M',   L'N',   L'O',    // 72..79
    L'P',    L'Q',   L'R',    L'S',   L'T',   L'U',   L'V',   L'W',    // 80..87
    L'X',    L'Y',   L'Z',    0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,  // 88..95
    0x00BF,  L'a',   L'b',    L'c',   L'd',   L'e',   L'f',   L'g',    // 96..103
    L'h',    L'i',   L'j',    L'k',   L'l',   L'm',   L'n',   L'o',    // 104..111
    L'p',    L'q',   L'r',    L's',   L't',   L'u',   L'v',   L'w',    // 112..119
    L'x',    L'y',   L'z',    0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,  // 120..127
};

const int kEscapeSeptet = 27;
// Type of number of an address that is a name, not digits.
const int kAlphanumericNumberType = 5;

// The character a septet after the escape stands for; 0 when none.
wchar_t GsmExtensionChar(int iSeptet) {
  switch (iSeptet) {
    case 10: return L'\f';
    case 20: return L'^';
    case 40: return L'{';
    case 41: return L'}';
    case 47: return L'\\';
    case 60: return L'[';
    case 61: return L'~';
    case 62: return L']';
    case 64: return L'|';
    case 101: return 0x20AC;
    default: return 0;
  }
}

// The septet EncodeStringAs7BitSMS writes for a character.
unsigned int SeptetOf(wchar_t wc) {
  switch (wc) {
    case L'@': return 0;
    case L'$': return 2;
    case L'_': return 17;
    default: return static_cast<unsigned int>(wc) & 0x7F;
  }
}

// Octets 7-bit user data of iSeptets septets takes, in 64 bits so that no
// count from a peer can overflow.
int64_t SeptetOctets(int64_t iSeptets) { return (7 * iSeptets + 7) / 8; }

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

void AppendHexByte(unsigned int uByte, std::string& sOut) {
  sOut.push_back(mu::IntToHexChar(static_cast<int>((uByte >> 4) & 0x0F)));
  sOut.push_back(mu::IntToHexChar(static_cast<int>(uByte & 0x0F)));
}

// Cuts iSeptets septets (negative: every septet the octets hold) from hex
// octets, least significant bits first. With a count, the hex text must be
// exactly the octets that count needs. Every octet must be hex, also those
// after the last septet.
bool UnpackSeptets(const char* pHex, int iLength, int iSeptets, std::vector<unsigned char>& vOut) {
  if (iLength < 0 || (iLength % 2) != 0 || (!pHex && iLength > 0)) return false;
  int64_t iCount = iSeptets;
  if (iCount < 0) {
    iCount = static_cast<int64_t>(iLength) * 4 / 7;
  } else if (static_cast<int64_t>(iLength) != 2 * SeptetOctets(iCount)) {
    return false;
  }
  vOut.clear();
  vOut.reserve(static_cast<size_t>(iCount));
  uint32_t uBits = 0;  // bits not yet cut into septets, least significant first
  int iBitCount = 0;
  int iPos = 0;
  for (int64_t k = 0; k < iCount; ++k) {
    if (iBitCount < 7) {
      // Both counts above guarantee the octet is there; checked anyway.
      if (iPos + 2 > iLength) return false;
      int const iOctet = mu::HexTwoCharsToInt(pHex + iPos);
      if (iOctet < 0) return false;
      iPos += 2;
      uBits |= static_cast<uint32_t>(iOctet) << iBitCount;
      iBitCount += 8;
    }
    vOut.push_back(static_cast<unsigned char>(uBits & 0x7F));
    uBits >>= 7;
    iBitCount -= 7;
  }
  for (; iPos + 2 <= iLength; iPos += 2) {
    if (mu::HexTwoCharsToInt(pHex + iPos) < 0) return false;
  }
  return true;
}

// Septets through the default alphabet and, after an escape, its extension
// table; replaces wsOut.
void TranslateSeptets(const unsigned char* pSeptets, size_t nCount, std::wstring& wsOut) {
  wsOut.clear();
  bool bEscape = false;
  for (size_t k = 0; k < nCount; ++k) {
    int const iSeptet = pSeptets[k] & 0x7F;
    if (bEscape) {
      bEscape = false;
      wchar_t const wc = GsmExtensionChar(iSeptet);
      if (wc != 0) wsOut.push_back(wc);
    } else if (iSeptet == kEscapeSeptet) {
      bEscape = true;
    } else {
      wsOut.push_back(g_awcGsmDefaultAlphabet[iSeptet]);
    }
  }
}

// The information elements of a user data header (after its length
// octet): each an identifier, a length and that many octets, all inside
// the header. A concatenation element (8-bit or 16-bit reference) fills
// *pPart. False for an element that runs past the header.
bool ParseUserDataHeader(const unsigned char* pHeader, int iLength, mu::SSMSPartInfo* pPart) {
  int iPos = 0;
  while (iPos < iLength) {
    if (iLength - iPos < 2) return false;
    int const iId = pHeader[iPos];
    int const iDataLength = pHeader[iPos + 1];
    iPos += 2;
    if (iLength - iPos < iDataLength) return false;
    const unsigned char* pData = pHeader + iPos;
    if (pPart && iId == 0x00 && iDataLength == 3) {
      *pPart = mu::SSMSPartInfo{true, pData[0], pData[1], pData[2]};
    } else if (pPart && iId == 0x08 && iDataLength == 4) {
      *pPart = mu::SSMSPartInfo{true, (pData[0] << 8) | pData[1], pData[2], pData[3]};
    }
    iPos += iDataLength;
  }
  return true;
}

// Hex octets into bytes; false for a pair that is not two hex digits.
bool HexToOctets(const char* pHex, int iOctets, std::vector<unsigned char>& vOut) {
  vOut.resize(static_cast<size_t>(iOctets));
  for (int i = 0; i < iOctets; ++i) {
    int const iOctet = mu::HexTwoCharsToInt(pHex + 2 * i);
    if (iOctet < 0) return false;
    vOut[static_cast<size_t>(i)] = static_cast<unsigned char>(iOctet);
  }
  return true;
}

}  // namespace

namespace mu {

int SelectSMSCharEncodingForString(const wchar_t* pText, int iLength) {
  if (!pText || iLength <= 0) return SMS_ENCODING_GSM_7BIT;
  int iEncoding = SMS_ENCODING_GSM_7BIT;
  for (int i = 0; i < iLength; ++i) {
    uint32_t const uChar = static_cast<uint32_t>(pText[i]);
    if (uChar >= 128) return SMS_ENCODING_UCS2;
    bool const bNoSeptet = uChar == '[' || uChar == '\\' || uChar == ']' || uChar == '^' ||
                           uChar == '`' || uChar >= 123 ||
                           (uChar < 32 && uChar != '\n' && uChar != '\r');
    if (bNoSeptet) iEncoding = SMS_ENCODING_8BIT;
  }
  return iEncoding;
}

bool IsTextCompatibleWithSMSTextFormat(const std::wstring& wsText) {
  for (wchar_t wc : wsText) {
    uint32_t const uChar = static_cast<uint32_t>(wc);
    if (uChar >= 128 || uChar == 26) return false;
  }
  return true;
}

int EncodeStringAs7BitSMS(const wchar_t* pText, int iCount, std::vector<unsigned char>& vOut) {
  FUNC_STATE_ENTRY("mu::ES7BS");
  vOut.clear();
  if (!pText || iCount <= 0) return 0;
  int const iBytes = static_cast<int>(SeptetOctets(iCount));
  vOut.assign(static_cast<size_t>(iBytes), 0);
  for (int k = 0; k < iCount; ++k) {
    unsigned int const uSeptet = SeptetOf(pText[k]);
    int64_t const iBit = 7 * static_cast<int64_t>(k);
    size_t const nByte = static_cast<size_t>(iBit / 8);
    int const iShift = static_cast<int>(iBit % 8);
    vOut[nByte] = static_cast<unsigned char>(vOut[nByte] | ((uSeptet << iShift) & 0xFF));
    if (iShift > 1) {
      // The septet runs into the next byte (which exists: the byte count
      // covers every septet's last bit).
      vOut[nByte + 1] = static_cast<unsigned char>(vOut[nByte + 1] | (uSeptet >> (8 - iShift)));
    }
  }
  return iBytes;
}

bool GetUnicodeStringFrom7BitHexOctets(const char* pHex, int iLength, int iSeptets,
                                       std::wstring& wsOut) {
  FUNC_STATE_ENTRY("mu::GUSF7BHO");
  std::vector<unsigned char> vSeptets;
  if (!UnpackSeptets(pHex, iLength, iSeptets, vSeptets)) return false;
  TranslateSeptets(vSeptets.data(), vSeptets.size(), wsOut);
  return true;
}

bool GetUnicodeStringFrom8BitHexOctets(const char* pHex, int iLength, std::wstring& wsOut) {
  FUNC_STATE_ENTRY("mu::GUSF8BHO");
  if (iLength < 0 || (iLength % 2) != 0 || (!pHex && iLength > 0)) return false;
  wsOut.resize(static_cast<size_t>(iLength / 2));
  for (int i = 0; i < iLength / 2; ++i) {
    int const iOctet = HexTwoCharsToInt(pHex + 2 * i);
    if (iOctet < 0) return false;
    wsOut[static_cast<size_t>(i)] = static_cast<wchar_t>(iOctet);
  }
  return true;
}

bool GetUnicodeStringFromUCS2HexOctets(const char* pHex, int iLength, std::wstring& wsOut) {
  FUNC_STATE_ENTRY("mu::GUSFUCS2HO");
  if (iLength < 0 || (iLength % 4) != 0 || (!pHex && iLength > 0)) return false;
  wsOut.clear();
  wsOut.reserve(static_cast<size_t>(iLength / 4));
  for (int i = 0; i < iLength / 4; ++i) {
    int const iHigh = HexTwoCharsToInt(pHex + 4 * i);
    int const iLow = iHigh < 0 ? -1 : HexTwoCharsToInt(pHex + 4 * i + 2);
    if (iLow < 0) return false;
    uint32_t const uUnit = static_cast<uint32_t>((iHigh << 8) | iLow);
    // A UTF-16 surrogate pair is one character of a wide string that holds
    // them whole; a lone surrogate stays as it came.
    if (sizeof(wchar_t) >= 4 && uUnit >= 0xDC00 && uUnit <= 0xDFFF && !wsOut.empty()) {
      uint32_t const uLead = static_cast<uint32_t>(wsOut.back());
      if (uLead >= 0xD800 && uLead <= 0xDBFF) {
        wsOut.back() = static_cast<wchar_t>(0x10000 + ((uLead - 0xD800) << 10) + (uUnit - 0xDC00));
        continue;
      }
    }
    wsOut.push_back(static_cast<wchar_t>(uUnit));
  }
  return true;
}

bool ParseSMSPDU(const char* pHex, int iLength, const char** ppszFormat, std::wstring& wsSender,
                 bool& bInternational, std::wstring& wsText, SSMSPartInfo* pPart) {
  FUNC_STATE_ENTRY("mu::PSMSPDU");
  if (pPart) *pPart = SSMSPartInfo{false, 0, 0, 0};
  if (!pHex || iLength < 2) return false;
  // Service-centre information: its length octet, then that many octets.
  int const iSmscOctets = HexTwoCharsToInt(pHex);
  if (iSmscOctets < 0) return false;
  int iPos = 2;
  if (iLength - iPos < 2 * iSmscOctets) return false;
  iPos += 2 * iSmscOctets;

  // First octet of the message: SMS-DELIVER (message type 00).
  if (iLength - iPos < 2) return false;
  int const iFirstOctet = HexTwoCharsToInt(pHex + iPos);
  if (iFirstOctet < 0 || (iFirstOctet & 0x03) != 0) return false;
  bool const bHasHeader = (iFirstOctet & 0x40) != 0;
  iPos += 2;
  if (iLength - iPos <= 0) return false;

  // Sender address: length in semi-octets, type of number, then the value.
  if (iLength - iPos < 4) return false;
  int const iDigits = HexTwoCharsToInt(pHex + iPos);
  int const iTypeOfNumber = iDigits < 0 ? -1 : HexTwoCharsToInt(pHex + iPos + 2);
  if (iTypeOfNumber < 0) return false;
  iPos += 4;
  int const iDigitChars = iDigits + (iDigits & 1);
  if (iLength - iPos < iDigitChars) return false;
  int const iNumberType = (iTypeOfNumber >> 4) & 0x07;
  bInternational = iNumberType == 1;
  wsSender.clear();
  if (iNumberType == kAlphanumericNumberType) {
    // A name in the default alphabet, packed like 7-bit user data: as many
    // septets as the semi-octets hold.
    int const iSeptets = iDigits * 4 / 7;
    if (!GetUnicodeStringFrom7BitHexOctets(pHex + iPos, static_cast<int>(2 * SeptetOctets(iSeptets)), iSeptets,
                                           wsSender))
      return false;
    // A last octet the name does not use must still be hex.
    for (int i = static_cast<int>(2 * SeptetOctets(iSeptets)); i < iDigitChars; i += 2) {
      if (HexTwoCharsToInt(pHex + iPos + i) < 0) return false;
    }
  } else {
    // Decimal digits as semi-octets swapped in pairs; an odd count ends
    // with the filler F (either case).
    for (int i = 0; i < iDigitChars; i += 2) {
      char const cLater = pHex[iPos + i];
      char const cEarlier = pHex[iPos + i + 1];
      if (!IsDecimalDigit(cEarlier)) return false;
      wsSender.push_back(static_cast<wchar_t>(cEarlier));
      if (i + 2 == iDigitChars && (iDigits & 1) != 0) {
        if (cLater != 'F' && cLater != 'f') return false;
      } else {
        if (!IsDecimalDigit(cLater)) return false;
        wsSender.push_back(static_cast<wchar_t>(cLater));
      }
    }
  }
  iPos += iDigitChars;

  // Protocol identifier, data coding, time stamp (not read), user-data length.
  if (iLength - iPos < 20) return false;
  int const iCoding = HexTwoCharsToInt(pHex + iPos + 2);
  int const iUserDataLength = HexTwoCharsToInt(pHex + iPos + 18);
  if (iCoding < 0 || iUserDataLength < 0) return false;
  iPos += 20;
  char const* pUserData = pHex + iPos;
  int const iUserDataChars = iLength - iPos;

  switch (iCoding) {
    case 0x00:
      if (ppszFormat) *ppszFormat = "PDU/7-bit";
      break;
    case 0x04:
      if (ppszFormat) *ppszFormat = "PDU/8-bit";
      break;
    case 0x08:
      if (ppszFormat) *ppszFormat = "PDU/UCS-2";
      break;
    default:
      return false;
  }

  if (iCoding == 0x00) {
    // The length counts septets, a header included.
    std::vector<unsigned char> vSeptets;
    if (!UnpackSeptets(pUserData, iUserDataChars, iUserDataLength, vSeptets)) return false;
    size_t nSkip = 0;
    if (bHasHeader) {
      // The header fills whole octets, padded to the next septet.
      std::vector<unsigned char> vOctets;
      if (iUserDataChars < 2 || !HexToOctets(pUserData, iUserDataChars / 2, vOctets)) return false;
      int const iHeaderOctets = 1 + vOctets[0];
      if (iHeaderOctets > static_cast<int>(vOctets.size()) ||
          !ParseUserDataHeader(vOctets.data() + 1, vOctets[0], pPart))
        return false;
      nSkip = static_cast<size_t>((iHeaderOctets * 8 + 6) / 7);
      if (nSkip > vSeptets.size()) return false;
    }
    TranslateSeptets(vSeptets.data() + nSkip, vSeptets.size() - nSkip, wsText);
    return true;
  }

  // 8-bit and UCS-2: the length counts octets, a header included.
  if (iUserDataChars != 2 * iUserDataLength) return false;
  int iSkipChars = 0;
  if (bHasHeader) {
    std::vector<unsigned char> vOctets;
    if (iUserDataLength < 1 || !HexToOctets(pUserData, iUserDataLength, vOctets)) return false;
    int const iHeaderOctets = 1 + vOctets[0];
    if (iHeaderOctets > iUserDataLength || !ParseUserDataHeader(vOctets.data() + 1, vOctets[0], pPart))
      return false;
    iSkipChars = 2 * iHeaderOctets;
  }
  if (iCoding == 0x04)
    return GetUnicodeStringFrom8BitHexOctets(pUserData + iSkipChars, iUserDataChars - iSkipChars, wsText);
  return GetUnicodeStringFromUCS2HexOctets(pUserData + iSkipChars, iUserDataChars - iSkipChars, wsText);
}

int GenerateSMSPDU(const std::wstring& wsDestination, bool bInternational,
                   const std::wstring& wsText, std::string& sPDU) {
  FUNC_STATE_ENTRY("mu::GSMSPDU");
  sPDU.clear();
  // An address holds at most 20 digits; anything else would not fit its
  // fields and no modem would take it.
  int const iDigits = static_cast<int>(wsDestination.size());
  if (iDigits == 0 || iDigits > 20) return -1;
  for (wchar_t wc : wsDestination) {
    if (wc < L'0' || wc > L'9') return -1;
  }

  int const iTextLength = static_cast<int>(wsText.size() > 0x7FFFFFFF ? 0x7FFFFFFF : wsText.size());
  int const iEncoding = SelectSMSCharEncodingForString(wsText.data(), iTextLength);
  int const iLimit = iEncoding == SMS_ENCODING_GSM_7BIT ? SMS_MAX_CHARS_7BIT
                     : iEncoding == SMS_ENCODING_8BIT   ? SMS_MAX_CHARS_8BIT
                                                        : SMS_MAX_CHARS_UCS2;
  int iCount = iTextLength < iLimit ? iTextLength : iLimit;
  // UCS-2 carries a character above U+FFFF as a UTF-16 surrogate pair: the
  // limit counts 16-bit units, and a pair is never split.
  std::vector<uint32_t> vUnits;
  if (iEncoding == SMS_ENCODING_UCS2) {
    iCount = 0;
    for (int i = 0; i < iTextLength; ++i) {
      uint32_t uChar = static_cast<uint32_t>(wsText[static_cast<size_t>(i)]);
      if (uChar > 0x10FFFF) uChar = 0xFFFD;  // no such character
      size_t const nNeeded = uChar > 0xFFFF ? 2 : 1;
      if (vUnits.size() + nNeeded > static_cast<size_t>(SMS_MAX_CHARS_UCS2)) break;
      if (uChar > 0xFFFF) {
        vUnits.push_back(0xD800 + ((uChar - 0x10000) >> 10));
        vUnits.push_back(0xDC00 + ((uChar - 0x10000) & 0x3FF));
      } else {
        vUnits.push_back(uChar);
      }
      ++iCount;
    }
  }
  int const iUserDataLength = iEncoding == SMS_ENCODING_UCS2 ? 2 * static_cast<int>(vUnits.size()) : iCount;

  sPDU = "000100";
  AppendHexByte(static_cast<unsigned int>(iDigits), sPDU);
  sPDU += bInternational ? "91" : "81";
  for (int i = 0; i + 1 < iDigits; i += 2) {
    sPDU.push_back(static_cast<char>(wsDestination[static_cast<size_t>(i + 1)]));
    sPDU.push_back(static_cast<char>(wsDestination[static_cast<size_t>(i)]));
  }
  if ((iDigits & 1) != 0) {
    sPDU.push_back('F');
    sPDU.push_back(static_cast<char>(wsDestination[static_cast<size_t>(iDigits - 1)]));
  }
  sPDU += "00";
  AppendHexByte(iEncoding == SMS_ENCODING_GSM_7BIT ? 0x00u
                : iEncoding == SMS_ENCODING_8BIT   ? 0x04u
                                                   : 0x08u,
                sPDU);
  AppendHexByte(static_cast<unsigned int>(iUserDataLength), sPDU);

  if (iEncoding == SMS_ENCODING_GSM_7BIT) {
    std::vector<unsigned char> vPacked;
    EncodeStringAs7BitSMS(wsText.data(), iCount, vPacked);
    for (unsigned char uByte : vPacked) AppendHexByte(uByte, sPDU);
  } else if (iEncoding == SMS_ENCODING_UCS2) {
    for (uint32_t uUnit : vUnits) {
      AppendHexByte((uUnit >> 8) & 0xFF, sPDU);
      AppendHexByte(uUnit & 0xFF, sPDU);
    }
  } else {
    for (int i = 0; i < iCount; ++i) AppendHexByte(static_cast<uint32_t>(wsText[static_cast<size_t>(i)]) & 0xFF, sPDU);
  }
  return static_cast<int>(sPDU.size() / 2) - 1;
}

void CleanPhoneNumber(std::wstring& wsNumber, bool& bInternational) {
  bInternational = false;
  if (wsNumber.size() > 2 && wsNumber[0] == L'0' && wsNumber[1] == L'0') {
    wsNumber.erase(0, 2);
    bInternational = true;
  } else if (wsNumber.size() > 1 && wsNumber[0] == L'+') {
    wsNumber.erase(0, 1);
    bInternational = true;
  }
  RemoveNonDigits(wsNumber);
}

void RemoveNonDigits(std::wstring& wsNumber) {
  size_t nOut = 0;
  for (wchar_t wc : wsNumber) {
    if (wc >= L'0' && wc <= L'9') wsNumber[nOut++] = wc;
  }
  wsNumber.resize(nOut);
}

std::wstring MaskSMSCommandCode(const std::wstring& wsText, const std::wstring& wsCode) {
  if (wsCode.empty() || wsText.compare(0, wsCode.size(), wsCode) != 0) return wsText;
  return std::wstring(wsCode.size(), L'*') + wsText.substr(wsCode.size());
}

int GetMobileNetworkCodeLength(int iMobileCountryCode) {
  return (iMobileCountryCode == 722 || (iMobileCountryCode >= 300 && iMobileCountryCode <= 399)) ? 3
                                                                                                 : 2;
}

}  // namespace mu

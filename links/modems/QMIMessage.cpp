// The QMI message layout's builders and readers (see QMIMessage.h).
#include "links/modems/QMIMessage.h"

#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"

namespace qmi {

// Sizes, writes and reads QMI messages held in one flat block, and turns values found in them into
// text or numbers. A request takes two steps: CalcMsgBuffSize yields the block size and the TLV
// length, and BuildRequest fills a block of that size without checking it again. When reading, the
// service byte at offset 4 says whether the fields after the transaction id sit one byte earlier,
// so it is looked at before them. Pointers returned by GetMsgTlv lead into the caller's message
// and last only as long as it does.
int CalcMsgBuffSize(unsigned char cService, int nTLVs, const STLV* pTLVs, int& iTLVLength) {
  FUNC_STATE_ENTRY("QMICM::CMBS");
  iTLVLength = 0;
  for (int i = 0; i < nTLVs; ++i) iTLVLength += 3 + pTLVs[i].wLength;
  return kQMUXHeaderSize + SDUHeaderSize(cService) + iTLVLength;
}

void BuildRequest(unsigned char* p, unsigned char cService, uint16_t wTransaction, uint16_t wMessageID, int nTLVs,
                  const STLV* pTLVs, int iTLVLength) {
  const int iSize = kQMUXHeaderSize + SDUHeaderSize(cService) + iTLVLength;
  p[0] = 1;
  // The QMUX length leaves out byte 0. One TLV with a 1-byte value for WDS makes 6 + 7 + 4 = 17
  // bytes, so 16 is written.
  Put16(p + 1, static_cast<uint16_t>(iSize - 1));
  p[3] = 0;
  p[4] = cService;
  p[5] = 0;
  p[6] = 0;
  unsigned char* q = p + 7;
  // The control service sends only the low byte of the transaction id, so TransactionID later
  // gives back 0 to 255 for it.
  if (cService == SVC_CTL) {
    *q++ = static_cast<unsigned char>(wTransaction);
  } else {
    Put16(q, wTransaction);
    q += 2;
  }
  Put16(q, wMessageID);
  Put16(q + 2, static_cast<uint16_t>(iTLVLength));
  q += 4;
  for (int i = 0; i < nTLVs; ++i) {
    *q = pTLVs[i].cType;
    Put16(q + 1, pTLVs[i].wLength);
    // An empty TLV may come with a null pValue, which memcpy must not be given even for zero
    // bytes.
    if (pTLVs[i].wLength) memcpy(q + 3, pTLVs[i].pValue, pTLVs[i].wLength);
    q += 3 + pTLVs[i].wLength;
  }
}

const unsigned char* GetMsgTlv(const void* pMessage, unsigned char cType, unsigned short& wLength) {
  FUNC_STATE_ENTRY("QMICM::GMTLV");
  wLength = 0;
  const auto* p = static_cast<const unsigned char*>(pMessage);
  const int d = p[4] == SVC_CTL ? 0 : 1;
  const int iQMUXLength = Get16(p + 1);
  // The SDU header itself must lie within the message.
  if (iQMUXLength < 11 + d) return nullptr;
  const int iArea = Get16(p + 10 + d);
  // The QMUX length is also the offset of the last byte, and the TLV area ends at offset 11 + d +
  // iArea.
  if (iQMUXLength < 11 + d + iArea) return nullptr;
  const unsigned char* q = p + 12 + d;
  int iLeft = iArea;
  while (iLeft > 2) {
    const int iValue = Get16(q + 1);
    // Checked before the type, so a returned pointer has all wLength bytes behind it. An empty TLV
    // gives a non-null pointer with length 0, unlike a missing one.
    if (3 + iValue > iLeft) return nullptr;
    if (q[0] == cType) {
      wLength = static_cast<unsigned short>(iValue);
      return q + 3;
    }
    q += 3 + iValue;
    iLeft -= 3 + iValue;
  }
  return nullptr;
}

uint16_t MessageID(const unsigned char* p) { return Get16(p + (p[4] == SVC_CTL ? 8 : 9)); }

uint16_t TransactionID(const unsigned char* p) { return p[4] == SVC_CTL ? p[7] : Get16(p + 7); }

// The flag bits depend on the service: the value 2 marks a response for most services but an
// indication for the control service.
bool IsResponse(const unsigned char* p) { return p[4] == SVC_CTL ? (p[6] & 1) != 0 : (p[6] & 3) != 0; }

bool IsIndication(const unsigned char* p) { return p[4] == SVC_CTL ? (p[6] & 2) != 0 : (p[6] & 4) != 0; }

std::string Hex(const unsigned char* p, size_t n) {
  static const char s_achDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += s_achDigits[p[i] >> 4];
    s += s_achDigits[p[i] & 15];
  }
  return s;
}

std::string TLVAreaHex(const unsigned char* p) {
  const int d = p[4] == SVC_CTL ? 0 : 1;
  const int iQMUXLength = Get16(p + 1);
  if (iQMUXLength < 11 + d) return std::string();
  int iArea = Get16(p + 10 + d);
  // An overlong area is cut here, where GetMsgTlv rejects it: with QMUX length 20 and d = 1, at
  // most 8 bytes are shown.
  if (iArea > iQMUXLength - 11 - d) iArea = iQMUXLength - 11 - d;
  return Hex(p + 12 + d, static_cast<size_t>(iArea));
}

std::string IP4LEToString(uint32_t dw) {
  char sz[16];
  snprintf(sz, sizeof sz, "%u.%u.%u.%u", (dw >> 24) & 255, (dw >> 16) & 255, (dw >> 8) & 255, dw & 255);
  return sz;
}

std::string TranslateCardIMSI(const unsigned char* p, int iLength) {
  FUNC_STATE_ENTRY("QMICM::TCIMSI");
  std::string s;
  if (iLength < 1) return s;
  const int n = p[0];
  if (n <= 0 || n >= iLength) return s;
  // The low nibble of byte 1 is no digit and is skipped. The bytes 02 19 32 give "1", then "2" and
  // "3".
  s += static_cast<char>(0x30 | (p[1] >> 4));
  for (int i = 2; i <= n; ++i) {
    s += static_cast<char>(0x30 | (p[i] & 15));
    s += static_cast<char>(0x30 | (p[i] >> 4));
  }
  return s;
}

int SignalStrengthFromRSSI(int iRSSI) {
  if (iRSSI < 44 || iRSSI > 113) return -1;
  // Multiplied before dividing to keep precision: 44 gives 255, 78 gives 35 * 255 / 69 = 129, and
  // 113 gives 0.
  return (113 - iRSSI) * 255 / 69;
}

std::wstring GetStringWithEncoding(int iEncoding, const unsigned char* p, int iLength) {
  FUNC_STATE_ENTRY("QMICM::GSWE");
  FUNC_STATE_PARAM(iEncoding);
  std::wstring ws;
  if (iEncoding == 0) {
    for (int i = 0; i < iLength; ++i) ws += static_cast<wchar_t>(p[i]);
  } else if (iEncoding == 1) {
    // An odd last byte is dropped, as it is only half a character.
    for (int i = 0; i + 1 < iLength; i += 2) ws += static_cast<wchar_t>(Get16(p + i));
  }
  return ws;
}

std::wstring DecodeNameFromPLMNNameData(const unsigned char* p, int iLength) {
  FUNC_STATE_ENTRY("QMICM::DNFPLMNND");
  std::wstring awsNames[3];
  int iAt = 0;
  for (int i = 0; i < 3; ++i) {
    // The service provider name has encoding and length; the network names
    // also a country-initials flag and spare bits.
    const int iHeader = i == 0 ? 2 : 4;
    // Each header and each name is checked before it is read; one that is cut short discards the
    // names already decoded too.
    if (iAt + iHeader > iLength) return std::wstring();
    const int iEncoding = p[iAt];
    const int iNameLength = p[iAt + iHeader - 1];
    iAt += iHeader;
    if (iAt + iNameLength > iLength) return std::wstring();
    awsNames[i] = GetStringWithEncoding(iEncoding, p + iAt, iNameLength);
    iAt += iNameLength;
  }
  const std::wstring* pBest = &awsNames[0];
  for (const std::wstring& ws : awsNames)
    if (ws.size() > pBest->size()) pBest = &ws;
  return *pBest;
}

}  // namespace qmi

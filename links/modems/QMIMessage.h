// The QMUX/QMI message as the QMI manager builds and reads it: one
// contiguous block, little-endian integers.
//   0 interface type (1) | 1-2 QMUX length (total - 1) | 3 QMUX flags |
//   4 service | 5 client id | 6 SDU flags | 7-8 transaction id (one byte for
//   service 0, and every later field one byte earlier) | 9-10 message id |
//   11-12 TLV area length | 13.. TLVs (type, 16-bit length, value).
// Only the SDU (from offset 6) travels through the driver. Every reader here
// checks lengths against the block's own QMUX length, so a block is safe to
// read as far as QMUX length + 1 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qmi {

// Services of the manager.
enum EService : unsigned char {
  SVC_CTL = 0,
  SVC_WDS = 1,
  SVC_DMS = 2,
  SVC_NAS = 3,
  SVC_WMS = 5,
  SVC_PDS = 6,
  SVC_UIM = 11,
  SVC_LOC = 16,
  SVC_TS = 23,
};
// Service numbers 0 to kServiceSlots - 1 can be used.
constexpr int kServiceSlots = 30;
// The QMUX header before the SDU.
constexpr int kQMUXHeaderSize = 6;
// The SDU header: flags, transaction id, message id, TLV length.
constexpr int kSDUHeaderSize = 7;
// The driver's largest SDU read (the service file's 4096-byte buffer).
constexpr int kMaxSDURead = 4090;

// One TLV of a request; the value stays the caller's for the call.
struct STLV {
  uint8_t cType;
  uint16_t wLength;
  const void* pValue;
};

inline uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void Put16(unsigned char* p, uint16_t w) {
  p[0] = static_cast<unsigned char>(w);
  p[1] = static_cast<unsigned char>(w >> 8);
}
inline void Put32(unsigned char* p, uint32_t dw) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(dw >> (8 * i));
}

// The SDU header's size for the service (6 for the control service).
inline int SDUHeaderSize(int iService) { return iService == SVC_CTL ? kSDUHeaderSize - 1 : kSDUHeaderSize; }

// The request's whole size; its TLV area's length through iTLVLength.
int CalcMsgBuffSize(unsigned char cService, int nTLVs, const STLV* pTLVs, int& iTLVLength);

// Writes a request into pBuffer (CalcMsgBuffSize bytes).
void BuildRequest(unsigned char* pBuffer, unsigned char cService, uint16_t wTransaction, uint16_t wMessageID,
                  int nTLVs, const STLV* pTLVs, int iTLVLength);

// The value of the first TLV of that type and its length, or null.
const unsigned char* GetMsgTlv(const void* pMessage, unsigned char cType, unsigned short& wLength);

// Fields of a whole message.
inline int TotalLength(const unsigned char* pMessage) { return Get16(pMessage + 1) + 1; }
inline unsigned char Service(const unsigned char* pMessage) { return pMessage[4]; }
uint16_t MessageID(const unsigned char* pMessage);
uint16_t TransactionID(const unsigned char* pMessage);
bool IsResponse(const unsigned char* pMessage);
bool IsIndication(const unsigned char* pMessage);
// The TLV area as upper-case hex (as far as the message holds it).
std::string TLVAreaHex(const unsigned char* pMessage);

// Upper-case hex of bytes.
std::string Hex(const unsigned char* p, size_t n);
// A 32-bit little-endian address, most significant byte first.
std::string IP4LEToString(uint32_t dwAddress);
// The IMSI digits of the card's EF-IMSI content (byte 0 the count of bytes
// that follow; first digit the high nibble of byte 1, then low and high
// nibbles); empty unless 0 < count < content length.
std::string TranslateCardIMSI(const unsigned char* pContent, int iLength);
// 44..113 (-dBm) as 0..255; -1 for any other value.
int SignalStrengthFromRSSI(int iRSSI);
// Encoding 0: a byte per character, 1: UTF-16LE; any other: empty.
std::wstring GetStringWithEncoding(int iEncoding, const unsigned char* p, int iLength);
// The provider name of a PLMN-name TLV (service provider, short and long
// network names): the longest, the earlier on a tie; empty when a name runs
// past the TLV or all are empty.
std::wstring DecodeNameFromPLMNNameData(const unsigned char* p, int iLength);

}  // namespace qmi

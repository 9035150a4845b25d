// The H.264 media packet parser: walks one buffer of Annex B byte stream (an
// access unit from our own encoder, or a received H.264 input-stream packet)
// and gives out its NAL units one at a time with their kind, so that each
// unit becomes its own media packet with the right flags.
//
// Units are delimited by start codes. Our encoder writes 00 00 00 01; outside
// encoders also write the 3-byte 00 00 01, which delimits units as well. A
// 00 00 01 preceded by a zero byte is a 4-byte start code, so on a stream of
// 4-byte start codes each unit runs from its start code up to the next
// 00 00 00 01, zero bytes before it included. A start code with no byte
// behind it (at the very end of the buffer) starts no unit.
//
// A small value object made on the stack for one buffer: it copies nothing
// and does not own the buffer, which must outlive it.
#pragma once

#include <cstdint>

// The kind of a unit, by the low 5 bits of its NAL header byte.
enum EH264PacketKind : int {
  H264PK_ORDINARY = 0,       // every other type; SEI (6) counts as ordinary
  H264PK_SEQUENCE_PARAMS = 1,  // SPS (7)
  H264PK_PICTURE_PARAMS = 2,   // PPS (8)
  H264PK_IDR_SLICE = 3,        // IDR slice (5)
};

class CMediaPacketParser {
 public:
  CMediaPacketParser() = default;
  CMediaPacketParser(const CMediaPacketParser&) = delete;
  CMediaPacketParser& operator=(const CMediaPacketParser&) = delete;

  // Takes the buffer and finds its first start code; bytes before it are
  // skipped and never given out. A buffer without one (or a null buffer, a
  // length of 0 or less) logs "Failed to find H264 SYNC word. Length=%d" and
  // gives no unit.
  void Initialize(void const* pBuffer, int iLength);

  // Gives the next unit: true when one was given (read it with the getters
  // below), false once the buffer is exhausted.
  [[nodiscard]] bool GetNal();

  // The current unit: its start code, its length from the start code to the
  // next start code or the buffer's end, and the length of its own start
  // code (3 or 4).
  const uint8_t* GetNalData() const { return m_pNal; }
  int GetNalLength() const { return m_iNalLength; }
  int GetStartCodeLength() const { return m_iStartCodeLength; }
  // The NAL unit type (low 5 bits of the header byte) of the current unit.
  int GetNalType() const { return m_iNalType; }
  // The kind of the current unit.
  EH264PacketKind GetPacketType() const;

 private:
  const uint8_t* m_pBuffer = nullptr;
  int m_iBufferLength = 0;
  // Offset and length of the start code of the next unit to give out.
  int m_iPosition = 0;
  int m_iNextStartCodeLength = 0;
  const uint8_t* m_pNal = nullptr;
  int m_iNalLength = 0;
  int m_iStartCodeLength = 0;
  int m_iNalType = 0;
  bool m_bExhausted = true;
};

namespace mu {

// Finds the first start code in [iFrom, iLength) of the buffer. Returns its
// offset and sets iStartCodeLength to 4 when a zero byte at or after iFrom
// precedes the 00 00 01, else 3; -1 when there is none.
int FindH264StartCode(const uint8_t* pData, int iFrom, int iLength, int& iStartCodeLength);

// The length of the start code at the very start of a unit: 4 for
// 00 00 00 01, 3 for 00 00 01, 0 when the bytes begin with neither.
int H264StartCodeLength(const uint8_t* pData, int iLength);

}  // namespace mu

// Codec headers of a live stream's destination, from H.264 parameter sets
// and ADTS headers.
#include "distribution/StreamHeaders.h"

#include <cstring>

#include "messaging/connection/packets/BinaryPacket.h"

namespace {

// Turns the parameter sets or the ADTS header found in media packets into the decoder
// configuration bytes for MP4. A video payload is split at its start codes and its sets are
// compared with the stored ones; a change rebuilds the record once both sets are present. Audio
// packets put their two bytes into the same storage. GetMP4Header hands the bytes out only while
// m_bReady is set.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint32_t kParameterSetFlag = SMediaPacket::MPF_PARAMETER_SETS;

// The offset of the next 4-byte start code at or after iFrom; -1 when none.
// Its last byte (1) is rarer in coded data than its zeros: memchr finds the
// candidates.
int FindStartCode(const uint8_t* p, int iLength, int iFrom) {
  if (iFrom < 0 || iLength - iFrom < 4) return -1;
  const uint8_t* pEnd = p + iLength;
  // Starting three bytes in keeps pOne[-3] at or after iFrom. For a code at 10, memchr starts at
  // 13, finds the 1 there, and 10 is returned.
  for (const uint8_t* q = p + iFrom + 3; q < pEnd;) {
    const auto* pOne = static_cast<const uint8_t*>(memchr(q, 1, static_cast<size_t>(pEnd - q)));
    if (!pOne) return -1;
    if (pOne[-1] == 0 && pOne[-2] == 0 && pOne[-3] == 0) return static_cast<int>(pOne - 3 - p);
    q = pOne + 1;
  }
  return -1;
}

bool SameBytes(const CMemBlockPtr& block, const uint8_t* p, int iLength) {
  return static_cast<int>(block.m_uiLength) == iLength &&
         (iLength == 0 || memcmp(block.m_pData, p, static_cast<size_t>(iLength)) == 0);
}

}  // namespace

void SStreamEncoderVars::ExtractH264Header(const SMediaPacket& media, SBinaryPacketFields* pPacket) {
  if ((media.dwFlags & SMediaPacket::MPF_FIRST_FRAGMENT) == 0 || !media.pData || media.iDataLength <= 0) return;
  const uint8_t* p = media.pData;
  const int iLength = media.iDataLength;
  // A payload may begin without a start code; its first unit then starts at byte 0.
  int iPos = (iLength > 4 && memcmp(p, kStartCode, 4) == 0) ? 4 : 0;
  bool bChanged = false;
  while (iPos < iLength) {
    const int iNext = FindStartCode(p, iLength, iPos);
    const int iEnd = iNext < 0 ? iLength : iNext;
    const int iUnit = iEnd - iPos;
    if (iUnit > 0) {
      // The low five bits of a unit's first byte are its type: 0x67 gives 7 (SPS), 0x68 gives 8
      // (PPS).
      const int iType = p[iPos] & 0x1F;
      if (iType == 7 || iType == 8) {
        CMemBlockPtr& stored = iType == 7 ? m_SPS : m_PPS;
        if (!SameBytes(stored, p + iPos, iUnit)) {
          // A memory shortage leaves the set empty: the header waits.
          if (!stored.AssignData(p + iPos, static_cast<unsigned int>(iUnit))) stored.Clear();
          // A PPS refers to its SPS, so a changed SPS drops the stored PPS and the header waits
          // for one that follows.
          if (iType == 7) m_PPS.Clear();
          bChanged = true;
        }
        // Set for a repeated set as well as for a changed one.
        if (pPacket) pPacket->m_dwFlags |= kParameterSetFlag;
      }
    }
    if (iNext < 0) break;
    iPos = iNext + 4;
  }
  m_bReady = m_SPS.m_uiLength > 0 && m_PPS.m_uiLength > 0;
  if (m_bReady && bChanged) SetMP4VideoStreamHeader();
}

void SStreamEncoderVars::SetMP4VideoStreamHeader() {
  const int iSPS = static_cast<int>(m_SPS.m_uiLength);
  const int iPPS = static_cast<int>(m_PPS.m_uiLength);
  // The record's lengths are 16 bits and it copies three SPS bytes.
  if (iSPS < 4 || iSPS > 0xFFFF || iPPS > 0xFFFF) {
    m_bReady = false;
    return;
  }
  // Eight bytes precede the SPS and three the PPS: sets of 20 and 4 bytes give 35.
  const int iSize = iSPS + iPPS + 11;
  uint8_t* pOut = static_cast<uint8_t*>(m_HeaderStorage.ResizeIfNeeded(static_cast<unsigned int>(iSize)));
  if (!pOut) {
    m_bReady = false;
    return;
  }
  const uint8_t* pSPS = m_SPS.m_pData;
  int i = 0;
  pOut[i++] = 1;  // configuration version
  pOut[i++] = pSPS[1];
  pOut[i++] = pSPS[2];
  pOut[i++] = pSPS[3];
  pOut[i++] = 0xFF;  // 4-byte NAL unit lengths
  pOut[i++] = 0xE1;  // one SPS
  // High byte first: a length of 300 is stored as 0x01, 0x2C.
  pOut[i++] = static_cast<uint8_t>(iSPS >> 8);
  pOut[i++] = static_cast<uint8_t>(iSPS);
  memcpy(pOut + i, pSPS, static_cast<size_t>(iSPS));
  i += iSPS;
  pOut[i++] = 1;  // one PPS
  pOut[i++] = static_cast<uint8_t>(iPPS >> 8);
  pOut[i++] = static_cast<uint8_t>(iPPS);
  if (iPPS > 0) memcpy(pOut + i, m_PPS.m_pData, static_cast<size_t>(iPPS));
  m_iMP4HeaderSize = iSize;
}

void SStreamEncoderVars::ExtractAACHeader(const SMediaPacket& media) {
  const uint8_t* p = media.pData;
  if (!p || media.iDataLength <= 3 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return;
  // The packet numbered 0 rebuilds the header even when one is ready.
  if (media.iPacketNumber != 0 && m_bReady) return;
  uint8_t* pOut = static_cast<uint8_t*>(m_HeaderStorage.ResizeIfNeeded(2));
  if (!pOut) return;
  const unsigned uObjectType = ((p[2] >> 6) & 0x03) + 1;
  const unsigned uFrequency = (p[2] >> 2) & 0x0F;
  const unsigned uChannels = ((p[2] & 0x01) << 2) | ((p[3] >> 6) & 0x03);
  // Five bits of object type, four of frequency index, four of channels. With p[2] = 0x50 and p[3]
  // = 0x80 these are 2, 4 and 2, giving 0x1210.
  const unsigned uConfig = (uObjectType << 11) | (uFrequency << 7) | (uChannels << 3);
  pOut[0] = static_cast<uint8_t>(uConfig >> 8);
  pOut[1] = static_cast<uint8_t>(uConfig);
  m_iMP4HeaderSize = 2;
  m_bReady = true;
}

const uint8_t* SStreamEncoderVars::GetMP4Header(int& iSize) const {
  if (!m_bReady || m_iMP4HeaderSize <= 0) {
    iSize = 0;
    return nullptr;
  }
  iSize = m_iMP4HeaderSize;
  // Points into the storage, so it is good only until the next header is built.
  return m_HeaderStorage.m_pData;
}

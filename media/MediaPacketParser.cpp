// The H.264 media packet parser: NAL units of one Annex B buffer.
#include "media/MediaPacketParser.h"

#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"

namespace {

constexpr int NAL_TYPE_IDR_SLICE = 5;
constexpr int NAL_TYPE_SPS = 7;
constexpr int NAL_TYPE_PPS = 8;

}  // namespace

namespace mu {

int FindH264StartCode(const uint8_t* pData, int iFrom, int iLength, int& iStartCodeLength) {
  iStartCodeLength = 0;
  if (pData == nullptr || iFrom < 0 || iLength - iFrom < 3) return -1;
  // Jump from one 01 byte to the next and look at the two bytes before it.
  int iAt = iFrom + 2;
  while (iAt < iLength) {
    const void* pOne = std::memchr(pData + iAt, 0x01, static_cast<size_t>(iLength - iAt));
    if (pOne == nullptr) return -1;
    iAt = static_cast<int>(static_cast<const uint8_t*>(pOne) - pData);
    if (pData[iAt - 1] == 0 && pData[iAt - 2] == 0) {
      const int iStart = iAt - 2;
      if (iStart > iFrom && pData[iStart - 1] == 0) {
        iStartCodeLength = 4;
        return iStart - 1;
      }
      iStartCodeLength = 3;
      return iStart;
    }
    // A 01 at iAt can only end a start code two bytes further on or later.
    iAt += 1;
  }
  return -1;
}

int H264StartCodeLength(const uint8_t* pData, int iLength) {
  if (pData == nullptr) return 0;
  if (iLength >= 4 && pData[0] == 0 && pData[1] == 0 && pData[2] == 0 && pData[3] == 1) return 4;
  if (iLength >= 3 && pData[0] == 0 && pData[1] == 0 && pData[2] == 1) return 3;
  return 0;
}

}  // namespace mu

void CMediaPacketParser::Initialize(void const* pBuffer, int iLength) {
  FUNC_STATE_ENTRY("MPP::Init");
  FUNC_STATE_PARAM(iLength);
  m_pBuffer = static_cast<const uint8_t*>(pBuffer);
  m_iBufferLength = iLength > 0 && pBuffer != nullptr ? iLength : 0;
  m_pNal = nullptr;
  m_iNalLength = 0;
  m_iStartCodeLength = 0;
  m_iNalType = 0;
  int iCodeLength = 0;
  const int iFirst = mu::FindH264StartCode(m_pBuffer, 0, m_iBufferLength, iCodeLength);
  // A start code needs the header byte behind it to start a unit.
  if (iFirst < 0 || iFirst + iCodeLength >= m_iBufferLength) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to find H264 SYNC word. Length=%d",
                    iLength);
    m_iPosition = 0;
    m_iNextStartCodeLength = 0;
    m_bExhausted = true;
    return;
  }
  m_iPosition = iFirst;
  m_iNextStartCodeLength = iCodeLength;
  m_bExhausted = false;
}

bool CMediaPacketParser::GetNal() {
  FUNC_STATE_ENTRY("MPP::GetNal");
  if (m_bExhausted) return false;
  const int iStart = m_iPosition;
  const int iBody = iStart + m_iNextStartCodeLength;
  m_pNal = m_pBuffer + iStart;
  m_iStartCodeLength = m_iNextStartCodeLength;
  m_iNalType = m_pBuffer[iBody] & 0x1F;

  int iCodeLength = 0;
  const int iNext = mu::FindH264StartCode(m_pBuffer, iBody, m_iBufferLength, iCodeLength);
  if (iNext >= 0) {
    // The unit runs up to the next start code; one with nothing behind it
    // ends the buffer and starts no unit.
    m_iNalLength = iNext - iStart;
    if (iNext + iCodeLength >= m_iBufferLength) {
      m_bExhausted = true;
    } else {
      m_iPosition = iNext;
      m_iNextStartCodeLength = iCodeLength;
    }
  } else {
    m_iNalLength = m_iBufferLength - iStart;
    m_bExhausted = true;
  }
  return true;
}

EH264PacketKind CMediaPacketParser::GetPacketType() const {
  switch (m_iNalType) {
    case NAL_TYPE_IDR_SLICE: return H264PK_IDR_SLICE;
    case NAL_TYPE_SPS: return H264PK_SEQUENCE_PARAMS;
    case NAL_TYPE_PPS: return H264PK_PICTURE_PARAMS;
    default: return H264PK_ORDINARY;
  }
}

// The media packet stitcher: fragments of one frame back into one buffer.
#include "recording/writers/MediaPacketsStitcher.h"

#include <algorithm>
#include <cstring>

#include "core/FunctionState.h"

CMediaPacketsStitcher::~CMediaPacketsStitcher() { ReleaseWriter(); }

void CMediaPacketsStitcher::SetStreamWriter(IStreamWriter* pWriter) {
  if (pWriter != nullptr) pWriter->AddRef();
  IStreamWriter* pOld = m_pWriter;
  m_pWriter = pWriter;
  if (pOld != nullptr) pOld->Release();
}

void CMediaPacketsStitcher::ReleaseWriter() { SetStreamWriter(nullptr); }

bool CMediaPacketsStitcher::Append(const uint8_t* pData, int iLength) {
  if (iLength > MAX_FRAME_SIZE - m_iBytesGathered) {
    m_iBytesGathered = 0;
    m_bComplete = false;
    return false;
  }
  const unsigned int uiNeeded = static_cast<unsigned int>(m_iBytesGathered + iLength);
  if (m_mbFrame.m_uiLength < uiNeeded) {
    // Grow by doubling up to the bound, so a frame of many fragments is not
    // copied once per fragment.
    const unsigned int uiGrown =
        std::min(std::max(uiNeeded, m_mbFrame.m_uiLength * 2u), static_cast<unsigned int>(MAX_FRAME_SIZE));
    if (m_mbFrame.ResizeIfNeeded(uiGrown) == nullptr) {
      m_iBytesGathered = 0;
      m_bComplete = false;
      return false;
    }
  }
  std::memcpy(m_mbFrame.m_pData + m_iBytesGathered, pData, static_cast<size_t>(iLength));
  m_iBytesGathered += iLength;
  return true;
}

bool CMediaPacketsStitcher::HandleMediaPacket(const SMediaPacket& packet) {
  FUNC_STATE_ENTRY("MPS::HMP");
  FUNC_STATE_PARAM(packet.iPacketNumber);
  if (packet.pData == nullptr || packet.iDataLength <= 0) return false;
  const bool bLast = (packet.dwFlags & MPF_LAST_FRAGMENT) != 0;
  bool bResult = true;

  if (packet.dwFlags & MPF_FIRST_FRAGMENT) {
    m_iBytesGathered = 0;
    m_bComplete = false;
    if (bLast && m_pWriter != nullptr) {
      // A whole frame in one packet goes to the writer as it lies.
      bResult = m_pWriter->Write(packet.pData, packet.iDataLength) == packet.iDataLength;
    } else {
      bResult = Append(packet.pData, packet.iDataLength);
      if (bResult && bLast) m_bComplete = true;
    }
  } else {
    // A continuation belongs to the frame in progress and follows the last
    // fragment taken; a complete frame waiting for its owner is not grown.
    const int32_t iExpected = static_cast<int32_t>(static_cast<uint32_t>(m_iLastPacketNumber) + 1u);
    if (m_iBytesGathered == 0 || m_bComplete || packet.iPacketNumber != iExpected) return false;
    if (!Append(packet.pData, packet.iDataLength)) return false;
    if (bLast) {
      if (m_pWriter != nullptr) {
        bResult = m_pWriter->Write(m_mbFrame.m_pData, m_iBytesGathered) == m_iBytesGathered;
        m_iBytesGathered = 0;
      } else {
        m_bComplete = true;
      }
    }
  }
  m_iLastPacketNumber = packet.iPacketNumber;
  return bResult;
}

bool CMediaPacketsStitcher::HasCompletePacket(const uint8_t*& pData, int& iSize) const {
  if (!m_bComplete) return false;
  pData = m_mbFrame.m_pData;
  iSize = m_iBytesGathered;
  return true;
}

void CMediaPacketsStitcher::ResetBuffer() {
  m_bComplete = false;
  m_iBytesGathered = 0;
}

void CMediaPacketsStitcher::SetEndOfStream() {
  FUNC_STATE_ENTRY("MPS::SEOS");
  if (m_pWriter != nullptr) m_pWriter->SetEndOfStream();
  m_iBytesGathered = 0;
  m_bComplete = false;
}

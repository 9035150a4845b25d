// RTP header, H.264 and AAC payload readers of the RTSP receiver.
#include "web/receivers/RTPDepacketizers.h"

#include <cstdarg>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"

namespace {

const unsigned char kStartCode[4] = {0, 0, 0, 1};

unsigned int ReadBE16(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }

}  // namespace

namespace msr {

// The fields are peeled off in wire order, with iLength checked before each read. *ppData and
// *piLength change only on success, but *puSequence is written as soon as the version check
// passes, so a false return may still have altered it.
bool ReadRTPHeader(ITextLogger* pLogger, const unsigned char** ppData, int* piLength,
                   uint16_t* puSequence) {
  FUNC_STATE_ENTRY("RTPR::RRTPH");
  const unsigned char* p = *ppData;
  int iLength = *piLength;
  if (iLength < 12) {
    LogTextMessageF(pLogger, IBaseLogger::Warning, "Invalid RTP packet length: %d bytes.", iLength);
    return false;
  }
  // The first four bytes are read as one big-endian word, so that version, flags, source count and
  // sequence number come out by shift and mask: 80 60 12 34 gives version 2, no sources and
  // sequence 0x1234.
  const uint32_t dwWord = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | ReadBE16(p + 2);
  if ((dwWord >> 30) != 2) {
    LogTextMessageF(pLogger, IBaseLogger::Warning, "Invalid RTP packet header version: %d.",
                    static_cast<int>(dwWord >> 30));
    return false;
  }
  *puSequence = static_cast<uint16_t>(dwWord & 0xFFFF);
  const int iSources = static_cast<int>((dwWord >> 24) & 0x0F);
  p += 12;
  iLength -= 12;
  if (iLength < iSources * 4) {
    LogTextMessageF(pLogger, IBaseLogger::Warning,
                    "No space left for RTP contributing sources: %d < %d bytes.", iLength,
                    iSources * 4);
    return false;
  }
  p += iSources * 4;
  iLength -= iSources * 4;
  if (dwWord & 0x10000000u) {
    if (iLength < 4) {
      LogTextMessageF(pLogger, IBaseLogger::Warning,
                      "No space left for RTP Extension header: %d bytes.", iLength);
      return false;
    }
    // The extension's length field counts 32-bit words after its own 4-byte header; the + 1 adds
    // that header, so a field of 2 skips 12 bytes.
    const int iSkip = (static_cast<int>(ReadBE16(p + 2)) + 1) * 4;
    if (iLength < iSkip) {
      LogTextMessageF(pLogger, IBaseLogger::Warning, "No space left for RTP Extension: %d < %d bytes.",
                      iLength, iSkip);
      return false;
    }
    p += iSkip;
    iLength -= iSkip;
  }
  if (dwWord & 0x20000000u) {
    // The last payload byte tells how many bytes of padding there are, itself included. With
    // nothing left to read, 1 is taken, so that the next test refuses the packet.
    const int iPadding = iLength > 0 ? p[iLength - 1] : 1;
    if (iPadding > iLength) return false;
    iLength -= iPadding;
  }
  *ppData = p;
  *piLength = iLength;
  return true;
}

}  // namespace msr

// ---- H.264 ------------------------------------------------------------------------------------

void CH264RTPStreamReceiver::Reset() {
  // -1 matches no unit type, so an IDR slice or PPS that comes first after a reset gets the stored
  // sets put before it.
  m_iLastType = -1;
  m_iUnitCount = 0;
  m_iAverageSize = 0;
  m_iIDRCount = 0;
  m_iPPSCount = 0;
  m_uLastSequence = 0xFFFF;
  m_llBytes = 0;
  // A unit half assembled before the reset never completes, nor do units
  // held for a picture that will not come.
  m_vFragment.clear();
  m_vHeld.clear();
}

void CH264RTPStreamReceiver::Warn(const char* szFormat, ...) const {
  if (!mu::IsLoggerAccepting(m_Target.m_pLogger, IBaseLogger::Warning)) return;
  va_list args;
  va_start(args, szFormat);
  m_Target.m_pLogger->LogMessageV(IBaseLogger::Warning, szFormat, args);
  va_end(args);
}

// The stored form is the same as that of a forwarded unit, start code first, so Send can hold it
// unchanged; Send takes four bytes or fewer as no set.
void CH264RTPStreamReceiver::SetWithSyncWord(std::vector<unsigned char>& vTarget,
                                             const std::vector<unsigned char>& vSet) {
  FUNC_STATE_ENTRY("H264RTPSR::SWSW");
  vTarget.clear();
  if (vSet.empty()) return;  // a bare start code is no parameter set
  vTarget.assign(kStartCode, kStartCode + 4);
  vTarget.insert(vTarget.end(), vSet.begin(), vSet.end());
}

// The low five bits of the first byte choose the path: aggregates are split, fragments are joined,
// and other types pass as one whole unit. The paths meet in ForwardBlockWithSyncAsMediaPacket.
void CH264RTPStreamReceiver::ProcessInputPacket(const unsigned char* pData, int iLength,
                                                uint16_t uSequence) {
  FUNC_STATE_ENTRY("H264RTPSR::PIP");
  if (!pData || iLength <= 0) return;
  const int iType = pData[0] & 0x1F;
  switch (iType) {
    case 24:  // STAP-A
      ForwardAggregatedPackets(pData + 1, iLength - 1, 0);
      break;
    case 25:  // STAP-B: the DON first
    case 26:  // MTAP16: DONB, then DOND and a 16-bit offset per unit
    case 27:  // MTAP24: DONB, then DOND and a 24-bit offset per unit
      // Three bytes go first, the type byte and the 16-bit number after it. The skip per unit
      // comes out as 0 for type 25, 3 for type 26 (one byte and a 16-bit offset) and 4 for type
      // 27.
      if (iLength >= 3) ForwardAggregatedPackets(pData + 3, iLength - 3, iType - 25 + (iType > 25 ? 2 : 0));
      break;
    case 28:
    case 29:
      // A refused piece leaves m_uLastSequence as it was.
      if (!ProcessFragment(uSequence, pData, iLength, iType == 29)) return;
      break;
    default:
      ForwardBlockAsMediaPacket(pData, iLength);
      break;
  }
  m_uLastSequence = uSequence;
}

// Each entry is a 16-bit size, iSkip bytes that the size does not count, then the unit: with a
// skip of 3, a 10-byte unit takes 15 bytes. A truncated entry ends the loop, but the units
// forwarded before it stand.
void CH264RTPStreamReceiver::ForwardAggregatedPackets(const unsigned char* pData, int iLength,
                                                      int iSkip) {
  FUNC_STATE_ENTRY("H264RTPSR::FAP");
  while (iLength > 0) {
    if (iLength == 1) {
      Warn("No space left for RTP aggregated packet size: %d bytes.", iLength);
      return;
    }
    const int iSize = static_cast<int>(ReadBE16(pData));
    pData += 2;
    iLength -= 2;
    if (iLength < iSkip) {
      Warn("No space left for RTP aggregated skip octets size: %d < %d bytes.", iLength, iSkip);
      return;
    }
    pData += iSkip;
    iLength -= iSkip;
    if (iLength < iSize) {
      Warn("No space left for RTP aggregated packet data size: %d < %d bytes.", iLength, iSize);
      return;
    }
    // An empty unit would reach the sink as a bare start code.
    if (iSize > 0) ForwardBlockAsMediaPacket(pData, iSize);
    pData += iSize;
    iLength -= iSize;
  }
}

// m_vFragment is the state between calls: empty means that no unit is open. A true return lets
// ProcessInputPacket move m_uLastSequence on, which the check of the next piece depends on.
bool CH264RTPStreamReceiver::ProcessFragment(uint16_t uSequence, const unsigned char* pData,
                                             int iLength, bool bWithDON) {
  FUNC_STATE_ENTRY("H264RTPSR::PF");
  if (iLength < 2) {
    Warn("No space for RTP fragment header: %d bytes.", iLength);
    return false;
  }
  const unsigned char ucIndicator = pData[0];
  const unsigned char ucHeader = pData[1];
  int iOffset = 2;
  if (bWithDON) {
    // The two DON bytes must fit after the two header bytes, so 4 bytes is the shortest packet
    // accepted here.
    if (iLength - 2 <= 1) {
      Warn("No space for RTP fragment DON: %d bytes.", iLength);
      return false;
    }
    iOffset += 2;
  }
  const unsigned char* pPayload = pData + iOffset;
  const size_t uPayload = static_cast<size_t>(iLength - iOffset);
  if (ucHeader & 0x80) {
    // Bit 0x80 marks the first piece; assign also drops a unit that was left without its end.
    m_vFragment.assign(kStartCode, kStartCode + 4);
    // The unit's own header byte is not sent in fragments and is rebuilt: the top three bits come
    // from the indicator, the type from the fragment header. 0x7C and 0x85 give 0x65, type 5.
    m_vFragment.push_back(static_cast<unsigned char>((ucIndicator & 0xE0) | (ucHeader & 0x1F)));
    m_vFragment.insert(m_vFragment.end(), pPayload, pPayload + uPayload);
  } else {
    // A middle or end piece belongs to a unit whose start arrived.
    if (m_vFragment.empty()) {
      Warn("Invalid fragment sequence number %d after %d.", uSequence, m_uLastSequence);
      return false;
    }
    // The cast keeps the sum in 16 bits, so that 0 follows 65535; as an int the sum would be 65536
    // and a unit crossing the wrap would be lost.
    if (uSequence != static_cast<uint16_t>(m_uLastSequence + 1)) {
      Warn("Invalid fragment sequence number %d after %d.", uSequence, m_uLastSequence);
      m_vFragment.clear();
      return false;
    }
    if (m_vFragment.size() + uPayload > msr::kMaxAssembledUnit) {
      Warn("RTP fragmented unit over %zu bytes dropped.", msr::kMaxAssembledUnit);
      // Once the buffer is empty, the remaining pieces of this unit are refused by the test above
      // until a new start piece comes.
      m_vFragment.clear();
      return false;
    }
    m_vFragment.insert(m_vFragment.end(), pPayload, pPayload + uPayload);
  }
  if (ucHeader & 0x40) {
    // The buffer already begins with a start code, so it goes straight to the variant that expects
    // one. It is cleared afterwards because the call reads from it.
    ForwardBlockWithSyncAsMediaPacket(m_vFragment.data(), static_cast<int>(m_vFragment.size()));
    m_vFragment.clear();
  }
  return true;
}

void CH264RTPStreamReceiver::ForwardBlockAsMediaPacket(const unsigned char* pUnit, int iLength) {
  FUNC_STATE_ENTRY("H264RTPSR::FBAMP");
  if (!m_Target.m_pSink || iLength <= 0) return;
  std::vector<unsigned char> vUnit(kStartCode, kStartCode + 4);
  vUnit.insert(vUnit.end(), pUnit, pUnit + iLength);
  ForwardBlockWithSyncAsMediaPacket(vUnit.data(), static_cast<int>(vUnit.size()));
}

void CH264RTPStreamReceiver::Send(const std::vector<unsigned char>& vUnit) {
  // A set never received is not sent.
  if (vUnit.size() <= 4) return;
  Hold(vUnit.data(), vUnit.size());
}

void CH264RTPStreamReceiver::Hold(const unsigned char* pUnit, size_t uLength) {
  // Units that would pass the bound push out what is held, even though no slice has come yet.
  if (m_vHeld.size() + uLength > msr::kMaxAssembledUnit) Flush();
  m_vHeld.insert(m_vHeld.end(), pUnit, pUnit + uLength);
}

void CH264RTPStreamReceiver::Flush() {
  if (m_vHeld.empty() || !m_Target.m_pSink) return;
  // The sink gets a pointer into m_vHeld, which is emptied and refilled afterwards, so bytes
  // needed after the call must be copied.
  m_Target.m_pSink->HandleMediaData(m_Target.m_iIndex, MEDIA_CODEC_H264, m_vHeld.data(),
                                    static_cast<unsigned int>(m_vHeld.size()));
  m_vHeld.clear();
}

// Keeps the newest parameter sets and puts them before pictures that come without them. The type
// of the previous unit decides: a PPS not preceded by an SPS gets the stored SPS, and an IDR slice
// not preceded by a PPS gets both.
void CH264RTPStreamReceiver::ForwardBlockWithSyncAsMediaPacket(const unsigned char* pUnit,
                                                               int iLength) {
  FUNC_STATE_ENTRY("H264RTPSR::FBWSAMP");
  if (iLength <= 4 || !m_Target.m_pSink) return;
  const int iType = pUnit[4] & 0x1F;
  const int n = ++m_iUnitCount;
  if (iType == 7) {
    m_vSPS.assign(pUnit, pUnit + iLength);
  } else if (iType == 8) {
    ++m_iPPSCount;
    if (m_iLastType != 7) Send(m_vSPS);
    m_vPPS.assign(pUnit, pUnit + iLength);
  } else if (iType == 5) {
    ++m_iIDRCount;
    if (m_iLastType != 8) {
      Send(m_vSPS);
      Send(m_vPPS);
    }
  } else if (n == 1 || (m_iAverageSize != 0 && m_iIDRCount <= 1 && m_iPPSCount <= 1 &&
                        m_iLastType != 8 && iLength > 2 * m_iAverageSize)) {
    // This is reached by a first unit of another type, or by a large one while at most one IDR
    // slice and one PPS have been seen. With an average of 1000, 2001 bytes qualify and 2000 do
    // not; until 30 units have set the average, size plays no part.
    Warn("Sending SPS and PPS before packet number %d type %d size %d [avg=%d bytes].", n, iType,
         iLength, m_iAverageSize);
    Send(m_vSPS);
    Send(m_vPPS);
  }
  // Units without a picture (parameter sets, SEI, delimiters) go with the
  // slice that follows them: the board stamps each buffer as one picture.
  Hold(pUnit, static_cast<size_t>(iLength));
  // Types 1 to 5 carry slice data and close the buffer; others stay held.
  if (iType >= 1 && iType <= 5) Flush();
  m_iLastType = iType;
  m_llBytes += iLength;
  // Set once, from the first 30 units with their start codes; stored sets sent again are not
  // counted.
  if (n == 30) m_iAverageSize = static_cast<int>(m_llBytes / 30);
}

// ---- AAC --------------------------------------------------------------------------------------

void CAACRTPReceiver::SetConfig(const std::vector<unsigned char>& vConfig) {
  FUNC_STATE_ENTRY("AACRTPR::SC");
  if (vConfig.size() != 2) {
    LogTextMessageF(m_Target.m_pLogger, IBaseLogger::Warning, "Invalid AAC Configuration size: %d bytes.",
                    static_cast<int>(vConfig.size()));
    return;
  }
  m_aucConfig[0] = vConfig[0];
  m_aucConfig[1] = vConfig[1];
}

void CAACRTPReceiver::ProcessInputPacket(const unsigned char* pData, int iLength) {
  FUNC_STATE_ENTRY("AACRTPR::PIP");
  ITextLogger* pLogger = m_Target.m_pLogger;
  if (!pData || iLength < 2) {
    LogTextMessageF(pLogger, IBaseLogger::Warning, "No space for RTP AAC AU Headers length: %d bytes.",
                    iLength);
    return;
  }
  // The length field counts bits and is rounded up to bytes: 16 gives 2, 17 gives 3.
  const int iHeaderBytes = (static_cast<int>(ReadBE16(pData)) + 7) / 8;
  const int iAfterLength = iLength - 2;
  if (iAfterLength < iHeaderBytes) {
    LogTextMessageF(pLogger, IBaseLogger::Warning, "No space for RTP AAC AU Headers: %d < %d bytes.",
                    iAfterLength, iHeaderBytes);
    return;
  }
  const unsigned char* pHeaders = pData + 2;
  const unsigned char* pUnits = pHeaders + iHeaderBytes;
  int iLeft = iAfterLength - iHeaderBytes;
  // The bound i + 1 keeps a lone last byte from being read as a header; it is reported after the
  // loop.
  for (int i = 0; i + 1 < iHeaderBytes; i += 2) {
    // The upper 13 bits are the size and the lower 3 are dropped: 0x0A40 gives 328.
    const int iSize = static_cast<int>(ReadBE16(pHeaders + i) >> 3);
    if (iLeft < iSize) {
      LogTextMessageF(pLogger, IBaseLogger::Warning, "No space for RTP AAC AU Data: %d < %d bytes.",
                      iLeft, iSize);
      return;
    }
    ForwardBlockAsMediaPacket(pUnits, iSize);
    pUnits += iSize;
    iLeft -= iSize;
  }
  if (iHeaderBytes % 2)
    LogTextMessageF(pLogger, IBaseLogger::Warning, "No space for RTP AAC AU Header: %d bytes.", 1);
}

void CAACRTPReceiver::ForwardBlockAsMediaPacket(const unsigned char* pUnit, int iLength) {
  FUNC_STATE_ENTRY("AACRTPR::FBAMP");
  if (!m_Target.m_pSink || iLength <= 0) return;
  // The 7 header bytes count in the ADTS length, so the longest unit that passes is 8184 bytes.
  const unsigned int L = static_cast<unsigned int>(iLength) + 7;
  // The ADTS length field has 13 bits: a longer frame would lie about itself.
  if (L > 0x1FFF) {
    LogTextMessageF(m_Target.m_pLogger, IBaseLogger::Warning, "AAC access unit of %d bytes dropped.",
                    iLength);
    return;
  }
  // The config packs 5 bits of object type, 4 of frequency index and 4 of channels: 0x12 0x10
  // gives 2, 4 and 2.
  const unsigned int uObjectType = m_aucConfig[0] >> 3;
  const unsigned int uFrequency = ((m_aucConfig[0] & 0x07) << 1) | (m_aucConfig[1] >> 7);
  const unsigned int uChannels = (m_aucConfig[1] >> 3) & 0x0F;
  m_vFrame.resize(L);
  unsigned char* h = m_vFrame.data();
  h[0] = 0xFF;
  // The low bit says that no CRC follows, which makes the header 7 bytes long.
  h[1] = 0xF1;
  h[2] = static_cast<unsigned char>((((uObjectType - 1) & 0x03) << 6) | ((uFrequency & 0x0F) << 2) |
                                    ((uChannels >> 2) & 0x01));
  // The 13-bit length is spread over three bytes as 2, 8 and 3 bits: for 335 they hold 0, 0x29 and
  // 0xE0.
  h[3] = static_cast<unsigned char>(((uChannels & 0x03) << 6) | ((L >> 11) & 0x03));
  h[4] = static_cast<unsigned char>((L >> 3) & 0xFF);
  h[5] = static_cast<unsigned char>((L & 0x07) << 5);
  h[6] = 0;
  std::memcpy(h + 7, pUnit, static_cast<size_t>(iLength));
  m_Target.m_pSink->HandleMediaData(m_Target.m_iIndex, MEDIA_CODEC_AAC, h, L);
}

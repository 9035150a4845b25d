// The transport stream demultiplexer: packets, sections (PAT, PMT) and PES
// assembly into frames for the board's sink.
#include "web/receivers/MPEGTSParser.h"

#include <cstring>
#include <string>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "records/CaptureDeviceStatus.h"

namespace {

unsigned int ReadTSWord(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }

EMediaCodec CodecOfStreamType(int iStreamType) {
  switch (iStreamType) {
    case 0x1B: return MEDIA_CODEC_H264;
    case 0x0F: return MEDIA_CODEC_AAC;
    default: return MEDIA_CODEC_UNDEFINED;
  }
}

// Stream ids whose PES packets carry no optional header.
bool HasNoOptionalHeader(int iStreamID) {
  switch (iStreamID) {
    case 0xBC: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF: return true;
    default: return false;
  }
}

// The table id extension of a section of table iTableID ("PAT" or "PMT"
// in szName); false, with a message, when the 8 header bytes and the CRC
// do not fit or the table id is another.
bool ReadSectionHeader(ITextLogger* pLogger, const char* szName, int iTableID,
                       const unsigned char* pSection, int iLength, int* piExtension) {
  if (iLength - 4 <= 8) {
    LogTextMessageF(pLogger, IBaseLogger::Warning, "%s Section header ended too soon", szName);
    return false;
  }
  if (pSection[0] != iTableID) {
    LogTextMessageF(pLogger, IBaseLogger::Warning, "Invalid %s TID = %d", szName, pSection[0]);
    return false;
  }
  *piExtension = static_cast<int>(ReadTSWord(pSection + 3));
  return true;
}

// The 33-bit time of a 5-byte PES time field; -1 when its marker bits are wrong.
long long ReadPESTime(const unsigned char* p) {
  if ((p[0] & 0x01) == 0 || (p[2] & 0x01) == 0 || (p[4] & 0x01) == 0) return -1;
  return (static_cast<long long>((p[0] >> 1) & 0x07) << 30) | (static_cast<long long>(p[1]) << 22) |
         (static_cast<long long>(p[2] >> 1) << 15) | (static_cast<long long>(p[3]) << 7) | (p[4] >> 1);
}

// The time frames are paced by: the decoding time when the header has one
// (it grows frame by frame where presentation times reorder), else the
// presentation time; -1 for none.
long long PESTimeOfHeader(const unsigned char* pHeader, int iHeaderLength) {
  const int iFlags = pHeader[7] >> 6;
  if (iFlags == 3 && iHeaderLength >= 19) return ReadPESTime(pHeader + 14);
  if ((iFlags & 2) && iHeaderLength >= 14) return ReadPESTime(pHeader + 9);
  return -1;
}

}  // namespace

// ---- Tables ----------------------------------------------------------------------------------

SPacketEntry& CPacketsMap::AddPacketEntry(int iPID, std::unique_ptr<ITSPacketParser> pParser) {
  auto it = m_mapEntries.find(iPID);
  if (it != m_mapEntries.end()) return it->second;
  SPacketEntry& entry = m_mapEntries[iPID];
  entry.m_pParser = std::move(pParser);
  return entry;
}

SPacketEntry* CPacketsMap::GetPacketEntry(int iPID) {
  auto it = m_mapEntries.find(iPID);
  return it == m_mapEntries.end() ? nullptr : &it->second;
}

// ---- The demultiplexer -----------------------------------------------------------------------

void CMPEGTS_Parser::Init() {
  if (!m_Packets.GetPacketEntry(0))
    m_Packets.AddPacketEntry(
        0, std::make_unique<CTSSectionParser>(this, std::make_unique<CPATSectionHandler>(this)));
}

void CMPEGTS_Parser::Clear() {
  m_Programs.Clear();
  m_Packets.Clear();
}

void CMPEGTS_Parser::FlushFrames() {
  m_Packets.ForEach([](SPacketEntry& entry) {
    if (entry.m_pParser) entry.m_pParser->Flush();
  });
}

int CMPEGTS_Parser::ParseData(const unsigned char* pData, size_t uLength, bool bClear,
                              const std::atomic<bool>* pbGoOn) {
  if (bClear) {
    // The segment that ended may still hold its last frame.
    FlushFrames();
    Clear();
  }
  Init();
  int iPackets = 0;
  for (size_t uAt = 0; pData && uAt + msr::kTSPacketSize <= uLength; uAt += msr::kTSPacketSize) {
    if (pbGoOn && !pbGoOn->load()) break;
    if (!HandlePacket(pData + uAt)) break;
    ++iPackets;
  }
  return iPackets;
}

bool CMPEGTS_Parser::HandlePacket(const unsigned char* p) {
  FUNC_STATE_ENTRY("MPEGTSP::HP");
  if (p[0] != 0x47) {
    LogTextMessageF(m_pLogger, p[0] == 0 ? IBaseLogger::Status : IBaseLogger::Error,
                    "Invalid MPEGTS sync byte: %02X", p[0]);
    return false;
  }
  const bool bUnitStart = (p[1] & 0x40) != 0;
  const int iPID = static_cast<int>(ReadTSWord(p + 1) & 0x1FFF);
  const int iCounter = p[3] & 0x0F;
  const int iAdaptation = (p[3] >> 4) & 0x03;
  SPacketEntry* pEntry = m_Packets.GetPacketEntry(iPID);
  if (!pEntry) {
    LogTextMessageF(m_pLogger, IBaseLogger::Status, "No packet entry for PID=%d", iPID);
    return true;
  }
  const int iLast = pEntry->m_iLastCounter;
  pEntry->m_iLastCounter = iCounter;
  if (iLast >= 0 && iCounter != ((iLast + 1) & 0x0F)) {
    ++m_iContinuityErrors;
    LogTextMessageF(m_pLogger, IBaseLogger::Error, "Invalid continuous number %d after %d", iCounter,
                    iLast);
    return true;
  }
  if (iPID == 0)
    LogTextMessageF(m_pLogger, IBaseLogger::Status, "PAT PID");
  else if (iPID == 17)
    LogTextMessageF(m_pLogger, IBaseLogger::Status, "SDT PID");
  else
    LogTextMessageF(m_pLogger, IBaseLogger::Status, "PID=%d CC=%d", iPID, iCounter);
  int iStart = 4;
  switch (iAdaptation) {
    case 2:
      LogTextMessageF(m_pLogger, IBaseLogger::Status, "Adaptation field only");
      return true;
    case 0:
      LogTextMessageF(m_pLogger, IBaseLogger::Status, "AFC=0 Reserved");
      return true;
    case 3:
      LogTextMessageF(m_pLogger, IBaseLogger::Status, "Skipping adaptation field: %d + 1 bytes", p[4]);
      iStart = 5 + p[4];
      break;
    default:
      break;
  }
  if (iStart >= msr::kTSPacketSize) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Unexpected packet end");
    return false;
  }
  // The parser may replace other entries (a PMT adds PES parsers), never its own.
  pEntry->m_pParser->Parse(bUnitStart, p + iStart, msr::kTSPacketSize - iStart);
  return true;
}

// ---- Sections --------------------------------------------------------------------------------

void CTSSectionParser::Parse(bool bUnitStart, const unsigned char* pData, int iLength) {
  if (!bUnitStart) {
    WriteSectionData(false, pData, iLength);
    return;
  }
  const int iPointer = iLength > 0 ? pData[0] : 0;
  if (iLength < 1 || 1 + iPointer > iLength) {
    LogTextMessageF(m_pParser->GetLogger(), IBaseLogger::Warning, "Unexpected section length %d rem %d",
                    iPointer, iLength);
    return;
  }
  if (iPointer > 0) WriteSectionData(false, pData + 1, iPointer);
  if (1 + iPointer < iLength) WriteSectionData(true, pData + 1 + iPointer, iLength - 1 - iPointer);
}

void CTSSectionParser::WriteSectionData(bool bStart, const unsigned char* pData, int iLength) {
  if (bStart) {
    m_iSectionLength = -1;
    m_bComplete = false;
    m_iCollected = 0;
  } else if (m_bComplete) {
    LogTextMessageF(m_pParser->GetLogger(), IBaseLogger::Warning, "End of section");
    return;
  }
  const int iTake = std::min(iLength, msr::kMaxSectionSize - m_iCollected);
  if (iTake > 0) {
    std::memcpy(m_aucSection + m_iCollected, pData, static_cast<size_t>(iTake));
    m_iCollected += iTake;
  }
  if (m_iSectionLength < 0 && m_iCollected >= 3) {
    const int iLengthField = static_cast<int>(ReadTSWord(m_aucSection + 1) & 0x0FFF) + 3;
    if (iLengthField > msr::kMaxSectionSize) {
      LogTextMessageF(m_pParser->GetLogger(), IBaseLogger::Warning, "Section length too big: %d",
                      iLengthField);
      m_bComplete = true;  // dropped: the next start begins anew
      return;
    }
    m_iSectionLength = iLengthField;
  }
  if (m_iSectionLength >= 0 && m_iCollected >= m_iSectionLength) {
    m_bComplete = true;
    m_pHandler->HandleBuffer(m_aucSection, m_iSectionLength);
  }
}

void CPATSectionHandler::HandleBuffer(const unsigned char* pSection, int iLength) {
  FUNC_STATE_ENTRY("PATSH::HB");
  ITextLogger* pLogger = m_pParser->GetLogger();
  int iExtension = 0;
  if (!ReadSectionHeader(pLogger, "PAT", 0, pSection, iLength, &iExtension)) return;
  m_pParser->Programs().Clear();
  const int iEnd = iLength - 4;
  for (int i = 8; i < iEnd; i += 4) {
    if (iEnd - i < 4) {
      LogTextMessageF(pLogger, IBaseLogger::Warning, "Unexpected end of PAT");
      return;
    }
    const int iProgram = static_cast<int>(ReadTSWord(pSection + i));
    const int iPID = static_cast<int>(ReadTSWord(pSection + i + 2) & 0x1FFF);
    LogTextMessageF(pLogger, IBaseLogger::Status, "PAT entry SID=%d PID=%d", iProgram, iPID);
    if (iProgram == 0) continue;  // the network PID
    m_pParser->Packets().AddPacketEntry(
        iPID, std::make_unique<CTSSectionParser>(
                  m_pParser, std::make_unique<CProgSectionHandler>(m_pParser, iPID)));
    m_pParser->Programs().AddProgEntry(iProgram);
  }
}

void CProgSectionHandler::HandleBuffer(const unsigned char* pSection, int iLength) {
  FUNC_STATE_ENTRY("PSH::HB");
  ITextLogger* pLogger = m_pParser->GetLogger();
  int iProgram = 0;
  if (!ReadSectionHeader(pLogger, "PMT", 2, pSection, iLength, &iProgram)) return;
  if (!m_pParser->Programs().GetProgEntry(iProgram)) return;
  const int iEnd = iLength - 4;
  int i = 8;
  if (iEnd - i < 2) {
    LogTextMessageF(pLogger, IBaseLogger::Warning, "Unexpected end of PMT (1)");
    return;
  }
  LogTextMessageF(pLogger, IBaseLogger::Status, "ProgID=%d PCRPID=%d", iProgram,
                  static_cast<int>(ReadTSWord(pSection + i) & 0x1FFF));
  i += 2;
  if (iEnd - i < 2) {
    LogTextMessageF(pLogger, IBaseLogger::Warning, "Unexpected end of PMT (2)");
    return;
  }
  int iInfoLeft = static_cast<int>(ReadTSWord(pSection + i) & 0x0FFF);
  i += 2;
  while (iInfoLeft > 1) {
    if (i + 1 >= iEnd) {
      LogTextMessageF(pLogger, IBaseLogger::Warning, "Unexpected end of PMT (3)");
      return;
    }
    const int iTag = pSection[i];
    const int iLen = pSection[i + 1];
    LogTextMessageF(pLogger, IBaseLogger::Status, "Program info tag=%d len=%d", iTag, iLen);
    if (iLen > iInfoLeft - 2 || i + 2 + iLen > iEnd) {
      LogTextMessageF(pLogger, IBaseLogger::Warning, "Unexpected end of PMT (4): len=%d proginfolen=%d",
                      iLen, iInfoLeft);
      return;
    }
    if (iTag == 5 && iLen > 3)
      LogTextMessageF(pLogger, IBaseLogger::Status, "Program registration descriptor: %d",
                      static_cast<int>(pSection[i] | (pSection[i + 1] << 8) | (pSection[i + 2] << 16) |
                                       (static_cast<unsigned>(pSection[i + 3]) << 24)));
    i += 2 + iLen;
    iInfoLeft -= 2 + iLen;
  }
  i += iInfoLeft;  // a last lone byte of program info
  if (i >= iEnd) {
    LogTextMessageF(pLogger, IBaseLogger::Warning, "Unexpected end of PMT (5)");
    return;
  }
  while (i < iEnd) {
    if (iEnd - i < 3) {
      LogTextMessageF(pLogger, IBaseLogger::Warning, "Unexpected end of PMT (6)");
      return;
    }
    const int iStreamType = pSection[i];
    const int iPID = static_cast<int>(ReadTSWord(pSection + i + 1) & 0x1FFF);
    i += 3;
    AddStream(iPID, iStreamType);
    if (iEnd - i < 2) {
      LogTextMessageF(pLogger, IBaseLogger::Warning, "Unexpected end of PMT (7)");
      return;
    }
    const int iListLength = static_cast<int>(ReadTSWord(pSection + i) & 0x0FFF);
    i += 2;
    if (iListLength > iEnd - i) {
      LogTextMessageF(pLogger, IBaseLogger::Warning, "Invalid descriptors list length=%d remlen=%d",
                      iListLength, iEnd - i);
      return;
    }
    const int iListEnd = i + iListLength;
    while (i < iListEnd) {
      if (i + 1 >= iListEnd) {
        LogTextMessageF(pLogger, IBaseLogger::Warning, "Unexpected end of descriptors list (1)");
        return;
      }
      const int iTag = pSection[i];
      const int iLen = pSection[i + 1];
      if (i + 2 + iLen > iListEnd) {
        LogTextMessageF(pLogger, IBaseLogger::Warning, "Unexpected end of descriptors list (2)");
        return;
      }
      LogTextMessageF(pLogger, IBaseLogger::Status, "Descriptor tag=0x%02X length=0x%02X", iTag, iLen);
      if (iTag == 5 && iLen > 3)
        LogTextMessageF(pLogger, IBaseLogger::Status, "Registration descriptor: %.4s",
                        reinterpret_cast<const char*>(pSection + i + 2));
      i += 2 + iLen;
    }
  }
}

void CProgSectionHandler::AddStream(int iPID, int iStreamType) {
  CPacketsMap& packets = m_pParser->Packets();
  SPacketEntry* pEntry = packets.GetPacketEntry(iPID);
  if (pEntry && pEntry->m_pParser && pEntry->m_pParser->GetFilterType() == ITSPacketParser::PES_FILTER)
    return;
  // PID 0, this PMT's own PID or another table's: replacing that parser
  // would delete one that may be running now, and lose the tables.
  if (iPID == 0 || iPID == m_iOwnPID || pEntry) {
    LogTextMessageF(m_pParser->GetLogger(), IBaseLogger::Warning,
                    "PMT stream on table PID=%d ignored", iPID);
    return;
  }
  LogTextMessageF(m_pParser->GetLogger(), IBaseLogger::Status, "Adding PES parser PID=%d Type=0x%02X",
                  iPID, iStreamType);
  auto pParser = std::make_unique<CTSPESParser>(m_pParser, iStreamType, iPID);
  const EMediaCodec eCodec = pParser->GetCodec();
  packets.AddPacketEntry(iPID, std::move(pParser));
  IMediaDataHandler* pSink = m_pParser->GetSink();
  if (!pSink) return;
  switch (mu::GetMediaCodecKind(eCodec)) {
    case MEDIA_CODEC_KIND_VIDEO:
      pSink->HandleVideoStreamAttributes(m_pParser->GetIndex(), eCodec, 0, 0, 0, 0);
      break;
    case MEDIA_CODEC_KIND_AUDIO:
      // AAC is announced by its first frame's header: a zero rate here
      // would replace the real one at every segment's tables.
      if (eCodec != MEDIA_CODEC_AAC) pSink->HandleAudioStreamAttributes(m_pParser->GetIndex(), eCodec, 0, 0, 0, 0);
      break;
    default:
      break;
  }
}

// ---- PES -------------------------------------------------------------------------------------

CTSPESParser::CTSPESParser(CMPEGTS_Parser* pParser, int iStreamType, int iPID)
    : m_pParser(pParser), m_iStreamType(iStreamType), m_iPID(iPID), m_eCodec(CodecOfStreamType(iStreamType)) {}

int CTSPESParser::CollectHeader(const unsigned char* pData, int iLength, int iWanted) {
  const int iTake = std::min(iLength, iWanted - m_iHeaderCollected);
  if (iTake <= 0) return 0;
  std::memcpy(m_aucHeader + m_iHeaderCollected, pData, static_cast<size_t>(iTake));
  m_iHeaderCollected += iTake;
  return iTake;
}

void CTSPESParser::Parse(bool bUnitStart, const unsigned char* pData, int iLength) {
  FUNC_STATE_ENTRY("TSPESP::Prs");
  ITextLogger* pLogger = m_pParser->GetLogger();
  if (bUnitStart) {
    if (m_eState == PAYLOAD) ForwardFrame();
    m_vPayload.clear();
    m_iHeaderCollected = 0;
    m_llTime = -1;
    m_eState = START_CODE;
  }
  while (iLength > 0) {
    switch (m_eState) {
      case START_CODE: {
        const int iTaken = CollectHeader(pData, iLength, 6);
        pData += iTaken;
        iLength -= iTaken;
        if (m_iHeaderCollected < 6) break;
        if (m_aucHeader[0] != 0 || m_aucHeader[1] != 0 || m_aucHeader[2] != 1) {
          LogTextMessageF(pLogger, IBaseLogger::Status, "PES header starts with 0x%02X%02X%02X",
                          m_aucHeader[0], m_aucHeader[1], m_aucHeader[2]);
          m_eState = SKIP;
          break;
        }
        const int iStreamID = m_aucHeader[3];
        m_iPacketLength = static_cast<int>(ReadTSWord(m_aucHeader + 4));
        m_bLengthKnown = m_iPacketLength != 0;
        if (HasNoOptionalHeader(iStreamID)) {
          LogTextMessageF(pLogger, IBaseLogger::Status, "PES header code=%#x size=%d", iStreamID + 0x100,
                          m_iPacketLength);
          m_iHeaderLength = 6;
          m_eState = PAYLOAD;
        } else {
          LogTextMessageF(pLogger, IBaseLogger::Status, "PES payload code=%#x size=%d",
                          iStreamID + 0x100, m_iPacketLength);
          m_eState = OPTIONAL_HEADER;
        }
        break;
      }
      case OPTIONAL_HEADER: {
        const int iTaken = CollectHeader(pData, iLength, 9);
        pData += iTaken;
        iLength -= iTaken;
        if (m_iHeaderCollected < 9) break;
        m_iHeaderLength = 9 + m_aucHeader[8];
        m_eState = HEADER_DATA;
        break;
      }
      case HEADER_DATA: {
        const int iTaken = CollectHeader(pData, iLength, m_iHeaderLength);
        pData += iTaken;
        iLength -= iTaken;
        if (m_iHeaderCollected < m_iHeaderLength) break;
        if (m_bLengthKnown && m_iHeaderLength > m_iPacketLength + 6) {
          LogTextMessageF(pLogger, IBaseLogger::Warning, "PES header length %d past packet length %d",
                          m_iHeaderLength, m_iPacketLength);
          m_eState = SKIP;
          break;
        }
        m_llTime = PESTimeOfHeader(m_aucHeader, m_iHeaderLength);
        m_eState = PAYLOAD;
        break;
      }
      case PAYLOAD: {
        size_t uTake = static_cast<size_t>(iLength);
        if (m_bLengthKnown) {
          // A known length ends the packet there: what follows is not ours.
          const size_t uRemaining =
              static_cast<size_t>(m_iPacketLength + 6 - m_iHeaderLength) - m_vPayload.size();
          if (uTake > uRemaining) {
            LogTextMessageF(pLogger, IBaseLogger::Warning, "PES payload too big: len=%d pos=%d total=%d",
                            iLength, static_cast<int>(m_vPayload.size()), m_iPacketLength);
            uTake = uRemaining;
          }
        } else if (m_vPayload.size() + uTake > msr::kMaxPESPayload) {
          LogTextMessageF(pLogger, IBaseLogger::Warning, "PES payload over %d bytes dropped",
                          static_cast<int>(msr::kMaxPESPayload));
          m_vPayload.clear();
          m_eState = SKIP;
          break;
        }
        m_vPayload.insert(m_vPayload.end(), pData, pData + uTake);
        pData += uTake;
        iLength -= static_cast<int>(uTake);
        if (m_bLengthKnown &&
            m_vPayload.size() == static_cast<size_t>(m_iPacketLength + 6 - m_iHeaderLength)) {
          ForwardFrame();
          m_vPayload.clear();
          m_eState = SKIP;
        }
        break;
      }
      case SKIP:
        LogTextMessageF(pLogger, IBaseLogger::Warning, "Skipping %d bytes of PES", iLength);
        iLength = 0;
        break;
    }
  }
}

void CTSPESParser::Flush() {
  if (m_eState != PAYLOAD) return;
  ForwardFrame();
  m_vPayload.clear();
  m_eState = SKIP;
}

void CTSPESParser::AnnounceADTSAttributes(IMediaDataHandler* pSink) {
  static const int kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  7350,  0,     0,     0};
  const unsigned char* p = m_vPayload.data();
  if (m_vPayload.size() < 7 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return;
  const int iRate = kRates[(p[2] >> 2) & 0x0F];
  const int iChannels = ((p[2] & 0x01) << 2) | (p[3] >> 6);
  if (iRate == 0 || iChannels == 0 || (iRate == m_iAnnouncedRate && iChannels == m_iAnnouncedChannels)) return;
  m_iAnnouncedRate = iRate;
  m_iAnnouncedChannels = iChannels;
  pSink->HandleAudioStreamAttributes(m_pParser->GetIndex(), MEDIA_CODEC_AAC, iRate, iChannels, 16, 0);
}

void CTSPESParser::ForwardFrame() {
  if (m_vPayload.empty()) return;
  IMediaDataHandler* pSink = m_pParser->GetSink();
  IPESFramePacer* pPacer = m_pParser->GetPacer();
  if (pPacer && m_llTime >= 0) pPacer->WaitForFrame(m_iPID, m_llTime);
  if (pSink && m_eCodec == MEDIA_CODEC_AAC) AnnounceADTSAttributes(pSink);
  if (pSink) {
    pSink->HandleMediaData(m_pParser->GetIndex(), m_eCodec, m_vPayload.data(),
                           static_cast<unsigned int>(m_vPayload.size()));
    return;
  }
  // The first bytes only: a frame can be megabytes.
  static const char kHex[] = "0123456789ABCDEF";
  std::string sHex;
  for (size_t u = 0; u < m_vPayload.size() && u < 32; ++u) {
    sHex += kHex[m_vPayload[u] >> 4];
    sHex += kHex[m_vPayload[u] & 0x0F];
  }
  LogTextMessageF(m_pParser->GetLogger(), IBaseLogger::Status, "PES payload for type %X: %s",
                  m_iStreamType, sHex.c_str());
}

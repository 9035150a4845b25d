// The FLV writer: file header, sequence headers, one tag per access unit or
// audio frame.
#include "recording/writers/FLVFileFormatWriter.h"

#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextLogger.h"
#include "records/CaptureDeviceStatus.h"
#include "recording/writers/RawFileFormatWriter.h"

namespace {

constexpr int NAL_TYPE_SPS = 7;

// The top eight bits are lost here. WriteTag therefore refuses a larger data size and puts the top
// of a time stamp in a byte of its own.
void Put24BE(uint32_t uValue, uint8_t* p) {
  p[0] = static_cast<uint8_t>(uValue >> 16);
  p[1] = static_cast<uint8_t>(uValue >> 8);
  p[2] = static_cast<uint8_t>(uValue);
}

// The ADTS header's length (7, or 9 with its CRC).
int AdtsHeaderLength(const uint8_t* pData) { return (pData[1] & 0x01) ? 7 : 9; }

}  // namespace

uint8_t CFLVFileFormatWriter::PCMSoundByte(int iChannels, int iBytesPerSample, int iSampleRate) {
  // Format 3 (linear PCM, little-endian) at every rate: formats 4 and 5
  // name other codecs, and a player would play the samples as noise.
  uint8_t uRate = 0;
  switch (iSampleRate) {
    case 11025: uRate = 4; break;
    case 22050: uRate = 8; break;
    case 44100: uRate = 12; break;
    default: uRate = 0; break;
  }
  const int iChannelBit = iChannels > 1 ? 1 : 0;
  const int iSizeBit = iBytesPerSample > 1 ? 2 : 0;
  // Two channels of two-byte samples at 44100 Hz give 0x30 + 12 + 2 + 1 = 0x3F.
  return static_cast<uint8_t>(0x30 + uRate + iSizeBit + iChannelBit);
}

bool CFLVFileFormatWriter::WriteFileHeader() {
  uint8_t abHeader[FLV_FILE_HEADER] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9, 0, 0, 0, 0};
  // Bit 0 announces video and bit 2 audio, so a file with both has 5 here. The last four zeros of
  // the array are the "previous tag size" that stands before the first tag.
  abHeader[4] = static_cast<uint8_t>((HasVideo() ? 1 : 0) | (HasAudio() ? 4 : 0));
  return WriteMediaFile(abHeader, FLV_FILE_HEADER) == FLV_FILE_HEADER;
}

bool CFLVFileFormatWriter::WriteFLVChannelHeaders() {
  FUNC_STATE_ENTRY("FLVW::WCH");
  // Nothing is written until the headers of all present channels are there. Write then returns 0
  // and tries again with the next packet.
  if (!VerifyMP4HeadersAvailable()) return false;
  bool bComplete = true;
  auto Sequence = [&](uint8_t uType, const uint8_t* pOwn, int iOwn, const CMemBlockPtr& header, int iSize) {
    const uint32_t dwDataSize = static_cast<uint32_t>(iOwn + iSize);
    // The remaining bytes are zero, which gives the sequence headers time stamp 0. These tags do
    // not go through WriteTag and so get no index record.
    uint8_t abTag[FLV_TAG_HEADER] = {uType};
    Put24BE(dwDataSize, abTag + 1);
    uint8_t abPrevious[4];
    mu::IntToFourBytesBE(dwDataSize + FLV_TAG_HEADER, abPrevious);
    // The write stands to the left of &&, so it is carried out even when an earlier piece failed;
    // the other way round it would be skipped.
    bComplete = WriteMediaFile(abTag, FLV_TAG_HEADER) == FLV_TAG_HEADER && bComplete;
    bComplete = WriteMediaFile(pOwn, iOwn) == iOwn && bComplete;
    bComplete = WriteMediaFile(header.m_pData, iSize) == iSize && bComplete;
    bComplete = WriteMediaFile(abPrevious, 4) == 4 && bComplete;
  };
  if (HasAudio() && m_AudioAttributes.m_eCodec == MEDIA_CODEC_AAC) {
    static const uint8_t kAac[2] = {0xAF, 0x00};
    Sequence(FLV_TAG_AUDIO, kAac, 2, m_MP4AudioHeader, m_iMP4AudioHeaderSize);
  }
  if (HasVideo()) {
    static const uint8_t kAvc[5] = {0x17, 0, 0, 0, 0};
    Sequence(FLV_TAG_VIDEO, kAvc, 5, m_MP4VideoHeader, m_iMP4VideoHeaderSize);
  }
  return bComplete;
}

bool CFLVFileFormatWriter::HandleSequenceParameterSet(const uint8_t* pData, int iLength) {
  const int iStart = CAccessUnitGatherer::StartCodeLength(pData, iLength);
  if (!(m_dwCurrentFlags & PACKET_PARAMETER_SETS) || iLength <= iStart) return false;
  if ((pData[iStart] & 0x1F) != NAL_TYPE_SPS) return false;
  const std::vector<uint8_t> vSps(pData + iStart, pData + iLength);
  if (!m_LastSPS.empty() && m_LastSPS != vSps) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "H.264 video SPS changed. Closing file %ls",
                    m_wsBasePath.c_str());
    // Close writes out the packets still waiting and clears m_wsBasePath, so the log line has to
    // come first. m_LastSPS is not cleared, and the next file compares against the new set.
    Close();
  }
  m_LastSPS = vSps;
  return true;
}

int CFLVFileFormatWriter::Write(const void* pData, int iSize) {
  FUNC_STATE_ENTRY("FLVW::Write");
  const auto* p = static_cast<const uint8_t*>(pData);
  if (p == nullptr || iSize <= 0 || !IsValid()) return 0;
  if (!m_bHeadersWritten) {
    if (!WriteFLVChannelHeaders()) return 0;
    m_bHeadersWritten = true;
    m_ullFirstTimestamp = m_ullCurrentTimestamp;
  }
  // Until a packet other than a parameter set has been taken, an earlier stamp moves the file's
  // start back: a set at 5000000 followed by audio at 4980000 makes 4980000 the start. After that,
  // earlier packets are dropped but reported as taken.
  if (m_ullCurrentTimestamp < m_ullFirstTimestamp) {
    if (m_bPacketTaken) return iSize;
    m_ullFirstTimestamp = m_ullCurrentTimestamp;
  }
  if (m_eCurrentChannelType == SCT_VIDEO) {
    ++m_iVideoIn;
    const int iStart = CAccessUnitGatherer::StartCodeLength(p, iSize);
    if (iSize <= iStart || (iStart == 0 && iSize < 4)) return 0;  // nothing past a start code
    if (HandleSequenceParameterSet(p, iSize)) return iSize;
    m_bPacketTaken = true;
    DelayCurrentPacketByTimestamp(p, iSize);
    return iSize;
  }
  if (m_eCurrentChannelType == SCT_AUDIO) {
    ++m_iAudioIn;
    m_bPacketTaken = true;
    if (m_AudioAttributes.m_eCodec == MEDIA_CODEC_AAC) {
      SplitMultiFramePacket(p, iSize);
      return iSize;
    }
    if (m_AudioAttributes.m_eCodec == MEDIA_CODEC_PCM) {
      DelayCurrentPacketByTimestamp(p, iSize);
      return iSize;
    }
  }
  return 0;
}

void CFLVFileFormatWriter::WriteDelayedPacket(const uint8_t* pData, int iLength, ESourceChannelType eChannel,
                                              uint64_t ullTimestamp, uint32_t dwFlags) {
  FUNC_STATE_ENTRY("FLVW::WDP");
  if (pData == nullptr || iLength <= 0) return;
  if (eChannel == SCT_VIDEO) {
    // Units of one frame share a stamp, so a different stamp means the gathered frame is complete.
    // It must be written before Add, which does not compare stamps itself.
    if (!m_Frame.IsEmpty() && !m_Frame.IsSameFrame(ullTimestamp)) WriteGatheredFrame();
    (void)m_Frame.Add(pData, iLength, ullTimestamp, dwFlags);
    return;
  }
  if (eChannel != SCT_AUDIO) return;
  // Audio ends the frame before it: its units have all come.
  if (!m_Frame.IsEmpty()) WriteGatheredFrame();
  if (m_AudioAttributes.m_eCodec == MEDIA_CODEC_AAC) {
    // Seven bytes is the shortest ADTS header. The header is cut off below because FLV stores bare
    // AAC frames, described once by the sequence header.
    if (iLength < 7 || pData[0] != 0xFF) return;
    const int iHeader = AdtsHeaderLength(pData);
    if (iLength <= iHeader) return;
    static const uint8_t kAacFrame[2] = {0xAF, 0x01};
    if (WriteTag(FLV_TAG_AUDIO, eChannel, ullTimestamp, dwFlags, kAacFrame, 2, pData + iHeader, iLength - iHeader)) {
      ++m_iAudioOut;
    }
  } else if (m_AudioAttributes.m_eCodec == MEDIA_CODEC_PCM) {
    const uint8_t uSound = PCMSoundByte(m_AudioAttributes.m_iNumberOfChannels,
                                        CWAVFileFormatWriter::BytesPerSample(m_AudioAttributes),
                                        m_AudioAttributes.m_iSampleRate);
    if (WriteTag(FLV_TAG_AUDIO, eChannel, ullTimestamp, dwFlags, &uSound, 1, pData, iLength)) ++m_iAudioOut;
  }
}

void CFLVFileFormatWriter::WriteGatheredFrame() {
  // A frame made up of sequence parameter sets alone becomes empty here and yields no tag, but it
  // is still cleared at the end.
  m_Frame.DropUnitsOfType(NAL_TYPE_SPS);
  if (!m_Frame.IsEmpty()) {
    const uint32_t dwFlags = m_Frame.GetFlags();
    // The first byte is frame type and codec: 0x17 for a key frame, 0x27 for any other, both AVC.
    // Then comes 1 for NAL units (0 marks the sequence header) and a composition time of zero.
    const uint8_t abOwn[5] = {static_cast<uint8_t>((dwFlags & PACKET_KEY_FRAME) ? 0x17 : 0x27), 0x01, 0, 0, 0};
    m_vTag.clear();
    m_Frame.AppendLengthPrefixed(m_vTag);
    if (WriteTag(FLV_TAG_VIDEO, SCT_VIDEO, m_Frame.GetTimestamp(), dwFlags, abOwn, 5, m_vTag.data(),
                 static_cast<int>(m_vTag.size()))) {
      ++m_iVideoOut;
    }
  }
  m_Frame.Clear();
}

bool CFLVFileFormatWriter::WriteTag(uint8_t uTagType, ESourceChannelType eChannel, uint64_t ullTimestamp,
                                    uint32_t dwFlags, const uint8_t* pOwnHeader, int iOwnHeader,
                                    const uint8_t* pPayload, int iPayload) {
  const uint32_t dwDataSize = static_cast<uint32_t>(iOwnHeader + iPayload);
  if (dwDataSize > 0xFFFFFF) return false;  // the tag's size field is 24 bits
  const uint64_t ullSince = ullTimestamp > m_ullFirstTimestamp ? ullTimestamp - m_ullFirstTimestamp : 0;
  // Stamps are in microseconds and FLV counts milliseconds: 40000 after the start becomes 40. The
  // low 24 bits go into bytes 4 to 6 and the top eight into byte 7, so 16777216 ms is stored as 0
  // with a 1 in byte 7.
  const auto dwMillis = static_cast<uint32_t>(ullSince / 1000);
  uint8_t abTag[FLV_TAG_HEADER] = {uTagType};
  Put24BE(dwDataSize, abTag + 1);
  Put24BE(dwMillis & 0xFFFFFF, abTag + 4);
  abTag[7] = static_cast<uint8_t>(dwMillis >> 24);
  uint8_t abPrevious[4];
  mu::IntToFourBytesBE(dwDataSize + FLV_TAG_HEADER, abPrevious);
  // The record takes the current file position as the tag's start, so it must be written before
  // the tag. For 5 own bytes and 100 of payload, the data size is 105, the previous tag size 116
  // and the record's size 120.
  WriteIndexRecord(eChannel, dwFlags, 0, ullTimestamp, dwDataSize + FLV_TAG_HEADER + 4);
  bool bComplete = WriteMediaFile(abTag, FLV_TAG_HEADER) == FLV_TAG_HEADER;
  bComplete = WriteMediaFile(pOwnHeader, iOwnHeader) == iOwnHeader && bComplete;
  bComplete = WriteMediaFile(pPayload, iPayload) == iPayload && bComplete;
  bComplete = WriteMediaFile(abPrevious, 4) == 4 && bComplete;
  ++m_iFramesWritten;
  return bComplete;
}

void CFLVFileFormatWriter::Close() {
  FUNC_STATE_ENTRY("FLVW::Close");
  if (IsValid()) {
    // The order matters: flushing can add units to m_Frame, so the frame is written afterwards,
    // and both need the media file that the base's Close shuts.
    FlushDelayedPackets();
    if (!m_Frame.IsEmpty()) WriteGatheredFrame();
  }
  m_Frame.Clear();
  m_bPacketTaken = false;
  CFileFormatStreamWriter::Close();
}

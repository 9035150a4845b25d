// The AVI writer: RIFF lists, stream headers from the channel attributes,
// one chunk per access unit or audio frame, "idx1" and the patches at close.
#include "recording/writers/AVIFileFormatWriter.h"

#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextConversion.h"
#include "records/CaptureDeviceStatus.h"
#include "recording/writers/RawFileFormatWriter.h"

namespace {

// Payload sizes of the "avih" and "strh" chunks, without the 8 bytes of fourcc and length that
// WriteChunk puts before them.
constexpr int AVI_MAIN_HEADER = 56;
constexpr int AVI_STREAM_HEADER = 56;
constexpr uint32_t AVIIF_KEYFRAME = 0x10;
// Where the fixed file start puts the main header's frame time and count.
constexpr uint64_t AVIH_MICROSECONDS_PER_FRAME = 32;
// The RIFF header takes 12 bytes, LIST with "hdrl" 12 and the "avih" chunk header 8, so its
// payload starts at 32; the frame count lies 16 bytes further in. Both offsets hold only while
// WriteFileHeader writes at the very start of the file and nothing goes in before "avih".
constexpr uint64_t AVIH_TOTAL_FRAMES = 48;
// From a "strh" fourcc to its stream length field.
constexpr uint64_t STRH_LENGTH_OFFSET = 40;

// Read as little-endian, so that IntToFourBytesLE in the index puts the four letters back in their
// order.
uint32_t FourCC(const char* sz) { return mu::FourBytesToIntLE(sz); }

// The first four characters of the codec's name over four blanks.
void CodecHandler(EMediaCodec eCodec, char szOut[5]) {
  const char* szName = "Unde";
  switch (eCodec) {
    case MEDIA_CODEC_H264: szName = "H264"; break;
    case MEDIA_CODEC_AAC: szName = "AAC"; break;
    case MEDIA_CODEC_PCM: szName = "PCM"; break;
    case MEDIA_CODEC_PCMU: szName = "PCMU"; break;
    case MEDIA_CODEC_PCMA: szName = "PCMA"; break;
    default: break;
  }
  // Five bytes are copied so that the terminator comes along. The name then overlays the blanks
  // without its own terminator: "AAC" becomes "AAC ". A name longer than four characters would
  // overrun szOut.
  std::memcpy(szOut, "    ", 5);
  std::memcpy(szOut, szName, std::strlen(szName));
}

}  // namespace

// Runs before each file header and again after closing, so no list position, stream number or
// index entry of one file reaches the next. A header position of 0 means that the stream header
// was not written, and UpdateAVIHeader relies on that.
void CAVIFileFormatWriter::Reset() {
  m_vOpenLists.clear();
  m_ullVideoHeaderPosition = m_ullAudioHeaderPosition = m_ullMoviPosition = m_ullEndOfData = 0;
  m_iStreams = 0;
  m_iAudioStreamNumber = m_iVideoStreamNumber = -1;
  m_ullAudioBytes = 0;
  m_ullLastTimestamp = 0;
  m_ullFileEnd = 0;
  m_bChunkWritten = false;
  m_Frame.Clear();
  m_vIndex.clear();
}

// ---- Small writes ------------------------------------------------------------------------------

bool CAVIFileFormatWriter::WriteFourCC(const char* szFourCC) { return WriteMediaFile(szFourCC, 4) == 4; }

bool CAVIFileFormatWriter::WriteLE32(uint32_t dwValue) {
  uint8_t ab[4];
  mu::IntToFourBytesLE(dwValue, ab);
  return WriteMediaFile(ab, 4) == 4;
}

// Patches a field already written and returns to the former position, so that appending goes on
// where it stopped. The way back is taken even when the write failed.
bool CAVIFileFormatWriter::WriteAt(uint64_t ullPosition, uint32_t dwValue) {
  const uint64_t ullBack = GetLastMediaFilePosition();
  if (!SetMediaFilePosition(ullPosition)) return false;
  const bool bWritten = WriteLE32(dwValue);
  return SetMediaFilePosition(ullBack) && bWritten;
}

// Remembers where the length field lies and writes 0 as a placeholder. The caller writes the
// fourcc before this call; a list type such as "movi" comes after it and so counts in the length.
bool CAVIFileFormatWriter::PushLengthPrefixedSection() {
  m_vOpenLists.push_back(GetLastMediaFilePosition());
  return WriteLE32(0);
}

// Closes the innermost open section by patching its length. A length field at 16 with the end at
// 101 gives 101 - 16 - 4 = 81, and one pad byte follows. The pad is written after the size is
// taken: RIFF leaves it out of the section's own length, but the enclosing section counts it.
bool CAVIFileFormatWriter::PopLengthPrefixedSection() {
  if (m_vOpenLists.empty()) return false;
  const uint64_t ullAt = m_vOpenLists.back();
  // Removed before anything can fail, so the loop in PopAllLengthPrefixedSections ends even when
  // the writes do not succeed.
  m_vOpenLists.pop_back();
  const uint64_t ullNow = GetLastMediaFilePosition();
  if (ullNow < ullAt + 4) return false;
  const uint64_t ullSize = ullNow - ullAt - 4;
  if (!WriteAt(ullAt, static_cast<uint32_t>(ullSize))) return false;
  if (ullSize & 1) {
    const uint8_t bPad = 0;
    return WriteMediaFile(&bPad, 1) == 1;
  }
  return true;
}

int CAVIFileFormatWriter::PopAllLengthPrefixedSections() {
  int iWritten = 0;
  while (!m_vOpenLists.empty()) {
    if (PopLengthPrefixedSection()) ++iWritten;
  }
  return iWritten;
}

// The length field holds the unpadded size, while an odd payload is followed by a zero byte to
// keep the next chunk on an even position. A failed step does not stop the later ones, it only
// turns the result false.
bool CAVIFileFormatWriter::WriteChunk(const char* szFourCC, const uint8_t* pData, int iLength) {
  bool bOk = WriteFourCC(szFourCC) && WriteLE32(static_cast<uint32_t>(iLength));
  if (iLength > 0) bOk = WriteMediaFile(pData, iLength) == iLength && bOk;
  if (iLength & 1) {
    const uint8_t bPad = 0;
    bOk = WriteMediaFile(&bPad, 1) == 1 && bOk;
  }
  return bOk;
}

// ---- Headers ------------------------------------------------------------------------------------

bool CAVIFileFormatWriter::WriteFileHeader() {
  FUNC_STATE_ENTRY("AVIW::WFH");
  Reset();
  return WriteFourCC("RIFF") && PushLengthPrefixedSection() && WriteFourCC("AVI ") && WriteAVIHeader();
}

// Frame time and frame count stay 0 here, because they are known only at the end; UpdateAVIHeader
// patches them. The "hdrl" list is left open for WriteAVIChannelHeaders to close.
bool CAVIFileFormatWriter::WriteAVIHeader() {
  uint8_t ab[AVI_MAIN_HEADER] = {};
  uint32_t dwBytesPerSecond = 0;
  int iStreams = 0;
  if (HasVideo()) {
    dwBytesPerSecond += static_cast<uint32_t>(m_VideoAttributes.m_iBitrate / 8);
    ++iStreams;
  }
  if (HasAudio()) {
    dwBytesPerSecond += static_cast<uint32_t>(m_AudioAttributes.m_iBitrate / 8);
    ++iStreams;
  }
  mu::IntToFourBytesLE(dwBytesPerSecond, ab + 4);
  mu::IntToFourBytesLE(2, ab + 8);
  mu::IntToFourBytesLE(static_cast<uint32_t>(iStreams), ab + 24);
  if (HasVideo()) {
    mu::IntToFourBytesLE(static_cast<uint32_t>(m_VideoAttributes.m_ImageSize.m_iWidth), ab + 32);
    mu::IntToFourBytesLE(static_cast<uint32_t>(m_VideoAttributes.m_ImageSize.m_iHeight), ab + 36);
  }
  return WriteFourCC("LIST") && PushLengthPrefixedSection() && WriteFourCC("hdrl") &&
         WriteChunk("avih", ab, AVI_MAIN_HEADER);
}

// Bytes of one sample across all channels, or 0 for codecs that are counted in chunks instead. The
// stream header and the final stream length both choose by this value, so they must keep using the
// same rule. A channel count of 0 or less is taken as mono.
int CAVIFileFormatWriter::AudioBlockAlign() const {
  const int iChannels = m_AudioAttributes.m_iNumberOfChannels > 0 ? m_AudioAttributes.m_iNumberOfChannels : 1;
  switch (m_AudioAttributes.m_eCodec) {
    case MEDIA_CODEC_PCM: return iChannels * CWAVFileFormatWriter::BytesPerSample(m_AudioAttributes);
    case MEDIA_CODEC_PCMU:
    case MEDIA_CODEC_PCMA: return iChannels;
    default: return 0;
  }
}

bool CAVIFileFormatWriter::WriteStreamName(const std::wstring& wsName) {
  // The name is optional: an empty one writes no chunk and counts as success.
  if (wsName.empty()) return true;
  std::string sName = mu::WideStringToNarrow(wsName);
  sName.push_back('\0');
  return WriteChunk("strn", reinterpret_cast<const uint8_t*>(sName.data()), static_cast<int>(sName.size()));
}

bool CAVIFileFormatWriter::WriteAVIAudioHeader() {
  const SAudioChannelAttributes& a = m_AudioAttributes;
  const int iBlockAlign = AudioBlockAlign();
  const int iChannels = a.m_iNumberOfChannels > 0 ? a.m_iNumberOfChannels : 1;
  bool bOk = WriteFourCC("LIST") && PushLengthPrefixedSection() && WriteFourCC("strl");
  // The number is the stream's place among the headers and goes into the fourcc of its chunks, so
  // it must follow the order in which the "strl" lists are written.
  m_iAudioStreamNumber = m_iStreams++;
  // Taken just before the "strh" fourcc, the point from which STRH_LENGTH_OFFSET counts.
  m_ullAudioHeaderPosition = GetLastMediaFilePosition();
  uint8_t abStrh[AVI_STREAM_HEADER] = {};
  char szHandler[5];
  CodecHandler(a.m_eCodec, szHandler);
  std::memcpy(abStrh, "auds", 4);
  std::memcpy(abStrh + 4, szHandler, 4);
  uint32_t dwBytesPerSecond = static_cast<uint32_t>(a.m_iBitrate / 8);
  if (iBlockAlign > 0) {
    // PCM counts in sample blocks: scale and sample size one block, rate
    // the bytes per second.
    dwBytesPerSecond = static_cast<uint32_t>(iBlockAlign) * static_cast<uint32_t>(a.m_iSampleRate);
    mu::IntToFourBytesLE(static_cast<uint32_t>(iBlockAlign), abStrh + 20);
    mu::IntToFourBytesLE(dwBytesPerSecond, abStrh + 24);
    mu::IntToFourBytesLE(static_cast<uint32_t>(iBlockAlign), abStrh + 44);
  } else {
    // Here the unit is a chunk of 1024 samples: at 48000 Hz, rate over scale is 46.875 chunks a
    // second. The stream length is therefore a count of chunks.
    mu::IntToFourBytesLE(1024, abStrh + 20);
    mu::IntToFourBytesLE(static_cast<uint32_t>(a.m_iSampleRate), abStrh + 24);
  }
  mu::IntToFourBytesLE(0xFFFFFFFFu, abStrh + 40);
  bOk = WriteChunk("strh", abStrh, AVI_STREAM_HEADER) && bOk;
  // The format: AAC carries its AudioSpecificConfig.
  const bool bAac = a.m_eCodec == MEDIA_CODEC_AAC;
  const int iExtra = bAac ? m_iMP4AudioHeaderSize : 0;
  // The 18 bytes are the wave format structure, whose last field, at offset 16, gives the number
  // of extra bytes behind it.
  std::vector<uint8_t> vStrf(static_cast<size_t>(18 + iExtra), 0);
  uint32_t dwTag = 0;
  uint32_t dwBits = 16;
  switch (a.m_eCodec) {
    case MEDIA_CODEC_AAC: dwTag = 0xFF; break;
    case MEDIA_CODEC_PCM:
      dwTag = 1;
      dwBits = 8u * static_cast<uint32_t>(CWAVFileFormatWriter::BytesPerSample(a));
      break;
    case MEDIA_CODEC_PCMU: dwTag = 7; dwBits = 8; break;
    case MEDIA_CODEC_PCMA: dwTag = 6; dwBits = 8; break;
    default: break;
  }
  mu::IntToTwoBytesLE(dwTag, vStrf.data());
  mu::IntToTwoBytesLE(static_cast<unsigned>(iChannels), vStrf.data() + 2);
  mu::IntToFourBytesLE(static_cast<uint32_t>(a.m_iSampleRate), vStrf.data() + 4);
  mu::IntToFourBytesLE(dwBytesPerSecond, vStrf.data() + 8);
  mu::IntToTwoBytesLE(static_cast<unsigned>(iBlockAlign), vStrf.data() + 12);
  mu::IntToTwoBytesLE(dwBits, vStrf.data() + 14);
  mu::IntToTwoBytesLE(static_cast<unsigned>(iExtra), vStrf.data() + 16);
  if (iExtra > 0) std::memcpy(vStrf.data() + 18, m_MP4AudioHeader.m_pData, static_cast<size_t>(iExtra));
  bOk = WriteChunk("strf", vStrf.data(), static_cast<int>(vStrf.size())) && bOk;
  bOk = WriteStreamName(a.m_wsName) && bOk;
  // The pop stands first in the condition so that the list is closed even after a failed write;
  // otherwise the next pop would patch the wrong section.
  return PopLengthPrefixedSection() && bOk;
}

bool CAVIFileFormatWriter::WriteAVIVideoHeader() {
  const SVideoChannelAttributes& v = m_VideoAttributes;
  bool bOk = WriteFourCC("LIST") && PushLengthPrefixedSection() && WriteFourCC("strl");
  m_iVideoStreamNumber = m_iStreams++;
  m_ullVideoHeaderPosition = GetLastMediaFilePosition();
  uint8_t abStrh[AVI_STREAM_HEADER] = {};
  char szHandler[5];
  CodecHandler(v.m_eCodec, szHandler);
  std::memcpy(abStrh, "vids", 4);
  std::memcpy(abStrh + 4, szHandler, 4);
  // A scale of 1 makes the rate plain frames per second, and the stream length a number of frames.
  mu::IntToFourBytesLE(1, abStrh + 20);
  mu::IntToFourBytesLE(static_cast<uint32_t>(v.m_iFrameRate), abStrh + 24);
  mu::IntToFourBytesLE(0xFFFFFFFFu, abStrh + 40);
  bOk = WriteChunk("strh", abStrh, AVI_STREAM_HEADER) && bOk;
  // A 40-byte bitmap header that begins with its own size; the codec's fourcc at offset 16 takes
  // the place of a compression type.
  uint8_t abStrf[40] = {};
  mu::IntToFourBytesLE(40, abStrf);
  mu::IntToFourBytesLE(static_cast<uint32_t>(v.m_ImageSize.m_iWidth), abStrf + 4);
  mu::IntToFourBytesLE(static_cast<uint32_t>(v.m_ImageSize.m_iHeight), abStrf + 8);
  mu::IntToTwoBytesLE(1, abStrf + 12);
  mu::IntToTwoBytesLE(24, abStrf + 14);
  std::memcpy(abStrf + 16, szHandler, 4);
  bOk = WriteChunk("strf", abStrf, 40) && bOk;
  if (m_iMP4VideoHeaderSize > 0) {
    // The decoder configuration padded to an even length inside its size:
    // readers that skip this chunk skip its size only.
    std::vector<uint8_t> vStrd(m_MP4VideoHeader.m_pData, m_MP4VideoHeader.m_pData + m_iMP4VideoHeaderSize);
    if (vStrd.size() & 1) vStrd.push_back(0);
    bOk = WriteChunk("strd", vStrd.data(), static_cast<int>(vStrd.size())) && bOk;
  }
  bOk = WriteStreamName(v.m_wsName) && bOk;
  return PopLengthPrefixedSection() && bOk;
}

// Called for the first delayed packet instead of at opening, because the codec headers it embeds
// must be available first. If they are not, it returns before writing anything and the caller can
// try again.
bool CAVIFileFormatWriter::WriteAVIChannelHeaders() {
  FUNC_STATE_ENTRY("AVIW::WACH");
  if (!VerifyMP4HeadersAvailable()) return false;
  bool bOk = true;
  // Audio goes first, so with both channels audio is stream 0 and video stream 1, giving chunks
  // "00wb" and "01dc".
  if (HasAudio()) bOk = WriteAVIAudioHeader() && bOk;
  if (HasVideo()) bOk = WriteAVIVideoHeader() && bOk;
  bOk = PopLengthPrefixedSection() && bOk;  // hdrl
  bOk = WriteFourCC("LIST") && PushLengthPrefixedSection() && bOk;
  // Index offsets count from the "movi" fourcc, not from the start of the file. The list opened
  // here stays open until Close.
  m_ullMoviPosition = GetLastMediaFilePosition();
  return WriteFourCC("movi") && bOk;
}

// ---- Packets ------------------------------------------------------------------------------------

int CAVIFileFormatWriter::Write(const void* pData, int iSize) {
  FUNC_STATE_ENTRY("AVIW::Write");
  const auto* p = static_cast<const uint8_t*>(pData);
  if (p == nullptr || iSize <= 0 || !IsValid()) return 0;
  if (m_eCurrentChannelType == SCT_VIDEO) {
    const int iStart = CAccessUnitGatherer::StartCodeLength(p, iSize);
    if (iSize <= iStart || (iStart == 0 && iSize < 4)) return 0;  // nothing past a start code
    DelayCurrentPacketByTimestamp(p, iSize);
  } else if (m_eCurrentChannelType == SCT_AUDIO && m_AudioAttributes.m_eCodec == MEDIA_CODEC_AAC) {
    SplitMultiFramePacket(p, iSize);
  } else {
    // PCM samples are never cut as ADTS frames.
    DelayCurrentPacketByTimestamp(p, iSize);
  }
  return iSize;
}

// Takes the delayed packets, writing the stream headers before the first one. Audio becomes a
// chunk at once, while video is gathered until a packet of another frame, an audio packet or Close
// ends the picture.
void CAVIFileFormatWriter::WriteDelayedPacket(const uint8_t* pData, int iLength, ESourceChannelType eChannel,
                                              uint64_t ullTimestamp, uint32_t dwFlags) {
  FUNC_STATE_ENTRY("AVIW::WDP");
  if (pData == nullptr || iLength <= 0) return;
  if (!m_bHeadersWritten) {
    if (!WriteAVIChannelHeaders()) return;  // the next packet tries again
    m_bHeadersWritten = true;
    m_ullFirstTimestamp = ullTimestamp;
  }
  if (ullTimestamp < m_ullFirstTimestamp) {
    // The start time may still move back while no chunk has been written and no picture is
    // pending. After that, a packet older than the start is dropped.
    if (m_bChunkWritten || !m_Frame.IsEmpty()) return;
    m_ullFirstTimestamp = ullTimestamp;
  }
  if (ullTimestamp > m_ullLastTimestamp) m_ullLastTimestamp = ullTimestamp;
  if (eChannel == SCT_VIDEO) {
    ++m_iVideoIn;
    // Packets of one picture, such as parameter sets and slices, belong in a single chunk, so the
    // gathered frame goes out only when the new packet is not part of it.
    if (!m_Frame.IsEmpty() && !m_Frame.IsSameFrame(ullTimestamp)) WriteGatheredFrame();
    (void)m_Frame.Add(pData, iLength, ullTimestamp, dwFlags);
    return;
  }
  if (eChannel != SCT_AUDIO) return;
  ++m_iAudioIn;
  // The pending picture came before this audio packet, so it is written first to keep the chunks
  // in packet order.
  if (!m_Frame.IsEmpty()) WriteGatheredFrame();
  char szFourCC[5] = {'0', static_cast<char>('0' + m_iAudioStreamNumber), 'w', 'b', 0};
  // Only chunks written in full are counted, as the count and the bytes become the stream length
  // at close.
  if (WriteAVIStreamChunk(eChannel, dwFlags, szFourCC, pData, iLength, ullTimestamp)) {
    ++m_iAudioOut;
    m_ullAudioBytes += static_cast<uint64_t>(iLength);
  }
}

// Joins the gathered units into one Annex B chunk. The frame is cleared whether or not the write
// succeeded, so a failed picture is not tried again.
void CAVIFileFormatWriter::WriteGatheredFrame() {
  if (!m_Frame.IsEmpty()) {
    m_vChunk.clear();
    m_Frame.AppendAnnexB(m_vChunk);
    char szFourCC[5] = {'0', static_cast<char>('0' + m_iVideoStreamNumber), 'd', 'c', 0};
    if (WriteAVIStreamChunk(SCT_VIDEO, m_Frame.GetFlags(), szFourCC, m_vChunk.data(),
                            static_cast<int>(m_vChunk.size()), m_Frame.GetTimestamp())) {
      ++m_iVideoOut;
    }
  }
  m_Frame.Clear();
}

bool CAVIFileFormatWriter::WriteAVIStreamChunk(ESourceChannelType eChannel, uint32_t dwFlags, const char* szFourCC,
                                               const uint8_t* pData, int iLength, uint64_t ullTimestamp) {
  // Must be read before the chunk is written, since the index points at the chunk's fourcc. The
  // first chunk after "movi" gets offset 4.
  const uint64_t ullAt = GetLastMediaFilePosition();
  const uint32_t dwPadded = static_cast<uint32_t>(iLength + (iLength & 1));
  // This record covers the whole space in the file, with chunk header and pad: 101 bytes of data
  // give 102 + 8 = 110. The "idx1" entry below keeps the plain 101.
  WriteIndexRecord(eChannel, dwFlags, 0, ullTimestamp, dwPadded + 8);
  SIndexEntry entry;
  entry.dwFourCC = FourCC(szFourCC);
  entry.dwFlags = (dwFlags & PACKET_KEY_FRAME) ? AVIIF_KEYFRAME : 0;
  entry.dwOffset = static_cast<uint32_t>(ullAt - m_ullMoviPosition);
  entry.dwSize = static_cast<uint32_t>(iLength);
  m_vIndex.push_back(entry);
  const bool bOk = WriteChunk(szFourCC, pData, iLength);
  ++m_iFramesWritten;
  m_bChunkWritten = true;
  m_ullFileEnd = GetLastMediaFilePosition();
  return bOk;
}

// Judges by file size alone; channel and time play no part. Each index entry takes 16 bytes, with
// room for 64 more, and 0x1000000 bytes (16 MiB) are kept for the pending frame. With 10000
// entries the index share is 10064 * 16 = 161024 bytes.
bool CAVIFileFormatWriter::IsGapTooLong(ESourceChannelType /*eChannel*/, uint64_t /*ullTimestamp*/) const {
  // The index and the pending frame must still fit below the 32-bit sizes.
  const uint64_t ullIndex = static_cast<uint64_t>(m_vIndex.size() + 64) * 16;
  return m_ullFileEnd + ullIndex + 0x1000000 >= RIFF_LIMIT;
}

// ---- Closing ------------------------------------------------------------------------------------

bool CAVIFileFormatWriter::WriteAVIOldIndex() {
  bool bOk = WriteFourCC("idx1") && PushLengthPrefixedSection();
  std::vector<uint8_t> vBytes;
  vBytes.reserve(m_vIndex.size() * 16);
  for (const SIndexEntry& entry : m_vIndex) {
    uint8_t ab[16];
    mu::IntToFourBytesLE(entry.dwFourCC, ab);
    mu::IntToFourBytesLE(entry.dwFlags, ab + 4);
    mu::IntToFourBytesLE(entry.dwOffset, ab + 8);
    mu::IntToFourBytesLE(entry.dwSize, ab + 12);
    vBytes.insert(vBytes.end(), ab, ab + 16);
  }
  if (!vBytes.empty()) bOk = WriteMediaFile(vBytes.data(), static_cast<int>(vBytes.size())) ==
                                 static_cast<int>(vBytes.size()) && bOk;
  return PopLengthPrefixedSection() && bOk;
}

bool CAVIFileFormatWriter::UpdateAVIHeader() {
  // Video chunks are the file's frames; without video, every chunk is.
  const int iFrames = HasVideo() ? m_iVideoOut : m_iAudioOut;
  const uint64_t ullSpan = m_ullLastTimestamp > m_ullFirstTimestamp ? m_ullLastTimestamp - m_ullFirstTimestamp : 0;
  // A span of 10000000 over 250 frames gives 40000 microseconds a frame. With no frames the field
  // is 0, which also avoids a division by zero.
  const uint32_t dwMicros = iFrames > 0 ? static_cast<uint32_t>(ullSpan / static_cast<uint64_t>(iFrames)) : 0;
  bool bOk = WriteAt(AVIH_MICROSECONDS_PER_FRAME, dwMicros);
  bOk = WriteAt(AVIH_TOTAL_FRAMES, static_cast<uint32_t>(iFrames)) && bOk;
  // The length is patched only for a stream whose header exists and which has chunks; otherwise it
  // keeps the 0 it was written with.
  if (m_ullVideoHeaderPosition > 0 && m_iVideoOut > 0) {
    bOk = WriteAt(m_ullVideoHeaderPosition + STRH_LENGTH_OFFSET, static_cast<uint32_t>(m_iVideoOut)) && bOk;
  }
  if (m_ullAudioHeaderPosition > 0 && m_iAudioOut > 0) {
    const int iBlockAlign = AudioBlockAlign();
    // Must be in the unit of the stream header: 64000 bytes in blocks of 4 give 16000, while a
    // codec without a block size counts its chunks.
    const uint64_t ullLength = iBlockAlign > 0 ? m_ullAudioBytes / static_cast<uint64_t>(iBlockAlign)
                                               : static_cast<uint64_t>(m_iAudioOut);
    bOk = WriteAt(m_ullAudioHeaderPosition + STRH_LENGTH_OFFSET, static_cast<uint32_t>(ullLength)) && bOk;
  }
  return bOk;
}

// Finishes the file in a fixed order: remaining packets, last picture, index, section lengths,
// header fields. With no valid file, only the base class is closed and the state cleared.
void CAVIFileFormatWriter::Close() {
  FUNC_STATE_ENTRY("AVIW::Close");
  if (IsValid()) {
    // Flushing comes before the last picture is written, because the delayed packets may still add
    // to it or begin a new one.
    FlushDelayedPackets();
    WriteGatheredFrame();
    m_ullEndOfData = GetLastMediaFilePosition();
    (void)PopLengthPrefixedSection();  // movi, or hdrl when no packet came
    (void)WriteAVIOldIndex();
    (void)PopAllLengthPrefixedSections();
    (void)UpdateAVIHeader();
  }
  // The patches above still write to the media file, so the base class closes only after them.
  CFileFormatStreamWriter::Close();
  Reset();
}

// The MP4 container writer: samples into "mdat", the movie box at close.
#include "recording/writers/MP4FileFormatWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextLogger.h"
#include "recording/writers/MP4OpenFileRecord.h"
#include "recording/writers/MediaFileIndexRecord.h"

namespace {

// MP4 times count seconds from the start of 1904, std::time from 1970. The 66 years between hold
// 17 leap days: (66 * 365 + 17) * 86400 = 2082844800, added to the clock whenever a creation time
// is taken from it.
constexpr uint64_t SECONDS_1904_TO_1970 = 2082844800ULL;
// The largest duration written into a version 0 header. It stops at 2^31 - 1 although the field
// has 32 bits, so a reader that takes the field as signed sees no negative length. In milliseconds
// that is about 24.8 days, in microseconds about 35.8 minutes.
constexpr uint64_t MAX_32_DURATION = 0x7FFFFFFFULL;
constexpr uint64_t FOUR_GIB = 0x100000000ULL;
constexpr int MP4_ADTS_HEADER = 7;
constexpr int MP4_ADTS_HEADER_WITH_CRC = 9;
constexpr uint32_t AAC_SAMPLES_PER_FRAME = 1024;
// Video tables count in microseconds, the unit of the packet time stamps, so ToTrackUnits passes
// video times through unchanged and no rounding adds up over a long file.
constexpr uint32_t VIDEO_TIMESCALE = 1000000;
constexpr uint32_t MOVIE_TIMESCALE = 1000;
constexpr uint64_t SYNC_INTERVAL_MICROSECONDS = 1000000;

const uint32_t g_adwMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Reads an index file in large steps, so the tables' passes do not read
// record by record from the disk.
class CBufferedReader : public IFileReader {
 public:
  // Keeps a reference, so the file must outlive the reader, and reading starts wherever the file
  // stands now. The file's own position then runs up to 64 KiB ahead of what the caller has
  // received, so direct reads must not be mixed in.
  explicit CBufferedReader(CFileAccess& file) : m_File(file) {}
  int Read(void* pBuffer, int iLength) override {
    auto* pOut = static_cast<uint8_t*>(pBuffer);
    int iDone = 0;
    while (iDone < iLength) {
      if (m_iPos == m_iFill) {
        // End of file and a read error both come back as zero or less. Setting m_iFill to 0 keeps
        // it equal to m_iPos, so a later call tries the file again instead of copying old bytes.
        // The caller gets what was gathered so far, possibly less than it asked for.
        m_iFill = m_File.Read(m_abBuffer, static_cast<int>(sizeof(m_abBuffer)));
        m_iPos = 0;
        if (m_iFill <= 0) {
          m_iFill = 0;
          break;
        }
      }
      const int iTake = std::min(iLength - iDone, m_iFill - m_iPos);
      std::memcpy(pOut + iDone, m_abBuffer + m_iPos, static_cast<size_t>(iTake));
      m_iPos += iTake;
      iDone += iTake;
    }
    return iDone;
  }
  // Seeking is refused because the buffered bytes would no longer match the file position. Code
  // that reads through this class can only go forward, and must not rely on GetPosition.
  bool SetPosition(unsigned long long /*ullPosition*/) override { return false; }
  unsigned long long GetPosition() override { return 0; }

 private:
  CFileAccess& m_File;
  uint8_t m_abBuffer[64 * 1024];
  int m_iPos = 0;
  int m_iFill = 0;
};

// Where the next start code (00 00 01) begins at or after iFrom; iLength
// when there is none.
int FindStartCode(const uint8_t* pData, int iFrom, int iLength) {
  // The search hops from one 01 byte to the next and checks the two bytes before it. Starting two
  // bytes on keeps pData[i - 2] inside the range. For 65 AA 00 00 01 41 searched from 0, the 01 is
  // at 4 and the result is 2.
  int i = iFrom + 2;
  while (i < iLength) {
    const void* pOne = std::memchr(pData + i, 0x01, static_cast<size_t>(iLength - i));
    if (pOne == nullptr) return iLength;
    i = static_cast<int>(static_cast<const uint8_t*>(pOne) - pData);
    if (pData[i - 1] == 0 && pData[i - 2] == 0) return i - 2;
    ++i;
  }
  return iLength;
}

// The start code's length at the start of the buffer: 3, 4 or 0.
int StartCodeLength(const uint8_t* pData, int iLength) {
  if (iLength >= 3 && pData[0] == 0 && pData[1] == 0 && pData[2] == 1) return 3;
  if (iLength >= 4 && pData[0] == 0 && pData[1] == 0 && pData[2] == 0 && pData[3] == 1) return 4;
  return 0;
}

// The ADTS header's length at the start of an audio frame (7, or 9 with
// CRC); 0 when the frame has no ADTS sync.
int AdtsHeaderLength(const uint8_t* pData, int iLength) {
  // The sync is twelve set bits: FF and the high half of the second byte. The lowest bit of that
  // byte is set when there is no CRC, so FF F1 gives 7 and FF F0 gives 9. Fewer than 7 bytes count
  // as no header, and the caller then stores them as they are.
  if (iLength < MP4_ADTS_HEADER || pData[0] != 0xFF || (pData[1] & 0xF0) != 0xF0) return 0;
  return (pData[1] & 0x01) ? MP4_ADTS_HEADER : MP4_ADTS_HEADER_WITH_CRC;
}

}  // namespace

CMP4FileFormatWriter::CMP4FileFormatWriter() { Reset(); }

CMP4FileFormatWriter::~CMP4FileFormatWriter() = default;

// Runs in the constructor and as the last step of Close, so one writer can take the next file. It
// must not run before WriteMoov, which still needs the creation and end times. It covers the state
// of this class; the base resets its own in its Close.
void CMP4FileFormatWriter::Reset() {
  m_bFirstPacketSeen = false;
  m_bHeadersMissing = true;
  m_bWaitingForKeyFrame = true;
  m_ullCreationTime = 0;
  m_ullEndTime = 0;
  m_dwVideoTrackID = 0;
  m_dwAudioTrackID = 0;
  m_dwTrackCount = 0;
  m_bSampleOpen = false;
  m_eSampleChannel = SCT_UNDEFINED;
  m_ullSampleTimestamp = 0;
  m_ullSamplePosition = 0;
  m_dwSampleSize = 0;
  m_dwSampleFlags = 0;
  // Slot 0 is video and slot 1 is audio, as in Write and IsGapTooLong. The flag beside each stamp
  // tells "no packet yet" from a packet stamped 0.
  m_aullLastIn[0] = m_aullLastIn[1] = 0;
  m_abHaveLastIn[0] = m_abHaveLastIn[1] = false;
  m_ullNextSyncTimestamp = 0;
}

int CMP4FileFormatWriter::Write(const void* pData, int iSize) {
  if (pData == nullptr || iSize <= 0) return 0;
  if (m_eCurrentChannelType == SCT_VIDEO || m_eCurrentChannelType == SCT_AUDIO) {
    const int i = m_eCurrentChannelType == SCT_VIDEO ? 0 : 1;
    // Noted on arrival, before the frame may wait in the pending ring, so IsGapTooLong compares
    // with the newest packet even when it is not in the file yet. The largest stamp is kept: after
    // 500 and then 400 it stays 500.
    if (!m_abHaveLastIn[i] || m_ullCurrentTimestamp > m_aullLastIn[i]) m_aullLastIn[i] = m_ullCurrentTimestamp;
    m_abHaveLastIn[i] = true;
  }
  SplitMultiFramePacket(static_cast<const uint8_t*>(pData), iSize);
  // The count says that the packet was taken, not that its bytes are in the file: a frame may
  // reach WriteDelayedPacket during a later Write or at Close. Failed writes show in
  // GetWriteErrors instead.
  return iSize;
}

bool CMP4FileFormatWriter::IsGapTooLong(ESourceChannelType eChannel, uint64_t ullTimestamp) const {
  if (eChannel != SCT_VIDEO && eChannel != SCT_AUDIO) return false;
  const int i = eChannel == SCT_VIDEO ? 0 : 1;
  // A first packet, or one not later than the newest, has no gap; returning here also keeps the
  // unsigned subtraction below from wrapping. Video reaches the limit after about 2147 seconds
  // (35.8 minutes), a 48 kHz audio track after about 12.4 hours.
  if (!m_abHaveLastIn[i] || ullTimestamp <= m_aullLastIn[i]) return false;
  // The box field is unsigned, but common readers (ffmpeg among them) take
  // it as signed and play a delta past 2^31 - 1 as a single unit.
  return ToTrackUnits(eChannel, ullTimestamp - m_aullLastIn[i]) > 0x7FFFFFFFULL;
}

bool CMP4FileFormatWriter::WriteFileHeader() {
  FUNC_STATE_ENTRY("MP4W::WFH");
  const bool bVideo = HasVideo();
  PushAtom("ftyp", false);
  WriteFourCC(bVideo ? "m4v " : "m4a ");
  WriteBE32(0x00000200);
  WriteFourCC("isom");
  WriteFourCC("iso2");
  if (bVideo) WriteFourCC("avc1");
  PopAtom();
  // This box stays open until Close pops it, so all samples land inside it and its start lies at
  // the bottom of the box stack meanwhile. The reserved 8 bytes in front let PopAtom widen the
  // size field without moving any sample.
  const bool bWritten = PushAtom("mdat", true);
  m_bHeadersWritten = bWritten;
  // From its first byte the file can be found and completed after a cut
  // (or, with no picture yet, listed as damaged).
  if (bWritten) WriteOpenFileRecord();
  return bWritten;
}

// ---- Samples ----------------------------------------------------------------------------------

void CMP4FileFormatWriter::WriteDelayedPacket(const uint8_t* pData, int iLength, ESourceChannelType eChannel,
                                              uint64_t ullTimestamp, uint32_t dwFlags) {
  FUNC_STATE_ENTRY("MP4W::WDP");
  if (m_bHeadersMissing) {
    // Asked again on each frame until the headers are there; samples are not held back for them,
    // since the movie box needs them only at Close.
    m_bHeadersMissing = !VerifyMP4HeadersAvailable();
    // Headers that come after the first sample join its open-file record.
    if (!m_bHeadersMissing && m_bFirstPacketSeen) WriteOpenFileRecord();
  }
  if (pData == nullptr || iLength <= 0) return;
  if (eChannel == SCT_VIDEO) {
    ++m_iVideoIn;
    if (m_bWaitingForKeyFrame) {
      // The video track has to start with a picture that decodes on its own, so frames before the
      // first key frame are dropped. Once that wait is over, packets flagged as parameter sets are
      // dropped too, because a player takes those from the "avcC" box.
      if (!(dwFlags & PACKET_KEY_FRAME)) return;
      m_bWaitingForKeyFrame = false;
    } else if (dwFlags & PACKET_PARAMETER_SETS) {
      return;
    }
  } else if (eChannel == SCT_AUDIO) {
    ++m_iAudioIn;
    // With video in the file, sound that comes before the first key frame is dropped. The first
    // stored frame is then that key frame, and both tracks start from its time.
    if (m_bWaitingForKeyFrame && HasVideo()) return;
  } else {
    return;
  }

  int iHeader = 0;
  if (eChannel == SCT_AUDIO) {
    // MP4 stores bare AAC frames, as the "esds" box already carries what the ADTS header says. A
    // frame that is nothing but a header is dropped; one without a header (length 0) is stored
    // whole.
    iHeader = AdtsHeaderLength(pData, iLength);
    if (iHeader >= iLength) return;
  }

  const uint64_t ullFrameDuration =
      static_cast<uint64_t>(eChannel == SCT_VIDEO ? m_iVideoFrameDuration : m_iAACFrameDuration);
  const uint64_t ullEnd = ullTimestamp + ullFrameDuration;
  if (!m_bFirstPacketSeen) {
    // The first stored frame sets the zero point of the file's span. The open-file record is
    // written again here because the one from WriteFileHeader was made before the creation time
    // was known.
    m_bFirstPacketSeen = true;
    m_ullFirstTimestamp = ullTimestamp;
    m_ullCreationTime = static_cast<uint64_t>(std::time(nullptr)) + SECONDS_1904_TO_1970;
    m_ullEndTime = ullEnd;
    WriteOpenFileRecord();
  } else if (ullEnd > m_ullEndTime) {
    // The end is the latest over both channels and does not go back. A picture at 1,000,000 us
    // lasting 40,000 us sets it to 1,040,000; a sound frame at 1,010,000 us lasting 21,333 us ends
    // at 1,031,333 and changes nothing.
    m_ullEndTime = ullEnd;
  }

  if (eChannel == SCT_VIDEO) {
    // The units of one access unit share its time stamp and reach the file
    // back to back: they make one sample.
    const bool bSameAccessUnit =
        m_bSampleOpen && m_eSampleChannel == SCT_VIDEO && m_ullSampleTimestamp == ullTimestamp;
    if (!bSameAccessUnit) {
      // The open sample must be closed first: OpenSample overwrites the very fields its index
      // record is made from. An audio frame closes a picture as well, so a video unit that follows
      // it with the picture's time stamp starts a new sample.
      CloseSample();
      OpenSample(SCT_VIDEO, ullTimestamp, dwFlags);
    } else {
      // The flags of all units are joined, so the sample is marked as a key frame when any one of
      // its units was.
      m_dwSampleFlags |= dwFlags;
    }
    m_dwSampleSize += WriteNalUnits(pData, iLength);
    ++m_iVideoOut;
  } else {
    CloseSample();
    OpenSample(SCT_AUDIO, ullTimestamp, dwFlags);
    const int iPayload = iLength - iHeader;
    m_dwSampleSize += static_cast<uint32_t>(WriteMediaFile(pData + iHeader, iPayload));
    ++m_iAudioOut;
  }
  // A power cut costs at most the last second: the samples and their index
  // records reach the disk once a second of media.
  if (ullTimestamp >= m_ullNextSyncTimestamp) {
    (void)Flush();
    // The interval runs on media time, not on the clock. The limit is 0 after Reset, so the first
    // sample is flushed at once; a frame at 5,000,000 us puts the next flush at 6,000,000. A
    // sample still open gets its index record in CloseSample, and that goes out with a later
    // flush.
    m_ullNextSyncTimestamp = ullTimestamp + SYNC_INTERVAL_MICROSECONDS;
  }
}

void CMP4FileFormatWriter::OpenSample(ESourceChannelType eChannel, uint64_t ullTimestamp, uint32_t dwFlags) {
  m_bSampleOpen = true;
  m_eSampleChannel = eChannel;
  m_ullSampleTimestamp = ullTimestamp;
  // Taken before the first byte is written, so a video sample's position is that of its first
  // length prefix. m_dwSampleSize then grows with each write up to CloseSample.
  m_ullSamplePosition = GetLastMediaFilePosition();
  m_dwSampleSize = 0;
  m_dwSampleFlags = dwFlags;
}

void CMP4FileFormatWriter::CloseSample() {
  if (!m_bSampleOpen) return;
  m_bSampleOpen = false;
  // A sample with no bytes, such as a video packet holding a bare start code, leaves no record, so
  // the tables get no empty entries.
  if (m_dwSampleSize == 0) return;
  // The index is the source of all sample tables. A sample without a record here does not appear
  // in the movie box, even though its bytes lie in "mdat".
  WriteIndexRecordAt(m_eSampleChannel, m_dwSampleFlags, m_ullSamplePosition, m_ullSampleTimestamp, m_dwSampleSize);
  ++m_iFramesWritten;
}

// Turns start-code units into units with a 4-byte length in front. 00 00 00 01 65 AA 00 00 01 41
// BB becomes 00 00 00 02 65 AA 00 00 00 02 41 BB, and 12 is returned. The width of the prefix must
// agree with the length size that the "avcC" header states.
uint32_t CMP4FileFormatWriter::WriteNalUnits(const uint8_t* pData, int iLength) {
  uint32_t dwWritten = 0;
  int iStart = StartCodeLength(pData, iLength);
  if (iStart == 0) {
    // A unit without a start code goes in whole.
    if (WriteBE32(static_cast<uint32_t>(iLength))) dwWritten += 4;
    return dwWritten + static_cast<uint32_t>(WriteMediaFile(pData, iLength));
  }
  while (iStart < iLength) {
    const int iNext = FindStartCode(pData, iStart, iLength);
    int iEnd = iNext;
    // Zero bytes before the next start code (its fourth byte, or trailing
    // zeros) are not part of the unit.
    while (iEnd > iStart && pData[iEnd - 1] == 0) --iEnd;
    if (iEnd > iStart) {
      if (WriteBE32(static_cast<uint32_t>(iEnd - iStart))) dwWritten += 4;
      dwWritten += static_cast<uint32_t>(WriteMediaFile(pData + iStart, iEnd - iStart));
    }
    if (iNext >= iLength) break;
    // Three bytes is right for a 4-byte start code as well: FindStartCode points at its last two
    // zeros, and the zero in front of them was trimmed from the unit before.
    iStart = iNext + 3;
  }
  return dwWritten;
}

void CMP4FileFormatWriter::Close() {
  FUNC_STATE_ENTRY("MP4W::Close");
  if (IsValid()) {
    // The order matters. Waiting frames can still open and extend samples, so they go first; then
    // the last sample is closed, so that its record is in the index before WriteMoov reads it.
    FlushDelayedPackets();
    CloseSample();
    // The tables are read from the index as it stands; its end record is
    // written only once the movie box is on the disk, so an index without
    // one marks a file that was not closed.
    const bool bWhole = PopAtom() && WriteMoov() && m_MediaFile.Flush();
    if (!bWhole) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                      "MP4 file %ls could not be closed whole: it is left to be completed", m_wsBasePath.c_str());
      // CompleteOpenFile takes an index that has an end record for a finished file, so the index
      // is closed here, before the base Close comes to its closing record. The open-file record is
      // kept for the same purpose.
      m_IndexFile.Close();
    }
    // Built before the base Close, which resets the per-file state.
    const std::wstring wsOpenPath = m_wsBasePath + SMP4OpenFileRecord::EXTENSION;
    CFileFormatStreamWriter::Close();
    // The end record is on the disk: the file no longer needs completing.
    if (bWhole) (void)mu::DeleteFilePath(wsOpenPath.c_str());
  } else {
    CFileFormatStreamWriter::Close();
  }
  Reset();
}

// ---- Primitives -------------------------------------------------------------------------------

int CMP4FileFormatWriter::Emit(const void* pData, int iLength) {
  // The box-writing helpers all end here. While WriteMoov has a buffer set, the bytes are appended
  // in memory; otherwise they go to the media file. So PushAtom, PopAtom and the field writers
  // serve both the file header and the movie box.
  if (m_pBoxBuffer == nullptr) return WriteMediaFile(pData, iLength);
  if (iLength <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(pData);
  m_pBoxBuffer->insert(m_pBoxBuffer->end(), p, p + iLength);
  return iLength;
}

uint64_t CMP4FileFormatWriter::Position() {
  // In buffer mode this is the place the next byte will have in the file: with a base of 1000 and
  // 24 bytes collected it is 1024. Nothing else may be written to the media file meanwhile, or
  // these positions no longer hold.
  if (m_pBoxBuffer != nullptr) return m_ullBoxBufferBase + m_pBoxBuffer->size();
  return GetLastMediaFilePosition();
}

bool CMP4FileFormatWriter::WriteByte(uint8_t b) { return Emit(&b, 1) == 1; }

bool CMP4FileFormatWriter::WriteBE16(uint32_t u) {
  uint8_t ab[2];
  mu::IntToTwoBytesBE(u, ab);
  return Emit(ab, 2) == 2;
}

bool CMP4FileFormatWriter::WriteBE24(uint32_t u) {
  uint8_t ab[3] = {static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
  return Emit(ab, 3) == 3;
}

bool CMP4FileFormatWriter::WriteBE32(uint32_t u) {
  uint8_t ab[4];
  mu::IntToFourBytesBE(u, ab);
  return Emit(ab, 4) == 4;
}

bool CMP4FileFormatWriter::WriteBE64(uint64_t u) {
  uint8_t ab[8];
  mu::IntToEightBytesBE(u, ab);
  return Emit(ab, 8) == 8;
}

bool CMP4FileFormatWriter::WriteFourCC(const char* szType) { return Emit(szType, 4) == 4; }

bool CMP4FileFormatWriter::WriteZeros(int iCount) {
  static const uint8_t abZeros[64] = {};
  bool bAll = true;
  while (iCount > 0) {
    const int iStep = std::min(iCount, static_cast<int>(sizeof(abZeros)));
    // Emit stands to the left of the &&, so the remaining zeros are still written after a short
    // write; the result remembers the failure.
    bAll = Emit(abZeros, iStep) == iStep && bAll;
    iCount -= iStep;
  }
  return bAll;
}

bool CMP4FileFormatWriter::PushAtom(const char* szType, bool bReserve) {
  if (bReserve) {
    // Room for a 64-bit size, should the box outgrow 32 bits.
    WriteBE32(8);
    WriteFourCC("free");
  }
  // Taken after the reserved "free" box, so it points at the size field of the box itself. The
  // size is 0 until PopAtom patches it. Boxes must be closed in reverse order of opening, and a
  // push that fails leaves the stack as it was.
  const uint64_t ullStart = Position();
  if (!WriteBE32(0) || !WriteFourCC(szType)) return false;
  m_vBoxStack.push_back(ullStart);
  return true;
}

bool CMP4FileFormatWriter::PopAtom() {
  if (m_vBoxStack.empty()) return false;
  const uint64_t ullStart = m_vBoxStack.back();
  m_vBoxStack.pop_back();
  const uint64_t ullEnd = Position();
  const uint64_t ullSize = ullEnd - ullStart;
  if (m_pBoxBuffer != nullptr && ullStart >= m_ullBoxBufferBase) {
    // A box built in memory: its size is patched there.
    if (ullSize > 0xFFFFFFFFULL) return false;
    mu::IntToFourBytesBE(static_cast<uint32_t>(ullSize), m_pBoxBuffer->data() + (ullStart - m_ullBoxBufferBase));
    return true;
  }
  if (ullSize <= 0xFFFFFFFFULL) {
    SetMediaFilePosition(ullStart);
    WriteBE32(static_cast<uint32_t>(ullSize));
    // Back to the end, because the next write has to append and not run over the data behind the
    // patched header.
    SetMediaFilePosition(ullEnd);
    return true;
  }
  if (ullStart <= 7) return false;
  // A 16-byte large-size header takes the place of the reserved "free" box
  // and the 8-byte header.
  char acType[4] = {};
  // The type is read back first, as the new header overwrites it. With the box at 36, "free" lies
  // at 28 to 35 and the old header at 36 to 43; the 16-byte header fills 28 to 43. The data still
  // starts at 44, so positions already in the index hold. The size grows by 8 because the box now
  // starts 8 bytes earlier.
  SetMediaFilePosition(ullStart + 4);
  ReadMediaFile(acType, 4);
  SetMediaFilePosition(ullStart - 8);
  WriteBE32(1);
  WriteMediaFile(acType, 4);
  WriteBE64(ullSize + 8);
  SetMediaFilePosition(ullEnd);
  return true;
}

// The full size of a descriptor: one tag byte, a length of seven bits per byte, then the body. A
// body of 127 gives 129, a body of 200 needs two length bytes and gives 203. Outer descriptors
// need this sum beforehand, since their length is written ahead of their children.
unsigned CMP4FileFormatWriter::descrLength(unsigned uBody) {
  unsigned uBytes = 1;
  if (uBody >= (1u << 28)) {
    uBytes = 5;
  } else if (uBody >= (1u << 21)) {
    uBytes = 4;
  } else if (uBody >= (1u << 14)) {
    uBytes = 3;
  } else if (uBody >= (1u << 7)) {
    uBytes = 2;
  }
  return 1 + uBytes + uBody;
}

void CMP4FileFormatWriter::WriteDescr(uint8_t bTag, unsigned uBody) {
  WriteByte(bTag);
  const unsigned uBytes = descrLength(uBody) - 1 - uBody;
  // Highest seven bits first, with the top bit set on each byte but the last: 200 is written as 81
  // 48. The body is the caller's task and must have exactly uBody bytes.
  for (int i = static_cast<int>(uBytes) - 1; i > 0; --i) WriteByte(static_cast<uint8_t>(((uBody >> (7 * i)) & 0x7F) | 0x80));
  WriteByte(static_cast<uint8_t>(uBody & 0x7F));
}

// ---- Movie box --------------------------------------------------------------------------------

uint32_t CMP4FileFormatWriter::GetTrackID(ESourceChannelType eChannel) const {
  if (eChannel == SCT_VIDEO) return m_dwVideoTrackID;
  if (eChannel == SCT_AUDIO) return m_dwAudioTrackID;
  return 0;
}

uint64_t CMP4FileFormatWriter::GetSpanMicroseconds() const {
  // Zero when no sample was stored, or when the end does not lie after the first time stamp.
  return m_ullEndTime > m_ullFirstTimestamp ? m_ullEndTime - m_ullFirstTimestamp : 0;
}

uint64_t CMP4FileFormatWriter::ToTrackUnits(ESourceChannelType eChannel, uint64_t ullMicroseconds) const {
  // Audio without a known sample rate stays in microseconds. WriteMDHD makes the same choice for
  // the timescale, and the two must agree or the track plays at the wrong speed.
  if (eChannel != SCT_AUDIO || m_AudioAttributes.m_iSampleRate <= 0) return ullMicroseconds;
  // Rounded, not truncated: 21,333 us of a 48 kHz stream are 1024 samples.
  return static_cast<uint64_t>(
      std::llround(static_cast<double>(ullMicroseconds) * m_AudioAttributes.m_iSampleRate / 1000000.0));
}

uint64_t CMP4FileFormatWriter::LastSampleDuration(ESourceChannelType eChannel) const {
  if (eChannel == SCT_AUDIO) {
    // One AAC frame is 1024 samples, which is also its duration when the timescale is the sample
    // rate. The other returns are in microseconds and can be 0 when no frame duration is known;
    // WriteSTTS has a fallback for that.
    if (m_AudioAttributes.m_iSampleRate > 0) return AAC_SAMPLES_PER_FRAME;
    return static_cast<uint64_t>(m_iAACFrameDuration);
  }
  return static_cast<uint64_t>(m_iVideoFrameDuration);
}

bool CMP4FileFormatWriter::WriteMoov() {
  FUNC_STATE_ENTRY("MP4W::WMoov");
  m_dwTrackCount = 0;
  // Track IDs start at 1, video first, and a channel that is not there keeps 0. With both channels
  // the IDs are 1 and 2, and the movie header names 3 as the next free one.
  m_dwVideoTrackID = HasVideo() ? ++m_dwTrackCount : 0;
  m_dwAudioTrackID = HasAudio() ? ++m_dwTrackCount : 0;
  // The box is built in memory and written in a few large writes: a close
  // is then over in moments, not one system call per integer.
  std::vector<uint8_t> vMoov;
  // The media file must stand at its end here, with "mdat" already closed. PopAtom uses this base
  // to tell boxes in memory from boxes in the file, and WriteSTCO uses it to choose the width of
  // its offsets.
  m_ullBoxBufferBase = GetLastMediaFilePosition();
  m_pBoxBuffer = &vMoov;
  const size_t nDepth = m_vBoxStack.size();
  PushAtom("moov", false);
  WriteMVHD();
  if (HasVideo()) WriteTrak(SCT_VIDEO);
  if (HasAudio()) WriteTrak(SCT_AUDIO);
  // The depth check catches a nested box that was pushed but not popped, or popped twice. The
  // buffer pointer is cleared before any return, since it points to a local vector and later
  // writes have to reach the file.
  const bool bBuilt = PopAtom() && m_vBoxStack.size() == nDepth;
  m_pBoxBuffer = nullptr;
  m_vBoxStack.resize(std::min(m_vBoxStack.size(), nDepth));
  if (!bBuilt) return false;
  constexpr size_t MOOV_WRITE_STEP = 1u << 20;
  for (size_t u = 0; u < vMoov.size(); u += MOOV_WRITE_STEP) {
    const int iStep = static_cast<int>(std::min(MOOV_WRITE_STEP, vMoov.size() - u));
    if (WriteMediaFile(vMoov.data() + u, iStep) != iStep) return false;
  }
  return true;
}

void CMP4FileFormatWriter::WriteMVHD() {
  const uint64_t ullDuration = GetSpanMicroseconds() / 1000;
  // Version 1 has 64-bit times. 30 days are 2,592,000,000 ms, above the limit, and so take it. The
  // version byte must match the widths written below, or a reader misplaces every field after
  // them.
  const bool bLong = ullDuration > MAX_32_DURATION;
  PushAtom("mvhd", false);
  WriteByte(bLong ? 1 : 0);
  WriteBE24(0);
  if (bLong) {
    WriteBE64(m_ullCreationTime);
    WriteBE64(m_ullCreationTime);
    WriteBE32(MOVIE_TIMESCALE);
    WriteBE64(ullDuration);
  } else {
    WriteBE32(static_cast<uint32_t>(m_ullCreationTime));
    WriteBE32(static_cast<uint32_t>(m_ullCreationTime));
    WriteBE32(MOVIE_TIMESCALE);
    WriteBE32(static_cast<uint32_t>(ullDuration));
  }
  WriteBE32(0x00010000);
  WriteBE16(0x0100);
  WriteZeros(2 + 8);
  for (uint32_t dw : g_adwMatrix) WriteBE32(dw);
  WriteZeros(24);
  WriteBE32(m_dwTrackCount + 1);
  PopAtom();
}

void CMP4FileFormatWriter::WriteTrak(ESourceChannelType eChannel) {
  PushAtom("trak", false);
  WriteTKHD(eChannel);
  WriteMDIA(eChannel);
  PopAtom();
}

void CMP4FileFormatWriter::WriteTKHD(ESourceChannelType eChannel) {
  // A track header counts in the movie's timescale (milliseconds), not in the track's own units.
  // Both tracks get the span of the whole file.
  const uint64_t ullDuration = GetSpanMicroseconds() / 1000;
  const bool bLong = ullDuration > MAX_32_DURATION;
  PushAtom("tkhd", false);
  WriteByte(bLong ? 1 : 0);
  WriteBE24(0x00000F);
  if (bLong) {
    WriteBE64(m_ullCreationTime);
    WriteBE64(m_ullCreationTime);
  } else {
    WriteBE32(static_cast<uint32_t>(m_ullCreationTime));
    WriteBE32(static_cast<uint32_t>(m_ullCreationTime));
  }
  WriteBE32(GetTrackID(eChannel));
  WriteBE32(0);
  if (bLong) {
    WriteBE64(ullDuration);
  } else {
    WriteBE32(static_cast<uint32_t>(ullDuration));
  }
  WriteZeros(8);
  WriteBE16(0);
  WriteBE16(0);
  WriteBE16(eChannel == SCT_AUDIO ? 0x0100 : 0);
  WriteBE16(0);
  for (uint32_t dw : g_adwMatrix) WriteBE32(dw);
  if (eChannel == SCT_VIDEO) {
    uint32_t dwWidth = static_cast<uint32_t>(m_VideoAttributes.m_ImageSize.m_iWidth);
    uint32_t dwHeight = static_cast<uint32_t>(m_VideoAttributes.m_ImageSize.m_iHeight);
    // Narrow or wide pictures (half or double lines) are shown at their
    // real proportions. Without both sides there is no proportion to keep.
    if (m_VideoAttributes.m_ImageSize.m_iWidth > 0 && m_VideoAttributes.m_ImageSize.m_iHeight > 0) {
      // A 704 x 288 picture has a ratio of 2.44; one step halves it to 1.22 and doubles the
      // height, so it is shown as 704 x 576. This changes the display size alone:
      // WriteVideoDescription keeps the coded size.
      double dRatio = static_cast<double>(dwWidth) / static_cast<double>(dwHeight);
      while (dRatio > 2.0) {
        dRatio /= 2.0;
        dwHeight *= 2;
      }
      while (dRatio < 0.5) {
        dRatio *= 2.0;
        dwWidth *= 2;
      }
    }
    // Width and height are 16.16 fixed-point numbers, so 704 is written as 0x02C00000.
    WriteBE32(dwWidth << 16);
    WriteBE32(dwHeight << 16);
  } else {
    WriteBE32(0);
    WriteBE32(0);
  }
  PopAtom();
}

void CMP4FileFormatWriter::WriteMDIA(ESourceChannelType eChannel) {
  PushAtom("mdia", false);
  WriteMDHD(eChannel);
  WriteHDLR(eChannel);
  WriteMINF(eChannel);
  PopAtom();
}

void CMP4FileFormatWriter::WriteMDHD(ESourceChannelType eChannel) {
  uint32_t dwTimescale = VIDEO_TIMESCALE;
  if (eChannel == SCT_AUDIO && m_AudioAttributes.m_iSampleRate > 0) {
    dwTimescale = static_cast<uint32_t>(m_AudioAttributes.m_iSampleRate);
  }
  // Here the duration is in the track's own units. An hour of video is 3,600,000,000 us and takes
  // version 1, while the movie header, counting milliseconds, stays at version 0 for the same
  // file.
  const uint64_t ullDuration = ToTrackUnits(eChannel, GetSpanMicroseconds());
  const bool bLong = ullDuration > MAX_32_DURATION;
  PushAtom("mdhd", false);
  WriteByte(bLong ? 1 : 0);
  WriteBE24(0);
  if (bLong) {
    WriteBE64(m_ullCreationTime);
    WriteBE64(m_ullCreationTime);
    WriteBE32(dwTimescale);
    WriteBE64(ullDuration);
  } else {
    WriteBE32(static_cast<uint32_t>(m_ullCreationTime));
    WriteBE32(static_cast<uint32_t>(m_ullCreationTime));
    WriteBE32(dwTimescale);
    WriteBE32(static_cast<uint32_t>(ullDuration));
  }
  WriteBE16(0x55C4);
  WriteBE16(0);
  PopAtom();
}

void CMP4FileFormatWriter::WriteHDLR(ESourceChannelType eChannel) {
  if (eChannel != SCT_VIDEO && eChannel != SCT_AUDIO) return;
  const bool bVideo = eChannel == SCT_VIDEO;
  PushAtom("hdlr", false);
  WriteBE32(0);
  WriteFourCC("mhlr");
  WriteFourCC(bVideo ? "vide" : "soun");
  WriteZeros(12);
  const char* szName = bVideo ? "VideoHandler" : "SoundHandler";
  // The extra byte is the terminating zero that the name field needs: "VideoHandler" is written as
  // 13 bytes.
  Emit(szName, static_cast<int>(std::strlen(szName)) + 1);
  PopAtom();
}

void CMP4FileFormatWriter::WriteMINF(ESourceChannelType eChannel) {
  PushAtom("minf", false);
  if (eChannel == SCT_VIDEO) {
    PushAtom("vmhd", false);
    WriteBE32(0x00000001);
    WriteZeros(8);
    PopAtom();
  } else {
    PushAtom("smhd", false);
    WriteBE32(0);
    WriteZeros(4);
    PopAtom();
  }
  PushAtom("dinf", false);
  PushAtom("dref", false);
  WriteBE32(0);
  WriteBE32(1);
  // The one data reference, written by hand as a 12-byte box. Its flag 1 says that the media lies
  // in this same file, so no location string follows.
  WriteBE32(12);
  WriteFourCC("url ");
  WriteBE32(0x00000001);
  PopAtom();
  PopAtom();
  WriteSTBL(eChannel);
  PopAtom();
}

void CMP4FileFormatWriter::WriteSTBL(ESourceChannelType eChannel) {
  PushAtom("stbl", false);
  WriteSTSD(eChannel);
  WriteSTTS(eChannel);
  // Only video gets a key-frame table: without one a reader takes all samples as starting points,
  // which suits AAC frames. The tables are each filled by a separate pass over the index in the
  // same order, so entry n means the same sample in all of them.
  if (eChannel == SCT_VIDEO) {
    WriteSTSS(eChannel);
    WriteCTTS(eChannel);
  }
  WriteSTSC(eChannel);
  WriteSTSZ(eChannel);
  WriteSTCO(eChannel);
  PopAtom();
}

void CMP4FileFormatWriter::WriteSTSD(ESourceChannelType eChannel) {
  PushAtom("stsd", false);
  WriteBE32(0);
  WriteBE32(1);
  if (eChannel == SCT_VIDEO) {
    WriteVideoDescription();
  } else {
    WriteAudioDescription();
  }
  PopAtom();
}

void CMP4FileFormatWriter::WriteVideoDescription() {
  PushAtom("avc1", false);
  WriteZeros(6);
  WriteBE16(1);
  WriteBE16(0);
  WriteBE16(0);
  WriteZeros(12);
  WriteBE16(static_cast<uint32_t>(m_VideoAttributes.m_ImageSize.m_iWidth));
  WriteBE16(static_cast<uint32_t>(m_VideoAttributes.m_ImageSize.m_iHeight));
  WriteBE32(0x00480000);
  WriteBE32(0x00480000);
  WriteBE32(0);
  WriteBE16(1);
  WriteZeros(32);
  WriteBE16(0x0018);
  WriteBE16(0xFFFF);
  PushAtom("avcC", false);
  // These bytes are the box's payload as it stands. They come from the header source while
  // recording, and from the source's movie box or the open-file record when a file is completed.
  if (m_iMP4VideoHeaderSize > 0) Emit(m_MP4VideoHeader.m_pData, m_iMP4VideoHeaderSize);
  PopAtom();
  PopAtom();
}

void CMP4FileFormatWriter::WriteAudioDescription() {
  // The channel count the channel really has; a channel that does not say
  // is taken as stereo.
  const int iChannels = m_AudioAttributes.m_iNumberOfChannels > 0 ? m_AudioAttributes.m_iNumberOfChannels : 2;
  PushAtom("mp4a", false);
  WriteZeros(6);
  WriteBE16(1);
  WriteZeros(8);
  WriteBE16(static_cast<uint32_t>(iChannels));
  WriteBE16(16);
  WriteBE16(0);
  WriteBE16(0);
  WriteBE16(static_cast<uint32_t>(m_AudioAttributes.m_iSampleRate));
  WriteBE16(0);
  WriteESDS();
  PopAtom();
}

void CMP4FileFormatWriter::WriteESDS() {
  // Sizes are worked out from the inside. A 2-byte configuration makes a descriptor of 4, a
  // decoder configuration body of 13 + 4 = 17, which takes 19 with its tag and length, and an
  // outer body of 3 + 19 + 3 = 25. The last 3 are the closing descriptor, tag 6. A field added
  // below must be added here too.
  const unsigned uSpecific = m_iMP4AudioHeaderSize > 0 ? static_cast<unsigned>(m_iMP4AudioHeaderSize) : 0;
  const unsigned uSpecificDescr = uSpecific > 0 ? descrLength(uSpecific) : 0;
  const unsigned uDecoderConfig = 13 + uSpecificDescr;
  const unsigned uES = 3 + descrLength(uDecoderConfig) + 3;
  const uint32_t dwBitrate = static_cast<uint32_t>(m_AudioAttributes.m_iBitrate > 0 ? m_AudioAttributes.m_iBitrate : 0);
  PushAtom("esds", false);
  WriteBE32(0);
  WriteDescr(0x03, uES);
  WriteBE16(m_dwAudioTrackID);
  WriteByte(0);
  WriteDescr(0x04, uDecoderConfig);
  WriteByte(0x40);
  WriteByte(0x15);
  // The decoder buffer size is given as one second of the stream, in bytes, and held to the 24
  // bits of the field: 128,000 bit/s gives 16,000.
  WriteBE24(std::min<uint32_t>(dwBitrate / 8, 0xFFFFFF));
  WriteBE32(dwBitrate);
  WriteBE32(0);
  if (uSpecific > 0) {
    WriteDescr(0x05, uSpecific);
    Emit(m_MP4AudioHeader.m_pData, static_cast<int>(uSpecific));
  }
  WriteDescr(0x06, 1);
  WriteByte(0x02);
  PopAtom();
}

bool CMP4FileFormatWriter::VisitTrackSamples(ESourceChannelType eChannel, FSampleVisitor fnVisit, void* pContext) {
  // Each pass opens the index by its path through an object of its own, so the writing object's
  // position is not touched. Samples come in file order, without the other channel's. The pass
  // ends at the first record that cannot be read; false means that no sample was visited.
  CFileAccess index;
  if (!index.Open(GetIndexPath().c_str(), CFileAccess::FM_ReadOnly)) return false;
  CBufferedReader reader(index);
  SMediaFileIndexRecord record;
  if (!record.ReadVersion(reader)) return false;
  while (record.ReadFromFile(reader)) {
    if (record.m_iChannelType != eChannel) continue;
    fnVisit(pContext, STrackSample{record.m_ullTimeOffset, record.m_ullFilePosition, record.m_dwSize,
                                   record.m_dwFlags});
  }
  return true;
}

void CMP4FileFormatWriter::WriteSTTS(ESourceChannelType eChannel) {
  struct SContext {
    const CMP4FileFormatWriter* pWriter;
    ESourceChannelType eChannel;
    std::vector<STTSEntry> vRuns;
    bool bHavePrevious = false;
    uint64_t ullPrevious = 0;
    uint64_t ullLastDelta = 0;
    static void Add(std::vector<STTSEntry>& vRuns, uint64_t ullDelta) {
      // Equal neighbours share one entry: 40000, 40000, 33000 become {2, 40000} and {1, 33000}. A
      // delta beyond 32 bits is held at the largest value, not cut to its low bits.
      const uint32_t dwDelta = static_cast<uint32_t>(std::min<uint64_t>(ullDelta, 0xFFFFFFFFULL));
      if (!vRuns.empty() && vRuns.back().dwDelta == dwDelta) {
        ++vRuns.back().dwCount;
      } else {
        vRuns.push_back(STTSEntry{1, dwDelta});
      }
    }
  } context{this, eChannel, {}};
  const bool bRead = VisitTrackSamples(
      eChannel,
      [](void* pContext, const STrackSample& sample) {
        auto& ctx = *static_cast<SContext*>(pContext);
        if (ctx.bHavePrevious) {
          // Table deltas are unsigned, so a sample stamped earlier than the one before counts as
          // 0. The next delta is still measured from that earlier stamp.
          const uint64_t ullMicros = sample.ullTime > ctx.ullPrevious ? sample.ullTime - ctx.ullPrevious : 0;
          ctx.ullLastDelta = ctx.pWriter->ToTrackUnits(ctx.eChannel, ullMicros);
          SContext::Add(ctx.vRuns, ctx.ullLastDelta);
        }
        ctx.bHavePrevious = true;
        ctx.ullPrevious = sample.ullTime;
      },
      &context);
  // The last sample lasts one frame of its channel, so the table covers
  // every sample.
  if (bRead && context.bHavePrevious) {
    // A delta is known only once the next sample arrives, so n samples have given n - 1 of them so
    // far. Without a known frame duration the last sample repeats the delta before it; a lone
    // sample then gets 0.
    uint64_t ullLast = LastSampleDuration(eChannel);
    if (ullLast == 0) ullLast = context.ullLastDelta;
    SContext::Add(context.vRuns, ullLast);
  }
  PushAtom("stts", false);
  WriteBE32(0);
  WriteBE32(static_cast<uint32_t>(context.vRuns.size()));
  for (const STTSEntry& entry : context.vRuns) {
    WriteBE32(entry.dwCount);
    WriteBE32(entry.dwDelta);
  }
  PopAtom();
}

void CMP4FileFormatWriter::WriteSTSS(ESourceChannelType eChannel) {
  struct SContext {
    uint32_t dwNumber = 0;
    std::vector<uint32_t> vKeys;
  } context;
  VisitTrackSamples(
      eChannel,
      [](void* pContext, const STrackSample& sample) {
        auto& ctx = *static_cast<SContext*>(pContext);
        // Sample numbers start at 1, so the count goes up before the flag is tested. Key frames in
        // the first and 26th places give 1 and 26.
        ++ctx.dwNumber;
        if (sample.dwFlags & SMediaFileIndexRecord::MFIR_KEY_FRAME) ctx.vKeys.push_back(ctx.dwNumber);
      },
      &context);
  PushAtom("stss", false);
  WriteBE32(0);
  WriteBE32(static_cast<uint32_t>(context.vKeys.size()));
  for (uint32_t dw : context.vKeys) WriteBE32(dw);
  PopAtom();
}

void CMP4FileFormatWriter::WriteCTTS(ESourceChannelType eChannel) {
  uint32_t dwCount = 0;
  VisitTrackSamples(
      eChannel, [](void* pContext, const STrackSample&) { ++*static_cast<uint32_t*>(pContext); }, &dwCount);
  PushAtom("ctts", false);
  WriteBE32(0);
  // A single run with offset 0 covers all the samples: pictures are shown in the order in which
  // they are stored.
  WriteBE32(1);
  WriteBE32(dwCount);
  WriteBE32(0);
  PopAtom();
}

void CMP4FileFormatWriter::WriteSTSC(ESourceChannelType /*eChannel*/) {
  PushAtom("stsc", false);
  WriteBE32(0);
  // One entry is enough: from chunk 1 on, each chunk holds one sample with description 1.
  // WriteSTCO relies on this, listing one offset per sample, so the two must be changed together.
  WriteBE32(1);
  WriteBE32(1);
  WriteBE32(1);
  WriteBE32(1);
  PopAtom();
}

void CMP4FileFormatWriter::WriteSTSZ(ESourceChannelType eChannel) {
  std::vector<uint32_t> vSizes;
  VisitTrackSamples(
      eChannel,
      [](void* pContext, const STrackSample& sample) {
        static_cast<std::vector<uint32_t>*>(pContext)->push_back(sample.dwSize);
      },
      &vSizes);
  PushAtom("stsz", false);
  WriteBE32(0);
  // This 0 says that the samples differ in size, so a list of sizes follows the count.
  WriteBE32(0);
  WriteBE32(static_cast<uint32_t>(vSizes.size()));
  for (uint32_t dw : vSizes) WriteBE32(dw);
  PopAtom();
}

void CMP4FileFormatWriter::WriteSTCO(ESourceChannelType eChannel) {
  std::vector<uint64_t> vOffsets;
  VisitTrackSamples(
      eChannel,
      [](void* pContext, const STrackSample& sample) {
        static_cast<std::vector<uint64_t>*>(pContext)->push_back(sample.ullPosition);
      },
      &vOffsets);
  // The position is now inside the movie box, behind all the media data. If it is not above 4 GiB,
  // no sample offset needs more than 32 bits. The choice holds for the whole table, since "stco"
  // and "co64" differ in entry width.
  const bool bLarge = Position() > FOUR_GIB;
  PushAtom(bLarge ? "co64" : "stco", false);
  WriteBE32(0);
  WriteBE32(static_cast<uint32_t>(vOffsets.size()));
  for (uint64_t ull : vOffsets) {
    if (bLarge) {
      WriteBE64(ull);
    } else {
      WriteBE32(static_cast<uint32_t>(ull));
    }
  }
  PopAtom();
}

// ---- Completing a copied file -----------------------------------------------------------------

namespace {

uint64_t ReadBE(const uint8_t* p, int iBytes) {
  uint64_t u = 0;
  for (int i = 0; i < iBytes; ++i) u = (u << 8) | p[i];
  return u;
}

// The "moov" box of an MP4 file, read whole (it is small beside the media).
bool ReadMovieBox(const std::wstring& wsPath, std::vector<uint8_t>& vMoov) {
  CFileAccess file;
  if (!file.Open(wsPath.c_str(), CFileAccess::FM_ReadOnly)) return false;
  const uint64_t ullSize = file.GetSize();
  uint64_t ullPos = 0;
  while (ullPos + 8 <= ullSize) {
    uint8_t ab[16];
    // Walks the top-level boxes by their sizes, so a large "mdat" is jumped over and not read.
    if (!file.SetPosition(ullPos) || file.Read(ab, 16) < 8) return false;
    uint64_t ullBox = ReadBE(ab, 4);
    // A size field of 1 means that the real size follows the type as 64 bits, the form PopAtom
    // writes for a large "mdat".
    if (ullBox == 1) ullBox = ReadBE(ab + 8, 8);
    // A size below 8 would leave the walk on the spot or inside a header, and one past the end of
    // the file would point nowhere. Either ends the search without a result.
    if (ullBox < 8 || ullBox > ullSize - ullPos) return false;
    if (std::memcmp(ab + 4, "moov", 4) == 0) {
      // The size is checked before memory is taken for it: a movie box above 16 MiB is refused.
      if (ullBox > (16u << 20)) return false;
      vMoov.resize(static_cast<size_t>(ullBox));
      return file.SetPosition(ullPos) && file.Read(vMoov.data(), static_cast<int>(ullBox)) == static_cast<int>(ullBox);
    }
    ullPos += ullBox;
  }
  return false;
}

// The payload of the first box of that type anywhere in the bytes.
bool FindNestedBox(const std::vector<uint8_t>& v, const char* szType, size_t& uPayload, size_t& uLength) {
  // Tries each byte position instead of following the nesting, starting at 4 because the size
  // stands in front of the type. A chance match is passed over unless its size is at least 8 and
  // fits in the buffer. The results are offsets into v.
  for (size_t i = 4; i + 4 <= v.size(); ++i) {
    if (std::memcmp(&v[i], szType, 4) != 0) continue;
    const size_t uBox = static_cast<size_t>(ReadBE(&v[i - 4], 4));
    if (uBox < 8 || uBox > v.size() - (i - 4)) continue;
    uPayload = i + 4;
    uLength = uBox - 8;
    return true;
  }
  return false;
}

// The DecoderSpecificInfo (tag 5) of an "esds" payload.
bool FindAudioSpecificConfig(const uint8_t* p, size_t uLength, size_t& uAt, size_t& uSize) {
  size_t i = 4;  // version and flags
  while (i < uLength) {
    const uint8_t bTag = p[i++];
    size_t uBody = 0;
    // The reverse of WriteDescr: seven bits per byte until one has its top bit clear, four bytes
    // at most. 81 48 gives 200.
    for (int k = 0; k < 4 && i < uLength; ++k) {
      const uint8_t b = p[i++];
      uBody = (uBody << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (bTag == 0x05) {
      if (uBody > uLength - i) return false;
      uAt = i;
      uSize = uBody;
      return true;
    }
    // Tags 3 and 4 hold other descriptors, so only their own fixed fields are stepped over and the
    // loop goes on with their children. Other tags are skipped whole by their length.
    if (bTag == 0x03) {
      i += 3;  // ES_ID and flags; the children follow
    } else if (bTag == 0x04) {
      i += 13;  // object type, stream type, buffer size, bit rates
    } else {
      if (uBody > uLength - i) return false;
      i += uBody;
    }
  }
  return false;
}

}  // namespace

bool CMP4FileFormatWriter::CompleteCopiedFile(const std::wstring& wsMediaPath, const std::wstring& wsIndexPath,
                                              const std::wstring& wsSourcePath, bool bVideo, bool bAudio,
                                              const SVideoChannelAttributes& video,
                                              const SAudioChannelAttributes& audio) {
  FUNC_STATE_ENTRY("MP4W::CCF");
  std::vector<uint8_t> vMoov;
  // The decoder configuration is taken from the source's movie box, so the copied samples must
  // come from the same encoding. The media file is opened after that, so a source without it
  // leaves the copy untouched.
  if (!ReadMovieBox(wsSourcePath, vMoov)) return false;
  CStaticStickyImpl<CMP4FileFormatWriter> writer;
  writer.SetChannels(0, bAudio ? 0 : -1, bVideo ? 0 : -1);
  writer.m_VideoAttributes = video;
  writer.m_AudioAttributes = audio;
  size_t uAt = 0, uLength = 0;
  if (bVideo) {
    if (!FindNestedBox(vMoov, "avcC", uAt, uLength) ||
        !writer.m_MP4VideoHeader.AssignData(&vMoov[uAt], static_cast<unsigned int>(uLength))) {
      return false;
    }
    writer.m_iMP4VideoHeaderSize = static_cast<int>(uLength);
  }
  if (bAudio) {
    size_t uConfig = 0, uConfigSize = 0;
    if (!FindNestedBox(vMoov, "esds", uAt, uLength) ||
        !FindAudioSpecificConfig(&vMoov[uAt], uLength, uConfig, uConfigSize) ||
        !writer.m_MP4AudioHeader.AssignData(&vMoov[uAt + uConfig], static_cast<unsigned int>(uConfigSize))) {
      return false;
    }
    writer.m_iMP4AudioHeaderSize = static_cast<int>(uConfigSize);
  }
  (void)writer.Prepare();
  writer.m_ullCreationTime = static_cast<uint64_t>(std::time(nullptr)) + SECONDS_1904_TO_1970;
  if (!writer.m_MediaFile.Open(wsMediaPath.c_str(), CFileAccess::FM_ReadWriteExisting)) return false;
  writer.m_wsIndexPath = wsIndexPath;
  // The copied header ends with the "mdat" header, 8 bytes or 16 when the
  // source grew past 4 GiB; either way it becomes "free" and an 8-byte one.
  uint8_t abHead[64];
  const int iHead = writer.m_MediaFile.Read(abHead, sizeof(abHead));
  int iMdat = -1;
  for (int i = 4; i + 4 <= iHead; ++i) {
    if (std::memcmp(abHead + i, "mdat", 4) == 0) {
      iMdat = i - 4;
      break;
    }
  }
  if (iMdat < 0) {
    writer.m_MediaFile.Close();
    return false;
  }
  // The place of the size field, the same value PushAtom puts on the stack.
  uint64_t ullMdat = static_cast<uint64_t>(iMdat);
  if (ReadBE(abHead + iMdat, 4) == 1) {
    writer.SetMediaFilePosition(ullMdat);
    // The 16 bytes of the large header become two 8-byte ones, so the samples stay where they are
    // and the positions in the index still hold. PopAtom can join them again if the copy, too,
    // outgrows 32 bits.
    writer.WriteBE32(8);
    writer.WriteFourCC("free");
    ullMdat += 8;
    writer.WriteBE32(0);
    writer.WriteFourCC("mdat");
  }
  const bool bDone = writer.CloseFromIndex(ullMdat);
  writer.m_MediaFile.Close();
  return bDone;
}

// ---- Files left open --------------------------------------------------------------------------

void CMP4FileFormatWriter::WriteOpenFileRecord() {
  // Collects what WriteMoov needs and cannot get from the media file or the index. It is saved
  // after the file header, at the first sample, when the creation time is known, and again if the
  // decoder headers arrive later. A header not there yet stays empty, and CompleteOpenFile refuses
  // a file whose channel lacks one.
  SMP4OpenFileRecord record;
  record.m_bVideo = HasVideo();
  record.m_bAudio = HasAudio();
  record.m_iWidth = m_VideoAttributes.m_ImageSize.m_iWidth;
  record.m_iHeight = m_VideoAttributes.m_ImageSize.m_iHeight;
  record.m_iFrameRate = m_VideoAttributes.m_iFrameRate;
  record.m_iSampleRate = m_AudioAttributes.m_iSampleRate;
  record.m_iAudioChannels = m_AudioAttributes.m_iNumberOfChannels;
  record.m_iAudioBitrate = m_AudioAttributes.m_iBitrate;
  record.m_ullCreationTime = m_ullCreationTime;
  if (m_iMP4VideoHeaderSize > 0) {
    record.m_sVideoHeader.assign(reinterpret_cast<const char*>(m_MP4VideoHeader.m_pData),
                                 static_cast<size_t>(m_iMP4VideoHeaderSize));
  }
  if (m_iMP4AudioHeaderSize > 0) {
    record.m_sAudioHeader.assign(reinterpret_cast<const char*>(m_MP4AudioHeader.m_pData),
                                 static_cast<size_t>(m_iMP4AudioHeaderSize));
  }
  const std::string sBytes = record.ToBytes();
  // Written beside and renamed into place, so a cut leaves the old record
  // or the new one, never half of one.
  const std::wstring wsPath = m_wsBasePath + SMP4OpenFileRecord::EXTENSION;
  const std::wstring wsNew = wsPath + L".new";
  CFileAccess file;
  const bool bWritten = file.Open(wsNew.c_str(), CFileAccess::FM_CreateOrTruncate) &&
                        file.Write(sBytes.data(), static_cast<int>(sBytes.size())) == static_cast<int>(sBytes.size()) &&
                        file.Flush();
  file.Close();
  // A failure is only logged: recording goes on, and a normal Close does not read this record.
  if (!bWritten || !mu::RenameFilePath(wsNew.c_str(), wsPath.c_str())) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "The open-file record of %ls could not be written: a power cut would leave the file unplayable",
                    m_wsBasePath.c_str());
  }
}

bool CMP4FileFormatWriter::CloseFromIndex(uint64_t ullMdat) {
  // The span of the samples, from the index.
  {
    CFileAccess index;
    SMediaFileIndexRecord record;
    // The version is read from the file directly and the buffered reader takes over at the first
    // record. The enclosing block ends the use of this file object before WriteMoov opens the
    // index again.
    if (!index.Open(m_wsIndexPath.c_str(), CFileAccess::FM_ReadOnly) || !record.ReadVersion(index)) return false;
    CBufferedReader reader(index);
    while (record.ReadFromFile(reader)) {
      const uint64_t ullDuration =
          static_cast<uint64_t>(record.m_iChannelType == SCT_VIDEO ? m_iVideoFrameDuration : m_iAACFrameDuration);
      // Records without bytes, such as the closing one, do not count towards the length. For the
      // rest the end is found as in WriteDelayedPacket: the latest stamp plus its frame duration.
      if (record.m_dwSize > 0 && record.m_ullTimeOffset + ullDuration > m_ullEndTime) {
        m_ullEndTime = record.m_ullTimeOffset + ullDuration;
      }
    }
  }
  // Times in the index are taken as offsets from the file's start, so with a first stamp of 0 the
  // end time is the span itself.
  m_ullFirstTimestamp = 0;
  // Takes the place of the PushAtom that a recording would have done. PopAtom measures "mdat" from
  // ullMdat to the current position, so the file must end with its last media byte when this is
  // called.
  SetMediaFilePosition(m_MediaFile.GetSize());
  m_vBoxStack.assign(1, ullMdat);
  return PopAtom() && WriteMoov() && GetWriteErrors() == 0 && m_MediaFile.Flush();
}

namespace {

// The "mdat" header of a file this writer began: "ftyp", the 8-byte
// "free" and then "mdat" (or one 16-byte large-size header in their place).
bool FindOpenMediaData(CFileAccess& media, uint64_t& ullMdat) {
  uint8_t ab[64];
  if (!media.SetPosition(0)) return false;
  const int iRead = media.Read(ab, sizeof(ab));
  if (iRead < 8 || std::memcmp(ab + 4, "ftyp", 4) != 0) return false;
  const uint64_t ullFtyp = mu::FourBytesToIntBE(ab);
  if (ullFtyp < 8 || ullFtyp + 16 > static_cast<uint64_t>(iRead)) return false;
  const uint8_t* pFree = ab + ullFtyp;
  if (std::memcmp(pFree + 4, "free", 4) == 0 && std::memcmp(pFree + 12, "mdat", 4) == 0) {
    // With video the "ftyp" box is 28 bytes long (8 for its header and five 4-byte fields), so
    // "free" starts at 28, "mdat" at 36 and the first sample at 44.
    ullMdat = ullFtyp + 8;
    return true;
  }
  return false;
}

}  // namespace

CMP4FileFormatWriter::EOpenFileCompletion CMP4FileFormatWriter::CompleteOpenFile(const std::wstring& wsBasePath,
                                                                                 const std::wstring& wsMediaPath) {
  FUNC_STATE_ENTRY("MP4W::COF");
  const std::wstring wsOpenPath = wsBasePath + SMP4OpenFileRecord::EXTENSION;
  const std::wstring wsIndexPath = wsBasePath + L".mif";
  // An index with its end record belongs to a file that was closed whole
  // just before the cut: only the record is left over.
  CFileAccess index;
  SMediaFileIndexRecord record;
  if (!index.Open(wsIndexPath.c_str(), CFileAccess::FM_ReadWriteExisting) || !record.ReadVersion(index) ||
      record.m_iVersion != SMediaFileIndexRecord::CURRENT_VERSION) {
    return OFC_DAMAGED;
  }
  const uint64_t ullIndexSize = index.GetSize();
  const uint64_t ullRecords = SMediaFileIndexRecord::GetRecordsCount(record.m_iVersion, ullIndexSize);
  if (ullRecords > 0 &&
      index.SetPosition(SMediaFileIndexRecord::GetRecordFilePosition(record.m_iVersion, ullRecords - 1)) &&
      record.ReadFromFile(index) && record.m_iChannelType == SCT_END_OF_STREAM) {
    (void)mu::DeleteFilePath(wsOpenPath.c_str());
    return OFC_ALREADY_WHOLE;
  }

  CMemBlockPtr bytes;
  SMP4OpenFileRecord open;
  const int iBytes = CFileAccess::ToBuffer(wsOpenPath.c_str(), bytes);
  if (iBytes <= 0 || !open.FromBytes(bytes.m_pData, static_cast<size_t>(iBytes))) return OFC_DAMAGED;
  // A channel without its decoder header cannot be described in the movie box, so the file is
  // given up before anything in it is changed.
  if ((open.m_bVideo && open.m_sVideoHeader.empty()) || (open.m_bAudio && open.m_sAudioHeader.empty())) {
    return OFC_DAMAGED;
  }

  CStaticStickyImpl<CMP4FileFormatWriter> writer;
  if (!writer.m_MediaFile.Open(wsMediaPath.c_str(), CFileAccess::FM_ReadWriteExisting)) return OFC_DAMAGED;
  uint64_t ullMdat = 0;
  if (!FindOpenMediaData(writer.m_MediaFile, ullMdat)) return OFC_DAMAGED;
  const uint64_t ullMediaSize = writer.m_MediaFile.GetSize();

  // The samples whose bytes are all in the file; the index ends with the
  // last of them, the media data with its last byte.
  uint64_t ullKept = 0, ullDataEnd = ullMdat + 8;
  bool bHasPicture = false;
  if (!index.SetPosition(SMediaFileIndexRecord::GetFileHeaderSize(record.m_iVersion))) return OFC_DAMAGED;
  {
    CBufferedReader reader(index);
    while (ullKept < ullRecords && record.ReadFromFile(reader)) {
      if (record.m_iChannelType != SCT_VIDEO && record.m_iChannelType != SCT_AUDIO) break;
      // Subtracting from the media size, once the record's size is known to fit, avoids a sum that
      // could overflow. In a file of 1000 bytes, 200 bytes at 900 fail because 900 > 800. The loop
      // stops there and does not skip, because the index is cut at that record.
      if (record.m_ullFilePosition < ullMdat + 8 || record.m_dwSize > ullMediaSize ||
          record.m_ullFilePosition > ullMediaSize - record.m_dwSize) {
        break;
      }
      ullDataEnd = std::max(ullDataEnd, record.m_ullFilePosition + record.m_dwSize);
      bHasPicture = bHasPicture || record.m_iChannelType == SCT_VIDEO;
      ++ullKept;
    }
  }
  // Cut before its first picture (or first sound), nothing in it can be
  // played.
  if (ullKept == 0 || (open.m_bVideo && !bHasPicture)) return OFC_DAMAGED;
  // Records are numbered from 0, so the place of number ullKept is the end of the kept ones. Both
  // files are cut before anything is added: CloseFromIndex needs the media to end with its last
  // sample, and whatever lay behind it, such as part of a movie box, goes.
  const uint64_t ullIndexEnd = SMediaFileIndexRecord::GetRecordFilePosition(record.m_iVersion, ullKept);
  if (!index.Truncate(ullIndexEnd) || !writer.m_MediaFile.Truncate(ullDataEnd)) return OFC_DAMAGED;

  writer.SetChannels(0, open.m_bAudio ? 0 : -1, open.m_bVideo ? 0 : -1);
  writer.m_VideoAttributes.m_ImageSize.m_iWidth = open.m_iWidth;
  writer.m_VideoAttributes.m_ImageSize.m_iHeight = open.m_iHeight;
  writer.m_VideoAttributes.m_iFrameRate = open.m_iFrameRate;
  writer.m_AudioAttributes.m_iSampleRate = open.m_iSampleRate;
  writer.m_AudioAttributes.m_iNumberOfChannels = open.m_iAudioChannels;
  writer.m_AudioAttributes.m_iBitrate = open.m_iAudioBitrate;
  if (!writer.m_MP4VideoHeader.AssignData(open.m_sVideoHeader.data(),
                                          static_cast<unsigned int>(open.m_sVideoHeader.size())) ||
      !writer.m_MP4AudioHeader.AssignData(open.m_sAudioHeader.data(),
                                          static_cast<unsigned int>(open.m_sAudioHeader.size()))) {
    return OFC_DAMAGED;
  }
  writer.m_iMP4VideoHeaderSize = static_cast<int>(open.m_sVideoHeader.size());
  writer.m_iMP4AudioHeaderSize = static_cast<int>(open.m_sAudioHeader.size());
  (void)writer.Prepare();
  // The time at which the recording began, not the time of completion, which CompleteCopiedFile
  // uses.
  writer.m_ullCreationTime = open.m_ullCreationTime;
  writer.m_wsIndexPath = wsIndexPath;
  if (!writer.CloseFromIndex(ullMdat)) {
    writer.m_MediaFile.Close();
    return OFC_DAMAGED;
  }
  writer.m_MediaFile.Close();
  // The end record last, as a normal close writes it.
  SMediaFileIndexRecord end;
  end.m_iVersion = SMediaFileIndexRecord::CURRENT_VERSION;
  end.m_iChannelType = SCT_END_OF_STREAM;
  // CloseFromIndex has worked out this time, so the record can only be made after it. Writing it
  // last means that a completion cut short leaves an index without an end record, and the next
  // call does not take the file for whole.
  end.m_ullTimeOffset = writer.m_ullEndTime;
  end.m_ullFilePosition = ullDataEnd;
  if (!index.SetPosition(ullIndexEnd) || !end.WriteToFile(index) || !index.Flush()) return OFC_DAMAGED;
  index.Close();
  (void)mu::DeleteFilePath(wsOpenPath.c_str());
  return OFC_COMPLETED;
}

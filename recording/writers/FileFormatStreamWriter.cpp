// The container writers' common base: files, index records, time-stamp
// ordering, ADTS frames, signing and scrambling.
#include "recording/writers/FileFormatStreamWriter.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/XmlDocument.h"
#include "recording/writers/MediaFileIndexRecord.h"

namespace {

constexpr int ADTS_HEADER = 7;
constexpr int ADTS_HEADER_WITH_CRC = 9;

const wchar_t* ChannelTypeName(ESourceChannelType eType) {
  const wchar_t* wszName = mu::EnumValueToText(eType, g_SourceChannelTypesEnumeration,
                                               static_cast<int>(std::size(g_SourceChannelTypesEnumeration)));
  // A value missing from the table still gives a string, as the %ls in the log lines needs one.
  return wszName ? wszName : L"?";
}

}  // namespace

CFileFormatStreamWriter::CFileFormatStreamWriter() = default;

CFileFormatStreamWriter::~CFileFormatStreamWriter() = default;

void CFileFormatStreamWriter::SetEndOfStream() { Close(); }

// The ordering code below hands over each packet here when its turn comes. Container writers
// override this to build their tags or chunks.
void CFileFormatStreamWriter::WriteDelayedPacket(const uint8_t* /*pData*/, int /*iLength*/,
                                                 ESourceChannelType /*eChannel*/, uint64_t /*ullTimestamp*/,
                                                 uint32_t /*dwFlags*/) {}

void CFileFormatStreamWriter::Close() {
  FUNC_STATE_ENTRY("FFSW::Close");
  m_eCurrentChannelType = SCT_END_OF_STREAM;
  // The index goes first because its end record needs the media file's position and the stamps,
  // which are gone once the file is closed and the counters are reset. Writers that hold packets
  // back must write them before calling this method.
  CloseIndexFile();
  // The digest reads through the still open media file, so it has to run before the file is
  // closed.
  const bool bDigested = m_pSignatureContext && DigestFinalMediaFile();
  m_MediaFile.Close();
  if (m_pSignatureContext && !bDigested) {
    // A signature of part of the file would pass the wrong bytes as genuine.
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "Error in CFileFormatStreamWriter::Close: the media file could not be read back whole; it is "
                    "not signed");
  } else if (m_pSignatureContext) {
    std::string sSignature;
    if (m_pSignatureContext->Complete(sSignature)) {
      CFileAccess sigFile;
      const std::wstring wsSigPath = m_wsBasePath + L".sig";
      if (sigFile.Open(wsSigPath.c_str(), CFileAccess::FM_CreateOrTruncate)) {
        const int iLength = static_cast<int>(sSignature.size());
        const bool bWritten = sigFile.Write(sSignature.data(), iLength) == iLength;
        sigFile.Close();
        if (!bWritten) mu::DeleteFilePath(wsSigPath.c_str());  // no half-written signature
      }
    }
  }
  m_pSignatureContext.reset();
  // This clears m_wsBasePath, from which the signature's path is built, so it comes last.
  ResetFileCounters();
}

bool CFileFormatStreamWriter::DigestFinalMediaFile() {
  // The file as it stays, header patches included, read back in plain
  // form: the one byte sequence a verifier can digest again.
  if (!m_MediaFile.IsValid() || !SetMediaFilePosition(0)) return false;
  CMemBlockPtr buffer;
  uint8_t* pBuffer = buffer.ResizeIfNeeded(SIGNATURE_READ_BLOCK);
  if (pBuffer == nullptr) return false;
  int iRead = 0;
  while ((iRead = ReadMediaFile(pBuffer, SIGNATURE_READ_BLOCK)) > 0) {
    m_pSignatureContext->SignBuffer(pBuffer, static_cast<size_t>(iRead));
  }
  // The loop ends at zero or at a negative count. Only zero means that the whole file was read;
  // anything else leaves the file unsigned.
  return iRead == 0;
}

// ---- Set-up -----------------------------------------------------------------------------------

bool CFileFormatStreamWriter::Create(const std::wstring& wsBasePath, const wchar_t* wszMediaExtension,
                                     const wchar_t* wszIndexExtension) {
  FUNC_STATE_ENTRY("FFSW::Create");
  m_wsBasePath = wsBasePath;
  const std::wstring wsMediaPath = wsBasePath + (wszMediaExtension ? wszMediaExtension : L"");
  m_wsIndexPath = wsBasePath + (wszIndexExtension ? wszIndexExtension : L"");
  if (!m_MediaFile.Open(wsMediaPath.c_str(), CFileAccess::FM_CreateOrTruncate)) return false;
  if (!m_IndexFile.Open(m_wsIndexPath.c_str(), CFileAccess::FM_CreateOrTruncate)) {
    // A failure from here on closes what was opened, so a failed Create leaves neither file open.
    m_MediaFile.Close();
    return false;
  }
  // The version record opens the index file, ahead of all frame records.
  SMediaFileIndexRecord header;
  header.m_iVersion = SMediaFileIndexRecord::CURRENT_VERSION;
  if (!header.WriteVersion(m_IndexFile)) {
    m_IndexFile.Close();
    m_MediaFile.Close();
    return false;
  }
  return true;
}

// Only the pointer is kept, so the source must live as long as VerifyMP4HeadersAvailable may be
// called.
void CFileFormatStreamWriter::SetProtocolManagement(IMP4StreamHeaderSource* pSource) { m_pHeaderSource = pSource; }

void CFileFormatStreamWriter::SetSignatureService(IMediaSignatureService* pService) {
  m_pSignatureService = pService;
}

void CFileFormatStreamWriter::SetChannels(int iDeviceID, int iAudioChannel, int iVideoChannel) {
  m_iDeviceID = iDeviceID;
  m_iAudioChannel = iAudioChannel;
  m_iVideoChannel = iVideoChannel;
  // A negative channel number means that the file has no such stream. Packets need ordering only
  // when both streams are present; with one they go straight through.
  m_bHasAudio = iAudioChannel >= 0;
  m_bHasVideo = iVideoChannel >= 0;
  m_bInterleave = m_bHasAudio && m_bHasVideo;
  // The ring is made once and kept from file to file; ResetFileCounters only empties it.
  if (m_bInterleave && !m_pPendingRing) {
    m_pPendingRing = std::make_unique<CStaticStickyImpl<CSafeStreamBuffer>>();
    if (!m_pPendingRing->SetBufferSize(PENDING_RING_SIZE)) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                      "Error in CFileFormatStreamWriter::SetChannels: no memory for the pending ring");
    }
  }
}

void CFileFormatStreamWriter::EncryptFile(bool bEnable, const std::wstring& wsKey) {
  if (bEnable && !wsKey.empty()) {
    m_sEncryptionKey = mu::WideStringToNarrow(wsKey);
  } else {
    m_sEncryptionKey.clear();
  }
  // The length is that of the narrow text, which is what XorWithKey steps through.
  // ResetFileCounters sets it to 0, so this method must be called again for each file to be
  // scrambled, before its first byte is written.
  m_iKeyLength = static_cast<int>(m_sEncryptionKey.size());
  m_bEncrypt = m_iKeyLength > 0;
  m_iKeyPosition = 0;
}

bool CFileFormatStreamWriter::Prepare() {
  FUNC_STATE_ENTRY("FFSW::Prepare");
  if (m_bHasAudio && m_AudioAttributes.m_iSampleRate > 0) {
    // An AAC frame holds 1024 samples, so at 48000 Hz it lasts 1024000000 / 48000 = 21333
    // microseconds. ResetFileCounters zeroes both durations, so Prepare is needed for every file;
    // without it all frames split from one packet would carry the same stamp.
    m_iAACFrameDuration = static_cast<int>(1024000000LL / m_AudioAttributes.m_iSampleRate);
  }
  if (m_bHasVideo && m_VideoAttributes.m_iFrameRate > 0) {
    m_iVideoFrameDuration = 1000000 / m_VideoAttributes.m_iFrameRate;
  }
  m_pSignatureContext.reset();
  if (!m_bSign) return true;
  if (m_pSignatureService) m_pSignatureContext = m_pSignatureService->CreateSignatureContext();
  if (!m_pSignatureContext) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "Error in CFileFormatStreamWriter::Prepare: file signing is on and no signature could be "
                    "started; the file is not signed");
    return false;
  }
  return true;
}

// ---- The media file ---------------------------------------------------------------------------

void CFileFormatStreamWriter::XorWithKey(uint8_t* pData, int iLength) {
  for (int i = 0; i < iLength; ++i) {
    pData[i] ^= static_cast<uint8_t>(m_sEncryptionKey[static_cast<size_t>(m_iKeyPosition)]);
    // The key position runs on from call to call and always equals the file position modulo the
    // key length. With a 3-byte key, five bytes from the start leave it at 2, and 5 % 3 is 2 as
    // well. The same step scrambles and restores.
    if (++m_iKeyPosition >= m_iKeyLength) m_iKeyPosition = 0;
  }
}

int CFileFormatStreamWriter::WriteMediaFile(const void* pData, int iLength) {
  if (iLength <= 0) return 0;
  int iWritten;
  if (m_bEncrypt && m_iKeyLength > 0) {
    // The caller's bytes are const and may be used again, so a copy is scrambled.
    uint8_t* pScrambled = m_EncryptionBuffer.ResizeIfNeeded(static_cast<unsigned int>(iLength));
    if (pScrambled == nullptr) {
      ++m_iWriteErrors;
      return 0;
    }
    std::memcpy(pScrambled, pData, static_cast<size_t>(iLength));
    XorWithKey(pScrambled, iLength);
    iWritten = m_MediaFile.Write(pScrambled, iLength);
  } else {
    iWritten = m_MediaFile.Write(pData, iLength);
  }
  if (iWritten < 0) iWritten = 0;
  // A short write is counted but not repeated. Callers compare the returned count with the length
  // they passed.
  if (iWritten < iLength) ++m_iWriteErrors;
  return iWritten;
}

int CFileFormatStreamWriter::ReadMediaFile(void* pBuffer, int iLength) {
  const int iRead = m_MediaFile.Read(pBuffer, iLength);
  // Only the bytes really read are restored. This moves the key position on too, so a later write
  // elsewhere needs SetMediaFilePosition first.
  if (iRead > 0 && m_bEncrypt && m_iKeyLength > 0) XorWithKey(static_cast<uint8_t*>(pBuffer), iRead);
  return iRead;
}

bool CFileFormatStreamWriter::SetMediaFilePosition(uint64_t ullPosition) {
  if (!m_MediaFile.SetPosition(ullPosition)) return false;
  // The key has to follow every jump, or header patches and the read-back for the signature would
  // use the wrong key bytes. At position 100 with a 7-byte key, the next key byte is number 2.
  if (m_iKeyLength > 0) m_iKeyPosition = static_cast<int>(ullPosition % static_cast<uint64_t>(m_iKeyLength));
  return true;
}

uint64_t CFileFormatStreamWriter::GetLastMediaFilePosition() { return m_MediaFile.GetPosition(); }

bool CFileFormatStreamWriter::Flush() {
  if (!m_MediaFile.Flush()) return false;
  return m_IndexFile.Flush();
}

// ---- The index --------------------------------------------------------------------------------

bool CFileFormatStreamWriter::WriteIndexRecord(ESourceChannelType eChannel, uint32_t dwPacketFlags, int64_t llOffset,
                                               uint64_t ullTimestamp, uint32_t dwSize) {
  // The offset may be negative: the cast wraps round and the sum comes out right, so position 1000
  // with offset -24 gives 976.
  const uint64_t ullPosition = GetLastMediaFilePosition() + static_cast<uint64_t>(llOffset);
  return WriteIndexRecordAt(eChannel, dwPacketFlags, ullPosition, ullTimestamp, dwSize);
}

bool CFileFormatStreamWriter::WriteIndexRecordAt(ESourceChannelType eChannel, uint32_t dwPacketFlags,
                                                 uint64_t ullPosition, uint64_t ullTimestamp, uint32_t dwSize) {
  if (!m_IndexFile.IsValid()) return false;
  SMediaFileIndexRecord record;
  record.m_iVersion = SMediaFileIndexRecord::CURRENT_VERSION;
  // A frame stamped before the file's first one (a late packet of the other
  // channel) counts from the start rather than wrapping round.
  record.m_ullTimeOffset = ullTimestamp > m_ullFirstTimestamp ? ullTimestamp - m_ullFirstTimestamp : 0;
  record.m_ullFilePosition = ullPosition;
  record.m_dwSize = dwSize;
  // Packet flags and index flags are separate sets of bits, so they are translated one by one;
  // other packet flags do not reach the index.
  if (dwPacketFlags & PACKET_PARAMETER_SETS) record.m_dwFlags |= SMediaFileIndexRecord::MFIR_PARAMETER_SETS;
  if (dwPacketFlags & PACKET_KEY_FRAME) record.m_dwFlags |= SMediaFileIndexRecord::MFIR_KEY_FRAME;
  record.m_iChannelType = eChannel;
  return record.WriteToFile(m_IndexFile);
}

void CFileFormatStreamWriter::CloseIndexFile() {
  // A second Close finds the index shut and so adds no second end record.
  if (!m_IndexFile.IsValid()) return;
  (void)WriteIndexRecord(SCT_END_OF_STREAM, 0, 0, m_ullCurrentTimestamp, 0);
  // The end record says the file is whole: it reaches the disk before the
  // file counts as closed.
  (void)m_IndexFile.Flush();
  m_IndexFile.Close();
}

// ---- Time-stamp ordering ----------------------------------------------------------------------

void CFileFormatStreamWriter::WriteCurrentPacket(const uint8_t* pData, int iLength) {
  WriteDelayedPacket(pData, iLength, m_eCurrentChannelType, m_ullCurrentTimestamp, m_dwCurrentFlags);
}

bool CFileFormatStreamWriter::ReadPendingHead(uint8_t*& pBlock, int& iReadable, uint64_t& ullTimestamp,
                                              uint32_t& dwLength, uint32_t& dwFlags, const char* szWhere) {
  // A block holds the time stamp in bytes 0 to 7, the length in 8 to 11 and the flags in 12 to 15,
  // little-endian, then the payload. The size is tested before these are read, and the length
  // before the caller uses the payload.
  if (iReadable >= PENDING_BLOCK_HEADER) {
    ullTimestamp = mu::EightBytesToIntLE(pBlock);
    dwLength = mu::FourBytesToIntLE(pBlock + 8);
    dwFlags = mu::FourBytesToIntLE(pBlock + 12);
    if (dwLength <= static_cast<uint32_t>(iReadable - PENDING_BLOCK_HEADER)) return true;
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                  "Invalid data size in format recorder pending buffer (%s): %d > %d", szWhere,
                  iReadable >= PENDING_BLOCK_HEADER ? static_cast<int>(dwLength) : iReadable,
                  iReadable - PENDING_BLOCK_HEADER);
  // With a bad length the start of the next block cannot be found, so all waiting packets are
  // given up.
  m_pPendingRing->Reset();
  return false;
}

void CFileFormatStreamWriter::AppendPendingPacket(const uint8_t* pData, int iLength) {
  const int iBlock = iLength + PENDING_BLOCK_HEADER;
  uint8_t* pBlock = iLength >= 0 && iLength <= PENDING_RING_SIZE - PENDING_BLOCK_HEADER
                        ? static_cast<uint8_t*>(m_pPendingRing->AllocateBlockResizeIfNeeded(iBlock, PENDING_RING_SIZE))
                        : nullptr;
  if (pBlock == nullptr) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Recorder failed to allocate %d bytes for pending packet of channel %ls", iBlock,
                    ChannelTypeName(m_eCurrentChannelType));
    return;
  }
  // The ring holds packets of one channel at a time. That is why the channel is kept once here and
  // not in each block.
  m_ePendingChannelType = m_eCurrentChannelType;
  mu::IntToEightBytesLE(m_ullCurrentTimestamp, pBlock);
  mu::IntToFourBytesLE(static_cast<uint32_t>(iLength), pBlock + 8);
  mu::IntToFourBytesLE(m_dwCurrentFlags, pBlock + 12);
  if (iLength > 0) std::memcpy(pBlock + PENDING_BLOCK_HEADER, pData, static_cast<size_t>(iLength));
  // The block is committed only when head and payload are complete, and with the same size that
  // the reading side later releases.
  m_pPendingRing->CommitWrittenBlock(pBlock, iBlock);
}

bool CFileFormatStreamWriter::DelayCurrentPacketByTimestamp(const uint8_t* pData, int iLength) {
  FUNC_STATE_ENTRY("FFSW::DCPBT");
  // Stamps are compared only between two channels. With one channel, or no ring, the packet is
  // written at once.
  if (!m_bInterleave || !m_pPendingRing) {
    WriteCurrentPacket(pData, iLength);
    return true;
  }
  int iReadable = 0;
  auto* pBlock = static_cast<uint8_t*>(m_pPendingRing->PollBlockToRead(iReadable));
  // An empty ring, or one holding this same channel, says nothing about what the other channel
  // will still bring, so the packet waits.
  if (pBlock == nullptr || iReadable <= 0 || m_ePendingChannelType == m_eCurrentChannelType) {
    AppendPendingPacket(pData, iLength);
    return true;
  }
  // The packet is older than everything waiting, so it overtakes the ring, which stays as it is.
  // This relies on each channel delivering its stamps in rising order.
  if (iReadable >= PENDING_BLOCK_HEADER && m_ullCurrentTimestamp < mu::EightBytesToIntLE(pBlock)) {
    WriteCurrentPacket(pData, iLength);
    return true;
  }
  // The waiting packets of the other channel that are due go first.
  while (pBlock != nullptr && iReadable > 0) {
    uint64_t ullTimestamp = 0;
    uint32_t dwLength = 0, dwFlags = 0;
    if (!ReadPendingHead(pBlock, iReadable, ullTimestamp, dwLength, dwFlags, "delay")) {
      // ReadPendingHead has emptied the ring, so it belongs to no channel and the current packet
      // starts it afresh.
      m_ePendingChannelType = SCT_UNDEFINED;
      AppendPendingPacket(pData, iLength);
      return true;
    }
    if (ullTimestamp > m_ullCurrentTimestamp) {
      WriteCurrentPacket(pData, iLength);
      return true;
    }
    WriteDelayedPacket(pBlock + PENDING_BLOCK_HEADER, static_cast<int>(dwLength), m_ePendingChannelType,
                       ullTimestamp, dwFlags);
    // The payload pointer leads into the ring's own memory, so the block is released only after
    // WriteDelayedPacket has used it.
    m_pPendingRing->CommitReadBlock(pBlock, PENDING_BLOCK_HEADER + static_cast<int>(dwLength));
    pBlock = static_cast<uint8_t*>(m_pPendingRing->PollBlockToRead(iReadable));
  }
  // The ring is empty and changes hands: AppendPendingPacket names the new channel. Should the
  // append fail, the ring is left without an owner.
  m_ePendingChannelType = SCT_UNDEFINED;
  AppendPendingPacket(pData, iLength);
  return true;
}

void CFileFormatStreamWriter::FlushDelayedPackets() {
  FUNC_STATE_ENTRY("FFSW::FDP");
  if (!m_bInterleave || !m_pPendingRing || m_ePendingChannelType == SCT_UNDEFINED) return;
  int iReadable = 0;
  auto* pBlock = static_cast<uint8_t*>(m_pPendingRing->PollBlockToRead(iReadable));
  while (pBlock != nullptr && iReadable > 0) {
    uint64_t ullTimestamp = 0;
    uint32_t dwLength = 0, dwFlags = 0;
    if (!ReadPendingHead(pBlock, iReadable, ullTimestamp, dwLength, dwFlags, "flush")) break;
    // What is left belongs to one channel and is already in order, so no stamps are compared.
    // Writers call this before the base's Close, whose reset would discard these packets.
    WriteDelayedPacket(pBlock + PENDING_BLOCK_HEADER, static_cast<int>(dwLength), m_ePendingChannelType,
                       ullTimestamp, dwFlags);
    m_pPendingRing->CommitReadBlock(pBlock, PENDING_BLOCK_HEADER + static_cast<int>(dwLength));
    pBlock = static_cast<uint8_t*>(m_pPendingRing->PollBlockToRead(iReadable));
  }
  m_ePendingChannelType = SCT_UNDEFINED;
}

void CFileFormatStreamWriter::SplitMultiFramePacket(const uint8_t* pData, int iLength) {
  FUNC_STATE_ENTRY("FFSW::SMFP");
  if (m_eCurrentChannelType == SCT_VIDEO) {
    DelayCurrentPacketByTimestamp(pData, iLength);
    return;
  }
  if (m_eCurrentChannelType != SCT_AUDIO) return;
  while (iLength > 0) {
    // Data that does not open with the ADTS sync bits cannot be split, so what remains is passed
    // on as one packet.
    if (iLength < 4 || pData[0] != 0xFF || (pData[1] & 0xF0) != 0xF0) {
      DelayCurrentPacketByTimestamp(pData, iLength);
      return;
    }
    // A frame cut inside its header, or one whose length does not even
    // cover its header, ends the packet: the rest is dropped.
    const int iHeader = (pData[1] & 0x01) ? ADTS_HEADER : ADTS_HEADER_WITH_CRC;
    if (iLength < ADTS_HEADER) return;
    // The 13-bit frame length lies across three bytes and includes the header. With bytes 3 to 5
    // as 00 2E 60 it is 0 + 368 + 3 = 371.
    const int iFrame = ((pData[3] & 0x03) << 11) | (pData[4] << 3) | (pData[5] >> 5);
    if (iFrame < iHeader || iFrame > iLength) return;
    DelayCurrentPacketByTimestamp(pData, iFrame);
    // The packet has one stamp for all its frames, so each further frame gets its own: 0, 21333
    // and 42666 for three frames at 48000 Hz. Afterwards the current stamp stands one frame past
    // the last one.
    m_ullCurrentTimestamp += static_cast<uint64_t>(m_iAACFrameDuration);
    pData += iFrame;
    iLength -= iFrame;
  }
}

bool CFileFormatStreamWriter::VerifyMP4HeadersAvailable() {
  FUNC_STATE_ENTRY("FFSW::VMP4HA");
  if (!m_pHeaderSource) return false;
  bool bAll = true;
  struct SChannel {
    bool bPresent;
    ESourceChannelType eType;
    int iChannel;
    CMemBlockPtr* pHeader;
    int* piSize;
    bool* pbReported;
  } aChannels[] = {
      {m_bHasAudio, SCT_AUDIO, m_iAudioChannel, &m_MP4AudioHeader, &m_iMP4AudioHeaderSize, &m_bAudioHeaderReported},
      {m_bHasVideo, SCT_VIDEO, m_iVideoChannel, &m_MP4VideoHeader, &m_iMP4VideoHeaderSize, &m_bVideoHeaderReported},
  };
  for (auto& channel : aChannels) {
    // A header already held is not asked for again. A missing one does not end the loop either, so
    // each call collects whatever has become available.
    if (!channel.bPresent || *channel.piSize > 0) continue;
    const EMediaStreamDestination eDestination =
        m_pHeaderSource->GetMediaStreamDestinationForLocalRecording(m_iDeviceID, channel.eType, channel.iChannel);
    if (m_pHeaderSource->RequestMP4StreamHeader(m_iDeviceID, channel.eType, channel.iChannel, eDestination,
                                                *channel.pHeader, *channel.pbReported) &&
        channel.pHeader->m_uiLength > 0) {
      *channel.piSize = static_cast<int>(channel.pHeader->m_uiLength);
    } else {
      bAll = false;
    }
  }
  return bAll;
}

void CFileFormatStreamWriter::ResetFileCounters() {
  m_ullCurrentTimestamp = 0;
  m_ullFirstTimestamp = 0;
  m_dwCurrentFlags = 0;
  m_iFramesWritten = 0;
  m_iVideoIn = m_iVideoOut = m_iAudioIn = m_iAudioOut = 0;
  m_iAACFrameDuration = 0;
  m_iVideoFrameDuration = 0;
  m_iKeyPosition = 0;
  // With length 0, WriteMediaFile and ReadMediaFile leave the bytes plain until EncryptFile is
  // called again. Channels, attributes and services are not touched here and carry over to the
  // next file.
  m_iKeyLength = 0;
  m_iMP4AudioHeaderSize = 0;
  m_iMP4VideoHeaderSize = 0;
  m_MP4AudioHeader.Destroy();
  m_MP4VideoHeader.Destroy();
  m_iWriteErrors = 0;
  m_eCurrentChannelType = SCT_UNDEFINED;
  m_ePendingChannelType = SCT_UNDEFINED;
  m_bHeadersWritten = false;
  m_wsBasePath.clear();
  m_wsIndexPath.clear();
  // Packets still waiting are thrown away, so they have to be flushed before this point.
  if (m_pPendingRing) m_pPendingRing->Reset();
}

int CFileFormatStreamWriter::ReportState(char* szBuffer, int iSize) {
  if (szBuffer == nullptr || iSize <= 0) return 0;
  int iWritten = std::snprintf(szBuffer, static_cast<size_t>(iSize),
                               "FFSW dev=%d vid=%d aud=%d wrterrs=%d wroteHds=%d mp4VHsize=%d mp4AHsize=%d\r\n"
                               "     invid=%d inaud=%d outvid=%d outaud=%d pendingch=%d\r\n",
                               m_iDeviceID, m_iVideoChannel, m_iAudioChannel, m_iWriteErrors,
                               m_bHeadersWritten ? 1 : 0, m_iMP4VideoHeaderSize, m_iMP4AudioHeaderSize, m_iVideoIn,
                               m_iAudioIn, m_iVideoOut, m_iAudioOut, static_cast<int>(m_ePendingChannelType));
  if (iWritten < 0) return 0;
  // snprintf returns the length that the full text would have had. In a buffer of 100 bytes a
  // longer text is cut to 99 characters and the terminator, so 99 is returned and the ring's state
  // is left out.
  if (iWritten >= iSize) return iSize - 1;
  if (m_pPendingRing) iWritten += m_pPendingRing->PrintState(szBuffer + iWritten, iSize - iWritten, "Pending");
  return iWritten;
}

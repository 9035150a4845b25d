// CFileFormatStreamWriter: the common base of the container writers (raw,
// FLV, AVI, MP4, WAV). It owns the open media file and its ".mif" index,
// keeps the current packet's channel type, time stamp and flags, puts audio
// and video of one file in time-stamp order through a pending ring, cuts
// audio packets into ADTS frames, signs every written byte when signing is
// on (the closed file read back, so header patches are signed as they
// stay), can scramble the file with a running XOR key, and writes one index
// record per stored frame.
//
// The recorder drives one writer through a chain of files: Create, the
// media file format, SetProtocolManagement, SetChannels, the sign flag,
// EncryptFile, the attributes, Prepare, WriteFileHeader; per packet it sets
// the current channel type, time stamp and flags and calls Write (through
// the stitcher for video); at the end Close, which resets the per-file state.
//
// Threads: a writer belongs to one recorder and is used by the one thread
// that files that recorder's packets; it takes no lock of its own. Writers
// are counted objects: AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/FileAccess.h"
#include "core/MemBlock.h"
#include "core/SafeStreamBuffer.h"
#include "records/MediaChannelAttributes.h"
#include "records/SharedEnumerations.h"
#include "recording/writers/WriterServices.h"

// The media file formats, as the recorder configuration numbers them.
enum EMediaFileFormatNumber : int {
  MFFN_ANY = 0,
  MFFN_RAW = 1,
  MFFN_FLV = 2,
  MFFN_AVI = 3,
  MFFN_MP4 = 4,
  MFFN_WAV = 5,
};

class CFileFormatStreamWriter : public IStreamWriter {
 public:
  // Packet flags the writers act on (SMediaPacket::dwFlags).
  static constexpr uint32_t PACKET_KEY_FRAME = 0x08;
  static constexpr uint32_t PACKET_PARAMETER_SETS = 0x10;
  // The pending ring's size, and the most a packet may take in it.
  static constexpr int PENDING_RING_SIZE = 0x100000;
  // Each pending block: 64-bit time stamp, 32-bit length, 32-bit flags.
  static constexpr int PENDING_BLOCK_HEADER = 16;

  CFileFormatStreamWriter();
  ~CFileFormatStreamWriter() override;
  CFileFormatStreamWriter(const CFileFormatStreamWriter&) = delete;
  CFileFormatStreamWriter& operator=(const CFileFormatStreamWriter&) = delete;

  // ---- What each container does ----
  // Takes one packet of the current channel; returns the bytes taken.
  int Write(const void* pData, int iSize) override = 0;
  // Closes the file.
  void SetEndOfStream() override;
  // One frame whose turn has come (after time-stamp ordering); the base
  // does nothing with it.
  virtual void WriteDelayedPacket(const uint8_t* pData, int iLength, ESourceChannelType eChannel,
                                  uint64_t ullTimestamp, uint32_t dwFlags);
  // The container's file header; false when it could not be written.
  [[nodiscard]] virtual bool WriteFileHeader() = 0;
  // True when a packet of that channel at that time stamp would lie
  // further from the channel's last packet in this file than the
  // container's time table can hold; the recorder then ends the file before
  // it. No limit in the base.
  virtual bool IsGapTooLong(ESourceChannelType /*eChannel*/, uint64_t /*ullTimestamp*/) const { return false; }
  // Closes the index and media files, writes the signature file when
  // signing, and resets the per-file state. Containers do their own closing
  // steps first and then call this.
  virtual void Close();

  // ---- Set-up, in the recorder's order ----
  // Opens (creating or truncating) wsBasePath + wszMediaExtension and
  // wsBasePath + wszIndexExtension, and writes the index version header.
  // False when either cannot be opened or the header cannot be written.
  [[nodiscard]] bool Create(const std::wstring& wsBasePath, const wchar_t* wszMediaExtension,
                            const wchar_t* wszIndexExtension);
  // Where the MP4 decoder-configuration headers come from; a reference is
  // held on the new source and the old one released.
  void SetProtocolManagement(IMP4StreamHeaderSource* pSource);
  // The service that signs files when m_bSign is set; a reference is held.
  void SetSignatureService(IMediaSignatureService* pService);
  // The device and the channel indexes (-1: none). With both channels the
  // packets are put in time order through the pending ring (made once).
  void SetChannels(int iDeviceID, int iAudioChannel, int iVideoChannel);
  // With bEnable and a non-empty key, the key's UTF-8 bytes scramble the
  // file; otherwise scrambling is off.
  void EncryptFile(bool bEnable, const std::wstring& wsKey);
  // The frame durations from the attributes; starts the signature when
  // m_bSign is set. False when signing was asked for and no signature
  // could be started (the file is then written unsigned).
  bool Prepare();

  // ---- The media file ----
  // Writes the bytes (scrambled when configured); the count
  // written. A short write counts as a write error.
  int WriteMediaFile(const void* pData, int iLength);
  // Reads at the current position, descrambled when configured.
  int ReadMediaFile(void* pBuffer, int iLength);
  // Moves in the media file and keeps the key position in step.
  bool SetMediaFilePosition(uint64_t ullPosition);
  uint64_t GetLastMediaFilePosition();
  bool IsValid() const { return m_MediaFile.IsValid(); }
  // Flushes the media file, then the index file; false when the first
  // flush fails.
  bool Flush();

  // ---- The index ----
  // Appends a version-2 record for a frame that starts at the current
  // media file position + llOffset.
  bool WriteIndexRecord(ESourceChannelType eChannel, uint32_t dwPacketFlags, int64_t llOffset,
                        uint64_t ullTimestamp, uint32_t dwSize);
  // The same for a frame that starts at ullPosition.
  bool WriteIndexRecordAt(ESourceChannelType eChannel, uint32_t dwPacketFlags, uint64_t ullPosition,
                          uint64_t ullTimestamp, uint32_t dwSize);
  // Appends the closing record (End Of Stream, the current time stamp,
  // size 0) and closes the index file.
  void CloseIndexFile();

  // ---- Time-stamp ordering and frames ----
  // Writes the current packet now, or keeps it in the pending ring until a
  // packet of the other channel with an equal or later time stamp arrives.
  bool DelayCurrentPacketByTimestamp(const uint8_t* pData, int iLength);
  // Writes every waiting block in order.
  void FlushDelayedPackets();
  // Video passes whole; audio is cut into its ADTS frames, each one AAC
  // frame duration later than the one before.
  void SplitMultiFramePacket(const uint8_t* pData, int iLength);
  // True when the headers of every present channel have been obtained.
  bool VerifyMP4HeadersAvailable();
  // The per-file state back to the start.
  void ResetFileCounters();
  // Diagnostics lines; the characters written.
  int ReportState(char* szBuffer, int iSize);

  // ---- Fields the recorder sets and reads ----
  EMediaFileFormatNumber m_eMediaFileFormat = MFFN_ANY;
  ESourceChannelType m_eCurrentChannelType = SCT_UNDEFINED;
  uint64_t m_ullCurrentTimestamp = 0;  // microseconds
  uint32_t m_dwCurrentFlags = 0;
  bool m_bSign = false;
  SVideoChannelAttributes m_VideoAttributes;
  SAudioChannelAttributes m_AudioAttributes;

  int GetWriteErrors() const { return m_iWriteErrors; }
  uint64_t GetFirstTimestamp() const { return m_ullFirstTimestamp; }
  bool HasAudio() const { return m_bHasAudio; }
  bool HasVideo() const { return m_bHasVideo; }
  const std::wstring& GetIndexPath() const { return m_wsIndexPath; }

 protected:
  // The block at the head of the pending ring, or false (logged, the ring
  // reset) when it is malformed. szWhere names the step in the message.
  bool ReadPendingHead(uint8_t*& pBlock, int& iReadable, uint64_t& ullTimestamp, uint32_t& dwLength,
                       uint32_t& dwFlags, const char* szWhere);
  void AppendPendingPacket(const uint8_t* pData, int iLength);
  void WriteCurrentPacket(const uint8_t* pData, int iLength);
  void XorWithKey(uint8_t* pData, int iLength);
  // Adds the whole media file, descrambled, to the signature at close;
  // false when it could not be read back to its end.
  bool DigestFinalMediaFile();
  static constexpr int SIGNATURE_READ_BLOCK = 0x10000;

  CStickyPtr<IMP4StreamHeaderSource> m_pHeaderSource;
  CStickyPtr<IMediaSignatureService> m_pSignatureService;
  std::unique_ptr<IMediaSignatureContext> m_pSignatureContext;
  std::string m_sEncryptionKey;
  int m_iDeviceID = 0;
  int m_iAudioChannel = -1;
  int m_iVideoChannel = -1;
  int m_iWriteErrors = 0;
  int m_iKeyLength = 0;
  int m_iKeyPosition = 0;
  bool m_bEncrypt = false;
  bool m_bAudioHeaderReported = true;
  bool m_bVideoHeaderReported = true;
  CFileAccess m_MediaFile;
  CMemBlockPtr m_EncryptionBuffer;
  CFileAccess m_IndexFile;
  std::wstring m_wsBasePath;
  std::wstring m_wsIndexPath;
  ESourceChannelType m_ePendingChannelType = SCT_UNDEFINED;
  uint64_t m_ullFirstTimestamp = 0;
  std::unique_ptr<CStaticStickyImpl<CSafeStreamBuffer>> m_pPendingRing;
  CMemBlockPtr m_MP4AudioHeader;
  CMemBlockPtr m_MP4VideoHeader;
  int m_iFramesWritten = 0;
  int m_iVideoIn = 0;
  int m_iVideoOut = 0;
  int m_iAudioIn = 0;
  int m_iAudioOut = 0;
  int m_iAACFrameDuration = 0;    // microseconds
  int m_iVideoFrameDuration = 0;  // microseconds
  int m_iMP4AudioHeaderSize = 0;
  int m_iMP4VideoHeaderSize = 0;
  bool m_bHasAudio = false;
  bool m_bHasVideo = false;
  bool m_bInterleave = false;
  bool m_bHeadersWritten = false;
};

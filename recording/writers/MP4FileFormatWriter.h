// CMP4FileFormatWriter: one recording file in the MP4 container, written in
// one pass: "ftyp" and an open "mdat" first, the samples as they arrive, and
// the whole "moov" at close, its sample tables rebuilt from the recording's
// index file, so no table is held in memory while recording.
//
// At most one H.264 video track and one AAC audio track. A video sample is
// one access unit: the NAL units of one time stamp that reach the file back
// to back, each with a 4-byte big-endian length in place of its start code
// (3 or 4 bytes). The parameter sets stay out of the samples: the "avcC"
// box carries them. An audio sample is one raw AAC frame without its ADTS
// header (7 bytes, 9 with CRC); a frame without ADTS sync goes in whole.
// Every sample is a chunk of its own.
//
// One thread at a time (the recorder's); no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recording/writers/FileFormatStreamWriter.h"

class IFileReader;

class CMP4FileFormatWriter : public CFileFormatStreamWriter {
 public:
  CMP4FileFormatWriter();
  ~CMP4FileFormatWriter() override;

  // Hands the packet to SplitMultiFramePacket; returns iSize.
  int Write(const void* pData, int iSize) override;
  // A sample time table entry is 32 bits, read as signed by common
  // players: a sample of the channel more than 2^31 - 1 track units after
  // its last one is too far for this file.
  bool IsGapTooLong(ESourceChannelType eChannel, uint64_t ullTimestamp) const override;
  // Accepts or drops one frame and writes it.
  void WriteDelayedPacket(const uint8_t* pData, int iLength, ESourceChannelType eChannel, uint64_t ullTimestamp,
                          uint32_t dwFlags) override;
  // "ftyp", then "free" and the open "mdat" header; false when the "mdat"
  // header was not written whole.
  [[nodiscard]] bool WriteFileHeader() override;
  // Writes what is held back, closes "mdat" and writes "moov" (when the
  // media file is open), then closes through the base and resets.
  void Close() override;

  // The per-file state back to the start (the box stack is left alone).
  void Reset();

  // Completes an MP4 file copied together from a recording (a media
  // section): its "ftyp" and open "mdat" header, then samples listed in
  // the index file wsIndexPath (times from the first sample). Closes "mdat"
  // at the end of the file and writes "moov" from the index, taking the
  // decoder configurations from the source recording's own "moov".
  // bVideo/bAudio tell which tracks the index holds; the attributes give
  // frame rate, image size and sample rate. False, the file unfinished,
  // when the source has no usable configurations or a write fails.
  static bool CompleteCopiedFile(const std::wstring& wsMediaPath, const std::wstring& wsIndexPath,
                                 const std::wstring& wsSourcePath, bool bVideo, bool bAudio,
                                 const SVideoChannelAttributes& video, const SAudioChannelAttributes& audio);

  // A file this writer left open (a kill or a power cut): its base + ".open"
  // record is still there. What became of it.
  enum EOpenFileCompletion {
    OFC_COMPLETED = 0,      // now a whole file with its movie box and end record
    OFC_ALREADY_WHOLE = 1,  // it had been closed; only the record was left
    OFC_DAMAGED = 2,        // it could not be completed; nothing was changed or it is half done
  };
  // Completes the file wsMediaPath of the recording wsBasePath (directory,
  // separator, base name) from its index and its open-file record: the
  // samples wholly on the disk are kept (the index and the media data cut
  // after the last of them), "mdat" closed, "moov" written and synced, then
  // the index's end record, and the record removed. An encrypted file is
  // left as it is (damaged): its key is not at hand here.
  [[nodiscard]] static EOpenFileCompletion CompleteOpenFile(const std::wstring& wsBasePath,
                                                            const std::wstring& wsMediaPath);

 private:
  struct STTSEntry {
    uint32_t dwCount;
    uint32_t dwDelta;
  };
  // What the tables need of one index record of a track.
  struct STrackSample {
    uint64_t ullTime;
    uint64_t ullPosition;
    uint32_t dwSize;
    uint32_t dwFlags;
  };
  using FSampleVisitor = void (*)(void* pContext, const STrackSample& sample);

  // ---- Samples ----
  // Writes base + ".open" (synced, renamed into place) with what completing
  // this file after a cut needs.
  void WriteOpenFileRecord();
  // With the media file open and the index path set: closes "mdat" (at
  // ullMdat) at the end of the file and writes "moov" from the index, synced.
  bool CloseFromIndex(uint64_t ullMdat);
  void OpenSample(ESourceChannelType eChannel, uint64_t ullTimestamp, uint32_t dwFlags);
  // Writes the index record of the sample being written, if any.
  void CloseSample();
  // Writes the NAL units of an H.264 buffer with their lengths; the bytes
  // written.
  uint32_t WriteNalUnits(const uint8_t* pData, int iLength);

  // ---- Boxes ----
  // The bytes go to the box being built in memory when there is one, else
  // to the media file; the count taken.
  int Emit(const void* pData, int iLength);
  // Where the next byte lands in the file.
  uint64_t Position();
  bool WriteByte(uint8_t b);
  bool WriteBE16(uint32_t u);
  bool WriteBE24(uint32_t u);
  bool WriteBE32(uint32_t u);
  bool WriteBE64(uint64_t u);
  bool WriteFourCC(const char* szType);
  bool WriteZeros(int iCount);
  bool PushAtom(const char* szType, bool bReserve);
  bool PopAtom();
  static unsigned descrLength(unsigned uBody);
  void WriteDescr(uint8_t bTag, unsigned uBody);

  // Builds "moov" in memory and writes it at the current position; false
  // when it could not be built or written whole.
  bool WriteMoov();
  void WriteMVHD();
  void WriteTrak(ESourceChannelType eChannel);
  void WriteTKHD(ESourceChannelType eChannel);
  void WriteMDIA(ESourceChannelType eChannel);
  void WriteMDHD(ESourceChannelType eChannel);
  void WriteHDLR(ESourceChannelType eChannel);
  void WriteMINF(ESourceChannelType eChannel);
  void WriteSTBL(ESourceChannelType eChannel);
  void WriteSTSD(ESourceChannelType eChannel);
  void WriteVideoDescription();
  void WriteAudioDescription();
  void WriteESDS();
  void WriteSTTS(ESourceChannelType eChannel);
  void WriteSTSS(ESourceChannelType eChannel);
  void WriteCTTS(ESourceChannelType eChannel);
  void WriteSTSC(ESourceChannelType eChannel);
  void WriteSTSZ(ESourceChannelType eChannel);
  void WriteSTCO(ESourceChannelType eChannel);

  // Reads the index file and passes each record of the channel, in file
  // order; false when the file cannot be opened or its version read.
  bool VisitTrackSamples(ESourceChannelType eChannel, FSampleVisitor fnVisit, void* pContext);
  uint32_t GetTrackID(ESourceChannelType eChannel) const;
  // The file's span (end time - start time) in microseconds.
  uint64_t GetSpanMicroseconds() const;
  // Microseconds in the track's timescale (samples for audio with a rate).
  uint64_t ToTrackUnits(ESourceChannelType eChannel, uint64_t ullMicroseconds) const;
  // The duration of the track's last sample in its timescale.
  uint64_t LastSampleDuration(ESourceChannelType eChannel) const;

  std::vector<uint64_t> m_vBoxStack;
  // The box being built in memory (during WriteMoov), and the file position
  // its first byte will have.
  std::vector<uint8_t>* m_pBoxBuffer = nullptr;
  uint64_t m_ullBoxBufferBase = 0;
  bool m_bFirstPacketSeen = false;
  bool m_bHeadersMissing = true;
  bool m_bWaitingForKeyFrame = true;
  uint64_t m_ullCreationTime = 0;  // seconds since 1904
  uint64_t m_ullEndTime = 0;       // microseconds
  uint32_t m_dwVideoTrackID = 0;
  uint32_t m_dwAudioTrackID = 0;
  uint32_t m_dwTrackCount = 0;

  // The sample being written: its index record waits until it is complete.
  bool m_bSampleOpen = false;
  ESourceChannelType m_eSampleChannel = SCT_UNDEFINED;
  uint64_t m_ullSampleTimestamp = 0;
  uint64_t m_ullSamplePosition = 0;
  uint32_t m_dwSampleSize = 0;
  uint32_t m_dwSampleFlags = 0;
  // The latest time stamp handed in per channel (video, audio) in this
  // file, and whether one was.
  uint64_t m_aullLastIn[2] = {0, 0};
  bool m_abHaveLastIn[2] = {false, false};
  // The time stamp from which the next accepted frame syncs the files.
  uint64_t m_ullNextSyncTimestamp = 0;
};

// CAVIFileFormatWriter: media file format 3. A RIFF file: the header list
// ("avih", one "strl" per stream, audio first), the "movi" list of data
// chunks in time order and an "idx1" index; sizes and counts known only at
// the end are patched at close.
//
// One chunk per access unit: the NAL units of one frame are gathered and
// stored each after a 4-byte start code (AVI players read H.264 chunks as
// an elementary stream; the parameter sets come in band before each key
// frame, and "strd" keeps the decoder configuration); AAC frames keep their
// ADTS headers. PCM streams are described in sample
// blocks. RIFF sizes and offsets are 32 bits, so the file is ended
// (IsGapTooLong) before the data could pass them.
//
// One recorder and its one filing thread; no lock.
#pragma once

#include <vector>

#include "recording/writers/AccessUnitGatherer.h"
#include "recording/writers/FileFormatStreamWriter.h"

class CAVIFileFormatWriter : public CFileFormatStreamWriter {
 public:
  // Room kept below 4 GiB for the index and the closing lists.
  static constexpr uint64_t RIFF_LIMIT = 0xFFFFFFFFull - 0x100000;

  CAVIFileFormatWriter() { Reset(); }
  int Write(const void* pData, int iSize) override;
  void WriteDelayedPacket(const uint8_t* pData, int iLength, ESourceChannelType eChannel, uint64_t ullTimestamp,
                          uint32_t dwFlags) override;
  [[nodiscard]] bool WriteFileHeader() override;
  bool IsGapTooLong(ESourceChannelType eChannel, uint64_t ullTimestamp) const override;
  void Close() override;

 private:
  struct SIndexEntry {
    uint32_t dwFourCC = 0;
    uint32_t dwFlags = 0;
    uint32_t dwOffset = 0;
    uint32_t dwSize = 0;
  };

  bool WriteAVIHeader();
  bool WriteAVIChannelHeaders();
  bool WriteAVIAudioHeader();
  bool WriteAVIVideoHeader();
  bool WriteStreamName(const std::wstring& wsName);
  bool WriteChunk(const char* szFourCC, const uint8_t* pData, int iLength);
  bool WriteAVIStreamChunk(ESourceChannelType eChannel, uint32_t dwFlags, const char* szFourCC,
                           const uint8_t* pData, int iLength, uint64_t ullTimestamp);
  void WriteGatheredFrame();
  bool PushLengthPrefixedSection();
  bool PopLengthPrefixedSection();
  int PopAllLengthPrefixedSections();
  bool WriteAVIOldIndex();
  bool UpdateAVIHeader();
  bool WriteFourCC(const char* szFourCC);
  bool WriteLE32(uint32_t dwValue);
  bool WriteAt(uint64_t ullPosition, uint32_t dwValue);
  // The audio's sample block (channels x bytes per sample) for PCM, PCMU
  // and PCMA; 0 for AAC.
  int AudioBlockAlign() const;
  void Reset();

  std::vector<uint64_t> m_vOpenLists;
  uint64_t m_ullVideoHeaderPosition = 0;
  uint64_t m_ullAudioHeaderPosition = 0;
  uint64_t m_ullMoviPosition = 0;
  uint64_t m_ullEndOfData = 0;
  int m_iStreams = 0;
  int m_iAudioStreamNumber = -1;
  int m_iVideoStreamNumber = -1;
  uint64_t m_ullAudioBytes = 0;
  uint64_t m_ullLastTimestamp = 0;
  uint64_t m_ullFileEnd = 0;  // the media file position after the last chunk
  bool m_bChunkWritten = false;
  CAccessUnitGatherer m_Frame;
  std::vector<uint8_t> m_vChunk;
  std::vector<SIndexEntry> m_vIndex;
};

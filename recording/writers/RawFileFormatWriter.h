// CRawFileFormatWriter: media file format 1. The payload of every frame one
// after the other, no header; one index record per frame tells where each
// frame starts, its size, time and kind. Video frames arrive whole from the
// stitcher with their start codes, so a raw video file is an H.264
// elementary stream.
//
// CWAVFileFormatWriter: media file format 5. Audio-only PCM recordings as a
// WAVE file: 44 reserved bytes at creation, the samples, and the real
// header written over the reserved bytes at close. A RIFF size is 32 bits,
// so the file is ended (IsGapTooLong) before its data could pass it.
//
// Both belong to one recorder and its one filing thread; no lock.
#pragma once

#include "recording/writers/FileFormatStreamWriter.h"

class CRawFileFormatWriter : public CFileFormatStreamWriter {
 public:
  int Write(const void* pData, int iSize) override;
  [[nodiscard]] bool WriteFileHeader() override { return true; }
  void Close() override;

 protected:
  // The frame step both writers share: index record, then the data.
  int WriteFrame(const void* pData, int iSize);

  bool m_bFirstWrite = true;
  uint64_t m_ullDataBytes = 0;
};

class CWAVFileFormatWriter : public CRawFileFormatWriter {
 public:
  // The most data a WAVE file takes before it is ended: its RIFF size
  // (data + 36) must stay within 32 bits.
  static constexpr uint64_t MAX_DATA_BYTES = 0xFFFFFFFFull - 36 - 0x100000;

  [[nodiscard]] bool WriteFileHeader() override;
  void Close() override;
  bool IsGapTooLong(ESourceChannelType eChannel, uint64_t ullTimestamp) const override;
  // The sample size the attributes give, in bytes (2 when unset).
  static int BytesPerSample(const SAudioChannelAttributes& attributes);
};

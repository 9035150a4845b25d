// CFLVFileFormatWriter: media file format 2. H.264 video as AVC tags and
// AAC or PCM audio as audio tags, the AVC and AAC sequence headers first,
// tags in time-stamp order and one index record per tag.
//
// One tag per access unit: the NAL units of one frame (same time stamp,
// back to back) are gathered and stored length-prefixed in one tag; a
// sequence parameter set is never stored (the sequence header carries it),
// and a changed one ends the file so the next file starts with the new
// sequence header. Audio and video of one file are put in time order by the
// base's pending ring before tags are built.
//
// One recorder and its one filing thread; no lock.
#pragma once

#include <vector>

#include "recording/writers/AccessUnitGatherer.h"
#include "recording/writers/FileFormatStreamWriter.h"

class CFLVFileFormatWriter : public CFileFormatStreamWriter {
 public:
  static constexpr int FLV_FILE_HEADER = 13;
  static constexpr int FLV_TAG_HEADER = 11;
  static constexpr uint8_t FLV_TAG_AUDIO = 8;
  static constexpr uint8_t FLV_TAG_VIDEO = 9;

  int Write(const void* pData, int iSize) override;
  void WriteDelayedPacket(const uint8_t* pData, int iLength, ESourceChannelType eChannel, uint64_t ullTimestamp,
                          uint32_t dwFlags) override;
  [[nodiscard]] bool WriteFileHeader() override;
  void Close() override;

  // The sound byte of a PCM tag for the attributes.
  static uint8_t PCMSoundByte(int iChannels, int iBytesPerSample, int iSampleRate);

 private:
  bool WriteFLVChannelHeaders();
  // One tag written at once: index record, tag header, own header,
  // payload, previous tag size; true when every byte went out.
  bool WriteTag(uint8_t uTagType, ESourceChannelType eChannel, uint64_t ullTimestamp, uint32_t dwFlags,
                const uint8_t* pOwnHeader, int iOwnHeader, const uint8_t* pPayload, int iPayload);
  // The gathered frame as one AVC tag.
  void WriteGatheredFrame();
  // True for a sequence parameter set; handles a change (ends the file).
  bool HandleSequenceParameterSet(const uint8_t* pData, int iLength);

  std::vector<uint8_t> m_LastSPS;  // kept from one file to the next
  CAccessUnitGatherer m_Frame;
  std::vector<uint8_t> m_vTag;
  bool m_bPacketTaken = false;
};

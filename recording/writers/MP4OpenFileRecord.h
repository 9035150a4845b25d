// SMP4OpenFileRecord: what an MP4 file still being written needs to be
// completed after a power cut or a kill, kept beside it as base + ".open"
// from its first sample until its movie box and the index's end record are
// on the disk. The movie box carries the parameter sets and the audio
// configuration; the samples do not, so without this record the first file
// of a recording could never be played again.
//
// Layout, integers little-endian: "VRXO", version 1 (32 bits), a flags byte
// (1 video, 2 audio), width, height, frame rate, sample rate, audio channels
// and audio bitrate (32 bits each, signed), the creation time (64 bits,
// seconds since 1904), then the video and the audio decoder configuration,
// each a 32-bit length and its bytes (at most 64 KiB each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SMP4OpenFileRecord {
  static constexpr const wchar_t* EXTENSION = L".open";
  // A file that could not be completed keeps its record under this name.
  static constexpr const wchar_t* DAMAGED_EXTENSION = L".damaged";
  static constexpr size_t MAX_HEADER = 64 * 1024;

  bool m_bVideo = false;
  bool m_bAudio = false;
  int32_t m_iWidth = 0;
  int32_t m_iHeight = 0;
  int32_t m_iFrameRate = 0;
  int32_t m_iSampleRate = 0;
  int32_t m_iAudioChannels = 0;
  int32_t m_iAudioBitrate = 0;
  uint64_t m_ullCreationTime = 0;
  std::string m_sVideoHeader;  // AVCDecoderConfigurationRecord, empty while not obtained
  std::string m_sAudioHeader;  // AudioSpecificConfig, empty while not obtained

  std::string ToBytes() const;
  // False, the record unchanged, for anything but a whole record of
  // version 1 with nothing behind it.
  [[nodiscard]] bool FromBytes(const uint8_t* pData, size_t nLength);
};

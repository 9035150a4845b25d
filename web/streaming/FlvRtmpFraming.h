// The FLV and RTMP framing of guest media: FLV tag headers and the AVC and
// AAC tag headers, and RTMP message headers whose times never drift. The
// RTMP and HTTP-FLV fronts that send them come later; these are the
// framings they will write around each payload.
#pragma once

#include <cstdint>

namespace streaming {

constexpr int kFLVTagHeaderSize = 11;
constexpr int kFLVVideoTagHeaderSize = 9;  // frame type, AVC packet type, composition time, NAL length
constexpr int kFLVAudioTagHeaderSize = 2;  // 0xAF, AAC raw
constexpr int kFLVTypeAudio = 8;
constexpr int kFLVTypeVideo = 9;
constexpr int kRTMPVideoChunkStream = 4;
constexpr int kRTMPAudioChunkStream = 5;
constexpr uint32_t kRTMPExtendedTime = 0xFFFFFF;

// The 11-byte FLV tag header: type, 24-bit data size, the time's low 24
// bits and its bits 24..31, stream ID 0.
void WriteFLVTagHeader(uint8_t* pOut, int iType, int iDataSize, uint32_t dwTimeMs);
// 0x17 (key) or 0x27, NAL unit, composition time 0, the NAL length.
void WriteFLVVideoTagHeader(uint8_t* pOut, bool bKeyFrame, uint32_t dwNALLength);
void WriteFLVAudioTagHeader(uint8_t* pOut);
// The previous-tag size that ends each tag: data size + 11, big-endian.
void WriteFLVPreviousTagSize(uint8_t* pOut, int iDataSize);

// The times of one channel's RTMP chunk streams. The first message of a
// chunk stream gets a full header (format 0) with its time; each later one
// a format-1 header with the difference to the time of the one before on
// the same chunk stream, so the times a player adds up are the media
// times. A value from 0xFFFFFF on goes in the extended field.
class CRTMPChunkTimes {
 public:
  static constexpr int kMaxHeaderSize = 1 + 11 + 4;

  // Writes the basic and message header of a message of iLength bytes at
  // dwTimeMs (relative to the session's start) on the chunk stream (2..63);
  // its size, 0 for a chunk stream out of range.
  int WriteHeader(uint8_t* pOut, int iChunkStream, uint32_t dwTimeMs, int iLength, int iType,
                  uint32_t dwStreamID, bool bFull);

 private:
  uint32_t m_adwLast[64] = {};
  bool m_abSeen[64] = {};
};

}  // namespace streaming

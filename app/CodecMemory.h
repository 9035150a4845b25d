// How much contiguous codec memory the unit needs: the codecs' own memory
// records for the creation parameters the unit will use, plus the capture,
// writer, decoder and audio buffers around them, as block sizes and counts
// in a CMemoryRequirementsMap. Free functions over the inputs they are
// given; the codec engine is only read.
#pragma once

#include <cstdint>
#include <vector>

#include "app/MemoryRequirementsMap.h"
#include "records/MediaStreamRules.h"

class CCodecEngine;

namespace board {

// The creation parameter records given to the memory query, word by word
// as the codec interfaces lay them out.
struct SH264EncCreateParams {
  int32_t size = 48;
  int32_t encodingPreset = 1;
  int32_t rateControlPreset = 1;
  int32_t maxHeight = 0;
  int32_t maxWidth = 0;
  int32_t maxFrameRate = 0;  // x 1000
  int32_t maxBitRate = 0;
  int32_t dataEndianness = 1;
  int32_t maxInterFrameInterval = 0;
  int32_t inputChromaFormat = 1;
  int32_t inputContentType = 0;
  int32_t reconChromaFormat = -1;
};
struct SJpegEncCreateParams {
  int32_t size = 24;
  int32_t maxHeight = 0;
  int32_t maxWidth = 0;
  int32_t maxScans = 0;
  int32_t dataEndianness = 1;
  int32_t forceChromaFormat = 1;
};
struct SH264DecCreateParams {
  int32_t size = 56;
  int32_t maxHeight = 1088;
  int32_t maxWidth = 1920;
  int32_t maxFrameRate = 30000;
  int32_t maxBitRate = 10485760;
  int32_t dataEndianness = 1;
  int32_t forceChromaFormat = 9;
  int32_t extension[7] = {0, 0, 0, 42, 0, 1, 1};
};
struct SAacEncCreateParams {
  int32_t size = 112;
  int32_t sampleRate = 44100;
  int32_t bitRate = 0;
  int32_t channelMode = 1;
  int32_t dataEndianness = 2;
  int32_t encMode = 0;
  int32_t inputFormat = 1;
  int32_t inputBitsPerSample = 16;
  int32_t maxBitRate = 0;
  int32_t dualMonoMode = 0;
  int32_t crcFlag = 0;
  int32_t ancFlag = 0;
  int32_t lfeFlag = 0;
  int32_t extension[15] = {2, 1, 0, 0, 0, 0, 0, 2, 1, 1, 0, 0, 0, 0, 0};
};
struct SAacDecCreateParams {
  int32_t size = 16;
  int32_t outputPCMWidth = 16;
  int32_t pcmFormat = 1;
  int32_t dataEndianness = 2;
};
static_assert(sizeof(SH264EncCreateParams) == 48 && sizeof(SJpegEncCreateParams) == 24 &&
                  sizeof(SH264DecCreateParams) == 56 && sizeof(SAacEncCreateParams) == 112 &&
                  sizeof(SAacDecCreateParams) == 16,
              "the creation records have the codec interfaces' sizes");

// What the sizing of the unit's present configuration needs.
struct SMemorySizingInputs {
  // The rules' media input streams (enabled or not).
  std::vector<cdr::SMediaStreamRules::SMediaInputStream> m_vInputStreams;
  // The unit's own capture: its channel count and largest image.
  int m_iCaptureChannels = 0;
  int m_iMaxWidth = 0;
  int m_iMaxHeight = 0;
  int m_iMaxFrameRate = 0;
  int32_t m_iCaptureBufferSize = 0;  // the hardware context's
  int m_iMaxVideoBitrate = 0;
  int m_iMaxAudioBitrate = 0;
  int m_iMaxAudioSampleRate = 44100;
};

// Fills the map for the unit in its present configuration; pszStage (when
// given) follows the steps for a hang report.
void CalculateMemoryRequirements(const SMemorySizingInputs& in, const CCodecEngine* pEngine,
                                 CMemoryRequirementsMap& map, const char** pszStage = nullptr);

// What the report sizes from.
struct SMemoryReportInputs {
  int m_iVideoChannels = 0;
  int m_iAudioChannels = 0;
  int m_iAudioSubChannels = 0;
  int m_iAudioOutChannels = 0;
  bool m_bHasImage = false;
  int m_iMaxWidth = 0;
  int m_iMaxHeight = 0;
  int m_iMaxFrameRate = 0;
  bool m_bHDCapacity = false;
  int32_t m_iCaptureBufferSize = 0;
  int m_iMaxVideoBitrate = 0;
  int m_iMaxAudioBitrate = 0;
  int m_iMaxAudioSampleRate = 44100;
};

// Writes the report ("JPEG Map", "Result map" and the failures) into the
// buffer, each piece as far as room remains; the characters written.
int ReportMemoryRequirements(const SMemoryReportInputs& in, const CCodecEngine* pEngine, bool bWithOneDecoder,
                             char* szBuffer, int iSize);

}  // namespace board

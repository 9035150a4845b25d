/*
 * Works out which memory blocks the codecs and the buffers around them need, gathering sizes and
 * counts in a CMemoryRequirementsMap. CalculateMemoryRequirements fills the caller's map for the
 * present configuration; ReportMemoryRequirements builds a map of its own from channel counts and
 * writes it as text. Both use AddCodec to ask a codec for its memory records, then add the fixed
 * and image-sized buffers. AddBookkeeping has to come last in both, since its entries depend on
 * the blocks already in the map.
 */
#include "app/CodecMemory.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/TextLogger.h"
#include "media/CodecEngine.h"

namespace board {

namespace {

const char kH264Enc[] = "h264enc";
const char kH264EncType[] = "ti.sdo.ce.video1.IVIDENC1";
const char kJpegEnc[] = "jpegenc";
const char kJpegEncType[] = "ti.sdo.ce.image1.IIMGENC1";
const char kH264Dec[] = "h264dec";
const char kH264DecType[] = "ti.sdo.ce.video2.IVIDDEC2";
const char kAacEnc[] = "aacenc";
const char kAacEncType[] = "ti.sdo.ce.audio1.IAUDENC1";
const char kAacDec[] = "aacdec";
const char kAacDecType[] = "ti.sdo.ce.audio1.IAUDDEC1";

// A block of a computed size: counted in 64 bits, left out when it does not
// fit a block size.
void AddComputed(CMemoryRequirementsMap& map, int64_t llSize, int32_t iCount) {
  if (llSize > 0 && llSize <= INT32_MAX) map.AddBlock(static_cast<int32_t>(llSize), iCount);
}

// The two failures are kept apart because Check words them differently; the sizing itself goes on
// without the codec in either case.
enum EAddResult { ADD_OK, ADD_NO_CODEC, ADD_NO_RECORDS };

template <typename TParams>
EAddResult AddCodec(const CCodecEngine* pEngine, const char* szName, const char* szType, const TParams& params,
                    CMemoryRequirementsMap& map, int32_t iCount) {
  CCodecAlgorithm algorithm;
  // A null engine counts as a missing codec, and the map is untouched when Init fails.
  if (!pEngine || !algorithm.Init(*pEngine, szName, szType)) return ADD_NO_CODEC;
  // The record starts with the common creation header (its size first).
  const auto* pParams = reinterpret_cast<const plat::IALG_Params*>(&params);
  return algorithm.AddToMap(pParams, map, iCount) ? ADD_OK : ADD_NO_RECORDS;
}

SH264EncCreateParams H264EncParams(int w, int h, int f, int iMaxBitrate) {
  SH264EncCreateParams p;
  p.maxHeight = h;
  p.maxWidth = w;
  // Multiplied in 64 bits and capped, so a huge rate cannot overflow: 30 gives 30000.
  p.maxFrameRate = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, static_cast<int64_t>(f) * 1000));
  p.maxBitRate = iMaxBitrate;
  return p;
}

SJpegEncCreateParams JpegParams(int w, int h) {
  SJpegEncCreateParams p;
  p.maxHeight = h;
  p.maxWidth = w;
  return p;
}

SAacEncCreateParams AacEncParams(int iSampleRate, int iMaxBitrate) {
  SAacEncCreateParams p;
  p.sampleRate = iSampleRate;
  p.bitRate = iMaxBitrate;
  p.maxBitRate = iMaxBitrate;
  return p;
}

void AddBookkeeping(CMemoryRequirementsMap& map) {
  // Read once before either AddBlock, so the two entries do not count themselves: with 10 blocks
  // in the map, 10 of 24 bytes and 10 of 56 are added.
  const int64_t llBlocks = map.CountBlocks();
  const int32_t iBlocks = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, llBlocks));
  map.AddBlock(24, iBlocks);
  map.AddBlock(56, iBlocks);
}

// Keeps the pointer, not a copy, so the text must outlive the caller's use of it; the string
// literals passed here do.
void SetStage(const char** pszStage, const char* sz) {
  if (pszStage) *pszStage = sz;
}

}  // namespace

void CalculateMemoryRequirements(const SMemorySizingInputs& in, const CCodecEngine* pEngine,
                                 CMemoryRequirementsMap& map, const char** pszStage) {
  int k = 0;
  int d = 0;
  int a = 0;
  int b = 0;
  int w = 0;
  int h = 0;
  int f = 0;
  bool bInputStreams = false;
  // One enabled input stream is enough to size for the streams instead of the unit's own capture.
  for (const auto& stream : in.m_vInputStreams) bInputStreams = bInputStreams || stream.m_bEnable;
  if (bInputStreams) {
    // The counts follow the processing actions alone. A transcoded stream needs a decoder and an
    // encoder, a native one only the encoder: one of each for video gives d = 1 and k = 2, so the
    // H.264 encoder is added 4 times below.
    for (const auto& stream : in.m_vInputStreams) {
      if (stream.m_eVideoProcessingAction == SPA_TRANSCODE) ++d;
      if (stream.m_eVideoProcessingAction == SPA_TRANSCODE || stream.m_eVideoProcessingAction == SPA_NATIVE) ++k;
      if (stream.m_eAudioProcessingAction == SPA_TRANSCODE || stream.m_eAudioProcessingAction == SPA_NATIVE) ++a;
      if (stream.m_eAudioProcessingAction == SPA_TRANSCODE) ++b;
    }
    // Streams are sized for this fixed image whatever the inputs' maximum says, so the JPEG
    // encoder is left out and the 1920 buffers are chosen below.
    w = 1920;
    h = 1088;
    f = 30;
  } else {
    k = in.m_iCaptureChannels;
    a = 1;
    b = 1;
    w = in.m_iMaxWidth;
    h = in.m_iMaxHeight;
    f = in.m_iMaxFrameRate;
  }
  // The cast comes first so that the whole product is 64 bits wide; 1920 x 1088 gives 3133440.
  const int64_t llS = static_cast<int64_t>(w) * h * 3 / 2;
  if (k > 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Calculating encoder parameters for memory map according to MaxWidth=%d MaxHeight=%d MaxFRate=%d",
                    w, h, f);
    SetStage(pszStage, "h264 encoder");
    (void)AddCodec(pEngine, kH264Enc, kH264EncType, H264EncParams(w, h, f, in.m_iMaxVideoBitrate), map, 2 * k);
    if (w < 1920) {
      SetStage(pszStage, "JPEG encoder");
      (void)AddCodec(pEngine, kJpegEnc, kJpegEncType, JpegParams(w, h), map, 1);
    }
    if (!bInputStreams) {
      SetStage(pszStage, "video capture blocks");
      map.AddBlock(in.m_iCaptureBufferSize, 3);
      // k equals the capture channel count here and is above zero, so this means exactly one
      // channel: it gets a block of the image's size, while several get a fixed block each.
      if (in.m_iCaptureChannels < 2) {
        AddComputed(map, llS, 1);
      } else {
        map.AddBlock(921600, k);
      }
    }
    if (w == 1920) {
      map.AddBlock(2073600, 2);
    } else {
      map.AddBlock(691200, 3);
    }
    AddComputed(map, llS, 2);
    AddComputed(map, static_cast<int64_t>(w) * h * 2, 1);
  }
  if (d > 0) {
    SetStage(pszStage, "h264 decoder");
    SH264DecCreateParams params;  // the last extension word 1 here
    // The decoder's buffers are added only when its records were; the encoders' buffers are added
    // regardless. Two decoders take 6 of the first size and 2 of the second.
    if (AddCodec(pEngine, kH264Dec, kH264DecType, params, map, d) == ADD_OK) {
      map.AddBlock(3523584, 3 * d);
      map.AddBlock(2097152, d);
    }
  }
  if (a > 0) {
    // A single audio encoder is sized as two; larger counts stay as they are, so 1 and 2 both give
    // 2, and 3 gives 3.
    const int e = a == 1 ? 2 : a;
    SetStage(pszStage, "aac encoder");
    (void)AddCodec(pEngine, kAacEnc, kAacEncType, AacEncParams(in.m_iMaxAudioSampleRate, in.m_iMaxAudioBitrate),
                   map, e);
    SetStage(pszStage, "audio encoder input and output");
    map.AddBlock(4096, e);
    map.AddBlock(1596, e);
  }
  if (b > 0) {
    SetStage(pszStage, "aac decoder");
    (void)AddCodec(pEngine, kAacDec, kAacDecType, SAacDecCreateParams(), map, b);
    SetStage(pszStage, "audio decoder input and output");
    map.AddBlock(1536, b);
    map.AddBlock(4096, b);
  }
  SetStage(pszStage, "additional blocks");
  AddBookkeeping(map);
}

namespace {

// Appends a text as far as room remains (always terminated).
class CReportBuffer {
 public:
  // A negative size becomes 0, and then nothing is ever written, not even the terminator.
  CReportBuffer(char* szBuffer, int iSize) : m_szBuffer(szBuffer), m_iSize(std::max(0, iSize)) {
    if (m_iSize > 0) m_szBuffer[0] = 0;
  }
  void Write(const char* szText) {
    if (m_iSize - m_iLength <= 1) return;
    // One character is held back for the terminator: size 10 with 6 written leaves room for 3, and
    // a longer text is cut.
    const int iRoom = m_iSize - m_iLength - 1;
    const int iLength = std::min(iRoom, static_cast<int>(std::strlen(szText)));
    std::memcpy(m_szBuffer + m_iLength, szText, static_cast<size_t>(iLength));
    m_iLength += iLength;
    m_szBuffer[m_iLength] = 0;
  }
  void WriteMap(const CMemoryRequirementsMap& map, bool bTotals) {
    if (m_iSize - m_iLength <= 1) return;
    // Report is given the room including the terminator. The next write starts at the new
    // m_iLength, so this relies on Report returning the characters it wrote without the
    // terminator.
    m_iLength += map.Report(m_szBuffer + m_iLength, m_iSize - m_iLength, bTotals);
  }
  int Length() const { return m_iLength; }

 private:
  char* m_szBuffer;
  const int m_iSize;
  int m_iLength = 0;
};

void Check(EAddResult eResult, const char* szName, CReportBuffer& out) {
  char szText[64];
  if (eResult == ADD_NO_CODEC) {
    // The decoder's message is the system's own wording.
    std::snprintf(szText, sizeof(szText),
                  std::strcmp(szName, kH264Dec) == 0 ? "Failed to with %s!\r\n" : "Failed to init %s!\r\n", szName);
    out.Write(szText);
  } else if (eResult == ADD_NO_RECORDS) {
    std::snprintf(szText, sizeof(szText), "Failed to map %s!\r\n", szName);
    out.Write(szText);
  }
}

}  // namespace

int ReportMemoryRequirements(const SMemoryReportInputs& in, const CCodecEngine* pEngine, bool bWithOneDecoder,
                             char* szBuffer, int iSize) {
  // Nothing can be written or terminated here, so no codec is queried either.
  if (!szBuffer || iSize <= 0) return 0;
  CReportBuffer out(szBuffer, iSize);
  CMemoryRequirementsMap map;
  const int V = in.m_iVideoChannels;
  int w = 0;
  int h = 0;
  if (V > 0) {
    // Without an image w and h stay 0, so AddComputed drops the image-sized blocks further down,
    // while the capture and fixed blocks are still counted.
    if (!in.m_bHasImage) {
      out.Write("Missing video image parameters!\r\n");
    } else {
      w = in.m_iMaxWidth;
      h = in.m_iMaxHeight;
      Check(AddCodec(pEngine, kH264Enc, kH264EncType,
                     H264EncParams(w, h, in.m_iMaxFrameRate, in.m_iMaxVideoBitrate), map, 2 * V),
            kH264Enc, out);
      if (bWithOneDecoder) {
        SH264DecCreateParams params;
        // Must be set before the query; the sizing above leaves this word at its default of 1.
        params.extension[6] = 0;
        Check(AddCodec(pEngine, kH264Dec, kH264DecType, params, map, 1), kH264Dec, out);
        map.AddBlock(3523584, 3);
        map.AddBlock(2097152, 1);
      }
      Check(AddCodec(pEngine, kJpegEnc, kJpegEncType, JpegParams(w, h), map, 1), kJpegEnc, out);
      // A separate map lets the JPEG section list that codec's blocks alone. Its result is ignored
      // because the same query has just been checked.
      CMemoryRequirementsMap jpeg;
      (void)AddCodec(pEngine, kJpegEnc, kJpegEncType, JpegParams(w, h), jpeg, 1);
      out.Write("JPEG Map\r\n");
      out.WriteMap(jpeg, false);
    }
    const int64_t llS = static_cast<int64_t>(w) * h * 3 / 2;
    map.AddBlock(in.m_iCaptureBufferSize, 3);
    if (V == 1) {
      AddComputed(map, llS, 1);
    } else {
      map.AddBlock(921600, V);
    }
    // The capacity flag decides here, where the sizing compares the width with 1920.
    if (in.m_bHDCapacity) {
      map.AddBlock(2073600, 2);
    } else {
      map.AddBlock(691200, 3);
    }
    AddComputed(map, llS, 2);
    AddComputed(map, static_cast<int64_t>(w) * h * 2, 1);
  }
  if (in.m_iAudioChannels > 0) {
    // The larger count wins: 1 channel with 3 sub-channels gives 3 encoders. A single one is not
    // doubled as in the sizing.
    const int n = std::max(in.m_iAudioChannels, in.m_iAudioSubChannels);
    Check(AddCodec(pEngine, kAacEnc, kAacEncType, AacEncParams(in.m_iMaxAudioSampleRate, in.m_iMaxAudioBitrate),
                   map, n),
          kAacEnc, out);
    map.AddBlock(4096, n);
    map.AddBlock(1596, n);
  }
  if (in.m_iAudioOutChannels > 0) {
    const int O = in.m_iAudioOutChannels;
    Check(AddCodec(pEngine, kAacDec, kAacDecType, SAacDecCreateParams(), map, O), kAacDec, out);
    map.AddBlock(1536, O);
    map.AddBlock(4096, O);
  }
  AddBookkeeping(map);
  out.Write("Result map\r\n");
  out.WriteMap(map, true);
  return out.Length();
}

}  // namespace board

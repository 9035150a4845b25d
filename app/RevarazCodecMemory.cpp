// The capture device's codec memory sizing over its records and board.
#include "app/CodecMemory.h"
#include "app/HardwareContext.h"
#include "app/RevarazCaptureDevice.h"
#include "core/FunctionState.h"
#include "media/CodecEngine.h"

// Collects the stream, image and rate limits that determine codec memory and passes them to the
// board functions for sizing. Both methods copy what they need inside the ReadRecords callback, so
// the records are not touched afterwards. They then add the hardware context's values, when there
// is one, and pass the filled struct with a fresh CCodecEngine. One call fills the caller's map,
// the other writes into the caller's buffer and returns the board function's result.
void CRevarazCaptureDevice::CalculateMemoryRequirements(CMemoryRequirementsMap& map) {
  FUNC_STATE_ENTRY("DCD::CMR");
  // The address of szStage goes to the board function, which can replace the text as it moves on.
  const char* szStage = "start";
  FUNC_STATE_PARAM(szStage);
  board::SMemorySizingInputs in;
  ReadRecords([&](const SBehaviourRecords& r) {
    in.m_vInputStreams = r.m_Rules.m_MediaStreamRules.m_vInputStreams;
    // The capture publishes its channels and image sizes into the
    // configuration; until the video stream exists that is what is known.
    in.m_iCaptureChannels = r.m_Config.m_iNumVideoChannels;
    (void)r.m_Config.GetMaxImageParameters(in.m_iMaxWidth, in.m_iMaxHeight, in.m_iMaxFrameRate);
    in.m_iMaxVideoBitrate = r.m_Config.m_iMaxVideoBitrate;
    in.m_iMaxAudioBitrate = r.m_Config.m_iMaxAudioBitrate;
    in.m_iMaxAudioSampleRate = r.m_Config.GetMaxAudioSampleRate();
  });
  if (m_pHardwareContext) in.m_iCaptureBufferSize = m_pHardwareContext->GetVideoCaptureBufferSize();
  CCodecEngine engine;
  board::CalculateMemoryRequirements(in, &engine, map, &szStage);
}

int CRevarazCaptureDevice::ReportMemoryRequirements(char* szBuffer, int iSize, bool bWithOneDecoder) const {
  FUNC_STATE_ENTRY("DCD::RMR");
  board::SMemoryReportInputs in;
  ReadRecords([&](const SBehaviourRecords& r) {
    const CCaptureDeviceConfiguration& c = r.m_Config;
    in.m_iVideoChannels = c.m_iNumVideoChannels;
    in.m_iAudioChannels = c.m_iNumAudioChannels;
    in.m_iAudioSubChannels = c.m_iAudioSubChannels;
    in.m_iAudioOutChannels = c.m_iNumAudioOutChannels;
    // The result is kept here, unlike in the sizing above, because the report is also told whether
    // there is an image.
    in.m_bHasImage = c.GetMaxImageParameters(in.m_iMaxWidth, in.m_iMaxHeight, in.m_iMaxFrameRate);
    in.m_iMaxVideoBitrate = c.m_iMaxVideoBitrate;
    in.m_iMaxAudioBitrate = c.m_iMaxAudioBitrate;
    in.m_iMaxAudioSampleRate = c.GetMaxAudioSampleRate();
  });
  // Without a hardware context both fields keep what SMemoryReportInputs starts with.
  if (m_pHardwareContext) {
    in.m_bHDCapacity = m_pHardwareContext->HasHDCapacity();
    in.m_iCaptureBufferSize = m_pHardwareContext->GetVideoCaptureBufferSize();
  }
  CCodecEngine engine;
  return board::ReportMemoryRequirements(in, &engine, bWithOneDecoder, szBuffer, iSize);
}

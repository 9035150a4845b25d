// Visual motion detection.
#include "media/MotionDetect.h"

#include <cstddef>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"

namespace {

// Finds motion by comparing the brightness samples of a frame with those of an earlier one, and
// turns the result into reports, state changes and a request for a picture message. Initialize
// comes first, then SetParams, whose sizes Run relies on: without a reference size Run returns at
// once. A frame passes from Run through CompareBuffers, which asks the host for the current rules,
// to NotifyServer, which sends the level and acts when the motion state flips. The reference frame
// and the motion state carry over between calls.
int Clamp(int iValue, int iLow, int iHigh) { return iValue < iLow ? iLow : iValue > iHigh ? iHigh : iValue; }

}  // namespace

void SMotionDetectionRules::ClampRectZone() {
  m_iLeft = Clamp(m_iLeft, 0, 10000);
  // The left edge has to be clamped before this, as it is the lower limit here: left 6000 with
  // right 4000 gives 6000 for both, a zone without width.
  m_iRight = Clamp(m_iRight, m_iLeft, 10000);
  m_iTop = Clamp(m_iTop, 0, 10000);
  m_iBottom = Clamp(m_iBottom, m_iTop, 10000);
}

// ---- the host over the behaviour --------------------------------------------

int CBehaviourMotionDetectionHost::GetVideoMaxFrameRate(int iChannel) {
  int iRate = 0;
  m_pDevice->ReadRecords([&](const SBehaviourRecords& records) {
    iRate = records.m_Status.GetVideoMaxFrameRate(iChannel, MSD_BROADCAST);
  });
  return iRate;
}

SMotionDetectionRules CBehaviourMotionDetectionHost::GetMotionDetectionRules(int iChannel) {
  SMotionDetectionRules rules;
  // One ReadRecords call fetches all three rules, so they belong to the same state of the records.
  // The returned flags decide later whether a value is used or the detector's own default.
  m_pDevice->ReadRecords([&](const SBehaviourRecords& records) {
    const CCaptureDeviceRules& r = records.m_Rules;
    rules.m_bHasRectZone = r.GetVMDRectZone(iChannel, rules.m_iLeft, rules.m_iRight, rules.m_iTop, rules.m_iBottom);
    rules.m_bHasSpatialThreshold = r.GetVMDSpacialThreshold(iChannel, rules.m_iSpatialThreshold);
    rules.m_bHasLightThreshold = r.GetVMDLightThreshold(iChannel, rules.m_iLightThreshold);
  });
  return rules;
}

SMotionSMSState CBehaviourMotionDetectionHost::GetMotionSMSState() {
  SMotionSMSState state;
  m_pDevice->ReadRecords([&](const SBehaviourRecords& records) {
    state.m_bSMSEnabled = records.m_Status.m_bPhoneTextEnabled;
    state.m_bSMSOnMotion = records.m_Rules.m_SMSRules.m_bSendOnMotionDetection;
    state.m_bImageSMSRequired = records.m_Status.IsImageSMSCompositionRequired();
  });
  return state;
}

bool CBehaviourMotionDetectionHost::IsAutomaticSMSAllowed() { return m_pDevice->IsAutomaticSMSAllowed(); }

void CBehaviourMotionDetectionHost::HandleVisualMotionDetectionStatusChange(int iChannel, bool bDetected) {
  m_pDevice->HandleVisualMotionDetectionStatusChange(iChannel, bDetected);
}

void CBehaviourMotionDetectionHost::DistributeVisualMotionSensingReport(SVisualMotionSensing& report) {
  m_pDevice->DistributeVisualMotionSensingReport(report);
}

// ---- the detector -------------------------------------------------------------

CMotionDetect::SPixelZone CMotionDetect::GetPixelZone(SMotionDetectionRules rules, int iWidth, int iHeight) {
  SPixelZone zone;
  zone.x1 = iWidth;
  zone.y1 = iHeight;
  if (!rules.m_bHasRectZone) return zone;
  // The rules came in by value, so the clamping does not reach the caller's copy.
  rules.ClampRectZone();
  // The product is taken in 64 bits before the division, so a large frame cannot overflow it. A
  // width of 720 with left 2500 and right 7500 gives columns 180 up to, not including, 540.
  zone.x0 = static_cast<int>(static_cast<int64_t>(iWidth) * rules.m_iLeft / 10000);
  zone.x1 = static_cast<int>(static_cast<int64_t>(iWidth) * rules.m_iRight / 10000);
  zone.y0 = static_cast<int>(static_cast<int64_t>(iHeight) * rules.m_iTop / 10000);
  zone.y1 = static_cast<int>(static_cast<int64_t>(iHeight) * rules.m_iBottom / 10000);
  return zone;
}

void CMotionDetect::Initialize(CCaptureDeviceBehaviorBase* pDevice, int iChannel) {
  // A null device leaves no host: the rules then stay at their defaults and NotifyServer does
  // nothing.
  m_pOwnHost.reset(pDevice ? new CBehaviourMotionDetectionHost(pDevice) : nullptr);
  m_pHost = m_pOwnHost.get();
  m_iChannel = iChannel;
}

void CMotionDetect::Initialize(IMotionDetectionHost* pHost, int iChannel) {
  m_pOwnHost.reset();
  m_pHost = pHost;
  m_iChannel = iChannel;
}

void CMotionDetect::SetParams(int iWidth, int iHeight, int iLineLength) {
  if (iWidth == m_iWidth && iHeight == m_iHeight) return;
  // The maximum rate serves as the number of frames per comparison: at 25, Run compares on every
  // 25th frame it counts.
  m_iFrameInterval = m_pHost ? m_pHost->GetVideoMaxFrameRate(m_iChannel) : 0;
  if (m_iFrameInterval <= 0)
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Max FRate = %d", __PRETTY_FUNCTION__,
                    m_iFrameInterval);
  m_bTakeReference = true;
  // Whole lines are kept, padding included, so the reference can be addressed with the same line
  // length as the live plane.
  m_iReferenceSize = iLineLength * iHeight;
  m_iLineLength = iLineLength;
  m_iWidth = iWidth;
  m_iHeight = iHeight;
}

void CMotionDetect::ResetDetectionParams() {
  m_bMotionState = false;
  m_bTakeReference = true;
  m_iFrameCounter = 0;
}

void CMotionDetect::Run(const uint8_t* pLuma) {
  FUNC_STATE_ENTRY("MD::Run");
  // Cleared on each call, so a picture request lasts only until the next frame and has to be
  // picked up before it.
  m_bNotify = false;
  if (!pLuma || m_iReferenceSize <= 0) return;
  const unsigned uSize = static_cast<unsigned>(m_iReferenceSize);
  if (m_bTakeReference) {
    // If the copy fails the flag stays set, and the next frame is tried as the reference instead.
    if (m_ReferenceFrame.AssignData(pLuma, uSize)) m_bTakeReference = false;
    return;
  }
  // A frame interval of 0 or less compares every frame.
  if (++m_iFrameCounter < m_iFrameInterval) return;
  m_iFrameCounter = 0;
  int iLevel = 0;
  bool bMotion = false;
  CompareBuffers(pLuma, iLevel, bMotion);
  // The reference is replaced only after the comparison. Should the copy fail, the next frame
  // becomes a new reference rather than being compared with an unusable one.
  if (!m_ReferenceFrame.AssignData(pLuma, uSize)) m_bTakeReference = true;
  NotifyServer(iLevel, bMotion);
}

int CMotionDetect::CompareBuffers(const uint8_t* pLuma, int& iMotionLevel, bool& bMotion) {
  iMotionLevel = 0;
  bMotion = false;
  const SMotionDetectionRules rules =
      m_pHost ? m_pHost->GetMotionDetectionRules(m_iChannel) : SMotionDetectionRules();
  // A row is never wider than a line of the plane.
  const SPixelZone zone = GetPixelZone(rules, m_iWidth < m_iLineLength ? m_iWidth : m_iLineLength, m_iHeight);
  const int x0 = zone.x0, x1 = zone.x1, y0 = zone.y0, y1 = zone.y1;
  const int iZoneWidth = x1 - x0;
  const int64_t llArea = static_cast<int64_t>(iZoneWidth) * (y1 - y0);
  // The threshold is a share of one sixteenth of the zone: 720 x 576 has 414720 pixels, a
  // sixteenth is 25920, and a rule of 500 gives 1296. Without a rule it is half the zone's width,
  // here 360.
  const int iCountThreshold = rules.m_bHasSpatialThreshold
                                  ? static_cast<int>(rules.m_iSpatialThreshold * (llArea / 16) / 10000)
                                  : iZoneWidth / 2;
  // Scales the rule to 0..64 brightness steps; 5000 gives 32, the same as the default.
  const int L = rules.m_bHasLightThreshold ? rules.m_iLightThreshold * 64 / 10000 : 32;
  const uint8_t* pReference = m_ReferenceFrame.m_pData;
  if (!pReference || m_ReferenceFrame.m_uiLength < static_cast<unsigned>(m_iReferenceSize) || llArea <= 0)
    return iCountThreshold;

  int64_t llDarker = 0, llBrighter = 0;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* pC = pLuma + static_cast<ptrdiff_t>(y) * m_iLineLength;
    const uint8_t* pR = pReference + static_cast<ptrdiff_t>(y) * m_iLineLength;
    for (int x = x0; x < x1; ++x) {
      const int c = pC[x], r = pR[x];
      if (c < r) {
        // The brighter of the two samples must exceed twice L, which leaves out changes within
        // dark areas. With L at 32, a fall from 100 to 67 counts, from 100 to 68 does not, nor
        // does one from 60 to 0.
        if (r > 2 * L && c < r - L) ++llDarker;
      } else if (c > r) {
        if (c > 2 * L && r < c - L) ++llBrighter;
      }
    }
  }
  // The smaller count is used because a moving object usually darkens some pixels and brightens
  // others, while a lamp switched on only brightens and so yields 0.
  const int64_t llMin = llDarker < llBrighter ? llDarker : llBrighter;
  // Same scale as the spatial rule: 1296 pixels of 414720 give level 500. Motion still needs more
  // than the threshold in both directions, so 1297 of each.
  iMotionLevel = static_cast<int>(llMin * 160000 / llArea);
  bMotion = llDarker > iCountThreshold && llBrighter > iCountThreshold;
  return iCountThreshold;
}

void CMotionDetect::NotifyServer(int iMotionLevel, bool bMotion) {
  if (!m_pHost) return;
  SVisualMotionSensing report;
  report.m_dwChannelIndex = static_cast<uint32_t>(m_iChannel);
  report.m_dwMotionValue = static_cast<uint32_t>(iMotionLevel);
  report.m_iValid = 1;
  // Sent after each comparison, with or without motion; only the code below depends on a change of
  // state.
  m_pHost->DistributeVisualMotionSensingReport(report);
  if (bMotion && !m_bMotionState) {
    m_bMotionState = true;
    const SMotionSMSState sms = m_pHost->GetMotionSMSState();
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Motion Detected! [fcount=%d frate=%d smsen=%d smsmotionen=%d imagesend=%d]", m_iFrameCounter,
                    m_iFrameInterval, sms.m_bSMSEnabled ? 1 : 0, sms.m_bSMSOnMotion ? 1 : 0,
                    sms.m_bImageSMSRequired ? 1 : 0);
    // Asked before the status change is passed on, so the answer does not reflect what that event
    // sets off.
    const bool bAllowed = m_pHost->IsAutomaticSMSAllowed();
    m_pHost->HandleVisualMotionDetectionStatusChange(m_iChannel, true);
    // Reached only on entering the motion state, so motion that goes on asks for no further
    // picture.
    if (sms.m_bSMSEnabled && sms.m_bSMSOnMotion && sms.m_bImageSMSRequired && bAllowed) m_bNotify = true;
  } else if (!bMotion && m_bMotionState) {
    m_bMotionState = false;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "No motion detected.");
    m_pHost->HandleVisualMotionDetectionStatusChange(m_iChannel, false);
  }
}

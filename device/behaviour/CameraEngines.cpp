// The PTZ engines: Pelco-D messages and VISCA command packets written
// through the behaviour's camera line, with their timed stops on the main
// scheduler.
#include "device/behaviour/CameraEngines.h"

#include <chrono>
#include <thread>

#include "core/Scheduler.h"
#include "records/CaptureDeviceCommand.h"

namespace {

using C = SCaptureDeviceCommand;

// The scheduler takes its delays in microseconds while the action records carry milliseconds, so
// both engines multiply by this before calling Schedule.
constexpr long long kMicrosecondsPerMillisecond = 1000;

// Set while an engine takes off a camera's pending stops for a new action:
// the aborted Pelco-D stops then send nothing (the new action's frame is
// about to go out).
thread_local bool t_bCancellingStops = false;

// Takes off every pending job of the function for the camera; the sender is
// the jobs' context. With bSendStops the aborted Pelco-D stops still go out.
void RemoveStopJobs(IScheduler* pScheduler, PFN_SCHED_TIME_ARRIVED pfnStop,
                    ICameraEngineBufferSender* pSender, int iCameraID, bool bSendStops = false) {
  // An engine may be built without a scheduler; then no stop was ever stored and there is nothing
  // to take off.
  if (!pScheduler) return;
  // The previous value is put back at the end instead of a plain false, so a nested call does not
  // clear the flag for the outer one. Being thread-local, the flag reaches only abort callbacks
  // that run on this thread, inside RemoveTask; cancellations on other threads keep their own
  // setting.
  const bool bOuter = t_bCancellingStops;
  t_bCancellingStops = !bSendStops;
  // Function, sender and camera together pick the jobs, so other cameras and other drives keep
  // theirs. The loop runs until RemoveTask finds no more, because several stops for one camera may
  // be pending.
  while (pScheduler->RemoveTask(nullptr, pfnStop, pSender, iCameraID)) {
  }
  t_bCancellingStops = bOuter;
}

// ---- Pelco-D ----

constexpr unsigned char kPelcoSync = 0xFF;
constexpr int kPelcoMessageLength = 7;
// The menu has no message of its own here: DisplayMenu recalls this preset number through
// GoPreset.
constexpr int kPelcoMenuPreset = 95;

// Needs only the sender and the camera address, so the static scheduler callbacks can use it
// without an engine object. All four command and data bytes are zero, which in Pelco-D ends
// whatever motion is running.
bool SendPelcoStop(ICameraEngineBufferSender* pSender, int iCameraID) {
  unsigned char ab[kPelcoMessageLength] = {kPelcoSync, static_cast<unsigned char>(iCameraID),
                                           0, 0, 0, 0, 0};
  // The checksum covers bytes 1 to 5, address through second data byte, and leaves out the sync
  // byte. For camera 1 the whole stop message is FF 01 00 00 00 00 01.
  ab[6] = CPelco::Sum(ab + 1, 5);
  return pSender->SendBufferToCameraEngine(ab, kPelcoMessageLength);
}

// Speeds 0..100 as Pelco-D speed bytes 0..63.
unsigned char PelcoSpeed(int iSpeed) { return static_cast<unsigned char>(iSpeed * 63 / 100); }

// ---- VISCA ----

constexpr unsigned char kViscaEnd = 0xFF;
constexpr int kViscaMaxPacket = 16;

// The top bit marks the first byte of a packet and the low bits address the camera: camera 1 gives
// 0x81.
unsigned char ViscaHeader(int iCameraID) {
  return static_cast<unsigned char>(0x80 | (iCameraID & 0x7F));
}

// Frames a body with the header byte in front and the terminator behind. The zoom stop for camera
// 1 goes out as 81 01 04 07 00 FF.
bool SendViscaPacket(ICameraEngineBufferSender* pSender, int iCameraID, const unsigned char* pBody,
                     int iBodyLength) {
  unsigned char ab[kViscaMaxPacket];
  // Two bytes of the buffer belong to header and terminator, so a body may have at most 14 bytes.
  // The test has to come before the copy, which has no bound of its own.
  if (iBodyLength < 0 || iBodyLength + 2 > kViscaMaxPacket) return false;
  ab[0] = ViscaHeader(iCameraID);
  for (int i = 0; i < iBodyLength; ++i) ab[i + 1] = pBody[i];
  ab[iBodyLength + 1] = kViscaEnd;
  return pSender->SendBufferToCameraEngine(ab, iBodyLength + 2);
}

// Both direction bytes are 0x03, the value that means no motion on an axis; Move uses the same
// value for an axis without a direction.
constexpr unsigned char kViscaPanTiltStop[] = {0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03};
constexpr unsigned char kViscaZoomStop[] = {0x01, 0x04, 0x07, 0x00};
constexpr unsigned char kViscaFocusStop[] = {0x01, 0x04, 0x08, 0x00};
constexpr unsigned char kViscaManualFocus[] = {0x01, 0x04, 0x38, 0x03};
constexpr unsigned char kViscaAutoFocus[] = {0x01, 0x04, 0x38, 0x02};

}  // namespace

// ==== Pelco-D ==================================================================================

CPelco::CPelco(ICameraEngineBufferSender* pSender, IScheduler* pScheduler)
    : m_pSender(pSender), m_pScheduler(pScheduler) {}
CPelco::~CPelco() = default;

// The cast keeps the low eight bits, which is the modulo-256 sum Pelco-D expects. Zooming out on
// camera 200 adds 200 and 0x40 to 264, so the checksum byte is 8.
unsigned char CPelco::Sum(const unsigned char* pData, int iCount) {
  unsigned int uSum = 0;
  for (int i = 0; i < iCount; ++i) uSum += pData[i];
  return static_cast<unsigned char>(uSum);
}

int CPelco::SendMessage(int iCameraID, unsigned char ucCommand1, unsigned char ucCommand2,
                        unsigned char ucData1, unsigned char ucData2) {
  unsigned char ab[kPelcoMessageLength] = {
      kPelcoSync, static_cast<unsigned char>(iCameraID), ucCommand1, ucCommand2, ucData1, ucData2,
      0};
  ab[6] = Sum(ab + 1, 5);
  return m_pSender->SendBufferToCameraEngine(ab, kPelcoMessageLength) ? CER_SENT : CER_SEND_FAILED;
}

bool CPelco::StopCameraEngine(int iCameraID) { return SendPelcoStop(m_pSender, iCameraID); }

bool CPelco::ScheduleStop(int iTimeMS, int iCameraID, const char* szLabel) {
  // A negative time means the action runs until something else ends it, so having no job to store
  // counts as success.
  if (iTimeMS <= 0) return true;
  if (!m_pScheduler) return false;
  // The widening comes before the multiplication, since an int product would overflow for times
  // above 2,147,483 ms, about 36 minutes. Function, sender and camera ID must stay the same as
  // those CancelStops passes, or the job could no longer be found. The abort callback makes a
  // dropped job still stop the camera.
  return m_pScheduler->Schedule(static_cast<long long>(iTimeMS) * kMicrosecondsPerMillisecond,
                                szLabel, nullptr, &StopCameraEngineTime, &StopCameraEngineAbort,
                                m_pSender, iCameraID);
}

void CPelco::CancelStops(int iCameraID, bool bSendStops) {
  RemoveStopJobs(m_pScheduler, &StopCameraEngineTime, m_pSender, iCameraID, bSendStops);
}

void CPelco::StopCameraEngineTime(IScheduler*, void* pContext, int iParam, bool& bReschedule) {
  bReschedule = false;
  SendPelcoStop(static_cast<ICameraEngineBufferSender*>(pContext), iParam);
}

void CPelco::StopCameraEngineAbort(IScheduler*, void* pContext, int iParam) {
  // Without this return, cancelling for a new action would put an extra stop message on the line.
  // When CancelStops is called with bSendStops the flag is false and the stop goes out.
  if (t_bCancellingStops) return;
  SendPelcoStop(static_cast<ICameraEngineBufferSender*>(pContext), iParam);
}

int CPelco::TimedAction(int iCameraID, int iTimeMS, const unsigned char* pBytes,
                        const char* szLabel) {
  CancelStops(iCameraID);
  // Tested before the bytes are looked at, so a time of 0 stops the camera whatever the direction,
  // even one that has no message.
  if (iTimeMS == 0) return StopCameraEngine(iCameraID) ? CER_SENT : CER_SEND_FAILED;
  if (!pBytes) return CER_INVALID_DIRECTION;
  const int iResult = SendMessage(iCameraID, pBytes[0], pBytes[1], pBytes[2], pBytes[3]);
  if (iResult != CER_SENT) return iResult;
  // A null label means the action gets no timed stop; the automatic focus and iris modes use this,
  // as they are settings and not motions.
  if (szLabel) (void)ScheduleStop(iTimeMS, iCameraID, szLabel);
  return CER_SENT;
}

int CPelco::Move(const SMoveCameraParams& params) {
  // Each direction is a bit of its own, so diagonals combine: up and right give 0x08 | 0x02 =
  // 0x0A. With no direction set the byte stays 0 and the message moves nothing.
  unsigned char ucCommand2 = 0;
  if (params.m_bUp) ucCommand2 |= 0x08;
  if (params.m_bDown) ucCommand2 |= 0x10;
  if (params.m_bLeft) ucCommand2 |= 0x04;
  if (params.m_bRight) ucCommand2 |= 0x02;
  // The integer division rounds down: a speed of 50 becomes 50 * 63 / 100 = 31, and 100 becomes
  // 63. Pan speed goes in the first data byte, tilt speed in the second.
  const unsigned char ab[4] = {0x00, ucCommand2, PelcoSpeed(params.m_iPanSpeed),
                               PelcoSpeed(params.m_iTiltSpeed)};
  return TimedAction(params.m_iCameraID, params.m_iTimeMS, ab, "stop moving camera");
}

int CPelco::Zoom(const SZoomCameraParams& params) {
  static constexpr unsigned char kIn[4] = {0x00, 0x20, 0x00, 0x00};
  static constexpr unsigned char kOut[4] = {0x00, 0x40, 0x00, 0x00};
  // An unknown direction leaves a null pointer, which TimedAction turns into CER_INVALID_DIRECTION
  // unless the time is 0.
  const unsigned char* p = params.m_iDirection == C::ZOOM_IN    ? kIn
                           : params.m_iDirection == C::ZOOM_OUT ? kOut
                                                                : nullptr;
  return TimedAction(params.m_iCameraID, params.m_iTimeMS, p, "stop zooming");
}

int CPelco::Focus(const SCameraFocusParams& params) {
  static constexpr unsigned char kNear[4] = {0x01, 0x00, 0x00, 0x00};
  static constexpr unsigned char kFar[4] = {0x00, 0x80, 0x00, 0x00};
  static constexpr unsigned char kAuto[4] = {0x00, 0x2B, 0x00, 0x00};
  switch (params.m_iDirection) {
    case C::FOCUS_NEAR:
      return TimedAction(params.m_iCameraID, params.m_iTimeMS, kNear, "stop focus");
    case C::FOCUS_FAR:
      return TimedAction(params.m_iCameraID, params.m_iTimeMS, kFar, "stop focus");
    case C::FOCUS_AUTOMATIC:
      return TimedAction(params.m_iCameraID, params.m_iTimeMS, kAuto, nullptr);
    default:
      return TimedAction(params.m_iCameraID, params.m_iTimeMS, nullptr, nullptr);
  }
}

int CPelco::SetIris(const SCameraIrisParams& params) {
  static constexpr unsigned char kOpen[4] = {0x02, 0x00, 0x00, 0x00};
  static constexpr unsigned char kClose[4] = {0x04, 0x00, 0x00, 0x00};
  static constexpr unsigned char kAuto[4] = {0x00, 0x2D, 0x00, 0x01};
  switch (params.m_iDirection) {
    case C::IRIS_OPEN:
      return TimedAction(params.m_iCameraID, params.m_iTimeMS, kOpen, "stop iris");
    case C::IRIS_CLOSE:
      return TimedAction(params.m_iCameraID, params.m_iTimeMS, kClose, "stop iris");
    case C::IRIS_AUTOMATIC:
      return TimedAction(params.m_iCameraID, params.m_iTimeMS, kAuto, nullptr);
    default:
      return TimedAction(params.m_iCameraID, params.m_iTimeMS, nullptr, nullptr);
  }
}

int CPelco::SaveAs(int iCameraID, int iLocationIndex) {
  // Locations count from 0 and Pelco-D presets from 1. MoveTo adds the same 1, so location 4 is
  // stored and recalled as preset 5; the two must change together.
  return SendMessage(iCameraID, 0x00, 0x03, 0x00, static_cast<unsigned char>(iLocationIndex + 1));
}

int CPelco::GoPreset(int iCameraID, int iPresetNumber) {
  // Every Pelco-D message replaces the camera's whole action, so any pending
  // stop would end this one.
  CancelStops(iCameraID);
  return SendMessage(iCameraID, 0x00, 0x07, 0x00, static_cast<unsigned char>(iPresetNumber));
}

int CPelco::MoveTo(int iCameraID, int iLocationIndex) {
  return GoPreset(iCameraID, iLocationIndex + 1);
}

int CPelco::DisplayMenu(int iCameraID) { return GoPreset(iCameraID, kPelcoMenuPreset); }

// ==== VISCA ====================================================================================

CVisca::CVisca(ICameraEngineBufferSender* pSender, IScheduler* pScheduler)
    : m_pSender(pSender), m_pScheduler(pScheduler) {}
CVisca::~CVisca() = default;

int CVisca::SendPacket(int iCameraID, const unsigned char* pBody, int iBodyLength) {
  return SendViscaPacket(m_pSender, iCameraID, pBody, iBodyLength) ? CER_SENT : CER_SEND_FAILED;
}

bool CVisca::StopPanTilt(int iCameraID) {
  return SendViscaPacket(m_pSender, iCameraID, kViscaPanTiltStop, sizeof(kViscaPanTiltStop));
}
bool CVisca::StopZoom(int iCameraID) {
  return SendViscaPacket(m_pSender, iCameraID, kViscaZoomStop, sizeof(kViscaZoomStop));
}
bool CVisca::StopFocus(int iCameraID) {
  return SendViscaPacket(m_pSender, iCameraID, kViscaFocusStop, sizeof(kViscaFocusStop));
}

// Each drive has its own stop function although the bodies differ only in the packet: the function
// pointer is what lets RemoveStopJobs tell a pan-tilt stop from a zoom or focus stop.
void CVisca::StopPanTiltTime(IScheduler*, void* pContext, int iParam, bool& bReschedule) {
  bReschedule = false;
  SendViscaPacket(static_cast<ICameraEngineBufferSender*>(pContext), iParam, kViscaPanTiltStop,
                  sizeof(kViscaPanTiltStop));
}
void CVisca::StopZoomTime(IScheduler*, void* pContext, int iParam, bool& bReschedule) {
  bReschedule = false;
  SendViscaPacket(static_cast<ICameraEngineBufferSender*>(pContext), iParam, kViscaZoomStop,
                  sizeof(kViscaZoomStop));
}
void CVisca::StopFocusTime(IScheduler*, void* pContext, int iParam, bool& bReschedule) {
  bReschedule = false;
  SendViscaPacket(static_cast<ICameraEngineBufferSender*>(pContext), iParam, kViscaFocusStop,
                  sizeof(kViscaFocusStop));
}

// The flag is ignored because VISCA stops are scheduled with a null abort callback, so removing
// one has nothing to send.
void CVisca::CancelStops(int iCameraID, bool) {
  RemoveStopJobs(m_pScheduler, &StopPanTiltTime, m_pSender, iCameraID);
  RemoveStopJobs(m_pScheduler, &StopZoomTime, m_pSender, iCameraID);
  RemoveStopJobs(m_pScheduler, &StopFocusTime, m_pSender, iCameraID);
}

int CVisca::TimedAction(int iCameraID, int iTimeMS, const unsigned char* pBody, int iBodyLength,
                        const char* szLabel, PFN_STOP pfnStop) {
  // Pan-tilt, zoom and focus drive independently: only a stop of the same
  // drive could cut this action short.
  RemoveStopJobs(m_pScheduler, pfnStop, m_pSender, iCameraID);
  if (iTimeMS == 0) {
    // The stop goes out on the scheduler's next poll.
    if (m_pScheduler) (void)m_pScheduler->Schedule(0, szLabel, nullptr, pfnStop, nullptr,
                                                    m_pSender, iCameraID);
    return CER_SENT;
  }
  // Comes after the zero-time branch, so a stop needs no body; Focus relies on that when it passes
  // null.
  if (!pBody) return CER_INVALID_DIRECTION;
  const int iResult = SendPacket(iCameraID, pBody, iBodyLength);
  // A failed packet started nothing that needs a stop, and a negative time asks for motion without
  // an end.
  if (iResult != CER_SENT || iTimeMS < 0) return iResult;
  if (m_pScheduler)
    (void)m_pScheduler->Schedule(static_cast<long long>(iTimeMS) * kMicrosecondsPerMillisecond,
                                 szLabel, nullptr, pfnStop, nullptr, m_pSender, iCameraID);
  return CER_SENT;
}

int CVisca::Move(const SMoveCameraParams& params) {
  // An axis holds one direction value, so right wins over left and up over down when both are set;
  // 0x03 keeps the axis still.
  const unsigned char ucPan = params.m_bRight ? 0x02 : params.m_bLeft ? 0x01 : 0x03;
  const unsigned char ucTilt = params.m_bUp ? 0x01 : params.m_bDown ? 0x02 : 0x03;
  // Pan speed scales to 0..24 and tilt to 0..23, rounded down: 50 gives 12 for pan and 11 for
  // tilt.
  const unsigned char ab[] = {0x01,
                              0x06,
                              0x01,
                              static_cast<unsigned char>(params.m_iPanSpeed * 24 / 100),
                              static_cast<unsigned char>(params.m_iTiltSpeed * 23 / 100),
                              ucPan,
                              ucTilt};
  return TimedAction(params.m_iCameraID, params.m_iTimeMS, ab, sizeof(ab), "pan tilt stop",
                     &StopPanTiltTime);
}

int CVisca::Zoom(const SZoomCameraParams& params) {
  static constexpr unsigned char kIn[] = {0x01, 0x04, 0x07, 0x02};
  static constexpr unsigned char kOut[] = {0x01, 0x04, 0x07, 0x03};
  const unsigned char* p = params.m_iDirection == C::ZOOM_IN    ? kIn
                           : params.m_iDirection == C::ZOOM_OUT ? kOut
                                                                : nullptr;
  // Both bodies are four bytes long, so the size of kIn serves for either; with a null body the
  // length is never used.
  return TimedAction(params.m_iCameraID, params.m_iTimeMS, p, sizeof(kIn), "zoom stop",
                     &StopZoomTime);
}

int CVisca::Focus(const SCameraFocusParams& params) {
  static constexpr unsigned char kFar[] = {0x01, 0x04, 0x08, 0x02};
  static constexpr unsigned char kNear[] = {0x01, 0x04, 0x08, 0x03};
  // Handled ahead of the switch so that a stop works for any direction and leaves the focus mode
  // and m_bAutoFocus as they are.
  if (params.m_iTimeMS == 0)
    return TimedAction(params.m_iCameraID, 0, nullptr, 0, "focus stop", &StopFocusTime);
  switch (params.m_iDirection) {
    case C::FOCUS_AUTOMATIC:
      // A stop left over from an earlier near or far would otherwise reach the camera after it has
      // gone to automatic focus.
      RemoveStopJobs(m_pScheduler, &StopFocusTime, m_pSender, params.m_iCameraID);
      m_bAutoFocus.store(true);
      return SendPacket(params.m_iCameraID, kViscaAutoFocus, sizeof(kViscaAutoFocus));
    case C::FOCUS_NEAR:
    case C::FOCUS_FAR:
      // The exchange reads and clears the flag in one step, so of two threads arriving together
      // only one sends the manual switch. After automatic, a near sends the switch and then its
      // packet; a far following it sends only its own.
      if (m_bAutoFocus.exchange(false)) {
        (void)SendPacket(params.m_iCameraID, kViscaManualFocus, sizeof(kViscaManualFocus));
        // The camera takes a moment to leave automatic focus.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return TimedAction(params.m_iCameraID, params.m_iTimeMS,
                         params.m_iDirection == C::FOCUS_NEAR ? kNear : kFar, sizeof(kNear),
                         "focus stop", &StopFocusTime);
    default:
      return CER_INVALID_DIRECTION;
  }
}

// Iris packets are single steps or a reset, not a running drive, so no stop is scheduled and
// m_iTimeMS is not read.
int CVisca::SetIris(const SCameraIrisParams& params) {
  static constexpr unsigned char kOpen[] = {0x01, 0x04, 0x0B, 0x02};
  static constexpr unsigned char kClose[] = {0x01, 0x04, 0x0B, 0x03};
  static constexpr unsigned char kReset[] = {0x01, 0x04, 0x0B, 0x00};
  switch (params.m_iDirection) {
    case C::IRIS_OPEN:
      return SendPacket(params.m_iCameraID, kOpen, sizeof(kOpen));
    case C::IRIS_CLOSE:
      return SendPacket(params.m_iCameraID, kClose, sizeof(kClose));
    case C::IRIS_AUTOMATIC:
      return SendPacket(params.m_iCameraID, kReset, sizeof(kReset));
    default:
      return CER_INVALID_DIRECTION;
  }
}

int CVisca::SaveAs(int iCameraID, int iLocationIndex) {
  // The location index is used as the memory number unchanged, without the 1 that Pelco-D adds;
  // MoveTo passes it on unchanged too, so both name the same memory.
  const unsigned char ab[] = {0x01, 0x04, 0x3F, 0x01, static_cast<unsigned char>(iLocationIndex)};
  return SendPacket(iCameraID, ab, sizeof(ab));
}

int CVisca::GoPreset(int iCameraID, int iPresetNumber) {
  // A recall drives every axis to the stored position.
  CancelStops(iCameraID);
  const unsigned char ab[] = {0x01, 0x04, 0x3F, 0x02, static_cast<unsigned char>(iPresetNumber)};
  return SendPacket(iCameraID, ab, sizeof(ab));
}

int CVisca::MoveTo(int iCameraID, int iLocationIndex) { return GoPreset(iCameraID, iLocationIndex); }

int CVisca::DisplayMenu(int) { return CER_NOT_SUPPORTED; }

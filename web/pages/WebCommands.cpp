// The web commands: a query string or form turned into one device command
// (PTZ move and zoom, an output port, an SMS, a recording start or stop).
// The answer says only whether the request was well formed and allowed.
#include <strings.h>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "records/CaptureDeviceCommand.h"
#include "web/pages/BuiltInPages.h"
#include "web/pages/PageText.h"

namespace {

// Turns request parameters into an SCaptureDeviceCommand for the hub. Required numbers are read
// with defaults that fail the range check, so a missing number and a bad one end in the same 400.
// The access check on the device comes next; when it fails, the hub schedules a challenge and its
// result becomes the handler's. What passes is copied into a local command and handed to
// SendCommandToDevice together with the requesting connection. The handlers keep no state between
// requests.
bool BadRequest(CMessagingConnnectionContext* pContext) { return pContext->SendHTTPError(400, "Bad Request"); }

}  // namespace

bool CBuiltInWebPages::HandlePtzCommand(CMessagingConnnectionContext* pContext, const CURLParamsMap& params) {
  FUNC_STATE_ENTRY("MPM::HPTZP");
  const int iDeviceID = params.GetParamInt("device_id", 0);
  const int iIndex = params.GetParamInt("index", -1);
  // Device IDs start at 1 and indexes at 0, so the defaults 0 and -1 mark a missing parameter. A
  // query without index gives -1 and ends here, before access is looked at.
  if (iDeviceID < 1 || iIndex < 0) return BadRequest(pContext);
  // The operation is examined only after this check, so a caller without DAL_ACTIVE gets the
  // challenge even when the operation is wrong too.
  if (!pContext->IsDeviceAccessSufficient(iDeviceID, DAL_ACTIVE)) return m_pHub->ScheduleChallenge(pContext);
  std::string sOperation;
  (void)params.GetParam("operation", sOperation);
  SCaptureDeviceCommand command;
  command.m_iDeviceID = iDeviceID;
  command.m_iIndex = iIndex;
  command.m_wsMonitorsChain = L"0";
  const int iTime = params.GetParamInt("time", 0);
  // Operation names match in either case, so "Move" works; the zoom direction below must be
  // exactly "in" or "out".
  if (strcasecmp(sOperation.c_str(), "move") == 0) {
    const int iAngle = params.GetParamInt("angle", -1);
    const int iSpeed = params.GetParamInt("speed", 0);
    // Angle 0 is a valid direction, hence its default of -1; speed and time must be at least 1, so
    // 0 can mark them as missing. With angle=0, speed=1 and time=500 the move passes.
    if (iAngle < 0 || iSpeed < 1 || iTime < 1) return BadRequest(pContext);
    command.m_eType = SCaptureDeviceCommand::CMD_MOVE_CAMERA;
    command.m_iAngle = iAngle;
    command.m_iSpeed = iSpeed;
    command.m_iTimeInMilliseconds = iTime;
  } else if (strcasecmp(sOperation.c_str(), "zoom") == 0) {
    std::string sDirection;
    if (!params.GetParam("direction", sDirection) || iTime < 1) return BadRequest(pContext);
    if (sDirection == "in")
      command.m_eZoomDirection = SCaptureDeviceCommand::ZOOM_IN;
    else if (sDirection == "out")
      command.m_eZoomDirection = SCaptureDeviceCommand::ZOOM_OUT;
    else
      return BadRequest(pContext);
    command.m_eType = SCaptureDeviceCommand::CMD_ZOOM_CAMERA;
    command.m_iTimeInMilliseconds = iTime;
  } else {
    // Nothing has been sent at this point: the send stands after the branches, so it runs only
    // with a type and its values filled in.
    return BadRequest(pContext);
  }
  (void)m_pHub->SendCommandToDevice(command, pContext, true);
  return pContext->SendHTTPError(200, "OK");
}

bool CBuiltInWebPages::HandleSetPortValueCommand(CMessagingConnnectionContext* pContext,
                                                 const CURLParamsMap& params) {
  FUNC_STATE_ENTRY("MPM::HSPVP");
  const int iDeviceID = params.GetParamInt("device_id", 0);
  const int iIndex = params.GetParamInt("index", -1);
  const int iValue = params.GetParamInt("value", -1);
  // The default -1 keeps a missing value from being taken as 0, which would be a real port state.
  if (iDeviceID < 1 || iIndex < 0 || (iValue != 0 && iValue != 1)) return BadRequest(pContext);
  if (!pContext->IsDeviceAccessSufficient(iDeviceID, DAL_ACTIVE)) return m_pHub->ScheduleChallenge(pContext);
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_SET_PORT_VALUE;
  command.m_iDeviceID = iDeviceID;
  command.m_iIndex = iIndex;
  command.m_iValue = iValue;
  command.m_wsMonitorsChain = L"0";
  (void)m_pHub->SendCommandToDevice(command, pContext, true);
  return pContext->SendHTTPError(200, "OK");
}

bool CBuiltInWebPages::HandleSMSCommand(CMessagingConnnectionContext* pContext, const CURLParamsMap& params) {
  FUNC_STATE_ENTRY("MPM::HSMSP");
  const int iDeviceID = params.GetParamInt("device_id", 0);
  std::string sPhone;
  std::string sMessage;
  // An empty phone number or message is refused like a missing one. The chain stops at the first
  // failure, so the message is not read when the number is absent.
  if (iDeviceID < 1 || !params.GetParam("phone_number", sPhone) || sPhone.empty() ||
      !params.GetParam("message", sMessage) || sMessage.empty())
    return BadRequest(pContext);
  if (!pContext->IsDeviceAccessSufficient(iDeviceID, DAL_ACTIVE)) return m_pHub->ScheduleChallenge(pContext);
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_SEND_SMS;
  command.m_iDeviceID = iDeviceID;
  command.m_wsText = pagetext::Wide(sMessage);
  command.m_wsPhoneNumber = pagetext::Wide(sPhone);
  command.m_wsMonitorsChain = L"0";
  (void)m_pHub->SendCommandToDevice(command, pContext, true);
  return pContext->SendHTTPError(200, "OK");
}

bool CBuiltInWebPages::HandleRecordPost(CMessagingConnnectionContext* pContext, const CURLParamsMap& params) {
  FUNC_STATE_ENTRY("MPM::HRP");
  const int iDeviceID = params.GetParamInt("device_id", 0);
  const int iVideo = params.GetParamInt("video_ch", -1);
  const int iAudio = params.GetParamInt("audio_ch", -1);
  // One channel is enough: video_ch=0 without audio_ch gives 0 and -1 and passes. Two negative
  // channels leave nothing to record.
  if (iDeviceID < 1 || (iVideo < 0 && iAudio < 0)) return BadRequest(pContext);
  if (!pContext->IsDeviceAccessSufficient(iDeviceID, DAL_ACTIVE)) return m_pHub->ScheduleChallenge(pContext);
  std::string sTarget;
  (void)params.GetParam("target", sTarget);
  EStorageHostType eHost = SHT_UNDEFINED;
  if (sTarget == "server")
    eHost = SHT_MONITOR;
  else if (sTarget == "device")
    eHost = SHT_DEVICE;
  else
    return BadRequest(pContext);
  std::string sAction;
  (void)params.GetParam("action", sAction);
  SCaptureDeviceCommand command;
  command.m_iDeviceID = iDeviceID;
  // Set ahead of the action test because start and stop both need the role that belongs to the
  // chosen storage host.
  command.SetMachineRoleByStorageHostType(eHost);
  if (sAction == "start") {
    command.m_eType = SCaptureDeviceCommand::CMD_START_RECORDING;
    command.m_iVideoChannel = iVideo;
    command.m_iAudioChannel = iAudio;
    (void)m_pHub->SendCommandToDevice(command, pContext, true);
  } else if (sAction == "stop") {
    // A stop names the recording by its index, so the index is first looked up from the channel
    // pair. The last argument is true for "server", which selects this unit's own recorders
    // instead of what the device reports.
    const int iRecording = m_pHub->GetRecordingIndex(iDeviceID, iVideo, iAudio, eHost == SHT_MONITOR);
    // With no such recording the index is -1, nothing is sent and the answer is still 200, so a
    // repeated stop is no error for the caller.
    if (iRecording >= 0) {
      command.m_eType = SCaptureDeviceCommand::CMD_STOP_RECORDING;
      command.m_iIndex = iRecording;
      (void)m_pHub->SendCommandToDevice(command, pContext, true);
    }
  } else {
    return BadRequest(pContext);
  }
  return pContext->SendHTTPError(200, "OK");
}

// Input and output ports: input port reports and the contact alarm, output
// ports driven through the board with the old value back on a refusal,
// pulsed ports put back after their pulse time, the motion detection and
// camera power ports, the device's own reset and power lines at the end of
// the program, the wireless sensors' dynamic ports, and the frame rotation.
#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// The send flags of the dynamic port messages.
constexpr unsigned int kDynamicPortSendFlags = 4;

// The opposite of a port value: 0 and 1 swap, anything else becomes 0.
int InversePortValue(int iValue) { return iValue == 0 ? 1 : 0; }

}  // namespace

// ---- Input ports ------------------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::HandleInPortValue(int iPortIndex, int iValue) {
  // Answers 1 when the report changed the port's recorded value and 0 when it was ignored. The
  // record is updated and all that is needed later is copied under the lock; the event, the log
  // and the messages follow with it released.
  FUNC_STATE_ENTRY("CDBB::HIPV");
  FUNC_STATE_PARAM(iPortIndex);
  if (!AreInputPortValuesHandled()) return 0;
  int iDefault = -1;
  int iVideoChannel = -1;
  bool bPortWakeup = false;
  bool bSMS = false;
  bool bImageSMS = false;
  std::wstring wsName;
  {
    CMutexProtection lock(m_mtxState);
    auto& vPorts = m_Records.m_Status.m_vInputPorts;
    const auto& vConfigured = m_Records.m_Config.m_vInPorts;
    // The status and the configuration keep separate port lists, which can differ in length until
    // a preparation fits one to the other, so the index must lie within both.
    if (iPortIndex < 0 || iPortIndex >= static_cast<int>(vPorts.size()) ||
        iPortIndex >= static_cast<int>(vConfigured.size()))
      return 0;
    const size_t uPort = static_cast<size_t>(iPortIndex);
    iDefault = vConfigured[uPort].m_iDefaultValue;
    // A negative default marks a port that is not in use. The poller reports
    // values, not changes: a report of the value the port holds is no news.
    if (iDefault < 0 || vPorts[uPort].m_iValue == iValue) return 0;
    // Stored before anything is sent, so a second report of the same value is dropped at the check
    // above even while the first is still being distributed.
    vPorts[uPort].m_iValue = iValue;
    wsName = vPorts[uPort].m_wsName;
    iVideoChannel = vConfigured[uPort].m_iDefaultVideoChannel;
    bPortWakeup = m_Records.m_Status.m_bPortWakeup;
    bSMS = m_Records.m_Status.m_bPhoneTextEnabled &&
           m_Records.m_Rules.m_SMSRules.m_bSendOnContactAlarm;
    bImageSMS = m_Records.m_Status.IsImageSMSCompositionRequired();
  }
  // The event carries the index counted from 0, while the log and the text below count from 1:
  // index 2 is logged as port 3 and, without a name, called \"indicator 3\".
  DistributeEvent(SCaptureDeviceEvent::EVT_INPUT_PORT_VALUE_SET, iPortIndex, iValue);
  // Alarm means away from the default, not simply 1. With a default of 1, a report of 0 raises the
  // alarm; the later report of 1 still sends the event but neither logs nor texts.
  const bool bAtDefault = iValue == iDefault;
  if (!bAtDefault) {
    CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning, L"Current Detection",
                                 [&](CXMLLogMessage& m) { m.AddParameter(L"Port", iPortIndex + 1); });
    // bSMS already combines the phone text setting with the contact alarm rule, so whether
    // automatic messages are allowed is asked only for an alarm that would really send one.
    if (bSMS && IsAutomaticSMSAllowed()) {
      std::wstring wsText = L"Current detection at ";
      wsText += wsName.empty() ? L"indicator " + std::to_wstring(iPortIndex + 1) : wsName;
      SendPhoneTextWarning(wsText);
      // The picture follows the text and needs a video channel configured for the port; a negative
      // channel means the text goes alone.
      if (bImageSMS && iVideoChannel >= 0) SendImageSMS(iVideoChannel);
    }
  }
  // Called for both directions, leaving the default and coming back to it, and the flag says
  // which.
  if (bPortWakeup) EnforceWakeupTimeLimitAfterInPortChange(bAtDefault);
  return 1;
}

// ---- Output ports -----------------------------------------------------------------------------

bool CCaptureDeviceBehaviorBase::SetOutputPortValue(int iPortIndex, int iValue) {
  // The new value is recorded first, then the board is driven with the lock released, and a
  // refusal takes the record back. The event goes out only once the board has accepted.
  FUNC_STATE_ENTRY("CDBB::SOPV");
  FUNC_STATE_PARAM(iPortIndex);
  int iOld = 0;
  {
    CMutexProtection lock(m_mtxState);
    auto& vPorts = m_Records.m_Status.m_vOutputPorts;
    if (iPortIndex < 0 || iPortIndex >= static_cast<int>(vPorts.size())) return false;
    iOld = vPorts[static_cast<size_t>(iPortIndex)].m_iValue;
    // A port that already holds the value counts as success, but the board is not driven and no
    // event is sent. SetPortValues is the way to write recorded values to the board again.
    if (iOld == iValue) return true;
    vPorts[static_cast<size_t>(iPortIndex)].m_iValue = iValue;
  }
  if (!SetPortValue(iPortIndex, iValue)) {
    CMutexProtection lock(m_mtxState);
    // The lock was free during the board's call and a preparation may have shortened the list, so
    // it is fetched and the index checked once more. Example: the port goes from 0 to 1 and the
    // board refuses; if the record still holds 1 it returns to 0, but a value stored meanwhile by
    // another caller stays.
    auto& vPorts = m_Records.m_Status.m_vOutputPorts;
    // Unless another change came in the meantime.
    if (iPortIndex < static_cast<int>(vPorts.size()) &&
        vPorts[static_cast<size_t>(iPortIndex)].m_iValue == iValue)
      vPorts[static_cast<size_t>(iPortIndex)].m_iValue = iOld;
    return false;
  }
  DistributeEvent(SCaptureDeviceEvent::EVT_OUTPUT_PORT_VALUE_SET, iPortIndex, iValue);
  return true;
}

// Writes the recorded output values to the board without changing records or sending events. A
// refusal does not stop the loop, so the remaining ports are still written; the answer is false if
// one or more were refused, and true for an empty list.
bool CCaptureDeviceBehaviorBase::SetPortValues() {
  std::vector<int> vValues;
  {
    CMutexProtection lock(m_mtxState);
    for (const auto& port : m_Records.m_Status.m_vOutputPorts) vValues.push_back(port.m_iValue);
  }
  bool bAll = true;
  for (size_t u = 0; u < vValues.size(); ++u)
    if (!SetPortValue(static_cast<int>(u), vValues[u])) bAll = false;
  return bAll;
}

// True means a restore job is queued. False also covers the ordinary case that none is needed, so
// it is not by itself a failure.
bool CCaptureDeviceBehaviorBase::ScheduleOutputPortRestore(int iPortIndex, int iValue) {
  int iPulseMS = 0;
  {
    CMutexProtection lock(m_mtxState);
    const auto& vConfigured = m_Records.m_Config.m_vOutPorts;
    if (iPortIndex < 0 || iPortIndex >= static_cast<int>(vConfigured.size())) return false;
    const auto& port = vConfigured[static_cast<size_t>(iPortIndex)];
    // Only a pulse port moved away from its default needs putting back. With a default of 0 and a
    // pulse of 500 ms, the value 1 passes this check and the value 0 does not.
    if (port.m_iPulseTimeMS <= 0 || iValue == port.m_iDefaultValue) return false;
    iPulseMS = port.m_iPulseTimeMS;
  }
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  IScheduler* pMain = pHub ? pHub->GetScheduler() : nullptr;
  if (!pMain) return false;
  // A pulse given again while one runs lasts its whole time from now.
  (void)pMain->RemoveTask(nullptr, &RestorePortValue, this, iPortIndex);
  // The scheduler's delay is the pulse time multiplied by 1000, so 500 ms becomes 500000. The
  // multiplication is done in long long because an int would overflow for pulses above about 35
  // minutes. The port index goes along as the task's parameter, which keeps the jobs of different
  // ports apart.
  if (pMain->Schedule(static_cast<long long>(iPulseMS) * 1000LL, RESTORE_OUTPUT_PORT_JOB, nullptr,
                      &RestorePortValue, nullptr, this, iPortIndex))
    return true;
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Error,
                                 L"Failed to schedule the output port's restore");
  return false;
}

// Goes through SetOutputPortValue, so the record and the event follow the line, and a port already
// back at its default is left alone. True says that the port is configured, not that the board
// took the value.
bool CCaptureDeviceBehaviorBase::RestoreOutputPortValue(int iPortIndex) {
  int iDefault = 0;
  {
    CMutexProtection lock(m_mtxState);
    const auto& vConfigured = m_Records.m_Config.m_vOutPorts;
    if (iPortIndex < 0 || iPortIndex >= static_cast<int>(vConfigured.size())) return false;
    // Read when the job runs rather than when the pulse began, so a default reconfigured during
    // the pulse is the one applied.
    iDefault = vConfigured[static_cast<size_t>(iPortIndex)].m_iDefaultValue;
  }
  (void)SetOutputPortValue(iPortIndex, iDefault);
  return true;
}

// The scheduler's entry point: the context is the behaviour given to Schedule, and the parameter
// is the port.
void CCaptureDeviceBehaviorBase::RestorePortValue(IScheduler*, void* pContext, int iPortIndex,
                                                  bool& bReschedule) {
  // One run per pulse; a new pulse queues its own job.
  bReschedule = false;
  static_cast<CCaptureDeviceBehaviorBase*>(pContext)->RestoreOutputPortValue(iPortIndex);
}

int CCaptureDeviceBehaviorBase::SetVMDOutputPort(int iVideoChannel, int iPortIndex,
                                                 int iActiveValue) {
  FUNC_STATE_ENTRY("CDBB::SVMDOP");
  bool bPort = false;
  bool bMotion = false;
  {
    CMutexProtection lock(m_mtxState);
    // The rule is stored and the motion state read under the same lock, so the port is driven
    // below from a state that belongs to the new rule. A refused rule ends here with nothing
    // changed.
    if (!m_Records.m_Rules.SetVMDOutputPort(iVideoChannel, iPortIndex, iActiveValue)) return 0;
    // An index outside the output ports, such as a negative one, still leaves the rule stored;
    // there is just no line to drive.
    bPort = iPortIndex >= 0 &&
            iPortIndex < static_cast<int>(m_Records.m_Status.m_vOutputPorts.size());
    bMotion = m_Records.m_Status.IsVisualMotionDetected(iVideoChannel);
  }
  if (bPort) {
    // The line must at once show the present motion state in the rule's polarity. Active value 1
    // gives 1 with motion and 0 without; active value 0 gives 0 with motion and 1 without.
    const bool bActive = iActiveValue != 0 ? bMotion : !bMotion;
    (void)SetOutputPortValue(iPortIndex, bActive ? 1 : 0);
  }
  // The rules changed whether or not a port is driven now.
  UpdateDeviceStatusFlag(SUF_DISTRIBUTE_RULES | SUF_SAVE_SETTINGS);
  return 1;
}

bool CCaptureDeviceBehaviorBase::EnableCameraPower(int iVideoChannel, bool bOn) {
  int iPortIndex = -1;
  int iActiveValue = 0;
  {
    CMutexProtection lock(m_mtxState);
    // The rules name both the port and the value that means \"on\"; a channel for which they give
    // no port answers false.
    if (!m_Records.m_Rules.GetVideoCameraPowerPort(iVideoChannel, iPortIndex, iActiveValue))
      return false;
  }
  // With an active value of 0, switching on drives 0 and switching off drives 1; with 1 it is the
  // other way round. The answer is that of SetOutputPortValue, so a camera already in the wanted
  // state gives true.
  return SetOutputPortValue(iPortIndex, bOn ? iActiveValue : InversePortValue(iActiveValue));
}

// The program is ending: only the line is driven, the records stay as they
// are and nothing is distributed. False when the port is not configured or
// the board refused (then there is no pulse to wait for).
static bool PulseEndOfProgramPort(CCaptureDeviceBehaviorBase& behaviour, int iPortIndex,
                                  int iDefaultValue, int iPulseMS) {
  // SetPortValue is called directly, past SetOutputPortValue, which is what leaves records and
  // events out. The line is moved to the opposite of its idle value: default 0 drives 1, default 1
  // drives 0.
  if (!behaviour.SetPortValue(iPortIndex, InversePortValue(iDefaultValue))) return false;
  // Blocks the calling thread so that the line is held for its pulse before the program goes on to
  // end. The line is not put back here, and a pulse of 0 or less means no wait.
  if (iPulseMS > 0) mu::SleepMS(iPulseMS);
  return true;
}

bool CCaptureDeviceBehaviorBase::PerformShutdownDeviceWithOutputPort() {
  int iPort = -1;
  int iDefault = 0;
  int iPulseMS = 0;
  {
    // The port's values are copied and the lock is released before the pulse, because its sleep
    // would otherwise keep the other users of the records waiting.
    CMutexProtection lock(m_mtxState);
    const CCaptureDeviceConfiguration& config = m_Records.m_Config;
    iPort = config.m_iPowerOutputPortIndex;
    if (iPort < 0 || iPort >= static_cast<int>(config.m_vOutPorts.size())) return false;
    iDefault = config.m_vOutPorts[static_cast<size_t>(iPort)].m_iDefaultValue;
    iPulseMS = config.m_vOutPorts[static_cast<size_t>(iPort)].m_iPulseTimeMS;
  }
  return PulseEndOfProgramPort(*this, iPort, iDefault, iPulseMS);
}

// Works like the shutdown above, but on the port configured for the reset. Default 0 with a pulse
// of 2000 drives 1, waits two seconds and answers true.
bool CCaptureDeviceBehaviorBase::PerformResetDeviceWithOutputPort() {
  int iPort = -1;
  int iDefault = 0;
  int iPulseMS = 0;
  {
    CMutexProtection lock(m_mtxState);
    const CCaptureDeviceConfiguration& config = m_Records.m_Config;
    iPort = config.m_iResetOutputPortIndex;
    // A negative or too large index means that the unit has no reset line; false lets the caller
    // tell this from a pulse that was given.
    if (iPort < 0 || iPort >= static_cast<int>(config.m_vOutPorts.size())) return false;
    iDefault = config.m_vOutPorts[static_cast<size_t>(iPort)].m_iDefaultValue;
    iPulseMS = config.m_vOutPorts[static_cast<size_t>(iPort)].m_iPulseTimeMS;
  }
  return PulseEndOfProgramPort(*this, iPort, iDefault, iPulseMS);
}

// ---- Dynamic ports ----------------------------------------------------------------------------

namespace {

// Tells the monitors about one dynamic port.
void SendDynamicPortMessage(CMessagingProtocolManagement* pHub, int iDeviceID, int iType,
                            int iIndex, const std::wstring& wsName, int iValue, int iDefaultValue) {
  // Without a hub there is nobody to tell; the callers have already changed the record, and their
  // answer does not depend on the message.
  if (!pHub) return;
  SMonitorMessage message;
  message.m_iType = iType;
  message.m_iDeviceID = iDeviceID;
  message.m_iIndex = iIndex;
  message.m_wsName = wsName;
  message.m_iValue = iValue;
  message.m_iDefaultValue = iDefaultValue;
  (void)pHub->DistributeMonitorMessage(message, kDynamicPortSendFlags);
}

}  // namespace

bool CCaptureDeviceBehaviorBase::SetDynamicInputPortProperties(const std::wstring& wsName,
                                                               int iValue, int iDefaultValue) {
  int iIndex = -1;
  bool bChanged = false;
  bool bSMS = false;
  {
    CMutexProtection lock(m_mtxState);
    // The record answers with the port's position, or a negative value when it did not take the
    // port, and reports through bChanged whether there is any news.
    iIndex = m_Records.m_Extension.SetDynamicInputPortProperties(-1, wsName, iValue,
                                                                 iDefaultValue, bChanged);
    bSMS = m_Records.m_Rules.m_SMSRules.m_bSendOnContactAlarm;
  }
  if (iIndex < 0) return false;
  // Repeating the same properties answers true but sends nothing, so a sensor that reports
  // regularly does not flood the monitors or the phone.
  if (bChanged) {
    // The hub handle is a temporary that lives to the end of this whole statement, so the raw
    // pointer taken from it stays valid during the call.
    SendDynamicPortMessage(GetMessagingProtocol().Get(), GetDeviceID(),
                           SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_DEFINITION, iIndex, wsName,
                           iValue, iDefaultValue);
    if (iValue != iDefaultValue && bSMS) SendPhoneTextWarning(L"Alarm from: " + wsName);
  }
  return true;
}

bool CCaptureDeviceBehaviorBase::RemoveDynamicInputPort(const std::wstring& wsName) {
  int iIndex = -1;
  {
    CMutexProtection lock(m_mtxState);
    iIndex = m_Records.m_Extension.RemoveDynamicInputPort(-1, wsName);
  }
  // A negative position means that nothing was removed, and then no removal may be announced. The
  // position sent below is the one the record gave back for the removed port.
  if (iIndex < 0) return false;
  SendDynamicPortMessage(GetMessagingProtocol().Get(), GetDeviceID(),
                         SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_REMOVED, iIndex, wsName, 0, 0);
  return true;
}

// An output port has no default, so the message carries 0 in that field. There is no change flag
// here either: a repeated call with the same value is announced again.
bool CCaptureDeviceBehaviorBase::SetDynamicOutputPortProperties(const std::wstring& wsName,
                                                                int iValue) {
  int iIndex = -1;
  {
    CMutexProtection lock(m_mtxState);
    iIndex = m_Records.m_Extension.SetDynamicOutputPortProperties(-1, wsName, iValue);
  }
  if (iIndex < 0) return false;
  SendDynamicPortMessage(GetMessagingProtocol().Get(), GetDeviceID(),
                         SMonitorMessage::MMT_DYNAMIC_OUTPUT_PORT_DEFINITION, iIndex, wsName,
                         iValue, 0);
  return true;
}

bool CCaptureDeviceBehaviorBase::RemoveDynamicOutputPort(const std::wstring& wsName) {
  int iIndex = -1;
  {
    CMutexProtection lock(m_mtxState);
    iIndex = m_Records.m_Extension.RemoveDynamicOutputPort(-1, wsName);
  }
  // As with the input ports, the monitors hear of a removal only when the record really gave up a
  // port.
  if (iIndex < 0) return false;
  SendDynamicPortMessage(GetMessagingProtocol().Get(), GetDeviceID(),
                         SMonitorMessage::MMT_DYNAMIC_OUTPUT_PORT_REMOVED, iIndex, wsName, 0, 0);
  return true;
}

// Asks the registered setter to drive the port by name and changes no record here. The setter is
// copied under the lock and called after it, so its work does not hold up the behaviour. Without a
// setter the answer is false.
bool CCaptureDeviceBehaviorBase::SetDynamicOutputPortValue(const std::wstring& wsName,
                                                           int iValue) {
  ISetPortValueByName* pSetter = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    pSetter = m_pSetPortValueByName;
  }
  return pSetter && pSetter->SetPortValue(wsName.c_str(), iValue);
}

// ---- Frame rotation ---------------------------------------------------------------------------

int CCaptureDeviceBehaviorBase::SetVideoFrameRotation(int iVideoChannel, int iRotation) {
  FUNC_STATE_ENTRY("CDBB::SVFR");
  int iOption = CCaptureDeviceConfiguration::VIDEO_ROTATION_NO;
  int iOld = 0;
  {
    CMutexProtection lock(m_mtxState);
    iOption = m_Records.m_Config.m_iVideoRotation;
    // Rotation is accepted only when the configuration offers it in one of these two forms; with
    // any other option the rule is not touched.
    if (iOption != CCaptureDeviceConfiguration::VIDEO_ROTATION_YES &&
        iOption != CCaptureDeviceConfiguration::VIDEO_ROTATION_VIEWER_ONLY)
      return 0;
    // Read before the rule is overwritten, since it is the value to go back to when the board
    // refuses.
    iOld = m_Records.m_Rules.GetVideoFrameRotation(iVideoChannel);
    if (!m_Records.m_Rules.SetVideoFrameRotation(iVideoChannel, iRotation)) return 0;
  }
  // Viewers rotate by themselves; with Yes the board rotates the frames.
  if (iOption == CCaptureDeviceConfiguration::VIDEO_ROTATION_YES &&
      !ApplyVideoChannelParams(iVideoChannel, MSD_BROADCAST, 0x2000)) {
    // The board was asked with the lock released, so it is taken again to put the old rotation
    // back. Nothing has been distributed or marked for saving yet, so the refused rotation leaves
    // no trace with the viewers.
    CMutexProtection lock(m_mtxState);
    (void)m_Records.m_Rules.SetVideoFrameRotation(iVideoChannel, iOld);
    return 0;
  }
  // Reached for both options, because viewers that rotate by themselves learn the new rotation
  // from this event.
  DistributeEvent(SCaptureDeviceEvent::EVT_VIDEO_FRAME_ROTATION_CHANGE, iVideoChannel, iRotation);
  UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
  return 1;
}

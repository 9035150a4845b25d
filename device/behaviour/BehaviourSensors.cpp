// What the board, the modems, the media pipeline and the hub report of the
// unit's physical conditions: thermometers, battery, recording storage,
// visual motion and the cameras' video signal. Each report changes fields
// of the records under the behaviour lock; events, monitor messages, SMS
// warnings and output ports follow with it released. Each thermometer
// keeps its own low and high warning, so that two thermometers do not
// repeat each other's SMS on every reading.
#include <cstdio>
#include <cwchar>
#include <vector>

#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "device/behaviour/WebCommandContexts.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// Monitor messages about the device's conditions go to its viewers.
constexpr unsigned int kConditionsSendFlags = 4;
// The heat state's margins below a thermometer's maximum.
constexpr int kHotMargin = 4;
// Both margins are measured down from the same maximum, so this one must stay the larger;
// otherwise the middle heat state could not occur.
constexpr int kWarmMargin = 14;

// A linear search by value. A value missing from the table, or listed with a null text, gives an
// empty string, so the callers' events still go out, only without a state text.
std::wstring EnumText(const SXMLEnumText* pTexts, int iCount, int iValue) {
  for (int i = 0; i < iCount; ++i)
    if (pTexts[i].iValue == iValue && pTexts[i].wszText) return pTexts[i].wszText;
  return std::wstring();
}

std::wstring SensorsStorageStateText(EStorageFunctionalState eState) {
  return EnumText(g_StorageFunctionalStates,
                  static_cast<int>(sizeof(g_StorageFunctionalStates) / sizeof(SXMLEnumText)),
                  static_cast<int>(eState));
}

// The format must take a wide string and then an int, in that order, since the arguments are
// passed on unchecked.
std::wstring TemperatureWarning(const wchar_t* wszFormat, const std::wstring& wsName,
                                int iValue) {
  // The text around the name takes at most 37 characters and a 32-bit number at most 11, so 100
  // spare places also hold the terminator. A longer wording has to stay within that.
  std::vector<wchar_t> vText(wsName.size() + 100);
  const int iLength =
      std::swprintf(vText.data(), vText.size(), wszFormat, wsName.c_str(), iValue);
  // swprintf returns a negative number when formatting fails or the buffer is too small. The empty
  // string tells the caller to log a warning and send no SMS.
  if (iLength < 1) return std::wstring();
  return std::wstring(vText.data(), static_cast<size_t>(iLength));
}

}  // namespace

// ---- Thermometers ----

bool CCaptureDeviceBehaviorBase::SetDynamicTemperatureReading(const std::wstring& wsName,
                                                              int iValue) {
  // These flags carry the decisions out of the locked block, because the hub and the SMS sender
  // are called only after the lock is released.
  bool bChanged = false;
  bool bSendLow = false;
  bool bSendHigh = false;
  int iIndex = -1;
  {
    CMutexProtection lock(m_mtxState);
    iIndex = m_Records.m_Extension.SetDynamicTemperatureReading(-1, wsName, iValue, bChanged);
    // Limits are compared only for a changed reading and only while temperature SMS are switched
    // on. While they are off, the warned marks are neither set nor cleared.
    if (iIndex >= 0 && bChanged && m_Records.m_Rules.m_SMSRules.m_bSendOnTemperatureEvent) {
      SThermometerWarnings& warned = m_mapThermometerWarnings[wsName];
      int iLimit = 0;
      if (m_Records.m_Rules.GetMinTemperature(wsName, iLimit)) {
        // The limit itself counts as normal. With a minimum of 5, the readings 6, 4, 3, 5, 4 send
        // an SMS at the first 4, stay silent at 3, clear the mark at 5 and send again at the last
        // 4.
        if (iValue >= iLimit) {
          warned.m_bLow = false;
        } else if (!warned.m_bLow) {
          warned.m_bLow = true;
          bSendLow = true;
        }
      }
      // iLimit is used again here; its value counts only when the getter returns true. A
      // thermometer without a maximum leaves the high mark as it was.
      if (m_Records.m_Rules.GetMaxTemperature(wsName, iLimit)) {
        if (iValue <= iLimit) {
          warned.m_bHigh = false;
        } else if (!warned.m_bHigh) {
          warned.m_bHigh = true;
          bSendHigh = true;
        }
      }
    }
  }
  if (iIndex < 0) {
    Warn("Missing temperature sensor for reading");
    return false;
  }
  // True means that the thermometer is known, not that something was sent. An unchanged reading
  // ends here, with no monitor message and no SMS.
  if (!bChanged) return true;
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  // Without a hub only the monitor message is left out; the SMS warnings below do not depend on
  // it.
  if (pHub) {
    SMonitorMessage message;
    message.m_iType = SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING;
    message.m_iDeviceID = GetDeviceID();
    message.m_iIndex = iIndex;
    message.m_wsName = wsName;
    message.m_iValue = iValue;
    (void)pHub->DistributeMonitorMessage(message, kConditionsSendFlags);
  }
  if (bSendLow) {
    const std::wstring wsText =
        TemperatureWarning(L"Temperature of \"%ls\" is too low: %d degC.", wsName, iValue);
    if (wsText.empty())
      Warn("Failed to format text for low temperature SMS");
    else
      SendPhoneTextWarning(wsText);
  }
  if (bSendHigh) {
    const std::wstring wsText =
        TemperatureWarning(L"Temperature of \"%ls\" is too high: %d degC.", wsName, iValue);
    if (wsText.empty())
      Warn("Failed to format text for high temperature SMS");
    else
      SendPhoneTextWarning(wsText);
  }
  return true;
}

// The event goes out only if the rules report the value as stored. The warned marks are not
// touched here: the new limit takes effect on them with the next changed reading.
void CCaptureDeviceBehaviorBase::SetMaxTemperature(const std::wstring& wsName, int iValue) {
  bool bStored = false;
  {
    CMutexProtection lock(m_mtxState);
    bStored = m_Records.m_Rules.SetMaxTemperature(wsName, iValue, true);
  }
  if (bStored) DistributeEvent(SCaptureDeviceEvent::EVT_MAXIMAL_TEMPERATURE_CHANGE, wsName, iValue);
}

void CCaptureDeviceBehaviorBase::SetMinTemperature(const std::wstring& wsName, int iValue) {
  bool bStored = false;
  {
    CMutexProtection lock(m_mtxState);
    bStored = m_Records.m_Rules.SetMinTemperature(wsName, iValue, true);
  }
  if (bStored) DistributeEvent(SCaptureDeviceEvent::EVT_MINIMAL_TEMPERATURE_CHANGE, wsName, iValue);
}

bool CCaptureDeviceBehaviorBase::RemoveDynamicThermometer(const std::wstring& wsName) {
  int iIndex = -1;
  {
    CMutexProtection lock(m_mtxState);
    iIndex = m_Records.m_Extension.RemoveDynamicTemperatureReading(-1, wsName);
    // The warned marks go with the thermometer. If they stayed, one added later under the same
    // name could inherit a mark and keep its first warning back.
    if (iIndex >= 0) m_mapThermometerWarnings.erase(wsName);
  }
  // An unknown name is reported to the caller only; the monitors get no removal message for it.
  if (iIndex < 0) return false;
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (pHub) {
    SMonitorMessage message;
    message.m_iType = SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING_REMOVED;
    message.m_iDeviceID = GetDeviceID();
    message.m_iIndex = iIndex;
    message.m_wsName = wsName;
    (void)pHub->DistributeMonitorMessage(message, kConditionsSendFlags);
  }
  return true;
}

// Returns the number of characters written, without the terminator. Whenever the buffer is usable
// it is left terminated, even if no reading fits.
int CCaptureDeviceBehaviorBase::WriteTemperaturesText(wchar_t* wszBuffer, int iCapacity) {
  if (!wszBuffer || iCapacity <= 0) return 0;
  wszBuffer[0] = L'\0';
  // The readings are copied under the lock and formatted after it, so text work does not hold up
  // other users of the records.
  std::vector<std::pair<std::wstring, int>> vReadings;
  {
    CMutexProtection lock(m_mtxState);
    std::wstring wsName;
    int iValue = 0;
    for (int i = 0; m_Records.m_Extension.GetTemperatureReading(i, wsName, iValue); ++i)
      vReadings.emplace_back(wsName, iValue);
  }
  int iWritten = 0;
  for (const auto& reading : vReadings) {
    // Besides the name an item has a colon, up to 11 characters of number, the degree sign, C and
    // a space, so 32 spare places are enough.
    std::vector<wchar_t> vItem(reading.first.size() + 32);
    const int iLength = std::swprintf(vItem.data(), vItem.size(), L"%ls:%d%lcC ",
                                      reading.first.c_str(), reading.second, L'\u00B0');
    // An item that does not fit, with the terminator, gives way to the next.
    if (iLength < 1 || iLength >= iCapacity - iWritten) continue;
    // The room test is strict to leave a place for the terminator. "A:20°C " has 7 characters: it
    // fits a capacity of 8 but not of 7. The terminator is not counted in iWritten, so the next
    // item overwrites it.
    std::wmemcpy(wszBuffer + iWritten, vItem.data(), static_cast<size_t>(iLength));
    iWritten += iLength;
    wszBuffer[iWritten] = L'\0';
  }
  return iWritten;
}

// Gives 0, 1 or 2 for the thermometer closest to, or furthest above, its own maximum. With no
// readings, or none that has a maximum, the result is 0.
int CCaptureDeviceBehaviorBase::CalculateHeatState() const {
  CMutexProtection lock(m_mtxState);
  int iState = 0;
  std::wstring wsName;
  int iValue = 0;
  for (int i = 0; m_Records.m_Extension.GetTemperatureReading(i, wsName, iValue); ++i) {
    int iMax = 0;
    if (!m_Records.m_Rules.GetMaxTemperature(wsName, iMax)) continue;
    // The hotter test must come first, as a hot reading also passes the warm one. With a maximum
    // of 60, 45 gives 0, 46 to 55 give 1, and 56 or more gives 2.
    const int iReading = iValue >= iMax - kHotMargin ? 2 : iValue >= iMax - kWarmMargin ? 1 : 0;
    if (iReading > iState) iState = iReading;
  }
  return iState;
}

// ---- Battery ----

int CCaptureDeviceBehaviorBase::DistributeBatteryStatusReport(const SBatteryStatusReport& report,
                                                              SBinaryPacketFields* pPacket) {
  const double dPower = report.m_dCharge;
  bool bEvent = false;
  bool bSMS = false;
  {
    CMutexProtection lock(m_mtxState);
    // The report is kept whole, even when its charge is not marked valid; only the charge figure
    // and the low-power check below depend on that mark.
    m_BatteryStatus = report;
    CCaptureDeviceStatusExtension& extension = m_Records.m_Extension;
    // Full is tested before charging, so a report that carries both flags is stored as full.
    if (report.m_dwFlags & SBatteryStatusReport::BSF_FULL)
      extension.SetBatteryChargingState(BCS_FULL);
    else if (report.m_dwFlags & SBatteryStatusReport::BSF_CHARGING)
      extension.SetBatteryChargingState(BCS_CHARGING);
    else
      extension.SetBatteryChargingState(BCS_NOT_CHARGING);
    double dMinimum = 0;
    if (report.m_dwFlags & SBatteryStatusReport::BSF_CHARGE_VALID) {
      extension.SetPartialBatteryPower(dPower);
      if (m_Records.m_Rules.GetMinPartialBatteryPower(dMinimum)) {
        // One warning per drop below the minimum. With a minimum of 0.20, a charge of 0.19 warns,
        // 0.18 is silent, 0.20 clears the mark, and the next 0.19 warns again.
        if (dMinimum > dPower) {
          if (!m_bLowBatteryWarned) {
            bEvent = true;
            // The SMS depends on its rule, the event does not. The mark is set either way, so
            // switching the rule on later sends no SMS for the same drop.
            bSMS = m_Records.m_Rules.m_SMSRules.m_bSendOnBatteryEvent;
            m_bLowBatteryWarned = true;
          }
        } else {
          m_bLowBatteryWarned = false;
        }
      }
    }
  }
  if (bEvent) DistributeEvent(SCaptureDeviceEvent::EVT_BATTERY_POWER_TOO_LOW, 0, dPower);
  if (bSMS) {
    // The charge is a fraction, hence the factor of 100: 0.153 becomes "Low battery power
    // (15.3%)".
    wchar_t wszText[64];
    const int iLength =
        std::swprintf(wszText, 64, L"Low battery power (%.1f%%)", dPower * 100.0);
    if (iLength > 0) SendPhoneTextWarning(std::wstring(wszText, static_cast<size_t>(iLength)));
  }
  // The battery report goes to the hub whether or not a warning was due. The result is the hub's
  // own, or 0 when there is no hub.
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  return pHub ? static_cast<int>(pHub->DistributeDeviceBatteryStatusReport(report, pPacket, false))
              : 0;
}

// ---- Storage ----

void CCaptureDeviceBehaviorBase::HandleStorageFunctionalState(EStorageFunctionalState eState) {
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  // The loop runs until RemoveTask finds no more, so that every queued check for this object is
  // dropped; the state that has just arrived takes their place.
  if (IScheduler* pMain = pHub ? pHub->GetScheduler() : nullptr)
    while (pMain->RemoveTask(nullptr, &TimeToCheckStorageFunctionalState, this, 0)) {
    }
  // The size is asked for before the lock is taken, so the hub is not called while the records are
  // held. It is 0 without a hub.
  const long long llSize = pHub ? static_cast<long long>(pHub->GetStorageTotalSize()) : 0;
  {
    CMutexProtection lock(m_mtxState);
    m_Records.m_Extension.m_Storage.m_llSize = llSize;
    m_Records.m_Extension.m_Storage.m_eFunctionalState = eState;
  }
  if (pHub) {
    SMonitorMessage message;
    message.m_iType = SMonitorMessage::MMT_DEVICE_STORAGE_CONDITIONS;
    message.m_iDeviceID = GetDeviceID();
    message.m_llSize = llSize;
    message.m_eFunctionalState = eState;
    (void)pHub->DistributeMonitorMessage(message, kConditionsSendFlags);
  }
  NotifyStorageFunctionalAlarmState(eState);
}

void CCaptureDeviceBehaviorBase::NotifyStorageFunctionalAlarmState(EStorageFunctionalState eState) {
  // Storage that was always fine stays quiet; after the first alarm every
  // report goes out, the recovery included.
  if (eState == SFS_OK && !m_bStorageAlarmNotified.load()) return;
  // Set before the event goes out, so that a later OK state passes the test above and is announced
  // as a recovery.
  m_bStorageAlarmNotified.store(true);
  DistributeEvent(SCaptureDeviceEvent::EVT_DEVICE_STORAGE_FUNCTIONAL_STATE,
                  SensorsStorageStateText(eState), 0);
  bool bSMS = false;
  // Only the rule is copied out here; the SMS is sent after the read has ended.
  ReadRecords([&bSMS](const SBehaviourRecords& records) {
    bSMS = records.m_Rules.m_SMSRules.m_bSendOnStorageEvent;
  });
  if (bSMS) SendStorageFunctionalStatePhoneTextWarning(eState);
}

// Goes straight to the alarm step: unlike a reported state, a check neither updates the storage
// record nor sends the storage message to the monitors.
void CCaptureDeviceBehaviorBase::CheckForStorageFunctionalState() {
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (pHub) NotifyStorageFunctionalAlarmState(pHub->GetStorageFunctionalState());
}

// The scheduler hands the object back as pContext, so the task must be queued with this class's
// pointer and be removed before the object goes away. It runs once per scheduling.
void CCaptureDeviceBehaviorBase::TimeToCheckStorageFunctionalState(IScheduler*, void* pContext,
                                                                   int, bool& bReschedule) {
  static_cast<CCaptureDeviceBehaviorBase*>(pContext)->CheckForStorageFunctionalState();
  bReschedule = false;
}

void CCaptureDeviceBehaviorBase::SetRecordableStorageExistence(bool bExists) {
  CLocalRecordingsWebExtension* pCreated = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    // A repeated value stops here, so the event marks real changes only.
    if (m_Records.m_Status.m_bRecordableStorage == bExists) return;
    m_Records.m_Status.m_bRecordableStorage = bExists;
    // Made once; it stays registered for the program's life.
    if (bExists && !m_pRecordingsExtension && m_pHub) {
      m_pRecordingsExtension.reset(new CLocalRecordingsWebExtension(m_pMediaServices));
      // The member keeps ownership. The plain pointer serves only to register the extension after
      // the lock is released, and is set only in the call that created it.
      pCreated = m_pRecordingsExtension.get();
    }
  }
  DistributeEvent(SCaptureDeviceEvent::EVT_RECORDABLE_STORAGE_EXISTENCE, 0, bExists);
  if (pCreated) RegisterWebExtension(L"Recordings", DAL_ACTIVE, pCreated);
}

// ---- Motion and video signal ----

void CCaptureDeviceBehaviorBase::HandleVisualMotionDetectionStatusChange(int iVideoChannel,
                                                                         bool bDetected) {
  // -1 means that no port is to be driven. A rule that names a port outside the known outputs is
  // brought back to -1 below.
  int iPort = -1;
  int iActiveValue = 0;
  bool bSMS = false;
  {
    CMutexProtection lock(m_mtxState);
    auto& vChannels = m_Records.m_Status.m_vVideoChannels;
    if (iVideoChannel < 0 || iVideoChannel >= static_cast<int>(vChannels.size())) return;
    vChannels[static_cast<size_t>(iVideoChannel)].m_bMotionDetected = bDetected;
    if (!m_Records.m_Rules.GetVMDOutputPort(iVideoChannel, iPort, iActiveValue) || iPort < 0 ||
        iPort >= static_cast<int>(m_Records.m_Status.m_vOutputPorts.size()))
      iPort = -1;
    // The SMS is for the start of motion only, while the event and the output port follow its end
    // as well.
    bSMS = bDetected && m_Records.m_Rules.m_SMSRules.m_bSendOnMotionDetection;
  }
  DistributeEvent(SCaptureDeviceEvent::EVT_VISUAL_MOTION_DETECTED, iVideoChannel, bDetected);
  // With an active value of 1 the port goes to 1 on detection and to 0 afterwards; with 0 it goes
  // to 0 on detection and back to 1 afterwards.
  if (iPort >= 0) {
    // An active value of 0 drives the port low on detection.
    const bool bHigh = iActiveValue != 0 ? bDetected : !bDetected;
    (void)SetOutputPortValue(iPort, bHigh ? 1 : 0);
  }
  if (bSMS) SendMotionDetectionPhoneTextWarning(iVideoChannel);
}

void CCaptureDeviceBehaviorBase::DistributeVisualMotionSensingReport(
    SVisualMotionSensing& report) {
  // Written into the caller's report, and before the packet is built, because the packet is filled
  // from this same structure.
  report.m_dwDeviceID = static_cast<uint32_t>(GetDeviceID());
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (!pHub) return;
  // A full pool drops this report; the next one comes soon.
  SBinaryPacketFields* pPacket =
      pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_VISUAL_MOTION_SENSING);
  if (!pPacket) return;
  if (!pPacket->AllocateVisualMotionSensingPacket(report)) {
    // The packet was already taken from the pool, so this early exit has to give it back;
    // otherwise the pool would be one packet short.
    pHub->ReturnPacket(pPacket);
    return;
  }
  // Back to the pool when its sends are done.
  pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
  (void)pHub->DistributeVisualMotionSensing(report, pPacket, false);
}

bool CCaptureDeviceBehaviorBase::SetVideoSignalState(int iVideoChannel,
                                                     EVideoDetectionState eState) {
  {
    CMutexProtection lock(m_mtxState);
    auto& vChannels = m_Records.m_Status.m_vVideoChannels;
    if (iVideoChannel < 0 || iVideoChannel >= static_cast<int>(vChannels.size())) return false;
    auto& channel = vChannels[static_cast<size_t>(iVideoChannel)];
    // False stands both for an unknown channel and for a state that was already set, so true tells
    // the caller that the signal really changed and an event went out.
    if (channel.m_eSignalState == eState) return false;
    channel.m_eSignalState = eState;
  }
  DistributeEvent(SCaptureDeviceEvent::EVT_VIDEO_SIGNAL_STATE, iVideoChannel,
                  EnumText(g_VideoDetectionStates, VIDEO_DETECTION_STATES_COUNT,
                           static_cast<int>(eState)));
  return true;
}

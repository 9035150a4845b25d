// The QMI manager's GPS: position tracking over PDS or, on the modems whose
// location service is LOC, over LOC; the NMEA reports gathered in the
// manager's NMEA context and handed to the device's parser on the sending
// scheduler's thread (see QMIConnectionManagement.h for the hand-over).
#include <cstring>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "links/modems/QMIConnectionManagement.h"

namespace {

// Switches GPS on and off in the modem and carries its NMEA text from position reports to the
// capture device's parser. EnableGPS records the wish and queues a job, which ends in StartGPS or
// StopGPS if the state has to change. Reports are appended to m_NMEAContext while the intake is
// open; ScheduleNMEAParse closes it and passes the buffer to a task on the sending scheduler,
// which empties the buffer and opens the intake again. These atomic flags, not a lock, decide
// which thread may touch the buffer. EndGPS waits for a running parse before it takes the context
// back from the device.
constexpr int kPositionWaitMs = 5000;
constexpr long long kFlushPeriodUs = 1000000;
// The longest wait at the end for a parse that is running (it takes
// microseconds; the bound only keeps a stuck thread from holding the end).
constexpr unsigned long kParseEndWaitMs = 10000;
// Location services.
constexpr int kLocationPDS = 1;
constexpr int kLocationLOC = 2;

}  // namespace

// ---- Choices by modem -------------------------------------------------------------------------

void CQMIConnectionManagement::SetLocationServiceTypeByModem() {
  const int t = m_eModemDeviceType;
  // This choice must be made before GPS starts, because the two services give the same ids
  // different meanings: 0x0021 sets the GPS state in PDS but the report mask in LOC.
  m_iLocationServiceType = (t == 6 || t == 14 || t == 15) ? kLocationLOC : kLocationPDS;
}

void CQMIConnectionManagement::SetTempServiceTypeByModem() {
  const int t = m_eModemDeviceType;
  // This list is independent of the location one: type 12 reads its temperature from TS but
  // locates over PDS, and type 6 does the reverse.
  m_bTemperatureFromTS = t == 12 || t == 14 || t == 15;
}

bool CQMIConnectionManagement::IsGPSConfigured() {
  bool bEnable = false;
  int iMode = 0;
  if (m_pCaptureDevice)
    m_pCaptureDevice->ReadRecords([&](const SBehaviourRecords& records) {
      bEnable = records.m_Config.m_bGPSEnable;
      iMode = records.m_Config.m_iCellularLocationMode;
    });
  // Stored even when GPS is off in the configuration. Without a device the mode is 0 and the
  // result false, so GPS stays off.
  m_iCellularLocationMode = iMode;
  return bEnable;
}

// ---- IModem -----------------------------------------------------------------------------------

void CQMIConnectionManagement::EnableGPS(bool bEnable) {
  FUNC_STATE_ENTRY("QMICM::EnGPS");
  // Stored before the job is queued, so that a job which runs at once already sees it. After a
  // quick on and off, both jobs read false and a GPS that was off stays untouched.
  m_bGPSRequested.store(bEnable);
  ScheduleWish(m_bGPSEnabled, "enable gps", &m_EnableGPSTask, bEnable);
}

void CQMIConnectionManagement::TimeToEnableGPS(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  // The last request made is the state, whichever of the queued jobs runs first.
  EnableGPSScheduled(m_bGPSRequested.load());
  // Must come last: the object may be gone once the job's reference is given back.
  Release();
}

void CQMIConnectionManagement::EnableGPSScheduled(bool bEnable) {
  FUNC_STATE_ENTRY("QMICM::EGPSS");
  // IsGPSConfigured also refreshes the location mode that StartGPS sends to the modem.
  if (bEnable == m_bGPSEnabled.load() || !IsGPSConfigured()) return;
  // Later wishes stay queued: the last one asked is the one that holds.
  RemoveGPSTasks(false);
  // The flag follows the wish, not the modem's answers; StartGPS reports no result back.
  m_bGPSEnabled.store(bEnable);
  if (bEnable)
    StartGPS();
  else
    StopGPS();
}

void CQMIConnectionManagement::RemoveGPSTasks(bool bWishesToo) {
  IScheduler* pScheduler = nullptr;
  {
    CMutexProtection lock(m_mtxScheduler);
    pScheduler = m_pScheduler;
    // The extra reference keeps the scheduler alive once the lock is dropped, so RemoveTask is
    // called without holding the mutex.
    if (pScheduler) pScheduler->AddRef();
  }
  if (pScheduler) {
    (void)pScheduler->RemoveTask(&m_FlushNMEATask, nullptr);
    // Either wanted state.
    if (bWishesToo) (void)pScheduler->RemoveTask(&m_EnableGPSTask, nullptr);
    pScheduler->Release();
  }
  if (m_pSendingScheduler) (void)m_pSendingScheduler->RemoveTask(&m_ProcessNMEATask, nullptr);
}

void CQMIConnectionManagement::EndGPS() {
  // Tasks are removed first, so that a flush waiting in the queue cannot start another parse after
  // the wait below.
  RemoveGPSTasks();
  // A parse that runs now on the sending scheduler's thread still reads the
  // device and the buffer; a queued one was taken off above.
  if (m_bNMEAParsePending.load(std::memory_order_acquire) && !m_evNMEAParseDone.Wait(kParseEndWaitMs))
    Warn("NMEA parse still running at the end of the modem manager.");
  // The device holds a pointer to a member of this object and must give it up before the object
  // goes. The flag limits this to a context that StartGPS has set.
  if (m_pCaptureDevice && m_bNMEAContextSet) m_pCaptureDevice->UnsetNMEAContext(&m_NMEAContext);
  m_bNMEAContextSet = false;
}

// ---- Starting and stopping --------------------------------------------------------------------

void CQMIConnectionManagement::StartGPS() {
  FUNC_STATE_ENTRY("QMICM::StGPS");
  bool bReset = false;
  if (m_pCaptureDevice)
    m_pCaptureDevice->ReadRecords([&](const SBehaviourRecords& records) { bReset = records.m_Config.m_bGPSReset; });
  if (bReset) (void)ResetGPS();
  // Only this step and the start of tracking can end the sequence. The reset, the NMEA
  // configuration, the reporting and the mode are tried, and a refusal of them is ignored.
  if (!SetGPSState(true)) return;
  if (m_eModemDeviceType == MDT_05C6_9215)
    (void)CheckAndFixNMEAConfiguration_PDS();
  else if (m_eModemDeviceType == MDT_2C7C_0121 || m_eModemDeviceType == MDT_2C7C_0125)
    (void)FixNMEAConfiguration_LOC();
  (void)ReportNMEAPosition(true);
  (void)SetPositionOperationMode();
  // On failure the device is not marked active, no flush task is scheduled and the intake is not
  // opened here.
  if (!EnablePositionTracking(true)) return;
  if (m_pCaptureDevice) {
    m_pCaptureDevice->SetGPSActiveFlag(true);
    m_pCaptureDevice->SetGPSGlobalTimeSupport(true);
    m_pCaptureDevice->SetNMEAContext(&m_NMEAContext);
    // Remembered for EndGPS, since StopGPS leaves the context with the device.
    m_bNMEAContextSet = true;
  }
  (void)ScheduleJob(kFlushPeriodUs, "flush NMEA buffer", &m_FlushNMEATask);
  // A parse still queued or running opens the intake itself when it is done.
  if (!m_bNMEAParsePending.load(std::memory_order_acquire)) m_bNMEAIntakeOpen.store(true, std::memory_order_release);
}

void CQMIConnectionManagement::StopGPS() {
  // Undoes the start in reverse: reports, then tracking, then the service. The results are ignored
  // so that a failed request does not keep the later ones from being sent. EnableGPSScheduled has
  // already removed the flush task.
  FUNC_STATE_ENTRY("QMICM::SpGPS");
  (void)ReportNMEAPosition(false);
  (void)EnablePositionTracking(false);
  (void)SetGPSState(false);
  if (m_pCaptureDevice) m_pCaptureDevice->SetGPSActiveFlag(false);
}

// ---- Requests ---------------------------------------------------------------------------------

bool CQMIConnectionManagement::ResetGPS() {
  if (m_iLocationServiceType != kLocationPDS && m_iLocationServiceType != kLocationLOC) return true;
  ShowStatus("Reset GPS");
  // Both services take the reset as message 0x0000 without TLVs, so only the service differs.
  return SendMsg(m_iLocationServiceType == kLocationPDS ? qmi::SVC_PDS : qmi::SVC_LOC, 0x0000, 0, nullptr,
                 kReplyWaitMs);
}

bool CQMIConnectionManagement::SetGPSState(bool bOn) {
  // LOC has no such request here; true lets StartGPS go on.
  if (m_iLocationServiceType != kLocationPDS) return true;
  ShowStatus(bOn ? "Enable GPS" : "Disable GPS");
  const unsigned char cOn = bOn ? 1 : 0;
  const qmi::STLV tlv = {0x01, 1, &cOn};
  return SendMsg(qmi::SVC_PDS, 0x0021, 1, &tlv, kReplyWaitMs);
}

bool CQMIConnectionManagement::CheckAndFixNMEAConfiguration_PDS() {
  FUNC_STATE_ENTRY("QMICM::CAFNMEACPDS");
  // The present configuration is read first, and without a usable reply nothing is written.
  if (!SendMsg(qmi::SVC_PDS, 0x0026, 0, nullptr, kReplyWaitMs) || !HasUsableReply()) return false;
  unsigned short w = 0;
  const unsigned char* p = GetReplyTlv(0x01, w);
  if (!p) {
    Warn("Missing NMEA configuration TLV 1");
    return false;
  }
  // The exact length guarantees the three bytes read below.
  if (w != 3) {
    Warn("Invalid NMEA configuration TLV length: %d", w);
    return false;
  }
  unsigned char aConfig[3] = {p[0], p[1], p[2]};
  Warn("NMEA configuration: 0x%02X 0x%02X 0x%02X", aConfig[0], aConfig[1], aConfig[2]);
  // The mask is already full, so the write is spared.
  if (aConfig[0] == 0xFF) return true;
  // Only the first byte changes and the other two go back as read: 1F 01 02 becomes FF 01 02.
  aConfig[0] = 0xFF;
  Warn("Setting new NMEA sentence mask!");
  const qmi::STLV tlv = {0x01, 3, aConfig};
  return SendMsg(qmi::SVC_PDS, 0x0027, 1, &tlv, kReplyWaitMs);
}

bool CQMIConnectionManagement::FixNMEAConfiguration_LOC() {
  FUNC_STATE_ENTRY("QMICM::FNMEACLOC");
  unsigned char aTypes[4];
  // Goes out as the bytes FF 7F 00 00. Unlike the PDS variant, this one writes without reading the
  // present value.
  qmi::Put32(aTypes, 0x7FFF);
  const qmi::STLV tlv = {0x01, 4, aTypes};
  return SendMsg(qmi::SVC_LOC, 0x003E, 1, &tlv, kReplyWaitMs);
}

bool CQMIConnectionManagement::ReportNMEAPosition(bool bOn) {
  if (m_iLocationServiceType == kLocationPDS) return ReportNMEAPosition_PDS(bOn);
  if (m_iLocationServiceType == kLocationLOC) return ReportNMEAPosition_LOC(bOn);
  return false;
}

bool CQMIConnectionManagement::ReportNMEAPosition_PDS(bool bOn) {
  const unsigned char cOn = bOn ? 1 : 0;
  // The three TLVs share one value byte, so they are switched on or off together.
  const qmi::STLV aTLVs[3] = {{0x10, 1, &cOn}, {0x14, 1, &cOn}, {0x16, 1, &cOn}};
  return SendMsg(qmi::SVC_PDS, 0x0001, 3, aTLVs, kPositionWaitMs);
}

bool CQMIConnectionManagement::ReportNMEAPosition_LOC(bool bOn) {
  unsigned char aMask[8] = {};
  // The mask is eight bytes, lowest first. Turning off sends eight zero bytes, which clears the
  // whole mask and not just this bit.
  aMask[0] = bOn ? 4 : 0;
  const qmi::STLV tlv = {0x01, 8, aMask};
  return SendMsg(qmi::SVC_LOC, 0x0021, 1, &tlv, kPositionWaitMs);
}

bool CQMIConnectionManagement::SetPositionOperationMode() {
  if (m_iLocationServiceType == kLocationPDS) return SetPositionTrackingSession_PDS();
  if (m_iLocationServiceType == kLocationLOC) return SetPositionOperationMode_LOC();
  return false;
}

bool CQMIConnectionManagement::SetPositionTrackingSession_PDS() {
  // Operation mode, timeout 255, interval 1, accuracy 30.
  unsigned char aSession[10];
  // Modes 1 and 2 are sent as they are; any other becomes 0. LOC numbers its modes differently.
  aSession[0] = static_cast<unsigned char>(m_iCellularLocationMode == 1 || m_iCellularLocationMode == 2
                                               ? m_iCellularLocationMode
                                               : 0);
  aSession[1] = 255;
  // The two 4-byte numbers start at offsets 2 and 6, right after the single bytes, and fill the 10
  // bytes the TLV declares.
  qmi::Put32(aSession + 2, 1);
  qmi::Put32(aSession + 6, 30);
  const qmi::STLV tlv = {0x01, 10, aSession};
  return SendMsg(qmi::SVC_PDS, 0x002A, 1, &tlv, kPositionWaitMs);
}

bool CQMIConnectionManagement::SetPositionOperationMode_LOC() {
  // Cellular mode None 4 (standalone), Base 2 (MS-based), Assisted 3 (MS-assisted).
  uint32_t dwMode = 1;
  // A mode outside 0 to 2 keeps the 1 set above. Mode 2, for example, goes out as 03 00 00 00.
  switch (m_iCellularLocationMode) {
    case 0: dwMode = 4; break;
    case 1: dwMode = 2; break;
    case 2: dwMode = 3; break;
    default: break;
  }
  unsigned char aMode[4];
  qmi::Put32(aMode, dwMode);
  const qmi::STLV tlv = {0x01, 4, aMode};
  return SendMsg(qmi::SVC_LOC, 0x004A, 1, &tlv, kPositionWaitMs);
}

// An unknown service type fails here, while ResetGPS and SetGPSState count it as done, so StartGPS
// would stop at this step.
bool CQMIConnectionManagement::EnablePositionTracking(bool bOn) {
  if (m_iLocationServiceType == kLocationPDS) return EnablePositionTracking_PDS(bOn);
  if (m_iLocationServiceType == kLocationLOC) return EnablePositionTracking_LOC(bOn);
  return false;
}

bool CQMIConnectionManagement::EnablePositionTracking_PDS(bool bOn) {
  const unsigned char cOn = bOn ? 1 : 0;
  const qmi::STLV tlv = {0x01, 1, &cOn};
  return SendMsg(qmi::SVC_PDS, 0x0031, 1, &tlv, kPositionWaitMs);
}

bool CQMIConnectionManagement::EnablePositionTracking_LOC(bool bOn) {
  // Start and stop are separate messages in LOC, and both must name the same session for the stop
  // to reach the one started.
  const unsigned char cSession = 1;
  const qmi::STLV tlv = {0x01, 1, &cSession};
  return SendMsg(qmi::SVC_LOC, bOn ? 0x0022 : 0x0023, 1, &tlv, kPositionWaitMs);
}

// ---- NMEA intake ------------------------------------------------------------------------------

void CQMIConnectionManagement::ProcessPositionReport(const unsigned char* pMessage, unsigned char cNMEATLV) {
  FUNC_STATE_ENTRY("QMICM::PPR");
  // While a parse owns the buffer, new reports are dropped, not kept for later. The acquire pairs
  // with the release that opens the intake, so the emptied length is seen here.
  if (!m_bNMEAIntakeOpen.load(std::memory_order_acquire)) return;
  unsigned short w = 0;
  const unsigned char* p = qmi::GetMsgTlv(pMessage, cNMEATLV, w);
  if (!p) return;
  if (w == 0) {
    Warn("Zero length NMEA report.");
    return;
  }
  // Such a report would not fit even into an empty buffer, so the text gathered so far is left
  // alone.
  if (w > SNMEAContext::BUFFER_SIZE) return;
  SNMEAContext& context = m_NMEAContext;
  // The length serves as the write offset below, so a value out of range would make memcpy write
  // outside the buffer.
  if (context.m_iLength < 0 || context.m_iLength > SNMEAContext::BUFFER_SIZE) context.m_iLength = 0;
  if (w > SNMEAContext::BUFFER_SIZE - context.m_iLength) {
    Warn("NMEA buffer is full (%d bytes) - reseting buffer.", context.m_iLength);
    // The older text is given up in favour of the new report, which then starts at offset 0.
    context.m_iLength = 0;
  }
  memcpy(context.m_pBuffer.get() + context.m_iLength, p, w);
  context.m_iLength += w;
  if (context.m_iLength > kNMEAHandOverBytes) {
    // Disarmed so that the next periodic flush does not follow straight after this hand-over.
    m_bNMEAFlushArmed = false;
    (void)ScheduleNMEAParse();
  }
}

bool CQMIConnectionManagement::ScheduleNMEAParse() {
  // The order matters: the intake is closed before the other thread can get the buffer, and the
  // event and pending flag are set before Schedule. The task may finish before Schedule returns,
  // and setting pending afterwards would leave it true with no parse to clear it.
  m_bNMEAIntakeOpen.store(false, std::memory_order_release);
  (void)m_evNMEAParseDone.Reset();
  m_bNMEAParsePending.store(true, std::memory_order_release);
  // Keeps the manager alive for the task; TimeToProcessNMEABuffer or ProcessNMEACancelled gives it
  // back.
  AddRef();
  if (m_pSendingScheduler &&
      m_pSendingScheduler->Schedule(0, "process NMEA buffer", &m_ProcessNMEATask, nullptr, nullptr, this, 0))
    return true;
  Release();
  // Nothing was queued, so the steps above are undone. The text stays in the buffer, and a later
  // report or flush tries again.
  m_bNMEAParsePending.store(false, std::memory_order_release);
  (void)m_evNMEAParseDone.Signal();
  m_bNMEAIntakeOpen.store(true, std::memory_order_release);
  return false;
}

void CQMIConnectionManagement::TimeToFlushNMEABuffer(IScheduler*, void*, int, bool& bReschedule) {
  FlushNMEABuffer();
  bReschedule = true;
}

void CQMIConnectionManagement::FlushNMEABuffer() {
  // Flushes only if the previous tick armed it and no hand-over came between. With ticks at 1 s
  // and 2 s and a hand-over at 0.4 s, the first tick only arms and the second parses.
  if (m_bNMEAFlushArmed && m_bNMEAIntakeOpen.load(std::memory_order_acquire)) (void)ScheduleNMEAParse();
  m_bNMEAFlushArmed = true;
}

void CQMIConnectionManagement::TimeToProcessNMEABuffer(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  ProcessCurrentNMEABuffer();
  // Comes after the last use of any member, because this may be the final reference.
  Release();
}

void CQMIConnectionManagement::ProcessCurrentNMEABuffer() {
  FUNC_STATE_ENTRY("QMICM::PCNMEAB");
  if (m_pCaptureDevice) {
    EGPSLocationStatus eStatus = GLS_UNKNOWN;
    int iSatellites = 0;
    (void)m_pCaptureDevice->ProcessNMEABuffer(m_NMEAContext, eStatus, iSatellites);
  }
  // Emptied whether or not a device parsed it: the intake starts afresh.
  m_NMEAContext.m_iLength = 0;
  // The length is zeroed before the intake opens; the other way round, a report arriving in
  // between would be wiped. The event is signalled last, when this thread is done with the buffer
  // and EndGPS may go on.
  m_bNMEAParsePending.store(false, std::memory_order_release);
  m_bNMEAIntakeOpen.store(true, std::memory_order_release);
  (void)m_evNMEAParseDone.Signal();
}

void CQMIConnectionManagement::ProcessNMEACancelled(IScheduler*, void*, int) {
  // Nobody reads the buffer now; a GPS start opens the intake again.
  m_bNMEAParsePending.store(false, std::memory_order_release);
  (void)m_evNMEAParseDone.Signal();
  // Balances the AddRef in ScheduleNMEAParse, since a cancelled task does not reach
  // TimeToProcessNMEABuffer.
  Release();
}

// ---- GPS service state ------------------------------------------------------------------------

void CQMIConnectionManagement::ProcessGPSServiceStateReport(const unsigned char* pMessage) {
  FUNC_STATE_ENTRY("QMICM::PGPSSSR");
  unsigned short w = 0;
  const unsigned char* p = qmi::GetMsgTlv(pMessage, 0x01, w);
  // Both bytes are read below, so any other length is ignored. The report is only logged and
  // leaves m_bGPSEnabled as it is.
  if (!p || w != 2) return;
  CXMLLogMessage::SendIfWanted(m_pXMLLogger, IBaseLogger::Warning, L"GPS Status", [&](CXMLLogMessage& message) {
    message.AddParameter(L"State", static_cast<int>(p[0]));
    message.AddParameter(L"Tracking", static_cast<int>(p[1]));
  });
}

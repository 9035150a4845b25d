// The accelerometer's wake-on-motion, page and raw stream (see
// AccelerometerControl.h).
#include "sensors/motion/AccelerometerControl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/FileReplacement.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "core/WebHelpers.h"
#include "core/XmlDocument.h"
#include "sensors/motion/MagnetometerCalibrationExtension.h"

namespace {

// The path is plain ASCII, since FilePath() widens it character by character without any decoding.
const char kParametersFile[] = "/etc/velmarix/data/VRX/AccelerometerParameters.xml";
// Run and the raw stream both write this value to ctrl_reg1 to switch the chip on; ApplyForm
// writes 0 to switch it off.
const int kChipOn = 103;
// Upper bound for the limits that Run computes from the present reading. A lower limit above it is
// capped, while an upper limit above it turns that interrupt off.
const int kMaxThreshold = 127;

void AccLog(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
// Logs at warning level, or to stderr with a line end added when no logger is set. A logger that
// does not accept warnings drops the message; it does not fall back to stderr.
void AccLog(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  // The global is copied once, so the null test and the calls below use the same pointer.
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  if (pLogger) {
    if (mu::IsLoggerAccepting(pLogger, IBaseLogger::Warning)) pLogger->LogMessageV(IBaseLogger::Warning, szFormat, args);
  } else {
    vfprintf(stderr, szFormat, args);
    fputc('\n', stderr);
  }
  va_end(args);
}

void WriteAccPage(IWebServerExtContext* pContext, const std::string& sPage) {
  (void)mu::WriteHttpContent("text/html", false, sPage.data(), static_cast<int>(sPage.size()), pContext);
}

// The scheduler jobs are static and get the control as their context. Run and Terminate name the
// same pointer in RemoveTask to find them.
CAccelerometerControl& Of(void* pContext) { return *static_cast<CAccelerometerControl*>(pContext); }

}  // namespace

// ---- The saved parameters --------------------------------------------------------

std::wstring SAccelerometerUserParameters::FilePath() {
  // The length leaves out the array's closing zero, which would otherwise become part of the wide
  // string.
  return mu::UnitPath(std::wstring(kParametersFile, kParametersFile + sizeof kParametersFile - 1));
}

// Both directions share this one function, so saving and loading cannot drift apart in their
// attribute names.
void SAccelerometerUserParameters::SyncParameters(CEasyXMLNode& xnNode, bool bWrite) {
  if (bWrite) {
    (void)xnNode.SetAttributeValue(L"Axis", nullptr, m_iAxis);
    (void)xnNode.SetAttributeValue(L"Threshold", nullptr, m_iThreshold);
    return;
  }
  (void)xnNode.GetAttributeValue(L"Axis", m_iAxis);
  (void)xnNode.GetAttributeValue(L"Threshold", m_iThreshold);
}

bool SAccelerometerUserParameters::Save() const {
  FUNC_STATE_ENTRY("AUP::Save");
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"Parameters", nullptr);
  if (!xnRoot.IsValid()) return false;
  // SyncParameters is not const because it also loads, so a const Save hands it a copy.
  SAccelerometerUserParameters copy = *this;
  copy.SyncParameters(xnRoot, true);
  std::string sText;
  if (!xml.GetXML(sText)) return false;
  static const char s_acBOM[] = "\xEF\xBB\xBF";
  // The piece length 3 covers the UTF-8 byte order mark without the literal's closing zero.
  const mu::SFilePiece pieces[] = {{s_acBOM, 3}, {sText.data(), static_cast<int>(sText.size())}};
  return mu::ReplaceFileContent(FilePath().c_str(), pieces, 2);
}

// Returns false when the file gives no valid root or the root has another name, and then leaves
// the members as they were. The values are not range-checked here; callers ask IsArmable() before
// they arm the chip.
bool SAccelerometerUserParameters::Load() {
  FUNC_STATE_ENTRY("AUP::Load");
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromFile(FilePath().c_str());
  std::wstring wsName;
  if (!xnRoot.IsValid() || !xnRoot.GetName(wsName) || wsName != L"Parameters") return false;
  SyncParameters(xnRoot, false);
  return true;
}

bool SAccelerometerUserParameters::LoadFromText(const char* pText, int iLength) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(pText, iLength);
  std::wstring wsName;
  if (!xnRoot.IsValid() || !xnRoot.GetName(wsName) || wsName != L"Parameters") return false;
  SyncParameters(xnRoot, false);
  return true;
}

// Axis 0 to 2 stands for X, Y and Z, and the threshold counts steps of 15.6 mg, the same range
// that the settings page prints. Both ApplyForm and RestoreFromSavedSettings pass through this
// test before they call Run.
bool SAccelerometerUserParameters::IsArmable() const {
  return m_iAxis >= 0 && m_iAxis <= 2 && m_iThreshold >= 1 && m_iThreshold <= 128;
}

SAccelerometerForm SAccelerometerForm::Parse(const void* pBody, int iLength) {
  SAccelerometerForm form;
  CURLParamsMap params;
  if (pBody && iLength > 0) params.FromBuffer(static_cast<const char*>(pBody), iLength);
  // The fallback -1 lies outside both ranges of IsArmable(), so a form without a threshold or an
  // axis is refused instead of arming with a default.
  form.m_iThreshold = params.GetParamInt("thresh", -1);
  form.m_iAxis = params.GetParamInt("axis", -1);
  std::string sRun;
  // A ticked checkbox without a value attribute is posted as "on", and an unticked one is not
  // posted at all. A missing field therefore means switch off.
  form.m_bRun = params.GetParam("run_acc", sRun) && sRun == "on";
  return form;
}

// ---- Life ----------------------------------------------------------------------------

CAccelerometerControl::CAccelerometerControl() : m_DiagnosticThread(this, &CAccelerometerControl::MainDiagnostic) {
  (void)m_evWait.Reset();
  (void)m_evThreadEnded.Signal();
}

// Terminate() waits only a limited time, so the destructor goes on waiting until the thread has
// cleared its flag. The flag is read under m_mxThread because the thread clears it and signals
// while it holds that lock, so seeing it false means the thread has reached its last step.
CAccelerometerControl::~CAccelerometerControl() {
  Terminate();
  for (;;) {
    {
      CMutexProtection lock(m_mxThread);
      if (!m_bThreadActive) break;
    }
    (void)m_evThreadEnded.Wait(INFINITE_TIMEOUT);
  }
  StopSendingDiagnosticPackets();
}

void CAccelerometerControl::SetDiagnosticStreamChannel(int iStream, int iChannelIndex) {
  if (iStream == DST_RAW_ACCELERATION) m_RawStream.m_iChannelIndex = iChannelIndex;
}

void CAccelerometerControl::SetMainScheduler(IScheduler* pScheduler) {
  CMutexProtection lock(m_mxScheduler);
  m_pScheduler = pScheduler;
}

// Hands out a copy of the pointer, so callers use the scheduler with the lock released. Null means
// that none was set yet or that Terminate() has taken it away.
IScheduler* CAccelerometerControl::Scheduler() {
  CMutexProtection lock(m_mxScheduler);
  return m_pScheduler;
}

// Stops the stream, takes the scheduler away, removes the pending jobs and then wakes whoever
// waits on m_evWait. The wait for the thread is bounded, so on return the thread may still be
// running; the destructor does the unlimited wait.
void CAccelerometerControl::Terminate() {
  FUNC_STATE_ENTRY("ACE::Terminate");
  int iState = m_iDiagnosticState.load();
  // Turns every state but idle into a stop request. A failed exchange reloads iState, so the loop
  // follows a thread that changes the state meanwhile and ends once it is idle.
  while (iState != DS_IDLE && !m_iDiagnosticState.compare_exchange_weak(iState, DS_STOP_REQUESTED)) {
  }
  IScheduler* pScheduler = nullptr;
  {
    CMutexProtection lock(m_mxScheduler);
    pScheduler = m_pScheduler;
    // Clearing the member before the jobs are removed makes a Run that asks for the scheduler
    // later get null and schedule nothing. The removal itself is done with the lock released, so a
    // job can still enter Scheduler() meanwhile.
    m_pScheduler = nullptr;
  }
  if (pScheduler) {
    (void)pScheduler->RemoveTask(nullptr, &TimeToRestart, this, 0);
    (void)pScheduler->RemoveTask(nullptr, &TimeToLatchAndReschedule, this, 0);
  }
  // Set before the signal, so that a woken retry loop sees it and ends instead of trying again.
  m_bTerminate.store(true);
  (void)m_evWait.Signal();
  {
    CMutexProtection lock(m_mxThread);
    if (!m_bThreadActive) return;
  }
  (void)m_evThreadEnded.Wait(kTerminateWaitMilliseconds);
}

// ---- Registers -----------------------------------------------------------------------

ssize_t CAccelerometerControl::ReadRegisterBytes(int iFile, char* pBuffer, size_t uSize) {
  return read(iFile, pBuffer, uSize);
}

ssize_t CAccelerometerControl::WriteRegisterBytes(int iFile, const char* pData, size_t uSize) {
  return write(iFile, pData, uSize);
}

// Base 0 lets strtol accept decimal, 0x-prefixed and 0-prefixed octal text: "45\n" gives 45,
// "0x2D" gives 45 and "010" gives 8. Text after the number is ignored, and text without a leading
// number returns false with iValue untouched.
bool CAccelerometerControl::ParseRegisterText(const char* pText, int iLength, int& iValue) {
  char acText[21] = {0};
  if (!pText || iLength <= 0) return false;
  // At most 20 bytes go into the zeroed 21-byte buffer, so the text is terminated even when the
  // input is not.
  memcpy(acText, pText, static_cast<size_t>(iLength < 20 ? iLength : 20));
  char* pEnd = nullptr;
  errno = 0;
  const long lValue = strtol(acText, &pEnd, 0);
  if (pEnd == acText) return false;
  iValue = static_cast<int>(lValue);
  return true;
}

// Reads one register file below m_sFolder. A failed open returns at once, while a failed read is
// repeated up to kRegisterAttempts times with a wait between the tries. After Terminate() the loop
// is left without data and the empty text fails to parse, so the result is false.
bool CAccelerometerControl::GetRegisterValue(const char* szName, int& iValue) {
  FUNC_STATE_ENTRY("ACE::GRV");
  const std::string sPath = m_sFolder + szName;
  const int iFile = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (iFile < 0) {
    AccLog("File %s open (read) failure: %s", sPath.c_str(), strerror(errno));
    return false;
  }
  char acBuffer[21] = {0};
  ssize_t iRead = 0;
  int iAttempt = 0;
  while (!m_bTerminate.load()) {
    iRead = ReadRegisterBytes(iFile, acBuffer, 20);
    if (iRead >= 0) break;
    // Resets the error value -1, because iRead is used as the text length if termination ends the
    // loop before another read.
    iRead = 0;
    AccLog("File %s read failure: %s (try #%d)", sPath.c_str(), strerror(errno), iAttempt + 1);
    if (++iAttempt >= kRegisterAttempts) {
      (void)close(iFile);
      return false;
    }
    WaitOnEvent(kRetryWaitMilliseconds);
  }
  if (!ParseRegisterText(acBuffer, static_cast<int>(iRead), iValue)) {
    AccLog("File %s read format failure: %.*s", sPath.c_str(), static_cast<int>(iRead), acBuffer);
    (void)close(iFile);
    return false;
  }
  if (iAttempt > 0) AccLog("File %s read success: Value = %d.", sPath.c_str(), iValue);
  (void)close(iFile);
  return true;
}

// Writes the value as decimal text with a line end, with the same retry rule as the reading side.
// It returns false when termination ends the loop before a write succeeds.
bool CAccelerometerControl::SetRegisterValue(const char* szName, int iValue) {
  FUNC_STATE_ENTRY("ACE::SRV");
  const std::string sPath = m_sFolder + szName;
  const int iFile = open(sPath.c_str(), O_RDWR | O_CLOEXEC);
  if (iFile < 0) {
    AccLog("File %s open (write) failure: %s", sPath.c_str(), strerror(errno));
    return false;
  }
  char acText[21];
  const int iLength = snprintf(acText, sizeof acText, "%d\n", iValue);
  bool bWritten = false;
  int iAttempt = 0;
  while (!m_bTerminate.load()) {
    const ssize_t iDone = WriteRegisterBytes(iFile, acText, static_cast<size_t>(iLength));
    if (iDone >= 0) {
      // A short write counts as a failure and is not repeated; only a write that returns an error
      // is tried again.
      bWritten = iDone == iLength;
      break;
    }
    AccLog("File %s write failure: %s (try #%d)", sPath.c_str(), strerror(errno), iAttempt + 1);
    if (++iAttempt >= kRegisterAttempts) break;
    WaitOnEvent(kRetryWaitMilliseconds);
  }
  if (bWritten && iAttempt > 0) AccLog("File %s write success.", sPath.c_str());
  (void)close(iFile);
  return bWritten;
}

// The old value must be readable: if it is not, nothing is written and the result is false.
bool CAccelerometerControl::SetRegisterValueIfDifferent(const char* szName, int iValue) {
  int iOld = 0;
  if (!GetRegisterValue(szName, iOld)) return false;
  if (iOld == iValue) {
    AccLog("Accelerometer register \"%s\" will remain with value 0x%02X", szName, static_cast<unsigned>(iValue));
    return true;
  }
  const bool bWritten = SetRegisterValue(szName, iValue);
  AccLog("Setting accelerometer register \"%s\" from 0x%02X to 0x%02X", szName, static_cast<unsigned>(iOld),
         static_cast<unsigned>(iValue));
  return bWritten;
}

// Each register is handled on its own, so a failure at one does not keep the others from being
// set.
void CAccelerometerControl::CorrectRegisterValuesForHW() {
  (void)SetRegisterValueIfDifferent("ctrl_reg3", 45);
  (void)SetRegisterValueIfDifferent("ctrl_reg4", 128);
  (void)SetRegisterValueIfDifferent("int1_duration", 1);
  (void)SetRegisterValueIfDifferent("int2_duration", 1);
}

// Returns true only if a source register shows an event that its configuration register also
// enables. With int2_cfg 0x02, a source of 0x42 counts, since 0x42 & 0x02 is 0x02, but 0x08 does
// not. Any failed read gives false. Restart and ApplyForm ignore the result and call it for the
// register reads alone.
bool CAccelerometerControl::LatchPendingInterrupts() {
  FUNC_STATE_ENTRY("ACE::LI");
  int iSrc1 = 0, iSrc2 = 0, iCfg1 = 0, iCfg2 = 0;
  if (!GetRegisterValue("int1_src", iSrc1) || !GetRegisterValue("int2_src", iSrc2)) return false;
  if (iSrc1 == 0 && iSrc2 == 0) return false;
  if (!GetRegisterValue("int1_cfg", iCfg1) || !GetRegisterValue("int2_cfg", iCfg2)) return false;
  if ((iSrc1 & iCfg1) == 0 && (iSrc2 & iCfg2) == 0) return false;
  AccLog("Accelerometer interrupt active: int1:0x%02X int2:0x%02X", static_cast<unsigned>(iSrc1),
         static_cast<unsigned>(iSrc2));
  return true;
}

// Arms two limits around the present reading of one axis: int1 fires below current minus
// threshold, int2 above current plus threshold. The chip is switched on first, because the reading
// taken here is the centre of both limits. It ends by scheduling the job that polls for an
// interrupt, so false can also mean that the registers were written but no scheduler was there.
bool CAccelerometerControl::Run(int iAxis, int iThreshold) {
  FUNC_STATE_ENTRY("ACE::Run");
  if (!SetRegisterValue("ctrl_reg1", kChipOn)) return false;
  WaitOnEvent(10);
  // An axis outside 0..2 names no register file of the chip.
  if (iAxis < 0 || iAxis > 2) return false;
  char acName[8];
  snprintf(acName, sizeof acName, "out_%c", static_cast<char>('x' + iAxis));
  int iReading = 0;
  if (!GetRegisterValue(acName, iReading)) return false;
  AccLog("Running accelerometer with axis %d threshold %d", iAxis, iThreshold);
  // Brings the reading's magnitude to the threshold's unit of 15.6 mg; the sign is dropped. A
  // reading of 16000 gives 16000 >> 4 = 1000, and 1000 / 15.6 cut to an integer is 64.
  const int iCurrent = static_cast<int>((std::abs(iReading) >> 4) / 15.6);
  if (iCurrent >= iThreshold) {
    const long lThs = iCurrent - iThreshold < kMaxThreshold ? iCurrent - iThreshold : kMaxThreshold;
    // Each axis owns two neighbouring bits, the even one for the low event and the odd one for the
    // high event. Y, axis 1, gets 0x04 here and 0x08 for int2 below.
    const int iCfg = 1 << (2 * iAxis);
    if (!SetRegisterValue("int1_ths", static_cast<int>(lThs)) || !SetRegisterValue("int1_cfg", iCfg)) return false;
    AccLog("Accelerometer setting int1 (min) cfg 0x%02X ths 0x%02lX", static_cast<unsigned>(iCfg), lThs);
  } else if (!SetRegisterValue("int1_ths", iThreshold) || !SetRegisterValue("int1_cfg", 0)) {
    return false;
  }
  const long lHigh = static_cast<long>(iCurrent) + iThreshold;
  if (lHigh <= kMaxThreshold) {
    const int iCfg = 1 << (2 * iAxis + 1);
    if (!SetRegisterValue("int2_ths", static_cast<int>(lHigh)) || !SetRegisterValue("int2_cfg", iCfg)) return false;
    AccLog("Accelerometer setting int2 (max) cfg 0x%02X ths 0x%02lX", static_cast<unsigned>(iCfg), lHigh);
  } else if (!SetRegisterValue("int2_ths", iThreshold) || !SetRegisterValue("int2_cfg", 0)) {
    return false;
  }
  IScheduler* pScheduler = Scheduler();
  if (!pScheduler) return false;
  (void)pScheduler->RemoveTask(nullptr, &TimeToRestart, this, 0);
  (void)pScheduler->RemoveTask(nullptr, &TimeToLatchAndReschedule, this, 0);
  // The two removals above come first, so that running again replaces the pending jobs instead of
  // adding a second chain.
  return pScheduler->Schedule(kLatchDelayMicroseconds, "latch reschedule accelerometer interrupts", nullptr,
                              &TimeToLatchAndReschedule, nullptr, this, 0);
}

// Recovers from the chip's registers what Run was called with, so a restart needs no saved copy.
// When no interrupt is enabled it still returns true, with axis -1 and threshold 0, so callers
// must check the values too.
bool CAccelerometerControl::GetAxisAndThreshold(int& iAxis, int& iThreshold) {
  FUNC_STATE_ENTRY("ACE::GAAT");
  iAxis = -1;
  iThreshold = 0;
  int iCfg1 = 0, iCfg2 = 0, iThs1 = 0, iThs2 = 0;
  if (!GetRegisterValue("int1_cfg", iCfg1) || !GetRegisterValue("int2_cfg", iCfg2)) return false;
  // One enabled interrupt is enough to tell the axis, since both use the same pair of bits: 0x03
  // for X, 0x0C for Y and 0x30 for Z.
  const int iMask = iCfg1 | iCfg2;
  if (iMask & 0x03) iAxis = 0;
  else if (iMask & 0x0C) iAxis = 1;
  else if (iMask & 0x30) iAxis = 2;
  if (!GetRegisterValue("int1_ths", iThs1) || !GetRegisterValue("int2_ths", iThs2)) return false;
  // With both armed the limits lie two thresholds apart: limits 54 and 74 around 64 give (74 - 54)
  // >> 1 = 10. With only one armed, the disabled one's register holds the plain threshold, which
  // is why the branches below read the opposite register.
  if (iCfg1 != 0 && iCfg2 != 0) iThreshold = (iThs2 - iThs1) >> 1;
  else if (iCfg1 != 0) iThreshold = iThs2;
  else if (iCfg2 != 0) iThreshold = iThs1;
  return true;
}

// Arms the chip again with the same axis and threshold around the reading of this moment, so a
// unit left in a new position gets new limits.
bool CAccelerometerControl::Restart() {
  (void)LatchPendingInterrupts();
  int iAxis = -1, iThreshold = 0;
  if (GetAxisAndThreshold(iAxis, iThreshold) && iAxis >= 0 && iThreshold > 0) return Run(iAxis, iThreshold);
  return false;
}

// True means that a parameter file was loaded, not that the chip was armed: refused values and a
// failed Run also return true.
bool CAccelerometerControl::RestoreFromSavedSettings() {
  FUNC_STATE_ENTRY("ACE::RFSS");
  SAccelerometerUserParameters params;
  if (!params.Load()) return false;
  // A file edited by hand arms only what the page could.
  if (params.IsArmable()) (void)Run(params.m_iAxis, params.m_iThreshold);
  return true;
}

// Polls for an interrupt and repeats itself until one is found. It then hands over to
// TimeToRestart after a delay; that job's successful Run schedules this one again, which closes
// the cycle.
void CAccelerometerControl::TimeToLatchAndReschedule(IScheduler* pScheduler, void* pContext, int, bool& bReschedule) {
  CAccelerometerControl& self = Of(pContext);
  if (!self.LatchPendingInterrupts()) {
    bReschedule = true;
    return;
  }
  bReschedule = false;
  (void)pScheduler->Schedule(kRestartDelayMicroseconds, "rerun accelerometer", nullptr, &TimeToRestart, nullptr,
                             pContext, 0);
}

void CAccelerometerControl::TimeToRestart(IScheduler*, void* pContext, int, bool& bReschedule) {
  // A failed restart is repeated by the scheduler until Run succeeds.
  bReschedule = !Of(pContext).Restart();
}

// ---- The raw stream ------------------------------------------------------------------

bool CAccelerometerControl::StartStreaming(int) {
  FUNC_STATE_ENTRY("ACE::StartS");
  int iIdle = DS_IDLE;
  if (m_bTerminate.load() || !m_iDiagnosticState.compare_exchange_strong(iIdle, DS_STARTING)) return false;
  CMutexProtection lock(m_mxThread);
  if (m_bThreadActive) {
    // The previous thread is still on its last steps.
    m_iDiagnosticState.store(DS_IDLE);
    return false;
  }
  // Set under the lock and before the thread starts. The thread clears the flag under the same
  // lock, so even one that ends at once cannot clear it before it is set.
  m_bThreadActive = true;
  (void)m_evThreadEnded.Reset();
  if (!m_DiagnosticThread.StartThread("diagnose accelerations", nullptr, nullptr)) {
    m_bThreadActive = false;
    (void)m_evThreadEnded.Signal();
    m_iDiagnosticState.store(DS_IDLE);
    return false;
  }
  return true;
}

// Only asks for the stop; the thread notices it after its present wait. It returns false while the
// stream is still starting, idle or already stopping.
bool CAccelerometerControl::StopStreaming(int) {
  int iStreaming = DS_STREAMING;
  return m_iDiagnosticState.compare_exchange_strong(iStreaming, DS_STOP_REQUESTED);
}

// Switches the chip on, sends samples until the state leaves streaming, then gives back the state
// and the thread flag in that order. If a stop was requested before the thread got this far, it
// touches no register and goes straight to the end.
void CAccelerometerControl::MainDiagnostic(void*) {
  FUNC_STATE_ENTRY("ACE::MD");
  if (m_iDiagnosticState.load() == DS_STARTING) {
    (void)SetRegisterValue("ctrl_reg1", kChipOn);
    int iStarting = DS_STARTING;
    // A Terminate that came meanwhile has asked for the stop: keep it.
    if (m_iDiagnosticState.compare_exchange_strong(iStarting, DS_STREAMING)) {
      const std::string sSample = m_sFolder + "out_axis_accels";
      while (m_iDiagnosticState.load() == DS_STREAMING) {
        int iX = 0, iY = 0, iZ = 0;
        // A sample is sent only when all three values were read; otherwise this round is skipped
        // and the next one tries again.
        if (CMagnetometerCalibrationExtension::Read3(sSample.c_str(), iX, iY, iZ) == 3) {
          unsigned char abySample[6];
          const int aiValues[3] = {iX, iY, iZ};
          for (int i = 0; i < 3; ++i) {
            // Each axis goes out as 16-bit two's complement, low byte first, whatever the host's
            // byte order: -2 becomes 0xFFFE and is sent as FE FF.
            const uint16_t uValue = static_cast<uint16_t>(static_cast<int16_t>(aiValues[i]));
            abySample[2 * i] = static_cast<unsigned char>(uValue & 0xFF);
            abySample[2 * i + 1] = static_cast<unsigned char>(uValue >> 8);
          }
          (void)SendDiagPacket(abySample, sizeof abySample, m_RawStream);
        }
        WaitOnEvent(100);
      }
      StopSendingDiagnosticPackets();
    }
  }
  // The state turns idle before m_bThreadActive is cleared. A StartStreaming in between wins the
  // exchange but finds the flag set, puts the state back and returns false.
  m_iDiagnosticState.store(DS_IDLE);
  // The last step: once the lock is given back the extension may go.
  CMutexProtection lock(m_mxThread);
  m_bThreadActive = false;
  (void)m_evThreadEnded.Signal();
}

// ---- Pages ---------------------------------------------------------------------------

bool CAccelerometerControl::Get(IWebServerExtContext* pContext, const char* szPath, bool) {
  FUNC_STATE_ENTRY("ACE::Get");
  if (!pContext) return false;
  std::string sPath;
  CURLParamsMap params;
  mu::ParseRequestObject(szPath, sPath, params);
  // The redirect target is relative, so the page works below whatever prefix the extension is
  // mounted on.
  if (sPath == "/") (void)mu::WriteHTMLRedirectCode(pContext, 0, "main_page");
  else if (sPath == "/main_page") SettingsPage(pContext);
  else return false;
  return true;
}

bool CAccelerometerControl::Post(IWebServerExtContext* pContext, const char* szPath, const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("ACE::Post");
  if (!pContext) return false;
  std::string sPath;
  CURLParamsMap params;
  mu::ParseRequestObject(szPath, sPath, params);
  if (sPath != "/set_acc_params") return false;
  // Another site's page may not arm or switch off the chip.
  if (pContext->IsCrossSiteRequest()) {
    WriteAccPage(pContext, "<html><head><title>Error</title></head><body><h1>Error: Cross-site request refused</h1>"
                        "</body></html>");
    // Still true, because the refusal page has already been written as the answer.
    return true;
  }
  ApplyForm(SAccelerometerForm::Parse(pBody, iLength));
  (void)mu::WriteHTMLRedirectCode(pContext, 0, "main_page");
  return true;
}

// Applies a parsed form. Switching off deletes the saved file first, so that
// RestoreFromSavedSettings finds nothing to arm later, and then clears both interrupt
// configurations before the chip itself.
void CAccelerometerControl::ApplyForm(const SAccelerometerForm& form) {
  FUNC_STATE_ENTRY("ACE::AF");
  if (!form.m_bRun) {
    (void)mu::DeleteFilePath(SAccelerometerUserParameters::FilePath().c_str());
    (void)LatchPendingInterrupts();
    (void)SetRegisterValue("int1_cfg", 0);
    (void)SetRegisterValue("int2_cfg", 0);
    (void)SetRegisterValue("ctrl_reg1", 0);
    return;
  }
  const SAccelerometerUserParameters params(form.m_iAxis, form.m_iThreshold);
  // Values the page does not offer are neither saved nor armed.
  if (!params.IsArmable()) {
    AccLog("Accelerometer parameters refused: axis %d threshold %d", form.m_iAxis, form.m_iThreshold);
    return;
  }
  (void)params.Save();
  (void)LatchPendingInterrupts();
  (void)Run(params.m_iAxis, params.m_iThreshold);
}

void CAccelerometerControl::SettingsPage(IWebServerExtContext* pContext) {
  FUNC_STATE_ENTRY("ACE::SP");
  int iAxis = -1, iThreshold = 0, iControl = 0;
  if (!GetAxisAndThreshold(iAxis, iThreshold)) {
    // The call may have set the axis before a later read failed, so both values go back to their
    // defaults and no option is preselected.
    iAxis = -1;
    iThreshold = 0;
  }
  // The box is ticked when one of the top three bits of ctrl_reg1 is set: kChipOn, 103 or 0x67,
  // leaves 0x60, while the 0 written by ApplyForm leaves nothing. An unreadable register counts as
  // not running.
  const bool bRunning = GetRegisterValue("ctrl_reg1", iControl) && (iControl & 0xE0) != 0;
  std::string sPage =
      "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"
      "<title>Accelerometer Parameters</title></head><body><h1>Accelerometer Parameters</h1>"
      "<form name='input' action='set_acc_params' method='post'><table>"
      "<tr><td>Axis</td><td><select name='axis'>";
  static const char* const s_aszAxes[] = {"X", "Y", "Z"};
  for (int i = 0; i < 3; ++i) {
    char acOption[96];
    snprintf(acOption, sizeof acOption, "<option value='%d'%s>%s</option>", i, i == iAxis ? " selected='true'" : "",
             s_aszAxes[i]);
    sPage += acOption;
  }
  sPage += "</select></td></tr><tr><td>Threshold [1-128]</td><td><input type='text' name='thresh' value='" +
           std::to_string(iThreshold) + "'/>* 15.6 mg</td></tr></table>";
  sPage += std::string("<input type='checkbox' name='run_acc'") + (bRunning ? " checked='checked'" : "") +
           "/>Run Accelerometer<br/><input type='submit' value='Submit'/></form></body></html>";
  WriteAccPage(pContext, sPage);
}

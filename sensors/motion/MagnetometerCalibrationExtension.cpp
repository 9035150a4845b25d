// The magnetometer's calibration pages and thread (see
// MagnetometerCalibrationExtension.h).
#include "sensors/motion/MagnetometerCalibrationExtension.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/FileAccess.h"
#include "core/FileReplacement.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "core/WebHelpers.h"

namespace {

// Serves the web pages that start, watch, stop and delete a magnetometer calibration, and runs the
// collection on a thread of its own. The start page clears the sample count and launches
// Calibrate, which fills m_aSamples until a stop, a failed read or the sample limit. It then fits
// a sphere and hands the centre to StoreOffsets, which updates the offsets in memory and
// afterwards the file that the constructor reads back. Pages and thread meet only through the
// atomic flag and count, the two events, and the fields under m_mxOffsets and m_mxThread.
const char kDeviceFolder[] = "/sys/bus/i2c/devices/1-000e/";
const char kOffsetsFile[] = "/etc/velmarix/data/VRX/MagnetometerOffsets.txt";
const char kPageHead[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";

// Any format passed here must take exactly two strings, the path first and the error text second.
// The attribute lets the compiler check the format string but not these arguments. Without a
// logger the message goes to stderr.
void CalibrationLog(const char* szFormat, const char* szPath, const char* szError) __attribute__((format(printf, 1, 0)));
void CalibrationLog(const char* szFormat, const char* szPath, const char* szError) {
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  if (pLogger) {
    LogTextMessageF(pLogger, IBaseLogger::Warning, szFormat, szPath, szError);
    return;
  }
  fprintf(stderr, szFormat, szPath, szError);
  fputc('\n', stderr);
}

void WriteHtml(IWebServerExtContext* pContext, const std::string& sPage) {
  (void)mu::WriteHttpContent("text/html", false, sPage.data(), static_cast<int>(sPage.size()), pContext);
}

std::string Button(const char* szTarget, const char* szLabel) {
  return std::string("<form method='get' action='") + szTarget + "'><input type='submit' value='" + szLabel +
         "'/></form>";
}

// Paths named here go through the cross-site and HEAD checks in Get. A new page that changes state
// must be added, or it skips both.
bool IsStateChanging(const std::string& sPath) {
  return sPath == "/start_calibration" || sPath == "/stop_calibration" || sPath == "/delete_calibration";
}

}  // namespace

// The wide path is built from the char array's range; sizeof counts the terminating null, so the
// minus 1 keeps it out of the string. The thread object is only bound to Calibrate here, not
// started.
CMagnetometerCalibrationExtension::CMagnetometerCalibrationExtension()
    : m_sControlRegisterPath(mu::UnitPath(std::string(kDeviceFolder) + "ctrl_reg2")),
      m_sSamplesPath(mu::UnitPath(std::string(kDeviceFolder) + "axis_field_strengths")),
      m_wsOffsetsPath(mu::UnitPath(std::wstring(kOffsetsFile, kOffsetsFile + sizeof kOffsetsFile - 1))),
      m_Thread(this, &CMagnetometerCalibrationExtension::Calibrate) {
  FUNC_STATE_ENTRY("MCE::MCE");
  int iX = 0, iY = 0, iZ = 0;
  const std::string sOffsets = mu::UnitPath(std::string(kOffsetsFile));
  // A file holding "12 -5" matches two numbers, so the offsets are not valid although X and Y keep
  // the values read. A missing file gives a negative result and zeros.
  const bool bValid = Read3(sOffsets.c_str(), iX, iY, iZ) == 3;
  CMutexProtection lock(m_mxOffsets);
  m_bOffsetsValid = bValid;
  m_iOffsetX = iX;
  m_iOffsetY = iY;
  m_iOffsetZ = iZ;
}

CMagnetometerCalibrationExtension::~CMagnetometerCalibrationExtension() { StopCalibrationThread(); }

void CMagnetometerCalibrationExtension::StopCalibrationThread() {
  FUNC_STATE_ENTRY("MCE::SCT");
  // The flag falls before the event is signalled, so a thread woken from its pause finds it false
  // and leaves its loop.
  m_bCalibrationRunning.store(false);
  (void)m_evStop.Signal();
  // The event only wakes this loop; the presence flag, read under the lock, decides. Calling this
  // from the calibration thread would wait forever, since that flag is cleared only at the
  // thread's end.
  for (;;) {
    {
      CMutexProtection lock(m_mxThread);
      if (!m_bThreadActive) return;
    }
    (void)m_evThreadEnded.Wait(INFINITE_TIMEOUT);
  }
}

int CMagnetometerCalibrationExtension::Read3(const char* szPath, int& a, int& b, int& c) {
  FUNC_STATE_ENTRY("MCE::Read3");
  if (!szPath) return -1;
  const int iFile = open(szPath, O_RDONLY | O_CLOEXEC);
  if (iFile < 0) {
    CalibrationLog("File %s open failure: %s", szPath, strerror(errno));
    return iFile;
  }
  // One byte less than the buffer is read, so the zeroed last byte always terminates the text for
  // sscanf.
  char acBuffer[50] = {0};
  const ssize_t iRead = read(iFile, acBuffer, sizeof acBuffer - 1);
  if (iRead < 0) {
    // Logged before the close, which may itself change errno.
    CalibrationLog("File %s read failure: %s", szPath, strerror(errno));
    (void)close(iFile);
    return static_cast<int>(iRead);
  }
  const int iMatched = sscanf(acBuffer, "%d %d %d", &a, &b, &c);
  (void)close(iFile);
  return iMatched;
}

bool CMagnetometerCalibrationExtension::AreOffsetsValid() {
  CMutexProtection lock(m_mxOffsets);
  return m_bOffsetsValid;
}

// One lock covers all three values, so a caller never gets a mix of an old and a new centre.
void CMagnetometerCalibrationExtension::GetOffsets(int& iX, int& iY, int& iZ) {
  CMutexProtection lock(m_mxOffsets);
  iX = m_iOffsetX;
  iY = m_iOffsetY;
  iZ = m_iOffsetZ;
}

void CMagnetometerCalibrationExtension::PauseBetweenSamples() { (void)m_evStop.Wait(100); }

void CMagnetometerCalibrationExtension::Calibrate(void*) {
  FUNC_STATE_ENTRY("MCE::Calibrate");
  (void)CFileAccess::SetStrFileContent(m_sControlRegisterPath.c_str(), "0xA0\n");
  while (m_bCalibrationRunning.load() && m_iSampleCount.load() < kMaxSamples) {
    // The count rises only after a complete read, so a sample that fails halfway is overwritten or
    // ignored and never reaches the fit. A failed read ends the collection but keeps the earlier
    // samples.
    magnetometer::SFieldSample& sample = m_aSamples[m_iSampleCount.load()];
    if (Read3(m_sSamplesPath.c_str(), sample.iX, sample.iY, sample.iZ) < 3) break;
    m_iSampleCount.fetch_add(1);
    PauseBetweenSamples();
  }
  double dX = 0, dY = 0, dZ = 0;
  // A stop also arrives here, so "Done" finishes a calibration rather than cancelling it. With
  // fewer than two samples, or no centre, the previous offsets stay.
  if (m_iSampleCount.load() > 1 && CalcOffsetsWithMatrices(dX, dY, dZ)) StoreOffsets(dX, dY, dZ);
  m_bCalibrationRunning.store(false);
  // The last step: once the lock is given back the extension may go.
  CMutexProtection lock(m_mxThread);
  m_bThreadActive = false;
  (void)m_evThreadEnded.Signal();
}

bool CMagnetometerCalibrationExtension::CalcOffsetsWithMatrices(double& dX, double& dY, double& dZ) {
  return magnetometer::FitSphereCentre(m_aSamples, m_iSampleCount.load(), dX, dY, dZ);
}

void CMagnetometerCalibrationExtension::StoreOffsets(double dX, double dY, double dZ) {
  FUNC_STATE_ENTRY("MCE::SO");
  int iX = 0, iY = 0, iZ = 0;
  if (!magnetometer::CentreToOffsets(dX, dY, dZ, iX, iY, iZ)) return;
  // Three ints of at most 11 characters, two blanks and a newline make 36 characters, which fits
  // here and within what Read3 reads back.
  char acText[50];
  const int iLength = snprintf(acText, sizeof acText, "%d %d %d\n", iX, iY, iZ);
  {
    CMutexProtection lock(m_mxOffsets);
    m_iOffsetX = iX;
    m_iOffsetY = iY;
    m_iOffsetZ = iZ;
    m_bOffsetsValid = true;
  }
  // Written after the lock is released, so pages reading the offsets do not wait for the disk. The
  // length leaves out the terminating null.
  const mu::SFilePiece piece = {acText, iLength};
  (void)mu::ReplaceFileContent(m_wsOffsetsPath.c_str(), &piece, 1);
}

// ---- Pages --------------------------------------------------------------------

bool CMagnetometerCalibrationExtension::Get(IWebServerExtContext* pContext, const char* szPath, bool bSendBody) {
  FUNC_STATE_ENTRY("MCE::Get");
  if (!pContext) return false;
  std::string sPath;
  CURLParamsMap params;
  mu::ParseRequestObject(szPath, sPath, params);
  if (IsStateChanging(sPath)) {
    // Another site's page may not start, stop or delete a calibration.
    if (pContext->IsCrossSiteRequest()) {
      WriteHtml(pContext, std::string(kPageHead) +
                              "<title>Error</title></head><body><h1>Error: Cross-site request refused</h1></body></html>");
      return true;
    }
    // A HEAD only asks what the page looks like; it changes nothing.
    if (!bSendBody) {
      MainMagPage(pContext);
      return true;
    }
  }
  if (sPath == "/") MagRootPage(pContext);
  else if (sPath == "/main_page") MainMagPage(pContext);
  else if (sPath == "/start_calibration") StartCalibrationPage(pContext);
  else if (sPath == "/stop_calibration") StopCalibrationPage(pContext);
  else if (sPath == "/delete_calibration") DeleteCalibrationPage(pContext);
  else return false;
  return true;
}

void CMagnetometerCalibrationExtension::MagRootPage(IWebServerExtContext* pContext) {
  (void)mu::WriteHTMLRedirectCode(pContext, 0, "main_page");
}

void CMagnetometerCalibrationExtension::MainMagPage(IWebServerExtContext* pContext) {
  FUNC_STATE_ENTRY("MCE::MMP");
  // The progress page refreshes to this same path, so the browser moves on to the offsets by
  // itself once the flag has fallen.
  if (m_bCalibrationRunning.load()) return CalibrationPage(pContext);
  bool bValid = false;
  int iX = 0, iY = 0, iZ = 0;
  {
    CMutexProtection lock(m_mxOffsets);
    bValid = m_bOffsetsValid;
    iX = m_iOffsetX;
    iY = m_iOffsetY;
    iZ = m_iOffsetZ;
  }
  std::string sPage = std::string(kPageHead) +
                      "<title>Magnetometer Settings</title></head><body><h1>Magnetometer Settings</h1>";
  if (bValid) {
    sPage += "<p>Your magnetometer is calibrated with the following values:</p>"
             "<table border='1'><tr><th>Axis</th><th>Value</th></tr>";
    const struct {
      const char* szAxis;
      int iValue;
    } rows[] = {{"X", iX}, {"Y", iY}, {"Z", iZ}};
    for (const auto& row : rows)
      sPage += std::string("<tr><td>") + row.szAxis + "</td><td>" + std::to_string(row.iValue) + "</td></tr>";
    sPage += "</table>" + Button("delete_calibration", "Delete Calibration");
  } else {
    sPage += "<p>Your magnetometer needs calibration.</p>";
  }
  sPage += Button("start_calibration", "Calibrate") + "</body></html>";
  WriteHtml(pContext, sPage);
}

void CMagnetometerCalibrationExtension::StartCalibrationPage(IWebServerExtContext* pContext) {
  FUNC_STATE_ENTRY("MCE::SCP");
  {
    // Started under the lock: the thread object is written by the start,
    // and another page thread's next start must come after it.
    CMutexProtection lock(m_mxThread);
    // A thread still fitting after a stop counts as present. A start then launches nothing and
    // leaves the samples and count, which that thread still uses, alone.
    if (!m_bThreadActive) {
      m_bThreadActive = true;
      m_iSampleCount.store(0);
      (void)m_evStop.Reset();
      (void)m_evThreadEnded.Reset();
      // Set before the start, because the new thread tests the flag at once and would otherwise
      // end without a sample.
      m_bCalibrationRunning.store(true);
      if (!m_Thread.StartThread("Calibrate", nullptr, nullptr)) {
        // Both flags are undone, or StopCalibrationThread would wait for a thread that never ran
        // and later starts would be refused.
        m_bCalibrationRunning.store(false);
        m_bThreadActive = false;
        (void)m_evThreadEnded.Signal();
      }
    }
  }
  CalibrationPage(pContext);
}

void CMagnetometerCalibrationExtension::CalibrationPage(IWebServerExtContext* pContext) {
  // About ten samples come each second, so this is the time left in seconds. At 0 samples it gives
  // 11, at 37 it gives 63 / 10 + 1 = 7, and at 100 it gives 1, never 0.
  const int iRefresh = (kMaxSamples - m_iSampleCount.load()) / 10 + 1;
  const std::string sPage = std::string(kPageHead) + "<meta http-equiv='refresh' content='" +
                            std::to_string(iRefresh) +
                            ";url=main_page'/><title>Magnetometer Calibration</title></head><body>"
                            "<h1>Magnetometer Calibration</h1>"
                            "<p>Move the device in all directions and click the button when done.</p>" +
                            Button("stop_calibration", "Done") + "</body></html>";
  WriteHtml(pContext, sPage);
}

void CMagnetometerCalibrationExtension::StopCalibrationPage(IWebServerExtContext* pContext) {
  // Only asks for the end and does not wait for it. Until the thread has stored its fit, the main
  // page shows the offsets held before.
  m_bCalibrationRunning.store(false);
  (void)m_evStop.Signal();
  (void)mu::WriteHTMLRedirectCode(pContext, 1, "main_page");
}

void CMagnetometerCalibrationExtension::DeleteCalibrationPage(IWebServerExtContext* pContext) {
  FUNC_STATE_ENTRY("MCE::DCP");
  (void)mu::DeleteFilePath(m_wsOffsetsPath.c_str());
  {
    CMutexProtection lock(m_mxOffsets);
    // Only the flag is cleared; GetOffsets still returns the old numbers. A calibration in
    // progress is not stopped, and its fit makes the offsets valid again.
    m_bOffsetsValid = false;
  }
  (void)mu::WriteHTMLRedirectCode(pContext, 0, "main_page");
}

// The QMI manager's temperatures: the thermal sensors of the TS service (the
// accepted ones get the device's limits and are asked every quality check;
// their readings come as reports) and, on the Sierra Wireless types 5 and 6,
// the modem temperature of the vendor status message.
#include <cmath>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "links/modems/QMIConnectionManagement.h"

namespace {

std::wstring WideName(const std::string& sName) {
  std::wstring ws;
  (void)mu::ConvertLatin1String(sName.data(), static_cast<int>(sName.size()), ws);
  return ws;
}

// A sensor the modem lists but whose readings are no temperature.
constexpr char kRefusedSensor[] = "modem_bcl_warning";
// The report type of a current-temperature report.
constexpr uint32_t kReportCurrent = 0;

}  // namespace

bool CQMIConnectionManagement::InitSensorsFromTS() {
  FUNC_STATE_ENTRY("QMICM::ISFTS");
  if (!SendMsg(qmi::SVC_TS, 0x0020, 0, nullptr, kReplyWaitMs)) return false;
  m_setAcceptedSensors.clear();
  unsigned short w = 0;
  const unsigned char* p = GetReplyTlv(0x10, w);
  if (!p || w < 1) return true;
  const int iCount = p[0];
  int iAt = 1;
  for (int i = 0; i < iCount && iAt < w; ++i) {
    const int iName = p[iAt];
    if (iAt + 1 + iName > w) break;
    const std::string sName(reinterpret_cast<const char*>(p + iAt + 1), static_cast<size_t>(iName));
    iAt += 1 + iName;
    const bool bAccepted = sName != kRefusedSensor;
    if (m_pCaptureDevice)
      m_pCaptureDevice->DisplayModemStatusF("Modem sensor %d: %s; Accepted: %s", i + 1, sName.c_str(),
                                            bAccepted ? "Yes" : "No");
    if (!bAccepted) continue;
    m_setAcceptedSensors.insert(sName);
    if (m_pCaptureDevice) {
      const std::wstring wsName = WideName(sName);
      m_pCaptureDevice->SetMinTemperature(wsName, kMinTemperature);
      m_pCaptureDevice->SetMaxTemperature(wsName, kMaxTemperature);
    }
  }
  return true;
}

int CQMIConnectionManagement::GetTemperatureFromSensors() {
  FUNC_STATE_ENTRY("QMICM::GTFS");
  int iAsked = 0;
  // Copied: a reply handled meanwhile never changes the set, but the walk
  // stays safe should it.
  const std::vector<std::string> vSensors = GetAcceptedSensors();
  for (const std::string& sName : vSensors) {
    const size_t nName = sName.size() > 255 ? 255 : sName.size();
    m_SensorRequestBuffer.assign(1, static_cast<unsigned char>(nName));
    m_SensorRequestBuffer.insert(m_SensorRequestBuffer.end(), sName.begin(), sName.begin() + nName);
    const unsigned char cNow = 1;
    const qmi::STLV aTLVs[2] = {{0x01, static_cast<uint16_t>(m_SensorRequestBuffer.size()), m_SensorRequestBuffer.data()},
                                {0x02, 1, &cNow}};
    if (SendMsg(qmi::SVC_TS, 0x0021, 2, aTLVs, kReplyWaitMs)) ++iAsked;
  }
  return iAsked;
}

void CQMIConnectionManagement::ProcessTemperatureSensorReport(const unsigned char* pMessage) {
  FUNC_STATE_ENTRY("QMICM::PTSR");
  unsigned short w = 0;
  const unsigned char* p = qmi::GetMsgTlv(pMessage, 0x02, w);
  if (!p || w != 4) {
    Warn("Temperature sensor report missing type.");
    return;
  }
  const uint32_t uType = qmi::Get32(p);
  if (uType != kReportCurrent) {
    Warn("Temperature sensor report type %d was not recognized.", static_cast<int>(uType));
    return;
  }
  p = qmi::GetMsgTlv(pMessage, 0x10, w);
  if (!p || w != 4) {
    Warn("Temperature sensor report missing temperature.");
    return;
  }
  const uint32_t uBits = qmi::Get32(p);
  float fTemperature = 0;
  static_assert(sizeof fTemperature == sizeof uBits, "a 32-bit float");
  memcpy(&fTemperature, &uBits, sizeof fTemperature);
  const unsigned char* pID = qmi::GetMsgTlv(pMessage, 0x01, w);
  if (!pID || w == 0 || pID[0] == 0) {
    Warn("Temperature sensor report missing sensor ID.");
    return;
  }
  if (pID[0] >= w) {
    Warn("Temperature report ID length %d when TLV length is %d", pID[0], w);
    return;
  }
  // No int holds what is not a number or a value this far out.
  if (!std::isfinite(fTemperature) || std::fabs(fTemperature) > 1000.0f) {
    Warn("Temperature sensor report with an impossible temperature.");
    return;
  }
  const std::string sName(reinterpret_cast<const char*>(pID + 1), pID[0]);
  if (m_pCaptureDevice)
    (void)m_pCaptureDevice->SetDynamicTemperatureReading(WideName(sName),
                                                         static_cast<int>(fTemperature));
}

bool CQMIConnectionManagement::GetSWICommonInfo() {
  FUNC_STATE_ENTRY("QMICM::GSWICI");
  if (m_eModemDeviceType != MDT_1199_68C0 && m_eModemDeviceType != MDT_1199_9070) return false;
  if (!SendMsg(qmi::SVC_NAS, 0x5556, 0, nullptr, kReplyWaitMs) || !HasUsableReply()) return false;
  unsigned short w = 0;
  const unsigned char* p = GetReplyTlv(0x01, w);
  if (!p || w == 0) return false;
  if (m_pCaptureDevice) (void)m_pCaptureDevice->SetDynamicTemperatureReading(L"Modem", static_cast<signed char>(p[0]));
  return true;
}

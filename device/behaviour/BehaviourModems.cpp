// The modems and what their managers report. The managers register their
// modems, and sleep with the wireless modems disabled switches every modem
// off and on again; a unit without modems gets no connection-less reset
// while they are off, and one again when they come back without a
// connection. The reports (signal, identity texts, provider, technology,
// the address the network gave) come on the managers' threads and jobs:
// the texts are kept under the behaviour lock, and the hub and the SMS
// queue are called with it released.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/TextConversion.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "device/behaviour/ModemsSet.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// A modem status line must fit this buffer with its terminator.
constexpr int kModemStatusBufferSize = 100;
// The address SMS, in characters with the terminator.
constexpr int kAddressTextSize = 81;

// A counted text from a modem manager; nothing for a missing one.
std::string CountedText(const char* szText, int iLength) {
  if (!szText || iLength <= 0) return std::string();
  return std::string(szText, static_cast<size_t>(iLength));
}

}  // namespace

void CCaptureDeviceBehaviorBase::RegisterModem(IModem* pModem) {
  if (m_pModems) m_pModems->AddModem(pModem);
}

void CCaptureDeviceBehaviorBase::ReleaseModem(IModem* pModem) {
  if (m_pModems) m_pModems->RemoveModem(pModem);
}

int CCaptureDeviceBehaviorBase::EnableModems(bool bEnable) {
  Warn(bEnable ? "Enable modem(s)" : "Disable modem(s)");
  const int iModems = m_pModems ? m_pModems->Enable(bEnable) : 0;
  // Nothing was switched: a refused sleep must not leave the unit thinking
  // its modems are off, without its connection-less reset.
  if (iModems == 0) return 0;
  const bool bWereEnabled = m_bModemsEnabled.exchange(bEnable);
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  IScheduler* pMain = pHub ? pHub->GetScheduler() : nullptr;
  if (bEnable && !bWereEnabled && GetActiveConnectionsCount() == 0)
    ScheduleConnectionlessReset(pMain);
  else if (!bEnable && bWereEnabled)
    CancelConnectionlessReset(pMain);
  return iModems;
}

int CCaptureDeviceBehaviorBase::EnableModemsGPS(bool bEnable) {
  Warn(bEnable ? "Enable GPS" : "Disable GPS");
  const int iModems = m_pModems ? m_pModems->EnableGPS(bEnable) : 0;
  m_bModemsGPSEnabled.store(bEnable);
  return iModems;
}

void CCaptureDeviceBehaviorBase::SetModemSignalStrength(int iStrength) {
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (pHub) {
    CMutexProtection packets(m_mtxPackets);
    bool bBusy = false;
    {
      // The report before may still be on its way: its bytes stay as they are.
      CMutexProtection packet(m_SignalQualityPacket.m_mtxPacket);
      bBusy = m_SignalQualityPacket.m_bInTransport;
    }
    if (!bBusy &&
        m_SignalQualityPacket.AllocateSignalQualityPacket(static_cast<unsigned int>(GetDeviceID()),
                                                          static_cast<unsigned char>(iStrength)))
      pHub->DistributeDeviceSignalQuality(&m_SignalQualityPacket, false);
  }
  if (m_iLastSignalStrength.exchange(iStrength) != iStrength)
    Warn("Signal strength: %d%%", iStrength * 100 / 255);
}

void CCaptureDeviceBehaviorBase::SetModemRevision(const char* szText, int iLength) {
  const std::string sText = CountedText(szText, iLength);
  Warn("Modem revision: %.*s", static_cast<int>(sText.size()), sText.c_str());
  CMutexProtection lock(m_mtxState);
  m_sModemRevision = sText;
}

void CCaptureDeviceBehaviorBase::SetModemManufacturer(const char* szText, int iLength) {
  const std::string sText = CountedText(szText, iLength);
  Warn("Modem manufacturer: %.*s", static_cast<int>(sText.size()), sText.c_str());
  CMutexProtection lock(m_mtxState);
  m_sModemManufacturer = sText;
}

void CCaptureDeviceBehaviorBase::SetModemModel(const char* szText, int iLength) {
  const std::string sText = CountedText(szText, iLength);
  Warn("Modem model: %.*s", static_cast<int>(sText.size()), sText.c_str());
  CMutexProtection lock(m_mtxState);
  m_sModemModel = sText;
}

void CCaptureDeviceBehaviorBase::SetIMEI(const char* szText, int iLength) {
  const std::string sText = CountedText(szText, iLength);
  Warn("Modem IMEI: %.*s", static_cast<int>(sText.size()), sText.c_str());
  std::wstring wsIMEI;
  mu::ConvertString(sText.data(), static_cast<int>(sText.size()), wsIMEI);
  bool bChanged = false;
  {
    CMutexProtection lock(m_mtxState);
    m_sModemIMEI = sText;
    if (m_Records.m_Status.m_wsModemIMEI != wsIMEI) {
      m_Records.m_Status.m_wsModemIMEI = wsIMEI;
      bChanged = true;
    }
  }
  if (bChanged) UpdateDeviceStatusFlag(SUF_SAVE_SETTINGS);
}

bool CCaptureDeviceBehaviorBase::SetConnectionProviderName(const std::wstring& wsName) {
  {
    CMutexProtection lock(m_mtxState);
    if (m_Records.m_Status.m_wsConnectionProvider == wsName) return false;
    m_Records.m_Status.m_wsConnectionProvider = wsName;
  }
  DistributeEvent(SCaptureDeviceEvent::EVT_CONNECTION_PROVIDER_NAME, wsName, 0);
  return true;
}

bool CCaptureDeviceBehaviorBase::SetConnectionProviderName(const char* szName) {
  if (!szName) return false;
  std::wstring wsName;
  const char* pBad = nullptr;
  mu::ConvertString(szName, static_cast<int>(std::strlen(szName)), wsName, &pBad);
  if (wsName.empty() || pBad) return false;
  SetConnectionProviderName(wsName);
  return true;
}

void CCaptureDeviceBehaviorBase::SetConnectionTechnology(const char* szText) {
  if (!szText) szText = "";
  std::wstring wsText;
  mu::ConvertString(szText, static_cast<int>(std::strlen(szText)), wsText);
  {
    CMutexProtection lock(m_mtxState);
    if (m_Records.m_Status.m_wsConnectionTechnology == wsText) return;
    m_Records.m_Status.m_wsConnectionTechnology = wsText;
  }
  Warn("Connection technology: %s", szText);
  DistributeEvent(SCaptureDeviceEvent::EVT_CONNECTION_TECHNOLOGY_CHANGE, wsText, 0);
}

void CCaptureDeviceBehaviorBase::HandleModemConnectionIPAddress(
    const std::string& sAddress, const SApplicationConnectionParams& params) {
  {
    // Compared and stored at once: the same address from two managers
    // sends one SMS.
    CMutexProtection lock(m_mtxState);
    if (m_sModemIPAddress == sAddress) return;
    m_sModemIPAddress = sAddress;
  }
  DisplayModemStatusF("IP %s", sAddress.c_str());
  if (params.m_wsConnSMSPhoneNumber.empty()) return;
  char szText[kAddressTextSize];
  const int iLength =
      std::snprintf(szText, sizeof(szText), "VRX ID=%d\nIP=%s", GetDeviceID(), sAddress.c_str());
  if (iLength < 1) return;
  std::wstring wsText;
  mu::ConvertString(szText, static_cast<int>(std::strlen(szText)), wsText);
  QueueSMSMessage(params.m_wsConnSMSPhoneNumber, PNT_FROM_NUMBER, wsText);
}

// The board writes it to its text log.
void CCaptureDeviceBehaviorBase::DisplayModemStatus(const char*) {}

void CCaptureDeviceBehaviorBase::DisplayModemStatusF(const char* szFormat, ...) {
  char szText[kModemStatusBufferSize];
  va_list args;
  va_start(args, szFormat);
  const int iLength = std::vsnprintf(szText, sizeof(szText), szFormat, args);
  va_end(args);
  // An empty line, or one cut by the buffer, is not shown.
  if (iLength < 1 || iLength >= kModemStatusBufferSize) return;
  DisplayModemStatus(szText);
}

// The board restarts the unit to find its modems again.
void CCaptureDeviceBehaviorBase::ScheduleModemRediscovery() {}

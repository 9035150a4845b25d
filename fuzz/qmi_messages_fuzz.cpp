// The QMI manager's readers on arbitrary modem messages. The input's first
// byte picks the service, the rest is an SDU as the driver would read it:
// the TLV lookup over every type must stay inside the message, the split of
// incoming messages and the indication handlers must read only what it
// holds; then the same bytes as the TLV area (with its own length field)
// of the reply to each request the manager reads: card status, capabilities,
// home network, serving system, PLMN names, runtime settings, signal,
// technology, the card's IMSI file, PIN status, the start response, the NMEA
// configuration, the WMS message list and raw message, the TS sensor list
// and the vendor status. GPS is started first (replies whose result TLV says
// success open the NMEA intake), so the PDS and LOC reports among the
// indications reach the intake; TS and WMS reports go the same road.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Sticky.h"
#include "links/modems/QMIConnectionManagement.h"

namespace {

// Answers each request at once with the fuzzed TLV area.
class CFuzzedModem : public IQMIModemInterface {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  bool IsValid() override { return true; }
  bool SendMsg(unsigned char* pRequest) override {
    const bool bControl = pRequest[4] == 0;
    const size_t nHeader = bControl ? 12 : 13;
    std::vector<unsigned char> v(nHeader + m_vArea.size());
    memcpy(v.data(), pRequest, nHeader);
    v[6] = 2;
    qmi::Put16(v.data() + 1, static_cast<uint16_t>(v.size() - 1));
    // The area's length field is the input's, right or wrong.
    if (m_vArea.size() >= 2) {
      v[nHeader - 2] = m_vArea[0];
      v[nHeader - 1] = m_vArea[1];
    }
    if (!m_vArea.empty()) memcpy(v.data() + nHeader, m_vArea.data(), m_vArea.size());
    // An exact-size copy: a read past the reply is caught.
    unsigned char* p = static_cast<unsigned char*>(std::malloc(v.size()));
    memcpy(p, v.data(), v.size());
    m_pManager->HandleQMIMessage(p);
    std::free(p);
    return true;
  }
  void SetupNetwork(const char*, const char*, const char*, const char*, const char*) override {}
  void NetworkDown() override {}
  EModemDeviceType GetModemDeviceType() override { return MDT_1199_68C0; }
  IConnection* GetATConnection() override { return nullptr; }
  bool Reset() override { return false; }

  CQMIConnectionManagement* m_pManager = nullptr;
  std::vector<unsigned char> m_vArea;
};

CQMIConnectionManagement* Manager() {
  static CQMIConnectionManagement* s_pManager = [] {
    auto* p = new AutoDeleteThreadObjectImpl<CQMIConnectionManagement>();
    p->AddRef();
    return p;
  }();
  return s_pManager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1 || uSize > 1 + qmi::kMaxSDURead) return 0;
  CQMIConnectionManagement* pManager = Manager();
  const unsigned char cService = static_cast<unsigned char>(pData[0] % qmi::kServiceSlots);
  const size_t nSDU = uSize - 1;

  // Every request the handlers make is answered at once with the same bytes.
  CFuzzedModem modem;
  modem.m_pManager = pManager;
  modem.m_vArea.assign(pData + 1, pData + uSize);
  pManager->SetModemInterface(&modem);

  // With replies that succeed, the intake opens for the reports below.
  pManager->StartGPS();

  // The message as a service file rebuilds it, in an exact-size block.
  const size_t nTotal = qmi::kQMUXHeaderSize + nSDU;
  unsigned char* pMessage = static_cast<unsigned char*>(std::malloc(nTotal));
  pMessage[0] = 1;
  qmi::Put16(pMessage + 1, static_cast<uint16_t>(nTotal - 1));
  pMessage[3] = 0;
  pMessage[4] = cService;
  pMessage[5] = 0;
  if (nSDU) memcpy(pMessage + qmi::kQMUXHeaderSize, pData + 1, nSDU);
  if (nSDU >= static_cast<size_t>(qmi::SDUHeaderSize(cService))) {
    for (int iType = 0; iType < 256; ++iType) {
      unsigned short wLength = 0;
      const unsigned char* p = qmi::GetMsgTlv(pMessage, static_cast<unsigned char>(iType), wLength);
      if (p && (p < pMessage || p + wLength > pMessage + nTotal)) std::abort();
    }
    (void)qmi::TLVAreaHex(pMessage);
    pManager->HandleQMIMessage(pMessage);
    pManager->HandleQMIResponseAndIndication(pMessage);
    pManager->HandleQMIIndication(pMessage);
    (void)pManager->ProcessServingSystemMessage(pMessage);
    (void)pManager->GetPacketServiceStatus(pMessage);
  }
  std::free(pMessage);

  // The same bytes as the replies' TLV areas.
  int iState = 0;
  unsigned short wMCC = 0, wMNC = 0;
  (void)pManager->GetCapabilities();
  (void)pManager->GetUIMCardStatus(iState);
  (void)pManager->GetUIMState(iState);
  (void)pManager->GetDMSPINStatus();
  (void)pManager->GetHomeNetwork(wMCC, wMNC);
  (void)pManager->IsServiceReady();
  (void)pManager->GetPLMNName(262, 1);
  (void)pManager->GetConnectionSettings();
  (void)pManager->GetRSSI();
  (void)pManager->GetDataBearerTechnology();
  (void)pManager->UIMReadIMSI();
  (void)pManager->GetIMSI();
  (void)pManager->QueryPacketServiceStatus();
  (void)pManager->CheckAndFixNMEAConfiguration_PDS();
  pManager->QueryIncomingMessages();
  (void)pManager->ProcessInputMessage(1, 7);
  (void)pManager->InitSensorsFromTS();
  (void)pManager->GetTemperatureFromSensors();
  (void)pManager->GetSWICommonInfo();
  pManager->StopGPS();
  const std::vector<unsigned char> vNames(pData + 1, pData + uSize);
  (void)qmi::DecodeNameFromPLMNNameData(vNames.data(), static_cast<int>(vNames.size()));
  (void)qmi::TranslateCardIMSI(vNames.data(), static_cast<int>(vNames.size()));
  pManager->SetModemInterface(nullptr);
  return 0;
}

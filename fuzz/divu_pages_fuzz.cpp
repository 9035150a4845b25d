// The "DIVU" form pages over fuzzed bodies and a fuzzed props map: the input
// is a property list reported by sensor 18 (its first byte says how many
// bytes), then form bodies separated by a byte 0xFF, each posted to the six
// POST pages and its first part asked of the GET pages that show a device.
// Whatever came, every frame the pages send is whole, no list leaves its
// buffer or 255 bytes, and each list's items end where the list ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sensors/wireless/pages/WSPages.h"
#include "tests/sensors/wireless/wire_stub.h"

namespace {

// The frames the pages write, header and data in two pieces.
class CFrameChecker : public wstest::CWireStub {
 public:
  int Send(const void* pData, int iLength, IDataTransportHandler*) override {
    if (iLength < 0) std::abort();
    m_s.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    while (m_s.size() >= 6) {
      const size_t n = static_cast<uint8_t>(m_s[2]);
      if (m_s.size() < 6 + n) break;
      Check(static_cast<uint8_t>(m_s[0]), static_cast<uint8_t>(m_s[1]), reinterpret_cast<const uint8_t*>(m_s.data()) + 6, n);
      m_s.erase(0, 6 + n);
    }
    return iLength;
  }

 private:
  static void Check(uint8_t ucType, uint8_t ucCode, const uint8_t* p, size_t n) {
    if (ucType != wsensor::WMT_SET || ucCode != wsensor::WSP_LIST) return;
    if (n > static_cast<size_t>(wsensor::divu::kPropertyListSize)) std::abort();
    size_t i = 0;
    while (i < n) {
      if (i + 2 > n || i + 2 + p[i] > n) std::abort();
      i += 2 + p[i];
    }
  }
  std::string m_s;
};

class CContext : public IWebServerExtContext {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  int Write(const void* pData, int iLength) override {
    if (!pData || iLength < 0) std::abort();
    return iLength;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize == 0) return 0;
  CFrameChecker wire;
  CStickyPtr<wsensor::CWSControlWebExtension> pExt(new AutoDeleteThreadObjectImpl<wsensor::CWSControlWebExtension>());
  pExt->SetPageHandlers(wsensor::kDIVUPages);
  pExt->SetWireConnection(&wire);
  const size_t nProps = std::min<size_t>(pData[0], uSize - 1);
  SShortBinaryMessagingHeader_t header;
  header.m_ucType = wsensor::WMT_PROPERTY_REPORT;
  header.m_ucCode = wsensor::WSP_LIST;
  header.m_ucLength = static_cast<uint8_t>(nProps);
  header.m_usAddress = 18;
  pExt->ProcessWiredMessage(header, pData + 1);
  // A second device, so the signal page lists targets.
  header.m_usAddress = 19;
  pExt->ProcessWiredMessage(header, pData + 1);
  std::string sRest(reinterpret_cast<const char*>(pData) + 1 + nProps, uSize - 1 - nProps);
  static const char* const kGets[] = {"/edit_general_device?", "/edit_ports?", "/edit_accelerometer?",
                                      "/edit_signal_params?", "/edit_uart_params?", "/uart_in?", "/main_devices?"};
  size_t uStart = 0;
  while (uStart <= sRest.size()) {
    size_t uEnd = sRest.find('\xFF', uStart);
    if (uEnd == std::string::npos) uEnd = sRest.size();
    const std::string sBody = "address=18&" + sRest.substr(uStart, uEnd - uStart);
    for (int i = 0; i < wsensor::kWSPostPagesCount; ++i) {
      CContext context;
      (void)pExt->Post(&context, wsensor::kWSPostPagePaths[i], sBody.data(), static_cast<int>(sBody.size()));
    }
    for (const char* szGet : kGets) {
      CContext context;
      (void)pExt->Get(&context, (szGet + sBody.substr(0, sBody.find('\0'))).c_str(), true);
    }
    uStart = uEnd + 1;
  }
  pExt->Close();
  return 0;
}

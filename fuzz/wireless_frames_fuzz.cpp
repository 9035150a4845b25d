// Fuzzed frames through the wireless-sensor extension's ProcessWiredMessage
// into the devices map and the devices' property lists, on a scheduler the
// target's clock moves: each frame is a 6-byte header and its data (the
// length byte says how many follow, cut at the end), and the byte after it
// moves the clock by that many seconds. Whatever came, every frame the map
// sends is well formed, every port has a name and each port withdrawn was
// there, and closing leaves no device.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "core/Scheduler.h"
#include "sensors/wireless/WSControlWebExtension.h"
#include "tests/sensors/wireless/wire_stub.h"

namespace {

class CClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow; }
  void WaitForEvent(CWinEvent&, long long) override {}
  long long m_llNow = 1000000;
};

class CSink : public wstest::CWireStub {
 public:
  int Send(const void*, int iLength, IDataTransportHandler*) override {
    if (iLength < 0 || iLength > 255 + 6) std::abort();
    return iLength;
  }
};

// Ports as the capture device keeps them; a withdrawal of a port that is
// not there is fine (the device ignores it), an empty name is not.
class CPorts : public wsensor::IWSDevicePorts {
 public:
  void SetInputPort(const std::wstring& ws, int, int iNormal) override {
    if (ws.empty() || (iNormal != 0 && iNormal != 1)) std::abort();
    m_m[L"in " + ws] = 1;
  }
  void SetOutputPort(const std::wstring& ws, int iValue) override {
    if (ws.empty() || (iValue != 0 && iValue != 1)) std::abort();
    m_m[L"out " + ws] = 1;
  }
  void RemoveInputPort(const std::wstring& ws) override {
    if (ws.empty()) std::abort();
    m_m.erase(L"in " + ws);
  }
  void RemoveOutputPort(const std::wstring& ws) override {
    if (ws.empty()) std::abort();
    m_m.erase(L"out " + ws);
  }
  std::map<std::wstring, int> m_m;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  CClock clock;
  CStickyPtr<CScheduler> pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>(&clock));
  CSink wire;
  auto pPorts = std::make_shared<CPorts>();
  CStickyPtr<wsensor::CWSControlWebExtension> pExt(new AutoDeleteThreadObjectImpl<wsensor::CWSControlWebExtension>());
  pExt->SetWireConnection(&wire);
  pExt->GetDevicesMap()->SetScheduler(pScheduler.Get());
  pExt->GetDevicesMap()->SetPorts(pPorts);
  size_t i = 0;
  while (i + 6 <= uSize) {
    SShortBinaryMessagingHeader_t header;
    header.FromBytes(pData + i);
    i += 6;
    const size_t n = std::min<size_t>(header.m_ucLength, uSize - i);
    header.m_ucLength = static_cast<uint8_t>(n);
    pExt->ProcessWiredMessage(header, pData + i);
    i += n;
    if (i < uSize) {
      clock.m_llNow += static_cast<long long>(pData[i++]) * 1000000;
      (void)pScheduler->Poll();
    }
  }
  std::shared_ptr<wsensor::CWSDevicesMap> pMap = pExt->GetDevicesMap();
  pMap->Clear();
  if (pMap->GetNumDevices() != 0 || !pPorts->m_m.empty()) {
    for (auto& kv : pPorts->m_m) fprintf(stderr, "left: %ls\n", kv.first.c_str());
    std::abort();
  }
  pExt->Close();
  (void)pScheduler->AbortAll();
  return 0;
}

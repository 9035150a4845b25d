// The AT modem's data-call answers on arbitrary modem output: the readers of
// "+CIMI", "+CGATT", "+CGACT" and the dial's final answer over the same
// bytes (never read past them), and the dial itself on a port that gives the
// input in pieces, on a hand-moved clock: one ATD is written, whatever
// comes back.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "links/modems/ATAnswers.h"
#include "links/modems/ModemConnectionManagement.h"
#include "records/ConnectionParameters.h"

namespace {

class CFuzzClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow.load(); }
  std::atomic<long long> m_llNow{1000000};
};

class CFuzzManager : public CModemConnectionManagement {
 public:
  explicit CFuzzManager(CFuzzClock* pClock) : CModemConnectionManagement(pClock), m_pClock(pClock) {}

 protected:
  void WaitOnTermination(int iMilliseconds) override { m_pClock->m_llNow += iMilliseconds * 1000LL; }

 private:
  CFuzzClock* const m_pClock;
};

class CFuzzPort : public IConnection {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  void Disconnect() override {}
  int GetCurrentWriteQueueLength() override { return 0; }
  int Send(const void*, int iLength, IDataTransportHandler*) override {
    ++m_iWrites;
    return iLength;
  }
  int Receive(void* pBuffer, int iSize) override {
    if (m_dqBlocks.empty()) return 0;
    const std::string s = m_dqBlocks.front();
    m_dqBlocks.pop_front();
    const int n = std::min(iSize, static_cast<int>(s.size()));
    std::copy(s.data(), s.data() + n, static_cast<char*>(pBuffer));
    return n;
  }
  EConnectionStatus GetConnectionStatus() override { return ConnectionConnected; }
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override { return ReadQueueEmpty; }
  int GetAvailableReadQueueLength() override { return 0; }
  int GetAvailableWriteQueueLength() override { return 4096; }
  int GetMaxWriteQueueLength() override { return 4096; }
  long long GetOutputQueueDelayTime() override { return 0; }

  std::deque<std::string> m_dqBlocks;
  int m_iWrites = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  const std::string sInput(reinterpret_cast<const char*>(pData), uSize);
  char* pAnswer = static_cast<char*>(std::malloc(uSize ? uSize : 1));
  if (uSize) std::copy(sInput.begin(), sInput.end(), pAnswer);
  const int iLength = static_cast<int>(uSize);

  const std::string sIMSI = atm::ParseIMSI(pAnswer, iLength);
  if (sIMSI.size() > uSize || sInput.find(sIMSI) == std::string::npos) std::abort();
  for (const char c : sIMSI)
    if (c < '0' || c > '9') std::abort();
  const atm::EAttachAnswer eAttach = atm::ParseAttachState(pAnswer, iLength);
  if ((eAttach == atm::AA_NO_TOKEN) != (sInput.find("+CGATT: ") == std::string::npos)) std::abort();
  char chState = 0;
  if (atm::ParseContextState(pAnswer, iLength, chState) && sInput.find("+CGACT: 1,") == std::string::npos) std::abort();
  (void)atm::ClassifyDialAnswer(pAnswer, iLength);
  (void)atm::IsValidAccessPointName(sInput);
  (void)atm::IsValidDialString(sInput);
  std::free(pAnswer);

  // The dial, with the input cut into blocks at each '|'.
  CFuzzClock clock;
  auto* pManager = new AutoDeleteThreadObjectImpl<CFuzzManager>(&clock);
  pManager->AddRef();
  SApplicationConnectionParams params;
  params.m_wsModemDialString = L"*99#";
  pManager->SetConnectionParams(&params);
  CFuzzPort port;
  size_t uStart = 0;
  while (uStart <= sInput.size() && port.m_dqBlocks.size() < 64) {
    const size_t uBar = sInput.find('|', uStart);
    port.m_dqBlocks.push_back(sInput.substr(uStart, uBar == std::string::npos ? std::string::npos : uBar - uStart));
    if (uBar == std::string::npos) break;
    uStart = uBar + 1;
  }
  (void)pManager->DialModemDataConnection(&port);
  if (port.m_iWrites != 1) std::abort();
  pManager->ReleaseResources();
  pManager->Release();
  return 0;
}

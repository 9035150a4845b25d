// The AT modem's data-call answers on arbitrary modem output: the readers of
// "+CIMI", "+CGATT", "+CGACT" and the dial's final answer over the same
// bytes (never read past them), and the dial itself on a port that hands the
// input out in pieces, on a hand-moved clock: one ATD is written, whatever
// comes back.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "fuzz/feed_connection.h"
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

  // The dial, the input handed out at most its first byte's value at a time.
  CFuzzClock clock;
  auto* pManager = new AutoDeleteThreadObjectImpl<CFuzzManager>(&clock);
  pManager->AddRef();
  SApplicationConnectionParams params;
  params.m_wsModemDialString = L"*99#";
  pManager->SetConnectionParams(&params);
  CCollectConnection port;
  port.m_iLimit = uSize ? pData[0] : 0;
  port.Feed(pData, uSize);
  (void)pManager->DialModemDataConnection(&port);
  if (port.m_sSent != "ATD*99#\r") std::abort();
  pManager->ReleaseResources();
  pManager->Release();
  return 0;
}

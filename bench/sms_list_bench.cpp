// The AT modem's received-message list (ProcessReceivedSMSList) on a
// 200-message PDU listing of unread SMS-DELIVER PDUs, against
// python3-gammu's DecodePDU over the same PDUs in the same run. Ours reads
// the list, deletes each message (on a port that answers OK at once) and
// decodes it. Counters: messages per second of each, and x_gammu, gammu's
// time per message over ours (above 1: we are faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_reference.h"
#include "core/SmsPdu.h"
#include "links/modems/ModemConnectionManagement.h"
#include "transport/ConnectionInterfaces.h"

namespace {

// This is also the multiplier for both rates below, so one iteration counts as 200 messages.
constexpr int kMessages = 200;

// An SMS-DELIVER PDU (hex) from +4915112345678 with a 7-bit text.
std::string DeliverPDU(const std::wstring& wsText) {
  // The user data length written below is the count of characters, while the octets that follow
  // are the packed septets. The two agree only while each character takes one septet, so the text
  // must keep to the basic GSM alphabet; a euro sign or a brace would take two.
  std::vector<unsigned char> vPacked;
  (void)mu::EncodeStringAs7BitSMS(wsText.data(), static_cast<int>(wsText.size()), vPacked);
  char sz[8];
  // The first 8 octets are the service centre's part: the length 07 and the seven octets it
  // counts. The message proper starts at 04, whose two digits lie across the two literals. Digits
  // of the sender are swapped in pairs, so 4915112345678 becomes 94 51 11 32 54 76 F8, with F
  // filling the odd place.
  std::string s = "07919471016700000" "40D91945111325476F8000062210221000000";
  std::snprintf(sz, sizeof(sz), "%02X", static_cast<unsigned>(wsText.size()));
  s += sz;
  for (unsigned char c : vPacked) {
    std::snprintf(sz, sizeof(sz), "%02X", c);
    s += sz;
  }
  return s;
}

const std::vector<std::string>& PDUs() {
  // Built once, on the first call, so that both sides decode the very same PDUs.
  static const std::vector<std::string> v = [] {
    std::vector<std::string> vOut;
    for (int i = 0; i < kMessages; ++i)
      vOut.push_back(DeliverPDU(L"Message " + std::to_wstring(i) + L": the unit reports its state now."));
    return vOut;
  }();
  return v;
}

const std::string& Listing() {
  static const std::string s = [] {
    std::string sOut;
    int i = 0;
    // The length in the header leaves out the 8 service centre octets. Message 0 has 42
    // characters, packed into 37 octets; with 28 octets before them the PDU is 65 octets, and the
    // header says 57. Indices run from 1 while the texts count from 0.
    for (const std::string& sPDU : PDUs())
      sOut += "+CMGL: " + std::to_string(++i) + ",0,," + std::to_string(sPDU.size() / 2 - 8) + "\r\n" + sPDU + "\r\n";
    return sOut + "\r\nOK\r\n";
  }();
  return s;
}

// A port whose every answer is OK.
class COKPort : public IConnection {
 public:
  // The counts are constants because the port lives on the benchmark's stack: no Release reaches
  // zero, so nobody is led to delete it.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  void Disconnect() override {}
  int GetCurrentWriteQueueLength() override { return 0; }
  int Send(const void*, int iLength, IDataTransportHandler*) override { return iLength; }
  int Receive(void* pBuffer, int iSize) override {
    static const char kOK[] = "\r\nOK\r\n";
    // A buffer shorter than 6 gets only the start of the answer, and the rest is not kept: the
    // next call begins again at the first carriage return.
    const int n = iSize < 6 ? iSize : 6;
    std::copy(kOK, kOK + n, static_cast<char*>(pBuffer));
    return n;
  }
  EConnectionStatus GetConnectionStatus() override { return ConnectionConnected; }
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override { return ReadQueueHasInput; }
  int GetAvailableReadQueueLength() override { return 6; }
  int GetAvailableWriteQueueLength() override { return -1; }
  int GetMaxWriteQueueLength() override { return 4096; }
  long long GetOutputQueueDelayTime() override { return 0; }
};

double GammuRate() {
  // The static keeps the rate, since the library may call the benchmark function several times
  // while it settles the iteration count.
  static const double dRate = vrxbench::RunReferenceOnFile(
      "pdus.txt",
      [](FILE* pFile) {
        for (const std::string& s : PDUs())
          if (std::fprintf(pFile, "%s\n", s.c_str()) < 0) return false;
        return true;
      },
      [](const std::string& sInput) {
        // The script stands in single quotes for the shell, so it must not contain one itself. One
        // untimed pass warms up, then 20 passes are timed, 4000 decodes in all; reading and hex
        // conversion stay outside the clock.
        return "/usr/bin/python3 -c '\n"
               "import sys, time, gammu\n"
               "p = [bytes.fromhex(l.strip()) for l in open(sys.argv[1]) if l.strip()]\n"
               "for x in p: gammu.DecodePDU(x)\n"
               "t = time.perf_counter()\n"
               "for r in range(20):\n"
               "  for x in p: gammu.DecodePDU(x)\n"
               "print(20 * len(p) / (time.perf_counter() - t))\n' '" +
               sInput + "'";
      });
  return dRate;
}

void BM_ProcessReceivedSMSList(benchmark::State& state) {
  const std::string& sList = Listing();
  // Fetched before the clock starts, as the first call runs the whole Python process.
  const double dGammu = GammuRate();
  auto* pManager = new AutoDeleteThreadObjectImpl<CModemConnectionManagement>();
  pManager->AddRef();
  COKPort port;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) pManager->ProcessReceivedSMSList(&port, sList.data(), static_cast<int>(sList.size()));
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double dOurs = static_cast<double>(state.iterations()) * kMessages / dSeconds;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
  state.counters["messages_per_s"] = dOurs;
  state.counters["gammu_per_s"] = dGammu;
  // Dividing rates inverts the times: 100000 messages per second against 50000 gives 2. Without a
  // gammu rate the counter is left out.
  if (dGammu > 0 && dOurs > 0) state.counters["x_gammu"] = dOurs / dGammu;
  pManager->ReleaseResources();
  pManager->Release();
}
BENCHMARK(BM_ProcessReceivedSMSList)->Unit(benchmark::kMillisecond);

}  // namespace

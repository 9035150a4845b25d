// Feeds ATT PDUs to one connected GATT client, with a conversation that
// reads what the pipe delivers and sends it back (so indications and their
// confirmations run too). Every answer on the socket must be a PDU of at
// most the connection's MTU (a prepared write's echo: at most the request,
// which a client may send longer than the MTU), and an indication must never come while one
// is outstanding (unconfirmed).
//
// Input: PDUs, each a length byte and that many bytes (cut at the end).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/bluetooth/AttRequest.h"
#include "transport/ConnectionInterfaces.h"

namespace {

class CEchoManager final : public IConnectionProtocolManagement {
 public:
  void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int, IInternetConnection* pConnection,
                                EConversationExtent eExtent, INetworkConnectionsProvider*) override {
    if (eExtent != ExtentInput) return;
    unsigned char ab[600];
    const int n = pConnection->Receive(ab, sizeof(ab));
    if (n > 0) (void)pConnection->Send(ab, n, nullptr);
  }
};

class CStore final : public BT::IBTAttStore {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  bool GetLocalAddress(std::string& s) override {
    s = "00:1A:7D:DA:71:13";
    return true;
  }
  bool GetDeviceName(std::string& s) override {
    s = "A unit name of more than twenty bytes";
    return true;
  }
  IConnectionProtocolManagement* GetConnectionManagement() override { return &m_Manager; }
  CEchoManager m_Manager;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static CStore store;
  int afd[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, afd) != 0) return 0;
  CStickyPtr<BT::CBTAttRequest> pRequest(new AutoDeleteThreadObjectImpl<BT::CBTAttRequest>(&store, afd[0], "11:22:33:44:55:66", nullptr));
  pRequest->Accept();
  bool bOutstanding = false;
  size_t i = 0;
  while (i < nSize) {
    const size_t n = pData[i] < nSize - i - 1 ? pData[i] : nSize - i - 1;
    // The PDU buffer's size is what one read takes.
    pRequest->HandlePDU(pData + i + 1, static_cast<int>(n > 512 ? 512 : n));
    if (n > 0 && pData[i + 1] == 0x1E) bOutstanding = false;
    i += 1 + n;
    unsigned char ab[1024];
    for (;;) {
      const ssize_t r = recv(afd[1], ab, sizeof(ab), MSG_DONTWAIT);
      if (r <= 0) break;
      const ssize_t nLimit = pRequest->GetMTU() > static_cast<int>(n) ? pRequest->GetMTU() : static_cast<ssize_t>(n);
      if (r > nLimit) std::abort();
      if (ab[0] == 0x1D) {
        if (bOutstanding) std::abort();
        bOutstanding = true;
      }
    }
  }
  pRequest->Disconnect();
  close(afd[1]);
  return 0;
}

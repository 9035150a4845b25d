// Test helpers for the socket classes (header only, so that the
// multi-threaded tests can use them too): a protocol manager and a transport
// handler that record what they are told, loopback sockets made with the
// plain system calls, and a pump that drives the multiplexer until a
// condition holds. Waiting without the multiplexer is vrxtest::WaitUntil of
// the shared test tools (seconds).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/core/transport_done_recorder.h"
#include "support/test_tools.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/SocketTrafficListener.h"

namespace vrxtest {

// One ManageConnectionProtocol call.
struct SManagerEvent {
  IInternetConnection* pConnection;
  int iExtent;
  bool bAccepted;
  std::string sRemoteHost, sRemoteAddress, sLocalAddress;
  int iRemotePort, iLocalPort;
  INetworkConnectionsProvider* pProvider;
};

// Records every event; an optional reaction runs after recording, outside
// the recorder's lock.
class CRecordingManager : public IConnectionProtocolManagement {
 public:
  using FReaction = std::function<void(IInternetConnection*, int)>;

  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override;

  void SetReaction(FReaction reaction);
  std::vector<SManagerEvent> Events();
  // The extents told for one connection (all when null), in order.
  std::vector<int> Extents(IInternetConnection* pConnection = nullptr);
  int Count(int iExtent);
  // The connection of the first event with that extent (null when none).
  IInternetConnection* First(int iExtent);
  void Clear();

 private:
  std::mutex m_mtx;
  std::vector<SManagerEvent> m_vEvents;
  FReaction m_reaction;
};

// One HandleTransportDone call.
// Calls Wait until the condition holds or the time is up; true when it held.
bool PumpUntil(ISocketTrafficListener& listener, const std::function<bool()>& condition,
                      int iTimeoutMs = 5000);

sockaddr_in LoopbackAddress(int iPort);

// A socket of that type bound to 127.0.0.1:iPort (0: the system chooses;
// iPort then gets the port bound), -1 on failure.
int BindLoopback(int iType, int& iPort);

// A plain listening socket on 127.0.0.1 (port chosen by the system).
int ListenRaw(int& iPort, int iBacklog = 128);

// A blocking client socket connected to 127.0.0.1:iPort, -1 on failure.
int ConnectRaw(int iPort);

// A port on 127.0.0.1 that nothing listens on (bound and closed again).
int ClosedPort();

// A dotted IPv4 address that belongs to no interface of this machine, found
// by trying to bind to the documentation addresses one after another (no
// datagram is sent); "" when every one of them can be bound (non-local
// binding allowed, or all of them configured).
std::string ForeignAddress();

// Closes with a reset instead of an orderly end.
void ResetAndClose(int iSocket);

// Reads exactly iLength bytes with a time-out; false on end, error or time-out.
bool ReadAllRaw(int iSocket, void* pBuffer, size_t uLength, int iTimeoutMs = 5000);

bool WriteAllRaw(int iSocket, const void* pData, size_t uLength);

}  // namespace vrxtest

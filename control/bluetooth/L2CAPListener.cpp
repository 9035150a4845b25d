// A server's listening L2CAP socket (see L2CAPListener.h).
#include "control/bluetooth/L2CAPListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/bluetooth/BTLog.h"

namespace BT {

// Holds one listening descriptor, replaced by atomic exchange so that whoever takes the old value
// is the one to close it. Accept works under the mutex that Set and Close take before closing a
// descriptor. The destructor takes no lock and unregisters nothing, so Close must come first where
// a handler is registered.
CL2CAPListener::~CL2CAPListener() {
  const int iSocket = m_iSocket.exchange(-1);
  if (iSocket >= 0) ::close(iSocket);
}

void CL2CAPListener::Set(int iSocket) {
  CMutexProtection lock(m_mx);
  const int iOld = m_iSocket.exchange(iSocket);
  if (iOld >= 0) ::close(iOld);
}

int CL2CAPListener::Accept(btsock::SL2CAPAddress& peer, std::string& sPeer, const char* szServer, const char* szClient) {
  int iAccepted = -1;
  int iError = EBADF;
  {
    CMutexProtection lock(m_mx);
    const int iSocket = Get();
    if (iSocket < 0) return -1;
    iAccepted = m_Sockets.AcceptL2CAP(iSocket, peer);
    // Saved at once, since releasing the lock or logging may overwrite errno.
    iError = errno;
  }
  if (iAccepted < 0) {
    Log("Failed to accept socket %d from %s server (%d): (%d) %s", Get(), szServer, iAccepted, iError, std::strerror(iError));
    return -1;
  }
  char szAddress[30];
  (void)_ba2str(peer.abAddress, szAddress, sizeof(szAddress));
  sPeer = szAddress;
  Log("New %s client from %s", szClient, szAddress);
  return iAccepted;
}

void CL2CAPListener::Close(CSocketTrafficListener* pListener, ISocketTrafficHandler* pHandler) {
  if (Get() < 0) return;
  if (pListener) (void)pListener->RemoveHandler(pHandler);
  CMutexProtection lock(m_mx);
  // Another Close may have taken the descriptor since the first check; the exchange lets just one
  // of them close it.
  const int iSocket = m_iSocket.exchange(-1);
  if (iSocket < 0) return;
  (void)::shutdown(iSocket, SHUT_RDWR);
  ::close(iSocket);
}

}  // namespace BT

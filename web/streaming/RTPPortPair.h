// A push's UDP ports for one track: an even RTP port and the odd RTCP port
// after it, bound on the connections provider, so that the SETUP's
// client_port names the ports the track's RTP really leaves from (servers
// take RTP only from the announced source). Datagrams arriving on them (a
// server's receiver reports) are read and dropped.
//
// Owned by the push; the senders it makes share the RTP socket, which stays
// open until the last of them is gone too.
#pragma once

#include <memory>

#include "core/Sticky.h"
#include "core/TransportInterfaces.h"

class IPacketsReceiver;
class IPacketsSender;

class CRTPPortPair {
 public:
  // A bound pair on any local address, or null when the provider binds no
  // even/odd pair within its tries (the provider makes datagram receivers
  // of its own; a provider that makes none gives null at once).
  static std::unique_ptr<CRTPPortPair> Bind(INetworkConnectionsProvider* pProvider);
  ~CRTPPortPair();
  CRTPPortPair(const CRTPPortPair&) = delete;
  CRTPPortPair& operator=(const CRTPPortPair&) = delete;

  int GetRTPPort() const { return m_iRTPPort; }
  // A new sender on the RTP socket (reference count 0), or null.
  IPacketsSender* NewSender();

 private:
  CRTPPortPair(CStickyPtr<IPacketsReceiver> pRTP, CStickyPtr<IPacketsReceiver> pRTCP, int iRTPPort);

  CStickyPtr<IPacketsReceiver> m_pRTP;
  CStickyPtr<IPacketsReceiver> m_pRTCP;
  const int m_iRTPPort;
};

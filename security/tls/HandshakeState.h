// What one TLS handshake keeps between its messages, beside the session's
// own keys and hashes: the peer's certificates, the names the server's
// certificate is checked against, the hello's renegotiation request and a
// handshake message continued in the next record. Owned by the session and
// guarded by its lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "security/tls/TLSTypes.h"

// The longest handshake message joined over records (a certificate chain
// of several large certificates fits).
constexpr int TLS_MAX_HANDSHAKE_MESSAGE = 65536;

struct STLSHandshakeState {
  // Client role: the server's certificates as received, its own first.
  std::vector<std::string> vPeerCertificates;
  // Client role: the name given by the owner, and the host given to Connect.
  std::string sExpectedServerName;
  std::string sConnectHost;
  // A handshake message whose end is still to come.
  std::string sPartialMessage;
  uint8_t abyClientRandom[TLS_RANDOM_SIZE] = {};
  uint8_t abyServerRandom[TLS_RANDOM_SIZE] = {};
  bool bHelloDone = false;           // client hello sent / handled
  bool bServerHelloReceived = false;  // client role
  bool bPeerVerified = false;         // client role: chain and name checked
  bool bRenegotiationInfo = false;    // server role: the client asked for RFC 5746
  bool bKeyExchanged = false;         // the client key exchange was sent / handled
  bool bFinishedReceived = false;

  // Back to a new handshake; the names stay (they belong to the owner and
  // the connection, not to one handshake).
  void Restart() {
    vPeerCertificates.clear();
    sPartialMessage.clear();
    for (uint8_t& b : abyClientRandom) b = 0;
    for (uint8_t& b : abyServerRandom) b = 0;
    bHelloDone = bServerHelloReceived = bPeerVerified = bRenegotiationInfo = false;
    bKeyExchanged = bFinishedReceived = false;
  }
};

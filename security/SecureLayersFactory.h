// CSecureLayersFactory: the security layer's face to the hub. It makes the
// TLS sessions of messaging conversations and of the push-messaging client
// (CStdSecureSession with the real handshake). The own secure packet
// session is not in the tree: its creation answers null, and the
// connection context closes such a conversation with its log line.
#pragma once

#include "messaging/connection/SecureLayers.h"

class CSecureLayersFactory final : public ISecureLayersFactory {
 public:
  // Process-wide: the hub keeps a plain pointer to it.
  static CSecureLayersFactory& Get();
  IStdSecureSession* CreateStdSecureSession() override;
  ISecureInternetConnection* CreateSecureInternetConnection() override;
};

// CSecureLayersFactory: the security layer's face to the hub. It makes the
// TLS sessions of messaging conversations and of the push-messaging client
// (CStdSecureSession with the real handshake), and the wrappers of the own
// secure packet session (CSecureInternetConnection) that a conversation
// beginning with 0xCE runs over.
#pragma once

#include "messaging/connection/SecureLayers.h"

class CSecureLayersFactory final : public ISecureLayersFactory {
 public:
  // Process-wide: the hub keeps a plain pointer to it.
  static CSecureLayersFactory& Get();
  IStdSecureSession* CreateStdSecureSession() override;
  ISecureInternetConnection* CreateSecureInternetConnection() override;
};

// The factory of the secure layers the hub and its connections use.
#include "security/SecureLayersFactory.h"

#include "core/Sticky.h"
#include "security/securesession/SecureInternetConnection.h"
#include "security/tls/StdSecureSession.h"

CSecureLayersFactory& CSecureLayersFactory::Get() {
  static CSecureLayersFactory s_factory;
  return s_factory;
}

IStdSecureSession* CSecureLayersFactory::CreateStdSecureSession() {
  return new AutoDeleteThreadObjectImpl<CStdSecureSession>(CTLSHandshake::Get());
}

ISecureInternetConnection* CSecureLayersFactory::CreateSecureInternetConnection() {
  return new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
}

// The secure layers a messaging conversation can run over, as the
// connection context uses them: a TLS session (first byte 0x16, or a server
// configured as secure) and the own secure packet session (first byte 0xCE).
// Both are byte streams laid over the connection and reader that the
// context used so far. The security layer implements them and registers a
// factory with the hub; without one, a conversation that asks for a secure
// layer is closed.
#pragma once

#include <string>

#include "core/MultipleLoggers.h"
#include "transport/ConnectionInterfaces.h"

class CBufferedConnectionReader;

// A TLS session in the server or client role.
class IStdSecureSession : public IInternetConnection {
 public:
  virtual void SetLogger(IXMLLogger* pLogger) = 0;
  // The inner connection (a reference is taken) and the reader over it,
  // whose read-ahead bytes are the session's first input. The session takes
  // over the reader and destroys it.
  virtual void SetInternalConnection(IInternetConnection* pConnection,
                                     CBufferedConnectionReader* pReader) = 0;
  virtual IInternetConnection* GetInternalConnection() = 0;
  // Set before first use: true for the server role.
  virtual void SetServerRole(bool bServer) = 0;
  virtual void SetHandshakeDump(bool bDump) = 0;
  // Back to the initial state; the handshake runs again.
  virtual void Reset() = 0;
  // The protocol version and cipher once the handshake is done.
  virtual void GetConnectionTypeDescription(std::string& sText) = 0;
  // Client role: true once the handshake is done and the server's
  // certificate chain and host name (the host given to Connect) were
  // verified. A session that cannot tell answers false, and no secret is
  // written over it.
  virtual bool IsPeerVerified() { return false; }
  // Client role: the name the server's certificate must be issued for, where
  // the owner connected by address (the configured server name); without
  // one, the host given to Connect is the name.
  virtual void SetExpectedServerName(const char* /*szName*/) {}

 protected:
  ~IStdSecureSession() override = default;
};

// The own secure packet session over an inner connection.
class ISecureInternetConnection : public IInternetConnection {
 public:
  // The inner connection and the reader through which the layer reads it;
  // neither is owned by the layer: the context keeps both alive.
  virtual void SetWrappedConnection(IInternetConnection* pConnection,
                                    CBufferedConnectionReader* pReader) = 0;
  virtual void SetLogger(IXMLLogger* pLogger) = 0;
  virtual void Reset() = 0;

 protected:
  ~ISecureInternetConnection() override = default;
};

// Makes the secure layers; each creation has a reference count of 0 (the
// caller takes the first reference), null when that kind is not available.
class ISecureLayersFactory {
 public:
  virtual IStdSecureSession* CreateStdSecureSession() = 0;
  virtual ISecureInternetConnection* CreateSecureInternetConnection() = 0;

 protected:
  ~ISecureLayersFactory() = default;
};

// What the administration extension reaches outside its own layer through
// interfaces of its own, so that it depends on neither: the TLS server role
// that takes the certificate and key the administrator stored, and the
// hub's file-downloads configuration. The application implements them.
#pragma once

#include <string>

// The TLS server role's credentials. Each call hands over a copy; the role
// keeps its own immutable copy and swaps it whole, so a handshake in flight
// keeps the one it started with.
class IServerCredentialsTarget {
 public:
  // Base64 text of the DER certificate / private key, on one line.
  virtual void SetServerCertificate(const std::string& sBase64) = 0;
  virtual void SetServerPrivateKey(const std::string& sBase64) = 0;

 protected:
  ~IServerCredentialsTarget() = default;
};

// The file-downloads settings whose numeric value every new download agent
// copies.
class IFileDownloadsConfiguration {
 public:
  virtual void SetNumericValue(int iValue) = 0;

 protected:
  ~IFileDownloadsConfiguration() = default;
};

class CMessagingConnnectionContext;

// The web front's delayed 401 challenge for an HTTP connection (its
// conversation mutex held by the caller); false when it could not be
// scheduled.
class IHttpChallengeScheduler {
 public:
  virtual bool ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext* pContext) = 0;

 protected:
  ~IHttpChallengeScheduler() = default;
};

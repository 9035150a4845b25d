// How the streaming front identifies a player that names its user in the
// stream's address: the "up" parameter ("user,password") of an HTTP-FLV
// query or of an RTMP stream name's query, and the web front's services the
// RTMP and HTTP-FLV fronts use (the password check, which counts failures
// against the address, the delayed challenge and the stream pages).
#pragma once

#include <string>

class CMessagingConnnectionContext;

namespace streaming {

// The user and password of an "up" value: the text before the first ","
// found from the second character on, and the text after it; without a
// comma the whole value is the user and the password is empty.
void SplitStreamUserValue(const std::string& sValue, std::string& sUser, std::string& sPassword);

// An RTMP stream name "identifier?query" cut at its first "?"; the query is
// empty without one.
void SplitStreamNameQuery(const std::string& sName, std::string& sIdentifier, std::string& sQuery);

}  // namespace streaming

class IStreamFrontServices {
 public:
  // Logs the connection in as that monitoring user; false for a wrong
  // password or an address refused after too many (the failure counts).
  virtual bool IdentifyStreamUser(CMessagingConnnectionContext* pContext, const std::string& sUser,
                                  const std::string& sPassword) = 0;
  // The delayed 401 challenge; false when it could not be scheduled.
  virtual bool ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext* pContext) = 0;
  // The player page of the stream (RTMP or HTTP-FLV); false when declined.
  virtual bool SendStreamPage(CMessagingConnnectionContext* pContext, const std::string& sIdentifier, bool bRTMP,
                              bool bSendBody) = 0;

 protected:
  ~IStreamFrontServices() = default;
};

// Reads "up" from a query and identifies the connection with it: true when
// there was none or it identified the user.
bool IdentifyStreamQueryUser(IStreamFrontServices* pServices, CMessagingConnnectionContext* pContext,
                             const std::string& sQuery);

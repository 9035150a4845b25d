// Stream users named in a stream's address (see StreamUsers.h).
#include "web/streaming/StreamUsers.h"

#include "core/TextConversion.h"
#include "core/WebInterfaces.h"
#include "messaging/connection/MessagingConnectionContext.h"

namespace streaming {

void SplitStreamUserValue(const std::string& sValue, std::string& sUser, std::string& sPassword) {
  const size_t uComma = sValue.size() > 1 ? sValue.find(',', 1) : std::string::npos;
  if (uComma == std::string::npos) {
    sUser = sValue;
    sPassword.clear();
    return;
  }
  sUser = sValue.substr(0, uComma);
  sPassword = sValue.substr(uComma + 1);
}

void SplitStreamNameQuery(const std::string& sName, std::string& sIdentifier, std::string& sQuery) {
  const size_t uMark = sName.find('?');
  sIdentifier = sName.substr(0, uMark);
  sQuery = uMark == std::string::npos ? std::string() : sName.substr(uMark + 1);
}

}  // namespace streaming

bool IdentifyStreamQueryUser(IStreamFrontServices* pServices, CMessagingConnnectionContext* pContext,
                             const std::string& sQuery) {
  if (sQuery.empty()) return true;
  CURLParamsMap params;
  params.FromBuffer(sQuery.data(), static_cast<int>(sQuery.size()));
  std::string sValue;
  if (!params.GetParam("up", sValue)) return true;
  std::string sUser, sPassword;
  streaming::SplitStreamUserValue(sValue, sUser, sPassword);
  // A user logged in by the form (its session cookie) has no password the
  // stream page could name: "up" then holds the name alone, and the
  // connection that already carries that user needs no second login.
  if (sPassword.empty() && pContext) {
    CStickyScope scope;
    std::wstring wsName;
    IMonitorChannel* pChannel = pContext->GetMonitorChannel(scope);
    if (pChannel && pChannel->GetAnyUserName(wsName) && mu::WideStringToNarrow(wsName) == sUser) return true;
  }
  const bool bDone = pServices && pServices->IdentifyStreamUser(pContext, sUser, sPassword);
  sPassword.assign(sPassword.size(), '\0');
  sValue.assign(sValue.size(), '\0');
  return bDone;
}

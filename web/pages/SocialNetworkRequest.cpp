// The social-network broadcast request: the unit asks the service's web API
// to start a broadcast and sets the address it answers as its client
// stream 0 (device command 80), which the pushes then serve.
#include <cstdio>
#include <map>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/WebHelpers.h"
#include "core/XmlDocument.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubStorage.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceRules.h"
#include "records/LocationPacket.h"
#include "records/ServerConnections.h"
#include "web/pages/BuiltInPages.h"

namespace {

// The first uMax bytes of the UTF-8 text, never ending inside a character.
std::string CutUtf8(const std::wstring& wsText, size_t uMax) {
  std::string sText = mu::WideStringToNarrow(wsText);
  // Besides saving work, this guarantees that sText[uMax] exists for the loop below.
  if (sText.size() <= uMax) return sText;
  // uEnd points at the first byte to be dropped. While that is a continuation byte, the cut lies
  // inside a character and moves back to its lead byte, which is dropped too. Example: "a"
  // followed by a two-byte character, cut at 2, finds the continuation byte at index 2, steps back
  // to 1 and leaves "a".
  size_t uEnd = uMax;
  while (uEnd > 0 && (static_cast<unsigned char>(sText[uEnd]) & 0xC0) == 0x80) --uEnd;
  sText.resize(uEnd);
  return sText;
}

// A host name or address the request may name: letters, digits, ".", "-",
// and an IPv6 address in brackets (no port, no path, no blank).
bool IsHostName(const std::string& sHost) {
  // 253 characters is the longest a DNS name can be in text form.
  if (sHost.empty() || sHost.size() > 253) return false;
  // The search starts behind the opening bracket, and the first character that is no hex digit,
  // colon or dot has to be the closing bracket at the very end. For "[::1]" it stops at index 4,
  // which is size - 1; "[::1]:80" fails because it doesn't end in a bracket.
  if (sHost.front() == '[') return sHost.back() == ']' && sHost.find_first_not_of("0123456789abcdefABCDEF:.", 1) == sHost.size() - 1;
  return sHost.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
             std::string::npos &&
         sHost.front() != '.' && sHost.front() != '-';
}

// Sends one log line with at most one parameter; without wszName the value is ignored. It returns
// nothing, which lets void callers write "return Log(...)" to report and leave in one statement.
void Log(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity, const wchar_t* wszText,
         const wchar_t* wszName = nullptr, const std::wstring& wsValue = std::wstring()) {
  CXMLLogMessage::SendIfWanted(pLogger, eSeverity, wszText, [&](CXMLLogMessage& message) {
    if (wszName) message.AddParameter(wszName, wsValue);
  });
}

}  // namespace

// Builds the query string without the leading question mark. Values are collected unencoded in a
// map, cut where a limit applies, and encoded just before joining, so a cut can't split a percent
// escape. The channel and the record flag are always present; the other names are left out when
// they have no value.
std::string CBuiltInWebPages::SocialNetwork1Query(const SSocialNetwork1ConnectionParams& params, bool bPosition,
                                                  double dLatitude, double dLongitude) {
  // Name order is byte order, as the map keeps it.
  std::map<std::string, std::string> mapQuery;
  mapQuery["channelID"] = mu::WideStringToNarrow(params.m_wsChannelIdentifier);
  mapQuery["toRecord"] = params.m_bRecordChannel ? "1" : "0";
  // A measured position wins over the location text from the parameters; the text is used only
  // when there is no position.
  if (bPosition) {
    // The longest valid pair, "-90.000000,-180.000000", has 22 characters, so 64 leave ample room.
    char szPosition[64];
    snprintf(szPosition, sizeof(szPosition), "%.6f,%.6f", dLatitude, dLongitude);
    mapQuery["currentGPSLocation"] = szPosition;
  } else if (!params.m_wsLocation.empty()) {
    mapQuery["currentGPSLocation"] = mu::WideStringToNarrow(params.m_wsLocation);
  }
  // The table holds references into params, not copies, which is fine as long as it doesn't
  // outlive this call. The limits count UTF-8 bytes before URL encoding, so the encoded value may
  // be longer than uMax.
  const struct {
    const char* szName;
    const std::wstring& wsValue;
    size_t uMax;
  } aCut[] = {{"broadcastName", params.m_wsName, 100},
              {"broadcastDescription", params.m_wsDescription, 300},
              {"broadcastCategory", params.m_wsCategory, 100},
              {"uchgId", params.m_wsGroupID, 30}};
  for (const auto& field : aCut)
    if (!field.wsValue.empty()) mapQuery[field.szName] = CutUtf8(field.wsValue, field.uMax);
  std::string sQuery;
  for (const auto& pair : mapQuery) {
    // Copies, because EncodeURL changes its argument in place and the keys of a map are constant.
    // A channel "7" without recording and with nothing else set gives "channelID=7&toRecord=0".
    std::string sName = pair.first;
    std::string sValue = pair.second;
    mu::EncodeURL(sName);
    mu::EncodeURL(sValue);
    if (!sQuery.empty()) sQuery += '&';
    sQuery += sName + "=" + sValue;
  }
  return sQuery;
}

// Checks the parameters and the host, adds the position of the first local device if one is known,
// and sends a single GET on the given connection. False means either that nothing was sent because
// a check failed, or that SendMessage itself reported failure. HandleSocialNetwork1WebReply deals
// with the answer.
bool CBuiltInWebPages::SendSocialNetwork1WebRequest(CMessagingConnnectionContext* pContext,
                                                    const SSocialNetwork1ConnectionParams* pParams) {
  FUNC_STATE_ENTRY("MPM::SSN1WR");
  CStickyPtr<IXMLLogger> pLogger = m_pHub->GetStorage()->GetLogger();
  if (!pParams) {
    Log(pLogger.Get(), IBaseLogger::Warning, L"No social network 1 parameters for web request");
    return false;
  }
  // The host goes into the Host line: a name or an address, nothing more.
  const std::string sHost = mu::WideStringToNarrow(pParams->m_wsServerAddress);
  // A blank or line break in the name would break up the request head, and a port or path has no
  // place in it, so the request is refused instead of being repaired.
  if (!IsHostName(sHost)) {
    Log(pLogger.Get(), IBaseLogger::Warning, L"Invalid social network 1 server address", L"Server address",
        pParams->m_wsServerAddress);
    return false;
  }
  // Stays false unless there is a local device, a stored location for it and the flag that marks
  // its coordinates as present. When it is false, the coordinates passed on below are ignored by
  // SocialNetwork1Query.
  bool bPosition = false;
  SLocationPacket location;
  const int iDeviceID = m_pHub->GetFirstLocalDeviceID();
  if (iDeviceID > 0 && m_pHub->GetStorage()->GetDeviceLocation(iDeviceID, location) &&
      (location.m_iFlags & SLocationPacket::LPF_POSITION) != 0)
    bPosition = true;
  // A copy, since the caller's parameters are constant. Without a local device the location text
  // is cleared too, so the query then carries no currentGPSLocation at all.
  SSocialNetwork1ConnectionParams params = *pParams;
  if (iDeviceID <= 0) params.m_wsLocation.clear();
  const std::string sQuery = SocialNetwork1Query(params, bPosition, location.m_dLatitude, location.m_dLongitude);
  // The empty line at the end closes the head; a GET has no body. The query must already be
  // encoded here, because a blank in it would end the request target early.
  const std::string sRequest = "GET /commonapi/StartBroadcastFromVelmarix?" + sQuery + " HTTP/1.1\r\nHost: " + sHost +
                               "\r\nAccept: text/xml\r\n\r\n";
  Log(pLogger.Get(), IBaseLogger::Warning, L"Sending broadcast web request to social network 1");
  return pContext->SendMessage(sRequest.data(), static_cast<int>(sRequest.size()), nullptr);
}

// Takes the first word of the broadcastURL element under the root "response". On success sAddress
// holds it and wsProblem is left alone; on failure sAddress is empty and wsProblem holds the text
// for the log.
bool CBuiltInWebPages::ParseSocialNetwork1Reply(const void* pContent, int iLength, std::string& sAddress,
                                                std::wstring& wsProblem) {
  sAddress.clear();
  CEasyXML xml;
  // The length is passed along, so the content needs no terminating zero.
  CEasyXMLNode xnRoot = xml.LoadFromText(static_cast<const char*>(pContent), iLength);
  if (!xnRoot.IsValid()) {
    wsProblem = L"XML parsing of social network 1 web response failed";
    return false;
  }
  std::wstring wsName;
  if (!xnRoot.GetName(wsName) || wsName != L"response") {
    wsProblem = L"Unexpected social network 1 web reply root";
    return false;
  }
  CEasyXMLNode xnURL = xnRoot.GetChildByName(L"broadcastURL");
  std::string sText;
  // A missing element and one without text are treated like an empty one, so all of them end in
  // the same "No broadcast URL" problem below.
  if (!xnURL.IsValid() || !xnURL.GetTextValue(sText)) sText.clear();
  const size_t uStart = sText.find_first_not_of(" \t\r\n");
  if (uStart != std::string::npos) {
    const size_t uEnd = sText.find_first_of(" \t\r\n", uStart);
    sAddress = sText.substr(uStart, uEnd == std::string::npos ? std::string::npos : uEnd - uStart);
  }
  // Only an address the pushes speak, in printable ASCII, counts.
  bool bPrintable = !sAddress.empty();
  // Non-ASCII characters are rejected as well, because their UTF-8 bytes are all 0x80 or higher.
  for (unsigned char c : sAddress)
    if (c <= 0x20 || c >= 0x7f) bPrintable = false;
  const bool bScheme = sAddress.compare(0, 7, "rtmp://") == 0 || sAddress.compare(0, 7, "rtsp://") == 0 ||
                       sAddress.compare(0, 7, "http://") == 0;
  if (!bPrintable || !bScheme || sAddress.size() == 7) {
    sAddress.clear();
    wsProblem = L"No broadcast URL found in social network 1 web reply";
    return false;
  }
  return true;
}

// Turns the reply into client stream 0 of the first local device. Each failed check logs its
// reason and leaves the device's rules alone. If stream 0 already has the wanted settings, the API
// connection is closed; otherwise a device command carries the new ones.
void CBuiltInWebPages::HandleSocialNetwork1WebReply(CMessagingConnnectionContext* pContext, const void* pContent,
                                                    int iLength, const SSocialNetwork1ConnectionParams* pParams) {
  FUNC_STATE_ENTRY("MPM::HSN1WR");
  IHubStorage* pStorage = m_pHub->GetStorage();
  CStickyPtr<IXMLLogger> pLogger = pStorage->GetLogger();
  if (!pContent || iLength <= 0) return Log(pLogger.Get(), IBaseLogger::Warning, L"Empty social network 1 reply for web request");
  if (!pParams) return Log(pLogger.Get(), IBaseLogger::Warning, L"No social network 1 parameters for web reply");
  const int iDeviceID = m_pHub->GetFirstLocalDeviceID();
  if (iDeviceID <= 0) return Log(pLogger.Get(), IBaseLogger::Warning, L"No capture device for social network 1 web reply");
  std::string sAddress;
  std::wstring wsProblem;
  if (!ParseSocialNetwork1Reply(pContent, iLength, sAddress, wsProblem)) return Log(pLogger.Get(), IBaseLogger::Warning, wsProblem.c_str());
  std::wstring wsAddress;
  mu::ConvertString(sAddress.data(), static_cast<int>(sAddress.size()), wsAddress);
  CCaptureDeviceRules rules;
  // These defaults remain in use when the device has no stored rules. bHad is then false, so the
  // comparison below fails and the command is sent.
  bool bHad = false;
  bool bEnabled = false;
  std::wstring wsName, wsOld, wsUser, wsPassword;
  int iVideo = 0, iAudio = 0;
  ETransportLayerProtocol eProtocol = TLP_ANY;
  if (pStorage->GetDeviceRules(iDeviceID, rules))
    bHad = rules.GetMediaOutputStreamParams(0, bEnabled, wsName, wsOld, wsUser, wsPassword, iVideo, iAudio, eProtocol);
  // Only the enabled state, the address and the transport protocol are compared. A stream 0 that
  // differs just in name or channels counts as existing and isn't set again.
  if (bHad && bEnabled && wsOld == wsAddress && eProtocol == pParams->m_eTransportProtocol) {
    Log(pLogger.Get(), IBaseLogger::Status, L"Social network 1 web reply with existing stream", L"Broadcast URL", wsAddress);
    Log(pLogger.Get(), IBaseLogger::Status, L"Disconnecting social network 1 API connection");
    CStickyScope scope;
    // There may be no connection object any more, so the pointer is tested before use.
    if (IInternetConnection* pConnection = pContext->GetConnection(scope)) pConnection->Disconnect();
    return;
  }
  // The user name and password read along with the old stream are deliberately not among the
  // logged parameters.
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Setting new media output stream for social network",
                               [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"broadcast URL", wsAddress);
                                 message.AddParameter(L"Had stream", bHad ? std::wstring(L"True") : std::wstring(L"False"));
                                 message.AddParameter(L"Was enabled", bEnabled ? std::wstring(L"True") : std::wstring(L"False"));
                                 message.AddParameter(L"Previous address", wsOld);
                               });
  // Targets index 0, so an existing first stream is what gets changed, and both channels are the
  // first ones. User name and password aren't filled in here. The protocol comes from the same
  // parameter that the comparison above uses; if the two differed, every reply would send the
  // command again.
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_SET_MEDIA_OUTPUT_STREAM;
  command.m_iDeviceID = iDeviceID;
  command.m_iIndex = 0;
  command.m_bEnable = true;
  command.m_wsName = L"Social Network 1";
  command.m_wsAddress = wsAddress;
  command.m_iVideoChannel = 0;
  command.m_iAudioChannel = 0;
  command.m_eTransportProtocol = pParams->m_eTransportProtocol;
  (void)m_pHub->SendCommandToDevice(command, pContext, false);
}

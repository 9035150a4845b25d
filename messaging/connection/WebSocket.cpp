// WebSocket on a messaging connection: a browser page turns its HTTP
// connection into a WebSocket with sub-protocol "vrx" (AnswerWebSocketRequest,
// asked by the web front for the GET being handled) and then receives XML
// messages as text frames, binary packets as binary frames and small JSON
// messages; its own frames carry JSON (a cookie login, an alive message).
//
// Frames are read whole, header first; a frame's payload length is taken
// in all its 64 bits and a frame over MAX_WEBSOCKET_PAYLOAD ends the
// conversation. Every opcode is read alike: there is no fragmentation,
// ping answer or closing handshake (a close frame is JSON that fails).
#include <cstring>

#include "core/Digests.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/WebFront.h"

namespace {

// The fixed text that the WebSocket standard has a server append to the client's key before
// hashing. The browser does the same sum and drops the connection if the result differs, so it
// must stay exactly as it is.
const char g_szWebSocketGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Folds only A to Z and leaves every other byte alone, so the result does not depend on the
// locale.
char WebSocketLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& sA, const std::string& sB) {
  // Unequal lengths can't match, and this check also keeps the index within both strings below.
  if (sA.size() != sB.size()) return false;
  for (size_t i = 0; i < sA.size(); ++i)
    if (WebSocketLowerAscii(sA[i]) != WebSocketLowerAscii(sB[i])) return false;
  return true;
}

// An Origin ("scheme://host[:port]") names the Host header's authority.
bool IsSameOrigin(const std::string& sOrigin, const std::string& sHost) {
  // An Origin without "://", such as the literal "null" that browsers send for some pages, names
  // no authority and so matches no host.
  const size_t uScheme = sOrigin.find("://");
  if (uScheme == std::string::npos || sHost.empty()) return false;
  std::string sAuthority = sOrigin.substr(uScheme + 3);
  if (!sAuthority.empty() && sAuthority.back() == '/') sAuthority.pop_back();
  return EqualNoCase(sAuthority, sHost);
}

}  // namespace

// True means the 101 answer went out and the connection now reads frames. On false the connection
// keeps its HTTP format and its request, so the caller can still answer it as plain HTTP.
bool CMessagingConnnectionContext::AnswerWebSocketRequest(bool bSameOriginOnly) {
  FUNC_STATE_ENTRY("MCC::AWSR");
  m_mtxConversation.AssertHeld();
  const SHttpReadContext* pRequest = m_Http.m_pRead.get();
  // Connection may be a list such as "keep-alive, Upgrade", so it is searched; the upgrade and the
  // sub-protocol must match as a whole.
  if (!pRequest || pRequest->m_sConnection.find("Upgrade") == std::string::npos ||
      pRequest->m_sUpgrade != "websocket" || pRequest->m_sWebSocketProtocol != "vrx")
    return false;
  // A page of another site may not open a connection with this browser's
  // credentials.
  if (bSameOriginOnly && !pRequest->m_sOrigin.empty() &&
      !IsSameOrigin(pRequest->m_sOrigin, pRequest->m_sHost)) {
    LogTextWithMinimalConnectionParameters(IBaseLogger::Warning,
                                           L"WebSocket upgrade from another origin refused");
    return false;
  }
  LogTextWithMinimalConnectionParameters(IBaseLogger::Warning,
                                         L"HTTP Protocol Upgrade to WebSocket");
  // The key is used as the text that was received; it is not base64-decoded first.
  const std::string sKey = pRequest->m_sWebSocketKey + g_szWebSocketGUID;
  unsigned char abyDigest[20];
  mu::GetSha1Hash(sKey.data(), static_cast<unsigned int>(sKey.size()), abyDigest);
  // The 20 digest bytes become 28 base64 characters, which fit here with their terminator.
  char szAccept[32] = "";
  mu::base64_encode(abyDigest, sizeof(abyDigest), szAccept, sizeof(szAccept));
  const std::string sAnswer = std::string(
                                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                              szAccept + "\r\nSec-WebSocket-Protocol: vrx\r\n\r\n";
  // The switch is made only after the answer was accepted for sending, since from
  // SetWebSocketFormat on the input is taken as frames.
  if (!SendText(sAnswer)) return false;
  // This destroys the request that pRequest points to; nothing may use its headers from here on.
  m_Http.m_pRead.reset();
  SetWebSocketFormat();
  return true;
}

// Puts the frame reader at the start of a header with nothing gathered. Payloads are collected in
// the decompression buffer of channel 0, which gets its small starting size here.
void CMessagingConnnectionContext::SetWebSocketFormat() {
  m_mtxConversation.AssertHeld();
  m_Http.m_eFrameState = CContextHttp::WSFS_HEADER;
  m_cfConnectionFormat = CF_WEBSOCKET;
  m_Http.m_iHeaderGathered = 0;
  m_Http.m_ullPayloadLength = 0;
  m_Http.m_ullPayloadGathered = 0;
  m_Http.m_bSkipPayload = false;
  m_Reading.m_aChannels[0].m_mbDecompressed.ResizeIfNeeded(CContextHttp::MAX_WEBSOCKET_HEADER);
}

// A resumable reader: its position lies in m_Http, so a call that runs out of input returns true
// and the next one goes on at the same byte. False means that there is nothing more to read on
// this conversation.
bool CMessagingConnnectionContext::ReadWebSocket() {
  FUNC_STATE_ENTRY("MCC::RWS");
  m_mtxConversation.AssertHeld();
  CContextHttp& ws = m_Http;
  CMemBlockPtr& buffer = m_Reading.m_aChannels[0].m_mbDecompressed;
  if (ws.m_eFrameState == CContextHttp::WSFS_NONE) ws.m_eFrameState = CContextHttp::WSFS_HEADER;
  for (;;) {
    // Checked again for each frame, so that a conversation which ended while the last message was
    // handled is not read further.
    if (!m_pReader || !IsInUse()) return false;
    if (ws.m_eFrameState == CContextHttp::WSFS_HEADER) {
      // Only as many bytes as the header needs: the next ones are payload.
      int iNeeded = 2;
      // The second byte tells how long the header is. With 0xFE there (mask bit set, length code
      // 126) it is 2 + 2 + 4 = 8 bytes; the longest form takes 2 + 8 + 4 = 14.
      if (ws.m_iHeaderGathered >= 2) {
        const int iLength7 = ws.m_abyFrameHeader[1] & 0x7F;
        iNeeded += iLength7 == 126 ? 2 : (iLength7 == 127 ? 8 : 0);
        if (ws.m_abyFrameHeader[1] & 0x80) iNeeded += 4;
      }
      if (ws.m_iHeaderGathered < iNeeded) {
        const int iRead = m_pReader->Read(ws.m_abyFrameHeader + ws.m_iHeaderGathered,
                                          iNeeded - ws.m_iHeaderGathered, true);
        // A partly read header stays in m_abyFrameHeader together with its count until more bytes
        // arrive.
        if (iRead <= 0) return true;
        ws.m_iHeaderGathered += iRead;
        SumTCPReadSize(iRead);
        // Goes round again because the first two bytes may just have raised the number needed.
        continue;
      }
      const int iLength7 = ws.m_abyFrameHeader[1] & 0x7F;
      int iOffset = 2;
      if (iLength7 == 126) {
        ws.m_ullPayloadLength = mu::TwoBytesToIntBE(ws.m_abyFrameHeader + 2);
        iOffset = 4;
      } else if (iLength7 == 127) {
        ws.m_ullPayloadLength = mu::EightBytesToIntBE(ws.m_abyFrameHeader + 2);
        iOffset = 10;
      } else {
        ws.m_ullPayloadLength = static_cast<uint64_t>(iLength7);
      }
      if (ws.m_abyFrameHeader[1] & 0x80)
        memcpy(ws.m_abyMask, ws.m_abyFrameHeader + iOffset, sizeof(ws.m_abyMask));
      else
        memset(ws.m_abyMask, 0, sizeof(ws.m_abyMask));
      // Must come before the length is narrowed to 32 bits for the buffer and the reads below, as
      // the peer can announce any 64-bit value.
      if (ws.m_ullPayloadLength > CContextHttp::MAX_WEBSOCKET_PAYLOAD) {
        // The mask clears the top bit, so that a huge length is not logged as a negative number.
        EndConversationOnLimit_Unprotected(L"Web Socket message too long: connection closed",
                                           static_cast<long long>(ws.m_ullPayloadLength & INT64_MAX),
                                           static_cast<long long>(CContextHttp::MAX_WEBSOCKET_PAYLOAD));
        return false;
      }
      ws.m_eFrameState = CContextHttp::WSFS_PAYLOAD;
      ws.m_iHeaderGathered = 0;
      ws.m_ullPayloadGathered = 0;
      HandleTCPProgress();
      // When the buffer can't be had, the payload is still read off and thrown away; otherwise its
      // bytes would be taken for the next frame's header.
      ws.m_bSkipPayload = ws.m_ullPayloadLength > 0 &&
                          !buffer.ResizeIfNeeded(static_cast<unsigned int>(ws.m_ullPayloadLength));
      if (ws.m_bSkipPayload) {
        const long long llSize = static_cast<long long>(ws.m_ullPayloadLength);
        CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Error,
                                     L"Web Socket message too long -> allocation failed!",
                                     [&](CXMLLogMessage& message) {
                                       message.AddParameter(L"Size", llSize);
                                     });
        buffer.Clear();
      }
    }
    // An empty payload skips this loop, and a payload that arrives in pieces continues here on the
    // next call.
    while (ws.m_ullPayloadGathered < ws.m_ullPayloadLength) {
      const int iWanted = static_cast<int>(ws.m_ullPayloadLength - ws.m_ullPayloadGathered);
      const int iRead =
          ws.m_bSkipPayload
              ? m_pReader->Skip(iWanted, true)
              : m_pReader->Read(buffer.m_pData + ws.m_ullPayloadGathered, iWanted, true);
      if (iRead <= 0) return true;
      ws.m_ullPayloadGathered += static_cast<uint64_t>(iRead);
      SumTCPReadSize(iRead);
    }
    if (ws.m_bSkipPayload) {
      // Gives the buffer its small size back after the failed allocation and the Clear above.
      buffer.ResizeIfNeeded(CContextHttp::MAX_WEBSOCKET_HEADER);
    } else {
      const size_t uLength = static_cast<size_t>(ws.m_ullPayloadLength);
      // Payload byte i is combined with mask byte i modulo 4. A first byte 0x4C under the mask
      // byte 0x37 becomes 0x7B, an opening brace. An unmasked frame has the zero mask set above
      // and passes unchanged.
      for (size_t i = 0; i < uLength; ++i) buffer.m_pData[i] ^= ws.m_abyMask[i & 3];
      // The result is not looked at: a frame that isn't valid JSON is dropped and reading goes on.
      HandleWebSocketMessage(buffer.m_pData, static_cast<int>(uLength));
      HandleTCPProgress();
    }
    ws.m_bSkipPayload = false;
    ws.m_ullPayloadGathered = 0;
    ws.m_eFrameState = CContextHttp::WSFS_HEADER;
  }
}

// False means no usable JSON or a failed login; messages without a type or with an unknown one are
// passed over with true.
bool CMessagingConnnectionContext::HandleWebSocketMessage(const void* pPayload, int iLength) {
  FUNC_STATE_ENTRY("MCC::HWSM");
  m_mtxConversation.AssertHeld();
  CJSONObjectPtr message;
  if (!pPayload || iLength <= 0 ||
      !message.FromText(static_cast<const char*>(pPayload), iLength))
    return false;
  std::wstring wsType;
  if (!message.GetValue(L"MessageType", wsType)) return true;
  if (wsType == L"vrx:CookieMonitorIdentification") {
    std::string sCookie;
    bool bIdentified = false;
    if (message.GetValue(L"CookieValue", sCookie)) {
      // Without a hub or a front nobody can check the cookie, so the login counts as failed and is
      // answered with a rejection.
      IWebStreamingFront* pFront = m_pHub ? m_pHub->GetWebFront() : nullptr;
      bIdentified = pFront && pFront->HandleCookieMonitorIdentification(this, sCookie.c_str());
    }
    std::wstring wsUser;
    bool bHasUser = false;
    if (bIdentified) {
      CStickyScope scope;
      IMonitorChannel* pChannel = GetMonitorChannel(scope);
      bHasUser = pChannel && pChannel->GetAnyUserName(wsUser);
    }
    CJSONObjectPtr answer;
    // The welcome needs both the accepted cookie and a user name from the monitor channel.
    if (bHasUser) {
      answer.SetValue(L"MessageType", L"Welcome");
      answer.SetValue(L"User", wsUser);
      SendMessage(answer);
      // A repeated login on the same connection gets its welcome again, but the device IDs are not
      // queued a second time while this flag is set.
      if (!m_Http.m_bDeviceIDsEnqueued && m_pHub) {
        m_Http.m_bDeviceIDsEnqueued = true;
        m_pHub->EnqueueDeviceIDsForContextMonitors(this);
      }
    } else {
      answer.SetValue(L"MessageType", L"Cookie-Rejected");
      SendMessage(answer);
    }
    return bIdentified;
  }
  if (wsType == L"vrx:Alive") LogText(IBaseLogger::Warning, L"WebSocket Client is alive!");
  return true;
}

// Only for a connection already switched to WebSocket; in any other format nothing is sent and the
// result is false.
bool CMessagingConnnectionContext::SendMessage(const CJSONObjectPtr& value) {
  if (m_cfConnectionFormat != CF_WEBSOCKET) return false;
  std::string sText;
  value.ToText(sText);
  return SendMessageToWebSocket(WSMT_TEXT, sText.data(), static_cast<int>(sText.size())) > 0;
}

bool CMessagingConnnectionContext::SendWebSocketAliveMessage() {
  CJSONObjectPtr message;
  message.SetValue(L"MessageType", L"vrx:Alive");
  return SendMessage(message);
}

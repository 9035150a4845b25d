// The HTTP, RTSP and WebSocket side of a conversation: the parse state of
// the request or reply being read (SHttpReadContext), the web extensions'
// private data kept for the connection (CWebExtensionsDataMap), the RTSP
// sequence and session numbers, the request URL, and the state of the
// WebSocket frame being read. The context works on it in HttpReading.cpp,
// HttpReplies.cpp and WebSocket.cpp.
//
// Lock: the context's conversation mutex (the hub takes it around every
// read event and the tick takes it itself); the context declares the state
// guarded by it. Every length taken from the peer is bounded here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/WebInterfaces.h"
#include "records/ServerConnections.h"

// The parse state of one HTTP or RTSP request or reply.
struct SHttpReadContext {
  // What is being read.
  enum EObject : int { HO_HEADERS = 0, HO_CONTENT = 1 };
  enum ERTSPQuery : int {
    RQ_NONE = 0,
    RQ_OPTIONS = 1,
    RQ_DESCRIBE = 2,
    RQ_SETUP = 3,
    RQ_PLAY = 4,
    RQ_TEARDOWN = 5,
    RQ_GET_PARAMETER = 6,
    RQ_SET_PARAMETER = 7,
    RQ_REPLY = 8,
  };
  enum EHTTPQuery : int { HQ_NONE = 0, HQ_GET = 1, HQ_POST = 2, HQ_HEAD = 3, HQ_REPLY = 4 };
  // The unit's own outgoing web request whose reply is awaited.
  enum EWebRequestKind : int { WRK_NONE = 0, WRK_SOCIAL_NETWORK_1 = 1, WRK_STATE_CHECK = 2 };

  SHttpReadContext() { Reset(); }
  // Ready for the next request: content expected, everything else empty.
  void Reset();

  bool m_bContentInMemory;
  bool m_bContentExpected;
  bool m_bContentLengthSeen;  // a Content-Length line came (its repeats must agree)
  bool m_bContentDecided;     // whether the content goes to memory is settled
  EObject m_eCurrentObject;
  ERTSPQuery m_eRTSPQuery;
  EHTTPQuery m_eHTTPQuery;
  EWebRequestKind m_eWebRequestKind;
  int64_t m_llContentLength;  // 0..INT64_MAX, checked when read
  int64_t m_llContentRead;
  int32_t m_iReplyCode;
  std::string m_sLine;  // the header line being assembled
  std::string m_sQuerySubject;
  std::string m_sUserAgent;
  std::string m_sTransport;  // also an HTTP request's User-Agent version
  std::string m_sContentBoundary;
  std::string m_sHost;
  std::string m_sAuthorization;
  std::string m_sRange;
  std::string m_sCookies;
  std::string m_sUpgrade;
  std::string m_sWebSocketKey;
  std::string m_sWebSocketProtocol;
  std::string m_sConnection;
  std::string m_sOrigin;
  std::string m_sSecFetchSite;
  // An RTSP reply's Session and WWW-Authenticate values (a few at most).
  std::string m_sSession;
  std::vector<std::string> m_vAuthenticate;
  bool m_bTransferEncoding;  // a Transfer-Encoding line came: the length is not ours to trust
  // A chunked reply body being read: where in the chunk framing the reader
  // is, and the bytes left of the current chunk.
  enum EChunkState : int { CS_SIZE = 0, CS_DATA = 1, CS_DATA_END = 2, CS_TRAILER = 3 };
  EChunkState m_eChunkState;
  int64_t m_llChunkLeft;
};

// The web extensions' private data on one connection, by extension.
class CWebExtensionsDataMap {
 public:
  CWebExtensionsDataMap() = default;
  CWebExtensionsDataMap(const CWebExtensionsDataMap&) = delete;
  CWebExtensionsDataMap& operator=(const CWebExtensionsDataMap&) = delete;
  ~CWebExtensionsDataMap() { FreeAllData(); }

  // The slot of the extension's data; with bCreate a missing slot is added
  // holding null, without it null is returned for a missing slot.
  void** GetDataPtr(IWebServerExtension* pExtension, bool bCreate);
  // Each extension's ReleasePrivateData with its data, in key order; the
  // map is empty afterwards.
  void FreeAllData();
  bool IsEmpty() const { return m_map.empty(); }

 private:
  std::map<IWebServerExtension*, void*> m_map;
};

class CContextHttp {
 public:
  // The longest header line, terminator included.
  static constexpr int MAX_HEADER_LINE = 1000;
  // Content up to this size is read into memory without asking the front.
  static constexpr int64_t SMALL_CONTENT = 4096;
  // The largest WebSocket frame payload taken; a larger one ends the
  // conversation.
  static constexpr uint64_t MAX_WEBSOCKET_PAYLOAD = 16777216;
  // The largest frame header: 2 bytes, an 8-byte length, a 4-byte mask key.
  static constexpr int MAX_WEBSOCKET_HEADER = 14;

  // Where the WebSocket reader stands.
  enum EWebSocketFrameState : int { WSFS_NONE = 0, WSFS_HEADER = 1, WSFS_PAYLOAD = 2 };

  CContextHttp() = default;
  CContextHttp(const CContextHttp&) = delete;
  CContextHttp& operator=(const CContextHttp&) = delete;

  // The read context, made when missing.
  SHttpReadContext& ReadContext() {
    if (!m_pRead) m_pRead.reset(new SHttpReadContext());
    return *m_pRead;
  }
  // Back to a new conversation's state (the extensions' data stays with
  // the connection).
  void ResetConversation();

  std::unique_ptr<SHttpReadContext> m_pRead;  // null until first used, and after an upgrade
  CWebExtensionsDataMap m_DataMap;
  SSocialNetwork1ConnectionParams m_SocialNetwork1;
  int32_t m_iCSeq = 0;
  int32_t m_iRTSPSession = 0;
  std::string m_sRequestURL;
  // The last RTSP reply's Session and WWW-Authenticate values.
  std::string m_sReplySession;
  std::vector<std::string> m_vReplyChallenges;

  // The WebSocket frame being read.
  EWebSocketFrameState m_eFrameState = WSFS_NONE;
  unsigned char m_abyFrameHeader[MAX_WEBSOCKET_HEADER] = {};
  int32_t m_iHeaderGathered = 0;
  uint64_t m_ullPayloadLength = 0;
  uint64_t m_ullPayloadGathered = 0;
  unsigned char m_abyMask[4] = {};
  bool m_bSkipPayload = false;  // its buffer could not be had
  bool m_bDeviceIDsEnqueued = false;
  // A delayed answer is owed: later requests wait in the reader, so
  // answers keep request order.
  bool m_bRequestsHeld = false;
};

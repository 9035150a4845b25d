// CHttpFlvStreams: the "/stream/" paths of the HTTP front. "<identifier>.flv"
// answers one endless FLV response (the stream's tags follow until the
// reader closes; HEAD answers the header alone and starts nothing);
// "<identifier>.html" and "rtmp/<identifier>.html" are the player pages;
// anything else is declined. A query's "up" ("user,password") identifies
// the reader first.
//
// Threads: the reading thread of the connection, its conversation mutex
// held. No state of its own: the context's guest ID names its channel.
#pragma once

#include <string>

class CMessagingConnnectionContext;
class IHubWebAndChannels;
class CGuestMonitorChannelsMap;
class CRTSPServer;
class IStreamFrontServices;

class CHttpFlvStreams {
 public:
  // The status lines and headers of the stream's response.
  static constexpr const char* kStreamHeaderGet =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: video/x-flv\r\n"
      "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n\r\n";
  // A HEAD gets no body and keeps its connection.
  static constexpr const char* kStreamHeaderHead =
      "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n"
      "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n\r\n";

  // How a "/stream/" path splits: a player page (RTMP or HTTP-FLV), an FLV
  // stream, or nothing this front serves.
  enum EStreamPath : int { SP_DECLINED = 0, SP_FLV = 1, SP_PAGE = 2, SP_RTMP_PAGE = 3 };
  static EStreamPath ParseStreamPath(const std::string& sLowerPath, std::string& sIdentifier);
  // The 13 bytes of the FLV file header for the tracks.
  static void WriteFLVFileHeader(unsigned char* pOut, bool bVideo, bool bAudio);

  // All kept, not owned.
  CHttpFlvStreams(CGuestMonitorChannelsMap* pMap, IHubWebAndChannels* pHub, CRTSPServer* pAttach,
                  IStreamFrontServices* pServices)
      : m_pMap(pMap), m_pHub(pHub), m_pAttach(pAttach), m_pServices(pServices) {}
  CHttpFlvStreams(const CHttpFlvStreams&) = delete;
  CHttpFlvStreams& operator=(const CHttpFlvStreams&) = delete;

  // True when answered; false lets the dispatch go on (and end in 404).
  bool HandleHTTPStreamRequests(CMessagingConnnectionContext* pContext, const std::string& sLowerPath,
                                const std::string& sQuery, bool bSendBody);

 private:
  CGuestMonitorChannelsMap* const m_pMap;
  IHubWebAndChannels* const m_pHub;
  CRTSPServer* const m_pAttach;
  IStreamFrontServices* const m_pServices;
};

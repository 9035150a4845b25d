// The web and streaming front as the conversation readers use it: the HTTP
// and RTSP requests, the WebSocket cookie login and the RTMP messages a
// context reads are handed here, and the front answers them through the
// context's reply operations. The messaging hub carries the front and hands
// it out through IMessagingProtocolManagement::GetWebFront.
//
// Every call runs on the thread that reads the conversation, with the
// context's conversation mutex held; the request's headers are read back
// through the context's accessors only during the call.
#pragma once

#include <cstdint>

class CMessagingConnnectionContext;
struct SRTMPPacket;
struct SSocialNetwork1ConnectionParams;

class IWebStreamingFront {
 public:
  // ---- HTTP ----
  // A GET (bSendBody true) or HEAD (false) request for the path with its
  // query.
  virtual void HandleHttpGetQuery(CMessagingConnnectionContext* pContext, const char* szPath,
                                  bool bSendBody) = 0;
  // A POST whose body (null and 0 when there was none) has been read.
  virtual void HandleHttpPost(CMessagingConnnectionContext* pContext, const char* szPath,
                              const void* pBody, int iLength) = 0;
  // Whether a web extension takes a POST body above 4096 bytes for the path.
  virtual bool AcceptLargePostContent(CMessagingConnnectionContext* pContext, const char* szPath,
                                      long long llLength) = 0;
  // True when the session cookie is valid and its user is now logged in on
  // the connection as a monitoring user.
  virtual bool HandleCookieMonitorIdentification(CMessagingConnnectionContext* pContext,
                                                 const char* szCookieValue) = 0;
  // Sends the social-network service's start request on the unit's own
  // conversation with that service; false when nothing went.
  virtual bool SendSocialNetwork1WebRequest(CMessagingConnnectionContext* pContext,
                                            const SSocialNetwork1ConnectionParams* pParams) = 0;
  // The reply to the unit's own social-network web request.
  virtual void HandleSocialNetwork1WebReply(CMessagingConnnectionContext* pContext,
                                            const void* pContent, int iLength,
                                            const SSocialNetwork1ConnectionParams* pParams) = 0;

  // ---- RTSP (the subject is the request's path) ----
  virtual void HandleRTSPOptionsQuery(CMessagingConnnectionContext* pContext,
                                      const char* szSubject) = 0;
  virtual void HandleRTSPDescribeQuery(CMessagingConnnectionContext* pContext,
                                       const char* szSubject) = 0;
  virtual void HandleRTSPSetupQuery(CMessagingConnnectionContext* pContext, const char* szSubject,
                                    const char* szTransport) = 0;
  virtual void HandleRTSPPlayQuery(CMessagingConnnectionContext* pContext,
                                   const char* szSubject) = 0;
  virtual void HandleRTSPTearDownQuery(CMessagingConnnectionContext* pContext,
                                       const char* szSubject) = 0;
  virtual void HandleRTSPGetParameterQuery(CMessagingConnnectionContext* pContext,
                                           const char* szSubject) = 0;
  virtual void HandleRTSPSetParameterQuery(CMessagingConnnectionContext* pContext,
                                           const char* szSubject) = 0;
  // The unit's own conversation with an RTSP server is open: bind it to its
  // guest monitor channel and start pushing the stream; false when that
  // could not start.
  virtual bool HandleRTSPClientConnect(CMessagingConnnectionContext* pContext) = 0;
  // A reply of the RTSP server the unit pushes a stream to.
  virtual void HandleRTSPServerReply(CMessagingConnnectionContext* pContext, int iReplyCode,
                                     const char* szTransport) = 0;

  // ---- RTMP ----
  // The unit's own conversation with an RTMP server is open: bind it to its
  // guest monitor channel and start publishing; false when that could not
  // start.
  virtual bool HandleRTMPClientConnect(CMessagingConnnectionContext* pContext) = 0;
  // One complete RTMP message of a player or publisher.
  virtual void HandleRTMPPacket(CMessagingConnnectionContext* pContext,
                                SRTMPPacket* pMessage) = 0;

 protected:
  ~IWebStreamingFront() = default;
};

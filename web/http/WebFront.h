// CWebFront: the unit's HTTP front door on its messaging port. The
// connection reader hands it every GET, HEAD and POST (IWebStreamingFront);
// it identifies the user (Authorization header, session cookie, "username"
// and "password" parameters), offers the request to the registered web
// extensions, then to the built-in paths, and answers 404 otherwise. Pages
// that need a user and find none get the delayed challenge: a 401 one
// second later from the hub's sending scheduler. It also gives the storage
// pages their anti-forgery token (IStorageWebFront).
//
// Threads: the request calls run on the connection's reading thread with
// its conversation mutex held; the challenge job runs on the sending
// scheduler's thread and takes the conversation mutex itself. The front
// keeps no per-request state: the nonces and the cookies lock themselves;
// the hub keeps the failed identifications per address.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "messaging/connection/WebFront.h"
#include "recording/StorageManagementServices.h"
#include "web/http/HttpAuthorization.h"
#include "web/http/SessionCookies.h"
#include "web/http/WebExtensionsSet.h"
#include "web/http/WebPages.h"
#include "web/streaming/HttpFlvStreams.h"
#include "web/streaming/RTMPServing.h"
#include "web/streaming/RTSPServer.h"
#include "web/streaming/StreamPushes.h"
#include "web/streaming/StreamUsers.h"

class IHubWebAndChannels;

class CWebFront final : public IWebStreamingFront,
                        public IStorageWebFront,
                        public IWebRequestGuard,
                        public IRTSPUserCheck,
                        public IStreamFrontServices {
 public:
  static constexpr long long kChallengeDelay = 1000000LL;  // 1 s
  static constexpr const char* kChallengeLabel = "request authentication";

  // pHub: the hub (kept, not counted; it outlives the front's use by it).
  // pExtensions, pCookies: the hub's registry and sessions (counted). pPages:
  // the built-in pages (kept; null: CMissingWebPages). pClock: time (null:
  // the system's monotonic clock).
  // The hub's schedulers must have ended (their challenge jobs aborted)
  // before the front goes.
  // pGuests: the hub's guest monitor channels (kept; null: RTSP requests
  // get 404).
  CWebFront(IHubWebAndChannels* pHub, CWebServerExtensionsSet* pExtensions,
            CUserSessionCookiesMap* pCookies, IWebPages* pPages, ISchedulerClock* pClock,
            CGuestMonitorChannelsMap* pGuests = nullptr);
  ~CWebFront();
  CWebFront(const CWebFront&) = delete;
  CWebFront& operator=(const CWebFront&) = delete;

  // ---- IWebStreamingFront ----
  void HandleHttpGetQuery(CMessagingConnnectionContext* pContext, const char* szPath,
                          bool bSendBody) override;
  void HandleHttpPost(CMessagingConnnectionContext* pContext, const char* szPath, const void* pBody,
                      int iLength) override;
  bool AcceptLargePostContent(CMessagingConnnectionContext* pContext, const char* szPath,
                              long long llLength) override;
  bool HandleCookieMonitorIdentification(CMessagingConnnectionContext* pContext,
                                         const char* szCookieValue) override;
  // The social-network request and answer are the built-in pages'.
  bool SendSocialNetwork1WebRequest(CMessagingConnnectionContext* pContext,
                                    const SSocialNetwork1ConnectionParams* pParams) override {
    return m_pPages->SendSocialNetwork1WebRequest(pContext, pParams);
  }
  void HandleSocialNetwork1WebReply(CMessagingConnnectionContext* pContext, const void* pContent, int iLength,
                                    const SSocialNetwork1ConnectionParams* pParams) override {
    m_pPages->HandleSocialNetwork1WebReply(pContext, pContent, iLength, pParams);
  }
  // RTSP goes to the RTSP server; the RTMP serving and the pushes are not
  // in the tree: their messages are dropped.
  void HandleRTSPOptionsQuery(CMessagingConnnectionContext* pContext, const char*) override;
  void HandleRTSPDescribeQuery(CMessagingConnnectionContext* pContext, const char*) override;
  void HandleRTSPSetupQuery(CMessagingConnnectionContext* pContext, const char*,
                            const char*) override;
  void HandleRTSPPlayQuery(CMessagingConnnectionContext* pContext, const char*) override;
  void HandleRTSPTearDownQuery(CMessagingConnnectionContext* pContext, const char*) override;
  void HandleRTSPGetParameterQuery(CMessagingConnnectionContext* pContext, const char*) override;
  void HandleRTSPSetParameterQuery(CMessagingConnnectionContext* pContext, const char*) override;
  bool HandleRTSPClientConnect(CMessagingConnnectionContext* pContext) override;
  void HandleRTSPServerReply(CMessagingConnnectionContext* pContext, int iReplyCode,
                             const char* szTransport) override;
  // The unit's own RTMP connections are pushes to servers.
  bool HandleRTMPClientConnect(CMessagingConnnectionContext* pContext) override;
  // RTMP players go to the RTMP serving, servers' answers to the pushes.
  void HandleRTMPPacket(CMessagingConnnectionContext* pContext, SRTMPPacket* pMessage) override;

  // ---- IStreamFrontServices ----
  bool IdentifyStreamUser(CMessagingConnnectionContext* pContext, const std::string& sUser,
                          const std::string& sPassword) override {
    return IdentifyWithPassword(pContext, sUser, sPassword);
  }
  // The stream pages come from the built-in pages' "/stream/" row.
  bool SendStreamPage(CMessagingConnnectionContext* pContext, const std::string& sIdentifier, bool bRTMP,
                      bool bSendBody) override;

  // ---- IStorageWebFront ----
  std::string GetAntiForgeryToken(IWebServerExtContext* pContext) override;
  void** GetPrivateDataSlot(IWebServerExtContext* pContext, IWebServerExtension* pExtension) override;

  // ---- IWebRequestGuard ----
  bool IsAddressRefused(const std::string& sAddress) override;
  void NoteFailedIdentification(const std::string& sAddress) override;

  // ---- Identification (each on the reading thread, conversation mutex held) ----
  // The Authorization header with the method text ("GET" also for HEAD);
  // true when it identified a user. szTarget: the request target the
  // Digest uri must equal.
  bool CheckForUserAuthenticationHeader(CMessagingConnnectionContext* pContext,
                                        const char* szMethod, const std::string& sTarget) override;
  void CountRTSPRequest(CMessagingConnnectionContext* pContext) override { CountRequest(pContext); }
  bool CheckForUserIdentificationQueryParameters(CMessagingConnnectionContext* pContext,
                                                 const CURLParamsMap& params);
  bool CheckUserSessionCookie(CMessagingConnnectionContext* pContext);
  // The delayed challenge for the connection (by its index); false when it
  // could not be scheduled.
  bool ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext* pContext) override;
  // sPeer: the peer's "address:port" the challenge is for (empty: whoever
  // holds the index then).
  bool ScheduleRequestUserAuthenticationFromHttpClient(int iContextIndex, const std::string& sHost,
                                                       const std::string& sPeer = std::string());
  // Runs a challenge (the job's work), then serves the requests held
  // behind it: false when the connection is gone or its index went to
  // another peer.
  bool SendDelayedChallenge(int iContextIndex, const std::string& sHost, const std::string& sPeer);

  CDigestNonces& GetNonces() { return m_Nonces; }
  // Whether RTMP players and HTTP-FLV readers are served (the hub gave the
  // front its guest channels).
  bool ServesRTMPAndFlv() const { return m_pRTMP && m_pHttpFlv; }
  // The built-in pages the dispatch calls (CMissingWebPages when none were
  // given).
  IWebPages* GetPages() const { return m_pPages; }
  // The pushes to outside servers; null without guest channels.
  CStreamPushes* GetStreamPushes() { return m_pPushes.get(); }

 private:
  struct SDelayedAuthenticationTask;

  // The 401 for the connection's current request, sent now.
  bool SendChallengeNow(CMessagingConnnectionContext* pContext, const std::string& sHost);
  bool HasUser(CMessagingConnnectionContext* pContext);
  bool IdentifyWithPassword(CMessagingConnnectionContext* pContext, const std::string& sUser,
                            const std::string& sPassword);
  void CountRequest(CMessagingConnnectionContext* pContext);
  bool ServeBuiltInGet(CMessagingConnnectionContext* pContext, std::string& sPath,
                       const std::string& sLowerPath, const std::string& sQuery,
                       const CURLParamsMap& params, bool bSendBody);
  void SendDevicesSummary(CMessagingConnnectionContext* pContext, bool bSendBody);
  // The newest fixes of the devices the connection may see, as the map
  // page polls them; 404 without a location map.
  void SendDeviceLocations(CMessagingConnnectionContext* pContext, bool bSendBody);
  void SendThreadStacks(CMessagingConnnectionContext* pContext, bool bSendBody);

  IHubWebAndChannels* const m_pHub;
  CStickyPtr<CWebServerExtensionsSet> m_pExtensions;
  CStickyPtr<CUserSessionCookiesMap> m_pCookies;
  CMissingWebPages m_MissingPages;
  IWebPages* const m_pPages;
  CDigestNonces m_Nonces;
  std::unique_ptr<CRTSPServer> m_pRTSP;
  std::unique_ptr<CRTMPServing> m_pRTMP;
  std::unique_ptr<CHttpFlvStreams> m_pHttpFlv;
  std::unique_ptr<CStreamPushes> m_pPushes;
  unsigned char m_abyTokenKey[32] = {};
};

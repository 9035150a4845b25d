// CRTSPServer: the RTSP side of the unit's messaging port. The web front
// hands it the RTSP requests the connection reader parsed (OPTIONS,
// DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER); it
// attaches a guest monitor channel per connection ("/stream/<identifier>.sdp"),
// asks the device for the streams, answers DESCRIBE with the SDP once the
// distribution made it (503 after kDescribeTimeout without one), applies
// each SETUP's transport and starts and ends the flow of RTP.
//
// Threads: the requests run on the connection's reading thread with its
// conversation mutex held. The DESCRIBE answer (with the DESCRIBE's CSeq)
// is sent by a job on the hub's sending scheduler, which takes the
// conversation mutex itself, so the distribution thread never waits for a
// conversation. The server keeps
// no per-connection state: the context's guest ID names its channel.
#pragma once

#include <string>

#include "records/SharedEnumerations.h"

class CMessagingConnnectionContext;
class IHubWebAndChannels;
class CGuestMonitorChannel;
class CGuestMonitorChannelsMap;
class CStickyScope;

// The web front's identification as the RTSP requests use it.
class IRTSPUserCheck {
 public:
  // Counts the request on its connection (the first one tells the local
  // monitors a node connected).
  virtual void CountRTSPRequest(CMessagingConnnectionContext* pContext) = 0;
  // The Authorization header for the method and target; true when it
  // identified a user.
  virtual bool CheckForUserAuthenticationHeader(CMessagingConnnectionContext* pContext, const char* szMethod,
                                                const std::string& sTarget) = 0;
  // The delayed 401 challenge; false when it could not be scheduled.
  virtual bool ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext* pContext) = 0;

 protected:
  ~IRTSPUserCheck() = default;
};

class CRTSPServer {
 public:
  static constexpr long long kDescribeTimeout = 10000000LL;  // 10 s
  static constexpr long long kDescribePoll = 20000LL;        // 20 ms
  static constexpr int kServerPortFirst = 12655;
  static constexpr int kServerPortSecond = 12656;

  enum EAttachResult : int {
    GMA_ATTACHED = 0,
    GMA_NO_STREAM = 1,
    GMA_ACCESS_REFUSED = 2,
    GMA_NO_ROOM = 3,  // the channels' cap is reached
  };

  // pMap, pHub, pUsers: kept, not owned; they outlive the server's use.
  CRTSPServer(CGuestMonitorChannelsMap* pMap, IHubWebAndChannels* pHub, IRTSPUserCheck* pUsers)
      : m_pMap(pMap), m_pHub(pHub), m_pUsers(pUsers) {}
  CRTSPServer(const CRTSPServer&) = delete;
  CRTSPServer& operator=(const CRTSPServer&) = delete;

  // Each with the conversation mutex held.
  void HandleRTSPOptionsQuery(CMessagingConnnectionContext* pContext, const char* szPath);
  bool HandleRTSPDescribeQuery(CMessagingConnnectionContext* pContext, const char* szPath);
  void HandleRTSPSetupQuery(CMessagingConnnectionContext* pContext, const char* szPath, const char* szTransport);
  void HandleRTSPPlayQuery(CMessagingConnnectionContext* pContext, const char* szPath);
  void HandleRTSPTearDownQuery(CMessagingConnnectionContext* pContext, const char* szPath);
  void HandleRTSPGetParameterQuery(CMessagingConnnectionContext* pContext, const char* szPath);
  void HandleRTSPSetParameterQuery(CMessagingConnnectionContext* pContext, const char* szPath);

  // Makes and registers the channel of the identifier for the context;
  // the scope holds the caller's reference.
  EAttachResult AttachGuestMonitor(CMessagingConnnectionContext* pContext, const std::string& sIdentifier,
                                   CGuestMonitorChannel*& pChannel, CStickyScope& scope);
  // The status code of a SETUP for the track with that Transport entry
  // (the first of the list); sReason its text, sEcho the entry echoed.
  int ApplyRTSPTrackParams(CMessagingConnnectionContext* pContext, CGuestMonitorChannel* pChannel, int iTrackID,
                           const std::string& sTransport, std::string& sReason, std::string& sEcho);
  // ";seq=N;rtptime=T" of the track's next packet; false without a stream.
  bool AppendRTSPPlaybackTrackInformation(CGuestMonitorChannel* pChannel, ESourceChannelType eType,
                                          std::string& sText);

  // The DESCRIBE job's step: true when it is done (answered, or the
  // connection or channel gone).
  bool AnswerDescribe(int iContextIndex, const std::string& sPeer, int iChannelID, int iCSeq,
                      long long llDeadline);

 private:
  struct SDescribeTask;
  // Ends the context's current session (its channel and streams).
  void EndSession(CMessagingConnnectionContext* pContext);
  // The start of a request on a session (wszMethod, "setup" or "play";
  // the caller has asserted the conversation mutex): counted, and the
  // channel of the context's session, held by scope; null once logged and
  // answered 454.
  CGuestMonitorChannel* StartSessionRequest(CMessagingConnnectionContext* pContext, CStickyScope& scope,
                                            const wchar_t* wszMethod);
  long long Now();

  CGuestMonitorChannelsMap* const m_pMap;
  IHubWebAndChannels* const m_pHub;
  IRTSPUserCheck* const m_pUsers;
};

// The client side of an RTSP push: ANNOUNCE with the session description,
// SETUP per track (audio as track 1, video as track 2), RECORD. It makes
// the request texts and reads the server's replies; the push's connection
// sends them. The SETUP answer's Session goes into later requests; a 401
// is answered once, with Digest when the server offers it and Basic only
// when that is its sole scheme, and that scheme stays for later requests.
//
// Not locked: the push that owns it calls it under its own lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "records/SharedEnumerations.h"

class CRTSPPushDialogue {
 public:
  enum EStage : int {
    RCS_NOTHING_SENT = 0,
    RCS_ANNOUNCE_SENT = 1,
    RCS_VIDEO_SETUP_SENT = 2,
    RCS_AUDIO_SETUP_SENT = 3,
    RCS_RECORD_SENT = 4,
    RCS_RECORDING = 5,
    RCS_ANNOUNCE_REFUSED = 6,
    RCS_RECORD_REFUSED = 7,
  };
  enum EReplyResult : int {
    RRR_IGNORED = 0,   // not the answer to the request outstanding
    RRR_REQUEST = 1,   // sRequest holds the next request
    RRR_RECORDING = 2, // RECORD accepted: the media may flow
    RRR_FAILED = 3,    // the dialogue ended (a refusal, or credentials refused)
  };
  struct SReply {
    int m_iCode = 0;
    int m_iCSeq = 0;                          // 0 when the reply had none
    std::string m_sSession;                   // the header's value as sent
    std::vector<std::string> m_vAuthenticate; // each WWW-Authenticate value
    std::string m_sTransport;
  };
  struct SSetup {
    std::string m_sStreamName;  // the address without its user part
    bool m_bAudio = false;
    bool m_bVideo = false;
    ETransportLayerProtocol m_eProtocol = TLP_TCP;
    // Over UDP: the even local ports the tracks' senders are bound to.
    int m_iAudioClientPort = 0;
    int m_iVideoClientPort = 0;
    std::string m_sUser;      // none: no credentials are offered
    std::string m_sPassword;  // kept for the answers to the server's challenge only
  };
  // The whole "Authorization: ...\r\n" line answering a Digest challenge for
  // the method and target; false when it cannot be made.
  using FnDigest = std::function<bool(const std::string& sChallenge, const char* szMethod,
                                      const std::string& sTarget, const std::string& sUser,
                                      const std::string& sPassword, std::string& sLine)>;

  explicit CRTSPPushDialogue(FnDigest fnDigest) : m_fnDigest(std::move(fnDigest)) {}
  ~CRTSPPushDialogue();
  CRTSPPushDialogue(const CRTSPPushDialogue&) = delete;
  CRTSPPushDialogue& operator=(const CRTSPPushDialogue&) = delete;

  // Starts over (a new connection): nothing sent, no session, no scheme.
  void Reset(const SSetup& setup);
  // The ANNOUNCE of the description, without credentials; empty when it
  // was already sent.
  std::string MakeAnnounce(const std::string& sSDP);
  // The server's reply; sRequest is the next request for RRR_REQUEST.
  EReplyResult HandleReply(const SReply& reply, std::string& sRequest);

  EStage GetStage() const { return m_eStage; }
  std::string GetSession() const { return m_sSession; }
  bool HasTrack(ESourceChannelType eType) const { return eType == SCT_AUDIO ? m_Setup.m_bAudio : m_Setup.m_bVideo; }
  // The Transport the server answered the track's SETUP with.
  std::string GetTrackTransport(ESourceChannelType eType) const {
    return eType == SCT_AUDIO ? m_sAudioTransport : m_sVideoTransport;
  }

 private:
  enum EAuthScheme : int { AS_NONE = 0, AS_BASIC = 1, AS_DIGEST = 2 };
  // The request of the stage with the CSeq, the session and the scheme.
  std::string MakeRequest(EStage eStage);
  std::string MakeSetup(int iTrack);
  std::string Authorization(const char* szMethod, const std::string& sTarget);
  EReplyResult Next(EStage eFrom, std::string& sRequest);
  bool TakeChallenge(const std::vector<std::string>& vChallenges);

  const FnDigest m_fnDigest;
  SSetup m_Setup;
  EStage m_eStage = RCS_NOTHING_SENT;
  int m_iCSeq = 0;
  std::string m_sSDP;
  std::string m_sSession;
  std::string m_sAudioTransport;
  std::string m_sVideoTransport;
  EAuthScheme m_eScheme = AS_NONE;
  std::string m_sChallenge;
  bool m_bAnsweredChallenge = false;  // the outstanding request carries credentials
};

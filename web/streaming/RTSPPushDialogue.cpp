// The client side of an RTSP push (see RTSPPushDialogue.h).
#include "web/streaming/RTSPPushDialogue.h"

#include <algorithm>
#include <cctype>

#include "core/TextConversion.h"

namespace {

// Writes the requests of an RTSP push and decides from each reply what comes next; sending and
// receiving are left to the caller. After Reset, MakeAnnounce gives the first request, and
// HandleReply turns replies into the next one through Next and MakeRequest: ANNOUNCE, a SETUP per
// track, RECORD. The stage names the request awaiting its reply, and the CSeq ties the two
// together. A 401 can set the scheme and challenge, from which Authorization makes the header line
// of this and later requests.
bool HasControlCharacter(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// szScheme must be lower case, as just the value's side is lowered. Leading blanks are skipped and
// the scheme must end at a blank or the end of the value: "Digest realm=..." matches "digest",
// "Digests" does not.
bool StartsWithScheme(const std::string& sValue, const char* szScheme) {
  size_t n = 0;
  while (n < sValue.size() && sValue[n] == ' ') ++n;
  size_t k = 0;
  for (; szScheme[k]; ++k, ++n)
    if (n >= sValue.size() || std::tolower(static_cast<unsigned char>(sValue[n])) != szScheme[k]) return false;
  return n == sValue.size() || sValue[n] == ' ';
}

// The session id of a Session value: up to ";" (the timeout), without
// blanks; empty when it holds anything a header line must not carry.
std::string SessionID(const std::string& sValue) {
  // Without a ";" find gives npos and substr takes the whole value. "12AB;timeout=60" gives
  // "12AB".
  std::string sID = sValue.substr(0, sValue.find(';'));
  sID.erase(std::remove(sID.begin(), sID.end(), ' '), sID.end());
  for (char c : sID)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return std::string();
  return sID;
}

// Overwrites the characters first, because clear() alone just sets the length and leaves them in
// the buffer.
void Wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

CRTSPPushDialogue::~CRTSPPushDialogue() { Wipe(m_Setup.m_sPassword); }

void CRTSPPushDialogue::Reset(const SSetup& setup) {
  // Wiped before the assignment, which could otherwise release or partly keep the buffer with the
  // old password.
  Wipe(m_Setup.m_sPassword);
  m_Setup = setup;
  m_eStage = RCS_NOTHING_SENT;
  m_iCSeq = 0;
  m_sSDP.clear();
  m_sSession.clear();
  m_sAudioTransport.clear();
  m_sVideoTransport.clear();
  m_eScheme = AS_NONE;
  m_sChallenge.clear();
  m_bAnsweredChallenge = false;
}

// Works once per Reset; at a later stage it returns an empty string and changes nothing. The SDP
// is kept because a 401 makes the ANNOUNCE go out again.
std::string CRTSPPushDialogue::MakeAnnounce(const std::string& sSDP) {
  if (m_eStage != RCS_NOTHING_SENT) return std::string();
  m_sSDP = sSDP;
  m_eStage = RCS_ANNOUNCE_SENT;
  return MakeRequest(m_eStage);
}

std::string CRTSPPushDialogue::Authorization(const char* szMethod, const std::string& sTarget) {
  if (m_eScheme == AS_BASIC) {
    const std::string sPair = m_Setup.m_sUser + ":" + m_Setup.m_sPassword;
    // Base64 makes 4 characters of each 3 bytes begun, plus one for a terminator: a pair of 5
    // bytes needs 8 + 1 = 9. The resize below cuts to the length reported, or to nothing on a
    // negative result.
    std::string sCoded(((sPair.size() + 2) / 3) * 4 + 1, '\0');
    const int iCoded = mu::base64_encode(sPair.data(), static_cast<int>(sPair.size()), &sCoded[0],
                                         static_cast<int>(sCoded.size()));
    sCoded.resize(static_cast<size_t>(std::max(iCoded, 0)));
    return "Authorization: Basic " + sCoded + "\r\n";
  }
  std::string sLine;
  // Method and target go into a digest response, so the line is made anew for each request. If the
  // function fails, the request goes out without an Authorization line.
  if (m_eScheme == AS_DIGEST && m_fnDigest &&
      m_fnDigest(m_sChallenge, szMethod, sTarget, m_Setup.m_sUser, m_Setup.m_sPassword, sLine))
    return sLine;
  return std::string();
}

// Called through MakeRequest, which has already raised m_iCSeq. Track 1 is audio and track 2
// video.
std::string CRTSPPushDialogue::MakeSetup(int iTrack) {
  const std::string sTarget = m_Setup.m_sStreamName + "/trackID=" + std::to_string(iTrack);
  std::string sText = "SETUP " + sTarget + " RTSP/1.0\r\nCSeq: " + std::to_string(m_iCSeq) + "\r\n";
  // The first SETUP carries no session: the server makes one.
  if (!m_sSession.empty()) sText += "Session: " + m_sSession + "\r\n";
  sText += Authorization("SETUP", sTarget);
  if (m_Setup.m_eProtocol == TLP_UDP) {
    // RTP uses the given port and RTCP the next one: 5004 is announced as 5004-5005.
    const int iPort = iTrack == 1 ? m_Setup.m_iAudioClientPort : m_Setup.m_iVideoClientPort;
    sText += "Transport: RTP/AVP/UDP;unicast;client_port=" + std::to_string(iPort) + "-" +
             std::to_string(iPort + 1) + ";mode=record\r\n\r\n";
  } else {
    // Each track takes two channels on the connection, RTP then RTCP: audio 2-3, video 4-5.
    sText += "Transport: RTP/AVP/TCP;interleaved=" + std::to_string(2 * iTrack) + "-" +
             std::to_string(2 * iTrack + 1) + ";mode=record\r\n\r\n";
  }
  return sText;
}

std::string CRTSPPushDialogue::MakeRequest(EStage eStage) {
  // A repeated request gets a new number too, so a late reply to the first attempt no longer
  // matches in HandleReply.
  ++m_iCSeq;
  const std::string sCSeq = "CSeq: " + std::to_string(m_iCSeq) + "\r\n";
  const std::string& sName = m_Setup.m_sStreamName;
  switch (eStage) {
    case RCS_ANNOUNCE_SENT:
      return "ANNOUNCE " + sName + " RTSP/1.0\r\n" + sCSeq + Authorization("ANNOUNCE", sName) +
             "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(m_sSDP.size()) + "\r\n\r\n" +
             m_sSDP;
    case RCS_AUDIO_SETUP_SENT:
      return MakeSetup(1);
    case RCS_VIDEO_SETUP_SENT:
      return MakeSetup(2);
    case RCS_RECORD_SENT:
      return "RECORD " + sName + " RTSP/1.0\r\n" + sCSeq +
             (m_sSession.empty() ? std::string() : "Session: " + m_sSession + "\r\n") +
             Authorization("RECORD", sName) + "\r\n";
    default:
      return std::string();
  }
}

// On false, scheme and challenge stay as they were, and HandleReply treats the 401 as a refusal.
bool CRTSPPushDialogue::TakeChallenge(const std::vector<std::string>& vChallenges) {
  if (m_Setup.m_sUser.empty() || vChallenges.empty()) return false;
  // The challenge's realm and nonce go back in our own header line.
  for (const std::string& sValue : vChallenges)
    if (HasControlCharacter(sValue)) return false;
  for (const std::string& sValue : vChallenges)
    if (m_fnDigest && StartsWithScheme(sValue, "digest")) {
      m_eScheme = AS_DIGEST;
      m_sChallenge = sValue;
      return true;
    }
  // Basic goes in the clear: only to a server that offers nothing else.
  for (const std::string& sValue : vChallenges)
    if (!StartsWithScheme(sValue, "basic")) return false;
  // Reached when the whole list is Basic. A Digest offer with no digest function set fails the
  // loop above, so it does not fall back to Basic.
  m_eScheme = AS_BASIC;
  m_sChallenge.clear();
  return true;
}

// With both tracks the order is ANNOUNCE, audio SETUP, video SETUP, RECORD; with audio alone the
// video step is skipped. Excluding RCS_VIDEO_SETUP_SENT in the second test keeps the video SETUP
// from being sent twice.
CRTSPPushDialogue::EReplyResult CRTSPPushDialogue::Next(EStage eFrom, std::string& sRequest) {
  if (eFrom == RCS_ANNOUNCE_SENT && m_Setup.m_bAudio)
    m_eStage = RCS_AUDIO_SETUP_SENT;
  else if (eFrom != RCS_VIDEO_SETUP_SENT && m_Setup.m_bVideo)
    m_eStage = RCS_VIDEO_SETUP_SENT;
  else
    m_eStage = RCS_RECORD_SENT;
  sRequest = MakeRequest(m_eStage);
  return RRR_REQUEST;
}

CRTSPPushDialogue::EReplyResult CRTSPPushDialogue::HandleReply(const SReply& reply, std::string& sRequest) {
  sRequest.clear();
  // Relies on the order of the enum: the stages that await a reply must lie between these two.
  if (m_eStage < RCS_ANNOUNCE_SENT || m_eStage > RCS_RECORD_SENT) return RRR_IGNORED;
  // A CSeq of 0 is let through as belonging to the current request; another number must match it.
  if (reply.m_iCSeq != 0 && reply.m_iCSeq != m_iCSeq) return RRR_IGNORED;
  if (reply.m_iCode == 401 && !m_bAnsweredChallenge && TakeChallenge(reply.m_vAuthenticate)) {
    // The same request again, once, with the credentials.
    m_bAnsweredChallenge = true;
    sRequest = MakeRequest(m_eStage);
    return RRR_REQUEST;
  }
  // Cleared by a reply that is not answered with credentials, so the next request may meet a fresh
  // challenge. A second 401 in a row falls through to here and counts as a refusal.
  m_bAnsweredChallenge = false;
  const bool bOK = reply.m_iCode == 200;
  switch (m_eStage) {
    case RCS_ANNOUNCE_SENT:
      if (!bOK) {
        m_eStage = RCS_ANNOUNCE_REFUSED;
        return RRR_FAILED;
      }
      return Next(RCS_ANNOUNCE_SENT, sRequest);
    case RCS_AUDIO_SETUP_SENT:
    case RCS_VIDEO_SETUP_SENT: {
      const bool bAudio = m_eStage == RCS_AUDIO_SETUP_SENT;
      if (bOK) {
        const std::string sSession = SessionID(reply.m_sSession);
        // A reply without a usable session ID keeps the one from an earlier SETUP.
        if (!sSession.empty()) m_sSession = sSession;
        (bAudio ? m_sAudioTransport : m_sVideoTransport) = reply.m_sTransport;
      } else {
        // A refused SETUP drops only its track.
        (bAudio ? m_Setup.m_bAudio : m_Setup.m_bVideo) = false;
      }
      // The stage goes in by value, so Next can compare it while setting m_eStage.
      return Next(m_eStage, sRequest);
    }
    case RCS_RECORD_SENT:
      m_eStage = bOK ? RCS_RECORDING : RCS_RECORD_REFUSED;
      return bOK ? RRR_RECORDING : RRR_FAILED;
    default:
      return RRR_IGNORED;
  }
}

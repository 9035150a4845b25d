// The RTSP kind of the receiver: one thread that opens the two RTP
// listeners, talks RTSP/1.0 over one TCP connection (OPTIONS, DESCRIBE,
// SETUP per wanted medium, PLAY, keep-alives, TEARDOWN), answers Basic and
// Digest challenges and announces the media to the board.

#include "core/FunctionState.h"
#include "core/Sticky.h"
#include "core/TextLogger.h"
#include "web/http/HttpClient.h"
#include "web/receivers/MediaSessionDescription.h"
#include "web/receivers/MediaStreamReceiver.h"
#include "web/receivers/ReceiverText.h"

namespace {

constexpr unsigned long kRequestWaitMs = 10000;
constexpr unsigned long kRetryWaitMs = 1000;
constexpr unsigned long kKeepAliveMs = 20000;
constexpr int kMaxDescriptionBytes = 64 * 1024;

// A DESCRIBE body, refused past its bound.
struct CDescriptionWriter : msr::CBoundedBody {
  CDescriptionWriter() : CBoundedBody(kMaxDescriptionBytes) {}
};

}  // namespace

// ---- Requests ---------------------------------------------------------------------------------

long long CMediaStreamReceiver::SendRequest(CHttpClient& client, const char* szMethod,
                                            const std::string& sURL,
                                            const std::string& sExtraLines,
                                            bool bTakeSessionOn454, IFileWriter* pBody) {
  // The name serves the messages only; a method not listed, such as GET_PARAMETER, gets the last
  // one.
  const std::string sMethod = szMethod;
  const char* szName = sMethod == "OPTIONS"    ? "Options"
                       : sMethod == "DESCRIBE" ? "Describe"
                       : sMethod == "SETUP"    ? "Setup"
                       : sMethod == "PLAY"     ? "Play"
                       : sMethod == "TEARDOWN" ? "Teardown"
                                               : "Get Parameter";
  // Keep-alives carry the session too: without RTCP it is what keeps the
  // server from reclaiming it.
  const bool bSessionLine = sMethod != "DESCRIBE";
  const std::string sAgent = "VRX";
  long long llResult = -1;
  // The second attempt is the one retry, shared by a 454 and a 401 reply. The text is built inside
  // the loop so that the retry carries what the first reply taught: a PLAY refused with 401 goes
  // out again with the Authorization line and the next CSeq.
  for (int iAttempt = 0; iAttempt < 2; ++iAttempt) {
    std::string sSession;
    if (bSessionLine && !m_sSession.empty()) sSession = "Session: " + m_sSession + "\r\n";
    std::string sAuthorization;
    if (m_bChallengeReceived)
      (void)m_Authorization.GetAuthenticationHeader(szMethod, m_sPassword, sAuthorization);
    // sExtraLines and sSession must each be empty or end in a line break, since the final one here
    // is the empty line that closes the request.
    std::string sText = sMethod + " " + sURL + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_iCSeq) +
                        "\r\nUser-Agent: " + sAgent + "\r\n" + sExtraLines + sSession +
                        sAuthorization + "\r\n";
    // A refused first attempt may have left a body behind, which must not run into the second. The
    // cast requires that a caller passing pBody passes a CDescriptionWriter.
    if (pBody) static_cast<CDescriptionWriter*>(pBody)->m_sData.clear();
    llResult = client.Request(sText.data(), static_cast<int>(sText.size()), pBody, kRequestWaitMs);
    if (llResult == -454) {
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP %s session not found error. Session=%s.",
                      szName, m_sSession.c_str());
      if (iAttempt == 1) return llResult;
      // With the flag set, the session is taken from the refusing reply, or cleared if it names
      // none. OPTIONS and GET_PARAMETER pass false, so they repeat the request with the session
      // unchanged.
      if (bTakeSessionOn454) ExtractSessionFromRTSPClient(client);
      continue;
    }
    if (llResult == -401) {
      if (iAttempt == 1) {
        LogTextMessageF(m_pLogger, IBaseLogger::Warning,
                        "RTSP %s authentication error - check username and password.", szName);
        return llResult;
      }
      // Without a challenge that can be answered, a retry would be refused in the same way, so the
      // -401 goes to the caller.
      if (!HandleAuthorizationRequest(client)) return llResult;
      continue;
    }
    return llResult;
  }
  return llResult;
}

// Turns the 401 reply still held by the client into the state that SendRequest builds its
// Authorization line from. A true return means that the request is worth sending once more.
bool CMediaStreamReceiver::HandleAuthorizationRequest(CHttpClient& client) {
  FUNC_STATE_ENTRY("MSR::HAuR");
  std::string sValue;
  if (!client.GetHeaderValue("WWW-Authenticate", sValue)) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Missing WWW-authenticate header");
    return false;
  }
  if (!msr::IsUsableChallenge(sValue)) {
    // The refused value is kept out of the log; a fixed text stands in its place.
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Unrecognized WWW-authenticate header: %s",
                    "(control characters)");
    return false;
  }
  m_bChallengeReceived = true;
  m_Authorization.Reset();
  m_Authorization.Parse(sValue);
  // The user name and the fallback URI are filled in after Reset and Parse, so they complete the
  // new challenge rather than being overwritten by it.
  if (m_Authorization.m_sURI.empty()) m_Authorization.m_sURI = m_Address.m_sPublicAddress;
  m_Authorization.m_sUserName = m_sUserName;
  if (m_Authorization.m_eType != HAT_BASIC && m_Authorization.m_eType != HAT_DIGEST) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Unrecognized WWW-authenticate header: %s",
                    sValue.c_str());
    return false;
  }
  return true;
}

// A missing header clears the session, and the next request then goes out without a Session line.
// Setup and the 454 retry use this; Play reads the header itself because it must not clear.
void CMediaStreamReceiver::ExtractSessionFromRTSPClient(CHttpClient& client) {
  std::string sValue;
  if (client.GetHeaderValue("Session", sValue))
    m_sSession = msr::SessionFromHeader(sValue);
  else
    m_sSession.clear();
}

long long CMediaStreamReceiver::Options(CHttpClient& client, SRTSPOptions& options) {
  FUNC_STATE_ENTRY("MSR::Opts");
  LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Options address=%s", m_Address.m_sHost.c_str());
  const long long llResult =
      SendRequest(client, "OPTIONS", m_Address.m_sPublicAddress, "", false, nullptr);
  if (llResult < 0) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Options result: %lld", llResult);
    return llResult;
  }
  std::string sPublic;
  // Cleared only after a good reply, so a failed request leaves the earlier options in place. A
  // reply without a Public header leaves them as Clear set them.
  options.Clear();
  if (client.GetHeaderValue("Public", sPublic)) options.ParseOptionsPublicResult(sPublic);
  return llResult;
}

// On success sBase holds the address for PLAY and TEARDOWN, and the control addresses in the
// description are ready for SETUP. On failure the description has been cleared and the caller must
// not go on with it.
bool CMediaStreamReceiver::Describe(CHttpClient& client, SMediaSessionDescription& description,
                                    std::string& sBase) {
  FUNC_STATE_ENTRY("MSR::Desc");
  LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Describe address=%s", m_Address.m_sHost.c_str());
  CDescriptionWriter body;
  const long long llResult = SendRequest(client, "DESCRIBE", m_Address.m_sPublicAddress,
                                         "Accept: application/sdp\r\n", true, &body);
  description.Clear();
  // Zero is a failure here, unlike in the other requests, because there is no description to
  // parse.
  if (llResult <= 0) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Describe result: %lld", llResult);
    return false;
  }
  if (!client.GetHeaderValue("Content-Base", sBase) || sBase.empty())
    sBase = m_Address.m_sPublicAddress;
  sBase = msr::WithoutUserPart(sBase);
  description.ParseSDP(body.m_sData.data(), static_cast<int>(body.m_sData.size()));
  // Two forms of the base are needed: the prefix must end in a slash so that relative control
  // names can be joined to it, while sBase loses one for the requests. A base ending in "cam/"
  // gives the prefix "cam/" and the base "cam"; one ending in "cam" gives the same pair.
  std::string sPrefix = sBase;
  if (sPrefix.empty() || sPrefix.back() != '/') sPrefix += '/';
  description.ApplyContentBasePrefix(sPrefix);
  if (!sBase.empty() && sBase.back() == '/') sBase.pop_back();
  return true;
}

bool CMediaStreamReceiver::Setup(CHttpClient& client, const std::string& sURL, int iPort, bool bVideo) {
  FUNC_STATE_ENTRY("MSR::Setup");
  // The transport line names a pair of ports, the listener's and the next one up: 5004 becomes
  // 5004-5005.
  const std::string sTransport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(iPort) +
                                 "-" + std::to_string(iPort + 1) + "\r\n";
  const long long llResult =
      SendRequest(client, "SETUP", msr::WithoutUserPart(sURL), sTransport, true, nullptr);
  if (llResult < 0) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Setup result: %lld", llResult);
    return false;
  }
  // The session that the first SETUP returns goes out with the second, so that both media join one
  // session.
  ExtractSessionFromRTSPClient(client);
  std::string sValue;
  if (client.GetHeaderValue("Transport", sValue)) {
    const std::string sSource = msr::SourceFromTransport(sValue);
    // The server may send its packets from another address than the one that answers RTSP; such a
    // source has to be allowed as well.
    if (!sSource.empty()) AddAllowedSender(sSource);
  }
  return true;
}

bool CMediaStreamReceiver::Play(CHttpClient& client, const std::string& sBase) {
  FUNC_STATE_ENTRY("MSR::Play");
  // The request names the base, not a single medium, so one PLAY starts the media that were set
  // up.
  const long long llResult = SendRequest(client, "PLAY", sBase, "", true, nullptr);
  if (llResult < 0) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Play result: %lld", llResult);
    return false;
  }
  // A reply without Session keeps the set-up's: the keep-alives need it.
  std::string sValue;
  if (client.GetHeaderValue("Session", sValue)) m_sSession = msr::SessionFromHeader(sValue);
  return true;
}

bool CMediaStreamReceiver::Teardown(CHttpClient& client, const std::string& sBase) {
  FUNC_STATE_ENTRY("MSR::TD");
  const long long llResult = SendRequest(client, "TEARDOWN", sBase, "", true, nullptr);
  if (llResult < 0) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Teardown result: %lld", llResult);
    return false;
  }
  // Only an accepted teardown forgets the session; the next SETUP then goes out without one and
  // asks for a new one.
  m_sSession.clear();
  return true;
}

long long CMediaStreamReceiver::GetParameter(CHttpClient& client) {
  FUNC_STATE_ENTRY("MSR::Opts");
  LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Get Parameter address=%s",
                  m_Address.m_sHost.c_str());
  const long long llResult = SendRequest(client, "GET_PARAMETER", m_Address.m_sPublicAddress,
                                         "Content-Length: 0\r\n", false, nullptr);
  // SendRequest, or the challenge handling it calls, has already logged the -454 and -401 cases.
  if (llResult < 0 && llResult != -454 && llResult != -401)
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Get Parameter result: %lld", llResult);
  return llResult;
}

// ---- Media set-up -----------------------------------------------------------------------------

void CMediaStreamReceiver::LoadMediaParameters(const SMediaSessionDescription& description) {
  const bool bVideo = (m_uWantedMedia & MSC_VIDEO) && description.m_bHasVideo;
  const bool bAudio = (m_uWantedMedia & MSC_AUDIO) && description.m_bHasAudio;
  // A medium that is not wanted or not described stays undefined, and no depacketizer is prepared
  // for it below.
  const EMediaCodec eVideo =
      bVideo ? msr::GetRTPCodecFromName(description.m_sVideoEncodingName) : MEDIA_CODEC_UNDEFINED;
  const EMediaCodec eAudio =
      bAudio ? msr::GetRTPCodecFromName(description.m_sAudioEncodingName) : MEDIA_CODEC_UNDEFINED;
  // The target is used only when a depacketizer is made; one kept from an earlier description goes
  // on with the target it was built with.
  CRTPReceiver target;
  target.m_iIndex = m_iIndex;
  target.m_pLogger = m_pLogger;
  target.m_pSink = m_pSink;
  // The codecs and the depacketizers change under one lock, so code that holds it does not see a
  // new codec beside old parameter sets.
  CMutexProtection lock(m_mtxMedia);
  m_eVideoCodec = eVideo;
  m_eAudioCodec = eAudio;
  if (eVideo == MEDIA_CODEC_H264) {
    if (!m_pH264)
      m_pH264.reset(new CH264RTPStreamReceiver(target));
    else
      m_pH264->Reset();
    // Reset keeps the stored sets, so both are loaded here each time; an empty one wipes what the
    // previous description gave.
    m_pH264->SetSPS(description.m_vSPS);
    m_pH264->SetPPS(description.m_vPPS);
  }
  if (eAudio == MEDIA_CODEC_AAC) {
    // No reset is needed: apart from the config this depacketizer carries nothing over from packet
    // to packet. A config that is not two bytes long leaves the earlier one in use.
    if (!m_pAAC) m_pAAC.reset(new CAACRTPReceiver(target));
    m_pAAC->SetConfig(description.m_vAACConfig);
  }
}

// ---- The thread -------------------------------------------------------------------------------

void CMediaStreamReceiver::RunRTSPPeriod(CHttpClient& client) {
  // Runs one streaming period, from connecting to the last keep-alive. Failed steps start the
  // outer loop again, on the same connection if it is still up. A return may leave the connection
  // open: RTSPThreadMain tests for that and does the TEARDOWN and the disconnect.
  SRTSPOptions options;
  SMediaSessionDescription description;
  std::string sBase;
  bool bTeardownFirst = false;
  for (;;) {
    // Set after a failed set-up: one medium may have been accepted before the other was refused,
    // and the server should let go of it before a new attempt.
    if (bTeardownFirst) {
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Teardown address=%s", sBase.c_str());
      (void)Teardown(client, sBase);
      bTeardownFirst = false;
    }
    m_iVideoPacketsCount.store(0);
    m_iAudioPacketsCount.store(0);
    if (!client.IsConnected()) {
      // A session belongs to the connection that is gone; the first request on the new one must
      // not name it.
      m_sSession.clear();
      for (;;) {
        // The hook runs before each connection attempt, and a false from it counts as a failed
        // attempt: the loop waits and tries again.
        if ((this->*m_pfnEnableHook)() &&
            client.Connect(m_pProvider, nullptr, nullptr, m_Address.m_sHost.c_str(), m_Address.m_iPort))
          break;
        if (!IsStreamingWanted()) return;
        if (WaitForStop(kRetryWaitMs)) return;
        NotifyAvailability(false);
      }
      // The host's addresses are set before any SETUP, as Setup may add the source that the server
      // names.
      SetAllowedSenders(msr::ResolveHostAddresses(m_Address.m_sHost));
    }
    if (!IsStreamingWanted()) return;
    // Stays true unless OPTIONS, the check for DESCRIBE support and DESCRIBE itself all succeed,
    // in that order.
    bool bRetry = true;
    if (Options(client, options) < 0) {
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to get RTSP options.");
    } else if (!options.m_bDescribe) {
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "No support to describe a stream.");
    } else if (!Describe(client, description, sBase)) {
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to get an SDP description.");
    } else {
      bRetry = false;
    }
    if (!bRetry) {
      description.PrintInfo(m_pLogger, IBaseLogger::Warning);
      LoadMediaParameters(description);
      // A medium without its own control is the presentation itself.
      const std::string sVideoURL =
          description.m_sVideoControlURL.empty() ? sBase : description.m_sVideoControlURL;
      const std::string sAudioURL =
          description.m_sAudioControlURL.empty() ? sBase : description.m_sAudioControlURL;
      // Once set, this skips the remaining set-up steps and announcements: a refused video SETUP
      // means that audio is not tried.
      bool bSetupFailed = false;
      if (m_uWantedMedia & MSC_VIDEO) {
        // A wanted medium that the description lacks is still announced to the sink, with this
        // undefined codec and without a SETUP.
        EMediaCodec eCodec = MEDIA_CODEC_UNDEFINED;
        if (description.m_bHasVideo) {
          eCodec = msr::GetRTPCodecFromName(description.m_sVideoEncodingName);
          if (eCodec != MEDIA_CODEC_H264)
            LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Unidentified video codec: %s",
                            description.m_sVideoEncodingName.c_str());
          LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Setup video object=%s",
                          sVideoURL.c_str());
          if (!Setup(client, sVideoURL, m_iVideoRTPPort.load(), true)) {
            LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to setup a video stream.");
            bSetupFailed = true;
          }
        }
        // The sink learns the format after SETUP is accepted and before PLAY, so it knows the
        // format before frames are asked for.
        if (!bSetupFailed && m_pSink)
          m_pSink->HandleVideoStreamAttributes(m_iIndex, eCodec, description.m_iWidth,
                                               description.m_iHeight,
                                               description.m_iVideoBandwidth * 1000,
                                               description.m_iFrameRate);
      }
      if (!bSetupFailed && (m_uWantedMedia & MSC_AUDIO)) {
        EMediaCodec eCodec = MEDIA_CODEC_UNDEFINED;
        int iSampleSize = 0;
        if (description.m_bHasAudio) {
          eCodec = msr::GetRTPCodecFromName(description.m_sAudioEncodingName);
          const int iRateChannels = description.m_iSampleRate * description.m_iChannels;
          switch (eCodec) {
            case MEDIA_CODEC_AAC:
              iSampleSize = 2;
              break;
            case MEDIA_CODEC_PCM:
            case MEDIA_CODEC_PCMU:
            case MEDIA_CODEC_PCMA:
              // Bits per second over samples per second gives bits per sample, and the shift makes
              // bytes: 64 at 8000 Hz mono is 64000 / 8000 = 8 bits, so 1. A missing rate or
              // channel count would divide by zero and gives 1 instead.
              iSampleSize =
                  iRateChannels > 0 ? (description.m_iAudioBandwidth * 1000 / iRateChannels) >> 3 : 1;
              break;
            default:
              LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Unidentified audio codec: %s",
                              description.m_sAudioEncodingName.c_str());
              iSampleSize = 1;
              break;
          }
          LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Setup audio object=%s",
                          sAudioURL.c_str());
          if (!Setup(client, sAudioURL, m_iAudioRTPPort.load(), false)) {
            LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to setup an audio stream.");
            bSetupFailed = true;
          }
        }
        if (!bSetupFailed && m_pSink)
          m_pSink->HandleAudioStreamAttributes(m_iIndex, eCodec, description.m_iSampleRate,
                                               description.m_iChannels, iSampleSize,
                                               description.m_iAudioBandwidth * 1000);
      }
      if (bSetupFailed) {
        NotifyAvailability(false);
        if (WaitForStop(kRetryWaitMs)) return;
        // The wait comes first and the teardown at the top of the next round, so a stop during the
        // wait returns at once and leaves the teardown to RTSPThreadMain.
        bTeardownFirst = true;
        continue;
      }
      if (description.m_bHasVideo || description.m_bHasAudio) {
        LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Play address=%s", sBase.c_str());
        if (!Play(client, sBase)) {
          LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to play RTSP stream(s).");
          // A refused PLAY joins the failures above and takes the common wait and retry below.
          bRetry = true;
        } else {
          NotifyAvailability(true);
        }
      }
    }
    if (bRetry) {
      NotifyAvailability(false);
      if (WaitForStop(kRetryWaitMs)) return;
      NotifyAvailability(false);
      continue;
    }
    // Keep-alive while streaming is requested.
    while (IsStreamingWanted()) {
      // The wait comes before the first keep-alive, since PLAY has just been answered; a stop cuts
      // it short.
      if (WaitForStop(kKeepAliveMs)) return;
      // With the connection already lost, RTSPThreadMain has nothing to tear down and skips its
      // TEARDOWN.
      if (!client.IsConnected()) {
        NotifyAvailability(false);
        return;
      }
      long long llResult = 0;
      // The server's own list decides; OPTIONS is the fallback, and both carry the session.
      if (options.m_bGetParameter) {
        llResult = GetParameter(client);
      } else {
        LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Options address=%s",
                        m_Address.m_sHost.c_str());
        llResult = SendRequest(client, "OPTIONS", m_Address.m_sPublicAddress, "", false, nullptr);
      }
      // Only these two results end the period from here. After others, such as -454, the loop goes
      // on to the next keep-alive, and a dropped connection is caught by the test above.
      if (llResult == -444 || llResult == -524) {
        NotifyAvailability(false);
        client.Disconnect();
        return;
      }
    }
    // Reached when streaming is no longer wanted.
    return;
  }
}

// Opens both listeners once for the life of the thread, before any request, because SETUP must
// name their ports. It then sleeps until m_evStart and runs one period per wake-up, ending each
// with the connection closed.
void CMediaStreamReceiver::RTSPThreadMain() {
  FUNC_STATE_ENTRY("MSR::RTSPTM");
  CHttpClient client;
  // Set once per thread, not per period: CSeq goes on counting over later connections, and a
  // challenge once received is answered in advance in later periods too.
  m_iCSeq = 0;
  m_bChallengeReceived = false;
  int iVideoPort = 0;
  CStickyPtr<IPacketsReceiver> pVideo(
      m_pProvider ? m_pProvider->AcceptPackets(nullptr, nullptr, &iVideoPort, false, this) : nullptr);
  if (!pVideo) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to start accepting video packets for RTP!");
    NotifyAvailability(false);
    return;
  }
  m_iVideoRTPPort.store(iVideoPort);
  int iAudioPort = 0;
  // m_pProvider is not null here: a null one leaves pVideo empty and has returned above.
  CStickyPtr<IPacketsReceiver> pAudio(m_pProvider->AcceptPackets(nullptr, nullptr, &iAudioPort, false, this));
  if (!pAudio) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to start accepting audio packets for RTP!");
    NotifyAvailability(false);
    // The video listener is already open and has to be closed on this way out.
    pVideo->Disconnect();
    return;
  }
  m_iAudioRTPPort.store(iAudioPort);
  for (;;) {
    (void)m_evStart.Wait(INFINITE_TIMEOUT);
    // Tested right after the wake-up and before the streaming flag. To end the thread,
    // m_bTerminating must be set before m_evStart is signalled; otherwise the wake-up may be used
    // up and the thread sleeps again.
    if (m_bTerminating.load()) break;
    if (!m_bStreaming.load()) continue;
    RunRTSPPeriod(client);
    // Still connected means that the period ended by a stop or because streaming is no longer
    // wanted, so the server still has to be told.
    if (client.IsConnected()) {
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "RTSP Teardown address=%s",
                      m_Address.m_sPublicAddress.c_str());
      // The content base is gone with the period; the presentation's
      // address stands for it.
      (void)Teardown(client, m_Address.m_sPublicAddress);
      // Closed whatever TEARDOWN returned, so the next period connects anew and starts without the
      // old session.
      client.Disconnect();
    }
  }
  pAudio->Disconnect();
  pVideo->Disconnect();
}

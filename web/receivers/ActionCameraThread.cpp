// The action camera kind of the receiver: its live stream is started and
// stopped with HTTP requests to the camera (two ports and two request
// forms tried, the pair that worked remembered), kept alive with a UDP
// datagram every 2.5 s, and arrives as transport stream datagrams on UDP
// 8554 (MediaStreamReceiver.cpp takes them).
#include "core/FunctionState.h"
#include "core/Sticky.h"
#include "core/TextLogger.h"
#include "web/http/HttpClient.h"
#include "web/receivers/MediaStreamReceiver.h"
#include "web/receivers/ReceiverText.h"

namespace {

// Drives the camera from one thread, which opens a UDP listener with a sender and then sleeps
// until m_evStart. A streaming period has three stages: start requests until a pair of port and
// prefix gives a good answer, keep-alive datagrams until the stop, and a stop request to the pair
// tried last. The media does not pass through this loop, as the listener is given the receiver
// object itself. m_bStreaming and m_bTerminating steer the thread from outside, and m_mtxMedia
// guards the demultiplexer dropped between periods.
constexpr int kCameraPorts[] = {8080, 80};
// "restart" or "stop" is appended to the prefix, so one remembered index serves both requests.
constexpr const char* kRequestPrefixes[] = {"/gp/gpExec?p1=gpStreamA9&c1=",
                                            "/gp/gpControl/execute?p1=gpStream&a1=proto_v2&c1="};
constexpr int kStreamPort = 8554;
// The array is 23 bytes with its terminating zero; the send passes sizeof - 1, so 22 bytes go out.
constexpr char kKeepAlive[] = "_GPHD_:0:0:2:0.000000\n";
constexpr unsigned long kCameraKeepAliveMs = 2500;
constexpr unsigned long kCameraRequestWaitMs = 5000;
constexpr unsigned long kCameraRetryWaitMs = 1000;
constexpr size_t kCameraReplyBody = 64 * 1024;

}  // namespace

void CMediaStreamReceiver::GPHero4ThreadMain() {
  FUNC_STATE_ENTRY("MSR::GPH4TM");
  const char* szState = "initial";
  FUNC_STATE_PARAM_NAMED("szState", szState);
  CHttpClient client;
  client.SetLineMode(true);
  msr::CBoundedBody body(kCameraReplyBody);
  m_iTransportDatagrams.store(0);
  const std::string& sHost = m_Address.m_sHost;
  // Set before AcceptPackets, so the list is in place when the first datagram can arrive.
  SetAllowedSenders(msr::ResolveHostAddresses(sHost));
  int iPort = kStreamPort;
  // Without a provider the pointer stays null and takes the same failure branch as a listener that
  // could not be opened.
  CStickyPtr<IPacketsReceiver> pListener(
      m_pProvider ? m_pProvider->AcceptPackets(nullptr, nullptr, &iPort, false, this) : nullptr);
  if (!pListener) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to start accepting packets for GPHero4!");
    NotifyAvailability(false);
    return;
  }
  CStickyPtr<IPacketsSender> pSender(pListener->CreatePacketsSender());
  if (!pSender) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to create packets sender for GPHero4!");
    NotifyAvailability(false);
    // The listener is already open here, so this early return has to disconnect it as well.
    pListener->Disconnect();
    return;
  }
  (void)pSender->SetTarget(sHost.c_str(), false, false, kStreamPort);
  // Declared outside the loop so that a later period goes straight to the pair that worked; -1
  // means none has yet.
  int iGoodPort = -1;  // indexes of the pair that last started the stream
  int iGoodPrefix = -1;
  for (;;) {
    szState = "wait for start";
    (void)m_evStart.Wait(INFINITE_TIMEOUT);
    // Tested before m_bStreaming, because at termination streaming may be off and the continue
    // below would go back to waiting.
    if (m_bTerminating.load()) break;
    if (!m_bStreaming.load()) continue;
    // The last pair asked, whether it worked or not. Both stay -1 when streaming ends before a
    // first attempt, and then no stop request is made.
    int iTriedPort = -1;
    int iTriedPrefix = -1;
    bool bStarted = false;
    bool bStopping = false;
    while (IsStreamingWanted() && !bStarted && !bStopping) {
      // A known pair narrows both loops to one pass: with iGoodPort 1 and iGoodPrefix 0 only port
      // 80 and the first prefix are asked. Otherwise both ranges are 0 to 1, which gives four
      // combinations, 8080 first.
      const bool bKnown = iGoodPort >= 0 && iGoodPrefix >= 0;
      const int iFirstPort = bKnown ? iGoodPort : 0;
      const int iLastPort = bKnown ? iGoodPort : 1;
      const int iFirstPrefix = bKnown ? iGoodPrefix : 0;
      const int iLastPrefix = bKnown ? iGoodPrefix : 1;
      for (int p = iFirstPort; p <= iLastPort && !bStarted && !bStopping && IsStreamingWanted(); ++p) {
        // The IsConnected test below cannot tell which port is open, so each port begins with a
        // closed client.
        client.Disconnect();
        for (int q = iFirstPrefix; q <= iLastPrefix; ++q) {
          iTriedPort = p;
          iTriedPrefix = q;
          const std::string sRequest = std::string(kRequestPrefixes[q]) + "restart";
          // The body is reused for each request; text left from an earlier reply could make an
          // empty 200 pass as good.
          body.m_sData.clear();
          if (!client.IsConnected()) {
            szState = "connect to start";
            LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Hero4 connecting to %s:%d", sHost.c_str(),
                            kCameraPorts[p]);
            const bool bConnected = client.Connect(m_pProvider, nullptr, nullptr, sHost.c_str(), kCameraPorts[p]);
            // A stop may arrive while Connect is busy. It is noticed here before the start request
            // is sent, and the tried pair is already set for the stop request.
            if (!IsStreamingWanted()) {
              bStopping = true;
              break;
            }
            if (!bConnected) {
              LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Hero4 failed to connect to %s:%d", sHost.c_str(),
                              kCameraPorts[p]);
              break;  // the next port
            }
          }
          szState = "request stream start";
          LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Hero4 requesting object: %s", sRequest.c_str());
          (void)client.Get(sRequest.c_str(), &body, kCameraRequestWaitMs);
          const int iStatus = client.GetStatus();
          // A 200 counts only with a body; the result of Get is not used, as status and body
          // decide.
          if (iStatus == 200 && !body.m_sData.empty()) {
            LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Hero4 start result (good): %.*s",
                            static_cast<int>(body.m_sData.size()), body.m_sData.data());
            iGoodPort = p;
            iGoodPrefix = q;
            bStarted = true;
            break;
          }
          LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Hero4 start result (bad): %d %.*s", iStatus,
                          static_cast<int>(body.m_sData.size()), body.m_sData.data());
          client.Disconnect();
          szState = "waiting after bad start result";
          // Each bad answer costs one second. Four bad combinations and the pause after the loops
          // add up to five seconds of waiting per round, unless a stop ends it.
          if (WaitForStop(kCameraRetryWaitMs)) {
            bStopping = true;
            break;
          }
        }
      }
      if (!bStarted && !bStopping) {
        LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to find how to start gphero streaming.");
        // A camera that refuses every connect at once would otherwise be
        // asked again without a pause.
        if (WaitForStop(kCameraRetryWaitMs)) bStopping = true;
      }
    }
    // The first datagram goes out right after the start and the next ones follow at 2500 ms. A
    // stop ends the wait early and control moves on to the stop request.
    while (bStarted && IsStreamingWanted()) {
      szState = "sending hero4 udp alive packet";
      (void)pSender->Send(kKeepAlive, static_cast<int>(sizeof kKeepAlive - 1), nullptr, nullptr);
      szState = "passing time while streaming";
      if (WaitForStop(kCameraKeepAliveMs)) break;
    }
    // This also runs when no start was confirmed, since a start request with a bad or lost reply
    // may still have reached the camera.
    if (iTriedPort >= 0 && iTriedPrefix >= 0) {
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Hero4 connecting to %s:%d", sHost.c_str(),
                      kCameraPorts[iTriedPort]);
      szState = "connecting to stop";
      if (!client.Connect(m_pProvider, nullptr, nullptr, sHost.c_str(), kCameraPorts[iTriedPort])) {
        LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Hero4 failed to connect to stop the stream.");
      } else {
        const std::string sRequest = std::string(kRequestPrefixes[iTriedPrefix]) + "stop";
        body.m_sData.clear();
        LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Hero4 requesting object: %s", sRequest.c_str());
        szState = "request stream stop";
        // The outcome is only logged: the period ends whatever the camera answers.
        const long long llResult = client.Get(sRequest.c_str(), &body, kCameraRequestWaitMs);
        if (llResult >= 0 && !body.m_sData.empty())
          LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Hero4 stop result (good): %.*s",
                          static_cast<int>(body.m_sData.size()), body.m_sData.data());
        else
          LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Hero4 stop result (bad): %d %.*s", client.GetStatus(),
                          static_cast<int>(body.m_sData.size()), body.m_sData.data());
        szState = "disconnect client after stop request";
        client.Disconnect();
      }
    }
    // The next streaming period starts with a new demultiplexer.
    CMutexProtection lock(m_mtxMedia);
    // The parser is shared with the code that takes the datagrams, hence the lock. It ends with
    // the loop body and so is not held during the next wait for a start.
    m_pMPEGTS.reset();
  }
  szState = "disconnecting packets sender";
  LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Hero4 disconnecting packets sender.");
  // The sender was created from the listener, so it is disconnected first.
  pSender->Disconnect();
  szState = "disconnecting packets receiver";
  LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Hero4 disconnecting packets receiver.");
  pListener->Disconnect();
}

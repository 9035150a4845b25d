// Arbitrary bytes into the streaming front's parsers and writers: as a
// stream identifier and stream path, as a SETUP's Transport value applied
// to a channel of an accepted RTSP conversation, as MP4 stream headers
// into the SDP writer, and as a frame of video or audio into the RTP
// framing. The first byte picks the use.
#include <string>

#include "fuzz/feed_connection.h"
#include "web/streaming/GuestFraming.h"
#include "web/streaming/GuestMediaDistribution.h"
#include "web/streaming/GuestMonitorChannel.h"
#include "web/streaming/RTSPServer.h"
#include "web/streaming/StreamIdentifier.h"

namespace {

class CNoUsers final : public IRTSPUserCheck {
 public:
  void CountRTSPRequest(CMessagingConnnectionContext*) override {}
  bool CheckForUserAuthenticationHeader(CMessagingConnnectionContext*, const char*, const std::string&) override {
    return false;
  }
  bool ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext*) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  const std::string sText(reinterpret_cast<const char*>(pData + 1), uSize - 1);
  const uint8_t* pBody = pData + 1;
  const int iBody = static_cast<int>(uSize - 1);
  switch (pData[0] % 4) {
    case 0: {
      SStreamStringParameters params;
      (void)streaming::ParseStringStreamIdentifier(sText.data(), static_cast<int>(sText.size()), params);
      std::string sIdentifier;
      if (streaming::StreamIdentifierFromPath("/stream/" + sText, sIdentifier)) {
        SStreamStringParameters fromPath;
        (void)streaming::ParseStringStreamIdentifier(sIdentifier.data(), static_cast<int>(sIdentifier.size()),
                                                     fromPath);
      }
      break;
    }
    case 1: {
      CFuzzHubBase hub;
      CFedConversation conversation(&hub, true, CF_RTSP);
      CNoUsers users;
      CRTSPServer server(nullptr, nullptr, &users);
      CStickyScope scope;
      auto* pChannel = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
      scope.Assign(pChannel);
      pChannel->SetSource(1, 0, 0);
      pChannel->SetMulticastAllowed((pData[0] & 4) != 0);
      std::string sReason, sEcho;
      const int iStatus = server.ApplyRTSPTrackParams(&conversation.Context(), pChannel, 1 + ((pData[0] >> 3) & 1),
                                                      sText, sReason, sEcho);
      // The echo is the first entry of what came, nothing more.
      if (sEcho.size() > sText.size() || (iStatus != 200 && iStatus != 461)) __builtin_trap();
      break;
    }
    case 2: {
      std::string sSDP;
      (void)streaming::AppendSDPVideo({5434, "127.0.0.1", 1000000, 25, 640, 480}, pBody, iBody, sSDP);
      (void)streaming::AppendSDPAudio({5432, "::1", 64000, 16000, 1}, pBody, iBody, sSDP);
      if (sSDP.find('\0') != std::string::npos) __builtin_trap();
      break;
    }
    default: {
      CStickyScope scope;
      auto* pChannel = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
      scope.Assign(pChannel);
      pChannel->SetAudioSampleRate(16000);
      const ESourceChannelType eType = (pData[0] & 4) ? SCT_AUDIO : SCT_VIDEO;
      const int iMax = 3 + (pData[0] >> 3) * 64;
      (void)CGuestMediaDistribution::ForEachRTPPacket(pChannel, eType, pBody, iBody, 123456789ULL, 7, iMax,
                                                      [&](const uint8_t*, int iLength) {
                                                        if (iLength > streaming::kRTPHeaderSize + 4 + iMax)
                                                          __builtin_trap();
                                                      });
      break;
    }
  }
  return 0;
}

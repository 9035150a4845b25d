// A SETUP's Transport value applied to a channel: the first entry only,
// RTP only to the viewer (or a multicast group the stream allows), ports
// in range, the interleaved channel of TCP. A SETUP or PLAY on a
// connection with no session is answered 454.
#include <gtest/gtest.h>

#include <string>

#include "support/messaging/connection_test_support.h"
#include "support/test_tools.h"
#include "support/transport/fake_packets_sender.h"
#include "support/web/web_front_rig.h"
#include "web/streaming/GuestMonitorChannel.h"
#include "web/streaming/RTSPServer.h"

namespace {

// Checks how a SETUP's Transport value lands on a channel, then how the running web front answers
// requests that have no session. The first test calls the server object directly, once per table
// row, with a fake packets sender joined to the channel beforehand, because the resulting address
// and port are read back from that sender. The second goes over loopback sockets through a Python
// client. The user check defined here accepts no login and schedules no request for one, and
// exists because the server object is built with a user check.
class CNoRTSPUsers final : public IRTSPUserCheck {
 public:
  void CountRTSPRequest(CMessagingConnnectionContext*) override {}
  bool CheckForUserAuthenticationHeader(CMessagingConnnectionContext*, const char*, const std::string&) override {
    return false;
  }
  bool ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext*) override { return false; }
};

TEST(RTSPSetup, TransportEntriesAsAViewerGivesThem) {
  const struct {
    const char* szName;
    bool bMulticastAllowed;
    const char* szTransport;
    int iStatus;
    const char* szEcho;
    const char* szTarget;  // the video sender's target afterwards ("" untouched)
    // Compared only in rows that name a target; the 0 in the refused and TCP rows is a filler.
    int iPort;
    // TLP_ANY in the 461 rows means that a refused value leaves the channel's protocol unchosen.
    ETransportLayerProtocol eTransport;
    int iInterleave;
  } aCases[] = {
      {"udp to the viewer", true, "RTP/AVP;unicast;client_port=5000-5001", 200,
       "RTP/AVP;unicast;client_port=5000-5001", "10.1.2.3", 5000, TLP_UDP, 0},
      {"another host is not followed", true, "RTP/AVP;unicast;destination=127.0.0.2;client_port=5002-5003", 200,
       "RTP/AVP;unicast;destination=127.0.0.2;client_port=5002-5003", "10.1.2.3", 5002, TLP_UDP, 0},
      {"the viewer named", true, "RTP/AVP;unicast;destination=10.1.2.3;client_port=5004-5005", 200,
       "RTP/AVP;unicast;destination=10.1.2.3;client_port=5004-5005", "10.1.2.3", 5004, TLP_UDP, 0},
      {"an allowed multicast group", true, "RTP/AVP;multicast;destination=239.1.2.3;port=6000-6001", 200,
       "RTP/AVP;multicast;destination=239.1.2.3;port=6000-6001", "239.1.2.3", 6000, TLP_UDP, 0},
      {"multicast refused by the stream", false, "RTP/AVP;multicast;destination=239.1.2.3;port=6000-6001", 461,
       "RTP/AVP;multicast;destination=239.1.2.3;port=6000-6001", "", 0, TLP_ANY, 0},
      {"a unicast host as a group", true, "RTP/AVP;multicast;destination=127.0.0.2;port=6002-6003", 200,
       "RTP/AVP;multicast;destination=127.0.0.2;port=6002-6003", "10.1.2.3", 6002, TLP_UDP, 0},
      {"port 0", true, "RTP/AVP;unicast;client_port=0-1", 461, "RTP/AVP;unicast;client_port=0-1", "", 0, TLP_ANY, 0},
      {"port past 65535", true, "RTP/AVP;unicast;client_port=70000-70001", 461,
       "RTP/AVP;unicast;client_port=70000-70001", "", 0, TLP_ANY, 0},
      {"a huge port", true, "RTP/AVP;unicast;client_port=99999999999999999999", 461,
       "RTP/AVP;unicast;client_port=99999999999999999999", "", 0, TLP_ANY, 0},
      {"only the first of a list", true, "RTP/AVP/TCP;unicast;interleaved=4-5,RTP/AVP;unicast;client_port=5000-5001",
       200, "RTP/AVP/TCP;unicast;interleaved=4-5", "", 0, TLP_TCP, 4},
      {"interleaved out of range", true, "RTP/AVP/TCP;unicast;interleaved=300-301", 461,
       "RTP/AVP/TCP;unicast;interleaved=300-301", "", 0, TLP_ANY, 0},
  };
  // The rig, server, channel and sender are built anew for each row, so a port or track taken by
  // one row cannot make the next one pass.
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szName);
    vrxtest::SContextRig rig(true, CF_RTSP);
    CNoRTSPUsers users;
    CRTSPServer server(nullptr, nullptr, &users);
    CStickyScope scope;
    auto* pChannel = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
    scope.Assign(pChannel);
    pChannel->SetSource(1, 0, 0);
    pChannel->SetMulticastAllowed(c.bMulticastAllowed);
    // Declared after the channel's scope, so it is destroyed before it at the end of the row.
    CStickyScope senderScope;
    auto* pSender = new AutoDeleteThreadObjectImpl<vrxtest::CFakePacketsSender>();
    senderScope.Assign(pSender);
    pChannel->SetTargetVideoPacketsSender(pSender);
    std::string sReason, sEcho;
    // Track 2 is the video track here: the checks below expect SCT_VIDEO to be set up and
    // SCT_AUDIO to stay untouched.
    EXPECT_EQ(server.ApplyRTSPTrackParams(rig.pContext, pChannel, 2, c.szTransport, sReason, sEcho), c.iStatus);
    EXPECT_EQ(sReason, c.iStatus == 200 ? "OK" : "Unsupported Transport");
    // The echo is filled for refusals too. For a list it stops at the first comma, so
    // "interleaved=4-5,RTP/AVP;..." comes back ending in "interleaved=4-5".
    EXPECT_EQ(sEcho, c.szEcho);
    EXPECT_EQ(pSender->Target(), c.szTarget);
    if (*c.szTarget) {
      EXPECT_EQ(pSender->TargetPort(), c.iPort);
    }
    EXPECT_EQ(pChannel->GetTransportLayerProtocol(), c.eTransport);
    // Interleaved 4-5 gives index 4, the first of the pair; the refused 300-301 leaves it at 0.
    EXPECT_EQ(pChannel->GetInterleaveIndex(SCT_VIDEO), c.iInterleave);
    // Only a track a SETUP took gets RTP.
    EXPECT_EQ(pChannel->IsTrackSetUp(SCT_VIDEO), c.iStatus == 200);
    EXPECT_FALSE(pChannel->IsTrackSetUp(SCT_AUDIO));
  }
}

// Both session requests are well formed, and PLAY even names a session number, so the 454 comes
// from the connection having no session and not from a parse error. OPTIONS needs none and gets
// 200.
TEST(RTSPSetup, SetupAndPlayWithoutASessionAreSessionNotFound) {
  vrxtest::CWebFrontRig rig;
  ASSERT_TRUE(rig.Started());
  // Each request on a connection of its own that never described a stream;
  // the status line of each answer, and then OPTIONS still answered.
  const char kScript[] =
      "import socket, sys\n"
      "port = int(open(sys.argv[1]).read())\n"
      "url = 'rtsp://127.0.0.1:%d/stream/device_1_camera_1.sdp' % port\n"
      "for req in ('SETUP %s/trackID=2 RTSP/1.0\\r\\nCSeq: 1\\r\\nTransport: RTP/AVP;unicast;client_port=5000-5001\\r\\n\\r\\n',\n"
      "            'PLAY %s RTSP/1.0\\r\\nCSeq: 1\\r\\nSession: 7\\r\\n\\r\\n',\n"
      "            'OPTIONS %s RTSP/1.0\\r\\nCSeq: 1\\r\\n\\r\\n'):\n"
      "    s = socket.create_connection(('127.0.0.1', port), timeout=20)\n"
      "    s.sendall((req % url).encode())\n"
      "    data = b''\n"
      "    while b'\\r\\n' not in data:\n"
      "        chunk = s.recv(4096)\n"
      "        if not chunk: break\n"
      "        data += chunk\n"
      "    print(data.split(b'\\r\\n')[0].decode())\n"
      "    s.close()\n";
  // The script reads the port from the file named by its first argument, so the number passed here
  // reaches it as file text. Status lines are printed in the order of the requests, which lets one
  // string compare all three.
  EXPECT_EQ(vrxtest::RunPython(kScript, std::to_string(rig.Port())),
            "RTSP/1.0 454 Session Not Found\nRTSP/1.0 454 Session Not Found\nRTSP/1.0 200 OK\n");
}

}  // namespace

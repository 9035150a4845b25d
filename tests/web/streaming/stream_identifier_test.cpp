// Stream identifiers and RTSP stream paths.
#include <gtest/gtest.h>

#include <cstring>

#include "web/streaming/StreamIdentifier.h"

namespace {

// Checks the two steps that turn a stream's address into its parts: taking the identifier out of a
// request path, and parsing that identifier into device, channels, multicast permission and
// transport. Each case below pairs an identifier with the outcome expected; the values after
// bParses count only when it is true.
struct SIdentifierCase {
  const char* szText;
  bool bParses;
  int iDevice;
  int iVideo;
  int iAudio;
  bool bMulticast;
  ETransportLayerProtocol eTransport;
};

// Camera and mic numbers start at 1 in the text and at 0 in the result, while the device number is
// kept as it is: "device_7_camera_2_tcp" gives device 7, video 1, and audio -1 because no mic is
// named.
TEST(StreamIdentifier, TokensFromTheTable) {
  const SIdentifierCase aCases[] = {
      {"device_1_camera_1_mic_1_tcp", true, 1, 0, 0, true, TLP_TCP},
      {"device_7_camera_2_tcp", true, 7, 1, -1, true, TLP_TCP},
      {"device_3_mic_1_udp_no_multicast", true, 3, -1, 0, false, TLP_UDP},
      {"device_1", true, 1, -1, -1, true, TLP_ANY},
      {"device_0_camera_1", true, 0, 0, -1, true, TLP_ANY},
      {"device_1_camera_12345678901", false, 0, 0, 0, true, TLP_ANY},  // ten digits for a camera
      {"device_12345678901_camera_1", false, 0, 0, 0, true, TLP_ANY},
      {"device_1_camera_1_mic_1_", true, 1, 0, 0, true, TLP_ANY},
      {"device_1_no_multi", false, 0, 0, 0, true, TLP_ANY},
      {"device_1_tcpx", false, 0, 0, 0, true, TLP_ANY},
      {"device__camera_1", false, 0, 0, 0, true, TLP_ANY},
      {"speaker_1", false, 0, 0, 0, true, TLP_ANY},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szText);
    SStreamStringParameters params;
    ASSERT_EQ(streaming::ParseStringStreamIdentifier(c.szText, static_cast<int>(strlen(c.szText)), params),
              c.bParses);
    // A refused text makes no promise about the contents of params.
    if (!c.bParses) continue;
    EXPECT_EQ(params.m_iDeviceID, c.iDevice);
    EXPECT_EQ(params.m_iVideoChannel, c.iVideo);
    EXPECT_EQ(params.m_iAudioChannel, c.iAudio);
    EXPECT_EQ(params.m_bMulticastAllowed, c.bMulticast);
    EXPECT_EQ(params.m_eTransport, c.eTransport);
  }
}

TEST(StreamIdentifier, PathsAreReadWithoutCase) {
  std::string sIdentifier;
  ASSERT_TRUE(streaming::StreamIdentifierFromPath("/STREAM/DEVICE_1_CAMERA_1.SDP", sIdentifier));
  // The identifier comes out in lower case, without the folder or the extension.
  EXPECT_EQ(sIdentifier, "device_1_camera_1");
  // Each path breaks one rule: an empty name, no extension, text after the extension, another
  // folder, a slash inside the name, a longer extension.
  for (const char* szPath : {"/stream/.sdp", "/stream/device_1", "/stream/device_1.sdp/trackID=1",
                             "/other/device_1.sdp", "/stream/a/b.sdp", "/stream/device_1.sdpx"}) {
    SCOPED_TRACE(szPath);
    EXPECT_FALSE(streaming::StreamIdentifierFromPath(szPath, sIdentifier));
  }
}

}  // namespace

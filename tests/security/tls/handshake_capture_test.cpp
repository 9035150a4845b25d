// A conversation between two of our sessions, written as a capture, is
// decrypted by tshark with the server's key alone: the handshake is
// standard enough for an independent dissector to derive the same keys,
// and every record's MAC checks out there.
#include "handshake_rig.h"

namespace vrxtest {
namespace {

class TLSCapture : public CHandshakeTest {};

TEST_F(TLSCapture, TsharkDecryptsOurConversationWithTheServerKey) {
  CHandshakePair pair;
  const std::string sRequest = "client-plaintext-marker-" + std::string(200, 'q');
  const std::string sReply = "server-plaintext-marker-" + std::string(300, 'r');
  pair.Send(sRequest);
  pair.Pump();
  ASSERT_EQ(pair.server.ReceiveAll(), sRequest);
  ASSERT_EQ(pair.server.m_pSession->Send(sReply.data(), static_cast<int>(sReply.size()), nullptr),
            static_cast<int>(sReply.size()));
  pair.Pump();
  ASSERT_EQ(pair.client.ReceiveAll(), sReply);

  TempDir dir;
  std::string sSegments;
  for (const auto& segment : pair.vSegments) sSegments += (segment.first ? "C " : "S ") + Hex(segment.second) + "\n";
  ASSERT_TRUE(WriteFile(dir.File("segments"), sSegments));
  ASSERT_EQ(RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/security/tls/tls_capture.py",
                     dir.File("segments"), dir.File("capture.pcap")}),
            0);
  std::string sOut;
  ASSERT_EQ(RunTool({"/usr/bin/tshark", "-n", "-r", dir.File("capture.pcap"), "-d", "tcp.port==4433,tls", "-o",
                     "tls.keys_list:127.0.0.1,4433,tls," + CTestPki::Get().Unit().sKeyPath, "-o",
                     "tls.debug_file:" + dir.File("debug.txt"), "-x"},
                    &sOut),
            0);
  // The decrypted records' bytes, hex-dumped with their text beside.
  EXPECT_NE(sOut.find("Decrypted TLS"), std::string::npos) << sOut.substr(0, 4000);
  EXPECT_NE(sOut.find("client-plaintext"), std::string::npos);
  EXPECT_NE(sOut.find("server-plaintext"), std::string::npos);
  const std::string sDebug = ReadFile(dir.File("debug.txt"));
  EXPECT_NE(sDebug.find("ssl_decrypt_pre_master_secret"), std::string::npos) << sDebug.substr(0, 2000);
  EXPECT_EQ(sDebug.find("mac failed"), std::string::npos);
  EXPECT_EQ(sDebug.find("MAC failed"), std::string::npos);
}

}  // namespace
}  // namespace vrxtest

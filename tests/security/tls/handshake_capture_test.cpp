// Conversations with our server, written as captures, are decrypted by
// tshark with the server's key alone: the handshake is standard enough for
// an independent dissector to derive the same keys, and every record's MAC
// checks out there. TLS 1.0 between two of our sessions; SSL 3.0 (no Debian
// tool speaks it) with a client made by hand from a session keyed by the
// test.
#include "handshake_rig.h"

namespace vrxtest {
namespace {

class TLSCapture : public CHandshakeTest {};

// tshark over the segments; its output, and its debug file in sDebug.
std::string Tshark(const std::vector<std::pair<bool, std::string>>& vSegments, std::string& sDebug) {
  TempDir dir;
  std::string sSegments;
  for (const auto& segment : vSegments) sSegments += (segment.first ? "C " : "S ") + Hex(segment.second) + "\n";
  EXPECT_TRUE(WriteFile(dir.File("segments"), sSegments));
  EXPECT_EQ(RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/security/tls/tls_capture.py",
                     dir.File("segments"), dir.File("capture.pcap")}),
            0);
  std::string sOut;
  EXPECT_EQ(RunTool({"/usr/bin/tshark", "-n", "-r", dir.File("capture.pcap"), "-d", "tcp.port==4433,tls", "-o",
                     "tls.keys_list:127.0.0.1,4433,tls," + CTestPki::Get().Unit().sKeyPath, "-o",
                     "tls.debug_file:" + dir.File("debug.txt"), "-x"},
                    &sOut),
            0);
  sDebug = ReadFile(dir.File("debug.txt"));
  return sOut;
}

TEST_F(TLSCapture, TsharkDecryptsAnSSL30HandshakeWithOurServer) {
  STLSProtocolOptions options;
  options.bAllowSSL3 = true;
  tls::SetProtocolOptions(options);
  const SPublicKey key;
  ASSERT_NE(key.pKey, nullptr);
  const std::string sSecret = std::string("\x03\x00", 2) + Pattern(46, 14);
  const std::string sCipher = key.Raw(Padded(key.Size(), sSecret));
  std::vector<std::pair<bool, std::string>> vSegments;
  CSessionRig server(true, &CTLSHandshake::Get());
  CSessionRig client(false);
  const std::string sHello = ClientHello(3, 0, {0x0035});
  auto ToServer = [&](const std::string& s) {
    vSegments.emplace_back(true, s);
    CHandshakePair::Deliver(server, s);
    const std::string sAnswer = CHandshakePair::TakeSent(server);
    if (!sAnswer.empty()) vSegments.emplace_back(false, sAnswer);
    return sAnswer;
  };
  const std::vector<SRecordOut> vFlight = SplitRecords(ToServer(Record(22, sHello, 0)));
  ASSERT_EQ(vFlight.size(), 3u);
  EXPECT_EQ(vFlight[0].iMinor, 0);
  // SSL 3.0: the ciphertext without a length before it.
  const std::string sCke = Message(16, sCipher);
  const std::string sFinished = HandMadeClientFinished(client, 0, sHello, vFlight, sCke, sSecret);
  EXPECT_EQ(ToServer(Record(22, sCke, 0) + Record(20, "\x01", 0)), "");
  ASSERT_TRUE(client.SendRecord(ETLSContentType::Handshake, Message(20, sFinished)));
  const std::vector<SRecordOut> vEnd = SplitRecords(ToServer(CHandshakePair::TakeSent(client)));
  ASSERT_EQ(vEnd.size(), 2u) << server.m_logger.Dump();
  EXPECT_EQ(server.State(), ESecureSessionState::Established);
  const std::string sReply = "ssl3-server-marker-" + std::string(100, 's');
  ASSERT_EQ(server.m_pSession->Send(sReply.data(), static_cast<int>(sReply.size()), nullptr),
            static_cast<int>(sReply.size()));
  vSegments.emplace_back(false, CHandshakePair::TakeSent(server));
  ASSERT_TRUE(client.SendRecord(ETLSContentType::ApplicationData, "ssl3-client-marker-" + std::string(80, 'c')));
  EXPECT_EQ(ToServer(CHandshakePair::TakeSent(client)), "");
  EXPECT_EQ(server.ReceiveAll(), "ssl3-client-marker-" + std::string(80, 'c'));

  std::string sDebug;
  const std::string sOut = Tshark(vSegments, sDebug);
  EXPECT_NE(sOut.find("ssl3-client-mark"), std::string::npos) << sDebug.substr(0, 3000);
  EXPECT_NE(sOut.find("ssl3-server-mark"), std::string::npos);
  EXPECT_EQ(sDebug.find("mac failed"), std::string::npos);
  EXPECT_EQ(sDebug.find("MAC failed"), std::string::npos);
}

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

  std::string sDebug;
  const std::string sOut = Tshark(pair.vSegments, sDebug);
  // The decrypted records' bytes, hex-dumped with their text beside.
  EXPECT_NE(sOut.find("Decrypted TLS"), std::string::npos) << sOut.substr(0, 4000);
  EXPECT_NE(sOut.find("client-plaintext"), std::string::npos);
  EXPECT_NE(sOut.find("server-plaintext"), std::string::npos);
  EXPECT_NE(sDebug.find("ssl_decrypt_pre_master_secret"), std::string::npos) << sDebug.substr(0, 2000);
  EXPECT_EQ(sDebug.find("mac failed"), std::string::npos);
  EXPECT_EQ(sDebug.find("MAC failed"), std::string::npos);
}

}  // namespace
}  // namespace vrxtest

// Pushes to outside servers: the address forms, and the publish dialogue of
// a real hub and web front against a small python3 RTMP server on
// loopback that refuses the first publish and takes the second.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/Sticky.h"
#include "support/test_paths.h"
#include "support/transport/child_program.h"
#include "support/web/web_front_rig.h"
#include "web/http/WebFront.h"
#include "web/streaming/StreamPushes.h"

namespace {

// Covers pushes from the address text to the end of the connection. The address test needs no
// server; the others start a web front and ask its pushes object for a stream to an address, two
// of them with a Python child program as the far end, whose printed lines are the evidence. In
// those two the child must have printed "listening" before the push is started, so that the port
// is open when the push connects. The returned push is held by a sticky pointer and ended by
// Disconnect, after which the count of pushes must be back to 0.
TEST(StreamPushes, AddressForms) {
  const struct {
    const char* szAddress;
    bool bParsed;
    EConnectionFormat eFormat;
    const char* szHost;
    // An address without a port gets the default of its scheme: 554 for rtsp, 1935 for rtmp.
    // Explicit ports 0 and 65536 are both refused.
    int iPort;
    const char* szUser;
    const char* szStreamName;
    const char* szApplication;
  } aCases[] = {
      {"rtsp://user@host/live/cam", true, CF_RTSP, "host", 554, "user", "rtsp://host/live/cam", ""},
      {"rtmp://host:1936/app/name/extra", true, CF_RTMP, "host", 1936, "", "name", "app"},
      {"RTMP://h.example/live/key?x=1", true, CF_RTMP, "h.example", 1935, "", "key?x=1", "live"},
      {"rtmp://host/app", true, CF_RTMP, "host", 1935, "", "", "app"},  // no stream: logged, still made
      {"http://me@10.0.0.2:8080/path/x", true, CF_HTTP, "10.0.0.2", 8080, "me", "/path/x", ""},
      {"rtsp://host:0/x", false, CF_UNKNOWN, "", 0, "", "", ""},
      {"rtsp://host:554", false, CF_UNKNOWN, "", 0, "", "", ""},
      {"rtsp://host:65536/x", false, CF_UNKNOWN, "", 0, "", "", ""},
      {"rtsp://host:5x4/x", false, CF_UNKNOWN, "", 0, "", "", ""},
      {"ftp://host/x", false, CF_UNKNOWN, "", 0, "", "", ""},
      {"rtsp://", false, CF_UNKNOWN, "", 0, "", "", ""},
      {"rtmp://h", false, CF_UNKNOWN, "", 0, "", "", ""},
      {"rtmp://user@hostonly", false, CF_UNKNOWN, "", 0, "", "", ""},
      {"rtmp:///app/name", false, CF_UNKNOWN, "", 0, "", "", ""},
      {"host/app/name", false, CF_UNKNOWN, "", 0, "", "", ""},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szAddress);
    SPushAddress address;
    // A mismatch here ends the whole test, since the fields of a wrongly parsed address would mean
    // nothing; the later rows are then not run.
    ASSERT_EQ(streaming::ParsePushAddress(c.szAddress, address), c.bParsed);
    if (!c.bParsed) continue;
    EXPECT_EQ(address.m_eConnectionFormat, c.eFormat);
    EXPECT_EQ(address.m_sHost, c.szHost);
    EXPECT_EQ(address.m_iPort, c.iPort);
    EXPECT_EQ(address.m_sUser, c.szUser);
    EXPECT_EQ(address.m_sStreamName, c.szStreamName);
    EXPECT_EQ(address.m_sApplication, c.szApplication);
  }
  SPushAddress address;
  ASSERT_TRUE(streaming::ParsePushAddress("rtmp://host:1936/app/name", address));
  // The tcUrl keeps the port and the application but not the stream name, which an RTMP client
  // sends later, in publish.
  EXPECT_EQ(address.m_sTcUrl, "rtmp://host:1936/app");
}

// Every line the server printed until "done" (or its end).
std::vector<std::string> ServerLines(vrxtest::CChildProgram& server) {
  std::vector<std::string> vLines;
  std::string sLine;
  // Each line may take up to 30 seconds. A timeout or the end of the output also ends the loop, so
  // the caller gets what was printed so far and can show it in its failure text.
  while (server.ReadLine(sLine, 30000)) {
    vLines.push_back(sLine);
    if (sLine == "done") break;
  }
  return vLines;
}

// Gives the index of the first line at or after nFrom that contains sPart, or npos. Passing the
// last hit as nFrom makes a chain of searches check the order of the lines as well as their
// presence.
size_t Find(const std::vector<std::string>& vLines, const std::string& sPart, size_t nFrom = 0) {
  for (size_t n = nFrom; n < vLines.size(); ++n)
    if (vLines[n].find(sPart) != std::string::npos) return n;
  return std::string::npos;
}

// The server refuses the first publish, so the push has to connect again and go through the full
// dialogue a second time without being asked. The child's output is collected first and examined
// afterwards.
TEST(StreamPushes, PublishDialogueStartsOverAfterARefusal) {
  vrxtest::CWebFrontRig rig;
  ASSERT_TRUE(rig.Started());
  const int iServerPort = vrxtest::FreeTcpPort();
  vrxtest::CChildProgram server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/web/streaming/rtmp_publish_server.py",
                            std::to_string(iServerPort)},
                           true));
  std::string sLine;
  // Waits until the server has its port open; a push started earlier could spend a connection
  // attempt on a closed port.
  ASSERT_TRUE(server.ReadLine(sLine));
  ASSERT_EQ(sLine, "listening");
  CStreamPushes* pPushes = rig.Services().GetFront()->GetStreamPushes();
  ASSERT_NE(pPushes, nullptr);
  CStickyPtr<IDisconnectable> pPush;
  pPush.Reset(pPushes->StartStreamingToServer(&rig.Provider(),
                                              "rtmp://127.0.0.1:" + std::to_string(iServerPort) + "/live/cam",
                                              1, 0, 0, L"pusher", L"secret", TLP_TCP));
  ASSERT_TRUE(pPush);
  pPush->Release();  // the pointer keeps its own
  // The push counts from the moment it is started, whatever stage its connection has reached.
  EXPECT_EQ(pPushes->GetPushesCount(), 1);

  const std::vector<std::string> vLines = ServerLines(server);
  std::string sAll;
  for (const std::string& s : vLines) sAll += s + "\n";
  // Each connection: the version byte, C2 as the server's S1, then Set
  // Chunk Size before anything else, connect with app and tcUrl,
  // createStream, and publish of the stream name on the stream it gave.
  const std::string sTcUrl = "\"tcUrl\": \"rtmp://127.0.0.1:" + std::to_string(iServerPort) + "/live\"";
  // Carried over from the first connection to the second, so the second handshake is looked for
  // only after the first publish.
  size_t nAt = 0;
  for (int iConnection : {1, 2}) {
    SCOPED_TRACE(iConnection);
    const std::string sConn = "{\"conn\": " + std::to_string(iConnection) + ", ";
    nAt = Find(vLines, sConn + "\"c0\": 3, \"c2_echoes_s1\": true}", nAt);
    ASSERT_NE(nAt, std::string::npos) << sAll;
    // Guards the index used on the next line, in case the output stopped right after the
    // handshake.
    ASSERT_LT(nAt + 1, vLines.size()) << sAll;
    // Compares the very next line, not a later one, since any message sent before the chunk size
    // would break the order being tested. The size is 1048576 bytes, 1 MiB.
    EXPECT_EQ(vLines[nAt + 1], sConn + "\"type\": 1, \"stream\": 0, \"size\": 1048576}") << sAll;
    // The patterns from here on carry no connection number; starting each search at the previous
    // hit is what ties them to the order of the dialogue.
    const size_t nConnect = Find(vLines, "[\"connect\", 1.0, {\"app\": \"live\"", nAt);
    ASSERT_NE(nConnect, std::string::npos) << sAll;
    EXPECT_NE(vLines[nConnect].find(sTcUrl), std::string::npos) << sAll;
    const size_t nCreate = Find(vLines, "[\"createStream\", 2.0, null]", nConnect);
    ASSERT_NE(nCreate, std::string::npos) << sAll;
    // Stream 7 must be used in publish, not stream 0 on which the chunk size went out.
    const size_t nPublish = Find(vLines, "\"stream\": 7, \"values\": [\"publish\", 0.0, null, \"cam\", \"live\"]", nCreate);
    ASSERT_NE(nPublish, std::string::npos) << sAll;
    nAt = nPublish;
  }
  // The refused publish ended the first connection before the second began.
  const size_t nClosed = Find(vLines, "closed 1");
  ASSERT_NE(nClosed, std::string::npos) << sAll;
  // Find would return npos for a missing second connection and satisfy the comparison, but the
  // loop above has already proved that the connection is there.
  EXPECT_LT(nClosed, Find(vLines, "{\"conn\": 2, ")) << sAll;
  // The password given to the push must not turn up in anything the server printed.
  EXPECT_EQ(sAll.find("secret"), std::string::npos) << sAll;

  // Once accepted, the push publishes until it is ended.
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return pPushes->GetStage(1) == CStreamPushes::RPS_PUBLISHING; }));
  pPush->Disconnect();
  EXPECT_EQ(pPushes->GetPushesCount(), 0);
  // A second end does nothing.
  pPush->Disconnect();
}

// The HTTP form's connection sends its HEAD request and carries no media.
TEST(StreamPushes, TheHttpFormSendsItsHeadOnly) {
  // The child answers the request with 200 and then listens one second more, which gives the push
  // a chance to send something it should not.
  vrxtest::CWebFrontRig rig;
  ASSERT_TRUE(rig.Started());
  const int iServerPort = vrxtest::FreeTcpPort();
  vrxtest::CChildProgram server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", "-c",
                            "import socket,sys\n"
                            "l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                            "l.bind(('127.0.0.1',int(sys.argv[1])));l.listen(1);print('listening',flush=True)\n"
                            "c,_=l.accept();c.settimeout(20);d=b''\n"
                            "while b'\\r\\n\\r\\n' not in d: d+=c.recv(4096)\n"
                            "print(repr(d),flush=True)\n"
                            "c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n')\n"
                            "c.settimeout(1)\n"
                            "try:\n  more=c.recv(4096)\nexcept socket.timeout:\n  more=b''\n"
                            "print('more', repr(more), flush=True)\n",
                            std::to_string(iServerPort)},
                           true));
  std::string sLine;
  ASSERT_TRUE(server.ReadLine(sLine));
  ASSERT_EQ(sLine, "listening");
  CStreamPushes* pPushes = rig.Services().GetFront()->GetStreamPushes();
  CStickyPtr<IDisconnectable> pPush;
  pPush.Reset(pPushes->StartStreamingToServer(&rig.Provider(), "http://127.0.0.1:" + std::to_string(iServerPort) + "/in",
                                              1, 0, 0, L"", L"", TLP_TCP));
  ASSERT_TRUE(pPush);
  pPush->Release();
  ASSERT_TRUE(server.ReadLine(sLine));
  // The child prints the repr of the bytes, hence the b'' around the request and the escaped line
  // ends. The Host line carries no port.
  EXPECT_EQ(sLine, "b'HEAD / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n'");
  ASSERT_TRUE(server.ReadLine(sLine));
  // One second of silence and a closed connection both print b''; media bytes would appear here
  // instead.
  EXPECT_EQ(sLine, "more b''");
  pPush->Disconnect();
  EXPECT_EQ(pPushes->GetPushesCount(), 0);
}

// The three addresses fail in parsing: two have no path after the host and one has a scheme that
// pushes do not know. Each must give a null pointer.
TEST(StreamPushes, UnknownAddressesStartNoPush) {
  vrxtest::CWebFrontRig rig;
  ASSERT_TRUE(rig.Started());
  CStreamPushes* pPushes = rig.Services().GetFront()->GetStreamPushes();
  ASSERT_NE(pPushes, nullptr);
  const std::pair<const char*, ETransportLayerProtocol> kRefused[] = {
      {"rtmp://h", TLP_TCP}, {"ftp://h/x/y", TLP_TCP}, {"rtsp://h", TLP_UDP}};
  for (const auto& refused : kRefused) {
    SCOPED_TRACE(refused.first);
    EXPECT_EQ(pPushes->StartStreamingToServer(&rig.Provider(), refused.first, 1, 0, 0, L"", L"", refused.second),
              nullptr);
  }
  // A refused address must leave no entry behind in the count.
  EXPECT_EQ(pPushes->GetPushesCount(), 0);
}

}  // namespace

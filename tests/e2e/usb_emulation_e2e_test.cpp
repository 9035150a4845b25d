// The running mediaunit as a USB peripheral whose host relays TCP through
// the network emulation over USB (scripts/usb_host_model.py --relay): curl
// and a python3 messaging peer through the relay get the same bytes as on
// the unit's own messaging port, a datagram to 12655 reaches the hub, and
// the unit's own TCP server keeps running beside the emulated one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "support/control/usb_host_model.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

using vrxtest::CUnitRun;

const char kTestMessage[] =
    "<vrx:Message xmlns:vrx=\"http://www.velmarix.com/VRX\"><vrx:MaintenanceMessage vrx:Type=\"Test "
    "Message\"/></vrx:Message>";

// The answer to kTestMessage on a port of 127.0.0.1, read by a python3 peer
// until the answer is whole; the hex of the bytes.
std::string PythonAnswer(int iPort) {
  const std::string sScript =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30)\n"
      "s.sendall(sys.argv[2].encode())\n"
      "got = b''\n"
      "while b'Received\"/></vrx:Message>' not in got:\n"
      "    d = s.recv(65536)\n"
      "    if not d: break\n"
      "    got += d\n"
      "s.close()\n"
      "print(got.hex())\n";
  std::string sOut;
  (void)vrxtest::RunTool({"/usr/bin/python3", "-c", sScript, std::to_string(iPort), kTestMessage}, &sOut);
  return sOut;
}

// What curl prints for the same bytes sent with its telnet client.
std::string CurlAnswer(const std::string& sMessageFile, int iPort) {
  std::string sOut;
  (void)vrxtest::RunShell("/usr/bin/curl -s --max-time 2 telnet://127.0.0.1:" + std::to_string(iPort) + " < '" +
                              sMessageFile + "'",
                          &sOut);
  return sOut;
}

bool Exists(const std::string& sPath) {
  struct stat st = {};
  return stat(sPath.c_str(), &st) == 0;
}

TEST(MediaUnitUsbEmulation, TCPThroughTheHostGetsWhatTheUnitsOwnPortGives) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sFolder = sRoot + "/dev/gadget";
  vrxtest::MakeParentFolders(sFolder + "/x");
  const int iUnitPort = vrxtest::FreeTcpPort();
  int iRelayPort = vrxtest::FreeTcpPort();
  if (iRelayPort == iUnitPort) iRelayPort = iUnitPort + 1;
  std::string sDatagram;
  for (const char* p = kTestMessage; *p; ++p) {
    char sz[3];
    snprintf(sz, sizeof sz, "%02x", static_cast<unsigned char>(*p));
    sDatagram += sz;
  }
  const pid_t pidModel = vrxtest::SpawnWithOutput(
      {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/usb_host_model.py", sFolder, "--request",
       "00:09:0001:0000:00", "--relay", std::to_string(iRelayPort), "--stop-file", dir.File("stop"), "--datagram",
       sDatagram},
      dir.File("model.txt"), dir.File("model.txt"));
  ASSERT_GT(pidModel, 0);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Exists(sFolder + "/udc"); }, 60));
  CUnitRun run(sRoot, iUnitPort, dir.File("out.txt"));
  // Its messaging port listens from its main loop on; the host may have
  // the gadget configured before that.
  ASSERT_TRUE(run.ReachedLoop(1));
  const bool bRelay = vrxtest::WaitUntil([&] { return Exists(sFolder + "/relay.ready"); }, 60);
  EXPECT_TRUE(bRelay) << vrxtest::ReadFile(dir.File("model.txt"));
  if (bRelay) {
    const std::string sDirect = PythonAnswer(iUnitPort);
    EXPECT_NE(sDirect.find("52656365697665"), std::string::npos) << sDirect;  // "Receive"
    EXPECT_EQ(PythonAnswer(iRelayPort), sDirect);
    ASSERT_TRUE(vrxtest::WriteFile(dir.File("message.xml"), kTestMessage));
    const std::string sCurlDirect = CurlAnswer(dir.File("message.xml"), iUnitPort);
    EXPECT_NE(sCurlDirect.find("Test Message Received"), std::string::npos) << sCurlDirect;
    EXPECT_EQ(CurlAnswer(dir.File("message.xml"), iRelayPort), sCurlDirect);
  }
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("stop"), ""));
  int iStatus = 0;
  ASSERT_EQ(waitpid(pidModel, &iStatus, 0), pidModel);
  const std::string sModel = vrxtest::ReadFile(dir.File("model.txt"));
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << sModel;
  EXPECT_NE(sModel.find("relay opened 2 closed 2"), std::string::npos) << sModel;
  EXPECT_NE(run.Terminate(), -1);
  // The log is written behind the answers; whole after the end.
  const std::string sLog = vrxtest::ReadFile(sRoot + CUnitRun::kLogFile);
  // The hub's parser had the datagram from the host's port 5000 (not one
  // of its packets), and its conversations came from "USB".
  EXPECT_NE(sLog.find("Invalid packet received Sender address=\"USB\" Sender port=\"5000\""), std::string::npos) << sLog;
  EXPECT_NE(sLog.find("Reliable Connection Beginning Remote Address=\"USB\" Local Port=\"12654\""), std::string::npos);
}

}  // namespace

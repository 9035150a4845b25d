// The running mediaunit on a temporary root with the wireless-sensor
// dongle's model (scripts/divu_dongle_model.py): the unit finds the dongle
// among its USB devices, learns the model's sensor and gives a monitor its
// ports (outputs, inputs with their normal values, the low-signal alarm at
// RSSI -90 against a minimum of -80); a broken CRC withdraws them until the
// sensor reports again; the "DIVU" interface says the wire is not ready
// while the dongle is away. The sensor's UART bridge listens on 127.0.0.1
// only and carries bytes both ways, paced for 9600 baud (a client that runs
// ahead waits in its socket without the main loop spinning), and closes with
// its port or with the sensor's time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/messaging/xml_monitor_peer.h"
#include "tests/e2e/dongle_unit_rig.h"

namespace {

using dongletest::Curl;
using dongletest::Has;
using dongletest::SDongleUnit;
using dongletest::Tail;

// The unit's device id, for the monitor commands' texts.
std::string g_sID;

// Processor time a process's main thread has used (user and system,
// /proc/<pid>/task/<pid>/stat): the thread of the unit's main loop.
double MainThreadSeconds(pid_t pid) {
  const std::string sPid = std::to_string(pid);
  const std::vector<std::string> vFields = vrxtest::ProcStatFields("/proc/" + sPid + "/task/" + sPid + "/stat");
  if (vFields.size() < 13) return 0;
  return static_cast<double>(std::strtoull(vFields[11].c_str(), nullptr, 10) +
                             std::strtoull(vFields[12].c_str(), nullptr, 10)) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A monitor command about a sensor's port.
std::string Removed(const std::string& sKind, const std::string& sName) {
  return "Dynamic " + sKind + " Port Removed\"><vrx:DeviceID>" + g_sID + "</vrx:DeviceID><vrx:Name>" + sName + "<";
}
std::string Defined(const std::string& sKind, const std::string& sName) {
  return "Dynamic " + sKind + " Port Definition\"><vrx:DeviceID>" + g_sID + "</vrx:DeviceID><vrx:Name>" + sName +
         "</vrx:Name>";
}

// The dynamic ports of the last status extension a monitor received.
std::string LastPorts(const std::string& sReceived) {
  const size_t n = sReceived.rfind("<vrx:DynamicInputPorts");
  if (n == std::string::npos) return "";
  const size_t nEnd = sReceived.find("<vrx:Battery", n);
  return sReceived.substr(n, nEnd == std::string::npos ? std::string::npos : nEnd - n);
}

TEST(WirelessSensorEndToEnd, TheSensorsPortsReachAMonitorAndGoWithABrokenFrame) {
  SDongleUnit unit;
  ASSERT_TRUE(unit.Start({"--presence", "1", "--rssi", "-90"})) << vrxtest::ReadFile(unit.sOut);
  g_sID = unit.sID;
  EXPECT_TRUE(Has(vrxtest::ReadFile(unit.sOut), "Found Velmarix USB Wireless Sensor Device!"));
  vrxtest::CXmlMonitor monitor;
  ASSERT_TRUE(monitor.Start(unit.iPort, "keeper", "k33per"));
  // The sensor "Yard": output Gate (set), inputs Door (closed) and Window
  // (open), both normally open; its signal below the minimum.
  const std::string sDoor = "vrx:DefaultValue=\"1\" vrx:Name=\"Door\" vrx:Value=\"0\"";
  const std::string sWindow = "vrx:DefaultValue=\"1\" vrx:Name=\"Window\" vrx:Value=\"1\"";
  const std::string sLow = "vrx:DefaultValue=\"0\" vrx:Name=\"Yard-Low-Signal\" vrx:Value=\"1\"";
  const std::string sGate = "<vrx:OutputPort vrx:Name=\"Gate\" vrx:Value=\"1\"/>";
  auto ports = [&] { return LastPorts(monitor.Received()); };
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    const std::string s = ports();
    return Has(s, sDoor) && Has(s, sWindow) && Has(s, sLow) && Has(s, sGate);
  }, 60)) << ports() << unit.pModel->Log();

  // A broken CRC: every port goes (the dongle then keeps quiet a while),
  // and comes back with the sensor's reports.
  size_t nMark = monitor.Received().size();
  auto since = [&] { return monitor.Received().substr(nMark); };
  ASSERT_TRUE(unit.pModel->Command("break-crc"));
  ASSERT_TRUE(unit.pModel->Command("silent"));
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    const std::string s = since();
    return Has(s, Removed("Input", "Door")) && Has(s, Removed("Input", "Window")) &&
           Has(s, Removed("Input", "Yard-Low-Signal")) && Has(s, Removed("Output", "Gate"));
  }, 30)) << since();
  nMark = monitor.Received().size();
  ASSERT_TRUE(unit.pModel->Command("resume"));
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    const std::string s = since();
    return std::regex_search(s, std::regex(Defined("Input", "Door") + "<vrx:Index>\\d+</vrx:Index><vrx:Value>0</vrx:Value><vrx:DefaultValue>1<")) &&
           std::regex_search(s, std::regex(Defined("Input", "Yard-Low-Signal") + "<vrx:Index>\\d+</vrx:Index><vrx:Value>1</vrx:Value><vrx:DefaultValue>0<")) &&
           std::regex_search(s, std::regex(Defined("Output", "Gate") + "<vrx:Index>\\d+</vrx:Index><vrx:Value>1<"));
  }, 60)) << since();
  EXPECT_FALSE(Has(since(), "Removed")) << since();

  // With the dongle away the interface says its wire is not ready.
  const std::string sBase = "/DeviceInterface/" + unit.sID + "/DIVU";
  ASSERT_TRUE(unit.pModel->Command("away"));
  std::string sPage;
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    sPage = Curl(unit.iPort, sBase + "/main_devices");
    return Has(sPage, "Wired interface not ready!");
  }, 30)) << sPage << Tail(unit.pModel->Log()) << Tail(vrxtest::ReadFile(unit.sOut));
  EXPECT_TRUE(Has(sPage, "http-equiv='refresh' content='20'")) << sPage;
  EXPECT_TRUE(Has(sPage, "HTTP/1.1 200")) << sPage;
  EXPECT_TRUE(Has(since(), Removed("Input", "Door"))) << "the failed read withdrew the ports";
  // Back: the unit reopens its wire and learns the sensor again.
  nMark = monitor.Received().size();
  ASSERT_TRUE(unit.pModel->Command("back"));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(since(), Defined("Input", "Door")); }, 30)) << unit.pModel->Log();
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(Curl(unit.iPort, sBase + "/main_devices"), "<td>Yard</td>"); }, 30))
      << Curl(unit.iPort, sBase + "/main_devices");
}

// A TCP client of the bridge: sends its bytes at once, prints "sent", then
// "got HEX" once the expected count came back, then "closed" at the end.
const char kBridgeClient[] =
    "import socket, sys\n"
    "port, count, expect = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])\n"
    "s = socket.create_connection(('127.0.0.1', port))\n"
    "s.sendall(bytes(i % 251 for i in range(count)))\n"
    "print('sent', flush=True)\n"
    "got = b''\n"
    "while True:\n"
    "    b = s.recv(65536)\n"
    "    if not b:\n"
    "        break\n"
    "    got += b\n"
    "    if len(got) == expect:\n"
    "        print('got', got.hex(), flush=True)\n"
    "print('closed', flush=True)\n";

// The bridge's listening sockets on the port, as ss lists them.
std::string Listeners(int iPort) {
  std::string sOut;
  (void)vrxtest::RunTool({"/usr/bin/ss", "-ltnH", "sport = :" + std::to_string(iPort)}, &sOut);
  const std::regex address("(\\S+:" + std::to_string(iPort) + ")\\s");
  std::string sAddresses;
  for (const std::string& sLine : vrxtest::SplitLines(sOut)) {
    std::smatch match;
    if (std::regex_search(sLine, match, address)) sAddresses += match[1].str() + " ";
  }
  return sAddresses;
}

struct SUARTFrame {
  double dTime;
  std::string sHex;
};
// The UART frames the sensor got, in order.
std::vector<SUARTFrame> UARTFrames(const std::string& sLog) {
  // Made once: the test looks at the growing log every few milliseconds.
  static const std::regex kFrame("^(\\S+) uart-in addr=0x0012 len=\\d+ data=([0-9a-f]*)");
  std::vector<SUARTFrame> v;
  for (const std::string& sLine : vrxtest::SplitLines(sLog)) {
    std::smatch match;
    if (sLine.find(" uart-in ") != std::string::npos && std::regex_search(sLine, match, kFrame))
      v.push_back({std::atof(match[1].str().c_str()), match[2].str()});
  }
  return v;
}

TEST(WirelessSensorEndToEnd, TheUARTBridgeCarriesBytesBothWaysOnLoopbackOnly) {
  SDongleUnit unit;
  ASSERT_TRUE(unit.Start({"--presence", "1", "--period", "2"})) << vrxtest::ReadFile(unit.sOut);
  g_sID = unit.sID;
  const int iBridge = vrxtest::FreeTcpPort();
  char szPort[8];
  snprintf(szPort, sizeof szPort, "%02x%02x", iBridge & 0xFF, iBridge >> 8);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(unit.pModel->Log(), "rx type=1 code=20 addr=0x0012 len=3"); }, 60))
      << unit.pModel->Log();
  ASSERT_TRUE(unit.pModel->Command(std::string("set 0x0012 37 ") + szPort));
  const std::string sListener = "127.0.0.1:" + std::to_string(iBridge) + " ";
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Listeners(iBridge) == sListener; }, 30)) << Listeners(iBridge);

  // 10000 bytes at once to the sensor; 300 from the sensor to the client.
  const std::string sScript = unit.dir.File("client.py"), sClient = unit.dir.File("client.out");
  ASSERT_TRUE(vrxtest::WriteFile(sScript, kBridgeClient));
  const double dUnitBefore = MainThreadSeconds(unit.pRun->Pid());
  const double dTransferStart = MonotonicSeconds();
  const pid_t pid = vrxtest::SpawnWithOutput(
      {"/usr/bin/python3", sScript, std::to_string(iBridge), "10000", "300"}, sClient);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sClient), "sent"); }, 30));
  std::string sFromSensor;
  for (int i = 0; i < 300; ++i) {
    char szByte[3];
    snprintf(szByte, sizeof szByte, "%02x", (i * 7) & 0xFF);
    sFromSensor += szByte;
  }
  ASSERT_TRUE(unit.pModel->Command("uart 0x0012 " + sFromSensor));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sClient), "got " + sFromSensor); }, 30))
      << vrxtest::ReadFile(sClient);
  std::string sToSensor;
  for (int i = 0; i < 10000; ++i) {
    char szByte[3];
    snprintf(szByte, sizeof szByte, "%02x", i % 251);
    sToSensor += szByte;
  }
  std::vector<SUARTFrame> vFrames;
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    vFrames = UARTFrames(unit.pModel->Log());
    size_t n = 0;
    for (auto& f : vFrames) n += f.sHex.size();
    return n >= sToSensor.size();
  }, 60)) << vFrames.size();
  const double dUnitSeconds = MainThreadSeconds(unit.pRun->Pid()) - dUnitBefore;
  const double dTransfer = MonotonicSeconds() - dTransferStart;
  // The client's bytes wait in its socket while the ring is full (about
  // half of the transfer); the main loop must not spin on them meanwhile.
  EXPECT_LT(dUnitSeconds, dTransfer / 4) << dUnitSeconds << " processor-s in " << dTransfer << " s";
  std::string sAll;
  for (auto& f : vFrames) {
    EXPECT_LE(f.sHex.size(), 2u * 96);
    sAll += f.sHex;
  }
  EXPECT_TRUE(sAll == sToSensor) << "the bytes arrived whole and in order";
  // 96 bytes take 80 ms at 9600 baud: the blocks come no faster.
  ASSERT_GE(vFrames.size(), 105u);
  const double dSpan = vFrames.back().dTime - vFrames.front().dTime;
  EXPECT_GE(dSpan, 0.080 * static_cast<double>(vFrames.size() - 1) - 0.2) << dSpan;
  // Over any ten blocks too. The times are the model's reads, which a
  // loaded machine holds back by up to half a second and then catches up:
  // a burst of seven blocks or more still fails here, one of four or more
  // the whole span above.
  for (size_t i = 10; i < vFrames.size(); ++i)
    EXPECT_GE(vFrames[i].dTime - vFrames[i - 10].dTime, 0.8 - 0.5) << i;

  // Port 0: the server and its client close.
  ASSERT_TRUE(unit.pModel->Command("set 0x0012 37 0000"));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sClient), "closed"); }, 30))
      << vrxtest::ReadFile(sClient);
  // The listener goes with the multiplexer's next round.
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return Listeners(iBridge).empty(); }, 30)) << Listeners(iBridge);
  waitpid(pid, nullptr, 0);

  // A client connected while the sensor falls silent: its time-out closes it.
  ASSERT_TRUE(unit.pModel->Command(std::string("set 0x0012 37 ") + szPort));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Listeners(iBridge) == sListener; }, 30)) << Listeners(iBridge);
  const std::string sSecond = unit.dir.File("client2.out");
  const pid_t pidSecond = vrxtest::SpawnWithOutput({"/usr/bin/python3", sScript, std::to_string(iBridge), "10", "1"}, sSecond);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sSecond), "sent"); }, 30));
  ASSERT_TRUE(unit.pModel->Command("silent"));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sSecond), "closed"); }, 60))
      << vrxtest::ReadFile(sSecond) << Tail(vrxtest::ReadFile(unit.sOut));
  // The listener goes with the multiplexer's next round.
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return Listeners(iBridge).empty(); }, 30)) << Listeners(iBridge);
  waitpid(pidSecond, nullptr, 0);
  EXPECT_TRUE(unit.pRun->Terminate() >= 0);
  // Under the address sanitizer: nothing of the device was used after it went.
  EXPECT_FALSE(Has(vrxtest::ReadFile(unit.sOut), "ERROR: AddressSanitizer")) << Tail(vrxtest::ReadFile(unit.sOut));
}

}  // namespace

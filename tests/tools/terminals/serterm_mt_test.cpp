// serterm's two threads on one port at once: the terminal sends typed lines
// while its reader takes a flood from the modem. Built for the thread
// sanitizer, which sees every access the two threads make to the port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/serialport/LinuxSerialPort.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "tools/serterm/SerialTerminal.h"
#include "tools/terminals/tmux_session.h"

namespace {

TEST(SertermThreads, LinesGoOutWhileTheFloodComesIn) {
  vrxtest::TempDir dir;
  vrxtest::CChildProcess modem;
  ASSERT_TRUE(modem.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/modem_pty.py",
                           dir.File("port"), dir.File("record")}));
  ASSERT_TRUE(vrxtest::WaitFor([&] { return !vrxtest::ReadFile(dir.File("port")).empty(); }));
  CLinuxSerialPort port;
  ASSERT_EQ(port.Open(vrxtest::ReadFile(dir.File("port")).c_str(), 115200), 1);
  int afdInput[2];
  int afdOutput[2];
  ASSERT_EQ(pipe(afdInput), 0);
  ASSERT_EQ(pipe(afdOutput), 0);
  constexpr size_t kFlood = 1 << 20;
  // Everything received, read beside the terminal so its output never blocks.
  std::string sReceived;
  std::atomic<size_t> uiReceived{0};
  std::thread reader([&] {
    char ac[65536];
    for (;;) {
      const ssize_t i = read(afdOutput[0], ac, sizeof(ac));
      if (i <= 0) break;
      sReceived.append(ac, static_cast<size_t>(i));
      uiReceived.fetch_add(static_cast<size_t>(i));
    }
  });
  std::thread terminal([&] {
    EXPECT_EQ(serterm::RunOnPort(port, afdInput[0], afdOutput[1]), serterm::ExitSuccess);
    close(afdOutput[1]);
  });
  std::string sTyped = "AT+FLOOD=" + std::to_string(kFlood) + "\n";
  for (int i = 0; i < 200; ++i) sTyped += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(write(afdInput[1], sTyped.data(), sTyped.size()), static_cast<ssize_t>(sTyped.size()));
  std::string sExpected = sTyped;
  for (char& c : sExpected)
    if (c == '\n') c = '\r';
  EXPECT_TRUE(vrxtest::WaitFor([&] { return vrxtest::ReadFile(dir.File("record")) == sExpected; }));
  // The input ends once the flood has come through whole.
  EXPECT_TRUE(vrxtest::WaitFor([&] { return uiReceived.load() >= kFlood; }));
  close(afdInput[1]);
  terminal.join();
  reader.join();
  close(afdInput[0]);
  close(afdOutput[0]);
  ASSERT_GE(sReceived.size(), kFlood);
  for (size_t u = 0; u < kFlood; ++u) {
    if (static_cast<unsigned char>(sReceived[u]) != (u & 0xFF)) {
      ADD_FAILURE() << "byte " << u << " out of order";
      break;
    }
  }
}

// The program itself (built with the thread sanitizer in that build) typed
// at in tmux while the modem floods; the sanitizer's reports would be on
// standard error.
TEST(SertermThreads, TheProgramTypedAtDuringAFloodReportsNoRace) {
  vrxtest::TempDir dir;
  vrxtest::CChildProcess modem;
  ASSERT_TRUE(modem.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/modem_pty.py",
                           dir.File("port"), dir.File("record")}));
  ASSERT_TRUE(vrxtest::WaitFor([&] { return !vrxtest::ReadFile(dir.File("port")).empty(); }));
  const std::string sOut = dir.File("out");
  vrxtest::CTmuxSession tmux(dir.Path());
  ASSERT_TRUE(tmux.Start(vrxtest::ShellQuote(vrxtest::BuildDir() + "/tools/serterm/main/serterm") + " " +
                         vrxtest::ShellQuote(vrxtest::ReadFile(dir.File("port"))) + " > " + vrxtest::ShellQuote(sOut) +
                         " 2> " + vrxtest::ShellQuote(dir.File("err"))));
  constexpr size_t kFlood = 1 << 20;
  tmux.Line("AT+FLOOD=" + std::to_string(kFlood));
  std::string sExpected = "AT+FLOOD=" + std::to_string(kFlood) + "\r";
  for (int i = 0; i < 20; ++i) {
    tmux.Line("line " + std::to_string(i));
    sExpected += "line " + std::to_string(i) + "\r";
  }
  EXPECT_TRUE(vrxtest::WaitFor([&] { return vrxtest::ReadFile(dir.File("record")) == sExpected; }))
      << vrxtest::ReadFile(dir.File("record"));
  EXPECT_TRUE(vrxtest::WaitFor([&] { return vrxtest::ReadFile(sOut).size() >= kFlood; }));
  tmux.Keys({"C-d"});
  EXPECT_EQ(tmux.WaitExit(), 0);
  EXPECT_EQ(vrxtest::ReadFile(sOut).size(), kFlood);
  EXPECT_EQ(vrxtest::ReadFile(dir.File("err")), "");
}

}  // namespace

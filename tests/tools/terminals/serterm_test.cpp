// The serterm program against a modem on a pty (scripts/modem_pty.py): typed
// at in tmux as a person would, and fed through pipes where a terminal
// cannot carry the input.
#include <gtest/gtest.h>

#include <string>

#include "support/temp_root.h"
#include "support/test_tools.h"
#include "tools/terminals/tmux_session.h"

namespace {

using vrxtest::ShellQuote;

std::string SertermPath() { return vrxtest::BuildDir() + "/tools/serterm/main/serterm"; }

class SertermModem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Modem.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/modem_pty.py",
                               m_Dir.File("port"), m_Dir.File("record")}));
    ASSERT_TRUE(vrxtest::WaitFor([&] { return !vrxtest::ReadFile(m_Dir.File("port")).empty(); }));
    m_sPort = vrxtest::ReadFile(m_Dir.File("port"));
  }
  std::string Record() { return vrxtest::ReadFile(m_Dir.File("record")); }
  bool WaitForRecord(const std::string& s) {
    return vrxtest::WaitFor([&] { return Record() == s; });
  }
  std::string Command() { return ShellQuote(SertermPath()) + " " + ShellQuote(m_sPort); }

  vrxtest::TempDir m_Dir;
  vrxtest::CChildProcess m_Modem;
  std::string m_sPort;
};

TEST_F(SertermModem, TypedLinesReachTheModemWithACarriageReturnAndItsAnswersShow) {
  vrxtest::CTmuxSession tmux(m_Dir.Path());
  ASSERT_TRUE(tmux.Start(Command()));
  tmux.Line("AT");
  ASSERT_TRUE(WaitForRecord("AT\r")) << Record();
  EXPECT_TRUE(tmux.WaitForText("OK")) << tmux.Screen();
  // An empty line is one carriage return.
  tmux.Line("");
  ASSERT_TRUE(WaitForRecord("AT\r\r")) << Record();
  // A NUL inside what the port sends does not hide the bytes after it.
  tmux.Line("AT+NUL");
  EXPECT_TRUE(tmux.WaitForText("AB")) << tmux.Screen();
  // The modem hangs up: the next line cannot go out.
  tmux.Line("AT+HANGUP");
  ASSERT_TRUE(vrxtest::WaitFor([&] { return m_Modem.HasEnded(); }));
  tmux.Line("AT");
  EXPECT_EQ(tmux.WaitExit(), 1) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("Send failure."), std::string::npos) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("Failed to send 3 bytes to serial port: (5) Input/output error"), std::string::npos)
      << tmux.Screen();
}

TEST_F(SertermModem, ALongPipedLineArrivesWholeInOrderWithOneCarriageReturnAtItsEnd) {
  std::string sLine;
  for (int i = 0; i < 40000; ++i) sLine += static_cast<char>('0' + (i * 7) % 43);
  ASSERT_TRUE(vrxtest::WriteFile(m_Dir.File("line"), sLine + "\n"));
  EXPECT_EQ(vrxtest::RunShell(Command() + " < " + ShellQuote(m_Dir.File("line"))), 0);
  EXPECT_TRUE(WaitForRecord(sLine + "\r")) << Record().size();
}

TEST_F(SertermModem, TheReceivedBytesAreWrittenExactlyAndTheEndOfInputExitsZero) {
  const std::string sOut = m_Dir.File("out");
  // The input stays open until the modem's answer has been written out.
  const std::string sScript = "{ printf 'AT+NUL\\r\\n'; while ! grep -q B " + ShellQuote(sOut) +
                              " 2>/dev/null; do sleep 0.05; done; } | " + Command() + " > " + ShellQuote(sOut);
  EXPECT_EQ(vrxtest::RunShell(sScript), 0);
  EXPECT_EQ(vrxtest::ReadFile(sOut), std::string("A\0B\r\n", 5));
  EXPECT_EQ(vrxtest::RunShell(Command() + " < /dev/null"), 0);
  // The input's "\r\n" went out as "\r\r": only the line feed is replaced.
  EXPECT_EQ(Record(), "AT+NUL\r\r");
}

struct SSertermUsage {
  const char* m_szArguments;
  int m_iStatus;
  const char* m_szOut;
  const char* m_szErr;
};

TEST(SertermArguments, UsageAndAMissingPortExitOne) {
  const SSertermUsage aCases[] = {
      {"", 1, "Usage: ", ""},
      {" /dev/null /dev/null", 1, "Usage: ", ""},
      {" /nonexistent/ttyX", 1, "Device initialization failure.\n",
       "Failed to open serial port /nonexistent/ttyX: (2) No such file or directory\n"},
  };
  vrxtest::TempDir dir;
  for (const SSertermUsage& c : aCases) {
    SCOPED_TRACE(c.m_szArguments);
    std::string sOut;
    const int iStatus = vrxtest::RunShell(ShellQuote(SertermPath()) + c.m_szArguments + " 2>" +
                                              ShellQuote(dir.File("err")) + " </dev/null",
                                          &sOut);
    EXPECT_EQ(iStatus, c.m_iStatus);
    if (std::string(c.m_szOut) == "Usage: ")
      EXPECT_EQ(sOut, "Usage: " + SertermPath() + " <device>\n");
    else
      EXPECT_EQ(sOut, c.m_szOut);
    EXPECT_EQ(vrxtest::ReadFile(dir.File("err")), c.m_szErr);
  }
}

}  // namespace

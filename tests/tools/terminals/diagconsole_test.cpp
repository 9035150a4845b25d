// The diagconsole program against the unit's side of its pipes
// (scripts/diag_unit_peer.py) under a temporary unit root, typed at in tmux,
// and on pipe names planted by someone else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>
#include <string>

#include "support/temp_root.h"
#include "support/test_tools.h"
#include "tools/terminals/tmux_session.h"

namespace {

using vrxtest::ShellQuote;

// Runs the real console program against a scripted peer or planted files and judges it by its
// output, its exit status and the requests the peer recorded. The fixture writes a JSON
// configuration that maps request codes to replies, starts the peer and waits until it is ready;
// only then may the console start, under the same root folder. Tests that type use a tmux session,
// while those that need exact bytes redirect the output to a file. The planted cases use no peer
// and expect the console to stop at the open.
const char kParamsXml[] =
    "<?xml version='1.0' encoding='UTF-8'?>"
    "<vrx:DeviceApplicationParameters xmlns:vrx='http://www.velmarix.com/VRX'>"
    "<vrx:CaptureDeviceConfig><vrx:DiagnosticTypes>"
    "<vrx:DiagnosticType>Location Estimation History</vrx:DiagnosticType>"
    "<vrx:Other>skipped</vrx:Other>"
    "<vrx:DiagnosticType>Resources</vrx:DiagnosticType>"
    "</vrx:DiagnosticTypes></vrx:CaptureDeviceConfig></vrx:DeviceApplicationParameters>";

// Lines end in "\r\n" here because this text is compared with redirected output. On a tmux screen
// the same lines are matched with "\n" alone.
const char kOpening[] = "Opening output pipe.\r\nOpening input pipe.\r\nSending request for parameters.\r\n";

std::string DiagconsolePath() { return vrxtest::BuildDir() + "/tools/diagconsole/main/diagconsole"; }

std::string JsonText(const std::string& s) {
  std::string sOut = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      sOut += '\\';
      sOut += static_cast<char>(c);
    } else if (c < 32) {
      char ac[8];
      snprintf(ac, sizeof(ac), "\\u%04x", c);
      sOut += ac;
    } else {
      sOut += static_cast<char>(c);
    }
  }
  return sOut + "\"";
}

class DiagConsolePeer : public ::testing::Test {
 protected:
  // Starts the peer with its configuration and waits for its pipes.
  void StartPeer(const std::string& sConfigJson) {
    ASSERT_TRUE(vrxtest::WriteFile(m_Dir.File("peer.json"), sConfigJson));
    ASSERT_TRUE(m_Peer.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/diag_unit_peer.py",
                              m_Root.Path(), m_Dir.File("peer.json"), m_Dir.File("requests")}));
    // The console must not start before this, as it opens the pipes as soon as it runs.
    ASSERT_TRUE(vrxtest::WaitFor([&] { return !vrxtest::ReadFile(m_Root.File("peer.ready")).empty(); }));
  }
  std::string Requests() { return vrxtest::ReadFile(m_Dir.File("requests")); }
  std::string Command() { return "VRX_ROOT=" + ShellQuote(m_Root.Path()) + " " + ShellQuote(DiagconsolePath()); }

  vrxtest::TempDir m_Dir;
  vrxtest::TempDir m_Root;
  // Declared last, so it is destroyed first: the peer is stopped and reaped before the two folders
  // it works in go away.
  vrxtest::CChildProcess m_Peer;
};

TEST_F(DiagConsolePeer, TheOperatorListsFetchesAndMistypes) {
  // The explicit length 8 keeps the bytes behind the NUL; a plain literal would end at "Fix".
  StartPeer(std::string("{\"on\": {\"71\": [{\"cmd\": 72, \"text\": ") + JsonText(kParamsXml) +
            "}], \"100\": [{\"cmd\": 101, \"param\": \"echo\", \"text\": " + JsonText(std::string("Fix\0ed\r\n", 8)) +
            "}], \"67\": [{\"cmd\": 68, \"param\": 4, \"text\": \"0123456789\"}]}}");
  vrxtest::CTmuxSession tmux(m_Dir.Path());
  ASSERT_TRUE(tmux.Start(Command()));
  ASSERT_TRUE(tmux.WaitForText("Parameters Loaded.")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("Opening output pipe.\nOpening input pipe.\nSending request for parameters.\n"
                               "Reading VRX input.\nParameters Loaded."),
            std::string::npos)
      << tmux.Screen();
  tmux.Line("help");
  ASSERT_TRUE(tmux.WaitForText("diag list\ndiag <n>\nlog\nexit\nquit\n")) << tmux.Screen();
  tmux.Line("diag list");
  ASSERT_TRUE(tmux.WaitForText("01: Location Estimation History\n02: Resources\n")) << tmux.Screen();
  // Nothing goes out for a number below 1 or no number.
  for (const char* szLine : {"diag 0", "diag -3", "diag x"}) tmux.Line(szLine);
  tmux.Line("diag 2");
  // The NUL in the reply is expected on the screen as a space.
  ASSERT_TRUE(tmux.WaitForText("Fix ed")) << tmux.Screen();
  // The typed 2 goes out as parameter 1, so entries are counted from 1 on the screen and from 0 in
  // the request. The exact match also proves that the three bad numbers sent nothing.
  EXPECT_EQ(Requests(), "71 0 0\n100 1 0\n");
  tmux.Line("hello");
  ASSERT_TRUE(tmux.WaitForText("Invalid input: hello ( 0x68 0x65 0x6C 0x6C 0x6F )")) << tmux.Screen();
  tmux.Line("");
  ASSERT_TRUE(tmux.WaitForText("Invalid input:  ( )")) << tmux.Screen();
  // 250 characters: the first 199 are kept.
  tmux.Line(std::string(199, 'a') + std::string(51, 'b'));
  std::string sHex;
  for (int i = 0; i < 199; ++i) sHex += "0x61 ";
  ASSERT_TRUE(tmux.WaitForText("Invalid input: " + std::string(199, 'a') + " ( " + sHex + ")")) << tmux.Screen();
  // C-h takes the last character back.
  tmux.Keys({"-l", "logx"});
  tmux.Keys({"C-h", "Enter"});
  // The reply carries "0123456789" with parameter 4, and the text is expected to start at offset 4
  // and wrap round: 456789, then 0123.
  ASSERT_TRUE(tmux.WaitForText("4567890123")) << tmux.Screen();
  tmux.Line("exit");
  EXPECT_EQ(tmux.WaitExit(), 0) << tmux.Screen();
  EXPECT_EQ(Requests(), "71 0 0\n100 1 0\n67 0 0\n");
  // 0x62 is the letter b. Its absence shows that the 51 characters cut from the long line did not
  // come back as a further input line.
  EXPECT_EQ(tmux.Screen().find("0x62"), std::string::npos);
  EXPECT_EQ(tmux.Screen().find("Invalid input: log"), std::string::npos);
}

TEST_F(DiagConsolePeer, ALargeLogIsPrintedByteExactAndThePeerClosingEndsTheConsole) {
  // 300 KiB of text without NUL bytes, more than one pipe read carries.
  ASSERT_EQ(vrxtest::RunShell("head -c 307200 /dev/urandom | tr '\\000' 'Z' > " + ShellQuote(m_Dir.File("log"))), 0);
  StartPeer(std::string("{\"on\": {\"71\": [{\"cmd\": 72, \"text\": ") + JsonText(kParamsXml) +
            "}], \"67\": [{\"cmd\": 68, \"file\": " + JsonText(m_Dir.File("log")) + ", \"close\": true}]}}");
  vrxtest::CTmuxSession tmux(m_Dir.Path());
  const std::string sOut = m_Dir.File("out");
  // Random bytes would be taken as control sequences by a terminal, so the output goes to a file
  // while the keys still come from tmux.
  ASSERT_TRUE(tmux.Start(Command() + " > " + ShellQuote(sOut)));
  ASSERT_TRUE(vrxtest::WaitFor(
      [&] { return vrxtest::ReadFile(sOut).find("Parameters Loaded.") != std::string::npos; }));
  tmux.Line("log");
  // No exit is typed: the peer closes after the log, and that alone must end the console with
  // status 0.
  EXPECT_EQ(tmux.WaitExit(), 0);
  const std::string sPrefix = std::string(kOpening) + "Reading VRX input.\r\nParameters Loaded.\r\nReading VRX input.\r\n";
  // After the log the console announces one more read, which then meets the closed pipe.
  const std::string sSuffix = "Reading VRX input.\r\n";
  const std::string sPrinted = vrxtest::ReadFile(sOut);
  // Keeps the length arithmetic in the substr calls below from going under zero.
  ASSERT_GT(sPrinted.size(), sPrefix.size() + sSuffix.size());
  EXPECT_EQ(sPrinted.substr(0, sPrefix.size()), sPrefix);
  EXPECT_EQ(sPrinted.substr(sPrinted.size() - sSuffix.size()), sSuffix);
  ASSERT_TRUE(vrxtest::WriteFile(m_Dir.File("printed"),
                                 sPrinted.substr(sPrefix.size(), sPrinted.size() - sPrefix.size() - sSuffix.size())));
  // Comparing digests keeps a mismatch from putting 300 KiB of random bytes into the test's
  // message.
  EXPECT_EQ(vrxtest::ShellOutput("sha256sum < " + ShellQuote(m_Dir.File("printed"))),
            vrxtest::ShellOutput("sha256sum < " + ShellQuote(m_Dir.File("log"))));
}

TEST_F(DiagConsolePeer, UnknownCodesAndOversizedRepliesAreSkippedAndBadParametersForgotten) {
  // 16 MiB and one byte: read and dropped, then the next reply still counts.
  ASSERT_EQ(vrxtest::RunShell("head -c 16777217 /dev/zero | tr '\\000' 'Q' > " + ShellQuote(m_Dir.File("big"))), 0);
  StartPeer(std::string("{\"start\": [{\"cmd\": 72, \"text\": ") + JsonText(kParamsXml) +
            "}, {\"cmd\": 98, \"text\": \"zzz\"}, {\"cmd\": 101, \"file\": " + JsonText(m_Dir.File("big")) +
            "}, {\"cmd\": 101, \"text\": \"after the big one\\r\\n\"}], "
            "\"on\": {\"71\": [{\"cmd\": 72, \"text\": \"<vrx:Broken\"}], "
            "\"67\": [{\"cmd\": 101, \"length\": 4294967295, \"text\": \"QQQQ\", \"close\": true}]}}");
  vrxtest::CTmuxSession tmux(m_Dir.Path());
  ASSERT_TRUE(tmux.Start(Command()));
  // This text can appear only if the big reply was consumed to its last byte; leftover bytes would
  // be read as the next header.
  ASSERT_TRUE(tmux.WaitForText("after the big one")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitForText("Invalid parameters.")) << tmux.Screen();
  tmux.Line("diag list");
  // A valid document was loaded first, so this answer shows that the broken one cleared it instead
  // of leaving the old list in place.
  ASSERT_TRUE(tmux.WaitForText("No device parameters.")) << tmux.Screen();
  tmux.Line("log");
  // The answer to the log request announces 4294967295 bytes, delivers four and closes. The
  // console must end normally and print none of the four.
  EXPECT_EQ(tmux.WaitExit(), 0) << tmux.Screen();
  const std::string sScreen = tmux.Screen();
  EXPECT_EQ(sScreen.find('Q'), std::string::npos);
  EXPECT_EQ(sScreen.find("zzz"), std::string::npos);
  EXPECT_NE(sScreen.find("Parameters Loaded."), std::string::npos);
}

TEST_F(DiagConsolePeer, TheEndOfTheConsoleInputEndsItAsExitDoes) {
  StartPeer(std::string("{\"on\": {\"71\": [{\"cmd\": 72, \"text\": ") + JsonText(kParamsXml) + "}]}}");
  std::string sOut;
  // The inner sh is needed because timeout cannot take a variable assignment as its command. A
  // console that hung would give 124 instead of 0.
  EXPECT_EQ(vrxtest::RunShell("timeout 60 sh -c " + ShellQuote(Command() + " < /dev/null"), &sOut), 0);
  // Only the opening is compared, since the end of input may come before or after the parameters
  // reply is read.
  EXPECT_EQ(sOut.substr(0, sizeof(kOpening) - 1), kOpening);
  EXPECT_TRUE(vrxtest::WaitFor([&] { return m_Peer.HasEnded(); }));
}

// A name under the unit's /tmp that the unit did not make.
struct SPlantedPipe {
  const char* m_szName;
  const char* m_szPlant;  // shell commands run in the unit's tmp folder
  // Both the errno named in the message and the program's exit status.
  int m_iError;
};

TEST(DiagConsolePlanted, ANamePlantedInsteadOfThePipeIsRefusedUntouched) {
  // The forged reply is well formed: 'e' is 101, the parameter is 0 and the length 6 matches
  // "FORGED". Only the kind of file can be the reason to refuse it.
  const SPlantedPipe aCases[] = {
      {"a symbolic link to a canary", "ln -s ../canary vrx_app_in.pipe", ELOOP},
      {"a regular file", "printf canary > vrx_app_in.pipe", EPERM},
      {"a FIFO anyone may open", "mkfifo -m 0666 vrx_app_in.pipe", EPERM},
      {"a FIFO of another user", "mkfifo -m 0600 vrx_app_in.pipe && chown nobody vrx_app_in.pipe", EPERM},
      // The request pipe is real; the reply pipe holds a forged reply.
      {"a regular file with a forged reply",
       "mkfifo -m 0600 vrx_app_in.pipe && (cat vrx_app_in.pipe > ../requests &) && "
       "printf 'e\\000\\000\\000\\000\\000\\000\\000\\006\\000\\000\\000FORGED' > vrx_app_out.pipe",
       EPERM},
  };
  for (const SPlantedPipe& c : aCases) {
    SCOPED_TRACE(c.m_szName);
    // Giving a file to another user needs root, so this case is left out for other users.
    if (std::string(c.m_szPlant).find("chown") != std::string::npos && geteuid() != 0) continue;
    vrxtest::TempDir root;
    ASSERT_TRUE(vrxtest::WriteFile(root.File("canary"), "canary"));
    ASSERT_EQ(mkdir(root.File("tmp").c_str(), 0700), 0);
    ASSERT_EQ(vrxtest::RunShell("cd " + ShellQuote(root.File("tmp")) + " && " + c.m_szPlant), 0);
    // In the reply case a background cat holds the request pipe open for reading, so the console
    // gets past its first open and fails at the second.
    const bool bReply = std::string(c.m_szPlant).find("vrx_app_out") != std::string::npos;
    const std::string sPath = root.File(bReply ? "tmp/vrx_app_out.pipe" : "tmp/vrx_app_in.pipe");
    std::string sOut;
    const int iStatus = vrxtest::RunShell("VRX_ROOT=" + ShellQuote(root.Path()) + " timeout 60 " +
                                              ShellQuote(DiagconsolePath()) + " < /dev/null",
                                          &sOut);
    EXPECT_EQ(iStatus, c.m_iError);
    const std::string sFailure =
        "Failed to open " + sPath + ": " + std::to_string(c.m_iError) + " (" + strerror(c.m_iError) + ")\r\n";
    // Neither expected text has the line about sending a request, so the console must stop before
    // that step.
    EXPECT_EQ(sOut, bReply ? std::string("Opening output pipe.\r\nOpening input pipe.\r\n") + sFailure
                           : "Opening output pipe.\r\n" + sFailure);
    EXPECT_EQ(vrxtest::ReadFile(root.File("canary")), "canary");
    EXPECT_EQ(sOut.find("FORGED"), std::string::npos);
    if (bReply) {
      EXPECT_TRUE(vrxtest::WaitFor([&] { return vrxtest::ReadFile(root.File("requests")).empty(); }));
    }
  }
}

}  // namespace

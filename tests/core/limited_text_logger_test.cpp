// The size-limited application log: the wrap rule, dropped pieces, the
// formatted-line reserve, restart from an existing file, the newest text and
// the file that never grows beyond the buffer.
#include <gtest/gtest.h>

#include <string>

#include "core/LimitedTextLogger.h"
#include "core/XmlLogMessage.h"
#include "support/core/logging_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Exercises the log through three views that must agree: the raw buffer positions, the newest text
// in time order, and the file. Text enters by LogMessage, LogMessageV or AddText and lands at the
// write position; when the rest of the buffer is too short, writing restarts at the front.
// Expected strings therefore join what is left of the older text to the newer text from the front.
// Init has to come first, since it sets the buffer size and takes in an existing file, and Flush
// then brings the file up to date. Each test makes its own log, so no positions carry over.
typedef CStaticStickyImpl<CLimitedTextLogger> CLogUnderTest;

struct SPositions {
  char* pBuffer;
  // Zero until the first wrap. After it, the older text that survives runs from iWritePosition up
  // to here, and the newer text from 0 to iWritePosition.
  int iWrapEnd;
  int iWritePosition;
};

SPositions Positions(CLimitedTextLogger& log) {
  SPositions s;
  log.GetLatestText(&s.pBuffer, s.iWrapEnd, s.iWritePosition);
  return s;
}

// LogMessageV takes a va_list, so this wrapper gives the tests a printf-style call into it. The
// attribute lets the compiler check the arguments from the fourth on against the format, which is
// the third.
void LogF(CLimitedTextLogger& log, IBaseLogger::Severity eSeverity, const char* szFormat, ...)
    __attribute__((format(printf, 3, 4)));
void LogF(CLimitedTextLogger& log, IBaseLogger::Severity eSeverity, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  log.LogMessageV(eSeverity, szFormat, args);
  va_end(args);
}

// Starts with iMaximum zero bytes and cuts the string to the count the log returns; without the
// cut, a short log would compare unequal because of trailing zeros.
std::string Latest(const CLimitedTextLogger& log, int iMaximum) {
  std::string s(static_cast<size_t>(iMaximum), '\0');
  s.resize(static_cast<size_t>(log.GetLatestText(&s[0], iMaximum)));
  return s;
}

}  // namespace

TEST(LimitedTextLogger, LineThatDoesNotFitWrapsAndFlushWritesOlderThenNewer) {
  vrxtest::TempDir dir;
  const std::string sPath = dir.File("mediaunit.log");
  CLogUnderTest log;
  ASSERT_TRUE(log.Init(vrxtest::Wide(sPath).c_str(), 1000));
  std::string sFill;
  for (int i = 0; i < 99; ++i) sFill += "line " + std::to_string(i % 10) + "..\r\n";  // 10 bytes each
  log.AddText(sFill.data(), 990);
  EXPECT_EQ(Positions(log).iWritePosition, 990);

  // Ten characters and CR LF need 12 bytes, but only 1000 - 990 = 10 are left, so the line goes to
  // the front.
  log.LogMessage(IBaseLogger::Error, "0123456789");
  SPositions pos = Positions(log);
  EXPECT_EQ(pos.iWrapEnd, 990);
  EXPECT_EQ(pos.iWritePosition, 12);
  EXPECT_EQ(std::string(pos.pBuffer, 12), "0123456789\r\n");

  ASSERT_TRUE(log.Flush());
  // The new line covered the first 12 bytes of the old text, one whole line and two bytes of the
  // next, so the older part starts mid-line.
  EXPECT_EQ(vrxtest::ReadFile(sPath), sFill.substr(12, 990 - 12) + "0123456789\r\n");
  EXPECT_EQ(Latest(log, 5000), sFill.substr(12, 990 - 12) + "0123456789\r\n");
  // Of the 20 bytes asked for, the newest 12 come from the front of the buffer and the other 8
  // from the old text's end, 982 to 990.
  EXPECT_EQ(Latest(log, 20), sFill.substr(982, 8) + "0123456789\r\n");
  EXPECT_EQ(Latest(log, 5), "789\r\n");
}

TEST(LimitedTextLogger, PiecesTooLargeForTheBufferAreDropped) {
  CLogUnderTest log;
  ASSERT_TRUE(log.Init(L"", 100));
  log.LogMessage(IBaseLogger::Error, "first");
  const SPositions before = Positions(log);
  log.LogMessage(IBaseLogger::Error, std::string(98, 'x').c_str());  // n + 2 == size
  log.LogMessage(IBaseLogger::Error, std::string(500, 'y').c_str());
  // AddText appends no CR LF, so here the 100 bytes alone reach the buffer size and are refused.
  log.AddText(std::string(100, 'z').data(), 100);
  log.AddText("", 0);
  EXPECT_EQ(Positions(log).iWritePosition, before.iWritePosition);
  EXPECT_EQ(Latest(log, 1000), "first\r\n");
  // The largest line that fits (n + 2 == size - 1) wraps and overwrites
  // the older text.
  log.LogMessage(IBaseLogger::Error, std::string(97, 'w').c_str());
  EXPECT_EQ(Latest(log, 1000), std::string(97, 'w') + "\r\n");
  // The wrap happened at 7, the length of "first" with CR LF. The new line ends at 99, past that
  // point, so no older text is left to return.
  EXPECT_EQ(Positions(log).iWrapEnd, 7);
}

TEST(LimitedTextLogger, FormattedLinesKeepTwoHundredBytesInReserve) {
  CLogUnderTest log;
  ASSERT_TRUE(log.Init(L"", 1000));
  const std::string sOlder(799, 'o');
  log.AddText(sOlder.data(), 799);
  // 201 bytes left: no wrap; a line that fills the room with its CR LF is
  // stored whole.
  LogF(log, IBaseLogger::Error, "%s", std::string(199, 'f').c_str());
  // 799 + 199 + 2 = 1000: the position may equal the buffer size, and no wrap is recorded until a
  // later line needs one.
  EXPECT_EQ(Positions(log).iWritePosition, 1000);
  EXPECT_EQ(Positions(log).iWrapEnd, 0);
  EXPECT_EQ(Latest(log, 2000), sOlder + std::string(199, 'f') + "\r\n");

  // 200 bytes left: the buffer wraps first.
  log.ClearText();
  log.AddText(std::string(800, 'p').data(), 800);
  LogF(log, IBaseLogger::Error, "%d items", 3);
  EXPECT_EQ(Positions(log).iWrapEnd, 800);
  EXPECT_EQ(Positions(log).iWritePosition, 9);
  // The nine bytes of the new line replaced the first nine of the 800, which leaves 791.
  EXPECT_EQ(Latest(log, 2000), std::string(791, 'p') + "3 items\r\n");

  // A formatted line longer than the room, or an empty one, stores nothing
  // and leaves the older text as it was.
  const std::string sBefore = Latest(log, 2000);
  // With the position at 9 there are 991 bytes of room, and 990 characters with CR LF need 992.
  LogF(log, IBaseLogger::Error, "%s", std::string(990, 'L').c_str());
  LogF(log, IBaseLogger::Error, "%s", "");
  EXPECT_EQ(Latest(log, 2000), sBefore);
  EXPECT_EQ(Positions(log).iWritePosition, 9);
}

TEST(LimitedTextLogger, SeverityFilterAndXmlLines) {
  // The XML line starts with the local time, so the clock is fixed to make the expected text
  // exact.
  vrxtest::CSetWallClock clock(vrxtest::LocalSeconds(2024, 3, 5, 7, 8, 9));
  CLogUnderTest log;
  ASSERT_TRUE(log.Init(L"", 4096));
  EXPECT_EQ(log.GetLowestLoggerServerity(), IBaseLogger::Undefined);
  log.m_iLowestSeverity = IBaseLogger::Warning;
  // The same threshold has to hold for all three ways in: plain, formatted and XML.
  log.LogMessage(IBaseLogger::Status, "dropped");
  LogF(log, IBaseLogger::Status, "dropped %d", 2);
  CXMLLogMessage dropped(L"dropped");
  dropped.Send(&log, IBaseLogger::Status);
  log.LogMessage(IBaseLogger::Warning, "kept");
  CXMLLogMessage msg(L"Disk full");
  // A zero value must still appear as a parameter, not be left out as if unset.
  msg.AddParameter(L"Free", 0);
  msg.AddParameter(L"Path", std::wstring(L"/media/caf\u00e9"));
  msg.Send(&log, IBaseLogger::Error);
  EXPECT_EQ(Latest(log, 4096), "kept\r\n07:08:09 Disk full Free=\"0\" Path=\"/media/caf\xc3\xa9\"\r\n");
}

TEST(LimitedTextLogger, EchoPrintsEveryStoredLine) {
  CLogUnderTest log;
  // Smaller than the 402 bytes of the long line below, so that what is echoed and what is stored
  // differ.
  ASSERT_TRUE(log.Init(L"", 300));
  log.m_bEcho = true;
  testing::internal::CaptureStdout();
  log.LogMessage(IBaseLogger::Error, "one");
  LogF(log, IBaseLogger::Error, "two %d", 2);
  LogF(log, IBaseLogger::Error, "%s", std::string(400, 'x').c_str());  // not stored, still printed
  fflush(stdout);
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sOut, "one\r\ntwo 2\r\n" + std::string(400, 'x') + "\r\n");
  EXPECT_EQ(Latest(log, 300), "one\r\ntwo 2\r\n");
}

TEST(LimitedTextLogger, RestartKeepsTheTailOfTheOldLogAndASeparator) {
  vrxtest::TempDir dir;
  const std::string sPath = dir.File("mediaunit.log");
  const std::string sSeparator = "\r\n-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\r\n";
  ASSERT_EQ(sSeparator.size(), 34u);
  std::string sOld;
  for (int i = 0; sOld.size() < 300000; ++i) sOld += "old line " + std::to_string(i) + "\r\n";
  // The loop stops at or past 300000 bytes; the cut makes the size exact, so the offsets below can
  // be computed.
  sOld.resize(300000);
  ASSERT_TRUE(vrxtest::WriteFile(sPath, sOld));

  CLogUnderTest log;
  ASSERT_TRUE(log.Init(vrxtest::Wide(sPath).c_str(), 262144));
  SPositions pos = Positions(log);
  // The last 262144 bytes of the old file fill the buffer completely, so the 34-byte separator
  // wraps to the front and costs the oldest 34 bytes of that tail.
  EXPECT_EQ(pos.iWrapEnd, 262144);
  EXPECT_EQ(pos.iWritePosition, 34);
  ASSERT_TRUE(log.Flush());
  const std::string sTail = sOld.substr(300000 - 262144);
  EXPECT_EQ(vrxtest::ReadFile(sPath), sTail.substr(34) + sSeparator);

  // A smaller log is kept whole, then the separator, then the new lines.
  ASSERT_TRUE(vrxtest::WriteFile(sPath, "a\r\nb\r\n"));
  CLogUnderTest log2;
  ASSERT_TRUE(log2.Init(vrxtest::Wide(sPath).c_str(), 262144));
  log2.LogMessage(IBaseLogger::Error, "c");
  ASSERT_TRUE(log2.Flush());
  EXPECT_EQ(vrxtest::ReadFile(sPath), "a\r\nb\r\n" + sSeparator + "c\r\n");
  // Nothing new: nothing written.
  ASSERT_TRUE(vrxtest::WriteFile(sPath, "changed by hand"));
  // The text put in by hand makes a needless write visible: it would bring the log's own lines
  // back.
  ASSERT_TRUE(log2.Flush());
  EXPECT_EQ(vrxtest::ReadFile(sPath), "changed by hand");
}

TEST(LimitedTextLogger, MissingFileStartsEmptyAndAnIdleFlushMakesNoFile) {
  vrxtest::TempDir dir;
  const std::string sPath = dir.File("mediaunit.log");
  CLogUnderTest log;
  ASSERT_TRUE(log.Init(vrxtest::Wide(sPath).c_str(), 1024));
  // With no old text there is no separator either; otherwise the position would be 34.
  EXPECT_EQ(Positions(log).iWritePosition, 0);
  EXPECT_EQ(Positions(log).iWrapEnd, 0);
  ASSERT_TRUE(log.Flush());
  EXPECT_FALSE(mu::FileExists(sPath.c_str()));
  EXPECT_EQ(Latest(log, 100), "");
}

TEST(LimitedTextLogger, FileNeverExceedsTheBufferAndKeepsTheNewestLines) {
  vrxtest::TempDir dir;
  const std::string sPath = dir.File("mediaunit.log");
  CLogUnderTest log;
  ASSERT_TRUE(log.Init(vrxtest::Wide(sPath).c_str(), 4096));
  // Mixes both kinds of line because they wrap by different rules: a formatted one at 200 bytes
  // left or fewer, a plain one only when it does not fit.
  for (int i = 0; i < 2000; ++i) {
    if (i % 3 == 0)
      LogF(log, IBaseLogger::Error, "formatted line %d", i);
    else
      log.LogMessage(IBaseLogger::Error, ("text line " + std::to_string(i)).c_str());
    if (i % 97 == 0) {
      ASSERT_TRUE(log.Flush());
      EXPECT_LE(vrxtest::ReadFile(sPath).size(), 4096u);
    }
  }
  ASSERT_TRUE(log.Flush());
  const std::string sFile = vrxtest::ReadFile(sPath);
  EXPECT_LE(sFile.size(), 4096u);
  EXPECT_GT(sFile.size(), 4096u - 240u);  // a wrap loses less than a reserve and a line
  // After the first (possibly cut) line, every line is whole and the numbers
  // run without a gap up to the last one logged.
  std::vector<std::string> vLines = vrxtest::CrLfLines(sFile.substr(sFile.find("\r\n") + 2));
  ASSERT_FALSE(vLines.empty());
  // How many lines survive depends on where the wraps fell, so the count starts from the first
  // whole line found.
  int iExpected = std::stoi(vLines.front().substr(vLines.front().rfind(' ') + 1));
  for (const std::string& sLine : vLines) {
    const std::string sPrefix = iExpected % 3 == 0 ? "formatted line " : "text line ";
    EXPECT_EQ(sLine, sPrefix + std::to_string(iExpected));
    ++iExpected;
  }
  // One past 1999, which proves that the newest line is there as well as the unbroken run.
  EXPECT_EQ(iExpected, 2000);
}

TEST(LimitedTextLogger, FailedFlushIsTriedAgain) {
  vrxtest::TempDir dir;
  const std::string sFolder = dir.File("later");
  const std::string sPath = sFolder + "/mediaunit.log";
  CLogUnderTest log;
  ASSERT_TRUE(log.Init(vrxtest::Wide(sPath).c_str(), 1024));
  log.LogMessage(IBaseLogger::Error, "kept until written");
  EXPECT_FALSE(log.Flush());
  // The second failure shows that the first did not mark the text as written; a log that had
  // forgotten it would have nothing to do and report success.
  EXPECT_FALSE(log.Flush());
  ASSERT_TRUE(mu::CreateDir(vrxtest::Wide(sFolder).c_str()));
  EXPECT_TRUE(log.Flush());
  EXPECT_EQ(vrxtest::ReadFile(sPath), "kept until written\r\n");
  // Nothing is left beside it.
  std::string sList = vrxtest::ShellOutput("ls -A '" + sFolder + "'");
  EXPECT_EQ(sList, "mediaunit.log");
}

TEST(LimitedTextLogger, ClearTextEmptiesTheLog) {
  CLogUnderTest log;
  ASSERT_TRUE(log.Init(L"", 100));
  log.LogMessage(IBaseLogger::Error, "x");
  log.ClearText();
  EXPECT_EQ(Latest(log, 100), "");
  log.LogMessage(IBaseLogger::Error, "y");
  EXPECT_EQ(Latest(log, 100), "y\r\n");
  // A buffer that could not be had stores nothing and does not crash.
  CLogUnderTest none;
  // The log stays usable as an object after a failed Init: each way of adding text must cope with
  // having no buffer.
  EXPECT_FALSE(none.Init(L"", 0));
  none.LogMessage(IBaseLogger::Error, "z");
  LogF(none, IBaseLogger::Error, "%d", 1);
  none.AddText("abc", 3);
  EXPECT_EQ(Latest(none, 100), "");
}

// The buffered connection reader over a scripted connection whose bytes
// arrive in pieces (one refill takes at most one piece): peeking, exact and
// direct reads, skipping, and the searching reads with terminators, tokens
// and line ends split over refills; limits, positions, queue state, and
// connections that misreport what they have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "messaging/connection/BufferedConnectionReader.h"

namespace {

using Reader = CBufferedConnectionReader;

class CScriptedConnection : public IConnection {
 public:
  // One arrival: a receive never spans two of them.
  void Feed(const std::string& s) {
    if (!s.empty()) m_dqArrivals.push_back(s);
  }
  int Pending() const {
    int n = 0;
    for (const auto& s : m_dqArrivals) n += static_cast<int>(s.size());
    return n;
  }

  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }
  void Disconnect() override { ++m_iDisconnects; }
  int GetCurrentWriteQueueLength() override { return 0; }
  int Send(const void*, int, IDataTransportHandler*) override { return 0; }
  int Receive(void* pBuffer, int iSize) override {
    ++m_iReceives;
    if (m_iReceiveOverride != 0) return m_iReceiveOverride;
    if (m_dqArrivals.empty() || iSize <= 0) return 0;
    std::string& s = m_dqArrivals.front();
    const int n = std::min(iSize, static_cast<int>(s.size()));
    memcpy(pBuffer, s.data(), static_cast<size_t>(n));
    s.erase(0, static_cast<size_t>(n));
    if (s.empty()) m_dqArrivals.pop_front();
    m_iLargestReceive = std::max(m_iLargestReceive, iSize);
    return n;
  }
  EConnectionStatus GetConnectionStatus() override { return ConnectionConnected; }
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override {
    if (m_iStatusOverride >= 0) return static_cast<EReadQueueStatus>(m_iStatusOverride);
    return m_dqArrivals.empty() ? ReadQueueEmpty : ReadQueueHasInput;
  }
  int GetAvailableReadQueueLength() override {
    if (m_iAvailableOverride) return m_iAvailableOverride;
    return m_dqArrivals.empty() ? 0 : static_cast<int>(m_dqArrivals.front().size());
  }
  int GetAvailableWriteQueueLength() override { return 0; }
  int GetMaxWriteQueueLength() override { return 0; }
  long long GetOutputQueueDelayTime() override { return 0; }

  std::deque<std::string> m_dqArrivals;
  int m_iRefs = 0;
  int m_iDisconnects = 0;
  int m_iReceives = 0;
  int m_iLargestReceive = 0;
  int m_iReceiveOverride = 0;
  int m_iAvailableOverride = 0;
  int m_iStatusOverride = -1;  // -1: report the arrivals
};

std::string ReadString(Reader& r, int n, bool bAll) {
  std::string s(static_cast<size_t>(n), '\0');
  s.resize(static_cast<size_t>(r.Read(&s[0], n, bAll)));
  return s;
}

}  // namespace

TEST(BufferedConnectionReader, WithoutConnectionEverythingReadsAsNothing) {
  Reader r(nullptr, 64);
  char ab[8];
  std::string s;
  int64_t llCount = 0;
  EXPECT_EQ(r.Read(ab, 8, true), 0);
  EXPECT_EQ(r.Read(ab, 8, false), 0);
  EXPECT_EQ(r.Read(ab, 100, true), 0);
  EXPECT_EQ(r.ReadWithoutAdvance(ab, 8), 0);
  EXPECT_EQ(r.Skip(4, true), 0);
  EXPECT_FALSE(r.ReadUntilChar('x', true, llCount));
  EXPECT_EQ(r.ReadStringEndingWith(s, "\r\n", false, 0), Reader::RSE_NO_MORE_INPUT);
  EXPECT_EQ(r.ReadUntilToken("ab", 2, llCount), Reader::RUT_NO_MORE_INPUT);
  EXPECT_EQ(r.ReadLine(s, 0), Reader::RL_NO_MORE_INPUT);
  EXPECT_EQ(r.GetConnectionStatus(), 1);
  EXPECT_EQ(r.GetReadQueueStatus(), 2);
  EXPECT_EQ(r.GetAvailableReadQueueLength(), 0);
  EXPECT_EQ(r.GetFilePosition(), 0u);
  r.UpdateInternalBuffer();
}

TEST(BufferedConnectionReader, HoldsItsConnectionAndDisconnectsItOnlyWhenOwning) {
  CScriptedConnection a, b;
  {
    Reader r(&a, 16);
    EXPECT_EQ(a.m_iRefs, 1);
    r.SetConnection(&b);
    EXPECT_EQ(a.m_iRefs, 0);
    EXPECT_EQ(b.m_iRefs, 1);
    r.SetConnection(&b);
    EXPECT_EQ(b.m_iRefs, 1);
  }
  EXPECT_EQ(b.m_iRefs, 0);
  EXPECT_EQ(b.m_iDisconnects, 0);
  {
    Reader r(&a, 16);
    r.SetOwnsConnection(true);
  }
  EXPECT_EQ(a.m_iRefs, 0);
  EXPECT_EQ(a.m_iDisconnects, 1);
}

TEST(BufferedConnectionReader, PeekThenReadGivesTheSameBytes) {
  CScriptedConnection c;
  c.Feed("hello world");
  Reader r(&c, 64);
  char ab[5] = {};
  ASSERT_EQ(r.ReadWithoutAdvance(ab, 5), 5);
  EXPECT_EQ(std::string(ab, 5), "hello");
  const unsigned char* pCached = nullptr;
  EXPECT_EQ(r.GetInternalCachedBlock(&pCached), 11);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pCached), 11), "hello world");
  EXPECT_EQ(ReadString(r, 5, false), "hello");
  EXPECT_EQ(r.GetInternalCachedBlock(&pCached), 6);
  // A peek does not refill while bytes are buffered.
  c.Feed("!!");
  char abMore[10];
  EXPECT_EQ(r.ReadWithoutAdvance(abMore, 10), 6);
  EXPECT_EQ(ReadString(r, 10, true), " world!!");
}

TEST(BufferedConnectionReader, ReadsThroughTheBufferAndDirectly) {
  CScriptedConnection c;
  Reader r(&c, 16);
  c.Feed("abc");
  c.Feed("defgh");
  c.Feed("ijkl");
  // Without readAll one refill after the buffered bytes.
  EXPECT_EQ(ReadString(r, 6, false), "abc");
  EXPECT_EQ(ReadString(r, 6, false), "defgh");
  EXPECT_EQ(ReadString(r, 6, true), "ijkl");
  EXPECT_EQ(ReadString(r, 6, true), "");
  // Larger than the buffer: straight into the caller's memory.
  const std::string sBig(100, 'B');
  c.Feed(sBig.substr(0, 40));
  c.Feed(sBig.substr(40));
  EXPECT_EQ(ReadString(r, 100, true), sBig);
  EXPECT_EQ(c.m_iLargestReceive, 100);
  c.Feed(std::string(50, 'C'));
  c.Feed(std::string(50, 'D'));
  // Without readAll a direct read takes only what the connection reports.
  EXPECT_EQ(ReadString(r, 80, false), std::string(50, 'C'));
  EXPECT_EQ(ReadString(r, 80, false), std::string(50, 'D'));
  EXPECT_EQ(r.GetFilePosition(), 3u + 5 + 4 + 100 + 100);
  EXPECT_EQ(r.Read(nullptr, 5, true), 0);
  EXPECT_EQ(ReadString(r, 0, true), "");
}

TEST(BufferedConnectionReader, SkipStopsWhereTheInputEnds) {
  CScriptedConnection c;
  Reader r(&c, 16);
  c.Feed("0123456789");
  c.Feed("abcdef");
  EXPECT_EQ(r.Skip(4, false), 4);
  EXPECT_EQ(r.Skip(20, false), 6);  // what was buffered
  EXPECT_EQ(r.Skip(3, false), 3);   // nothing buffered: one refill
  EXPECT_EQ(ReadString(r, 3, false), "def");
  c.Feed("xyz");
  c.Feed("uvw");
  EXPECT_EQ(r.Skip(100, true), 6);
  EXPECT_EQ(r.Skip(-1, true), 0);
  EXPECT_EQ(r.GetFilePosition(), 22u);
}

TEST(BufferedConnectionReader, ReadUntilCharCountsWhatItPassesOver) {
  CScriptedConnection c;
  Reader r(&c, 8);
  c.Feed("aaaaaaa");
  c.Feed("bbbb#rest");
  int64_t llCount = 0;
  EXPECT_TRUE(r.ReadUntilChar('#', false, llCount));
  EXPECT_EQ(llCount, 11);
  EXPECT_EQ(ReadString(r, 1, false), "#");
  llCount = 0;
  EXPECT_TRUE(r.ReadUntilChar('s', true, llCount));
  EXPECT_EQ(llCount, 2);
  EXPECT_EQ(ReadString(r, 5, false), "t");
  llCount = 0;
  c.Feed("nothing");
  EXPECT_FALSE(r.ReadUntilChar('#', true, llCount));
  EXPECT_EQ(llCount, 7);
  // Passed-over bytes are not counted twice.
  c.Feed("x#");
  llCount = 0;
  EXPECT_TRUE(r.ReadUntilChar('#', true, llCount));
  EXPECT_EQ(llCount, 1);
}

TEST(BufferedConnectionReader, TerminatorSplitOverTwoRefills) {
  CScriptedConnection c;
  Reader r(&c, 32);
  c.Feed("GET / HTTP/1.1\r\nHost: x\r");
  c.Feed("\n\r\nbody");
  std::string s;
  EXPECT_EQ(r.ReadStringEndingWith(s, "\r\n\r\n", true, 0), Reader::RSE_FOUND);
  EXPECT_EQ(s, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadString(r, 10, false), "body");

  // Without keeping it, the terminator stays unread.
  c.Feed("<a>text</vrx:Mess");
  c.Feed("age>tail");
  s.clear();
  EXPECT_EQ(r.ReadStringEndingWith(s, "</vrx:Message>", false, 0), Reader::RSE_FOUND);
  EXPECT_EQ(s, "<a>text");
  EXPECT_EQ(ReadString(r, 14, true), "</vrx:Message>");
  EXPECT_EQ(ReadString(r, 14, true), "tail");
}

TEST(BufferedConnectionReader, StringLimitsAndMissingInput) {
  CScriptedConnection c;
  Reader r(&c, 131072);
  // 2 MB without the terminator against a 1 MB limit: 2, text empty.
  const std::string sPiece(65536, 'x');
  for (int i = 0; i < 32; ++i) c.Feed(sPiece);
  std::string s;
  EXPECT_EQ(r.ReadStringEndingWith(s, "</vrx:Message>", true, 1048576), Reader::RSE_TOO_LONG);
  EXPECT_TRUE(s.empty());
  EXPECT_LE(c.Pending(), 1048576 + 65536);  // it stopped reading near the limit

  // A terminator found beyond the limit: 2, nothing appended.
  CScriptedConnection d;
  Reader q(&d, 64);
  d.Feed("0123456789;");
  s = "ab";
  EXPECT_EQ(q.ReadStringEndingWith(s, ";", true, 12), Reader::RSE_TOO_LONG);
  EXPECT_EQ(s, "ab");
  // Running out: 3, the text keeps what was read so far, and the rest
  // arrives with the next call.
  d.Feed("partial");
  s.clear();
  EXPECT_EQ(q.ReadStringEndingWith(s, "::", true, 0), Reader::RSE_NO_MORE_INPUT);
  EXPECT_EQ(s, "partia");
  d.Feed(":: next");
  EXPECT_EQ(q.ReadStringEndingWith(s, "::", true, 0), Reader::RSE_FOUND);
  EXPECT_EQ(s, "partial::");
  // Bad terminators.
  EXPECT_EQ(q.ReadStringEndingWith(s, "", true, 0), Reader::RSE_BAD_TERMINATOR);
  EXPECT_EQ(q.ReadStringEndingWith(s, nullptr, true, 0), Reader::RSE_BAD_TERMINATOR);
  EXPECT_EQ(q.ReadStringEndingWith(s, std::string(64, 'T').c_str(), true, 0), Reader::RSE_BAD_TERMINATOR);
  EXPECT_EQ(q.ReadStringEndingWith(s, std::string(63, 'T').c_str(), true, 0), Reader::RSE_NO_MORE_INPUT);
}

TEST(BufferedConnectionReader, TokenSplitTwoAndTwoOverRefills) {
  CScriptedConnection c;
  Reader r(&c, 16);
  const char abToken[] = {'\0', '\x01', '\xFE', '\0'};
  std::string sFirst("garbage\0\0xx", 11);
  sFirst += std::string(abToken, 2);
  c.Feed(sFirst);
  c.Feed(std::string(abToken + 2, 2) + "after");
  int64_t llCount = -5;
  EXPECT_EQ(r.ReadUntilToken(abToken, 4, llCount), Reader::RUT_FOUND);
  EXPECT_EQ(llCount, 11);
  char ab[4];
  ASSERT_EQ(r.Read(ab, 4, true), 4);
  EXPECT_EQ(memcmp(ab, abToken, 4), 0);
  EXPECT_EQ(ReadString(r, 10, false), "after");
  // A long search through a small buffer.
  const std::string sLong(100, 'z');
  c.Feed(sLong.substr(0, 15));
  c.Feed(sLong.substr(15, 15));
  c.Feed(sLong.substr(30) + "END");
  EXPECT_EQ(r.ReadUntilToken("END", 3, llCount), Reader::RUT_FOUND);
  EXPECT_EQ(llCount, 100);
  // The token stays unread: found again at once until it is consumed.
  EXPECT_EQ(r.ReadUntilToken("END", 3, llCount), Reader::RUT_FOUND);
  EXPECT_EQ(llCount, 0);
  EXPECT_EQ(r.Skip(3, false), 3);
  c.Feed("no token here");
  EXPECT_EQ(r.ReadUntilToken("END", 3, llCount), Reader::RUT_NO_MORE_INPUT);
  EXPECT_EQ(r.ReadUntilToken("END", -1, llCount), Reader::RUT_BAD_TOKEN);
  EXPECT_EQ(r.ReadUntilToken(std::string(16, 'E').c_str(), 16, llCount), Reader::RUT_BAD_TOKEN);
  EXPECT_EQ(r.ReadUntilToken(nullptr, 2, llCount), Reader::RUT_BAD_TOKEN);
}

TEST(BufferedConnectionReader, LinesEndedByCrLfCrOrLf) {
  CScriptedConnection c;
  Reader r(&c, 64);
  c.Feed("abc\r\ndef");
  std::string s;
  EXPECT_EQ(r.ReadLine(s, 0), Reader::RL_ENDED_BY_CRLF);
  EXPECT_EQ(s, "abc");
  s.clear();
  EXPECT_EQ(r.ReadLine(s, 0), Reader::RL_NO_MORE_INPUT);
  EXPECT_EQ(s, "def");
  c.Feed("gh\nij\r");
  EXPECT_EQ(r.ReadLine(s, 0), Reader::RL_ENDED_BY_LF);
  EXPECT_EQ(s, "defgh");
  s.clear();
  EXPECT_EQ(r.ReadLine(s, 0), Reader::RL_ENDED_BY_CR);
  EXPECT_EQ(s, "ij");
  c.Feed("\r\n");
  s.clear();
  EXPECT_EQ(r.ReadLine(s, 0), Reader::RL_ENDED_BY_CRLF);
  EXPECT_EQ(s, "");
  // The earlier of CR and LF ends the line.
  c.Feed("x\n\ry");
  s.clear();
  EXPECT_EQ(r.ReadLine(s, 0), Reader::RL_ENDED_BY_LF);
  EXPECT_EQ(s, "x");
}

// Daily files are read line by line: a CR LF must end one line wherever
// the fills cut the bytes, by the arrivals of the connection or by the
// size of the buffer, and a lone CR still ends a line (at the very end too).
TEST(BufferedConnectionReader, LineEndsReadTheSameWhereverTheFillsCutThem) {
  const std::string sText = "alpha\r\nbeta\ngamma\r\n\r\ndelta\repsilon\r\neta\n\rtheta\r\nzeta\r";
  const std::vector<std::pair<std::string, int>> vExpected = {
      {"alpha", Reader::RL_ENDED_BY_CRLF}, {"beta", Reader::RL_ENDED_BY_LF},
      {"gamma", Reader::RL_ENDED_BY_CRLF}, {"", Reader::RL_ENDED_BY_CRLF},
      {"delta", Reader::RL_ENDED_BY_CR},   {"epsilon", Reader::RL_ENDED_BY_CRLF},
      {"eta", Reader::RL_ENDED_BY_LF},     {"", Reader::RL_ENDED_BY_CR},
      {"theta", Reader::RL_ENDED_BY_CRLF}, {"zeta", Reader::RL_ENDED_BY_CR},
      {"", Reader::RL_NO_MORE_INPUT}};
  auto ReadAllLines = [](Reader& r) {
    std::vector<std::pair<std::string, int>> v;
    for (int iGuard = 0; iGuard < 100; ++iGuard) {
      std::string sLine;
      const int iResult = r.ReadLine(sLine, 0);
      v.emplace_back(sLine, iResult);
      if (iResult == Reader::RL_NO_MORE_INPUT) break;
    }
    return v;
  };
  // Two arrivals cut at every position (one refill takes one arrival).
  for (size_t uCut = 0; uCut <= sText.size(); ++uCut) {
    SCOPED_TRACE("arrivals cut at " + std::to_string(uCut));
    CScriptedConnection c;
    c.Feed(sText.substr(0, uCut));
    c.Feed(sText.substr(uCut));
    Reader r(&c, 64);
    EXPECT_EQ(ReadAllLines(r), vExpected);
  }
  // One arrival, read through buffers of every size (a fill takes at most
  // the buffer size less one), down to one byte per fill.
  for (unsigned int uSize = 2; uSize <= sText.size() + 1; ++uSize) {
    SCOPED_TRACE("buffer of " + std::to_string(uSize));
    CScriptedConnection c;
    c.Feed(sText);
    Reader r(&c, uSize);
    EXPECT_EQ(ReadAllLines(r), vExpected);
  }
}

TEST(BufferedConnectionReader, LongLinesAcrossRefillsAndTheLineLimit) {
  CScriptedConnection c;
  Reader r(&c, 8);
  c.Feed("0123456");
  c.Feed("789abcd");
  c.Feed("ef\r\n");
  std::string s;
  EXPECT_EQ(r.ReadLine(s, 0), Reader::RL_ENDED_BY_CRLF);
  EXPECT_EQ(s, "0123456789abcdef");
  c.Feed("0123456");
  c.Feed("789abcd");
  c.Feed("ef\r\n");
  s.clear();
  EXPECT_EQ(r.ReadLine(s, 10), Reader::RL_TOO_LONG);
  EXPECT_TRUE(s.empty());
}

TEST(BufferedConnectionReader, PositionsAfterSetFilePosition) {
  CScriptedConnection c;
  Reader r(&c, 256);
  r.SetFilePosition(5000);
  c.Feed(std::string(100, 'p'));
  EXPECT_EQ(ReadString(r, 10, false).size(), 10u);
  EXPECT_EQ(r.GetFilePosition(), 5010u);
  r.Reset();
  EXPECT_EQ(r.GetFilePosition(), 0u);
  EXPECT_EQ(r.GetInternalCachedBlock(nullptr), 0);
}

TEST(BufferedConnectionReader, QueueLengthAndStatus) {
  CScriptedConnection c;
  Reader r(&c, 64);
  EXPECT_EQ(r.GetReadQueueStatus(), IConnection::ReadQueueEmpty);
  EXPECT_EQ(r.GetAvailableReadQueueLength(), 0);
  c.Feed("12345");
  c.Feed("678");
  EXPECT_EQ(r.GetAvailableReadQueueLength(), 8);  // 5 buffered, 3 waiting
  EXPECT_EQ(r.GetReadQueueStatus(), IConnection::ReadQueueHasInput);
  r.UpdateInternalBuffer();
  EXPECT_EQ(r.GetInternalCachedBlock(nullptr), 8);
  EXPECT_EQ(ReadString(r, 8, false), "12345678");
  // Announced input that a refill does not bring has ended.
  c.m_iStatusOverride = IConnection::ReadQueueHasInput;
  EXPECT_EQ(r.GetReadQueueStatus(), IConnection::ReadQueueEnded);
  c.m_iStatusOverride = IConnection::ReadQueueNotReadable;
  EXPECT_EQ(r.GetReadQueueStatus(), IConnection::ReadQueueNotReadable);
}

TEST(BufferedConnectionReader, ResizingKeepsTheUnreadBytes) {
  CScriptedConnection c;
  Reader r(&c, 8);
  c.Feed("abcdefghij");
  EXPECT_EQ(ReadString(r, 2, false), "ab");
  r.SetBufferSize(64);
  EXPECT_EQ(r.GetBufferSize(), 64u);
  EXPECT_EQ(ReadString(r, 20, true), "cdefghij");
  c.Feed("0123456789");
  r.UpdateInternalBuffer();
  r.SetBufferSize(4);  // too small for the ten unread bytes: refused
  EXPECT_EQ(r.GetBufferSize(), 64u);
  EXPECT_EQ(ReadString(r, 7, false), "0123456");
  r.SetBufferSize(4);  // three unread bytes and the zero byte fit
  EXPECT_EQ(r.GetBufferSize(), 4u);
  EXPECT_EQ(ReadString(r, 5, false), "789");
  r.SetBufferSize(0);
  EXPECT_EQ(r.GetBufferSize(), 0u);
  EXPECT_EQ(r.GetInternalCachedBlock(nullptr), 0);
  std::string s;
  EXPECT_EQ(r.ReadLine(s, 0), Reader::RL_NO_MORE_INPUT);
  EXPECT_EQ(r.ReadStringEndingWith(s, "x", true, 0), Reader::RSE_BAD_TERMINATOR);
}

TEST(BufferedConnectionReader, ConnectionsThatMisreportAreHeldToTheBuffer) {
  CScriptedConnection c;
  Reader r(&c, 16);
  // Announces far more than it has.
  c.m_iAvailableOverride = 1 << 30;
  c.Feed("short");
  EXPECT_EQ(ReadString(r, 10, false), "short");
  EXPECT_LE(c.m_iLargestReceive, 15);
  // Claims to have received more than it was asked for.
  c.m_iReceiveOverride = 1000;
  char ab[4];
  EXPECT_EQ(r.ReadWithoutAdvance(ab, 4), 4);
  EXPECT_EQ(r.GetInternalCachedBlock(nullptr), 15);
  EXPECT_EQ(r.Skip(100, false), 15);
  // A failing receive counts as nothing.
  c.m_iReceiveOverride = -1;
  EXPECT_EQ(r.Read(ab, 4, true), 0);
  EXPECT_EQ(r.Read(ab, 40, true), 0);
  std::string s;
  EXPECT_EQ(r.ReadLine(s, 0), Reader::RL_NO_MORE_INPUT);
  c.m_iAvailableOverride = -3;
  c.m_iReceiveOverride = 0;
  EXPECT_EQ(r.GetAvailableReadQueueLength(), 0);
}

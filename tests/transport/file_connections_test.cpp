// Connections over files, raw descriptors and stdio streams: owned and lent
// files, reopening, sizes beyond 2 GiB, pipes whose writer has gone,
// descriptor 0 and descriptors beyond the select limit, and data that a
// stdio stream has buffered out of sight of the readiness tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/temp_root.h"
#include "support/test_tools.h"
#include "transport/FileConnections.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CRecordingTransportHandler;
using vrxtest::ReadFile;
using vrxtest::TempDir;
using vrxtest::Wide;
using vrxtest::WriteFile;

// One counted connection, held for the scope.
template <class T, template <class> class TImpl = AutoDeleteThreadObjectImpl>
class CHeld {
 public:
  // The holder takes one count at once and its destructor gives it back, which ends the object
  // when nobody else holds it. TImpl chooses the class that supplies the counting.
  CHeld() : m_p(new TImpl<T>()) { m_p->AddRef(); }
  ~CHeld() { m_p->Release(); }
  // A copy would release a count it had not taken, so copying is ruled out.
  CHeld(const CHeld&) = delete;
  CHeld& operator=(const CHeld&) = delete;
  T* operator->() const { return m_p; }

 private:
  T* m_p;
};

// A pipe whose ends close with the scope unless taken.
struct SPipe {
  // -1 marks an end that is not open here. A test that hands an end over to a stream sets it to -1
  // so that it is not closed twice.
  int r = -1;
  int w = -1;
  SPipe() {
    int fds[2];
    // If pipe fails both ends stay -1, which the tests catch with ASSERT_GE before using them.
    if (pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~SPipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    // Tests for >= 0 because 0 is a usable descriptor. Resetting to -1 afterwards keeps the
    // destructor from closing a number that may by then belong to something else.
    if (r >= 0) close(r);
    r = -1;
  }
  void CloseWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
};

bool WriteAll(int fd, const std::string& s) {
  // One write with no retry: a short write counts as failure. That suits the few bytes the tests
  // send, which fit into an empty pipe.
  return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// A child process writes sText into the pipe and exits; when this returns
// the child is gone and only the read end is left open here.
void WriterExits(SPipe& p, const std::string& sText) {
  // sText must fit into the pipe's buffer, because nothing is read until the child has been waited
  // for; a longer text would leave both processes waiting.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p.r);
    const bool bOk = WriteAll(p.w, sText);
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, so test
    // output is not printed twice. The child reports by status, since a failed assertion there
    // would not reach the parent.
    _exit(bOk ? 0 : 1);
  }
  // The parent's write end has to go too: a pipe reports end of stream when no process holds a
  // write end any more.
  p.CloseWrite();
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
}

// F_GETFD changes nothing and fails on a number that is not open, so it serves as a plain test of
// existence.
bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

// ---- CFileConnection -----------------------------------------------------------

TEST(FileConnectionTest, WithoutFileEverythingAnswersNone) {
  CHeld<CFileConnection> c;
  char b[4];
  CRecordingTransportHandler handler;
  EXPECT_EQ(c->Send("x", 1, &handler), -1);
  EXPECT_EQ(handler.Count(), 0);  // nothing accepted, nothing to report
  EXPECT_EQ(c->Receive(b, sizeof b), -1);
  EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  // Ended, not empty: empty would tell a caller to wait for input that cannot come.
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEnded);
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 0);
  EXPECT_EQ(c->GetAvailableWriteQueueLength(), 0);
  // 0 without a file, against -1 once one is open, as the next test shows.
  EXPECT_EQ(c->GetMaxWriteQueueLength(), 0);
  EXPECT_EQ(c->Reconnect(), IConnection::ReconnectNotPossible);
  EXPECT_EQ(c->GetCurrentWriteQueueLength(), 0);
  EXPECT_EQ(c->GetOutputQueueDelayTime(), 0);
}

TEST(FileConnectionTest, OwnedFileWritesReadsAndReportsItsQueues) {
  TempDir dir;
  const std::string sPath = dir.File("owned.txt");
  CHeld<CFileConnection, AutoDeleteSimpleObjectImpl> c;
  ASSERT_TRUE(c->SetOwner(Wide(sPath).c_str(), CFileAccess::FM_CreateOrTruncate, false));
  EXPECT_TRUE(c->OwnsFile());
  EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionConnected);
  // -1 where there is no figure for the room left, unlike the 0 given without a file. Code that
  // takes this value as a byte count must treat -1 apart.
  EXPECT_EQ(c->GetAvailableWriteQueueLength(), -1);
  EXPECT_EQ(c->GetMaxWriteQueueLength(), -1);

  CRecordingTransportHandler handler;
  const char* szData = "line one\r\nline two\r\n";
  const int iLength = static_cast<int>(strlen(szData));
  EXPECT_EQ(c->Send(szData, iLength, &handler), iLength);
  ASSERT_EQ(handler.Count(), 1);
  // Compares the pointer, not the text: the handler gets the caller's own buffer back, which is
  // how it can tell sends apart.
  EXPECT_EQ(handler.Done()[0].pData, szData);
  EXPECT_EQ(handler.Done()[0].iBytes, iLength);
  EXPECT_EQ(handler.Done()[0].iError, 0);
  // Read through the path while the connection is still open, so Send holds no bytes back in a
  // buffer. The line ends arrive as they were sent.
  EXPECT_EQ(ReadFile(sPath), szData);

  // The position is at the end after writing.
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEmpty);
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 0);
  char b[64] = {};
  // 0 at the end of an open file, where a connection without a file gives -1.
  EXPECT_EQ(c->Receive(b, sizeof b), 0);
  // An empty send is a success of 0 bytes, and a null handler is accepted.
  EXPECT_EQ(c->Send("", 0, nullptr), 0);
}

TEST(FileConnectionTest, SetOwnerOnMissingFileFails) {
  TempDir dir;
  CHeld<CFileConnection> c;
  EXPECT_FALSE(c->SetOwner(Wide(dir.File("absent")).c_str(), CFileAccess::FM_ReadWriteExisting, false));
  // Ownership is settled by the call, not by its success: the path and mode are kept so that
  // Reconnect can try them later.
  EXPECT_TRUE(c->OwnsFile());
  EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  char b[4];
  EXPECT_EQ(c->Receive(b, sizeof b), -1);
  // Reconnect tries the same path again: it now exists.
  ASSERT_TRUE(WriteFile(dir.File("absent"), "abc"));
  EXPECT_EQ(c->Reconnect(), IConnection::ReconnectStarted);
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 3);
}

// A file object whose writes stop short, as on a full disk after part of
// the block went out.
class CShortWritingFile : public CFileAccess {
 public:
  int Write(void const* pData, int iLength) override {
    // Lets at most 4 bytes through, so a send of 10 writes "0123" and gets 4 back from the file.
    return CFileAccess::Write(pData, iLength > 4 ? 4 : iLength);
  }
};

TEST(FileConnectionTest, SendReportsShortAndFailedWritesToTheHandler) {
  TempDir dir;
  CShortWritingFile file;
  ASSERT_TRUE(file.Open(Wide(dir.File("short")).c_str(), CFileAccess::FM_CreateOrTruncate));
  CHeld<CFileConnection> c;
  // Lent, not owned. The file object is declared before the connection and therefore outlives it.
  c->SetFileAccessPtr(&file);
  CRecordingTransportHandler handler;
  const char* szData = "0123456789";
  EXPECT_EQ(c->Send(szData, 10, &handler), 4);
  ASSERT_EQ(handler.Count(), 1);
  EXPECT_EQ(handler.Done()[0].pData, szData);
  // The handler hears the length asked for (10), while Send returns what was written (4). The
  // non-zero error is what tells the handler that the two differ.
  EXPECT_EQ(handler.Done()[0].iBytes, 10);
  EXPECT_NE(handler.Done()[0].iError, 0);
  EXPECT_EQ(ReadFile(dir.File("short")), "0123");

  // A device that refuses every write: -1, and the handler still hears.
  CHeld<CFileConnection> full;
  // This Linux device can be opened for writing but refuses the data with "no space left", so the
  // failure happens in Send and not in SetOwner.
  ASSERT_TRUE(full->SetOwner(L"/dev/full", CFileAccess::FM_ReadWriteExisting, false));
  CRecordingTransportHandler fullHandler;
  EXPECT_EQ(full->Send(szData, 10, &fullHandler), -1);
  ASSERT_EQ(fullHandler.Count(), 1);
  EXPECT_NE(fullHandler.Done()[0].iError, 0);
}

TEST(FileConnectionTest, LentFileReportsBytesFromItsPositionAndStaysOpen) {
  TempDir dir;
  const std::string sPath = dir.File("history.txt");
  ASSERT_TRUE(WriteFile(sPath, "0123456789"));
  CFileAccess file;
  ASSERT_TRUE(file.Open(Wide(sPath).c_str(), CFileAccess::FM_ReadOnly));
  char b[16] = {};
  // Moves the position to 3, which leaves 10 - 3 = 7 bytes for the connection. It starts where the
  // owner stopped and does not rewind.
  ASSERT_EQ(file.Read(b, 3), 3);

  {
    CHeld<CFileConnection> c;
    c->SetFileAccessPtr(&file);
    EXPECT_FALSE(c->OwnsFile());
    EXPECT_EQ(c->GetAvailableReadQueueLength(), 7);
    EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueHasInput);
    ASSERT_EQ(c->Receive(b, sizeof b), 7);
    EXPECT_EQ(std::string(b, 7), "3456789");
    EXPECT_EQ(c->GetAvailableReadQueueLength(), 0);
    EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEmpty);
    // A lent file comes without a path or mode, so there is nothing to open again.
    EXPECT_EQ(c->Reconnect(), IConnection::ReconnectNotPossible);

    c->Disconnect();
    // The lent pointer is dropped at once, since its owner may close or destroy the file after
    // this. An owned object is kept instead, for Reconnect.
    EXPECT_EQ(c->GetFileAccessPtr(), nullptr);
    EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionDisconnected);
    EXPECT_EQ(c->Receive(b, sizeof b), -1);
  }
  // Neither the disconnect nor the connection's end closed the owner's file.
  ASSERT_TRUE(file.IsValid());
  ASSERT_TRUE(file.SetPosition(0));
  EXPECT_EQ(file.Read(b, 2), 2);
}

TEST(FileConnectionTest, SwitchingBetweenOwnedAndLentFiles) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("lent"), "lent"));
  ASSERT_TRUE(WriteFile(dir.File("own"), "own"));
  CFileAccess lent;
  ASSERT_TRUE(lent.Open(Wide(dir.File("lent")).c_str(), CFileAccess::FM_ReadOnly));

  // Declared after the lent file, so it is destroyed first and does not outlast what it points to.
  CHeld<CFileConnection> c;
  // An owned object is deleted when a lent one takes its place (the
  // sanitizer reports a leak otherwise) ...
  ASSERT_TRUE(c->SetOwner(Wide(dir.File("own")).c_str(), CFileAccess::FM_ReadOnly, false));
  c->SetFileAccessPtr(&lent);
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 4);
  // ... and a lent one is left open when the connection opens its own.
  ASSERT_TRUE(c->SetOwner(Wide(dir.File("own")).c_str(), CFileAccess::FM_ReadOnly, false));
  // 3 bytes is the length of "own"; 4 would mean that the lent file was still in use.
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 3);
  EXPECT_TRUE(lent.IsValid());
  EXPECT_NE(c->GetFileAccessPtr(), &lent);
}

TEST(FileConnectionTest, DisconnectAndReconnectOfAnOwnedFileFollowTheMode) {
  struct SCase {
    CFileAccess::FileMode eMode;
    const char* szAfterReconnect;
  };
  const SCase cases[] = {
      {CFileAccess::FM_CreateOrTruncate, ""},      // truncated again
      {CFileAccess::FM_OpenOrCreate, "written"},    // content kept
      {CFileAccess::FM_ReadWriteExisting, "written"},
  };
  for (const SCase& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.eMode));
    TempDir dir;
    const std::string sPath = dir.File("data");
    // 11 bytes, longer than what is sent below, so leftovers of the old content would show.
    ASSERT_TRUE(WriteFile(sPath, "old content"));
    CHeld<CFileConnection> c;
    ASSERT_TRUE(c->SetOwner(Wide(sPath).c_str(), tc.eMode, false));
    ASSERT_EQ(c->Send("written", 7, nullptr), 7);
    // Without truncation the 7 new bytes go over the first 7 of the old 11 and leave
    // "writtentent". The file is cut to 7 to give both modes a known content; the truncating mode
    // has emptied it already.
    if (tc.eMode != CFileAccess::FM_CreateOrTruncate) {
      ASSERT_TRUE(c->GetFileAccessPtr()->Truncate(7));
    }

    c->Disconnect();
    EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionDisconnected);
    EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEnded);
    EXPECT_EQ(c->Send("x", 1, nullptr), -1);
    EXPECT_NE(c->GetFileAccessPtr(), nullptr);  // kept for Reconnect
    EXPECT_EQ(ReadFile(sPath), "written");

    EXPECT_EQ(c->Reconnect(), IConnection::ReconnectStarted);
    EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionConnected);
    // Reconnect opens with the mode first given, so CreateOrTruncate wipes what was written before
    // the disconnect. A caller who wants to keep data needs one of the other modes.
    EXPECT_EQ(ReadFile(sPath), tc.szAfterReconnect);
    // The reopened file starts at position 0, so its whole content counts as available.
    EXPECT_EQ(c->GetAvailableReadQueueLength(), static_cast<int>(strlen(tc.szAfterReconnect)));
  }
}

TEST(FileConnectionTest, ReconnectFailsWhenThePathIsGone) {
  TempDir dir;
  const std::string sPath = dir.File("device");
  ASSERT_TRUE(WriteFile(sPath, "x"));
  CHeld<CFileConnection> c;
  ASSERT_TRUE(c->SetOwner(Wide(sPath).c_str(), CFileAccess::FM_ReadWriteExisting, false));
  c->Disconnect();
  // ReadWriteExisting does not create files, so the second open must fail. The result is
  // ReconnectFailed, not ReconnectNotPossible, as a path to try is known.
  ASSERT_EQ(unlink(sPath.c_str()), 0);
  EXPECT_EQ(c->Reconnect(), IConnection::ReconnectFailed);
  EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionDisconnected);
}

// Sizes and positions are 64-bit: what is left beyond 2 GiB is clamped, never
// wrapped into a small or negative count.
TEST(FileConnectionTest, AvailableLengthOfLargeFilesIsClampedNotWrapped) {
  // What is expected is size minus position, held between 0 and INT_MAX. 2 GiB - 1 is exactly
  // INT_MAX; 4 GiB + 5 would become 5 in 32 bits; 4 GiB - 5 GiB would wrap to a huge unsigned
  // value unless the position is compared first.
  struct SCase {
    unsigned long long ullSize;
    unsigned long long ullPosition;
    int iExpected;
  };
  const unsigned long long kGiB = 1ULL << 30;
  const SCase cases[] = {
      {3 * kGiB, 0, INT_MAX},
      {4 * kGiB + 5, 0, INT_MAX},  // a 32-bit cast would say 5
      {2 * kGiB, 0, INT_MAX},      // one more than INT_MAX
      {2 * kGiB, 1, INT_MAX},      // exactly INT_MAX
      {3 * kGiB, 3 * kGiB - 10, 10},
      {4 * kGiB + 5, 4 * kGiB, 5},
      {4 * kGiB, 5 * kGiB, 0},     // positioned beyond the end
  };
  TempDir dir;
  const std::string sPath = dir.File("sparse");
  CHeld<CFileConnection> c;
  ASSERT_TRUE(c->SetOwner(Wide(sPath).c_str(), CFileAccess::FM_CreateOrTruncate, false));
  // Points to the connection's own object, so it is good only while the connection keeps this
  // file.
  CFileAccess* pFile = c->GetFileAccessPtr();
  for (const SCase& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.ullSize) + " at " + std::to_string(tc.ullPosition));
    // Growing a file this way makes a hole instead of writing data, so gigabyte sizes cost next to
    // no disk space where the file system supports sparse files.
    ASSERT_TRUE(pFile->Truncate(tc.ullSize));
    // Truncating does not move the position, so each case sets its own.
    ASSERT_TRUE(pFile->SetPosition(tc.ullPosition));
    EXPECT_EQ(c->GetAvailableReadQueueLength(), tc.iExpected);
    EXPECT_EQ(c->GetReadQueueStatus(),
              tc.iExpected > 0 ? IConnection::ReadQueueHasInput : IConnection::ReadQueueEmpty);
  }
}

// ---- CFileNumConnection ----------------------------------------------------

TEST(FileNumConnectionTest, OnlyMinusOneMeansNoDescriptor) {
  for (int iValue : {-1, -7}) {
    SCOPED_TRACE(iValue);
    CHeld<CFileNumConnection> c;
    c->SetFileNum(iValue);
    // -7 is stored as -1, so later checks have a single value for "no descriptor".
    EXPECT_EQ(c->GetFileNum(), -1);
    char b[4];
    EXPECT_EQ(c->Send("x", 1, nullptr), -1);
    EXPECT_EQ(c->Receive(b, sizeof b), -1);
    EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionDisconnected);
    EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEnded);
    EXPECT_EQ(c->GetAvailableReadQueueLength(), 0);
    EXPECT_EQ(c->GetAvailableWriteQueueLength(), 0);
  }
}

TEST(FileNumConnectionTest, DescriptorZeroIsARealDescriptor) {
  SPipe p;
  ASSERT_GE(p.r, 0);
  // Standard input belongs to the whole test process, so a duplicate is kept and put back at the
  // end.
  const int iSavedStdin = dup(0);
  ASSERT_GE(iSavedStdin, 0);
  // dup2 closes the old descriptor 0 and makes it a second name for the pipe's read end. A check
  // for > 0 in the connection would take it for none.
  ASSERT_EQ(dup2(p.r, 0), 0);
  ASSERT_TRUE(WriteAll(p.w, "abc"));

  CHeld<CFileNumConnection> c;
  c->SetFileNum(0);
  EXPECT_EQ(c->GetFileNum(), 0);
  EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionConnected);
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueHasInput);
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 3);
  char b[8] = {};
  EXPECT_EQ(c->Receive(b, sizeof b), 3);
  EXPECT_STREQ(b, "abc");
  // Empty and not ended, because the pipe's write end is still open here.
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEmpty);

  ASSERT_EQ(dup2(iSavedStdin, 0), 0);
  close(iSavedStdin);
}

TEST(FileNumConnectionTest, PipeWhoseWriterExitedReportsEndOfStream) {
  SPipe p;
  ASSERT_GE(p.r, 0);
  WriterExits(p, "hello\n");
  CHeld<CFileNumConnection> c;
  c->SetFileNum(p.r);
  // Bytes left in the pipe outlive their writer, so all 6 are counted before any end is reported.
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 6);
  char b[16] = {};
  EXPECT_EQ(c->Receive(b, sizeof b), 6);
  EXPECT_STREQ(b, "hello\n");

  // -1 marks the end of the stream, where 0 would mean nothing waiting yet.
  EXPECT_EQ(c->GetAvailableReadQueueLength(), -1);
  // The end counts as input so that a caller waiting for something to read goes on to Receive and
  // gets its 0; with "empty" it would wait for ever.
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueHasInput);
  EXPECT_EQ(c->Receive(b, sizeof b), 0);
  // A hang-up is not an exceptional condition: the last bytes stay readable
  // while the connection still counts as connected.
  EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionConnected);
}

TEST(FileNumConnectionTest, OpenPipeWithNothingWaiting) {
  SPipe p;
  ASSERT_GE(p.r, 0);
  CHeld<CFileNumConnection> c;
  c->SetFileNum(p.r);
  // Like the previous test but with the writer still there: 0, not -1.
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 0);
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEmpty);
  EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionConnected);
  // A bare descriptor number carries no path, so the connection cannot open it again.
  EXPECT_EQ(c->Reconnect(), IConnection::ReconnectNotPossible);
  EXPECT_EQ(c->GetMaxWriteQueueLength(), -1);
  EXPECT_EQ(c->GetCurrentWriteQueueLength(), 0);
  EXPECT_EQ(c->GetOutputQueueDelayTime(), 0);
}

TEST(FileNumConnectionTest, SendWritesAndReportsWritability) {
  SPipe p;
  ASSERT_GE(p.w, 0);
  // Makes the filling loop below stop with an error when the pipe is full instead of blocking the
  // test.
  ASSERT_EQ(fcntl(p.w, F_SETFL, O_NONBLOCK), 0);
  CHeld<CFileNumConnection> c;
  c->SetFileNum(p.w);
  CRecordingTransportHandler handler;
  // 1 here says that a write would be taken now; it is not the number of bytes that fit.
  EXPECT_EQ(c->GetAvailableWriteQueueLength(), 1);
  EXPECT_EQ(c->Send("ping", 4, &handler), 4);
  EXPECT_EQ(handler.Count(), 1);
  char b[8] = {};
  ASSERT_EQ(read(p.r, b, sizeof b), 4);
  EXPECT_STREQ(b, "ping");

  // Fill the pipe: no room left, and a send then fails.
  const std::string sBlock(4096, 'x');
  // Blocks of 4096 bytes are within Linux's PIPE_BUF, so each goes in whole or not at all. The
  // loop ends at the first one refused.
  while (write(p.w, sBlock.data(), sBlock.size()) > 0) {
  }
  EXPECT_EQ(c->GetAvailableWriteQueueLength(), 0);
  EXPECT_EQ(c->Send("y", 1, nullptr), -1);
}

TEST(FileNumConnectionTest, ClosedDescriptorIsAnError) {
  SPipe p;
  ASSERT_GE(p.r, 0);
  // The number is copied first, since CloseRead sets the member to -1 and the test needs a number
  // that was once valid.
  const int iClosed = p.r;
  p.CloseRead();
  CHeld<CFileNumConnection> c;
  c->SetFileNum(iClosed);
  char b[4];
  EXPECT_EQ(c->Receive(b, sizeof b), -1);
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEnded);
  EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 0);
  // On the write side -1 reports an error, as opposed to 0 for a full pipe. The read side gives 0
  // here and leaves the error to ReadQueueEnded, because its -1 already stands for end of stream.
  EXPECT_EQ(c->GetAvailableWriteQueueLength(), -1);
}

TEST(FileNumConnectionTest, DisconnectForgetsWithoutClosing) {
  SPipe p;
  ASSERT_GE(p.r, 0);
  {
    CHeld<CFileNumConnection> c;
    c->SetFileNum(p.r);
    c->Disconnect();
    EXPECT_EQ(c->GetFileNum(), -1);
    EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEnded);
  }
  // Checked after the scope, so it covers the destructor as well as Disconnect: the descriptor
  // stays the caller's to close.
  EXPECT_TRUE(IsOpenDescriptor(p.r));
}

// Descriptors at and beyond 1024 are as good as any other (a select-based
// test could not even name them).
TEST(FileNumConnectionTest, HighNumberedDescriptorWorks) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const int iHigh = 1500;
  // The limit is one above the highest number allowed, so descriptor 1500 needs at least 1501. The
  // soft limit may be raised up to the hard one; if that is too low the test is skipped, not
  // failed.
  if (rl.rlim_cur <= static_cast<rlim_t>(iHigh)) {
    if (rl.rlim_max <= static_cast<rlim_t>(iHigh)) GTEST_SKIP() << "descriptor limit too low";
    rl.rlim_cur = iHigh + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  SPipe p;
  ASSERT_GE(p.r, 0);
  // The read end now has two names, p.r and 1500, and the connection is given the high one.
  ASSERT_EQ(dup2(p.r, iHigh), iHigh);
  ASSERT_TRUE(WriteAll(p.w, "far"));
  CHeld<CFileNumConnection> c;
  c->SetFileNum(iHigh);
  EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionConnected);
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueHasInput);
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 3);
  char b[4] = {};
  EXPECT_EQ(c->Receive(b, 3), 3);
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEmpty);
  // Closes the sole write end, so the end shows on the duplicate too although p.r is still open.
  p.CloseWrite();
  EXPECT_EQ(c->GetAvailableReadQueueLength(), -1);
  // SPipe knows nothing of the duplicate and the connection does not close descriptors, so it is
  // closed by hand.
  close(iHigh);
}

// ---- CFileStarConnection ---------------------------------------------------

TEST(FileStarConnectionTest, WithoutStreamEverythingAnswersNone) {
  CHeld<CFileStarConnection> c;
  char b[4];
  EXPECT_EQ(c->Send("x", 1, nullptr), -1);
  EXPECT_EQ(c->Receive(b, sizeof b), -1);
  EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEnded);
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 0);
  EXPECT_EQ(c->GetAvailableWriteQueueLength(), 0);
  // -1 even without a stream, whereas CFileConnection gives 0 when it has no file.
  EXPECT_EQ(c->GetMaxWriteQueueLength(), -1);
  EXPECT_EQ(c->Reconnect(), IConnection::ReconnectNotPossible);
}

TEST(FileStarConnectionTest, CommandOutputUpToItsEnd) {
  // The doubled backslashes leave \n for the shell's printf to turn into line ends, which makes
  // two lines of 4 bytes.
  FILE* pOut = popen("printf 'one\\ntwo\\n'", "r");
  ASSERT_NE(pOut, nullptr);
  {
    CHeld<CFileStarConnection> c;
    c->SetFileStar(pOut);
    EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionConnected);
    char b[16] = {};
    // Asks for exactly the 8 bytes there are. A longer request would run into the end of the
    // stream within this call, and the status change below could not be seen on its own.
    ASSERT_EQ(c->Receive(b, 8), 8);
    EXPECT_STREQ(b, "one\ntwo\n");
    // Waits for the command to close its output.
    EXPECT_EQ(c->Receive(b, 1), 0);
    // Meeting the end turns the stream connection to disconnected, unlike CFileNumConnection,
    // which stays connected after a read of 0.
    EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionDisconnected);
    EXPECT_EQ(c->GetAvailableReadQueueLength(), -1);
    EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueHasInput);
    c->Disconnect();
    EXPECT_EQ(c->GetFileStar(), nullptr);
  }
  // The stream is still the caller's to close.
  EXPECT_EQ(pclose(pOut), 0);
}

TEST(FileStarConnectionTest, BytesBufferedInTheStreamAreNotSeenByReadiness) {
  SPipe p;
  ASSERT_GE(p.r, 0);
  FILE* pIn = fdopen(p.r, "r");
  ASSERT_NE(pIn, nullptr);
  p.r = -1;  // the stream closes it
  ASSERT_TRUE(WriteAll(p.w, "abc"));
  ASSERT_EQ(fgetc(pIn), 'a');  // stdio pulled all three bytes into its buffer

  CHeld<CFileStarConnection> c;
  c->SetFileStar(pIn);
  // Readiness is asked of the descriptor, and the pipe is empty because stdio has taken "bc" along
  // with the "a". A caller who waits for readiness after a partial read can therefore miss bytes
  // already at hand.
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEmpty);
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 0);
  char b[8] = {};
  // Exactly the 2 buffered bytes: with the writer still open, asking for more would wait on the
  // pipe.
  ASSERT_EQ(c->Receive(b, 2), 2);  // served from the stream's buffer
  EXPECT_STREQ(b, "bc");

  ASSERT_TRUE(WriteAll(p.w, "d"));
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueHasInput);
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 1);
  // Closed before the next Receive, which asks for 8 bytes and would otherwise wait for the other
  // 7.
  p.CloseWrite();
  // The buffer still holds "bc"; without clearing, the one new byte would read as "dc".
  memset(b, 0, sizeof b);
  EXPECT_EQ(c->Receive(b, sizeof b), 1);
  EXPECT_STREQ(b, "d");
  // The request for 8 bytes ran into the end after 1, so the stream has already seen its end
  // although bytes were returned.
  EXPECT_EQ(c->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  // The connection forgets the stream before it is closed and is not left with a pointer to a dead
  // FILE.
  c->Disconnect();
  fclose(pIn);
}

TEST(FileStarConnectionTest, SendWritesThroughTheStream) {
  SPipe p;
  ASSERT_GE(p.w, 0);
  FILE* pOut = fdopen(p.w, "w");
  ASSERT_NE(pOut, nullptr);
  p.w = -1;
  CHeld<CFileStarConnection> c;
  c->SetFileStar(pOut);
  CRecordingTransportHandler handler;
  EXPECT_EQ(c->GetAvailableWriteQueueLength(), 1);
  EXPECT_EQ(c->Send("xyz", 3, &handler), 3);
  EXPECT_EQ(handler.Count(), 1);
  // A negative length is refused with -1; converted to an unsigned size it would be enormous.
  EXPECT_EQ(c->Send("x", -1, nullptr), -1);
  c->Disconnect();
  // Closing flushes whatever stdio still holds and closes the write end, so the read below finds
  // the complete text.
  ASSERT_EQ(fclose(pOut), 0);
  char b[8] = {};
  EXPECT_EQ(read(p.r, b, sizeof b), 3);
  EXPECT_STREQ(b, "xyz");
}

// Descriptor and stream sends tell their handler exactly as a file send
// does: once, before Send returns, with the caller's data and length, and
// non-zero when fewer bytes than that were written. Nothing is told when
// there is nothing to write to.
TEST(FileDescriptorConnectionsTest, SendTellsTheHandlerOnceAsAFileSendDoes) {
  // 1,048,576 bytes, where an empty Linux pipe takes 65,536 by default, so a write that does not
  // wait goes through in part.
  const std::string sBig(1 << 20, 'b');  // more than an empty pipe takes
  // A marker outside the results the table expects literally, which are -1, 0 and 4.
  constexpr int kSome = -2;
  struct SCase {
    const char* szWhat;
    bool bStream;
    const char* szTarget;  // "pipe", a device path, or "" for none
    // A pointer, so the rows share the strings above and the handler's data pointer can be
    // compared with the string's own buffer.
    const std::string* psData;
    int iResult;  // what Send returns; kSome: fewer than asked, above 0
    bool bTold;
    bool bShort;
  };
  const std::string sPing = "ping";
  const SCase aCases[] = {
      {"descriptor, all written", false, "pipe", &sPing, 4, true, false},
      {"descriptor, partly written", false, "pipe", &sBig, kSome, true, true},
      {"descriptor, write refused", false, "/dev/full", &sPing, -1, true, true},
      {"descriptor, none", false, "", &sPing, -1, false, false},
      {"stream, all written", true, "pipe", &sPing, 4, true, false},
      {"stream, write refused", true, "/dev/full", &sPing, 0, true, true},
      {"stream, none", true, "", &sPing, -1, false, false},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    SPipe p;
    ASSERT_GE(p.w, 0);
    // Without this the large write would block for ever, since nobody reads from the pipe.
    ASSERT_EQ(fcntl(p.w, F_SETFL, O_NONBLOCK), 0);
    int fd = -1;
    if (std::string(c.szTarget) == "pipe") {
      // Taken out of the pipe holder because this case closes the descriptor itself, directly or
      // through the stream.
      fd = p.w;
      p.w = -1;
    } else if (*c.szTarget) {
      fd = open(c.szTarget, O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
    }
    CRecordingTransportHandler handler;
    const int iLength = static_cast<int>(c.psData->size());
    int iResult;
    if (c.bStream) {
      FILE* pStream = fd >= 0 ? fdopen(fd, "w") : nullptr;
      // Unbuffered: the device's refusal shows in the write itself.
      if (pStream) setvbuf(pStream, nullptr, _IONBF, 0);
      CHeld<CFileStarConnection> conn;
      conn->SetFileStar(pStream);
      // A refused stream write gives 0, the count of bytes taken, while the descriptor's gives -1.
      // The handler hears a non-zero error in both.
      iResult = conn->Send(c.psData->data(), iLength, &handler);
      if (pStream) fclose(pStream);
    } else {
      CHeld<CFileNumConnection> conn;
      conn->SetFileNum(fd);
      iResult = conn->Send(c.psData->data(), iLength, &handler);
      if (fd >= 0) close(fd);
    }
    if (c.iResult == kSome) {
      EXPECT_GT(iResult, 0);
      EXPECT_LT(iResult, iLength);
    } else {
      EXPECT_EQ(iResult, c.iResult);
    }
    // An assertion that stops the test, because Done()[0] is read next and needs an entry.
    ASSERT_EQ(handler.Count(), c.bTold ? 1 : 0);
    if (!c.bTold) continue;
    const vrxtest::STransportDone done = handler.Done()[0];
    EXPECT_EQ(done.pData, c.psData->data());
    // The full length asked for, even when fewer bytes went out; the shortfall shows in iError
    // alone.
    EXPECT_EQ(done.iBytes, iLength);
    EXPECT_EQ(done.iError != 0, c.bShort);
  }
}

// A stream with no descriptor under it (memory): reading works, readiness
// is an error.
TEST(FileStarConnectionTest, StreamWithoutDescriptor) {
  char szText[] = "memory";
  // The size of 6 leaves out the terminating zero, so the stream ends right after the "y".
  FILE* pMem = fmemopen(szText, 6, "r");
  ASSERT_NE(pMem, nullptr);
  CHeld<CFileStarConnection> c;
  c->SetFileStar(pMem);
  // There is no descriptor to ask, so readiness reports an error, yet the Receive below still
  // delivers. For such a stream "ended" does not mean that nothing is left to read.
  EXPECT_EQ(c->GetReadQueueStatus(), IConnection::ReadQueueEnded);
  EXPECT_EQ(c->GetAvailableReadQueueLength(), 0);
  EXPECT_EQ(c->GetAvailableWriteQueueLength(), -1);
  char b[8] = {};
  EXPECT_EQ(c->Receive(b, sizeof b), 6);
  c->Disconnect();
  fclose(pMem);
}

}  // namespace

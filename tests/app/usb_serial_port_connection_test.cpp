// The modem's USB serial connection on a pseudo-terminal pair socat makes:
// what it answers before it was opened, bytes both ways, the queue and
// status queries, Disconnect and Reconnect, and the transport handler.
#include "app/UsbSerialPortConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

// The connection is tried first unopened and then on a pair of pseudo-terminals joined by a socat
// child, one end opened by the connection and the other by the test as the modem. Bytes cross
// socat, so whatever should arrive is waited for, while answers of the connection itself are
// checked at once. This handler keeps the size and result of a finished send for the test to
// compare.
class CDoneRecorder : public IDataTransportHandler {
 public:
  bool HandleTransportDone(const void*, int iSize, int iResult) override {
    m_iSize = iSize;
    m_iResult = iResult;
    return true;
  }
  int m_iSize = 0;
  // Starts at a value other than the expected 0, so a handler that was never called cannot pass
  // for a success.
  int m_iResult = 99;
};

TEST(USBSerialPortConnection, AnswersBeforeItWasOpened) {
  CStickyPtr<CUSBSerialPortConnection> p(new AutoDeleteThreadObjectImpl<CUSBSerialPortConnection>());
  char ac[4];
  // Nothing was opened, so there is nothing to return to. This differs from ReconnectFailed, which
  // the last test gets when a known node has gone.
  EXPECT_EQ(p.Get()->Reconnect(), IConnection::ReconnectNotPossible);
  EXPECT_EQ(p.Get()->Receive(ac, sizeof(ac)), -1);
  EXPECT_EQ(p.Get()->Send("x", 1, nullptr), -1);
  EXPECT_EQ(p.Get()->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  EXPECT_EQ(p.Get()->GetReadQueueStatus(), IConnection::ReadQueueEnded);
  EXPECT_EQ(p.Get()->GetAvailableReadQueueLength(), 0);
}

TEST(USBSerialPortConnection, CarriesBytesBothWaysOnAPty) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  const std::string sUnit = dir.File("ttyUSB0");
  const std::string sModem = dir.File("modem");
  vrxtest::CChildProgram socat;
  // Raw mode without echo on both ends keeps the terminal layer from changing CR and LF or sending
  // bytes back to their writer. The links give the two ends fixed names in the test's folder.
  ASSERT_TRUE(socat.Start({"/usr/bin/socat", "pty,raw,echo=0,link=" + sUnit, "pty,raw,echo=0,link=" + sModem}, false,
                          dir.File("socat.txt")));
  // socat makes the links some time after it starts. stat follows a link, so it succeeds only once
  // the terminal behind it exists.
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    struct stat st = {};
    return stat(sUnit.c_str(), &st) == 0 && stat(sModem.c_str(), &st) == 0;
  }));
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
  const int fdModem = open(sModem.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fdModem, 0);

  CStickyPtr<CUSBSerialPortConnection> p(new AutoDeleteThreadObjectImpl<CUSBSerialPortConnection>());
  CUSBSerialPortConnection& c = *p.Get();
  ASSERT_TRUE(c.Open(sUnit.c_str()));
  EXPECT_EQ(c.GetConnectionStatus(), IConnection::ConnectionConnected);
  // The length of the write queue is answered with -1 even on an open connection.
  EXPECT_EQ(c.GetAvailableWriteQueueLength(), -1);
  EXPECT_EQ(c.GetReadQueueStatus(), IConnection::ReadQueueEmpty);

  CStaticStickyImpl<CDoneRecorder> done;
  EXPECT_EQ(c.Send("AT\r", 3, &done), 3);
  // Checked without waiting: the handler has been called by the time Send returns.
  EXPECT_EQ(done.m_iSize, 3);
  EXPECT_EQ(done.m_iResult, 0);
  std::string sAtModem;
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    char ac[16];
    struct pollfd pfd = {fdModem, POLLIN, 0};
    // The short poll keeps read from blocking, so WaitUntil can reach its own limit. The three
    // bytes may come in pieces and are therefore collected.
    if (poll(&pfd, 1, 10) > 0) {
      const ssize_t n = read(fdModem, ac, sizeof(ac));
      if (n > 0) sAtModem.append(ac, static_cast<size_t>(n));
    }
    return sAtModem.size() >= 3;
  }));
  EXPECT_EQ(sAtModem, "AT\r");

  ASSERT_EQ(write(fdModem, "\r\nOK\r\n", 6), 6);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return c.GetAvailableReadQueueLength() == 6; }));
  EXPECT_EQ(c.GetReadQueueStatus(), IConnection::ReadQueueHasInput);
  char ac[32];
  EXPECT_EQ(c.Receive(ac, sizeof(ac)), 6);
  EXPECT_EQ(std::string(ac, 6), "\r\nOK\r\n");
  // An open connection with nothing to read gives 0, while the unopened one above gave -1.
  EXPECT_EQ(c.Receive(ac, sizeof(ac)), 0);

  c.Disconnect();
  EXPECT_EQ(c.GetConnectionStatus(), IConnection::ConnectionDisconnected);
  EXPECT_EQ(c.GetReadQueueStatus(), IConnection::ReadQueueEnded);
  // Reconnect takes no path and so uses the one given to Open. Despite the name of the result, the
  // connection is already up when the call returns.
  EXPECT_EQ(c.Reconnect(), IConnection::ReconnectStarted);
  EXPECT_EQ(c.GetConnectionStatus(), IConnection::ConnectionConnected);
  close(fdModem);
  socat.Stop();
  // The node is gone with socat: a reconnect fails.
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    struct stat st = {};
    // Waits for the link to stop resolving; a reconnect tried earlier could still find the node.
    return stat(sUnit.c_str(), &st) != 0;
  }));
  c.Disconnect();
  EXPECT_EQ(c.Reconnect(), IConnection::ReconnectFailed);
}

}  // namespace

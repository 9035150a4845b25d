// The serial port on a pseudo-terminal: the terminal settings as the system's
// own stty reads them, bytes both ways, the refused rates, the closed port
// and a descriptor above the select() limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/serialport/LinuxSerialPort.h"
#include "support/core/scoped_test_logger.h"

namespace {

// The master side of a fresh pseudo-terminal and the path of its slave.
class CPseudoTerminal {
 public:
  // Failure at any step leaves m_sSlave empty, so IsOpen() answers false, while a master already
  // opened is still closed by the destructor. O_NOCTTY keeps the terminal from becoming the test's
  // controlling terminal, and O_CLOEXEC keeps the master out of the shell that Stty() starts.
  CPseudoTerminal() {
    m_fdMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave cannot be opened until grantpt and unlockpt have both succeeded on the master.
    if (m_fdMaster >= 0 && grantpt(m_fdMaster) == 0 && unlockpt(m_fdMaster) == 0) {
      char szName[128];
      if (ptsname_r(m_fdMaster, szName, sizeof(szName)) == 0) m_sSlave = szName;
    }
  }
  ~CPseudoTerminal() { CloseMaster(); }
  // A copy would close the same descriptor a second time.
  CPseudoTerminal(const CPseudoTerminal&) = delete;
  CPseudoTerminal& operator=(const CPseudoTerminal&) = delete;

  bool IsOpen() const { return m_fdMaster >= 0 && !m_sSlave.empty(); }
  int Master() const { return m_fdMaster; }
  const std::string& Slave() const { return m_sSlave; }
  void CloseMaster() {
    if (m_fdMaster >= 0) close(m_fdMaster);
    // With -1 stored, the destructor's later call does nothing, so a test may close the master
    // early.
    m_fdMaster = -1;
  }
  // Everything the port sent, waiting for iBytes at most one read at a time.
  std::string ReadMaster(size_t iBytes) {
    std::string s;
    char ab[256];
    // The master is a blocking descriptor, so this waits until iBytes have come. The result may be
    // longer, as one read takes up to 256 bytes, and is shorter only after a failure or end of
    // file.
    while (s.size() < iBytes) {
      const ssize_t n = read(m_fdMaster, ab, sizeof(ab));
      if (n <= 0) break;
      s.append(ab, static_cast<size_t>(n));
    }
    return s;
  }

 private:
  int m_fdMaster = -1;
  std::string m_sSlave;
};

// What "stty -F <device> -a" prints.
std::string Stty(const std::string& sDevice) {
  // 2>&1 puts stty's own error text into the result, where a failing expectation prints it.
  std::string sCommand = "stty -F '" + sDevice + "' -a 2>&1";
  FILE* pPipe = popen(sCommand.c_str(), "r");
  if (!pPipe) return {};
  std::string sOut;
  char ab[512];
  size_t n;
  while ((n = fread(ab, 1, sizeof(ab), pPipe)) > 0) sOut.append(ab, n);
  pclose(pPipe);
  return sOut;
}

// Finds sWord only as a whole word bounded by a space, newline, semicolon or the end of the text.
// For "-echo" in "-echoe -echo", the match at 0 is followed by "e" and rejected; the search
// resumes at 1 and accepts the match at 7.
bool HasWord(const std::string& sText, const std::string& sWord) {
  for (size_t i = sText.find(sWord); i != std::string::npos; i = sText.find(sWord, i + 1)) {
    const bool bStart = i == 0 || sText[i - 1] == ' ' || sText[i - 1] == '\n' || sText[i - 1] == ';';
    const size_t iEnd = i + sWord.size();
    const bool bEnd = iEnd == sText.size() || sText[iEnd] == ' ' || sText[iEnd] == '\n' || sText[iEnd] == ';';
    if (bStart && bEnd) return true;
  }
  return false;
}

// Terminal settings belong to the device and not to a descriptor, so a second descriptor changes
// them without the port being told. A failed ASSERT leaves only this helper; the calling test goes
// on.
void SetSpeedFromOutside(const std::string& sDevice, speed_t speed) {
  const int fd = open(sDevice.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  close(fd);
}

TEST(LinuxSerialPort, OpenSetsRawEightBitTerminalAtTheRate) {
  vrxtest::CScopedTestLogger logger;
  CPseudoTerminal pty;
  ASSERT_TRUE(pty.IsOpen());
  CLinuxSerialPort port;
  ASSERT_EQ(port.Open(pty.Slave().c_str(), 115200), 1);
  EXPECT_EQ(port.GetBaudRate(), 115200);
  EXPECT_EQ(port.GetPortName(), pty.Slave());
  const std::string sStty = Stty(pty.Slave());
  EXPECT_NE(sStty.find("speed 115200 baud"), std::string::npos) << sStty;
  // A plain search would find "clocal" inside "-clocal", its opposite, so flags must also pass
  // HasWord. The entries with "=" contain spaces and need only the search.
  for (const char* szFlag : {"cs8", "-icanon", "cread", "clocal", "ignpar", "-echo", "-opost", "-isig", "-parenb",
                             "min = 1", "time = 0"})
    EXPECT_TRUE(sStty.find(szFlag) != std::string::npos && (std::string(szFlag).find('=') != std::string::npos ||
                                                             HasWord(sStty, szFlag)))
        << szFlag << "\n" << sStty;

  // The same rate again leaves the terminal alone: a speed set from outside stays.
  SetSpeedFromOutside(pty.Slave(), B9600);
  // Success together with an unchanged 9600 in stty shows that the call wrote no settings.
  EXPECT_EQ(port.SetBaudRate(115200), 1);
  EXPECT_NE(Stty(pty.Slave()).find("speed 9600 baud"), std::string::npos);
  // Another rate is applied.
  EXPECT_EQ(port.SetBaudRate(57600), 1);
  EXPECT_NE(Stty(pty.Slave()).find("speed 57600 baud"), std::string::npos);
  EXPECT_EQ(logger.CountAtLeast(IBaseLogger::Warning), 0);
}

TEST(LinuxSerialPort, RatesOutsideTheTableAreRefused) {
  vrxtest::CScopedTestLogger logger;
  CPseudoTerminal pty;
  ASSERT_TRUE(pty.IsOpen());
  CLinuxSerialPort port;
  ASSERT_EQ(port.Open(pty.Slave().c_str(), 19200), 1);
  for (int iRate : {14400, 1, -9600, 128000, 4000001}) {
    // Cleared for each rate, so the line found below comes from this call.
    logger.Clear();
    EXPECT_EQ(port.SetBaudRate(iRate), 0) << iRate;
    EXPECT_TRUE(logger.HasLine("2 Invalid baud rate: " + std::to_string(iRate))) << iRate;
    EXPECT_EQ(port.GetBaudRate(), 19200);
  }
  EXPECT_NE(Stty(pty.Slave()).find("speed 19200 baud"), std::string::npos);

  // Opened at an invalid rate: the port opens and the device keeps its settings.
  SetSpeedFromOutside(pty.Slave(), B2400);
  EXPECT_EQ(port.Open(pty.Slave().c_str(), 14400), 1);
  EXPECT_EQ(port.GetBaudRate(), 0);
  EXPECT_NE(Stty(pty.Slave()).find("speed 2400 baud"), std::string::npos);

  // Zero has to pass, because B0, the termios constant for rate 0, is itself 0.
  for (int iRate : {0, 50, 134, 9600, 460800, 921600, 4000000}) EXPECT_GE(CLinuxSerialPort::SpeedOfBaudRate(iRate), 0);
}

// Bytes from the far end arrive through Receive, and Send reaches it.
void ExchangeBytes(CLinuxSerialPort& port, CPseudoTerminal& pty) {
  // The port must be open with nothing unread, or this first check fails.
  EXPECT_EQ(port.CanRead(0), 0);
  // A missing buffer is an error, -1; a valid buffer with nothing to read gives 0.
  EXPECT_EQ(port.Receive(nullptr, 0, 0), -1);
  char abIn[64];
  EXPECT_EQ(port.Receive(abIn, sizeof(abIn), 0), 0);
  // Input processing could alter these 12 bytes: CR turned into LF, or the top bit of 0xff
  // stripped.
  const std::string sFromFar("$GPGGA,1\r\n\x01\xff");
  ASSERT_EQ(write(pty.Master(), sFromFar.data(), sFromFar.size()), static_cast<ssize_t>(sFromFar.size()));
  EXPECT_EQ(port.CanRead(2000), 1);
  EXPECT_EQ(port.GetAvailableReadQueueLength(), static_cast<int>(sFromFar.size()));
  std::string sGot;
  // One Receive may return only part of the data. A timeout gives no positive count, so the ASSERT
  // ends the loop instead of letting it spin.
  while (sGot.size() < sFromFar.size()) {
    const int n = port.Receive(abIn, sizeof(abIn), 2000);
    ASSERT_GT(n, 0);
    sGot.append(abIn, static_cast<size_t>(n));
  }
  EXPECT_EQ(sGot, sFromFar);

  EXPECT_EQ(port.CanWrite(1000), 1);
  // The leading zero shows that the given length counts, not a terminator; 0x0A would gain a CR if
  // output processing were on.
  const unsigned char abOut[] = {0x00, 0x0D, 0x0A, 0x7F, 0xFE};
  EXPECT_EQ(port.Send(abOut, sizeof(abOut)), 1);
  EXPECT_EQ(port.Send("AT\r\n"), 1);
  EXPECT_EQ(pty.ReadMaster(sizeof(abOut) + 4), std::string(reinterpret_cast<const char*>(abOut), sizeof(abOut)) + "AT\r\n");
  EXPECT_TRUE(port.IsOK());
}

TEST(LinuxSerialPort, BytesPassBothWaysUnchanged) {
  vrxtest::CScopedTestLogger logger;
  CPseudoTerminal pty;
  ASSERT_TRUE(pty.IsOpen());
  CLinuxSerialPort port;
  ASSERT_EQ(port.Open(pty.Slave().c_str(), 115200), 1);
  ExchangeBytes(port, pty);
  // Written bytes have left the port once it says so, before a rate change.
  ASSERT_EQ(port.Send("abc"), 1);
  EXPECT_EQ(port.WaitUntilSent(), 1);
  EXPECT_EQ(port.SetBaudRate(9600), 1);
  // Read only now, so the three bytes must also survive the rate change.
  EXPECT_EQ(pty.ReadMaster(3), "abc");
}

TEST(LinuxSerialPort, WorksOnADescriptorAboveTheSelectLimit) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 1100) {
    if (rl.rlim_max < 1100) GTEST_SKIP() << "descriptor limit below 1100";
    rlimit raised = rl;
    // Only the soft limit is raised; rl keeps the old values for the restore at the end.
    raised.rlim_cur = 1100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  vrxtest::CScopedTestLogger logger;
  CPseudoTerminal pty;
  ASSERT_TRUE(pty.IsOpen());
  // Take every descriptor up to 1030 so the port gets a higher one.
  std::vector<int> vFillers;
  for (;;) {
    // open returns the lowest free number, so the fillers close every gap. Once 1030 is taken the
    // port gets at least 1031, still under the limit of 1100.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    vFillers.push_back(fd);
    if (fd >= 1030) break;
  }
  CLinuxSerialPort port;
  ASSERT_EQ(port.Open(pty.Slave().c_str(), 115200), 1);
  // An fd_set holds descriptors 0 to 1023.
  EXPECT_GT(port.GetDescriptor(), 1023);
  ExchangeBytes(port, pty);
  port.Close();
  for (int fd : vFillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(LinuxSerialPort, ClosedOrLostPortAnswersFailure) {
  vrxtest::CScopedTestLogger logger;
  CLinuxSerialPort port;
  char ab[8];
  // A port never opened answers at once: -1 from the calls that return a count, 0 or false from
  // the others.
  EXPECT_EQ(port.GetAvailableReadQueueLength(), -1);
  EXPECT_EQ(port.CanRead(0), 0);
  EXPECT_EQ(port.CanWrite(0), 0);
  EXPECT_EQ(port.Receive(ab, sizeof(ab), 0), -1);
  EXPECT_EQ(port.Send("x"), 0);
  EXPECT_EQ(port.WaitUntilSent(), 0);
  EXPECT_FALSE(port.IsOK());

  EXPECT_EQ(port.Open("/nonexistent/ttyS9", 9600), 0);
  // The 2 in brackets is errno ENOENT; the system's wording after it is not checked.
  EXPECT_TRUE(logger.Contains("2 Failed to open serial port /nonexistent/ttyS9: (2) "));
  EXPECT_EQ(port.GetDescriptor(), -1);

  // The far end goes away: the hang-up shows as an exception.
  CPseudoTerminal pty;
  ASSERT_TRUE(pty.IsOpen());
  ASSERT_EQ(port.Open(pty.Slave().c_str(), 9600), 1);
  EXPECT_TRUE(port.IsOK());
  pty.CloseMaster();
  EXPECT_FALSE(port.IsOK());
  EXPECT_TRUE(logger.Contains("Found port exception at \"" + port.GetPortName() + "\"."));
  // After the hang-up, end of file and an error are both accepted, but no bytes may arrive.
  EXPECT_LE(port.Receive(ab, sizeof(ab), 0), 0);

  // Reopened after Close: usable again.
  port.Close();
  EXPECT_EQ(port.GetBaudRate(), 0);
  EXPECT_TRUE(port.GetPortName().empty());
  // The first terminal lost its master, so reopening needs a new pair.
  CPseudoTerminal pty2;
  ASSERT_TRUE(pty2.IsOpen());
  EXPECT_EQ(port.Open(pty2.Slave().c_str(), 9600), 1);
  EXPECT_TRUE(port.IsOK());
}

}  // namespace

// A pseudo-terminal as the cameras' serial line: the board writes the
// engines' frames to its raw terminal side, the test reads them back from
// the master side, byte for byte.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

namespace vrxtest {

class CPtyCameraLine {
 public:
  CPtyCameraLine() {
    m_iMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_iMaster < 0 || grantpt(m_iMaster) != 0 || unlockpt(m_iMaster) != 0) return;
    const char* szName = ptsname(m_iMaster);
    if (!szName) return;
    m_iLine = open(szName, O_RDWR | O_NOCTTY);
    if (m_iLine < 0) return;
    // Raw: no byte is translated or swallowed on the way (0xFF, CR, ^S).
    termios tio{};
    if (tcgetattr(m_iLine, &tio) != 0) return;
    cfmakeraw(&tio);
    if (tcsetattr(m_iLine, TCSANOW, &tio) != 0) return;
    m_bOpen = true;
  }
  ~CPtyCameraLine() {
    if (m_iLine >= 0) close(m_iLine);
    if (m_iMaster >= 0) close(m_iMaster);
  }
  CPtyCameraLine(const CPtyCameraLine&) = delete;
  CPtyCameraLine& operator=(const CPtyCameraLine&) = delete;

  bool IsOpen() const { return m_bOpen; }
  // The side the board writes to.
  int LineDescriptor() const { return m_iLine; }
  // Writes the whole frame; false when the line took less.
  bool Write(const unsigned char* pData, int iLength) {
    int iDone = 0;
    while (iDone < iLength) {
      const ssize_t n = write(m_iLine, pData + iDone, static_cast<size_t>(iLength - iDone));
      if (n <= 0) return false;
      iDone += static_cast<int>(n);
    }
    return true;
  }
  // Every byte written so far and not yet read (waits a little for bytes in
  // flight, gives what came).
  std::vector<unsigned char> ReadAvailable() {
    std::vector<unsigned char> v;
    unsigned char ab[256];
    pollfd pfd{m_iMaster, POLLIN, 0};
    while (poll(&pfd, 1, 200) > 0 && (pfd.revents & POLLIN)) {
      const ssize_t n = read(m_iMaster, ab, sizeof(ab));
      if (n <= 0) break;
      v.insert(v.end(), ab, ab + n);
    }
    return v;
  }

 private:
  int m_iMaster = -1;
  int m_iLine = -1;
  bool m_bOpen = false;
};

}  // namespace vrxtest

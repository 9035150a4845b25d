// The serterm program: a minimal terminal on a serial port of the unit. The
// port opens at 115200 baud; a reader thread copies every byte the port sends
// to the output, and each line of the input goes out whole with a carriage
// return in place of its line feed.
//
// Threads: the caller's thread reads the input and sends; the reader thread
// only receives. They share the port without a lock (one descriptor, which
// the kernel serialises); the port is closed only after the reader has been
// told to stop and has been joined.
#pragma once

class CLinuxSerialPort;

namespace serterm {

enum EExitStatus {
  ExitSuccess = 0,  // the input ended; the port was closed
  ExitFailure = 1,  // usage, the port would not open, no reader thread, a send failed
};

// Input lines are sent in pieces of at most this many bytes.
constexpr int kMaxLinePiece = 32767;
// What the reader takes from the port at once.
constexpr int kReceiveBufferSize = 512;

// Reads standard input into pieces: a line up to and including its line
// feed, or kMaxLinePiece bytes of a longer line. Embedded NUL bytes are kept.
class CInputLines {
 public:
  explicit CInputLines(int fdInput) : m_fdInput(fdInput) {}
  // The length of the next piece in pBuffer (at least kMaxLinePiece bytes);
  // 0 at the end of the input or on a read error.
  int NextPiece(char* pBuffer);

 private:
  bool Fill();

  int m_fdInput;
  char m_acBuffer[65536];
  int m_iStart = 0;
  int m_iEnd = 0;
};

// Writes all iLength bytes to the port, waiting for it to turn writable
// after a short write or EAGAIN; false (the system error on standard error)
// on a write error.
[[nodiscard]] bool SendWhole(CLinuxSerialPort& port, const char* pBytes, int iLength);

// The terminal on an opened port: input from fdInput, received bytes and the
// program's messages to fdOutput. Returns when the input ends (ExitSuccess)
// or a send fails ("Send failure.", ExitFailure); the port is closed.
EExitStatus RunOnPort(CLinuxSerialPort& port, int fdInput, int fdOutput);

// The whole program on standard input and output.
EExitStatus Run(int iArgCount, char** ppArgs);

}  // namespace serterm

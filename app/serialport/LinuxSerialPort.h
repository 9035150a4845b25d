// The raw serial port on a POSIX terminal device: 8 data bits, receiver on,
// modem lines ignored, non-canonical reads of at least one byte, the speed
// chosen from the standard Linux rates. Used by the GPS receiver, the
// forwarded serial ports and the serial terminal tool.
//
// No lock: one owner thread at a time. Waits use poll(), so descriptors above
// FD_SETSIZE work too.
#pragma once

#include <string>

class CLinuxSerialPort {
 public:
  CLinuxSerialPort() = default;
  ~CLinuxSerialPort();
  CLinuxSerialPort(const CLinuxSerialPort&) = delete;
  CLinuxSerialPort& operator=(const CLinuxSerialPort&) = delete;

  // Closes any open port, opens the device non-blocking and without
  // becoming its controlling terminal, then applies the rate. 1 once the
  // device opened, whatever the rate gave; 0 (logged) when it did not.
  int Open(const char* szPortName, int iBaudRate);
  // 1 at once for the current rate; 0 (logged) for a rate outside the table
  // or a terminal that refuses the setting, the current rate unchanged.
  int SetBaudRate(int iBaudRate);
  void Close();

  // 1 when the port turns readable (writable) within the time (0 or less:
  // no wait); 0 on timeout, on a closed port or when only an error or
  // hang-up was reported.
  int CanRead(int iMilliseconds);
  int CanWrite(int iMilliseconds);
  // Waits like CanRead, then reads up to iSize bytes: the count read
  // (negative on a read error), 0 on timeout, -1 when only an error or
  // hang-up was reported.
  int Receive(void* pBuffer, int iSize, int iMilliseconds);
  // One write of all the bytes; a short write counts as success. 0 (logged)
  // on failure or a closed port.
  int Send(const void* pBytes, int iLength);
  int Send(const char* szText);
  // Waits until every byte written has left the port (before its rate
  // changes); 0 on a closed port or a failure.
  int WaitUntilSent();
  // Bytes waiting to be read; -1 when closed or the query fails.
  int GetAvailableReadQueueLength();
  // False when closed or the port reports an error or hang-up (logged).
  bool IsOK();

  int GetDescriptor() const { return m_fd; }
  const std::string& GetPortName() const { return m_sPortName; }
  int GetBaudRate() const { return m_iBaudRate; }
  // The termios speed constant of a rate, or -1 for a rate outside the table.
  static long SpeedOfBaudRate(int iBaudRate);

 private:
  // 1 ready, 0 timeout, -1 only an exceptional condition (or a poll error).
  int Wait(short sEvents, int iMilliseconds);

  int m_fd = -1;
  std::string m_sPortName;
  int m_iBaudRate = 0;
};

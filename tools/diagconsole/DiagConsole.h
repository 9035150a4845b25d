// The diagconsole program: an operator console on the device application's
// binary control pipes. It asks for the unit's parameters at start, lists
// the unit's diagnostic channels, fetches one diagnostic's text and the
// unit's logs. Requests and replies are a carrier header (control/carrier/)
// followed by its data. Output lines end in "\r\n".
//
// Single-threaded: one select loop over the console's input and the reply
// pipe; nothing is shared.
#pragma once

#include <cstdint>
#include <string>

#include "core/MemBlock.h"
#include "core/XmlDocument.h"

namespace diagconsole {

// The pipes under the unit root, as the device application makes them.
extern const char g_szRequestPipe[];  // requests to the unit (written)
extern const char g_szReplyPipe[];    // its replies (read)

// Longest console line; longer input is dropped past it.
constexpr int kMaxInputLine = 199;
// Replies longer than this are read and dropped in pieces, never held.
constexpr uint32_t kMaxReplyLength = 16u * 1024 * 1024;

// Writes the 12-byte header with one write, then the data (when uiLength is
// not 0) with a second; true only when both were complete.
bool SendStructuredData(int fd, uint32_t uiCommand, uint32_t uiLength, uint32_t uiParameter, const void* pData);

// Opens a pipe of the unit for iFlags (O_RDONLY or O_WRONLY) without
// following a symbolic link, and keeps it only when it is a FIFO owned by
// this user or root with no group or other access; otherwise -1 with errno
// set (ELOOP for a link, EPERM for anything else planted there). Checked
// before the open that waits for the other end, so a planted name neither
// blocks nor is written.
int OpenUnitPipe(const std::string& sPath, int iFlags);

class CDiagConsole {
 public:
  // Requests go to fdRequests; everything printed goes to fdOutput.
  CDiagConsole(int fdRequests, int fdOutput);

  // Reads and handles one reply; false when the pipe has ended (end of file
  // or an error, also within a reply).
  bool ReadVRXInput(int fdReplies);
  // Reads one byte of console input and handles it; false at the end of the
  // input.
  bool ReadUserInput(int fdInput);
  // Runs one console command.
  void ParseInputLine(const char* szLine, int iLength);
  // Prints the diagnostic list of the loaded parameters.
  void ListDiagnosticInformation();

  bool IsRunning() const { return m_bRunning; }

 private:
  void Print(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
  void PrintBytes(const char* pBytes, size_t uiLength);
  void HandleReply(uint32_t uiCommand, uint32_t uiParameter, char* pData, uint32_t uiLength);

  int m_fdRequests;
  int m_fdOutput;
  CEasyXML m_exmlParams;
  CMemBlockPtr m_mbReply;
  char m_acInputLine[kMaxInputLine + 1] = {};
  int m_iInputLineIndex = 0;
  bool m_bRunning = true;
};

// The whole program on standard input and output; returns its exit status
// (the system error number when a pipe cannot be opened, else 0).
int Run();

}  // namespace diagconsole

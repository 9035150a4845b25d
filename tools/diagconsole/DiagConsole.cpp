// The diagconsole program's steps (see DiagConsole.h).
#include "tools/diagconsole/DiagConsole.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/carrier/CarrierHeader.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/UnitPaths.h"

namespace diagconsole {

// Runs a console between the user's terminal and a running unit, over two named pipes: requests go
// out on the first and replies come back on the second. Run opens both pipes, asks for the
// parameters, then waits on standard input and the reply pipe together. Typed bytes gather into a
// line that becomes a request or a local listing, while replies are read whole, header then data,
// and printed. The parameters reply is kept, because "diag list" is answered from it without
// asking the unit again. Everything runs on one thread, so the console's state needs no lock.
const char g_szRequestPipe[] = "/tmp/vrx_app_in.pipe";
const char g_szReplyPipe[] = "/tmp/vrx_app_out.pipe";

namespace {

constexpr size_t kDropPiece = 65536;

// A write to a pipe or terminal may take only part of the data, so the loop goes on from where it
// stopped. An interrupted call is repeated; a result of 0 counts as failure, or the loop could
// spin.
bool WriteAll(int fd, const void* pData, size_t uiLength) {
  const char* p = static_cast<const char*>(pData);
  while (uiLength > 0) {
    const ssize_t iWritten = write(fd, p, uiLength);
    if (iWritten < 0 && errno == EINTR) continue;
    if (iWritten <= 0) return false;
    p += iWritten;
    uiLength -= static_cast<size_t>(iWritten);
  }
  return true;
}

// Reads exactly uiLength bytes across short reads; false at the end of the
// pipe or on an error before that.
bool ReadWhole(int fd, void* pData, size_t uiLength) {
  char* p = static_cast<char*>(pData);
  while (uiLength > 0) {
    const ssize_t iRead = read(fd, p, uiLength);
    if (iRead < 0 && errno == EINTR) continue;
    if (iRead <= 0) return false;
    p += iRead;
    uiLength -= static_cast<size_t>(iRead);
  }
  return true;
}

// Reads and discards in pieces of up to 4096 bytes: 10000 bytes go as 4096, 4096 and 1808. It is
// used to step over a reply's data so that the next read starts at a header.
bool DropBytes(int fd, uint64_t ullLength) {
  char acPiece[4096];
  while (ullLength > 0) {
    const size_t uiPiece = ullLength < sizeof(acPiece) ? static_cast<size_t>(ullLength) : sizeof(acPiece);
    if (!ReadWhole(fd, acPiece, uiPiece)) return false;
    ullLength -= uiPiece;
  }
  return true;
}

// Accepts a FIFO owned by the effective user or by root, with no permission bits for group or
// others: mode 0600 passes, while 0640 fails because 0640 & 077 leaves 040.
bool IsSafePipe(const struct stat& st) {
  return S_ISFIFO(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & 077) == 0;
}

}  // namespace

// Sends the encoded header and then uiLength bytes of data. The requests made in this program all
// have length 0 and carry their one argument, if any, in uiParameter.
bool SendStructuredData(int fd, uint32_t uiCommand, uint32_t uiLength, uint32_t uiParameter, const void* pData) {
  FUNC_STATE_ENTRY("DC::SSD");
  control::SUSBCB header;
  header.m_uiCommand = uiCommand;
  header.m_uiParameter = uiParameter;
  header.m_uiLength = uiLength;
  unsigned char acHeader[control::kCarrierHeaderSize];
  control::EncodeCarrierHeader(header, acHeader);
  if (write(fd, acHeader, sizeof(acHeader)) != static_cast<ssize_t>(sizeof(acHeader))) return false;
  if (uiLength == 0) return true;
  return pData && write(fd, pData, uiLength) == static_cast<ssize_t>(uiLength);
}

// Returns a descriptor the caller must close, or -1 with errno set. The pipe is checked twice,
// once by name and once after the real open, and both looks must find the same file.
int OpenUnitPipe(const std::string& sPath, int iFlags) {
  FUNC_STATE_ENTRY("DC::OUP");
  // The name itself first, without opening the pipe: that open would wait
  // for a peer, and a planted file must not be touched at all.
  const int fdName = open(sPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fdName < 0) return -1;
  struct stat stName;
  if (fstat(fdName, &stName) != 0) {
    // close may change errno, so the reason is kept across it; the same is done after the reopen
    // below.
    const int iError = errno;
    close(fdName);
    errno = iError;
    return -1;
  }
  // With O_PATH and O_NOFOLLOW a symbolic link is opened as itself instead of failing, so it has
  // to be recognised here. ELOOP is the error an ordinary O_NOFOLLOW open would give.
  if (S_ISLNK(stName.st_mode) || !IsSafePipe(stName)) {
    close(fdName);
    errno = S_ISLNK(stName.st_mode) ? ELOOP : EPERM;
    return -1;
  }
  // The same file reopened through its descriptor, so a name swapped in
  // between is not what gets opened.
  const std::string sSelf = "/proc/self/fd/" + std::to_string(fdName);
  int fd;
  do {
    // Without O_NONBLOCK in iFlags this waits until the pipe's other end is open, and a signal can
    // interrupt that wait, hence the loop.
    fd = open(sSelf.c_str(), iFlags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  const int iOpenError = errno;
  close(fdName);
  if (fd < 0) {
    errno = iOpenError;
    return -1;
  }
  struct stat st;
  // Device and inode together identify a file. Owner and mode are tested again because they may
  // have changed during the wait for the peer.
  if (fstat(fd, &st) != 0 || st.st_dev != stName.st_dev || st.st_ino != stName.st_ino || !IsSafePipe(st)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

CDiagConsole::CDiagConsole(int fdRequests, int fdOutput) : m_fdRequests(fdRequests), m_fdOutput(fdOutput) {}

// Writes straight to the descriptor without a stdio buffer, so its text keeps its order with what
// PrintBytes writes.
void CDiagConsole::Print(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  vdprintf(m_fdOutput, szFormat, args);
  va_end(args);
}

// For text that comes with a length: it needs no terminating zero, and a percent sign in it is not
// taken as a format.
void CDiagConsole::PrintBytes(const char* pBytes, size_t uiLength) { (void)WriteAll(m_fdOutput, pBytes, uiLength); }

// Reads one whole reply and blocks until it is complete. False means the pipe ended or failed; a
// reply that is merely too large is skipped and still returns true, so the console goes on.
bool CDiagConsole::ReadVRXInput(int fdReplies) {
  FUNC_STATE_ENTRY("DC::RVI");
  unsigned char acHeader[control::kCarrierHeaderSize];
  if (!ReadWhole(fdReplies, acHeader, sizeof(acHeader))) return false;
  const control::SUSBCB header = control::DecodeCarrierHeader(acHeader);
  // The data must be consumed even when it is not wanted, or its bytes would be decoded as the
  // next header.
  if (header.m_uiLength > kMaxReplyLength) return DropBytes(fdReplies, header.m_uiLength);
  char* pData = nullptr;
  if (header.m_uiLength > 0) {
    // The buffer is a member used again for later replies, so HandleReply must not keep the
    // pointer.
    pData = reinterpret_cast<char*>(m_mbReply.ResizeIfNeeded(header.m_uiLength));
    if (!pData) return DropBytes(fdReplies, header.m_uiLength);
    if (!ReadWhole(fdReplies, pData, header.m_uiLength)) return false;
  }
  HandleReply(header.m_uiCommand, header.m_uiParameter, pData, header.m_uiLength);
  return true;
}

// pData is null when the reply has no data, and is otherwise changed in place, where nulls become
// spaces before printing. Unknown commands are ignored.
void CDiagConsole::HandleReply(uint32_t uiCommand, uint32_t uiParameter, char* pData, uint32_t uiLength) {
  FUNC_STATE_ENTRY("DC::HR");
  const int iLength = static_cast<int>(uiLength);
  switch (uiCommand) {
    case control::CarrierParameters:
      if (pData && m_exmlParams.LoadFromText(pData, iLength).IsValid()) {
        Print("Parameters Loaded.\r\n");
      } else {
        // Text that does not parse leaves no parameters at all.
        m_exmlParams = CEasyXML();
        Print("Invalid parameters.\r\n");
      }
      break;
    case control::CarrierDiagnosticText:
      if (!pData) break;
      mu::ReplaceNullsWithSpaces(pData, iLength);
      PrintBytes(pData, uiLength);
      break;
    case control::CarrierLogText:
      if (!pData) break;
      mu::ReplaceNullsWithSpaces(pData, iLength);
      // pData is not null here, so uiLength is at least 1 and the subtraction cannot wrap. With
      // length 10 and offset 4, bytes 4 to 9 are printed and then 0 to 3; offset 0, or 9 and
      // above, prints the buffer as it lies.
      if (uiParameter > 0 && uiParameter < uiLength - 1) {
        // A circular log: its oldest text starts at the wrap offset.
        PrintBytes(pData + uiParameter, uiLength - uiParameter);
        PrintBytes(pData, uiParameter);
      } else {
        PrintBytes(pData, uiLength);
      }
      break;
    default:
      break;
  }
}

// Takes a single byte per call, so it does not block once select has reported input. Control bytes
// other than newline and backspace are dropped, which makes a line ending in "\r\n" read the same
// as one ending in "\n".
bool CDiagConsole::ReadUserInput(int fdInput) {
  FUNC_STATE_ENTRY("DC::RUI");
  unsigned char c = 0;
  ssize_t iRead;
  do {
    iRead = read(fdInput, &c, 1);
  } while (iRead < 0 && errno == EINTR);
  if (iRead <= 0) return false;
  if (c > 31) {
    // Characters past the limit are dropped until the newline. The index can reach kMaxInputLine,
    // and the closing zero is written there, so the array needs one place more than the limit.
    if (m_iInputLineIndex < kMaxInputLine) m_acInputLine[m_iInputLineIndex++] = static_cast<char>(c);
  } else if (c == '\n') {
    m_acInputLine[m_iInputLineIndex] = 0;
    const int iLength = m_iInputLineIndex;
    m_iInputLineIndex = 0;
    ParseInputLine(m_acInputLine, iLength);
  } else if (c == 8) {
    if (m_iInputLineIndex > 0) --m_iInputLineIndex;
  }
  return true;
}

// Commands are compared whole and with case. "diag list" has to be tested before the "diag "
// prefix, which would otherwise take "list" as a number.
void CDiagConsole::ParseInputLine(const char* szLine, int iLength) {
  FUNC_STATE_ENTRY("DC::PIL");
  const std::string sLine(szLine, static_cast<size_t>(iLength));
  if (sLine == "help") {
    Print("diag list\r\ndiag <n>\r\nlog\r\nexit\r\nquit\r\n");
  } else if (sLine == "exit" || sLine == "quit") {
    m_bRunning = false;
  } else if (sLine == "log") {
    (void)SendStructuredData(m_fdRequests, control::CarrierRequestLogs, 0, 0, nullptr);
  } else if (sLine == "diag list") {
    ListDiagnosticInformation();
  } else if (sLine.compare(0, 5, "diag ") == 0) {
    // Numbers are typed from 1 and sent from 0, so "diag 3" sends 2. Text without a number gives 0
    // from strtol and sends nothing.
    const long lNumber = strtol(sLine.c_str() + 5, nullptr, 10);
    if (lNumber >= 1 && lNumber <= static_cast<long>(UINT32_MAX))
      (void)SendStructuredData(m_fdRequests, control::CarrierRequestDiagnostic, 0,
                               static_cast<uint32_t>(lNumber - 1), nullptr);
  } else {
    // The bytes follow in hex so that invisible characters show: "log " with a trailing space
    // prints 0x6C 0x6F 0x67 0x20.
    std::string sOut = "Invalid input: " + sLine + " ( ";
    char acByte[8];
    // The unsigned type keeps bytes above 127 at two hex digits; each piece then takes five
    // characters and a zero, within the eight of acByte.
    for (unsigned char c : sLine) {
      snprintf(acByte, sizeof(acByte), "0x%02X ", c);
      sOut += acByte;
    }
    sOut += ")\r\n";
    PrintBytes(sOut.data(), sOut.size());
  }
}

// Walks the stored parameters from the root down to the list of types, with a message of its own
// for each level that is absent. Before a valid parameters reply has arrived it stops at the
// first.
void CDiagConsole::ListDiagnosticInformation() {
  FUNC_STATE_ENTRY("DC::LDI");
  const CEasyXMLNode xnRoot = m_exmlParams.GetRoot();
  if (!xnRoot.IsValid()) {
    Print("No device parameters.\r\n");
    return;
  }
  const CEasyXMLNode xnConfig = xnRoot.GetChildByName(L"vrx:CaptureDeviceConfig");
  if (!xnConfig.IsValid()) {
    Print("No device config parameters.\r\n");
    return;
  }
  const CEasyXMLNode xnTypes = xnConfig.GetChildByName(L"vrx:DiagnosticTypes");
  if (!xnTypes.IsValid()) {
    Print("No diagnostic information found.\r\n");
    return;
  }
  int iNumber = 0;
  std::wstring wsName;
  for (CEasyXMLNode xn = xnTypes.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
    // Elements of other names are skipped without using up a number, so the numbers shown run on
    // without gaps and are the ones to type after "diag".
    if (!xn.GetName(wsName) || wsName != L"vrx:DiagnosticType") continue;
    std::wstring wsText;
    xn.GetTextValue(wsText);
    Print("%02d: %s\r\n", ++iNumber, mu::WideStringToNarrow(wsText).c_str());
  }
  if (iNumber == 0) Print("Diagnostic information list is empty.\r\n");
}

// Returns 0 after a normal end or a failed select, and the errno value when a pipe cannot be
// opened. Each open waits for the peer's end, so the request pipe must find its reader before the
// reply pipe is tried.
int Run() {
  FUNC_STATE_ENTRY("DC::Main");
  const std::string sRequestPath = mu::UnitPath(std::string(g_szRequestPipe));
  const std::string sReplyPath = mu::UnitPath(std::string(g_szReplyPipe));
  dprintf(1, "Opening output pipe.\r\n");
  const int fdRequests = OpenUnitPipe(sRequestPath, O_WRONLY);
  if (fdRequests < 0) {
    const int iError = errno;
    dprintf(1, "Failed to open %s: %d (%s)\r\n", sRequestPath.c_str(), iError, strerror(iError));
    return iError;
  }
  dprintf(1, "Opening input pipe.\r\n");
  const int fdReplies = OpenUnitPipe(sReplyPath, O_RDONLY);
  if (fdReplies < 0) {
    const int iError = errno;
    close(fdRequests);
    dprintf(1, "Failed to open %s: %d (%s)\r\n", sReplyPath.c_str(), iError, strerror(iError));
    return iError;
  }
  CDiagConsole console(fdRequests, 1);
  dprintf(1, "Sending request for parameters.\r\n");
  (void)SendStructuredData(fdRequests, control::CarrierRequestParameters, 0, 0, nullptr);
  // select wants the highest descriptor plus one; standard input is 0, so the reply pipe decides.
  const int iMax = (fdReplies > 0 ? fdReplies : 0) + 1;
  while (console.IsRunning()) {
    fd_set fdsRead, fdsExcept;
    // select overwrites both sets with its result, so they are filled again on each pass.
    FD_ZERO(&fdsRead);
    FD_SET(0, &fdsRead);
    FD_SET(fdReplies, &fdsRead);
    fdsExcept = fdsRead;
    const int iResult = select(iMax, &fdsRead, nullptr, &fdsExcept, nullptr);
    if (iResult < 0) {
      if (errno == EINTR) continue;
      const int iError = errno;
      dprintf(1, "Select failed with result %d: %d (%s)\r\n", iResult, iError, strerror(iError));
      break;
    }
    // The end of either stream ends the console as "exit" does; a reply
    // already waiting is still handled.
    bool bEnd = false;
    // A closed stream also counts as readable; the read then returns 0 bytes, and that is how the
    // end is noticed.
    if (FD_ISSET(0, &fdsRead) || FD_ISSET(0, &fdsExcept)) bEnd = !console.ReadUserInput(0);
    if (FD_ISSET(fdReplies, &fdsRead) || FD_ISSET(fdReplies, &fdsExcept)) {
      dprintf(1, "Reading VRX input.\r\n");
      if (!console.ReadVRXInput(fdReplies)) bEnd = true;
    }
    if (bEnd) break;
  }
  close(fdReplies);
  close(fdRequests);
  return 0;
}

}  // namespace diagconsole

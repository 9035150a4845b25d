// File, descriptor and stdio-stream connections (see FileConnections.h).
//
// Readiness is one poll with a zero timeout. The results keep the meaning
// the readers expect of a select-style test: "readable" is input, hang-up or
// error (a read would not wait), "writable" is output room or error, and an
// exceptional condition is priority data, an error or a bad descriptor.
// A hang-up alone is not an exceptional condition: a pipe whose writer has
// gone still has its last bytes to give.
#include "transport/FileConnections.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>

#include "core/FunctionState.h"

namespace {

enum EPollResult { PR_Error, PR_NotReady, PR_Ready };

// One zero-timeout poll of iFileNum for sEvents; ready when any of sReady
// comes back. A bad descriptor is an error.
EPollResult PollNow(int iFileNum, short sEvents, short sReady) {
  if (iFileNum < 0) return PR_Error;
  struct pollfd pfd;
  pfd.fd = iFileNum;
  pfd.events = sEvents;
  pfd.revents = 0;
  int iResult;
  do {
    iResult = poll(&pfd, 1, 0);
  } while (iResult < 0 && errno == EINTR);
  if (iResult < 0 || (pfd.revents & POLLNVAL)) return PR_Error;
  return (pfd.revents & sReady) ? PR_Ready : PR_NotReady;
}

EPollResult PollReadable(int iFileNum) {
  return PollNow(iFileNum, POLLIN, POLLIN | POLLHUP | POLLERR);
}

EPollResult PollWritable(int iFileNum) { return PollNow(iFileNum, POLLOUT, POLLOUT | POLLERR); }

// The helpers below take a descriptor that is set; -1 here means a stream
// without one, which counts as an error.
IConnection::EReadQueueStatus ReadQueueStatusOf(int iFileNum) {
  switch (PollReadable(iFileNum)) {
    case PR_Ready:
      return IConnection::ReadQueueHasInput;
    case PR_NotReady:
      return IConnection::ReadQueueEmpty;
    default:
      return IConnection::ReadQueueEnded;
  }
}

int AvailableReadLengthOf(int iFileNum) {
  int iCount = 0;
  if (iFileNum >= 0 && ioctl(iFileNum, FIONREAD, &iCount) == 0 && iCount > 0) return iCount;
  // Readable with nothing to read: the writer has closed its end.
  return PollReadable(iFileNum) == PR_Ready ? -1 : 0;
}

int AvailableWriteLengthOf(int iFileNum) {
  switch (PollWritable(iFileNum)) {
    case PR_Ready:
      return 1;
    case PR_NotReady:
      return 0;
    default:
      return -1;
  }
}

ETransportDone DoneOfWrite(int iWritten, int iLength) {
  return iWritten < iLength ? ETransportDone::FileShortWrite : ETransportDone::Success;
}

}  // namespace

// ---- CFileConnection ---------------------------------------------------------

CFileConnection::CFileConnection()
    : m_pFile(nullptr), m_bOwned(false), m_eFileMode(CFileAccess::FM_ReadOnly), m_bOpenFlag(false) {}

CFileConnection::~CFileConnection() {
  if (m_bOwned) delete m_pFile;
}

bool CFileConnection::SetOwner(const wchar_t* wszPath, CFileAccess::FileMode eMode, bool bFlag) {
  FUNC_STATE_ENTRY("FC::SetOwn");
  FUNC_STATE_PARAM(wszPath);
  FUNC_STATE_PARAM_AS(eMode, FSP_INT32);
  if (!m_bOwned) {
    m_pFile = new CFileAccess();
    m_bOwned = true;
  }
  m_wsPath = wszPath ? wszPath : L"";
  m_eFileMode = eMode;
  m_bOpenFlag = bFlag;
  // A null path still goes to Open, which refuses and logs it.
  return m_pFile->Open(wszPath, eMode, bFlag);
}

void CFileConnection::SetFileAccessPtr(CFileAccess* pFile) {
  if (m_bOwned) delete m_pFile;
  m_pFile = pFile;
  m_bOwned = false;
}

void CFileConnection::Disconnect() {
  if (m_bOwned) {
    m_pFile->Close();
  } else {
    m_pFile = nullptr;
  }
}

int CFileConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  if (!IsOpen()) return -1;
  const int iWritten = m_pFile->Write(pData, iLength);
  TellTransportDone(pHandler, pData, iLength, DoneOfWrite(iWritten, iLength));
  return iWritten;
}

int CFileConnection::Receive(void* pBuffer, int iSize) {
  if (!IsOpen()) return -1;
  return m_pFile->Read(pBuffer, iSize);
}

IConnection::EConnectionStatus CFileConnection::GetConnectionStatus() {
  return IsOpen() ? ConnectionConnected : ConnectionDisconnected;
}

IConnection::EReconnectResult CFileConnection::Reconnect() {
  FUNC_STATE_ENTRY("FC::Recon");
  if (!m_bOwned) return ReconnectNotPossible;
  return m_pFile->Open(m_wsPath.c_str(), m_eFileMode, m_bOpenFlag) ? ReconnectStarted
                                                                   : ReconnectFailed;
}

IConnection::EReadQueueStatus CFileConnection::GetReadQueueStatus() {
  if (!IsOpen()) return ReadQueueEnded;
  return m_pFile->GetPosition() < m_pFile->GetSize() ? ReadQueueHasInput : ReadQueueEmpty;
}

int CFileConnection::GetAvailableReadQueueLength() {
  if (!IsOpen()) return 0;
  const unsigned long long ullSize = m_pFile->GetSize();
  const unsigned long long ullPosition = m_pFile->GetPosition();
  if (ullPosition >= ullSize) return 0;
  const unsigned long long ullLeft = ullSize - ullPosition;
  return ullLeft > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(ullLeft);
}

int CFileConnection::GetAvailableWriteQueueLength() { return IsOpen() ? -1 : 0; }

int CFileConnection::GetMaxWriteQueueLength() { return IsOpen() ? -1 : 0; }

// ---- CFileNumConnection ------------------------------------------------------

int CFileNumConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  if (m_iFileNum < 0 || iLength < 0 || (pData == nullptr && iLength > 0)) return -1;
  ssize_t nWritten;
  do {
    nWritten = write(m_iFileNum, pData, static_cast<size_t>(iLength));
  } while (nWritten < 0 && errno == EINTR);
  const int iWritten = nWritten < 0 ? -1 : static_cast<int>(nWritten);
  TellTransportDone(pHandler, pData, iLength, DoneOfWrite(iWritten, iLength));
  return iWritten;
}

int CFileNumConnection::Receive(void* pBuffer, int iSize) {
  if (m_iFileNum < 0 || iSize < 0 || (pBuffer == nullptr && iSize > 0)) return -1;
  ssize_t nRead;
  do {
    nRead = read(m_iFileNum, pBuffer, static_cast<size_t>(iSize));
  } while (nRead < 0 && errno == EINTR);
  return nRead < 0 ? -1 : static_cast<int>(nRead);
}

IConnection::EConnectionStatus CFileNumConnection::GetConnectionStatus() {
  if (m_iFileNum < 0) return ConnectionDisconnected;
  return PollNow(m_iFileNum, POLLPRI, POLLPRI | POLLERR) == PR_NotReady ? ConnectionConnected
                                                                          : ConnectionDisconnected;
}

IConnection::EReadQueueStatus CFileNumConnection::GetReadQueueStatus() {
  return m_iFileNum < 0 ? ReadQueueEnded : ReadQueueStatusOf(m_iFileNum);
}

int CFileNumConnection::GetAvailableReadQueueLength() {
  return m_iFileNum < 0 ? 0 : AvailableReadLengthOf(m_iFileNum);
}

int CFileNumConnection::GetAvailableWriteQueueLength() {
  return m_iFileNum < 0 ? 0 : AvailableWriteLengthOf(m_iFileNum);
}

// ---- CFileStarConnection -----------------------------------------------------

int CFileStarConnection::StreamFileNum() const { return m_pFile ? fileno(m_pFile) : -1; }

int CFileStarConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  if (m_pFile == nullptr || iLength < 0 || (pData == nullptr && iLength > 0)) return -1;
  const int iWritten = static_cast<int>(fwrite(pData, 1, static_cast<size_t>(iLength), m_pFile));
  TellTransportDone(pHandler, pData, iLength, DoneOfWrite(iWritten, iLength));
  return iWritten;
}

int CFileStarConnection::Receive(void* pBuffer, int iSize) {
  if (m_pFile == nullptr || iSize < 0 || (pBuffer == nullptr && iSize > 0)) return -1;
  return static_cast<int>(fread(pBuffer, 1, static_cast<size_t>(iSize), m_pFile));
}

IConnection::EConnectionStatus CFileStarConnection::GetConnectionStatus() {
  return (m_pFile == nullptr || feof(m_pFile)) ? ConnectionDisconnected : ConnectionConnected;
}

IConnection::EReadQueueStatus CFileStarConnection::GetReadQueueStatus() {
  if (m_pFile == nullptr) return ReadQueueEnded;
  return ReadQueueStatusOf(StreamFileNum());
}

int CFileStarConnection::GetAvailableReadQueueLength() {
  return m_pFile == nullptr ? 0 : AvailableReadLengthOf(StreamFileNum());
}

int CFileStarConnection::GetAvailableWriteQueueLength() {
  return m_pFile == nullptr ? 0 : AvailableWriteLengthOf(StreamFileNum());
}

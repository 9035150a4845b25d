// The QMI driver's device interface and service files (see
// GobiNetDriverInterface.h).
#include "links/modems/GobiNetDriverInterface.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "links/netconfig/NetworkInterfaceConfig.h"
#include "platform/QMIDriverFile.h"

namespace {

// Moves QMI messages between the manager and the driver's device files. On the way out,
// CGobiNetDriverInterface::SendMsg picks a service file by byte 4 of the message, opens it if its
// slot is empty, and the file writes the message without its QMUX header. On the way in, ReadInput
// puts a new header in front of the SDU it read and hands the whole message to the manager. The
// listener and the manager must both be set before the first send. CloseAllServices empties the
// slots, and ReleaseAllResources then lets go of the manager too.
void DriverLog(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void DriverLog(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  LogGlobalOrStderrV(IBaseLogger::Warning, szFormat, args);
  va_end(args);
}

}  // namespace

// ---- CGobiNetServiceFile ------------------------------------------------------------------------

bool CGobiNetServiceFile::Open(int iInstanceIndex, int iService, CSocketTrafficListener* pListener,
                               IQMIConnectionManagement* pManager) {
  FUNC_STATE_ENTRY("GNSF::Open");
  FUNC_STATE_PARAM(iService);
  // A second Open first gives up the earlier descriptor, registration and manager reference, so
  // none of them is overwritten and lost.
  Close();
  char szPath[50];
  snprintf(szPath, sizeof szPath, "%s%d", "/dev/qcqmi", iInstanceIndex);
  const std::string sPath = mu::UnitPath(std::string(szPath));
  qmidrv::EOpenStep eFailed = qmidrv::OS_NONE;
  const int fd = qmidrv::OpenServiceFile(sPath, iService, eFailed);
  if (fd < 0) {
    // errno is copied at once, because the logging calls below may change it.
    const int iError = errno;
    if (eFailed == qmidrv::OS_OPEN)
      DriverLog("Failed to open file \"%s\": (%d) %s.\r\n", sPath.c_str(), iError, strerror(iError));
    else
      DriverLog("Failed to get service %d: (%d) %s.\r\n", iService, iError, strerror(iError));
    return false;
  }
  // The reference is taken before the pointer is stored, so ReadInput cannot find a manager here
  // that the file does not hold.
  if (pManager) pManager->AddRef();
  IQMIConnectionManagement* pOld = nullptr;
  {
    CMutexProtection lock(m_mtxFile);
    pOld = m_pConnectionManagement;
    m_pConnectionManagement = pManager;
    m_iFile = fd;
    m_cService = static_cast<unsigned char>(iService);
    m_iInstanceIndex = iInstanceIndex;
    m_pTrafficListener = pListener;
  }
  if (pOld) pOld->Release();
  // Registration comes after the fields are filled: the listener gets the descriptor through
  // GetSocket, and input may be served as soon as the file is registered.
  if (pListener && !pListener->AddHandler(this)) {
    DriverLog("GNSF: Failed to register service %d with the socket listener.", iService);
    Close();
    return false;
  }
  return true;
}

void CGobiNetServiceFile::Close() {
  // Held for the whole body. Two threads closing together could otherwise both copy the same
  // descriptor and close it twice, the second time perhaps hitting a number already in use again.
  CMutexProtection closing(m_mtxClose);
  int fd = -1;
  CSocketTrafficListener* pListener = nullptr;
  {
    CMutexProtection lock(m_mtxFile);
    fd = m_iFile;
    pListener = m_pTrafficListener;
    m_pTrafficListener = nullptr;
  }
  // The listener finds the file by its descriptor: still set here.
  if (fd >= 0 && pListener) (void)pListener->RemoveHandler(this);
  IQMIConnectionManagement* pManager = nullptr;
  {
    CMutexProtection lock(m_mtxFile);
    // The descriptor is marked closed under the lock before close() runs. SendMsg and ReadInput do
    // their I/O under the same lock, so they have either finished or find -1.
    m_iFile = -1;
    pManager = m_pConnectionManagement;
    m_pConnectionManagement = nullptr;
  }
  if (fd >= 0) close(fd);
  if (pManager) pManager->Release();
}

bool CGobiNetServiceFile::IsOpen() {
  CMutexProtection lock(m_mtxFile);
  return m_iFile >= 0;
}

int CGobiNetServiceFile::GetSocket() {
  CMutexProtection lock(m_mtxFile);
  return m_iFile;
}

bool CGobiNetServiceFile::SendMsg(const unsigned char* pMessage) {
  FUNC_STATE_ENTRY("GNSF::SM");
  CMutexProtection lock(m_mtxFile);
  if (m_iFile < 0) return false;
  // The QMUX length counts all bytes after the first, five of them header. A length of 17
  // therefore means an SDU of 12 bytes, starting behind the six header bytes. Zero or less leaves
  // nothing to write.
  const int iLength = qmi::Get16(pMessage + 1) - 5;
  if (iLength <= 0) return false;
  const long nWritten =
      qmidrv::WriteSDU(m_iFile, pMessage + qmi::kQMUXHeaderSize, static_cast<unsigned long>(iLength));
  if (nWritten < 0) {
    const int iError = errno;
    DriverLog("QMI failed to write to service %d: (%d) %s.\r\n", m_cService, iError, strerror(iError));
    return false;
  }
  // A part of an SDU is no message for the modem: the request counts as
  // not sent (the file stays open).
  if (nWritten != iLength) {
    DriverLog("QMI short write to service %d: %d of %d bytes.\r\n", m_cService, static_cast<int>(nWritten), iLength);
    return false;
  }
  return true;
}

void* CGobiNetServiceFile::ReadInput() {
  FUNC_STATE_ENTRY("GNSF::RI");
  IQMIConnectionManagement* pManager = nullptr;
  {
    CMutexProtection lock(m_mtxFile);
    if (m_iFile < 0) {
      DriverLog("GNSF: Invalid file identifier for input.");
      return nullptr;
    }
    ssize_t nRead = -1;
    do {
      // The SDU lands behind the room for the header, so the message can be completed in place
      // without copying. A read interrupted by a signal is repeated.
      nRead = read(m_iFile, m_Buffer + qmi::kQMUXHeaderSize, qmi::kMaxSDURead);
    } while (nRead < 0 && errno == EINTR);
    if (nRead < 1) {
      // A read of 0 bytes does not set errno, so error 0 is logged instead of a stale value.
      const int iError = nRead < 0 ? errno : 0;
      DriverLog("Failed to read QMI control input: res=%d err=%d %s.\r\n", static_cast<int>(nRead), iError,
                strerror(iError));
      return nullptr;
    }
    // The message id and the TLV length lie in the SDU header: a read that
    // does not hold it is no message.
    if (nRead < qmi::SDUHeaderSize(m_cService)) {
      DriverLog("GNSF: Dropped a QMI message of %d bytes from service %d (shorter than its header).",
                static_cast<int>(nRead), m_cService);
      return nullptr;
    }
    // The reverse of the sum in SendMsg: 12 bytes read give a length field of 17.
    m_Buffer[0] = 1;
    qmi::Put16(m_Buffer + 1, static_cast<uint16_t>(nRead + 5));
    m_Buffer[3] = 0;
    m_Buffer[4] = m_cService;
    pManager = m_pConnectionManagement;
    // An own reference for the call below. Once the lock is gone, another thread's Close may
    // release the one the file holds.
    if (pManager) pManager->AddRef();
  }
  if (!pManager) {
    DriverLog("GNSF: Missing QMI management object.");
    return nullptr;
  }
  pManager->HandleQMIMessage(m_Buffer);
  pManager->Release();
  return nullptr;
}

void CGobiNetServiceFile::HandleError() {
  int iService = -1;
  {
    // The lock ends before Close is called, since Close takes m_mtxFile itself.
    CMutexProtection lock(m_mtxFile);
    if (m_iFile < 0) return;
    iService = m_cService;
  }
  DriverLog("GNSF: Error in service %d - closing.", iService);
  Close();
}

// ---- CGobiNetDriverInterface --------------------------------------------------------------------

CGobiNetDriverInterface::CGobiNetDriverInterface(FnMakePort fnMakePort) : m_fnMakePort(std::move(fnMakePort)) {}

// Index 2 gives the network interface "usb2" and, for service files opened from now on,
// "/dev/qcqmi2". Files already open keep their device.
void CGobiNetDriverInterface::SetInstanceIndex(int iIndex) {
  m_iInstanceIndex = iIndex;
  char sz[50];
  snprintf(sz, sizeof sz, "%s%d", "usb", iIndex);
  m_szNetworkInterface = sz;
}

void CGobiNetDriverInterface::SetConnectionManagement(IQMIConnectionManagement* pManager) {
  if (pManager == m_pConnectionManagement) return;
  if (pManager) pManager->AddRef();
  IQMIConnectionManagement* pOld = m_pConnectionManagement;
  m_pConnectionManagement = pManager;
  if (pOld) pOld->Release();
}

bool CGobiNetDriverInterface::SendMsg(unsigned char* pMessage) {
  FUNC_STATE_ENTRY("GNDI::SM");
  if (!m_pTrafficListener) {
    DriverLog("No traffic listener!");
    return false;
  }
  if (!m_pConnectionManagement) {
    DriverLog("No QMI Management object!");
    return false;
  }
  const int iService = pMessage[4];
  if (iService >= qmi::kServiceSlots) {
    DriverLog("Service contexts array too small for service %d", iService);
    return false;
  }
  // A reference to the slot itself, so the assignment below fills the array. After a failed open
  // the slot stays null and the next message for the service tries again.
  CGobiNetServiceFile*& pFile = m_pServiceFiles[iService];
  if (!pFile) {
    auto* pNew = new AutoDeleteThreadObjectImpl<CGobiNetServiceFile>();
    // This reference belongs to the slot once the open succeeds, and is given back here when it
    // fails.
    pNew->AddRef();
    if (!pNew->Open(m_iInstanceIndex, iService, m_pTrafficListener, m_pConnectionManagement)) {
      pNew->Close();
      pNew->Release();
      return false;
    }
    pFile = pNew;
  }
  // A file an error closed stays closed while this interface lives.
  if (!pFile->IsOpen()) return false;
  return pFile->SendMsg(pMessage);
}

void CGobiNetDriverInterface::SetupNetwork(const char* szAddress, const char* szDNS1, const char* szDNS2,
                                           const char* szGateway, const char* szSubnetMask) {
  // The strings must not be null, as strlen reads each of them.
  SStaticNetworkConfig config;
  mu::ConvertString(szAddress, static_cast<int>(strlen(szAddress)), config.m_wsHostAddress);
  mu::ConvertString(szSubnetMask, static_cast<int>(strlen(szSubnetMask)), config.m_wsSubnetMask);
  mu::ConvertString(szGateway, static_cast<int>(strlen(szGateway)), config.m_wsGatewayAddress);
  mu::ConvertString(szDNS1, static_cast<int>(strlen(szDNS1)), config.m_wsNameserverAddress);
  mu::ConvertString(szDNS2, static_cast<int>(strlen(szDNS2)), config.m_wsNameserverAddress2);
  (void)lni::EnableNetworkInterface(m_szNetworkInterface.c_str(), true);
  (void)lni::ConfigureManualParameters(m_szNetworkInterface.c_str(), config, true);
}

void CGobiNetDriverInterface::NetworkDown() {
  (void)lni::EnableNetworkInterface(m_szNetworkInterface.c_str(), false);
}

// Each successful call makes and opens a new port, returned with the reference it got from
// m_fnMakePort. The result is null without a path or a factory, or when the port does not open.
IConnection* CGobiNetDriverInterface::GetATConnection() {
  if (m_strATPort.empty() || !m_fnMakePort) return nullptr;
  IUSBSerialPortConnection* pPort = m_fnMakePort();
  if (!pPort) return nullptr;
  if (!pPort->Open(m_strATPort.c_str())) {
    pPort->Release();
    return nullptr;
  }
  return pPort;
}

void CGobiNetDriverInterface::CloseAllServices() {
  int iClosed = 0;
  for (CGobiNetServiceFile*& pFile : m_pServiceFiles) {
    CGobiNetServiceFile* p = pFile;
    if (!p) continue;
    // The slot is emptied before the file is released, so it never points to a file that may be
    // gone.
    pFile = nullptr;
    p->Close();
    p->Release();
    ++iClosed;
  }
  if (iClosed > 0) DriverLog("Closed %d GobiNet services.", iClosed);
}

// Both steps are needed: each open file holds its own counted reference to the manager besides the
// one held here. A repeated call finds empty slots and a null manager and does nothing more.
void CGobiNetDriverInterface::ReleaseAllResources() {
  CloseAllServices();
  SetConnectionManagement(nullptr);
}

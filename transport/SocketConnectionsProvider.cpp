// The socket connections provider (see SocketConnectionsProvider.h).
#include "transport/SocketConnectionsProvider.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "core/FileAccess.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/MemBlock.h"
#include "core/TextConversion.h"
#include "core/TextHelpers.h"
#include "core/UnitPaths.h"
#include "transport/LinuxNetworkInterfaces.h"
#include "transport/SocketTrafficListener.h"
#include "transport/TcpConnection.h"
#include "transport/TcpServer.h"
#include "transport/UdpDatagrams.h"

namespace {

// A resolver file is read whole; larger files are not resolver files.
constexpr unsigned long long kMaxResolveConfSize = 1024 * 1024;

// An interface name may only name a file inside the resolver folder.
bool IsPlainFileName(const std::wstring& wsName) {
  // "eth0" passes and "../x" fails on the slash. An empty name is refused because appending it
  // would leave the folder's own path, and "." and ".." because they name folders without needing
  // a slash.
  return !wsName.empty() && wsName.find(L'/') == std::wstring::npos && wsName != L"." &&
         wsName != L"..";
}

}  // namespace

// The interface list receives this while the provider is still being built. Members are
// initialised in declaration order, so the mutex and the address vector already exist at that
// point, but m_pTrafficListener does not; keep that order in the header.
CSocketConnectionsProvider::CSocketConnectionsProvider()
    : m_pInterfaces(new CPosixNetworkInterfaces(this)), m_pTrafficListener(nullptr) {}

// Defaulted here and not in the header, where CPosixNetworkInterfaces is only forward declared:
// the unique_ptr needs the complete type to delete it. The interface list goes before the address
// vector and the mutex, being declared after them.
CSocketConnectionsProvider::~CSocketConnectionsProvider() = default;

CSocketConnectionsProvider* GetSocketNetworkConnectionsProvider() {
  // Initialised once, thread safe, destroyed at exit.
  static CSocketConnectionsProvider s_provider;
  return &s_provider;
}

CDefNetworkConnectionProviderImpl* CDefNetworkConnectionProviderImpl::GetInstance() {
  static CDefNetworkConnectionProviderImpl s_provider;
  return &s_provider;
}

// ---- Creations --------------------------------------------------------------------

IInternetConnection* CSocketConnectionsProvider::CreateConnectionObject() {
  return new AutoDeleteThreadObjectImpl<CReliableConnection>(this);
}

// Returns null when the server cannot listen. The manager and the provider are set before
// StartServer, so the server has both by the time it opens its socket. piPort is handed to
// StartServer untouched.
IConnectionsListener* CSocketConnectionsProvider::AcceptConnections(
    const char* szLocalAddress, int* piPort, IConnectionProtocolManagement* pManager) {
  FUNC_STATE_ENTRY("CSP::AP");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  CConnectionsServer* pServer = new AutoDeleteThreadObjectImpl<CConnectionsServer>();
  pServer->SetProtocolManager(pManager);
  pServer->SetProvider(this);
  szStage = "listen";
  if (!pServer->StartServer(szLocalAddress, piPort)) {
    szStage = "failure";
    // Cleared first so that the server no longer points to a provider while it is being destroyed;
    // it was never registered.
    pServer->SetProvider(nullptr);
    // Its first and last reference destroys it.
    pServer->AddRef();
    pServer->Release();
    return nullptr;
  }
  szStage = "register";
  // Registration follows a successful start because the handlers map is keyed by descriptor and
  // refuses a negative one.
  RegisterConnectionsServer(pServer);
  szStage = "final";
  // The registration holds one reference; the caller takes its own.
  return pServer;
}

IPacketsReceiver* CSocketConnectionsProvider::AcceptPackets(const wchar_t* wszInterfaceName,
                                                            const char* szLocalAddress,
                                                            int* piPort, bool bMulticast,
                                                            IPacketParser* pParser) {
  FUNC_STATE_ENTRY("CSP::CAFI");
  CDatagramsListener* pListener = new AutoDeleteThreadObjectImpl<CDatagramsListener>(this, pParser);
  // A null piPort is treated like port 0, but then the port actually used is not reported to the
  // caller.
  int iPort = piPort ? *piPort : 0;
  if (!pListener->StartListener(wszInterfaceName, szLocalAddress, iPort, true, bMulticast)) {
    // Its first and last reference destroys it.
    pListener->AddRef();
    pListener->Release();
    return nullptr;
  }
  // Written back only when the caller asked for port 0: a request for 0 that ends up on 40000
  // returns 40000, while a request for 5004 leaves the caller's value alone.
  if (piPort && *piPort == 0) *piPort = pListener->GetPortNumber();
  // As with the servers, the multiplexer's registration is what holds a reference here. With no
  // multiplexer set, nothing is registered and the caller's own reference is the only one.
  RegisterDatagramsListener(pListener);
  return pListener;
}

IPacketsSender* CSocketConnectionsProvider::CreatePacketsSender() {
  // Unlike listeners and servers, a sender is not registered with the multiplexer here.
  return new AutoDeleteThreadObjectImpl<CDatagramSender>(this);
}

// ---- Registration ---------------------------------------------------------------------

void CSocketConnectionsProvider::SetSocketTrafficListener(CSocketTrafficListener* pListener) {
  // The release store pairs with the acquire load in GetSocketTrafficListener: a thread that sees
  // the pointer also sees everything written to the multiplexer before it was set.
  m_pTrafficListener.store(pListener, std::memory_order_release);
}

CSocketTrafficListener* CSocketConnectionsProvider::GetSocketTrafficListener() const {
  return m_pTrafficListener.load(std::memory_order_acquire);
}

void CSocketConnectionsProvider::RegisterConnectionsServer(CConnectionsServer* pServer) {
  // The pointer is loaded once into a local, so the null test and the call use the same
  // multiplexer even if another thread changes it in between. The other registration methods do
  // the same.
  if (CSocketTrafficListener* pListener = GetSocketTrafficListener()) pListener->AddHandler(pServer);
}

void CSocketConnectionsProvider::RegisterDatagramsListener(CDatagramsListener* pDatagrams) {
  if (CSocketTrafficListener* pListener = GetSocketTrafficListener())
    pListener->AddHandler(pDatagrams);
}

void CSocketConnectionsProvider::RegisterReliableConnection(CReliableConnection* pConnection) {
  if (CSocketTrafficListener* pListener = GetSocketTrafficListener())
    pListener->AddHandler(pConnection);
}

// Removal goes to the multiplexer set at this moment, not to one remembered from registration, so
// replacing it while objects are registered would leave them in the old one.
void CSocketConnectionsProvider::UnregisterConnectionsServer(CConnectionsServer* pServer) {
  if (CSocketTrafficListener* pListener = GetSocketTrafficListener())
    pListener->RemoveHandler(pServer);
}

void CSocketConnectionsProvider::UnregisterDatagramsListener(CDatagramsListener* pDatagrams) {
  if (CSocketTrafficListener* pListener = GetSocketTrafficListener())
    pListener->RemoveHandler(pDatagrams);
}

void CSocketConnectionsProvider::UnregisterReliableConnection(CReliableConnection* pConnection) {
  if (CSocketTrafficListener* pListener = GetSocketTrafficListener())
    pListener->RemoveHandler(pConnection);
}

bool CSocketConnectionsProvider::SetNonBlockingSocket(int iSocket) {
  // The present flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
  // alone would drop other status flags such as O_APPEND.
  int iFlags = fcntl(iSocket, F_GETFL, 0);
  if (iFlags < 0) return false;
  return fcntl(iSocket, F_SETFL, iFlags | O_NONBLOCK) == 0;
}

// ---- Interfaces and local addresses ---------------------------------------------------

INetworkInterfaces* CSocketConnectionsProvider::GetNetworkInterfaces() { return m_pInterfaces.get(); }

void CSocketConnectionsProvider::SetSingleInterface(const char* szName) {
  m_pInterfaces->SetSingleInterface(szName);
}

void CSocketConnectionsProvider::EnableLocalHost(bool bEnable) {
  m_pInterfaces->EnableLocalHost(bEnable);
}

// Works from a snapshot of the interface list and does not rescan the interfaces itself. The
// stored addresses are replaced as a whole, so an address that has gone disappears, and an empty
// snapshot empties the list.
int CSocketConnectionsProvider::FindLocalIPAddresses(bool bPrint) {
  FUNC_STATE_ENTRY("CSP::FLIPA");
  // Read from the list first: the list's listener may ask this provider
  // while the list is locked, so the two locks are never nested here.
  std::vector<std::string> vAddresses;
  std::vector<std::wstring> vNames;
  // One copy of the rows: a rescan on another thread may change the list
  // (and the texts in it) at any time.
  for (const SNetworkInterfaceEntry& rEntry : m_pInterfaces->GetSnapshot()) {
    // Rows without an address are left out of both vectors, which keeps them parallel for the
    // printing below. An index into the local addresses is therefore not a row number in the
    // interface list.
    if (!rEntry.m_szAddress[0]) continue;
    vAddresses.emplace_back(rEntry.m_szAddress);
    vNames.emplace_back(rEntry.m_wszName);
  }
  {
    CMutexProtection lock(m_mtxProvider);
    // Copied, not moved: the local vector is still needed for printing and for the count, both
    // done after the lock is released.
    m_vLocalAddresses = vAddresses;
  }
  if (bPrint) {
    for (size_t i = 0; i < vAddresses.size(); ++i)
      printf("Found local IP address=%s interface=%ls\r\n", vAddresses[i].c_str(), vNames[i].c_str());
    fflush(stdout);
  }
  return static_cast<int>(vAddresses.size());
}

// Compares texts exactly, so another spelling of the same address does not match. The answer
// reflects the last FindLocalIPAddresses; before its first run every address is reported as not
// local.
bool CSocketConnectionsProvider::IsLocalIPAddress(const char* szAddress) {
  if (!szAddress) return false;
  CMutexProtection lock(m_mtxProvider);
  for (const std::string& sAddress : m_vLocalAddresses)
    if (sAddress == szAddress) return true;
  return false;
}

bool CSocketConnectionsProvider::GetLocalIPAddress(int iIndex, char* szOut) {
  FUNC_STATE_ENTRY("CSP::GLIPA");
  CMutexProtection lock(m_mtxProvider);
  // The index is checked under the same lock as the copy, since a rebuild could shorten the list
  // in between. With two addresses, 0 and 1 succeed and 2 returns false, leaving szOut unwritten.
  if (!szOut || iIndex < 0 || iIndex >= static_cast<int>(m_vLocalAddresses.size())) return false;
  const std::string& sAddress = m_vLocalAddresses[static_cast<size_t>(iIndex)];
  // Room for a dotted IPv4 text and its terminator.
  size_t uLength = std::min<size_t>(sAddress.size(), 15);
  // The caller's buffer must hold 16 bytes: four groups of three digits and three dots make 15
  // characters, plus the terminator. Longer texts are cut.
  memcpy(szOut, sAddress.data(), uLength);
  szOut[uLength] = '\0';
  return true;
}

// ---- Name servers ----------------------------------------------------------------------

void CSocketConnectionsProvider::GetDNSAddresses(const wchar_t* wszInterfaceName,
                                                 const char* szLocalAddress,
                                                 CStringsVector& vServers) {
  std::wstring wsName = wszInterfaceName ? wszInterfaceName : L"";
  // For ppp0 its own resolver file is the sole source, even when it is missing or yields nothing;
  // the general file is not a fallback.
  if (wsName == L"ppp0") {
    ReadResolveConf(mu::UnitPath(std::wstring(L"/etc/ppp/resolv.conf")).c_str(), vServers);
    return;
  }
  // Both reads append, so the general servers come before those of the interface. The results are
  // ignored: a missing file simply adds nothing. A null interface name became empty above and gets
  // the general file only.
  ReadResolveConf(mu::UnitPath(std::wstring(L"/etc/resolv.conf")).c_str(), vServers);
  if (IsPlainFileName(wsName))
    ReadResolveConf(mu::UnitPath(L"/var/volatile/run/resolv/" + wsName).c_str(), vServers);
}

// Lines "nameserver <address>": the token counts only at the start of the
// file or of a line; the value is the run of digits and dots after blanks
// (an entry is appended even when that run is empty, e.g. for IPv6).
bool CSocketConnectionsProvider::ReadResolveConf(const wchar_t* wszPath, CStringsVector& vServers) {
  FUNC_STATE_ENTRY("HAR::RRC");
  FUNC_STATE_PARAM(wszPath);
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  unsigned int uiFileSize = 0;
  FUNC_STATE_PARAM(uiFileSize);
  const char* pchFileContent = nullptr;
  FUNC_STATE_PARAM_AS(pchFileContent, FSP_POINTER);
  if (!wszPath || !mu::FileExists(wszPath)) return false;

  szStage = "opening file";
  CFileAccess file;
  if (!file.Open(wszPath, CFileAccess::FM_ReadOnly)) return false;
  unsigned long long ullSize = file.GetSize();
  // The upper limit also keeps the size within the int and unsigned int casts below. An empty file
  // counts as failure, as there is nothing to parse.
  if (ullSize == 0 || ullSize > kMaxResolveConfSize) return false;
  uiFileSize = static_cast<unsigned int>(ullSize);

  szStage = "allocating memory for file";
  CMemBlockPtr content;
  if (!content.Resize(uiFileSize)) return false;
  pchFileContent = reinterpret_cast<const char*>(content.m_pData);

  szStage = "reading file to memory";
  unsigned int uiRead = 0;
  // A read may return fewer bytes than asked, so it is repeated from where the last one stopped:
  // 300 bytes may arrive as 200 and then 100. An error or an early end returns false before
  // anything is parsed, so vServers stays unchanged.
  while (uiRead < uiFileSize) {
    int iRead = file.Read(content.m_pData + uiRead, static_cast<int>(uiFileSize - uiRead));
    if (iRead <= 0) return false;
    uiRead += static_cast<unsigned int>(iRead);
  }

  szStage = "parsing name servers from buffer";
  return ParseResolveConf(pchFileContent, static_cast<int>(uiFileSize), vServers) > 0;
}

// For a 19-byte text of "nameserver", a blank, seven address characters and a newline, the token
// is found at 0, the value runs from 11 to 18 and one entry is appended. One byte then remains,
// too few for another token, and the loop ends.
int CSocketConnectionsProvider::ParseResolveConf(const char* pText, int iLength,
                                                 CStringsVector& vServers) {
  if (!pText || iLength <= 0) return 0;
  static const char kToken[] = "nameserver";
  const int iTokenLength = static_cast<int>(sizeof(kToken) - 1);
  int iAppended = 0;
  int iPosition = 0;
  // A token counts only with at least one byte after it.
  while (iLength - iPosition > iTokenLength) {
    // The last byte is kept out of the searched range, so a token found always has a byte after
    // it. The offset returned is relative to iPosition.
    int iOffset =
        mu::FindTokenInBuffer(pText + iPosition, iLength - iPosition - 1, kToken, iTokenLength);
    if (iOffset < 0) break;
    int iFound = iPosition + iOffset;
    // A token in mid-line, as in "#nameserver", is passed over, and the search resumes one byte
    // after its start.
    if (iFound != 0 && pText[iFound - 1] != '\n') {
      iPosition = iFound + 1;
      continue;
    }
    int iValue = iFound + iTokenLength;
    while (iValue < iLength && (pText[iValue] == ' ' || pText[iValue] == '\t')) ++iValue;
    int iEnd = iValue;
    // The scan stops at the first other character, so a trailing comment or carriage return is not
    // taken into the value.
    while (iEnd < iLength && ((pText[iEnd] >= '0' && pText[iEnd] <= '9') || pText[iEnd] == '.'))
      ++iEnd;
    vServers.emplace_back(pText + iValue, static_cast<size_t>(iEnd - iValue));
    ++iAppended;
    // iEnd lies at least a token's length past iFound, so the loop advances even when the value is
    // empty.
    iPosition = iEnd;
  }
  return iAppended;
}

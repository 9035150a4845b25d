// Host-name resolution (see HostAddressResolution.h).
#include "transport/HostAddressResolution.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/FileAccess.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/MemBlock.h"
#include "core/Numbers.h"
#include "core/Randomizer.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "transport/NetworkInterfaces.h"

namespace {

// Hosts files are read whole; anything larger is not one.
constexpr unsigned long long kMaxHostsFileSize = 16ull * 1024 * 1024;
// Queries of one pending name whose answers are still taken.
constexpr size_t kMaxSentQueries = 64;
constexpr const char* kLimitedBroadcast = "255.255.255.255";

// What inet_addr takes as an address (10.1 and 0x7f.1 included); its
// all-ones result cannot be told from a failure and is never an address.
bool ParseInetAddr(const char* szText, in_addr* pAddress) {
  if (!szText) return false;
  in_addr_t uAddress = inet_addr(szText);
  if (uAddress == INADDR_NONE) return false;
  if (pAddress) pAddress->s_addr = uAddress;
  return true;
}

// The canonical dotted form of strict IPv4 text, "" when it is not.
std::string CanonicalDotted(const std::string& sText) {
  in_addr address;
  char szText[INET_ADDRSTRLEN];
  if (inet_pton(AF_INET, sText.c_str(), &address) != 1 ||
      !inet_ntop(AF_INET, &address, szText, sizeof szText))
    return std::string();
  return szText;
}

std::string DottedText(const in_addr& rAddress) {
  char szText[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &rAddress, szText, sizeof szText);
  return szText;
}

bool NewQueryId(unsigned short& rId) {
  unsigned char ab[2];
  if (!CRandomizer::GetSecretBytes(ab, sizeof ab)) return false;
  rId = static_cast<unsigned short>(mu::TwoBytesToIntBE(ab));
  return true;
}

}  // namespace

CHostAddressResolution::CHostAddressResolution()
    : m_pProvider(nullptr),
      m_pHandler(nullptr),
      m_eServiceType(ServiceNone),
      m_eState(StateIdle),
      m_bBroadcastOverride(false),
      m_iDnsPort(DnsPort),
      m_iNetBiosPort(NetBiosPort) {
  m_address.s_addr = 0;
  memset(m_abQuery, 0, sizeof m_abQuery);
}

CHostAddressResolution::~CHostAddressResolution() { Disconnect(); }

void CHostAddressResolution::SetProvider(INetworkConnectionsProvider* pProvider) {
  CMutexProtection lock(m_mtxResolver);
  m_pProvider = pProvider;
}

void CHostAddressResolution::SetLocalAddress(const char* szAddress) {
  CMutexProtection lock(m_mtxResolver);
  m_sLocalAddress = szAddress ? szAddress : "";
}

void CHostAddressResolution::SetInterfaceName(const wchar_t* wszName) {
  CMutexProtection lock(m_mtxResolver);
  m_wsInterfaceName = wszName ? wszName : L"";
}

void CHostAddressResolution::SetServiceType(EServiceType eType) {
  CMutexProtection lock(m_mtxResolver);
  m_eServiceType = eType;
}

CHostAddressResolution::EServiceType CHostAddressResolution::GetServiceType() {
  CMutexProtection lock(m_mtxResolver);
  return m_eServiceType;
}

void CHostAddressResolution::SetBroadcastAddresses(const CStringsVector* pAddresses) {
  CMutexProtection lock(m_mtxResolver);
  m_bBroadcastOverride = pAddresses != nullptr;
  m_vBroadcastAddresses.clear();
  if (pAddresses) m_vBroadcastAddresses = *pAddresses;
}

void CHostAddressResolution::SetServerPorts(int iDnsPort, int iNetBiosPort) {
  CMutexProtection lock(m_mtxResolver);
  m_iDnsPort = iDnsPort;
  m_iNetBiosPort = iNetBiosPort;
}

CHostAddressResolution::EState CHostAddressResolution::GetState() {
  CMutexProtection lock(m_mtxResolver);
  return m_eState;
}

std::string CHostAddressResolution::GetPendingName() {
  CMutexProtection lock(m_mtxResolver);
  return m_sPendingName;
}

std::string CHostAddressResolution::GetResolvedAddressText() {
  CMutexProtection lock(m_mtxResolver);
  return m_sResolvedAddress;
}

bool CHostAddressResolution::HasTimePassedSinceQuery(long long llMicroseconds) {
  CMutexProtection lock(m_mtxResolver);
  return m_timerRetry.HasTimePassed(llMicroseconds);
}

bool CHostAddressResolution::GetHostsFilePath(std::wstring& wsPath) {
  wsPath = L"/etc/hosts";
  return true;
}

// ---- Resolving --------------------------------------------------------------------

bool CHostAddressResolution::Resolve(const char* szName, int iPort, in_addr* pOut,
                                     IAddressResolutionHandler* pHandler) {
  FUNC_STATE_ENTRY("HAR::Resolve");
  FUNC_STATE_PARAM(szName);
  FUNC_STATE_PARAM(iPort);
  if (!szName) return false;
  in_addr address;
  if (ParseInetAddr(szName, &address)) {
    CMutexProtection lock(m_mtxResolver);
    if (pOut) *pOut = address;
    m_sResolvedAddress = szName;
    return true;
  }
  // The registration's reference, taken before the lock: a handler's count
  // may have a lock of its own.
  if (pHandler) pHandler->AddRef();
  IAddressResolutionHandler* pReplaced;
  IAddressResolutionHandler* pDropped = nullptr;
  bool bKnown;
  {
    CMutexProtection lock(m_mtxResolver);
    pReplaced = m_pHandler;
    m_pHandler = pHandler;
    bKnown = Lookup_Unprotected(szName, pOut);
    // No call follows an answer given at once (the handler must not hear of
    // another name's answer later), nor a lookup without an open query.
    if (bKnown || !m_pQueryListener) pDropped = TakeHandler_Unprotected();
  }
  if (pReplaced) pReplaced->Release();
  if (pDropped) pDropped->Release();
  return bKnown;
}

bool CHostAddressResolution::Lookup_Unprotected(const std::string& sName, in_addr* pOut) {
  m_mtxResolver.AssertHeld();
  FUNC_STATE_ENTRY("HAR::ResLL2");
  if (sName.empty()) return false;
  if (sName == m_sPendingName) {
    if (m_eState == StateAnswered) {
      if (pOut) *pOut = m_address;
      return true;
    }
    if (!m_timerRetry.HasTimePassed(RetryMicroseconds)) return false;
  }

  std::string sHostAddress;
  in_addr address;
  if (FindHostInHostsFile(sName.c_str(), sHostAddress) &&
      ParseInetAddr(sHostAddress.c_str(), &address)) {
    if (pOut) *pOut = address;
    m_sResolvedAddress = sHostAddress;
    return true;
  }

  const bool bNewName = sName != m_sPendingName;
  if (bNewName) {
    // A new name starts over: nothing of the previous one may answer it.
    m_sPendingName = sName;
    m_vSentQueries.clear();
    m_eState = StateIdle;
  }
  m_timerRetry.StartTimer();
  if (!m_pProvider) return false;  // LookupNoProvider
  if (sName.find('.') != std::string::npos)
    AskNameServers_Unprotected(sName, bNewName);
  else
    AskByBroadcast_Unprotected(sName);
  return false;
}

CHostAddressResolution::ELookupResult CHostAddressResolution::AskNameServers_Unprotected(
    const std::string& sName, bool bNewName) {
  m_mtxResolver.AssertHeld();
  FUNC_STATE_ENTRY("HAR::RLLDNS");
  unsigned char abName[mu::DnsMaxNameWireLength];
  if (mu::EncodeDnsName(sName.c_str(), abName, sizeof abName) < 0) {
    // Said once per name: the owner keeps asking every second.
    if (bNewName)
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "Host name is not valid for a DNS query: %s", sName.c_str());
    return LookupBadName;
  }
  CStringsVector vServers;
  m_pProvider->GetDNSAddresses(m_wsInterfaceName.c_str(), m_sLocalAddress.c_str(), vServers);
  if (vServers.empty()) return LookupNoServers;
  ELookupResult eResult = LookupNoServers;
  for (const std::string& sServer : vServers) {
    if (m_eState == StateAnswered) break;
    eResult = SendQuery_Unprotected(sName, sServer, m_iDnsPort, false);
  }
  return eResult;
}

CHostAddressResolution::ELookupResult CHostAddressResolution::AskByBroadcast_Unprotected(
    const std::string& sName) {
  m_mtxResolver.AssertHeld();
  FUNC_STATE_ENTRY("HAR::RLLSMB");
  CStringsVector vTargets;
  CollectBroadcastAddresses_Unprotected(vTargets);
  ELookupResult eResult = LookupQuerySent;
  for (const std::string& sTarget : vTargets)
    eResult = SendQuery_Unprotected(sName, sTarget, m_iNetBiosPort, true);
  return eResult;
}

void CHostAddressResolution::CollectBroadcastAddresses_Unprotected(CStringsVector& vTargets) {
  m_mtxResolver.AssertHeld();
  if (m_bBroadcastOverride) {
    vTargets = m_vBroadcastAddresses;
    return;
  }
  INetworkInterfaces* pInterfaces = m_pProvider->GetNetworkInterfaces();
  CNetworkInterfacesVector* pList = dynamic_cast<CNetworkInterfacesVector*>(pInterfaces);
  if (pList) {
    // One consistent copy of the rows.
    for (const SNetworkInterfaceEntry& rEntry : pList->GetSnapshot()) {
      if (!m_wsInterfaceName.empty() && m_wsInterfaceName != rEntry.m_wszName) continue;
      if (!m_sLocalAddress.empty() && m_sLocalAddress != rEntry.m_szAddress) continue;
      if (rEntry.m_szBroadcastAddress[0]) vTargets.emplace_back(rEntry.m_szBroadcastAddress);
    }
  }
  vTargets.emplace_back(kLimitedBroadcast);
}

CHostAddressResolution::ELookupResult CHostAddressResolution::SendQuery_Unprotected(
    const std::string& sName, const std::string& sTarget, int iPort, bool bNetBios) {
  m_mtxResolver.AssertHeld();
  FUNC_STATE_ENTRY("HAR::ResLL4");
  const char* szTarget = sTarget.c_str();
  FUNC_STATE_PARAM(szTarget);
  // Answers are matched against the target's canonical text.
  const std::string sDotted = CanonicalDotted(sTarget);
  if (sDotted.empty()) return LookupBadServerAddress;

  if (!m_pQueryListener) {
    int iListenPort = 0;
    IPacketsReceiver* pListener = m_pProvider->AcceptPackets(
        m_wsInterfaceName.c_str(), m_sLocalAddress.c_str(), &iListenPort, false, this);
    if (!pListener) return LookupNoListener;
    m_pQueryListener = pListener;
  }
  IPacketsSender* pSender = m_pQueryListener->CreatePacketsSender();
  if (!pSender) return LookupNoSender;
  pSender->AddRef();
  pSender->SetTarget(sDotted.c_str(), false, bNetBios, iPort);

  unsigned short usId = 0;
  memset(m_abQuery, 0, sizeof m_abQuery);
  int iLength = -1;
  if (NewQueryId(usId)) {
    iLength = bNetBios ? mu::BuildNetBiosNameQuery(usId, sName.c_str(), m_abQuery, sizeof m_abQuery)
                       : mu::BuildDnsQuery(usId, sName.c_str(), m_abQuery, sizeof m_abQuery);
  }
  if (iLength < 0) {
    pSender->Release();
    return bNetBios ? LookupBadName : LookupNoSender;
  }
  m_eState = StateQuerySent;
  if (m_vSentQueries.size() >= kMaxSentQueries) m_vSentQueries.erase(m_vSentQueries.begin());
  m_vSentQueries.push_back({sDotted, iPort, usId});
  int iSent = pSender->Send(m_abQuery, iLength, nullptr, nullptr);
  if (iSent < iLength) m_eState = StateSendIncomplete;
  pSender->Release();
  return LookupQuerySent;
}

// ---- Answers ------------------------------------------------------------------------

bool CHostAddressResolution::IsFromQueryTarget_Unprotected(const char* szRemoteAddress,
                                                           int iRemotePort,
                                                           const unsigned char* pData,
                                                           int iLength) const {
  m_mtxResolver.AssertHeld();
  const bool bNetBios = m_sPendingName.find('.') == std::string::npos;
  const std::string sRemote = szRemoteAddress ? szRemoteAddress : "";
  const bool bHasId = iLength >= 2;
  const unsigned int uId = bHasId ? mu::TwoBytesToIntBE(pData) : 0;
  bool bFromTarget = false;
  for (const SSentQuery& rQuery : m_vSentQueries) {
    // A broadcast is answered by any host, on the port it went to.
    if (rQuery.m_iPort != iRemotePort) continue;
    if (!bNetBios && rQuery.m_sAddress != sRemote) continue;
    bFromTarget = true;
    if (bHasId && rQuery.m_usId == uId) return true;
  }
  // Too short to carry an identifier: the length check reports it.
  return bFromTarget && !bHasId;
}

void CHostAddressResolution::ProcessPacket(IPacketsReceiver* pReceiver,
                                           INetworkConnectionsProvider* /*pProvider*/,
                                           const char* szRemoteAddress, int iRemotePort,
                                           const void* pData, int iLength,
                                           IReturnablePacket* pPacket) {
  FUNC_STATE_ENTRY("HAR::PP");
  FUNC_STATE_PARAM(iLength);
  IAddressResolutionHandler* pNotify = nullptr;
  IPacketsReceiver* pClosed = nullptr;
  std::string sAddressText;
  in_addr address;
  address.s_addr = 0;
  {
    CMutexProtection lock(m_mtxResolver);
    const unsigned char* pBytes = static_cast<const unsigned char*>(pData);
    if (!pBytes) iLength = 0;
    // Only the open query socket carries answers, and only until one is taken.
    if (pReceiver && pReceiver == m_pQueryListener.Get() && m_eState != StateAnswered &&
        IsFromQueryTarget_Unprotected(szRemoteAddress, iRemotePort, pBytes, iLength)) {
      m_eState = StateExamining;
      const bool bNetBios = m_sPendingName.find('.') == std::string::npos;
      unsigned char abName[mu::DnsMaxNameWireLength];
      mu::SNameQuestion question = {bNetBios, abName, 0};
      if (bNetBios) {
        mu::MakeNetBiosName(m_sPendingName.c_str(), abName);
        question.m_iNameLength = mu::NetBiosNameLength;
      } else {
        question.m_iNameLength = mu::EncodeDnsName(m_sPendingName.c_str(), abName, sizeof abName);
      }
      const mu::ENameAnswerResult eResult =
          mu::ParseNameAnswer(pBytes, iLength, question, &address);
      if (eResult == mu::NAR_Address) {
        FUNC_STATE_ENTRY("HAR::HRes");
        m_address = address;
        m_sResolvedAddress = DottedText(address);
        pClosed = TakeQueryListener_Unprotected();
        m_eState = StateAnswered;
        // The registration's reference passes to the call below.
        pNotify = TakeHandler_Unprotected();
        sAddressText = m_sResolvedAddress;
      } else {
        // Each state after a datagram has the value of what reading it found.
        m_eState = static_cast<EState>(eResult);
      }
    }
  }
  // From here nothing of the resolver is touched: its owner may let it go
  // at any moment (its end waits only for calls on other threads).
  if (pPacket) pPacket->ReturnPacket();
  CloseQueryListener(pClosed);
  if (pNotify) {
    // The registration's reference on the handler lasts through the call.
    pNotify->HandleAddressResolved(sAddressText.c_str(), &address);
    pNotify->Release();
  }
}

IPacketsReceiver* CHostAddressResolution::TakeQueryListener_Unprotected() {
  m_mtxResolver.AssertHeld();
  return m_pQueryListener.Detach();
}

void CHostAddressResolution::CloseQueryListener(IPacketsReceiver* pListener) {
  if (!pListener) return;
  pListener->Disconnect();
  pListener->Release();
}

IAddressResolutionHandler* CHostAddressResolution::TakeHandler_Unprotected() {
  m_mtxResolver.AssertHeld();
  IAddressResolutionHandler* pHandler = m_pHandler;
  m_pHandler = nullptr;
  return pHandler;
}

void CHostAddressResolution::Disconnect() {
  IPacketsReceiver* pListener;
  IAddressResolutionHandler* pHandler;
  {
    CMutexProtection lock(m_mtxResolver);
    pListener = TakeQueryListener_Unprotected();
    // Nothing can answer now: the handler is let go.
    pHandler = TakeHandler_Unprotected();
  }
  // Without the lock: the listener's Disconnect waits for an answer being
  // handed to ProcessPacket on another thread, which takes the lock.
  CloseQueryListener(pListener);
  if (pHandler) pHandler->Release();
}

// ---- Hosts file -------------------------------------------------------------------------

bool CHostAddressResolution::FindHostInHostsFile(const char* szName, std::string& sAddress) {
  FUNC_STATE_ENTRY("HAR::FHIHF");
  FUNC_STATE_PARAM(szName);
  if (!szName || !*szName) return false;
  std::wstring wsPath;
  GetHostsFilePath(wsPath);
  wsPath = mu::UnitPath(wsPath);
  if (!mu::FileExists(wsPath.c_str())) return false;
  CFileAccess file;
  if (!file.Open(wsPath.c_str(), CFileAccess::FM_ReadOnly)) return false;
  unsigned long long ullSize = file.GetSize();
  if (ullSize == 0 || ullSize > kMaxHostsFileSize) return false;
  CMemBlockPtr content;
  if (!content.Resize(static_cast<unsigned int>(ullSize))) return false;
  unsigned long long ullRead = 0;
  while (ullRead < ullSize) {
    int iRead = file.Read(content.m_pData + ullRead, static_cast<int>(ullSize - ullRead));
    if (iRead <= 0) return false;
    ullRead += static_cast<unsigned long long>(iRead);
  }
  return FindHostInHostsText(reinterpret_cast<const char*>(content.m_pData),
                             static_cast<size_t>(ullSize), szName, sAddress);
}

// Scans byte by byte: 0 line start, 1 comment (or a line that is not an
// IPv4 line), 2 address, 3 separator, 4 name. A name token starts at the
// first byte after a separator that is not a digit or a dot.
bool CHostAddressResolution::FindHostInHostsText(const char* pText, size_t uLength,
                                                 const char* szName, std::string& sAddress) {
  if (!pText || !szName || !*szName) return false;
  enum { LineStart, Comment, Address, Separator, Name };
  const size_t uNameLength = strlen(szName);
  int iState = LineStart;
  size_t uAddressStart = 0;
  size_t uNameStart = 0;
  std::string sLineAddress;
  // The name ending at uEnd is the one asked and its line's address is IPv4.
  auto Matches = [&](size_t uEnd) {
    return uEnd - uNameStart == uNameLength &&
           memcmp(pText + uNameStart, szName, uNameLength) == 0 &&
           ParseInetAddr(sLineAddress.c_str(), nullptr);
  };
  for (size_t i = 0; i < uLength; ++i) {
    const char c = pText[i];
    if (c == ' ' || c == '\t') {
      if (iState == Address) {
        sLineAddress.assign(pText + uAddressStart, i - uAddressStart);
        iState = Separator;
      } else if (iState == Name) {
        if (Matches(i)) {
          sAddress = sLineAddress;
          return true;
        }
        iState = Separator;
      }
    } else if (c == '\n' || c == '\r') {
      if (iState == Name && Matches(i)) {
        sAddress = sLineAddress;
        return true;
      }
      iState = LineStart;
    } else if (c == '#') {
      iState = Comment;
    } else if ((c >= '0' && c <= '9') || c == '.') {
      if (iState == LineStart) {
        uAddressStart = i;
        iState = Address;
      }
    } else if (iState == Separator) {
      uNameStart = i;
      iState = Name;
    } else if (iState == LineStart) {
      // An IPv6 or otherwise foreign address: no IPv4 address on this line.
      iState = Comment;
    }
  }
  if (iState == Name && Matches(uLength)) {
    sAddress = sLineAddress;
    return true;
  }
  return false;
}

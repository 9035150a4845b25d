// The OpenVPN launcher (see LaunchOpenVPN.h).
#include "links/vpn/LaunchOpenVPN.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/FunctionState.h"
#include "core/SystemActions.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "links/netconfig/NetConfigLog.h"
#include "links/netconfig/NetworkInterfaceConfig.h"

namespace {

// The line of the text that begins at uStart, without its line feed.
size_t LineEnd(const std::string& s, size_t uStart) {
  const size_t uEnd = s.find('\n', uStart);
  return uEnd == std::string::npos ? s.size() : uEnd;
}

// Removes the line (and its line feed) of the first occurrence of the word
// when that occurrence begins a line and bWordEnd accepts what follows.
void RemoveFirstDirective(std::string& s, const char* szWord, bool bNeedsWordEnd, const char* szLog) {
  // The search word may carry its own blank ("local "), which is why the word-end test is
  // optional. Without a match at the start of a line the text stays unchanged.
  const size_t uAt = s.find(szWord);
  if (uAt == std::string::npos || (uAt > 0 && s[uAt - 1] != '\n')) return;
  if (bNeedsWordEnd) {
    const size_t uAfter = uAt + strlen(szWord);
    if (uAfter < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[uAfter]);
      // The character is unsigned, so bytes from 0x80 up do not pass as control characters and end
      // the word. The end of the text also counts as a word end.
      if (!(c == ' ' || c < 0x20 || c == 0x7f)) return;
    }
  }
  const size_t uEnd = LineEnd(s, uAt);
  // Logged before the erase, because the pointer reads the line in place; the length stops the
  // output at the line end.
  lni::LogF(IBaseLogger::Warning, szLog, static_cast<int>(uEnd - uAt), s.c_str() + uAt);
  // In "a\nnobind\nb" the word is at 2 and the line ends at 8, so 7 bytes go and "a\nb" is left. A
  // last line without a line feed has no extra byte to take.
  s.erase(uAt, uEnd < s.size() ? uEnd - uAt + 1 : uEnd - uAt);
}

// Whether a line of the text names a plugin: its first word is "plugin"
// (or "--plugin").
bool NamesPlugin(const std::string& s) {
  size_t uPos = 0;
  while (uPos < s.size()) {
    const size_t uEnd = LineEnd(s, uPos);
    size_t u = uPos;
    while (u < uEnd && (s[u] == ' ' || s[u] == '\t' || s[u] == '\r')) ++u;
    // Both dashes must lie inside this line, so the step over them never passes its end.
    if (s[u] == '-' && u + 1 < uEnd && s[u + 1] == '-') u += 2;
    if (s.compare(u, 6, "plugin") == 0) {
      const size_t uAfter = u + 6;
      // The word has to end here: "plugin x.so" matches, "plugins" does not.
      if (uAfter >= uEnd || s[uAfter] == ' ' || s[uAfter] == '\t' || s[uAfter] == '\r') return true;
    }
    uPos = uEnd + 1;
  }
  return false;
}

// Whether a line of the block text begins "</" (it would end the block).
bool EndsBlock(const std::string& s) {
  size_t uPos = 0;
  while (uPos < s.size()) {
    size_t u = uPos;
    while (u < s.size() && (s[u] == ' ' || s[u] == '\t')) ++u;
    // At the end of the text the compared piece is shorter than two characters and cannot match,
    // so no length check is needed.
    if (s.compare(u, 2, "</") == 0) return true;
    uPos = LineEnd(s, uPos) + 1;
  }
  return false;
}

// inet_pton takes no host names and no trailing text, so an accepted address cannot bring a second
// word or line into the configuration. An empty string is refused too. The buffer has the IPv6
// size, the larger of the two.
bool IsNumericAddress(const std::string& s) {
  unsigned char ab[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), ab) == 1 || inet_pton(AF_INET6, s.c_str(), ab) == 1;
}

bool Append(std::string& sText, const std::string& sPiece, std::string& sWhy) {
  // The limit itself is already too long: the text stays below MAX_CONFIG_SIZE. A refused piece
  // leaves sText as it was.
  if (sText.size() + sPiece.size() >= CLaunchOpenVPN::MAX_CONFIG_SIZE) {
    lni::LogF(IBaseLogger::Warning, "Buffer not big enough to append to open VPN configuration.");
    sWhy = "too long";
    return false;
  }
  sText += sPiece;
  return true;
}

}  // namespace

// ---- The handler ------------------------------------------------------------------------------

void CVPNAddressResolutionHandler::HandleAddressResolved(const char* szAddress, const in_addr*) {
  // Held during the launcher's call, so Detach cannot clear the pointer while it is in use. The
  // launcher takes m_mtxLaunch inside this lock; Detach must therefore not be called with
  // m_mtxLaunch held.
  CMutexProtection lock(m_mtx);
  if (m_pLauncher && szAddress) m_pLauncher->HandleRemoteAddressResolved(szAddress);
}

void CVPNAddressResolutionHandler::Detach() {
  CMutexProtection lock(m_mtx);
  m_pLauncher = nullptr;
}

// ---- The launcher -----------------------------------------------------------------------------

CLaunchOpenVPN::CLaunchOpenVPN(INetworkConnectionsProvider* pProvider) : m_pProvider(pProvider) {}

CLaunchOpenVPN::~CLaunchOpenVPN() {
  CStickyPtr<CVPNAddressResolutionHandler> pHandler;
  CStickyPtr<CHostAddressResolution> pResolver;
  {
    // The pointers are moved out under the lock and used after it is released. Calling Detach in
    // here could deadlock with an answer that holds the handler's lock and waits for this one.
    CMutexProtection lock(m_mtxLaunch);
    pHandler = std::move(m_pHandler);
    pResolver = std::move(m_pResolver);
  }
  // An answer being handed over finishes before Detach returns; later ones
  // find no launcher.
  if (pHandler) pHandler->Detach();
  if (pResolver) pResolver->Disconnect();
  // Comes after Detach, since an answer arriving later could otherwise launch the program again
  // after it was stopped.
  StopTracking();
}

std::string CLaunchOpenVPN::GetRemoteAddress() const {
  CMutexProtection lock(m_mtxLaunch);
  return m_strRemoteAddress;
}

bool CLaunchOpenVPN::Start(const SVirtualNetworkParams& params, const wchar_t* wszInterface,
                           const char* szLocalAddress) {
  FUNC_STATE_ENTRY("LOVPN::Start");
  CMutexProtection lock(m_mtxLaunch);
  m_Params = params;
  m_bHaveParams = true;
  m_strLocalAddress = szLocalAddress ? szLocalAddress : "";
  const std::string sServer = mu::WideStringToNarrow(m_Params.m_wstrServerAddress);
  // An address resolved for another server name is not this server's.
  if (sServer != m_strRemoteName) m_strRemoteAddress.clear();
  // A custom configuration needs no resolving, as its text is used without m_strRemoteAddress.
  // Otherwise an address left here was resolved for the same server name and is used again.
  if (m_Params.m_bUseConfigurationFile || !m_strRemoteAddress.empty()) return Launch_Unprotected();
  if (sServer.empty()) {
    lni::LogF(IBaseLogger::Warning, "Open VPN remote external address is empty!");
    return false;
  }
  if (!m_pHandler) m_pHandler = CStickyPtr<CVPNAddressResolutionHandler>(
                       new AutoDeleteThreadObjectImpl<CVPNAddressResolutionHandler>(this));
  if (!m_pResolver) {
    m_pResolver = CStickyPtr<CHostAddressResolution>(new AutoDeleteThreadObjectImpl<CHostAddressResolution>());
    m_pResolver->SetServiceType(CHostAddressResolution::ServiceUdp);
    m_pResolver->SetProvider(m_pProvider);
    m_pResolver->SetInterfaceName(wszInterface);
  }
  m_pResolver->SetLocalAddress(m_strLocalAddress.c_str());
  // Kept with the address, so that the next Start with this name does not clear the address and
  // resolve again.
  m_strRemoteName = sServer;
  if (m_pResolver->Resolve(sServer.c_str(), SERVER_PORT, nullptr, m_pHandler.Get())) {
    m_strRemoteAddress = m_pResolver->GetResolvedAddressText();
    lni::LogF(IBaseLogger::Warning, "Using open VPN remote external address: %s", m_strRemoteAddress.c_str());
    return Launch_Unprotected();
  }
  // Nothing is launched now, but the parameters stay stored: an answer that reaches the handler
  // later launches with them.
  lni::LogF(IBaseLogger::Warning, "Failed to resolve VPN remote external address: %s", sServer.c_str());
  return false;
}

void CLaunchOpenVPN::HandleRemoteAddressResolved(const char* szAddress) {
  FUNC_STATE_ENTRY("LOVPN::HRAR");
  CMutexProtection lock(m_mtxLaunch);
  lni::LogF(IBaseLogger::Warning, "Open VPN external address resolved to %s", szAddress);
  // Stored before the launch, which writes this address into the configuration.
  m_strRemoteAddress = szAddress;
  (void)Launch_Unprotected();
}

bool CLaunchOpenVPN::Launch() {
  CMutexProtection lock(m_mtxLaunch);
  return Launch_Unprotected();
}

// The caller holds m_mtxLaunch. The configuration and the device node come before the program,
// which gets the file's path as an argument; a failure in either step starts nothing.
bool CLaunchOpenVPN::Launch_Unprotected() {
  FUNC_STATE_ENTRY("LOVPN::Launch");
  if (!m_bHaveParams) return false;
  if (!WriteConfigFile_Unprotected()) {
    lni::LogF(IBaseLogger::Warning, "Failed to write open VPN configuration file.");
    return false;
  }
  if (!PrepareTunTapInterface()) {
    lni::LogF(IBaseLogger::Warning, "Failed to prepared Tun/Tap interface for open VPN.");
    return false;
  }
  // The program is followed on a thread of its own, so the lock is not held while it runs. The
  // start is refused while an earlier run is still followed.
  return StartTracking("Open VPN", DaemonArguments(m_Params.m_bUseConfigurationFile), true);
}

// A custom file may set its own script level. Level 1 lets OpenVPN call built-in tools such as ip,
// but not user-defined scripts.
std::vector<std::string> CLaunchOpenVPN::DaemonArguments(bool bCustom) {
  std::vector<std::string> vArgs = {mu::UnitPath(std::string(PROGRAM_PATH)), "--config",
                                    mu::UnitPath(std::string(CONFIG_PATH))};
  // Given after the file, the option wins over the file's own.
  if (bCustom) vArgs.insert(vArgs.end(), {"--script-security", "1"});
  return vArgs;
}

bool CLaunchOpenVPN::WriteConfigFile_Unprotected() {
  FUNC_STATE_ENTRY("LOVPN::WCF");
  std::string sText, sWhy;
  // A refused configuration returns before the file is touched, so an earlier file stays as it
  // was.
  if (!BuildConfigText(m_Params, m_strLocalAddress, m_strRemoteAddress, sText, sWhy)) {
    lni::LogF(IBaseLogger::Warning, "Open VPN configuration refused: %s.", sWhy.c_str());
    return false;
  }
  const std::string sPath = mu::UnitPath(std::string(CONFIG_PATH));
  (void)lni::MakeFolder(mu::UnitPath(std::string("/tmp")), 01777);
  // Mode 0600, because the text can hold the private key. The result of making the folder is
  // ignored above; a folder that is really missing shows up as a failure here.
  if (!lni::WriteFileFresh(sPath, sText, 0600)) {
    lni::LogF(IBaseLogger::Warning, "Failed to create openvpn configuration file %s", sPath.c_str());
    return false;
  }
  return true;
}

bool CLaunchOpenVPN::RewriteCustomConfig(const std::string& sCustom, const std::string& sLocal, std::string& sText,
                                         std::string& sWhy) {
  if (NamesPlugin(sCustom)) {
    sWhy = "the custom configuration names a plugin";
    return false;
  }
  sText = sCustom;
  if (!sLocal.empty()) {
    if (!IsNumericAddress(sLocal)) {
      sWhy = "the local address is not numeric";
      return false;
    }
    // OpenVPN does not accept nobind together with a local address, so it has to go before one is
    // added.
    RemoveFirstDirective(sText, "nobind", true, "Removing nobind directive from OpenVPN configuration file: %.*s");
    RemoveFirstDirective(sText, "local ", false,
                         "Removing local address directive from OpenVPN configuration file: %.*s");
    sText += "\nlocal " + sLocal + "\n";
  }
  // Checked after the edits, so the added line counts towards the limit.
  if (sText.size() >= MAX_CONFIG_SIZE) {
    lni::LogF(IBaseLogger::Warning, "Buffer not big enough to append to open VPN configuration.");
    sWhy = "too long";
    return false;
  }
  return true;
}

bool CLaunchOpenVPN::BuildConfigText(const SVirtualNetworkParams& params, const std::string& sLocal,
                                     const std::string& sRemote, std::string& sText, std::string& sWhy) {
  sText.clear();
  if (params.m_bUseConfigurationFile)
    return RewriteCustomConfig(mu::WideStringToNarrow(params.m_wstrConfigurationFile), sLocal, sText, sWhy);
  if (!sLocal.empty() && !IsNumericAddress(sLocal)) {
    sWhy = "the local address is not numeric";
    return false;
  }
  // Unlike the local address, the remote one is required here: an empty text is not numeric and is
  // refused.
  if (!IsNumericAddress(sRemote)) {
    sWhy = "the remote address is not numeric";
    return false;
  }
  const bool bClient = params.IsClientMode();
  // Once one Append fails, bOk skips the later ones, so sWhy keeps the first reason.
  bool bOk = Append(sText, bClient ? "client\n" : "pull\n", sWhy);
  if (!sLocal.empty()) bOk = bOk && Append(sText, "local " + sLocal + "\n", sWhy);
  bOk = bOk && Append(sText, "remote " + sRemote + "\n", sWhy) && Append(sText, "keepalive 10 60\n", sWhy);
  static const char* const s_aszCompression[] = {nullptr, "adaptive", "no", "yes"};
  const int iCompression = static_cast<int>(params.m_eCompression);
  // Value 2 writes "comp-lzo no"; 0 or a value outside the table writes no line at all, which also
  // keeps the index in range.
  if (iCompression >= 1 && iCompression <= 3)
    bOk = bOk && Append(sText, std::string("comp-lzo ") + s_aszCompression[iCompression] + "\n", sWhy);
  // tun carries IP packets, tap whole Ethernet frames.
  bOk = bOk && Append(sText, params.m_bRoutingNetwork ? "dev tun\n" : "dev tap\n", sWhy);
  if (!bOk) return false;
  if (!bClient) return true;
  struct SBlock {
    const char* szTag;
    const std::wstring* pText;
  };
  std::vector<SBlock> vBlocks = {{"cert", &params.m_wstrCertificate},
                                 {"key", &params.m_wstrPrivateKey},
                                 {"ca", &params.m_wstrCACertificate}};
  if (params.m_bUseAuthentication) vBlocks.push_back({"tls-auth", &params.m_wstrAuthentication});
  for (const SBlock& block : vBlocks) {
    const std::string sBlock = mu::WideStringToNarrow(*block.pText);
    // Such a line would close the block early and the rest would be read as directives: after a
    // key text "abc\n</key>\nverb 9", verb would take effect.
    if (EndsBlock(sBlock)) {
      sWhy = std::string("the ") + block.szTag + " text holds a line beginning \"</\"";
      sText.clear();
      return false;
    }
    // The line feed before the closing tag puts it on a line of its own even when the text has no
    // final line end.
    if (!Append(sText, std::string("<") + block.szTag + ">\n" + sBlock + "\n</" + block.szTag + ">\n", sWhy))
      return false;
  }
  return true;
}

bool CLaunchOpenVPN::PrepareTunTapInterface() {
  const std::string sFolder = mu::UnitPath(std::string("/dev/net"));
  const std::string sNode = mu::UnitPath(std::string("/dev/net/tun"));
  struct stat st;
  if (stat(sFolder.c_str(), &st) != 0) {
    lni::LogF(IBaseLogger::Warning, "Creating directory %s", sFolder.c_str());
    if (!lni::MakeFolder(sFolder, 0777)) {
      // Saved first, because logging may change errno.
      const int iErr = errno;
      lni::LogF(IBaseLogger::Warning, "Failed to create directory %s: %d %d %s", sFolder.c_str(), -1, iErr, strerror(iErr));
      return false;
    }
  }
  // An existing node is kept as it is. The same node serves both tun and tap, so the routing
  // setting does not matter here.
  if (stat(sNode.c_str(), &st) == 0) return true;
  lni::LogF(IBaseLogger::Warning, "Creating network tun device node %s", sNode.c_str());
  // Linux knows the tun device as character device 10, 200. The error number comes back as the
  // result here, not through errno as for the folder.
  const int iResult = mu::SystemActions().MakeDeviceNode(sNode, S_IFCHR | 0666, 10, 200);
  if (iResult != 0) {
    lni::LogF(IBaseLogger::Warning, "Failed to create network tun device node %s: %d %d %s", sNode.c_str(), -1, iResult, strerror(iResult));
    return false;
  }
  return true;
}

// CLaunchOpenVPN: runs the OpenVPN daemon over the link that has an
// address. Each Start turns the settings into /tmp/openvpn.conf, makes sure
// /dev/net/tun exists (through the machine-actions seam), resolves the
// server's name through that link and runs "/usr/sbin/openvpn --config
// /tmp/openvpn.conf" on the tracker's own thread.
//
// What the daemon is given is checked: a custom configuration runs with
// "--script-security 1" after "--config" (so no "up" or other script runs,
// whatever the file says) and one that names a plugin is refused (a plugin
// runs code at any level); in a generated file a certificate, key, CA or
// tls-auth text with a line beginning "</" (it would end its block) and a
// local or remote address that is not numeric are refused.
//
// The resolved address is kept with the server name it belongs to: a
// changed server name is resolved afresh.
//
// Lock: m_mtxLaunch guards the settings copy, the addresses and the
// resolver's parts; Start, Launch and the resolver's answer (on the socket
// multiplexer's thread) all hold it. The tracker's own lock is below it.
#pragma once

#include <netinet/in.h>

#include <string>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "links/process/TrackExtProcess.h"
#include "links/vpn/VirtualNetworkParams.h"
#include "transport/HostAddressResolution.h"

class INetworkConnectionsProvider;
class CLaunchOpenVPN;

// Hands the resolver's answer to its launcher; counted (the resolver holds
// it while a query waits). The launcher detaches it before it goes.
class CVPNAddressResolutionHandler : public IAddressResolutionHandler {
 public:
  explicit CVPNAddressResolutionHandler(CLaunchOpenVPN* pLauncher) : m_pLauncher(pLauncher) {}
  void HandleAddressResolved(const char* szAddress, const in_addr* pAddress) override EXCLUDES(m_mtx);
  void Detach() EXCLUDES(m_mtx);

 private:
  CMutualExclusion m_mtx;  // held while the launcher is called
  CLaunchOpenVPN* m_pLauncher GUARDED_BY(m_mtx);
};

class CLaunchOpenVPN : public CTrackExtProcess {
 public:
  static constexpr const char* CONFIG_PATH = "/tmp/openvpn.conf";
  static constexpr const char* PROGRAM_PATH = "/usr/sbin/openvpn";
  static constexpr size_t MAX_CONFIG_SIZE = 16384;
  static constexpr int SERVER_PORT = 1194;

  // pProvider (not owned; outlives the launcher) carries the name queries.
  explicit CLaunchOpenVPN(INetworkConnectionsProvider* pProvider);
  ~CLaunchOpenVPN() override;

  // The settings are copied. True when the daemon was started, or false
  // (also while the server's name is being resolved: the answer launches).
  bool Start(const SVirtualNetworkParams& params, const wchar_t* wszInterface, const char* szLocalAddress)
      EXCLUDES(m_mtxLaunch);
  bool Launch() EXCLUDES(m_mtxLaunch);
  // Called with the resolver's answer.
  void HandleRemoteAddressResolved(const char* szAddress) EXCLUDES(m_mtxLaunch);

  // /dev/net and the tun node (character 10, 200, 0666) under the unit root.
  static bool PrepareTunTapInterface();

  // The configuration text. A custom one: the first "nobind" line and the
  // first "local " line are removed and "\nlocal <address>\n" appended when
  // a local address is known. False with the reason when refused or too
  // long.
  static bool BuildConfigText(const SVirtualNetworkParams& params, const std::string& sLocal,
                              const std::string& sRemote, std::string& sText, std::string& sWhy);
  static bool RewriteCustomConfig(const std::string& sCustom, const std::string& sLocal, std::string& sText,
                                  std::string& sWhy);
  // The daemon's argument vector for the settings.
  static std::vector<std::string> DaemonArguments(bool bCustom);

  std::string GetRemoteAddress() const EXCLUDES(m_mtxLaunch);

 private:
  bool Launch_Unprotected() REQUIRES(m_mtxLaunch);
  bool WriteConfigFile_Unprotected() REQUIRES(m_mtxLaunch);

  INetworkConnectionsProvider* const m_pProvider;
  mutable CMutualExclusion m_mtxLaunch;
  SVirtualNetworkParams m_Params GUARDED_BY(m_mtxLaunch);
  bool m_bHaveParams GUARDED_BY(m_mtxLaunch) = false;
  CStickyPtr<CHostAddressResolution> m_pResolver GUARDED_BY(m_mtxLaunch);
  CStickyPtr<CVPNAddressResolutionHandler> m_pHandler GUARDED_BY(m_mtxLaunch);
  std::string m_strLocalAddress GUARDED_BY(m_mtxLaunch);
  // The resolved address and the server name it belongs to.
  std::string m_strRemoteAddress GUARDED_BY(m_mtxLaunch);
  std::string m_strRemoteName GUARDED_BY(m_mtxLaunch);
};

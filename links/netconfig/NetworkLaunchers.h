// The launchers of the unit's network-link daemons, each a tracked program
// (CTrackExtProcess) with its own thread, started with an argument vector
// through the machine-actions seam (paths mapped onto the unit's root):
//   CPPP          pppd on an AT modem's data port, with its secrets files;
//   CDHCP         the DHCP client udhcpc on one interface;
//   CTrackDNSMasq dnsmasq with the /tmp/dnsmasq.conf it writes.
// Files are written fresh (a new file renamed over the old, never through a
// planted link). The dnsmasq file is written only from a numeric address and
// interface names that pass the name rule, since one line break in them
// would add directives (dhcp-script among them).
// Each object is destroyed like its tracker: the program ends at once.
#pragma once

#include <string>

#include "links/process/TrackExtProcess.h"
#include "records/ConnectionParameters.h"

class CPPP : public CTrackExtProcess {
 public:
  static constexpr const char* kChapSecrets = "/etc/ppp/chap-secrets";
  static constexpr const char* kPapSecrets = "/etc/ppp/pap-secrets";
  static constexpr const char* kProgram = "/usr/sbin/pppd";

  CPPP() = default;
  ~CPPP() override { StopTracking(); }

  // Keeps the four values and writes both secrets files (0600); a file that
  // cannot be written is logged and skipped. Always true.
  bool WriteSecrets(const std::string& sUserName, const std::string& sPassword, bool bPAP, bool bCHAP);
  // Starts pppd on the serial device under the name "PPP"; the start result.
  bool LaunchDaemon(const std::string& sSerialDevice);
  // A backslash before every byte that is not an ASCII letter or digit.
  static void EscapeSecretWord(std::string& sWord);
  // The secrets line "user * password\n", both escaped, "anonymous" for an
  // empty one.
  static std::string SecretsLine(const std::string& sUserName, const std::string& sPassword);
  // pppd's argument vector for the device (the user unescaped).
  std::vector<std::string> DaemonArguments(const std::string& sSerialDevice) const;

 private:
  std::string m_strUserName;
  std::string m_strPassword;
  bool m_bPAP = false;
  bool m_bCHAP = false;
};

class CDHCP : public CTrackExtProcess {
 public:
  static constexpr const char* kProgram = "/sbin/udhcpc";

  CDHCP() = default;
  ~CDHCP() override { StopTracking(); }
  // udhcpc -i <interface> -f under the name "DHCP Client"; false when the
  // name fails the name rule or the tracker refuses the start.
  bool Start(const char* szInterface);
};

class CTrackDNSMasq : public CTrackExtProcess {
 public:
  static constexpr const char* kConfigFile = "/tmp/dnsmasq.conf";
  static constexpr const char* kProgram = "/usr/sbin/dnsmasq";
  // The largest configuration text.
  static constexpr size_t kMaxText = 16384;

  CTrackDNSMasq() = default;
  ~CTrackDNSMasq() override { StopTracking(); }

  // The configuration text for the local address (numeric IPv4), the
  // external interface and the comma-separated local interfaces; false, no
  // text, when one of them fails its check or the text would not fit.
  static bool FormatConfiguration(const std::string& sLocalAddress, const std::string& sExternalInterface,
                                  const std::string& sLocalInterfaces, std::string& sText);
  // Writes the unit's /tmp/dnsmasq.conf from FormatConfiguration and makes
  // the name-server folder; false, no file, when the text is refused or the
  // file cannot be written.
  static bool CreateDNSMasqConfigurationFile(const std::string& sLocalAddress, const std::string& sExternalInterface,
                                             const std::string& sLocalInterfaces);
  // Writes the file, starts dnsmasq -C <file> under the name "DNSMasq" and
  // then restarts eth0; the start result.
  bool Start(const SLocalNetworkConfig& config, const char* szExternalInterface, const char* szLocalInterfaces);

 private:
  std::string m_strExternalInterface;
  std::string m_strLocalAddress;
};

// How a field unit reaches the rest of the system and the networks around
// it ("vrx:ConnectionParameters" in the parameters file): the server role,
// cellular remote access (APN, PPP credentials, dial string, modem options)
// with the built-in operator table, WiFi, the local networks it serves
// (DHCP server, NAT router, port forwarding, static interface
// configurations), the SIM access codes, SMS, a reference connection, the
// social-network stream, VPN and the use of several network interfaces.
//
// The passwords here (PPP, WiFi, SIM codes, server accounts) are the unit's
// own, needed to log in; they are stored in the parameters file because the
// unit must present them, and never logged.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/ServerConnections.h"
#include "records/SharedEnumerations.h"

enum EConnectionType : int {
  CT_NO_CONNECTION = 0,
  CT_CONNECTION_TO_SERVER = 1,
  CT_CONNECTION_AS_SERVER = 2,
  CT_MULTIPLE_CONNECTIONS = 3,
};
extern const SXMLEnumText g_ConnectionTypesEnumeration[4];

enum EPPPAuthType : int {
  PPP_AUTH_NONE = 0,
  PPP_AUTH_ANY = 1,
  PPP_AUTH_PAP = 2,
  PPP_AUTH_CHAP = 3,
};
extern const SXMLEnumText g_PPPAuthTypeEnumerations[4];

enum EModemConfigMethod : int {
  MCM_NONE = 0,
  MCM_MANUAL = 1,
  MCM_AUTOMATIC = 2,
};
extern const SXMLEnumText g_ModemConfigMethodEnumeration[3];

enum EModemInterfaceType : int {
  MIT_DEFAULT = 0,
  MIT_AT_PPP = 1,
  MIT_QMI = 2,
};
extern const SXMLEnumText g_ModemInterfaceTypeEnums[3];

enum EAccessPointRole : int {
  APR_UNDEFINED = 0,
  APR_CLIENT = 1,
  APR_HOST = 2,
};
extern const SXMLEnumText g_AccessPointRoles[3];

enum EMOSMSServiceType : int {
  MOSMS_GPRS = 0,
  MOSMS_CIRCUIT_SWITCHED = 1,
  MOSMS_GPRS_PREFERRED = 2,
  MOSMS_CIRCUIT_SWITCHED_PREFERRED = 3,
};
extern const SXMLEnumText g_MOSMSServiceTypeEnums[4];

enum ENetworkInterfaceUtilizationPolicy : int {
  NIUP_PRIORITIZE = 0,
  NIUP_ALL_TOGETHER = 1,
};
extern const SXMLEnumText g_NetworkInterfaceUtilizationPolicies[2];

enum ENetworkAddressConfigMethod : int {
  NACM_UNDEFINED = 0,
  NACM_DHCP = 1,
  NACM_MANUAL = 2,
};
extern const SXMLEnumText g_NetworkAddressConfigMethodEnumeration[3];

// One port-forwarding rule: traffic to the port is forwarded to the address.
struct SIPForwardingRule {
  std::wstring m_wsAddress;
  int m_iPortNumber = 0;
  ETransportLayerProtocol m_eProtocol = TLP_ANY;

  SIPForwardingRule() = default;
  void Reset();
  // The three attributes of the element given; the result is that of the
  // protocol (written, or recognised on reading).
  bool SyncXML(CEasyXMLNode& xnRule, bool bWrite);
};

// One interface configuration, seven texts stored as given.
struct SStaticNetworkConfig {
  std::wstring m_wsHostAddress;
  std::wstring m_wsSubnetMask;
  std::wstring m_wsBroadcastAddress;
  std::wstring m_wsSubnetAddress;
  std::wstring m_wsGatewayAddress;
  std::wstring m_wsNameserverAddress;
  std::wstring m_wsNameserverAddress2;

  void Reset() { *this = SStaticNetworkConfig(); }
  // Seven child elements of the element given; reading is true only when
  // all seven are there.
  bool SyncXML(CEasyXMLNode& xnConfig, bool bWrite);
};

// One local network that the unit serves.
struct SLocalNetworkConfig {
  ENetworkAddressConfigMethod m_eAddressConfigMethod = NACM_UNDEFINED;
  SStaticNetworkConfig m_InterfaceConfig;
  bool m_bEnableDHCPServer = false;
  bool m_bEnableNATRouter = false;
  bool m_bVPNEnabled = false;
  std::vector<SIPForwardingRule> m_vForwardingRules;
  std::vector<SStaticNetworkConfig> m_vStaticConfigurations;

  SLocalNetworkConfig() = default;
  void Reset();
  // The child "vrx:LocalNetworkParameters" of xnHolder (appended when
  // writing). Reading a missing child changes nothing and gives false; a
  // present one empties both lists and refills them.
  bool SyncXML(CEasyXMLNode& xnHolder, bool bWrite);
};

// SIM access codes, the attributes of "vrx:SimParameters".
struct SSIMConfig {
  std::wstring m_wsPIN;
  std::wstring m_wsPIN2;
  std::wstring m_wsPHPIN;
  std::wstring m_wsPUK;
  std::wstring m_wsPUK2;
  std::wstring m_wsPHPUK;

  SSIMConfig() = default;
  void Reset();
  // The child "vrx:SimParameters" of xnHolder (appended when writing); all
  // six attributes are written. Reading a missing child changes nothing;
  // true when all six were there.
  bool SyncXML(CEasyXMLNode& xnHolder, bool bWrite);
};

struct SApplicationConnectionParams {
  EConnectionType m_eConnectionType = CT_NO_CONNECTION;
  std::wstring m_wsServerAddress;  // the single server of type 1
  std::wstring m_wsEntryName;
  std::wstring m_wsNetworkConnectionsProvider;
  std::wstring m_wsAccessPointName;
  // Credentials of the remote-access (PPP) connection, also used for the
  // single server connection of type 1.
  std::wstring m_wsUserName;
  std::wstring m_wsPassword;
  std::wstring m_wsModemDialString;
  std::wstring m_wsReferenceServerAddress;
  std::wstring m_wsWiFiNetworkName;
  std::wstring m_wsWiFiPassPhrase;
  std::wstring m_wsModemCommand;
  // The modem vendor's privileged-mode code of "AT!ENTERCND": one letter
  // and three digits (a secret: masked where parameters are shown).
  std::wstring m_wsModemAccessCode = L"Q582";
  std::wstring m_wsConnSMSPhoneNumber;
  bool m_bConnectPeers = false;
  bool m_bMaxIdleTimeEnabled = true;
  bool m_bEnableHardwareReset = false;
  bool m_bReferenceConnectionEnabled = false;
  bool m_bWiFiEnabled = false;
  bool m_bSecure = false;
  bool m_bVPNEnabled = false;
  bool m_bRoamingEnabled = true;
  bool m_bModemDiagnostics = false;
  int m_iReferenceServerPort = 0;
  int m_iMaxIdleTime = 30;
  int m_iSleepManagementMinutes = 0;
  int m_iCellRadTechPref = 0;
  int m_iCellRatPref = 0;
  EPPPAuthType m_ePPPAuthType = PPP_AUTH_NONE;
  ETransportLayerProtocol m_eTransportProtocol = TLP_ANY;  // of the single server connection
  EModemConfigMethod m_eModemConfigMethod = MCM_MANUAL;
  EModemInterfaceType m_eModemInterfaceType = MIT_DEFAULT;
  EAccessPointRole m_eWiFiAccessPointRole = APR_CLIENT;
  ENetworkInterfaceUtilizationPolicy m_eInterfaceUtilizationPolicy = NIUP_PRIORITIZE;
  SLocalNetworkConfig m_LocalNetwork;
  SLocalNetworkConfig m_WiFiLocalNetwork;
  SSIMConfig m_SIMConfig;
  EMOSMSServiceType m_eSMSOutputServiceType = MOSMS_CIRCUIT_SWITCHED;
  SMultipleConnectionParams m_MultipleConnections;
  SSocialNetwork1ConnectionParams m_SocialNetwork1;

  // Defined in the .cpp, so that its many members are built and destroyed by
  // code compiled once rather than in every file that holds one.
  SApplicationConnectionParams();
  ~SApplicationConnectionParams();
  SApplicationConnectionParams(SApplicationConnectionParams const&) = delete;
  SApplicationConnectionParams& operator=(SApplicationConnectionParams const&) = delete;

  // Every field back to its construction value, by moving a fresh record in.
  void Reset();

  // Appends "vrx:ConnectionParameters" to the parent and writes into it.
  bool ToXML(CEasyXMLNode& xnParent);
  // Reads from the "vrx:ConnectionParameters" element the caller located;
  // fields whose elements are missing keep their values.
  bool FromXML(CEasyXMLNode& xnConnectionParameters);
  bool SyncXML(CEasyXMLNode& xnConnectionParameters, bool bWrite);

  // Fills the access point, PPP credentials, dial string and
  // authentication type from the first operator row whose code starts the
  // IMSI, and gives the operator's name. Without a match: the access point
  // "internet", no credentials, false.
  bool FromIMSI(std::string const& sIMSI, std::string& sOperatorName);

  // For connection type 1 with a server address: the index of that server
  // connection in the multiple connections (-1 when absent); -1 otherwise.
  int FindSingleConnectionIndexInMultipleConnectionParameters() const;
  // For connection type 1 with a server address: merges that server
  // connection into the multiple connections.
  void AcceptSingleInMultipleConnectionParameters();

 private:
  // Only Reset moves a fresh record in; the record is never copied.
  SApplicationConnectionParams& operator=(SApplicationConnectionParams&&);
};

// Connection parameters, local networks, port forwarding, SIM codes and the
// operator lookup; see ConnectionParameters.h.
#include "records/ConnectionParameters.h"

#include <cstring>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "records/MobileOperators.h"
#include "records/RecordSync.h"

// Moves a unit's connection settings to and from XML and fills in mobile access data from a SIM's
// subscriber number. ToXML and FromXML wrap SApplicationConnectionParams::SyncXML, which passes
// the same bWrite down to the nested network, SIM and multiple-connection records, so one list of
// calls defines both the written and the read layout. The enum tables pair each value with its
// text in the document. Two further methods pass the single server connection to
// m_MultipleConnections, to look it up there or to add it.
const SXMLEnumText g_ConnectionTypesEnumeration[4] = {
    {CT_NO_CONNECTION, L"No Connection"},
    {CT_CONNECTION_TO_SERVER, L"Connection to server"},
    {CT_CONNECTION_AS_SERVER, L"Connection as a server"},
    {CT_MULTIPLE_CONNECTIONS, L"Multiple Connections"},
};

// The row count is written out here, so a new row needs a larger bound, and a row removed without
// lowering it would leave a zero-filled entry at the end. The texts are part of the document
// format: a changed spelling no longer matches documents already stored.
const SXMLEnumText g_PPPAuthTypeEnumerations[4] = {
    {PPP_AUTH_NONE, L"None"},
    {PPP_AUTH_ANY, L"Any"},
    {PPP_AUTH_PAP, L"PAP"},
    {PPP_AUTH_CHAP, L"CHAP"},
};

const SXMLEnumText g_ModemConfigMethodEnumeration[3] = {
    {MCM_NONE, L"None"},
    {MCM_MANUAL, L"Manual"},
    {MCM_AUTOMATIC, L"Automatic"},
};

const SXMLEnumText g_ModemInterfaceTypeEnums[3] = {
    {MIT_DEFAULT, L"Default"},
    {MIT_AT_PPP, L"AT+PPP"},
    {MIT_QMI, L"QMI"},
};

const SXMLEnumText g_AccessPointRoles[3] = {
    {APR_UNDEFINED, L"Undefined"},
    {APR_CLIENT, L"Client"},
    {APR_HOST, L"Host"},
};

const SXMLEnumText g_MOSMSServiceTypeEnums[4] = {
    {MOSMS_GPRS, L"GPRS"},
    {MOSMS_CIRCUIT_SWITCHED, L"Circuit Switched"},
    {MOSMS_GPRS_PREFERRED, L"GPRS Preferred"},
    {MOSMS_CIRCUIT_SWITCHED_PREFERRED, L"Circuit Switched Preferred"},
};

const SXMLEnumText g_NetworkInterfaceUtilizationPolicies[2] = {
    {NIUP_PRIORITIZE, L"Prioritize"},
    {NIUP_ALL_TOGETHER, L"All Together"},
};

const SXMLEnumText g_NetworkAddressConfigMethodEnumeration[3] = {
    {NACM_UNDEFINED, L"Undefined"},
    {NACM_DHCP, L"DHCP"},
    {NACM_MANUAL, L"Manual"},
};

namespace {

// Short name for the namespace that the SyncChild and AppendChild calls below pass.
wchar_t const* const kConnectionParametersURI = mu::g_wszSystemNamespaceURI;

}  // namespace

// ---- Port forwarding, interface configuration, local network, SIM ------------------

void SIPForwardingRule::Reset() { *this = SIPForwardingRule(); }

// A rule is held in attributes of its own element. The result reports the protocol alone, so a
// rule whose address or port did not sync can still return true.
bool SIPForwardingRule::SyncXML(CEasyXMLNode& xnRule, bool bWrite) {
  if (!xnRule.IsValid()) return false;
  mu::SyncXMLAttribute(xnRule, L"vrx:Address", m_wsAddress, bWrite);
  mu::SyncXMLAttribute(xnRule, L"vrx:PortNumber", m_iPortNumber, bWrite);
  return mu::SyncXMLAttributeEnum(xnRule, L"vrx:Protocol", m_eProtocol, g_TransportLayerProtocolEnums,
                                  bWrite);
}

bool SStaticNetworkConfig::SyncXML(CEasyXMLNode& xnConfig, bool bWrite) {
  if (!xnConfig.IsValid()) return false;
  // The results are gathered with &= and not &&, since && would stop at the first failure and
  // leave the later addresses unsynced. The result is true only if all seven went through.
  bool bAll = mu::SyncXMLChild(xnConfig, L"vrx:HostAddress", m_wsHostAddress, bWrite);
  bAll &= mu::SyncXMLChild(xnConfig, L"vrx:SubnetMask", m_wsSubnetMask, bWrite);
  bAll &= mu::SyncXMLChild(xnConfig, L"vrx:BroadcastAddress", m_wsBroadcastAddress, bWrite);
  bAll &= mu::SyncXMLChild(xnConfig, L"vrx:SubnetAddress", m_wsSubnetAddress, bWrite);
  bAll &= mu::SyncXMLChild(xnConfig, L"vrx:GatewayAddress", m_wsGatewayAddress, bWrite);
  bAll &= mu::SyncXMLChild(xnConfig, L"vrx:NameserverAddress", m_wsNameserverAddress, bWrite);
  bAll &= mu::SyncXMLChild(xnConfig, L"vrx:NameserverAddress2", m_wsNameserverAddress2, bWrite);
  return bAll;
}

void SLocalNetworkConfig::Reset() { *this = SLocalNetworkConfig(); }

bool SLocalNetworkConfig::SyncXML(CEasyXMLNode& xnHolder, bool bWrite) {
  FUNC_STATE_ENTRY("SLNC::SX");
  // The record makes or finds its own child element, so the caller passes the parent. That lets
  // the same layout appear under different parents.
  CEasyXMLNode xnLocal = xnHolder.SyncChild(L"vrx:LocalNetworkParameters", kConnectionParametersURI, bWrite);
  if (!xnLocal.IsValid()) return false;
  bool const bMethod = mu::SyncXMLChildEnum(xnLocal, L"vrx:AddressConfigMethod", m_eAddressConfigMethod,
                                            g_NetworkAddressConfigMethodEnumeration, bWrite);
  // The interface settings sync on xnLocal itself, so their elements sit beside the address method
  // and the DHCP and NAT switches, not in a child of their own.
  bool bAll = m_InterfaceConfig.SyncXML(xnLocal, bWrite);
  bAll &= mu::SyncXMLChild(xnLocal, L"vrx:EnableDHCPServer", m_bEnableDHCPServer, bWrite);
  bAll &= mu::SyncXMLChild(xnLocal, L"vrx:EnableNATRouter", m_bEnableNATRouter, bWrite);
  CEasyXMLNode xnVPN = xnLocal.SyncChild(L"vrx:VPNParams", kConnectionParametersURI, bWrite);
  bAll &= mu::SyncXMLAttribute(xnVPN, L"vrx:Enable", m_bVPNEnabled, bWrite);
  // The results of the two lists are not added to bAll, so a document without forwarding rules or
  // static configurations can still read as complete.
  mu::SyncXMLMergedListIn(xnLocal, L"vrx:ForwardingRules", L"vrx:ForwardingRule", m_vForwardingRules, bWrite);
  mu::SyncXMLMergedListIn(xnLocal, L"vrx:StaticNetworkConfigurations", L"vrx:StaticNetworkConfiguration",
                 m_vStaticConfigurations, bWrite);
  // Writing reports on the address method alone, while reading also needs every value gathered in
  // bAll. If the method is read but the gateway address reports false, the result is false,
  // although the values that were found are already stored in the record.
  return bWrite ? bMethod : bMethod && bAll;
}

void SSIMConfig::Reset() { *this = SSIMConfig(); }

bool SSIMConfig::SyncXML(CEasyXMLNode& xnHolder, bool bWrite) {
  FUNC_STATE_ENTRY("SSIMC::SX");
  CEasyXMLNode xnSim = xnHolder.SyncChild(L"vrx:SimParameters", kConnectionParametersURI, bWrite);
  if (!xnSim.IsValid()) return false;
  // All six codes are attributes of one element. As in SStaticNetworkConfig, &= keeps going after
  // a failure, so one missing code makes the result false but does not keep the others from being
  // read.
  bool bAll = mu::SyncXMLAttribute(xnSim, L"vrx:PIN", m_wsPIN, bWrite);
  bAll &= mu::SyncXMLAttribute(xnSim, L"vrx:PIN2", m_wsPIN2, bWrite);
  bAll &= mu::SyncXMLAttribute(xnSim, L"vrx:PHPIN", m_wsPHPIN, bWrite);
  bAll &= mu::SyncXMLAttribute(xnSim, L"vrx:PUK", m_wsPUK, bWrite);
  bAll &= mu::SyncXMLAttribute(xnSim, L"vrx:PUK2", m_wsPUK2, bWrite);
  bAll &= mu::SyncXMLAttribute(xnSim, L"vrx:PHPUK", m_wsPHPUK, bWrite);
  return bAll;
}

// ---- Connection parameters ------------------------------------------------------------

void SApplicationConnectionParams::Reset() { *this = SApplicationConnectionParams(); }

bool SApplicationConnectionParams::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("SACP::TX");
  if (!xnParent.IsValid()) return false;
  // Each call appends an element, so calling this twice on one parent gives two sets of
  // parameters.
  CEasyXMLNode xnParams = xnParent.AppendChild(L"vrx:ConnectionParameters", kConnectionParametersURI);
  // The result of SyncXML is ignored because it covers only the last value synced; success here
  // means that the element could be added.
  SyncXML(xnParams, true);
  return xnParams.IsValid();
}

bool SApplicationConnectionParams::FromXML(CEasyXMLNode& xnConnectionParameters) {
  FUNC_STATE_ENTRY("SACP::FX");
  if (!xnConnectionParameters.IsValid()) return false;
  // Nothing is reset first. If the document has no vrx:WiFi element, for example, the WiFi members
  // keep their former values, so a caller that wants only the document's settings must call Reset
  // beforehand. As in ToXML, the narrow result of SyncXML is dropped.
  SyncXML(xnConnectionParameters, false);
  return true;
}

bool SApplicationConnectionParams::SyncXML(CEasyXMLNode& xnParams, bool bWrite) {
  FUNC_STATE_ENTRY("SACP::SX");
  if (!xnParams.IsValid()) return false;
  mu::SyncXMLChildEnum(xnParams, L"vrx:ConnectionType", m_eConnectionType, g_ConnectionTypesEnumeration,
                       bWrite);
  mu::SyncXMLChild(xnParams, L"vrx:ServerAddress", m_wsServerAddress, bWrite);
  mu::SyncXMLChild(xnParams, L"vrx:ConnectPeers", m_bConnectPeers, bWrite);
  mu::SyncXMLChildEnum(xnParams, L"vrx:TransportProtocol", m_eTransportProtocol,
                       g_TransportLayerProtocolEnums, bWrite);

  mu::SyncXMLChild(xnParams, L"vrx:MaxIdleTime", m_iMaxIdleTime, bWrite);
  // The idle time is the element's own value, while its switch and the sleep action hang on the
  // same element. The value is therefore synced first and the element then looked up; when reading
  // a document without it, the switch and the minutes are left alone.
  CEasyXMLNode xnIdle = xnParams.GetChildByName(L"vrx:MaxIdleTime");
  if (xnIdle.IsValid()) {
    mu::SyncXMLAttribute(xnIdle, L"vrx:Enable", m_bMaxIdleTimeEnabled, bWrite);
    CEasyXMLNode xnSleep = xnIdle.SyncChild(L"vrx:SleepManagementAction", kConnectionParametersURI, bWrite);
    if (xnSleep.IsValid()) {
      mu::SyncXMLAttribute(xnSleep, L"vrx:Minutes", m_iSleepManagementMinutes, bWrite);
    }
  }

  // Dial-up and modem settings share this element. If it is absent on reading, the whole block is
  // skipped and its members stay as they were.
  CEasyXMLNode xnRemote = xnParams.SyncChild(L"vrx:RemoteAccessConnection", kConnectionParametersURI, bWrite);
  if (xnRemote.IsValid()) {
    mu::SyncXMLChild(xnRemote, L"vrx:EntryName", m_wsEntryName, bWrite);
    mu::SyncXMLChild(xnRemote, L"vrx:AccessPointName", m_wsAccessPointName, bWrite);
    mu::SyncXMLChild(xnRemote, L"vrx:UserName", m_wsUserName, bWrite);
    mu::SyncXMLChild(xnRemote, L"vrx:Password", m_wsPassword, bWrite);
    mu::SyncXMLChild(xnRemote, L"vrx:ModemDialString", m_wsModemDialString, bWrite);
    mu::SyncXMLChild(xnRemote, L"vrx:ModemCommand", m_wsModemCommand, bWrite);
    mu::SyncXMLChild(xnRemote, L"vrx:ModemAccessCode", m_wsModemAccessCode, bWrite);
    mu::SyncXMLChild(xnRemote, L"vrx:ConnSMSPhoneNum", m_wsConnSMSPhoneNumber, bWrite);
    mu::SyncXMLChildEnum(xnRemote, L"vrx:PPPAuthenticationType", m_ePPPAuthType,
                         g_PPPAuthTypeEnumerations, bWrite);
    mu::SyncXMLChildEnum(xnRemote, L"vrx:ModemConfigMethod", m_eModemConfigMethod,
                         g_ModemConfigMethodEnumeration, bWrite);
    CEasyXMLNode xnRoaming = xnRemote.SyncChild(L"vrx:Roaming", kConnectionParametersURI, bWrite);
    mu::SyncXMLAttribute(xnRoaming, L"vrx:Enable", m_bRoamingEnabled, bWrite);
    // From here the values are attributes of the remote access element, not children like the ones
    // above. The two forms are not interchangeable: moving a value from one to the other changes
    // the document format.
    mu::SyncXMLAttributeEnum(xnRemote, L"vrx:ModemInterfaceType", m_eModemInterfaceType,
                             g_ModemInterfaceTypeEnums, bWrite);
    mu::SyncXMLAttribute(xnRemote, L"vrx:CellRadTechPref", m_iCellRadTechPref, bWrite);
    mu::SyncXMLAttribute(xnRemote, L"vrx:CellRatPref", m_iCellRatPref, bWrite);
    mu::SyncXMLAttribute(xnRemote, L"vrx:ModemDiagnostics", m_bModemDiagnostics, bWrite);
  }

  mu::SyncXMLChild(xnParams, L"vrx:EnableHardwareReset", m_bEnableHardwareReset, bWrite);
  mu::SyncXMLChild(xnParams, L"vrx:NetworkConnectionsProvider", m_wsNetworkConnectionsProvider, bWrite);
  mu::SyncXMLChild(xnParams, L"vrx:Secure", m_bSecure, bWrite);

  CEasyXMLNode xnReference = xnParams.SyncChild(L"vrx:ReferenceConnection", kConnectionParametersURI, bWrite);
  if (xnReference.IsValid()) {
    mu::SyncXMLAttribute(xnReference, L"vrx:Enable", m_bReferenceConnectionEnabled, bWrite);
    // Has the same name as the main server address but lies inside vrx:ReferenceConnection, so the
    // parent node passed here is what keeps the two apart.
    mu::SyncXMLChild(xnReference, L"vrx:ServerAddress", m_wsReferenceServerAddress, bWrite);
    mu::SyncXMLChild(xnReference, L"vrx:PortNumber", m_iReferenceServerPort, bWrite);
  }

  // Both records look up their own child element, so they take xnParams directly and need no
  // validity check here.
  m_LocalNetwork.SyncXML(xnParams, bWrite);
  m_SIMConfig.SyncXML(xnParams, bWrite);

  CEasyXMLNode xnWiFi = xnParams.SyncChild(L"vrx:WiFi", kConnectionParametersURI, bWrite);
  if (xnWiFi.IsValid()) {
    mu::SyncXMLAttribute(xnWiFi, L"vrx:Enable", m_bWiFiEnabled, bWrite);
    mu::SyncXMLAttributeEnum(xnWiFi, L"vrx:AccessPointRole", m_eWiFiAccessPointRole, g_AccessPointRoles,
                             bWrite);
    mu::SyncXMLChild(xnWiFi, L"vrx:ServiceSetIdentifier", m_wsWiFiNetworkName, bWrite);
    mu::SyncXMLChild(xnWiFi, L"vrx:EncryptionPassPhrase", m_wsWiFiPassPhrase, bWrite);
    // Synced under vrx:WiFi and not under xnParams, which keeps these network settings separate
    // from those of m_LocalNetwork.
    m_WiFiLocalNetwork.SyncXML(xnWiFi, bWrite);
  }

  CEasyXMLNode xnSMS = xnParams.SyncChild(L"vrx:SMS", kConnectionParametersURI, bWrite);
  if (xnSMS.IsValid()) {
    mu::SyncXMLAttributeEnum(xnSMS, L"vrx:OutputServiceType", m_eSMSOutputServiceType,
                             g_MOSMSServiceTypeEnums, bWrite);
  }

  m_MultipleConnections.SyncXML(xnParams, bWrite);
  m_SocialNetwork1.SyncXML(xnParams, bWrite);

  // This switch belongs to the connection as a whole. SLocalNetworkConfig has another
  // vrx:VPNParams inside its own element, with its own m_bVPNEnabled.
  CEasyXMLNode xnVPN = xnParams.SyncChild(L"vrx:VPNParams", kConnectionParametersURI, bWrite);
  mu::SyncXMLAttribute(xnVPN, L"vrx:Enable", m_bVPNEnabled, bWrite);

  // Only the policy decides the result; failures of the values above are not reported. A call
  // added after this one would have to come before the return.
  return mu::SyncXMLChildEnum(xnParams, L"vrx:InterfaceUtilizationPolicy", m_eInterfaceUtilizationPolicy,
                              g_NetworkInterfaceUtilizationPolicies, bWrite);
}

bool SApplicationConnectionParams::FromIMSI(std::string const& sIMSI, std::string& sOperatorName) {
  FUNC_STATE_ENTRY("SACP::FIMSI");
  for (int i = 0; i < g_iMobileOperatorsCount; ++i) {
    SMobileOperator const& row = g_MobileOperators[i];
    size_t const nCode = std::strlen(row.szHomeNetworkCode);
    // Matches by prefix: with the code 00101, the number 001011234567890 agrees in its first five
    // characters and the row is taken. The first matching row wins, so where one code begins
    // another, the longer one must stand earlier in the table. A row with an empty code would
    // match every number.
    if (sIMSI.size() < nCode || sIMSI.compare(0, nCode, row.szHomeNetworkCode) != 0) continue;
    mu::ConvertString(row.szAPN, static_cast<int>(std::strlen(row.szAPN)), m_wsAccessPointName);
    mu::ConvertString(row.szUserName, static_cast<int>(std::strlen(row.szUserName)), m_wsUserName);
    mu::ConvertString(row.szPassword, static_cast<int>(std::strlen(row.szPassword)), m_wsPassword);
    // A match also sets the dial string and lets any PPP authentication be used, replacing values
    // entered before.
    m_wsModemDialString = L"*99***1#";
    m_ePPPAuthType = PPP_AUTH_ANY;
    sOperatorName = row.szName;
    return true;
  }
  // With no match, a general access point name without login is set. The dial string, the
  // authentication type and sOperatorName keep their values, so the caller must use the false
  // result and not the name to detect this case.
  m_wsAccessPointName = L"internet";
  m_wsUserName.clear();
  m_wsPassword.clear();
  return false;
}

int SApplicationConnectionParams::FindSingleConnectionIndexInMultipleConnectionParameters() const {
  // Returns -1 without searching unless this is a plain connection to a server with an address;
  // the other connection types have no single server to look for.
  if (m_eConnectionType != CT_CONNECTION_TO_SERVER || m_wsServerAddress.empty()) return -1;
  return m_MultipleConnections.FindSingleConnectionMatch(m_wsServerAddress, m_wsUserName, m_wsPassword,
                                                         m_bSecure, m_eTransportProtocol);
}

void SApplicationConnectionParams::AcceptSingleInMultipleConnectionParameters() {
  FUNC_STATE_ENTRY("SACP::ASIMCP");
  // Uses the same condition and passes the same five values as the lookup above. Keep the two in
  // step, or a connection added here might not be found there.
  if (m_eConnectionType != CT_CONNECTION_TO_SERVER || m_wsServerAddress.empty()) return;
  m_MultipleConnections.IntegrateSingleConnectionParameters(m_wsServerAddress, m_wsUserName, m_wsPassword,
                                                            m_bSecure, m_eTransportProtocol);
}

SApplicationConnectionParams::SApplicationConnectionParams() = default;
SApplicationConnectionParams::~SApplicationConnectionParams() = default;
// Reset depends on this operator: it assigns a newly built temporary, which puts each member back
// to its default. Because it is defaulted here, it is built in this file, where the full type of
// each member must be known.
SApplicationConnectionParams& SApplicationConnectionParams::operator=(SApplicationConnectionParams&&) = default;

// Server connections and the social-network stream; see ServerConnections.h.
#include "records/ServerConnections.h"

#include "core/FunctionState.h"
#include "records/RecordSync.h"

// ---- Server connections ------------------------------------------------------------

bool SMultipleConnectionParams::SClientParams::SyncXML(CEasyXMLNode& xnClient, bool bWrite) {
  // Without a valid element nothing is read or written, and every field keeps its value.
  if (!xnClient.IsValid()) return false;
  // The results are gathered with &=, which does not short-circuit, so one missing attribute makes
  // the result false but the ones after it are still handled.
  bool bAll = mu::SyncXMLAttribute(xnClient, L"vrx:Enable", m_bEnable, bWrite);
  bAll &= mu::SyncXMLAttribute(xnClient, L"vrx:Secure", m_bSecure, bWrite);
  bAll &= mu::SyncXMLAttributeEnum(xnClient, L"vrx:TransportProtocol", m_eTransportProtocol,
                                   g_TransportLayerProtocolEnums, bWrite);
  bAll &= mu::SyncXMLAttribute(xnClient, L"vrx:Name", m_wsName, bWrite);
  bAll &= mu::SyncXMLAttribute(xnClient, L"vrx:ServerAddress", m_wsServerAddress, bWrite);
  bAll &= mu::SyncXMLAttribute(xnClient, L"vrx:NetworkInterface", m_wsNetworkInterface, bWrite);
  bAll &= mu::SyncXMLAttribute(xnClient, L"vrx:UserName", m_wsUserName, bWrite);
  bAll &= mu::SyncXMLAttribute(xnClient, L"vrx:Password", m_wsPassword, bWrite);
  return bAll;
}

bool SMultipleConnectionParams::SyncXML(CEasyXMLNode& xnConnectionParameters, bool bWrite) {
  FUNC_STATE_ENTRY("SMCP::SX");
  CEasyXMLNode xnMultiple = xnConnectionParameters.SyncChild(L"vrx:MultipleConnectionParameters",
                                                             mu::g_wszSystemNamespaceURI, bWrite);
  // This return comes before the list is cleared below, so reading a file without the element
  // keeps the connections already held.
  if (!xnMultiple.IsValid()) return false;
  bool bBoth = mu::SyncXMLAttribute(xnMultiple, L"vrx:EnableLocalServer", m_bEnableLocalServer, bWrite);
  bBoth &= mu::SyncXMLAttribute(xnMultiple, L"vrx:ShareDevicesAmongServers",
                                m_bShareDevicesAmongServers, bWrite);
  if (!bWrite) m_vServerConnections.clear();
  CEasyXMLNode xnList = xnMultiple.SyncChild(L"vrx:ServerConnections", mu::g_wszSystemNamespaceURI, bWrite);
  // The list's own result is dropped: on reading, the return value reports on the two flags above
  // and not on the entries.
  mu::SyncXMLList(xnList, L"vrx:ClientParameters", m_vServerConnections, bWrite);
  if (bWrite) {
    mu::SetEraseChildrenOnMerge(xnList);
    return true;
  }
  return bBoth;
}

// Scans in list order and stops at the first hit. The enable flag, the name and the network
// interface play no part, so a disabled entry matches as well.
int SMultipleConnectionParams::FindSingleConnectionMatch(std::wstring const& wsServerAddress,
                                                         std::wstring const& wsUserName,
                                                         std::wstring const& wsPassword, bool bSecure,
                                                         ETransportLayerProtocol eTransportProtocol) const {
  for (size_t i = 0; i < m_vServerConnections.size(); ++i) {
    SClientParams const& client = m_vServerConnections[i];
    if (client.m_wsServerAddress == wsServerAddress && client.m_wsUserName == wsUserName &&
        client.m_wsPassword == wsPassword && client.m_bSecure == bSecure &&
        client.m_eTransportProtocol == eTransportProtocol) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Walks the entries of this server once, collecting a base name and adding user suffixes as it
// goes, and appends a new entry only if no entry has the same user. For example, with one entry
// "Base" of user "ann", integrating "bob" renames it "Base (ann)" and adds "Base (bob)".
void SMultipleConnectionParams::IntegrateSingleConnectionParameters(
    std::wstring const& wsServerAddress, std::wstring const& wsUserName, std::wstring const& wsPassword,
    bool bSecure, ETransportLayerProtocol eTransportProtocol) {
  FUNC_STATE_ENTRY("SMCP::ISCP");
  // The base name falls back to the server address when no other entry for that server supplies
  // one.
  std::wstring wsBase = wsServerAddress;
  std::wstring wsUserSuffix;
  for (SClientParams& client : m_vServerConnections) {
    if (client.m_wsServerAddress != wsServerAddress) continue;
    if (client.m_wsUserName == wsUserName) {
      // The same account takes the new values in place. Its name, enable flag and network
      // interface stay as they are.
      client.m_eTransportProtocol = eTransportProtocol;
      client.m_bSecure = bSecure;
      client.m_wsPassword = wsPassword;
      return;
    }
    // The new entry gets a suffix only once another account on the same server has been met, and
    // never for an empty user name.
    if (!wsUserName.empty() && wsUserSuffix.empty()) wsUserSuffix = L" (" + wsUserName + L")";
    // An entry without a user name has nothing to append, so its name is left alone and serves as
    // the base as it stands.
    if (client.m_wsUserName.empty()) {
      wsBase = client.m_wsName;
      continue;
    }
    std::wstring const wsOwnSuffix = L" (" + client.m_wsUserName + L")";
    size_t const nName = client.m_wsName.size();
    // The strict comparison keeps the start position from wrapping below zero and keeps a name
    // made of the suffix alone from being cut to nothing. "Base (ann)" has 10 characters and "
    // (ann)" has 6, so the comparison starts at 4 and the base becomes "Base".
    if (nName > wsOwnSuffix.size() &&
        client.m_wsName.compare(nName - wsOwnSuffix.size(), wsOwnSuffix.size(), wsOwnSuffix) == 0) {
      wsBase = client.m_wsName.substr(0, nName - wsOwnSuffix.size());
    } else {
      // The base is taken before the suffix is added; the other order would carry this user's name
      // into the new entry. With several entries the last one visited decides the base.
      wsBase = client.m_wsName;
      client.m_wsName += wsOwnSuffix;
    }
  }
  SClientParams client;
  client.m_bEnable = false;
  client.m_bSecure = bSecure;
  client.m_eTransportProtocol = eTransportProtocol;
  client.m_wsName = wsBase + wsUserSuffix;
  client.m_wsServerAddress = wsServerAddress;
  client.m_wsUserName = wsUserName;
  client.m_wsPassword = wsPassword;
  // Appending waits until the loop is over, since growing the vector inside it would invalidate
  // the loop's iterators. The network interface stays empty.
  m_vServerConnections.push_back(client);
}

// ---- Social network -----------------------------------------------------------------

bool SSocialNetwork1ConnectionParams::SyncXML(CEasyXMLNode& xnConnectionParameters, bool bWrite) {
  FUNC_STATE_ENTRY("SSN1CP::SX");
  CEasyXMLNode xnSocial =
      xnConnectionParameters.SyncChild(L"vrx:SocialNetwork1", mu::g_wszSystemNamespaceURI, bWrite);
  if (!xnSocial.IsValid()) return false;
  bool const bEnablePresent = mu::SyncXMLAttribute(xnSocial, L"vrx:Enable", m_bEnable, bWrite);
  // The flag is handled first because it decides whether the rest is touched; for a disabled
  // record the result says only whether the flag itself went through.
  if (!m_bEnable) return bEnablePresent;
  bool bAll = mu::SyncXMLAttribute(xnSocial, L"vrx:RecordChannel", m_bRecordChannel, bWrite);
  bAll &= mu::SyncXMLAttribute(xnSocial, L"vrx:ServerAddress", m_wsServerAddress, bWrite);
  bAll &= mu::SyncXMLAttribute(xnSocial, L"vrx:ChannelIdentifier", m_wsChannelIdentifier, bWrite);
  bAll &= mu::SyncXMLAttribute(xnSocial, L"vrx:Name", m_wsName, bWrite);
  // The description is a child element, unlike the other values, which are attributes.
  bAll &= mu::SyncXMLChild(xnSocial, L"vrx:Description", m_wsDescription, bWrite);
  bAll &= mu::SyncXMLAttribute(xnSocial, L"vrx:Category", m_wsCategory, bWrite);
  bAll &= mu::SyncXMLAttributeEnum(xnSocial, L"vrx:TransportProtocol", m_eTransportProtocol,
                                   g_TransportLayerProtocolEnums, bWrite);
  bAll &= mu::SyncXMLAttribute(xnSocial, L"vrx:Location", m_wsLocation, bWrite);
  bAll &= mu::SyncXMLAttribute(xnSocial, L"vrx:GroupID", m_wsGroupID, bWrite);
  return bAll && bEnablePresent;
}

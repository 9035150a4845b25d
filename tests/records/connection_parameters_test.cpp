// Connection parameters: the written layout, the reading rules of its nested
// records, the merge marker of its lists, the operator lookup by IMSI and the
// single server connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/records/capture_device_rules_test_support.h"
#include "core/SecretMask.h"
#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "records/ConnectionParameters.h"
#include "records/MobileOperators.h"

namespace {

using recchk::DocText;
using recchk::N;
using SACP = SApplicationConnectionParams;

// Puts the settings root and the success mode in one place, so the tests pass only the record. The
// reference is not const, so a named record is needed; a temporary will not bind.
std::wstring Written(SACP& params) { return recchk::Written(params, recchk::TOXML_SUCCEEDS, rulestest::kSettingsRoot); }

// Reads params from the "vrx:ConnectionParameters" element with this body.
void ReadBody(SACP& params, std::wstring const& wsBody) {
  // The document has to stay in scope until FromXML has returned, because the node read below
  // comes from it.
  CEasyXML xml;
  CEasyXMLNode xnParams = rulestest::LoadPart(xml, L"vrx:ConnectionParameters", wsBody);
  // A failed read is reported here but does not end the calling test. The record is not reset
  // first, so whatever wsBody does not mention keeps the value of an earlier step; several tests
  // call this repeatedly on one record and rely on that.
  EXPECT_TRUE(params.FromXML(xnParams));
}

SIPForwardingRule Rule(std::wstring const& wsAddress, int iPort, ETransportLayerProtocol eProtocol) {
  SIPForwardingRule rule;
  rule.m_wsAddress = wsAddress;
  rule.m_iPortNumber = iPort;
  rule.m_eProtocol = eProtocol;
  return rule;
}

// A new record writes this block twice, once for the main network and once inside "vrx:WiFi", so a
// change to the nested layout is made here for both. Both lists are empty and still carry the
// merge marker.
const wchar_t kDefaultLocalNetwork[] =
    L"<vrx:LocalNetworkParameters><vrx:AddressConfigMethod>Undefined</vrx:AddressConfigMethod>"
    L"<vrx:HostAddress/><vrx:SubnetMask/><vrx:BroadcastAddress/><vrx:SubnetAddress/><vrx:GatewayAddress/>"
    L"<vrx:NameserverAddress/><vrx:NameserverAddress2/><vrx:EnableDHCPServer>False</vrx:EnableDHCPServer>"
    L"<vrx:EnableNATRouter>False</vrx:EnableNATRouter><vrx:VPNParams vrx:Enable=\"False\"/>"
    L"<vrx:ForwardingRules __merge_options=\"erase_children\"/>"
    L"<vrx:StaticNetworkConfigurations __merge_options=\"erase_children\"/></vrx:LocalNetworkParameters>";

TEST(ConnectionParameters, NewRecordIsWrittenInTheStoredLayout) {
  SACP params;
  // The whole text is compared, so the order of elements and attributes counts as well as the
  // start values, such as an idle time of 30 that is switched on. The leading std::wstring is
  // needed: each + then has a string on its left, where two literals or arrays could not be added.
  std::wstring const wsExpected =
      std::wstring(L"<vrx:Parameters xmlns:vrx=\"") + mu::g_wszSystemNamespaceURI + L"\">" +
      L"<vrx:ConnectionParameters><vrx:ConnectionType>No Connection</vrx:ConnectionType><vrx:ServerAddress/>"
      L"<vrx:ConnectPeers>False</vrx:ConnectPeers><vrx:TransportProtocol>Any</vrx:TransportProtocol>"
      L"<vrx:MaxIdleTime vrx:Enable=\"True\"><vrx:SleepManagementAction vrx:Minutes=\"0\"/>30</vrx:MaxIdleTime>"
      L"<vrx:RemoteAccessConnection vrx:CellRadTechPref=\"0\" vrx:CellRatPref=\"0\" vrx:ModemDiagnostics=\"False\" "
      L"vrx:ModemInterfaceType=\"Default\"><vrx:EntryName/><vrx:AccessPointName/><vrx:UserName/><vrx:Password/>"
      L"<vrx:ModemDialString/><vrx:ModemCommand/><vrx:ModemAccessCode>Q582</vrx:ModemAccessCode><vrx:ConnSMSPhoneNum/>"
      L"<vrx:PPPAuthenticationType>None</vrx:PPPAuthenticationType>"
      L"<vrx:ModemConfigMethod>Manual</vrx:ModemConfigMethod><vrx:Roaming vrx:Enable=\"True\"/>"
      L"</vrx:RemoteAccessConnection><vrx:EnableHardwareReset>False</vrx:EnableHardwareReset>"
      L"<vrx:NetworkConnectionsProvider/><vrx:Secure>False</vrx:Secure>"
      L"<vrx:ReferenceConnection vrx:Enable=\"False\"><vrx:ServerAddress/><vrx:PortNumber>0</vrx:PortNumber>"
      L"</vrx:ReferenceConnection>" +
      kDefaultLocalNetwork +
      L"<vrx:SimParameters vrx:PHPIN=\"\" vrx:PHPUK=\"\" vrx:PIN=\"\" vrx:PIN2=\"\" vrx:PUK=\"\" vrx:PUK2=\"\"/>"
      L"<vrx:WiFi vrx:AccessPointRole=\"Client\" vrx:Enable=\"False\"><vrx:ServiceSetIdentifier/>"
      L"<vrx:EncryptionPassPhrase/>" +
      kDefaultLocalNetwork +
      L"</vrx:WiFi><vrx:SMS vrx:OutputServiceType=\"Circuit Switched\"/>"
      L"<vrx:MultipleConnectionParameters vrx:EnableLocalServer=\"False\" vrx:ShareDevicesAmongServers=\"False\">"
      L"<vrx:ServerConnections __merge_options=\"erase_children\"/></vrx:MultipleConnectionParameters>"
      L"<vrx:SocialNetwork1 vrx:Enable=\"False\"/><vrx:VPNParams vrx:Enable=\"False\"/>"
      L"<vrx:InterfaceUtilizationPolicy>Prioritize</vrx:InterfaceUtilizationPolicy>"
      L"</vrx:ConnectionParameters></vrx:Parameters>";
  EXPECT_EQ(N(Written(params)), N(wsExpected));
}

TEST(ConnectionParameters, EnumerationsOutsideTheirTablesAndUnknownTexts) {
  SACP params;
  // Both numbers lie past the end of their text tables: the connection types have four rows, 0 to
  // 3, and the modem interface types three, 0 to 2. Such a value has no text to write.
  params.m_eConnectionType = static_cast<EConnectionType>(7);
  params.m_eModemInterfaceType = static_cast<EModemInterfaceType>(9);
  std::wstring wsDoc = Written(params);
  // The field is left out altogether instead of being written as a number or an empty text.
  // Searching for the bare name covers an element as well as an attribute.
  EXPECT_EQ(wsDoc.find(L"vrx:ConnectionType"), std::wstring::npos);
  EXPECT_EQ(wsDoc.find(L"vrx:ModemInterfaceType"), std::wstring::npos);

  // This start value is neither the first row of the table nor the one the text below resembles. A
  // reader that fell back to row 0, or that ignored case and took "connection to server" for
  // "Connection to server", would change it and be noticed.
  params.m_eConnectionType = CT_CONNECTION_AS_SERVER;
  ReadBody(params, L"<vrx:ConnectionType>connection to server</vrx:ConnectionType>");
  EXPECT_EQ(params.m_eConnectionType, CT_CONNECTION_AS_SERVER);
  // Each text here selects a value the record did not hold before, so a field that is not read
  // fails its own check. The modem interface type, set to 9 above, also shows that a value outside
  // the table is replaced by a readable text.
  ReadBody(params, L"<vrx:ConnectionType>Multiple Connections</vrx:ConnectionType>"
                   L"<vrx:InterfaceUtilizationPolicy>All Together</vrx:InterfaceUtilizationPolicy>"
                   L"<vrx:SMS vrx:OutputServiceType=\"GPRS Preferred\"/>"
                   L"<vrx:WiFi vrx:AccessPointRole=\"Host\"/>"
                   L"<vrx:RemoteAccessConnection vrx:ModemInterfaceType=\"QMI\">"
                   L"<vrx:PPPAuthenticationType>CHAP</vrx:PPPAuthenticationType>"
                   L"<vrx:ModemConfigMethod>Automatic</vrx:ModemConfigMethod></vrx:RemoteAccessConnection>");
  EXPECT_EQ(params.m_eConnectionType, CT_MULTIPLE_CONNECTIONS);
  EXPECT_EQ(params.m_eInterfaceUtilizationPolicy, NIUP_ALL_TOGETHER);
  EXPECT_EQ(params.m_eSMSOutputServiceType, MOSMS_GPRS_PREFERRED);
  EXPECT_EQ(params.m_eWiFiAccessPointRole, APR_HOST);
  EXPECT_EQ(params.m_eModemInterfaceType, MIT_QMI);
  EXPECT_EQ(params.m_ePPPAuthType, PPP_AUTH_CHAP);
  EXPECT_EQ(params.m_eModemConfigMethod, MCM_AUTOMATIC);
}

// The position of a text in vTexts is the numeric value of its enumerator, since the loop asks for
// value i and compares with entry i. Reordering an enumeration or its table therefore fails here,
// even when the set of texts stays the same.
TEST(ConnectionParameters, EnumerationTablesHoldTheSystemTexts) {
  struct {
    SXMLEnumText const* pTable;
    int iRows;
    std::vector<std::wstring> vTexts;
  } const tables[] = {
      {g_ConnectionTypesEnumeration, 4,
       {L"No Connection", L"Connection to server", L"Connection as a server", L"Multiple Connections"}},
      {g_PPPAuthTypeEnumerations, 4, {L"None", L"Any", L"PAP", L"CHAP"}},
      {g_ModemConfigMethodEnumeration, 3, {L"None", L"Manual", L"Automatic"}},
      {g_ModemInterfaceTypeEnums, 3, {L"Default", L"AT+PPP", L"QMI"}},
      {g_AccessPointRoles, 3, {L"Undefined", L"Client", L"Host"}},
      {g_MOSMSServiceTypeEnums, 4, {L"GPRS", L"Circuit Switched", L"GPRS Preferred", L"Circuit Switched Preferred"}},
      {g_NetworkInterfaceUtilizationPolicies, 2, {L"Prioritize", L"All Together"}},
      {g_NetworkAddressConfigMethodEnumeration, 3, {L"Undefined", L"DHCP", L"Manual"}},
  };
  for (auto const& table : tables) {
    // Checks the case against itself: the loop below runs to iRows but indexes vTexts, so a count
    // larger than the list would read past its end.
    ASSERT_EQ(static_cast<int>(table.vTexts.size()), table.iRows);
    for (int i = 0; i < table.iRows; ++i) {
      wchar_t const* wszText = mu::EnumValueToText(i, table.pTable, table.iRows);
      // This has to end the test on null, because building a std::wstring from a null pointer is
      // undefined.
      ASSERT_NE(wszText, nullptr);
      EXPECT_EQ(std::wstring(wszText), table.vTexts[static_cast<size_t>(i)]);
    }
  }
}

TEST(ConnectionParameters, LocalNetworkListsAndMissingElements) {
  SACP params;
  // The reader treats two kinds of absence differently, and this rule makes the difference
  // visible. Without the whole local network element the list stays as it is; with the element
  // present but its list element missing, the list becomes empty.
  params.m_LocalNetwork.m_vForwardingRules.push_back(Rule(L"192.168.1.10", 8080, TLP_TCP));
  ReadBody(params, L"<vrx:ServerAddress>srv</vrx:ServerAddress>");
  EXPECT_EQ(params.m_LocalNetwork.m_vForwardingRules.size(), 1u);  // no "vrx:LocalNetworkParameters"
  EXPECT_EQ(params.m_wsServerAddress, L"srv");

  ReadBody(params,
           L"<vrx:LocalNetworkParameters><vrx:AddressConfigMethod>Manual</vrx:AddressConfigMethod>"
           L"<vrx:HostAddress>10.0.0.1</vrx:HostAddress>"
           L"<vrx:StaticNetworkConfigurations><vrx:StaticNetworkConfiguration>"
           L"<vrx:GatewayAddress>10.0.0.254</vrx:GatewayAddress></vrx:StaticNetworkConfiguration>"
           L"</vrx:StaticNetworkConfigurations></vrx:LocalNetworkParameters>");
  EXPECT_TRUE(params.m_LocalNetwork.m_vForwardingRules.empty());  // list element missing
  ASSERT_EQ(params.m_LocalNetwork.m_vStaticConfigurations.size(), 1u);
  EXPECT_EQ(params.m_LocalNetwork.m_vStaticConfigurations[0].m_wsGatewayAddress, L"10.0.0.254");
  EXPECT_EQ(params.m_LocalNetwork.m_eAddressConfigMethod, NACM_MANUAL);
  EXPECT_EQ(params.m_LocalNetwork.m_InterfaceConfig.m_wsHostAddress, L"10.0.0.1");

  // A rule element without some attribute keeps the defaults of a new rule.
  ReadBody(params, L"<vrx:LocalNetworkParameters><vrx:ForwardingRules>"
                   L"<vrx:ForwardingRule vrx:PortNumber=\"554\"/>"
                   L"<vrx:ForwardingRule vrx:Address=\"h\" vrx:Protocol=\"UDP\"/>"
                   L"</vrx:ForwardingRules></vrx:LocalNetworkParameters>");
  ASSERT_EQ(params.m_LocalNetwork.m_vForwardingRules.size(), 2u);
  EXPECT_EQ(params.m_LocalNetwork.m_vForwardingRules[0].m_eProtocol, TLP_ANY);
  EXPECT_EQ(params.m_LocalNetwork.m_vForwardingRules[0].m_iPortNumber, 554);
  // The first rule had port 554, so the 0 here shows that each rule starts from a new one and not
  // from the rule read before it.
  EXPECT_EQ(params.m_LocalNetwork.m_vForwardingRules[1].m_iPortNumber, 0);
  EXPECT_EQ(params.m_LocalNetwork.m_vForwardingRules[1].m_eProtocol, TLP_UDP);
  // The configuration read in the previous step is gone, because this element has no
  // "vrx:StaticNetworkConfigurations" and an absent list is read as an empty one.
  EXPECT_TRUE(params.m_LocalNetwork.m_vStaticConfigurations.empty());

  // The result of the nested readers.
  SLocalNetworkConfig local;
  CEasyXML xml;
  CEasyXMLNode xnRoot = rulestest::NewRoot(xml);
  // The second argument selects the direction: false reads, true writes. Reading must come first
  // here, while the root has no local network element and the result is false. The write then adds
  // the element to the same root, and the last read finds it.
  EXPECT_FALSE(local.SyncXML(xnRoot, false));
  local.m_eAddressConfigMethod = NACM_DHCP;
  EXPECT_TRUE(local.SyncXML(xnRoot, true));
  // A separate record is used for reading back, so the DHCP method can only have come from the
  // document; a new record has the method "Undefined".
  SLocalNetworkConfig back;
  EXPECT_TRUE(back.SyncXML(xnRoot, false));
  EXPECT_EQ(back.m_eAddressConfigMethod, NACM_DHCP);
}

TEST(ConnectionParameters, SimCodes) {
  SACP params;
  // This is the one code the element below does not have. It holds a value beforehand so that the
  // test can tell a code that was kept from one that was cleared.
  params.m_SIMConfig.m_wsPUK2 = L"87654321";
  params.m_SIMConfig.m_wsPIN = L"0000";
  CEasyXML xml;
  CEasyXMLNode xnRoot = rulestest::LoadBody(xml, L"<vrx:SimParameters vrx:PIN=\"1234\" vrx:PIN2=\"\" vrx:PHPIN=\"\" "
                                                 L"vrx:PUK=\"11111111\" vrx:PHPUK=\"\"/>");
  // A false result does not mean that nothing was read. One of the six attributes is missing,
  // which makes the result false, yet the PIN and PUK that are present have been taken over.
  // Callers must not treat the record as unchanged after false.
  EXPECT_FALSE(params.m_SIMConfig.SyncXML(xnRoot, false));
  EXPECT_EQ(params.m_SIMConfig.m_wsPUK2, L"87654321");
  EXPECT_EQ(params.m_SIMConfig.m_wsPIN, L"1234");
  EXPECT_EQ(params.m_SIMConfig.m_wsPUK, L"11111111");
  CEasyXML xmlNone;
  CEasyXMLNode xnNone = rulestest::LoadBody(xmlNone, L"");
  // With no element at all the result is false too, but here every code checked before is left
  // alone: the PIN is still the one from the first read.
  EXPECT_FALSE(params.m_SIMConfig.SyncXML(xnNone, false));
  EXPECT_EQ(params.m_SIMConfig.m_wsPIN, L"1234");
}

// The SIM's codes and the modem's access code are masked where the stored
// parameters are shown or exported.
TEST(ConnectionParameters, SimCodesAndTheAccessCodeAreMaskedWhereShown) {
  // The codes set here all differ from each other and from the start values, so a search of the
  // whole text can tell which one was left readable. The document is written unmasked first, and
  // masking is applied to the parsed copy, not to the record.
  SACP params;
  params.m_SIMConfig.m_wsPIN = L"4321";
  params.m_SIMConfig.m_wsPUK = L"11112222";
  params.m_SIMConfig.m_wsPUK2 = L"33334444";
  params.m_SIMConfig.m_wsPHPUK = L"55556666";
  params.m_wsModemAccessCode = L"R123";
  const std::string sDoc = mu::WideStringToNarrow(Written(params));
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(sDoc.data(), static_cast<int>(sDoc.size()));
  ASSERT_TRUE(xnRoot.IsValid());
  // Five values are filled in above, four SIM codes and the access code, so at least five must be
  // replaced. The lower bound leaves room for other fields of the record to be masked as well.
  EXPECT_GE(mu::MaskStoredDocument(xnRoot), 5);
  std::string sMasked;
  ASSERT_TRUE(xml.GetXML(sMasked));
  for (const char* szCode : {"4321", "11112222", "33334444", "55556666", "R123"})
    EXPECT_EQ(sMasked.find(szCode), std::string::npos) << szCode << " in " << sMasked;
  // The mask is eight asterisks whatever the length of the value: the access code has four
  // characters and the PUK has eight, and both come out the same. The masked text thus does not
  // give away how long a code is.
  EXPECT_NE(sMasked.find("<vrx:ModemAccessCode>********</vrx:ModemAccessCode>"), std::string::npos) << sMasked;
  EXPECT_NE(sMasked.find("vrx:PUK=\"********\""), std::string::npos) << sMasked;
  // Read back, the code is the record's own.
  SACP read;
  ReadBody(read, L"<vrx:RemoteAccessConnection><vrx:ModemAccessCode>S456</vrx:ModemAccessCode>"
                 L"</vrx:RemoteAccessConnection>");
  // Reading takes the code as it stands in the document, with no masking on the way in. The value
  // differs from the one a new record has, which the next line checks, so it must have come from
  // the element.
  EXPECT_EQ(read.m_wsModemAccessCode, L"S456");
  EXPECT_EQ(SACP().m_wsModemAccessCode, L"Q582");
}

// Gives the fields it sets values that differ from those of a new record, including false for the
// flags that start as true. A field that is not written or not read then shows up as a difference
// in the round trip. Call it once on a new record only: the lists are appended to, so a second
// call would leave six forwarding rules instead of three. A new field of the record should be
// added here too.
void Fill(SACP& params) {
  params.m_eConnectionType = CT_CONNECTION_TO_SERVER;
  params.m_wsServerAddress = L"server.example";
  params.m_wsEntryName = L"GPRS";
  params.m_wsNetworkConnectionsProvider = L"provider";
  params.m_wsAccessPointName = L"internet.example";
  // The user name and password contain the characters that XML must escape, both kinds of quote
  // among them, and the network name below has letters outside ASCII. The round trip thus also
  // covers escaping and text conversion.
  params.m_wsUserName = L"ppp<user>";
  params.m_wsPassword = L"ppp&pass\"word'";
  params.m_wsModemDialString = L"*99#";
  params.m_wsReferenceServerAddress = L"ref.example";
  params.m_wsWiFiNetworkName = L"Caf\u00e9 \u20ac";
  params.m_wsWiFiPassPhrase = L"wifi pass";
  params.m_wsModemCommand = L"AT+CGATT=1";
  params.m_wsConnSMSPhoneNumber = L"+15551234";
  params.m_bConnectPeers = true;
  params.m_bMaxIdleTimeEnabled = false;
  params.m_bEnableHardwareReset = true;
  params.m_bReferenceConnectionEnabled = true;
  params.m_bWiFiEnabled = true;
  params.m_bSecure = true;
  params.m_bVPNEnabled = true;
  params.m_bRoamingEnabled = false;
  params.m_bModemDiagnostics = true;
  params.m_iReferenceServerPort = 8443;
  params.m_iMaxIdleTime = 45;
  params.m_iSleepManagementMinutes = 15;
  params.m_iCellRadTechPref = 2;
  params.m_iCellRatPref = -3;
  params.m_ePPPAuthType = PPP_AUTH_PAP;
  params.m_eTransportProtocol = TLP_UDP;
  params.m_eModemConfigMethod = MCM_AUTOMATIC;
  params.m_eModemInterfaceType = MIT_AT_PPP;
  params.m_eWiFiAccessPointRole = APR_HOST;
  params.m_eInterfaceUtilizationPolicy = NIUP_ALL_TOGETHER;
  params.m_LocalNetwork.m_eAddressConfigMethod = NACM_MANUAL;
  params.m_LocalNetwork.m_InterfaceConfig.m_wsHostAddress = L"192.168.1.1";
  params.m_LocalNetwork.m_bEnableDHCPServer = true;
  params.m_LocalNetwork.m_vForwardingRules.push_back(Rule(L"192.168.1.10", 554, TLP_TCP));
  params.m_LocalNetwork.m_vForwardingRules.push_back(Rule(L"192.168.1.11", 8000, TLP_ANY));
  params.m_LocalNetwork.m_vForwardingRules.push_back(Rule(L"192.168.1.12", 9000, TLP_UDP));
  SStaticNetworkConfig config;
  config.m_wsNameserverAddress2 = L"8.8.4.4";
  params.m_LocalNetwork.m_vStaticConfigurations.push_back(config);
  params.m_WiFiLocalNetwork.m_eAddressConfigMethod = NACM_DHCP;
  params.m_WiFiLocalNetwork.m_bEnableNATRouter = true;
  params.m_SIMConfig.m_wsPIN = L"1234";
  params.m_eSMSOutputServiceType = MOSMS_GPRS;
  params.m_MultipleConnections.m_bEnableLocalServer = true;
  // Adds one server connection to the list, which the merge test later counts.
  params.m_MultipleConnections.IntegrateSingleConnectionParameters(L"a", L"u", L"p", true, TLP_TCP);
  params.m_SocialNetwork1.m_bEnable = true;
  params.m_SocialNetwork1.m_wsName = L"stream";
}

TEST(ConnectionParameters, RoundTripAndXmlLint) {
  SACP params;
  Fill(params);
  std::wstring wsDoc = rulestest::ExpectRoundTrip(
      [&](CEasyXMLNode xnRoot) { EXPECT_TRUE(params.ToXML(xnRoot)); },
      [](CEasyXMLNode xnRead, CEasyXMLNode xnOut) {
        // The record read into is new each time, so a field the reader misses is written to xnOut
        // with its start value and not with the one from Fill.
        SACP fresh;
        CEasyXMLNode xnParams = xnRead.GetChildByName(L"vrx:ConnectionParameters");
        EXPECT_TRUE(fresh.FromXML(xnParams));
        EXPECT_EQ(fresh.m_LocalNetwork.m_vForwardingRules.size(), 3u);
        fresh.ToXML(xnOut);
      });
  // The main and the WiFi network have two marked lists each, which makes four, and the server
  // connections are the fifth. The marker is written on filled lists as well as on empty ones,
  // such as the WiFi network's.
  EXPECT_EQ(rulestest::Count(wsDoc, L"__merge_options=\"erase_children\""), 5) << N(wsDoc);

  // Reading a document that lacks fields leaves them as they were.
  SACP kept;
  Fill(kept);
  ReadBody(kept, L"<vrx:ConnectionType>No Connection</vrx:ConnectionType>");
  EXPECT_EQ(kept.m_eConnectionType, CT_NO_CONNECTION);
  std::wstring wsExpected = wsDoc;
  std::wstring const wsType = L">Connection to server<";
  // The expected text is the full document with a single element changed. The angle brackets in
  // the search text tie the match to a complete element text. If the text were not found, replace
  // would throw, so the test cannot pass by comparing an unedited document.
  wsExpected.replace(wsExpected.find(wsType), wsType.size(), L">No Connection<");
  EXPECT_EQ(N(Written(kept)), N(wsExpected));
}

TEST(ConnectionParameters, MergingAPartialDocumentReplacesLists) {
  SACP stored;
  Fill(stored);
  std::wstring wsStored = Written(stored);

  // A settings page sends the local network with one forwarding rule.
  SACP update;
  update.m_LocalNetwork.m_vForwardingRules.push_back(Rule(L"10.1.1.1", 22, TLP_TCP));
  CEasyXML xmlUpdate;
  CEasyXMLNode xnRoot = rulestest::NewRoot(xmlUpdate);
  // The parent element is made by hand and only the local network is written into it. Writing the
  // whole update record would also send its start values, such as the empty server address, and
  // these would compete with the stored ones in the merge.
  CEasyXMLNode xnParams = xnRoot.AppendChild(L"vrx:ConnectionParameters", mu::g_wszSystemNamespaceURI);
  update.m_LocalNetwork.SyncXML(xnParams, true);

  // The stored document comes first and the partial one second. The marker on the second one's
  // rule list drops the three stored rules before the new one is added, so one rule remains;
  // without it the stored rules could survive beside or mixed with the new one.
  CEasyXML xmlMerged = rulestest::Merged(wsStored, DocText(xmlUpdate));
  EXPECT_EQ(recchk::XmlLint(xmlMerged), 0);
  SACP merged;
  CEasyXMLNode xnMerged = xmlMerged.GetRoot().GetChildByName(L"vrx:ConnectionParameters");
  ASSERT_TRUE(merged.FromXML(xnMerged));
  ASSERT_EQ(merged.m_LocalNetwork.m_vForwardingRules.size(), 1u) << N(DocText(xmlMerged));
  EXPECT_EQ(merged.m_LocalNetwork.m_vForwardingRules[0].m_wsAddress, L"10.1.1.1");
  EXPECT_EQ(merged.m_LocalNetwork.m_vForwardingRules[0].m_iPortNumber, 22);
  EXPECT_EQ(merged.m_wsServerAddress, L"server.example");  // the rest as stored
  // The server connections use the same marker, but the update has no such element. A list is
  // replaced only when the partial document contains it, so the stored connection survives.
  EXPECT_EQ(merged.m_MultipleConnections.m_vServerConnections.size(), 1u);
}

TEST(ConnectionParameters, OperatorTableIsOrderedForFirstPrefixMatch) {
  // Guards the loops below, which would pass without checking anything if the table were empty.
  ASSERT_GT(g_iMobileOperatorsCount, 1000);
  for (int i = 0; i < g_iMobileOperatorsCount; ++i) {
    char const* szCode = g_MobileOperators[i].szHomeNetworkCode;
    size_t const nCode = std::strlen(szCode);
    ASSERT_TRUE(nCode >= 5 && nCode <= 7) << szCode;
    for (size_t c = 0; c < nCode; ++c) ASSERT_TRUE(szCode[c] >= '0' && szCode[c] <= '9') << szCode;
    // No earlier row's code is a proper prefix of this one.
    for (int j = 0; j < i; ++j) {
      char const* szEarlier = g_MobileOperators[j].szHomeNetworkCode;
      size_t const nEarlier = std::strlen(szEarlier);
      // A lookup that takes the first matching row would never reach a longer code placed after
      // its own beginning: with 72234 before 722340, the IMSI 722340123456789 would stop at the
      // shorter row. Equal codes are allowed, since nEarlier < nCode is then false; among those
      // the earlier row wins. Keep this order when adding operators.
      EXPECT_FALSE(nEarlier < nCode && std::strncmp(szEarlier, szCode, nEarlier) == 0)
          << szEarlier << " before " << szCode;
    }
  }
}

TEST(ConnectionParameters, FromIMSIFindsTheOperator) {
  // Rows chosen from the provider data: 722340 and 722341 are longer than
  // 72234, which they start with; 23415, 26202 and 26203 are listed several
  // times, and for 26203 the network's own operator comes before the
  // resellers on its network that the data lists earlier.
  struct {
    // For rows that are not found, szOperator is unused, while the access point, user and password
    // are still checked, because a failed lookup sets them too.
    const char* szIMSI;
    bool bFound;
    const char* szOperator;
    std::wstring wsAPN, wsUser, wsPassword;
  } const cases[] = {
      {"722340123456789", true, "Arnet", L"arnet.personal.com", L"", L""},
      {"722341123456789", true, "Personal", L"gprs.personal.com", L"gprs", L"adgj"},
      {"722349123456789", true, "Personal", L"gprs.personal.com", L"gprs", L"adgj"},
      {"234150123456789", true, "Vodafone", L"internet", L"web", L"web"},
      {"262021234567890", true, "Bild Mobil", L"access.vodafone.de", L"", L""},
      {"262031234567890", true, "E-Plus", L"internet.eplus.de", L"eplus", L"gprs"},
      {"302720123456789", true, "Rogers", L"internet.com", L"wapuser1", L"wap"},
      {"302500123456789", true, "Vid\xc3\xa9otron", L"media.videotron", L"", L""},
      {"001010123456789", false, "", L"internet", L"", L""},
      {"2341", false, "", L"internet", L"", L""},
  };
  for (auto const& c : cases) {
    SACP params;
    // The fields start with recognisable old values, so the checks can tell what a lookup
    // overwrites from what it leaves alone.
    params.m_wsModemDialString = L"ATD*99#";
    params.m_wsUserName = L"previous";
    params.m_wsPassword = L"previous";
    std::string sOperator = "unchanged";
    // Two examples: 722349123456789 matches neither 722340 nor 722341 and so falls through to
    // 72234, and 2341 is shorter than the shortest code of five digits, so nothing matches. A miss
    // still resets the access point to "internet" and clears the user name and password.
    EXPECT_EQ(params.FromIMSI(c.szIMSI, sOperator), c.bFound) << c.szIMSI;
    EXPECT_EQ(params.m_wsAccessPointName, c.wsAPN) << c.szIMSI;
    EXPECT_EQ(params.m_wsUserName, c.wsUser) << c.szIMSI;
    EXPECT_EQ(params.m_wsPassword, c.wsPassword) << c.szIMSI;
    if (c.bFound) {
      EXPECT_EQ(sOperator, c.szOperator) << c.szIMSI;
      EXPECT_EQ(params.m_wsModemDialString, L"*99***1#");
      EXPECT_EQ(params.m_ePPPAuthType, PPP_AUTH_ANY);
    } else {
      // After a miss the operator name and the dial string stay as the caller had them, and the
      // authentication type is still that of a new record. Only a hit changes these three.
      EXPECT_EQ(sOperator, "unchanged");
      EXPECT_EQ(params.m_wsModemDialString, L"ATD*99#");
      EXPECT_EQ(params.m_ePPPAuthType, PPP_AUTH_NONE);
    }
  }
}

TEST(ConnectionParameters, SingleServerConnection) {
  SACP params;
  params.m_wsServerAddress = L"srv";
  params.m_wsUserName = L"u";
  params.m_wsPassword = L"p";
  // The server address is filled in, so only the connection type can be the reason why nothing is
  // added to the list.
  params.m_eConnectionType = CT_CONNECTION_AS_SERVER;
  params.AcceptSingleInMultipleConnectionParameters();
  EXPECT_TRUE(params.m_MultipleConnections.m_vServerConnections.empty());
  EXPECT_EQ(params.FindSingleConnectionIndexInMultipleConnectionParameters(), -1);

  params.m_eConnectionType = CT_CONNECTION_TO_SERVER;
  EXPECT_EQ(params.FindSingleConnectionIndexInMultipleConnectionParameters(), -1);
  // The search is made before and after this call, going from -1 to index 0, which shows that
  // searching alone adds nothing. Accepting the connection also leaves the connection type as it
  // was and does not switch the record to multiple connections.
  params.AcceptSingleInMultipleConnectionParameters();
  EXPECT_EQ(params.FindSingleConnectionIndexInMultipleConnectionParameters(), 0);
  EXPECT_EQ(params.m_eConnectionType, CT_CONNECTION_TO_SERVER);

  // An empty address counts as no single connection: the search gives -1 and accepting adds no
  // entry. The entry accepted earlier stays in the list, hence still one.
  params.m_wsServerAddress.clear();
  EXPECT_EQ(params.FindSingleConnectionIndexInMultipleConnectionParameters(), -1);
  params.AcceptSingleInMultipleConnectionParameters();
  EXPECT_EQ(params.m_MultipleConnections.m_vServerConnections.size(), 1u);
}

}  // namespace

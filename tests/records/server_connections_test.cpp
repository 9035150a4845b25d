// Server connections and the social-network stream: XML, the match of a
// single server connection and its integration into the list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/records/capture_device_rules_test_support.h"
#include "records/ServerConnections.h"

namespace {

using recchk::DocText;
using recchk::N;
using SMCP = SMultipleConnectionParams;

// Checks how the list of server connections and the social-network settings travel to and from
// XML, how a connection is looked up by its account data, and how a single connection is worked
// into the list. SyncXML serves both directions: true writes the record under the given node,
// false reads it back. The tests fill records by hand or through Client and then compare document
// text, or the fields of a second record that read it. Names boils a list down to its display
// names, so one comparison covers count, order and renaming. Inside a test the calls build on each
// other, so their order matters.
SMCP::SClientParams Client(std::wstring const& wsName, std::wstring const& wsAddress, std::wstring const& wsUser,
                           std::wstring const& wsPassword, bool bSecure, ETransportLayerProtocol eProtocol,
                           bool bEnable) {
  SMCP::SClientParams client;
  client.m_wsName = wsName;
  client.m_wsServerAddress = wsAddress;
  client.m_wsUserName = wsUser;
  client.m_wsPassword = wsPassword;
  client.m_bSecure = bSecure;
  client.m_eTransportProtocol = eProtocol;
  client.m_bEnable = bEnable;
  return client;
}

std::vector<std::wstring> Names(SMCP const& params) {
  std::vector<std::wstring> v;
  for (auto const& client : params.m_vServerConnections) v.push_back(client.m_wsName);
  return v;
}

TEST(ServerConnections, EmptyListIsWrittenWithTheMergeMarker) {
  SMCP params;
  CEasyXML xml;
  CEasyXMLNode xnRoot = rulestest::NewRoot(xml);
  EXPECT_TRUE(params.SyncXML(xnRoot, true));
  std::wstring wsDoc = DocText(xml);
  // Both flags are spelled out as False although nothing set them, so False is also their default.
  // The list element appears even with no entries, since it carries the merge attribute. The whole
  // fragment is compared, so attribute order counts too.
  EXPECT_NE(wsDoc.find(L"<vrx:MultipleConnectionParameters vrx:EnableLocalServer=\"False\" "
                       L"vrx:ShareDevicesAmongServers=\"False\">"
                       L"<vrx:ServerConnections __merge_options=\"erase_children\"/>"
                       L"</vrx:MultipleConnectionParameters>"),
            std::wstring::npos)
      << N(wsDoc);
}

TEST(ServerConnections, ReadingTheList) {
  SMCP params;
  // Both presets differ from what a fresh record holds: the flag can only stay true if reading
  // leaves it alone, and the entry "old" shows whether the list is replaced or extended.
  params.m_bEnableLocalServer = true;
  params.m_vServerConnections.push_back(Client(L"old", L"a", L"", L"", false, TLP_ANY, true));
  CEasyXML xml;
  CEasyXMLNode xnRoot = rulestest::LoadBody(
      xml,
      L"<vrx:MultipleConnectionParameters vrx:ShareDevicesAmongServers=\"True\"><vrx:ServerConnections>"
      L"<vrx:ClientParameters vrx:Enable=\"True\" vrx:Secure=\"True\" vrx:TransportProtocol=\"TCP\" vrx:Name=\"n1\" "
      L"vrx:ServerAddress=\"s1\" vrx:NetworkInterface=\"eth0\" vrx:UserName=\"u1\" vrx:Password=\"p1\"/>"
      L"<vrx:ClientParameters vrx:Enable=\"True\" vrx:ServerAddress=\"s2\"/>"
      L"<vrx:ClientParameters vrx:Secure=\"True\" vrx:ServerAddress=\"s3\"/>"
      L"</vrx:ServerConnections></vrx:MultipleConnectionParameters>");
  // False here does not mean that nothing was read. The same call sets the share flag and takes
  // over the list, so a caller can't treat the result as "record unchanged".
  EXPECT_FALSE(params.SyncXML(xnRoot, false));  // one of the two flags is missing
  EXPECT_TRUE(params.m_bEnableLocalServer);    // ... and stays
  EXPECT_TRUE(params.m_bShareDevicesAmongServers);
  // Three and not four: the entry "old" is gone, so reading replaces the list.
  ASSERT_EQ(params.m_vServerConnections.size(), 3u);
  EXPECT_EQ(params.m_vServerConnections[0].m_eTransportProtocol, TLP_TCP);
  EXPECT_EQ(params.m_vServerConnections[0].m_wsNetworkInterface, L"eth0");
  // The second entry has no vrx:Secure and the third no vrx:Enable; the first of these comes out
  // as false. A missing attribute in an entry doesn't drop the entry.
  EXPECT_FALSE(params.m_vServerConnections[1].m_bSecure);
  EXPECT_TRUE(params.m_vServerConnections[1].m_bEnable);
  EXPECT_TRUE(params.m_vServerConnections[2].m_bSecure);

  // A missing element changes nothing.
  CEasyXML xmlEmpty;
  CEasyXMLNode xnEmpty = rulestest::LoadBody(xmlEmpty, L"");
  EXPECT_FALSE(params.SyncXML(xnEmpty, false));
  EXPECT_EQ(params.m_vServerConnections.size(), 3u);
  // An element without "vrx:ServerConnections" empties the list.
  CEasyXML xmlNoList;
  CEasyXMLNode xnNoList = rulestest::LoadBody(xmlNoList, L"<vrx:MultipleConnectionParameters/>");
  params.SyncXML(xnNoList, false);
  EXPECT_TRUE(params.m_vServerConnections.empty());
}

TEST(ServerConnections, RoundTripAndMergeReplacesTheList) {
  SMCP params;
  params.m_bShareDevicesAmongServers = true;
  // The name, user and password hold <, >, & and a double quote, each of which has to be escaped
  // in an attribute to survive the trip.
  params.m_vServerConnections.push_back(Client(L"A <1>", L"a.example", L"u&1", L"p\"1", true, TLP_UDP, true));
  params.m_vServerConnections.push_back(Client(L"B", L"b.example", L"", L"", false, TLP_ANY, false));
  params.m_vServerConnections.push_back(Client(L"C", L"c.example", L"u3", L"p3", false, TLP_TCP, true));
  auto write = [&](CEasyXMLNode xnRoot) { params.SyncXML(xnRoot, true); };
  std::wstring wsStored = rulestest::ExpectRoundTrip(write, [](CEasyXMLNode xnRead, CEasyXMLNode xnOut) {
    // A fresh record takes the values, so whatever the second writing produces came through the
    // XML and not from params.
    SMCP fresh;
    fresh.SyncXML(xnRead, false);
    fresh.SyncXML(xnOut, true);
  });

  // A partial document with one server, as a settings page writes it.
  SMCP partial;
  // Z shares neither name nor address with A, B and C. A merge that added entries would therefore
  // end with four names, while a replacing one ends with Z alone.
  partial.m_vServerConnections.push_back(Client(L"Z", L"z.example", L"", L"", false, TLP_ANY, true));
  CEasyXML xmlUpdate;
  CEasyXMLNode xnUpdate = rulestest::NewRoot(xmlUpdate);
  partial.SyncXML(xnUpdate, true);
  // The stored document goes first and the update second; the other way round, the three stored
  // servers would be the ones laid over Z.
  CEasyXML xmlMerged = rulestest::Merged(wsStored, DocText(xmlUpdate));
  SMCP merged;
  CEasyXMLNode xnMerged = xmlMerged.GetRoot();
  merged.SyncXML(xnMerged, false);
  EXPECT_EQ(Names(merged), std::vector<std::wstring>{L"Z"}) << N(DocText(xmlMerged));
}

TEST(ServerConnections, FindSingleConnectionMatch) {
  SMCP params;
  params.m_vServerConnections.push_back(Client(L"a", L"srv", L"User", L"pw", false, TLP_ANY, true));
  // This entry differs from the first in the case of the user name as well as in security,
  // protocol and enabling, so the index returned tells which of the two was matched.
  params.m_vServerConnections.push_back(Client(L"b", L"srv", L"user", L"pw", true, TLP_TCP, false));
  EXPECT_EQ(params.FindSingleConnectionMatch(L"srv", L"user", L"pw", true, TLP_TCP), 1);  // disabled too
  EXPECT_EQ(params.FindSingleConnectionMatch(L"srv", L"User", L"pw", false, TLP_ANY), 0);
  // From here on each call changes one field of the query that matched entry 0, and each change
  // alone is enough for -1. User name and password are compared with case, and a stored TLP_ANY
  // doesn't stand for every protocol, as the UDP query shows.
  EXPECT_EQ(params.FindSingleConnectionMatch(L"srv", L"USER", L"pw", false, TLP_ANY), -1);
  EXPECT_EQ(params.FindSingleConnectionMatch(L"srv", L"User", L"pw", true, TLP_ANY), -1);
  EXPECT_EQ(params.FindSingleConnectionMatch(L"srv", L"User", L"pw", false, TLP_UDP), -1);
  EXPECT_EQ(params.FindSingleConnectionMatch(L"srv", L"User", L"PW", false, TLP_ANY), -1);
  EXPECT_EQ(params.FindSingleConnectionMatch(L"other", L"User", L"pw", false, TLP_ANY), -1);
}

TEST(ServerConnections, IntegratingSingleConnections) {
  SMCP params;
  // The server address doubles as the name while no other entry uses that server. The new entry
  // starts disabled, so integrating it doesn't switch a connection on.
  params.IntegrateSingleConnectionParameters(L"S", L"u1", L"p1", false, TLP_ANY);
  ASSERT_EQ(params.m_vServerConnections.size(), 1u);
  EXPECT_EQ(params.m_vServerConnections[0].m_wsName, L"S");
  EXPECT_FALSE(params.m_vServerConnections[0].m_bEnable);

  // A second user on the same server makes the plain name ambiguous, so the entry already there is
  // renamed as well: "S" becomes "S (u1)" and the new one is appended as "S (u2)".
  params.IntegrateSingleConnectionParameters(L"S", L"u2", L"p2", true, TLP_TCP);
  EXPECT_EQ(Names(params), (std::vector<std::wstring>{L"S (u1)", L"S (u2)"}));
  EXPECT_TRUE(params.m_vServerConnections[1].m_bSecure);

  // The same account again: only its password, secure flag and protocol.
  params.IntegrateSingleConnectionParameters(L"S", L"u1", L"new", true, TLP_UDP);
  // Server and user identify the account. A changed password, secure flag or protocol therefore
  // updates entry 0 in place and adds no third entry.
  ASSERT_EQ(params.m_vServerConnections.size(), 2u);
  EXPECT_EQ(params.m_vServerConnections[0].m_wsPassword, L"new");
  EXPECT_TRUE(params.m_vServerConnections[0].m_bSecure);
  EXPECT_EQ(params.m_vServerConnections[0].m_eTransportProtocol, TLP_UDP);
  EXPECT_EQ(Names(params), (std::vector<std::wstring>{L"S (u1)", L"S (u2)"}));

  // Another server is not touched; an entry named by the user keeps its base.
  params.m_vServerConnections.push_back(Client(L"Home", L"H", L"u9", L"", false, TLP_ANY, true));
  // The base of the new name comes from the entry found for server H, not from the address: "Home
  // (u8)", not "H (u8)".
  params.IntegrateSingleConnectionParameters(L"H", L"u8", L"", false, TLP_ANY);
  EXPECT_EQ(Names(params), (std::vector<std::wstring>{L"S (u1)", L"S (u2)", L"Home (u9)", L"Home (u8)"}));

  SMCP other;
  other.IntegrateSingleConnectionParameters(L"S", L"u1", L"p1", false, TLP_ANY);
  // An empty user gets no suffix, so the name is "S" and not "S ()". The older entry is still
  // renamed, which keeps the two apart.
  other.IntegrateSingleConnectionParameters(L"S", L"", L"p", false, TLP_ANY);
  EXPECT_EQ(Names(other), (std::vector<std::wstring>{L"S (u1)", L"S"}));
}

TEST(SocialNetwork, DisabledRecordCarriesOnlyEnable) {
  SSocialNetwork1ConnectionParams social;
  // Filled although the record is disabled, to show that these values stay out of the XML.
  social.m_wsServerAddress = L"rtmp://social.example";
  social.m_wsDescription = L"desc";
  CEasyXML xml;
  CEasyXMLNode xnRoot = rulestest::NewRoot(xml);
  EXPECT_TRUE(social.SyncXML(xnRoot, true));
  std::wstring wsDoc = DocText(xml);
  EXPECT_NE(wsDoc.find(L"<vrx:SocialNetwork1 vrx:Enable=\"False\"/>"), std::wstring::npos) << N(wsDoc);

  // A disabled element leaves the other fields as they were.
  SSocialNetwork1ConnectionParams stored;
  stored.m_bEnable = true;
  stored.m_wsServerAddress = L"kept";
  stored.m_wsGroupID = L"g";
  CEasyXML xmlRead;
  CEasyXMLNode xnRead = rulestest::LoadBody(
      xmlRead, L"<vrx:SocialNetwork1 vrx:Enable=\"False\" vrx:ServerAddress=\"ignored\"/>");
  // Succeeds although only the enable flag is taken over; the address in the element is not looked
  // at once the flag reads False.
  EXPECT_TRUE(stored.SyncXML(xnRead, false));
  EXPECT_FALSE(stored.m_bEnable);
  EXPECT_EQ(stored.m_wsServerAddress, L"kept");
  EXPECT_EQ(stored.m_wsGroupID, L"g");
}

TEST(SocialNetwork, EnabledRecordRoundTrips) {
  SSocialNetwork1ConnectionParams social;
  // Without this the writing would stop at the enable flag and the fields below would never reach
  // the XML. The group ID stays unset for the check of empty texts.
  social.m_bEnable = true;
  social.m_bRecordChannel = true;
  social.m_eTransportProtocol = TLP_TCP;
  social.m_wsServerAddress = L"rtmp://social.example/live";
  social.m_wsChannelIdentifier = L"chan-1";
  social.m_wsName = L"Patrol";
  social.m_wsDescription = L"Line one & <two>";
  social.m_wsCategory = L"News";
  social.m_wsLocation = L"Harbour";
  std::wstring wsDoc = rulestest::ExpectRoundTrip(
      [&](CEasyXMLNode xnRoot) { EXPECT_TRUE(social.SyncXML(xnRoot, true)); },
      [](CEasyXMLNode xnRead, CEasyXMLNode xnOut) {
        SSocialNetwork1ConnectionParams fresh;
        EXPECT_TRUE(fresh.SyncXML(xnRead, false));
        fresh.SyncXML(xnOut, true);
      });
  EXPECT_NE(wsDoc.find(L"vrx:GroupID=\"\""), std::wstring::npos) << N(wsDoc);  // empty texts are written too
  // The description travels as a child element, not as an attribute, with its markup characters
  // escaped.
  EXPECT_NE(wsDoc.find(L"<vrx:Description>Line one &amp; &lt;two&gt;</vrx:Description>"), std::wstring::npos);
}

}  // namespace

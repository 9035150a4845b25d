// The whois lookups: the reply parsing (fields, referral rule, mail
// domains), the country table, the answers that need no query, and whole
// lookups over real connections to whois servers of the test's own on
// loopback addresses: referrals followed or refused, a long reply, a server
// that never closes, too many referrals, silence, and one entry per
// address.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "admin/AddressInformation.h"
#include "support/admin/whois_test_support.h"
#include "support/test_tools.h"

namespace {

using Entry = CAddressInformationEntry;

TEST(WhoisReplies, FieldValuesAreFoundAtTheStartOrAfterALineEnd) {
  struct SCase {
    const char* szReply;
    const char* szField;
    bool bFound;
    const char* szValue;
  };
  const SCase kCases[] = {
      {"refer: whois.ripe.net\n\nsource: IANA\n", "refer", true, "whois.ripe.net"},
      {"% IANA\r\nrefer:   whois.arin.net  \r\n", "refer", true, "whois.arin.net"},
      {"xrefer: a\n", "refer", false, ""},
      {"Refer: a\n", "refer", false, ""},  // names keep their letter case
      {"a: 1\nOrgName:\tExample Org\t\r\nOrgId: X", "OrgName", true, "Example Org"},
      {"country: de", "country", true, "de"},  // no line end at all
      {"netname:\n", "netname", true, ""},
      {"", "refer", false, ""},
  };
  for (const SCase& c : kCases) {
    std::string sValue;
    EXPECT_EQ(Entry::FindTextFieldValue(c.szReply, static_cast<int>(strlen(c.szReply)), c.szField, sValue), c.bFound)
        << c.szReply;
    if (c.bFound) {
      EXPECT_EQ(sValue, c.szValue) << c.szReply;
    }
  }
}

TEST(WhoisReplies, OnlyAPlainHostNameIsAReferral) {
  struct SCase {
    const char* szReply;
    bool bReferral;
    const char* szServer;
  };
  const std::string sLong = "refer: " + std::string(254, 'a') + "\n";
  const std::string sLongest = "refer: " + std::string(253, 'a') + "\n";
  const SCase kCases[] = {
      {"refer: whois.ripe.net\n", true, "whois.ripe.net"},
      {"ReferralServer: whois://whois.arin.net\n", true, "whois.arin.net"},
      {"ReferralServer: whois://x\nrefer: other\n", true, "x"},  // first field name wins
      {"whois: whois.apnic.net\n", true, "whois.apnic.net"},
      {"ReferralServer: rwhois://rwhois.example.net:4321\n", false, ""},
      {"ReferralServer: http://example.net/whois\n", false, ""},
      {"refer: 192.0.2.1:43\n", false, ""},
      {"refer: whois://\n", false, ""},  // 8 characters: not cut, and no host name
      {"refer: evil.example\r\n\r\n", true, "evil.example"},
      {"refer: two words\n", false, ""},
      {"refer:\n", false, ""},
      {"netname: X\n", false, ""},
      {sLong.c_str(), false, ""},
      {sLongest.c_str(), true, nullptr},
  };
  for (const SCase& c : kCases) {
    std::string sServer = "unchanged";
    EXPECT_EQ(Entry::FindReferral(c.szReply, static_cast<int>(strlen(c.szReply)), sServer), c.bReferral) << c.szReply;
    if (c.bReferral && c.szServer) {
      EXPECT_EQ(sServer, c.szServer);
    } else if (!c.bReferral) {
      EXPECT_EQ(sServer, "unchanged");
    }
  }
}

TEST(WhoisReplies, OrganisationFromTheFieldsInOrderAndCountryEvenWithout) {
  struct SCase {
    const char* szReply;
    bool bDone;
    const char* szOrganisation;
    const char* szCountry;
  };
  const SCase kCases[] = {
      {"NetName: NET-1\nOrgName: Big Org\nabuse: noc@mail.example.com\nCountry: US\n", true, "Big Org", "US"},
      {"NetName: NET-1\nabuse: noc@mail.example.com\nCountry: US\n", true, "mail", "US"},
      {"netname: EXAMPLE-NET\ncountry: fr\nCountry: XX\n", true, "EXAMPLE-NET", "fr"},
      {"e-mail: a@@b.c\n", true, "b", ""},
      {"e-mail: a@.x @ y. z@host\n", false, "", ""},
      {"e-mail: 'x@dom'.x\ncountry: nl\n", false, "", "nl"},
      {"nothing here\n", false, "", ""},
  };
  for (const SCase& c : kCases) {
    std::string sOrganisation, sCountry;
    EXPECT_EQ(Entry::ParseFinalReply(c.szReply, static_cast<int>(strlen(c.szReply)), sOrganisation, sCountry), c.bDone)
        << c.szReply;
    EXPECT_EQ(sOrganisation, c.szOrganisation) << c.szReply;
    EXPECT_EQ(sCountry, c.szCountry) << c.szReply;
  }
}

TEST(WhoisCountries, TheTableFollowsTheStandardsList) {
  EXPECT_STREQ(g_CountryTable[0].szCode, "AF");
  EXPECT_STREQ(g_CountryTable[0].szName, "Afghanistan");
  EXPECT_STREQ(g_CountryTable[1].szName, "\xC3\x85land Islands");
  EXPECT_STREQ(g_CountryTable[248].szCode, "ZW");
  std::set<std::string> setCodes;
  for (const SCountryRow& row : g_CountryTable) {
    EXPECT_EQ(strlen(row.szCode), 2u);
    setCodes.insert(row.szCode);
  }
  EXPECT_EQ(setCodes.size(), 249u);
  EXPECT_STREQ(FindCountryName("DE"), "Germany");
  EXPECT_EQ(FindCountryName("de"), nullptr);
  EXPECT_EQ(FindCountryName("XX"), nullptr);
}


TEST(WhoisMap, FixedAnswersNeedNoQuery) {
  CStickyPtr<CAddressInformationMap> pMap = vrxtest::NewWhoisMap(nullptr, "whois.invalid");
  EXPECT_EQ(pMap->GetFirstServer(), "whois.invalid");
  EXPECT_STREQ(CAddressInformationMap::kDefaultFirstServer, "whois.iana.org");
  struct SCase {
    const char* szAddress;
    const char* szOrganisation;
    const char* szCountry;
  };
  const SCase kCases[] = {{"", "None", "None"},
                          {"127.0.0.1", "Local Host", "Local"},
                          {"10.1.2.3", "Local", "Local"},
                          {"192.168.0.5", "Local", "Local"}};
  for (const SCase& c : kCases) {
    std::string sOrganisation, sCountry;
    EXPECT_EQ(pMap->LookupAddress(c.szAddress, 0, sOrganisation, sCountry), IAddressInformation::LookupDone);
    EXPECT_EQ(sOrganisation, c.szOrganisation);
    EXPECT_EQ(sCountry, c.szCountry);
  }
  EXPECT_EQ(pMap->GetCount(), 0);
  // These are asked about: without a provider they fail, the texts untouched.
  for (const char* szAddress : {"172.16.0.1", "10.", "192.168.", "127.0.0.2"}) {
    std::string sOrganisation = "x", sCountry = "y";
    EXPECT_EQ(pMap->LookupAddress(szAddress, 5000, sOrganisation, sCountry), IAddressInformation::LookupFailed)
        << szAddress;
    EXPECT_EQ(sOrganisation, "x");
    EXPECT_EQ(sCountry, "y");
  }
  EXPECT_EQ(pMap->GetCount(), 4);
  EXPECT_TRUE(pMap->EraseAddress("10."));
  EXPECT_FALSE(pMap->EraseAddress("10."));
  EXPECT_EQ(pMap->GetCount(), 3);
}

// ---- Over real connections -----------------------------------------------------------------------

class WhoisLookups : public ::testing::Test {
 protected:
  // Starts a server at host number i of this program's block.
  vrxtest::CWhoisServer& Server(int iHost, const std::string& sReply, bool bNeverClose = false) {
    m_vServers.emplace_back(new vrxtest::CWhoisServer());
    if (!m_vServers.back()->Start(vrxtest::WhoisAddress(iHost), sReply, bNeverClose)) m_bFailed = true;
    return *m_vServers.back();
  }
  std::string Host(int iHost) { return vrxtest::WhoisAddress(iHost); }
  // One lookup to its end from the first server at host 1.
  IAddressInformation::ELookupState Lookup(const std::string& sAddress, std::string& sOrganisation,
                                           std::string& sCountry, CAddressInformationEntry::SWaits waits = {}) {
    CStickyPtr<CAddressInformationMap> pMap = vrxtest::NewWhoisMap(&m_network, Host(1));
    pMap->SetWaits(waits);
    (void)pMap->LookupAddress(sAddress, 0, sOrganisation, sCountry);
    return pMap->LookupAddress(sAddress, 120000, sOrganisation, sCountry);
  }

  vrxtest::CWhoisNetwork m_network;
  std::vector<std::unique_ptr<vrxtest::CWhoisServer>> m_vServers;
  bool m_bFailed = false;
};

TEST_F(WhoisLookups, ReferralsAreFollowedToTheFinalReply) {
  Server(1, "refer: " + Host(2) + "\n\ninetnum: 203.0.0.0\nsource: IANA\n");
  Server(2, "% regional\nReferralServer: whois://" + Host(3) + "\n");
  vrxtest::CWhoisServer& final = Server(3, "inetnum: 203.0.113.0\nnetname: TEST-NET-3\ncountry: au\n");
  ASSERT_FALSE(m_bFailed) << "port 43 of " << Host(1) << " could not be had";
  std::string sOrganisation, sCountry;
  EXPECT_EQ(Lookup("203.0.113.7", sOrganisation, sCountry), IAddressInformation::LookupDone);
  EXPECT_EQ(sOrganisation, "TEST-NET-3");
  EXPECT_EQ(sCountry, "Australia");  // lower-case code, English name
  EXPECT_EQ(final.LastQuestion(), "203.0.113.7\r\n");
  for (auto& pServer : m_vServers) EXPECT_EQ(pServer->Questions(), 1);
}

TEST_F(WhoisLookups, ATableOfServers) {
  struct SCase {
    const char* szName;
    std::string sFirst, sSecond;
    bool bSecondNeverCloses;
    IAddressInformation::ELookupState eState;
    const char* szOrganisation;
    const char* szCountry;
  };
  const std::string sBig = "OrgName: Long Reply Org\nCountry: ZZ\n" + std::string(200000, '#') + "\nOrgName: late\n";
  const SCase kCases[] = {
      {"rwhois referral is final", "OrgName: First Org\nCountry: CA\nReferralServer: rwhois://" + Host(2) + ":4321\n",
       "", false, IAddressInformation::LookupDone, "First Org", "Canada"},
      {"over 64 KiB: the first 65536 bytes count", "refer: " + Host(2) + "\n", sBig, false,
       IAddressInformation::LookupDone, "Long Reply Org", "ZZ"},
      {"a server that never closes", "refer: " + Host(2) + "\n", "netname: OPEN-NET\ncountry: nl\n", true,
       IAddressInformation::LookupDone, "OPEN-NET", "Netherlands"},
      {"silence", "refer: " + Host(2) + "\n", "", false, IAddressInformation::LookupFailed, "", ""},
      {"a country but no organisation", "country: DE\n", "", false, IAddressInformation::LookupFailed, "", ""},
      {"a referral to nowhere", "refer: " + Host(9) + "\n", "", false, IAddressInformation::LookupFailed, "", ""},
  };
  int iCase = 0;
  for (const SCase& c : kCases) {
    m_vServers.clear();
    Server(1, c.sFirst);
    if (!c.sSecond.empty()) Server(2, c.sSecond, c.bSecondNeverCloses);
    ASSERT_FALSE(m_bFailed) << c.szName;
    std::string sOrganisation, sCountry;
    CAddressInformationEntry::SWaits waits;
    waits.ulClose = 1500;  // the never-closing server's bytes count after this
    EXPECT_EQ(Lookup("198.51.100." + std::to_string(++iCase), sOrganisation, sCountry, waits), c.eState) << c.szName;
    EXPECT_EQ(sOrganisation, c.szOrganisation) << c.szName;
    EXPECT_EQ(sCountry, c.szCountry) << c.szName;
  }
}

TEST_F(WhoisLookups, ElevenReferralsFailAfterTenQueries) {
  // Each server refers to the next: ten are asked, the tenth still refers.
  for (int i = 1; i <= 11; ++i) Server(i, "refer: " + Host(i + 1) + "\n");
  vrxtest::CWhoisServer& last = Server(12, "OrgName: Never Reached\n");
  ASSERT_FALSE(m_bFailed);
  std::string sOrganisation, sCountry;
  EXPECT_EQ(Lookup("192.0.2.10", sOrganisation, sCountry), IAddressInformation::LookupFailed);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m_vServers[static_cast<size_t>(i)]->Questions(), 1) << i;
  EXPECT_EQ(m_vServers[10]->Questions(), 0);
  EXPECT_EQ(last.Questions(), 0);
}

TEST_F(WhoisLookups, TwoLookupsOfOneAddressShareOneEntry) {
  vrxtest::CWhoisServer& server = Server(1, "OrgName: Shared\ncountry: se\n");
  ASSERT_FALSE(m_bFailed);
  CStickyPtr<CAddressInformationMap> pMap = vrxtest::NewWhoisMap(&m_network, Host(1));
  server.Hold(true);
  std::string sOrganisation, sCountry;
  const IAddressInformation::ELookupState eFirst = pMap->LookupAddress("192.0.2.20", 0, sOrganisation, sCountry);
  EXPECT_EQ(eFirst, IAddressInformation::LookupPending);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return server.Questions() == 1; }, 60));
  // While the first runs, a second lookup joins its entry and thread.
  EXPECT_EQ(pMap->LookupAddress("192.0.2.20", 0, sOrganisation, sCountry), IAddressInformation::LookupPending);
  EXPECT_EQ(vrxtest::LookupThreads(), 1);
  server.Hold(false);
  EXPECT_EQ(pMap->LookupAddress("192.0.2.20", 120000, sOrganisation, sCountry), IAddressInformation::LookupDone);
  EXPECT_EQ(sOrganisation, "Shared");
  EXPECT_EQ(sCountry, "Sweden");
  EXPECT_EQ(pMap->GetCount(), 1);
  EXPECT_EQ(server.Questions(), 1);
  // A finished entry is not asked again while it stays in the map.
  EXPECT_EQ(pMap->LookupAddress("192.0.2.20", 0, sOrganisation, sCountry), IAddressInformation::LookupDone);
  EXPECT_EQ(server.Questions(), 1);
  // Forgotten, the address is asked about anew.
  EXPECT_TRUE(pMap->EraseAddress("192.0.2.20"));
  EXPECT_EQ(pMap->LookupAddress("192.0.2.20", 120000, sOrganisation, sCountry), IAddressInformation::LookupDone);
  EXPECT_EQ(server.Questions(), 2);
}

TEST_F(WhoisLookups, EachInterfaceIsTriedAndTheConnectedOneKept) {
  vrxtest::CWhoisServer& server = Server(1, "OrgName: Via Loopback\n");
  ASSERT_FALSE(m_bFailed);
  // The first row's address is not this machine's: its bind fails.
  vrxtest::CFixedInterfaces interfaces({{L"lo", "192.0.2.99", NIT_Ethernet, 1}, {L"lo", "127.0.0.1", NIT_LocalHost, 2}});
  vrxtest::CWhoisNetwork network(&interfaces);
  CStickyPtr<CAddressInformationMap> pMap = vrxtest::NewWhoisMap(&network, Host(1));
  std::string sOrganisation, sCountry;
  (void)pMap->LookupAddress("192.0.2.30", 0, sOrganisation, sCountry);
  EXPECT_EQ(pMap->LookupAddress("192.0.2.30", 120000, sOrganisation, sCountry), IAddressInformation::LookupDone);
  EXPECT_EQ(sOrganisation, "Via Loopback");
  EXPECT_EQ(server.Questions(), 1);
  // No interface at all: nothing is asked.
  vrxtest::CFixedInterfaces none({});
  vrxtest::CWhoisNetwork isolated(&none);
  CStickyPtr<CAddressInformationMap> pIsolated = vrxtest::NewWhoisMap(&isolated, Host(1));
  (void)pIsolated->LookupAddress("192.0.2.31", 0, sOrganisation, sCountry);
  EXPECT_EQ(pIsolated->LookupAddress("192.0.2.31", 120000, sOrganisation, sCountry), IAddressInformation::LookupFailed);
  EXPECT_EQ(server.Questions(), 1);
}

}  // namespace

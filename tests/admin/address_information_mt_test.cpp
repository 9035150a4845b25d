// The whois map from several threads: lookups and forgetting of the same
// addresses from hub-like threads while a page-like thread reads, and
// lookups whose threads end while the map is cleared and released.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "admin/AddressInformation.h"
#include "support/admin/whois_test_support.h"
#include "support/test_tools.h"

namespace {


TEST(WhoisMapThreads, LookupsAndErasuresWhileThePageReads) {
  vrxtest::CWhoisServer server;
  ASSERT_TRUE(server.Start(vrxtest::WhoisAddress(40), "OrgName: Busy Org\ncountry: it\n"));
  vrxtest::CWhoisNetwork network;
  CStickyPtr<CAddressInformationMap> pMap = vrxtest::NewWhoisMap(&network, vrxtest::WhoisAddress(40));
  std::atomic<int> iDone{0};
  std::vector<std::thread> vThreads;
  for (int t = 0; t < 3; ++t) {
    vThreads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string sAddress = "198.18.0." + std::to_string((i + t) % 5 + 1);
        std::string sOrganisation, sCountry;
        if (pMap->LookupAddress(sAddress, 2, sOrganisation, sCountry) == IAddressInformation::LookupDone) {
          EXPECT_EQ(sOrganisation, "Busy Org");
          EXPECT_EQ(sCountry, "Italy");
          ++iDone;
        }
        if (i % 3 == t) (void)pMap->EraseAddress(sAddress);
      }
    });
  }
  // The page: no wait, whatever is known.
  vThreads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      for (int a = 1; a <= 5; ++a) {
        std::string sOrganisation, sCountry;
        (void)pMap->LookupAddress("198.18.0." + std::to_string(a), 0, sOrganisation, sCountry);
      }
    }
  });
  for (std::thread& thread : vThreads) thread.join();
  // Every address still known ends done.
  for (int a = 1; a <= 5; ++a) {
    std::string sOrganisation, sCountry;
    EXPECT_EQ(pMap->LookupAddress("198.18.0." + std::to_string(a), 120000, sOrganisation, sCountry),
              IAddressInformation::LookupDone);
  }
  EXPECT_LE(pMap->GetCount(), 5);
  EXPECT_TRUE(vrxtest::WaitUntil([] { return vrxtest::LookupThreads() == 0; }, 60));
}

TEST(WhoisMapThreads, LookupsEndAfterTheMapIsClearedAndGone) {
  vrxtest::CWhoisServer server;
  ASSERT_TRUE(server.Start(vrxtest::WhoisAddress(41), "OrgName: Late Org\n"));
  server.Hold(true);
  vrxtest::CWhoisNetwork network;
  {
    CStickyPtr<CAddressInformationMap> pMap = vrxtest::NewWhoisMap(&network, vrxtest::WhoisAddress(41));
    std::string sOrganisation, sCountry;
    for (int a = 1; a <= 4; ++a)
      (void)pMap->LookupAddress("198.18.1." + std::to_string(a), 0, sOrganisation, sCountry);
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return server.Questions() >= 1; }, 60));
    pMap->Clear();
    EXPECT_EQ(pMap->GetCount(), 0);
  }
  // The entries' threads still hold their own references and end normally.
  server.Hold(false);
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return server.Questions() == 4; }, 60));
  EXPECT_TRUE(vrxtest::WaitUntil([] { return vrxtest::LookupThreads() == 0; }, 60));
}

}  // namespace

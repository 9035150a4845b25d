// File publishing between two hubs over 127.0.0.1: the unit (hub A) asks
// hub B to publish its bytes; B stores them in its downloads area, each
// publication of one name in a file of its own, sha256-equal to what A
// sent. B asking A to publish in the unit's name is refused with result 4
// (B's connection does not carry that device) and stores nothing. The
// unit's own file, with no address of its own but loopback, goes through
// its server B and the link comes back; a hub's own lookups give 104, 107
// or a file stored on its own address.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/distribution/hub_transfer_fixture.h"

namespace {

using vrxtest::HubFileTransfer;

class CResultCallback : public IFilePublisherCB {
 public:
  void FilePublished(void*, const std::wstring& wsLink) override { m_vResults.push_back("published " + vrxtest::Narrow(wsLink)); }
  void FileNotPublished(void*, int iError) override { m_vResults.push_back("error " + std::to_string(iError)); }
  std::vector<std::string> m_vResults;
};

class FilePublishingPeers : public HubFileTransfer {
 protected:
  // B keeps its downloads in the same folder as A: only B stores here.
  IHubServicesFactory* ReceivingHubServices() override { return &m_receivingBelow; }
  vrxtest::CTransferServices m_receivingBelow;

  std::string DownloadsRoot() const { return mu::UnitPath(std::string("/media/sda1/vrx/Recordings")); }

  // Published files: below the downloads root, in a device folder.
  std::vector<std::string> Published() const {
    std::vector<std::string> v;
    std::error_code error;
    const std::string sFolder = DownloadsRoot() + "/Device " + std::to_string(vrxtest::kUnitDevice);
    if (!std::filesystem::exists(sFolder, error)) return v;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sFolder))
      if (entry.is_regular_file()) v.push_back(entry.path().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  CMessagingConnnectionContext* UnitToB(CStickyScope& scope) {
    for (int i = 0; i <= 1000; ++i)
      if (CMessagingConnnectionContext* p = m_unit.hub->GetContextByIndex(i, scope)) return p;
    return nullptr;
  }

  static SMaintenanceMessage Request(const std::string& sBytes, int iToken) {
    SMaintenanceMessage message;
    message.m_eType = MNT_PUBLISH_FILE;
    message.m_iReceiveToken = iToken;
    message.m_wsAddress = L"127.0.0.1";
    message.m_wsFileName = L"snap.jpg";
    message.m_iDeviceID = vrxtest::kUnitDevice;
    message.m_pAttachedData = const_cast<char*>(sBytes.data());
    message.m_iDataSize = static_cast<int>(sBytes.size());
    return message;
  }
};

TEST_F(FilePublishingPeers, UnitPublicationsAreStoredByThePeerEachInItsOwnFile) {
  const std::string sFirst = vrxtest::TransferBytes(70000, 1);
  const std::string sSecond = vrxtest::TransferBytes(1001, 2);
  std::error_code error;
  std::filesystem::remove_all(DownloadsRoot() + "/Device " + std::to_string(vrxtest::kUnitDevice), error);
  CStickyScope scope;
  CMessagingConnnectionContext* pToB = UnitToB(scope);
  ASSERT_NE(pToB, nullptr);
  SMaintenanceMessage first = Request(sFirst, 1);
  SMaintenanceMessage second = Request(sSecond, 2);
  ASSERT_TRUE(pToB->SendMessage(first, 4));
  ASSERT_TRUE(pToB->SendMessage(second, 4));
  ASSERT_TRUE(Pump([&] { return Published().size() == 2; })) << Logs();

  // Both kept, whichever second each was stored in; the bytes are A's.
  std::vector<std::string> vDigests;
  for (const std::string& sPath : Published()) {
    EXPECT_NE(sPath.find("_snap"), std::string::npos) << sPath;
    vDigests.push_back(vrxtest::Sha256File(sPath));
  }
  const std::string sFirstCopy = m_temp.File("first"), sSecondCopy = m_temp.File("second");
  ASSERT_TRUE(vrxtest::WriteFile(sFirstCopy, sFirst));
  ASSERT_TRUE(vrxtest::WriteFile(sSecondCopy, sSecond));
  std::sort(vDigests.begin(), vDigests.end());
  std::vector<std::string> vExpected{vrxtest::Sha256File(sFirstCopy), vrxtest::Sha256File(sSecondCopy)};
  std::sort(vExpected.begin(), vExpected.end());
  EXPECT_EQ(vDigests, vExpected);
}

TEST_F(FilePublishingPeers, PeerPublishingInTheUnitsNameIsRefused) {
  CRemoteFilePublishersMap* pPublishers = m_pB->services.m_pPublishers.Get();
  ASSERT_NE(pPublishers, nullptr);
  const std::vector<std::string> vBefore = Published();
  CStickyScope scope;
  CMessagingConnnectionContext* pToUnit = m_pB->UnitContext(scope);
  ASSERT_NE(pToUnit, nullptr);
  CResultCallback callback;
  CRemoteFilePublisher* pWaiting = pPublishers->CreateRemoteFilePublisher(&callback, nullptr);
  pWaiting->SetMessagingContext(pToUnit);
  const std::string sBytes = "not the unit's picture";
  SMaintenanceMessage request = Request(sBytes, pWaiting->GetID());
  ASSERT_TRUE(pToUnit->SendMessage(request, 4));
  ASSERT_TRUE(Pump([&] { return !callback.m_vResults.empty(); })) << Logs();
  EXPECT_EQ(callback.m_vResults, std::vector<std::string>{"error 4"});
  EXPECT_EQ(Published(), vBefore);
}

TEST_F(FilePublishingPeers, UnitsOwnFileGoesThroughItsServerAndTheLinkComesBack) {
  std::error_code error;
  std::filesystem::remove_all(DownloadsRoot() + "/Device " + std::to_string(vrxtest::kUnitDevice), error);
  const std::string sBytes = vrxtest::TransferBytes(4321, 9);
  CResultCallback callback;
  // A serves on loopback only: its server is the way.
  ASSERT_TRUE(m_unit.hub->PublishFile(vrxtest::kUnitDevice, L"shot.jpg", sBytes.data(),
                                      static_cast<int>(sBytes.size()), &callback, nullptr));
  ASSERT_TRUE(Pump([&] { return !callback.m_vResults.empty(); })) << Logs();
  ASSERT_EQ(Published().size(), 1u);
  const std::string sStored = Published()[0];
  const std::string sFolder = DownloadsRoot() + "/";
  ASSERT_EQ(sStored.rfind(sFolder, 0), 0u);
  // The link names B as A reached it and the file B stored, blanks as '+'.
  std::string sRelative = sStored.substr(sFolder.size());
  for (char& c : sRelative)
    if (c == ' ') c = '+';
  EXPECT_EQ(callback.m_vResults, std::vector<std::string>{"published http://127.0.0.1:12654/Downloads/" + sRelative});
  const std::string sCopy = m_temp.File("shot");
  ASSERT_TRUE(vrxtest::WriteFile(sCopy, sBytes));
  EXPECT_EQ(vrxtest::Sha256File(sStored), vrxtest::Sha256File(sCopy));
  EXPECT_EQ(m_unit.hub.Logger().Count("Publishing File"), 1) << Logs();
}

TEST(FilePublishingLookups, AHubsOwnFileIsStoredOnItsAddressElseFailsWith104Or107) {
  struct SCase {
    const char* szName;
    bool bServing;
    std::vector<std::string> vAddresses;
    std::string sExpected;  // the callback's word; a link's start
  };
  const SCase vCases[] = {
      {"no serving provider", false, {"10.20.30.40"}, "error 104"},
      {"serving on loopback only", true, {"127.0.0.1"}, "error 107"},
      {"serving with an address", true, {"127.0.0.1", "10.20.30.40"},
       "published http://10.20.30.40:12654/Downloads/Device+5/"},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    vrxtest::CTransferServices below;
    CDistributionServices services(&below);
    vrxtest::CAddressedProvider provider(c.vAddresses);
    vrxtest::CTestHubInstance hub(nullptr, &services);
    if (c.bServing) {
      ASSERT_TRUE(hub->StartServer(&provider, "127.0.0.1", vrxtest::FreeTcpPort(), vrxtest::FreeTcpPort()));
    }
    const std::string sFolder = mu::UnitPath(std::string("/media/sda1/vrx/Recordings/Device 5"));
    std::error_code error;
    std::filesystem::remove_all(sFolder, error);
    CResultCallback callback;
    EXPECT_EQ(hub->PublishFile(5, L"own.jpg", "jpeg", 4, &callback, nullptr), c.bServing && c.vAddresses.size() > 1);
    ASSERT_EQ(callback.m_vResults.size(), 1u);
    EXPECT_EQ(callback.m_vResults[0].rfind(c.sExpected, 0), 0u) << callback.m_vResults[0];
    size_t nFiles = 0;
    if (std::filesystem::exists(sFolder, error)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(sFolder)) nFiles += entry.is_regular_file();
    }
    EXPECT_EQ(nFiles, c.sExpected.rfind("published", 0) == 0 ? 1u : 0u);
    hub->DisconnectEverything();
  }
}

}  // namespace

// The capture device's SMS image as the unit makes it: SendSMSFile hands
// the bytes to the hub's file publishers, which store them on the unit's
// own address; the link goes by SMS to the image targets only. Before the
// device is prepared there is no notifier and nothing is published.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "distribution/DistributionServices.h"
#include "support/device/test_board.h"
#include "support/distribution/hub_transfer_fixture.h"

namespace {

constexpr int kDevice = 31;

std::string ReadAll(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SMSFilePublishing, ImageLinkGoesToTheImageTargetsAndNamesTheStoredBytes) {
  vrxtest::CTransferServices below;
  CDistributionServices services(&below);
  vrxtest::CAddressedProvider provider({"127.0.0.1", "10.20.30.40"});
  vrxtest::CTestBoardHub rig(kDevice, nullptr, &services);
  ASSERT_TRUE(rig.Hub()->StartServer(&provider, "127.0.0.1", vrxtest::FreeTcpPort(), vrxtest::FreeTcpPort()));
  const std::string sFolder = mu::UnitPath(std::string("/media/sda1/vrx/Recordings/Device ")) + std::to_string(kDevice);
  std::error_code error;
  std::filesystem::remove_all(sFolder, error);
  const std::string sJpeg = std::string("\xff\xd8\xff\xe0", 4) + vrxtest::TransferBytes(3000, 5) + "\xff\xd9";

  EXPECT_FALSE(rig.Board().SendSMSFile(L"Image31.jpg", sJpeg.data(), static_cast<int>(sJpeg.size())));
  EXPECT_FALSE(std::filesystem::exists(sFolder, error));

  rig.Board().PrepareDevice();
  rig.Board().ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_vPhoneTargets = {{L"Desk", L"+111", false}, {L"Boss", L"+222", true}, {L"Van", L"+333", true}};
  });
  ASSERT_TRUE(rig.Board().SendSMSFile(L"Image31.jpg", sJpeg.data(), static_cast<int>(sJpeg.size())));

  std::vector<std::pair<std::wstring, std::wstring>> vQueued;
  std::wstring wsNumber, wsText;
  EPhoneNumberType eType = PNT_FROM_NUMBER;
  while (rig.Board().GetNextSMSMessageToSend(wsNumber, eType, wsText)) vQueued.emplace_back(wsNumber, wsText);
  ASSERT_EQ(vQueued.size(), 2u);
  EXPECT_EQ(vQueued[0].first, L"+222");
  EXPECT_EQ(vQueued[1].first, L"+333");
  EXPECT_EQ(vQueued[0].second, vQueued[1].second);

  // The link is this unit's address and the file that holds the bytes.
  const std::string sLink = vrxtest::Narrow(vQueued[0].second);
  const std::string sStart = "http://10.20.30.40:12654/Downloads/Device+" + std::to_string(kDevice) + "/";
  ASSERT_EQ(sLink.rfind(sStart, 0), 0u) << sLink;
  std::string sRelative = sLink.substr(sStart.size());
  for (char& c : sRelative)
    if (c == '+') c = ' ';
  EXPECT_NE(sRelative.find("_Image31.jpg"), std::string::npos) << sLink;
  EXPECT_EQ(ReadAll(sFolder + "/" + sRelative), sJpeg);
  rig.Hub()->DisconnectEverything();
}

}  // namespace

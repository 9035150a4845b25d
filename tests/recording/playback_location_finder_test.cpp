// The playback location finder over a recording folder: the logs it opens
// and their order, lookups across them, repeats within a second, a link
// planted among the logs or as the folder, and preparing again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "recording/PlaybackLocationFinder.h"
#include "support/temp_root.h"

namespace {

std::wstring W(const std::string& s) {
  std::wstring ws;
  mu::ConvertString(s.c_str(), static_cast<int>(s.size()), ws);
  return ws;
}

class PlaybackLocationFinderTest : public ::testing::Test {
 protected:
  static constexpr uint64_t t0 = 1800000000ULL;

  void SetUp() override {
    const char* szZone = std::getenv("TZ");
    m_bHadZone = szZone != nullptr;
    if (szZone) m_sZone = szZone;
    setenv("TZ", "UTC", 1);
    tzset();
    m_sFolder = m_Root.Path() + "/2027/01 January/15";
    std::filesystem::create_directories(m_sFolder);
    // Each file knows device 5 at another time; the latitude names the file.
    Write("ServerLocations.txt", {{t0 + 100, 5, 1.0}});
    Write("DeviceLocations_5.txt", {{t0 + 200, 5, 2.0}});
    Write("DeviceLocations_6.txt", {{t0 + 50, 5, 9.0}});
    Write("LocationsLog_2027_01_16.txt", {{t0 + 400, 5, 4.0}});
    Write("LocationsLog_2027_01_15.txt", {{t0 + 300, 5, 3.0}, {t0 + 301, 7, 7.0}});
    Write("Other.txt", {{t0 + 10, 5, 8.0}});
  }
  void TearDown() override {
    if (m_bHadZone) setenv("TZ", m_sZone.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

  struct SLine {
    uint64_t t;
    int iDevice;
    double dLatitude;
  };
  void Write(const std::string& sName, const std::vector<SLine>& vLines) {
    FILE* p = std::fopen((m_sFolder + "/" + sName).c_str(), "wb");
    ASSERT_TRUE(p);
    for (const SLine& line : vLines) {
      SLocationHistoricalEntry entry;
      entry.m_ullTime = line.t;
      entry.m_Location.m_iDeviceID = line.iDevice;
      entry.m_Location.m_iFlags = SLocationPacket::LPF_POSITION;
      entry.m_Location.m_dLatitude = line.dLatitude;
      std::fputs(CLocationsHistory::FormatLogLine(entry).c_str(), p);
    }
    std::fclose(p);
  }
  void Prepare(CPlaybackLocationFinder& finder) {
    finder.SetDeviceID(5);
    finder.SetDirectory(W(m_Root.Path()), L"2027/01 January/15");
    ASSERT_TRUE(finder.Prepare());
  }

  vrxtest::TempDir m_Root;
  std::string m_sFolder;
  bool m_bHadZone = false;
  std::string m_sZone;
};

TEST_F(PlaybackLocationFinderTest, LogsAreSearchedInTheirOrder) {
  CPlaybackLocationFinder finder;
  Prepare(finder);
  const std::vector<std::wstring> vExpected = {L"ServerLocations.txt", L"DeviceLocations_5.txt",
                                               L"LocationsLog_2027_01_15.txt", L"LocationsLog_2027_01_16.txt"};
  EXPECT_EQ(finder.GetResources().GetFileNames(), vExpected);

  struct SCase {
    uint64_t t;
    bool bFound;
    double dLatitude;
  };
  // The server file answers first once its fix is passed; a time before
  // every fix of the device has no location.
  const SCase kCases[] = {
      {t0 + 20, false, 0}, {t0 + 150, true, 1.0}, {t0 + 150, false, 0}, {t0 + 160, false, 0},
  };
  for (const SCase& c : kCases) {
    SLocationPlaybackPacket packet;
    EXPECT_EQ(finder.FindNewLocation(c.t, packet), c.bFound) << c.t;
    if (c.bFound) {
      EXPECT_EQ(packet.m_iDeviceID, 5);
      EXPECT_EQ(packet.m_dLatitude, c.dLatitude);
    }
  }
}

TEST_F(PlaybackLocationFinderTest, LaterFilesAnswerWhereTheEarlierHaveNothing) {
  // Without the server's and the device's files the daily logs answer, in
  // name order.
  std::filesystem::remove(m_sFolder + "/ServerLocations.txt");
  std::filesystem::remove(m_sFolder + "/DeviceLocations_5.txt");
  CPlaybackLocationFinder finder;
  Prepare(finder);
  SLocationPlaybackPacket packet;
  EXPECT_FALSE(finder.FindNewLocation(t0 + 299, packet));
  ASSERT_TRUE(finder.FindNewLocation(t0 + 350, packet));
  EXPECT_EQ(packet.m_dLatitude, 3.0);
  EXPECT_FALSE(finder.FindNewLocation(t0 + 350, packet));  // the same second: nothing new
}

TEST_F(PlaybackLocationFinderTest, PreparingAgainKeepsOneHistoryPerLog) {
  CPlaybackLocationFinder finder;
  for (int i = 0; i < 3; ++i) Prepare(finder);
  EXPECT_EQ(finder.GetResources().GetNumberOfFiles(), 4u);
  finder.Close();
  SLocationPlaybackPacket packet;
  EXPECT_FALSE(finder.FindNewLocation(t0 + 150, packet));  // closed files answer nothing
}

TEST_F(PlaybackLocationFinderTest, LinksAreNotFollowed) {
  vrxtest::TempDir outside;
  {
    FILE* p = std::fopen((outside.Path() + "/LocationsLog_2027_01_14.txt").c_str(), "wb");
    ASSERT_TRUE(p);
    std::fputs("2027/01/15 08:00:00 vrx:DeviceID=5 vrx:Latitude=66.000000 vrx:Longitude=0.000000\r\n", p);
    std::fclose(p);
  }
  ASSERT_EQ(symlink((outside.Path() + "/LocationsLog_2027_01_14.txt").c_str(),
                    (m_sFolder + "/LocationsLog_2027_01_14.txt").c_str()),
            0);
  CPlaybackLocationFinder finder;
  Prepare(finder);
  EXPECT_EQ(finder.GetResources().GetNumberOfFiles(), 4u);
  // The folder itself as a link, or a path out of the root: nothing opens.
  std::filesystem::create_directories(m_Root.Path() + "/2027/02 February");
  ASSERT_EQ(symlink(m_sFolder.c_str(), (m_Root.Path() + "/2027/02 February/15").c_str()), 0);
  for (const wchar_t* wszRelative : {L"2027/02 February/15", L"../x", L"/etc"}) {
    CPlaybackLocationFinder other;
    other.SetDeviceID(5);
    other.SetDirectory(W(m_Root.Path()), wszRelative);
    EXPECT_FALSE(other.Prepare()) << mu::WideStringToNarrow(wszRelative);
    EXPECT_EQ(other.GetResources().GetNumberOfFiles(), 0u);
  }
}

}  // namespace

// File publishing: a peer's "Publish File" is stored below the downloads
// root on the local-storage scheduler and answered with the link; a
// connection that does not carry the device, missing bytes or a name with
// a separator get result 4 and store nothing; two publications of one name
// in the same second are both kept; the waiting publishers take their
// server's answer once, from that server only, and go with their connection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "distribution/FilePublishing.h"
#include "support/core/hand_clock.h"
#include "support/core/recording_xml_logger.h"
#include "support/temp_root.h"

namespace {

// The one device that VerifyContextForDevice accepts. It also shows in the expected paths: "Device
// 12" on disk, "Device+12" in links.
constexpr int kDevice = 12;

// Widens byte by byte with no decoding, so it suits the ASCII paths and names used here, as does
// Narrow in the other direction.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& ws) {
  std::string s;
  for (wchar_t c : ws) s.push_back(static_cast<char>(c));
  return s;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string ReadAll(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the hub answers and what it was asked to send, shared by the test body and
// CTestPublishingHub. Member order matters: the scheduler takes the address of clock, and sRoot is
// built from temp, so both must come first.
struct SHubState {
  vrxtest::CHandClock clock;
  // Stands for the local-storage thread. The tests run its queued work by hand through RunStorage,
  // so they can look at the state before and after storing.
  CStickyPtr<CScheduler> pLocal{new AutoDeleteThreadObjectImpl<CScheduler>(&clock)};
  vrxtest::TempDir temp;
  std::string sRoot = temp.Path() + "/Downloads";
  std::set<CMessagingConnnectionContext*> setDeviceContexts;
  // A fixed time makes paths predictable: 2025-06-07 08:09:10 becomes "2025/06 June/07/08_09_10_"
  // before the file name. As it does not move, publications of one test fall in the same second.
  mu::STimeComponents tcNow{2025, 6, 7, 8, 9, 10};
  std::vector<SMaintenanceMessage> vSent;
  // Copied at sending, because m_pAttachedData is a bare pointer and its buffer may be gone when
  // the test compares the bytes. Entry i belongs to vSent[i].
  std::vector<std::string> vSentBytes;  // the attached bytes of each sent
  bool bSendFails = false;
  // The server lookup: an own address, else a server connection.
  EOwnAddressLookup eOwn = OAL_NO_PROVIDER;
  std::wstring wsOwnAddress;
  // Not owned here: the tests point it at one of the fixture's contexts. Null means that there is
  // no server connection.
  CMessagingConnnectionContext* pServer = nullptr;
  std::string sServerAddress;
  vrxtest::CRecordingXMLLogger logger;
  // Drops work still queued while the members that such work could reach through the hub, such as
  // temp and vSent, are still alive.
  ~SHubState() { pLocal->AbortAll(); }
};

// Keeps no state of its own. The map owns this object, but the answers live in the fixture's
// SHubState, so a test can change them after the map has been built.
class CTestPublishingHub : public IFilePublishingHub {
 public:
  explicit CTestPublishingHub(SHubState& state) : m_State(state) {}
  IScheduler* GetLocalStorageScheduler() override { return m_State.pLocal.Get(); }
  std::wstring GetDownloadsRootDirectory() override { return Wide(m_State.sRoot); }
  bool VerifyContextForDevice(int iDeviceID, CMessagingConnnectionContext* pContext) override {
    // Both halves must hold: device 13 on the registered connection is refused, and so is device
    // 12 on a connection that is not in the set.
    return iDeviceID == kDevice && m_State.setDeviceContexts.count(pContext) != 0;
  }
  void GetCurrentLocalTime(mu::STimeComponents& tc) override { tc = m_State.tcNow; }
  // The target connection is not recorded. Tests learn which one was chosen from whose answer the
  // map later accepts.
  bool SendMaintenanceMessage(CMessagingConnnectionContext*, SMaintenanceMessage& message) override {
    // Tested before anything is recorded, so a failed send leaves vSent and vSentBytes unchanged
    // and their sizes count only messages that went.
    if (m_State.bSendFails) return false;
    m_State.vSent.push_back(message);
    const char* pBytes = static_cast<const char*>(message.m_pAttachedData);
    // A message without bytes still adds an empty entry, which keeps both vectors in step. Answers
    // such as MNT_FILE_PUBLISHED come through here too.
    m_State.vSentBytes.emplace_back(pBytes ? std::string(pBytes, pBytes + message.m_iDataSize) : std::string());
    return true;
  }
  EOwnAddressLookup FindOwnPublishingAddress(std::wstring& wsAddress) override {
    wsAddress = m_State.wsOwnAddress;
    return m_State.eOwn;
  }
  CMessagingConnnectionContext* FindServerContext(CStickyScope& scope, std::string& sRemoteAddress) override {
    // Filled in even when pServer is null, and may be empty while a server exists. The "server
    // without its address" case relies on the two being independent.
    sRemoteAddress = m_State.sServerAddress;
    scope.Assign(m_State.pServer);
    return m_State.pServer;
  }
  CStickyPtr<IXMLLogger> GetLogger() override { return CStickyPtr<IXMLLogger>(&m_State.logger); }

 private:
  SHubState& m_State;
};

CMessagingConnnectionContext* NewContext() { return new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>(); }

// Runs the publishers map against the scripted hub with two connections: m_pDevice carries
// kDevice, m_pStranger does not. No network and no real clock time are involved.
class FilePublishing : public ::testing::Test {
 protected:
  FilePublishing()
      : m_pDevice(NewContext()),
        m_pStranger(NewContext()),
        m_pMap(new AutoDeleteThreadObjectImpl<CRemoteFilePublishersMap>(
            std::make_unique<CTestPublishingHub>(m_State))) {
    // Only this context is registered. m_pStranger is made in the same way, so the set is the sole
    // difference between them for VerifyContextForDevice.
    m_State.setDeviceContexts.insert(m_pDevice.Get());
  }

  // A "Publish File" of the bytes; bAttach false leaves the bytes out.
  SMaintenanceMessage Request(const std::wstring& wsName, const std::string& sBytes, int iToken,
                              bool bAttach = true) {
    SMaintenanceMessage message;
    message.m_eType = MNT_PUBLISH_FILE;
    message.m_iReceiveToken = iToken;
    message.m_wsAddress = L"10.1.2.3";
    message.m_wsFileName = wsName;
    message.m_iDeviceID = kDevice;
    // The message points into this stored copy, not into the caller's string. A test can therefore
    // overwrite the copy later to imitate a reader's buffer that is reused.
    m_vKeep.push_back(sBytes);
    message.m_pAttachedData = bAttach ? const_cast<char*>(m_vKeep.back().data()) : nullptr;
    // Set even when bAttach is false: "bytes" without attachment announces 5 bytes with a null
    // pointer, which is the mismatch the refusal test needs.
    message.m_iDataSize = static_cast<int>(sBytes.size());
    return message;
  }

  // Every file below the downloads root, relative, with its bytes.
  std::vector<std::pair<std::string, std::string>> Stored() const {
    std::vector<std::pair<std::string, std::string>> v;
    std::error_code error;
    // The directory iterator throws on a missing folder, and before the first publication the root
    // does not exist. That case must read as "nothing stored".
    if (!std::filesystem::exists(m_State.sRoot, error)) return v;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_State.sRoot)) {
      if (entry.is_regular_file())
        v.emplace_back(std::filesystem::relative(entry.path(), m_State.sRoot).string(), ReadAll(entry.path()));
    }
    // Directory order is unspecified, so sorting makes indexes usable. The order is by character,
    // not by time of storing.
    std::sort(v.begin(), v.end());
    return v;
  }

  // Runs the queued storage work on the test's own thread. One call is enough for several queued
  // publications.
  void RunStorage() { (void)m_State.pLocal->Poll(); }

  // Declared before m_pMap, so it is built first and destroyed last: the hub inside the map holds
  // a reference to it.
  SHubState m_State;
  CStickyPtr<CMessagingConnnectionContext> m_pDevice;
  CStickyPtr<CMessagingConnnectionContext> m_pStranger;
  CStickyPtr<CRemoteFilePublishersMap> m_pMap;
  // A deque, because push_back leaves existing elements where they are. In a vector, growth could
  // move short strings and leave earlier requests pointing at freed memory.
  std::deque<std::string> m_vKeep;
};

TEST_F(FilePublishing, DevicePeerRequestIsStoredOnStorageThreadAndAnsweredWithLink) {
  const std::string sBytes = "\xFF\xD8picture bytes\x00\x01" + std::string(3000, 'x');
  std::string sCopy = sBytes;
  SMaintenanceMessage request = Request(L"snap shot.jpg", sCopy, 77);
  ASSERT_TRUE(m_pMap->PublishFile(m_pDevice.Get(), request));
  // The reader's buffer is gone by the time the storage thread runs.
  std::fill(m_vKeep.back().begin(), m_vKeep.back().end(), '\0');
  // PublishFile has returned true by now, so true means accepted and queued, not stored. The
  // answer has to wait for the storage work as well.
  EXPECT_TRUE(Stored().empty()) << "stored on the connection's thread";
  EXPECT_TRUE(m_State.vSent.empty());

  RunStorage();
  const auto vFiles = Stored();
  ASSERT_EQ(vFiles.size(), 1u);
  // Device, year, month number with name, and day are folders; the time becomes a prefix of the
  // requested name, whose blank is kept.
  EXPECT_EQ(vFiles[0].first, "Device 12/2025/06 June/07/08_09_10_snap shot.jpg");
  EXPECT_EQ(vFiles[0].second, sBytes);
  ASSERT_EQ(m_State.vSent.size(), 1u);
  const SMaintenanceMessage& answer = m_State.vSent[0];
  EXPECT_EQ(answer.m_eType, MNT_FILE_PUBLISHED);
  EXPECT_EQ(answer.m_iReceiveToken, 77);
  EXPECT_EQ(answer.m_iResult, 0);
  // The host is the address given in the request. Blanks in the folder part become '+', while the
  // one in the file name stays a blank.
  EXPECT_EQ(Narrow(answer.m_wsAddress),
            "http://10.1.2.3:12654/Downloads/Device+12/2025/06+June/07/08_09_10_snap shot.jpg");
}

TEST_F(FilePublishing, RefusedRequestsAnswerFourAndStoreNothing) {
  // Each row spoils one condition and leaves the others good, so a row that fails points at the
  // check concerned.
  struct SCase {
    const char* szWhat;
    bool bStranger;
    const wchar_t* wszName;
    bool bAttach;
    int iDevice;
  } cases[] = {
      {"a connection that does not carry the device", true, L"a.jpg", true, kDevice},
      {"another device than the connection's", false, L"a.jpg", true, kDevice + 1},
      {"announced bytes that are not attached", false, L"a.jpg", false, kDevice},
      {"a name with a separator", false, L"x/a.jpg", true, kDevice},
      {"a name that leaves the folder", false, L"../a.jpg", true, kDevice},
      {"a name with a backslash", false, L"..\\a.jpg", true, kDevice},
  };
  // Each case gets a token of its own, from 101 on, so the answer is shown to carry the token of
  // its own request.
  int iToken = 100;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    m_State.vSent.clear();
    SMaintenanceMessage request = Request(c.wszName, "bytes", ++iToken, c.bAttach);
    request.m_iDeviceID = c.iDevice;
    (void)m_pMap->PublishFile(c.bStranger ? m_pStranger.Get() : m_pDevice.Get(), request);
    // The return value is ignored and the queue is run in each case, so the test holds whether a
    // refusal is decided at once or during storing.
    RunStorage();
    ASSERT_EQ(m_State.vSent.size(), 1u);
    EXPECT_EQ(m_State.vSent[0].m_iReceiveToken, iToken);
    EXPECT_EQ(m_State.vSent[0].m_iResult, 4);
    EXPECT_TRUE(Stored().empty());
  }
  // Nothing was placed outside the downloads root either.
  EXPECT_FALSE(std::filesystem::exists(m_State.temp.Path() + "/a.jpg"));
}

TEST_F(FilePublishing, SameSecondPublicationsOfOneNameAreAllKept) {
  for (int i = 0; i < 3; ++i) {
    SMaintenanceMessage request = Request(L"pic.jpg", "copy " + std::to_string(i), 10 + i);
    ASSERT_TRUE(m_pMap->PublishFile(m_pDevice.Get(), request));
  }
  // All three wait in the queue until here, so each name is chosen when its turn comes, with the
  // earlier files already on disk.
  RunStorage();
  const auto vFiles = Stored();
  ASSERT_EQ(vFiles.size(), 3u);
  const std::string sFolder = "Device 12/2025/06 June/07/";
  // '-' sorts before '.', so "pic-2.jpg" and "pic-3.jpg" come ahead of "pic.jpg" although "copy 0"
  // was stored first.
  EXPECT_EQ(vFiles[0], std::make_pair(sFolder + "08_09_10_pic-2.jpg", std::string("copy 1")));
  EXPECT_EQ(vFiles[1], std::make_pair(sFolder + "08_09_10_pic-3.jpg", std::string("copy 2")));
  EXPECT_EQ(vFiles[2], std::make_pair(sFolder + "08_09_10_pic.jpg", std::string("copy 0")));
  ASSERT_EQ(m_State.vSent.size(), 3u);
  const std::string sLink = "http://10.1.2.3:12654/Downloads/Device+12/2025/06+June/07/08_09_10_";
  // Answers follow the order of the requests, unlike the sorted listing, and each link names the
  // file really written, suffix included.
  EXPECT_EQ(Narrow(m_State.vSent[0].m_wsAddress), sLink + "pic.jpg");
  EXPECT_EQ(Narrow(m_State.vSent[1].m_wsAddress), sLink + "pic-2.jpg");
  EXPECT_EQ(Narrow(m_State.vSent[2].m_wsAddress), sLink + "pic-3.jpg");
}

TEST_F(FilePublishing, PlantedLinkIsNeitherFollowedNorOverwritten) {
  const std::string sFolder = m_State.sRoot + "/Device 12/2025/06 June/07";
  // Made in advance so that the link can sit at exactly the name the publication would try first.
  std::filesystem::create_directories(sFolder);
  const std::string sCanary = m_State.temp.Path() + "/canary";
  { std::ofstream(sCanary) << "keep"; }
  ASSERT_EQ(symlink(sCanary.c_str(), (sFolder + "/08_09_10_pic.jpg").c_str()), 0);
  SMaintenanceMessage request = Request(L"pic.jpg", "new", 5);
  ASSERT_TRUE(m_pMap->PublishFile(m_pDevice.Get(), request));
  RunStorage();
  // Following the link would have put "new" here. The link instead counts as a taken name, so the
  // bytes go to the "-2" file.
  EXPECT_EQ(ReadAll(sCanary), "keep");
  EXPECT_EQ(ReadAll(sFolder + "/08_09_10_pic-2.jpg"), "new");
  ASSERT_EQ(m_State.vSent.size(), 1u);
  EXPECT_EQ(m_State.vSent[0].m_iResult, 0);
}

TEST_F(FilePublishing, StoringResultsByClockAndRoot) {
  std::wstring wsLink;
  // A clock never set.
  EXPECT_EQ(StorePublishedFile(Wide(m_State.sRoot), mu::STimeComponents(1970, 1, 1, 0, 0, 5), kDevice, L"h",
                               L"a.jpg", "x", 1, wsLink),
            FPR_CLOCK_NOT_SET);
  // wsLink was empty before the call, so even a failed store leaves the base of the link in it.
  EXPECT_EQ(Narrow(wsLink), "http://h:12654/Downloads/");
  // No downloads area.
  EXPECT_EQ(StorePublishedFile(L"", m_State.tcNow, kDevice, L"h", L"a.jpg", "x", 1, wsLink), FPR_NO_DIRECTORY);
  // A root that is a file, not a folder.
  { std::ofstream(m_State.sRoot) << "file"; }
  EXPECT_EQ(StorePublishedFile(Wide(m_State.sRoot), m_State.tcNow, kDevice, L"h", L"a.jpg", "x", 1, wsLink),
            FPR_NO_DIRECTORY);
  // The unit's own files have no device folder; an empty file is a file.
  const std::string sOther = m_State.temp.Path() + "/other";
  // Device 0 leaves out the "Device N" folder, and a null pointer is accepted with size 0. The
  // root does not exist yet, so storing has to create it as well.
  EXPECT_EQ(StorePublishedFile(Wide(sOther), m_State.tcNow, 0, L"h", L"empty.txt", nullptr, 0, wsLink),
            FPR_PUBLISHED);
  EXPECT_EQ(Narrow(wsLink), "http://h:12654/Downloads/2025/06+June/07/08_09_10_empty.txt");
  struct stat st {};
  ASSERT_EQ(stat((sOther + "/2025/06 June/07/08_09_10_empty.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// Writes each call as text. pData is printed as a number, so tests pass small integers as
// pointers: data 7 with error 104 gives "failed 7 104", and null data prints as 0.
class CRecordingCallback : public IFilePublisherCB {
 public:
  void FilePublished(void* pData, const std::wstring& wsLink) override {
    m_vEvents.push_back("published " + std::to_string(reinterpret_cast<intptr_t>(pData)) + " " + Narrow(wsLink));
  }
  void FileNotPublished(void* pData, int iError) override {
    m_vEvents.push_back("failed " + std::to_string(reinterpret_cast<intptr_t>(pData)) + " " +
                        std::to_string(iError));
  }
  std::vector<std::string> m_vEvents;
};

TEST_F(FilePublishing, WaitingPublishersTakeTheirAnswerOnceAndGoWithTheirConnection) {
  CRecordingCallback callback;
  CRemoteFilePublisher* pFirst = m_pMap->CreateRemoteFilePublisher(&callback, reinterpret_cast<void*>(1));
  CRemoteFilePublisher* pSecond = m_pMap->CreateRemoteFilePublisher(&callback, reinterpret_cast<void*>(2));
  CRemoteFilePublisher* pThird = m_pMap->CreateRemoteFilePublisher(&callback, reinterpret_cast<void*>(3));
  // IDs count from 1 in a new map. The ID is also the receive token by which an answer finds its
  // publisher.
  EXPECT_EQ(pFirst->GetID(), 1);
  EXPECT_EQ(pSecond->GetID(), 2);
  // Ties the publisher to one connection: answers count only from there, and losing that
  // connection removes the publisher.
  pFirst->SetMessagingContext(m_pDevice.Get());
  pSecond->SetMessagingContext(m_pDevice.Get());
  pThird->SetMessagingContext(m_pStranger.Get());
  const int iThird = pThird->GetID();

  SMaintenanceMessage answer;
  answer.m_eType = MNT_FILE_PUBLISHED;
  answer.m_iReceiveToken = 1;
  answer.m_wsAddress = L"http://server/x.jpg";
  // Another peer that guesses the token is not heard.
  answer.m_wsAddress = L"http://elsewhere/fake.jpg";
  // The token is right but the connection is wrong. The call must also leave publisher 1 waiting,
  // or the true answer that follows would find nobody.
  m_pMap->HandleMaintenanceMessage(m_pStranger.Get(), answer);
  answer.m_wsAddress = L"http://server/x.jpg";
  m_pMap->HandleMaintenanceMessage(m_pDevice.Get(), answer);
  // A repeated answer finds nobody.
  m_pMap->HandleMaintenanceMessage(m_pDevice.Get(), answer);
  answer.m_iReceiveToken = iThird;
  answer.m_iResult = 3;
  m_pMap->HandleMaintenanceMessage(m_pStranger.Get(), answer);
  // In "failed 3 3" the first number is the caller's data and the second the result. A non-zero
  // m_iResult leads to FileNotPublished.
  EXPECT_EQ(callback.m_vEvents, (std::vector<std::string>{"published 1 http://server/x.jpg", "failed 3 3"}));

  // The second waits on a connection that is lost: it goes untold.
  m_pMap->HandleContextDisconnection(m_pDevice.Get());
  // False means that no publisher with ID 2 is left: the disconnection has already removed it,
  // without a callback.
  EXPECT_FALSE(m_pMap->DeletePublisher(2));
  answer.m_iReceiveToken = 2;
  answer.m_iResult = 0;
  m_pMap->HandleMaintenanceMessage(m_pDevice.Get(), answer);
  EXPECT_EQ(callback.m_vEvents.size(), 2u);
}

// ---- This unit's own files ----

TEST_F(FilePublishing, OwnFilesGoToTheOwnAddressElseTheServerElseFailWithTheLookupsReason) {
  struct SCase {
    const char* szName;
    EOwnAddressLookup eOwn;
    bool bServer;
    const char* szServerAddress;
    bool bResult;
    std::vector<std::string> vEvents;  // what the callback heard at once
    size_t nSent;                      // "Publish File" messages sent
    size_t nStored;                    // files in the downloads area
  };
  // The first row has a server too, which shows that the own address wins. Without a usable server
  // the lookup decides the error: OAL_NO_ADDRESS gives 107, OAL_NO_PROVIDER gives 104.
  const SCase vCases[] = {
      {"own address", OAL_FOUND, true, "srv", true,
       {"published 7 http://10.9.8.7:12654/Downloads/Device+12/2025/06+June/07/08_09_10_snap 1.jpg"}, 0, 1},
      {"only loopback, no server", OAL_NO_ADDRESS, false, "", false, {"failed 7 107"}, 0, 0},
      {"no serving provider, no server", OAL_NO_PROVIDER, false, "", false, {"failed 7 104"}, 0, 0},
      {"server", OAL_NO_ADDRESS, true, "server.example", true, {}, 1, 0},
      {"server without its address", OAL_NO_PROVIDER, true, "", false, {"failed 7 104"}, 0, 0},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    std::error_code error;
    // The map and the state are shared by all rows, so the files and sent messages of the previous
    // row must go before counting.
    std::filesystem::remove_all(m_State.sRoot, error);
    m_State.vSent.clear();
    m_State.vSentBytes.clear();
    m_State.eOwn = c.eOwn;
    m_State.wsOwnAddress = c.eOwn == OAL_FOUND ? L"10.9.8.7" : L"";
    // The server is a connection that does not carry kDevice, so sending this unit's own file does
    // not depend on VerifyContextForDevice.
    m_State.pServer = c.bServer ? m_pStranger.Get() : nullptr;
    m_State.sServerAddress = c.szServerAddress;
    CRecordingCallback callback;
    const std::string sBytes = "\xff\xd8 picture " + std::string(c.szName);
    EXPECT_EQ(m_pMap->PublishFile(kDevice, L"snap 1.jpg", sBytes.data(), static_cast<int>(sBytes.size()),
                                  &callback, reinterpret_cast<void*>(7)),
              c.bResult);
    EXPECT_EQ(callback.m_vEvents, c.vEvents);
    // RunStorage is not called in this test: a file for the own address is stored, and its
    // callback made, before PublishFile returns.
    const auto vStored = Stored();
    ASSERT_EQ(vStored.size(), c.nStored);
    if (c.nStored) {
      EXPECT_EQ(vStored[0].second, sBytes);
    }
    ASSERT_EQ(m_State.vSent.size(), c.nSent);
    if (c.nSent) {
      const SMaintenanceMessage& sent = m_State.vSent[0];
      EXPECT_EQ(sent.m_eType, MNT_PUBLISH_FILE);
      EXPECT_EQ(Narrow(sent.m_wsAddress), c.szServerAddress);
      EXPECT_EQ(Narrow(sent.m_wsFileName), "snap 1.jpg");
      EXPECT_EQ(sent.m_iDeviceID, kDevice);
      EXPECT_EQ(sent.m_iDataSize, static_cast<int>(sBytes.size()));
      EXPECT_EQ(m_State.vSentBytes[0], sBytes);
      // The server's answer on that connection reaches the caller once.
      SMaintenanceMessage answer;
      answer.m_eType = MNT_FILE_PUBLISHED;
      // The token that was sent is the ID of the waiting publisher, so echoing it back is what
      // leads the answer to this callback.
      answer.m_iReceiveToken = sent.m_iReceiveToken;
      answer.m_wsAddress = L"http://server.example:12654/Downloads/x.jpg";
      m_pMap->HandleMaintenanceMessage(m_pStranger.Get(), answer);
      m_pMap->HandleMaintenanceMessage(m_pStranger.Get(), answer);
      EXPECT_EQ(callback.m_vEvents,
                std::vector<std::string>{"published 7 http://server.example:12654/Downloads/x.jpg"});
      EXPECT_EQ(m_State.logger.Count("Publishing File"), 1) << m_State.logger.Dump();
    }
    EXPECT_FALSE(m_pMap->DeletePublisher(1)) << "nobody waits once the case ends";
  }
}

TEST_F(FilePublishing, WaitingPublishersAreBoundedUnsentOnesGoAndAForgottenCallbackIsNotCalled) {
  // With no own address, each publication below goes to the server and waits for an answer, which
  // is what fills the map.
  m_State.eOwn = OAL_NO_ADDRESS;
  m_State.pServer = m_pDevice.Get();
  m_State.sServerAddress = "server";
  CRecordingCallback callback;
  CRecordingCallback other;
  // A message that does not go leaves nobody waiting and nobody told.
  m_State.bSendFails = true;
  EXPECT_FALSE(m_pMap->PublishFile(kDevice, L"a.jpg", "x", 1, &callback, nullptr));
  // Here the false return is the only notice. When the limit is reached, the caller gets both
  // false and a callback.
  EXPECT_TRUE(callback.m_vEvents.empty());
  m_State.bSendFails = false;
  // Reaching the full limit also proves that the unsent publisher was removed: had it kept its
  // place, the last round would be refused.
  for (size_t i = 0; i < CRemoteFilePublishersMap::kMaxWaitingPublishers; ++i)
    ASSERT_TRUE(m_pMap->PublishFile(kDevice, L"a.jpg", "x", 1, i == 0 ? &other : &callback, nullptr));
  // One more than may wait: 101, and nothing sent for it.
  EXPECT_FALSE(m_pMap->PublishFile(kDevice, L"a.jpg", "x", 1, &callback, reinterpret_cast<void*>(9)));
  EXPECT_EQ(callback.m_vEvents, std::vector<std::string>{"failed 9 101"});
  // Neither the failed send nor the refused extra one is counted, so there is exactly one message
  // for each waiting publisher.
  EXPECT_EQ(m_State.vSent.size(), CRemoteFilePublishersMap::kMaxWaitingPublishers);

  // The callback's owner goes: its answers find nobody; the other's still
  // arrives.
  m_pMap->ForgetCallback(&callback);
  SMaintenanceMessage answer;
  answer.m_eType = MNT_FILE_PUBLISHED;
  answer.m_wsAddress = L"http://server/a.jpg";
  // Answers each token that was sent, including those of the forgotten callback, so a publisher
  // left behind would show up as an extra event.
  for (const SMaintenanceMessage& sent : m_State.vSent) {
    answer.m_iReceiveToken = sent.m_iReceiveToken;
    m_pMap->HandleMaintenanceMessage(m_pDevice.Get(), answer);
  }
  // The one event is the earlier "failed 9 101"; none of the answers added to it.
  EXPECT_EQ(callback.m_vEvents.size(), 1u);
  EXPECT_EQ(other.m_vEvents, std::vector<std::string>{"published 0 http://server/a.jpg"});
  // Room again.
  EXPECT_TRUE(m_pMap->PublishFile(kDevice, L"a.jpg", "x", 1, &callback, nullptr));
}

}  // namespace

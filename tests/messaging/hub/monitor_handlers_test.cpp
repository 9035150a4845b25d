// Local monitors: the default behaviour's turn of monitor messages and
// binary packets into its handlers, commands sent in a monitor's name, and
// the list's identifiers, broadcasts and delivery by local identifier.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using vrxtest::CTestMonitor;
// One monitor's recorded calls in the order they came. The tests compare whole lists, so a missing
// call, an extra one or a changed order fails alike.
typedef std::vector<std::string> CCalls;

// The sticky pointer keeps the monitor alive for the test itself, so its calls can still be read
// whatever a hub or list does with its own reference.
CStickyPtr<CTestMonitor> NewMonitor() {
  return CStickyPtr<CTestMonitor>(new AutoDeleteThreadObjectImpl<CTestMonitor>());
}

// A message with every field the dispatch hands on, and "abc" attached.
SMonitorMessage FullMessage(int iType) {
  // Static because the message carries a bare pointer to these bytes and is returned by value; a
  // local array would be gone before the handler reads it. There is no closing zero, so a reader
  // has to stop after m_iDataSize bytes.
  static char s_abyData[] = {'a', 'b', 'c'};
  SMonitorMessage message;
  message.m_iType = iType;
  // The numbers differ from each other so that the recorded text shows which field went where:
  // "diagnostic 7 3 abc" is device, index and block, and "input port 7 Door 1 0" ends with the
  // value followed by the default. Two swapped arguments would change the text.
  message.m_iDeviceID = 7;
  message.m_iIndex = 3;
  message.m_wsText = L"hello";
  message.m_wsName = L"Door";
  message.m_iValue = 1;
  message.m_iDefaultValue = 0;
  message.m_iReceiveToken = 42;
  message.m_bEnable = true;
  message.m_pExtraData = s_abyData;
  message.m_iDataSize = 3;
  return message;
}

// Runs one full message of each listed type through HandleMonitorMessage and compares everything
// the monitor recorded. The message itself is recorded for every type, handled or not, and a
// handler's own entry follows it. Types 3 and 4 end in the same text handler, and 36, 1000 and -1
// stand for numbers without a handler.
TEST(MonitorBehavior, MonitorMessagesByType) {
  struct SCase {
    int iType;
    const char* szCall;  // null: the default behaviour ignores the type
  };
  const SCase cases[] = {
      {0, nullptr},
      {1, nullptr},
      {2, "disconnection 7"},
      {3, "text hello"},
      {4, "text hello"},
      {5, nullptr},
      {6, nullptr},
      {7, nullptr},
      {8, "files list"},
      {9, "playback init"},
      {10, "node connection"},
      {11, "node disconnection"},
      {12, nullptr},
      {13, "diagnostic 7 3 abc"},
      {14, nullptr},
      {15, nullptr},
      {16, "web content 42 abc"},
      {17, "input port 7 Door 1 0"},
      {18, nullptr},
      {19, "input port removed 7 Door"},
      {20, nullptr},
      {21, nullptr},
      {22, nullptr},
      {23, "call response 7 on"},
      {24, nullptr},
      {25, nullptr},
      {26, "new section"},
      {27, "section not found"},
      {28, "abstract playback not found"},
      {29, nullptr},  // "abc" is no fences text: nothing is handed on
      {30, nullptr},
      {31, "storage conditions"},
      {32, "routing statistics"},
      {33, "port forwarding 33"},
      {34, "port forwarding 34"},
      {35, "port forwarding 35"},
      {36, nullptr},
      {1000, nullptr},
      {-1, nullptr},
  };
  for (const SCase& c : cases) {
    // A new monitor for each case, since recorded calls pile up until they are cleared. Type 13
    // must leave exactly "monitor message 13" and "diagnostic 7 3 abc", type 12 just "monitor
    // message 12".
    CStickyPtr<CTestMonitor> pMonitor = NewMonitor();
    pMonitor->HandleMonitorMessage(FullMessage(c.iType));
    CCalls vExpected = {"monitor message " + std::to_string(c.iType)};
    if (c.szCall) vExpected.push_back(c.szCall);
    EXPECT_EQ(pMonitor->Calls(), vExpected) << "type " << c.iType;
  }
}

TEST(MonitorBehavior, WebContentWithoutABlockIsTheTextInUTF8) {
  CStickyPtr<CTestMonitor> pMonitor = NewMonitor();
  SMonitorMessage message = FullMessage(SMonitorMessage::MMT_WEB_CONTENT);
  message.m_pExtraData = nullptr;
  message.m_iDataSize = 0;
  // The last letter is U+00E9, which takes two bytes in UTF-8, C3 A9. A conversion that merely
  // narrowed each character would give the single byte E9 and fail the comparison below.
  message.m_wsText = L"caf\u00e9";
  pMonitor->HandleMonitorMessage(message);
  EXPECT_EQ(pMonitor->Calls(), CCalls({"monitor message 16", "web content 42 caf\xc3\xa9"}));
  // A block announced but not attached is no content.
  pMonitor->ClearCalls();
  // Just the size changes here: the pointer is still null and the text is still set. The text must
  // not step in for the absent block, so the text is a fallback for a size of zero and not for
  // each null pointer.
  message.m_iDataSize = 10;
  pMonitor->HandleMonitorMessage(message);
  EXPECT_EQ(pMonitor->Calls(), CCalls({"monitor message 16"}));
}

// A round trip: SyncXML writes two fences into a document, the document's text is attached to a
// message, and the monitor must read the same fences back. The expected "fences 7 North South"
// joins the device of FullMessage with the fence names in the order they were added; the
// coordinates do not appear in the record and so are not compared.
TEST(MonitorBehavior, GeoFencesAreReadFromTheAttachedText) {
  SGeoFences fences;
  for (const wchar_t* wszName : {L"North", L"South"}) {
    SGeoFence fence;
    fence.m_wsName = wszName;
    fence.m_Boundary.m_vVertices.push_back({32.5, 34.75});
    fences.m_vFences.push_back(fence);
  }
  CEasyXML document;
  CEasyXMLNode xnRoot = document.AddRoot(L"vrx:GeoFences", mu::g_wszSystemNamespaceURI);
  ASSERT_TRUE(fences.SyncXML(xnRoot, true));
  std::string sText;
  ASSERT_TRUE(document.GetXML(sText));

  struct SCase {
    const char* szName;
    std::string sData;
    // Kept apart from sData so that a case can announce fewer bytes than it attaches. "cut short"
    // attaches the whole valid text but announces half of it: a reader that ran on to the closing
    // zero would find good XML, hand on the fences and fail the case.
    int iSize;
    const char* szCall;
  };
  const SCase cases[] = {
      {"fences", sText, static_cast<int>(sText.size()), "fences 7 North South"},
      {"cut short", sText, static_cast<int>(sText.size()) / 2, nullptr},
      {"not XML", "<<<", 3, nullptr},
      {"no block", "", 0, nullptr},
  };
  for (const SCase& c : cases) {
    CStickyPtr<CTestMonitor> pMonitor = NewMonitor();
    SMonitorMessage message = FullMessage(SMonitorMessage::MMT_DEVICE_GEO_FENCES);
    // A copy that can be written to, because the table is const, and that lives until the end of
    // this pass, as the message stores nothing but the pointer. An empty text becomes a null
    // pointer and not a pointer to an empty string.
    std::string sData = c.sData;
    message.m_pExtraData = sData.empty() ? nullptr : &sData[0];
    message.m_iDataSize = c.iSize;
    pMonitor->HandleMonitorMessage(message);
    CCalls vExpected = {"monitor message 29"};
    if (c.szCall) vExpected.push_back(c.szCall);
    EXPECT_EQ(pMonitor->Calls(), vExpected) << c.szName;
  }
}

// Walks the type numbers from 0 to 67, so that both handled types are tried together with their
// neighbours on either side. As with monitor messages, the packet itself is recorded first,
// whatever its type, and the handler's entry comes second.
TEST(MonitorBehavior, BinaryPacketsOfTypes34And66Only) {
  for (uint32_t uType = 0; uType <= 67; ++uType) {
    CStickyPtr<CTestMonitor> pMonitor = NewMonitor();
    SBinaryPacketFields packet;
    packet.m_bptPacketType = static_cast<SBinaryPacketFields::EBinaryPacketType>(uType);
    pMonitor->HandleBinaryPacket(packet);
    CCalls vExpected = {"packet " + std::to_string(uType)};
    if (uType == 34) vExpected.push_back("rates change");
    if (uType == 66) vExpected.push_back("udp from device");
    EXPECT_EQ(pMonitor->Calls(), vExpected) << "type " << uType;
  }
}

TEST(MonitorBehavior, AnErrorIsShownAsText) {
  CStickyPtr<CTestMonitor> pMonitor = NewMonitor();
  // Called directly and not by way of a monitor message, so no "monitor message" entry precedes
  // the text. The entry is the same kind that message types 3 and 4 leave.
  pMonitor->DisplayErrorMessage(L"disk failed");
  EXPECT_EQ(pMonitor->Calls(), CCalls({"text disk failed"}));
  EXPECT_TRUE(pMonitor->AcceptRemoteCaptureDevices());
}

TEST(MonitorBehavior, CommandsGoInTheMonitorsOwnName) {
  CTestHubInstance hub;
  CStickyPtr<CTestCaptureDevice> pDevice(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(5, L"Cam"));
  hub->RegisterCaptureDeviceHandler(pDevice.Get());
  CStickyPtr<CTestMonitor> pOther = NewMonitor();
  CStickyPtr<CTestMonitor> pMonitor = NewMonitor();
  hub->RegisterMonitorHandler(pOther.Get());
  // The other monitor was registered first and took number 1. With number 2 the chain checked
  // below can be told from one that always names the first monitor.
  ASSERT_EQ(hub->RegisterMonitorHandler(pMonitor.Get()), 2);

  // A command the hub hands to the device as it is ("Start Streaming"
  // would first need an enabled channel and a stream).
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_SET_BIT_RATE;
  command.m_iDeviceID = 5;
  // A chain left from elsewhere, to show that sending replaces it. Had the monitor's number been
  // appended, the device would see "9,8,2" and the answers would go to monitor 9 first.
  command.m_wsMonitorsChain = L"9,8";
  // Without a hub nothing goes and the command is left as it was.
  EXPECT_FALSE(pMonitor->Send(command));
  EXPECT_EQ(command.m_wsMonitorsChain, L"9,8");

  pMonitor->SetMessagingProtocol(hub.Get());
  pMonitor->SetMessagingProtocol(hub.Get());  // the same hub again changes nothing
  EXPECT_TRUE(pMonitor->Send(command));
  ASSERT_EQ(pDevice->Commands().size(), 1u);
  // The answers find their way back by the chain, which names only this
  // monitor.
  EXPECT_EQ(pDevice->Commands()[0].m_wsMonitorsChain, L"2");
  EXPECT_EQ(pDevice->Commands()[0].GetFirstMonitorInChain(), 2);
  // A device the hub cannot reach: the hub's failure is the monitor's.
  command.m_iDeviceID = 6;
  EXPECT_FALSE(pMonitor->Send(command));
  // Still the one command from before: the command for device 6 was not handed to device 5
  // instead.
  EXPECT_EQ(pDevice->Commands().size(), 1u);

  pMonitor->ReleaseResources();
  EXPECT_FALSE(pMonitor->Send(command));
}

// ---- The list of local monitors ----------------------------------------------------------------

TEST(MonitorHandlersVector, IdentifiersCountOnAcrossClear) {
  CTestHubInstance hub;
  CStickyPtr<CTestMonitor> pFirst = NewMonitor();
  CStickyPtr<CTestMonitor> pSecond = NewMonitor();
  CStickyPtr<CTestMonitor> pThird = NewMonitor();
  // A null monitor is refused with 0, which is no identifier, and uses up no number: the next
  // registration still gets 1.
  EXPECT_EQ(hub->RegisterMonitorHandler(nullptr), 0);
  EXPECT_EQ(hub->RegisterMonitorHandler(pFirst.Get()), 1);
  EXPECT_EQ(hub->RegisterMonitorHandler(pSecond.Get()), 2);
  EXPECT_EQ(pSecond->GetMonitorIdentifier(), 2u);
  hub->UnregisterMonitors();
  EXPECT_TRUE(hub->GetMonitorHandlers().IsEmpty());
  // The counter is never reset: the next monitor is number 3, and it is the
  // only one a message for number 1 could reach now.
  EXPECT_EQ(hub->RegisterMonitorHandler(pThird.Get()), 3);
  EXPECT_EQ(pThird->GetMonitorIdentifier(), 3u);
  // Number and position part ways here. The list holds a single monitor whose identifier is 3, so
  // code that finds a monitor must compare identifiers and not index the list by them.
  EXPECT_EQ(hub->GetMonitorHandlers().GetCount(), 1);
}

// Three monitors in a list of their own.
class MonitorHandlersVectorTest : public testing::Test {
 protected:
  // Fills the list so that m_vMonitors[i] has the identifier i + 1, which the expected results
  // below rely on. EXPECT is used because the ASSERT macros return from their function and cannot
  // stand in a constructor.
  MonitorHandlersVectorTest() {
    for (int i = 0; i < 3; ++i) {
      m_vMonitors.push_back(NewMonitor());
      EXPECT_EQ(m_list.AddMonitorHandler(m_vMonitors.back().Get()), i + 1);
    }
  }
  // Each monitor's calls, then forgotten.
  std::vector<CCalls> TakeCalls() {
    // The result has one entry per monitor, empty for a monitor that heard nothing. Clearing on
    // the way out lets a test loop over its cases with the same three monitors, each case starting
    // from empty lists.
    std::vector<CCalls> v;
    for (auto& p : m_vMonitors) {
      v.push_back(p->Calls());
      p->ClearCalls();
    }
    return v;
  }

  CMonitorHandlersVector m_list;
  std::vector<CStickyPtr<CTestMonitor>> m_vMonitors;
};

TEST_F(MonitorHandlersVectorTest, BroadcastsReachEveryMonitor) {
  CStickyPtr<CTestCaptureDevice> pDevice(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(8, L"Cam"));
  CCaptureDeviceConfiguration config;
  config.m_iDeviceID = 4;
  CCaptureDeviceStatus status;
  status.m_iDeviceID = 4;
  SSignalQualityPacket quality;
  quality.m_iDeviceID = 4;
  quality.m_byQuality = 17;
  SWifiStatusPacket wifi;
  wifi.m_dwDeviceID = 4;
  SVisualMotionSensing motion;
  motion.m_dwDeviceID = 4;
  SBinaryPacketFields packet;
  packet.m_bptPacketType = SBinaryPacketFields::BPT_VIDEO_ENCODER_PARAMETERS;
  struct SCase {
    CCalls vCalls;
    // A closure per case, so that broadcasts with different parameters fit one table. The closures
    // refer to the packets above by reference and may not outlive this test's body.
    std::function<void()> call;
  };
  const SCase cases[] = {
      {{"config 4"}, [&] { m_list.AcceptCaptureDeviceConfiguration(config); }},
      {{"status 4"}, [&] { m_list.AcceptCaptureDeviceStatus(status); }},
      {{"rules"}, [&] { m_list.AcceptCaptureDeviceRules(CCaptureDeviceRules()); }},
      {{"extension"}, [&] { m_list.AcceptCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension()); }},
      {{"media"}, [&] { m_list.HandleMediaPacket(SMediaPacket()); }},
      {{"location"}, [&] { m_list.HandleLocationPacket(SLocationPacket()); }},
      {{"event"}, [&] { m_list.HandleDeviceEvent(SCaptureDeviceEvent()); }},
      {{"signal 4 17"}, [&] { m_list.HandleSignalQualityData(quality); }},
      {{"satellites 4 9"}, [&] { m_list.HandleGPSSatellitesCount(4, 9); }},
      {{"battery"}, [&] { m_list.HandleBatteryStatusReport(SBatteryStatusReport()); }},
      {{"node recording 6"}, [&] { m_list.HandleNodeRecordingStatusChange(6, SMediaRecorderStatus()); }},
      {{"local recording"}, [&] { m_list.HandleLocalRecordingStatusChange(SMediaRecorderStatus()); }},
      {{"alive 4 90"}, [&] { m_list.HandleDeviceAliveTime(4, 90); }},
      {{"wifi 4"}, [&] { m_list.HandleWifiStatus(wifi); }},
      {{"text no disk"}, [&] { m_list.DisplayErrorMessage(L"no disk"); }},
      {{"access level 4 6"}, [&] { m_list.HandleDeviceAccessLevelChange(4, DAL_ACTIVE); }},
      {{"local device 8"}, [&] { m_list.IntroduceLocalDevice(pDevice.Get()); }},
      {{"missing location 4"}, [&] { m_list.HandleMissingDeviceLocation(4); }},
      {{"motion 4"}, [&] { m_list.HandleVisualMotionSensing(motion); }},
      {{"packet 34", "rates change"}, [&] { m_list.PassPacketToAllMonitors(packet); }},
  };
  for (const SCase& c : cases) {
    c.call();
    // All three monitors must have the same record. Values such as device 4 and quality 17 appear
    // in it, so an argument lost on the way shows; the last case has two entries because the
    // default behaviour also handles a packet of type 34.
    EXPECT_EQ(TakeCalls(), std::vector<CCalls>(3, c.vCalls)) << c.vCalls[0];
  }
}

// With a matching identifier that monitor alone gets the message and the result is true. Without a
// match, as for 0, 4 and -1, the message goes to all three and the result is false, so false means
// "not addressed" and not "not delivered".
TEST_F(MonitorHandlersVectorTest, MonitorMessageByLocalIdentifier) {
  const CCalls vGot = {"monitor message 3", "text hello"};
  struct SCase {
    int iIndex;
    bool bResult;
    std::vector<bool> vReached;
  };
  const SCase cases[] = {
      {1, true, {true, false, false}},  {2, true, {false, true, false}},
      {3, true, {false, false, true}},  {0, false, {true, true, true}},
      {4, false, {true, true, true}},   {-1, false, {true, true, true}},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(m_list.SendMonitorMessage(c.iIndex, FullMessage(3)), c.bResult) << c.iIndex;
    std::vector<CCalls> vExpected;
    for (bool bReached : c.vReached) vExpected.push_back(bReached ? vGot : CCalls());
    EXPECT_EQ(TakeCalls(), vExpected) << "index " << c.iIndex;
  }
}

TEST_F(MonitorHandlersVectorTest, PacketsByLocalIdentifier) {
  SBinaryPacketFields packet;
  packet.m_bptPacketType = SBinaryPacketFields::BPT_UDP_DATA_FROM_DEVICE;
  const CCalls vPacket = {"packet 66", "udp from device"};
  SPlaybackMediaPacket playback;
  SLocationPlaybackPacket location;
  struct SCase {
    const char* szName;
    // Takes a wide number because the methods disagree on the type: PassPacketToMonitor takes an
    // int and the playback methods an unsigned int. 0xFFFFFFFF thus reaches the first as -1 and
    // the others as 4294967295, and must match no monitor either way.
    std::function<bool(long long)> send;
    CCalls vCalls;
  };
  const SCase cases[] = {
      {"packet", [&](long long ll) { return m_list.PassPacketToMonitor(static_cast<int>(ll), packet); },
       vPacket},
      {"playback",
       [&](long long ll) { return m_list.SendPlaybackPacket(playback, static_cast<unsigned int>(ll)); },
       {"playback"}},
      {"playback location",
       [&](long long ll) {
         return m_list.SendPlaybackLocationPacket(location, static_cast<unsigned int>(ll));
       },
       {"playback location"}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_TRUE(c.send(2));
    // Identifier 2 is the second of the three monitors; the empty lists around it show that its
    // neighbours got nothing.
    EXPECT_EQ(TakeCalls(), std::vector<CCalls>({{}, c.vCalls, {}}));
    // No such monitor: nobody gets it.
    for (long long llIndex : {0LL, 4LL, 0xFFFFFFFFLL}) {
      EXPECT_FALSE(c.send(llIndex)) << llIndex;
      EXPECT_EQ(TakeCalls(), std::vector<CCalls>(3)) << llIndex;
    }
  }
}

// A monitor that notes a status in a log shared with the others, and
// empties its list when it is given one.
class CClearingMonitor : public CMonitorBehaviorBase {
 public:
  // None of the pointers is owned: the list, the log and the flag belong to the test and have to
  // outlive the monitor, whose destructor still writes to the flag. A null pList makes a monitor
  // that notes the status and leaves the list alone.
  CClearingMonitor(const char* szName, CMonitorHandlersVector* pList, std::vector<std::string>* pLog,
                   std::atomic<bool>* pbGone)
      : m_szName(szName), m_pList(pList), m_pLog(pLog), m_pbGone(pbGone) {}
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const&) override {
    m_pLog->push_back(m_szName);
    // Empties the list from inside the list's own loop over its monitors, and thereby gives up the
    // list's reference to the very object whose method is running. Nothing of the object is used
    // after this call.
    if (m_pList) m_pList->Clear();
  }

 protected:
  // Sets the flag as the sign that the object is gone, since a destroyed monitor cannot be asked.
  ~CClearingMonitor() override { m_pbGone->store(true); }

 private:
  const char* m_szName;
  CMonitorHandlersVector* m_pList;
  std::vector<std::string>* m_pLog;
  std::atomic<bool>* m_pbGone;
};

TEST(MonitorHandlersVectorWalk, AMonitorMayEmptyTheListWhileItIsWalked) {
  CMonitorHandlersVector list;
  std::vector<std::string> vLog;
  std::atomic<bool> bFirstGone{false}, bSecondGone{false};
  list.AddMonitorHandler(new AutoDeleteThreadObjectImpl<CClearingMonitor>("first", &list, &vLog, &bFirstGone));
  list.AddMonitorHandler(new AutoDeleteThreadObjectImpl<CClearingMonitor>("second", nullptr, &vLog, &bSecondGone));
  // Only the list holds them. The walk keeps references of its own: the
  // second monitor is still told after the first emptied the list, and
  // both go once the walk is over.
  list.AcceptCaptureDeviceStatus(CCaptureDeviceStatus());
  // Without references held by the walk, "second" would be missing here, or the call would go to a
  // monitor already destroyed.
  EXPECT_EQ(vLog, std::vector<std::string>({"first", "second"}));
  EXPECT_TRUE(bFirstGone.load());
  EXPECT_TRUE(bSecondGone.load());
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace

// The events history: its files and dated folders, lines that an XML
// parser reads back whole whatever a peer put in a name or a comment, the
// bounded list, repeats, the midnight roll, the order of waiting and
// immediate writes, an unset clock, a missing storage, and the texts of the
// "Latest Events" page.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "core/FileSystem.h"
#include "core/TextConversion.h"
#include "messaging/hub/MonitorHandlers.h"
#include "records/CaptureDeviceStatus.h"
#include "support/recording/events_history_rig.h"
#include "support/temp_root.h"

namespace {

using vrxtest::MakeEvent;
using vrxtest::SEventsHistoryRig;
using vrxtest::SplitLogLines;
using E = SCaptureDeviceEvent;

// A file whose lines are not complete is reported with its path, but the lines are returned all
// the same, so the caller's own checks still run and show what was there.
std::vector<std::string> FileLines(const std::string& sPath) {
  bool bComplete = false;
  std::vector<std::string> v = SplitLogLines(vrxtest::ReadWholeFile(sPath), bComplete);
  EXPECT_TRUE(bComplete) << sPath;
  return v;
}

// Gives the same lower-case digits as Python's bytes.hex(), so both sides compare as plain text.
// The loop variable is unsigned because a negative char would be widened and print as ffffff..
// instead of two digits.
std::string Hex(const std::string& s) {
  std::string sHex;
  char sz[4];
  for (unsigned char c : s) {
    std::snprintf(sz, sizeof(sz), "%02x", c);
    sHex += sz;
  }
  return sHex;
}

// Runs python3 over the file: each line (split at CR LF only) must be a
// 19-character time, a space and attributes that the XML parser reads as one
// element; prints per line the UTF-8 hex of its Type, Name and Comment.
std::vector<std::string> ParseWithPython(const std::string& sPath, const vrxtest::TempDir& dir) {
  const std::string sScript = dir.File("parse.py");
  FILE* pScript = std::fopen(sScript.c_str(), "w");
  if (!pScript) return {};
  // The last CR LF is cut off before the split, which would otherwise yield an empty line at the
  // end. The element is built from text[19:], not text[20:], so that the space after the time
  // separates the tag name e from its first attribute.
  std::fputs(
      "import sys, re, xml.etree.ElementTree as ET\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "assert data.endswith(b'\\r\\n')\n"
      "for line in data[:-2].split(b'\\r\\n'):\n"
      "    assert b'\\n' not in line and b'\\r' not in line\n"
      "    text = line.decode('utf-8')\n"
      "    assert re.match(r'^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d $', text[:20]), text\n"
      "    e = ET.fromstring('<e' + text[19:] + '/>')\n"
      "    print('|'.join(e.get(k, '').encode('utf-8').hex() for k in ('Type', 'Name', 'Comment')))\n",
      pScript);
  std::fclose(pScript);
  // Error output joins the pipe, so a failed assertion arrives as extra lines: the caller's count
  // no longer fits, and its message shows the last of them. The quotes keep paths with spaces
  // whole.
  const std::string sCommand = "python3 '" + sScript + "' '" + sPath + "' 2>&1";
  FILE* pPipe = popen(sCommand.c_str(), "r");
  if (!pPipe) return {};
  std::vector<std::string> vOut;
  // A longer output line would arrive as two entries. The test texts are well below that, even
  // with two hex digits a byte.
  char sz[4096];
  while (std::fgets(sz, sizeof(sz), pPipe)) {
    std::string s(sz);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    vOut.push_back(s);
  }
  pclose(pPipe);
  return vOut;
}

TEST(EventsHistory, FileNamesFollowTheDateAndTheDevice) {
  struct SCase {
    int iYear, iMonth, iDay, iDeviceID;
    const wchar_t* wszName;
  };
  // An ID of 0 or -1 selects the common file, named by the date with month and day padded to two
  // digits. A positive ID selects the device's file, whose name holds no date.
  const SCase aCases[] = {{2026, 12, 18, 0, L"EventsLog_2026_12_18.txt"}, {2014, 3, 5, -1, L"EventsLog_2014_03_05.txt"},
                          {2026, 1, 1, 12, L"DeviceEvents_12.txt"}, {2026, 1, 1, 2147483647, L"DeviceEvents_2147483647.txt"}};
  for (const SCase& c : aCases) {
    // The name is appended to what the string already holds, so the folder must be there first,
    // with its slash.
    std::wstring ws = L"dir/";
    CEventsHistory::AppendFileNameForTime(mu::STimeComponents(c.iYear, c.iMonth, c.iDay, 1, 2, 3), c.iDeviceID, ws);
    EXPECT_EQ(ws, std::wstring(L"dir/") + c.wszName);
  }
  std::wstring wsIndex = L"3";
  CEventsHistory::AddNameToIndex(wsIndex, L"Front door");
  EXPECT_EQ(wsIndex, L"Front door (3)");
}

TEST(EventsHistory, CommonAndDeviceHistoriesWriteInTheirDatedFolders) {
  {
    SEventsHistoryRig rig;
    // A file of the day that already holds lines: the history appends.
    const std::string sFile = rig.CommonFile(2026, 12, "December", 18);
    // The folder has to exist before the fopen below, which does not create one.
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::create_directories(rig.DayFolder(2026, 12, "December", 18), ec)) << ec.message();
    {
      FILE* p = std::fopen(sFile.c_str(), "wb");
      ASSERT_NE(p, nullptr);
      std::fputs("2026/12/18 01:00:00  Type=\"Machine Restart\" DeviceID=\"1\"\r\n", p);
      std::fclose(p);
    }
    // Its folder: the recordings root until a file is open, then the file's.
    EXPECT_EQ(mu::WideStringToNarrow(rig.History().GetFolder()), rig.m_Root.Path() + "/vrx/Recordings");
    bool bNewFile = false;
    // The result is the place in the list in memory. It is 0 although the file already has a line,
    // so lines from an earlier run are not loaded into the list.
    EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_DEVICE_RENAME, 1, -1, 0, L"Van 7"), true, bNewFile), 0);
    // True although the file was there before: the flag tells that the history has moved to
    // another file, not that one was created.
    EXPECT_TRUE(bNewFile);
    EXPECT_EQ(mu::WideStringToNarrow(rig.History().GetFolder()), rig.DayFolder(2026, 12, "December", 18));
    std::vector<std::string> v = FileLines(sFile);
    ASSERT_EQ(v.size(), 2u);
    // The index of -1 leaves no Index attribute, and this event type writes no Value either.
    EXPECT_EQ(v[1], "2026/12/18 10:20:30  DeviceID=\"1\" Name=\"Van 7\" Type=\"Device Rename\"");
    int iSequence = 0;
    std::wstring wsTime, wsType, wsDevice, wsIndex, wsValue, wsComment;
    ASSERT_TRUE(rig.History().GetEventEntry(0, iSequence, wsTime, wsType, wsDevice, wsIndex, wsValue, wsComment));
    // The sequence number is the place in the list plus one. In the file the same event is the
    // second line.
    EXPECT_EQ(iSequence, 1);
    EXPECT_EQ(wsTime, L"2026/12/18 10:20:30");
  }
  {
    // A history for device 12 alone: its file lies under a folder of the device and carries the
    // device's name, not the date.
    SEventsHistoryRig rig(12, true);
    bool bNewFile = false;
    rig.History().LogEvent(MakeEvent(E::EVT_DEVICE_DISCONNECTED, 12, -1, 0), true, bNewFile);
    const std::string sFile = rig.DayFolder(2026, 12, "December", 18, "Device 12/") + "/DeviceEvents_12.txt";
    EXPECT_EQ(FileLines(sFile), std::vector<std::string>{"2026/12/18 10:20:30  DeviceID=\"12\" Type=\"Device Disconnected\""});
  }
}

TEST(EventsHistory, EveryLineReadsBackAsOneElementWhateverTheTextHolds) {
  SEventsHistoryRig rig;
  vrxtest::TempDir dir;
  // The third text imitates a complete log line with its own line breaks. If breaks were written
  // as they are, it would be read back as a separate event.
  const std::wstring aTexts[] = {
      L"plain",
      L"two\r\nlines",
      L"\n2026/12/18 10:20:31  Type=\"Machine Restart\" DeviceID=\"1\"\r\n",
      L"quotes \" ' <tag> & amp; \t tab",
      L"unicode \u00e9\u05d0\u4e2d \U0001F600 nel\u0085 ls\u2028 ps\u2029 del\u007f",
      L"only\rcr",
  };
  int i = 0;
  for (const std::wstring& ws : aTexts) {
    bool bNewFile = false;
    // The same text goes in as name and as comment, so both attributes are tried. The rising value
    // keeps each event different from the one before, which matters because the history drops
    // repeats within one second.
    ASSERT_GE(rig.History().LogEvent(MakeEvent(E::EVT_DEVICE_RENAME, 3, -1, i++, ws, ws), true, bNewFile), 0);
  }
  const std::string sFile = rig.CommonFile(2026, 12, "December", 18);
  // A line break that got through would raise this count, before any parser is involved.
  EXPECT_EQ(FileLines(sFile).size(), std::size(aTexts));
  const std::vector<std::string> vParsed = ParseWithPython(sFile, dir);
  ASSERT_EQ(vParsed.size(), std::size(aTexts)) << (vParsed.empty() ? "" : vParsed.back());
  for (size_t k = 0; k < std::size(aTexts); ++k) {
    // The expected text is the original, not an escaped form: after parsing, nothing may be lost
    // or altered.
    const std::string sText = Hex(mu::WideStringToNarrow(aTexts[k]));
    EXPECT_EQ(vParsed[k], Hex("Device Rename") + "|" + sText + "|" + sText) << k;
  }
}

TEST(EventsHistory, ControlCharactersBecomeCharacterReferences) {
  SEventHistoricalEntry entry;
  // The literal is split after \x01 because a hex escape takes all hex digits that follow: "\x01b"
  // would be the single character 0x1b.
  entry.m_Event = MakeEvent(E::EVT_USER_EVENT, 2, 0, 1, L"a\x01" L"b\x1b[2J", L"\x0b\x0c\x1f\x9b");
  std::string sLine;
  ASSERT_TRUE(CEventsHistory::FormatLogLine(entry, "2026/12/18 10:20:30", sLine));
  EXPECT_NE(sLine.find("a&#1;b&#27;[2J"), std::string::npos) << sLine;
  // The references are decimal: 0x0b, 0x0c, 0x1f and 0x9b become 11, 12, 31 and 155. The last
  // shows that the control characters above 0x7f are covered too.
  EXPECT_NE(sLine.find("&#11;&#12;&#31;&#155;"), std::string::npos) << sLine;
  // The first CR LF found is the one at the end, so there is none inside the line.
  EXPECT_EQ(sLine.find("\r\n"), sLine.size() - 2);
  // Stops before the closing CR LF. The cast keeps UTF-8 bytes above 0x7f from counting as
  // negative.
  for (size_t i = 0; i + 2 < sLine.size(); ++i) EXPECT_GE(static_cast<unsigned char>(sLine[i]), 0x20u) << i;
  EXPECT_FALSE(CEventsHistory::WriteLogEntryToFile(entry, "t", -1));
}

TEST(EventsHistory, TheListHoldsAtMost256EntriesUntilItIsWrittenOut) {
  SEventsHistoryRig rig;
  bool bNewFile = false;
  // Each call returns the place of its entry, so the list fills from 0 to 255 and nothing is
  // written yet.
  for (int i = 0; i < CEventsHistory::kEntryLimit; ++i)
    ASSERT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_INPUT_PORT_VALUE_SET, 1, i, 1), false, bNewFile), i);
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_INPUT_PORT_VALUE_SET, 1, 999, 1), false, bNewFile), -1);
  // Asking for an immediate write does not make room: the event is refused like a deferred one,
  // and the waiting entries are not written on its account, as the missing file shows.
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_INPUT_PORT_VALUE_SET, 1, 1000, 1), true, bNewFile), -1);
  EXPECT_EQ(rig.History().GetNumberOfEntries(), 256);
  const std::string sFile = rig.CommonFile(2026, 12, "December", 18);
  EXPECT_FALSE(mu::FileExists(sFile.c_str()));

  rig.History().WriteMemoryEntriesToFiles();
  // The flush empties the list, so an event that was refused before is accepted again below, at
  // place 0.
  EXPECT_EQ(rig.History().GetNumberOfEntries(), 0);
  std::vector<std::string> v = FileLines(sFile);
  ASSERT_EQ(v.size(), 256u);
  EXPECT_NE(v[0].find("Index=\"0\""), std::string::npos);
  EXPECT_NE(v[255].find("Index=\"255\""), std::string::npos);
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_INPUT_PORT_VALUE_SET, 1, 999, 1), false, bNewFile), 0);
}

TEST(EventsHistory, ARepeatWithinTheSameSecondIsDropped) {
  SEventsHistoryRig rig;
  bool bNewFile = false;
  // The rig's clock moves only when it is stepped, so the calls up to Step(1) all fall within one
  // second.
  const SCaptureDeviceEvent event = MakeEvent(E::EVT_INPUT_PORT_VALUE_SET, 4, 2, 1, L"", L"first");
  EXPECT_EQ(rig.History().LogEvent(event, false, bNewFile), 0);
  EXPECT_EQ(rig.History().LogEvent(event, false, bNewFile), -1);
  SCaptureDeviceEvent other = event;
  other.m_wsComment = L"another comment";  // not compared
  other.m_dValue = 7.5;                    // nor this
  EXPECT_EQ(rig.History().LogEvent(other, false, bNewFile), -1);
  // The integer value is compared, so this one counts as a new event.
  other.m_iValue = 0;
  EXPECT_EQ(rig.History().LogEvent(other, false, bNewFile), 1);
  // Equal to the entry at place 0, but the comparison is with the last entry only, which now has
  // the value 0.
  EXPECT_EQ(rig.History().LogEvent(event, false, bNewFile), 2);  // not the last one
  rig.m_Clock.Step(1);
  // The same event as the last entry, kept because the second has changed.
  EXPECT_EQ(rig.History().LogEvent(event, false, bNewFile), 3);
  EXPECT_EQ(rig.History().GetNumberOfEntries(), 4);
}

TEST(EventsHistory, TheFirstEventAfterMidnightStartsANewFileAndANewList) {
  SEventsHistoryRig rig;
  vrxtest::CEventsClock::SetLocal(mu::STimeComponents(2026, 12, 31, 23, 59, 59));
  bool bNewFile = false;
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_USER_EVENT, 1, 0, 1, L"old year"), true, bNewFile), 0);
  EXPECT_TRUE(bNewFile);
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_USER_EVENT, 1, 0, 2, L"still"), true, bNewFile), 1);
  EXPECT_FALSE(bNewFile);
  // One second takes 2026/12/31 23:59:59 to 2027/01/01 00:00:00, so the year, month and day parts
  // of the path change together.
  rig.m_Clock.Step(1);
  // Place 0 again: opening the new day's file discards the two entries of the old one, which are
  // already written.
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_USER_EVENT, 1, 0, 3, L"new year"), true, bNewFile), 0);
  EXPECT_TRUE(bNewFile);
  EXPECT_EQ(rig.History().GetNumberOfEntries(), 1);
  int iSequence = 0;
  std::wstring wsTime, wsType, wsDevice, wsIndex, wsValue, wsComment;
  ASSERT_TRUE(rig.History().GetEventEntry(0, iSequence, wsTime, wsType, wsDevice, wsIndex, wsValue, wsComment));
  EXPECT_EQ(iSequence, 1);
  EXPECT_EQ(wsTime, L"2027/01/01 00:00:00");

  EXPECT_EQ(FileLines(rig.CommonFile(2026, 12, "December", 31)).size(), 2u);
  std::vector<std::string> vNew = FileLines(rig.CommonFile(2027, 1, "January", 1));
  ASSERT_EQ(vNew.size(), 1u);
  EXPECT_EQ(vNew[0].substr(0, 20), "2027/01/01 00:00:00 ");
  EXPECT_NE(vNew[0].find("new year"), std::string::npos);
  // Within the new day the list grows as usual, and the sequence numbers go on from the restart:
  // place 1 is number 2.
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_USER_EVENT, 1, 0, 4), false, bNewFile), 1);
  ASSERT_TRUE(rig.History().GetEventEntry(1, iSequence, wsTime, wsType, wsDevice, wsIndex, wsValue, wsComment));
  EXPECT_EQ(iSequence, 2);
}

// The waiting entries, written by the flush, across midnight: each goes to
// the file of its own date, and the list restarts at the new file.
TEST(EventsHistory, DeferredEntriesGoToTheFileOfTheirDate) {
  SEventsHistoryRig rig;
  // The four events fall at 23:59:58, 23:59:59, 00:00:00 and 00:00:01, two on each side of
  // midnight. They are logged without a write, so the flush alone has to sort them by date.
  vrxtest::CEventsClock::SetLocal(mu::STimeComponents(2026, 12, 18, 23, 59, 58));
  bool bNewFile = false;
  for (int i = 0; i < 4; ++i) {
    rig.History().LogEvent(MakeEvent(E::EVT_USER_EVENT, 1, 0, i), false, bNewFile);
    rig.m_Clock.Step(1);
  }
  rig.History().WriteMemoryEntriesToFiles();
  EXPECT_EQ(FileLines(rig.CommonFile(2026, 12, "December", 18)).size(), 2u);
  EXPECT_EQ(FileLines(rig.CommonFile(2026, 12, "December", 19)).size(), 2u);
  EXPECT_EQ(rig.History().GetNumberOfEntries(), 0);
}

TEST(EventsHistory, AnImmediateWriteWritesTheWaitingEntriesFirstAndNoneTwice) {
  SEventsHistoryRig rig;
  bool bNewFile = false;
  // The names differ, so none of the three is dropped as a repeat although the clock stands still.
  for (int i = 0; i < 3; ++i)
    rig.History().LogEvent(MakeEvent(E::EVT_USER_EVENT, 1, 0, 0, L"n" + std::to_wstring(i)), false, bNewFile);
  // The device disconnection is written at once.
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_DEVICE_DISCONNECTED, 1, -1, 0), true, bNewFile), 3);
  // The disconnection above got place 3, so entries already written stay in the list. The history
  // must remember which ones they are, or the flush would write them again with n3.
  rig.History().LogEvent(MakeEvent(E::EVT_USER_EVENT, 1, 0, 0, L"n3"), false, bNewFile);
  rig.History().WriteMemoryEntriesToFiles();
  // A second flush has nothing left to write. A repeated line would break the count of 5 below.
  rig.History().WriteMemoryEntriesToFiles();
  std::vector<std::string> v = FileLines(rig.CommonFile(2026, 12, "December", 18));
  ASSERT_EQ(v.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(v[i].find("Name=\"n" + std::to_string(i) + "\""), std::string::npos) << v[i];
  EXPECT_NE(v[3].find("Device Disconnected"), std::string::npos);
  EXPECT_NE(v[4].find("Name=\"n3\""), std::string::npos);
}

TEST(EventsHistory, EventsFromBeforeTheClockWasSetHoldNoLaterOneBack) {
  SEventsHistoryRig rig;
  // A date in 1970 stands for a clock that was never set. Such an event is kept in the list, but
  // no file or folder is made for it.
  vrxtest::CEventsClock::SetLocal(mu::STimeComponents(1970, 1, 2, 0, 0, 0));
  bool bNewFile = false;
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_MACHINE_RESTART, 1, -1, 0), true, bNewFile), 0);
  EXPECT_FALSE(bNewFile);
  EXPECT_FALSE(mu::FileExists((rig.m_Root.Path() + "/vrx").c_str()));
  EXPECT_EQ(rig.History().GetNumberOfEntries(), 1);
  // Once the clock is set the events are written; the earlier one has no
  // dated file, and the new file restarts the list.
  vrxtest::CEventsClock::SetLocal(mu::STimeComponents(2026, 12, 18, 10, 20, 30));
  // Place 0, not 1: opening the first dated file restarts the list, and the 1970 entry goes with
  // it.
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_DEVICE_TIME_SET, 1, -1, 0, L"set"), true, bNewFile), 0);
  EXPECT_TRUE(bNewFile);
  EXPECT_EQ(FileLines(rig.CommonFile(2026, 12, "December", 18)).size(), 1u);
  EXPECT_EQ(rig.History().GetNumberOfEntries(), 1);
  // The flush must not bring the early event back, neither into this file nor into a folder for
  // 1970.
  rig.History().WriteMemoryEntriesToFiles();
  EXPECT_EQ(FileLines(rig.CommonFile(2026, 12, "December", 18)).size(), 1u);
  EXPECT_FALSE(mu::FileExists((rig.m_Root.Path() + "/vrx/Recordings/1970").c_str()));
}

TEST(EventsHistory, AStorageThatCannotBeOpenedBlocksWritesUntilTheConfigurationChanges) {
  SEventsHistoryRig rig;
  // Without a root directory no file can be opened. The event is still accepted into the list, at
  // place 0.
  rig.m_Configuration.m_wsRootDirectory.clear();
  bool bNewFile = false;
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_USER_EVENT, 1, 0, 1), true, bNewFile), 0);
  rig.m_Configuration.m_wsRootDirectory = L"/vrx/Recordings";
  // The root is valid again, yet nothing is written: after a failed open the history does not try
  // again until HandleConfigurationChange() is called.
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_USER_EVENT, 1, 0, 2), true, bNewFile), 1);
  const std::string sFile = rig.CommonFile(2026, 12, "December", 18);
  EXPECT_FALSE(mu::FileExists(sFile.c_str()));
  // The entries kept meanwhile go first, in order.
  rig.History().HandleConfigurationChange();
  // This write opens the file and puts out all three entries: the two kept ones and its own.
  EXPECT_EQ(rig.History().LogEvent(MakeEvent(E::EVT_USER_EVENT, 1, 0, 3, L"third"), true, bNewFile), 2);
  std::vector<std::string> v = FileLines(sFile);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_NE(v[2].find("third"), std::string::npos);
  // Closed for an unmount: the next write reopens and appends.
  rig.History().CloseFiles();
  // The file goes from three lines to four, so the reopening appends and the earlier entries are
  // not written a second time.
  rig.History().LogEvent(MakeEvent(E::EVT_USER_EVENT, 1, 0, 4), true, bNewFile);
  EXPECT_EQ(FileLines(sFile).size(), 4u);
}

// ---- The page --------------------------------------------------------------------------------

class CDeviceInformation : public IHasLastDeviceStatus {
 public:
  // The pointer is borrowed and serves only for the lock check below, so the history has to
  // outlive this object.
  explicit CDeviceInformation(CEventsHistory* pHistory) : m_pHistory(pHistory) {}
  bool GetLastDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) override {
    AskedWithTheListFree();
    // Device 5 is the only one known. For another device the page falls back to the number, as
    // with device 7 in the cases.
    if (iDeviceID != 5) return false;
    status.m_wsName = L"Patrol 5";
    // The second audio channel and the output port get no name, so that the page has to show a
    // bare number for them.
    status.m_vAudioChannels.resize(2);
    status.m_vAudioChannels[0].m_wsName = L"Mic";
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_wsName = L"Front";
    status.m_vInputPorts.resize(1);
    status.m_vInputPorts[0].m_wsName = L"Door";
    status.m_vOutputPorts.resize(1);
    status.m_vSerialPorts.resize(1);
    status.m_vSerialPorts[0].m_wsName = L"GPS";
    return true;
  }
  // Always false, so the "Patrol 5" on the page can only come from the status.
  bool GetLastDeviceName(int, std::wstring&) override { return false; }
  bool GetLastDeviceGeoFences(int, SGeoFences&) override { return false; }
  bool GetLastDeviceZoneName(int iDeviceID, int iZoneIndex, std::wstring& wsName) override {
    AskedWithTheListFree();
    // The zone index counts from 0, while the page shows it from 1: zone 2 becomes "Depot (3)",
    // and zone 0, without a name, becomes "1".
    if (iDeviceID != 5 || iZoneIndex != 2) return false;
    wsName = L"Depot";
    return true;
  }

 private:
  // Another thread reads the list meanwhile (a page while the hub answers):
  // it would wait for ever if the list were locked now.
  void AskedWithTheListFree() {
    // A thread of its own is needed: on the calling thread the check would pass if the list had a
    // lock that its holder may take again.
    std::thread reader([this] { (void)m_pHistory->GetNumberOfEntries(); });
    reader.join();
  }
  CEventsHistory* m_pHistory;
};

struct SPageCase {
  SCaptureDeviceEvent m_Event;
  // Kept beside the event because the MakeEvent() calls pass integer values only; the loop copies
  // it into the event before logging.
  double m_dValue;
  const wchar_t* wszType;
  const wchar_t* wszDevice;
  const wchar_t* wszIndex;
  const wchar_t* wszValue;
};

TEST(EventsHistory, PageTextsNameTheDeviceChannelsPortsAndZones) {
  SEventsHistoryRig rig;
  CDeviceInformation information(&rig.History());
  rig.History().SetDeviceInformation(&information);
  // The columns depend on the event type. An attachment shows the video channel as index and the
  // audio channel as value, and a temperature event shows its name as index. Battery power 0.25
  // becomes "25.0%", and a location value of 3 counts as "Yes". The unknown type 99 still shows
  // its index plus one and its plain value.
  const SPageCase aCases[] = {
      {MakeEvent(E::EVT_AUDIO_CHANNEL_ENABLED, 5, 0, 1), 0, L"Audio Channel Enabled", L"Patrol 5", L"Mic (1)", L"Enable"},
      {MakeEvent(E::EVT_AUDIO_CHANNEL_OPEN, 5, 1, 0), 0, L"Audio Channel Open", L"Patrol 5", L"2", L"Close"},
      {MakeEvent(E::EVT_AUDIO_CHANNEL_OPEN, 7, 0, 1), 0, L"Audio Channel Open", L"7", L"1", L"Open"},
      {MakeEvent(E::EVT_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT, 5, 0, 0), 0, L"Audio to Video Channel Attachment", L"Patrol 5", L"Front (1)", L"Mic (1)"},
      {MakeEvent(E::EVT_INPUT_PORT_RENAME, 5, 0, 0, L"Door"), 0, L"Input Port Rename", L"Patrol 5", L"Door (1)", L"Door"},
      {MakeEvent(E::EVT_SERIAL_PORT_ENABLE, 5, 0, 1), 0, L"Serial port enable", L"Patrol 5", L"GPS (1)", L"Enable"},
      {MakeEvent(E::EVT_OUTPUT_PORT_VALUE_SET, 5, 0, 1), 0, L"Output Port Value Set", L"Patrol 5", L"1", L"1"},
      {MakeEvent(E::EVT_ZONE_ENTRY, 5, 2, 0), 0, L"Zone Entry", L"Patrol 5", L"Depot (3)", L""},
      {MakeEvent(E::EVT_ZONE_EXIT, 5, 0, 0), 0, L"Zone Exit", L"Patrol 5", L"1", L""},
      {MakeEvent(E::EVT_TEMPERATURE_TOO_HIGH, 5, 0, 71, L"CPU"), 0, L"Temperature Too High", L"Patrol 5", L"CPU", L"71"},
      {MakeEvent(E::EVT_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE, 5, 0, 0), 0.25, L"Minimal Partial Battery Power Change", L"Patrol 5", L"", L"25.0%"},
      {MakeEvent(E::EVT_DEVICE_DISCONNECTED, 5, -1, 0), 0, L"Device Disconnected", L"Patrol 5", L"", L""},
      {MakeEvent(E::EVT_VIDEO_SIGNAL_STATE, 5, 0, 0, L"Lost"), 0, L"Video Signal State", L"Patrol 5", L"1", L"Lost"},
      {MakeEvent(E::EVT_ACTIVE_LOCATION_EXISTENCE, 5, 0, 3), 0, L"Active Location Existence", L"Patrol 5", L"", L"Yes"},
      {MakeEvent(static_cast<E::EEventType>(99), 5, 4, -12), 0, L"Unknown", L"Patrol 5", L"5", L"-12"},
  };
  bool bNewFile = false;
  // Logged without a write or a flush, as a flush would empty the list that the page texts are
  // read from. Neighbouring cases differ, so none is dropped as a repeat and case i stays at place
  // i.
  for (const SPageCase& c : aCases) {
    SCaptureDeviceEvent event = c.m_Event;
    event.m_dValue = c.m_dValue;
    ASSERT_GE(rig.History().LogEvent(event, false, bNewFile), 0);
  }
  for (size_t i = 0; i < std::size(aCases); ++i) {
    int iSequence = 0;
    std::wstring wsTime, wsType, wsDevice, wsIndex, wsValue, wsComment;
    ASSERT_TRUE(rig.History().GetEventEntry(static_cast<int>(i), iSequence, wsTime, wsType, wsDevice, wsIndex,
                                            wsValue, wsComment));
    EXPECT_EQ(iSequence, static_cast<int>(i) + 1);
    EXPECT_EQ(wsType, aCases[i].wszType) << i;
    EXPECT_EQ(wsDevice, aCases[i].wszDevice) << i;
    EXPECT_EQ(wsIndex, aCases[i].wszIndex) << i;
    EXPECT_EQ(wsValue, aCases[i].wszValue) << i;
  }
  int iSequence = 0;
  std::wstring ws;
  // One past the end and -1 are both refused. One string serves for all six texts, since only the
  // result matters here.
  EXPECT_FALSE(rig.History().GetEventEntry(static_cast<int>(std::size(aCases)), iSequence, ws, ws, ws, ws, ws, ws));
  EXPECT_FALSE(rig.History().GetEventEntry(-1, iSequence, ws, ws, ws, ws, ws, ws));
}

}  // namespace

// The locations history: its line form both ways, the daily files and
// their folders, the memory list, an unset clock, a planted link, and the
// search by time checked against a python3 linear scan of a large log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/RootedDirectory.h"
#include "core/TextConversion.h"
#include "recording/LocationsHistory.h"
#include "support/recording/events_history_rig.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CEventsClock;
using vrxtest::ReadWholeFile;

// Local time is UTC for these tests (the child python sees the same).
class CUtcZone {
 public:
  // The old value is copied into a string because the pointer from getenv may go stale once setenv
  // changes the variable.
  CUtcZone() {
    const char* sz = std::getenv("TZ");
    // A TZ that was unset is remembered apart from one that was set to an empty text, since the
    // destructor must unset the first and put back the second.
    m_bHad = sz != nullptr;
    if (sz) m_sPrevious = sz;
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it last read, so the change counts for local time conversions
    // only after this call.
    tzset();
  }
  // Restores the zone the process had before, so tests that run later in the same process don't
  // inherit UTC.
  ~CUtcZone() {
    if (m_bHad) setenv("TZ", m_sPrevious.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool m_bHad = false;
  std::string m_sPrevious;
};

// Widens the narrow temp paths for the calls here that take wide strings, such as the export and
// the rooted directory.
std::wstring W(const std::string& s) {
  std::wstring ws;
  mu::ConvertString(s.c_str(), static_cast<int>(s.size()), ws);
  return ws;
}

// Only the position flag is set, so a line made from this fix carries no height and no global time
// unless the test adds their flags.
SLocationPacket Fix(int iDevice, double dLatitude, double dLongitude) {
  SLocationPacket location;
  location.m_iDeviceID = iDevice;
  location.m_iFlags = SLocationPacket::LPF_POSITION;
  location.m_dLatitude = dLatitude;
  location.m_dLongitude = dLongitude;
  return location;
}

// A recordings area with the hub's kind of history on it.
struct SLocationsRig {
  // Member order matters: the zone is set before the clock exists and restored after everything
  // else is gone, and the history, declared last, lets go of its reference before the
  // configuration it points to is destroyed.
  CUtcZone m_Zone;
  vrxtest::CFreshUnitRoot m_Root;
  CEventsClock m_Clock;
  CMediaRecorderConfiguration m_Configuration;
  CStickyPtr<CLocationsHistory> m_pHistory;

  // With no arguments the history writes the common daily log; a positive device ID together with
  // device folders gives that device's own file instead.
  explicit SLocationsRig(int iDeviceID = 0, bool bDeviceFolders = false) {
    m_Configuration.m_wsRootDirectory = L"/vrx/Recordings";
    m_Configuration.m_bSeparateDeviceFolders = bDeviceFolders;
    m_pHistory.Reset(new AutoDeleteThreadObjectImpl<CLocationsHistory>());
    m_pHistory->SetRecorderConfiguration(&m_Configuration);
    m_pHistory->SetDailyFiles(true);
    if (iDeviceID > 0) m_pHistory->SetDeviceID(iDeviceID);
    // Two seconds before midnight, so a test can cross into the next day with a small clock step;
    // tests that need a steady day set their own time.
    CEventsClock::SetLocal(mu::STimeComponents(2026, 12, 18, 23, 59, 58));
  }
  CLocationsHistory& History() { return *m_pHistory.Get(); }
  // Gives the dated folder for a day of December 2026 only, so tests using it must keep their
  // clock within that month.
  std::string Day(int iDay) const {
    char sz[96];
    std::snprintf(sz, sizeof(sz), "/vrx/Recordings/2026/12 December/%02d", iDay);
    return m_Root.Path() + sz;
  }
};

// Formats an entry, compares the exact text, then parses it back. Both global time forms are
// covered: a full UTC time, written as date and time, and a bare time of day, written as time
// alone.
TEST(LocationsHistoryText, LinesAreWrittenAndReadBackExactly) {
  CUtcZone zone;
  SLocationHistoricalEntry entry;
  entry.m_ullTime = 1600000000ULL;
  entry.m_Location = Fix(7, 32.1, 34.8);
  entry.m_Location.m_iFlags |= SLocationPacket::LPF_HEIGHT | SLocationPacket::LPF_GLOBAL_TIME;
  entry.m_Location.m_dHeight = 12.5;
  entry.m_Location.m_uGlobalTime = 1600000000u;
  const std::string sLine = CLocationsHistory::FormatLogLine(entry);
  EXPECT_EQ(sLine,
            "2020/09/13 12:26:40 vrx:DeviceID=7 vrx:Latitude=32.100000 vrx:Longitude=34.800000 vrx:Height=12.5 "
            "vrx:GlobalDate=20200913 vrx:GlobalTime=122640\r\n");
  SLocationHistoricalEntry back;
  // The parser is given the line without its ending, so the two characters of the CR LF are cut
  // off first.
  ASSERT_TRUE(CLocationsHistory::ParseLogEntryFromTextLine(sLine.substr(0, sLine.size() - 2), back));
  EXPECT_EQ(back.m_ullTime, 1600000000ULL);
  EXPECT_EQ(back.m_Location.m_iDeviceID, 7);
  EXPECT_DOUBLE_EQ(back.m_Location.m_dLatitude, 32.1);
  EXPECT_DOUBLE_EQ(back.m_Location.m_dLongitude, 34.8);
  EXPECT_DOUBLE_EQ(back.m_Location.m_dHeight, 12.5);
  EXPECT_EQ(back.m_Location.m_iFlags, SLocationPacket::LPF_POSITION | SLocationPacket::LPF_HEIGHT |
                                          SLocationPacket::LPF_GLOBAL_TIME);
  EXPECT_EQ(back.m_Location.m_uGlobalTime, 1600000000u);

  // A time of day only: no date written, the seconds of the day read back.
  entry.m_Location.m_iFlags = SLocationPacket::LPF_POSITION | SLocationPacket::LPF_GLOBAL_TIME;
  // 45296 is 12 * 3600 + 34 * 60 + 56, hence 12:34:56 and the text 123456. Such a small value is a
  // time of day, so no date is written with it.
  entry.m_Location.m_uGlobalTime = 45296;
  const std::string sDayTime = CLocationsHistory::FormatLogLine(entry);
  EXPECT_NE(sDayTime.find("vrx:Longitude=34.800000 vrx:GlobalTime=123456\r\n"), std::string::npos) << sDayTime;
  EXPECT_EQ(sDayTime.find("GlobalDate"), std::string::npos);
  EXPECT_EQ(sDayTime.find("Height"), std::string::npos);
  ASSERT_TRUE(CLocationsHistory::ParseLogEntryFromTextLine(sDayTime.substr(0, sDayTime.size() - 2), back));
  EXPECT_EQ(back.m_Location.m_uGlobalTime, 45296u);
  EXPECT_EQ(back.m_Location.m_iFlags, SLocationPacket::LPF_POSITION | SLocationPacket::LPF_GLOBAL_TIME);
  // The same entry object held a height of 12.5 from the first parse, so a zero here shows that
  // parsing clears fields the new line doesn't mention.
  EXPECT_EQ(back.m_Location.m_dHeight, 0.0);
}

TEST(LocationsHistoryText, LinesThatAreNoEntriesAreRefused) {
  CUtcZone zone;
  // After the empty line and the bare time, each case spoils one thing in an otherwise good line:
  // a missing or non-numeric device, a missing coordinate, wrong date separators, month 13, or a
  // latitude that is not a number. The one-digit hour has an extra space after the time, so its
  // tags still start in the usual column and only the hour is at fault.
  const char* const kBad[] = {
      "",
      "2020/09/13 12:26:40",
      "2020/09/13 12:26:40 vrx:Latitude=1.0 vrx:Longitude=2.0",
      "2020/09/13 12:26:40 vrx:DeviceID=7 vrx:Longitude=2.0",
      "2020/09/13 12:26:40 vrx:DeviceID=7 vrx:Latitude=1.0",
      "2020/09/13 12:26:40 vrx:DeviceID=x vrx:Latitude=1.0 vrx:Longitude=2.0",
      "2020-09-13 12:26:40 vrx:DeviceID=7 vrx:Latitude=1.0 vrx:Longitude=2.0",
      "2020/13/13 12:26:40 vrx:DeviceID=7 vrx:Latitude=1.0 vrx:Longitude=2.0",
      "2020/09/13 1:26:40  vrx:DeviceID=7 vrx:Latitude=1.0 vrx:Longitude=2.0",
      "2020/09/13 12:26:40 vrx:DeviceID=7 vrx:Latitude=nan vrx:Longitude=2.0",
  };
  for (const char* sz : kBad) {
    SLocationHistoricalEntry entry;
    EXPECT_FALSE(CLocationsHistory::ParseLogEntryFromTextLine(sz, entry)) << sz;
  }
  // A global time too short to read leaves the flag clear.
  SLocationHistoricalEntry entry;
  // An optional field that can't be read doesn't cost the whole line: the position is still
  // accepted, and the four digits, where six are written, are ignored.
  ASSERT_TRUE(CLocationsHistory::ParseLogEntryFromTextLine(
      "2020/09/13 12:26:40 vrx:DeviceID=7 vrx:Latitude=1.0 vrx:Longitude=2.0 vrx:GlobalTime=1234", entry));
  EXPECT_EQ(entry.m_Location.m_iFlags, SLocationPacket::LPF_POSITION);
  EXPECT_EQ(entry.m_Location.m_uGlobalTime, 0u);
}

TEST(LocationsHistoryFiles, FixesGoToTheDailyFileAndTheFirstAfterMidnightToTheNext) {
  SLocationsRig rig;
  // A fix logged to the file only leaves the memory list alone, so the returned list count stays
  // 0.
  EXPECT_EQ(rig.History().LogLocation(Fix(3, 1.5, 2.5), true), 0);  // file only
  CEventsClock::Step(3);                                               // 00:00:01 on the 19th
  EXPECT_EQ(rig.History().LogLocation(Fix(3, 1.75, 2.75), true), 0);
  // Closing first means the checks below don't depend on what an open file may still hold in its
  // buffer.
  rig.History().CloseFiles();
  EXPECT_EQ(ReadWholeFile(rig.Day(18) + "/LocationsLog_2026_12_18.txt"),
            "2026/12/18 23:59:58 vrx:DeviceID=3 vrx:Latitude=1.500000 vrx:Longitude=2.500000\r\n");
  EXPECT_EQ(ReadWholeFile(rig.Day(19) + "/LocationsLog_2026_12_19.txt"),
            "2026/12/19 00:00:01 vrx:DeviceID=3 vrx:Latitude=1.750000 vrx:Longitude=2.750000\r\n");
}

TEST(LocationsHistoryFiles, DeviceFolderFileHoldsTheDevicesFixes) {
  SLocationsRig rig(5, true);
  (void)rig.History().LogLocation(Fix(5, 1, 2), true);
  rig.History().CloseFiles();
  bool bFound = false;
  // The file is looked for by name through the whole recordings tree, so this test doesn't fix
  // which folder a device's log lives in.
  for (const auto& e : std::filesystem::recursive_directory_iterator(rig.m_Root.Path() + "/vrx/Recordings"))
    if (e.path().filename() == "DeviceLocations_5.txt") {
      bFound = true;
      // The space after the number keeps a device such as 50 from matching.
      EXPECT_NE(ReadWholeFile(e.path().string()).find("vrx:DeviceID=5 "), std::string::npos);
    }
  EXPECT_TRUE(bFound);
}

TEST(LocationsHistoryFiles, MemoryListIsBoundedAndWrittenInOrder) {
  SLocationsRig rig;
  CEventsClock::SetLocal(mu::STimeComponents(2026, 12, 18, 10, 0, 0));
  // Each accepted fix returns the new length of the list, so the first gives 1 and the last gives
  // the limit. The latitude doubles as a sequence number for the order check below.
  for (int i = 0; i < CLocationsHistory::kMemoryLimit; ++i)
    ASSERT_EQ(rig.History().LogLocation(Fix(1, i, 0), false), i + 1);
  // A full list refuses the newest fix with -1 and doesn't push out an older one; the line count
  // below confirms that this fix never reached the file.
  EXPECT_EQ(rig.History().LogLocation(Fix(1, 999, 0), false), -1);
  // The flush returns how many fixes it wrote and leaves the list empty, so the same fixes can't
  // be written twice.
  EXPECT_EQ(rig.History().WriteMemoryLocationsToFiles(true), CLocationsHistory::kMemoryLimit);
  EXPECT_EQ(rig.History().GetNumberOfEntries(), 0);
  rig.History().CloseFiles();
  bool bComplete = false;
  const std::vector<std::string> vLines =
      vrxtest::SplitLogLines(ReadWholeFile(rig.Day(18) + "/LocationsLog_2026_12_18.txt"), bComplete);
  ASSERT_EQ(vLines.size(), static_cast<size_t>(CLocationsHistory::kMemoryLimit));
  EXPECT_TRUE(bComplete);
  for (size_t i = 0; i < vLines.size(); ++i) {
    SLocationHistoricalEntry entry;
    ASSERT_TRUE(CLocationsHistory::ParseLogEntryFromTextLine(vLines[i], entry)) << vLines[i];
    // Exact comparison is fine here: small whole numbers survive the six-decimal text unchanged.
    EXPECT_EQ(entry.m_Location.m_dLatitude, static_cast<double>(i));
  }
}

TEST(LocationsHistoryFiles, UnsetClockAndMissingStorageWriteNothing) {
  SLocationsRig rig;
  // A clock standing at the start of 2000 counts as not set, and not even the year's folder may be
  // created for it.
  CEventsClock::SetLocal(mu::STimeComponents(2000, 1, 1, 0, 0, 0));
  (void)rig.History().LogLocation(Fix(1, 1, 1), true);
  EXPECT_FALSE(std::filesystem::exists(rig.m_Root.Path() + "/vrx/Recordings/2000"));

  // The dated folder planted as a link out: nothing is written there, and
  // writing stays off until the configuration changes.
  vrxtest::TempDir outside;
  CEventsClock::SetLocal(mu::STimeComponents(2026, 12, 18, 10, 0, 0));
  // The test makes the parent folders itself, so that the link can take the place of the day's
  // folder before the history gets there.
  std::filesystem::create_directories(rig.m_Root.Path() + "/vrx/Recordings/2026/12 December");
  ASSERT_EQ(symlink(outside.Path().c_str(), rig.Day(18).c_str()), 0);
  (void)rig.History().LogLocation(Fix(1, 1, 1), true);
  EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
  // Removing the link is not enough to resume: the first failure switched writing off, so the fix
  // logged next is dropped too.
  ASSERT_EQ(unlink(rig.Day(18).c_str()), 0);
  (void)rig.History().LogLocation(Fix(1, 2, 2), true);
  EXPECT_FALSE(std::filesystem::exists(rig.Day(18) + "/LocationsLog_2026_12_18.txt"));
  // The configuration change is what lifts the stop. The file then holds just the third fix, which
  // shows that the two earlier ones were not kept back and written late.
  rig.History().HandleConfigurationChange();
  (void)rig.History().LogLocation(Fix(1, 3, 3), true);
  rig.History().CloseFiles();
  EXPECT_EQ(ReadWholeFile(rig.Day(18) + "/LocationsLog_2026_12_18.txt"),
            "2026/12/18 10:00:00 vrx:DeviceID=1 vrx:Latitude=3.000000 vrx:Longitude=3.000000\r\n");
}

TEST(LocationsHistoryFiles, ExportWritesOnlyTheChosenDevices) {
  SLocationsRig rig;
  CEventsClock::SetLocal(mu::STimeComponents(2026, 12, 18, 10, 0, 0));
  // Four fixes from three devices go to the memory list, with device 1 in it twice, hence the
  // counts of 3 and 2 below.
  for (int iDevice : {1, 2, 1, 3}) (void)rig.History().LogLocation(Fix(iDevice, iDevice, 0), false);
  CDeviceIDsSet setAll;
  EXPECT_EQ(rig.History().GetDevices(setAll), 3);
  CDeviceIDsSet setOne;
  setOne.insert(1);
  // Neither folder of this path exists yet, so the export has to create them.
  const std::string sPath = rig.m_Root.Path() + "/export/sub/locations.txt";
  EXPECT_EQ(rig.History().ExportSpecificDeviceLocations(W(sPath), setOne), 2);
  bool bComplete = false;
  const auto vLines = vrxtest::SplitLogLines(ReadWholeFile(sPath), bComplete);
  ASSERT_EQ(vLines.size(), 2u);
  for (const std::string& s : vLines) EXPECT_NE(s.find("vrx:DeviceID=1 "), std::string::npos);
  CDeviceIDsSet setNone;
  setNone.insert(9);
  // When no fix matches the chosen devices the export returns 0 and doesn't leave an empty file
  // behind.
  EXPECT_EQ(rig.History().ExportSpecificDeviceLocations(W(rig.m_Root.Path() + "/none.txt"), setNone), 0);
  EXPECT_FALSE(std::filesystem::exists(rig.m_Root.Path() + "/none.txt"));
}

// ---- FindByTime ----

std::string LogLine(uint64_t ullTime, int iDevice, double dLatitude) {
  // Built with the history's own formatter, so the search reads just what the history would write,
  // line ending included. The tests use the latitude to tell which line was found.
  SLocationHistoricalEntry entry;
  entry.m_ullTime = ullTime;
  entry.m_Location = Fix(iDevice, dLatitude, 0);
  return CLocationsHistory::FormatLogLine(entry);
}

TEST(LocationsHistorySearch, CachesAnswerRepeatsAndEarlyTimesHaveNoAnswer) {
  CUtcZone zone;
  vrxtest::TempDir dir;
  const uint64_t t0 = 1800000000ULL;
  {
    std::string s;
    for (int i = 0; i < 10; ++i) s += LogLine(t0 + 10 * i, i % 2 ? 5 : 6, i);
    FILE* p = std::fopen(dir.File("log.txt").c_str(), "wb");
    ASSERT_TRUE(p);
    std::fwrite(s.data(), 1, s.size(), p);
    std::fclose(p);
  }
  CRootedDirectory root;
  ASSERT_TRUE(root.Open(W(dir.Path()), L""));
  CStickyPtr<CLocationsHistory> pHistory(new AutoDeleteThreadObjectImpl<CLocationsHistory>());
  ASSERT_TRUE(pHistory->OpenLocationsLogFileForReading(root, L"log.txt"));
  SLocationHistoricalEntry e;
  EXPECT_EQ(pHistory->FindByTime(5, t0 - 1, e), LSR_NO_ANSWER);
  EXPECT_EQ(pHistory->FindByTime(5, t0 + 10, e), LSR_NEW_ENTRY);
  EXPECT_EQ(e.m_Location.m_dLatitude, 1.0);
  EXPECT_EQ(pHistory->FindByTime(5, t0 + 10, e), LSR_SAME_ENTRY);
  // The line at t0 + 20 is device 6's, so device 5's latest fix at t0 + 25 is still the one from
  // t0 + 10.
  EXPECT_EQ(pHistory->FindByTime(5, t0 + 25, e), LSR_SAME_ENTRY);
  EXPECT_EQ(e.m_Location.m_dLatitude, 1.0);
  EXPECT_EQ(pHistory->FindByTime(5, t0 + 35, e), LSR_NEW_ENTRY);
  EXPECT_EQ(e.m_Location.m_dLatitude, 3.0);
  EXPECT_EQ(pHistory->FindByTime(5, t0 + 5000, e), LSR_NEW_ENTRY);
  EXPECT_EQ(e.m_Location.m_dLatitude, 9.0);
  // Back again, to before the device's first fix: device 6 had one there.
  EXPECT_EQ(pHistory->FindByTime(5, t0 + 5, e), LSR_NO_ANSWER);
  EXPECT_EQ(pHistory->FindByTime(6, t0 + 5, e), LSR_NEW_ENTRY);
  EXPECT_EQ(e.m_Location.m_dLatitude, 0.0);
  // A file that does not parse ends the search without an answer.
  FILE* p = std::fopen(dir.File("bad.txt").c_str(), "wb");
  ASSERT_TRUE(p);
  std::fputs("not a line\r\n", p);
  std::fclose(p);
  // The same history object moves on to another file without being closed in between.
  ASSERT_TRUE(pHistory->OpenLocationsLogFileForReading(root, L"bad.txt"));
  EXPECT_EQ(pHistory->FindByTime(5, t0, e), LSR_NO_ANSWER);
  // A link in place of the log is not opened.
  ASSERT_EQ(symlink(dir.File("log.txt").c_str(), dir.File("link.txt").c_str()), 0);
  // The link leads to a valid log in the same folder, so it is refused for being a link and not
  // for where it points.
  EXPECT_FALSE(pHistory->OpenLocationsLogFileForReading(root, L"link.txt"));
  EXPECT_FALSE(pHistory->OpenLocationsLogFileForReading(root, L"../log.txt"));
}

// A million lines of three devices, device 5 at least every 30 seconds;
// python3 writes the log and answers 1,000 random times by one linear pass.
TEST(LocationsHistorySearch, AgreesWithALinearScanOnAMillionLines) {
  CUtcZone zone;
  vrxtest::TempDir dir;
  const std::string sScript =
      "import random, sys, time\n"
      "random.seed(55)\n"
      "path = open(sys.argv[1]).read().strip()\n"
      "t = 1800000000\n"
      "rows = []\n"
      "since5 = 0\n"
      "with open(path, 'wb') as f:\n"
      "    for i in range(1000000):\n"
      "        t += random.choice((0, 0, 1, 1, 2))\n"
      "        d = random.choice((5, 7, 9))\n"
      "        if t - since5 >= 30: d = 5\n"
      "        if d == 5: since5 = t\n"
      "        s = time.strftime('%Y/%m/%d %H:%M:%S', time.localtime(t))\n"
      "        f.write(('%s vrx:DeviceID=%d vrx:Latitude=%3.6f vrx:Longitude=%3.6f\\r\\n'\n"
      "                 % (s, d, i * 0.00001, 1.0)).encode())\n"
      "        rows.append((t, d, i))\n"
      "first, last = rows[0][0], rows[-1][0]\n"
      "qs = [random.randint(first - 100, last + 100) for _ in range(990)]\n"
      "qs += [rows[random.randrange(len(rows))][0] for _ in range(10)]\n"
      "random.shuffle(qs)\n"
      "order = sorted(range(len(qs)), key=lambda k: qs[k])\n"
      "ans = [None] * len(qs)\n"
      "j = 0\n"
      "best = None\n"
      "for k in order:\n"
      "    while j < len(rows) and rows[j][0] <= qs[k]:\n"
      "        if rows[j][1] == 5: best = rows[j][2]\n"
      "        j += 1\n"
      "    ans[k] = best\n"
      "for q, a in zip(qs, ans):\n"
      "    print(q, -1 if a is None else a)\n";
  const std::string sLog = dir.File("LocationsLog_big.txt");
  std::istringstream in(vrxtest::RunPython(sScript, sLog));
  struct SQuery {
    uint64_t t;
    long long llLine;
  };
  std::vector<SQuery> vQueries;
  SQuery q;
  while (in >> q.t >> q.llLine) vQueries.push_back(q);
  // A script that failed or stopped early would give fewer answers, and the comparison below would
  // then pass on too little.
  ASSERT_EQ(vQueries.size(), 1000u);

  CRootedDirectory root;
  ASSERT_TRUE(root.Open(W(dir.Path()), L""));
  CStickyPtr<CLocationsHistory> pHistory(new AutoDeleteThreadObjectImpl<CLocationsHistory>());
  ASSERT_TRUE(pHistory->OpenLocationsLogFileForReading(root, L"LocationsLog_big.txt"));
  const uint64_t ullBound = std::filesystem::file_size(sLog) / 20;
  uint64_t ullMost = 0, ullTotal = 0;
  // The line last returned, tracked as the history does, to predict whether the next answer is a
  // new entry or the same one.
  long long llGiven = -1;
  int iMismatches = 0;
  for (const SQuery& query : vQueries) {
    SLocationHistoricalEntry e;
    const ELocationSearchResult eResult = pHistory->FindByTime(5, query.t, e);
    // The line count belongs to the latest search alone, so it has to be read before the next one.
    ullMost = std::max(ullMost, pHistory->GetLastSearchLines());
    ullTotal += pHistory->GetLastSearchLines();
    if (query.llLine < 0) {
      // The count goes up for each mismatch, but only the first four are printed, so a broken
      // search doesn't flood the output.
      if (eResult != LSR_NO_ANSWER && ++iMismatches < 5) ADD_FAILURE() << "t=" << query.t << " gave " << eResult;
      // A search without an answer leaves the line last given as it was, so a later query that
      // finds that line again is still expected to report the same entry.
      continue;
    }
    // The half rounds to the nearest line: 0.00057 * 100000 may come out just under 57, and plain
    // truncation would turn it into 56.
    const long long llLine = static_cast<long long>(e.m_Location.m_dLatitude * 100000.0 + 0.5);
    const ELocationSearchResult eExpected = query.llLine == llGiven ? LSR_SAME_ENTRY : LSR_NEW_ENTRY;
    if ((eResult != eExpected || llLine != query.llLine) && ++iMismatches < 5)
      ADD_FAILURE() << "t=" << query.t << " gave " << eResult << " line " << llLine << ", expected " << eExpected
                    << " line " << query.llLine;
    if (eResult != LSR_NO_ANSWER) llGiven = llLine;
  }
  EXPECT_EQ(iMismatches, 0);
  EXPECT_LE(ullMost, ullBound);
  // Far below reading the file: a search reads some hundred lines of the
  // million (about a minute of the log and the halving's probes).
  EXPECT_LT(ullMost, 2000u);
  // The average is held lower than the worst case, so that searches can't all drift up towards
  // that limit unnoticed. The log advances 0.8 seconds a line on average, so a minute of it is
  // about 75 lines.
  EXPECT_LT(ullTotal / vQueries.size(), 400u);
}

}  // namespace

// The board's diagnostics: every type's text on a post-loaded board (with
// stand-in programs, crash log, USB and wireless files under the unit
// root), the bounds of each text on small buffers, the command outputs
// while programming, no secret in any text, and the board's own reports
// (resources line, Wi-Fi scan, mixer dump, battery).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "app/AppAdminControl.h"
#include "app/Gpio.h"
#include "app/MediaUnitMain.h"
#include "app/NetworkLinks.h"
#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "core/LimitedTextLogger.h"
#include "core/MemBlock.h"
#include "core/SystemFunctions.h"
#include "core/UnitPaths.h"
#include "platform/GpioRegisterModel.h"
#include "support/core/scoped_test_logger.h"
#include "support/messaging/hub_test_support.h"
#include "support/platform/fresh_unit_root.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Five distinct strings, so a hit in NoTextCarriesASecret tells which field leaked. SDiagBoard
// plants the first three in the configuration record and the last two in the connection
// parameters. None may match text that the scripts or files below give, or the search would hit it
// by chance.
const char kSMSCode[] = "SmsCode4711";
const char kDevicePassword[] = "DevPass-93a1";
const char kConfigPassword[] = "CfgPass-5bb2";
const char kPPPPassword[] = "PppPass-0c7e";
const char kWiFiPassPhrase[] = "WifiPhrase-77d";

// A program under the unit root: a shell script with that body.
void WriteProgram(const std::string& sFixedPath, const std::string& sBody) {
  // UnitPath puts the fixed path under the unit root, so a CFreshUnitRoot must already be in place
  // when this is called.
  const std::string sPath = mu::UnitPath(sFixedPath);
  vrxtest::MakeParentFolders(sPath);
  ASSERT_TRUE(vrxtest::WriteFile(sPath, "#!/bin/sh\n" + sBody));
  // The execute bits let the script be started by its path alone. A failed ASSERT leaves only this
  // helper: the calling test goes on and fails later for want of the program.
  ASSERT_EQ(chmod(sPath.c_str(), 0755), 0);
}

void WriteUnitFile(const std::string& sFixedPath, const std::string& sData) {
  const std::string sPath = mu::UnitPath(sFixedPath);
  vrxtest::MakeParentFolders(sPath);
  ASSERT_TRUE(vrxtest::WriteFile(sPath, sData));
}

// Two heading lines, then one line per interface with its name before the colon.
// ParseWirelessInterfaces drops the headings and the leading blanks, and ignores a last line
// without "\n", so the closing newline is needed for wlan0 to be found.
const char kWireless[] =
    "Inter-| sta-|   Quality        |   Discarded packets\n"
    " face | tus | link level noise |  nwid  crypt   frag\n"
    "  wlan0: 0000   70.  -40.  -256        0      0      0\n";

// A wireless driver that brings up every interface but "wlan9" and finds
// two stations, counting its calls.
class CFakeScanner : public IWifiScanner {
 public:
  // "wlan9" is the one name that fails, which lets a single wireless file hold an interface that
  // comes up next to one that does not.
  bool EnableNetworkInterface(const std::string& sName, bool bUp) override {
    ++m_iEnabled;
    return bUp && sName != "wlan9";
  }
  // Replaces the caller's list whole and returns its size, so count and list agree; an empty
  // m_vStations gives 0 and the text "Found no stations." The time limit and the presence of a
  // stop event are kept for WiFiScanText to check afterwards.
  int Scan(const std::string&, int iTimeLimitMs, CWinEvent* pStop, std::vector<SWifiStation>& vStations) override {
    m_iLimit = iTimeLimitMs;
    m_bStopGiven = pStop != nullptr;
    vStations = m_vStations;
    return static_cast<int>(vStations.size());
  }
  std::string GetNetworkEncodingName(int iEncoding) const override { return iEncoding == 3 ? "WPA2" : "Unknown"; }

  std::vector<SWifiStation> m_vStations;
  int m_iEnabled = 0;
  int m_iLimit = 0;
  bool m_bStopGiven = false;
};

// Only name and frequency vary. The fixed values appear in the expected scan lines: mode 3 as
// "[3]", flags 0x12 as "encfl=0x0012", encoding 3 as "enc=WPA2" through the scanner's
// GetNetworkEncodingName. Changing one here means changing those lines too.
SWifiStation Station(const char* szName, long long llFrequency) {
  SWifiStation st;
  st.m_sNetworkName = szName;
  st.m_iMode = 3;
  st.m_llChannelOrFrequency = llFrequency;
  st.m_uEncryptionFlags = 0x12;
  st.m_iEncoding = 3;
  st.m_iSignalQuality = 70;
  st.m_iSignalLevel = -40;
  st.m_iNoise = -95;
  return st;
}

// A version-5 board on a fresh root, post-loaded, with a hub, a text log,
// stand-in programs and the files the diagnostics read.
struct SDiagBoard {
  // The members are built before this body runs, so the unit root exists when the programs and
  // files are written. Collaborators are handed to the device before the configuration calls, and
  // PerformPostLoadingOperations comes last, once records, modem texts and text log are filled.
  explicit SDiagBoard(int iVersion = 5) {
    m_Params.m_iHardwareVersion = iVersion;
    WriteProgram("/usr/bin/free", "echo '              total        used'\necho 'Mem:        1000         500'\n");
    WriteProgram("/bin/mount", "echo 'proc on /proc type proc (rw)'\n");
    WriteProgram("/sbin/ifconfig", "echo 'lo: flags=73<UP,LOOPBACK,RUNNING>'\n");
    // Prints its first three arguments, which makes the command line itself the text of type 20:
    // "-a", "-p" and the process id.
    WriteProgram("/usr/sbin/lsof", "echo \"args $1 $2 $3\"\n");
    WriteUnitFile("/etc/velmarix/data/VRX/Crashes.txt", "old crash\r\nnewest crash report\r\n");
    // The two files end in a newline that must not reach the text: type 19 joins folder name,
    // vendor and product as "1-1 1bc7:1201".
    WriteUnitFile("/sys/bus/usb/devices/1-1/idVendor", "1bc7\n");
    WriteUnitFile("/sys/bus/usb/devices/1-1/idProduct", "1201\n");
    WriteUnitFile("/proc/net/wireless", kWireless);
    m_pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
    // The board's own reference, held until the destructor's Release.
    m_pDevice->AddRef();
    m_pDevice->SetProgParams(&m_Params);
    m_pDevice->SetGPIO(&m_Gpio);
    m_pDevice->SetAdminControl(&m_Admin);
    m_pDevice->SetTextLog(&m_TextLog);
    m_pDevice->SetLogger(&m_Hub.Logger());
    m_pDevice->SetMessagingProtocol(m_Hub.Get());
    m_pDevice->Diagnostics().SetWifiScanner(&m_Scanner);
    m_Connection.m_wsPassword = vrxtest::Wide(kPPPPassword);
    m_Connection.m_wsWiFiPassPhrase = vrxtest::Wide(kWiFiPassPhrase);
    m_pDevice->SetConnectionParams(&m_Connection);
    m_pDevice->SetConstantAndHardwareConfiguration();
    m_pDevice->SetDefaultSoftwareConfiguration();
    // Comes after SetDefaultSoftwareConfiguration, so whatever the defaults put in the records,
    // these values stand on top of them.
    m_pDevice->ChangeRecords([](SBehaviourRecords& r) {
      r.m_Config.m_wsSMSCommandAuthCode = vrxtest::Wide(kSMSCode);
      r.m_Config.m_wsDevicePassword = vrxtest::Wide(kDevicePassword);
      r.m_Config.m_wsConfigPassword = vrxtest::Wide(kConfigPassword);
      // The non-ASCII letter checks the conversion from wide text: ResourcesReport must give it as
      // the two UTF-8 bytes C3 A9.
      r.m_Status.m_wsName = L"Unit \u00e9 7";
    });
    (void)m_pDevice->PrepareDevice();
    // The lengths here and in the next two calls count characters without the terminating zero: 6,
    // 8 and 15. They must follow any change of the strings.
    m_pDevice->SetModemModel("EM7455", 6);
    m_pDevice->SetModemRevision("SWI9X30C", 8);
    m_pDevice->SetIMEI("359072060000001", 15);
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a constructor.
    EXPECT_TRUE(m_TextLog.Init(L"", 4096));
    // 22 is the 20 characters of the text plus CR LF.
    m_TextLog.AddText("application log line\r\n", 22);
    m_pDevice->PerformPostLoadingOperations();
  }
  // This body runs before any member is destroyed, so the device is terminated and released while
  // the log, hub, scanner and parameters it was given still exist.
  ~SDiagBoard() {
    m_pDevice->Terminate();
    m_pDevice->Release();
  }
  // A copy would share m_pDevice and release it a second time.
  SDiagBoard(const SDiagBoard&) = delete;
  SDiagBoard& operator=(const SDiagBoard&) = delete;
  CRevarazCaptureDevice* operator->() { return m_pDevice; }

  // The type's text on a fresh block of the size; the stand-in programs run
  // for real only here.
  std::string Diag(int iType, int iMax = 65536) {
    CMemBlockPtr block;
    const int n = Ask(iType, block, iMax);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, iMax);
    // An empty answer returns before the block is read, as its data need not exist then. Past this
    // point n is positive, so the casts to unsigned types keep its value.
    if (n <= 0) return std::string();
    EXPECT_LE(static_cast<unsigned int>(n), block.m_uiLength);
    // Built from the returned length, not up to a zero byte, so a stray zero inside a text would
    // show up in the comparisons.
    return std::string(reinterpret_cast<const char*>(block.m_pData), static_cast<size_t>(n));
  }

  int Ask(int iType, CMemBlockPtr& block, int iMax) {
    // Real runs are on for this one call only. An early return added between the two switches
    // would leave them on for whatever runs next.
    vrxtest::Recorder().SetRunProgramsForReal(true);
    const int n = m_pDevice->GetDiagnosticInformation(iType, block, iMax);
    vrxtest::Recorder().SetRunProgramsForReal(false);
    return n;
  }

  vrxtest::CScopedTestLogger m_Log;
  vrxtest::CFreshUnitRoot m_Root;
  vrxtest::CTestHubInstance m_Hub;
  CStaticStickyImpl<CLimitedTextLogger> m_TextLog;
  CFakeScanner m_Scanner;
  SApplicationConnectionParams m_Connection;
  CProgParams m_Params;
  CAppAdminControl m_Admin;
  CGpio m_Gpio{std::make_unique<CGpioRegisterModel>(CGpioRegisterModel::DefaultModelPath(),
                                                     CGpioRegisterModel::DefaultTracePath())};
  CRevarazCaptureDevice* m_pDevice = nullptr;
};

// With a shorter s, compare takes just what is there and finds it unequal, so "Bat" does not start
// with "Battery: C" and nothing throws.
bool StartsWith(const std::string& s, const std::string& sStart) { return s.compare(0, sStart.size(), sStart) == 0; }

// ---- The types ---------------------------------------------------------------------------------

TEST(BoardDiagnostics, EachTypeGivesItsText) {
  SDiagBoard board;
  board.m_Scanner.m_vStations = {Station("field-net", 2412)};
  // What a type's text must hold: a start, a part, nothing (an empty
  // expectation), or any bounded text (null) where it follows the threads.
  struct SCase {
    int iType;
    const char* szStart;     // null: no check of the start
    const char* szContains;  // null: no check of a part
    // Asks for exactly no text. A row with both pointers null and this false checks only the
    // bounds that Diag itself expects.
    bool bEmpty;
  } const kCases[] = {
      {0, "old crash\r\nnewest crash report\r\n", nullptr, false},
      {1, nullptr, "application log line\r\n", false},
      {2, "No system log on this unit.\r\n", nullptr, false},
      {3, nullptr, " Device version 6.5.0.1 ID=", false},
      {4, nullptr, nullptr, false},
      {5, nullptr, nullptr, false},
      {6, nullptr, nullptr, false},
      {7, nullptr, nullptr, false},
      {8, "EM7455", nullptr, false},
      {9, "SWI9X30C", nullptr, false},
      {10, "359072060000001", nullptr, false},
      {11, nullptr, nullptr, false},
      {12, nullptr, nullptr, true},  // no NMEA context registered
      {13, nullptr, nullptr, false},
      {14, nullptr, nullptr, false},
      {15, nullptr, nullptr, false},
      {16, "              total        used\r\nMem:        1000         500\r\n", nullptr, false},
      {17, "proc on /proc type proc (rw)\r\n", nullptr, false},
      {18, "lo: flags=73<UP,LOOPBACK,RUNNING>\r\n", nullptr, false},
      {19, "1-1 1bc7:1201\r\n", nullptr, false},
      {20, nullptr, "args -a -p ", false},
      {21, "#arrived: 0 ; #missing: 0", nullptr, false},
      {22, nullptr, nullptr, false},
      {23, nullptr, nullptr, false},
      {24, nullptr, nullptr, true},  // no network provider
      {25, "0: wlan0\r\n", nullptr, false},
      {26, "Interface 0: wlan0\r\nStation: \"field-net\" [3] ch/freq=2412 encfl=0x0012 enc=WPA2 sigqual=70 "
           "siglevel=-40 noise=-95\r\n",
       nullptr, false},
      {27, nullptr, nullptr, false},
      {28, nullptr, "\r\n\r\n", false},
      {29, nullptr, nullptr, true},  // no location calculator without motion sensors
      {30, nullptr, nullptr, false},
      {31, nullptr, nullptr, false},
      {32, nullptr, nullptr, false},
      {33, nullptr, nullptr, false},
      {34, nullptr, nullptr, true},  // no thermometer reading yet
      {35, nullptr, nullptr, false},
      {36, nullptr, nullptr, false},
      {37, nullptr, nullptr, false},
      {38, nullptr, nullptr, false},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.iType);
    const std::string s = board.Diag(c.iType);
    if (c.bEmpty) {
      EXPECT_EQ(s, "");
    }
    if (c.szStart) {
      EXPECT_TRUE(StartsWith(s, c.szStart)) << s;
    }
    if (c.szContains) {
      EXPECT_NE(s.find(c.szContains), std::string::npos) << s;
    }
  }
  // Logged by the type 12 row of the loop above, so this check must stay after it.
  EXPECT_TRUE(board.m_Log.Contains("No registered NMEA context."));
  // The memory report with a decoder needs more than the one without.
  EXPECT_NE(board.Diag(36), board.Diag(37));
  // The process's own id goes to lsof.
  EXPECT_EQ(board.Diag(20), "args -a -p " + std::to_string(getpid()) + "\r\n");
}

// The crash and system-log types give the planted files' lines with CR LF
// ends, cut at the size asked for.
TEST(BoardDiagnostics, CrashAndSystemLogTypesGiveThePlantedFilesLines) {
  SDiagBoard board;
  WriteUnitFile("/etc/velmarix/data/VRX/messages", "Dec 20 kernel: usb 1-1: new device\nDec 20 syslogd: restart\n");
  WriteUnitFile("/etc/velmarix/data/VRX/Crashes.txt", "first crash\rsecond crash\r\nthird crash\n");
  EXPECT_EQ(board.Diag(2), "Dec 20 kernel: usb 1-1: new device\r\nDec 20 syslogd: restart\r\n");
  // A lone CR, a CR LF and a lone LF each count as one line end and come out as CR LF. The files
  // were rewritten after the board was built, so the text is read anew when asked.
  EXPECT_EQ(board.Diag(0), "first crash\r\nsecond crash\r\nthird crash\r\n");
  // One byte less than the limit is filled: 13 of 14 here, exactly the first line with its CR LF,
  // and 6 of 7 in the next check, which cuts inside a line.
  EXPECT_EQ(board.Diag(0, 14), "first crash\r\n");
  EXPECT_EQ(board.Diag(2, 7), "Dec 20");
  // An empty system log reads as none.
  WriteUnitFile("/etc/velmarix/data/VRX/messages", "");
  EXPECT_EQ(board.Diag(2), "No system log on this unit.\r\n");
}

TEST(BoardDiagnostics, UnknownTypesGiveNothingAndLeaveTheBlock) {
  SDiagBoard board;
  for (int iType : {39, -1, 1000}) {
    SCOPED_TRACE(iType);
    CMemBlockPtr block;
    // Filled beforehand, so that a block cleared or replaced for an unknown type would be noticed.
    // 39 is just past the last type in the table above and -1 just below the first.
    ASSERT_TRUE(block.AssignData("keep", 4));
    EXPECT_EQ(board->GetDiagnosticInformation(iType, block, 8192), 0);
    ASSERT_EQ(block.m_uiLength, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.m_pData), 4), "keep");
  }
}

TEST(BoardDiagnostics, NMEABufferOfTheRegisteredContext) {
  SDiagBoard board;
  SNMEAContext context;
  board->SetNMEAContext(&context);
  // Registered but with no data yet: the text is empty as without a context, and only the log
  // message tells the two cases apart.
  EXPECT_EQ(board.Diag(12), "");
  EXPECT_TRUE(board.m_Log.Contains("No NMEA context data."));
  const std::string sData = "$GPGGA,123519,4807.038,N\r\n";
  // No terminating zero is copied; m_iLength alone says where the data ends.
  memcpy(context.m_pBuffer.get(), sData.data(), sData.size());
  context.m_iLength = static_cast<int>(sData.size());
  EXPECT_EQ(board.Diag(12), sData);
  // Unlike the log file types, the whole limit is filled: 6 bytes asked, 6 given.
  EXPECT_EQ(board.Diag(12, 6), "$GPGGA");
  // A length past the buffer gives no more than the buffer holds.
  context.m_iLength = SNMEAContext::BUFFER_SIZE + 100;
  EXPECT_EQ(board.Diag(12).size(), static_cast<size_t>(SNMEAContext::BUFFER_SIZE));
  // The context is declared after the board and so destroyed before it. Unregistering here keeps
  // the device from holding a pointer to a dead object while it terminates.
  board->UnsetNMEAContext(&context);
  EXPECT_EQ(board.Diag(12), "");
}

TEST(BoardDiagnostics, TextsStayInsideSmallBuffers) {
  SDiagBoard board;
  board.m_Scanner.m_vStations = {Station("a", 1), Station("b", 2)};
  for (int iType = 0; iType <= CRevarazCaptureDevice::DIAGNOSTIC_TYPE_LAST; ++iType) {
    for (int iMax : {1, 7, 33, 120}) {
      SCOPED_TRACE(std::to_string(iType) + " in " + std::to_string(iMax));
      // A larger block whose bytes past the limit must stay as they are.
      CMemBlockPtr block;
      // For a limit of 7 the block has 71 bytes, of which the last 64 are guard bytes. The device
      // is told only the limit, so it has to respect that and not the block's own length.
      ASSERT_TRUE(block.AssignData(std::string(static_cast<size_t>(iMax) + 64, '#').data(),
                                   static_cast<unsigned int>(iMax) + 64));
      // Ask instead of Diag, since Diag would use a fresh block of its own without the guard
      // bytes.
      const int n = board.Ask(iType, block, iMax);
      EXPECT_GE(n, 0);
      EXPECT_LE(n, iMax);
      const std::string sTail(reinterpret_cast<const char*>(block.m_pData) + iMax, 64);
      EXPECT_EQ(sTail, std::string(64, '#'));
    }
  }
  // Line-made texts keep only whole lines.
  const std::string sFree = board.Diag(16, 40);
  // The first line takes 33 bytes with CR LF and the second 30 more, so a limit of 40 drops the
  // second line entirely instead of cutting it. In the scan below, 20 bytes fit and the station
  // line does not.
  EXPECT_EQ(sFree, "              total        used\r\n");
  const std::string sScan = board.Diag(26, 60);
  EXPECT_EQ(sScan, "Interface 0: wlan0\r\n");
}

TEST(BoardDiagnostics, CommandsAreNotRunWhileProgramming) {
  SDiagBoard board;
  // $0 is the script's own path, so a run leaves the empty file free.ran beside it as proof.
  WriteProgram("/usr/bin/free", "touch \"$0.ran\"\necho ran\n");
  // Drops what building the board recorded, so the check for no actions covers only the asks
  // below.
  vrxtest::Recorder().Clear();
  SetProgrammingState(true);
  // Diag switches real runs on, so it is the programming state alone that holds the commands back.
  for (int iType : {16, 17, 18, 20}) EXPECT_EQ(board.Diag(iType), "") << iType;
  EXPECT_EQ(vrxtest::Recorder().Actions(), std::vector<std::string>());
  // The rest still answers.
  EXPECT_EQ(board.Diag(8), "EM7455");
  mu::g_bEnableFileSystemSync = true;  // programming clears it for the process
  SetProgrammingState(false);
  EXPECT_EQ(vrxtest::ReadFile(mu::UnitPath(std::string("/usr/bin/free.ran"))), "");
  struct stat st;
  // The marker would be an empty file, which reads as "" just like a missing one; only stat tells
  // them apart.
  EXPECT_NE(stat(mu::UnitPath(std::string("/usr/bin/free.ran")).c_str(), &st), 0);
  // The counter-check: the same script runs once programming is over, so the empty texts above did
  // not come from a broken script.
  EXPECT_EQ(board.Diag(16), "ran\r\n");
}

TEST(BoardDiagnostics, CommandThatFallsSilentIsEndedWithWhatItWrote) {
  SDiagBoard board;
  board->Diagnostics().SetDiagnosticCommandTimeout(1);
  // Writes a line, then stays silent far longer than the limit.
  WriteProgram("/bin/mount", "echo first\nexec sleep 60\n");
  // exec turns the shell itself into sleep, so ending that one process also closes the output. A
  // sleep started as a child could outlive the shell and hold the pipe open.
  EXPECT_EQ(board.Diag(17), "first\r\n");
  // A missing program gives nothing.
  ASSERT_EQ(unlink(mu::UnitPath(std::string("/sbin/ifconfig")).c_str()), 0);
  EXPECT_EQ(board.Diag(18), "");
}

TEST(BoardDiagnostics, NoTextCarriesASecret) {
  SDiagBoard board;
  const char* const kSecrets[] = {kSMSCode, kDevicePassword, kConfigPassword, kPPPPassword, kWiFiPassPhrase};
  for (int iType = 0; iType <= CRevarazCaptureDevice::DIAGNOSTIC_TYPE_LAST; ++iType) {
    // Asked at the large default limit, so that a secret late in a long text is not hidden by the
    // cut.
    const std::string s = board.Diag(iType);
    for (const char* szSecret : kSecrets) EXPECT_EQ(s.find(szSecret), std::string::npos) << iType << ": " << szSecret;
  }
  char szBattery[256];
  const int n = board->Diagnostics().WriteBatteryStatus(szBattery, sizeof(szBattery));
  for (const char* szSecret : kSecrets)
    EXPECT_EQ(std::string(szBattery, static_cast<size_t>(n)).find(szSecret), std::string::npos);
}

// ---- The board's reports -----------------------------------------------------------------------

TEST(BoardReports, ResourcesLineNamesModelDeviceAndAliveTime) {
  struct SCase {
    int iVersion;
    const char* szModel;
  } const kCases[] = {{14, "PVRX"}, {20, "PVRX"}};
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.iVersion);
    SDiagBoard board(c.iVersion);
    // Text already in the string must survive: the report appends and does not replace.
    std::string s = "before|";
    board->Diagnostics().ResourcesReport(s);
    EXPECT_TRUE(StartsWith(s, std::string("before|") + c.szModel + " Device version 6.5.0.1 ID=")) << s;
    EXPECT_NE(s.find(" ; Name=\"Unit \xc3\xa9 7\"\r\nAlive: "), std::string::npos) << s;
    EXPECT_NE(s.find(" seconds.\r\n"), std::string::npos) << s;
  }
  SDiagBoard board(5);
  std::string s;
  board->Diagnostics().ResourcesReport(s);
  // The counterpart to the two rows above: a version 5 board must not carry their model name.
  EXPECT_FALSE(StartsWith(s, "PVRX")) << s;
  EXPECT_NE(s.find(" Device version 6.5.0.1 ID="), std::string::npos);
}

TEST(BoardReports, WiFiScanText) {
  struct SCase {
    const char* szName;
    std::string sWireless;  // null-free text of /proc/net/wireless
    std::vector<SWifiStation> vStations;
    std::string sExpected;
  } const kCases[] = {
      {"no interface", "", {}, "0 network interfaces found.\r\n"},
      {"headers only", "h1\nh2\n", {}, "0 network interfaces found.\r\n"},
      {"no station", kWireless, {}, "Interface 0: wlan0\r\nFound no stations.\r\n"},
      {"two stations",
       kWireless,
       {Station("one", 1), Station("two", 5180)},
       "Interface 0: wlan0\r\n"
       "Station: \"one\" [3] ch/freq=1 encfl=0x0012 enc=WPA2 sigqual=70 siglevel=-40 noise=-95\r\n"
       "Station: \"two\" [3] ch/freq=5180 encfl=0x0012 enc=WPA2 sigqual=70 siglevel=-40 noise=-95\r\n"},
      {"interface that does not come up",
       "h1\nh2\n wlan9: 0\n  wlan0: 0\n",
       {},
       "Interface 0: wlan9\r\nCould not enable network interface wlan9.\r\nInterface 1: wlan0\r\nFound no "
       "stations.\r\n"},
  };
  // One board serves all rows, as each row rewrites the wireless file and replaces the stations
  // before it asks.
  SDiagBoard board;
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.szName);
    WriteUnitFile("/proc/net/wireless", c.sWireless);
    board.m_Scanner.m_vStations = c.vStations;
    char sz[1024];
    const int n = board->Diagnostics().GetWiFiScanText(sz, sizeof(sz));
    EXPECT_EQ(std::string(sz, static_cast<size_t>(n)), c.sExpected);
    // The returned length leaves out the terminating zero, and no zero lies inside the text.
    EXPECT_EQ(static_cast<int>(strlen(sz)), n);
  }
  // Both values come from the last Scan call. They start as 0 and false, so this also proves that
  // a scan took place.
  EXPECT_EQ(board.m_Scanner.m_iLimit, 3000);
  EXPECT_TRUE(board.m_Scanner.m_bStopGiven);
  // Without a driver no interface comes up.
  board->Diagnostics().SetWifiScanner(nullptr);
  // The last row left wlan9 in the file, so the usual one is put back. The interface is still
  // listed without a driver because its name comes from the file.
  WriteUnitFile("/proc/net/wireless", kWireless);
  char sz[256];
  const int n = board->Diagnostics().GetWiFiScanText(sz, sizeof(sz));
  EXPECT_EQ(std::string(sz, static_cast<size_t>(n)), "Interface 0: wlan0\r\nCould not enable network interface wlan0.\r\n");
  // The interfaces list: none.
  WriteUnitFile("/proc/net/wireless", "");
  EXPECT_EQ(board.Diag(25), "No network interfaces found.\r\n");
}

TEST(BoardReports, WirelessInterfacesParse) {
  struct SCase {
    std::string sText;
    std::vector<std::string> vNames;
  } const kCases[] = {
      {kWireless, {"wlan0"}},
      {"a\nb\n  wlan0: 1\nwlan1:2\n", {"wlan0", "wlan1"}},
      {"a\nb\n  wlan0: 1\n  wlan1: 2", {"wlan0"}},  // the unterminated last line is ignored
      {"a\nb\nno colon here\n", {}},
      {"a\n", {}},
      {"", {}},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.sText);
    // The text is bounded by the size passed. A name needs no leading blanks ("wlan1:2" counts),
    // while a line without a colon gives no name.
    EXPECT_EQ(ParseWirelessInterfaces(c.sText.data(), c.sText.size()), c.vNames);
  }
  // A null text must be turned away before the length of 10 is believed.
  EXPECT_TRUE(ParseWirelessInterfaces(nullptr, 10).empty());
}

TEST(BoardReports, MixerDumpOfTheCodecModel) {
  SDiagBoard board;
  std::vector<char> v(65536);
  const int n = board->Diagnostics().DumpMixerOptions(v.data(), static_cast<int>(v.size()));
  ASSERT_GT(n, 0);
  const std::string s(v.data(), static_cast<size_t>(n));
  EXPECT_EQ(static_cast<int>(strlen(v.data())), n);
  // Each element's block ends with an empty line, each line with "\r\n".
  EXPECT_EQ(s.substr(s.size() - 4), "\r\n\r\n");
  // The first LF directly follows the first CR. Were there no line end at all, npos and npos + 1
  // would differ and the check would fail.
  EXPECT_EQ(s.find("\n"), s.find("\r\n") + 1);
  EXPECT_NE(s.find("Playback ( 0 - 65535 ) Left "), std::string::npos) << s;
  EXPECT_NE(s.find("  Enum: Left:"), std::string::npos) << s;
  // 77 is the length of the whole first block: 5 for the name line, 41 for the level, 29 for the
  // switch and 2 for the empty line. It pins PGA as the first element, with its starting values.
  EXPECT_EQ(s.substr(0, 77), "PGA\r\n  Capture ( 0 - 127 ) Left 78 Right 78 \r\n  Capture SW Left:1 Right:1\r\n\r\n") << s;
  // Left:2 refers to the number in brackets, here DAC_L2; the items are listed in the mixer's
  // order, not by name.
  EXPECT_NE(s.find("Left DAC Mux\r\n  Enum: Left:2 Right:-1 ; (0) DAC_L1 ; (1) DAC_L3 ; (2) DAC_L2 ; \r\n\r\n"),
            std::string::npos)
      << s;
  // What the mixer holds now is what the dump shows.
  ASSERT_EQ(board->Media().EnableMixerSwitch(board::MEID_ENUMERATED, "Left DAC Mux", 0), 1);
  // Only the switch changes: the second dump must show Capture SW at 0 on both sides with the
  // level still at 78.
  ASSERT_EQ(board->Media().EnableMixerSwitch(board::MEID_CAPTURE, "PGA", 0), 1);
  const int n2 = board->Diagnostics().DumpMixerOptions(v.data(), static_cast<int>(v.size()));
  const std::string s2(v.data(), static_cast<size_t>(n2));
  EXPECT_NE(s2.find("PGA\r\n  Capture ( 0 - 127 ) Left 78 Right 78 \r\n  Capture SW Left:0 Right:0\r\n"),
            std::string::npos)
      << s2;
  EXPECT_NE(s2.find("Left DAC Mux\r\n  Enum: Left:0 Right:-1 ;"), std::string::npos) << s2;
  // A small buffer keeps a whole-piece prefix.
  for (int iSize : {1, 10, 100}) {
    // Eight guard bytes follow the size that is passed on, and must still be '#' after the dump.
    std::vector<char> vSmall(static_cast<size_t>(iSize) + 8, '#');
    const int m = board->Diagnostics().DumpMixerOptions(vSmall.data(), iSize);
    // Strictly less, as the terminating zero needs a byte too; with a size of 1 no text fits.
    ASSERT_LT(m, iSize);
    // Compared with s2, not s, because the mixer was changed between the two dumps.
    EXPECT_EQ(std::string(vSmall.data(), static_cast<size_t>(m)), s2.substr(0, static_cast<size_t>(m)));
    EXPECT_EQ(std::string(vSmall.data() + iSize, 8), std::string(8, '#'));
  }
}

TEST(BoardReports, BatteryStatusAndModemStatus) {
  SDiagBoard board;
  char sz[64];
  const int n = board->Diagnostics().WriteBatteryStatus(sz, sizeof(sz));
  EXPECT_TRUE(StartsWith(std::string(sz, static_cast<size_t>(n)), "Battery: C")) << sz;
  EXPECT_EQ(static_cast<int>(strlen(sz)), n);
  // Too small for the report: only the heading, too small for that: nothing.
  EXPECT_EQ(board->Diagnostics().WriteBatteryStatus(sz, 12), 9);
  EXPECT_EQ(std::string(sz), "Battery: ");
  EXPECT_EQ(board->Diagnostics().WriteBatteryStatus(sz, 5), 0);
  board->DisplayModemStatus("registered");
  EXPECT_TRUE(board.m_Log.HasLine("2 Modem status: registered") || board.m_Log.Contains("Modem status: registered"));
}

}  // namespace

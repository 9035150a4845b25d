// The Wi-Fi maintenance in the client role on the wireless stand-in, in a
// network namespace a child process makes for itself with a veth "wlan0":
// an open station is found and joined, the manual address is configured and
// learnt (hasIP=1), status reports carry 2437 MHz; three readings without
// signal disconnect and the loop joins again; Restart reconnects; a station
// without encoding is never joined. Also the status report's fields, and
// the provider's interface list left unscanned while a disconnect runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/SystemActions.h"
#include "core/UnitPaths.h"
#include "links/wifi/WifiConfigFiles.h"
#include "links/wifi/WifiMaintenance.h"
#include "platform/WirelessStandIn.h"
#include "support/links/namespace_child.h"
#include "support/links/wireless_fake.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "transport/NetworkInterfaces.h"

namespace {

// Returned by the child functions when a namespace or the veth set-up is refused, so that a
// machine without these rights is told apart from a failed step.
constexpr int kSkipped = vrxtest::kNamespaceSkipped;

TEST(WifiStatusReport, FrequencyChannelAndLevels) {
  struct SCase {
    const char* szName;
    long long llFrequency;
    WIFI::ENetworkEncoding eEncoding;
    bool bStats;
    uint32_t dwFlags;
    uint32_t dwValue;
    uint8_t ucChannel;
    uint8_t ucLevel;
  };
  // A frequency in Hz becomes MHz in m_dwWifiValue with flag 0x20 (2437000000 gives 2437), a small
  // number such as 11 goes to the first byte as a channel with flag 0x10. The level -40 stored in
  // an unsigned byte is 0xd8.
  const SCase aCases[] = {
      {"2437 MHz reported in Hz", 2437000000LL, WIFI::nesWPA2, false, 0x08 | 0x20 | 0x01 | 0x02, 2437, 0, 0xd8},
      {"channel 11", 11, WIFI::nesOpen, false, 0x10 | 0x01 | 0x02, 0, 11, 0xd8},
      {"statistics win over the scan", 11, WIFI::nesWEP, true, 0x08 | 0x10 | 0x01, 0, 11, 0},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    WIFI::SWirelessStationEntry st;
    // The scan entry has both level and quality valid, so a flag absent in the last case can only
    // be due to the statistics.
    st.m_dwValidity = WIFI::WSV_FREQUENCY | WIFI::WSV_LEVEL | WIFI::WSV_QUALITY;
    st.m_llFrequency = c.llFrequency;
    st.m_eEncoding = c.eEncoding;
    st.m_cSignalLevel = -40;
    st.m_ucLinkQuality = 60;
    WIFI::SWirelessStatistics stats;
    // Only the level is valid here, and its value stays at the default. With statistics given, the
    // report must show level 0 instead of the scan's -40 and lose flag 0x02, since the scan's
    // quality is not mixed in.
    stats.m_dwValidity = WIFI::WSV_LEVEL;
    SWifiStatusPacket status;
    const std::string sName = "lab";
    CWifiMaintenance::FillStatus(status, 7, st, c.bStats ? &stats : nullptr, sName);
    EXPECT_EQ(status.m_dwDeviceID, 7u);
    EXPECT_EQ(status.m_dwFlags, c.dwFlags);
    EXPECT_EQ(status.m_dwWifiValue, c.dwValue);
    EXPECT_EQ(status.m_abyWifiBytes[0], c.ucChannel);
    EXPECT_EQ(status.m_abyWifiBytes[1], c.ucLevel);
    EXPECT_EQ(status.m_iTextLength, 3);
  }
}

// A provider's list that counts its rescans.
class CCountedInterfaces final : public CNetworkInterfacesVector {
 public:
  CCountedInterfaces() : CNetworkInterfacesVector(nullptr) {}
  // Returns false after counting, so a caller that wants to know whether a scan ran has to compare
  // m_iScans as well as look at the result of Update.
  bool InternalUpdate() override {
    ++m_iScans;
    return false;
  }
  // The switch as it stands, left as it was.
  bool UpdateEnabled() {
    // EnableUpdate returns the former setting, so the switch is read by writing false and then
    // writing the old value back. These are two separate calls: nothing else may change the switch
    // in between, or its change is overwritten.
    const bool b = EnableUpdate(false);
    (void)EnableUpdate(b);
    return b;
  }
  // Atomic because Update can be called on the maintenance's thread while the test reads the
  // count.
  std::atomic<int> m_iScans{0};
};

// The interface configuration; its deconfiguration, half way through a
// disconnect, asks the list for a rescan and notes what happened.
class CListProbingConfig final : public IWifiInterfaceConfig {
 public:
  // Keeps a reference, so the list must outlive this object.
  explicit CListProbingConfig(CCountedInterfaces& list) : m_List(list) {}
  bool Enable(const std::string&) override { return true; }
  bool Configure(const std::string&, const SLocalNetworkConfig&, std::unique_ptr<CDHCP>&) override { return true; }
  void Deconfigure(const std::string&, const std::string&) override {
    // Read before Update is tried, so that the state seen is the one the disconnect itself left.
    m_bEnabledDuring = m_List.UpdateEnabled();
    const int iBefore = m_List.m_iScans;
    // Either sign counts as a rescan: a true result, or a changed counter, which is needed because
    // InternalUpdate reports false even when it ran.
    m_bUpdatedDuring = m_List.Update() || m_List.m_iScans != iBefore;
    // Counted last, so whoever sees the new count also sees both flags of that call.
    ++m_iDeconfigured;
  }
  bool GetAddress(const std::string&, std::string& sAddress, int&) override {
    sAddress = "10.0.0.9";
    return true;
  }
  CCountedInterfaces& m_List;
  // Both flags start at the value the test rejects. If Deconfigure never ran, they would stay true
  // and the expectations would fail.
  std::atomic<bool> m_bEnabledDuring{true};
  std::atomic<bool> m_bUpdatedDuring{true};
  std::atomic<int> m_iDeconfigured{0};
};

// Runs on a fake wireless seam without any real interface. Restart forces one disconnect, during
// which the probing configuration looks at the list from inside; afterwards the switch is compared
// with its state before the start.
TEST(WifiMaintenance, ADisconnectSuspendsTheInterfaceListsUpdatingAndPutsItBack) {
  const std::string sList = mu::UnitPath(std::string("/proc/net/wireless"));
  vrxtest::MakeParentFolders(sList);
  // Two heading lines come first, as in the kernel's own file, then a line for the one interface.
  ASSERT_TRUE(vrxtest::WriteFile(sList, "h1\nh2\n  wlanx: 0\n"));
  // Freq takes mantissa and exponent: 6 with exponent 0 is 6, a channel number and not a frequency
  // in Hz. IW_ENCODE_DISABLED marks the station as open, so no key is needed to join.
  const std::vector<unsigned char> vScan =
      vrxtest::CScanBuffer().Station(1).Name("lab").Freq(6, 0).Encode(IW_ENCODE_DISABLED).Bytes();
  struct SCase {
    const char* szName;
    bool bEnabledBefore;
    bool bLeavingFails;  // the station's leaving (the last stage) fails
  };
  // The last case tells restoring from plain enabling: code that simply switched updating on after
  // a disconnect would pass the first two and fail there.
  const SCase aCases[] = {
      {"suspended meanwhile, enabled again", true, false},
      {"the station's leaving fails: enabled again all the same", true, true},
      {"a list suspended before stays suspended", false, false},
  };
  SApplicationConnectionParams params;
  params.m_bWiFiEnabled = true;
  params.m_eWiFiAccessPointRole = APR_CLIENT;
  params.m_wsWiFiNetworkName = L"lab";
  params.m_WiFiLocalNetwork.m_eAddressConfigMethod = NACM_MANUAL;
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    // Declared before the fake and the maintenance, because the lambda holds it by reference and
    // may still be called while they are being destroyed.
    std::atomic<int> iLeaveFailures{0};
    vrxtest::CFakeWirelessAccess fake([&](unsigned long ulRequest, void* p) -> int {
      if (ulRequest == SIOCGIWSCAN) return vrxtest::AnswerScan(p, vScan);
      if (ulRequest == SIOCGIWSTATS) return vrxtest::AnswerStatistics(p, 30);
      // Leaving is setting an empty name.
      if (ulRequest == SIOCSIWESSID && static_cast<struct iwreq*>(p)->u.essid.length == 0 && c.bLeavingFails) {
        // Answers as a failing ioctl does, with -1 and errno set; requests not handled above
        // succeed with 0.
        ++iLeaveFailures;
        errno = ENODEV;
        return -1;
      }
      return 0;
    });
    // The order of declaration matters: wifi keeps pointers to the list and the configuration, and
    // being declared last it is destroyed first, while both still exist.
    CCountedInterfaces list;
    (void)list.EnableUpdate(c.bEnabledBefore);
    CListProbingConfig config(list);
    CWifiMaintenance wifi;
    wifi.SetInterfaceConfig(&config);
    wifi.SetNetworkInterfaces(&list);
    wifi.SetTimings({1, 0, 0, 1});
    ASSERT_TRUE(wifi.Start(params));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return wifi.IsConnected(); }));
    // Connecting alone must not touch the switch, so a later difference can be laid to the
    // disconnect.
    EXPECT_EQ(list.UpdateEnabled(), c.bEnabledBefore);
    ASSERT_TRUE(wifi.Restart());
    // Checked at once, without waiting: the disconnect has to be complete when Restart returns. It
    // must hold before the probe's flags mean anything.
    ASSERT_EQ(config.m_iDeconfigured.load(), 1);
    EXPECT_FALSE(config.m_bEnabledDuring.load());
    EXPECT_FALSE(config.m_bUpdatedDuring.load());
    // Shows that the failing branch was really reached, and that a failed leave is not tried a
    // second time.
    EXPECT_EQ(iLeaveFailures.load(), c.bLeavingFails ? 1 : 0);
    EXPECT_EQ(list.UpdateEnabled(), c.bEnabledBefore);
    // Besides the switch's value, its effect is tested: one Update adds one scan to an enabled
    // list and none to a suspended one.
    const int iScans = list.m_iScans;
    (void)list.Update();
    EXPECT_EQ(list.m_iScans - iScans, c.bEnabledBefore ? 1 : 0);
    (void)wifi.Terminate();
  }
}

TEST(WifiMaintenance, DisabledStartsNothing) {
  CWifiMaintenance wifi;
  SApplicationConnectionParams params;
  params.m_bWiFiEnabled = false;
  // A refused Start leaves nothing to restart, so Restart returns false too, while ResourcesReport
  // still writes a full line with an empty interface name.
  EXPECT_FALSE(wifi.Start(params));
  EXPECT_FALSE(wifi.Restart());
  char sz[256];
  EXPECT_GT(wifi.ResourcesReport(sz, sizeof sz), 0);
  EXPECT_NE(std::string(sz).find("WiFi running=0 iface= station_found=0 connected=0 hasIP=0\r\n"), std::string::npos);
}

// The maintenance calls in from its own thread while the test polls, so each access to the members
// takes the mutex.
class CStatusRecorder : public IWifiStatusReceiver {
 public:
  bool DistributeDeviceWifiStatus(const SWifiStatusPacket& status, SBinaryPacketFields*) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vStatus.push_back(status);
    // The text is copied by its length during the call and needs no closing zero. A null text has
    // to come with length 0, since the length is used in either case.
    m_vNames.emplace_back(status.m_pText ? status.m_pText : "", static_cast<size_t>(status.m_iTextLength));
    return true;
  }
  void HandleNetworkChanges() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iChanges;
  }
  // Returns a copy made under the lock, so the caller can walk through it while further reports
  // arrive.
  std::vector<SWifiStatusPacket> Status() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vStatus;
  }
  int Changes() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iChanges;
  }

 private:
  std::mutex m_mtx;
  std::vector<SWifiStatusPacket> m_vStatus;
  std::vector<std::string> m_vNames;
  int m_iChanges = 0;
};

// Anything but a clean exit, including a failure to start the shell, gives 1. In a chain joined
// with && the first failing command decides.
int Shell(const std::string& s) { return system(s.c_str()) == 0 ? 0 : 1; }

void WriteModel(const std::string& sStation, const std::string& sStats) {
  const std::string sPath = mu::UnitPath(std::string(CWirelessStandIn::MODEL_PATH));
  vrxtest::MakeParentFolders(sPath);
  // The new model is written beside the old one and renamed over it. A scan running at that moment
  // reads either the whole old text or the whole new one, never a half-written file.
  const std::string sTmp = sPath + ".new";
  (void)vrxtest::WriteFile(sTmp, "interface wlan0\n" + sStation + "\ntxpower 10 5,15\nstats " + sStats + "\n");
  (void)rename(sTmp.c_str(), sPath.c_str());
}

// Compares whole lines, so "join wlan0 lab" does not match a longer station name that begins with
// "lab".
size_t CountLines(const std::string& sPath, const std::string& sLine) {
  size_t n = 0;
  for (const std::string& s : vrxtest::SplitLines(vrxtest::ReadFile(sPath))) n += s == sLine;
  return n;
}

// The child's work; a bit per failed step.
int RunClient(const std::string& sOut) {
  // Must come before the links are made: from here on "wlan0" belongs to this process's own
  // network and cannot clash with an interface of the machine.
  if (unshare(CLONE_NEWNET) != 0) return kSkipped;
  // Only the peer is raised here; wlan0 itself is left down.
  if (Shell("ip link set lo up && ip link add wlan0 type veth peer name wpeer0 && ip link set wpeer0 up") != 0) return kSkipped;
  const std::string sSbin = mu::UnitPath(std::string("/sbin"));
  (void)mkdir(sSbin.c_str(), 0755);
  (void)unlink((sSbin + "/ip").c_str());
  // An old link was removed just above, because symlink fails when the name already exists.
  if (symlink("/sbin/ip", (sSbin + "/ip").c_str()) != 0) return 2;
  (void)mu::SetSystemActions(nullptr);
  vrxtest::MakeParentFolders(mu::UnitPath(std::string("/proc/net/wireless")));
  (void)vrxtest::WriteFile(mu::UnitPath(std::string("/proc/net/wireless")), "h1\nh2\n wlan0: 0000 0 0 0\n");
  const std::string sTrace = mu::UnitPath(std::string(CWirelessStandIn::TRACE_PATH));
  // The name is given in hex so that blanks or quotes in it cannot split the line into more
  // fields. The frequency is in Hz: 2437000000 is the 2437 MHz expected in the status report
  // below.
  const std::string sLab = "station 02:00:00:00:00:01 " + WIFI::HexText("lab") + " 2437000000 open 216 60 0";
  WriteModel(sLab, "50 60 0");

  SApplicationConnectionParams params;
  params.m_bWiFiEnabled = true;
  params.m_eWiFiAccessPointRole = APR_CLIENT;
  params.m_wsWiFiNetworkName = L"lab";
  params.m_WiFiLocalNetwork.m_eAddressConfigMethod = NACM_MANUAL;
  params.m_WiFiLocalNetwork.m_InterfaceConfig.m_wsHostAddress = L"10.77.0.2";
  params.m_WiFiLocalNetwork.m_InterfaceConfig.m_wsSubnetMask = L"255.255.255.0";
  // Lives outside the block of the maintenance, which reports to it until destroyed; its records
  // are read after that.
  CStatusRecorder receiver;
  int iFailures = 0;
  std::string sReport;
  {
    CWifiMaintenance wifi;
    wifi.SetStatusReceiver(&receiver);
    wifi.SetDeviceID(42);
    wifi.SetTimings({20, 0, 0, 30});
    if (!wifi.Start(params)) return 4;
    if (!vrxtest::WaitUntil([&] { return wifi.IsConnected() && wifi.HasIPAddress(); })) iFailures |= 8;
    if (wifi.GetIPAddress() != "10.77.0.2") iFailures |= 16;
    if (!vrxtest::WaitUntil([&] { return !receiver.Status().empty(); })) iFailures |= 32;
    char sz[512];
    // ResourcesReport runs as an argument, so sz is filled before assign copies from it. Its
    // result is used as the text's length and must not be negative.
    sReport.assign(sz, static_cast<size_t>(wifi.ResourcesReport(sz, sizeof sz)));
    // Three readings without signal leave the station; the loop joins again.
    WriteModel(sLab, "0 60 0");
    // The model stays without signal until the leave is in the trace. Restoring it sooner could
    // break the run of three bad readings and no disconnect would follow.
    if (!vrxtest::WaitUntil([&] { return CountLines(sTrace, "leave wlan0") >= 1; })) iFailures |= 64;
    WriteModel(sLab, "50 60 0");
    // The trace is never emptied during this block, so counts add up: the first join is the one
    // after Start, the second this one, the third follows Restart. IsConnected is asked as well,
    // since a recorded join is not yet a finished connection.
    if (!vrxtest::WaitUntil([&] { return CountLines(sTrace, "join wlan0 lab") >= 2 && wifi.IsConnected(); }))
      iFailures |= 128;
    if (!wifi.Restart()) iFailures |= 256;
    if (!vrxtest::WaitUntil([&] { return CountLines(sTrace, "join wlan0 lab") >= 3 && wifi.IsConnected(); }))
      iFailures |= 512;
    (void)wifi.Terminate();
  }
  const std::vector<SWifiStatusPacket> vStatus = receiver.Status();
  if (vStatus.empty() || vStatus[0].m_dwWifiValue != 2437 || !(vStatus[0].m_dwFlags & 0x20) ||
      vStatus[0].m_dwDeviceID != 42)
    iFailures |= 1024;
  if (receiver.Changes() < 1) iFailures |= 2048;
  // Compared with 0 and not npos: the report has to begin with this text.
  if (sReport.find("WiFi running=1 iface=wlan0 station_found=1 connected=1 hasIP=1") != 0) iFailures |= 4096;

  // A station without encoding is looked for again and never joined.
  (void)unlink(sTrace.c_str());
  // The trace was deleted first, otherwise the joins of the first part would be counted against
  // this station. It has the wanted name, so only its encoding can keep it from being joined.
  WriteModel("station 02:00:00:00:00:02 " + WIFI::HexText("lab") + " 11 none 216 60 0", "50 60 0");
  {
    CWifiMaintenance wifi;
    wifi.SetTimings({20, 0, 0, 30});
    if (!wifi.Start(params)) return 4;
    // Several passes: the model's file is read at each scan.
    for (int i = 0; i < 5; ++i) {
      // Nobody sets this event, so each Wait runs to its time limit and serves as a pause. That
      // something does not happen can only be checked after letting time pass.
      CWinEvent ev;
      (void)ev.Wait(40);
    }
    if (wifi.IsConnected() || CountLines(sTrace, "join wlan0 lab") != 0) iFailures |= 8192;
  }
  std::ofstream(sOut + "/report") << sReport;
  return iFailures;
}

// WPA2: wpa_supplicant (a recording stand-in under the root keeps its file,
// which the real one then reads) and the real udhcpc, whose lease comes
// from dnsmasq on the veth's other end.
int RunWPA2Client(const std::string& sOut) {
  // The network namespace is for the veth pair, the mount namespace for the script that is bound
  // over the machine's DHCP script.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return kSkipped;
  // Has to precede the bind: with shared propagation the mount would also appear in the namespace
  // the process came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkipped;
  // The client's script takes the address and records the event (the
  // machine's own script would write its resolver file).
  if (const int iScript = vrxtest::BindRecordingDHCPScript(sOut)) return iScript;
  if (Shell("ip link set lo up && ip link add wlan0 type veth peer name wpeer0 && ip link set wpeer0 up && "
            "ip addr add 10.78.0.1/24 dev wpeer0") != 0)
    return kSkipped;
  const std::string sSbin = mu::UnitPath(std::string("/sbin"));
  (void)mkdir(sSbin.c_str(), 0755);
  (void)unlink((sSbin + "/udhcpc").c_str());
  if (symlink("/sbin/udhcpc", (sSbin + "/udhcpc").c_str()) != 0) return 2;
  // The supplicant stand-in keeps its arguments and file and stays.
  if (!vrxtest::WriteFile(sSbin + "/wpa_supplicant", "#!/bin/sh\necho \"$@\" > " + sOut + "/wpa.args\ncp \"$2\" " +
                                                      sOut + "/wpa.conf\nexec sleep 300\n") ||
      chmod((sSbin + "/wpa_supplicant").c_str(), 0755) != 0)
    return 2;
  (void)mu::SetSystemActions(nullptr);
  // With -k the server stays in the foreground, so the spawned process id is the server's own and
  // can be killed and waited for later. Port 0 switches its DNS part off, leaving DHCP.
  std::vector<std::string> vServer = {"/usr/sbin/dnsmasq", "-k", "-p", "0", "-i", "wpeer0", "--bind-interfaces",
                                      "--dhcp-range=10.78.0.50,10.78.0.60,255.255.255.0",
                                      "--pid-file=" + sOut + "/dnsmasq.pid", "--dhcp-leasefile=" + sOut + "/leases",
                                      "--log-facility=" + sOut + "/dnsmasq.log"};
  std::vector<char*> vArgv;
  // The pointers lead into the strings of vServer, which must not change until the spawn is done.
  // The list ends with a null pointer, as an argument vector requires.
  for (std::string& a : vServer) vArgv.push_back(&a[0]);
  vArgv.push_back(nullptr);
  pid_t pidServer = -1;
  if (posix_spawn(&pidServer, vArgv[0], nullptr, nullptr, vArgv.data(), environ) != 0) return 8;
  vrxtest::MakeParentFolders(mu::UnitPath(std::string("/proc/net/wireless")));
  (void)vrxtest::WriteFile(mu::UnitPath(std::string("/proc/net/wireless")), "h1\nh2\n wlan0: 0000 0 0 0\n");
  WriteModel("station 02:00:00:00:00:07 " + WIFI::HexText("lab \"net\"") + " 2437000000 wpa2 216 60 0", "50 60 0");

  SApplicationConnectionParams params;
  params.m_bWiFiEnabled = true;
  params.m_eWiFiAccessPointRole = APR_CLIENT;
  // Quotes in the name and a line break in the passphrase would spoil a file that held them as
  // plain quoted text.
  params.m_wsWiFiNetworkName = L"lab \"net\"";
  params.m_wsWiFiPassPhrase = L"pass\nphrase";
  params.m_WiFiLocalNetwork.m_eAddressConfigMethod = NACM_DHCP;
  CStatusRecorder receiver;
  int iFailures = 0;
  std::string sReport;
  {
    CWifiMaintenance wifi;
    wifi.SetStatusReceiver(&receiver);
    wifi.SetTimings({20, 0, 0, 30});
    if (!wifi.Start(params)) return 4;
    // Given a longer limit than the other waits, because the address comes from a real exchange
    // between udhcpc and dnsmasq.
    if (!vrxtest::WaitUntil([&] { return wifi.HasIPAddress(); }, 60)) iFailures |= 16;
    const std::string sAddress = wifi.GetIPAddress();
    // rfind with position 0 looks at the start only, so this asks whether the address begins with
    // the prefix.
    if (sAddress.rfind("10.78.0.", 0) != 0) iFailures |= 32;
    char sz[512];
    sReport.assign(sz, static_cast<size_t>(wifi.ResourcesReport(sz, sizeof sz)));
    if (sReport.find("connected=1 hasIP=1") == std::string::npos) iFailures |= 64;
    (void)wifi.Terminate();
  }
  // Stopped only after the client has terminated, and then waited for so that no zombie stays
  // behind.
  kill(pidServer, SIGTERM);
  (void)waitpid(pidServer, nullptr, 0);
  const std::string sArgs = vrxtest::ReadFile(sOut + "/wpa.args");
  // The script copied its second argument as the configuration, which is right only while -c comes
  // first; comparing the whole line holds that order too.
  if (sArgs != "-c " + mu::UnitPath(std::string(CWifiMaintenance::WPA_SUPPLICANT_CONF)) + " -i wlan0 -D wext\n")
    iFailures |= 128;
  // The real supplicant reads the file: one network, the name's bytes and
  // the key of the passphrase.
  std::string sDump;
  (void)vrxtest::RunTool({"/usr/bin/timeout", "5", "/usr/sbin/wpa_supplicant", "-dd", "-K", "-c", sOut + "/wpa.conf",
                          "-i", "lo", "-D", "wext"},
                         &sDump);
  // The daemon prints bytes apart, so the 64 hex digits are split into pairs: "0dc0" becomes "0d
  // c0", 32 bytes in all.
  if (sDump.find("PSK - hexdump(len=32): " + [] {
        std::string sHex = WIFI::CalculateWPAKey("pass\nphrase", "lab \"net\"");
        std::string sSpaced;
        for (size_t i = 0; i < sHex.size(); i += 2) sSpaced += (i ? " " : "") + sHex.substr(i, 2);
        return sSpaced;
      }()) == std::string::npos)
    iFailures |= 256;
  // The name may be printed as text with escaped quotes or as a hex dump, where 22 is the quote
  // and 20 the blank. The step fails only if neither form is found.
  if (sDump.find("id=0 ssid='lab \\\"net\\\"'") == std::string::npos && sDump.find("6c 61 62 20 22 6e 65 74 22") == std::string::npos)
    iFailures |= 512;
  std::ofstream(sOut + "/report") << sReport << "\n" << sArgs << "\n" << sDump.substr(0, 3000);
  return iFailures;
}

TEST(WifiMaintenance, WPA2ClientGetsALeaseOnTheStandIn) {
  // Asked before a child is started, so a machine lacking one of the programs skips the test
  // instead of failing it.
  if (access("/usr/sbin/dnsmasq", X_OK) != 0 || access("/sbin/udhcpc", X_OK) != 0 ||
      access("/etc/udhcpc/default.script", F_OK) != 0 || access("/usr/sbin/wpa_supplicant", X_OK) != 0)
    GTEST_SKIP() << "dnsmasq, udhcpc or wpa_supplicant is not installed";
  vrxtest::ExpectChildPasses(RunWPA2Client);
}

// The host role: on "wlan0" the driver's two iwpriv commands as argument
// vectors (open: empty key), AP_BSS_STOP at Terminate; on another name
// hostapd with its file. Recording programs under the root.
int RunHost(const std::string& sOut) {
  if (unshare(CLONE_NEWNET) != 0) return kSkipped;
  // Both names exist from the start; which one the maintenance takes is decided by the wireless
  // list written before each run.
  if (Shell("ip link set lo up && ip link add wlan0 type veth peer name wpeer0 && "
            "ip link add wlan1 type veth peer name wpeer1") != 0)
    return kSkipped;
  const std::string sSbin = mu::UnitPath(std::string("/sbin"));
  (void)mkdir(sSbin.c_str(), 0755);
  // Each argument is recorded in its own brackets and each call ends a line, so "iwpriv wlan0
  // AP_BSS_START" gives "[wlan0][AP_BSS_START]" and a wrongly split or joined argument shows.
  for (const char* szProgram : {"iwpriv", "hostapd"})
    if (!vrxtest::WriteFile(sSbin + "/" + szProgram, std::string("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; "
                                                                 "done >> ") + sOut + "/" + szProgram +
                                                         ".args\necho >> " + sOut + "/" + szProgram + ".args\n") ||
        chmod((sSbin + "/" + szProgram).c_str(), 0755) != 0)
      return 2;
  (void)mu::SetSystemActions(nullptr);
  SApplicationConnectionParams params;
  params.m_bWiFiEnabled = true;
  params.m_eWiFiAccessPointRole = APR_HOST;
  params.m_wsWiFiNetworkName = L"yard";
  params.m_WiFiLocalNetwork.m_eAddressConfigMethod = NACM_UNDEFINED;
  const std::string sList = mu::UnitPath(std::string("/proc/net/wireless"));
  vrxtest::MakeParentFolders(sList);
  int iFailures = 0;
  const std::string sIwpriv = sOut + "/iwpriv.args";
  {
    (void)vrxtest::WriteFile(sList, "h1\nh2\n wlan0: 0\n");
    CWifiMaintenance wifi;
    wifi.SetTimings({20, 0, 0, 30});
    if (!wifi.Start(params)) return 4;
    // Whole lines only: the recording script writes each argument apart.
    if (!vrxtest::WaitUntil([&] {
          const std::string sArgs = vrxtest::ReadFile(sIwpriv);
          return std::count(sArgs.begin(), sArgs.end(), '\n') >= 2;
        }))
      iFailures |= 8;
    const std::vector<std::string> v = vrxtest::SplitLines(vrxtest::ReadFile(sIwpriv));
    // The first command is compared up to "CHANNEL=" and the number left open. KEY= is empty
    // because no passphrase has been set yet.
    if (v.size() < 2 || v[0].rfind("[wlan0][AP_SET_CFG][ASCII_CMD=AP_CFG,SSID=yard,SEC=open,KEY=,CHANNEL=", 0) != 0 ||
        v[1] != "[wlan0][AP_BSS_START]")
      iFailures |= 16;
    (void)wifi.Terminate();
    // Waits instead of reading once, as the recording program may still be writing when Terminate
    // returns.
    if (!vrxtest::WaitUntil([&] { return vrxtest::ReadFile(sIwpriv).find("[wlan0][AP_BSS_STOP]") != std::string::npos; }))
      iFailures |= 32;
  }
  {
    (void)vrxtest::WriteFile(sList, "h1\nh2\n wlan1: 0\n");
    // The parameters are reused with a passphrase added, so this run also covers a secured access
    // point, through hostapd.
    params.m_wsWiFiPassPhrase = L"gate \"pass\"";
    CWifiMaintenance wifi;
    wifi.SetTimings({20, 0, 0, 30});
    if (!wifi.Start(params)) return 4;
    const std::string sConf = mu::UnitPath(std::string(CWifiMaintenance::HOSTAPD_CONF));
    // The whole file must equal one line, so hostapd has been started once with the
    // configuration's path as its only argument. Waiting for this first ensures that the file
    // compared next has been written.
    if (!vrxtest::WaitUntil([&] { return vrxtest::ReadFile(sOut + "/hostapd.args") == "[" + sConf + "]\n"; }))
      iFailures |= 64;
    // The expected file is built from the derived key, with the interface name the list gave.
    if (vrxtest::ReadFile(sConf) != WIFI::HostapdConfig("wlan1", "yard", WIFI::CalculateWPAKey("gate \"pass\"", "yard")))
      iFailures |= 128;
  }
  std::ofstream(sOut + "/report") << vrxtest::ReadFile(sIwpriv) << vrxtest::ReadFile(sOut + "/hostapd.args");
  return iFailures;
}

TEST(WifiMaintenance, HostRoleDriverCommandsAndHostapd) {
  // Run in a child because unshare changes the whole process: done here, it would leave the later
  // tests in an empty network.
  vrxtest::ExpectChildPasses(RunHost);
}

TEST(WifiMaintenance, ClientOnTheStandInInANamespace) {
  vrxtest::ExpectChildPasses(RunClient);
}

}  // namespace

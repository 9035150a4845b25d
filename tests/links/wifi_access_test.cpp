// The wireless extensions' layer: scan results built with the kernel
// header's structs walked into stations (frequency or channel, encodings in
// element order, broken events), a scan on an interface that is down, a
// scan answer too large for the first buffer, /proc/net/wireless and the
// transmit power, over a fake wireless seam.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/UnitPaths.h"
#include "links/wifi/WifiAccess.h"
#include "support/core/scoped_test_logger.h"
#include "support/links/wireless_fake.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CFakeWirelessAccess;
using vrxtest::CScanBuffer;

// Both elements share one layout: an id byte, a length byte, then as many bytes as the length
// says. Here 2 is followed by two bytes, and in kVendor 4 by four. Changing a body without its
// length byte turns the element into the broken kind that ends the walk.
const std::vector<unsigned char> kRSN = {48, 2, 1, 0};
const std::vector<unsigned char> kVendor = {221, 4, 0x00, 0x50, 0xf2, 0x01};

// Checks for each buffer that the returned count is the number of stations listed, so the tests
// need only look at the vector. It uses EXPECT because gtest's ASSERT macros can't be used in a
// function that returns a value.
WIFI::CWirelessStationsVector Walk(const CScanBuffer& buffer) {
  WIFI::CWirelessStationsVector v;
  const int iCount = WIFI::ParseScanEvents(buffer.Bytes().data(), buffer.Bytes().size(), v);
  EXPECT_EQ(iCount, static_cast<int>(v.size()));
  return v;
}

TEST(WifiScanEvents, StationsFromPackedEvents) {
  // llFrequency and eEncoding are compared with the first station only; uStations covers the rest.
  // With exponent 0 the frequency is the bare channel number.
  struct SCase {
    const char* szName;
    CScanBuffer buffer;
    size_t uStations;
    long long llFrequency;
    WIFI::ENetworkEncoding eEncoding;
  };
  // The expected frequency is the mantissa times ten to the exponent: 2412 with exponent 6 gives
  // 2412000000, while 2000000000 with exponent 30 can't fit and stays at LLONG_MAX. For the
  // encoding, the last element read decides and overrides the WEP that the encode event alone
  // would give, but a station once marked open keeps that. Broken events cost only what comes from
  // them on; a station already complete is still listed.
  const SCase aCases[] = {
      {"no frequency: not listed", CScanBuffer().Station(1).Name("lab").Encode(IW_ENCODE_DISABLED), 0, 0,
       WIFI::nesUndefined},
      {"channel 6, exponent 0", CScanBuffer().Station(1).Name("lab").Freq(6, 0), 1, 6, WIFI::nesUndefined},
      {"2412 x 10^6", CScanBuffer().Station(1).Name("lab").Freq(2412, 6), 1, 2412000000LL, WIFI::nesUndefined},
      {"a value past 64 bits is held at the end", CScanBuffer().Station(1).Name("lab").Freq(2000000000, 30), 1,
       LLONG_MAX, WIFI::nesUndefined},
      {"disabled encryption is open", CScanBuffer().Station(1).Name("lab").Freq(6, 0).Encode(IW_ENCODE_DISABLED), 1,
       6, WIFI::nesOpen},
      {"no key is WEP", CScanBuffer().Station(1).Name("lab").Freq(6, 0).Encode(IW_ENCODE_ENABLED | IW_ENCODE_NOKEY),
       1, 6, WIFI::nesWEP},
      {"RSN then vendor: WPA1",
       CScanBuffer().Station(1).Name("lab").Freq(6, 0).Encode(IW_ENCODE_NOKEY).IE(kRSN).IE(kVendor), 1, 6,
       WIFI::nesWPA1},
      {"vendor then RSN: WPA2",
       CScanBuffer().Station(1).Name("lab").Freq(6, 0).Encode(IW_ENCODE_NOKEY).IE(kVendor).IE(kRSN), 1, 6,
       WIFI::nesWPA2},
      {"both in one element list, RSN last",
       CScanBuffer().Station(1).Name("lab").Freq(6, 0).IE({221, 4, 0, 0x50, 0xf2, 1, 48, 2, 1, 0}), 1, 6,
       WIFI::nesWPA2},
      {"disabled stays open whatever follows",
       CScanBuffer().Station(1).Name("lab").Freq(6, 0).Encode(IW_ENCODE_DISABLED).IE(kRSN).IE(kVendor), 1, 6,
       WIFI::nesOpen},
      {"an element longer than its event ends the walk, the station stays",
       CScanBuffer().Station(1).Name("lab").Freq(6, 0).IE({48, 9, 1}), 1, 6, WIFI::nesUndefined},
      {"a zero event length stops the walk", CScanBuffer().Station(1).Name("lab").Freq(6, 0).Raw(0, SIOCGIWAP, "", 0), 1,
       6, WIFI::nesUndefined},
      {"an event longer than the buffer stops the walk",
       CScanBuffer().Station(1).Name("lab").Freq(6, 0).Raw(200, SIOCGIWAP, "abcd", 4), 1, 6, WIFI::nesUndefined},
      {"a name event whose data length disagrees is not used",
       CScanBuffer().Station(1).Point(SIOCGIWESSID, "lab", 3, 1).Raw(12, SIOCGIWESSID, "\x09\x00\x01\x00lab\0", 8)
           .Freq(6, 0),
       1, 6, WIFI::nesUndefined},
      {"two stations", CScanBuffer().Station(1).Name("a").Freq(1, 0).Station(2).Name("b").Freq(11, 0), 2, 1,
       WIFI::nesUndefined},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    vrxtest::CScopedTestLogger log;
    const WIFI::CWirelessStationsVector v = Walk(c.buffer);
    ASSERT_EQ(v.size(), c.uStations);
    // The checks below read v[0], which doesn't exist when no station is expected.
    if (!c.uStations) continue;
    EXPECT_STREQ(v[0].m_szNetworkName, v.size() == 2 ? "a" : "lab");
    EXPECT_EQ(v[0].m_llFrequency, c.llFrequency);
    EXPECT_EQ(v[0].m_eEncoding, c.eEncoding);
    // Station(1) shows up as the last byte of the six-byte hardware address. In the case with two
    // stations this also proves that they are listed in the order of their events.
    EXPECT_EQ(static_cast<unsigned char>(v[0].m_Address.sa_data[5]), 1);
  }
}

TEST(WifiScanEvents, QualityMarksAndStationLookup) {
  const WIFI::CWirelessStationsVector v =
      Walk(CScanBuffer().Station(1).Name("closed").Freq(6, 0).Encode(IW_ENCODE_NOKEY).Quality(200, 40, 9, IW_QUAL_NOISE_INVALID)
               .Station(2).Name("open").Freq(11, 0).Encode(IW_ENCODE_DISABLED));
  ASSERT_EQ(v.size(), 2u);
  // The level byte is read as signed: 200 becomes 200 - 256 = -56.
  EXPECT_EQ(v[0].m_cSignalLevel, static_cast<int8_t>(200));
  EXPECT_EQ(v[0].m_ucLinkQuality, 40);
  // The noise value 9 was supplied, yet its mark must stay clear because the event flags noise as
  // invalid. The mask keeps other validity bits out of the comparison.
  EXPECT_EQ(v[0].m_dwValidity & (WIFI::WSV_LEVEL | WIFI::WSV_QUALITY | WIFI::WSV_NOISE),
            WIFI::WSV_LEVEL | WIFI::WSV_QUALITY);
  EXPECT_EQ(v.FindStation("open"), 1);
  // The whole name has to match; the beginning of "open" finds nothing.
  EXPECT_EQ(v.FindStation("ope"), -1);
  // Index 0 is passed over because its encode event makes it WEP, so the search goes by encoding
  // and not by position.
  EXPECT_EQ(v.FindOpenStation(), 1);
  EXPECT_STREQ(WIFI::GetNetworkEncodingName(WIFI::nesWPA2), "WPA2");
  EXPECT_STREQ(WIFI::GetNetworkEncodingName(static_cast<WIFI::ENetworkEncoding>(7)), "Unknown");
}

// The fake keeps the interface flags in sFlags, so what Scan sets is what it later reads. The
// expected path is a trigger refused with ENETDOWN, the flags read and written back with IFF_UP, a
// second trigger, then the results.
TEST(WifiScan, InterfaceDownIsRaisedAndTriggeredOnce) {
  vrxtest::CScopedTestLogger log;
  int iTriggers = 0;
  short sFlags = 0;
  const std::vector<unsigned char> vBytes = CScanBuffer().Station(1).Name("lab").Freq(2437, 6).Bytes();
  CFakeWirelessAccess fake([&](unsigned long ulRequest, void* p) -> int {
    struct ifreq* pIf = static_cast<struct ifreq*>(p);
    switch (ulRequest) {
      case SIOCSIWSCAN:
        // The increment comes first so that each attempt is counted. Attempt 1 fails whatever the
        // flags are; attempt 2 succeeds only if IFF_UP was set in between.
        if (++iTriggers == 1 || !(sFlags & IFF_UP)) {
          errno = ENETDOWN;
          return -1;
        }
        return 0;
      case SIOCGIFFLAGS:
        pIf->ifr_flags = sFlags;
        return 0;
      case SIOCSIFFLAGS:
        sFlags = pIf->ifr_flags;
        return 0;
      case SIOCGIWSCAN:
        return vrxtest::AnswerScan(p, vBytes);
      default:
        errno = EOPNOTSUPP;
        return -1;
    }
  });
  CWinEvent ev;
  WIFI::CWirelessStationsVector v;
  EXPECT_EQ(WIFI::Scan("wlan0", 0, ev, v), 1);
  EXPECT_EQ(iTriggers, 2);
  EXPECT_TRUE(sFlags & IFF_UP);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].m_llFrequency, 2437000000LL);

  // Already up and still down: no third trigger.
  iTriggers = 0;
  sFlags = IFF_UP;
  // This driver refuses each trigger while reporting IFF_UP, so raising the interface can't help.
  // Scan has to give up with 0 stations instead of repeating the trigger.
  CFakeWirelessAccess stuck([&](unsigned long ulRequest, void* p) -> int {
    if (ulRequest == SIOCSIWSCAN) {
      ++iTriggers;
      errno = ENETDOWN;
      return -1;
    }
    if (ulRequest == SIOCGIFFLAGS) static_cast<struct ifreq*>(p)->ifr_flags = IFF_UP;
    return 0;
  });
  EXPECT_EQ(WIFI::Scan("wlan0", 0, ev, v), 0);
  EXPECT_EQ(iTriggers, 1);
  EXPECT_TRUE(log.Contains("Interface flags are already up."));
}

TEST(WifiScan, AnswerTooLargeIsReadOnceMoreWithTheLargestBuffer) {
  vrxtest::CScopedTestLogger log;
  // About 400 stations: more than 16 KiB of events.
  CScanBuffer buffer;
  // The cast wraps at 256, so station 256 has the same address as station 0. The 400 results
  // expected below therefore also show that stations with equal addresses are not merged.
  for (int i = 0; i < 400; ++i) buffer.Station(static_cast<unsigned char>(i)).Name("station-" + std::to_string(i)).Freq(6, 0);
  // Guards the test's own premise: with 16384 bytes or fewer the first buffer would do and the
  // second read would never happen.
  ASSERT_GT(buffer.Bytes().size(), 16384u);
  std::vector<size_t> vLengths;
  CFakeWirelessAccess fake([&](unsigned long ulRequest, void* p) -> int {
    if (ulRequest != SIOCGIWSCAN) return 0;
    // Noted before answering, because in this request the length field carries the buffer size in
    // and the data size out. It is a 16-bit field, which is why 65535 is the largest buffer that
    // can be offered.
    vLengths.push_back(static_cast<struct iwreq*>(p)->u.data.length);
    return vrxtest::AnswerScan(p, buffer.Bytes());
  });
  CWinEvent ev;
  WIFI::CWirelessStationsVector v;
  EXPECT_EQ(WIFI::Scan("wlan0", 0, ev, v), 400);
  EXPECT_EQ(vLengths, (std::vector<size_t>{16384, 65535}));
}

TEST(WifiScan, WaitEndsWhenTheEventIsSignalled) {
  CFakeWirelessAccess fake([](unsigned long ulRequest, void* p) -> int {
    return ulRequest == SIOCGIWSCAN ? vrxtest::AnswerScan(p, {}) : 0;
  });
  vrxtest::CScopedTestLogger log;
  CWinEvent ev;
  // Signalled before Scan starts, so no second thread is needed. If the wait ignored the event,
  // this test would hang for an hour.
  ev.Signal();
  WIFI::CWirelessStationsVector v;
  // A wait of an hour returns at once; the empty answer is reported.
  EXPECT_EQ(WIFI::Scan("wlan0", 3600 * 1000, ev, v), 0);
  EXPECT_TRUE(log.Contains("Empty scan result"));
}

TEST(WifiInterfaces, ProcNetWireless) {
  const std::string sHeader =
      "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
  struct SCase {
    std::string sText;
    std::vector<std::string> vNames;
  };
  // Names start after the two header lines and end at the colon, with or without blanks in front.
  // A last line without its newline is not counted, even though its name is complete.
  const SCase aCases[] = {
      {sHeader + "  wlan0: 0000   70.  -40.  -256        0      0      0      0      0        0\n", {"wlan0"}},
      {sHeader + "wlan0: 0 0\nmlan0: 1 1\n", {"wlan0", "mlan0"}},
      {sHeader + "  wlan0: 0000 unterminated", {}},
      {sHeader, {}},
      {"x\n", {}},
  };
  const std::string sPath = mu::UnitPath(std::string("/proc/net/wireless"));
  for (const SCase& c : aCases) {
    vrxtest::MakeParentFolders(sPath);
    ASSERT_TRUE(vrxtest::WriteFile(sPath, c.sText));
    std::vector<std::string> vNames;
    EXPECT_EQ(WIFI::GetWirelessInterfaces(vNames), static_cast<int>(c.vNames.size()));
    EXPECT_EQ(vNames, c.vNames);
  }
  unlink(sPath.c_str());
  // The vector starts filled because the loop above passes only empty ones: with the file gone,
  // the call must also clear what the caller had in it.
  std::vector<std::string> vNames{"stale"};
  EXPECT_EQ(WIFI::GetWirelessInterfaces(vNames), 0);
  EXPECT_TRUE(vNames.empty());
}

TEST(WifiTransmitPower, RaisedToTheHighestOfferedLevel) {
  struct SCase {
    const char* szName;
    std::vector<int> vLevels;
    int iCurrent;
    int iSetTo;  // -1: not set
  };
  // In the first case the highest level stands in the middle, so taking the first or the last one
  // offered would fail.
  const SCase aCases[] = {
      {"below the highest", {5, 20, 12}, 10, 20},
      {"already at the highest", {5, 20}, 20, -1},
      {"no levels offered", {}, 0, -1},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    vrxtest::CScopedTestLogger log;
    // Stays -1 unless a set request arrives, which is how "not set" is told from a level.
    int iSet = -1;
    CFakeWirelessAccess fake([&](unsigned long ulRequest, void* p) -> int {
      struct iwreq* w = static_cast<struct iwreq*>(p);
      if (ulRequest == SIOCGIWRANGE) {
        EXPECT_EQ(w->u.data.length, 588);
        struct iw_range range;
        memset(&range, 0, sizeof range);
        range.txpower_capa = IW_TXPOW_DBM;
        range.num_txpower = static_cast<uint8_t>(c.vLevels.size());
        // The kernel's array holds IW_MAX_TXPOWER entries and nothing here checks the bound, so a
        // case must not list more levels than that.
        for (size_t i = 0; i < c.vLevels.size(); ++i) range.txpower[i] = c.vLevels[i];
        memcpy(w->u.data.pointer, &range, sizeof range);
        return 0;
      }
      if (ulRequest == SIOCGIWTXPOW) {
        w->u.txpower.value = c.iCurrent;
        return 0;
      }
      if (ulRequest == SIOCSIWTXPOW) iSet = w->u.txpower.value;
      return 0;
    });
    WIFI::SetMaxTransmitPower("wlan0");
    EXPECT_EQ(iSet, c.iSetTo);
    // Two cases expect no set request; the log line tells "already at the highest" from "no levels
    // offered".
    if (c.iSetTo < 0 && !c.vLevels.empty()) {
      EXPECT_TRUE(log.Contains("WiFi transmit power will not be modified."));
    }
    if (c.vLevels.empty()) {
      EXPECT_TRUE(log.Contains("No WiFi transmit power options."));
    }
  }
}

TEST(WifiStatistics, InvalidMarksLeaveTheirValuesOut) {
  CFakeWirelessAccess fake([](unsigned long ulRequest, void* p) -> int {
    struct iwreq* w = static_cast<struct iwreq*>(p);
    EXPECT_EQ(ulRequest, static_cast<unsigned long>(SIOCGIWSTATS));
    // The size of struct iw_statistics, which the memcpy below writes in full into the caller's
    // buffer.
    EXPECT_EQ(w->u.data.length, 32);
    EXPECT_EQ(w->u.data.flags, 1);
    struct iw_statistics st;
    memset(&st, 0, sizeof st);
    // Zero is a real level here: validity comes from the marks in qual.updated, not from the
    // value, so WSV_LEVEL is expected even so.
    st.qual.level = 0;
    st.qual.qual = 55;
    st.qual.updated = IW_QUAL_NOISE_INVALID;
    memcpy(w->u.data.pointer, &st, sizeof st);
    return 0;
  });
  WIFI::SWirelessStatistics stats;
  ASSERT_TRUE(WIFI::GetStatistics("wlan0", stats));
  // Compares the whole mask, so a noise mark or any other extra bit fails the test.
  EXPECT_EQ(stats.m_dwValidity, WIFI::WSV_LEVEL | WIFI::WSV_QUALITY);
  EXPECT_EQ(stats.m_cSignalLevel, 0);
  EXPECT_EQ(stats.m_ucLinkQuality, 55);
}

}  // namespace

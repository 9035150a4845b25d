// The wireless extensions' calls (see WifiAccess.h).
#include "links/wifi/WifiAccess.h"

// net/if.h before the kernel header, which then leaves ifreq to it.
#include <net/if.h>
#include <linux/wireless.h>

#include <sys/ioctl.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/FunctionState.h"
#include "core/Locks.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "links/netconfig/NetConfigLog.h"
#include "platform/WirelessAccess.h"

namespace {

// Drives a wireless interface through the kernel's wireless extensions: it scans for stations,
// reads signal statistics, selects a network and raises the transmit power. Each operation opens
// its own socket, fills a request that carries the interface name and issues its ioctls, so no
// state passes from one operation to the next. Scan triggers the search, waits, fetches the answer
// and hands it to ParseScanEvents, which turns the event stream into station entries. The parsers
// work on plain buffers and need no socket.
constexpr size_t kScanBufferSize = 16384;
// A scan answer too large for the first buffer is read once more with the
// largest length the request can carry.
constexpr size_t kLargeScanBufferSize = 65535;
constexpr size_t kRangeBufferSize = 588;
constexpr const char* kScanFunction = "int WIFI::Scan(const char*, int, CWinEvent&, WIFI::CWirelessStationsVector&)";

// The datagram socket of one call, closed on every exit.
class CWirelessSocket {
 public:
  CWirelessSocket() : m_pAccess(plat::GetWirelessAccess()), m_fd(m_pAccess->OpenSocket()) {}
  ~CWirelessSocket() {
    if (m_fd >= 0) m_pAccess->Close(m_fd);
  }
  // Copying is barred because two objects holding one descriptor would both close it.
  CWirelessSocket(const CWirelessSocket&) = delete;
  CWirelessSocket& operator=(const CWirelessSocket&) = delete;
  bool IsOpen() const { return m_fd >= 0; }
  int Ioctl(unsigned long ulRequest, void* pArgument) { return m_pAccess->Ioctl(m_fd, ulRequest, pArgument); }

 private:
  // Must stay declared before m_fd: members are initialised in declaration order, and the
  // initialiser of m_fd already calls through this pointer.
  IWirelessAccess* m_pAccess;
  int m_fd;
};

void NameRequest(struct iwreq& wrq, const char* szInterface) {
  // Callers reuse one iwreq for several ioctls. Clearing it drops the pointer, length and flags of
  // the previous call, and it leaves the last byte of the name zero, so a name cut at IFNAMSIZ - 1
  // characters is still terminated.
  memset(&wrq, 0, sizeof wrq);
  strncpy(wrq.ifr_name, szInterface ? szInterface : "", IFNAMSIZ - 1);
}

uint16_t Read16(const unsigned char* p) {
  // Copied rather than read through a cast, since an event of odd length puts the next one at an
  // odd address.
  uint16_t w;
  memcpy(&w, p, 2);  // host order, as the kernel writes its events
  return w;
}

// Level, quality and noise of a quality record unless marked invalid; the
// validity bits are added.
template <class T>
void TakeQuality(const struct iw_quality& q, T& target) {
  if (!(q.updated & IW_QUAL_LEVEL_INVALID)) {
    // The kernel's level is an unsigned byte holding a signed dBm value: 200 becomes -56. A field
    // marked invalid keeps its former value and gains no validity bit, so readers must look at the
    // bits first.
    target.m_cSignalLevel = static_cast<int8_t>(q.level);
    target.m_dwValidity |= WIFI::WSV_LEVEL;
  }
  if (!(q.updated & IW_QUAL_QUAL_INVALID)) {
    target.m_ucLinkQuality = q.qual;
    target.m_dwValidity |= WIFI::WSV_QUALITY;
  }
  if (!(q.updated & IW_QUAL_NOISE_INVALID)) {
    target.m_ucNoiseLevel = q.noise;
    target.m_dwValidity |= WIFI::WSV_NOISE;
  }
}

void WalkInformationElements(const unsigned char* p, size_t uLength, WIFI::SWirelessStationEntry& st) {
  size_t uRem = uLength;
  while (uRem > 0) {
    if (uRem == 1) {
      lni::LogF(IBaseLogger::Error, "Error in %s: Invalid IE remaining length=%d", kScanFunction, static_cast<int>(uRem));
      return;
    }
    const size_t uIELength = p[1];
    // An element takes 2 + uIELength bytes, so the length may be at most uRem - 2. With uRem 6, a
    // length of 4 fits and ends the walk at 0, while 5 is refused. This also keeps the subtraction
    // below from wrapping. The uRem == 1 test above comes first because p[1] would lie past the
    // end.
    if (uIELength >= uRem - 1) {
      lni::LogF(IBaseLogger::Error, "Error in %s: Invalid IE length=%d rem=%d", kScanFunction, static_cast<int>(uIELength),
          static_cast<int>(uRem));
      return;
    }
    if (st.m_eEncoding != WIFI::nesOpen) {
      if (p[0] == 48) st.m_eEncoding = WIFI::nesWPA2;
      else if (p[0] == 221) st.m_eEncoding = WIFI::nesWPA1;
    }
    p += 2 + uIELength;
    uRem -= 2 + uIELength;
  }
}

}  // namespace

namespace WIFI {

// The comparison is exact, case included. When several stations share a name, the first in scan
// order is returned.
int CWirelessStationsVector::FindStation(const char* szName) const {
  if (!szName) return -1;
  for (size_t i = 0; i < size(); ++i)
    if (strcmp((*this)[i].m_szNetworkName, szName) == 0) return static_cast<int>(i);
  return -1;
}

int CWirelessStationsVector::FindOpenStation() const {
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i].m_eEncoding == nesOpen) return static_cast<int>(i);
  return -1;
}

const char* GetNetworkEncodingName(ENetworkEncoding eEncoding) {
  static const char* const s_aszNames[] = {"Undefined", "Open", "WEP", "WPA1", "WPA2"};
  const int i = static_cast<int>(eEncoding);
  // The enumerator's value is the index, so a new encoding needs its name at that position and the
  // bound of 5 raised with it. Values outside the table give "Unknown".
  return i >= 0 && i < 5 ? s_aszNames[i] : "Unknown";
}

bool IsWPA(ENetworkEncoding eEncoding) { return eEncoding == nesWPA1 || eEncoding == nesWPA2; }

int ParseWirelessInterfaces(const char* pText, size_t uLength, std::vector<std::string>& vNames) {
  vNames.clear();
  if (!pText) return 0;
  if (uLength > 4096) uLength = 4096;
  size_t uPos = 0;
  int iLine = 0;
  // uPos never passes uLength, because it moves to one past a newline found inside the text, so
  // the unsigned difference cannot wrap.
  while (uLength - uPos >= 3) {
    const void* pEnd = memchr(pText + uPos, '\n', uLength - uPos);
    if (!pEnd) break;  // an unterminated last line
    const size_t uEnd = static_cast<size_t>(static_cast<const char*>(pEnd) - pText);
    // The first two lines are the table's headings. From the third on, the name is what stands
    // between the leading blanks and the first colon: " wlan0: 0000" gives "wlan0". A line without
    // a colon adds nothing.
    if (iLine++ >= 2) {
      size_t uFirst = uPos;
      while (uFirst < uEnd && (pText[uFirst] == ' ' || pText[uFirst] == '\t')) ++uFirst;
      const void* pColon = memchr(pText + uFirst, ':', uEnd - uFirst);
      if (pColon) vNames.emplace_back(pText + uFirst, static_cast<const char*>(pColon) - (pText + uFirst));
    }
    uPos = uEnd + 1;
  }
  return static_cast<int>(vNames.size());
}

int GetWirelessInterfaces(std::vector<std::string>& vNames) {
  vNames.clear();
  std::ifstream in(mu::UnitPath(std::string("/proc/net/wireless")), std::ios::binary);
  if (!in) return 0;
  char achText[4096];
  in.read(achText, sizeof achText);
  // A file shorter than the buffer sets the stream's fail bit, which is normal here, so the byte
  // count and not the stream state tells what was read. A longer file is cut at 4096 bytes, and
  // the parser drops the line broken by the cut.
  const size_t uRead = static_cast<size_t>(in.gcount());
  if (uRead < 3) return 0;
  return ParseWirelessInterfaces(achText, uRead, vNames);
}

// Each event starts with a 16-bit total length and a 16-bit command, followed by its data. An
// access point address opens a new station and the events after it fill that entry in. Stations
// are appended to vStations, which is not cleared here, and the result counts just those added by
// this call.
int ParseScanEvents(const unsigned char* pBuffer, size_t uLength, CWirelessStationsVector& vStations) {
  int iAdded = 0;
  SWirelessStationEntry st;
  size_t uPos = 0;
  while (pBuffer && uPos < uLength) {
    const size_t uRemaining = uLength - uPos;
    if (uRemaining < 4) {
      lni::LogF(IBaseLogger::Error, "Error in %s: Invalid remaining size: %d", kScanFunction, static_cast<int>(uRemaining));
      break;
    }
    const unsigned char* p = pBuffer + uPos;
    const size_t uEvent = Read16(p);
    const unsigned int uCmd = Read16(p + 2);
    // The length includes the 4 header bytes, so less than 4 is malformed, and a length of 0 would
    // keep the loop on the same event for good.
    if (uEvent <= 3) {
      lni::LogF(IBaseLogger::Error, "Error in %s: Invalid event length: %d", kScanFunction, static_cast<int>(uEvent));
      break;
    }
    if (uEvent > uRemaining) {
      lni::LogF(IBaseLogger::Error, "Error in %s: Invalid event length=%d remaining=%d", kScanFunction,
          static_cast<int>(uEvent), static_cast<int>(uRemaining));
      break;
    }
    // Variable-length events: data length and flags, then the data at 8.
    const bool bPoint = uEvent >= 8;
    const size_t uDataLength = bPoint ? Read16(p + 4) : 0;
    const unsigned int uFlags = bPoint ? Read16(p + 6) : 0;
    // The stated data length must match the event's own: an event of 14 bytes must announce 6. The
    // bPoint test comes first so that uEvent - 8 cannot wrap.
    const bool bConsistent = bPoint && uDataLength == uEvent - 8;
    switch (uCmd) {
      case SIOCGIWAP:
        // The next address is what ends the previous station. An entry that is not complete is
        // dropped without a log line.
        if (st.IsComplete()) {
          vStations.push_back(st);
          ++iAdded;
        }
        st.Reset();
        if (uEvent == 4 + sizeof(struct sockaddr)) {
          memcpy(&st.m_Address, p + 4, sizeof(struct sockaddr));
          st.m_dwValidity |= WSV_ADDRESS;
        }
        break;
      case SIOCGIWESSID:
        // 40 bytes less the 8 before the data limit the name to 32. The old name is cleared first
        // so that the tail of a longer one cannot remain behind a shorter one.
        if (uEvent <= 40 && bConsistent) {
          memset(st.m_szNetworkName, 0, sizeof st.m_szNetworkName);
          memcpy(st.m_szNetworkName, p + 8, uDataLength);
          st.m_dwNameFlags = uFlags & 0xff;
          st.m_dwValidity |= WSV_NAME;
        }
        break;
      case SIOCGIWENCODE:
        if (bConsistent) {
          st.m_dwEncryptionFlags = uFlags;
          st.m_dwValidity |= WSV_ENCRYPTION;
          // Disabled is tested first and wins when both flags are set. WEP is a provisional
          // answer: information elements that follow can still turn it into WPA1 or WPA2, whereas
          // an open entry is left alone by them.
          if (uFlags & IW_ENCODE_DISABLED) st.m_eEncoding = nesOpen;
          else if (uFlags & IW_ENCODE_NOKEY) st.m_eEncoding = nesWEP;
        }
        break;
      case SIOCGIWFREQ:
        if (uEvent == 12) {
          struct iw_freq freq;
          memcpy(&freq, p + 4, sizeof freq);
          // The frequency comes as mantissa and power of ten: m = 2412 with e = 6 gives
          // 2412000000, which needs the 64-bit type. A zero or negative exponent leaves the
          // mantissa as it is.
          long long llValue = freq.m;
          // A value past the 64-bit range is held at its end, not wrapped.
          for (int i = 0; i < freq.e; ++i) {
            if (llValue > LLONG_MAX / 10 || llValue < LLONG_MIN / 10) {
              llValue = llValue < 0 ? LLONG_MIN : LLONG_MAX;
              break;
            }
            llValue *= 10;
          }
          st.m_llFrequency = llValue;
          st.m_dwValidity |= WSV_FREQUENCY;
        }
        break;
      case IWEVQUAL:
        if (uEvent == 8) {
          struct iw_quality q;
          memcpy(&q, p + 4, sizeof q);
          TakeQuality(q, st);
        }
        break;
      case IWEVGENIE:
        if (bConsistent) WalkInformationElements(p + 8, uDataLength, st);
        break;
      default:
        break;
    }
    uPos += uEvent;
    if (uLength - uPos == 1) {
      lni::LogF(IBaseLogger::Error, "Error in %s: Invalid remaining size: %d", kScanFunction, 1);
      break;
    }
  }
  // No further address follows the last station, so it is stored here. The loop's error exits lead
  // here too, so stations gathered before a malformed event are kept.
  if (st.IsComplete()) {
    vStations.push_back(st);
    ++iAdded;
  }
  return iAdded;
}

// Returns the number of stations found; 0 stands for failure as well as for an empty result, and
// vStations is emptied first in either case. The call blocks in evWakeUp for up to iWaitMs, a
// negative time counting as 0. The outcome of the wait is ignored, so the results are fetched
// whether it ended early or ran out.
int Scan(const char* szInterface, int iWaitMs, CWinEvent& evWakeUp, CWirelessStationsVector& vStations) {
  FUNC_STATE_ENTRY("WIFI::Scan");
  vStations.clear();
  CWirelessSocket sock;
  if (!sock.IsOpen()) return 0;
  bool bRaised = false;
  for (;;) {
    struct iwreq wrq;
    NameRequest(wrq, szInterface);
    const int iResult = sock.Ioctl(SIOCSIWSCAN, &wrq);
    if (iResult >= 0) break;
    // errno is saved at once because the logging call may change it before it is tested below.
    const int iErr = errno;
    lni::LogF(IBaseLogger::Error, "Error in %s: Scan command result = %d ; errno = %d [%s]", kScanFunction, iResult, iErr,
        strerror(iErr));
    // Only an interface that is down is worth a second trigger. It is brought up once, and if the
    // trigger then fails again, bRaised ends the loop.
    if (iErr != ENETDOWN || bRaised) return 0;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, szInterface ? szInterface : "", IFNAMSIZ - 1);
    const int iFlags = sock.Ioctl(SIOCGIFFLAGS, &ifr);
    if (iFlags < 0) {
      lni::LogF(IBaseLogger::Error, "Error in %s: Scan could not read interface flags. result = %d ; errno = %d [%s]",
          kScanFunction, iFlags, errno, strerror(errno));
      return 0;
    }
    if (ifr.ifr_flags & IFF_UP) {
      lni::LogF(IBaseLogger::Warning, "Interface flags are already up.");
      return 0;
    }
    // The flags just read are written back with IFF_UP added, so the interface's other flags are
    // preserved.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    const int iSet = sock.Ioctl(SIOCSIFFLAGS, &ifr);
    if (iSet < 0) {
      lni::LogF(IBaseLogger::Error, "Error in %s: Scan could not set interface %s flag to up. result = %d ; errno = %d [%s]",
          kScanFunction, szInterface, iSet, errno, strerror(errno));
      return 0;
    }
    bRaised = true;  // one more trigger only
  }
  (void)evWakeUp.Wait(static_cast<unsigned long>(iWaitMs < 0 ? 0 : iWaitMs));

  std::vector<unsigned char> vBuffer(kScanBufferSize, 0);
  struct iwreq wrq;
  NameRequest(wrq, szInterface);
  wrq.u.data.pointer = vBuffer.data();
  wrq.u.data.length = static_cast<uint16_t>(vBuffer.size());
  int iResult = sock.Ioctl(SIOCGIWSCAN, &wrq);
  if (iResult < 0 && errno == E2BIG) {
    vBuffer.assign(kLargeScanBufferSize, 0);
    // The request is built anew because assign may have moved the buffer. The larger size is 65535
    // since the length field has 16 bits: 65536 would be stored as 0.
    NameRequest(wrq, szInterface);
    wrq.u.data.pointer = vBuffer.data();
    wrq.u.data.length = static_cast<uint16_t>(vBuffer.size());
    iResult = sock.Ioctl(SIOCGIWSCAN, &wrq);
  }
  if (iResult < 0) {
    const int iErr = errno;
    lni::LogF(IBaseLogger::Error, "Error in %s: Scan result = %d ; errno = %d [%s]", kScanFunction, iResult, iErr,
        strerror(iErr));
    return 0;
  }
  if (wrq.u.data.length == 0) {
    lni::LogF(IBaseLogger::Error, "Error in %s: Empty scan result", kScanFunction);
    return 0;
  }
  // The length reported back is capped at the buffer's size, so the parser stays inside the memory
  // held here.
  const size_t uLength = wrq.u.data.length < vBuffer.size() ? wrq.u.data.length : vBuffer.size();
  return ParseScanEvents(vBuffer.data(), uLength, vStations);
}

bool GetStatistics(const char* szInterface, SWirelessStatistics& stats) {
  CWirelessSocket sock;
  if (!sock.IsOpen()) return false;
  struct iw_statistics raw;
  memset(&raw, 0, sizeof raw);
  struct iwreq wrq;
  NameRequest(wrq, szInterface);
  wrq.u.data.pointer = &raw;
  wrq.u.data.length = sizeof raw;
  wrq.u.data.flags = 1;  // clear the updated marks
  const int iResult = sock.Ioctl(SIOCGIWSTATS, &wrq);
  if (iResult < 0) {
    const int iErr = errno;
    lni::LogF(IBaseLogger::Error, "Error in %s: Get statistics result = %d (%d) %s",
        "bool WIFI::GetStatistics(const char*, WIFI::SWirelessStatistics&)", iResult, iErr, strerror(iErr));
    return false;
  }
  // Validity bits are added to those already in stats and none are cleared, so a caller that
  // reuses a record must reset it to learn what this call delivered.
  TakeQuality(raw.qual, stats);
  return true;
}

bool SetStation(const char* szInterface, const char* szName, int iFlags) {
  FUNC_STATE_ENTRY("WiFi::SeSt");
  CWirelessSocket sock;
  if (!sock.IsOpen()) return false;
  // One byte more than the longest name, all zero, so a name cut at IW_ESSID_MAX_SIZE still ends
  // in a zero for strlen. A null name is sent with length 0.
  char szEssid[IW_ESSID_MAX_SIZE + 1] = {};
  if (szName) strncpy(szEssid, szName, IW_ESSID_MAX_SIZE);
  struct iwreq wrq;
  NameRequest(wrq, szInterface);
  wrq.u.essid.pointer = szEssid;
  wrq.u.essid.length = static_cast<uint16_t>(szName ? strlen(szEssid) : 0);
  wrq.u.essid.flags = static_cast<uint16_t>(iFlags);
  return sock.Ioctl(SIOCSIWESSID, &wrq) >= 0;
}

bool DisconnectStation(const char* szInterface) { return SetStation(szInterface, nullptr, 0); }

SRangeTxPower ParseRangeTxPower(const unsigned char* pRange, size_t uLength) {
  SRangeTxPower result;
  struct iw_range range;
  memset(&range, 0, sizeof range);
  // The rest of the zeroed record stays zero when the input is short or null, so a missing count
  // reads as 0 and no levels are listed.
  if (pRange) memcpy(&range, pRange, uLength < sizeof range ? uLength : sizeof range);
  result.szUnit = range.txpower_capa == 0 ? "dBm" : range.txpower_capa == 1 ? "mW" : "[unknown]";
  const int iCount = range.num_txpower < IW_MAX_TXPOWER ? range.num_txpower : IW_MAX_TXPOWER;
  for (int i = 0; i < iCount; ++i) {
    result.vLevels.push_back(range.txpower[i]);
    // Keeps the highest level: 5, 20, 17 gives 20. The first one is taken unconditionally so that
    // negative levels work too: -5 and -2 give -2, whatever iTarget held at the start.
    if (i == 0 || range.txpower[i] > result.iTarget) result.iTarget = range.txpower[i];
  }
  return result;
}

void SetMaxTransmitPower(const char* szInterface) {
  CWirelessSocket sock;
  if (!sock.IsOpen()) return;
  std::vector<unsigned char> vRange(kRangeBufferSize, 0);
  struct iwreq wrq;
  NameRequest(wrq, szInterface);
  wrq.u.data.pointer = vRange.data();
  wrq.u.data.length = static_cast<uint16_t>(vRange.size());
  if (sock.Ioctl(SIOCGIWRANGE, &wrq) < 0) {
    lni::LogF(IBaseLogger::Warning, "Failed to get WiFi range: (%d) %s", errno, strerror(errno));
    return;
  }
  const SRangeTxPower power = ParseRangeTxPower(vRange.data(), vRange.size());
  if (power.vLevels.empty()) {
    lni::LogF(IBaseLogger::Warning, "No WiFi transmit power options.");
  } else {
    for (size_t i = 0; i < power.vLevels.size(); ++i)
      lni::LogF(IBaseLogger::Warning, "WiFi transmit power option %d: %d %s", static_cast<int>(i), power.vLevels[i],
          power.szUnit);
  }
  // The union still holds the range query's pointer and length, which share memory with the
  // txpower fields, so it is cleared before the next query.
  NameRequest(wrq, szInterface);
  if (sock.Ioctl(SIOCGIWTXPOW, &wrq) < 0) {
    lni::LogF(IBaseLogger::Warning, "Failed to get WiFi TX power: (%d) %s", errno, strerror(errno));
    return;
  }
  const int iCurrent = wrq.u.txpower.value;
  lni::LogF(IBaseLogger::Warning, "WiFi transmit power is %d %s", iCurrent, power.szUnit);
  // Power is raised but never lowered: with a target of 20, a current 17 is changed and a current
  // 20 is left as it is.
  if (iCurrent >= power.iTarget) {
    lni::LogF(IBaseLogger::Warning, "WiFi transmit power will not be modified.");
    return;
  }
  NameRequest(wrq, szInterface);
  wrq.u.txpower.value = power.iTarget;
  // Asks the driver to hold this value instead of choosing the power itself.
  wrq.u.txpower.fixed = 1;
  wrq.u.txpower.flags = IW_TXPOW_DBM;
  if (sock.Ioctl(SIOCSIWTXPOW, &wrq) < 0)
    lni::LogF(IBaseLogger::Warning, "Failed to set WiFi TX power to %d %s: (%d) %s", power.iTarget, power.szUnit, errno,
        strerror(errno));
  else
    lni::LogF(IBaseLogger::Warning, "Changed WiFi TX power to %d %s", power.iTarget, power.szUnit);
}

}  // namespace WIFI

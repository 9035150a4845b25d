// The wireless stand-in (see WirelessStandIn.h).
#include "platform/WirelessStandIn.h"

// net/if.h before the kernel header, which then leaves ifreq to it.
#include <net/if.h>
#include <linux/wireless.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/UnitPaths.h"

namespace {

// One station line of the model, filled by ParseModel and turned into scan events by
// BuildScanEvents. The numbers are kept as written: llFrequency may hold a channel or Hz, and the
// three signal values are narrowed to 8 bits only when an event is filled.
struct SStation {
  unsigned char abBSSID[6] = {};
  std::string sSSID;
  long long llFrequency = 0;
  std::string sEncoding;
  int iLevel = 0, iQuality = 0, iNoise = 0;
};

// pOut must have room for six bytes and is written only once all six pairs have been read, so a
// failed parse leaves it alone. The detour through unsigned int is needed because %x stores an
// int-sized value.
bool ParseBSSID(const std::string& s, unsigned char* pOut) {
  unsigned int a[6];
  if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) pOut[i] = static_cast<unsigned char>(a[i]);
  return true;
}

// The network name is written in hex so that one holding spaces still fits in one word of the
// line: 6162 gives "ab". The limit of 64 digits is the 32 bytes a network name can have. On
// failure sOut may hold a part, so the caller must drop it.
bool ParseHex(const std::string& s, std::string& sOut) {
  if (s.size() % 2 || s.size() > 64) return false;
  sOut.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned int u;
    if (std::sscanf(s.substr(i, 2).c_str(), "%2x", &u) != 1) return false;
    sOut.push_back(static_cast<char>(u));
  }
  return true;
}

// The two bytes at uAt must exist already, so callers resize first. The cast keeps the low 16
// bits, and memcpy needs no alignment of the target.
void Put16(std::vector<unsigned char>& v, size_t uAt, unsigned int u) {
  const uint16_t w = static_cast<uint16_t>(u);
  memcpy(&v[uAt], &w, 2);  // the kernel's events are in host order
}

// Appends an event with a fixed body behind a 4-byte header: total length, then command. The
// length includes the header, so a body of 16 bytes is announced as 20, and a reader adds it to
// its position to reach the next event.
void AddEvent(std::vector<unsigned char>& v, unsigned int uCmd, const void* pBody, size_t uBody) {
  const size_t uAt = v.size();
  v.resize(uAt + 4 + uBody);
  Put16(v, uAt, static_cast<unsigned int>(4 + uBody));
  Put16(v, uAt + 2, uCmd);
  if (uBody) memcpy(&v[uAt + 4], pBody, uBody);
}

// Appends an event with a body of variable length. Its 8-byte header also carries the data length
// and the flags; the kernel's packed form leaves out the user pointer, so the data follows at
// once. A name of 4 bytes gives a total of 12 and a data length of 4. pData may be null when
// uLength is 0.
void AddPointEvent(std::vector<unsigned char>& v, unsigned int uCmd, const void* pData, size_t uLength,
                   unsigned int uFlags) {
  const size_t uAt = v.size();
  v.resize(uAt + 8 + uLength);
  Put16(v, uAt, static_cast<unsigned int>(8 + uLength));
  Put16(v, uAt + 2, uCmd);
  Put16(v, uAt + 4, static_cast<unsigned int>(uLength));
  Put16(v, uAt + 6, uFlags);
  if (uLength) memcpy(&v[uAt + 8], pData, uLength);
}

}  // namespace

// What one reading of the model file gives. The type is private to the class, so the free function
// ParseModel cannot name it and fills the separate fields instead.
struct CWirelessStandIn::SModel {
  std::vector<std::string> vInterfaces;
  std::vector<SStation> vStations;
  int iTxPower = 0;
  std::vector<int> vTxLevels;
  bool bStats = false;
  int iLevel = 0, iQuality = 0, iNoise = 0;
};

namespace {

// Adds to the vectors and leaves a value alone when its line is absent, so callers set their
// defaults first. Lines of an unknown kind or with missing words are passed over without an error.
// piStats needs room for three numbers, in the order level, quality, noise.
void ParseModel(const std::string& sText, std::vector<std::string>& vInterfaces, std::vector<SStation>& vStations,
                int& iTxPower, std::vector<int>& vTxLevels, bool& bStats, int* piStats) {
  std::istringstream in(sText);
  std::string sLine;
  while (std::getline(in, sLine)) {
    std::istringstream words(sLine);
    std::string sKind;
    // A blank line ends here as well, because the word cannot be read; the first character is
    // looked at only when there is one.
    if (!(words >> sKind) || sKind[0] == '#') continue;
    if (sKind == "interface") {
      std::string sName;
      // IFNAMSIZ counts the terminating null, so a longer name could never match the one in a
      // request.
      if (words >> sName && sName.size() < IFNAMSIZ) vInterfaces.push_back(sName);
    } else if (sKind == "station") {
      SStation st;
      std::string sBSSID, sHex;
      // A station counts only when all seven words were read and both the address and the name
      // parsed, so no half-filled one reaches the scan.
      if (words >> sBSSID >> sHex >> st.llFrequency >> st.sEncoding >> st.iLevel >> st.iQuality >> st.iNoise &&
          ParseBSSID(sBSSID, st.abBSSID) && ParseHex(sHex, st.sSSID))
        vStations.push_back(st);
    } else if (sKind == "txpower") {
      std::string sLevels;
      if (words >> iTxPower >> sLevels) {
        std::istringstream levels(sLevels);
        std::string sLevel;
        // The limit holds across all txpower lines together, and SIOCGIWRANGE relies on it when it
        // copies the levels into the fixed array of iw_range. The text 10,15,20 gives three
        // levels.
        while (std::getline(levels, sLevel, ',') && vTxLevels.size() < IW_MAX_TXPOWER)
          vTxLevels.push_back(std::atoi(sLevel.c_str()));
      }
    } else if (sKind == "stats") {
      bStats = static_cast<bool>(words >> piStats[0] >> piStats[1] >> piStats[2]);
    }
  }
}

}  // namespace

// Opening the file only tests that it is there; its content is read anew by each request. Null
// tells the caller to use the kernel alone.
std::unique_ptr<CWirelessStandIn> CWirelessStandIn::LoadFromUnitRoot() {
  const std::string sModel = mu::UnitPath(std::string(MODEL_PATH));
  std::ifstream in(sModel);
  if (!in) return nullptr;
  return std::make_unique<CWirelessStandIn>(sModel, mu::UnitPath(std::string(TRACE_PATH)));
}

CWirelessStandIn::CWirelessStandIn(std::string sModelPath, std::string sTracePath)
    : m_sModelPath(std::move(sModelPath)), m_sTracePath(std::move(sTracePath)) {}

// A file that can no longer be opened gives empty text and so a model without interfaces, which
// Ioctl answers with ENODEV.
CWirelessStandIn::SModel CWirelessStandIn::ReadModel() const {
  SModel model;
  std::ifstream in(m_sModelPath);
  std::stringstream text;
  text << in.rdbuf();
  int aiStats[3] = {0, 0, 0};
  ParseModel(text.str(), model.vInterfaces, model.vStations, model.iTxPower, model.vTxLevels, model.bStats, aiStats);
  model.iLevel = aiStats[0];
  model.iQuality = aiStats[1];
  model.iNoise = aiStats[2];
  return model;
}

// The file is opened and closed for each line, so a line is written out when the call returns and
// the trace may be removed between calls. A failure to write is not reported.
void CWirelessStandIn::Trace(const std::string& sLine) const {
  std::ofstream out(m_sTracePath, std::ios::app);
  out << sLine << '\n';
}

// Works on the text alone, so it needs neither an object nor a file. Each station begins with its
// SIOCGIWAP event, and a reader assigns all that follows to that station until the next one, so
// this event must stay first.
std::vector<unsigned char> CWirelessStandIn::BuildScanEvents(const std::string& sModelText) {
  std::vector<std::string> vInterfaces;
  std::vector<SStation> vStations;
  int iTx = 0, aiStats[3];
  std::vector<int> vLevels;
  bool bStats = false;
  ParseModel(sModelText, vInterfaces, vStations, iTx, vLevels, bStats, aiStats);
  std::vector<unsigned char> v;
  for (const SStation& st : vStations) {
    struct sockaddr sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_family = 1;  // ARPHRD_ETHER
    memcpy(sa.sa_data, st.abBSSID, 6);
    AddEvent(v, SIOCGIWAP, &sa, sizeof sa);
    AddPointEvent(v, SIOCGIWESSID, st.sSSID.data(), st.sSSID.size(), 1);
    // "none": the driver reports no encoding at all.
    if (st.sEncoding != "none") {
      // Encrypted stations are reported as enabled with the key withheld, hence the empty data.
      // wep, wpa1 and wpa2 look alike here; the IWEVGENIE event further down tells them apart.
      const unsigned int uEncode = st.sEncoding == "open" ? IW_ENCODE_DISABLED : IW_ENCODE_ENABLED | IW_ENCODE_NOKEY;
      AddPointEvent(v, SIOCGIWENCODE, nullptr, 0, uEncode);
    }
    struct iw_freq freq;
    memset(&freq, 0, sizeof freq);
    long long llValue = st.llFrequency;
    // iw_freq means m times ten to the power e, and m is only 32 bits wide, too small for
    // 2412000000. Dropping zeros gives m 2412 and e 6, and 5180000000 becomes 518 and 7. A channel
    // such as 11 is below 1000 and keeps e at 0, which marks it as a channel.
    while (llValue >= 1000 && llValue % 10 == 0 && freq.e < 9) {
      llValue /= 10;
      ++freq.e;
    }
    freq.m = static_cast<int32_t>(llValue);
    AddEvent(v, SIOCGIWFREQ, &freq, sizeof freq);
    struct iw_quality qual;
    // Negative dBm values wrap into the unsigned byte: -60 is stored as 196, and the reader
    // subtracts 256 to get it back.
    qual.level = static_cast<uint8_t>(st.iLevel);
    qual.qual = static_cast<uint8_t>(st.iQuality);
    qual.noise = static_cast<uint8_t>(st.iNoise);
    qual.updated = IW_QUAL_ALL_UPDATED;
    AddEvent(v, IWEVQUAL, &qual, sizeof qual);
    // Only the two WPA kinds carry an information element; wep and open stations end with the
    // quality event.
    if (st.sEncoding == "wpa2") {
      static const unsigned char abRSN[] = {48, 2, 1, 0};
      AddPointEvent(v, IWEVGENIE, abRSN, sizeof abRSN, 0);
    } else if (st.sEncoding == "wpa1") {
      static const unsigned char abWPA[] = {221, 4, 0x00, 0x50, 0xf2, 0x01};
      AddPointEvent(v, IWEVGENIE, abWPA, sizeof abWPA, 0);
    }
  }
  return v;
}

// pArgument must point to a struct iwreq, which serves as both request and answer. Only the two
// transmit-power cases take m_mtx; the others work on locals and the constant paths, so no file is
// read or written under the lock.
int CWirelessStandIn::Ioctl(unsigned long ulRequest, void* pArgument) {
  struct iwreq* pReq = static_cast<struct iwreq*>(pArgument);
  const SModel model = ReadModel();
  // The name may fill all of ifr_name without a terminating null, so its length is bounded.
  const std::string sName(pReq->ifr_name, strnlen(pReq->ifr_name, IFNAMSIZ));
  bool bKnown = false;
  for (const std::string& s : model.vInterfaces) bKnown |= s == sName;
  if (!bKnown) {
    errno = ENODEV;
    return -1;
  }
  switch (ulRequest) {
    case SIOCGIWNAME:
      snprintf(pReq->u.name, IFNAMSIZ, "IEEE 802.11bgn");
      return 0;
    // There is nothing to start: results can be fetched at once.
    case SIOCSIWSCAN:
      return 0;
    case SIOCGIWSCAN: {
      // BuildScanEvents wants the text, so the file is read a second time and the stations may be
      // newer than the interface list checked above.
      std::ifstream in(m_sModelPath);
      std::stringstream text;
      text << in.rdbuf();
      const std::vector<unsigned char> vEvents = BuildScanEvents(text.str());
      // On entry length is the room offered, on E2BIG the room needed: 600 bytes of events for a
      // buffer of 512 return 600 and copy nothing, so the caller can retry with more. The field
      // has 16 bits, hence the cap at 65535.
      if (vEvents.size() > pReq->u.data.length) {
        pReq->u.data.length = static_cast<uint16_t>(vEvents.size() > 0xffff ? 0xffff : vEvents.size());
        errno = E2BIG;
        return -1;
      }
      if (!vEvents.empty()) memcpy(pReq->u.data.pointer, vEvents.data(), vEvents.size());
      pReq->u.data.length = static_cast<uint16_t>(vEvents.size());
      return 0;
    }
    case SIOCGIWSTATS: {
      struct iw_statistics stats;
      memset(&stats, 0, sizeof stats);
      stats.qual.level = static_cast<uint8_t>(model.iLevel);
      stats.qual.qual = static_cast<uint8_t>(model.iQuality);
      stats.qual.noise = static_cast<uint8_t>(model.iNoise);
      // Without a stats line the zeros are marked invalid, so a reader does not take them for
      // measurements.
      stats.qual.updated = model.bStats ? IW_QUAL_ALL_UPDATED : IW_QUAL_ALL_INVALID;
      // A shorter buffer gets the front part of the record, never more than it has room for.
      const size_t uCopy = pReq->u.data.length < sizeof stats ? pReq->u.data.length : sizeof stats;
      memcpy(pReq->u.data.pointer, &stats, uCopy);
      return 0;
    }
    case SIOCSIWESSID: {
      std::string sSSID;
      // An empty name means leaving the network. The pointer is tested too, since the name lies
      // outside the record.
      if (pReq->u.essid.length && pReq->u.essid.pointer)
        sSSID.assign(static_cast<const char*>(pReq->u.essid.pointer), pReq->u.essid.length);
      Trace(sSSID.empty() ? "leave " + sName : "join " + sName + " " + sSSID);
      return 0;
    }
    case SIOCGIWRANGE: {
      struct iw_range range;
      memset(&range, 0, sizeof range);
      range.txpower_capa = IW_TXPOW_DBM;
      range.num_txpower = static_cast<uint8_t>(model.vTxLevels.size());
      for (size_t i = 0; i < model.vTxLevels.size(); ++i) range.txpower[i] = model.vTxLevels[i];
      const size_t uCopy = pReq->u.data.length < sizeof range ? pReq->u.data.length : sizeof range;
      memcpy(pReq->u.data.pointer, &range, uCopy);
      pReq->u.data.length = static_cast<uint16_t>(uCopy);
      return 0;
    }
    case SIOCGIWTXPOW: {
      CMutexProtection lock(m_mtx);
      // A level set by request wins over the model's current one for as long as this object lives,
      // even if the model is edited later.
      pReq->u.txpower.value = m_iSetTxPower != -1000 ? m_iSetTxPower : model.iTxPower;
      pReq->u.txpower.flags = IW_TXPOW_DBM;
      return 0;
    }
    case SIOCSIWTXPOW: {
      {
        // The inner block frees the lock before Trace opens a file.
        CMutexProtection lock(m_mtx);
        m_iSetTxPower = pReq->u.txpower.value;
      }
      Trace("txpower " + sName + " " + std::to_string(pReq->u.txpower.value));
      return 0;
    }
    default:
      errno = EOPNOTSUPP;
      return -1;
  }
}

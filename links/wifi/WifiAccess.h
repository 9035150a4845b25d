// Namespace WIFI: the unit's thin layer over the Linux wireless extensions.
// The wireless interfaces (/proc/net/wireless), a scan of the stations
// around, link statistics, joining and leaving a network by name, and the
// transmit power raised to the highest level the driver offers. No state:
// each call opens its own datagram socket through the wireless seam
// (platform/WirelessAccess.h) and closes it before returning.
//
// The scan's event walker and the range reader work on plain buffers, so
// tests and the fuzz target give them the kernel's packed layout directly.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CWinEvent;

namespace WIFI {

enum ENetworkEncoding : int { nesUndefined = 0, nesOpen = 1, nesWEP = 2, nesWPA1 = 3, nesWPA2 = 4 };

// The validity bits of a station and of statistics.
enum : uint32_t {
  WSV_ADDRESS = 0x01,
  WSV_NAME = 0x02,
  WSV_ENCRYPTION = 0x04,
  WSV_FREQUENCY = 0x08,
  WSV_LEVEL = 0x10,
  WSV_QUALITY = 0x20,
  WSV_NOISE = 0x40,
};

struct SWirelessStationEntry {
  uint32_t m_dwValidity = 0;
  struct sockaddr m_Address {};
  int8_t m_cSignalLevel = 0;
  uint8_t m_ucLinkQuality = 0;
  uint8_t m_ucNoiseLevel = 0;
  char m_szNetworkName[33] = {};
  ENetworkEncoding m_eEncoding = nesUndefined;
  uint32_t m_dwNameFlags = 0;
  uint32_t m_dwEncryptionFlags = 0xffffffffu;  // none reported
  long long m_llFrequency = 0;  // Hz, or a channel number below 1000

  SWirelessStationEntry() = default;
  void Reset() { *this = SWirelessStationEntry(); }
  // Address, name and frequency known.
  bool IsComplete() const { return (m_dwValidity & 0x0B) == 0x0B; }
};

struct SWirelessStatistics {
  uint32_t m_dwValidity = 0;
  int8_t m_cSignalLevel = 0;
  uint8_t m_ucLinkQuality = 0;
  uint8_t m_ucNoiseLevel = 0;
  void Reset() { *this = SWirelessStatistics(); }
};

class CWirelessStationsVector : public std::vector<SWirelessStationEntry> {
 public:
  // The first station named exactly szName; -1 when none.
  int FindStation(const char* szName) const;
  // The first open station; -1 when none.
  int FindOpenStation() const;
};

const char* GetNetworkEncodingName(ENetworkEncoding eEncoding);
bool IsWPA(ENetworkEncoding eEncoding);

// The wireless interface names of /proc/net/wireless (under the unit root);
// their count.
int GetWirelessInterfaces(std::vector<std::string>& vNames);
// The names in the file's text (the two header lines skipped, the name
// before each full line's ':', blanks before it dropped; at most 4096 bytes).
int ParseWirelessInterfaces(const char* pText, size_t uLength, std::vector<std::string>& vNames);

// Triggers a scan, waits iWaitMs on evWakeUp (a signal ends the wait), reads
// the results; the number of stations put in the list.
int Scan(const char* szInterface, int iWaitMs, CWinEvent& evWakeUp, CWirelessStationsVector& vStations);
// Walks a scan result in the kernel's packed event layout, appending the
// complete stations; their number.
int ParseScanEvents(const unsigned char* pBuffer, size_t uLength, CWirelessStationsVector& vStations);

bool GetStatistics(const char* szInterface, SWirelessStatistics& stats);
// Joins the network (null name: leaves) with the ESSID flags.
bool SetStation(const char* szInterface, const char* szName, int iFlags);
bool DisconnectStation(const char* szInterface);

// The transmit-power part of a range answer (at most 588 bytes).
struct SRangeTxPower {
  const char* szUnit = "[unknown]";
  std::vector<int> vLevels;
  int iTarget = 0;  // the largest level, 0 when none
};
SRangeTxPower ParseRangeTxPower(const unsigned char* pRange, size_t uLength);
// Raises the transmit power to the highest level offered.
void SetMaxTransmitPower(const char* szInterface);

}  // namespace WIFI

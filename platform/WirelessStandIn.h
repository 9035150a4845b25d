// The wireless stand-in: a radio without hardware that answers the wireless
// extensions' requests the Wi-Fi functions make (name, scan trigger and
// results in the kernel's packed event layout, statistics, network name,
// range and transmit power) from a station model under the unit root,
// <root>/var/lib/vrx-platform/wireless-stations.txt, read anew at every
// request so that a test or a person can change the air while the unit
// runs. One line per item, '#' starts a comment:
//   interface NAME
//   station BSSID SSID-HEX FREQUENCY open|wep|wpa1|wpa2|none LEVEL QUALITY NOISE
//     (FREQUENCY below 1000 is a channel, else Hz; none: no encoding event)
//   txpower CURRENT LEVEL[,LEVEL...]      (dBm)
//   stats LEVEL QUALITY NOISE
// Joins and leaves (SIOCSIWESSID) and transmit-power changes are appended
// to wireless-trace.txt beside the model, one line each.
//
// Lock: m_mtx guards the transmit power set since start; every request
// takes it, so any thread may call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/ThreadSafety.h"

class CWirelessStandIn {
 public:
  static constexpr const char* MODEL_PATH = "/var/lib/vrx-platform/wireless-stations.txt";
  static constexpr const char* TRACE_PATH = "/var/lib/vrx-platform/wireless-trace.txt";

  // The stand-in when the model exists under the unit root, else null.
  static std::unique_ptr<CWirelessStandIn> LoadFromUnitRoot();
  explicit CWirelessStandIn(std::string sModelPath, std::string sTracePath);

  // As ioctl(2) on a datagram socket for the wireless requests; -1 with
  // errno ENODEV for an interface the model does not name, EOPNOTSUPP for
  // a request it does not model, E2BIG (and the length needed) for a scan
  // buffer too small.
  int Ioctl(unsigned long ulRequest, void* pArgument) EXCLUDES(m_mtx);

  // The packed scan events of the model's stations (public for the tests
  // and the fuzz seeds).
  static std::vector<unsigned char> BuildScanEvents(const std::string& sModelText);

 private:
  struct SModel;
  SModel ReadModel() const;
  void Trace(const std::string& sLine) const;

  const std::string m_sModelPath;
  const std::string m_sTracePath;
  mutable CMutualExclusion m_mtx;
  int m_iSetTxPower GUARDED_BY(m_mtx) = -1000;  // none set yet
};

// Reading the newest fix out of a GPS reader's buffer of NMEA 0183
// sentences: position (GGA, or GNS once seen), date and time (RMC),
// satellites in view (GPS and GLONASS GSV) and dilution (GSA). The buffer
// is walked from its end so that only the newest sentence of each kind is
// parsed; nothing is allocated but the note of a rejected fix.
#pragma once

#include <string>
#include <vector>

#include "device/behaviour/BehaviourTypes.h"
#include "records/LocationPacket.h"

namespace nmea {

// Location flags this reader sets beyond the record's own names.
constexpr int LF_TIMESTAMP = 0x04;
constexpr int LF_GPS_SATELLITES = 0x20;
constexpr int LF_GLONASS_SATELLITES = 0x40;

// The decoy fix some receivers give before their first real one.
bool IsBadLocation(double dLatitude, double dLongitude);

// True when the line (without its line end) either has no "*hh" or has one
// that matches the XOR of the characters between "$" and "*".
bool IsChecksumValid(const char* pLine, int iLength);

// A position sentence whose fix was the decoy fix.
struct SRejectedFix {
  double m_dLatitude = 0.0;
  double m_dLongitude = 0.0;
  double m_dHeight = 0.0;
  std::string m_sSentence;
};

// What one buffer gave.
struct SNMEAReading {
  SLocationPacket m_Location;   // flags, position, height, satellites, GPS time
  double m_dDilution = 100.0;
  int m_iSatellites = 0;
  bool m_bPositionSentence = false;
  bool m_bSatellitesCount = false;  // a GPS or GLONASS count was taken
  bool m_bDilution = false;
  bool m_bRepeat = false;           // the GPS time repeats the last one
  bool m_bStatusSet = false;
  EGPSLocationStatus m_eStatus = GLS_UNKNOWN;
  std::vector<SRejectedFix> m_vRejectedFixes;
};

// Reads the buffer (it is not changed) with the context's RMC and GNS
// state, which it updates; uLastGlobalTime is the GPS time of the last
// distributed location. Lines whose checksum is wrong are skipped, and an
// RMC whose status is "V" gives no time.
void ReadNMEABuffer(const char* pBuffer, int iLength, SNMEAContext& context,
                    unsigned int uLastGlobalTime, SNMEAReading& reading);

}  // namespace nmea

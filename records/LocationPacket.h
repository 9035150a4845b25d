// One location fix of a device as the system passes it around (GPS
// processing, binary location packets, location history, events logs), and
// the distance and bearing between two fixes on a local flat-earth
// approximation.
#pragma once

#include <cstdint>

struct SLocationPacket {
  // Bits of m_iFlags: which optional fields are valid.
  enum {
    LPF_HEIGHT = 0x01,
    LPF_SATELLITES = 0x02,
    LPF_POSITION = 0x08,
    LPF_GLOBAL_TIME = 0x10,
  };

  int m_iDeviceID = 0;
  int m_iFlags = 0;
  int m_iSatellitesCount = 0;
  unsigned int m_uGlobalTime = 0;  // seconds: above 86399 a full date, else the time of day
  double m_dLatitude = 0.0;        // degrees, north positive
  double m_dLongitude = 0.0;       // degrees, east positive
  double m_dHeight = 0.0;          // above sea level, as the receiver reports it
  uint64_t m_ullTimeStamp = 0;     // the unit's time stamp of the fix
  int m_iHistoryIndex = -1;        // -1: unset
  int m_iHistoryValue = 0;
};

namespace mu {
// Metres and azimuth (radians, 0 north, growing toward east, -pi..pi) from
// the first fix to the second, on the flat earth around their mean
// latitude; the shorter way round the antimeridian. False, with both
// outputs 0, when a coordinate is not finite.
bool GetDistanceAndAzimuth(SLocationPacket const& from, SLocationPacket const& to,
                           double& dDistance, double& dAzimuth);
// The distance alone (0 for a coordinate that is not finite).
double GetDistance(SLocationPacket const& from, SLocationPacket const& to);
}  // namespace mu

// Distance and bearing between two fixes.
#include "records/LocationPacket.h"

#include <cmath>

#include "core/FunctionState.h"

namespace {
// Treats the ground between two fixes as flat: turns the coordinate differences into metres north
// and east, then takes the hypotenuse and its angle.
const double kMetresPerDegree = 111120.0;  // one minute of arc is one nautical mile
const double kPi = 3.14159265358979323846;
}  // namespace

bool mu::GetDistanceAndAzimuth(SLocationPacket const& from, SLocationPacket const& to,
                               double& dDistance, double& dAzimuth) {
  FUNC_STATE_ENTRY("mu::GDAA");
  dDistance = 0.0;
  dAzimuth = 0.0;
  if (!std::isfinite(from.m_dLatitude) || !std::isfinite(from.m_dLongitude) ||
      !std::isfinite(to.m_dLatitude) || !std::isfinite(to.m_dLongitude)) {
    return false;
  }
  double const dNorth = (to.m_dLatitude - from.m_dLatitude) * kMetresPerDegree;
  // The shorter way: 179.9 to -179.9 is 0.2 degrees east, not 359.8 west.
  double const dDeltaLongitude = std::remainder(to.m_dLongitude - from.m_dLongitude, 360.0);
  // Degrees of longitude shrink with latitude, hence the cosine of the mean: at 60 degrees it is
  // 0.5, so one degree east is 55560 metres.
  double const dEast = dDeltaLongitude * kMetresPerDegree *
                       std::cos((to.m_dLatitude + from.m_dLatitude) * 0.5 * kPi / 180.0);
  dDistance = std::sqrt(dNorth * dNorth + dEast * dEast);
  dAzimuth = std::atan2(dEast, dNorth);
  return true;
}

double mu::GetDistance(SLocationPacket const& from, SLocationPacket const& to) {
  double dDistance = 0.0;
  double dAzimuth = 0.0;
  // The result can be dropped, since the outputs are zeroed before the finite check.
  mu::GetDistanceAndAzimuth(from, to, dDistance, dAzimuth);
  return dDistance;
}

// The feature-to-level table: searched in order, the first row of the
// feature decides.

#include <iterator>

#include "messaging/hub/DeviceFeatureLevels.h"

namespace {

// Maps a device feature to the access level it needs, and a real-time viewer type to its display
// text and to whether it counts as diagnostic. The tables are constant and the functions keep no
// state, so they need no setup or order of calls. Input outside the tables gets a fallback value
// rather than an error.
struct SDeviceFeatureAccessLevel {
  EDeviceFeature m_eFeature;
  EDeviceAccessLevel m_eLevel;
};

const SDeviceFeatureAccessLevel g_DeviceFeatureAccessLevelRequirements[] = {
    {DF_UNDEFINED, DAL_UNDEFINED},
    {DF_WATCH_VIDEO, DAL_PASSIVE},
    {DF_HEAR_AUDIO, DAL_PASSIVE},
    {DF_SET_VIDEO_PARAMETERS, DAL_ACTIVE},
    {DF_SET_AUDIO_PARAMETERS, DAL_ACTIVE},
    {DF_NAMING, DAL_ADMINISTRATIVE},
    {DF_ENABLING, DAL_ADMINISTRATIVE},
    {DF_SET_PORT_VALUES, DAL_ACTIVE},
    {DF_RECORD_VIDEO, DAL_ACTIVE},
    {DF_RECORD_AUDIO, DAL_ACTIVE},
    {DF_RESET_DEVICE, DAL_ADMINISTRATIVE},
    {DF_RESET_VIDEO, DAL_ACTIVE},
    {DF_RESET_AUDIO, DAL_ACTIVE},
    {DF_MOVE_CAMERA, DAL_ACTIVE},
    {DF_ZOOM_CAMERA, DAL_ACTIVE},
    {DF_SAVE_CAMERA_LOCATION, DAL_ACTIVE},
    {DF_RESET_CAMERA_LOCATIONS, DAL_ACTIVE},
    {DF_PLAYBACK, DAL_PASSIVE},
    {DF_MODIFY_RECORDINGS, DAL_ACTIVE},
    {DF_SET_SMS_PARAMETERS, DAL_ADMINISTRATIVE},
    {DF_SET_MISC_PARAMETERS, DAL_ADMINISTRATIVE},
    {DF_BROADCAST_VIDEO, DAL_ACTIVE},
    {DF_BROADCAST_AUDIO, DAL_ACTIVE},
    {DF_VIEW_LOCATION, DAL_LOCATION_AWARE},
    {DF_VIEW_SIGNAL, DAL_AWARE},
    {DF_ADD_EVENTS, DAL_ACTIVE},
    {DF_VIEW_BATTERY_STATUS, DAL_AWARE},
    {DF_VIEW_TIME_ALIVE, DAL_AWARE},
    {DF_VIEW_EVENTS, DAL_PASSIVE},
    {DF_VIEW_LOG, DAL_ADMINISTRATIVE},
    {DF_VIEW_MOTION_SENSING, DAL_ACTIVE},
    {DF_VIEW_FILE_TRANSFERS, DAL_PASSIVE},
};

}  // namespace

EDeviceAccessLevel GetRequiredAccessLevelForDeviceFeature(EDeviceFeature eFeature) {
  for (const SDeviceFeatureAccessLevel& row : g_DeviceFeatureAccessLevelRequirements)
    if (row.m_eFeature == eFeature) return row.m_eLevel;
  // A feature without a row gets the same level as DF_UNDEFINED, so callers cannot tell the two
  // apart; a new feature needs its own row.
  return DAL_UNDEFINED;
}

const wchar_t* GetRealTimeViewerTypeText(ERealTimeViewerType eType) {
  // The position in the array is the enumerator's value, so the two must change together.
  static const wchar_t* const g_RTViewerTypeEnumeration[] = {L"Undefined", L"Video", L"Location",
                                                            L"Angle", L"2D Graph"};
  const int iType = static_cast<int>(eType);
  // Five texts make 0 to 4 the valid range: 4 gives "2D Graph", while 5 or -1 falls back to the
  // first text instead of reading outside the array.
  if (iType < 0 || iType >= static_cast<int>(std::size(g_RTViewerTypeEnumeration)))
    return g_RTViewerTypeEnumeration[0];
  return g_RTViewerTypeEnumeration[iType];
}

bool IsDiagnosticViewerType(ERealTimeViewerType eType) {
  return eType == RTVT_ANGLE || eType == RTVT_2D_GRAPH;
}

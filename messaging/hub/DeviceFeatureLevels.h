// The access level each device feature requires of a monitor.
#pragma once

#include "records/AccessPermissionTables.h"
#include "records/SharedEnumerations.h"

// The level of the feature's row; Undefined (0) for a value no row holds.
EDeviceAccessLevel GetRequiredAccessLevelForDeviceFeature(EDeviceFeature eFeature);

// The kinds of real-time viewer a monitor opens.
enum ERealTimeViewerType {
  RTVT_UNDEFINED = 0,
  RTVT_VIDEO = 1,
  RTVT_LOCATION = 2,
  RTVT_ANGLE = 3,
  RTVT_2D_GRAPH = 4,
};

// The viewer's display text ("Undefined" for a value outside the list).
const wchar_t* GetRealTimeViewerTypeText(ERealTimeViewerType eType);

// The angle and graph viewers show diagnostics rather than media.
bool IsDiagnosticViewerType(ERealTimeViewerType eType);

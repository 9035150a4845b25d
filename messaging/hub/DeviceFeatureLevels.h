// The access level each device feature requires of a monitor.
#pragma once

#include "records/AccessPermissionTables.h"
#include "records/SharedEnumerations.h"

// The level of the feature's row; Undefined (0) for a value no row holds.
EDeviceAccessLevel GetRequiredAccessLevelForDeviceFeature(EDeviceFeature eFeature);

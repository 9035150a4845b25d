// The media services the behaviour reaches: receivers of the rules' media
// input streams come from web/receivers. The pushes to outside servers and
// the recordings' HTTP replies are not in this unit (CNoStreamingFront):
// they start nothing and answer nothing, as without services.
#pragma once

#include "device/behaviour/MediaStreamServices.h"

// The process's one instance; it holds no state, so it outlives every
// device that is given it.
IDeviceMediaServices* GetUnitMediaServices();

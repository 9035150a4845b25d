// IHubBase: what every role of the messaging hub offers the layers above
// it: the hub's logger, its schedulers and the protocol version. The hub
// implements it once; each role header derives from it virtually, so a
// face made of several roles still has one of each.
#pragma once

#include "core/MultipleLoggers.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"

// The protocol version 6.5.0.1, one byte per part, most significant first.
constexpr int VRX_VERSION_NUMBER = 0x06050001;

class IHubBase : public virtual ISticky {
 public:
  static int GetVRXVersionNumber() { return VRX_VERSION_NUMBER; }

  // A referenced copy of the logger (empty when none).
  virtual CStickyPtr<IXMLLogger> GetLogger() = 0;
  // The scheduler of the sending context and the clock it runs on; no
  // reference is taken for the caller.
  virtual IScheduler* GetSendingScheduler() = 0;
  virtual ISchedulerClock* GetSendingSchedulerClock() = 0;
  // The scheduler of the local-storage thread (the main one while there is
  // no separate one); no reference is taken for the caller.
  virtual IScheduler* GetLocalStorageScheduler() = 0;
  // Microseconds since the hub started (0 where none is kept).
  virtual long long GetUpTime() { return 0; }

 protected:
  ~IHubBase() override = default;
};

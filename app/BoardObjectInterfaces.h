// The small interfaces the board's objects are handed instead of the whole
// capture device: what they share (ICommonContext) and the trace of the
// objects the device makes and frees (IBoardObjectsTrace). The sink of the
// external input streams' media (IMediaDataHandler) is the receivers' own,
// in device/behaviour/MediaStreamServices.h.
#pragma once

#include "device/behaviour/MediaStreamServices.h"

class CGpio;
class CHardwareContext;
class IScheduler;

// What the board's objects share: its properties, its pins and the main
// scheduler.
class ICommonContext {
 public:
  virtual CHardwareContext* GetHardwareContext() = 0;
  virtual CGpio* GetGPIO() = 0;
  virtual IScheduler* GetScheduler() = 0;

 protected:
  ~ICommonContext() = default;
};

// Told each board object the device makes and frees, by the name its
// destructor stage gives it; tests record the order.
class IBoardObjectsTrace {
 public:
  virtual void Made(const char* szObject) = 0;
  virtual void Freed(const char* szObject) = 0;

 protected:
  ~IBoardObjectsTrace() = default;
};

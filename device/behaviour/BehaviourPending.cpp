// First forms of the behaviour's operations whose themes are completed by
// later work, grouped by the file (or theme) that completes each. They do
// the least that keeps their callers sound: nothing is changed, sent,
// scheduled or logged, and each answers false, 0 or null.
#include "device/behaviour/CaptureDeviceBehaviorBase.h"


// ---- SMS text commands and reports ----

bool CCaptureDeviceBehaviorBase::SendSMSFile(const std::wstring&, const void*, int) {
  return false;
}

// The parameters-file settings of the streaming front: the element
// "vrx:StreamingFront" holds "vrx:MaxGuestChannels", the number of guest
// monitor channels (RTSP players) served at once; past it a player gets
// 503. Read at start-up and handed to the channels once.
//
// Locks: m_mtx guards the value (the storage reads and writes it from
// whichever thread saves or loads).
#pragma once

#include "app/AppParamsStorage.h"
#include "core/Locks.h"
#include "core/ThreadSafety.h"

class CStreamingSettings final : public IParamsFileSection {
 public:
  static constexpr int kDefaultMaxGuestChannels = 128;

  bool ToXML(CEasyXMLNode& xnParent) override;
  bool FromXML(CEasyXMLNode& xnElement) override;

  int GetMaxGuestChannels() const;

 private:
  mutable CMutualExclusion m_mtx;
  int m_iMaxGuestChannels GUARDED_BY(m_mtx) = kDefaultMaxGuestChannels;
};

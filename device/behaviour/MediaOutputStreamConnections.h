// The connections of the media output streams of the rules (the unit
// pushing its media to outside servers), one row per stream, each held by a
// reference; its own lock.
#pragma once

#include <vector>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "core/TransportInterfaces.h"  // IDisconnectable

class CMediaOutputStreamConnections {
 public:
  CMediaOutputStreamConnections() = default;
  // Disconnects and releases every connection.
  virtual ~CMediaOutputStreamConnections();
  CMediaOutputStreamConnections(const CMediaOutputStreamConnections&) = delete;
  CMediaOutputStreamConnections& operator=(const CMediaOutputStreamConnections&) = delete;

  // The row's connection (referenced; null empties the row).
  bool SetConnection(int iRow, IDisconnectable* pConnection);
  // Disconnects the row's connection; with bRemove the row goes too.
  virtual bool DisconnectStream(int iRow, bool bRemove);
  virtual void Clear();

 private:
  CMutualExclusion m_mtxRows;
  std::vector<IDisconnectable*> m_vRows GUARDED_BY(m_mtxRows);
};

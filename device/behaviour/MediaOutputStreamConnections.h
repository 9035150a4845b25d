// The connections of the media output streams of the rules (the unit
// pushing its media to outside servers), one row per stream in the rules'
// order, each held by a reference; an empty row is a stream without a
// connection. Its own lock; connections are disconnected and released with
// it released.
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

  // Puts the connection (referenced; null empties the row) in an existing
  // row, whose old connection is disconnected and released, or appends it
  // as the row one past the end. False for any other row.
  bool SetConnection(int iRow, IDisconnectable* pConnection);
  // Appends empty rows until the row exists; false for a negative row.
  bool EnsureRow(int iRow);
  // Disconnects and releases the row's connection; with bRemove the row
  // goes too and the later rows move up. False outside the rows.
  virtual bool DisconnectStream(int iRow, bool bRemove);
  // Disconnects and releases every connection and drops every row.
  virtual void Clear();
  int GetRowCount();
  // The row's connection (not referenced; for comparison only), null for an
  // empty row or outside the rows.
  IDisconnectable* PeekConnection(int iRow);

 private:
  CMutualExclusion m_mtxRows;
  std::vector<IDisconnectable*> m_vRows GUARDED_BY(m_mtxRows);
};

// The media output streams' connections, one row per stream of the rules.
#include "device/behaviour/MediaOutputStreamConnections.h"

namespace {

// Ends a connection that left its row.
void DisconnectAndRelease(IDisconnectable* pConnection) {
  if (!pConnection) return;
  // The caller's reference keeps the object alive through Disconnect, so Release has to come
  // second: it may drop the last reference.
  pConnection->Disconnect();
  pConnection->Release();
}

}  // namespace

// Called from a destructor, the virtual Clear resolves to this class's own version, not to an
// override.
CMediaOutputStreamConnections::~CMediaOutputStreamConnections() { Clear(); }

bool CMediaOutputStreamConnections::SetConnection(int iRow, IDisconnectable* pConnection) {
  IDisconnectable* pOld = nullptr;
  {
    CMutexProtection lock(m_mtxRows);
    const int iRows = static_cast<int>(m_vRows.size());
    if (iRow < 0 || iRow > iRows) return false;
    if (iRow == iRows) {
      if (pConnection) pConnection->AddRef();
      m_vRows.push_back(pConnection);
      return true;
    }
    IDisconnectable*& pSlot = m_vRows[static_cast<size_t>(iRow)];
    // Setting the connection a row already holds changes nothing; going on would disconnect the
    // very connection that stays in the row.
    if (pSlot == pConnection) return true;
    if (pConnection) pConnection->AddRef();
    // The row's own reference passes to pOld and is given up after the lock's scope ends.
    pOld = pSlot;
    pSlot = pConnection;
  }
  DisconnectAndRelease(pOld);
  return true;
}

bool CMediaOutputStreamConnections::EnsureRow(int iRow) {
  if (iRow < 0) return false;
  CMutexProtection lock(m_mtxRows);
  // Grows only: with 2 rows, iRow 4 resizes to 5 and leaves rows 2 to 4 null, while iRow 1 changes
  // nothing.
  if (static_cast<int>(m_vRows.size()) <= iRow) m_vRows.resize(static_cast<size_t>(iRow) + 1, nullptr);
  return true;
}

bool CMediaOutputStreamConnections::DisconnectStream(int iRow, bool bRemove) {
  IDisconnectable* pOld = nullptr;
  {
    CMutexProtection lock(m_mtxRows);
    if (iRow < 0 || iRow >= static_cast<int>(m_vRows.size())) return false;
    pOld = m_vRows[static_cast<size_t>(iRow)];
    if (bRemove)
      m_vRows.erase(m_vRows.begin() + iRow);
    else
      m_vRows[static_cast<size_t>(iRow)] = nullptr;
  }
  DisconnectAndRelease(pOld);
  return true;
}

void CMediaOutputStreamConnections::Clear() {
  std::vector<IDisconnectable*> vOld;
  {
    CMutexProtection lock(m_mtxRows);
    // The swap empties the rows under the lock, so a call made while the old connections are being
    // disconnected already finds no rows.
    vOld.swap(m_vRows);
  }
  for (IDisconnectable* pConnection : vOld) DisconnectAndRelease(pConnection);
}

int CMediaOutputStreamConnections::GetRowCount() {
  CMutexProtection lock(m_mtxRows);
  return static_cast<int>(m_vRows.size());
}

// No reference is added, so another thread may release the connection as soon as the lock is left.
IDisconnectable* CMediaOutputStreamConnections::PeekConnection(int iRow) {
  CMutexProtection lock(m_mtxRows);
  if (iRow < 0 || iRow >= static_cast<int>(m_vRows.size())) return nullptr;
  return m_vRows[static_cast<size_t>(iRow)];
}

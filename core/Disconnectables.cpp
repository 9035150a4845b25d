// Sets of disconnectable objects (see Disconnectables.h).
#include "core/Disconnectables.h"

#include "core/FunctionState.h"

// Keeps counted references to objects so that they can be disconnected together. The set passes
// its members and their references to a local vector, which disconnects them all before releasing
// any.
CDisconnectablesVector::~CDisconnectablesVector() { ReleaseAll(); }

void CDisconnectablesVector::DisconnectEverything() {
  FUNC_STATE_ENTRY("DV::DE");
  for (IDisconnectable* pConnection : *this) pConnection->Disconnect();
}

void CDisconnectablesVector::ReleaseAll() {
  for (IDisconnectable* pConnection : *this) pConnection->Release();
  clear();
}

CDisconnectablesSet::~CDisconnectablesSet() { DisconnectEverything(); }

void CDisconnectablesSet::AddConnection(IDisconnectable* pConnection) {
  // The reference is taken only when the insert really added the pointer, which keeps it at one
  // per member.
  if (pConnection && m_setConnections.insert(pConnection).second) pConnection->AddRef();
}

void CDisconnectablesSet::DisconnectEverything() {
  FUNC_STATE_ENTRY("DS::DE");
  CDisconnectablesVector vConnections;
  ToVector(vConnections);
  vConnections.DisconnectEverything();
  vConnections.ReleaseAll();
}

void CDisconnectablesSet::ToVector(CDisconnectablesVector& vConnections) {
  // Reserving first means no push_back reallocates while references are changing hands.
  vConnections.reserve(vConnections.size() + m_setConnections.size());
  for (IDisconnectable* pConnection : m_setConnections) vConnections.push_back(pConnection);
  m_setConnections.clear();
}

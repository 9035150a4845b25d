// The modems set: registration, release and switching every modem at once.
// The modems are called, and released, with the set's lock released: a
// modem manager may register or release itself from within those calls.
#include "device/behaviour/ModemsSet.h"

void CModemsVector::RemoveAll() {
  for (IModem* pModem : *this)
    if (pModem) pModem->Release();
  clear();
}

void CModemsSet::AddModem(IModem* pModem) {
  if (!pModem) return;
  CMutexProtection lock(m_mtxModems);
  if (m_setModems.insert(pModem).second) pModem->AddRef();
}

void CModemsSet::RemoveModem(IModem* pModem) {
  {
    CMutexProtection lock(m_mtxModems);
    if (m_setModems.erase(pModem) == 0) return;
  }
  pModem->Release();
}

int CModemsSet::Enable(bool bEnable) {
  CModemsVector vModems;
  ToVector(vModems);
  for (IModem* pModem : vModems) pModem->EnableModem(bEnable);
  return static_cast<int>(vModems.size());
}

int CModemsSet::EnableGPS(bool bEnable) {
  CModemsVector vModems;
  ToVector(vModems);
  for (IModem* pModem : vModems) pModem->EnableGPS(bEnable);
  return static_cast<int>(vModems.size());
}

void CModemsSet::ToVector(CModemsVector& vModems) {
  CMutexProtection lock(m_mtxModems);
  vModems.reserve(vModems.size() + m_setModems.size());
  for (IModem* pModem : m_setModems) {
    pModem->AddRef();
    vModems.push_back(pModem);
  }
}

void CModemsSet::RemoveAll() {
  CModemsVector vModems;
  {
    CMutexProtection lock(m_mtxModems);
    if (m_setModems.empty()) return;
    // The set's references pass to the vector.
    vModems.assign(m_setModems.begin(), m_setModems.end());
    m_setModems.clear();
  }
  vModems.RemoveAll();
}

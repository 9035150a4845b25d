// First forms of the modems set: it keeps no modem until it is built.
#include "device/behaviour/ModemsSet.h"

void CModemsVector::RemoveAll() {
  for (IModem* pModem : *this)
    if (pModem) pModem->Release();
  clear();
}

void CModemsSet::AddModem(IModem*) {}
void CModemsSet::RemoveModem(IModem*) {}
int CModemsSet::Enable(bool) { return 0; }
int CModemsSet::EnableGPS(bool) { return 0; }
void CModemsSet::ToVector(CModemsVector& vModems) { vModems.RemoveAll(); }
void CModemsSet::RemoveAll() {}

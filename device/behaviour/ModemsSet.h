// The modems the behaviour drives: the interface of a modem manager as the
// behaviour sees it (IModem), the set of registered modems (CModemsSet, its
// own lock) and a referenced copy of it for calling the modems with that
// lock released (CModemsVector).
#pragma once

#include <set>
#include <vector>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"

class IModem : public virtual ISticky {
 public:
  virtual void EnableModem(bool bEnable) = 0;
  virtual void EnableGPS(bool bEnable) = 0;
  virtual void EnableModemDebug(bool bEnable) = 0;
  // Sends the next queued text message, when the modem can.
  virtual bool SendPhoneTextMessage() = 0;

 protected:
  ~IModem() override = default;
};

// Modems each referenced by the vector.
class CModemsVector : public std::vector<IModem*> {
 public:
  CModemsVector() = default;
  ~CModemsVector() { RemoveAll(); }
  CModemsVector(const CModemsVector&) = delete;
  CModemsVector& operator=(const CModemsVector&) = delete;
  // Releases every modem and empties the vector.
  void RemoveAll();
};

class CModemsSet {
 public:
  CModemsSet() = default;
  ~CModemsSet() { RemoveAll(); }
  CModemsSet(const CModemsSet&) = delete;
  CModemsSet& operator=(const CModemsSet&) = delete;

  // A modem added twice is kept, and referenced, once.
  void AddModem(IModem* pModem);
  // Releases the modem when it was in the set.
  void RemoveModem(IModem* pModem);
  // Each modem enabled or disabled, called with the set's lock released; the
  // number of modems.
  int Enable(bool bEnable);
  int EnableGPS(bool bEnable);
  // Appends a referenced copy of the set, in set order: the vector releases
  // each modem again.
  void ToVector(CModemsVector& vModems);
  // Empties the set, then releases the modems.
  void RemoveAll();

 private:
  CMutualExclusion m_mtxModems;
  std::set<IModem*> m_setModems GUARDED_BY(m_mtxModems);  // each referenced
};

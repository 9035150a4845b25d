// The modems the behaviour drives: the interface of a modem manager as the
// behaviour sees it (IModem), the set of registered modems (CModemsSet, its
// own lock) and a referenced copy of it for calling the modems with that
// lock released (CModemsVector).
#pragma once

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

  void AddModem(IModem* pModem);
  void RemoveModem(IModem* pModem);
  // Each modem enabled or disabled; the number of modems.
  int Enable(bool bEnable);
  int EnableGPS(bool bEnable);
  // A referenced copy of the set.
  void ToVector(CModemsVector& vModems);
  void RemoveAll();

 private:
  CMutualExclusion m_mtxModems;
  std::vector<IModem*> m_vModems GUARDED_BY(m_mtxModems);  // each referenced
};

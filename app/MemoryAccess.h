// Access to the board's physical registers, one 32-bit word at a time.
//
// On the board (unit root "/" with /dev/mem present) it maps one 4096-byte
// page of /dev/mem at a time and reuses it while accesses stay in it; on any
// other machine it drives the GPIO register model under the unit's root
// (platform/GpioRegisterModel.h). Tests hand it the backend to use.
//
// One lock covers the mapping and each access, so a caller never reads
// through a page that another thread has just moved. Callers that need
// several accesses to be one step (a read-modify-write) hold their own lock
// around them (CGpio does).
#pragma once

#include <cstdint>
#include <memory>

#include "core/Locks.h"
#include "platform/PhysicalRegisters.h"

class CMemoryAccess final : public IPhysicalRegisters {
 public:
  // Chooses the backend from what exists: /dev/mem on the board, else the
  // register model. When neither opens, reads give 0 and writes are skipped.
  CMemoryAccess();
  // Uses the given backend (null: nothing open).
  explicit CMemoryAccess(std::unique_ptr<IPhysicalRegisters> pBackend);
  ~CMemoryAccess() override;
  CMemoryAccess(const CMemoryAccess&) = delete;
  CMemoryAccess& operator=(const CMemoryAccess&) = delete;

  bool IsOpen() const override { return m_bOpen; }
  // 0 when nothing is open.
  uint32_t ReadDWord(uint32_t dwPhysicalAddress) override EXCLUDES(m_mtxLock);
  // Skipped when nothing is open; on /dev/mem the word is synced at once.
  void WriteDWord(uint32_t dwPhysicalAddress, uint32_t dwValue) override EXCLUDES(m_mtxLock);

 private:
  CMutualExclusion m_mtxLock;  // guards the backend's mapping and its accesses
  std::unique_ptr<IPhysicalRegisters> m_pBackend GUARDED_BY(m_mtxLock);
  const bool m_bOpen;  // the backend's state, fixed when it was opened
};

// /dev/mem of the board, a page mapped at a time. Not locked: CMemoryAccess
// holds its lock around every call.
class CDevMemRegisters final : public IPhysicalRegisters {
 public:
  // Opens the device for reading and writing with synchronous writes; on
  // failure it logs and stays closed.
  explicit CDevMemRegisters(const char* szDevicePath);
  ~CDevMemRegisters() override;
  CDevMemRegisters(const CDevMemRegisters&) = delete;
  CDevMemRegisters& operator=(const CDevMemRegisters&) = delete;

  bool IsOpen() const override { return m_bOpened; }
  uint32_t ReadDWord(uint32_t dwPhysicalAddress) override;
  void WriteDWord(uint32_t dwPhysicalAddress, uint32_t dwValue) override;
  // The address of the word in the mapped page (mapping its page when it is
  // another one); null when closed or the map fails. Valid until the next
  // call that maps another page.
  volatile uint32_t* GetVirtualAddress(uint32_t dwPhysicalAddress);

 private:
  bool m_bOpened = false;
  int m_fdMemory = -1;
  uint32_t m_dwMappedPage = 0;
  void* m_pMappedPage = nullptr;
};

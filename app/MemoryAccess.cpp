// Physical register access: the backend choice, the lock, and /dev/mem.
#include "app/MemoryAccess.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "platform/GpioRegisterModel.h"

namespace {

// mmap takes only page-aligned offsets, so an address is split with this mask into a page start
// and a byte offset inside the page.
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kPageMask = kPageSize - 1;

// The real device only on the board itself: with any other root the unit
// must not touch the host's memory.
std::unique_ptr<IPhysicalRegisters> OpenRegisters() {
  if (mu::GetUnitRoot().empty() && mu::FileExists("/dev/mem"))
    return std::make_unique<CDevMemRegisters>("/dev/mem");
  return std::make_unique<CGpioRegisterModel>(CGpioRegisterModel::DefaultModelPath(),
                                              CGpioRegisterModel::DefaultTracePath());
}

}  // namespace

CMemoryAccess::CMemoryAccess() : CMemoryAccess(OpenRegisters()) {}

// m_bOpen has to look at m_pBackend, because pBackend is already empty after the move. This works
// because the class declares m_pBackend before m_bOpen, and members are initialised in that order.
CMemoryAccess::CMemoryAccess(std::unique_ptr<IPhysicalRegisters> pBackend)
    : m_pBackend(std::move(pBackend)), m_bOpen(m_pBackend && m_pBackend->IsOpen()) {}

CMemoryAccess::~CMemoryAccess() = default;

uint32_t CMemoryAccess::ReadDWord(uint32_t dwPhysicalAddress) {
  FUNC_STATE_ENTRY("MA::RDW");
  FUNC_STATE_PARAM(dwPhysicalAddress);
  CMutexProtection lock(m_mtxLock);
  // Only a missing backend is caught here; one that exists but is closed answers for itself, as
  // CDevMemRegisters does with 0.
  return m_pBackend ? m_pBackend->ReadDWord(dwPhysicalAddress) : 0;
}

void CMemoryAccess::WriteDWord(uint32_t dwPhysicalAddress, uint32_t dwValue) {
  FUNC_STATE_ENTRY("MA::WDW");
  FUNC_STATE_PARAM(dwPhysicalAddress);
  CMutexProtection lock(m_mtxLock);
  if (m_pBackend) m_pBackend->WriteDWord(dwPhysicalAddress, dwValue);
}

// ---- /dev/mem -------------------------------------------------------------------------------

CDevMemRegisters::CDevMemRegisters(const char* szDevicePath) {
  m_fdMemory = open(szDevicePath, O_RDWR | O_SYNC | O_CLOEXEC);
  if (m_fdMemory < 0) {
    // errno is copied first, since the logging call may overwrite it.
    int iError = errno;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to open /dev/mem: %d %s", iError,
                    strerror(iError));
    return;
  }
  m_bOpened = true;
}

CDevMemRegisters::~CDevMemRegisters() {
  // Closing the descriptor does not remove a mapping, so the page is unmapped separately.
  if (m_pMappedPage) munmap(m_pMappedPage, kPageSize);
  if (m_fdMemory >= 0) close(m_fdMemory);
}

volatile uint32_t* CDevMemRegisters::GetVirtualAddress(uint32_t dwPhysicalAddress) {
  FUNC_STATE_ENTRY("MA::GVA");
  FUNC_STATE_PARAM(dwPhysicalAddress);
  if (!m_bOpened) return nullptr;
  // For example 0x01C67010 gives page 0x01C67000 here and offset 0x010 in the return below.
  const uint32_t dwPage = dwPhysicalAddress & ~kPageMask;
  // The pointer is tested as well as the number: m_dwMappedPage starts at 0, so an access to page
  // 0 would otherwise pass for already mapped.
  if (!m_pMappedPage || dwPage != m_dwMappedPage) {
    if (m_pMappedPage) munmap(m_pMappedPage, kPageSize);
    // Cleared before the new mmap, so that after a failed map neither the next call nor the
    // destructor touches the page just unmapped.
    m_pMappedPage = nullptr;
    void* pMap = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fdMemory, static_cast<off_t>(dwPage));
    if (pMap == MAP_FAILED) {
      int iError = errno;
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to map physical address %#lX: %d %s",
                      static_cast<unsigned long>(dwPage), iError, strerror(iError));
      return nullptr;
    }
    m_pMappedPage = pMap;
    m_dwMappedPage = dwPage;
  }
  // The offset counts bytes, so it is added to a byte pointer before the cast; on a uint32_t
  // pointer it would move four times too far.
  return reinterpret_cast<volatile uint32_t*>(static_cast<unsigned char*>(m_pMappedPage) +
                                              (dwPhysicalAddress & kPageMask));
}

uint32_t CDevMemRegisters::ReadDWord(uint32_t dwPhysicalAddress) {
  volatile uint32_t* pWord = GetVirtualAddress(dwPhysicalAddress);
  // A failed mapping reads as 0, which the caller cannot tell from a register that holds 0.
  return pWord ? *pWord : 0;
}

void CDevMemRegisters::WriteDWord(uint32_t dwPhysicalAddress, uint32_t dwValue) {
  volatile uint32_t* pWord = GetVirtualAddress(dwPhysicalAddress);
  if (!pWord) return;
  *pWord = dwValue;
  // msync wants a page-aligned address, so it gets the page start and not pWord. It works on whole
  // pages, so a length of 4 covers the word wherever it lies in the page.
  msync(m_pMappedPage, sizeof(uint32_t), MS_SYNC);
}

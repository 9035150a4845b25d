// The kernel's calls on a board device node as every access layer here makes
// them (the node's board path mapped onto the unit root, close-on-exec, calls
// retried when a signal interrupts them), and the start-up choice between the
// kernel's node and a stand-in that tests may replace.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace plat {

// Whether the board path ("/dev/video0") exists under the unit root.
bool UnitNodeExists(const char* szDevicePath);
// open() of the board path under the unit root, always close-on-exec; -1
// with errno (EINVAL for a null path).
int OpenUnitNode(const char* szDevicePath, int iFlags);
// ioctl(), read() and write() retried on EINTR.
int IoctlRetrying(int iFd, unsigned long ulRequest, void* pArgument);
ssize_t ReadRetrying(int iFd, void* pBuffer, size_t uCount);
ssize_t WriteRetrying(int iFd, const void* pData, size_t uCount);

// An access chosen once, at its first use (the devices do not come and go
// while the unit runs); a test's own access takes its place while set.
template <typename TAccess>
class CAccessChoice {
 public:
  using PFN_CHOOSE = TAccess* (*)();
  explicit CAccessChoice(PFN_CHOOSE pfnChoose) : m_pfnChoose(pfnChoose) {}

  // Never null when the choice function never returns null.
  TAccess* Get() {
    if (TAccess* pTest = m_pTest.load(std::memory_order_acquire)) return pTest;
    std::call_once(m_once, [this] { m_pChosen = m_pfnChoose(); });
    return m_pChosen;
  }
  // Null gives the start-up choice back.
  void SetForTesting(TAccess* pAccess) { m_pTest.store(pAccess, std::memory_order_release); }

 private:
  PFN_CHOOSE m_pfnChoose;
  std::once_flag m_once;
  TAccess* m_pChosen = nullptr;  // written once under m_once
  std::atomic<TAccess*> m_pTest{nullptr};
};

}  // namespace plat

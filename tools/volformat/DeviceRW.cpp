// Positioned reads and writes on a device descriptor (see DeviceRW.h).
#include "tools/volformat/DeviceRW.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/FunctionState.h"

// Moves whole blocks between memory and a device descriptor at absolute offsets. Both transfers
// add the base offset, position the descriptor through Seek() and then loop until the full size is
// done, or log and return false. The position belongs to the descriptor and is set in a separate
// step, so two transfers on one descriptor must not overlap in time.
bool CDeviceRW::Seek(unsigned long long ullOffset) {
  if (lseek(m_iFileDescriptor, static_cast<off_t>(ullOffset), SEEK_SET) != static_cast<off_t>(ullOffset)) {
    const int iError = errno;
    LogTextMessageF(m_pLogger, IBaseLogger::Error, "Failed to seek to offset 0x%llX: %d %s", ullOffset,
                    iError, strerror(iError));
    return false;
  }
  return true;
}

bool CDeviceRW::WriteBlock(unsigned long long ullPosition, unsigned int uiSize, void const* pData) {
  FUNC_STATE_ENTRY("DevWrite");
  const unsigned long long ullOffset = m_ullBaseOffset + ullPosition;
  if (!Seek(ullOffset)) return false;
  const char* p = static_cast<const char*>(pData);
  unsigned int uiDone = 0;
  while (uiDone < uiSize) {
    // The write itself advances the file position, so a short one continues without another seek.
    // With a size of 0 the loop is skipped and only the seek decides the result.
    const ssize_t iCount = write(m_iFileDescriptor, p + uiDone, uiSize - uiDone);
    if (iCount < 0 && errno == EINTR) continue;
    if (iCount <= 0) {
      // Nothing written: the device has no room at this offset.
      const int iError = iCount < 0 ? errno : ENOSPC;
      LogTextMessageF(m_pLogger, IBaseLogger::Error,
                      "Failed to write block at offset 0x%llX size %d: %d %s", ullOffset,
                      static_cast<int>(uiSize), iError, strerror(iError));
      return false;
    }
    uiDone += static_cast<unsigned int>(iCount);
  }
  return true;
}

bool CDeviceRW::ReadBlock(unsigned long long ullPosition, unsigned int uiSize, void* pData) {
  FUNC_STATE_ENTRY("DevRead");
  const unsigned long long ullOffset = m_ullBaseOffset + ullPosition;
  if (!Seek(ullOffset)) return false;
  char* p = static_cast<char*>(pData);
  unsigned int uiDone = 0;
  while (uiDone < uiSize) {
    // Here too the position follows the bytes read. On failure the start of pData may already be
    // overwritten, so the caller must not use the buffer after false.
    const ssize_t iCount = read(m_iFileDescriptor, p + uiDone, uiSize - uiDone);
    if (iCount < 0 && errno == EINTR) continue;
    if (iCount <= 0) {
      // Nothing read: the device ends before the block does.
      const int iError = iCount < 0 ? errno : EIO;
      LogTextMessageF(m_pLogger, IBaseLogger::Error,
                      "Failed to read block at offset 0x%llX size %d: %d %s", ullOffset,
                      static_cast<int>(uiSize), iError, strerror(iError));
      return false;
    }
    uiDone += static_cast<unsigned int>(iCount);
  }
  return true;
}

// Files made anew for programming (see ProgramFiles.h).
#include "control/updates/ProgramFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace upg {

int CreateFileAnew(const std::string& sPath) {
  // O_EXCL refuses anything that appeared between the unlink and the open.
  if (unlink(sPath.c_str()) != 0 && errno != ENOENT) return -1;
  const int fd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) (void)fchmod(fd, 0600);
  return fd;
}

bool WriteWhole(int fd, const void* pData, int iLength) {
  const char* p = static_cast<const char*>(pData);
  for (int iDone = 0; iDone < iLength;) {
    const ssize_t n = write(fd, p + iDone, static_cast<size_t>(iLength - iDone));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    iDone += static_cast<int>(n);
  }
  return true;
}

}  // namespace upg

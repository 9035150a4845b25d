// Whole-file replacement with a fixed mode (see ProtectedFile.h).
#include "core/ProtectedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace mu {

bool WriteFileWithMode(const std::string& sPath, const std::string& sText, mode_t mode) {
  const std::string sTemporary = sPath + ".new";
  const int fd = open(sTemporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The umask may have narrowed the mode; an old file beside keeps its own.
  bool bDone = fchmod(fd, mode) == 0;
  size_t uiDone = 0;
  while (bDone && uiDone < sText.size()) {
    const ssize_t n = write(fd, sText.data() + uiDone, sText.size() - uiDone);
    if (n <= 0) bDone = false;
    else uiDone += static_cast<size_t>(n);
  }
  bDone = bDone && fsync(fd) == 0;
  bDone = close(fd) == 0 && bDone;
  if (bDone) bDone = rename(sTemporary.c_str(), sPath.c_str()) == 0;
  if (!bDone) unlink(sTemporary.c_str());
  return bDone;
}

}  // namespace mu

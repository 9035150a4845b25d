// The kernel log's descriptor, or its FIFO stand-in (see KernelLogSource.h).
#include "platform/KernelLogSource.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/FunctionState.h"
#include "core/UnitPaths.h"

namespace plat {

std::string KernelLogPath() { return mu::UnitPath(std::string("/proc/kmsg")); }

int OpenUnitKernelLog() {
  FUNC_STATE_ENTRY("KLS::Open");
  const std::string sPath = KernelLogPath();
  if (mu::GetUnitRoot().empty()) return open(sPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

  // A regular file would read as end of file for ever, and a device is not
  // ours to open: only a FIFO serves.
  struct stat st = {};
  if (lstat(sPath.c_str(), &st) == 0) {
    if (!S_ISFIFO(st.st_mode)) {
      errno = ENODEV;
      return -1;
    }
  } else {
    if (errno != ENOENT) return -1;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(sPath).parent_path(), ec);
    // Someone may make it at the same time; whatever is there is checked below.
    if (mkfifo(sPath.c_str(), 0600) != 0 && errno != EEXIST) return -1;
  }
  const int fd = open(sPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    errno = ENODEV;
    return -1;
  }
  return fd;
}

}  // namespace plat

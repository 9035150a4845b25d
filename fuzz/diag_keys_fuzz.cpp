// Feeds arbitrary keystrokes to the diagnostic console's line editor: any
// mix of printable bytes, backspaces, control bytes and line feeds keeps the
// line within its 199 characters and runs each finished line as a command.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fcntl.h>

#include "tools/diagconsole/DiagConsole.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const int s_fdNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int fd = memfd_create("keys", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, pData, nSize) == static_cast<ssize_t>(nSize) && lseek(fd, 0, SEEK_SET) == 0) {
    diagconsole::CDiagConsole console(s_fdNull, s_fdNull);
    while (console.ReadUserInput(fd)) {
    }
  }
  close(fd);
  return 0;
}

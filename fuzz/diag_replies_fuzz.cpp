// Feeds arbitrary reply streams to the diagnostic console's reply reader:
// headers of any command and length (up to and past the dropped size), data
// cut short, NUL bytes, wrap offsets anywhere. Every reply is read, printed
// or dropped without reading outside its buffer; the end of the stream ends
// the reading.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fcntl.h>

#include "tools/diagconsole/DiagConsole.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const int s_fdNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int fd = memfd_create("replies", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, pData, nSize) == static_cast<ssize_t>(nSize) && lseek(fd, 0, SEEK_SET) == 0) {
    diagconsole::CDiagConsole console(s_fdNull, s_fdNull);
    while (console.ReadVRXInput(fd)) {
    }
    console.ListDiagnosticInformation();
  }
  close(fd);
  return 0;
}

// Feeds arbitrary text as the unit's parameters reply and lists the
// diagnostic types it names: any document, well-formed or not, gives one of
// the console's answers and nothing else.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fcntl.h>

#include "control/carrier/CarrierHeader.h"
#include "tools/diagconsole/DiagConsole.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const int s_fdNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nSize > 1 << 20) return 0;
  const int fd = memfd_create("parameters", MFD_CLOEXEC);
  if (fd < 0) return 0;
  control::SUSBCB header;
  header.m_uiCommand = control::CarrierParameters;
  header.m_uiLength = static_cast<uint32_t>(nSize);
  unsigned char acHeader[control::kCarrierHeaderSize];
  control::EncodeCarrierHeader(header, acHeader);
  if (write(fd, acHeader, sizeof(acHeader)) == static_cast<ssize_t>(sizeof(acHeader)) &&
      write(fd, pData, nSize) == static_cast<ssize_t>(nSize) && lseek(fd, 0, SEEK_SET) == 0) {
    diagconsole::CDiagConsole console(s_fdNull, s_fdNull);
    if (console.ReadVRXInput(fd)) console.ListDiagnosticInformation();
  }
  close(fd);
  return 0;
}

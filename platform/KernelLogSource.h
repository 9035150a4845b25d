// The kernel's log as one descriptor that the main loop polls.
//
// On the board (unit root "/") it is /proc/kmsg, read-only. On any other
// machine the stand-in is a FIFO at <root>/proc/kmsg, made when absent, into
// which a person or a test writes kernel lines ("<4>usb 1-1: ..."). The FIFO
// is opened for reading and writing, so the descriptor is a writer of its
// own: a writer that closes never leaves it at end of file, which poll would
// report readable for ever.
//
// Both are opened non-blocking: another reader of the kernel log may take
// the lines between the poll and the read, and the main thread must not sit
// in read() until the kernel writes again. No threads, no locks.
#pragma once

#include <string>

namespace plat {

// The kernel log of the unit: "/proc/kmsg" under the unit root.
std::string KernelLogPath();

// Opens the unit's kernel log as above; the descriptor (close-on-exec), or
// -1 with errno set. Under a root other than "/" a path that exists and is
// not a FIFO is refused (ENODEV) and left as it is.
int OpenUnitKernelLog();

}  // namespace plat

// The gadgetfs files of the USB device controller (the device file and the
// endpoint files under /dev/gadget), as the gadget uses them: open, one read
// or write per transfer, the gadgetfs ioctls, poll.
//
// On the board a path is the kernel's file. Where the path is a UNIX socket
// (a machine without a device controller), the file is a SOCK_SEQPACKET
// connection to a host model (scripts/usb_host_model.py) and every call is a
// message:
//   unit -> host  'W' data            a write (a zero-length one included);
//                                     a long one comes as 'w' pieces, then 'W'
//                 'R' u32 length      a zero-length read: an acknowledge or a stall
//                 'I' u32 request     an ioctl without argument
//   host -> unit  'A' i32 result      the answer to each of the above: a count,
//                                     an ioctl's result, or minus an errno
//                 'D' data            a transfer the host sends (events on the
//                                     device file, bulk OUT data), read in order;
//                                     a long one comes as 'd' pieces, then 'D'
// Messages stay below 60 KiB plus the kind byte.
// Integers are little-endian. The host pushes 'D' only between answers, yet
// one that meets a pending call is kept for the next read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace gadgetfs {

// One open gadgetfs file; used by one thread at a time (the gadget serialises).
class IGadgetFile {
 public:
  virtual ~IGadgetFile() = default;
  // Waits up to iMilliseconds (0: no wait) for input; 1 readable, 0 not,
  // -1 on a poll failure (errno). A hang-up counts as readable: the read
  // then tells the end.
  virtual int WaitReadable(int iMilliseconds) = 0;
  // One read: the count (0 at the end of the file), or -1 with errno. A
  // zero-length read is a transfer of its own (status stage or stall).
  virtual ssize_t Read(void* pBuffer, size_t nSize) = 0;
  // One write: the count or -1 with errno.
  virtual ssize_t Write(const void* pData, size_t nSize) = 0;
  // An ioctl without argument (GADGETFS_FIFO_STATUS, _FIFO_FLUSH,
  // _CLEAR_HALT): its result or -1 with errno.
  virtual int Ioctl(unsigned long ulRequest) = 0;
};

// Opens sPath read-write: the kernel's file, or the host model's connection
// when sPath is a UNIX socket. Null with errno set on failure.
std::unique_ptr<IGadgetFile> OpenGadgetFile(const std::string& sPath);

}  // namespace gadgetfs

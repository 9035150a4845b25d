// The QMI driver's per-service file of a modem ("/dev/qcqmi" + instance), as
// the QMI modem manager opens it: the device opened read-write, then bound to
// a new client of one QMI service. After that each read gives one SDU the
// modem sent to that client and each write sends one SDU; the driver adds and
// strips the QMUX header.
//
// On the board the path is the driver's character device and the binding is
// its ioctl 0x8BE1 with the service number. Where the path is a UNIX socket
// (a machine without the driver), the file is a SOCK_SEQPACKET connection to
// a modem model (scripts/qmi_sim.py): the first datagram the unit sends is
// the service number (one byte) and stands for the ioctl; the model answers
// it with one byte, 0 for bound or an errno; then each datagram is one SDU
// either way. The descriptor is the same kind of thing to its user in both
// cases (poll, read, write, close).
#pragma once

#include <string>

namespace qmidrv {

// The driver's "get service file" request.
constexpr unsigned long kGetServiceFileIoctl = 0x8BE1;

// Which step of OpenServiceFile failed.
enum EOpenStep : int {
  OS_NONE = 0,
  OS_OPEN = 1,  // the device could not be opened (or the model reached)
  OS_BIND = 2,  // the service could not be bound
};

// The open, bound descriptor (close-on-exec), or -1 with errno set and
// eFailed telling the step.
int OpenServiceFile(const std::string& sPath, int iService, EOpenStep& eFailed);

// One SDU written to the file: the count or -1 with errno. A model whose
// socket has gone gives EPIPE, never a SIGPIPE.
long WriteSDU(int fd, const void* pData, unsigned long nSize);

}  // namespace qmidrv

// The QMI driver's service file or its model's socket (see QMIDriverFile.h).
#include "platform/QMIDriverFile.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qmidrv {

namespace {

// close may set errno itself, while the callers report their failure through errno, so the earlier
// value is put back.
void CloseKeepingErrno(int fd) {
  const int iError = errno;
  close(fd);
  errno = iError;
}

int OpenModelSocket(const std::string& sPath, int iService, EOpenStep& eFailed) {
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  // A path filling all of sun_path is refused too, which leaves room for the terminating zero that
  // the zeroed struct supplies.
  if (sPath.size() >= sizeof sa.sun_path) {
    eFailed = OS_OPEN;
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(sa.sun_path, sPath.c_str(), sPath.size());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    eFailed = OS_OPEN;
    if (fd >= 0) CloseKeepingErrno(fd);
    return -1;
  }
  const unsigned char cService = static_cast<unsigned char>(iService);
  unsigned char cAnswer = 0;
  ssize_t nAnswer = -1;
  if (send(fd, &cService, 1, MSG_NOSIGNAL) == 1) {
    do {
      nAnswer = recv(fd, &cAnswer, 1, 0);
    } while (nAnswer < 0 && errno == EINTR);
  }
  // Three ways to fail: a nonzero answer byte is itself the errno, an empty read means the peer
  // closed and becomes ECONNRESET, and -1 keeps the errno of send or recv.
  if (nAnswer != 1 || cAnswer != 0) {
    eFailed = OS_BIND;
    if (nAnswer == 1) errno = cAnswer;
    else if (nAnswer == 0) errno = ECONNRESET;
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int OpenServiceFile(const std::string& sPath, int iService, EOpenStep& eFailed) {
  eFailed = OS_NONE;
  struct stat st = {};
  // A failing stat is not reported: open below then decides and sets errno.
  if (stat(sPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return OpenModelSocket(sPath, iService, eFailed);
  const int fd = open(sPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    eFailed = OS_OPEN;
    return -1;
  }
  if (ioctl(fd, kGetServiceFileIoctl, static_cast<unsigned long>(iService)) != 0) {
    eFailed = OS_BIND;
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

long WriteSDU(int fd, const void* pData, unsigned long nSize) {
  ssize_t n = -1;
  do {
    n = send(fd, pData, nSize, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // send works on sockets only, so ENOTSOCK marks a descriptor of the driver's device and the SDU
  // goes out by write. Other errors return here.
  if (n >= 0 || errno != ENOTSOCK) return static_cast<long>(n);
  do {
    n = write(fd, pData, nSize);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

}  // namespace qmidrv

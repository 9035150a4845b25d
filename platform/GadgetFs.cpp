// The gadgetfs files: the kernel's, or messages to the host model (see
// GadgetFs.h).
#include "platform/GadgetFs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// Larger than any transfer the control protocol makes (16 MiB records come
// in 1 MiB pieces); a longer host transfer counts as a fault.
constexpr size_t kMaxMessage = 4u << 20;
// One message stays well below a socket's default send buffer.
constexpr size_t kPiece = 60u << 10;

// Returns 1 when a read will not block, 0 on timeout and -1 on failure. Hang-up and error count as
// readable, so that the caller goes on to read and learns of them there.
int WaitFd(int fd, int iMilliseconds) {
  struct pollfd pfd = {fd, POLLIN, 0};
  int iResult;
  do {
    iResult = poll(&pfd, 1, iMilliseconds);
  } while (iResult < 0 && errno == EINTR);
  if (iResult < 0) return -1;
  return iResult > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

// Hands each call straight to the kernel, with its result and errno unchanged, and owns the
// descriptor. Interrupted reads and writes are not repeated here; only the wait is.
class CKernelGadgetFile : public gadgetfs::IGadgetFile {
 public:
  explicit CKernelGadgetFile(int fd) : m_fd(fd) {}
  ~CKernelGadgetFile() override { close(m_fd); }
  int WaitReadable(int iMilliseconds) override { return WaitFd(m_fd, iMilliseconds); }
  ssize_t Read(void* pBuffer, size_t nSize) override { return read(m_fd, pBuffer, nSize); }
  ssize_t Write(const void* pData, size_t nSize) override { return write(m_fd, pData, nSize); }
  int Ioctl(unsigned long ulRequest) override { return ioctl(m_fd, ulRequest); }

 private:
  int m_fd;
};

void PutLE32(uint8_t* p, uint32_t v) {
  // Lowest byte first, whatever the machine's byte order: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
int32_t GetLE32(const uint8_t* p) {
  uint32_t v = 0;
  // Built up unsigned from the highest byte down, then cast, so negative answers survive: FB FF FF
  // FF gives -5.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<int32_t>(v);
}

// Turns file calls into messages on a packet socket, the first byte of each telling its kind.
// Zero-length reads, writes and ioctls go out and wait for an 'A' answer; host data comes in
// unasked as 'd' pieces closed by a 'D'. Data that arrives during such a wait is queued for a
// later Read. There is no lock, so calls must not overlap.
class CModelGadgetFile : public gadgetfs::IGadgetFile {
 public:
  explicit CModelGadgetFile(int fd) : m_fd(fd) {}
  ~CModelGadgetFile() override { close(m_fd); }

  int WaitReadable(int iMilliseconds) override {
    // Queued data has already left the socket, so poll would not report it. The end counts as
    // readable because Read then returns 0 at once.
    if (!m_dqData.empty() || m_bEnd) return 1;
    return WaitFd(m_fd, iMilliseconds);
  }

  ssize_t Read(void* pBuffer, size_t nSize) override {
    // A zero-length read moves no data but must still reach the host, so it goes out as a call
    // instead of being served from the queue.
    if (nSize == 0) {
      const uint8_t abCall[5] = {'R', 0, 0, 0, 0};
      return Call(abCall, sizeof abCall);
    }
    // One message may be only a piece of a transfer, so this repeats until a whole one is queued.
    while (m_dqData.empty()) {
      if (m_bEnd) return 0;
      if (!Receive()) return -1;
    }
    std::vector<uint8_t>& rFront = m_dqData.front();
    // A read never joins two transfers: 100 bytes read with a 64-byte buffer come as 64 and then
    // 36.
    const size_t nTaken = std::min(nSize, rFront.size() - m_nFrontOffset);
    memcpy(pBuffer, rFront.data() + m_nFrontOffset, nTaken);
    m_nFrontOffset += nTaken;
    if (m_nFrontOffset == rFront.size()) {
      m_dqData.pop_front();
      m_nFrontOffset = 0;
    }
    return static_cast<ssize_t>(nTaken);
  }

  ssize_t Write(const void* pData, size_t nSize) override {
    // A long transfer goes in pieces ('w'); the last one ('W') is answered.
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    std::vector<uint8_t> vbCall;
    // A write of 150000 bytes goes out as two pieces of 61440 and a last one of 27120. An empty
    // write skips the loop and still sends a 'W'.
    while (nSize > kPiece) {
      vbCall.assign(1, 'w');
      vbCall.insert(vbCall.end(), p, p + kPiece);
      if (!SendAll(vbCall.data(), vbCall.size())) return -1;
      p += kPiece;
      nSize -= kPiece;
    }
    vbCall.assign(1, 'W');
    if (nSize) vbCall.insert(vbCall.end(), p, p + nSize);
    const ssize_t iResult = Call(vbCall.data(), vbCall.size());
    // The answer covers only the last piece, so the bytes sent before it are added: 122880 + 27120
    // = 150000.
    return iResult < 0 ? -1 : static_cast<ssize_t>(p - static_cast<const uint8_t*>(pData)) + iResult;
  }

  int Ioctl(unsigned long ulRequest) override {
    uint8_t abCall[5] = {'I'};
    PutLE32(abCall + 1, static_cast<uint32_t>(ulRequest));
    return static_cast<int>(Call(abCall, sizeof abCall));
  }

 private:
  // Sends one call and waits for its answer; data pushed meanwhile is kept.
  ssize_t Call(const uint8_t* pCall, size_t nSize) {
    if (m_bEnd) {
      errno = ESHUTDOWN;
      return -1;
    }
    if (!SendAll(pCall, nSize)) return -1;
    // Drops an answer left from earlier. Clearing after the send loses nothing, since a new answer
    // stays in the socket until Receive takes it.
    m_bHaveAnswer = false;
    while (!m_bHaveAnswer) {
      if (m_bEnd) {
        errno = ESHUTDOWN;
        return -1;
      }
      if (!Receive()) return -1;
    }
    // A negative answer is a negated errno: -5 sets errno to 5 and returns -1.
    if (m_iAnswer < 0) {
      errno = -m_iAnswer;
      return -1;
    }
    return m_iAnswer;
  }

  bool SendAll(const uint8_t* pMessage, size_t nSize) {
    ssize_t iSent;
    do {
      // A packet socket sends a message whole or not at all, so no partial count needs handling.
      // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
      iSent = send(m_fd, pMessage, nSize, MSG_NOSIGNAL);
    } while (iSent < 0 && errno == EINTR);
    return iSent >= 0;
  }

  // Takes one host message; false with errno on a failure.
  bool Receive() {
    m_vbIn.resize(kPiece + 64);
    ssize_t iGot;
    do {
      // MSG_TRUNC makes recv return the message's real length even when it was cut, which is how
      // the test below notices one that is too long.
      iGot = recv(m_fd, m_vbIn.data(), m_vbIn.size(), MSG_TRUNC);
    } while (iGot < 0 && errno == EINTR);
    if (iGot < 0) return false;
    if (iGot == 0) {
      // The end is not a failure, so callers must check m_bEnd after a true result. It is never
      // reset, but data queued before it can still be read.
      m_bEnd = true;
      return true;
    }
    if (static_cast<size_t>(iGot) > m_vbIn.size()) {
      errno = EMSGSIZE;
      return false;
    }
    if (m_vbIn[0] == 'd' || m_vbIn[0] == 'D') {
      if (m_vbPartial.size() + static_cast<size_t>(iGot) > kMaxMessage) {
        errno = EMSGSIZE;
        return false;
      }
      m_vbPartial.insert(m_vbPartial.end(), m_vbIn.begin() + 1, m_vbIn.begin() + iGot);
      // An empty transfer is not queued, because Read would return 0 for it, which means the end.
      if (m_vbIn[0] == 'D' && !m_vbPartial.empty()) m_dqData.push_back(std::move(m_vbPartial));
      if (m_vbIn[0] == 'D') m_vbPartial.clear();
      return true;
    }
    if (m_vbIn[0] == 'A' && iGot == 5) {
      m_iAnswer = GetLE32(m_vbIn.data() + 1);
      m_bHaveAnswer = true;
      return true;
    }
    errno = EPROTO;
    return false;
  }

  int m_fd;
  bool m_bEnd = false;
  bool m_bHaveAnswer = false;
  int32_t m_iAnswer = 0;
  std::deque<std::vector<uint8_t>> m_dqData;
  size_t m_nFrontOffset = 0;
  std::vector<uint8_t> m_vbPartial;  // the pieces of a transfer not yet ended
  std::vector<uint8_t> m_vbIn;
};

}  // namespace

namespace gadgetfs {

std::unique_ptr<IGadgetFile> OpenGadgetFile(const std::string& sPath) {
  struct stat st = {};
  if (stat(sPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // A path as long as the field is refused too, which leaves room for the closing zero.
    if (sPath.size() >= sizeof sa.sun_path) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    memcpy(sa.sun_path, sPath.c_str(), sPath.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
      // Kept because close may overwrite the errno that the caller is to see.
      const int iError = errno;
      close(fd);
      errno = iError;
      return nullptr;
    }
    return std::make_unique<CModelGadgetFile>(fd);
  }
  const int fd = open(sPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<CKernelGadgetFile>(fd);
}

}  // namespace gadgetfs

// The Bluetooth socket seam: the kernel's sockets, or the controller model's
// UNIX sockets (see BluetoothSockets.h).
#include "platform/BluetoothSockets.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <endian.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/UnitPaths.h"

namespace btsock {

namespace {

// Gives the Bluetooth code one set of socket calls with two back ends: the kernel's Bluetooth
// sockets, and a controller model reached through UNIX sockets in a folder. OpenBluetoothSockets
// picks the model when that folder exists and the kernel otherwise. The kernel classes mostly pass
// calls on, converting addresses to the kernel's layouts; the model classes imitate them, with
// channel and PSM numbers carried in socket file names, peer addresses sent as the first bytes of
// a connection, and ioctls sent as small messages. Failures are reported in the kernel's way, by a
// negative result or null with errno set, so callers need not know which back end they have.
struct SHCIAddress {
  uint16_t wFamily;
  uint16_t wDevice;
  uint16_t wChannel;
};

// Passed to bind and accept4 as raw memory, so the order and widths of the fields are part of the
// kernel's interface. The channel is a single byte.
struct SKernelRFCommAddress {
  uint16_t wFamily;
  uint8_t abAddress[6];
  uint8_t bChannel;
};

// PSM and CID are little-endian here whatever the host's byte order, unlike the family. The fields
// take 13 bytes and alignment pads them to the 14 that the assertion checks.
struct SKernelL2CAPAddress {
  uint16_t wFamily;
  uint16_t wPSM;
  uint8_t abAddress[6];
  uint16_t wCID;
  uint8_t bAddressType;
};
static_assert(sizeof(SKernelL2CAPAddress) == 14, "the kernel's layout");

// The kernel's L2CAP options (socket level 6, option 1).
struct SKernelL2CAPOptions {
  uint16_t wOutgoingMTU;
  uint16_t wIncomingMTU;
  uint16_t wFlushTimeout;
  uint8_t bMode;
  uint8_t bFCS;
  uint8_t bMaxTransmit;
  uint16_t wTransmitWindow;
};
constexpr int kL2CAPLevel = 6;
constexpr int kL2CAPOptions = 1;

// Builds the value byte by byte, so it works on unaligned buffers and on a host of either byte
// order: 03 0C gives 0x0C03.
uint16_t ReadLE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t ReadLE32(const unsigned char* p) {
  // Each byte is widened to unsigned before the shift; a plain int would be shifted into its sign
  // bit when the top byte is 0x80 or more.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// ---- The kernel ----------------------------------------------------------------------------

class CKernelHCISocket final : public IHCISocket {
 public:
  explicit CKernelHCISocket(int iSocket) : m_iSocket(iSocket) {}
  ~CKernelHCISocket() override { ::close(m_iSocket); }
  int GetDescriptor() const override { return m_iSocket; }
  int Bind(int iDevice) override {
    SHCIAddress addr{static_cast<uint16_t>(kFamily), static_cast<uint16_t>(iDevice), 0};
    return ::bind(m_iSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  }
  int IoctlPointer(unsigned long ulRequest, void* pArgument) override { return ::ioctl(m_iSocket, ulRequest, pArgument); }
  int IoctlValue(unsigned long ulRequest, unsigned long ulValue) override { return ::ioctl(m_iSocket, ulRequest, ulValue); }
  int GetFilter(unsigned char abFilter[kFilterSize]) override {
    socklen_t len = kFilterSize;
    return ::getsockopt(m_iSocket, kFilterLevel, kFilterOption, abFilter, &len);
  }
  int SetFilter(const unsigned char abFilter[kFilterSize]) override {
    return ::setsockopt(m_iSocket, kFilterLevel, kFilterOption, abFilter, kFilterSize);
  }
  ssize_t Read(void* pBuffer, size_t nSize) override { return ::read(m_iSocket, pBuffer, nSize); }
  ssize_t WriteV(const struct iovec* pPieces, int iCount) override { return ::writev(m_iSocket, pPieces, iCount); }

 private:
  const int m_iSocket;
};

class CKernelSockets final : public IBluetoothSockets {
 public:
  std::unique_ptr<IHCISocket> OpenHCI() override {
    const int fd = ::socket(kFamily, SOCK_RAW | SOCK_CLOEXEC, kProtocolHCI);
    if (fd < 0) return nullptr;
    return std::unique_ptr<IHCISocket>(new CKernelHCISocket(fd));
  }
  int OpenRFComm() override { return ::socket(kFamily, SOCK_STREAM | SOCK_CLOEXEC, kProtocolRFComm); }
  int BindRFComm(int iSocket, const uint8_t abAddress[6], int iChannel) override {
    SKernelRFCommAddress addr{};
    addr.wFamily = static_cast<uint16_t>(kFamily);
    std::memcpy(addr.abAddress, abAddress, 6);
    addr.bChannel = static_cast<uint8_t>(iChannel);
    return ::bind(iSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  }
  int Listen(int iSocket, int iBacklog) override { return ::listen(iSocket, iBacklog); }
  // The peer is filled in only on success; after a failed accept it keeps what the caller had in
  // it. The returned descriptor belongs to the caller.
  int AcceptRFComm(int iListener, SRFCommAddress& peer) override {
    SKernelRFCommAddress addr{};
    socklen_t len = sizeof(addr);
    const int fd = ::accept4(iListener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    std::memcpy(peer.abAddress, addr.abAddress, 6);
    peer.bChannel = addr.bChannel;
    return fd;
  }
  int OpenL2CAP() override { return ::socket(kFamily, SOCK_SEQPACKET | SOCK_CLOEXEC, kProtocolL2CAP); }
  int BindL2CAP(int iSocket, const SL2CAPAddress& address) override {
    SKernelL2CAPAddress addr{};
    addr.wFamily = static_cast<uint16_t>(kFamily);
    // The caller's numbers are in host order and AcceptL2CAP converts them back with le16toh, so
    // the swap stays inside this class.
    addr.wPSM = htole16(address.wPSM);
    std::memcpy(addr.abAddress, address.abAddress, 6);
    addr.wCID = htole16(address.wCID);
    addr.bAddressType = address.bAddressType;
    return ::bind(iSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  }
  int AcceptL2CAP(int iListener, SL2CAPAddress& peer) override {
    SKernelL2CAPAddress addr{};
    socklen_t len = sizeof(addr);
    const int fd = ::accept4(iListener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    peer.wPSM = le16toh(addr.wPSM);
    peer.wCID = le16toh(addr.wCID);
    std::memcpy(peer.abAddress, addr.abAddress, 6);
    peer.bAddressType = addr.bAddressType;
    return fd;
  }
  // The MTU is written only when the option could be read; on failure iMTU is left alone.
  int GetL2CAPOutgoingMTU(int iSocket, int& iMTU) override {
    SKernelL2CAPOptions options{};
    socklen_t len = sizeof(options);
    if (::getsockopt(iSocket, kL2CAPLevel, kL2CAPOptions, &options, &len) != 0) return -1;
    iMTU = options.wOutgoingMTU;
    return 0;
  }
};

// ---- The controller model -------------------------------------------------------------------

bool FillUnixAddress(const std::string& sPath, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, because the zeroed rest of the array must
  // leave at least one terminating zero.
  if (sPath.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, sPath.c_str(), sPath.size());
  return true;
}

// Returns a connected descriptor that the caller owns, or -1 with errno set. The socket type is
// SOCK_SEQPACKET, so one send arrives as one message and a recv never joins two of them.
int ConnectModel(const std::string& sPath) {
  sockaddr_un addr;
  if (!FillUnixAddress(sPath, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved before the close, which may change errno. A missing socket file gives ENOENT and a
    // file with nobody listening gives ECONNREFUSED; both are turned into the error for an
    // unsupported address family.
    const int iError = errno;
    ::close(fd);
    // No model means no Bluetooth here, as the kernel would say.
    errno = (iError == ENOENT || iError == ECONNREFUSED) ? EAFNOSUPPORT : iError;
    return -1;
  }
  return fd;
}

// How many argument bytes an ioctl carries each way.
size_t ArgumentSize(unsigned long ulRequest) {
  switch (ulRequest) {
    case kGetDeviceList: return sizeof(SDeviceListRequest);
    case kGetDeviceInfo: return sizeof(SDeviceInfo);
    case kSetScan:
    case kSetLinkMode: return sizeof(SDeviceRequest);
    default: return 0;
  }
}

// Stands in for a raw HCI socket over one connection to the model, which it owns. Bind and packets
// use that connection, while ioctls open their own. The filter is kept here and applied in Read,
// since a UNIX socket knows nothing of HCI packets.
class CModelHCISocket final : public IHCISocket {
 public:
  CModelHCISocket(const std::string& sFolder, int iSocket) : m_sFolder(sFolder), m_iSocket(iSocket) {}
  ~CModelHCISocket() override { ::close(m_iSocket); }
  int GetDescriptor() const override { return m_iSocket; }
  int Bind(int iDevice) override {
    // The letter B, then the device number with the low byte first: device 258 is sent as 42 02 01
    // in hex.
    const unsigned char ab[3] = {'B', static_cast<unsigned char>(iDevice & 0xFF), static_cast<unsigned char>((iDevice >> 8) & 0xFF)};
    if (::send(m_iSocket, ab, sizeof(ab), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(ab))) return -1;
    unsigned char abAnswer[8];
    // The model answers a bind with the kernel's result.
    const ssize_t n = ::recv(m_iSocket, abAnswer, sizeof(abAnswer), 0);
    if (n != 8) {
      errno = n < 0 ? errno : EPROTO;
      return -1;
    }
    // The answer is two little-endian words, the result and an errno value. The errno counts only
    // when the result is not 0.
    const int iResult = static_cast<int32_t>(ReadLE32(abAnswer));
    if (iResult != 0) errno = static_cast<int>(ReadLE32(abAnswer + 4));
    return iResult;
  }
  int IoctlPointer(unsigned long ulRequest, void* pArgument) override {
    return Call(ulRequest, static_cast<unsigned char*>(pArgument), ArgumentSize(ulRequest), 0);
  }
  int IoctlValue(unsigned long ulRequest, unsigned long ulValue) override {
    return Call(ulRequest, nullptr, 0, static_cast<uint32_t>(ulValue));
  }
  int GetFilter(unsigned char abFilter[kFilterSize]) override {
    std::memcpy(abFilter, m_abFilter, kFilterSize);
    return 0;
  }
  int SetFilter(const unsigned char abFilter[kFilterSize]) override {
    std::memcpy(m_abFilter, abFilter, kFilterSize);
    return 0;
  }
  ssize_t Read(void* pBuffer, size_t nSize) override {
    // The first recv blocks or not as the descriptor is set. If its packet is filtered out, later
    // ones are read with MSG_DONTWAIT, so a caller woken by poll gets -1 with EAGAIN instead of
    // hanging when nothing wanted is queued.
    int iFlags = 0;
    for (;;) {
      const ssize_t n = ::recv(m_iSocket, pBuffer, nSize, iFlags);
      if (n <= 0) return n;
      if (PassesFilter(m_abFilter, static_cast<const unsigned char*>(pBuffer), static_cast<size_t>(n))) return n;
      // Filtered out: what was readable is gone, so do not block for more.
      iFlags = MSG_DONTWAIT;
    }
  }
  ssize_t WriteV(const struct iovec* pPieces, int iCount) override {
    // The pieces go out as one message, so a header and its payload in separate buffers reach the
    // model as one packet. MSG_NOSIGNAL turns a vanished model into an EPIPE error instead of a
    // SIGPIPE.
    msghdr msg{};
    msg.msg_iov = const_cast<struct iovec*>(pPieces);
    msg.msg_iovlen = static_cast<size_t>(iCount);
    return ::sendmsg(m_iSocket, &msg, MSG_NOSIGNAL);
  }

 private:
  // One ioctl on its own connection: u32 request, u32 value, argument in;
  // i32 result, i32 errno, argument out.
  int Call(unsigned long ulRequest, unsigned char* pArgument, size_t nSize, uint32_t dwValue) {
    // A separate connection keeps the answer from mixing with HCI packets waiting on m_iSocket.
    const int fd = ConnectModel(m_sFolder + "/ctl");
    if (fd < 0) return -1;
    unsigned char abRequest[8 + 256];
    const uint32_t dwRequest = static_cast<uint32_t>(ulRequest);
    for (int i = 0; i < 4; ++i) {
      abRequest[i] = static_cast<unsigned char>(dwRequest >> (8 * i));
      abRequest[4 + i] = static_cast<unsigned char>(dwValue >> (8 * i));
    }
    if (nSize) std::memcpy(abRequest + 8, pArgument, nSize);
    int iResult = -1;
    // Remains the error when an answer arrives with the wrong length, a case in which no system
    // call sets errno.
    int iError = EPROTO;
    if (::send(fd, abRequest, 8 + nSize, MSG_NOSIGNAL) == static_cast<ssize_t>(8 + nSize)) {
      unsigned char abAnswer[8 + 256];
      const ssize_t n = ::recv(fd, abAnswer, sizeof(abAnswer), 0);
      // The answer must carry exactly as many argument bytes as were sent. Otherwise the caller's
      // argument is left untouched and the result stays -1.
      if (n == static_cast<ssize_t>(8 + nSize)) {
        iResult = static_cast<int32_t>(ReadLE32(abAnswer));
        iError = static_cast<int>(ReadLE32(abAnswer + 4));
        if (nSize) std::memcpy(pArgument, abAnswer + 8, nSize);
      } else if (n < 0) {
        iError = errno;
      }
    } else {
      iError = errno;
    }
    ::close(fd);
    // Set after the close so that the close cannot overwrite it.
    if (iResult != 0) errno = iError;
    return iResult;
  }

  const std::string m_sFolder;
  const int m_iSocket;
  unsigned char m_abFilter[kFilterSize] = {};
};

class CModelSockets final : public IBluetoothSockets {
 public:
  explicit CModelSockets(const std::string& sFolder) : m_sFolder(sFolder) {}
  std::unique_ptr<IHCISocket> OpenHCI() override {
    const int fd = ConnectModel(m_sFolder + "/hci");
    if (fd < 0) return nullptr;
    return std::unique_ptr<IHCISocket>(new CModelHCISocket(m_sFolder, fd));
  }
  int OpenRFComm() override { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  // The local address is ignored, as the model has one name per channel: channel 3 becomes
  // rfcomm-3 in the folder.
  int BindRFComm(int iSocket, const uint8_t*, int iChannel) override {
    sockaddr_un addr;
    const std::string sPath = m_sFolder + "/rfcomm-" + std::to_string(iChannel);
    if (!FillUnixAddress(sPath, addr)) return -1;
    struct stat st;
    // A socket left by an earlier run, as the kernel forgets a closed one.
    if (::lstat(sPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)::unlink(sPath.c_str());
    return ::bind(iSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  }
  int Listen(int iSocket, int iBacklog) override { return ::listen(iSocket, iBacklog); }
  int AcceptRFComm(int iListener, SRFCommAddress& peer) override {
    const int fd = ::accept4(iListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    // The client's address comes first; a client that does not send it in
    // time is refused rather than holding the caller's thread.
    size_t nHave = 0;
    // A stream may deliver the six address bytes in pieces, for example four and then two. Each
    // recv asks only for what is missing, so data the client sends right after its address stays
    // queued for the caller.
    while (nHave < sizeof(peer.abAddress)) {
      pollfd pfd{fd, POLLIN, 0};
      const int iReady = ::poll(&pfd, 1, 1000);
      if (iReady < 0 && errno == EINTR) continue;
      const ssize_t n = iReady > 0 ? ::recv(fd, peer.abAddress + nHave, sizeof(peer.abAddress) - nHave, MSG_DONTWAIT) : -1;
      if (n <= 0) {
        // Readiness is only a hint: if the recv then finds nothing or is interrupted, the loop
        // waits again instead of refusing the client.
        if (n < 0 && (errno == EINTR || errno == EAGAIN) && iReady > 0) continue;
        ::close(fd);
        errno = iReady == 0 ? ETIMEDOUT : (n == 0 ? ECONNABORTED : errno);
        return -1;
      }
      nHave += static_cast<size_t>(n);
    }
    // An accepted RFCOMM peer is on the server's channel, named in its path.
    sockaddr_un local{};
    socklen_t len = sizeof(local);
    peer.bChannel = 0;
    if (::getsockname(iListener, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      // The last dash is the one before the number, since the folder's own name can contain
      // dashes. A path ending in rfcomm-3 gives channel 3; with no dash or no local name the
      // channel stays 0.
      const char* szDash = std::strrchr(local.sun_path, '-');
      if (szDash) peer.bChannel = static_cast<uint8_t>(std::atoi(szDash + 1));
    }
    return fd;
  }
  int OpenL2CAP() override { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0); }
  int BindL2CAP(int iSocket, const SL2CAPAddress& address) override {
    sockaddr_un addr;
    // A PSM that is not 0 wins over the CID: PSM 25 gives l2cap-psm-25, while PSM 0 with CID 4
    // gives l2cap-cid-4. AcceptL2CAP reads these names back, so the two must change together.
    const std::string sPath = m_sFolder + (address.wPSM ? "/l2cap-psm-" + std::to_string(address.wPSM)
                                                        : "/l2cap-cid-" + std::to_string(address.wCID));
    if (!FillUnixAddress(sPath, addr)) return -1;
    struct stat st;
    if (::lstat(sPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)::unlink(sPath.c_str());
    return ::bind(iSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  }
  int AcceptL2CAP(int iListener, SL2CAPAddress& peer) override {
    const int fd = ::accept4(iListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    // The peer's address is the first message; one that does not come in
    // time is refused rather than holding the caller's thread.
    pollfd pfd{fd, POLLIN, 0};
    int iReady;
    // Only an interrupted wait is repeated, and each repeat allows a full second again. Any other
    // poll failure goes on to the refusal below with its errno intact.
    do {
      iReady = ::poll(&pfd, 1, 1000);
    } while (iReady < 0 && errno == EINTR);
    // Unlike on the RFCOMM stream, one recv is enough: a SOCK_SEQPACKET message arrives whole, so
    // fewer than six bytes means a malformed greeting and not a partial one.
    const ssize_t n = iReady > 0 ? ::recv(fd, peer.abAddress, sizeof(peer.abAddress), MSG_DONTWAIT) : -1;
    if (n != static_cast<ssize_t>(sizeof(peer.abAddress))) {
      // Worked out before the close so that errno still belongs to poll or recv. Silence gives
      // ETIMEDOUT, and a hang-up or a short message gives ECONNABORTED.
      const int iError = iReady == 0 ? ETIMEDOUT : (n < 0 ? errno : ECONNABORTED);
      ::close(fd);
      errno = iError;
      return -1;
    }
    sockaddr_un local{};
    socklen_t len = sizeof(local);
    if (::getsockname(iListener, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      const char* szDash = std::strrchr(local.sun_path, '-');
      const uint16_t wNumber = szDash ? static_cast<uint16_t>(std::atoi(szDash + 1)) : 0;
      // The listener's path tells both the kind of channel and its number. l2cap-cid-4 gives CID
      // 4, PSM 0 and address type 1; l2cap-psm-25 gives PSM 25, CID 0 and type 0. If getsockname
      // fails, these three fields keep the caller's values.
      const bool bFixed = std::strstr(local.sun_path, "/l2cap-cid-") != nullptr;
      peer.wPSM = bFixed ? 0 : wNumber;
      peer.wCID = bFixed ? wNumber : 0;
      peer.bAddressType = bFixed ? 1 : 0;
    }
    return fd;
  }
  // The model negotiates no MTU, so the answer is a constant and the socket is not looked at.
  int GetL2CAPOutgoingMTU(int, int& iMTU) override {
    iMTU = kDefaultL2CAPMTU;
    return 0;
  }

 private:
  const std::string m_sFolder;
};

}  // namespace

// Decides whether a packet gets through an HCI filter: bytes 0 to 3 are a mask of packet types, 4
// to 11 a mask of events, and 12 and 13 an opcode, with 0 for no opcode check. A filter of zeros
// passes nothing, so a model socket delivers no packets before SetFilter is called.
bool PassesFilter(const unsigned char abFilter[kFilterSize], const unsigned char* pPacket, size_t nSize) {
  if (nSize < 1) return false;
  const unsigned iType = pPacket[0] & 31u;
  if (!(ReadLE32(abFilter) & (1u << iType))) return false;
  // Packets other than events (type 0x04) are judged by the type mask alone.
  if (pPacket[0] != 0x04) return true;
  if (nSize < 2) return false;
  const unsigned iEvent = pPacket[1] & 63u;
  // The 64 event bits lie in two words. Event 0x0E is bit 14 of the word at offset 4; event 0x3E,
  // 62 in decimal, is bit 30 of the word at offset 8.
  if (!(ReadLE32(abFilter + 4 + 4 * (iEvent / 32)) & (1u << (iEvent % 32)))) return false;
  const uint16_t wOpcode = ReadLE16(abFilter + 12);
  if (!wOpcode) return true;
  // The event's parameters follow the code and the length byte.
  if (iEvent == 0x0E) return nSize >= 6 && ReadLE16(pPacket + 4) == wOpcode;
  if (iEvent == 0x0F) return nSize >= 7 && ReadLE16(pPacket + 5) == wOpcode;
  return true;
}

std::string ModelFolder() { return mu::UnitPath(std::string("/run/bluetooth-model")); }

std::unique_ptr<IBluetoothSockets> OpenBluetoothSockets() {
  const std::string sFolder = ModelFolder();
  struct stat st;
  // Only the folder is tested, not whether a model is running in it. With the folder present but
  // no model listening, OpenHCI returns null with EAFNOSUPPORT and does not fall back to the
  // kernel.
  if (::stat(sFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unique_ptr<IBluetoothSockets>(new CModelSockets(sFolder));
  return std::unique_ptr<IBluetoothSockets>(new CKernelSockets());
}

}  // namespace btsock

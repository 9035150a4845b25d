// The kernel's Bluetooth sockets as the unit's Bluetooth host uses them: raw
// HCI sockets (bind to an adapter, the HCI filter, the adapter ioctls, one
// packet a read or gathered write) and RFCOMM stream servers.
//
// On the board every call is the kernel's (address family 31). Where the
// unit's root holds the controller model's folder (ModelFolder(), a machine
// without Bluetooth), the sockets are UNIX sockets in that folder, spoken to
// by scripts/bt_controller_model.py:
//   hci          SOCK_SEQPACKET; one H4 packet a message both ways. A bind
//                is the message 'B' u16 adapter, answered with i32 result
//                and i32 errno; the model then sends that adapter's events. The 16-byte filter is applied here as
//                the kernel applies it.
//   ctl          SOCK_SEQPACKET; one connection an ioctl: u32 request and
//                the argument bytes in, i32 result, i32 errno and the
//                argument bytes back.
//   rfcomm-N     SOCK_STREAM listener of RFCOMM channel N; a client's first
//                6 bytes are its address (lowest byte first).
//   l2cap-psm-N  SOCK_SEQPACKET listener of L2CAP PSM N (BR/EDR), and
//   l2cap-cid-N  of the LE fixed channel N; a client's first message is its
//                address (6 bytes, lowest byte first), then one L2CAP SDU a
//                message both ways.
// Integers are little-endian. The descriptors are real ones in both cases:
// poll, read, write, FIONREAD and shutdown work on them as they are.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>

namespace btsock {

constexpr int kFamily = 31;
constexpr int kProtocolHCI = 1;
constexpr int kProtocolRFComm = 3;
constexpr int kProtocolL2CAP = 0;
// The outgoing MTU an L2CAP channel has when nothing else was agreed.
constexpr int kDefaultL2CAPMTU = 672;
constexpr int kFilterLevel = 0;
constexpr int kFilterOption = 2;
constexpr int kFilterSize = 16;

constexpr unsigned long kDeviceUp = 0x400448C9UL;
constexpr unsigned long kDeviceDown = 0x400448CAUL;
constexpr unsigned long kGetDeviceList = 0x800448D2UL;
constexpr unsigned long kGetDeviceInfo = 0x800448D3UL;
constexpr unsigned long kSetScan = 0x400448DDUL;
constexpr unsigned long kSetLinkMode = 0x400448E2UL;

constexpr int kMaxDevices = 16;

// {adapter id, option}: the link mode and scan requests, a device list entry.
struct SDeviceRequest {
  uint16_t wDevice;
  uint32_t dwOption;
};

struct SDeviceListRequest {
  uint16_t wCount;
  SDeviceRequest aRequests[kMaxDevices];
};

struct SDeviceStatistics {
  uint32_t adwCounts[10];
};

// The kernel's device information record.
struct SDeviceInfo {
  uint16_t wDevice;
  char szName[8];
  uint8_t abAddress[6];  // lowest byte first
  uint32_t dwFlags;
  uint8_t bType;
  uint8_t abFeatures[8];
  uint32_t dwPacketTypes;
  uint32_t dwLinkPolicy;
  uint32_t dwLinkMode;
  uint16_t wAclMtu;
  uint16_t wAclPackets;
  uint16_t wScoMtu;
  uint16_t wScoPackets;
  SDeviceStatistics stats;
};
static_assert(sizeof(SDeviceInfo) == 92, "the kernel's layout");
static_assert(sizeof(SDeviceListRequest) == 132, "the kernel's layout");

// An accepted RFCOMM peer.
struct SRFCommAddress {
  uint8_t abAddress[6];  // lowest byte first
  uint8_t bChannel;
};

// One raw HCI socket; one thread at a time.
// An L2CAP socket address: a PSM (BR/EDR) or a fixed channel (LE).
struct SL2CAPAddress {
  uint16_t wPSM = 0;
  uint16_t wCID = 0;
  uint8_t abAddress[6] = {};  // lowest byte first
  uint8_t bAddressType = 0;   // 0 BR/EDR, 1 LE public
};

class IHCISocket {
 public:
  virtual ~IHCISocket() = default;
  // The descriptor to poll.
  virtual int GetDescriptor() const = 0;
  // 0, or -1 with errno.
  virtual int Bind(int iDevice) = 0;
  // The adapter ioctls with a pointer argument (list, information, link
  // mode, scan) and those with a value (up, down): the result, errno set.
  virtual int IoctlPointer(unsigned long ulRequest, void* pArgument) = 0;
  virtual int IoctlValue(unsigned long ulRequest, unsigned long ulValue) = 0;
  virtual int GetFilter(unsigned char abFilter[kFilterSize]) = 0;
  virtual int SetFilter(const unsigned char abFilter[kFilterSize]) = 0;
  // One packet (that passed the filter), or -1 with errno.
  virtual ssize_t Read(void* pBuffer, size_t nSize) = 0;
  // One packet from the pieces, or -1 with errno.
  virtual ssize_t WriteV(const struct iovec* pPieces, int iCount) = 0;
};

class IBluetoothSockets {
 public:
  virtual ~IBluetoothSockets() = default;
  // A raw HCI socket, or null with errno.
  virtual std::unique_ptr<IHCISocket> OpenHCI() = 0;
  // An RFCOMM stream socket, or -1 with errno.
  virtual int OpenRFComm() = 0;
  // Binds to the adapter address and channel: 0, or -1 with errno.
  virtual int BindRFComm(int iSocket, const uint8_t abAddress[6], int iChannel) = 0;
  virtual int Listen(int iSocket, int iBacklog) = 0;
  // An accepted connection (close-on-exec), or -1 with errno.
  virtual int AcceptRFComm(int iListener, SRFCommAddress& peer) = 0;
  // An L2CAP sequential-packet socket, or -1 with errno.
  virtual int OpenL2CAP() = 0;
  virtual int BindL2CAP(int iSocket, const SL2CAPAddress& address) = 0;
  // An accepted channel (close-on-exec) and its peer, or -1 with errno.
  virtual int AcceptL2CAP(int iListener, SL2CAPAddress& peer) = 0;
  // The channel's outgoing MTU (the L2CAP options): 0, or -1 with errno.
  virtual int GetL2CAPOutgoingMTU(int iSocket, int& iMTU) = 0;
};

// The folder of the controller model under the unit's root.
std::string ModelFolder();
// The model's sockets when ModelFolder() exists, else the kernel's.
std::unique_ptr<IBluetoothSockets> OpenBluetoothSockets();

// Whether the kernel would hand an HCI packet (H4 type byte first) to a
// socket with this filter.
bool PassesFilter(const unsigned char abFilter[kFilterSize], const unsigned char* pPacket, size_t nSize);

}  // namespace btsock

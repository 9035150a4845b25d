// One adapter's HCI commands and events (see BTLocalDevice.h).
#include "control/bluetooth/BTLocalDevice.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "control/bluetooth/BTHostControl.h"
#include "control/bluetooth/BTLog.h"
#include "core/FunctionState.h"

namespace BT {

namespace {

// Sends HCI commands to one adapter over a bound socket and waits for their answers, and also
// decodes events that arrive unasked. Setters and readers go through SendRequest, which narrows
// the socket's filter, sends, waits for the Command Complete of the same opcode and restores the
// filter. Answers and unasked events are read into the same member buffer, so return parameters
// must be used before the next read. Open comes first; without a socket, requests give a negative
// result. Events that need a reply are answered with SendCommand alone, whose outcome arrives as a
// later event.
constexpr uint16_t kSetEventMaskOp = 0x0C01;
constexpr uint16_t kDeleteStoredKeysOp = 0x0C12;
constexpr uint16_t kSetLocalNameOp = 0x0C13;
constexpr uint16_t kSetClassOp = 0x0C24;
constexpr uint16_t kSetInquiryModeOp = 0x0C45;
constexpr uint16_t kSetEIROp = 0x0C52;
constexpr uint16_t kSimplePairingOp = 0x0C56;
constexpr uint16_t kTransmitPowerOp = 0x0C58;
constexpr uint16_t kLEHostSupportedOp = 0x0C6D;
constexpr uint16_t kLinkPolicyOp = 0x080F;
constexpr uint16_t kLocalVersionOp = 0x1001;
constexpr uint16_t kLocalFeaturesOp = 0x1003;
constexpr uint16_t kLETransmitPowerOp = 0x2007;
constexpr uint16_t kLEAdvertisingDataOp = 0x2008;
constexpr uint16_t kLEScanResponseOp = 0x2009;
constexpr uint16_t kLEAdvertiseOp = 0x200A;
constexpr uint16_t kLinkKeyNegativeReplyOp = 0x040C;
constexpr uint16_t kIOCapabilityReplyOp = 0x042B;
constexpr uint16_t kUserConfirmationReplyOp = 0x042C;
constexpr int kLocalNameSize = 248;

// Addresses are held least significant byte first and printed the other way round: 66 55 44 33 22
// 11 becomes 11:22:33:44:55:66. The text takes 18 bytes with its terminator. Used as a temporary,
// it lives until the end of the Log call.
struct SAddressText {
  char sz[24];
  explicit SAddressText(const unsigned char* p) {
    std::snprintf(sz, sizeof(sz), "%02X:%02X:%02X:%02X:%02X:%02X", p[5], p[4], p[3], p[2], p[1], p[0]);
  }
};

}  // namespace

bool CLocalDevice::Open(int iDevice) {
  FUNC_STATE_ENTRY("BTLD::O");
  // The new socket stays local until it is bound, so a failed Open leaves the device as it was.
  std::unique_ptr<btsock::IHCISocket> pSocket = m_Sockets.OpenHCI();
  if (!pSocket) {
    const int iError = errno;
    Log("Failed to open bluetooth socket (%d): (%d) %s", -1, iError, std::strerror(iError));
    return false;
  }
  const int iResult = pSocket->Bind(iDevice);
  if (iResult < 0) {
    const int iError = errno;
    Log("Failed to bind bluetooth socket to device %d (%d): (%d) %s", iDevice, iResult, iError, std::strerror(iError));
    return false;
  }
  m_pSocket = std::move(pSocket);
  m_iDevice = iDevice;
  return true;
}

void CLocalDevice::Close() {
  m_pSocket.reset();
  m_iDevice = -1;
}

int CLocalDevice::GetFilter(CBTLocalDeviceFilter& filter) {
  if (!m_pSocket) return -1;
  unsigned char ab[btsock::kFilterSize];
  const int iResult = m_pSocket->GetFilter(ab);
  // The caller's filter changes only on success, and the scoped filter relies on the result to
  // know whether it has something to restore.
  if (iResult == 0) filter.FromBytes(ab);
  return iResult;
}

int CLocalDevice::SetFilter(const CBTLocalDeviceFilter& filter) {
  if (!m_pSocket) return -1;
  unsigned char ab[btsock::kFilterSize];
  filter.ToBytes(ab);
  return m_pSocket->SetFilter(ab);
}

int CLocalDevice::SendCommand(uint16_t wOpcode, int iLength, const void* pParameters) {
  FUNC_STATE_ENTRY("BTLD::SC");
  if (!m_pSocket) return -EBADF;
  // The packet type for a command, the opcode low byte first, then a single length byte, so
  // iLength must lie in 0 to 255. Setting the local name gives 01 13 0C F8, with F8 for its 248
  // parameter bytes.
  unsigned char abHeader[4] = {0x01, static_cast<unsigned char>(wOpcode & 0xFF), static_cast<unsigned char>(wOpcode >> 8),
                               static_cast<unsigned char>(iLength)};
  // Header and parameters go out in one write because the socket takes each write as a whole
  // packet; two separate writes would be two broken ones.
  struct iovec aPieces[2];
  aPieces[0].iov_base = abHeader;
  aPieces[0].iov_len = sizeof(abHeader);
  int iPieces = 1;
  if (iLength > 0) {
    aPieces[1].iov_base = const_cast<void*>(pParameters);
    aPieces[1].iov_len = static_cast<size_t>(iLength);
    iPieces = 2;
  }
  for (;;) {
    if (m_pSocket->WriteV(aPieces, iPieces) >= 0) return 0;
    // Neither error means that anything was sent, so the same complete packet is tried again.
    if (errno == EAGAIN || errno == EINTR) continue;
    const int iError = errno;
    Log("Failed to send BT HCI command opcode 0x%04X (%d): (%d) %s", wOpcode, -1, iError, std::strerror(iError));
    // The negative errno tells the caller the cause, where WaitForResponse gives a plain -1 for a
    // failed poll.
    return -iError;
  }
}

int CLocalDevice::WaitForResponse(int iTimeoutMs, void* pBuffer, int iSize) {
  FUNC_STATE_ENTRY("BTLD::WFR");
  if (!m_pSocket) return -1;
  for (;;) {
    // The timeout applies to each poll, so after an interruption the wait starts again with its
    // full length.
    pollfd pfd{m_pSocket->GetDescriptor(), POLLIN, 0};
    const int iReady = ::poll(&pfd, 1, iTimeoutMs);
    if (iReady == 0) {
      Log("Timeout waiting for local device response.");
      return kTimedOut;
    }
    if (iReady < 0) {
      const int iError = errno;
      Log("Local device poll response res=%d err=%d: %s", iReady, iError, std::strerror(iError));
      if (iError == EAGAIN || iError == EINTR) continue;
      return -1;
    }
    const ssize_t n = m_pSocket->Read(pBuffer, static_cast<size_t>(iSize));
    // A read of zero bytes is returned as 0 and is not an error; WaitForCommandComplete passes
    // over it as too short.
    if (n >= 0) return static_cast<int>(n);
    const int iError = errno;
    Log("Local device read response res=%d err=%d: %s", static_cast<int>(n), iError, std::strerror(iError));
    if (iError == EAGAIN || iError == EINTR) continue;
    return static_cast<int>(n);
  }
}

// Reads packets until one is the Command Complete for wOpcode. Its bytes are packet type, event
// code, length, a command count, the opcode in two bytes, then the return parameters. For 04 0E 04
// 01 13 0C 00, n is 7, the opcode is 0x0C13 and one parameter byte remains, the status 0.
int CLocalDevice::WaitForCommandComplete(int iTimeoutMs, uint16_t wOpcode, const unsigned char*& pParameters, int& iLength) {
  FUNC_STATE_ENTRY("BTLD::WFCC");
  for (;;) {
    const int n = WaitForResponse(iTimeoutMs, m_abReceive, kReceiveSize);
    // Timeouts and errors must be negative, or they would be taken for a byte count here.
    if (n < 0) return n;
    // The event's own length must hold the opcode, and so must what was read.
    if (n < 6 || m_abReceive[1] != 0x0E || m_abReceive[2] < 3) continue;
    // An answer to some other command is passed over, and the next wait gets the full timeout
    // again.
    if (static_cast<uint16_t>(m_abReceive[4] | (m_abReceive[5] << 8)) != wOpcode) continue;
    // This points into m_abReceive and holds only until the next read on this device.
    pParameters = m_abReceive + 6;
    iLength = n - 6;
    return 0;
  }
}

int CLocalDevice::SendRequest(uint16_t wOpcode, int iLength, const void* pParameters, const unsigned char*& pReturn,
                              int& iReturn) {
  // Declared first, so that the earlier filter returns on every way out, including a failed send
  // or a timeout.
  CBTLocalDeviceTempFilter saved(*this);
  // The filter is set before the command goes out, so that the answer cannot arrive while it is
  // still blocked. Its result can be ignored because the wait checks event code and opcode itself.
  CBTLocalDeviceFilter filter;
  (void)filter.SetCommand(wOpcode, *this);
  const int iSent = SendCommand(wOpcode, iLength, pParameters);
  if (iSent < 0) return iSent;
  return WaitForCommandComplete(kCommandWaitMs, wOpcode, pReturn, iReturn);
}

int CLocalDevice::SendSimpleRequest(uint16_t wOpcode, int iLength, const void* pParameters) {
  FUNC_STATE_ENTRY("BTLD::SSR");
  const unsigned char* pReturn = nullptr;
  int iReturn = 0;
  const int iResult = SendRequest(wOpcode, iLength, pParameters, pReturn, iReturn);
  if (iResult < 0) return iResult;
  // A single return byte is the controller's status: 0 is success and a positive value is its
  // error code, while a failure to send or receive is negative.
  if (iReturn == 1) return pReturn[0];
  Log("Request with opcode 0x%04X return size = %d", wOpcode, iReturn);
  return kInvalidLength;
}

// ---- Setters ---------------------------------------------------------------------------------

int CLocalDevice::SetLocalNameResult(const char* szName) {
  unsigned char ab[kLocalNameSize] = {};
  const size_t nName = szName ? std::strlen(szName) : 0;
  // All 248 bytes are sent each time. A shorter name is padded with zeros; one of 248 bytes or
  // more fills the field and has no terminator.
  if (nName) std::memcpy(ab, szName, nName < sizeof(ab) ? nName : sizeof(ab));
  const int iResult = SendSimpleRequest(kSetLocalNameOp, sizeof(ab), ab);
  Log("Set local name to %s result = %d", szName ? szName : "", iResult);
  return iResult;
}

int CLocalDevice::SetClassResult(unsigned int uClass) {
  // Three bytes, lowest first: 0x5A020C goes out as 0C 02 5A, and bits above 23 are dropped.
  const unsigned char ab[3] = {static_cast<unsigned char>(uClass), static_cast<unsigned char>(uClass >> 8),
                               static_cast<unsigned char>(uClass >> 16)};
  const int iResult = SendSimpleRequest(kSetClassOp, sizeof(ab), ab);
  Log("Set class to 0x%06X result = %d", uClass, iResult);
  return iResult;
}

int CLocalDevice::SetEventMask(const unsigned char m[8]) {
  const int iResult = SendSimpleRequest(kSetEventMaskOp, 8, m);
  Log("Set event mask to %02X %02X %02X %02X %02X %02X %02X %02X result = %d", m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7],
      iResult);
  return iResult;
}

int CLocalDevice::SetEventMask(uint64_t ullMask) {
  unsigned char ab[8];
  // Byte i takes bits 8i to 8i + 7, so 0x00001FFFFFFFFFFF becomes FF FF FF FF FF 1F 00 00, the
  // mask that BuildAutoEventMask starts from.
  for (int i = 0; i < 8; ++i) ab[i] = static_cast<unsigned char>(ullMask >> (8 * i));
  return SetEventMask(ab);
}

int CLocalDevice::SetLEHostSupportedResult(bool bLE, bool bSimultaneous) {
  const unsigned char ab[2] = {static_cast<unsigned char>(bLE ? 1 : 0), static_cast<unsigned char>(bSimultaneous ? 1 : 0)};
  const int iResult = SendSimpleRequest(kLEHostSupportedOp, sizeof(ab), ab);
  Log("Set LE host supported result = %d", iResult);
  return iResult;
}

int CLocalDevice::EnableSimplePairingResult(bool bEnable) {
  const unsigned char b = bEnable ? 1 : 0;
  const int iResult = SendSimpleRequest(kSimplePairingOp, 1, &b);
  Log("%s simple pairing mode result = %d", bEnable ? "Enable" : "Disable", iResult);
  return iResult;
}

int CLocalDevice::SetInquiryModeResult(int iMode) {
  const unsigned char b = static_cast<unsigned char>(iMode);
  const int iResult = SendSimpleRequest(kSetInquiryModeOp, 1, &b);
  Log("Set inquiry mode to %d result = %d", iMode, iResult);
  return iResult;
}

int CLocalDevice::SetDefaultLinkPolicyResult(int iPolicy) {
  const unsigned char ab[2] = {static_cast<unsigned char>(iPolicy), static_cast<unsigned char>(iPolicy >> 8)};
  const int iResult = SendSimpleRequest(kLinkPolicyOp, sizeof(ab), ab);
  Log("Set default link policy to 0x%02X result = %d", iPolicy, iResult);
  return iResult;
}

int CLocalDevice::EnableLEAdvertisingResult(bool bEnable) {
  const unsigned char b = bEnable ? 1 : 0;
  const int iResult = SendSimpleRequest(kLEAdvertiseOp, 1, &b);
  Log("%s LE advertising result = %d", bEnable ? "Enable" : "Disable", iResult);
  return iResult;
}

int CLocalDevice::SetLEAdvertisingDataResult(const char* szName, int iPower) {
  unsigned char abAdvertising[kAdvertisingParameterSize];
  unsigned char abScan[kAdvertisingParameterSize];
  BuildLEAdvertisingData(szName, iPower, abAdvertising, abScan);
  // The parameter is always the full 32 bytes; its first byte says how many of the other 31 count.
  int iResult = SendSimpleRequest(kLEAdvertisingDataOp, kAdvertisingParameterSize, abAdvertising);
  Log("%s (len=%d) result = %d", "Set LE advertising data", abAdvertising[0], iResult);
  // The scan response is sent whatever became of the advertising data, and its result is the one
  // returned; the first is found in the log.
  iResult = SendSimpleRequest(kLEScanResponseOp, kAdvertisingParameterSize, abScan);
  Log("%s (len=%d) result = %d", "Set LE scan response data", abScan[0], iResult);
  return iResult;
}

int CLocalDevice::SetExtInquiryResponseResult(const char* szName, int iPower, const unsigned char* pServiceID) {
  unsigned char ab[kInquiryResponseSize];
  BuildExtInquiryResponse(szName, iPower, pServiceID, ab);
  const int iResult = SendSimpleRequest(kSetEIROp, sizeof(ab), ab);
  Log("Set extended inquiry response result = %d", iResult);
  return iResult;
}

// ---- Readers ---------------------------------------------------------------------------------

int CLocalDevice::ReadLevel(uint16_t wOpcode, const char* szLog, const char* szInvalid, int& iLevel) {
  // Both power readers share this. szLog must take the level and then the status, and szInvalid
  // the returned size, all as int.
  const unsigned char* pReturn = nullptr;
  int iReturn = 0;
  const int iResult = SendRequest(wOpcode, 0, nullptr, pReturn, iReturn);
  if (iResult < 0) return iResult;
  if (iReturn != 2) {
    Log(szInvalid, iReturn);
    return kInvalidLength;
  }
  // The byte is widened without a sign, so a level of -4 dBm arrives as 252. The data builders
  // cast back to unsigned char and so send the same byte, FC.
  iLevel = pReturn[1];
  Log(szLog, iLevel, pReturn[0]);
  return 0;
}

int CLocalDevice::ReadTransmitPowerLevel(int& iLevel) {
  return ReadLevel(kTransmitPowerOp, "Transmit power level %d status %d", "Invalid return size to transmit power level: %d",
                   iLevel);
}

int CLocalDevice::ReadLETransmitPowerLevel(int& iLevel) {
  return ReadLevel(kLETransmitPowerOp, "LE Transmit power level %d status %d",
                   "Invalid return size to LE transmit power level: %d", iLevel);
}

int CLocalDevice::GetTransmitPowerLevel() {
  int iLevel = 0;
  // A failed read also gives 0, so a caller that must tell it from a real level of 0 needs
  // ReadTransmitPowerLevel.
  return ReadTransmitPowerLevel(iLevel) == 0 ? iLevel : 0;
}

int CLocalDevice::GetLETransmitPowerLevel() {
  int iLevel = 0;
  return ReadLETransmitPowerLevel(iLevel) == 0 ? iLevel : 0;
}

int CLocalDevice::ReadLocalSupportedFeatures(unsigned char abFeatures[8]) {
  FUNC_STATE_ENTRY("BTLD::RLSF");
  const unsigned char* pReturn = nullptr;
  int iReturn = 0;
  const int iResult = SendRequest(kLocalFeaturesOp, 0, nullptr, pReturn, iReturn);
  if (iResult < 0) return iResult;
  // One status byte and eight feature bytes. With any other size, or a failed request, abFeatures
  // is left untouched.
  if (iReturn != 9) {
    Log("Local supported features return size = %d", iReturn);
    return kInvalidLength;
  }
  std::memcpy(abFeatures, pReturn + 1, 8);
  const unsigned char* f = abFeatures;
  Log("BT Local supported features: [0]=%02X [1]=%02X [2]=%02X [3]=%02X [4]=%02X [5]=%02X [6]=%02X [7]=%02X", f[0], f[1], f[2],
      f[3], f[4], f[5], f[6], f[7]);
  // The controller's status is the result, so the features count only when this is 0, which is
  // what the overload without arguments tests.
  return pReturn[0];
}

bool CLocalDevice::ReadLocalSupportedFeatures() {
  unsigned char abFeatures[8];
  return ReadLocalSupportedFeatures(abFeatures) == 0;
}

int CLocalDevice::DeleteStoredKeysResult() {
  FUNC_STATE_ENTRY("BTLD::DSK");
  // Six address bytes and then the delete-all flag; with the flag set, the address plays no part.
  const unsigned char ab[7] = {0, 0, 0, 0, 0, 0, 1};
  const unsigned char* pReturn = nullptr;
  int iReturn = 0;
  const int iResult = SendRequest(kDeleteStoredKeysOp, sizeof(ab), ab, pReturn, iReturn);
  if (iResult < 0) return iResult;
  if (iReturn != 3) {
    Log("Request with opcode 0x%04X return size = %d", kDeleteStoredKeysOp, iReturn);
    return kInvalidLength;
  }
  // The number of keys follows the status, low byte first: 03 00 means three.
  Log("BT Delete stored keys result = %d ; Number of keys deleted = %d", pReturn[0], pReturn[1] | (pReturn[2] << 8));
  return iResult;
}

int CLocalDevice::SetAutoEventMaskResult() {
  FUNC_STATE_ENTRY("BTLD::SAEM");
  // The features come from the kernel through a control socket that lives only for this call,
  // while the version is asked of the controller over this device's own socket.
  CHostControlInterface control(m_Sockets);
  if (!control.Open()) return -1;
  btsock::SDeviceInfo info{};
  info.wDevice = static_cast<uint16_t>(m_iDevice);
  const int iInfo = control.GetDeviceInformation(info);
  if (iInfo < 0) return iInfo;
  int iVersion = 0;
  {
    const unsigned char* pReturn = nullptr;
    int iReturn = 0;
    const int iResult = SendRequest(kLocalVersionOp, 0, nullptr, pReturn, iReturn);
    if (iResult < 0) return iResult;
    // Status, HCI version, two bytes of revision, LMP version, two of manufacturer and two of LMP
    // subversion make nine.
    if (iReturn != 9) {
      Log("Invalid device local version return size: %d", iReturn);
      return kInvalidLength;
    }
    Log("HCI version %d status %d", pReturn[1], pReturn[0]);
    // Copied out of the receive buffer, because the answer to SetEventMask below overwrites it.
    iVersion = pReturn[1];
  }
  unsigned char abMask[8];
  BuildAutoEventMask(iVersion, info.abFeatures, abMask);
  return SetEventMask(abMask);
}

// ---- Events ----------------------------------------------------------------------------------

void CLocalDevice::ReadAndHandleAnyInput() {
  FUNC_STATE_ENTRY("BTLD::RAHAI");
  if (!m_pSocket) return;
  // One packet is read per call and there is no poll, so the caller should know that input is
  // waiting. An empty read goes on to HandleEventPacket, which ignores it.
  const ssize_t n = m_pSocket->Read(m_abReceive, kReceiveSize);
  if (n < 0) {
    const int iError = errno;
    Log("Local device read response res=%d err=%d: %s", static_cast<int>(n), iError, std::strerror(iError));
    return;
  }
  HandleEventPacket(m_abReceive, static_cast<int>(n));
}

// Skips packet type, event code and length, and measures the parameters by what was read, not by
// the packet's own length byte. The type byte is not looked at, so the socket's filter must pass
// event packets only. Each case checks the size before it touches a parameter.
void CLocalDevice::HandleEventPacket(const unsigned char* pPacket, int iSize) {
  FUNC_STATE_ENTRY("BTLD::HEP");
  // With at least three bytes iRemaining cannot be negative.
  if (iSize <= 2) return;
  const unsigned char bEvent = pPacket[1];
  const unsigned char* p = pPacket + 3;
  const int iRemaining = iSize - 3;
  switch (bEvent) {
    case 0x03:
      Log("Connection complete length %d", iRemaining);
      break;
    case 0x04:
      if (iRemaining >= 10)
        Log("Connection request from %s", SAddressText(p).sz);
      else
        Log("Connection request remlen=%d", iRemaining);
      break;
    case 0x05:
      // Status, a two-byte connection handle, then the reason at offset 3.
      if (iRemaining >= 4)
        Log("Disconnection complete reason %02X", p[3]);
      else
        Log("Disconnection complete remlen=%d", iRemaining);
      break;
    case 0x08:
      Log("BT Encryption change.");
      break;
    case 0x0E:
      if (iRemaining >= 3) {
        // The upper six bits are the group and the lower ten the command: 0x0C13 splits into OGF
        // 03 and OCF 13.
        const int iOpcode = p[1] | (p[2] << 8);
        Log("Commmand complete event opcode %04X OGF %02X OCF %02X", iOpcode, iOpcode >> 10, iOpcode % 1024);
      } else {
        Log("Command complete remlen=%d", iRemaining);
      }
      break;
    case 0x0F:
      if (iRemaining >= 4) {
        // Status and command count come first in this event, so the opcode starts at offset 2, not
        // 1.
        const int iOpcode = p[2] | (p[3] << 8);
        Log("Command status event opcode %04X OGF %02X OCF %02X status %d", iOpcode, iOpcode >> 10, iOpcode % 1024, p[0]);
      } else {
        Log("Command status event remlen=%d", iRemaining);
      }
      break;
    case 0x13:
      // This event comes constantly while data flows, so a normal one is passed over in silence.
      if (iRemaining == 0) Log("Number of completed packets len=%d", iRemaining);
      break;
    case 0x17:
      if (iRemaining >= 6) {
        // The negative reply says that no key is held for this address, so the two sides have to
        // pair again. Its parameters are just the six address bytes at p, which stay intact since
        // SendCommand reads nothing into the buffer.
        Log("Link key request from %s", SAddressText(p).sz);
        (void)SendCommand(kLinkKeyNegativeReplyOp, 6, p);
      } else {
        Log("Link key request remlen %d", iRemaining);
      }
      break;
    case 0x18:
      // The key itself is neither logged nor kept.
      if (iRemaining >= 23)
        Log("Link key accepted from %s type %02X", SAddressText(p).sz, p[22]);
      else
        Log("Link key notification remlen %d", iRemaining);
      break;
    case 0x23:
      Log("Read remote extended features complete.");
      break;
    case 0x31:
      if (iRemaining >= 6) {
        Log("I/O capabilities request from %s", SAddressText(p).sz);
        // The reply repeats the address and adds the three bytes that the response event below
        // logs as cap, oob and auth.
        unsigned char abReply[9];
        std::memcpy(abReply, p, 6);
        abReply[6] = 0x03;  // no input, no output
        abReply[7] = 0x00;  // no OOB data
        abReply[8] = 0x05;
        (void)SendCommand(kIOCapabilityReplyOp, sizeof(abReply), abReply);
      } else {
        Log("I/O capabilities request length %d", iRemaining);
      }
      break;
    case 0x32:
      if (iRemaining >= 9)
        Log("I/O capabilities response from %s cap %02X oob %02X auth %02X", SAddressText(p).sz, p[6], p[7], p[8]);
      else
        Log("I/O capabilities response length %d", iRemaining);
      break;
    case 0x33:
      if (iRemaining >= 10) {
        // The number is stored low byte first and printed as at least six digits: 39 30 00 00 is
        // 12345, shown as 012345. The reply confirms it at once and carries only the address.
        const unsigned long ulValue = static_cast<unsigned long>(p[6]) | (static_cast<unsigned long>(p[7]) << 8) |
                                      (static_cast<unsigned long>(p[8]) << 16) | (static_cast<unsigned long>(p[9]) << 24);
        Log("User confirmation request from %s key %06lu", SAddressText(p).sz, ulValue);
        (void)SendCommand(kUserConfirmationReplyOp, 6, p);
      } else {
        Log("User confirmation request length %d", iRemaining);
      }
      break;
    case 0x36:
      // The status comes before the address here, hence p + 1.
      if (iRemaining >= 7)
        Log("Simple pairing complete with %s status %02X", SAddressText(p + 1).sz, p[0]);
      else
        Log("Simple pairing complete length %d", iRemaining);
      break;
    case 0x38:
      Log("Link supervision timeout change.");
      break;
    default:
      break;
  }
}

}  // namespace BT

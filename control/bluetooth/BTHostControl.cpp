// The adapter control socket (see BTHostControl.h).
#include "control/bluetooth/BTHostControl.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "control/bluetooth/BTLog.h"
#include "control/bluetooth/RFCommServer.h"
#include "core/FunctionState.h"
#include "core/Sticky.h"

namespace BT {

namespace {

// Controls adapters by ioctls on a single HCI socket, naming the adapter in each request by its
// id. Open has to succeed first, since without the socket the other operations report failure.
// FindDevice yields an id that the start, stop, link mode and scan calls accept, and
// StartRFCommServer turns an id into the adapter's address before it creates a server. Failing
// calls copy errno at once, because logging may change it.
struct SFlagName {
  const char* szName;
  int iBit;
};
// The order here is the order in the text, not that of the bits: RAW, bit 8, comes before PSCAN,
// bit 3.
const SFlagName kFlagNames[] = {{"UP", 0},   {"INIT", 1},    {"RUNNING", 2}, {"RAW", 8},     {"PSCAN", 3},
                                {"ISCAN", 4}, {"INQUIRY", 7}, {"AUTH", 5},    {"ENCRYPT", 6}};

}  // namespace

std::string DeviceFlagsText(uint32_t dwFlags) {
  std::string sText;
  // Flags 0x0D (bits 0, 2 and 3) give "UP RUNNING PSCAN"; flags 0 give "DOWN" once the trailing
  // blank is removed.
  if (!(dwFlags & 1u)) sText = "DOWN ";
  for (const SFlagName& flag : kFlagNames)
    if (dwFlags & (1u << flag.iBit)) {
      sText += flag.szName;
      sText += ' ';
    }
  if (!sText.empty()) sText.pop_back();
  return sText;
}

bool CHostControlInterface::Open() {
  FUNC_STATE_ENTRY("BTHCI::O");
  // A second Open keeps the socket already held and counts as success.
  if (m_pSocket) return true;
  m_pSocket = m_Sockets.OpenHCI();
  if (!m_pSocket) {
    const int iError = errno;
    Log("Could not open bluetooth host control interface socket (%d): %d (%s)", -1, iError, std::strerror(iError));
    return false;
  }
  return true;
}

int CHostControlInterface::FindDevice() {
  FUNC_STATE_ENTRY("BTHCI::FD");
  if (!m_pSocket) return -1;
  std::unique_ptr<btsock::SDeviceListRequest> pList(new btsock::SDeviceListRequest());
  // Going in, the count says how many entries there is room for; coming back, it says how many
  // were filled in.
  pList->wCount = btsock::kMaxDevices;
  const int iResult = m_pSocket->IoctlPointer(btsock::kGetDeviceList, pList.get());
  if (iResult < 0) {
    const int iError = errno;
    Log("Failed to get BT devices list (%d): (%d) %s", iResult, iError, std::strerror(iError));
    return iResult;
  }
  // The count bounds the loop over aRequests, so it is held to the number asked for.
  const int iCount = pList->wCount > btsock::kMaxDevices ? btsock::kMaxDevices : pList->wCount;
  if (iCount == 0) {
    Log("No Bluetooth devices found.");
    return -1;
  }
  if (iCount > 1) Log("Found %d Bluetooth devices.", iCount);
  // The first adapter whose information can be read wins, whether it is up or down, as its flags
  // are only logged. One that fails is skipped, and if all fail the result is -1.
  for (int i = 0; i < iCount; ++i) {
    btsock::SDeviceInfo info{};
    info.wDevice = pList->aRequests[i].wDevice;
    const int iInfo = m_pSocket->IoctlPointer(btsock::kGetDeviceInfo, &info);
    if (iInfo < 0) {
      const int iError = errno;
      Log("Failed to get BT device information for device index %d ID %d (%d): (%d) %s", i, pList->aRequests[i].wDevice, iInfo,
          iError, std::strerror(iError));
      continue;
    }
    char szAddress[30];
    (void)_ba2str(info.abAddress, szAddress, sizeof(szAddress));
    Log("Found Bluetooth device index %d ID %d address %s Flags [%s]", i, info.wDevice, szAddress,
        DeviceFlagsText(info.dwFlags).c_str());
    return info.wDevice;
  }
  return -1;
}

bool CHostControlInterface::Start(int iDevice) {
  FUNC_STATE_ENTRY("BTHCI::Sta");
  if (!m_pSocket) return false;
  // The id itself is the ioctl's argument here, whereas the link mode and scan requests pass the
  // address of a structure.
  const int iResult = m_pSocket->IoctlValue(btsock::kDeviceUp, static_cast<unsigned long>(iDevice));
  if (iResult == 0) return true;
  const int iError = errno;
  Log("Could not start device %d (%d): (%d) %s", iDevice, iResult, iError, std::strerror(iError));
  return false;
}

bool CHostControlInterface::Stop(int iDevice) {
  FUNC_STATE_ENTRY("BTHCI::Sto");
  if (!m_pSocket) return false;
  const int iResult = m_pSocket->IoctlValue(btsock::kDeviceDown, static_cast<unsigned long>(iDevice));
  if (iResult == 0) return true;
  const int iError = errno;
  Log("Could not stop device %d (%d): (%d) %s", iDevice, iResult, iError, std::strerror(iError));
  return false;
}

bool CHostControlInterface::Accept(int iDevice) {
  FUNC_STATE_ENTRY("BTHCI::A");
  if (!m_pSocket) return false;
  btsock::SDeviceRequest request{static_cast<uint16_t>(iDevice), 0x8000};
  const int iResult = m_pSocket->IoctlPointer(btsock::kSetLinkMode, &request);
  if (iResult == 0) return true;
  const int iError = errno;
  Log("Could not set link mode (%d): (%d) %s", iResult, iError, std::strerror(iError));
  return false;
}

bool CHostControlInterface::EnableScan(int iDevice, bool bInquiry, bool bPage) {
  FUNC_STATE_ENTRY("BTHCI::ES");
  if (!m_pSocket) return false;
  // Inquiry scan is 1 and page scan 2, so both together give 3, and neither gives 0, which turns
  // scanning off.
  const uint32_t dwOption = (bInquiry ? 1u : 0u) + (bPage ? 2u : 0u);
  btsock::SDeviceRequest request{static_cast<uint16_t>(iDevice), dwOption};
  const int iResult = m_pSocket->IoctlPointer(btsock::kSetScan, &request);
  if (iResult == 0) return true;
  const int iError = errno;
  Log("Could not enable scan device %d to %d (%d): (%d) %s", iDevice, static_cast<int>(dwOption), iResult, iError,
      std::strerror(iError));
  return false;
}

int CHostControlInterface::GetDeviceInformation(btsock::SDeviceInfo& info) {
  if (!m_pSocket) {
    // Callers read errno after a negative result, as StartRFCommServer does, so the closed case
    // has to set it too.
    errno = EBADF;
    return -1;
  }
  return m_pSocket->IoctlPointer(btsock::kGetDeviceInfo, &info);
}

IRFCommServer* CHostControlInterface::StartRFCommServer(int iDevice, int iChannel, int iOption,
                                                        IConnectionProtocolManagement* pManagement,
                                                        CSocketTrafficListener* pListener) {
  FUNC_STATE_ENTRY("BTHCI::SRS");
  btsock::SDeviceInfo info{};
  // The id selects the adapter and the ioctl fills in the rest, of which the address is used
  // below. This call also covers the case of a control socket that is not open.
  info.wDevice = static_cast<uint16_t>(iDevice);
  const int iResult = GetDeviceInformation(info);
  if (iResult < 0) {
    const int iError = errno;
    Log("Failed to get device information for BT device %d (%d): (%d) %s", iDevice, iResult, iError, std::strerror(iError));
    return nullptr;
  }
  CStickyPtr<CRFCommServer> pServer(new AutoDeleteThreadObjectImpl<CRFCommServer>(m_Sockets, pManagement, pListener));
  if (!pServer->Start(info.abAddress, iChannel, iOption)) return nullptr;
  // The caller's reference.
  pServer->AddRef();
  return pServer.Get();
}

}  // namespace BT

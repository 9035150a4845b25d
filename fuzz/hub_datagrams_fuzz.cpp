// Feeds datagrams - binary packets of any type and tracker texts - into a
// real hub's ProcessPacket, as a datagram listener hands them over.
//
// Input: byte 0 picks whether a listener stands behind the datagram (bit 0;
// its senders only count what they would send, nothing leaves the process),
// whether the guest devices are known (bit 1) and whether the datagram comes
// in a pool packet lent by AllocatePacketBuffer (bit 2); byte 1 picks the
// sender's port. The rest is the datagram.
//
// The machine's actions are refused for the whole run. After each input
// every session, device and monitor the datagram made is dropped, and the
// pool must be whole again.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/SystemActions.h"
#include "fuzz/capture_device_stub.h"
#include "fuzz/process_hub.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// A sender that takes everything and sends nothing.
class CCountingSender : public IPacketsSender {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  void Disconnect() override {}
  bool SetTarget(const char*, bool, bool, int) override { return true; }
  int Send(const void*, int iLength, IDataTransportHandler*, ITrailingBuffersProvider*) override {
    return iLength;
  }
  const char* GetPreciseRemoteAddress() override { return "127.0.0.1"; }
  int GetLocalPortNumber() override { return 9000; }
  bool IsReadyToSend() override { return true; }
};

class CQuietReceiver : public IPacketsReceiver {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  void Disconnect() override {}
  IPacketsSender* CreatePacketsSender() override { return &m_sender; }
  int GetPortNumber() override { return 9000; }
  std::string GetListenAddress() override { return "127.0.0.1"; }
  std::wstring GetInterfaceName() override { return L"lo"; }

 private:
  CCountingSender m_sender;
};

// Trackers "1" (a bad device ID) and "359710040212345" (device 9).
class CGuests : public IHasGuestDeviceInformation {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  IHasCaptureDeviceInformation* GetGuestDeviceInformation(const char* szID, CStickyScope&) override {
    if (!szID) return nullptr;
    if (std::strcmp(szID, "1") == 0) return &m_Bad;
    if (std::strcmp(szID, "359710040212345") == 0) return &m_Tracker;
    return nullptr;
  }

 private:
  // Guest devices' records.
  CStubCaptureDevice m_Bad{0};
  CStubCaptureDevice m_Tracker{9};
};

CMessagingProtocolManagement& Hub() {
  static CMessagingProtocolManagement* s_pHub = [] {
    CMessagingProtocolManagement* pHub = NewProcessHub();
    pHub->SetDatagramReplyLimits(1 << 20, 1 << 20);
    return pHub;
  }();
  return *s_pHub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 2 || uSize > 4096) return 0;
  static CQuietReceiver s_receiver;
  static CGuests s_guests;
  CMessagingProtocolManagement& hub = Hub();
  const bool bReceiver = (pData[0] & 1) != 0;
  hub.SetGuestDeviceInformation((pData[0] & 2) ? &s_guests : nullptr);
  const int iPort = 1000 + pData[1];
  const uint8_t* pDatagram = pData + 2;
  const int iLength = static_cast<int>(uSize - 2);

  IReturnablePacket* pLent = nullptr;
  void* pBuffer = nullptr;
  int iRoom = 0;
  if ((pData[0] & 4) != 0) pLent = hub.AllocatePacketBuffer(&pBuffer, &iRoom);
  if (pLent && iLength <= iRoom) {
    std::memcpy(pBuffer, pDatagram, static_cast<size_t>(iLength));
    hub.ProcessPacket(bReceiver ? &s_receiver : nullptr, nullptr, "127.0.0.1", iPort, pBuffer,
                      iLength, pLent);
  } else {
    if (pLent) pLent->ReturnPacket();
    hub.ProcessPacket(bReceiver ? &s_receiver : nullptr, nullptr, "127.0.0.1", iPort, pDatagram,
                      iLength, nullptr);
  }

  hub.GetConnectionsSet()->DisconnectAll();
  hub.GetCaptureDeviceChannels()->LoseAllDevices();
  hub.GetMonitorChannels()->LoseAllMonitors();
  // Every packet intake took has gone back.
  if (hub.GetBinaryPacketsUsedPoolSize() != 0) abort();
  return 0;
}

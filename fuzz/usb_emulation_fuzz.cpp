// Feeds record sequences (types 24 to 29 and others) to the network
// emulation over USB, with the hub's server on 12654 and its listener on
// 12655, managers that read a part of what is there, and checks that every
// record the provider sends is one of its types with the data it was given
// at most, and that each open request is answered exactly once.
//
// Input: records of 1 type byte (24 + value mod 7), 4 parameter bytes
// (little-endian), 1 length byte, then the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/usb/USBNetworkEmulation.h"
#include "core/Numbers.h"

namespace {

class CSender final : public IStructuredProtocolSender {
 public:
  bool SendStructuredData(uint32_t ulCommand, uint32_t ulSize, uint32_t, const void* pData, IDataTransportHandler*,
                          ITrailingBuffersProvider*) override {
    if (ulCommand < 24 || ulCommand > 29 || (ulSize > 0 && !pData)) abort();
    if (ulCommand == 26 || ulCommand == 27) ++m_iAnswers;
    return true;
  }
  int m_iAnswers = 0;
};

// Reads a third of what is pending at each input, answers some of it and
// sometimes closes.
class CManager final : public IConnectionProtocolManagement {
 public:
  void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int, IInternetConnection* pConnection,
                                EConversationExtent eExtent, INetworkConnectionsProvider*) override {
    if (eExtent != ExtentInput) return;
    char ab[256];
    const int iAvailable = pConnection->GetAvailableReadQueueLength();
    const int iGot = pConnection->Receive(ab, iAvailable / 3 + 1 < 256 ? iAvailable / 3 + 1 : 256);
    if (iGot < 0 || iGot > iAvailable) abort();
    if (iGot > 0) (void)pConnection->Send(ab, iGot, nullptr);
    if (iGot > 0 && ab[0] == 'x') pConnection->Disconnect();
  }
};

class CParser final : public IPacketParser {
 public:
  void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider*, const char*, int iPort, const void* pData,
                     int iLength, IReturnablePacket*) override {
    CStickyPtr<IPacketsSender> pSender(pReceiver->CreatePacketsSender());
    (void)pSender->SetTarget("USB", false, false, iPort);
    (void)pSender->Send(pData, iLength, nullptr, nullptr);
  }
  IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  CSimpleUSBNetworkConnectionProvider provider;
  CSender sender;
  CManager manager;
  CParser parser;
  provider.SetSender(&sender);
  int iTCP = 12654;
  int iUDP = 12655;
  (void)provider.AcceptConnections(nullptr, &iTCP, &manager);
  (void)provider.AcceptPackets(nullptr, nullptr, &iUDP, false, &parser);
  int iOpens = 0;
  size_t n = 0;
  while (uSize - n >= 6) {
    const uint32_t uType = 24u + pData[n] % 7u;
    const uint32_t uParameter = mu::FourBytesToIntLE(pData + n + 1);
    size_t uLength = pData[n + 5];
    n += 6;
    if (uLength > uSize - n) uLength = uSize - n;
    if (uType == 25) ++iOpens;
    (void)provider.HandleStructuredData(uType, static_cast<uint32_t>(uLength), uParameter, pData + n);
    n += uLength;
  }
  if (sender.m_iAnswers != iOpens) abort();
  provider.HandleDeviceDisconnection();
  if (provider.CountConnections() != 0) abort();
  return 0;
}

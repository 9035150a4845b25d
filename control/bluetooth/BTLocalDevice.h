// One adapter through a raw HCI socket bound to it: HCI commands and the
// wait for their completion, the setters and readers the start-up uses, and
// the handling of the adapter's pairing and connection events. No lock:
// start-up runs on the main thread, the events handler's device on the
// multiplexer's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "app/BluetoothStack.h"
#include "control/bluetooth/BTDeviceData.h"
#include "control/bluetooth/SDPRecords.h"
#include "platform/BluetoothSockets.h"

namespace BT {

// The result of a wait that saw nothing in time, and of an unexpected
// return length.
constexpr int kTimedOut = -110;
constexpr int kInvalidLength = -22;
constexpr int kCommandWaitMs = 1000;

constexpr SBTDeviceInformation kUnitDeviceInformation = {0x0002, 0x8392, 0x8789, 0x6501};

class CLocalDevice : public CBTLocalDevice {
 public:
  static constexpr int kReceiveSize = 260;

  // The sockets are borrowed and outlive the object.
  explicit CLocalDevice(btsock::IBluetoothSockets& sockets) : m_Sockets(sockets) {}
  ~CLocalDevice() override = default;
  CLocalDevice(const CLocalDevice&) = delete;
  CLocalDevice& operator=(const CLocalDevice&) = delete;

  bool Open(int iDevice) override;
  void Close();
  bool IsOpen() const { return m_pSocket != nullptr; }
  int GetDeviceID() const { return m_iDevice; }
  // The descriptor to poll, -1 while closed.
  int GetSocket() const { return m_pSocket ? m_pSocket->GetDescriptor() : -1; }
  btsock::IBluetoothSockets& Sockets() { return m_Sockets; }

  int GetFilter(CBTLocalDeviceFilter& filter);
  int SetFilter(const CBTLocalDeviceFilter& filter);
  // 0, or minus errno.
  int SendCommand(uint16_t wOpcode, int iLength, const void* pParameters);
  // The packet's size, kTimedOut, or a failed read's or poll's result.
  int WaitForResponse(int iTimeoutMs, void* pBuffer, int iSize);
  // 0 with the return parameters (status first) of the opcode's Command
  // Complete, or a negative wait result.
  int WaitForCommandComplete(int iTimeoutMs, uint16_t wOpcode, const unsigned char*& pParameters, int& iLength);
  // A command whose completion returns its status alone: the status, or a
  // negative result.
  int SendSimpleRequest(uint16_t wOpcode, int iLength, const void* pParameters);
  // A command and its completion's return parameters; the wait's result.
  int SendRequest(uint16_t wOpcode, int iLength, const void* pParameters, const unsigned char*& pReturn, int& iReturn);

  // The Part's results (status bytes, or negative errors).
  int SetLocalNameResult(const char* szName);
  int SetClassResult(unsigned int uClass);
  int SetEventMask(const unsigned char abMask[8]);
  int SetEventMask(uint64_t ullMask);
  int SetLEHostSupportedResult(bool bLE, bool bSimultaneous);
  int EnableSimplePairingResult(bool bEnable);
  int SetInquiryModeResult(int iMode);
  int SetDefaultLinkPolicyResult(int iPolicy);
  int EnableLEAdvertisingResult(bool bEnable);
  int SetLEAdvertisingDataResult(const char* szName, int iPower);
  int SetExtInquiryResponseResult(const char* szName, int iPower, const unsigned char* pServiceID);
  int ReadTransmitPowerLevel(int& iLevel);
  int ReadLETransmitPowerLevel(int& iLevel);
  int ReadLocalSupportedFeatures(unsigned char abFeatures[8]);
  int DeleteStoredKeysResult();
  int SetAutoEventMaskResult();

  // CBTLocalDevice: the start-up's calls (true on status 0; the levels are
  // 0 when they cannot be read).
  bool ReadLocalSupportedFeatures() override;
  bool DeleteStoredKeys() override { return DeleteStoredKeysResult() == 0; }
  bool SetAutoEventMask() override { return SetAutoEventMaskResult() == 0; }
  bool SetLocalName(const char* szName) override { return SetLocalNameResult(szName) == 0; }
  bool SetLEHostSupported(bool bSupported, bool bSimultaneous) override {
    return SetLEHostSupportedResult(bSupported, bSimultaneous) == 0;
  }
  bool EnableSimplePairing(bool bEnable) override { return EnableSimplePairingResult(bEnable) == 0; }
  bool SetInquiryMode(int iMode) override { return SetInquiryModeResult(iMode) == 0; }
  bool SetDefaultLinkPolicy(int iPolicy) override { return SetDefaultLinkPolicyResult(iPolicy) == 0; }
  bool SetClass(unsigned int uClass) override { return SetClassResult(uClass) == 0; }
  int GetTransmitPowerLevel() override;
  int GetLETransmitPowerLevel() override;
  bool SetExtInquiryResponse(const char* szName, int iPower, const unsigned char* pServiceID) override {
    return SetExtInquiryResponseResult(szName, iPower, pServiceID) == 0;
  }
  bool SetLEAdvertisingData(const char* szName, int iPower) override {
    return SetLEAdvertisingDataResult(szName, iPower) == 0;
  }
  bool EnableLEAdvertising(bool bEnable) override { return EnableLEAdvertisingResult(bEnable) == 0; }

  // Reads one packet and handles it as an event.
  void ReadAndHandleAnyInput();
  // Handles one packet as read (type byte first).
  void HandleEventPacket(const unsigned char* pPacket, int iSize);

 private:
  int ReadLevel(uint16_t wOpcode, const char* szLog, const char* szInvalid, int& iLevel);

  btsock::IBluetoothSockets& m_Sockets;
  std::unique_ptr<btsock::IHCISocket> m_pSocket;
  int m_iDevice = -1;
  unsigned char m_abReceive[kReceiveSize] = {};
};

}  // namespace BT

// The unit's Bluetooth stack as the board's capture device reaches it: the
// host control interface (the raw HCI socket), the local controller, and the
// attribute, SDP and RFCOMM servers and the HCI events handler it starts.
// The stack itself belongs to the control links; where a machine has no
// Bluetooth sockets the application sets none, and the device finds no
// controller.
//
// Every call runs on the main thread (start-up and termination).
#pragma once

#include <memory>

#include "core/Sticky.h"

class CSocketTrafficListener;
class IConnectionProtocolManagement;
class ISocketTrafficHandler;

namespace BT {

// A server the stack started; counted. Disconnect closes its socket.
class IServer : public virtual ISticky {
 public:
  virtual void Disconnect() = 0;
};

// An RFCOMM channel carrying a messaging protocol.
class IRFCommServer : public IServer {};

// The GATT attribute server.
class IAttServer : public IServer {
 public:
  virtual void SetDeviceName(const char* szName) = 0;
  virtual void SetConnectionManagement(IConnectionProtocolManagement* pManagement) = 0;
};

// The SDP server and the services it announces.
class ISDPServer : public IServer {
 public:
  virtual bool AddSDPService() = 0;
  // The device information record as stored (iLength bytes).
  virtual bool AddDeviceInformationService(const unsigned char* pRecord, int iLength) = 0;
  virtual bool AddGATTService() = 0;
  // A 128-bit service identifier, as stored (16 bytes).
  virtual bool AddRFCommService(const char* szName, const unsigned char* pServiceID, int iChannel) = 0;
};

}  // namespace BT

// One local controller; counted, since the servers made on it keep it.
class CBTLocalDevice : public virtual ISticky {
 public:
  virtual bool Open(int iDevice) = 0;
  virtual bool ReadLocalSupportedFeatures() = 0;
  virtual bool DeleteStoredKeys() = 0;
  virtual bool SetAutoEventMask() = 0;
  virtual bool SetLocalName(const char* szName) = 0;
  virtual bool SetLEHostSupported(bool bSupported, bool bSimultaneous) = 0;
  virtual bool EnableSimplePairing(bool bEnable) = 0;
  virtual bool SetInquiryMode(int iMode) = 0;
  virtual bool SetDefaultLinkPolicy(int iPolicy) = 0;
  virtual bool SetClass(unsigned int uClass) = 0;
  virtual int GetTransmitPowerLevel() = 0;
  virtual int GetLETransmitPowerLevel() = 0;
  virtual bool SetExtInquiryResponse(const char* szName, int iPower, const unsigned char* pServiceID) = 0;
  virtual bool SetLEAdvertisingData(const char* szName, int iPower) = 0;
  virtual bool EnableLEAdvertising(bool bEnable) = 0;
};

// The raw HCI control socket.
class CBTHostControlInterface {
 public:
  virtual ~CBTHostControlInterface() = default;
  virtual bool Open() = 0;
  // The first controller's number, negative when there is none.
  virtual int FindDevice() = 0;
  virtual bool Start(int iDevice) = 0;
  virtual bool Accept(int iDevice) = 0;
  virtual bool EnableScan(int iDevice, bool bInquiry, bool bPage) = 0;
  // An RFCOMM server carrying the protocol of pManagement on the channel,
  // with one reference for the caller; null on failure.
  virtual BT::IRFCommServer* StartRFCommServer(int iDevice, int iChannel, int iOption,
                                               IConnectionProtocolManagement* pManagement,
                                               CSocketTrafficListener* pListener) = 0;
  // Brings the adapter down.
  virtual bool Stop(int iDevice) = 0;
};

namespace BT {

// What makes the stack's objects. Each Create gives one reference (or the
// ownership) to the caller, null on failure.
class IStack {
 public:
  virtual std::unique_ptr<CBTHostControlInterface> CreateHostControlInterface() = 0;
  virtual CBTLocalDevice* CreateLocalDevice() = 0;
  virtual IAttServer* CreateAttServer(CBTLocalDevice* pDevice, CSocketTrafficListener* pListener) = 0;
  virtual ISDPServer* CreateSDPServer(CSocketTrafficListener* pListener) = 0;
  virtual ISocketTrafficHandler* CreateEventsHandler(CBTLocalDevice* pDevice) = 0;

 protected:
  ~IStack() = default;
};

}  // namespace BT

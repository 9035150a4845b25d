// The modem manager's side of the board's modem threads: the modem types,
// the USB serial port, the tracked program and the PPP daemon, the port
// provider (the thread's delegate) and the managers' wiring operations. The
// board (app/) reaches the managers only through these and a factory the
// application hands it (app/ModemManagers.h).
#pragma once

#include <string>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "device/behaviour/ModemsSet.h"     // IModem
#include "transport/ConnectionInterfaces.h"  // IConnection

class CCaptureDeviceBehaviorBase;
class CSocketTrafficListener;
class INetworkChangesScanTrigger;
struct SApplicationConnectionParams;

// The modem types of the built-in tables, by the USB ids of the modem
// that has them (type 2 is known to the managers but to no table).
enum EModemDeviceType : int {
  MDT_NONE = 0,
  MDT_1199_683C = 1,
  MDT_TYPE_2 = 2,
  MDT_1199_68A2 = 3,
  MDT_1199_68A3 = 4,
  MDT_1199_68C0 = 5,
  MDT_1199_9070 = 6,
  MDT_12D1_1404 = 7,
  MDT_12D1_1573 = 8,
  MDT_0AF0_9000 = 9,
  MDT_1BC7_0021 = 10,
  MDT_1BC7_1201 = 11,
  MDT_05C6_9215 = 12,
  MDT_05C6_9003 = 13,
  MDT_2C7C_0121 = 14,
  MDT_2C7C_0125 = 15,
};

// A USB serial port of a modem (115200 baud); connected while open.
class IUSBSerialPortConnection : public IConnection {
 public:
  // Opens the device node; false on failure.
  virtual bool Open(const char* szDevicePath) = 0;

 protected:
  ~IUSBSerialPortConnection() override = default;
};

// An external program launched and tracked for its owner (owned, not
// counted; destroying it ends the program at once).
class IExtProcessTracker {
 public:
  virtual ~IExtProcessTracker() = default;
  // One termination step; instant also stops following the program without
  // waiting for its end. The trackers give 0 only at a termination failure.
  virtual int Terminate(bool bInstant) = 0;
  // Positive while the program runs.
  virtual int GetProcessID() const = 0;
};

// The PPP daemon of an AT modem.
class IPPPDaemon : public IExtProcessTracker {
 public:
  // Writes the secrets files; the password goes nowhere else.
  virtual bool WriteSecrets(const std::string& sUser, const std::string& sPassword, bool bPAP,
                            bool bCHAP) = 0;
  // Starts pppd on the serial device; false on failure.
  virtual bool LaunchDaemon(const std::string& sSerialDevice) = 0;
};

// What the AT manager asks of its modem: its type, its ports and the PPP
// daemon. Called on the modem's own thread only.
class IModemInterfacesManager : public virtual ISticky {
 public:
  virtual EModemDeviceType GetModemDeviceType() = 0;
  virtual bool HasATInterface() = 0;
  // The opened port, or null; the manager does not own a reference.
  virtual IConnection* GetATConnection() = 0;
  virtual bool HasDataInterface() = 0;
  virtual IConnection* GetDataConnection() = 0;
  virtual bool HasNMEAInterface() = 0;
  virtual IConnection* GetNMEAConnection() = 0;
  virtual bool IsValid() = 0;
  virtual bool StartPPP(const SApplicationConnectionParams& params) = 0;
  virtual void StopPPP() = 0;
  virtual bool IsPPPOK() = 0;
  virtual bool Reset() = 0;

 protected:
  ~IModemInterfacesManager() override = default;
};

// What both managers take from the board before Manage.
class IModemManagementBase : public IModem {
 public:
  // The manager registers itself as the device's modem.
  virtual void SetCaptureDevice(CCaptureDeviceBehaviorBase* pDevice) = 0;
  virtual void SetNetworkScanner(INetworkChangesScanTrigger* pScanner) = 0;
  virtual void SetConnectionParams(SApplicationConnectionParams* pParams) = 0;
  virtual void SetMainScheduler(IScheduler* pScheduler) = 0;
  virtual void SetSendingScheduler(IScheduler* pScheduler) = 0;
  // Runs the modem until the device terminates.
  virtual void Manage() = 0;

 protected:
  ~IModemManagementBase() override = default;
};

// The AT-command manager.
class IModemConnectionManagement : public IModemManagementBase {
 public:
  virtual void SetModemInterfaces(IModemInterfacesManager* pInterfaces) = 0;
  // Keeps the manager from opening an NMEA port (modem types 1 and 4).
  virtual void SetNoNMEAConnection(bool bNoNMEA) = 0;
  virtual void ReleaseResources() = 0;

 protected:
  ~IModemConnectionManagement() override = default;
};

// The QMI device as the QMI manager sees it: one message out, the modem's
// network interface up and down, its AT port. Called on the modem's own
// thread only.
class IQMIModemInterface : public virtual ISticky {
 public:
  virtual bool IsValid() = 0;
  // pMessage: a whole request (QMUX header and SDU); false when it was not
  // written.
  virtual bool SendMsg(unsigned char* pMessage) = 0;
  // Brings the interface up and configures it point-to-point with the
  // dotted IPv4 texts.
  virtual void SetupNetwork(const char* szAddress, const char* szDNS1, const char* szDNS2, const char* szGateway,
                            const char* szSubnetMask) = 0;
  virtual void NetworkDown() = 0;
  virtual EModemDeviceType GetModemDeviceType() = 0;
  // The opened AT port with one reference for the caller, or null.
  virtual IConnection* GetATConnection() = 0;
  virtual bool Reset() = 0;

 protected:
  ~IQMIModemInterface() override = default;
};

// The QMI manager.
class IQMIConnectionManagement : public IModemManagementBase {
 public:
  // Null detaches the manager from its device.
  virtual void SetModemInterface(IQMIModemInterface* pInterface) = 0;
  // One message the driver read (QMUX header rebuilt, QMUX length + 1
  // bytes); called on the thread that serves the driver's files.
  virtual void HandleQMIMessage(const unsigned char* pMessage) = 0;

 protected:
  ~IQMIConnectionManagement() override = default;
};

// The QMI driver's device interface of one modem.
class IGobiNetDriverInterface : public IQMIModemInterface {
 public:
  virtual void SetSocketListener(CSocketTrafficListener* pListener) = 0;
  virtual void SetATPortPath(const std::string& sPath) = 0;
  virtual void SetModemType(EModemDeviceType eType) = 0;
  // Chooses the QMI device of that instance (0 for the first QMI modem).
  virtual void SetInstanceIndex(int iIndex) = 0;
  virtual void SetConnectionManagement(IQMIConnectionManagement* pManager) = 0;
  virtual void ReleaseAllResources() = 0;

 protected:
  ~IGobiNetDriverInterface() override = default;
};

// The QMI driver's side of one QMI modem: CGobiNetDriverInterface (the QMI
// manager's IQMIModemInterface) keeps one service file per QMI service, opened
// on the service's first request; CGobiNetServiceFile is one such file, a
// handler on the main socket listener that reads the modem's SDUs of its
// service, rebuilds their QMUX header and hands them to the manager.
//
// Threads. The manager's thread sends (and so opens files) and finally calls
// ReleaseAllResources; the main thread serves the files (ReadInput,
// HandleError). A file's descriptor and manager are guarded by its m_mtxFile;
// Close is serialised by m_mtxClose, which is taken before the listener's map
// lock (the listener calls GetSocket under its map lock, which takes
// m_mtxFile; m_mtxFile is never held while calling the listener or the
// manager). The driver interface's slots are touched by the manager's thread
// only.
//
// References. Manager -> driver interface -> service files -> manager, and
// driver interface -> manager: a ring broken at the end of the QMI thread by
// the manager's SetModemInterface(null) and ReleaseAllResources.
#pragma once

#include <functional>
#include <string>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "links/modems/ModemInterfaces.h"
#include "links/modems/QMIMessage.h"
#include "transport/SocketTrafficListener.h"

class CGobiNetServiceFile : public ISocketTrafficHandler {
 public:
  static constexpr int kBufferSize = 4096;

  // Made as AutoDeleteThreadObjectImpl<CGobiNetServiceFile>.
  CGobiNetServiceFile() = default;
  CGobiNetServiceFile(const CGobiNetServiceFile&) = delete;
  CGobiNetServiceFile& operator=(const CGobiNetServiceFile&) = delete;

  // Opens "/dev/qcqmi" + instance under the unit root, binds it to the
  // service and registers with the listener; false (logged) on failure.
  bool Open(int iInstanceIndex, int iService, CSocketTrafficListener* pListener, IQMIConnectionManagement* pManager)
      EXCLUDES(m_mtxFile, m_mtxClose);
  // Unregisters, closes and lets go of the manager; any thread.
  void Close() EXCLUDES(m_mtxFile, m_mtxClose);
  // Writes the SDU of a whole message; false when closed, on a failed or
  // short write (logged).
  bool SendMsg(const unsigned char* pMessage) EXCLUDES(m_mtxFile);
  bool IsOpen() EXCLUDES(m_mtxFile);

  // ---- ISocketTrafficHandler ----
  int GetEventFlags() override { return EventInput; }
  int GetSocket() override EXCLUDES(m_mtxFile);
  void* ReadInput() override EXCLUDES(m_mtxFile);
  void ProcessInputObject(void*) override {}
  void HandleOutput() override {}
  void HandleError() override EXCLUDES(m_mtxFile, m_mtxClose);

 protected:
  ~CGobiNetServiceFile() override { Close(); }

 private:
  CMutualExclusion m_mtxClose;
  CMutualExclusion m_mtxFile;
  int m_iFile GUARDED_BY(m_mtxFile) = -1;
  int m_iInstanceIndex GUARDED_BY(m_mtxFile) = -1;
  unsigned char m_cService GUARDED_BY(m_mtxFile) = 255;
  IQMIConnectionManagement* m_pConnectionManagement GUARDED_BY(m_mtxFile) = nullptr;  // counted
  CSocketTrafficListener* m_pTrafficListener GUARDED_BY(m_mtxFile) = nullptr;
  // Six header bytes rebuilt on each read, then the SDU. The serving thread's.
  unsigned char m_Buffer[kBufferSize] = {};
};

class CGobiNetDriverInterface : public IGobiNetDriverInterface {
 public:
  // Makes an unopened USB serial port with one reference (the AT port).
  using FnMakePort = std::function<IUSBSerialPortConnection*()>;

  // Made as AutoDeleteThreadObjectImpl<CGobiNetDriverInterface>.
  explicit CGobiNetDriverInterface(FnMakePort fnMakePort);
  CGobiNetDriverInterface(const CGobiNetDriverInterface&) = delete;
  CGobiNetDriverInterface& operator=(const CGobiNetDriverInterface&) = delete;

  // ---- IQMIModemInterface ----
  bool IsValid() override { return true; }
  bool SendMsg(unsigned char* pMessage) override;
  void SetupNetwork(const char* szAddress, const char* szDNS1, const char* szDNS2, const char* szGateway,
                    const char* szSubnetMask) override;
  void NetworkDown() override;
  EModemDeviceType GetModemDeviceType() override { return m_eModemDeviceType; }
  IConnection* GetATConnection() override;
  // The manager never resets the modem through the driver.
  bool Reset() override { return false; }

  // ---- IGobiNetDriverInterface ----
  void SetSocketListener(CSocketTrafficListener* pListener) override { m_pTrafficListener = pListener; }
  void SetATPortPath(const std::string& sPath) override { m_strATPort = sPath; }
  void SetModemType(EModemDeviceType eType) override { m_eModemDeviceType = eType; }
  void SetInstanceIndex(int iIndex) override;
  void SetConnectionManagement(IQMIConnectionManagement* pManager) override;
  void ReleaseAllResources() override;

  void CloseAllServices();
  const std::string& GetNetworkInterfaceName() const { return m_szNetworkInterface; }

 protected:
  ~CGobiNetDriverInterface() override { ReleaseAllResources(); }

 private:
  const FnMakePort m_fnMakePort;
  CGobiNetServiceFile* m_pServiceFiles[qmi::kServiceSlots] = {};  // counted
  CSocketTrafficListener* m_pTrafficListener = nullptr;
  IQMIConnectionManagement* m_pConnectionManagement = nullptr;  // counted
  std::string m_strATPort;
  EModemDeviceType m_eModemDeviceType = MDT_NONE;
  int m_iInstanceIndex = 0;
  std::string m_szNetworkInterface = "usb0";
};

// The per-modem objects of the board's modem threads. The AT modem's
// delegate (CModemCommandsThreadDelegate) is both the "Modem Management"
// thread and its manager's source of serial ports and of the PPP daemon;
// the QMI modem's delegate (CQMIModemThreadDelegate) carries what the "QMI
// Management" thread needs. Both run a member function of the capture
// device as their body and hold a reference on the device, so the device
// outlives its modem threads; the running threads are counted by a
// CModemThreadsGate, on which termination waits.
//
// Threads: the device sets a delegate up on the main thread before its
// thread starts; from then on only that thread (its manager) calls it.
#pragma once

#include <memory>
#include <string>

#include "app/ModemManagers.h"
#include "app/RevarazCaptureDevice.h"
#include "core/Locks.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"

// Counts the modem threads that run; WaitForAll returns once none does.
class CModemThreadsGate {
 public:
  CModemThreadsGate() = default;
  CModemThreadsGate(const CModemThreadsGate&) = delete;
  CModemThreadsGate& operator=(const CModemThreadsGate&) = delete;

  // Before a thread starts, and when it (or its failed start) ends.
  void Enter();
  void Leave();
  int GetRunning() const;
  // At most iMilliseconds (negative: without limit), measured on the
  // monotonic clock; true when no thread runs.
  bool WaitForAll(int iMilliseconds);

 private:
  mutable CMutualExclusion m_mtx;
  int m_iRunning GUARDED_BY(m_mtx) = 0;
  CWinEvent m_evAllEnded;  // set while none runs
};

// Made as AutoDeleteThreadObjectImpl<CModemCommandsThreadDelegate>; the
// thread holds the creating reference and releases it at its end.
class CModemCommandsThreadDelegate : public CSimpleThreadDelegate<CRevarazCaptureDevice>,
                                     public IModemInterfacesManager {
 public:
  // The longest device path kept (the modem tables' "%s%d" paths).
  static constexpr size_t kMaxPortPathLength = 49;

  // Runs the device's ModemCommandsThreadMainFunc; ports and PPP come from
  // the factory (borrowed; may be null, then no port opens).
  CModemCommandsThreadDelegate(CRevarazCaptureDevice* pThreadOwner, IModemManagersFactory* pFactory,
                               std::shared_ptr<CModemThreadsGate> pGate);
  CModemCommandsThreadDelegate(const CModemCommandsThreadDelegate&) = delete;
  CModemCommandsThreadDelegate& operator=(const CModemCommandsThreadDelegate&) = delete;

  // Stores the device and takes a reference on it; null is ignored.
  void SetDevice(CRevarazCaptureDevice* pDevice);
  CRevarazCaptureDevice* GetDevice() const { return m_pDevice; }
  void SetModemDeviceType(EModemDeviceType eType) { m_eModemType = eType; }
  // Empty: the modem has no such port.
  void SetATPortPath(const std::string& sPath) { m_sATPortPath = sPath; }
  void SetDataPortPath(const std::string& sPath) { m_sDataPortPath = sPath; }
  void SetNMEAPortPath(const std::string& sPath) { m_sNMEAPortPath = sPath; }
  const std::string& GetATPortPath() const { return m_sATPortPath; }
  const std::string& GetDataPortPath() const { return m_sDataPortPath; }
  const std::string& GetNMEAPortPath() const { return m_sNMEAPortPath; }
  const std::shared_ptr<CModemThreadsGate>& GetThreadsGate() const { return m_pGate; }

  // ---- IModemInterfacesManager ----
  EModemDeviceType GetModemDeviceType() override { return m_eModemType; }
  bool HasATInterface() override { return !m_sATPortPath.empty(); }
  IConnection* GetATConnection() override;
  bool HasDataInterface() override { return !m_sDataPortPath.empty(); }
  IConnection* GetDataConnection() override;
  bool HasNMEAInterface() override { return !m_sNMEAPortPath.empty(); }
  IConnection* GetNMEAConnection() override;
  bool IsValid() override { return true; }
  // The first call makes the PPP daemon and writes its secrets; every call
  // launches it on the data port. False without a data port.
  bool StartPPP(const SApplicationConnectionParams& params) override;
  void StopPPP() override;
  bool IsPPPOK() override;
  bool Reset() override { return false; }

 protected:
  ~CModemCommandsThreadDelegate() override;

 private:
  // The slot's connection, made on first use and opened while closed; null
  // for an empty path or when it does not open (the slot keeps the object
  // for the next attempt).
  IConnection* CreateOpenReturn(const char* szLabel, const std::string& sPath,
                                IUSBSerialPortConnection*& pSlot);
  // Writes the secrets of the parameters' credentials; false when they
  // could not be written.
  bool ConfigurePPP(const SApplicationConnectionParams& params);

  IModemManagersFactory* const m_pFactory;
  const std::shared_ptr<CModemThreadsGate> m_pGate;
  CRevarazCaptureDevice* m_pDevice = nullptr;  // counted
  EModemDeviceType m_eModemType = MDT_NONE;
  std::string m_sATPortPath;
  std::string m_sDataPortPath;
  std::string m_sNMEAPortPath;
  IUSBSerialPortConnection* m_pATConnection = nullptr;  // counted
  IUSBSerialPortConnection* m_pDataConnection = nullptr;
  IUSBSerialPortConnection* m_pNMEAConnection = nullptr;
  std::unique_ptr<IPPPDaemon> m_pPPP;
};

// Made as AutoDeleteThreadObjectImpl<CQMIModemThreadDelegate>; the thread
// holds the creating reference and releases it at its end.
class CQMIModemThreadDelegate : public CSimpleThreadDelegate<CRevarazCaptureDevice>,
                                public virtual ISticky {
 public:
  // Takes a reference on the device for the thread's life.
  CQMIModemThreadDelegate(CRevarazCaptureDevice* pDevice, const std::string& sATPortPath,
                          EModemDeviceType eType, int iInstanceIndex, std::shared_ptr<CModemThreadsGate> pGate);
  CQMIModemThreadDelegate(const CQMIModemThreadDelegate&) = delete;
  CQMIModemThreadDelegate& operator=(const CQMIModemThreadDelegate&) = delete;

  const std::string& GetATPortPath() const { return m_sATPortPath; }
  EModemDeviceType GetModemDeviceType() const { return m_eModemType; }
  int GetInstanceIndex() const { return m_iInstanceIndex; }
  const std::shared_ptr<CModemThreadsGate>& GetThreadsGate() const { return m_pGate; }

 protected:
  ~CQMIModemThreadDelegate() override;

 private:
  CRevarazCaptureDevice* const m_pDevice;  // counted
  const std::string m_sATPortPath;
  const EModemDeviceType m_eModemType;
  const int m_iInstanceIndex;
  const std::shared_ptr<CModemThreadsGate> m_pGate;
};

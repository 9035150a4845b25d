// Recording stand-ins for the modem managers the board's modem threads run:
// every object the factory makes notes what it was given as lines
// "Name(arguments)"; the factory keeps a reference on each, so a test reads
// them after the threads have ended. The AT manager's Manage runs the
// test's script against its port provider, then waits for the device's
// termination, as a real manager does.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/ModemManagers.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "records/ConnectionParameters.h"

namespace vrxtest {

// The lines one fake recorded, thread-safe (peripheral_rig.h has its own
// CCallLog; both reach test_app, so one name would be two classes).
class CLineLog {
 public:
  // The modem threads add lines while the test may be reading, so the lock is held for the push.
  void Add(const std::string& sLine) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vLines.push_back(sLine);
  }
  // Hands out a copy made under the lock, so the caller can walk the lines while other threads go
  // on adding.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vLines;
  }
  bool Has(const std::string& sLine) const {
    // Walks a snapshot from Lines, which takes the lock itself; locking here as well would
    // deadlock, since the mutex is not recursive. The whole line has to match, arguments and
    // brackets included.
    for (const std::string& s : Lines())
      if (s == sLine) return true;
    return false;
  }

 private:
  // Mutable because the const readers have to lock it too.
  mutable std::mutex m_mtx;
  std::vector<std::string> m_vLines;
};

// Reduces a pointer to whether it was given, so that the recorded lines are the same on each run
// and can be compared as text.
inline std::string PtrText(const void* p) { return p ? "set" : "null"; }

class CFakeSerialPort : public IUSBSerialPortConnection {
 public:
  // The set is taken by value: a port keeps the failing paths it was made with, and later changes
  // to the factory's set do not reach it.
  explicit CFakeSerialPort(std::set<std::string> setFailing) : m_setFailing(std::move(setFailing)) {}
  bool Open(const char* szPath) override {
    m_Log.Add(std::string("Open(") + szPath + ")");
    // A path in the failing set leaves the port closed. With "/dev/x" in the set, Open("/dev/x")
    // is still logged, then answers false, and GetConnectionStatus says disconnected; another path
    // opens the port. No real device is touched.
    m_bOpen = m_setFailing.count(szPath) == 0;
    return m_bOpen;
  }
  void Disconnect() override { m_bOpen = false; }
  int GetCurrentWriteQueueLength() override { return 0; }
  // An open port claims the full length as sent and drops the bytes without logging them; a closed
  // one takes 0.
  int Send(const void*, int iLength, IDataTransportHandler*) override { return m_bOpen ? iLength : 0; }
  // No input ever arrives, in agreement with the empty read queue reported below.
  int Receive(void*, int) override { return 0; }
  EConnectionStatus GetConnectionStatus() override { return m_bOpen ? ConnectionConnected : ConnectionDisconnected; }
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override { return ReadQueueEmpty; }
  int GetAvailableReadQueueLength() override { return 0; }
  int GetAvailableWriteQueueLength() override { return -1; }
  int GetMaxWriteQueueLength() override { return -1; }
  long long GetOutputQueueDelayTime() override { return 0; }
  CLineLog m_Log;

 private:
  const std::set<std::string> m_setFailing;
  bool m_bOpen = false;
};

class CFakePPP : public IPPPDaemon {
 public:
  // The log is shared, not owned: the caller owns this object and may destroy it at any time,
  // while the lines must remain readable afterwards.
  explicit CFakePPP(std::shared_ptr<CLineLog> pLog, bool bSecretsFail)
      : m_pLog(std::move(pLog)), m_bSecretsFail(bSecretsFail) {}
  // Leaves a line, so a test can check that the daemon object was let go, and after which other
  // step.
  ~CFakePPP() override { m_pLog->Add("~PPP"); }
  bool WriteSecrets(const std::string& sUser, const std::string& sPassword, bool bPAP, bool bCHAP) override {
    // A protocol that is off shows as a dash: user "u", password "p" with PAP only gives
    // "WriteSecrets(u,p,pap,-)". The line is written even when the call is set to fail.
    m_pLog->Add("WriteSecrets(" + sUser + "," + sPassword + "," + (bPAP ? "pap" : "-") + "," +
                (bCHAP ? "chap" : "-") + ")");
    return !m_bSecretsFail;
  }
  bool LaunchDaemon(const std::string& sDevice) override {
    m_pLog->Add("LaunchDaemon(" + sDevice + ")");
    m_iPid = 4242;  // a fake: nothing runs, nothing is signalled
    return true;
  }
  int Terminate(bool bInstant) override {
    m_pLog->Add(std::string("Terminate(") + (bInstant ? "instant" : "step") + ")");
    m_iPid = -1;
    return 0;
  }
  // Answers 4242 between LaunchDaemon and Terminate, and -1 before and after.
  int GetProcessID() const override { return m_iPid; }

 private:
  std::shared_ptr<CLineLog> m_pLog;
  const bool m_bSecretsFail;
  int m_iPid = -1;
};

// What both fake managers record of their wiring.
template <class TBase>
class CFakeManagerBase : public TBase {
 public:
  void SetCaptureDevice(CCaptureDeviceBehaviorBase* pDevice) override {
    // Kept for WaitForTheEnd as a plain pointer without a reference of its own, so the device has
    // to live until Manage has returned.
    m_pDevice = pDevice;
    m_Log.Add("SetCaptureDevice(" + PtrText(pDevice) + ")");
    // Makes the fake known to the device as its modem. A null device is only recorded, as there is
    // nothing to register with.
    if (pDevice) pDevice->RegisterModem(this);
  }
  void SetNetworkScanner(INetworkChangesScanTrigger* p) override { m_Log.Add("SetNetworkScanner(" + PtrText(p) + ")"); }
  void SetConnectionParams(SApplicationConnectionParams* p) override {
    // The pointer itself is kept, so the script works on the caller's own parameters and not on a
    // copy; they must stay alive while Manage runs.
    m_pParams = p;
    m_Log.Add("SetConnectionParams(" + PtrText(p) + ")");
  }
  void SetMainScheduler(IScheduler* p) override { m_Log.Add("SetMainScheduler(" + PtrText(p) + ")"); }
  void SetSendingScheduler(IScheduler* p) override { m_Log.Add("SetSendingScheduler(" + PtrText(p) + ")"); }
  void EnableModem(bool b) override { m_Log.Add(std::string("EnableModem(") + (b ? "1" : "0") + ")"); }
  void EnableGPS(bool b) override { m_Log.Add(std::string("EnableGPS(") + (b ? "1" : "0") + ")"); }
  void EnableModemDebug(bool b) override { m_Log.Add(std::string("EnableModemDebug(") + (b ? "1" : "0") + ")"); }
  bool SendPhoneTextMessage() override { return false; }
  // Until the device terminates, as a real manager runs its modem.
  void WaitForTheEnd() {
    // Waits again after each wait that ends without termination. With no device set it returns at
    // once, and Manage then ends right after its script.
    if (m_pDevice)
      while (!m_pDevice->WaitForTermination(1000)) {
      }
  }
  CLineLog m_Log;

 protected:
  CCaptureDeviceBehaviorBase* m_pDevice = nullptr;
  SApplicationConnectionParams* m_pParams = nullptr;
};

class CFakeATManager : public CFakeManagerBase<IModemConnectionManagement> {
 public:
  // The factory passes its script in here; an empty function is allowed and makes Manage do
  // nothing but wait.
  explicit CFakeATManager(std::function<void(IModemInterfacesManager&, SApplicationConnectionParams*)> fnScript)
      : m_fnScript(std::move(fnScript)) {}
  ~CFakeATManager() override = default;
  void SetModemInterfaces(IModemInterfacesManager* p) override {
    m_pInterfaces = p;
    m_Log.Add("SetModemInterfaces(" + PtrText(p) + ")");
  }
  void SetNoNMEAConnection(bool b) override { m_Log.Add(std::string("SetNoNMEAConnection(") + (b ? "1" : "0") + ")"); }
  void Manage() override {
    m_Log.Add("Manage()");
    // Runs on the thread that called Manage, so what the script captures must bear use from there.
    // It is skipped without a script or an interfaces manager. The parameters are null if
    // SetConnectionParams was not called, which the script has to allow for.
    if (m_fnScript && m_pInterfaces) m_fnScript(*m_pInterfaces, m_pParams);
    WaitForTheEnd();
    // Written only after the device's termination was seen, so this line tells a test that the
    // managing thread got out of the wait.
    m_Log.Add("Manage() ended");
  }
  void ReleaseResources() override { m_Log.Add("ReleaseResources()"); }

 private:
  std::function<void(IModemInterfacesManager&, SApplicationConnectionParams*)> m_fnScript;
  IModemInterfacesManager* m_pInterfaces = nullptr;
};

// Has no script: its Manage only holds the thread until the device terminates, between the two
// recorded lines.
class CFakeQMIManager : public CFakeManagerBase<IQMIConnectionManagement> {
 public:
  void SetModemInterface(IQMIModemInterface* p) override { m_Log.Add("SetModemInterface(" + PtrText(p) + ")"); }
  void HandleQMIMessage(const unsigned char*) override {}
  void Manage() override {
    m_Log.Add("Manage()");
    WaitForTheEnd();
    m_Log.Add("Manage() ended");
  }
};

// Records the wiring calls and claims to be valid, but sends nothing, resets nothing and offers no
// AT connection.
class CFakeGobiDriver : public IGobiNetDriverInterface {
 public:
  void SetSocketListener(CSocketTrafficListener* p) override { m_Log.Add("SetSocketListener(" + PtrText(p) + ")"); }
  void SetATPortPath(const std::string& s) override { m_Log.Add("SetATPortPath(" + s + ")"); }
  // The type is recorded as its enum number, so an expected line is best built with std::to_string
  // from the same enum value.
  void SetModemType(EModemDeviceType e) override { m_Log.Add("SetModemType(" + std::to_string(e) + ")"); }
  void SetInstanceIndex(int i) override { m_Log.Add("SetInstanceIndex(" + std::to_string(i) + ")"); }
  void SetConnectionManagement(IQMIConnectionManagement* p) override {
    m_Log.Add("SetConnectionManagement(" + PtrText(p) + ")");
  }
  void ReleaseAllResources() override { m_Log.Add("ReleaseAllResources()"); }
  bool IsValid() override { return true; }
  bool SendMsg(unsigned char*) override { return false; }
  void SetupNetwork(const char*, const char*, const char*, const char*, const char*) override {}
  void NetworkDown() override {}
  EModemDeviceType GetModemDeviceType() override { return MDT_NONE; }
  IConnection* GetATConnection() override { return nullptr; }
  bool Reset() override { return false; }
  CLineLog m_Log;
};

// Makes the fakes and keeps one reference on each until it goes. Outlives
// the device's modem threads (the test waits for their end).
class CFakeModemFactory : public IModemManagersFactory {
 public:
  using FnScript = std::function<void(IModemInterfacesManager&, SApplicationConnectionParams*)>;
  CFakeModemFactory() = default;
  ~CFakeModemFactory() {
    // Gives back the factory's own references. A fake that its user has already released goes
    // here, and pointers got from the accessors below are no longer usable.
    for (auto* p : m_vATManagers) p->Release();
    for (auto* p : m_vQMIManagers) p->Release();
    for (auto* p : m_vDrivers) p->Release();
    for (auto* p : m_vPorts) p->Release();
  }
  // A copy would hold the same pointers and release each of them a second time.
  CFakeModemFactory(const CFakeModemFactory&) = delete;
  CFakeModemFactory& operator=(const CFakeModemFactory&) = delete;

  // Set before the threads start.
  FnScript m_fnScript;
  // Copied into each port as it is made, and read without the lock; a change therefore counts only
  // for ports made later.
  std::set<std::string> m_setFailingPorts;
  bool m_bSecretsFail = false;
  // One log for every PPP object of this factory, so the lines of successive daemons stand in one
  // order and outlast the objects.
  const std::shared_ptr<CLineLog> m_pPPPLog = std::make_shared<CLineLog>();

  IModemConnectionManagement* CreateModemConnectionManagement() override {
    auto* p = new AutoDeleteThreadObjectImpl<CFakeATManager>(m_fnScript);
    // This first reference belongs to the caller, who has to release it.
    p->AddRef();
    p->AddRef();  // the factory's
    // Modem threads may create managers at the same time, so the list is guarded; the new object
    // needs no lock until it is in the list.
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vATManagers.push_back(p);
    return p;
  }
  IQMIConnectionManagement* CreateQMIConnectionManagement() override {
    auto* p = new AutoDeleteThreadObjectImpl<CFakeQMIManager>();
    // Two references as above, one for the caller and one for the factory.
    p->AddRef();
    p->AddRef();
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vQMIManagers.push_back(p);
    return p;
  }
  IGobiNetDriverInterface* CreateGobiNetDriverInterface() override {
    auto* p = new AutoDeleteThreadObjectImpl<CFakeGobiDriver>();
    p->AddRef();
    p->AddRef();
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vDrivers.push_back(p);
    return p;
  }
  IUSBSerialPortConnection* CreateUSBSerialPortConnection() override {
    auto* p = new AutoDeleteThreadObjectImpl<CFakeSerialPort>(m_setFailingPorts);
    p->AddRef();
    p->AddRef();
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vPorts.push_back(p);
    return p;
  }
  // Unlike the other fakes this one is owned by the caller alone. The factory keeps no pointer to
  // it, and a test reads m_pPPPLog instead.
  std::unique_ptr<IPPPDaemon> CreatePPP() override {
    m_pPPPLog->Add("CreatePPP");
    return std::unique_ptr<IPPPDaemon>(new CFakePPP(m_pPPPLog, m_bSecretsFail));
  }

  // A copy of the list in order of creation. The pointers are borrowed: they carry no reference
  // for the caller and hold until the factory is destroyed.
  std::vector<CFakeATManager*> ATManagers() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vATManagers;
  }
  std::vector<CFakeQMIManager*> QMIManagers() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vQMIManagers;
  }
  std::vector<CFakeGobiDriver*> Drivers() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vDrivers;
  }
  std::vector<CFakeSerialPort*> Ports() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vPorts;
  }

 private:
  // Guards the four lists only, not the fakes in them, which rely on their own logs' locks.
  std::mutex m_mtx;
  std::vector<CFakeATManager*> m_vATManagers;
  std::vector<CFakeQMIManager*> m_vQMIManagers;
  std::vector<CFakeGobiDriver*> m_vDrivers;
  std::vector<CFakeSerialPort*> m_vPorts;
};

}  // namespace vrxtest

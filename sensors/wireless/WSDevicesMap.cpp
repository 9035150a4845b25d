// The wireless sensors and their ports (see WSDevicesMap.h).
#include "sensors/wireless/WSDevicesMap.h"

#include <cstring>
#include <vector>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"

namespace wsensor {

namespace {

// Keeps the wireless sensors by short address and shows their state as named input and output
// ports. A report runs through ProcessWiredMessage: the device is found or made, stores the
// values, and the list of changes goes to one handler per property kind, which sets or withdraws
// ports; then address, time-out, hardware id and missing properties are seen to. Scheduler jobs
// ping, probe and expire devices, each holding a reference to the map's state. A device's
// m_mtxPorts is taken before the map's m_mtx, not the other way round. CWSDevicesMap forwards to
// the state.
class CCaptureDevicePorts final : public IWSDevicePorts {
 public:
  explicit CCaptureDevicePorts(CCaptureDeviceBehaviorBase* pDevice) : m_pDevice(pDevice) {}
  void SetInputPort(const std::wstring& wsName, int iValue, int iNormalValue) override {
    (void)m_pDevice->SetDynamicInputPortProperties(wsName, iValue, iNormalValue);
  }
  void SetOutputPort(const std::wstring& wsName, int iValue) override {
    (void)m_pDevice->SetDynamicOutputPortProperties(wsName, iValue);
  }
  void RemoveInputPort(const std::wstring& wsName) override { (void)m_pDevice->RemoveDynamicInputPort(wsName); }
  void RemoveOutputPort(const std::wstring& wsName) override { (void)m_pDevice->RemoveDynamicOutputPort(wsName); }

 private:
  CStickyPtr<CCaptureDeviceBehaviorBase> m_pDevice;
};

// An absent value, or one that is not two bytes long, counts as a word with no bit set, so a first
// report compares as a change from 0.
uint16_t WordOf(bool bHas, const TPropValue& v) {
  return bHas && v.size() == 2 ? static_cast<uint16_t>(mu::TwoBytesToIntLE(v.data())) : 0;
}

// Cuts at the first NUL as CWSDevicePropsMap::GetString does, so a name taken from a change equals
// the same name read from the store.
std::wstring TextOf(const TPropValue& v) {
  size_t n = 0;
  while (n < v.size() && v[n] != 0) ++n;
  std::wstring ws;
  mu::ConvertString(reinterpret_cast<const char*>(v.data()), static_cast<int>(n), ws);
  return ws;
}

}  // namespace

std::shared_ptr<IWSDevicePorts> MakeCaptureDevicePorts(CCaptureDeviceBehaviorBase* pDevice) {
  if (!pDevice) return nullptr;
  return std::make_shared<CCaptureDevicePorts>(pDevice);
}

// The map's state; counted so that a job running on the scheduler's thread
// keeps it while the extension closes.
class CWSDevicesMapImpl : public virtual ISticky {
 public:
  CWSDevicesMapImpl() = default;
  ~CWSDevicesMapImpl() override = default;

  // Plain pointers without a reference, so their targets must outlive their use here. FindOrAdd
  // copies the current values into each new device; setting them later does not reach devices
  // already in the map.
  std::atomic<IWiredSender*> m_pSender{nullptr};
  std::atomic<IScheduler*> m_pScheduler{nullptr};
  std::atomic<INetworkConnectionsProvider*> m_pProvider{nullptr};

  void SetPorts(std::shared_ptr<IWSDevicePorts> pPorts) {
    CMutexProtection lock(m_mtxRefs);
    m_pPorts = std::move(pPorts);
  }
  void SetLogger(IXMLLogger* pLogger) {
    CMutexProtection lock(m_mtxRefs);
    m_pLogger.Reset(pLogger);
  }
  // Returns a counted copy, so the caller can go on using the ports without the lock even if
  // SetPorts replaces them meanwhile.
  std::shared_ptr<IWSDevicePorts> Ports() {
    CMutexProtection lock(m_mtxRefs);
    return m_pPorts;
  }
  CStickyPtr<IXMLLogger> Logger() {
    CMutexProtection lock(m_mtxRefs);
    return m_pLogger;
  }

  int GetNumDevices() {
    CMutexProtection lock(m_mtx);
    return static_cast<int>(m_mDevices.size());
  }
  int GetDevices(uint16_t* pAddresses, int iCapacity) {
    CMutexProtection lock(m_mtx);
    int n = 0;
    for (auto& kv : m_mDevices) {
      if (n >= iCapacity) break;
      pAddresses[n++] = kv.first;
    }
    return n;
  }
  CWSDevice* Find(uint16_t usAddress, CStickyScope& scope) {
    CMutexProtection lock(m_mtx);
    auto it = m_mDevices.find(usAddress);
    if (it == m_mDevices.end()) return nullptr;
    // Assigned under the lock, before a removal on another thread can drop the map's hold on the
    // device.
    scope.Assign(it->second.Get());
    return it->second.Get();
  }
  // Finds the first device, by ascending address, whose stored value has the same length and
  // bytes. Addresses run from 0 to 65535, so an iExcluded of -1 leaves none out.
  CWSDevice* FindPropInOtherDevice(int iID, int iLength, const uint8_t* pValue, int iExcluded, CStickyScope& scope) {
    CMutexProtection lock(m_mtx);
    TPropValue v;
    for (auto& kv : m_mDevices) {
      if (static_cast<int>(kv.first) == iExcluded) continue;
      // HasValue matters when iLength is 0: GetValue returns 0 for an absent value too, which
      // would otherwise match.
      if (kv.second->Props().GetValue(iID, v) != iLength || !kv.second->Props().HasValue(iID)) continue;
      if (iLength > 0 && std::memcmp(v.data(), pValue, static_cast<size_t>(iLength)) != 0) continue;
      scope.Assign(kv.second.Get());
      return kv.second.Get();
    }
    return nullptr;
  }
  uint16_t GetAttachedAddress() {
    CMutexProtection lock(m_mtx);
    return m_usAttached;
  }

  void ProcessWiredMessage(const SShortBinaryMessagingHeader_t& header, const uint8_t* pData);
  void Clear();
  void ReleaseResources();
  bool RemoveDevice(uint16_t usAddress);
  bool SetPortValue(const wchar_t* wszName, int iValue);

 private:
  CWSDevice* FindOrAdd(uint16_t usAddress, CStickyScope& scope);
  bool ReplaceDeviceAddress(uint16_t usOld, uint16_t usNew);
  void SetAttachedDevice(CWSDevice* pDevice);
  void PingAttachedDevice();
  void UpdateDeviceTimeout(CWSDevice* pDevice, uint16_t usFrameAddress);
  void RemoveDeviceTimeBasedTasks_Unprotected(CWSDevice* pDevice, uint16_t usAddress) REQUIRES(m_mtx);
  void CheckForNewHWID(CWSDevice* pDevice);
  void CheckForMissingProps(CWSDevice* pDevice);
  // Every stored property as a change to none, then an empty props map.
  void ExpireDevice(CWSDevice* pDevice);

  // Property changes to the ports, one handler per kind.
  void SendDevicePropertyChangesToVRXDevice(CWSDevice* pDevice, const CPropChangesVector& changes);
  void SendDeviceNameChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes);
  void SendFlags1ChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes);
  void SendOutputPortNameChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes);
  void SendInputPortNameChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes);
  void SendROFlags1ChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes);
  void SendFlags2ChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes);
  void SendRSSIChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes);

  // A port's name: the stored text, or while the changes being handed
  // over expire it, the text it had (only to withdraw the port: a port is
  // set under a stored name alone, else nothing would withdraw it later).
  std::wstring StoredName(CWSDevice* pDevice, int iID);
  std::wstring NameOf(CWSDevice* pDevice, int iID, const CPropChangesVector& changes);
  void SetPortOf(CWSDevice* pDevice, int iPort, const CPropChangesVector& changes);
  void RemovePortOf(CWSDevice* pDevice, int iPort, const std::wstring& wsName, const CPropChangesVector& changes);
  void SetAccelerometerPort(CWSDevice* pDevice, const std::wstring& wsStem);
  void SetLowSignalPort(CWSDevice* pDevice, const std::wstring& wsStem);

  bool ScheduleJob_Unprotected(long long llDelay, const char* szName, PFN_SCHED_TIME_ARRIVED pfn, int iParam)
      REQUIRES(m_mtx);
  // Gives back the reference ScheduleJob_Unprotected took. The places that call RemoveTask do not
  // release it themselves, so for a job taken off it falls to this function.
  static void AbortJob(IScheduler*, void* pContext, int) { static_cast<CWSDevicesMapImpl*>(pContext)->Release(); }
  static void OnDeviceNetworkTimeoutFunction(IScheduler*, void* pContext, int iParam, bool& bReschedule);
  static void OnDeviceUSBPingTimeFunction(IScheduler*, void* pContext, int iParam, bool& bReschedule);
  static void OnDeviceTimeToProbeRSSI(IScheduler*, void* pContext, int iParam, bool& bReschedule);

  // May be taken while a device's m_mtxPorts is held, as SendFlags2ChangeToVRXDevice does; code
  // holding m_mtx must therefore not take m_mtxPorts.
  CMutualExclusion m_mtx;
  std::map<uint16_t, CStickyPtr<CWSDevice>> m_mDevices GUARDED_BY(m_mtx);
  // The device that is pinged instead of timed out. It starts as 0, and ReplaceDeviceAddress
  // carries it along when that device reports another address.
  uint16_t m_usAttached GUARDED_BY(m_mtx) = 0;
  unsigned m_uUSBPingInterval GUARDED_BY(m_mtx) = 0;
  // Addresses with a pending time-out or probe job, so that the jobs of
  // addresses no longer in the map can be taken off at the end.
  std::set<uint16_t> m_setTimeoutJobs GUARDED_BY(m_mtx);
  std::set<uint16_t> m_setProbeJobs GUARDED_BY(m_mtx);
  bool m_bPingJob GUARDED_BY(m_mtx) = false;
  CMutualExclusion m_mtxRefs;
  std::shared_ptr<IWSDevicePorts> m_pPorts GUARDED_BY(m_mtxRefs);
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxRefs);
};

// These values index kPorts and kWatched, so the three must keep the same order.
enum EPortKind { PortOutput1, PortOutput2, PortInput1, PortInput2 };
struct SPortDef {
  int iNameID;
  // The bit of flag word 16 that must be set for the port to be shown.
  uint16_t usPresent;
  bool bOutput;
};
constexpr SPortDef kPorts[4] = {{WSP_OUTPUT1_NAME, WSF1_OUTPUT1_CONNECTED, true},
                                {WSP_OUTPUT2_NAME, WSF1_OUTPUT2_CONNECTED, true},
                                {WSP_INPUT1_NAME, WSF1_INPUT1_CONNECTED, false},
                                {WSP_INPUT2_NAME, WSF1_INPUT2_CONNECTED, false}};

CWSDevice* CWSDevicesMapImpl::FindOrAdd(uint16_t usAddress, CStickyScope& scope) {
  bool bNew = false;
  CWSDevice* pDevice = nullptr;
  {
    CMutexProtection lock(m_mtx);
    auto it = m_mDevices.find(usAddress);
    if (it != m_mDevices.end()) {
      pDevice = it->second.Get();
    } else {
      CStickyPtr<CWSDevice> pNew(new AutoDeleteThreadObjectImpl<CWSDevice>());
      pNew->SetShortAddress(usAddress);
      pNew->SetWiredSender(m_pSender.load());
      pNew->SetConnectionsProvider(m_pProvider.load());
      pNew->SetScheduler(m_pScheduler.load());
      pDevice = pNew.Get();
      m_mDevices.emplace(usAddress, std::move(pNew));
      bNew = true;
    }
    scope.Assign(pDevice);
  }
  if (bNew) {
    CStickyPtr<IXMLLogger> pLogger = Logger();
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Status, L"New wireless sensor device",
                                 [&](CXMLLogMessage& m) { m.AddParameter(L"Address", static_cast<int>(usAddress)); });
  }
  return pDevice;
}

void CWSDevicesMapImpl::ProcessWiredMessage(const SShortBinaryMessagingHeader_t& header, const uint8_t* pData) {
  FUNC_STATE_ENTRY("WSDM::PWM");
  CStickyScope scope;
  CPropChangesVector changes;
  CWSDevice* pDevice;
  // A device that expired while its report was on the way here (its
  // time-out, a clearing) is out of the map already: the report goes to the
  // device the map makes anew, so that no port is set for the old one after
  // its expiry withdrew them.
  for (;;) {
    // The loop ends: RemoveDevice and Clear take a device out of the map before ExpireDevice flags
    // it, so the next pass cannot find the flagged one again.
    pDevice = FindOrAdd(header.m_usAddress, scope);
    // Held across both storing and port updates, so ExpireDevice does its work either wholly
    // before or wholly after them.
    CMutexProtection lock(pDevice->m_mtxPorts);
    if (pDevice->m_bExpired) continue;
    pDevice->ProcessWiredMessage(header, pData, changes);
    // All values of the report are stored by now; the handlers read the final state from the store
    // and the single steps from the changes.
    SendDevicePropertyChangesToVRXDevice(pDevice, changes);
    break;
  }
  // A report of property 3 moved the device.
  if (pDevice->GetShortAddress() != header.m_usAddress)
    (void)ReplaceDeviceAddress(header.m_usAddress, pDevice->GetShortAddress());
  UpdateDeviceTimeout(pDevice, header.m_usAddress);
  // Comes after the re-keying: the search leaves out the map key equal to the device's own
  // address, and under its old key the device would find itself and be removed.
  CheckForNewHWID(pDevice);
  CheckForMissingProps(pDevice);
  changes.ClearDeallocateOld();
}

// Moves the entry to its new key, or returns false when the old one is gone or the new one is
// taken. Jobs set up for the old address stay in the pending sets, from which ReleaseResources
// takes them off.
bool CWSDevicesMapImpl::ReplaceDeviceAddress(uint16_t usOld, uint16_t usNew) {
  CMutexProtection lock(m_mtx);
  auto it = m_mDevices.find(usOld);
  if (it == m_mDevices.end() || m_mDevices.count(usNew) != 0) return false;
  CStickyPtr<CWSDevice> pDevice = std::move(it->second);
  m_mDevices.erase(it);
  m_mDevices.emplace(usNew, std::move(pDevice));
  // A device first heard at 0 while m_usAttached is 0, then reporting address 0x1234, leaves
  // m_usAttached at 0x1234.
  if (m_usAttached == usOld) m_usAttached = usNew;
  return true;
}

// Delays are in microseconds, as the callers multiply seconds by 1000000. False means no job
// exists, either for want of a scheduler or because it refused, and callers record a job just on
// true.
bool CWSDevicesMapImpl::ScheduleJob_Unprotected(long long llDelay, const char* szName, PFN_SCHED_TIME_ARRIVED pfn,
                                                int iParam) {
  m_mtx.AssertHeld();
  IScheduler* pScheduler = m_pScheduler.load();
  if (!pScheduler) return false;
  // Taken before Schedule, since the job may run and release it on the scheduler's thread before
  // Schedule returns.
  AddRef();  // the job's
  if (pScheduler->Schedule(llDelay, szName, nullptr, pfn, &AbortJob, this, iParam)) return true;
  Release();
  return false;
}

void CWSDevicesMapImpl::PingAttachedDevice() {
  uint16_t usAttached;
  {
    CMutexProtection lock(m_mtx);
    usAttached = m_usAttached;
  }
  if (IWiredSender* pSender = m_pSender.load()) (void)pSender->SendToWire(WMT_ECHO_REQUEST, 0, usAttached, 0, nullptr);
}

// A report from the attached device keeps the ping job in step with GetUSBPingTimeSeconds; one
// from another device restarts that address's time-out. With a time-out of 60 seconds and reports
// at 0 and 40, it would fire at 100.
void CWSDevicesMapImpl::UpdateDeviceTimeout(CWSDevice* pDevice, uint16_t usFrameAddress) {
  FUNC_STATE_ENTRY("WSDM::UDT");
  bool bPing = false;
  {
    CMutexProtection lock(m_mtx);
    IScheduler* pScheduler = m_pScheduler.load();
    if (usFrameAddress == m_usAttached) {
      const unsigned uInterval = static_cast<unsigned>(pDevice->GetUSBPingTimeSeconds());
      // Compared first, so that an unchanged interval does not restart the count at each report.
      if (uInterval != m_uUSBPingInterval) {
        m_uUSBPingInterval = uInterval;
        bPing = true;
        if (pScheduler && m_bPingJob) (void)pScheduler->RemoveTask(nullptr, &OnDeviceUSBPingTimeFunction, this, 0);
        m_bPingJob = ScheduleJob_Unprotected(uInterval * 1000000LL, "usb ping time", &OnDeviceUSBPingTimeFunction, 0);
      }
    } else {
      if (pScheduler && m_setTimeoutJobs.count(usFrameAddress))
        (void)pScheduler->RemoveTask(nullptr, &OnDeviceNetworkTimeoutFunction, this, usFrameAddress);
      m_setTimeoutJobs.erase(usFrameAddress);
      if (ScheduleJob_Unprotected(pDevice->GetNetworkTimeoutSeconds() * 1000000LL, "device network timeout",
                                  &OnDeviceNetworkTimeoutFunction, usFrameAddress))
        m_setTimeoutJobs.insert(usFrameAddress);
    }
  }
  if (bPing) PingAttachedDevice();
}

void CWSDevicesMapImpl::OnDeviceUSBPingTimeFunction(IScheduler*, void* pContext, int, bool& bReschedule) {
  auto* pMap = static_cast<CWSDevicesMapImpl*>(pContext);
  // The job goes on, so its reference is kept; compare OnDeviceNetworkTimeoutFunction, which runs
  // once and releases it.
  pMap->PingAttachedDevice();
  // Every interval, half the dongle's USB time-out, while the map runs.
  bReschedule = true;
}

void CWSDevicesMapImpl::OnDeviceNetworkTimeoutFunction(IScheduler*, void* pContext, int iParam, bool&) {
  auto* pMap = static_cast<CWSDevicesMapImpl*>(pContext);
  const uint16_t usAddress = static_cast<uint16_t>(iParam);
  {
    CMutexProtection lock(pMap->m_mtx);
    // This job has already fired. With its entry gone, RemoveDevice below does not try to take it
    // off the scheduler while it runs.
    pMap->m_setTimeoutJobs.erase(usAddress);
  }
  CStickyScope scope;
  CWSDevice* pDevice = pMap->Find(usAddress, scope);
  CStickyPtr<IXMLLogger> pLogger = pMap->Logger();
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Wireless Sensor Device Timeout",
                               [&](CXMLLogMessage& m) {
                                 m.AddParameter(L"Address", iParam);
                                 if (pDevice) m.AddParameter(L"Timeout (seconds)", pDevice->GetNetworkTimeoutSeconds());
                               });
  (void)pMap->RemoveDevice(usAddress);
  // Last, because it may drop the final reference and with it pMap.
  pMap->Release();  // the job's
}

// Asks one sensor for property 41. The answer comes in as an ordinary report and reaches
// SendRSSIChangeToVRXDevice, which renews the low-signal port; the job repeats until it is taken
// off.
void CWSDevicesMapImpl::OnDeviceTimeToProbeRSSI(IScheduler*, void* pContext, int iParam, bool& bReschedule) {
  auto* pMap = static_cast<CWSDevicesMapImpl*>(pContext);
  if (IWiredSender* pSender = pMap->m_pSender.load())
    (void)pSender->SendToWire(WMT_QUERY, WSP_RSSI, static_cast<uint16_t>(iParam), 0, nullptr);
  bReschedule = true;
}

// Makes the device the attached one and takes off the time-out pending for its address, since
// UpdateDeviceTimeout keeps time-outs for the others.
void CWSDevicesMapImpl::SetAttachedDevice(CWSDevice* pDevice) {
  CMutexProtection lock(m_mtx);
  const uint16_t usAddress = pDevice->GetShortAddress();
  if (IScheduler* pScheduler = m_pScheduler.load(); pScheduler && m_setTimeoutJobs.count(usAddress))
    (void)pScheduler->RemoveTask(nullptr, &OnDeviceNetworkTimeoutFunction, this, usAddress);
  m_setTimeoutJobs.erase(usAddress);
  m_usAttached = usAddress;
}

// One hardware id at two addresses is treated as one sensor that moved: the device that has just
// reported stays and the other entry goes. If 0x0020 reports the id stored under 0x0010, the entry
// for 0x0010 is removed.
void CWSDevicesMapImpl::CheckForNewHWID(CWSDevice* pDevice) {
  if (!pDevice->Props().IsHardwareIDMarked()) return;
  pDevice->Props().ClearHardwareIDMark();
  TPropValue vID;
  if (pDevice->Props().GetValue(WSP_HARDWARE_ID, vID) == 0) return;
  CStickyScope scope;
  CWSDevice* pOther = FindPropInOtherDevice(WSP_HARDWARE_ID, static_cast<int>(vID.size()), vID.data(),
                                            pDevice->GetShortAddress(), scope);
  if (!pOther) return;
  const uint16_t usOther = pOther->GetShortAddress();
  const bool bWasAttached = GetAttachedAddress() == usOther;
  (void)RemoveDevice(usOther);
  if (bWasAttached) SetAttachedDevice(pDevice);
}

// Asks for at most five missing ids per report, in list order, until none is missing. With all 33
// open and each batch answered in full, that takes seven rounds, the last for three ids; the next
// check clears the mark.
void CWSDevicesMapImpl::CheckForMissingProps(CWSDevice* pDevice) {
  if (!pDevice->Props().IsMissingPropertiesMarked()) return;
  uint8_t aucIDs[5];
  const int n = pDevice->Props().GetMissingVarsList(aucIDs, 5);
  if (n == 0) {
    pDevice->Props().ClearMissingPropertiesMark();
    return;
  }
  if (IWiredSender* pSender = m_pSender.load())
    (void)pSender->SendToWire(WMT_QUERY, WSP_LIST, pDevice->GetShortAddress(), static_cast<unsigned short>(n), aucIDs);
}

void CWSDevicesMapImpl::RemoveDeviceTimeBasedTasks_Unprotected(CWSDevice* pDevice, uint16_t usAddress) {
  m_mtx.AssertHeld();
  pDevice->RemoveTimeBasedTasks();
  IScheduler* pScheduler = m_pScheduler.load();
  if (!pScheduler) return;
  if (m_setTimeoutJobs.erase(usAddress))
    (void)pScheduler->RemoveTask(nullptr, &OnDeviceNetworkTimeoutFunction, this, usAddress);
  if (m_setProbeJobs.erase(usAddress)) (void)pScheduler->RemoveTask(nullptr, &OnDeviceTimeToProbeRSSI, this, usAddress);
  if (usAddress == m_usAttached && m_bPingJob) {
    (void)pScheduler->RemoveTask(nullptr, &OnDeviceUSBPingTimeFunction, this, 0);
    m_bPingJob = false;
  }
}

void CWSDevicesMapImpl::ExpireDevice(CWSDevice* pDevice) {
  {
    CMutexProtection lock(pDevice->m_mtxPorts);
    // Set under m_mtxPorts: a report waiting for that lock sees the flag and turns to a new
    // device.
    pDevice->m_bExpired = true;
    CPropChangesVector changes;
    pDevice->Props().FillExpiredProperties(changes);
    // Comes before Props().Clear(), as the name handler still reads the flag words to know which
    // ports to withdraw. A port may be withdrawn twice here, as with the accelerometer's by the
    // name and by flag word 16, so an IWSDevicePorts has to accept that.
    SendDevicePropertyChangesToVRXDevice(pDevice, changes);
    pDevice->Props().Clear();
  }
  pDevice->CloseBridge();
}

bool CWSDevicesMapImpl::RemoveDevice(uint16_t usAddress) {
  FUNC_STATE_ENTRY("WSDM::RD");
  CStickyPtr<CWSDevice> pDevice;
  {
    CMutexProtection lock(m_mtx);
    auto it = m_mDevices.find(usAddress);
    if (it == m_mDevices.end()) return false;
    pDevice = std::move(it->second);
    m_mDevices.erase(it);
    RemoveDeviceTimeBasedTasks_Unprotected(pDevice.Get(), usAddress);
  }
  // The ports are told without the map's lock.
  ExpireDevice(pDevice.Get());
  CStickyPtr<IXMLLogger> pLogger = Logger();
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Removed Wireless Sensor Device",
                               [&](CXMLLogMessage& m) { m.AddParameter(L"Address", static_cast<int>(usAddress)); });
  return true;
}

// The devices are gathered under the lock and expired after it: ExpireDevice takes m_mtxPorts,
// which comes before m_mtx in the lock order.
void CWSDevicesMapImpl::Clear() {
  FUNC_STATE_ENTRY("WSDM::Clr");
  std::vector<CStickyPtr<CWSDevice>> vDevices;
  {
    CMutexProtection lock(m_mtx);
    for (auto& kv : m_mDevices) {
      RemoveDeviceTimeBasedTasks_Unprotected(kv.second.Get(), kv.first);
      vDevices.push_back(std::move(kv.second));
    }
    m_mDevices.clear();
    // Reset after the loop, which compares each address with m_usAttached to find the ping job's
    // owner.
    m_usAttached = 0;
  }
  for (auto& pDevice : vDevices) ExpireDevice(pDevice.Get());
}

void CWSDevicesMapImpl::ReleaseResources() {
  // Runs while the ports and the logger are still set, so that the devices' ports can be withdrawn
  // through them.
  Clear();
  {
    CMutexProtection lock(m_mtx);
    if (IScheduler* pScheduler = m_pScheduler.load()) {
      for (uint16_t us : m_setTimeoutJobs) (void)pScheduler->RemoveTask(nullptr, &OnDeviceNetworkTimeoutFunction, this, us);
      for (uint16_t us : m_setProbeJobs) (void)pScheduler->RemoveTask(nullptr, &OnDeviceTimeToProbeRSSI, this, us);
      if (m_bPingJob) (void)pScheduler->RemoveTask(nullptr, &OnDeviceUSBPingTimeFunction, this, 0);
    }
    // Emptied so that a second call, as when the facade's destructor follows an explicit release,
    // finds nothing to take off.
    m_setTimeoutJobs.clear();
    m_setProbeJobs.clear();
    m_bPingJob = false;
  }
  SetPorts(nullptr);
  SetLogger(nullptr);
}

// Asks the sensor to switch the output of that name. The stored flag word and the port are not
// touched here: they change with the sensor's next report of flag word 16.
bool CWSDevicesMapImpl::SetPortValue(const wchar_t* wszName, int iValue) {
  FUNC_STATE_ENTRY("WSDM::SPV");
  if (!wszName) return false;
  std::string sName;
  mu::ConvertString(wszName, static_cast<int>(std::wcslen(wszName)), sName);
  // The search compares against 16-byte NUL-padded fields, so the name is brought to that form:
  // "Relay" becomes 5 bytes and 11 zeros, and a longer UTF-8 text is cut at 16 bytes.
  uint8_t aucField[16] = {};
  std::memcpy(aucField, sName.data(), std::min<size_t>(sName.size(), sizeof(aucField)));
  CStickyScope scope;
  uint16_t usBit = WSF1_OUTPUT1_SET;
  // Output 1 is searched across all devices before output 2, so it wins when both carry the name.
  CWSDevice* pDevice = FindPropInOtherDevice(WSP_OUTPUT1_NAME, 16, aucField, -1, scope);
  if (!pDevice) {
    usBit = WSF1_OUTPUT2_SET;
    pDevice = FindPropInOtherDevice(WSP_OUTPUT2_NAME, 16, aucField, -1, scope);
  }
  if (!pDevice) return false;
  // The whole word is sent, so it starts from the stored one to keep the other bits. Switching
  // output 1 off in 0x0480 gives 0x0400, on again 0x0480.
  uint16_t usWord = pDevice->Props().GetUInt16(WSP_FLAGS1, 0);
  usWord = iValue != 0 ? static_cast<uint16_t>(usWord | usBit) : static_cast<uint16_t>(usWord & ~usBit);
  uint8_t aucWord[2];
  mu::IntToTwoBytesLE(usWord, aucWord);
  IWiredSender* pSender = m_pSender.load();
  return pSender && pSender->SendToWire(WMT_SET, WSP_FLAGS1, pDevice->GetShortAddress(), 2, aucWord);
}

// ---- Ports --------------------------------------------------------------------------------------

std::wstring CWSDevicesMapImpl::StoredName(CWSDevice* pDevice, int iID) {
  std::wstring ws;
  (void)pDevice->Props().GetString(iID, ws);
  return ws;
}

std::wstring CWSDevicesMapImpl::NameOf(CWSDevice* pDevice, int iID, const CPropChangesVector& changes) {
  std::wstring ws;
  if (pDevice->Props().GetString(iID, ws)) return ws;
  for (const SPropChangeEntry& e : changes.m_vEntries)
    if (e.m_iID == iID && e.m_bHasOld && !e.m_bHasNew) return TextOf(e.m_vOld);
  return std::wstring();
}

// Sets a port from the stored properties rather than from the change in hand, so any handler can
// call it. Without a stored name nothing is set.
void CWSDevicesMapImpl::SetPortOf(CWSDevice* pDevice, int iPort, const CPropChangesVector& changes) {
  const SPortDef& def = kPorts[iPort];
  const std::wstring wsName = StoredName(pDevice, def.iNameID);
  std::shared_ptr<IWSDevicePorts> pPorts = Ports();
  if (wsName.empty() || !pPorts) return;
  CWSDevicePropsMap& props = pDevice->Props();
  const uint16_t usWord = props.GetUInt16(WSP_FLAGS1, 0);
  const uint16_t usInputs = props.GetUInt16(WSP_INPUT_STATES, 0);
  switch (iPort) {
    case PortOutput1:
      pPorts->SetOutputPort(wsName, (usWord & WSF1_OUTPUT1_SET) ? 1 : 0);
      break;
    case PortOutput2:
      pPorts->SetOutputPort(wsName, (usWord & WSF1_OUTPUT2_SET) ? 1 : 0);
      break;
    case PortInput1:
      // Input 1 is bit 0 and input 2 bit 1 of the states: 0x0002 gives values 0 and 1. A normally
      // closed input has normal value 0, the others 1.
      pPorts->SetInputPort(wsName, usInputs & 1, (usWord & WSF1_INPUT1_NORMALLY_CLOSED) ? 0 : 1);
      break;
    default:
      pPorts->SetInputPort(wsName, (usInputs >> 1) & 1, (usWord & WSF1_INPUT2_NORMALLY_CLOSED) ? 0 : 1);
      break;
  }
}

void CWSDevicesMapImpl::RemovePortOf(CWSDevice* pDevice, int iPort, const std::wstring& wsGiven,
                                     const CPropChangesVector& changes) {
  // A caller renaming a port passes the old name, since the store already holds the new one; an
  // empty name means look it up, if need be among the expired values.
  const std::wstring wsName = wsGiven.empty() ? NameOf(pDevice, kPorts[iPort].iNameID, changes) : wsGiven;
  std::shared_ptr<IWSDevicePorts> pPorts = Ports();
  if (wsName.empty() || !pPorts) return;
  if (kPorts[iPort].bOutput)
    pPorts->RemoveOutputPort(wsName);
  else
    pPorts->RemoveInputPort(wsName);
}

void CWSDevicesMapImpl::SetAccelerometerPort(CWSDevice* pDevice, const std::wstring& wsStem) {
  std::shared_ptr<IWSDevicePorts> pPorts = Ports();
  if (wsStem.empty() || !pPorts) return;
  pPorts->SetInputPort(wsStem + L"-Accelerometer", (pDevice->Props().GetUInt16(WSP_INPUT_STATES, 0) >> 2) & 1, 0);
}

void CWSDevicesMapImpl::SetLowSignalPort(CWSDevice* pDevice, const std::wstring& wsStem) {
  std::shared_ptr<IWSDevicePorts> pPorts = Ports();
  if (wsStem.empty() || !pPorts) return;
  pPorts->SetInputPort(wsStem + L"-Low-Signal", pDevice->Props().IsSignalLow() ? 1 : 0, 0);
}

void CWSDevicesMapImpl::SendDevicePropertyChangesToVRXDevice(CWSDevice* pDevice, const CPropChangesVector& changes) {
  FUNC_STATE_ENTRY("WSDM::SDPC");
  for (const SPropChangeEntry& change : changes.m_vEntries) {
    switch (change.m_iID) {
      case WSP_DEVICE_NAME:
        SendDeviceNameChangeToVRXDevice(pDevice, change, changes);
        break;
      case WSP_FLAGS1:
        SendFlags1ChangeToVRXDevice(pDevice, change, changes);
        break;
      case WSP_OUTPUT1_NAME:
      case WSP_OUTPUT2_NAME:
        SendOutputPortNameChangeToVRXDevice(pDevice, change, changes);
        break;
      case WSP_INPUT1_NAME:
      case WSP_INPUT2_NAME:
        SendInputPortNameChangeToVRXDevice(pDevice, change, changes);
        break;
      case WSP_INPUT_STATES:
        SendROFlags1ChangeToVRXDevice(pDevice, change, changes);
        break;
      case WSP_FLAGS2:
        SendFlags2ChangeToVRXDevice(pDevice, change, changes);
        break;
      case WSP_RSSI:
      case WSP_MIN_RSSI:
        SendRSSIChangeToVRXDevice(pDevice, change, changes);
        break;
      default:
        break;
    }
  }
}

// A name reported again unchanged moves no port: withdrawing and setting it
// anew would flicker the port (and raise its alarm again) at every report.
bool IsSameName(const SPropChangeEntry& change) {
  // Compares the texts up to the first NUL, so a difference in the bytes after it is no new name.
  return change.m_bHasOld && change.m_bHasNew && TextOf(change.m_vOld) == TextOf(change.m_vNew);
}

void CWSDevicesMapImpl::SendDeviceNameChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes) {
  if (IsSameName(change)) return;
  // An empty name on either side means no port there: the first report just sets, an expiry just
  // withdraws.
  const std::wstring wsOld = change.m_bHasOld ? TextOf(change.m_vOld) : std::wstring();
  const std::wstring wsNew = change.m_bHasNew ? TextOf(change.m_vNew) : std::wstring();
  std::shared_ptr<IWSDevicePorts> pPorts = Ports();
  if (!pPorts) return;
  // Each of the two derived ports depends on its flag. If the flag comes later than the name,
  // SendFlags1ChangeToVRXDevice or SendFlags2ChangeToVRXDevice sets the port.
  if (pDevice->Props().GetUInt16(WSP_FLAGS1, 0) & WSF1_ACCELEROMETER_RUNNING) {
    if (!wsOld.empty()) pPorts->RemoveInputPort(wsOld + L"-Accelerometer");
    SetAccelerometerPort(pDevice, wsNew);
  }
  if (pDevice->Props().GetUInt16(WSP_FLAGS2, 0) & WSF2_LOW_SIGNAL_ALARM) {
    if (!wsOld.empty()) pPorts->RemoveInputPort(wsOld + L"-Low-Signal");
    SetLowSignalPort(pDevice, wsNew);
  }
}

void CWSDevicesMapImpl::SendFlags1ChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes) {
  const uint16_t usOld = WordOf(change.m_bHasOld, change.m_vOld);
  const uint16_t usNew = WordOf(change.m_bHasNew, change.m_vNew);
  // From 0x0400 to 0x0480 the changed bit is 0x0080: port 0 is touched, its present bit 0x0400 is
  // still set, so SetPortOf sets it to 1. From 0x0480 to 0x0080 the present bit is gone and the
  // port is withdrawn.
  const uint16_t usChanged = usOld ^ usNew;
  // The bits that bear on each port, in EPortKind order; an output watches its value, an input its
  // normal state, and both their present bit.
  static const uint16_t kWatched[4] = {WSF1_OUTPUT1_SET | WSF1_OUTPUT1_CONNECTED,
                                       WSF1_OUTPUT2_SET | WSF1_OUTPUT2_CONNECTED,
                                       WSF1_INPUT1_CONNECTED | WSF1_INPUT1_NORMALLY_CLOSED,
                                       WSF1_INPUT2_CONNECTED | WSF1_INPUT2_NORMALLY_CLOSED};
  for (int i = 0; i < 4; ++i) {
    if (!(usChanged & kWatched[i])) continue;
    if (usNew & kPorts[i].usPresent)
      SetPortOf(pDevice, i, changes);
    else
      RemovePortOf(pDevice, i, std::wstring(), changes);
  }
  if (usChanged & WSF1_ACCELEROMETER_RUNNING) {
    std::shared_ptr<IWSDevicePorts> pPorts = Ports();
    const std::wstring wsStem = NameOf(pDevice, WSP_DEVICE_NAME, changes);
    if (usNew & WSF1_ACCELEROMETER_RUNNING)
      SetAccelerometerPort(pDevice, StoredName(pDevice, WSP_DEVICE_NAME));
    else if (pPorts && !wsStem.empty())
      pPorts->RemoveInputPort(wsStem + L"-Accelerometer");
  }
}

void CWSDevicesMapImpl::SendOutputPortNameChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes) {
  if (IsSameName(change)) return;
  const int iPort = change.m_iID == WSP_OUTPUT1_NAME ? PortOutput1 : PortOutput2;
  const std::wstring wsOld = change.m_bHasOld ? TextOf(change.m_vOld) : std::wstring();
  if (!wsOld.empty()) RemovePortOf(pDevice, iPort, wsOld, changes);
  const std::wstring wsNew = change.m_bHasNew ? TextOf(change.m_vNew) : std::wstring();
  // Without the present bit the name is merely kept; SendFlags1ChangeToVRXDevice sets the port
  // once the bit arrives.
  if (!wsNew.empty() && (pDevice->Props().GetUInt16(WSP_FLAGS1, 0) & kPorts[iPort].usPresent)) SetPortOf(pDevice, iPort, changes);
}

void CWSDevicesMapImpl::SendInputPortNameChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes) {
  if (IsSameName(change)) return;
  const int iPort = change.m_iID == WSP_INPUT1_NAME ? PortInput1 : PortInput2;
  const std::wstring wsOld = change.m_bHasOld ? TextOf(change.m_vOld) : std::wstring();
  // Withdrawn before the new name is set, as ports are addressed by name and a rename makes
  // another port.
  if (!wsOld.empty()) RemovePortOf(pDevice, iPort, wsOld, changes);
  const std::wstring wsNew = change.m_bHasNew ? TextOf(change.m_vNew) : std::wstring();
  if (!wsNew.empty() && (pDevice->Props().GetUInt16(WSP_FLAGS1, 0) & kPorts[iPort].usPresent)) SetPortOf(pDevice, iPort, changes);
}

void CWSDevicesMapImpl::SendROFlags1ChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes) {
  // Only a change between two known words moves a port: a first report has no old word and an
  // expiry no new one.
  if (!change.m_bHasOld || !change.m_bHasNew || change.m_vOld.size() != 2 || change.m_vNew.size() != 2) return;
  // From 0x0001 to 0x0005 the changed bit is 0x0004, so the accelerometer's port alone is set.
  const uint16_t usChanged = WordOf(true, change.m_vOld) ^ WordOf(true, change.m_vNew);
  const uint16_t usWord = pDevice->Props().GetUInt16(WSP_FLAGS1, 0);
  if ((usChanged & 1) && (usWord & WSF1_INPUT1_CONNECTED)) SetPortOf(pDevice, PortInput1, changes);
  if ((usChanged & 2) && (usWord & WSF1_INPUT2_CONNECTED)) SetPortOf(pDevice, PortInput2, changes);
  if ((usChanged & 4) && (usWord & WSF1_ACCELEROMETER_RUNNING))
    SetAccelerometerPort(pDevice, StoredName(pDevice, WSP_DEVICE_NAME));
}

void CWSDevicesMapImpl::SendFlags2ChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes) {
  // An absent word counts as 0, so the expiry of a word with the alarm bit set looks like the bit
  // going off.
  const uint16_t usChanged = WordOf(change.m_bHasOld, change.m_vOld) ^ WordOf(change.m_bHasNew, change.m_vNew);
  if (!(usChanged & WSF2_LOW_SIGNAL_ALARM)) return;
  const std::wstring wsStem = NameOf(pDevice, WSP_DEVICE_NAME, changes);
  if (wsStem.empty()) return;
  const uint16_t usAddress = pDevice->GetShortAddress();
  if (WordOf(change.m_bHasNew, change.m_vNew) & WSF2_LOW_SIGNAL_ALARM) {
    if (StoredName(pDevice, WSP_DEVICE_NAME).empty()) return;
    SetLowSignalPort(pDevice, wsStem);
    CMutexProtection lock(m_mtx);
    IScheduler* pScheduler = m_pScheduler.load();
    if (pScheduler && m_setProbeJobs.count(usAddress))
      (void)pScheduler->RemoveTask(nullptr, &OnDeviceTimeToProbeRSSI, this, usAddress);
    m_setProbeJobs.erase(usAddress);
    // With a presence period of 60 seconds the probe is set up with 55, so a reading is asked for
    // before the period is over.
    if (ScheduleJob_Unprotected(pDevice->Props().GetRSSIProbeTimeSeconds() * 1000000LL, "device network timeout",
                                &OnDeviceTimeToProbeRSSI, usAddress))
      m_setProbeJobs.insert(usAddress);
  } else {
    {
      // The inner block releases m_mtx before the port is withdrawn, so the ports are told without
      // the map's lock.
      CMutexProtection lock(m_mtx);
      IScheduler* pScheduler = m_pScheduler.load();
      if (pScheduler && m_setProbeJobs.erase(usAddress))
        (void)pScheduler->RemoveTask(nullptr, &OnDeviceTimeToProbeRSSI, this, usAddress);
    }
    if (std::shared_ptr<IWSDevicePorts> pPorts = Ports()) pPorts->RemoveInputPort(wsStem + L"-Low-Signal");
  }
}

void CWSDevicesMapImpl::SendRSSIChangeToVRXDevice(CWSDevice* pDevice, const SPropChangeEntry& change, const CPropChangesVector& changes) {
  // An expiry has nothing to do here: the change of flag word 29 withdraws the port.
  if (!change.m_bHasNew || change.m_vNew.size() != 1) return;
  if (!(pDevice->Props().GetUInt16(WSP_FLAGS2, 0) & WSF2_LOW_SIGNAL_ALARM)) return;
  const int iOther = change.m_iID == WSP_RSSI ? WSP_MIN_RSSI : WSP_RSSI;
  int8_t c = 0;
  // Both readings are needed; with one missing the port is left as it is.
  if (!pDevice->Props().GetInt8(iOther, c)) return;
  SetLowSignalPort(pDevice, StoredName(pDevice, WSP_DEVICE_NAME));
}

// ---- Facade -------------------------------------------------------------------------------------

CWSDevicesMap::CWSDevicesMap() : m_pImpl(new AutoDeleteThreadObjectImpl<CWSDevicesMapImpl>()) {}
// Needed because jobs hold references of their own to the state: the ping and probe jobs ask to be
// run again each time, and would keep it alive after m_pImpl is gone.
CWSDevicesMap::~CWSDevicesMap() { m_pImpl->ReleaseResources(); }
void CWSDevicesMap::SetWiredSender(IWiredSender* pSender) { m_pImpl->m_pSender.store(pSender); }
void CWSDevicesMap::SetScheduler(IScheduler* pScheduler) { m_pImpl->m_pScheduler.store(pScheduler); }
void CWSDevicesMap::SetConnectionsProvider(INetworkConnectionsProvider* pProvider) {
  m_pImpl->m_pProvider.store(pProvider);
}
// Null takes the ports away, as MakeCaptureDevicePorts then returns null.
void CWSDevicesMap::SetVRXDevice(CCaptureDeviceBehaviorBase* pDevice) { m_pImpl->SetPorts(MakeCaptureDevicePorts(pDevice)); }
void CWSDevicesMap::SetPorts(std::shared_ptr<IWSDevicePorts> pPorts) { m_pImpl->SetPorts(std::move(pPorts)); }
void CWSDevicesMap::SetLogger(IXMLLogger* pLogger) { m_pImpl->SetLogger(pLogger); }
int CWSDevicesMap::GetNumDevices() { return m_pImpl->GetNumDevices(); }
int CWSDevicesMap::GetDevices(uint16_t* pAddresses, int iCapacity) { return m_pImpl->GetDevices(pAddresses, iCapacity); }
CWSDevice* CWSDevicesMap::GetDevice(uint16_t usAddress, CStickyScope& scope) { return m_pImpl->Find(usAddress, scope); }
CWSDevice* CWSDevicesMap::FindDeviceWithProperty(int iID, int iLength, const uint8_t* pValue, int iExcluded,
                                                 CStickyScope& scope) {
  return m_pImpl->FindPropInOtherDevice(iID, iLength, pValue, iExcluded, scope);
}
uint16_t CWSDevicesMap::GetAttachedAddress() { return m_pImpl->GetAttachedAddress(); }
void CWSDevicesMap::ProcessWiredMessage(const SShortBinaryMessagingHeader_t& header, const uint8_t* pData) {
  m_pImpl->ProcessWiredMessage(header, pData);
}
// Leaves the ports and the logger in place, so later reports fill the map again; ReleaseResources
// drops them as well.
void CWSDevicesMap::Clear() { m_pImpl->Clear(); }
void CWSDevicesMap::ReleaseResources() { m_pImpl->ReleaseResources(); }
bool CWSDevicesMap::SetPortValue(const wchar_t* wszName, int iValue) { return m_pImpl->SetPortValue(wszName, iValue); }

}  // namespace wsensor

// The behaviour object: construction and destruction of its members and
// companion objects, its collaborators, access to its records, and the
// registered web extensions from which the configuration's web interfaces
// are built.
#include "device/behaviour/CaptureDeviceBehaviorBase.h"

#include "core/FunctionState.h"
#include "device/behaviour/MediaOutputStreamConnections.h"
#include "device/behaviour/ModemsSet.h"
#include "device/behaviour/PortForwardingAgents.h"
#include "device/behaviour/SMSFilePublisher.h"
#include "device/behaviour/WebCommandContexts.h"
#include "messaging/hub/MessagingProtocolManagement.h"

// Builds the behaviour with its companion objects, hands its collaborators in and out under one
// lock, and takes everything apart again in a fixed order. Records, hub, logger and web extensions
// share m_mtxState: setters swap a pointer under it, getters return a handle copied under it, and
// calls into the hub are made once it is released. The constructor makes the companions but no hub
// or logger, so those getters can answer null until the setters have run. SetMessagingProtocol
// detaches the old hub's connection probe, while PrepareDevice registers the probe with the new
// one.
CCaptureDeviceBehaviorBase::CCaptureDeviceBehaviorBase() {
  m_pOutputStreamConnections = std::make_unique<CMediaOutputStreamConnections>();
  m_pModems = std::make_unique<CModemsSet>();
  m_pWebContextUploadAgents = std::make_unique<CWebContextUploadAgents>();
  m_pSMSQueue = std::make_unique<CSMSMessageQueue>();
  {
    CMutexProtection lock(m_mtxState);
    m_TimeAliveTimer.StartTimer();
  }
  m_evTermination.Reset();
  m_pTCPAgents = std::make_unique<CTCPAgentsCollection>();
  m_pUDPAgents = std::make_unique<CUDPAgentsCollection>();
}

// Members that other threads reach through the lock are first moved into locals under it, then let
// go one by one with the lock released. A getter called in between finds an empty member instead
// of an object being destroyed.
CCaptureDeviceBehaviorBase::~CCaptureDeviceBehaviorBase() {
  // These three go while the hub and logger members are still set, so code run by their
  // destruction can still reach both.
  m_pOutputStreamConnections.reset();
  m_pModems.reset();
  m_pWebContextUploadAgents.reset();
  CStickyPtr<CMessagingProtocolManagement> pHub;
  CStickyPtr<IXMLLogger> pLogger;
  std::unique_ptr<CSMSFilePublisher> pPublisher;
  std::shared_ptr<CPelco> pPelco;
  std::shared_ptr<CVisca> pVisca;
  std::unique_ptr<CLocalRecordingsWebExtension> pRecordings;
  {
    CMutexProtection lock(m_mtxState);
    pRecordings = std::move(m_pRecordingsExtension);
    pHub = std::move(m_pHub);
    pLogger = std::move(m_pLogger);
    pPublisher = std::move(m_pSMSFilePublisher);
    pPelco = std::move(m_pPelco);
    pVisca = std::move(m_pVisca);
  }
  pRecordings.reset();
  // The hub's connections set must not report to a behaviour that is gone.
  if (pHub) pHub->UnregisterActiveConnectionsCountProbe(this);
  // A publishing that waits for its server must not call a notifier gone.
  if (pHub && pPublisher) pHub->ForgetFilePublisherCallback(pPublisher.get());
  // The hub handle is kept until here because both calls above need it, and the publisher is freed
  // only after the hub has been told to forget it.
  pHub.Reset();
  pLogger.Reset();
  pPublisher.reset();
  pPelco.reset();
  pVisca.reset();
  m_pTCPAgents.reset();
  m_pUDPAgents.reset();
  DeleteMediaStreamReceivers();
}

// ---- Records ----------------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::ReadRecords(
    const std::function<void(const SBehaviourRecords&)>& fnRead) const {
  // The callback gets the live records, not a copy, so a reference kept after it returns is no
  // longer guarded by the lock.
  CMutexProtection lock(m_mtxState);
  fnRead(m_Records);
}

void CCaptureDeviceBehaviorBase::ChangeRecords(
    const std::function<void(SBehaviourRecords&)>& fnChange) {
  CMutexProtection lock(m_mtxState);
  fnChange(m_Records);
  // The device id is also kept outside the records, so a callback that changed it in the
  // configuration must have it copied before the lock goes.
  m_iDeviceID.store(m_Records.m_Config.m_iDeviceID);
}

// ---- Collaborators ----------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::SetMessagingProtocol(CMessagingProtocolManagement* pHub) {
  FUNC_STATE_ENTRY("CDBB::SMP");
  // Declared outside the locked block so that the old hub is still held for the unregister call
  // below and is let go without the lock.
  CStickyPtr<CMessagingProtocolManagement> pOld;
  {
    CMutexProtection lock(m_mtxState);
    // Setting the hub already in use must change nothing; going on would unregister this
    // behaviour's probe from the very hub it keeps.
    if (m_pHub.Get() == pHub) return;
    pOld = std::move(m_pHub);
    m_pHub = pHub;
  }
  // The old hub's connections no longer report to this behaviour.
  if (pOld) pOld->UnregisterActiveConnectionsCountProbe(this);
}

CStickyPtr<CMessagingProtocolManagement> CCaptureDeviceBehaviorBase::GetMessagingProtocol() const {
  CMutexProtection lock(m_mtxState);
  return m_pHub;
}

void CCaptureDeviceBehaviorBase::SetLogger(IXMLLogger* pLogger) {
  CStickyPtr<IXMLLogger> pOld;
  CStickyPtr<IXMLLogger> pNew(pLogger);
  {
    CMutexProtection lock(m_mtxState);
    if (m_pLogger.Get() == pLogger) return;
    pOld = std::move(m_pLogger);
    m_pLogger = pNew;
    // The publisher exists only after the first PrepareDevice, which hands it the logger itself; a
    // logger changed later reaches it here.
    if (m_pSMSFilePublisher) m_pSMSFilePublisher->SetLogger(pLogger);
  }
  if (m_pUDPAgents) m_pUDPAgents->SetLogger(pLogger);
}

CStickyPtr<IXMLLogger> CCaptureDeviceBehaviorBase::GetLogger() const {
  CMutexProtection lock(m_mtxState);
  return m_pLogger;
}

void CCaptureDeviceBehaviorBase::SetSaveable(ISaveable* pSaveable) {
  CMutexProtection lock(m_mtxState);
  m_pSaveable = pSaveable;
}

void CCaptureDeviceBehaviorBase::SetConnectionParams(SApplicationConnectionParams* pParams) {
  CMutexProtection lock(m_mtxState);
  m_pConnectionParams = pParams;
}

void CCaptureDeviceBehaviorBase::RunWithConnectionParamsLocked(const std::function<void()>& fn) {
  // The callback runs with the behaviour lock held, so it should be short: whoever needs the
  // records, hub or logger waits until it returns.
  CMutexProtection lock(m_mtxState);
  fn();
}

void CCaptureDeviceBehaviorBase::SetNetworkConnectionsProvider(
    INetworkConnectionsProvider* pProvider) {
  CMutexProtection lock(m_mtxState);
  m_pNetworkProvider = pProvider;
}

void CCaptureDeviceBehaviorBase::SetMediaDataHandler(IMediaDataHandler* pHandler) {
  CMutexProtection lock(m_mtxState);
  m_pMediaDataHandler = pHandler;
}

void CCaptureDeviceBehaviorBase::SetGPSObserver(IGPSObserver* pObserver) {
  CMutexProtection lock(m_mtxState);
  m_pGPSObserver = pObserver;
}

void CCaptureDeviceBehaviorBase::SetPortValueByName(ISetPortValueByName* pSetter) {
  CMutexProtection lock(m_mtxState);
  m_pSetPortValueByName = pSetter;
}

// ---- Web extensions ---------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::RegisterWebExtension(const std::wstring& wsName,
                                                      EDeviceAccessLevel eLevel,
                                                      IWebServerExtension* pExtension) {
  CMutexProtection lock(m_mtxState);
  // The extension is entered in two lists at the same position. This one is the source:
  // PrepareDevice clears the configuration's list and builds it again from here, so an entry made
  // only in the configuration would be lost. Names are not compared, and a name registered twice
  // takes two positions.
  m_vWebExtensions.push_back({wsName, eLevel, pExtension});
  CCaptureDeviceConfiguration::SWebInterfaceProperties entry;
  entry.m_wsName = wsName;
  entry.m_eRequiredAccessLevel = eLevel;
  m_Records.m_Config.m_vWebInterfaces.push_back(entry);
}

IWebServerExtension* CCaptureDeviceBehaviorBase::GetWebExtension(int iIndex,
                                                                 EDeviceAccessLevel& eLevel) const {
  CMutexProtection lock(m_mtxState);
  // The index is the registration position. With two extensions, 0 and 1 are found and 2 or -1
  // gives null; eLevel is then left as the caller had it, so the pointer must be tested first.
  if (iIndex < 0 || iIndex >= static_cast<int>(m_vWebExtensions.size())) return nullptr;
  eLevel = m_vWebExtensions[iIndex].m_eLevel;
  return m_vWebExtensions[iIndex].m_pExtension;
}

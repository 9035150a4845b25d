// The default local monitor and the list of local monitors.

#include "messaging/hub/MonitorHandlers.h"

#include <cstdint>
#include <string>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/XmlDocument.h"

// ---- The default local monitor -----------------------------------------------------------------

void CMonitorBehaviorBase::HandleMonitorMessage(SMonitorMessage const& message) {
  FUNC_STATE_ENTRY("MBB::HMM");
  FUNC_STATE_PARAM(message.m_iType);
  // The attached bytes, or none when the message carries no usable block.
  const bool bHasData = message.m_pExtraData && message.m_iDataSize > 0;
  // Pointer and size are settled together: a null pointer with a size of 10, or a block with a
  // size of 0, reaches the handlers as null and 0. They need not check one against the other.
  const void* pData = bHasData ? message.m_pExtraData : nullptr;
  const int iDataSize = bHasData ? message.m_iDataSize : 0;
  switch (message.m_iType) {
    case SMonitorMessage::MMT_DEVICE_DISCONNECTION:
      HandleDeviceDisconnection(message.m_iDeviceID);
      break;
    // Texts from a device and from another monitor are shown alike; the sender is not passed on.
    case SMonitorMessage::MMT_DEVICE_TEXT_MESSAGE:
    case SMonitorMessage::MMT_MONITOR_TEXT_MESSAGE:
      DisplayTextMessage(message.m_wsText);
      break;
    case SMonitorMessage::MMT_MEDIA_FILES_LIST:
      AcceptMediaFilesList(message);
      break;
    case SMonitorMessage::MMT_PLAYBACK_INITIALIZATION:
      AcceptPlaybackInitialization(message);
      break;
    case SMonitorMessage::MMT_NODE_CONNECTION:
      HandleNodeConnection(message);
      break;
    case SMonitorMessage::MMT_NODE_DISCONNECTION:
      HandleNodeDisconnection(message);
      break;
    // Unlike web content and geo fences, this is delivered even without data, so the handler must
    // accept a null pointer with size 0.
    case SMonitorMessage::MMT_DIAGNOSTIC_INFORMATION:
      HandleDiagnosticInformation(message.m_iDeviceID, message.m_iIndex, pData, iDataSize);
      break;
    case SMonitorMessage::MMT_WEB_CONTENT:
      // The announced size decides where the content is. Zero means it travels in m_wsText; any
      // other value, a negative one included, means a block, and then only a usable block is
      // delivered.
      if (message.m_iDataSize != 0) {
        // A block announced but not attached delivers nothing.
        if (bHasData) HandleWebContent(message.m_iDeviceID, static_cast<uint32_t>(message.m_iReceiveToken), pData, iDataSize);
      } else {
        // The converted text lives only until the end of this branch, so a handler that wants to
        // keep it must copy it during the call.
        std::string sText;
        mu::ConvertString(message.m_wsText.data(), static_cast<int>(message.m_wsText.size()), sText);
        HandleWebContent(message.m_iDeviceID, static_cast<uint32_t>(message.m_iReceiveToken), sText.data(),
                         static_cast<int>(sText.size()));
      }
      break;
    case SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_DEFINITION:
      HandleDynamicInputPortProperties(message.m_iDeviceID, message.m_wsName, message.m_iValue,
                                       message.m_iDefaultValue);
      break;
    case SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_REMOVED:
      HandleDynamicInputPortRemoval(message.m_iDeviceID, message.m_wsName);
      break;
    case SMonitorMessage::MMT_CALL_RESPONSE:
      HandleCallResponse(message.m_iDeviceID, message.m_bEnable);
      break;
    case SMonitorMessage::MMT_NEW_MEDIA_SECTION:
      HandleNewMediaSection(message);
      break;
    case SMonitorMessage::MMT_MEDIA_SECTION_NOT_FOUND:
      HandleMediaSectionNotFound(message);
      break;
    case SMonitorMessage::MMT_ABSTRACT_PLAYBACK_NOT_FOUND:
      HandleAbstractPlaybackFileNotFound(message);
      break;
    case SMonitorMessage::MMT_DEVICE_GEO_FENCES: {
      // The fences travel as an XML text in the attached block. A block that
      // does not read as fences is dropped, so that known fences are never
      // replaced by an empty set.
      if (!bHasData) break;
      // The length goes along with the pointer, so the text in the block needs no terminating zero
      // of its own.
      CEasyXML document;
      CEasyXMLNode xnRoot = document.LoadFromText(static_cast<const char*>(pData), iDataSize);
      SGeoFences fences;
      // Both steps must succeed, the parse and the reading of the fences. The second is tried only
      // on a valid root.
      if (!xnRoot.IsValid() || !fences.SyncXML(xnRoot, false)) break;
      HandleDeviceGeoFences(message.m_iDeviceID, fences);
      break;
    }
    case SMonitorMessage::MMT_DEVICE_STORAGE_CONDITIONS:
      HandleDeviceStorageConditions(message);
      break;
    case SMonitorMessage::MMT_DEVICE_ROUTING_STATISTICS:
      HandleDeviceRoutingStatistics(message);
      break;
    // The three types share one handler, which gets the whole message and can tell them apart by
    // m_iType.
    case SMonitorMessage::MMT_CLIENT_CONNECTED:
    case SMonitorMessage::MMT_CLIENT_DISCONNECTED:
    case SMonitorMessage::MMT_CLIENT_DATA:
      HandlePortForwardingConnectionMessage(message);
      break;
    default:
      break;  // the other types mean nothing to a local monitor
  }
}

void CMonitorBehaviorBase::HandleBinaryPacket(SBinaryPacketFields const& packet) {
  // Only these two packet types concern the default monitor. Any other is ignored without an
  // error, so the list can pass every packet to every handler.
  switch (packet.m_bptPacketType) {
    case SBinaryPacketFields::BPT_VIDEO_ENCODER_PARAMETERS:
      HandleVideoChannelRatesChange(packet);
      break;
    case SBinaryPacketFields::BPT_UDP_DATA_FROM_DEVICE:
      HandleUDPPacketFromDevice(packet);
      break;
    default:
      break;
  }
}

void CMonitorBehaviorBase::SetMessagingProtocol(IMessagingHub* pHub) {
  // The previous hub's reference goes after the lock (declared first, so
  // destroyed last): its release may end it.
  CStickyPtr<IMessagingHub> pPrevious;
  CMutexProtection lock(m_mtxHub);
  // Setting the hub already held changes nothing. This also lets ReleaseResources be called again
  // after the hub is gone.
  if (pHub == m_pMessagingProtocol.Get()) return;
  // The old reference is moved out before the new one is set; a plain Reset could drop the last
  // reference to the old hub with the lock held.
  pPrevious = std::move(m_pMessagingProtocol);
  m_pMessagingProtocol.Reset(pHub);
}

void CMonitorBehaviorBase::ReleaseResources() { SetMessagingProtocol(nullptr); }

// By the time this destructor runs, the derived part is gone and the call reaches this class's own
// ReleaseResources, even if a derived class has another one.
CMonitorBehaviorBase::~CMonitorBehaviorBase() { ReleaseResources(); }

CStickyPtr<IMessagingHub> CMonitorBehaviorBase::GetMessagingProtocol() {
  CMutexProtection lock(m_mtxHub);
  // The returned copy is made before the lock is released and carries its own reference, so the
  // hub stays alive for the caller even if SetMessagingProtocol replaces it at once.
  return m_pMessagingProtocol;
}

bool CMonitorBehaviorBase::SendCommandToDevice(SCaptureDeviceCommand& command, bool bAcknowledged) {
  FUNC_STATE_ENTRY("MBB::SCTD");
  // The send runs on the copy with the lock released.
  const CStickyPtr<IMessagingHub> pHub = GetMessagingProtocol();
  // Without a hub the command is left as the caller gave it; past this point its monitor chain is
  // overwritten.
  if (!pHub) return false;
  // Only this monitor in the chain: the answers come back to it.
  command.m_wsMonitorsChain.clear();
  // The chain was just emptied, so this identifier becomes its only entry. The change is made in
  // the caller's own command and remains there after the send.
  command.AddMonitorToChainStart(static_cast<int>(m_uMonitorIdentifier));
  return pHub->SendCommandToDevice(command, bAcknowledged);
}

// ---- The list of local monitors ----------------------------------------------------------------

namespace {

// Calls fn on each handler from a referenced copy of the list, so that the
// list lock is never held while a handler runs.
template <class TFunction>
void ForEachMonitor(const CMonitorHandlersVector& list, TFunction fn) {
  // The copy fixes who is called: a handler added during the pass waits for the next one, and one
  // removed by Clear meanwhile is still called and kept alive by its reference here.
  std::vector<CStickyPtr<IMonitorHandler>> vHandlers;
  list.Snapshot(vHandlers);
  // Handlers run one after another on the calling thread, in the order they were added, so a slow
  // one delays those behind it.
  for (auto& pHandler : vHandlers) fn(pHandler.Get());
}

}  // namespace

CMonitorHandlersVector::~CMonitorHandlersVector() { Clear(); }

int CMonitorHandlersVector::AddMonitorHandler(IMonitorHandler* pHandler) {
  // Null is refused with 0, so the list holds no null pointer and its users call the handlers
  // untested.
  if (!pHandler) return 0;
  // The list's own reference is taken before the handler becomes visible to other threads, and
  // Clear gives it back.
  pHandler->AddRef();
  CMutexProtection lock(m_mtxList);
  m_vHandlers.push_back(pHandler);
  // The number is raised under the same lock as the append, so two threads adding at once get
  // different numbers.
  return ++m_iRegistrations;
}

void CMonitorHandlersVector::Clear() {
  std::vector<IMonitorHandler*> vTaken;
  {
    CMutexProtection lock(m_mtxList);
    // The handlers are taken out under the lock and released after it. A handler that ends in its
    // Release may therefore call this list again without meeting its own lock.
    vTaken.swap(m_vHandlers);
  }
  for (IMonitorHandler* p : vTaken) p->Release();
}

bool CMonitorHandlersVector::IsEmpty() const {
  CMutexProtection lock(m_mtxList);
  // The answer holds for the moment of the call only; another thread may add or clear right after.
  return m_vHandlers.empty();
}

int CMonitorHandlersVector::GetCount() const {
  CMutexProtection lock(m_mtxList);
  return static_cast<int>(m_vHandlers.size());
}

void CMonitorHandlersVector::Snapshot(std::vector<CStickyPtr<IMonitorHandler>>& vHandlers) const {
  // Earlier contents are dropped before the lock is taken, so handlers released by this do not end
  // while the list is locked.
  vHandlers.clear();
  CMutexProtection lock(m_mtxList);
  vHandlers.reserve(m_vHandlers.size());
  // Each reference is taken under the lock; otherwise Clear could release a handler between the
  // copying of its pointer and the AddRef.
  for (IMonitorHandler* p : m_vHandlers) vHandlers.emplace_back(p);
}

bool CMonitorHandlersVector::Find(int iIndex, CStickyPtr<IMonitorHandler>& pHandler) const {
  CMutexProtection lock(m_mtxList);
  // Indexes count from 1: with three handlers, 1 to 3 are found, while 0, 4 and negative values
  // give false and leave pHandler as it was.
  if (iIndex < 1 || iIndex > static_cast<int>(m_vHandlers.size())) return false;
  // Index 1 is element 0 of the vector. The reference is taken under the lock, so the caller can
  // use the handler after it is free.
  pHandler.Reset(m_vHandlers[static_cast<size_t>(iIndex - 1)]);
  return true;
}

// ---- To every handler ----

void CMonitorHandlersVector::AcceptCaptureDeviceConfiguration(CCaptureDeviceConfiguration const& config) const {
  // Capturing by reference is sound here and in the methods below, because ForEachMonitor finishes
  // all its calls before it returns. All the handlers see the same object, so one that keeps data
  // must copy it.
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->AcceptCaptureDeviceConfiguration(config); });
}

void CMonitorHandlersVector::AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->AcceptCaptureDeviceStatus(status); });
}

void CMonitorHandlersVector::AcceptCaptureDeviceRules(CCaptureDeviceRules const& rules) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->AcceptCaptureDeviceRules(rules); });
}

void CMonitorHandlersVector::AcceptCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const& ext) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->AcceptCaptureDeviceStatusExtension(ext); });
}

void CMonitorHandlersVector::HandleMediaPacket(SMediaPacket const& media) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleMediaPacket(media); });
}

void CMonitorHandlersVector::HandleLocationPacket(SLocationPacket const& location) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleLocationPacket(location); });
}

void CMonitorHandlersVector::HandleDeviceEvent(SCaptureDeviceEvent const& event) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleDeviceEvent(event); });
}

void CMonitorHandlersVector::HandleSignalQualityData(SSignalQualityPacket const& quality) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleSignalQualityData(quality); });
}

void CMonitorHandlersVector::HandleGPSSatellitesCount(int iDeviceID, int iCount) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleGPSSatellitesCount(iDeviceID, iCount); });
}

void CMonitorHandlersVector::HandleBatteryStatusReport(SBatteryStatusReport const& report) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleBatteryStatusReport(report); });
}

void CMonitorHandlersVector::HandleNodeRecordingStatusChange(int iConnectionIndex,
                                                             SMediaRecorderStatus const& status) const {
  // The connection index tells the handlers which node the status belongs to; the local variant
  // below has none to give.
  ForEachMonitor(*this,
                 [&](IMonitorHandler* p) { p->HandleNodeRecordingStatusChange(iConnectionIndex, status); });
}

void CMonitorHandlersVector::HandleLocalRecordingStatusChange(SMediaRecorderStatus const& status) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleLocalRecordingStatusChange(status); });
}

void CMonitorHandlersVector::HandleDeviceAliveTime(int iDeviceID, int iMinutes) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleDeviceAliveTime(iDeviceID, iMinutes); });
}

void CMonitorHandlersVector::HandleWifiStatus(SWifiStatusPacket const& status) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleWifiStatus(status); });
}

void CMonitorHandlersVector::DisplayErrorMessage(std::wstring const& wsText) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->DisplayErrorMessage(wsText); });
}

void CMonitorHandlersVector::HandleDeviceAccessLevelChange(int iDeviceID, EDeviceAccessLevel eLevel) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleDeviceAccessLevelChange(iDeviceID, eLevel); });
}

void CMonitorHandlersVector::IntroduceLocalDevice(ICaptureDeviceHandler* pDevice) const {
  // The pointer is passed on as given, null included, and no reference is taken here. The caller
  // must keep the device alive until all handlers have returned.
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->AcceptLocalDevice(pDevice); });
}

void CMonitorHandlersVector::HandleMissingDeviceLocation(int iDeviceID) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleMissingDeviceLocation(iDeviceID); });
}

void CMonitorHandlersVector::HandleVisualMotionSensing(SVisualMotionSensing const& report) const {
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleVisualMotionSensing(report); });
}

void CMonitorHandlersVector::PassPacketToAllMonitors(SBinaryPacketFields const& packet) const {
  // This reaches the same method as PassPacketToMonitor, but for each handler and without a
  // result, so an empty list goes unnoticed.
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleBinaryPacket(packet); });
}

// ---- To the handler of a local identifier ----

bool CMonitorHandlersVector::SendMonitorMessage(int iIndex, SMonitorMessage const& message) const {
  FUNC_STATE_ENTRY("MHV::SMM");
  FUNC_STATE_PARAM(iIndex);
  CStickyPtr<IMonitorHandler> pHandler;
  // Find has released the list lock by the time the handler runs, and pHandler keeps the handler
  // alive, so the handler may use the list itself.
  if (Find(iIndex, pHandler)) {
    pHandler->HandleMonitorMessage(message);
    return true;
  }
  // No such monitor: every local monitor sees the message.
  ForEachMonitor(*this, [&](IMonitorHandler* p) { p->HandleMonitorMessage(message); });
  // False means that the index named no monitor, not that the message was lost. An index of 0, for
  // instance, is never found and so always leads to the delivery to all.
  return false;
}

bool CMonitorHandlersVector::PassPacketToMonitor(int iIndex, SBinaryPacketFields const& packet) const {
  CStickyPtr<IMonitorHandler> pHandler;
  // There is no fallback to the other monitors here, unlike in SendMonitorMessage: a packet for an
  // unknown index is dropped and the caller learns it from the result.
  if (!Find(iIndex, pHandler)) return false;
  pHandler->HandleBinaryPacket(packet);
  return true;
}

bool CMonitorHandlersVector::SendPlaybackPacket(SPlaybackMediaPacket const& packet,
                                                unsigned int uIndex) const {
  CStickyPtr<IMonitorHandler> pHandler;
  // The range is tested before the cast, since a value above INT32_MAX does not fit an int.
  // 3000000000 is refused by the first test and 0 by Find, which counts from 1.
  if (uIndex > static_cast<unsigned int>(INT32_MAX) || !Find(static_cast<int>(uIndex), pHandler))
    return false;
  pHandler->HandlePlaybackPacket(packet);
  return true;
}

bool CMonitorHandlersVector::SendPlaybackLocationPacket(SLocationPlaybackPacket const& packet,
                                                        unsigned int uIndex) const {
  CStickyPtr<IMonitorHandler> pHandler;
  // The same guard as for media packets, so a location packet of a playback reaches the one
  // monitor with that index or none.
  if (uIndex > static_cast<unsigned int>(INT32_MAX) || !Find(static_cast<int>(uIndex), pHandler))
    return false;
  pHandler->HandlePlaybackLocationPacket(packet);
  return true;
}

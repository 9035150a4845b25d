// CCaptureDeviceChannelsMap: the hub's registry of remote capture devices
// by device ID. It admits a device with its first configuration or tracker
// datagram, adds further connections of a known device, mirrors status,
// rules and status extension into the device's channel, drops a device when
// the last connection it was known through goes, and answers the hub's and
// the administration pages' questions. CCaptureDeviceChannelsVector is a
// referenced snapshot of channels, to work on them with no registry lock.
//
// Locks: one mutex guards the map. Nothing is called out (contexts, the
// hub, the streaming map, histories) with it held: the registry takes a
// referenced snapshot under the lock and works on it after releasing it.
#pragma once

#include <map>
#include <vector>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/hub/CaptureDeviceChannel.h"
#include "records/DeviceIDsSet.h"
#include "records/DevicesSummaryMessage.h"

class CCaptureDeviceChannelsMap;
class CMessagingProtocolManagement;

class CCaptureDeviceChannelsVector {
 public:
  explicit CCaptureDeviceChannelsVector(CMessagingProtocolManagement* pHub);
  // Filled from the registry, in device-ID order.
  CCaptureDeviceChannelsVector(CCaptureDeviceChannelsMap& devices, CMessagingProtocolManagement* pHub);
  ~CCaptureDeviceChannelsVector() { ReleaseAll(); }
  CCaptureDeviceChannelsVector(const CCaptureDeviceChannelsVector&) = delete;
  CCaptureDeviceChannelsVector& operator=(const CCaptureDeviceChannelsVector&) = delete;

  void Insert(CCaptureDeviceChannel* pChannel);
  void ReleaseAll();
  void Reserve(size_t uCount) { m_vChannels.reserve(uCount); }
  // Applies each channel's status to the hub's streaming map, requesting
  // the streams again.
  void RequestStreams(CCaptureDeviceChannelsMap& devices);
  // Each device's resend windows adapt; its routing statistics go to the
  // monitors.
  void HandleOneSecondPeriod();

  size_t size() const { return m_vChannels.size(); }
  CCaptureDeviceChannel* operator[](size_t i) const { return m_vChannels[i]; }

 private:
  std::vector<CCaptureDeviceChannel*> m_vChannels;  // each referenced
  CMessagingProtocolManagement* m_pHub;
};

class CCaptureDeviceChannelsMap {
 public:
  explicit CCaptureDeviceChannelsMap(CMessagingProtocolManagement* pHub) : m_pHub(pHub) {}
  ~CCaptureDeviceChannelsMap() { LoseAllDevices(); }
  CCaptureDeviceChannelsMap(const CCaptureDeviceChannelsMap&) = delete;
  CCaptureDeviceChannelsMap& operator=(const CCaptureDeviceChannelsMap&) = delete;

  void SetLogger(IXMLLogger* pLogger);

  // Admits the offered channel (holding its first context and its
  // configuration) or adds the context to the known device of that ID,
  // which takes the offered configuration. Both flags start true. False
  // only for a known device and no context. The offered channel is not
  // kept for a known device.
  bool AcceptNewCaptureDeviceChannel(CCaptureDeviceChannel* pChannel,
                                     CMessagingConnnectionContext* pContext, bool& bNewContext,
                                     bool& bNewDevice);
  IHasCaptureDeviceInformation* FindDevice(int iDeviceID, CStickyScope& scope);
  // The channel itself, referenced in the scope; null when unknown.
  CCaptureDeviceChannel* FindChannel(int iDeviceID, CStickyScope& scope);
  bool HasDevice(int iDeviceID);
  int GetCount();

  // A record of "vrx:DeviceID" mirrored only when the context is one of
  // the device's own; the channel stays referenced in the scope and the
  // output (when given) receives a copy of its updated record.
  bool AcceptCaptureDeviceStatus(CMessagingConnnectionContext* pContext, CEasyXMLNode& xnNode,
                                 CStickyScope& scope, CCaptureDeviceStatus* pStatus);
  bool AcceptCaptureDeviceRules(CMessagingConnnectionContext* pContext, CEasyXMLNode& xnNode,
                                CStickyScope& scope, CCaptureDeviceRules* pRules);
  bool AcceptCaptureDeviceStatusExtension(CMessagingConnnectionContext* pContext,
                                          CEasyXMLNode& xnNode, CStickyScope& scope,
                                          CCaptureDeviceStatusExtension* pExtension);

  // True when the device went with its last context.
  bool LoseDeviceFromConnection(CMessagingConnnectionContext* pContext, int iDeviceID);
  // Every device known only through the context goes (their IDs in
  // vLost); devices that lose their default context request streams again.
  void LoseBrokenConnectionDevices(CMessagingConnnectionContext* pContext, std::vector<int>& vLost);
  void LoseAllDevices();

  void HandleOneSecondPeriod();
  void HandleLocalRecordingConfigurationChange();
  void AddDevicesSummary(SDevicesSummaryMessage& summary, CMessagingConnnectionContext* pContext,
                         CAccessPermissionTables* pTables);
  void SearchAndFillDevicesToSend(CMessagingConnnectionContext* pContext, const std::wstring& wsSearch);
  void FillDevicesToSend(CMessagingConnnectionContext* pContext);
  int GetConnectedDevices(const CDeviceIDsSet& setDevices, SConnectedDeviceEntry* pEntries, int iMax);
  int GetAllConnectedDevices(SConnectedDeviceEntry* pEntries, int iMax);
  void ToVector(CCaptureDeviceChannelsVector& vChannels);

  CMessagingProtocolManagement* GetHub() const { return m_pHub; }

 private:
  // The channel of the record's "vrx:DeviceID" when the context is one of
  // its own, referenced in the scope.
  CCaptureDeviceChannel* FindRecordChannel(CMessagingConnnectionContext* pContext,
                                           CEasyXMLNode& xnNode, CStickyScope& scope);
  // The registered devices that do not use the context, referenced.
  void SnapshotOthers(CMessagingConnnectionContext* pContext, CCaptureDeviceChannelsVector& vChannels);

  mutable CMutualExclusion m_mtxMap;
  std::map<int, CCaptureDeviceChannel*> m_mapChannels GUARDED_BY(m_mtxMap);  // each referenced
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxMap);
  CMessagingProtocolManagement* const m_pHub;
};

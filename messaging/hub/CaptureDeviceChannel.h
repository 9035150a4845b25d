// CCaptureDeviceChannel: the hub's picture of one remote capture device
// (another field unit, a relayed device or a tracker) known through one or
// more messaging connections. It mirrors the device's records as they
// arrive, keeps the contexts through which the device is reached, the
// features it may be commanded with, its events and locations histories and
// the relation between the device's timestamps and this unit's clock.
//
// Locks: the channel's mutex guards the mirrored records, the clock offset
// and its state, the flags, the access level, the names, the feature set,
// the logger and the network time; the contexts list and each history have
// their own. Nothing is called out (contexts, logger, histories) with the
// channel's mutex held. The mirrored records are read as copies or by a
// short reader under the channel's mutex (IHasCaptureDeviceInformation) and
// changed through the setters below.
//
// Created as AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>; the
// registry holds one reference while the device is registered.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/XmlDocument.h"
#include "messaging/hub/CaptureDeviceHandlers.h"
#include "messaging/hub/ConnectionContextsList.h"
#include "messaging/hub/HubServices.h"
#include "records/SharedEnumerations.h"
#include "transport/EarthTime.h"

class CCaptureDeviceChannel : public IHasCaptureDeviceInformation {
 public:
  // Where the timestamp offset came from.
  enum ETimestampSyncState : int {
    TSS_NONE = 0,
    TSS_NETWORK_TIME = 1,  // both sides' network-time synchronisation
    TSS_PACKETS = 2,       // the device's packet timestamps
  };
  // A packet timestamp this far (microseconds) from the converted time
  // makes the offset be derived again.
  static constexpr unsigned long long MAX_TIMESTAMP_DEVIATION = 60000000ULL;
  // The delay assumed for the first packet (microseconds).
  static constexpr unsigned long long ASSUMED_PACKET_DELAY = 500000ULL;

  CCaptureDeviceChannel() = default;
  CCaptureDeviceChannel(const CCaptureDeviceChannel&) = delete;
  CCaptureDeviceChannel& operator=(const CCaptureDeviceChannel&) = delete;

  // ---- IHasCaptureDeviceInformation: a reader and a writer under the mutex ----
  int GetDeviceID() const override;
  void ReadRecords(const std::function<void(const SCaptureDeviceRecords&)>& fnRead) const override;
  // The channel's device ID follows the configuration's.
  void ChangeRecords(const std::function<void(SCaptureDeviceRecords&)>& fnChange) override;
  std::wstring GetDeviceName() const;

  // ---- Records from the device ----
  // Reads the configuration and takes its device ID; false (nothing
  // changed) when the node does not read.
  bool SetConfiguration(CEasyXMLNode& xnNode);
  // Copies every field and takes its device ID; the configured name stays.
  void SetConfiguration(const CCaptureDeviceConfiguration& config);
  // Reads the status, then titles every context with the device's name.
  bool SetStatus(CEasyXMLNode& xnNode);
  bool SetRules(CEasyXMLNode& xnNode);
  // Reads the status extension, then tries the offset from network time.
  bool SetStatusExtension(CEasyXMLNode& xnNode);
  // The device's status and rules follow one of its events.
  void ApplyEvent(const SCaptureDeviceEvent& event);
  void SetGeoFences(const SGeoFences& fences);
  // A monitor message into the status and the status extension: which of
  // them it changed.
  void ApplyMonitorMessage(const SMonitorMessage& message, bool& bStatusChanged,
                           bool& bExtensionChanged);
  // Status, rules, status extension and geo-fences as another device has
  // them (the configuration stays).
  void CopyRecordsFrom(const IHasCaptureDeviceInformation& device);
  // An encoder parameters update (rates change) into the status; true when
  // it changed something.
  bool ApplyRatesChange(const SRatesChangePacketFields& fields);
  // A battery report into the status extension: the partial power when the
  // report carries it, and the charging state.
  void ApplyBatteryReport(const SBatteryStatusReport& report);

  // ---- Set by the hub ----
  void SetLogger(IXMLLogger* pLogger);
  void SetEarthTime(CEarthTime* pEarthTime);
  void SetAccessLevel(EDeviceAccessLevel eLevel);
  EDeviceAccessLevel GetAccessLevel() const;
  void SetUserName(const std::wstring& wsName);
  std::wstring GetUserName() const;
  void SetConfiguredName(const std::wstring& wsName);
  std::wstring GetConfiguredName() const;
  void SetImageAddress(const std::wstring& wsAddress);
  std::wstring GetImageAddress() const;

  // ---- Features ----
  void AddDeviceAllowedFeature(EDeviceFeature eFeature);
  // True once a feature was added; without a set the device is unrestricted.
  bool HasAllowedFeatures() const;
  // False without a set.
  bool IsDeviceFeatureAllowed(EDeviceFeature eFeature) const;

  // ---- Time ----
  // With the current local timestamp.
  void SetTimestamp(unsigned long long ullDeviceTimestamp);
  void SetTimestamp(unsigned long long ullDeviceTimestamp, unsigned long long ullLocalTimestamp);
  unsigned long long GetLocalTimestamp(unsigned long long ullDeviceTimestamp) const;
  void TryToComputeRelativeTimestampFromEarthTimeSync();
  // Measured only against network-time synchronisation: false (output
  // untouched) otherwise; true when the latency is positive.
  bool GetLatency(unsigned long long ullDeviceTimestamp, unsigned long long ullLocalTimestamp,
                  long long& llLatency);
  ETimestampSyncState GetTimestampSyncState() const;
  long long GetTimestampOffset() const;

  // ---- Registration ----
  // Leaving use logs "Device Disconnected" into an existing events history.
  void SetUsage(bool bInUse);
  bool IsInUse() const;

  // ---- Histories ----
  // The history, referenced in pHistory, made by the factory on first use
  // (bCreated tells whether this call made it). False when none exists and
  // none can be made.
  bool GetOrCreateEventsHistory(IHubServicesFactory* pFactory, IHubStorage* pHub,
                                CStickyPtr<IRecordingHistory>& pHistory, bool& bCreated);
  bool GetOrCreateLocationsHistory(IHubServicesFactory* pFactory,
                                   IHubStorage* pHub,
                                   CStickyPtr<IRecordingHistory>& pHistory, bool& bCreated);
  void HandleLocalRecordingConfigurationChange();

  // ---- Contexts ----
  void AddConnectionContext(CMessagingConnnectionContext* pContext) { m_Contexts.AddContext(pContext); }
  // True when it was the default context.
  bool RemoveConnectionContext(CMessagingConnnectionContext* pContext) {
    return m_Contexts.RemoveContext(pContext);
  }
  bool IsDeviceContext(CMessagingConnnectionContext* pContext) const {
    return m_Contexts.FindContext(pContext);
  }
  CMessagingConnnectionContext* GetDefaultConnectionContext(CStickyScope& scope) const {
    return m_Contexts.GetDefault(scope);
  }
  CMessagingConnnectionContext* GetMostAvailableContext(CStickyScope& scope) const {
    return m_Contexts.GetMostAvailable(scope);
  }
  bool HasContexts() const { return m_Contexts.GetSize() > 0; }
  int GetNumContexts() const { return m_Contexts.GetSize(); }

  // ---- Reports ----
  // Type 32 with the device's ID and one entry per accepted connection;
  // the number of entries.
  int FillRoutingStatisticsMessage(SMonitorMessage& message) const;
  void FillConnectedDeviceEntry(SConnectedDeviceEntry* pEntry) const;

 protected:
  ~CCaptureDeviceChannel() override;

 private:
  void LogTimestampDeviation(IXMLLogger* pLogger, const wchar_t* wszText,
                             unsigned long long ullSeconds);

  CConnectionContextsList m_Contexts;

  mutable CMutualExclusion m_mtxChannel;
  std::unique_ptr<std::set<EDeviceFeature>> m_pAllowedFeatures GUARDED_BY(m_mtxChannel);
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxChannel);
  CStickyPtr<CEarthTime> m_pEarthTime GUARDED_BY(m_mtxChannel);

  mutable CMutualExclusion m_mtxEventsHistory;
  CStickyPtr<IRecordingHistory> m_pEventsHistory GUARDED_BY(m_mtxEventsHistory);
  mutable CMutualExclusion m_mtxLocationsHistory;
  CStickyPtr<IRecordingHistory> m_pLocationsHistory GUARDED_BY(m_mtxLocationsHistory);

  SCaptureDeviceRecords m_Records GUARDED_BY(m_mtxChannel);

  EDeviceAccessLevel m_eAccessLevel GUARDED_BY(m_mtxChannel) = DAL_ADMINISTRATIVE;
  std::wstring m_wsUserName GUARDED_BY(m_mtxChannel);
  std::wstring m_wsConfiguredName GUARDED_BY(m_mtxChannel);
  std::wstring m_wsImageAddress GUARDED_BY(m_mtxChannel);
  bool m_bInUse GUARDED_BY(m_mtxChannel) = false;
  bool m_bReportPositiveLatency GUARDED_BY(m_mtxChannel) = true;
  bool m_bReportNegativeLatency GUARDED_BY(m_mtxChannel) = true;
  int32_t m_iDeviceID GUARDED_BY(m_mtxChannel) = 0;
  long long m_llTimestampOffset GUARDED_BY(m_mtxChannel) = 0;
  ETimestampSyncState m_eTimestampSyncState GUARDED_BY(m_mtxChannel) = TSS_NONE;
};

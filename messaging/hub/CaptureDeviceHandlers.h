// The capture devices of this unit as the messaging hub sees them: the
// handler interface (ICaptureDeviceHandler over IHasCaptureDeviceInformation)
// through which the hub reads a device's records and hands it commands,
// media, packets and state changes, and the list of registered handlers
// (CCaptureDeviceHandlersVector) that finds a local device by ID, introduces
// the local devices to monitors, fans state changes out and tunes the
// unit's clock by global time following the devices' rules.
//
// Handlers are added at start-up, before connections run, and removed only
// when the hub gives up its resources; the list's mutex still guards every
// walk, and handlers are called from a referenced copy with it released.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/ThreadSafety.h"
#include "core/Sticky.h"
#include "messaging/connection/HubInterfaces.h"  // INetworkCommandContext, CStringsVector
#include "messaging/connection/packets/BinaryPacket.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/DevicesSummaryMessage.h"
#include "records/GeoFences.h"
#include "records/MonitorMessage.h"
#include "records/SharedEnumerations.h"

class CMessagingConnnectionContext;
class CMessagingProtocolManagement;
class CMonitorHandlersVector;

// Where a global time came from.
enum EGlobalTimeSourceType : int {
  GTST_UNDEFINED = 0,
  GTST_NTP = 1,
  GTST_GPS = 2,
};
extern const SXMLEnumText g_GlobalTimeSourceTypes[];

// One row of the connected-devices table of the administration pages.
struct SConnectedDeviceEntry {
  int32_t m_iDeviceID = 0;
  int32_t m_iReceivedBytes = 0;  // in the last period
  int32_t m_iSentBytes = 0;
  int32_t m_iReceivedPackets = 0;
  int32_t m_iSentPackets = 0;
  uint32_t m_dwSoftwareVersion = 0;  // four bytes, most significant first
  bool m_bCanSleep = false;
  std::wstring m_wsName;
  std::string m_sRemoteAddress;
};

// The five records of one capture device, taken or changed together.
struct SCaptureDeviceRecords {
  CCaptureDeviceConfiguration m_Config;
  CCaptureDeviceStatus m_Status;
  CCaptureDeviceRules m_Rules;
  CCaptureDeviceStatusExtension m_Extension;
  SGeoFences m_Fences;
};

// The records of one capture device, local or remote. Their owner's threads
// (commands, modems, GPS, the device's messages) change them at any time,
// so they are never handed out by reference: a reader takes a copy, or runs
// a short reader under the owner's lock. A reader or changer run under that
// lock only reads and sets fields; it calls nothing (no hub, handler,
// context or logger), since those may call back into the owner.
class IHasCaptureDeviceInformation : public virtual ISticky {
 public:
  // The ID of the device (its configuration's), without copying a record:
  // what a search by ID asks.
  virtual int GetDeviceID() const = 0;
  // Runs fnRead on the records under the owner's lock.
  virtual void ReadRecords(const std::function<void(const SCaptureDeviceRecords&)>& fnRead) const = 0;
  // Copies of one record, taken under the owner's lock.
  CCaptureDeviceConfiguration CopyDeviceConfig() const { return CopyOf(&SCaptureDeviceRecords::m_Config); }
  CCaptureDeviceStatus CopyDeviceStatus() const { return CopyOf(&SCaptureDeviceRecords::m_Status); }
  CCaptureDeviceRules CopyDeviceRules() const { return CopyOf(&SCaptureDeviceRecords::m_Rules); }
  CCaptureDeviceStatusExtension CopyDeviceStatusExtension() const {
    return CopyOf(&SCaptureDeviceRecords::m_Extension);
  }
  SGeoFences CopyDeviceGeoFences() const { return CopyOf(&SCaptureDeviceRecords::m_Fences); }
  // Runs fnChange on the records under the owner's lock; the device's ID
  // follows its configuration's.
  virtual void ChangeRecords(const std::function<void(SCaptureDeviceRecords&)>& fnChange) = 0;

 protected:
  ~IHasCaptureDeviceInformation() override = default;

 private:
  template <typename TRecord>
  TRecord CopyOf(TRecord SCaptureDeviceRecords::*pRecord) const {
    TRecord copy;
    ReadRecords([&](const SCaptureDeviceRecords& records) { copy = records.*pRecord; });
    return copy;
  }
};

// A capture device of this unit. Each operation is called on the thread of
// the event with no hub lock held; an implementation takes its own locks.
class ICaptureDeviceHandler : public IHasCaptureDeviceInformation {
 public:
  // Carries out a command routed to the device; the command's result.
  virtual int HandleCommand(INetworkCommandContext* pContext,
                            SCaptureDeviceCommand const& command) = 0;
  // The local recorders started or stopped recording.
  virtual void HandleLocalRecorderStatusChange(bool bRecording) = 0;
  // A media packet the hub distributes to the device.
  virtual void HandleMediaPacket(SMediaPacket const& media) = 0;
  // A stream of the device gained its first or lost its last target of a
  // destination.
  virtual void HandleStreamDestinationModified(ESourceChannelType eType, int iChannel,
                                               EMediaStreamDestination eDestination,
                                               bool bActive) = 0;
  // Sending a packet to a monitor failed.
  virtual void HandlePacketSendFailure() = 0;
  virtual void HandleStorageFunctionalState(EStorageFunctionalState eState) = 0;
  // A binary packet addressed to the device.
  virtual void HandleBinaryPacket(SBinaryPacketFields& packet) = 0;

 protected:
  ~ICaptureDeviceHandler() override = default;
};

// The registered local capture devices, in registration order, each
// referenced by the list.
class CCaptureDeviceHandlersVector {
 public:
  CCaptureDeviceHandlersVector() = default;
  ~CCaptureDeviceHandlersVector();
  CCaptureDeviceHandlersVector(const CCaptureDeviceHandlersVector&) = delete;
  CCaptureDeviceHandlersVector& operator=(const CCaptureDeviceHandlersVector&) = delete;

  // References and appends the handler (null is ignored).
  void AddCaptureDeviceHandler(ICaptureDeviceHandler* pHandler);
  // The first handler whose configuration carries the ID, or null; no
  // reference is added. Only IDs are read, never a whole record.
  IHasCaptureDeviceInformation* FindDevice(int iDeviceID) const;
  bool HasDevice(int iDeviceID) const { return FindDevice(iDeviceID) != nullptr; }
  // The handler of that device as a handler (null when none).
  ICaptureDeviceHandler* FindHandler(int iDeviceID) const;
  IHasCaptureDeviceInformation* GetFirstDevice() const;
  bool IsEmpty() const;
  int GetCount() const;
  // A copy of the list with a reference on each, for walking it while
  // handlers may be called back.
  void Snapshot(std::vector<CStickyPtr<ICaptureDeviceHandler>>& vHandlers) const;

  // One row per handler up to iMax; with no rows or iMax 0 only counts.
  int GetDevices(SConnectedDeviceEntry* pRows, int iMax) const;
  // Queues on the context each device it may be introduced to.
  void FillDevicesToSend(CMessagingProtocolManagement* pHub,
                         CMessagingConnnectionContext* pContext) const;
  // Adds each device the context (or, with none, the public) may see at
  // level 3 Aware to the summary.
  void AddDevicesSummary(SDevicesSummaryMessage& summary, CMessagingConnnectionContext* pContext,
                         CAccessPermissionTables* pTables) const;
  // Appends each device's introduction for the context.
  void BuildConnectionMessages(CMessagingProtocolManagement* pHub, CStringsVector& vTexts,
                               CMessagingConnnectionContext* pContext) const;
  // The message once per device, with that device's ID, through the hub's
  // monitor message distribution.
  void DistributeMonitorMessage(CMessagingProtocolManagement* pHub, SMonitorMessage& message,
                                unsigned int uSendFlags) const;
  void IntroduceDevicesToLocalMonitors(CMonitorHandlersVector* pMonitors) const;
  void HandleStorageFunctionalState(EStorageFunctionalState eState) const;
  void HandlePacketSendFailure() const { HandlePacketSendFailures(1); }
  // iFailures sends failed: each handler is told once per failure, from one
  // snapshot of the list.
  void HandlePacketSendFailures(int iFailures) const;
  void HandleLocalRecorderStatusChange(bool bRecording) const;
  // Sets the unit's clock from a global time (seconds since 1970 UTC) by
  // the rules of the first device that takes that source.
  void TuneByGlobalTime(CMessagingProtocolManagement* pHub, IXMLLogger* pLogger,
                        long long llGlobalTime, EGlobalTimeSourceType eSource) const;
  // Releases every handler and empties the list.
  void Clear();

 private:
  mutable CMutualExclusion m_mtxList;
  std::vector<ICaptureDeviceHandler*> m_vHandlers GUARDED_BY(m_mtxList);  // each referenced
};

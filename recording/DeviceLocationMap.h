// CDeviceLocationMap: the latest fixes of every device whose locations pass
// through the hub, each device in a ring of its last five fixes, from which
// the newest fix is given out and a speed is estimated; and the summary of
// the newest fixes that a requester may see.
//
// One lock guards the map; every operation takes it and calls nothing
// outside while holding it.
#pragma once

#include <map>
#include <memory>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/XmlDocument.h"
#include "messaging/hub/HubServices.h"
#include "records/LocationPacket.h"

class CAccessPermissionTables;
class CMessagingConnnectionContext;
class IHubCommandsAndRecords;

// One device's ring of its last fixes.
struct SDifferentialLocationInfo {
  static constexpr int kSlots = 5;
  // The fix carries its own time stamp; without it the time of storing is used.
  static constexpr int kOwnTimestampFlag = 0x04;
  // Given out with the device's very first fix.
  static constexpr int kFirstFixFlag = 0x100;
  // The oldest fix an estimate may span back to, in microseconds.
  static constexpr unsigned long long kSpeedSpan = 3999999ULL;

  int m_iNewest = -1;
  int m_iOldest = -1;
  int m_iCount = 0;
  SLocationPacket m_aSlots[kSlots];

  void SetLocation(const SLocationPacket& location);
  bool GetLastLocation(SLocationPacket& location) const;
  // km/h; false with fewer than two fixes within the span.
  bool EstimateSpeed(double& dSpeed) const;
};

class CDeviceLocationMap : public IDeviceLocationMap {
 public:
  CDeviceLocationMap() = default;
  ~CDeviceLocationMap() override;
  CDeviceLocationMap(const CDeviceLocationMap&) = delete;
  CDeviceLocationMap& operator=(const CDeviceLocationMap&) = delete;

  // Stores the fix; bNewDevice tells whether the device's entry was made.
  void SetDeviceLocation(const SLocationPacket& location, bool& bNewDevice) EXCLUDES(m_mtxMap);
  // ---- IDeviceLocationMap ----
  bool SetDeviceLocation(const SLocationPacket& location) override EXCLUDES(m_mtxMap);
  bool FindDeviceLocation(int iDeviceID, SLocationPacket& location) override EXCLUDES(m_mtxMap);
  bool FindDeviceSpeed(int iDeviceID, double& dSpeed) override EXCLUDES(m_mtxMap);

  // Appends "vrx:LocationsSummary" with the newest fix of each device the
  // requester may see at the Passive level (through pContext when given,
  // else the tables' public levels) and whose status the hub has.
  void ToXML(IHubCommandsAndRecords* pHub, CMessagingConnnectionContext* pContext,
             const CAccessPermissionTables* pTables, CEasyXMLNode& xnParent) override EXCLUDES(m_mtxMap);
  void RemoveAllEntries() EXCLUDES(m_mtxMap);

 private:
  CMutualExclusion m_mtxMap;
  std::map<int, std::unique_ptr<SDifferentialLocationInfo>> m_mapDevices GUARDED_BY(m_mtxMap);
};

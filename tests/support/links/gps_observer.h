// What the AT manager's GPS tests give the device and the manager: a GPS
// observer that records what it was told, and a modem whose ports are the
// test's scripted ones (support/links/scripted_port.h).
#pragma once

#include <mutex>
#include <vector>

#include "device/behaviour/SensorInterfaces.h"
#include "links/modems/ModemInterfaces.h"
#include "support/links/scripted_port.h"

namespace vrxtest {

// What the device's GPS observer was told.
class CRecordingGPSObserver : public IGPSObserver {
 public:
  void HandleGPSStatusChange(const char*) override {}
  // The fourth value is dropped; each call adds one entry, so repeated positions are kept as
  // separate fixes in arrival order.
  void HandleGPSLocation(double dLatitude, double dLongitude, double dAltitude, double) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vLocations.push_back({dLatitude, dLongitude, dAltitude});
  }
  void HandleSatellitesCount(int iCount) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCounts.push_back(iCount);
  }
  // Each reported count is kept as its own entry, not summed: reports of 1, 2 and 3 leave {1, 2,
  // 3}.
  void HandleEmptyReads(int iCount) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vEmptyReads.push_back(iCount);
  }
  void HandleMissingGPSInformation() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iMissing;
  }
  size_t Locations() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vLocations.size();
  }
  // One lock covers all four resets, so a callback on another thread lands wholly before or wholly
  // after the clearing.
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vLocations.clear();
    m_vCounts.clear();
    m_vEmptyReads.clear();
    m_iMissing = 0;
  }
  struct SFix {
    double dLatitude, dLongitude, dAltitude;
  };
  // Guards the four members below, which are public: take it to read them while callbacks may
  // still come. It isn't recursive, so release it before calling Locations() or Clear().
  std::mutex m_mtx;
  std::vector<SFix> m_vLocations;
  std::vector<int> m_vCounts;
  std::vector<int> m_vEmptyReads;
  int m_iMissing = 0;
};

// A modem whose ports are the test's scripted ones.
class CScriptedModemPorts : public IModemInterfacesManager {
 public:
  // Both ports are borrowed, with no reference taken, so they must outlive this object. pNMEA may
  // be null (no NMEA port); otherwise it must be a CScriptedPort, as GetNMEAConnection casts it
  // unchecked.
  CScriptedModemPorts(EModemDeviceType eType, IConnection* pAT, IConnection* pNMEA)
      : m_eType(eType), m_pAT(pAT), m_pNMEA(pNMEA) {}
  // Fixed counts: releasing never deletes the object, so its lifetime stays with the test.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  EModemDeviceType GetModemDeviceType() override { return m_eType; }
  bool HasATInterface() override { return true; }
  IConnection* GetATConnection() override { return m_pAT; }
  bool HasDataInterface() override { return false; }
  IConnection* GetDataConnection() override { return nullptr; }
  bool HasNMEAInterface() override { return m_pNMEA != nullptr; }
  // Asking for the port also reconnects it, so a port left by Disconnect() reads as connected
  // again; the AT port is handed out as it stands.
  IConnection* GetNMEAConnection() override {
    if (m_pNMEA) static_cast<CScriptedPort*>(m_pNMEA)->m_bConnected = true;
    return m_pNMEA;
  }
  bool IsValid() override { return true; }
  bool StartPPP(const SApplicationConnectionParams&) override { return false; }
  void StopPPP() override {}
  bool IsPPPOK() override { return false; }
  bool Reset() override { return true; }

 private:
  const EModemDeviceType m_eType;
  IConnection* const m_pAT;
  IConnection* const m_pNMEA;
};

}  // namespace vrxtest

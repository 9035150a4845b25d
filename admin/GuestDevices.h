// The guest devices registry: devices of other makes (trackers that send
// their own datagrams) known by a hardware unique ID, each given a device
// ID, a name and a location flag, from which the capture-device records
// the rest of the unit expects of a device are built. Kept in the
// administration settings as "vrx:GuestDevices".
//
// Lock: the map's m_mtx guards every operation; records are copied in and
// out, never handed out by pointer. The device information it makes belongs
// to the caller's scope.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/XmlDocument.h"
#include "messaging/hub/CaptureDeviceHandlers.h"
#include "messaging/hub/HubServices.h"

struct SGuestDeviceInformation {
  int m_iDeviceID = -1;
  bool m_bLocation = false;
  std::wstring m_wsName;

  SGuestDeviceInformation() { Reset(); }
  void Reset() {
    m_iDeviceID = -1;
    m_bLocation = false;
    m_wsName.clear();
  }
};

// A device's five records, held by itself; made for a guest device.
class CAutoCaptureDeviceInformation : public IHasCaptureDeviceInformation {
 public:
  CAutoCaptureDeviceInformation() = default;
  CAutoCaptureDeviceInformation(const CAutoCaptureDeviceInformation&) = delete;
  CAutoCaptureDeviceInformation& operator=(const CAutoCaptureDeviceInformation&) = delete;

  // The records of a guest: its device ID in all four, the hardware ID in
  // the configuration, the name in the status, the location flag as the
  // configuration's GPS enable and the status's GPS active flag.
  void FromGuestDeviceInformation(const std::string& sHardwareID, const SGuestDeviceInformation& info);

  int GetDeviceID() const override;
  void ReadRecords(const std::function<void(const SCaptureDeviceRecords&)>& fnRead) const override;
  void ChangeRecords(const std::function<void(SCaptureDeviceRecords&)>& fnChange) override;

 protected:
  ~CAutoCaptureDeviceInformation() override = default;

 private:
  mutable CMutualExclusion m_mtx;
  SCaptureDeviceRecords m_Records GUARDED_BY(m_mtx);
};

class CGuestDevicesMap : public IHasGuestDeviceInformation {
 public:
  static constexpr const wchar_t* kElementName = L"vrx:GuestDevices";
  static constexpr const wchar_t* kEntryName = L"vrx:GuestDevice";

  CGuestDevicesMap() = default;
  CGuestDevicesMap(const CGuestDevicesMap&) = delete;
  CGuestDevicesMap& operator=(const CGuestDevicesMap&) = delete;

  int GetNumDevices() EXCLUDES(m_mtx);
  void Clear() EXCLUDES(m_mtx);
  // A copy of the record; false when the ID is not registered.
  bool FindDevice(const std::string& sHardwareID, SGuestDeviceInformation& info) EXCLUDES(m_mtx);
  // A new record for a new ID; otherwise the record's fields are replaced.
  void SetDevice(const std::string& sHardwareID, const SGuestDeviceInformation& info) EXCLUDES(m_mtx);
  // False when the ID was not registered.
  bool RemoveDevice(const std::string& sHardwareID) EXCLUDES(m_mtx);
  // Copies of the records from position iFirst up to iEnd, in key order
  // (byte by byte); fnVisit runs with the lock released.
  void ForEachInRange(int iFirst, int iEnd,
                      const std::function<void(const std::string&, const SGuestDeviceInformation&)>& fnVisit)
      EXCLUDES(m_mtx);

  // New records for a registered ID, held by the scope; null otherwise.
  IHasCaptureDeviceInformation* GetGuestDeviceInformation(const char* szHardwareID, CStickyScope& scope) override
      EXCLUDES(m_mtx);

  // The records as children of "vrx:GuestDevices", replacing those it had;
  // reading replaces the map, the first element of an ID winning.
  bool ToXML(CEasyXMLNode& xnDevices) EXCLUDES(m_mtx);
  bool FromXML(CEasyXMLNode& xnDevices) EXCLUDES(m_mtx);

 protected:
  ~CGuestDevicesMap() override = default;

 private:
  void Clear_Unprotected() REQUIRES(m_mtx);

  CMutualExclusion m_mtx;
  std::map<std::string, std::unique_ptr<SGuestDeviceInformation>> m_Devices GUARDED_BY(m_mtx);
};

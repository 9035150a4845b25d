// Feeds arbitrary "vrx:ServerParameters" documents to the administration
// settings and checks the sleep entries, the backup entries and the guest
// devices registry they hold: what is read, written and read again must
// write the same text (the first element of an ID wins, unknown texts keep
// their fields), whatever the input, and every registered guest yields
// device records with its record's device ID.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "admin/ServerParamsStorage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 20)) return 0;
  CServerParamsStorage first;
  if (!first.Load(reinterpret_cast<const char*>(pData), static_cast<int>(uSize))) return 0;
  std::string sFirst;
  if (!first.Save(sFirst)) __builtin_trap();
  CServerParamsStorage second;
  if (!second.Load(sFirst.data(), static_cast<int>(sFirst.size()))) __builtin_trap();
  if (second.GetSleepManagement().GetNumDevices() != first.GetSleepManagement().GetNumDevices()) __builtin_trap();
  if (second.GetDeviceBackupSettings().GetNumDevices() != first.GetDeviceBackupSettings().GetNumDevices())
    __builtin_trap();
  CGuestDevicesMap& guests = *second.GetGuestDevices();
  if (guests.GetNumDevices() != first.GetGuestDevices()->GetNumDevices()) __builtin_trap();
  std::string sSecond;
  if (!second.Save(sSecond) || sSecond != sFirst) __builtin_trap();
  std::vector<std::pair<std::string, int>> vRecords;
  guests.ForEachInRange(0, guests.GetNumDevices(), [&](const std::string& sID, const SGuestDeviceInformation& info) {
    vRecords.emplace_back(sID, info.m_iDeviceID);
  });
  for (const auto& record : vRecords) {
    // An ID with a zero byte is cut by the C text of the lookup.
    if (record.first.find('\0') != std::string::npos) continue;
    CStickyScope scope;
    IHasCaptureDeviceInformation* pDevice = guests.GetGuestDeviceInformation(record.first.c_str(), scope);
    if (!pDevice || pDevice->GetDeviceID() != record.second) __builtin_trap();
  }
  return 0;
}

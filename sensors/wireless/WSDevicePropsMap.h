// The properties one wireless sensor has reported: numbered values of a few
// bytes (little-endian integers, NUL-padded UTF-8 texts), kept as they came,
// and the list of changes each report made, which the devices map turns
// into ports of the capture device.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/ThreadSafety.h"

namespace wsensor {

// The property ids the unit stores, reads, sets or asks for.
enum EWSProperty : uint8_t {
  WSP_SOFTWARE_VERSION = 1,
  WSP_NETWORK_GROUP = 2,
  WSP_SHORT_ADDRESS = 3,
  WSP_ENDPOINT = 4,
  WSP_PRESENCE_PERIOD = 5,
  WSP_ROLE = 6,
  WSP_UART_BAUD_INDEX = 12,
  WSP_UART_DATA = 13,
  WSP_HARDWARE_ID = 14,
  WSP_DEVICE_NAME = 15,
  WSP_FLAGS1 = 16,
  WSP_LIST = 20,
  WSP_OUTPUT1_NAME = 21,
  WSP_OUTPUT2_NAME = 22,
  WSP_INPUT1_NAME = 23,
  WSP_INPUT2_NAME = 24,
  WSP_INPUT_STATES = 26,
  WSP_FLAGS2 = 29,
  WSP_USB_TIMEOUT = 33,
  WSP_TCP_UART_PORT = 37,
  WSP_RSSI = 41,
  WSP_MIN_RSSI = 42,
};

// Bits of flag word 16.
enum EWSFlags1 : uint16_t {
  WSF1_ACCELEROMETER_RUNNING = 0x0010,
  WSF1_OUTPUT1_SET = 0x0080,
  WSF1_OUTPUT2_SET = 0x0100,
  WSF1_OUTPUT1_CONNECTED = 0x0400,
  WSF1_OUTPUT2_CONNECTED = 0x0800,
  WSF1_INPUT1_CONNECTED = 0x1000,
  WSF1_INPUT2_CONNECTED = 0x2000,
  WSF1_INPUT1_NORMALLY_CLOSED = 0x4000,
  WSF1_INPUT2_NORMALLY_CLOSED = 0x8000,
};
// Bits of flag word 29 the unit acts on.
constexpr uint16_t WSF2_LOW_SIGNAL_ALARM = 0x0200;

// The ids a new device is asked for until it has reported each, in order.
extern const uint8_t kMissingPropertiesList[33];

// A stored value: the bytes as they came (its length is the length byte).
typedef std::vector<uint8_t> TPropValue;

// One change: the value before (none when it was not stored) and after
// (none when the property expired).
struct SPropChangeEntry {
  int m_iID = 0;
  bool m_bHasOld = false;
  TPropValue m_vOld;
  bool m_bHasNew = false;
  TPropValue m_vNew;
};

class CPropChangesVector {
 public:
  std::vector<SPropChangeEntry> m_vEntries;
  // Drops the entries and the old values they hold.
  void ClearDeallocateOld() { m_vEntries.clear(); }
};

class CWSDevicePropsMap {
 public:
  CWSDevicePropsMap() = default;
  CWSDevicePropsMap(const CWSDevicePropsMap&) = delete;
  CWSDevicePropsMap& operator=(const CWSDevicePropsMap&) = delete;

  // The stored length (0 when absent) and a copy of the bytes.
  int GetValue(int iID, TPropValue& vOut) EXCLUDES(m_mtx);
  bool HasValue(int iID) EXCLUDES(m_mtx);
  // The value when stored with exactly that width, else the default.
  uint8_t GetUInt8(int iID, uint8_t ucDefault) EXCLUDES(m_mtx);
  uint16_t GetUInt16(int iID, uint16_t usDefault) EXCLUDES(m_mtx);
  uint32_t GetUInt32(int iID, uint32_t uDefault) EXCLUDES(m_mtx);
  bool GetInt8(int iID, int8_t& cOut) EXCLUDES(m_mtx);
  // The text up to its first NUL; false (and empty) when not stored.
  bool GetString(int iID, std::string& sOut) EXCLUDES(m_mtx);
  bool GetString(int iID, std::wstring& wsOut) EXCLUDES(m_mtx);
  // The name followed by "-Accelerometer" / "-Low-Signal"; false without one.
  bool GetAccelerometerName(std::wstring& wsOut);
  bool GetLowSignalName(std::wstring& wsOut);
  // RSSI (41) below the minimal RSSI (42), both one signed byte.
  bool IsSignalLow() EXCLUDES(m_mtx);
  int GetRSSIProbeTimeSeconds();
  // The ids of the missing-properties list not stored yet, in list order.
  int GetMissingVarsList(uint8_t* pIDs, int iCapacity) EXCLUDES(m_mtx);

  // Stores a reported value (a list for id 20) and appends its changes.
  void SetValue(int iID, int iLength, const uint8_t* pBytes, CPropChangesVector& changes) EXCLUDES(m_mtx);
  // Every stored value as a change to none, in id order.
  void FillExpiredProperties(CPropChangesVector& changes) EXCLUDES(m_mtx);
  // Drops every value and sets the missing-properties mark.
  void Clear() EXCLUDES(m_mtx);

  bool IsMissingPropertiesMarked() const { return m_bMissingProperties.load(); }
  void ClearMissingPropertiesMark() { m_bMissingProperties.store(false); }
  bool IsHardwareIDMarked() const { return m_bHardwareIDChanged.load(); }
  void ClearHardwareIDMark() { m_bHardwareIDChanged.store(false); }
  uint16_t GetShortAddress() const { return m_usShortAddress.load(); }
  void SetShortAddress(uint16_t usAddress) { m_usShortAddress.store(usAddress); }

 private:
  void StoreValue(int iID, int iLength, const uint8_t* pBytes, CPropChangesVector& changes) EXCLUDES(m_mtx);
  void FillExpired_Unprotected(CPropChangesVector& changes) REQUIRES(m_mtx);

  CMutualExclusion m_mtx;
  std::map<uint32_t, TPropValue> m_mValues GUARDED_BY(m_mtx);
  std::atomic<bool> m_bMissingProperties{true};
  std::atomic<bool> m_bHardwareIDChanged{false};
  std::atomic<uint16_t> m_usShortAddress{0};
};

}  // namespace wsensor

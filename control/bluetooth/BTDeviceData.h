// What the local device writes into the controller as data blocks: the HCI
// socket filter and its scoped save, the LE advertising and scan response
// data, and the extended inquiry response. Pure functions of their inputs,
// so the layouts can be checked byte by byte.
#pragma once

#include <cstdint>

#include "platform/BluetoothSockets.h"

namespace BT {

class CLocalDevice;

// The kernel's HCI socket filter.
class CBTLocalDeviceFilter {
 public:
  CBTLocalDeviceFilter() = default;
  // Event packets, every event; applied to the device's socket (its result).
  int SetAllEvents(CLocalDevice& device);
  // Event packets, Command Complete, Command Status and LE Meta events of
  // this opcode only; applied.
  int SetCommand(uint16_t wOpcode, CLocalDevice& device);
  static void SetBit(int iBit, uint32_t* pWords) { pWords[iBit / 32] |= 1u << (iBit % 32); }

  void ToBytes(unsigned char abBytes[btsock::kFilterSize]) const;
  void FromBytes(const unsigned char abBytes[btsock::kFilterSize]);

  uint32_t m_dwTypeMask = 0;
  uint32_t m_adwEventMask[2] = {0, 0};
  uint16_t m_wOpcode = 0;
};

// Saves a device socket's filter and writes it back when it goes.
class CBTLocalDeviceTempFilter {
 public:
  explicit CBTLocalDeviceTempFilter(CLocalDevice& device);
  ~CBTLocalDeviceTempFilter();
  CBTLocalDeviceTempFilter(const CBTLocalDeviceTempFilter&) = delete;
  CBTLocalDeviceTempFilter& operator=(const CBTLocalDeviceTempFilter&) = delete;

 private:
  CLocalDevice& m_Device;
  CBTLocalDeviceFilter m_Saved;
  bool m_bSaved = false;
};

constexpr int kAdvertisingParameterSize = 32;
constexpr int kInquiryResponseSize = 241;

// The advertising data and scan response commands' parameters (significant
// length byte, 31 data bytes).
void BuildLEAdvertisingData(const char* szName, int iPower, unsigned char abAdvertising[kAdvertisingParameterSize],
                            unsigned char abScanResponse[kAdvertisingParameterSize]);
// The extended inquiry response parameter; pServiceID (16 bytes, most
// significant first) may be null.
void BuildExtInquiryResponse(const char* szName, int iPower, const unsigned char* pServiceID,
                             unsigned char abResponse[kInquiryResponseSize]);
// The automatic event mask for an HCI version and the adapter's features.
void BuildAutoEventMask(int iVersion, const unsigned char abFeatures[8], unsigned char abMask[8]);

}  // namespace BT

// The local device's data blocks (see BTDeviceData.h).
#include "control/bluetooth/BTDeviceData.h"

#include <cstring>

#include "control/bluetooth/BTLocalDevice.h"

namespace BT {

namespace {

// Lays out the byte blocks the local device hands to the controller or its socket, and holds the
// filter objects that decide which events that socket delivers. A filter collects bits in its
// masks, becomes bytes in ToBytes and is applied through the device, while the scoped filter reads
// the old one first and writes it back at the end. The builders clear their output, append
// length-prefixed structures at a running offset and leave out what does not fit, so their results
// depend on the arguments alone.
constexpr int kTypeEvent = 4;
constexpr int kEventCommandComplete = 0x0E;
constexpr int kEventCommandStatus = 0x0F;
constexpr int kEventLEMeta = 0x3E;

void PutLE32(unsigned char* p, uint32_t dw) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(dw >> (8 * i));
}
uint32_t GetLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Appends {length + 1, type, bytes} at *piAt.
void PutStructure(unsigned char* pData, int& iAt, unsigned char bType, const void* pBytes, int iLength) {
  // The length byte counts the type byte but not itself, so a structure takes iLength + 2 bytes;
  // the caller must have that much room left at iAt.
  pData[iAt++] = static_cast<unsigned char>(iLength + 1);
  pData[iAt++] = bType;
  std::memcpy(pData + iAt, pBytes, static_cast<size_t>(iLength));
  iAt += iLength;
}

}  // namespace

int CBTLocalDeviceFilter::SetAllEvents(CLocalDevice& device) {
  // Bits are only ever added to the masks, so a filter that must pass one command's events has to
  // start from a fresh object.
  SetBit(kTypeEvent, &m_dwTypeMask);
  m_adwEventMask[0] = 0xFFFFFFFFu;
  m_adwEventMask[1] = 0xFFFFFFFFu;
  return device.SetFilter(*this);
}

int CBTLocalDeviceFilter::SetCommand(uint16_t wOpcode, CLocalDevice& device) {
  SetBit(kTypeEvent, &m_dwTypeMask);
  SetBit(kEventCommandComplete, m_adwEventMask);
  SetBit(kEventCommandStatus, m_adwEventMask);
  // Bit 62 falls in the second word as bit 30, since SetBit splits the number by 32.
  SetBit(kEventLEMeta, m_adwEventMask);
  m_wOpcode = wOpcode;
  return device.SetFilter(*this);
}

void CBTLocalDeviceFilter::ToBytes(unsigned char abBytes[btsock::kFilterSize]) const {
  std::memset(abBytes, 0, btsock::kFilterSize);
  PutLE32(abBytes, m_dwTypeMask);
  PutLE32(abBytes + 4, m_adwEventMask[0]);
  PutLE32(abBytes + 8, m_adwEventMask[1]);
  // Low byte first: opcode 0x0C13 is stored as 13 0C, and FromBytes puts it together the same way.
  abBytes[12] = static_cast<unsigned char>(m_wOpcode & 0xFF);
  abBytes[13] = static_cast<unsigned char>(m_wOpcode >> 8);
}

void CBTLocalDeviceFilter::FromBytes(const unsigned char abBytes[btsock::kFilterSize]) {
  m_dwTypeMask = GetLE32(abBytes);
  m_adwEventMask[0] = GetLE32(abBytes + 4);
  m_adwEventMask[1] = GetLE32(abBytes + 8);
  m_wOpcode = static_cast<uint16_t>(abBytes[12] | (abBytes[13] << 8));
}

CBTLocalDeviceTempFilter::CBTLocalDeviceTempFilter(CLocalDevice& device) : m_Device(device) {
  // Only a filter that was really read is written back; otherwise the destructor would replace the
  // socket's filter with an empty one that passes nothing.
  m_bSaved = m_Device.GetFilter(m_Saved) == 0;
}

CBTLocalDeviceTempFilter::~CBTLocalDeviceTempFilter() {
  if (m_bSaved) (void)m_Device.SetFilter(m_Saved);
}

void BuildLEAdvertisingData(const char* szName, int iPower, unsigned char abAdvertising[kAdvertisingParameterSize],
                            unsigned char abScanResponse[kAdvertisingParameterSize]) {
  std::memset(abAdvertising, 0, kAdvertisingParameterSize);
  std::memset(abScanResponse, 0, kAdvertisingParameterSize);
  const int iName = szName ? static_cast<int>(std::strlen(szName)) : 0;
  unsigned char* pData = abAdvertising + 1;
  int iAt = 0;
  const unsigned char abService[2] = {0x01, 0x11};
  PutStructure(pData, iAt, 0x02, abService, 2);
  const unsigned char bFlags = 0x02;
  PutStructure(pData, iAt, 0x01, &bFlags, 1);
  const unsigned char bPower = static_cast<unsigned char>(iPower);
  PutStructure(pData, iAt, 0x0A, &bPower, 1);
  // The service, flags and power structures take 4 + 3 + 3 = 10 of the 31 data bytes, and a name
  // needs two more than its length, so 19 is the longest that fits: 10 + 21 = 31.
  const bool bNameInAdvertising = iName >= 1 && iName <= 19;
  if (bNameInAdvertising) PutStructure(pData, iAt, 0x09, szName, iName);
  abAdvertising[0] = static_cast<unsigned char>(iAt);

  if (bNameInAdvertising) {
    std::memcpy(abScanResponse, abAdvertising, kAdvertisingParameterSize);
  } else if (iName >= 1 && iName <= 29) {
    // Alone in the scan response a name may have 29 bytes, 29 + 2 = 31. A longer or empty name
    // appears in neither block, and the scan response then keeps length 0.
    int iScan = 0;
    PutStructure(abScanResponse + 1, iScan, 0x09, szName, iName);
    abScanResponse[0] = static_cast<unsigned char>(iScan);
  }
}

void BuildExtInquiryResponse(const char* szName, int iPower, const unsigned char* pServiceID,
                             unsigned char abResponse[kInquiryResponseSize]) {
  std::memset(abResponse, 0, kInquiryResponseSize);
  const int iName = szName ? static_cast<int>(std::strlen(szName)) : 0;
  unsigned char* pData = abResponse + 1;  // after the FEC byte
  int iAt = 0;
  const unsigned char bPower = static_cast<unsigned char>(iPower);
  const unsigned char abShort[2] = {0x00, 0x10};
  unsigned char abLong[16];
  if (pServiceID)
    for (int i = 0; i < 16; ++i) abLong[i] = pServiceID[15 - i];
  if (iName < 239) {
    PutStructure(pData, iAt, 0x09, szName, iName);
    // The name leaves 238 - iName of the 240 data bytes, and each check asks whether the next
    // structure still fits. A name of 213 leaves 25, exactly the 3 + 4 + 18 of the other three; at
    // 214 the long service id is dropped.
    if (238 - iName >= 3) PutStructure(pData, iAt, 0x0A, &bPower, 1);
    if (235 - iName >= 4) PutStructure(pData, iAt, 0x03, abShort, 2);
    if (iName < 214 && pServiceID) PutStructure(pData, iAt, 0x07, abLong, 16);
  } else {
    PutStructure(pData, iAt, 0x0A, &bPower, 1);
    PutStructure(pData, iAt, 0x03, abShort, 2);
    if (pServiceID) PutStructure(pData, iAt, 0x07, abLong, 16);
  }
}

void BuildAutoEventMask(int iVersion, const unsigned char f[8], unsigned char m[8]) {
  // Bits 0 to 44 are set, which is all that HCI versions 0 and 1 get; the feature bits add to this
  // for later versions.
  const unsigned char abStart[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x00};
  std::memcpy(m, abStart, 8);
  if (iVersion <= 1) return;
  if (f[5] & 0x02) m[5] |= 0x20;
  if (f[5] & 0x04) m[5] |= 0x80;
  if (f[6] & 0x01) m[5] |= 0x40;
  if (f[6] & 0x40) m[7] |= 0x01;
  if (f[7] & 0x01) m[6] |= 0x80;
  if (f[6] & 0x08) {
    m[6] |= 0x3F;
    m[7] |= 0x1C;
  }
  if (f[4] & 0x40) m[7] |= 0x20;
  if (f[6] & 0x02) m[7] |= 0x20;
}

}  // namespace BT

// The frames the wireless-sensor dongle speaks: a 6-byte header (type,
// code, data length, CRC-7 of the data, 16-bit short address, little-endian)
// followed by up to 255 data bytes. IWiredSender is how the devices map, the
// devices and the pages put a frame on the wire.
#pragma once

#include <cstdint>

namespace wsensor {

// Message types of the header's first byte.
enum EWiredMessageType : uint8_t {
  WMT_QUERY = 1,             // unit to device: property (20: a list of ids)
  WMT_SET = 2,               // unit to device: new value (20 list, 13 UART bytes)
  WMT_PROPERTY_REPORT = 3,   // device to unit: value (20 list, 13 UART bytes)
  WMT_FACTORY_DEFAULTS = 4,  // unit to device
  WMT_RESET_DEVICE = 5,      // unit to device
  WMT_DISCONNECT_WIRE = 6,   // unit to the dongle (address 0)
  WMT_ECHO_REQUEST = 7,      // either direction
  WMT_ECHO_REPLY = 8,        // either direction: the request's code and data
};

constexpr int kWiredHeaderSize = 6;
constexpr int kWiredMaxDataSize = 255;

}  // namespace wsensor

// The header as it travels; packed and converted field by field (never by
// casting the wire bytes).
struct SShortBinaryMessagingHeader_t {
  uint8_t m_ucType = 0;
  uint8_t m_ucCode = 0;
  uint8_t m_ucLength = 0;
  uint8_t m_ucCRC = 0;
  uint16_t m_usAddress = 0;

  // Reads the six bytes at pBytes.
  void FromBytes(const uint8_t* pBytes);
  // Writes the six bytes to pBytes.
  void ToBytes(uint8_t* pBytes) const;
};

// A sender of frames to the wire; used from any thread.
class IWiredSender {
 public:
  // One frame: type, code and length go out as their low bytes; data may be
  // null only when iLength is 0. True when every byte was accepted.
  virtual bool SendToWire(unsigned short usType, unsigned short usCode, unsigned short usAddress,
                          unsigned short usLength, const void* pData) = 0;

 protected:
  ~IWiredSender() = default;
};

// STrackerPacketFields: one text datagram of a small GPS tracker, as the
// hub's datagram listeners receive it: "imei:" and comma-separated fields
// up to a closing ";". The IMEI alone makes a valid reading; the time of
// day and the position are read only when the tracker reports a full fix
// and their fields are well formed. Every field is read within the given
// bytes only.
#pragma once

#include <cstdint>
#include <string>

struct STrackerPacketFields {
  enum : uint32_t {
    TPF_POSITION = 0x01,     // latitude and longitude were read
    TPF_TIME_OF_DAY = 0x02,  // the time of day was read
  };

  STrackerPacketFields() { Reset(); }

  // Every field to 0, the IMEI empty.
  void Reset();
  // Reads the datagram; sets m_iValid. False for anything that is not a
  // tracker datagram with an IMEI.
  bool ReadItemsFromPacket(const void* pData, int iLength);
  // The reading itself (the text need not be terminated).
  bool ReadItemsFromCobanFormat(const char* szText, int iLength);

  int32_t m_iValid = 0;
  std::string m_sIMEI;
  uint32_t m_dwFlags = 0;
  int32_t m_iTimeOfDay = 0;  // seconds since the tracker's midnight
  double m_dLatitude = 0;    // degrees, negative for south
  double m_dLongitude = 0;   // degrees, negative for west
  double m_dSpare = 0;       // never read from this format
};

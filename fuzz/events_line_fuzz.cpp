// Feeds arbitrary events to the events-log line writer: whatever the type,
// the numbers, the name and the comment hold, the result is exactly one
// line, "YYYY/MM/DD hh:mm:ss" and the attributes, ending in the only CR LF,
// with no other control character in it.
//
// Input: the type, the device id, the index and the value (a byte each),
// then the name and the comment separated by a zero byte; with the type's
// top bit set the texts are read as 32-bit character codes, else as UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/TextConversion.h"
#include "recording/EventsHistory.h"

namespace {

std::wstring Text(const uint8_t* pData, size_t nSize, bool bCodes) {
  std::wstring ws;
  if (!bCodes) {
    mu::ConvertString(reinterpret_cast<const char*>(pData), static_cast<int>(nSize), ws);
    return ws;
  }
  for (size_t i = 0; i + 4 <= nSize; i += 4) {
    uint32_t u;
    std::memcpy(&u, pData + i, 4);
    ws.push_back(static_cast<wchar_t>(u % 0x110000u));
  }
  return ws;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 4) return 0;
  SEventHistoricalEntry entry;
  const bool bCodes = (pData[0] & 0x80) != 0;
  entry.m_Event.m_eType = static_cast<SCaptureDeviceEvent::EEventType>(pData[0] & 0x7F);
  entry.m_Event.m_iDeviceID = static_cast<int8_t>(pData[1]);
  entry.m_Event.m_iIndex = static_cast<int8_t>(pData[2]);
  entry.m_Event.m_iValue = static_cast<int8_t>(pData[3]);
  entry.m_Event.m_dValue = pData[3] / 7.0;
  const uint8_t* pText = pData + 4;
  const size_t nText = nSize - 4;
  const uint8_t* pZero = static_cast<const uint8_t*>(std::memchr(pText, 0, nText));
  const size_t nName = pZero ? static_cast<size_t>(pZero - pText) : nText;
  entry.m_Event.m_wsName = Text(pText, nName, bCodes);
  if (pZero) entry.m_Event.m_wsComment = Text(pZero + 1, nText - nName - 1, bCodes);

  const std::string sTime = "2026/12/18 10:20:30";
  std::string sLine;
  if (!CEventsHistory::FormatLogLine(entry, sTime, sLine)) return 0;
  if (sLine.size() < sTime.size() + 3 || sLine.compare(0, sTime.size(), sTime) != 0) __builtin_trap();
  if (sLine.compare(sLine.size() - 2, 2, "\r\n") != 0) __builtin_trap();
  for (size_t i = 0; i + 2 < sLine.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(sLine[i]);
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  }
  // Attribute names carry no prefix: each name is letters only.
  bool bInValue = false;
  for (size_t i = sTime.size(); i + 2 < sLine.size(); ++i) {
    if (sLine[i] == '"') bInValue = !bInValue;
    else if (!bInValue && sLine[i] == ':') __builtin_trap();
  }
  if (bInValue) __builtin_trap();
  return 0;
}

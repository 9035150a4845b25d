// The AT modem's GPS and SMS answers read without a modem: the satellites
// line of "AT!GPSSATINFO?", the position of "AT!GPSLOC?", Huawei's
// unsolicited "^POSITION:" reports and the "+CMGL" lists of received
// messages (text and PDU mode) with the decoding of one message body.
//
// Every answer comes from a modem: nothing is read past the count given, and
// no answer needs to be NUL-terminated. No state, no locks, no logging.
#pragma once

#include <string>
#include <vector>

namespace atm {

// The number of satellites after "Satellites in view:" up to that line's end
// (0 when the line has no digit); false without the token or a line end.
bool ParseSatellitesInView(const char* pAnswer, int iCount, int& iSatellites);

// What "AT!GPSLOC?" gave; each part is valid only with its flag.
struct SSwiLocation {
  bool bPosition = false;  // latitude and longitude both read
  double dLatitude = 0.0;  // degrees, north positive
  double dLongitude = 0.0; // degrees, east positive
  bool bAltitude = false;
  double dAltitude = 0.0;  // metres
  bool bTime = false;
  int iYear = 0, iMonth = 0, iDay = 0, iHour = 0, iMinute = 0, iSecond = 0;
};
void ParseSwiLocation(const char* pAnswer, int iCount, SSwiLocation& location);

// One "^POSITION:" report.
enum EHuaweiPosition : int {
  HP_NONE = 0,         // no report token: see bPositionEnd
  HP_TOO_FEW_FIELDS,   // fewer than two commas after the token
  HP_BAD_LONGITUDE,    // sField: the field that is no number
  HP_BAD_LATITUDE,
  HP_POSITION,
};
struct SHuaweiPosition {
  bool bPositionEnd = false;  // the text holds "^POSEND:"
  double dLongitude = 0.0, dLatitude = 0.0, dAltitude = 0.0;
  bool bAltitude = false;
  std::string sField;
};
EHuaweiPosition ParseHuaweiPosition(const char* pText, int iCount, SHuaweiPosition& position);

// One message of a "+CMGL" list.
struct SSMSListEntry {
  int iIndex = 0;
  bool bUnread = false;        // "REC UNREAD" or 0
  bool bStoredUnsent = false;  // "STO UNSENT" or 2
  std::wstring wsSender;       // quotes and a leading "+" removed
  bool bInternational = false; // the sender had that "+"
  bool bHasBody = false;
  std::string sBody;           // the line after the header
};
// The messages of the list, in order. Only lines ended by "\r\n" are read.
std::vector<SSMSListEntry> ParseSMSList(const char* pText, int iCount);

// One message body decoded: an SMS-DELIVER PDU, UCS-2 hex octets, 7-bit hex
// octets, else the line as text.
struct SDecodedSMS {
  std::wstring wsText;
  std::wstring wsSender;       // from the PDU, else the list's
  bool bInternational = false;
  bool bPDU = false;
  const char* szEncoding = "Text";
};
void DecodeSMSBody(const SSMSListEntry& entry, SDecodedSMS& decoded);

// A phone number as "AT+CMGS" may carry it: digits only, one leading "+"
// dropped (international). False for anything else, or an empty number.
bool CleanTextModeNumber(const std::wstring& wsNumber, std::string& sDigits);

}  // namespace atm

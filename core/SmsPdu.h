// Short-message text work for the modems: choosing the alphabet of an
// outgoing text, GSM 03.38 7-bit packing and unpacking, 8-bit and UCS-2 user
// data, reading a received SMS-DELIVER PDU and building an SMS-SUBMIT PDU
// (GSM 03.40, carried as hex text), cleaning phone numbers, and the length of
// a mobile network code.
//
// PDUs come from modems: every length and field is checked against the
// characters actually present before it is used. No state, no locks, no
// logging: safe on any thread.
#pragma once

#include <string>
#include <vector>

namespace mu {

// Alphabets of an outgoing text.
enum ESMSCharEncoding : int {
  SMS_ENCODING_GSM_7BIT = 0,
  SMS_ENCODING_8BIT = 1,
  SMS_ENCODING_UCS2 = 2,
};

// Characters one message holds in each alphabet.
enum : int {
  SMS_MAX_CHARS_7BIT = 160,
  SMS_MAX_CHARS_8BIT = 140,
  SMS_MAX_CHARS_UCS2 = 70,
};

// UCS-2 as soon as a character is 128 or above; else 8-bit when a character
// has no septet of its own code in the default alphabet ("[", "\", "]", "^",
// "`", 123..127 and the control characters other than line feed and carriage
// return); else 7-bit. Empty text: 7-bit.
int SelectSMSCharEncodingForString(const wchar_t* pText, int iLength);

// True when every character is below 128 and none is 26 (which ends text
// input to a modem), so the text can go as a text-mode message.
bool IsTextCompatibleWithSMSTextFormat(const std::wstring& wsText);

// Packs the first iCount characters as septets ("@" 0, "$" 2, "_" 17, any
// other its low 7 bits) into (7 x iCount + 7) / 8 bytes, which replace
// vOut. Returns that byte count (0 and an empty output for iCount <= 0).
int EncodeStringAs7BitSMS(const wchar_t* pText, int iCount, std::vector<unsigned char>& vOut);

// Unpacks iSeptets septets (negative: every septet the octets hold) from hex
// octets and translates them through the default alphabet and its extension
// table. With a count, the hex text must be exactly the octets that count
// needs. False for an odd or negative length, a length that does not fit
// the count, or a pair that is not two hex digits.
bool GetUnicodeStringFrom7BitHexOctets(const char* pHex, int iLength, int iSeptets,
                                       std::wstring& wsOut);
// One character per hex pair (U+0000..U+00FF). False for an odd length or a
// pair that is not two hex digits.
bool GetUnicodeStringFrom8BitHexOctets(const char* pHex, int iLength, std::wstring& wsOut);
// One character per four hex digits, high byte first; a UTF-16 surrogate
// pair becomes the one character it stands for. False for a length that is
// no multiple of 4 or a bad digit.
bool GetUnicodeStringFromUCS2HexOctets(const char* pHex, int iLength, std::wstring& wsOut);

// One part of a concatenated message, from its user data header.
struct SSMSPartInfo {
  bool m_bIsPart;     // the header had a concatenation element
  int m_iReference;   // the same for every part of one message
  int m_iPartCount;   // parts of the whole message
  int m_iPartNumber;  // this part, from 1
};

// Reads a received SMS-DELIVER PDU given as hex text (either letter case).
// On success *ppszFormat is "PDU/7-bit", "PDU/8-bit" or "PDU/UCS-2", the
// sender holds exactly its digits (or, for an alphanumeric sender, its name
// decoded from the default alphabet) and bInternational tells whether its
// type of number is international. A user data header is not text: it is
// skipped, and *pPart (when given) tells which part of a concatenated
// message this is. False when the text is no such PDU, when a length in it
// (the header's included) does not fit the text, or when the data coding is
// not 0x00, 0x04 or 0x08. Outputs may be partly filled on failure.
bool ParseSMSPDU(const char* pHex, int iLength, const char** ppszFormat, std::wstring& wsSender,
                 bool& bInternational, std::wstring& wsText, SSMSPartInfo* pPart = nullptr);

// Builds an SMS-SUBMIT PDU without service-centre information into sPDU
// (upper-case hex): destination with type 0x91 (international) or 0x81, the
// text in the alphabet SelectSMSCharEncodingForString chooses, cut to that
// alphabet's limit (UCS-2: 70 UTF-16 units, a character above U+FFFF taking
// two as a surrogate pair, never split). Returns the octet count after the service-centre field
// (what "AT+CMGS=" needs). A destination that is empty, longer than 20
// characters or holds a non-digit gives -1 and an empty PDU.
int GenerateSMSPDU(const std::wstring& wsDestination, bool bInternational,
                   const std::wstring& wsText, std::string& sPDU);

// Removes a leading "00" (longer numbers only) or "+" and reports the number
// as international, then every character other than 0..9.
void CleanPhoneNumber(std::wstring& wsNumber, bool& bInternational);
// Removes every character other than 0..9.
void RemoveNonDigits(std::wstring& wsNumber);

// A received text as it may be logged: when it begins with the SMS command
// authorization code (a non-empty wsCode), that code is replaced by as many
// '*' as it has characters; any other text is returned as it is.
std::wstring MaskSMSCommandCode(const std::wstring& wsText, const std::wstring& wsCode);

// Digits of the mobile network code used with a mobile country code: 3 for
// 722 and 300..399, else 2.
int GetMobileNetworkCodeLength(int iMobileCountryCode);

}  // namespace mu

// The readers of AT answers: the texts modems send back, taken apart without
// trusting a single length or number in them. Every function reads only the
// bytes it is given (answers are counted, not NUL-terminated) and gives a
// value only when the whole field was there.
#pragma once

#include <string>

namespace atm {

// "\nOK\r" anywhere in the answer.
bool IsATAnswerOK(const char* pAnswer, int iLength);
// "\nERROR\r", "\nERRCODE " or "\nErrCode " (a "+CME ERROR: n" line is not
// one of them: the caller reads it as an answer without OK).
bool IsATAnswerError(const char* pAnswer, int iLength);

// The answer without its leading CR and LF characters.
std::string RemoveFirstNewLine(const char* pAnswer, int iLength);
// The text without the longest ending that also ends "\r\n\r\nOK\r\n".
std::string RemoveLastOK(const std::string& sText);
// Both, the way an identity answer (model, revision) is tidied.
std::string TidyAnswer(const char* pAnswer, int iLength);

// The first line (after "\n", up to the next "\r") that is a decimal number
// and nothing else; false when there is none.
bool FindSingleDecimalNumberInResponse(const char* pAnswer, int iLength, int& iValue);
// The decimal number (an optional '-', then digits) that starts iSkip bytes
// after the first sToken; false when the token or the digits are missing.
bool FindNumberAfterToken(const char* pAnswer, int iLength, const char* szToken, int iSkip, int& iValue);

// "+CSQ: <rssi>,<ber>": true when the token was found (then iRssi holds the
// number after it, -1 when no number followed).
bool ParseSignalQuality(const char* pAnswer, int iLength, int& iRssi);
// rssi 0..31 as 0..255; -1 for anything else (99 is "unknown").
int SignalStrengthFromRssi(int iRssi);

// "+CREG: <n>,<stat>" within the token's line.
enum ERegistrationParse : int {
  RP_NO_TOKEN = 0,  // no "+CREG: " in the answer
  RP_BAD_LINE = 1,  // the line has no "\r" or no comma
  RP_STATUS = 2,    // iStatus holds the number after the first comma
};
ERegistrationParse ParseRegistration(const char* pAnswer, int iLength, int& iStatus);

// "+COPS: <mode>,<format>,<oper>,<act>": the operator between the second and
// the third comma, one leading and one trailing quote removed; false with
// fewer than three commas.
bool ParseOperatorName(const char* pAnswer, int iLength, std::string& sOperator);

// The first run of decimal digits followed by a non-digit (the IMEI of
// "+CGSN"); false when none ends inside the answer.
bool FindIMEI(const char* pAnswer, int iLength, std::string& sIMEI);

// What "+CPIN?" reports, by the first text of the table that the answer
// holds.
enum ESIMState : int {
  SS_UNKNOWN = 0,
  SS_READY = 1,
  SS_BUSY = 2,
  SS_PH_SIM_PIN = 3,
  SS_PH_SIM_PUK = 4,
  SS_SIM_PIN2 = 5,
  SS_SIM_PUK2 = 6,
  SS_SIM_PIN = 7,
  SS_SIM_PUK = 8,
};
ESIMState ParseSIMState(const char* pAnswer, int iLength);
// A code a card may be given: 4 to 8 digits, a PUK exactly 8.
bool IsValidSIMCode(const std::wstring& wsCode, bool bPUK);
// One letter and three digits, as the privileged-mode command takes it.
bool IsValidAccessCode(const std::wstring& wsCode);

// "+QTEMP: pmic,xo,pa": iCommas is the number of commas found (0 without
// the token); a field is -1 where it was empty. False with fewer than two
// commas.
struct SQuectelTemperatures {
  int iPmic = -1;
  int iXo = -1;
  int iPa = -1;
  bool bPmic = false;
  bool bXo = false;
  bool bPa = false;
};
bool ParseQuectelTemperatures(const char* pAnswer, int iLength, SQuectelTemperatures& temps, int& iCommas);

// The technology texts: "*CNTI: 0,<text>\r\n" (Sierra Wireless), the first
// quoted text after "+QNWINFO: " (Quectel), the quoted text after "^HCSQ: "
// (Huawei, at least one character). False when the field is not complete.
bool ParseSierraTechnology(const char* pAnswer, int iLength, std::string& sTechnology);
bool ParseQuectelTechnology(const char* pAnswer, int iLength, std::string& sTechnology);
bool ParseHuaweiTechnology(const char* pAnswer, int iLength, std::string& sTechnology);
// Option: "_OCTI: 0,<1..3>" and "_OWCTI: <1..4>"; null for another value.
const char* OptionGSMTechnology(const char* pAnswer, int iLength);
const char* OptionWCDMATechnology(const char* pAnswer, int iLength);

// A user command line as it is sent: "AT" put in front of a line of more
// than two characters that does not start with "at" in any case.
std::string UserCommandLine(const std::string& sLine);

// The command with the quoted arguments of "+CPIN=" and "!ENTERCND="
// replaced by the mask, for every text that shows a command.
std::string MaskATCommand(const char* pCommand, int iLength);
inline std::string MaskATCommand(const std::string& sCommand) {
  return MaskATCommand(sCommand.data(), static_cast<int>(sCommand.size()));
}

// ---- The data call ----

// An access point name as it may enter "AT+CGDCONT": letters, digits, "."
// and "-" only, at most 100 characters (3GPP TS 23.003); empty is the
// network's default.
bool IsValidAccessPointName(const std::string& sName);
// A dial string as it may follow "ATD": 1 to 64 of the digits and "*#+,".
bool IsValidDialString(const std::string& sDial);
// The first run of decimal digits of a "+CIMI" answer; empty when none.
std::string ParseIMSI(const char* pAnswer, int iLength);

enum EAttachAnswer : int {
  AA_NO_TOKEN = 0,  // no "+CGATT: " in the answer
  AA_ATTACHED = 1,  // "+CGATT: 1"
  AA_DETACHED = 2,  // "+CGATT: " and anything else
};
EAttachAnswer ParseAttachState(const char* pAnswer, int iLength);

// The state character after "+CGACT: 1," (one space skipped); false when
// the token is missing or nothing follows it.
bool ParseContextState(const char* pAnswer, int iLength, char& chState);

enum EDialAnswer : int {
  DA_NONE = 0,        // nothing final yet (an echo, an unsolicited line)
  DA_CONNECT = 1,     // "CONNECT"
  DA_NO_CARRIER = 2,  // "NO CARRIER"
  DA_ERROR = 3,       // an error answer
};
// What the collected dial answer says so far.
EDialAnswer ClassifyDialAnswer(const char* pAnswer, int iLength);

}  // namespace atm

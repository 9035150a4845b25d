// The AT answer readers on arbitrary modem output: every reader over the
// same bytes, which must never read past them, with the values each gives
// checked against the answer's own text.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "links/modems/ATAnswers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  // An exact-size copy, so any read past the answer is caught.
  const std::string sInput(reinterpret_cast<const char*>(pData), uSize);
  char* pAnswer = static_cast<char*>(std::malloc(uSize ? uSize : 1));
  if (uSize) std::copy(sInput.begin(), sInput.end(), pAnswer);
  const int iLength = static_cast<int>(uSize);

  (void)atm::IsATAnswerOK(pAnswer, iLength);
  (void)atm::IsATAnswerError(pAnswer, iLength);
  (void)atm::TidyAnswer(pAnswer, iLength);
  int iValue = 0;
  (void)atm::FindSingleDecimalNumberInResponse(pAnswer, iLength, iValue);
  int iRssi = 0;
  if (atm::ParseSignalQuality(pAnswer, iLength, iRssi)) {
    const int iStrength = atm::SignalStrengthFromRssi(iRssi);
    if (iStrength > 255 || iStrength < -1) std::abort();
  }
  (void)atm::ParseRegistration(pAnswer, iLength, iValue);
  std::string sText;
  if (atm::ParseOperatorName(pAnswer, iLength, sText) && sText.size() > uSize) std::abort();
  if (atm::FindIMEI(pAnswer, iLength, sText)) {
    if (sText.empty() || sInput.find(sText) == std::string::npos) std::abort();
  }
  (void)atm::ParseSIMState(pAnswer, iLength);
  atm::SQuectelTemperatures temps;
  int iCommas = 0;
  (void)atm::ParseQuectelTemperatures(pAnswer, iLength, temps, iCommas);
  if (iCommas < 0 || iCommas > 3) std::abort();
  (void)atm::ParseSierraTechnology(pAnswer, iLength, sText);
  (void)atm::ParseQuectelTechnology(pAnswer, iLength, sText);
  (void)atm::ParseHuaweiTechnology(pAnswer, iLength, sText);
  (void)atm::OptionGSMTechnology(pAnswer, iLength);
  (void)atm::OptionWCDMATechnology(pAnswer, iLength);
  (void)atm::FindNumberAfterToken(pAnswer, iLength, "Temperature: ", 0, iValue);
  // A command shown in a log is changed only where it holds a code.
  std::string sUpper = sInput;
  for (char& c : sUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool bCode = sUpper.find("+CPIN=") != std::string::npos || sUpper.find("!ENTERCND=") != std::string::npos;
  if (!bCode && atm::MaskATCommand(pAnswer, iLength) != sInput) std::abort();
  std::free(pAnswer);
  return 0;
}

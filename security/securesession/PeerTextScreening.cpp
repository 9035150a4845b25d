// Screening of the handshake texts a peer sends.
#include "security/securesession/PeerTextScreening.h"

#include <climits>

namespace securesession {

namespace {

// Checks the texts of a handshake before their numbers are used, and splits them into their parts.
// Each check tests for plain decimal digits before it builds a BigInt, because a malformed number
// there ends the program. The output strings and the length may already be filled when a check
// refuses, so callers must go by the result alone.
size_t SignificantDigits(const std::string& sDecimal) {
  const size_t uiFirst = sDecimal.find_first_not_of('0');
  return uiFirst == std::string::npos ? 0 : sDecimal.size() - uiFirst;
}

// atoi's reading, saturating instead of overflowing.
int ReadLeadingInteger(const std::string& sText) {
  size_t i = 0;
  while (i < sText.size() && (sText[i] == ' ' || (sText[i] >= '\t' && sText[i] <= '\r'))) ++i;
  bool bNegative = false;
  if (i < sText.size() && (sText[i] == '+' || sText[i] == '-')) bNegative = sText[i++] == '-';
  long long llValue = 0;
  for (; i < sText.size() && sText[i] >= '0' && sText[i] <= '9'; ++i) {
    llValue = llValue * 10 + (sText[i] - '0');
    // Held at INT_MAX + 1, the value cannot overflow on further digits, and negated it is still
    // exactly INT_MIN.
    if (llValue > INT_MAX) llValue = static_cast<long long>(INT_MAX) + 1;
  }
  if (bNegative) llValue = -llValue;
  if (llValue > INT_MAX) return INT_MAX;
  if (llValue < INT_MIN) return INT_MIN;
  return static_cast<int>(llValue);
}

}  // namespace

bool IsDecimalText(const std::string& sText) {
  return !sText.empty() && BigInt::allCharsAreDigits(sText.data(), static_cast<uint32_t>(sText.size()));
}

bool ScreenKeyRequestText(const std::string& sText, std::string& sModulus, std::string& sExponent) {
  const size_t uiSpace = sText.find(' ');
  if (uiSpace == std::string::npos) return false;
  sModulus = sText.substr(0, uiSpace);
  sExponent = sText.substr(uiSpace + 1);
  if (!IsDecimalText(sModulus) || !IsDecimalText(sExponent)) return false;
  // Leading zeros do not count: "00000012" has two digits and is refused.
  const size_t uiDigits = SignificantDigits(sModulus);
  return uiDigits >= kMinimumPublicModulusDigits && uiDigits <= kMaximumPublicModulusDigits;
}

bool ScreenCipherText(const std::string& sText, const BigInt& biModulus) {
  const size_t uiModulusDigits = biModulus.Length();
  size_t uiStart = 0;
  // Splits as RSA::decryptString does. Two spaces in a row make an empty number, which is refused;
  // a text without a space has no number to check and passes.
  for (size_t uiSpace = sText.find(' '); uiSpace != std::string::npos; uiSpace = sText.find(' ', uiStart)) {
    const std::string sNumber = sText.substr(uiStart, uiSpace - uiStart);
    if (!IsDecimalText(sNumber)) return false;
    // Longer than the modulus is larger; only the rest needs a comparison.
    if (SignificantDigits(sNumber) > uiModulusDigits) return false;
    if (BigInt(sNumber) >= biModulus) return false;
    uiStart = uiSpace + 1;
  }
  return true;
}

EKeyParametersCheck ScreenKeyParameters(const std::string& sText, int& iLength, std::string& sSeed,
                                        std::string& sModulus) {
  const std::string sRead = sText.substr(0, sText.find('\0'));
  const size_t uiFirst = sRead.find(' ');
  iLength = ReadLeadingInteger(sRead.substr(0, uiFirst));
  // The length is judged before the layout: "0" alone is LengthRefused, while "5" alone is
  // Malformed.
  if (iLength < 1 || iLength > kMaximumKeystream) return EKeyParametersCheck::LengthRefused;
  if (uiFirst == std::string::npos) return EKeyParametersCheck::Malformed;
  const size_t uiSecond = sRead.find(' ', uiFirst + 1);
  if (uiSecond == std::string::npos) return EKeyParametersCheck::Malformed;
  sSeed = sRead.substr(uiFirst + 1, uiSecond - uiFirst - 1);
  sModulus = sRead.substr(uiSecond + 1);
  // The modulus runs to the end of the text, so a third space fails here.
  if (!IsDecimalText(sSeed) || !IsDecimalText(sModulus)) return EKeyParametersCheck::Malformed;
  // Leading zeros count here, and the bound is applied before any BigInt is built.
  if (sSeed.size() > kMaximumKeystreamNumberDigits || sModulus.size() > kMaximumKeystreamNumberDigits)
    return EKeyParametersCheck::Malformed;
  if (BigInt(sModulus) < BigInt(2UL)) return EKeyParametersCheck::Malformed;
  return EKeyParametersCheck::Accepted;
}

}  // namespace securesession

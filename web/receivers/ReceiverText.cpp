// Number reading for the receivers' parsers.
#include "web/receivers/ReceiverText.h"

#include <climits>

namespace msr {

int TextToInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool bNegative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) bNegative = s[i++] == '-';
  long long llValue = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    llValue = llValue * 10 + (s[i] - '0');
    // Checking after each digit keeps llValue far below the long long limit, however many digits
    // follow. "-2147483648" passes INT_MAX at its last digit and returns INT_MIN, which is its
    // exact value.
    if (llValue > INT_MAX) return bNegative ? INT_MIN : INT_MAX;
  }
  return static_cast<int>(bNegative ? -llValue : llValue);
}

}  // namespace msr

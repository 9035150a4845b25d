// The checks a peer's handshake texts pass before the big integer and RSA
// code see them: those end the program on a malformed number, so nothing
// from the wire reaches them unscreened. Each check is a pure function of
// its text; no state, no locks.
#pragma once

#include <string>

#include "security/bigint/BigInt.h"

namespace securesession {

// Largest keystream a key confirmation may ask for.
constexpr int kMaximumKeystream = 1024;
// Bounds of the server's public modulus in a key request, in significant
// digits (RSA needs 8; 1233 digits are 4096 bits).
constexpr size_t kMinimumPublicModulusDigits = 8;
constexpr size_t kMaximumPublicModulusDigits = 1233;
// Bound of the keystream seed and modulus in digits: each of the 1024
// squarings runs on numbers of that size, on the reading thread.
constexpr size_t kMaximumKeystreamNumberDigits = 309;

// True for a non-empty text of '0' to '9' only.
bool IsDecimalText(const std::string& sText);

// A key request's text "modulus exponent": split at the first space, both
// decimal, the modulus of 8 to 1233 significant digits.
[[nodiscard]] bool ScreenKeyRequestText(const std::string& sText, std::string& sModulus,
                                        std::string& sExponent);

// A key confirmation's ciphertext: every space-terminated number non-empty,
// decimal and below the modulus (text after the last space is not read).
[[nodiscard]] bool ScreenCipherText(const std::string& sText, const BigInt& biModulus);

// What the decrypted "length seed modulus" text holds.
enum class EKeyParametersCheck {
  Accepted,
  LengthRefused,  // the length is below 1 or above 1024
  Malformed,      // seed or modulus not decimal, too long, or a modulus below 2
};

// The length is read like C's atoi (leading blanks and a sign, up to the
// first other character, 0 without digits, saturating); the text is split
// at its first and second spaces, and read only up to a zero byte.
[[nodiscard]] EKeyParametersCheck ScreenKeyParameters(const std::string& sText, int& iLength,
                                                      std::string& sSeed, std::string& sModulus);

}  // namespace securesession

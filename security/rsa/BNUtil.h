// bnutil: computations of the unit's own RSA and of the secure packet
// session's keystream, run through libcrypto's BN by way of decimal text.
// No state: safe on several threads at once.
#pragma once

#include "security/bigint/BigInt.h"

// Computations run through libcrypto's BN by way of decimal text.
namespace bnutil {
// A random prime of that many bits (not a safe prime) from libcrypto's
// generator, seeded from the kernel; "BN couldnt generate a prime" ends the
// program when it fails.
BigInt GeneratePrime(unsigned long ulBits);
// base^exponent mod modulus. With an odd modulus the exponent takes BN's
// constant-time path, since it may be the private one and the base a
// peer's choice. A zero modulus ends the program.
BigInt ExpMod(BigInt biBase, BigInt biExponent, BigInt biModulus);
// x^2 mod m, non-negative. A zero modulus ends the program.
BigInt SquareMod(const BigInt& biX, const BigInt& biModulus);
}  // namespace bnutil

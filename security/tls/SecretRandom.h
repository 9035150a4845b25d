// The random bytes of the TLS layer and of the key material built on it:
// hello randoms, pre-master secrets, session ids and the random source
// nettle's RSA padding asks for all come from the kernel's generator
// (getrandom) through CRandomizer::GetSecretBytes, never from rand() or the
// clock, which would make every key guessable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tls {

// Fills iCount bytes; false (buffer unspecified) when the generator cannot
// be read. A count of 0 succeeds and writes nothing.
[[nodiscard]] bool GetSecretRandomBytes(uint8_t* pBuffer, int iCount);

// nettle's random-function shape (the context is unused), for the RSA
// operations that need padding bytes. A generator that cannot be read ends
// the program: nettle's callers cannot fail, and weak padding must not go
// out.
void NettleSecretRandom(void* pContext, size_t uiLength, uint8_t* pDestination);

// Overwrites key material with zeros through volatile stores, which the
// compiler may not drop as dead (memset on memory about to be freed may be).
void WipeSecret(void* pData, size_t uiLength);

}  // namespace tls

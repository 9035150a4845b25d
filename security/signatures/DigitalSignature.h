// Media-file signatures: a file's SHA-1 digest signed on the unit's curve,
// delivered as one line of text, hex(r) ":" hex(s), the whole content of
// the media file's ".sig" companion. Whole files are signed by path;
// streamed files through a context fed with every block written.
//
// The signing key text and the session value are the caller's (the unit's
// key store keeps them); nothing here holds a key.
#pragma once

#include <string>

namespace digisign {

// Signs the file's bytes, read to its end in 4096-byte blocks (a short read
// before the end reads on). False, the text unchanged, when the file cannot
// be opened or read or no read buffer can be had.
[[nodiscard]] bool SignFile(const wchar_t* wszFilePath, const std::string& sKeyText, std::string& sSignatureText,
                            unsigned short wSessionValue);

// Prepares the field tables and returns a new context (null when none can
// be had). The context belongs to its one caller until completed.
void* CreateSignatureContext();
// Adds the bytes to the context's digest; nothing for a null context or a
// length below 1.
void SignBuffer(void* pContext, const void* pData, int iLength);
// False for a null context. Otherwise finishes the digest, signs, replaces
// the text, frees the context and returns true.
[[nodiscard]] bool CompleteSignatureContext(void* pContext, const std::string& sKeyText,
                                            std::string& sSignatureText, unsigned short wSessionValue);

// Frees a context that will not be completed; nothing for null.
void FreeSignatureContext(void* pContext);

// The signature text of a 20-byte SHA-1 digest.
std::string SignDigest(const unsigned char* pDigest, const std::string& sKeyText, unsigned short wSessionValue);

}  // namespace digisign

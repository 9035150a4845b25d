// The unit's media-signature key store and the writers' signature service.
//
// The key is a file of the unit, never built into the program:
// "MediaSignatureKey.txt" in /etc/velmarix/data/VRX/ (mode 0600), 61
// lower-case hex digits of a uniform number in 1 .. n - 1, made from the
// kernel's generator at the first start and never logged or exported.
// Beside it, "MediaSignaturePublic.txt" (0644) tells checkers the public
// point Q = a*G as hex(x) ":" hex(y) (packed values, in the signature's hex
// form) on its first line and the session value on its second; the session
// value is chosen at random with the key and kept there.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "recording/writers/WriterServices.h"

namespace digisign {

// "/etc/velmarix/data/VRX/MediaSignatureKey.txt" and
// "/etc/velmarix/data/VRX/MediaSignaturePublic.txt" under the unit's root.
std::string GetMediaSignatureKeyPath();
std::string GetMediaSignaturePublicPath();

// The public file's text for the key text and session value.
std::string PublicKeyText(const std::string& sKeyText, unsigned short wSessionValue);

}  // namespace digisign

class CMediaSignatureService : public IMediaSignatureService {
 public:
  CMediaSignatureService() = default;
  ~CMediaSignatureService() override;
  CMediaSignatureService(const CMediaSignatureService&) = delete;
  CMediaSignatureService& operator=(const CMediaSignatureService&) = delete;

  // Reads the key, or makes it when there is none, and writes the public
  // file when it is missing or does not match. Called once, before the
  // first context. False (logged; no context is made then) when no usable
  // key can be read or made.
  [[nodiscard]] bool Start();
  bool IsReady() const { return m_bReady.load(std::memory_order_acquire); }
  unsigned short GetSessionValue() const { return m_wSessionValue; }

  // Null until started.
  std::unique_ptr<IMediaSignatureContext> CreateSignatureContext() override;

  // The text of a digest completed by one of this service's contexts.
  [[nodiscard]] bool CompleteContext(void* pContext, std::string& sSignature) const;

 private:
  bool LoadOrMakeKey(bool& bMade);
  bool LoadOrMakePublicFile(bool bKeyMade);

  // Set once by Start, before m_bReady; constant afterwards.
  std::string m_sKeyText;
  unsigned short m_wSessionValue = 0;
  std::atomic<bool> m_bReady{false};
};

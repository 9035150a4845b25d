// The process-wide source of random numbers, behind an interface so that a
// deterministic replacement can stand in for it.
//
// GetRandomNumber is the C library's generator: fine for spreading load and
// picking channels, but guessable. Whatever must not be guessed (session
// cookies, nonces, key material, identifiers handed to peers) takes its bytes
// from GetSecretBytes, which reads the kernel's generator (getrandom) and is
// never replaced.
#pragma once

#include <atomic>

class IRandomizer {
 public:
  // The C library's pseudo-random number (seeded elsewhere).
  virtual int GetRandomNumber() = 0;
  // The current time in seconds since 1970.
  virtual int GetTimeBasedRandomNumber() = 0;
  // Returns its argument unchanged.
  virtual int GetRandomFromRandom(int iValue) = 0;

 protected:
  ~IRandomizer() = default;
};

class CRandomizer : public IRandomizer {
 public:
  // The process-wide instance, made on first use (thread-safe) and destroyed
  // at program exit.
  static CRandomizer* Get();

  // The randomizer to use: the replacement when one is set, else this one.
  IRandomizer* GetInterface();
  // Installs a replacement (null removes it); the caller keeps ownership and
  // keeps the object alive while it is installed.
  void SetReplacement(IRandomizer* pReplacement);

  int GetRandomNumber() override;
  int GetTimeBasedRandomNumber() override;
  int GetRandomFromRandom(int iValue) override;

  // Fills iSize bytes from the kernel's cryptographic generator (getrandom,
  // waiting for it to be seeded). False, with the buffer's content
  // unspecified, when the generator cannot be read or iSize is negative.
  static bool GetSecretBytes(void* pBuffer, int iSize);

 private:
  CRandomizer() = default;
  ~CRandomizer() = default;
  CRandomizer(const CRandomizer&) = delete;
  CRandomizer& operator=(const CRandomizer&) = delete;

  std::atomic<IRandomizer*> m_pReplacement{nullptr};
};

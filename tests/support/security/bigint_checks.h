// Test support for the big integer and the own RSA: death tests that match
// the fatal-error report's exact text, GMP as the reference, and random
// decimal texts.
#pragma once

#include <gmp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "security/bigint/BigInt.h"

namespace vrxtest {

// A POSIX extended regular expression that matches sText literally.
inline std::string Literal(const std::string& sText) {
  std::string s;
  for (char c : sText) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) s.push_back('\\');
    s.push_back(c);
  }
  return s;
}

// A fatal end: a failing exit status (the crash report's exit code).
inline bool FatalExit(int iStatus) { return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) != 0; }

}  // namespace vrxtest

// The statement ends the program through FatalProgramError, whose report
// (written to standard output, sent here to standard error for the death
// test to read) holds sText exactly.
#define EXPECT_FATAL_TEXT(statement, sText)                                          \
  EXPECT_EXIT(                                                                       \
      {                                                                              \
        dup2(STDERR_FILENO, STDOUT_FILENO);                                          \
        statement;                                                                   \
      },                                                                             \
      vrxtest::FatalExit, "\r\n" + vrxtest::Literal(sText) + "\r\n")

namespace vrxtest {

// An mpz_t with its lifetime in scope.
class CMpz {
 public:
  CMpz() { mpz_init(m_z); }
  explicit CMpz(const std::string& sDecimal) { mpz_init_set_str(m_z, sDecimal.c_str(), 10); }
  ~CMpz() { mpz_clear(m_z); }
  CMpz(const CMpz&) = delete;
  CMpz& operator=(const CMpz&) = delete;
  mpz_ptr get() { return m_z; }
  std::string Text() const {
    char* p = mpz_get_str(nullptr, 10, m_z);
    std::string s(p);
    void (*pfnFree)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &pfnFree);
    pfnFree(p, s.size() + 1);
    return s;
  }

 private:
  mpz_t m_z;
};

// Decimal texts of random length from 1 to iMaxDigits, no leading zero,
// negative half the time when bSigned.
class CRandomDecimals {
 public:
  explicit CRandomDecimals(uint64_t uiSeed) : m_Engine(uiSeed) {}
  std::string Next(int iMaxDigits, bool bSigned) {
    const int n = std::uniform_int_distribution<int>(1, iMaxDigits)(m_Engine);
    return Exactly(n, bSigned);
  }
  std::string Exactly(int iDigits, bool bSigned) {
    std::string s;
    if (bSigned && (m_Engine() & 1)) s.push_back('-');
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<int> first(1, 9);
    s.push_back(static_cast<char>('0' + first(m_Engine)));
    for (int i = 1; i < iDigits; ++i) s.push_back(static_cast<char>('0' + digit(m_Engine)));
    return s;
  }
  std::mt19937_64& Engine() { return m_Engine; }

 private:
  std::mt19937_64 m_Engine;
};

}  // namespace vrxtest

// The layer's random bytes: filled from the kernel's generator, different on
// every call, and through nettle's random-function shape.
#include "security/tls/SecretRandom.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(SecretRandom, FillsDistinctBytesAndRefusesBadCounts) {
  std::set<std::string> setSeen;
  int aiCounts[256] = {};
  for (int i = 0; i < 64; ++i) {
    std::string s(48, '\0');
    ASSERT_TRUE(tls::GetSecretRandomBytes(reinterpret_cast<uint8_t*>(&s[0]), 48));
    setSeen.insert(s);
    for (unsigned char c : s) ++aiCounts[c];
  }
  EXPECT_EQ(64u, setSeen.size());
  // 3072 bytes over 256 values: a generator stuck on a few values, or one
  // that never gives 255, shows here.
  int iValues = 0;
  for (int iCount : aiCounts) iValues += iCount > 0;
  EXPECT_GT(iValues, 230);
  uint8_t byUntouched = 7;
  EXPECT_TRUE(tls::GetSecretRandomBytes(&byUntouched, 0));
  EXPECT_EQ(7, byUntouched);
  EXPECT_FALSE(tls::GetSecretRandomBytes(&byUntouched, -1));
  EXPECT_FALSE(tls::GetSecretRandomBytes(nullptr, 4));
}

TEST(SecretRandom, NettleShapeFillsLongBuffers) {
  std::string a(100000, '\0'), b(100000, '\0');
  tls::NettleSecretRandom(nullptr, a.size(), reinterpret_cast<uint8_t*>(&a[0]));
  tls::NettleSecretRandom(nullptr, b.size(), reinterpret_cast<uint8_t*>(&b[0]));
  EXPECT_NE(a, b);
  EXPECT_NE(std::string(100, '\0'), a.substr(a.size() - 100));
}

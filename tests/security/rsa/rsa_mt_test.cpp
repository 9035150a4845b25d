// The own RSA on several threads: the process-wide pair is made once when
// two threads ask for it first, and BN's powers and squares run side by side
// on their own arguments.
#include <gmp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "security/rsa/RSA.h"
#include "support/security/bigint_checks.h"

namespace {

TEST(RSAThreads, TwoFirstCallersGetOnePair) {
  std::atomic<int> iReady{0};
  const vrxrsa::RSA_Singletone* apInstance[2] = {nullptr, nullptr};
  std::string asModulus[2];
  std::vector<std::thread> vThreads;
  for (int i = 0; i < 2; ++i) {
    vThreads.emplace_back([&, i] {
      // Both ask at once: neither call starts before the other thread runs.
      iReady.fetch_add(1);
      while (iReady.load() < 2) std::this_thread::yield();
      const vrxrsa::RSA_Singletone& instance = vrxrsa::RSA_Singletone::GetInstance();
      apInstance[i] = &instance;
      asModulus[i] = instance.GetPublicKey().m_biModulus.ToString();
    });
  }
  for (std::thread& t : vThreads) t.join();
  ASSERT_NE(apInstance[0], nullptr);
  EXPECT_EQ(apInstance[0], apInstance[1]);
  EXPECT_EQ(asModulus[0], asModulus[1]);
  EXPECT_TRUE(asModulus[0].size() == 308 || asModulus[0].size() == 309);
  const vrxrsa::RSA_Singletone& instance = vrxrsa::RSA_Singletone::GetInstance();
  EXPECT_EQ(instance.GetPublicKey().m_biExponent.ToString(), "65537");
  EXPECT_EQ(instance.GetPrivateKey().m_biModulus.ToString(), asModulus[0]);
  // The pair works: a text survives the round trip.
  EXPECT_EQ(vrxrsa::RSA::Decrypt(vrxrsa::RSA::Encrypt("both threads", instance.GetPublicKey()),
                                 instance.GetPrivateKey()),
            "both threads");
}

TEST(RSAThreads, ExpModAndSquareModOnFourThreads) {
  std::vector<std::thread> vThreads;
  std::atomic<int> iWrong{0};
  for (int t = 0; t < 4; ++t) {
    vThreads.emplace_back([t, &iWrong] {
      vrxtest::CRandomDecimals random(100 + t);
      // A 1024-bit sized odd modulus per thread, as the keystream has.
      const std::string sModulus = random.Exactly(308, false) + "9";
      std::string sX = random.Exactly(300, false);
      vrxtest::CMpz zm(sModulus), zx(sX), ze("65537"), zr;
      BigInt x(sX);
      const BigInt m(sModulus);
      for (int i = 0; i < 64; ++i) {
        x = bnutil::SquareMod(x, m);
        mpz_mul(zx.get(), zx.get(), zx.get());
        mpz_mod(zx.get(), zx.get(), zm.get());
        const BigInt p = bnutil::ExpMod(x, BigInt("65537"), m);
        mpz_powm(zr.get(), zx.get(), ze.get(), zm.get());
        if (x.ToString() != zx.Text() || p.ToString() != zr.Text()) iWrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : vThreads) t.join();
  EXPECT_EQ(iWrong.load(), 0);
}

}  // namespace

// The WPA pre-shared key (ours, over the TLS layer's HMAC context) against
// OpenSSL's PKCS5_PBKDF2_HMAC_SHA1 with the same passphrase, network name
// and 4096 rounds. BM_WPAKeyOursOverOpenSSL reports keys per second of each
// and the time ratio ours/OpenSSL in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "links/wifi/WifiConfigFiles.h"

namespace {

const std::string kPass = "correct horse battery staple";
const std::string kSSID = "Velmarix Lab";

std::string OpenSSLKey() {
  unsigned char ab[32];
  if (PKCS5_PBKDF2_HMAC_SHA1(kPass.data(), static_cast<int>(kPass.size()),
                             reinterpret_cast<const unsigned char*>(kSSID.data()), static_cast<int>(kSSID.size()),
                             4096, sizeof ab, ab) != 1)
    return std::string();
  char sz[65];
  for (int i = 0; i < 32; ++i) snprintf(sz + 2 * i, 3, "%02x", ab[i]);
  return std::string(sz, 64);
}

void BM_WPAKeyOursOverOpenSSL(benchmark::State& state) {
  std::chrono::nanoseconds nsOurs{0}, nsOpenSSL{0};
  std::string sOurs, sTheirs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    sOurs = WIFI::CalculateWPAKey(kPass, kSSID);
    const auto t1 = std::chrono::steady_clock::now();
    sTheirs = OpenSSLKey();
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sOurs);
    benchmark::DoNotOptimize(sTheirs);
    nsOurs += t1 - t0;
    nsOpenSSL += t2 - t1;
  }
  if (sOurs != sTheirs) state.SkipWithError("keys differ");
  const double dIterations = static_cast<double>(state.iterations());
  state.counters["ours_keys_per_s"] = nsOurs.count() ? dIterations * 1e9 / double(nsOurs.count()) : 0.0;
  state.counters["openssl_keys_per_s"] = nsOpenSSL.count() ? dIterations * 1e9 / double(nsOpenSSL.count()) : 0.0;
  state.counters["ours_over_openssl"] =
      nsOpenSSL.count() > 0 ? double(nsOurs.count()) / double(nsOpenSSL.count()) : 0.0;
}
BENCHMARK(BM_WPAKeyOursOverOpenSSL)->Unit(benchmark::kMillisecond);

}  // namespace

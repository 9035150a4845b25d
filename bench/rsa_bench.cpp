// The own RSA's two hot paths against python3's pow on the same numbers: a
// 1024-step keystream of squarings modulo a 1024-bit modulus (as the secure
// packet session runs per key) through bnutil::SquareMod, and the
// decryption of one 1024-bit chunk with the private key. Both go through
// decimal text and libcrypto's BN; python3 works on its own integers. The
// counters give each side's microseconds per operation and our ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "security/bigint/BigInt.h"
#include "security/rsa/RSA.h"

namespace {

struct SNumbers {
  vrxrsa::RSAKeyPair m_Pair;
  BigInt m_biSeed;
  BigInt m_biChunk;  // an encrypted 102-byte chunk
};

const SNumbers& Numbers() {
  static const SNumbers* s_pNumbers = [] {
    SNumbers* p = new SNumbers;
    p->m_Pair = vrxrsa::RSA::GenerateKeyPair(1024);
    std::string sChunk;
    for (int i = 0; i < 102; ++i) sChunk.push_back(static_cast<char>(i * 7 + 3));
    p->m_biChunk = BigInt(vrxrsa::RSA::encryptChunk(sChunk, p->m_Pair.m_PublicKey));
    p->m_biSeed = BigInt(vrxrsa::RSA::encryptChunk("seed of the keystream", p->m_Pair.m_PublicKey));
    return p;
  }();
  return *s_pNumbers;
}

// python3's microseconds per run of sExpression (timeit, best of 5), or a
// negative value when python3 cannot be run.
double PythonMicroseconds(const std::string& sSetup, const std::string& sExpression, int iNumber) {
  const std::string sCommand = "/usr/bin/python3 -c \"import timeit\n" + sSetup +
                               "\nprint(min(timeit.repeat('" + sExpression + "', globals=globals(), number=" +
                               std::to_string(iNumber) + ", repeat=5)) / " + std::to_string(iNumber) +
                               " * 1e6)\"";
  FILE* pPipe = popen(sCommand.c_str(), "r");
  if (!pPipe) return -1;
  double d = -1;
  if (fscanf(pPipe, "%lf", &d) != 1) d = -1;
  pclose(pPipe);
  return d;
}

void Report(benchmark::State& state, double dOursMicroseconds, double dPythonMicroseconds) {
  state.counters["ours_us"] = dOursMicroseconds;
  state.counters["python3_us"] = dPythonMicroseconds;
  if (dPythonMicroseconds > 0) state.counters["ratio_to_python3"] = dOursMicroseconds / dPythonMicroseconds;
}

void BM_SquareModKeystream1024Steps(benchmark::State& state) {
  const SNumbers& n = Numbers();
  const BigInt& m = n.m_Pair.m_PublicKey.m_biModulus;
  double dTotal = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    BigInt x = n.m_biSeed;
    for (int i = 0; i < 1024; ++i) x = bnutil::SquareMod(x, m);
    benchmark::DoNotOptimize(x);
    dTotal += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  const double dPython = PythonMicroseconds(
      "m = " + m.ToString() + "; s = " + n.m_biSeed.ToString() +
          "\ndef run():\n  x = s\n  for i in range(1024): x = pow(x, 2, m)\n  return x",
      "run()", 20);
  Report(state, dTotal / static_cast<double>(state.iterations()), dPython);
}
BENCHMARK(BM_SquareModKeystream1024Steps)->Unit(benchmark::kMillisecond);

void BM_DecryptOne1024BitChunk(benchmark::State& state) {
  const SNumbers& n = Numbers();
  const vrxrsa::RSAKey& key = n.m_Pair.m_PrivateKey;
  double dTotal = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string s = vrxrsa::RSA::decryptChunk(n.m_biChunk, key);
    benchmark::DoNotOptimize(s);
    dTotal += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  const double dPython = PythonMicroseconds("n = " + key.m_biModulus.ToString() + "; d = " +
                                                key.m_biExponent.ToString() + "; c = " + n.m_biChunk.ToString(),
                                            "pow(c, d, n)", 50);
  Report(state, dTotal / static_cast<double>(state.iterations()), dPython);
}
BENCHMARK(BM_DecryptOne1024BitChunk)->Unit(benchmark::kMillisecond);

}  // namespace

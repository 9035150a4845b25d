// UTF-8 <-> wide text and Base64, beside glibc's iconv on the same text.
// Every XML file and message passes through these conversions.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "core/TextConversion.h"

namespace {

// Mixed text: mostly ASCII with two-, three- and four-byte characters.
std::wstring MixedText(size_t uChars) {
  static const wchar_t kPattern[] = L"Status of unit 17: caf\u00E9 \u20AC 42 \U0001F600 ok; ";
  // The pattern has 35 characters and takes 41 bytes as UTF-8. For 200 characters that is five
  // whole patterns and the first 25 characters of a sixth, which end at the euro sign: 5 * 41 + 28
  // = 233 bytes.
  std::wstring ws;
  while (ws.size() < uChars) ws += kPattern;
  ws.resize(uChars);
  return ws;
}

void BM_WideToUtf8(benchmark::State& state) {
  std::wstring ws = MixedText(static_cast<size_t>(state.range(0)));
  std::string s;
  for (auto _ : state) {
    mu::ConvertString(ws.data(), static_cast<int>(ws.size()), s);
    benchmark::DoNotOptimize(s.data());
  }
  // Counts the UTF-8 bytes produced, not the wide input, so the rate compares directly with the
  // opposite direction.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

void BM_Utf8ToWide(benchmark::State& state) {
  std::string s = mu::WideStringToNarrow(MixedText(static_cast<size_t>(state.range(0))));
  std::wstring ws;
  for (auto _ : state) {
    mu::ConvertString(s.data(), static_cast<int>(s.size()), ws);
    benchmark::DoNotOptimize(ws.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

// The counterpart: iconv from UTF-8 to WCHAR_T into a buffer of the same size.
void BM_Utf8ToWideIconv(benchmark::State& state) {
  std::string s = mu::WideStringToNarrow(MixedText(static_cast<size_t>(state.range(0))));
  // Each UTF-8 character takes at least one byte, so one wide character per input byte is always
  // room enough.
  std::vector<wchar_t> vOut(s.size() + 1);
  iconv_t cd = iconv_open("WCHAR_T", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  for (auto _ : state) {
    // iconv moves both pointers and counts both sizes down, so all four are set anew; otherwise
    // the second pass would find no input left.
    char* pIn = &s[0];
    size_t uIn = s.size();
    char* pOut = reinterpret_cast<char*>(vOut.data());
    size_t uOut = vOut.size() * sizeof(wchar_t);
    iconv(cd, &pIn, &uIn, &pOut, &uOut);
    benchmark::DoNotOptimize(vOut.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

void BM_Base64Decode(benchmark::State& state) {
  std::vector<unsigned char> vData(static_cast<size_t>(state.range(0)));
  // 131 is odd, so the fill runs through all 256 byte values before it repeats.
  for (size_t i = 0; i < vData.size(); ++i) vData[i] = static_cast<unsigned char>(i * 131 + 7);
  // Four characters for every three bytes begun, and one to spare: 65536 bytes give 87384 + 1.
  std::vector<char> vText((vData.size() + 2) / 3 * 4 + 1);
  int n = mu::base64_encode(vData.data(), static_cast<int>(vData.size()), vText.data(),
                            static_cast<int>(vText.size()));
  for (auto _ : state) {
    // Decodes over the array the text was made from, which is no longer needed by then.
    int iGot = mu::base64_decode(vText.data(), n, vData.data(), static_cast<int>(vData.size()));
    benchmark::DoNotOptimize(iGot);
  }
  // The rate counts characters of Base64 text read, about 4/3 of the bytes decoded.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

}  // namespace

// The argument is a number of wide characters for the first three, but of decoded bytes for
// Base64.
BENCHMARK(BM_WideToUtf8)->Arg(200)->Arg(64 << 10);
BENCHMARK(BM_Utf8ToWide)->Arg(200)->Arg(64 << 10);
BENCHMARK(BM_Utf8ToWideIconv)->Arg(200)->Arg(64 << 10);
BENCHMARK(BM_Base64Decode)->Arg(64 << 10);

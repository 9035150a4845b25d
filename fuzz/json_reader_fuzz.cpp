// Feeds arbitrary bytes to the JSON reader, as UTF-8 and as wide text, and
// checks that whatever it accepts is written as text it reads back, and that
// the written form is stable from its second round on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/Json.h"

namespace {

void CheckRoundTrip(const CJSONObjectPtr& h) {
  std::wstring wsFirst, wsSecond, wsThird;
  h.ToText(wsFirst);
  CJSONObjectPtr second;
  if (!second.FromText(wsFirst.c_str())) __builtin_trap();
  second.ToText(wsSecond);
  CJSONObjectPtr third;
  if (!third.FromText(wsSecond.c_str())) __builtin_trap();
  third.ToText(wsThird);
  // A real -0 is written "-0", which reads back as the integer 0: the text
  // settles after one round.
  if (wsSecond != wsThird) __builtin_trap();

  std::string sUtf8;
  h.ToText(sUtf8);
  // A surrogate (ED A0..BF in UTF-8) never goes out as bytes: a lone one is
  // written as a JSON escape.
  for (size_t i = 0; i + 1 < sUtf8.size(); ++i)
    if (uint8_t(sUtf8[i]) == 0xED && uint8_t(sUtf8[i + 1]) >= 0xA0) __builtin_trap();
  CJSONObjectPtr fromUtf8;
  if (!fromUtf8.FromText(sUtf8.data(), int(sUtf8.size()))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 20)) return 0;

  CJSONObjectPtr h;
  if (h.FromText(reinterpret_cast<const char*>(pData), int(uSize))) CheckRoundTrip(h);

  // The same bytes as wide characters, four bytes each, zero-terminated.
  std::vector<wchar_t> vWide(uSize / sizeof(wchar_t) + 1, 0);
  if (uSize >= sizeof(wchar_t))
    memcpy(vWide.data(), pData, (uSize / sizeof(wchar_t)) * sizeof(wchar_t));
  CJSONObjectPtr w;
  if (w.FromText(vWide.data())) CheckRoundTrip(w);

  // One value after another, as a stream reader would take them.
  const wchar_t* p = vWide.data();
  for (int i = 0; i < 8 && *p; ++i) {
    CJSONObjectPtr next;
    const wchar_t* pBefore = p;
    if (!next.FromText(&p)) break;
    if (p <= pBefore) __builtin_trap();  // a value always consumes text
  }
  return 0;
}

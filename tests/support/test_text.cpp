// The text conversions of support/test_tools.h, apart from the rest of
// those tools: they need no test framework, so the support libraries and
// the benchmarks that use them link them alone.
#include "core/TextConversion.h"
#include "support/test_tools.h"

namespace vrxtest {

std::wstring Wide(const std::string& s) {
  std::wstring ws;
  mu::ConvertString(s.data(), static_cast<int>(s.size()), ws);
  return ws;
}

std::string Narrow(const std::wstring& ws) {
  std::string s;
  mu::ConvertString(ws.data(), static_cast<int>(ws.size()), s);
  return s;
}

}  // namespace vrxtest

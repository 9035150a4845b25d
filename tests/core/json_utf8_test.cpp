// JSON text from peers through the strict UTF-8 decoder: generated strings
// with ill-formed sequences of every kind, judged by python3's strict UTF-8
// codec and its json module.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/Json.h"
#include "support/core/utf8_test_support.h"
#include "support/test_tools.h"

namespace {

std::string Hex(const std::string& s) {
  std::string sHex;
  char ac[3];
  for (unsigned char c : s) {
    snprintf(ac, sizeof ac, "%02x", c);
    sHex += ac;
  }
  return sHex;
}

}  // namespace

TEST(JsonUtf8, IllFormedTextIsRefusedAndWellFormedTextKept) {
  std::vector<std::string> vDocs = {
      "\"\xc0\xa2\"",          // an overlong quote never ends the string
      "\"a\xa0\xa0\"",         "\"\xf9\x80\x80\x80\"", "\"a\xf8\"",
      "\"\xed\xa0\x80\"",      "\"\xf4\x90\x80\x80\"", "\"\xf4\x8f\xbf\xbf\"",  // U+10FFFF is fine
      "\"\xe2\x82\xac\" \xc3", "[\"x\",\"\xe0\x80\xaf\"]"};
  std::mt19937 rng(4471);
  while (vDocs.size() < 1500) {
    std::string s = "\"";
    for (int i = vrxtest::RandomIn(rng, 0, 6); i > 0; --i) {
      int iKind = vrxtest::RandomIn(rng, 0, 9);
      if (iKind < 6) {
        s += vrxtest::Utf8Bytes(vrxtest::RandomXMLCharacter(rng));
      } else if (iKind < 8) {
        s += vrxtest::RandomIn(rng, 0, 1) ? "\\n" : " ";
      } else {
        s += vrxtest::RandomIllFormedUtf8(rng);
      }
    }
    vDocs.push_back(s + "\"");
  }
  std::string sInput;
  for (const std::string& s : vDocs) sInput += Hex(s) + "\n";
  // The bytes are decoded strictly first: json.loads on bytes would let
  // surrogates through.
  std::vector<std::string> vPython = vrxtest::SplitLines(vrxtest::RunPython(
      "import sys, json\n"
      "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
      "    try:\n"
      "        v = json.loads(bytes.fromhex(line).decode('utf-8'))\n"
      "        print(json.dumps(v, ensure_ascii=False).encode('utf-8').hex() if isinstance(v, list)\n"
      "              else 's' + v.encode('utf-8').hex())\n"
      "    except (UnicodeDecodeError, ValueError):\n"
      "        print('refused')\n",
      sInput));
  ASSERT_EQ(vPython.size(), vDocs.size());
  int aiVerdicts[2] = {0, 0};
  for (size_t i = 0; i < vDocs.size(); ++i) {
    SCOPED_TRACE(Hex(vDocs[i]));
    CJSONObjectPtr h;
    bool bOurs = h.FromText(vDocs[i].data(), static_cast<int>(vDocs[i].size()));
    ASSERT_EQ(bOurs, vPython[i] != "refused");
    ++aiVerdicts[bOurs];
    if (!bOurs || vPython[i][0] != 's') continue;
    std::string sValue;
    ASSERT_TRUE(h.GetValue(sValue));
    EXPECT_EQ("s" + Hex(sValue), vPython[i]);
  }
  EXPECT_GT(aiVerdicts[0], 300);
  EXPECT_GT(aiVerdicts[1], 300);
}

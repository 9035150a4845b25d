// What expat reads from XML files we wrote, beside the tree that was
// written: each element's qualified name, its attributes in name order
// (namespace declarations left out) and its text, values as hex of their
// UTF-8, so that every character is compared exactly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/XmlTree.h"
#include "support/core/utf8_test_support.h"
#include "support/test_tools.h"

namespace vrxtest {

// Lower-case hex of the UTF-8 form, written without the code under test.
inline std::string HexUtf8(std::wstring const& ws) {
  std::string s;
  char ac[3];
  for (wchar_t c : ws) {
    for (char b : Utf8Bytes(static_cast<uint32_t>(c))) {
      snprintf(ac, sizeof ac, "%02x", static_cast<unsigned char>(b));
      s += ac;
    }
  }
  return s;
}

// A value of characters XML can carry, white space and markup characters
// included (the character 0 and other controls have no XML form).
inline std::wstring RandomXMLValue(std::mt19937& rng) {
  static const wchar_t s_awcSpecial[] = L" \t\n\r&<>\"'=;#";
  std::wstring ws;
  for (int i = RandomIn(rng, 0, 10); i > 0; --i) {
    if (RandomIn(rng, 0, 1)) {
      ws += s_awcSpecial[RandomIn(rng, 0, 11)];
    } else {
      ws += static_cast<wchar_t>(RandomXMLCharacter(rng));
    }
  }
  return ws;
}

// The dump of an element tree in the form ExpatDump prints. With
// bStripText, each text loses the white space our own reader drops at the
// start of a text piece (the writer writes a carriage return as a
// reference, which that reader keeps).
inline void DumpForExpat(CVariablesSubTree const* p, bool bStripText, std::string& sOut) {
  sOut += "<" + Narrow(p->m_wsName) + "\n";
  for (auto const& a : p->m_mapAttributes) {
    if (a.first == L"xmlns" || a.first.compare(0, 6, L"xmlns:") == 0) continue;
    sOut += "@" + Narrow(a.first) + "=" + HexUtf8(a.second) + "\n";
  }
  for (CVariablesSubTree const* pChild : p->m_vChildren) DumpForExpat(pChild, bStripText, sOut);
  std::wstring wsText = p->m_wsText;
  if (bStripText) wsText.erase(0, wsText.find_first_not_of(L" \t\n"));
  if (!wsText.empty()) sOut += "text=" + HexUtf8(wsText) + "\n";
  sOut += ">\n";
}

// Every file read by python3's expat (without namespace processing), the
// dumps one after the other; a file expat refuses fails the run and the
// test.
inline std::string ExpatDump(std::vector<std::string> const& vFiles) {
  static const char s_szScript[] =
      "import sys, xml.parsers.expat\n"
      "out = []\n"
      "for path in sys.argv[2:]:\n"
      "    stack = []\n"
      "    p = xml.parsers.expat.ParserCreate()\n"
      "    def start(n, attrs):\n"
      "        out.append('<' + n)\n"
      "        out.extend('@%s=%s' % (k, attrs[k].encode('utf-8').hex()) for k in sorted(attrs)\n"
      "                   if k != 'xmlns' and not k.startswith('xmlns:'))\n"
      "        stack.append([])\n"
      "    def end(n):\n"
      "        t = ''.join(stack.pop())\n"
      "        if t: out.append('text=' + t.encode('utf-8').hex())\n"
      "        out.append('>')\n"
      "    p.StartElementHandler = start\n"
      "    p.EndElementHandler = end\n"
      "    p.CharacterDataHandler = lambda d: stack[-1].append(d)\n"
      "    p.Parse(open(path, 'rb').read(), True)\n"
      "for line in out: print(line)\n";
  std::vector<std::string> vArgs = {"/usr/bin/python3", "-c", s_szScript, "-"};
  vArgs.insert(vArgs.end(), vFiles.begin(), vFiles.end());
  std::string sOutput;
  EXPECT_EQ(RunTool(vArgs, &sOutput), 0) << "expat refused a file";
  return sOutput;
}

}  // namespace vrxtest

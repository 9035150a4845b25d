// The canonical dump of an element tree that tests/data/xml/expat_dump.py
// prints for what expat reads, so that a test compares our tree with
// expat's value for value: resolved names, attributes sorted without
// namespace declarations, text after the children, every character outside
// printable ASCII as \u{HEX}. ExpatCanonical runs the dumper on files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/XmlTree.h"
#include "support/test_tools.h"

namespace vrxtest {

// Printable form of wide text: ASCII as is, '\' doubled, everything else
// \u{HEX} (the same rule as the python dumper).
inline std::string Esc(std::wstring const& ws) {
  std::string s;
  for (wchar_t c : ws) {
    unsigned int u = static_cast<unsigned int>(c);
    if (c == L'\\') {
      s += "\\\\";
    } else if (u >= 0x20 && u <= 0x7E) {
      s += static_cast<char>(u);
    } else {
      char ac[16];
      snprintf(ac, sizeof(ac), "\\u{%X}", u);
      s += ac;
    }
  }
  return s;
}

// The canonical form of expat_dump.py.
inline void Canonical(CVariablesSubTree const* p, std::string& sOut) {
  std::wstring wsLocal, wsURI;
  p->GetNameAndURI(wsLocal, wsURI);
  sOut += "<" + Esc(wsURI.empty() ? wsLocal : L"{" + wsURI + L"}" + wsLocal) + "\n";
  std::vector<std::string> vAttributes;
  for (auto const& a : p->m_mapAttributes) {
    std::wstring const& k = a.first;
    if (k == L"xmlns" || k.compare(0, 6, L"xmlns:") == 0) continue;
    std::wstring wsName = k;
    size_t nColon = k.find(L':');
    if (nColon != std::wstring::npos) {
      std::wstring wsAttrURI;
      p->GetNamespaceURI(k.substr(0, nColon), wsAttrURI);
      wsName = L"{" + wsAttrURI + L"}" + k.substr(nColon + 1);
    }
    vAttributes.push_back("@" + Esc(wsName) + "=" + Esc(a.second));
  }
  std::sort(vAttributes.begin(), vAttributes.end(), [](std::string const& x, std::string const& y) {
    return x.substr(0, x.find('=')) < y.substr(0, y.find('='));
  });
  for (std::string const& s : vAttributes) sOut += s + "\n";
  for (CVariablesSubTree const* c : p->m_vChildren) Canonical(c, sOut);
  if (!p->m_wsText.empty()) sOut += "text=" + Esc(p->m_wsText) + "\n";
  sOut += ">\n";
}

inline std::string Canonical(CVariablesSubTree const* p) {
  std::string s;
  if (p) Canonical(p, s);
  return s;
}

// expat's dump of each file, in order ("refused ..." for a file expat
// refuses); empty when the dumper could not run (a test failure).
inline std::vector<std::string> ExpatCanonical(std::vector<std::string> const& vFiles) {
  std::vector<std::string> vArgs = {"/usr/bin/python3",
                                    std::string(VRX_TEST_DATA_DIR) + "/xml/expat_dump.py"};
  vArgs.insert(vArgs.end(), vFiles.begin(), vFiles.end());
  std::string sOutput;
  if (RunTool(vArgs, &sOutput) != 0) {
    ADD_FAILURE() << "expat_dump.py did not run";
    return {};
  }
  std::vector<std::string> vDumps;
  for (std::string const& sLine : SplitLines(sOutput)) {
    if (sLine.rfind("== ", 0) == 0) {
      vDumps.emplace_back();
    } else if (!vDumps.empty()) {
      vDumps.back() += sLine + "\n";
    }
  }
  EXPECT_EQ(vDumps.size(), vFiles.size());
  vDumps.resize(vFiles.size());
  return vDumps;
}

}  // namespace vrxtest

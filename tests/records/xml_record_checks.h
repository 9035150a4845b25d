// Small helpers of the channel, fence, location, monitor-message,
// maintenance, summary and status-extension record tests: document text,
// parsing, the names an element carries and xmllint's verdict.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace recchk {

inline std::string N(std::wstring const& ws) {
  std::string s;
  mu::ConvertString(ws.data(), static_cast<int>(ws.size()), s);
  return s;
}

inline std::wstring W(std::string const& s) {
  std::wstring ws;
  mu::ConvertString(s.data(), static_cast<int>(s.size()), ws);
  return ws;
}

inline std::wstring DocText(CEasyXML const& xml) {
  std::wstring ws;
  xml.GetXML(ws);
  return ws;
}

// A document with an empty root (the system namespace declared on it).
inline CEasyXMLNode NewRoot(CEasyXML& xml, wchar_t const* wszRoot = L"vrx:Message") {
  return xml.AddRoot(wszRoot, mu::g_wszSystemNamespaceURI);
}

// "<vrx:Message xmlns:vrx=...>" + body + "</vrx:Message>".
inline std::wstring Doc(std::wstring const& wsBody, std::wstring const& wsRoot = L"vrx:Message") {
  return L"<" + wsRoot + L" xmlns:vrx=\"" + mu::g_wszSystemNamespaceURI + L"\">" + wsBody + L"</" + wsRoot +
         L">";
}

// Parses the text; the root (invalid, with a test failure, when it does not parse).
inline CEasyXMLNode Parse(CEasyXML& xml, std::wstring const& wsText) {
  CEasyXMLNode xnRoot = xml.LoadFromText(wsText.c_str());
  EXPECT_TRUE(xnRoot.IsValid()) << N(wsText);
  return xnRoot;
}

// The qualified names of the element's children, in order.
inline std::vector<std::wstring> ChildNames(CEasyXMLNode xn) {
  std::vector<std::wstring> v;
  std::wstring wsName;
  for (CEasyXMLNode xnChild = xn.GetFirstChild(); xnChild.IsValid(); xnChild = xnChild.GetNextSibling()) {
    xnChild.GetName(wsName);
    v.push_back(wsName);
  }
  return v;
}

// The names of the element's attributes, namespace declarations left out.
inline std::set<std::wstring> AttributeNames(CEasyXMLNode xn) {
  std::set<std::wstring> s;
  std::wstring wsText;
  xn.GetAttributesTextWithoutNS(wsText);
  size_t uPos = 0;
  while ((uPos = wsText.find(L' ', uPos)) != std::wstring::npos) {
    size_t uEq = wsText.find(L'=', uPos);
    if (uEq == std::wstring::npos) break;
    s.insert(wsText.substr(uPos + 1, uEq - uPos - 1));
    uPos = uEq;
    // Skip the quoted value (escaped, so it holds no raw quote).
    size_t uOpen = wsText.find(L'"', uEq);
    size_t uClose = uOpen == std::wstring::npos ? uOpen : wsText.find(L'"', uOpen + 1);
    if (uClose == std::wstring::npos) break;
    uPos = uClose + 1;
  }
  return s;
}

// xmllint's verdict on the document saved as a file: 0 when well-formed.
inline int XmlLint(CEasyXML const& xml) {
  vrxtest::TempDir dir;
  std::string sPath = dir.File("doc.xml");
  EXPECT_TRUE(xml.SaveToFile(W(sPath).c_str()));
  return vrxtest::RunTool({"/usr/bin/xmllint", "--noout", sPath});
}

}  // namespace recchk

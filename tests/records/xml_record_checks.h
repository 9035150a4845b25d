// Small helpers of the channel, fence, monitor-message, summary and
// status-extension record tests: document text, parsing, the names an
// element carries, xmllint's verdict and running python3 on a script.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/SystemActions.h"
#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "support/temp_root.h"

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

// Runs a program for real (tests have a recorder standing in for the
// machine) and returns its exit status; its standard output goes to *pOut.
inline int RunTool(std::vector<std::string> const& vArgs, std::string* pOut) {
  vrxtest::Recorder().SetRunProgramsForReal(true);
  int iResult = mu::SystemActions().RunProgram(vArgs, pOut);
  vrxtest::Recorder().SetRunProgramsForReal(false);
  return iResult;
}

// xmllint's verdict on the document saved as a file: 0 when well-formed.
inline int XmlLint(CEasyXML const& xml) {
  vrxtest::TempDir dir;
  std::string sPath = dir.File("doc.xml");
  EXPECT_TRUE(xml.SaveToFile(W(sPath).c_str()));
  return RunTool({"/usr/bin/xmllint", "--noout", sPath}, nullptr);
}

// Runs /usr/bin/python3 on the script with the input text as a file named
// by its first argument; the script's standard output, or a test failure.
inline std::string Python(std::string const& sScript, std::string const& sInput) {
  vrxtest::TempDir dir;
  std::ofstream(dir.File("check.py")) << sScript;
  std::ofstream(dir.File("input.txt")) << sInput;
  std::string sOut;
  EXPECT_EQ(RunTool({"/usr/bin/python3", dir.File("check.py"), dir.File("input.txt")}, &sOut), 0) << sOut;
  return sOut;
}

}  // namespace recchk

// Helpers of the record tests: document text, documents built around one
// record element, writing a record alone and reading it back, the names an
// element carries, enumeration tables and xmllint's verdict.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/XmlDocument.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace recchk {

// Short names for the conversions, which read better inside expectations.
inline std::string N(std::wstring const& ws) { return vrxtest::Narrow(ws); }
inline std::wstring W(std::string const& s) { return vrxtest::Wide(s); }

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

// A document whose root holds one wsElement element with the attributes
// (each with its leading space) and the body.
inline std::wstring ElementDoc(std::wstring const& wsElement, std::wstring const& wsAttributes,
                               std::wstring const& wsBody, std::wstring const& wsRoot = L"vrx:Message") {
  return Doc(L"<" + wsElement + wsAttributes + L">" + wsBody + L"</" + wsElement + L">", wsRoot);
}

// Parses the text; the root (invalid, with a test failure, when it does not parse).
inline CEasyXMLNode Parse(CEasyXML& xml, std::wstring const& wsText) {
  CEasyXMLNode xnRoot = xml.LoadFromText(wsText.c_str());
  EXPECT_TRUE(xnRoot.IsValid()) << N(wsText);
  return xnRoot;
}

// Parses the text; the root's child wszElement (invalid, with a test
// failure, when the text does not parse or has no such child).
inline CEasyXMLNode ParseElement(CEasyXML& xml, std::wstring const& wsText, wchar_t const* wszElement) {
  CEasyXMLNode xnElement = Parse(xml, wsText).GetChildByName(wszElement);
  EXPECT_TRUE(xnElement.IsValid()) << N(wszElement) << " in " << N(wsText);
  return xnElement;
}

// What a writing helper expects of the record's ToXML: success, or any
// result (a record of no type writes nothing and says so).
enum EToXml { TOXML_SUCCEEDS, TOXML_ANY };

// The record written by its ToXML under a fresh root of xml; the root.
template <class TRecord>
CEasyXMLNode WriteUnderRoot(CEasyXML& xml, TRecord& record, EToXml eExpect = TOXML_SUCCEEDS,
                            wchar_t const* wszRoot = L"vrx:Message") {
  CEasyXMLNode xnRoot = NewRoot(xml, wszRoot);
  bool bWritten = record.ToXML(xnRoot);
  if (eExpect == TOXML_SUCCEEDS) {
    EXPECT_TRUE(bWritten);
  }
  return xnRoot;
}

// The text of the record written alone under a fresh root.
template <class TRecord>
std::wstring Written(TRecord& record, EToXml eExpect = TOXML_SUCCEEDS, wchar_t const* wszRoot = L"vrx:Message") {
  CEasyXML xml;
  WriteUnderRoot(xml, record, eExpect, wszRoot);
  return DocText(xml);
}

// The record written alone under a fresh "vrx:Message" root; its element.
template <class TRecord>
CEasyXMLNode WriteAlone(CEasyXML& xml, TRecord& record, wchar_t const* wszElement) {
  return WriteUnderRoot(xml, record).GetChildByName(wszElement);
}

// The text of a document whose root holds one wszElement element that
// write(element) fills (for parts that write themselves into a given element).
template <class TWrite>
std::wstring WrittenElement(CEasyXML& xml, wchar_t const* wszElement, TWrite write,
                            wchar_t const* wszRoot = L"vrx:Message") {
  CEasyXMLNode xnElement = NewRoot(xml, wszRoot).AppendChild(wszElement, mu::g_wszSystemNamespaceURI);
  write(xnElement);
  return DocText(xml);
}

template <class TWrite>
std::wstring WrittenElement(wchar_t const* wszElement, TWrite write, wchar_t const* wszRoot = L"vrx:Message") {
  CEasyXML xml;
  return WrittenElement(xml, wszElement, write, wszRoot);
}

// Reads the record from the wszElement child of the document's root
// (a test failure when there is none); FromXML's result.
template <class TRecord>
bool ReadInto(TRecord& record, std::wstring const& wsDoc, wchar_t const* wszElement) {
  CEasyXML xml;
  CEasyXMLNode xnElement = ParseElement(xml, wsDoc, wszElement);
  return record.FromXML(xnElement);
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

// An enumeration table checked row by row against (value, text) pairs; a
// row without a text reads "(none)".
inline void ExpectRows(SXMLEnumText const* pTable, int iRows,
                       std::vector<std::pair<int, std::wstring>> const& vExpected) {
  ASSERT_EQ(static_cast<size_t>(iRows), vExpected.size());
  for (int i = 0; i < iRows; ++i) {
    EXPECT_EQ(pTable[i].iValue, vExpected[i].first) << "row " << i;
    EXPECT_EQ(std::wstring(pTable[i].wszText ? pTable[i].wszText : L"(none)"), vExpected[i].second) << "row " << i;
  }
}

// xmllint's verdict on the document saved as a file: 0 when well-formed.
inline int XmlLint(CEasyXML const& xml) {
  vrxtest::TempDir dir;
  std::string sPath = dir.File("doc.xml");
  EXPECT_TRUE(xml.SaveToFile(W(sPath).c_str()));
  return vrxtest::RunTool({"/usr/bin/xmllint", "--noout", sPath});
}

// The same for a document text; -1 when our own parser refuses it.
inline int XmlLint(std::wstring const& wsText) {
  CEasyXML xml;
  if (!xml.LoadFromText(wsText.c_str()).IsValid()) return -1;
  return XmlLint(xml);
}

}  // namespace recchk

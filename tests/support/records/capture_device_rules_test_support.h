// Helpers shared by the tests of the rules and connection records: documents
// under a settings root, parts written into and read from their own element,
// the round trip of a record and the merge of a partial settings document
// into a stored one.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/XmlDocument.h"
#include "support/records/xml_record_checks.h"

namespace rulestest {

// The root of a settings document.
const wchar_t kSettingsRoot[] = L"vrx:Parameters";

inline CEasyXMLNode NewRoot(CEasyXML& xml) { return recchk::NewRoot(xml, kSettingsRoot); }

// Parses "<vrx:Parameters xmlns:vrx=...>" + wsBody + "</vrx:Parameters>".
inline CEasyXMLNode LoadBody(CEasyXML& xml, std::wstring const& wsBody) {
  return recchk::Parse(xml, recchk::Doc(wsBody, kSettingsRoot));
}

// The text of a settings document whose root holds one wszElement element
// that write(element) fills; xmllint must accept the document.
template <class TWrite>
std::wstring WrittenPart(wchar_t const* wszElement, TWrite write) {
  CEasyXML xml;
  std::wstring wsText = recchk::WrittenElement(xml, wszElement, write, kSettingsRoot);
  EXPECT_EQ(recchk::XmlLint(xml), 0);
  return wsText;
}

// Parses a settings document whose root holds one wszElement element with
// the attributes and body; the element.
inline CEasyXMLNode LoadPart(CEasyXML& xml, wchar_t const* wszElement, std::wstring const& wsBody,
                             std::wstring const& wsAttributes = L"") {
  return recchk::ParseElement(xml, recchk::ElementDoc(wszElement, wsAttributes, wsBody, kSettingsRoot), wszElement);
}

// The record written by write(root) under a settings root, checked with
// xmllint, read back by readFreshAndWrite(root read, new root) into a fresh
// record and written again to identical text. Returns the text.
template <class TWrite, class TReadAndWrite>
std::wstring ExpectRoundTrip(TWrite write, TReadAndWrite readFreshAndWrite) {
  CEasyXML xmlFirst;
  CEasyXMLNode xnFirst = NewRoot(xmlFirst);
  write(xnFirst);
  std::wstring wsFirst = recchk::DocText(xmlFirst);
  EXPECT_EQ(recchk::XmlLint(xmlFirst), 0) << recchk::N(wsFirst);

  CEasyXML xmlRead;
  CEasyXMLNode xnRead = recchk::Parse(xmlRead, wsFirst);
  CEasyXML xmlSecond;
  CEasyXMLNode xnSecond = NewRoot(xmlSecond);
  readFreshAndWrite(xnRead, xnSecond);
  EXPECT_EQ(recchk::N(recchk::DocText(xmlSecond)), recchk::N(wsFirst));
  return wsFirst;
}

// Merges the update document into the stored one as the parameters file
// does, and returns the merged document.
inline CEasyXML Merged(std::wstring const& wsStored, std::wstring const& wsUpdate) {
  CEasyXML xmlStored;
  CEasyXMLNode xnStored = recchk::Parse(xmlStored, wsStored);
  CEasyXML xmlUpdate;
  CEasyXMLNode xnUpdate = recchk::Parse(xmlUpdate, wsUpdate);
  EXPECT_TRUE(xnStored.MergeWith(xnUpdate));
  return xmlStored;
}

// How often wsPart occurs in wsText.
inline int Count(std::wstring const& wsText, std::wstring const& wsPart) {
  int iCount = 0;
  for (size_t n = wsText.find(wsPart); n != std::wstring::npos; n = wsText.find(wsPart, n + 1)) ++iCount;
  return iCount;
}

}  // namespace rulestest

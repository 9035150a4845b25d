// Helpers shared by the tests of the rules and connection records: documents
// under a settings root, xmllint's verdict, the round trip of a record and the
// merge of a partial settings document into a stored one.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/SystemActions.h"
#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "support/temp_root.h"

namespace rulestest {

inline std::string N(std::wstring const& ws) {
  std::string s;
  mu::ConvertString(ws.data(), static_cast<int>(ws.size()), s);
  return s;
}

inline std::wstring DocText(CEasyXML const& xml) {
  std::wstring ws;
  xml.GetXML(ws);
  return ws;
}

// A new document with the settings root "vrx:Parameters".
inline CEasyXMLNode NewRoot(CEasyXML& xml) {
  return xml.AddRoot(L"vrx:Parameters", mu::g_wszSystemNamespaceURI);
}

// Parses "<vrx:Parameters xmlns:vrx=...>" + wsBody + "</vrx:Parameters>".
inline CEasyXMLNode LoadBody(CEasyXML& xml, std::wstring const& wsBody) {
  std::wstring wsDoc = std::wstring(L"<vrx:Parameters xmlns:vrx=\"") + mu::g_wszSystemNamespaceURI +
                       L"\">" + wsBody + L"</vrx:Parameters>";
  CEasyXMLNode xnRoot = xml.LoadFromText(wsDoc.c_str());
  EXPECT_TRUE(xnRoot.IsValid()) << N(wsDoc);
  return xnRoot;
}

inline CEasyXMLNode LoadText(CEasyXML& xml, std::wstring const& wsDoc) {
  CEasyXMLNode xnRoot = xml.LoadFromText(wsDoc.c_str());
  EXPECT_TRUE(xnRoot.IsValid()) << N(wsDoc);
  return xnRoot;
}

// xmllint's verdict on the document saved as a settings file: 0 when
// well-formed.
inline int XmlLint(CEasyXML const& xml) {
  vrxtest::TempDir dir;
  std::string sPath = dir.File("settings.xml");
  std::wstring wsPath(sPath.begin(), sPath.end());
  EXPECT_TRUE(xml.SaveToFile(wsPath.c_str()));
  vrxtest::Recorder().SetRunProgramsForReal(true);
  int iResult = mu::SystemActions().RunProgram({"/usr/bin/xmllint", "--noout", sPath}, nullptr);
  vrxtest::Recorder().SetRunProgramsForReal(false);
  return iResult;
}

// The record written by write(root) under a settings root, checked with
// xmllint, read back by readFreshAndWrite(root read, new root) into a fresh
// record and written again to identical text. Returns the text.
template <class TWrite, class TReadAndWrite>
std::wstring ExpectRoundTrip(TWrite write, TReadAndWrite readFreshAndWrite) {
  CEasyXML xmlFirst;
  CEasyXMLNode xnFirst = NewRoot(xmlFirst);
  write(xnFirst);
  std::wstring wsFirst = DocText(xmlFirst);
  EXPECT_EQ(XmlLint(xmlFirst), 0) << N(wsFirst);

  CEasyXML xmlRead;
  CEasyXMLNode xnRead = LoadText(xmlRead, wsFirst);
  CEasyXML xmlSecond;
  CEasyXMLNode xnSecond = NewRoot(xmlSecond);
  readFreshAndWrite(xnRead, xnSecond);
  EXPECT_EQ(N(DocText(xmlSecond)), N(wsFirst));
  return wsFirst;
}

// Merges the update document into the stored one as the parameters file
// does, and returns the merged document.
inline CEasyXML Merged(std::wstring const& wsStored, std::wstring const& wsUpdate) {
  CEasyXML xmlStored;
  CEasyXMLNode xnStored = LoadText(xmlStored, wsStored);
  CEasyXML xmlUpdate;
  CEasyXMLNode xnUpdate = LoadText(xmlUpdate, wsUpdate);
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

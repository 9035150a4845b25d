// The element tree and its parser: the accepted XML and its white-space,
// entity and namespace rules, refusals with a position, the nesting limit,
// trees of any depth built by code, files with every text encoding, and a
// comparison with expat (python3's xml.parsers.expat) on a reference set.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/TextLogger.h"
#include "core/XmlTree.h"
#include "core/XmlWriter.h"
#include "support/core/scoped_test_logger.h"
#include "support/core/xml_canonical_support.h"
#include "support/core/utf8_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::Canonical;
using vrxtest::Esc;
using vrxtest::ReadFile;
using vrxtest::RunTool;
using vrxtest::Wide;
using vrxtest::WriteFile;

const std::string g_sXMLData = std::string(VRX_TEST_DATA_DIR) + "/xml";

// Compact structural form for the unit cases: name(attr=value ...)[children]"text".
std::string Dump(CVariablesSubTree const* p) {
  if (!p) return "null";
  std::string s = Esc(p->m_wsName);
  if (!p->m_mapAttributes.empty()) {
    s += "(";
    bool bFirst = true;
    for (auto const& a : p->m_mapAttributes) {
      if (!bFirst) s += " ";
      bFirst = false;
      s += Esc(a.first) + "=" + Esc(a.second);
    }
    s += ")";
  }
  if (!p->m_vChildren.empty()) {
    s += "[";
    for (size_t i = 0; i < p->m_vChildren.size(); ++i) {
      if (i) s += ",";
      s += Dump(p->m_vChildren[i]);
    }
    s += "]";
  }
  if (!p->m_wsText.empty()) s += "\"" + Esc(p->m_wsText) + "\"";
  return s;
}

// The fixture files of one folder, sorted by name.
std::vector<std::string> ListXMLFiles(std::string const& sFolder) {
  std::vector<std::string> vFiles;
  if (DIR* pDir = opendir(sFolder.c_str())) {
    while (dirent* pEntry = readdir(pDir)) {
      std::string sName = pEntry->d_name;
      if (sName.size() > 4 && sName.compare(sName.size() - 4, 4, ".xml") == 0) {
        vFiles.push_back(sFolder + "/" + sName);
      }
    }
    closedir(pDir);
  }
  std::sort(vFiles.begin(), vFiles.end());
  return vFiles;
}

}  // namespace

// ---- Accepted and refused text --------------------------------------------------

TEST(XmlTreeParse, TableOfDocuments) {
  struct SCase {
    const wchar_t* wszText;
    const char* szDump;  // null: the parse fails
  };
  const SCase aCases[] = {
      {L"", nullptr},
      {L" \t\r\n ", nullptr},
      {L"<a/>", "a"},
      {L"<a>  x  </a>", "a\"x  \""},  // leading white space of a piece is lost
      {L"<a>x<b/>y</a>", "a[b]\"xy\""},
      {L"<a> x <b/> y </a>", "a[b]\"x y \""},
      {L"<a></b>", nullptr},
      {L"</a>", nullptr},
      {L"<a></a >", "a"},  // white space may close an end tag
      {L"<a><b></b\r\n\t></a\n>", "a[b]"},
      {L"<a></a x>", nullptr},
      {L"<a>", nullptr},
      {L"<a/><b/>", nullptr},
      {L"<a/>x", nullptr},
      {L"x<a/>", nullptr},
      {L"<a/> \r\n\t", "a"},
      {L"<a x='1' x='2'/>", "a(x=1)"},
      {L"<a x='1'y='2'/>", "a(x=1 y=2)"},
      {L"<a x = \"1\"\n\ty=\"2\" >t</a>", "a(x=1 y=2)\"t\""},
      {L"<a x/>", nullptr},
      {L"<a x=1/>", nullptr},
      {L"<a x='1/>", nullptr},
      {L"<a x='<\">\n'/>", "a(x=<\"> )"},  // a raw line end in a value is a space
      {L"<a / >", nullptr},
      {L"<a><b><c/></b></a>", "a[b[c]]"},
      {L"<p:a xmlns:p='u'><p:b p:k='v'/></p:a>", "p:a(xmlns:p=u)[p:b(p:k=v)]"},
      {L"<!-- note --><a/>", nullptr},
      {L"<a><!-- note --></a>", nullptr},
      {L"<a><![CDATA[x]]></a>", nullptr},
      {L"<!DOCTYPE a><a/>", nullptr},
      {L"<a>&lt;&#65;&#x42;&foo;</a>", "a\"<AB&foo;\""},
      {L"<a>&null;</a>", "a\"\\u{0}\""},
      {L"<a>&gt;&amp;&quot;&apos;&amp</a>", "a\">&\"'&amp\""},
      {L"<a>&#x43;&#x044;&#0069;</a>", "a\"CDE\""},
      {L"<a>&#X43;</a>", nullptr},  // only a lower-case x makes a hex reference
      {L"<a>&#x1F600;&#128512;</a>", "a\"\\u{1F600}\\u{1F600}\""},
      {L"<a v='&lt;&#x41;&amp;amp;'/>", "a(v=<A&amp;)"},
      {L"<a\tb='1'/>", "a(b=1)"},
      {L"<a-b.c:d_e/>", "a-b.c:d_e"},
  };
  for (SCase const& c : aCases) {
    CVariablesTree tree;
    bool bOk = tree.FromXML(c.wszText);
    SCOPED_TRACE(Esc(c.wszText));
    if (!c.szDump) {
      EXPECT_FALSE(bOk);
      EXPECT_EQ(tree.GetRoot(), nullptr);
      EXPECT_GE(tree.GetParseError().m_iLine, 1);
      EXPECT_STRNE(tree.GetParseError().m_szReason, "");
    } else {
      ASSERT_TRUE(bOk) << tree.GetParseError().m_szReason;
      EXPECT_EQ(Dump(tree.GetRoot()), c.szDump);
    }
  }
}

TEST(XmlTreeParse, ProcessingInstructionsAndHeaderFlag) {
  CVariablesTree tree;
  EXPECT_FALSE(tree.m_bHeader);
  ASSERT_TRUE(tree.FromXML(L"<?xml version='1.0' encoding='UTF-8'?><a/>"));
  EXPECT_TRUE(tree.m_bHeader);
  ASSERT_TRUE(tree.FromXML(L"<b/>"));
  EXPECT_TRUE(tree.m_bHeader);  // no parse clears it
  EXPECT_EQ(Dump(tree.GetRoot()), "b");

  CVariablesTree tree2;
  ASSERT_TRUE(tree2.FromXML(L"<?pi a='1'?><a><?x ?>t<?y b=\"2\"?></a><?after z='3'?>"));
  EXPECT_EQ(Dump(tree2.GetRoot()), "a\"t\"");

  // The name runs up to the '>' and takes the '?' with it.
  CVariablesTree tree3;
  EXPECT_FALSE(tree3.FromXML(L"<?xml?><a/>"));
  EXPECT_TRUE(tree3.m_bHeader);  // set once its attributes were read
  CVariablesTree tree4;
  EXPECT_FALSE(tree4.FromXML(L"<?xml version='1.0'/><a/>"));
}

TEST(XmlTreeParse, FailureKeepsPreviousContent) {
  CVariablesTree tree;
  ASSERT_TRUE(tree.FromXML(L"<old><k/></old>"));
  CVariablesSubTree* pOld = tree.GetRoot();
  EXPECT_FALSE(tree.FromXML(L"<new><x></new>"));
  EXPECT_EQ(tree.GetRoot(), pOld);
  EXPECT_EQ(Dump(tree.GetRoot()), "old[k]");
  ASSERT_TRUE(tree.FromXML(L"<new/>"));
  EXPECT_EQ(Dump(tree.GetRoot()), "new");
}

TEST(XmlTreeParse, ErrorsCarryTheirPosition) {
  struct SCase {
    const wchar_t* wszText;
    int iOffset, iLine, iColumn;
  };
  const SCase aCases[] = {
      {L"<a></b>", 3, 1, 4},
      {L"</a>", 0, 1, 1},
      {L"<a></a x>", 7, 1, 8},
      {L"<r>\r\r\n<a></b>", 9, 3, 4},  // a lone CR and CR LF each end a line
      {L"<a>", 3, 1, 4},
      {L"<a/><b/>", 4, 1, 5},
      {L"<a/>x", 4, 1, 5},
      {L"<root>\n  <a></b>\n</root>", 12, 2, 6},
      {L"<root>\n<a x=unquoted/>\n</root>", 12, 2, 6},
      {L"<r>\n\n  text", 11, 3, 7},  // text cut off: the position is the end
      {L"", 0, 1, 1},
  };
  for (SCase const& c : aCases) {
    SCOPED_TRACE(Esc(c.wszText));
    CVariablesTree tree;
    ASSERT_FALSE(tree.FromXML(c.wszText));
    EXPECT_EQ(tree.GetParseError().m_iOffset, c.iOffset);
    EXPECT_EQ(tree.GetParseError().m_iLine, c.iLine);
    EXPECT_EQ(tree.GetParseError().m_iColumn, c.iColumn);
  }
}

TEST(XmlTreeParse, EveryTruncationIsRefused) {
  std::wstring wsText = Wide(ReadFile(g_sXMLData + "/ref/settings.xml"));
  while (!wsText.empty() && iswspace(wsText.back())) wsText.pop_back();
  CVariablesTree full;
  ASSERT_TRUE(full.FromXML(wsText.c_str()));
  for (size_t n = 0; n < wsText.size(); ++n) {
    CVariablesTree tree;
    std::wstring wsCut = wsText.substr(0, n);
    ASSERT_FALSE(tree.FromXML(wsCut.c_str())) << n;
    EXPECT_LE(tree.GetParseError().m_iOffset, static_cast<int>(n));
  }
}

TEST(XmlTreeParse, NestingLimit) {
  const int iLimit = CVariablesTree::MAX_NESTING_DEPTH;
  EXPECT_GE(iLimit, 100);
  EXPECT_LE(iLimit, 1000);
  auto Nested = [](int n) {
    std::wstring ws;
    for (int i = 0; i < n; ++i) ws += L"<d>";
    for (int i = 0; i < n; ++i) ws += L"</d>";
    return ws;
  };
  CVariablesTree tree;
  EXPECT_TRUE(tree.FromXML(Nested(iLimit).c_str()));
  for (int n : {iLimit + 1, 100000}) {
    CVariablesTree deep;
    EXPECT_FALSE(deep.FromXML(Nested(n).c_str()));
    EXPECT_EQ(deep.GetParseError().m_iOffset, 3 * iLimit);
    EXPECT_STREQ(deep.GetParseError().m_szReason, "elements nested too deep");
  }
  // Self-closing elements at the limit are fine as well.
  std::wstring ws;
  for (int i = 0; i < iLimit - 1; ++i) ws += L"<d>";
  ws += L"<e/><e/>";
  for (int i = 0; i < iLimit - 1; ++i) ws += L"</d>";
  EXPECT_TRUE(tree.FromXML(ws.c_str()));
}

TEST(XmlTreeParse, EmbeddedZeroEndsCountedText) {
  CVariablesTree tree;
  std::wstring ws(L"<a/>\0<b/><c/>", 13);
  EXPECT_TRUE(tree.FromXML(ws.data(), ws.size()));
  EXPECT_EQ(Dump(tree.GetRoot()), "a");
  std::wstring ws2(L"<a>\0</a>", 8);
  EXPECT_FALSE(tree.FromXML(ws2.data(), ws2.size()));
}

TEST(XmlTreeParse, CharacterReferencesNameOneCharacterExactly) {
  // Each reference stands in an attribute value and after a letter of text.
  struct SCase {
    const wchar_t* wszReference;
    uint32_t uChar;  // 0xFFFFFFFF: the document is refused
  };
  const uint32_t kRefused = 0xFFFFFFFF;
  const SCase aCases[] = {
      {L"&#9;", 9},           {L"&#10;", 10},         {L"&#13;", 13},
      {L"&#32;", 32},         {L"&#x85;", 0x85},      {L"&#xD7FF;", 0xD7FF},
      {L"&#xe000;", 0xE000},  {L"&#xFFFD;", 0xFFFD},  {L"&#x10000;", 0x10000},
      {L"&#x10FFFF;", 0x10FFFF}, {L"&#1114111;", 0x10FFFF},
      {L"&#0000000000000065;", 'A'}, {L"&#x000000041;", 'A'}, {L"&#X41;", kRefused},
      // No character, or one that XML cannot carry: refused, never another one.
      {L"&#x110000;", kRefused}, {L"&#1114112;", kRefused}, {L"&#xD800;", kRefused},
      {L"&#xDFFF;", kRefused},   {L"&#55296;", kRefused},   {L"&#0;", kRefused},
      {L"&#x0;", kRefused},      {L"&#1;", kRefused},       {L"&#x1F;", kRefused},
      {L"&#8;", kRefused},       {L"&#xFFFE;", kRefused},   {L"&#xFFFF;", kRefused},
      {L"&#4294967361;", kRefused},  // would wrap to 'A' in 32 bits
      {L"&#18446744073709551681;", kRefused}, {L"&#x100000041;", kRefused},
      // Not a number: refused rather than read loosely.
      {L"&#-1;", kRefused}, {L"&#+65;", kRefused}, {L"&# 65;", kRefused},
      {L"&#;", kRefused},   {L"&#x;", kRefused},   {L"&#xZZ;", kRefused},
      {L"&#65 b;", kRefused}, {L"&#6x5;", kRefused}, {L"&#x4G;", kRefused},
      {L"&#65", kRefused},
  };
  for (SCase const& c : aCases) {
    SCOPED_TRACE(Esc(c.wszReference));
    for (bool bInAttribute : {true, false}) {
      std::wstring wsDoc = bInAttribute ? L"<a v='" + std::wstring(c.wszReference) + L"'/>"
                                        : L"<a>t" + std::wstring(c.wszReference) + L"</a>";
      CVariablesTree tree;
      ASSERT_TRUE(tree.FromXML(L"<old/>"));
      bool bOk = tree.FromXML(wsDoc.c_str());
      if (c.uChar == kRefused) {
        EXPECT_FALSE(bOk) << Esc(wsDoc);
        EXPECT_EQ(Dump(tree.GetRoot()), "old");
        // The error stands at the reference's '&'.
        EXPECT_EQ(tree.GetParseError().m_iOffset, bInAttribute ? 6 : 4) << Esc(wsDoc);
        EXPECT_STREQ(tree.GetParseError().m_szReason, bInAttribute ? "bad attribute" : "bad character reference");
        continue;
      }
      ASSERT_TRUE(bOk) << Esc(wsDoc) << " " << tree.GetParseError().m_szReason;
      std::wstring wsChar(1, static_cast<wchar_t>(c.uChar));
      if (bInAttribute) {
        EXPECT_EQ(tree.GetRoot()->m_mapAttributes[L"v"], wsChar);
      } else {
        EXPECT_EQ(tree.GetRoot()->m_wsText, L"t" + wsChar);
      }
    }
  }
  // The named forms keep their meaning: "&null;" is the character 0, and an
  // '&' that starts no known form stays as it is.
  CVariablesTree tree;
  ASSERT_TRUE(tree.FromXML(L"<a v='&null;&foo;'>x&null;&amp</a>"));
  EXPECT_EQ(tree.GetRoot()->m_mapAttributes[L"v"], std::wstring(L"\0&foo;", 6));
  EXPECT_EQ(tree.GetRoot()->m_wsText, std::wstring(L"x\0&amp", 6));
}

TEST(XmlTreeParse, ProcessingInstructionsWithAnyContent) {
  struct SCase {
    const wchar_t* wszText;
    const char* szDump;  // null: refused
  };
  const SCase aCases[] = {
      {L"<?php echo \"<b>\"; ?><a/>", "a"},
      {L"<?foo?><a/>", "a"},
      {L"<?xml-stylesheet href=\"s.xsl\" type=\"text/xsl\"?><a/>", "a"},
      {L"<?xmlfoo bar?><a/>", "a"},
      {L"<a>x<?pi x?y & < ' = ?>y</a>", "a\"xy\""},
      {L"<a/><?pi\n  multi\n  line\n?>", "a"},
      {L"<?xml version='1.0'?><?pi no pairs here?><a/>", "a"},
      {L"<? foo?><a/>", nullptr},   // no target
      {L"<?foo <a/>", nullptr},     // never ended
      {L"<?foo?<a/>", nullptr},
      // The declaration itself is still name='value' pairs.
      {L"<?xml?><a/>", nullptr},
      {L"<?xml ver?><a/>", nullptr},
      {L"<?XML foo?><a/>", nullptr},
  };
  for (SCase const& c : aCases) {
    SCOPED_TRACE(Esc(c.wszText));
    CVariablesTree tree;
    bool bOk = tree.FromXML(c.wszText);
    if (!c.szDump) {
      EXPECT_FALSE(bOk);
      continue;
    }
    ASSERT_TRUE(bOk) << tree.GetParseError().m_szReason;
    EXPECT_EQ(Dump(tree.GetRoot()), c.szDump);
    EXPECT_TRUE(tree.m_bHeader);
  }
}

TEST(XmlTreeParse, Utf8TextIsReadOnlyWhenWellFormed) {
  struct SCase {
    std::string sText;
    const char* szDump;  // null: refused
    int iOffset;         // where the refusal stands, in characters
  };
  const SCase aCases[] = {
      {"<a>\xc3\xa9\xf4\x8f\xbf\xbf</a>", "a\"\\u{E9}\\u{10FFFF}\"", 0},
      {"\xef\xbb\xbf<a/>", "a", 0},                // a byte order mark is fine
      // but only one, at the start (positions count from after the mark)
      {"\xef\xbb\xbf\xef\xbb\xbf<a/>", nullptr, 0},
      {" \xef\xbb\xbf<a/>", nullptr, 1},
      {"<a>\xc0\xbc" "b/></a>", nullptr, 3},       // an overlong '<' never becomes markup
      {"<a v='\xc0\xa7'/>", nullptr, 6},           // nor an overlong quote
      {"<a>\xe0\x80\xbc" "b/></a>", nullptr, 3},
      {"<a>\xa0\xa0</a>", nullptr, 3},             // stray continuation bytes
      {"<a>\xf9\x80\x80\x80</a>", nullptr, 3},
      {"<a>x\xf8</a>", nullptr, 4},
      {"<a>\xed\xa0\x80</a>", nullptr, 3},        // a surrogate
      {"<a>\xf4\x90\x80\x80</a>", nullptr, 3},   // above U+10FFFF
      {"<a\xff/>", nullptr, 2},
      {"<a/>\xc3", nullptr, 4},                    // cut off at the end
      {"<a>\n\xc3(</a>", nullptr, 4},
  };
  for (SCase const& c : aCases) {
    SCOPED_TRACE(c.sText);
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromXML(L"<old/>"));
    bool bOk = tree.FromUTF8(c.sText.data(), c.sText.size());
    if (!c.szDump) {
      EXPECT_FALSE(bOk);
      EXPECT_EQ(Dump(tree.GetRoot()), "old");
      EXPECT_EQ(tree.GetParseError().m_iOffset, c.iOffset);
      continue;
    }
    ASSERT_TRUE(bOk) << tree.GetParseError().m_szReason;
    EXPECT_EQ(Dump(tree.GetRoot()), c.szDump);
  }
  // Wide text that holds no character (a lone surrogate from a UTF-16 file,
  // a value above U+10FFFF) is refused as well.
  for (uint32_t u : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
    std::wstring ws = L"<a>x";
    ws += static_cast<wchar_t>(u);
    ws += L"</a>";
    CVariablesTree tree;
    EXPECT_FALSE(tree.FromXML(ws.c_str())) << u;
    EXPECT_EQ(tree.GetParseError().m_iOffset, 4) << u;
  }
}

// ---- Namespaces and structure -----------------------------------------------------

TEST(XmlTreeNamespaces, ResolutionThroughAncestors) {
  CVariablesTree tree;
  ASSERT_TRUE(tree.FromXML(
      L"<p:a xmlns:p='u' xmlns='d'><p:b/><c/><q:e/><f xmlns=''/><p:g xmlns:p='w'/></p:a>"));
  CVariablesSubTree* pRoot = tree.GetRoot();
  std::wstring wsLocal, wsURI;
  struct SCase {
    int iChild;
    bool bFound;
    const wchar_t* wszLocal;
    const wchar_t* wszURI;
  };
  const SCase aCases[] = {
      {0, true, L"b", L"u"}, {1, true, L"c", L"d"}, {2, false, L"e", L""},
      {3, true, L"f", L""},  {4, true, L"g", L"w"},
  };
  for (SCase const& c : aCases) {
    EXPECT_EQ(pRoot->m_vChildren[c.iChild]->GetNameAndURI(wsLocal, wsURI), c.bFound) << c.iChild;
    EXPECT_EQ(wsLocal, c.wszLocal);
    EXPECT_EQ(wsURI, c.wszURI);
  }
  EXPECT_TRUE(pRoot->GetNameAndURI(wsLocal, wsURI));
  EXPECT_EQ(wsLocal, L"a");
  EXPECT_EQ(wsURI, L"u");
}

TEST(XmlTreeNamespaces, DeclarationStandsOnceOnTheRoot) {
  CVariablesTree tree;
  CVariablesSubTree* pRoot = tree.AppendNode(L"vrx:Message", L"urn:x", nullptr);
  CVariablesSubTree* pChild = tree.AppendNode(L"vrx:Text", L"urn:x", pRoot);
  CVariablesSubTree* pOther = tree.AppendNode(L"o:Other", L"urn:o", pRoot);
  CVariablesSubTree* pRedeclared = tree.AppendNode(L"vrx:In", L"urn:y", pOther);
  CVariablesSubTree* pNoURI = tree.AppendNode(L"n:None", nullptr, pRoot);
  CVariablesSubTree* pEmpty = tree.AppendNode(L"Plain", L"", pRoot);
  EXPECT_EQ(Dump(pRoot),
            "vrx:Message(xmlns:vrx=urn:x)[vrx:Text,o:Other(xmlns:o=urn:o)[vrx:In(xmlns:vrx=urn:y)],"
            "n:None,Plain]");
  (void)pChild;
  (void)pRedeclared;
  (void)pNoURI;
  (void)pEmpty;
  // A default namespace is declared with "xmlns".
  CVariablesSubTree* pDefault = tree.AppendNode(L"Root", L"urn:d", nullptr);
  EXPECT_EQ(Dump(pDefault), "Root(xmlns=urn:d)");
}

TEST(XmlTreeStructure, PositionsSiblingsAndSearch) {
  CVariablesTree tree;
  ASSERT_TRUE(tree.FromXML(L"<r><a/><b/><a/><c/><a/></r>"));
  CVariablesSubTree* pRoot = tree.GetRoot();
  EXPECT_EQ(pRoot->GetNextSibling(), nullptr);
  for (size_t i = 0; i < pRoot->m_vChildren.size(); ++i) {
    EXPECT_EQ(pRoot->m_vChildren[i]->m_iPosition, static_cast<int>(i));
    EXPECT_EQ(pRoot->m_vChildren[i]->m_pParent, pRoot);
    EXPECT_EQ(pRoot->m_vChildren[i]->m_pTree, &tree);
  }
  EXPECT_EQ(pRoot->m_vChildren[4]->GetNextSibling(), nullptr);
  EXPECT_EQ(pRoot->m_vChildren[1]->GetNextSibling(), pRoot->m_vChildren[2]);

  CVariablesSubTreesVector const& v = pRoot->m_vChildren;
  EXPECT_EQ(v.FindSubTreeEx(L"a", 0, 5), 0);
  EXPECT_EQ(v.FindSubTreeEx(L"a", 1, 5), 2);
  EXPECT_EQ(v.FindSubTreeEx(L"a", 3, 4), 0);  // wraps to the start
  EXPECT_EQ(v.FindSubTreeEx(L"c", 4, 5), 3);
  EXPECT_EQ(v.FindSubTreeEx(L"z", 2, 5), -1);
  EXPECT_EQ(v.FindSubTreeEx(L"a", 5, 5), 0);

  EXPECT_EQ(pRoot->RemoveChildrenByName(L"a"), 3);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(Dump(pRoot), "r[b,c]");
  EXPECT_EQ(v[1]->m_iPosition, 1);
  EXPECT_EQ(v[0]->GetNextSibling(), v[1]);
}

TEST(XmlTreeStructure, AppendNodeAndCloneReplaceOrExtend) {
  CVariablesTree tree;
  CVariablesSubTree* pRoot = tree.AppendNode(L"r", nullptr, nullptr);
  CVariablesSubTree* pA = tree.AppendNode(L"a", nullptr, pRoot);
  pA->m_mapAttributes[L"k"] = L"v";
  pA->m_wsText = L"t";
  tree.AppendNode(L"b", nullptr, pA);
  // A copy of an element below itself: complete before it joins.
  CVariablesSubTree* pCopy = tree.AppendClone(pRoot, pA);
  EXPECT_EQ(Dump(pRoot), "r[a(k=v)[b,r[a(k=v)[b]\"t\"]]\"t\"]");
  EXPECT_EQ(pCopy->m_pParent, pA);
  EXPECT_EQ(pCopy->m_iPosition, 1);
  EXPECT_EQ(pCopy->m_vChildren[0]->m_pParent, pCopy);
  EXPECT_EQ(pCopy->m_vChildren[0]->m_vChildren[0]->m_pTree, &tree);

  // A clone with a null parent becomes the root, even when the source lies
  // inside the old root.
  CVariablesSubTree* pNewRoot = tree.AppendClone(pA->m_vChildren[0], nullptr);
  EXPECT_EQ(tree.GetRoot(), pNewRoot);
  EXPECT_EQ(Dump(pNewRoot), "b");
  EXPECT_EQ(pNewRoot->m_pParent, nullptr);

  CVariablesTree other;
  CVariablesSubTree* pOtherRoot = other.AppendNode(L"o", nullptr, nullptr);
  CVariablesSubTree* pMoved = other.AppendClone(pNewRoot, pOtherRoot);
  EXPECT_EQ(pMoved->m_pTree, &other);
  EXPECT_EQ(tree.AppendClone(nullptr, nullptr), nullptr);
  EXPECT_EQ(tree.GetRoot(), pNewRoot);
}

TEST(XmlTreeStructure, TreesOfAnyDepthBuiltByCode) {
  // Far deeper than any stack could recurse through: copy, write, merge and
  // destroy must all work without recursion.
  const int iDepth = 100000;
  CVariablesTree tree;
  CVariablesSubTree* p = tree.AppendNode(L"d", nullptr, nullptr);
  for (int i = 1; i < iDepth; ++i) p = tree.AppendNode(L"d", nullptr, p);
  p->m_wsText = L"leaf";
  {
    CVariablesTree copy;
    copy.AppendClone(tree.GetRoot(), nullptr);
    std::wstring ws;
    ASSERT_TRUE(copy.ToXML(ws));
    EXPECT_EQ(ws.size(), copy.ToXMLLength());
    EXPECT_EQ(ws.size(), static_cast<size_t>(iDepth) * 7 + 4);
    CVariablesTree merged;
    merged.AppendNode(L"d", nullptr, nullptr)->MergeWith(copy.GetRoot());
    std::wstring ws2;
    ASSERT_TRUE(merged.ToXML(ws2));
    EXPECT_EQ(ws, ws2);
  }
  // Destroyed here, deep as it is.
}

TEST(XmlTreeStructure, ReplaceNullsWithSpaces) {
  std::wstring ws(L"a\0b\0\0", 5);
  CVariablesTree::ReplaceNullsWithSpaces(ws);
  EXPECT_EQ(ws, L"a b  ");
}

TEST(XmlTreeStructure, AttributeParseStopsAndResumes) {
  CNodeAttributesMap map;
  const wchar_t* p = L" a='1' b = \"2\" />rest";
  EXPECT_TRUE(map.Parse(&p, L'\0'));
  EXPECT_EQ(std::wstring(p), L"/>rest");
  EXPECT_EQ(map.size(), 2u);
  const wchar_t* q = L" version='1.0'?>";
  EXPECT_TRUE(map.Parse(&q, L'?'));
  EXPECT_EQ(*q, L'?');
  const wchar_t* r = L" c='3' lone";
  EXPECT_FALSE(map.Parse(&r, L'\0'));
  EXPECT_EQ(map[L"c"], L"3");  // what was read before the fault stays
  const wchar_t* s = L" a='changed'>";
  EXPECT_TRUE(map.Parse(&s, L'\0'));
  EXPECT_EQ(map[L"a"], L"1");
}

// ---- Files -----------------------------------------------------------------------

// Characters 0 between elements read as spaces.
const char g_acZeros[] = "<a k='\xc3\xa9'>\0<b/>\0\xe2\x82\xac</a>\0";

TEST(XmlTreeFile, EncodingsAndZeros) {
  vrxtest::TempDir dir;
  struct SCase {
    const char* szName;
    std::string sBytes;
  };
  const std::string sUTF8 = "<a k=\"\xc3\xa9\">\xe2\x82\xac</a>";
  auto UTF16 = [](std::wstring const& ws, bool bBigEndian) {
    std::string s;
    for (wchar_t c : ws) {
      char hi = static_cast<char>((c >> 8) & 0xFF), lo = static_cast<char>(c & 0xFF);
      s += bBigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return s;
  };
  const std::wstring wsText = L"<a k=\"\u00e9\">\u20ac</a>";
  const SCase aCases[] = {
      {"utf8.xml", sUTF8},
      {"utf8bom.xml", "\xef\xbb\xbf" + sUTF8},
      {"le.xml", UTF16(wsText, false)},
      {"lebom.xml", "\xff\xfe" + UTF16(wsText, false)},
      {"be.xml", UTF16(wsText, true)},
      {"bebom.xml", "\xfe\xff" + UTF16(wsText, true)},
      {"zeros.xml", std::string(g_acZeros, sizeof(g_acZeros) - 1)},
  };
  for (SCase const& c : aCases) {
    SCOPED_TRACE(c.szName);
    WriteFile(dir.File(c.szName), c.sBytes);
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromFile(Wide(dir.File(c.szName)).c_str())) << tree.GetParseError().m_szReason;
    EXPECT_EQ(tree.GetRoot()->m_mapAttributes[L"k"], L"\u00e9");
    EXPECT_EQ(tree.GetRoot()->m_wsText, L"\u20ac");
  }
}

TEST(XmlTreeFile, FailuresLogPathSizeAndPositionButNeverTheText) {
  vrxtest::TempDir dir;
  vrxtest::CScopedTestLogger logger(IBaseLogger::Status);
  const std::string sBad = "<vrx:Settings>\n<vrx:Password>s3cr3t-pa55</vrx:Pasword>\n</vrx:Settings>";
  WriteFile(dir.File("bad.xml"), sBad);
  CVariablesTree tree;
  ASSERT_TRUE(tree.FromXML(L"<kept/>"));
  EXPECT_FALSE(tree.FromFile(Wide(dir.File("bad.xml")).c_str()));
  EXPECT_EQ(Dump(tree.GetRoot()), "kept");
  const std::vector<std::string> vLines = logger.Lines();
  ASSERT_EQ(vLines.size(), 1u);
  const std::string& sLine = vLines[0];
  EXPECT_EQ(sLine.rfind("2 Invalid XML file \"" + dir.File("bad.xml") + "\"", 0), 0u) << sLine;
  EXPECT_NE(sLine.find(std::to_string(sBad.size()) + " bytes"), std::string::npos) << sLine;
  EXPECT_NE(sLine.find("line 2, column 26"), std::string::npos) << sLine;
  EXPECT_EQ(sLine.find("s3cr3t"), std::string::npos) << sLine;
  EXPECT_EQ(sLine.find("Password"), std::string::npos) << sLine;

  logger.Clear();
  EXPECT_FALSE(tree.FromFile(Wide(dir.File("missing.xml")).c_str()));
  EXPECT_TRUE(logger.HasLine("2 Cannot read XML file \"" + dir.File("missing.xml") + "\""));
}

TEST(XmlTreeFile, FilesNotWellFormedInTheirEncodingAreRefused) {
  vrxtest::TempDir dir;
  vrxtest::CScopedTestLogger logger(IBaseLogger::Status);
  struct SCase {
    const char* szName;
    std::string sBytes;
    const char* szLogged;  // part of the line logged
  };
  const SCase aCases[] = {
      {"overlong.xml", "<a>\xc0\xbc" "b/></a>", "not well-formed UTF-8 at line 1, column 4"},
      {"bom_overlong.xml", "\xef\xbb\xbf<a k='\xc0\xa7'/>",
       "not well-formed UTF-8 at line 1, column 7"},
      {"surrogate8.xml", "<a>\xed\xb0\x80</a>", "not well-formed UTF-8 at line 1, column 4"},
      // UTF-16 with a lone surrogate is no character.
      {"surrogate16.xml", std::string("\xff\xfe<\0a\0>\0\x00\xd8<\0/\0a\0>\0", 18),
       "not well-formed UTF-16 at line 1, column 4"},
  };
  for (SCase const& c : aCases) {
    SCOPED_TRACE(c.szName);
    WriteFile(dir.File(c.szName), c.sBytes);
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromXML(L"<kept/>"));
    logger.Clear();
    EXPECT_FALSE(tree.FromFile(Wide(dir.File(c.szName)).c_str()));
    EXPECT_EQ(Dump(tree.GetRoot()), "kept");
    EXPECT_TRUE(logger.Contains(c.szLogged));
  }
}

// ---- Against expat ---------------------------------------------------------------

// The reference set in tests/data/xml is read by our parser and by expat and
// the canonical dumps are compared. Differences that our tree's own rules
// make, spelled out:
//  - every piece of character data between two tags or processing
//    instructions loses its leading white space, and an element keeps one
//    text, the pieces joined (the dumper applies the same rule to expat's
//    data; the set has no character reference to white space at the start
//    of a piece, which expat cannot tell from literal white space);
//  - comments, CDATA sections and document type declarations are refused by
//    our parser (the refused/ folder), while expat reads them;
//  - both refuse the malformed files of bad/, ours with a position.
TEST(XmlTreeAgainstExpat, ReferenceSetGivesTheSameTree) {
  std::vector<std::string> vFiles;
  for (char const* szFolder : {"/ref", "/refused", "/bad"}) {
    for (std::string const& s : ListXMLFiles(g_sXMLData + szFolder)) vFiles.push_back(s);
  }
  ASSERT_GE(vFiles.size(), 25u);
  std::vector<std::string> vArgs = {"/usr/bin/python3", g_sXMLData + "/expat_dump.py"};
  vArgs.insert(vArgs.end(), vFiles.begin(), vFiles.end());
  std::string sOutput;
  ASSERT_EQ(RunTool(vArgs, &sOutput), 0);

  std::map<std::string, std::string> mapExpat;
  std::string sCurrent;
  for (std::string const& sLine : vrxtest::SplitLines(sOutput)) {
    if (sLine.rfind("== ", 0) == 0) {
      sCurrent = sLine.substr(3);
      mapExpat[sCurrent];
    } else {
      mapExpat[sCurrent] += sLine + "\n";
    }
  }
  ASSERT_EQ(mapExpat.size(), vFiles.size());

  int iCompared = 0;
  for (std::string const& sFile : vFiles) {
    SCOPED_TRACE(sFile);
    std::string const& sExpat = mapExpat[sFile];
    bool bExpatRefused = sExpat.rfind("refused", 0) == 0;
    CVariablesTree tree;
    bool bOurs = tree.FromFile(Wide(sFile).c_str());
    if (sFile.find("/ref/") != std::string::npos) {
      ASSERT_FALSE(bExpatRefused) << sExpat;
      ASSERT_TRUE(bOurs) << tree.GetParseError().m_szReason << " line " << tree.GetParseError().m_iLine;
      std::string sOurs;
      Canonical(tree.GetRoot(), sOurs);
      EXPECT_EQ(sOurs, sExpat);
      ++iCompared;
    } else if (sFile.find("/refused/") != std::string::npos) {
      EXPECT_FALSE(bExpatRefused) << sExpat;
      EXPECT_FALSE(bOurs);
      EXPECT_GE(tree.GetParseError().m_iLine, 1);
    } else {
      EXPECT_TRUE(bExpatRefused) << sExpat;
      EXPECT_FALSE(bOurs);
      // An empty file is refused before parsing (its encoding cannot be
      // told); every other one with the place where parsing stopped.
      if (sFile.find("/empty.xml") == std::string::npos) {
        EXPECT_GE(tree.GetParseError().m_iLine, 1);
        EXPECT_GE(tree.GetParseError().m_iColumn, 1);
      }
    }
  }
  EXPECT_EQ(iCompared, 12);
}

// Generated documents with ill-formed UTF-8, character references of every
// kind, entities, processing instructions with free content and byte order
// marks, read from UTF-8 text and from files, against expat. Every text piece
// starts with a letter and attribute values hold no raw tab or line end, so
// the rules of our tree listed above do not come into play: the verdicts and
// the trees must be the same.
namespace {

std::string RandomReference(std::mt19937& rng) {
  static const unsigned long long s_aullNumbers[] = {
      0,      1,      8,      9,      10,     13,      31,       32,       65,       0x7F,
      0x85,   0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF,  0xE000,   0xFFFD,   0xFFFE,   0xFFFF,
      0x10000, 0x1F600, 0x10FFFF, 0x110000, 0x7FFFFFFF, 0x80000000ULL, 4294967361ULL,
      0xFFFFFFFFULL, 0x100000041ULL, 18446744073709551615ULL};
  static const char* const s_aszMalformed[] = {"&#;",   "&#x;",  "&#-1;", "&#+65;", "&# 65;", "&#65 ;",
                                               "&#xg;", "&#6x;", "&#12",  "&#x41",  "&#1e2;"};
  int iKind = vrxtest::RandomIn(rng, 0, 9);
  if (iKind == 0) return s_aszMalformed[vrxtest::RandomIn(rng, 0, 10)];
  unsigned long long ull = iKind < 5 ? s_aullNumbers[vrxtest::RandomIn(rng, 0, 29)]
                                     : vrxtest::RandomXMLCharacter(rng);
  std::string sZeros(static_cast<size_t>(vrxtest::RandomIn(rng, 0, 1) * vrxtest::RandomIn(rng, 1, 12)), '0');
  char ac[64];
  if (vrxtest::RandomIn(rng, 0, 1)) {
    snprintf(ac, sizeof ac, "&#%s%llu;", sZeros.c_str(), ull);
  } else {
    snprintf(ac, sizeof ac, vrxtest::RandomIn(rng, 0, 1) ? "&#x%s%llX;" : "&#x%s%llx;", sZeros.c_str(), ull);
  }
  return ac;
}

// Up to iPieces pieces of text or attribute value.
std::string RandomContent(std::mt19937& rng, int iPieces) {
  static const char* const s_aszEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
  std::string s;
  for (int i = vrxtest::RandomIn(rng, 0, iPieces); i > 0; --i) {
    int iKind = vrxtest::RandomIn(rng, 0, 19);
    if (iKind < 9) {
      s += vrxtest::Utf8Bytes(vrxtest::RandomXMLCharacter(rng));
    } else if (iKind < 11) {
      s += ' ';
    } else if (iKind < 13) {
      s += s_aszEntities[vrxtest::RandomIn(rng, 0, 4)];
    } else if (iKind < 18) {
      s += RandomReference(rng);
    } else {
      s += vrxtest::RandomIllFormedUtf8(rng);
    }
  }
  return s;
}

std::string RandomDocument(std::mt19937& rng) {
  auto PI = [&rng]() {
    if (vrxtest::RandomIn(rng, 0, 3) != 0) return std::string();
    static const char* const s_aszFree[] = {" a=\"1\"", " & < > '", " x=y", " ?", "  ", "\"", " <b/>"};
    if (vrxtest::RandomIn(rng, 0, 3) == 0) return std::string("<?pi?>");
    std::string s = "<?pi ";
    for (int i = vrxtest::RandomIn(rng, 0, 4); i > 0; --i) {
      s += vrxtest::RandomIn(rng, 0, 3) == 0 ? vrxtest::Utf8Bytes(vrxtest::RandomXMLCharacter(rng))
                                            : std::string(s_aszFree[vrxtest::RandomIn(rng, 0, 6)]);
    }
    if (vrxtest::RandomIn(rng, 0, 9) == 0) s += vrxtest::RandomIllFormedUtf8(rng);
    return s + "?>";
  };
  std::string s = vrxtest::RandomIn(rng, 0, 7) == 0 ? "\xEF\xBB\xBF" : "";
  s += PI();
  s += "<r a=\"" + RandomContent(rng, 3) + "\"><c b='" + RandomContent(rng, 3) + "'>t" +
       RandomContent(rng, 4) + "</c>" + PI() + "t" + RandomContent(rng, 3) + "</r>";
  return s;
}

}  // namespace

TEST(XmlTreeAgainstExpat, GeneratedEncodingsAndReferencesGiveTheSameTree) {
  std::vector<std::string> vDocs = {
      "<a>\xc0\xbc" "b/></a>",  "<a>\xa0\xa0</a>",         "<a>\xf9\x80\x80\x80</a>",
      "<a>a\xf8</a>",           "<a>&#x110000;</a>",       "<a>&#xD800;</a>",
      "<a>&#0;</a>",            "<a>&#-1;</a>",            "<a>&#4294967361;</a>",
      "\xef\xbb\xbf<a/>",       "<?php echo 1; ?><a/>",    "<a>t&#x10FFFF;\xf4\x8f\xbf\xbf</a>",
      "<a v='\xc0\xa7'/>",      "<a>t&#1114111;&#xd7ff;</a>"};
  std::mt19937 rng(73519);
  while (vDocs.size() < 3000) vDocs.push_back(RandomDocument(rng));

  vrxtest::TempDir dir;
  std::vector<std::string> vArgs = {"/usr/bin/python3", g_sXMLData + "/expat_dump.py"};
  for (size_t i = 0; i < vDocs.size(); ++i) {
    std::string sFile = dir.File("doc" + std::to_string(i) + ".xml");
    ASSERT_TRUE(WriteFile(sFile, vDocs[i]));
    vArgs.push_back(sFile);
  }
  std::string sOutput;
  ASSERT_EQ(RunTool(vArgs, &sOutput), 0);
  std::vector<std::string> vExpat(vDocs.size());
  int iDoc = -1;
  for (std::string const& sLine : vrxtest::SplitLines(sOutput)) {
    if (sLine.rfind("== ", 0) == 0) {
      ++iDoc;
    } else if (iDoc >= 0 && iDoc < static_cast<int>(vDocs.size())) {
      vExpat[static_cast<size_t>(iDoc)] += sLine + "\n";
    }
  }
  ASSERT_EQ(iDoc + 1, static_cast<int>(vDocs.size()));

  int aiVerdicts[2] = {0, 0};
  for (size_t i = 0; i < vDocs.size(); ++i) {
    std::string const& sDoc = vDocs[i];
    SCOPED_TRACE(Esc(std::wstring(reinterpret_cast<unsigned char const*>(sDoc.data()),
                                  reinterpret_cast<unsigned char const*>(sDoc.data()) + sDoc.size())));
    bool bExpatRefused = vExpat[i].rfind("refused", 0) == 0;
    CVariablesTree tree;
    bool bOurs = tree.FromUTF8(sDoc.data(), sDoc.size());
    ASSERT_EQ(bOurs, !bExpatRefused) << vExpat[i] << tree.GetParseError().m_szReason;
    ++aiVerdicts[bOurs];
    CVariablesTree fromFile;
    EXPECT_EQ(fromFile.FromFile(Wide(dir.File("doc" + std::to_string(i) + ".xml")).c_str()), bOurs);
    if (!bOurs) continue;
    std::string sOurs, sOursFromFile;
    Canonical(tree.GetRoot(), sOurs);
    Canonical(fromFile.GetRoot(), sOursFromFile);
    EXPECT_EQ(sOurs, vExpat[i]);
    EXPECT_EQ(sOursFromFile, sOurs);
  }
  // Both kinds of verdict were reached often.
  EXPECT_GT(aiVerdicts[0], 500);
  EXPECT_GT(aiVerdicts[1], 500);
}

// Writing trees back as compact XML, escaping, XML files and merging, with
// xmllint as the independent judge of what the writer produces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include <random>
#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "core/XmlTree.h"
#include "core/XmlWriter.h"
#include "support/core/utf8_test_support.h"
#include "support/core/xml_expat_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::Narrow;
using vrxtest::ReadFile;
using vrxtest::Wide;
using vrxtest::WriteFile;

std::vector<std::string> FolderEntries(std::string const& sFolder) {
  std::vector<std::string> v;
  if (DIR* pDir = opendir(sFolder.c_str())) {
    while (dirent* p = readdir(pDir)) {
      std::string s = p->d_name;
      if (s != "." && s != "..") v.push_back(s);
    }
    closedir(pDir);
  }
  return v;
}

// xmllint's verdict on a file: 0 when well-formed (namespaces included).
int XmlLint(std::string const& sPath) { return vrxtest::RunTool({"/usr/bin/xmllint", "--noout", sPath}); }

std::wstring ToXML(CVariablesTree const& tree) {
  std::wstring ws;
  EXPECT_TRUE(tree.ToXML(ws));
  EXPECT_EQ(ws.size(), tree.ToXMLLength());
  return ws;
}

std::wstring Rewrite(std::wstring const& wsText) {
  CVariablesTree tree;
  EXPECT_TRUE(tree.FromXML(wsText.c_str())) << Narrow(wsText);
  return ToXML(tree);
}

}  // namespace

// ---- Text form ------------------------------------------------------------------

TEST(XmlWriterText, EmptyTreeWritesNothing) {
  CVariablesTree tree;
  std::wstring ws = L"untouched";
  EXPECT_FALSE(tree.ToXML(ws));
  EXPECT_EQ(ws, L"untouched");
  EXPECT_EQ(tree.ToXMLLength(), 0u);
}

TEST(XmlWriterText, ElementsAttributesAndText) {
  struct SCase {
    const wchar_t* wszIn;
    const wchar_t* wszOut;
  };
  const SCase aCases[] = {
      {L"<a/>", L"<a/>"},
      {L"<a>x</a>", L"<a>x</a>"},
      {L"<a>x<b/></a>", L"<a><b/>x</a>"},  // the text comes after the children
      {L"<a>x<b/>y</a>", L"<a><b/>xy</a>"},
      {L"<e b='1' a='2'/>", L"<e a=\"2\" b=\"1\"/>"},
      {L"<e b='1' B='2' a='3' A='4'/>", L"<e A=\"4\" B=\"2\" a=\"3\" b=\"1\"/>"},
      {L"<e ab='1' a='2' a.b='3'/>", L"<e a=\"2\" a.b=\"3\" ab=\"1\"/>"},
      {L"<a>a &amp; b &lt; c</a>", L"<a>a &amp; b &lt; c</a>"},
      {L"<a>&null;</a>", L"<a>&null;</a>"},
      {L"<a v='&quot;&apos;&lt;&gt;&amp;'>\"'&gt;</a>",
       L"<a v=\"&quot;&apos;&lt;&gt;&amp;\">&quot;&apos;&gt;</a>"},
      {L"<a>   </a>", L"<a/>"},  // white space only reads back as no text
      {L"<a>\n  <b>  x</b>\n</a>", L"<a><b>x</b></a>"},
      // Raw tab and line ends in a value read as spaces, raw CR LF and CR in
      // text as LF; as references they stay what they name.
      {L"<a v=' \t\r\n x \n'/>", L"<a v=\"    x  \"/>"},
      {L"<a>x\ty\r\nz\r</a>", L"<a>x\ty\nz\n</a>"},
      {L"<a v='&#9;&#10;&#13;'>x&#9;&#10;&#13;</a>", L"<a v=\"&#9;&#10;&#13;\">x\t\n&#13;</a>"},
      {L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>",
       L"<?xml version='1.0' encoding='UTF-8'?><a/>"},
      {L"<p:a xmlns:p='u'><p:b p:c='1'>t</p:b></p:a>",
       L"<p:a xmlns:p=\"u\"><p:b p:c=\"1\">t</p:b></p:a>"},
      {L"<a>\u00e9\U0001F600\x01</a>", L"<a>\u00e9\U0001F600\x01</a>"},
  };
  for (SCase const& c : aCases) {
    SCOPED_TRACE(Narrow(c.wszIn));
    std::wstring wsOnce = Rewrite(c.wszIn);
    EXPECT_EQ(wsOnce, c.wszOut);
    EXPECT_EQ(Rewrite(wsOnce), wsOnce);  // written, read back, written again
  }
}

TEST(XmlWriterText, BuiltTreesWithoutDeclaration) {
  CVariablesTree tree;
  CVariablesSubTree* pRoot = tree.AppendNode(L"a", nullptr, nullptr);
  EXPECT_EQ(ToXML(tree), L"<a/>");
  pRoot->m_wsText = L"x";
  EXPECT_EQ(ToXML(tree), L"<a>x</a>");
  tree.AppendNode(L"b", nullptr, pRoot);
  EXPECT_EQ(ToXML(tree), L"<a><b/>x</a>");
  tree.m_bHeader = true;
  EXPECT_EQ(ToXML(tree), L"<?xml version='1.0' encoding='UTF-8'?><a><b/>x</a>");
  pRoot->m_mapAttributes[L"k"] = std::wstring(L"\0<", 2);
  EXPECT_EQ(ToXML(tree), L"<?xml version='1.0' encoding='UTF-8'?><a k=\"&null;&lt;\"><b/>x</a>");
}

TEST(XmlWriterText, AttributeTextsAndLengths) {
  CNodeAttributesMap map;
  map[L"xmlns"] = L"d";
  map[L"xmlns:vrx"] = L"u";
  map[L"xmlns:"] = L"odd";  // exactly 6 characters: not a declaration
  map[L"vrx:Port"] = L"80&";
  std::wstring wsAll, wsNoNS;
  map.ToTagAttributes(wsAll);
  map.ToTagAttributesNoNS(wsNoNS);
  EXPECT_EQ(wsAll, L" vrx:Port=\"80&amp;\" xmlns=\"d\" xmlns:=\"odd\" xmlns:vrx=\"u\"");
  EXPECT_EQ(wsNoNS, L" vrx:Port=\"80&amp;\" xmlns:=\"odd\"");
  EXPECT_EQ(map.ToTagAttributesLength(), wsAll.size());
}

TEST(XmlWriterText, Escaping) {
  std::wstring ws(L"a\0\"&'<>b\u00e9", 9);
  EXPECT_TRUE(SEscapeXMLText::HasSpecialCharsToReplace(ws.data(), ws.size()));
  EXPECT_EQ(SEscapeXMLText::GetEscapedLength(ws.data(), ws.size()), 2u + 6 + 6 + 5 + 6 + 4 + 4 + 1);
  mu::EscapeXML(ws);
  EXPECT_EQ(ws, L"a&null;&quot;&amp;&apos;&lt;&gt;b\u00e9");
  std::wstring wsPlain = L"plain \t\n text";
  EXPECT_FALSE(SEscapeXMLText::HasSpecialCharsToReplace(wsPlain.data(), wsPlain.size()));
  mu::EscapeXML(wsPlain);
  EXPECT_EQ(wsPlain, L"plain \t\n text");

  std::string s("x<\xc3\xa9&\0y", 7);
  mu::EscapeXML(s);
  EXPECT_EQ(s, "x&lt;\xc3\xa9&amp;&null;y");
  std::string sPlain = "caf\xc3\xa9";
  mu::EscapeXML(sPlain);
  EXPECT_EQ(sPlain, "caf\xc3\xa9");

  // Unescaping reads each escape back as its character.
  std::wstring wsBack;
  EXPECT_TRUE(SUnEscapeXMLText::ReplaceAllSubstringsWithChar(ws.data(), ws.size(), wsBack,
                                                             EXMLRawText::eKept));
  EXPECT_EQ(wsBack, std::wstring(L"a\0\"&'<>b\u00e9", 9));
}

// ---- Against xmllint -------------------------------------------------------------

TEST(XmlWriterLint, WrittenDocumentsAreWellFormed) {
  vrxtest::TempDir dir;
  // Every character XML can carry, in names, values and text; the character
  // 0 ("&null;") and other control characters have no XML form and are left
  // out.
  CVariablesTree tree;
  CVariablesSubTree* pRoot = tree.AppendNode(L"vrx:Message", L"http://www.velmarix.com/VRX", nullptr);
  pRoot->m_mapAttributes[L"vrx:Quotes"] = L"\"double\" 'single' <a> & b";
  pRoot->m_mapAttributes[L"Spaces"] = L"  tab\tline\nend  ";
  CVariablesSubTree* pText = tree.AppendNode(L"vrx:Text", L"http://www.velmarix.com/VRX", pRoot);
  pText->m_wsText = L"</vrx:Text> & &amp; <![CDATA[ ]]> \u00e9\u20ac\U0001F600 \"'";
  CVariablesSubTree* pOther = tree.AppendNode(L"o:List", L"urn:other", pRoot);
  for (int i = 0; i < 3; ++i) {
    CVariablesSubTree* pItem = tree.AppendNode(L"o:Item", L"urn:other", pOther);
    pItem->m_mapAttributes[L"o:n"] = std::to_wstring(i);
    pItem->m_wsText = L"v" + std::to_wstring(i);
  }
  tree.AppendNode(L"Empty", nullptr, pRoot);
  for (bool bHeader : {false, true}) {
    tree.m_bHeader = bHeader;
    std::string sPath = dir.File(bHeader ? "with_header.xml" : "plain.xml");
    ASSERT_TRUE(tree.ToFile(Wide(sPath).c_str()));
    EXPECT_EQ(XmlLint(sPath), 0) << ReadFile(sPath);
  }
  // Our reference set, rewritten by our writer, stays well-formed.
  std::string sRef = std::string(VRX_TEST_DATA_DIR) + "/xml/ref";
  int iFiles = 0;
  for (std::string const& sName : FolderEntries(sRef)) {
    CVariablesTree ref;
    ASSERT_TRUE(ref.FromFile(Wide(sRef + "/" + sName).c_str())) << sName;
    std::string sOut = dir.File("rewritten_" + sName);
    ASSERT_TRUE(ref.ToFile(Wide(sOut).c_str()));
    EXPECT_EQ(XmlLint(sOut), 0) << sName << ": " << ReadFile(sOut);
    ++iFiles;
  }
  EXPECT_GE(iFiles, 10);
  // And xmllint does refuse what is not well-formed.
  WriteFile(dir.File("broken.xml"), "<a><b></a>");
  EXPECT_NE(XmlLint(dir.File("broken.xml")), 0);
}

// ---- Against expat ----------------------------------------------------------------

TEST(XmlWriterAgainstExpat, WrittenValuesReadBackIdentical) {
  // Documents built the way records build theirs, written as UTF-8 text and
  // as files; expat must read every attribute value and text exactly as it
  // was set, and xmllint must find every file well-formed.
  std::mt19937 rng(9051);
  vrxtest::TempDir dir;
  std::vector<CEasyXML> vDocs(300);
  std::vector<std::string> vFiles;
  std::string sExpected;
  for (size_t i = 0; i < vDocs.size(); ++i) {
    CEasyXMLNode xnRoot = vDocs[i].AddRoot(L"vrx:Doc", L"http://www.velmarix.com/VRX");
    std::vector<CEasyXMLNode> vNodes = {xnRoot};
    for (int k = vrxtest::RandomIn(rng, 0, 6); k > 0; --k) {
      CEasyXMLNode xnParent = vNodes[static_cast<size_t>(vrxtest::RandomIn(rng, 0, static_cast<int>(vNodes.size()) - 1))];
      vNodes.push_back(xnParent.AppendChild(L"vrx:Item", L"http://www.velmarix.com/VRX"));
    }
    for (CEasyXMLNode& xn : vNodes) {
      for (int k = vrxtest::RandomIn(rng, 0, 3); k > 0; --k) {
        std::wstring wsName = L"vrx:v" + std::to_wstring(vrxtest::RandomIn(rng, 0, 4));
        xn.SetAttributeValue(wsName.c_str(), L"http://www.velmarix.com/VRX",
                             vrxtest::RandomXMLValue(rng).c_str());
      }
      xn.SetTextValue(vrxtest::RandomXMLValue(rng));
    }
    std::string sText;
    ASSERT_TRUE(vDocs[i].GetXML(sText));
    vFiles.push_back(dir.File("text" + std::to_string(i) + ".xml"));
    ASSERT_TRUE(WriteFile(vFiles.back(), sText));
    vFiles.push_back(dir.File("saved" + std::to_string(i) + ".xml"));
    ASSERT_TRUE(vDocs[i].SaveToFile(Wide(vFiles.back()).c_str()));

    std::string sDump;
    vrxtest::DumpForExpat(xnRoot.GetSubTree(), false, sDump);
    sExpected += sDump + sDump;

    // Our own reader gives the same values back, with its rule for text.
    CEasyXML back;
    ASSERT_TRUE(back.LoadFromText(sText.data(), static_cast<int>(sText.size())).IsValid()) << sText;
    std::string sOurs, sWritten;
    vrxtest::DumpForExpat(back.GetRoot().GetSubTree(), false, sOurs);
    vrxtest::DumpForExpat(xnRoot.GetSubTree(), true, sWritten);
    EXPECT_EQ(sOurs, sWritten) << sText;
  }

  std::vector<std::string> vGot = vrxtest::SplitLines(vrxtest::ExpatDump(vFiles));
  std::vector<std::string> vWant = vrxtest::SplitLines(sExpected);
  ASSERT_EQ(vGot.size(), vWant.size());
  for (size_t i = 0; i < vGot.size(); ++i) ASSERT_EQ(vGot[i], vWant[i]) << "line " << i;

  std::vector<std::string> vLint = {"/usr/bin/xmllint", "--noout"};
  vLint.insert(vLint.end(), vFiles.begin(), vFiles.end());
  EXPECT_EQ(vrxtest::RunTool(vLint), 0);
}

TEST(XmlWriterText, CharactersUtf8CannotCarryAsIs) {
  // U+10FFFF is written; a lone surrogate, which no UTF-8 reader accepts,
  // becomes U+FFFD rather than breaking the whole document.
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"a", nullptr);
  xnRoot.SetAttributeValue(L"v", nullptr, std::wstring{L'x', wchar_t(0x10FFFF), wchar_t(0xD800)}.c_str());
  xnRoot.SetTextValue(std::wstring{wchar_t(0xDFFF), wchar_t(0x10FFFF)});
  std::string s;
  ASSERT_TRUE(xml.GetXML(s));
  EXPECT_EQ(s, "<a v=\"x\xF4\x8F\xBF\xBF\xEF\xBF\xBD\">\xEF\xBF\xBD\xF4\x8F\xBF\xBF</a>");
  CEasyXML back;
  ASSERT_TRUE(back.LoadFromText(s.data(), static_cast<int>(s.size())).IsValid());
  std::wstring ws;
  EXPECT_TRUE(back.GetRoot().GetAttributeValue(L"v", ws));
  EXPECT_EQ(ws, (std::wstring{L'x', wchar_t(0x10FFFF), wchar_t(0xFFFD)}));
}

// ---- Files -----------------------------------------------------------------------

TEST(XmlWriterFile, ByteOrderMarkAndNoLineEnd) {
  vrxtest::TempDir dir;
  CVariablesTree tree;
  ASSERT_TRUE(tree.FromXML(L"<a k='\u00e9'>\u20ac</a>"));
  ASSERT_TRUE(tree.ToFile(Wide(dir.File("x.xml")).c_str()));
  EXPECT_EQ(ReadFile(dir.File("x.xml")), "\xef\xbb\xbf<a k=\"\xc3\xa9\">\xe2\x82\xac</a>");
  CVariablesTree back;
  ASSERT_TRUE(back.FromFile(Wide(dir.File("x.xml")).c_str()));
  EXPECT_EQ(ToXML(back), ToXML(tree));
}

TEST(XmlWriterFile, EmptyTreeTouchesNoFile) {
  vrxtest::TempDir dir;
  CVariablesTree tree;
  EXPECT_FALSE(tree.ToFile(Wide(dir.File("x.xml")).c_str()));
  EXPECT_TRUE(FolderEntries(dir.Path()).empty());
  WriteFile(dir.File("old.xml"), "<old/>");
  EXPECT_FALSE(tree.ToFile(Wide(dir.File("old.xml")).c_str()));
  EXPECT_EQ(ReadFile(dir.File("old.xml")), "<old/>");
}

TEST(XmlWriterFile, ReplacesAtomicallyAndLeavesNoTemporaryFile) {
  vrxtest::TempDir dir;
  std::string sPath = dir.File("settings.xml");
  WriteFile(sPath, std::string(10000, 'x'));
  chmod(sPath.c_str(), 0640);
  struct stat stBefore;
  ASSERT_EQ(stat(sPath.c_str(), &stBefore), 0);
  CVariablesTree tree;
  ASSERT_TRUE(tree.FromXML(L"<new/>"));
  ASSERT_TRUE(tree.ToFile(Wide(sPath).c_str()));
  EXPECT_EQ(ReadFile(sPath), "\xef\xbb\xbf<new/>");
  struct stat stAfter;
  ASSERT_EQ(stat(sPath.c_str(), &stAfter), 0);
  EXPECT_NE(stAfter.st_ino, stBefore.st_ino);  // a new file took the name
  EXPECT_EQ(stAfter.st_mode & 07777, 0640u);   // with the old permissions
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"settings.xml"});

  // A new file is private to the unit.
  ASSERT_TRUE(tree.ToFile(Wide(dir.File("fresh.xml")).c_str()));
  struct stat stFresh;
  ASSERT_EQ(stat(dir.File("fresh.xml").c_str(), &stFresh), 0);
  EXPECT_EQ(stFresh.st_mode & 07777, 0600u);
}

TEST(XmlWriterFile, FailureLeavesTheOldFileWhole) {
  vrxtest::TempDir dir;
  CVariablesTree tree;
  ASSERT_TRUE(tree.FromXML(L"<new/>"));
  // The target is a folder that cannot be replaced: the write fails and
  // nothing is left behind.
  ASSERT_EQ(mkdir(dir.File("busy").c_str(), 0700), 0);
  WriteFile(dir.File("busy/inside"), "keep");
  EXPECT_FALSE(tree.ToFile(Wide(dir.File("busy")).c_str()));
  EXPECT_EQ(ReadFile(dir.File("busy/inside")), "keep");
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"busy"});
  // A missing folder fails without creating anything.
  EXPECT_FALSE(tree.ToFile(Wide(dir.File("missing/x.xml")).c_str()));
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"busy"});
}

// ---- Merging ---------------------------------------------------------------------

namespace {
std::wstring Merge(const wchar_t* wszTarget, const wchar_t* wszUpdate) {
  CVariablesTree target, update;
  EXPECT_TRUE(target.FromXML(wszTarget));
  EXPECT_TRUE(update.FromXML(wszUpdate));
  target.GetRoot()->MergeWith(update.GetRoot());
  return ToXML(target);
}
}  // namespace

TEST(XmlWriterMerge, Cases) {
  struct SCase {
    const wchar_t* wszTarget;
    const wchar_t* wszUpdate;
    const wchar_t* wszResult;
  };
  const SCase aCases[] = {
      // Same-named elements pair in order; extra ones wrap around.
      {L"<a><x k='9' m='0'/></a>", L"<a><x k='1'/><x k='2'/></a>", L"<a><x k=\"2\" m=\"0\"/></a>"},
      {L"<a/>", L"<a><x k='1'/><x k='2'/></a>", L"<a><x k=\"1\"/><x k=\"2\"/></a>"},
      {L"<a><x k='1'/><y/><x k='2'/></a>", L"<a><x k='A'/><x k='B'/></a>",
       L"<a><x k=\"A\"/><y/><x k=\"B\"/></a>"},
      // The search goes on after the previous match, then wraps.
      {L"<a><x i='1'/><y i='1'/><x i='2'/></a>", L"<a><y j='1'/><x j='1'/></a>",
       L"<a><x i=\"1\"/><y i=\"1\" j=\"1\"/><x i=\"2\" j=\"1\"/></a>"},
      // A list replaced as a whole; the option does not stay.
      {L"<a><x/><x/><x/><z/></a>", L"<a __merge_options='erase_children'><x k='1'/></a>",
       L"<a><x k=\"1\"/></a>"},
      // The option on the target itself works the same way.
      {L"<a __merge_options='erase_children'><x/><x/></a>", L"<a><y/></a>", L"<a><y/></a>"},
      {L"<a __merge_options='keep'><x/></a>", L"<a/>", L"<a><x/></a>"},
      // Text: replaced, even by an empty one.
      {L"<a>old<b>keep</b></a>", L"<a><c>new</c></a>", L"<a><b>keep</b><c>new</c></a>"},
      // Attributes: added or replaced, never removed; deep elements merge too.
      {L"<a p='1'><b><c q='1'>t</c></b></a>", L"<a p='2' r='3'><b><c s='4'/><d/></b></a>",
       L"<a p=\"2\" r=\"3\"><b><c q=\"1\" s=\"4\"/><d/></b></a>"},
  };
  for (SCase const& c : aCases) {
    SCOPED_TRACE(Narrow(c.wszTarget) + " <- " + Narrow(c.wszUpdate));
    EXPECT_EQ(Merge(c.wszTarget, c.wszUpdate), c.wszResult);
  }
}

TEST(XmlWriterMerge, WithItselfAndItsRelatives) {
  CVariablesTree tree;
  ASSERT_TRUE(tree.FromXML(L"<a k='1'><b __merge_options='erase_children'><c/></b>t</a>"));
  CVariablesSubTree* pRoot = tree.GetRoot();
  CVariablesSubTree* pB = pRoot->m_vChildren[0];
  // The update is below the target, and its merge erases the target's
  // children (itself among them): the merge works from a copy.
  pRoot->MergeWith(pB);
  EXPECT_EQ(ToXML(tree), L"<a k=\"1\"><c/></a>");
  pRoot = tree.GetRoot();
  pRoot->MergeWith(pRoot);
  EXPECT_EQ(ToXML(tree), L"<a k=\"1\"><c/></a>");
  pRoot->m_vChildren[0]->MergeWith(pRoot);  // the update above the target
  EXPECT_EQ(ToXML(tree), L"<a k=\"1\"><c k=\"1\"><c/></c></a>");
  pRoot->MergeWith(nullptr);
  EXPECT_EQ(ToXML(tree), L"<a k=\"1\"><c k=\"1\"><c/></c></a>");
}

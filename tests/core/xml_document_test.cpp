// Documents, element handles, typed values and the record convention
// (IXMLAble with one SyncXML routine for both directions).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Namespace URI used by most tests here. Names carry their prefix in the text itself, so this URI
// only matters where an element is created or looked up by URI.
const wchar_t* const g_wszNS = mu::g_wszSystemNamespaceURI;

using vrxtest::Wide;

// Serialises the whole document. A failure is recorded without stopping the test, and the caller
// then gets an empty string to compare, so call this only on documents that have a root.
std::wstring Text(CEasyXML const& xml) {
  std::wstring ws;
  EXPECT_TRUE(xml.GetXML(ws));
  return ws;
}

// Walks the direct children from the first one until GetNextSibling returns an invalid handle,
// which ends the loop. A childless element gives an empty vector.
std::vector<std::wstring> ChildNames(CEasyXMLNode xn) {
  std::vector<std::wstring> v;
  std::wstring ws;
  for (CEasyXMLNode c = xn.GetFirstChild(); c.IsValid(); c = c.GetNextSibling()) {
    c.GetName(ws);
    v.push_back(ws);
  }
  return v;
}

// A record as the device records are written: a value child, attributes,
// an enumeration and a list.
enum EMode { MODE_NONE = 0, MODE_FAST = 1, MODE_SLOW = 2, MODE_HIDDEN = 3, MODE_UNKNOWN = 9 };
// MODE_HIDDEN has a row with null text and MODE_UNKNOWN has no row at all; both count as values
// that cannot be written. The row count is passed as a literal 4 at each call, so adding a row
// means changing those calls too.
const SXMLEnumText g_ModeEnums[] = {{MODE_NONE, L"None"}, {MODE_FAST, L"Fast"}, {MODE_SLOW, L"Slow"},
                                    {MODE_HIDDEN, nullptr}};

// A list element needs no IXMLAble base: SyncXMLList works with a plain struct that can be
// default-constructed and has a SyncXML of this shape. The id travels as an attribute and the
// label as a child element.
struct SEntry {
  int m_iId = 0;
  std::wstring m_wsLabel;
  bool SyncXML(CEasyXMLNode& xn, bool bWrite) {
    bool b = mu::SyncXMLAttribute(xn, L"vrx:Id", m_iId, bWrite);
    // The call stands before "&& b" so that it runs even when an earlier part failed. With the
    // operands swapped, one missing attribute would skip the label.
    b = mu::SyncXMLChild(xn, L"vrx:Label", m_wsLabel, bWrite) && b;
    return b;
  }
};

// Covers each kind of value the sync helpers handle. The initial values matter: the tests for
// missing parts check that a port absent from the XML is still 12654 after reading.
struct SSample : public IXMLAble {
  std::wstring m_wsName = L"unit";
  int m_iPort = 12654;
  long long m_llBytes = 0;
  double m_dRatio = 0.5;
  bool m_bEnabled = false;
  EMode m_eMode = MODE_FAST;
  std::string m_sNarrow;
  std::vector<SEntry> m_vEntries;

  // One routine serves both directions, chosen by bWrite. The order of calls fixes the order of
  // newly written children: Name, Bytes, Ratio, Enabled, Mode, Entries. The result is false if any
  // part failed, yet each remaining part is still tried, so a false return can leave the record
  // partly updated.
  bool SyncXML(CEasyXMLNode& xn, bool bWrite) {
    bool b = mu::SyncXMLChild(xn, L"vrx:Name", m_wsName, bWrite);
    b = mu::SyncXMLAttribute(xn, L"vrx:Port", m_iPort, bWrite) && b;
    b = mu::SyncXMLChild(xn, L"vrx:Bytes", m_llBytes, bWrite) && b;
    b = mu::SyncXMLChild(xn, L"vrx:Ratio", m_dRatio, bWrite) && b;
    b = mu::SyncXMLChild(xn, L"vrx:Enabled", m_bEnabled, bWrite) && b;
    b = mu::SyncXMLChildEnum(xn, L"vrx:Mode", m_eMode, g_ModeEnums, 4, bWrite) && b;
    b = mu::SyncXMLAttribute(xn, L"vrx:Narrow", m_sNarrow, bWrite) && b;
    // When reading without a vrx:Entries element, this handle is invalid and SyncXMLList leaves
    // the vector as it was. An element that is present but empty clears the vector instead.
    CEasyXMLNode xnList = xn.SyncChild(L"vrx:Entries", g_wszNS, bWrite);
    b = mu::SyncXMLList(xnList, L"vrx:Entry", m_vEntries, bWrite) && b;
    return b;
  }
  // Takes the parent and appends a new vrx:Sample on each call, so calling it twice would give two
  // elements. To rewrite an existing element in place, call SyncXML on that element.
  bool ToXML(CEasyXMLNode& xnParent) override {
    CEasyXMLNode xn = xnParent.AppendChild(L"vrx:Sample", g_wszNS);
    return SyncXML(xn, true);
  }
  // Unlike ToXML, this takes the vrx:Sample element itself, not its parent.
  bool FromXML(CEasyXMLNode& xn) override { return SyncXML(xn, false); }
  // Reports no binary blocks and leaves the caller's pointer untouched, so a pointer that was null
  // stays null.
  int GetExtraBinaryData(void*** pppData) override { return 0; }
  int GetXMLMessageType() override { return XMT_CAPTURE_DEVICE_COMMAND; }
};

}  // namespace

// ---- Documents -------------------------------------------------------------------

TEST(XmlDocument, EmptyDocument) {
  vrxtest::TempDir dir;
  CEasyXML xml;
  EXPECT_FALSE(xml.GetRoot().IsValid());
  // The two forms differ on failure: the wide one leaves its output as it was, the narrow one
  // clears it. That is why the same starting "x" survives here but ends up empty below.
  std::wstring ws = L"x";
  EXPECT_FALSE(xml.GetXML(ws));
  EXPECT_EQ(ws, L"x");
  std::string s = "x";
  EXPECT_FALSE(xml.GetXML(s));
  EXPECT_EQ(s, "");
  // A document without a root is refused as a file as well.
  EXPECT_FALSE(xml.SaveToFile(Wide(dir.File("e.xml")).c_str()));
}

TEST(XmlDocument, RootDeclaresTheNamespaceOnce) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", g_wszNS);
  xnRoot.AppendChild(L"vrx:Text", g_wszNS);
  // The child shares the root's prefix and URI, so it is written without a declaration of its own.
  EXPECT_EQ(Text(xml), L"<vrx:Message xmlns:vrx=\"" + std::wstring(g_wszNS) + L"\"><vrx:Text/></vrx:Message>");
  std::string sUTF8;
  ASSERT_TRUE(xml.GetXML(sUTF8));
  EXPECT_EQ(Wide(sUTF8), Text(xml));

  // AddRoot replaces the earlier root and its children. An empty URI and a null one both mean that
  // no declaration is written, even though the name has a prefix.
  xml.AddRoot(L"vrx:Other", L"");
  EXPECT_EQ(Text(xml), L"<vrx:Other/>");
  xml.AddRoot(L"vrx:Other", nullptr);
  EXPECT_EQ(Text(xml), L"<vrx:Other/>");
  // Another URI below the root is declared where it is used.
  CEasyXMLNode xn = xml.AddRoot(L"r", L"urn:a").AppendChild(L"p:c", L"urn:b");
  // A name without a prefix declares its URI as the default namespace; a prefixed one declares it
  // for that prefix.
  EXPECT_EQ(Text(xml), L"<r xmlns=\"urn:a\"><p:c xmlns:p=\"urn:b\"/></r>");
  // The new element sits inside p:c, where p is already bound to urn:b, so no second declaration
  // appears.
  xn.AppendChild(L"p:d", L"urn:b");
  EXPECT_EQ(Text(xml), L"<r xmlns=\"urn:a\"><p:c xmlns:p=\"urn:b\"><p:d/></p:c></r>");
}

TEST(XmlDocument, LoadingReplacesOrKeeps) {
  CEasyXML xml;
  EXPECT_TRUE(xml.LoadFromText(L"<a><b/></a>").IsValid());
  // The mismatched end tag makes the load fail. The returned handle is invalid and the tree loaded
  // before stays in place.
  EXPECT_FALSE(xml.LoadFromText(L"<a><b></a>").IsValid());
  EXPECT_EQ(Text(xml), L"<a><b/></a>");
  // The offset counts from zero: <a> takes 0 to 2 and <b> takes 3 to 5, so the </a> that does not
  // match begins at 6.
  EXPECT_EQ(xml.GetParseError().m_iOffset, 6);

  const std::string sUTF8 = "<a k='caf\xc3\xa9'>\xe2\x82\xac</a>trailing";
  // The length, not a terminator, bounds the input. Taking off 8 leaves out the word "trailing";
  // the same buffer at full length is refused below because text follows the root.
  CEasyXMLNode xn = xml.LoadFromText(sUTF8.data(), static_cast<int>(sUTF8.size()) - 8);
  ASSERT_TRUE(xn.IsValid());
  std::wstring ws;
  EXPECT_TRUE(xn.GetAttributeValue(L"k", ws));
  EXPECT_EQ(ws, L"caf\u00e9");
  std::string s;
  EXPECT_TRUE(xn.GetTextValue(s));
  EXPECT_EQ(s, "\xe2\x82\xac");
  EXPECT_FALSE(xml.LoadFromText(sUTF8.data(), static_cast<int>(sUTF8.size())).IsValid());
  // Null input is refused like any other failed load, and the previous root is still there
  // afterwards.
  EXPECT_FALSE(xml.LoadFromText(nullptr, 0).IsValid());
  EXPECT_TRUE(xml.GetRoot().IsValid());
}

TEST(XmlDocument, LoadingUtf8TextTakesAByteOrderMarkAndRefusesIllFormedText) {
  // The accepted cases show a byte order mark being dropped, an XML declaration kept, and a
  // leading PHP instruction replaced by a declaration. The refused ones hold an overlong form of
  // "<", stray continuation bytes, lead bytes UTF-8 does not allow, and references beyond
  // U+10FFFF. The last number is 2^32 + 65, which would turn into "A" if it were cut to 32 bits.
  // The split literal keeps the "b" out of the hex escape before it.
  struct {
    std::string sText;
    const wchar_t* wszWritten;  // null: refused, previous content kept
  } const aCases[] = {
      {"\xef\xbb\xbf<a>\xc3\xa9</a>", L"<a>\u00e9</a>"},
      {"\xef\xbb\xbf<?xml version='1.0' encoding='UTF-8'?><a/>",
       L"<?xml version='1.0' encoding='UTF-8'?><a/>"},
      {"<?php echo '<b>'; ?><a/>", L"<?xml version='1.0' encoding='UTF-8'?><a/>"},
      {"<a>\xc0\xbc" "b/></a>", nullptr},   // never a child b
      {"<a>\xa0\xa0</a>", nullptr},
      {"<a>\xf9\x80\x80\x80</a>", nullptr},
      {"<a/>\xf8", nullptr},
      {"<a>&#x110000;</a>", nullptr},
      {"<a>&#4294967361;</a>", nullptr},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sText);
    CEasyXML xml;
    // Known content goes in first, so that a refused load can be shown to keep it.
    ASSERT_TRUE(xml.LoadFromText(L"<old/>").IsValid());
    CEasyXMLNode xn = xml.LoadFromText(c.sText.data(), static_cast<int>(c.sText.size()));
    EXPECT_EQ(xn.IsValid(), c.wszWritten != nullptr);
    if (c.wszWritten) {
      EXPECT_EQ(Text(xml), c.wszWritten);
    } else {
      EXPECT_EQ(Text(xml), L"<old/>");
      EXPECT_GE(xml.GetParseError().m_iLine, 1);
    }
  }
}

TEST(XmlDocument, FilesRoundTripAndPassXmllint) {
  vrxtest::TempDir dir;
  SSample sample;
  // These characters need escaping in markup or lie outside ASCII, so the file proves both the
  // escaping and the encoding on the way out and back.
  sample.m_wsName = L"caf\u00e9 <&> \"'";
  sample.m_vEntries = {{1, L"one"}, {2, L"two"}};
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", g_wszNS);
  ASSERT_TRUE(sample.ToXML(xnRoot));
  std::string sPath = dir.File("sample.xml");
  ASSERT_TRUE(xml.SaveToFile(Wide(sPath).c_str()));

  // An independent parser must accept the file: xmllint exits with 0 when it is well-formed, and
  // --noout stops it from printing the tree.
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/xmllint", "--noout", sPath}), 0);

  CEasyXML back;
  CEasyXMLNode xnBack = back.LoadFromFile(Wide(sPath).c_str());
  ASSERT_TRUE(xnBack.IsValid());
  EXPECT_EQ(Text(back), Text(xml));
  SSample read;
  // The stale entry must be gone after reading. Had the list been appended to, the size below
  // would be 3, not 2.
  read.m_vEntries = {{7, L"stale"}};
  CEasyXMLNode xnSample = xnBack.GetChildByName(L"vrx:Sample");
  ASSERT_TRUE(read.FromXML(xnSample));
  EXPECT_EQ(read.m_wsName, sample.m_wsName);
  ASSERT_EQ(read.m_vEntries.size(), 2u);
  EXPECT_EQ(read.m_vEntries[1].m_iId, 2);
  EXPECT_EQ(read.m_vEntries[1].m_wsLabel, L"two");
  // A file that cannot be opened behaves like malformed text: an invalid handle, with the loaded
  // tree kept.
  EXPECT_FALSE(back.LoadFromFile(Wide(dir.File("missing.xml")).c_str()).IsValid());
  EXPECT_TRUE(back.GetRoot().IsValid());
}

TEST(XmlDocument, CopiesShareOneTree) {
  CEasyXMLNode xnRoot;
  {
    CEasyXML original;
    original.AddRoot(L"a", nullptr);
    CEasyXML copy(original);
    CEasyXML assigned;
    // Gives the target a tree of its own, so the assignment has to let go of one tree and join
    // another.
    assigned.AddRoot(L"other", nullptr);
    assigned = copy;
    // Assigning a document to itself must leave it holding the same tree; the text check below
    // would fail if its tree were dropped.
    CEasyXML& rSame = assigned;
    assigned = rSame;
    // A change made through one holder is seen by the others, since copying a document shares its
    // tree and does not clone it.
    original.GetRoot().AppendChild(L"b", nullptr);
    EXPECT_EQ(Text(copy), L"<a><b/></a>");
    EXPECT_EQ(Text(assigned), L"<a><b/></a>");
    xnRoot = copy.GetRoot();
    {
      CEasyXML last(assigned);
      // Assigning an empty document drops one holder. After these three lines "last" is the only
      // one left, and xnRoot is compared only while it lives.
      original = CEasyXML();
      copy = CEasyXML();
      assigned = CEasyXML();
      // The tree lives on in the last copy.
      EXPECT_TRUE(last.GetRoot().IsValid());
      EXPECT_EQ(last.GetRoot().GetSubTree(), xnRoot.GetSubTree());
      EXPECT_EQ(Text(last), L"<a><b/></a>");
    }
    EXPECT_FALSE(original.GetRoot().IsValid());
  }
}

// ---- Handles ---------------------------------------------------------------------

TEST(XmlNode, InvalidHandlesAreHarmless) {
  CEasyXMLNode xn;
  EXPECT_FALSE(xn.IsValid());
  std::wstring ws = L"keep";
  // GetName clears its output on failure, whereas the typed getters below leave theirs alone. Code
  // that relies on defaults can use the getters but not GetName.
  EXPECT_FALSE(xn.GetName(ws));
  EXPECT_EQ(ws, L"");
  ws = L"keep";
  int i = 7;
  bool b = true;
  double d = 1.5;
  long long ll = 9;
  std::string s = "keep";
  EXPECT_FALSE(xn.GetTextValue(ws));
  EXPECT_FALSE(xn.GetTextValue(i));
  EXPECT_FALSE(xn.GetTextValue(b));
  EXPECT_FALSE(xn.GetTextValue(d));
  EXPECT_FALSE(xn.GetTextValue(ll));
  EXPECT_FALSE(xn.GetTextValue(s));
  EXPECT_FALSE(xn.GetAttributeValue(L"a", i));
  EXPECT_EQ(ws, L"keep");
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(ll, 9);
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(xn.SetTextValue(1));
  EXPECT_FALSE(xn.SetAttributeValue(L"a", g_wszNS, 1));
  EXPECT_FALSE(xn.AppendChild(L"x", g_wszNS).IsValid());
  EXPECT_FALSE(xn.SyncChild(L"x", g_wszNS, true).IsValid());
  EXPECT_FALSE(xn.GetFirstChild().IsValid());
  EXPECT_FALSE(xn.GetNextSibling().IsValid());
  EXPECT_FALSE(xn.GetChildByName(L"x").IsValid());
  EXPECT_FALSE(xn.MergeWith(xn));
  EXPECT_EQ(xn.RemoveChildrenByName(L"x"), 0);
  EXPECT_FALSE(xn.GetAttributesTextWithoutNS(ws));
  // A chain of calls through a missing element reads nothing.
  EXPECT_FALSE(xn.GetChildByName(L"a").GetChildByName(L"b").GetTextValue(i));
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"r", nullptr);
  // An invalid source is refused even when the target element is valid.
  EXPECT_FALSE(xnRoot.AppendChild(xn).IsValid());
  EXPECT_FALSE(xnRoot.MergeWith(xn));
  xnRoot.Invalidate();
  EXPECT_FALSE(xnRoot.IsValid());
}

TEST(XmlNode, TypedTextValues) {
  CEasyXML xml;
  CEasyXMLNode xn = xml.AddRoot(L"v", nullptr);
  std::wstring ws;
  // Reads into the shared ws and ignores the result, so a failed read would return the text of the
  // previous step.
  auto Written = [&]() {
    xn.GetTextValue(ws);
    return ws;
  };
  xn.SetTextValue(true);
  EXPECT_EQ(Written(), L"True");
  xn.SetTextValue(false);
  EXPECT_EQ(Written(), L"False");
  // Written as a subtraction because 2147483648 does not fit in an int before the minus sign is
  // applied.
  xn.SetTextValue(-2147483647 - 1);
  EXPECT_EQ(Written(), L"-2147483648");
  // 3000000000 - 4294967296 = -1294967296, so values above the int range are stored as negative
  // text.
  xn.SetTextValue(static_cast<int>(3000000000u));  // unsigned through the int form
  EXPECT_EQ(Written(), L"-1294967296");
  xn.SetTextValue(-9223372036854775807LL - 1);
  EXPECT_EQ(Written(), L"-9223372036854775808");
  xn.SetTextValue(0.1);
  EXPECT_EQ(Written(), L"0.1");
  // Doubles are written with six significant digits, so 123456789 loses its last ones. The table
  // below reads the same text back as 123457000.
  xn.SetTextValue(123456789.0);
  EXPECT_EQ(Written(), L"1.23457e+08");
  xn.SetTextValue(3.0);
  EXPECT_EQ(Written(), L"3");
  xn.SetTextValue(L"wide");
  EXPECT_EQ(Written(), L"wide");
  xn.SetTextValue("caf\xc3\xa9");
  EXPECT_EQ(Written(), L"caf\u00e9");
  xn.SetTextValue(std::string("x"));
  EXPECT_EQ(Written(), L"x");

  struct SReadCase {
    const wchar_t* wszText;
    int iInt;
    bool bBool;
    double dDouble;
  };
  // Each text is read as all three types, and each read succeeds. Numbers take the leading part
  // that fits: "12abc" gives 12, "1.23457e+08" gives 1 as an int because reading stops at the
  // point, and too large an int is held at 2147483647. "1" is not a true boolean, and empty text
  // gives zero and false.
  const SReadCase aCases[] = {
      {L"yes", 0, true, 0},          {L"Y", 0, true, 0},          {L"t", 0, true, 0},
      {L"True", 0, true, 0},         {L"1", 1, false, 1},         {L"false", 0, false, 0},
      {L"", 0, false, 0},            {L"12abc", 12, false, 12},   {L" -5", -5, false, -5},
      {L"99999999999", 2147483647, false, 99999999999.0},
      {L"1.23457e+08", 1, false, 123457000.0},
  };
  for (SReadCase const& c : aCases) {
    SCOPED_TRACE(mu::WideStringToNarrow(c.wszText));
    xn.SetTextValue(c.wszText);
    int i = -99;
    // Starts from the opposite of the expected value, so a getter that reports success without
    // writing is caught; -99 does the same for the numbers.
    bool b = !c.bBool;
    double d = -99;
    EXPECT_TRUE(xn.GetTextValue(i));
    EXPECT_TRUE(xn.GetTextValue(b));
    EXPECT_TRUE(xn.GetTextValue(d));
    EXPECT_EQ(i, c.iInt);
    EXPECT_EQ(b, c.bBool);
    EXPECT_EQ(d, c.dDouble);
  }
  long long ll = 0;
  xn.SetTextValue(L"9223372036854775807");
  EXPECT_TRUE(xn.GetTextValue(ll));
  EXPECT_EQ(ll, 9223372036854775807LL);
  unsigned int uiBack = 0;
  int iBits = 0;
  // 4000000000 is stored as -294967296; converting the int back to unsigned adds 2^32 and restores
  // it.
  xn.SetTextValue(static_cast<int>(4000000000u));
  xn.GetTextValue(iBits);
  uiBack = static_cast<unsigned int>(iBits);
  EXPECT_EQ(uiBack, 4000000000u);
}

TEST(XmlNode, AttributesUnderTheirExactName) {
  CEasyXML xml;
  CEasyXMLNode xn = xml.AddRoot(L"vrx:Port", g_wszNS);
  EXPECT_TRUE(xn.SetAttributeValue(L"vrx:Port", g_wszNS, 8080));
  int i = 0;
  EXPECT_TRUE(xn.GetAttributeValue(L"vrx:Port", i));
  EXPECT_EQ(i, 8080);
  i = 5;
  // The lookup compares the full name with its prefix, so "Port" does not find "vrx:Port", and i
  // stays 5.
  EXPECT_FALSE(xn.GetAttributeValue(L"Port", i));
  EXPECT_EQ(i, 5);
  // The URI of a setter is not used: no declaration for another prefix.
  xn.SetAttributeValue(L"o:Flag", L"urn:other", true);
  xn.SetAttributeValue(L"vrx:Ratio", g_wszNS, 2.5);
  xn.SetAttributeValue(L"vrx:Big", g_wszNS, 1LL << 40);
  xn.SetAttributeValue(L"vrx:Name", g_wszNS, "caf\xc3\xa9");
  xn.SetAttributeValue(L"vrx:Wide", g_wszNS, L"w");
  xn.SetAttributeValue(L"vrx:Str", g_wszNS, std::wstring(L"s"));
  // Attributes come out sorted by name, not in the order they were set: o:Flag was set second but
  // leads, and xmlns:vrx comes last. 1LL << 40 is 1099511627776.
  EXPECT_EQ(Text(xml), L"<vrx:Port o:Flag=\"True\" vrx:Big=\"1099511627776\" vrx:Name=\"caf\u00e9\" "
                       L"vrx:Port=\"8080\" vrx:Ratio=\"2.5\" vrx:Str=\"s\" vrx:Wide=\"w\" xmlns:vrx=\"" +
                           std::wstring(g_wszNS) + L"\"/>");
  bool b = false;
  double d = 0;
  long long ll = 0;
  std::string s;
  EXPECT_TRUE(xn.GetAttributeValue(L"o:Flag", b));
  EXPECT_TRUE(xn.GetAttributeValue(L"vrx:Ratio", d));
  EXPECT_TRUE(xn.GetAttributeValue(L"vrx:Big", ll));
  EXPECT_TRUE(xn.GetAttributeValue(L"vrx:Name", s));
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(ll, 1LL << 40);
  EXPECT_EQ(s, "caf\xc3\xa9");

  // The text is appended to what the string already holds, so a caller can start with the opening
  // of a tag.
  std::wstring wsAttributes = L"<x";
  EXPECT_TRUE(xn.GetAttributesTextWithoutNS(wsAttributes));
  EXPECT_EQ(wsAttributes.find(L"xmlns"), std::wstring::npos);
  EXPECT_EQ(wsAttributes.rfind(L"<x o:Flag=\"True\" vrx:Big=", 0), 0u);

  CEasyXMLNode xnOther = xml.AddRoot(L"e", nullptr);
  xnOther.SetAttributeValue(L"a", nullptr, L"kept");
  // Pairs are applied one by one until the text no longer parses. An attribute that already exists
  // keeps its value, so a stays "kept"; b and c are added before "broken" makes the result false.
  // The &lt; is decoded on reading and escaped again on output.
  EXPECT_FALSE(xnOther.SetAttributesFromText(L" a='new' b=\"&lt;2\" c = '3' broken"));
  std::wstring wsText;
  xml.GetXML(wsText);
  EXPECT_EQ(wsText, L"<e a=\"kept\" b=\"&lt;2\" c=\"3\"/>");
  // Text that ends after whole pairs is read as a success; text cut inside a
  // value, or holding a zero, is not.
  CEasyXMLNode xnLine = xml.AddRoot(L"l", nullptr);
  EXPECT_TRUE(xnLine.SetAttributesFromText(L"x='1' y=\"2\"  "));
  EXPECT_TRUE(xnLine.SetAttributesFromText(L""));
  EXPECT_FALSE(xnLine.SetAttributesFromText(L"z='3"));
  // The explicit length keeps the zero inside the string; without it the text would end after
  // w='4' and parse as a whole pair.
  EXPECT_FALSE(xnLine.SetAttributesFromText(std::wstring(L"w='4'\0 v='5'", 13)));
  std::wstring wsValue;
  EXPECT_TRUE(xnLine.GetAttributeValue(L"y", wsValue));
  EXPECT_EQ(wsValue, L"2");
}

TEST(XmlNode, ChildrenByNameAndNamespace) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(
      L"<r xmlns:a='urn:x' xmlns:b='urn:y'><b:item n='1'/><a:item n='2'/><item n='3'/>"
      L"<c:item n='4'/><d:item xmlns:d='urn:x' n='5'/></r>");
  ASSERT_TRUE(xnRoot.IsValid());
  int i = 0;
  // With one argument the name must match as written, prefix included, so b:item is passed over.
  EXPECT_TRUE(xnRoot.GetChildByName(L"a:item").GetAttributeValue(L"n", i));
  EXPECT_EQ(i, 2);
  // With a URI the local name is matched against the namespace its prefix resolves to, whatever
  // the prefix is.
  EXPECT_TRUE(xnRoot.GetChildByName(L"item", L"urn:x").GetAttributeValue(L"n", i));
  EXPECT_EQ(i, 2);
  EXPECT_TRUE(xnRoot.GetChildByName(L"item", L"urn:y").GetAttributeValue(L"n", i));
  EXPECT_EQ(i, 1);
  // An empty URI does not select the plain item with n='3'.
  EXPECT_FALSE(xnRoot.GetChildByName(L"item", L"").IsValid());  // no default namespace declared
  EXPECT_FALSE(xnRoot.GetChildByName(L"item", L"urn:z").IsValid());
  EXPECT_FALSE(xnRoot.GetChildByName(L"A:item").IsValid());

  CEasyXMLNode xnSecond = xnRoot.GetChildByName(L"a:item");
  // Removes by written name, so d:item stays although it is in the same namespace, and the next
  // lookup by URI finds it with n='5'. Handles to removed elements, such as xnSecond, must not be
  // used afterwards.
  xnRoot.RemoveChildrenByName(L"a:item");
  EXPECT_TRUE(xnRoot.GetChildByName(L"item", L"urn:x").GetAttributeValue(L"n", i));
  EXPECT_EQ(i, 5);
  (void)xnSecond;  // invalid now: not used
}

TEST(XmlNode, RemoveKeepsSiblingWalkCorrect) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(L"<r><a/><b/><c/><b/></r>");
  // One match lies between siblings and the other at the end, so the walk must go on past a
  // removed element. The result is the number removed.
  EXPECT_EQ(xnRoot.RemoveChildrenByName(L"b"), 2);
  EXPECT_EQ(ChildNames(xnRoot), (std::vector<std::wstring>{L"a", L"c"}));
  EXPECT_EQ(xnRoot.RemoveChildrenByName(L"z"), 0);
}

TEST(XmlNode, AppendCopiesAndSyncChild) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(L"<r k='1'><a>t</a></r>");
  // The source is also the target. The copy has to be complete before it is linked in, or it would
  // take in itself.
  CEasyXMLNode xnCopy = xnRoot.AppendChild(xnRoot);  // a copy of itself, taken first
  ASSERT_TRUE(xnCopy.IsValid());
  EXPECT_EQ(Text(xml), L"<r k=\"1\"><a>t</a><r k=\"1\"><a>t</a></r></r>");

  CEasyXML other;
  other.LoadFromText(L"<o/>");
  // The subtree is copied into the other document.
  other.GetRoot().AppendChild(xnRoot.GetChildByName(L"a"));
  EXPECT_EQ(Text(other), L"<o><a>t</a></o>");

  // With false SyncChild only looks; with true it creates a missing child and returns the existing
  // one on a second call, so repeated writes do not pile up elements.
  EXPECT_FALSE(xnRoot.SyncChild(L"vrx:Missing", g_wszNS, false).IsValid());
  int i = 42;
  EXPECT_FALSE(xnRoot.SyncChild(L"vrx:Missing", g_wszNS, false).GetTextValue(i));
  EXPECT_EQ(i, 42);
  CEasyXMLNode xnMade = xnRoot.SyncChild(L"vrx:Made", g_wszNS, true);
  EXPECT_TRUE(xnMade.IsValid());
  EXPECT_EQ(xnRoot.SyncChild(L"vrx:Made", g_wszNS, true).GetSubTree(), xnMade.GetSubTree());
  EXPECT_EQ(xnRoot.SyncChild(L"a", nullptr, false).GetSubTree(), xnRoot.GetFirstChild().GetSubTree());
}

TEST(XmlNode, MergeThroughHandles) {
  CEasyXML stored;
  stored.LoadFromText(L"<s><list><i>1</i><i>2</i></list><v>old</v></s>");
  CEasyXML update;
  // The option erases the stored list's children before merging, so 1 and 2 give way to 9. The
  // option attribute itself is not stored, and v stays because the update does not mention it.
  update.LoadFromText(L"<s><list __merge_options='erase_children'><i>9</i></list></s>");
  EXPECT_TRUE(stored.GetRoot().MergeWith(update.GetRoot()));
  EXPECT_EQ(Text(stored), L"<s><list><i>9</i></list><v>old</v></s>");
}

// ---- Records ---------------------------------------------------------------------

TEST(XmlRecord, WriteReadAndWriteAgain) {
  SSample sample;
  sample.m_wsName = L"front";
  sample.m_iPort = 8080;
  sample.m_llBytes = 1LL << 40;
  sample.m_dRatio = 0.25;
  sample.m_bEnabled = true;
  sample.m_eMode = MODE_SLOW;
  sample.m_sNarrow = "n\xc3\xa9";
  sample.m_vEntries = {{1, L"a"}, {2, L"b"}, {3, L"c"}};
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", g_wszNS);
  ASSERT_TRUE(sample.ToXML(xnRoot));
  std::wstring wsFirst = Text(xml);
  // Compares the exact text, so it also fixes the order: children follow the calls in SyncXML,
  // while attributes are sorted, with Narrow before Port.
  EXPECT_EQ(wsFirst,
            L"<vrx:Message xmlns:vrx=\"" + std::wstring(g_wszNS) +
                L"\"><vrx:Sample vrx:Narrow=\"n\u00e9\" vrx:Port=\"8080\"><vrx:Name>front</vrx:Name>"
                L"<vrx:Bytes>1099511627776</vrx:Bytes><vrx:Ratio>0.25</vrx:Ratio>"
                L"<vrx:Enabled>True</vrx:Enabled><vrx:Mode>Slow</vrx:Mode><vrx:Entries>"
                L"<vrx:Entry vrx:Id=\"1\"><vrx:Label>a</vrx:Label></vrx:Entry>"
                L"<vrx:Entry vrx:Id=\"2\"><vrx:Label>b</vrx:Label></vrx:Entry>"
                L"<vrx:Entry vrx:Id=\"3\"><vrx:Label>c</vrx:Label></vrx:Entry>"
                L"</vrx:Entries></vrx:Sample></vrx:Message>");

  // Writing again into the same element changes values in place and
  // replaces the list as a whole.
  CEasyXMLNode xnSample = xnRoot.GetChildByName(L"vrx:Sample");
  sample.m_wsName = L"rear";
  sample.m_vEntries = {{7, L"z"}};
  ASSERT_TRUE(sample.SyncXML(xnSample, true));
  std::wstring wsSecond = Text(xml);
  // Finding Name directly before Bytes shows that the value was changed in its old place and not
  // appended at the end.
  EXPECT_NE(wsSecond.find(L"<vrx:Name>rear</vrx:Name><vrx:Bytes>"), std::wstring::npos);
  EXPECT_EQ(wsSecond.find(L"front"), std::wstring::npos);
  EXPECT_NE(wsSecond.find(L"<vrx:Entries><vrx:Entry vrx:Id=\"7\"><vrx:Label>z</vrx:Label></vrx:Entry></vrx:Entries>"),
            std::wstring::npos);
  // Name, Bytes, Ratio, Enabled, Mode and Entries make six; a second write that added elements
  // would give more.
  EXPECT_EQ(ChildNames(xnSample).size(), 6u);

  SSample read;
  // Two old entries against one in the XML show that reading also shrinks the list.
  read.m_vEntries = {{5, L"old"}, {6, L"older"}};
  ASSERT_TRUE(read.FromXML(xnSample));
  EXPECT_EQ(read.m_wsName, L"rear");
  EXPECT_EQ(read.m_iPort, 8080);
  EXPECT_EQ(read.m_llBytes, 1LL << 40);
  EXPECT_EQ(read.m_dRatio, 0.25);
  EXPECT_TRUE(read.m_bEnabled);
  EXPECT_EQ(read.m_eMode, MODE_SLOW);
  EXPECT_EQ(read.m_sNarrow, "n\xc3\xa9");
  ASSERT_EQ(read.m_vEntries.size(), 1u);
  EXPECT_EQ(read.m_vEntries[0].m_iId, 7);
  EXPECT_EQ(read.GetXMLMessageType(), 1);
  void** ppData = nullptr;
  EXPECT_EQ(read.GetExtraBinaryData(&ppData), 0);
  EXPECT_EQ(ppData, nullptr);
}

TEST(XmlRecord, MissingPartsKeepTheirValues) {
  CEasyXML xml;
  CEasyXMLNode xn = xml.LoadFromText(
      L"<vrx:Sample xmlns:vrx='u'><vrx:Mode>fast</vrx:Mode><vrx:Other>x</vrx:Other></vrx:Sample>");
  SSample read;
  read.m_wsName = L"kept";
  read.m_vEntries = {{1, L"kept"}};
  // False because parts are missing or unreadable, but what was there before survives for each of
  // them.
  EXPECT_FALSE(read.FromXML(xn));
  EXPECT_EQ(read.m_wsName, L"kept");
  EXPECT_EQ(read.m_iPort, 12654);
  EXPECT_EQ(read.m_eMode, MODE_FAST);  // "fast" is not the table's "Fast"
  EXPECT_EQ(read.m_vEntries.size(), 1u);  // no list element: the list stays

  // A list element that is present but empty empties the list; other
  // children inside it are skipped.
  xn.AppendChild(L"vrx:Entries", nullptr).AppendChild(L"vrx:Stranger", nullptr);
  // The list is found although its prefix is bound to 'u' here and SyncXML asks with another URI:
  // SyncChild goes by the written name.
  read.FromXML(xn);
  EXPECT_TRUE(read.m_vEntries.empty());

  // Values without text are not written, and reading without the element
  // keeps the previous value.
  for (EMode eMode : {MODE_HIDDEN, MODE_UNKNOWN}) {
    SSample hidden;
    hidden.m_eMode = eMode;
    CEasyXML out;
    CEasyXMLNode xnOut = out.AddRoot(L"vrx:Sample", g_wszNS);
    // Only the mode fails; no vrx:Mode element is left behind, so a reader sees it as missing.
    EXPECT_FALSE(hidden.SyncXML(xnOut, true));
    EXPECT_FALSE(xnOut.GetChildByName(L"vrx:Mode").IsValid());
    SSample back;
    // Differs from the default MODE_FAST, so the check below tells a kept value from a reset one.
    back.m_eMode = MODE_NONE;
    back.SyncXML(xnOut, false);
    EXPECT_EQ(back.m_eMode, MODE_NONE);
  }
  EXPECT_STREQ(mu::EnumValueToText(MODE_SLOW, g_ModeEnums, 4), L"Slow");
  int iValue = -1;
  EXPECT_TRUE(mu::EnumTextToValue(L"None", g_ModeEnums, 4, iValue));
  EXPECT_EQ(iValue, 0);
  // Empty text must not match the row whose text is null.
  EXPECT_FALSE(mu::EnumTextToValue(L"", g_ModeEnums, 4, iValue));
}

TEST(XmlRecord, EnumerationInAnAttribute) {
  CEasyXML xml;
  CEasyXMLNode xn = xml.AddRoot(L"vrx:E", g_wszNS);
  EMode eMode = MODE_SLOW;
  EXPECT_TRUE(mu::SyncXMLAttributeEnum(xn, L"vrx:Mode", eMode, g_ModeEnums, 4, true));
  std::wstring ws;
  EXPECT_TRUE(xn.GetAttributeValue(L"vrx:Mode", ws));
  EXPECT_EQ(ws, L"Slow");
  eMode = MODE_NONE;
  EXPECT_TRUE(mu::SyncXMLAttributeEnum(xn, L"vrx:Mode", eMode, g_ModeEnums, 4, false));
  EXPECT_EQ(eMode, MODE_SLOW);
  // A failed write leaves the variable alone, as does the read of a missing attribute after it, so
  // MODE_HIDDEN survives both.
  eMode = MODE_HIDDEN;
  EXPECT_FALSE(mu::SyncXMLAttributeEnum(xn, L"vrx:Mode", eMode, g_ModeEnums, 4, true));
  EXPECT_FALSE(mu::SyncXMLAttributeEnum(xn, L"vrx:Missing", eMode, g_ModeEnums, 4, false));
  EXPECT_EQ(eMode, MODE_HIDDEN);
}

// The reader against expat on what every XML reader does the same way: raw
// line ends in text and raw tabs and line ends in attribute values
// normalised before references, the lower-case 'x' of hex references, white
// space before the '>' of an end tag, and bytes read in the encoding their
// declaration names. Hand-made tables say the expected values outright and
// expat must agree; documents generated from a fixed seed must give both
// readers the same verdict and the same tree. A document that python's own
// writer writes reads the same in both.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/XmlTree.h"
#include "support/core/utf8_test_support.h"
#include "support/core/xml_canonical_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::Canonical;
using vrxtest::Esc;
using vrxtest::RandomIn;
using vrxtest::Wide;
using vrxtest::WriteFile;

std::string Utf16(std::wstring const& ws, bool bBigEndian, bool bMark) {
  std::string s;
  auto Unit = [&s, bBigEndian](uint32_t u) {
    char cHigh = static_cast<char>(u >> 8), cLow = static_cast<char>(u & 0xFF);
    s += bBigEndian ? cHigh : cLow;
    s += bBigEndian ? cLow : cHigh;
  };
  if (bMark) Unit(0xFEFF);
  for (wchar_t c : ws) {
    uint32_t u = static_cast<uint32_t>(c);
    if (u >= 0x10000) {
      Unit(0xD800 + ((u - 0x10000) >> 10));
      Unit(0xDC00 + ((u - 0x10000) & 0x3FF));
    } else {
      Unit(u);
    }
  }
  return s;
}

std::string Utf8(std::wstring const& ws) {
  std::string s;
  for (wchar_t c : ws) s += vrxtest::Utf8Bytes(static_cast<uint32_t>(c));
  return s;
}

// Each character as the byte of its number (characters above U+00FF must
// not be given).
std::string Latin1(std::wstring const& ws) {
  std::string s;
  for (wchar_t c : ws) s += static_cast<char>(static_cast<unsigned char>(c));
  return s;
}

// Our verdicts and trees beside expat's for documents given as bytes, read
// both from bytes and from files; returns how many each reader accepted.
int CompareWithExpat(std::vector<std::string> const& vDocs) {
  vrxtest::TempDir dir;
  std::vector<std::string> vFiles;
  for (size_t i = 0; i < vDocs.size(); ++i) {
    vFiles.push_back(dir.File("doc" + std::to_string(i) + ".xml"));
    EXPECT_TRUE(WriteFile(vFiles.back(), vDocs[i]));
  }
  std::vector<std::string> vExpat = vrxtest::ExpatCanonical(vFiles);
  int iAccepted = 0;
  for (size_t i = 0; i < vDocs.size() && i < vExpat.size(); ++i) {
    std::string const& sDoc = vDocs[i];
    SCOPED_TRACE(Esc(std::wstring(reinterpret_cast<unsigned char const*>(sDoc.data()),
                                  reinterpret_cast<unsigned char const*>(sDoc.data()) + sDoc.size())));
    bool bExpatRefused = vExpat[i].rfind("refused", 0) == 0;
    CVariablesTree tree;
    bool bOurs = tree.FromUTF8(sDoc.data(), sDoc.size());
    EXPECT_EQ(bOurs, !bExpatRefused) << vExpat[i] << tree.GetParseError().m_szReason;
    CVariablesTree fromFile;
    EXPECT_EQ(fromFile.FromFile(Wide(vFiles[i]).c_str()), bOurs);
    if (!bOurs || bExpatRefused) continue;
    ++iAccepted;
    EXPECT_EQ(Canonical(tree.GetRoot()), vExpat[i]);
    EXPECT_EQ(Canonical(fromFile.GetRoot()), vExpat[i]);
  }
  return iAccepted;
}

struct SHandCase {
  std::string sDoc;
  bool bRead;
  std::wstring wsValue;  // the root's attribute v (none when empty)
  std::wstring wsText;   // the root's text
};

// Our reading of each case must be the stated one, and expat's too.
void CheckHandCases(std::vector<SHandCase> const& vCases) {
  std::vector<std::string> vDocs;
  for (SHandCase const& c : vCases) {
    SCOPED_TRACE(Esc(Wide(c.sDoc)));
    vDocs.push_back(c.sDoc);
    CVariablesTree tree;
    ASSERT_TRUE(tree.FromXML(L"<old/>"));
    bool bOk = tree.FromUTF8(c.sDoc.data(), c.sDoc.size());
    ASSERT_EQ(bOk, c.bRead) << tree.GetParseError().m_szReason;
    if (!bOk) {
      EXPECT_EQ(tree.GetRoot()->m_wsName, L"old");
      EXPECT_STRNE(tree.GetParseError().m_szReason, "");
      continue;
    }
    CVariablesSubTree const* pRoot = tree.GetRoot();
    auto it = pRoot->m_mapAttributes.find(L"v");
    EXPECT_EQ(it == pRoot->m_mapAttributes.end() ? std::wstring() : it->second, c.wsValue);
    EXPECT_EQ(pRoot->m_wsText, c.wsText);
  }
  CompareWithExpat(vDocs);
}

}  // namespace

// ---- Hand-made cases, one table per kind ------------------------------------------

TEST(XmlReadingRules, AttributeValuesTurnRawTabsAndLineEndsIntoSpaces) {
  CheckHandCases({
      {"<a v='x\ny'/>", true, L"x y", L""},
      {"<a v='x\ty'/>", true, L"x y", L""},
      {"<a v='x\ry'/>", true, L"x y", L""},
      {"<a v='x\r\ny'/>", true, L"x y", L""},  // CR LF is one space
      {"<a v='\r\n\r\n'/>", true, L"  ", L""},
      {"<a v='\n\r'/>", true, L"  ", L""},     // LF then a lone CR: two
      {"<a v=\"\t\t \"/>", true, L"   ", L""},
      // References are expanded after: they stay what they name.
      {"<a v='x&#10;y'/>", true, L"x\ny", L""},
      {"<a v='x&#13;&#10;y'/>", true, L"x\r\ny", L""},
      {"<a v='x&#9;\ty'/>", true, L"x\t y", L""},
      {"<a v=\"a\r\n&#13;\r\"/>", true, L"a \r ", L""},
      {"<a v='&#xD;&#xa;&#x9;'/>", true, L"\r\n\t", L""},
      {"<a v='&amp;#10;'/>", true, L"&#10;", L""},
      {"<a v='\xc3\xa9\r\n\xf0\x9f\x98\x80'/>", true, L"\u00e9 \U0001F600", L""},
  });
}

TEST(XmlReadingRules, TextTurnsCarriageReturnsIntoLineFeeds) {
  CheckHandCases({
      {"<a>x\r\ny</a>", true, L"", L"x\ny"},
      {"<a>x\ry</a>", true, L"", L"x\ny"},
      {"<a>x\r\r\ny</a>", true, L"", L"x\n\ny"},
      {"<a>x\n\ry\r</a>", true, L"", L"x\n\ny\n"},
      {"<a>x\ty\n</a>", true, L"", L"x\ty\n"},  // tabs and line feeds stay
      {"<a>x&#13;\ny</a>", true, L"", L"x\r\ny"},
      {"<a>x&#13;&#10;&#xD;</a>", true, L"", L"x\r\n\r"},
      {"<a>x\r<b/>y\r\n</a>", true, L"", L"x\ny\n"},
      {"<a v='1'>x\r\n&amp;\r</a>", true, L"1", L"x\n&\n"},
  });
}

TEST(XmlReadingRules, OnlyALowerCaseXMakesAHexReference) {
  CheckHandCases({
      {"<a>&#X43;</a>", false, L"", L""},
      {"<a v='&#X43;'/>", false, L"", L""},
      {"<a>x&#X;</a>", false, L"", L""},
      {"<a>x&#0x43;</a>", false, L"", L""},
      {"<a>x&#x43;&#xaB;&#xAb;&#x0043;</a>", true, L"", L"xC\u00ab\u00abC"},
      {"<a v='&#x1F600;&#128512;'/>", true, L"\U0001F600\U0001F600", L""},
  });
}

TEST(XmlReadingRules, EndTagsMayHoldWhiteSpaceBeforeTheirClose) {
  CheckHandCases({
      {"<a>x</a >", true, L"", L"x"},
      {"<a>x</a\t\r\n >", true, L"", L"x"},
      {"<a v='1'><b>y</b  >x</a\n>", true, L"1", L"x"},
      {"<a>x</ a>", false, L"", L""},  // none before the name
      {"<a>x</a b>", false, L"", L""},
      {"<a>x</a", false, L"", L""},
      {"<a>x</a  ", false, L"", L""},
      {"<a/ >", false, L"", L""},
  });
}

TEST(XmlReadingRules, BytesAreReadInTheEncodingTheirDeclarationNames) {
  std::string const sLatin1 = "<?xml version='1.0' encoding='ISO-8859-1'?>";
  CheckHandCases({
      // UTF-8 bytes under a Latin-1 declaration are Latin-1 characters.
      {sLatin1 + "<a v='\xc3\xa9'>\xc3\xa9</a>", true, L"\u00c3\u00a9", L"\u00c3\u00a9"},
      {sLatin1 + "<a>\xe9\xff\xa0</a>", true, L"", L"\u00e9\u00ff\u00a0"},
      {"<?xml version=\"1.0\" encoding=\"iso-8859-1\" standalone='yes'?><a>\xe9</a>", true, L"",
       L"\u00e9"},
      {"<?xml version='1.0' encoding='latin1'?><a v='\xe0'/>", true, L"\u00e0", L""},
      {"<?xml version='1.0' encoding='UTF-8'?><a>\xc3\xa9</a>", true, L"", L"\u00e9"},
      {"<?xml version='1.0' encoding='utf-8'?><a>\xe9</a>", false, L"", L""},
      {"<?xml version='1.0' encoding='US-ASCII'?><a>x</a>", true, L"", L"x"},
      {"<?xml version='1.0' encoding='US-ASCII'?><a>\xc3\xa9</a>", false, L"", L""},
      {"<?xml version='1.0'?><a>\xc3\xa9</a>", true, L"", L"\u00e9"},
      // UTF-16 in either order, with or without mark, named or not.
      {Utf16(L"<?xml version='1.0' encoding='UTF-16'?><a>\u00e9\U0001F600</a>", false, true), true,
       L"", L"\u00e9\U0001F600"},
      {Utf16(L"<?xml version='1.0' encoding='UTF-16'?><a v='\u4e2d'/>", true, false), true,
       L"\u4e2d", L""},
      {Utf16(L"<?xml version='1.0' encoding='UTF-16LE'?><a>x</a>", false, true), true, L"", L"x"},
      {Utf16(L"<a>\u00e9</a>", true, true), true, L"", L"\u00e9"},
      // A declaration that does not fit the bytes, or names an encoding no
      // reader here knows: refused, never read as another encoding.
      {Utf16(L"<?xml version='1.0' encoding='UTF-16BE'?><a>x</a>", false, true), false, L"", L""},
      {Utf16(L"<?xml version='1.0' encoding='UTF-8'?><a>x</a>", false, true), false, L"", L""},
      {Utf16(L"<?xml version='1.0' encoding='ISO-8859-1'?><a>x</a>", true, true), false, L"", L""},
      {"<?xml version='1.0' encoding='UTF-16'?><a>x</a>", false, L"", L""},
      {"<?xml version='1.0' encoding='no-such-code'?><a>x</a>", false, L"", L""},
      {"<?xml version='1.0' encoding=''?><a>x</a>", false, L"", L""},
  });
}

// Where expat reads more than we do, or reads declarations only at the very
// start, our verdict is stated on its own: names of encodings we have no
// converter for are refused (python's expat borrows python's codecs), a
// byte order mark must agree with the declaration, and a declaration later
// in the text must name the encoding the text was read in.
TEST(XmlReadingRules, EncodingsWeCannotReadAreRefused) {
  struct SCase {
    std::string sDoc;
    bool bRead;
    std::wstring wsText;
  };
  const SCase aCases[] = {
      {"<?xml version='1.0' encoding='windows-1252'?><a>\x80</a>", false, L""},
      {"<?xml version='1.0' encoding='Shift_JIS'?><a>x</a>", false, L""},
      {"<?xml version='1.0' encoding='ISO-8859-15'?><a>x</a>", false, L""},
      {"\xef\xbb\xbf<?xml version='1.0' encoding='ISO-8859-1'?><a>x</a>", false, L""},
      {"<?pi?><?xml version='1.0' encoding='ISO-8859-1'?><a>x</a>", false, L""},
      {"<a>x</a><?xml version='1.0' encoding='UTF-16'?>", false, L""},
      {"<?pi?><?xml version='1.0' encoding='UTF-8'?><a>x</a>", true, L"x"},
      // Our reader takes white space before the declaration, and then reads
      // what the declaration names.
      {"\n<?xml version='1.0' encoding='ISO-8859-1'?><a>\xe9</a>", true, L"\u00e9"},
  };
  for (SCase const& c : aCases) {
    SCOPED_TRACE(Esc(Wide(c.sDoc)));
    CVariablesTree tree;
    bool bOk = tree.FromUTF8(c.sDoc.data(), c.sDoc.size());
    ASSERT_EQ(bOk, c.bRead) << tree.GetParseError().m_szReason;
    if (bOk) {
      EXPECT_EQ(tree.GetRoot()->m_wsText, c.wsText);
    }
  }
  // Wide text is characters already: the name is not checked there.
  CVariablesTree tree;
  ASSERT_TRUE(tree.FromXML(L"<?xml version='1.0' encoding='ISO-8859-1'?><a>\u00e9\u4e2d</a>"));
  EXPECT_EQ(tree.GetRoot()->m_wsText, L"\u00e9\u4e2d");
}

// ---- Generated documents ---------------------------------------------------------

namespace {

enum EGenEncoding { eGenUTF8, eGenUTF8Declared, eGenLatin1, eGenUTF8AsLatin1, eGenASCII, eGenUTF16, eGenCount };

// One piece of an attribute value or text, as source: raw white space of
// every kind, references to it in every spelling, entities and characters.
std::wstring RandomPiece(std::mt19937& rng, EGenEncoding eEncoding) {
  static const wchar_t* const s_awszRaw[] = {L"\t", L"\n", L"\r", L"\r\n", L"\n\r", L" ", L"\r\r\n"};
  static const wchar_t* const s_awszRef[] = {L"&#9;",  L"&#10;", L"&#13;", L"&#x9;", L"&#xA;",
                                             L"&#xa;", L"&#xD;", L"&#xd;", L"&#32;", L"&#x20;",
                                             L"&#x00D;", L"&#0010;", L"&amp;", L"&lt;", L"&gt;",
                                             L"&quot;", L"&apos;", L"&#x41;", L"&#xe9;"};
  switch (RandomIn(rng, 0, 9)) {
    case 0:
    case 1:
    case 2: return s_awszRaw[RandomIn(rng, 0, 6)];
    case 3:
    case 4: return s_awszRef[RandomIn(rng, 0, 18)];
    case 5:
      if (RandomIn(rng, 0, 24) == 0) return L"&#X41;";  // refused by both
      return s_awszRef[RandomIn(rng, 0, 18)];
    default: break;
  }
  uint32_t u;
  switch (eEncoding) {
    case eGenLatin1: u = RandomIn(rng, 0, 1) ? static_cast<uint32_t>(RandomIn(rng, 'a', 'z'))
                                             : static_cast<uint32_t>(RandomIn(rng, 0xA0, 0xFF));
      break;
    case eGenASCII: u = static_cast<uint32_t>(RandomIn(rng, 'a', 'z')); break;
    default: u = vrxtest::RandomXMLCharacter(rng); break;
  }
  return std::wstring(1, static_cast<wchar_t>(u));
}

std::wstring RandomRun(std::mt19937& rng, EGenEncoding eEncoding, int iPieces) {
  std::wstring ws;
  for (int i = RandomIn(rng, 0, iPieces); i > 0; --i) ws += RandomPiece(rng, eEncoding);
  return ws;
}

// White space before the '>' of an end tag.
std::wstring RandomEndSpace(std::mt19937& rng) {
  static const wchar_t* const s_awsz[] = {L"", L"", L" ", L"\t", L"\r\n", L"\n ", L"\r"};
  return s_awsz[RandomIn(rng, 0, 6)];
}

std::string RandomDocument(std::mt19937& rng) {
  EGenEncoding eEncoding = static_cast<EGenEncoding>(RandomIn(rng, 0, eGenCount - 1));
  wchar_t const* wszQuote = RandomIn(rng, 0, 1) ? L"'" : L"\"";
  auto Value = [&]() {
    std::wstring ws = RandomRun(rng, eEncoding, 5);
    // The other quote may stand raw; the same one never.
    for (wchar_t& c : ws) {
      if (c == *wszQuote) c = L'q';
    }
    return ws;
  };
  // Every text piece starts with a letter, so that no reader's white space
  // rule at the start of a piece comes into play.
  std::wstring ws = L"<r a=" + std::wstring(wszQuote) + Value() + wszQuote + L"><c b=" + wszQuote +
                    Value() + wszQuote + L">t" + RandomRun(rng, eEncoding, 5) + L"</c" +
                    RandomEndSpace(rng) + L">t" + RandomRun(rng, eEncoding, 4) + L"<d/>t" +
                    RandomRun(rng, eEncoding, 4) + L"</r" + RandomEndSpace(rng) + L">";
  std::wstring wsDeclaration = L"<?xml version='1.0' encoding='";
  switch (eEncoding) {
    case eGenUTF8: return (RandomIn(rng, 0, 3) == 0 ? "\xef\xbb\xbf" : "") + Utf8(ws);
    case eGenUTF8Declared:
      return (RandomIn(rng, 0, 3) == 0 ? "\xef\xbb\xbf" : "") +
             Utf8(wsDeclaration + (RandomIn(rng, 0, 1) ? L"UTF-8" : L"utf-8") + L"'?>" + ws);
    case eGenLatin1:
      return Latin1(L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + ws);
    case eGenUTF8AsLatin1:
      // UTF-8 bytes under a Latin-1 declaration: every byte one character.
      return Latin1(wsDeclaration + L"ISO-8859-1'?>") + Utf8(ws);
    case eGenASCII: {
      std::string s = Latin1(wsDeclaration + L"US-ASCII'?>" + ws);
      if (RandomIn(rng, 0, 3) == 0) s.insert(s.size() - 6, 1, static_cast<char>(RandomIn(rng, 0x80, 0xFF)));
      return s;
    }
    default: {
      bool bBigEndian = RandomIn(rng, 0, 1) != 0;
      bool bDeclared = RandomIn(rng, 0, 2) != 0;
      return Utf16((bDeclared ? wsDeclaration + L"UTF-16'?>" : std::wstring()) + ws, bBigEndian,
                   !bDeclared || RandomIn(rng, 0, 1));
    }
  }
}

}  // namespace

TEST(XmlReadingRules, GeneratedDocumentsGiveExpatsTree) {
  std::mt19937 rng(53110);
  std::vector<std::string> vDocs;
  while (vDocs.size() < 2500) vDocs.push_back(RandomDocument(rng));
  int iAccepted = CompareWithExpat(vDocs);
  // Both verdicts are reached often.
  EXPECT_GT(iAccepted, 1500);
  EXPECT_LT(iAccepted, 2450);
}

// A document python's own writer (xml.sax.saxutils) writes from values with
// raw tabs, line ends and markup characters: expat and our reader read the
// same tree from it.
TEST(XmlReadingRules, DocumentsPythonWritesReadTheSameInBoth) {
  static const char s_szScript[] =
      "import random, sys\n"
      "from xml.sax.saxutils import XMLGenerator\n"
      "rng = random.Random(5353)\n"
      "alphabet = ['\\t', '\\n', '\\r', '\\r\\n', ' ', '&', '<', '>', '\"', \"'\", 'a', 'b',\n"
      "            '\\u00e9', '\\u4e2d', '\\U0001F600', ';', '#']\n"
      "def value():\n"
      "    return ''.join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))\n"
      "for i in range(200):\n"
      "    with open('%s/w%d.xml' % (sys.argv[1], i), 'w', encoding='utf-8', newline='') as f:\n"
      "        g = XMLGenerator(f, 'utf-8')\n"
      "        g.startDocument()\n"
      "        g.startElement('r', {'a': value(), 'b': value()})\n"
      "        g.characters('t' + value())\n"
      "        g.startElement('c', {'v': value()})\n"
      "        g.characters('t' + value())\n"
      "        g.endElement('c')\n"
      "        g.characters('t' + value())\n"
      "        g.endElement('r')\n"
      "        g.endDocument()\n";
  vrxtest::TempDir dir;
  ASSERT_EQ(vrxtest::RunTool({"/usr/bin/python3", "-c", s_szScript, dir.Path()}), 0);
  std::vector<std::string> vDocs;
  for (int i = 0; i < 200; ++i) vDocs.push_back(vrxtest::ReadFile(dir.File("w" + std::to_string(i) + ".xml")));
  ASSERT_FALSE(vDocs.back().empty());
  EXPECT_EQ(CompareWithExpat(vDocs), 200);
}

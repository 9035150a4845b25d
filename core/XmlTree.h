// The in-memory form of every settings file and XML message: one tree of
// elements (qualified name, attributes in name order, ordered children, one
// text), the namespace rules on it and the one-pass parser that builds it from
// wide text or from a text file. The parser accepts the XML our own writer
// produces plus processing instructions, character references and free white
// space between elements; comments, CDATA sections and document type
// declarations are refused, so no entity is ever defined, fetched or expanded
// beyond the fixed ones. Text that holds a value that is no Unicode character
// (a surrogate, above U+10FFFF) or a character reference to anything XML
// cannot carry is refused whole rather than read as some other character.
//
// Line ends and attribute values are read as every XML reader reads them,
// before any reference is expanded: in character data a CR LF pair and a
// lone CR become one LF; in an attribute value each TAB, LF and CR becomes a
// space (a CR LF pair one space). References stay what they name ("&#10;" is
// a line feed, "&#13;" a carriage return), which is how the writer keeps
// those characters, so what it writes reads back identical. Bytes are read
// in the encoding their declaration names (core/XmlEncoding.h) or refused.
//
// Input from peers reaches this parser: nesting is limited to
// CVariablesTree::MAX_NESTING_DEPTH levels, and nothing that copies, merges,
// writes or destroys a tree recurses, so trees built by code of any depth are
// safe too.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/XmlEncoding.h"

class CVariablesTree;
class CVariablesSubTree;

// Attribute name -> value, ordered by the standard text ordering of the names
// (a prefix sorts before the longer text). Names are kept as written, prefix
// included; namespace declarations ("xmlns", "xmlns:p") are ordinary entries.
class CNodeAttributesMap : public std::map<std::wstring, std::wstring> {
 public:
  // Reads name='value' pairs from *ppwszPos (zero-terminated text) into the
  // map; a name already present keeps its first value. Stops with success at
  // '/', '>' or wcTerminator, leaving *ppwszPos on that character; fails at
  // the end of the text, at a name without '=' or a value without quotes.
  // On failure *ppwszPos is where the fault was found. Values are read as
  // XML reads them: raw TAB, LF and CR become spaces (CR LF one space), then
  // references are expanded.
  bool Parse(wchar_t const** ppwszPos, wchar_t wcTerminator);
  // The same over text that ends at pwszEnd (no terminator needed).
  bool Parse(wchar_t const** ppwszPos, wchar_t const* pwszEnd, wchar_t wcTerminator);

  // Writer side: each attribute as ' name="escaped value"' in map order.
  void ToTagAttributes(std::wstring& wsOut) const;
  // The same without "xmlns" and the "xmlns:p" declarations.
  void ToTagAttributesNoNS(std::wstring& wsOut) const;
  // Characters ToTagAttributes appends.
  size_t ToTagAttributesLength() const;
  // Sets every attribute of pOther here (added or replaced).
  void MergeWith(CNodeAttributesMap const* pOther);
};

// The owned children of one element, in document order.
class CVariablesSubTreesVector : public std::vector<CVariablesSubTree*> {
 public:
  CVariablesSubTreesVector() = default;
  ~CVariablesSubTreesVector() { Clear(); }
  CVariablesSubTreesVector(CVariablesSubTreesVector const&) = delete;
  CVariablesSubTreesVector& operator=(CVariablesSubTreesVector const&) = delete;

  // Destroys every child (and all below it, without recursion) and empties
  // the list; null entries are skipped.
  void Clear();
  // Index of the first child named wsName among [iStart, iEnd), then among
  // [0, iStart); -1 when none. Callers keep both bounds within size().
  int FindSubTreeEx(std::wstring const& wsName, int iStart, int iEnd) const;
};

// One element.
class CVariablesSubTree {
 public:
  // An empty element; it does not add itself to the parent's children.
  CVariablesSubTree(std::wstring wsName, CVariablesTree* pTree, CVariablesSubTree* pParent,
                    int iPosition);
  // A deep copy of other (name, attributes, text, all children) placed in
  // pTree under pParent at iPosition; the caller adds it to the parent.
  CVariablesSubTree(CVariablesSubTree const& other, CVariablesTree* pTree,
                    CVariablesSubTree* pParent, int iPosition);
  ~CVariablesSubTree();
  CVariablesSubTree(CVariablesSubTree const&) = delete;
  CVariablesSubTree& operator=(CVariablesSubTree const&) = delete;

  // Appends deep copies of other's children, in order. Safe when other is
  // this element or lies below it: the copies are complete before they are
  // added.
  void CloneChildrenFrom(CVariablesSubTree const& other);

  // Appends a new empty element as the last child and returns it.
  CVariablesSubTree* AppendChild(std::wstring const& wsName);
  // Removes and destroys every child named wszName; the others keep their
  // order and are renumbered. Returns the number removed.
  int RemoveChildrenByName(wchar_t const* wszName);

  // Declares wszURI for the prefix of wszQualifiedName here unless it
  // already resolves to it; nothing for a null or empty URI.
  void AddNamespaceURI(wchar_t const* wszQualifiedName, wchar_t const* wszURI);
  // Sets the declaration attribute of wsPrefix to wsURI unless the prefix
  // already resolves to exactly that URI at this element.
  void SetNamespaceURI(std::wstring const& wsPrefix, std::wstring const& wsURI);
  // The URI declared for wsPrefix on this element or the nearest ancestor;
  // false (and an empty URI) when none declares it.
  bool GetNamespaceURI(std::wstring const& wsPrefix, std::wstring& wsURI) const;
  // The local name and the URI of the element's prefix; the result of
  // GetNamespaceURI.
  bool GetNameAndURI(std::wstring& wsLocalName, std::wstring& wsURI) const;
  // The next child of the parent, null for the root and the last child.
  CVariablesSubTree* GetNextSibling() const;

  // Merges pOther into this element (attributes, text, the "__merge_options"
  // rule, then children paired by name in order). Nothing for null. Safe when
  // pOther is this element, an ancestor or a descendant.
  void MergeWith(CVariablesSubTree const* pOther);

  std::wstring m_wsName;                // qualified name as written
  CNodeAttributesMap m_mapAttributes;
  CVariablesSubTreesVector m_vChildren; // owned
  std::wstring m_wsText;                // unescaped character content
  CVariablesTree* m_pTree;              // not owned
  CVariablesSubTree* m_pParent;         // not owned; null for the root
  int m_iPosition;                      // index in the parent's children
};

// Where and why the last parse failed.
struct SXMLParseError {
  int m_iOffset;         // characters from the start of the text
  int m_iLine;           // 1-based, counted by line feeds
  int m_iColumn;         // 1-based, in characters
  const char* m_szReason;  // fixed text, never the document's content
};

// One document.
class CVariablesTree {
 public:
  // Deepest element nesting a parse accepts (the root is level 1).
  enum { MAX_NESTING_DEPTH = 256 };

  CVariablesTree();
  ~CVariablesTree();
  CVariablesTree(CVariablesTree const&) = delete;
  CVariablesTree& operator=(CVariablesTree const&) = delete;

  // Creates an element named wsName as the last child of pParent, or as the
  // new root (destroying the old content) when pParent is null, then
  // declares wszURI for its prefix (AddNamespaceURI). Returns the element.
  CVariablesSubTree* AppendNode(std::wstring const& wsName, wchar_t const* wszURI,
                                CVariablesSubTree* pParent);
  // Adds a deep copy of pSource the same way; no declaration is added.
  // Null when pSource is null.
  CVariablesSubTree* AppendClone(CVariablesSubTree const* pSource, CVariablesSubTree* pParent);

  // Parses zero-terminated wide text; one byte order mark (U+FEFF) at its
  // start is skipped. The text is already characters, so the encoding a
  // declaration names is not checked. On success the old content is replaced; on failure it
  // is kept (only the header flag may have been set) and GetParseError()
  // tells where and why.
  bool FromXML(wchar_t const* wszXML);
  // The same over counted text (a zero character inside ends the text).
  bool FromXML(wchar_t const* pwszXML, size_t nLength);
  // The same over nBytes of XML text in the encoding its byte order mark and
  // declaration name (UTF-8 when they name none; see core/XmlEncoding.h). A
  // text that names an encoding this reader cannot read, or one that does
  // not fit its bytes, is refused; so is one not well-formed in its
  // encoding, the error then standing at the first character that could not
  // be read. Every declaration in the text must fit the encoding read.
  bool FromUTF8(char const* pText, size_t nBytes);
  // Reads a file's bytes and parses them as FromUTF8 does, characters 0
  // read as spaces. A failure is logged with the path, the file size and
  // the position, never with the file's content (settings hold passwords).
  bool FromFile(wchar_t const* wszPath);
  static void ReplaceNullsWithSpaces(std::wstring& wsText);

  // The document as compact text (the declaration first when the header
  // flag is set); false, with the string untouched, for an empty tree.
  bool ToXML(std::wstring& wsXML) const;
  // Exact character count ToXML produces.
  size_t ToXMLLength() const;
  // Writes the document as UTF-8 with a byte order mark. The file is replaced
  // atomically: a temporary file beside it is written, synced and renamed
  // over it, so a crash leaves the old or the new file. False, with no file
  // touched, for an empty tree.
  bool ToFile(wchar_t const* wszPath) const;

  CVariablesSubTree* GetRoot() const { return m_pRoot; }
  SXMLParseError const& GetParseError() const { return m_sParseError; }

  CVariablesSubTree* m_pRoot;  // owned; null for an empty document
  bool m_bHeader;              // write the XML declaration before the root

 private:
  void AddNodeToTree(CVariablesSubTree* pNode, CVariablesSubTree* pParent);
  void SetRoot(CVariablesSubTree* pRoot);
  // The parse itself; every declaration's encoding must fit eRead unless it
  // is eUnknown (wide text from a caller).
  bool ParseText(wchar_t const* pwszXML, size_t nLength, EXMLEncoding eRead);
  // Decodes the bytes and parses them (characters 0 as spaces when asked).
  bool ParseBytes(char const* pText, size_t nBytes, bool bZerosAsSpaces);
  // Records a failed parse of the text at pBegin that stopped at p.
  void SetParseError(wchar_t const* pBegin, wchar_t const* p, const char* szReason);

  SXMLParseError m_sParseError;
};

// What a reader does with the raw line and tab characters of a piece before
// its references are expanded.
enum class EXMLRawText : int {
  eKept,            // nothing (text that was never XML markup)
  eCharacterData,   // CR LF and a lone CR become LF
  eAttributeValue,  // TAB, LF and CR become a space, CR LF one space
};

// Unescaping of text and attribute values: the five XML entities, "&null;"
// (the character 0) and decimal or hexadecimal character references.
struct SUnEscapeXMLText {
  // Appends the unescaped form of the nLength characters at pText to wsOut,
  // the raw characters first normalised as eRaw says (a reference is never
  // normalised). An '&' that starts none of the known forms stays as it is.
  // A character reference ("&#" digits ";" or "&#x" hex digits ";", the 'x'
  // lower-case only, as XML has it) must name a
  // character XML can carry (tab, line feed, carriage return, U+0020 and up
  // except surrogates, U+FFFE and U+FFFF, at most U+10FFFF); any other text
  // after "&#" makes the result false, with *ppBadReference (when given) at
  // its '&' and wsOut holding the text before it.
  [[nodiscard]] static bool ReplaceAllSubstringsWithChar(wchar_t const* pText, size_t nLength,
                                                         std::wstring& wsOut, EXMLRawText eRaw,
                                                         wchar_t const** ppBadReference = nullptr);
};

// How programs handle XML: CEasyXML, a document whose copies share one tree,
// CEasyXMLNode, a handle of one element in it with typed text and attribute
// accessors, and IXMLAble, the interface of every record that is stored or
// exchanged as XML. Each record writes and reads itself with one
// SyncXML(CEasyXMLNode&, bool bWrite) routine that serves both directions;
// reading leaves a field whose element or attribute is missing as it was,
// except lists, which are emptied and refilled from their parent element.
//
// Value texts: int "%d", long long "%lld", double "%g" (six significant
// digits), bool "True"/"False" (read as true when the text begins with T, t,
// Y or y); narrow text is UTF-8. A get returns false, leaving the value
// untouched, only for an invalid handle or an absent attribute.
//
// A handle is valid while its element exists: replacing the root
// (AddRoot, a successful load), removing children and destroying the last
// copy of the document end it. Documents and handles are used by one thread
// at a time; only the sharing count of the document is thread-safe.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/XmlTree.h"
#include "core/XmlWriter.h"

namespace mu {
// The namespace URI bound to the prefix "vrx:" of every system document and
// message, declared once on each root. Both ends of a connection must use
// the same text.
extern const wchar_t g_wszSystemNamespaceURI[];
}  // namespace mu

class CEasyXMLNode {
 public:
  explicit CEasyXMLNode(CVariablesSubTree* pNode = nullptr) : m_pNode(pNode) {}

  bool IsValid() const { return m_pNode != nullptr; }
  void Invalidate() { m_pNode = nullptr; }
  // The element itself (null for an invalid handle).
  CVariablesSubTree* GetSubTree() const { return m_pNode; }

  CEasyXMLNode GetFirstChild() const;
  CEasyXMLNode GetNextSibling() const;
  // The qualified name; false and an empty string for an invalid handle.
  bool GetName(std::wstring& wsName) const;

  // First child whose qualified name equals wszName exactly.
  CEasyXMLNode GetChildByName(wchar_t const* wszName) const;
  // First child with this local name whose prefix resolves to exactly wsURI,
  // whatever the prefix (documents of other parties).
  CEasyXMLNode GetChildByName(std::wstring const& wsLocalName, std::wstring const& wsURI) const;

  // Appends a new empty last child; its prefix is declared on it only when
  // the URI is not empty and does not already resolve there.
  CEasyXMLNode AppendChild(std::wstring const& wsName, wchar_t const* wszURI);
  // Appends a deep copy of another element (invalid when either is invalid).
  CEasyXMLNode AppendChild(CEasyXMLNode xnOther);
  // Removes every child named wszName; the rest keep their order. Returns
  // the number removed.
  int RemoveChildrenByName(wchar_t const* wszName);
  // GetChildByName, then, when missing and bCreate is set, AppendChild.
  CEasyXMLNode SyncChild(wchar_t const* wszName, wchar_t const* wszURI, bool bCreate);
  // Merges another element into this one (partial settings updates).
  bool MergeWith(CEasyXMLNode xnOther);

  // Element text.
  bool GetTextValue(std::wstring& wsValue) const;
  bool GetTextValue(std::string& sValue) const;
  bool GetTextValue(int& iValue) const;
  bool GetTextValue(long long& llValue) const;
  bool GetTextValue(double& dValue) const;
  bool GetTextValue(bool& bValue) const;
  bool SetTextValue(std::wstring const& wsValue);
  bool SetTextValue(wchar_t const* wszValue);
  bool SetTextValue(std::string const& sValue);
  bool SetTextValue(char const* szValue);
  bool SetTextValue(int iValue);
  bool SetTextValue(long long llValue);
  bool SetTextValue(double dValue);
  bool SetTextValue(bool bValue);

  // Attributes, looked up and stored under exactly the given name, prefix
  // included. The URI of the setters is not used: the prefix must already
  // be declared above (on the root of system documents).
  bool GetAttributeValue(wchar_t const* wszName, std::wstring& wsValue) const;
  bool GetAttributeValue(wchar_t const* wszName, std::string& sValue) const;
  bool GetAttributeValue(wchar_t const* wszName, int& iValue) const;
  bool GetAttributeValue(wchar_t const* wszName, long long& llValue) const;
  bool GetAttributeValue(wchar_t const* wszName, double& dValue) const;
  bool GetAttributeValue(wchar_t const* wszName, bool& bValue) const;
  bool SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI, std::wstring const& wsValue);
  bool SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI, wchar_t const* wszValue);
  bool SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI, std::string const& sValue);
  bool SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI, char const* szValue);
  bool SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI, int iValue);
  bool SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI, long long llValue);
  bool SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI, double dValue);
  bool SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI, bool bValue);

  // Adds name='value' pairs read from the text as XML reads attributes (raw
  // tabs and line ends in a value become spaces); names already present keep
  // their values. False when the text stops being attribute text (the pairs
  // before that stay set).
  bool SetAttributesFromText(std::wstring const& wsText);
  // Appends the attributes, without namespace declarations, as
  // ' name="escaped value"' each.
  bool GetAttributesTextWithoutNS(std::wstring& wsText) const;

 private:
  CVariablesSubTree* m_pNode;  // not owned
};

class CEasyXML {
 public:
  CEasyXML();
  CEasyXML(CEasyXML const& other);
  CEasyXML& operator=(CEasyXML const& other);
  ~CEasyXML();

  // The root element; invalid for an empty document.
  CEasyXMLNode GetRoot() const;
  // Replaces the whole content with a new root and declares wszURI for its
  // prefix on it (nothing for a null or empty URI).
  CEasyXMLNode AddRoot(wchar_t const* wszName, wchar_t const* wszURI);
  // Parses the text; the new root, or an invalid handle with the previous
  // content kept (GetParseError tells where parsing stopped).
  CEasyXMLNode LoadFromText(wchar_t const* wszText);
  // The same from iTextLength bytes in the encoding their byte order mark
  // and declaration name (UTF-8 when none; CVariablesTree::FromUTF8); text
  // not well-formed in it, or naming an encoding we cannot read, is refused.
  CEasyXMLNode LoadFromText(char const* szText, int iTextLength);
  // Reads a file the same way; root or invalid handle.
  CEasyXMLNode LoadFromFile(wchar_t const* wszPath);
  // Writes UTF-8 with a byte order mark, replacing the file atomically.
  bool SaveToFile(wchar_t const* wszPath) const;
  // The document as compact text; false (string untouched) when empty.
  bool GetXML(std::wstring& wsXML) const;
  // The same in UTF-8 without byte order mark; empty and false when empty.
  bool GetXML(std::string& sXML) const;

  SXMLParseError const& GetParseError() const;

 private:
  struct SShared {
    CVariablesTree m_vtTree;
    std::atomic<int> m_iRefCount{1};
  };
  static void Release(SShared* pShared);

  SShared* m_pShared;
};

// Message type numbers of the records.
enum EXMLMessageType : int {
  XMT_CAPTURE_DEVICE_COMMAND = 1,
  XMT_CAPTURE_DEVICE_EVENT = 2,
  XMT_CAPTURE_DEVICE_CONFIGURATION = 3,
  XMT_CAPTURE_DEVICE_STATUS = 4,
  XMT_CAPTURE_DEVICE_RULES = 5,
  XMT_LOGGING_PARAMETERS = 6,
  XMT_MAINTENANCE_MESSAGE = 7,
  XMT_MEDIA_RECORDER_CONFIGURATION = 8,
  XMT_MONITOR_IDENTIFICATION = 9,
  XMT_MONITOR_MESSAGE = 10,
  XMT_SOFTWARE_UPDATES_CONFIGURATION = 11,
  XMT_DEVICES_SUMMARY_MESSAGE = 12,
  XMT_CAPTURE_DEVICE_STATUS_EXTENSION = 14,
};

// Every XML-serialisable record. ToXML appends the record's element
// ("vrx:" + record name, system namespace URI) to the parent and writes the
// record into it; FromXML reads the record from its own element, which the
// caller has located.
class IXMLAble {
 public:
  virtual bool ToXML(CEasyXMLNode& xnParent) = 0;
  virtual bool FromXML(CEasyXMLNode& xnNode) = 0;
  // Byte count of a binary block that travels after the XML text (0 when
  // none); a record that can carry one stores into *pppData the address of
  // its member that points to the block.
  virtual int GetExtraBinaryData(void*** pppData) = 0;
  virtual int GetXMLMessageType() = 0;

 protected:
  ~IXMLAble() = default;  // records are never destroyed through this interface
};

// ---- The record convention ----------------------------------------------------
// Steps a SyncXML routine is made of; each writes when bWrite is set and reads
// otherwise. Names carry the prefix "vrx:"; new elements are appended in the
// system namespace.

// One row of an enumeration's value/text table (the tables g_...Enums).
struct SXMLEnumText {
  int iValue;
  wchar_t const* wszText;  // null: the value has no text and is not written
};

namespace mu {

// The text of the first row holding iValue; null when there is none or its
// text is null.
wchar_t const* EnumValueToText(int iValue, SXMLEnumText const* pTable, int iRows);
// The value of the first row whose text equals wsText exactly (letter case
// included); false when none does.
bool EnumTextToValue(std::wstring const& wsText, SXMLEnumText const* pTable, int iRows, int& iValue);

// A value in the text of the child wszName. Writing finds or appends the
// child and sets its text (true); reading gets the text of the first such
// child, false with the value unchanged when it is missing.
template <class T>
bool SyncXMLChild(CEasyXMLNode& xnParent, wchar_t const* wszName, T& value, bool bWrite) {
  CEasyXMLNode xnChild = xnParent.SyncChild(wszName, g_wszSystemNamespaceURI, bWrite);
  return bWrite ? xnChild.SetTextValue(value) : xnChild.GetTextValue(value);
}

// A value in the attribute wszName of the element.
template <class T>
bool SyncXMLAttribute(CEasyXMLNode& xnNode, wchar_t const* wszName, T& value, bool bWrite) {
  return bWrite ? xnNode.SetAttributeValue(wszName, g_wszSystemNamespaceURI, value)
                : xnNode.GetAttributeValue(wszName, value);
}

// An enumeration written as its table text in the child wszName. A value
// without text writes nothing; an unknown or missing text leaves the value
// unchanged; both report false.
template <class E>
bool SyncXMLChildEnum(CEasyXMLNode& xnParent, wchar_t const* wszName, E& eValue,
                      SXMLEnumText const* pTable, int iRows, bool bWrite) {
  if (bWrite) {
    wchar_t const* wszText = EnumValueToText(static_cast<int>(eValue), pTable, iRows);
    return wszText && xnParent.SyncChild(wszName, g_wszSystemNamespaceURI, true).SetTextValue(wszText);
  }
  std::wstring wsText;
  int iValue = 0;
  if (!xnParent.GetChildByName(wszName).GetTextValue(wsText) ||
      !EnumTextToValue(wsText, pTable, iRows, iValue)) {
    return false;
  }
  eValue = static_cast<E>(iValue);
  return true;
}

// The same in the attribute wszName of the element.
template <class E>
bool SyncXMLAttributeEnum(CEasyXMLNode& xnNode, wchar_t const* wszName, E& eValue,
                          SXMLEnumText const* pTable, int iRows, bool bWrite) {
  if (bWrite) {
    wchar_t const* wszText = EnumValueToText(static_cast<int>(eValue), pTable, iRows);
    return wszText && xnNode.SetAttributeValue(wszName, g_wszSystemNamespaceURI, wszText);
  }
  std::wstring wsText;
  int iValue = 0;
  if (!xnNode.GetAttributeValue(wszName, wsText) || !EnumTextToValue(wsText, pTable, iRows, iValue)) {
    return false;
  }
  eValue = static_cast<E>(iValue);
  return true;
}

// A list as entry elements wszEntryName of xnParent; TEntry has
// SyncXML(CEasyXMLNode&, bool). Writing replaces the parent's entries with
// one per list entry, in order. Reading empties the list and reads one entry
// from every child of that name, in document order, skipping other
// children. False when the parent is missing (the list is then untouched)
// or when writing an entry reported false.
template <class TEntry>
bool SyncXMLList(CEasyXMLNode& xnParent, wchar_t const* wszEntryName, std::vector<TEntry>& vList,
                 bool bWrite) {
  if (!xnParent.IsValid()) return false;
  if (bWrite) {
    xnParent.RemoveChildrenByName(wszEntryName);
    bool bAll = true;
    for (TEntry& entry : vList) {
      CEasyXMLNode xnEntry = xnParent.AppendChild(wszEntryName, g_wszSystemNamespaceURI);
      if (!entry.SyncXML(xnEntry, true)) bAll = false;
    }
    return bAll;
  }
  vList.clear();
  std::wstring wsName;
  for (CEasyXMLNode xn = xnParent.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
    if (!xn.GetName(wsName) || wsName != wszEntryName) continue;
    vList.emplace_back();
    vList.back().SyncXML(xn, false);
  }
  return true;
}

}  // namespace mu

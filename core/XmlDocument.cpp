// Documents shared among their copies, element handles and the typed value
// texts every record uses.
#include "core/XmlDocument.h"

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextConversion.h"

// Works as a thin layer over CVariablesTree and CVariablesSubTree, which hold, parse and write the
// elements. A document reaches its tree through the counted SShared block, while a handle is a
// bare pointer to one element, so a handle does not keep the tree alive: a copy of the document
// must outlive it. Values are stored as wide text; getters convert from it to the requested type
// and setters convert to it. Calls on an invalid handle give false, 0 or another invalid handle,
// so lookups can be chained and checked once at the end.
const wchar_t mu::g_wszSystemNamespaceURI[] = L"http://www.velmarix.com/VRX";

namespace {

// A null pointer gives an empty text whatever the length says, which lets the char const* setters
// pass null through with length 0.
std::wstring FromUTF8(char const* szText, size_t nLength) {
  std::wstring wsText;
  if (szText) mu::ConvertString(szText, static_cast<int>(nLength), wsText);
  return wsText;
}

}  // namespace

// ---- Element handles -------------------------------------------------------------

CEasyXMLNode CEasyXMLNode::GetFirstChild() const {
  if (!m_pNode || m_pNode->m_vChildren.empty()) return CEasyXMLNode();
  return CEasyXMLNode(m_pNode->m_vChildren.front());
}

// The last sibling yields an invalid handle, which is what ends loops such as the one in
// mu::SyncXMLList.
CEasyXMLNode CEasyXMLNode::GetNextSibling() const {
  return CEasyXMLNode(m_pNode ? m_pNode->GetNextSibling() : nullptr);
}

bool CEasyXMLNode::GetName(std::wstring& wsName) const {
  if (!m_pNode) {
    wsName.clear();
    return false;
  }
  wsName = m_pNode->m_wsName;
  return true;
}

// Compares the stored name as written, prefix included, so "a:Item" and "b:Item" differ here even
// when both prefixes stand for the same URI; the overload with a URI matches both.
CEasyXMLNode CEasyXMLNode::GetChildByName(wchar_t const* wszName) const {
  if (!m_pNode || !wszName) return CEasyXMLNode();
  for (CVariablesSubTree* pChild : m_pNode->m_vChildren) {
    if (pChild && pChild->m_wsName == wszName) return CEasyXMLNode(pChild);
  }
  return CEasyXMLNode();
}

CEasyXMLNode CEasyXMLNode::GetChildByName(std::wstring const& wsLocalName,
                                          std::wstring const& wsURI) const {
  FUNC_STATE_ENTRY("EXN::GCBN2");
  if (!m_pNode) return CEasyXMLNode();
  std::wstring wsChildLocal;
  std::wstring wsChildURI;
  for (CVariablesSubTree* pChild : m_pNode->m_vChildren) {
    // A child whose name and URI cannot be obtained is passed over and does not end the search.
    if (!pChild || !pChild->GetNameAndURI(wsChildLocal, wsChildURI)) continue;
    if (wsChildLocal == wsLocalName && wsChildURI == wsURI) return CEasyXMLNode(pChild);
  }
  return CEasyXMLNode();
}

CEasyXMLNode CEasyXMLNode::AppendChild(std::wstring const& wsName, wchar_t const* wszURI) {
  if (!m_pNode) return CEasyXMLNode();
  CVariablesSubTree* pChild = m_pNode->AppendChild(wsName);
  // The prefix is declared only after the child has joined its parent, so a declaration on an
  // element above is found and not repeated on the child.
  pChild->AddNamespaceURI(wsName.c_str(), wszURI);
  return CEasyXMLNode(pChild);
}

CEasyXMLNode CEasyXMLNode::AppendChild(CEasyXMLNode xnOther) {
  FUNC_STATE_ENTRY("EXN::AC2");
  if (!m_pNode || !xnOther.m_pNode) return CEasyXMLNode();
  // The copy is complete before it joins, so the other element may be this
  // one or one of its ancestors.
  CVariablesSubTree* pCopy = new CVariablesSubTree(*xnOther.m_pNode, m_pNode->m_pTree, m_pNode,
                                                   static_cast<int>(m_pNode->m_vChildren.size()));
  // The count handed to the copy was taken before this push, so it equals the position the copy
  // gets here: with three children present it is 3.
  m_pNode->m_vChildren.push_back(pCopy);
  return CEasyXMLNode(pCopy);
}

int CEasyXMLNode::RemoveChildrenByName(wchar_t const* wszName) {
  return m_pNode ? m_pNode->RemoveChildrenByName(wszName) : 0;
}

// An existing child is returned as it is and wszURI plays no part; the URI matters only when the
// child is created. With bCreate false a missing child gives an invalid handle, whose GetTextValue
// returns false, and that is how mu::SyncXMLChild leaves a field unchanged.
CEasyXMLNode CEasyXMLNode::SyncChild(wchar_t const* wszName, wchar_t const* wszURI, bool bCreate) {
  CEasyXMLNode xnChild = GetChildByName(wszName);
  if (!xnChild.IsValid() && bCreate && wszName) xnChild = AppendChild(wszName, wszURI);
  return xnChild;
}

bool CEasyXMLNode::MergeWith(CEasyXMLNode xnOther) {
  if (!m_pNode || !xnOther.m_pNode) return false;
  m_pNode->MergeWith(xnOther.m_pNode);
  return true;
}

// ---- Text values -------------------------------------------------------------------

bool CEasyXMLNode::GetTextValue(std::wstring& wsValue) const {
  if (!m_pNode) return false;
  wsValue = m_pNode->m_wsText;
  return true;
}

bool CEasyXMLNode::GetTextValue(std::string& sValue) const {
  if (!m_pNode) return false;
  mu::ConvertString(m_pNode->m_wsText.data(), static_cast<int>(m_pNode->m_wsText.size()), sValue);
  return true;
}

// True says only that the element exists. The text is not checked for being a number, and iValue
// is overwritten with whatever mu::StringToInt makes of it; the other typed getters behave alike.
bool CEasyXMLNode::GetTextValue(int& iValue) const {
  if (!m_pNode) return false;
  iValue = mu::StringToInt(m_pNode->m_wsText);
  return true;
}

bool CEasyXMLNode::GetTextValue(long long& llValue) const {
  if (!m_pNode) return false;
  llValue = mu::StringToInt64(m_pNode->m_wsText);
  return true;
}

bool CEasyXMLNode::GetTextValue(double& dValue) const {
  if (!m_pNode) return false;
  dValue = mu::StringToDouble(m_pNode->m_wsText);
  return true;
}

bool CEasyXMLNode::GetTextValue(bool& bValue) const {
  if (!m_pNode) return false;
  bValue = mu::StringToBool(m_pNode->m_wsText);
  return true;
}

bool CEasyXMLNode::SetTextValue(std::wstring const& wsValue) {
  if (!m_pNode) return false;
  m_pNode->m_wsText = wsValue;
  return true;
}

// Needed beside the std::wstring overload: a pointer converts to bool by a built-in conversion,
// which C++ prefers to building a string, so without this overload a wide literal would be stored
// as a bool. Null stores an empty text.
bool CEasyXMLNode::SetTextValue(wchar_t const* wszValue) {
  if (!m_pNode) return false;
  m_pNode->m_wsText = wszValue ? wszValue : L"";
  return true;
}

bool CEasyXMLNode::SetTextValue(std::string const& sValue) {
  if (!m_pNode) return false;
  m_pNode->m_wsText = FromUTF8(sValue.data(), sValue.size());
  return true;
}

bool CEasyXMLNode::SetTextValue(char const* szValue) {
  if (!m_pNode) return false;
  m_pNode->m_wsText = FromUTF8(szValue, szValue ? std::char_traits<char>::length(szValue) : 0);
  return true;
}

bool CEasyXMLNode::SetTextValue(int iValue) {
  if (!m_pNode) return false;
  mu::IntToString(iValue, m_pNode->m_wsText);
  return true;
}

bool CEasyXMLNode::SetTextValue(long long llValue) {
  if (!m_pNode) return false;
  mu::Int64ToString(static_cast<int64_t>(llValue), m_pNode->m_wsText);
  return true;
}

// The %g form keeps six significant digits, so a value may not survive a round trip: 1234567.0 is
// stored as "1.23457e+06" and reads back as 1234570.
bool CEasyXMLNode::SetTextValue(double dValue) {
  if (!m_pNode) return false;
  mu::DoubleToString(dValue, m_pNode->m_wsText);
  return true;
}

bool CEasyXMLNode::SetTextValue(bool bValue) {
  if (!m_pNode) return false;
  mu::BoolToString(bValue, m_pNode->m_wsText);
  return true;
}

// ---- Attribute values ---------------------------------------------------------------

namespace {
// The attribute's value, null when the handle is invalid or it is absent.
std::wstring const* FindDocumentAttribute(CVariablesSubTree const* pNode, wchar_t const* wszName) {
  if (!pNode || !wszName) return nullptr;
  CNodeAttributesMap::const_iterator it = pNode->m_mapAttributes.find(wszName);
  // The result points at the value inside the element's map, so the getters copy or convert it at
  // once and do not hand the pointer out.
  return it == pNode->m_mapAttributes.end() ? nullptr : &it->second;
}
}  // namespace

// An attribute that is present but empty is found: true with an empty value. Only an absent one
// leaves wsValue alone.
bool CEasyXMLNode::GetAttributeValue(wchar_t const* wszName, std::wstring& wsValue) const {
  std::wstring const* pValue = FindDocumentAttribute(m_pNode, wszName);
  if (!pValue) return false;
  wsValue = *pValue;
  return true;
}

bool CEasyXMLNode::GetAttributeValue(wchar_t const* wszName, std::string& sValue) const {
  std::wstring const* pValue = FindDocumentAttribute(m_pNode, wszName);
  if (!pValue) return false;
  mu::ConvertString(pValue->data(), static_cast<int>(pValue->size()), sValue);
  return true;
}

bool CEasyXMLNode::GetAttributeValue(wchar_t const* wszName, int& iValue) const {
  std::wstring const* pValue = FindDocumentAttribute(m_pNode, wszName);
  if (!pValue) return false;
  iValue = mu::StringToInt(*pValue);
  return true;
}

bool CEasyXMLNode::GetAttributeValue(wchar_t const* wszName, long long& llValue) const {
  std::wstring const* pValue = FindDocumentAttribute(m_pNode, wszName);
  if (!pValue) return false;
  llValue = mu::StringToInt64(*pValue);
  return true;
}

bool CEasyXMLNode::GetAttributeValue(wchar_t const* wszName, double& dValue) const {
  std::wstring const* pValue = FindDocumentAttribute(m_pNode, wszName);
  if (!pValue) return false;
  dValue = mu::StringToDouble(*pValue);
  return true;
}

bool CEasyXMLNode::GetAttributeValue(wchar_t const* wszName, bool& bValue) const {
  std::wstring const* pValue = FindDocumentAttribute(m_pNode, wszName);
  if (!pValue) return false;
  bValue = mu::StringToBool(*pValue);
  return true;
}

bool CEasyXMLNode::SetAttributeValue(wchar_t const* wszName, wchar_t const* /*wszURI*/,
                                     std::wstring const& wsValue) {
  if (!m_pNode || !wszName) return false;
  // Adds the attribute or overwrites its value, unlike SetAttributesFromText, which keeps values
  // already present. The other setters end here, so the handle and name are checked in this one
  // place.
  m_pNode->m_mapAttributes[wszName] = wsValue;
  return true;
}

// Takes wide literals and table texts, which would otherwise convert to bool and be stored as
// such.
bool CEasyXMLNode::SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI,
                                     wchar_t const* wszValue) {
  return SetAttributeValue(wszName, wszURI, std::wstring(wszValue ? wszValue : L""));
}

bool CEasyXMLNode::SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI,
                                     std::string const& sValue) {
  return SetAttributeValue(wszName, wszURI, FromUTF8(sValue.data(), sValue.size()));
}

bool CEasyXMLNode::SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI,
                                     char const* szValue) {
  return SetAttributeValue(
      wszName, wszURI, FromUTF8(szValue, szValue ? std::char_traits<char>::length(szValue) : 0));
}

bool CEasyXMLNode::SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI, int iValue) {
  std::wstring wsValue;
  return SetAttributeValue(wszName, wszURI, mu::IntToString(iValue, wsValue));
}

bool CEasyXMLNode::SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI,
                                     long long llValue) {
  std::wstring wsValue;
  return SetAttributeValue(wszName, wszURI, mu::Int64ToString(static_cast<int64_t>(llValue), wsValue));
}

bool CEasyXMLNode::SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI, double dValue) {
  std::wstring wsValue;
  return SetAttributeValue(wszName, wszURI, mu::DoubleToString(dValue, wsValue));
}

bool CEasyXMLNode::SetAttributeValue(wchar_t const* wszName, wchar_t const* wszURI, bool bValue) {
  std::wstring wsValue;
  return SetAttributeValue(wszName, wszURI, mu::BoolToString(bValue, wsValue));
}

bool CEasyXMLNode::SetAttributesFromText(std::wstring const& wsText) {
  if (!m_pNode) return false;
  // The text's end is its terminating zero: reaching it after whole pairs
  // is success. A zero inside the text is not attribute text.
  if (wsText.find(L'\0') != std::wstring::npos) return false;
  wchar_t const* p = wsText.c_str();
  // The range runs one past the terminating zero so that Parse can meet its stop character: a='1'
  // has 5 characters and the range covers 6. An inner zero would look like the same stop and drop
  // the rest unnoticed, hence the check above.
  return m_pNode->m_mapAttributes.Parse(&p, wsText.c_str() + wsText.size() + 1, L'\0');
}

bool CEasyXMLNode::GetAttributesTextWithoutNS(std::wstring& wsText) const {
  if (!m_pNode) return false;
  m_pNode->m_mapAttributes.ToTagAttributesNoNS(wsText);
  return true;
}

// ---- Documents -----------------------------------------------------------------------

CEasyXML::CEasyXML() : m_pShared(new SShared) {}

// Both documents now use one tree, so a change made through either shows in both. Relaxed order is
// enough because the other document already holds a count, which keeps the block alive meanwhile.
CEasyXML::CEasyXML(CEasyXML const& other) : m_pShared(other.m_pShared) {
  m_pShared->m_iRefCount.fetch_add(1, std::memory_order_relaxed);
}

CEasyXML& CEasyXML::operator=(CEasyXML const& other) {
  SShared* pOld = m_pShared;
  // Counting up before the old block is released makes self-assignment work: a count of 1 goes to
  // 2 and back to 1. Releasing first would take it to 0 and delete the tree still in use.
  other.m_pShared->m_iRefCount.fetch_add(1, std::memory_order_relaxed);
  m_pShared = other.m_pShared;
  Release(pOld);
  return *this;
}

CEasyXML::~CEasyXML() { Release(m_pShared); }

// fetch_sub returns the count before the subtraction, so 1 marks the last holder: of two copies,
// the first to go sees 2 and leaves the tree, the second sees 1 and deletes it.
void CEasyXML::Release(SShared* pShared) {
  // The last holder sees every other holder's writes before it destroys.
  if (pShared->m_iRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pShared;
}

// The const covers the document object only; the handle gives write access to the shared tree.
CEasyXMLNode CEasyXML::GetRoot() const { return CEasyXMLNode(m_pShared->m_vtTree.m_pRoot); }

CEasyXMLNode CEasyXML::AddRoot(wchar_t const* wszName, wchar_t const* wszURI) {
  FUNC_STATE_ENTRY("EXML::AR");
  // The null last argument stands for no parent, which makes the node the root. The new content
  // appears in all copies of the document, and handles taken from any of them end.
  return CEasyXMLNode(m_pShared->m_vtTree.AppendNode(wszName ? wszName : L"", wszURI, nullptr));
}

CEasyXMLNode CEasyXML::LoadFromText(wchar_t const* wszText) {
  if (!m_pShared->m_vtTree.FromXML(wszText)) return CEasyXMLNode();
  return GetRoot();
}

CEasyXMLNode CEasyXML::LoadFromText(char const* szText, int iTextLength) {
  FUNC_STATE_ENTRY("EXML::LFT2");
  // A negative length is treated as 0; cast directly, -1 would become the largest size_t.
  if (!m_pShared->m_vtTree.FromUTF8(szText, iTextLength > 0 ? static_cast<size_t>(iTextLength) : 0))
    return CEasyXMLNode();
  return GetRoot();
}

CEasyXMLNode CEasyXML::LoadFromFile(wchar_t const* wszPath) {
  if (!m_pShared->m_vtTree.FromFile(wszPath)) return CEasyXMLNode();
  return GetRoot();
}

bool CEasyXML::SaveToFile(wchar_t const* wszPath) const { return m_pShared->m_vtTree.ToFile(wszPath); }

bool CEasyXML::GetXML(std::wstring& wsXML) const { return m_pShared->m_vtTree.ToXML(wsXML); }

bool CEasyXML::GetXML(std::string& sXML) const {
  FUNC_STATE_ENTRY("EXML::GX2");
  std::wstring wsXML;
  if (!m_pShared->m_vtTree.ToXML(wsXML)) {
    // Unlike the wide overload, this one empties the string on failure, so no earlier text remains
    // in it.
    sXML.clear();
    return false;
  }
  mu::ConvertString(wsXML.data(), static_cast<int>(wsXML.size()), sXML);
  return true;
}

// The error belongs to the shared tree, so it also reports a load made through another copy.
SXMLParseError const& CEasyXML::GetParseError() const { return m_pShared->m_vtTree.GetParseError(); }

// ---- Enumeration tables ----------------------------------------------------------------

wchar_t const* mu::EnumValueToText(int iValue, SXMLEnumText const* pTable, int iRows) {
  // A null table counts as one without rows. The search stops at the first row with the value even
  // if its text is null, so a later row with the same value is not reached.
  for (int i = 0; pTable && i < iRows; ++i) {
    if (pTable[i].iValue == iValue) return pTable[i].wszText;
  }
  return nullptr;
}

// Rows without text are skipped and iValue is set only on a match. Two texts may share a value:
// with rows {1, "On"} and {1, "Enabled"}, both read as 1, while EnumValueToText writes "On".
bool mu::EnumTextToValue(std::wstring const& wsText, SXMLEnumText const* pTable, int iRows,
                         int& iValue) {
  for (int i = 0; pTable && i < iRows; ++i) {
    if (pTable[i].wszText && wsText == pTable[i].wszText) {
      iValue = pTable[i].iValue;
      return true;
    }
  }
  return false;
}

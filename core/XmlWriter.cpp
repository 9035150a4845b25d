// Writing trees as compact XML text and files, the shared escaping, and the
// merge of a partial tree into a stored one. Like the parser, none of it
// recurses: a tree of any depth costs heap, never stack.
#include "core/XmlWriter.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/FileReplacement.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"

namespace {

// Written without a line break behind it, so the root's '<' follows the declaration directly.
const wchar_t g_wszXMLDeclaration[] = L"<?xml version='1.0' encoding='UTF-8'?>";
// sizeof counts the closing null too, hence the minus 1: only visible characters are appended and
// counted.
const size_t g_nXMLDeclarationLength = sizeof(g_wszXMLDeclaration) / sizeof(wchar_t) - 1;

// The escape of one character, null when it stays as it is.
inline wchar_t const* EscapeOf(wchar_t c, size_t& nLength, EEscapeContext eContext) {
  // nLength is set on every path, also when null is returned, so GetEscapedLength can add it
  // without looking at the result. The lengths are counted by hand and must match their literals:
  // a longer one would make append read past the string, a shorter one would cut the escape.
  switch (c) {
    case L'\0': nLength = 6; return L"&null;";
    case L'"': nLength = 6; return L"&quot;";
    case L'&': nLength = 5; return L"&amp;";
    case L'\'': nLength = 6; return L"&apos;";
    case L'<': nLength = 4; return L"&lt;";
    case L'>': nLength = 4; return L"&gt;";
    case L'\r': nLength = 5; return L"&#13;";
    case L'\t':
      // Leaves the switch for the common exit: in text a tab keeps its length of 1 and no escape.
      if (eContext != eEscapeInAttributeValue) break;
      nLength = 4;
      return L"&#9;";
    case L'\n':
      if (eContext != eEscapeInAttributeValue) break;
      nLength = 5;
      return L"&#10;";
    default: break;
  }
  nLength = 1;
  return nullptr;
}

// Decides between "<a/>" and "<a>...</a>". WriteStartTag, ToXMLLength and ToXML must all ask this
// same question, or an element closed by "/>" would also get an end tag. A child list of null
// pointers still counts as content and gives "<a></a>".
inline bool HasContent(CVariablesSubTree const* pNode) {
  return !pNode->m_vChildren.empty() || !pNode->m_wsText.empty();
}

// '<', the name, the attributes, then '>' or "/>".
void WriteStartTag(CVariablesSubTree const* pNode, std::wstring& wsOut) {
  wsOut.push_back(L'<');
  wsOut.append(pNode->m_wsName);
  pNode->m_mapAttributes.ToTagAttributes(wsOut);
  if (HasContent(pNode)) {
    wsOut.push_back(L'>');
  } else {
    wsOut.append(L"/>", 2);
  }
}

// Called once the children are written, so an element a with the text x and a child b becomes
// "<a><b/>x</a>".
void WriteEndTag(CVariablesSubTree const* pNode, std::wstring& wsOut) {
  SEscapeXMLText::AppendEscaped(pNode->m_wsText.data(), pNode->m_wsText.size(), wsOut);
  wsOut.append(L"</", 2);
  wsOut.append(pNode->m_wsName);
  wsOut.push_back(L'>');
}

// True when pNode is pOther or lies above or below it.
bool AreRelated(CVariablesSubTree const* pNode, CVariablesSubTree const* pOther) {
  // Climbs from pOther to its root; the element itself is the first one compared, which covers
  // equality.
  for (CVariablesSubTree const* p = pOther; p; p = p->m_pParent) {
    if (p == pNode) return true;
  }
  // Starts at the parent because pNode itself was compared above. Siblings and cousins pass both
  // loops and count as unrelated.
  for (CVariablesSubTree const* p = pNode->m_pParent; p; p = p->m_pParent) {
    if (p == pOther) return true;
  }
  return false;
}


}  // namespace

// ---- Escaping -------------------------------------------------------------------

bool SEscapeXMLText::HasSpecialCharsToReplace(wchar_t const* pText, size_t nLength,
                                              EEscapeContext eContext) {
  for (size_t i = 0; i < nLength; ++i) {
    size_t n;
    if (EscapeOf(pText[i], n, eContext)) return true;
  }
  return false;
}

// For "a<b" the sum is 1 + 4 + 1 = 6.
size_t SEscapeXMLText::GetEscapedLength(wchar_t const* pText, size_t nLength,
                                        EEscapeContext eContext) {
  size_t nTotal = 0;
  for (size_t i = 0; i < nLength; ++i) {
    size_t n;
    EscapeOf(pText[i], n, eContext);
    nTotal += n;
  }
  return nTotal;
}

void SEscapeXMLText::AppendEscaped(wchar_t const* pText, size_t nLength, std::wstring& wsOut,
                                   EEscapeContext eContext) {
  // Unescaped characters are copied in runs rather than singly. For "a<b" the hit at index 1
  // appends "a" and "&lt;" and moves the run start to 2; the tail "b" follows after the loop.
  size_t nRunStart = 0;
  for (size_t i = 0; i < nLength; ++i) {
    size_t n;
    wchar_t const* wszEscape = EscapeOf(pText[i], n, eContext);
    if (!wszEscape) continue;
    wsOut.append(pText + nRunStart, i - nRunStart);
    wsOut.append(wszEscape, n);
    nRunStart = i + 1;
  }
  wsOut.append(pText + nRunStart, nLength - nRunStart);
}

void mu::EscapeXML(std::wstring& wsText) {
  if (!SEscapeXMLText::HasSpecialCharsToReplace(wsText.data(), wsText.size())) return;
  std::wstring wsEscaped;
  // The exact size is reserved, so the append below never reallocates.
  wsEscaped.reserve(SEscapeXMLText::GetEscapedLength(wsText.data(), wsText.size()));
  SEscapeXMLText::AppendEscaped(wsText.data(), wsText.size(), wsEscaped);
  wsText.swap(wsEscaped);
}

void mu::EscapeXML(std::string& sText) {
  std::string sEscaped;
  bool bChanged = false;
  for (size_t i = 0; i < sText.size(); ++i) {
    size_t n;
    // The byte passes through unsigned char so that one from 128 up becomes 128 to 255 instead of
    // a sign-extended value; no case matches it and it is kept.
    wchar_t const* wszEscape =
        EscapeOf(static_cast<wchar_t>(static_cast<unsigned char>(sText[i])), n, eEscapeInText);
    if (!wszEscape) {
      if (bChanged) sEscaped.push_back(sText[i]);
      continue;
    }
    if (!bChanged) {
      sEscaped.reserve(sText.size() + 16);
      // At the first escape the i bytes already passed are copied over; from here on unchanged
      // bytes must be appended as well. Without any escape sText is left alone.
      sEscaped.assign(sText, 0, i);
      bChanged = true;
    }
    for (size_t k = 0; k < n; ++k) sEscaped.push_back(static_cast<char>(wszEscape[k]));
  }
  if (bChanged) sText.swap(sEscaped);
}

// ---- Attributes -------------------------------------------------------------------

void CNodeAttributesMap::ToTagAttributes(std::wstring& wsOut) const {
  for (value_type const& attribute : *this) {
    wsOut.push_back(L' ');
    wsOut.append(attribute.first);
    wsOut.append(L"=\"", 2);
    SEscapeXMLText::AppendEscaped(attribute.second.data(), attribute.second.size(), wsOut,
                                  eEscapeInAttributeValue);
    wsOut.push_back(L'"');
  }
}

void CNodeAttributesMap::ToTagAttributesNoNS(std::wstring& wsOut) const {
  for (value_type const& attribute : *this) {
    std::wstring const& wsName = attribute.first;
    // Drops the default declaration "xmlns" and prefixed ones such as "xmlns:a"; a name like
    // "xmlnsx" stays.
    if (wsName == L"xmlns" || (wsName.size() > 6 && wsName.compare(0, 6, L"xmlns:") == 0)) continue;
    wsOut.push_back(L' ');
    wsOut.append(wsName);
    wsOut.append(L"=\"", 2);
    SEscapeXMLText::AppendEscaped(attribute.second.data(), attribute.second.size(), wsOut,
                                  eEscapeInAttributeValue);
    wsOut.push_back(L'"');
  }
}

size_t CNodeAttributesMap::ToTagAttributesLength() const {
  size_t nLength = 0;
  for (value_type const& attribute : *this) {
    // The 4 is the leading space, the equals sign and the two quotes. It must follow any change in
    // ToTagAttributes.
    nLength += 4 + attribute.first.size() +
               SEscapeXMLText::GetEscapedLength(attribute.second.data(), attribute.second.size(),
                                                eEscapeInAttributeValue);
  }
  return nLength;
}

// The other map wins where both hold a name; attributes found only here stay.
void CNodeAttributesMap::MergeWith(CNodeAttributesMap const* pOther) {
  if (!pOther || pOther == this) return;
  for (value_type const& attribute : *pOther) (*this)[attribute.first] = attribute.second;
}

// ---- Whole documents -------------------------------------------------------------

size_t CVariablesTree::ToXMLLength() const {
  FUNC_STATE_ENTRY("VT::TXMLL");
  if (!m_pRoot) return 0;
  size_t nLength = m_bHeader ? g_nXMLDeclarationLength : 0;
  // The visiting order differs from ToXML, which does not matter for a sum.
  std::vector<CVariablesSubTree const*> vWork(1, m_pRoot);
  while (!vWork.empty()) {
    CVariablesSubTree const* pNode = vWork.back();
    vWork.pop_back();
    nLength += 1 + pNode->m_wsName.size() + pNode->m_mapAttributes.ToTagAttributesLength();
    if (HasContent(pNode)) {
      // Counts '>', the name again, then "</" and '>' as 3. With the 1 for '<' above, "<a>x</a>"
      // gives 2 + 5 + 1 = 8.
      nLength += 1 + pNode->m_wsName.size() + 3 +
                 SEscapeXMLText::GetEscapedLength(pNode->m_wsText.data(), pNode->m_wsText.size());
    } else {
      nLength += 2;
    }
    for (CVariablesSubTree const* pChild : pNode->m_vChildren) {
      if (pChild) vWork.push_back(pChild);
    }
  }
  return nLength;
}

bool CVariablesTree::ToXML(std::wstring& wsXML) const {
  FUNC_STATE_ENTRY("VT::TXML");
  // Without a root the caller's string keeps its old content.
  if (!m_pRoot) return false;
  wsXML.clear();
  wsXML.reserve(ToXMLLength());
  if (m_bHeader) wsXML.append(g_wszXMLDeclaration, g_nXMLDeclarationLength);

  // Pre-order walk with a stack of open elements and their next child.
  struct SFrame {
    CVariablesSubTree const* pNode;
    size_t nNextChild;
  };
  std::vector<SFrame> vStack;
  WriteStartTag(m_pRoot, wsXML);
  if (HasContent(m_pRoot)) vStack.push_back({m_pRoot, 0});
  while (!vStack.empty()) {
    SFrame& sTop = vStack.back();
    if (sTop.nNextChild < sTop.pNode->m_vChildren.size()) {
      // The index moves on before the child is pushed, so the parent resumes at the next child
      // when this one is popped. The push may move the frames, so sTop is not touched after it.
      CVariablesSubTree const* pChild = sTop.pNode->m_vChildren[sTop.nNextChild++];
      if (!pChild) continue;
      WriteStartTag(pChild, wsXML);
      if (HasContent(pChild)) vStack.push_back({pChild, 0});
      continue;
    }
    WriteEndTag(sTop.pNode, wsXML);
    vStack.pop_back();
  }
  return true;
}

bool CVariablesTree::ToFile(wchar_t const* wszPath) const {
  FUNC_STATE_ENTRY("VT::TF");
  FUNC_STATE_PARAM(wszPath);
  if (!wszPath || !*wszPath) return false;
  std::wstring wsXML;
  if (!ToXML(wsXML)) return false;
  std::string sUTF8;
  mu::ConvertString(wsXML.data(), static_cast<int>(wsXML.size()), sUTF8);
  // Frees the wide text before the write, so only the UTF-8 copy is held during it.
  wsXML.clear();
  wsXML.shrink_to_fit();

  // Replaced whole through a file beside it: a crash or power loss leaves
  // the old file or the new one, never part of one.
  static const unsigned char s_abBom[3] = {0xEF, 0xBB, 0xBF};
  const mu::SFilePiece aPieces[2] = {{s_abBom, 3}, {sUTF8.data(), static_cast<int>(sUTF8.size())}};
  return mu::ReplaceFileContent(wszPath, aPieces, 2);
}

// ---- Merging ---------------------------------------------------------------------

void CVariablesSubTree::MergeWith(CVariablesSubTree const* pOther) {
  FUNC_STATE_ENTRY("VST::MW");
  if (!pOther) return;
  // Merging erases and appends children here; when the update shares
  // elements with this one, merge from a copy taken first.
  std::unique_ptr<CVariablesSubTree> pCopy;
  if (AreRelated(this, pOther)) {
    pCopy.reset(new CVariablesSubTree(*pOther, m_pTree, nullptr, 0));
    pOther = pCopy.get();
  }

  // One frame per element pair being merged, as a recursion would hold them:
  // the target, the update element, the update's next child, how many of
  // the target's children existed before its merge began and where the next
  // search by name starts.
  struct SFrame {
    CVariablesSubTree* pTarget;
    CVariablesSubTree const* pSource;
    size_t nNextChild;
    int iExisting;
    int iSearchStart;
  };
  std::vector<SFrame> vStack;
  auto Enter = [&vStack](CVariablesSubTree* pTarget, CVariablesSubTree const* pSource) {
    pTarget->m_mapAttributes.MergeWith(&pSource->m_mapAttributes);
    // The text is replaced even when the update's is empty, whereas attributes are added to.
    pTarget->m_wsText = pSource->m_wsText;
    CNodeAttributesMap::iterator it = pTarget->m_mapAttributes.find(L"__merge_options");
    if (it != pTarget->m_mapAttributes.end()) {
      // Clearing comes before the frame counts the existing children: the count is then 0 and the
      // update's children are matched against none of the old ones. Any other option value has no
      // effect, and the attribute is erased either way so it does not stay in the stored tree.
      if (it->second == L"erase_children") pTarget->m_vChildren.Clear();
      pTarget->m_mapAttributes.erase(it);
    }
    vStack.push_back({pTarget, pSource, 0, static_cast<int>(pTarget->m_vChildren.size()), 0});
  };

  Enter(this, pOther);
  while (!vStack.empty()) {
    SFrame& sTop = vStack.back();
    if (sTop.nNextChild >= sTop.pSource->m_vChildren.size()) {
      vStack.pop_back();
      continue;
    }
    CVariablesSubTree const* pChild = sTop.pSource->m_vChildren[sTop.nNextChild++];
    if (!pChild) continue;
    // Repeated names pair up in order: with a, b, a here and a, a in the update, the first a goes
    // into index 0, the search restarts at 1 and the second goes into index 2.
    int iFound = sTop.pTarget->m_vChildren.FindSubTreeEx(pChild->m_wsName, sTop.iSearchStart,
                                                         sTop.iExisting);
    CVariablesSubTree* pInto;
    if (iFound >= 0) {
      pInto = sTop.pTarget->m_vChildren[static_cast<size_t>(iFound)];
      sTop.iSearchStart = iFound + 1;
    } else {
      pInto = sTop.pTarget->AppendChild(pChild->m_wsName);
      // After a miss the search starts from the front again, so update children in another order
      // can still find their partners.
      sTop.iSearchStart = 0;
    }
    Enter(pInto, pChild);  // sTop is not used after this push
  }
}

// The element tree and the one-pass parser. Nothing here recurses: the
// parser keeps the open element as its only state, destruction and copying
// walk explicit work lists, so the depth of a tree costs heap, never stack.
#include "core/XmlTree.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <utility>

#include "core/FileAccess.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/MemBlock.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"

namespace {

// White space of the XML text: exactly tab, carriage return, line feed and
// space.
inline bool IsXMLWhiteSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

inline wchar_t const* SkipXMLWhiteSpace(wchar_t const* p, wchar_t const* pEnd) {
  while (p < pEnd && IsXMLWhiteSpace(*p)) ++p;
  return p;
}

// A tag name ends at '/', '>' or white space.
inline wchar_t const* FindTagNameEnd(wchar_t const* p, wchar_t const* pEnd) {
  while (p < pEnd && *p != L'/' && *p != L'>' && !IsXMLWhiteSpace(*p)) ++p;
  return p;
}

// Equal to the zero-terminated wszWhat at p (within pEnd)?
inline bool StartsWith(wchar_t const* p, wchar_t const* pEnd, wchar_t const* wszWhat) {
  for (; *wszWhat; ++p, ++wszWhat) {
    if (p >= pEnd || *p != *wszWhat) return false;
  }
  return true;
}

// Does the processing instruction whose target starts at p have the target
// "xml" (in any letter case, which XML reserves)? Its text must then be
// name='value' pairs.
bool IsXMLDeclaration(wchar_t const* p, wchar_t const* pEnd) {
  static wchar_t const s_wszXML[] = L"xml";
  for (int i = 0; i < 3; ++i, ++p) {
    if (p == pEnd || (*p != s_wszXML[i] && *p != s_wszXML[i] - (L'a' - L'A'))) return false;
  }
  return p == pEnd || IsXMLWhiteSpace(*p) || *p == L'?';
}

// A character XML text may carry: tab, line feed, carriage return and every
// Unicode scalar value from U+0020 up except U+FFFE and U+FFFF. Only these
// may be written as a character reference; the character 0 has "&null;".
inline bool IsXMLChar(uint32_t u) {
  return u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) ||
         (u >= 0xE000 && u <= 0xFFFD) || (u >= 0x10000 && u <= 0x10FFFF);
}

// A Unicode scalar value: no surrogate, nothing above U+10FFFF.
inline bool IsScalarValue(wchar_t c) {
  uint32_t u = static_cast<uint32_t>(c);
  return u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF);
}

// The character of the reference whose number starts at p (after "&#") and
// ends at the ';' at pSemi: decimal digits, or 'x' (never 'X', which XML
// does not allow) and hex digits.
// False for any other form and for a number that names no XML character;
// long runs of leading zeros are fine, and large numbers never wrap.
bool ReferencedChar(wchar_t const* p, wchar_t const* pSemi, wchar_t& wcOut) {
  bool bHex = p < pSemi && *p == L'x';
  if (bHex) ++p;
  if (p == pSemi) return false;
  uint32_t uValue = 0;
  for (; p < pSemi; ++p) {
    int iDigit = bHex ? mu::HexCharToInt(*p) : (*p >= L'0' && *p <= L'9' ? int(*p - L'0') : -1);
    if (iDigit < 0) return false;
    uValue = uValue * (bHex ? 16 : 10) + static_cast<uint32_t>(iDigit);
    if (uValue > 0x10FFFF) return false;
  }
  if (!IsXMLChar(uValue)) return false;
  wcOut = static_cast<wchar_t>(uValue);
  return true;
}

// Appends the raw characters [p, pEnd) normalised as eRaw says. A CR LF
// pair never spans two calls: runs end at '&', and pieces at '<' or a quote.
void AppendRaw(wchar_t const* p, wchar_t const* pEnd, EXMLRawText eRaw, std::wstring& wsOut) {
  if (eRaw == EXMLRawText::eKept) {
    wsOut.append(p, pEnd);
    return;
  }
  wchar_t const wcLine = eRaw == EXMLRawText::eAttributeValue ? L' ' : L'\n';
  while (p < pEnd) {
    wchar_t const* q = p;
    while (q < pEnd && *q != L'\r' && *q != L'\n' && *q != L'\t') ++q;
    wsOut.append(p, q);
    if (q == pEnd) return;
    if (*q == L'\t') {
      wsOut.push_back(eRaw == EXMLRawText::eAttributeValue ? L' ' : L'\t');
    } else {
      if (*q == L'\r' && q + 1 < pEnd && q[1] == L'\n') ++q;
      wsOut.push_back(wcLine);
    }
    p = q + 1;
  }
}

// A copy of one element without its children.
CVariablesSubTree* ShallowCopy(CVariablesSubTree const& source, CVariablesTree* pTree,
                               CVariablesSubTree* pParent, int iPosition) {
  CVariablesSubTree* pCopy = new CVariablesSubTree(source.m_wsName, pTree, pParent, iPosition);
  pCopy->m_mapAttributes = source.m_mapAttributes;
  pCopy->m_wsText = source.m_wsText;
  return pCopy;
}

}  // namespace

// ---- Unescaping -------------------------------------------------------------

bool SUnEscapeXMLText::ReplaceAllSubstringsWithChar(wchar_t const* pText, size_t nLength,
                                                    std::wstring& wsOut, EXMLRawText eRaw,
                                                    wchar_t const** ppBadReference) {
  wchar_t const* p = pText;
  wchar_t const* pEnd = pText + nLength;
  while (p < pEnd) {
    wchar_t const* pAmp = std::wmemchr(p, L'&', static_cast<size_t>(pEnd - p));
    if (!pAmp) {
      AppendRaw(p, pEnd, eRaw, wsOut);
      return true;
    }
    AppendRaw(p, pAmp, eRaw, wsOut);
    wchar_t const* r = pAmp + 1;
    if (StartsWith(r, pEnd, L"gt;")) {
      wsOut.push_back(L'>');
      p = r + 3;
    } else if (StartsWith(r, pEnd, L"lt;")) {
      wsOut.push_back(L'<');
      p = r + 3;
    } else if (StartsWith(r, pEnd, L"amp;")) {
      wsOut.push_back(L'&');
      p = r + 4;
    } else if (StartsWith(r, pEnd, L"quot;")) {
      wsOut.push_back(L'"');
      p = r + 5;
    } else if (StartsWith(r, pEnd, L"apos;")) {
      wsOut.push_back(L'\'');
      p = r + 5;
    } else if (StartsWith(r, pEnd, L"null;")) {
      wsOut.push_back(L'\0');
      p = r + 5;
    } else if (r < pEnd && *r == L'#') {
      // A character reference names one character exactly or the text is
      // refused: a number read loosely would give another character, or
      // swallow the text up to some later ';'.
      wchar_t const* pSemi = std::wmemchr(r + 1, L';', static_cast<size_t>(pEnd - (r + 1)));
      wchar_t wcChar;
      if (!pSemi || !ReferencedChar(r + 1, pSemi, wcChar)) {
        if (ppBadReference) *ppBadReference = pAmp;
        return false;
      }
      wsOut.push_back(wcChar);
      p = pSemi + 1;
    } else {
      wsOut.push_back(L'&');
      p = r;
    }
  }
  return true;
}

// ---- Attributes -------------------------------------------------------------

bool CNodeAttributesMap::Parse(wchar_t const** ppwszPos, wchar_t wcTerminator) {
  if (!ppwszPos || !*ppwszPos) return false;
  return Parse(ppwszPos, *ppwszPos + std::wcslen(*ppwszPos), wcTerminator);
}

bool CNodeAttributesMap::Parse(wchar_t const** ppwszPos, wchar_t const* pwszEnd,
                               wchar_t wcTerminator) {
  wchar_t const* p = *ppwszPos;
  for (;;) {
    p = SkipXMLWhiteSpace(p, pwszEnd);
    if (p == pwszEnd) break;
    if (*p == L'/' || *p == L'>' || *p == wcTerminator) {
      *ppwszPos = p;
      return true;
    }
    wchar_t const* pName = p;
    while (p < pwszEnd && *p != L'=' && !IsXMLWhiteSpace(*p)) ++p;
    if (p == pwszEnd) break;
    wchar_t const* pNameEnd = p;
    if (*p != L'=') {
      p = SkipXMLWhiteSpace(p, pwszEnd);
      if (p == pwszEnd || *p != L'=') break;
    }
    p = SkipXMLWhiteSpace(p + 1, pwszEnd);
    if (p == pwszEnd) break;
    wchar_t wcQuote = *p;
    if (wcQuote != L'"' && wcQuote != L'\'') break;
    wchar_t const* pValue = p + 1;
    wchar_t const* pValueEnd =
        std::wmemchr(pValue, wcQuote, static_cast<size_t>(pwszEnd - pValue));
    if (!pValueEnd) {
      p = pwszEnd;
      break;
    }
    std::wstring wsName(pName, pNameEnd);
    std::wstring wsValue;
    if (!SUnEscapeXMLText::ReplaceAllSubstringsWithChar(
            pValue, static_cast<size_t>(pValueEnd - pValue), wsValue, EXMLRawText::eAttributeValue,
            &p)) {
      break;
    }
    iterator it = lower_bound(wsName);
    if (it == end() || it->first != wsName) emplace_hint(it, std::move(wsName), std::move(wsValue));
    p = pValueEnd + 1;
  }
  *ppwszPos = p;
  return false;
}

// ---- Children -----------------------------------------------------------------

void CVariablesSubTreesVector::Clear() {
  if (empty()) return;
  // Each element's children join the work list before the element goes, so
  // destroying a tree of any depth uses no recursion.
  std::vector<CVariablesSubTree*> vPending;
  vPending.swap(*this);
  while (!vPending.empty()) {
    CVariablesSubTree* pNode = vPending.back();
    vPending.pop_back();
    if (!pNode) continue;
    std::vector<CVariablesSubTree*>& vChildren = pNode->m_vChildren;
    vPending.insert(vPending.end(), vChildren.begin(), vChildren.end());
    vChildren.clear();
    delete pNode;
  }
}

int CVariablesSubTreesVector::FindSubTreeEx(std::wstring const& wsName, int iStart,
                                            int iEnd) const {
  for (int i = iStart; i < iEnd; ++i) {
    CVariablesSubTree const* pNode = (*this)[static_cast<size_t>(i)];
    if (pNode && pNode->m_wsName == wsName) return i;
  }
  for (int i = 0; i < iStart; ++i) {
    CVariablesSubTree const* pNode = (*this)[static_cast<size_t>(i)];
    if (pNode && pNode->m_wsName == wsName) return i;
  }
  return -1;
}

// ---- Elements -------------------------------------------------------------------

CVariablesSubTree::CVariablesSubTree(std::wstring wsName, CVariablesTree* pTree,
                                     CVariablesSubTree* pParent, int iPosition)
    : m_wsName(std::move(wsName)), m_pTree(pTree), m_pParent(pParent), m_iPosition(iPosition) {}

CVariablesSubTree::CVariablesSubTree(CVariablesSubTree const& other, CVariablesTree* pTree,
                                     CVariablesSubTree* pParent, int iPosition)
    : m_wsName(other.m_wsName),
      m_mapAttributes(other.m_mapAttributes),
      m_wsText(other.m_wsText),
      m_pTree(pTree),
      m_pParent(pParent),
      m_iPosition(iPosition) {
  CloneChildrenFrom(other);
}

CVariablesSubTree::~CVariablesSubTree() = default;  // m_vChildren clears without recursion

void CVariablesSubTree::CloneChildrenFrom(CVariablesSubTree const& other) {
  FUNC_STATE_ENTRY("VST::CCF");
  if (other.m_vChildren.empty()) return;
  // The copies are built completely before any joins this element, so other
  // may be this element or one of its ancestors.
  struct SPair {
    CVariablesSubTree const* pSource;
    CVariablesSubTree* pCopy;
  };
  std::vector<SPair> vWork;
  std::vector<CVariablesSubTree*> vTop;
  int iPosition = static_cast<int>(m_vChildren.size());
  for (CVariablesSubTree const* pChild : other.m_vChildren) {
    if (!pChild) continue;
    CVariablesSubTree* pCopy = ShallowCopy(*pChild, m_pTree, this, iPosition++);
    vTop.push_back(pCopy);
    vWork.push_back({pChild, pCopy});
  }
  while (!vWork.empty()) {
    SPair sPair = vWork.back();
    vWork.pop_back();
    for (CVariablesSubTree const* pChild : sPair.pSource->m_vChildren) {
      if (!pChild) continue;
      CVariablesSubTree* pCopy =
          ShallowCopy(*pChild, m_pTree, sPair.pCopy, static_cast<int>(sPair.pCopy->m_vChildren.size()));
      sPair.pCopy->m_vChildren.push_back(pCopy);
      vWork.push_back({pChild, pCopy});
    }
  }
  m_vChildren.insert(m_vChildren.end(), vTop.begin(), vTop.end());
}

CVariablesSubTree* CVariablesSubTree::AppendChild(std::wstring const& wsName) {
  CVariablesSubTree* pChild =
      new CVariablesSubTree(wsName, m_pTree, this, static_cast<int>(m_vChildren.size()));
  m_vChildren.push_back(pChild);
  return pChild;
}

int CVariablesSubTree::RemoveChildrenByName(wchar_t const* wszName) {
  FUNC_STATE_ENTRY("VST::RCBN");
  if (!wszName) return 0;
  int iRemoved = 0;
  size_t nKept = 0;
  for (size_t i = 0; i < m_vChildren.size(); ++i) {
    CVariablesSubTree* pChild = m_vChildren[i];
    if (pChild && pChild->m_wsName == wszName) {
      delete pChild;
      ++iRemoved;
      continue;
    }
    if (pChild) pChild->m_iPosition = static_cast<int>(nKept);
    m_vChildren[nKept++] = pChild;
  }
  m_vChildren.resize(nKept);
  return iRemoved;
}

namespace {
std::wstring DeclarationAttributeName(std::wstring const& wsPrefix) {
  return wsPrefix.empty() ? std::wstring(L"xmlns") : L"xmlns:" + wsPrefix;
}
std::wstring NSPrefixFromName(wchar_t const* wszQualifiedName) {
  wchar_t const* pColon = std::wcschr(wszQualifiedName, L':');
  return pColon ? std::wstring(wszQualifiedName, pColon) : std::wstring();
}
}  // namespace

void CVariablesSubTree::AddNamespaceURI(wchar_t const* wszQualifiedName, wchar_t const* wszURI) {
  if (!wszURI || !*wszURI || !wszQualifiedName) return;
  SetNamespaceURI(NSPrefixFromName(wszQualifiedName), wszURI);
}

void CVariablesSubTree::SetNamespaceURI(std::wstring const& wsPrefix, std::wstring const& wsURI) {
  std::wstring wsCurrent;
  if (GetNamespaceURI(wsPrefix, wsCurrent) && wsCurrent == wsURI) return;
  m_mapAttributes[DeclarationAttributeName(wsPrefix)] = wsURI;
}

bool CVariablesSubTree::GetNamespaceURI(std::wstring const& wsPrefix, std::wstring& wsURI) const {
  std::wstring wsAttribute = DeclarationAttributeName(wsPrefix);
  for (CVariablesSubTree const* pNode = this; pNode; pNode = pNode->m_pParent) {
    CNodeAttributesMap::const_iterator it = pNode->m_mapAttributes.find(wsAttribute);
    if (it != pNode->m_mapAttributes.end()) {
      wsURI = it->second;
      return true;
    }
  }
  wsURI.clear();
  return false;
}

bool CVariablesSubTree::GetNameAndURI(std::wstring& wsLocalName, std::wstring& wsURI) const {
  size_t nColon = m_wsName.find(L':');
  if (nColon == std::wstring::npos) {
    wsLocalName = m_wsName;
    return GetNamespaceURI(std::wstring(), wsURI);
  }
  wsLocalName = m_wsName.substr(nColon + 1);
  return GetNamespaceURI(m_wsName.substr(0, nColon), wsURI);
}

CVariablesSubTree* CVariablesSubTree::GetNextSibling() const {
  if (!m_pParent || m_iPosition < 0) return nullptr;
  size_t nNext = static_cast<size_t>(m_iPosition) + 1;
  return nNext < m_pParent->m_vChildren.size() ? m_pParent->m_vChildren[nNext] : nullptr;
}

// ---- Tree -----------------------------------------------------------------------

CVariablesTree::CVariablesTree() : m_pRoot(nullptr), m_bHeader(false), m_sParseError{0, 0, 0, ""} {}

CVariablesTree::~CVariablesTree() { delete m_pRoot; }

void CVariablesTree::SetRoot(CVariablesSubTree* pRoot) {
  CVariablesSubTree* pOld = m_pRoot;
  m_pRoot = pRoot;
  delete pOld;
}

void CVariablesTree::AddNodeToTree(CVariablesSubTree* pNode, CVariablesSubTree* pParent) {
  if (pParent) {
    pNode->m_pParent = pParent;
    pNode->m_iPosition = static_cast<int>(pParent->m_vChildren.size());
    pParent->m_vChildren.push_back(pNode);
  } else {
    pNode->m_pParent = nullptr;
    pNode->m_iPosition = 0;
    SetRoot(pNode);
  }
}

CVariablesSubTree* CVariablesTree::AppendNode(std::wstring const& wsName, wchar_t const* wszURI,
                                              CVariablesSubTree* pParent) {
  FUNC_STATE_ENTRY("VT::AN");
  CVariablesSubTree* pNode = new CVariablesSubTree(wsName, this, pParent, 0);
  AddNodeToTree(pNode, pParent);
  pNode->AddNamespaceURI(wsName.c_str(), wszURI);
  return pNode;
}

CVariablesSubTree* CVariablesTree::AppendClone(CVariablesSubTree const* pSource,
                                               CVariablesSubTree* pParent) {
  FUNC_STATE_ENTRY("VT::AC");
  if (!pSource) return nullptr;
  // The copy is complete before it joins the tree (and before an old root,
  // which may hold the source, is destroyed).
  CVariablesSubTree* pCopy = new CVariablesSubTree(*pSource, this, pParent, 0);
  AddNodeToTree(pCopy, pParent);
  return pCopy;
}

void CVariablesTree::ReplaceNullsWithSpaces(std::wstring& wsText) {
  for (wchar_t& c : wsText) {
    if (c == L'\0') c = L' ';
  }
}

bool CVariablesTree::FromXML(wchar_t const* wszXML) {
  if (!wszXML) wszXML = L"";
  return FromXML(wszXML, std::wcslen(wszXML));
}

bool CVariablesTree::FromXML(wchar_t const* pwszXML, size_t nLength) {
  return ParseText(pwszXML, nLength, EXMLEncoding::eUnknown);
}

bool CVariablesTree::ParseText(wchar_t const* pwszXML, size_t nLength, EXMLEncoding eRead) {
  FUNC_STATE_ENTRY("VT::PT");
  if (!pwszXML) {
    pwszXML = L"";
    nLength = 0;
  }
  if (wchar_t const* pZero = std::wmemchr(pwszXML, L'\0', nLength)) {
    nLength = static_cast<size_t>(pZero - pwszXML);
  }
  wchar_t const* const pBegin = pwszXML;
  wchar_t const* const pEnd = pwszXML + nLength;
  wchar_t const* p = pBegin;
  CVariablesSubTree* pNewRoot = nullptr;
  CVariablesSubTree* pOpen = nullptr;  // the innermost element not yet closed
  int iDepth = 0;
  const char* szError = nullptr;
  CNodeAttributesMap mapScratch;

  // A byte order mark that came with UTF-8 or UTF-16 text (bytes were read
  // without theirs, so a second mark is no mark).
  if (eRead == EXMLEncoding::eUnknown && p < pEnd && *p == 0xFEFF) ++p;
  // A surrogate or a value above U+10FFFF is no character: such text was
  // decoded wrongly somewhere, and would be written back as another one.
  for (wchar_t const* q = p; q < pEnd; ++q) {
    if (!IsScalarValue(*q)) {
      szError = "not a Unicode character";
      p = q;
      break;
    }
  }

  while (!szError) {
    p = SkipXMLWhiteSpace(p, pEnd);
    if (p == pEnd) {
      if (!pNewRoot) {
        szError = "no root element";
      } else if (pOpen) {
        szError = "element not closed";
      }
      break;
    }
    if (*p != L'<') {
      // A text piece; its leading white space was skipped above.
      if (!pOpen) {
        szError = "text outside the root element";
        break;
      }
      wchar_t const* pLess = std::wmemchr(p, L'<', static_cast<size_t>(pEnd - p));
      if (!pLess) {
        szError = "text not followed by a tag";
        p = pEnd;
        break;
      }
      if (!SUnEscapeXMLText::ReplaceAllSubstringsWithChar(p, static_cast<size_t>(pLess - p),
                                                          pOpen->m_wsText,
                                                          EXMLRawText::eCharacterData, &p)) {
        szError = "bad character reference";
        break;
      }
      p = pLess;
      continue;
    }

    wchar_t const* pTag = p;
    bool bEndTag = p + 1 < pEnd && p[1] == L'/';
    wchar_t const* pName = p + (bEndTag ? 2 : 1);
    if (pName > pEnd) pName = pEnd;
    wchar_t const* pNameEnd = FindTagNameEnd(pName, pEnd);
    if (pNameEnd == pEnd) {
      szError = "tag not finished";
      p = pEnd;
      break;
    }
    if (pNameEnd == pName) {
      szError = "tag without a name";
      p = pName;
      break;
    }
    size_t nNameLength = static_cast<size_t>(pNameEnd - pName);

    if (!bEndTag && *pName == L'?' && !IsXMLDeclaration(pName + 1, pEnd)) {
      // Any other processing instruction: a target, then anything up to
      // "?>", all of it dropped.
      wchar_t const* pTarget = pName + 1;
      wchar_t const* q = pTarget;
      while (q < pEnd && !IsXMLWhiteSpace(*q) && !StartsWith(q, pEnd, L"?>")) ++q;
      if (q == pTarget) {
        szError = "processing instruction without a target";
        p = q;
        break;
      }
      m_bHeader = true;
      while (q < pEnd && !StartsWith(q, pEnd, L"?>")) ++q;
      if (q == pEnd) {
        szError = "processing instruction not ended by ?>";
        p = q;
        break;
      }
      p = q + 2;
      continue;
    }

    if (!bEndTag && *pName == L'?') {
      // The XML declaration: its attributes are read and dropped.
      mapScratch.clear();
      wchar_t const* q = pNameEnd;
      if (!mapScratch.Parse(&q, pEnd, L'?')) {
        szError = "bad attribute in processing instruction";
        p = q;
        break;
      }
      m_bHeader = true;
      CNodeAttributesMap::const_iterator itEncoding = mapScratch.find(L"encoding");
      if (eRead != EXMLEncoding::eUnknown && itEncoding != mapScratch.end() &&
          !mu::XMLEncodingNameFits(itEncoding->second, eRead)) {
        // The text was decoded as another encoding than this one names.
        szError = "declared encoding does not fit the text";
        p = pTag;
        break;
      }
      if (q + 1 >= pEnd || q[0] != L'?' || q[1] != L'>') {
        szError = "processing instruction not ended by ?>";
        p = q;
        break;
      }
      p = q + 2;
      continue;
    }

    if (bEndTag) {
      if (!pOpen) {
        szError = "end tag without an open element";
        p = pTag;
        break;
      }
      // White space may stand between the name and the '>'.
      wchar_t const* pClose = SkipXMLWhiteSpace(pNameEnd, pEnd);
      if (pClose == pEnd || *pClose != L'>') {
        szError = "end tag not closed by >";
        p = pClose;
        break;
      }
      if (pOpen->m_wsName.size() != nNameLength ||
          pOpen->m_wsName.compare(0, nNameLength, pName, nNameLength) != 0) {
        szError = "end tag does not match the open element";
        p = pTag;
        break;
      }
      pOpen = pOpen->m_pParent;
      --iDepth;
      p = pClose + 1;
      continue;
    }

    // Start tag.
    if (!pOpen && pNewRoot) {
      szError = "second top-level element";
      p = pTag;
      break;
    }
    if (iDepth >= MAX_NESTING_DEPTH) {
      szError = "elements nested too deep";
      p = pTag;
      break;
    }
    CVariablesSubTree* pNode =
        new CVariablesSubTree(std::wstring(pName, nNameLength), this, pOpen,
                              pOpen ? static_cast<int>(pOpen->m_vChildren.size()) : 0);
    if (pOpen) {
      pOpen->m_vChildren.push_back(pNode);
    } else {
      pNewRoot = pNode;
    }
    pOpen = pNode;
    ++iDepth;
    wchar_t const* q = pNameEnd;
    if (!pNode->m_mapAttributes.Parse(&q, pEnd, L'\0')) {
      szError = "bad attribute";
      p = q;
      break;
    }
    if (*q == L'>') {
      p = q + 1;
    } else if (*q == L'/' && q + 1 < pEnd && q[1] == L'>') {
      pOpen = pOpen->m_pParent;
      --iDepth;
      p = q + 2;
    } else {
      szError = "tag not closed by > or />";
      p = q;
      break;
    }
  }

  if (szError) {
    delete pNewRoot;
    SetParseError(pBegin, p, szError);
    return false;
  }
  m_sParseError = SXMLParseError{0, 0, 0, ""};
  SetRoot(pNewRoot);
  return true;
}

void CVariablesTree::SetParseError(wchar_t const* pBegin, wchar_t const* p, const char* szReason) {
  size_t nOffset = static_cast<size_t>(p - pBegin);
  int iLine = 1;
  wchar_t const* pLineStart = pBegin;
  // A line ends at LF, at CR LF and at a lone CR, as XML reads them.
  for (wchar_t const* q = pBegin; q < p; ++q) {
    if (*q == L'\n' || (*q == L'\r' && (q + 1 == p || q[1] != L'\n'))) {
      ++iLine;
      pLineStart = q + 1;
    }
  }
  size_t nColumn = static_cast<size_t>(p - pLineStart) + 1;
  m_sParseError.m_iOffset = nOffset > INT_MAX ? INT_MAX : static_cast<int>(nOffset);
  m_sParseError.m_iLine = iLine;
  m_sParseError.m_iColumn = nColumn > INT_MAX ? INT_MAX : static_cast<int>(nColumn);
  m_sParseError.m_szReason = szReason;
}

bool CVariablesTree::FromUTF8(char const* pText, size_t nBytes) {
  FUNC_STATE_ENTRY("VT::FU8");
  return ParseBytes(pText, nBytes, false);
}

bool CVariablesTree::ParseBytes(char const* pText, size_t nBytes, bool bZerosAsSpaces) {
  FUNC_STATE_ENTRY("VT::PB");
  std::wstring wsText;
  EXMLEncoding eUsed = EXMLEncoding::eUnknown;
  EXMLDecodeResult eResult = mu::DecodeXMLBytes(pText, nBytes, wsText, eUsed);
  if (eResult != EXMLDecodeResult::eDecoded) {
    // What was read is the text before the fault: the position is its end.
    SetParseError(wsText.data(), wsText.data() + wsText.size(),
                  mu::XMLDecodeFailureText(eResult, eUsed));
    return false;
  }
  if (bZerosAsSpaces) ReplaceNullsWithSpaces(wsText);
  return ParseText(wsText.data(), wsText.size(), eUsed);
}

bool CVariablesTree::FromFile(wchar_t const* wszPath) {
  FUNC_STATE_ENTRY("VT::FF");
  FUNC_STATE_PARAM(wszPath);
  if (!wszPath) return false;
  CMemBlockPtr block;
  int iRead = CFileAccess::ToBuffer(wszPath, block);
  if (iRead < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Cannot read XML file \"%s\"",
                    mu::WideStringToNarrow(wszPath).c_str());
    return false;
  }
  if (!ParseBytes(reinterpret_cast<char const*>(block.m_pData), static_cast<size_t>(iRead), true)) {
    // The file's text may hold passwords: only where and why it failed.
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Invalid XML file \"%s\" (%llu bytes): %s at line %d, column %d",
                    mu::WideStringToNarrow(wszPath).c_str(),
                    static_cast<unsigned long long>(iRead),
                    m_sParseError.m_szReason, m_sParseError.m_iLine, m_sParseError.m_iColumn);
    return false;
  }
  return true;
}

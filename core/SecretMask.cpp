// Masking of secret values in log text and documents (see SecretMask.h).
#include "core/SecretMask.h"

#include <cstring>
#include <vector>

#include "core/FunctionState.h"
#include "core/XmlDocument.h"
#include "core/XmlTree.h"

const wchar_t mu::g_wszMaskedSecret[] = L"********";
const char mu::g_szMaskedSecret[] = "********";

namespace {

const char* const g_aszSecretWords[] = {"password", "passwd", "authcode", "secret", "privatekey"};

template <class C>
C LowerAscii(C c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<C>(c - 'A' + 'a') : c;
}

// Length of the secret word that starts at pText (0 when none does).
template <class C>
size_t SecretWordAt(const C* pText, size_t nLeft) {
  for (const char* szWord : g_aszSecretWords) {
    size_t nWord = strlen(szWord);
    if (nWord > nLeft) continue;
    size_t i = 0;
    while (i < nWord && LowerAscii(pText[i]) == static_cast<C>(szWord[i])) ++i;
    if (i == nWord) return nWord;
  }
  return 0;
}

template <class C>
bool IsSecretNameT(const C* pName, size_t nLength) {
  if (!pName) return false;
  // The local part: after the prefix.
  for (size_t i = 0; i < nLength; ++i) {
    if (pName[i] == ':') {
      pName += i + 1;
      nLength -= i + 1;
      break;
    }
  }
  for (size_t i = 0; i < nLength; ++i) {
    if (SecretWordAt(pName + i, nLength - i)) return true;
  }
  return false;
}

template <class C>
bool IsNameChar(C c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

template <class C>
bool IsBlank(C c) {
  return c == ' ' || c == '\t';
}

template <class C>
bool IsWhiteSpace(C c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where an unquoted value ends.
template <class C>
bool EndsValue(C c) {
  return IsWhiteSpace(c) || c == ',' || c == ';' || c == '&' || c == '<' || c == '>' || c == ')' ||
         c == ']' || c == '}' || c == '"' || c == '\'';
}

template <class S>
void MaskRange(S& sText, size_t nStart, size_t nEnd, const typename S::value_type* pMask, int& iCount,
               size_t& nNext) {
  if (nEnd <= nStart) {
    nNext = nStart;
    return;
  }
  sText.replace(nStart, nEnd - nStart, pMask);
  nNext = nStart + std::char_traits<typename S::value_type>::length(pMask);
  ++iCount;
}

// The password of every "scheme://user:password@host".
template <class S>
int MaskUrlPasswords(S& sText, const typename S::value_type* pMask) {
  int iCount = 0;
  size_t nPos = 0;
  for (;;) {
    size_t nScheme = sText.find(static_cast<typename S::value_type>(':'), nPos);
    if (nScheme == S::npos) break;
    nPos = nScheme + 1;
    if (nScheme + 2 >= sText.size() || sText[nScheme + 1] != '/' || sText[nScheme + 2] != '/')
      continue;
    size_t nStart = nScheme + 3;
    size_t nEnd = nStart;
    // The user part may hold & ; , ( ) and the like: only what ends a URL's
    // authority (or the text around it) ends it here.
    while (nEnd < sText.size() && sText[nEnd] != '/' && !IsWhiteSpace(sText[nEnd]) && sText[nEnd] != '?' &&
           sText[nEnd] != '#' && sText[nEnd] != '"' && sText[nEnd] != '<' && sText[nEnd] != '>')
      ++nEnd;
    size_t nAt = S::npos;
    for (size_t i = nStart; i < nEnd; ++i) {
      if (sText[i] == '@') nAt = i;
    }
    if (nAt == S::npos) continue;
    size_t nColon = S::npos;
    for (size_t i = nStart; i < nAt; ++i) {
      if (sText[i] == ':') {
        nColon = i;
        break;
      }
    }
    if (nColon == S::npos) continue;
    size_t nNext = nPos;
    MaskRange(sText, nColon + 1, nAt, pMask, iCount, nNext);
    nPos = nNext;
  }
  return iCount;
}

template <class S>
int MaskSecretsOnce(S& sText, const typename S::value_type* pMask) {
  typedef typename S::value_type C;
  int iCount = MaskUrlPasswords(sText, pMask);
  size_t i = 0;
  while (i < sText.size()) {
    size_t nWord = SecretWordAt(sText.data() + i, sText.size() - i);
    if (!nWord) {
      ++i;
      continue;
    }
    const size_t n = sText.size();
    // The whole name around the word.
    size_t nStart = i;
    while (nStart > 0 && IsNameChar(sText[nStart - 1])) --nStart;
    size_t nEnd = i + nWord;
    while (nEnd < n && IsNameChar(sText[nEnd])) ++nEnd;
    size_t nNext = nEnd;

    // An element start tag: "<Name" or "<prefix:Name".
    size_t nTagStart = nStart;
    if (nTagStart > 0 && sText[nTagStart - 1] == ':') {
      size_t p = nTagStart - 1;
      while (p > 0 && IsNameChar(sText[p - 1])) --p;
      nTagStart = p;
    }
    if (nTagStart > 0 && sText[nTagStart - 1] == '<') {
      size_t nClose = sText.find(static_cast<C>('>'), nEnd);
      if (nClose == S::npos) break;
      if (sText[nClose - 1] != '/') {
        size_t nValueEnd = sText.find(static_cast<C>('<'), nClose + 1);
        if (nValueEnd == S::npos) nValueEnd = n;
        MaskRange(sText, nClose + 1, nValueEnd, pMask, iCount, nNext);
      } else {
        nNext = nClose + 1;
      }
      i = nNext;
      continue;
    }

    size_t j = nEnd;
    // The closing quote of a quoted name ("password": "...").
    if (j < n && (sText[j] == '"' || sText[j] == '\'') && nStart > 0 && sText[nStart - 1] == sText[j]) ++j;
    size_t nAfterName = j;
    while (j < n && IsBlank(sText[j])) ++j;
    if (j < n && (sText[j] == '=' || sText[j] == ':')) {
      ++j;
      while (j < n && IsBlank(sText[j])) ++j;
      if (j < n && (sText[j] == '"' || sText[j] == '\'')) {
        size_t nValueEnd = sText.find(sText[j], j + 1);
        if (nValueEnd == S::npos) nValueEnd = n;
        MaskRange(sText, j + 1, nValueEnd, pMask, iCount, nNext);
      } else {
        size_t nValueEnd = j;
        while (nValueEnd < n && !EndsValue(sText[nValueEnd])) ++nValueEnd;
        MaskRange(sText, j, nValueEnd, pMask, iCount, nNext);
      }
    } else if (sText[nStart] == '-' && j > nAfterName && j < n && sText[j] != '-') {
      // A command-line option followed by its value.
      size_t nValueEnd = j;
      while (nValueEnd < n && !EndsValue(sText[nValueEnd])) ++nValueEnd;
      MaskRange(sText, j, nValueEnd, pMask, iCount, nNext);
    }
    i = nNext;
  }
  return iCount;
}

// Masking can join what it cut apart (a masked value that ended one URL's
// authority lets the next pass see a longer one), so a text with secrets is
// masked again until it stays the same: a saved log masked once more must
// not change.
template <class S>
int MaskSecretsInTextT(S& sText, const typename S::value_type* pMask) {
  int iCount = MaskSecretsOnce(sText, pMask);
  // Every pass that changes the text masks more of it, so this ends long
  // before the bound; real lines settle after one more pass.
  const size_t nPasses = sText.size() + 1;
  for (size_t nPass = 0; iCount > 0 && nPass < nPasses; ++nPass) {
    S sBefore = sText;
    int iMore = MaskSecretsOnce(sText, pMask);
    if (sText == sBefore) break;
    iCount += iMore;
  }
  return iCount;
}

bool IsLocalName(const std::wstring& wsName, const wchar_t* wszLocal) {
  size_t nColon = wsName.find(L':');
  const wchar_t* pLocal = nColon == std::wstring::npos ? wsName.c_str() : wsName.c_str() + nColon + 1;
  return wcscmp(pLocal, wszLocal) == 0;
}

bool IsNamespaceDeclaration(const std::wstring& wsName) {
  return wsName == L"xmlns" || wsName.compare(0, 6, L"xmlns:") == 0;
}

int MaskValue(std::wstring& wsValue) {
  if (wsValue.empty()) return 0;
  wsValue = mu::g_wszMaskedSecret;
  return 1;
}

}  // namespace

namespace mu {

bool IsSecretName(const wchar_t* pName, int iLength) {
  return iLength > 0 && IsSecretNameT(pName, static_cast<size_t>(iLength));
}

bool IsSecretName(const std::wstring& wsName) { return IsSecretNameT(wsName.data(), wsName.size()); }

bool IsSecretName(const std::string& sName) { return IsSecretNameT(sName.data(), sName.size()); }

int MaskSecretsInText(std::wstring& wsText) { return MaskSecretsInTextT(wsText, g_wszMaskedSecret); }

int MaskSecretsInText(std::string& sText) { return MaskSecretsInTextT(sText, g_szMaskedSecret); }

namespace {

// Calls fnVisit on the element and every element below it, depth first with
// a list of its own: documents may be deep.
template <class TVisit>
void VisitSubTree(CEasyXMLNode xnElement, TVisit fnVisit) {
  std::vector<CVariablesSubTree*> vPending;
  if (xnElement.GetSubTree()) vPending.push_back(xnElement.GetSubTree());
  while (!vPending.empty()) {
    CVariablesSubTree* pNode = vPending.back();
    vPending.pop_back();
    fnVisit(*pNode);
    for (CVariablesSubTree* pChild : pNode->m_vChildren) {
      if (pChild) vPending.push_back(pChild);
    }
  }
}

}  // namespace

int MaskNamedValuesInXML(CEasyXMLNode xnElement, bool (*pfnIsSecretName)(const std::wstring&)) {
  FUNC_STATE_ENTRY("::MNVIX");
  int iCount = 0;
  VisitSubTree(xnElement, [&](CVariablesSubTree& node) {
    if (pfnIsSecretName(node.m_wsName) && !node.m_wsText.empty()) {
      node.m_wsText = g_wszMaskedSecret;
      ++iCount;
    }
    for (auto& attribute : node.m_mapAttributes) {
      if (pfnIsSecretName(attribute.first) && !attribute.second.empty()) {
        attribute.second = g_wszMaskedSecret;
        ++iCount;
      }
    }
  });
  return iCount;
}

int MaskSecretsInXML(CEasyXMLNode xnElement) {
  FUNC_STATE_ENTRY("::MSIX");
  int iCount = 0;
  VisitSubTree(xnElement, [&](CVariablesSubTree& node) {
    CVariablesSubTree* pNode = &node;
    if (IsSecretName(pNode->m_wsName))
      iCount += MaskValue(pNode->m_wsText);
    else
      iCount += MaskSecretsInText(pNode->m_wsText);

    bool bSecretPair = false;
    bool bHasValue = false;
    for (const auto& attribute : pNode->m_mapAttributes) {
      if (IsLocalName(attribute.first, L"Name") && IsSecretName(attribute.second)) bSecretPair = true;
      if (IsLocalName(attribute.first, L"Value")) bHasValue = true;
    }
    bSecretPair = bSecretPair && bHasValue;
    for (auto& attribute : pNode->m_mapAttributes) {
      if (IsNamespaceDeclaration(attribute.first)) continue;
      if (IsSecretName(attribute.first) || (bSecretPair && IsLocalName(attribute.first, L"Value")))
        iCount += MaskValue(attribute.second);
      else
        iCount += MaskSecretsInText(attribute.second);
    }
  });
  return iCount;
}

}  // namespace mu

// ---- Stored documents ---------------------------------------------------------------------------

namespace {

// Secrets of the stored records whose names the general mask does not know:
// keys, the Wi-Fi pass phrase, the SIM's PIN and PUK codes and the modem's
// access code.
bool IsStoredSecretNameOfRecords(std::wstring const& wsName) {
  size_t uColon = wsName.find(L':');
  const std::wstring wsLocal = uColon == std::wstring::npos ? wsName : wsName.substr(uColon + 1);
  auto EndsWith = [&](const wchar_t* wszEnd) {
    const size_t uLength = std::char_traits<wchar_t>::length(wszEnd);
    return wsLocal.size() >= uLength && wsLocal.compare(wsLocal.size() - uLength, uLength, wszEnd) == 0;
  };
  return EndsWith(L"Key") || EndsWith(L"PIN") || EndsWith(L"PIN2") || EndsWith(L"PUK") || EndsWith(L"PUK2") ||
         wsLocal == L"ModemAccessCode" || wsLocal.find(L"PassPhrase") != std::wstring::npos;
}

// The iOrdinal-th child named wsName of pParent; null when there is none.
CVariablesSubTree* NthChildNamedOf(CVariablesSubTree const* pParent, std::wstring const& wsName, int iOrdinal) {
  if (!pParent) return nullptr;
  for (CVariablesSubTree* pChild : pParent->m_vChildren) {
    if (pChild && pChild->m_wsName == wsName && iOrdinal-- == 0) return pChild;
  }
  return nullptr;
}

// One value of the incoming document that equals the masked value given
// out gets the stored value back.
void RestoreMaskedValue(std::wstring& wsIncoming, std::wstring const& wsMasked, std::wstring const& wsPlain) {
  if (wsIncoming.find(mu::g_wszMaskedSecret) != std::wstring::npos && wsIncoming == wsMasked)
    wsIncoming = wsPlain;
}

}  // namespace

int mu::MaskStoredSecretsInXML(CEasyXMLNode xnElement) {
  return MaskNamedValuesInXML(xnElement, IsStoredSecretNameOfRecords);
}

int mu::MaskStoredDocument(CEasyXMLNode xnElement) {
  return MaskSecretsInXML(xnElement) + MaskStoredSecretsInXML(xnElement);
}

// Walks the incoming tree beside the stored form in the clear and as it was
// given out (the two have one shape), pairing elements by name and order.
void mu::RestoreMaskedValues(CVariablesSubTree* pIncoming, CVariablesSubTree const* pPlain,
                             CVariablesSubTree const* pMasked) {
  if (!pIncoming || !pPlain || !pMasked) return;
  struct SStep {
    CVariablesSubTree* pIn;
    CVariablesSubTree const* pPlain;
    CVariablesSubTree const* pMasked;
  };
  std::vector<SStep> vPending{{pIncoming, pPlain, pMasked}};
  while (!vPending.empty()) {
    SStep step = vPending.back();
    vPending.pop_back();
    RestoreMaskedValue(step.pIn->m_wsText, step.pMasked->m_wsText, step.pPlain->m_wsText);
    for (auto& attribute : step.pIn->m_mapAttributes) {
      auto itMasked = step.pMasked->m_mapAttributes.find(attribute.first);
      auto itPlain = step.pPlain->m_mapAttributes.find(attribute.first);
      if (itMasked != step.pMasked->m_mapAttributes.end() && itPlain != step.pPlain->m_mapAttributes.end())
        RestoreMaskedValue(attribute.second, itMasked->second, itPlain->second);
    }
    std::vector<std::pair<std::wstring, int>> vSeen;
    for (CVariablesSubTree* pChild : step.pIn->m_vChildren) {
      if (!pChild) continue;
      int iOrdinal = 0;
      bool bFound = false;
      for (auto& seen : vSeen) {
        if (seen.first == pChild->m_wsName) {
          iOrdinal = ++seen.second;
          bFound = true;
          break;
        }
      }
      if (!bFound) vSeen.emplace_back(pChild->m_wsName, 0);
      CVariablesSubTree* pPlainChild = NthChildNamedOf(step.pPlain, pChild->m_wsName, iOrdinal);
      CVariablesSubTree* pMaskedChild = NthChildNamedOf(step.pMasked, pChild->m_wsName, iOrdinal);
      if (pPlainChild && pMaskedChild) vPending.push_back({pChild, pPlainChild, pMaskedChild});
    }
  }
}


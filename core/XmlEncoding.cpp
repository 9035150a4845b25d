// Telling and reading the encoding of an XML document's bytes. The
// declaration's own text is ASCII in every encoding of the 8-bit family, so
// it is read from the bytes as ISO-8859-1 before the encoding is known.
#include "core/XmlEncoding.h"

#include <climits>

#include "core/TextConversion.h"
#include "core/XmlTree.h"

namespace {

struct SEncodingName {
  wchar_t const* wszName;
  EXMLEncoding eEncoding;  // eUnknown: UTF-16 in either byte order
};

const SEncodingName g_aNames[] = {
    {L"UTF-8", EXMLEncoding::eUTF8},        {L"UTF8", EXMLEncoding::eUTF8},
    {L"UTF-16", EXMLEncoding::eUnknown},    {L"UTF16", EXMLEncoding::eUnknown},
    {L"UTF-16LE", EXMLEncoding::eUTF16LE},  {L"UTF-16BE", EXMLEncoding::eUTF16BE},
    {L"ISO-8859-1", EXMLEncoding::eLatin1}, {L"ISO_8859-1", EXMLEncoding::eLatin1},
    {L"ISO8859-1", EXMLEncoding::eLatin1},  {L"LATIN1", EXMLEncoding::eLatin1},
    {L"US-ASCII", EXMLEncoding::eASCII},    {L"ASCII", EXMLEncoding::eASCII},
};

// Letter case told by ASCII only: the locale must not change what a name means.
bool EqualsIgnoringASCIICase(std::wstring const& ws, wchar_t const* wsz) {
  size_t i = 0;
  for (; wsz[i]; ++i) {
    if (i >= ws.size()) return false;
    wchar_t c = ws[i];
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - (L'a' - L'A'));
    if (c != wsz[i]) return false;
  }
  return i == ws.size();
}

// The entry of a known name; null for any other.
SEncodingName const* FindName(std::wstring const& wsName) {
  for (SEncodingName const& s : g_aNames) {
    if (EqualsIgnoringASCIICase(wsName, s.wszName)) return &s;
  }
  return nullptr;
}

inline bool IsXmlWhiteSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// The encoding name of a declaration at the start of the text (after white
// space); false when there is no declaration or it names none. A malformed
// declaration names none here: the parser refuses it later.
bool DeclaredName(std::wstring const& wsText, std::wstring& wsName) {
  size_t i = 0;
  while (i < wsText.size() && IsXmlWhiteSpace(wsText[i])) ++i;
  if (wsText.compare(i, 2, L"<?") != 0 || i + 5 >= wsText.size()) return false;
  for (size_t k = 0; k < 3; ++k) {
    wchar_t c = wsText[i + 2 + k];
    if (c != L"xml"[k] && c != L"XML"[k]) return false;
  }
  if (!IsXmlWhiteSpace(wsText[i + 5])) return false;
  wchar_t const* p = wsText.data() + i + 5;
  CNodeAttributesMap map;
  if (!map.Parse(&p, wsText.data() + wsText.size(), L'?')) return false;
  CNodeAttributesMap::const_iterator it = map.find(L"encoding");
  if (it == map.end()) return false;
  wsName = it->second;
  return true;
}

}  // namespace

bool mu::XMLEncodingNameFits(std::wstring const& wsName, EXMLEncoding eRead) {
  SEncodingName const* pName = FindName(wsName);
  if (!pName) return false;
  if (pName->eEncoding == EXMLEncoding::eUnknown) {
    return eRead == EXMLEncoding::eUTF16LE || eRead == EXMLEncoding::eUTF16BE;
  }
  return pName->eEncoding == eRead;
}

EXMLDecodeResult mu::DecodeXMLBytes(char const* pBytes, size_t nBytes, std::wstring& wsText,
                                    EXMLEncoding& eUsed) {
  wsText.clear();
  eUsed = EXMLEncoding::eUTF8;
  if (nBytes > static_cast<size_t>(INT_MAX)) return EXMLDecodeResult::eTooLong;
  if (!pBytes) nBytes = 0;
  unsigned char const* pb = reinterpret_cast<unsigned char const*>(pBytes);
  size_t nSkip = 0;
  bool bMarkedUTF8 = false;
  if (nBytes >= 3 && pb[0] == 0xEF && pb[1] == 0xBB && pb[2] == 0xBF) {
    bMarkedUTF8 = true;
    nSkip = 3;
  } else if (nBytes >= 2 && pb[0] == 0xFF && pb[1] == 0xFE) {
    eUsed = EXMLEncoding::eUTF16LE;
    nSkip = 2;
  } else if (nBytes >= 2 && pb[0] == 0xFE && pb[1] == 0xFF) {
    eUsed = EXMLEncoding::eUTF16BE;
    nSkip = 2;
  } else if (nBytes >= 2 && pb[0] != 0 && pb[1] == 0) {
    eUsed = EXMLEncoding::eUTF16LE;
  } else if (nBytes >= 2 && pb[0] == 0 && pb[1] != 0) {
    eUsed = EXMLEncoding::eUTF16BE;
  }
  char const* p = pBytes + nSkip;
  int n = static_cast<int>(nBytes - nSkip);
  char const* pBad = nullptr;
  std::wstring wsName;

  if (eUsed == EXMLEncoding::eUTF16LE || eUsed == EXMLEncoding::eUTF16BE) {
    mu::ConvertUTF16String(p, n, eUsed == EXMLEncoding::eUTF16BE, wsText, &pBad);
    if (pBad) return EXMLDecodeResult::eIllFormed;
    if (DeclaredName(wsText, wsName) && !XMLEncodingNameFits(wsName, eUsed)) {
      wsText.clear();
      return FindName(wsName) ? EXMLDecodeResult::eEncodingMismatch
                              : EXMLDecodeResult::eUnknownEncoding;
    }
    return EXMLDecodeResult::eDecoded;
  }

  // The 8-bit family: the declaration, when there is one, is read from the
  // bytes up to its "?>".
  int iHead = 0;
  while (iHead < n && IsXmlWhiteSpace(static_cast<unsigned char>(p[iHead]))) ++iHead;
  bool bMayDeclare = iHead + 1 < n && p[iHead] == '<' && p[iHead + 1] == '?';
  while (bMayDeclare && iHead < n && !(p[iHead] == '>' && p[iHead - 1] == '?')) ++iHead;
  std::wstring wsHead;
  if (bMayDeclare) mu::ConvertLatin1String(p, iHead < n ? iHead + 1 : n, wsHead);
  if (bMayDeclare && DeclaredName(wsHead, wsName)) {
    SEncodingName const* pName = FindName(wsName);
    if (!pName) return EXMLDecodeResult::eUnknownEncoding;
    eUsed = pName->eEncoding;
    // UTF-16 cannot be told by 8-bit bytes, and a UTF-8 mark names UTF-8.
    if (eUsed == EXMLEncoding::eUnknown || eUsed == EXMLEncoding::eUTF16LE ||
        eUsed == EXMLEncoding::eUTF16BE || (bMarkedUTF8 && eUsed != EXMLEncoding::eUTF8)) {
      return EXMLDecodeResult::eEncodingMismatch;
    }
  }
  switch (eUsed) {
    case EXMLEncoding::eLatin1:
      mu::ConvertLatin1String(p, n, wsText);
      break;
    case EXMLEncoding::eASCII:
      mu::ConvertASCIIString(p, n, wsText, &pBad);
      break;
    default:
      mu::ConvertString(p, n, wsText, &pBad);
      break;
  }
  return pBad ? EXMLDecodeResult::eIllFormed : EXMLDecodeResult::eDecoded;
}

char const* mu::XMLDecodeFailureText(EXMLDecodeResult eResult, EXMLEncoding eUsed) {
  switch (eResult) {
    case EXMLDecodeResult::eDecoded: return "";
    case EXMLDecodeResult::eTooLong: return "text too long";
    case EXMLDecodeResult::eUnknownEncoding: return "encoding not supported";
    case EXMLDecodeResult::eEncodingMismatch: return "declared encoding does not fit the text";
    case EXMLDecodeResult::eIllFormed: break;
  }
  switch (eUsed) {
    case EXMLEncoding::eUTF16LE:
    case EXMLEncoding::eUTF16BE: return "not well-formed UTF-16";
    case EXMLEncoding::eASCII: return "not US-ASCII";
    default: return "not well-formed UTF-8";
  }
}

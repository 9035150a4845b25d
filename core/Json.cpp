// JSON values, the reader and the compact writer.
//
// Two rules keep hostile input and deep trees harmless: the reader refuses
// nesting deeper than kMaxJSONDepth, and neither releasing nor writing a tree
// recurses (both walk it with their own list on the heap). Failed parses log
// positions only, since the text may carry passwords.
//
// Numbers follow the JSON grammar and nothing else (no octal, hex, leading
// '+' or '.', nan or infinity): a peer's 010 is ten or an error, never eight.
// Integers keep 64 bits; reals are written with the fewest digits that read
// back to the same double, in the C locale whatever the process's locale.
#include "core/Json.h"

#include <locale.h>

#include <charconv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cwchar>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"

// ---- Handle -------------------------------------------------------------------

CJSONObjectPtr::CJSONObjectPtr(CJSONObjectRefCountWrapper* p) : m_pWrapper(p) {
  // Each handle that points at a value counts as one reference, so taking a raw wrapper adds one.
  // A null wrapper gives an empty handle, which the rest of the class treats as JSON null.
  if (m_pWrapper) ++m_pWrapper->m_iRefCount;
}

// Copying shares the value and does not duplicate it: a later SetValue through either handle is
// seen through both.
CJSONObjectPtr::CJSONObjectPtr(const CJSONObjectPtr& other) : m_pWrapper(other.m_pWrapper) {
  if (m_pWrapper) ++m_pWrapper->m_iRefCount;
}

CJSONObjectPtr& CJSONObjectPtr::operator=(const CJSONObjectPtr& other) {
  // Covers self-assignment and two handles that already share one value. The count is right as it
  // stands in both cases.
  if (other.m_pWrapper == m_pWrapper) return *this;
  // The old value may be what keeps the new one alive (a member of it), so
  // the new reference is taken before the old one is given up.
  CJSONObjectRefCountWrapper* pOld = m_pWrapper;
  m_pWrapper = other.m_pWrapper;
  if (m_pWrapper) ++m_pWrapper->m_iRefCount;
  // This may free the tree that holds other itself, so other must not be touched from here on.
  if (pOld) ReleaseWrapper(pOld);
  return *this;
}

CJSONObjectPtr::~CJSONObjectPtr() {
  // The handle's own destructor is what would recurse on a deep tree. ReleaseWrapper prevents that
  // by emptying child handles before their containers are destroyed, so this test then finds null.
  if (m_pWrapper) ReleaseWrapper(m_pWrapper);
}

// Gives up one reference and frees the value when it was the last. The caller must drop or
// overwrite its own pointer, since p may be gone on return.
void CJSONObjectPtr::ReleaseWrapper(CJSONObjectRefCountWrapper* p) {
  if (--p->m_iRefCount > 0) return;
  // A value without containers has no children to collect, so the common scalar case avoids
  // allocating the list.
  if (!p->m_pMembers && !p->m_pElements) {
    delete p;
    return;
  }
  // Free the tree level by level: each value gives up its children before it
  // is deleted, so no destructor reaches a child and nothing recurses.
  FUNC_STATE_ENTRY("JSOP::RW");
  // The list holds only values whose count has already reached zero, so each can be deleted
  // without another look at its count. For [[1],[2]] it holds the outer array, then the two inner
  // arrays, then the number of whichever was popped.
  std::vector<CJSONObjectRefCountWrapper*> vDoomed(1, p);
  while (!vDoomed.empty()) {
    CJSONObjectRefCountWrapper* pValue = vDoomed.back();
    vDoomed.pop_back();
    // Must come before the delete: it moves children whose last reference this was into the list
    // and empties the handles, so destroying the containers releases nothing a second time.
    pValue->DetachChildren(vDoomed);
    delete pValue;
  }
}

CJSONObjectPtr::CJSONObjectPtr(const std::wstring& wsValue) : m_pWrapper(nullptr) {
  SetValue(wsValue);
}
CJSONObjectPtr::CJSONObjectPtr(const std::string& sValue) : m_pWrapper(nullptr) {
  SetValue(sValue);
}
// The pointer overloads are needed for literals: without them a wchar_t or char pointer would
// convert to bool in preference to a string class, and a text would be stored as true.
CJSONObjectPtr::CJSONObjectPtr(const wchar_t* wszValue) : m_pWrapper(nullptr) {
  SetValue(wszValue);
}
CJSONObjectPtr::CJSONObjectPtr(const char* szValue) : m_pWrapper(nullptr) { SetValue(szValue); }
CJSONObjectPtr::CJSONObjectPtr(double dValue) : m_pWrapper(nullptr) { SetValue(dValue); }
CJSONObjectPtr::CJSONObjectPtr(bool bValue) : m_pWrapper(nullptr) { SetValue(bValue); }
// Without an exact int overload, an int argument would be ambiguous between the 64-bit, double and
// bool ones.
CJSONObjectPtr::CJSONObjectPtr(int iValue) : m_pWrapper(nullptr) { SetValue(iValue); }
CJSONObjectPtr::CJSONObjectPtr(int64_t llValue) : m_pWrapper(nullptr) { SetValue(llValue); }

// An empty handle and a handle to a null value both report eJSONNull, so callers need not tell
// them apart.
int CJSONObjectPtr::GetType() const { return m_pWrapper ? m_pWrapper->GetType() : eJSONNull; }

// The pointer is borrowed: no reference is added, so it is good only while some handle keeps the
// value. It is null for an empty handle.
CJSONObject* CJSONObjectPtr::Get() const { return m_pWrapper; }

// Gives every setter something to write into. An existing value is reused even when other handles
// share it, so setting through one handle changes what the others see. To get a separate value,
// start from an empty handle.
CJSONObject& CJSONObjectPtr::CreateOrUse() {
  if (!m_pWrapper) {
    m_pWrapper = new CJSONObjectRefCountWrapper;
    m_pWrapper->m_iRefCount = 1;
  }
  return *m_pWrapper;
}

// Replaces the old content of wsText, while AppendText only adds to it. An empty handle gives the
// same text as a null value.
void CJSONObjectPtr::ToText(std::wstring& wsText) const {
  FUNC_STATE_ENTRY("JSOP::TT1");
  wsText.clear();
  if (m_pWrapper)
    m_pWrapper->AppendText(wsText);
  else
    wsText = L"null";
}

void CJSONObjectPtr::ToText(std::string& sText) const {
  FUNC_STATE_ENTRY("JSOP::TT2");
  std::wstring wsText;
  ToText(wsText);
  mu::ConvertString(wsText.data(), int(wsText.size()), sText);
}

// The getters without a key or index fail on an empty handle or a value of another kind, and then
// leave the output argument as it was. A caller can therefore preset a default and ignore the
// result.
bool CJSONObjectPtr::GetValue(int& iValue) const {
  return m_pWrapper && m_pWrapper->GetValue(iValue);
}
bool CJSONObjectPtr::GetValue(int64_t& llValue) const {
  return m_pWrapper && m_pWrapper->GetValue(llValue);
}
bool CJSONObjectPtr::GetValue(double& dValue) const {
  return m_pWrapper && m_pWrapper->GetValue(dValue);
}
bool CJSONObjectPtr::GetValue(bool& bValue) const {
  return m_pWrapper && m_pWrapper->GetValue(bValue);
}
bool CJSONObjectPtr::GetValue(std::wstring& wsValue) const {
  return m_pWrapper && m_pWrapper->GetValue(wsValue);
}
bool CJSONObjectPtr::GetValue(std::string& sValue) const {
  return m_pWrapper && m_pWrapper->GetValue(sValue);
}
// The setters go through CreateOrUse, so they work on an empty handle and replace the content of a
// shared value in place.
void CJSONObjectPtr::SetValue(int iValue) { CreateOrUse().SetValue(iValue); }
void CJSONObjectPtr::SetValue(int64_t llValue) { CreateOrUse().SetValue(llValue); }
void CJSONObjectPtr::SetValue(double dValue) { CreateOrUse().SetValue(dValue); }
void CJSONObjectPtr::SetValue(bool bValue) { CreateOrUse().SetValue(bValue); }
void CJSONObjectPtr::SetValue(const std::wstring& wsValue) { CreateOrUse().SetValue(wsValue); }
void CJSONObjectPtr::SetValue(const std::string& sValue) { CreateOrUse().SetValue(sValue); }
void CJSONObjectPtr::SetValue(const wchar_t* wszValue) { CreateOrUse().SetValue(wszValue); }
void CJSONObjectPtr::SetValue(const char* szValue) { CreateOrUse().SetValue(szValue); }

bool CJSONObjectPtr::GetValue(const std::wstring& wsKey, int& iValue) const {
  return m_pWrapper && m_pWrapper->GetValue(wsKey, iValue);
}
bool CJSONObjectPtr::GetValue(const std::wstring& wsKey, int64_t& llValue) const {
  return m_pWrapper && m_pWrapper->GetValue(wsKey, llValue);
}
bool CJSONObjectPtr::GetValue(const std::wstring& wsKey, double& dValue) const {
  return m_pWrapper && m_pWrapper->GetValue(wsKey, dValue);
}
bool CJSONObjectPtr::GetValue(const std::wstring& wsKey, bool& bValue) const {
  return m_pWrapper && m_pWrapper->GetValue(wsKey, bValue);
}
bool CJSONObjectPtr::GetValue(const std::wstring& wsKey, std::wstring& wsValue) const {
  return m_pWrapper && m_pWrapper->GetValue(wsKey, wsValue);
}
bool CJSONObjectPtr::GetValue(const std::wstring& wsKey, std::string& sValue) const {
  return m_pWrapper && m_pWrapper->GetValue(wsKey, sValue);
}
void CJSONObjectPtr::SetValue(const std::wstring& wsKey, const CJSONObjectPtr& value) {
  CreateOrUse().SetValue(wsKey, value);
}
// Returns a handle that shares the member, so changing it changes this tree. When the member is
// absent the result is empty, and lookups on an empty handle give empty again, so a chain of
// GetObject calls needs no test between steps. Setting a value on such an empty result creates a
// new value that is not linked to the tree.
CJSONObjectPtr CJSONObjectPtr::GetObject(const std::wstring& wsKey) const {
  return m_pWrapper ? m_pWrapper->GetObject(wsKey) : CJSONObjectPtr();
}

bool CJSONObjectPtr::GetValue(int iIndex, int& iValue) const {
  return m_pWrapper && m_pWrapper->GetValue(iIndex, iValue);
}
bool CJSONObjectPtr::GetValue(int iIndex, int64_t& llValue) const {
  return m_pWrapper && m_pWrapper->GetValue(iIndex, llValue);
}
bool CJSONObjectPtr::GetValue(int iIndex, double& dValue) const {
  return m_pWrapper && m_pWrapper->GetValue(iIndex, dValue);
}
bool CJSONObjectPtr::GetValue(int iIndex, bool& bValue) const {
  return m_pWrapper && m_pWrapper->GetValue(iIndex, bValue);
}
bool CJSONObjectPtr::GetValue(int iIndex, std::wstring& wsValue) const {
  return m_pWrapper && m_pWrapper->GetValue(iIndex, wsValue);
}
bool CJSONObjectPtr::GetValue(int iIndex, std::string& sValue) const {
  return m_pWrapper && m_pWrapper->GetValue(iIndex, sValue);
}
void CJSONObjectPtr::SetValue(int iIndex, const CJSONObjectPtr& value) {
  CreateOrUse().SetValue(iIndex, value);
}
CJSONObjectPtr CJSONObjectPtr::GetObject(int iIndex) const {
  return m_pWrapper ? m_pWrapper->GetObject(iIndex) : CJSONObjectPtr();
}

// ---- Members and elements ---------------------------------------------------

bool CJSONVarsMap::GetValue(const std::wstring& wsKey, int& iValue) const {
  // Looks up with find and not with the index operator, which would insert the missing key and is
  // not available on a const map.
  auto it = find(wsKey);
  return it != end() && it->second.GetValue(iValue);
}
bool CJSONVarsMap::GetValue(const std::wstring& wsKey, int64_t& llValue) const {
  auto it = find(wsKey);
  return it != end() && it->second.GetValue(llValue);
}
bool CJSONVarsMap::GetValue(const std::wstring& wsKey, double& dValue) const {
  auto it = find(wsKey);
  return it != end() && it->second.GetValue(dValue);
}
bool CJSONVarsMap::GetValue(const std::wstring& wsKey, bool& bValue) const {
  auto it = find(wsKey);
  return it != end() && it->second.GetValue(bValue);
}
bool CJSONVarsMap::GetValue(const std::wstring& wsKey, std::wstring& wsValue) const {
  auto it = find(wsKey);
  return it != end() && it->second.GetValue(wsValue);
}
bool CJSONVarsMap::GetValue(const std::wstring& wsKey, std::string& sValue) const {
  auto it = find(wsKey);
  return it != end() && it->second.GetValue(sValue);
}

void CJSONVarsMap::SetValue(const std::wstring& wsKey, const CJSONObjectPtr& value) {
  // A member set to null is removed, whether the argument is an empty handle or a handle to a null
  // value. Since the reader stores members through this method, {"a":null} reads as a structure
  // without members, and {"a":1,"a":null} ends without a.
  if (value.GetType() == eJSONNull) {
    erase(wsKey);
    return;
  }
  (*this)[wsKey] = value;
}

CJSONObjectPtr CJSONVarsMap::GetObject(const std::wstring& wsKey) const {
  auto it = find(wsKey);
  return it != end() ? it->second : CJSONObjectPtr();
}

bool CJSONArray::GetValue(int iIndex, int& iValue) const {
  // The vector-style index does no range check of its own, so both tests have to come first. The
  // sign is tested before the cast, which would turn -1 into a huge index.
  return iIndex >= 0 && size_t(iIndex) < size() && (*this)[size_t(iIndex)].GetValue(iValue);
}
bool CJSONArray::GetValue(int iIndex, int64_t& llValue) const {
  return iIndex >= 0 && size_t(iIndex) < size() && (*this)[size_t(iIndex)].GetValue(llValue);
}
bool CJSONArray::GetValue(int iIndex, double& dValue) const {
  return iIndex >= 0 && size_t(iIndex) < size() && (*this)[size_t(iIndex)].GetValue(dValue);
}
bool CJSONArray::GetValue(int iIndex, bool& bValue) const {
  return iIndex >= 0 && size_t(iIndex) < size() && (*this)[size_t(iIndex)].GetValue(bValue);
}
bool CJSONArray::GetValue(int iIndex, std::wstring& wsValue) const {
  return iIndex >= 0 && size_t(iIndex) < size() && (*this)[size_t(iIndex)].GetValue(wsValue);
}
bool CJSONArray::GetValue(int iIndex, std::string& sValue) const {
  return iIndex >= 0 && size_t(iIndex) < size() && (*this)[size_t(iIndex)].GetValue(sValue);
}

void CJSONArray::SetValue(int iIndex, const CJSONObjectPtr& value) {
  // A negative index is ignored without a report; there is no result to tell the caller.
  if (iIndex < 0) return;
  // value may be one of our own elements, which growing the list moves.
  CJSONObjectPtr keep(value);
  // Growing fills the gap with empty handles. Setting index 3 in a list of one element gives four,
  // with 1 and 2 reading as null and written as null.
  if (size_t(iIndex) >= size()) resize(size_t(iIndex) + 1);
  (*this)[size_t(iIndex)] = keep;
}

CJSONObjectPtr CJSONArray::GetObject(int iIndex) const {
  if (iIndex < 0 || size_t(iIndex) >= size()) return CJSONObjectPtr();
  return (*this)[size_t(iIndex)];
}

// ---- Value ------------------------------------------------------------------

CJSONObject::CJSONObject()
    : m_iType(eJSONNull),
      m_llInteger(0),
      m_dReal(0),
      m_bBoolean(false),
      m_pMembers(nullptr),
      m_pElements(nullptr) {}

CJSONObject::~CJSONObject() { DropContainers(); }

// Leaves m_iType alone, so a caller that goes on using the value must set the new type itself. The
// other methods test the pointer as well as the type before they use a container.
void CJSONObject::DropContainers() {
  // Deleting a container releases its handles; a handle that frees a tree
  // does so without recursion (CJSONObjectPtr::ReleaseWrapper).
  delete m_pMembers;
  // Cleared so that a second call, or the destructor after SetNull, does not delete the container
  // again.
  m_pMembers = nullptr;
  delete m_pElements;
  m_pElements = nullptr;
}

// Takes this value's references to its children away and adds to vDoomed those children that
// nobody else holds. The caller becomes responsible for deleting what is added.
void CJSONObject::DetachChildren(std::vector<CJSONObjectRefCountWrapper*>& vDoomed) {
  auto detach = [&vDoomed](CJSONObjectPtr& h) {
    CJSONObjectRefCountWrapper* p = h.m_pWrapper;
    if (!p) return;
    // The handle must be empty before its container is destroyed, or its destructor would take the
    // same reference away twice.
    h.m_pWrapper = nullptr;
    // A child still held elsewhere, say with count 2, drops to 1 and lives on. A child held twice
    // within the same tree reaches zero only at its second handle, so it enters the list once.
    if (--p->m_iRefCount == 0) vDoomed.push_back(p);
  };
  if (m_pMembers)
    for (auto& kv : *m_pMembers) detach(kv.second);
  if (m_pElements)
    for (auto& h : *m_pElements) detach(h);
}

// Members already present are kept, and only a change from another kind starts empty. That is why
// the reader clears the members after this call. Afterwards m_pMembers is not null, which the
// reader relies on.
void CJSONObject::SetStructure() {
  delete m_pElements;
  m_pElements = nullptr;
  if (!m_pMembers) m_pMembers = new CJSONVarsMap;
  m_iType = eJSONStructure;
}

// The mirror image of SetStructure: elements already present stay, members are dropped, and
// m_pElements is not null afterwards.
void CJSONObject::SetArray() {
  delete m_pMembers;
  m_pMembers = nullptr;
  if (!m_pElements) m_pElements = new CJSONArray;
  m_iType = eJSONArray;
}

void CJSONObject::SetNull() {
  DropContainers();
  m_iType = eJSONNull;
}

bool CJSONObject::GetValue(int& iValue) const {
  // Cutting a 64-bit integer down would hand the caller another number.
  if (m_iType != eJSONInteger || m_llInteger < INT_MIN || m_llInteger > INT_MAX) return false;
  iValue = int(m_llInteger);
  return true;
}
bool CJSONObject::GetValue(int64_t& llValue) const {
  // The getters do not convert between kinds. A value read from the text 5 is an integer, so it
  // answers here and, being in range, in the int overload, but not in the double one.
  if (m_iType != eJSONInteger) return false;
  llValue = m_llInteger;
  return true;
}
bool CJSONObject::GetValue(double& dValue) const {
  if (m_iType != eJSONReal) return false;
  dValue = m_dReal;
  return true;
}
bool CJSONObject::GetValue(bool& bValue) const {
  if (m_iType != eJSONBoolean) return false;
  bValue = m_bBoolean;
  return true;
}
bool CJSONObject::GetValue(std::wstring& wsValue) const {
  if (m_iType != eJSONString) return false;
  wsValue = m_wsString;
  return true;
}
bool CJSONObject::GetValue(std::string& sValue) const {
  if (m_iType != eJSONString) return false;
  // Strings are held as wide text only; the narrow form is made anew on each call.
  mu::ConvertString(m_wsString.data(), int(m_wsString.size()), sValue);
  return true;
}

// Integers have a single 64-bit representation, so the range check in GetValue(int&) is the one
// place where the width matters.
void CJSONObject::SetValue(int iValue) { SetValue(int64_t(iValue)); }
void CJSONObject::SetValue(int64_t llValue) {
  // The setters drop a former structure or array first, so a value does not keep children that its
  // type no longer shows. Old scalar fields may stay behind; the getters look at the type before
  // they read one.
  DropContainers();
  m_iType = eJSONInteger;
  m_llInteger = llValue;
}
void CJSONObject::SetValue(double dValue) {
  DropContainers();
  m_iType = eJSONReal;
  m_dReal = dValue;
}
void CJSONObject::SetValue(bool bValue) {
  DropContainers();
  m_iType = eJSONBoolean;
  m_bBoolean = bValue;
}
void CJSONObject::SetValue(const std::wstring& wsValue) {
  DropContainers();
  m_iType = eJSONString;
  m_wsString = wsValue;
}
void CJSONObject::SetValue(const std::string& sValue) {
  std::wstring wsValue;
  mu::ConvertString(sValue.data(), int(sValue.size()), wsValue);
  SetValue(wsValue);
}
void CJSONObject::SetValue(const wchar_t* wszValue) {
  // A null pointer is stored as an empty string, not as JSON null.
  SetValue(std::wstring(wszValue ? wszValue : L""));
}
void CJSONObject::SetValue(const char* szValue) { SetValue(std::string(szValue ? szValue : "")); }

CJSONObjectPtr CJSONObject::GetObject(const std::wstring& wsKey) const {
  // A lookup by key on something other than a structure gives an empty handle, just as a missing
  // key does.
  if (m_iType != eJSONStructure || !m_pMembers) return CJSONObjectPtr();
  return m_pMembers->GetObject(wsKey);
}

CJSONObjectPtr CJSONObject::GetObject(int iIndex) const {
  if (m_iType != eJSONArray || !m_pElements) return CJSONObjectPtr();
  return m_pElements->GetObject(iIndex);
}

// ---- Writer -----------------------------------------------------------------

void CJSONObject::AppendEscapeStringToText(const std::wstring& wsValue, std::wstring& wsText) {
  wsText += L'"';
  for (wchar_t c : wsValue) {
    switch (c) {
      case L'\b':
        wsText += L"\\b";
        break;
      case L'\t':
        wsText += L"\\t";
        break;
      case L'\n':
        wsText += L"\\n";
        break;
      case L'\f':
        wsText += L"\\f";
        break;
      case L'\r':
        wsText += L"\\r";
        break;
      case L'"':
        wsText += L"\\\"";
        break;
      case L'/':
        // JSON allows a slash to stand unescaped, so this form is optional. ReadString turns it
        // back into a plain slash.
        wsText += L"\\/";
        break;
      case L'\\':
        wsText += L"\\\\";
        break;
      default: {
        // Compared unsigned: a wchar_t with the top bit set is no control.
        // A surrogate on its own (read from a lone escape) has no UTF-8
        // form, so it goes out as the escape it came in as.
        uint32_t uCode = uint32_t(c);
        if (uCode < 32 || (uCode >= 0xD800 && uCode <= 0xDFFF)) {
          static const wchar_t kHex[] = L"0123456789abcdef";
          wsText += L"\\u";
          for (int iShift = 12; iShift >= 0; iShift -= 4) wsText += kHex[(uCode >> iShift) & 0xF];
        } else {
          wsText += c;
        }
      }
    }
  }
  wsText += L'"';
}

namespace {

// The C locale, for reading reals whatever LC_NUMERIC the process has set.
locale_t CLocale() {
  // Created once on first use and kept for the life of the process. If creation fails the stored
  // value is null, and ReadReal falls back to the process's locale.
  static const locale_t s_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  return s_locale;
}

// A real from ASCII number text, rounded correctly; out of range gives an
// infinity or (towards zero) a denormal or zero, as strtod does.
double ReadReal(const char* szNumber) {
  locale_t c = CLocale();
  return c ? strtod_l(szNumber, nullptr, c) : strtod(szNumber, nullptr);
}

// A finite real in printf's %g form with the fewest significant digits that
// ReadReal turns back into the same double. Any 15 digits name one normal
// double, so the search starts there; subnormals hold fewer digits and start
// at the count of their shortest exact form.
void AppendReal(double d, std::wstring& wsText) {
  // Large enough for a sign, 17 digits, a point and an exponent such as e-308. to_chars writes no
  // terminator, so the calls are given one byte less and the zero is added afterwards.
  char szNumber[40];
  int iFirst = 15;
  // Zero takes this path too: its shortest form 0e+00 has one digit, so the search starts at 1 and
  // writes 0.
  if (std::fabs(d) < DBL_MIN) {
    std::to_chars_result r = std::to_chars(szNumber, szNumber + sizeof(szNumber) - 1, d,
                                           std::chars_format::scientific);
    iFirst = 0;
    // Counts the digits before the exponent, skipping sign and point. The smallest subnormal
    // prints as 5e-324, so the search starts at one digit; starting at 15 would print digits that
    // carry no information.
    for (const char* p = szNumber; p < r.ptr && *p != 'e'; ++p)
      if (*p >= '0' && *p <= '9') ++iFirst;
  }
  for (int iDigits = iFirst; iDigits <= 17; ++iDigits) {
    std::to_chars_result r = std::to_chars(szNumber, szNumber + sizeof(szNumber) - 1, d,
                                           std::chars_format::general, iDigits);
    *r.ptr = 0;
    // 0.1 already reads back at 15 digits and is written as 0.1. The sum 0.1 + 0.2 gives 0.3 at 15
    // and 16 digits, which is another double, so it ends as 0.30000000000000004. Seventeen digits
    // identify every double, so that last try needs no reading back.
    if (r.ec == std::errc() && (iDigits == 17 || ReadReal(szNumber) == d)) break;
  }
  for (const char* p = szNumber; *p; ++p) wsText += wchar_t(*p);
}

// Handles the kinds that have no children; open in AppendText deals with structures and arrays
// before it calls this. The default case writes null values.
void AppendScalar(const CJSONObject& value, std::wstring& wsText) {
  std::wstring wsNumber;
  switch (value.GetType()) {
    case eJSONInteger: {
      int64_t ll = 0;
      value.GetValue(ll);
      wsText += mu::Int64ToString(ll, wsNumber);
      break;
    }
    case eJSONReal: {
      double d = 0;
      value.GetValue(d);
      // JSON has no text for infinities and NaN ("inf" would make the whole
      // document unreadable to a peer): they are written as null.
      if (std::isfinite(d))
        AppendReal(d, wsText);
      else
        wsText += L"null";
      break;
    }
    case eJSONBoolean: {
      bool b = false;
      value.GetValue(b);
      wsText += b ? L"true" : L"false";
      break;
    }
    case eJSONString: {
      std::wstring ws;
      value.GetValue(ws);
      CJSONObject::AppendEscapeStringToText(ws, wsText);
      break;
    }
    default:
      wsText += L"null";
  }
}

}  // namespace

void CJSONObject::AppendText(std::wstring& wsText) const {
  FUNC_STATE_ENTRY("JSO::AT");
  // One frame per open structure or array; the walk keeps its own stack so
  // that trees of any depth are written without recursion.
  struct SFrame {
    const CJSONObject* pValue;
    // Used by structure frames only; an array frame holds an empty iterator that is not read.
    CJSONVarsMap::const_iterator itMember;
    // The next element for an array. For a structure it only counts the members written, to decide
    // whether a separator is due.
    size_t uIndex;
  };
  std::vector<SFrame> vStack;
  // Writes the start of a value. Scalars are finished here, while containers push a frame and are
  // finished by the loop below. A null pointer stands for an empty handle.
  auto open = [&](const CJSONObject* pValue) {
    if (!pValue) {
      wsText += L"null";
    } else if (pValue->m_iType == eJSONStructure && pValue->m_pMembers) {
      wsText += L"{ ";
      vStack.push_back(SFrame{pValue, pValue->m_pMembers->begin(), 0});
    } else if (pValue->m_iType == eJSONArray && pValue->m_pElements) {
      wsText += L"[ ";
      vStack.push_back(SFrame{pValue, CJSONVarsMap::const_iterator(), 0});
    } else if (pValue->m_iType == eJSONStructure) {
      // The same text that a container with no entries gets from the loop, opening and closing
      // parts together, so both cases look alike to a reader.
      wsText += L"{  }";
    } else if (pValue->m_iType == eJSONArray) {
      wsText += L"[  ]";
    } else {
      AppendScalar(*pValue, wsText);
    }
  };

  open(this);
  // Each turn writes one entry of the innermost open container or closes it. A structure with a =
  // 1 and an empty array b comes out as { "a":1, "b":[  ] }.
  while (!vStack.empty()) {
    SFrame& frame = vStack.back();
    const CJSONObject* pChild = nullptr;
    if (frame.pValue->m_iType == eJSONStructure) {
      if (frame.itMember == frame.pValue->m_pMembers->end()) {
        wsText += L" }";
        vStack.pop_back();
        continue;
      }
      if (frame.uIndex++ > 0) wsText += L", ";
      AppendEscapeStringToText(frame.itMember->first, wsText);
      wsText += L':';
      pChild = frame.itMember->second.Get();
      // Stepped on before open is called, because pushing a frame may move the stack and leave the
      // frame reference dangling.
      ++frame.itMember;
    } else {
      const CJSONArray& elements = *frame.pValue->m_pElements;
      if (frame.uIndex >= elements.size()) {
        wsText += L" ]";
        vStack.pop_back();
        continue;
      }
      if (frame.uIndex > 0) wsText += L", ";
      pChild = elements[frame.uIndex++].Get();
    }
    open(pChild);  // may grow vStack: frame is not used after this
  }
}

// ---- Reader -----------------------------------------------------------------

class CJSONReader {
 public:
  // The text is the half-open range from pStart to pEnd. It needs no terminator, but it must stay
  // alive as long as the reader, which keeps only the pointers.
  CJSONReader(const wchar_t* pStart, const wchar_t* pEnd) : m_pStart(pStart), m_pEnd(pEnd) {}

  // On success p is left just past the value. On failure it stays near the place where reading
  // stopped, which the callers use for their message, and value may hold part of what was read.
  bool ReadValue(CJSONObject& value, const wchar_t*& p, int iDepth);
  void SkipWhiteSpace(const wchar_t*& p) const {
    while (p < m_pEnd && (*p == L'\t' || *p == L'\r' || *p == L'\n' || *p == L' ')) ++p;
  }
  // Index of p from the start of the text, for messages.
  int Position(const wchar_t* p) const {
    // Messages print an int, so a distance beyond INT_MAX is capped rather than wrapped to a
    // negative number.
    std::ptrdiff_t d = p - m_pStart;
    return d > INT_MAX ? INT_MAX : int(d);
  }
  const wchar_t* End() const { return m_pEnd; }

 private:
  bool ReadString(std::wstring& wsValue, const wchar_t*& p);
  bool ReadToken(CJSONObject& value, const wchar_t*& p);
  static bool ReadNumber(CJSONObject& value, const wchar_t* p, const wchar_t* pEnd);
  bool ReadStructure(CJSONObject& value, const wchar_t*& p, int iDepth);
  bool ReadArray(CJSONObject& value, const wchar_t*& p, int iDepth);

  const wchar_t* m_pStart;
  const wchar_t* m_pEnd;
};

namespace {

// Ends an unquoted word. Some of these characters are not legal after a value, such as the
// semicolon; stopping there lets the caller report them, so [1;2] fails in ReadArray at the
// semicolon. A colon does not end a word, so 1:2 is one token and is refused as a whole.
bool IsTokenEnd(wchar_t c) {
  switch (c) {
    case L'"':
    case L'\'':
    case L',':
    case L';':
    case L'{':
    case L'[':
    case L']':
    case L'}':
    case L'\t':
    case L'\r':
    case L'\n':
    case L' ':
      return true;
    default:
      return false;
  }
}

int HexDigit(wchar_t c) { return mu::HexCharToInt(c); }

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

// iDepth is the number of structures and arrays already open around this value, 0 at the top.
// ReadStructure and ReadArray call back here for their children, so this is the recursion that the
// depth limit bounds.
bool CJSONReader::ReadValue(CJSONObject& value, const wchar_t*& p, int iDepth) {
  FUNC_STATE_ENTRY("JSR::RV");
  FUNC_STATE_PARAM(iDepth);
  SkipWhiteSpace(p);
  // Nothing but white space was left. No message is written here, and ParseWholeText adds none
  // either when the text is used up, so an empty text fails silently.
  if (p >= m_pEnd) return false;
  switch (*p) {
    case L'[':
    case L'{':
      // Tested before a bracket is consumed, so at most kMaxJSONDepth containers can be open at
      // once: the one that starts at depth kMaxJSONDepth - 1 is accepted, the next inner one is
      // refused.
      if (iDepth >= kMaxJSONDepth) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                        "JSON nesting deeper than %d levels at char #%d", kMaxJSONDepth,
                        Position(p));
        return false;
      }
      if (*p == L'[') {
        ++p;
        return ReadArray(value, p, iDepth + 1);
      }
      ++p;
      return ReadStructure(value, p, iDepth + 1);
    case L'"': {
      ++p;
      // ReadString appends, so the old text has to go first. The type changes only after the
      // closing quote was found.
      value.m_wsString.clear();
      if (!ReadString(value.m_wsString, p)) return false;
      value.DropContainers();
      value.m_iType = eJSONString;
      return true;
    }
    default:
      return ReadToken(value, p);
  }
}

// Expects p just past the opening quote and leaves it just past the closing one. It adds to
// wsValue, so the caller passes an empty string; structure keys and string values both come
// through here.
bool CJSONReader::ReadString(std::wstring& wsValue, const wchar_t*& p) {
  FUNC_STATE_ENTRY("JSR::RS");
  while (p < m_pEnd) {
    wchar_t c = *p++;
    if (c == L'"') return true;
    if (c != L'\\') {
      wsValue += c;
      continue;
    }
    // The text ends right after a backslash, so there is no escape character to read.
    if (p >= m_pEnd) return false;
    c = *p++;
    switch (c) {
      case L'b':
        wsValue += L'\b';
        break;
      case L'f':
        wsValue += L'\f';
        break;
      case L'n':
        wsValue += L'\n';
        break;
      case L'r':
        wsValue += L'\r';
        break;
      case L't':
        wsValue += L'\t';
        break;
      case L'"':
      case L'\\':
      case L'/':
        wsValue += c;
        break;
      case L'u': {
        int iCode = 0;
        for (int i = 0; i < 4; ++i) {
          // The end is tested for each digit before it is read, and a position past the end counts
          // as a bad digit. The first failure returns, so an escape cut short by the end of the
          // text is refused.
          int iDigit = (p + i < m_pEnd) ? HexDigit(p[i]) : -1;
          if (iDigit < 0) {
            LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                            "Invalid JSON string hex char sequence at char #%d", Position(p));
            return false;
          }
          iCode = iCode << 4 | iDigit;
        }
        p += 4;
        // A high and a low surrogate written as two escapes are one code
        // point: the wide text holds whole code points.
        if (iCode >= 0xD800 && iCode <= 0xDBFF && m_pEnd - p >= 6 && p[0] == L'\\' &&
            p[1] == L'u') {
          // The condition above made sure that six characters are left, so the four digits can be
          // read without further end tests. A bad digit makes iLow negative, which ends the loop
          // and fails the range test below.
          int iLow = 0;
          for (int i = 2; i < 6 && iLow >= 0; ++i) {
            int iDigit = HexDigit(p[i]);
            iLow = iDigit < 0 ? -1 : (iLow << 4 | iDigit);
          }
          if (iLow >= 0xDC00 && iLow <= 0xDFFF) {
            iCode = 0x10000 + ((iCode - 0xD800) << 10) + (iLow - 0xDC00);
            p += 6;
          }
        }
        // Relies on a wchar_t that can hold code points above 0xFFFF, as on Linux, where it has 32
        // bits.
        wsValue += wchar_t(iCode);
        break;
      }
      default:
        // JSON has no other escapes; taking "\x41" as "x41" would make up
        // a text the sender never meant.
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                        "Invalid JSON string escape at char #%d", Position(p - 2));
        // Goes back to the backslash, so the position the caller reports matches the one logged
        // here.
        p -= 2;
        return false;
    }
  }
  return false;
}

bool CJSONReader::ReadToken(CJSONObject& value, const wchar_t*& p) {
  FUNC_STATE_ENTRY("JSR::RT");
  const wchar_t* pStart = p;
  while (p < m_pEnd && !IsTokenEnd(*p)) ++p;
  // A separator stands where a value should be, as in [,1] or {"a":}.
  if (p == pStart) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Empty JSON value at char #%d",
                    Position(p));
    return false;
  }
  // The comparison takes terminated strings, while the token is only a range inside the text,
  // hence the copy.
  const std::wstring wsToken(pStart, p);
  // The three words are matched without regard to case, so True and NULL are accepted as well.
  if (mu::CompareIgnoreCase(wsToken.c_str(), L"null") == 0) {
    value.SetNull();
    return true;
  }
  if (mu::CompareIgnoreCase(wsToken.c_str(), L"true") == 0) {
    value.SetValue(true);
    return true;
  }
  if (mu::CompareIgnoreCase(wsToken.c_str(), L"false") == 0) {
    value.SetValue(false);
    return true;
  }
  if (ReadNumber(value, pStart, p)) return true;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                  "Unrecognizable JSON object value at char #%d", Position(pStart));
  return false;
}

// A number by the JSON grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// filling [p, pEnd) exactly. Without fraction and exponent it is an integer
// when it fits in 64 bits; otherwise a real, as other JSON readers see it.
bool CJSONReader::ReadNumber(CJSONObject& value, const wchar_t* p, const wchar_t* pEnd) {
  FUNC_STATE_ENTRY("JSR::RN");
  const wchar_t* q = p;
  const bool bNegative = q < pEnd && *q == L'-';
  if (bNegative) ++q;
  if (q >= pEnd || !IsDigit(*q)) return false;
  const wchar_t* pDigits = q;
  // A leading zero stands alone. In 010 the scan stops after the first 0, finds neither a point
  // nor an exponent, and the test for the end of the token refuses it.
  if (*q == L'0')
    ++q;
  else
    while (q < pEnd && IsDigit(*q)) ++q;
  const wchar_t* pDigitsEnd = q;
  bool bReal = false;
  if (q < pEnd && *q == L'.') {
    ++q;
    // A point needs at least one digit after it, so 1. is refused; the same holds for an exponent
    // such as 1e or 1e+.
    if (q >= pEnd || !IsDigit(*q)) return false;
    while (q < pEnd && IsDigit(*q)) ++q;
    bReal = true;
  }
  if (q < pEnd && (*q == L'e' || *q == L'E')) {
    ++q;
    if (q < pEnd && (*q == L'+' || *q == L'-')) ++q;
    if (q >= pEnd || !IsDigit(*q)) return false;
    while (q < pEnd && IsDigit(*q)) ++q;
    bReal = true;
  }
  // The whole token must have been used, which refuses forms such as 12abc or 0x10 whose start
  // alone would be a number.
  if (q != pEnd) return false;

  if (!bReal) {
    // The magnitude may reach 2^63 for a negative number.
    const uint64_t uLimit = bNegative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t uMagnitude = 0;
    bool bFits = true;
    for (const wchar_t* d = pDigits; d < pDigitsEnd && bFits; ++d) {
      uint64_t uDigit = uint64_t(*d - L'0');
      // Asks whether magnitude * 10 + digit would pass the limit without computing it, so nothing
      // overflows. For 9223372036854775808 the last step compares 922337203685477580 with (2^63 -
      // 1 - 8) / 10 = 922337203685477579 and gives up, so the number becomes a real. With a minus
      // sign the limit is one higher and it fits.
      if (uMagnitude > (uLimit - uDigit) / 10)
        bFits = false;
      else
        uMagnitude = uMagnitude * 10 + uDigit;
    }
    if (bFits) {
      // Negated while still unsigned, since a magnitude of 2^63 has no positive int64_t; the
      // result is then INT64_MIN. The text -0 becomes the integer 0.
      value.SetValue(bNegative ? int64_t(0 - uMagnitude) : int64_t(uMagnitude));
      return true;
    }
  }
  // The grammar let only ASCII through, so a narrow copy is exact.
  std::string sNumber;
  sNumber.reserve(size_t(pEnd - p));
  for (const wchar_t* c = p; c < pEnd; ++c) sNumber += char(*c);
  // Reached for reals and for integers too large for 64 bits. A number out of range, such as
  // 1e999, is not an error: it is stored as an infinity, which AppendScalar writes as null.
  value.SetValue(ReadReal(sNumber.c_str()));
  return true;
}

// Expects p just past the opening brace; iDepth already counts this structure. Each turn reads one
// key, a colon and a value, then a comma or the closing brace.
bool CJSONReader::ReadStructure(CJSONObject& value, const wchar_t*& p, int iDepth) {
  FUNC_STATE_ENTRY("JSR::RSt");
  value.SetStructure();
  // The value may be reused from an earlier parse, and SetStructure keeps existing members.
  value.m_pMembers->clear();
  for (;;) {
    SkipWhiteSpace(p);
    if (p >= m_pEnd) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "JSON struct not terminated.");
      return false;
    }
    wchar_t c = *p;
    // Also reached after a comma, so {"a":1,} is accepted and reads as one member.
    if (c == L'}') {
      ++p;
      return true;
    }
    if (c != L'"') return false;
    ++p;
    std::wstring wsKey;
    if (!ReadString(wsKey, p)) return false;
    SkipWhiteSpace(p);
    if (p >= m_pEnd) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "Missing colon after JSON variable name.");
      return false;
    }
    if (*p != L':') {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "Expecting colon after JSON variable name at char #%d.", Position(p));
      return false;
    }
    ++p;
    // Must be a new handle on each turn. CreateOrUse would otherwise reuse the same value, and all
    // members stored so far, which share it, would change with the next one.
    CJSONObjectPtr member;
    if (!ReadValue(member.CreateOrUse(), p, iDepth)) return false;
    // A repeated key replaces the earlier member, so {"a":1,"a":2} gives 2.
    value.m_pMembers->SetValue(wsKey, member);
    SkipWhiteSpace(p);
    if (p >= m_pEnd) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "JSON struct not terminated after value.");
      return false;
    }
    c = *p;
    if (c == L'}') {
      ++p;
      return true;
    }
    if (c != L',') {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "Unexpected character after JSON struct variable at char #%d", Position(p));
      return false;
    }
    ++p;
  }
}

bool CJSONReader::ReadArray(CJSONObject& value, const wchar_t*& p, int iDepth) {
  FUNC_STATE_ENTRY("JSR::RA");
  value.SetArray();
  // SetArray keeps the elements of a value that already was an array, so a repeated parse would
  // otherwise add to them.
  value.m_pElements->clear();
  for (;;) {
    SkipWhiteSpace(p);
    if (p >= m_pEnd) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "JSON array not terminated.");
      return false;
    }
    // Covers the empty array and, because it is tested on every turn, a closing bracket after a
    // comma: [1,] reads as one element.
    if (*p == L']') {
      ++p;
      return true;
    }
    // A new handle for each element, for the same reason as in ReadStructure: the list stores
    // handles, not copies.
    CJSONObjectPtr element;
    if (!ReadValue(element.CreateOrUse(), p, iDepth)) return false;
    // Unlike members of a structure, null elements are kept, since dropping one would shift the
    // indexes after it: in [null,5] the 5 stays at index 1.
    value.m_pElements->push_back(element);
    SkipWhiteSpace(p);
    if (p >= m_pEnd) return false;
    wchar_t c = *p;
    if (c == L']') {
      ++p;
      return true;
    }
    if (c != L',') {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "Invalid char after JSON array element at char #%d", Position(p));
      return false;
    }
    ++p;
  }
}

namespace {

// Parses the whole counted text into value: one value, then only white space.
bool ParseWholeText(CJSONObject& value, const wchar_t* pText, size_t uLength) {
  CJSONReader reader(pText, pText + uLength);
  const wchar_t* p = pText;
  // The outermost value starts at depth 0, and p comes back as the place where reading stopped.
  if (reader.ReadValue(value, p, 0)) {
    reader.SkipWhiteSpace(p);
    // Anything but white space after the value makes the whole parse fail, so 1 2 is refused. The
    // value read before it stays in place all the same.
    if (p >= reader.End()) return true;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Invalid char after JSON object at char #%d", reader.Position(p));
    return false;
  }
  // When the text simply ran out there is no character to point at, so the position is logged only
  // if some text is left.
  if (p < reader.End())
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "JSON parse failed at char #%d",
                    reader.Position(p));
  return false;
}

}  // namespace

bool CJSONObjectPtr::FromText(const wchar_t* wszText) {
  FUNC_STATE_ENTRY("JSOP::FT1");
  // Done before the argument is tested, so the handle holds a value even after a failure. A shared
  // value is filled in place, so other handles see the new content, or what was read of it before
  // an error.
  CJSONObject& value = CreateOrUse();
  if (!wszText) return false;
  return ParseWholeText(value, wszText, wcslen(wszText));
}

// Takes a counted text that needs no terminator. The bytes are converted and checked as a whole
// before parsing starts, so text that fails the check leaves the value unchanged. A length of 0 is
// an empty text and fails in the parser.
bool CJSONObjectPtr::FromText(const char* pUtf8, int iLength) {
  FUNC_STATE_ENTRY("JSOP::FT2");
  FUNC_STATE_PARAM(iLength);
  CJSONObject& value = CreateOrUse();
  if (!pUtf8 || iLength < 0) return false;
  std::wstring wsText;
  const char* pBad = nullptr;
  mu::ConvertString(pUtf8, iLength, wsText, &pBad);
  // The converter stops quietly at a sequence cut off by the end and skips
  // nothing else; a text that does not convert back to the same number of
  // bytes (cut, overlong or out-of-range sequences) is not well-formed.
  if (pBad || mu::GetConvertedStringLength(wsText.data(), int(wsText.size())) != iLength) {
    // Without a reported bad byte, the length that did convert serves as the position: eight ASCII
    // characters followed by two bytes of a three-byte sequence give 8, where the cut sequence
    // starts.
    int iAt = pBad ? int(pBad - pUtf8) - 1
                   : mu::GetConvertedStringLength(wsText.data(), int(wsText.size()));
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "JSON text is not valid UTF-8 near byte #%d", iAt);
    return false;
  }
  return ParseWholeText(value, wsText.data(), wsText.size());
}

// Reads one value from the front of a terminated text and moves *ppText to where reading stopped,
// on failure too. What follows is left unchecked for the caller, so values in a row can be read by
// repeated calls: from 1 2 the first call takes 1 and stops at the space, which the next call
// skips.
bool CJSONObjectPtr::FromText(const wchar_t** ppText) {
  FUNC_STATE_ENTRY("JSOP::FT3");
  CJSONObject& value = CreateOrUse();
  if (!ppText || !*ppText) return false;
  const wchar_t* p = *ppText;
  CJSONReader reader(p, p + wcslen(p));
  bool bResult = reader.ReadValue(value, p, 0);
  *ppText = p;
  return bResult;
}

// A small JSON library: values shared through reference-counted handles,
// structures with members sorted by key, arrays, a reader for JSON text and a
// compact writer. Text inside is wide (one wchar_t per code point); narrow
// text at the edges is UTF-8.
//
// Counts are plain integers: a value and every handle to it belong to one
// thread at a time. A structure must not contain itself (directly or through
// others): such a value would never be freed and could not be written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CJSONObject;
class CJSONObjectRefCountWrapper;
class CJSONVarsMap;
class CJSONArray;

// Types of a value.
enum EJSONType : int {
  eJSONNull = 0,
  eJSONInteger = 1,
  eJSONReal = 2,
  eJSONBoolean = 3,
  eJSONString = 4,
  eJSONStructure = 5,
  eJSONArray = 6,
};

// Nesting of structures and arrays that the reader accepts; deeper text is
// refused as a parse error so that reading never exhausts the stack.
constexpr int kMaxJSONDepth = 256;

// A handle on a shared value, or an empty handle. Copies share the value;
// the value goes with its last handle.
class CJSONObjectPtr {
 public:
  CJSONObjectPtr() : m_pWrapper(nullptr) {}
  // Takes one reference on p (may be null).
  explicit CJSONObjectPtr(CJSONObjectRefCountWrapper* p);
  CJSONObjectPtr(const CJSONObjectPtr& other);
  CJSONObjectPtr& operator=(const CJSONObjectPtr& other);
  ~CJSONObjectPtr();

  // A new value of the argument's type.
  explicit CJSONObjectPtr(const std::wstring& wsValue);
  explicit CJSONObjectPtr(const std::string& sUtf8Value);
  explicit CJSONObjectPtr(const wchar_t* wszValue);
  explicit CJSONObjectPtr(const char* szUtf8Value);
  explicit CJSONObjectPtr(double dValue);
  explicit CJSONObjectPtr(bool bValue);
  explicit CJSONObjectPtr(int iValue);
  explicit CJSONObjectPtr(int64_t llValue);

  // Type of the held value; 0 for an empty handle.
  int GetType() const;
  bool IsEmpty() const { return m_pWrapper == nullptr; }
  // The held value, or null for an empty handle.
  CJSONObject* Get() const;
  // The held value; an empty handle first gets a new null value.
  CJSONObject& CreateOrUse();

  // Parses a whole text into the held value (created when the handle is
  // empty); anything but white space after the value fails. True on
  // success. Numbers and string escapes follow the JSON grammar; the case
  // of null, true and false, a comma before a closing bracket or brace and
  // raw control characters inside strings are let through. After a failure the value holds what was read before it, and
  // the position of the failure (never the text) is logged.
  bool FromText(const wchar_t* wszText);
  // The same for UTF-8 bytes; text that is not well-formed UTF-8 is refused.
  bool FromText(const char* pUtf8, int iLength);
  // Parses one value at *ppText; *ppText moves past it on success and to
  // where reading stopped on failure. Nothing after the value is checked.
  bool FromText(const wchar_t** ppText);

  // Replace the string with the value's JSON text; an empty handle is null.
  void ToText(std::wstring& wsText) const;
  void ToText(std::string& sUtf8Text) const;

  // ---- The value itself (a get needs the exact type: int 1, double 2,
  // bool 3, strings 4; the out-argument is untouched otherwise). Integers
  // hold 64 bits: an int get also fails when the integer does not fit. ---
  bool GetValue(int& iValue) const;
  bool GetValue(int64_t& llValue) const;
  bool GetValue(double& dValue) const;
  bool GetValue(bool& bValue) const;
  bool GetValue(std::wstring& wsValue) const;
  bool GetValue(std::string& sUtf8Value) const;
  void SetValue(int iValue);
  void SetValue(int64_t llValue);
  void SetValue(double dValue);
  void SetValue(bool bValue);
  void SetValue(const std::wstring& wsValue);
  void SetValue(const std::string& sUtf8Value);
  void SetValue(const wchar_t* wszValue);
  void SetValue(const char* szUtf8Value);

  // ---- Members of a structure (a set makes the value a structure; a
  // member set to an empty handle or a null value is removed) ------------
  bool GetValue(const std::wstring& wsKey, int& iValue) const;
  bool GetValue(const std::wstring& wsKey, int64_t& llValue) const;
  bool GetValue(const std::wstring& wsKey, double& dValue) const;
  bool GetValue(const std::wstring& wsKey, bool& bValue) const;
  bool GetValue(const std::wstring& wsKey, std::wstring& wsValue) const;
  bool GetValue(const std::wstring& wsKey, std::string& sUtf8Value) const;
  void SetValue(const std::wstring& wsKey, const CJSONObjectPtr& value);
  void SetValue(const std::wstring& wsKey, int iValue) { SetValue(wsKey, CJSONObjectPtr(iValue)); }
  void SetValue(const std::wstring& wsKey, int64_t llValue) {
    SetValue(wsKey, CJSONObjectPtr(llValue));
  }
  void SetValue(const std::wstring& wsKey, double dValue) {
    SetValue(wsKey, CJSONObjectPtr(dValue));
  }
  void SetValue(const std::wstring& wsKey, bool bValue) { SetValue(wsKey, CJSONObjectPtr(bValue)); }
  void SetValue(const std::wstring& wsKey, const std::wstring& wsValue) {
    SetValue(wsKey, CJSONObjectPtr(wsValue));
  }
  void SetValue(const std::wstring& wsKey, const std::string& sValue) {
    SetValue(wsKey, CJSONObjectPtr(sValue));
  }
  void SetValue(const std::wstring& wsKey, const wchar_t* wszValue) {
    SetValue(wsKey, CJSONObjectPtr(wszValue));
  }
  void SetValue(const std::wstring& wsKey, const char* szValue) {
    SetValue(wsKey, CJSONObjectPtr(szValue));
  }
  // A handle sharing the member; empty when there is none.
  CJSONObjectPtr GetObject(const std::wstring& wsKey) const;

  // ---- Elements of an array (a set makes the value an array and extends
  // it with empty handles up to the index; a negative index does nothing) -
  bool GetValue(int iIndex, int& iValue) const;
  bool GetValue(int iIndex, int64_t& llValue) const;
  bool GetValue(int iIndex, double& dValue) const;
  bool GetValue(int iIndex, bool& bValue) const;
  bool GetValue(int iIndex, std::wstring& wsValue) const;
  bool GetValue(int iIndex, std::string& sUtf8Value) const;
  void SetValue(int iIndex, const CJSONObjectPtr& value);
  void SetValue(int iIndex, int iValue) { SetValue(iIndex, CJSONObjectPtr(iValue)); }
  void SetValue(int iIndex, int64_t llValue) { SetValue(iIndex, CJSONObjectPtr(llValue)); }
  void SetValue(int iIndex, double dValue) { SetValue(iIndex, CJSONObjectPtr(dValue)); }
  void SetValue(int iIndex, bool bValue) { SetValue(iIndex, CJSONObjectPtr(bValue)); }
  void SetValue(int iIndex, const std::wstring& wsValue) {
    SetValue(iIndex, CJSONObjectPtr(wsValue));
  }
  void SetValue(int iIndex, const std::string& sValue) { SetValue(iIndex, CJSONObjectPtr(sValue)); }
  void SetValue(int iIndex, const wchar_t* wszValue) { SetValue(iIndex, CJSONObjectPtr(wszValue)); }
  void SetValue(int iIndex, const char* szValue) { SetValue(iIndex, CJSONObjectPtr(szValue)); }
  CJSONObjectPtr GetObject(int iIndex) const;

 private:
  friend class CJSONObject;
  static void ReleaseWrapper(CJSONObjectRefCountWrapper* p);

  CJSONObjectRefCountWrapper* m_pWrapper;
};

// Members of a structure, sorted by key (character codes, a prefix first).
class CJSONVarsMap : public std::map<std::wstring, CJSONObjectPtr> {
 public:
  bool GetValue(const std::wstring& wsKey, int& iValue) const;
  bool GetValue(const std::wstring& wsKey, int64_t& llValue) const;
  bool GetValue(const std::wstring& wsKey, double& dValue) const;
  bool GetValue(const std::wstring& wsKey, bool& bValue) const;
  bool GetValue(const std::wstring& wsKey, std::wstring& wsValue) const;
  bool GetValue(const std::wstring& wsKey, std::string& sUtf8Value) const;
  // An empty handle or a null value removes the key; any other handle is
  // stored shared, replacing an earlier value.
  void SetValue(const std::wstring& wsKey, const CJSONObjectPtr& value);
  template <typename T>
  void SetValue(const std::wstring& wsKey, T value) {
    SetValue(wsKey, CJSONObjectPtr(value));
  }
  CJSONObjectPtr GetObject(const std::wstring& wsKey) const;
};

// Elements of an array; empty handles and null values stay in the list.
class CJSONArray : public std::vector<CJSONObjectPtr> {
 public:
  bool GetValue(int iIndex, int& iValue) const;
  bool GetValue(int iIndex, int64_t& llValue) const;
  bool GetValue(int iIndex, double& dValue) const;
  bool GetValue(int iIndex, bool& bValue) const;
  bool GetValue(int iIndex, std::wstring& wsValue) const;
  bool GetValue(int iIndex, std::string& sUtf8Value) const;
  // Extends the list to iIndex + 1 elements when needed; negative: nothing.
  void SetValue(int iIndex, const CJSONObjectPtr& value);
  template <typename T>
  void SetValue(int iIndex, T value) {
    SetValue(iIndex, CJSONObjectPtr(value));
  }
  CJSONObjectPtr GetObject(int iIndex) const;
};

// One JSON value. Only the field of the current type is meaningful.
class CJSONObject {
 public:
  CJSONObject();
  ~CJSONObject();
  CJSONObject(const CJSONObject&) = delete;
  CJSONObject& operator=(const CJSONObject&) = delete;

  int GetType() const { return m_iType; }
  // The members while a structure, the elements while an array; else null.
  const CJSONVarsMap* GetMembers() const { return m_pMembers; }
  const CJSONArray* GetElements() const { return m_pElements; }

  // Makes the value a structure (elements dropped, members kept or created)
  // or an array (members dropped, elements kept or created).
  void SetStructure();
  void SetArray();

  // An int get fails, like a get of the wrong type, when the integer does
  // not fit in 32 bits.
  bool GetValue(int& iValue) const;
  bool GetValue(int64_t& llValue) const;
  bool GetValue(double& dValue) const;
  bool GetValue(bool& bValue) const;
  bool GetValue(std::wstring& wsValue) const;
  bool GetValue(std::string& sUtf8Value) const;
  // A scalar replaces the type and content; members and elements go.
  void SetValue(int iValue);
  void SetValue(int64_t llValue);
  void SetValue(double dValue);
  void SetValue(bool bValue);
  void SetValue(const std::wstring& wsValue);
  void SetValue(const std::string& sUtf8Value);
  void SetValue(const wchar_t* wszValue);
  void SetValue(const char* szUtf8Value);

  template <typename T>
  bool GetValue(const std::wstring& wsKey, T& value) const {
    return m_iType == eJSONStructure && m_pMembers && m_pMembers->GetValue(wsKey, value);
  }
  template <typename T>
  void SetValue(const std::wstring& wsKey, const T& value) {
    // The handle is made first: value may live in what SetStructure drops.
    CJSONObjectPtr h = ToHandle(value);
    SetStructure();
    m_pMembers->SetValue(wsKey, h);
  }
  CJSONObjectPtr GetObject(const std::wstring& wsKey) const;

  template <typename T>
  bool GetValue(int iIndex, T& value) const {
    return m_iType == eJSONArray && m_pElements && m_pElements->GetValue(iIndex, value);
  }
  template <typename T>
  void SetValue(int iIndex, const T& value) {
    CJSONObjectPtr h = ToHandle(value);
    SetArray();
    m_pElements->SetValue(iIndex, h);
  }
  CJSONObjectPtr GetObject(int iIndex) const;

  // Appends the value's compact JSON text. Works without recursion, so any
  // depth can be written.
  void AppendText(std::wstring& wsText) const;
  // Appends a string as JSON: quoted, with escapes.
  static void AppendEscapeStringToText(const std::wstring& wsValue, std::wstring& wsText);

 private:
  friend class CJSONObjectPtr;
  friend class CJSONReader;

  static CJSONObjectPtr ToHandle(const CJSONObjectPtr& value) { return value; }
  template <typename T>
  static CJSONObjectPtr ToHandle(const T& value) {
    return CJSONObjectPtr(value);
  }
  void SetNull();
  void DropContainers();
  // Moves every child handle's reference out of this value (for release
  // without recursion); children whose count reaches 0 are added to vDoomed.
  void DetachChildren(std::vector<CJSONObjectRefCountWrapper*>& vDoomed);

  int m_iType;
  int64_t m_llInteger;
  double m_dReal;
  bool m_bBoolean;
  std::wstring m_wsString;
  CJSONVarsMap* m_pMembers;
  CJSONArray* m_pElements;
};

// A value followed by its plain reference count.
class CJSONObjectRefCountWrapper : public CJSONObject {
 public:
  int m_iRefCount = 0;
};

// Record steps that several records share beyond the core ones of
// core/XmlDocument.h: enumerations with the table size taken from the
// table (tables are declared as `extern const SXMLEnumText g_X[N];`), lists
// held in their own child element (emptied whenever the record is read),
// lists of plain values, of enumeration values and of attribute texts, and a
// byte count announced by a peer, which is refused outside its limit; and
// the bounds-checked entry of a list by its 0-based index.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"

namespace mu {

// The entry at a 0-based position of a record's list; null for a negative
// index or one not below the list's size (accessors take indexes from
// peers and callers unchecked).
template <class T>
T* EntryAt(std::vector<T>& vList, int iIndex) {
  return iIndex >= 0 && static_cast<size_t>(iIndex) < vList.size() ? &vList[static_cast<size_t>(iIndex)]
                                                                    : nullptr;
}
template <class T>
T const* EntryAt(std::vector<T> const& vList, int iIndex) {
  return iIndex >= 0 && static_cast<size_t>(iIndex) < vList.size() ? &vList[static_cast<size_t>(iIndex)]
                                                                    : nullptr;
}

template <class E, int N>
bool SyncXMLChildEnum(CEasyXMLNode& xnParent, wchar_t const* wszName, E& eValue,
                      SXMLEnumText const (&table)[N], bool bWrite) {
  return SyncXMLChildEnum(xnParent, wszName, eValue, table, N, bWrite);
}

template <class E, int N>
bool SyncXMLAttributeEnum(CEasyXMLNode& xnNode, wchar_t const* wszName, E& eValue,
                          SXMLEnumText const (&table)[N], bool bWrite) {
  return SyncXMLAttributeEnum(xnNode, wszName, eValue, table, N, bWrite);
}

// A list of records as wszEntryName children of the child wszListName of
// xnRecord. Writing finds or appends the list element and replaces its
// entries. Reading empties the list first and refills it from the list
// element when there is one, so a missing list element leaves it empty.
template <class TEntry>
bool SyncXMLListIn(CEasyXMLNode& xnRecord, wchar_t const* wszListName, wchar_t const* wszEntryName,
                   std::vector<TEntry>& vList, bool bWrite) {
  if (!bWrite) vList.clear();
  CEasyXMLNode xnList = xnRecord.SyncChild(wszListName, g_wszSystemNamespaceURI, bWrite);
  return SyncXMLList(xnList, wszEntryName, vList, bWrite);
}

// A list of plain values (int, long long, double, bool, std::wstring), one
// per wszEntryName child of xnParent, as the child's text. Writing replaces
// the parent's entries; reading empties the list and appends the value of
// every child of that name in document order. False for a missing parent
// (the list is then untouched).
template <class T>
bool SyncXMLValueList(CEasyXMLNode& xnParent, wchar_t const* wszEntryName, std::vector<T>& vList,
                      bool bWrite) {
  if (!xnParent.IsValid()) return false;
  if (bWrite) {
    xnParent.RemoveChildrenByName(wszEntryName);
    for (size_t i = 0; i < vList.size(); ++i) {
      T value = vList[i];  // by value: std::vector<bool> has no references
      xnParent.AppendChild(wszEntryName, g_wszSystemNamespaceURI).SetTextValue(value);
    }
    return true;
  }
  vList.clear();
  std::wstring wsName;
  for (CEasyXMLNode xn = xnParent.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
    if (!xn.GetName(wsName) || wsName != wszEntryName) continue;
    T value{};
    xn.GetTextValue(value);
    vList.push_back(value);
  }
  return true;
}

// The same inside the child wszListName of xnRecord; reading empties the
// list first, so a missing list element leaves it empty.
template <class T>
bool SyncXMLValueListIn(CEasyXMLNode& xnRecord, wchar_t const* wszListName,
                        wchar_t const* wszEntryName, std::vector<T>& vList, bool bWrite) {
  if (!bWrite) vList.clear();
  CEasyXMLNode xnList = xnRecord.SyncChild(wszListName, g_wszSystemNamespaceURI, bWrite);
  return SyncXMLValueList(xnList, wszEntryName, vList, bWrite);
}

// A list of enumeration values, one per wszEntryName child of xnParent, as
// the value's table text. Writing replaces the parent's entries (a value
// without a row gives an entry without text); reading empties the list and
// appends the value of every entry whose text matches a row exactly, in
// document order, skipping the others. False for a missing parent (the list
// is then untouched).
template <class E>
bool SyncXMLEnumList(CEasyXMLNode& xnParent, wchar_t const* wszEntryName, std::vector<E>& vList,
                     SXMLEnumText const* pTable, int iRows, bool bWrite) {
  if (!xnParent.IsValid()) return false;
  if (bWrite) {
    xnParent.RemoveChildrenByName(wszEntryName);
    for (E const& eValue : vList) {
      CEasyXMLNode xnEntry = xnParent.AppendChild(wszEntryName, g_wszSystemNamespaceURI);
      wchar_t const* wszText = EnumValueToText(static_cast<int>(eValue), pTable, iRows);
      if (wszText) xnEntry.SetTextValue(wszText);
    }
    return true;
  }
  vList.clear();
  std::wstring wsName;
  std::wstring wsText;
  int iValue = 0;
  for (CEasyXMLNode xn = xnParent.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
    if (!xn.GetName(wsName) || wsName != wszEntryName) continue;
    if (xn.GetTextValue(wsText) && EnumTextToValue(wsText, pTable, iRows, iValue)) {
      vList.push_back(static_cast<E>(iValue));
    }
  }
  return true;
}

template <class E, int N>
bool SyncXMLEnumList(CEasyXMLNode& xnParent, wchar_t const* wszEntryName, std::vector<E>& vList,
                     SXMLEnumText const (&table)[N], bool bWrite) {
  return SyncXMLEnumList(xnParent, wszEntryName, vList, table, N, bWrite);
}

// The same inside the child wszListName of xnRecord; reading empties the
// list first, so a missing list element leaves it empty.
template <class E>
bool SyncXMLEnumListIn(CEasyXMLNode& xnRecord, wchar_t const* wszListName, wchar_t const* wszEntryName,
                       std::vector<E>& vList, SXMLEnumText const* pTable, int iRows, bool bWrite) {
  if (!bWrite) vList.clear();
  CEasyXMLNode xnList = xnRecord.SyncChild(wszListName, g_wszSystemNamespaceURI, bWrite);
  return SyncXMLEnumList(xnList, wszEntryName, vList, pTable, iRows, bWrite);
}

template <class E, int N>
bool SyncXMLEnumListIn(CEasyXMLNode& xnRecord, wchar_t const* wszListName, wchar_t const* wszEntryName,
                       std::vector<E>& vList, SXMLEnumText const (&table)[N], bool bWrite) {
  return SyncXMLEnumListIn(xnRecord, wszListName, wszEntryName, vList, table, N, bWrite);
}

// A list of texts, one per wszEntryName child of xnParent, each in that
// child's attribute wszAttribute. Writing replaces the parent's entries;
// reading empties the list and appends the attribute of every entry in
// document order (an empty text when the entry lacks it). A missing parent
// gives false; reading then leaves the list empty.
bool SyncXMLTextList(CEasyXMLNode& xnParent, wchar_t const* wszEntryName, wchar_t const* wszAttribute,
                     std::vector<std::wstring>& vList, bool bWrite);

// Marks a list element of stored settings so that merging a partial
// document into the stored one replaces the list as a whole. False for an
// invalid element.
inline bool SetEraseChildrenOnMerge(CEasyXMLNode& xnList) {
  return xnList.SetAttributeValue(L"__merge_options", nullptr, L"erase_children");
}

// A list of stored settings in its own child element, as SyncXMLListIn;
// writing also marks the list element so that merging a partial document
// into the stored one replaces the whole list.
template <class TEntry>
bool SyncXMLMergedListIn(CEasyXMLNode& xnRecord, wchar_t const* wszListName, wchar_t const* wszEntryName,
                         std::vector<TEntry>& vList, bool bWrite) {
  bool bOk = SyncXMLListIn(xnRecord, wszListName, wszEntryName, vList, bWrite);
  if (bWrite) {
    CEasyXMLNode xnList = xnRecord.GetChildByName(wszListName);
    SetEraseChildrenOnMerge(xnList);
  }
  return bOk;
}

// Results of SyncXMLByteCount.
enum ESyncCountResult : int {
  SCR_MISSING = 0,  // reading: no such child, the count is unchanged
  SCR_OK = 1,       // written, or read within 0..iLimit
  SCR_REFUSED = 2,  // reading: negative or above iLimit; the count is set to 0
};

// A byte count (such as "vrx:DataSize") in the text of the child wszName.
// A peer's count is checked before it is used: anything outside 0..iLimit
// refuses the record that carries it.
ESyncCountResult SyncXMLByteCount(CEasyXMLNode& xnParent, wchar_t const* wszName, int& iCount,
                                  int iLimit, bool bWrite);

}  // namespace mu

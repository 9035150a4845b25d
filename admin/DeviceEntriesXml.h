// The settings' lists of entries keyed by device ID (the backup devices,
// the sleep management actions): one element per entry with its
// "vrx:DeviceID" and the entry's fields; the first element of an ID wins.
#pragma once

#include <string>

#include "core/XmlDocument.h"

namespace admin {

// Replaces the wszEntry children of xnList with one per entry of mapEntries
// (device ID to a pointer whose GetFields() gives fields with SyncXML);
// false when one could not be written (the others still are). The caller
// holds the lock of mapEntries.
template <class TMap>
bool WriteDeviceEntries(CEasyXMLNode& xnList, const wchar_t* wszEntry, TMap& mapEntries) {
  (void)xnList.RemoveChildrenByName(wszEntry);
  bool bOk = true;
  for (auto& item : mapEntries) {
    CEasyXMLNode xn = xnList.AppendChild(wszEntry, mu::g_wszSystemNamespaceURI);
    int iDeviceID = item.first;
    auto fields = item.second->GetFields();
    bOk = xn.IsValid() && mu::SyncXMLAttribute(xn, L"vrx:DeviceID", iDeviceID, true) && fields.SyncXML(xn, true) &&
          bOk;
  }
  return bOk;
}

// Adds to mapEntries, for the first wszEntry child of xnList of each device
// ID it does not hold yet, fnMake(iDeviceID, fields) with the element's
// TFields. The caller holds the lock of mapEntries.
template <class TFields, class TMap, class FnMake>
void ReadDeviceEntries(CEasyXMLNode& xnList, const wchar_t* wszEntry, TMap& mapEntries, FnMake fnMake) {
  std::wstring wsName;
  for (CEasyXMLNode xn = xnList.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
    int iDeviceID = 0;
    if (!xn.GetName(wsName) || wsName != wszEntry || !xn.GetAttributeValue(L"vrx:DeviceID", iDeviceID)) continue;
    if (mapEntries.count(iDeviceID)) continue;  // the first one stays
    TFields fields;
    (void)fields.SyncXML(xn, false);
    mapEntries.emplace(iDeviceID, fnMake(iDeviceID, fields));
  }
}

}  // namespace admin

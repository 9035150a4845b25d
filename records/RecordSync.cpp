// Record steps shared by several records.
#include "records/RecordSync.h"

#include "core/Numbers.h"

// Moves byte counts and text lists between records and XML, with bWrite choosing the direction;
// reading checks a count against the limit, while writing stores it unchecked.
mu::ESyncCountResult mu::SyncXMLByteCount(CEasyXMLNode& xnParent, wchar_t const* wszName, int& iCount,
                                          int iLimit, bool bWrite) {
  if (bWrite) {
    xnParent.SyncChild(wszName, g_wszSystemNamespaceURI, true).SetTextValue(iCount);
    return SCR_OK;
  }
  std::wstring wsText;
  if (!xnParent.GetChildByName(wszName).GetTextValue(wsText)) return SCR_MISSING;
  // Read wider than int so that a huge text cannot wrap into range.
  int64_t llCount = mu::StringToInt64(wsText);
  // With a limit of 16777216, the text "4294967301" would become 5 if cut to 32 bits; held in 64
  // bits it exceeds the limit and is refused.
  if (llCount < 0 || llCount > iLimit) {
    iCount = 0;
    return SCR_REFUSED;
  }
  iCount = static_cast<int>(llCount);
  return SCR_OK;
}

bool mu::SyncXMLTextList(CEasyXMLNode& xnParent, wchar_t const* wszEntryName, wchar_t const* wszAttribute,
                         std::vector<std::wstring>& vList, bool bWrite) {
  if (!xnParent.IsValid()) {
    if (!bWrite) vList.clear();
    return false;
  }
  if (bWrite) {
    // Without this, writing twice into the same parent would duplicate the entries; children with
    // other names stay.
    xnParent.RemoveChildrenByName(wszEntryName);
    for (std::wstring const& wsText : vList) {
      xnParent.AppendChild(wszEntryName, g_wszSystemNamespaceURI)
          .SetAttributeValue(wszAttribute, g_wszSystemNamespaceURI, wsText);
    }
    return true;
  }
  vList.clear();
  std::wstring wsName;
  for (CEasyXMLNode xn = xnParent.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
    if (!xn.GetName(wsName) || wsName != wszEntryName) continue;
    // Added before the attribute is read, so an entry lacking it still keeps its place in the
    // list.
    vList.emplace_back();
    xn.GetAttributeValue(wszAttribute, vList.back());
  }
  return true;
}

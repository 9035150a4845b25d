// Feeds arbitrary XML to the maintenance message and the monitor
// identification readers: whatever a reader accepts must write as text that
// reads back accepted and settles after one round, and the checked path and
// login accessors must cope with whatever was read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/XmlDocument.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"

namespace {

template <class TRecord>
std::wstring WriteAlone(TRecord& record) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
  record.ToXML(xnRoot);
  std::wstring wsText;
  xml.GetXML(wsText);
  return wsText;
}

template <class TRecord>
bool ReadFirst(TRecord& record, std::wstring const& wsText, wchar_t const* wszName) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(wsText.c_str());
  CEasyXMLNode xnElement = xnRoot.GetChildByName(wszName);
  return record.FromXML(xnElement);
}

template <class TRecord>
void CheckSettles(TRecord& record, wchar_t const* wszName) {
  std::wstring wsFirst = WriteAlone(record);
  TRecord second;
  if (!ReadFirst(second, wsFirst, wszName)) {
    // Nothing written (type 0) is the only text that reads as nothing.
    CEasyXML xml;
    if (xml.LoadFromText(wsFirst.c_str()).GetChildByName(wszName).IsValid()) __builtin_trap();
    return;
  }
  std::wstring wsSecond = WriteAlone(second);
  TRecord third;
  if (!ReadFirst(third, wsSecond, wszName)) __builtin_trap();
  if (WriteAlone(third) != wsSecond) __builtin_trap();
}

void TryElement(CEasyXMLNode xnElement) {
  std::wstring wsName;
  if (!xnElement.GetName(wsName)) return;
  if (wsName == L"vrx:MaintenanceMessage") {
    SMaintenanceMessage msg;
    bool bAccepted = msg.FromXML(xnElement);
    void** ppData = nullptr;
    int iSize = msg.GetExtraBinaryData(&ppData);
    if (iSize < 0 || iSize > SMaintenanceMessage::MAX_ATTACHED_FILE_SIZE || ppData != &msg.m_pAttachedData) {
      __builtin_trap();
    }
    std::wstring wsPath;
    if (msg.GetCheckedFilePath(L"/root", wsPath) && wsPath.compare(0, 6, L"/root/") != 0) __builtin_trap();
    if (msg.GetCheckedRelativeFilePath(wsPath) && (wsPath.empty() || wsPath[0] == L'/')) __builtin_trap();
    msg.GetCheckedFileName(wsPath);
    if (bAccepted) CheckSettles(msg, L"vrx:MaintenanceMessage");
  } else if (wsName == L"vrx:MonitorIdentification") {
    CMonitorIdentification id;
    if (!id.FromXML(xnElement)) __builtin_trap();
    std::string sParams;
    id.GetDefaultURLParams(sParams, true);
    // The log text may tell whether a password is set, nothing more.
    CMonitorIdentification other(id);
    if (!other.m_wsPassword.empty()) other.m_wsPassword = L"x";
    if (other.GetLogText() != id.GetLogText()) __builtin_trap();
    CheckSettles(id, L"vrx:MonitorIdentification");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > 65536) return 0;
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(reinterpret_cast<const char*>(pData), static_cast<int>(uSize));
  if (!xnRoot.IsValid()) return 0;
  TryElement(xnRoot);
  for (CEasyXMLNode xn = xnRoot.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) TryElement(xn);
  return 0;
}

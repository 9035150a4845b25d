// Feeds arbitrary XML to the readers of the command, event and access
// permission records (every element of the document's first two levels goes
// to each reader), and the raw text to the events-log line reader. Whatever
// a reader took must write out as text that settles after one round, and a
// command's announced data size must stay within its limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"

namespace {

template <class TRecord>
std::wstring Write(TRecord& record) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
  record.ToXML(xnRoot);
  std::wstring wsText;
  xml.GetXML(wsText);
  return wsText;
}

template <class TRecord>
void Read(TRecord& record, std::wstring const& wsText) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(wsText.c_str());
  if (!xnRoot.IsValid()) __builtin_trap();  // our own output must parse
  CEasyXMLNode xnRecord = xnRoot.GetFirstChild();
  if (xnRecord.IsValid()) record.FromXML(xnRecord);
}

template <class TRecord>
void CheckSettles(TRecord& record) {
  std::wstring wsFirst = Write(record);
  TRecord second;
  Read(second, wsFirst);
  std::wstring wsSecond = Write(second);
  TRecord third;
  Read(third, wsSecond);
  if (Write(third) != wsSecond) __builtin_trap();
}

void CheckCommand(CEasyXMLNode& xn) {
  SCaptureDeviceCommand cmd;
  cmd.FromXML(xn);
  if (cmd.m_iExtraDataSize < 0 || cmd.m_iExtraDataSize > SCaptureDeviceCommand::MAX_EXTRA_DATA_SIZE) {
    __builtin_trap();
  }
  cmd.GetRequiredFeature();
  cmd.GetRequiredAccessLevelForCommand();
  cmd.GetCommandName();
  cmd.IsServerIndexed();
  cmd.GetFirstMonitorInChain();
  cmd.AddMonitorToChainStart(-2147483647 - 1);
  CheckSettles(cmd);
}

void CheckEvent(CEasyXMLNode& xn) {
  SCaptureDeviceEvent ev;
  ev.FromXML(xn);
  CheckSettles(ev);
  std::wstring wsLine;
  ev.ToAttributesText(wsLine);
  SCaptureDeviceEvent fromLine;
  fromLine.FromAttributesText(wsLine);
  if (!(fromLine == ev) || fromLine.m_wsComment != ev.m_wsComment) __builtin_trap();
}

void CheckTables(CEasyXMLNode& xn) {
  CAccessPermissionTables tables;
  tables.FromXML(xn);
  std::wstring wsName;
  std::wstring wsPassword;
  if (tables.GetUserEntry(0, wsName)) {
    tables.AcceptUser(wsName, wsName);
    tables.GetUserPassword(wsName, wsPassword);
    tables.GetUserDeviceAccessLevel(wsName, 0);
    CDeviceIDsSet setDevices;
    setDevices.insert(0);
    std::set<int> s1, s2, s3, s4, s5;
    tables.FindEntries(wsName, setDevices, s1, s2, s3, s4, s5);
  }
  tables.AcceptDevice(0, L"");
  CheckSettles(tables);
}

void CheckElement(CEasyXMLNode xn) {
  CheckCommand(xn);
  CheckEvent(xn);
  CheckTables(xn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 16)) return 0;
  char const* szText = reinterpret_cast<char const*>(pData);
  int iLength = static_cast<int>(uSize);

  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(szText, iLength);
  if (xnRoot.IsValid()) {
    CheckElement(xnRoot);
    int iCount = 0;
    for (CEasyXMLNode xn = xnRoot.GetFirstChild(); xn.IsValid() && iCount < 16; xn = xn.GetNextSibling(), ++iCount) {
      CheckElement(xn);
    }
  }

  // The same bytes as a line of the events log.
  std::wstring wsLine;
  mu::ConvertString(szText, iLength, wsLine);
  SCaptureDeviceEvent ev;
  ev.FromAttributesText(wsLine);
  CheckSettles(ev);
  return 0;
}

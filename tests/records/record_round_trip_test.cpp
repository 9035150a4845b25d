// Every record type of the tree, read from a document of its own (free
// texts with raw tabs, CR LF pairs and lone carriage returns beside
// references to them), written by the unit, read and written again: the
// same bytes each time, as message text and as a file, and expat reads the
// written text into the same tree our reader does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/LogRecorder.h"
#include "core/XmlDocument.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/ConnectionParameters.h"
#include "records/DevicesSummaryMessage.h"
#include "records/GeoFences.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaChannelAttributes.h"
#include "records/MediaRecorderStatus.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"
#include "support/core/xml_canonical_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Reads the record(s) from a document's root and writes them under xnOut.
using FReadAndWrite = std::function<bool(CEasyXMLNode const& xnRoot, CEasyXMLNode& xnOut)>;

// Every element named wszName below the root (or the root itself), not
// looking inside a match.
std::vector<CEasyXMLNode> Elements(CEasyXMLNode const& xnRoot, wchar_t const* wszName) {
  std::vector<CEasyXMLNode> vFound, vPending = {xnRoot};
  while (!vPending.empty()) {
    CEasyXMLNode xn = vPending.back();
    vPending.pop_back();
    std::wstring wsName;
    if (xn.GetName(wsName) && wsName == wszName) {
      vFound.push_back(xn);
      continue;
    }
    std::vector<CEasyXMLNode> vChildren;
    for (CEasyXMLNode c = xn.GetFirstChild(); c.IsValid(); c = c.GetNextSibling()) vChildren.push_back(c);
    vPending.insert(vPending.end(), vChildren.rbegin(), vChildren.rend());
  }
  return vFound;
}

// A record read from its own element and written by appending one to the
// parent (the IXMLAble form).
template <class TRecord>
FReadAndWrite OnElements(wchar_t const* wszName) {
  return [wszName](CEasyXMLNode const& xnRoot, CEasyXMLNode& xnOut) {
    std::vector<CEasyXMLNode> vElements = Elements(xnRoot, wszName);
    for (CEasyXMLNode& xn : vElements) {
      TRecord record;
      if (!record.FromXML(xn) || !record.ToXML(xnOut)) return false;
    }
    return !vElements.empty();
  };
}

// A record kept on the element it is given (read and written in place).
template <class TRecord>
FReadAndWrite InPlace(wchar_t const* wszName) {
  return [wszName](CEasyXMLNode const& xnRoot, CEasyXMLNode& xnOut) {
    std::vector<CEasyXMLNode> vElements = Elements(xnRoot, wszName);
    CEasyXMLNode xn = vElements.empty() ? xnRoot : vElements.front();
    TRecord record;
    record.SyncXML(xn, false);
    return record.SyncXML(xnOut, true);
  };
}

// Channel attributes, read from the parent that holds the channel element.
template <class TRecord>
FReadAndWrite FromParent() {
  return [](CEasyXMLNode const& xnRoot, CEasyXMLNode& xnOut) {
    CEasyXMLNode xn = xnRoot;
    TRecord record;
    return record.TryFromXML(xn) && record.ToXML(xnOut);
  };
}

struct SRow {
  const char* szRecord;
  const char* szFile;  // in tests/data/records/round_trip
  FReadAndWrite fnReadAndWrite;
};

std::vector<SRow> const& Rows() {
  static const std::vector<SRow> s_vRows = {
      {"capture-device command", "command.xml", OnElements<SCaptureDeviceCommand>(L"vrx:CaptureDeviceCommand")},
      {"capture-device event", "events.xml", OnElements<SCaptureDeviceEvent>(L"vrx:CaptureDeviceEvent")},
      {"access permission tables", "access_tables.xml",
       OnElements<CAccessPermissionTables>(L"vrx:AccessPermissionTables")},
      {"capture-device configuration", "configuration.xml",
       OnElements<CCaptureDeviceConfiguration>(L"vrx:CaptureDeviceConfig")},
      {"capture-device rules", "rules.xml", OnElements<CCaptureDeviceRules>(L"vrx:CaptureDeviceRules")},
      {"connection parameters", "connection_parameters.xml",
       OnElements<SApplicationConnectionParams>(L"vrx:ConnectionParameters")},
      {"capture-device status", "status.xml", OnElements<CCaptureDeviceStatus>(L"vrx:CaptureDeviceStatus")},
      {"media recorder status", "status.xml", OnElements<SMediaRecorderStatus>(L"vrx:MediaRecorderStatus")},
      {"status extension", "status_extension.xml",
       OnElements<CCaptureDeviceStatusExtension>(L"vrx:CaptureDeviceStatusExtension")},
      {"devices summary", "devices_summary.xml", OnElements<SDevicesSummaryMessage>(L"vrx:DevicesSummary")},
      {"maintenance message", "maintenance.xml", OnElements<SMaintenanceMessage>(L"vrx:MaintenanceMessage")},
      {"maintenance message lists", "maintenance_lists.xml",
       OnElements<SMaintenanceMessage>(L"vrx:MaintenanceMessage")},
      {"node attributes", "node_attributes.xml", OnElements<SMaintenanceMessage>(L"vrx:MaintenanceMessage")},
      {"monitor identification", "identification.xml",
       OnElements<CMonitorIdentification>(L"vrx:MonitorIdentification")},
      {"monitor message", "monitor_message.xml", OnElements<SMonitorMessage>(L"vrx:MonitorCommand")},
      {"monitor file lists", "monitor_files.xml", OnElements<SMonitorMessage>(L"vrx:MonitorCommand")},
      {"geofences", "fences.xml", InPlace<SGeoFences>(L"vrx:Fences")},
      {"video channel attributes", "channels.xml", FromParent<SVideoChannelAttributes>()},
      {"audio channel attributes", "channels.xml", FromParent<SAudioChannelAttributes>()},
      {"logging parameters", "logging_parameters.xml", OnElements<SLoggingParameters>(L"vrx:LoggingParameters")},
  };
  return s_vRows;
}

// The record(s) of the document under a fresh message root, as UTF-8.
bool WriteRecord(SRow const& row, CEasyXMLNode const& xnSource, CEasyXML& xml, std::string& sText) {
  CEasyXMLNode xnOut = xml.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
  return row.fnReadAndWrite(xnSource, xnOut) && xml.GetXML(sText);
}

}  // namespace

TEST(RecordRoundTrip, EveryRecordTypeWritesReadsAndWritesTheSameBytes) {
  vrxtest::TempDir dir;
  std::vector<std::string> vWrittenFiles;
  std::vector<std::string> vOurs;
  for (SRow const& row : Rows()) {
    SCOPED_TRACE(row.szRecord);
    std::string sSource = vrxtest::ReadFile(std::string(VRX_TEST_DATA_DIR) + "/records/round_trip/" + row.szFile);
    ASSERT_FALSE(sSource.empty()) << row.szFile;
    CEasyXML source;
    CEasyXMLNode xnSource = source.LoadFromText(sSource.data(), static_cast<int>(sSource.size()));
    ASSERT_TRUE(xnSource.IsValid()) << source.GetParseError().m_szReason;

    CEasyXML first;
    std::string sFirst;
    ASSERT_TRUE(WriteRecord(row, xnSource, first, sFirst));

    // The document read back writes the same bytes, from text and from a file.
    CEasyXML read;
    CEasyXMLNode xnRead = read.LoadFromText(sFirst.data(), static_cast<int>(sFirst.size()));
    ASSERT_TRUE(xnRead.IsValid()) << read.GetParseError().m_szReason << "\n" << sFirst;
    std::string sReadBack;
    ASSERT_TRUE(read.GetXML(sReadBack));
    EXPECT_EQ(sReadBack, sFirst);
    std::string sFile = dir.File("saved" + std::to_string(vWrittenFiles.size()) + ".xml");
    ASSERT_TRUE(first.SaveToFile(vrxtest::Wide(sFile).c_str()));
    CEasyXML fromFile;
    ASSERT_TRUE(fromFile.LoadFromFile(vrxtest::Wide(sFile).c_str()).IsValid());
    std::string sFromFile;
    ASSERT_TRUE(fromFile.GetXML(sFromFile));
    EXPECT_EQ(sFromFile, sFirst);

    // Read into a fresh record and written again: the same bytes.
    CEasyXML second;
    std::string sSecond;
    ASSERT_TRUE(WriteRecord(row, xnRead, second, sSecond));
    EXPECT_EQ(sSecond, sFirst);

    vWrittenFiles.push_back(sFile);
    vOurs.push_back(vrxtest::Canonical(xnRead.GetSubTree()));
  }
  // expat reads every written file into the tree our reader read.
  std::vector<std::string> vExpat = vrxtest::ExpatCanonical(vWrittenFiles);
  ASSERT_EQ(vExpat.size(), vOurs.size());
  for (size_t i = 0; i < vOurs.size(); ++i) EXPECT_EQ(vExpat[i], vOurs[i]) << Rows()[i].szRecord;
}

// The raw line characters of the source documents reach the records as XML
// reads them, and the references as what they name.
TEST(RecordRoundTrip, FreeTextsHoldTheNormalisedCharacters) {
  auto Load = [](const char* szFile, CEasyXML& xml) {
    std::string s = vrxtest::ReadFile(std::string(VRX_TEST_DATA_DIR) + "/records/round_trip/" + szFile);
    return xml.LoadFromText(s.data(), static_cast<int>(s.size()));
  };
  CEasyXML events;
  std::vector<CEasyXMLNode> vEvents = Elements(Load("events.xml", events), L"vrx:CaptureDeviceEvent");
  ASSERT_EQ(vEvents.size(), 2u);
  SCaptureDeviceEvent low, name;
  ASSERT_TRUE(low.FromXML(vEvents[0]));
  ASSERT_TRUE(name.FromXML(vEvents[1]));
  EXPECT_EQ(low.m_wsComment, L"low\tbattery\nnow\r\n ok end");
  EXPECT_EQ(name.m_wsName, L"front\tdoor a");

  CEasyXML command;
  std::vector<CEasyXMLNode> vCommands = Elements(Load("command.xml", command), L"vrx:CaptureDeviceCommand");
  ASSERT_EQ(vCommands.size(), 1u);
  SCaptureDeviceCommand cmd;
  ASSERT_TRUE(cmd.FromXML(vCommands[0]));
  EXPECT_EQ(cmd.m_wsName, L"cam\nfront\r\n\tleft\n");
}

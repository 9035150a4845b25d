// Free texts of records (event names and comments in attributes, error
// texts and file names in elements) with tabs, line ends, markup characters
// and characters up to U+10FFFF: what the records write, as message text and
// as a file, reads back in expat exactly as it was set, and through our own
// reader into records that hold the same texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MaintenanceMessage.h"
#include "support/core/xml_expat_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Our reader drops the white space at the start of an element's text.
std::wstring AsReadFromElement(std::wstring ws) {
  ws.erase(0, ws.find_first_not_of(L" \t\n"));
  return ws;
}

}  // namespace

TEST(RecordTextsAgainstExpat, WrittenTextsReadBackIdentical) {
  std::mt19937 rng(6203);
  vrxtest::TempDir dir;
  std::vector<std::string> vFiles;
  std::string sExpected;
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE(i);
    SCaptureDeviceEvent ev;
    ev.m_eType = SCaptureDeviceEvent::EVT_AUDIO_CHANNEL_NAME_CHANGE;
    ev.m_iIndex = i;
    ev.m_wsName = vrxtest::RandomXMLValue(rng);
    ev.m_wsComment = vrxtest::RandomXMLValue(rng);
    SMaintenanceMessage error;
    error.m_eType = MNT_ERROR;
    error.m_wsError = vrxtest::RandomXMLValue(rng);
    SMaintenanceMessage fileError;
    fileError.m_eType = MNT_FILE_REQUEST_ERROR;
    fileError.m_wsDirectory = vrxtest::RandomXMLValue(rng);
    fileError.m_wsFileName = vrxtest::RandomXMLValue(rng);

    CEasyXML xml;
    CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
    ASSERT_TRUE(ev.ToXML(xnRoot));
    ASSERT_TRUE(error.ToXML(xnRoot));
    ASSERT_TRUE(fileError.ToXML(xnRoot));
    std::string sText;
    ASSERT_TRUE(xml.GetXML(sText));
    vFiles.push_back(dir.File("message" + std::to_string(i) + ".xml"));
    ASSERT_TRUE(vrxtest::WriteFile(vFiles.back(), sText));
    vFiles.push_back(dir.File("saved" + std::to_string(i) + ".xml"));
    ASSERT_TRUE(xml.SaveToFile(vrxtest::Wide(vFiles.back()).c_str()));
    std::string sDump;
    vrxtest::DumpForExpat(xnRoot.GetSubTree(), false, sDump);
    sExpected += sDump + sDump;

    CEasyXML back;
    CEasyXMLNode xnBack = back.LoadFromText(sText.data(), static_cast<int>(sText.size()));
    ASSERT_TRUE(xnBack.IsValid()) << sText;
    SCaptureDeviceEvent evBack;
    CEasyXMLNode xnEvent = xnBack.GetChildByName(L"vrx:CaptureDeviceEvent");
    ASSERT_TRUE(evBack.FromXML(xnEvent));
    EXPECT_EQ(evBack.m_wsName, ev.m_wsName);
    if (!ev.m_wsComment.empty()) {
      EXPECT_EQ(evBack.m_wsComment, ev.m_wsComment);
    }
    std::vector<SMaintenanceMessage> vBack(2);
    int iMessage = 0;
    for (CEasyXMLNode xn = xnBack.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
      std::wstring wsName;
      xn.GetName(wsName);
      if (wsName != L"vrx:MaintenanceMessage") continue;
      ASSERT_LT(iMessage, 2);
      ASSERT_TRUE(vBack[static_cast<size_t>(iMessage++)].FromXML(xn));
    }
    ASSERT_EQ(iMessage, 2);
    EXPECT_EQ(vBack[0].m_wsError, AsReadFromElement(error.m_wsError));
    EXPECT_EQ(vBack[1].m_wsDirectory, AsReadFromElement(fileError.m_wsDirectory));
    EXPECT_EQ(vBack[1].m_wsFileName, AsReadFromElement(fileError.m_wsFileName));
  }

  std::vector<std::string> vGot = vrxtest::SplitLines(vrxtest::ExpatDump(vFiles));
  std::vector<std::string> vWant = vrxtest::SplitLines(sExpected);
  ASSERT_EQ(vGot.size(), vWant.size());
  for (size_t i = 0; i < vGot.size(); ++i) ASSERT_EQ(vGot[i], vWant[i]) << "line " << i;
}

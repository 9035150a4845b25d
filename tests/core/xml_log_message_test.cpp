// XML log messages: the document they build, the text form every text
// logger writes, and sending with and without the severity test.
#include <gtest/gtest.h>

#include <string>

#include "core/LogRecorder.h"
#include "core/XmlLogMessage.h"
#include "support/test_tools.h"

namespace {

std::wstring TextForm(CEasyXML& xml, const std::wstring& wsLineEnd = L"\r\n") {
  std::wstring ws;
  CEasyXMLNode xnRoot = xml.GetRoot();
  CLogRecorder::CollectTextMessage(xnRoot, ws, 0, wsLineEnd);
  return ws;
}

// An XML logger that counts what it was given.
class CCountingXMLLogger : public IXMLLogger {
 public:
  explicit CCountingXMLLogger(IBaseLogger::Severity eLowest) : m_eLowest(eLowest) {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  IBaseLogger::Severity GetLowestLoggerServerity() override { return m_eLowest; }
  void LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xml) override {
    ++m_iCount;
    m_eLast = eSeverity;
    m_wsLast = TextForm(xml, L"|");
  }
  IBaseLogger::Severity m_eLowest;
  int m_iCount = 0;
  IBaseLogger::Severity m_eLast = IBaseLogger::Undefined;
  std::wstring m_wsLast;
};

}  // namespace

TEST(XmlLogMessage, TextFormOfTextAndParameters) {
  CXMLLogMessage msg(L"Connection lost");
  msg.AddParameter(L"Host", std::wstring(L"10.0.0.1"));
  msg.AddParameter(L"Port", 80);
  EXPECT_EQ(TextForm(msg.m_xmlDocument), L"Connection lost Host=\"10.0.0.1\" Port=\"80\"\r\n");

  CXMLLogMessage bare(L"Started");
  EXPECT_EQ(TextForm(bare.m_xmlDocument), L"Started\r\n");
  EXPECT_EQ(TextForm(bare.m_xmlDocument, L"\n"), L"Started\n");
}

TEST(XmlLogMessage, EveryValueTypeAndTheDocumentOrder) {
  CXMLLogMessage msg(L"All types");
  msg.AddParameter(L"int", -7);
  msg.AddParameter(L"long", 1234567890123LL);
  msg.AddParameter(L"double", 0.25);
  msg.AddParameter(L"true", true);
  msg.AddParameter(L"false", false);
  msg.AddParameter(L"wide", std::wstring(L"caf\u00e9"));
  msg.AddParameter(L"pointer text", L"w\u20ac");
  msg.AddParameter(L"utf8", std::string("caf\xc3\xa9 \xe2\x82\xac"));
  msg.AddParameter(L"null text", static_cast<const wchar_t*>(nullptr));
  EXPECT_EQ(TextForm(msg.m_xmlDocument, L""),
            L"All types int=\"-7\" long=\"1234567890123\" double=\"0.25\" true=\"True\" false=\"False\" "
            L"wide=\"caf\u00e9\" pointer text=\"w\u20ac\" utf8=\"caf\u00e9 \u20ac\" null text=\"\"");

  // The document: one root in the system namespace, parameters in the order
  // added, each with its name and value attributes.
  std::string sXML;
  ASSERT_TRUE(msg.m_xmlDocument.GetXML(sXML));
  std::string sOut = vrxtest::RunPython(R"PY(
import sys, xml.dom.minidom
d = xml.dom.minidom.parseString(open(sys.argv[1], 'rb').read())
r = d.documentElement
ns = r.namespaceURI
print(r.tagName, r.getAttribute('vrx:Text'))
for p in r.childNodes:
    print(p.tagName, p.namespaceURI == ns, p.getAttribute('vrx:Name'), '=', p.getAttribute('vrx:Value'))
)PY",
                                        sXML);
  EXPECT_EQ(sOut,
            "vrx:Message All types\n"
            "vrx:Parameter True int = -7\n"
            "vrx:Parameter True long = 1234567890123\n"
            "vrx:Parameter True double = 0.25\n"
            "vrx:Parameter True true = True\n"
            "vrx:Parameter True false = False\n"
            "vrx:Parameter True wide = caf\xc3\xa9\n"
            "vrx:Parameter True pointer text = w\xe2\x82\xac\n"
            "vrx:Parameter True utf8 = caf\xc3\xa9 \xe2\x82\xac\n"
            "vrx:Parameter True null text = \n");
}

TEST(XmlLogMessage, PointerParameterHasOneHexPrefix) {
  CXMLLogMessage msg(L"p");
  int iObject = 0;
  msg.AddPointerParameter(L"Object", &iObject);
  msg.AddPointerParameter(L"Null", nullptr);
  std::wstring wsText = TextForm(msg.m_xmlDocument, L"");
  wchar_t wszExpected[40];
  swprintf(wszExpected, 40, L"0x%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&iObject)));
  EXPECT_EQ(wsText, std::wstring(L"p Object=\"") + wszExpected + L"\" Null=\"0x0000000000000000\"");
}

TEST(XmlLogMessage, RecordsBelowTheRootRenderAsTheirNames) {
  // A root without a text writes no leading name; a nested element without a
  // text writes its qualified name, its parameters and a line end of its own;
  // element texts and other attributes are not part of the text form.
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
  CEasyXMLNode xnParam = xnRoot.AppendChild(L"vrx:Parameter", mu::g_wszSystemNamespaceURI);
  xnParam.SetAttributeValue(L"vrx:Name", mu::g_wszSystemNamespaceURI, L"A");
  xnParam.SetAttributeValue(L"vrx:Value", mu::g_wszSystemNamespaceURI, L"1");
  CEasyXMLNode xnRecord = xnRoot.AppendChild(L"vrx:CaptureDeviceStatus", mu::g_wszSystemNamespaceURI);
  xnRecord.SetAttributeValue(L"vrx:Other", mu::g_wszSystemNamespaceURI, L"hidden");
  xnRecord.AppendChild(L"vrx:Name", mu::g_wszSystemNamespaceURI).SetTextValue(L"unit 7");
  CEasyXMLNode xnInner = xnRecord.AppendChild(L"vrx:Inner", mu::g_wszSystemNamespaceURI);
  xnInner.SetAttributeValue(L"vrx:Text", mu::g_wszSystemNamespaceURI, L"inner text");
  CEasyXMLNode xnInnerParam = xnInner.AppendChild(L"vrx:Parameter", mu::g_wszSystemNamespaceURI);
  xnInnerParam.SetAttributeValue(L"vrx:Name", mu::g_wszSystemNamespaceURI, L"B");
  xnInnerParam.SetAttributeValue(L"vrx:Value", mu::g_wszSystemNamespaceURI, L"2");
  xnRoot.AppendChild(L"vrx:Last", mu::g_wszSystemNamespaceURI);
  EXPECT_EQ(TextForm(xml, L"|"), L" A=\"1\"|vrx:CaptureDeviceStatus|vrx:Name|inner text B=\"2\"|vrx:Last|");
}

TEST(XmlLogMessage, SecretsAreMaskedInTheTextForm) {
  CXMLLogMessage msg(L"Login refused password=hunter2 for admin");
  msg.AddParameter(L"User", std::wstring(L"admin"));
  msg.AddParameter(L"Password", std::wstring(L"hunter2"));
  msg.AddParameter(L"vrx:DevicePassword", std::wstring(L"s3cret"));
  msg.AddParameter(L"Command", std::wstring(L"wpa_passphrase -password abc ssid"));
  msg.AddParameter(L"Url", std::wstring(L"rtsp://cam:pw123@10.0.0.9/live"));
  msg.AddParameter(L"EmptyPassword", std::wstring());
  std::wstring wsText = TextForm(msg.m_xmlDocument, L"");
  EXPECT_EQ(wsText,
            L"Login refused password=******** for admin User=\"admin\" Password=\"********\" "
            L"vrx:DevicePassword=\"********\" Command=\"wpa_passphrase -password ******** ssid\" "
            L"Url=\"rtsp://cam:********@10.0.0.9/live\" EmptyPassword=\"\"");
  for (const wchar_t* wszSecret : {L"hunter2", L"s3cret", L"abc", L"pw123"})
    EXPECT_EQ(wsText.find(wszSecret), std::wstring::npos) << vrxtest::Narrow(wszSecret);
  // The message itself keeps its values: only what is shown is masked.
  std::wstring wsValue;
  EXPECT_TRUE(msg.m_xnRoot.GetChildByName(L"vrx:Parameter").GetNextSibling().GetAttributeValue(L"vrx:Value", wsValue));
  EXPECT_EQ(wsValue, L"hunter2");
}

TEST(XmlLogMessage, SendingWithAndWithoutTheSeverityTest) {
  CCountingXMLLogger logger(IBaseLogger::Warning);
  CXMLLogMessage msg(L"m");
  msg.Send(&logger, IBaseLogger::Status);  // no test of its own
  EXPECT_EQ(logger.m_iCount, 1);
  EXPECT_EQ(logger.m_eLast, IBaseLogger::Status);
  msg.Send(nullptr, IBaseLogger::Error);

  CXMLLogMessage::SendText(&logger, IBaseLogger::Undefined, L"plain");
  EXPECT_EQ(logger.m_iCount, 2);
  EXPECT_EQ(logger.m_wsLast, L"plain|");
  CXMLLogMessage::SendText(nullptr, IBaseLogger::Error, L"nowhere");

  CXMLLogMessage::SendSevereText(&logger, IBaseLogger::Status, L"too low");
  CXMLLogMessage::SendSevereText(nullptr, IBaseLogger::Error, L"no logger");
  EXPECT_EQ(logger.m_iCount, 2);
  CXMLLogMessage::SendSevereText(&logger, IBaseLogger::Warning, L"severe");
  EXPECT_EQ(logger.m_iCount, 3);
  EXPECT_EQ(logger.m_eLast, IBaseLogger::Warning);
  EXPECT_EQ(logger.m_wsLast, L"severe|");
}

TEST(XmlLogMessage, SendIfWantedBuildsOnlyForALoggerThatTakesTheSeverity) {
  struct {
    bool bLogger;
    IBaseLogger::Severity eLowest, eSeverity;
    bool bSent;
  } const cases[] = {
      {false, IBaseLogger::Undefined, IBaseLogger::Error, false},
      {true, IBaseLogger::Warning, IBaseLogger::Status, false},
      {true, IBaseLogger::Error, IBaseLogger::Warning, false},
      {true, IBaseLogger::Warning, IBaseLogger::Warning, true},
      {true, IBaseLogger::Undefined, IBaseLogger::Undefined, true},
      {true, IBaseLogger::Status, IBaseLogger::Error, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.eLowest) + " " + std::to_string(c.eSeverity));
    CCountingXMLLogger logger(c.eLowest);
    int iBuilt = 0;
    CXMLLogMessage::SendIfWanted(c.bLogger ? &logger : nullptr, c.eSeverity, L"Pool Packet",
                                 [&](CXMLLogMessage& msg) {
                                   ++iBuilt;
                                   msg.AddParameter(L"Index", 3);
                                   msg.AddParameter(L"Status", std::string("Lock"));
                                 });
    EXPECT_EQ(iBuilt, c.bSent ? 1 : 0);
    EXPECT_EQ(logger.m_iCount, c.bSent ? 1 : 0);
    if (c.bSent) {
      EXPECT_EQ(logger.m_eLast, c.eSeverity);
      EXPECT_EQ(logger.m_wsLast, L"Pool Packet Index=\"3\" Status=\"Lock\"|");
    }
  }
}

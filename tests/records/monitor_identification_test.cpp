// The monitor login record: XML form (round trip, xmllint, missing
// children), equality, the web login parameters, and that the password
// shows nowhere but where it is presented.
#include <gtest/gtest.h>

#include <string>

#include "core/SecretMask.h"
#include "core/TextLogger.h"
#include "records/MonitorIdentification.h"
#include "support/core/scoped_test_logger.h"
#include "support/test_tools.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

CMonitorIdentification Identification(std::wstring const& wsUser, std::wstring const& wsPassword) {
  CMonitorIdentification id;
  id.m_wsUserName = wsUser;
  id.m_wsPassword = wsPassword;
  return id;
}

const wchar_t kIdentification[] = L"vrx:MonitorIdentification";

// Wraps the body in a vrx:MonitorIdentification element without attributes, so a test can leave
// out children or misname them.
std::wstring IdDoc(std::wstring const& wsBody) { return ElementDoc(kIdentification, L"", wsBody); }

TEST(MonitorIdentification, RoundTripAndXmllint) {
  // The values hold what XML text must escape: "<", "&" and the sequence "]]>", which may not
  // stand literally in character data. The accented letter and the euro sign add characters
  // outside ASCII.
  CMonitorIdentification id = Identification(L"op\u00e9 <1> & \"x\"", L"p@ss]]>w\u20ac");
  std::wstring wsFirst = Written(id);
  CMonitorIdentification back;
  ASSERT_TRUE(ReadInto(back, wsFirst, kIdentification)) << N(wsFirst);
  EXPECT_TRUE(back == id);
  // Equality of the records covers only the fields; writing the copy again and comparing the text
  // also pins down the layout.
  EXPECT_EQ(Written(back), wsFirst);

  CEasyXML xml;
  Parse(xml, wsFirst);
  EXPECT_EQ(XmlLint(xml), 0) << N(wsFirst);
}

TEST(MonitorIdentification, ElementLayout) {
  CMonitorIdentification id = Identification(L"op", L"pw");
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml);
  // ToXML gets the parent and adds the element below it, while SyncXML further down works on the
  // element itself.
  ASSERT_TRUE(id.ToXML(xnRoot));
  CEasyXMLNode xnElement = xnRoot.GetChildByName(L"vrx:MonitorIdentification");
  std::wstring wsName, wsText;
  CEasyXMLNode xnChild = xnElement.GetFirstChild();
  xnChild.GetName(wsName);
  xnChild.GetTextValue(wsText);
  // Name and text are joined so that one comparison checks both, and a failure prints both.
  EXPECT_EQ(wsName + L"=" + wsText, L"vrx:UserName=op");
  xnChild = xnChild.GetNextSibling();
  xnChild.GetName(wsName);
  xnChild.GetTextValue(wsText);
  EXPECT_EQ(wsName + L"=" + wsText, L"vrx:Password=pw");
  EXPECT_FALSE(xnChild.GetNextSibling().IsValid());
  // Writing again into the same element replaces the texts.
  id.m_wsUserName = L"other";
  EXPECT_TRUE(id.SyncXML(xnElement, true));
  xnElement.GetChildByName(L"vrx:UserName").GetTextValue(wsText);
  EXPECT_EQ(wsText, L"other");
  // Had the second write added children instead of reusing them, another element would follow the
  // password.
  EXPECT_FALSE(xnElement.GetChildByName(L"vrx:Password").GetNextSibling().IsValid());

  EXPECT_EQ(id.GetXMLMessageType(), 9);
  // The pointer starts with a non-null value that is never dereferenced, so finding nullptr
  // afterwards proves that the call wrote it. The 0 returned with it means that no binary block
  // follows this record.
  void** ppData = reinterpret_cast<void**>(&id);
  EXPECT_EQ(id.GetExtraBinaryData(&ppData), 0);
  EXPECT_EQ(ppData, nullptr);
}

TEST(MonitorIdentification, MissingChildrenLeaveFieldsUnchanged) {
  CMonitorIdentification id = Identification(L"old", L"secret");
  // The same record is used for each read, so every step starts from the values the last one left:
  // "old" becomes "new" here while "secret" stays.
  EXPECT_TRUE(ReadInto(id, IdDoc(L"<vrx:UserName>new</vrx:UserName>"), kIdentification));
  EXPECT_EQ(id.m_wsUserName, L"new");
  EXPECT_EQ(id.m_wsPassword, L"secret");
  EXPECT_TRUE(ReadInto(id, IdDoc(L"<vrx:Password>other</vrx:Password>"), kIdentification));
  EXPECT_EQ(id.m_wsUserName, L"new");
  EXPECT_EQ(id.m_wsPassword, L"other");
  // A name without the prefix is another element.
  EXPECT_TRUE(ReadInto(id, IdDoc(L"<UserName>x</UserName>"), kIdentification));
  EXPECT_EQ(id.m_wsUserName, L"new");

  CEasyXMLNode xnMissing;
  // An invalid node is the one case here where reading reports failure, and the fields keep their
  // values. A valid element without known children still counts as read.
  EXPECT_FALSE(id.FromXML(xnMissing));
  EXPECT_EQ(id.m_wsUserName, L"new");
}

TEST(MonitorIdentification, EqualityIsExact) {
  EXPECT_TRUE(Identification(L"op", L"pw") == Identification(L"op", L"pw"));
  // Case counts in the password and, on the next line, in the user name.
  EXPECT_FALSE(Identification(L"op", L"pw") == Identification(L"op", L"PW"));
  EXPECT_FALSE(Identification(L"op", L"pw") == Identification(L"Op", L"pw"));
  EXPECT_TRUE(Identification(L"op", L"pw") != Identification(L"op", L""));
  CMonitorIdentification id = Identification(L"op", L"pw");
  id.Reset();
  // Reset has to clear both fields, since the record must then equal a newly built one.
  EXPECT_TRUE(id == CMonitorIdentification());
}

TEST(MonitorIdentification, WebLoginParameters) {
  struct SCase {
    wchar_t const* wszUser;
    wchar_t const* wszPassword;
    bool bWithPassword;
    char const* szExpected;  // null: refused
  };
  // An empty password drops "&password=" even when it is asked for, and an empty user name refuses
  // the call. Values are percent-encoded byte by byte from UTF-8: a blank gives %20, U+00E9 gives
  // %C3%A9 and U+20AC gives %E2%82%AC, while letters, digits and "-", "_", ".", "/" stay as they
  // are.
  const SCase aCases[] = {
      {L"op", L"", true, "username=op"},
      {L"op", L"", false, "username=op"},
      {L"a b&c", L"", false, "username=a%20b%26c"},
      {L"op", L"p w", true, "username=op&password=p%20w"},
      {L"op", L"p w", false, "username=op"},
      {L"A-z_0.9/", L"=?+%", true, "username=A-z_0.9/&password=%3D%3F%2B%25"},
      {L"\u00e9", L"\u20ac", true, "username=%C3%A9&password=%E2%82%AC"},
      {L"", L"pw", true, nullptr},
      {L"\x110000", L"pw", true, nullptr},  // no UTF-8 form: encodes to nothing
  };
  for (SCase const& c : aCases) {
    CMonitorIdentification id = Identification(c.wszUser, c.wszPassword);
    // The marker text tells a refused call that leaves the output alone from one that clears it.
    std::string sParams = "unchanged";
    bool bResult = id.GetDefaultURLParams(sParams, c.bWithPassword);
    if (!c.szExpected) {
      EXPECT_FALSE(bResult) << N(c.wszUser);
      EXPECT_EQ(sParams, "unchanged");
    } else {
      EXPECT_TRUE(bResult) << N(c.wszUser);
      EXPECT_EQ(sParams, c.szExpected);
    }
  }
}

TEST(MonitorIdentification, LogTextNeverShowsThePassword) {
  CMonitorIdentification id = Identification(L"operator", L"Xy7-secret");
  std::wstring wsLog = id.GetLogText();
  EXPECT_NE(wsLog.find(L"operator"), std::wstring::npos);
  // Two separate pieces of the password are searched for, so a text that shows only its start or
  // only its end fails as well.
  EXPECT_EQ(wsLog.find(L"Xy7"), std::wstring::npos) << N(wsLog);
  EXPECT_EQ(wsLog.find(L"secret"), std::wstring::npos) << N(wsLog);
  // The same text whatever the password, so not even its length shows.
  EXPECT_EQ(Identification(L"operator", L"a").GetLogText(), wsLog);
  // An empty password gives another text, so the log still tells whether a password is set.
  EXPECT_NE(Identification(L"operator", L"").GetLogText(), wsLog);
}

// Everything the record does, refusals included, with a logger that keeps
// every line it is offered: none may carry the password.
TEST(MonitorIdentification, NoLogLineCarriesThePassword) {
  vrxtest::CScopedTestLogger logger(ITextLogger::Status);
  // "Xy7" occurs in no other value used here, so any line that contains it must have taken it from
  // the password.
  CMonitorIdentification id = Identification(L"op", L"Xy7-secret");
  std::wstring wsDoc = Written(id);
  CMonitorIdentification back;
  EXPECT_TRUE(ReadInto(back, wsDoc, kIdentification));
  // Reading from and writing to an invalid node are both refused, which brings the error paths
  // under the same check.
  CEasyXMLNode xnMissing;
  EXPECT_FALSE(back.FromXML(xnMissing));
  EXPECT_FALSE(back.SyncXML(xnMissing, true));
  std::string sParams;
  EXPECT_TRUE(back.GetDefaultURLParams(sParams, true));
  EXPECT_EQ(sParams, "username=op&password=Xy7-secret");
  back.m_wsUserName.clear();
  // Without a user name the call is refused and sParams keeps the text of the successful call
  // before. The masking check at the end of this test relies on that.
  EXPECT_FALSE(back.GetDefaultURLParams(sParams, true));
  // The returned text is dropped on purpose; only lines logged during the call count here.
  back.GetLogText();
  back.Reset();
  logger.Restore();
  for (std::string const& sLine : logger.Lines()) EXPECT_EQ(sLine.find("Xy7"), std::string::npos) << sLine;

  // Where the password must be presented (the message, the login
  // parameters), the loggers' masking hides it in a logged copy.
  CEasyXML xml;
  CEasyXMLNode xnRoot = Parse(xml, wsDoc);
  // Masking changes the parsed document in place and returns how many secrets it replaced.
  EXPECT_GE(mu::MaskSecretsInXML(xnRoot), 1);
  std::wstring wsMasked = DocText(xml);
  EXPECT_EQ(wsMasked.find(L"Xy7"), std::wstring::npos) << N(wsMasked);
  // The user name must survive, otherwise a masking that wiped every text would pass too.
  EXPECT_NE(wsMasked.find(L">op<"), std::wstring::npos) << N(wsMasked);
  EXPECT_EQ(mu::MaskSecretsInText(sParams), 1);
  EXPECT_EQ(sParams.find("Xy7"), std::string::npos) << sParams;
}

TEST(MonitorIdentification, CopiesAreIndependent) {
  CMonitorIdentification a = Identification(L"op", L"pw");
  CMonitorIdentification b;
  b = a;
  // Clearing the source after the copy shows that b holds its own strings.
  a.Reset();
  EXPECT_EQ(b.m_wsPassword, L"pw");
  EXPECT_TRUE(a.m_wsPassword.empty());
  // Going through a reference to b makes the next line a self-assignment, which must not lose the
  // password.
  CMonitorIdentification const& rSelf = b;
  b = rSelf;
  EXPECT_EQ(b.m_wsPassword, L"pw");
}

}  // namespace

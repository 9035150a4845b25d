// The log recorder and its settings: the kept messages and their numbering,
// messages lost while the lock was busy, the settings record, and the HTML
// table, XML file and text file it makes (checked with xmllint, markup
// escaped, secrets masked).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/LogRecorder.h"
#include "core/MultipleLoggers.h"
#include "core/XmlLogMessage.h"
#include "support/core/logging_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Lets a test hold the recorder's lock from another thread.
class CHeldRecorder : public CLogRecorder {
 public:
  // Returns the mutex without locking it, so taking it reads recorder.Lock().Lock(...).
  CMutualExclusion& Lock() { return m_mtxLock; }
};
typedef CStaticStickyImpl<CHeldRecorder> CRecorder;

std::wstring TextOf(CEasyXML& xml) {
  std::wstring ws;
  xml.GetRoot().GetAttributeValue(L"vrx:Text", ws);
  return ws;
}

std::wstring MessageText(CLogRecorder& recorder, int iPosition) {
  unsigned long long ullTime = 0;
  CEasyXML xml;
  if (!recorder.GetLogMessage(iPosition, 0, ullTime, xml)) return L"<none>";
  return TextOf(xml);
}

// Runs fn while another thread holds the recorder's lock.
template <class F>
void WhileLocked(CHeldRecorder& recorder, F fn) {
  // Stage 1 says that the holder has the lock, stage 2 lets it go. A second thread is needed
  // because the mutex lets its own holder lock again, and then no message would be lost.
  std::atomic<int> iStage{0};
  std::thread holder([&] {
    recorder.Lock().Lock(INFINITE_TIMEOUT);
    iStage = 1;
    while (iStage.load() != 2) std::this_thread::yield();
    recorder.Lock().Unlock();
  });
  while (iStage.load() != 1) std::this_thread::yield();
  // Runs on the calling thread while the holder spins, and stage 2 is set only after it returns.
  // If fn waited without limit for the recorder's lock, both threads would be stuck.
  fn();
  iStage = 2;
  holder.join();
}

// xmllint's verdict on a file: its exit status and messages (it exits 0 on
// HTML errors too, so the messages are what counts).
std::string Lint(const std::string& sPath, bool bHTML) {
  // Standard error is joined to the output, so a file without complaints gives exactly "0[]" and a
  // failed comparison shows the messages.
  std::string sOut;
  int iStatus = vrxtest::RunShell(std::string("/usr/bin/xmllint --noout ") + (bHTML ? "--html " : "") + "'" +
                                      sPath + "' 2>&1",
                                  &sOut);
  return std::to_string(iStatus) + "[" + sOut + "]";
}

}  // namespace

TEST(LogRecorder, KeepsTheNewestUpToTheMaximumAndNumbersThem) {
  CRecorder recorder;
  EXPECT_EQ(recorder.GetLowestLoggerServerity(), IBaseLogger::Warning);
  // One more than the maximum of 200, so "message 1" is removed while the total still counts it.
  for (int i = 1; i <= 201; ++i) recorder.LogMessageF(IBaseLogger::Warning, "message %d", i);
  EXPECT_EQ(recorder.GetTotalMessageCount(), 201);
  EXPECT_EQ(recorder.GetNumberOfMessages(), 200);

  // Once messages were removed, a position is message + second number -
  // total: the caller counts from its own origin.
  unsigned long long ullTime;
  CEasyXML xml;
  // The index into the kept messages is 201 + 0 - 201 = 0, the oldest one left.
  ASSERT_TRUE(recorder.GetLogMessage(201, 0, ullTime, xml));
  EXPECT_EQ(TextOf(xml), L"message 2");
  // Here it is 200 + 200 - 201 = 199, the last of the 200 kept messages.
  ASSERT_TRUE(recorder.GetLogMessage(200, 200, ullTime, xml));
  EXPECT_EQ(TextOf(xml), L"message 201");
  // This gives 200, one past the end, and the next call gives 0 + 200 - 201 = -1. Both must be
  // refused.
  EXPECT_FALSE(recorder.GetLogMessage(201, 200, ullTime, xml));
  EXPECT_FALSE(recorder.GetLogMessage(0, 200, ullTime, xml));

  recorder.Clear();
  EXPECT_EQ(recorder.GetNumberOfMessages(), 0);
  // Clear empties the list but leaves the total, so the numbering goes on from 201 and does not
  // start again.
  EXPECT_EQ(recorder.GetTotalMessageCount(), 201);

  // A maximum of 0 keeps everything; the numbers are then the positions.
  CRecorder all;
  all.m_iMaxNumberOfLogMessages = 0;
  for (int i = 0; i < 300; ++i) all.LogMessage(IBaseLogger::Error, "m");
  EXPECT_EQ(all.GetNumberOfMessages(), 300);
  EXPECT_EQ(MessageText(all, 299), L"m");
  EXPECT_EQ(MessageText(all, 300), L"<none>");
}

TEST(LogRecorder, SeverityFilterTextLimitAndTimes) {
  // Sets the time that the recorder stamps on its messages, so the times below can be compared
  // exactly.
  vrxtest::CSetWallClock clock(1700000000ULL);
  CRecorder recorder;
  recorder.SetLowestLogSeverity(IBaseLogger::Error);
  // The filter must hold on all three ways in: plain text, formatted text and an XML message.
  // Dropped messages do not enter the total either.
  recorder.LogMessage(IBaseLogger::Warning, "dropped");
  recorder.LogMessageF(IBaseLogger::Warning, "dropped %d", 1);
  CXMLLogMessage(L"dropped").Send(&recorder, IBaseLogger::Warning);
  EXPECT_EQ(recorder.GetTotalMessageCount(), 0);

  recorder.LogMessage(IBaseLogger::Error, std::string(600, 'a').c_str());
  clock.Advance(5);
  // The formatted path has to cut its text as the plain one does: 600 characters go in and 499 are
  // kept. The clock was moved by 5 seconds in between, so the two messages also show that each
  // keeps its own time.
  recorder.LogMessageF(IBaseLogger::Error, "%s", std::string(600, 'b').c_str());
  // The two UTF-8 bytes must come back as one wide character.
  recorder.LogMessage(IBaseLogger::Error, "caf\xc3\xa9");
  // An XML message is kept as it is: the same tree.
  CXMLLogMessage msg(L"shared");
  msg.Send(&recorder, IBaseLogger::Error);

  unsigned long long ullTime = 0;
  CEasyXML xml;
  ASSERT_TRUE(recorder.GetLogMessage(0, 0, ullTime, xml));
  EXPECT_EQ(TextOf(xml), std::wstring(499, L'a'));
  EXPECT_EQ(ullTime, 1700000000ULL);
  ASSERT_TRUE(recorder.GetLogMessage(1, 0, ullTime, xml));
  EXPECT_EQ(TextOf(xml), std::wstring(499, L'b'));
  EXPECT_EQ(ullTime, 1700000005ULL);
  EXPECT_EQ(MessageText(recorder, 2), L"caf\u00e9");
  ASSERT_TRUE(recorder.GetLogMessage(3, 0, ullTime, xml));
  EXPECT_EQ(xml.GetRoot().GetSubTree(), msg.m_xnRoot.GetSubTree());
}

TEST(LogRecorder, MessagesLostWhileTheLockIsBusyAreReportedNext) {
  CRecorder recorder;
  recorder.LogMessage(IBaseLogger::Error, "before");
  // LogMessage and Send give up when the lock is busy, and only the number of lost messages is
  // remembered.
  WhileLocked(recorder, [&] {
    recorder.LogMessage(IBaseLogger::Error, "lost 1");
    CXMLLogMessage(L"lost 2").Send(&recorder, IBaseLogger::Error);
  });
  // The loss adds no entry of its own yet; the notice is written together with the next message
  // that gets the lock.
  EXPECT_EQ(recorder.GetNumberOfMessages(), 1);
  recorder.LogMessage(IBaseLogger::Error, "after");
  // The first notice used up its count, so this loss is reported as 1 and not as 3. The wording
  // changes from "messages" to "message" with it.
  WhileLocked(recorder, [&] { recorder.LogMessage(IBaseLogger::Error, "lost 3"); });
  recorder.LogMessage(IBaseLogger::Error, "last");
  recorder.LogMessage(IBaseLogger::Error, "nothing lost");
  std::vector<std::wstring> vTexts;
  for (int i = 0; i < recorder.GetNumberOfMessages(); ++i) vTexts.push_back(MessageText(recorder, i));
  EXPECT_EQ(vTexts, (std::vector<std::wstring>{L"before", L"2 messages could not be logged", L"after",
                                               L"1 message could not be logged", L"last", L"nothing lost"}));
  // Four messages were recorded and two notices added. The three lost messages are not part of the
  // total.
  EXPECT_EQ(recorder.GetTotalMessageCount(), 6);
}

TEST(LoggingParameters, SeverityNames) {
  const wchar_t* const aNames[] = {L"Undefined", L"Status", L"Warning", L"Error"};
  // The position in the array is the severity's number, and each name is checked in both
  // directions.
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(SLoggingParameters::GetLogSeverityName(i), aNames[i]);
    EXPECT_EQ(SLoggingParameters::GetLogSeverityIndex(aNames[i]), i);
  }
  EXPECT_EQ(SLoggingParameters::GetLogSeverityName(4), nullptr);
  EXPECT_EQ(SLoggingParameters::GetLogSeverityName(-1), nullptr);
  // Names must match exactly, in case and in length. The answer for an unknown name is -1 because
  // 0 is already the number of "Undefined".
  EXPECT_EQ(SLoggingParameters::GetLogSeverityIndex(L"warning"), -1);
  EXPECT_EQ(SLoggingParameters::GetLogSeverityIndex(L"Warning "), -1);
  EXPECT_EQ(SLoggingParameters::GetLogSeverityIndex(L""), -1);
  EXPECT_EQ(SLoggingParameters::GetLogSeverityIndex(nullptr), -1);
}

TEST(LoggingParameters, SettingsRoundTripAndPartialReads) {
  SLoggingParameters params;
  EXPECT_EQ(params.GetXMLMessageType(), 6);
  void** ppData = nullptr;
  EXPECT_EQ(params.GetExtraBinaryData(&ppData), 0);
  params.m_iLogSeverity = IBaseLogger::Error;
  params.m_iMaxNumberOfLogMessages = 50;
  params.m_bAutoRefresh = true;
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Settings", mu::g_wszSystemNamespaceURI);
  ASSERT_TRUE(params.ToXML(xnRoot));
  std::wstring wsXML;
  ASSERT_TRUE(xml.GetXML(wsXML));
  // The comparison fixes the order of the elements, the severity written as a name and the boolean
  // as "True". The children carry no namespace declaration of their own since the root already has
  // it.
  EXPECT_NE(wsXML.find(L"<vrx:LoggingParameters><vrx:LogSeverity>Error</vrx:LogSeverity>"
                       L"<vrx:MaxNumberOfLogMessages>50</vrx:MaxNumberOfLogMessages>"
                       L"<vrx:LogViewer><vrx:AutoRefresh>True</vrx:AutoRefresh></vrx:LogViewer>"
                       L"</vrx:LoggingParameters>"),
            std::wstring::npos)
      << vrxtest::Narrow(wsXML);

  // Starts with default values that differ from the three written ones, so each match must come
  // from the XML.
  SLoggingParameters back;
  CEasyXMLNode xnParams = xnRoot.GetChildByName(L"vrx:LoggingParameters");
  ASSERT_TRUE(back.FromXML(xnParams));
  EXPECT_EQ(back.m_iLogSeverity, IBaseLogger::Error);
  EXPECT_EQ(back.m_iMaxNumberOfLogMessages, 50);
  EXPECT_TRUE(back.m_bAutoRefresh);

  // An unknown severity name and missing elements leave the fields alone.
  CEasyXML partial;
  CEasyXMLNode xnPartial = partial.LoadFromText(
      L"<vrx:LoggingParameters xmlns:vrx='urn:x'><vrx:LogSeverity>warning</vrx:LogSeverity>"
      L"</vrx:LoggingParameters>");
  ASSERT_TRUE(xnPartial.IsValid());
  // The read reports success although it changed nothing, so a true result does not mean that the
  // severity was accepted.
  ASSERT_TRUE(back.FromXML(xnPartial));
  EXPECT_EQ(back.m_iLogSeverity, IBaseLogger::Error);
  EXPECT_EQ(back.m_iMaxNumberOfLogMessages, 50);
  EXPECT_TRUE(back.m_bAutoRefresh);

  // Puts back the defaults: Warning, 200 messages and no automatic refresh.
  back.Reset();
  EXPECT_EQ(back.m_iLogSeverity, IBaseLogger::Warning);
  EXPECT_EQ(back.m_iMaxNumberOfLogMessages, 200);
  EXPECT_FALSE(back.m_bAutoRefresh);

  // A severity without a name writes no element; the existing one is reused.
  params.m_iLogSeverity = 9;
  CEasyXML xml2;
  CEasyXMLNode xnRoot2 = xml2.AddRoot(L"vrx:Settings", mu::g_wszSystemNamespaceURI);
  ASSERT_TRUE(params.ToXML(xnRoot2));
  CEasyXMLNode xnWritten = xnRoot2.GetChildByName(L"vrx:LoggingParameters");
  // Severity 9 has no name, and the record is still written with its other fields.
  EXPECT_FALSE(xnWritten.GetChildByName(L"vrx:LogSeverity").IsValid());
  params.m_iLogSeverity = IBaseLogger::Status;
  ASSERT_TRUE(params.SyncXML(xnWritten, true));
  // Undefined does have a name, so this second write goes into the element that the Status write
  // made. Removing the children by name then finds one element and not two.
  params.m_iLogSeverity = IBaseLogger::Undefined;
  ASSERT_TRUE(params.SyncXML(xnWritten, true));
  EXPECT_EQ(xnWritten.RemoveChildrenByName(L"vrx:LogSeverity"), 1);
}

namespace {

// A recorder with messages that carry markup, UTF-8, a secret and a record.
void FillWithAwkwardMessages(CLogRecorder& recorder) {
  CXMLLogMessage markup(L"<script>alert('x')</script> & \"co\"");
  markup.AddParameter(L"Tag", std::wstring(L"<b>bold</b>"));
  markup.AddParameter(L"Amp", std::wstring(L"a&b"));
  markup.Send(&recorder, IBaseLogger::Error);
  CXMLLogMessage utf8(L"caf\u00e9 \u20ac");
  utf8.AddParameter(L"Password", std::wstring(L"hunter2"));
  // Puts secrets in a nested element's text and in an attribute. The HTML table does not show this
  // record, so the XML file is where their masking is tested.
  CEasyXMLNode xnRecord = utf8.m_xnRoot.AppendChild(L"vrx:Credentials", mu::g_wszSystemNamespaceURI);
  xnRecord.AppendChild(L"vrx:DevicePassword", mu::g_wszSystemNamespaceURI).SetTextValue(L"s3cret");
  xnRecord.SetAttributeValue(L"vrx:SMSAuthCode", mu::g_wszSystemNamespaceURI, L"9876");
  utf8.Send(&recorder, IBaseLogger::Error);
  recorder.LogMessage(IBaseLogger::Error, "login password=hunter2 refused");
}

}  // namespace

TEST(LogRecorder, HtmlTableIsValidEscapedAndMasked) {
  // The time is built as local time because the table prints local time. The date is a leap day,
  // just before midnight.
  vrxtest::CSetWallClock clock(vrxtest::LocalSeconds(2024, 2, 29, 23, 59, 58));
  CRecorder recorder;
  FillWithAwkwardMessages(recorder);
  std::string sPage = "<html><head><title>Log</title></head><body>";
  // The limit is far above the size of this page, so no row is cut.
  recorder.AppendHTMLTable(sPage, 100000);
  sPage += "</body></html>";

  // Text, parameter names and values share the same cell markup, so quotes and angle brackets must
  // be escaped in all of them. Each parameter is followed by a space, the last one too.
  EXPECT_NE(sPage.find("<tr><td>2024/02/29 23:59:58</td><td>&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt; &amp; "
                       "&quot;co&quot;</td><td>Tag=&quot;&lt;b&gt;bold&lt;/b&gt;&quot; Amp=&quot;a&amp;b&quot; "
                       "</td></tr>"),
            std::string::npos)
      << sPage;
  EXPECT_NE(sPage.find("<td>caf\xc3\xa9 \xe2\x82\xac</td><td>Password=&quot;********&quot; </td>"),
            std::string::npos)
      << sPage;
  EXPECT_EQ(sPage.find("<script"), std::string::npos);
  // The same word was logged as a parameter value and inside a plain text, so both kinds of
  // masking are checked at once.
  EXPECT_EQ(sPage.find("hunter2"), std::string::npos);

  vrxtest::TempDir dir;
  const std::string sPath = dir.File("log.html");
  ASSERT_TRUE(vrxtest::WriteFile(sPath, sPage));
  EXPECT_EQ(Lint(sPath, true), "0[]");
  // A browser-like parser sees three rows of three cells and the texts back.
  std::string sOut = vrxtest::RunPython(R"PY(
import html.parser, sys
class P(html.parser.HTMLParser):
    rows = []; cell = None
    def handle_starttag(self, tag, attrs):
        if tag == 'tr': self.rows.append([])
        if tag in ('td', 'th'): self.cell = ''
    def handle_endtag(self, tag):
        if tag in ('td', 'th'): self.rows[-1].append(self.cell); self.cell = None
    def handle_data(self, data):
        if self.cell is not None: self.cell += data
p = P(convert_charrefs=True)
p.feed(open(sys.argv[1], encoding='utf-8').read())
for r in p.rows: print('|'.join(r[1:]))
)PY",
                                        sPage);
  EXPECT_EQ(sOut,
            "Message|Parameters\n"
            "<script>alert('x')</script> & \"co\"|Tag=\"<b>bold</b>\" Amp=\"a&b\" \n"
            "caf\xc3\xa9 \xe2\x82\xac|Password=\"********\" \n"
            "login password=******** refused|\n");
}

TEST(LogRecorder, HtmlTableOverTheLimitKeepsTheHeaderAndTheNewestRows) {
  // The clock stands still and the row numbers have one digit, so all ten rows are equally long
  // and the sizes below can be computed from one row.
  vrxtest::CSetWallClock clock(vrxtest::LocalSeconds(2024, 5, 6, 10, 0, 0));
  CRecorder recorder;
  for (int i = 0; i < 10; ++i) recorder.LogMessageF(IBaseLogger::Error, "row %d", i);
  const std::string sPrefix = "<p>page</p>";
  std::string sFull = sPrefix;
  recorder.AppendHTMLTable(sFull, 1000000);
  const std::string sHeader = "<table border='1'><tr><th>Time</th><th>Message</th><th>Parameters</th></tr>";
  const std::string sRow0 = "<tr><td>2024/05/06 10:00:00</td><td>row 0</td><td></td></tr>";
  // The right side takes its tail from sFull itself, so this checks only the beginning: the page's
  // own text is untouched, then come the header and the oldest row.
  ASSERT_EQ(sFull, sPrefix + sHeader + sRow0 + sFull.substr(sPrefix.size() + sHeader.size() + sRow0.size()));
  const size_t nRow = sRow0.size();
  // The 8 is the length of "</table>".
  ASSERT_EQ(sFull.size(), sPrefix.size() + sHeader.size() + 10 * nRow + 8);

  // Room for three rows and a half: the three newest stay.
  const int iMaximum = static_cast<int>(sPrefix.size() + sHeader.size() + 3 * nRow + nRow / 2 + 8);
  std::string sCut = sPrefix;
  recorder.AppendHTMLTable(sCut, iMaximum);
  std::string sExpected = sPrefix + sHeader;
  for (int i = 7; i < 10; ++i)
    sExpected += "<tr><td>2024/05/06 10:00:00</td><td>row " + std::to_string(i) + "</td><td></td></tr>";
  EXPECT_EQ(sCut, sExpected + "</table>");
  EXPECT_LE(static_cast<int>(sCut.size()), iMaximum);

  // Room for no row: every row goes, the table stays whole.
  std::string sEmpty = sPrefix;
  // One byte is left after the header, yet the closing tag of 8 bytes is still written. The page
  // then ends 7 bytes over the maximum, so a caller can't take the maximum as a hard bound.
  recorder.AppendHTMLTable(sEmpty, static_cast<int>(sPrefix.size() + sHeader.size() + 1));
  EXPECT_EQ(sEmpty, sPrefix + sHeader + "</table>");
  // A page already over the limit before the table: nothing is cut.
  std::string sLong(500, 'x');
  // With 500 characters before the table and a limit of 100, dropping rows could not bring the
  // page under it, and all ten rows stay.
  recorder.AppendHTMLTable(sLong, 100);
  EXPECT_EQ(sLong.size(), 500 + sHeader.size() + 10 * nRow + 8);
}

TEST(LogRecorder, XmlFileIsValidMaskedAndOldestFirst) {
  CRecorder recorder;
  FillWithAwkwardMessages(recorder);
  vrxtest::TempDir dir;
  const std::string sPath = dir.File("log.xml");
  ASSERT_TRUE(recorder.SaveInXMLFile(vrxtest::Wide(sPath).c_str()));
  const std::string sFile = vrxtest::ReadFile(sPath);
  // The file starts with the UTF-8 byte order mark.
  ASSERT_EQ(sFile.compare(0, 3, "\xEF\xBB\xBF"), 0);
  EXPECT_EQ(Lint(sPath, false), "0[]");
  // Together these cover a parameter value, a plain text, an element's text and an attribute.
  for (const char* szSecret : {"hunter2", "s3cret", "9876"})
    EXPECT_EQ(sFile.find(szSecret), std::string::npos) << szSecret << " in " << sFile;
  // Only vrx:Parameter children are printed, so the credentials record does not appear in the
  // result. The script takes each child for an element; white space between messages would make it
  // fail.
  std::string sParsed = vrxtest::RunPython(R"PY(
import sys, xml.dom.minidom
r = xml.dom.minidom.parse(sys.argv[1]).documentElement
out = [r.tagName]
for m in r.childNodes:
    params = [(p.getAttribute('vrx:Name'), p.getAttribute('vrx:Value'))
              for p in m.childNodes if p.tagName == 'vrx:Parameter']
    out.append('%s %s %s' % (m.tagName, m.getAttribute('vrx:Text'), params))
sys.stdout.write('\n'.join(out))
)PY",
                                           sFile);
  EXPECT_EQ(sParsed,
            "vrx:LogMessages\n"
            "vrx:Message <script>alert('x')</script> & \"co\" [('Tag', '<b>bold</b>'), ('Amp', 'a&b')]\n"
            "vrx:Message caf\xc3\xa9 \xe2\x82\xac [('Password', '********')]\n"
            "vrx:Message login password=******** refused []");
  // The recorded messages themselves keep their values.
  unsigned long long ullTime;
  CEasyXML xml;
  ASSERT_TRUE(recorder.GetLogMessage(1, 0, ullTime, xml));
  std::wstring wsValue;
  // The first parameter of the message at position 1 is the password. Masking applies to what is
  // written out, so code that reads messages directly gets the real value.
  xml.GetRoot().GetChildByName(L"vrx:Parameter").GetAttributeValue(L"vrx:Value", wsValue);
  EXPECT_EQ(wsValue, L"hunter2");
  // An empty recorder saves an empty list; a path that cannot be made fails.
  CRecorder empty;
  ASSERT_TRUE(empty.SaveInXMLFile(vrxtest::Wide(dir.File("empty.xml")).c_str()));
  EXPECT_EQ(Lint(dir.File("empty.xml"), false), "0[]");
  // Saving does not create the missing directory.
  EXPECT_FALSE(empty.SaveInXMLFile(vrxtest::Wide(dir.File("missing/log.xml")).c_str()));
}

TEST(LogRecorder, TextFileHasDateLinesWheneverTheDateChanges) {
  vrxtest::CSetWallClock clock(vrxtest::LocalSeconds(2024, 12, 31, 23, 59, 50));
  CRecorder recorder;
  recorder.LogMessage(IBaseLogger::Error, "first");
  // Still the same day, so the second message gets no new date line.
  clock.Advance(5);
  // The text file has no markup, so these characters must appear unescaped, while the password is
  // masked as in the other formats.
  CXMLLogMessage msg(L"second <&>");
  msg.AddParameter(L"Password", std::wstring(L"hunter2"));
  msg.AddParameter(L"Port", 80);
  msg.Send(&recorder, IBaseLogger::Error);
  clock.Set(vrxtest::LocalSeconds(2025, 1, 1, 0, 0, 1));
  recorder.LogMessage(IBaseLogger::Error, "new year");
  recorder.LogMessage(IBaseLogger::Error, "same day");
  // Skips 2 January altogether: a date line is written for the dates of messages, not for days
  // without any.
  clock.Set(vrxtest::LocalSeconds(2025, 1, 3, 8, 0, 0));
  recorder.LogMessage(IBaseLogger::Error, "later");

  vrxtest::TempDir dir;
  const std::string sPath = dir.File("log.txt");
  // The second argument is the line end, used after date lines and messages alike.
  ASSERT_TRUE(recorder.SaveInTextFile(vrxtest::Wide(sPath).c_str(), L"\r\n"));
  EXPECT_EQ(vrxtest::ReadFile(sPath),
            "\xEF\xBB\xBF"
            "Date (dd/mm/yyyy): 31/12/2024\r\n"
            "23:59:50 first\r\n"
            "23:59:55 second <&> Password=\"********\" Port=\"80\"\r\n"
            "Date (dd/mm/yyyy): 01/01/2025\r\n"
            "00:00:01 new year\r\n"
            "00:00:01 same day\r\n"
            "Date (dd/mm/yyyy): 03/01/2025\r\n"
            "08:00:00 later\r\n");
  ASSERT_TRUE(recorder.SaveInTextFile(vrxtest::Wide(sPath).c_str(), L"\n"));
  // Five messages and three date lines make 8. The file was saved to the same path before, so the
  // count also shows that saving replaces the old content and does not append.
  EXPECT_EQ(vrxtest::SplitLines(vrxtest::ReadFile(sPath)).size(), 8u);
  EXPECT_FALSE(recorder.SaveInTextFile(vrxtest::Wide(dir.File("missing/log.txt")).c_str(), L"\n"));
}

TEST(LogRecorder, SettingsReadIntoARunningRecorderTakeEffect) {
  CRecorder recorder;
  for (int i = 0; i < 5; ++i) recorder.LogMessageF(IBaseLogger::Error, "m%d", i);
  CEasyXML settings;
  CEasyXMLNode xnSettings = settings.LoadFromText(
      L"<vrx:LoggingParameters xmlns:vrx='urn:x'><vrx:LogSeverity>Status</vrx:LogSeverity>"
      L"<vrx:MaxNumberOfLogMessages>2</vrx:MaxNumberOfLogMessages>"
      L"<vrx:LogViewer><vrx:AutoRefresh>True</vrx:AutoRefresh></vrx:LogViewer></vrx:LoggingParameters>");
  // Changes the filter and the maximum of a recorder that already holds five messages, as well as
  // the refresh flag.
  ASSERT_TRUE(recorder.FromXML(xnSettings));
  EXPECT_EQ(recorder.GetLowestLoggerServerity(), IBaseLogger::Status);
  EXPECT_TRUE(recorder.m_bAutoRefresh);
  // Status lies below the default of Warning, so this message is kept only if the new severity is
  // in force.
  recorder.LogMessage(IBaseLogger::Status, "now kept");
  // Of six messages two are left. The count is read after a further message was logged, so the
  // test does not promise that reading the settings alone shortens the list.
  EXPECT_EQ(recorder.GetNumberOfMessages(), 2);
  // An unknown severity keeps the one in force.
  CEasyXMLNode xnBad = settings.LoadFromText(
      L"<vrx:LoggingParameters xmlns:vrx='urn:x'><vrx:LogSeverity>Verbose</vrx:LogSeverity>"
      L"</vrx:LoggingParameters>");
  ASSERT_TRUE(recorder.FromXML(xnBad));
  EXPECT_EQ(recorder.GetLowestLoggerServerity(), IBaseLogger::Status);
  // The second record has no maximum, so the 2 from the first one stays.
  EXPECT_EQ(recorder.m_iMaxNumberOfLogMessages, 2);
}

TEST(LogRecorder, RegisteredWithTheFanOutItRecordsTextAndXmlMessages) {
  CStaticStickyImpl<CMultipleLoggers> fanOut;
  CRecorder recorder;
  // Text and XML messages are registered apart, and a recorder that should get both must be
  // entered in both. Each message still arrives once, as the count of 2 below shows.
  fanOut.RegisterTextLogger(&recorder);
  fanOut.RegisterXMLLogger(&recorder);
  // The fan-out answers with the severity of its registered recorder.
  EXPECT_EQ(fanOut.GetLowestLoggerServerity(), IBaseLogger::Warning);
  fanOut.LogMessage(IBaseLogger::Status, "below the recorder's severity");
  fanOut.LogMessageF(IBaseLogger::Warning, "disk %d%% full", 91);
  CXMLLogMessage msg(L"Modem lost");
  msg.AddParameter(L"Port", std::wstring(L"/dev/ttyUSB2"));
  msg.Send(&fanOut, IBaseLogger::Error);
  ASSERT_EQ(recorder.GetNumberOfMessages(), 2);
  EXPECT_EQ(MessageText(recorder, 0), L"disk 91% full");
  unsigned long long ullTime;
  CEasyXML xml;
  ASSERT_TRUE(recorder.GetLogMessage(1, 0, ullTime, xml));
  std::wstring wsText;
  CEasyXMLNode xnRoot = xml.GetRoot();
  // With 0 and an empty string as the last arguments the result is just the text and its
  // parameters, with no time and no trailing space.
  CLogRecorder::CollectTextMessage(xnRoot, wsText, 0, L"");
  EXPECT_EQ(wsText, L"Modem lost Port=\"/dev/ttyUSB2\"");
  // Takes the recorder out while it still exists. It was declared after the fan-out and is
  // therefore destroyed first, which would leave the fan-out with pointers to a dead object.
  fanOut.UnregisterLoggers();
}

// The server reports and logs pages through the running extension: the
// plain-text scheduler and state reports within their 65536-byte buffer,
// the logging pages without and with a log recorder, the folders page with
// names that are markup, and the network page's refusal, local addresses
// and interfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "admin/pages/ReportPages.h"
#include "core/LogRecorder.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "recording/MediaRecorderConfiguration.h"
#include "support/admin/admin_rig.h"
#include "support/admin/whois_test_support.h"

namespace {

class AdminReports : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_rig.Started()); }
  // Tests lend the extension a recorder, a network and a configuration of their own. The pointers
  // are cleared here so that none of them is left in place while the rig is taken down.
  void TearDown() override {
    m_rig.Extension()->SetLogRecorder(nullptr);
    m_rig.Extension()->SetConnectionsProvider(nullptr);
    m_rig.Extension()->SetLocalRecorderConfiguration(nullptr);
  }
  // Runs the prelude and the script against the rig's port with a one-time password. What comes
  // back is the script's printed output.
  std::string Python(const std::string& sScript) {
    return vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) + sScript,
                              std::to_string(m_rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
  }

  vrxtest::CAdminRig m_rig;
};

// A job that does nothing and asks not to be run again. Its address also serves to find the queued
// jobs when they are removed at the end of the test.
void NoJob(IScheduler*, void*, int, bool& bReschedule) { bReschedule = false; }

TEST_F(AdminReports, ReportsArePlainTextWithinTheirBuffer) {
  // The three scheduler reports must list the label of a known job, which shows that they have
  // real content. The two state reports are about other things and must not contain it.
  const std::string sOut = Python(
      "for page in ('report_main_scheduler', 'report_storage_scheduler', 'report_sending_scheduler',\n"
      "             'report_connections_state', 'report_recording_state'):\n"
      "    r = s.get(base + page)\n"
      "    print(page, r.headers['Content-Type'], 'cookies cleanup' in r.text)\n");
  EXPECT_EQ(sOut,
            "report_main_scheduler text/plain True\nreport_storage_scheduler text/plain True\n"
            "report_sending_scheduler text/plain True\nreport_connections_state text/plain False\n"
            "report_recording_state text/plain False\n");
  // Far more jobs than the buffer holds.
  IScheduler* pScheduler = m_rig.Web().Hub()->GetScheduler();
  // The label has 66 characters, so 3000 jobs need 198000 bytes for labels alone, about three
  // times what the buffer holds.
  static const char kLabel[] = "a job whose label is long enough to fill the report buffer quickly";
  // The long delay keeps the jobs queued while the report is read. The last argument differs from
  // job to job.
  for (int i = 0; i < 3000; ++i)
    ASSERT_TRUE(pScheduler->Schedule(3600000000LL, kLabel, nullptr, NoJob, nullptr, nullptr, i));
  // The report must be cut off at the buffer's size and still be answered normally. The lower
  // limit of 60000 shows that the buffer was really filled, and the count shows that it was filled
  // with these jobs.
  EXPECT_EQ(Python("r = s.get(base + 'report_main_scheduler')\n"
                   "print(r.headers['Content-Type'], 60000 < len(r.content) <= 65536, r.text.count('fill the report') > 500)\n"),
            "text/plain True True\n");
  // Removing by owner and function returns the number of jobs taken out. The full 3000 means that
  // all were still waiting and none had run.
  EXPECT_EQ(pScheduler->RemoveTask(nullptr, NoJob), 3000);
}

// The connections report asked from within a request describes that
// request's own connection whole, under the hold its reader already has,
// and takes none of its locks a second time (a relock is reported on
// standard output).
TEST_F(AdminReports, ConnectionsReportFromWithinARequestTakesNoLockTwice) {
  // The web server runs in this process, so a relock message printed while it handles the request
  // ends up in the capture. The script's own output comes back separately through Python.
  testing::internal::CaptureStdout();
  const std::string sOut = Python(
      "r = s.get(base + 'report_connections_state')\n"
      "print(r.status_code, len(re.findall('LocalIF=', r.text)) >= 1, 'Active=?' in r.text,\n"
      "      re.search('Active=(Yes|No)', r.text) is not None, 'ReadState=' in r.text)\n");
  const std::string sStdout = testing::internal::GetCapturedStdout();
  // The False is for "Active=?", the mark of a connection that could not be described. The report
  // must have at least one connection with a definite Yes or No and with its read state.
  EXPECT_EQ(sOut, "200 True False True True\n");
  EXPECT_EQ(sStdout.find("Relocking"), std::string::npos) << sStdout;
}

TEST_F(AdminReports, LoggingPagesNeedARecorderAndRefuseBadValues) {
  const char kNoRecorder[] =
      "print(error(s.get(base + 'latest_log_messages')), error(s.get(base + 'configure_logging')),\n"
      "      error(s.post(base + 'set_logging_params', data={'msgnum': '5', 'severity': 'Error'})))\n";
  EXPECT_EQ(Python(kNoRecorder), "No log recorder No log recorder No log recorder\n");
  // The recorder gets a message containing markup before it is attached, so the pages have
  // something to escape as soon as they can be used.
  CStickyPtr<CLogRecorder> pRecorder(new AutoDeleteThreadObjectImpl<CLogRecorder>());
  CLogRecorder& recorder = *pRecorder.Get();
  recorder.LogMessage(IBaseLogger::Error, "disk <b>full</b>");
  m_rig.Extension()->SetLogRecorder(&recorder);
  // The forms cover each way to go wrong before one that is right. 4294967296 is 2 to the power of
  // 32 and would become 0 if cut to 32 bits, so it must be refused as a number out of range.
  // Severity names are compared with their case, so "warning" fails where "Warning" passes.
  const std::string sOut = Python(
      "for form in ({'severity': 'Error'}, {'msgnum': '5'}, {'msgnum': '0', 'severity': 'Error'},\n"
      "             {'msgnum': '-3', 'severity': 'Error'}, {'msgnum': '4294967296', 'severity': 'Error'},\n"
      "             {'msgnum': '5', 'severity': 'Verbose'}, {'msgnum': '5', 'severity': 'warning'},\n"
      "             {'msgnum': '500', 'severity': 'Warning'}):\n"
      "    print(error(s.post(base + 'set_logging_params', data=form)))\n"
      "r = s.get(base + 'configure_logging')\n"
      "print(re.findall(\"<option value='(\\\\w+)'( selected='true')?>\", r.text), \"name='msgnum' value='500'\" in r.text)\n"
      "r = s.get(base + 'latest_log_messages')\n"
      "print('disk &lt;b&gt;full' in r.text, '<b>full' in r.text, 'Refresh' in r.text, r.text.endswith('</body></html>'))\n");
  // After the accepted form the settings page must show the new values: Warning is the selected
  // option and 500 the number of messages. The last line shows that the message appears escaped
  // and the page is complete to its closing tags.
  EXPECT_EQ(sOut,
            "Missing number of messages\nMissing severity\nInvalid number of messages\nInvalid number of messages\n"
            "Invalid number of messages\nInvalid severity value\nInvalid severity value\nok main_menu\n"
            "[('Undefined', ''), ('Status', ''), ('Warning', \" selected='true'\"), ('Error', '')] True\n"
            "True False True True\n");
  // Warning is stored as 2, its place in the page's list when counting from 0.
  EXPECT_EQ(recorder.m_iLogSeverity, 2);
  EXPECT_EQ(recorder.m_iMaxNumberOfLogMessages, 500);
  // As with the recordings form, a failed save is reported but the new number of messages stays in
  // use.
  m_rig.Saver().m_bFail.store(true);
  EXPECT_EQ(Python("print(error(s.post(base + 'set_logging_params', data={'msgnum': '7', 'severity': 'Error'})))\n"),
            "Settings could not be saved\n");
  // The values stay in effect.
  EXPECT_EQ(recorder.m_iMaxNumberOfLogMessages, 7);
}

TEST_F(AdminReports, FoldersAndInterfaceNamesAreShownLiterally) {
  CMediaRecorderConfiguration config;
  config.m_wsRootDirectory = L"/media/<rec>";
  config.m_wsDownloadsRootDirectory = L"/media/d&l";
  m_rig.Extension()->SetLocalRecorderConfiguration(&config);
  // The users' folder comes from the extension's own settings, not from the recorder's
  // configuration, so it has to be set separately to get markup into that row.
  m_rig.Extension()->GetParamsStorage()->ChangeSettings(
      [](CServerAdminSettings& s) { s.m_wsUsersFolder = L"/u/<script>x</script>"; });
  // Two fixed interfaces, one with markup in its name and one without an address. The network is
  // built on top of them, so they are declared first and destroyed last.
  vrxtest::CFixedInterfaces interfaces({{L"eth<0>", "10.1.2.3", NIT_Ethernet, 3}, {L"lo", "", NIT_LocalHost, 0}});
  vrxtest::CWhoisNetwork network(&interfaces);
  // The network page is asked before a provider is attached and must refuse. The folders page
  // works without one.
  const std::string sOut = Python(
      "print(error(s.get(base + 'ip')))\n"
      "r = s.get(base + 'files_and_folders')\n"
      "print(re.findall('<tr><th>([^<]*)</th><td>([^<]*)</td></tr>', r.text))\n");
  // Folders that are not set keep their rows with an empty cell, so the rows and their order do
  // not depend on the configuration.
  EXPECT_EQ(sOut,
            "No network information\n[('Data Folder', ''), ('Old Data Folder', ''), ('Parameters File', ''), "
            "('Parameters Backup File', ''), ('Recordings', '/media/&lt;rec&gt;'), ('Downloads', '/media/d&amp;l'), "
            "('Software Updates', ''), ('Users', '/u/&lt;script&gt;x&lt;/script&gt;')]\n");
  // With the provider in place the same address now lists the interfaces. The one without an
  // address still has a row, with an empty last cell.
  m_rig.Extension()->SetConnectionsProvider(&network);
  EXPECT_EQ(Python("r = s.get(base + 'ip')\n"
                   "print('No local addresses list' in r.text, re.findall('<tr><td>([^<]*)</td><td>(\\\\d+)</td><td>([^<]*)</td></tr>', r.text))\n"),
            "True [('eth&lt;0&gt;', '3', '10.1.2.3'), ('lo', '0', '')]\n");
}

// The unit's events history as the page reads it: n events of device
// "<cam>", the value of each its number.
class CEventsList : public IRecordingHistory {
 public:
  // These calls have nothing to do here, because the page reads the history through the count and
  // the single events.
  void CloseFiles() override {}
  void LogEvent(const SCaptureDeviceEvent&, bool) override {}
  void HandleConfigurationChange() override {}
  void WriteMemoryEntriesToFiles() override {}
  int GetKeptEventsCount() override { return m_iCount.load(); }
  bool GetKeptEvent(int iIndex, int& iSequence, std::wstring& wsTime, std::wstring& wsType, std::wstring& wsDevice,
                     std::wstring& wsIndex, std::wstring& wsValue, std::wstring&) override {
    // An index outside the list returns false and leaves the output values alone, so a caller must
    // check the result before using them.
    if (iIndex < 0 || iIndex >= m_iCount.load()) return false;
    iSequence = iIndex;
    wsTime = L"2026/12/20 10:00:00";
    wsType = L"Input Port";
    wsDevice = L"<cam>";
    wsIndex = L"1";
    wsValue = L"v" + std::to_wstring(iIndex);
    return true;
  }
  // Atomic because the test thread sets it while the web server's threads may be reading it.
  std::atomic<int> m_iCount{0};
};

class CEventsFactory final : public IHubServicesFactory {
 public:
  // The factory keeps a reference next to the one given to the hub, so the test can change the
  // number of events while the server is running.
  IRecordingHistory* CreateEventsHistory(IHubStorage*) override {
    m_pEvents.Reset(new AutoDeleteThreadObjectImpl<CEventsList>());
    m_pEvents->AddRef();  // the hub's
    return m_pEvents.Get();
  }
  CStickyPtr<CEventsList> m_pEvents;
};

// First asks for the page with no events, then raises the count and asks the same running server
// again, so both states are seen through one history object.
TEST(AdminLatestEvents, PagesOfTwentyEventsWithEscapedNames) {
  CEventsFactory factory;
  vrxtest::CAdminRig rig(0, &factory);
  ASSERT_TRUE(rig.Started());
  ASSERT_TRUE(factory.m_pEvents);
  const std::string sScript =
      std::string(vrxtest::kAdminPagesPrelude) +
      "values = lambda r: re.findall('<td>(v\\d+)</td>', r.text)\n"
      "r = s.get(base + 'latest_events')\n"
      "print('No events listed.' in r.text, 'Refresh' in r.text)\n"
      "";
  EXPECT_EQ(vrxtest::RunPython(sScript, std::to_string(rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword()),
            "True True\n");
  // At 20 events to a page, 45 make three pages: 20, 20 and 5. The first runs from v0 to v19, and
  // starting from 40 leaves v40 to v44.
  factory.m_pEvents->m_iCount.store(45);
  const std::string sOut = vrxtest::RunPython(
      std::string(vrxtest::kAdminPagesPrelude) +
          "values = lambda r: re.findall('<td>(v\\d+)</td>', r.text)\n"
          "r = s.get(base + 'latest_events')\n"
          "v = values(r)\n"
          "print(len(v), v[0], v[-1], 'Page 1 of 3' in r.text, '&lt;cam&gt;' in r.text, '<cam>' in r.text)\n"
          "v = values(s.get(base + 'latest_events?from=40'))\n"
          "print(len(v), v[0], v[-1])\n",
      std::to_string(rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
  // The device's name must appear in its escaped form and nowhere as raw markup, which is the True
  // and False at the end of the first line.
  EXPECT_EQ(sOut, "20 v0 v19 True True False\n5 v40 v44\n");
}

// Transfer agents that report fixed rows, as the hub's collections would.
class CFixedTransfers : public IFileTransferAgents {
 public:
  // The control calls are empty and the speed changes return false, because the pages use nothing
  // but the two summaries.
  void SetLogger(IXMLLogger*) override {}
  void SetMaxPacketDataSize(int) override {}
  void HandleSummaryPeriodComplete() override {}
  void HandleConnectionTermination(CMessagingConnnectionContext*) override {}
  bool ReduceSpeed(bool) override { return false; }
  bool RestoreSpeed(bool) override { return false; }
  void ReleaseAllResources() override {}
  int GetFileUploadsSummary(SFileUploadEntry* pRows, int iMax) override { return Copy(m_vUploads, pRows, iMax); }
  int GetFileDownloadsSummary(SFileDownloadEntry* pRows, int iMax) override {
    return Copy(m_vDownloads, pRows, iMax);
  }
  std::vector<SFileUploadEntry> m_vUploads;
  std::vector<SFileDownloadEntry> m_vDownloads;

 private:
  template <class TRow>
  static int Copy(const std::vector<TRow>& vRows, TRow* pRows, int iMax) {
    // A null array is a question for the number of rows, so a caller can ask for the size first
    // and fetch the rows afterwards.
    if (!pRows) return static_cast<int>(vRows.size());
    // Never writes more rows than the caller has room for, and returns the number copied, not the
    // number that exist.
    const int iCount = std::min(iMax, static_cast<int>(vRows.size()));
    for (int i = 0; i < iCount; ++i) pRows[i] = vRows[static_cast<size_t>(i)];
    return iCount;
  }
};

class CTransfersFactory final : public IHubServicesFactory {
 public:
  // The lists are filled before any hub asks for them. The agents already exist at this point,
  // because the members' own initializers run before the constructor's body.
  CTransfersFactory() {
    SFileUploadEntry upload;
    upload.m_sPeerAddress = "10.0.0.9";
    upload.m_sState = "Sending <Blocks>";
    upload.m_wsPath = L"/media/<rec>/a&b.mp4";
    // Progress is cut down, not rounded: 0.999 must show as 99%, so that 100% appears only for a
    // finished transfer. The second row has exactly 1.0 for comparison.
    upload.m_dPortionDone = 0.999;
    // 1000 bytes are 8000 bits, and divided by 1024 that is 7.8, the rate expected on the page.
    upload.m_iPeriodBytes = 1000;
    upload.m_iPeriodItems = 7;
    upload.m_llTotalBytes = 3 * 1048576;
    upload.m_llTotalItems = 3000;
    // Idle time is kept in microseconds and shown in whole seconds: 2500000 gives 2 sec, and
    // 999999 in the second row gives 0 sec.
    upload.m_ullMaxIdleTime = 2500000;
    m_pUploads->m_vUploads = {upload, upload};
    m_pUploads->m_vUploads[1].m_dPortionDone = 1.0;
    m_pUploads->m_vUploads[1].m_ullMaxIdleTime = 999999;
    SFileDownloadEntry download;
    download.m_iDeviceID = 17;
    download.m_wsPath = L"Device 17/<clip>.mp4";
    download.m_dPortionDone = 0.5;
    download.m_llTotalBytes = 2048;
    download.m_llTotalItems = 3;
    m_pDownloads->m_vDownloads = {download, download};
    // The source of a download is its device when the number is set. With 0 the row falls back to
    // the peer's address, which has markup here to show that it is escaped too.
    m_pDownloads->m_vDownloads[1].m_iDeviceID = 0;
    m_pDownloads->m_vDownloads[1].m_sPeerAddress = "192.168.7.<1>";
  }
  IFileTransferAgents* CreateUploadAgents(IHubStorage*) override { return Give(m_pUploads); }
  IFileTransferAgents* CreateDownloadAgents(IHubStorage*) override { return Give(m_pDownloads); }
  IRecordingHistory* CreateEventsHistory(IHubStorage*) override {
    // Returning null means the hub has no events history. The hub asks while it is being set up,
    // so a test must set m_bEvents before it makes the rig.
    if (!m_bEvents) return nullptr;
    m_pEvents->m_wsFolder = L"/media/<ev>";
    return Give(m_pEvents);
  }
  bool m_bEvents = false;

 private:
  // Adds the hub's reference and returns the raw pointer, while the factory's own pointer keeps
  // the object alive for the test.
  template <class T>
  static T* Give(const CStickyPtr<T>& p) {
    p->AddRef();  // the hub's
    return p.Get();
  }
  // Answers nothing but its folder, which is what the folders page needs from a history.
  class CFolderHistory : public IRecordingHistory {
   public:
    void CloseFiles() override {}
    void LogEvent(const SCaptureDeviceEvent&, bool) override {}
    void HandleConfigurationChange() override {}
    void WriteMemoryEntriesToFiles() override {}
    std::wstring GetFolder() override { return m_wsFolder; }
    std::wstring m_wsFolder;
  };
  CStickyPtr<CFixedTransfers> m_pUploads{new AutoDeleteThreadObjectImpl<CFixedTransfers>()};
  CStickyPtr<CFixedTransfers> m_pDownloads{new AutoDeleteThreadObjectImpl<CFixedTransfers>()};
  CStickyPtr<CFolderHistory> m_pEvents{new AutoDeleteThreadObjectImpl<CFolderHistory>()};
};

// The uploads and downloads pages list the hub's transfer rows, every text
// escaped, and reload every n / 2 + 3 seconds; without transfers they say so.
TEST(AdminFileTransfers, RowsOfTheHubsUploadsAndDownloads) {
  // The first pattern takes the table rows that begin with a data cell, which leaves out the
  // heading row, and the second splits each into its cells. The title and the reload period are
  // read together, so the script fails if the page lacks either.
  const char kScript[] =
      "cells = lambda r: [re.findall('<td>(.*?)</td>', row) for row in re.findall('<tr>(<td>.*?)</tr>', r.text)]\n"
      "for page in ('file_uploads', 'file_downloads'):\n"
      "    r = s.get(base + page)\n"
      "    print(page, re.search(\"<title>([^<]*)</title><meta http-equiv='refresh' content='(\\\\d+)'\", r.text).groups(),\n"
      "          re.findall('<th>([^<]*)</th>', r.text))\n"
      "    for row in cells(r): print(row)\n";
  {
    // The block ends this factory and rig before the second rig is made. Within it, the rig is
    // declared last and destroyed first, so the factory outlives the hub that uses it.
    CTransfersFactory factory;
    vrxtest::CAdminRig rig(0, &factory);
    ASSERT_TRUE(rig.Started());
    // Two rows give a reload period of 2 / 2 + 3 = 4 seconds. Every text with markup, be it path,
    // state or address, must appear escaped. A download without traffic in the period shows 0 bps,
    // and 2048 bytes show as 2.0 KB.
    EXPECT_EQ(vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) + kScript,
                                 std::to_string(rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword()),
              "file_uploads ('File Uploads', '4') ['IP Address', 'File Path', 'Progress', 'Rate', 'Packets/second', "
              "'Sent Size', 'Sent Packets', 'Status', 'Idle Time']\n"
              "['10.0.0.9', '/media/&lt;rec&gt;/a&amp;b.mp4', '99%', '7.8 Kbps', '7', '3.00 MB', '3000', "
              "'Sending &lt;Blocks&gt;', '2 sec']\n"
              "['10.0.0.9', '/media/&lt;rec&gt;/a&amp;b.mp4', '100%', '7.8 Kbps', '7', '3.00 MB', '3000', "
              "'Sending &lt;Blocks&gt;', '0 sec']\n"
              "file_downloads ('File Downloads', '4') ['Source', 'File Path', 'Progress', 'Rate', 'Packets/second', "
              "'Received Size', 'Received Packets']\n"
              "['Device 17', 'Device 17/&lt;clip&gt;.mp4', '50%', '0 bps', '0', '2.0 KB', '3']\n"
              "['192.168.7.&lt;1&gt;', 'Device 17/&lt;clip&gt;.mp4', '50%', '0 bps', '0', '2.0 KB', '3']\n");
  }
  // This rig has no factory, so the hub has no transfer agents. The pages must still answer, with
  // the period for zero rows, 0 / 2 + 3 = 3.
  vrxtest::CAdminRig rig;
  ASSERT_TRUE(rig.Started());
  EXPECT_EQ(vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) +
                                   "for page in ('file_uploads', 'file_downloads'):\n"
                                   "    r = s.get(base + page)\n"
                                   "    print(\"content='3'\" in r.text, re.findall('<p>(No file [a-z]+ found.)</p>', r.text))\n",
                               std::to_string(rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword()),
            "True ['No file uploads found.']\nTrue ['No file downloads found.']\n");
}

// With an events history the folders page gains its row, escaped.
TEST(AdminFileTransfers, TheFoldersPageNamesTheEventsHistorysFolder) {
  CTransfersFactory factory;
  // Must come before the rig, because the factory looks at the flag when the hub asks it for a
  // history.
  factory.m_bEvents = true;
  vrxtest::CAdminRig rig(0, &factory);
  ASSERT_TRUE(rig.Started());
  // Taking the last two rows shows that the new one is placed just before Users, which in this
  // test has no folder set.
  EXPECT_EQ(vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) +
                                   "r = s.get(base + 'files_and_folders')\n"
                                   "print(re.findall('<tr><th>([^<]*)</th><td>([^<]*)</td></tr>', r.text)[-2:])\n",
                               std::to_string(rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword()),
            "[('Events History', '/media/&lt;ev&gt;'), ('Users', '')]\n");
}

TEST(AdminLatestEvents, WithoutAnEventsHistoryThePageSaysSo) {
  // No factory is passed, so the hub has no history object at all. That is a different case from a
  // history with no events, which answers "No events listed."
  vrxtest::CAdminRig rig;
  ASSERT_TRUE(rig.Started());
  EXPECT_EQ(vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) + "print(error(s.get(base + 'latest_events')))\n",
                               std::to_string(rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword()),
            "No events histor\n");
}

}  // namespace

// Loggers under load from several threads: the application's pair (the
// daily debug log saved by a storage thread and the size-limited
// "mediaunit.log" flushed meanwhile) behind the fan-out logger, loggers
// unregistered while others log, and the log recorder's lost-message count.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/DailyDebugLog.h"
#include "core/FileSystem.h"
#include "core/LimitedTextLogger.h"
#include "core/LogRecorder.h"
#include "core/MultipleLoggers.h"
#include "core/XmlLogMessage.h"
#include "support/core/logging_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

constexpr int THREADS = 8;
constexpr int ROUNDS = 10;
// Eight threads write 2000 lines a round, at about 24 bytes each roughly 48 KB, far below the
// daily log's buffer. All ten rounds make well over 262144 bytes, so the limited log has to drop
// old lines.
constexpr int LINES_PER_ROUND = 250;
constexpr int LIMITED_LOG_SIZE = 262144;

// The line a thread writes as its n-th, in the three ways lines arrive.
std::string SoakLine(int iThread, int iLine) {
  // The remainder by 3 must select the same form here as in LogSoakLine. The expected file size
  // and the parser both rest on this text, so the two functions have to change together.
  char sz[64];
  switch (iLine % 3) {
    case 0:
      snprintf(sz, sizeof(sz), "T%d L%06d formatted", iThread, iLine);
      break;
    case 1:
      snprintf(sz, sizeof(sz), "T%d L%06d text", iThread, iLine);
      break;
    default:
      // Only the XML form carries a time in the files, and its parameter follows the text as
      // N="...". The time can be a constant because the test sets the wall clock.
      snprintf(sz, sizeof(sz), "12:00:00 T%d L%06d xml N=\"%d\"", iThread, iLine, iLine);
      break;
  }
  return sz;
}

void LogSoakLine(CMultipleLoggers& fanOut, int iThread, int iLine) {
  // Every 50th line is an Error: an immediate save of the daily log.
  const IBaseLogger::Severity eSeverity = iLine % 50 == 0 ? IBaseLogger::Error : IBaseLogger::Warning;
  switch (iLine % 3) {
    case 0:
      // The three cases cover the three entry points of the fan-out: a format with arguments,
      // finished text and an XML message.
      fanOut.LogMessageF(eSeverity, "T%d L%06d formatted", iThread, iLine);
      break;
    case 1:
      fanOut.LogMessage(eSeverity, SoakLine(iThread, iLine).c_str());
      break;
    default: {
      wchar_t wsz[64];
      swprintf(wsz, 64, L"T%d L%06d xml", iThread, iLine);
      CXMLLogMessage msg(wsz);
      msg.AddParameter(L"N", iLine);
      msg.Send(&fanOut, eSeverity);
      break;
    }
  }
}

// Thread and line number of a soak line; false for anything else.
bool ParseSoakLine(const std::string& sLine, int& iThread, int& iLine) {
  // The time prefix is skipped only for scanning; the comparison below still covers it.
  size_t nStart = sLine.compare(0, 9, "12:00:00 ") == 0 ? 9 : 0;
  if (sscanf(sLine.c_str() + nStart, "T%d L%d", &iThread, &iLine) != 2) return false;
  // Building the line again catches cut or mixed lines that still scan. "T3 L000004 te" yields 3
  // and 4 but differs from "T3 L000004 text". The range check comes first because callers use the
  // thread number as an index.
  return iThread >= 0 && iThread < THREADS && sLine == SoakLine(iThread, iLine);
}

// The storage thread of the application: runs the scheduler's jobs.
class CStorageThread {
 public:
  explicit CStorageThread(IScheduler* pScheduler)
      : m_thread([this, pScheduler] {
          while (!m_bStop.load()) pScheduler->Wait(m_evWait);
        }) {}
  ~CStorageThread() {
    // The flag has to be set before the signal, so that the woken thread sees it and leaves its
    // loop. The join then keeps the event and the flag alive until the thread has finished with
    // them.
    m_bStop = true;
    m_evWait.Signal();
    m_thread.join();
  }

 private:
  std::atomic<bool> m_bStop{false};
  CWinEvent m_evWait;
  // Declared last on purpose: members are built in this order, and the thread uses the flag and
  // the event as soon as it starts.
  std::thread m_thread;
};

}  // namespace

TEST(LoggersSoak, EightThreadsThroughTheFanOutToTheDailyAndTheLimitedLog) {
  vrxtest::TempDir dir;
  // A fixed time keeps all lines in one day's file and makes the "12:00:00" prefix predictable.
  vrxtest::CSetWallClock clock(vrxtest::LocalSeconds(2024, 3, 5, 12, 0, 0));
  vrxtest::CTestRecordingFolders folders(dir.Path() + "/recordings");
  ASSERT_TRUE(mu::CreateDir(vrxtest::Wide(folders.m_sRoot).c_str()));
  const std::string sDayFile = folders.DayFile(2024, 3, 5);
  const std::string sAppLog = dir.File("mediaunit.log");

  CScheduler* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
  pScheduler->AddRef();
  CDailyDebugLog* pDaily = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
  pDaily->AddRef();
  ASSERT_TRUE(pDaily->SetBufferSize(262144));
  // Soak lines are Warning or Error, so this threshold keeps them all, and the counts below can be
  // exact.
  pDaily->m_iLowestSeverity = IBaseLogger::Warning;
  pDaily->SetRecConfig(&folders);
  pDaily->SetStorageScheduler(pScheduler);
  pDaily->ScheduleNextLogFlush(false);
  CLimitedTextLogger* pLimited = new AutoDeleteThreadObjectImpl<CLimitedTextLogger>();
  pLimited->AddRef();
  ASSERT_TRUE(pLimited->Init(vrxtest::Wide(sAppLog).c_str(), LIMITED_LOG_SIZE));
  pLimited->m_iLowestSeverity = IBaseLogger::Warning;

  CMultipleLoggers* pFanOut = new AutoDeleteThreadObjectImpl<CMultipleLoggers>();
  pFanOut->AddRef();
  pFanOut->RegisterXMLLogger(pDaily);
  pFanOut->RegisterTextLogger(pDaily);
  pFanOut->RegisterXMLLogger(pLimited);
  pFanOut->RegisterTextLogger(pLimited);
  // Kept so that the global pointer can be put back before the fan-out is released.
  ITextLogger* pPreviousGlobal = mu::g_ptlTextLogger;
  mu::g_ptlTextLogger = static_cast<ITextLogger*>(pFanOut);

  std::atomic<bool> bFlusherStop{false};
  std::atomic<unsigned long long> ullLargestAppLog{0};
  std::atomic<int> iFlushes{0};
  {
    // Lives in this inner scope so that the storage thread is joined before the daily file is read
    // and the loggers are released.
    CStorageThread storage(pScheduler);
    // The application's periodic flush of "mediaunit.log", as often as it can.
    std::thread flusher([&] {
      while (!bFlusherStop.load()) {
        if (pLimited->Flush()) ++iFlushes;
        unsigned long long ullSize = mu::GetFileSizeByPath(vrxtest::Wide(sAppLog).c_str());
        // Reading and then storing is enough, since this thread is the only one that writes the
        // maximum; the test reads it after the join.
        if (ullSize > ullLargestAppLog.load()) ullLargestAppLog = ullSize;
        std::this_thread::yield();
      }
    });

    unsigned long long ullExpectedDaily = 3;  // the byte order mark
    for (int iRound = 0; iRound < ROUNDS; ++iRound) {
      std::vector<std::thread> vWriters;
      for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value, because the loop changes its own copy while the
        // writers are running.
        vWriters.emplace_back([&, t, iRound] {
          for (int i = iRound * LINES_PER_ROUND; i < (iRound + 1) * LINES_PER_ROUND; ++i)
            LogSoakLine(*pFanOut, t, i);
        });
      }
      // All writers of the round must be done before its bytes are added up and the save is
      // requested.
      for (std::thread& writer : vWriters) writer.join();
      for (int t = 0; t < THREADS; ++t)
        for (int i = iRound * LINES_PER_ROUND; i < (iRound + 1) * LINES_PER_ROUND; ++i)
          ullExpectedDaily += SoakLine(t, i).size() + 2;
      // A round never holds more than the ring: once it is saved, nothing
      // can have been dropped.
      pDaily->ScheduleNextLogFlush(true);
      // The size must match exactly, so a lost line keeps the wait from succeeding. Waiting in
      // every round also empties the buffer before the next 2000 lines come.
      ASSERT_TRUE(vrxtest::WaitUntil([&] {
        return mu::GetFileSizeByPath(vrxtest::Wide(sDayFile).c_str()) == ullExpectedDaily;
      }))
          << "round " << iRound << ": " << mu::GetFileSizeByPath(vrxtest::Wide(sDayFile).c_str()) << " of "
          << ullExpectedDaily;
    }
    bFlusherStop = true;
    flusher.join();
  }
  mu::g_ptlTextLogger = pPreviousGlobal;
  // The flusher has stopped, so this last flush brings in whatever was logged after its final
  // pass.
  ASSERT_TRUE(pLimited->Flush());
  EXPECT_GT(iFlushes.load(), 0);

  // The daily file: byte order mark, CR LF lines, every line once, each
  // thread's lines in its order.
  const std::string sDaily = vrxtest::ReadFile(sDayFile);
  ASSERT_EQ(sDaily.compare(0, 3, "\xEF\xBB\xBF"), 0);
  ASSERT_EQ(sDaily.substr(sDaily.size() - 2), "\r\n");
  std::vector<std::string> vDaily = vrxtest::CrLfLines(sDaily.substr(3));
  ASSERT_EQ(vDaily.size(), static_cast<size_t>(THREADS * ROUNDS * LINES_PER_ROUND));
  // Holds the next line number expected from each thread. Threads may interleave freely, but a
  // gap, a repeat or a swap within one thread fails the comparison below.
  std::vector<int> vNext(THREADS, 0);
  for (const std::string& sLine : vDaily) {
    int iThread = -1, iLine = -1;
    ASSERT_TRUE(ParseSoakLine(sLine, iThread, iLine)) << sLine;
    ASSERT_EQ(iLine, vNext[static_cast<size_t>(iThread)]) << sLine;
    ++vNext[static_cast<size_t>(iThread)];
  }

  // "mediaunit.log": never above its size, and it holds the newest lines:
  // after its first (possibly cut) line each thread's lines follow on
  // without a gap up to the thread's last line.
  const std::string sApp = vrxtest::ReadFile(sAppLog);
  EXPECT_LE(sApp.size(), static_cast<size_t>(LIMITED_LOG_SIZE));
  EXPECT_LE(ullLargestAppLog.load(), static_cast<unsigned long long>(LIMITED_LOG_SIZE));
  // The lower bound shows that trimming gives up only a little: the file must stay within 1200
  // bytes of its limit.
  EXPECT_GT(sApp.size(), static_cast<size_t>(LIMITED_LOG_SIZE - 1200));
  std::vector<std::string> vApp = vrxtest::CrLfLines(sApp.substr(sApp.find("\r\n") + 2));
  ASSERT_GT(vApp.size(), 1000u);
  std::map<int, int> mapNext;
  for (const std::string& sLine : vApp) {
    int iThread = -1, iLine = -1;
    ASSERT_TRUE(ParseSoakLine(sLine, iThread, iLine)) << sLine;
    auto it = mapNext.find(iThread);
    // The first line seen of a thread only sets its starting point, since older ones may have been
    // dropped. From then on each number must be one higher than the last.
    if (it != mapNext.end()) {
      ASSERT_EQ(iLine, it->second) << sLine;
    }
    mapNext[iThread] = iLine + 1;
  }
  ASSERT_EQ(mapNext.size(), static_cast<size_t>(THREADS));
  // Each thread's last line is number 2499, so the next expected number is 2500. Anything less
  // means that the newest lines are absent.
  for (const auto& next : mapNext) EXPECT_EQ(next.second, ROUNDS * LINES_PER_ROUND) << "thread " << next.first;

  // The fan-out lets go of the two logs first. The daily log was handed the scheduler, so the
  // scheduler's reference is given up last.
  pFanOut->UnregisterLoggers();
  pFanOut->Release();
  pDaily->ReleaseResources();
  pDaily->Release();
  pLimited->Release();
  pScheduler->Release();
}

namespace {

// A logger that checks it is alive whenever it is called.
class CAliveLogger : public ITextLogger, public IXMLLogger {
 public:
  explicit CAliveLogger(std::atomic<int>* pDestroyed) : m_pDestroyed(pDestroyed) {}
  ~CAliveLogger() override {
    // Clearing the mark lets Check notice a call that arrives after destruction, as long as the
    // memory still holds this value.
    m_iAlive = 0;
    ++*m_pDestroyed;
  }
  IBaseLogger::Severity GetLowestLoggerServerity() override { return IBaseLogger::Undefined; }
  void LogMessage(IBaseLogger::Severity, const char*) override { Check(); }
  void LogMessageF(IBaseLogger::Severity, const char*, ...) override { Check(); }
  void LogMessageV(IBaseLogger::Severity, const char*, va_list) override { Check(); }
  void LogMessage(IBaseLogger::Severity, CEasyXML&) override { Check(); }

 private:
  void Check() {
    EXPECT_EQ(m_iAlive.load(), 0x600D);
    ++m_iCalls;
  }
  std::atomic<int> m_iAlive{0x600D};
  std::atomic<int> m_iCalls{0};
  std::atomic<int>* m_pDestroyed;
};

}  // namespace

TEST(LoggersSoak, LoggersUnregisteredWhileOthersLogStayAliveUntilTheirCallsEnd) {
  CMultipleLoggers* pFanOut = new AutoDeleteThreadObjectImpl<CMultipleLoggers>();
  pFanOut->AddRef();
  std::atomic<int> iDestroyed{0};
  std::atomic<bool> bStop{false};
  std::vector<std::thread> vThreads;
  for (int t = 0; t < 4; ++t) {
    vThreads.emplace_back([&, t] {
      // These loops never pause, so registering and unregistering keeps meeting deliveries that
      // are already under way.
      while (!bStop.load()) {
        pFanOut->LogMessageF(IBaseLogger::Error, "thread %d", t);
        CXMLLogMessage::SendText(pFanOut, IBaseLogger::Error, L"xml");
        (void)pFanOut->GetLowestLoggerServerity();
      }
    });
  }
  const int iRounds = 2000;
  for (int i = 0; i < iRounds; ++i) {
    CAliveLogger* pLogger = new AutoDeleteThreadObjectImpl<CAliveLogger>(&iDestroyed);
    pLogger->AddRef();
    pFanOut->RegisterTextLogger(pLogger);
    pFanOut->RegisterXMLLogger(pLogger);
    pLogger->Release();  // the fan-out's references keep it
    std::this_thread::yield();
    // This drops the references of the two lists. A delivery in progress holds references of its
    // own, so the logger's last release, and with it the destructor, may run on one of the logging
    // threads.
    pFanOut->UnregisterLoggers();
  }
  bStop = true;
  for (std::thread& thread : vThreads) thread.join();
  // Checked only after the joins, when no delivery can still hold a logger. A leaked reference
  // would leave the count below 2000.
  EXPECT_EQ(iDestroyed.load(), iRounds);
  pFanOut->Release();
}

TEST(LoggersSoak, RecorderAccountsForEveryMessageWhileViewersReadIt) {
  CLogRecorder* pRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
  pRecorder->AddRef();
  pRecorder->m_iMaxNumberOfLogMessages = 0;  // keep all, to count them
  vrxtest::TempDir dir;
  std::atomic<bool> bStop{false};
  // The same settings, read again and again as the administration pages do.
  CEasyXML settings;
  // The limit of 0 repeats the value set above, and every message in this test is an Error.
  // Applying the settings again therefore changes nothing that the final count depends on.
  settings.LoadFromText(
      L"<vrx:LoggingParameters xmlns:vrx='urn:x'><vrx:LogSeverity>Error</vrx:LogSeverity>"
      L"<vrx:MaxNumberOfLogMessages>0</vrx:MaxNumberOfLogMessages></vrx:LoggingParameters>");
  std::thread viewer([&] {
    int i = 0;
    while (!bStop.load()) {
      if (i % 8 == 0) {
        CEasyXMLNode xnSettings = settings.GetRoot();
        EXPECT_TRUE(pRecorder->FromXML(xnSettings));
      }
      std::string sPage;
      pRecorder->AppendHTMLTable(sPage, 20000);
      // Saving is done on every sixteenth pass only, while the table and the single message are
      // read on each one.
      if (++i % 16 == 0) {
        pRecorder->SaveInXMLFile(vrxtest::Wide(dir.File("log.xml")).c_str());
        pRecorder->SaveInTextFile(vrxtest::Wide(dir.File("log.txt")).c_str(), L"\r\n");
      }
      unsigned long long ullTime;
      CEasyXML xml;
      // While the recorder is still empty this asks for index -1. The result is ignored, because a
      // message may or may not be there at that moment; what counts is reading during the writes.
      pRecorder->GetLogMessage(pRecorder->GetNumberOfMessages() - 1, 0, ullTime, xml);
    }
  });
  constexpr int MESSAGES = 400;
  std::vector<std::thread> vWriters;
  for (int t = 0; t < THREADS; ++t) {
    vWriters.emplace_back([&, t] {
      for (int i = 0; i < MESSAGES; ++i) {
        // Odd numbers go in as formatted text and even ones as XML, so both entry points compete
        // with the viewer.
        if (i % 2)
          pRecorder->LogMessageF(IBaseLogger::Error, "T%d M%d", t, i);
        else
          CXMLLogMessage::SendText(pRecorder, IBaseLogger::Error, L"xml");
      }
    });
  }
  for (std::thread& writer : vWriters) writer.join();
  bStop = true;
  viewer.join();
  // One more message reports what the last contention lost.
  pRecorder->LogMessage(IBaseLogger::Error, "final");

  int iRecorded = 0;
  int iLost = 0;
  for (int i = 0; i < pRecorder->GetNumberOfMessages(); ++i) {
    unsigned long long ullTime;
    CEasyXML xml;
    ASSERT_TRUE(pRecorder->GetLogMessage(i, 0, ullTime, xml));
    std::wstring wsText;
    xml.GetRoot().GetAttributeValue(L"vrx:Text", wsText);
    int iCount = 0;
    // The scan returns 1 as soon as a number is read, whatever follows it, so the search for the
    // phrase is needed as well. A report that starts with "3 messages" adds 3 to the lost count,
    // while "T2 M5" does not scan at all.
    if (swscanf(wsText.c_str(), L"%d message", &iCount) == 1 &&
        wsText.find(L"could not be logged") != std::wstring::npos)
      iLost += iCount;
    else if (wsText != L"final")
      ++iRecorded;
  }
  // Every one of the 3200 messages must be either recorded or named in a report of lost ones. The
  // "final" message counts in neither sum.
  EXPECT_EQ(iRecorded + iLost, THREADS * MESSAGES);
  pRecorder->Release();
}

// The fan-out logger: registration and references, the lowest severity over
// all loggers, delivery order, per-logger argument lists, and snapshots that
// keep up to five loggers without allocating.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/MultipleLoggers.h"
#include "core/XmlLogMessage.h"

namespace {

// A logger of both kinds that notes what reaches it (after its own severity
// filter) and counts its references; it is never deleted through them.
class CNotingLogger : public IXMLLogger, public ITextLogger {
 public:
  // The journal belongs to the test and is shared by its loggers, so the order of its entries
  // shows the order of delivery across them.
  CNotingLogger(const char* szName, IBaseLogger::Severity eLowest, std::vector<std::string>* pJournal)
      : m_sName(szName), m_eLowest(eLowest), m_pJournal(pJournal) {}

  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }
  IBaseLogger::Severity GetLowestLoggerServerity() override { return m_eLowest; }

  void LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xmlMessage) override {
    std::wstring wsText;
    xmlMessage.GetRoot().GetAttributeValue(L"vrx:Text", wsText);
    // Narrows character by character, which is enough for the plain ASCII texts used here.
    Note(eSeverity, "xml " + std::string(wsText.begin(), wsText.end()));
  }
  void LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage) override {
    Note(eSeverity, std::string("text ") + szMessage);
  }
  void LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) override {
    va_list args;
    va_start(args, szFormat);
    // Formatting is done in one place, so a direct call and one that arrives with an argument list
    // leave the same kind of entry.
    LogMessageV(eSeverity, szFormat, args);
    va_end(args);
  }
  void LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat, va_list args) override {
    char sz[256];
    vsnprintf(sz, sizeof(sz), szFormat, args);
    Note(eSeverity, std::string("fmt ") + sz);
  }

  // Public so that the tests can compare it with the number of lists and snapshots that should
  // hold the logger.
  std::atomic<int> m_iRefs{0};

 private:
  void Note(IBaseLogger::Severity eSeverity, const std::string& sWhat) {
    // A message at the threshold itself is kept; only lower ones are dropped.
    if (eSeverity < m_eLowest) return;
    // An entry reads name, severity number, then kind and text. "warn 3 text e1" is an Error that
    // came to "warn" as plain text.
    m_pJournal->push_back(m_sName + " " + std::to_string(eSeverity) + " " + sWhat);
  }

  std::string m_sName;
  IBaseLogger::Severity m_eLowest;
  std::vector<std::string>* m_pJournal;
};

// Lets a test hold the fan-out as a local variable, so that it goes away at the end of its scope.
typedef CStaticStickyImpl<CMultipleLoggers> CFanOut;

}  // namespace

TEST(MultipleLoggers, WithoutLoggersEverythingIsDroppedAtError) {
  CFanOut fanOut;
  // With nobody listening the answer is Error, so a caller that asks first can spare itself the
  // work for lesser messages.
  EXPECT_EQ(fanOut.GetLowestLoggerServerity(), IBaseLogger::Error);
  fanOut.LogMessage(IBaseLogger::Error, "nobody hears this");
  fanOut.LogMessageF(IBaseLogger::Error, "%s", "nor this");
  CXMLLogMessage(L"nor this").Send(&fanOut, IBaseLogger::Error);
  CXMLLoggersVector vXML;
  CTextLoggersVector vText;
  // An empty snapshot is a success; false is not the sign for having no loggers.
  EXPECT_TRUE(fanOut.ToXMLLoggers(vXML));
  EXPECT_TRUE(fanOut.ToTextLoggers(vText));
  EXPECT_EQ(vXML.GetCount(), 0);
  EXPECT_EQ(vText.GetCount(), 0);
}

TEST(MultipleLoggers, LowestSeverityIsTheMinimumAndEachLoggerFiltersItself) {
  std::vector<std::string> vJournal;
  CNotingLogger warn("warn", IBaseLogger::Warning, &vJournal);
  CNotingLogger status("status", IBaseLogger::Status, &vJournal);
  {
    // The loggers are declared outside this scope, so they outlive the fan-out that refers to
    // them.
    CFanOut fanOut;
    fanOut.RegisterTextLogger(&warn);
    fanOut.RegisterXMLLogger(&warn);
    EXPECT_EQ(fanOut.GetLowestLoggerServerity(), IBaseLogger::Warning);
    fanOut.RegisterTextLogger(&status);
    fanOut.RegisterXMLLogger(&status);
    EXPECT_EQ(fanOut.GetLowestLoggerServerity(), IBaseLogger::Status);

    // This reaches both loggers, but "warn" drops it by its own threshold, so the journal gets one
    // entry for it and two for the Error.
    fanOut.LogMessage(IBaseLogger::Status, "s1");
    fanOut.LogMessage(IBaseLogger::Error, "e1");
    CXMLLogMessage(L"x1").Send(&fanOut, IBaseLogger::Warning);
    // Undefined lies below both thresholds, so this message leaves no entry at all.
    fanOut.LogMessageF(IBaseLogger::Undefined, "u%d", 1);
  }
  // Registration order, each message to every logger; the fan-out itself
  // filters nothing.
  EXPECT_EQ(vJournal, (std::vector<std::string>{"status 1 text s1", "warn 3 text e1", "status 3 text e1",
                                                "warn 2 xml x1", "status 2 xml x1"}));
}

TEST(MultipleLoggers, RegisteringTwiceKeepsOneEntryAndUnregisterReleasesEachOnce) {
  std::vector<std::string> vJournal;
  CNotingLogger both("both", IBaseLogger::Undefined, &vJournal);
  CNotingLogger textOnly("text", IBaseLogger::Undefined, &vJournal);
  CFanOut fanOut;
  // The text and the XML loggers are kept in separate lists. A repeated registration is ignored
  // within its list, but one object may be in both.
  fanOut.RegisterTextLogger(&both);
  fanOut.RegisterTextLogger(&both);
  fanOut.RegisterXMLLogger(&both);
  fanOut.RegisterXMLLogger(&both);
  fanOut.RegisterTextLogger(&textOnly);
  fanOut.RegisterTextLogger(nullptr);
  fanOut.RegisterXMLLogger(nullptr);
  // One reference per list the object is in.
  EXPECT_EQ(both.m_iRefs.load(), 2);
  EXPECT_EQ(textOnly.m_iRefs.load(), 1);

  fanOut.LogMessage(IBaseLogger::Status, "once");
  // The doubled registration must not double the delivery: each logger notes the message once.
  EXPECT_EQ(vJournal, (std::vector<std::string>{"both 1 text once", "text 1 text once"}));
  // Delivery hands its references back.
  EXPECT_EQ(both.m_iRefs.load(), 2);

  fanOut.UnregisterLoggers();
  EXPECT_EQ(both.m_iRefs.load(), 0);
  EXPECT_EQ(textOnly.m_iRefs.load(), 0);
  // The fan-out stays usable and drops everything.
  vJournal.clear();
  fanOut.LogMessage(IBaseLogger::Error, "gone");
  EXPECT_TRUE(vJournal.empty());
  EXPECT_EQ(fanOut.GetLowestLoggerServerity(), IBaseLogger::Error);
  // The lists are empty by now, so a second call must not release anything again and drive the
  // count below 0.
  fanOut.UnregisterLoggers();
  EXPECT_EQ(both.m_iRefs.load(), 0);

  // A fan-out going away gives its references back.
  {
    CFanOut other;
    other.RegisterTextLogger(&textOnly);
    EXPECT_EQ(textOnly.m_iRefs.load(), 1);
  }
  EXPECT_EQ(textOnly.m_iRefs.load(), 0);
}

TEST(MultipleLoggers, EveryLoggerGetsItsOwnArgumentList) {
  std::vector<std::string> vJournal;
  CNotingLogger a("a", IBaseLogger::Undefined, &vJournal);
  CNotingLogger b("b", IBaseLogger::Undefined, &vJournal);
  CNotingLogger c("c", IBaseLogger::Undefined, &vJournal);
  CFanOut fanOut;
  fanOut.RegisterTextLogger(&a);
  fanOut.RegisterTextLogger(&b);
  fanOut.RegisterTextLogger(&c);
  // A va_list is used up by reading it, so one list handed to all three loggers would give "b" and
  // "c" wrong values. Mixing a pointer, an int, a double and a 64-bit number makes such a
  // misreading visible.
  fanOut.LogMessageF(IBaseLogger::Warning, "%s=%d %.1f %lld", "port", 80, 2.5, 1LL << 40);
  EXPECT_EQ(vJournal, (std::vector<std::string>{"a 2 fmt port=80 2.5 1099511627776",
                                                "b 2 fmt port=80 2.5 1099511627776",
                                                "c 2 fmt port=80 2.5 1099511627776"}));
}

TEST(MultipleLoggers, SnapshotsKeepFiveLoggersInsideAndSpillTheSixth) {
  std::vector<std::string> vJournal;
  // Loggers are held by pointer because the fan-out keeps their addresses, which must not change
  // when the vector grows.
  std::vector<std::unique_ptr<CNotingLogger>> vLoggers;
  for (int i = 0; i < 6; ++i)
    vLoggers.emplace_back(new CNotingLogger(std::to_string(i).c_str(), IBaseLogger::Undefined, &vJournal));
  CFanOut fanOut;
  for (int i = 0; i < 5; ++i) {
    fanOut.RegisterTextLogger(vLoggers[i].get());
    fanOut.RegisterXMLLogger(vLoggers[i].get());
  }
  {
    // Each snapshot takes a reference to every logger in it and gives it back when it goes out of
    // scope, so the count rises from 2 to 4 and returns to 2 after the block.
    CTextLoggersVector vText;
    CXMLLoggersVector vXML;
    ASSERT_TRUE(fanOut.ToTextLoggers(vText));
    ASSERT_TRUE(fanOut.ToXMLLoggers(vXML));
    EXPECT_EQ(vText.GetCount(), 5);
    EXPECT_TRUE(vText.IsStoredInside());
    EXPECT_TRUE(vXML.IsStoredInside());
    EXPECT_EQ(vLoggers[0]->m_iRefs.load(), 4);  // two lists, two snapshots
  }
  EXPECT_EQ(vLoggers[0]->m_iRefs.load(), 2);
  fanOut.RegisterTextLogger(vLoggers[5].get());
  {
    CTextLoggersVector vText;
    ASSERT_TRUE(fanOut.ToTextLoggers(vText));
    EXPECT_EQ(vText.GetCount(), 6);
    // The sixth logger no longer fits inside the vector, so storage moves outside; count and order
    // must not suffer from it.
    EXPECT_FALSE(vText.IsStoredInside());
    EXPECT_EQ(vText.At(5), vLoggers[5].get());
  }
  fanOut.LogMessage(IBaseLogger::Status, "m");
  // The sixth logger is only in the text list, and this is a text message, so all six note it, the
  // newest one last.
  ASSERT_EQ(vJournal.size(), 6u);
  EXPECT_EQ(vJournal.back(), "5 1 text m");
  fanOut.UnregisterLoggers();
  // Checked while the loggers still exist: the count must be back at 0 after all snapshots,
  // deliveries and lists have let go.
  for (const auto& pLogger : vLoggers) EXPECT_EQ(pLogger->m_iRefs.load(), 0);
}

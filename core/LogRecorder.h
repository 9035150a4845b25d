// The log held in memory for viewing, and its settings.
//
// SLoggingParameters: the lowest severity, how many messages to keep and
// whether the viewer page refreshes itself, stored as
//   <vrx:LoggingParameters><vrx:LogSeverity>Warning</vrx:LogSeverity>
//     <vrx:MaxNumberOfLogMessages>200</vrx:MaxNumberOfLogMessages>
//     <vrx:LogViewer><vrx:AutoRefresh>False</vrx:AutoRefresh></vrx:LogViewer>
//   </vrx:LoggingParameters>
// It also owns the table of severity names used by every page that shows or
// sets a severity.
//
// CLogRecorder: a text and XML logger that keeps the latest messages as XML
// log messages with their times, for the log view (an HTML table) and for
// saving as an XML or a text file. Recording never waits: a thread that finds
// the lock busy drops its message, and the drop is reported by the next
// message recorded. Its class-level CollectTextMessage is the one text form
// of an XML log message that every text logger writes; secret values are
// masked in it and in everything the recorder saves or shows.
#pragma once

#include <atomic>
#include <deque>
#include <string>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/XmlDocument.h"

struct SLoggingParameters : public IXMLAble {
  SLoggingParameters() = default;
  virtual ~SLoggingParameters() = default;

  // The defaults: Warning, 200 messages, no automatic refresh.
  void Reset();

  // "Undefined", "Status", "Warning", "Error" for 0..3; null otherwise.
  static const wchar_t* GetLogSeverityName(int iSeverity);
  // The severity whose name equals the text exactly (letter case included),
  // -1 when none does.
  static int GetLogSeverityIndex(const wchar_t* wszName);

  // Appends "vrx:LoggingParameters" to the parent and writes into it.
  bool ToXML(CEasyXMLNode& xnParent) override;
  // Reads from the "vrx:LoggingParameters" element itself; missing or
  // unrecognised values leave their fields unchanged.
  bool FromXML(CEasyXMLNode& xnNode) override;
  int GetExtraBinaryData(void*** pppData) override;
  int GetXMLMessageType() override { return XMT_LOGGING_PARAMETERS; }
  bool SyncXML(CEasyXMLNode& xnNode, bool bWrite);

  int m_iLogSeverity = IBaseLogger::Warning;  // lowest severity recorded
  int m_iMaxNumberOfLogMessages = 200;        // 0 or less: keep every message
  bool m_bAutoRefresh = false;                // the viewer page reloads itself
};

// The severity names, in value order.
extern const SXMLEnumText g_LogSeverityNames[4];

class CLogRecorder : public IXMLLogger, public ITextLogger, public SLoggingParameters {
 public:
  CLogRecorder();
  virtual ~CLogRecorder();
  CLogRecorder(const CLogRecorder&) = delete;
  CLogRecorder& operator=(const CLogRecorder&) = delete;

  IBaseLogger::Severity GetLowestLoggerServerity() override;
  void SetLowestLogSeverity(IBaseLogger::Severity eSeverity);
  // Reads new settings while threads log: they take effect as a whole, the
  // kept messages are trimmed by the next recording.
  bool FromXML(CEasyXMLNode& xnNode) override;

  // Below the lowest severity nothing happens; otherwise the message is
  // recorded (text is cut to 499 bytes).
  void LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xmlMessage) override;
  void LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage) override;
  void LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) override
      __attribute__((format(printf, 3, 4)));
  void LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat, va_list args) override
      __attribute__((format(printf, 3, 0)));

  // Records a message without a severity test (see the file comment).
  void LogMessage(CEasyXML& xmlMessage);

  // A message document holding only the UTF-8 text.
  static void GetXMLLogMessage(const char* szText, CEasyXML& xmlMessage);

  // Appends the text form of a log message element to wsText: its
  // "vrx:Text" (or its qualified name, except for "vrx:Message"), then
  // ' Name="Value"' for each "vrx:Parameter" child, the line end, then the
  // same for every other child element, in document order. The level is
  // not used (no indentation). Secret values are masked.
  static void CollectTextMessage(CEasyXMLNode& xnElement, std::wstring& wsText, int iLevel,
                                 const std::wstring& wsLineEnd);

  int GetTotalMessageCount();
  int GetNumberOfMessages();
  // The kept message at a position (see the .cpp for the numbering); false
  // when it lies outside the queue.
  bool GetLogMessage(int iMessageNumber, int iSecondNumber, unsigned long long& ullTime,
                     CEasyXML& xmlMessage);
  // Empties the queue; the counts stay.
  void Clear();

  // The kept messages, oldest first, as "vrx:LogMessages" (UTF-8 with byte
  // order mark); the file is replaced whole.
  bool SaveInXMLFile(const wchar_t* wszPath);
  // The kept messages as text lines with date lines, UTF-8 with byte order
  // mark; the file is replaced whole. False when it cannot be written.
  bool SaveInTextFile(const wchar_t* wszPath, const wchar_t* wszLineEnd);
  // Appends the kept messages as an HTML table, dropping the oldest rows
  // when the page text would exceed iMaximumLength.
  void AppendHTMLTable(std::string& sPage, int iMaximumLength);

 protected:
  CMutualExclusion m_mtxLock;  // guards the queue and the total count

 private:
  struct SLogMessageRecord {
    unsigned long long m_ullTime;  // seconds since 1970 UTC
    CEasyXML m_xmlMessage;         // shares the sender's tree
  };

  void Record_Unprotected(CEasyXML& xmlMessage) REQUIRES(m_mtxLock);
  // A copy of the queue taken under the lock (the documents are shared).
  std::deque<SLogMessageRecord> TakeSnapshot();

  std::deque<SLogMessageRecord> m_dqMessages GUARDED_BY(m_mtxLock);  // oldest first
  int m_iTotalCount GUARDED_BY(m_mtxLock);
  std::atomic<int> m_iLostCount;  // dropped while the lock was busy, not yet reported
};

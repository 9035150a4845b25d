// The logging settings record and the in-memory log recorder (see LogRecorder.h).
#include "core/LogRecorder.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/FileReplacement.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/PreciseTimer.h"
#include "core/SecretMask.h"
#include "core/TextConversion.h"
#include "core/TimeComponents.h"
#include "core/XmlLogMessage.h"
#include "core/XmlWriter.h"

// Keeps log messages as XML documents with their UTC times in a queue of limited length, and turns
// them into an XML file, a text file or an HTML table. The text overloads filter by severity, wrap
// the text in an XML message and pass it to the one-argument LogMessage, which records it under
// m_mtxLock or, when the lock is busy, only counts it as lost. The file writers work on a copy of
// the queue, while the table is built with the lock held. Masking of secrets is done by these
// writers. The settings travel to and from XML through one routine for both directions.
const SXMLEnumText g_LogSeverityNames[4] = {
    {IBaseLogger::Undefined, L"Undefined"},
    {IBaseLogger::Status, L"Status"},
    {IBaseLogger::Warning, L"Warning"},
    {IBaseLogger::Error, L"Error"},
};

namespace {

// Text lines are cut to what fits this buffer with its terminator.
constexpr int TEXT_MESSAGE_BUFFER = 500;

bool IsNamed(CVariablesSubTree const* pNode, const wchar_t* wszName) {
  return pNode->m_wsName == wszName;
}

// The pointer leads into the node's own map, so it is good only while the node and that attribute
// stay. Null means the attribute is absent, which differs from an empty value.
const std::wstring* FindAttribute(CVariablesSubTree const* pNode, const wchar_t* wszName) {
  auto it = pNode->m_mapAttributes.find(wszName);
  return it == pNode->m_mapAttributes.end() ? nullptr : &it->second;
}

// A parameter's value as it may be shown: hidden for a secret name, secrets
// inside it masked otherwise.
std::wstring ShownParameterValue(const std::wstring& wsName, const std::wstring* pValue) {
  if (!pValue) return std::wstring();
  // An empty secret stays empty, so the mask appears only where there was a value to hide.
  if (mu::IsSecretName(wsName)) return pValue->empty() ? std::wstring() : std::wstring(mu::g_wszMaskedSecret);
  std::wstring wsValue = *pValue;
  mu::MaskSecretsInText(wsValue);
  return wsValue;
}

void AppendUTF8(const std::wstring& wsText, std::string& sOut) {
  std::string sUTF8;
  mu::ConvertString(wsText.data(), static_cast<int>(wsText.size()), sUTF8);
  sOut += sUTF8;
}

}  // namespace

// ---- Settings ------------------------------------------------------------------------

void SLoggingParameters::Reset() { *this = SLoggingParameters(); }

const wchar_t* SLoggingParameters::GetLogSeverityName(int iSeverity) {
  return mu::EnumValueToText(iSeverity, g_LogSeverityNames, 4);
}

// Null and a name missing from the table both give -1, so test the result before using it as a
// severity.
int SLoggingParameters::GetLogSeverityIndex(const wchar_t* wszName) {
  int iValue = -1;
  if (!wszName || !mu::EnumTextToValue(wszName, g_LogSeverityNames, 4, iValue)) return -1;
  return iValue;
}

bool SLoggingParameters::ToXML(CEasyXMLNode& xnParent) {
  FUNC_STATE_ENTRY("SLP::TX");
  CEasyXMLNode xnNode = xnParent.AppendChild(L"vrx:LoggingParameters", mu::g_wszSystemNamespaceURI);
  if (!xnNode.IsValid()) return false;
  return SyncXML(xnNode, true);
}

bool SLoggingParameters::FromXML(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("SLP::FX");
  return SyncXML(xnNode, false);
}

// There is no binary data beside the XML; the caller's pointer is not written.
int SLoggingParameters::GetExtraBinaryData(void*** /*pppData*/) { return 0; }

// Reading and writing share this code, so element names and their order cannot drift apart between
// ToXML and FromXML.
bool SLoggingParameters::SyncXML(CEasyXMLNode& xnNode, bool bWrite) {
  FUNC_STATE_ENTRY("SLP::SX");
  FUNC_STATE_PARAM(bWrite);
  if (!xnNode.IsValid()) return false;
  // A severity without a name writes nothing; an unknown name reads nothing.
  int iSeverity = m_iLogSeverity;
  if (mu::SyncXMLChildEnum(xnNode, L"vrx:LogSeverity", iSeverity, g_LogSeverityNames, 4, bWrite) &&
      !bWrite)
    m_iLogSeverity = iSeverity;
  mu::SyncXMLChild(xnNode, L"vrx:MaxNumberOfLogMessages", m_iMaxNumberOfLogMessages, bWrite);
  CEasyXMLNode xnViewer = xnNode.SyncChild(L"vrx:LogViewer", mu::g_wszSystemNamespaceURI, bWrite);
  mu::SyncXMLChild(xnViewer, L"vrx:AutoRefresh", m_bAutoRefresh, bWrite);
  // True says only that the node was valid; the results of the single elements are not passed on.
  return true;
}

// ---- Recorder ------------------------------------------------------------------------

CLogRecorder::CLogRecorder() : m_iTotalCount(0), m_iLostCount(0) {}

CLogRecorder::~CLogRecorder() = default;

IBaseLogger::Severity CLogRecorder::GetLowestLoggerServerity() {
  // Read by logging threads while the owner may change it.
  return static_cast<IBaseLogger::Severity>(__atomic_load_n(&m_iLogSeverity, __ATOMIC_RELAXED));
}

void CLogRecorder::SetLowestLogSeverity(IBaseLogger::Severity eSeverity) {
  __atomic_store_n(&m_iLogSeverity, static_cast<int>(eSeverity), __ATOMIC_RELAXED);
}

bool CLogRecorder::FromXML(CEasyXMLNode& xnNode) {
  FUNC_STATE_ENTRY("LR::FX");
  SLoggingParameters params;
  {
    // Starting from the present settings lets a severity that cannot be read keep its value. The
    // XML is read after this scope, without the lock, because a logging thread that meets a held
    // lock drops its message.
    CMutexProtection lock(m_mtxLock);
    params.m_iMaxNumberOfLogMessages = m_iMaxNumberOfLogMessages;
    params.m_bAutoRefresh = m_bAutoRefresh;
  }
  params.m_iLogSeverity = GetLowestLoggerServerity();
  if (!params.SyncXML(xnNode, false)) return false;
  {
    CMutexProtection lock(m_mtxLock);
    // A lower maximum removes nothing here; the next recorded message takes out the surplus.
    m_iMaxNumberOfLogMessages = params.m_iMaxNumberOfLogMessages;
    m_bAutoRefresh = params.m_bAutoRefresh;
  }
  SetLowestLogSeverity(static_cast<IBaseLogger::Severity>(params.m_iLogSeverity));
  return true;
}

void CLogRecorder::LogMessage(IBaseLogger::Severity eSeverity, CEasyXML& xmlMessage) {
  if (eSeverity < GetLowestLoggerServerity()) return;
  LogMessage(xmlMessage);
}

void CLogRecorder::LogMessage(IBaseLogger::Severity eSeverity, const char* szMessage) {
  FUNC_STATE_ENTRY("LR::LM");
  if (eSeverity < GetLowestLoggerServerity()) return;
  char szText[TEXT_MESSAGE_BUFFER];
  // The "%s" format keeps percent signs in the message as plain text. With the terminator, 499
  // bytes of text fit.
  mu::SNPrintF(szText, sizeof(szText), "%s", szMessage ? szMessage : "");
  CEasyXML xmlMessage;
  GetXMLLogMessage(szText, xmlMessage);
  LogMessage(xmlMessage);
}

void CLogRecorder::LogMessageF(IBaseLogger::Severity eSeverity, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  LogMessageV(eSeverity, szFormat, args);
  va_end(args);
}

void CLogRecorder::LogMessageV(IBaseLogger::Severity eSeverity, const char* szFormat, va_list args) {
  FUNC_STATE_ENTRY("LR::LMV");
  if (eSeverity < GetLowestLoggerServerity()) return;
  char szText[TEXT_MESSAGE_BUFFER];
  // After a formatting error the buffer cannot be relied on, so it is emptied; the message is
  // still recorded, with an empty text.
  if (mu::VSNPrintF(szText, sizeof(szText), szFormat, args) < 0) szText[0] = '\0';
  CEasyXML xmlMessage;
  GetXMLLogMessage(szText, xmlMessage);
  LogMessage(xmlMessage);
}

// A null text gives a message with an empty text, not a missing one.
void CLogRecorder::GetXMLLogMessage(const char* szText, CEasyXML& xmlMessage) {
  std::wstring wsText;
  if (szText) mu::ConvertString(szText, static_cast<int>(strlen(szText)), wsText);
  xmlMessage = CXMLLogMessage(wsText.c_str()).m_xmlDocument;
}

void CLogRecorder::Record_Unprotected(CEasyXML& xmlMessage) {
  m_mtxLock.AssertHeld();
  // Zero or a negative maximum means no limit. Otherwise room is made before the new message goes
  // in: with a maximum of 3 and 3 stored, one is removed and the queue is back at 3. The loop also
  // removes several at once after the maximum was lowered.
  const int iMaximum = m_iMaxNumberOfLogMessages;
  while (iMaximum > 0 && static_cast<int>(m_dqMessages.size()) >= iMaximum) m_dqMessages.pop_front();
  m_dqMessages.push_back(SLogMessageRecord{mu::GetCurrentUTCTime(), xmlMessage});
  // Counts removed messages and the lines about losses too, since GetLogMessage derives positions
  // from this total.
  ++m_iTotalCount;
}

void CLogRecorder::LogMessage(CEasyXML& xmlMessage) {
  FUNC_STATE_ENTRY("LR::LMX");
  // Never wait for the viewer or another logging thread.
  if (!m_mtxLock.Lock(0)) {
    // The message itself is gone; only its number survives, until a later call gets the lock and
    // reports it.
    m_iLostCount.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Reading and zeroing in one step means that a loss counted by another thread meanwhile is
  // either in this number or left for the next report, never dropped or counted twice.
  const int iLost = m_iLostCount.exchange(0, std::memory_order_relaxed);
  if (iLost != 0) {
    char szText[80];
    mu::SNPrintF(szText, sizeof(szText), "%d message%s could not be logged", iLost, iLost >= 2 ? "s" : "");
    CEasyXML xmlLost;
    GetXMLLogMessage(szText, xmlLost);
    // Stored ahead of the new message, so the note stands where the gap is. It takes a place in
    // the queue like any other message.
    Record_Unprotected(xmlLost);
  }
  Record_Unprotected(xmlMessage);
  // The lock was taken by hand, so a return added above this line would have to unlock first.
  m_mtxLock.Unlock();
}

void CLogRecorder::CollectTextMessage(CEasyXMLNode& xnElement, std::wstring& wsText, int /*iLevel*/,
                                      const std::wstring& wsLineEnd) {
  FUNC_STATE_ENTRY("LR::CTM");
  // Document order without recursion: messages may carry deep records.
  std::vector<CVariablesSubTree const*> vPending;
  // The vector serves as a stack of nodes still to be written; a message without a tree leaves it
  // empty and adds no text.
  if (xnElement.GetSubTree()) vPending.push_back(xnElement.GetSubTree());
  while (!vPending.empty()) {
    CVariablesSubTree const* pNode = vPending.back();
    vPending.pop_back();

    // An element with a text attribute shows that text, a message element without one shows
    // nothing of its own, and any other element shows its name. Masking works on a copy, so the
    // recorded message stays as it was.
    if (const std::wstring* pText = FindAttribute(pNode, CXMLLogMessage::TEXT_ATTRIBUTE)) {
      std::wstring wsShown = *pText;
      mu::MaskSecretsInText(wsShown);
      wsText += wsShown;
    } else if (!IsNamed(pNode, CXMLLogMessage::MESSAGE_ELEMENT)) {
      wsText += pNode->m_wsName;
    }
    // Parameters go on their element's own line: the text Started with a parameter Port of 80
    // becomes Started Port="80", followed by the line end.
    for (CVariablesSubTree const* pChild : pNode->m_vChildren) {
      if (!pChild || !IsNamed(pChild, CXMLLogMessage::PARAMETER_ELEMENT)) continue;
      const std::wstring* pName = FindAttribute(pChild, CXMLLogMessage::NAME_ATTRIBUTE);
      std::wstring wsName = pName ? *pName : std::wstring();
      wsText += L' ';
      wsText += wsName;
      wsText += L"=\"";
      wsText += ShownParameterValue(wsName, FindAttribute(pChild, CXMLLogMessage::VALUE_ATTRIBUTE));
      wsText += L'"';
    }
    wsText += wsLineEnd;
    // Pushed in reverse, so that the first child is popped first and its whole subtree is written
    // before the second child. Parameters are left out, having been written above.
    for (auto it = pNode->m_vChildren.rbegin(); it != pNode->m_vChildren.rend(); ++it) {
      if (*it && !IsNamed(*it, CXMLLogMessage::PARAMETER_ELEMENT)) vPending.push_back(*it);
    }
  }
}

int CLogRecorder::GetTotalMessageCount() {
  CMutexProtection lock(m_mtxLock);
  return m_iTotalCount;
}

int CLogRecorder::GetNumberOfMessages() {
  CMutexProtection lock(m_mtxLock);
  return static_cast<int>(m_dqMessages.size());
}

bool CLogRecorder::GetLogMessage(int iMessageNumber, int iSecondNumber, unsigned long long& ullTime,
                                 CEasyXML& xmlMessage) {
  FUNC_STATE_ENTRY("LR::GLM");
  CMutexProtection lock(m_mtxLock);
  // Once messages were removed, the numbers count from the first message
  // ever recorded.
  long long llPosition = iMessageNumber;
  // Example: with a maximum of 100, a total of 150 and a second number of 100, message 50 maps to
  // position 0, the oldest kept, and message 149 to position 99. Until the total passes the
  // maximum, the number is the position itself. The sum is made in long long so that it cannot
  // overflow an int.
  if (m_iMaxNumberOfLogMessages > 0 && m_iTotalCount > m_iMaxNumberOfLogMessages)
    llPosition = static_cast<long long>(iMessageNumber) + iSecondNumber - m_iTotalCount;
  // Catches removed messages as well as those not yet recorded; in the example above, message 49
  // gives -1. The caller's time and message are then left unchanged.
  if (llPosition < 0 || llPosition >= static_cast<long long>(m_dqMessages.size())) return false;
  const SLogMessageRecord& record = m_dqMessages[static_cast<size_t>(llPosition)];
  ullTime = record.m_ullTime;
  xmlMessage = record.m_xmlMessage;
  return true;
}

// The total and the lost count are kept; only the stored messages go.
void CLogRecorder::Clear() {
  CMutexProtection lock(m_mtxLock);
  m_dqMessages.clear();
}

std::deque<CLogRecorder::SLogMessageRecord> CLogRecorder::TakeSnapshot() {
  CMutexProtection lock(m_mtxLock);
  return m_dqMessages;
}

bool CLogRecorder::SaveInXMLFile(const wchar_t* wszPath) {
  FUNC_STATE_ENTRY("LR::SIXF");
  FUNC_STATE_PARAM(wszPath);
  // The file is written from a copy, so recording goes on meanwhile.
  std::deque<SLogMessageRecord> dqMessages = TakeSnapshot();
  CEasyXML xmlFile;
  CEasyXMLNode xnRoot = xmlFile.AddRoot(L"vrx:LogMessages", mu::g_wszSystemNamespaceURI);
  for (const SLogMessageRecord& record : dqMessages) {
    CEasyXMLNode xnMessage = record.m_xmlMessage.GetRoot();
    // A record without a valid root is skipped and the rest are still saved.
    if (xnMessage.IsValid()) xnRoot.AppendChild(xnMessage);
  }
  // Has to follow the last append and precede the save, so that one pass covers the messages of
  // the whole file.
  mu::MaskSecretsInXML(xnRoot);
  return xmlFile.SaveToFile(wszPath);
}

bool CLogRecorder::SaveInTextFile(const wchar_t* wszPath, const wchar_t* wszLineEnd) {
  FUNC_STATE_ENTRY("LR::SITF");
  FUNC_STATE_PARAM(wszPath);
  // A null line end is taken as none, which puts everything on one line.
  const std::wstring wsLineEnd = wszLineEnd ? wszLineEnd : L"";
  std::deque<SLogMessageRecord> dqMessages = TakeSnapshot();
  // The UTF-8 byte order mark, by which readers recognise the encoding.
  std::string sContent = "\xEF\xBB\xBF";
  mu::STimeComponents tcPrevious;
  bool bFirst = true;
  for (const SLogMessageRecord& record : dqMessages) {
    mu::STimeComponents tc;
    mu::GetLocalTimeComponents(record.m_ullTime, tc);
    std::wstring wsLine;
    // A date line is written only when the local day changes: messages at 23:59:58 and 00:00:03
    // get one between them. The first message needs its own flag because there is no previous day
    // to compare with.
    if (bFirst || tc.m_iYear != tcPrevious.m_iYear || tc.m_iMonth != tcPrevious.m_iMonth ||
        tc.m_iDay != tcPrevious.m_iDay) {
      wchar_t wszDate[64];
      mu::SWPrintF(wszDate, 64, L"Date (dd/mm/yyyy): %02d/%02d/%04d", tc.m_iDay, tc.m_iMonth, tc.m_iYear);
      wsLine += wszDate;
      wsLine += wsLineEnd;
    }
    bFirst = false;
    tcPrevious = tc;
    wchar_t wszTime[32];
    mu::SWPrintF(wszTime, 32, L"%02d:%02d:%02d ", tc.m_iHour, tc.m_iMinute, tc.m_iSecond);
    wsLine += wszTime;
    CEasyXMLNode xnMessage = record.m_xmlMessage.GetRoot();
    // Adds the line ends itself, one for each element, so only the first line of a nested message
    // carries the time.
    CollectTextMessage(xnMessage, wsLine, 0, wsLineEnd);
    AppendUTF8(wsLine, sContent);
  }
  // The piece points into sContent, which must stay unchanged until the file is written.
  mu::SFilePiece piece = {sContent.data(), static_cast<int>(sContent.size())};
  return mu::ReplaceFileContent(wszPath, &piece, 1);
}

void CLogRecorder::AppendHTMLTable(std::string& sPage, int iMaximumLength) {
  FUNC_STATE_ENTRY("LR::AHT");
  sPage += "<table border='1'><tr><th>Time</th><th>Message</th><th>Parameters</th></tr>";
  // The page may already hold text, so the start of the rows is remembered as an offset into the
  // whole page, as are the row ends below.
  const size_t nRowsStart = sPage.size();
  std::vector<size_t> vRowEnds;
  {
    // Held for the whole loop because the rows are read straight from the queue. Messages that
    // other threads log meanwhile are counted as lost.
    CMutexProtection lock(m_mtxLock);
    vRowEnds.reserve(m_dqMessages.size());
    std::string sTime;
    std::string sCell;
    for (const SLogMessageRecord& record : m_dqMessages) {
      mu::STimeComponents tc;
      mu::GetLocalTimeComponents(record.m_ullTime, tc);
      mu::GetTimeComponentsAsString(tc, sTime);
      sPage += "<tr><td>";
      sPage += sTime;
      sPage += "</td><td>";

      CVariablesSubTree const* pRoot = record.m_xmlMessage.GetRoot().GetSubTree();
      std::wstring wsCell;
      if (pRoot) {
        // Only the root's text and parameters reach the table; nested elements are not shown here,
        // unlike in the text file.
        if (const std::wstring* pText = FindAttribute(pRoot, CXMLLogMessage::TEXT_ATTRIBUTE)) {
          wsCell = *pText;
          mu::MaskSecretsInText(wsCell);
        }
      }
      sCell.clear();
      AppendUTF8(wsCell, sCell);
      // Each cell is escaped on its own before it joins the page, so the table's markup stays
      // intact. Masking comes earlier, on the plain text.
      mu::EscapeXML(sCell);
      sPage += sCell;
      sPage += "</td><td>";

      wsCell.clear();
      if (pRoot) {
        for (CVariablesSubTree const* pChild : pRoot->m_vChildren) {
          if (!pChild || !IsNamed(pChild, CXMLLogMessage::PARAMETER_ELEMENT)) continue;
          const std::wstring* pName = FindAttribute(pChild, CXMLLogMessage::NAME_ATTRIBUTE);
          std::wstring wsName = pName ? *pName : std::wstring();
          wsCell += wsName;
          wsCell += L"=\"";
          wsCell += ShownParameterValue(wsName, FindAttribute(pChild, CXMLLogMessage::VALUE_ATTRIBUTE));
          wsCell += L"\" ";
        }
      }
      sCell.clear();
      AppendUTF8(wsCell, sCell);
      mu::EscapeXML(sCell);
      sPage += sCell;
      sPage += "</td></tr>";
      vRowEnds.push_back(sPage.size());
    }
  }
  sPage += "</table>";

  // Over the limit: drop whole rows from the oldest on, keeping the header
  // row, the newest rows and the end of the table.
  const size_t nMaximum = iMaximumLength > 0 ? static_cast<size_t>(iMaximumLength) : 0;
  // The limit applies to the whole page, including what stood before the table. Nothing is cut
  // when the limit is zero or negative, when the rows start at or beyond it, or when there are no
  // rows.
  if (sPage.size() > nMaximum && nRowsStart < nMaximum && !vRowEnds.empty()) {
    // Example: a page of 1000 bytes with rows from 200 and a limit of 700 must lose everything up
    // to at least 500. With row ends at 350, 480 and 610 the cut goes to 610, which leaves 590
    // bytes.
    const size_t nNeededEnd = sPage.size() + nRowsStart - nMaximum;
    // Used when no row end reaches far enough: then all rows go.
    size_t nCutEnd = vRowEnds.back();
    for (size_t nRowEnd : vRowEnds) {
      if (nRowEnd >= nNeededEnd) {
        nCutEnd = nRowEnd;
        break;
      }
    }
    sPage.erase(nRowsStart, nCutEnd - nRowsStart);
  }
}

// The events history: the bounded list, the daily log files and the texts
// of the "Latest Events" page.
#include "recording/EventsHistory.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "messaging/hub/MonitorHandlers.h"
#include "recording/MediaRecorderConfiguration.h"
#include "records/CaptureDeviceStatus.h"

namespace {

// Control characters that would break or bend a line: C0 and C1 controls,
// DEL, and the line and paragraph separators.
bool IsLineBreaking(wchar_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// The attributes text with plain names (the prefix before a name's colon
// dropped: the line declares no namespace) and every line-breaking
// character as a character reference. Values hold no raw quote: the
// attribute writer escapes them.
void AppendLineAttributes(const std::wstring& wsText, std::wstring& wsOut) {
  // Follows the text with two states: inside a quoted value or not, and where the current name
  // began in wsOut. The input  vrx:Name="a:b" comes out as  Name="a:b": the prefix goes, while the
  // colon in the value stays.
  bool bInValue = false;
  size_t iNameStart = std::wstring::npos;
  for (wchar_t c : wsText) {
    if (c == L'"') {
      bInValue = !bInValue;
    } else if (!bInValue) {
      if (c == L' ') {
        // The space itself is appended further down, so the name begins one position after the
        // present end.
        iNameStart = wsOut.size() + 1;
      } else if (c == L':' && iNameStart != std::wstring::npos && iNameStart <= wsOut.size()) {
        // Cuts the prefix already copied, and the continue drops the colon with it. The bound in
        // the condition keeps erase from throwing.
        wsOut.erase(iNameStart);
        continue;
      } else if (c == L'=') {
        // The name is over; a colon counts again only after the next space outside a value.
        iNameStart = std::wstring::npos;
      }
    }
    if (!IsLineBreaking(c)) {
      wsOut.push_back(c);
      continue;
    }
    wchar_t wsz[16];
    // A tab becomes &#9; and the paragraph separator &#8233;, well within the 16 characters.
    std::swprintf(wsz, sizeof(wsz) / sizeof(wsz[0]), L"&#%u;", static_cast<unsigned>(c));
    wsOut.append(wsz);
  }
}

void LocalTimeText(uint64_t ullTime, mu::STimeComponents& tc, std::string& sText) {
  mu::GetLocalTimeComponents(ullTime, tc);
  mu::GetTimeComponentsAsString(tc, sText);
}

// Both ends of a range belong to it, so a single type is written as a pair of equal numbers.
bool IsInRange(int iType, std::initializer_list<std::pair<int, int>> ranges) {
  for (const auto& r : ranges)
    if (iType >= r.first && iType <= r.second) return true;
  return false;
}

// Serves each of the status record's lists whose elements have m_wsName. The pointer leads into v
// and is good only while v lives unchanged; an index outside the list gives null.
template <class TVector>
const std::wstring* NameAt(const TVector& v, int iIndex) {
  if (iIndex < 0 || static_cast<size_t>(iIndex) >= v.size()) return nullptr;
  return &v[static_cast<size_t>(iIndex)].m_wsName;
}

}  // namespace

CEventsHistory::CEventsHistory() = default;

// Only closes the file. Entries that still wait are not written here, so an owner who wants them
// on disk calls WriteMemoryEntriesToFiles first.
CEventsHistory::~CEventsHistory() {
  CMutexProtection lock(m_mtxFile);
  CloseFile_Unprotected();
}

// ---- Logging -------------------------------------------------------------------------------

int CEventsHistory::LogEvent(const SCaptureDeviceEvent& event, bool bWriteToFile, bool& bNewFileStarted) {
  FUNC_STATE_ENTRY("EH::LE");
  bNewFileStarted = false;
  int iIndex;
  {
    // The list lock is released before the file lock is taken. Where both are held, the file lock
    // comes first and the list lock inside it; the reverse order could deadlock with
    // WriteWaitingEntries_Unprotected.
    CMutexProtection lock(m_mtxList);
    // A full list refuses the new event instead of dropping an old one, and the refused event does
    // not reach the file either.
    if (static_cast<int>(m_vEntries.size()) >= kEntryLimit) return -1;
    const uint64_t ullNow = mu::GetCurrentUTCTime();
    // Only the last entry is compared, so a repeat with another event between is kept.
    if (!m_vEntries.empty() && m_vEntries.back().m_Event == event && m_vEntries.back().m_ullTime == ullNow)
      return -1;
    SEventHistoricalEntry entry;
    entry.m_iSequenceNumber = ++m_iLastSequenceNumber;
    entry.m_ullTime = ullNow;
    entry.m_Event = event;
    m_vEntries.push_back(std::move(entry));
    iIndex = static_cast<int>(m_vEntries.size()) - 1;
  }
  if (!bWriteToFile) return iIndex;
  // Entries that still wait go first, so the file keeps the list's order.
  CMutexProtection lockFile(m_mtxFile);
  const int iRemoved = WriteWaitingEntries_Unprotected(bNewFileStarted, false);
  // A new file may have removed entries from the front: index 7 with 5 removed is now 2. The entry
  // may even be among the removed ones, as others can be added before the file lock is taken; the
  // answer is then 0.
  return iIndex >= iRemoved ? iIndex - iRemoved : 0;
}

// The list is emptied afterwards even when a write failed, unlike after LogEvent, which keeps
// entries for the page.
void CEventsHistory::WriteMemoryEntriesToFiles() {
  FUNC_STATE_ENTRY("EH::WMETF");
  CMutexProtection lockFile(m_mtxFile);
  bool bNewFileStarted = false;
  (void)WriteWaitingEntries_Unprotected(bNewFileStarted, true);
}

int CEventsHistory::WriteWaitingEntries_Unprotected(bool& bNewFileStarted, bool bEmptyAtEnd) {
  // The caller's file lock makes this the only writer, so m_iEntriesInFile, the number of entries
  // at the front already dealt with, has one owner. The list lock is taken for short steps only,
  // so events can be added during a disk write. The result counts entries removed because a new
  // file began, not those of the final emptying.
  m_mtxFile.AssertHeld();
  int iRemoved = 0;
  // Emptied in the same hold of the list lock that found the end, so an
  // entry added meanwhile is never dropped unwritten.
  for (;;) {
    SEventHistoricalEntry entry;
    {
      CMutexProtection lock(m_mtxList);
      if (m_iEntriesInFile >= static_cast<int>(m_vEntries.size())) {
        if (bEmptyAtEnd) EmptyList_Unprotected();
        break;
      }
      // Copied, because the vector may grow and move its elements once the lock is free.
      entry = m_vEntries[static_cast<size_t>(m_iEntriesInFile)];
      ++m_iEntriesInFile;
    }
    // An entry from before the clock was set has no dated file: it stays
    // on the page but is not written, and holds back none after it.
    mu::STimeComponents tcEntry;
    mu::GetLocalTimeComponents(entry.m_ullTime, tcEntry);
    if (!mu::IsCurrentTimeSane(tcEntry)) continue;
    bool bNewFile = false;
    const bool bWritten = WriteLogEntryToFile_Unprotected(entry, bNewFile);
    // Held to the end of this round, so the count and the list change together.
    CMutexProtection lock(m_mtxList);
    if (!bWritten) {
      // Not in the file; with the list emptied it goes with the others.
      --m_iEntriesInFile;
      if (bEmptyAtEnd) EmptyList_Unprotected();
      // The entry was counted back, so it is again the first to wait and the next call tries it
      // once more.
      break;
    }
    if (!bNewFile) continue;
    // A new file starts the list again with the entry that opened it.
    bNewFileStarted = true;
    // The entry just written is already counted, hence the minus one. With 10 entries and a count
    // of 4, three are erased, the one that opened the file moves to index 0 and seven remain.
    const int iBefore = m_iEntriesInFile - 1;
    m_vEntries.erase(m_vEntries.begin(), m_vEntries.begin() + iBefore);
    iRemoved += iBefore;
    m_iEntriesInFile = 1;
    int iNumber = 0;
    // Numbers start at 1 with each new file; after seven remaining entries the next event gets 8.
    for (SEventHistoricalEntry& e : m_vEntries) e.m_iSequenceNumber = ++iNumber;
    m_iLastSequenceNumber = iNumber;
  }
  return iRemoved;
}

// m_iLastSequenceNumber is left alone, so numbering goes on across an emptied list until a new
// file restarts it.
void CEventsHistory::EmptyList_Unprotected() {
  m_mtxList.AssertHeld();
  m_vEntries.clear();
  m_iEntriesInFile = 0;
}

// ---- The file ------------------------------------------------------------------------------

bool CEventsHistory::WriteLogEntryToFile_Unprotected(const SEventHistoricalEntry& entry, bool& bNewFileStarted) {
  FUNC_STATE_ENTRY("EH::WLETF");
  m_mtxFile.AssertHeld();
  // A failed folder or open is remembered, so events do not each repeat it;
  // HandleConfigurationChange clears the mark.
  if (m_bOpenFailed) return false;
  mu::STimeComponents tc;
  std::string sTime;
  LocalTimeText(entry.m_ullTime, tc, sTime);
  const bool bSameDay = m_tcLogDate.m_iYear == tc.m_iYear && m_tcLogDate.m_iMonth == tc.m_iMonth &&
                        m_tcLogDate.m_iDay == tc.m_iDay;
  // Without daily files the open file takes entries of any date. With them, an entry of 4 May
  // arriving while the file of 3 May is open leads to the steps below.
  if (m_fdFile >= 0 && (!m_bDailyFiles || bSameDay)) {
    m_tcLogDate = tc;
    return WriteLogEntryToFile(entry, sTime, m_fdFile);
  }
  // Must be set before opening, which takes folder and file name from this date.
  m_tcLogDate = tc;
  CloseFile_Unprotected();
  if (!OpenEventsLogFile_Unprotected()) return false;
  // Also set when the day's file existed and was merely opened again, as after CloseFiles, so the
  // list restarts then too.
  bNewFileStarted = true;
  return WriteLogEntryToFile(entry, sTime, m_fdFile);
}

bool CEventsHistory::OpenEventsLogFile_Unprotected() {
  FUNC_STATE_ENTRY("EH::OELF");
  m_mtxFile.AssertHeld();
  // A clock never set: try again at the next write.
  if (!mu::IsCurrentTimeSane(m_tcLogDate)) return false;
  std::wstring wsRelative, wsFolder;
  if (!m_pConfiguration ||
      !m_pConfiguration->CreateDirectoryForNewFile(FTC_RECORDING, m_tcLogDate, m_iDeviceID, wsRelative, wsFolder)) {
    m_bOpenFailed = true;
    return false;
  }
  // Kept even if the open below fails, and from then on GetFolder answers with it.
  m_wsFolder = wsFolder;
  std::wstring wsPath = wsFolder + L"/";
  AppendFileNameForTime(m_tcLogDate, m_iDeviceID, wsPath);
  const std::string sPath = mu::WideStringToNarrow(wsPath);
  // An existing file is continued, not cut. O_CLOEXEC keeps the descriptor out of programs the
  // process starts.
  m_fdFile = open(sPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (m_fdFile < 0) {
    // Saved first, because the logging call may change errno.
    const int iError = errno;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Failed to open the events log %s: %d",
                    sPath.c_str(), iError);
  }
  m_bOpenFailed = m_fdFile < 0;
  return m_fdFile >= 0;
}

// Before a first folder was made, the answer is the configured root under the unit root. An empty
// root stays empty, so that it is not turned into the unit root itself.
std::wstring CEventsHistory::GetFolder() {
  CMutexProtection lock(m_mtxFile);
  if (!m_wsFolder.empty() || !m_pConfiguration) return m_wsFolder;
  const std::wstring wsRoot = m_pConfiguration->GetRootDir(FTC_RECORDING);
  return wsRoot.empty() ? wsRoot : mu::UnitPath(wsRoot);
}

// The descriptor is reset to -1, so a repeated call does nothing and the next write opens anew.
void CEventsHistory::CloseFile_Unprotected() {
  m_mtxFile.AssertHeld();
  if (m_fdFile >= 0) close(m_fdFile);
  m_fdFile = -1;
}

// Does not stop logging: the next entry to be written opens its file again.
void CEventsHistory::CloseFiles() {
  FUNC_STATE_ENTRY("EH::CF");
  CMutexProtection lock(m_mtxFile);
  CloseFile_Unprotected();
}

// With the file closed, the next write asks the configuration for its folder again, and an earlier
// failure no longer blocks it.
void CEventsHistory::HandleConfigurationChange() {
  FUNC_STATE_ENTRY("EH::HCC");
  CMutexProtection lock(m_mtxFile);
  CloseFile_Unprotected();
  m_bOpenFailed = false;
}

// Appends to wsPath, which must already end in a slash. With no device, 4 May 2024 gives
// EventsLog_2024_05_04.txt; device 7 gives DeviceEvents_7.txt, which has no date and so is the
// same for every day.
void CEventsHistory::AppendFileNameForTime(const mu::STimeComponents& tc, int iDeviceID, std::wstring& wsPath) {
  wchar_t wszName[64];
  if (iDeviceID <= 0)
    std::swprintf(wszName, sizeof(wszName) / sizeof(wszName[0]), L"EventsLog_%04d_%02d_%02d.txt", tc.m_iYear,
                  tc.m_iMonth, tc.m_iDay);
  else
    std::swprintf(wszName, sizeof(wszName) / sizeof(wszName[0]), L"DeviceEvents_%d.txt", iDeviceID);
  wsPath += wszName;
}

// Name first, number in brackets: "3" with the name Door becomes "Door (3)".
void CEventsHistory::AddNameToIndex(std::wstring& wsText, const std::wstring& wsName) {
  wsText = wsName + L" (" + wsText + L")";
}

// The text is asked of a copy of the event, so the entry stays as it is. False means the event
// gave no text, and sLine is then unchanged.
bool CEventsHistory::FormatLogLine(const SEventHistoricalEntry& entry, const std::string& sTime, std::string& sLine) {
  std::wstring wsAttributes;
  SCaptureDeviceEvent event = entry.m_Event;
  if (!event.ToAttributesText(wsAttributes)) return false;
  std::wstring wsLine;
  wsLine.reserve(wsAttributes.size() + 2);
  wsLine.push_back(L' ');
  AppendLineAttributes(wsAttributes, wsLine);
  // This is the only raw line break, since AppendLineAttributes has replaced those in the values;
  // one event is one line.
  sLine = sTime + mu::WideStringToNarrow(wsLine) + "\r\n";
  return true;
}

bool CEventsHistory::WriteLogEntryToFile(const SEventHistoricalEntry& entry, const std::string& sTime, int fdFile) {
  if (fdFile < 0) return false;
  std::string sLine;
  if (!FormatLogLine(entry, sTime, sLine)) return false;
  // One write per line: with O_APPEND no other writer lands inside it.
  ssize_t iWritten;
  do {
    // A signal that arrives before anything was written gives EINTR, and the whole line can be
    // sent again.
    iWritten = write(fdFile, sLine.data(), sLine.size());
  } while (iWritten < 0 && errno == EINTR);
  // A line written only in part counts as a failure.
  return iWritten == static_cast<ssize_t>(sLine.size());
}

// ---- The page ------------------------------------------------------------------------------

int CEventsHistory::GetNumberOfEntries() {
  CMutexProtection lock(m_mtxList);
  return static_cast<int>(m_vEntries.size());
}

// iIndex is the position in the list from 0, not the sequence number, and it shifts when a new
// file trims the list. The outputs are untouched when it is out of range.
bool CEventsHistory::GetEventEntry(int iIndex, int& iSequenceNumber, std::wstring& wsTime, std::wstring& wsType,
                                   std::wstring& wsDevice, std::wstring& wsIndex, std::wstring& wsValue,
                                   std::wstring& wsComment) {
  FUNC_STATE_ENTRY("EH::GEE");
  SEventHistoricalEntry entry;
  {
    CMutexProtection lock(m_mtxList);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_vEntries.size()) return false;
    entry = m_vEntries[static_cast<size_t>(iIndex)];
  }
  // The hub is asked for names with the list free: it may log events itself.
  const SCaptureDeviceEvent& event = entry.m_Event;
  const int iType = static_cast<int>(event.m_eType);
  iSequenceNumber = entry.m_iSequenceNumber;
  mu::STimeComponents tc;
  mu::GetLocalTimeComponents(entry.m_ullTime, tc);
  mu::GetTimeComponentsAsString(tc, wsTime);
  const wchar_t* wszType = event.GetEventTypeText();
  wsType = wszType ? wszType : L"Unknown";

  CCaptureDeviceStatus status;
  const bool bStatus = m_pDeviceInformation && m_pDeviceInformation->GetLastDeviceStatus(event.m_iDeviceID, status);
  // A device without a status or a name is shown by its number.
  wsDevice = bStatus && !status.m_wsName.empty() ? status.m_wsName : std::to_wstring(event.m_iDeviceID);

  // Stored indices start at 0, the page counts from 1.
  wsIndex = std::to_wstring(event.m_iIndex + 1);
  if (bStatus) {
    const std::wstring* pName = nullptr;
    // Declared out here because pName may point to it after its branch has ended.
    std::wstring wsZone;
    // The type decides which list the index refers to: type 3 looks among the audio channels, type
    // 65 among the video channels. All this needs the status; without it the plain number stays.
    if (IsInRange(iType, {{2, 7}, {9, 9}, {11, 11}})) {
      pName = NameAt(status.m_vAudioChannels, event.m_iIndex);
    } else if (IsInRange(iType, {{10, 10}, {65, 71}, {74, 78}})) {
      pName = NameAt(status.m_vVideoChannels, event.m_iIndex);
    } else if (IsInRange(iType, {{12, 19}})) {
      pName = NameAt(status.m_vAudioOutChannels, event.m_iIndex);
    } else if (IsInRange(iType, {{34, 35}})) {
      pName = NameAt(status.m_vInputPorts, event.m_iIndex);
    } else if (IsInRange(iType, {{51, 54}})) {
      pName = NameAt(status.m_vSerialPorts, event.m_iIndex);
    } else if (IsInRange(iType, {{79, 80}})) {
      pName = NameAt(status.m_vOutputPorts, event.m_iIndex);
    } else if (IsInRange(iType, {{82, 83}})) {
      if (m_pDeviceInformation &&
          m_pDeviceInformation->GetLastDeviceZoneName(event.m_iDeviceID, event.m_iIndex, wsZone))
        pName = &wsZone;
    } else if (IsInRange(iType, {{41, 46}})) {
      // These types show the event's own name in place of a number.
      wsIndex = event.m_wsName;
    } else if (!IsInRange(iType, {{8, 8}, {38, 38}, {47, 47}, {64, 64}, {72, 73}, {81, 81}}) &&
               IsInRange(iType, {{1, 84}})) {
      // Types up to 84 that no branch above took and that are not in the exception list show no
      // index: 20 is cleared, 38 keeps its number, and so does anything above 84.
      wsIndex.clear();
    }
    // Index 0 of a channel named Mic reads "Mic (1)"; an index beyond the list or an empty name
    // leaves the number alone.
    if (pName && !pName->empty()) AddNameToIndex(wsIndex, *pName);
  }

  // This chain is separate from the one for the index, so a type can appear in both: 74 names a
  // video channel above and shows Yes or No here. The first match wins.
  if (IsInRange(iType, {{1, 1}, {32, 33}, {49, 49}, {56, 62}, {74, 74}})) {
    wsValue = event.m_iValue ? L"Yes" : L"No";
  } else if (IsInRange(iType, {{3, 3}, {13, 13}, {48, 48}, {51, 51}, {65, 65}, {75, 75}})) {
    wsValue = event.m_iValue ? L"Enable" : L"Disable";
  } else if (IsInRange(iType, {{5, 5}, {15, 15}, {52, 52}, {67, 67}})) {
    wsValue = event.m_iValue ? L"Open" : L"Close";
  } else if (IsInRange(iType, {{4, 4}, {14, 14}, {23, 24}, {28, 30}, {34, 34}, {47, 47}, {50, 50}, {53, 53},
                               {66, 66}, {72, 72}, {79, 79}, {84, 84}})) {
    wsValue = event.m_wsName;
  } else if (iType == 10) {
    // Here the value is itself an index of an audio channel, while the event's index named a video
    // channel. It is counted from 1 and named in the same way.
    wsValue = std::to_wstring(event.m_iValue + 1);
    const std::wstring* pName = bStatus ? NameAt(status.m_vAudioChannels, event.m_iValue) : nullptr;
    if (pName && !pName->empty()) AddNameToIndex(wsValue, *pName);
  } else if (iType == 20 || iType == 22) {
    wchar_t wsz[64];
    // The value is a fraction: 0.256 is shown as 25.6%.
    std::swprintf(wsz, sizeof(wsz) / sizeof(wsz[0]), L"%.1f%%", event.m_dValue * 100);
    wsValue = wsz;
  } else if (IsInRange(iType, {{6, 6}, {11, 11}, {16, 16}, {19, 19}, {21, 21}, {25, 27}, {31, 31}, {36, 39},
                               {42, 42}, {44, 44}, {64, 64}, {68, 68}, {76, 76}, {82, 83}})) {
    // These types have no value to show; clearing removes what the caller's string held before.
    wsValue.clear();
  } else {
    // Types named in no branch, new ones included, show the bare number.
    wsValue = std::to_wstring(event.m_iValue);
  }
  wsComment = event.m_wsComment;
  return true;
}

// The events history: the device events that reach the hub, timestamped,
// kept in a bounded list (the "Latest Events" page) and written one line
// each to the daily events log of the recordings area.
//
// A line is the local time "YYYY/MM/DD hh:mm:ss", a space, the event's
// attributes text and CR LF, in UTF-8. Every control character of the
// attributes text (CR, LF, tabs, C1 controls, line and paragraph
// separators) is written as a character reference, so nothing a peer puts
// in a name or a comment can start a line of its own.
//
// Two locks. The list lock guards the entries and their counters and is
// never held while a line is written or while the device information (the
// hub) is asked for names. The file lock guards the open file, its date and
// the open-failed flag, and is held by one writer at a time for its whole
// run: entries go to the file in list order, each once, also when an
// immediate write finds earlier entries still waiting. Order: file lock,
// then list lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/TimeComponents.h"
#include "messaging/hub/HubServices.h"
#include "recording/HistoryFileSettings.h"
#include "records/CaptureDeviceEvent.h"

class CMediaRecorderConfiguration;
class IHasLastDeviceStatus;

struct SEventHistoricalEntry {
  int m_iSequenceNumber = 0;  // 1-based in the list
  uint64_t m_ullTime = 0;     // seconds since 1970 UTC at which it was logged
  SCaptureDeviceEvent m_Event;
};

using CEventsHistoryContainer = std::vector<SEventHistoricalEntry>;

// Made through AutoDeleteThreadObjectImpl (core/Sticky.h).
class CEventsHistory : public IRecordingHistory, public CHistoryFileSettings {
 public:
  static constexpr int kEntryLimit = 256;

  CEventsHistory();
  ~CEventsHistory() override;
  CEventsHistory(const CEventsHistory&) = delete;
  CEventsHistory& operator=(const CEventsHistory&) = delete;

  // Set right after construction, before the history is shared.
  void SetDeviceInformation(IHasLastDeviceStatus* pInformation) { m_pDeviceInformation = pInformation; }
  // The recorder configuration and daily files: CHistoryFileSettings.
  void SetDeviceID(int iDeviceID) override EXCLUDES(m_mtxFile) { SetFileDeviceID(iDeviceID); }

  // Keeps the event and, with bWriteToFile, writes it (after any entries
  // still waiting). The entry's list index, or -1 when the list is full
  // or the event repeats the last one within the same second.
  int LogEvent(const SCaptureDeviceEvent& event, bool bWriteToFile, bool& bNewFileStarted)
      EXCLUDES(m_mtxList, m_mtxFile);
  // Writes the waiting entries, then empties the list.
  void WriteMemoryEntriesToFiles() override EXCLUDES(m_mtxList, m_mtxFile);
  void CloseFiles() override EXCLUDES(m_mtxFile);
  // Closes the file and clears the open failure: the next write opens the
  // file where the configuration now says.
  void HandleConfigurationChange() override EXCLUDES(m_mtxFile);
  void LogEvent(const SCaptureDeviceEvent& event, bool bWriteNow) override {
    bool bNewFile = false;
    (void)LogEvent(event, bWriteNow, bNewFile);
  }

  // The folder of the file last opened; before one, the recordings root
  // (mapped onto the unit root) the dated folders go under; empty without
  // a configuration or a root.
  std::wstring GetFolder() override EXCLUDES(m_mtxFile);

  int GetNumberOfEntries() EXCLUDES(m_mtxList);
  // The entry as the page shows it; false for an index out of range.
  bool GetEventEntry(int iIndex, int& iSequenceNumber, std::wstring& wsTime, std::wstring& wsType,
                     std::wstring& wsDevice, std::wstring& wsIndex, std::wstring& wsValue, std::wstring& wsComment)
      EXCLUDES(m_mtxList);
  // The same for the administration's latest events page.
  int GetKeptEventsCount() override { return GetNumberOfEntries(); }
  bool GetKeptEvent(int iIndex, int& iSequenceNumber, std::wstring& wsTime, std::wstring& wsType,
                    std::wstring& wsDevice, std::wstring& wsIndex, std::wstring& wsValue,
                    std::wstring& wsComment) override {
    return GetEventEntry(iIndex, iSequenceNumber, wsTime, wsType, wsDevice, wsIndex, wsValue, wsComment);
  }

  // "EventsLog_YYYY_MM_DD.txt" for the common history (ID 0 or below),
  // "DeviceEvents_<ID>.txt" for a device's own, appended to wsPath.
  static void AppendFileNameForTime(const mu::STimeComponents& tc, int iDeviceID, std::wstring& wsPath);
  // wsText becomes "name (text)".
  static void AddNameToIndex(std::wstring& wsText, const std::wstring& wsName);
  // The whole line of the entry, CR LF included; false when the event has
  // no attributes text.
  static bool FormatLogLine(const SEventHistoricalEntry& entry, const std::string& sTime, std::string& sLine);
  // One write of the line to an open descriptor; false when it is closed or
  // not every byte went.
  static bool WriteLogEntryToFile(const SEventHistoricalEntry& entry, const std::string& sTime, int fdFile);

 private:
  // Writes the entries from the first one not yet in the file, in order,
  // until none is left or one fails; then, with bEmptyAtEnd, empties the
  // list. The number of entries removed from the head because a new file
  // started.
  int WriteWaitingEntries_Unprotected(bool& bNewFileStarted, bool bEmptyAtEnd) REQUIRES(m_mtxFile)
      EXCLUDES(m_mtxList);
  void EmptyList_Unprotected() REQUIRES(m_mtxList);
  bool WriteLogEntryToFile_Unprotected(const SEventHistoricalEntry& entry, bool& bNewFileStarted)
      REQUIRES(m_mtxFile);
  bool OpenEventsLogFile_Unprotected() REQUIRES(m_mtxFile);
  void CloseFile_Unprotected() REQUIRES(m_mtxFile);

  CMutualExclusion m_mtxList;  // the entries and the counters
  CEventsHistoryContainer m_vEntries GUARDED_BY(m_mtxList);
  int m_iLastSequenceNumber GUARDED_BY(m_mtxList) = 0;
  int m_iEntriesInFile GUARDED_BY(m_mtxList) = 0;
  IHasLastDeviceStatus* m_pDeviceInformation = nullptr;
  mu::STimeComponents m_tcLogDate GUARDED_BY(m_mtxFile);
  int m_fdFile GUARDED_BY(m_mtxFile) = -1;
  std::wstring m_wsFolder GUARDED_BY(m_mtxFile);
  bool m_bOpenFailed GUARDED_BY(m_mtxFile) = false;
};

// The locations history: the fixes of this unit and of the devices it
// relays, one text line each, in a daily file of the dated recordings
// folder ("LocationsLog_YYYY_MM_DD.txt", or "DeviceLocations_<id>.txt" in
// a device's folder), so that a recording's folder holds its track.
//
// A line is the local time "YYYY/MM/DD hh:mm:ss", a space, then
// "vrx:DeviceID=%d vrx:Latitude=%3.6f vrx:Longitude=%3.6f", an optional
// " vrx:Height=%g" and an optional global date and time, ended by CR LF.
//
// Writing and reading are separate uses of the class. A writing history
// (the hub's) takes two locks: the list lock guards the in-memory entries
// and the counters and is never held while a line is written; the file lock
// guards the open file, its date and the open-failed flag. Order: file
// lock, then list lock. A reading history (one of the playback location
// finder's) is used by one thread and takes no lock: FindByTime keeps its
// search caches in the object.
//
// Files are opened below their recordings root one name at a time without
// following links (core/RootedDirectory.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/FileAccess.h"
#include "core/Locks.h"
#include "core/PredictedAllocator.h"
#include "core/TimeComponents.h"
#include "messaging/hub/HubServices.h"
#include "recording/HistoryFileSettings.h"
#include "records/DeviceIDsSet.h"
#include "records/LocationPacket.h"

class CMediaRecorderConfiguration;
class CRootedDirectory;

struct SLocationHistoricalEntry {
  int m_iSequenceNumber = 0;  // from 1 within one history object
  uint64_t m_ullTime = 0;     // seconds since 1970 UTC: when logged, or the line's time
  SLocationPacket m_Location;
};

// The in-memory list; its first 10 entries live inside the container.
class CLocationsHistoryContainer
    : public std::vector<SLocationHistoricalEntry, PredictedAllocator<SLocationHistoricalEntry, 10>> {
 public:
  CLocationsHistoryContainer() { reserve(10); }
  CLocationsHistoryContainer(const CLocationsHistoryContainer&) = delete;
  CLocationsHistoryContainer& operator=(const CLocationsHistoryContainer&) = delete;
  // Adds every entry's device to the set; the set's size.
  int GetDevices(CDeviceIDsSet& setDevices) const;
};

// FindByTime's answers.
enum ELocationSearchResult : int {
  LSR_NO_ANSWER = 1,     // this file holds no answer
  LSR_SAME_ENTRY = 2,    // the entry given out last time still holds
  LSR_NEW_ENTRY = 3,     // another entry than last time
};

// Made through AutoDeleteThreadObjectImpl (core/Sticky.h).
class CLocationsHistory : public IRecordingHistory, public CHistoryFileSettings {
 public:
  static constexpr int kMemoryLimit = 256;
  static constexpr size_t kSearchLineLimit = 512;   // characters, CR LF not counted
  static constexpr size_t kWholeFileLineLimit = 1000;
  static constexpr uint64_t kNearSeconds = 60;      // sequential reading within this of the time

  CLocationsHistory();
  ~CLocationsHistory() override;
  CLocationsHistory(const CLocationsHistory&) = delete;
  CLocationsHistory& operator=(const CLocationsHistory&) = delete;

  // Set right after construction, before the history is shared.
  // The recorder configuration and daily files: CHistoryFileSettings.
  void SetDeviceID(int iDeviceID) override EXCLUDES(m_mtxFile) { SetFileDeviceID(iDeviceID); }

  // ---- Writing (the hub's histories) ----
  // Records one fix: with bWriteNow and no memory mode only in the file,
  // else in memory (and with bWriteNow also in the file). The number of
  // entries in memory afterwards, -1 when the fix was dropped (list full).
  int LogLocation(const SLocationPacket& location, bool bWriteNow) override EXCLUDES(m_mtxList, m_mtxFile);
  // Writes the in-memory entries in order, stopping at the first that
  // cannot be written; with bRemoveWritten the counted entries leave memory
  // whether written or not. The number of entries counted.
  int WriteMemoryLocationsToFiles(bool bRemoveWritten) EXCLUDES(m_mtxList, m_mtxFile);
  void WriteMemoryEntriesToFiles() override { (void)WriteMemoryLocationsToFiles(true); }
  // Writes one entry to the file of its date (bSwitched: another file was
  // opened for it); false when not every byte went or no file could be had.
  bool WriteLocationEntryToFile(const SLocationHistoricalEntry& entry, bool& bSwitched) EXCLUDES(m_mtxFile);
  void FlushFiles() EXCLUDES(m_mtxFile);
  void CloseFiles() override EXCLUDES(m_mtxFile);
  void Close() { CloseFiles(); }
  // Closes the file and clears the open failure: the next fix opens the
  // file where the configuration now says.
  void HandleConfigurationChange() override EXCLUDES(m_mtxFile);
  // Events go to the events history.
  void LogEvent(const SCaptureDeviceEvent&, bool) override {}
  // Writes the in-memory entries of the devices to a new file at wsPath
  // (made, with its folders, at the first such entry); the lines written.
  int ExportSpecificDeviceLocations(const std::wstring& wsPath, const CDeviceIDsSet& setDevices)
      EXCLUDES(m_mtxList);
  int GetDevices(CDeviceIDsSet& setDevices) EXCLUDES(m_mtxList);
  int GetNumberOfEntries() EXCLUDES(m_mtxList);
  // A copy of the entry at the index; false out of range.
  bool GetEntry(int iIndex, SLocationHistoricalEntry& entry) EXCLUDES(m_mtxList);

  // ---- Reading ----
  // Opens the file read-only, sets memory mode and reads all its lines in.
  bool ReadLocationsLogFile(const CRootedDirectory& directory, const std::wstring& wsName)
      EXCLUDES(m_mtxFile, m_mtxList);
  // Opens the file read-only for FindByTime (memory mode off).
  bool OpenLocationsLogFileForReading(const CRootedDirectory& directory, const std::wstring& wsName)
      EXCLUDES(m_mtxFile);
  // The newest entry of the device whose time is not after ullTime, in the
  // file opened for reading (lines in time order), read by halving and
  // from the search caches. At most file size / 20 lines are read.
  ELocationSearchResult FindByTime(int iDeviceID, uint64_t ullTime, SLocationHistoricalEntry& entry)
      EXCLUDES(m_mtxFile);
  // Lines read by the last FindByTime (for the bound's check).
  uint64_t GetLastSearchLines() const { return m_ullSearchLines; }

  // ---- Text forms ----
  // "YYYY_MM_DD" common log for device 0 or below, the device's own file else.
  static void AppendFileNameForTime(const mu::STimeComponents& tc, int iDeviceID, std::wstring& wsPath);
  // The whole line, CR LF included.
  static std::string FormatLogLine(const SLocationHistoricalEntry& entry);
  static std::string LocationPacketToString(const SLocationPacket& location);
  // The text after the line's time; false without device, latitude or
  // longitude.
  static bool LocationPacketFromString(const char* szText, SLocationPacket& location);
  // A line without its CR LF; false when it is not an entry.
  static bool ParseLogEntryFromTextLine(const std::string& sLine, SLocationHistoricalEntry& entry);

 private:
  class CLineReader;
  struct SSearchEntry {
    bool m_bValid = false;
    uint64_t m_ullStart = 0;  // file offset of the line
    uint64_t m_ullEnd = 0;    // offset after its CR LF
    SLocationHistoricalEntry m_Entry;
  };

  bool OpenLocationsLogFile_Unprotected() REQUIRES(m_mtxFile);
  bool WriteLine_Unprotected(const SLocationHistoricalEntry& entry) REQUIRES(m_mtxFile);
  // Appends every good line of the file (the memory limit aside); the count.
  int AddEntriesFromFile(const CRootedDirectory& directory, const std::wstring& wsName) EXCLUDES(m_mtxList);
  void ResetSearch();

  CMutualExclusion m_mtxList;
  CLocationsHistoryContainer m_vEntries GUARDED_BY(m_mtxList);
  int m_iLastSequenceNumber GUARDED_BY(m_mtxList) = 0;
  bool m_bMemoryMode GUARDED_BY(m_mtxList) = false;
  int m_iMemoryLimit = kMemoryLimit;
  mu::STimeComponents m_tcFileDate GUARDED_BY(m_mtxFile);
  CFileAccess m_File GUARDED_BY(m_mtxFile);
  std::wstring m_wsFilePath GUARDED_BY(m_mtxFile);
  bool m_bOpenFailed GUARDED_BY(m_mtxFile) = false;

  // The search state of a reading history (FindByTime holds the file lock).
  std::unique_ptr<CLineReader> m_pReader;
  SSearchEntry m_First, m_Last, m_Next;
  int m_iSearchDevice = 0;
  uint64_t m_ullGivenStart = UINT64_MAX;  // the line given out last
  uint64_t m_ullCovered = 0;   // read on without a gap from m_Last up to here
  uint64_t m_ullReadTime = 0;  // the time of the line before the reader
  bool m_bReadTimeValid = false;
  uint64_t m_ullSearchLines = 0;
};

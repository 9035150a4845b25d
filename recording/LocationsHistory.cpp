// The locations history: daily log files of location fixes, their text
// lines, and the search of a log file by time.
#include "recording/LocationsHistory.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/PreciseTimer.h"
#include "core/RootedDirectory.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "recording/MediaRecorderConfiguration.h"

// ---- The line reader ------------------------------------------------------------------------

// Lines ending CR LF from a file, with their offsets, through one bounded
// buffer; a jump drops what is buffered.
class CLocationsHistory::CLineReader {
 public:
  // LR_END also covers a failed read, since Refill treats zero and negative results of Read alike.
  enum EResult { LR_LINE, LR_END, LR_BAD };

  explicit CLineReader(CFileAccess& file) : m_File(file) {}

  // Clears m_bEnd as well, so a reader that has met the end of the file works again after a jump.
  // The buffer is emptied even when SetPosition fails, so a caller has to stop on false.
  bool Seek(uint64_t ullPosition) {
    m_ullBase = ullPosition;
    m_nBegin = m_nEnd = 0;
    m_bEnd = false;
    return m_File.SetPosition(ullPosition);
  }
  // The offset of the next character to hand out. The file's own position is usually further on,
  // by what is still buffered, so line offsets have to come from here.
  uint64_t GetPosition() const { return m_ullBase + m_nBegin; }

  // The next line without its CR LF. LR_END at the end of the file (a last
  // line without its CR LF is not handed out); LR_BAD for a line longer
  // than nLimit characters or a bare LF.
  EResult ReadLine(size_t nLimit, std::string& sLine) {
    for (;;) {
      const char* pBegin = m_aBuffer + m_nBegin;
      const size_t nHave = m_nEnd - m_nBegin;
      const void* pLF = std::memchr(pBegin, '\n', nHave);
      if (pLF) {
        const size_t nLength = static_cast<size_t>(static_cast<const char*>(pLF) - pBegin);
        // nLength still counts the CR: for "ab" CR LF it is 3 and the line has 2 characters. A
        // bare CR LF is a valid empty line. On LR_BAD m_nBegin stays where it was, so another call
        // meets the same line until a Seek.
        if (nLength == 0 || pBegin[nLength - 1] != '\r' || nLength - 1 > nLimit) return LR_BAD;
        sLine.assign(pBegin, nLength - 1);
        m_nBegin += nLength + 1;
        return LR_LINE;
      }
      // Without an LF in sight, nLimit characters and a CR may still become a good line, one more
      // cannot. With a limit of 512, 513 buffered characters are read on and 514 are refused.
      if (nHave > nLimit + 1) return LR_BAD;
      if (m_bEnd || !Refill()) return LR_END;
    }
  }

 private:
  // Moves the unread rest to the front so that a line cut by the end of the buffer becomes one
  // piece, then reads behind it. m_ullBase grows by what m_nBegin loses, which leaves GetPosition
  // unchanged.
  bool Refill() {
    if (m_nBegin > 0) {
      std::memmove(m_aBuffer, m_aBuffer + m_nBegin, m_nEnd - m_nBegin);
      m_ullBase += m_nBegin;
      m_nEnd -= m_nBegin;
      m_nBegin = 0;
    }
    // Full with no LF in it. The limits passed in this file, 512 and 1000, make ReadLine answer
    // LR_BAD before that; a limit near the buffer's size would turn an overlong line into LR_END.
    if (m_nEnd == sizeof(m_aBuffer)) return false;
    const int iRead = m_File.Read(m_aBuffer + m_nEnd, static_cast<int>(sizeof(m_aBuffer) - m_nEnd));
    if (iRead <= 0) {
      m_bEnd = true;
      return false;
    }
    m_nEnd += static_cast<size_t>(iRead);
    return true;
  }

  // Not owned: whoever closes the file drops the reader first.
  CFileAccess& m_File;
  char m_aBuffer[2048];  // above the longest line the reader takes
  uint64_t m_ullBase = 0;  // file offset of m_aBuffer[0]
  size_t m_nBegin = 0;
  size_t m_nEnd = 0;
  bool m_bEnd = false;
};

namespace {

// The last second of a day, 23:59:59. A packet's global time up to here is written as a time of
// day alone, a greater one with its date.
constexpr unsigned int kFullDateThreshold = 86399;

// The seconds a local calendar text stands for; false for a text not of
// the line's form.
bool ParseLocalTime(const std::string& sLine, uint64_t& ullTime) {
  // Nineteen characters of date and time and the space after them. The check keeps the indexing
  // below inside the text and lets ParseLogEntryFromTextLine step 20 characters on.
  if (sLine.size() < 20 || sLine[19] != ' ') return false;
  int aFields[6];
  static const int kWidths[6] = {4, 2, 2, 2, 2, 2};
  static const char kSeparators[6] = {'/', '/', ' ', ':', ':', ' '};
  size_t nAt = 0;
  // Each round takes one fixed-width number and the separator after it: four digits and '/', two
  // digits and '/', and so on. Widths and separators add up to the 20 characters checked above.
  for (int i = 0; i < 6; ++i) {
    int iValue = 0;
    for (int j = 0; j < kWidths[i]; ++j, ++nAt) {
      const char c = sLine[nAt];
      if (c < '0' || c > '9') return false;
      iValue = iValue * 10 + (c - '0');
    }
    if (sLine[nAt] != kSeparators[i]) return false;
    ++nAt;
    aFields[i] = iValue;
  }
  mu::STimeComponents tc(aFields[0], aFields[1], aFields[2], aFields[3], aFields[4], aFields[5]);
  // Hours, minutes and seconds need no lower bound, as only digits were taken. Second 60 passes
  // for a leap second. The day is held against 31 whatever the month.
  if (tc.m_iMonth < 1 || tc.m_iMonth > 12 || tc.m_iDay < 1 || tc.m_iDay > 31 || tc.m_iHour > 23 ||
      tc.m_iMinute > 59 || tc.m_iSecond > 60)
    return false;
  unsigned long long ullSeconds = 0;
  mu::SetLocalTimeComponents(ullSeconds, tc);
  // All ones is taken as "no such time". ullTime is written only after this last check, so a
  // refused line leaves the caller's value alone.
  if (ullSeconds == ~0ULL) return false;
  ullTime = ullSeconds;
  return true;
}

// The digits after a name, or null when the name is absent or fewer than
// nMinimum characters follow it.
const char* ValueOf(const char* szText, const char* szName, size_t nMinimum = 1) {
  // The first occurrence counts. The names passed in include their '=', so the result points
  // straight at the value.
  const char* p = std::strstr(szText, szName);
  if (!p) return nullptr;
  p += std::strlen(szName);
  return std::strlen(p) >= nMinimum ? p : nullptr;
}

// Stops at the first character that is no digit, the terminating null included, so it does not run
// past a short text. iValue may hold a part of the number when the answer is false.
bool Digits(const char* p, int iCount, int& iValue) {
  iValue = 0;
  for (int i = 0; i < iCount; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    iValue = iValue * 10 + (p[i] - '0');
  }
  return true;
}

// Takes the null that ValueOf returns for an absent name. strtod also reads "inf" and "nan", which
// the finite check refuses, but dValue has been overwritten by then.
bool ReadDouble(const char* p, double& dValue) {
  if (!p) return false;
  char* pEnd = nullptr;
  dValue = std::strtod(p, &pEnd);
  return pEnd != p && std::isfinite(dValue);
}

}  // namespace

// ---- The container -----------------------------------------------------------------------------

int CLocationsHistoryContainer::GetDevices(CDeviceIDsSet& setDevices) const {
  // Devices already in the set stay and are part of the returned size.
  for (const SLocationHistoricalEntry& entry : *this) setDevices.insert(entry.m_Location.m_iDeviceID);
  return static_cast<int>(setDevices.size());
}

// ---- Set-up ------------------------------------------------------------------------------------

CLocationsHistory::CLocationsHistory() = default;

// Has to be defined in this file: deleting through m_pReader needs the complete CLineReader, which
// the header only declares.
CLocationsHistory::~CLocationsHistory() {
  CMutexProtection lock(m_mtxFile);
  m_pReader.reset();
  m_File.Close();
}

// ---- Writing -----------------------------------------------------------------------------------

int CLocationsHistory::LogLocation(const SLocationPacket& location, bool bWriteNow) {
  FUNC_STATE_ENTRY("LH::LogLoc");
  SLocationHistoricalEntry entry;
  bool bInMemory;
  int iSize;
  {
    CMutexProtection lock(m_mtxList);
    iSize = static_cast<int>(m_vEntries.size());
    FUNC_STATE_PARAM(iSize);
    // Comes before the sequence number is taken, so a dropped fix leaves no gap in the numbers.
    // With the default limit of 256 the 257th waiting entry is refused; a negative limit means no
    // bound, and memory mode ignores it.
    if (!m_bMemoryMode && m_iMemoryLimit >= 0 && iSize >= m_iMemoryLimit) return -1;
    entry.m_iSequenceNumber = ++m_iLastSequenceNumber;
    entry.m_ullTime = mu::GetCurrentUTCTime();
    entry.m_Location = location;
    bInMemory = m_bMemoryMode || !bWriteNow;
    if (bInMemory) m_vEntries.push_back(entry);
    iSize = static_cast<int>(m_vEntries.size());
  }
  // The list lock is released by now. WriteLocationEntryToFile takes the file lock and may take
  // the list lock inside it, so holding the list lock across the call would turn the lock order
  // round.
  if (!bWriteNow) return iSize;
  bool bSwitched = false;
  (void)WriteLocationEntryToFile(entry, bSwitched);
  // Counted again because a change of file can have shortened the list during the write.
  CMutexProtection lock(m_mtxList);
  return static_cast<int>(m_vEntries.size());
}

int CLocationsHistory::WriteMemoryLocationsToFiles(bool bRemoveWritten) {
  FUNC_STATE_ENTRY("LH::WMLTF");
  int iNumEntries;
  {
    CMutexProtection lock(m_mtxList);
    // The count is fixed here: entries logged while this call writes wait for the next one. Each
    // entry is then copied under a short lock, so logging is not held up by the file.
    iNumEntries = static_cast<int>(m_vEntries.size());
  }
  FUNC_STATE_PARAM(iNumEntries);
  for (int i = 0; i < iNumEntries; ++i) {
    SLocationHistoricalEntry entry;
    {
      CMutexProtection lock(m_mtxList);
      // The list lock is free between two entries and the list may have become shorter meanwhile.
      if (static_cast<size_t>(i) >= m_vEntries.size()) break;
      entry = m_vEntries[static_cast<size_t>(i)];
    }
    bool bSwitched = false;
    if (!WriteLocationEntryToFile(entry, bSwitched)) break;
  }
  if (bRemoveWritten) {
    CMutexProtection lock(m_mtxList);
    // New entries join at the back, so the counted ones are at the front: with 10 counted and 12
    // now present, the first 10 go. The minimum keeps the erase inside a list that has shrunk.
    const size_t nRemove = std::min(m_vEntries.size(), static_cast<size_t>(iNumEntries));
    m_vEntries.erase(m_vEntries.begin(), m_vEntries.begin() + static_cast<std::ptrdiff_t>(nRemove));
  }
  return iNumEntries;
}

bool CLocationsHistory::WriteLocationEntryToFile(const SLocationHistoricalEntry& entry, bool& bSwitched) {
  FUNC_STATE_ENTRY("LH::WLETF1");
  bSwitched = false;
  CMutexProtection lock(m_mtxFile);
  // After a failed open each further entry is refused at once, without trying the disk for every
  // fix, until HandleConfigurationChange clears the flag.
  if (m_bOpenFailed) return false;
  mu::STimeComponents tc;
  mu::GetLocalTimeComponents(entry.m_ullTime, tc);
  if (!mu::IsCurrentTimeSane(tc)) return false;
  // The entry's own local date decides, not the present one: an entry of 23:59:59 and the next of
  // 00:00:00 go to different files. Without daily files nothing is opened here, and
  // WriteLine_Unprotected fails unless a file is open already.
  const bool bSwitchFiles =
      m_bDailyFiles && (!m_File.IsValid() || tc.m_iYear != m_tcFileDate.m_iYear ||
                        tc.m_iMonth != m_tcFileDate.m_iMonth || tc.m_iDay != m_tcFileDate.m_iDay);
  FUNC_STATE_PARAM(bSwitchFiles);
  // Set before the open, which takes the folder and the file name from m_tcFileDate.
  m_tcFileDate = tc;
  if (bSwitchFiles) {
    m_File.Close();
    if (!OpenLocationsLogFile_Unprotected()) return false;
    bSwitched = true;
    CMutexProtection lockList(m_mtxList);
    if (m_bMemoryMode && m_vEntries.size() > 1) m_vEntries.erase(m_vEntries.begin(), m_vEntries.end() - 1);
  }
  return WriteLine_Unprotected(entry);
}

bool CLocationsHistory::WriteLine_Unprotected(const SLocationHistoricalEntry& entry) {
  FUNC_STATE_ENTRY("LH::WLETF2");
  m_mtxFile.AssertHeld();
  if (!m_File.IsValid()) return false;
  const std::string sLine = FormatLogLine(entry);
  // The line goes out in one call with its CR LF; a short write counts as a failure.
  return m_File.Write(sLine.data(), static_cast<int>(sLine.size())) == static_cast<int>(sLine.size());
}

bool CLocationsHistory::OpenLocationsLogFile_Unprotected() {
  FUNC_STATE_ENTRY("HL::OLLF");
  m_mtxFile.AssertHeld();
  if (!mu::IsCurrentTimeSane(m_tcFileDate)) return false;
  std::wstring wsRelative, wsFull;
  // Set in advance so that each early return below leaves it set; it is cleared once the file is
  // open. The time check above comes first, so a date that is not sane does not block later
  // entries.
  m_bOpenFailed = true;
  if (!m_pConfiguration ||
      !m_pConfiguration->CreateDirectoryForNewFile(FTC_RECORDING, m_tcFileDate, m_iDeviceID, wsRelative, wsFull))
    return false;
  // The dated folder is reached from the recordings root without links.
  if (wsFull.size() < wsRelative.size()) return false;
  // What is left of the full path after its relative tail is cut off: "/rec/a/b" with "a/b" gives
  // "/rec/", and the loop below makes it "/rec". A root of "/" alone is kept.
  std::wstring wsRoot = wsFull.substr(0, wsFull.size() - wsRelative.size());
  while (wsRoot.size() > 1 && wsRoot.back() == L'/') wsRoot.pop_back();
  CRootedDirectory directory;
  if (!directory.Open(wsRoot, wsRelative)) return false;
  std::wstring wsName;
  AppendFileNameForTime(m_tcFileDate, m_iDeviceID, wsName);
  if (!directory.OpenFile(wsName, CFileAccess::FM_OpenOrCreate, m_File)) return false;
  m_wsFilePath = directory.GetPath() + L"/" + wsName;
  m_bOpenFailed = false;
  bool bMemoryMode;
  {
    CMutexProtection lock(m_mtxList);
    bMemoryMode = m_bMemoryMode;
  }
  if (bMemoryMode) (void)AddEntriesFromFile(directory, wsName);
  // An existing file of the same day is continued: without this step the next line would overwrite
  // its beginning.
  return m_File.SetPosition(m_File.GetSize());
}

void CLocationsHistory::FlushFiles() {
  FUNC_STATE_ENTRY("LH::FlF");
  CMutexProtection lock(m_mtxFile);
  if (m_File.IsValid()) (void)m_File.Flush();
}

void CLocationsHistory::CloseFiles() {
  FUNC_STATE_ENTRY("LH::ClF");
  CMutexProtection lock(m_mtxFile);
  // The reader refers to m_File and goes before it closes. The search caches go too, as their
  // offsets belong to that file.
  m_pReader.reset();
  m_File.Close();
  ResetSearch();
}

// m_tcFileDate may stay as it is: with the file closed, WriteLocationEntryToFile opens one for the
// next entry of a daily history even if the date is the same.
void CLocationsHistory::HandleConfigurationChange() {
  FUNC_STATE_ENTRY("LH::HCC");
  CMutexProtection lock(m_mtxFile);
  m_pReader.reset();
  m_File.Close();
  m_bOpenFailed = false;
}

int CLocationsHistory::ExportSpecificDeviceLocations(const std::wstring& wsPath, const CDeviceIDsSet& setDevices) {
  FUNC_STATE_ENTRY("LH::ESDL");
  // Held for the whole export, file writes included, so the list cannot change under the loop and
  // logging waits until it is done.
  CMutexProtection lock(m_mtxList);
  CFileAccess file;
  int iWritten = 0;
  for (const SLocationHistoricalEntry& entry : m_vEntries) {
    if (setDevices.find(entry.m_Location.m_iDeviceID) == setDevices.end()) continue;
    // Opened at the first match only: when no entry belongs to the devices, no file is made and an
    // existing one at wsPath is not truncated.
    if (!file.IsValid()) {
      // Neither a bare name nor a file directly under "/" has folders to make.
      const size_t nSlash = wsPath.find_last_of(L'/');
      if (nSlash != std::wstring::npos && nSlash > 0 && !mu::CreateDirectoriesPath(wsPath.substr(0, nSlash).c_str()))
        break;
      if (!file.Open(wsPath.c_str(), CFileAccess::FM_CreateOrTruncate)) break;
    }
    const std::string sLine = FormatLogLine(entry);
    if (file.Write(sLine.data(), static_cast<int>(sLine.size())) != static_cast<int>(sLine.size())) break;
    ++iWritten;
  }
  return iWritten;
}

int CLocationsHistory::GetDevices(CDeviceIDsSet& setDevices) {
  CMutexProtection lock(m_mtxList);
  return m_vEntries.GetDevices(setDevices);
}

int CLocationsHistory::GetNumberOfEntries() {
  CMutexProtection lock(m_mtxList);
  return static_cast<int>(m_vEntries.size());
}

bool CLocationsHistory::GetEntry(int iIndex, SLocationHistoricalEntry& entry) {
  CMutexProtection lock(m_mtxList);
  if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_vEntries.size()) return false;
  entry = m_vEntries[static_cast<size_t>(iIndex)];
  return true;
}

// ---- Reading whole files -----------------------------------------------------------------------

bool CLocationsHistory::ReadLocationsLogFile(const CRootedDirectory& directory, const std::wstring& wsName) {
  {
    // This lock ends with its block before the list lock is taken, so the two are not nested here.
    CMutexProtection lock(m_mtxFile);
    m_pReader.reset();
    ResetSearch();
    if (!directory.OpenFile(wsName, CFileAccess::FM_ReadOnly, m_File)) return false;
    m_wsFilePath = directory.GetPath() + L"/" + wsName;
  }
  {
    CMutexProtection lock(m_mtxList);
    m_bMemoryMode = true;
  }
  (void)AddEntriesFromFile(directory, wsName);
  // True says that the file could be opened. An empty file, or one without a single good line,
  // gives true as well.
  return true;
}

int CLocationsHistory::AddEntriesFromFile(const CRootedDirectory& directory, const std::wstring& wsName) {
  // Read on a descriptor of its own, so a writer's position stays.
  CFileAccess file;
  if (!directory.OpenFile(wsName, CFileAccess::FM_ReadOnly, file)) return 0;
  CLineReader reader(file);
  if (!reader.Seek(0)) return 0;
  int iAdded = 0;
  std::string sLine;
  // A line that is too long or ends in a bare LF ends the reading, and what was added before it
  // stays. A well-ended line that is not an entry is only skipped.
  while (reader.ReadLine(kWholeFileLineLimit, sLine) == CLineReader::LR_LINE) {
    SLocationHistoricalEntry entry;
    if (!ParseLogEntryFromTextLine(sLine, entry)) continue;
    // Taken for each line, so other users of the list get their turn during a long file. Number
    // and place in the list are given under the same lock, which keeps them in step.
    CMutexProtection lock(m_mtxList);
    entry.m_iSequenceNumber = ++m_iLastSequenceNumber;
    m_vEntries.push_back(entry);
    ++iAdded;
  }
  return iAdded;
}

bool CLocationsHistory::OpenLocationsLogFileForReading(const CRootedDirectory& directory, const std::wstring& wsName) {
  {
    CMutexProtection lock(m_mtxList);
    m_bMemoryMode = false;
  }
  CMutexProtection lock(m_mtxFile);
  // A reader of the former file is dropped here; FindByTime makes a new one at its first call.
  m_pReader.reset();
  ResetSearch();
  if (!directory.OpenFile(wsName, CFileAccess::FM_ReadOnly, m_File)) return false;
  m_wsFilePath = directory.GetPath() + L"/" + wsName;
  return true;
}

// ---- Search ------------------------------------------------------------------------------------

void CLocationsHistory::ResetSearch() {
  m_First = SSearchEntry();
  m_Last = SSearchEntry();
  m_Next = SSearchEntry();
  // No line starts at this offset, so the next answer counts as a new entry.
  m_ullGivenStart = UINT64_MAX;
  m_ullCovered = 0;
  m_ullReadTime = 0;
  m_bReadTimeValid = false;
}

// Three cached entries carry the state from call to call: m_First is the file's first, m_Last the
// latest answer, m_Next the first entry found later than the time asked for. Times that rise a
// little are served from these or by reading on from where the reader stands. A larger step
// forward or any step back narrows a byte range by probing, then reads on from its lower end.
ELocationSearchResult CLocationsHistory::FindByTime(int iDeviceID, uint64_t ullTime, SLocationHistoricalEntry& entry) {
  FUNC_STATE_ENTRY("LH::FBT");
  FUNC_STATE_PARAM(iDeviceID);
  FUNC_STATE_PARAM(ullTime);
  CMutexProtection lock(m_mtxFile);
  m_ullSearchLines = 0;
  FUNC_STATE_PARAM(m_ullSearchLines);
  if (!m_File.IsValid()) return LSR_NO_ANSWER;
  if (!m_pReader) {
    m_pReader = std::make_unique<CLineReader>(m_File);
    if (!m_pReader->Seek(0)) return LSR_NO_ANSWER;
    m_bReadTimeValid = false;
  }
  // m_Last and m_Next together answer for one device, so another device starts without them.
  // m_First describes the file and stays.
  if (iDeviceID != m_iSearchDevice) {
    m_Last = SSearchEntry();
    m_Next = SSearchEntry();
    m_ullGivenStart = UINT64_MAX;
    m_iSearchDevice = iDeviceID;
  }
  const uint64_t ullSize = m_File.GetSize();
  // A line that parses has at least 20 characters, so a file of 10000 bytes holds at most 500 of
  // them. Probes and reads share this bound, which ends a search that would go on without finding
  // its place.
  const uint64_t ullMaxLines = ullSize / 20;
  CLineReader& reader = *m_pReader;
  const wchar_t* const wszPath = m_wsFilePath.c_str();  // for the log; the lock is held throughout
  std::string sLine;
  bool bStopped = false;  // the bound on lines was reached, or a line was bad

  // One line at the reader into e; false at the end, and with bStopped set
  // for a bad line or the bound.
  auto read = [&](SSearchEntry& e) -> bool {
    if (++m_ullSearchLines > ullMaxLines) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "Number of iterations to find location exceeds history file (%ls) size (%lld)",
                      wszPath, static_cast<long long>(ullSize));
      bStopped = true;
      return false;
    }
    // Taken before the read, as the reader stands behind the line afterwards.
    e.m_ullStart = reader.GetPosition();
    const CLineReader::EResult eResult = reader.ReadLine(kSearchLineLimit, sLine);
    if (eResult == CLineReader::LR_END) return false;
    // Stricter than AddEntriesFromFile: a line that is not an entry ends the search instead of
    // being skipped, since its place in the time order is unknown.
    if (eResult == CLineReader::LR_BAD || !ParseLogEntryFromTextLine(sLine, e.m_Entry)) {
      bStopped = true;
      return false;
    }
    e.m_ullEnd = reader.GetPosition();
    e.m_bValid = true;
    // Tells the next call whether its time lies ahead of the reader or behind it.
    m_ullReadTime = e.m_Entry.m_ullTime;
    m_bReadTimeValid = true;
    return true;
  };
  // Jumps into the middle of a line and skips to the next line start.
  auto jump = [&](uint64_t ullPosition) -> bool {
    m_bReadTimeValid = false;
    if (!reader.Seek(ullPosition)) return false;
    // Offset 0 is a line start. Anywhere else the line that was hit is thrown away, even if the
    // jump landed on its first character. Probes only narrow the range, and the final reading
    // starts at ullLow itself, so no line is lost by this.
    if (ullPosition == 0) return true;
    if (++m_ullSearchLines > ullMaxLines) {
      bStopped = true;
      return false;
    }
    return reader.ReadLine(kSearchLineLimit, sLine) == CLineReader::LR_LINE;
  };
  auto give = [&]() -> ELocationSearchResult {
    entry = m_Last.m_Entry;
    // Compares places in the file, not contents: two equal fixes on different lines are different
    // entries. The entry is filled in either case.
    const bool bSame = m_ullGivenStart == m_Last.m_ullStart;
    m_ullGivenStart = m_Last.m_ullStart;
    return bSame ? LSR_SAME_ENTRY : LSR_NEW_ENTRY;
  };
  // Aims 256 bytes before the middle, because a jump moves on to the next line start, but never
  // below ullLow. From 1000 to 5000 the middle is 3000 and the result 2744; from 1000 to 1500 it
  // is 1000.
  auto mid = [](uint64_t ullLow, uint64_t ullHigh) -> uint64_t {
    const uint64_t ull = ullLow + (ullHigh - ullLow) / 2;
    return ull > ullLow + 256 ? ull - 256 : ullLow;
  };

  // The file's first entry.
  if (!m_First.m_bValid) {
    if (!reader.Seek(0)) return LSR_NO_ANSWER;
    if (!read(m_First)) return LSR_NO_ANSWER;
    // The reader stands after it: it is the answer, or the entry after the
    // time like any other read on.
    m_ullCovered = m_First.m_ullEnd;
    if (m_First.m_Entry.m_ullTime > ullTime)
      m_Next = m_First;
    else if (m_First.m_Entry.m_Location.m_iDeviceID == iDeviceID)
      m_Last = m_First;
  }
  // With lines in time order nothing can lie before the first. m_First stays cached, so asking
  // again costs no read.
  if (ullTime < m_First.m_Entry.m_ullTime) return LSR_NO_ANSWER;

  // Answers from the caches.
  if (m_Last.m_bValid && ullTime == m_Last.m_Entry.m_ullTime) return give();
  // m_Next follows the stretch read since m_Last, whatever its device. With the two at 100 and
  // 160, each time from 101 to 159 is answered without touching the file.
  if (m_Last.m_bValid && m_Next.m_bValid && ullTime > m_Last.m_Entry.m_ullTime &&
      ullTime < m_Next.m_Entry.m_ullTime)
    return give();
  // The entry read after the last answer is behind the reader: it counts
  // as read on. Fixes of one second may follow it, so reading goes on.
  bool bFound = false;
  if (m_Next.m_bValid && ullTime >= m_Next.m_Entry.m_ullTime) {
    // The stretch known to be read grows only if m_Next begins exactly where it ended. An entry of
    // the wanted device starts a new stretch of its own, so there a gap before it does not matter.
    if (m_ullCovered == m_Next.m_ullStart) m_ullCovered = m_Next.m_ullEnd;
    if (m_Next.m_Entry.m_Location.m_iDeviceID == iDeviceID) {
      m_Last = m_Next;
      m_ullCovered = m_Next.m_ullEnd;
      bFound = true;
    }
    m_Next = SSearchEntry();
  }

  // An answer of a later time than this one cannot stand (out of order
  // lines of a damaged file).
  if (m_Last.m_bValid && m_Last.m_Entry.m_ullTime > ullTime) m_Last = SSearchEntry();

  // Where to read from: on from the reader, by halving ahead of it, or
  // back from an estimate.
  const uint64_t ullHere = reader.GetPosition();
  const uint64_t ullHereTime = m_bReadTimeValid ? m_ullReadTime : m_First.m_Entry.m_ullTime;
  uint64_t ullLow = ullHere, ullHigh = ullSize;
  bool bHalving = false;
  // With the line before the reader at 1000, a time of 1060 is reached by reading on, while 1061
  // is worth halving, provided more than 512 bytes are left. m_Last is kept in both cases; whether
  // it still holds is decided after the reading.
  if (ullTime >= ullHereTime) {
    if (ullTime - ullHereTime > kNearSeconds && ullHere + 512 < ullSize) bHalving = true;
  } else {
    // Behind the reader: an estimate from the times, the caches forgotten.
    m_Last = SSearchEntry();
    // m_ullGivenStart is kept, so a way back that ends at the line given out last still answers
    // LSR_SAME_ENTRY.
    m_Next = SSearchEntry();
    bFound = false;
    ullLow = 0;
    ullHigh = ullHere;
    bHalving = true;
  }
  if (bHalving) {
    uint64_t ullStart = mid(ullLow, ullHigh);
    // Assumes fixes spread evenly between the first entry and the reader. First entry at 1000,
    // reader at offset 100000 with time 2000, and 1500 asked for: the share is 0.5 and the start
    // 50000 - 256 = 49744. The time comparison also keeps the divisor above zero.
    if (ullLow == 0 && ullHereTime > m_First.m_Entry.m_ullTime) {
      const long double ldShare = static_cast<long double>(ullTime - m_First.m_Entry.m_ullTime) /
                                  static_cast<long double>(ullHereTime - m_First.m_Entry.m_ullTime);
      const long double ldEstimate = static_cast<long double>(ullHere) * ldShare - 256.0L;
      // Tested before the cast, because a negative floating value has no defined result as an
      // unsigned one.
      ullStart = ldEstimate < 1.0L ? 0 : static_cast<uint64_t>(ldEstimate);
    }
    if (ullStart >= ullHigh) ullStart = mid(ullLow, ullHigh);
    // Halving for the first line within a minute of the time: an answer of
    // the same minute may lie before any line found close to the time, so
    // the lower bound is only raised past lines more than a minute older.
    uint64_t ullAt = ullStart;
    // For a time of 5000, a line of 4939 raises ullLow past itself, since 4939 + 60 is below 5000,
    // while one of 4940 lowers ullHigh to its start. At 512 bytes or less, plain reading is left
    // to do the rest.
    while (ullHigh - ullLow > 512) {
      SSearchEntry e;
      const bool bRead = jump(ullAt) && read(e);
      if (bStopped) break;
      // No whole line starts between the probe and the upper bound.
      if (!bRead || e.m_ullStart >= ullHigh)
        ullHigh = ullAt;
      else if (e.m_Entry.m_ullTime + kNearSeconds < ullTime)
        ullLow = e.m_ullEnd;
      else
        ullHigh = e.m_ullStart;
      ullAt = mid(ullLow, ullHigh);
    }
    if (bStopped) return LSR_NO_ANSWER;
    // Every line before ullLow is more than a minute older than the time:
    // read on from there.
    if (!reader.Seek(ullLow)) return LSR_NO_ANSWER;
    // The line before ullLow was not necessarily the last one read, so the remembered time does
    // not belong to this position.
    m_bReadTimeValid = false;
  }

  // Reading on: the first entry later than the time ends it.
  const bool bContiguous = m_Last.m_bValid && reader.GetPosition() == m_ullCovered;
  // Device 7 has fixes at 100 and 130, device 8 one at 110, and device 7 is asked for at 120. The
  // line of 100 becomes m_Last, that of 110 only extends m_ullCovered, and that of 130 becomes
  // m_Next and ends the loop.
  for (;;) {
    SSearchEntry e;
    if (!read(e)) break;
    if (e.m_Entry.m_ullTime > ullTime) {
      m_Next = e;
      break;
    }
    m_ullCovered = e.m_ullEnd;
    if (e.m_Entry.m_Location.m_iDeviceID != iDeviceID) continue;
    m_Last = e;
    bFound = true;
  }
  // Differs from the plain end of the file, where an entry already found is still given out.
  if (bStopped) return LSR_NO_ANSWER;
  // With nothing new for the device, the earlier answer holds only if reading began where the
  // covered stretch ended. After a jump ahead, a newer entry of the device may lie in the part
  // passed over.
  if (bFound || (m_Last.m_bValid && bContiguous)) return give();
  // A gap lay between the entry of before and this one: it may not hold.
  m_Last = SSearchEntry();
  return LSR_NO_ANSWER;
}

// ---- Text forms --------------------------------------------------------------------------------

void CLocationsHistory::AppendFileNameForTime(const mu::STimeComponents& tc, int iDeviceID, std::wstring& wsPath) {
  wchar_t wszName[64];
  // The date goes only into the common log's name. The name is appended, so a folder already in
  // wsPath stays in front of it.
  if (iDeviceID <= 0)
    std::swprintf(wszName, sizeof(wszName) / sizeof(wszName[0]), L"LocationsLog_%04d_%02d_%02d.txt", tc.m_iYear,
                  tc.m_iMonth, tc.m_iDay);
  else
    std::swprintf(wszName, sizeof(wszName) / sizeof(wszName[0]), L"DeviceLocations_%d.txt", iDeviceID);
  wsPath += wszName;
}

std::string CLocationsHistory::LocationPacketToString(const SLocationPacket& location) {
  char szText[256];
  int iLength = std::snprintf(szText, sizeof(szText), "vrx:DeviceID=%d vrx:Latitude=%3.6f vrx:Longitude=%3.6f",
                              location.m_iDeviceID, location.m_dLatitude, location.m_dLongitude);
  // snprintf returns the length it would have needed, which for a very large coordinate can exceed
  // the buffer, or a negative value on an error. The text is therefore cut to 255 characters or
  // left empty.
  std::string sText(szText, static_cast<size_t>(iLength > 0 ? std::min<int>(iLength, sizeof(szText) - 1) : 0));
  // Optional parts are left out rather than written as zero, so that reading the line back
  // restores the same flags.
  if (location.m_iFlags & SLocationPacket::LPF_HEIGHT) {
    iLength = std::snprintf(szText, sizeof(szText), " vrx:Height=%g", location.m_dHeight);
    if (iLength > 0) sText.append(szText, static_cast<size_t>(std::min<int>(iLength, sizeof(szText) - 1)));
  }
  if (location.m_iFlags & SLocationPacket::LPF_GLOBAL_TIME) {
    const unsigned int uTime = location.m_uGlobalTime;
    if (uTime > kFullDateThreshold) {
      mu::STimeComponents tc;
      mu::GetTimeComponents(uTime, tc);
      iLength = std::snprintf(szText, sizeof(szText), " vrx:GlobalDate=%04d%02d%02d vrx:GlobalTime=%02d%02d%02d",
                              tc.m_iYear, tc.m_iMonth, tc.m_iDay, tc.m_iHour, tc.m_iMinute, tc.m_iSecond);
    } else {
      // Seconds since midnight: 3661 is written as 010101.
      iLength = std::snprintf(szText, sizeof(szText), " vrx:GlobalTime=%02u%02u%02u", (uTime / 3600) % 24,
                              (uTime / 60) % 60, uTime % 60);
    }
    if (iLength > 0) sText.append(szText, static_cast<size_t>(std::min<int>(iLength, sizeof(szText) - 1)));
  }
  return sText;
}

std::string CLocationsHistory::FormatLogLine(const SLocationHistoricalEntry& entry) {
  mu::STimeComponents tc;
  mu::GetLocalTimeComponents(entry.m_ullTime, tc);
  std::string sTime;
  mu::GetTimeComponentsAsString(tc, sTime);
  // The time text has to keep the fixed 19 character form that ParseLocalTime takes, or the
  // history cannot read its own lines.
  return sTime + " " + LocationPacketToString(entry.m_Location) + "\r\n";
}

// The packet is reset first, so a false answer leaves it partly filled; ParseLogEntryFromTextLine
// passes a local one for that reason.
bool CLocationsHistory::LocationPacketFromString(const char* szText, SLocationPacket& location) {
  location = SLocationPacket();
  location.m_iFlags = SLocationPacket::LPF_POSITION;
  location.m_iHistoryIndex = -1;
  const char* pDevice = ValueOf(szText, "vrx:DeviceID=");
  if (!pDevice) return false;
  char* pEnd = nullptr;
  const long lDevice = std::strtol(pDevice, &pEnd, 10);
  // Refuses a value without digits and one outside int. Where long has 64 bits, strtol gives its
  // extreme value for a number too large, which fails here as well.
  if (pEnd == pDevice || lDevice < INT32_MIN || lDevice > INT32_MAX) return false;
  location.m_iDeviceID = static_cast<int>(lDevice);
  if (!ReadDouble(ValueOf(szText, "vrx:Latitude="), location.m_dLatitude) ||
      !ReadDouble(ValueOf(szText, "vrx:Longitude="), location.m_dLongitude))
    return false;
  // The height is optional: a missing or unreadable one clears the value, which ReadDouble may
  // have touched, and leaves the flag unset.
  if (ReadDouble(ValueOf(szText, "vrx:Height="), location.m_dHeight))
    location.m_iFlags |= SLocationPacket::LPF_HEIGHT;
  else
    location.m_dHeight = 0.0;
  int iYear = 0, iMonth = 0, iDay = 0, iHour = 0, iMinute = 0, iSecond = 0;
  const char* pDate = ValueOf(szText, "vrx:GlobalDate=", 8);
  // The date is used only together with a readable time; alone it sets nothing.
  const bool bDate =
      pDate && Digits(pDate, 4, iYear) && Digits(pDate + 4, 2, iMonth) && Digits(pDate + 6, 2, iDay);
  const char* pTime = ValueOf(szText, "vrx:GlobalTime=", 6);
  if (pTime && Digits(pTime, 2, iHour) && Digits(pTime + 2, 2, iMinute) && Digits(pTime + 4, 2, iSecond)) {
    // Without a date this is the second of the day: 123456 gives 43200 + 2040 + 56 = 45296.
    long long llTime = iHour * 3600LL + iMinute * 60LL + iSecond;
    if (bDate) llTime = mu::STimeComponents(iYear, iMonth, iDay, iHour, iMinute, iSecond).GetStandardTimeValue();
    // A time the packet cannot hold is no time.
    if (llTime >= 0 && llTime <= static_cast<long long>(UINT32_MAX)) {
      location.m_uGlobalTime = static_cast<unsigned int>(llTime);
      location.m_iFlags |= SLocationPacket::LPF_GLOBAL_TIME;
    }
  }
  return true;
}

bool CLocationsHistory::ParseLogEntryFromTextLine(const std::string& sLine, SLocationHistoricalEntry& entry) {
  uint64_t ullTime = 0;
  if (!ParseLocalTime(sLine, ullTime)) return false;
  SLocationPacket location;
  if (!LocationPacketFromString(sLine.c_str() + 20, location)) return false;
  // Written only after both parts have parsed. The sequence number is left to the caller, which
  // alone knows the history's counter.
  entry.m_ullTime = ullTime;
  entry.m_Location = location;
  return true;
}

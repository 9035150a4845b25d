// Extraction of a media section: a time span of a stored recording copied
// into a recording of its own beside it (see MediaRecorder.h).
#include <cstring>
#include <cwchar>
#include <vector>

#include "core/FileAccess.h"
#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/PreciseTimer.h"
#include "core/RootedDirectory.h"
#include "core/UnitPaths.h"
#include "core/XmlDocument.h"
#include "recording/MediaRecorder.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "recording/writers/MediaFileIndexRecord.h"

namespace {

// Setting bit 0x20 folds ASCII capitals, so ".MP4" and ".mp4" both match; the size test comes
// first, so the fixed indexes are within the string.
bool IsMP4Extension(const std::wstring& wsExtension) {
  return wsExtension.size() == 4 && wsExtension[0] == L'.' && (wsExtension[1] | 0x20) == L'm' &&
         (wsExtension[2] | 0x20) == L'p' && wsExtension[3] == L'4';
}

// The largest record the copy takes: a frame the stitcher could have made.
constexpr uint32_t MAX_SECTION_RECORD = 8u * 1024u * 1024u;

// The position depends on the version as well as the record number, and the version is stored in
// the record before ReadFromFile, so a record is read in the layout of its own file.
bool ReadRecordAt(CFileAccess& index, int iVersion, uint64_t ullRecord, SMediaFileIndexRecord& record) {
  if (!index.SetPosition(SMediaFileIndexRecord::GetRecordFilePosition(iVersion, ullRecord))) return false;
  record.m_iVersion = iVersion;
  return record.ReadFromFile(index);
}

// Copies exactly ullCount bytes from the current position of each file, or returns false on the
// first short read or write, leaving what was already written. The buffer must not be empty, since
// its size is the largest step: with 65536 bytes, a count of 150000 goes as 65536, 65536 and
// 18928. A count of 0 succeeds without touching either file.
bool CopyBytes(CFileAccess& source, CFileAccess& target, uint64_t ullCount, std::vector<uint8_t>& vBuffer) {
  while (ullCount > 0) {
    const int iChunk = static_cast<int>(ullCount < vBuffer.size() ? ullCount : vBuffer.size());
    if (source.Read(vBuffer.data(), iChunk) != iChunk) return false;
    if (target.Write(vBuffer.data(), iChunk) != iChunk) return false;
    ullCount -= static_cast<uint64_t>(iChunk);
  }
  return true;
}

// The section files of one attempt; removed unless the section is kept.
class CSectionFiles {
 public:
  // The directory is held by reference, so it must outlive this object.
  CSectionFiles(const CRootedDirectory& directory, const std::wstring& wsBase, const std::wstring& wsExtension)
      : m_Directory(directory), m_wsBase(wsBase), m_wsExtension(wsExtension) {}
  // Both files are closed before they are deleted. This runs on each early return of the
  // extraction, so a failed attempt needs no cleanup of its own.
  ~CSectionFiles() {
    m_Index.Close();
    m_Media.Close();
    if (m_bKeep) return;
    for (const std::wstring& wsSuffix : {std::wstring(L".mif"), m_wsExtension, std::wstring(L".mfd")}) {
      if (m_bCreated) (void)m_Directory.DeleteFile(m_wsBase + wsSuffix);
    }
  }
  // The flag is set before the first open, so that when the index opens but the media file does
  // not, the destructor still removes the index. Files already bearing the section's name are
  // truncated.
  bool Create() {
    m_bCreated = true;
    return m_Directory.OpenFile(m_wsBase + L".mif", CFileAccess::FM_CreateOrTruncate, m_Index) &&
           m_Directory.OpenFile(m_wsBase + m_wsExtension, CFileAccess::FM_CreateOrTruncate, m_Media);
  }
  void Keep() { m_bKeep = true; }

  CFileAccess m_Index;
  CFileAccess m_Media;

 private:
  const CRootedDirectory& m_Directory;
  std::wstring m_wsBase;
  std::wstring m_wsExtension;
  bool m_bCreated = false;
  bool m_bKeep = false;
};

// Index of the record whose second equals the target, or the nearest the
// interpolation reached; false when the file cannot serve the target.
bool FindStartRecord(CFileAccess& index, int iVersion, uint64_t ullRecords, long long llTarget, uint64_t& ullFound) {
  SMediaFileIndexRecord lo, hi;
  // At least one record is required, as 0 - 1 would wrap to a huge index; the caller checks the
  // count first.
  const uint64_t ullLast = ullRecords - 1;
  if (!ReadRecordAt(index, iVersion, 0, lo) || !ReadRecordAt(index, iVersion, ullLast, hi)) return false;
  // A target later than the second of the last record lies outside the recording.
  if (static_cast<long long>(hi.m_ullTimeOffset / 1000000u) < llTarget) return false;
  uint64_t ullLo = 0, ullHi = ullLast;
  long long llLo = static_cast<long long>(lo.m_ullTimeOffset / 1000000u);
  long long llHi = static_cast<long long>(hi.m_ullTimeOffset / 1000000u);
  uint64_t ullJ = 0;
  // Interpolation search: times are taken to grow about evenly with the record number. With
  // records 0 to 1000 spanning seconds 0 to 100, target 25 gives record 250. If that one is at
  // second 20, it becomes the lower end and the next guess is 250 + 750 * 5 / 80 = 296.
  for (;;) {
    // Ends in the same second leave nothing to interpolate between.
    if (llHi == llLo) break;
    const double dJ = static_cast<double>(ullLo) + static_cast<double>(ullHi - ullLo) *
                                                       static_cast<double>(llTarget - llLo) /
                                                       static_cast<double>(llHi - llLo);
    if (!(dJ > static_cast<double>(ullLo) && dJ < static_cast<double>(ullHi))) break;
    const uint64_t ullCandidate = static_cast<uint64_t>(dJ);
    // The candidate must lie strictly between the ends, so each round narrows the range and the
    // loop terminates.
    if (ullCandidate <= ullLo || ullCandidate >= ullHi) break;
    SMediaFileIndexRecord record;
    // An unreadable record ends the search with the last candidate that could be read.
    if (!ReadRecordAt(index, iVersion, ullCandidate, record)) break;
    ullJ = ullCandidate;
    // Only whole seconds are compared, so the hit may be any record within the target second, not
    // necessarily its first.
    const long long llSecond = static_cast<long long>(record.m_ullTimeOffset / 1000000u);
    if (llSecond == llTarget) break;
    if (llSecond < llTarget) {
      ullLo = ullCandidate;
      llLo = llSecond;
    } else {
      ullHi = ullCandidate;
      llHi = llSecond;
    }
  }
  ullFound = ullJ;
  return true;
}

// Tries one recording; true when the section was made.
bool ExtractFromRecording(const CRootedDirectory& directory, const std::wstring& wsBaseName,
                          const SCaptureDeviceCommand& command, bool bTimeForm, const mu::STimeComponents& tcAsked,
                          SMonitorMessage& answer) {
  SMediaFileStatus status;
  if (!CMediaRecorder::GetMediaFileStatus(directory, wsBaseName, status)) return false;
  // A request by name has already chosen its recording; without a name, the device must match, and
  // so must each channel that is not negative.
  if (command.m_wsName.empty()) {
    if (status.m_iDeviceID != command.m_iSourceDeviceID) return false;
    if (command.m_iVideoChannel >= 0 && status.m_iVideoChannel != command.m_iVideoChannel) return false;
    if (command.m_iAudioChannel >= 0 && status.m_iAudioChannel != command.m_iAudioChannel) return false;
  }
  mu::STimeComponents tcStart, tcEnd;
  if (!mu::GetTimeComponentsFromString(status.m_wsStartTime, tcStart) ||
      !mu::GetTimeComponentsFromString(status.m_wsEndTime, tcEnd)) {
    return false;
  }
  // Both comparisons are strict: a time equal to the recording's start or end is refused.
  if (bTimeForm && !(tcStart < tcAsked && tcAsked < tcEnd)) return false;
  if (status.m_wsExtension.empty()) return false;

  CFileAccess index, media;
  if (!directory.OpenFile(wsBaseName + L".mif", CFileAccess::FM_ReadOnly, index) ||
      !directory.OpenFile(wsBaseName + status.m_wsExtension, CFileAccess::FM_ReadOnly, media)) {
    return false;
  }
  CEasyXML description;
  {
    CFileAccess mfd;
    if (!directory.OpenFile(wsBaseName + L".mfd", CFileAccess::FM_ReadOnly, mfd)) return false;
    const unsigned long long ullSize = mfd.GetSize();
    // The limit of 1 MiB keeps a damaged description from causing a large allocation and keeps the
    // size within an int for the read.
    if (ullSize == 0 || ullSize > (1u << 20)) return false;
    std::string sText(static_cast<size_t>(ullSize), '\0');
    if (mfd.Read(&sText[0], static_cast<int>(ullSize)) != static_cast<int>(ullSize)) return false;
    if (!description.LoadFromText(sText.data(), static_cast<int>(ullSize)).IsValid()) return false;
  }
  SMediaFileIndexRecord header;
  // The record layout follows from this version, so one outside the known range is refused before
  // any record position is computed.
  if (!header.ReadVersion(index) || header.m_iVersion < 1 ||
      header.m_iVersion > SMediaFileIndexRecord::CURRENT_VERSION) {
    return false;
  }
  const int iVersion = header.m_iVersion;
  const uint64_t ullMediaSize = media.GetSize();
  const uint64_t ullRecords = SMediaFileIndexRecord::GetRecordsCount(iVersion, index.GetSize());
  SMediaFileIndexRecord first;
  if (ullRecords == 0 || !ReadRecordAt(index, iVersion, 0, first)) return false;

  // The section's start.
  mu::STimeComponents tcSection = tcAsked;
  if (!bTimeForm) {
    // The timestamp is on the same microsecond scale as the records' time offsets, which need not
    // begin at 0. With a first offset of 5000000, a timestamp of 65500000 is 60 whole seconds into
    // the recording.
    if (command.m_llTimestamp < 0 || static_cast<uint64_t>(command.m_llTimestamp) < first.m_ullTimeOffset) {
      return false;
    }
    const long long llSeconds =
        static_cast<long long>((static_cast<uint64_t>(command.m_llTimestamp) - first.m_ullTimeOffset) / 1000000u);
    tcSection = tcStart;
    const long long llDaySeconds = tcStart.GetNumDaySeconds() + llSeconds;
    // The start is expressed as a second of the recording's first day, so one past midnight is
    // refused: 23:59:30 is second 86370, and 40 seconds more gives 86410, above 86399.
    if (llDaySeconds > 86399 || !tcSection.SetFromNumDaySeconds(static_cast<int>(llDaySeconds))) return false;
  }
  const bool bVideo = status.m_iVideoChannel >= 0;
  // The video channel names the section when there is one, otherwise the audio channel. It is
  // written counting from 1, with 0 for none: 14:05:09 on device 7, channel 0 becomes
  // Section_14_05_09_0007_1.
  int iChannel = bVideo ? status.m_iVideoChannel : status.m_iAudioChannel;
  wchar_t wszName[64];
  std::swprintf(wszName, 64, L"Section_%02d_%02d_%02d_%04d_%d", tcSection.m_iHour, tcSection.m_iMinute,
                tcSection.m_iSecond, status.m_iDeviceID, iChannel >= 0 ? iChannel + 1 : 0);
  const std::wstring wsSection = wszName;
  answer.m_wsName = wsSection;
  answer.m_wsMediaFileExtension = status.m_wsExtension;
  mu::GetTimeComponentsAsString(tcSection, answer.m_wsStartingTime);
  // An earlier section can itself be the source. If the new name equals its own, creating the
  // section would truncate the files being read.
  if (wsSection == wsBaseName) return false;

  // From here on, each return before Keep() removes the section's files.
  CSectionFiles section(directory, wsSection, status.m_wsExtension);
  if (!section.Create()) return false;
  SMediaFileIndexRecord versionHeader;
  // The section keeps the source's version, so its records are written in the layout they were
  // read in.
  versionHeader.m_iVersion = iVersion;
  if (!versionHeader.WriteVersion(section.m_Index)) return false;
  std::vector<uint8_t> vBuffer(64 * 1024);
  // A first record that does not start at byte 0 means the media file opens with a header. It is
  // copied whole ahead of the frames, and it also decides below which kind of record a video
  // section may start on.
  const bool bHeaderCopied = first.m_ullFilePosition != 0;
  if (bHeaderCopied) {
    if (first.m_ullFilePosition > ullMediaSize || !media.SetPosition(0) ||
        !CopyBytes(media, section.m_Media, first.m_ullFilePosition, vBuffer)) {
      return false;
    }
  }

  // The record to start from.
  const long long llTarget = static_cast<long long>(first.m_ullTimeOffset / 1000000u) +
                             (tcSection.GetNumDaySeconds() - tcStart.GetNumDaySeconds());
  uint64_t ullStart = 0;
  if (!FindStartRecord(index, iVersion, ullRecords, llTarget, ullStart)) return false;

  // The copy.
  bool bStarted = !bVideo;
  // Stays false until a key frame has been copied; a video section without one is dropped after
  // the loop.
  bool bKeyReached = false;
  // Starting as true makes the copy wait for a change from a record without parameter sets to one
  // with them. If the search lands in the middle of a run of such records, that run is passed
  // over: flags 1, 1, 0, 1 start at the fourth record.
  bool bPreviousParameterSets = true;
  bool bCopied = false;
  uint64_t ullFirstTime = 0, ullEnd = 0, ullLastTime = 0;
  for (uint64_t ullRecord = ullStart; ullRecord < ullRecords; ++ullRecord) {
    SMediaFileIndexRecord record;
    if (!ReadRecordAt(index, iVersion, ullRecord, record)) break;
    if (!bStarted) {
      const bool bParameterSets = (record.m_dwFlags & SMediaFileIndexRecord::MFIR_PARAMETER_SETS) != 0;
      // With the header copied, a key frame is enough to start on. Without one, the start must be
      // the beginning of a group of parameter sets in the stream itself.
      if (bHeaderCopied) {
        bStarted = (record.m_dwFlags & SMediaFileIndexRecord::MFIR_KEY_FRAME) != 0;
      } else {
        bStarted = bParameterSets && !bPreviousParameterSets;
      }
      bPreviousParameterSets = bParameterSets;
      if (!bStarted) continue;
    }
    // An end-of-stream record finishes the copy, while any other empty record is just skipped.
    if (record.m_iChannelType == SCT_END_OF_STREAM || record.m_dwSize == 0) {
      if (record.m_iChannelType == SCT_END_OF_STREAM) break;
      continue;
    }
    // The first record copied, not the requested second, sets the zero of the section's time and
    // the start of its length. If it lies at 32400000 and 10 seconds are asked for, records up to
    // and including 42400000 are taken. A length of 0 or less keeps only records with the first
    // one's time.
    if (!bCopied) {
      ullFirstTime = record.m_ullTimeOffset;
      ullEnd = ullFirstTime + static_cast<uint64_t>(command.m_iTime > 0 ? command.m_iTime : 0) * 1000000u;
      if (!media.SetPosition(record.m_ullFilePosition)) break;
    }
    if (record.m_ullTimeOffset > ullEnd) break;
    // The record must lie inside the source before its bytes are sized.
    if (record.m_dwSize > MAX_SECTION_RECORD || record.m_ullFilePosition > ullMediaSize ||
        record.m_dwSize > ullMediaSize - record.m_ullFilePosition) {
      break;
    }
    // Records usually follow one another in the media file, so a seek is made only when the next
    // one does not start where the last copy ended.
    if (bCopied && media.GetPosition() != record.m_ullFilePosition && !media.SetPosition(record.m_ullFilePosition)) {
      break;
    }
    if ((record.m_dwFlags & SMediaFileIndexRecord::MFIR_KEY_FRAME) != 0) bKeyReached = true;
    SMediaFileIndexRecord copy = record;
    copy.m_iVersion = iVersion;
    // Times are rebased so that the section begins at 0: a record at 32900000 after a first one at
    // 32400000 gets 500000.
    copy.m_ullTimeOffset = record.m_ullTimeOffset - ullFirstTime;
    // The position must be taken before the bytes are copied, while the section's media file still
    // ends where this record will begin.
    copy.m_ullFilePosition = section.m_Media.GetPosition();
    if (!copy.WriteToFile(section.m_Index)) break;
    if (!CopyBytes(media, section.m_Media, record.m_dwSize, vBuffer)) break;
    bCopied = true;
    ullLastTime = record.m_ullTimeOffset;
  }
  // Nothing copied, or video without a key frame to decode from, counts as a failure, and the
  // caller goes on to the next recording.
  if (!bCopied || (bVideo && !bKeyReached)) return false;
  // Both files are closed before the MP4 step below, which is given them by path.
  section.m_Index.Close();
  section.m_Media.Close();
  // An MP4 section needs its own movie box to be played.
  if (IsMP4Extension(status.m_wsExtension)) {
    SVideoChannelAttributes video;
    SAudioChannelAttributes audio;
    CEasyXMLNode xnDescription = description.GetRoot();
    // A track counts only when the description holds its attributes and the recording has a
    // channel of that type.
    const bool bHasVideo = video.TryFromXML(xnDescription) && status.m_iVideoChannel >= 0;
    const bool bHasAudio = audio.TryFromXML(xnDescription) && status.m_iAudioChannel >= 0;
    const std::wstring wsSectionPath = directory.GetPath() + L"/" + wsSection;
    if (!CMP4FileFormatWriter::CompleteCopiedFile(wsSectionPath + status.m_wsExtension, wsSectionPath + L".mif",
                                                  directory.GetPath() + L"/" + wsBaseName + status.m_wsExtension,
                                                  bHasVideo, bHasAudio, video, audio)) {
      return false;
    }
  }

  // Done: the description, the files' times.
  mu::STimeComponents tcSectionEnd;
  // The end is the start plus the whole seconds between the first and last copied records:
  // 10:01:00 with a span of 9.8 seconds ends at 10:01:09.
  tcSectionEnd.FromStandardTimeValue(tcSection.GetStandardTimeValue() +
                                     static_cast<long long>((ullLastTime - ullFirstTime) / 1000000u));
  std::wstring wsStartText;
  mu::GetTimeComponentsAsString(tcSection, wsStartText);
  CEasyXMLNode xnRoot = description.GetRoot();
  // The source's description is reused for the section, with its starting time replaced by the
  // section's own.
  xnRoot.SyncChild(L"vrx:StartingTime", mu::g_wszSystemNamespaceURI, true).SetTextValue(wsStartText);
  std::string sXML;
  if (description.GetXML(sXML)) {
    CFileAccess mfd;
    if (directory.OpenFile(wsSection + L".mfd", CFileAccess::FM_CreateOrTruncate, mfd)) {
      (void)mfd.WriteUTF8Header();
      (void)mfd.Write(sXML.data(), static_cast<int>(sXML.size()));
    }
  }
  unsigned long long ullEndSeconds = 0;
  mu::SetLocalTimeComponents(ullEndSeconds, tcSectionEnd);
  for (const std::wstring& wsSuffix : {std::wstring(L".mif"), status.m_wsExtension, std::wstring(L".mfd")}) {
    (void)directory.SetFileTimes(wsSection + wsSuffix, ullEndSeconds, ullEndSeconds);
  }
  // Must stay after the last step that can fail, because until this call the destructor deletes
  // the section.
  section.Keep();
  return true;
}

}  // namespace

// False means the request or the configuration is unusable: neither a time nor a timestamp, an
// unacceptable name or folder, or no directory to search. Otherwise the result is true even when
// no section was made, and the answer's type tells the two apart.
bool CMediaRecorder::ExtractMediaSection(const SCaptureDeviceCommand& command,
                                         const CMediaRecorderConfiguration& configuration, SMonitorMessage& answer) {
  FUNC_STATE_ENTRY("MR::ExMedSec");
  // 1. The form of the request.
  mu::STimeComponents tcAsked;
  // A readable time takes precedence; the timestamp is used only without one, and there -1 stands
  // for not given.
  const bool bTimeForm = mu::GetTimeComponentsFromString(command.m_wsTime, tcAsked);
  if (!bTimeForm && command.m_llTimestamp == -1) return false;
  // Names and folders from the asker stay inside the storage area.
  if (!command.m_wsName.empty() && !CRootedDirectory::IsAcceptableName(command.m_wsName)) return false;
  if (!command.m_wsDirectory.empty() && !mu::IsSafeOutsideRelativePath(command.m_wsDirectory)) return false;
  // 2. The directory to search.
  const std::wstring wsConfiguredRoot = configuration.GetRootDir(command.m_eStorageSource);
  if (wsConfiguredRoot.empty()) return false;
  const std::wstring wsRoot = mu::UnitPath(wsConfiguredRoot);
  std::wstring wsRelative;
  // A given name or folder is searched as asked, so a name without a folder looks in the root
  // itself. Only when both are absent is the folder worked out from the time and the device.
  if (!command.m_wsDirectory.empty() || !command.m_wsName.empty()) {
    wsRelative = command.m_wsDirectory;
  } else {
    std::wstring wsFull;
    if (!configuration.GetDirectoryForTime(command.m_eStorageSource, tcAsked, command.m_iSourceDeviceID, wsRelative,
                                           wsFull)) {
      return false;
    }
  }
  mu::RemoveLastFolderSeparator(wsRelative);
  // 3. The answer's fixed fields.
  answer.m_iType = SMonitorMessage::MMT_NEW_MEDIA_SECTION;
  answer.m_wsMonitorsChain = command.m_wsMonitorsChain;
  answer.m_iDeviceID = command.m_iDeviceID;
  answer.m_iIndex = command.m_iIndex;
  answer.m_eStorageHostType = command.GetStorageHostTypeByMachineRole();
  answer.m_eStorageSource = command.m_eStorageSource;
  answer.m_wsDirectory = wsRelative;
  // 4. The recordings of the directory, in its own order.
  CRootedDirectory directory;
  std::vector<std::wstring> vNames;
  // A directory that cannot be opened leaves the list empty, which ends as "not found" and not as
  // a failure.
  if (directory.Open(wsRoot, wsRelative)) directory.FindFiles(L".mfd", vNames);
  for (const std::wstring& wsFile : vNames) {
    // Drops the four characters of ".mfd"; the index and media files share the remaining base
    // name.
    const std::wstring wsBaseName = wsFile.substr(0, wsFile.size() - 4);
    if (!command.m_wsName.empty() && command.m_wsName != wsBaseName) continue;
    // The first recording that yields a section ends the search; one that fails has its partial
    // files removed before the next is tried.
    if (ExtractFromRecording(directory, wsBaseName, command, bTimeForm, tcAsked, answer)) return true;
  }
  // 5. Nothing found.
  answer.m_iType = SMonitorMessage::MMT_MEDIA_SECTION_NOT_FOUND;
  return true;
}

// The media file description (".mfd") and the operations on a stored
// recording as a group of companion files (see MediaRecorder.h).
#include <cstring>
#include <cwchar>

#include "core/FileAccess.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/PreciseTimer.h"
#include "core/RootedDirectory.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "core/XmlDocument.h"
#include "recording/MediaRecorder.h"
#include "recording/OldFilesRemover.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "recording/writers/MP4OpenFileRecord.h"


namespace {

// A description is a few kilobytes; anything far larger is not one.
constexpr int MAX_DESCRIPTION_SIZE = 1 << 20;

// Reads the ".mfd" of a base name in one piece and parses it. False when the file cannot be
// opened, is empty, is larger than MAX_DESCRIPTION_SIZE, ends early or is not valid XML; the
// callers here use xml only after true.
bool LoadDescription(const CRootedDirectory& directory, const std::wstring& wsBaseName, CEasyXML& xml) {
  CFileAccess file;
  if (!directory.OpenFile(wsBaseName + L".mfd", CFileAccess::FM_ReadOnly, file)) return false;
  const unsigned long long ullSize = file.GetSize();
  // The size is checked before the string is allocated and before the casts to int below: at most
  // 1048576, it fits an int.
  if (ullSize == 0 || ullSize > static_cast<unsigned long long>(MAX_DESCRIPTION_SIZE)) return false;
  std::string sText(static_cast<size_t>(ullSize), '\0');
  int iRead = 0;
  // One read may bring fewer bytes than asked, so the loop goes on from iRead until the full size
  // is there; zero or a negative count ends it.
  while (iRead < static_cast<int>(ullSize)) {
    const int iNow = file.Read(&sText[static_cast<size_t>(iRead)], static_cast<int>(ullSize) - iRead);
    if (iNow <= 0) break;
    iRead += iNow;
  }
  // A short read is refused, otherwise the zero characters left at the end of the string would go
  // to the parser.
  if (iRead != static_cast<int>(ullSize)) return false;
  return xml.LoadFromText(sText.data(), iRead).IsValid();
}

// Splits "dir/name" and opens dir as it is (the unit's own path).
bool OpenBasePath(const std::wstring& wsBasePath, CRootedDirectory& directory, std::wstring& wsName) {
  std::wstring wsDirectory = wsBasePath;
  mu::RemoveLastFolderNameSection(wsDirectory, wsName);
  // A bare name without a directory is looked up in the current one.
  if (wsDirectory.empty()) wsDirectory = L".";
  // The name is checked first: with an unacceptable one no directory is opened.
  return CRootedDirectory::IsAcceptableName(wsName) && directory.Open(wsDirectory, std::wstring());
}

// "." followed by letters and digits only: an extension from a description,
// which may come from another unit, cannot name another file.
bool IsPlainExtension(const std::wstring& wsExtension) {
  // The size counts the dot, so 1 to 15 characters may follow it: ".mp4" passes, while "mp4", "."
  // and "./x" do not.
  if (wsExtension.size() < 2 || wsExtension.size() > 16 || wsExtension[0] != L'.') return false;
  for (size_t i = 1; i < wsExtension.size(); ++i) {
    const wchar_t c = wsExtension[i];
    // Explicit ranges keep the test the same in any locale, which iswalnum would not.
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'))) return false;
  }
  return true;
}

// wsExtension is written only on success, so a missing or refused extension leaves the caller's
// text as it was.
bool ExtensionOf(const CEasyXML& xml, std::wstring& wsExtension) {
  std::wstring wsText;
  if (!xml.GetRoot().GetChildByName(L"vrx:MediaFileExtension").GetTextValue(wsText)) return false;
  if (!IsPlainExtension(wsText)) return false;
  wsExtension = wsText;
  return true;
}

// Uses the same formatter as vrx:StartingTime, so that start and end times of a recording read
// alike.
void FormatLocalTime(unsigned long long ullSeconds, std::wstring& wsText) {
  mu::STimeComponents tc;
  mu::GetLocalTimeComponents(ullSeconds, tc);
  mu::GetTimeComponentsAsString(tc, wsText);
}

}  // namespace

// Called by CreateFile_Unprotected with the lock held and the writer made: m_pWriter and
// m_pConfiguration are used without a test. Besides saving the description it fills the writer's
// audio and video attributes, which HandleDeviceStatusUpdate later compares with a new status to
// decide on a cut.
bool CMediaRecorder::CreateMediaFileDescription_Unprotected(const std::wstring& wsPath,
                                                            const std::wstring& wsExtension,
                                                            const mu::STimeComponents& tc) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:MediaFileDescription", mu::g_wszSystemNamespaceURI);
  xnRoot.AppendChild(L"vrx:MediaFileExtension", mu::g_wszSystemNamespaceURI).SetTextValue(wsExtension);
  xnRoot.AppendChild(L"vrx:DeviceID", mu::g_wszSystemNamespaceURI).SetTextValue(static_cast<int>(m_iDeviceID));
  std::wstring wsTime;
  mu::GetTimeComponentsAsString(tc, wsTime);
  xnRoot.AppendChild(L"vrx:StartingTime", mu::g_wszSystemNamespaceURI).SetTextValue(wsTime);
  // Without a hub to ask, the device is written as not local.
  const bool bLocal = m_pProtocolManagement && m_pProtocolManagement->IsLocalDevice(m_iDeviceID);
  xnRoot.SetAttributeValue(L"vrx:LocalDevice", mu::g_wszSystemNamespaceURI, bLocal ? L"True" : L"False");
  if (m_pConfiguration->m_Encryption.IsActive()) {
    xnRoot.AppendChild(L"vrx:Encryption", mu::g_wszSystemNamespaceURI)
        .SetAttributeValue(L"vrx:Enable", mu::g_wszSystemNamespaceURI, L"True");
  }
  EMediaFileType eType = MFT_UNDEFINED;
  if (m_iAudioChannel >= 0) {
    eType = MFT_AUDIO_FILE;
    // Leaving here, or at the video attributes below, saves nothing: the tree stays in memory
    // until the last line.
    if (!m_DeviceStatus.GetAudioChannelAttributes(m_iAudioChannel, m_pWriter->m_AudioAttributes)) return false;
    // The index goes into the XML with the attributes; GetMediaFileStatus takes the channel number
    // back from it.
    m_pWriter->m_AudioAttributes.m_iIndex = m_iAudioChannel;
    m_pWriter->m_AudioAttributes.ToXML(xnRoot);
  }
  if (m_iVideoChannel >= 0) {
    // The audio channel has been handled by now: audio 0 with video 0 gives a mixed file, audio -1
    // with video 0 a video file. With neither channel the type stays MFT_UNDEFINED.
    eType = m_iAudioChannel >= 0 ? MFT_MIXED_FILE : MFT_VIDEO_FILE;
    if (!m_DeviceStatus.GetVideoChannelAttributes(m_iVideoChannel, GetVideoDestination_Unprotected(),
                                                  m_pWriter->m_VideoAttributes)) {
      return false;
    }
    m_pWriter->m_VideoAttributes.m_iIndex = m_iVideoChannel;
    // Only in the viewer-only mode does the rotation come from the device rules; in other modes
    // the value read from the status stands.
    if (m_DeviceConfiguration.m_iVideoRotation == CCaptureDeviceConfiguration::VIDEO_ROTATION_VIEWER_ONLY) {
      m_pWriter->m_VideoAttributes.m_iRotation = m_DeviceRules.GetVideoFrameRotation(m_iVideoChannel);
    }
    m_pWriter->m_VideoAttributes.ToXML(xnRoot);
  }
  // The text comes from the table that GetMediaFileStatus reads it back with, so both calls must
  // keep using the same table and count.
  xnRoot.AppendChild(L"vrx:MediaFileType", mu::g_wszSystemNamespaceURI)
      .SetTextValue(mu::EnumValueToText(eType, g_MediaFileTypeEnums, 11));
  return xml.SaveToFile(wsPath.c_str());
}

// Gives callers outside this file the same size and read checks as the operations here.
bool CMediaRecorder::LoadMediaFileDescription(const CRootedDirectory& directory, const std::wstring& wsBaseName,
                                              CEasyXML& xml) {
  return LoadDescription(directory, wsBaseName, xml);
}

// Splits the path and leaves the work to the overload below. When the path is refused, status
// keeps what the caller had in it, while the overload resets it first.
bool CMediaRecorder::GetMediaFileStatus(const std::wstring& wsBasePath, SMediaFileStatus& status) {
  CRootedDirectory directory;
  std::wstring wsName;
  if (!OpenBasePath(wsBasePath, directory, wsName)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Invalid XML description file: %ls",
                    wsBasePath.c_str());
    return false;
  }
  return GetMediaFileStatus(directory, wsName, status);
}

// Fails only when the description cannot be loaded or has no known file type. Other missing fields
// keep their defaults in status and the call still succeeds.
bool CMediaRecorder::GetMediaFileStatus(const CRootedDirectory& directory, const std::wstring& wsBaseName,
                                        SMediaFileStatus& status) {
  FUNC_STATE_ENTRY("MR::GMFS");
  const wchar_t* wszBaseFilePath = wsBaseName.c_str();
  FUNC_STATE_PARAM(wszBaseFilePath);
  // szState is moved on before each phase, so that it names the step in progress.
  const char* szState = "initial";
  FUNC_STATE_PARAM(szState);
  // A status object used for a second file must not carry fields over from the first.
  status = SMediaFileStatus();
  szState = "load mfd";
  CEasyXML xml;
  if (!LoadDescription(directory, wsBaseName, xml)) {
    const std::wstring wsPath = directory.GetPath() + L"/" + wsBaseName + L".mfd";
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Invalid XML description file: %ls", wsPath.c_str());
    return false;
  }
  szState = "parse mfd";
  CEasyXMLNode xnRoot = xml.GetRoot();
  std::wstring wsType;
  int iType = 0;
  // The type is the one field that must be there. Its text has to be found in the table, so the
  // cast below gets a value the table knows.
  if (!xnRoot.GetChildByName(L"vrx:MediaFileType").GetTextValue(wsType) ||
      !mu::EnumTextToValue(wsType, g_MediaFileTypeEnums, 11, iType)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Missing valid media file type information");
    return false;
  }
  status.m_eType = static_cast<EMediaFileType>(iType);
  int iDeviceID = 0;
  if (xnRoot.GetChildByName(L"vrx:DeviceID").GetTextValue(iDeviceID)) status.m_iDeviceID = iDeviceID;
  // Logged but not refused: an ID of 0 may still be filled in from the base name at the end.
  if (status.m_iDeviceID < 1) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Missing or invalid media file device ID: %d",
                    status.m_iDeviceID);
  }
  xnRoot.GetChildByName(L"vrx:StartingTime").GetTextValue(status.m_wsStartTime);
  std::wstring wsExtension;
  if (ExtensionOf(xml, wsExtension)) status.m_wsExtension = wsExtension;
  std::wstring wsLocal;
  // The comparison is exact, matching the "True" the recorder writes; "true" counts as not local.
  // Without the attribute the default stays.
  if (xnRoot.GetAttributeValue(L"vrx:LocalDevice", wsLocal)) status.m_bLocalDevice = wsLocal == L"True";
  // A file a cut left unfinished, which could not be completed, is no
  // whole recording, whatever its description says.
  unsigned long long ullDamagedChange = 0, ullDamagedAccess = 0, ullDamagedModification = 0;
  // Only the presence of this file counts, its times are not used. CompleteFolder makes it by
  // renaming the open-file record.
  if (directory.GetFileTimes(wsBaseName + SMP4OpenFileRecord::DAMAGED_EXTENSION, ullDamagedChange, ullDamagedAccess,
                             ullDamagedModification)) {
    status.m_bDamaged = true;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Damaged media file: %ls", wsBaseName.c_str());
  }
  szState = "check mif";
  unsigned long long ullChange = 0, ullAccess = 0, ullModification = 0;
  // The end of the recording is judged from the times of its index file, ".mif" first and ".index"
  // when there is none. With neither, the end time and duration keep their defaults.
  bool bTimes = directory.GetFileTimes(wsBaseName + L".mif", ullChange, ullAccess, ullModification);
  if (!bTimes) {
    szState = "check index";
    bTimes = directory.GetFileTimes(wsBaseName + L".index", ullChange, ullAccess, ullModification);
  }
  if (bTimes) {
    mu::STimeComponents tcStart;
    // Signed, so that a modification before the change time gives a small negative number: 1000
    // against 1005 is -5, where unsigned arithmetic would wrap to a huge value.
    const long long llDifference = static_cast<long long>(ullModification) - static_cast<long long>(ullChange);
    // Equal times say nothing about the length, so only the end time is set.
    if (ullModification == ullChange) {
      FormatLocalTime(ullModification, status.m_wsEndTime);
    } else if (llDifference >= 1 && llDifference <= 86399 &&
               mu::GetTimeComponentsFromString(status.m_wsStartTime, tcStart)) {
      // From one second up to one short of a day (86399), the difference is taken as the length.
      // Change 1000 and modification 1600 give 600 seconds; with a start of 10:00:00 the end
      // becomes 10:10:00.
      status.m_iDuration = static_cast<int>(llDifference);
      mu::STimeComponents tcEnd;
      tcEnd.FromStandardTimeValue(tcStart.GetStandardTimeValue() + llDifference);
      mu::GetTimeComponentsAsString(tcEnd, status.m_wsEndTime);
    } else {
      // Reached with a negative difference, a day or more, or a start time that cannot be parsed.
      // The length is then reported as 0 and the end is the modification time itself.
      status.m_iDuration = 0;
      FormatLocalTime(ullModification, status.m_wsEndTime);
    }
  }
  szState = "read attributes";
  SAudioChannelAttributes audio;
  // TryFromXML fails when the recording has no such channel, and the channel number keeps its
  // default.
  if (audio.TryFromXML(xnRoot)) status.m_iAudioChannel = audio.m_iIndex;
  SVideoChannelAttributes video;
  if (video.TryFromXML(xnRoot)) status.m_iVideoChannel = video.m_iIndex;
  // Fallback for a description without an ID: "10_20_30_0007_2" gives device 7 and channel index
  // 1. A name that does not parse leaves status as it is.
  if (status.m_iDeviceID == 0) {
    int iHour = 0, iMinute = 0, iSecond = 0, iNameDevice = 0, iChannel = 0;
    if (GetMediaInformationFromBaseFileName(wsBaseName, iHour, iMinute, iSecond, iNameDevice, iChannel)) {
      status.m_iDeviceID = iNameDevice;
      if (status.m_eType == MFT_VIDEO_FILE) {
        status.m_iVideoChannel = iChannel;
      } else if (status.m_eType == MFT_MIXED_FILE) {
        // A name holds one channel number, and MakeBaseName_Unprotected is given the video one
        // when there is video. The audio channel of a mixed file is therefore taken as 0.
        status.m_iVideoChannel = iChannel;
        status.m_iAudioChannel = 0;
      } else if (status.m_eType == MFT_AUDIO_FILE) {
        status.m_iAudioChannel = iChannel;
      }
    }
  }
  return true;
}

// True only when the description loads and its extension passes IsPlainExtension, so the result
// can be appended to a base name without leading to another folder.
bool CMediaRecorder::GetMediaFileExtension(const CRootedDirectory& directory, const std::wstring& wsBaseName,
                                           std::wstring& wsExtension) {
  CEasyXML xml;
  return LoadDescription(directory, wsBaseName, xml) && ExtensionOf(xml, wsExtension);
}

bool CMediaRecorder::GetMediaFileExtension(const std::wstring& wsBasePath, std::wstring& wsExtension) {
  CRootedDirectory directory;
  std::wstring wsName;
  return OpenBasePath(wsBasePath, directory, wsName) && GetMediaFileExtension(directory, wsName, wsExtension);
}

// Takes apart the numeric form of a base name: "10_20_30_0007_2" gives 10, 20, 30, device 7 and
// channel index 1. The outputs are written only after all checks have passed. Names made from
// device and channel texts fail here as soon as they hold a character other than a digit or
// separator.
bool CMediaRecorder::GetMediaInformationFromBaseFileName(const std::wstring& wsBaseName, int& iHour, int& iMinute,
                                                         int& iSecond, int& iDeviceID, int& iChannelIndex) {
  FUNC_STATE_ENTRY("MR::GMIFBFN");
  if (wsBaseName.empty() || wsBaseName.size() > 64) return false;
  size_t aSeparators[4];
  int iSeparators = 0;
  for (size_t i = 0; i < wsBaseName.size(); ++i) {
    const wchar_t c = wsBaseName[i];
    if (c == L'_') {
      // A fifth separator has no place in the array, so it is refused before it is stored.
      if (iSeparators == 4) return false;
      aSeparators[iSeparators++] = i;
    } else if (c < L'0' || c > L'9') {
      return false;
    }
  }
  // Separators at 2, 5 and 8 leave exactly two digits each for hour, minute and second.
  if (iSeparators != 4 || aSeparators[0] != 2 || aSeparators[1] != 5 || aSeparators[2] != 8) return false;
  // The device ID and the channel number need at least one digit each and
  // must fit an int.
  const size_t uDeviceDigits = aSeparators[3] - aSeparators[2] - 1;
  // In "10_20_30_0007_2" the separators are at 2, 5, 8 and 13 and the size is 15: the device has
  // 13 - 8 - 1 = 4 digits, the channel 15 - 13 - 1 = 1.
  const size_t uChannelDigits = wsBaseName.size() - aSeparators[3] - 1;
  // Nine digits reach 999999999 at most, below the int limit of 2147483647, so Number cannot
  // overflow.
  if (uDeviceDigits == 0 || uDeviceDigits > 9 || uChannelDigits == 0 || uChannelDigits > 9) return false;
  // Needs no digit test of its own: the loop above has refused everything but digits and
  // separators.
  auto Number = [&](size_t uFrom, size_t uCount) {
    int iValue = 0;
    for (size_t i = uFrom; i < uFrom + uCount; ++i) iValue = iValue * 10 + (wsBaseName[i] - L'0');
    return iValue;
  };
  iHour = Number(0, 2);
  iMinute = Number(3, 2);
  iSecond = Number(6, 2);
  iDeviceID = Number(aSeparators[2] + 1, uDeviceDigits);
  // Names count channels from 1, the index from 0.
  iChannelIndex = Number(aSeparators[3] + 1, uChannelDigits) - 1;
  return true;
}

// Renames the companions one by one. A false result may come after some of them already have the
// new name; nothing is renamed back.
bool CMediaRecorder::RenameMediaFiles(const std::wstring& wsRoot, const std::wstring& wsDirectory,
                                      const std::wstring& wsOldBaseName, const std::wstring& wsNewBaseName) {
  if (!CRootedDirectory::IsAcceptableName(wsOldBaseName) || !CRootedDirectory::IsAcceptableName(wsNewBaseName)) {
    return false;
  }
  CRootedDirectory directory;
  if (!directory.Open(wsRoot, wsDirectory)) return false;
  std::wstring wsExtension;
  // Has to come before the renames: the extension of the media file is known only from the
  // description, which moves to the new name first.
  if (!GetMediaFileExtension(directory, wsOldBaseName, wsExtension)) return false;
  auto Rename = [&](const wchar_t* wszSuffix) {
    return directory.RenameFile(wsOldBaseName + wszSuffix, wsNewBaseName + wszSuffix);
  };
  // Each result is kept in its own variable, so that a failed rename does not stop the ones after
  // it, as a chain of && would.
  const bool bDescription = Rename(L".mfd");
  const bool bIndex = Rename(L".index");
  const bool bMif = Rename(L".mif");
  const bool bMedia = Rename(wsExtension.c_str());
  (void)Rename(L".header");
  (void)Rename(L".sig");
  (void)Rename(SMP4OpenFileRecord::EXTENSION);
  (void)Rename(SMP4OpenFileRecord::DAMAGED_EXTENSION);
  // With ".WAV" as the media extension that file has been renamed above already.
  if (wsExtension != L".WAV") (void)Rename(L".WAV");
  // A recording needs its media file, its description and one of the two index files; the other
  // companions may be missing.
  return bMedia && bDescription && (bIndex || bMif);
}

// Handles two kinds of name: the base name of a recording, whose companions all go, or the full
// name of a single file.
bool CMediaRecorder::DeleteMediaFiles(const std::wstring& wsRoot, const std::wstring& wsDirectory,
                                      const std::wstring& wsName) {
  if (!CRootedDirectory::IsAcceptableName(wsName)) return false;
  CRootedDirectory directory;
  if (!directory.Open(wsRoot, wsDirectory)) return false;
  std::wstring wsExtension;
  // Without a usable description the name is taken as that of one file, such as a log, and only
  // that file is deleted.
  if (!GetMediaFileExtension(directory, wsName, wsExtension)) return directory.DeleteFile(wsName);
  // The result of the whole call is that of the description. The companions below may be missing,
  // so their results are ignored.
  const bool bResult = directory.DeleteFile(wsName + L".mfd");
  for (const std::wstring& wsSuffix :
       {std::wstring(L".index"), std::wstring(L".mif"), std::wstring(L".mif.partial"), wsExtension,
        wsExtension + L".partial", std::wstring(L".header"), std::wstring(L".sig"), std::wstring(L".WAV"),
        std::wstring(SMP4OpenFileRecord::EXTENSION), std::wstring(SMP4OpenFileRecord::DAMAGED_EXTENSION)}) {
    (void)directory.DeleteFile(wsName + wsSuffix);
  }
  return bResult;
}

// Tells which device a file belongs to and which feature covers it. Text and image files are
// judged by name alone, all others by the description beside them.
bool CMediaRecorder::GetFileAssociatedDeviceAndFeatures(const std::wstring& wsPath, int& iDeviceID,
                                                        EDeviceFeature& eFeature) {
  // Searching for separators and dots together keeps a dot in a folder name from passing as an
  // extension: in "a.b/c" the last hit is the slash, so there is no extension.
  const size_t uLast = wsPath.find_last_of(L"\\/.");
  const bool bHasExtension = uLast != std::wstring::npos && wsPath[uLast] == L'.';
  const std::wstring wsExtension = bHasExtension ? wsPath.substr(uLast) : std::wstring();
  if (wsExtension == L".txt" || wsExtension == L".jpg") {
    // Logs and motion images carry their device in the name.
    const size_t uSlash = wsPath.find_last_of(L"\\/");
    const std::wstring wsName = uSlash == std::wstring::npos ? wsPath : wsPath.substr(uSlash + 1);
    int iNumber = 0;
    if (wsExtension == L".jpg") {
      // An image not named as an automatic one belongs to no device here and is refused.
      if (!COldFilesRemover::IsAutoImageFile(wsName, iNumber)) return false;
      eFeature = DF_WATCH_VIDEO;
    } else if (COldFilesRemover::IsLocationsLogFile(wsName, iNumber)) {
      eFeature = DF_VIEW_LOCATION;
    } else if (COldFilesRemover::IsEventsLogFile(wsName, iNumber)) {
      eFeature = DF_VIEW_EVENTS;
    } else if (COldFilesRemover::IsDebugLogFile(wsName, iNumber)) {
      eFeature = DF_VIEW_LOG;
    } else if (COldFilesRemover::IsTransfersListFile(wsName, iNumber)) {
      eFeature = DF_VIEW_FILE_TRANSFERS;
    } else {
      return false;
    }
    iDeviceID = iNumber;
    return true;
  }
  // Stays 0 when the description holds no device ID. The call still succeeds then, so callers must
  // expect 0.
  iDeviceID = 0;
  // "x.mp4" and "x.mif" both come down to "x", so each leads to the same description.
  const std::wstring wsBase = bHasExtension ? wsPath.substr(0, uLast) : wsPath;
  CRootedDirectory directory;
  std::wstring wsName;
  CEasyXML xml;
  if (!OpenBasePath(wsBase, directory, wsName) || !LoadDescription(directory, wsName, xml)) return false;
  int iID = 0;
  if (xml.GetRoot().GetChildByName(L"vrx:DeviceID").GetTextValue(iID)) iDeviceID = iID;
  eFeature = DF_PLAYBACK;
  return true;
}

// ---- Files left open by a cut -----------------------------------------------------------------

namespace {

// The size test comes first because the subtraction is unsigned and would wrap for a name shorter
// than the ending.
bool EndsWith(const std::wstring& ws, const std::wstring& wsEnd) {
  return ws.size() >= wsEnd.size() && ws.compare(ws.size() - wsEnd.size(), wsEnd.size(), wsEnd) == 0;
}

// Completes the files left open in one folder and its subfolders (the
// recordings tree is a few levels deep: device, year, month, day).
void CompleteFolder(const std::wstring& wsFull, const std::wstring& wsRelative, int iDepth,
                    const std::function<bool(const std::wstring&, const std::wstring&)>& fnBusy,
                    SOpenFilesCompletion& result) {
  // The records of this folder are handled before its subfolders, and the counts of all levels add
  // up in the one result.
  std::vector<std::wstring> vNames;
  if (mu::FindFiles(wsFull.c_str(), SMP4OpenFileRecord::EXTENSION, vNames) > 0) {
    for (const std::wstring& wsName : vNames) {
      // The base name is cut off by the length of the ending, which is right only for a name that
      // really ends with it.
      if (!EndsWith(wsName, SMP4OpenFileRecord::EXTENSION)) continue;
      const std::wstring wsBaseName = wsName.substr(0, wsName.size() - std::wcslen(SMP4OpenFileRecord::EXTENSION));
      const std::wstring wsBasePath = wsFull + L"/" + wsBaseName;
      std::wstring wsExtension;
      // Without a readable description the media file's name is unknown, so the record is left in
      // place.
      if (!CMediaRecorder::GetMediaFileExtension(wsBasePath, wsExtension)) continue;
      // A busy file is still being written and must not be completed. The callback gets the folder
      // relative to the root and the media file name; an empty callback means no file is busy.
      if (fnBusy && fnBusy(wsRelative, wsBaseName + wsExtension)) continue;
      const CMP4FileFormatWriter::EOpenFileCompletion eDone =
          CMP4FileFormatWriter::CompleteOpenFile(wsBasePath, wsBasePath + wsExtension);
      if (eDone == CMP4FileFormatWriter::OFC_COMPLETED) {
        ++result.iCompleted;
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Media file %ls%ls completed after a cut",
                        wsBasePath.c_str(), wsExtension.c_str());
      } else if (eDone == CMP4FileFormatWriter::OFC_DAMAGED) {
        // The record's new name is what GetMediaFileStatus looks for to report the recording as
        // damaged.
        ++result.iDamaged;
        (void)mu::RenameFilePath((wsBasePath + SMP4OpenFileRecord::EXTENSION).c_str(),
                                 (wsBasePath + SMP4OpenFileRecord::DAMAGED_EXTENSION).c_str());
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                        "Media file %ls%ls could not be completed after a cut: it is listed as damaged",
                        wsBasePath.c_str(), wsExtension.c_str());
      }
    }
  }
  // iDepth is the number of levels still allowed below this folder, which bounds the recursion.
  if (iDepth <= 0) return;
  std::vector<std::wstring> vFolders;
  if (mu::FindSubDirectories(wsFull.c_str(), vFolders) <= 0) return;
  for (const std::wstring& wsFolder : vFolders) {
    // The relative path grows without a leading slash: "" becomes "a", then "a/b".
    CompleteFolder(wsFull + L"/" + wsFolder, wsRelative.empty() ? wsFolder : wsRelative + L"/" + wsFolder,
                   iDepth - 1, fnBusy, result);
  }
}

}  // namespace

// An empty root returns the untouched result without a search.
SOpenFilesCompletion CMediaRecorder::CompleteFilesLeftOpen(
    const std::wstring& wsRoot, const std::function<bool(const std::wstring&, const std::wstring&)>& fnBusy) {
  FUNC_STATE_ENTRY("MR::CFLO");
  SOpenFilesCompletion result;
  if (wsRoot.empty()) return result;
  // The loop below trims trailing slashes, so that the joined paths have one separator; a root of
  // "/" alone is kept.
  std::wstring wsFull = mu::UnitPath(wsRoot);
  while (wsFull.size() > 1 && wsFull.back() == L'/') wsFull.pop_back();
  CompleteFolder(wsFull, L"", MAX_RECORDING_FOLDER_DEPTH, fnBusy, result);
  return result;
}

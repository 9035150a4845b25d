// The media recorder: its file chain and the writing of packets (see
// MediaRecorder.h). The description and the stored-recording operations are
// in MediaFileDescription.cpp, sections in MediaSection.cpp.
#include "recording/MediaRecorder.h"

#include <cstdio>
#include <cwchar>

#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/PreciseTimer.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "recording/writers/AVIFileFormatWriter.h"
#include "recording/writers/FLVFileFormatWriter.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "recording/writers/RawFileFormatWriter.h"

namespace {

// The table name of a container in lower case, with its dot (".mp4").
std::wstring LowerCaseExtension(EMediaFileFormat eFormat) {
  const wchar_t* wszName = mu::EnumValueToText(eFormat, g_MediaFileFormatEnums, 6);
  std::wstring wsExtension = L".";
  // A null name is read as empty text, which leaves the bare dot.
  for (const wchar_t* p = wszName ? wszName : L""; *p; ++p) {
    wsExtension += (*p >= L'A' && *p <= L'Z') ? static_cast<wchar_t>(*p - L'A' + L'a') : *p;
  }
  return wsExtension;
}

// A name from a device record made fit for a file name: no separator, no
// control character.
std::wstring FileNamePart(std::wstring wsName) {
  mu::ReplaceCharsForFileName(wsName);
  return wsName;
}

// A video packet a file may begin with: the first fragment of parameter
// sets or of a key frame.
bool IsCleanVideoStart(const SMediaPacket& packet) {
  // Both tests are needed: a later fragment of a key frame has the key-frame flag but not the
  // first-fragment one, and a file beginning there would lack the start of its frame.
  return (packet.dwFlags & MPF_FIRST_FRAGMENT) != 0 && (packet.dwFlags & (MPF_PARAMETER_SETS | MPF_KEY_FRAME)) != 0;
}

}  // namespace

CMediaRecorder::CMediaRecorder() = default;

// Close comes before the lock because it takes the lock itself.
CMediaRecorder::~CMediaRecorder() {
  Close();
  CMutexProtection lock(m_mtxRecorder);
  // The stitcher goes before the writer, since it was given a pointer to it.
  m_pStitcher.reset();
  m_pWriter.Reset();
  m_pProtocolManagement.Reset();
}

// A null configuration is accepted: IsCutDue_Unprotected then reports no cut and
// CreateFile_Unprotected fails.
void CMediaRecorder::SetConfiguration(CMediaRecorderConfiguration* pConfiguration) {
  CMutexProtection lock(m_mtxRecorder);
  m_pConfiguration = pConfiguration;
}

// Packets for this recorder wait until fn returns, so fn should be short.
void CMediaRecorder::RunWithRecorderLocked(const std::function<void()>& fn) {
  CMutexProtection lock(m_mtxRecorder);
  fn();
}

void CMediaRecorder::SetProtocolManagement(IRecorderHub* pHub) {
  CMutexProtection lock(m_mtxRecorder);
  m_pProtocolManagement.Reset(pHub);
}

void CMediaRecorder::SetLocalDevice(bool bLocal) {
  CMutexProtection lock(m_mtxRecorder);
  m_bLocalDevice = bLocal;
}

bool CMediaRecorder::IsLocalDevice() const {
  CMutexProtection lock(m_mtxRecorder);
  return m_bLocalDevice;
}

void CMediaRecorder::SetOnline(bool bOnline) {
  CMutexProtection lock(m_mtxRecorder);
  m_bOnline = bOnline;
}

// Atomic, so it needs no lock. True when at least one reason is new: with binary 01 set, adding 11
// gives true, adding 01 again gives false.
bool CMediaRecorder::SetRecordingReasons(unsigned int uReasons) {
  const unsigned int uBefore = m_uiReasonFlags.fetch_or(uReasons);
  return (uBefore | uReasons) != uBefore;
}

// True when at least one of the given reasons was set: with binary 01 set, removing 11 gives true
// and leaves 0.
bool CMediaRecorder::UnsetRecordingReasons(unsigned int uReasons) {
  const unsigned int uBefore = m_uiReasonFlags.fetch_and(~uReasons);
  return (uBefore & uReasons) != 0;
}

// Channel types other than sound and picture are refused, so the writing step has just these two
// to handle.
bool CMediaRecorder::IsPacketForThisRecorder(const SMediaPacket& packet) const {
  if (packet.iDeviceID != m_iDeviceID) return false;
  if (packet.eChannelType == SCT_VIDEO) return packet.iChannel == m_iVideoChannel;
  if (packet.eChannelType == SCT_AUDIO) return packet.iChannel == m_iAudioChannel;
  return false;
}

bool CMediaRecorder::IsPrevFileCloseRecommended(const SMediaPacket& packet) const {
  CMutexProtection lock(m_mtxRecorder);
  return IsPrevFileCloseRecommended_Unprotected(packet);
}

// Tells whether a file may end before this packet. Once parameter sets have been seen, only a
// video packet carrying them will do, so that the next file starts with them. Until then any
// packet is accepted, which also covers a recorder with sound only: it gathers no video flags.
bool CMediaRecorder::IsPrevFileCloseRecommended_Unprotected(const SMediaPacket& packet) const {
  if ((m_dwVideoFlagsSeen & MPF_PARAMETER_SETS) == 0) return true;
  return packet.eChannelType == SCT_VIDEO && (packet.dwFlags & MPF_PARAMETER_SETS) != 0;
}

int CMediaRecorder::HandleMediaPacket(const SMediaPacket& packet) {
  CMutexProtection lock(m_mtxRecorder);
  return HandleMediaPacket_Unprotected(packet);
}

// True when the packet may be written. After number 7, 8 passes and 9 starts the skipping, which
// lasts until IsCleanVideoStart accepts a packet; that may be 9 itself. The next number is
// computed unsigned, so 2147483647 is followed by -2147483648 without a signed overflow.
bool CMediaRecorder::FollowVideoSequence_Unprotected(const SMediaPacket& packet) {
  // A lost packet (a full queue or ring dropped it) leaves the frames after
  // it without their reference: skip until the next key-frame unit. Number
  // 0 is a producer starting afresh, not a loss.
  const bool bGap = m_bVideoSequenceKnown && packet.iPacketNumber != 0 &&
                    packet.iPacketNumber != static_cast<int32_t>(static_cast<uint32_t>(m_iLastVideoPacketNumber) + 1u);
  // Kept for skipped packets too, so that one loss counts as one gap and the next packet is
  // compared with its real predecessor.
  m_bVideoSequenceKnown = true;
  m_iLastVideoPacketNumber = packet.iPacketNumber;
  if (bGap) m_bSkippingVideo = true;
  // Not the same as bGap: HandleMediaPacket_Unprotected sets the flag as well, after dropping
  // video for a time gap or a taken name.
  if (!m_bSkippingVideo) return true;
  if (!IsCleanVideoStart(packet)) return false;
  m_bSkippingVideo = false;
  return true;
}

// Says whether the file has reached its limit in size or time. A threshold of 0 or less switches
// that limit off. Where the file may actually end is decided by
// IsPrevFileCloseRecommended_Unprotected.
bool CMediaRecorder::IsCutDue_Unprotected(const SMediaPacket& packet) {
  if (m_pConfiguration == nullptr) return false;
  const long long llSizeThreshold = m_pConfiguration->m_llFileSizeSplitThreshold;
  // With no bytes counted yet there is no cut by size; otherwise a packet larger than the
  // threshold would ask for a cut of a file that holds nothing.
  if (llSizeThreshold > 0 && m_ullFileBytes != 0) {
    // Bytes the stitcher has gathered count as well, as they are not yet part of m_ullFileBytes.
    const uint64_t ullHeld = m_pStitcher ? static_cast<uint64_t>(m_pStitcher->GetBytesGathered()) : 0;
    const uint64_t ullAfter =
        m_ullFileBytes + static_cast<uint64_t>(packet.iDataLength > 0 ? packet.iDataLength : 0) + ullHeld;
    // With a threshold of 1000, a file of 900, a packet of 60 and 50 held, the sum of 1010 asks
    // for a cut; exactly 1000 does not.
    if (ullAfter > static_cast<uint64_t>(llSizeThreshold)) return true;
  }
  const int iTimeThreshold = m_pConfiguration->m_iFileTimeSplitThreshold;
  if (m_pWriter && iTimeThreshold > 0) {
    const uint64_t ullFirst = m_pWriter->GetFirstTimestamp();
    // A first timestamp of 0 means there is none yet, and an earlier packet is left out because
    // the unsigned difference would wrap. The division drops the rest: with a threshold of 60, a
    // difference of 60999999 gives 60 and no cut, 61000000 gives 61 and a cut.
    if (ullFirst != 0 && packet.ullTimestamp > ullFirst &&
        (packet.ullTimestamp - ullFirst) / 1000000u > static_cast<uint64_t>(iTimeThreshold)) {
      return true;
    }
  }
  return false;
}

// Takes a packet through acceptance, cut, creation and writing; the lock must be held. Returns the
// bytes the media file grew by, 0 when the packet was dropped or the file did not grow, and -1
// when creating or writing failed.
int CMediaRecorder::HandleMediaPacket_Unprotected(const SMediaPacket& packet) {
  FUNC_STATE_ENTRY("MR::HMP");
  // 1. Acceptance.
  if (m_bFilesEnded) return 0;
  // After a failed creation packets are dropped, so that not every one of them tries again. A
  // pending close, ClearCreateFailed or HandleConfigurationChange opens the way for another
  // attempt.
  if (m_bCreateFailed && !m_bClosePending) return 0;
  if (!IsPacketForThisRecorder(packet)) return 0;
  if (packet.eChannelType == SCT_VIDEO) {
    // Noted before the sequence check, so parameter sets in a skipped packet count as seen too.
    m_dwVideoFlagsSeen |= packet.dwFlags;
    if (!FollowVideoSequence_Unprotected(packet)) return 0;
  }
  // A gap the file's time table cannot hold ends the file before the
  // packet; the next file begins at a clean video start.
  if (m_pWriter && m_pWriter->IsValid() && m_pWriter->IsGapTooLong(packet.eChannelType, packet.ullTimestamp)) {
    // Within the file's own second the next file would take its name and
    // replace it: the packets wait out that second instead.
    mu::STimeComponents tcNow;
    mu::GetCurrentLocalTimeComponents(tcNow);
    if (tcNow == m_tcFileCreated) {
      // Dropped video leaves later frames without their reference, so video resumes at a clean
      // start; sound can resume with any packet.
      if (packet.eChannelType == SCT_VIDEO) m_bSkippingVideo = true;
      return 0;
    }
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Media recorder: time gap too long for the file, closing it");
    CloseInternalFiles_Unprotected();
    // The old file is closed at this point. A sound packet or a clean video start goes on and
    // opens the next file at once.
    if (packet.eChannelType == SCT_VIDEO && !IsCleanVideoStart(packet)) {
      m_bSkippingVideo = true;
      return 0;
    }
  }
  // 2./3. Cut decision and cut point.
  const bool bOpen = m_pWriter && m_pWriter->IsValid();
  // Without an open file one is created whether or not a cut is due.
  bool bCreate = !bOpen;
  if (m_bClosePending || IsCutDue_Unprotected(packet)) {
    // The next file's name holds the second it is made in: within the
    // current file's second it would replace that file, so the file goes on
    // to the next clean point in a later second.
    mu::STimeComponents tcNow;
    mu::GetCurrentLocalTimeComponents(tcNow);
    // With no file open there is none to replace, so the second does not matter.
    const bool bSameSecond = bOpen && tcNow == m_tcFileCreated;
    // When the packet is no fit cut point the file goes on, and the same question comes up again
    // with the next packet.
    if (!bSameSecond && IsPrevFileCloseRecommended_Unprotected(packet)) {
      CloseInternalFiles_Unprotected();
      bCreate = true;
    }
  }
  // 4. A new file. A name that is taken (a file closed within its own
  // second, by a stop or a new configuration, or a clock set back) would
  // replace a recording: the packets wait for a free name, and the file
  // begins at a clean video start.
  if (bCreate) {
    // CFR_CREATED also means that both writer and stitcher exist, which the writing step relies
    // on.
    const ECreateResult eCreated = CreateFile_Unprotected();
    if (eCreated == CFR_FAILED) return -1;
    if (eCreated == CFR_NAME_TAKEN) {
      if (packet.eChannelType == SCT_VIDEO) m_bSkippingVideo = true;
      return 0;
    }
  }
  // 5. The packet to the writer.
  m_pWriter->m_eCurrentChannelType = packet.eChannelType;
  m_pWriter->m_ullCurrentTimestamp = packet.ullTimestamp;
  m_pWriter->m_dwCurrentFlags = packet.dwFlags;
  bool bWritten = false;
  if (packet.eChannelType == SCT_VIDEO) {
    // Video passes through the stitcher, which gathers the fragments for the writer; sound goes to
    // the writer directly.
    bWritten = m_pStitcher->HandleMediaPacket(packet);
  } else if (packet.eChannelType == SCT_AUDIO) {
    bWritten = m_pWriter->Write(packet.pData, packet.iDataLength) != 0;
  }
  // 6. A write error ends the file; the next packet begins another.
  if (m_pWriter->GetWriteErrors() != 0) {
    CloseInternalFiles_Unprotected();
    return -1;
  }
  if (!bWritten) return 0;
  // 8. The growth of the media file.
  m_bPacketWritten = true;
  const uint64_t ullPosition = m_pWriter->GetLastMediaFilePosition();
  if (ullPosition == m_ullFileBytes) return 0;
  const uint64_t ullBefore = m_ullFileBytes;
  m_ullFileBytes = ullPosition;
  // A position that moved back counts as no growth but becomes the new base: 5000, then 4000,
  // returns 0, and a following 4500 returns 500.
  if (ullPosition < ullBefore) return 0;
  const uint64_t ullGrowth = ullPosition - ullBefore;
  // Capped at the largest int, as a wrapped negative value could be taken for the failure result.
  return ullGrowth > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ullGrowth);
}

// Sets m_eFileFormat and the extension together, from the channels recorded and the format
// configured for that mix. m_DeviceStatus must be current, as codec names come from it;
// CreateFile_Unprotected loads it first.
void CMediaRecorder::GetTargetFileExtension_Unprotected(std::wstring& wsExtension) {
  const bool bVideo = m_iVideoChannel >= 0;
  const bool bAudio = m_iAudioChannel >= 0;
  EMediaFileFormat eConfigured = MFF_ANY;
  std::wstring wsCodec;
  if (bAudio && !bVideo) {
    eConfigured = m_pConfiguration->m_eAudioFileFormat;
    if (eConfigured == MFF_ANY || eConfigured == MFF_RAW || eConfigured == MFF_WAV) {
      // Only PCM goes into a WAV file. Any other codec is written raw with its name as the
      // extension, even when WAV is configured.
      if (m_DeviceStatus.GetAudioCodec(m_iAudioChannel) == MEDIA_CODEC_PCM) {
        m_eFileFormat = MFF_WAV;
        wsExtension = L".WAV";
      } else {
        m_DeviceStatus.GetAudioCodecName(m_iAudioChannel, wsCodec);
        m_eFileFormat = MFF_RAW;
        wsExtension = L"." + FileNamePart(wsCodec);
      }
      return;
    }
  } else if (bVideo && !bAudio) {
    eConfigured = m_pConfiguration->m_eVideoFileFormat;
    // A video-only recording has no use for a sound container: WAV is
    // written raw by codec, like Any and Raw.
    if (eConfigured == MFF_ANY || eConfigured == MFF_RAW || eConfigured == MFF_WAV) {
      m_DeviceStatus.GetVideoCodecName(m_iVideoChannel, wsCodec);
      m_eFileFormat = MFF_RAW;
      wsExtension = L"." + FileNamePart(wsCodec);
      return;
    }
  } else {
    eConfigured = m_pConfiguration->m_eAudioVideoFileFormat;
    // Sound and picture together need a container that holds both: Any and Raw become FLV, WAV
    // becomes AVI. A recorder with neither channel also lands here, and CreateFile_Unprotected
    // refuses it afterwards.
    if (eConfigured == MFF_ANY || eConfigured == MFF_RAW) eConfigured = MFF_FLV;
    if (eConfigured == MFF_WAV) eConfigured = MFF_AVI;
  }
  m_eFileFormat = eConfigured;
  wsExtension = LowerCaseExtension(eConfigured);
}

// Builds the name from the time, the device and the channel number counted from 1. For 10:20:30,
// device 7 and channel 2 the numeric form is "10_20_30_0007_2", which
// GetMediaInformationFromBaseFileName can take apart again.
void CMediaRecorder::MakeBaseName_Unprotected(const mu::STimeComponents& tc, int iChannelNumber,
                                              std::wstring& wsBaseName) {
  wchar_t wszName[MAX_BASE_NAME + 1];
  if (m_pConfiguration->m_bUseNamesInFiles) {
    std::wstring wsDevice = FileNamePart(m_DeviceStatus.m_wsName);
    // A missing name is replaced by the number, here and for the channel below, so that no part of
    // the file name is empty.
    if (wsDevice.empty()) wsDevice = std::to_wstring(m_iDeviceID);
    std::wstring wsChannel;
    if (m_iVideoChannel >= 0) {
      m_DeviceStatus.GetVideoChannelName(m_iVideoChannel, wsChannel);
    } else {
      m_DeviceStatus.GetAudioChannelName(m_iAudioChannel, wsChannel);
    }
    wsChannel = FileNamePart(wsChannel);
    if (wsChannel.empty()) wsChannel = std::to_wstring(iChannelNumber);
    const int iLength = std::swprintf(wszName, MAX_BASE_NAME + 1, L"%02d_%02d_%02d_%ls_%ls", tc.m_iHour,
                                      tc.m_iMinute, tc.m_iSecond, wsDevice.c_str(), wsChannel.c_str());
    // swprintf returns a negative value when the text does not fit. Names that are too long
    // therefore fall through to the numeric form instead of being cut off.
    if (iLength > 0 && iLength <= MAX_BASE_NAME) {
      wsBaseName = wszName;
      return;
    }
  }
  std::swprintf(wszName, MAX_BASE_NAME + 1, L"%02d_%02d_%02d_%04d_%d", tc.m_iHour, tc.m_iMinute, tc.m_iSecond,
                static_cast<int>(m_iDeviceID), iChannelNumber);
  wsBaseName = wszName;
}

// The caller owns the new object. A format without a writer of its own, such as MFF_ANY, gives
// null, which CreateFile_Unprotected turns into a failure.
CFileFormatStreamWriter* CMediaRecorder::CreateFileFormatWriterObject(EMediaFileFormat eFormat) {
  switch (eFormat) {
    case MFF_MP4:
      return new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>();
    case MFF_RAW:
      return new AutoDeleteThreadObjectImpl<CRawFileFormatWriter>();
    case MFF_FLV:
      return new AutoDeleteThreadObjectImpl<CFLVFileFormatWriter>();
    case MFF_AVI:
      return new AutoDeleteThreadObjectImpl<CAVIFileFormatWriter>();
    case MFF_WAV:
      return new AutoDeleteThreadObjectImpl<CWAVFileFormatWriter>();
    default:
      return nullptr;
  }
}

// Makes the media, index and description files and writes the header. Failures in the first two
// steps leave m_bCreateFailed alone, so the next packet may try again; later ones leave it set and
// packets are then dropped. CFR_NAME_TAKEN clears it, as the name will be free in a later second.
CMediaRecorder::ECreateResult CMediaRecorder::CreateFile_Unprotected() {
  // 1. A sane clock.
  mu::STimeComponents tc;
  mu::GetCurrentLocalTimeComponents(tc);
  if (!mu::IsCurrentTimeSane(tc) || !m_pConfiguration || !m_pProtocolManagement) return CFR_FAILED;
  // 2. The device's records.
  const int iDeviceID = m_iDeviceID;
  // Configuration and status are required; the result for the rules below is ignored.
  if (!m_pProtocolManagement->GetDeviceConfig(iDeviceID, m_DeviceConfiguration) ||
      !m_pProtocolManagement->GetDeviceStatus(iDeviceID, m_DeviceStatus)) {
    return CFR_FAILED;
  }
  (void)m_pProtocolManagement->GetDeviceRules(iDeviceID, m_DeviceRules);
  // 3. From here a failure leaves the recorder quiet.
  m_bCreateFailed = true;
  // With the names empty, IsWritingFile answers no until the new file exists.
  m_wstrFilePathBase.clear();
  m_wstrFileDirectory.clear();
  m_wstrFileExtension.clear();
  m_wstrMediaFileName.clear();
  m_wstrIndexFileName.clear();
  // 4. The dated directory.
  std::wstring wsRelative, wsFull;
  if (!m_pConfiguration->CreateDirectoryForNewFile(FTC_RECORDING, tc, iDeviceID, wsRelative, wsFull)) return CFR_FAILED;
  // 5. Container and extension.
  std::wstring wsExtension;
  // Remembered because the next call overwrites m_eFileFormat; the comparison decides whether the
  // present writer can be used again.
  const EMediaFileFormat ePrevious = m_eFileFormat;
  GetTargetFileExtension_Unprotected(wsExtension);
  // 6. The channel number in the name.
  const int iChannel = m_iVideoChannel >= 0 ? static_cast<int>(m_iVideoChannel) : static_cast<int>(m_iAudioChannel);
  if (iChannel < 0) return CFR_FAILED;
  // 7. The base name.
  std::wstring wsBaseName;
  MakeBaseName_Unprotected(tc, iChannel + 1, wsBaseName);
  // 8. Writer and stitcher; a changed container gets its own writer.
  if (m_pWriter && ePrevious != m_eFileFormat) {
    // The stitcher lets go of the old writer before it is released, so that it does not keep a
    // pointer to it.
    if (m_pStitcher) m_pStitcher->ReleaseWriter();
    m_pWriter.Reset();
  }
  if (!m_pWriter) {
    m_pWriter.Reset(CreateFileFormatWriterObject(m_eFileFormat));
    if (!m_pWriter) return CFR_FAILED;
    if (m_pStitcher) m_pStitcher->SetStreamWriter(m_pWriter.Get());
  }
  if (!m_pStitcher) {
    m_pStitcher.reset(new CMediaPacketsStitcher());
    m_pStitcher->SetStreamWriter(m_pWriter.Get());
  }
  // 9. The names.
  std::wstring wsBase = wsFull;
  // Trimming first and then adding one gives a single separator, whether or not the directory came
  // with its own.
  mu::RemoveLastFolderSeparator(wsBase);
  wsBase += L'/';
  wsBase += wsBaseName;
  if (mu::FileExists((wsBase + wsExtension).c_str())) {
    m_bCreateFailed = false;
    return CFR_NAME_TAKEN;
  }
  // 10. The media and index files.
  if (!m_pWriter->Create(wsBase, wsExtension.c_str(), L".mif")) return CFR_FAILED;
  // The creation second and the names are kept only after Create has succeeded; the checks for a
  // cut within the same second compare with this value.
  m_tcFileCreated = tc;
  m_wstrFilePathBase = wsBase;
  m_wstrFileDirectory = wsRelative;
  mu::RemoveLastFolderSeparator(m_wstrFileDirectory);
  m_wstrFileExtension = wsExtension;
  m_wstrMediaFileName = wsBaseName + wsExtension;
  m_wstrIndexFileName = wsBaseName + L".mif";
  // 11. The writer's settings.
  m_pWriter->m_eMediaFileFormat = static_cast<EMediaFileFormatNumber>(m_eFileFormat);
  // Signing, channels and encryption are set before Prepare and WriteFileHeader, so that they are
  // in place when the header is written.
  m_pWriter->SetProtocolManagement(m_pProtocolManagement->GetMP4StreamHeaderSource());
  m_pWriter->SetSignatureService(m_pProtocolManagement->GetMediaSignatureService());
  m_pWriter->SetChannels(iDeviceID, m_iAudioChannel, m_iVideoChannel);
  m_pWriter->m_bSign = m_pConfiguration->m_bSignFiles;
  m_pWriter->EncryptFile(m_pConfiguration->m_Encryption.m_bEnable, m_pConfiguration->m_Encryption.m_wsKey);
  // 12.
  m_ullFileBytes = 0;
  // 13. The description.
  if (!CreateMediaFileDescription_Unprotected(wsBase + L".mfd", wsExtension, tc)) {
    CloseInternalFiles_Unprotected();
    return CFR_FAILED;
  }
  // 14. Signature start and the container header.
  (void)m_pWriter->Prepare();
  if (!m_pWriter->WriteFileHeader()) {
    CloseInternalFiles_Unprotected();
    return CFR_FAILED;
  }
  m_bCreateFailed = false;
  return CFR_CREATED;
}

// With bFinal, later packets are dropped until HandleConfigurationChange lifts the end; without it
// the next packet may begin a new file.
void CMediaRecorder::CloseInternalFiles(bool bFinal) {
  CMutexProtection lock(m_mtxRecorder);
  CloseInternalFiles_Unprotected();
  if (bFinal) m_bFilesEnded = true;
}

// Ends the current file but keeps writer and stitcher for the next one. It also settles a pending
// close and may be called with no file open.
void CMediaRecorder::CloseInternalFiles_Unprotected() {
  if (m_pWriter) m_pWriter->Close();
  m_bClosePending = false;
  m_wstrFilePathBase.clear();
  m_wstrFileDirectory.clear();
  m_wstrFileExtension.clear();
  m_wstrMediaFileName.clear();
  m_wstrIndexFileName.clear();
}

// Only asks for the cut: the file ends at the next packet that is a fit cut point in a later
// second.
void CMediaRecorder::SetClosePending() {
  CMutexProtection lock(m_mtxRecorder);
  m_bClosePending = true;
}

void CMediaRecorder::Close() {
  FUNC_STATE_ENTRY("MR::Cl");
  CMutexProtection lock(m_mtxRecorder);
  CloseInternalFiles_Unprotected();
  if (m_pStitcher) m_pStitcher->SetEndOfStream();
}

// The inner block gives the lock back before Close takes it itself.
void CMediaRecorder::HandleDeviceDisconnection() {
  {
    CMutexProtection lock(m_mtxRecorder);
    m_bOnline = false;
  }
  Close();
}

// Ends the file made with the old settings and clears both flags that hold packets back, so the
// next packet can begin a file with the new ones.
void CMediaRecorder::HandleConfigurationChange() {
  FUNC_STATE_ENTRY("MR::HCC");
  CMutexProtection lock(m_mtxRecorder);
  CloseInternalFiles_Unprotected();
  m_bCreateFailed = false;
  m_bFilesEnded = false;
}

// The recording stream is used only for a local device whose encoder is not a single-channel one
// for this video channel. The description and the status comparison both ask here, so they look at
// the same stream.
EMediaStreamDestination CMediaRecorder::GetVideoDestination_Unprotected() const {
  return (m_bLocalDevice && !m_DeviceStatus.IsSingleVideoChannelEncoder(m_iVideoChannel)) ? MSD_RECORDING
                                                                                           : MSD_BROADCAST;
}

// Asks for a new file when the picture size or the sound format no longer matches the current one.
// The writer's attributes are updated at once, so the same change does not ask for a second cut
// with the next status.
void CMediaRecorder::HandleDeviceStatusUpdate(const CCaptureDeviceStatus& status) {
  FUNC_STATE_ENTRY("MR::HDSU");
  CMutexProtection lock(m_mtxRecorder);
  // Without a writer there is nothing to compare with, and CreateFile_Unprotected fetches the
  // status on its own.
  if (status.m_iDeviceID != m_iDeviceID || !m_pWriter) return;
  m_DeviceStatus = status;
  if (m_iVideoChannel >= 0) {
    int iWidth = 0, iHeight = 0;
    if (m_DeviceStatus.GetVideoImageSize(m_iVideoChannel, GetVideoDestination_Unprotected(), iWidth, iHeight) &&
        (iWidth != m_pWriter->m_VideoAttributes.m_ImageSize.m_iWidth ||
         iHeight != m_pWriter->m_VideoAttributes.m_ImageSize.m_iHeight)) {
      m_bClosePending = true;
      m_DeviceStatus.GetVideoChannelAttributes(m_iVideoChannel, GetVideoDestination_Unprotected(),
                                               m_pWriter->m_VideoAttributes);
    }
  }
  // Either a new sample rate or a new number of sub-channels is enough.
  if (m_iAudioChannel >= 0 &&
      (m_DeviceStatus.GetAudioChannelSampleRate(m_iAudioChannel) != m_pWriter->m_AudioAttributes.m_iSampleRate ||
       m_DeviceStatus.GetNumberOfAudioSubChannels(m_iAudioChannel) !=
           m_pWriter->m_AudioAttributes.m_iNumberOfChannels)) {
    m_bClosePending = true;
    m_DeviceStatus.GetAudioChannelAttributes(m_iAudioChannel, m_pWriter->m_AudioAttributes);
  }
}

// No open file means nothing to flush, which counts as success.
bool CMediaRecorder::FlushFiles() {
  CMutexProtection lock(m_mtxRecorder);
  if (!m_pWriter || !m_pWriter->IsValid()) return true;
  return m_pWriter->Flush();
}

bool CMediaRecorder::IsCreateFailed() const {
  CMutexProtection lock(m_mtxRecorder);
  return m_bCreateFailed;
}

void CMediaRecorder::ClearCreateFailed() {
  CMutexProtection lock(m_mtxRecorder);
  m_bCreateFailed = false;
}

// Says whether the given name is the media or index file being written now. The directory is
// relative, as CreateDirectoryForNewFile gave it, and is compared without its last separator on
// both sides.
bool CMediaRecorder::IsWritingFile(const std::wstring& wsDirectory, const std::wstring& wsFileName) const {
  CMutexProtection lock(m_mtxRecorder);
  if (m_wstrMediaFileName.empty()) return false;
  if (wsFileName != m_wstrMediaFileName && wsFileName != m_wstrIndexFileName) return false;
  std::wstring wsAsked = wsDirectory;
  mu::RemoveLastFolderSeparator(wsAsked);
  return mu::CompareDirectoryPaths(wsAsked.c_str(), m_wstrFileDirectory.c_str()) == 0;
}

// Returns a copy made under the lock; empty when no file is open.
std::wstring CMediaRecorder::GetFilePathBase() const {
  CMutexProtection lock(m_mtxRecorder);
  return m_wstrFilePathBase;
}

std::wstring CMediaRecorder::GetFileDirectory() const {
  CMutexProtection lock(m_mtxRecorder);
  return m_wstrFileDirectory;
}

std::wstring CMediaRecorder::GetMediaFileName() const {
  CMutexProtection lock(m_mtxRecorder);
  return m_wstrMediaFileName;
}

// Returns the number of characters written, or 0 when the recorder's own line does not fit.
int CMediaRecorder::ReportState(char* szBuffer, int iSize) const {
  if (szBuffer == nullptr || iSize <= 0) return 0;
  CMutexProtection lock(m_mtxRecorder);
  const int iLength = std::snprintf(szBuffer, static_cast<size_t>(iSize),
                                    "Recorder dev=%d vid=%d aud=%d online=%d create-failed=%d rec1=%d closef=%d\r\n",
                                    static_cast<int>(m_iDeviceID), static_cast<int>(m_iVideoChannel),
                                    static_cast<int>(m_iAudioChannel), m_bOnline ? 1 : 0, m_bCreateFailed ? 1 : 0,
                                    m_bPacketWritten ? 1 : 0, m_bClosePending ? 1 : 0);
  // snprintf returns the length the full text needs, so a value of iSize or more means it was cut
  // off.
  if (iLength <= 0 || iLength >= iSize) return 0;
  int iWritten = iLength;
  // The writer continues over the terminating zero, with the space that is left.
  if (m_pWriter) iWritten += m_pWriter->ReportState(szBuffer + iWritten, iSize - iWritten);
  return iWritten;
}

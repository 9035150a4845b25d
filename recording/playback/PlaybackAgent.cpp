// The playback agent (see PlaybackAgent.h).
#include "recording/playback/PlaybackAgent.h"

#include <algorithm>
#include <cstring>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextConversion.h"
#include "core/TimeComponents.h"
#include "core/XmlDocument.h"
#include "recording/MediaRecorder.h"

namespace {

// Plays a recorded media file to a chain of monitors, one frame at a time. Init opens the files
// and stands paused on record 0; Play queues a read job, ReadNextFrame loads a frame and queues
// SendNextPacket, which sends it in fragments, and AdvanceFrame_Unprotected computes the pause
// before the next read. m_mtxAgent guards the shared state and is let go around sends that have a
// done handler. Queued jobs and packets in flight hold a reference to the agent. Commands that
// move the position cancel queued jobs and set m_bPositionChanged, so a packet still in flight
// cannot advance the old frame.
constexpr long long kRetryReadMicros = 1000000;
constexpr long long kRetrySendMicros = 100000;
constexpr long long kFileCheckMicros = 10000000;
constexpr long long kMinDelayMicros = 100;
constexpr long long kOneSecond = 1000000;

// Other channel types pass through unchanged.
int PlaybackChannelOf(int iChannel) {
  if (iChannel == SCT_VIDEO) return SCT_PLAYBACK_VIDEO;
  if (iChannel == SCT_AUDIO) return SCT_PLAYBACK_AUDIO;
  return iChannel;
}

}  // namespace

CPlaybackAgent::CPlaybackAgent(IPlaybackHub* pHub, const SSettings& settings)
    : m_iPlaybackID(settings.iPlaybackID), m_Settings(settings), m_pHub(pHub) {}

CPlaybackAgent::~CPlaybackAgent() {
  FUNC_STATE_ENTRY("~PlA");
}

bool CPlaybackAgent::ReadMediaFileDescription_Unprotected(const std::wstring& wsName) {
  m_mtxAgent.AssertHeld();
  FUNC_STATE_ENTRY("PlA::RMFD");
  SMediaFileStatus status;
  if (!CMediaRecorder::GetMediaFileStatus(m_Directory, wsName, status) || status.m_wsExtension.empty()) return false;
  mu::STimeComponents tc;
  if (!mu::GetTimeComponentsFromString(status.m_wsStartTime, tc)) return false;
  CEasyXML xml;
  if (!CMediaRecorder::LoadMediaFileDescription(m_Directory, wsName, xml)) return false;
  CEasyXMLNode xnRoot = xml.GetRoot();
  std::wstring wsEncrypted;
  // Only the exact text "True" marks the file as encrypted; a missing attribute means plain data,
  // for which m_sKey stays empty and Decrypt_Unprotected does nothing.
  const bool bEncrypted = xnRoot.GetChildByName(L"vrx:Encryption").GetAttributeValue(L"vrx:Enable", wsEncrypted) &&
                          wsEncrypted == L"True";
  m_sKey.clear();
  if (bEncrypted) {
    // An encrypted file is refused when no active key is configured, since its frames could not be
    // restored.
    if (!m_Settings.encryption.IsActive()) return false;
    mu::ConvertString(m_Settings.encryption.m_wsKey.c_str(), static_cast<int>(m_Settings.encryption.m_wsKey.size()), m_sKey);
    if (m_sKey.empty()) return false;
  }
  // A file without one of the channels keeps that channel's values.
  (void)m_AudioAttributes.TryFromXML(xnRoot);
  (void)m_VideoAttributes.TryFromXML(xnRoot);
  const long long llTotal =
      static_cast<long long>(m_AudioAttributes.m_iBitrate) + static_cast<long long>(m_VideoAttributes.m_iBitrate);
  // The sum is the divisor of the next step, so zero must be refused here.
  if (llTotal <= 0) return false;
  // The lead is the time in microseconds that 262144 bits last at the total bit rate, at most one
  // second. At 2000000 bits per second it is 131072; at 100000 the quotient 2621440 is cut to
  // 1000000.
  m_llLeadAllowance = std::min<long long>(262144000000LL / llTotal, kOneSecond);
  // A file that names no frame rate leaves the earlier one in force.
  if (m_VideoAttributes.m_iFrameRate > 0) m_iFrameRate = m_VideoAttributes.m_iFrameRate;
  m_iRecordingDeviceID = status.m_iDeviceID;
  m_bLocalDevice = status.m_bLocalDevice;
  m_wsExtension = status.m_wsExtension;
  m_wsStartingTime = status.m_wsStartTime;
  unsigned long long ullSeconds = 0;
  mu::SetLocalTimeComponents(ullSeconds, tc);
  // Serves as the wall-clock base for locations and as the limit after which SetNextMediaFile
  // looks for a later file.
  m_llStartingSeconds = static_cast<long long>(ullSeconds);
  return true;
}

// Prefers the versioned ".mif" index and takes ".index", treated as version 0, only when the first
// cannot be opened. A ".mif" with an unreadable or unsupported version fails the open and does not
// fall back.
bool CPlaybackAgent::OpenIndexFile_Unprotected(const std::wstring& wsName) {
  m_mtxAgent.AssertHeld();
  FUNC_STATE_ENTRY("PlA::OIF");
  m_IndexFile.Close();
  if (m_Directory.OpenFile(wsName + L".mif", CFileAccess::FM_ReadOnly, m_IndexFile)) {
    SMediaFileIndexRecord version;
    if (!version.ReadVersion(m_IndexFile) || version.m_iVersion < 1 ||
        version.m_iVersion > SMediaFileIndexRecord::CURRENT_VERSION)
      return false;
    m_iIndexVersion = version.m_iVersion;
    m_wsIndexName = wsName + L".mif";
  } else if (m_Directory.OpenFile(wsName + L".index", CFileAccess::FM_ReadOnly, m_IndexFile)) {
    m_iIndexVersion = 0;
    m_wsIndexName = wsName + L".index";
  } else {
    return false;
  }
  // Version 0 has no usable times: FindTime then refuses, packets carry timestamp 0 and the pace
  // comes from frame rate or bit rate.
  m_bTimes = m_iIndexVersion > 0;
  unsigned long long ullChange = 0, ullAccess = 0, ullModification = 0;
  // The ending time is the index file's last modification. Clearing it first leaves it empty, not
  // stale, when the times cannot be read.
  m_wsEndingTime.clear();
  if (m_Directory.GetFileTimes(m_wsIndexName, ullChange, ullAccess, ullModification)) {
    mu::STimeComponents tc;
    mu::GetLocalTimeComponents(ullModification, tc);
    mu::GetTimeComponentsAsString(tc, m_wsEndingTime);
  }
  m_llFrameCount = CountRecords_Unprotected();
  return true;
}

// Derived from the current file size, so records appended by a recording in progress show up at
// the next call.
long long CPlaybackAgent::CountRecords_Unprotected() {
  return static_cast<long long>(SMediaFileIndexRecord::GetRecordsCount(m_iIndexVersion, m_IndexFile.GetSize()));
}

void CPlaybackAgent::ReadHeaderFile_Unprotected(const std::wstring& wsName) {
  m_mtxAgent.AssertHeld();
  FUNC_STATE_ENTRY("PlA::RHF");
  m_vHeader.clear();
  CFileAccess file;
  if (!m_Directory.OpenFile(wsName + L".header", CFileAccess::FM_ReadOnly, file)) return;
  const unsigned long long ullSize = file.GetSize();
  // Checked before the buffer is sized, so an oversized file cannot cause a large allocation.
  if (ullSize == 0 || ullSize > MAX_HEADER_SIZE) return;
  m_vHeader.resize(static_cast<size_t>(ullSize));
  size_t uRead = 0;
  while (uRead < m_vHeader.size()) {
    const int iNow = file.Read(m_vHeader.data() + uRead, static_cast<int>(m_vHeader.size() - uRead));
    if (iNow <= 0) break;
    uRead += static_cast<size_t>(iNow);
  }
  // A partly read header is dropped whole; OpenFiles_Unprotected then treats it like a missing
  // file and tries the bytes before the first frame.
  if (uRead != m_vHeader.size()) m_vHeader.clear();
}

bool CPlaybackAgent::ReadRecord_Unprotected(long long llRecord, SMediaFileIndexRecord& record) {
  m_mtxAgent.AssertHeld();
  if (llRecord < 0) return false;
  if (!m_IndexFile.SetPosition(SMediaFileIndexRecord::GetRecordFilePosition(m_iIndexVersion,
                                                                            static_cast<uint64_t>(llRecord))))
    return false;
  record.Reset();
  // Set after Reset and before the read, so that the read finds the index's version in the record.
  record.m_iVersion = m_iIndexVersion;
  if (!record.ReadFromFile(m_IndexFile)) return false;
  // A record pointing past the media file's end is not (yet) readable.
  return record.m_ullFilePosition <= m_ullMediaFileSize;
}

// Reads into a local record first, so a failure leaves m_Current and m_llFrameIndex still
// describing the same frame.
bool CPlaybackAgent::MakeCurrent_Unprotected(long long llRecord) {
  m_mtxAgent.AssertHeld();
  FUNC_STATE_ENTRY("PlA::RISMP");
  SMediaFileIndexRecord record;
  if (!ReadRecord_Unprotected(llRecord, record)) return false;
  m_Current = record;
  m_llFrameIndex = llRecord;
  return true;
}

bool CPlaybackAgent::ReadMediaBytes_Unprotected(uint64_t ullPosition, uint32_t uSize,
                                                std::vector<unsigned char>& vBuffer) {
  m_mtxAgent.AssertHeld();
  FUNC_STATE_ENTRY("PlA::ReadFr");
  // Comparing with the remaining bytes avoids an overflow in position plus size. In a file of 1000
  // bytes, position 900 with size 200 is refused because only 100 remain.
  if (uSize > MAX_FRAME_SIZE || ullPosition > m_ullMediaFileSize || uSize > m_ullMediaFileSize - ullPosition)
    return false;
  // The buffer only grows, so its size is not the number of valid bytes; callers must keep uSize
  // themselves, as m_uFrameSize does for frames.
  if (vBuffer.size() < uSize) vBuffer.resize(uSize);
  if (uSize == 0) return true;
  if (!m_MediaFile.SetPosition(ullPosition)) return false;
  size_t uRead = 0;
  while (uRead < uSize) {
    const int iNow = m_MediaFile.Read(vBuffer.data() + uRead, static_cast<int>(uSize - uRead));
    // An early end of file fails the whole read, so no caller gets a frame filled only in part.
    if (iNow <= 0) return false;
    uRead += static_cast<size_t>(iNow);
  }
  Decrypt_Unprotected(ullPosition, vBuffer.data(), uSize);
  return true;
}

void CPlaybackAgent::Decrypt_Unprotected(uint64_t ullPosition, unsigned char* pData, size_t uSize) {
  m_mtxAgent.AssertHeld();
  FUNC_STATE_ENTRY("PlA::Dec");
  if (m_sKey.empty()) return;
  // The key repeats from the start of the media file, not of the frame. With a 5-byte key,
  // position 12 starts at key byte 2, so a frame can be decrypted without reading what precedes
  // it.
  size_t uKey = static_cast<size_t>(ullPosition % m_sKey.size());
  for (size_t i = 0; i < uSize; ++i) {
    pData[i] ^= static_cast<unsigned char>(m_sKey[uKey]);
    if (++uKey == m_sKey.size()) uKey = 0;
  }
}

bool CPlaybackAgent::OpenFiles_Unprotected(const std::wstring& wsName) {
  m_mtxAgent.AssertHeld();
  // The description comes first because it supplies the key and the media extension; the index
  // then supplies the version and count on which reading a record depends.
  if (!ReadMediaFileDescription_Unprotected(wsName) || !OpenIndexFile_Unprotected(wsName)) return false;
  ReadHeaderFile_Unprotected(wsName);
  m_MediaFile.Close();
  if (!m_Directory.OpenFile(wsName + m_wsExtension, CFileAccess::FM_ReadOnly, m_MediaFile)) return false;
  // Must be set before the first ReadRecord_Unprotected call, which rejects records pointing past
  // this size.
  m_ullMediaFileSize = m_MediaFile.GetSize();
  // Stays 0 with fewer than two records, which FillInitializationMessage_Unprotected reports as a
  // length of zero seconds.
  m_ullEndTime = 0;
  if (m_llFrameCount >= 2) {
    SMediaFileIndexRecord last;
    if (ReadRecord_Unprotected(m_llFrameCount - 1, last)) m_ullEndTime = last.m_ullTimeOffset;
  }
  // An index without a readable first record fails here, so a successful open has a current frame.
  if (!MakeCurrent_Unprotected(0)) return false;
  m_ullStartTime = m_Current.m_ullTimeOffset;
  // Without a ".header" file, the bytes before the first frame are the
  // stream header.
  if (m_vHeader.empty() && m_Current.m_ullFilePosition > 0 && m_Current.m_ullFilePosition <= MAX_HEADER_SIZE) {
    if (!ReadMediaBytes_Unprotected(0, static_cast<uint32_t>(m_Current.m_ullFilePosition), m_vHeader))
      m_vHeader.clear();
    else
      m_vHeader.resize(static_cast<size_t>(m_Current.m_ullFilePosition));
  }
  // Stored only after everything opened; SetNextMediaFile uses it to pass over the file now
  // playing.
  m_wsBaseName = wsName;
  return true;
}

bool CPlaybackAgent::Init(const std::wstring& wsRoot, const std::wstring& wsRelative, const std::wstring& wsName) {
  FUNC_STATE_ENTRY("PlA::Init");
  CMutexProtection lock(m_mtxAgent);
  if (!m_pHub || m_eState == PS_CLOSED) return false;
  m_iMonitorsCount = m_pHub->ParseMonitorsChain(m_Settings.wsMonitorsChain, m_pMonitors);
  if (m_iMonitorsCount < 1 || m_iMonitorsCount > MAX_MONITORS) return false;
  // Checked before the name is joined with extensions and opened below the directory.
  if (!CRootedDirectory::IsAcceptableName(wsName)) return false;
  m_Directory.Close();
  if (!m_Directory.Open(wsRoot, wsRelative)) return false;
  if (!OpenFiles_Unprotected(wsName)) {
    m_IndexFile.Close();
    m_MediaFile.Close();
    return false;
  }
  m_wsRoot = wsRoot;
  m_wsRelative = wsRelative;
  m_LocationFinder.SetDeviceID(m_iRecordingDeviceID);
  m_LocationFinder.SetDirectory(wsRoot, wsRelative);
  if (m_Settings.bSendLocations) (void)m_LocationFinder.Prepare();
  m_eState = PS_PAUSED;
  m_bPositionChanged = true;
  m_llLastFileCheck = m_pHub->GetMonotonicMicroseconds();
  // Fills a template with the values that stay the same from frame to frame. ReadNextFrame adds
  // the channel, timestamp and positions, and SendNextPacket works on a copy with the fragment's
  // data.
  m_MediaPacket = SPlaybackMediaPacket();
  m_MediaPacket.iDeviceID = m_Settings.iDeviceID;
  m_MediaPacket.iChannel = m_Settings.iPlaybackID;
  m_MediaPacket.m_iMonitorsCount = m_iMonitorsCount;
  // A plain pointer into the agent's own array, which must therefore live as long as a packet uses
  // it; the reference taken for a send in flight provides that.
  m_MediaPacket.m_pMonitors = m_pMonitors.get();
  m_MediaPacket.m_dwFrameCount = static_cast<uint32_t>(m_llFrameCount);
  m_MediaPacket.m_ullFileSize = m_ullMediaFileSize;
  m_LocationPacket = SLocationPlaybackPacket();
  m_LocationPacket.m_iMonitorsCount = m_iMonitorsCount;
  m_LocationPacket.m_pMonitors = m_pMonitors.get();
  m_LocationPacket.m_dwChannelIndex = static_cast<uint32_t>(m_Settings.iPlaybackID);
  m_LocationPacket.m_byPlaybackKind = static_cast<uint8_t>(m_Settings.eStorageHostType);
  return true;
}

// The two values are reset together because AdvanceFrame_Unprotected paces by their difference;
// resetting one alone would make playback rush or stall.
void CPlaybackAgent::ResetContinuousVariables_Unprotected() {
  m_mtxAgent.AssertHeld();
  m_llMediaTimeSent = 0;
  m_llElapsed = 0;
}

void CPlaybackAgent::CancelReadingSchedule_Unprotected() {
  m_mtxAgent.AssertHeld();
  if (!m_pHub) return;
  // Each removal gives back the job's reference through the abort call.
  IScheduler* pReading = m_pHub->GetReadingScheduler();
  IScheduler* pSending = m_pHub->GetSendingScheduler();
  // Repeats until no job with this method and agent is left. The releases run with the lock held,
  // so the caller needs a reference of its own.
  while (pReading && pReading->RemoveTask(nullptr, &CPlaybackAgent::TimeToReadNextFrame, this, 0)) {
  }
  while (pSending && pSending->RemoveTask(nullptr, &CPlaybackAgent::TimeToSendNextPacket, this, 0)) {
  }
}

// Goes to the first frame of the second that lies iSeconds after the start, by an interpolation
// search over the index. It works in whole seconds and needs an index with times; zero goes
// straight to record 0.
bool CPlaybackAgent::FindTime(int iSeconds) {
  FUNC_STATE_ENTRY("PlA::FdTm");
  CMutexProtection lock(m_mtxAgent);
  if (iSeconds < 0 || !m_bTimes || m_eState == PS_CLOSED) return false;
  ResetContinuousVariables_Unprotected();
  m_MediaPacket.iPacketNumber = 0;
  long long llRecord = 0;
  if (iSeconds > 0 && m_llFrameCount >= 2) {
    const long long llTarget = static_cast<long long>(m_ullStartTime / kOneSecond) + iSeconds;
    if (llTarget > static_cast<long long>(m_ullEndTime / kOneSecond)) return false;
    // Throughout the search the record at llLo lies before the target second and the one at llHi
    // does not, so the frame wanted is after llLo and no later than llHi.
    long long llLo = 0, llHi = m_llFrameCount - 1;
    long long llT0 = static_cast<long long>(m_ullStartTime / kOneSecond);
    long long llT1 = static_cast<long long>(m_ullEndTime / kOneSecond);
    llRecord = 0;
    while (llHi - llLo > 1) {
      long long llTry = llLo;
      // Guesses the record in proportion to time. With 1001 records from second 100 to 200 and
      // target 130, the first try is record 300.
      if (llT1 > llT0)
        llTry = llLo + static_cast<long long>(static_cast<double>(llHi - llLo) *
                                              static_cast<double>(llTarget - llT0) /
                                              static_cast<double>(llT1 - llT0));
      // Interpolation alone may stall on uneven times: halve then.
      if (llTry <= llLo || llTry >= llHi) llTry = llLo + (llHi - llLo) / 2;
      SMediaFileIndexRecord record;
      if (!ReadRecord_Unprotected(llTry, record)) return false;
      const long long llTime = static_cast<long long>(record.m_ullTimeOffset / kOneSecond);
      // A hit may lie in the middle of the target second; the walk back below finds that second's
      // first frame.
      if (llTime == llTarget) {
        llRecord = llTry;
        break;
      }
      if (llTime > llTarget) {
        llHi = llTry;
        llT1 = llTime;
      } else {
        llLo = llTry;
        llT0 = llTime;
      }
      llRecord = llLo;
    }
    // The first frame of the target second.
    while (llRecord > 0) {
      SMediaFileIndexRecord previous;
      if (!ReadRecord_Unprotected(llRecord - 1, previous) ||
          static_cast<long long>(previous.m_ullTimeOffset / kOneSecond) < llTarget)
        break;
      --llRecord;
    }
    SMediaFileIndexRecord found;
    // When no frame falls in the target second, the next later one is taken. With records at
    // seconds 10, 12 and 15 and target 13, the search ends on the record at 12 and this step moves
    // to the one at 15.
    if (ReadRecord_Unprotected(llRecord, found) &&
        static_cast<long long>(found.m_ullTimeOffset / kOneSecond) < llTarget && llRecord + 1 < m_llFrameCount)
      ++llRecord;
  }
  // Cancelled only after the search, so a target past the end leaves the queued jobs alone.
  CancelReadingSchedule_Unprotected();
  m_bPositionChanged = true;
  if (!MakeCurrent_Unprotected(llRecord)) return false;
  // With a packet in flight no read is queued here: the end of that send sees m_bPositionChanged
  // and queues it, which keeps the frame buffer untouched until then.
  if (m_eState == PS_PLAYING && !m_bPacketInFlight) ScheduleReadNextFrame_Unprotected(0, "read frame position changed");
  return true;
}

bool CPlaybackAgent::SetPosition(int iCommandIndex, long long llRecord, bool bReset) {
  FUNC_STATE_ENTRY("PlA::SetPos");
  CMutexProtection lock(m_mtxAgent);
  if (m_eState == PS_CLOSED) return false;
  CancelReadingSchedule_Unprotected();
  m_MediaPacket.iPacketNumber = 0;
  m_bPositionChanged = true;
  m_iCommandIndex = iCommandIndex;
  if (llRecord < 0 || llRecord >= m_llFrameCount || !MakeCurrent_Unprotected(llRecord)) return false;
  // Without the reset the pacing goes on from the media time already sent.
  if (bReset) ResetContinuousVariables_Unprotected();
  if (m_eState == PS_PLAYING && !m_bPacketInFlight) ScheduleReadNextFrame_Unprotected(0, "read frame position changed");
  return true;
}

void CPlaybackAgent::Stop(int iCommandIndex) {
  FUNC_STATE_ENTRY("PlA::Stop");
  CMutexProtection lock(m_mtxAgent);
  if (m_eState == PS_CLOSED) return;
  CancelReadingSchedule_Unprotected();
  // Keeps a packet still in flight from advancing the frame after the return to record 0.
  m_bPositionChanged = true;
  m_eState = PS_PAUSED;
  m_iCommandIndex = iCommandIndex;
  (void)MakeCurrent_Unprotected(0);
}

void CPlaybackAgent::Pause(int iCommandIndex) {
  CMutexProtection lock(m_mtxAgent);
  if (m_eState == PS_CLOSED) return;
  CancelReadingSchedule_Unprotected();
  m_eState = PS_PAUSED;
  m_iCommandIndex = iCommandIndex;
  m_llPauseStarted = m_pHub ? m_pHub->GetMonotonicMicroseconds() : 0;
}

bool CPlaybackAgent::Play(int iCommandIndex, bool bReset) {
  CMutexProtection lock(m_mtxAgent);
  if (m_eState == PS_CLOSED || m_eState == PS_NEW) return false;
  m_iCommandIndex = iCommandIndex;
  // Already playing: only the command index is taken over, as a second read job would start a
  // parallel chain.
  if (m_eState == PS_PLAYING) return true;
  m_eState = PS_PLAYING;
  if (bReset)
    ResetContinuousVariables_Unprotected();
  else if (m_llPauseStarted > 0)
    m_llElapsed += m_pHub->GetMonotonicMicroseconds() - m_llPauseStarted;
  m_llPauseStarted = 0;
  // Makes a packet left in flight from before the pause lead to a fresh read, so a frame
  // interrupted between fragments is sent again from its first byte.
  m_bPositionChanged = true;
  if (!m_bPacketInFlight) ScheduleReadNextFrame_Unprotected(0, "read first frame");
  return true;
}

bool CPlaybackAgent::SetFrameRate(int iFramesPerSecond) {
  CMutexProtection lock(m_mtxAgent);
  // Zero is accepted and turns frame-rate pacing off, so the bit rate decides. The rate matters
  // only for indexes without times.
  if (iFramesPerSecond < 0) return false;
  m_iFrameRate = iFramesPerSecond;
  return true;
}

bool CPlaybackAgent::SetSpeedFactor(double dSpeed) {
  CMutexProtection lock(m_mtxAgent);
  // Written as a negation so that NaN is refused as well as zero and negative values; the factor
  // is later a divisor.
  if (!(dSpeed > 0.0)) return false;
  m_dSpeedFactor = dSpeed;
  return true;
}

void CPlaybackAgent::SetCommandIndex(int iCommandIndex) {
  CMutexProtection lock(m_mtxAgent);
  m_iCommandIndex = iCommandIndex;
}

void CPlaybackAgent::SetMaxPacketDataSize(int iBytes) {
  CMutexProtection lock(m_mtxAgent);
  // Takes effect with the next fragment, as SendNextPacket reads the setting for each one.
  if (iBytes > 0) m_Settings.iMaxPacketDataSize = iBytes;
}

CPlaybackAgent::EPlaybackState CPlaybackAgent::GetState() const {
  CMutexProtection lock(m_mtxAgent);
  return m_eState;
}

long long CPlaybackAgent::GetFrameIndex() const {
  CMutexProtection lock(m_mtxAgent);
  return m_llFrameIndex;
}

long long CPlaybackAgent::GetFrameCount() const {
  CMutexProtection lock(m_mtxAgent);
  return m_llFrameCount;
}

void CPlaybackAgent::Close() {
  FUNC_STATE_ENTRY("PlA::Cl");
  // Declared outside the locked block so that the hub reference is given up only after the lock is
  // free.
  CStickyPtr<IPlaybackHub> pHub;
  {
    CMutexProtection lock(m_mtxAgent);
    // Must come before m_pHub is moved out, since the schedulers are reached through the hub. A
    // packet in flight is not recalled; its done call finds the closed state and just releases the
    // agent.
    CancelReadingSchedule_Unprotected();
    m_bPositionChanged = true;
    m_eState = PS_CLOSED;
    m_IndexFile.Close();
    m_MediaFile.Close();
    m_Directory.Close();
    m_LocationFinder.Close();
    pHub = std::move(m_pHub);
  }
}

void CPlaybackAgent::FillInitializationMessage_Unprotected(SMonitorMessage& message) {
  m_mtxAgent.AssertHeld();
  message.m_iType = SMonitorMessage::MMT_PLAYBACK_INITIALIZATION;
  message.m_iDeviceID = m_Settings.iDeviceID;
  message.m_wsMonitorsChain = m_Settings.wsMonitorsChain;
  message.m_iIndex = m_Settings.iPlaybackID;
  message.m_wsDirectory = m_wsRelative;
  message.m_wsName = m_wsBaseName;
  message.m_llSize = m_llFrameCount;
  message.m_wsMediaFileExtension = m_wsExtension;
  message.m_wsStartingTime = m_wsStartingTime;
  message.m_wsEndingTime = m_wsEndingTime;
  // Whole seconds, rounded down: from 1500000 to 4400000 microseconds gives 2. An unknown or
  // earlier end gives 0.
  message.m_iNumberOfSeconds =
      m_ullEndTime > m_ullStartTime ? static_cast<int>((m_ullEndTime - m_ullStartTime) / kOneSecond) : 0;
  message.m_eStorageHostType = m_Settings.eStorageHostType;
  message.m_AudioAttributes = m_AudioAttributes;
  message.m_VideoAttributes = m_VideoAttributes;
  // Points into m_vHeader without copying, so the message must be distributed before the lock is
  // released or the header replaced.
  message.m_pExtraData = m_vHeader.empty() ? nullptr : m_vHeader.data();
  message.m_iDataSize = static_cast<int>(m_vHeader.size());
}

bool CPlaybackAgent::SendAgentInitializationMessage() {
  FUNC_STATE_ENTRY("PlA::SAIM");
  CMutexProtection lock(m_mtxAgent);
  if (!m_pHub || m_eState == PS_NEW || m_eState == PS_CLOSED) return false;
  SMonitorMessage message;
  FillInitializationMessage_Unprotected(message);
  m_pHub->DistributeMonitorMessage(message);
  return true;
}

void CPlaybackAgent::CheckChangingFiles_Unprotected() {
  m_mtxAgent.AssertHeld();
  FUNC_STATE_ENTRY("PA::CCF");
  const long long llCount = CountRecords_Unprotected();
  // An unchanged record count is taken as no change, which keeps the regular check cheap.
  if (llCount == m_llFrameCount) return;
  m_llFrameCount = llCount;
  // Refreshed before the last record is read; against the old size, a record just appended would
  // be rejected as lying past the end.
  m_ullMediaFileSize = m_MediaFile.GetSize();
  m_MediaPacket.m_dwFrameCount = static_cast<uint32_t>(llCount);
  m_MediaPacket.m_ullFileSize = m_ullMediaFileSize;
  if (!m_bTimes || llCount < 2) return;
  SMediaFileIndexRecord last;
  if (!ReadRecord_Unprotected(llCount - 1, last)) return;
  m_ullEndTime = last.m_ullTimeOffset;
  if (m_ullStartTime < m_ullEndTime) {
    SMonitorMessage message;
    FillInitializationMessage_Unprotected(message);
    m_pHub->DistributeMonitorMessage(message);
  }
}

// Moves on to the recording with the earliest start after the current one, among files of the same
// device and the same channels. From a file started at 10:00, with others at 09:55, 10:05 and
// 10:10, it picks 10:05.
bool CPlaybackAgent::SetNextMediaFile(int iCommandIndex) {
  std::wstring wsBest;
  {
    CMutexProtection lock(m_mtxAgent);
    if (m_eState == PS_NEW || m_eState == PS_CLOSED) return false;
    CancelReadingSchedule_Unprotected();
    std::vector<std::wstring> vNames;
    if (m_Directory.FindFiles(L".mfd", vNames) < 0) return false;
    const int iVideo = m_VideoAttributes.m_iIndex, iAudio = m_AudioAttributes.m_iIndex;
    long long llBest = 0;
    for (const std::wstring& wsFile : vNames) {
      // Removes the four characters of ".mfd".
      const std::wstring wsBase = wsFile.substr(0, wsFile.size() - 4);
      if (wsBase == m_wsBaseName) continue;
      SMediaFileStatus status;
      mu::STimeComponents tc;
      // A description that cannot be read, or has no valid start time, is passed over and does not
      // end the search.
      if (!CMediaRecorder::GetMediaFileStatus(m_Directory, wsBase, status) ||
          !mu::GetTimeComponentsFromString(status.m_wsStartTime, tc))
        continue;
      unsigned long long ullSeconds = 0;
      mu::SetLocalTimeComponents(ullSeconds, tc);
      const long long llStart = static_cast<long long>(ullSeconds);
      if (status.m_bLocalDevice != m_bLocalDevice || status.m_iDeviceID != m_iRecordingDeviceID ||
          status.m_iVideoChannel != iVideo || status.m_iAudioChannel != iAudio || llStart <= m_llStartingSeconds)
        continue;
      // Of two files with the same start the one listed first wins, because the comparison is
      // strict.
      if (wsBest.empty() || llStart < llBest) {
        wsBest = wsBase;
        llBest = llStart;
      }
    }
    if (wsBest.empty()) return false;
    if (!OpenFiles_Unprotected(wsBest)) return false;
    m_llFrameCount = CountRecords_Unprotected();
    m_MediaPacket.m_dwFrameCount = static_cast<uint32_t>(m_llFrameCount);
    m_MediaPacket.m_ullFileSize = m_ullMediaFileSize;
    // Play returns at once in the playing state, so the agent has to be paused for the new file's
    // first read to be queued.
    m_eState = PS_PAUSED;
    SMonitorMessage message;
    FillInitializationMessage_Unprotected(message);
    m_pHub->DistributeMonitorMessage(message);
  }
  // Called after the locked block because Play takes m_mtxAgent itself.
  return Play(iCommandIndex, true);
}

// ---- Reading and sending ----

void CPlaybackAgent::ScheduleReadNextFrame_Unprotected(long long llDelay, const char* szLabel) {
  m_mtxAgent.AssertHeld();
  // Outside the playing state nothing is queued, which is how the chain of reads ends after a
  // pause, stop or close.
  if (m_eState != PS_PLAYING || !m_pHub) return;
  IScheduler* pReading = m_pHub->GetReadingScheduler();
  if (!pReading) return;
  // Taken before Schedule, as the job may run and release it on the scheduler's thread before
  // Schedule returns. A refused job gives it back below.
  AddRef();
  // ReadNextFrame adds the time since this moment to m_llElapsed, so the wait in the queue counts
  // in the pacing.
  m_llWaitStarted = m_pHub->GetMonotonicMicroseconds();
  if (!pReading->Schedule(llDelay, szLabel, nullptr, &CPlaybackAgent::TimeToReadNextFrame,
                          &CPlaybackAgent::TimedEventCancelled, this, 0))
    Release();
}

// Does not test for the playing state; SendNextPacket does so when the job runs. The reference is
// handled as for the read job.
void CPlaybackAgent::ScheduleSendNextPacket_Unprotected(long long llDelay, const char* szLabel) {
  m_mtxAgent.AssertHeld();
  if (!m_pHub) return;
  IScheduler* pSending = m_pHub->GetSendingScheduler();
  if (!pSending) return;
  AddRef();
  if (!pSending->Schedule(llDelay, szLabel, nullptr, &CPlaybackAgent::TimeToSendNextPacket,
                          &CPlaybackAgent::TimedEventCancelled, this, 0))
    Release();
}

void CPlaybackAgent::TimeToReadNextFrame(IScheduler*, void* pContext, int, bool& bReschedule) {
  // The job runs once; what follows is queued as a new job with its own reference.
  bReschedule = false;
  auto* pAgent = static_cast<CPlaybackAgent*>(pContext);
  pAgent->ReadNextFrame();
  // Must stay last, as this may be the final reference and destroy the agent.
  pAgent->Release();
}

void CPlaybackAgent::TimeToSendNextPacket(IScheduler*, void* pContext, int, bool& bReschedule) {
  bReschedule = false;
  auto* pAgent = static_cast<CPlaybackAgent*>(pContext);
  pAgent->SendNextPacket();
  pAgent->Release();
}

// Gives back the reference of a job that was removed and will not run, the counterpart of the
// release at the end of the two job methods.
void CPlaybackAgent::TimedEventCancelled(IScheduler*, void* pContext, int) {
  static_cast<CPlaybackAgent*>(pContext)->Release();
}

bool CPlaybackAgent::SendLocationIfNew_Unprotected() {
  m_mtxAgent.AssertHeld();
  if (!m_Settings.bSendLocations) return false;
  // A frame time before the start counts as offset 0, where the unsigned subtraction would wrap. A
  // start of 5000000 and a frame at 8700000 give 3700000, which is 3 seconds after the recording's
  // start.
  const long long llOffset =
      m_Current.m_ullTimeOffset > m_ullStartTime ? static_cast<long long>(m_Current.m_ullTimeOffset - m_ullStartTime) : 0;
  const uint64_t ullWall = static_cast<uint64_t>(m_llStartingSeconds + llOffset / kOneSecond);
  if (!m_LocationFinder.FindNewLocation(ullWall, m_LocationPacket)) return false;
  m_LocationPacket.m_iDeviceID = m_Settings.iDeviceID;
  m_LocationPacket.m_dwPlaybackPosition2 = static_cast<uint32_t>(m_iCommandIndex);
  return true;
}

// Loads the current frame and queues its first packet. If the data is not there yet, it keeps the
// position and tries again a second later, so playback can follow a file that is still being
// written.
void CPlaybackAgent::ReadNextFrame() {
  FUNC_STATE_ENTRY("PA::RNF");
  CMutexProtection lock(m_mtxAgent);
  if (m_eState != PS_PLAYING || !m_pHub) return;
  const long long llNow = m_pHub->GetMonotonicMicroseconds();
  m_llElapsed += llNow - m_llWaitStarted;
  // Cleared because this read starts from the current position; a later change sets it again and
  // invalidates the frame loaded here.
  m_bPositionChanged = false;
  m_llFrameStarted = llNow;
  if (llNow - m_llLastFileCheck >= kFileCheckMicros) {
    m_llLastFileCheck = llNow;
    CheckChangingFiles_Unprotected();
  }
  // The record after the current one gives the frame's end (and the next
  // frame's channel and time).
  SMediaFileIndexRecord next;
  if (!ReadRecord_Unprotected(m_llFrameIndex + 1, next)) {
    // Looks for growth at once, without waiting for the ten-second check, so that the retry can
    // find a newly written record.
    CheckChangingFiles_Unprotected();
    ScheduleReadNextFrame_Unprotected(kRetryReadMicros, "re-read next frame (1)");
    return;
  }
  // Positions must not fall from one record to the next, or the unsigned size below would wrap.
  if (next.m_ullFilePosition < m_Current.m_ullFilePosition) {
    ScheduleReadNextFrame_Unprotected(kRetryReadMicros, "re-read next frame (2)");
    return;
  }
  // With the current frame at 5000 and the next at 9000 the size is 4000; a recorded size of 3900
  // then shortens it to 3900.
  uint64_t ullSize = next.m_ullFilePosition - m_Current.m_ullFilePosition;
  // Indexes with sizes bound the frame by its own record: an MP4 file's
  // last frame is followed by the movie box, which is no part of it.
  if (m_iIndexVersion > 0 && m_Current.m_dwSize > 0 && m_Current.m_dwSize < ullSize) ullSize = m_Current.m_dwSize;
  // The limit is tested first, which also makes the narrowing to 32 bits exact.
  if (ullSize > MAX_FRAME_SIZE ||
      !ReadMediaBytes_Unprotected(m_Current.m_ullFilePosition, static_cast<uint32_t>(ullSize), m_vFrame)) {
    ScheduleReadNextFrame_Unprotected(kRetryReadMicros, "re-read next frame (3)");
    return;
  }
  // Kept so that AdvanceFrame_Unprotected can work out the duration and step on without reading
  // the index again.
  m_Next = next;
  m_uFrameSize = static_cast<size_t>(ullSize);
  m_uSent = 0;
  m_MediaPacket.eChannelType = static_cast<ESourceChannelType>(PlaybackChannelOf(m_Current.m_iChannelType));
  m_MediaPacket.ullTimestamp = m_bTimes ? m_Current.m_ullTimeOffset : 0;
  m_MediaPacket.m_dwPlaybackPosition1 = static_cast<uint32_t>(m_llFrameIndex);
  m_MediaPacket.m_dwPlaybackPosition2 = static_cast<uint32_t>(m_iCommandIndex);
  m_bLocationPending = SendLocationIfNew_Unprotected();
  ScheduleSendNextPacket_Unprotected(kMinDelayMicros, "send playback packet");
}

void CPlaybackAgent::SendNextPacket() {
  FUNC_STATE_ENTRY("PlA::SNP");
  CMutexProtection lock(m_mtxAgent);
  if (m_eState != PS_PLAYING || !m_pHub || m_bPacketInFlight) return;
  // A reference of its own keeps the hub alive while the lock is free, when Close may take m_pHub
  // away.
  CStickyPtr<IPlaybackHub> pHub = m_pHub;
  // Nothing has been counted as sent yet, so the retry a tenth of a second later offers the same
  // fragment.
  if (!pHub->IsMonitorAvailableForPackets(m_pMonitors.get(), static_cast<unsigned int>(m_iMonitorsCount))) {
    ScheduleSendNextPacket_Unprotected(kRetrySendMicros, "try to send playback packet");
    return;
  }
  if (m_bLocationPending) {
    // A location that cannot go now is skipped for this frame: the media
    // must not wait for it.
    m_bLocationPending = false;
    // A copy, because m_LocationPacket is guarded by the lock, which is released during the send.
    SLocationPlaybackPacket location = m_LocationPacket;
    bool bKept = true;
    m_bPacketInFlight = true;
    AddRef();
    lock.Unlock();
    (void)pHub->SendPlaybackLocation(location, this, bKept);
    lock.Lock(INFINITE_TIMEOUT);
    // Still true means that no done call will come, so the in-flight mark and the reference are
    // taken back here. False leaves both to HandleTransportDone.
    if (bKept) {
      m_bPacketInFlight = false;
      Release();
    } else {
      return;  // the transport-done call goes on with the media
    }
  }
  if (m_uSent >= m_uFrameSize) {
    // A zero-byte frame sends nothing and the playback goes on.
    AdvanceFrame_Unprotected();
    return;
  }
  const size_t uLeft = m_uFrameSize - m_uSent;
  // At least one byte, so that a limit of zero cannot stall the frame. With a limit of 1400, a
  // frame of 3000 bytes goes out as 1400, 1400 and 200.
  const size_t uFragment = std::min(static_cast<size_t>(std::max(m_Settings.iMaxPacketDataSize, 1)), uLeft);
  SPlaybackMediaPacket packet = m_MediaPacket;
  // A frame that fits in one fragment carries both flags; a fragment in the middle carries
  // neither.
  packet.dwFlags = (m_uSent == 0 ? static_cast<uint32_t>(SMediaPacket::MPF_FIRST_FRAGMENT) : 0u) |
                   (uFragment == uLeft ? static_cast<uint32_t>(SMediaPacket::MPF_LAST_FRAGMENT) : 0u);
  packet.pData = m_vFrame.data() + m_uSent;
  packet.iDataLength = static_cast<int32_t>(uFragment);
  bool bKept = true;
  m_bPacketInFlight = true;
  AddRef();
  // The frame buffer stays put while a packet is in flight: nothing reads
  // into it until the packet has left.
  lock.Unlock();
  const bool bSent = pHub->SendPlaybackMedia(packet, this, bKept);
  lock.Lock(INFINITE_TIMEOUT);
  if (bKept) {
    m_bPacketInFlight = false;
    Release();
  }
  // m_uSent is unchanged at this point, so the refused fragment is sent again.
  if (!bSent && bKept) {
    ScheduleSendNextPacket_Unprotected(kRetrySendMicros, "try to send playback packet");
    return;
  }
  // The lock was free during the send, so a command may have moved or stopped the playback. The
  // fragment is then not counted, and if the done call is still to come, that call queues the new
  // read.
  if (m_bPositionChanged || m_eState != PS_PLAYING) {
    if (bKept && m_eState == PS_PLAYING) ScheduleReadNextFrame_Unprotected(0, "send frame position changed");
    return;
  }
  m_uSent += uFragment;
  ++m_MediaPacket.iPacketNumber;
  // When the send kept the handler, HandleTransportDone continues instead; continuing here too
  // would queue two jobs.
  if (bKept) {
    if (m_uSent >= m_uFrameSize)
      AdvanceFrame_Unprotected();
    else
      ScheduleSendNextPacket_Unprotected(kMinDelayMicros, "send playback packet");
  }
}

// Continues after a send that finished later, with the choices SendNextPacket makes for one
// finished at once: read anew, advance, or send the next fragment. The arguments are not used, so
// the transport's result does not change the course.
bool CPlaybackAgent::HandleTransportDone(const void*, int, int) {
  FUNC_STATE_ENTRY("PlA::HTD");
  {
    CMutexProtection lock(m_mtxAgent);
    m_bPacketInFlight = false;
    if (m_eState == PS_PLAYING) {
      if (m_bPositionChanged)
        ScheduleReadNextFrame_Unprotected(0, "read frame modified position");
      else if (m_uSent >= m_uFrameSize)
        AdvanceFrame_Unprotected();
      else
        ScheduleSendNextPacket_Unprotected(kMinDelayMicros, "send playback packet");
    }
  }
  // Outside the locked block, as the last release may destroy the agent together with its mutex.
  Release();
  return true;
}

// Returns how long the current frame lasts, in microseconds: from the times of two neighbouring
// records when the index has them, else from the frame rate or the frame's size and bit rate.
long long CPlaybackAgent::GetSleepTimeMicroSeconds_Unprotected(int iChannel, uint64_t ullTime, uint64_t ullNextTime) {
  FUNC_STATE_ENTRY("PlA::GSTMS");
  if (m_bTimes) {
    if (ullNextTime <= ullTime) return 0;
    const uint64_t ullGap = ullNextTime - ullTime;
    // A longer gap in the recording is shortened to one second, whatever the speed factor. Below
    // that, a gap of 40000 at speed 2.0 gives 20000.
    if (ullGap > static_cast<uint64_t>(kOneSecond)) return kOneSecond;
    return static_cast<long long>(static_cast<double>(ullGap) / m_dSpeedFactor);
  }
  long long llBitRate = 0;
  if (iChannel == SCT_VIDEO || iChannel == SCT_PLAYBACK_VIDEO) {
    // 25 frames per second give 40000.
    if (m_iFrameRate > 0) return kOneSecond / m_iFrameRate;
    llBitRate = m_VideoAttributes.m_iBitrate;
  } else if (iChannel == SCT_AUDIO || iChannel == SCT_PLAYBACK_AUDIO) {
    llBitRate = m_AudioAttributes.m_iBitrate;
  } else {
    return kOneSecond;
  }
  if (llBitRate <= 0) return kOneSecond;
  // Bytes times 8 bits times 1000000 microseconds, over bits per second: 5000 bytes at 1000000
  // bits per second last 40000.
  return static_cast<long long>(m_uFrameSize) * 8000000LL / llBitRate;
}

void CPlaybackAgent::AdvanceFrame_Unprotected() {
  m_mtxAgent.AssertHeld();
  FUNC_STATE_ENTRY("PlA::AF");
  // Worked out before m_Current is replaced, as it needs the times of both the frame just sent and
  // the next one.
  const long long llDuration =
      GetSleepTimeMicroSeconds_Unprotected(m_Current.m_iChannelType, m_Current.m_ullTimeOffset, m_Next.m_ullTimeOffset);
  ++m_llFrameIndex;
  m_Current = m_Next;
  if (m_Current.m_iChannelType == SCT_END_OF_STREAM) {
    SPlaybackMediaPacket end = m_MediaPacket;
    end.eChannelType = SCT_END_OF_STREAM;
    end.dwFlags = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT;
    end.pData = nullptr;
    end.iDataLength = 0;
    end.m_dwPlaybackPosition1 = static_cast<uint32_t>(m_llFrameIndex);
    // Paused before the end packet goes out, so no further read is queued. This send happens with
    // the lock held and takes no reference.
    m_eState = PS_PAUSED;
    CStickyPtr<IPlaybackHub> pHub = m_pHub;
    bool bKept = true;
    // Sent without a done handler: nothing follows the end.
    (void)pHub->SendPlaybackMedia(end, nullptr, bKept);
    return;
  }
  const long long llNow = m_pHub->GetMonotonicMicroseconds();
  const long long llHandling = llNow - m_llFrameStarted;
  m_llElapsed += llHandling;
  // The slowest frame so far serves as a reserve: reads start that much earlier, so another slow
  // frame need not arrive late.
  m_llLongestHandling = std::max(m_llLongestHandling, llHandling);
  m_llMediaTimeSent += llDuration;
  long long llDelay = kMinDelayMicros;
  // How far the media sent is ahead of the time passed. With 1000000 sent, 700000 elapsed, a
  // longest handling of 20000 and an allowance of 131072, the lead is 280000 and the delay 148928.
  // A lead of 80000 waits only an eighth, 10000, and a negative one the minimum.
  const long long llAhead = m_llMediaTimeSent - m_llElapsed - m_llLongestHandling;
  if (llAhead > m_llLeadAllowance)
    llDelay = llAhead - m_llLeadAllowance;
  else if (llAhead > 0)
    llDelay = llAhead / 8;
  // An eighth of a small lead can fall below the minimum: 400 gives 50, raised to 100.
  if (llDelay < kMinDelayMicros) llDelay = kMinDelayMicros;
  ScheduleReadNextFrame_Unprotected(llDelay, "advance frame");
}

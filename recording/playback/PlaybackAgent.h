// One playback of a stored recording to the monitor that asked: reads the
// description, index, header and media file below the recording's root,
// sends each frame as fragments of playback packets paced as recorded (with
// a bounded lead), and follows the position, pause, stop and speed commands.
//
// Threads: the commands and the frame reads run on the hub's reading
// (local-storage) scheduler, fragment sends and transport-done calls on its
// sending scheduler. m_mtxAgent guards everything below it; it is released
// while the hub sends a packet, since the hub may call HandleTransportDone.
// At most one packet is in flight; every scheduled job holds a reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/FileAccess.h"
#include "core/Locks.h"
#include "core/RootedDirectory.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/PlaybackLocationFinder.h"
#include "recording/playback/PlaybackHub.h"
#include "recording/writers/MediaFileIndexRecord.h"
#include "records/MediaChannelAttributes.h"

class CPlaybackAgent : public IDataTransportHandler {
 public:
  enum EPlaybackState : int { PS_NEW = 0, PS_PAUSED = 1, PS_PLAYING = 2, PS_CLOSED = 3 };

  // Bounds on what a recording may make the agent allocate.
  static constexpr uint32_t MAX_FRAME_SIZE = 8u << 20;
  static constexpr uint32_t MAX_HEADER_SIZE = 1u << 20;
  // Packets carry at most 50 monitors after the first.
  static constexpr int MAX_MONITORS = 51;

  struct SSettings {
    int iPlaybackID = -1;
    int iMaxPacketDataSize = 1000;
    int iDeviceID = 0;  // the asking command's device
    EStorageHostType eStorageHostType = SHT_DEVICE;
    std::wstring wsMonitorsChain;
    SFileEncryption encryption;
    bool bSendLocations = false;
  };

  // pHub: a reference is held until Close.
  CPlaybackAgent(IPlaybackHub* pHub, const SSettings& settings);
  ~CPlaybackAgent() override;
  CPlaybackAgent(const CPlaybackAgent&) = delete;
  CPlaybackAgent& operator=(const CPlaybackAgent&) = delete;

  // Opens wsName in the folder wsRelative below wsRoot (no link followed);
  // false, nothing open, when any part is refused or unusable.
  [[nodiscard]] bool Init(const std::wstring& wsRoot, const std::wstring& wsRelative, const std::wstring& wsName)
      EXCLUDES(m_mtxAgent);
  // Seconds from the start of the file; false for a negative value, an
  // index without times or a moment past the end.
  bool FindTime(int iSeconds) EXCLUDES(m_mtxAgent);
  bool SetPosition(int iCommandIndex, long long llRecord, bool bReset) EXCLUDES(m_mtxAgent);
  bool Play(int iCommandIndex, bool bReset) EXCLUDES(m_mtxAgent);
  void Pause(int iCommandIndex) EXCLUDES(m_mtxAgent);
  void Stop(int iCommandIndex) EXCLUDES(m_mtxAgent);
  bool SetFrameRate(int iFramesPerSecond) EXCLUDES(m_mtxAgent);
  // False and no change unless above 0.
  bool SetSpeedFactor(double dSpeed) EXCLUDES(m_mtxAgent);
  // The next file of the same recording (device, channels, later start).
  bool SetNextMediaFile(int iCommandIndex) EXCLUDES(m_mtxAgent);
  bool SendAgentInitializationMessage() EXCLUDES(m_mtxAgent);
  void SetCommandIndex(int iCommandIndex) EXCLUDES(m_mtxAgent);
  void SetMaxPacketDataSize(int iBytes) EXCLUDES(m_mtxAgent);
  // Cancels the jobs, closes the files and lets the hub go.
  void Close() EXCLUDES(m_mtxAgent);

  int GetPlaybackID() const { return m_iPlaybackID; }
  EPlaybackState GetState() const EXCLUDES(m_mtxAgent);
  long long GetFrameIndex() const EXCLUDES(m_mtxAgent);
  long long GetFrameCount() const EXCLUDES(m_mtxAgent);

  bool HandleTransportDone(const void* pBlock, int iSize, int iIgnored) override EXCLUDES(m_mtxAgent);

 private:
  struct SDescription;
  bool ReadMediaFileDescription_Unprotected(const std::wstring& wsName) REQUIRES(m_mtxAgent);
  bool OpenIndexFile_Unprotected(const std::wstring& wsName) REQUIRES(m_mtxAgent);
  void ReadHeaderFile_Unprotected(const std::wstring& wsName) REQUIRES(m_mtxAgent);
  bool OpenFiles_Unprotected(const std::wstring& wsName) REQUIRES(m_mtxAgent);
  long long CountRecords_Unprotected() REQUIRES(m_mtxAgent);
  bool ReadRecord_Unprotected(long long llRecord, SMediaFileIndexRecord& record) REQUIRES(m_mtxAgent);
  bool MakeCurrent_Unprotected(long long llRecord) REQUIRES(m_mtxAgent);
  bool ReadMediaBytes_Unprotected(uint64_t ullPosition, uint32_t uSize, std::vector<unsigned char>& vBuffer)
      REQUIRES(m_mtxAgent);
  void Decrypt_Unprotected(uint64_t ullPosition, unsigned char* pData, size_t uSize) REQUIRES(m_mtxAgent);
  long long GetSleepTimeMicroSeconds_Unprotected(int iChannel, uint64_t ullTime, uint64_t ullNextTime)
      REQUIRES(m_mtxAgent);
  void ResetContinuousVariables_Unprotected() REQUIRES(m_mtxAgent);
  void CancelReadingSchedule_Unprotected() REQUIRES(m_mtxAgent);
  void CheckChangingFiles_Unprotected() REQUIRES(m_mtxAgent);
  void FillInitializationMessage_Unprotected(SMonitorMessage& message) REQUIRES(m_mtxAgent);

  void ScheduleReadNextFrame_Unprotected(long long llDelay, const char* szLabel) REQUIRES(m_mtxAgent);
  void ScheduleSendNextPacket_Unprotected(long long llDelay, const char* szLabel) REQUIRES(m_mtxAgent);
  void ReadNextFrame() EXCLUDES(m_mtxAgent);
  void SendNextPacket() EXCLUDES(m_mtxAgent);
  void AdvanceFrame_Unprotected() REQUIRES(m_mtxAgent);
  bool SendLocationIfNew_Unprotected() REQUIRES(m_mtxAgent);

  static void TimeToReadNextFrame(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void TimeToSendNextPacket(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void TimedEventCancelled(IScheduler* pScheduler, void* pContext, int iParam);

  const int m_iPlaybackID;
  mutable CMutualExclusion m_mtxAgent;
  SSettings m_Settings GUARDED_BY(m_mtxAgent);
  CStickyPtr<IPlaybackHub> m_pHub GUARDED_BY(m_mtxAgent);
  std::unique_ptr<unsigned int[]> m_pMonitors GUARDED_BY(m_mtxAgent);
  int m_iMonitorsCount GUARDED_BY(m_mtxAgent) = 0;

  // Files.
  std::wstring m_wsRoot GUARDED_BY(m_mtxAgent);
  std::wstring m_wsRelative GUARDED_BY(m_mtxAgent);
  std::wstring m_wsBaseName GUARDED_BY(m_mtxAgent);
  CRootedDirectory m_Directory GUARDED_BY(m_mtxAgent);
  CFileAccess m_IndexFile GUARDED_BY(m_mtxAgent);
  CFileAccess m_MediaFile GUARDED_BY(m_mtxAgent);
  uint64_t m_ullMediaFileSize GUARDED_BY(m_mtxAgent) = 0;
  std::wstring m_wsIndexName GUARDED_BY(m_mtxAgent);

  // Description.
  int m_iRecordingDeviceID GUARDED_BY(m_mtxAgent) = 0;
  bool m_bLocalDevice GUARDED_BY(m_mtxAgent) = false;
  std::wstring m_wsExtension GUARDED_BY(m_mtxAgent);
  std::wstring m_wsStartingTime GUARDED_BY(m_mtxAgent);
  long long m_llStartingSeconds GUARDED_BY(m_mtxAgent) = 0;
  std::wstring m_wsEndingTime GUARDED_BY(m_mtxAgent);
  SAudioChannelAttributes m_AudioAttributes GUARDED_BY(m_mtxAgent);
  SVideoChannelAttributes m_VideoAttributes GUARDED_BY(m_mtxAgent);
  int m_iFrameRate GUARDED_BY(m_mtxAgent) = 0;
  long long m_llLeadAllowance GUARDED_BY(m_mtxAgent) = 0;
  std::string m_sKey GUARDED_BY(m_mtxAgent);  // empty: not encrypted

  // Index.
  int m_iIndexVersion GUARDED_BY(m_mtxAgent) = 0;
  bool m_bTimes GUARDED_BY(m_mtxAgent) = false;
  long long m_llFrameCount GUARDED_BY(m_mtxAgent) = 0;
  uint64_t m_ullStartTime GUARDED_BY(m_mtxAgent) = 0;
  uint64_t m_ullEndTime GUARDED_BY(m_mtxAgent) = 0;

  // Position: the current frame is record m_llFrameIndex.
  int m_iCommandIndex GUARDED_BY(m_mtxAgent) = -1;
  long long m_llFrameIndex GUARDED_BY(m_mtxAgent) = 0;
  SMediaFileIndexRecord m_Current GUARDED_BY(m_mtxAgent);
  SMediaFileIndexRecord m_Next GUARDED_BY(m_mtxAgent);

  // The frame being sent and the stream header.
  std::vector<unsigned char> m_vFrame GUARDED_BY(m_mtxAgent);
  size_t m_uFrameSize GUARDED_BY(m_mtxAgent) = 0;
  size_t m_uSent GUARDED_BY(m_mtxAgent) = 0;
  std::vector<unsigned char> m_vHeader GUARDED_BY(m_mtxAgent);

  // Pacing, all microseconds of the hub's clock.
  double m_dSpeedFactor GUARDED_BY(m_mtxAgent) = 1.0;
  long long m_llMediaTimeSent GUARDED_BY(m_mtxAgent) = 0;
  long long m_llElapsed GUARDED_BY(m_mtxAgent) = 0;
  long long m_llLongestHandling GUARDED_BY(m_mtxAgent) = 0;
  long long m_llFrameStarted GUARDED_BY(m_mtxAgent) = 0;
  long long m_llWaitStarted GUARDED_BY(m_mtxAgent) = 0;
  long long m_llPauseStarted GUARDED_BY(m_mtxAgent) = 0;
  long long m_llLastFileCheck GUARDED_BY(m_mtxAgent) = 0;

  bool m_bPositionChanged GUARDED_BY(m_mtxAgent) = false;
  bool m_bPacketInFlight GUARDED_BY(m_mtxAgent) = false;
  bool m_bLocationPending GUARDED_BY(m_mtxAgent) = false;
  EPlaybackState m_eState GUARDED_BY(m_mtxAgent) = PS_NEW;

  SPlaybackMediaPacket m_MediaPacket GUARDED_BY(m_mtxAgent);
  SLocationPlaybackPacket m_LocationPacket GUARDED_BY(m_mtxAgent);
  CPlaybackLocationFinder m_LocationFinder GUARDED_BY(m_mtxAgent);
};

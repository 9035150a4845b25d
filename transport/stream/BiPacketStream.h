// CBiPacketStream: an ordered, loss-less byte stream over UDP datagrams,
// offered as an IInternetConnection so that a messaging connection context
// reads and writes it like a TCP connection.
//
// Every datagram carries one stream packet of the messaging protocol: data,
// acknowledge, reset, client start, server start, end, multiple acknowledge,
// features or alive. A stream works in sessions named by an 8-bit number:
// the client (the side that connects) opens a session with client start
// packets repeated every 2 s until the server answers with a server start;
// within a session each direction numbers its data packets from serial 0.
// A data packet stays in the sender's output map until the peer acknowledges
// it and is resent on a timer derived from the measured round trip; the
// receiver keeps packets that arrive early in its input map and hands the
// bytes to the reader in serial order.
//
// Packets come from the hub's pool through IStreamPacketsSupply; datagrams
// leave through an IPacketsSender; every timer is a job on the supply's
// sending scheduler. Each scheduled job holds one reference on the stream
// until it has run or been aborted, so a stream never goes while a job of it
// waits; Clear, Disconnect and destruction take every job off and give every
// packet back.
//
// Threads and locks: the owner's reading thread calls Receive, the socket
// thread the packet handlers, any thread Send, the scheduler's thread the
// jobs. The output mutex guards the output map and the output serial, the
// input mutex the input map, the expected serial, the read offset and the
// acknowledgement list. Clear takes the output mutex, then the input mutex;
// no other path holds both. The links and timers mutexes are leaves taken
// for short spans only. No stream lock is held while a packet is handed to
// the sender or a caller's transport handler runs. Counters, statistics and
// the session state read across threads are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/PeriodicSummary.h"
#include "core/PreciseTimer.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/stream/StreamPacketsSupply.h"

class CLossLessPacketsMap;
class CXMLLogMessage;

class CBiPacketStream : public IInternetConnection {
 public:
  // The kinds of control packet a job sends, each with its pending counter.
  enum EStreamPacketType : int {
    SPT_ACKNOWLEDGE = 0,
    SPT_RESET = 1,
    SPT_SERVER_START = 2,
    SPT_END = 3,
    SPT_MULTIPLE_ACKNOWLEDGE = 4,
    SPT_FEATURES = 5,
    SPT_ALIVE = 6,
    SPT_KINDS = 7,
  };

  // Bits of the features a peer announces.
  enum EPeerFeature : uint32_t {
    PF_MULTIPLE_ACKNOWLEDGE = 0x1,
    PF_ALIVE = 0x2,
  };

  static constexpr unsigned int FRAME_SIZE = 1100;              // payload bytes per data packet
  static constexpr uint32_t FEATURES_ANNOUNCED = PF_MULTIPLE_ACKNOWLEDGE | PF_ALIVE;
  static constexpr long long FIRST_RTT = 500000000LL;           // nanoseconds
  static constexpr long long MAX_RESEND_WAIT = 5000000000LL;    // nanoseconds
  static constexpr long long CLIENT_START_REPEAT = 2000000LL;   // microseconds
  static constexpr int MAX_LISTED_ACKS = 200;                   // serials per multiple acknowledge
  static constexpr int DATAGRAM_OVERHEAD = 28;                  // IP and UDP header bytes

  // Counts kept for the state report (zeroed by Clear but for the most
  // acknowledgements outstanding).
  struct SStatistics {
    uint32_t m_uNewData = 0;
    uint32_t m_uOldData = 0;
    uint32_t m_uNewAcks = 0;
    uint32_t m_uOldAcks = 0;
    uint32_t m_uSingleAckPackets = 0;  // acknowledges, and multiple ones of fewer than 2 serials
    uint32_t m_uMultiAckPackets = 0;   // multiple acknowledges of 2 or more serials
    uint32_t m_uMaxSentAcks = 0;       // most acknowledgements outstanding at once
    uint32_t m_uJoined = 0;
    uint32_t m_uPending = 0;
    uint32_t m_uResent = 0;
  };

  // A server stream with a random session, disconnected, without maps
  // (AllocatePacketsMap comes before any packet is handled).
  CBiPacketStream();
  ~CBiPacketStream() override;
  CBiPacketStream(const CBiPacketStream&) = delete;
  CBiPacketStream& operator=(const CBiPacketStream&) = delete;

  // ---- IInternetConnection ------------------------------------------------
  // Ends the session: Clear, one end packet straight to the sender, and the
  // sender, supply and scheduler let go. Nothing when already disconnected.
  void Disconnect() override;
  // Payload bytes written and not yet acknowledged.
  int GetCurrentWriteQueueLength() override;
  // Takes all iLength bytes (returns iLength) or none (0: not connected, the
  // windows are full or the pool is short). The handler hears
  // HandleTransportDone(pData, iLength, 0) once the bytes are queued.
  [[nodiscard]] int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
  // Copies contiguous input in serial order; the bytes copied.
  int Receive(void* pBuffer, int iSize) override;
  EConnectionStatus GetConnectionStatus() override;
  // Becomes a client and opens a new session; ReconnectStarted when the
  // client start job was scheduled.
  EReconnectResult Reconnect() override;
  EReadQueueStatus GetReadQueueStatus() override;
  int GetAvailableReadQueueLength() override;
  int GetAvailableWriteQueueLength() override;
  int GetMaxWriteQueueLength() override;
  long long GetOutputQueueDelayTime() override;
  std::string GetLocalAddress() const override;
  // Always 0.
  int GetLocalPort() const override;
  void SetLocalAddress(const char* szAddress) override;
  void SetInterfaceName(const wchar_t* wszName) override;
  // Opens a client session; the arguments are not used (the sender already
  // has its target). False without a sender ready to send, or when the
  // client start job could not be scheduled.
  bool Connect(const char* szHost, bool bResolveNames, int iPort,
               IConnectionProtocolManagement* pManager) override;
  bool HasTimePassedSincePeerNotification(long long llMicroseconds) override;

  // ---- Set-up by the owning context -----------------------------------------
  // Holds the supply and its sending scheduler (both counted).
  void SetProtocolManagement(IStreamPacketsSupply* pSupply);
  // Holds the sender (counted).
  void SetPacketsSender(IPacketsSender* pSender);
  // The peer, for log messages only.
  void SetRemoteAddress(const char* szAddress);
  void SetRemotePort(int iPort);
  void SetLogger(IXMLLogger* pLogger);
  // Sets the window to n packets (1 or more) and makes both packets maps
  // for n + 1 entries, giving back the packets of the old ones. False (and
  // nothing changed) for n = 0 or when memory fails.
  [[nodiscard]] bool AllocatePacketsMap(unsigned int uWindow);

  // ---- Stream packets from the owner's socket thread ------------------------
  // The caller sets the bool outputs to false beforehand (bReturnPacket to
  // true) and gives the packet back when bReturnPacket stays true.
  //
  // Data (44): true when within the window of the current session.
  // bReturnPacket becomes false when the stream keeps the packet; bAccepted
  // when new data arrived; bNextArrived when the next expected serial did.
  bool HandleDataPacket(SBinaryPacketFields* pPacket, bool& bReturnPacket, bool& bAccepted,
                        bool& bNextArrived);
  // Acknowledge (45) and multiple acknowledge (53): true for the current
  // session. bProgress when a packet was freed; then bOutputEmpty when none
  // is left and bHalfFree when half of the window is free.
  bool HandleAcknowledgePacket(SBinaryPacketFields* pPacket, bool& bOutputEmpty, bool& bProgress,
                               bool& bHalfFree);
  bool HandleMultiAckPacket(SBinaryPacketFields* pPacket, bool& bOutputEmpty, bool& bProgress,
                            bool& bHalfFree);
  // Reset (46): true when it names the current session; nothing changes.
  bool HandleResetPacket(uint8_t bySession);
  // Client start (47): a server (re)starts the session; a client answers
  // with an end packet and returns false.
  bool HandleClientStartPacket(SBinaryPacketFields* pPacket);
  // Server start (48): completes a client's handshake of the current
  // session; a server answers with an end packet and returns false.
  bool HandleServerStartPacket(SBinaryPacketFields* pPacket);
  // End (49): for the current session, Clear(disconnected) and true.
  bool HandleEndPacket(uint8_t bySession);
  // Features (54): the peer's features, for the current session.
  bool HandleFeaturesPacket(SBinaryPacketFields* pPacket);
  // Alive (62): true for the current session. Otherwise a server turns the
  // packet into a reset answer and clears bReturnPacket when it took it.
  bool MatchAlivePacket(SBinaryPacketFields* pPacket, bool& bReturnPacket);

  // ---- For the owner ----------------------------------------------------------
  // A client whose serials passed the serial limit must Reconnect; never a
  // server.
  bool IsTimeToReconnect();
  // False when the peer takes no alive packets; else the alive job is
  // scheduled unless one is pending, and true.
  bool ScheduleSendAlivePacket();
  bool IsEmptyOutputQueue();
  // The last round trip, or the acknowledgement timer's running time when
  // longer (nanoseconds).
  long long GetLastRTT();
  // The state report; returns what the formatter returns.
  int DebugReport(char* szBuffer, int iSize);
  // "Remote-Address" and "Remote-Port".
  void AppendMinimalConnectionParameters(CXMLLogMessage& message);
  // Every datagram the sender took, with 28 bytes of headers each.
  CPeriodicSummary GetSentSummary();
  void HandleSummaryPeriodComplete();

  // Takes every job off, gives every packet back, empties the
  // acknowledgement list and zeroes serials, counts and statistics; keeps
  // the round trips, windows, peer features and session.
  void Clear(EConnectionStatus eStatus);
  // One round-trip sample (nanoseconds): the last, least and most, and the
  // smoothed mean and variance the resend timeout follows. A sample that is
  // not positive measures nothing and is passed over.
  void HandlePacketRTT(long long llRTT);
  // The resend timeout: the smoothed round trip plus the larger of four
  // variances and a quarter of the round trip, at least 1 ms and at most
  // 5 s (nanoseconds). One late or early sample moves it by an eighth.
  long long GetResendTimeout();
  // The wait before a packet sent iSendCount times goes again: that many
  // timeouts (one for a packet never sent), at most 5 s (nanoseconds).
  long long GetPacketResendTime(int iSendCount);

  // ---- State read by the owner, the report and tests ------------------------
  uint8_t GetSessionNumber() const { return m_bySession.load(); }
  bool IsServer() const { return m_bServer.load(); }
  uint32_t GetPeerFeatures() const { return m_uPeerFeatures.load(); }
  unsigned int GetOwnWindow() const { return m_uOwnWindow.load(); }
  unsigned int GetPeerWindow() const { return m_uPeerWindow.load(); }
  unsigned int GetPeerFrameSize() const { return m_uPeerFrameSize.load(); }
  unsigned int GetInFlightLimit() const { return m_uInFlightLimit.load(); }
  unsigned int GetSerialLimit() const { return m_uSerialLimit.load(); }
  long long GetMinRTT() const { return m_llMinRTT.load(); }
  long long GetSmoothedRTT() const { return m_llSmoothedRTT.load(); }
  long long GetRTTVariance() const { return m_llRTTVariance.load(); }
  long long GetMaxRTT() const { return m_llMaxRTT.load(); }
  long long GetLastResendWait() const { return m_llLastResendWait.load(); }
  unsigned int GetPendingJobs(EStreamPacketType eKind) const;
  uint32_t GetNextOutputSerial();
  uint32_t GetNextInputSerial();
  int GetOutputMapSize();
  int GetInputMapSize();
  int GetListedAcksCount();
  SStatistics GetStatistics();

 private:
  // Jobs: each holds one reference on the stream while it waits.
  void TimeToResend(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void TimeToSendPacket(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void TimeToSendClientStartPacket(IScheduler* pScheduler, void* pContext, int iParam,
                                   bool& bReschedule);
  void TimeToAcknowledge(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void TimeToAcknowledgeMultiple(IScheduler* pScheduler, void* pContext, int iParam,
                                 bool& bReschedule);
  void TimeToSendAlivePacket(IScheduler* pScheduler, void* pContext, int iParam,
                             bool& bReschedule);
  void AbortReleasing(IScheduler* pScheduler, void* pContext, int iParam);
  void AbortSendPacket(IScheduler* pScheduler, void* pContext, int iParam);

  // Opens a client session: next session number, Clear(connecting), and
  // the client start job; true when the job was scheduled.
  bool OpenSession();
  // Removes every job of the stream; their aborts give back their
  // references and packets.
  void RemoveJobs();
  void RemoveJobs(IScheduler* pScheduler);
  // Lowers a kind's pending counter, never below 0 (Clear zeroes them while
  // a job may be running).
  void DecrementPending(EStreamPacketType eKind);
  void AbortAcknowledge(IScheduler* pScheduler, void* pContext, int iParam);
  void AbortAcknowledgeMultiple(IScheduler* pScheduler, void* pContext, int iParam);
  void AbortAlive(IScheduler* pScheduler, void* pContext, int iParam);
  // Schedules a job holding one more reference; the reference goes back at
  // once when the scheduler refuses.
  bool ScheduleJob(IScheduler* pScheduler, long long llDelay, const char* szLabel,
                   IScheduledTask* pTask, void* pContext, int iParam);
  // Sends a built control packet through the send-packet job under a kind's
  // counter; a packet the scheduler refuses goes back to the pool.
  bool ScheduleSendPacket(IScheduler* pScheduler, SBinaryPacketFields* pPacket,
                          EStreamPacketType eKind, const char* szLabel);
  // A control packet of the type with the session, built; null when none
  // could be had or built.
  SBinaryPacketFields* MakeControlPacket(IStreamPacketsSupply* pSupply,
                                         SBinaryPacketFields::EBinaryPacketType eType,
                                         uint8_t bySession);
  // Builds and sends pPacket as "Send Once"; the sender's completion gives
  // it back.
  void SendOnce(IPacketsSender* pSender, SBinaryPacketFields* pPacket);
  // Hands a packet to the sender and counts it when taken whole.
  bool HandToSender(IPacketsSender* pSender, SBinaryPacketFields* pPacket);
  // A reset (or end) packet for the session, unless one of its kind is
  // pending.
  void AnswerWith(SBinaryPacketFields::EBinaryPacketType eType, EStreamPacketType eKind,
                  uint8_t bySession, const char* szLabel);
  void ScheduleFeaturesPacket();
  // Lists or schedules the acknowledgement of serial k (input mutex held).
  // A full list is built into pFlush at once for the caller to send once
  // the mutex is released, so that no serial goes unacknowledged.
  void SendAcknowledgement_Unprotected(uint32_t uSerial, uint8_t bySession,
                                       SBinaryPacketFields*& pFlush) REQUIRES(m_mtxInput);
  // The listed serials built into a multiple-acknowledge packet, the list
  // emptied; null (the list kept) when no packet could be had or built.
  SBinaryPacketFields* BuildListedAcks_Unprotected(IStreamPacketsSupply* pSupply)
      REQUIRES(m_mtxInput);
  // One acknowledged serial, output mutex held: true when it freed a
  // packet. llNow is read once per packet received.
  bool TakeAcknowledgement_Unprotected(uint32_t uSerial, long long llNow) REQUIRES(m_mtxOutput);
  // After acknowledgements: the flags, the resend job and the timer.
  void AfterAcknowledgements_Unprotected(IScheduler* pScheduler, bool bProgress, bool bRestartTimer,
                                         bool& bOutputEmpty, bool& bHalfFree)
      REQUIRES(m_mtxOutput);
  // A data packet chosen to go now, as it was before it was chosen.
  struct SDuePacket {
    uint32_t m_uSerial;
    SBinaryPacketFields* m_pPacket;
    int m_iSendCount;            // before this sending
    long long m_llLastSendTime;  // before this sending
  };
  static constexpr int SEND_BATCH = 64;  // packets handed over per pass
  // Marks up to iMax packets that may go now as handed over, in serial
  // order: queued ones while fewer than the in-flight limit (at least one)
  // are out, and, with bResends, sent ones whose resend time has passed.
  // llNext becomes the time until the next sent packet is due (-1: none);
  // bMore tells that more were due than fit.
  int CollectDuePackets_Unprotected(long long llNow, bool bResends, SDuePacket* pDue, int iMax,
                                    long long& llNext, bool& bMore) REQUIRES(m_mtxOutput);
  // Packets chosen but not taken by the sender wait again as they were.
  void PutBackDuePackets_Unprotected(const SDuePacket* pDue, int iCount, int iRefused)
      REQUIRES(m_mtxOutput);
  // Sends, pass by pass, every packet that may go now (with bResends also
  // those due again), with the output mutex released around each hand-over.
  // llNext: the time until the next sent packet is due (-1: none);
  // bRefused: the sender refused one. The packets sent.
  int SendDuePackets(IPacketsSender* pSender, bool bResends, long long& llNext, bool& bRefused)
      EXCLUDES(m_mtxOutput);
  // After acknowledgements: sends what the window admits and brings the
  // resend job forward when it waits longer than a fresh packet would.
  void SendAdmittedPackets(IScheduler* pScheduler) EXCLUDES(m_mtxOutput);
  // Schedules the resend job after llWait nanoseconds and records when.
  void ScheduleResend_Unprotected(IScheduler* pScheduler, long long llWait, const char* szLabel)
      REQUIRES(m_mtxOutput);
  // The peer's frame size and window from a start packet, 0 corrected.
  void TakePeerSizes(const SBinaryPacketFields* pPacket);
  // Packets a write may add now: the smaller window less the serials from
  // the lowest unacknowledged one on.
  int GetFreeWindow_Unprotected() REQUIRES(m_mtxOutput);
  unsigned int GetPayloadSize() const;
  unsigned int GetSmallerWindow() const;
  void RestartPeerTimer();
  void LogSessionMismatch(const wchar_t* wszText, uint8_t byPacketSession, bool bWithStatus);
  void LogStart(const wchar_t* wszText, const SBinaryPacketFields* pPacket, bool bSevere);

  // Counted copies of the links, taken under the links mutex.
  CStickyPtr<IStreamPacketsSupply> GetSupply();
  CStickyPtr<IScheduler> GetScheduler();
  CStickyPtr<IPacketsSender> GetSender();
  CStickyPtr<IXMLLogger> GetLogger();

  // Role and session.
  std::atomic<bool> m_bServer;
  std::atomic<uint8_t> m_bySession;
  std::atomic<int> m_eStatus;  // EConnectionStatus
  std::atomic<uint32_t> m_uPeerFeatures;

  // Windows.
  std::atomic<unsigned int> m_uOwnWindow;
  std::atomic<unsigned int> m_uPeerWindow;
  std::atomic<unsigned int> m_uPeerFrameSize;
  std::atomic<unsigned int> m_uInFlightLimit;
  std::atomic<unsigned int> m_uSerialLimit;

  // Output side.
  CMutualExclusion m_mtxOutput;
  std::unique_ptr<CLossLessPacketsMap> m_pOutputMap GUARDED_BY(m_mtxOutput);
  uint32_t m_uNextOutputSerial GUARDED_BY(m_mtxOutput);
  uint32_t m_uPendingCount GUARDED_BY(m_mtxOutput);
  uint32_t m_uResentCount GUARDED_BY(m_mtxOutput);
  uint32_t m_uJoinedCount GUARDED_BY(m_mtxOutput);
  int m_iWriteQueueLength GUARDED_BY(m_mtxOutput);
  bool m_bLocalShortageLogged GUARDED_BY(m_mtxOutput);
  bool m_bGlobalShortageLogged GUARDED_BY(m_mtxOutput);
  bool m_bOutputMapLogFlag GUARDED_BY(m_mtxOutput);
  // When the resend job is due (raw nanoseconds; 0 when not scheduled).
  long long m_llResendDue GUARDED_BY(m_mtxOutput);
  // Set by the socket thread's data packets too, hence atomic.
  std::atomic<uint32_t> m_uConsecutiveResends;

  // Input side.
  CMutualExclusion m_mtxInput;
  std::unique_ptr<CLossLessPacketsMap> m_pInputMap GUARDED_BY(m_mtxInput);
  uint32_t m_uNextInputSerial GUARDED_BY(m_mtxInput);
  int m_iReadOffset GUARDED_BY(m_mtxInput);
  uint32_t m_auListedAcks[MAX_LISTED_ACKS] GUARDED_BY(m_mtxInput);
  int m_iListedAcks GUARDED_BY(m_mtxInput);
  uint8_t m_byListedAcksSession GUARDED_BY(m_mtxInput);  // the session the listed serials belong to
  // The serials the last multiple acknowledgement listed first, listed
  // again in the room the next one leaves: one lost acknowledgement then
  // costs no resend.
  uint32_t m_auRepeatAcks[MAX_LISTED_ACKS] GUARDED_BY(m_mtxInput);
  int m_iRepeatAcks GUARDED_BY(m_mtxInput);
  uint8_t m_byRepeatAcksSession GUARDED_BY(m_mtxInput);
  bool m_bTooManyAcksLogFlag GUARDED_BY(m_mtxInput);

  // Round trips (nanoseconds).
  std::atomic<long long> m_llLastRTT;
  std::atomic<long long> m_llMinRTT;
  std::atomic<long long> m_llMaxRTT;
  std::atomic<uint32_t> m_uRTTCount;
  std::atomic<long long> m_llSmoothedRTT;
  std::atomic<long long> m_llRTTVariance;
  // The client start packets of this session: when the last left (raw
  // nanoseconds) and how many did.
  std::atomic<long long> m_llClientStartSent;
  std::atomic<uint32_t> m_uClientStartSends;
  std::atomic<long long> m_llLastResendWait;
  // When a server last started a session (raw nanoseconds).
  std::atomic<long long> m_llSessionStart;

  // Pending jobs of each control kind, and the statistics.
  std::atomic<unsigned int> m_auPendingJobs[SPT_KINDS];
  std::atomic<uint32_t> m_uNewData;
  std::atomic<uint32_t> m_uOldData;
  std::atomic<uint32_t> m_uNewAcks;
  std::atomic<uint32_t> m_uOldAcks;
  std::atomic<uint32_t> m_uSingleAckPackets;
  std::atomic<uint32_t> m_uMultiAckPackets;
  std::atomic<uint32_t> m_uMaxSentAcks;

  // Peer and acknowledgement timers, and the sent traffic.
  CMutualExclusion m_mtxTimers;
  CPreciseTimer m_tmrPeer GUARDED_BY(m_mtxTimers);
  CPreciseTimer m_tmrAcknowledge GUARDED_BY(m_mtxTimers);
  CPeriodicSummary m_SentSummary GUARDED_BY(m_mtxTimers);

  // Links and texts.
  mutable CMutualExclusion m_mtxLinks;
  CStickyPtr<IStreamPacketsSupply> m_pSupply GUARDED_BY(m_mtxLinks);
  CStickyPtr<IScheduler> m_pScheduler GUARDED_BY(m_mtxLinks);
  CStickyPtr<IPacketsSender> m_pSender GUARDED_BY(m_mtxLinks);
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxLinks);
  std::string m_sLocalAddress GUARDED_BY(m_mtxLinks);
  std::string m_sRemoteAddress GUARDED_BY(m_mtxLinks);
  int m_iRemotePort GUARDED_BY(m_mtxLinks);
  std::wstring m_wsInterfaceName GUARDED_BY(m_mtxLinks);

  // The job objects.
  CScheduledTaskMethod<CBiPacketStream> m_jobResend;
  CScheduledTaskMethod<CBiPacketStream> m_jobSendPacket;
  CScheduledTaskMethod<CBiPacketStream> m_jobClientStart;
  CScheduledTaskMethod<CBiPacketStream> m_jobAcknowledge;
  CScheduledTaskMethod<CBiPacketStream> m_jobAcknowledgeMultiple;
  CScheduledTaskMethod<CBiPacketStream> m_jobAlive;
};

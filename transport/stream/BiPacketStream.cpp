// The loss-less packet stream: the object, its links, its jobs and the
// sessions (handshake, features, alive, reset, end, clearing). Receiving is
// in BiPacketStreamInput.cpp, writing and resending in
// BiPacketStreamOutput.cpp.
#include "transport/stream/BiPacketStream.h"

#include <cstdio>
#include <cstdlib>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "transport/stream/BiPacketStreamJobs.h"
#include "transport/stream/LossLessPacketsMap.h"

// Both window sizes stay 0 until AllocatePacketsMap sets them. The round-trip estimates start at
// 500 ms with a variance of a quarter, 125 ms, so a resend timeout exists before anything is
// measured. Each job object pairs a run method with an abort method; whichever of the two is
// called must give back the reference ScheduleJob took.
CBiPacketStream::CBiPacketStream()
    : m_bServer(true),
      m_bySession(static_cast<uint8_t>(rand() & 0xFF)),
      m_eStatus(ConnectionDisconnected),
      m_uPeerFeatures(0),
      m_uOwnWindow(0),
      m_uPeerWindow(0),
      m_uPeerFrameSize(FRAME_SIZE),
      m_uInFlightLimit(0),
      m_uSerialLimit(0),
      m_uNextOutputSerial(0),
      m_uPendingCount(0),
      m_uResentCount(0),
      m_uJoinedCount(0),
      m_iWriteQueueLength(0),
      m_bLocalShortageLogged(false),
      m_bGlobalShortageLogged(false),
      m_bOutputMapLogFlag(true),
      m_llResendDue(0),
      m_uConsecutiveResends(0),
      m_uNextInputSerial(0),
      m_iReadOffset(0),
      m_iListedAcks(0),
      m_byListedAcksSession(0),
      m_iRepeatAcks(0),
      m_byRepeatAcksSession(0),
      m_bTooManyAcksLogFlag(false),
      m_llLastRTT(FIRST_RTT),
      m_llMinRTT(FIRST_RTT),
      m_llMaxRTT(FIRST_RTT),
      m_uRTTCount(0),
      m_llSmoothedRTT(FIRST_RTT),
      m_llRTTVariance(FIRST_RTT / 4),
      m_llClientStartSent(0),
      m_uClientStartSends(0),
      m_llLastResendWait(0),
      m_llSessionStart(0),
      m_uNewData(0),
      m_uOldData(0),
      m_uNewAcks(0),
      m_uOldAcks(0),
      m_uSingleAckPackets(0),
      m_uMultiAckPackets(0),
      m_uMaxSentAcks(0),
      m_iRemotePort(0),
      m_jobResend(this, &CBiPacketStream::TimeToResend, &CBiPacketStream::AbortReleasing),
      m_jobSendPacket(this, &CBiPacketStream::TimeToSendPacket, &CBiPacketStream::AbortSendPacket),
      m_jobClientStart(this, &CBiPacketStream::TimeToSendClientStartPacket,
                       &CBiPacketStream::AbortReleasing),
      m_jobAcknowledge(this, &CBiPacketStream::TimeToAcknowledge, &CBiPacketStream::AbortAcknowledge),
      m_jobAcknowledgeMultiple(this, &CBiPacketStream::TimeToAcknowledgeMultiple,
                               &CBiPacketStream::AbortAcknowledgeMultiple),
      m_jobAlive(this, &CBiPacketStream::TimeToSendAlivePacket, &CBiPacketStream::AbortAlive) {
  for (auto& uPending : m_auPendingJobs) uPending.store(0);
  for (auto& uSerial : m_auListedAcks) uSerial = 0;
  // The peer timer runs from construction on, so HasTimePassedSincePeerNotification has a starting
  // point even before the first start packet restarts it.
  CMutexProtection lock(m_mtxTimers);
  m_tmrPeer.StartTimer();
}


CBiPacketStream::~CBiPacketStream() {
  // Every job holds a reference, so none waits now: Clear gives the packets
  // back and the maps go empty.
  Clear(ConnectionDisconnected);
}

// ---- Links ---------------------------------------------------------------------

CStickyPtr<IStreamPacketsSupply> CBiPacketStream::GetSupply() {
  // The copy is made under the mutex and counted, so the caller can go on using the link after a
  // setter or Disconnect has swapped the member. The mutex is free again before the caller makes
  // any call through it.
  CMutexProtection lock(m_mtxLinks);
  return m_pSupply;
}

CStickyPtr<IScheduler> CBiPacketStream::GetScheduler() {
  CMutexProtection lock(m_mtxLinks);
  return m_pScheduler;
}

CStickyPtr<IPacketsSender> CBiPacketStream::GetSender() {
  CMutexProtection lock(m_mtxLinks);
  return m_pSender;
}

CStickyPtr<IXMLLogger> CBiPacketStream::GetLogger() {
  CMutexProtection lock(m_mtxLinks);
  return m_pLogger;
}

void CBiPacketStream::SetProtocolManagement(IStreamPacketsSupply* pSupply) {
  CStickyPtr<IStreamPacketsSupply> keep(pSupply);
  // The supply is asked before the links mutex is taken, so its code does not run under that lock.
  // A null supply gives a null scheduler, and the swaps below then clear both links together.
  CStickyPtr<IScheduler> scheduler(pSupply ? pSupply->GetSendingScheduler() : nullptr);
  CMutexProtection lock(m_mtxLinks);
  // The old links go when the copies above do, after the lock.
  m_pSupply.Swap(keep);
  m_pScheduler.Swap(scheduler);
}

void CBiPacketStream::SetPacketsSender(IPacketsSender* pSender) {
  CStickyPtr<IPacketsSender> keep(pSender);
  CMutexProtection lock(m_mtxLinks);
  m_pSender.Swap(keep);
}

void CBiPacketStream::SetLogger(IXMLLogger* pLogger) {
  CStickyPtr<IXMLLogger> keep(pLogger);
  CMutexProtection lock(m_mtxLinks);
  m_pLogger.Swap(keep);
}

void CBiPacketStream::SetRemoteAddress(const char* szAddress) {
  CMutexProtection lock(m_mtxLinks);
  // Assigning a null pointer to a std::string is undefined, so null is stored as an empty text.
  m_sRemoteAddress = szAddress ? szAddress : "";
}

void CBiPacketStream::SetRemotePort(int iPort) {
  CMutexProtection lock(m_mtxLinks);
  m_iRemotePort = iPort;
}

std::string CBiPacketStream::GetLocalAddress() const {
  CMutexProtection lock(m_mtxLinks);
  return m_sLocalAddress;
}

int CBiPacketStream::GetLocalPort() const { return 0; }

void CBiPacketStream::SetLocalAddress(const char* szAddress) {
  CMutexProtection lock(m_mtxLinks);
  m_sLocalAddress = szAddress ? szAddress : "";
}

void CBiPacketStream::SetInterfaceName(const wchar_t* wszName) {
  CMutexProtection lock(m_mtxLinks);
  m_wsInterfaceName = wszName ? wszName : L"";
}

void CBiPacketStream::AppendMinimalConnectionParameters(CXMLLogMessage& message) {
  std::string sAddress;
  int iPort;
  {
    // Address and port are copied in one locked span, so they belong together, and the message is
    // filled with no lock held.
    CMutexProtection lock(m_mtxLinks);
    sAddress = m_sRemoteAddress;
    iPort = m_iRemotePort;
  }
  message.AddParameter(L"Remote-Address", sAddress);
  message.AddParameter(L"Remote-Port", iPort);
}

// ---- Windows and maps ----------------------------------------------------------

bool CBiPacketStream::AllocatePacketsMap(unsigned int uWindow) {
  FUNC_STATE_ENTRY("BiPS::APM");
  // The upper bound keeps the capacity within int: a window of 0x7FFFFFFE gives 0x7FFFFFFF
  // entries, and one more would overflow the addition below.
  if (uWindow == 0 || uWindow >= 0x7FFFFFFFU) return false;
  const int iCapacity = static_cast<int>(uWindow) + 1;
  std::unique_ptr<CLossLessPacketsMap> pOutput(new (std::nothrow) CLossLessPacketsMap(iCapacity));
  std::unique_ptr<CLossLessPacketsMap> pInput(new (std::nothrow) CLossLessPacketsMap(iCapacity));
  // Both maps must be usable before either is installed. On failure the unique pointers free
  // whatever was made and the stream keeps its old maps and windows.
  if (!pOutput || !pInput || !pOutput->IsValid() || !pInput->IsValid()) return false;
  {
    // Output first, then input, the same order as in Clear. Taking the two the other way round
    // anywhere would let two threads deadlock.
    CMutexProtection lockOutput(m_mtxOutput);
    CMutexProtection lockInput(m_mtxInput);
    m_uOwnWindow.store(uWindow);
    m_uPeerWindow.store(uWindow);
    // Three quarters of the window, worked out in 64 bits so that the product cannot overflow: 256
    // gives 192. A window of 1 gives 0. A server works the limit out again when a client start
    // brings the peer's window.
    m_uInFlightLimit.store(static_cast<unsigned int>(3ULL * uWindow / 4));
    // The complement is the highest 32-bit serial less the window: for 256 it is 0xFFFFFEFF.
    // IsTimeToReconnect compares the serials with it, so a client is told to open a new session
    // before they wrap.
    m_uSerialLimit.store(~uWindow);
    // The old maps' packets went with nothing left to count them.
    m_pOutputMap.swap(pOutput);
    m_pInputMap.swap(pInput);
    m_iWriteQueueLength = 0;
    m_uPendingCount = 0;
    m_iReadOffset = 0;
  }
  // The old maps give their packets back here, with no stream lock held.
  return true;
}

// A data packet must fit both sides: a peer announcing 500 bytes gets 500, one announcing 1400
// still gets 1100.
unsigned int CBiPacketStream::GetPayloadSize() const {
  const unsigned int uFrame = m_uPeerFrameSize.load();
  return uFrame < FRAME_SIZE ? uFrame : FRAME_SIZE;
}

unsigned int CBiPacketStream::GetSmallerWindow() const {
  const unsigned int uOwn = m_uOwnWindow.load();
  const unsigned int uPeer = m_uPeerWindow.load();
  return uOwn < uPeer ? uOwn : uPeer;
}

// A peer may leave either size at 0. The frame size then falls back to FRAME_SIZE and the window
// to our own; stored as 0, they would make GetPayloadSize and GetSmallerWindow return 0.
void CBiPacketStream::TakePeerSizes(const SBinaryPacketFields* pPacket) {
  const uint32_t uFrame = pPacket->m_dwFrameSize;
  const uint32_t uWindow = pPacket->m_dwStreamWindow;
  m_uPeerFrameSize.store(uFrame == 0 ? FRAME_SIZE : uFrame);
  m_uPeerWindow.store(uWindow == 0 ? m_uOwnWindow.load() : uWindow);
}

void CBiPacketStream::RestartPeerTimer() {
  CMutexProtection lock(m_mtxTimers);
  m_tmrPeer.StartTimer();
}

bool CBiPacketStream::HasTimePassedSincePeerNotification(long long llMicroseconds) {
  CMutexProtection lock(m_mtxTimers);
  return m_tmrPeer.HasTimePassed(llMicroseconds);
}

IConnection::EConnectionStatus CBiPacketStream::GetConnectionStatus() {
  return static_cast<EConnectionStatus>(m_eStatus.load());
}

unsigned int CBiPacketStream::GetPendingJobs(EStreamPacketType eKind) const {
  // The kind is used as an array index, and the send-packet jobs carry it as a plain int, so the
  // range is checked before the counter is touched.
  if (eKind < 0 || eKind >= SPT_KINDS) return 0;
  return m_auPendingJobs[eKind].load();
}

void CBiPacketStream::DecrementPending(EStreamPacketType eKind) {
  if (eKind < 0 || eKind >= SPT_KINDS) return;
  // When another thread changes the counter first, the failed exchange reloads uCount and the loop
  // tests it again. A counter that Clear has just zeroed therefore stays 0 instead of wrapping to
  // the largest unsigned value, which would make the kind look pending for good.
  unsigned int uCount = m_auPendingJobs[eKind].load();
  while (uCount > 0 && !m_auPendingJobs[eKind].compare_exchange_weak(uCount, uCount - 1)) {
  }
}

// ---- Jobs ------------------------------------------------------------------------

bool CBiPacketStream::ScheduleJob(IScheduler* pScheduler, long long llDelay, const char* szLabel,
                                  IScheduledTask* pTask, void* pContext, int iParam) {
  if (!pScheduler) return false;
  // The reference is taken before the job is handed over, because the scheduler's thread may run
  // the job, and release that reference, before Schedule returns.
  AddRef();
  if (pScheduler->Schedule(llDelay, szLabel, pTask, nullptr, nullptr, pContext, iParam)) return true;
  // Whoever asked holds a reference of its own, so this one is never the last.
  Release();
  return false;
}

// The temporary counted copy lives until the call has returned, so the raw pointer stays valid
// throughout.
void CBiPacketStream::RemoveJobs() { RemoveJobs(GetScheduler().Get()); }

void CBiPacketStream::RemoveJobs(IScheduler* pScheduler) {
  if (!pScheduler) return;
  // An own reference keeps the scheduler alive across all the removals, even if the stream's link
  // to it is swapped meanwhile.
  CStickyPtr<IScheduler> scheduler(pScheduler);
  scheduler->RemoveTask(&m_jobResend, nullptr);
  scheduler->RemoveTask(&m_jobSendPacket, nullptr);
  scheduler->RemoveTask(&m_jobClientStart, nullptr);
  scheduler->RemoveTask(&m_jobAcknowledge, nullptr);
  scheduler->RemoveTask(&m_jobAcknowledgeMultiple, nullptr);
  scheduler->RemoveTask(&m_jobAlive, nullptr);
}

// The resend and client start jobs have neither a pending counter nor a packet in their context,
// so the reference is all there is to give back.
void CBiPacketStream::AbortReleasing(IScheduler* /*pScheduler*/, void* /*pContext*/, int /*iParam*/) {
  Release();
}

// The context is the packet and iParam its kind, as ScheduleSendPacket passed them. Release comes
// last, here as in every job and abort method, because it may drop the last reference and the
// members must not be touched after it.
void CBiPacketStream::AbortSendPacket(IScheduler* /*pScheduler*/, void* pContext, int iParam) {
  auto* pPacket = static_cast<SBinaryPacketFields*>(pContext);
  // A "Send Once" packet goes back to the pool through its completion.
  if (pPacket) pPacket->HandleTransportDone(pPacket->m_pPacketBytes, 0, bips::JOB_NOT_RUN);
  DecrementPending(static_cast<EStreamPacketType>(iParam));
  Release();
}

void CBiPacketStream::AbortAcknowledge(IScheduler*, void*, int) {
  DecrementPending(SPT_ACKNOWLEDGE);
  Release();
}

void CBiPacketStream::AbortAcknowledgeMultiple(IScheduler*, void*, int) {
  DecrementPending(SPT_MULTIPLE_ACKNOWLEDGE);
  Release();
}

// A job that is taken off must lower its counter just like one that ran; otherwise
// ScheduleSendAlivePacket would go on believing that an alive packet is on its way.
void CBiPacketStream::AbortAlive(IScheduler*, void*, int) {
  DecrementPending(SPT_ALIVE);
  Release();
}

bool CBiPacketStream::HandToSender(IPacketsSender* pSender, SBinaryPacketFields* pPacket) {
  // Read before the hand-over: a "Send Once" packet may be back in the pool
  // when Send returns.
  const unsigned char* pBytes = pPacket->m_pPacketBytes;
  const int iLength = pPacket->m_iPacketLength;
  // With no sender, nobody else would report the packet's end, so its completion is called here
  // with 0 bytes sent. That call is what brings a "Send Once" packet back to the pool.
  if (!pSender) {
    pPacket->HandleTransportDone(pBytes, 0, TDE_UdpNothingSent);
    return false;
  }
  const int iSent = pSender->Send(pBytes, iLength, pPacket, pPacket);
  // Only a datagram taken whole enters the traffic summary, with its header bytes: a packet of 100
  // bytes counts as 128. The packet itself is not read any more after Send.
  if (iSent < iLength) return false;
  CMutexProtection lock(m_mtxTimers);
  m_SentSummary.Count(iLength + DATAGRAM_OVERHEAD);
  return true;
}

void CBiPacketStream::SendOnce(IPacketsSender* pSender, SBinaryPacketFields* pPacket) {
  {
    // The status and the one expected completion are set before the hand-over, since the sender
    // may complete the packet before Send returns. The packet's mutex is released first, so the
    // completion does not meet it held by this thread.
    CMutexProtection lock(pPacket->m_mtxPacket);
    pPacket->m_iOutstandingTransports = 1;
    pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
  }
  HandToSender(pSender, pPacket);
}

SBinaryPacketFields* CBiPacketStream::MakeControlPacket(IStreamPacketsSupply* pSupply,
                                                        SBinaryPacketFields::EBinaryPacketType eType,
                                                        uint8_t bySession) {
  if (!pSupply) return nullptr;
  SBinaryPacketFields* pPacket = pSupply->AllocateBinaryPacket(eType);
  if (!pPacket) return nullptr;
  pPacket->m_bptPacketType = eType;
  pPacket->m_byStreamSession = bySession;
  // The type decides what the packet carries besides its session: start packets tell the peer our
  // window and frame size, a features packet the flags for multiple acknowledges and alive packets
  // (0x1 | 0x2 = 0x3). These fields must be set before CreatePacketFromItems builds the bytes.
  switch (eType) {
    case SBinaryPacketFields::BPT_STREAM_CLIENT_START:
    case SBinaryPacketFields::BPT_STREAM_SERVER_START:
      pPacket->m_dwStreamWindow = m_uOwnWindow.load();
      pPacket->m_dwFrameSize = FRAME_SIZE;
      break;
    case SBinaryPacketFields::BPT_STREAM_FEATURES:
      pPacket->m_dwFlags = FEATURES_ANNOUNCED;
      break;
    default:
      break;
  }
  if (pPacket->CreatePacketFromItems()) return pPacket;
  // The packet was never marked for sending, so no completion will come for it and it goes
  // straight back to the supply.
  pSupply->ReturnPacket(pPacket);
  return nullptr;
}

bool CBiPacketStream::ScheduleSendPacket(IScheduler* pScheduler, SBinaryPacketFields* pPacket,
                                         EStreamPacketType eKind, const char* szLabel) {
  {
    CMutexProtection lock(pPacket->m_mtxPacket);
    pPacket->m_iOutstandingTransports = 1;
    pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
  }
  // The counter goes up before the job is scheduled. If the job ran first, its decrement would
  // find 0 and do nothing, and the late increment would leave the kind pending with no job behind
  // it.
  m_auPendingJobs[eKind].fetch_add(1);
  if (ScheduleJob(pScheduler, 0, szLabel, &m_jobSendPacket, pPacket, eKind)) return true;
  DecrementPending(eKind);
  pPacket->HandleTransportDone(pPacket->m_pPacketBytes, 0, bips::JOB_NOT_RUN);
  return false;
}

void CBiPacketStream::TimeToSendPacket(IScheduler* /*pScheduler*/, void* pContext, int iParam,
                                       bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("BiPS::TTSP");
  auto* pPacket = static_cast<SBinaryPacketFields*>(pContext);
  // The sender is looked up when the job runs, not when it was scheduled. If it has gone by then,
  // HandToSender completes the packet unsent, so the packet has been dealt with in either case.
  if (pPacket) HandToSender(GetSender().Get(), pPacket);
  DecrementPending(static_cast<EStreamPacketType>(iParam));
  Release();
}

void CBiPacketStream::AnswerWith(SBinaryPacketFields::EBinaryPacketType eType,
                                 EStreamPacketType eKind, uint8_t bySession, const char* szLabel) {
  CStickyPtr<IStreamPacketsSupply> supply = GetSupply();
  CStickyPtr<IScheduler> scheduler = GetScheduler();
  // The counter is kept per kind, not per session: while one end packet waits, a request for
  // another is dropped even if it names a different session. The peer's next packet can ask again.
  if (!supply || !scheduler || m_auPendingJobs[eKind].load() > 0) return;
  SBinaryPacketFields* pPacket = MakeControlPacket(supply.Get(), eType, bySession);
  if (pPacket) ScheduleSendPacket(scheduler.Get(), pPacket, eKind, szLabel);
}

void CBiPacketStream::ScheduleFeaturesPacket() {
  CStickyPtr<IStreamPacketsSupply> supply = GetSupply();
  CStickyPtr<IScheduler> scheduler = GetScheduler();
  if (!supply || !scheduler || m_auPendingJobs[SPT_FEATURES].load() > 0) return;
  SBinaryPacketFields* pPacket =
      MakeControlPacket(supply.Get(), SBinaryPacketFields::BPT_STREAM_FEATURES, m_bySession.load());
  if (pPacket) ScheduleSendPacket(scheduler.Get(), pPacket, SPT_FEATURES, "send features packet");
}

// ---- Logging ---------------------------------------------------------------------

void CBiPacketStream::LogSessionMismatch(const wchar_t* wszText, uint8_t byPacketSession,
                                         bool bWithStatus) {
  CStickyPtr<IXMLLogger> logger = GetLogger();
  CXMLLogMessage::SendIfWanted(logger.Get(), IBaseLogger::Warning, wszText, [&](CXMLLogMessage& msg) {
    AppendMinimalConnectionParameters(msg);
    msg.AddParameter(L"Packet-Session", static_cast<int>(byPacketSession));
    msg.AddParameter(L"Current-Session", static_cast<int>(m_bySession.load()));
    if (bWithStatus) msg.AddParameter(L"Connection-Status", static_cast<int>(m_eStatus.load()));
  });
}

// The handlers pass bSevere when the packet reached the wrong role, a client start at a client or
// a server start at a server; the log line is then a warning instead of a status.
void CBiPacketStream::LogStart(const wchar_t* wszText, const SBinaryPacketFields* pPacket,
                               bool bSevere) {
  CStickyPtr<IXMLLogger> logger = GetLogger();
  CXMLLogMessage::SendIfWanted(
      logger.Get(), bSevere ? IBaseLogger::Warning : IBaseLogger::Status, wszText,
      [&](CXMLLogMessage& msg) {
        AppendMinimalConnectionParameters(msg);
        msg.AddParameter(L"Session", static_cast<int>(pPacket->m_byStreamSession));
        msg.AddParameter(L"Frames", static_cast<long long>(pPacket->m_dwStreamWindow));
        msg.AddParameter(L"Frame-Size", static_cast<long long>(pPacket->m_dwFrameSize));
      });
}

// ---- Sessions --------------------------------------------------------------------

bool CBiPacketStream::Connect(const char* /*szHost*/, bool /*bResolveNames*/, int /*iPort*/,
                              IConnectionProtocolManagement* /*pManager*/) {
  CStickyPtr<IPacketsSender> sender = GetSender();
  // Checked before OpenSession, so a refused Connect leaves the current session as it was.
  // Reconnect makes no such check: the start job looks the sender up on each run, so a start that
  // finds none is completed unsent and tried again 2 s later.
  if (!sender || !sender->IsReadyToSend()) return false;
  return OpenSession();
}

IConnection::EReconnectResult CBiPacketStream::Reconnect() {
  return OpenSession() ? ReconnectStarted : ReconnectFailed;
}

bool CBiPacketStream::OpenSession() {
  FUNC_STATE_ENTRY("BiPS::OS");
  // The number changes before Clear runs, so packets of the old session stop matching at once.
  // fetch_add returns the old value, and the cast repeats the 8-bit wrap: after 255 both the
  // member and bySession are 0.
  const uint8_t bySession = static_cast<uint8_t>(m_bySession.fetch_add(1) + 1);
  m_bServer.store(false);
  Clear(ConnectionConnecting);
  CStickyPtr<IScheduler> scheduler = GetScheduler();
  if (!scheduler) return false;
  scheduler->RemoveTask(&m_jobClientStart, nullptr);
  // The session number travels in the job's context, so a start job that outlives its session can
  // see that and end instead of sending a start for the wrong one.
  return ScheduleJob(scheduler.Get(), 0, bips::LABEL_CLIENT_START, &m_jobClientStart,
                     bips::SessionContext(bySession), 0);
}

// Sends one client start and schedules itself again while the handshake is open. An empty pool
// only skips this turn, as bRepeat stays true; a packet that cannot be built ends the repetition.
// The next job takes its own reference before this one is released, so the stream lives on between
// them.
void CBiPacketStream::TimeToSendClientStartPacket(IScheduler* pScheduler, void* pContext,
                                                  int /*iParam*/, bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("BiPS::TTSCSP");
  const uint8_t bySession = bips::SessionOf(pContext);
  CStickyPtr<IStreamPacketsSupply> supply = GetSupply();
  // A job of an earlier session, or one that outlived its handshake, ends.
  bool bRepeat = supply && !m_bServer.load() && bySession == m_bySession.load() &&
                 m_eStatus.load() == ConnectionConnecting;
  if (bRepeat) {
    SBinaryPacketFields* pPacket = supply->AllocateBinaryPacket(SBinaryPacketFields::BPT_STREAM_CLIENT_START);
    if (pPacket) {
      pPacket->m_bptPacketType = SBinaryPacketFields::BPT_STREAM_CLIENT_START;
      pPacket->m_byStreamSession = bySession;
      pPacket->m_dwStreamWindow = m_uOwnWindow.load();
      pPacket->m_dwFrameSize = FRAME_SIZE;
      if (pPacket->CreatePacketFromItems()) {
        // Time and count are set before the hand-over, so a very quick answer finds both in place
        // when HandleServerStartPacket measures the round trip.
        m_llClientStartSent.store(bips::Now());
        m_uClientStartSends.fetch_add(1);
        SendOnce(GetSender().Get(), pPacket);
      } else {
        supply->ReturnPacket(pPacket);
        bRepeat = false;
      }
    }
  }
  if (bRepeat)
    ScheduleJob(pScheduler, CLIENT_START_REPEAT, bips::LABEL_CLIENT_START, &m_jobClientStart,
                pContext, 0);
  Release();
}

bool CBiPacketStream::HandleClientStartPacket(SBinaryPacketFields* pPacket) {
  FUNC_STATE_ENTRY("BiPS::HCSP");
  if (!pPacket || !GetSupply()) return false;
  const bool bServer = m_bServer.load();
  LogStart(L"Client start packet stream", pPacket, !bServer);
  const uint8_t bySession = pPacket->m_byStreamSession;
  if (!bServer) {
    // The end packet names the peer's session, not ours, because HandleEndPacket on the other side
    // ignores any session but its own.
    AnswerWith(SBinaryPacketFields::BPT_STREAM_END, SPT_END, bySession,
               "send client connection end packet");
    return false;
  }
  // Our answer to this session is still queued: nothing more to do. A start
  // of another session must not wait for that answer; the client has moved
  // on, and Clear below drops the stale answer.
  if (bySession == m_bySession.load() && m_auPendingJobs[SPT_SERVER_START].load() > 0)
    return true;
  // A client start of the session in progress is a repeat when the client
  // cannot have heard our answer yet: nothing came from it since, or it is
  // younger than the client's repetition (a copy the network delayed or
  // doubled). It is answered again; starting over would drop what we
  // already wrote, and take again what was already read.
  const bool bRepeat =
      bySession == m_bySession.load() && m_eStatus.load() == ConnectionConnected &&
      ((GetNextInputSerial() == 0 && GetInputMapSize() == 0) ||
       bips::Now() - m_llSessionStart.load() < CPreciseTimer::GetRawTimeFromMicroseconds(CLIENT_START_REPEAT));
  // A repeat keeps maps, serials and status and is only answered again. For example, a second
  // start of session 7 arriving 0.5 s after the first is a repeat; one arriving 3 s later, when
  // data has already been read, starts the session over from serial 0.
  if (!bRepeat) {
    m_bySession.store(bySession);
    Clear(ConnectionConnected);
    m_llSessionStart.store(bips::Now());
    RestartPeerTimer();
    TakePeerSizes(pPacket);
    // This must follow TakePeerSizes, which stores the peer's window. With 256 packets of our own
    // and 64 at the peer, the smaller window is 64 and the limit becomes 48.
    m_uInFlightLimit.store(static_cast<unsigned int>(3ULL * GetSmallerWindow() / 4));
  }
  // After a restart the counters are 0, since Clear took the old jobs off, so an answer queued for
  // the earlier session cannot hold this one back.
  AnswerWith(SBinaryPacketFields::BPT_STREAM_SERVER_START, SPT_SERVER_START, bySession,
             "send server start packet");
  ScheduleFeaturesPacket();
  return true;
}

bool CBiPacketStream::HandleServerStartPacket(SBinaryPacketFields* pPacket) {
  FUNC_STATE_ENTRY("BiPS::HSSP");
  if (!pPacket) return false;
  const bool bServer = m_bServer.load();
  LogStart(L"Server start packet stream", pPacket, bServer);
  const uint8_t bySession = pPacket->m_byStreamSession;
  if (bServer) {
    AnswerWith(SBinaryPacketFields::BPT_STREAM_END, SPT_END, bySession,
               "send server connection end packet");
    return false;
  }
  // A server start can arrive late, after the client has moved on to another session. Accepting it
  // would mark the new session connected although the server has not answered it.
  if (bySession != m_bySession.load()) {
    LogSessionMismatch(L"Invalid session for server start packet", bySession, true);
    return false;
  }
  CStickyPtr<IScheduler> scheduler = GetScheduler();
  // Ends the repeated client starts. A start job that is running at this moment may still schedule
  // itself once more; its next run finds the status no longer connecting and stops.
  if (scheduler) scheduler->RemoveTask(&m_jobClientStart, nullptr);
  RestartPeerTimer();
  TakePeerSizes(pPacket);
  ScheduleFeaturesPacket();
  // The handshake is the session's first round trip: the resend timeout
  // follows the path from the first data packet on, instead of the
  // first estimate of 500 ms. Only an answer to the one start sent is
  // unambiguous.
  const int iWas = m_eStatus.exchange(ConnectionConnected);
  // The exchange returns the status from before, so a doubled server start finds the stream
  // already connected and gives no second sample. After two client starts the answer could belong
  // to either, so nothing is measured then. One start answered after 40 ms gives a sample of 40
  // ms.
  if (iWas == ConnectionConnecting && m_uClientStartSends.load() == 1 && m_uRTTCount.load() == 0)
    HandlePacketRTT(bips::Now() - m_llClientStartSent.load());
  return true;
}

bool CBiPacketStream::HandleFeaturesPacket(SBinaryPacketFields* pPacket) {
  if (!pPacket) return false;
  {
    CMutexProtection lock(m_mtxOutput);
    if (pPacket->m_byStreamSession != m_bySession.load()) return false;
    // ScheduleSendAlivePacket tests these flags, so no alive packet is sent until the peer has
    // announced that it takes them.
    m_uPeerFeatures.store(pPacket->m_dwFlags);
  }
  CStickyPtr<IXMLLogger> logger = GetLogger();
  CXMLLogMessage::SendIfWanted(logger.Get(), IBaseLogger::Status, L"Packet stream features",
                               [&](CXMLLogMessage& msg) {
                                 msg.AddParameter(L"Features",
                                                  static_cast<long long>(pPacket->m_dwFlags));
                               });
  return true;
}

bool CBiPacketStream::HandleResetPacket(uint8_t bySession) { return bySession == m_bySession.load(); }

bool CBiPacketStream::HandleEndPacket(uint8_t bySession) {
  // A delayed end packet of an earlier session must not close the current one. A matching one
  // clears the stream without an answer and keeps the links, so the stream can still open a new
  // session.
  if (bySession != m_bySession.load()) return false;
  Clear(ConnectionDisconnected);
  return true;
}

bool CBiPacketStream::MatchAlivePacket(SBinaryPacketFields* pPacket, bool& bReturnPacket) {
  if (!pPacket) return false;
  if (pPacket->m_byStreamSession == m_bySession.load()) return true;
  CStickyPtr<IScheduler> scheduler = GetScheduler();
  // Only a server answers an unknown session with a reset, and only while no other reset waits. In
  // the other cases bReturnPacket is left as the caller set it, so the packet stays with the
  // caller.
  if (!m_bServer.load() || !scheduler || m_auPendingJobs[SPT_RESET].load() > 0) return false;
  // The packet itself becomes the reset answer, keeping its session.
  pPacket->m_bptPacketType = SBinaryPacketFields::BPT_STREAM_RESET;
  if (!pPacket->CreatePacketFromItems()) {
    bReturnPacket = true;
    return false;
  }
  // From here the packet belongs to the send job. This holds even when the scheduler refuses,
  // since ScheduleSendPacket then completes the packet itself; a caller returning it as well would
  // give it back twice.
  bReturnPacket = false;
  ScheduleSendPacket(scheduler.Get(), pPacket, SPT_RESET,
                     "send reset stream packet after wrong alive session");
  return false;
}

bool CBiPacketStream::ScheduleSendAlivePacket() {
  if ((m_uPeerFeatures.load() & PF_ALIVE) == 0) return false;
  if (m_auPendingJobs[SPT_ALIVE].load() > 0) return true;
  m_auPendingJobs[SPT_ALIVE].fetch_add(1);
  // A refused job takes its count back, so the next call can try again. The result is still true,
  // as it tells whether the peer takes alive packets, not whether this one was scheduled.
  if (!ScheduleJob(GetScheduler().Get(), 0, bips::LABEL_ALIVE, &m_jobAlive, nullptr, 0))
    DecrementPending(SPT_ALIVE);
  return true;
}

void CBiPacketStream::TimeToSendAlivePacket(IScheduler* /*pScheduler*/, void* /*pContext*/,
                                            int /*iParam*/, bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("BiPS::TTSAP");
  CStickyPtr<IStreamPacketsSupply> supply = GetSupply();
  // The packet is made when the job runs, so it carries the session current at that moment and a
  // waiting job holds no packet from the pool.
  SBinaryPacketFields* pPacket =
      MakeControlPacket(supply.Get(), SBinaryPacketFields::BPT_STREAM_ALIVE, m_bySession.load());
  if (pPacket) SendOnce(GetSender().Get(), pPacket);
  DecrementPending(SPT_ALIVE);
  Release();
}

bool CBiPacketStream::IsTimeToReconnect() {
  if (m_bServer.load()) return false;
  // Either direction can use up its serials, so both are compared. With a window of 256 the limit
  // is 0xFFFFFEFF, and the first serial to ask for a new session is 0xFFFFFF00.
  const uint32_t uLimit = m_uSerialLimit.load();
  return GetNextInputSerial() > uLimit || GetNextOutputSerial() > uLimit;
}

// Brings the stream back to an empty session with the given status. It takes the output, input and
// timers mutexes itself, so a caller must hold none of them. The session number is left alone:
// OpenSession and HandleClientStartPacket set it before they call this.
void CBiPacketStream::Clear(EConnectionStatus eStatus) {
  FUNC_STATE_ENTRY("BiPS::Clear");
  // Jobs go first, with no stream lock held: their aborts give back
  // references and packets.
  RemoveJobs();
  {
    // Maps, serials, queue length and status change under both mutexes, so a thread holding either
    // one never sees an emptied map beside an old serial.
    CMutexProtection lockOutput(m_mtxOutput);
    CMutexProtection lockInput(m_mtxInput);
    // Both maps are null until AllocatePacketsMap has succeeded, and the destructor comes through
    // here even if it never did.
    if (m_pInputMap) m_pInputMap->Clear();
    if (m_pOutputMap) m_pOutputMap->Clear();
    m_bLocalShortageLogged = false;
    m_bGlobalShortageLogged = false;
    m_bOutputMapLogFlag = true;
    m_eStatus.store(eStatus);
    m_uNextOutputSerial = 0;
    m_uNextInputSerial = 0;
    m_iReadOffset = 0;
    m_uPendingCount = 0;
    m_uResentCount = 0;
    m_uJoinedCount = 0;
    m_iWriteQueueLength = 0;
    // Zero means that no resend job is scheduled, which holds now that the jobs are removed. An
    // old due time would make later code count on a job that is gone.
    m_llResendDue = 0;
    // No later session acknowledges the serials of this one.
    m_iListedAcks = 0;
    m_iRepeatAcks = 0;
    m_bTooManyAcksLogFlag = false;
  }
  // A job a packet handler scheduled meanwhile goes too.
  RemoveJobs();
  for (auto& uPending : m_auPendingJobs) uPending.store(0);
  m_uNewData.store(0);
  m_uOldData.store(0);
  m_uNewAcks.store(0);
  m_uOldAcks.store(0);
  m_uSingleAckPackets.store(0);
  m_uMultiAckPackets.store(0);
  // The count of samples goes to 0 while the estimates stay. HandleServerStartPacket needs the 0
  // to accept the next handshake as a fresh sample.
  m_uRTTCount.store(0);
  m_uClientStartSends.store(0);
  m_uConsecutiveResends.store(0);
  CMutexProtection lock(m_mtxTimers);
  // GetLastRTT reports this timer's running time when it exceeds the last round trip, so left
  // running it would show a wait for acknowledgements that can no longer come.
  m_tmrAcknowledge.StopTimer();
  m_SentSummary.Reset();
}

void CBiPacketStream::Disconnect() {
  FUNC_STATE_ENTRY("BiPS::Disc");
  if (m_eStatus.load() == ConnectionDisconnected) return;
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Warning,
                                 L"Disconnecting packet stream.");
  // Clearing first means no data follows the end packet. The session number survives Clear, so the
  // packet built below still names the session that ends. It goes directly to the sender, because
  // a job would be removed again at the end of this method.
  Clear(ConnectionDisconnected);
  CStickyPtr<IStreamPacketsSupply> supply = GetSupply();
  SBinaryPacketFields* pPacket =
      MakeControlPacket(supply.Get(), SBinaryPacketFields::BPT_STREAM_END, m_bySession.load());
  if (pPacket) SendOnce(GetSender().Get(), pPacket);
  CStickyPtr<IPacketsSender> sender;
  CStickyPtr<IScheduler> scheduler;
  {
    CMutexProtection lock(m_mtxLinks);
    // Let go after the lock, through the local copies.
    m_pSender.Swap(sender);
    // The empty local takes the scheduler over, so GetScheduler returns null from here on and
    // ScheduleJob refuses new jobs. The last removal therefore has to go through this local copy.
    m_pScheduler.Swap(scheduler);
    m_pSupply.Swap(supply);
  }
  // A job a packet handler scheduled meanwhile goes too; none can come now.
  RemoveJobs(scheduler.Get());
}

// ---- Reports ---------------------------------------------------------------------

CPeriodicSummary CBiPacketStream::GetSentSummary() {
  CMutexProtection lock(m_mtxTimers);
  return m_SentSummary;
}

void CBiPacketStream::HandleSummaryPeriodComplete() {
  CMutexProtection lock(m_mtxTimers);
  m_SentSummary.HandlePeriodComplete();
}

CBiPacketStream::SStatistics CBiPacketStream::GetStatistics() {
  SStatistics stats;
  stats.m_uNewData = m_uNewData.load();
  stats.m_uOldData = m_uOldData.load();
  stats.m_uNewAcks = m_uNewAcks.load();
  stats.m_uOldAcks = m_uOldAcks.load();
  stats.m_uSingleAckPackets = m_uSingleAckPackets.load();
  stats.m_uMultiAckPackets = m_uMultiAckPackets.load();
  stats.m_uMaxSentAcks = m_uMaxSentAcks.load();
  // The last three counts are read under one lock and fit together. The atomics above are each
  // read on their own, so they may differ by a packet or so while traffic runs.
  CMutexProtection lock(m_mtxOutput);
  stats.m_uJoined = m_uJoinedCount;
  stats.m_uPending = m_uPendingCount;
  stats.m_uResent = m_uResentCount;
  return stats;
}

namespace {
// Integer shares of a and b in their sum; 100 each when the sum is 0.
void Shares(uint32_t a, uint32_t b, int& iShareA, int& iShareB) {
  // The sum is taken in 64 bits, as two 32-bit counts can exceed 32. Both shares are cut down, so
  // they need not add up to 100: 1 and 2 give 33 and 66.
  const unsigned long long ullSum = static_cast<unsigned long long>(a) + b;
  if (ullSum == 0) {
    iShareA = iShareB = 100;
    return;
  }
  iShareA = static_cast<int>(100ULL * a / ullSum);
  iShareB = static_cast<int>(100ULL * b / ullSum);
}
// Goes through whole microseconds and then divides as a double, so the report keeps fractions of a
// millisecond: 500000000 ns becomes 500000 and prints as 500.
double Milliseconds(long long llNanoseconds) {
  return static_cast<double>(CPreciseTimer::GetRawTimeInMicroseconds(llNanoseconds)) / 1000.0;
}
}  // namespace

int CBiPacketStream::DebugReport(char* szBuffer, int iSize) {
  // A buffer of at least one byte leaves room for the terminating zero that snprintf writes.
  if (!szBuffer || iSize < 1) return 0;
  const SStatistics stats = GetStatistics();
  const uint32_t uOutSerial = GetNextOutputSerial();
  const int iOutSize = GetOutputMapSize();
  const uint32_t uInSerial = GetNextInputSerial();
  const int iInSize = GetInputMapSize();
  const int iQueue = GetCurrentWriteQueueLength();
  int iNewData, iOldData, iNewAcks, iOldAcks, iMulti, iSingle;
  Shares(stats.m_uNewData, stats.m_uOldData, iNewData, iOldData);
  Shares(stats.m_uNewAcks, stats.m_uOldAcks, iNewAcks, iOldAcks);
  Shares(stats.m_uMultiAckPackets, stats.m_uSingleAckPackets, iMulti, iSingle);
  // The figures were gathered one after another, so the report is not a picture of a single
  // instant. snprintf returns the length of the full text: a result of iSize or more means the
  // buffer holds a shortened report, and it must not be used as the number of bytes written.
  return snprintf(szBuffer, static_cast<size_t>(iSize),
                  "BiPS Session=%d SerOut=%d POutSize=%d SerIn=%d PInSize=%d SendQByteSize=%d\r\n"
                  "     RTTCount=%d LastRTT=%gms MinRTT=%gms MaxRTT=%gms\r\n"
                  "     Joined=%d Pending=%d Resent=%d Last-Resend-Time=%gms\r\n"
                  "     New-Data=%d (%d%%) Old-Data=%d (%d%%)\r\n"
                  "     New-Ack=%d (%d%%) Old-Ack=%d (%d%%) Multi-Acks=%d (%d%%) Max-Sent-Acks=%d\r\n",
                  static_cast<int>(m_bySession.load()), static_cast<int>(uOutSerial), iOutSize,
                  static_cast<int>(uInSerial), iInSize, iQueue, static_cast<int>(m_uRTTCount.load()),
                  Milliseconds(m_llLastRTT.load()), Milliseconds(m_llMinRTT.load()),
                  Milliseconds(m_llMaxRTT.load()), static_cast<int>(stats.m_uJoined),
                  static_cast<int>(stats.m_uPending), static_cast<int>(stats.m_uResent),
                  Milliseconds(m_llLastResendWait.load()), static_cast<int>(stats.m_uNewData),
                  iNewData, static_cast<int>(stats.m_uOldData), iOldData,
                  static_cast<int>(stats.m_uNewAcks), iNewAcks, static_cast<int>(stats.m_uOldAcks),
                  iOldAcks, static_cast<int>(stats.m_uMultiAckPackets), iMulti,
                  static_cast<int>(stats.m_uMaxSentAcks));
}

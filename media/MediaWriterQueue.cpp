// The rings, counters and hand-over bookkeeping both media writer queues share.
#include "media/MediaWriterQueue.h"

#include <algorithm>
#include <cstring>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextLogger.h"

namespace {

// Holds media packets in two rings, audio and video, between producer threads and one consuming
// thread. Put stores the record and payload as one block and signals m_evQueue, which wakes
// WaitForWork. The consumer takes the head with ReadFromQueue_Unprotected, marks it with
// SetInHand_Unprotected, reads the payload where it lies in the ring, and frees the block with
// ReturnBufferToQueue_Unprotected. m_mtxQueue guards the writes, these three steps and the hub and
// device pointers, while the atomic counters can also be read without it.
constexpr int QUEUE_RECORD_SIZE = static_cast<int>(sizeof(SMediaPacket));

}  // namespace

CMediaWriterQueue::CMediaWriterQueue(EMediaStreamDestination eDestination)
    : m_emsdDestination(eDestination) {
  // Index 0 is audio and 1 is video, the order the reports rely on. A ring that gets no memory is
  // logged and the construction goes on.
  for (int i = 0; i < 2; ++i) {
    m_apRings[i] = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    if (!m_apRings[i]->SetBufferSize(RING_SIZE)) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                      "Error in CMediaWriterQueue::CMediaWriterQueue(EMediaStreamDestination): "
                      "no memory for a ring of %d bytes",
                      RING_SIZE);
    }
    m_aiPackets[i].store(0);
    m_aiInHandSize[i].store(0);
    m_allDelay[i].store(0);
  }
}

CMediaWriterQueue::~CMediaWriterQueue() = default;

void CMediaWriterQueue::Init(IMediaWriterHub* pHub, IMediaWriterDevice* pDevice) {
  CStickyPtr<IMediaWriterHub> pOld;
  {
    CMutexProtection lock(m_mtxQueue);
    // Dropping the last reference may run the hub's destructor, so the old one is only moved out
    // here.
    pOld = std::move(m_pHub);
    m_pHub = pHub;
    m_pDevice = pDevice;
  }
  // The old reference goes with pOld, outside the lock.
}

void CMediaWriterQueue::ReleaseHub() { Init(nullptr, nullptr); }

// The copy is counted and made under the lock, so a ReleaseHub on another thread cannot take the
// hub away while the caller uses it. After ReleaseHub the result is null.
CStickyPtr<IMediaWriterHub> CMediaWriterQueue::GetHub() {
  CMutexProtection lock(m_mtxQueue);
  return m_pHub;
}

IMediaWriterDevice* CMediaWriterQueue::GetDevice() {
  CMutexProtection lock(m_mtxQueue);
  return m_pDevice;
}

long long CMediaWriterQueue::Now() const {
  // m_pClock is read without the lock, so it has to be set before the threads run.
  if (m_pClock) return m_pClock->GetMonotonicMicroseconds();
  return static_cast<long long>(mu::GetTimestamp());
}

int CMediaWriterQueue::GetPacketCount(EQueueType eQueue) const {
  return m_aiPackets[RingIndex(eQueue)].load();
}

// Does not wait for room: a packet that does not fit is dropped, counted and answered with false.
bool CMediaWriterQueue::Put(EQueueType eQueue, const SMediaPacket* pPacket) {
  FUNC_STATE_ENTRY("MWQ::Put");
  if (pPacket == nullptr || (eQueue != QT_AUDIO && eQueue != QT_VIDEO)) return false;
  if (pPacket->iDataLength <= 0 || pPacket->pData == nullptr) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Invalid media packet data length (%d) writing to queue %d.",
                    pPacket->iDataLength, static_cast<int>(eQueue));
    return false;
  }
  const int iRing = RingIndex(eQueue);
  CSafeStreamBuffer& ring = Ring(eQueue);
  // A payload as large as the ring can never fit; its size is counted
  // without overflowing the block size.
  const long long llBlock = static_cast<long long>(QUEUE_RECORD_SIZE) + pPacket->iDataLength;
  CMutexProtection lock(m_mtxQueue);
  // Only producers write, and they do it under this lock: the room seen
  // here is still there when the packet is stored.
  if (llBlock <= RING_SIZE && ring.GetLargestAvailableBlockSizeToWrite() >= llBlock) {
    // Storing a packet in either ring arms the warning again, as both rings share the flag. Ten
    // refusals in a row give one log line but ten counted failures.
    m_bNoRoomReported = false;
    if (!mu::StoreMediaPacket(ring, *pPacket)) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "Failed to commit media queue block. dest=%d size=%d",
                      static_cast<int>(m_emsdDestination), static_cast<int>(llBlock));
      return false;
    }
    // Counted while the lock is still held, so the reader, which needs the same lock, cannot
    // release a block before it is counted.
    m_aiPackets[iRing].fetch_add(1);
    m_evQueue.Signal();
    return true;
  }
  m_iAllocationFailures.fetch_add(1);
  // The dropped size includes the record: a refused payload of 1000 bytes adds QUEUE_RECORD_SIZE +
  // 1000.
  m_llDroppedNoRoomBytes.fetch_add(llBlock);
  if (!m_bNoRoomReported) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "No space to queue media packet. dest=%d size=%lld index=%d",
                    static_cast<int>(m_emsdDestination), llBlock, pPacket->iPacketNumber);
    m_bNoRoomReported = true;
  }
  return false;
}

// Returns the block size of the packet taken, 0 when the ring is empty and -1 when a malformed
// head was thrown away. The block stays in the ring, and it does not count as in hand until
// SetInHand_Unprotected is called.
int CMediaWriterQueue::ReadFromQueue_Unprotected(EQueueType eQueue, SMediaPacket& packet) {
  FUNC_STATE_ENTRY("MWQ::RFQ");
  m_mtxQueue.AssertHeld();
  const int iRing = RingIndex(eQueue);
  CSafeStreamBuffer& ring = Ring(eQueue);
  SRingState& state = m_aRingStates[iRing];
  for (;;) {
    const EPacketTakeResult eTake = mu::TakeMediaPacket(ring, packet);
    if (eTake == EPacketTakeResult::Empty) {
      // With nothing left to discard, a leftover count would swallow packets put later.
      state.m_iDiscardPackets = 0;
      return 0;
    }
    // If the ring was emptied with 4 packets counted and one of them in hand, m_iDiscardPackets is
    // 3: once that one is returned, the next three are released here and the fourth, put after the
    // emptying, is delivered.
    if (eTake == EPacketTakeResult::Taken) {
      if (state.m_iDiscardPackets > 0) {
        // Left behind by an emptying while the packet before it was out.
        --state.m_iDiscardPackets;
        if (mu::ReleaseMediaPacket(ring, packet)) m_aiPackets[iRing].fetch_sub(1);
        continue;
      }
      state.m_packetInHand = packet;
      return mu::RingBlockSize(packet);
    }
    // Malformed head: say what was there, then let it go.
    int iAvailable = 0;
    const void* pBlock = ring.PollBlockToRead(iAvailable);
    SMediaPacket record;
    // A head shorter than a record leaves this copy unfilled, and that case logs only iAvailable.
    if (pBlock != nullptr && iAvailable >= QUEUE_RECORD_SIZE) std::memcpy(&record, pBlock, sizeof(record));
    switch (eTake) {
      case EPacketTakeResult::ShorterThanRecord:
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                        "Invalid size available in queue %d: %d", static_cast<int>(eQueue),
                        iAvailable);
        break;
      case EPacketTakeResult::NoPayload:
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                        "Invalid media packet data length (%d) reading from queue %d.",
                        record.iDataLength, static_cast<int>(eQueue));
        break;
      default:
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                        "Invalid media data length: avail=%d datalen=%d headsize=%d queue=%d",
                        iAvailable, record.iDataLength, QUEUE_RECORD_SIZE, static_cast<int>(eQueue));
        break;
    }
    // With a count of 5, the count becomes 4 if bytes remain in the ring and 0 if none do.
    mu::DiscardRingHead(ring);
    // The count cannot tell how many packets the bytes held: at least one.
    if (ring.GetReadQueueLength() == 0)
      m_aiPackets[iRing].store(0);
    else if (m_aiPackets[iRing].load() > 0)
      m_aiPackets[iRing].fetch_sub(1);
    // How many of the packets due for discarding went with those bytes is unknown, so the rest of
    // the count is given up; keeping it could drop packets put after the emptying.
    state.m_iDiscardPackets = 0;
    return -1;
  }
}

// A size above zero is the mark that a block is out: EmptyRing_Unprotected then keeps the ring's
// memory as it is, and ReturnBufferToQueue_Unprotected has something to release.
void CMediaWriterQueue::SetInHand_Unprotected(EQueueType eQueue, const SMediaPacket& packet,
                                              int iBlockSize) {
  m_mtxQueue.AssertHeld();
  m_aRingStates[RingIndex(eQueue)].m_packetInHand = packet;
  m_aiInHandSize[RingIndex(eQueue)].store(iBlockSize);
}

// iBlockSize is only tested for being positive; what gets released is the packet remembered in
// m_packetInHand.
void CMediaWriterQueue::ReturnBufferToQueue_Unprotected(EQueueType eQueue, int iBlockSize) {
  FUNC_STATE_ENTRY("MWQ::RBTQ");
  m_mtxQueue.AssertHeld();
  const int iRing = RingIndex(eQueue);
  // A completion may come after the block already went back.
  if (iBlockSize <= 0 || m_aiInHandSize[iRing].load() <= 0) return;
  if (mu::ReleaseMediaPacket(Ring(eQueue), m_aRingStates[iRing].m_packetInHand) &&
      m_aiPackets[iRing].load() > 0)
    m_aiPackets[iRing].fetch_sub(1);
  // Zeroing the size makes a second return of the same block do nothing, so it cannot release the
  // next packet or lower the count twice.
  m_aiInHandSize[iRing].store(0);
}

int CMediaWriterQueue::GetReadQueueLength(EQueueType eQueue) { return Ring(eQueue).GetReadQueueLength(); }

void CMediaWriterQueue::GetQueueLength(int& iPackets, int& iBytes) {
  FUNC_STATE_ENTRY("MWQ::GQL");
  // Puts and releases need this lock too, so packets and bytes describe the same moment. A packet
  // in hand still counts until it is returned.
  CMutexProtection lock(m_mtxQueue);
  iPackets = m_aiPackets[0].load() + m_aiPackets[1].load();
  iBytes = Ring(QT_AUDIO).GetReadQueueLength() + Ring(QT_VIDEO).GetReadQueueLength();
}

long long CMediaWriterQueue::GetLastQueueDelayTime() const {
  // The slower ring decides: delays of 20000 and 35000 give 35000, not their sum.
  return std::max(m_allDelay[0].load(), m_allDelay[1].load());
}

long long CMediaWriterQueue::GetAndResetDroppedPacketsSize() {
  // Each exchange reads and zeroes in one step, so bytes added by another thread meanwhile turn up
  // in the next call's result instead of being lost.
  return m_llDroppedNoRoomBytes.exchange(0) + m_llDroppedLateBytes.exchange(0);
}

// The figures given back are those before the emptying, a packet in hand included. Emptying again
// before the discards are done recounts from the current total, so packets put in between are
// dropped as well.
void CMediaWriterQueue::EmptyRing_Unprotected(EQueueType eQueue, int& iPackets, int& iBytes) {
  m_mtxQueue.AssertHeld();
  const int iRing = RingIndex(eQueue);
  CSafeStreamBuffer& ring = Ring(eQueue);
  iPackets = m_aiPackets[iRing].load();
  iBytes = ring.GetReadQueueLength();
  if (m_aiInHandSize[iRing].load() > 0) {
    // The packet in hand is still being read where it lies: keep its block
    // and drop the ones behind it as they reach the head.
    m_aRingStates[iRing].m_iDiscardPackets = std::max(0, iPackets - 1);
    return;
  }
  // Reached only with nothing in hand; a reset at any other time would free the block under its
  // reader.
  ring.Reset();
  m_aRingStates[iRing].m_iDiscardPackets = 0;
  m_aiPackets[iRing].store(0);
}

void CMediaWriterQueue::EmptyVideoQueue() {
  FUNC_STATE_ENTRY("MWQ::EVQ");
  int iPackets = 0, iBytes = 0;
  {
    // The lock ends before the logging, so producers do not wait for the log.
    CMutexProtection lock(m_mtxQueue);
    EmptyRing_Unprotected(QT_VIDEO, iPackets, iBytes);
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                  "Empty media writer video queue: %d packets, %d bytes.", iPackets, iBytes);
}

void CMediaWriterQueue::EmptyQueues() {
  FUNC_STATE_ENTRY("MWQ::EQs");
  int iAudioPackets = 0, iAudioBytes = 0, iVideoPackets = 0, iVideoBytes = 0;
  {
    // One lock covers both rings, so no packet can be put between the two emptyings.
    CMutexProtection lock(m_mtxQueue);
    EmptyRing_Unprotected(QT_AUDIO, iAudioPackets, iAudioBytes);
    EmptyRing_Unprotected(QT_VIDEO, iVideoPackets, iVideoBytes);
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                  "Empty media writer queues: %d packets, %d bytes.", iAudioPackets + iVideoPackets,
                  iAudioBytes + iVideoBytes);
}

void CMediaWriterQueue::MarkStarting() {
  // This has to come before the thread runs: a later reset could erase the signal of a thread that
  // ended quickly, and a later m_bRunning could undo a Terminate. m_bStarted is set last, so a
  // waiter that sees it finds the event already reset.
  m_evThreadEnded.Reset();
  m_bRunning.store(true);
  m_bStarted.store(true);
}

void CMediaWriterQueue::Terminate() {
  // The flag changes before the signal, so the woken thread finds it false. This does not wait for
  // the thread; WaitForThread does.
  m_bRunning.store(false);
  m_evQueue.Signal();
}

bool CMediaWriterQueue::WaitForThread(unsigned long ulMilliseconds) {
  // Without a start nobody would signal the event, and the wait would run to its full timeout.
  if (!m_bStarted.load()) return true;
  return m_evThreadEnded.Wait(ulMilliseconds);
}

int CMediaWriterQueue::ResourcesReport(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("MWQ::RR");
  if (szBuffer == nullptr || iSize <= 1) return 0;
  // A timeout of 0 keeps the report from hanging on a stuck queue: it is written even without the
  // lock, and "Lock Result: 0" says so.
  CMutexProtection lock(m_mtxQueue, 0);
  int iLength = Ring(QT_AUDIO).PrintState(szBuffer, iSize, "Audio Buffer");
  iLength += Ring(QT_VIDEO).PrintState(szBuffer + iLength, iSize - iLength, "Video Buffer");
  int iWritten = snprintf(szBuffer + iLength, static_cast<size_t>(iSize - iLength),
                          "Video Packets: %d ; Audio Packets: %d ; Allocation Failures: %d ; "
                          "Lock Result: %d\r\n",
                          m_aiPackets[1].load(), m_aiPackets[0].load(), m_iAllocationFailures.load(),
                          lock.IsLocked() ? 1 : 0);
  // Cut text counts only as far as it was stored: with 50 bytes left, a longer line adds 49.
  if (iWritten > 0) iLength += std::min(iWritten, iSize - iLength - 1);
  iWritten = snprintf(szBuffer + iLength, static_cast<size_t>(iSize - iLength),
                      "Current audio packet size: %d ; Current video packet size: %d\r\n",
                      m_aiInHandSize[0].load(), m_aiInHandSize[1].load());
  if (iWritten > 0) iLength += std::min(iWritten, iSize - iLength - 1);
  return iLength;
}

void CMediaWriterQueue::WaitForWork(IScheduler* pScheduler) {
  if (pScheduler) {
    pScheduler->Wait(m_evQueue);
    return;
  }
  m_evQueue.Wait(INFINITE_TIMEOUT);
  // A Put that signals between the wait and this reset loses its signal, but its packet is already
  // in the ring. The caller therefore has to look at the rings and m_bRunning after each return,
  // and one wake-up may stand for several packets.
  m_evQueue.Reset();
}

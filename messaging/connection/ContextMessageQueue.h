// The message queue of a UDP packet session and the transport source of
// the context's sends: the 20-slot datagram window whose slots hold the
// queued messages, the queue through the slots, the message numbers and
// acknowledgement fields of the compressed message pieces, the round-trip
// estimate, and which of the context's sends waits for its transport-done.
// The context (MessagePackets.cpp, MessageSending.cpp) works on it.
#pragma once

#include <cstdint>

#include "core/Locks.h"
#include "core/MemBlock.h"
#include "core/ThreadSafety.h"
#include "messaging/connection/packets/BinaryPacket.h"

// One queued message of a UDP packet session: the whole compressed message
// and the type-18 packet that carries its current piece. The entry lives in
// a slot of the session's datagram window; the sending side alone fills it.
struct SMessagePacketEntry {
  SMessagePacketEntry() = default;
  SMessagePacketEntry(const SMessagePacketEntry&) = delete;
  SMessagePacketEntry& operator=(const SMessagePacketEntry&) = delete;

  CMemBlockPtr m_mbCompressed;                     // the whole compressed message
  SBinaryPacketFields m_Packet;                    // carries the current piece
  uint32_t m_iMessageNumber = 0;                   // number of the current piece
  int32_t m_iRemainingSize = 0;                    // compressed bytes not yet acknowledged
  int32_t m_iCurrentSize = 0;                      // the piece in flight; 0 until the next is cut
  int32_t m_iTotalSize = 0;                        // counted in the queued message bytes
  SMessagePacketEntry* m_pNext = nullptr;          // the following queued message
  bool m_bHeaderChanged = false;                   // rewrite the header before the next send
  bool m_bFirstBuild = true;                       // the packet was never built
  const unsigned char* m_pDataPosition = nullptr;  // the current piece in the block

  // "PacketEntry Number=%d CurSize=%d RemSize=%d\r\n"; returns what
  // SNPrintF returns.
  int ReportState(char* szBuffer, int iSize) const;
};

// The reliable output of a UDP packet session: 20 slots taken strictly in
// turn, a slot still in use blocking the queue even when others are free.
struct SDatagramWindow {
  static constexpr int SLOTS = 20;
  int32_t m_iNextSlot = 0;  // the only slot the next message may take
  int32_t m_iSlotsInUse = 0;
  int32_t m_iPeakSlotsInUse = 0;
  int32_t m_iAllocationFailures = 0;  // messages refused for want of a slot
  bool m_abSlotMarked[SLOTS] = {};
  SMessagePacketEntry m_aSlots[SLOTS];
  // Header and slot marks cleared; the slots keep their blocks.
  void Clear();
};

// Which of the context's sends waits for its transport-done.
enum ETransportSource : int {
  TS_NONE = 0,
  TS_MESSAGE_PACKET = 1,  // the current message piece
  TS_STREAM_COPY = 2,     // a copy on the byte stream
  TS_DATAGRAM_COPY = 3,   // a copy in a datagram
};

class CContextMessageQueue {
 public:
  CContextMessageQueue() = default;
  CContextMessageQueue(const CContextMessageQueue&) = delete;
  CContextMessageQueue& operator=(const CContextMessageQueue&) = delete;
  ~CContextMessageQueue() {
    delete m_pDatagramWindow;
    delete m_pRetiredWindow;
  }

  // Guards every member below. It is given up around each send, because a
  // transport-done may run at once on the same thread.
  CMutualExclusion m_mtxMessageQueue;

  SDatagramWindow* m_pDatagramWindow GUARDED_BY(m_mtxMessageQueue) = nullptr;  // owned
  // A window taken away while one of its pieces was being sent (the send
  // runs with this mutex given up and reads the slot): kept until that
  // send's transport-done. Owned.
  SDatagramWindow* m_pRetiredWindow GUARDED_BY(m_mtxMessageQueue) = nullptr;
  // The queue: head (the message being sent) and tail, through the slots.
  SMessagePacketEntry* m_pCurrentQueuedPacket GUARDED_BY(m_mtxMessageQueue) = nullptr;
  SMessagePacketEntry* m_pLastQueuedPacket GUARDED_BY(m_mtxMessageQueue) = nullptr;
  // The entry whose piece is being sent; an acknowledgement may move the
  // queue on before that send's transport-done arrives.
  SMessagePacketEntry* m_pEntryInTransport GUARDED_BY(m_mtxMessageQueue) = nullptr;
  int32_t m_iQueuedMessageBytes GUARDED_BY(m_mtxMessageQueue) = 0;
  ETransportSource m_eTransportSource GUARDED_BY(m_mtxMessageQueue) = TS_NONE;
  uint32_t m_dwLastSentMessageNumber GUARDED_BY(m_mtxMessageQueue) = 0;
  uint32_t m_dwAckNumber GUARDED_BY(m_mtxMessageQueue) = 0;  // the peer's last piece taken
  int32_t m_iCurrentPieceSends GUARDED_BY(m_mtxMessageQueue) = 0;
  int32_t m_iMissingResponseCount GUARDED_BY(m_mtxMessageQueue) = 0;
  // A received piece waits for its acknowledgement.
  bool m_bAckPending GUARDED_BY(m_mtxMessageQueue) = false;
  bool m_bPieceReceived GUARDED_BY(m_mtxMessageQueue) = false;  // a piece arrived since the reset
  // The send clock at the current piece's send.
  long long m_llPieceSendTime GUARDED_BY(m_mtxMessageQueue) = 0;
  long long m_llRoundTrip GUARDED_BY(m_mtxMessageQueue) = 1000000;  // microseconds

  // The queue emptied, its messages dropped (the slots keep their blocks);
  // the transport source is left alone: the job or transport it names
  // still clears it.
  void EmptyQueue_Unprotected() REQUIRES(m_mtxMessageQueue);
  // A new conversation's numbers and round-trip estimate.
  void ResetNumbers_Unprotected(bool bAccepted) REQUIRES(m_mtxMessageQueue);
  // A fresh window in place of any earlier one, with the queue emptied.
  void ReplaceWindow_Unprotected() REQUIRES(m_mtxMessageQueue);
  // No window any more (messages then go unqueued), the queue emptied and
  // its messages dropped.
  void DestroyWindow_Unprotected() REQUIRES(m_mtxMessageQueue);
  // The entry's send is done: a retired window it lived in goes.
  void ReleaseRetiredWindow_Unprotected(const SMessagePacketEntry* pEntry)
      REQUIRES(m_mtxMessageQueue);

 private:
  // Frees the window, or keeps it retired while the entry in transport
  // lies in it.
  void RetireWindow_Unprotected(SDatagramWindow* pWindow) REQUIRES(m_mtxMessageQueue);
};

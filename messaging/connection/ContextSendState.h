// The sending state of a conversation that is not the message queue's:
// each channel's output blocks, when the stream and the datagrams last
// carried something, the sent summary, the reliable sending buffer and the
// upload agent that wait for room to write, the device information owed to
// a monitor peer, and the ring of the last messages sent. The context (MessageSending.cpp) works on
// it; the transport source lives with the message queue, whose mutex
// decides which send completes (ContextMessageQueue.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "core/Locks.h"
#include "core/MemBlock.h"
#include "core/PeriodicSummary.h"
#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/connection/HubInterfaces.h"

// QueueDeviceToSend results.
enum EQueueDeviceResult : int {
  QDR_ALREADY_SENT = 0,
  QDR_QUEUED_AND_SENT = 1,  // queued and its messages went at once
  QDR_QUEUED = 2,
  QDR_ALREADY_QUEUED = 3,
};
// SendDeviceDatagram results.
enum EDeviceDatagramSend : int {
  DDS_NOT_AVAILABLE = 0,  // the peer takes no device datagram now: nothing sent
  DDS_SENT = 1,           // every byte went
  DDS_FAILED = 2,         // handed to the send, which did not take it whole
};
// SendPendingDevicesInformation results.
enum EPendingDevicesResult : int {
  PDR_ONE_SENT = 1,  // one device's messages went
  PDR_SEND_FAILED = 2,
  PDR_NOTHING_SENT = 3,  // nothing queued, or the context cannot send now
};

// The blocks one channel's messages are built in on their way out (channel
// 0 serves the byte stream, channel 1 the messages carried in packets).
// Senders run on any thread: each block is under its own mutex.
struct SChannelOutput {
  CMutualExclusion m_mtxCompression;
  CMutualExclusion m_mtxPacketFrame;
  CMutualExclusion m_mtxWebSocketFrame;
  CMemBlockPtr m_mbCompression GUARDED_BY(m_mtxCompression);
  // A packet's chunk for a provider that reads the caller's bytes after the
  // send returns, and for the WebSocket, push and outside formats; a binary
  // chunk for a provider that copies is framed in the sending thread's block.
  CMemBlockPtr m_mbPacketFrame GUARDED_BY(m_mtxPacketFrame);
  CMemBlockPtr m_mbWebSocketFrame GUARDED_BY(m_mtxWebSocketFrame);  // header and payload together
  // The copy sent for a provider that keeps no caller data; the transport
  // source (one copy in flight) keeps it from being reused too early.
  CMemBlockPtr m_mbCopy;
};

class CContextSendState {
 public:
  static constexpr int SENT_RING = 10;

  CContextSendState() = default;
  CContextSendState(const CContextSendState&) = delete;
  CContextSendState& operator=(const CContextSendState&) = delete;

  // Guards the two counted members below: senders run on any thread, their
  // owners set them from the conversation.
  CMutualExclusion m_mtxSendState;
  // Counted by every sender without a lock; read whole as a copy.
  CConcurrentPeriodicSummary m_psSent;
  CStickyPtr<CSafeStreamBuffer> m_pReliableSendingBuffer GUARDED_BY(m_mtxSendState);
  CStickyPtr<IFileUploadAgent> m_pUploadAgent GUARDED_BY(m_mtxSendState);

  SChannelOutput m_aChannelOutput[2];

  // Read and written by any sender without a lock.
  std::atomic<bool> m_bWriteReady{false};
  std::atomic<int32_t> m_iSecondsSinceStreamSend{0};
  std::atomic<int32_t> m_iSecondsSinceAliveDatagram{0};
  std::atomic<int32_t> m_iDatagramsSent{0};

  // The devices owed to a monitor peer: other contexts' threads queue
  // into them while distributing, so they have their own mutex, taken after
  // the conversation mutex when both are held and never held while the hub
  // is called or anything is sent.
  CMutualExclusion m_mtxDevices;
  std::set<int> m_setDevicesToSend GUARDED_BY(m_mtxDevices);
  std::set<int> m_setDevicesSent GUARDED_BY(m_mtxDevices);
  // Whether m_setDevicesToSend holds any device, set after every change of
  // it, so that a media sender's admission reads it without the mutex.
  std::atomic<bool> m_bDevicesOwed{false};
  void NoteDevicesOwed_Unprotected() REQUIRES(m_mtxDevices) {
    m_mtxDevices.AssertHeld();
    m_bDevicesOwed.store(!m_setDevicesToSend.empty(), std::memory_order_release);
  }
  std::atomic<int32_t> m_iDevicesSentCount{0};
  std::atomic<bool> m_bAcceptsDeviceMedia{false};

  // The rest runs under the context's conversation mutex.
  struct SSentMessage {
    uint32_t m_dwNumber = 0;
    std::string m_sText;  // secrets masked
  } m_aSentMessages[SENT_RING];
  int m_iSentIndex = 0;
  int m_iSentCount = 0;
};

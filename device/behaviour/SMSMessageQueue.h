// The outgoing SMS queue: messages the behaviour, the command handler and
// the file publisher queue, taken first in first out by the modem managers'
// send jobs. Bounded, so that warnings queued while no modem sends cannot
// grow it without end: a full queue refuses the message. Its own lock.
#pragma once

#include <deque>
#include <string>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "device/behaviour/BehaviourTypes.h"

// One queued outgoing SMS.
struct SSMSMessageQueueEntry {
  std::wstring m_wsPhoneNumber;
  std::wstring m_wsText;
  EPhoneNumberType m_eType = PNT_FROM_NUMBER;
};

class CSMSMessageQueue {
 public:
  // The most messages waiting at once.
  static constexpr int MAX_ENTRIES = 256;

  explicit CSMSMessageQueue(int iCapacity = MAX_ENTRIES) : m_iCapacity(iCapacity) {}
  CSMSMessageQueue(const CSMSMessageQueue&) = delete;
  CSMSMessageQueue& operator=(const CSMSMessageQueue&) = delete;

  // Appends at the back; false, and nothing kept, when the queue is full.
  bool Push(const SSMSMessageQueueEntry& entry);
  // Takes the front entry; false when the queue is empty.
  bool Pop(SSMSMessageQueueEntry& entry);
  int GetCount();

 private:
  const int m_iCapacity;
  CMutualExclusion m_mtxQueue;
  std::deque<SSMSMessageQueueEntry> m_dqEntries GUARDED_BY(m_mtxQueue);
};

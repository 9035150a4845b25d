// The outgoing SMS queue: messages the behaviour, the command handler and
// the file publisher queue, taken first in first out by the modem managers'
// send jobs. Unbounded; its own lock.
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
  CSMSMessageQueue() = default;
  CSMSMessageQueue(const CSMSMessageQueue&) = delete;
  CSMSMessageQueue& operator=(const CSMSMessageQueue&) = delete;

  // Appends at the back.
  void Push(const SSMSMessageQueueEntry& entry);
  // Takes the front entry; false when the queue is empty.
  bool Pop(SSMSMessageQueueEntry& entry);
  int GetCount();

 private:
  CMutualExclusion m_mtxQueue;
  std::deque<SSMSMessageQueueEntry> m_dqEntries GUARDED_BY(m_mtxQueue);
};

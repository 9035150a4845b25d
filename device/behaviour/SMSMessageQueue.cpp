// The outgoing SMS queue.
#include "device/behaviour/SMSMessageQueue.h"

// Hands messages from sending callers to send jobs in order of arrival, each call under the one
// mutex. At the default capacity the 257th waiting entry is refused until a Pop frees a place.
bool CSMSMessageQueue::Push(const SSMSMessageQueueEntry& entry) {
  CMutexProtection lock(m_mtxQueue);
  if (static_cast<int>(m_dqEntries.size()) >= m_iCapacity) return false;
  m_dqEntries.push_back(entry);
  return true;
}

bool CSMSMessageQueue::Pop(SSMSMessageQueueEntry& entry) {
  CMutexProtection lock(m_mtxQueue);
  if (m_dqEntries.empty()) return false;
  entry = std::move(m_dqEntries.front());
  m_dqEntries.pop_front();
  return true;
}

int CSMSMessageQueue::GetCount() {
  CMutexProtection lock(m_mtxQueue);
  return static_cast<int>(m_dqEntries.size());
}

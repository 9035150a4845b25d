// The bounded queue of local-storage commands.

#include "messaging/hub/CaptureDeviceCommandsQueue.h"

#include <utility>

#include "core/FunctionState.h"
#include "messaging/connection/MessagingConnectionContext.h"

namespace {

// The context as its one counted face.
ISticky* AsSticky(CMessagingConnnectionContext* pContext) {
  // A null context stays null here, and DequeueCommand passes that null on to the scope to empty
  // it.
  return pContext ? static_cast<ILink*>(pContext) : nullptr;
}

}  // namespace

// A capacity of zero or less becomes 1, so an empty queue can still take a command.
CCaptureDeviceCommandsQueue::CCaptureDeviceCommandsQueue(int iCapacity)
    : m_iCapacity(iCapacity > 0 ? iCapacity : 1) {}

CCaptureDeviceCommandsQueue::~CCaptureDeviceCommandsQueue() {
  std::deque<SCaptureDeviceCommandNContext> dqLeft;
  {
    CMutexProtection lock(m_mtxQueue);
    // The entries are swapped out under the lock and their contexts released after it, because a
    // last Release may run a context's destructor.
    dqLeft.swap(m_dqCommands);
  }
  for (SCaptureDeviceCommandNContext& entry : dqLeft)
    if (entry.m_pContext) AsSticky(entry.m_pContext)->Release();
}

int CCaptureDeviceCommandsQueue::EnqueueCommand(const SCaptureDeviceCommand& command,
                                                CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("CDCQ::EC");
  CMutexProtection lock(m_mtxQueue);
  // The check comes before any change, so a refused command leaves no entry and no reference
  // behind. With a capacity of 4096, the 4096th waiting command returns 4096 and the next one 0.
  if (static_cast<int>(m_dqCommands.size()) >= m_iCapacity) return 0;
  m_dqCommands.emplace_back();
  SCaptureDeviceCommandNContext& entry = m_dqCommands.back();
  entry.m_Command = command;
  entry.m_pContext = pContext;
  // The reference must be added before the lock goes. Otherwise a consumer could take the entry
  // and release a reference that was not yet counted.
  if (pContext) AsSticky(pContext)->AddRef();
  return static_cast<int>(m_dqCommands.size());
}

bool CCaptureDeviceCommandsQueue::DequeueCommand(SCaptureDeviceCommand& command,
                                                 CMessagingConnnectionContext*& pContext,
                                                 CStickyScope& scope) {
  FUNC_STATE_ENTRY("CDCQ::DC");
  CMessagingConnnectionContext* pTaken;
  {
    CMutexProtection lock(m_mtxQueue);
    if (m_dqCommands.empty()) return false;
    SCaptureDeviceCommandNContext& front = m_dqCommands.front();
    // Moving from the front entry is enough, since it is popped under the same lock.
    command = std::move(front.m_Command);
    pTaken = front.m_pContext;
    m_dqCommands.pop_front();
  }
  // The entry's reference passes to the scope; what the scope held before
  // goes after the lock, since it may be a context's last reference.
  pContext = pTaken;
  scope.Assign(AsSticky(pTaken));
  // This drops the queue's own reference, and only after the scope holds the context. In the
  // reverse order the context could be destroyed in between.
  if (pTaken) AsSticky(pTaken)->Release();
  return true;
}

int CCaptureDeviceCommandsQueue::GetCount() {
  CMutexProtection lock(m_mtxQueue);
  return static_cast<int>(m_dqCommands.size());
}

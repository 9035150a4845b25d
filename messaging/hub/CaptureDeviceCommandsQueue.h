// CCaptureDeviceCommandsQueue hands device commands that concern local
// storage (recording, recordings lists, playback) from the threads that
// receive them to the local-storage thread, in arrival order. Each entry
// travels with the connection context it came from (referenced while
// queued) so that the executing side can answer the sender.
//
// The queue is bounded: a peer that floods commands faster than the
// storage thread runs them is refused instead of growing the queue without
// limit. Its mutex guards the deque only; commands run outside it.
#pragma once

#include <deque>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "records/CaptureDeviceCommand.h"

class CMessagingConnnectionContext;

// One queued command and the context it came from (null for commands of
// local origin; referenced while queued).
struct SCaptureDeviceCommandNContext {
  SCaptureDeviceCommand m_Command;
  CMessagingConnnectionContext* m_pContext = nullptr;
};

class CCaptureDeviceCommandsQueue {
 public:
  // The most entries the queue holds.
  static constexpr int MAX_QUEUED_COMMANDS = 4096;

  explicit CCaptureDeviceCommandsQueue(int iCapacity = MAX_QUEUED_COMMANDS);
  // Releases the contexts of the commands still queued.
  ~CCaptureDeviceCommandsQueue();
  CCaptureDeviceCommandsQueue(const CCaptureDeviceCommandsQueue&) = delete;
  CCaptureDeviceCommandsQueue& operator=(const CCaptureDeviceCommandsQueue&) = delete;

  // Appends a copy of the command (and a reference on the context); the
  // number of entries after the append, or 0 when the queue is full and the
  // command was refused.
  [[nodiscard]] int EnqueueCommand(const SCaptureDeviceCommand& command,
                                   CMessagingConnnectionContext* pContext);
  // Takes the front entry: its command, its context pointer, and the scope
  // holding the reference on that context (the scope is emptied for a null
  // context). False, outputs untouched, when the queue is empty.
  [[nodiscard]] bool DequeueCommand(SCaptureDeviceCommand& command,
                                    CMessagingConnnectionContext*& pContext, CStickyScope& scope);
  int GetCount();
  int GetCapacity() const { return m_iCapacity; }

 private:
  const int m_iCapacity;
  CMutualExclusion m_mtxQueue;
  std::deque<SCaptureDeviceCommandNContext> m_dqCommands GUARDED_BY(m_mtxQueue);
};

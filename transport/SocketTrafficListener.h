// The socket multiplexer: the one place where the program waits for socket
// readiness. Every object that owns a descriptor implements
// ISocketTrafficHandler and registers with the single CSocketTrafficListener;
// the threads that drive the program (the main loop, optional polling
// threads) call Wait, which polls the registered descriptors with poll(2)
// and runs the ready handlers on the calling thread.
//
// Several threads may be inside Wait at once. A record's state flags keep
// each handler in at most one poll array and with one serving thread until
// its callbacks have returned. Handlers run without the map lock, so they
// may add or remove handlers (themselves included) from their callbacks.
#pragma once

#include <atomic>
#include <map>
#include <vector>

#include "core/Locks.h"
#include "core/PredictedAllocator.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"

// An owner of one descriptor served by the multiplexer.
class ISocketTrafficHandler : public virtual ISticky {
 public:
  // Bits of GetEventFlags.
  enum { EventInput = 1, EventOutput = 2 };

  // What the handler wants now (EventInput | EventOutput); 0 leaves it out
  // of the poll. Called with the multiplexer's map lock held: no blocking,
  // no calls back into the multiplexer.
  virtual int GetEventFlags() = 0;
  // The descriptor; the handler's key in the multiplexer.
  virtual int GetSocket() = 0;
  // Input is ready: reads and may return an object for ProcessInputObject.
  virtual void* ReadInput() = 0;
  // Called right after ReadInput with what it returned (possibly null).
  virtual void ProcessInputObject(void* pObject) = 0;
  // The descriptor can be written.
  virtual void HandleOutput() = 0;
  // poll reported an error, a hang-up or an invalid descriptor.
  virtual void HandleError() = 0;
};

class ISocketTrafficListener {
 public:
  // Results of Wait.
  enum EWaitResult {
    WaitServed = 1,         // descriptors were ready and their handlers have run
    WaitTimedOut = 2,       // nothing ready in time, or a 0 time-out found the map busy
    WaitNothingToPoll = 4,  // no handler registered, or none free that wants an event
    WaitPollFailed = 5,     // poll failed (the error is logged)
  };

  virtual ~ISocketTrafficListener() = default;
  // One poll-and-serve step with a time-out in milliseconds.
  virtual EWaitResult Wait(unsigned int uiMilliseconds) = 0;
  // Nanoseconds spent blocked in poll since the previous call (all threads).
  virtual long long GetAndResetRawWaitTime() = 0;
};

// One registered handler. The map and every Wait that polled or serves it
// hold a reference; the record holds one reference to its handler.
struct SSocketHandlerRecord : public virtual ISticky {
  // State flags: a record with any flag set belongs to one thread.
  enum {
    StateInputPending = 1,
    StateOutputPending = 2,
    StateErrorPending = 4,
    StateBeingPolled = 8,
  };

  explicit SSocketHandlerRecord(ISocketTrafficHandler* pHandler, int iOpIndex);
  virtual ~SSocketHandlerRecord();
  SSocketHandlerRecord(const SSocketHandlerRecord&) = delete;
  SSocketHandlerRecord& operator=(const SSocketHandlerRecord&) = delete;

  const CStickyPtr<ISocketTrafficHandler> m_pHandler;
  // The poll counter when the handler was last served.
  std::atomic<int> m_iOpIndex;
  // Set under the map lock; pending flags are cleared by the serving thread
  // after each callback.
  std::atomic<unsigned int> m_uStateFlags;
  // The thread whose poll array holds the record; 0 when none. Map lock.
  unsigned long m_ulPollingThread;
  // Set when the handler is unregistered: what a round polled for it is
  // stale from then on. A handler that closes its descriptor in one callback
  // and opens another (a reconnect) must not get the old descriptor's
  // hang-up or writability in the next callback of the same round.
  std::atomic<bool> m_bRemoved{false};
};

// Records of one Wait that share a pending flag, up to three without heap.
class CSocketTrafficHandlersVector {
 public:
  explicit CSocketTrafficHandlersVector(unsigned int uStateFlag) : m_uStateFlag(uStateFlag) {}
  ~CSocketTrafficHandlersVector();
  CSocketTrafficHandlersVector(const CSocketTrafficHandlersVector&) = delete;
  CSocketTrafficHandlersVector& operator=(const CSocketTrafficHandlersVector&) = delete;

  // Takes a reference and sets this vector's pending flag on the record.
  // Called with the map lock held.
  void AddHandler(SSocketHandlerRecord* pRecord);
  // Served longest ago first.
  void SortByOpIndex();
  void SetOpIndex(int iOpIndex);
  // Each runs the callbacks in order and clears the pending flag.
  void HandleInput();
  void HandleOutput();
  void HandleError();
  bool IsEmpty() const { return m_vRecords.empty(); }
  int GetCount() const { return static_cast<int>(m_vRecords.size()); }

 private:
  std::vector<SSocketHandlerRecord*, PredictedAllocator<SSocketHandlerRecord*, 3>> m_vRecords;
  const unsigned int m_uStateFlag;
};

// The registered handlers by descriptor, and the poll loop.
class CSocketHandlersMap {
 public:
  CSocketHandlersMap();
  // Releases every record.
  ~CSocketHandlersMap();
  CSocketHandlersMap(const CSocketHandlersMap&) = delete;
  CSocketHandlersMap& operator=(const CSocketHandlersMap&) = delete;

  // Registers the handler under its descriptor; a descriptor already
  // registered keeps its first handler. False when nothing was added.
  bool AddHandler(ISocketTrafficHandler* pHandler);
  // Removes the handler's registration (found by its descriptor). A Wait
  // that holds the record may still call the handler once. False when the
  // descriptor is not registered to this handler.
  bool RemoveHandler(ISocketTrafficHandler* pHandler);
  ISocketTrafficListener::EWaitResult Wait(unsigned int uiMilliseconds);
  long long GetAndResetWaitTime() { return m_llWaitTime.exchange(0); }

  // Diagnostics.
  int GetHandlersCount();
  int GetLastError() const { return m_iLastError.load(std::memory_order_relaxed); }
  int GetPollCounter();

 private:
  // Clears the being-polled mark that this thread set on the polled records.
  void UnsetPollingFlag(SSocketHandlerRecord** ppRecords, int iCount, unsigned long ulThread)
      REQUIRES(m_mtxMap);

  std::map<int, SSocketHandlerRecord*> m_mapHandlers GUARDED_BY(m_mtxMap);
  const short m_sInputMask;
  const short m_sOutputMask;
  CMutualExclusion m_mtxMap;
  int m_iPollCounter GUARDED_BY(m_mtxMap);
  std::atomic<int> m_iLastError;
  std::atomic<long long> m_llWaitTime;
};

// The program's multiplexer. Not reference counted: its owner deletes it.
class CSocketTrafficListener : public ISocketTrafficListener {
 public:
  CSocketTrafficListener() = default;
  ~CSocketTrafficListener() override = default;
  CSocketTrafficListener(const CSocketTrafficListener&) = delete;
  CSocketTrafficListener& operator=(const CSocketTrafficListener&) = delete;

  EWaitResult Wait(unsigned int uiMilliseconds) override { return m_map.Wait(uiMilliseconds); }
  long long GetAndResetRawWaitTime() override { return m_map.GetAndResetWaitTime(); }
  bool AddHandler(ISocketTrafficHandler* pHandler) { return m_map.AddHandler(pHandler); }
  bool RemoveHandler(ISocketTrafficHandler* pHandler) { return m_map.RemoveHandler(pHandler); }

  CSocketHandlersMap& GetMap() { return m_map; }

 private:
  CSocketHandlersMap m_map;
};

namespace mu {

// Logs "Failed to <szStep>: socket error <errno> = <text>" at severity Error
// to the global text logger (when it accepts that severity). The socket
// classes use it for every failing system call.
void LogSocketFailure(const char* szStep, int iErrno);

// The system's text for an error number in the caller's buffer (thread safe).
const char* GetSocketErrorText(int iErrno, char* szBuffer, int iSize);

}  // namespace mu

// The socket multiplexer (see SocketTrafficListener.h).
//
// One Wait: under the map lock, mark every idle record that wants an event
// as being polled by this thread and build the poll array; poll without the
// lock; under the lock again, clear the marks and move the ready records
// into the inputs, errors and outputs vectors (setting their pending flags);
// then, without the lock, serve them. Each polled record is held by
// reference for the whole round, so a descriptor that was closed and
// registered again by another handler meanwhile is recognised (the map then
// holds another record) and its stale readiness is ignored.
#include "transport/SocketTrafficListener.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/FunctionState.h"
#include "core/MemBlock.h"
#include "core/PreciseTimer.h"
#include "core/SystemFunctions.h"
#include "core/TextLogger.h"

namespace {

// The poll array stays on the stack up to this many entries (1000 bytes).
constexpr int kStackPollEntries = 125;

}  // namespace

// ---- Records ---------------------------------------------------------------------

SSocketHandlerRecord::SSocketHandlerRecord(ISocketTrafficHandler* pHandler, int iOpIndex)
    : m_pHandler(pHandler), m_iOpIndex(iOpIndex), m_uStateFlags(0), m_ulPollingThread(0) {}

SSocketHandlerRecord::~SSocketHandlerRecord() = default;

// ---- Vectors ---------------------------------------------------------------------

CSocketTrafficHandlersVector::~CSocketTrafficHandlersVector() {
  for (SSocketHandlerRecord* pRecord : m_vRecords) pRecord->Release();
}

void CSocketTrafficHandlersVector::AddHandler(SSocketHandlerRecord* pRecord) {
  pRecord->AddRef();
  pRecord->m_uStateFlags.fetch_or(m_uStateFlag, std::memory_order_acq_rel);
  m_vRecords.push_back(pRecord);
}

void CSocketTrafficHandlersVector::SortByOpIndex() {
  std::sort(m_vRecords.begin(), m_vRecords.end(),
            [](const SSocketHandlerRecord* p1, const SSocketHandlerRecord* p2) {
              return p1->m_iOpIndex.load(std::memory_order_relaxed) <
                     p2->m_iOpIndex.load(std::memory_order_relaxed);
            });
}

void CSocketTrafficHandlersVector::SetOpIndex(int iOpIndex) {
  for (SSocketHandlerRecord* pRecord : m_vRecords)
    pRecord->m_iOpIndex.store(iOpIndex, std::memory_order_relaxed);
}

void CSocketTrafficHandlersVector::HandleInput() {
  for (SSocketHandlerRecord* pRecord : m_vRecords) {
    if (pRecord->m_bRemoved.load(std::memory_order_acquire)) {
      pRecord->m_uStateFlags.fetch_and(~m_uStateFlag, std::memory_order_acq_rel);
      continue;
    }
    void* pObject = pRecord->m_pHandler->ReadInput();
    // From here another thread may poll the descriptor again while this one
    // processes what was read.
    pRecord->m_uStateFlags.fetch_and(~m_uStateFlag, std::memory_order_acq_rel);
    pRecord->m_pHandler->ProcessInputObject(pObject);
  }
}

void CSocketTrafficHandlersVector::HandleOutput() {
  for (SSocketHandlerRecord* pRecord : m_vRecords) {
    if (!pRecord->m_bRemoved.load(std::memory_order_acquire)) pRecord->m_pHandler->HandleOutput();
    pRecord->m_uStateFlags.fetch_and(~m_uStateFlag, std::memory_order_acq_rel);
  }
}

void CSocketTrafficHandlersVector::HandleError() {
  for (SSocketHandlerRecord* pRecord : m_vRecords) {
    if (!pRecord->m_bRemoved.load(std::memory_order_acquire)) pRecord->m_pHandler->HandleError();
    pRecord->m_uStateFlags.fetch_and(~m_uStateFlag, std::memory_order_acq_rel);
  }
}

// ---- Map -------------------------------------------------------------------------

CSocketHandlersMap::CSocketHandlersMap()
    : m_sInputMask(POLLIN),
      m_sOutputMask(POLLOUT),
      m_iPollCounter(0),
      m_iLastError(0),
      m_llWaitTime(0) {}

CSocketHandlersMap::~CSocketHandlersMap() {
  std::map<int, SSocketHandlerRecord*> mapHandlers;
  {
    CMutexProtection lock(m_mtxMap);
    mapHandlers.swap(m_mapHandlers);
  }
  // Released without the lock: a handler's destructor may unregister.
  for (auto& entry : mapHandlers) entry.second->Release();
}

bool CSocketHandlersMap::AddHandler(ISocketTrafficHandler* pHandler) {
  FUNC_STATE_ENTRY("SHM::AH");
  if (!pHandler) return false;
  CMutexProtection lock(m_mtxMap);
  int iSocket = pHandler->GetSocket();
  FUNC_STATE_PARAM(iSocket);
  if (iSocket < 0) return false;
  if (m_mapHandlers.count(iSocket)) return false;
  SSocketHandlerRecord* pRecord =
      new AutoDeleteThreadObjectImpl<SSocketHandlerRecord>(pHandler, m_iPollCounter);
  pRecord->AddRef();
  m_mapHandlers.emplace(iSocket, pRecord);
  return true;
}

bool CSocketHandlersMap::RemoveHandler(ISocketTrafficHandler* pHandler) {
  FUNC_STATE_ENTRY("SHM::RH");
  if (!pHandler) return false;
  SSocketHandlerRecord* pRecord = nullptr;
  {
    CMutexProtection lock(m_mtxMap);
    int iSocket = pHandler->GetSocket();
    FUNC_STATE_PARAM(iSocket);
    auto it = m_mapHandlers.find(iSocket);
    // A descriptor registered to another handler stays registered.
    if (it == m_mapHandlers.end() || it->second->m_pHandler.Get() != pHandler) return false;
    pRecord = it->second;
    pRecord->m_bRemoved.store(true, std::memory_order_release);
    m_mapHandlers.erase(it);
  }
  // The last reference may destroy the handler, whose destructor may come
  // back here: release without the lock.
  pRecord->Release();
  return true;
}

int CSocketHandlersMap::GetHandlersCount() {
  CMutexProtection lock(m_mtxMap);
  return static_cast<int>(m_mapHandlers.size());
}

int CSocketHandlersMap::GetPollCounter() {
  CMutexProtection lock(m_mtxMap);
  return m_iPollCounter;
}

void CSocketHandlersMap::UnsetPollingFlag(SSocketHandlerRecord** ppRecords, int iCount,
                                          unsigned long ulThread) {
  m_mtxMap.AssertHeld();
  FUNC_STATE_ENTRY("SHM::UPF");
  for (int i = 0; i < iCount; ++i) {
    SSocketHandlerRecord* pRecord = ppRecords[i];
    if (pRecord->m_ulPollingThread != ulThread) continue;
    pRecord->m_uStateFlags.fetch_and(~static_cast<unsigned int>(SSocketHandlerRecord::StateBeingPolled),
                                     std::memory_order_acq_rel);
    pRecord->m_ulPollingThread = 0;
  }
}

ISocketTrafficListener::EWaitResult CSocketHandlersMap::Wait(unsigned int uiMilliseconds) {
  FUNC_STATE_ENTRY("SHM::Wait");
  const char* szState = "Lock";
  FUNC_STATE_PARAM(szState);

  CMutexProtection lock(m_mtxMap, uiMilliseconds == 0 ? 0 : INFINITE_TIMEOUT);
  if (!lock.IsLocked()) return ISocketTrafficListener::WaitTimedOut;
  if (m_mapHandlers.empty()) return ISocketTrafficListener::WaitNothingToPoll;

  CSocketTrafficHandlersVector vInputs(SSocketHandlerRecord::StateInputPending);
  CSocketTrafficHandlersVector vOutputs(SSocketHandlerRecord::StateOutputPending);
  CSocketTrafficHandlersVector vErrors(SSocketHandlerRecord::StateErrorPending);
  const unsigned long ulThread = mu::GetCurrentThreadID();

  // The poll array and, beside it, the record of each entry (one reference
  // each for the round).
  szState = "prepare for poll";
  struct pollfd aStackFds[kStackPollEntries];
  SSocketHandlerRecord* aStackRecords[kStackPollEntries];
  CMemBlockPtr heapBlock;
  struct pollfd* pFds = aStackFds;
  SSocketHandlerRecord** ppRecords = aStackRecords;
  const int iRegistered = static_cast<int>(m_mapHandlers.size());
  if (iRegistered > kStackPollEntries) {
    size_t uFdBytes = sizeof(struct pollfd) * static_cast<size_t>(iRegistered);
    uFdBytes = (uFdBytes + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
    size_t uTotal = uFdBytes + sizeof(SSocketHandlerRecord*) * static_cast<size_t>(iRegistered);
    unsigned char* pBlock = heapBlock.Resize(static_cast<unsigned int>(uTotal));
    if (!pBlock) return ISocketTrafficListener::WaitPollFailed;
    pFds = reinterpret_cast<struct pollfd*>(pBlock);
    ppRecords = reinterpret_cast<SSocketHandlerRecord**>(pBlock + uFdBytes);
  }

  int iCount = 0;
  for (auto& entry : m_mapHandlers) {
    SSocketHandlerRecord* pRecord = entry.second;
    if (pRecord->m_uStateFlags.load(std::memory_order_acquire) != 0) continue;
    int iFlags = pRecord->m_pHandler->GetEventFlags();
    if (iFlags == 0) continue;
    short sEvents = 0;
    if (iFlags & ISocketTrafficHandler::EventInput) sEvents |= m_sInputMask;
    if (iFlags & ISocketTrafficHandler::EventOutput) sEvents |= m_sOutputMask;
    pFds[iCount].fd = entry.first;
    pFds[iCount].events = sEvents;
    pFds[iCount].revents = 0;
    pRecord->AddRef();
    pRecord->m_uStateFlags.fetch_or(SSocketHandlerRecord::StateBeingPolled,
                                    std::memory_order_acq_rel);
    pRecord->m_ulPollingThread = ulThread;
    ppRecords[iCount++] = pRecord;
  }
  if (iCount == 0) return ISocketTrafficListener::WaitNothingToPoll;

  szState = "unlock before poll";
  lock.Unlock();
  szState = "get raw time before poll";
  long long llBefore = CPreciseTimer::GetCurrentRawTime();
  szState = "poll";
  int iTimeout = static_cast<int>(std::min<unsigned int>(uiMilliseconds, 0x7FFFFFFFU));
  int iReady = poll(pFds, static_cast<nfds_t>(iCount), iTimeout);
  int iPollErrno = errno;
  szState = "get raw time after poll";
  long long llAfter = CPreciseTimer::GetCurrentRawTime();
  szState = "lock after poll";
  lock.Lock(INFINITE_TIMEOUT);
  if (llAfter > llBefore) m_llWaitTime.fetch_add(llAfter - llBefore, std::memory_order_relaxed);

  UnsetPollingFlag(ppRecords, iCount, ulThread);

  ISocketTrafficListener::EWaitResult eResult = ISocketTrafficListener::WaitServed;
  if (iReady < 0) {
    m_iLastError.store(iPollErrno, std::memory_order_relaxed);
    eResult = ISocketTrafficListener::WaitPollFailed;
  } else if (iReady == 0) {
    eResult = ISocketTrafficListener::WaitTimedOut;
  } else {
    szState = "set handlers for poll result";
    ++m_iPollCounter;
    for (int i = 0; i < iCount; ++i) {
      short sResult = pFds[i].revents;
      if (sResult == 0) continue;
      auto it = m_mapHandlers.find(pFds[i].fd);
      // Unregistered meanwhile, or the descriptor now belongs to another
      // registration: the readiness is stale.
      if (it == m_mapHandlers.end() || it->second != ppRecords[i]) continue;
      if (sResult & POLLIN) vInputs.AddHandler(ppRecords[i]);
      if (sResult & POLLOUT) vOutputs.AddHandler(ppRecords[i]);
      if (sResult & (POLLERR | POLLHUP | POLLNVAL)) vErrors.AddHandler(ppRecords[i]);
    }
  }
  const int iOpIndex = m_iPollCounter;
  lock.Unlock();

  // The round's own references; the vectors hold theirs.
  for (int i = 0; i < iCount; ++i) ppRecords[i]->Release();

  if (eResult == ISocketTrafficListener::WaitPollFailed) {
    mu::LogSocketFailure("poll", iPollErrno);
    return eResult;
  }
  if (eResult != ISocketTrafficListener::WaitServed) return eResult;

  szState = "sort inputs";
  vInputs.SortByOpIndex();
  szState = "sort outputs";
  vOutputs.SortByOpIndex();
  szState = "sort errors";
  vErrors.SortByOpIndex();
  szState = "set indices";
  vInputs.SetOpIndex(iOpIndex);
  vOutputs.SetOpIndex(iOpIndex);
  vErrors.SetOpIndex(iOpIndex);

  szState = "handle inputs";
  vInputs.HandleInput();
  szState = "handle errors";
  vErrors.HandleError();
  szState = "handle outputs";
  vOutputs.HandleOutput();
  return ISocketTrafficListener::WaitServed;
}

// ---- Shared logging --------------------------------------------------------------

namespace mu {

const char* GetSocketErrorText(int iErrno, char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return "";
  szBuffer[0] = '\0';
  // The GNU form returns the text, which may or may not be in the buffer.
  const char* szText = strerror_r(iErrno, szBuffer, static_cast<size_t>(iSize));
  return szText ? szText : szBuffer;
}

void LogSocketFailure(const char* szStep, int iErrno) {
  ITextLogger* pLogger = g_ptlTextLogger;
  if (!IsLoggerAccepting(pLogger, IBaseLogger::Error)) return;
  char szError[128];
  pLogger->LogMessageF(IBaseLogger::Error, "Failed to %s: socket error %d = %s", szStep, iErrno,
                       GetSocketErrorText(iErrno, szError, sizeof(szError)));
}

}  // namespace mu

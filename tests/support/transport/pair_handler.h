// Test helper: a multiplexer handler over one end of a socket pair. The test
// writes to the other end to make it readable; every callback is written to
// a shared journal ("R:a" read input, "P:a" process input object, "O:a"
// output, "E:a" error) and counted.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/Sticky.h"
#include "transport/SocketTrafficListener.h"

namespace vrxtest {

class CJournal {
 public:
  void Add(const std::string& sEntry) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vEntries.push_back(sEntry);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<std::string> v;
    v.swap(m_vEntries);
    return v;
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vEntries;
};

class CPairHandler : public ISocketTrafficHandler {
 public:
  CPairHandler(const std::string& sName, CJournal* pJournal, int iFlags = EventInput)
      : m_sName(sName), m_pJournal(pJournal), m_iFlags(iFlags) {
    int aFds[2] = {-1, -1};
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aFds);
    m_iFd = aFds[0];
    m_iPeer = aFds[1];
  }
  ~CPairHandler() override {
    if (m_iFd >= 0) close(m_iFd);
    if (m_iPeer >= 0) close(m_iPeer);
  }

  // Makes our end readable.
  void Poke(const char* szData = "x") { (void)!write(m_iPeer, szData, strlen(szData)); }
  // Closes the other end: our end reports input (end of stream) and hang-up.
  void ClosePeer() {
    if (m_iPeer >= 0) close(m_iPeer);
    m_iPeer = -1;
  }
  // Closes our end (the descriptor number becomes free).
  void CloseOwn() {
    if (m_iFd >= 0) close(m_iFd);
    m_iFd = -1;
  }
  // Closes both ends and opens a new pair, as a reconnect does; the lowest
  // free numbers make our end's descriptor number the old one again.
  void Reopen() {
    CloseOwn();
    ClosePeer();
    int aFds[2] = {-1, -1};
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aFds);
    m_iFd = aFds[0];
    m_iPeer = aFds[1];
  }

  int GetEventFlags() override {
    m_iFlagCalls.fetch_add(1);
    if (m_bInsideRead.load()) m_bPolledWhileReading.store(true);
    if (m_onFlags) m_onFlags();
    return m_iFlags.load();
  }
  int GetSocket() override { return m_iFd; }
  void* ReadInput() override {
    Enter();
    m_bInsideRead.store(true);
    if (m_pJournal) m_pJournal->Add("R:" + m_sName);
    char aBuffer[256];
    if (m_bDrain && m_iFd >= 0) (void)!recv(m_iFd, aBuffer, sizeof(aBuffer), MSG_DONTWAIT);
    m_iReads.fetch_add(1);
    if (m_onRead) m_onRead();
    m_bInsideRead.store(false);
    Leave();
    return m_pObject;
  }
  void ProcessInputObject(void* pObject) override {
    if (m_pJournal) m_pJournal->Add("P:" + m_sName);
    m_pProcessed.store(pObject);
    m_iProcessed.fetch_add(1);
  }
  void HandleOutput() override {
    Enter();
    if (m_pJournal) m_pJournal->Add("O:" + m_sName);
    m_iOutputs.fetch_add(1);
    Leave();
  }
  void HandleError() override {
    Enter();
    if (m_pJournal) m_pJournal->Add("E:" + m_sName);
    m_iErrors.fetch_add(1);
    if (m_onError) m_onError();
    Leave();
  }

  // Callbacks that check that no two threads serve the handler at once.
  void Enter() {
    if (m_iInside.fetch_add(1) != 0) m_bOverlap.store(true);
  }
  void Leave() { m_iInside.fetch_sub(1); }

  std::string m_sName;
  CJournal* m_pJournal;
  std::atomic<int> m_iFlags;
  int m_iFd = -1;
  int m_iPeer = -1;
  bool m_bDrain = true;
  void* m_pObject = nullptr;
  std::function<void()> m_onRead;
  std::function<void()> m_onError;
  std::function<void()> m_onFlags;
  std::atomic<void*> m_pProcessed{nullptr};
  std::atomic<int> m_iFlagCalls{0};
  std::atomic<int> m_iReads{0};
  std::atomic<int> m_iProcessed{0};
  std::atomic<int> m_iOutputs{0};
  std::atomic<int> m_iErrors{0};
  std::atomic<int> m_iInside{0};
  std::atomic<bool> m_bOverlap{false};
  std::atomic<bool> m_bInsideRead{false};
  std::atomic<bool> m_bPolledWhileReading{false};
};

// A counted pair handler held by the test for its whole life.
inline CPairHandler* NewPairHandler(const std::string& sName, CJournal* pJournal,
                                    int iFlags = ISocketTrafficHandler::EventInput) {
  CPairHandler* pHandler = new AutoDeleteThreadObjectImpl<CPairHandler>(sName, pJournal, iFlags);
  pHandler->AddRef();
  return pHandler;
}

}  // namespace vrxtest

// The hub's side of the transport for the tests that hold real TCP
// conversations on 127.0.0.1 (CTcpTestHub): a context per accepted
// connection, conversation steps on input under the conversation mutex,
// teardown on close, as the messaging hub does it.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/messaging/connection_test_support.h"
#include "support/transport/child_program.h"
#include "support/transport/socket_test_support.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace vrxtest {

// The hub's side of the transport: a context per accepted connection,
// conversation steps on input, teardown on close. Conversations are told
// apart by the order of their connections (a freed context's address may
// come back for the next one): the records and packets a conversation step
// hands over are tagged with that step's conversation.
class CTcpTestHub : public CTestHub, public IConnectionProtocolManagement {
 public:
  struct SConversation {
    CMessagingConnnectionContext* pContext = nullptr;
    int iNumber = 0;  // 0 for the first connection, 1 for the next, ...
  };

  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override {
    if (eExtent == ExtentOpened) {
      CMessagingConnnectionContext* p = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
      p->AddRef();
      p->SetTCPContextParameters(this, pConnection, bAccepted, szRemoteHost, szRemoteAddress,
                                 iRemotePort, false, &m_logger, pProvider, CF_UNKNOWN, false);
      p->SetLocalTCPContextParameters(szLocalAddress, iLocalPort);
      p->LogReliableConnectionBeginning();
      m_mapConversations[pConnection] = {p, m_iOpened++};
      return;
    }
    auto it = m_mapConversations.find(pConnection);
    if (it == m_mapConversations.end()) return;
    CMessagingConnnectionContext* p = it->second.pContext;
    const int iNumber = it->second.iNumber;
    CMutexProtection lock(p->GetConversationMutex());
    if (eExtent == ExtentInput) {
      ++m_mapReadEvents[iNumber];
      const size_t uRecords = m_vRecords.size();
      const size_t uPackets = m_vPackets.size();
      p->Conversation();
      m_mapFormats[iNumber] = p->GetFormat();
      m_vRecordConversations.resize(uRecords, -1);
      m_vRecordConversations.resize(m_vRecords.size(), iNumber);
      m_vPacketConversations.resize(uPackets, -1);
      m_vPacketConversations.resize(m_vPackets.size(), iNumber);
    } else if (eExtent == ExtentClosed) {
      p->LogReliableConnectionEnding();
      p->Disconnect();
      m_mapConversations.erase(it);
      lock.Unlock();
      p->Release();
      ++m_iClosed;
    }
  }
  // One tick of every open conversation, as the hub's one-second job does.
  void TickAll() {
    for (auto& entry : m_mapConversations) entry.second.pContext->OneSecondPassed();
  }
  // The open conversation of that format (null when none).
  CMessagingConnnectionContext* FindByFormat(EConnectionFormat eFormat) {
    for (auto& entry : m_mapConversations)
      if (entry.second.pContext->GetFormat() == eFormat) return entry.second.pContext;
    return nullptr;
  }
  void ReleaseAll() {
    for (auto& entry : m_mapConversations) {
      entry.second.pContext->Disconnect();
      entry.second.pContext->Release();
    }
    m_mapConversations.clear();
  }
  // What one conversation handed over, in order.
  std::vector<SHandledRecord> RecordsOf(int iNumber) const {
    std::vector<SHandledRecord> v;
    for (size_t i = 0; i < m_vRecords.size() && i < m_vRecordConversations.size(); ++i)
      if (m_vRecordConversations[i] == iNumber) v.push_back(m_vRecords[i]);
    return v;
  }
  std::vector<SHandledPacket> PacketsOf(int iNumber) const {
    std::vector<SHandledPacket> v;
    for (size_t i = 0; i < m_vPackets.size() && i < m_vPacketConversations.size(); ++i)
      if (m_vPacketConversations[i] == iNumber) v.push_back(m_vPackets[i]);
    return v;
  }

  CRecordingXMLLogger m_logger;
  std::map<IInternetConnection*, SConversation> m_mapConversations;  // open ones
  std::vector<int> m_vRecordConversations;  // beside m_vRecords
  std::vector<int> m_vPacketConversations;  // beside m_vPackets
  std::map<int, int> m_mapReadEvents;       // by conversation number
  std::map<int, int> m_mapFormats;
  int m_iOpened = 0;
  int m_iClosed = 0;
};

// A test whose hub serves a TCP server on a free port of 127.0.0.1
// through the socket multiplexer; the conversations left open and the
// server are closed after each test.
class TcpHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_provider.SetSocketTrafficListener(&m_listener);
    m_pServer = m_provider.AcceptConnections("127.0.0.1", &m_iPort, &m_hub);
    ASSERT_NE(m_pServer, nullptr);
    m_keepServer.Assign(m_pServer);
  }
  void TearDown() override {
    m_hub.ReleaseAll();
    if (m_pServer) m_pServer->Disconnect();
  }

  CSocketConnectionsProvider m_provider;
  CSocketTrafficListener m_listener;
  CTcpTestHub m_hub;
  IConnectionsListener* m_pServer = nullptr;
  CStickyScope m_keepServer;
  int m_iPort = 0;
};

// Serves the multiplexer until the started program has exited and the
// condition (when given; asked on every round, so it may also act) holds;
// the program is killed when that does not happen within a minute. iStatus
// gets its wait status; false on time-out.
inline bool ServeUntilExited(ISocketTrafficListener& listener, pid_t pid, int& iStatus,
                             const std::function<bool()>& fnAlso = nullptr) {
  bool bExited = false;
  const bool bDone = PumpUntil(
      listener,
      [&] {
        const bool bAlso = !fnAlso || fnAlso();
        if (!bExited && waitpid(pid, &iStatus, WNOHANG) == pid) bExited = true;
        return bExited && bAlso;
      },
      60000);
  if (!bExited) {
    kill(pid, SIGKILL);
    waitpid(pid, &iStatus, 0);
  }
  return bDone;
}

}  // namespace vrxtest

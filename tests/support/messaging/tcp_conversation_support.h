// The hub's side of the transport for conversations over real TCP
// connections on 127.0.0.1: the test hub (CTestHub) as the server's
// protocol manager, making a context per accepted connection, running a
// conversation step on each read event and ending the context on close, the
// way the messaging hub does.
#pragma once

#include <map>
#include <vector>

#include "support/messaging/connection_test_support.h"
#include "transport/ConnectionInterfaces.h"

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

}  // namespace vrxtest

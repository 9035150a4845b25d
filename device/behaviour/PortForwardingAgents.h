// Port forwarding to devices on the unit's local network: the UDP agents
// (binary packet type 65 out, 66 back) and the TCP agents (the "Connect",
// "Send" and "Disconnect" commands), each collection with its own lock.
//
// Agents are held by shared reference: the collection holds one, and every
// relay in progress (a peer packet being sent, a connection event being
// handled) holds another, so a removal (idle time-out, "Disconnect",
// DisconnectAll) never frees an agent under a relay; the last holder
// destroys it, outside the collection's lock. Both collections are capped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/MemBlock.h"
#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/connection/packets/BinaryPacket.h"  // CMonitorIDsVector
#include "records/CaptureDeviceCommand.h"
#include "records/ConnectionParameters.h"  // SIPForwardingRule
#include "records/MonitorMessage.h"
#include "transport/ConnectionInterfaces.h"

class CMessagingProtocolManagement;
class INetworkConnectionsProvider;
class CUDPAgent;

// One TCP client session of a "Connect" command: the command that opened it
// identifies the session and addresses the replies.
class CTCPAgent : public IConnectionProtocolManagement {
 public:
  // Called once the agent's connection has closed; it removes the agent.
  typedef void (*PFN_CLOSE)(void* pContext, CTCPAgent* pAgent);

  CTCPAgent() = default;
  CTCPAgent(PFN_CLOSE pfnClose, void* pCloseContext, IConnectionProtocolManagement* pEvents)
      : m_pfnClose(pfnClose), m_pCloseContext(pCloseContext), m_pEvents(pEvents) {}
  // Disconnects and releases the connection and every candidate.
  virtual ~CTCPAgent();
  CTCPAgent(const CTCPAgent&) = delete;
  CTCPAgent& operator=(const CTCPAgent&) = delete;

  void SetHub(CMessagingProtocolManagement* pHub);
  void SetLogger(IXMLLogger* pLogger);
  // Keeps what identifies the session (the attached data is not kept).
  void SetCommand(const SCaptureDeviceCommand& command);
  SCaptureDeviceCommand GetCommand() const;
  // Starts connecting to the address and port, from every interface of the
  // provider when it lists them; false when no attempt could start.
  bool Connect(INetworkConnectionsProvider* pProvider, const std::string& sAddress, int iPort);
  // Bytes the connection accepted; 0 without a connection.
  int Send(const void* pData, int iLength);
  // The same rule index, receive token and monitors chain.
  bool IsAgent(const SCaptureDeviceCommand& command) const;
  // The connection is this agent's own or one of its candidates.
  bool HasConnection(const IInternetConnection* pConnection) const;

  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override;

  // What one event of input reads at most (the rest comes with the next).
  static constexpr int kMaxReadPerEvent = 64 * 1024;

 private:
  SMonitorMessage PrepareMessage(int iType) const;
  void Distribute(SMonitorMessage& message);
  void ReadInput(IInternetConnection* pConnection);

  const PFN_CLOSE m_pfnClose = nullptr;
  void* const m_pCloseContext = nullptr;
  // Who hears the connections' events: the collection, which finds the
  // agent again by its connection; the agent itself when it has none.
  IConnectionProtocolManagement* const m_pEvents = nullptr;
  mutable CMutualExclusion m_mtxAgent;
  CMessagingProtocolManagement* m_pHub GUARDED_BY(m_mtxAgent) = nullptr;  // not counted
  IXMLLogger* m_pLogger GUARDED_BY(m_mtxAgent) = nullptr;                  // not counted
  SCaptureDeviceCommand m_Command GUARDED_BY(m_mtxAgent);
  CStickyPtr<IInternetConnection> m_pConnection GUARDED_BY(m_mtxAgent);
  std::vector<CStickyPtr<IInternetConnection>> m_vCandidates GUARDED_BY(m_mtxAgent);
  // Used only by the connection's event thread (one at a time).
  CMemBlockPtr m_Buffer;
};

class CUDPAgentsCollection : public IScheduledTask {
 public:
  // Agents kept at most; a packet that would need one more is dropped.
  static constexpr int kMaxAgents = 32;
  // Seconds without traffic after which an agent goes.
  static constexpr int kIdleSeconds = 60;

  CUDPAgentsCollection() = default;
  virtual ~CUDPAgentsCollection() { DisconnectAll(); }
  CUDPAgentsCollection(const CUDPAgentsCollection&) = delete;
  CUDPAgentsCollection& operator=(const CUDPAgentsCollection&) = delete;

  void SetLogger(IXMLLogger* pLogger);
  virtual void ForwardPacket(CMessagingProtocolManagement* pHub, INetworkConnectionsProvider* pProvider,
                     const SIPForwardingRule& rule, SBinaryPacketFields& packet);
  // "UDP Agents Idle Counter", every second.
  int ScheduleIdleCounter(IScheduler* pScheduler);
  void UnscheduleIdleCounter(IScheduler* pScheduler);
  void TimeArrived(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule) override;
  void Abort(IScheduler* pScheduler, void* pContext, int iParam) override;
  void DisconnectAll();
  int GetAgentsCount() const;

 private:
  mutable CMutualExclusion m_mtxAgents;
  std::vector<std::shared_ptr<CUDPAgent>> m_vAgents GUARDED_BY(m_mtxAgents);
  IXMLLogger* m_pLogger GUARDED_BY(m_mtxAgents) = nullptr;  // not counted
};

class CTCPAgentsCollection : private IConnectionProtocolManagement {
 public:
  // Agents kept at most; a "Connect" beyond them gets no agent.
  static constexpr int kMaxAgents = 32;

  CTCPAgentsCollection() = default;
  virtual ~CTCPAgentsCollection() { DisconnectAll(); }
  CTCPAgentsCollection(const CTCPAgentsCollection&) = delete;
  CTCPAgentsCollection& operator=(const CTCPAgentsCollection&) = delete;

  // A new agent, kept by the collection; null when none can be made.
  virtual CTCPAgent* CreateAgent();
  virtual bool SendAgent(const SCaptureDeviceCommand& command);
  virtual void CloseAgent(const SCaptureDeviceCommand& command);
  virtual void CloseAgent(CTCPAgent* pAgent);
  static void CloseTCPAgent(void* pCollection, CTCPAgent* pAgent);
  void DisconnectAll();
  int GetAgentsCount() const;

 private:
  // A connection's event goes to the agent that holds the connection, held
  // for the call; an event of a connection no agent holds is dropped.
  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override;

  mutable CMutualExclusion m_mtxAgents;
  std::vector<std::shared_ptr<CTCPAgent>> m_vAgents GUARDED_BY(m_mtxAgents);
};

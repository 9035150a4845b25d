// Port forwarding to devices on the unit's local network: the UDP agents
// (binary packet type 65 out, 66 back) and the TCP agents (the "Connect",
// "Send" and "Disconnect" commands), each collection with its own lock.
#pragma once

#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/ThreadSafety.h"
#include "records/CaptureDeviceCommand.h"
#include "records/ConnectionParameters.h"  // SIPForwardingRule

class CMessagingProtocolManagement;
class INetworkConnectionsProvider;
class IScheduler;
struct SBinaryPacketFields;
class CUDPAgent;

// One TCP client session of a "Connect" command: the command that opened it
// identifies the session and addresses the replies.
class CTCPAgent {
 public:
  CTCPAgent() = default;
  virtual ~CTCPAgent() = default;
  CTCPAgent(const CTCPAgent&) = delete;
  CTCPAgent& operator=(const CTCPAgent&) = delete;

  void SetHub(CMessagingProtocolManagement* pHub) { m_pHub = pHub; }
  void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
  void SetCommand(const SCaptureDeviceCommand& command) { m_Command = command; }
  const SCaptureDeviceCommand& GetCommand() const { return m_Command; }
  // Starts connecting to the address and port; false when that cannot start.
  bool Connect(INetworkConnectionsProvider* pProvider, const std::string& sAddress, int iPort);

 private:
  CMessagingProtocolManagement* m_pHub = nullptr;  // not counted
  IXMLLogger* m_pLogger = nullptr;                  // not counted
  SCaptureDeviceCommand m_Command;
};

class CUDPAgentsCollection {
 public:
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
  static void TimeArrived(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void Abort(IScheduler* pScheduler, void* pContext, int iParam);
  void DisconnectAll();

 private:
  CMutualExclusion m_mtxAgents;
  std::vector<CUDPAgent*> m_vAgents GUARDED_BY(m_mtxAgents);
};

class CTCPAgentsCollection {
 public:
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

 private:
  CMutualExclusion m_mtxAgents;
  std::vector<CTCPAgent*> m_vAgents GUARDED_BY(m_mtxAgents);
};

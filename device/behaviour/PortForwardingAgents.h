// Port forwarding to devices on the unit's local network: the UDP agents
// (binary packet type 65 out, 66 back) and the TCP agents (the "Connect",
// "Send" and "Disconnect" commands), each collection with its own lock.
#pragma once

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
class CTCPAgent;

class CUDPAgentsCollection {
 public:
  CUDPAgentsCollection() = default;
  ~CUDPAgentsCollection() { DisconnectAll(); }
  CUDPAgentsCollection(const CUDPAgentsCollection&) = delete;
  CUDPAgentsCollection& operator=(const CUDPAgentsCollection&) = delete;

  void SetLogger(IXMLLogger* pLogger);
  void ForwardPacket(CMessagingProtocolManagement* pHub, INetworkConnectionsProvider* pProvider,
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
  ~CTCPAgentsCollection() { DisconnectAll(); }
  CTCPAgentsCollection(const CTCPAgentsCollection&) = delete;
  CTCPAgentsCollection& operator=(const CTCPAgentsCollection&) = delete;

  // A new agent, kept by the collection; null when none can be made.
  CTCPAgent* CreateAgent();
  bool SendAgent(const SCaptureDeviceCommand& command);
  void CloseAgent(const SCaptureDeviceCommand& command);
  void CloseAgent(CTCPAgent* pAgent);
  static void CloseTCPAgent(void* pCollection, CTCPAgent* pAgent);
  void DisconnectAll();

 private:
  CMutualExclusion m_mtxAgents;
  std::vector<CTCPAgent*> m_vAgents GUARDED_BY(m_mtxAgents);
};

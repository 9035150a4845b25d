// First forms of the port-forwarding collections: no agent is made or
// kept until they are built.
#include "device/behaviour/PortForwardingAgents.h"

void CUDPAgentsCollection::SetLogger(IXMLLogger*) {}
void CUDPAgentsCollection::ForwardPacket(CMessagingProtocolManagement*,
                                         INetworkConnectionsProvider*, const SIPForwardingRule&,
                                         SBinaryPacketFields&) {}
int CUDPAgentsCollection::ScheduleIdleCounter(IScheduler*) { return 0; }
void CUDPAgentsCollection::UnscheduleIdleCounter(IScheduler*) {}
void CUDPAgentsCollection::TimeArrived(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
}
void CUDPAgentsCollection::Abort(IScheduler*, void*, int) {}
void CUDPAgentsCollection::DisconnectAll() {}

CTCPAgent* CTCPAgentsCollection::CreateAgent() { return nullptr; }
bool CTCPAgentsCollection::SendAgent(const SCaptureDeviceCommand&) { return false; }
void CTCPAgentsCollection::CloseAgent(const SCaptureDeviceCommand&) {}
void CTCPAgentsCollection::CloseAgent(CTCPAgent*) {}
void CTCPAgentsCollection::CloseTCPAgent(void*, CTCPAgent*) {}
void CTCPAgentsCollection::DisconnectAll() {}

bool CTCPAgent::Connect(INetworkConnectionsProvider*, const std::string&, int) { return false; }

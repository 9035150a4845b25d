// The loss-less packet stream; to be filled in.
#include "transport/stream/BiPacketStream.h"

#include "core/XmlLogMessage.h"
#include "transport/stream/LossLessPacketsMap.h"

CBiPacketStream::CBiPacketStream()
    : m_bServer(true),
      m_bySession(0),
      m_eStatus(ConnectionDisconnected),
      m_uPeerFeatures(0),
      m_uOwnWindow(0),
      m_uPeerWindow(0),
      m_uPeerFrameSize(FRAME_SIZE),
      m_uInFlightLimit(0),
      m_uSerialLimit(0),
      m_uNextOutputSerial(0),
      m_uPendingCount(0),
      m_uResentCount(0),
      m_uJoinedCount(0),
      m_iWriteQueueLength(0),
      m_bLocalShortageLogged(false),
      m_bGlobalShortageLogged(false),
      m_bOutputMapLogFlag(true),
      m_uConsecutiveResends(0),
      m_uNextInputSerial(0),
      m_iReadOffset(0),
      m_iListedAcks(0),
      m_byListedAcksSession(0),
      m_bTooManyAcksLogFlag(false),
      m_llLastRTT(FIRST_RTT),
      m_llMinRTT(FIRST_RTT),
      m_llMaxRTT(FIRST_RTT),
      m_uRTTCount(0),
      m_llLastResendWait(0),
      m_uNewData(0),
      m_uOldData(0),
      m_uNewAcks(0),
      m_uOldAcks(0),
      m_uSingleAckPackets(0),
      m_uMultiAckPackets(0),
      m_uMaxSentAcks(0),
      m_iRemotePort(0),
      m_jobResend(this, &CBiPacketStream::TimeToResend, &CBiPacketStream::AbortReleasing),
      m_jobSendPacket(this, &CBiPacketStream::TimeToSendPacket, &CBiPacketStream::AbortSendPacket),
      m_jobClientStart(this, &CBiPacketStream::TimeToSendClientStartPacket,
                       &CBiPacketStream::AbortReleasing),
      m_jobAcknowledge(this, &CBiPacketStream::TimeToAcknowledge, &CBiPacketStream::AbortCounted),
      m_jobAcknowledgeMultiple(this, &CBiPacketStream::TimeToAcknowledgeMultiple,
                               &CBiPacketStream::AbortCounted),
      m_jobAlive(this, &CBiPacketStream::TimeToSendAlivePacket, &CBiPacketStream::AbortCounted) {
  for (auto& uPending : m_auPendingJobs) uPending.store(0);
}

CBiPacketStream::~CBiPacketStream() = default;

void CBiPacketStream::Disconnect() {}
int CBiPacketStream::GetCurrentWriteQueueLength() { return 0; }
int CBiPacketStream::Send(const void*, int, IDataTransportHandler*) { return 0; }
int CBiPacketStream::Receive(void*, int) { return 0; }
IConnection::EConnectionStatus CBiPacketStream::GetConnectionStatus() {
  return static_cast<EConnectionStatus>(m_eStatus.load());
}
IConnection::EReconnectResult CBiPacketStream::Reconnect() { return ReconnectFailed; }
IConnection::EReadQueueStatus CBiPacketStream::GetReadQueueStatus() { return ReadQueueEnded; }
int CBiPacketStream::GetAvailableReadQueueLength() { return 0; }
int CBiPacketStream::GetAvailableWriteQueueLength() { return 0; }
int CBiPacketStream::GetMaxWriteQueueLength() { return 0; }
long long CBiPacketStream::GetOutputQueueDelayTime() { return 0; }
std::string CBiPacketStream::GetLocalAddress() const { return std::string(); }
int CBiPacketStream::GetLocalPort() const { return 0; }
void CBiPacketStream::SetLocalAddress(const char*) {}
void CBiPacketStream::SetInterfaceName(const wchar_t*) {}
bool CBiPacketStream::Connect(const char*, bool, int, IConnectionProtocolManagement*) {
  return false;
}
bool CBiPacketStream::HasTimePassedSincePeerNotification(long long) { return false; }
void CBiPacketStream::SetProtocolManagement(IStreamPacketsSupply*) {}
void CBiPacketStream::SetPacketsSender(IPacketsSender*) {}
void CBiPacketStream::SetRemoteAddress(const char*) {}
void CBiPacketStream::SetRemotePort(int) {}
void CBiPacketStream::SetLogger(IXMLLogger*) {}
bool CBiPacketStream::AllocatePacketsMap(unsigned int) { return false; }
bool CBiPacketStream::HandleDataPacket(SBinaryPacketFields*, bool&, bool&, bool&) { return false; }
bool CBiPacketStream::HandleAcknowledgePacket(SBinaryPacketFields*, bool&, bool&, bool&) {
  return false;
}
bool CBiPacketStream::HandleMultiAckPacket(SBinaryPacketFields*, bool&, bool&, bool&) {
  return false;
}
bool CBiPacketStream::HandleResetPacket(uint8_t) { return false; }
bool CBiPacketStream::HandleClientStartPacket(SBinaryPacketFields*) { return false; }
bool CBiPacketStream::HandleServerStartPacket(SBinaryPacketFields*) { return false; }
bool CBiPacketStream::HandleEndPacket(uint8_t) { return false; }
bool CBiPacketStream::HandleFeaturesPacket(SBinaryPacketFields*) { return false; }
bool CBiPacketStream::MatchAlivePacket(SBinaryPacketFields*, bool&) { return false; }
bool CBiPacketStream::IsTimeToReconnect() { return false; }
bool CBiPacketStream::ScheduleSendAlivePacket() { return false; }
bool CBiPacketStream::IsEmptyOutputQueue() { return true; }
long long CBiPacketStream::GetLastRTT() { return m_llLastRTT.load(); }
int CBiPacketStream::DebugReport(char*, int) { return 0; }
void CBiPacketStream::AppendMinimalConnectionParameters(CXMLLogMessage&) {}
CPeriodicSummary CBiPacketStream::GetSentSummary() { return CPeriodicSummary(); }
void CBiPacketStream::HandleSummaryPeriodComplete() {}
void CBiPacketStream::Clear(EConnectionStatus) {}
void CBiPacketStream::HandlePacketRTT(long long) {}
long long CBiPacketStream::GetPacketResendTime(int) { return 0; }
unsigned int CBiPacketStream::GetPendingJobs(EStreamPacketType) const { return 0; }
uint32_t CBiPacketStream::GetNextOutputSerial() { return 0; }
uint32_t CBiPacketStream::GetNextInputSerial() { return 0; }
int CBiPacketStream::GetOutputMapSize() { return 0; }
int CBiPacketStream::GetInputMapSize() { return 0; }
int CBiPacketStream::GetListedAcksCount() { return 0; }
CBiPacketStream::SStatistics CBiPacketStream::GetStatistics() { return SStatistics(); }
void CBiPacketStream::TimeToResend(IScheduler*, void*, int, bool&) {}
void CBiPacketStream::TimeToSendPacket(IScheduler*, void*, int, bool&) {}
void CBiPacketStream::TimeToSendClientStartPacket(IScheduler*, void*, int, bool&) {}
void CBiPacketStream::TimeToAcknowledge(IScheduler*, void*, int, bool&) {}
void CBiPacketStream::TimeToAcknowledgeMultiple(IScheduler*, void*, int, bool&) {}
void CBiPacketStream::TimeToSendAlivePacket(IScheduler*, void*, int, bool&) {}
void CBiPacketStream::AbortReleasing(IScheduler*, void*, int) {}
void CBiPacketStream::AbortSendPacket(IScheduler*, void*, int) {}
void CBiPacketStream::AbortCounted(IScheduler*, void*, int) {}

// The record assembler of accepted connections and their map.
#include "control/binctl/BinaryControlConnections.h"

#include <cstring>

#include "core/TextLogger.h"

// Turns the bytes of accepted connections into records and runs them on a channel per connection.
// An input event goes through the map to the context's Read, which drains the connection into one
// buffer and then runs the complete records; replies leave through Write. A delayed reply sets a
// hold that stops the record loop until TimeArrived sends the reply and resumes with the buffered
// rest. Both entry points take the context's mutex, which covers the buffer, the hold and the
// broken flag.
CBinaryControlConnectionContext::CBinaryControlConnectionContext(IInternetConnection* pConnection,
                                                                 std::unique_ptr<CBinaryControlChannel> pChannel,
                                                                 IScheduler* pScheduler)
    : m_pConnection(pConnection), m_pChannel(std::move(pChannel)), m_pScheduler(pScheduler) {
  (void)m_pChannel->GrowReceiveBuffer(binctl::kHeaderSize);
  m_pChannel->SetConnectionCarrier();
  m_pChannel->SetWriter(this);
  m_pChannel->SetReplyDelayer(
      [this](unsigned long ulMs, uint32_t ulCommand, uint32_t ulParameter) { DelayReply(ulMs, ulCommand, ulParameter); });
}

CBinaryControlConnectionContext::~CBinaryControlConnectionContext() {
  // A delayed reply that has not left goes with the connection.
  if (m_pScheduler) (void)m_pScheduler->RemoveTask(this, nullptr);
  CMutexProtection lock(m_mtx);
  // The channel is a member and outlives this body, so it must not keep a writer that is being
  // destroyed.
  m_pChannel->SetWriter(nullptr);
}

int CBinaryControlConnectionContext::Write(void const* pData, int iLength) {
  return m_pConnection->Send(pData, iLength, nullptr);
}

void CBinaryControlConnectionContext::DelayReply(unsigned long ulMs, uint32_t ulCommand, uint32_t ulParameter) {
  // Called from a record run under m_mtx.
  m_mtx.AssertHeld();
  // Milliseconds are multiplied by 1000 for the scheduler, so 500 becomes 500000. Without a
  // scheduler, or when it refuses the job, the reply leaves at once and no hold is set: a hold
  // without a job would stop the records for good.
  if (!m_pScheduler ||
      !m_pScheduler->Schedule(static_cast<long long>(ulMs) * 1000, "binary control reply", this, nullptr, nullptr,
                              nullptr, 0)) {
    (void)m_pChannel->WriteUsbData(ulCommand, ulParameter, 0, nullptr);
    return;
  }
  // One slot is enough: the record loop ends once this is set, so no later record can overwrite
  // the waiting reply.
  m_bHeld = true;
  m_ulHeldCommand = ulCommand;
  m_ulHeldParameter = ulParameter;
}

void CBinaryControlConnectionContext::TimeArrived(IScheduler*, void*, int, bool& bReschedule) {
  bReschedule = false;
  CMutexProtection lock(m_mtx);
  if (!m_bHeld) return;
  // Cleared before the records resume, since the loop does not run while it is set. One of those
  // records may set it again and schedule the next reply.
  m_bHeld = false;
  (void)m_pChannel->WriteUsbData(m_ulHeldCommand, m_ulHeldParameter, 0, nullptr);
  if (!RunRecords_Unprotected()) m_pConnection->Disconnect();
}

bool CBinaryControlConnectionContext::RunRecords_Unprotected() {
  while (!m_bHeld && !m_bBroken) {
    const size_t nLeft = m_sInput.size() - m_nInputAt;
    if (nLeft < static_cast<size_t>(binctl::kHeaderSize)) break;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_sInput.data()) + m_nInputAt;
    const SUSBCB header = control::DecodeCarrierHeader(p);
    // Checked before waiting for the data, so an excessive length is refused from the header
    // alone: 16777216 bytes pass, 16777217 break the stream.
    if (header.m_uiLength > binctl::kMaxDataLength) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: record of %u bytes over %u: connection closed",
                      "bool CBinaryControlConnectionContext::Read()", header.m_uiLength, binctl::kMaxDataLength);
      m_bBroken = true;
      return false;
    }
    // An incomplete record stays until more input comes. With 30 bytes waiting and a length of 10,
    // 22 are used; the 8 left are too few for a header and wait.
    if (nLeft - binctl::kHeaderSize < header.m_uiLength) break;
    if (header.m_uiLength > 0) {
      unsigned char* pBuffer = m_pChannel->GrowReceiveBuffer(header.m_uiLength);
      if (!pBuffer) {
        m_bBroken = true;
        return false;
      }
      memcpy(pBuffer, p + binctl::kHeaderSize, header.m_uiLength);
    }
    // The record counts as used before it runs, so a hold set by its command resumes at the
    // following record.
    m_nInputAt += binctl::kHeaderSize + header.m_uiLength;
    m_pChannel->ProcessCommand(header);
  }
  // What was run goes; the start of a record stays.
  if (m_nInputAt > 0 && (m_nInputAt == m_sInput.size() || m_nInputAt > (1u << 20))) {
    // Erasing moves the remaining bytes to the front, so it waits until all are used or more than
    // 1 MiB is, instead of happening after each small record.
    m_sInput.erase(0, m_nInputAt);
    m_nInputAt = 0;
  }
  return true;
}

bool CBinaryControlConnectionContext::Read() {
  CMutexProtection lock(m_mtx);
  if (m_bBroken) return false;
  // Everything the connection has now is taken; a peer that keeps sending
  // while its records wait is bounded by the largest record and a few more.
  constexpr size_t kMaxKept = binctl::kMaxDataLength + 4u * 1024u * 1024u;
  for (;;) {
    const int iAvailable = m_pConnection->GetAvailableReadQueueLength();
    if (iAvailable <= 0) break;
    // Tested before receiving, against 20 MiB of unused input: 19 MiB waiting and 2 MiB available
    // close the connection.
    if (m_sInput.size() - m_nInputAt + static_cast<size_t>(iAvailable) > kMaxKept) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: %zu bytes wait: connection closed",
                      "bool CBinaryControlConnectionContext::Read()", m_sInput.size() - m_nInputAt);
      m_bBroken = true;
      m_pConnection->Disconnect();
      return false;
    }
    const size_t nAt = m_sInput.size();
    m_sInput.resize(nAt + static_cast<size_t>(iAvailable));
    const int iGot = m_pConnection->Receive(&m_sInput[nAt], iAvailable);
    // Cuts the buffer to what really came: 100 bytes kept, 50 available and 30 received give 150,
    // then 130. An error or an impossible count adds nothing.
    m_sInput.resize(nAt + static_cast<size_t>(iGot > 0 && iGot <= iAvailable ? iGot : 0));
    if (iGot <= 0) break;
  }
  if (!RunRecords_Unprotected()) {
    m_pConnection->Disconnect();
    return false;
  }
  return true;
}

void CBinaryControlConnectionsMap::HandleNewConnection(IInternetConnection* pConnection,
                                                       std::unique_ptr<CBinaryControlChannel> pChannel,
                                                       IScheduler* pScheduler) {
  m_map[pConnection] = std::make_unique<CBinaryControlConnectionContext>(pConnection, std::move(pChannel), pScheduler);
}

// Read's result needs no handling here, because Read disconnects the connection itself when the
// stream breaks.
void CBinaryControlConnectionsMap::ReadFromConnection(IInternetConnection* pConnection) {
  auto it = m_map.find(pConnection);
  if (it == m_map.end()) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "Error in %s: Failed to read from connection: connection not found!",
                    "void CBinaryControlConnectionsMap::ReadFromConnection(IInternetConnection*)");
    return;
  }
  (void)it->second->Read();
}

void CBinaryControlConnectionsMap::HandleConnectionEnd(IInternetConnection* pConnection) { m_map.erase(pConnection); }

void CBinaryControlChannelsManagement::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                                                IInternetConnection* pConnection,
                                                                EConversationExtent eExtent,
                                                                INetworkConnectionsProvider*) {
  if (!pConnection) return;
  switch (eExtent) {
    case ExtentOpened: {
      SBinaryControlServices services = m_Services;
      services.sInputPipe.clear();
      services.sOutputPipe.clear();
      m_Connections.HandleNewConnection(pConnection, std::make_unique<CBinaryControlChannel>(services),
                                        services.pMainScheduler);
      break;
    }
    case ExtentInput:
      m_Connections.ReadFromConnection(pConnection);
      break;
    case ExtentClosed:
      m_Connections.HandleConnectionEnd(pConnection);
      break;
    default:
      break;
  }
}

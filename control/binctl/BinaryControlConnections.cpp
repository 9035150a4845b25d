// The record assembler of accepted connections and their map.
#include "control/binctl/BinaryControlConnections.h"

#include "core/TextLogger.h"

CBinaryControlConnectionContext::CBinaryControlConnectionContext(IInternetConnection* pConnection,
                                                                 std::unique_ptr<CBinaryControlChannel> pChannel)
    : m_pConnection(pConnection), m_pChannel(std::move(pChannel)) {
  (void)m_pChannel->GrowReceiveBuffer(binctl::kHeaderSize);
  m_pChannel->SetWriter(this);
}

CBinaryControlConnectionContext::~CBinaryControlConnectionContext() { m_pChannel->SetWriter(nullptr); }

int CBinaryControlConnectionContext::Write(void const* pData, int iLength) {
  return m_pConnection->Send(pData, iLength, nullptr);
}

bool CBinaryControlConnectionContext::Read() {
  for (;;) {
    const uint32_t ulNeeded = (m_iStage == 0 ? static_cast<uint32_t>(binctl::kHeaderSize) : m_Header.m_uiLength) - m_ulReceived;
    const int iAvailable = m_pConnection->GetAvailableReadQueueLength();
    if (iAvailable <= 0) return true;
    const int iAsk = static_cast<uint32_t>(iAvailable) < ulNeeded ? iAvailable : static_cast<int>(ulNeeded);
    unsigned char* pBuffer = m_pChannel->GetReceiveBuffer();
    const int iGot = m_pConnection->Receive(pBuffer + m_ulReceived, iAsk);
    if (iGot <= 0 || iGot > iAsk) return true;
    m_ulReceived += static_cast<uint32_t>(iGot);
    if (static_cast<uint32_t>(iGot) < ulNeeded) return true;
    if (m_iStage == 0) {
      // Header and data share the buffer: the header is copied out first.
      m_Header = control::DecodeCarrierHeader(pBuffer);
      m_ulReceived = 0;
      if (m_Header.m_uiLength > binctl::kMaxDataLength) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                        "Error in %s: record of %u bytes over %u: connection closed",
                        "bool CBinaryControlConnectionContext::Read()", m_Header.m_uiLength, binctl::kMaxDataLength);
        m_pConnection->Disconnect();
        return false;
      }
      if (m_Header.m_uiLength == 0) {
        m_pChannel->ProcessCommand(m_Header);
        continue;
      }
      if (!m_pChannel->GrowReceiveBuffer(m_Header.m_uiLength)) {
        m_pConnection->Disconnect();
        return false;
      }
      m_iStage = 1;
    } else {
      m_iStage = 0;
      m_ulReceived = 0;
      m_pChannel->ProcessCommand(m_Header);
    }
  }
}

void CBinaryControlConnectionsMap::HandleNewConnection(IInternetConnection* pConnection,
                                                       std::unique_ptr<CBinaryControlChannel> pChannel) {
  m_map[pConnection] = std::make_unique<CBinaryControlConnectionContext>(pConnection, std::move(pChannel));
}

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
      m_Connections.HandleNewConnection(pConnection, std::make_unique<CBinaryControlChannel>(services));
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

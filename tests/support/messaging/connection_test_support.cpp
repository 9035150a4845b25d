// The bodies of support/messaging/connection_test_support.h, compiled once into its support library
// instead of again in every test file that includes the header.
#include "support/messaging/connection_test_support.h"

namespace vrxtest {

CFakeConnection* NewScriptedConnection() {
  CFakeConnection* pConnection = NewFakeConnection();
  // The same available and maximum lengths that CPassThroughLayer reports, so a context sees equal
  // limits with and without a secure layer.
  pConnection->m_iAvailable = 1000;
  pConnection->m_iMax = 4000;
  return pConnection;
}

// 0x16 is the content type that begins a TLS handshake record. The base class drops that one byte
// when it comes first: 0x16 followed by "abc" is read back as "abc".
CFakeTLSSession::CFakeTLSSession() : CPassThroughLayer<IStdSecureSession>(0x16) {}

CFakeTLSSession::~CFakeTLSSession() {
  delete m_pReader;  // taken over
  if (m_pInner) m_pInner->Release();
}

void CFakeTLSSession::SetInternalConnection(IInternetConnection* pConnection,
                                            CBufferedConnectionReader* pReader) {
  // The new connection is referenced before the old one is released, so setting the same
  // connection again cannot destroy it in between.
  if (pConnection) pConnection->AddRef();
  if (m_pInner) m_pInner->Release();
  m_pInner = pConnection;
  // The session owns its reader, so each call must bring a different one: the reader held so far
  // is deleted before the new pointer is stored.
  delete m_pReader;
  m_pReader = pReader;
}

IInternetConnection* CFakeTLSSession::GetInternalConnection() { return m_pInner; }

void CFakeTLSSession::SetServerRole(bool bServer) { m_bServer = bServer; }

void CFakeTLSSession::SetHandshakeDump(bool bDump) { m_bDump = bDump; }

void CFakeTLSSession::GetConnectionTypeDescription(std::string& sText) {
  sText = "TLS 1.0 with AES-256";
}

CFakeSecureLayer::CFakeSecureLayer() : CPassThroughLayer<ISecureInternetConnection>(0xCE) {}

// With no ownership there is no destructor to match the one in CFakeTLSSession, and both objects
// must outlive their use through this layer.
void CFakeSecureLayer::SetWrappedConnection(IInternetConnection* pConnection,
                                            CBufferedConnectionReader* pReader) {
  m_pInner = pConnection;  // neither is owned: the context keeps both
  m_pReader = pReader;
}

IStdSecureSession* CFakeSecureFactory::CreateStdSecureSession() {
  // Returning null stands for a hub without TLS. m_pLastTLS then keeps its earlier value; it holds
  // no reference, so it is valid only while the session lives.
  if (!m_bTLS) return nullptr;
  m_pLastTLS = new AutoDeleteThreadObjectImpl<CFakeTLSSession>();
  return m_pLastTLS;
}

ISecureInternetConnection* CFakeSecureFactory::CreateSecureInternetConnection() {
  if (!m_bOwn) return nullptr;
  m_pLastOwn = new AutoDeleteThreadObjectImpl<CFakeSecureLayer>();
  return m_pLastOwn;
}

CTestHub::CTestHub() : m_pool(16) {}

// The counts are constants because the hub is held by value, for example in SPeer and SContextRig,
// and must not be deleted through its references.
int CTestHub::AddRef() { return 2; }

int CTestHub::Release() { return 1; }

bool CTestHub::IsSecureConnectionAllowed() { return m_bSecureAllowed; }

bool CTestHub::IsInsecureConnectionAllowed() { return m_bInsecureAllowed; }

bool CTestHub::IsRemoteDeviceBroadcastToServersAllowed() { return m_bBroadcastToServers; }

bool CTestHub::IsShuttingDown() { return m_bShuttingDown; }

IScheduler* CTestHub::GetSendingScheduler() { return nullptr; }

bool CTestHub::GetTLSHandshakeDump() { return true; }

ISecureLayersFactory* CTestHub::GetSecureLayersFactory() { return m_pFactory; }

SBinaryPacketFields* CTestHub::AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) {
  // Simulates an empty pool without draining it, so the packets are still there when the flag is
  // cleared.
  if (m_bPoolExhausted) return nullptr;
  SBinaryPacketFields* pPacket = m_pool.GetAvailable();
  if (!pPacket) return nullptr;
  pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_LOCKED;
  pPacket->m_bptPacketType = eTag;
  // Only successful single allocations are noted; AllocateMultipleBinaryPackets() adds no tags.
  m_vTags.push_back(eTag);
  return pPacket;
}

void CTestHub::ReturnPacket(SBinaryPacketFields* pPacket) { m_pool.ReturnPacket(pPacket); }

bool CTestHub::AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets,
                                             SBinaryPacketFields::EBinaryPacketType eType) {
  if (m_bPoolExhausted || iCount <= 0) return false;
  // All or nothing for the caller: any result other than iCount is a failure, and the packets are
  // marked locked and typed only after this check.
  if (m_pool.GetMultipleAvailable(iCount, iCount, ppPackets) != iCount) return false;
  for (int i = 0; i < iCount; ++i) {
    ppPackets[i]->m_iPoolStatus = SBinaryPacketFields::PPS_LOCKED;
    ppPackets[i]->m_bptPacketType = eType;
  }
  return true;
}

int CTestHub::GetBinaryPacketsAvailableCount() {
  // Reports 0 while exhaustion is simulated, in agreement with the allocation calls, which then
  // fail.
  return m_bPoolExhausted ? 0 : m_pool.GetNumAvailablePackets();
}

int CTestHub::GetPotentiallyAvailableBinaryPacketsCount() {
  return GetBinaryPacketsAvailableCount();
}

int CTestHub::GetMinimalReservedPacketsNumber() { return m_iReservedPackets; }

unsigned int CTestHub::GetStreamWindowSize() { return m_uiStreamWindow; }

void CTestHub::ProcessContextPacket(CMessagingConnnectionContext* pContext,
                                    SBinaryPacketFields* pPacket, bool& bReturnPacket) {
  SHandledPacket handled;
  handled.pContext = pContext;
  handled.iType = static_cast<int>(pPacket->m_bptPacketType);
  handled.dwDeviceID = pPacket->m_dwDeviceID;
  handled.dwExchangeID = pPacket->m_dwExchangeID;
  // The payload is copied because the packet may go back to the pool and be reused after this
  // call. A null pointer or a length of zero or less leaves sPayload empty.
  if (pPacket->m_pPayloadPtr && pPacket->m_iPayloadLength > 0)
    handled.sPayload.assign(reinterpret_cast<const char*>(pPacket->m_pPayloadPtr),
                            static_cast<size_t>(pPacket->m_iPayloadLength));
  m_vPackets.push_back(handled);
  if (m_bKeepPackets) {
    // Changed only when packets are kept; otherwise the caller's value stands. A kept packet stays
    // out of the pool until ReturnKeptAndCheckPool().
    bReturnPacket = false;
    m_vKept.push_back(pPacket);
  }
}

bool CTestHub::BuildNodeAttributesMessage(std::string& sText, CMessagingConnnectionContext*) {
  SMaintenanceMessage message;
  message.m_eType = MNT_NODE_ATTRIBUTES;
  return PrepareText(message, sText);
}

bool CTestHub::BuildMixedConnectionMessages(CStringsVector& vTexts,
                                            CMessagingConnnectionContext* p) {
  std::string sText;
  // On failure vTexts is left as it was.
  if (!BuildNodeAttributesMessage(sText, p)) return false;
  vTexts.push_back(sText);
  return true;
}

// The output pointer refers to the characters of sText, so the caller must keep that string alive
// and unchanged while it uses the data. On failure neither ppData nor piLength is written.
bool CTestHub::PrepareMessage(IXMLAble& record, std::string& sText, CMemBlockPtr&,
                              const void** ppData, int* piLength) {
  if (!m_bPrepareMessages || !PrepareText(record, sText)) return false;
  *ppData = sText.data();
  *piLength = static_cast<int>(sText.size());
  return true;
}

bool CTestHub::PrepareText(IXMLAble& record, std::string& sText) {
  CEasyXML xml;
  // The root carries the same name and namespace as the texts made by Message(), and the record
  // then writes itself below it.
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
  if (!record.ToXML(xnRoot)) return false;
  return xml.GetXML(sText);
}

std::wstring CTestHub::GetProductName() { return m_wsProductName; }

long long CTestHub::GetUpTime() { return m_llUpTime; }

void CTestHub::EnqueueDeviceIDsForContextMonitors(CMessagingConnnectionContext*) {
  ++m_iDeviceQueueings;
}

bool CTestHub::HandleConnectionTermination(CMessagingConnnectionContext*) {
  ++m_iTerminations;
  // The termination is counted in either case, but the answer is false once the hub is shutting
  // down.
  return !m_bShuttingDown;
}

EDeviceAccessLevel CTestHub::GetDeviceAccessLevel(CMessagingConnnectionContext*, int iDeviceID) {
  // A fixed rule for tests: device 7 is active and every other ID is forbidden.
  return iDeviceID == 7 ? DAL_ACTIVE : DAL_FORBIDDEN;
}

bool CTestHub::IsDeviceAccessSufficient(CMessagingConnnectionContext* pContext, int iDeviceID,
                                        EDeviceAccessLevel eLevel) {
  // Relies on the order of the enum's values. Device 7 passes for levels up to DAL_ACTIVE, another
  // device only for levels up to DAL_FORBIDDEN.
  return GetDeviceAccessLevel(pContext, iDeviceID) >= eLevel;
}

SBinaryPacketFields* CTestHub::ReceiveDatagram(const std::string& sDatagram) {
  return vrxstream::ReadDatagramIntoPool(m_pool, sDatagram);
}

bool CTestHub::ReturnKeptAndCheckPool() {
  // Kept packets go back first, so a shortfall afterwards means that some other holder still has
  // one: with 15 of 16 available the result is false.
  for (SBinaryPacketFields* p : m_vKept) m_pool.ReturnPacket(p);
  m_vKept.clear();
  return m_pool.GetNumAvailablePackets() == m_pool.GetNumPackets();
}

std::vector<std::string> CTestHub::Elements() const {
  std::vector<std::string> v;
  for (auto& r : m_vRecords) v.push_back(r.sElement);
  return v;
}

// Shared body of the handlers generated by VRX_TEST_HANDLER. It copies the child's name and
// attributes as text, so that the record stays readable after the message is gone.
void CTestHub::Record(const char* szHandler, CMessagingConnnectionContext* pContext,
                      SConnectionChannelContext* pChannel) {
  SHandledRecord record;
  record.sHandler = szHandler;
  record.pContext = pContext;
  CEasyXMLNode xnChild = pContext->GetMessageChildNode(pChannel);
  std::wstring wsName, wsAttributes;
  xnChild.GetName(wsName);
  xnChild.GetAttributesTextWithoutNS(wsAttributes);
  record.sElement = Narrow(wsName);
  record.sAttributes = Narrow(wsAttributes);
  // Anything that is not the context's channel 1 is noted as channel 0.
  record.iChannel = pChannel == pContext->GetChannel(1) ? 1 : 0;
  if (m_iAdditionalToRead > 0) {
    std::string sData(static_cast<size_t>(m_iAdditionalToRead), '\0');
    int iRead = pContext->ReadAdditionalData(pChannel, &sData[0], m_iAdditionalToRead);
    // Cuts the buffer to what was really read: 10 bytes asked and 4 read keep 4, while a negative
    // result gives an empty string instead of a huge size.
    sData.resize(static_cast<size_t>(std::max(iRead, 0)));
    record.sAdditional = sData;
  }
  m_vRecords.push_back(record);
  // Runs last because it may end the conversation; the child node and the additional data have
  // been read by then, and the callback finds its own record at the end of m_vRecords.
  if (m_fnInHandler) m_fnInHandler(pContext);
}

std::string Message(const std::string& sChildren) {
  return "<vrx:Message xmlns:vrx=\"" + Narrow(mu::g_wszSystemNamespaceURI) + "\">" + sChildren +
         "</vrx:Message>";
}

std::string Chunk(const std::string& sBody) {
  std::string s("\x01\x2A\x53\xE8", 4);
  uint32_t uiLength = static_cast<uint32_t>(sBody.size());
  // The length goes out lowest byte first: a body of 300 bytes (0x012C) gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((uiLength >> (8 * i)) & 0xFF));
  return s + sBody;
}

// Builds the same eight bytes that Chunk() puts before a body, so a test can announce a length and
// feed the body later, in pieces or not at all.
std::string ChunkHeader(uint32_t uiLength) {
  std::string s("\x01\x2A\x53\xE8", 4);
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((uiLength >> (8 * i)) & 0xFF));
  return s;
}

// Unlike SPeer, no message is fed here and the provider is null. With the default CF_UNKNOWN, the
// first bytes a test passes to Step() are the first the context reads.
SContextRig::SContextRig(bool bAccepted, EConnectionFormat eFormat) {
  pConnection = NewScriptedConnection();
  pConnection->AddRef();
  pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  pContext->AddRef();
  pContext->SetTCPContextParameters(&hub, pConnection, bAccepted, "peer.example", "10.1.2.3", 40001,
                                    false, &logger, nullptr, eFormat, false);
}

SContextRig::~SContextRig() {
  // Released in the destructor body, while hub and logger, which the context was given by address,
  // still exist.
  pContext->Release();
  pConnection->Release();
}

bool SContextRig::Step(const std::string& sBytes) {
  // Queued before the step so that the context can read the bytes in it. The result is that of the
  // one Conversation() call.
  pConnection->Feed(sBytes);
  CMutexProtection lock(pContext->GetConversationMutex());
  return pContext->Conversation();
}

}  // namespace vrxtest

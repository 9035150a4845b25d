// Test stand-ins for what a messaging connection context talks to: the
// fake byte stream with a short write queue (NewScriptedConnection, from
// support/transport/fake_connection.h), a hub that records every
// record and packet it is handed, opens client conversations with the node
// attributes and lends its pool to loss-less streams (CTestHub), and pass-through
// secure layers (CFakeTLSSession, CFakeSecureLayer) that strip a marker
// byte, so that detection on the "decrypted" stream can be observed.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "support/core/recording_xml_logger.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"
#include "records/MaintenanceMessage.h"
#include "support/core/recording_xml_logger.h"
#include "support/test_tools.h"
#include "support/transport/fake_connection.h"
#include "support/transport/stream_test_support.h"

namespace vrxtest {

// ---- A byte stream fed by the test ------------------------------------------------------------

// The fake connection as the context tests use it: a short write queue.
inline CFakeConnection* NewScriptedConnection() {
  CFakeConnection* pConnection = NewFakeConnection();
  pConnection->m_iAvailable = 1000;
  pConnection->m_iMax = 4000;
  return pConnection;
}

// ---- Secure layers that pass bytes through ------------------------------------------------------

// Reads its inner reader, drops the marker byte it was created for when it
// comes first, and hands out the rest.
template <class TBase>
class CPassThroughLayer : public TBase {
 public:
  explicit CPassThroughLayer(unsigned char byMarker) : m_byMarker(byMarker) {}

  int Receive(void* pBuffer, int iSize) override {
    if (!m_pReader) return 0;
    if (!m_bMarkerDropped) {
      unsigned char by = 0;
      if (m_pReader->ReadWithoutAdvance(&by, 1) < 1) return 0;
      if (by == m_byMarker) m_pReader->Skip(1, false);
      m_bMarkerDropped = true;
    }
    return m_pReader->Read(pBuffer, iSize, false);
  }
  int GetAvailableReadQueueLength() override {
    if (!m_pReader) return 0;
    int iLength = m_pReader->GetAvailableReadQueueLength();
    return (!m_bMarkerDropped && iLength > 0) ? iLength - 1 : iLength;
  }
  IConnection::EReadQueueStatus GetReadQueueStatus() override {
    return GetAvailableReadQueueLength() > 0
               ? IConnection::ReadQueueHasInput
               : (m_pReader
                      ? static_cast<IConnection::EReadQueueStatus>(m_pReader->GetReadQueueStatus())
                      : IConnection::ReadQueueEnded);
  }
  IConnection::EConnectionStatus GetConnectionStatus() override {
    return m_pInner ? m_pInner->GetConnectionStatus() : IConnection::ConnectionDisconnected;
  }
  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override {
    return m_pInner ? m_pInner->Send(pData, iLength, pHandler) : 0;
  }
  IConnection::EReconnectResult Reconnect() override { return IConnection::ReconnectNotPossible; }
  int GetAvailableWriteQueueLength() override { return 1000; }
  int GetMaxWriteQueueLength() override { return 4000; }
  long long GetOutputQueueDelayTime() override { return 0; }
  int GetCurrentWriteQueueLength() override { return 0; }
  void Disconnect() override {
    ++m_iDisconnects;
    if (m_pInner) m_pInner->Disconnect();
  }
  std::string GetLocalAddress() const override { return ""; }
  int GetLocalPort() const override { return 0; }
  void SetLocalAddress(const char*) override {}
  void SetInterfaceName(const wchar_t*) override {}
  bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
  bool HasTimePassedSincePeerNotification(long long) override { return false; }
  void SetLogger(IXMLLogger* pLogger) override { m_pLogger = pLogger; }
  void Reset() override { ++m_iResets; }

  IXMLLogger* m_pLogger = nullptr;
  int m_iResets = 0;
  int m_iDisconnects = 0;

 protected:
  unsigned char m_byMarker;
  bool m_bMarkerDropped = false;
  IInternetConnection* m_pInner = nullptr;
  CBufferedConnectionReader* m_pReader = nullptr;
};

class CFakeTLSSession : public CPassThroughLayer<IStdSecureSession> {
 public:
  CFakeTLSSession() : CPassThroughLayer<IStdSecureSession>(0x16) {}
  ~CFakeTLSSession() override {
    delete m_pReader;  // taken over
    if (m_pInner) m_pInner->Release();
  }
  void SetInternalConnection(IInternetConnection* pConnection,
                             CBufferedConnectionReader* pReader) override {
    if (pConnection) pConnection->AddRef();
    if (m_pInner) m_pInner->Release();
    m_pInner = pConnection;
    delete m_pReader;
    m_pReader = pReader;
  }
  IInternetConnection* GetInternalConnection() override { return m_pInner; }
  void SetServerRole(bool bServer) override { m_bServer = bServer; }
  void SetHandshakeDump(bool bDump) override { m_bDump = bDump; }
  void GetConnectionTypeDescription(std::string& sText) override { sText = "TLS 1.0 with AES-256"; }

  bool m_bServer = false;
  bool m_bDump = false;
};

class CFakeSecureLayer : public CPassThroughLayer<ISecureInternetConnection> {
 public:
  CFakeSecureLayer() : CPassThroughLayer<ISecureInternetConnection>(0xCE) {}
  void SetWrappedConnection(IInternetConnection* pConnection,
                            CBufferedConnectionReader* pReader) override {
    m_pInner = pConnection;  // neither is owned: the context keeps both
    m_pReader = pReader;
  }
};

// Makes the fake layers; remembers the last ones made (they stay alive as
// long as the context holds them).
class CFakeSecureFactory : public ISecureLayersFactory {
 public:
  IStdSecureSession* CreateStdSecureSession() override {
    if (!m_bTLS) return nullptr;
    m_pLastTLS = new AutoDeleteThreadObjectImpl<CFakeTLSSession>();
    return m_pLastTLS;
  }
  ISecureInternetConnection* CreateSecureInternetConnection() override {
    if (!m_bOwn) return nullptr;
    m_pLastOwn = new AutoDeleteThreadObjectImpl<CFakeSecureLayer>();
    return m_pLastOwn;
  }
  bool m_bTLS = true;
  bool m_bOwn = true;
  CFakeTLSSession* m_pLastTLS = nullptr;
  CFakeSecureLayer* m_pLastOwn = nullptr;
};

// ---- A hub that records what it is handed ----------------------------------------------------------

// One record handler call.
struct SHandledRecord {
  std::string sHandler;     // the hub operation
  std::string sElement;     // the child's qualified name
  std::string sAttributes;  // its attributes as text
  int iChannel;             // 0 or 1
  std::string sAdditional;  // bytes read with ReadAdditionalData
  const void* pContext;     // the conversation it came from
};

// One packet handed to ProcessContextPacket.
struct SHandledPacket {
  int iType;
  uint32_t dwDeviceID;
  uint32_t dwExchangeID;
  std::string sPayload;
  const void* pContext;
};

class CTestHub : public IMessagingProtocolManagement {
 public:
  CTestHub() : m_pool(16) {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }

  bool IsSecureConnectionAllowed() override { return m_bSecureAllowed; }
  bool IsInsecureConnectionAllowed() override { return m_bInsecureAllowed; }
  bool IsRemoteDeviceBroadcastToServersAllowed() override { return m_bBroadcastToServers; }
  bool IsShuttingDown() override { return m_bShuttingDown; }
  IScheduler* GetSendingScheduler() override { return nullptr; }
  bool GetTLSHandshakeDump() override { return true; }
  ISecureLayersFactory* GetSecureLayersFactory() override { return m_pFactory; }

  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) override {
    if (m_bPoolExhausted) return nullptr;
    SBinaryPacketFields* pPacket = m_pool.GetAvailable();
    if (!pPacket) return nullptr;
    pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_LOCKED;
    pPacket->m_bptPacketType = eTag;
    m_vTags.push_back(eTag);
    return pPacket;
  }
  void ReturnPacket(SBinaryPacketFields* pPacket) override { m_pool.ReturnPacket(pPacket); }
  // The pool as a stream's packet supply; m_iReservedPackets of it are kept
  // for the readers.
  bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets,
                                     SBinaryPacketFields::EBinaryPacketType eType) override {
    if (m_bPoolExhausted || iCount <= 0) return false;
    if (m_pool.GetMultipleAvailable(iCount, iCount, ppPackets) != iCount) return false;
    for (int i = 0; i < iCount; ++i) {
      ppPackets[i]->m_iPoolStatus = SBinaryPacketFields::PPS_LOCKED;
      ppPackets[i]->m_bptPacketType = eType;
    }
    return true;
  }
  int GetBinaryPacketsAvailableCount() override {
    return m_bPoolExhausted ? 0 : m_pool.GetNumAvailablePackets();
  }
  int GetPotentiallyAvailableBinaryPacketsCount() override { return GetBinaryPacketsAvailableCount(); }
  int GetMinimalReservedPacketsNumber() override { return m_iReservedPackets; }
  unsigned int GetStreamWindowSize() override { return m_uiStreamWindow; }
  void ProcessContextPacket(CMessagingConnnectionContext* pContext, SBinaryPacketFields* pPacket,
                            bool& bReturnPacket) override {
    SHandledPacket handled;
    handled.pContext = pContext;
    handled.iType = static_cast<int>(pPacket->m_bptPacketType);
    handled.dwDeviceID = pPacket->m_dwDeviceID;
    handled.dwExchangeID = pPacket->m_dwExchangeID;
    if (pPacket->m_pPayloadPtr && pPacket->m_iPayloadLength > 0)
      handled.sPayload.assign(reinterpret_cast<const char*>(pPacket->m_pPayloadPtr),
                              static_cast<size_t>(pPacket->m_iPayloadLength));
    m_vPackets.push_back(handled);
    if (m_bKeepPackets) {
      bReturnPacket = false;
      m_vKept.push_back(pPacket);
    }
  }

#define VRX_TEST_HANDLER(Name)                                                        \
  void Name(CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) \
      override {                                                                      \
    Record(#Name, pContext, pChannel);                                                \
  }
  VRX_TEST_HANDLER(HandleCaptureDeviceConfigMessage)
  VRX_TEST_HANDLER(HandleCaptureDeviceStatusMessage)
  VRX_TEST_HANDLER(HandleCaptureDeviceRulesMessage)
  VRX_TEST_HANDLER(HandleCaptureDeviceEvent)
  VRX_TEST_HANDLER(HandleMonitorIdentificationMessage)
  VRX_TEST_HANDLER(HandleCaptureDeviceCommandMessage)
  VRX_TEST_HANDLER(HandleMonitorMessage)
  VRX_TEST_HANDLER(HandleMaintenanceMessage)
  VRX_TEST_HANDLER(HandleCaptureDeviceStatusExtensionMessage)
#undef VRX_TEST_HANDLER

  IWebStreamingFront* GetWebFront() override { return m_pWebFront; }
  // A client's opening: the node attributes alone.
  bool BuildNodeAttributesMessage(std::string& sText, CMessagingConnnectionContext*) override {
    SMaintenanceMessage message;
    message.m_eType = MNT_NODE_ATTRIBUTES;
    return PrepareText(message, sText);
  }
  bool BuildMixedConnectionMessages(CStringsVector& vTexts, CMessagingConnnectionContext* p) override {
    std::string sText;
    if (!BuildNodeAttributesMessage(sText, p)) return false;
    vTexts.push_back(sText);
    return true;
  }
  // With m_bPrepareMessages a context's records go out as PrepareText
  // makes them; otherwise a record cannot be sent.
  bool PrepareMessage(IXMLAble& record, std::string& sText, CMemBlockPtr&, const void** ppData,
                      int* piLength) override {
    if (!m_bPrepareMessages || !PrepareText(record, sText)) return false;
    *ppData = sText.data();
    *piLength = static_cast<int>(sText.size());
    return true;
  }
  // The record as one "vrx:Message" text.
  static bool PrepareText(IXMLAble& record, std::string& sText) {
    CEasyXML xml;
    CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
    if (!record.ToXML(xnRoot)) return false;
    return xml.GetXML(sText);
  }
  std::wstring GetProductName() override { return m_wsProductName; }
  long long GetUpTime() override { return m_llUpTime; }
  void EnqueueDeviceIDsForContextMonitors(CMessagingConnnectionContext*) override {
    ++m_iDeviceQueueings;
  }

  bool HandleConnectionTermination(CMessagingConnnectionContext*) override {
    ++m_iTerminations;
    return !m_bShuttingDown;
  }
  EDeviceAccessLevel GetDeviceAccessLevel(CMessagingConnnectionContext*, int iDeviceID) override {
    return iDeviceID == 7 ? DAL_ACTIVE : DAL_FORBIDDEN;
  }
  bool IsDeviceAccessSufficient(CMessagingConnnectionContext* pContext, int iDeviceID,
                                EDeviceAccessLevel eLevel) override {
    return GetDeviceAccessLevel(pContext, iDeviceID) >= eLevel;
  }

  // A datagram as the hub's listener hands it over, read into a packet of
  // the pool.
  SBinaryPacketFields* ReceiveDatagram(const std::string& sDatagram) {
    return vrxstream::ReadDatagramIntoPool(m_pool, sDatagram);
  }
  // Gives back the packets the hub kept; true when the pool is whole again.
  bool ReturnKeptAndCheckPool() {
    for (SBinaryPacketFields* p : m_vKept) m_pool.ReturnPacket(p);
    m_vKept.clear();
    return m_pool.GetNumAvailablePackets() == m_pool.GetNumPackets();
  }
  std::vector<std::string> Elements() const {
    std::vector<std::string> v;
    for (auto& r : m_vRecords) v.push_back(r.sElement);
    return v;
  }

  bool m_bSecureAllowed = true;
  bool m_bInsecureAllowed = true;
  bool m_bBroadcastToServers = false;
  bool m_bShuttingDown = false;
  bool m_bPrepareMessages = false;
  bool m_bPoolExhausted = false;
  int m_iReservedPackets = 1;
  unsigned int m_uiStreamWindow = 8;
  bool m_bKeepPackets = false;
  // Bytes each handler asks of ReadAdditionalData (0: it reads none).
  int m_iAdditionalToRead = 0;
  // Called inside each handler (after recording), e.g. to end the conversation.
  std::function<void(CMessagingConnnectionContext*)> m_fnInHandler;
  ISecureLayersFactory* m_pFactory = nullptr;
  // The web front the HTTP and WebSocket readers hand their requests to
  // (none: they are read and dropped), and what the default page shows.
  IWebStreamingFront* m_pWebFront = nullptr;
  std::wstring m_wsProductName = L"Field Unit";
  long long m_llUpTime = 0;  // microseconds
  int m_iDeviceQueueings = 0;
  int m_iTerminations = 0;
  std::vector<SHandledRecord> m_vRecords;
  std::vector<SHandledPacket> m_vPackets;
  std::vector<SBinaryPacketFields::EBinaryPacketType> m_vTags;
  std::vector<SBinaryPacketFields*> m_vKept;
  CBinaryPacketsPool m_pool;

 private:
  void Record(const char* szHandler, CMessagingConnnectionContext* pContext,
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
    record.iChannel = pChannel == pContext->GetChannel(1) ? 1 : 0;
    if (m_iAdditionalToRead > 0) {
      std::string sData(static_cast<size_t>(m_iAdditionalToRead), '\0');
      int iRead = pContext->ReadAdditionalData(pChannel, &sData[0], m_iAdditionalToRead);
      sData.resize(static_cast<size_t>(std::max(iRead, 0)));
      record.sAdditional = sData;
    }
    m_vRecords.push_back(record);
    if (m_fnInHandler) m_fnInHandler(pContext);
  }
};

// ---- Building protocol bytes -----------------------------------------------------------------------

// One "vrx:Message" holding the given children.
inline std::string Message(const std::string& sChildren) {
  return "<vrx:Message xmlns:vrx=\"" + Narrow(mu::g_wszSystemNamespaceURI) + "\">" + sChildren +
         "</vrx:Message>";
}

// A binary chunk around the body.
inline std::string Chunk(const std::string& sBody) {
  std::string s("\x01\x2A\x53\xE8", 4);
  uint32_t uiLength = static_cast<uint32_t>(sBody.size());
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((uiLength >> (8 * i)) & 0xFF));
  return s + sBody;
}

// A chunk header announcing a body of that length (no body).
inline std::string ChunkHeader(uint32_t uiLength) {
  std::string s("\x01\x2A\x53\xE8", 4);
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((uiLength >> (8 * i)) & 0xFF));
  return s;
}

// ---- A context over a scripted connection ----------------------------------------------------------

// An accepted TCP context over a scripted connection, with a test hub and a
// recording logger; the fixture holds one reference.
struct SContextRig {
  CTestHub hub;
  CRecordingXMLLogger logger;
  CFakeConnection* pConnection;
  CMessagingConnnectionContext* pContext;

  explicit SContextRig(bool bAccepted = true, EConnectionFormat eFormat = CF_UNKNOWN) {
    pConnection = NewScriptedConnection();
    pConnection->AddRef();
    pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    pContext->AddRef();
    pContext->SetTCPContextParameters(&hub, pConnection, bAccepted, "peer.example", "10.1.2.3",
                                      40001, false, &logger, nullptr, eFormat, false);
  }
  ~SContextRig() {
    pContext->Release();
    pConnection->Release();
  }
  SContextRig(const SContextRig&) = delete;
  SContextRig& operator=(const SContextRig&) = delete;

  // Feeds bytes and runs one conversation step under the conversation mutex.
  bool Step(const std::string& sBytes) {
    pConnection->Feed(sBytes);
    CMutexProtection lock(pContext->GetConversationMutex());
    return pContext->Conversation();
  }
};

}  // namespace vrxtest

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
CFakeConnection* NewScriptedConnection();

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
  CFakeTLSSession();
  ~CFakeTLSSession() override;
  void SetInternalConnection(IInternetConnection* pConnection,
                             CBufferedConnectionReader* pReader) override;
  IInternetConnection* GetInternalConnection() override;
  void SetServerRole(bool bServer) override;
  void SetHandshakeDump(bool bDump) override;
  void GetConnectionTypeDescription(std::string& sText) override;

  bool m_bServer = false;
  bool m_bDump = false;
};

class CFakeSecureLayer : public CPassThroughLayer<ISecureInternetConnection> {
 public:
  CFakeSecureLayer();
  void SetWrappedConnection(IInternetConnection* pConnection,
                            CBufferedConnectionReader* pReader) override;
};

// Makes the fake layers; remembers the last ones made (they stay alive as
// long as the context holds them).
class CFakeSecureFactory : public ISecureLayersFactory {
 public:
  IStdSecureSession* CreateStdSecureSession() override;
  ISecureInternetConnection* CreateSecureInternetConnection() override;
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
  CTestHub();
  int AddRef() override;
  int Release() override;

  bool IsSecureConnectionAllowed() override;
  bool IsInsecureConnectionAllowed() override;
  bool IsRemoteDeviceBroadcastToServersAllowed() override;
  bool IsShuttingDown() override;
  IScheduler* GetSendingScheduler() override;
  bool GetTLSHandshakeDump() override;
  ISecureLayersFactory* GetSecureLayersFactory() override;

  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) override;
  void ReturnPacket(SBinaryPacketFields* pPacket) override;
  // The pool as a stream's packet supply; m_iReservedPackets of it are kept
  // for the readers.
  bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets,
                                     SBinaryPacketFields::EBinaryPacketType eType) override;
  int GetBinaryPacketsAvailableCount() override;
  int GetPotentiallyAvailableBinaryPacketsCount() override;
  int GetMinimalReservedPacketsNumber() override;
  unsigned int GetStreamWindowSize() override;
  void ProcessContextPacket(CMessagingConnnectionContext* pContext, SBinaryPacketFields* pPacket,
                            bool& bReturnPacket) override;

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
  bool BuildNodeAttributesMessage(std::string& sText, CMessagingConnnectionContext*) override;
  bool BuildMixedConnectionMessages(CStringsVector& vTexts, CMessagingConnnectionContext* p) override;
  // With m_bPrepareMessages a context's records go out as PrepareText
  // makes them; otherwise a record cannot be sent.
  bool PrepareMessage(IXMLAble& record, std::string& sText, CMemBlockPtr&, const void** ppData,
                      int* piLength) override;
  // The record as one "vrx:Message" text.
  static bool PrepareText(IXMLAble& record, std::string& sText);
  std::wstring GetProductName() override;
  long long GetUpTime() override;
  void EnqueueDeviceIDsForContextMonitors(CMessagingConnnectionContext*) override;

  bool HandleConnectionTermination(CMessagingConnnectionContext*) override;
  EDeviceAccessLevel GetDeviceAccessLevel(CMessagingConnnectionContext*, int iDeviceID) override;
  bool IsDeviceAccessSufficient(CMessagingConnnectionContext* pContext, int iDeviceID,
                                EDeviceAccessLevel eLevel) override;

  // A datagram as the hub's listener hands it over, read into a packet of
  // the pool.
  SBinaryPacketFields* ReceiveDatagram(const std::string& sDatagram);
  // Gives back the packets the hub kept; true when the pool is whole again.
  bool ReturnKeptAndCheckPool();
  std::vector<std::string> Elements() const;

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
              SConnectionChannelContext* pChannel);
};

// ---- Building protocol bytes -----------------------------------------------------------------------

// One "vrx:Message" holding the given children.
std::string Message(const std::string& sChildren);

// A binary chunk around the body.
std::string Chunk(const std::string& sBody);

// A chunk header announcing a body of that length (no body).
std::string ChunkHeader(uint32_t uiLength);

// ---- A context over a scripted connection ----------------------------------------------------------

// An accepted TCP context over a scripted connection, with a test hub and a
// recording logger; the fixture holds one reference.
struct SContextRig {
  CTestHub hub;
  CRecordingXMLLogger logger;
  CFakeConnection* pConnection;
  CMessagingConnnectionContext* pContext;

  explicit SContextRig(bool bAccepted = true, EConnectionFormat eFormat = CF_UNKNOWN);
  ~SContextRig();
  SContextRig(const SContextRig&) = delete;
  SContextRig& operator=(const SContextRig&) = delete;

  // Feeds bytes and runs one conversation step under the conversation mutex.
  bool Step(const std::string& sBytes);
};

}  // namespace vrxtest

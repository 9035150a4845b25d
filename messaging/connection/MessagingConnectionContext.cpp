// CMessagingConnnectionContext: construction, the four kinds of set-up,
// addresses and peer description, queries, conversation reset and the
// teardown order (see MessagingConnectionContext.h).
#include "messaging/connection/MessagingConnectionContext.h"

#include <cstring>

#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "transport/NetworkInterfaces.h"

// Keeps the state of one messaging conversation with a peer, whether it runs over TCP, UDP, a push
// service or an external writer. One of the four set-up methods stores the peer's details and send
// mode, then calls ResetConversation, which puts flags, counters, queues and device sets back to
// their start. While the context lives, the getters hand out its connection, stream, sender and
// channel under small separate mutexes, with a scope that holds a reference for the caller.
// Disconnect ends the conversation once: it takes shared pointers out under their mutex, closes
// them outside it, tells the hub, and ends in ReleaseResources. The destructor repeats the needed
// releases for a context that never went through Disconnect.
const unsigned char CMessagingConnnectionContext::s_vuchCompressedBinHeader[4] = {0x01, 0x2A, 0x53,
                                                                                 0xE8};

namespace {

// Building or assigning a std::string from a null pointer is undefined, so C strings handed in
// from outside go through here and null becomes the empty text.
const char* ContextTextOrEmpty(const char* sz) { return sz ? sz : ""; }

}  // namespace

// ---- Small records ---------------------------------------------------------------------------

void CContextChunkReading::Reset() {
  // Both channels are emptied together with the shared fill count and read state, so that no
  // half-read message of the last conversation is continued with bytes of the next.
  m_aChannels[0].Reset();
  m_aChannels[1].Reset();
  m_iChunkFillCount = 0;
  m_uiMessageSize = 0;
  m_eReadState = RS_UNDEFINED;
}

void SConnectionChannelContext::Reset() {
  m_uiReadPosition = 0;
  m_uiDataSize = 0;
  m_sXMLMessage.clear();
  m_xnCurrentChild.Invalidate();
  // The entries themselves are emptied too, not just the index and count below, so an old text or
  // acknowledge number cannot be met again in a reused slot.
  for (SReceivedMessage& entry : m_aReceived) {
    entry.m_dwAckNumber = 0;
    entry.m_sText.clear();
  }
  m_iReceivedIndex = 0;
  m_iReceivedCount = 0;
}

// ---- Construction and destruction ----------------------------------------------------------

CMessagingConnnectionContext::CMessagingConnnectionContext()
    : m_pProvider(nullptr),
      m_pCurrentConnection(nullptr),
      m_pPreviousReader(nullptr),
      m_pLogger(nullptr),
      m_pReader(nullptr),
      m_eTransportProtocol(TLP_ANY),
      m_pLocalMonitorIdentification(nullptr),
      m_pSendingScheduler(nullptr),
      m_pExternalWriter(nullptr),
      m_dwBufferingFlags(0),
      m_dwGuestMonitorID(0),
      m_iRemoteTCPPort(0),
      m_iLocalTCPPort(0),
      m_iLocalUDPPort(0),
      m_iRemoteUDPPort(0),
      m_bAccepted(false),
      m_bInUse(true),
      m_bLive(true),
      m_bClosing(false),
      m_bWaitForContinuation(false),
      m_bRemoteDeviceBroadcastBarred(false),
      m_bPeerCanUpgradeSoftware(false),
      m_bPeerUsesLocalAddresses(false),
      m_bPeerSplitsMessagePackets(false),
      m_bReliableEndingLogged(false),
      m_bPacketEndingLogged(false),
      m_ePeerApplicationType(VAT_UNDEFINED),
      m_ePeerPlatform(HSP_UNDEFINED),
      m_eInterfaceType(NIT_Unknown),
      m_iPeerVersionNumber(0),
      m_cfConnectionFormat(CF_UNKNOWN),
      m_eSendMode(SM_NONE) {}

// Also runs for a context that was never disconnected, so it cannot rely on ReleaseResources.
// After Disconnect most of these pointers are already null, and deleting or resetting null does
// nothing.
CMessagingConnnectionContext::~CMessagingConnnectionContext() {
  FUNC_STATE_ENTRY("MCC::~");
  // The web extensions hear of the end of their data.
  m_Http.m_DataMap.FreeAllData();
  m_pConnectionProbe.Reset();
  {
    CMutexProtection lock(m_Sessions.m_mtxPacketsSender);
    if (m_Sessions.m_pPacketsSender) m_Sessions.m_pPacketsSender->Disconnect();
    m_Sessions.m_pPacketsSender.Reset();
  }
  delete m_pLocalMonitorIdentification;
  m_pLocalMonitorIdentification = nullptr;
  // The reader may own the current connection (or a secure layer over it).
  CBufferedConnectionReader* pReader = m_pReader;
  // The members are cleared before the delete, so code reached while the reader closes its
  // connection finds null and not a pointer to an object being destroyed.
  m_pReader = nullptr;
  m_pCurrentConnection = nullptr;
  delete pReader;
  m_pHub.Reset();
  {
    CMutexProtection lock(m_mtxConnection);
    m_pStdSecureSession.Reset();
    m_pSecureConnection.Reset();
  }
  // The own secure layer read through it: it goes after the layer.
  delete m_pPreviousReader;
  m_pPreviousReader = nullptr;
  DropMonitorChannel();
  CHostAddressResolution* pResolution;
  {
    // Detach moves the reference out of the member without releasing it. That is why Release is
    // called by hand below, after Disconnect and outside the mutex, as in ReleaseResources.
    CMutexProtection lock(m_Sessions.m_mtxResolution);
    pResolution = m_Sessions.m_pHostAddressResolution.Detach();
  }
  if (pResolution) {
    pResolution->Disconnect();
    pResolution->Release();
  }
}

// ---- Set-up ------------------------------------------------------------------------------------

void CMessagingConnnectionContext::SetHub(IMessagingProtocolManagement* pHub) { m_pHub = pHub; }

// The caller must hold m_mtxConnection. The new reader owns pConnection from here on, and the old
// one is deleted last, which closes its connection unless ownership was taken from it first.
void CMessagingConnnectionContext::ReplaceReader_Unprotected(IInternetConnection* pConnection) {
  m_mtxConnection.AssertHeld();
  CBufferedConnectionReader* pOld = m_pReader;
  // A reader over the very connection that stays current must not close it.
  if (pOld && pOld->GetConnection() == pConnection) pOld->SetOwnsConnection(false);
  m_pReader = new CBufferedConnectionReader(pConnection, READER_BUFFER_SIZE);
  m_pReader->SetOwnsConnection(true);
  m_pCurrentConnection = pConnection;
  delete pOld;
}

// Prepares the context for a TCP connection, fresh or redirected. The steps run in three stages:
// plain fields, then the reader and an optional secure layer, then ResetConversation, which reads
// m_bAccepted and resets whatever reader is current by then.
void CMessagingConnnectionContext::SetTCPContextParameters(
    IMessagingProtocolManagement* pHub, IInternetConnection* pConnection, bool bAccepted,
    const char* szRemoteName, const char* szRemoteNumeric, int iRemotePort,
    bool bWaitForContinuation, IXMLLogger* pLogger, INetworkConnectionsProvider* pProvider,
    EConnectionFormat eFormat, bool bSecure) {
  FUNC_STATE_ENTRY("MCC::STCPCP");
  FUNC_STATE_PARAM(bAccepted);
  SetHub(pHub);
  // With no protocol settled the mode stays open as SM_TCP_UNKNOWN. A context already marked as
  // TLP_UDP matches neither branch and keeps the send mode it had.
  if (m_eTransportProtocol == TLP_ANY)
    m_eSendMode = SM_TCP_UNKNOWN;
  else if (m_eTransportProtocol == TLP_TCP)
    m_eSendMode = SM_TCP;
  m_bAccepted = bAccepted;
  m_sRemoteTCPName = ContextTextOrEmpty(szRemoteName);
  m_sRemoteTCPNumeric = ContextTextOrEmpty(szRemoteNumeric);
  // A local address set earlier is lost here, so SetLocalAddress or SetLocalTCPContextParameters
  // has to be called after this method, not before it.
  m_sLocalAddress.clear();
  m_pLogger = pLogger;
  m_iRemoteTCPPort = iRemotePort;
  m_bWaitForContinuation = bWaitForContinuation;
  SetProvider(pProvider);
  // The format is taken from the caller just for outgoing connections. An accepted one begins as
  // CF_UNKNOWN whatever eFormat says, and IsVRXMessagingFormat counts that as a VRX format for the
  // time being.
  m_cfConnectionFormat = bAccepted ? CF_UNKNOWN : eFormat;
  m_pSendingScheduler = pHub ? pHub->GetSendingScheduler() : nullptr;
  bool bSecureLayerKept;
  {
    CMutexProtection lock(m_mtxConnection);
    // True when the context's own secure layer is the current connection. That layer already has
    // its reader, and wrapping the plain connection again would push the layer out of the path.
    bSecureLayerKept = m_pSecureConnection && m_pCurrentConnection == m_pSecureConnection.Get();
  }
  // Three cases: without bSecure the reader is always replaced; with bSecure and the own layer in
  // place nothing is touched; with bSecure and no such layer the reader is replaced and a standard
  // secure session is started over it.
  if (!bSecure || !bSecureLayerKept) {
    {
      CMutexProtection lock(m_mtxConnection);
      ReplaceReader_Unprotected(pConnection);
    }
    if (bSecure && !SetStdSecureConnection()) {
      // Nothing may go out in the clear to a server configured as secure.
      LogStatusMessageWithMinimalConnectionParameters(L"Secure connection not available");
      if (pConnection) pConnection->Disconnect();
    }
  }
  ResetConversation();
}

// Prepares the context for a UDP peer. There is no connection or reader to build, so it clears the
// TCP names and port, renews the datagram window and records the peer's address for the
// application address list.
void CMessagingConnnectionContext::SetUDPContextParameters(
    IMessagingProtocolManagement* pHub, bool bAccepted, const char* szRemoteName,
    const char* szRemoteNumeric, int iRemotePort, IXMLLogger* pLogger,
    INetworkConnectionsProvider* pProvider, EConnectionFormat eFormat) {
  FUNC_STATE_ENTRY("MCC::SUDPCP");
  SetHub(pHub);
  m_eSendMode = SM_UDP;
  m_eTransportProtocol = TLP_UDP;
  m_bAccepted = bAccepted;
  m_sRemoteUDPName = ContextTextOrEmpty(szRemoteName);
  m_sRemoteUDPNumeric = ContextTextOrEmpty(szRemoteNumeric);
  m_sRemoteTCPName.clear();
  m_sRemoteTCPNumeric.clear();
  m_sLocalAddress.clear();
  m_bWaitForContinuation = false;
  m_pLogger = pLogger;
  m_iRemoteTCPPort = 0;
  SetProvider(pProvider);
  m_cfConnectionFormat = eFormat;
  {
    // The window belongs to the message queue and is replaced under the queue mutex. The block
    // ends before ResetConversation, which takes the same mutex to clear the window and reset the
    // numbers.
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    m_Queue.ReplaceWindow_Unprotected();
  }
  m_pSendingScheduler = pHub ? pHub->GetSendingScheduler() : nullptr;
  m_setAppAddresses.clear();
  // Both the numeric address and a port are needed for a usable entry. With the numeric text
  // missing or port 0 the set stays empty, even if a remote name was given.
  if (!m_sRemoteUDPNumeric.empty() && iRemotePort != 0) {
    std::wstring wsAddress;
    mu::ConvertString(m_sRemoteUDPNumeric.data(), static_cast<int>(m_sRemoteUDPNumeric.size()),
                      wsAddress);
    m_setAppAddresses.insert(std::make_pair(wsAddress, iRemotePort));
  }
  ResetConversation();
  m_iRemoteUDPPort = iRemotePort;
}

// Prepares the context for a push target known by two identifiers and no address. IsFCMContext
// later finds it again by the same pair, with null and empty treated as equal on both sides.
void CMessagingConnnectionContext::SetFCMContextParameters(IMessagingProtocolManagement* pHub,
                                                           IXMLLogger* pLogger, const char* szID1,
                                                           const char* szID2) {
  FUNC_STATE_ENTRY("MCC::SFCMCP");
  SetHub(pHub);
  m_pLogger = pLogger;
  m_sPushID1 = ContextTextOrEmpty(szID1);
  m_sPushID2 = ContextTextOrEmpty(szID2);
  m_bAccepted = false;
  m_eTransportProtocol = TLP_ANY;
  m_cfConnectionFormat = CF_FCM;
  m_eSendMode = SM_EXTERNAL;
  // The setter makes its own copy, so this local object may end with the method. The context then
  // has an empty identification, which differs from having none at all.
  CMonitorIdentification empty;
  SetLocalMonitorIdentification(&empty);
  m_pSendingScheduler = pHub ? pHub->GetSendingScheduler() : nullptr;
  ResetConversation();
}

// Prepares the context for messages carried by a writer from outside. The writer's pointer also
// serves as the key by which IsExternalMessagingContext recognizes the context. It counts as
// accepted, which ResetConversation passes on when it resets the message numbers.
void CMessagingConnnectionContext::SetExternalMessagingContextParameters(
    IMessagingProtocolManagement* pHub, IXMLLogger* pLogger, IBinaryMessageWriter* pWriter) {
  FUNC_STATE_ENTRY("MCC::SEMCP");
  SetHub(pHub);
  m_bAccepted = true;
  m_pLogger = pLogger;
  m_pExternalWriter = pWriter;
  m_cfConnectionFormat = CF_EXTERNAL_MESSAGING;
  m_eSendMode = SM_EXTERNAL;
  m_pSendingScheduler = pHub ? pHub->GetSendingScheduler() : nullptr;
  ResetConversation();
}

// ---- Addresses and peer description -------------------------------------------------------

void CMessagingConnnectionContext::SetProvider(INetworkConnectionsProvider* pProvider) {
  m_pProvider = pProvider;
  if (!pProvider) return;
  m_dwBufferingFlags = static_cast<uint32_t>(pProvider->GetExternalBufferingRequirements());
  // The provider's general type fills in just an unknown one, so a more exact type found by
  // SetInterfaceName survives a later set-up call.
  if (m_eInterfaceType == NIT_Unknown) m_eInterfaceType = pProvider->GetInterfaceType();
}

// The name is kept even if no type can be found for it. The type lookup needs m_pProvider, so a
// provider should be set first; without one, or with a name that gives a negative index, the
// interface type stays unchanged.
void CMessagingConnnectionContext::SetInterfaceName(const wchar_t* wszName) {
  FUNC_STATE_ENTRY("MCC::SIN");
  if (!wszName) {
    m_wsInterfaceName.clear();
    return;
  }
  m_wsInterfaceName = wszName;
  if (!m_pProvider) return;
  const int iIndex = mu::GetNetworkInterfaceIndexByName(m_pProvider, wszName);
  if (iIndex < 0) return;
  // Only the transport's interface list knows the types of its entries.
  CNetworkInterfacesVector* pList =
      dynamic_cast<CNetworkInterfacesVector*>(m_pProvider->GetNetworkInterfaces());
  if (pList) m_eInterfaceType = pList->GetType(iIndex);
}

// Null clears the address here, while the two methods below take null as leave it alone and change
// the port.
void CMessagingConnnectionContext::SetLocalAddress(const char* szAddress) {
  m_sLocalAddress = ContextTextOrEmpty(szAddress);
}

void CMessagingConnnectionContext::SetLocalTCPContextParameters(const char* szAddress, int iPort) {
  if (szAddress) m_sLocalAddress = szAddress;
  m_iLocalTCPPort = iPort;
}

void CMessagingConnnectionContext::SetLocalUDPContextParameters(const char* szAddress, int iPort) {
  if (szAddress) m_sLocalAddress = szAddress;
  m_iLocalUDPPort = iPort;
}

// The numeric forms are cleared because they belonged to the former name. Ports are not touched.
// Until a numeric form is set again, SetUDPTarget with bOnlyIfSameAsReliable refuses any non-empty
// address.
void CMessagingConnnectionContext::SetRemoteAddress(const char* szAddress) {
  m_sRemoteTCPName = ContextTextOrEmpty(szAddress);
  m_sRemoteUDPName = m_sRemoteTCPName;
  m_sRemoteTCPNumeric.clear();
  m_sRemoteUDPNumeric.clear();
}

// Points the packet side at a new address and port. If the address must match the reliable one, it
// is compared as text with the numeric TCP form, and a mismatch returns false with nothing
// changed. Port 0 also returns false, but by then address and port have been stored.
bool CMessagingConnnectionContext::SetUDPTarget(const char* szAddress, int iPort,
                                                bool bOnlyIfSameAsReliable) {
  const std::string sAddress = ContextTextOrEmpty(szAddress);
  if (bOnlyIfSameAsReliable && sAddress != m_sRemoteTCPNumeric) return false;
  m_sRemoteUDPName = sAddress;
  m_sRemoteUDPNumeric = sAddress;
  m_iRemoteUDPPort = iPort;
  return iPort != 0;
}

void CMessagingConnnectionContext::SetSimilarReliableAndPacketAddresses() {
  m_sRemoteUDPName = m_sRemoteTCPName;
  m_sRemoteUDPNumeric = m_sRemoteTCPNumeric;
}

// Adds to the addresses already known; only SetUDPContextParameters empties the set. A null
// address is entered as empty text.
void CMessagingConnnectionContext::MergeRemoteAppAddress(const wchar_t* wszAddress, int iPort) {
  m_setAppAddresses.insert(std::make_pair(std::wstring(wszAddress ? wszAddress : L""), iPort));
}

void CMessagingConnnectionContext::SetRemoteSoftwareParams(EVRXApplicationType eApplicationType,
                                                           EHWSWPlatformType ePlatform,
                                                           int iVersionNumber,
                                                           bool bCanUpgradeSoftware,
                                                           bool bUsesLocalAddresses,
                                                           bool bSplitMessagePackets) {
  m_ePeerApplicationType = eApplicationType;
  m_ePeerPlatform = ePlatform;
  m_iPeerVersionNumber = iVersionNumber;
  m_bPeerCanUpgradeSoftware = bCanUpgradeSoftware;
  m_bPeerUsesLocalAddresses = bUsesLocalAddresses;
  m_bPeerSplitsMessagePackets = bSplitMessagePackets;
}

void CMessagingConnnectionContext::SetRemoteApplicationName(const std::wstring& wsName,
                                                            const std::wstring& wsVersion) {
  m_wsPeerApplicationName = wsName;
  m_wsPeerVersion = wsVersion;
}

// Either kind of layer counts: the context's own secure connection or a standard secure session.
// Both pointers are read under the mutex as they can be replaced or reset while the context is in
// use.
bool CMessagingConnnectionContext::IsSecureConnection() const {
  CMutexProtection lock(m_mtxConnection);
  return m_pSecureConnection || m_pStdSecureSession;
}

// Notes a protocol seen in use. Starting from TLP_ANY, a call with TLP_TCP gives TLP_TCP, and a
// following call with TLP_UDP gives TLP_ANY again. TLP_ANY as the argument changes nothing.
void CMessagingConnnectionContext::SetTransportProtocol(ETransportLayerProtocol eProtocol) {
  // Stands before the early return on purpose of effect: TLP_TCP turns SM_TCP_UNKNOWN into SM_TCP
  // even when the protocol itself is already TLP_TCP.
  if (eProtocol == TLP_TCP) m_eSendMode = SM_TCP;
  if (eProtocol == TLP_ANY || eProtocol == m_eTransportProtocol) return;
  // A second, different protocol means both are in use.
  m_eTransportProtocol = m_eTransportProtocol == TLP_ANY ? eProtocol : TLP_ANY;
}

void CMessagingConnnectionContext::SetDisconnectionTime(int iSeconds, bool bAccepted) {
  m_KeepAlive.m_MaintenanceTimes.Set(iSeconds, bAccepted);
}

// Null or empty text is ignored, so a title once set can be replaced but not cleared through here.
void CMessagingConnnectionContext::SetTitle(const wchar_t* wszTitle) {
  if (wszTitle && *wszTitle) m_wsTitle = wszTitle;
}

void CMessagingConnnectionContext::SetConnectionProbe(IConnectionProbe* pProbe) {
  m_pConnectionProbe = pProbe;
}

void CMessagingConnnectionContext::SetReliableSendingBuffer(CSafeStreamBuffer* pBuffer) {
  CMutexProtection lock(m_Send.m_mtxSendState);
  m_Send.m_pReliableSendingBuffer = pBuffer;
}

void CMessagingConnnectionContext::SetMonitorChannel(IMonitorChannel* pChannel) {
  CStickyPtr<IMonitorChannel> pNew(pChannel);
  {
    CMutexProtection lock(m_mtxMonitorChannel);
    pNew.Swap(m_pMonitorChannel);
  }
  // The one replaced goes here, outside the mutex.
}

// Stores a private copy, and the caller keeps its own object. Null removes the identification.
void CMessagingConnnectionContext::SetLocalMonitorIdentification(
    const CMonitorIdentification* pIdentification) {
  // The old object is deleted only after the copy is made, so passing the context's own current
  // identification is allowed.
  CMonitorIdentification* pOld = m_pLocalMonitorIdentification;
  m_pLocalMonitorIdentification =
      pIdentification ? new CMonitorIdentification(*pIdentification) : nullptr;
  delete pOld;
}

void CMessagingConnnectionContext::SetMediaRecordingStatus(const SMediaRecorderStatus& status) {
  m_MediaRecordingStatus.m_vRecordings = status.m_vRecordings;
}

// ---- Queries -------------------------------------------------------------------------------------

bool CMessagingConnnectionContext::HasPacketStream() const {
  CMutexProtection lock(m_mtxConnection);
  return static_cast<bool>(m_pPacketStream);
}

// The reference is taken into the scope while the mutex is held. Without that, Disconnect could
// release the stream between the return and its first use. The pointer is good as long as the
// caller's scope lives; the three getters below work the same way.
CBiPacketStream* CMessagingConnnectionContext::GetPacketStream(CStickyScope& scope) {
  CMutexProtection lock(m_mtxConnection);
  scope.Assign(m_pPacketStream.Get());
  return m_pPacketStream.Get();
}

IInternetConnection* CMessagingConnnectionContext::GetConnection(CStickyScope& scope) {
  CMutexProtection lock(m_mtxConnection);
  scope.Assign(m_pCurrentConnection);
  return m_pCurrentConnection;
}

IPacketsSender* CMessagingConnnectionContext::GetPacketsSender(CStickyScope& scope) {
  CMutexProtection lock(m_Sessions.m_mtxPacketsSender);
  scope.Assign(m_Sessions.m_pPacketsSender.Get());
  return m_Sessions.m_pPacketsSender.Get();
}

IMonitorChannel* CMessagingConnnectionContext::GetMonitorChannel(CStickyScope& scope) {
  CMutexProtection lock(m_mtxMonitorChannel);
  scope.Assign(m_pMonitorChannel.Get());
  return m_pMonitorChannel.Get();
}

// A null channel yields an empty node here, while GetXMLMessageText falls back to the first
// channel.
CEasyXMLNode CMessagingConnnectionContext::GetMessageChildNode(SConnectionChannelContext* pChannel) {
  return pChannel ? pChannel->m_xnCurrentChild : CEasyXMLNode();
}

// Returns a reference into the channel, not a copy: resetting the channel empties the text under
// it.
const std::string& CMessagingConnnectionContext::GetXMLMessageText(
    SConnectionChannelContext* pChannel) {
  return (pChannel ? pChannel : &m_Reading.m_aChannels[0])->m_sXMLMessage;
}

// Returns 0 when there is no connection, so a caller cannot tell a full queue from a closed
// connection by this value alone.
int CMessagingConnnectionContext::GetReliableOutputQueueAvailableLength() {
  CMutexProtection lock(m_mtxConnection);
  return m_pCurrentConnection ? m_pCurrentConnection->GetAvailableWriteQueueLength() : 0;
}

// Names are tried before numeric forms, and TCP before UDP within each pair. For example, with
// just a UDP name and a TCP numeric address known, the UDP name is returned. If all four are
// empty, sAddress keeps its former content.
bool CMessagingConnnectionContext::GetAnyRemoteAddress(std::string& sAddress) const {
  for (const std::string* pText :
       {&m_sRemoteTCPName, &m_sRemoteUDPName, &m_sRemoteTCPNumeric, &m_sRemoteUDPNumeric}) {
    if (!pText->empty()) {
      sAddress = *pText;
      return true;
    }
  }
  return false;
}

// The own secure layer is tested first, so it is the one named if both kinds are present. The
// session's description arrives as narrow text and is converted for display.
void CMessagingConnnectionContext::GetConnectionSecurity(std::wstring& wsText) {
  FUNC_STATE_ENTRY("MCC::GCS");
  CMutexProtection lock(m_mtxConnection);
  if (m_pSecureConnection) {
    wsText = L"Random XOR";
  } else if (m_pStdSecureSession) {
    std::string sDescription;
    m_pStdSecureSession->GetConnectionTypeDescription(sDescription);
    mu::ConvertString(sDescription.data(), static_cast<int>(sDescription.size()), wsText);
  } else {
    wsText = L"None";
  }
}

// CF_UNKNOWN is included so that an accepted connection, whose format is not yet known, is handled
// as VRX messaging at first.
bool CMessagingConnnectionContext::IsVRXMessagingFormat() const {
  return m_cfConnectionFormat == CF_UNKNOWN || m_cfConnectionFormat == CF_VRX_XML ||
         m_cfConnectionFormat == CF_VRX_BIN;
}

bool CMessagingConnnectionContext::IsFCMContext(const char* szID1, const char* szID2) const {
  return m_cfConnectionFormat == CF_FCM && m_sPushID1 == ContextTextOrEmpty(szID1) &&
         m_sPushID2 == ContextTextOrEmpty(szID2);
}

bool CMessagingConnnectionContext::IsExternalMessagingContext(IBinaryMessageWriter* pWriter) const {
  return m_cfConnectionFormat == CF_EXTERNAL_MESSAGING && m_pExternalWriter == pWriter;
}

bool CMessagingConnnectionContext::IsLocalIPAddress(const char* szAddress) const {
  return m_sLocalAddress == ContextTextOrEmpty(szAddress);
}

// For an accepted peer the bar is a flag of this context; for a server this side has connected to,
// the hub decides. After ReleaseResources has dropped the hub the answer is no.
bool CMessagingConnnectionContext::IsRemoteDeviceBroadcastAllowed() {
  if (!m_pHub) return false;
  if (m_bAccepted) return !m_bRemoteDeviceBroadcastBarred;
  return m_pHub->IsRemoteDeviceBroadcastToServersAllowed();
}

bool CMessagingConnnectionContext::HasRemoteIdentification() {
  CStickyScope scope;
  IMonitorChannel* pChannel = GetMonitorChannel(scope);
  return pChannel && pChannel->GetRemoteIdentificationsCount() > 0;
}

EDeviceAccessLevel CMessagingConnnectionContext::GetDeviceAccessLevel(int iDeviceID) {
  return m_pHub ? m_pHub->GetDeviceAccessLevel(this, iDeviceID) : DAL_UNDEFINED;
}

bool CMessagingConnnectionContext::IsDeviceAccessSufficient(int iDeviceID, EDeviceAccessLevel eLevel) {
  return m_pHub && m_pHub->IsDeviceAccessSufficient(this, iDeviceID, eLevel);
}

// When an automatic connection is attached, it chooses the context to use; otherwise this context
// stands for itself. The scope receives a reference in the second case too, so callers can treat
// both results alike.
CMessagingConnnectionContext* CMessagingConnnectionContext::GetPreferredConnectionContext(
    CStickyScope& scope) {
  IHasPreferredConnectionContext* pOwner = m_pAutomaticConnection.load(std::memory_order_acquire);
  if (pOwner) return pOwner->GetPreferredConnectionContext(this, scope);
  scope.Assign(static_cast<ILink*>(this));
  return this;
}

// Tells whether this context is the one for a given route. Interface name and local address are
// filters that null or empty text switches off, but the remote address is required and must equal
// one of the four stored forms.
bool CMessagingConnnectionContext::VerifyContext(INetworkConnectionsProvider* pProvider,
                                                 const wchar_t* wszInterfaceName,
                                                 const char* szLocalAddress,
                                                 const char* szRemoteAddress, int iTCPPort,
                                                 int iUDPPort) {
  FUNC_STATE_ENTRY("MCC::VC");
  if (!IsInUse() || !szRemoteAddress || !*szRemoteAddress) return false;
  if (pProvider != m_pProvider) return false;
  if (wszInterfaceName && *wszInterfaceName && m_wsInterfaceName != wszInterfaceName) return false;
  if (szLocalAddress && *szLocalAddress && m_sLocalAddress != szLocalAddress) return false;
  const std::string sRemote = szRemoteAddress;
  if (sRemote != m_sRemoteTCPName && sRemote != m_sRemoteTCPNumeric &&
      sRemote != m_sRemoteUDPName && sRemote != m_sRemoteUDPNumeric)
    return false;
  // One matching port is enough, and 0 never matches. With remote UDP port 5000 and TCP port 0
  // stored, a query with TCP 80 and UDP 5000 succeeds, while TCP 0 and UDP 0 fails.
  return (iUDPPort != 0 && iUDPPort == m_iRemoteUDPPort) ||
         (iTCPPort != 0 && iTCPPort == m_iRemoteTCPPort);
}

// A callback may come from a connection lying below a secure layer, which is no longer the current
// one. So the connection under the own layer, reached through the previous reader, and the inner
// one of the standard session count as well.
bool CMessagingConnnectionContext::IsOwnConnection(IConnection* pConnection) {
  FUNC_STATE_ENTRY("MCC::IOC");
  if (!pConnection) return false;
  CMutexProtection lock(m_mtxConnection);
  if (pConnection == m_pCurrentConnection) return true;
  if (m_pSecureConnection && m_pPreviousReader && m_pPreviousReader->GetConnection() == pConnection)
    return true;
  return m_pStdSecureSession && m_pStdSecureSession->GetInternalConnection() == pConnection;
}

// The device leaves both sets, since it is neither owed data nor served any more. Each change to
// these sets is followed by NoteDevicesOwed_Unprotected under the same mutex, so that what it
// notes keeps in step with them.
void CMessagingConnnectionContext::HandleDeviceDisconnection(int iDeviceID) {
  CMutexProtection lock(m_Send.m_mtxDevices);
  m_Send.m_setDevicesToSend.erase(iDeviceID);
  m_Send.m_setDevicesSent.erase(iDeviceID);
  m_Send.NoteDevicesOwed_Unprotected();
}

// Returns a copy made under the mutex, so the caller can walk it while other threads mark devices
// as sent.
std::set<int> CMessagingConnnectionContext::GetDevicesToSend() {
  CMutexProtection lock(m_Send.m_mtxDevices);
  return m_Send.m_setDevicesToSend;
}

std::set<int> CMessagingConnnectionContext::GetDevicesSent() {
  CMutexProtection lock(m_Send.m_mtxDevices);
  return m_Send.m_setDevicesSent;
}

void CMessagingConnnectionContext::MarkDeviceSent(int iDeviceID) {
  CMutexProtection lock(m_Send.m_mtxDevices);
  m_Send.m_setDevicesToSend.erase(iDeviceID);
  m_Send.m_setDevicesSent.insert(iDeviceID);
  m_Send.NoteDevicesOwed_Unprotected();
}

void CMessagingConnnectionContext::HandleSummaryPeriodComplete() {
  m_psReceived.HandlePeriodComplete();
  m_Send.m_psSent.HandlePeriodComplete();
}

void CMessagingConnnectionContext::SumTCPReadSize(int iBytes) {
  // A packet stream counts its own traffic.
  if (!HasPacketStream()) m_psReceived.Count(iBytes + 40);
}

// ---- Transport callbacks ----------------------------------------------------------------------

// ---- Life ----------------------------------------------------------------------------------------

void CMessagingConnnectionContext::ResetConversation() {
  FUNC_STATE_ENTRY("MCC::RC");
  m_bInUse.store(true, std::memory_order_release);
  m_bClosing.store(false, std::memory_order_release);
  m_KeepAlive.m_bActive = false;
  m_bPeerCanUpgradeSoftware = false;
  m_bPeerUsesLocalAddresses = false;
  m_bPeerSplitsMessagePackets = false;
  m_bLive = true;
  m_bMediaMessagesEnabled.store(true);
  // A new conversation (also one redirected to another server) starts its
  // handshake anew.
  m_bReadyReceived.store(false);
  m_bMonitorIntroduced.store(false);
  m_bPeerParametersHandled.store(false);
  m_iRemoteMonitorID.store(0);
  {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    if (m_Queue.m_pDatagramWindow) m_Queue.m_pDatagramWindow->Clear();
    // The starting numbers depend on which side opened the conversation, so m_bAccepted must
    // already hold its new value here.
    m_Queue.ResetNumbers_Unprotected(m_bAccepted);
  }
  m_Send.m_iSentIndex = 0;
  m_Send.m_iSentCount = 0;
  m_ptActiveTime.StartTimer();
  {
    CMutexProtection lock(m_mtxConnection);
    if (m_pReader) m_pReader->Reset();
  }
  m_psReceived.Reset();
  m_Send.m_psSent.Reset();
  m_Reading.Reset();
  m_Http.ResetConversation();
  m_MediaFeedbackReport.Reset();
  {
    CMutexProtection lock(m_Send.m_mtxDevices);
    m_Send.m_setDevicesToSend.clear();
    m_Send.m_setDevicesSent.clear();
    m_Send.NoteDevicesOwed_Unprotected();
  }
  m_KeepAlive.m_iTCPSilence = 0;
  m_KeepAlive.m_eTCPNearState = NS_NORMAL;
  m_KeepAlive.m_iClosingTicks = 0;
  ResetKeepAliveState_Unprotected();
  ResetMessageSending_Unprotected();
  DropMonitorChannel();
}

// Empties the member by swapping it into a local pointer. That local holds the reference until the
// method ends, so the channel is still alive while it is told that its context is gone.
void CMessagingConnnectionContext::DropMonitorChannel() {
  CStickyPtr<IMonitorChannel> pChannel;
  {
    CMutexProtection lock(m_mtxMonitorChannel);
    pChannel.Swap(m_pMonitorChannel);
  }
  // Told and released outside the mutex: the channel may call back.
  if (pChannel) pChannel->SetConnectionContext(nullptr);
}

// Only marks the context as closing and starts the tick count at 0; it closes nothing itself. A
// repeated call returns early, so it cannot set the count back and put off the end.
void CMessagingConnnectionContext::DisconnectGracefully() {
  bool bExpected = false;
  if (!m_bClosing.compare_exchange_strong(bExpected, true)) return;
  m_KeepAlive.m_iClosingTicks = 0;
}

// Ends the conversation at once. The order matters: the farewell packet needs the packets sender,
// and the state report and the hub's notice need the probe and hub that ReleaseResources lets go.
void CMessagingConnnectionContext::Disconnect() {
  FUNC_STATE_ENTRY("MCC::Disc");
  bool bExpected = true;
  // Exactly one caller can change the flag from true to false. Others, including a call made back
  // from the hub or a connection during the steps below, return here.
  if (!m_bInUse.compare_exchange_strong(bExpected, false)) return;
  // The hub may drop its reference while it hears of the end.
  CStickyScope self(static_cast<ILink*>(this));
  // A plain packet session tells its peer, which would otherwise wait for
  // its timeout; a stream ends its own sessions.
  if (m_eSendMode == SM_UDP && !HasPacketStream()) SendEndOfSessionPacket();
  DisconnectReliableConnection();
  DisconnectPacketsSender();
  // A probe told of the connection hears of its end too: the connection's
  // own close comes after ReleaseResources has let the probe go.
  ReportConnectionState(false);
  if (m_pHub) {
    CStickyScope hub(m_pHub.Get());
    m_pHub->HandleConnectionTermination(this);
  }
  ReleaseResources();
}

// Moves connection, reader and stream out of the members in one locked step, so no other thread
// sees just some of them gone. The local scope keeps the connection alive through the calls made
// after the lock.
void CMessagingConnnectionContext::DisconnectReliableConnection() {
  FUNC_STATE_ENTRY("MCC::DRC");
  CStickyScope connectionScope;
  IInternetConnection* pConnection;
  CBufferedConnectionReader* pReader;
  CStickyPtr<CBiPacketStream> pStream;
  {
    CMutexProtection lock(m_mtxConnection);
    pConnection = m_pCurrentConnection;
    // Without a current connection the reader and stream stay where they are; ReleaseResources
    // picks them up.
    if (!pConnection) return;
    connectionScope.Assign(pConnection);
    pStream = std::move(m_pPacketStream);
    m_pCurrentConnection = nullptr;
    pReader = m_pReader;
    m_pReader = nullptr;
  }
  // Outside the lock: the connection may call back.
  pConnection->Disconnect();
  // A TLS session over the stream need not end the stream with it.
  if (pStream && pStream.Get() != pConnection) pStream->Disconnect();
  // Releases the connection it owns.
  delete pReader;
}

// Detaching under the mutex means that just one caller gets the sender. The reference comes with
// it, so Release must follow Disconnect here.
void CMessagingConnnectionContext::DisconnectPacketsSender() {
  FUNC_STATE_ENTRY("MCC::DPS");
  IPacketsSender* pSender;
  {
    CMutexProtection lock(m_Sessions.m_mtxPacketsSender);
    pSender = m_Sessions.m_pPacketsSender.Detach();
  }
  if (!pSender) return;
  pSender->Disconnect();
  pSender->Release();
}

namespace {

// A packet sent once from outside the pool: its bytes live until the
// transport is done with them, then it goes.
class CSentOncePacket : public IDataTransportHandler {
 public:
  // Called when the transport has finished with the bytes. Giving back the send's reference may
  // destroy the object, so no member may be touched after it.
  bool HandleTransportDone(const void* /*pBlock*/, int /*iSize*/, int /*iResult*/) override {
    Release();  // the send's reference
    return true;
  }
  // Lies inside the counted object, so the packet's buffer lives exactly as long as the references
  // to it.
  SBinaryPacketFields m_Packet;
};

}  // namespace

// Sends one packet without a body, marked MPF_END_SESSION. Returns false if there is no packets
// sender or the packet cannot be built. In the latter case endScope holds the sole reference and
// frees the object.
bool CMessagingConnnectionContext::SendEndOfSessionPacket() {
  FUNC_STATE_ENTRY("MCC::SEOSP");
  {
    CMutexProtection lock(m_Sessions.m_mtxPacketsSender);
    if (!m_Sessions.m_pPacketsSender) return false;
  }
  CSentOncePacket* pEnd = new AutoDeleteThreadObjectImpl<CSentOncePacket>();
  CStickyScope endScope(pEnd);
  bool bBuilt;
  {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    // The number is raised and the acknowledge number read under the queue mutex, so no other
    // packet can take the same one: after number 41 this packet gets 42. The number stays used up
    // even if building fails.
    bBuilt = pEnd->m_Packet.AllocateCompressedMessagePacket(
        nullptr, 0, MPF_END_SESSION, ++m_Queue.m_dwLastSentMessageNumber, m_Queue.m_dwAckNumber);
  }
  if (!bBuilt) return false;
  // Told once on every path, which gives this reference back. The packet's
  // own handler would hand it to a pool: it is not the one told.
  pEnd->AddRef();
  return SendPacketWithHandler(&pEnd->m_Packet, pEnd, true);
}

// Lets go of everything that links the context to others. It may follow Disconnect, when
// connection and reader are usually null already, or run by itself; the steps accept either.
// Clearing m_bInUse first makes a later Disconnect return at once.
void CMessagingConnnectionContext::ReleaseResources() {
  FUNC_STATE_ENTRY("MCC::RR");
  m_bInUse.store(false, std::memory_order_release);
  // Pending tasks go before the objects below are released.
  RemovePendingTasks();
  m_pConnectionProbe.Reset();
  m_pHub.Reset();
  DropMonitorChannel();
  CHostAddressResolution* pResolution;
  {
    CMutexProtection lock(m_Sessions.m_mtxResolution);
    pResolution = m_Sessions.m_pHostAddressResolution.Detach();
    m_Sessions.m_sPendingResolvedAddress.clear();
  }
  // Disconnect waits for an answer being handed over, and the handler takes
  // the resolution mutex: it is called without it.
  if (pResolution) {
    pResolution->Disconnect();
    pResolution->Release();
  }
  CBufferedConnectionReader* pReader;
  CStickyPtr<CBiPacketStream> pStream;  // released after the lock
  {
    CMutexProtection lock(m_mtxConnection);
    pStream = std::move(m_pPacketStream);
    m_pCurrentConnection = nullptr;
    pReader = m_pReader;
    m_pReader = nullptr;
  }
  // Disconnects and releases the connection it owns.
  delete pReader;
  // A stream under a TLS session is not that connection; its jobs would
  // keep it going.
  if (pStream) pStream->Disconnect();
  {
    CMutexProtection lock(m_Send.m_mtxDevices);
    m_Send.m_setDevicesToSend.clear();
    m_Send.m_setDevicesSent.clear();
    m_Send.NoteDevicesOwed_Unprotected();
  }
}

// Any progress ends the silence count. Leaving the near-disconnection state is logged once, as the
// state is normal again for the following calls.
void CMessagingConnnectionContext::HandleTCPProgress() {
  m_KeepAlive.m_iTCPSilence = 0;
  if (m_KeepAlive.m_eTCPNearState != NS_NORMAL) {
    CXMLLogMessage::SendIfWanted(
        m_pLogger, IBaseLogger::Status, L"Leaving near disconnection state (TCP)",
        [&](CXMLLogMessage& message) { AppendMaximalConnectionParameters(message); });
    m_KeepAlive.m_eTCPNearState = NS_NORMAL;
  }
}

// Reads the ring of sent messages, with index 0 as the oldest one kept. An index outside the kept
// range returns false and leaves the outputs alone.
bool CMessagingConnnectionContext::GetSentMessage(int iIndex, uint32_t& dwNumber,
                                                  std::string& sText) const {
  const int iKept = m_Send.m_iSentCount < SENT_RING ? m_Send.m_iSentCount : SENT_RING;
  if (iIndex < 0 || iIndex >= iKept) return false;
  // m_iSentIndex is taken as the slot after the newest message. If SENT_RING were 8, index 2 with
  // 8 kept gives (2 - 8 + 0 + 8) % 8 = 2 for the oldest. Adding SENT_RING keeps the left side of
  // the remainder from being negative.
  const int iSlot = (m_Send.m_iSentIndex - iKept + iIndex + SENT_RING) % SENT_RING;
  dwNumber = m_Send.m_aSentMessages[iSlot].m_dwNumber;
  sText = m_Send.m_aSentMessages[iSlot].m_sText;
  return true;
}

// One wireless sensor: properties, UART pacing and the TCP bridge (see
// WSDevice.h).
#include "sensors/wireless/WSDevice.h"

#include <algorithm>
#include <vector>

#include "core/FunctionState.h"
#include "core/Numbers.h"

namespace wsensor {

// Indexed by the sensor's reported baud index; ScheduleSendNextUARTBlockToSensor checks the index
// against 4 before it reads here, so the table and that check must change together.
const int kUARTBaudRates[5] = {9600, 19200, 38400, 57600, 115200};

// The bridge sockets' handler. A socket's multiplexer may call its handler
// once more after the socket was closed, so the relay is counted apart from
// the device: the device detaches it (the calls then do nothing) and the
// main scheduler gives up the last reference a while later.
class CWSBridgeRelay : public virtual ISticky, public IConnectionProtocolManagement {
 public:
  // The pointer is not counted, so the device has to call Detach before it goes; CloseBridge,
  // which the destructor runs, does so.
  explicit CWSBridgeRelay(CWSDevice* pDevice) : m_pDevice(pDevice) {}
  // Waits for an event that is being handled, since both take the same mutex. Once it returns, no
  // event is inside the device and later ones stop at the null pointer.
  void Detach() {
    CMutexProtection lock(m_mtx);
    m_pDevice = nullptr;
  }
  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override {
    // Held while the device handles the event: its destructor waits here.
    CMutexProtection lock(m_mtx);
    if (m_pDevice)
      m_pDevice->ManageConnectionProtocol(bAccepted, szRemoteHost, szRemoteAddress, iRemotePort, szLocalAddress,
                                          iLocalPort, pConnection, eExtent, pProvider);
  }
  // The grace job owns one reference to the relay: it is given up here when the job runs, or in
  // AbortRelease when it is aborted.
  static void TimeToRelease(IScheduler*, void* pContext, int, bool&) {
    static_cast<CWSBridgeRelay*>(pContext)->Release();
  }
  static void AbortRelease(IScheduler*, void* pContext, int) { static_cast<CWSBridgeRelay*>(pContext)->Release(); }

 private:
  CMutualExclusion m_mtx;
  CWSDevice* m_pDevice GUARDED_BY(m_mtx);
};

// How long a detached relay waits for a last call of the multiplexer.
constexpr long long kRelayGraceMicroseconds = 5000000;

CWSDevice::CWSDevice() = default;

CWSDevice::~CWSDevice() { CloseBridge(); }

void CWSDevice::SetShortAddress(uint16_t usAddress) {
  // The address is kept twice: the atomic copy is what outgoing UART frames are addressed with,
  // the property is what reports change.
  m_usShortAddress.store(usAddress);
  m_Props.SetShortAddress(usAddress);
}

void CWSDevice::CheckForDifferentShortAddress() {
  const uint16_t usAddress = m_Props.GetShortAddress();
  if (usAddress != m_usShortAddress.load()) m_usShortAddress.store(usAddress);
}

int CWSDevice::GetUSBPingTimeSeconds() {
  const int iTimeout = m_Props.GetUInt16(WSP_USB_TIMEOUT, 0);
  // 5 gives 2 seconds. 0 and 1 take the default, as halving them would give a ping time of 0.
  return iTimeout > 1 ? iTimeout / 2 : 30;
}

int CWSDevice::GetNetworkTimeoutSeconds() {
  const int iPeriod = m_Props.GetUInt16(WSP_PRESENCE_PERIOD, 0);
  return iPeriod != 0 ? 3 * iPeriod : 300;
}

// UART bytes are passed on and never stored as a property. Other reports go into the property map
// first, because the two checks at the end read the new values back from it.
void CWSDevice::ProcessWiredMessage(const SShortBinaryMessagingHeader_t& header, const uint8_t* pData,
                                    CPropChangesVector& changes) {
  FUNC_STATE_ENTRY("WSD::PWM");
  if (header.m_ucType != WMT_PROPERTY_REPORT) return;
  const int iLength = header.m_ucLength;
  if (header.m_ucCode == WSP_UART_DATA) {
    if (iLength > 0) {
      CSafeStreamBuffer* pRing = GetOrAddUARTStreamBufferFromSensor();
      // What does not fit is dropped: nobody may be reading the ring.
      if (pRing) (void)pRing->Write(pData, std::min(iLength, pRing->GetAvailableSizeToWrite()));
      CMutexProtection lock(m_mtxConnections);
      // Sent under the set's lock, so a close event cannot drop the set's reference to a
      // connection while it is in use here.
      for (IInternetConnection* pConnection : m_setConnections) (void)pConnection->Send(pData, iLength, nullptr);
    }
    return;
  }
  m_Props.SetValue(header.m_ucCode, iLength, pData, changes);
  if (header.m_ucCode == WSP_LIST && iLength == 0) m_Props.ClearMissingPropertiesMark();
  CheckForDifferentShortAddress();
  CheckForDifferentTCPUARTPort();
}

// Returns an uncounted pointer, which stays good because a ring, once stored, is never replaced. A
// new ring is stored only after its buffer was allocated, so a failure returns null and the next
// call tries again.
CSafeStreamBuffer* CWSDevice::GetOrAddRing(bool bFromSensor) {
  CMutexProtection lock(m_mtxRings);
  CStickyPtr<CSafeStreamBuffer>& pRing = bFromSensor ? m_pRingFromSensor : m_pRingToSensor;
  if (!pRing) {
    CStickyPtr<CSafeStreamBuffer> pNew(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>());
    if (!pNew->SetBufferSize(kUARTRingSize)) return nullptr;
    pRing = pNew;
  }
  return pRing.Get();
}

CSafeStreamBuffer* CWSDevice::GetOrAddUARTStreamBufferFromSensor() { return GetOrAddRing(true); }
CSafeStreamBuffer* CWSDevice::GetOrAddUARTStreamBufferToSensor() { return GetOrAddRing(false); }

void CWSDevice::ScheduleSendNextUARTBlockToSensor(bool bFirst) {
  FUNC_STATE_ENTRY("WSD::SSNUB");
  IScheduler* pScheduler = m_pScheduler.load();
  CSafeStreamBuffer* pRing = GetOrAddUARTStreamBufferToSensor();
  if (!pScheduler || !pRing) return;
  const long long q = pRing->GetReadQueueLength();
  // An empty ring ends the chain of jobs. ReadFromClient starts it again when input arrives while
  // the ring is empty.
  if (q == 0) return;
  const unsigned uIndex = m_Props.GetUInt16(WSP_UART_BAUD_INDEX, 2);
  if (uIndex > 4) return;
  const long long b = kUARTBaudRates[uIndex];
  long long llDelay = 0;
  // Microseconds, at 8 bits a byte. With index 2 (38400 baud) and 10 bytes waiting, a first block
  // waits 86 * 8000000 / 38400 = 17916; with 96 or more waiting it goes at once. Each later block
  // waits 96 * 8000000 / 38400 = 20000.
  if (bFirst)
    llDelay = q < kUARTBlockSize ? (kUARTBlockSize - q) * 8000000LL / b : 0;
  else
    llDelay = kUARTBlockSize * 8000000LL / b;
  // One block job at a time.
  if (pScheduler->FindTask(nullptr, &TimeToSendUARTBlockToSensor, this, 0)) return;
  // Taken before Schedule, because the job may run and release it on the scheduler's thread before
  // Schedule returns.
  AddRef();  // the job's
  if (!pScheduler->Schedule(llDelay, "send uart to sensor", nullptr, &TimeToSendUARTBlockToSensor,
                            &AbortUARTBlockToSensor, this, 0))
    Release();
}

void CWSDevice::TimeToSendUARTBlockToSensor(IScheduler*, void* pContext, int, bool&) {
  CWSDevice* pDevice = static_cast<CWSDevice*>(pContext);
  pDevice->SendUARTBlockToSensor();
  // Runs before the Release below, so the next job takes its reference while this job's still
  // keeps the device alive.
  pDevice->ScheduleSendNextUARTBlockToSensor(false);
  pDevice->Release();
}

void CWSDevice::AbortUARTBlockToSensor(IScheduler*, void* pContext, int) {
  static_cast<CWSDevice*>(pContext)->Release();
}

void CWSDevice::SendUARTBlockToSensor() {
  FUNC_STATE_ENTRY("WSD::SUB");
  CSafeStreamBuffer* pRing = GetOrAddUARTStreamBufferToSensor();
  if (!pRing) return;
  int iSize = 0;
  void* pBlock = pRing->PollBlockToRead(iSize);
  if (!pBlock || iSize <= 0) return;
  // A block of 250 waiting bytes leaves as 96, 96 and 58. Only these m bytes are committed as
  // read, and only after the send, since pBlock points into the ring and a client's input could
  // overwrite freed room.
  const int m = std::min(iSize, kUARTBlockSize);
  if (IWiredSender* pSender = m_pSender.load())
    (void)pSender->SendToWire(WMT_SET, WSP_UART_DATA, m_usShortAddress.load(), static_cast<unsigned short>(m),
                              pBlock);
  (void)pRing->CommitReadBlock(pBlock, m);
  // Comes after the commit, so held clients find the room this block left.
  ReleaseHeldClients();
}

void CWSDevice::RemoveTimeBasedTasks() {
  if (IScheduler* pScheduler = m_pScheduler.load())
    (void)pScheduler->RemoveTask(nullptr, &TimeToSendUARTBlockToSensor, this, 0);
}

void CWSDevice::CloseBridge() {
  FUNC_STATE_ENTRY("WSD::CB");
  std::vector<IInternetConnection*> vConnections;
  CStickyPtr<IConnectionsListener> pServer;
  CStickyPtr<CWSBridgeRelay> pRelay;
  {
    // Everything is moved out under the lock and closed after it is released. A bridge event holds
    // the relay's mutex and then takes this one, so calling Detach with this lock held could
    // deadlock.
    CMutexProtection lock(m_mtxConnections);
    pServer.Swap(m_pBridgeServer);
    pRelay.Swap(m_pRelay);
    vConnections.assign(m_setConnections.begin(), m_setConnections.end());
    m_setConnections.clear();
  }
  // Detached first: a close event of the sockets below finds no device.
  if (pRelay) pRelay->Detach();
  if (pServer) pServer->Disconnect();
  // These are the references taken when the connections opened. With the set emptied and the relay
  // detached, no close event will release them, so it is done here.
  for (IInternetConnection* pConnection : vConnections) {
    pConnection->Disconnect();
    pConnection->Release();
  }
  if (!pRelay) return;
  IScheduler* pScheduler = m_pScheduler.load();
  CWSBridgeRelay* pLast = pRelay.Get();
  pLast->AddRef();  // the grace job's
  if (!pScheduler || !pScheduler->Schedule(kRelayGraceMicroseconds, "release uart bridge", nullptr,
                                           &CWSBridgeRelay::TimeToRelease, &CWSBridgeRelay::AbortRelease, pLast, 0))
    pLast->Release();
}

int CWSDevice::GetBridgeConnectionsCount() {
  CMutexProtection lock(m_mtxConnections);
  return static_cast<int>(m_setConnections.size());
}

void CWSDevice::CheckForDifferentTCPUARTPort() {
  FUNC_STATE_ENTRY("WSD::CFDTP");
  const uint16_t usCurrent = m_usBridgePort.load();
  // The current port is the default, so a sensor that has not reported the property changes
  // nothing, while a reported 0 closes the bridge.
  const uint16_t usPort = m_Props.GetUInt16(WSP_TCP_UART_PORT, usCurrent);
  if (usPort == usCurrent) return;
  CloseBridge();
  m_usBridgePort.store(usPort);
  INetworkConnectionsProvider* pProvider = m_pProvider.load();
  if (usPort == 0 || !pProvider) return;
  CStickyPtr<CWSBridgeRelay> pRelay(new AutoDeleteThreadObjectImpl<CWSBridgeRelay>(this));
  int iPort = usPort;
  IConnectionsListener* pServer = pProvider->AcceptConnections(kBridgeAddress, &iPort, pRelay.Get());
  if (!pServer) return;  // tried again at the next change of the port
  CMutexProtection lock(m_mtxConnections);
  m_pBridgeServer.Reset(pServer);
  m_pRelay = pRelay;
}

void CWSDevice::ReadFromClient(IInternetConnection* pConnection) {
  CSafeStreamBuffer* pRing = GetOrAddUARTStreamBufferToSensor();
  if (!pRing) return;
  bool bHadData = false;
  {
    CMutexProtection lock(m_mtxToSensor);
    // Noted before the writes: input added to a ring that already held bytes leaves the sending to
    // the job chain already started.
    bHadData = pRing->GetReadQueueLength() > 0;
    while (pConnection->GetAvailableReadQueueLength() > 0) {
      // At most the free contiguous room: the rest stays in the socket.
      int iRoom = 0;
      void* pBlock = pRing->AllocateBlockGetSize(iRoom);
      if (!pBlock || iRoom <= 0) break;
      const int iWanted = std::min(iRoom, pConnection->GetAvailableReadQueueLength());
      const int iGot = pConnection->Receive(pBlock, iWanted);
      if (iGot <= 0) {
        (void)pRing->CommitWrittenBlock(pBlock, 0, iRoom);
        break;
      }
      (void)pRing->CommitWrittenBlock(pBlock, iGot, iRoom);
    }
    // The ring is full: the rest waits for the block job to make room
    // (which then releases it), so only when the ring holds bytes to send.
    if (pConnection->GetAvailableReadQueueLength() > 0 && pRing->GetReadQueueLength() > 0 &&
        pConnection->HoldInput(true))
      m_bClientsHeld = true;
  }
  if (!bHadData) ScheduleSendNextUARTBlockToSensor(true);
}

void CWSDevice::ReleaseHeldClients() {
  FUNC_STATE_ENTRY("WSD::RHC");
  // Lock order is m_mtxToSensor, then m_mtxConnections; taking them the other way round elsewhere
  // could deadlock.
  CMutexProtection lock(m_mtxToSensor);
  if (!m_bClientsHeld) return;
  m_bClientsHeld = false;
  CMutexProtection connections(m_mtxConnections);
  // The flag does not say which client was held, so all are released. One that still finds no room
  // is held again by ReadFromClient.
  for (IInternetConnection* pConnection : m_setConnections) (void)pConnection->HoldInput(false);
}

void CWSDevice::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                         IInternetConnection* pConnection, EConversationExtent eExtent,
                                         INetworkConnectionsProvider*) {
  FUNC_STATE_ENTRY("WSD::MCP");
  if (!pConnection) return;
  switch (eExtent) {
    case ExtentOpened: {
      CMutexProtection lock(m_mtxConnections);
      // A repeated open event for the same connection takes no second reference.
      if (m_setConnections.insert(pConnection).second) pConnection->AddRef();
      break;
    }
    case ExtentInput:
      ReadFromClient(pConnection);
      break;
    case ExtentClosed: {
      bool bHeld = false;
      {
        CMutexProtection lock(m_mtxConnections);
        // Tells whether the set still owned a reference. If CloseBridge has already taken the
        // connection, nothing is released twice.
        bHeld = m_setConnections.erase(pConnection) != 0;
      }
      if (bHeld) pConnection->Release();
      break;
    }
    default:
      break;
  }
}

}  // namespace wsensor

// One connected GATT client (see AttRequest.h).
#include "control/bluetooth/AttRequest.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/bluetooth/BTLog.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/PreciseTimer.h"
#include "transport/SocketConnectionsProvider.h"

namespace BT {

namespace {

// The code a handler gets for a block of which nothing was queued.
constexpr ETransportDone kNothingQueued = static_cast<ETransportDone>(-789);

// The first byte of a PDU selects the case in HandlePDU. The answers written out as byte lists
// start with the request's number plus one: 0x08 is answered by 0x09, 0x10 by 0x11.
enum : unsigned char {
  OpError = 0x01,
  OpMTU = 0x02,
  OpMTUReply = 0x03,
  OpFindInformation = 0x04,
  OpFindByTypeValue = 0x06,
  OpReadByType = 0x08,
  OpRead = 0x0A,
  OpReadByGroupType = 0x10,
  OpWrite = 0x12,
  OpWriteReply = 0x13,
  OpPrepareWrite = 0x16,
  OpExecuteWrite = 0x18,
  OpExecuteWriteReply = 0x19,
  OpIndication = 0x1D,
  OpConfirmation = 0x1E,
};

enum : unsigned char {
  ErrWriteNotPermitted = 0x03,
  ErrNotSupported = 0x06,
  ErrNotFound = 0x0A,
  ErrInvalidLength = 0x0D,
  ErrResources = 0x11,
};

constexpr int kMaxMTU = CBTAttRequest::kPDUSize;

// Both ends belong to the range. A range whose start lies above its end holds no handle, so such a
// request falls through to ErrNotFound.
bool In(uint16_t wStart, uint16_t wEnd, uint16_t wHandle) { return wStart <= wHandle && wHandle <= wEnd; }

}  // namespace

// The descriptor is kept twice: m_iKey can be read without the lock as the multiplexer's key,
// while m_iSocket is the one used for input and output under m_mx.
CBTAttRequest::CBTAttRequest(IBTAttStore* pStore, int iSocket, const std::string& sPeerAddress, CSocketTrafficListener* pListener)
    : m_pListener(pListener), m_pStore(pStore), m_sPeerAddress(sPeerAddress), m_iKey(iSocket), m_iSocket(iSocket) {
  (void)m_Input.SetBufferSize(kInputSize);
  (void)m_Output.SetBufferSize(kOutputSize);
}

// Closes what Disconnect has not closed. A request dropped before Accept was never connected, so
// Disconnect would return at once and leave the descriptor open.
CBTAttRequest::~CBTAttRequest() {
  CMutexProtection lock(m_mx);
  if (m_iSocket >= 0) ::close(m_iSocket);
  m_iSocket = -1;
}

// Relaxed order is enough: the time stands alone and announces no other data to the thread that
// reads it.
void CBTAttRequest::NotePeer() { m_llPeerTime.store(CPreciseTimer::GetCurrentRawTime(), std::memory_order_relaxed); }

void CBTAttRequest::Accept() {
  FUNC_STATE_ENTRY("ATTR::A");
  NotePeer();
  // Set before the report below, because a manager that sends from within the report would
  // otherwise get -1 from Send.
  m_bConnected.store(true);
  if (m_pStore) {
    // Manager, address and name are taken once. A name or manager set in the store later reaches
    // only clients accepted after that.
    m_pManager.store(m_pStore->GetConnectionManagement());
    (void)m_pStore->GetLocalAddress(m_sLocalAddress);
    (void)m_pStore->GetDeviceName(m_sName);
  }
  Report(IConnectionProtocolManagement::ExtentOpened);
}

void CBTAttRequest::Report(IConnectionProtocolManagement::EConversationExtent eExtent) {
  // Loaded once, so the test and the call use the same pointer even if HandleError clears it in
  // between. Before Accept and after HandleError there is no manager and the report is dropped.
  IConnectionProtocolManagement* pManager = m_pManager.load();
  if (!pManager) return;
  pManager->ManageConnectionProtocol(true, m_sPeerAddress.c_str(), m_sPeerAddress.c_str(), 1, m_sLocalAddress.c_str(), 1, this,
                                     eExtent, CDefNetworkConnectionProviderImpl::GetInstance());
}

// Each call makes one receive and treats the result as one PDU. Everything is handled here, so the
// result is always null and ProcessInputObject has nothing to do.
void* CBTAttRequest::ReadInput() {
  FUNC_STATE_ENTRY("ATTR::RI");
  NotePeer();
  ssize_t n = 0;
  {
    // The lock keeps Disconnect on another thread from closing the descriptor during the receive.
    // It ends before HandlePDU, whose answers take the same lock, and MSG_DONTWAIT keeps the
    // receive from blocking while it is held.
    CMutexProtection lock(m_mx);
    if (m_iSocket < 0) return nullptr;
    n = ::recv(m_iSocket, m_abPDU, sizeof(m_abPDU), MSG_DONTWAIT);
  }
  if (n <= 0) return nullptr;
  HandlePDU(m_abPDU, static_cast<int>(n));
  return nullptr;
}

// The closing report goes out while the manager is still set, and clearing the manager afterwards
// keeps a repeated call from reporting twice. Disconnect alone makes no report.
void CBTAttRequest::HandleError() {
  FUNC_STATE_ENTRY("ATTR::HE");
  if (m_pManager.load()) {
    Report(IConnectionProtocolManagement::ExtentClosed);
    m_pManager.store(nullptr);
  }
  Disconnect();
}

void CBTAttRequest::Disconnect() {
  FUNC_STATE_ENTRY("ATTR::D");
  // The exchange lets one caller do the teardown; later or simultaneous callers return here. The
  // input ring is left as it is, so bytes already received can still be read.
  if (!m_bConnected.exchange(false)) return;
  Log("Att request disconnection listener=%p sock=%d", static_cast<void*>(m_pListener), GetSocket());
  // Off the multiplexer while the descriptor is still its key and open.
  if (m_pListener) (void)m_pListener->RemoveHandler(this);
  // GetSocket gives -1 from here on, before the close below frees the number for the system to
  // hand to another connection.
  m_iKey.store(-1, std::memory_order_release);
  CMutexProtection lock(m_mx);
  if (m_iSocket >= 0) ::close(m_iSocket);
  m_iSocket = -1;
}

int CBTAttRequest::GetMTU() const {
  // Takes m_mx itself, so code that already holds the lock reads m_iMTU directly, as
  // SendNextIndication_Unprotected does.
  CMutexProtection lock(m_mx);
  return m_iMTU;
}

// ---- Writing on the socket -----------------------------------------------------------------

void CBTAttRequest::SendPDU_Unprotected(const unsigned char* pPDU, size_t nLength) {
  m_mx.AssertHeld();
  if (m_iSocket < 0) return;
  // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE; MSG_DONTWAIT makes a full
  // socket buffer fail rather than block every user of m_mx.
  const ssize_t n = ::send(m_iSocket, pPDU, nLength, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(nLength)) return;
  // Taken before Log, whose own calls could change errno.
  const int iError = errno;
  Log("Failed to send ATT PDU 0x%02X (%d): (%d) %s", pPDU[0], static_cast<int>(n), iError, std::strerror(iError));
  // A lost PDU would stall the exchange: the multiplexer ends it instead.
  (void)::shutdown(m_iSocket, SHUT_RDWR);
}

// Answers from the multiplexer's thread and indications started by Send on other threads pass
// through the same lock, so their writes do not overlap.
void CBTAttRequest::SendPDU(const std::vector<unsigned char>& vPDU) {
  CMutexProtection lock(m_mx);
  SendPDU_Unprotected(vPDU.data(), vPDU.size());
}

void CBTAttRequest::SendError(unsigned char bOpcode, uint16_t wHandle, unsigned char bCode) {
  // Five bytes, the handle low byte first. Reading the unknown handle 0x0020 gives 01 0A 20 00 0A:
  // error, the failed opcode, the handle, ErrNotFound.
  const std::vector<unsigned char> v = {OpError, bOpcode, static_cast<unsigned char>(wHandle), static_cast<unsigned char>(wHandle >> 8),
                                        bCode};
  SendPDU(v);
}

void CBTAttRequest::SendNextIndication_Unprotected() {
  m_mx.AssertHeld();
  // An unconfirmed chunk blocks the next one; Confirmed clears it and calls here again.
  if (m_pInFlight) return;
  int iSize = 0;
  void* pBlock = m_Output.PollBlockToRead(iSize);
  if (!pBlock || iSize <= 0) return;
  // Opcode and handle take 3 bytes of the MTU. With the default of 23, a block of 50 bytes sends
  // 20 now and the other 30 stay in the ring for later indications.
  const int iChunk = iSize < m_iMTU - 3 ? iSize : m_iMTU - 3;
  // Recorded before the send and kept even if that fails: the failed send shuts the socket down,
  // and no further chunk should follow a lost one.
  m_pInFlight = pBlock;
  m_iInFlight = iChunk;
  m_vSend.assign({OpIndication, HandlePipe, 0x00});
  m_vSend.insert(m_vSend.end(), static_cast<unsigned char*>(pBlock), static_cast<unsigned char*>(pBlock) + iChunk);
  SendPDU_Unprotected(m_vSend.data(), m_vSend.size());
}

void CBTAttRequest::Confirmed() {
  CMutexProtection lock(m_mx);
  Log("Att confirmation (sent %d)", m_iInFlight);
  // A confirmation without an outstanding indication changes nothing; going on would commit a null
  // block.
  if (!m_pInFlight) return;
  (void)m_Output.CommitReadBlock(m_pInFlight, m_iInFlight);
  // Must be cleared before the call below, which returns at once while something is in flight.
  // That call is what keeps a long queue moving, since Send starts one only from an empty ring.
  m_pInFlight = nullptr;
  m_iInFlight = 0;
  SendNextIndication_Unprotected();
}

// Queues the data whole or not at all. The result is -1 when disconnected, without telling the
// handler, 0 when nothing was queued and otherwise iLength.
int CBTAttRequest::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  FUNC_STATE_ENTRY("ATTR::Snd");
  if (!m_bConnected.load()) return -1;
  if (iLength <= 0) {
    TellTransportDone(pHandler, pData, 0, ETransportDone::Success);
    return 0;
  }
  {
    CMutexProtection lock(m_mx);
    if (m_Output.GetAvailableSizeToWrite() < iLength) {
      // Logged once per full spell; the next successful write arms the message again.
      if (!m_bFullLogged) Log("Attribute output buffer is full");
      m_bFullLogged = true;
      // The handler is told without the lock, because it may call back into this connection, for
      // instance to send again.
      lock.Unlock();
      TellTransportDone(pHandler, pData, 0, kNothingQueued);
      return 0;
    }
    // Asked before the write. An unconfirmed chunk still counts as queued, so an empty ring means
    // nothing is in flight and no confirmation is due that would start the new data.
    const bool bWasEmpty = m_Output.GetReadQueueLength() == 0;
    (void)m_Output.Write(pData, iLength);
    m_bFullLogged = false;
    if (bWasEmpty) SendNextIndication_Unprotected();
  }
  // Success means queued, not delivered: the client may not have confirmed any of it yet.
  TellTransportDone(pHandler, pData, iLength, ETransportDone::Success);
  return iLength;
}

// ---- The stream's side --------------------------------------------------------------------

int CBTAttRequest::Receive(void* pBuffer, int iSize) {
  if (iSize <= 0) return 0;
  return m_Input.Read(pBuffer, 0, iSize);
}

IConnection::EConnectionStatus CBTAttRequest::GetConnectionStatus() {
  return m_bConnected.load() ? ConnectionConnected : ConnectionDisconnected;
}

IConnection::EReadQueueStatus CBTAttRequest::GetReadQueueStatus() {
  // Input is looked at before the connection, so bytes received before a disconnect are still
  // announced and ReadQueueEnded appears only once they are read.
  if (m_Input.GetReadQueueLength() > 0) return ReadQueueHasInput;
  return m_bConnected.load() ? ReadQueueEmpty : ReadQueueEnded;
}

int CBTAttRequest::GetAvailableReadQueueLength() { return m_Input.GetReadQueueLength(); }

// Counts what the client has not confirmed, including the chunk now in flight.
int CBTAttRequest::GetCurrentWriteQueueLength() { return m_Output.GetReadQueueLength(); }

int CBTAttRequest::GetAvailableWriteQueueLength() { return m_Output.GetAvailableSizeToWrite(); }

bool CBTAttRequest::HasTimePassedSincePeerNotification(long long llMicroseconds) {
  if (llMicroseconds <= 0) return true;
  // The peer's time moves on in Accept and on each ReadInput; sending to the client does not count
  // as a sign of life. The limit is converted to raw clock units so that both sides compare alike.
  const long long llElapsed = CPreciseTimer::GetCurrentRawTime() - m_llPeerTime.load(std::memory_order_relaxed);
  return llElapsed >= CPreciseTimer::GetRawTimeFromMicroseconds(llMicroseconds);
}

bool CBTAttRequest::PutInput(const unsigned char* pData, int iLength) {
  // Checked first so that no part of a block is stored. Only the multiplexer's thread writes this
  // ring, so the room found here can only grow before the write.
  if (m_Input.GetAvailableSizeToWrite() < iLength) {
    Log("Failed to allocate block from BT input (len=%d)", iLength);
    return false;
  }
  return m_Input.Write(pData, iLength) == iLength;
}

std::string CBTAttRequest::DeviceName(int iRoom) const {
  // A longer name is cut to what one answer can carry.
  if (iRoom < 0) iRoom = 0;
  return m_sName.size() > static_cast<size_t>(iRoom) ? m_sName.substr(0, static_cast<size_t>(iRoom)) : m_sName;
}

// ---- The attribute table -------------------------------------------------------------------

void CBTAttRequest::HandleWrite(const unsigned char* pPDU, int iLength, bool bPrepared) {
  const unsigned char bOpcode = pPDU[0];
  const uint16_t wHandle = static_cast<uint16_t>(mu::TwoBytesToIntLE(pPDU + 1));
  // The value follows opcode and handle, and in a prepared write also a two-byte offset. The
  // callers have checked for at least 3 or 5 bytes, so iValueLength is never negative.
  const int iValue = bPrepared ? 5 : 3;
  const unsigned char* pValue = pPDU + iValue;
  const int iValueLength = iLength - iValue;
  if (wHandle == HandlePipe) {
    if (bPrepared) {
      if (iValueLength == 0) Log("Write request of an empty block");
      else Log("Attribute prepare to write %d bytes to pipe", iValueLength);
      // Prepared bytes enter the input ring at once, in the order they arrive; the report to the
      // manager waits for OpExecuteWrite. Without room nothing is stored and the client gets
      // ErrResources.
      if (iValueLength > 0 && !PutInput(pValue, iValueLength)) return SendError(bOpcode, wHandle, ErrResources);
      // The answer echoes the request.
      std::vector<unsigned char> v(pPDU, pPDU + iLength);
      v[0] = 0x17;
      return SendPDU(v);
    }
    if (iValueLength > 0) {
      Log("Attribute write %d bytes to pipe", iValueLength);
      if (!PutInput(pValue, iValueLength)) return SendError(bOpcode, wHandle, ErrResources);
      // Reported before the client is answered, so the manager knows of these bytes before the
      // client may send its next request. An empty write is acknowledged without a report.
      Report(IConnectionProtocolManagement::ExtentInput);
    }
    return SendPDU({OpWriteReply});
  }
  if (wHandle == HandlePipeConfiguration) {
    if (iValueLength != 2) {
      Log("Invalid length (%d) when writing pipe client configuration", iValueLength);
      return SendError(bOpcode, wHandle, ErrInvalidLength);
    }
    // Low byte first: the bytes 02 00 are stored as 0x0002, and OpRead returns them in the same
    // order.
    m_wClientConfiguration.store(static_cast<uint16_t>(mu::TwoBytesToIntLE(pValue)));
    Log("Setting pipe client configuration to 0x%04X", m_wClientConfiguration.load());
    return SendPDU({OpWriteReply});
  }
  // The two writable handles are done with above, so the rest up to 0x000A exist but refuse
  // writing. Handle 0 and those beyond the table are reported as not found.
  if (wHandle >= 0x0001 && wHandle <= HandlePipeConfiguration) {
    Log("No permission to write attribute handle %04X", wHandle);
    return SendError(bOpcode, wHandle, ErrWriteNotPermitted);
  }
  Log("Could not write attribute handle %04X (not found)", wHandle);
  SendError(bOpcode, wHandle, ErrNotFound);
}

void CBTAttRequest::HandleReadByType(uint16_t wStart, uint16_t wEnd, uint16_t wType) {
  Log("Read attribute by type %04X from %04X to %04X", wType, wStart, wEnd);
  if (wType == 0x2803) {
    // One entry per answer, the lowest handle first. A client asking from 0x0001 to 0xFFFF gets 2,
    // goes on from 3 and gets 5, then 8, and the ErrNotFound from 9 on ends its search. Testing in
    // another order would make it skip entries.
    if (In(wStart, wEnd, 2)) return SendPDU({0x09, 0x07, 0x02, 0x00, 0x0A, 0x03, 0x00, 0x00, 0x2A});
    if (In(wStart, wEnd, 5)) return SendPDU({0x09, 0x07, 0x05, 0x00, 0x20, 0x06, 0x00, 0x05, 0x2A});
    if (In(wStart, wEnd, 8)) return SendPDU({0x09, 0x07, 0x08, 0x00, 0x2A, 0x09, 0x00, 0xAB, 0xFE});
    Log("No characteristics between %04X and %04X", wStart, wEnd);
    return SendError(OpReadByType, wStart, ErrNotFound);
  }
  if (wType == 0x2A00) {
    if (!In(wStart, wEnd, HandleName)) {
      Log("No device names between %04X and %04X", wStart, wEnd);
      return SendError(OpReadByType, wStart, ErrNotFound);
    }
    // Opcode, length byte and handle take 4 bytes of the MTU, which leaves 19 for the name at the
    // default of 23.
    const std::string sName = DeviceName(GetMTU() - 4);
    // The second byte counts the handle and the name together: 7 for a name of five bytes.
    std::vector<unsigned char> v = {0x09, static_cast<unsigned char>(sName.size() + 2), 0x03, 0x00};
    v.insert(v.end(), sName.begin(), sName.end());
    return SendPDU(v);
  }
  Log("Read by type attribute type %04X not found.", wType);
  SendError(OpReadByType, wStart, ErrNotFound);
}

void CBTAttRequest::HandlePDU(const unsigned char* p, int n) {
  FUNC_STATE_ENTRY("ATTR::PDU");
  if (n <= 0) return;
  const unsigned char bOpcode = p[0];
  // Fields a short PDU lacks become 0 instead of being read past its end. Each case then checks
  // its own length; a wrong one is mostly logged and left unanswered. wStart also serves as the
  // offered MTU or the single handle.
  const uint16_t wStart = n >= 3 ? static_cast<uint16_t>(mu::TwoBytesToIntLE(p + 1)) : 0;
  const uint16_t wEnd = n >= 5 ? static_cast<uint16_t>(mu::TwoBytesToIntLE(p + 3)) : 0;
  switch (bOpcode) {
    case OpError:
      if (n >= 5) Log("ATT error %d from request %d", p[4], p[1]);
      return;
    case OpMTU: {
      if (n != 3) return Log("MTU request rec len = %d", n);
      int iMTU = wStart;
      // The PDU buffer's size bounds what the client may send us.
      if (iMTU > kMaxMTU) iMTU = kMaxMTU;
      // An offer of 10 becomes 23, 185 stays as it is and 1000 becomes 512. The answer carries the
      // clamped value.
      if (iMTU < kDefaultMTU) iMTU = kDefaultMTU;
      {
        CMutexProtection lock(m_mx);
        m_iMTU = iMTU;
      }
      Log("ATT MTU %d", iMTU);
      return SendPDU({OpMTUReply, static_cast<unsigned char>(iMTU), static_cast<unsigned char>(iMTU >> 8)});
    }
    case OpFindInformation:
      if (n != 5) return Log("Att find info req rec len = %d", n);
      Log("Find information from %04X to %04X", wStart, wEnd);
      // Again one entry per answer in rising order: 0x0001 to 0xFFFF finds handle 6, from 7 on
      // handle 9, from 10 on handle 10.
      if (In(wStart, wEnd, 6)) return SendPDU({0x05, 0x01, 0x06, 0x00, 0x05, 0x2A});
      if (In(wStart, wEnd, 9)) return SendPDU({0x05, 0x01, 0x09, 0x00, 0xAB, 0xFE});
      if (In(wStart, wEnd, 10)) return SendPDU({0x05, 0x01, 0x0A, 0x00, 0x02, 0x29});
      Log("Failed to find attribute information between %04X and %04X", wStart, wEnd);
      return SendError(bOpcode, wStart, ErrNotFound);
    case OpFindByTypeValue: {
      if (n < 7) return Log("Att find by type req len = %d", n);
      const uint16_t wType = static_cast<uint16_t>(mu::TwoBytesToIntLE(p + 5));
      Log("Find from %04X to %04X type %04X vlen %d", wStart, wEnd, wType, n - 7);
      if (wType != 0x2800) {
        Log("Find by type %04X attribute not found.", wType);
        return SendError(bOpcode, wStart, ErrNotFound);
      }
      // A value too short for a 16-bit UUID gives 0, which matches none of the services below and
      // ends in ErrNotFound.
      const uint16_t wUUID = n >= 9 ? static_cast<uint16_t>(mu::TwoBytesToIntLE(p + 7)) : 0;
      // The answer names the service's first and last handle. The three services cover 1 to 3, 4
      // to 6 and 7 to 10 without a gap, and a service is found only if its first handle lies in
      // the range.
      if (wUUID == 0x1800 && In(wStart, wEnd, 1)) return SendPDU({0x07, 0x01, 0x00, 0x03, 0x00});
      if (wUUID == 0x1801 && In(wStart, wEnd, 4)) return SendPDU({0x07, 0x04, 0x00, 0x06, 0x00});
      if (wUUID == 0x1101 && In(wStart, wEnd, 7)) return SendPDU({0x07, 0x07, 0x00, 0x0A, 0x00});
      Log("Failed to find service type UUID %04X from %04X to %04X", wUUID, wStart, wEnd);
      return SendError(bOpcode, wStart, ErrNotFound);
    }
    case OpReadByType:
      if (n < 7) return Log("Att read by type rec len = %d", n);
      // Seven bytes are opcode, range and a 16-bit type. A request with a longer type is well
      // formed but matches nothing here, so it is answered, unlike one that is too short.
      if (n != 7) {
        Log("Read attribute by type len %d not found.", n);
        return SendError(bOpcode, wStart, ErrNotFound);
      }
      return HandleReadByType(wStart, wEnd, static_cast<uint16_t>(mu::TwoBytesToIntLE(p + 5)));
    case OpRead: {
      if (n != 3) return Log("Att read req rec len = %d", n);
      if (wStart == HandleName) {
        Log("Get device name attribute by handle");
        // Only the opcode precedes the name here, so at an MTU of 23 it may have 22 bytes, three
        // more than in HandleReadByType.
        const std::string sName = DeviceName(GetMTU() - 1);
        std::vector<unsigned char> v = {0x0B};
        v.insert(v.end(), sName.begin(), sName.end());
        return SendPDU(v);
      }
      if (wStart == HandlePipeConfiguration) {
        Log("Read pipe client config");
        const uint16_t w = m_wClientConfiguration.load();
        return SendPDU({0x0B, static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8)});
      }
      Log("Read attribute by handle %04X not found", wStart);
      return SendError(bOpcode, wStart, ErrNotFound);
    }
    case OpReadByGroupType: {
      if (n < 7) return Log("Att read by group type rec len = %d", n);
      if (n != 7) {
        Log("Nothing to read by group type len %d", n);
        return SendError(bOpcode, wStart, ErrNotFound);
      }
      const uint16_t wType = static_cast<uint16_t>(mu::TwoBytesToIntLE(p + 5));
      Log("Read by group from %04X to %04X type %04X", wStart, wEnd, wType);
      if (wType != 0x2800) {
        Log("Read attribute by group type %d not found", wType);
        return SendError(bOpcode, wStart, ErrNotFound);
      }
      // The handle ranges must agree with those given for OpFindByTypeValue. A client continues
      // after each last handle, so it asks from 1, 4, 7 and then 11, where ErrNotFound ends the
      // search.
      if (In(wStart, wEnd, 1)) return SendPDU({0x11, 0x06, 0x01, 0x00, 0x03, 0x00, 0x00, 0x18});
      if (In(wStart, wEnd, 4)) return SendPDU({0x11, 0x06, 0x04, 0x00, 0x06, 0x00, 0x01, 0x18});
      if (In(wStart, wEnd, 7)) return SendPDU({0x11, 0x06, 0x07, 0x00, 0x0A, 0x00, 0x01, 0x11});
      Log("No primary service between %04X and %04X", wStart, wEnd);
      return SendError(bOpcode, wStart, ErrNotFound);
    }
    case OpWrite:
      if (n < 3) return Log("Write attribute rec len %d", n);
      return HandleWrite(p, n, false);
    case OpPrepareWrite:
      if (n < 5) return Log("Prepare write rec len %d", n);
      return HandleWrite(p, n, true);
    case OpExecuteWrite:
      if (n != 2) return Log("Execute write rec len %d", n);
      Log("Execute write flags %02X", p[1]);
      SendPDU({OpExecuteWriteReply});
      // The prepared blocks are already in the input ring, so one report covers them all.
      return Report(IConnectionProtocolManagement::ExtentInput);
    case OpConfirmation: return Confirmed();
    default:
      Log("ATT request 0%02X", bOpcode);
      // The layout of an unknown request is not known, so no handle can be taken from it and 0 is
      // sent.
      return SendError(bOpcode, 0x0000, ErrNotSupported);
  }
}

}  // namespace BT

// The bodies of support/transport/fake_connection.h, compiled once into its support library
// instead of again in every test file that includes the header.
#include "support/transport/fake_connection.h"

namespace vrxtest {

CFakeConnection::CFakeConnection(std::string sLocalAddress, int iLocalPort)
    : m_sLocalAddress(std::move(sLocalAddress)), m_iLocalPort(iLocalPort) {}

void CFakeConnection::FailSends(std::set<int> setCalls) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_setFailingSends = std::move(setCalls);
}

// The clock is called while the lock is held, here and wherever the peer time is read or renewed,
// so it must not call back into this connection: the mutex is not recursive.
void CFakeConnection::SetPeerClock(PFNNanoseconds pfnNow) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_pfnNow = pfnNow;
  m_llPeerHeard = pfnNow ? pfnNow() : 0;
}

void CFakeConnection::Feed(const std::string& sBytes) {
  // An empty arrival at the front of the queue would read as no input and hide the bytes queued
  // behind it.
  if (sBytes.empty()) return;
  std::lock_guard<std::mutex> lock(m_mtx);
  // The setting counts at feeding time: "ab" then "cd" becomes one arrival of four bytes, or two
  // of two when kept apart, and changing it later does not regroup what is queued.
  if (!m_bKeepArrivalsApart && !m_dqArrivals.empty())
    m_dqArrivals.back() += sBytes;
  else
    m_dqArrivals.push_back(sBytes);
}

void CFakeConnection::End() {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_bEnded = true;
}

// Counts every queued arrival, whatever the status or read limit, whereas
// GetAvailableReadQueueLength reports what one receive could take.
int CFakeConnection::PendingBytes() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  int iBytes = 0;
  for (const std::string& s : m_dqArrivals) iBytes += static_cast<int>(s.size());
  return iBytes;
}

void CFakeConnection::HearPeer() {
  std::lock_guard<std::mutex> lock(m_mtx);
  HearPeer_Unprotected();
}

bool CFakeConnection::IsOpen() const { return m_eStatus == ConnectionConnected; }

std::vector<std::string> CFakeConnection::Sends() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vSends;
}

std::string CFakeConnection::Sent() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  std::string s;
  for (const std::string& send : m_vSends) s += send;
  return s;
}

void CFakeConnection::ClearSent() {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vSends.clear();
}

int CFakeConnection::CompleteHeld(int iResult) {
  std::vector<SHeld> vHeld;
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    // Taking the list out first lets a handler send again without deadlock; a send held during
    // this loop waits for the next CompleteHeld and is not in the returned count.
    vHeld.swap(m_vHeld);
  }
  for (const SHeld& held : vHeld)
    held.pHandler->HandleTransportDone(held.pData, held.iLength, iResult);
  return static_cast<int>(vHeld.size());
}

std::vector<CFakeConnection::SConnect> CFakeConnection::Connects() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vConnects;
}

int CFakeConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  // Refused calls use up a number too, so FailSends({2}) hits the second call even when the first
  // took nothing.
  const int iCall = ++m_iSendCalls;
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    // A send is taken whole or not at all, and a refused one never reaches its handler. Accepted
    // sends do not reduce m_iAvailable; only the test changes it.
    if (m_setFailingSends.count(iCall) || m_eStatus != ConnectionConnected ||
        iLength > m_iAvailable)
      return 0;
    m_vSends.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    if (pHandler && m_bHold) {
      m_vHeld.push_back({pHandler, pData, iLength});
      // Cleared so that the call after the lock is skipped for a held handler.
      pHandler = nullptr;
    }
  }
  if (pHandler) pHandler->HandleTransportDone(pData, iLength, 0);
  return iLength;
}

int CFakeConnection::Receive(void* pBuffer, int iSize) {
  ++m_iReceives;
  // Returns before the buffer, the queue or the peer time is touched, though the call has been
  // counted.
  if (const int iOverride = m_iReceiveOverride) return iOverride;
  std::lock_guard<std::mutex> lock(m_mtx);
  const int iReadable = Readable_Unprotected();
  if (iReadable <= 0 || iSize <= 0) return 0;
  if (iSize > m_iLargestReceive) m_iLargestReceive = iSize;
  // With 10 bytes in the front arrival, a read limit of 4 and iSize 6, this copies 4 and leaves 6
  // at the front.
  const int iCount = std::min(iSize, iReadable);
  std::string& sFirst = m_dqArrivals.front();
  memcpy(pBuffer, sFirst.data(), static_cast<size_t>(iCount));
  sFirst.erase(0, static_cast<size_t>(iCount));
  if (sFirst.empty()) m_dqArrivals.pop_front();
  HearPeer_Unprotected();
  return iCount;
}

IConnection::EConnectionStatus CFakeConnection::GetConnectionStatus() { return m_eStatus; }

IConnection::EReconnectResult CFakeConnection::Reconnect() {
  ++m_iReconnects;
  return m_eReconnectResult;
}

IConnection::EReadQueueStatus CFakeConnection::GetReadQueueStatus() {
  if (const int iOverride = m_iReadQueueStatusOverride; iOverride >= 0)
    return static_cast<EReadQueueStatus>(iOverride);
  std::lock_guard<std::mutex> lock(m_mtx);
  // Input is checked before the end, so bytes fed before End are still reported until they are
  // drained.
  if (Readable_Unprotected() > 0) return ReadQueueHasInput;
  return (m_bEnded || m_eStatus != ConnectionConnected) ? ReadQueueEnded : ReadQueueEmpty;
}

int CFakeConnection::GetAvailableReadQueueLength() {
  if (const int iOverride = m_iReadQueueLengthOverride) return iOverride;
  std::lock_guard<std::mutex> lock(m_mtx);
  return Readable_Unprotected();
}

int CFakeConnection::GetAvailableWriteQueueLength() {
  m_iRoomQueries.fetch_add(1);
  return m_iAvailable;
}

int CFakeConnection::GetMaxWriteQueueLength() { return m_iMax; }

long long CFakeConnection::GetOutputQueueDelayTime() { return m_llDelayNanoseconds; }

int CFakeConnection::GetCurrentWriteQueueLength() { return m_iQueued; }

// Unread input is dropped, but held handlers stay held until CompleteHeld.
void CFakeConnection::Disconnect() {
  ++m_iDisconnects;
  m_eStatus = ConnectionDisconnected;
  std::lock_guard<std::mutex> lock(m_mtx);
  m_dqArrivals.clear();
}

std::string CFakeConnection::GetLocalAddress() const { return m_sLocalAddress; }

int CFakeConnection::GetLocalPort() const { return m_iLocalPort; }

void CFakeConnection::SetLocalAddress(const char*) {}

void CFakeConnection::SetInterfaceName(const wchar_t*) {}

bool CFakeConnection::Connect(const char* szHost, bool bResolveNames, int iPort,
                              IConnectionProtocolManagement* pManager) {
  std::lock_guard<std::mutex> lock(m_mtx);
  // Recorded before the result is decided, so refused attempts show up in Connects as well.
  m_vConnects.push_back({szHost ? szHost : "", bResolveNames, iPort, pManager});
  if (!m_bConnectResult) return false;
  m_eStatus = m_eStatusAfterConnect.load();
  if (m_eStatus == ConnectionConnected) HearPeer_Unprotected();
  return true;
}

bool CFakeConnection::HasTimePassedSincePeerNotification(long long llMicroseconds) {
  std::lock_guard<std::mutex> lock(m_mtx);
  // The limit is inclusive: for 5 microseconds, 5000 elapsed nanoseconds already count as passed.
  return m_pfnNow && m_pfnNow() - m_llPeerHeard >= llMicroseconds * 1000;
}

// The caller holds m_mtx. Only the front arrival counts, which keeps one receive from crossing
// into the next.
int CFakeConnection::Readable_Unprotected() const {
  if (m_eStatus != ConnectionConnected || m_dqArrivals.empty()) return 0;
  const int iSize = static_cast<int>(m_dqArrivals.front().size());
  const int iLimit = m_iReadLimit;
  return iLimit > 0 ? std::min(iSize, iLimit) : iSize;
}

void CFakeConnection::HearPeer_Unprotected() {
  if (m_pfnNow) m_llPeerHeard = m_pfnNow();
}

CFakeConnection* NewFakeConnection(std::string sLocalAddress, int iLocalPort) {
  return new AutoDeleteThreadObjectImpl<CFakeConnection>(std::move(sLocalAddress), iLocalPort);
}

int CStackFakeConnection::AddRef() { return ++m_iRefs; }

int CStackFakeConnection::Release() { return --m_iRefs; }

}  // namespace vrxtest

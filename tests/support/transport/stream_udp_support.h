// One end of a loss-less stream over real UDP (127.0.0.1 unless told), as the hub and
// a context drive it: a datagram listener of the transport whose parser
// reads each datagram into a packet of the end's own pool and hands it to
// the stream's handler, a sender aimed at the relay, and a reader that
// takes everything readable into a SHA-256 as soon as the next serial
// arrives. Writers wait on the end's progress signal. Beside it, what the
// runs over UDP share: the relay's faults, joining two ends through the
// relay, the socket and job threads, and winding it all down.
#pragma once

#include <nettle/sha2.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Locks.h"
#include "support/transport/serve_round.h"
#include "support/transport/stream_test_support.h"
#include "support/transport/udp_relay.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "transport/UdpDatagrams.h"

namespace vrxstream {

// Bytes taken in order into a SHA-256, with their count; a reader waits
// for a count. Any thread may add, wait and ask.
class CHashedBytes {
 public:
  CHashedBytes() { sha256_init(&m_sha); }
  void Add(const void* pData, size_t uLength) {
    std::lock_guard<std::mutex> lock(m_mtx);
    sha256_update(&m_sha, uLength, static_cast<const uint8_t*>(pData));
    m_uBytes += uLength;
    m_cv.notify_all();
  }
  // Waits until uBytes were added, or bGiveUp.
  bool WaitFor(size_t uBytes, const std::atomic<bool>& bGiveUp) {
    std::unique_lock<std::mutex> lock(m_mtx);
    while (m_uBytes < uBytes && !bGiveUp) m_cv.wait_for(lock, std::chrono::milliseconds(50));
    return m_uBytes >= uBytes;
  }
  // The digest of what was added so far.
  std::string Digest() {
    std::lock_guard<std::mutex> lock(m_mtx);
    sha256_ctx copy = m_sha;
    unsigned char abDigest[SHA256_DIGEST_SIZE];
    sha256_digest(&copy, SHA256_DIGEST_SIZE, abDigest);
    return std::string(reinterpret_cast<char*>(abDigest), SHA256_DIGEST_SIZE);
  }
  size_t Bytes() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_uBytes;
  }

 private:
  std::mutex m_mtx;
  std::condition_variable m_cv;
  sha256_ctx m_sha;
  size_t m_uBytes = 0;
};

// The listener of datagrams on the address (on *piPort, or one of the
// system's choice, written back), held by the caller; null when it could
// not listen.
inline IPacketsReceiver* ListenForDatagrams(CSocketConnectionsProvider& provider, const char* szAddress, int* piPort,
                                            IPacketParser* pParser) {
  IPacketsReceiver* pReceiver = provider.AcceptPackets(nullptr, szAddress, piPort, false, pParser);
  if (!pReceiver) return nullptr;
  pReceiver->AddRef();
  // Room for a whole window in flight, as the relay has: the kernel's
  // default would drop most of a burst before the socket thread reads it.
  auto* pListener = dynamic_cast<CDatagramsListener*>(pReceiver);
  if (pListener) {
    int iBuffer = 4 << 20;
    setsockopt(pListener->GetSocket(), SOL_SOCKET, SO_RCVBUF, &iBuffer, sizeof(iBuffer));
  }
  return pReceiver;
}

class CStreamUdpEnd : public IPacketParser {
 public:
  CStreamUdpEnd(IScheduler* pScheduler, unsigned int uWindow, int iPoolSize)
      : m_supply(iPoolSize, pScheduler, uWindow) {}
  ~CStreamUdpEnd() { Close(); }
  CStreamUdpEnd(const CStreamUdpEnd&) = delete;
  CStreamUdpEnd& operator=(const CStreamUdpEnd&) = delete;

  // Listens on the address (on the port, or one of the system's choice).
  bool Listen(CSocketConnectionsProvider& provider, const char* szAddress = "127.0.0.1", int iPort = 0) {
    m_sLocalAddress = szAddress;
    m_iPort = iPort;
    m_pReceiver = ListenForDatagrams(provider, szAddress, &m_iPort, this);
    return m_pReceiver != nullptr;
  }
  int Port() const { return m_iPort; }

  // Makes the stream, sending through the listener's socket to the port.
  bool MakeStream(int iTargetPort, const char* szTargetAddress = "127.0.0.1") {
    m_pSender = m_pReceiver->CreatePacketsSender();
    if (!m_pSender) return false;
    m_pSender->AddRef();
    if (!m_pSender->SetTarget(szTargetAddress, false, false, iTargetPort)) return false;
    CBiPacketStream* pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
    pStream->AddRef();
    pStream->SetProtocolManagement(&m_supply);
    pStream->SetPacketsSender(m_pSender);
    pStream->SetLocalAddress(m_sLocalAddress.c_str());
    pStream->SetRemoteAddress(szTargetAddress);
    pStream->SetRemotePort(iTargetPort);
    const bool bMaps = pStream->AllocatePacketsMap(m_supply.GetStreamWindowSize());
    std::lock_guard<std::mutex> lock(m_mtx);
    m_pStream = pStream;
    return bMaps;
  }
  CBiPacketStream* Stream() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_pStream;
  }

  // Stops handing datagrams to the stream and ends it (the jobs it still
  // has run out on the scheduler).
  void Disconnect() {
    CBiPacketStream* pStream = Stream();
    if (pStream) pStream->Disconnect();
    if (m_pReceiver) m_pReceiver->Disconnect();
  }
  // Lets everything go; the listener's thread has stopped.
  void Close() {
    CBiPacketStream* pStream;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      pStream = m_pStream;
      m_pStream = nullptr;
    }
    if (pStream) pStream->Release();
    if (m_pSender) m_pSender->Release();
    m_pSender = nullptr;
    if (m_pReceiver) {
      m_pReceiver->Disconnect();
      m_pReceiver->Release();
    }
    m_pReceiver = nullptr;
  }

  // ---- IPacketParser ----
  IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override {
    SBinaryPacketFields* p = m_supply.AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_RECEIVE_BUFFER);
    if (!p) return nullptr;
    *ppBuffer = p->m_Block.m_pData;
    const int iRoom = static_cast<int>(p->m_Block.m_uiLength);
    if (*piSize > iRoom) *piSize = iRoom;
    return p;
  }
  void ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int,
                     const void* pData, int iLength, IReturnablePacket* pPacket) override {
    ++m_llDatagrams;
    // Without a packet of the pool the datagram is dropped; the peer sends
    // it again.
    if (!pPacket) {
      ++m_llNoPacket;
      return;
    }
    auto* p = static_cast<SBinaryPacketFields*>(pPacket);
    CBiPacketStream* pStream = Stream();
    if (!pStream || p->ReadItemsFromPacket(pData, iLength) != SBinaryPacketFields::BPR_OK) {
      m_supply.ReturnPacket(p);
      return;
    }
    // The packet may be back in the pool, and taken again, once handed over.
    const bool bData = p->m_bptPacketType == SBinaryPacketFields::BPT_STREAM_DATA;
    if (bData &&
        m_supply.GetPotentiallyAvailableBinaryPacketsCount() < m_supply.GetMinimalReservedPacketsNumber()) {
      m_supply.ReturnPacket(p);
      return;
    }
    // Data the relay reordered ahead of the session's start answer is
    // refused and sent again; only data of the connected session counts.
    const bool bCounted = bData && pStream->GetConnectionStatus() == IConnection::ConnectionConnected &&
                          p->m_byStreamSession == pStream->GetSessionNumber();
    const SDelivery d = DeliverPacket(pStream, m_supply, p);
    if (bCounted && !d.bResult) ++m_llRefusedData;
    if (d.bNextArrived) ReadAll(pStream);
    if (d.bProgress) {
      std::lock_guard<std::mutex> lock(m_mtxProgress);
      ++m_llProgress;
      m_cvProgress.notify_all();
    }
  }

  // Waits for the peer to acknowledge something, or a short while.
  void WaitForProgress() {
    std::unique_lock<std::mutex> lock(m_mtxProgress);
    const long long llSeen = m_llProgress;
    m_cvProgress.wait_for(lock, std::chrono::milliseconds(20), [&] { return m_llProgress != llSeen; });
  }
  // Writes all the bytes, waiting for room; false when bGiveUp came first.
  bool WriteAll(const std::string& sData, const std::atomic<bool>& bGiveUp) {
    size_t uDone = 0;
    while (uDone < sData.size()) {
      if (bGiveUp) return false;
      CBiPacketStream* pStream = Stream();
      const int iRoom = pStream->GetAvailableWriteQueueLength();
      const size_t uLeft = sData.size() - uDone;
      const int iChunk = static_cast<int>(uLeft < 40000 ? uLeft : 40000);
      const int iLength = iRoom < iChunk ? iRoom : iChunk;
      const int iSent = iLength > 0 ? pStream->Send(sData.data() + uDone, iLength, nullptr) : 0;
      if (iSent > 0) {
        uDone += static_cast<size_t>(iSent);
        continue;
      }
      WaitForProgress();
    }
    return true;
  }

  // Waits until uBytes were read, or bGiveUp.
  bool WaitForBytes(size_t uBytes, const std::atomic<bool>& bGiveUp) { return m_read.WaitFor(uBytes, bGiveUp); }
  std::string ReadDigest() { return m_read.Digest(); }
  size_t BytesRead() { return m_read.Bytes(); }
  // Keeps a copy of every byte read (before any arrives), for tests that
  // check how writes interleaved.
  void KeepBytes() {
    std::lock_guard<std::mutex> lock(m_mtxRead);
    m_bKeepBytes = true;
  }
  std::string KeptBytes() {
    std::lock_guard<std::mutex> lock(m_mtxRead);
    return m_sKept;
  }
  // Notes, at every read, the bytes read so far and when (steady clock,
  // nanoseconds), for measuring the delay from write to delivery.
  void KeepArrivalTimes() {
    std::lock_guard<std::mutex> lock(m_mtxRead);
    m_bKeepArrivals = true;
  }
  std::vector<std::pair<size_t, long long>> ArrivalTimes() {
    std::lock_guard<std::mutex> lock(m_mtxRead);
    return m_vArrivals;
  }

  CStaticStickyImpl<CTestPacketsSupply> m_supply;
  std::atomic<long long> m_llDatagrams{0};
  std::atomic<long long> m_llNoPacket{0};     // dropped: the pool had no packet
  std::atomic<long long> m_llRefusedData{0};  // data of the connected session the stream did not take

 private:
  void ReadAll(CBiPacketStream* pStream) {
    std::lock_guard<std::mutex> lock(m_mtxRead);
    for (;;) {
      const int iRead = pStream->Receive(m_abBuffer, sizeof m_abBuffer);
      if (iRead <= 0) break;
      if (m_bKeepBytes) m_sKept.append(reinterpret_cast<const char*>(m_abBuffer), static_cast<size_t>(iRead));
      m_read.Add(m_abBuffer, static_cast<size_t>(iRead));
      if (m_bKeepArrivals) {
        m_uArrived += static_cast<size_t>(iRead);
        m_vArrivals.emplace_back(m_uArrived, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now().time_since_epoch())
                                                 .count());
      }
    }
  }

  IPacketsReceiver* m_pReceiver = nullptr;
  IPacketsSender* m_pSender = nullptr;
  std::string m_sLocalAddress = "127.0.0.1";
  int m_iPort = 0;
  std::mutex m_mtx;
  CBiPacketStream* m_pStream = nullptr;

  std::mutex m_mtxRead;  // one reader of the stream into the buffer at a time
  unsigned char m_abBuffer[65536];
  bool m_bKeepBytes = false;
  std::string m_sKept;
  bool m_bKeepArrivals = false;
  size_t m_uArrived = 0;
  std::vector<std::pair<size_t, long long>> m_vArrivals;
  CHashedBytes m_read;

  std::mutex m_mtxProgress;
  std::condition_variable m_cvProgress;
  long long m_llProgress = 0;
};

// The references on an object beyond the holder's own (those of jobs that
// still hold it).
template <typename T>
int OtherReferences(T* p) {
  const int iCount = p->AddRef();
  p->Release();
  return iCount - 2;
}

// uLength bytes from a generator seeded with uSeed.
inline std::string RandomBytes(size_t uLength, uint32_t uSeed) {
  std::mt19937 rng(uSeed);
  std::string s(uLength, '\0');
  for (size_t i = 0; i < uLength; i += 4) {
    const uint32_t u = rng();
    for (size_t j = 0; j < 4 && i + j < uLength; ++j) s[i + j] = static_cast<char>(u >> (8 * j));
  }
  return s;
}

// The SHA-256 of a whole buffer.
inline std::string Sha256(const std::string& sData) {
  sha256_ctx sha;
  sha256_init(&sha);
  sha256_update(&sha, sData.size(), reinterpret_cast<const uint8_t*>(sData.data()));
  unsigned char abDigest[SHA256_DIGEST_SIZE];
  sha256_digest(&sha, SHA256_DIGEST_SIZE, abDigest);
  return std::string(reinterpret_cast<char*>(abDigest), SHA256_DIGEST_SIZE);
}

// The relay's faults as the stream's runs set them: iLossPerMille of the
// datagrams dropped and as many held back, iDuplicatePerMille doubled, each
// delayed.
inline vrxtest::SRelayFaults RelayFaults(int iLossPerMille, int iDuplicatePerMille, int iDelayMicroseconds) {
  vrxtest::SRelayFaults faults;
  faults.iLossPerMille = iLossPerMille;
  faults.iDuplicatePerMille = iDuplicatePerMille;
  faults.iReorderPerMille = iLossPerMille;
  faults.iDelayMicroseconds = iDelayMicroseconds;
  return faults;
}

// Two ends listening on 127.0.0.1 that reach each other only through the
// relay: what goes to its port 0 reaches the server, to its port 1 the
// client. False when the relay or a listener could not start.
template <typename TEnd>
bool ListenThroughRelay(CSocketConnectionsProvider& provider, vrxtest::CUdpRelay& relay, TEnd& client,
                        TEnd& server) {
  if (!relay.IsValid() || !client.Listen(provider) || !server.Listen(provider)) return false;
  relay.SetTarget(0, server.Port());
  relay.SetTarget(1, client.Port());
  return true;
}
// The same for two stream ends, each with its stream aimed at the relay.
inline bool JoinThroughRelay(CSocketConnectionsProvider& provider, vrxtest::CUdpRelay& relay, CStreamUdpEnd& client,
                             CStreamUdpEnd& server) {
  return ListenThroughRelay(provider, relay, client, server) && client.MakeStream(relay.Port(0)) &&
         server.MakeStream(relay.Port(1));
}

// A thread that serves the sockets and one a scheduler that runs its jobs,
// until Stop (or the end of the scope).
class CServiceThreads {
 public:
  CServiceThreads(CSocketTrafficListener& listener, std::initializer_list<IScheduler*> schedulers) {
    m_vThreads.emplace_back([this, &listener] {
      while (!m_bStop) vrxtest::ServeRound(listener, 20);
    });
    for (IScheduler* pScheduler : schedulers) {
      m_vWakes.push_back(std::make_unique<CWinEvent>());
      CWinEvent* pWake = m_vWakes.back().get();
      m_vThreads.emplace_back([this, pScheduler, pWake] {
        while (!m_bStop) pScheduler->Wait(*pWake);
      });
    }
  }
  ~CServiceThreads() { Stop(); }
  CServiceThreads(const CServiceThreads&) = delete;
  CServiceThreads& operator=(const CServiceThreads&) = delete;

  void Stop() {
    m_bStop = true;
    for (auto& pWake : m_vWakes) pWake->Signal();
    for (std::thread& t : m_vThreads)
      if (t.joinable()) t.join();
  }
  bool Stopping() const { return m_bStop; }

 private:
  std::atomic<bool> m_bStop{false};
  std::vector<std::unique_ptr<CWinEvent>> m_vWakes;
  std::vector<std::thread> m_vThreads;
};

// Ends both streams, stops the threads and the relay, and runs out the jobs
// that handlers scheduled while the streams went down.
inline void WindDown(CStreamUdpEnd& client, CStreamUdpEnd& server, CServiceThreads& threads,
                     vrxtest::CUdpRelay& relay, IScheduler& scheduler) {
  client.Disconnect();
  server.Disconnect();
  threads.Stop();
  relay.Stop();
  while (scheduler.Poll() == IScheduler::PollTookEntries) {
  }
}

}  // namespace vrxstream

// Media streams for hubs that stream to one another over real sockets: the
// sending hub's stream keeps a window of its newest packets for resending
// the way a live stream's resend store does, and the receiving hubs'
// streams note what reaches them.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/messaging/hub_test_support.h"

namespace vrxtest {

// The stream of a source on the hub that sends it: its targets are set by
// the test; every packet it is given is kept (and indexed by the hub) until
// it falls out of a window of the newest uWindow packets, when the stream
// lets it go through the hub. SendStoredPackets resends the kept packets of
// the range whose sends have ended, each one its own transport handler.
class CTestWindowStream : public IMediaStream {
 public:
  CTestWindowStream(CMessagingProtocolManagement* pHub, size_t uWindow)
      : m_pHub(pHub), m_uWindow(uWindow) {}

  void SetTargets(CStreamTargetsVector vTargets) {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    m_vTargets = std::move(vTargets);
  }
  bool Update(const SMediaPacket& media, SBinaryPacketFields* pPacket,
              CMessagingConnnectionContext*) override {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    if (!pPacket) return false;
    const uint32_t dwSerial = static_cast<uint32_t>(media.iPacketNumber);
    SMediaPacket key = media;
    key.pData = nullptr;  // the store reads no packet it may have lost
    key.iDataLength = 0;
    m_mapStore[dwSerial] = {pPacket, key};
    if (!m_pHub->StoreDeviceMediaPacketInReservedMap(pPacket)) {
      m_mapStore.erase(dwSerial);
      ++m_iRefused;
      return false;
    }
    while (m_mapStore.size() > m_uWindow) Drop_Locked(m_mapStore.begin());
    return true;
  }
  void UpdateLocal(const SMediaPacket&) override {}
  void GetTargets(CStreamTargetsVector& vTargets) override {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    vTargets = m_vTargets;
  }
  void RemovePacketFromMap(uint32_t dwSerial) override {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    m_mapStore.erase(dwSerial);
  }
  int SendStoredPackets(uint32_t dwFirst, uint32_t dwCount,
                        CMessagingConnnectionContext* pContext) override {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    int iSent = 0;
    for (uint32_t dwSerial = dwFirst; dwSerial - dwFirst < dwCount; ++dwSerial) {
      auto it = m_mapStore.find(dwSerial);
      if (it == m_mapStore.end()) continue;
      SBinaryPacketFields* pPacket = it->second.first;
      {
        CMutexProtection lockPacket(pPacket->m_mtxPacket);
        if (pPacket->m_iPoolStatus.load() != SBinaryPacketFields::PPS_RESERVED) continue;
        pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_RESERVE);
        pPacket->m_iOutstandingTransports = 1;
        pPacket->m_bInTransport = true;
      }
      m_vResent.push_back(dwSerial);
      (void)pContext->SendPacketWithHandler(pPacket, pPacket, false);
      ++iSent;
    }
    return iSent;
  }
  // Lets every kept packet go, as a stream does when it ends.
  void DropAll() {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    while (!m_mapStore.empty()) Drop_Locked(m_mapStore.begin());
  }
  std::vector<uint32_t> Kept() {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    std::vector<uint32_t> v;
    for (const auto& entry : m_mapStore) v.push_back(entry.first);
    return v;
  }
  std::vector<uint32_t> Resent() {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    return m_vResent;
  }
  int Refused() {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    return m_iRefused;
  }

 private:
  using TStore = std::map<uint32_t, std::pair<SBinaryPacketFields*, SMediaPacket>>;
  void Drop_Locked(TStore::iterator it) {
    const SMediaPacket key = it->second.second;
    m_mapStore.erase(it);
    m_pHub->FreeDeviceMediaPacketFromReservedMap(key);
  }

  CMessagingProtocolManagement* m_pHub;
  const size_t m_uWindow;
  std::recursive_mutex m_mtx;
  CStreamTargetsVector m_vTargets;
  TStore m_mapStore;
  std::vector<uint32_t> m_vResent;
  int m_iRefused = 0;
};

// The stream of a remote source on a hub that receives it: notes each
// packet's serial, timestamp and payload in arrival order and keeps none.
class CTestReceivingStream : public IMediaStream {
 public:
  struct SReceived {
    uint32_t dwSerial = 0;
    uint64_t ullTimestamp = 0;
    std::string sPayload;
  };
  bool Update(const SMediaPacket& media, SBinaryPacketFields*,
              CMessagingConnnectionContext*) override {
    SReceived received;
    received.dwSerial = static_cast<uint32_t>(media.iPacketNumber);
    received.ullTimestamp = media.ullTimestamp;
    if (media.pData && media.iDataLength > 0)
      received.sPayload.assign(reinterpret_cast<const char*>(media.pData),
                               static_cast<size_t>(media.iDataLength));
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vReceived.push_back(std::move(received));
    return false;
  }
  void UpdateLocal(const SMediaPacket&) override {}
  void GetTargets(CStreamTargetsVector& vTargets) override { vTargets.clear(); }
  void RemovePacketFromMap(uint32_t) override {}
  int SendStoredPackets(uint32_t, uint32_t, CMessagingConnnectionContext*) override { return 0; }

  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vReceived.size();
  }
  std::vector<SReceived> Received() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vReceived;
  }

 private:
  std::mutex m_mtx;
  std::vector<SReceived> m_vReceived;
};

}  // namespace vrxtest

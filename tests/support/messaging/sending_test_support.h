// Test stand-ins for the sending side of a messaging connection context: a
// clock the test moves (CTestClock), a hub with a sending scheduler on that
// clock that wraps records into messages, builds device messages and hands
// out packets senders (CSendingHub) and a reader of the packets a context
// sent.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "core/ZlibBuffers.h"
#include "support/messaging/connection_test_support.h"
#include "support/core/transport_done_recorder.h"
#include "support/transport/fake_connection.h"
#include "support/transport/fake_packets_sender.h"

namespace vrxsend {

// ---- Time --------------------------------------------------------------------------------------------

class CTestClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow.load(); }
  void Advance(long long llMicroseconds) { m_llNow.fetch_add(llMicroseconds); }

 private:
  std::atomic<long long> m_llNow{5000000};
};

// ---- The hub -------------------------------------------------------------------------------------------

class CSendingHub : public vrxtest::CTestHub {
 public:
  CSendingHub() : m_scheduler(&m_clock) {}
  ~CSendingHub() override { m_scheduler.AbortAll(); }

  IScheduler* GetSendingScheduler() override { return m_pSchedulerOverride ? m_pSchedulerOverride : &m_scheduler; }
  ISchedulerClock* GetSendingSchedulerClock() override { return &m_clock; }
  unsigned int GetMaxPacketDataSize() override { return m_uiMaxPacketDataSize; }

  // Packets for any thread (the base class keeps its tags unlocked).
  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) override {
    if (m_bPoolExhausted) return nullptr;
    SBinaryPacketFields* pPacket = m_pool.GetAvailable();
    if (!pPacket) return nullptr;
    pPacket->m_iPoolStatus = SBinaryPacketFields::PPS_LOCKED;
    pPacket->m_bptPacketType = eTag;
    return pPacket;
  }

  // The record inside a "vrx:Message" envelope.
  bool PrepareMessage(IXMLAble& record, std::string& sText, CMemBlockPtr&, const void** ppData,
                      int* piLength) override {
    if (m_bRefusePrepare) return false;
    CEasyXML document;
    CEasyXMLNode xnRoot = document.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
    record.ToXML(xnRoot);
    if (!document.GetXML(sText)) return false;
    *ppData = sText.data();
    *piLength = static_cast<int>(sText.size());
    return true;
  }
  bool BuildDeviceConnectionMessagesForMonitor(int iDeviceID, CStringsVector& vTexts,
                                               CMessagingConnnectionContext*) override {
    ++m_mapBuilds[iDeviceID];
    if (m_setUnbuildable.count(iDeviceID)) return false;
    for (int i = 0; i < m_iTextsPerDevice; ++i)
      vTexts.push_back(vrxtest::Message("<vrx:CaptureDeviceConfig vrx:DeviceID=\"" +
                                        std::to_string(iDeviceID) + "\" vrx:Part=\"" +
                                        std::to_string(i) + "\"/>"));
    return true;
  }
  bool EnqueueFCMDataMessage(const char* szID1, const char* szID2, const void* pData,
                             int iLength) override {
    if (m_bRefuseChannel) return false;
    m_vPushed.push_back(std::string(szID1) + "/" + szID2 + ":" +
                        std::string(static_cast<const char*>(pData), static_cast<size_t>(iLength)));
    return true;
  }
  IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider*, const wchar_t*,
                                      const char*) override {
    if (!m_fnCreateSender) return nullptr;
    return m_fnCreateSender();
  }

  CTestClock m_clock;
  CStaticStickyImpl<CScheduler> m_scheduler;
  IScheduler* m_pSchedulerOverride = nullptr;
  unsigned int m_uiMaxPacketDataSize = 0;
  bool m_bRefusePrepare = false;
  bool m_bRefuseChannel = false;
  int m_iTextsPerDevice = 2;
  std::set<int> m_setUnbuildable;
  std::map<int, int> m_mapBuilds;
  std::vector<std::string> m_vPushed;
  std::function<IPacketsSender*()> m_fnCreateSender;
};

// ---- Reading what was sent -------------------------------------------------------------------------

// The fields of one sent packet that the tests look at.
struct SSentPacket {
  int iType = 0;
  uint32_t dwFlags = 0;
  uint32_t dwNumber = 0;
  uint32_t dwAck = 0;
  std::string sPayload;
  int iError = -1;
};

inline SSentPacket ReadSentPacket(const std::string& sBytes) {
  SBinaryPacketFields packet;
  SSentPacket sent;
  sent.iError = packet.ReadItemsFromPacket(sBytes.data(), static_cast<int>(sBytes.size()));
  sent.iType = static_cast<int>(packet.m_bptPacketType);
  sent.dwFlags = packet.m_dwFlags;
  sent.dwNumber = packet.m_dwPacketIndex;
  sent.dwAck = packet.m_dwAckNumber;
  if (packet.m_pPayloadPtr && packet.m_iPayloadLength > 0)
    sent.sPayload.assign(reinterpret_cast<const char*>(packet.m_pPayloadPtr),
                         static_cast<size_t>(packet.m_iPayloadLength));
  return sent;
}

// A type-18 packet from the peer, as the hub hands it over (parsed from its
// wire bytes, which the caller keeps alive).
inline bool ParsePeerPacket(SBinaryPacketFields& packet, const std::string& sBytes) {
  return packet.ReadItemsFromPacket(sBytes.data(), static_cast<int>(sBytes.size())) == 0 &&
         packet.m_bValid;
}

// The wire bytes of a type-18 packet with the given fields.
inline std::string PeerPiece(uint32_t dwFlags, uint32_t dwNumber, uint32_t dwAck,
                             const std::string& sPayload) {
  SBinaryPacketFields packet;
  packet.AllocateCompressedMessagePacket(sPayload.data(), static_cast<int>(sPayload.size()), dwFlags,
                                         dwNumber, dwAck);
  return std::string(reinterpret_cast<const char*>(packet.m_pPacketBytes),
                     static_cast<size_t>(packet.m_iPacketLength));
}

// zlib (level 1) of a text, as a peer compresses it.
inline std::string Compress(const std::string& sText) {
  std::string sOut(sText.size() + 100, '\0');
  unsigned int uiLength = static_cast<unsigned int>(sOut.size());
  mu::ZlibCompressBuffer(&sOut[0], &uiLength, sText.data(), static_cast<unsigned int>(sText.size()));
  sOut.resize(uiLength);
  return sOut;
}

// A text that does not compress: n hexadecimal digits from a seeded
// generator.
inline std::string NoiseText(size_t uLength, uint32_t uSeed) {
  std::string s;
  uint32_t x = uSeed * 2654435761u + 1;
  for (size_t i = 0; i < uLength; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back("0123456789abcdef"[x & 15]);
  }
  return s;
}

}  // namespace vrxsend

// Two UDP packet sessions on 127.0.0.1 that talk through a lossy relay of
// the test: each session's datagram listener hands type-18 and type-13
// packets to its context the way the hub does (under the conversation
// mutex); each session sends to its own relay socket, which drops,
// duplicates and holds back datagrams by a seeded generator before passing
// them to the other session's listener.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

#include "support/messaging/sending_test_support.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace vrxsend {

// What the hub does with the datagrams of a plain packet session.
class CSessionParser : public IPacketParser {
 public:
  void ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int,
                     const void* pData, int iLength, IReturnablePacket* pPacket) override {
    m_iDatagrams.fetch_add(1);
    SBinaryPacketFields packet;
    if (packet.ReadItemsFromPacket(pData, iLength) == 0 && packet.m_bValid && m_pContext) {
      const uint32_t uType = packet.m_bptPacketType;
      const bool bSession =
          (uType == SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE && !(packet.m_dwFlags & 0x12)) ||
          uType == SBinaryPacketFields::BPT_COMPRESSED_MESSAGE;
      if (uType == SBinaryPacketFields::BPT_COMPRESSED_MESSAGE) packet.m_dwFlags = 0;
      if (bSession) {
        CMutexProtection lock(m_pContext->GetConversationMutex());
        m_pContext->HandleCompressedMessagePacket(packet);
      }
    }
    if (pPacket) pPacket->ReturnPacket();
  }
  IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }

  CMessagingConnnectionContext* m_pContext = nullptr;
  std::atomic<int> m_iDatagrams{0};
};

// Two relay sockets: datagrams that reach socket d go to target d.
class CLossyRelay {
 public:
  CLossyRelay(uint32_t uSeed, int iDropPercent, int iDuplicatePercent, int iHoldPercent)
      : m_rng(uSeed), m_iDrop(iDropPercent), m_iDuplicate(iDuplicatePercent), m_iHold(iHoldPercent) {
    for (int d = 0; d < 2; ++d) {
      m_aSockets[d] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(m_aSockets[d], reinterpret_cast<sockaddr*>(&address), sizeof(address));
      socklen_t uLength = sizeof(address);
      getsockname(m_aSockets[d], reinterpret_cast<sockaddr*>(&address), &uLength);
      m_aPorts[d] = ntohs(address.sin_port);
      fcntl(m_aSockets[d], F_SETFL, O_NONBLOCK);
    }
  }
  ~CLossyRelay() {
    for (int iSocket : m_aSockets)
      if (iSocket >= 0) close(iSocket);
  }
  CLossyRelay(const CLossyRelay&) = delete;
  CLossyRelay& operator=(const CLossyRelay&) = delete;

  int Port(int d) const { return m_aPorts[d]; }
  void SetTarget(int d, int iPort) { m_aTargets[d] = iPort; }

  // Passes on what arrived; a held datagram goes after the next one of its
  // direction, or on its own after a few quiet rounds.
  void Pump() {
    char aBuffer[70000];
    for (int d = 0; d < 2; ++d) {
      for (;;) {
        const ssize_t n = recv(m_aSockets[d], aBuffer, sizeof(aBuffer), 0);
        if (n <= 0) break;
        Pass(d, std::string(aBuffer, static_cast<size_t>(n)));
      }
      if (!m_asHeld[d].empty() && ++m_aiHeldRounds[d] > 3) {
        Send(d, m_asHeld[d]);
        m_asHeld[d].clear();
      }
    }
  }

  int m_iDropped = 0;
  int m_iDuplicated = 0;
  int m_iReordered = 0;
  int m_iPassed = 0;

 private:
  void Pass(int d, const std::string& sDatagram) {
    const int iRoll = static_cast<int>(m_rng() % 100);
    if (iRoll < m_iDrop) {
      ++m_iDropped;
      return;
    }
    if (iRoll < m_iDrop + m_iDuplicate) {
      ++m_iDuplicated;
      Send(d, sDatagram);
      Send(d, sDatagram);
      return;
    }
    if (iRoll < m_iDrop + m_iDuplicate + m_iHold && m_asHeld[d].empty()) {
      m_asHeld[d] = sDatagram;
      m_aiHeldRounds[d] = 0;
      return;
    }
    Send(d, sDatagram);
    if (!m_asHeld[d].empty()) {
      ++m_iReordered;
      Send(d, m_asHeld[d]);
      m_asHeld[d].clear();
    }
  }
  void Send(int d, const std::string& sDatagram) {
    ++m_iPassed;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(m_aTargets[d]));
    sendto(m_aSockets[d], sDatagram.data(), sDatagram.size(), 0,
           reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }

  std::mt19937 m_rng;
  int m_iDrop, m_iDuplicate, m_iHold;
  int m_aSockets[2] = {-1, -1};
  int m_aPorts[2] = {0, 0};
  int m_aTargets[2] = {0, 0};
  std::string m_asHeld[2];
  int m_aiHeldRounds[2] = {0, 0};
};

// Side 0 is a client session, side 1 the accepted one; both accept split
// messages. Each side's datagrams go through relay socket d to the other.
struct SUdpSessionPair {
  explicit SUdpSessionPair(uint32_t uSeed, unsigned int uiMaxPiece = 300)
      : relay(uSeed, 15, 10, 10) {
    provider.SetSocketTrafficListener(&listener);
    hub.m_uiMaxPacketDataSize = uiMaxPiece;
    for (int d = 0; d < 2; ++d) {
      int iPort = 0;
      apReceivers[d] = provider.AcceptPackets(nullptr, "127.0.0.1", &iPort, false, &aParsers[d]);
      if (!apReceivers[d]) return;
      apReceivers[d]->AddRef();
      aiReceiverPorts[d] = iPort;
    }
    relay.SetTarget(0, aiReceiverPorts[1]);
    relay.SetTarget(1, aiReceiverPorts[0]);
    for (int d = 0; d < 2; ++d) {
      CMessagingConnnectionContext* p = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
      p->AddRef();
      apContexts[d] = p;
      p->SetUDPContextParameters(&hub, d == 1, "127.0.0.1", "127.0.0.1", relay.Port(d), &logger,
                                 &provider, CF_VRX_BIN);
      p->SetRemoteSoftwareParams(VAT_DEVICE_APPLICATION, HSP_UNDEFINED, 1, false, false, true);
      IPacketsReceiver* pReceiver = apReceivers[d];
      hub.m_fnCreateSender = [pReceiver] { return pReceiver->CreatePacketsSender(); };
      bool bTarget = false;
      bReady = p->InitPacketsSender(bTarget) && bTarget && (d == 0 || bReady);
      aParsers[d].m_pContext = p;
    }
    hub.m_fnCreateSender = nullptr;
  }
  ~SUdpSessionPair() {
    for (int d = 0; d < 2; ++d) {
      aParsers[d].m_pContext = nullptr;
      if (apContexts[d]) {
        apContexts[d]->Disconnect();
        apContexts[d]->Release();
      }
    }
    for (IPacketsReceiver* p : apReceivers) {
      if (!p) continue;
      p->Disconnect();
      p->Release();
    }
  }
  SUdpSessionPair(const SUdpSessionPair&) = delete;
  SUdpSessionPair& operator=(const SUdpSessionPair&) = delete;

  // Runs every job that is due now.
  void RunJobs() {
    while (hub.m_scheduler.Poll() == IScheduler::PollTookEntries) {
    }
  }
  // The indices of the test events side d received, in order.
  std::vector<int> Received(int d) {
    std::vector<int> v;
    for (auto& record : hub.m_vRecords) {
      if (record.pContext != apContexts[d]) continue;
      const size_t uAt = record.sAttributes.find("vrx:Index=\"");
      v.push_back(uAt == std::string::npos ? -1 : atoi(record.sAttributes.c_str() + uAt + 11));
    }
    return v;
  }

  CSocketConnectionsProvider provider;
  CSocketTrafficListener listener;
  CSendingHub hub;
  vrxtest::CRecordingXMLLogger logger;
  CLossyRelay relay;
  CSessionParser aParsers[2];
  IPacketsReceiver* apReceivers[2] = {nullptr, nullptr};
  int aiReceiverPorts[2] = {0, 0};
  CMessagingConnnectionContext* apContexts[2] = {nullptr, nullptr};
  bool bReady = false;
};

// Test event i: small, or carrying an incompressible text that needs
// several pieces.
inline std::string TestEvent(int i, size_t uNoise) {
  std::string sChildren = "<vrx:CaptureDeviceEvent vrx:Index=\"" + std::to_string(i) + "\"";
  if (uNoise > 0) sChildren += " vrx:Noise=\"" + NoiseText(uNoise, static_cast<uint32_t>(i)) + "\"";
  return vrxtest::Message(sChildren + "/>");
}

}  // namespace vrxsend

// The stream of the unit tests on a bench: everything it talks to runs on
// the test's clock, and going away it checks that no job and no packet is
// left behind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/core/recording_xml_logger.h"
#include "support/transport/fake_packets_sender.h"
#include "support/transport/stream_test_support.h"

namespace vrxstream {

// One stream with everything it talks to on the test's clock: a scheduler
// the test polls, a pool of its own, a sender that keeps the datagrams and a
// logger that keeps the messages. Going away, it disconnects the stream,
// lets it go and checks that no job and no packet is left behind.
class CStreamBench {
 public:
  explicit CStreamBench(unsigned int uWindow = 512, int iPoolSize = 1200)
      : m_scheduler(&m_clock), m_supply(iPoolSize, &m_scheduler, uWindow) {
    m_pSender = vrxtest::NewFakePacketsSender(40000);
    m_pSender->AddRef();
    m_pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
    m_pStream->AddRef();
    m_pStream->SetProtocolManagement(&m_supply);
    m_pStream->SetPacketsSender(m_pSender);
    m_pStream->SetLocalAddress("127.0.0.1");
    m_pStream->SetRemoteAddress("127.0.0.2");
    m_pStream->SetRemotePort(12655);
    m_pStream->SetLogger(&m_logger);
    m_bMaps = m_pStream->AllocatePacketsMap(uWindow);
  }
  ~CStreamBench() {
    m_pStream->Disconnect();
    m_scheduler.RunDue();
    EXPECT_EQ(JobReferences(), 0) << "a job of the stream was left behind";
    m_pStream->Release();
    m_scheduler.AbortAll();
    EXPECT_EQ(m_supply.PacketsOut(), 0) << "packets were not given back to the pool";
    m_pSender->Release();
  }
  CStreamBench(const CStreamBench&) = delete;
  CStreamBench& operator=(const CStreamBench&) = delete;

  // The references on the stream beyond the bench's own: those its
  // waiting jobs hold.
  int JobReferences() {
    const int iCount = m_pStream->AddRef();
    m_pStream->Release();
    return iCount - 2;
  }

  CBiPacketStream* operator->() { return m_pStream; }
  CBiPacketStream* Stream() { return m_pStream; }

  SDelivery Deliver(const SPeerPacket& peer) {
    return vrxstream::Deliver(m_pStream, m_supply, peer);
  }
  // Runs the jobs due now, then those due within llMilliseconds, step by
  // step.
  void Run(long long llMilliseconds = 0, long long llStep = 1) {
    m_scheduler.RunDue();
    for (long long t = 0; t < llMilliseconds; t += llStep) {
      CStreamClock::AdvanceMilliseconds(llStep);
      m_scheduler.RunDue();
    }
  }
  // The datagrams sent since the last call, read back.
  std::vector<SSentPacket> Sent() { return ParseDatagrams(m_pSender->TakeDatagrams()); }
  // Sent packets of one type.
  std::vector<SSentPacket> Sent(int iType) {
    std::vector<SSentPacket> v;
    for (auto& p : Sent())
      if (p.iType == iType) v.push_back(p);
    return v;
  }

  // A server in session bySession, its answers taken.
  bool MakeServer(uint8_t bySession, uint32_t uPeerWindow = 512, uint32_t uFeatures = 0) {
    return PeerStarts(SBinaryPacketFields::BPT_STREAM_CLIENT_START, bySession, uPeerWindow, uFeatures);
  }
  // A client connected in its next session, its handshake packets taken.
  bool MakeClient(uint32_t uPeerWindow = 512, uint32_t uFeatures = 0) {
    if (!m_pStream->Connect("127.0.0.2", false, 12655, nullptr)) return false;
    Run();
    return PeerStarts(SBinaryPacketFields::BPT_STREAM_SERVER_START, m_pStream->GetSessionNumber(), uPeerWindow,
                      uFeatures);
  }
  // The peer's start (and features) delivered, the answers taken; true when
  // all were taken and the stream is connected.
  bool PeerStarts(SBinaryPacketFields::EBinaryPacketType eType, uint8_t bySession, uint32_t uPeerWindow,
                  uint32_t uFeatures) {
    SPeerPacket start;
    start.eType = eType;
    start.bySession = bySession;
    start.uWindow = uPeerWindow;
    start.uFrameSize = 1100;
    bool bOk = Deliver(start).bResult;
    if (uFeatures) bOk = Features(uFeatures) && bOk;
    Run();
    m_pSender->TakeDatagrams();
    return bOk && m_pStream->GetConnectionStatus() == IConnection::ConnectionConnected;
  }
  bool Features(uint32_t uFeatures) {
    SPeerPacket features;
    features.eType = SBinaryPacketFields::BPT_STREAM_FEATURES;
    features.bySession = m_pStream->GetSessionNumber();
    features.uFlags = uFeatures;
    return Deliver(features).bResult;
  }
  SPeerPacket Data(uint32_t uSerial, const std::string& sPayload) {
    SPeerPacket data;
    data.bySession = m_pStream->GetSessionNumber();
    data.uSerial = uSerial;
    data.sPayload = sPayload;
    return data;
  }
  SPeerPacket Ack(uint32_t uSerial) {
    SPeerPacket ack;
    ack.eType = SBinaryPacketFields::BPT_STREAM_ACK;
    ack.bySession = m_pStream->GetSessionNumber();
    ack.uSerial = uSerial;
    return ack;
  }
  int Write(const std::string& sBytes) {
    return m_pStream->Send(sBytes.data(), static_cast<int>(sBytes.size()), nullptr);
  }
  std::string Read(int iSize) {
    std::string s(static_cast<size_t>(iSize), '\0');
    const int iRead = m_pStream->Receive(&s[0], iSize);
    s.resize(static_cast<size_t>(iRead > 0 ? iRead : 0));
    return s;
  }

  CStreamClock m_clock;
  CStaticStickyImpl<CRefusingScheduler> m_scheduler;
  CStaticStickyImpl<CTestPacketsSupply> m_supply;
  vrxtest::CFakePacketsSender* m_pSender = nullptr;
  vrxtest::CRecordingXMLLogger m_logger;
  CBiPacketStream* m_pStream = nullptr;
  bool m_bMaps = false;
};

}  // namespace vrxstream

// A media stream's packet path on a real hub: a relayed stream passed on
// in serial order with gaps held back and asked for, old packets skipped
// and the loss reported, packets too far behind dropped, a numbering
// restart; resending from the store within its limits, and the store's
// ring against std::map; the codec headers of a destination; targets by
// destination.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "distribution/SerialRing.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "support/distribution/splitter_rig.h"

namespace {

using vrxtest::kUnitDevice;

// A local monitor that records the serials of the media it gets.
class CSerialsMonitor : public vrxtest::CTestMonitor {
 public:
  void HandleMediaPacket(SMediaPacket const& media) override {
    std::lock_guard<std::mutex> lock(m_mtxSerials);
    m_vSerials.push_back(media.iPacketNumber);
  }
  std::vector<int> Serials() {
    std::lock_guard<std::mutex> lock(m_mtxSerials);
    return m_vSerials;
  }

 private:
  std::mutex m_mtxSerials;
  std::vector<int> m_vSerials;
};

std::vector<int> Range(int iFirst, int iEnd) {
  std::vector<int> v;
  for (int i = iFirst; i < iEnd; ++i) v.push_back(i);
  return v;
}

// A hub with the unit's device at a frame rate that gives the stream's
// store a capacity of 32 (the smallest), a local monitor, a stream of
// video channel 0 with a local target, and a bare TCP connection that
// relays its packets.
class MediaStreamRig : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pHub = std::make_unique<vrxtest::CTestHubInstance>(&m_clock, &m_services);
    m_pDevice.Reset(new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(kUnitDevice, L"Unit"));
    m_pDevice->m_Status.m_vVideoChannels.resize(1);
    m_pDevice->m_Status.m_vVideoChannels[0].m_eCodec = MEDIA_CODEC_H264;
    m_pDevice->m_Status.m_vVideoChannels[0].m_aEncoderParams[MSD_BROADCAST].m_iFrameRate = 10;
    (*m_pHub)->RegisterCaptureDeviceHandler(m_pDevice.Get());
    m_pMonitor.Reset(new AutoDeleteThreadObjectImpl<CSerialsMonitor>());
    ASSERT_GE((*m_pHub)->RegisterMonitorHandler(m_pMonitor.Get()), 0);
    SStreamTarget local;
    local.m_eType = STT_UNDEFINED;
    local.m_dwID = 1;
    bool bNew = false, bFirst = false;
    CStickyScope scope;
    m_pStream.Reset(Map()->Connect(vrxtest::VideoSource(), local, bNew, bFirst, &m_pHub->Logger(),
                                   CStreamingMap::HUB_MAX_DELAY_US, scope));
    ASSERT_TRUE(m_pStream);
    ASSERT_EQ(m_pStream->GetStoreCapacity(), 32);
    m_pContext.Reset(new AutoDeleteThreadObjectImpl<vrxtest::CWatchedContext>(&m_bContextGone));
    m_pContext->SetTransportProtocol(TLP_TCP);
    m_pContext->SetAcceptsDeviceMedia(true);
    m_iPool = (*m_pHub)->GetBinaryPacketsAvailableCount();
  }
  void TearDown() override {
    m_pStream.Reset();
    Map()->DisconnectEverything();
    // Every packet the stream kept went back to the pool.
    EXPECT_EQ((*m_pHub)->GetBinaryPacketsAvailableCount(), m_iPool);
    (*m_pHub)->UnregisterMonitors();
    (*m_pHub)->UnregisterCaptureDevices();
    m_pHub.reset();
  }
  CStreamingMap* Map() { return static_cast<CStreamingMap*>((*m_pHub)->GetStreamingMap().Get()); }

  // One relayed packet through the stream as the hub hands it on; the
  // stream's answer (kept or not).
  bool Relay(int iSerial, unsigned long long ullTimestamp = 0, CMessagingConnnectionContext* pContext = nullptr,
             int iDevice = kUnitDevice) {
    std::string sPayload(40, static_cast<char>(iSerial));
    SMediaPacket media;
    media.iDeviceID = iDevice;
    media.eChannelType = SCT_VIDEO;
    media.iPacketNumber = iSerial;
    media.dwFlags = 3;
    media.ullTimestamp = ullTimestamp ? ullTimestamp : 5000000ull + 1000ull * static_cast<unsigned>(iSerial);
    media.pData = reinterpret_cast<const unsigned char*>(sPayload.data());
    media.iDataLength = static_cast<int>(sPayload.size());
    SBinaryPacketFields* pPacket = (*m_pHub)->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_MEDIA_PIECE);
    EXPECT_NE(pPacket, nullptr);
    if (!pPacket) return false;
    EXPECT_TRUE(pPacket->AllocateMediaPacket(media));
    // As a received packet once the hub has handed it on.
    pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_RESERVED);
    const bool bKept = m_pStream->Update(media, pPacket, pContext ? pContext : m_pContext.Get());
    if (!bKept) (*m_pHub)->ReturnPacket(pPacket);
    return bKept;
  }

  vrxtest::CHubTestClock m_clock;
  CDistributionServices m_services{nullptr};
  std::unique_ptr<vrxtest::CTestHubInstance> m_pHub;
  CStickyPtr<vrxtest::CTestCaptureDevice> m_pDevice;
  CStickyPtr<CSerialsMonitor> m_pMonitor;
  CStickyPtr<CMediaStream> m_pStream;
  std::atomic<bool> m_bContextGone{false};
  CStickyPtr<vrxtest::CWatchedContext> m_pContext;
  int m_iPool = 0;
};

TEST_F(MediaStreamRig, AGapIsHeldBackAndAskedForThenPassedOnInOrderWhenItFills) {
  IScheduler* pScheduler = (*m_pHub)->GetScheduler();
  const int iJobs = pScheduler->CountPresentPendingTasks();
  EXPECT_TRUE(Relay(0));
  EXPECT_TRUE(Relay(1));
  EXPECT_TRUE(Relay(3));
  EXPECT_EQ(m_pMonitor->Serials(), (std::vector<int>{0, 1}));
  // The request is due 100 ms later, holding the connection.
  m_clock.Advance(CMediaStream::MISSING_PACKETS_DELAY_US - 1);
  EXPECT_EQ(pScheduler->CountPresentPendingTasks(), iJobs);
  m_clock.Advance(1);
  EXPECT_EQ(pScheduler->CountPresentPendingTasks(), iJobs + 1);
  EXPECT_TRUE(Relay(2));
  EXPECT_EQ(m_pMonitor->Serials(), (std::vector<int>{0, 1, 2, 3}));
  (void)pScheduler->Poll();
  EXPECT_EQ(pScheduler->CountPresentPendingTasks(), iJobs);
  // The job let the connection go.
  m_pContext.Reset();
  EXPECT_TRUE(m_bContextGone.load());
}

TEST_F(MediaStreamRig, AGapThatOutlivesTheStoreIsSkippedAndTheLossReported) {
  for (int i = 0; i <= 4; ++i) EXPECT_TRUE(Relay(i));
  for (int i = 6; i <= 38; ++i) EXPECT_TRUE(Relay(i));
  std::vector<int> vExpected = Range(0, 5);
  const std::vector<int> vAfter = Range(6, 39);
  vExpected.insert(vExpected.end(), vAfter.begin(), vAfter.end());
  EXPECT_EQ(m_pMonitor->Serials(), vExpected);
  int iLost = 0, iLongDelay = 0, iLongQueue = 0, iMany = 0;
  (*m_pHub)->GetMediaPacketLossStatistics(iLost, iLongDelay, iLongQueue, iMany);
  // Serial 5 alone never came.
  EXPECT_EQ(iLost, 1);
  EXPECT_EQ(iLongQueue, 1);
  EXPECT_EQ((*m_pHub).Logger().Count("Skipping media stream packets"), 1);
}

TEST_F(MediaStreamRig, ALatePacketIsKeptAndOneTooFarBehindIsDropped) {
  for (int i = 0; i <= 45; ++i) {
    if (i == 25) continue;
    EXPECT_TRUE(Relay(i));
  }
  EXPECT_EQ(m_pMonitor->Serials(), Range(0, 25));
  // 20 behind the newest: kept, and the held-back ones follow it.
  EXPECT_TRUE(Relay(25));
  EXPECT_EQ(m_pMonitor->Serials(), Range(0, 46));
  // 40 behind: neither kept nor passed on.
  EXPECT_FALSE(Relay(5));
  EXPECT_EQ(m_pMonitor->Serials().size(), 46u);
}

TEST_F(MediaStreamRig, ANumberingRestartReleasesTheStoreAndStartsTheSequenceAgain) {
  for (int i = 0; i <= 9; ++i) EXPECT_TRUE(Relay(i));
  EXPECT_TRUE(Relay(0, 9000000));
  EXPECT_TRUE(Relay(1, 9001000));
  std::vector<int> vExpected = Range(0, 10);
  vExpected.push_back(0);
  vExpected.push_back(1);
  EXPECT_EQ(m_pMonitor->Serials(), vExpected);
}

// What a resend cannot serve, whatever the connection does with what it
// is given (the resending itself is shown over a real connection).
TEST_F(MediaStreamRig, AResendCountsWhatTheStoreCannotServe) {
  for (int i = 100; i <= 131; ++i) EXPECT_TRUE(Relay(i));
  struct SCase {
    uint32_t dwFirst;
    uint32_t dwCount;
    const char* szLog;
  } const cases[] = {
      {10, 20, "Exceeded last packet to resend"},  // all below the oldest kept
      {200, 5, "Requested packet not kept"},       // beyond the newest
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.dwFirst);
    const int iLogged = (*m_pHub).Logger().Count(c.szLog);
    EXPECT_EQ(m_pStream->SendStoredPackets(c.dwFirst, c.dwCount, m_pContext.Get()), 0);
    unsigned int uInserted = 0, uResent = 0, uFailed = 0;
    ASSERT_TRUE(m_pStream->GetResendingStats(uInserted, uResent, uFailed, true));
    EXPECT_EQ(uResent, 0u);
    EXPECT_EQ(uFailed, 1u);
    EXPECT_EQ((*m_pHub).Logger().Count(c.szLog), iLogged + 1);
  }
  // Without a connection nothing is tried.
  EXPECT_EQ(m_pStream->SendStoredPackets(100, 5, nullptr), 0);
}

// A packet the hub does not keep (it finds no time for its device) goes
// back to the pool once sent: the store must not hold it for a resend.
TEST_F(MediaStreamRig, APacketTheHubDoesNotKeepIsNotKeptForResendingEither) {
  EXPECT_FALSE(Relay(0, 0, nullptr, 99));
  const int iNotKept = (*m_pHub).Logger().Count("Requested packet not kept");
  EXPECT_EQ(m_pStream->SendStoredPackets(0, 1, m_pContext.Get()), 0);
  EXPECT_EQ((*m_pHub).Logger().Count("Requested packet not kept"), iNotKept + 1);
  EXPECT_EQ((*m_pHub).Logger().Count("Binary packet not ready to resend"), 0);
}

// The pool runs dry and takes back the oldest kept packet, held by a
// stream the streaming map no longer finds (one leaving it), while the
// map's stream of the same source keeps a packet under the same serial.
// The map's stream keeps its own packet, and the leaving stream, released
// once the packet carries the map's stream's next serial, frees only what
// it still holds: both packets stay kept, and all come back in the end.
TEST_F(MediaStreamRig, APacketTheHubTakesBackIsTouchedByNoStreamButItsNewHolder) {
  CStickyPtr<CMediaStream> pLeaving(new AutoDeleteThreadObjectImpl<CMediaStream>());
  pLeaving->SetManagement(m_pHub->Get());
  pLeaving->SetLogger(&m_pHub->Logger());
  pLeaving->SetSource(vrxtest::VideoSource());
  pLeaving->UpdatePacketsMap();
  ASSERT_GT(pLeaving->GetStoreCapacity(), 0);
  auto Fill = [](SBinaryPacketFields* pPacket, int iSerial, unsigned long long ullTimestamp,
                 const std::string& sPayload, SMediaPacket& media) {
    media.iDeviceID = kUnitDevice;
    media.eChannelType = SCT_VIDEO;
    media.iPacketNumber = iSerial;
    media.dwFlags = 3;
    media.ullTimestamp = ullTimestamp;
    media.pData = reinterpret_cast<const unsigned char*>(sPayload.data());
    media.iDataLength = static_cast<int>(sPayload.size());
    if (!pPacket->AllocateMediaPacket(media)) return false;
    pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_RESERVED);
    return true;
  };
  const std::string sPayload(40, 'x');
  SMediaPacket media;
  SBinaryPacketFields* pTaken = (*m_pHub)->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_MEDIA_PIECE);
  ASSERT_NE(pTaken, nullptr);
  ASSERT_TRUE(Fill(pTaken, 5, 1000, sPayload, media));
  ASSERT_TRUE(pLeaving->Update(media, pTaken, m_pContext.Get()));
  // The map's stream keeps serial 5 as well, later.
  EXPECT_TRUE(Relay(5, 2000000));
  ASSERT_EQ((*m_pHub)->GetReservedPacketsCount(), 2);

  std::vector<SBinaryPacketFields*> vHeld;
  while ((*m_pHub)->GetBinaryPacketsAvailableCount() > 0)
    vHeld.push_back((*m_pHub)->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_MEDIA_PIECE));
  // Dry: the oldest kept packet changes hands.
  SBinaryPacketFields* pReused = (*m_pHub)->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_MEDIA_PIECE);
  ASSERT_EQ(pReused, pTaken);
  EXPECT_EQ((*m_pHub)->GetReservedPacketsCount(), 1);
  // Its new holder: the map's stream, with its next serial.
  ASSERT_TRUE(Fill(pReused, 6, 2001000, sPayload, media));
  ASSERT_TRUE(m_pStream->Update(media, pReused, m_pContext.Get()));
  EXPECT_EQ((*m_pHub)->GetReservedPacketsCount(), 2);

  pLeaving->ReleaseResources();
  pLeaving.Reset();
  EXPECT_EQ((*m_pHub)->GetReservedPacketsCount(), 2);
  for (SBinaryPacketFields* pPacket : vHeld) (*m_pHub)->ReturnPacket(pPacket);
  EXPECT_EQ(m_pMonitor->Serials(), (std::vector<int>{5, 6}));
  // TearDown: the map's stream gives both back, so the pool is whole.
}

TEST(StreamHeaders, ParameterSetsMakeTheAvcConfigurationOnlyWhenBothAreKnown) {
  const std::string kStart("\x00\x00\x00\x01", 4);
  const std::string kSPS("\x67\x64\x00\x28\xAC", 5);
  const std::string kSPS2("\x67\x64\x00\x29\xAC", 5);
  const std::string kPPS("\x68\xEE\x3C", 3);
  auto Packet = [](const std::string& s, uint32_t dwFlags = 3) {
    SMediaPacket media;
    media.dwFlags = dwFlags;
    media.pData = reinterpret_cast<const unsigned char*>(s.data());
    media.iDataLength = static_cast<int>(s.size());
    return media;
  };
  SStreamEncoderVars vars;
  const std::string sBoth = kStart + kSPS + kStart + kPPS;
  vars.ExtractH264Header(Packet(sBoth), nullptr);
  int iSize = 0;
  const uint8_t* pHeader = vars.GetMP4Header(iSize);
  ASSERT_NE(pHeader, nullptr);
  EXPECT_EQ(iSize, static_cast<int>(kSPS.size() + kPPS.size() + 11));
  const std::string sExpected = std::string("\x01\x64\x00\x28\xFF\xE1\x00\x05", 8) + kSPS + std::string("\x01\x00\x03", 3) + kPPS;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pHeader), static_cast<size_t>(iSize)), sExpected);
  // A fragment that is not the first is not looked at.
  vars.ExtractH264Header(Packet(kStart + kSPS2, 2), nullptr);
  EXPECT_NE(vars.GetMP4Header(iSize), nullptr);
  // A new SPS alone: not ready until a PPS comes.
  vars.ExtractH264Header(Packet(kStart + kSPS2), nullptr);
  EXPECT_EQ(vars.GetMP4Header(iSize), nullptr);
  vars.ExtractH264Header(Packet(kStart + kPPS), nullptr);
  ASSERT_NE(vars.GetMP4Header(iSize), nullptr);
  EXPECT_EQ(static_cast<uint8_t>(vars.GetMP4Header(iSize)[3]), 0x29);
}

// The parameter sets are cut at 4-byte start codes only, wherever the
// bytes 0 and 1 lie around them.
TEST(StreamHeaders, ParameterSetsAreCutAtFourByteStartCodesOnly) {
  const std::string k4("\x00\x00\x00\x01", 4);
  const std::string kSPS("\x67\x64\x00\x28", 4);
  // Zeros, ones and 3-byte codes but no 4-byte one.
  const std::string kScattered("\x00\x05\x00\x00\x07\x01\x0A\x00\x00\x01\x0D\x00\x0F\x01\x11\x12\x13\x14\x00\x00", 20);
  struct SCase {
    const char* szName;
    std::string sPayload;
    std::string sSPS, sPPS;  // as the configuration record holds them
  } const cases[] = {
      {"plain", k4 + kSPS + k4 + std::string("\x68\x01", 2), kSPS, std::string("\x68\x01", 2)},
      {"3-byte code inside a set", k4 + kSPS + std::string("\x00\x00\x01\x05", 4) + k4 + "\x68",
       kSPS + std::string("\x00\x00\x01\x05", 4), "\x68"},
      {"five zeros before the 1", k4 + kSPS + std::string("\x00\x00", 2) + k4 + "\x68\x02",
       kSPS + std::string("\x00\x00", 2), "\x68\x02"},
      {"ones and zeros in the sets", k4 + kSPS + std::string("\x01\x00\x01\x00\x00\x01", 6) + k4 +
                                         std::string("\x68\x01\x01", 3),
       kSPS + std::string("\x01\x00\x01\x00\x00\x01", 6), std::string("\x68\x01\x01", 3)},
      {"a start code at the very end", k4 + kSPS + k4 + "\x68" + k4, kSPS, "\x68"},
      {"no leading start code", kSPS + k4 + "\x68\x03", kSPS, "\x68\x03"},
      {"long sets with scattered zeros",
       k4 + kSPS + kScattered + k4 + std::string("\x68\x00\x04", 3) + kScattered + kScattered,
       kSPS + kScattered, std::string("\x68\x00\x04", 3) + kScattered + kScattered},
      {"the code at each place of a word", k4 + kSPS + kScattered.substr(0, 9) + k4 + "\x68",
       kSPS + kScattered.substr(0, 9), "\x68"},
      {"", k4 + kSPS + kScattered.substr(0, 10) + k4 + "\x68", kSPS + kScattered.substr(0, 10), "\x68"},
      {"", k4 + kSPS + kScattered.substr(0, 11) + k4 + "\x68", kSPS + kScattered.substr(0, 11), "\x68"},
      {"", k4 + kSPS + kScattered.substr(0, 12) + k4 + "\x68", kSPS + kScattered.substr(0, 12), "\x68"},
      {"", k4 + kSPS + kScattered.substr(0, 13) + k4 + "\x68", kSPS + kScattered.substr(0, 13), "\x68"},
      {"", k4 + kSPS + kScattered.substr(0, 14) + k4 + "\x68", kSPS + kScattered.substr(0, 14), "\x68"},
      {"", k4 + kSPS + kScattered.substr(0, 15) + k4 + "\x68", kSPS + kScattered.substr(0, 15), "\x68"},
      {"", k4 + kSPS + kScattered.substr(0, 16) + k4 + "\x68", kSPS + kScattered.substr(0, 16), "\x68"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SStreamEncoderVars vars;
    SMediaPacket media;
    media.dwFlags = 3;
    media.pData = reinterpret_cast<const unsigned char*>(c.sPayload.data());
    media.iDataLength = static_cast<int>(c.sPayload.size());
    vars.ExtractH264Header(media, nullptr);
    int iSize = 0;
    const uint8_t* pHeader = vars.GetMP4Header(iSize);
    ASSERT_NE(pHeader, nullptr);
    const std::string sHeader(reinterpret_cast<const char*>(pHeader), static_cast<size_t>(iSize));
    ASSERT_EQ(sHeader.size(), c.sSPS.size() + c.sPPS.size() + 11);
    EXPECT_EQ(sHeader.substr(8, c.sSPS.size()), c.sSPS);
    EXPECT_EQ(sHeader.substr(11 + c.sSPS.size()), c.sPPS);
  }
}

TEST(StreamHeaders, AnAdtsHeaderGivesTheAudioSpecificConfig) {
  struct SCase {
    std::string sAdts;
    std::string sConfig;
  } const cases[] = {
      // AAC-LC (profile 1), 48 kHz (index 3), stereo.
      {std::string("\xFF\xF1\x4C\x80\x00\x1F\xFC", 7), std::string("\x11\x90", 2)},
      // AAC-LC, 44.1 kHz (index 4), mono.
      {std::string("\xFF\xF1\x50\x40\x00\x1F\xFC", 7), std::string("\x12\x08", 2)},
  };
  for (const SCase& c : cases) {
    SStreamEncoderVars vars;
    SMediaPacket media;
    media.pData = reinterpret_cast<const unsigned char*>(c.sAdts.data());
    media.iDataLength = static_cast<int>(c.sAdts.size());
    vars.ExtractAACHeader(media);
    int iSize = 0;
    const uint8_t* p = vars.GetMP4Header(iSize);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(iSize)), c.sConfig);
  }
  // Not ADTS: nothing.
  SStreamEncoderVars vars;
  const std::string sOther("\x12\x34\x56\x78", 4);
  SMediaPacket media;
  media.pData = reinterpret_cast<const unsigned char*>(sOther.data());
  media.iDataLength = 4;
  vars.ExtractAACHeader(media);
  int iSize = 0;
  EXPECT_EQ(vars.GetMP4Header(iSize), nullptr);
}

}  // namespace

// ---- What the guest distribution keeps on the stream ----------------------------------------

namespace {

// A video fragment of the stream with its own payload.
struct SFragmentPacket {
  SFragmentPacket(int iSerial, uint32_t dwFlags, std::string s) : sPayload(std::move(s)) {
    media.iDeviceID = kUnitDevice;
    media.eChannelType = SCT_VIDEO;
    media.iPacketNumber = iSerial;
    media.dwFlags = dwFlags;
    media.ullTimestamp = 7000000ull + static_cast<unsigned>(iSerial);
    media.pData = reinterpret_cast<const unsigned char*>(sPayload.data());
    media.iDataLength = static_cast<int>(sPayload.size());
  }
  std::string sPayload;
  SMediaPacket media;
};

std::string Bytes(const CMemBlockPtr& block) {
  return std::string(reinterpret_cast<const char*>(block.m_pData), block.m_uiLength);
}

}  // namespace

TEST_F(MediaStreamRig, TheGuestReadyFlagHoldsOnlyWhileSerialsFollowEachOther) {
  EXPECT_FALSE(m_pStream->IsGuestReady());
  struct {
    int iSerial;
    unsigned long long ullTimestamp;
    bool bReady;
  } const kRows[] = {
      {0, 5000000, true},   // the first packet seen
      {1, 5001000, true},   // last + 1
      {3, 5003000, false},  // a gap
      {4, 5004000, true},   // follows the one before, whatever came earlier
      {0, 9000000, false},  // a numbering restart
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.iSerial);
    m_pStream->SetGuestReady();
    EXPECT_TRUE(Relay(row.iSerial, row.ullTimestamp));
    EXPECT_EQ(m_pStream->IsGuestReady(), row.bReady);
  }
  // Once cleared it stays so until the distribution sets it again.
  EXPECT_TRUE(Relay(1, 9001000));
  EXPECT_FALSE(m_pStream->IsGuestReady());
}

TEST_F(MediaStreamRig, TheLatestPacketTimeIDIsTheLargestSeen) {
  CMediaStream::SMediaPacketTimeID id;
  EXPECT_FALSE(m_pStream->GetLatestPacketTimeID(id));
  EXPECT_TRUE(Relay(0, 5000000));
  EXPECT_TRUE(Relay(2, 6000000));
  EXPECT_TRUE(Relay(1, 5500000));  // later in serial, earlier in time
  ASSERT_TRUE(m_pStream->GetLatestPacketTimeID(id));
  EXPECT_EQ(id.ullTimestamp, 6000000u);
  EXPECT_EQ(id.dwSerial, 2u);
  uint64_t ullLast = 0;
  ASSERT_TRUE(m_pStream->GetLastTimestamp(ullLast));
  EXPECT_EQ(ullLast, 5500000u);
}

TEST_F(MediaStreamRig, TheLastCompleteFrameTimestampIsValidOnceSet) {
  uint64_t ull = 1;
  EXPECT_FALSE(m_pStream->GetLastCompletePacketTimestamp(ull));
  m_pStream->SetLastCompletePacketTimestamp(0);
  EXPECT_TRUE(m_pStream->GetLastCompletePacketTimestamp(ull));
  EXPECT_EQ(ull, 0u);
  m_pStream->SetLastCompletePacketTimestamp(123456789);
  EXPECT_TRUE(m_pStream->GetLastCompletePacketTimestamp(ull));
  EXPECT_EQ(ull, 123456789u);
}

TEST_F(MediaStreamRig, ThreeFragmentsAreStitchedIntoOneFrameAndItsBytesRead) {
  const std::string sA = std::string("\x00\x00\x00\x01\x65", 5) + std::string(995, 'a');
  const std::string sB(1000, 'b'), sC(321, 'c');
  SFragmentPacket first(10, SMediaPacket::MPF_FIRST_FRAGMENT, sA), middle(11, 0, sB),
      last(12, SMediaPacket::MPF_LAST_FRAGMENT, sC);
  CMemBlockPtr frame;
  uint8_t by = 0;
  EXPECT_FALSE(m_pStream->GetByteFromCompletePacketOffset(0, by));  // nothing stitched yet
  EXPECT_FALSE(m_pStream->StitchMediaPacket(first.media, frame));
  // The frame in progress already answers for its NAL header byte.
  ASSERT_TRUE(m_pStream->GetByteFromCompletePacketOffset(4, by));
  EXPECT_EQ(by, 0x65);
  EXPECT_FALSE(m_pStream->StitchMediaPacket(middle.media, frame));
  EXPECT_EQ(frame.m_uiLength, 0u);
  ASSERT_TRUE(m_pStream->StitchMediaPacket(last.media, frame));
  EXPECT_EQ(Bytes(frame), sA + sB + sC);
  const int iSize = static_cast<int>(sA.size() + sB.size() + sC.size());
  struct {
    int iOffset;
    bool bRead;
    uint8_t byValue;
  } const kOffsets[] = {{-1, false, 0}, {0, true, 0x00}, {iSize - 1, true, 'c'}, {iSize, false, 0}};
  for (const auto& row : kOffsets) {
    SCOPED_TRACE(row.iOffset);
    uint8_t byRead = 0x5A;
    EXPECT_EQ(m_pStream->GetByteFromCompletePacketOffset(row.iOffset, byRead), row.bRead);
    EXPECT_EQ(byRead, row.bRead ? row.byValue : 0x5A);
  }
  // A continuation that does not follow is refused and does not hand out
  // the frame completed before it.
  CMemBlockPtr again;
  SFragmentPacket stray(14, SMediaPacket::MPF_LAST_FRAGMENT, "zz");
  EXPECT_FALSE(m_pStream->StitchMediaPacket(stray.media, again));
  EXPECT_EQ(again.m_uiLength, 0u);
}

TEST_F(MediaStreamRig, AFrameWithAMissingFragmentOrPastEightMebibytesIsNotStitched) {
  CMemBlockPtr frame;
  SFragmentPacket first(20, SMediaPacket::MPF_FIRST_FRAGMENT, std::string(100, 'x')),
      skipped(22, SMediaPacket::MPF_LAST_FRAGMENT, std::string(100, 'y'));
  EXPECT_FALSE(m_pStream->StitchMediaPacket(first.media, frame));
  EXPECT_FALSE(m_pStream->StitchMediaPacket(skipped.media, frame));
  // A frame one byte past the bound.
  const int kHalf = CMediaPacketsStitcher::MAX_FRAME_SIZE / 2;
  SFragmentPacket big1(30, SMediaPacket::MPF_FIRST_FRAGMENT, std::string(static_cast<size_t>(kHalf), 'p')),
      big2(31, SMediaPacket::MPF_LAST_FRAGMENT, std::string(static_cast<size_t>(kHalf) + 1, 'q'));
  EXPECT_FALSE(m_pStream->StitchMediaPacket(big1.media, frame));
  EXPECT_FALSE(m_pStream->StitchMediaPacket(big2.media, frame));
  EXPECT_EQ(frame.m_uiLength, 0u);
  // Exactly at the bound it is one frame.
  SFragmentPacket fit1(40, SMediaPacket::MPF_FIRST_FRAGMENT, std::string(static_cast<size_t>(kHalf), 'p')),
      fit2(41, SMediaPacket::MPF_LAST_FRAGMENT, std::string(static_cast<size_t>(kHalf), 'q'));
  EXPECT_FALSE(m_pStream->StitchMediaPacket(fit1.media, frame));
  ASSERT_TRUE(m_pStream->StitchMediaPacket(fit2.media, frame));
  EXPECT_EQ(frame.m_uiLength, static_cast<unsigned>(CMediaPacketsStitcher::MAX_FRAME_SIZE));
}

namespace {

// The decoder configuration copies three bytes of the SPS and keeps each
// set's length in 16 bits: sets outside that build no header.
TEST(StreamHeaders, ParameterSetsTheRecordCannotHoldBuildNoHeader) {
  const std::string kStart("\x00\x00\x00\x01", 4);
  auto Set = [](char cType, size_t nLength) {
    std::string s(nLength, '\x5A');
    s[0] = cType;
    return s;
  };
  struct {
    size_t nSps, nPps;
    bool bHeader;
  } const kRows[] = {
      {3, 4, false},
      {4, 4, true},
      {5, 65536, false},
      {5, 65535, true},
      {65536, 4, false},
      {65535, 4, true},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::to_string(row.nSps) + "/" + std::to_string(row.nPps));
    const std::string s = kStart + Set('\x67', row.nSps) + kStart + Set('\x68', row.nPps);
    SMediaPacket media;
    media.dwFlags = 3;
    media.pData = reinterpret_cast<const unsigned char*>(s.data());
    media.iDataLength = static_cast<int>(s.size());
    SStreamEncoderVars vars;
    vars.ExtractH264Header(media, nullptr);
    int iSize = 0;
    const uint8_t* pHeader = vars.GetMP4Header(iSize);
    EXPECT_EQ(pHeader != nullptr, row.bHeader);
    if (pHeader) {
      EXPECT_EQ(iSize, static_cast<int>(row.nSps + row.nPps + 11));
    }
  }
}

// The store's pool has one node more than its capacity; an insert that
// finds it full keeps nothing, so the stream sends that packet unkept.
TEST(StreamReservedPacketsMap, AnInsertMeetingAFullStoreKeepsNothing) {
  constexpr int kCapacity = 4;
  CStreamReservedPacketsMap store(kCapacity, nullptr);
  std::vector<SBinaryPacketFields> vPackets(kCapacity + 3);
  struct {
    uint32_t dwSerial;
    bool bKept;
  } const kRows[] = {{0, true}, {1, true}, {1, false}, {2, true}, {3, true}, {4, true}, {5, false}, {9, false}};
  size_t nPacket = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.dwSerial);
    EXPECT_EQ(store.Insert(row.dwSerial, &vPackets[nPacket++ % vPackets.size()]), row.bKept);
  }
  EXPECT_EQ(store.Size(), static_cast<size_t>(kCapacity + 1));
  EXPECT_EQ(store.Packets().count(5), 0u);
  // With room again, a new serial is kept.
  (void)store.Packets().erase(store.Packets().begin());
  EXPECT_TRUE(store.Insert(5, &vPackets[0]));
  store.Packets().clear();
}

// The store's ring against std::map: the same entries in the same order
// after every insert and erase, at either end or inside, with the ring
// wrapping round its slots, a full ring refusing, and serials near the top
// of the 32-bit range.
TEST(StreamReservedPacketsMap, TheRingKeepsTheOrderAMapKeeps) {
  constexpr size_t kSlots = 7;
  CSerialRing<int> ring(kSlots);
  std::map<uint32_t, int> model;
  auto Same = [&](const char* szStep) {
    SCOPED_TRACE(szStep);
    ASSERT_EQ(ring.size(), model.size());
    auto it = ring.begin();
    for (const auto& entry : model) {
      ASSERT_EQ(it->first, entry.first);
      EXPECT_EQ(it->second, entry.second);
      ++it;
    }
    EXPECT_TRUE(it == ring.end());
    if (!model.empty()) {
      EXPECT_EQ(ring.rbegin()->first, model.rbegin()->first);
    }
  };
  uint32_t dwRandom = 12345;
  auto Next = [&] {
    dwRandom = dwRandom * 1103515245u + 12345u;
    return dwRandom >> 8;
  };
  const uint32_t aBases[] = {0, 0xFFFFFFF0u};
  for (uint32_t dwBase : aBases) {
    ring.clear();
    model.clear();
    for (int iStep = 0; iStep < 2000; ++iStep) {
      const uint32_t dwSerial = dwBase + Next() % 12;
      const int iValue = iStep;
      switch (Next() % 4) {
        case 0:
        case 1: {
          // An insert, at the end half of the time as a live stream's.
          const uint32_t dwAt = (Next() % 2 && !model.empty() && model.rbegin()->first < 0xFFFFFFFFu)
                                    ? model.rbegin()->first + 1
                                    : dwSerial;
          auto placed = ring.emplace(dwAt, iValue);
          const bool bFull = model.size() == kSlots && model.count(dwAt) == 0;
          if (bFull) {
            EXPECT_FALSE(placed.second);
            EXPECT_TRUE(placed.first == ring.end());
          } else {
            const bool bNew = model.emplace(dwAt, iValue).second;
            EXPECT_EQ(placed.second, bNew);
            ASSERT_FALSE(placed.first == ring.end());
            EXPECT_EQ(placed.first->first, dwAt);
            EXPECT_EQ(placed.first->second, model[dwAt]);
          }
          break;
        }
        case 2: {
          // An erase found by serial; the iterator returned is the next one.
          auto itModel = model.find(dwSerial);
          auto itRing = ring.find(dwSerial);
          ASSERT_EQ(itRing == ring.end(), itModel == model.end());
          EXPECT_EQ(ring.count(dwSerial), model.count(dwSerial));
          if (itModel == model.end()) break;
          itModel = model.erase(itModel);
          itRing = ring.erase(itRing);
          ASSERT_EQ(itRing == ring.end(), itModel == model.end());
          if (itModel != model.end()) {
            EXPECT_EQ(itRing->first, itModel->first);
          }
          break;
        }
        default: {
          // The oldest goes, as a live stream drops it; lower_bound agrees.
          if (!model.empty()) {
            (void)model.erase(model.begin());
            (void)ring.erase(ring.begin());
          }
          auto itModel = model.lower_bound(dwSerial);
          auto itRing = ring.lower_bound(dwSerial);
          ASSERT_EQ(itRing == ring.end(), itModel == model.end());
          if (itModel != model.end()) {
            EXPECT_EQ(itRing->first, itModel->first);
          }
          break;
        }
      }
      Same("step");
    }
  }
}

}  // namespace

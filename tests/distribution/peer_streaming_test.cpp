// This unit's own video reaching monitor peers over real sockets of
// 127.0.0.1: a python monitor of the binary format asks for the unit's
// video channel, packets put into a running media writer's remote queue
// reach it as binary media packets cut at the packet data size, and are
// rejoined byte for byte; a second monitor joining gets the stream's MP4
// header; a missing-packets report is answered from the resend store; and
// a target leaving or the channel being disabled drops the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "distribution/MediaPacketsSplitter.h"
#include "media/HubMediaWriterLink.h"
#include "media/MediaWriter.h"
#include "support/distribution/distribution_test_support.h"
#include "support/media/media_writer_test_support.h"

namespace {

using vrxtest::CMediaMonitor;
using vrxtest::SDistributionUnit;
using vrxtest::SRejoined;
using vrxtest::SWireMedia;

constexpr int kPacketDataSize = 1000;

const std::string kSPS("\x67\x42\xC0\x1F\x8C\x8D\x40\x50\x1E\xD0\x0F\x08\x84\x6A", 14);
const std::string kPPS("\x68\xCE\x3C\x80", 4);
const std::string kStartCode("\x00\x00\x00\x01", 4);

// A unit of the stream as the capture device puts it into the writer.
struct SUnit {
  std::string sPayload;
  uint32_t dwFlags;
};

std::string Pattern(size_t nLength, int iSeed) {
  std::string s(nLength, '\0');
  for (size_t i = 0; i < nLength; ++i) s[i] = static_cast<char>((i * 13 + static_cast<size_t>(iSeed) * 71) & 0xFF);
  return s;
}

std::vector<SUnit> StreamUnits() {
  std::vector<SUnit> v;
  v.push_back({kStartCode + kSPS + kStartCode + kPPS, MPF_WHOLE_PARAMETER_SET_UNIT});
  v.push_back({kStartCode + "\x65" + Pattern(2595, 1), MPF_WHOLE_KEY_FRAME_UNIT});
  v.push_back({kStartCode + "\x41" + Pattern(994, 2), MPF_WHOLE_UNIT});
  v.push_back({kStartCode + "\x41" + Pattern(995, 3), MPF_WHOLE_UNIT});
  v.push_back({kStartCode + "\x41" + Pattern(4995, 4), MPF_WHOLE_UNIT});
  return v;
}

// The fragment lengths the cut gives those units at 1000 bytes: a rest
// between one and two fragments goes as two near halves.
const std::vector<size_t> kFragmentLengths = {26, 1000, 801, 799, 999, 501, 499, 1000, 1000, 1000, 1000, 501, 499};

// The MP4 decoder configuration of the parameter sets.
std::string AvcConfig() {
  std::string s("\x01\x42\xC0\x1F\xFF\xE1", 6);
  s.push_back('\0');
  s.push_back(static_cast<char>(kSPS.size()));
  s += kSPS;
  s.push_back('\x01');
  s.push_back('\0');
  s.push_back(static_cast<char>(kPPS.size()));
  return s + kPPS;
}

// The unit with a running media writer whose remote queue feeds the
// splitter of this layer.
class PeerStreaming : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_unit.bServing);
    m_pSplitter = CreateMediaPacketsSplitter();
    m_pLink.Reset(new AutoDeleteThreadObjectImpl<CHubMediaWriterLink>(m_unit.hub.Get(), nullptr));
    m_pWriter = std::make_unique<CMediaWriter>(m_pSplitter.Get());
    m_pWriter->Init(m_pLink.Get(), &m_device, kPacketDataSize);
    ASSERT_TRUE(m_pWriter->Start());
  }
  void TearDown() override {
    if (m_pWriter) m_pWriter->Terminate();
    m_pWriter.reset();
  }

  // Puts the units into the remote queue, stamped now.
  void PutUnits(const std::vector<SUnit>& vUnits, int iChannel = 0) {
    for (const SUnit& unit : vUnits) {
      SMediaPacket packet;
      packet.iDeviceID = vrxtest::kUnitDevice;
      packet.eChannelType = SCT_VIDEO;
      packet.iChannel = iChannel;
      packet.iPacketNumber = m_iNumber++;
      packet.dwFlags = unit.dwFlags;
      packet.ullTimestamp = mu::GetTimestamp();
      packet.pData = reinterpret_cast<const unsigned char*>(unit.sPayload.data());
      packet.iDataLength = static_cast<int>(unit.sPayload.size());
      ASSERT_NE(m_pWriter->PutRemote(QT_VIDEO, &packet), 0);
    }
  }
  int Peers() {
    int iRecording = 0, iPeers = 0, iGuests = 0;
    if (!m_unit.Map()->CountTargets(vrxtest::VideoSource(), iRecording, iPeers, iGuests)) return 0;
    return iPeers;
  }
  bool QueueDrained() {
    int iPackets = 0, iBytes = 0;
    m_pWriter->GetRemoteQueueLength(iPackets, iBytes);
    return iPackets == 0;
  }
  std::string Report() {
    char szReport[4096];
    const int iLength = m_pWriter->ResourcesReport(szReport, sizeof(szReport));
    return std::string(szReport, static_cast<size_t>(iLength > 0 ? iLength : 0));
  }
  std::string Start() { return m_unit.Command(SCaptureDeviceCommand::CMD_START_STREAMING, SCT_VIDEO, 0); }
  std::string Stop() { return m_unit.Command(SCaptureDeviceCommand::CMD_STOP_STREAMING, SCT_VIDEO, 0); }

  SDistributionUnit m_unit;
  vrxtest::CTestDevice m_device;  // two video channels, one audio
  CStickyPtr<IMediaPacketsSplitter> m_pSplitter;
  CStickyPtr<CHubMediaWriterLink> m_pLink;
  std::unique_ptr<CMediaWriter> m_pWriter;
  int m_iNumber = 0;
};

TEST_F(PeerStreaming, AMonitorGetsTheUnitsVideoCutAtThePacketDataSizeRejoinedByteForByteAndResentOnRequest) {
  CMediaMonitor first;
  ASSERT_TRUE(first.Start(m_unit.iPort, "admin", "adminpw",
                          {Start(), first.Wait("resend"),
                           "@BIN=" + vrxtest::MissingPacketsHex(vrxtest::kUnitDevice, SCT_VIDEO, 0, 1, 3),
                           first.Wait("clip"),
                           "@BIN=" + vrxtest::MissingPacketsHex(vrxtest::kUnitDevice, SCT_VIDEO, 0, 0, 60)}));
  ASSERT_TRUE(m_unit.Pump([&] { return first.Answered() && Peers() == 1; }))
      << Peers() << m_unit.hub.Logger().Dump();

  const std::vector<SUnit> vUnits = StreamUnits();
  PutUnits(vUnits);
  ASSERT_TRUE(m_unit.Pump([&] { return first.Parsed().vMedia.size() >= kFragmentLengths.size(); }))
      << m_unit.hub.Logger().Dump();
  ASSERT_TRUE(m_unit.Pump([&] { return QueueDrained(); }));

  std::vector<SWireMedia> vMedia = first.Parsed().vMedia;
  ASSERT_EQ(vMedia.size(), kFragmentLengths.size());
  for (size_t i = 0; i < vMedia.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vMedia[i].iType, 1);
    EXPECT_EQ(vMedia[i].dwDevice, static_cast<uint32_t>(vrxtest::kUnitDevice));
    EXPECT_EQ(vMedia[i].dwChannel, 0u);
    // The channel's fragments are numbered from 0 without a gap.
    EXPECT_EQ(vMedia[i].dwSerial, static_cast<uint32_t>(i));
    EXPECT_EQ(vMedia[i].sPayload.size(), kFragmentLengths[i]);
  }
  std::vector<SRejoined> vPackets;
  ASSERT_TRUE(vrxtest::Rejoin(vMedia, vPackets));
  ASSERT_EQ(vPackets.size(), vUnits.size());
  for (size_t i = 0; i < vUnits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vPackets[i].sPayload, vUnits[i].sPayload);
    EXPECT_EQ(vPackets[i].dwFlags, vUnits[i].dwFlags & ~3u);
  }

  // Serials 1 to 3 reported missing come again, as they were.
  first.Go("resend");
  ASSERT_TRUE(m_unit.Pump([&] { return first.Parsed().vMedia.size() >= vMedia.size() + 3; }))
      << m_unit.hub.Logger().Dump();
  const std::vector<SWireMedia> vAll = first.Parsed().vMedia;
  ASSERT_EQ(vAll.size(), vMedia.size() + 3);
  for (size_t i = 0; i < 3; ++i) {
    const SWireMedia& resent = vAll[vMedia.size() + i];
    EXPECT_EQ(resent.dwSerial, i + 1);
    EXPECT_EQ(resent.sPayload, vMedia[i + 1].sPayload);
    EXPECT_EQ(resent.dwFlags, vMedia[i + 1].dwFlags);
  }

  // A report of 60 from 0 is served with its newest 50 (10 .. 59), of
  // which 10 .. 12 are kept.
  const int iNotKept = m_unit.hub.Logger().Count("Requested packet not kept");
  first.Go("clip");
  ASSERT_TRUE(m_unit.Pump([&] { return first.Parsed().vMedia.size() >= vAll.size() + 3; }))
      << m_unit.hub.Logger().Dump();
  ASSERT_TRUE(m_unit.Pump([&] { return m_unit.hub.Logger().Count("Requested packet not kept") == iNotKept + 1; }));
  const std::vector<SWireMedia> vClipped = first.Parsed().vMedia;
  ASSERT_EQ(vClipped.size(), vAll.size() + 3);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(vClipped[vAll.size() + i].dwSerial, i + 10);
}

TEST_F(PeerStreaming, ASecondMonitorJoiningGetsTheStreamsHeaderAndTheStreamFollowsItsTargets) {
  CMediaMonitor first;
  ASSERT_TRUE(first.Start(m_unit.iPort, "admin", "adminpw", {Start(), first.Wait("stop"), Stop()}));
  ASSERT_TRUE(m_unit.Pump([&] { return first.Answered() && Peers() == 1; }))
      << m_unit.hub.Logger().Dump();
  PutUnits(StreamUnits());
  ASSERT_TRUE(m_unit.Pump([&] { return first.Parsed().vMedia.size() >= kFragmentLengths.size(); }))
      << first.Parsed().vMedia.size() << " " << Report() << m_unit.hub.Logger().Dump();

  CMediaMonitor second;
  ASSERT_TRUE(second.Start(m_unit.iPort, "admin", "adminpw", {Start(), second.Wait("stop"), Stop()}));
  ASSERT_TRUE(m_unit.Pump([&] { return second.Answered() && Peers() == 2; }));
  const std::string sConfig = AvcConfig();
  auto HasHeader = [&](const CMediaMonitor& monitor) {
    for (const std::string& sText : monitor.Parsed().vTexts)
      if (sText.find("Set MP4 Stream Header") != std::string::npos && sText.find(sConfig) != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(m_unit.Pump([&] { return HasHeader(second); })) << m_unit.hub.Logger().Dump();

  // Both get what comes now.
  const size_t nFirst = first.Parsed().vMedia.size();
  PutUnits({StreamUnits()[2]});
  ASSERT_TRUE(m_unit.Pump([&] {
    return first.Parsed().vMedia.size() == nFirst + 1 && !second.Parsed().vMedia.empty();
  }));

  // The second stops, then the first: the stream goes with its last target.
  second.Go("stop");
  ASSERT_TRUE(m_unit.Pump([&] { return Peers() == 1; }));
  first.Go("stop");
  ASSERT_TRUE(m_unit.Pump([&] { return m_unit.Map()->GetCount() == 0; }))
      << m_unit.hub.Logger().Dump();
  // What comes now has nowhere to go and is let go at once.
  const size_t nSecond = second.Parsed().vMedia.size();
  PutUnits(StreamUnits());
  ASSERT_TRUE(m_unit.Pump([&] { return QueueDrained(); }));
  EXPECT_EQ(second.Parsed().vMedia.size(), nSecond);
}

TEST_F(PeerStreaming, DisablingTheChannelDropsItsStreamAndItsMediaGoesNowhere) {
  CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(m_unit.iPort, "admin", "adminpw", {Start()}));
  ASSERT_TRUE(m_unit.Pump([&] { return monitor.Answered() && Peers() == 1; }));
  PutUnits({StreamUnits()[0]});
  ASSERT_TRUE(m_unit.Pump([&] { return monitor.Parsed().vMedia.size() == 1; }));

  SCaptureDeviceEvent event;
  event.m_eType = SCaptureDeviceEvent::EVT_VIDEO_CHANNEL_ENABLED;
  event.m_iDeviceID = vrxtest::kUnitDevice;
  event.m_iIndex = 0;
  event.m_iValue = 0;
  m_unit.hub->ApplyCaptureDeviceEvent(event);
  EXPECT_EQ(m_unit.Map()->GetCount(), 0u);
  PutUnits(StreamUnits());
  ASSERT_TRUE(m_unit.Pump([&] { return QueueDrained(); }));
  EXPECT_EQ(monitor.Parsed().vMedia.size(), 1u);
}

}  // namespace

namespace {

// A peer whose access to the device does not reach Passive may send a
// missing-packets report, but nothing is resent to it; a viewer's report on
// the same stream is answered.
TEST_F(PeerStreaming, AReportFromAPeerBelowPassiveResendsNothing) {
  struct {
    const wchar_t* wszUser;
    EDeviceAccessLevel eLevel;
    size_t nResent;
  } const kRows[] = {
      {L"loc", DAL_LOCATION_AWARE, 0},
      {L"pas", DAL_PASSIVE, 3},
  };
  m_unit.hub->GetAccessPermissionTables()->Change([&](CAccessPermissionTables::STables& lists) {
    for (const auto& row : kRows) {
      lists.m_vUserPasswordTable.push_back({row.wszUser, L"pw", L""});
      lists.m_vDefaultUserAccessPermissionsTable.push_back({row.wszUser, row.eLevel});
    }
  });
  CMediaMonitor viewer;
  ASSERT_TRUE(viewer.Start(m_unit.iPort, "admin", "adminpw", {Start(), viewer.Wait("end")}));
  ASSERT_TRUE(m_unit.Pump([&] { return viewer.Answered() && Peers() == 1; })) << m_unit.hub.Logger().Dump();
  PutUnits(StreamUnits());
  ASSERT_TRUE(m_unit.Pump([&] { return viewer.Parsed().vMedia.size() >= kFragmentLengths.size(); }))
      << viewer.Parsed().vMedia.size() << " " << Report() << m_unit.hub.Logger().Dump();
  // Each peer sends the report, then a test message whose answer comes
  // after the report was handled. The peers go in the table's order, so a
  // resend to an earlier one would be out before a later one's.
  std::vector<std::unique_ptr<CMediaMonitor>> vPeers;
  for (const auto& row : kRows) {
    SCOPED_TRACE(vrxtest::Narrow(row.wszUser));
    vPeers.push_back(std::make_unique<CMediaMonitor>());
    CMediaMonitor& peer = *vPeers.back();
    ASSERT_TRUE(peer.Start(m_unit.iPort, vrxtest::Narrow(row.wszUser), "pw",
                           {"@BIN=" + vrxtest::MissingPacketsHex(vrxtest::kUnitDevice, SCT_VIDEO, 0, 1, 3),
                            peer.Wait("end")}));
    ASSERT_TRUE(m_unit.Pump([&] { return peer.Answered() && peer.Parsed().vMedia.size() >= row.nResent; }))
        << m_unit.hub.Logger().Dump();
  }
  for (size_t r = 0; r < vPeers.size(); ++r) {
    SCOPED_TRACE(vrxtest::Narrow(kRows[r].wszUser));
    const std::vector<SWireMedia> vGot = vPeers[r]->Parsed().vMedia;
    ASSERT_EQ(vGot.size(), kRows[r].nResent);
    for (size_t i = 0; i < vGot.size(); ++i) EXPECT_EQ(vGot[i].dwSerial, i + 1);
    vPeers[r]->Go("end");
  }
  viewer.Go("end");
}

}  // namespace

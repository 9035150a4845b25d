// The wireless-sensor driver on a scripted wire: the CRC-7 against crcmod,
// the receive thread's back-off, partial headers, faults and their
// recoveries, echo answers, pacing, SendToWire's refusals, Close and the
// statistics line.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/XmlLogMessage.h"
#include "support/core/recording_xml_logger.h"
#include "support/test_tools.h"
#include "tests/sensors/wireless/wireless_rig.h"

using namespace wstest;
using wsensor::CWSControlWebExtension;

namespace {

// An extension on a scripted wire, its waits recorded.
struct SDriverRig {
  // The wire and the clock both hold a pointer to this value, so it has to be declared before
  // them. Times a test scripts on the wire and times the thread reads come from the same number.
  long long llNow = 1000;
  CScriptedWire wire{&llNow};
  std::shared_ptr<CRecordingWireClock> pClock;
  vrxtest::CRecordingXMLLogger logger{IBaseLogger::Status};
  std::shared_ptr<CRecordingPorts> pPorts = std::make_shared<CRecordingPorts>();
  // Declared last, so it is destroyed first: the extension is given raw pointers to the wire and
  // the logger above, and these must outlive it.
  CStickyPtr<CWSControlWebExtension> pExt{new AutoDeleteThreadObjectImpl<CWSControlWebExtension>()};

  explicit SDriverRig(size_t uWaitLimit) : pClock(std::make_shared<CRecordingWireClock>(&llNow, uWaitLimit)) {
    // Reaching the wait limit ends the thread through RequestStop. A test that clears this
    // callback must script a Reconnect of 2 instead, or Run has nothing to end it before its
    // timeout.
    pClock->fnLimit = [this] { pExt->RequestStop(); };
    pExt->SetWireClock(pClock);
    pExt->SetWireConnection(&wire);
    pExt->SetLogger(&logger);
    pExt->GetDevicesMap()->SetPorts(pPorts);
  }
  // A test may have called Close already, so Close has to stand being called twice.
  ~SDriverRig() { pExt->Close(); }
  // Runs the thread until it ends (the wait limit, or a Reconnect of 2).
  void Run() {
    // A failed ASSERT here returns from Run alone; the calling test goes on with its own checks.
    ASSERT_TRUE(pExt->Start());
    ASSERT_TRUE(pExt->WaitForStopped(20000));
  }
  std::vector<SSentFrame> Sent() { return SplitFrames(wire.Sent()); }
};

TEST(WirelessCRC7, MatchesCrcmodOnSingleBytesTheCheckStringAndRandomBuffers) {
  // With a zero start value the CRC is linear, so the third result is the XOR of the first two:
  // 0x09 ^ 0x12 = 0x1B.
  EXPECT_EQ(mu::CalcCRC7(0, "\x01", 1), 0x09);
  EXPECT_EQ(mu::CalcCRC7(0, "\x02", 1), 0x12);
  EXPECT_EQ(mu::CalcCRC7(0, "\x03", 1), 0x1B);
  EXPECT_EQ(mu::CalcCRC7(0, "123456789", 9), 0x75);
  // 100000 random buffers of 0..255 bytes, each line "hex crc".
  std::mt19937 rng(77);
  std::string sInput, sOurs;
  for (int i = 0; i < 100000; ++i) {
    std::string s(rng() % 256, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    std::string sHex;
    // An empty buffer still adds an empty line, which Python reads as no bytes. Skipping the line
    // would shift every later result against ours.
    if (!s.empty()) mu::BufferToHex(s.data(), static_cast<int>(s.size()), mu::eLetterCaseLower, sHex);
    sInput += sHex + "\n";
    sOurs += std::to_string(mu::CalcCRC7(0, s.data(), static_cast<int>(s.size()))) + "\n";
  }
  // crcmod takes no polynomial of degree 7, so the CRC-7 one, 0x89, goes in shifted left by one as
  // 0x112. The result comes out shifted the same way, and >> 1 brings it back to 7 bits.
  const std::string sTheirs = vrxtest::RunPython(
      "import sys, crcmod\n"
      "f = crcmod.mkCrcFun(0x112, initCrc=0, rev=False, xorOut=0)\n"
      "out = [str(f(bytes.fromhex(l.strip())) >> 1) for l in open(sys.argv[1])]\n"
      "print('\\n'.join(out))\n",
      sInput);
  // Comparing to a bool keeps a mismatch from printing both strings of 100000 lines.
  EXPECT_TRUE(sOurs == sTheirs) << "the CRC-7 differs from crcmod's";
}

TEST(WiredDriver, EmptyReadsBackOffFrom40To500Milliseconds) {
  SDriverRig rig(6);
  rig.Run();
  // The pause doubles after each empty read and is capped: 320 would become 640 and is held at
  // 500.
  EXPECT_EQ(rig.pClock->Waits(), (std::vector<long long>{40, 80, 160, 320, 500, 500}));
  EXPECT_GE(rig.pExt->Counters().empty_reads.load(), 6);
  // The initial query went out at the start.
  auto vSent = rig.Sent();
  ASSERT_EQ(vSent.size(), 1u);
  EXPECT_EQ(vSent[0].iType, 1);
  EXPECT_EQ(vSent[0].iCode, 3);
  EXPECT_EQ(vSent[0].iAddress, 0);
}

TEST(WiredDriver, AHeaderInPiecesIsAssembledWithOneLogPerShortRead) {
  SDriverRig rig(2);
  const TBytes v = Frame(3, 41, 0x0012, {0xA6});
  // The cut falls after type and code, before the length byte, so the thread can't yet know how
  // much data follows. The second piece holds the other 4 header bytes and the single data byte.
  rig.wire.AddBytes(TBytes(v.begin(), v.begin() + 2));
  rig.wire.AddBytes(TBytes(v.begin() + 2, v.end()));
  rig.Run();
  auto vLogs = rig.logger.Find("Received partial header bytes");
  ASSERT_EQ(vLogs.size(), 1u) << rig.logger.Dump();
  EXPECT_EQ(vLogs[0].Param("Expected"), "6");
  EXPECT_EQ(vLogs[0].Param("Received"), "2");
  EXPECT_EQ(vLogs[0].Param("Remain"), "4");
  EXPECT_EQ(vLogs[0].ParamNames(), "Expected,Received,Remain,Command,Index,Size,Address");
  // The first wait is 20 ms, not the 40 ms that an idle wire starts with.
  EXPECT_EQ(rig.pClock->Waits()[0], 20);
  EXPECT_EQ(rig.pExt->Counters().messages_received.load(), 1);
  // 6 header bytes and 1 data byte, each counted once although they came in two reads.
  EXPECT_EQ(rig.pExt->Counters().bytes_received.load(), 7);
  EXPECT_EQ(rig.pExt->GetDevicesMap()->GetNumDevices(), 1);
}

TEST(WiredDriver, DataInPiecesIsAssembledAndABadDataReadRecovers) {
  SDriverRig rig(100);
  // Without the callback the wait limit no longer stops the thread; the Reconnect of 2 scripted
  // below does.
  rig.pClock->fnLimit = nullptr;
  const TBytes v = Frame(3, 15, 0x0012, Text("Yard", 8));
  // 9 bytes are the 6 of the header and 3 of the 8 data bytes, "Yar", which the log shows as
  // 596172.
  rig.wire.AddBytes(TBytes(v.begin(), v.begin() + 9));
  rig.wire.AddBytes(TBytes(v.begin() + 9, v.end()));
  const TBytes vNext = Frame(3, 41, 0x0012, {1, 2});
  // The whole header arrives and promises 2 data bytes, so the -1 that follows hits the data read
  // and counts in readfaults2, not readfaults1.
  rig.wire.AddBytes(TBytes(vNext.begin(), vNext.begin() + 6));
  rig.wire.AddResult(-1);
  rig.wire.SetReconnects({2});
  rig.Run();
  auto vLogs = rig.logger.Find("Received partial data bytes");
  ASSERT_EQ(vLogs.size(), 1u) << rig.logger.Dump();
  EXPECT_EQ(vLogs[0].Param("Expected"), "8");
  EXPECT_EQ(vLogs[0].Param("Received"), "3");
  EXPECT_EQ(vLogs[0].Param("Remain"), "5");
  EXPECT_EQ(vLogs[0].Param("Data (Hex)"), "596172");
  EXPECT_EQ(rig.pExt->Counters().messages_received.load(), 1);
  EXPECT_EQ(rig.pExt->Counters().readfaults2.load(), 1);
  EXPECT_EQ(rig.logger.Find("Invalid number of data bytes received").at(0).Param("Expected"), "2");
  EXPECT_EQ(rig.logger.Find("Deleting devices from map (2)").at(0).iSeverity, IBaseLogger::Warning);
  EXPECT_EQ(rig.pExt->GetDevicesMap()->GetNumDevices(), 0);
}

TEST(WiredDriver, FaultsEmptyTheMapAndReconnectUntilTheWireCannotReopen) {
  // A good frame makes a device with a port; a zero-length frame with a
  // CRC is a CRC fault; after reopening, a header read fault; the third
  // Reconnect gives 2 and the thread ends.
  SDriverRig rig(100);
  // The data packs three records, each a length, a code and that many bytes: 16 bytes under code
  // 15, 2 under code 16 and 16 under code 23. A changed text must keep its zero padding, or the
  // next record's length is read from the wrong place.
  rig.wire.AddBytes(Frame(3, 20, 0x0012,
                          {16, 15, 'D', 'o', 'o', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 16, 0x00, 0x10,
                           16, 23, 'I', 'n', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  rig.wire.AddBytes(Frame(3, 5, 0x0012, {}, 5));
  rig.wire.AddResult(-1);
  // 1 means not reopened yet, so the thread waits and tries again; 0 means reopened and counts in
  // recons; 2 ends the thread.
  rig.wire.SetReconnects({1, 0, 2});
  rig.pClock->fnLimit = nullptr;
  rig.Run();
  EXPECT_EQ(rig.pExt->Counters().crcfaults.load(), 1);
  EXPECT_EQ(rig.pExt->Counters().readfaults1.load(), 1);
  EXPECT_EQ(rig.pExt->Counters().recons.load(), 1);
  EXPECT_EQ(rig.wire.Reconnects(), 3);
  EXPECT_EQ(rig.pExt->GetDevicesMap()->GetNumDevices(), 0);
  EXPECT_EQ(rig.pPorts->PresentText(), "") << "the CRC fault withdrew every port";
  auto vCRC = rig.logger.Find("Bad wired message data CRC");
  ASSERT_EQ(vCRC.size(), 1u);
  EXPECT_EQ(vCRC[0].Param("Expected"), "0");
  EXPECT_EQ(vCRC[0].Param("Received"), "5");
  auto vDel3 = rig.logger.Find("Deleting devices from map (3)");
  ASSERT_EQ(vDel3.size(), 1u);
  EXPECT_EQ(vDel3[0].iSeverity, IBaseLogger::Status);
  ASSERT_EQ(rig.logger.Count("Wired connection to sensor device (3)"), 1);
  auto vDel1 = rig.logger.Find("Deleting devices from map (1)");
  ASSERT_EQ(vDel1.size(), 1u);
  // The read fault logs its deletion as a warning even though the CRC fault has already emptied
  // the map.
  EXPECT_EQ(vDel1[0].iSeverity, IBaseLogger::Warning);
  EXPECT_EQ(rig.logger.Find("Invalid number of header bytes received").at(0).Param("Received"), "-1");
  // Two waits of 500 ms before the reopening, one before the refusal.
  std::vector<long long> v500;
  // Shorter pauses are recorded in the same list, so those of 500 ms are picked out.
  for (long long ll : rig.pClock->Waits())
    if (ll == 500) v500.push_back(ll);
  EXPECT_EQ(v500.size(), 3u);
  EXPECT_FALSE(rig.pExt->IsReceiving());
  // Initial query at the start and after the reopening.
  int iQueries = 0;
  for (auto& f : rig.Sent()) iQueries += f.iType == 1 && f.iCode == 3 && f.iAddress == 0;
  EXPECT_EQ(iQueries, 2);
}

TEST(WiredDriver, AnEchoRequestIsAnsweredWithTheSameBytesAsType8) {
  SDriverRig rig(1);
  const TBytes vRequest = Frame(7, 9, 5, {0x10, 0x20, 0x30});
  rig.wire.AddBytes(vRequest);
  rig.pExt->m_bPaceReads.store(true);
  rig.Run();
  // The answer is the request's bytes with type 8, whole and once (the
  // thread may answer before the initial query is out).
  const TBytes vSent = rig.wire.Sent();
  TBytes vExpected = vRequest;
  // The CRC covers the data and not the header, so changing the type leaves the CRC byte valid.
  vExpected[0] = 8;
  int iAnswers = 0;
  for (auto it = vSent.begin(); it + static_cast<long>(vExpected.size()) <= vSent.end(); ++it)
    iAnswers += std::equal(vExpected.begin(), vExpected.end(), it);
  EXPECT_EQ(iAnswers, 1) << testing::PrintToString(vSent);
  // Counting by type as well catches a second answer whose bytes differ from the request, which
  // the search above would miss.
  int iEchoes = 0;
  for (const SSentFrame& f : rig.Sent())
    if (f.iType == 8) {
      ++iEchoes;
      EXPECT_EQ(f.iCRC, vRequest[3]);
    }
  EXPECT_EQ(iEchoes, 1);
}

TEST(WiredDriver, PacingHalvesAndDoublesThePauseAfterGoodFrames) {
  // Frames taking 0, 100, 100 and 0 ms: pauses 20, 40, 80, 40.
  SDriverRig rig(4);
  rig.pExt->m_bPaceReads.store(true);
  const long long allTakes[4] = {0, 100, 100, 0};
  for (long long ll : allTakes) rig.wire.AddBytes(Frame(3, 41, 0x0012, {0xA6}), ll);
  rig.Run();
  EXPECT_EQ(rig.pClock->Waits(), (std::vector<long long>{20, 40, 80, 40}));
}

TEST(WiredDriver, SendToWireRefusesLongOrMissingDataAndCounts) {
  SDriverRig rig(1);
  uint8_t aucData[300] = {1, 2, 3};
  // The length travels in one byte, so 255 is the most a frame can carry. The array is longer than
  // 256, so the refusal is about the length alone.
  EXPECT_FALSE(rig.pExt->SendToWire(2, 13, 5, 256, aucData));
  EXPECT_FALSE(rig.pExt->SendToWire(2, 13, 5, 3, nullptr));
  EXPECT_TRUE(rig.wire.Sent().empty());
  // Type and code are cut to their low byte: 0x102 goes out as 2 and 0x10D as 13.
  EXPECT_TRUE(rig.pExt->SendToWire(0x102, 0x10D, 5, 3, aucData));
  auto vSent = rig.Sent();
  ASSERT_EQ(vSent.size(), 1u);
  EXPECT_EQ(vSent[0].iType, 2);
  EXPECT_EQ(vSent[0].iCode, 13);
  EXPECT_EQ(vSent[0].iCRC, mu::CalcCRC7(0, aucData, 3));
  // 6 header bytes and 3 data bytes; the two refused calls add nothing to either counter.
  EXPECT_EQ(rig.pExt->Counters().bytes_sent.load(), 9);
  EXPECT_EQ(rig.pExt->Counters().messages_sent.load(), 1);
  char szReport[512];
  const int n = rig.pExt->ResourcesReport(szReport, sizeof szReport);
  EXPECT_EQ(std::string(szReport, static_cast<size_t>(n)),
            "DIVU recons=0 readfaults1=0 readfaults2=0 crcfaults=0\r\n"
            "DIVU bytes_sent=9 messages_sent=1\r\n"
            "DIVU bytes_received=0 messages_received=0 empty_reads=0\r\n");
}

TEST(WiredDriver, CloseSendsDisconnectOnlyWhenTheMapHasDevices) {
  {
    SDriverRig rig(1);
    rig.pExt->Close();
    EXPECT_TRUE(rig.wire.Sent().empty());
  }
  SDriverRig rig(1);
  SShortBinaryMessagingHeader_t header;
  header.m_ucType = 3;
  header.m_ucCode = 41;
  header.m_ucLength = 1;
  header.m_usAddress = 0x12;
  const uint8_t ucRSSI = 0xA6;
  header.m_ucCRC = mu::CalcCRC7(0, &ucRSSI, 1);
  // Called on the test's own thread with no receive thread running, just to put a device in the
  // map.
  rig.pExt->ProcessWiredMessage(header, &ucRSSI);
  rig.wire.SetStatus(IConnection::ConnectionConnected);
  // Handling the message may itself send frames, so the check below counts from here and not from
  // zero.
  const size_t uBefore = rig.Sent().size();
  rig.pExt->Close();
  auto vSent = rig.Sent();
  ASSERT_EQ(vSent.size(), uBefore + 1);
  EXPECT_EQ(vSent.back().iType, 6);
  EXPECT_EQ(vSent.back().iAddress, 0);
  EXPECT_FALSE(rig.pExt->SendToWire(1, 3, 0, 0, nullptr)) << "no wire after Close";
  EXPECT_EQ(rig.pExt->GetDevicesMap(), nullptr);
}

}  // namespace

// The download agents and their collection over a test hub and a test
// uploading peer: the map of ranges held, files of many sizes arriving
// shuffled, repeated and with losses, the request sizes of each mode, the
// gathered acknowledgements, the fall-back after silence and the end
// reasons a sink hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "distribution/DownloadAgentsCollection.h"
#include "support/distribution/download_test_support.h"

namespace {

using vrxtest::CTestDownloadHub;
using vrxtest::CTestUploadPeer;
using vrxtest::SDownloadSent;

// A linear congruential sequence modulo 2^32, started from the seed, so the same length and seed
// give the same bytes. Content that varies along the file lets a block written at the wrong offset
// show up in the comparison with the original.
std::string DownloadPattern(size_t nLength, unsigned uSeed) {
  std::string s(nLength, '\0');
  uint32_t x = uSeed * 2654435761u + 7;
  for (size_t i = 0; i < nLength; ++i) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very few steps, the lowest simply alternating,
    // so the byte comes from bits 23 to 30.
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

// Keeps the bytes at their positions and every end it hears.
class CMemoryDownload : public IRandomPositionWriter, public IFileDownloadProgressInterface {
 public:
  // Blocks may come in any order, so the string first grows to the block's end with zero bytes,
  // then the block replaces as many bytes as it has. A block of 1000 at 2000 on an empty string
  // gives 3000 bytes, the first 2000 of them zero. The growth must come first because replace
  // throws when the position is beyond the end.
  bool WriteBlock(unsigned long long ullPosition, unsigned int uiSize, const void* pData) override {
    // A refusal leaves both the bytes and the write count untouched.
    if (m_bRefuse) return false;
    if (m_sBytes.size() < ullPosition + uiSize) m_sBytes.resize(ullPosition + uiSize, '\0');
    m_sBytes.replace(ullPosition, uiSize, static_cast<const char*>(pData), uiSize);
    ++m_iWrites;
    return true;
  }
  void HandleTransportProgress(const std::wstring&, uint64_t ullWritten, uint64_t, int) override {
    m_ullProgress = ullWritten;
  }
  // Kept as a list and not as the last reason, so that a second end for the same transfer fails
  // the comparison.
  void HandleTransferEnd(EFileTransferEndReason eReason) override { m_vEnds.push_back(eReason); }

  std::string m_sBytes;
  int m_iWrites = 0;
  bool m_bRefuse = false;
  uint64_t m_ullProgress = 0;
  std::vector<EFileTransferEndReason> m_vEnds;
};

// The hub is declared first because the collection is built on its address. Members are destroyed
// in reverse order, the sink before the collection, so the destructor's body releases the agents
// while the sink they point to still exists.
struct SDownloadRig {
  CTestDownloadHub hub;
  CStickyPtr<CDownloadAgentsCollection> pAgents{new AutoDeleteThreadObjectImpl<CDownloadAgentsCollection>(&hub)};
  CMemoryDownload sink;
  ~SDownloadRig() { pAgents->ReleaseAllResources(); }

  // Returns an agent that is set up but not started, and whose size is unknown until the test
  // calls SetDownloadSize. The mode belongs to the collection and is set before the agent is made.
  // The caller's scope has to last as long as the pointer is used.
  CFileDownloadAgent* Create(CStickyScope& scope, uint32_t dwMode, const std::wstring& wsName) {
    pAgents->SetDownloadMode(dwMode);
    CFileDownloadAgent* pAgent = pAgents->CreateDownloadAgent(scope);
    pAgent->SetDownloadRequestParams(FTC_RECORDING, L"2026-12-19", wsName, 0);
    pAgent->SetWriter(&sink);
    pAgent->SetProgressSink(&sink);
    return pAgent;
  }
};


// The map holds the edges of half-open ranges, keyed by offset. With 0 to 1000 and 2000 to 3000
// held, the edges are 0, 1000, 2000 and 3000; adding 1000 to 2000 removes the two inner ones and
// leaves 0 and 3000.
TEST(DownloadedOffsetsMap, BlocksJoinIntoDisjointRanges) {
  struct SCase {
    const char* szName;
    std::vector<std::pair<uint64_t, uint64_t>> vBlocks;  // offset, length
    // The answer AddBlock gives to the block of the same index. A block that shares even one byte
    // with a held range is refused whole and changes nothing: covering 1000 to 1500 with 0 to 3000
    // leaves 1000 to 1500.
    std::vector<bool> vAdded;
    std::vector<uint64_t> vEntries;  // start, end, start, end...
  } cases[] = {
      {"reverse order joins", {{2000, 1000}, {1000, 1000}, {0, 1000}}, {true, true, true}, {0, 3000}},
      {"gap then fill joins two", {{0, 1000}, {2000, 1000}, {1000, 1000}}, {true, true, true}, {0, 3000}},
      {"duplicate refused", {{0, 1000}, {0, 1000}}, {true, false}, {0, 1000}},
      {"overlap refused", {{0, 1000}, {500, 1000}}, {true, false}, {0, 1000}},
      {"inside refused", {{0, 3000}, {1000, 500}}, {true, false}, {0, 3000}},
      {"covering refused", {{1000, 500}, {0, 3000}}, {true, false}, {1000, 1500}},
      {"apart stays apart", {{0, 10}, {20, 10}}, {true, true}, {0, 10, 20, 30}},
      {"extends upwards", {{0, 10}, {10, 5}}, {true, true}, {0, 15}},
      {"extends downwards", {{10, 5}, {5, 5}}, {true, true}, {5, 15}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    CDownloadedOffsetsMap map;
    for (size_t i = 0; i < c.vBlocks.size(); ++i)
      EXPECT_EQ(map.AddBlock(c.vBlocks[i].first, c.vBlocks[i].second), c.vAdded[i]) << i;
    std::vector<uint64_t> vEntries;
    // In offset order the edges must alternate, beginning with a start; two of a kind in a row
    // would mean ranges that overlap or were not joined.
    EDownloadedBlockOffsetType eExpected = DBOT_START;
    for (const auto& entry : map) {
      vEntries.push_back(entry.first);
      EXPECT_EQ(entry.second, eExpected);
      eExpected = eExpected == DBOT_START ? DBOT_END : DBOT_START;
    }
    EXPECT_EQ(vEntries, c.vEntries);
  }
  // The second argument of IsDownloadDone is a length, not an end. With 100 to 150 held, 51 bytes
  // from 100 need byte 150, and 150 bytes from 0 need the first 100, so both are refused.
  CDownloadedOffsetsMap whole;
  ASSERT_TRUE(whole.AddBlock(100, 50));
  EXPECT_TRUE(whole.IsDownloadDone(100, 50));
  EXPECT_FALSE(whole.IsDownloadDone(100, 51));
  EXPECT_FALSE(whole.IsDownloadDone(0, 150));
  // Taking a block back splits or shrinks its range.
  whole.RemoveBlock(120, 10);
  // Taking 120 to 130 out of 100 to 150 leaves 100 to 120 and 130 to 150, hence four edges.
  EXPECT_EQ((std::vector<uint64_t>{100, 120, 130, 150}),
            (std::vector<uint64_t>{whole.begin()->first, std::next(whole.begin())->first,
                                   std::next(whole.begin(), 2)->first, whole.rbegin()->first}));
}

// Each case runs a whole transfer against the test peer and compares the bytes, the single end
// reason and the kinds of request sent.
TEST(DownloadAgents, FilesOfEverySizeArriveWholeThroughLossAndDisorder) {
  struct SCase {
    // The sizes sit on and around the edges: 999, 1000 and 1001 about a 1000-byte block, 131072
    // and 262144 at exactly one and two full requests of mode 3, and 300017 with 37873 bytes left
    // over for a third.
    size_t nSize;
    int iDrop;
    int iRepeat;
    bool bShuffle;
    bool bSizeKnown;
    // Has a default so that the rows which lose no notices can leave it out.
    int iNoticeDrop = 0;
  } cases[] = {
      {0, 0, 0, false, false},      {1, 0, 0, false, false},       {999, 0, 0, false, false},
      {1000, 0, 0, false, false},   {1001, 0, 0, false, false},    {131072, 0, 0, false, false},
      {300017, 5, 10, true, false}, {300017, 20, 20, true, false}, {45000, 5, 5, true, true},
      {1001, 30, 30, true, true},
      // Lost blocks-sent notices: without a size, silence asks for the
      // next piece once all that was asked for is held.
      {300017, 0, 0, false, false, 100}, {262144, 0, 0, false, false, 100}, {300017, 5, 10, true, false, 40},
      {45000, 5, 5, true, true, 100},
  };
  unsigned uSeed = 1;
  for (const SCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nSize << " drop " << c.iDrop << " known " << c.bSizeKnown << " notices lost "
                                    << c.iNoticeDrop);
    SDownloadRig rig;
    // The seed is raised before use, so each case has its own, shared by the peer and the file's
    // content, and a failing case can be repeated.
    CTestUploadPeer peer(rig.hub, *rig.pAgents.Get(), ++uSeed);
    peer.m_iDropPercent = c.iDrop;
    peer.m_iRepeatPercent = c.iRepeat;
    peer.m_bShuffle = c.bShuffle;
    peer.m_iNoticeDropPercent = c.iNoticeDrop;
    const std::string sFile = DownloadPattern(c.nSize, uSeed);
    // The peer looks files up by directory and name joined with a slash, so this key must match
    // what Create gives the agent.
    peer.m_mapFiles[L"2026-12-19/clip.mp4"] = sFile;
    // Declared outside the run because the agent is still asked for its portion after the
    // collection has closed it.
    CStickyScope scope;
    CFileDownloadAgent* pAgent = rig.Create(scope, 3, L"clip.mp4");
    if (c.bSizeKnown) pAgent->SetDownloadSize(c.nSize);
    const int iID = pAgent->GetAgentID();
    ASSERT_TRUE(pAgent->StartDownload());
    ASSERT_TRUE(peer.RunUntilClosed(iID));
    EXPECT_EQ(rig.sink.m_vEnds, std::vector<EFileTransferEndReason>{FTER_COMPLETE});
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not two files of
    // up to 300017 bytes.
    EXPECT_TRUE(rig.sink.m_sBytes == sFile) << rig.sink.m_sBytes.size();
    // An empty file has no bytes to report progress on, and its portion done is not 1.0:
    // EmptyFileOfKnownSizeIsDoneAtOnce expects 0.0.
    if (c.nSize > 0) {
      EXPECT_EQ(rig.sink.m_ullProgress, c.nSize);
      EXPECT_EQ(pAgent->GetPortionDone(), 1.0);
    }
    // The first request is a message; once the peer announced its blocks
    // the rest are file request packets (but for the messages silence
    // sends when notices are lost).
    const std::vector<SDownloadSent> vRequests = rig.hub.Requests();
    ASSERT_FALSE(vRequests.empty());
    EXPECT_EQ(vRequests[0].eKind, SDownloadSent::SK_MESSAGE);
    // The agent's ID travels as the request's token, which ties a request to its agent.
    EXPECT_EQ(vRequests[0].iToken, iID);
    EXPECT_EQ(vRequests[0].wsName, L"clip.mp4");
    if (c.iNoticeDrop == 0) {
      for (size_t i = 1; i < vRequests.size(); ++i) EXPECT_EQ(vRequests[i].iType, 33) << i;
    }
  }
}

// Each mode gets a fresh rig, so exactly one request is recorded, the one StartDownload sends.
TEST(DownloadAgents, FirstRequestSizeFollowsTheMode) {
  struct SCase {
    uint32_t dwMode;
    uint64_t ullFirst;
  } cases[] = {{0, 800}, {1, 800}, {2, 131072}, {3, 131072}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.dwMode);
    SDownloadRig rig;
    CStickyScope scope;
    CFileDownloadAgent* pAgent = rig.Create(scope, c.dwMode, L"a.mp4");
    ASSERT_TRUE(pAgent->StartDownload());
    ASSERT_EQ(rig.hub.Requests().size(), 1u);
    EXPECT_EQ(rig.hub.Requests()[0].ullSize, c.ullFirst);
    // A wish for 1048576 bytes is cut to the same limit as the first request.
    EXPECT_EQ(pAgent->LimitRequestSize(1 << 20), c.ullFirst);
  }
  // A device's file goes by the device command.
  SDownloadRig rig;
  CStickyScope scope;
  CFileDownloadAgent* pAgent = rig.Create(scope, 3, L"a.mp4");
  // Set before the start, because the first request already has to go out as a command to the
  // device.
  pAgent->SetDeviceID(12);
  ASSERT_TRUE(pAgent->StartDownload());
  ASSERT_EQ(rig.hub.Requests().size(), 1u);
  EXPECT_EQ(rig.hub.Requests()[0].eKind, SDownloadSent::SK_COMMAND);
  EXPECT_EQ(rig.hub.Requests()[0].iDeviceID, 12);
}

// The agent counts as done without being started. Its portion is 0.0, where dividing zero bytes by
// a zero size would give no number.
TEST(DownloadAgents, EmptyFileOfKnownSizeIsDoneAtOnce) {
  SDownloadRig rig;
  CStickyScope scope;
  CFileDownloadAgent* pAgent = rig.Create(scope, 3, L"a.mp4");
  pAgent->SetDownloadSize(0);
  EXPECT_TRUE(pAgent->IsDone());
  EXPECT_EQ(pAgent->GetPortionDone(), 0.0);
}

TEST(DownloadAgents, AcknowledgementsAreGatheredAndBounded) {
  SDownloadRig rig;
  CStickyScope scope;
  CFileDownloadAgent* pAgent = rig.Create(scope, 3, L"a.mp4");
  pAgent->SetDownloadSize(200000);
  ASSERT_TRUE(pAgent->StartDownload());
  // Drops the request sent by the start, so that the indexes below count acknowledgements only.
  rig.hub.m_vSent.clear();
  const std::string sBlock(1000, 'x');
  // 101 blocks before the acknowledgement job runs: the 101st is dropped.
  for (int i = 0; i < 101; ++i) pAgent->HandleDownloadedBlock(static_cast<uint64_t>(i) * 1000, sBlock.data(), 1000);
  EXPECT_EQ(pAgent->GetWaitingAcksCount(), 100);
  // A repeated block is acknowledged again, not written again.
  rig.hub.RunDue();
  const int iWrites = rig.sink.m_iWrites;
  // The sender may repeat a block because its acknowledgement was lost, so the repeat must be
  // answered even though its bytes are already held.
  pAgent->HandleDownloadedBlock(5000, sBlock.data(), 1000);
  rig.hub.RunDue();
  EXPECT_EQ(rig.sink.m_iWrites, iWrites);
  ASSERT_EQ(rig.hub.m_vSent.size(), 2u);
  // A list of offsets goes out as type 55, a single offset as type 37. The last of the hundred is
  // 99000, since the block at 100000 found the list full.
  EXPECT_EQ(rig.hub.m_vSent[0].iType, 55);
  ASSERT_EQ(rig.hub.m_vSent[0].vOffsets.size(), 100u);
  EXPECT_EQ(rig.hub.m_vSent[0].vOffsets[99], 99000u);
  EXPECT_EQ(rig.hub.m_vSent[0].iToken, pAgent->GetAgentID());
  EXPECT_EQ(rig.hub.m_vSent[1].iType, 37);
  EXPECT_EQ(rig.hub.m_vSent[1].vOffsets, std::vector<uint64_t>{5000});
  EXPECT_EQ(pAgent->GetWaitingAcksCount(), 0);
  // Blocks outside the range or empty are not taken.
  const int iBefore = rig.sink.m_iWrites;
  // This block would end at 200500, past the size of 200000. The next one is empty, and with the
  // size already known it writes nothing.
  pAgent->HandleDownloadedBlock(199500, sBlock.data(), 1000);
  pAgent->HandleDownloadedBlock(150000, sBlock.data(), 0);
  EXPECT_EQ(rig.sink.m_iWrites, iBefore);
}

TEST(DownloadAgents, UnsentAcknowledgementsWaitForTheNextJob) {
  SDownloadRig rig;
  CStickyScope scope;
  CFileDownloadAgent* pAgent = rig.Create(scope, 3, L"a.mp4");
  pAgent->SetDownloadSize(200000);
  ASSERT_TRUE(pAgent->StartDownload());
  // Sending fails only from here on, after the start's own request has gone out.
  rig.hub.m_bSendWorks = false;
  const std::string sBlock(1000, 'y');
  pAgent->HandleDownloadedBlock(0, sBlock.data(), 1000);
  rig.hub.RunDue();
  EXPECT_EQ(pAgent->GetWaitingAcksCount(), 1);
  rig.hub.m_bSendWorks = true;
  pAgent->HandleDownloadedBlock(1000, sBlock.data(), 1000);
  rig.hub.RunDue();
  EXPECT_EQ(pAgent->GetWaitingAcksCount(), 0);
  // The offset kept from the failed send goes out together with the new one, in order of arrival.
  EXPECT_EQ(rig.hub.m_vSent.back().vOffsets, (std::vector<uint64_t>{0, 1000}));
  // A full list left by a failed send still gets a job when the next block
  // comes (that block is dropped): only a job empties the list, and without
  // acknowledgements the sender's window stays full and the transfer stops.
  rig.hub.m_bSendWorks = false;
  // Blocks 2 to 101 are exactly 100, which fills the list to its limit while nothing can be sent.
  for (int i = 2; i < 102; ++i) pAgent->HandleDownloadedBlock(static_cast<uint64_t>(i) * 1000, sBlock.data(), 1000);
  rig.hub.RunDue();
  ASSERT_EQ(pAgent->GetWaitingAcksCount(), 100);
  rig.hub.m_bSendWorks = true;
  const size_t nSent = rig.hub.m_vSent.size();
  pAgent->HandleDownloadedBlock(102000, sBlock.data(), 1000);
  rig.hub.RunDue();
  EXPECT_EQ(pAgent->GetWaitingAcksCount(), 0);
  ASSERT_EQ(rig.hub.m_vSent.size(), nSent + 1);
  EXPECT_EQ(rig.hub.m_vSent.back().iType, 55);
  EXPECT_EQ(rig.hub.m_vSent.back().vOffsets.size(), 100u);
}

TEST(DownloadAgents, SilenceFallsBackToTheFirstChannelAndAsksAgain) {
  SDownloadRig rig;
  CStickyScope scope;
  CFileDownloadAgent* pAgent = rig.Create(scope, 3, L"a.mp4");
  pAgent->SetDownloadSize(10000);
  ASSERT_TRUE(pAgent->StartDownload());
  const std::string sBlock(1000, 'z');
  pAgent->HandleDownloadedBlock(0, sBlock.data(), 1000);
  pAgent->HandleBlocksSent();  // binary requests from now on
  ASSERT_EQ(rig.hub.Requests().back().iType, 33);
  // Bytes 0 to 1000 are held, so the request covers the rest of the 10000: 9000 bytes from 1000.
  EXPECT_EQ(rig.hub.Requests().back().ullOffset, 1000u);
  EXPECT_EQ(rig.hub.Requests().back().ullSize, 9000u);
  const size_t nBefore = rig.hub.Requests().size();
  // Nine silent periods ask nothing; the tenth asks again by message.
  for (int i = 0; i < 9; ++i) rig.hub.Advance(100000);
  EXPECT_EQ(rig.hub.Requests().size(), nBefore);
  rig.hub.Advance(100000);
  rig.hub.Advance(100000);
  // Counted after one more period, which shows that the request is not repeated in each silent
  // period that follows.
  ASSERT_EQ(rig.hub.Requests().size(), nBefore + 1);
  EXPECT_EQ(rig.hub.Requests().back().eKind, SDownloadSent::SK_MESSAGE);
  EXPECT_EQ(rig.hub.Requests().back().ullOffset, 1000u);
  EXPECT_FALSE(pAgent->IsDone());
}

// A file of unknown size: the peer's notice after the first piece is
// lost, and all that was asked for is held. Silence asks for the next
// piece, as the notice would have.
TEST(DownloadAgents, SilenceAfterALostNoticeAsksForTheNextPiece) {
  SDownloadRig rig;
  CStickyScope scope;
  CFileDownloadAgent* pAgent = rig.Create(scope, 3, L"a.mp4");
  ASSERT_TRUE(pAgent->StartDownload());
  ASSERT_EQ(rig.hub.Requests().size(), 1u);
  ASSERT_EQ(rig.hub.Requests()[0].ullSize, 131072u);
  const std::string sBlock(1000, 'w');
  // The last step starts at 131000 and is cut to 72 bytes, so the blocks end exactly where the
  // request ended.
  for (uint64_t ull = 0; ull < 131072; ull += 1000)
    pAgent->HandleDownloadedBlock(ull, sBlock.data(), static_cast<int>(std::min<uint64_t>(1000, 131072 - ull)));
  for (int i = 0; i < 10; ++i) rig.hub.Advance(100000);
  ASSERT_EQ(rig.hub.Requests().size(), 2u);
  EXPECT_EQ(rig.hub.Requests()[1].eKind, SDownloadSent::SK_MESSAGE);
  // Everything up to 131072 is held, so the next piece starts there, again at the full request
  // size.
  EXPECT_EQ(rig.hub.Requests()[1].ullOffset, 131072u);
  EXPECT_EQ(rig.hub.Requests()[1].ullSize, 131072u);
  // The peer's empty block at the end gives the size: done.
  pAgent->HandleDownloadedBlock(131072, sBlock.data(), 0);
  EXPECT_TRUE(pAgent->IsDone());
  EXPECT_EQ(rig.sink.m_vEnds, std::vector<EFileTransferEndReason>{FTER_COMPLETE});
}

TEST(DownloadAgents, EndReasonsReachTheSinkOnce) {
  {
    // Lost midway: "File not found" after data is a read error.
    SDownloadRig rig;
    CStickyScope scope;
    CFileDownloadAgent* pAgent = rig.Create(scope, 3, L"a.mp4");
    pAgent->SetDownloadSize(5000);
    ASSERT_TRUE(pAgent->StartDownload());
    const std::string sBlock(1000, 'q');
    pAgent->HandleDownloadedBlock(0, sBlock.data(), 1000);
    // With 1000 bytes already held the file evidently existed, so the reason is changed on its way
    // to the sink. The next block closes an agent without data and the reason passes unchanged.
    rig.pAgents->CloseDownloadAgent(pAgent->GetAgentID(), FTER_FILE_NOT_FOUND);
    rig.pAgents->CloseDownloadAgent(pAgent->GetAgentID(), FTER_USER_ABORT);  // gone: nothing
    EXPECT_EQ(rig.sink.m_vEnds, std::vector<EFileTransferEndReason>{FTER_FILE_READ_ERROR});
    EXPECT_EQ(rig.pAgents->GetAgentsCount(), 0);
  }
  {
    SDownloadRig rig;
    CStickyScope scope;
    CFileDownloadAgent* pAgent = rig.Create(scope, 3, L"a.mp4");
    ASSERT_TRUE(pAgent->StartDownload());
    rig.pAgents->CloseDownloadAgent(pAgent->GetAgentID(), FTER_FILE_NOT_FOUND);
    EXPECT_EQ(rig.sink.m_vEnds, std::vector<EFileTransferEndReason>{FTER_FILE_NOT_FOUND});
  }
  {
    // A writer that refuses ends the transfer; the block is not counted.
    SDownloadRig rig;
    CStickyScope scope;
    CFileDownloadAgent* pAgent = rig.Create(scope, 3, L"a.mp4");
    pAgent->SetDownloadSize(1000);
    ASSERT_TRUE(pAgent->StartDownload());
    rig.sink.m_bRefuse = true;
    const std::string sBlock(1000, 'r');
    // The block covers the whole file, so if it were counted the transfer would end as complete.
    // The end reaches the sink from this call itself, with no close by the test.
    pAgent->HandleDownloadedBlock(0, sBlock.data(), 1000);
    EXPECT_EQ(rig.sink.m_vEnds, std::vector<EFileTransferEndReason>{FTER_FILE_WRITE_ERROR});
    EXPECT_TRUE(pAgent->GetOffsetsMap().empty());
    EXPECT_EQ(pAgent->GetPortionDone(), 0.0);
  }
}

TEST(DownloadAgents, CollectionIdsSummaryAndRelease) {
  SDownloadRig rig;
  // An empty collection accepts a null array with no rows and reports none.
  EXPECT_EQ(rig.pAgents->GetFileDownloadsSummary(nullptr, 0), 0);
  CStickyScope a;
  CStickyScope b;
  CFileDownloadAgent* pFirst = rig.Create(a, 3, L"one.mp4");
  CFileDownloadAgent* pSecond = rig.Create(b, 3, L"two.mp4");
  EXPECT_EQ(pFirst->GetAgentID(), 1);
  EXPECT_EQ(pSecond->GetAgentID(), 2);
  pSecond->SetDeviceID(9);
  SFileDownloadEntry rows[4];
  ASSERT_EQ(rig.pAgents->GetFileDownloadsSummary(rows, 4), 2);
  EXPECT_EQ(rows[0].m_wsPath, L"2026-12-19/one.mp4");
  EXPECT_EQ(rows[1].m_iDeviceID, 9);
  CStickyScope found;
  EXPECT_EQ(rig.pAgents->GetDownloadAgent(2, found), static_cast<IDownloadAgent*>(pSecond));
  EXPECT_EQ(rig.pAgents->GetDownloadAgent(3, found), nullptr);
  rig.pAgents->CloseDownloadAgent(1, FTER_UNKNOWN);
  CStickyScope c;
  // The ID is also the token of the transfer, so with a fresh one a late answer for agent 1 cannot
  // be taken for the new agent's.
  EXPECT_EQ(rig.Create(c, 3, L"three.mp4")->GetAgentID(), 3);  // ids are not reused
  // The rig's destructor releases again afterwards, so a second release on an empty collection has
  // to work.
  rig.pAgents->ReleaseAllResources();
  EXPECT_EQ(rig.pAgents->GetAgentsCount(), 0);
  EXPECT_STREQ(FileTransferEndReasonText(7), L"Command Rejected");
  EXPECT_STREQ(FileTransferEndReasonText(99), L"Unknown");
}

// An installer's writer takes the bytes in order although they come out of
// order, and hears whether the file is complete.
class CInOrderWriter : public IDownloadWriter {
 public:
  // The writer lives on the test's stack, so the counts are fixed and Release never reports the
  // last reference gone.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  // No position is passed, so the bytes are simply appended, and any block handed over out of
  // order would spoil the comparison with the file.
  bool Write(const void* pData, int iLength) override {
    m_sBytes.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return true;
  }
  void Finish(bool bComplete) override { m_vFinished.push_back(bComplete); }
  std::string m_sBytes;
  std::vector<bool> m_vFinished;
};

// The agent is made from a request that carries its own writer, so the rig's sink takes no part.
// Shuffling and losses make later blocks arrive before earlier ones, yet the writer must see the
// file from start to end and one Finish with true.
TEST(DownloadAgents, SoftwareUpdateReachesItsWriterInOrder) {
  SDownloadRig rig;
  CTestUploadPeer peer(rig.hub, *rig.pAgents.Get(), 77);
  peer.m_bShuffle = true;
  peer.m_iDropPercent = 10;
  const std::string sFile = DownloadPattern(250000, 5);
  peer.m_mapFiles[L"updates/unit.pkg"] = sFile;
  CInOrderWriter writer;
  SDownloadRequest request;
  // Kind 2 is what makes the requests carry the software update category checked at the end.
  request.m_iRequestKind = 2;
  request.m_wsDirectory = L"updates";
  request.m_wsFileName = L"unit.pkg";
  request.m_llSize = static_cast<long long>(sFile.size());
  request.m_pWriter = &writer;
  CStickyScope scope;
  // Set here because this test does not go through the rig's Create, which otherwise does it.
  rig.pAgents->SetDownloadMode(3);
  IDownloadAgent* pAgent = rig.pAgents->CreateDownloadAgent(request, scope);
  ASSERT_NE(pAgent, nullptr);
  ASSERT_TRUE(pAgent->StartDownload());
  // The first agent of a new collection has ID 1.
  ASSERT_TRUE(peer.RunUntilClosed(1));
  EXPECT_EQ(writer.m_vFinished, std::vector<bool>{true});
  EXPECT_TRUE(writer.m_sBytes == sFile) << writer.m_sBytes.size();
  EXPECT_EQ(rig.hub.Requests()[0].eCategory, FTC_SOFTWARE_UPDATE);
}

}  // namespace

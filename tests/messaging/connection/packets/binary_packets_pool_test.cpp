// The binary packets pool: which slot each call hands out, taking several at
// once, giving back (twice, foreign packets), resizing while packets are out,
// forced recovery, and the diagnostic dumps; the same rules for a pool
// with threads' stacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/LogRecorder.h"
#include "core/XmlDocument.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"
#include "support/test_tools.h"

namespace {

using Packet = SBinaryPacketFields;

int SlotIndex(CBinaryPacketsPool& pool, const Packet* p, const unsigned char* pFirstBlock) {
  (void)pool;
  return static_cast<int>((p->m_Block.m_pData - pFirstBlock) / CBinaryPacketsPool::PACKET_BLOCK_SIZE);
}

// An XML logger that keeps the text form of each message and its severity.
class CXmlCapture : public IXMLLogger {
 public:
  explicit CXmlCapture(Severity eLowest) : m_eLowest(eLowest) {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  Severity GetLowestLoggerServerity() override { return m_eLowest; }
  void LogMessage(Severity eSeverity, CEasyXML& xmlMessage) override {
    std::wstring wsText;
    CEasyXMLNode xnRoot = xmlMessage.GetRoot();
    CLogRecorder::CollectTextMessage(xnRoot, wsText, 0, L"");
    m_vMessages.push_back(vrxtest::Narrow(wsText));
    m_vSeverities.push_back(eSeverity);
  }
  Severity m_eLowest;
  std::vector<std::string> m_vMessages;
  std::vector<Severity> m_vSeverities;
};

}  // namespace

TEST(BinaryPacketsPool, HandsOutLowestFreeSlotsAndReusesTheLastReturned) {
  CBinaryPacketsPool pool(3);
  EXPECT_EQ(pool.GetNumPackets(), 3);
  Packet* a = pool.GetAvailable();
  Packet* b = pool.GetAvailable();
  Packet* c = pool.GetAvailable();
  ASSERT_TRUE(a && b && c);
  const unsigned char* pFirst = a->m_Block.m_pData;
  EXPECT_EQ(SlotIndex(pool, b, pFirst), 1);
  EXPECT_EQ(SlotIndex(pool, c, pFirst), 2);
  EXPECT_EQ(a->m_Block.m_uiLength, 1600u);
  EXPECT_EQ(a->m_pOwningPool, &pool);
  EXPECT_EQ(pool.GetAvailable(), nullptr);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 0);
  b->ReturnPacket();  // through the packet's own interface
  EXPECT_EQ(pool.GetAvailable(), b);
  pool.ReturnPacket(a);
  pool.ReturnPacket(c);
  EXPECT_EQ(pool.GetAvailable(), c);  // the most recently returned first
  EXPECT_EQ(pool.GetAvailable(), a);
  EXPECT_EQ(pool.GetPeakPacketsUsed(), 3);
  EXPECT_EQ(pool.GetNumUsedPackets(), 3);
  for (Packet* p : {a, b, c}) pool.ReturnPacket(p);
  EXPECT_EQ(pool.GetNumUsedPackets(), 0);
  EXPECT_EQ(pool.GetPeakPacketsUsed(), 3);
}

TEST(BinaryPacketsPool, TakingSeveralAtOnceIsAllOrNothing) {
  CBinaryPacketsPool pool(4);
  Packet* held = pool.GetAvailable();
  Packet* apOut[5] = {};
  EXPECT_EQ(pool.GetMultipleAvailable(2, 5, apOut), 3);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 0);
  for (int i = 0; i < 2; ++i) pool.ReturnPacket(apOut[i]);
  pool.ReturnPacket(apOut[2]);
  pool.ReturnPacket(held);
  // Three out, one free: asking for at least two takes nothing.
  EXPECT_EQ(pool.GetMultipleAvailable(3, 3, apOut), 3);
  Packet* apMore[5] = {};
  EXPECT_EQ(pool.GetMultipleAvailable(2, 5, apMore), 0);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 1);
  EXPECT_EQ(pool.GetMultipleAvailable(0, 0, apMore), 0);
  EXPECT_EQ(pool.GetMultipleAvailable(1, 5, nullptr), 0);
  for (int i = 0; i < 3; ++i) pool.ReturnPacket(apOut[i]);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 4);
}

TEST(BinaryPacketsPool, GivingBackTwiceOrAForeignPacketChangesOnlyItsStatus) {
  CBinaryPacketsPool pool(3), other(1);
  Packet* a = pool.GetAvailable();
  Packet* b = pool.GetAvailable();
  pool.ReturnPacket(a);
  a->m_iPoolStatus = Packet::PPS_LOCKED;
  a->m_bValid = true;
  pool.ReturnPacket(a);
  EXPECT_EQ(a->m_iPoolStatus, Packet::PPS_AVAILABLE);
  EXPECT_FALSE(a->m_bValid);
  EXPECT_EQ(pool.GetNumUsedPackets(), 1);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 2);
  // The free list is intact: the two free slots come out once each.
  Packet* x = pool.GetAvailable();
  Packet* y = pool.GetAvailable();
  EXPECT_NE(x, y);
  EXPECT_NE(x, b);
  EXPECT_NE(y, b);
  EXPECT_EQ(pool.GetAvailable(), nullptr);
  Packet* foreign = other.GetAvailable();
  foreign->m_iPoolStatus = Packet::PPS_RESERVED;
  pool.ReturnPacket(foreign);
  EXPECT_EQ(foreign->m_iPoolStatus, Packet::PPS_AVAILABLE);
  EXPECT_EQ(other.GetNumUsedPackets(), 1);
  EXPECT_EQ(pool.GetNumUsedPackets(), 3);
  Packet alone;
  pool.ReturnPacket(&alone);
  pool.ReturnPacket(nullptr);
  EXPECT_EQ(pool.GetNumUsedPackets(), 3);
  for (Packet* p : {x, y, b}) pool.ReturnPacket(p);
  other.ReturnPacket(foreign);
}

TEST(BinaryPacketsPool, ResizeWaitsForTheLastPacketOut) {
  CBinaryPacketsPool pool(3);
  Packet* p = pool.GetAvailable();
  pool.SetNumPackets(5);
  EXPECT_EQ(pool.GetNumPackets(), 3);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 2);
  Packet* q = pool.GetAvailable();  // the old slots serve meanwhile
  ASSERT_NE(q, nullptr);
  pool.ReturnPacket(q);
  EXPECT_EQ(pool.GetNumPackets(), 3);
  pool.ReturnPacket(p);
  EXPECT_EQ(pool.GetNumPackets(), 5);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 5);
  EXPECT_EQ(pool.GetNumUsedPackets(), 0);
  EXPECT_EQ(pool.GetPeakPacketsUsed(), 0);
  // With nothing out it happens at once; asking for the same size again
  // does nothing.
  pool.SetNumPackets(2);
  EXPECT_EQ(pool.GetNumPackets(), 2);
  Packet* r = pool.GetAvailable();
  pool.SetNumPackets(2);
  EXPECT_EQ(pool.GetNumUsedPackets(), 1);
  pool.ReturnPacket(r);
  // A size below 1 leaves no slots; every request fails.
  pool.SetNumPackets(0);
  EXPECT_EQ(pool.GetNumPackets(), 0);
  EXPECT_EQ(pool.GetAvailable(), nullptr);
  Packet* apOut[2];
  EXPECT_EQ(pool.GetMultipleAvailable(0, 2, apOut), 0);
  char szDump[256];
  EXPECT_GT(pool.DumpAll(szDump, sizeof(szDump)), 0);
  pool.SetNumPackets(1);
  EXPECT_NE(pool.GetAvailable(), nullptr);
  CBinaryPacketsPool none(-4);
  EXPECT_EQ(none.GetNumPackets(), 0);
  EXPECT_EQ(none.GetAvailable(), nullptr);
}

TEST(BinaryPacketsPool, ForcedRecoveryBringsBackEveryPacketNotFree) {
  CBinaryPacketsPool pool(4);
  Packet* locked = pool.GetAvailable();
  Packet* reserved = pool.GetAvailable();
  locked->m_iPoolStatus = Packet::PPS_LOCKED;
  reserved->m_iPoolStatus = Packet::PPS_RESERVED;
  Packet* sending = pool.GetAvailable();
  sending->m_iPoolStatus = Packet::PPS_SEND_RESERVE;
  EXPECT_EQ(pool.ReturnAllMissingPackets(), 3);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 4);
  EXPECT_EQ(pool.GetNumRecoveredPacketsOut(), 3);
  // The holders keep their packets as they were; one still being sent goes
  // back when its last send ends.
  EXPECT_EQ(locked->m_iPoolStatus, Packet::PPS_LOCKED);
  EXPECT_EQ(sending->m_iPoolStatus, Packet::PPS_SEND_ONCE);
  EXPECT_EQ(pool.ReturnAllMissingPackets(), 0);
  // Every slot comes out exactly once afterwards, none of them a packet a
  // former holder still has.
  std::vector<Packet*> v;
  while (Packet* p = pool.GetAvailable()) v.push_back(p);
  ASSERT_EQ(v.size(), 4u);
  for (Packet* p : v) {
    EXPECT_NE(p, locked);
    EXPECT_NE(p, reserved);
    EXPECT_NE(p, sending);
    EXPECT_EQ(p->m_Block.m_uiLength, 1600u);
  }
  // The former holders' returns free nothing another holder has now.
  pool.ReturnPacket(locked);
  reserved->ReturnPacket();
  pool.ReturnPacket(locked);
  EXPECT_EQ(pool.GetNumUsedPackets(), 4);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 0);
  EXPECT_EQ(pool.GetNumRecoveredPacketsOut(), 1);
  for (Packet* p : v) pool.ReturnPacket(p);
  // A resize while a recovered packet is out keeps that packet's memory.
  pool.SetNumPackets(2);
  EXPECT_EQ(pool.GetNumPackets(), 2);
  ASSERT_TRUE(sending->AllocateMissingLocationPacket(7));
  sending->ReturnPacket();
  EXPECT_EQ(pool.GetNumRecoveredPacketsOut(), 0);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 2);
  // A second recovery reuses the packets given back.
  Packet* again = pool.GetAvailable();
  again->m_iPoolStatus = Packet::PPS_LOCKED;
  EXPECT_EQ(pool.ReturnAllMissingPackets(), 1);
  pool.ReturnPacket(again);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 2);
}

TEST(BinaryPacketsPool, TextDumpsStopAtTheLastWholeLine) {
  CBinaryPacketsPool pool(3);
  Packet* p = pool.GetAvailable();
  p->m_iPoolStatus = Packet::PPS_SEND_ONCE;
  ASSERT_TRUE(p->AllocateMissingLocationPacket(42));
  Packet* q = pool.GetAvailable();
  q->m_iPoolStatus = Packet::PPS_RESERVED;
  std::vector<char> vBuffer(4096);
  const int iLength = pool.DumpAll(vBuffer.data(), static_cast<int>(vBuffer.size()));
  const std::string sAll(vBuffer.data());
  EXPECT_EQ(iLength, static_cast<int>(sAll.size()));
  EXPECT_EQ(sAll,
            "Used: 2; Available: 1\r\n"
            "Packet #0: type=43 status=Send Once size=9 device=42\r\n"
            "Packet #1: type=0 status=Reserved size=0 device=0\r\n"
            "Packet #2: type=0 status=Avail size=0 device=0\r\n"
            "\r\n"
            "Avail: 1\r\nLock: 0\r\nSend Res.: 0\r\nSend Once: 1\r\nReserved: 1\r\n");
  // Too small for the first line: nothing.
  char szSmall[10] = "xxxxxxxxx";
  EXPECT_EQ(pool.DumpAll(szSmall, sizeof(szSmall)), 0);
  EXPECT_STREQ(szSmall, "");
  // Ending inside the slot lines: the whole lines before it.
  const std::string sTwoLines = "Used: 2; Available: 1\r\nPacket #0: type=43 status=Send Once size=9 device=42\r\n";
  std::vector<char> vCut(sTwoLines.size() + 10);
  EXPECT_EQ(pool.DumpAll(vCut.data(), static_cast<int>(vCut.size())), static_cast<int>(sTwoLines.size()));
  EXPECT_EQ(std::string(vCut.data()), sTwoLines);

  const int iHtml = pool.DumpHTML(vBuffer.data(), static_cast<int>(vBuffer.size()));
  const std::string sHtml(vBuffer.data());
  EXPECT_EQ(iHtml, static_cast<int>(sHtml.size()));
  EXPECT_EQ(sHtml,
            "Used: 2; Available: 1<br/><table border='1'><tr><th>index</th><th>Type</th><th>Status</th>"
            "<th>Size</th><th>Device</th></tr>"
            "<tr><td>0</td><td>43</td><td>Send Once</td><td>9</td><td>42</td></tr>"
            "<tr><td>1</td><td>0</td><td>Reserved</td><td>0</td><td>0</td></tr>"
            "<tr><td>2</td><td>0</td><td>Avail</td><td>0</td><td>0</td></tr>"
            "</table><br/>");
  EXPECT_EQ(pool.DumpHTML(szSmall, sizeof(szSmall)), 0);
  pool.ReturnPacket(p);
  pool.ReturnPacket(q);
}

TEST(BinaryPacketsPool, XmlDumpSendsOneWarningPerSlot) {
  CBinaryPacketsPool pool(2);
  Packet* p = pool.GetAvailable();
  p->m_bptPacketType = Packet::BPT_TAG_RECEIVE_BUFFER;
  p->m_iPoolStatus = Packet::PPS_LOCKED;
  CXmlCapture warnings(IBaseLogger::Warning);
  pool.DumpAll(&warnings);
  ASSERT_EQ(warnings.m_vMessages.size(), 2u);
  EXPECT_EQ(warnings.m_vMessages[0], "Pool Packet Index=\"0\" Type=\"56\" Status=\"Lock\"");
  EXPECT_EQ(warnings.m_vMessages[1], "Pool Packet Index=\"1\" Type=\"0\" Status=\"Avail\"");
  EXPECT_EQ(warnings.m_vSeverities[0], IBaseLogger::Warning);
  CXmlCapture errorsOnly(IBaseLogger::Error);
  pool.DumpAll(&errorsOnly);
  EXPECT_TRUE(errorsOnly.m_vMessages.empty());
  pool.DumpAll(static_cast<IXMLLogger*>(nullptr));
  CBinaryPacketsPool empty(0);
  empty.DumpAll(&warnings);
  EXPECT_EQ(warnings.m_vMessages.size(), 2u);
  pool.ReturnPacket(p);
}

// Pools of 64 packets and more keep a stack of free packets per thread; one
// thread still sees the free list's order, counts and peak, and the checks
// on a second return, a resize and a recovery hold with packets on a stack.
class CachedPool : public ::testing::TestWithParam<int> {};

TEST_P(CachedPool, OneThreadSeesTheFreeListsOrderAndExactCounts) {
  const int iSize = GetParam();
  CBinaryPacketsPool pool(iSize);
  constexpr int kHeld = 40;  // more than a stack holds
  std::vector<Packet*> vHeld;
  for (int i = 0; i < kHeld; ++i) vHeld.push_back(pool.GetAvailable());
  const unsigned char* pFirst = vHeld[0]->m_Block.m_pData;
  for (int i = 0; i < kHeld; ++i) ASSERT_EQ(SlotIndex(pool, vHeld[i], pFirst), i);
  EXPECT_EQ(pool.GetNumUsedPackets(), kHeld);
  EXPECT_EQ(pool.GetNumAvailablePackets(), iSize - kHeld);
  EXPECT_EQ(pool.GetPeakPacketsUsed(), kHeld);
  for (Packet* p : vHeld) pool.ReturnPacket(p);
  EXPECT_GT(pool.GetNumCachedPackets(), 0);
  EXPECT_EQ(pool.GetNumAvailablePackets(), iSize);
  // The most recently returned first, across the stack and the free list.
  for (int i = kHeld - 1; i >= 0; --i) EXPECT_EQ(pool.GetAvailable(), vHeld[static_cast<size_t>(i)]) << i;
  Packet* pNext = pool.GetAvailable();
  EXPECT_EQ(SlotIndex(pool, pNext, pFirst), kHeld);
  EXPECT_EQ(pool.GetPeakPacketsUsed(), kHeld + 1);
  pool.ReturnPacket(pNext);
  for (Packet* p : vHeld) pool.ReturnPacket(p);
  EXPECT_EQ(pool.GetNumUsedPackets(), 0);
  EXPECT_EQ(pool.GetPeakPacketsUsed(), kHeld + 1);
}

TEST_P(CachedPool, ASecondReturnChangesNothingAndEveryPacketComesOutOnce) {
  const int iSize = GetParam();
  CBinaryPacketsPool pool(iSize);
  Packet* a = pool.GetAvailable();
  Packet* b = pool.GetAvailable();
  pool.ReturnPacket(a);
  a->m_bValid = true;
  pool.ReturnPacket(a);
  EXPECT_FALSE(a->m_bValid);
  EXPECT_EQ(pool.GetNumUsedPackets(), 1);
  std::vector<Packet*> vAll;
  while (Packet* p = pool.GetAvailable()) vAll.push_back(p);
  EXPECT_EQ(static_cast<int>(vAll.size()), iSize - 1);
  std::sort(vAll.begin(), vAll.end());
  EXPECT_EQ(std::adjacent_find(vAll.begin(), vAll.end()), vAll.end());
  EXPECT_FALSE(std::binary_search(vAll.begin(), vAll.end(), b));
  Packet* apOut[3];
  EXPECT_EQ(pool.GetMultipleAvailable(1, 3, apOut), 0);
  for (Packet* p : vAll) pool.ReturnPacket(p);
  pool.ReturnPacket(b);
  EXPECT_EQ(pool.GetNumAvailablePackets(), iSize);
  // Taking everything at once gathers the stack too.
  std::vector<Packet*> vMany(static_cast<size_t>(iSize));
  EXPECT_EQ(pool.GetMultipleAvailable(iSize, iSize, vMany.data()), iSize);
  EXPECT_EQ(pool.GetNumCachedPackets(), 0);
  for (Packet* p : vMany) pool.ReturnPacket(p);
}

TEST_P(CachedPool, ResizeAndRecoveryFindThePacketsOnTheStack) {
  const int iSize = GetParam();
  CBinaryPacketsPool pool(iSize);
  std::vector<Packet*> vHeld;
  for (int i = 0; i < 10; ++i) vHeld.push_back(pool.GetAvailable());
  for (int i = 5; i < 10; ++i) pool.ReturnPacket(vHeld[static_cast<size_t>(i)]);
  vHeld.resize(5);
  for (Packet* p : vHeld) p->m_iPoolStatus = Packet::PPS_LOCKED;
  // The five held come back by force; the free ones on the stack are no
  // packets "not free".
  EXPECT_EQ(pool.ReturnAllMissingPackets(), 5);
  EXPECT_EQ(pool.GetNumAvailablePackets(), iSize);
  EXPECT_EQ(pool.GetNumCachedPackets(), 0);
  for (Packet* p : vHeld) pool.ReturnPacket(p);
  EXPECT_EQ(pool.GetNumRecoveredPacketsOut(), 0);
  EXPECT_EQ(pool.GetNumAvailablePackets(), iSize);
  // A resize waits for the last packet held, whatever the stack keeps.
  Packet* p = pool.GetAvailable();
  Packet* q = pool.GetAvailable();
  pool.ReturnPacket(q);
  pool.SetNumPackets(2 * iSize);
  EXPECT_EQ(pool.GetNumPackets(), iSize);
  EXPECT_EQ(pool.GetNumCachedPackets(), 0);
  EXPECT_EQ(pool.GetNumAvailablePackets(), iSize - 1);
  pool.ReturnPacket(p);
  EXPECT_EQ(pool.GetNumPackets(), 2 * iSize);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 2 * iSize);
  // The new slots serve through a stack again.
  Packet* r = pool.GetAvailable();
  ASSERT_NE(r, nullptr);
  EXPECT_GT(pool.GetNumCachedPackets(), 0);
  pool.ReturnPacket(r);
  EXPECT_EQ(pool.GetNumUsedPackets(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CachedPool, ::testing::Values(64, 256, 2560));

// Safe stream buffer between a writer thread and a reader thread: a long
// stream through a 16 KiB ring in copy style, block style with transport-done
// commits, a writer that grows the ring under a reading thread, a writer that
// never waits for a stalled reader, and a reader that waits for its minimum.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/SafeStreamBuffer.h"
#include "support/sanitizers.h"

namespace {

typedef CStaticStickyImpl<CSafeStreamBuffer> CRing;

// A gibibyte without sanitizers; a quarter of one under them, whose checks
// make each piece many times dearer (still 16,384 turns of the ring): the
// gibibyte took 90-100 s there, and past the tests' 300 s on a loaded machine.
constexpr long long kLongStreamBytes = vrxtest::kSanitized ? 1LL << 28 : 1LL << 30;

// A reproducible byte stream, made and checked in 64-bit words.
class CStreamSource {
 public:
  explicit CStreamSource(uint64_t ullSeed) : m_ullState(ullSeed) {}
  uint64_t NextWord() {
    m_ullState ^= m_ullState << 13;
    m_ullState ^= m_ullState >> 7;
    m_ullState ^= m_ullState << 17;
    return m_ullState;
  }

 private:
  uint64_t m_ullState;
};

// Order-sensitive checksum of a byte stream taken in 8-byte words; bytes of
// a word split over two pieces wait for the rest.
class CChecksum {
 public:
  void Add(const char* p, size_t uSize) {
    if (m_uPending) {
      size_t uTake = std::min(uSize, 8 - m_uPending);
      memcpy(m_acPending + m_uPending, p, uTake);
      m_uPending += uTake;
      p += uTake;
      uSize -= uTake;
      if (m_uPending < 8) return;
      AddWord(m_acPending);
      m_uPending = 0;
    }
    for (; uSize >= 8; p += 8, uSize -= 8) AddWord(p);
    memcpy(m_acPending, p, uSize);
    m_uPending = uSize;
  }
  uint64_t Value() const { return m_ullHash ^ m_uPending; }
  unsigned long long Bytes() const { return m_ullWords * 8 + m_uPending; }

 private:
  void AddWord(const char* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    m_ullHash = (m_ullHash ^ w) * 0x100000001b3ULL + (m_ullHash >> 29);
    ++m_ullWords;
  }
  uint64_t m_ullHash = 0xcbf29ce484222325ULL;
  unsigned long long m_ullWords = 0;
  char m_acPending[8] = {};
  size_t m_uPending = 0;
};

// Makes the stream in 64 KiB batches and hands out pieces of varying sizes.
class CProducer {
 public:
  explicit CProducer(long long llTotal) : m_llLeft(llTotal), m_source(0x9E3779B97F4A7C15ULL) {}
  bool Done() const { return m_llLeft == 0 && m_uOffset == m_vBatch.size(); }
  // The next iWant bytes (fewer at the end of a batch).
  std::pair<const char*, int> Peek(int iWant) {
    if (m_uOffset == m_vBatch.size()) Refill();
    size_t uSize = std::min(static_cast<size_t>(iWant), m_vBatch.size() - m_uOffset);
    return {m_vBatch.data() + m_uOffset, static_cast<int>(uSize)};
  }
  void Consume(int iSize) {
    m_checksum.Add(m_vBatch.data() + m_uOffset, static_cast<size_t>(iSize));
    m_uOffset += static_cast<size_t>(iSize);
  }
  // Piece sizes walk through odd values up to 8 KiB.
  int NextPieceSize() {
    m_uPiece = (m_uPiece * 1103515245u + 12345u) & 0x7fffffffu;
    return static_cast<int>(m_uPiece % 8192u) + 1;
  }
  const CChecksum& Sum() const { return m_checksum; }

 private:
  void Refill() {
    size_t uSize = static_cast<size_t>(std::min<long long>(m_llLeft, 64 * 1024));
    m_vBatch.resize(uSize);
    for (size_t i = 0; i + 8 <= uSize; i += 8) {
      uint64_t w = m_source.NextWord();
      memcpy(m_vBatch.data() + i, &w, 8);
    }
    for (size_t i = uSize & ~size_t(7); i < uSize; ++i) m_vBatch[i] = static_cast<char>(i);
    m_llLeft -= static_cast<long long>(uSize);
    m_uOffset = 0;
  }
  long long m_llLeft;
  CStreamSource m_source;
  std::vector<char> m_vBatch;
  size_t m_uOffset = 0;
  unsigned m_uPiece = 1;
  CChecksum m_checksum;
};

// Copy style: Write (retrying when the ring is full) and Read.
void CopyThrough(CRing& ring, long long llTotal, int iReadMaximum) {
  CProducer producer(llTotal);
  CChecksum received;
  std::thread reader([&] {
    std::vector<char> vBuffer(static_cast<size_t>(iReadMaximum));
    for (;;) {
      int iRead = ring.Read(vBuffer.data(), 1, iReadMaximum);
      if (iRead == 0) break;  // end of stream
      received.Add(vBuffer.data(), static_cast<size_t>(iRead));
    }
  });
  while (!producer.Done()) {
    std::pair<const char*, int> piece = producer.Peek(producer.NextPieceSize());
    int iWritten = ring.Write(piece.first, piece.second);
    producer.Consume(iWritten);
    if (iWritten < piece.second) std::this_thread::yield();  // full: try again
  }
  ring.SetEndOfStream();
  reader.join();
  EXPECT_EQ(received.Bytes(), static_cast<unsigned long long>(llTotal));
  EXPECT_EQ(received.Value(), producer.Sum().Value());
}

TEST(SafeStreamBufferThreads, LongStreamThroughA16KiBRingArrivesIntact) {
  CRing ring;
  ASSERT_TRUE(ring.SetBufferSize(16 * 1024));
  CopyThrough(ring, kLongStreamBytes, 16 * 1024);
  EXPECT_FALSE(ring.IsStreaming());
}

// Block style on both sides; the reader's blocks are committed by a
// transport thread, the writer's by transport-done too.
TEST(SafeStreamBufferThreads, TransportDoneCommitsBlocksFromAnotherThread) {
  constexpr long long kTotal = 32LL << 20;
  CRing ring;
  ASSERT_TRUE(ring.SetBufferSize(16 * 1024));
  CProducer producer(kTotal);
  CChecksum received;

  std::mutex mtx;
  std::condition_variable cv;
  std::deque<std::pair<const char*, int>> qToSend;
  bool bSent = false;
  bool bQuit = false;
  std::atomic<int> iRefusedCommits{0};
  std::thread transport([&] {
    for (;;) {
      std::pair<const char*, int> block;
      {
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait(lock, [&] { return bQuit || !qToSend.empty(); });
        if (qToSend.empty()) return;
        block = qToSend.front();
        qToSend.pop_front();
      }
      // "Send" the block in two parts, each confirmed by address.
      int iFirst = (block.second + 1) / 2;
      received.Add(block.first, static_cast<size_t>(iFirst));
      if (!ring.HandleTransportDone(block.first, iFirst, 0)) ++iRefusedCommits;
      received.Add(block.first + iFirst, static_cast<size_t>(block.second - iFirst));
      if (block.second > iFirst &&
          !ring.HandleTransportDone(block.first + iFirst, block.second - iFirst, 0))
        ++iRefusedCommits;
      std::lock_guard<std::mutex> lock(mtx);
      bSent = true;
      cv.notify_all();
    }
  });
  std::thread reader([&] {
    for (;;) {
      int iSize = 0;
      char* pBlock = static_cast<char*>(ring.GetBlockToRead(iSize));
      if (!pBlock) break;
      std::unique_lock<std::mutex> lock(mtx);
      bSent = false;
      qToSend.emplace_back(pBlock, iSize);
      cv.notify_all();
      cv.wait(lock, [&] { return bSent; });
    }
  });
  int iStep = 0;
  while (!producer.Done()) {
    int iFree = 0;
    char* pBlock = static_cast<char*>(ring.AllocateBlockGetSize(iFree));
    if (!pBlock) {
      std::this_thread::yield();
      continue;
    }
    std::pair<const char*, int> piece = producer.Peek(std::min(iFree, producer.NextPieceSize()));
    memcpy(pBlock, piece.first, static_cast<size_t>(piece.second));
    bool bCommitted = (++iStep % 2) ? ring.CommitWrittenBlock(pBlock, piece.second, iFree)
                                    : ring.HandleTransportDone(pBlock, piece.second, 0);
    ASSERT_TRUE(bCommitted);
    producer.Consume(piece.second);
  }
  ring.SetEndOfStream();
  reader.join();
  {
    std::lock_guard<std::mutex> lock(mtx);
    bQuit = true;
    cv.notify_all();
  }
  transport.join();
  EXPECT_EQ(iRefusedCommits.load(), 0);
  EXPECT_EQ(received.Bytes(), static_cast<unsigned long long>(kTotal));
  EXPECT_EQ(received.Value(), producer.Sum().Value());
}

// The writer grows the ring (up to 256 KiB) while the reader copies out of
// it: the bytes the reader holds stay valid and nothing is lost or repeated.
TEST(SafeStreamBufferThreads, GrowingTheRingUnderAReadingThreadLosesNothing) {
  constexpr long long kTotal = 24LL << 20;
  CRing ring;
  ASSERT_TRUE(ring.SetBufferSize(4096));
  CProducer producer(kTotal);
  CChecksum received;
  auto ReadAll = [&] {
    std::vector<char> vBuffer(100000);
    for (;;) {
      int iRead = ring.Read(vBuffer.data(), 1, static_cast<int>(vBuffer.size()));
      if (iRead == 0) break;
      received.Add(vBuffer.data(), static_cast<size_t>(iRead));
    }
  };
  std::thread reader;
  long long llWritten = 0;
  while (!producer.Done()) {
    // The reader starts once the ring had to grow a few times.
    if (!reader.joinable() && llWritten >= 64 * 1024) reader = std::thread(ReadAll);
    std::pair<const char*, int> piece = producer.Peek(producer.NextPieceSize() / 4 + 1);
    char* pBlock = static_cast<char*>(ring.AllocateBlockResizeIfNeeded(piece.second, 256 * 1024));
    if (!pBlock) {
      std::this_thread::yield();
      continue;
    }
    memcpy(pBlock, piece.first, static_cast<size_t>(piece.second));
    ASSERT_TRUE(ring.CommitWrittenBlock(pBlock, piece.second));
    producer.Consume(piece.second);
    llWritten += piece.second;
  }
  ring.SetEndOfStream();
  reader.join();
  char acState[200];
  int iCapacity = 0;
  ring.PrintState(acState, sizeof acState, "r");
  ASSERT_EQ(sscanf(acState, "r: Enabled Size=%d", &iCapacity), 1);
  EXPECT_GE(iCapacity, 64 * 1024);
  EXPECT_LE(iCapacity, 256 * 1024);
  EXPECT_EQ(received.Bytes(), static_cast<unsigned long long>(kTotal));
  EXPECT_EQ(received.Value(), producer.Sum().Value());
}

// With the reader stalled on a block it does not give back, the writer
// fills the ring and is then refused at once, however often it tries.
TEST(SafeStreamBufferThreads, WriterIsRefusedInsteadOfWaitingForAStalledReader) {
  CRing ring;
  ASSERT_TRUE(ring.SetBufferSize(1024));
  ASSERT_EQ(ring.Write("first", 5), 5);
  std::mutex mtx;
  std::condition_variable cv;
  bool bHolding = false, bGoOn = false;
  std::thread reader([&] {
    int iSize = 0;
    void* pBlock = ring.GetBlockToRead(iSize);
    std::unique_lock<std::mutex> lock(mtx);
    bHolding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return bGoOn; });
    ring.CommitReadBlock(pBlock, iSize);
  });
  {
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait(lock, [&] { return bHolding; });
  }
  char acChunk[100] = {};
  int iWritten = 0;
  for (int i = 0; i < 1000; ++i) iWritten += ring.Write(acChunk, sizeof acChunk);
  EXPECT_EQ(iWritten, 1024 - 5);
  EXPECT_EQ(ring.AllocateBlock(1), nullptr);
  EXPECT_EQ(ring.GetReadQueueLength(), 1024);
  {
    std::lock_guard<std::mutex> lock(mtx);
    bGoOn = true;
    cv.notify_all();
  }
  reader.join();
  EXPECT_EQ(ring.GetReadQueueLength(), 1024 - 5);
}

TEST(SafeStreamBufferThreads, ReadWaitsForItsMinimumOrTheEndOfTheStream) {
  CRing ring;
  ASSERT_TRUE(ring.SetBufferSize(64));
  char acBuffer[64];
  std::thread writer([&] {
    ring.Write("ab", 2);
    std::this_thread::yield();
    ring.Write("cde", 3);
  });
  int iRead = ring.Read(acBuffer, 5, sizeof acBuffer);
  writer.join();
  ASSERT_EQ(iRead, 5);
  EXPECT_EQ(std::string(acBuffer, 5), "abcde");

  std::thread ender([&] {
    ring.Write("xy", 2);
    ring.SetEndOfStream();
  });
  iRead = ring.Read(acBuffer, 5, sizeof acBuffer);  // short only at the end
  ender.join();
  ASSERT_EQ(iRead, 2);
  EXPECT_EQ(std::string(acBuffer, 2), "xy");
  EXPECT_FALSE(ring.IsStreaming());
}

}  // namespace

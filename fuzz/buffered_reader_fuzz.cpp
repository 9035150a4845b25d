// Drives the buffered connection reader with operations, sizes and a byte
// stream taken from the input; the stream arrives in pieces of input-chosen
// sizes from a connection that may announce more than it has. Every byte
// the reader hands out must be the stream's byte at the reader's position,
// searches must stop where they say, and nothing is read outside the
// reader's or the caller's buffers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "messaging/connection/BufferedConnectionReader.h"

namespace {

// A scripted connection: it hands out a fixed stream in pieces and can misreport how much is
// waiting, so the reader is tested against short reads and wrong announcements.
class CPiecesConnection : public IConnection {
 public:
  CPiecesConnection(const std::string& sStream, std::vector<int> vPieces, int iOverstate)
      : m_sStream(sStream), m_vPieces(std::move(vPieces)), m_iOverstate(iOverstate) {}

  // Bytes of the current piece not yet received.
  int PieceLeft() const {
    // Zero comes back only once the stream is used up, because Receive moves to the next piece as
    // soon as one is finished. The piece list repeats through the modulo, and an empty list makes
    // the stream one piece, as 1 << 20 exceeds its 6000-byte maximum.
    if (m_uNext >= m_sStream.size()) return 0;
    const int iPiece = m_vPieces.empty() ? 1 << 20 : m_vPieces[m_uPiece % m_vPieces.size()];
    const int iLeft = iPiece - m_iInPiece;
    const int iRest = static_cast<int>(m_sStream.size() - m_uNext);
    return iLeft < iRest ? iLeft : iRest;
  }

  // The counts are constants, so no Release by a holder can delete this object, which lives on the
  // fuzz target's stack.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  void Disconnect() override {}
  int GetCurrentWriteQueueLength() override { return 0; }
  int Send(const void*, int, IDataTransportHandler*) override { return 0; }
  int Receive(void* pBuffer, int iSize) override {
    // One call never crosses a piece boundary: with pieces of 5 and 10, a request for 8 gets 5,
    // and the next request for 8 gets 8. A zero or negative size gives 0 and moves nothing.
    const int n = iSize < PieceLeft() ? iSize : PieceLeft();
    if (n <= 0) return 0;
    memcpy(pBuffer, m_sStream.data() + m_uNext, static_cast<size_t>(n));
    m_uNext += static_cast<size_t>(n);
    m_iInPiece += n;
    if (PieceLeft() == 0) {
      ++m_uPiece;
      m_iInPiece = 0;
    }
    return n;
  }
  EConnectionStatus GetConnectionStatus() override { return ConnectionConnected; }
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override {
    // With a nonzero overstatement, input is announced even after the stream has ended, and the
    // next Receive then gives 0.
    return PieceLeft() > 0 || m_iOverstate ? ReadQueueHasInput : ReadQueueEmpty;
  }
  int GetAvailableReadQueueLength() override {
    const int iLeft = PieceLeft();
    // With 10 bytes left, an overstatement of 40 reports 50 and one of -2 reports 8. At the end of
    // the stream a positive one reports 0 although the status still says there is input, while -2
    // reports a negative length.
    return iLeft > 0 || m_iOverstate < 0 ? iLeft + m_iOverstate : 0;
  }
  int GetAvailableWriteQueueLength() override { return 0; }
  int GetMaxWriteQueueLength() override { return 0; }
  long long GetOutputQueueDelayTime() override { return 0; }

  size_t Delivered() const { return m_uNext; }

 private:
  const std::string m_sStream;
  const std::vector<int> m_vPieces;
  const int m_iOverstate;
  size_t m_uNext = 0;
  size_t m_uPiece = 0;
  int m_iInPiece = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  FuzzedDataProvider fdp(pData, uSize);
  const unsigned int uBufferSize = fdp.ConsumeIntegralInRange<unsigned int>(0, 300);
  const int iOverstate = fdp.ConsumeIntegralInRange<int>(-2, 40);
  std::vector<int> vPieces;
  const int iPieceCount = fdp.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < iPieceCount; ++i) vPieces.push_back(fdp.ConsumeIntegralInRange<int>(1, 200));
  const std::string sStream = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<size_t>(0, 6000));
  // Declared before the reader, so it is destroyed after the reader that holds its address.
  CPiecesConnection connection(sStream, vPieces, iOverstate);
  CBufferedConnectionReader reader(&connection, uBufferSize);

  // The stream index of the reader's position is base + GetFilePosition().
  uint64_t ullBase = 0;
  auto Position = [&]() { return ullBase + reader.GetFilePosition(); };
  // Traps when the range leaves the stream, so a reader that claims bytes it never got fails here.
  // The start is compared first, because the subtraction would wrap for a start past the end.
  auto StreamAt = [&](uint64_t ullAt, size_t uLength) {
    if (ullAt > sStream.size() || uLength > sStream.size() - ullAt) __builtin_trap();
    return sStream.substr(static_cast<size_t>(ullAt), uLength);
  };

  for (int iStep = 0; iStep < 64 && fdp.remaining_bytes() > 0; ++iStep) {
    const uint64_t ullBefore = Position();
    const int iOp = fdp.ConsumeIntegralInRange<int>(0, 12);
    // Covers negative and zero counts, and counts above the largest initial buffer of 300.
    const int iCount = fdp.ConsumeIntegralInRange<int>(-1, 700);
    std::string sText;
    switch (iOp) {
      case 0:
      case 1: {
        // Sized to exactly the requested count, so that under a memory checker a write beyond it
        // shows up.
        std::vector<char> v(static_cast<size_t>(iCount > 0 ? iCount : 0));
        const int n = reader.Read(v.data(), iCount, iOp == 1);
        if (n < 0 || n > (iCount > 0 ? iCount : 0)) __builtin_trap();
        if (std::string(v.data(), static_cast<size_t>(n)) != StreamAt(ullBefore, static_cast<size_t>(n)))
          __builtin_trap();
        if (Position() != ullBefore + static_cast<uint64_t>(n)) __builtin_trap();
        break;
      }
      case 2: {
        // A peek must return the same bytes as a read would, but leave the position alone.
        std::vector<char> v(static_cast<size_t>(iCount > 0 ? iCount : 0));
        const int n = reader.ReadWithoutAdvance(v.data(), iCount);
        if (n < 0 || n > (iCount > 0 ? iCount : 0) || Position() != ullBefore) __builtin_trap();
        if (std::string(v.data(), static_cast<size_t>(n)) != StreamAt(ullBefore, static_cast<size_t>(n)))
          __builtin_trap();
        break;
      }
      case 3: {
        const int n = reader.Skip(iCount, fdp.ConsumeBool());
        if (n < 0 || Position() != ullBefore + static_cast<uint64_t>(n)) __builtin_trap();
        break;
      }
      case 4: {
        const char c = fdp.ConsumeIntegral<char>();
        const bool bConsume = fdp.ConsumeBool();
        int64_t llCount = 0;
        const bool bFound = reader.ReadUntilChar(c, bConsume, llCount);
        const uint64_t ullAfter = Position();
        // The count excludes the character itself: for "ab;c" and ';' it is 2, and the position
        // moves by 3 if the character is consumed, else by 2.
        if (ullAfter != ullBefore + static_cast<uint64_t>(llCount) + (bFound && bConsume ? 1 : 0))
          __builtin_trap();
        if (bFound && StreamAt(ullBefore + static_cast<uint64_t>(llCount), 1)[0] != c) __builtin_trap();
        // Holds whether or not the character was found: the bytes passed over must not contain it.
        if (StreamAt(ullBefore, static_cast<size_t>(llCount)).find(c) != std::string::npos) __builtin_trap();
        break;
      }
      case 5: {
        const std::string sTerm = fdp.ConsumeRandomLengthString(8);
        const bool bKeep = fdp.ConsumeBool();
        // The terminator goes in as a C string, so a zero byte in the input shortens it; the check
        // below therefore measures it with strlen.
        const int iResult = reader.ReadStringEndingWith(sText, sTerm.c_str(), bKeep, iCount);
        const uint64_t ullAfter = Position();
        if (iResult < 1 || iResult > 4) __builtin_trap();
        if (iResult == 4 || iResult == 3) {
          if (sText != StreamAt(ullBefore, static_cast<size_t>(ullAfter - ullBefore))) __builtin_trap();
          // A terminator that is not kept must still be unread, starting at the new position.
          if (iResult == 4 && !bKeep && StreamAt(ullAfter, strlen(sTerm.c_str())) != sTerm.c_str())
            __builtin_trap();
          if (iCount > 0 && static_cast<int>(sText.size()) > iCount) __builtin_trap();
        }
        if (iResult == 1 && ullAfter != ullBefore) __builtin_trap();
        break;
      }
      case 6: {
        const std::string sToken = fdp.ConsumeRandomLengthString(6);
        int64_t llCount = -1;
        // Unlike the terminator above, the token is passed with its length, so zero bytes are part
        // of it. The count starts at -1, so a result other than 1 that leaves it unset fails the
        // position check.
        const int iResult = reader.ReadUntilToken(sToken.data(), static_cast<int>(sToken.size()), llCount);
        const uint64_t ullAfter = Position();
        if (iResult != 1 && ullAfter != ullBefore + static_cast<uint64_t>(llCount)) __builtin_trap();
        if (iResult == 4 && StreamAt(ullAfter, sToken.size()) != sToken) __builtin_trap();
        break;
      }
      case 7: {
        const int iResult = reader.ReadLine(sText, iCount);
        const uint64_t ullAfter = Position();
        const std::string sConsumed = StreamAt(ullBefore, static_cast<size_t>(ullAfter - ullBefore));
        // Indexed by the result: 4, 5 and 6 stand for the line end that was consumed but left out
        // of the text. "ab\r\n" read with result 6 must give "ab". The range check has to come
        // before the lookup.
        const char* const aszEnds[] = {"", "", "", "", "\r", "\n", "\r\n"};
        if (iResult < 2 || iResult > 6) __builtin_trap();
        if (iResult != 3 && sConsumed != sText + aszEnds[iResult]) __builtin_trap();
        if (iResult >= 4 && sText.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        break;
      }
      case 8: {
        const unsigned char* pCached = nullptr;
        const int n = reader.GetInternalCachedBlock(&pCached);
        if (n < 0 || (n > 0 && std::string(reinterpret_cast<const char*>(pCached), static_cast<size_t>(n)) !=
                                    StreamAt(ullBefore, static_cast<size_t>(n))))
          __builtin_trap();
        if (n > 0 && pCached[n] != 0) __builtin_trap();  // the zero byte behind the data
        break;
      }
      case 9:
        // Refilling may take bytes from the connection, but must not move the reader's position,
        // nor may the two queries after it.
        reader.UpdateInternalBuffer();
        if (Position() != ullBefore) __builtin_trap();
        (void)reader.GetAvailableReadQueueLength();
        (void)reader.GetReadQueueStatus();
        if (Position() != ullBefore) __builtin_trap();
        break;
      case 10:
        // A smaller buffer may drop unread bytes: they count as passed over.
        reader.SetBufferSize(static_cast<unsigned int>(iCount > 0 ? iCount : 0));
        // The exact distance is not checked here; a wrong one shows when later steps compare bytes
        // at the new position.
        if (Position() < ullBefore) __builtin_trap();
        break;
      case 11:
        reader.Reset();
        // Bytes buffered but unread are given up, so the position restarts at what the connection
        // has delivered. Read after the reset, with the reader's own count expected to be 0.
        ullBase = connection.Delivered();
        break;
      case 12: {
        const uint64_t ullSet = static_cast<uint64_t>(iCount > 0 ? iCount : 0);
        reader.SetFilePosition(ullSet);
        // May wrap below zero, which the unsigned addition in Position undoes: with 100 delivered
        // and 300 set, the sum is 100 again.
        ullBase = connection.Delivered() - ullSet;
        break;
      }
    }
    // After each step, the reader may not be ahead of the bytes it has received.
    if (Position() > connection.Delivered()) __builtin_trap();
  }
  return 0;
}

// RTMP on an accepted conversation: the simple handshake (C0/S0, C1/S1,
// S2 as the peer's C1 with the unit's time in it, C2 read and dropped),
// or on a connection the unit made to a server the client's side (C0/C1
// out, S0/S1 in, C2 as the server's S1, S2 read and dropped); then messages read off the chunk stream and handed to the web and
// streaming front, which answers with the senders below. The peer's Set
// Chunk Size is taken here, within a bound; a stream that breaks the chunk
// rules or a limit ends ReadRTMP with false, and the caller closes it.
//
// Every message the unit sends is assembled whole (header, payload, the
// one-byte headers of its further chunks) and goes out in one send, so
// that the messages of several senders never mix on the wire.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/PreciseTimer.h"
#include "core/Randomizer.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/WebFront.h"

namespace {

// Every message sent from here uses one of these three chunk streams. All lie within 2 to 63, so
// the id fits the six low bits of a one-byte basic header, and WriteHeader accepts it.
constexpr uint32_t kControlChunkStream = 2;
constexpr uint32_t kCommandChunkStream = 3;
constexpr uint32_t kDataChunkStream = 4;

// Message type ids. kSetChunkSize works in both directions: SendSetRTMPMaxChunkSize sends it and
// HandleRTMPMessage_Unprotected recognises it from the peer. The others are only sent here.
constexpr uint8_t kSetChunkSize = 1;
constexpr uint8_t kUserControl = 4;
constexpr uint8_t kWindowAcknowledgementSize = 5;
constexpr uint8_t kSetPeerBandwidth = 6;
constexpr uint8_t kDataMessage = 18;
constexpr uint8_t kCommandMessage = 20;

// In bytes. The same figure goes out as the acknowledgement window and as the peer bandwidth.
constexpr uint32_t kAcknowledgementWindow = 1250000;
constexpr uint8_t kLimitDynamic = 2;
// Event types of a user control message: the first two bytes of its body, ahead of the stream id.
constexpr unsigned int kStreamBegin = 0;
constexpr unsigned int kBufferReady = 32;
// The protocol's largest chunk size (the top bit is reserved).
constexpr uint32_t kMaxOutputChunkSize = 0x7FFFFFFF;

// The most bytes an encoded command body may take. A longer encoding is not cut: Write returns -1,
// and the sender returns false with nothing sent. This matters for the commands that carry a
// caller's text, such as details, stream names or URLs.
constexpr int kCommandBufferLarge = 1000;
constexpr int kCommandBufferStatus = 500;
constexpr int kCommandBufferBandwidth = 300;
constexpr int kCommandBufferReply = 200;
constexpr int kDataBuffer = 100;

// The cast keeps the low 32 bits, so the value wraps to 0 after 4294967295. That suits the
// four-byte time fields of the handshake blocks, its only users here.
uint32_t MonotonicMilliseconds() { return static_cast<uint32_t>(mu::GetTimestamp() / 1000); }

// Constructing a std::string from a null pointer is undefined, hence the test. Callers wrap the
// result in an SRTMPValue, so a missing text goes out as an empty string; passing the null pointer
// itself to SRTMPValue would give an AMF null instead.
std::string Text(const char* sz) { return std::string(sz ? sz : ""); }

// The head of a command the server sends unasked: its name, transaction 0
// and no command object.
CRTMPValuesVector UnaskedCommand(const char* szName) {
  // The order is the wire order: a command's receiver tells these three by position, and callers
  // append their own arguments behind them.
  CRTMPValuesVector values;
  values.emplace_back(szName);
  values.emplace_back(0);
  // The enum type selects the constructor for a bare marker. A plain int 5 would become the number
  // 5.0 instead.
  values.emplace_back(SRTMPValue::RVT_NULL);
  return values;
}

// The start of an onStatus information object.
CRTMPPropertiesVector StatusObject(const std::string& sCode, const std::string& sDescription) {
  // SetValue appends, so properties go out in the order they are set, and those a caller adds
  // later follow these three.
  CRTMPPropertiesVector status;
  status.SetValue("level", SRTMPValue("status"));
  status.SetValue("code", SRTMPValue(sCode));
  status.SetValue("description", SRTMPValue(sDescription));
  return status;
}

// Appends the payload as chunks: first the rest of a chunk that already
// holds iFirstChunkBytes, then pieces of the chunk size, each behind a
// format-3 header (and the extended timestamp when one is given).
void AppendChunks(std::vector<unsigned char>& vOut, const unsigned char* pPayload, int iLength,
                  uint32_t dwChunkStreamID, int iFirstChunkBytes, uint32_t dwChunkSize,
                  int64_t llExtendedTimestamp) {
  // Room left in the chunk already begun. With a chunk size of 128, iFirstChunkBytes of 100 leaves
  // 28 bytes and 0 leaves all 128. A negative count, or one at or above the chunk size, leaves
  // none, so the payload then starts with a format-3 header. The sign is tested before the cast,
  // which would turn a negative count into a huge one.
  const uint64_t ullFirstRoom =
      iFirstChunkBytes >= 0 && static_cast<uint64_t>(iFirstChunkBytes) < dwChunkSize
          ? dwChunkSize - static_cast<uint64_t>(iFirstChunkBytes)
          : 0;
  uint64_t ullPiece = std::min<uint64_t>(ullFirstRoom, static_cast<uint64_t>(iLength));
  vOut.insert(vOut.end(), pPayload, pPayload + ullPiece);
  uint64_t ullDone = ullPiece;
  // Continuation headers are written only while payload is left, so a payload that ends exactly at
  // a chunk boundary gets no empty chunk after it. With 300 bytes, a chunk size of 128 and an
  // unused first chunk, the pieces are 128, 128 and 44, with two headers between them.
  while (ullDone < static_cast<uint64_t>(iLength)) {
    // The two top bits are the chunk format (3) and the six low bits the chunk stream id: id 3
    // gives C3. An id above 63 would spill into the format bits, so callers must have checked the
    // range.
    vOut.push_back(static_cast<unsigned char>(0xC0 | dwChunkStreamID));
    // Negative means none. When the message's first header carried an extended timestamp, each
    // format-3 chunk repeats it, and the reader takes those four bytes before the payload.
    if (llExtendedTimestamp >= 0) {
      unsigned char abyTimestamp[4];
      mu::IntToFourBytesBE(static_cast<uint32_t>(llExtendedTimestamp), abyTimestamp);
      vOut.insert(vOut.end(), abyTimestamp, abyTimestamp + 4);
    }
    // The chunk size must be above 0, or the piece would stay 0 and the loop never end.
    // SendSetRTMPMaxChunkSize refuses 0 for that reason as well.
    ullPiece = std::min<uint64_t>(dwChunkSize, static_cast<uint64_t>(iLength) - ullDone);
    vOut.insert(vOut.end(), pPayload + ullDone, pPayload + ullDone + ullPiece);
    ullDone += ullPiece;
  }
}

// A handshake block of the unit: its time, four zero bytes, random bytes.
void FillOwnHandshakeBlock(unsigned char* pBlock) {
  // pBlock must have room for HANDSHAKE_SIZE bytes. InitRTMPClient passes a pointer one byte into
  // its block, which is why it allocates one byte more.
  mu::IntToFourBytesBE(MonotonicMilliseconds(), pBlock);
  memset(pBlock + 4, 0, 4);
  IRandomizer* pRandom = CRandomizer::Get()->GetInterface();
  for (int i = 8; i < CContextRtmp::HANDSHAKE_SIZE; ++i)
    pBlock[i] = static_cast<unsigned char>(pRandom->GetRandomNumber() & 0xFF);
}

// The client's C0, and the only S0 it accepts in return.
constexpr unsigned char kRTMPVersion = 3;

}  // namespace

// ---- Set-up and reading -------------------------------------------------------------------------

bool CMessagingConnnectionContext::InitRTMPServer() {
  // Prepares the server's side of the handshake and answers C0; ReadRTMP does the rest. The caller
  // holds m_mtxConversation. The state stays RTMPS_NOT_STARTED until all has succeeded, so after a
  // false return ReadRTMP ends in its default case instead of running a half-prepared handshake.
  FUNC_STATE_ENTRY("MCC::IRS");
  m_mtxConversation.AssertHeld();
  if (!m_pReader) return false;
  m_Rtmp.m_eState = CContextRtmp::RTMPS_NOT_STARTED;
  // Both blocks are obtained before anything is read or sent, so running out of memory leaves the
  // conversation untouched.
  if (!m_Rtmp.m_mbPeerC1.ResizeIfNeeded(CContextRtmp::HANDSHAKE_SIZE) ||
      !m_Rtmp.m_mbOwnS1.ResizeIfNeeded(CContextRtmp::HANDSHAKE_SIZE))
    return false;
  FillOwnHandshakeBlock(m_Rtmp.m_mbOwnS1.m_pData);
  // The version byte detection only peeked at goes back as S0.
  unsigned char byVersion = 0;
  // Detection has already seen this byte in the reader, so anything but one byte read is a failure
  // and not a reason to wait.
  if (m_pReader->Read(&byVersion, 1, false) != 1) return false;
  SumTCPReadSize(1);
  if (!SendMessage(&byVersion, 1, nullptr)) return false;
  // Drops whatever an earlier conversation left: a half-read message, remembered chunk headers and
  // the peer's chunk size, which is the default again until the peer sets another.
  m_Rtmp.m_InputMessage.Reset();
  m_Rtmp.m_Streams.Reset();
  m_Rtmp.m_dwBytesGathered = 0;
  m_Rtmp.m_eState = CContextRtmp::RTMPS_WAIT_C1;
  // A new peer cuts chunks at the default size until SendSetRTMPMaxChunkSize tells it otherwise; a
  // size kept from before would make it misread the first long message.
  m_dwRTMPOutputChunkSize.store(RTMP_DEFAULT_CHUNK_SIZE, std::memory_order_relaxed);
  m_bRTMPHandshakeDone.store(false, std::memory_order_release);
  return true;
}

bool CMessagingConnnectionContext::InitRTMPClient() {
  // The client speaks first, so no input is needed here and no reader is asked for. As on the
  // server's side, the state leaves RTMPS_NOT_STARTED only once the first block has been sent.
  FUNC_STATE_ENTRY("MCC::IRC");
  m_mtxConversation.AssertHeld();
  m_Rtmp.m_eState = CContextRtmp::RTMPS_NOT_STARTED;
  // S0 and S1 are gathered in one block.
  if (!m_Rtmp.m_mbPeerC1.ResizeIfNeeded(CContextRtmp::HANDSHAKE_SIZE + 1) ||
      !m_Rtmp.m_mbOwnS1.ResizeIfNeeded(CContextRtmp::HANDSHAKE_SIZE + 1))
    return false;
  // m_mbOwnS1 holds C0 and C1 on this side: the version at offset 0 and the handshake block from
  // offset 1, so that one send carries both.
  unsigned char* pC0C1 = m_Rtmp.m_mbOwnS1.m_pData;
  pC0C1[0] = kRTMPVersion;
  FillOwnHandshakeBlock(pC0C1 + 1);
  m_Rtmp.m_InputMessage.Reset();
  m_Rtmp.m_Streams.Reset();
  m_Rtmp.m_dwBytesGathered = 0;
  m_dwRTMPOutputChunkSize.store(RTMP_DEFAULT_CHUNK_SIZE, std::memory_order_relaxed);
  m_bRTMPHandshakeDone.store(false, std::memory_order_release);
  // What the sending buffer still holds was the last connection's: sent
  // now, it would land inside the handshake or ahead of the first command.
  {
    // The scope is declared outside the lock's block, so it still holds its assignment while Reset
    // runs. The pointer is taken under m_mtxSendState, and that lock is released before Reset is
    // called. A null pointer means there is no buffer to empty.
    CStickyScope scope;
    CSafeStreamBuffer* pBuffer;
    {
      CMutexProtection lock(m_Send.m_mtxSendState);
      pBuffer = m_Send.m_pReliableSendingBuffer.Get();
      scope.Assign(pBuffer);
    }
    if (pBuffer) pBuffer->Reset();
  }
  if (!SendMessage(pC0C1, CContextRtmp::HANDSHAKE_SIZE + 1, nullptr)) return false;
  m_Rtmp.m_eState = CContextRtmp::RTMPS_CLIENT_WAIT_S0S1;
  return true;
}

bool CMessagingConnnectionContext::ReadRTMP() {
  // True means the input is used up for now and the caller should come back with more; false means
  // the conversation is over. The state, the count of gathered bytes and the partly read message
  // live in m_Rtmp, so a call resumes exactly where the last one stopped, even in the middle of a
  // handshake block.
  FUNC_STATE_ENTRY("MCC::RRTMP");
  m_mtxConversation.AssertHeld();
  const int iState = m_Rtmp.m_eState;
  FUNC_STATE_PARAM_NAMED("m_iRTMPState", iState);
  // A break below leaves only the switch and goes round again, so one call works through
  // everything buffered: the end of the handshake and several messages, if they came together.
  for (;;) {
    // The front may have ended the conversation.
    if (!m_pReader) return false;
    switch (m_Rtmp.m_eState) {
      case CContextRtmp::RTMPS_WAIT_C1: {
        // Asks for just the missing part of C1. With 1000 bytes gathered, it reads at offset 1000
        // and at most HANDSHAKE_SIZE - 1000 bytes, so the block cannot overflow and any C2 bytes
        // behind it stay in the reader for the next state.
        const int iRead = m_pReader->Read(m_Rtmp.m_mbPeerC1.m_pData + m_Rtmp.m_dwBytesGathered,
                                          CContextRtmp::HANDSHAKE_SIZE -
                                              static_cast<int>(m_Rtmp.m_dwBytesGathered),
                                          false);
        if (iRead < 0) return false;
        if (iRead == 0) return true;
        SumTCPReadSize(iRead);
        HandleTCPProgress();
        m_Rtmp.m_dwBytesGathered += static_cast<uint32_t>(iRead);
        // A short read goes round again; the wait for more input begins only when Read returns 0.
        if (m_Rtmp.m_dwBytesGathered < CContextRtmp::HANDSHAKE_SIZE) break;
        if (!SendMessage(m_Rtmp.m_mbOwnS1.m_pData, CContextRtmp::HANDSHAKE_SIZE, nullptr))
          return false;
        // S2 is the peer's C1 carrying the time it was answered.
        mu::IntToFourBytesBE(MonotonicMilliseconds(), m_Rtmp.m_mbPeerC1.m_pData + 4);
        // S2 goes out of the block C1 was gathered in. Its old bytes are not needed after this,
        // since C2 is skipped without being compared.
        if (!SendMessage(m_Rtmp.m_mbPeerC1.m_pData, CContextRtmp::HANDSHAKE_SIZE, nullptr))
          return false;
        LogText(IBaseLogger::Undefined, L"RTMP HS 1 Complete");
        // Set as soon as S1 and S2 are out, without waiting for C2. The connection is reported as
        // up only after C2 has been taken.
        m_bRTMPHandshakeDone.store(true, std::memory_order_release);
        // The next state counts its block with the same counter, so it has to start from 0.
        m_Rtmp.m_dwBytesGathered = 0;
        m_Rtmp.m_eState = CContextRtmp::RTMPS_WAIT_C2;
        break;
      }
      case CContextRtmp::RTMPS_WAIT_C2: {
        const int iSkipped = SkipRTMPHandshakeBlock_Unprotected();
        if (iSkipped < 0) return false;
        if (iSkipped == 0) return true;
        if (m_Rtmp.m_dwBytesGathered < CContextRtmp::HANDSHAKE_SIZE) break;
        LogText(IBaseLogger::Undefined, L"RTMP HS 2 Complete");
        m_Rtmp.m_dwBytesGathered = 0;
        m_Rtmp.m_eState = CContextRtmp::RTMPS_MESSAGES;
        ReportConnectionState(true);
        break;
      }
      case CContextRtmp::RTMPS_CLIENT_WAIT_S0S1: {
        constexpr int kS0S1 = CContextRtmp::HANDSHAKE_SIZE + 1;
        // The block was allocated with HANDSHAKE_SIZE + 1 bytes for this: S0 at offset 0, S1
        // behind it. S2 bytes that arrive in the same segment are left in the reader.
        const int iRead = m_pReader->Read(m_Rtmp.m_mbPeerC1.m_pData + m_Rtmp.m_dwBytesGathered,
                                          kS0S1 - static_cast<int>(m_Rtmp.m_dwBytesGathered), false);
        if (iRead < 0) return false;
        if (iRead == 0) return true;
        SumTCPReadSize(iRead);
        HandleTCPProgress();
        m_Rtmp.m_dwBytesGathered += static_cast<uint32_t>(iRead);
        // At least one byte has been read here, so S0 is present. Checking it after each read
        // refuses a wrong version at once instead of waiting for the whole of S1.
        if (m_Rtmp.m_mbPeerC1.m_pData[0] != kRTMPVersion) {
          LogText(IBaseLogger::Error, L"RTMP server answered another version");
          return false;
        }
        if (m_Rtmp.m_dwBytesGathered < static_cast<uint32_t>(kS0S1)) break;
        // C2 is the server's S1 carrying the time it was read.
        unsigned char* pS1 = m_Rtmp.m_mbPeerC1.m_pData + 1;
        mu::IntToFourBytesBE(MonotonicMilliseconds(), pS1 + 4);
        // Starts one byte into the block, since C2 has no version byte in front.
        if (!SendMessage(pS1, CContextRtmp::HANDSHAKE_SIZE, nullptr)) return false;
        m_Rtmp.m_dwBytesGathered = 0;
        m_Rtmp.m_eState = CContextRtmp::RTMPS_CLIENT_WAIT_S2;
        break;
      }
      case CContextRtmp::RTMPS_CLIENT_WAIT_S2: {
        const int iSkipped = SkipRTMPHandshakeBlock_Unprotected();
        if (iSkipped < 0) return false;
        if (iSkipped == 0) return true;
        if (m_Rtmp.m_dwBytesGathered < CContextRtmp::HANDSHAKE_SIZE) break;
        LogText(IBaseLogger::Undefined, L"RTMP client handshake complete");
        m_Rtmp.m_dwBytesGathered = 0;
        // The state and the flag are set before the front is called, so that the front finds the
        // handshake finished when it starts the RTMP conversation.
        m_Rtmp.m_eState = CContextRtmp::RTMPS_MESSAGES;
        m_bRTMPHandshakeDone.store(true, std::memory_order_release);
        ReportConnectionState(true);
        // A connection the unit made needs a front to carry it on, so a missing one ends the
        // conversation. HandleRTMPMessage_Unprotected, by contrast, tolerates having none.
        IWebStreamingFront* pFront = m_pHub ? m_pHub->GetWebFront() : nullptr;
        if (!pFront || !pFront->HandleRTMPClientConnect(this)) return false;
        break;
      }
      case CContextRtmp::RTMPS_MESSAGES: {
        // A message cut off by the end of the input stays in m_InputMessage, and the remembered
        // headers in m_Streams. Both must persist between calls for the next Read to go on from
        // there.
        const SRTMPPacket::EReadResult eResult =
            m_Rtmp.m_InputMessage.Read(*m_pReader, m_Rtmp.m_Streams);
        if (eResult == SRTMPPacket::RR_COMPLETE) {
          LogText(IBaseLogger::Undefined, L"RTMP Packet");
          // Counts the payload length alone, without the chunk headers. The cast cannot overflow,
          // as Read fails any message longer than MAX_MESSAGE_LENGTH (4194304).
          SumTCPReadSize(static_cast<int>(m_Rtmp.m_InputMessage.m_Params.m_dwMessageLength));
          HandleTCPProgress();
          if (!HandleRTMPMessage_Unprotected()) return false;
          break;
        }
        // The usual way out of a call: the reader has run dry between messages or inside one.
        if (eResult == SRTMPPacket::RR_PENDING) {
          LogText(IBaseLogger::Warning, L"RTMP Pending");
          return true;
        }
        // The remaining results are no memory, a read error and a broken chunk stream. After any
        // of them the position of the next header is unknown, so reading cannot pick up again.
        CXMLLogMessage::SendIfWanted(
            m_pLogger, IBaseLogger::Error, L"RTMP Failure", [&](CXMLLogMessage& message) {
              message.AddParameter(L"Result", static_cast<int>(eResult));
              AppendMinimalConnectionParameters(message);
            });
        return false;
      }
      // Reached when the set-up failed or was not done, as the state is then still
      // RTMPS_NOT_STARTED.
      default:
        LogText(IBaseLogger::Error, L"Invalid RTMP state");
        return false;
    }
  }
}

int CMessagingConnnectionContext::SkipRTMPHandshakeBlock_Unprotected() {
  m_mtxConversation.AssertHeld();
  // Drops the peer's echo block without storing it and counts its bytes in m_dwBytesGathered. The
  // caller must zero that counter once the block is whole, or the next block would ask for too few
  // bytes.
  const int iSkipped =
      m_pReader->Skip(CContextRtmp::HANDSHAKE_SIZE - static_cast<int>(m_Rtmp.m_dwBytesGathered), false);
  // Negative is a failure and 0 means no input yet; both go to the caller unchanged. They must not
  // reach the unsigned addition below, where a negative count would wrap.
  if (iSkipped <= 0) return iSkipped;
  SumTCPReadSize(iSkipped);
  HandleTCPProgress();
  m_Rtmp.m_dwBytesGathered += static_cast<uint32_t>(iSkipped);
  return iSkipped;
}

bool CMessagingConnnectionContext::HandleRTMPMessage_Unprotected() {
  FUNC_STATE_ENTRY("MCC::HRM");
  m_mtxConversation.AssertHeld();
  SRTMPPacket& message = m_Rtmp.m_InputMessage;
  // Taken here, before the next Read, because the peer's following chunks are already cut at the
  // new size. The top bit is masked off: a body of 80 00 10 00 gives 4096. A body shorter than
  // four bytes counts as 0, which SetInputChunkSize refuses just as it does a size above
  // MAX_CHUNK_SIZE.
  if (message.m_Params.m_byMessageTypeID == kSetChunkSize) {
    // The peer's later chunks carry this many payload bytes.
    const uint32_t dwSize = message.m_Params.m_dwMessageLength >= 4
                                ? mu::FourBytesToIntBE(message.GetPayload()) & 0x7FFFFFFF
                                : 0;
    if (!m_Rtmp.m_Streams.SetInputChunkSize(dwSize)) {
      CXMLLogMessage::SendIfWanted(
          m_pLogger, IBaseLogger::Error, L"RTMP chunk size refused", [&](CXMLLogMessage& msg) {
            msg.AddParameter(L"Size", static_cast<long long>(dwSize));
            msg.AddParameter(L"Limit", static_cast<long long>(CRTMPChunkStreams::MAX_CHUNK_SIZE));
            AppendMinimalConnectionParameters(msg);
          });
      // Keeping the old size would split every later chunk at the wrong place, so the conversation
      // ends.
      return false;
    }
  }
  IWebStreamingFront* pFront = m_pHub ? m_pHub->GetWebFront() : nullptr;
  // An accepted Set Chunk Size is passed on too. The front gets a pointer to m_InputMessage, which
  // the next Read fills again, so it has to use or copy the payload before it returns. It may also
  // end the conversation, hence the reader test at the top of ReadRTMP's loop.
  if (pFront) pFront->HandleRTMPPacket(this, &message);
  return true;
}

// ---- Sending ------------------------------------------------------------------------------------

bool CMessagingConnnectionContext::SendRTMPPayloadChunks(const void* pPayload, int iLength,
                                                         uint32_t dwChunkStreamID,
                                                         int iFirstChunkBytes,
                                                         int64_t llExtendedTimestamp) {
  FUNC_STATE_ENTRY("MCC::SRPC");
  // Continues a message whose header went out separately. The chunk stream id is checked here
  // because AppendChunks puts it straight into the header byte, with no WriteHeader in between to
  // refuse it.
  if (iLength < 0 || (iLength > 0 && !pPayload) || dwChunkStreamID < 2 || dwChunkStreamID > 63)
    return false;
  if (iLength == 0) return true;
  std::vector<unsigned char> vOut;
  // The output chunk size is fetched once for the whole payload, so a change made meanwhile cannot
  // cut one message at two sizes.
  AppendChunks(vOut, static_cast<const unsigned char*>(pPayload), iLength, dwChunkStreamID,
               iFirstChunkBytes, GetRTMPOutputChunkSize(), llExtendedTimestamp);
  if (vOut.empty()) return true;
  return SendWithSendingBuffer(vOut.data(), static_cast<int>(vOut.size()), nullptr);
}

bool CMessagingConnnectionContext::SendRTMPMessage(uint32_t dwChunkStreamID, uint8_t byType,
                                                   uint32_t dwMessageStreamID,
                                                   const void* pPayload, int iLength) {
  FUNC_STATE_ENTRY("MCC::SRM");
  if (iLength < 0 || (iLength > 0 && !pPayload)) return false;
  // The five-argument constructor gives a format 0 header: each message states all its fields and
  // depends on no earlier one of its chunk stream. With timestamp 0 no extended timestamp arises,
  // which is why AppendChunks gets -1 below.
  const SRTMPPacket header(dwChunkStreamID, 0, static_cast<uint32_t>(iLength), byType,
                           dwMessageStreamID);
  unsigned char abyHeader[SRTMPPacket::MAX_HEADER_BYTES];
  const int iHeaderSize = header.WriteHeader(abyHeader);
  // Also the check of the chunk stream id: WriteHeader returns 0 outside 2 to 63.
  if (iHeaderSize <= 0) return false;
  std::vector<unsigned char> vOut(abyHeader, abyHeader + iHeaderSize);
  // An empty message is the header alone, and its payload pointer may be null. At a chunk size of
  // 128, a 300-byte payload gives 12 + 128 + 1 + 128 + 1 + 44 = 314 bytes.
  if (iLength > 0)
    AppendChunks(vOut, static_cast<const unsigned char*>(pPayload), iLength, dwChunkStreamID, 0,
                 GetRTMPOutputChunkSize(), -1);
  // Behind the media a guest channel queued, never into one of its messages.
  return SendWithSendingBuffer(vOut.data(), static_cast<int>(vOut.size()), nullptr);
}

bool CMessagingConnnectionContext::SendRTMPInvoke(const void* pBody, int iLength,
                                                  uint32_t dwMessageStreamID) {
  return SendRTMPMessage(kCommandChunkStream, kCommandMessage, dwMessageStreamID, pBody, iLength);
}

bool CMessagingConnnectionContext::SendWindowAcknowledgementSize() {
  // Protocol control messages go on chunk stream 2 and message stream 0, with a body of fixed size
  // in big-endian order.
  unsigned char abyBody[4];
  mu::IntToFourBytesBE(kAcknowledgementWindow, abyBody);
  return SendRTMPMessage(kControlChunkStream, kWindowAcknowledgementSize, 0, abyBody,
                         sizeof(abyBody));
}

bool CMessagingConnnectionContext::SendPeerBandwidth() {
  unsigned char abyBody[5];
  mu::IntToFourBytesBE(kAcknowledgementWindow, abyBody);
  // The fifth byte, behind the four of the window, tells the peer how to apply the limit.
  abyBody[4] = kLimitDynamic;
  return SendRTMPMessage(kControlChunkStream, kSetPeerBandwidth, 0, abyBody, sizeof(abyBody));
}

bool CMessagingConnnectionContext::SendSetRTMPMaxChunkSize(uint32_t dwSize) {
  // A size above 7FFFFFFF would set the reserved top bit, and 0 would keep AppendChunks from ever
  // advancing.
  if (dwSize == 0 || dwSize > kMaxOutputChunkSize) return false;
  unsigned char abyBody[4];
  mu::IntToFourBytesBE(dwSize, abyBody);
  if (!SendRTMPMessage(kControlChunkStream, kSetChunkSize, 0, abyBody, sizeof(abyBody)))
    return false;
  // Stored only after the announcement was handed over: the announcement itself still goes by the
  // old size, and if sending fails the peer goes on expecting the old size, so ours must not
  // change.
  m_dwRTMPOutputChunkSize.store(dwSize, std::memory_order_relaxed);
  return true;
}

bool CMessagingConnnectionContext::SendRTMPClearStream(uint32_t dwStreamID) {
  // What goes out is the stream-begin event: for stream 1 the body is 00 00 00 00 00 01. The
  // stream meant is named in the body, while the message itself travels on message stream 0.
  unsigned char abyBody[6];
  mu::IntToTwoBytesBE(kStreamBegin, abyBody);
  mu::IntToFourBytesBE(dwStreamID, abyBody + 2);
  return SendRTMPMessage(kControlChunkStream, kUserControl, 0, abyBody, sizeof(abyBody));
}

bool CMessagingConnnectionContext::SendRTMPControlReady(uint32_t dwStreamID) {
  // The same layout with event 32: for stream 1 the body is 00 20 00 00 00 01.
  unsigned char abyBody[6];
  mu::IntToTwoBytesBE(kBufferReady, abyBody);
  mu::IntToFourBytesBE(dwStreamID, abyBody + 2);
  return SendRTMPMessage(kControlChunkStream, kUserControl, 0, abyBody, sizeof(abyBody));
}

bool CMessagingConnnectionContext::SendRTMPCommand(const CRTMPValuesVector& values,
                                                   int iBufferSize, uint32_t dwMessageStreamID) {
  FUNC_STATE_ENTRY("MCC::SRC");
  // iBufferSize must not be negative, as the cast would turn it into an enormous allocation. It
  // only bounds the encoding; the message sent is as long as what Write produced.
  std::vector<unsigned char> vBody(static_cast<size_t>(iBufferSize));
  const int iLength = values.Write(vBody.data(), 0, iBufferSize);
  if (iLength < 0) return false;
  return SendRTMPInvoke(vBody.data(), iLength, dwMessageStreamID);
}

bool CMessagingConnnectionContext::SendRTMPData(const CRTMPValuesVector& values,
                                                uint32_t dwMessageStreamID) {
  // Data messages are short and fixed here, so a buffer on the stack is enough. One that does not
  // fit fails and is not sent.
  unsigned char abyBody[kDataBuffer];
  const int iLength = values.Write(abyBody, 0, kDataBuffer);
  if (iLength < 0) return false;
  return SendRTMPMessage(kDataChunkStream, kDataMessage, dwMessageStreamID, abyBody, iLength);
}

bool CMessagingConnnectionContext::SendRTMPConnectionSuccess(uint32_t dwMessageStreamID) {
  CRTMPPropertiesVector server;
  server.SetValue("fmsVer", SRTMPValue("FMS/3,5,7,7009"));
  server.SetValue("capabilities", SRTMPValue(31));
  server.SetValue("mode", SRTMPValue(1));
  // Goes into an ECMA array through the two-list constructor, which takes ownership. The list of
  // unnamed values stays null, so the array has named properties only.
  std::unique_ptr<CRTMPPropertiesVector> pVersion(new CRTMPPropertiesVector());
  pVersion->SetValue("version", SRTMPValue("3,5,7,7009"));
  CRTMPPropertiesVector status;
  status.SetValue("level", SRTMPValue("status"));
  status.SetValue("code", SRTMPValue("NetConnection.Connect.Success"));
  status.SetValue("description", SRTMPValue("Connection succeeded"));
  status.SetValue("objectEncoding", SRTMPValue(0));
  status.SetValue("data", SRTMPValue(nullptr, std::move(pVersion)));
  CRTMPValuesVector values;
  values.emplace_back("_result");
  // The transaction a connect command carries is 1 in RTMP, so the reply can name it without being
  // told. InvokeRTMPConnect sends the same 1.
  values.emplace_back(1);
  values.emplace_back(std::move(server));
  values.emplace_back(std::move(status));
  return SendRTMPCommand(values, kCommandBufferLarge, dwMessageStreamID);
}

bool CMessagingConnnectionContext::SendRTMPCreateStreamReply(uint32_t dwMessageStreamID,
                                                             double dTransactionID,
                                                             uint32_t dwNewStreamID) {
  CRTMPValuesVector values;
  values.emplace_back("_result");
  // The peer's own number, returned so that it can match the reply to its request.
  values.emplace_back(dTransactionID);
  values.emplace_back(SRTMPValue::RVT_NULL);
  // AMF0 numbers are doubles, which hold every 32-bit id exactly. The whole body takes 10 + 9 + 1
  // + 9 = 29 bytes, well inside the 200 of its buffer.
  values.emplace_back(static_cast<double>(dwNewStreamID));
  return SendRTMPCommand(values, kCommandBufferReply, dwMessageStreamID);
}

bool CMessagingConnnectionContext::SendRTMPEmptyReply(uint32_t dwMessageStreamID,
                                                      double dTransactionID) {
  CRTMPValuesVector values;
  values.emplace_back("_result");
  values.emplace_back(dTransactionID);
  values.emplace_back(SRTMPValue::RVT_NULL);
  // Stands in the place of the result, where a createStream reply has the new stream id.
  values.emplace_back(SRTMPValue::RVT_NULL);
  return SendRTMPCommand(values, kCommandBufferReply, dwMessageStreamID);
}

bool CMessagingConnnectionContext::InvokeBWDone(uint32_t dwMessageStreamID) {
  return SendRTMPCommand(UnaskedCommand("onBWDone"), kCommandBufferBandwidth, dwMessageStreamID);
}

bool CMessagingConnnectionContext::InvokeRTMPStatus(const char* szDetails,
                                                    uint32_t dwMessageStreamID,
                                                    const char* szCode,
                                                    const char* szDescription) {
  // Each of the three texts may be null and then goes out as an empty string. Together with the
  // property names they must fit the 500 bytes of kCommandBufferStatus, so very long details make
  // the call return false.
  CRTMPPropertiesVector status = StatusObject(Text(szCode), Text(szDescription));
  status.SetValue("details", SRTMPValue(Text(szDetails)));
  status.SetValue("clientid", SRTMPValue(GetConnectionIndex()));
  CRTMPValuesVector values = UnaskedCommand("onStatus");
  values.emplace_back(std::move(status));
  return SendRTMPCommand(values, kCommandBufferStatus, dwMessageStreamID);
}

bool CMessagingConnnectionContext::InvokePlayResetStatus(const char* szDetails,
                                                         uint32_t dwMessageStreamID) {
  return InvokeRTMPStatus(szDetails, dwMessageStreamID, "NetStream.Play.Reset",
                          "Playing and resetting.");
}

bool CMessagingConnnectionContext::InvokePlayStartStatus(const char* szStreamName,
                                                         uint64_t ullTimecodeOffset,
                                                         uint32_t dwMessageStreamID) {
  (void)szStreamName;  // not part of the message
  CRTMPPropertiesVector status = StatusObject("NetStream.Play.Start", "Starting to stream");
  status.SetValue("clientid", SRTMPValue(GetConnectionIndex()));
  status.SetValue("isFastPlay", SRTMPValue(false));
  // A double holds whole numbers exactly up to 2 to the power of 53; a larger offset would be
  // rounded.
  status.SetValue("timecodeOffset", SRTMPValue(static_cast<double>(ullTimecodeOffset)));
  CRTMPValuesVector values = UnaskedCommand("onStatus");
  values.emplace_back(std::move(status));
  return SendRTMPCommand(values, kCommandBufferStatus, dwMessageStreamID);
}

bool CMessagingConnnectionContext::InvokeFCSubscribe(const char* szDescription,
                                                     uint32_t dwMessageStreamID) {
  // Built without StatusObject, because this object has no level and carries an undefined context
  // between code and description.
  CRTMPPropertiesVector status;
  status.SetValue("code", SRTMPValue("NetStream.Play.Start"));
  status.SetValue("context", SRTMPValue(SRTMPValue::RVT_UNDEFINED));
  status.SetValue("description", SRTMPValue(Text(szDescription)));
  CRTMPValuesVector values = UnaskedCommand("onFCSubscribe");
  values.emplace_back(std::move(status));
  return SendRTMPCommand(values, kCommandBufferStatus, dwMessageStreamID);
}

bool CMessagingConnnectionContext::InvokeRTMPPublish(const char* szStreamName,
                                                     const char* szPublishingType,
                                                     uint32_t dwMessageStreamID) {
  CRTMPValuesVector values = UnaskedCommand("publish");
  // The arguments follow the null command object of the head, the stream name before the
  // publishing type, since the receiver reads them by position.
  values.emplace_back(Text(szStreamName));
  values.emplace_back(Text(szPublishingType));
  return SendRTMPCommand(values, kCommandBufferStatus, dwMessageStreamID);
}

bool CMessagingConnnectionContext::InvokeRTMPConnect(const char* szApplication,
                                                     const char* szTcUrl) {
  // The first command on a connection the unit made. No stream exists yet, so it goes on message
  // stream 0, and the command object stands directly behind the transaction instead of a null.
  CRTMPPropertiesVector command;
  command.SetValue("app", SRTMPValue(Text(szApplication)));
  command.SetValue("type", SRTMPValue("nonprivate"));
  command.SetValue("flashVer", SRTMPValue("FMLE/3.0 (compatible; FMSc/1.0)"));
  command.SetValue("tcUrl", SRTMPValue(Text(szTcUrl)));
  CRTMPValuesVector values;
  values.emplace_back("connect");
  values.emplace_back(1);
  values.emplace_back(std::move(command));
  return SendRTMPCommand(values, kCommandBufferLarge, 0);
}

bool CMessagingConnnectionContext::InvokeRTMPCreateStream(double dTransactionID) {
  CRTMPValuesVector values;
  values.emplace_back("createStream");
  // The caller picks the number and finds it again in the peer's reply, which is how it knows
  // which request the new stream id belongs to.
  values.emplace_back(dTransactionID);
  values.emplace_back(SRTMPValue::RVT_NULL);
  return SendRTMPCommand(values, kCommandBufferReply, 0);
}

bool CMessagingConnnectionContext::NotifySampleAccess(uint32_t dwMessageStreamID) {
  // A data message has neither transaction nor command object: the values follow the name
  // directly. The body is 20 + 2 + 2 = 24 bytes of the 100 in kDataBuffer.
  CRTMPValuesVector values;
  values.emplace_back("|RtmpSampleAccess");
  values.emplace_back(false);
  values.emplace_back(false);
  return SendRTMPData(values, dwMessageStreamID);
}

bool CMessagingConnnectionContext::InvokeRTMPDataStart(uint32_t dwMessageStreamID) {
  // Sent as a data message, so unlike the onStatus commands above it has no transaction 0 and no
  // null before the object. The encoding takes 11 bytes for the name and 33 for the object, 44 in
  // all.
  CRTMPPropertiesVector status;
  status.SetValue("code", SRTMPValue("NetStream.Data.Start"));
  CRTMPValuesVector values;
  values.emplace_back("onStatus");
  values.emplace_back(std::move(status));
  return SendRTMPData(values, dwMessageStreamID);
}

// Everything a conversation sends: records the hub wraps into messages,
// message texts in the encoding of the conversation's format, raw bytes on
// the current connection and binary packets by the path the send mode
// allows; the transport-done contract of those sends, the copies made for
// providers that do not keep caller data, device information for monitor
// peers, and the output-queue queries media senders ask before sending.
//
// Stream chunks: 01 2A 53 E8, the body length (32-bit little-endian), the
// body (a zlib stream of messages, plain message text, or one packet and its
// trailing buffers). Compression and framing reuse the blocks of channel 0
// under its two mutexes; the datagram copy uses channel 1's copy block.
#include <climits>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/XmlLogMessage.h"
#include "core/ZlibBuffers.h"
#include "messaging/connection/MessagingConnectionContext.h"

namespace {

// Room the compression block gets beyond the text: zlib's worst case for
// the messages sent here and the chunk header.
constexpr int kSendCompressionSlack = 100;
// Bodies are written this far into a block first and the header is filled in afterwards, so the
// marker and the length at offset 4 must both fit in front of the body.
constexpr int kChunkHeaderSize = CMessagingConnnectionContext::CHUNK_HEADER_SIZE;
// Bytes the IP and TCP (or UDP) headers add to each send, for the summaries.
constexpr int kTCPOverhead = 40;
// An IPv4 header without options takes 20 bytes and a UDP header 8, so a 100-byte datagram is
// counted as 128.
constexpr int kUDPOverhead = 28;
// The free queue room below which a peer takes no free media datagrams.
constexpr int kMinFreeQueueForDatagrams = 3300;
// Free slots of the message window below which the same holds.
constexpr int kMinFreeSlotsForDatagrams = 3;

// The formats whose chunks can carry a binary packet.
bool CarriesPackets(EConnectionFormat eFormat) {
  // CF_VRX_XML and CF_HTTP fall to the default, and a packet for them is refused. A format added
  // here also needs a case in the switch of SendPacketChunk, which refuses formats it does not
  // know.
  switch (eFormat) {
    case CF_VRX_BIN:
    case CF_WEBSOCKET:
    case CF_FCM:
    case CF_EXTERNAL_MESSAGING:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Transport-done ---------------------------------------------------------------------------

int CMessagingConnnectionContext::RefuseSend(IDataTransportHandler* pHandler, const void* pData,
                                             int iResult, int* piResult) {
  // A refusal goes both ways: the code to the caller through piResult and a done call with zero
  // bytes to the handler. The 0 returned can never equal a positive packet length, so
  // SendPacketOnPath reads it as not complete.
  if (piResult) *piResult = iResult;
  if (pHandler) pHandler->HandleTransportDone(pData, 0, iResult);
  return 0;
}

// The context is the handler of its own copies, and such a send ends here. The transport source
// works as a reservation with one place: a send takes it before the bytes go out, and this call
// frees it and gives back the matching AddRef.
bool CMessagingConnnectionContext::HandleTransportDone(const void* /*pBlock*/, int iSize,
                                                       int iResult) {
  FUNC_STATE_ENTRY("MCC::HTD");
  FUNC_STATE_PARAM(iResult);
  {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    const ETransportSource eSource = m_Queue.m_eTransportSource;
    if (eSource == TS_NONE) {
      // Nothing of ours was on its way: no reference to give back.
      LogText(IBaseLogger::Warning, L"Transport done without a pending send");
      return false;
    }
    // A message packet has bookkeeping of its own that needs size and result; for a copy it is
    // enough to free the source. A queued packet marked as in transport under another source is
    // only logged.
    if (eSource == TS_MESSAGE_PACKET) {
      HandleMessagePacketTransportDone_Unprotected(iSize, iResult);
    } else if (m_Queue.m_pCurrentQueuedPacket &&
               m_Queue.m_pCurrentQueuedPacket->m_Packet.m_bInTransport) {
      CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning,
                                   L"Invalid message transport source while packet is sending",
                                   [&](CXMLLogMessage& message) {
                                     message.AddParameter(L"Transport-Source",
                                                          static_cast<int>(eSource));
                                   });
    }
    // The source is freed before the queue goes on, because the next queued send needs it. Both
    // steps run under one lock, so no other sender can take the source in between.
    m_Queue.m_eTransportSource = TS_NONE;
    // A message queued while any send of ours was on its way found the
    // source taken and left its first send to this completion.
    ContinueMessageQueue_Unprotected();
  }
  // The reference taken when the send started; it may be the last one.
  Release();
  // The context may be gone by now, so no member may be touched after the Release. The lock was
  // closed before it for the same reason: its mutex lives inside the context.
  return true;
}

// The answer is a snapshot that may be old as soon as the lock is left. A send that needs the
// source free must test and set it under one lock, as the copy paths do.
ETransportSource CMessagingConnnectionContext::GetTransportSource() {
  CMutexProtection lock(m_Queue.m_mtxMessageQueue);
  return m_Queue.m_eTransportSource;
}

CPeriodicSummary CMessagingConnnectionContext::GetSentSummary() { return m_Send.m_psSent.Get(); }

void CMessagingConnnectionContext::CountSent(int iBytes) {
  // Senders on several threads count without a lock: the figures are atomics.
  m_Send.m_psSent.Count(iBytes);
}

// ---- XML messages --------------------------------------------------------------------------------

bool CMessagingConnnectionContext::SendMessage(IXMLAble& record, unsigned int uFlags) {
  FUNC_STATE_ENTRY("MCC::SMR");
  if (!m_pHub) return false;
  // The scope is held to the end of the method, so the hub stays referenced while the message is
  // prepared and sent.
  CStickyScope hubScope(m_pHub.Get());
  IMessagingProtocolManagement* pHub = m_pHub.Get();
  // The text and the block are filled by the same call that sets pData, so they must live until
  // the send below has returned.
  std::string sText;
  CMemBlockPtr block;
  const void* pData = nullptr;
  int iLength = 0;
  if (!pHub->PrepareMessage(record, sText, block, &pData, &iLength) || !pData || iLength <= 0)
    return false;
  InternalLogSendMessage(sText);
  // No handler goes along, so the raw send makes its own copy when the provider does not keep the
  // bytes; the local buffers can then end with this method.
  const bool bSent = SendXMLTextMessage(static_cast<const char*>(pData), iLength, nullptr, uFlags);
  LogSendMessage(record, bSent);
  return bSent;
}

bool CMessagingConnnectionContext::SendXMLTextMessage(const char* szText, int iLength,
                                                      IDataTransportHandler* pHandler,
                                                      unsigned int uFlags) {
  FUNC_STATE_ENTRY("MCC::SXTM");
  FUNC_STATE_PARAM(iLength);
  if (!szText || iLength <= 0) return false;
  // The conversation's format alone picks the route: the text as it is, a compressed chunk, a text
  // frame, or a compressed body without a chunk header. A format without a case, such as CF_HTTP,
  // sends nothing.
  switch (m_cfConnectionFormat) {
    case CF_VRX_XML:
      return SendMessage(szText, iLength, pHandler);
    case CF_VRX_BIN:
      return SendBinaryFormatXMLMessage(szText, iLength, pHandler, uFlags);
    case CF_WEBSOCKET: {
      // The web socket send builds its own frame from the text and takes no handler. The handler
      // is therefore told here, with the caller's pointer and either the full length or zero.
      const bool bSent = SendMessageToWebSocket(WSMT_TEXT, szText, iLength) > 0;
      if (pHandler)
        pHandler->HandleTransportDone(szText, bSent ? iLength : 0,
                                      bSent ? SR_OK : SR_CHANNEL_SEND_FAILED);
      return bSent;
    }
    case CF_FCM:
    case CF_EXTERNAL_MESSAGING:
      return SendBinaryStreamFormatXMLMessage(szText, iLength, pHandler);
    default:
      return false;
  }
}

bool CMessagingConnnectionContext::SendXMLTextMessages(const CStringsVector& vTexts,
                                                       unsigned int uFlags) {
  FUNC_STATE_ENTRY("MCC::SXTMs");
  // The first failure ends the loop, so texts before it may already have gone out. An empty vector
  // counts as success, while an empty string in it fails, since SendXMLTextMessage refuses a
  // length of zero.
  for (const std::string& sText : vTexts) {
    InternalLogSendMessage(sText);
    if (!SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()), nullptr, uFlags))
      return false;
  }
  return true;
}

bool CMessagingConnnectionContext::SendBinaryFormatXMLMessage(const char* szText, int iLength,
                                                              IDataTransportHandler* pHandler,
                                                              unsigned int uFlags) {
  // Only datagram mode without a packet stream takes the packet path, and only that path uses
  // uFlags; the stream path drops them.
  if (m_eSendMode == SM_UDP && !HasPacketStream()) {
    // The packet path takes no handler: one that was given hears of the
    // message as soon as it is queued or sent.
    const bool bSent = SendBinaryPacketsFormatXMLMessage(szText, iLength, nullptr, uFlags);
    if (bSent && pHandler) pHandler->HandleTransportDone(szText, iLength, SR_OK);
    return bSent;
  }
  return SendBinaryStreamFormatXMLMessage(szText, iLength, pHandler);
}

bool CMessagingConnnectionContext::SendBinaryStreamFormatXMLMessage(
    const char* szText, int iLength, IDataTransportHandler* pHandler) {
  FUNC_STATE_ENTRY("MCC::SBSFXM");
  FUNC_STATE_PARAM(iLength);
  // The block length below is an int sum of text, slack and header, so the text is bounded first
  // to keep that sum from overflowing.
  if (!szText || iLength <= 0 || iLength > INT_MAX - kSendCompressionSlack - kChunkHeaderSize)
    return false;
  SChannelOutput& channel = m_Send.m_aChannelOutput[0];
  // The lock covers the send as well as the compression, because the bytes handed on lie in this
  // shared block and the next sender would write over them.
  CMutexProtection lock(channel.m_mtxCompression);
  const int iBlockLength = iLength + kSendCompressionSlack + kChunkHeaderSize;
  unsigned char* pBlock = channel.m_mbCompression.ResizeIfNeeded(static_cast<unsigned int>(iBlockLength));
  if (!pBlock) {
    CXMLLogMessage::SendIfWanted(
        m_pLogger, IBaseLogger::Error, L"Compressed message allocation failure",
        [&](CXMLLogMessage& message) { message.AddParameter(L"Length", iBlockLength); });
    return false;
  }
  // The value goes in as the room for the body and comes back as its compressed size. A text of
  // 1000 bytes gets 1100 bytes of room in a block of 1108.
  unsigned int uiBody = static_cast<unsigned int>(iLength + kSendCompressionSlack);
  const int iResult = mu::ZlibCompressBuffer(pBlock + kChunkHeaderSize, &uiBody, szText,
                                             static_cast<unsigned int>(iLength));
  if (iResult != 0) {
    CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Error, L"Message compression failure",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"Length", iLength);
                                   message.AddParameter(L"Result", iResult);
                                 });
    // The reader takes a body that starts with "<vrx:" as plain text.
    memcpy(pBlock + kChunkHeaderSize, szText, static_cast<size_t>(iLength));
    // The block was sized from the text length plus slack, so the plain text fits too. With the
    // length replaced, the code below treats both kinds of body alike.
    uiBody = static_cast<unsigned int>(iLength);
  }
  const unsigned char* pBody = pBlock + kChunkHeaderSize;
  bool bSent = false;
  // Only the binary stream needs the chunk header to find the end of a body. The push queue and
  // the external writer are given the length as an argument, so they take the body alone.
  switch (m_cfConnectionFormat) {
    case CF_VRX_BIN:
      memcpy(pBlock, s_vuchCompressedBinHeader, sizeof(s_vuchCompressedBinHeader));
      // The low byte goes first: a body of 300 bytes, 0x12C, is written as 2C 01 00 00.
      mu::IntToFourBytesLE(uiBody, pBlock + 4);
      // The handler went along with the bytes, so this case returns at once; running on to the
      // call below would tell it a second time.
      return SendMessage(pBlock, static_cast<int>(uiBody) + kChunkHeaderSize, pHandler);
    case CF_FCM:
      bSent = m_pHub && m_pHub->EnqueueFCMDataMessage(m_sPushID1.c_str(), m_sPushID2.c_str(),
                                                      pBody, static_cast<int>(uiBody));
      break;
    case CF_EXTERNAL_MESSAGING:
      bSent = m_pExternalWriter &&
              m_pExternalWriter->WriteMessage(pBody, static_cast<int>(uiBody)) > 0;
      break;
    default:
      return false;
  }
  if (pHandler)
    pHandler->HandleTransportDone(szText, bSent ? iLength : 0,
                                  bSent ? SR_OK : SR_CHANNEL_SEND_FAILED);
  return bSent;
}

void CMessagingConnnectionContext::LogSendMessage(IXMLAble& record, bool bSent) {
  FUNC_STATE_ENTRY("MCC::LSM");
  // The same severity serves the test below and the final Send, so a line is built only if the
  // logger would take it at that level.
  const IBaseLogger::Severity eSeverity = bSent ? IBaseLogger::Undefined : IBaseLogger::Warning;
  // The record is written out only for a logger that wants the line.
  if (!mu::IsLoggerAccepting(m_pLogger, eSeverity)) return;
  CEasyXML document;
  CEasyXMLNode xnRoot = document.AddRoot(L"Dummy", nullptr);
  // The root declares the prefix the records write with.
  xnRoot.SetAttributeValue(L"xmlns:vrx", nullptr, mu::g_wszSystemNamespaceURI);
  record.ToXML(xnRoot);
  std::wstring wsName;
  // Writing the record under the throw-away root is how its name is found: the first child is the
  // element the record wrote, and its name ends the log line.
  CEasyXMLNode xnChild = xnRoot.GetFirstChild();
  xnChild.GetName(wsName);
  const std::wstring wsText = (bSent ? L"Sent: " : L"Failed to send: ") + wsName;
  CXMLLogMessage message(wsText.c_str());
  std::wstring wsType;
  if (xnChild.GetAttributeValue(L"vrx:Type", wsType)) message.AddParameter(L"Type", wsType);
  AppendMinimalConnectionParameters(message);
  message.Send(m_pLogger, eSeverity);
}

// ---- Raw bytes -------------------------------------------------------------------------------------

bool CMessagingConnnectionContext::SendMessage(const void* pData, int iLength,
                                               IDataTransportHandler* pHandler) {
  // The scope keeps the connection referenced until the send returns, even if another thread
  // replaces the current one meanwhile.
  CStickyScope scope;
  IInternetConnection* pConnection = GetConnection(scope);
  if (!pConnection) return false;
  return SendMessage(pConnection, pData, iLength, pHandler);
}

// With a handler the caller's bytes go as they are and must stay valid until the handler is told.
// Without one they are copied first if the provider needs that, or go straight out if it keeps its
// own copy. True means the connection took the full length.
bool CMessagingConnnectionContext::SendMessage(IInternetConnection* pConnection, const void* pData,
                                               int iLength, IDataTransportHandler* pHandler) {
  FUNC_STATE_ENTRY("MCC::SMC");
  FUNC_STATE_PARAM(iLength);
  if (!pConnection || !pData || iLength <= 0) return false;
  bool bCopy = false;
  if (!pHandler && (m_dwBufferingFlags & 0x01) != 0) {
    // The provider does not keep the caller's bytes: a copy goes, and the
    // context is its handler until the transport is done with it.
    {
      CMutexProtection lock(m_Queue.m_mtxMessageQueue);
      // There is one copy block and one source, so only one copy can be on its way. A second send
      // without a handler fails at once instead of waiting, and the bytes still in transport are
      // not overwritten.
      if (m_Queue.m_eTransportSource != TS_NONE) return false;
      m_Queue.m_eTransportSource = TS_STREAM_COPY;
    }
    // No lock is held for the block itself: the source taken above keeps other copy sends away
    // until it is TS_NONE again. Resizing or filling the block without that reservation could
    // change bytes the transport still reads.
    unsigned char* pCopy =
        m_Send.m_aChannelOutput[0].m_mbCopy.ResizeIfNeeded(static_cast<unsigned int>(iLength));
    if (!pCopy) {
      CMutexProtection lock(m_Queue.m_mtxMessageQueue);
      // No send has started, so no completion will come to free the source. Left taken, it would
      // make later copy sends fail.
      m_Queue.m_eTransportSource = TS_NONE;
      return false;
    }
    memcpy(pCopy, pData, static_cast<size_t>(iLength));
    // The reference is taken before the send because the completion that releases it may arrive on
    // another thread, or even before Send returns.
    AddRef();
    pData = pCopy;
    pHandler = this;
    bCopy = true;
  }
  // The flag is cleared before the send, so a ready report that arrives during the call survives.
  // Clearing it afterwards could wipe out that report and leave pending devices waiting.
  m_Send.m_bWriteReady.store(false);
  const int iSent = pConnection->Send(pData, iLength, pHandler);
  if (iSent == iLength) {
    // The header bytes are added once for a send, however many segments it takes: 1000 bytes are
    // counted as 1040.
    CountSent(iLength + kTCPOverhead);
    m_Send.m_iSecondsSinceStreamSend.store(0);
    return true;
  }
  // After a partial send the reservation and the reference stay, since the connection holds part
  // of the copy and its completion gives them back. The caller still gets false.
  if (bCopy && iSent <= 0) {
    // The connection took nothing, so it will never report the copy done.
    {
      CMutexProtection lock(m_Queue.m_mtxMessageQueue);
      m_Queue.m_eTransportSource = TS_NONE;
    }
    Release();
  }
  return false;
}

bool CMessagingConnnectionContext::SendWithSendingBuffer(const void* pData, int iLength,
                                                         IDataTransportHandler* pHandler) {
  FUNC_STATE_ENTRY("MCC::SWSB");
  if (!pData || iLength <= 0) return false;
  CStickyScope scope;
  CSafeStreamBuffer* pBuffer;
  {
    CMutexProtection lock(m_Send.m_mtxSendState);
    pBuffer = m_Send.m_pReliableSendingBuffer.Get();
    // The buffer is referenced under the lock that guards its pointer. Done after the lock,
    // another thread could drop the buffer between the read and the reference.
    scope.Assign(pBuffer);
  }
  if (pBuffer && pBuffer->GetReadQueueLength() > 0) {
    // Bytes queue behind what the buffer still holds, never ahead of it.
    void* pBlock = pBuffer->AllocateBlock(iLength);
    if (!pBlock) return false;
    memcpy(pBlock, pData, static_cast<size_t>(iLength));
    pBuffer->CommitWrittenBlock(pBlock, iLength);
    // The bytes are now copied into the buffer, so the handler is told the full length although
    // the connection has not seen them yet.
    if (pHandler) pHandler->HandleTransportDone(pData, iLength, SR_OK);
    return true;
  }
  return SendMessage(pData, iLength, pHandler);
}

// ---- Binary packets --------------------------------------------------------------------------------

bool CMessagingConnnectionContext::IsStreamPath() const {
  // The answer decides the sender, the buffering bit and the default error in SendPacketOnPath. An
  // attached packet stream makes even datagram mode a stream path.
  return m_eSendMode == SM_TCP || m_eSendMode == SM_EXTERNAL || HasPacketStream();
}

bool CMessagingConnnectionContext::SendPacketWithHandler(SBinaryPacketFields* pPacket,
                                                         IDataTransportHandler* pHandler,
                                                         bool bAliveTraffic) {
  if (!pPacket) return false;
  // The null connection and the unmeasured room make the stream path look up the current
  // connection and ask it for its room.
  return SendPacketOnPath(pPacket, pHandler, bAliveTraffic, nullptr, ROOM_NOT_MEASURED);
}

bool CMessagingConnnectionContext::SendPacketOnPath(SBinaryPacketFields* pPacket,
                                                    IDataTransportHandler* pHandler,
                                                    bool bAliveTraffic, IInternetConnection* pConnection,
                                                    int iKnownRoom) {
  FUNC_STATE_ENTRY("MCC::SPWH");
  // The path is decided once and kept, so the copy bit, the sender and the error code agree even
  // if the send mode changes during the call.
  const bool bStreamPath = IsStreamPath();
  // Bit 0x01 says the stream needs caller data kept, bit 0x02 says the same of datagrams.
  // SendMessage and SendPacketDirectly test the same bits when they decide on a copy.
  const uint32_t dwCopyFlag = bStreamPath ? 0x01 : 0x02;
  // A provider that keeps its own copy lets the handler be told as soon as
  // the send returns, so a pool packet comes back without waiting.
  const bool bHoldBack =
      pHandler && !pPacket->m_bNeedsTransportCompletion && (m_dwBufferingFlags & dwCopyFlag) == 0;
  // While the handler is held back the senders see null and report through iResult only, so the
  // single done call comes from the end of this method.
  IDataTransportHandler* pSendHandler = bHoldBack ? nullptr : pHandler;
  const void* pBytes = pPacket->m_pPacketBytes;
  const int iLength = pPacket->m_iPacketLength;
  int iResult = SR_OK;
  const int iSent = bStreamPath ? SendBinaryPacketAsMessage(pBytes, iLength, pSendHandler, pPacket,
                                                            &iResult, pConnection, iKnownRoom)
                                : SendPacketDirectly(pBytes, iLength, pSendHandler, pPacket,
                                                     bAliveTraffic, &iResult);
  // Both senders answer in packet bytes, without chunk header or trailing buffers, so the
  // comparison with the packet's own length works on either path.
  const bool bComplete = iLength > 0 && iSent == iLength;
  if (bHoldBack) {
    // A short send may come back without an error code. It gets the default of its path, so the
    // handler never hears SR_OK for an incomplete packet.
    if (bComplete) iResult = SR_OK;
    else if (iResult == SR_OK) iResult = bStreamPath ? static_cast<int>(SR_STREAM_SEND_FAILED)
                                             : static_cast<int>(TDE_UdpNothingSent);
    pHandler->HandleTransportDone(pBytes, iSent, iResult);
  }
  return bComplete;
}

bool CMessagingConnnectionContext::SendPacketForget(SBinaryPacketFields* pPacket,
                                                    bool bAliveTraffic) {
  // With no handler the outcome shows only in the return value, and the senders copy the packet
  // bytes themselves where the provider does not keep them.
  return SendPacketWithHandler(pPacket, nullptr, bAliveTraffic);
}

int CMessagingConnnectionContext::SendPacketDirectly(const void* pData, int iLength,
                                                     IDataTransportHandler* pHandler,
                                                     ITrailingBuffersProvider* pTrailing,
                                                     bool bAliveTraffic, int* piResult) {
  FUNC_STATE_ENTRY("MCC::SPD");
  FUNC_STATE_PARAM(iLength);
  CStickyScope scope;
  IPacketsSender* pSender = GetPacketsSender(scope);
  if (!pSender) {
    LogText(IBaseLogger::Warning, L"Packet sending failed - missing packet sender object!");
    return RefuseSend(pHandler, pData, SR_NO_CONNECTION, piResult);
  }
  // This is the reservation SendMessage uses, with the block of channel 1. The source is shared by
  // both, so a stream copy on its way also turns a datagram away, and the other way round.
  if (!pHandler && iLength > 0 && (m_dwBufferingFlags & 0x02) != 0) {
    {
      CMutexProtection lock(m_Queue.m_mtxMessageQueue);
      const int iSource = m_Queue.m_eTransportSource;
      if (iSource != TS_NONE) {
        CXMLLogMessage::SendIfWanted(
            m_pLogger, IBaseLogger::Warning, L"Packet sending rejected - busy",
            [&](CXMLLogMessage& message) { message.AddParameter(L"Current-Source", iSource); });
        // The result is set directly because this branch runs only without a handler, so there is
        // nobody else to tell.
        if (piResult) *piResult = TDE_UdpNothingSent;
        return 0;
      }
      m_Queue.m_eTransportSource = TS_DATAGRAM_COPY;
    }
    // Null data ends in the same branch as a failed allocation, so one place gives the reservation
    // back for both.
    unsigned char* pCopy =
        pData ? m_Send.m_aChannelOutput[1].m_mbCopy.ResizeIfNeeded(static_cast<unsigned int>(iLength))
              : nullptr;
    if (!pCopy) {
      CMutexProtection lock(m_Queue.m_mtxMessageQueue);
      m_Queue.m_eTransportSource = TS_NONE;
      if (piResult) *piResult = SR_NO_OUTPUT_BLOCK;
      return 0;
    }
    memcpy(pCopy, pData, static_cast<size_t>(iLength));
    AddRef();
    pData = pCopy;
    pHandler = this;
  }
  int iSent;
  {
    // The sender has no lock of its own: its users take turns.
    CMutexProtection lock(m_Sessions.m_mtxPacketsSender);
    iSent = pSender->Send(pData, iLength, pHandler, pTrailing);
  }
  // The second test keeps an empty packet, for which the sender may return 0, from being counted
  // as a datagram sent.
  if (iSent == iLength && iLength > 0) {
    m_Send.m_iDatagramsSent.fetch_add(1);
    CountSent(iSent + kUDPOverhead);
  } else if (piResult) {
    *piResult = TDE_UdpNothingSent;
  }
  if (bAliveTraffic) m_Send.m_iSecondsSinceAliveDatagram.store(0);
  // A negative answer of the sender becomes 0, so callers need only compare with the length and
  // have no separate error value to handle.
  return iSent > 0 ? iSent : 0;
}

// The checks run from data and connection to room and format, and only then is a block chosen and
// the chunk built. A send refused by one of them costs no copying, and RefuseSend tells the
// handler.
int CMessagingConnnectionContext::SendBinaryPacketAsMessage(const void* pData, int iLength,
                                                            IDataTransportHandler* pHandler,
                                                            ITrailingBuffersProvider* pTrailing,
                                                            int* piResult,
                                                            IInternetConnection* pKnownConnection,
                                                            int iKnownRoom) {
  FUNC_STATE_ENTRY("MCC::SBPAM");
  FUNC_STATE_PARAM(iLength);
  if (!pData || iLength <= 0) return RefuseSend(pHandler, pData, SR_NO_OUTPUT_BLOCK, piResult);
  // The format is read once, so the packet check, the choice of block and the switch in
  // SendPacketChunk all work with the same value.
  const EConnectionFormat eFormat = m_cfConnectionFormat.load();
  CStickyScope scope;
  IInternetConnection* pConnection = nullptr;
  // External mode uses the external writer instead of a connection, so the connection lookup, its
  // status and the room check are skipped and pConnection stays null.
  const bool bExternal = m_eSendMode == SM_EXTERNAL;
  if (!bExternal) {
    // The caller's connection is referenced by the caller.
    pConnection = pKnownConnection ? pKnownConnection : GetConnection(scope);
    if (!pConnection) return RefuseSend(pHandler, pData, SR_NO_CONNECTION, piResult);
    if (pConnection->GetConnectionStatus() != IConnection::ConnectionConnected)
      return RefuseSend(pHandler, pData, SR_NOT_OPEN, piResult);
  }
  // The sum is 64 bits wide, so adding trailing buffers cannot overflow before the limit is
  // tested. Buffers are numbered from 1 and end at the first one the provider does not give.
  long long llBody = iLength;
  for (int i = 1; pTrailing; ++i) {
    void* pBuffer = nullptr;
    int iBufferLength = 0;
    if (!pTrailing->GetTrailingBuffer(i, &pBuffer, &iBufferLength)) break;
    if (iBufferLength > 0) llBody += iBufferLength;
    if (llBody > MAX_CHUNK_BODY_LENGTH) break;
  }
  // The -1 marks a body over the limit. It skips the room check here, and SendPacketChunk refuses
  // such a body with SR_NO_OUTPUT_BLOCK.
  const int iBody = llBody > MAX_CHUNK_BODY_LENGTH ? -1 : static_cast<int>(llBody);
  if (!bExternal && iBody >= 0) {
    // Room the caller has just measured on this very connection, enough
    // for the chunk, is not asked for again.
    const bool bRoomKnown = pKnownConnection && iKnownRoom != ROOM_NOT_MEASURED &&
                            (iKnownRoom < 0 || iKnownRoom >= iBody + kChunkHeaderSize);
    // A negative room means a queue without limit. A body of 1000 needs 1008 bytes: a known room
    // of 5000 is used as it is, while one of 900 is measured again, since the queue may have
    // drained meanwhile.
    const int iAvailable = bRoomKnown ? iKnownRoom : pConnection->GetAvailableWriteQueueLength();
    if (iAvailable >= 0 && iAvailable < iBody + kChunkHeaderSize) {
      CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning, L"Write queue not long enough",
                                   [&](CXMLLogMessage& message) {
                                     message.AddParameter(L"Rem-Queue-Length", iAvailable);
                                     message.AddParameter(L"Write-Length",
                                                          iBody + kChunkHeaderSize);
                                     AppendMinimalConnectionParameters(message);
                                   });
      return RefuseSend(pHandler, pData, SR_QUEUE_TOO_SHORT, piResult);
    }
  }
  // A format that carries no packets is refused after the connection's
  // checks, as any other failure of the send, but before anything is
  // built or copied.
  if (!CarriesPackets(eFormat)) return RefuseSend(pHandler, pData, SR_NO_PACKET_FORMAT, piResult);
  // A provider that keeps its own copy of what it is sent needs a binary
  // chunk only while the send runs: it is built in this thread's block,
  // with no lock, in memory that stays warm from one monitor to the next.
  // Any other chunk is built in this context's block under its lock.
  if (eFormat == CF_VRX_BIN && (m_dwBufferingFlags & EBF_StreamNeedsCopy) == 0) {
    // The block belongs to the thread and not to a context, so its bytes last only until the
    // thread builds its next binary chunk, perhaps for another conversation.
    static thread_local CMemBlockPtr t_mbPacketFrame;
    return SendPacketChunk(t_mbPacketFrame, eFormat, pData, iLength, llBody, pHandler, pTrailing,
                           piResult, pConnection);
  }
  SChannelOutput& channel = m_Send.m_aChannelOutput[0];
  // This mutex is separate from the compression one, so packets need not wait for a long text to
  // be compressed. It is held through the send, which reads straight from the block.
  CMutexProtection lock(channel.m_mtxPacketFrame);
  return SendPacketChunk(channel.m_mbPacketFrame, eFormat, pData, iLength, llBody, pHandler,
                         pTrailing, piResult, pConnection);
}

int CMessagingConnnectionContext::SendPacketChunk(CMemBlockPtr& mbFrame, EConnectionFormat eFormat,
                                                  const void* pData, int iLength, long long llBody,
                                                  IDataTransportHandler* pHandler,
                                                  ITrailingBuffersProvider* pTrailing, int* piResult,
                                                  IInternetConnection* pConnection) {
  // The caller passes the unclipped sum. An oversized one becomes -1 again, so it ends in the
  // failure branch without resizing the block, and the log there can still show the real length.
  const int iBody = llBody > MAX_CHUNK_BODY_LENGTH ? -1 : static_cast<int>(llBody);
  unsigned char* pFrame =
      iBody < 0 ? nullptr : mbFrame.ResizeIfNeeded(static_cast<unsigned int>(iBody + kChunkHeaderSize));
  if (!pFrame) {
    CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning,
                                 L"Write output allocation failure", [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"Write-Length", llBody + kChunkHeaderSize);
                                 });
    return RefuseSend(pHandler, pData, SR_NO_OUTPUT_BLOCK, piResult);
  }
  memcpy(pFrame, s_vuchCompressedBinHeader, sizeof(s_vuchCompressedBinHeader));
  mu::IntToFourBytesLE(static_cast<uint32_t>(iBody), pFrame + 4);
  memcpy(pFrame + kChunkHeaderSize, pData, static_cast<size_t>(iLength));
  // For a packet of 60 bytes with trailing buffers of 100 and 40 the body is 200. The buffers land
  // at offsets 68 and 168, and the loop stops at 208, the end of the frame.
  int iPosition = kChunkHeaderSize + iLength;
  for (int i = 1; pTrailing && iPosition < iBody + kChunkHeaderSize; ++i) {
    void* pBuffer = nullptr;
    int iBufferLength = 0;
    // The frame was sized from an earlier pass over the same provider, so the provider must give
    // the same buffers and lengths in both passes.
    if (!pTrailing->GetTrailingBuffer(i, &pBuffer, &iBufferLength)) break;
    if (iBufferLength <= 0 || !pBuffer) continue;
    memcpy(pFrame + iPosition, pBuffer, static_cast<size_t>(iBufferLength));
    iPosition += iBufferLength;
  }
  const unsigned char* pBody = pFrame + kChunkHeaderSize;
  bool bSent = false;
  switch (eFormat) {
    case CF_VRX_BIN:
      // The packet length is returned, not the chunk length, because callers compare it with what
      // they passed in. On success the handler is left to the connection, which was given it.
      if (SendMessage(pConnection, pFrame, iBody + kChunkHeaderSize, pHandler)) return iLength;
      return RefuseSend(pHandler, pData, SR_STREAM_SEND_FAILED, piResult);
    case CF_WEBSOCKET:
      // A web socket frame states its own length, so the body goes without the chunk header, as it
      // does for the two channels below.
      bSent = SendMessageToWebSocket(WSMT_BINARY, pBody, iBody) > 0;
      break;
    case CF_FCM:
      bSent = m_pHub &&
              m_pHub->EnqueueFCMDataMessage(m_sPushID1.c_str(), m_sPushID2.c_str(), pBody, iBody);
      break;
    case CF_EXTERNAL_MESSAGING:
      bSent = m_pExternalWriter && m_pExternalWriter->WriteMessage(pBody, iBody) > 0;
      break;
    default:
      return RefuseSend(pHandler, pData, SR_NO_PACKET_FORMAT, piResult);
  }
  if (!bSent) return RefuseSend(pHandler, pData, SR_CHANNEL_SEND_FAILED, piResult);
  // None of the channels that reach this line was given the handler, so it is told here. The
  // binary stream has already returned above.
  if (pHandler) pHandler->HandleTransportDone(pData, iLength, SR_OK);
  return iLength;
}

// The result is 1 or 0 and not a byte count. A length of zero is allowed and gives a frame without
// payload, but the data pointer must not be null even then.
int CMessagingConnnectionContext::SendMessageToWebSocket(EWebSocketMsgType eKind, const void* pData,
                                                         int iLength) {
  FUNC_STATE_ENTRY("MCC::SMTWS");
  if (!pData || iLength < 0) return 0;
  unsigned char abyHeader[10];
  int iHeader = 2;
  // The top bit marks the final fragment, since a message always goes as one frame; the low bits
  // carry the message type.
  abyHeader[0] = static_cast<unsigned char>(0x80 | static_cast<int>(eKind));
  if (iLength <= 125) {
    abyHeader[1] = static_cast<unsigned char>(iLength);
  } else if (iLength <= 65535) {
    abyHeader[1] = 126;
    // Up to 125 the length stands in the second byte; 126 and 127 announce a longer field, high
    // byte first. A length of 300 gives 126, 01 2C and a 4-byte header; 70000 gives 127, eight
    // bytes ending in 01 11 70, and a 10-byte header.
    mu::IntToTwoBytesBE(static_cast<uint32_t>(iLength), abyHeader + 2);
    iHeader = 4;
  } else {
    abyHeader[1] = 127;
    mu::IntToEightBytesBE(static_cast<uint64_t>(iLength), abyHeader + 2);
    iHeader = 10;
  }
  if (iLength > INT_MAX - iHeader) return 0;
  // One block: a provider that copies caller data keeps one copy in flight,
  // so a second send (the payload) would be refused and the frame cut.
  SChannelOutput& channel = m_Send.m_aChannelOutput[0];
  // The frame has its own mutex, held until the send returns, so two senders cannot mix their
  // header and payload in the shared block.
  CMutexProtection lock(channel.m_mtxWebSocketFrame);
  unsigned char* pFrame =
      channel.m_mbWebSocketFrame.ResizeIfNeeded(static_cast<unsigned int>(iHeader + iLength));
  if (!pFrame) return 0;
  memcpy(pFrame, abyHeader, static_cast<size_t>(iHeader));
  if (iLength > 0) memcpy(pFrame + iHeader, pData, static_cast<size_t>(iLength));
  return SendMessage(pFrame, iHeader + iLength, nullptr) ? 1 : 0;
}

// ---- Device information ------------------------------------------------------------------------

EQueueDeviceResult CMessagingConnnectionContext::QueueDeviceToSend(int iDeviceID) {
  FUNC_STATE_ENTRY("MCC::QDTS");
  FUNC_STATE_PARAM(iDeviceID);
  {
    // A device moves from the set to send into the set of those sent, and both are tested under
    // one lock, so threads that queue the same device at once add it only once.
    CMutexProtection lock(m_Send.m_mtxDevices);
    if (m_Send.m_setDevicesSent.count(iDeviceID)) return QDR_ALREADY_SENT;
    if (m_Send.m_setDevicesToSend.count(iDeviceID)) return QDR_ALREADY_QUEUED;
    m_Send.m_setDevicesToSend.insert(iDeviceID);
    m_Send.NoteDevicesOwed_Unprotected();
  }
  // The devices lock is free again here, because the pass below takes it itself. That pass sends
  // the first device of the set, which may be another one, so the sent set is read again to tell
  // whether this device went.
  if (m_Send.m_bWriteReady.load() && SendPendingDevicesInformation() == PDR_ONE_SENT) {
    CMutexProtection lock(m_Send.m_mtxDevices);
    return m_Send.m_setDevicesSent.count(iDeviceID) ? QDR_QUEUED_AND_SENT : QDR_QUEUED;
  }
  return QDR_QUEUED;
}

EPendingDevicesResult CMessagingConnnectionContext::SendPendingDevicesInformation() {
  FUNC_STATE_ENTRY("MCC::SPDI");
  // There are three ways to be allowed to send: external mode, a current connection, or a packet
  // sender with no message packet queued. Without one of them the devices stay queued and nothing
  // is taken from the set.
  bool bCanSend = m_eSendMode == SM_EXTERNAL;
  if (!bCanSend) {
    CStickyScope scope;
    bCanSend = GetConnection(scope) != nullptr;
  }
  if (!bCanSend) {
    CStickyScope scope;
    bCanSend = GetPacketsSender(scope) != nullptr && !IsMessagePacketQueued();
  }
  if (!bCanSend) return PDR_NOTHING_SENT;
  for (;;) {
    int iDeviceID = 0;
    {
      // Counted as sent while it is built, so a device queued meanwhile is
      // not introduced twice.
      CMutexProtection lock(m_Send.m_mtxDevices);
      if (m_Send.m_setDevicesToSend.empty()) break;
      iDeviceID = *m_Send.m_setDevicesToSend.begin();
      m_Send.m_setDevicesToSend.erase(m_Send.m_setDevicesToSend.begin());
      m_Send.NoteDevicesOwed_Unprotected();
      m_Send.m_setDevicesSent.insert(iDeviceID);
    }
    CStringsVector vTexts;
    // The hub builds the messages with the devices lock released, so other threads can go on
    // queuing devices meanwhile.
    if (!m_pHub || !m_pHub->BuildDeviceConnectionMessagesForMonitor(iDeviceID, vTexts, this)) {
      {
        CMutexProtection lock(m_Send.m_mtxDevices);
        // A device whose messages could not be built leaves the sent set, so it can be queued
        // again later. The loop then goes on with the next one.
        m_Send.m_setDevicesSent.erase(iDeviceID);
      }
      CXMLLogMessage::SendIfWanted(
          m_pLogger, IBaseLogger::Error, L"Build Device Connection Messages Failure",
          [&](CXMLLogMessage& message) { message.AddParameter(L"Device ID", iDeviceID); });
      continue;
    }
    m_Send.m_iDevicesSentCount.fetch_add(1);
    if (!SendXMLTextMessages(vTexts, MPF_MESSAGE_PIECE)) {
      CXMLLogMessage::SendIfWanted(
          m_pLogger, IBaseLogger::Error, L"Send Device Connection Messages Failure",
          [&](CXMLLogMessage& message) { message.AddParameter(L"Device ID", iDeviceID); });
      return PDR_SEND_FAILED;
    }
    // Outside external mode one device goes out in a call; the rest wait for the next write-ready
    // report or the next queued device. External mode has no such report to wait for here and
    // empties the set.
    if (m_eSendMode != SM_EXTERNAL) return PDR_ONE_SENT;
  }
  return PDR_NOTHING_SENT;
}

void CMessagingConnnectionContext::ContinueWriteReliableBuffer() {
  FUNC_STATE_ENTRY("MCC::CWRB");
  if (IsClosing()) return;
  // The flag is set before the pending work, because a send in that work clears it again. Set
  // afterwards, it would announce room that has just been used.
  m_Send.m_bWriteReady.store(true);
  switch (m_cfConnectionFormat) {
    case CF_VRX_XML:
    case CF_VRX_BIN:
    case CF_WEBSOCKET:
      SendPendingDevicesInformation();
      break;
    case CF_HTTP: {
      CStickyPtr<IFileUploadAgent> pAgent;
      {
        CMutexProtection lock(m_Send.m_mtxSendState);
        // The agent is referenced under the lock and called after it. The reference keeps it alive
        // if SetUploadAgent replaces it meanwhile, and the agent may call back into the context
        // without finding the lock held.
        pAgent = m_Send.m_pUploadAgent;
      }
      if (pAgent) pAgent->ContinueWriteReliableBuffer();
      break;
    }
    default:
      break;
  }
}

void CMessagingConnnectionContext::FillMessageWithNetworkAppAddresses(SMaintenanceMessage& message) {
  message.m_vNetworkAppAddresses.clear();
  for (const auto& address : m_setAppAddresses) {
    SMaintenanceMessage::SNetworkAppAddressParams params;
    params.m_wsAddress = address.first;
    params.m_iPortNumber = address.second;
    message.m_vNetworkAppAddresses.push_back(params);
  }
}

void CMessagingConnnectionContext::SetUploadAgent(IFileUploadAgent* pAgent) {
  CStickyPtr<IFileUploadAgent> pOld;  // released after the lock
  CMutexProtection lock(m_Send.m_mtxSendState);
  // Locals are destroyed in reverse order, so the lock ends before pOld drops its reference. An
  // agent that dies with that reference does so without the send-state lock held.
  pOld = m_Send.m_pUploadAgent;
  m_Send.m_pUploadAgent = pAgent;
}

// ---- Output state ------------------------------------------------------------------------------

int CMessagingConnnectionContext::GetCurrentWriteQueueLength() {
  {
    // A current connection answers for its own queue; without one, the bytes waiting in the
    // message queue count. The block ends the connection lock before the queue lock is taken, so
    // the two are not nested here.
    CMutexProtection lock(m_mtxConnection);
    if (m_pCurrentConnection) return m_pCurrentConnection->GetCurrentWriteQueueLength();
  }
  return GetQueuedMessageBytes();
}

int CMessagingConnnectionContext::GetQueuedMessageBytes() {
  CMutexProtection lock(m_Queue.m_mtxMessageQueue);
  return m_Queue.m_iQueuedMessageBytes;
}

int CMessagingConnnectionContext::GetAvailableReliableWriteQueueLength() {
  CMutexProtection lock(m_mtxConnection);
  // Zero stands for no connection and so no room, unlike a negative answer, which means a queue
  // without limit.
  return m_pCurrentConnection ? m_pCurrentConnection->GetAvailableWriteQueueLength() : 0;
}

double CMessagingConnnectionContext::GetQueueSaturation() {
  CMutexProtection lock(m_mtxConnection);
  // The figure exists only for a stream, and -1.0 says there is none. Callers must test for it
  // before they compare saturations.
  if (!m_pCurrentConnection || !(m_pPacketStream || m_eSendMode == SM_TCP)) return -1.0;
  const int iMax = m_pCurrentConnection->GetMaxWriteQueueLength();
  if (iMax <= 0) return -1.0;
  const int iAvailable = m_pCurrentConnection->GetAvailableWriteQueueLength();
  // A queue without limit (negative) has no saturation to tell.
  if (iAvailable < 0 || iAvailable > iMax) return -1.0;
  // The result runs from 0.0 for an empty queue to 1.0 for a full one: a maximum of 10000 with
  // 2500 available gives 0.75.
  return static_cast<double>(iMax - iAvailable) / static_cast<double>(iMax);
}

double CMessagingConnnectionContext::GetAverageQueueSaturation() {
  // While an owner is set it gives the average; a context without one answers with its own
  // momentary saturation, which may be -1.0.
  IHasPreferredConnectionContext* pOwner = m_pAutomaticConnection.load(std::memory_order_acquire);
  if (pOwner) return pOwner->GetAverageQueueSaturation();
  return GetQueueSaturation();
}

long long CMessagingConnnectionContext::GetOutputQueueDelayTime() {
  // The division gives microseconds: a delay of 5,000,000 nanoseconds is returned as 5000. Without
  // a connection the delay is 0.
  CMutexProtection lock(m_mtxConnection);
  // Connections measure the delay in raw nanoseconds.
  return m_pCurrentConnection ? m_pCurrentConnection->GetOutputQueueDelayTime() / 1000 : 0;
}

long long CMessagingConnnectionContext::GetShortestOutputQueueDelayTime() {
  // As with the average saturation, an owner answers first, and only a context without one falls
  // back to its own delay.
  IHasPreferredConnectionContext* pOwner = m_pAutomaticConnection.load(std::memory_order_acquire);
  if (pOwner) return pOwner->GetShortestOutputQueueDelayTime();
  return GetOutputQueueDelayTime();
}

long long CMessagingConnnectionContext::GetLastRoundTripTime() {
  {
    CMutexProtection lock(m_mtxConnection);
    // A packet stream measures its own round trips; none can be attached yet.
    if (m_pPacketStream || m_pCurrentConnection) return 0;
  }
  // Only a conversation without a connection gets here, and its round trip is the one kept with
  // the message queue.
  CMutexProtection lock(m_Queue.m_mtxMessageQueue);
  return m_Queue.m_llRoundTrip;
}

bool CMessagingConnnectionContext::IsAvailableForFreeDatagrams() {
  // The null arguments ask for the verdict only: no connection is referenced and no room is handed
  // back.
  return AdmitFreeDatagram(nullptr, nullptr, nullptr);
}

bool CMessagingConnnectionContext::IsAvailableForDeviceDatagrams() {
  return m_Send.m_bAcceptsDeviceMedia.load() && IsAvailableForFreeDatagrams();
}

bool CMessagingConnnectionContext::AdmitFreeDatagram(CStickyScope* pConnectionScope,
                                                     IInternetConnection** ppConnection,
                                                     int* piRoom) {
  // External mode is admitted without further checks and leaves the caller's connection and room
  // unset, which SendPacketOnPath takes as nothing known.
  if (m_eSendMode == SM_EXTERNAL) return true;
  if (GetTCPNearState() != NS_NORMAL || GetUDPNearState() != NS_NORMAL) return false;
  // Free media waits while device information is still owed, so the peer is not sent media ahead
  // of it. The flag is read without the devices lock to keep this test cheap.
  if (m_Send.m_bDevicesOwed.load(std::memory_order_acquire)) return false;
  {
    CMutexProtection lock(m_mtxConnection);
    if (m_pCurrentConnection) {
      const int iAvailable = m_pCurrentConnection->GetAvailableWriteQueueLength();
      // A queue without limit answers negative and passes. With a limit, 3300 free bytes are
      // enough and 3299 are not.
      if (iAvailable >= 0 && iAvailable < kMinFreeQueueForDatagrams) return false;
      if (pConnectionScope && ppConnection) {
        // The connection is referenced while its lock is still held, so the caller can send on it
        // afterwards. The room measured here saves the send a second query.
        pConnectionScope->Assign(m_pCurrentConnection);
        *ppConnection = m_pCurrentConnection;
        if (piRoom) *piRoom = iAvailable;
      }
      return true;
    }
  }
  // Without a connection the datagram window decides: no window means nothing is in its way, and
  // otherwise three free slots are enough while two are not.
  CMutexProtection lock(m_Queue.m_mtxMessageQueue);
  return !m_Queue.m_pDatagramWindow ||
         SDatagramWindow::SLOTS - m_Queue.m_pDatagramWindow->m_iSlotsInUse >=
             kMinFreeSlotsForDatagrams;
}

EDeviceDatagramSend CMessagingConnnectionContext::SendDeviceDatagram(SBinaryPacketFields* pPacket,
                                                                     IDataTransportHandler* pHandler) {
  FUNC_STATE_ENTRY("MCC::SDD");
  if (!pPacket) return DDS_NOT_AVAILABLE;
  // On DDS_NOT_AVAILABLE the handler has not been called, so the caller still has to deal with the
  // packet itself. Once the datagram is admitted, the transport-done contract applies.
  if (!m_Send.m_bAcceptsDeviceMedia.load()) return DDS_NOT_AVAILABLE;
  CStickyScope connectionScope;
  IInternetConnection* pConnection = nullptr;
  int iRoom = ROOM_NOT_MEASURED;
  if (!AdmitFreeDatagram(&connectionScope, &pConnection, &iRoom)) return DDS_NOT_AVAILABLE;
  // The connection and room from the admission go along, so the chunk is sent on the connection
  // that was measured, even if the current one has changed since.
  return SendPacketOnPath(pPacket, pHandler, false, pConnection, iRoom) ? DDS_SENT : DDS_FAILED;
}

// ---- Reset -------------------------------------------------------------------------------------------

void CMessagingConnnectionContext::ResetMessageSending_Unprotected() {
  {
    // Despite the method's suffix the queue lock is taken here, so the window, the queue and its
    // acknowledgement fields are reset as one step for other threads.
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    if (m_Queue.m_pDatagramWindow) m_Queue.m_pDatagramWindow->Clear();
    m_Queue.EmptyQueue_Unprotected();
    m_Queue.m_bAckPending = false;
    m_Queue.m_bPieceReceived = false;
    m_Queue.m_llPieceSendTime = 0;
  }
  // A length of zero drops the message this channel had partly assembled, so the next pieces start
  // a new one.
  m_Reading.m_aChannels[1].m_uiAssembledLength = 0;
  // With the flag down, a newly queued device waits for the next write-ready report instead of
  // being sent at once.
  m_Send.m_bWriteReady.store(false);
  m_Send.m_iSecondsSinceStreamSend.store(0);
  m_Send.m_iSecondsSinceAliveDatagram.store(0);
  m_Send.m_iDatagramsSent.store(0);
  m_Send.m_iDevicesSentCount.store(0);
}

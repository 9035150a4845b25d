// Reading the own protocol: plain XML messages (format 1), binary chunks
// (format 2), the binary data that may follow a message, and whole
// messages handed in by outside channels. Every complete message goes to
// HandleXML, which dispatches each child of its "vrx:Message" root to the
// hub's record handler of that name.
//
// Chunk framing: 01 2A 53 E8, the body length (32-bit little-endian), then
// the body: one binary packet ("VRX..."), plain message text ("<vrx:...") or
// a zlib stream of messages. Lengths from the peer are bounded: a chunk body
// by MAX_CHUNK_BODY_LENGTH, its inflated form by MAX_DECOMPRESSED_LENGTH and
// an XML text by MAX_XML_MESSAGE_LENGTH; a peer beyond them is disconnected.
// The body block grows only as its bytes arrive.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/SecretMask.h"
#include "core/XmlLogMessage.h"
#include "core/ZlibBuffers.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/MessagingConnectionContext.h"

namespace {

const char kMessageEnd[] = "</vrx:Message>";
// Counts the characters of kMessageEnd without its terminating zero. ProcessDecompressedBuffer
// both searches with this length and steps over the end tag with it, so the two constants have to
// change together.
constexpr int kMessageEndLength = 14;
// The first allocation of a chunk body block; it then doubles as bytes come.
constexpr uint32_t kFirstBodyCapacity = 4096;

// Grows the body block so that it holds uiNeeded bytes, by doubling, never
// beyond the chunk's own length; the bytes already there stay.
bool GrowBodyBlock(CMemBlockPtr& block, uint32_t uiNeeded, uint32_t uiBodyLength) {
  // Asking for what already fits costs nothing. Otherwise the capacity is worked out in 64 bits,
  // so doubling cannot wrap. With a body of 100000 bytes, an empty block and 1000 bytes needed
  // give 4096; 5000 needed then give 8192; 50000 needed beat the doubled 16384 and give 50000.
  // With a body of 6000, the step from 4096 stops at 6000 instead of 8192.
  if (block.m_uiLength >= uiNeeded) return true;
  uint64_t ullCapacity = std::max<uint64_t>(kFirstBodyCapacity, 2ULL * block.m_uiLength);
  ullCapacity = std::min<uint64_t>(ullCapacity, uiBodyLength);
  // Comes after the cap so that the block is large enough in any case. It does not break the cap,
  // because the caller never asks for more than the body length.
  ullCapacity = std::max<uint64_t>(ullCapacity, uiNeeded);
  return block.ResizeIfNeeded(static_cast<unsigned int>(ullCapacity)) != nullptr;
}

// Works on a counted range, so the data needs no terminating zero and may contain zero bytes, as
// binary data behind a message does. The result is null when the token is absent.
const unsigned char* FindBytes(const unsigned char* pData, size_t uLength, const char* pToken,
                               size_t uTokenLength) {
  return static_cast<const unsigned char*>(memmem(pData, uLength, pToken, uTokenLength));
}

}  // namespace

// ---- Plain XML messages --------------------------------------------------------------------------

bool CMessagingConnnectionContext::ReadXML() {
  FUNC_STATE_ENTRY("MCC::RXML");
  SConnectionChannelContext* pChannel = &m_Reading.m_aChannels[0];
  for (;;) {
    // A record handler may have ended the conversation.
    if (!m_pReader) return false;
    // Empty text means that no message has been started. If text was kept from an earlier read
    // event, looking for '<' would skip the input up to the next tag and tear a hole in the
    // message.
    if (pChannel->m_sXMLMessage.empty()) {
      int64_t llSkipped = 0;
      if (!m_pReader->ReadUntilChar('<', false, llSkipped)) {
        LogText(IBaseLogger::Status, L"Looking for XML");
        return true;
      }
    }
    m_Reading.m_eReadState = RS_COLLECT_XML;
    const CBufferedConnectionReader::EStringResult eResult = m_pReader->ReadStringEndingWith(
        pChannel->m_sXMLMessage, kMessageEnd, true, MAX_XML_MESSAGE_LENGTH);
    if (eResult == CBufferedConnectionReader::RSE_FOUND) {
      m_Reading.m_eReadState = RS_HANDLE_DECOMPRESSED;
      // At this point the read queue stands right behind the end tag. A record handler can
      // therefore fetch binary data following the message through ReadAdditionalData before the
      // loop looks for the next '<'.
      HandleXML(pChannel);
      m_Reading.m_eReadState = RS_LOOK_FOR_HEADER;
      HandleTCPProgress();
      pChannel->m_sXMLMessage.clear();
      continue;
    }
    if (eResult == CBufferedConnectionReader::RSE_TOO_LONG) {
      pChannel->m_sXMLMessage.clear();
      m_Reading.m_eReadState = RS_LOOK_FOR_HEADER;
      EndConversationOnLimit_Unprotected(L"XML message too long: connection closed", -1,
                                         MAX_XML_MESSAGE_LENGTH);
      return false;
    }
    // The rest of the message comes with a later read event.
    CXMLLogMessage::SendIfWanted(
        m_pLogger, IBaseLogger::Status, L"XML String token search",
        [&](CXMLLogMessage& message) { message.AddParameter(L"Result", static_cast<int>(eResult)); });
    return true;
  }
}

// ---- Binary chunks -------------------------------------------------------------------------------

bool CMessagingConnnectionContext::ReadBinaryChunks() {
  FUNC_STATE_ENTRY("MCC::RBC");
  const int iReadState = m_Reading.m_eReadState;
  FUNC_STATE_PARAM_NAMED("m_evrxReadState", iReadState);
  SConnectionChannelContext* pChannel = &m_Reading.m_aChannels[0];
  for (;;) {
    if (!m_pReader) return false;
    switch (m_Reading.m_eReadState) {
      case RS_LOOK_FOR_HEADER: {
        int64_t llSkipped = 0;
        const CBufferedConnectionReader::ETokenResult eResult = m_pReader->ReadUntilToken(
            s_vuchCompressedBinHeader, sizeof(s_vuchCompressedBinHeader), llSkipped);
        if (eResult == CBufferedConnectionReader::RUT_NO_MORE_INPUT) return true;
        if (eResult != CBufferedConnectionReader::RUT_FOUND) {
          CXMLLogMessage::SendIfWanted(
              m_pLogger, IBaseLogger::Status, L"Binary header search",
              [&](CXMLLogMessage& message) { message.AddParameter(L"Result", static_cast<int>(eResult)); });
          return true;
        }
        m_Reading.m_eReadState = RS_READ_HEADER;
        // The fill count serves the header first and the body afterwards, so it has to be zero at
        // the start of each of them.
        m_Reading.m_iChunkFillCount = 0;
        m_Reading.m_uiMessageSize = 0;
        break;
      }
      case RS_READ_HEADER: {
        const int iRead = m_pReader->Read(m_Reading.m_abyChunkHeader + m_Reading.m_iChunkFillCount,
                                          CHUNK_HEADER_SIZE - m_Reading.m_iChunkFillCount, false);
        if (iRead <= 0) {
          LogText(IBaseLogger::Status, L"Binary header read failure");
          return true;
        }
        SumTCPReadSize(iRead);
        m_Reading.m_iChunkFillCount += iRead;
        // A header may arrive in pieces, for example 6 bytes and then 2. Until it is complete the
        // state stays as it is, and the next read appends at the fill count.
        if (m_Reading.m_iChunkFillCount < CHUNK_HEADER_SIZE) break;
        // The length follows the four marker bytes, which are part of the stored header. The bytes
        // 10 27 00 00 give 0x2710, a body of 10000 bytes.
        const uint32_t uiLength = mu::FourBytesToIntLE(m_Reading.m_abyChunkHeader + 4);
        // Checked before any memory is taken for the body. A length equal to the limit is still
        // accepted.
        if (uiLength > MAX_CHUNK_BODY_LENGTH) {
          EndConversationOnLimit_Unprotected(L"Binary message too big!", uiLength,
                                             MAX_CHUNK_BODY_LENGTH);
          return false;
        }
        m_Reading.m_uiMessageSize = uiLength;
        m_Reading.m_iChunkFillCount = 0;
        m_Reading.m_eReadState = RS_READ_BODY;
        break;
      }
      case RS_READ_BODY: {
        const uint32_t uiFilled = static_cast<uint32_t>(m_Reading.m_iChunkFillCount);
        if (uiFilled < m_Reading.m_uiMessageSize) {
          const int iAvailable = m_pReader->GetAvailableReadQueueLength();
          if (iAvailable <= 0) {
            LogText(IBaseLogger::Status, L"Binary data read failure");
            return true;
          }
          // Takes what has arrived, but nothing beyond this chunk, since the following bytes
          // belong to the next header. For a body of 10000 with 3000 bytes available, the block
          // becomes 4096 and 3000 are read; when 9000 more are available, only 7000 are wanted and
          // the block grows to 10000.
          const uint32_t uiWanted = std::min<uint32_t>(m_Reading.m_uiMessageSize - uiFilled,
                                                       static_cast<uint32_t>(iAvailable));
          if (!GrowBodyBlock(pChannel->m_mbRawBody, uiFilled + uiWanted,
                             m_Reading.m_uiMessageSize)) {
            LogText(IBaseLogger::Error, L"Binary message too big!");
            m_Reading.m_eReadState = RS_LOOK_FOR_HEADER;
            break;
          }
          // The data pointer is taken only after the block has grown, because resizing may move
          // the block. Read can deliver less than wanted, so the fill count advances by its result
          // and not by uiWanted.
          const int iRead = m_pReader->Read(pChannel->m_mbRawBody.m_pData + uiFilled,
                                            static_cast<int>(uiWanted), false);
          if (iRead <= 0) {
            LogText(IBaseLogger::Status, L"Binary data read failure");
            return true;
          }
          SumTCPReadSize(iRead);
          m_Reading.m_iChunkFillCount += iRead;
        }
        // Also true at once for a body length of zero, where the reading part above is skipped.
        if (static_cast<uint32_t>(m_Reading.m_iChunkFillCount) == m_Reading.m_uiMessageSize)
          HandleCompleteChunkBody_Unprotected(pChannel);
        break;
      }
      case RS_HANDLE_DECOMPRESSED:
        ProcessDecompressedBuffer(pChannel);
        break;
      default:
        CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Error,
                                     L"Undefined binary message read state!",
                                     [&](CXMLLogMessage& message) {
                                       message.AddParameter(L"Server", m_bAccepted);
                                       bool bStream, bSecure;
                                       {
                                         // Both pointers are looked at under one hold of the
                                         // connection mutex, so the two flags belong to the same
                                         // moment. Only the flags leave the block, and the mutex
                                         // is free again while the log message is filled.
                                         CMutexProtection lock(m_mtxConnection);
                                         bStream = static_cast<bool>(m_pPacketStream);
                                         bSecure = static_cast<bool>(m_pStdSecureSession);
                                       }
                                       message.AddParameter(L"Packets-Stream", bStream);
                                       message.AddParameter(L"Secure", bSecure);
                                     });
        return true;
    }
    // Decides after every step whether to go on. Leaving with true keeps the reached state for the
    // next read event.
    switch (TestReliableParsingConinuity()) {
      case RPC_GO_ON:
        continue;
      case RPC_WAIT_FOR_INPUT:
        return true;
      default:
        return false;
    }
  }
}

// Tells the three kinds of body apart by their first bytes and leaves messages in m_mbDecompressed
// for ProcessDecompressedBuffer. The caller must hold the conversation mutex, and the body block
// must contain all m_uiMessageSize bytes.
void CMessagingConnnectionContext::HandleCompleteChunkBody_Unprotected(
    SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MCC::HCCB");
  m_mtxConversation.AssertHeld();
  FUNC_STATE_PARAM(m_Reading.m_uiMessageSize);
  const uint32_t uiLength = m_Reading.m_uiMessageSize;
  const unsigned char* pBody = pChannel->m_mbRawBody.m_pData;
  // Cleared before the kind of body is known, so that neither an embedded packet nor a failed
  // decompression leaves data of the previous chunk visible to ReadAdditionalData.
  pChannel->m_uiDataSize = 0;
  pChannel->m_uiReadPosition = 0;
  // The length test comes first because the comparisons here and below read up to five bytes. A
  // zlib stream cannot be mistaken for either text: the low four bits of its first byte are 8 for
  // deflate, while 'V' is 0x56 and '<' is 0x3C.
  if (uiLength > 4 && memcmp(pBody, "VRX", 3) == 0) {
    HandleEmbeddedPacket_Unprotected(pChannel);
    m_Reading.m_eReadState = RS_LOOK_FOR_HEADER;
    return;
  }
  if (uiLength > 4 && memcmp(pBody, "<vrx:", 5) == 0) {
    // Sent uncompressed when the sender's compression failed.
    if (!pChannel->m_mbDecompressed.ResizeIfNeeded(uiLength)) {
      CXMLLogMessage::SendIfWanted(
          m_pLogger, IBaseLogger::Warning, L"Decompression buffer copy allocation failure",
          [&](CXMLLogMessage& message) {
            message.AddParameter(L"Size", static_cast<long long>(uiLength));
          });
      m_Reading.m_eReadState = RS_LOOK_FOR_HEADER;
      return;
    }
    // The text is copied because ProcessDecompressedBuffer and ReadAdditionalData read from
    // m_mbDecompressed, not from the raw body. From here on, plain and inflated chunks take the
    // same path.
    memcpy(pChannel->m_mbDecompressed.m_pData, pBody, uiLength);
    pChannel->m_uiDataSize = uiLength;
    m_Reading.m_eReadState = RS_HANDLE_DECOMPRESSED;
    ProcessDecompressedBuffer(pChannel);
    return;
  }
  unsigned int uiInflated = 0;
  const int iResult =
      mu::ZlibUncompressBuffer(const_cast<unsigned char*>(pBody), uiLength,
                               pChannel->m_mbDecompressed, &uiInflated, MAX_DECOMPRESSED_LENGTH);
  if (iResult == Z_BUF_ERROR) {
    // A stream that inflates beyond the bound: a peer we do not serve.
    EndConversationOnLimit_Unprotected(L"Decompressed message too big!", -1,
                                       MAX_DECOMPRESSED_LENGTH);
    return;
  }
  // Other errors cost only this chunk. Its body has been read completely, so the stream stands at
  // the next chunk and the header search can go on.
  if (iResult != 0) {
    CXMLLogMessage::SendIfWanted(
        m_pLogger, IBaseLogger::Warning, L"Message decompression failure",
        [&](CXMLLogMessage& message) { message.AddParameter(L"Result", iResult); });
    m_Reading.m_eReadState = RS_LOOK_FOR_HEADER;
    return;
  }
  pChannel->m_uiDataSize = uiInflated;
  m_Reading.m_eReadState = RS_HANDLE_DECOMPRESSED;
  ProcessDecompressedBuffer(pChannel);
}

// Parses the raw body as one packet and hands it to the hub. The caller sets the next read state,
// so the early returns here need not do so.
void CMessagingConnnectionContext::HandleEmbeddedPacket_Unprotected(
    SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MCC::HEP");
  m_mtxConversation.AssertHeld();
  if (!m_pHub) return;
  CStickyScope hubScope(m_pHub.Get());
  IMessagingProtocolManagement* pHub = m_pHub.Get();
  SBinaryPacketFields* pPacket = pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
  if (!pPacket) {
    LogText(IBaseLogger::Error, L"Failed to allocate embedded packet");
    return;
  }
  const int iError = pPacket->ReadItemsFromPacket(pChannel->m_mbRawBody.m_pData,
                                                  static_cast<int>(m_Reading.m_uiMessageSize));
  // Ownership of the packet: it goes back to the hub below unless ProcessContextPacket clears this
  // flag. On every failure the flag stays true, so the packet is returned there too.
  bool bReturnPacket = true;
  if (iError == SBinaryPacketFields::BPR_OK && pPacket->m_bValid) {
    // The body block is reused by the next chunk: the packet gets its own copy.
    if (!pPacket->MakeInternalBufferPacket()) {
      LogText(IBaseLogger::Error, L"Failed to allocate embedded packet");
    } else {
      pHub->ProcessContextPacket(this, pPacket, bReturnPacket);
      HandleTCPProgress();
    }
  } else {
    const uint32_t uiMessageSize = m_Reading.m_uiMessageSize;
    CXMLLogMessage::SendIfWanted(
        m_pLogger, IBaseLogger::Error, L"Invalid embedded packet", [&](CXMLLogMessage& message) {
          message.AddParameter(L"Size", static_cast<long long>(uiMessageSize));
          // The byte behind "VRX". It exists because the caller sends only bodies longer than four
          // bytes here.
          message.AddParameter(L"Type", static_cast<int>(pChannel->m_mbRawBody.m_pData[3]));
          message.AddParameter(L"Error", iError);
          AppendMinimalConnectionParameters(message);
        });
  }
  if (bReturnPacket) pHub->ReturnPacket(pPacket);
}

// Decides how ReadBinaryChunks continues. Input already queued is looked at before the hub's
// shutdown, so the parser goes on while bytes are available. With an empty queue,
// m_bWaitForContinuation chooses between returning to wait for a read event and waiting in this
// thread.
CMessagingConnnectionContext::EContinuity
CMessagingConnnectionContext::TestReliableParsingConinuity() {
  FUNC_STATE_ENTRY("MCC::TRPC");
  if (!m_pReader) return RPC_ENDED;
  if (m_pReader->GetAvailableReadQueueLength() > 0) return RPC_GO_ON;
  if (!m_pHub || m_pHub->IsShuttingDown()) return RPC_ENDED;
  if (!m_bWaitForContinuation) return RPC_WAIT_FOR_INPUT;
  // One thread converses with this connection to its end (no other
  // conversation is served by it): wait here for more input.
  for (;;) {
    const IConnection::EReadQueueStatus eStatus = m_pReader->GetReadQueueStatus();
    if (eStatus == IConnection::ReadQueueHasInput) return RPC_GO_ON;
    // Any status other than input or an empty queue counts as the end of the conversation.
    if (eStatus != IConnection::ReadQueueEmpty) return RPC_ENDED;
    mu::SleepMS(100);
    // Tested after each pause, so a waiting thread notices a shutdown after about 100 ms even if
    // the peer stays silent.
    if (!m_pHub || m_pHub->IsShuttingDown()) return RPC_ENDED;
  }
}

// ---- Messages of a chunk or a buffer ---------------------------------------------------------

void CMessagingConnnectionContext::ProcessDecompressedBuffer(SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MCC::PDB");
  const bool bStreamChannel = pChannel == &m_Reading.m_aChannels[0];
  // A record handler may end the conversation; what is left is dropped.
  while (pChannel->m_uiReadPosition < pChannel->m_uiDataSize && IsInUse()) {
    const unsigned char* pData = pChannel->m_mbDecompressed.m_pData;
    const unsigned char* pEnd = pData + pChannel->m_uiDataSize;
    const unsigned char* pStart = pData + pChannel->m_uiReadPosition;
    pStart = static_cast<const unsigned char*>(memchr(pStart, '<', static_cast<size_t>(pEnd - pStart)));
    if (!pStart) {
      LogText(IBaseLogger::Warning, L"Missing start of message");
      break;
    }
    const unsigned char* pClose =
        FindBytes(pStart, static_cast<size_t>(pEnd - pStart), kMessageEnd, kMessageEndLength);
    if (!pClose) {
      LogText(IBaseLogger::Warning, L"Missing end of message");
      break;
    }
    const unsigned char* pAfter = pClose + kMessageEndLength;
    pChannel->m_sXMLMessage.assign(reinterpret_cast<const char*>(pStart),
                                   static_cast<size_t>(pAfter - pStart));
    // Moved on before HandleXML, because a handler's ReadAdditionalData starts here and advances
    // the position itself. With a message of 300 bytes, a zero byte and 50 bytes of data, the
    // position is 300 now and 351 after the handler has read the data, where the search for the
    // next message starts.
    pChannel->m_uiReadPosition = static_cast<uint32_t>(pAfter - pData);
    if (!HandleXML(pChannel)) {
      CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning, L"Message not handled.",
                                   [&](CXMLLogMessage& message) {
                                     // The text is masked in a copy, so that secrets stay out of
                                     // the log while the channel's message remains unchanged.
                                     std::string sShown = pChannel->m_sXMLMessage;
                                     mu::MaskSecretsInText(sShown);
                                     message.AddParameter(L"Message", sShown);
                                   });
    }
    if (bStreamChannel) HandleTCPProgress();
    pChannel->m_sXMLMessage.clear();
  }
  m_Reading.m_eReadState = RS_LOOK_FOR_HEADER;
}

// Records the message, parses it and calls one hub handler per known child of the root. The result
// is true if at least one child had a handler; unknown children are logged and passed over without
// making the message fail.
bool CMessagingConnnectionContext::HandleXML(SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MCC::HXML");
  if (!m_pHub) return false;
  CStickyScope hubScope(m_pHub.Get());
  IMessagingProtocolManagement* pHub = m_pHub.Get();

  // A ring of the last received messages: the slot after RECEIVED_RING - 1 is 0 again, overwriting
  // the oldest. The entry is made before parsing, so invalid messages are kept as well. Only the
  // kept text is masked; the parser gets the original.
  SConnectionChannelContext::SReceivedMessage& kept = pChannel->m_aReceived[pChannel->m_iReceivedIndex];
  kept.m_dwAckNumber = GetAcknowledgementNumber();
  kept.m_sText = pChannel->m_sXMLMessage;
  mu::MaskSecretsInText(kept.m_sText);
  pChannel->m_iReceivedIndex = (pChannel->m_iReceivedIndex + 1) % SConnectionChannelContext::RECEIVED_RING;
  ++pChannel->m_iReceivedCount;

  CEasyXML document;
  CEasyXMLNode xnRoot = document.LoadFromText(pChannel->m_sXMLMessage.data(),
                                              static_cast<int>(pChannel->m_sXMLMessage.size()));
  std::wstring wsName;
  if (!xnRoot.IsValid() || !xnRoot.GetName(wsName)) {
    LogText(IBaseLogger::Status, L"Invalid message (1)");
    return false;
  }
  if (wsName != L"vrx:Message") {
    LogText(IBaseLogger::Status, L"Invalid message (2)");
    return false;
  }
  typedef void (IMessagingProtocolManagement::*PFN_HANDLER)(CMessagingConnnectionContext*,
                                                             SConnectionChannelContext*);
  // Names must match exactly, including the prefix. Two names may share a handler, as the status
  // message and its update do. A new record type needs a row here and a hub method with the same
  // signature.
  static const struct {
    const wchar_t* wszName;
    PFN_HANDLER pfnHandler;
  } s_aDispatch[] = {
      {L"vrx:CaptureDeviceConfig", &IMessagingProtocolManagement::HandleCaptureDeviceConfigMessage},
      {L"vrx:CaptureDeviceStatus", &IMessagingProtocolManagement::HandleCaptureDeviceStatusMessage},
      {L"vrx:CaptureDeviceStatusUpdate", &IMessagingProtocolManagement::HandleCaptureDeviceStatusMessage},
      {L"vrx:CaptureDeviceRules", &IMessagingProtocolManagement::HandleCaptureDeviceRulesMessage},
      {L"vrx:CaptureDeviceEvent", &IMessagingProtocolManagement::HandleCaptureDeviceEvent},
      {L"vrx:MonitorIdentification", &IMessagingProtocolManagement::HandleMonitorIdentificationMessage},
      {L"vrx:CaptureDeviceCommand", &IMessagingProtocolManagement::HandleCaptureDeviceCommandMessage},
      {L"vrx:MonitorCommand", &IMessagingProtocolManagement::HandleMonitorMessage},
      {L"vrx:MaintenanceMessage", &IMessagingProtocolManagement::HandleMaintenanceMessage},
      {L"vrx:CaptureDeviceStatusExtension",
       &IMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage},
  };
  bool bDispatched = false;
  for (CEasyXMLNode xnChild = xnRoot.GetFirstChild(); xnChild.IsValid();
       xnChild = xnChild.GetNextSibling()) {
    // This is how a handler gets its record, since it receives only the connection and the
    // channel.
    pChannel->m_xnCurrentChild = xnChild;
    LogValidMessage(xnChild);
    std::wstring wsChild;
    xnChild.GetName(wsChild);
    for (const auto& row : s_aDispatch) {
      if (wsChild == row.wszName) {
        (pHub->*row.pfnHandler)(this, pChannel);
        bDispatched = true;
        break;
      }
    }
  }
  // The nodes come from the document local to this call, so the channel must not keep one beyond
  // it.
  pChannel->m_xnCurrentChild.Invalidate();
  return bDispatched;
}

// Called by record handlers for the binary data behind their message; a zero byte separates the
// two. Returns the number of bytes delivered, which may be less than iSize, or 0 if there are
// none. Each call first skips past a zero byte, so a handler has to take its data in one call: a
// second one would search for a zero inside the data.
int CMessagingConnnectionContext::ReadAdditionalData(SConnectionChannelContext* pChannel,
                                                     void* pBuffer, int iSize) {
  FUNC_STATE_ENTRY("MCC::RAD");
  FUNC_STATE_PARAM(iSize);
  if (!pChannel || !pBuffer || iSize <= 0) return 0;
  switch (m_cfConnectionFormat) {
    case CF_VRX_XML: {
      if (!m_pReader) return 0;
      int64_t llSkipped = 0;
      // In the plain XML format the data is still in the read queue, as ReadXML takes only the
      // message text out of it.
      if (!m_pReader->ReadUntilChar('\0', true, llSkipped)) return 0;
      return m_pReader->Read(pBuffer, iSize, false);
    }
    case CF_VRX_BIN:
    case CF_FCM:
    case CF_EXTERNAL_MESSAGING: {
      const unsigned char* pData = pChannel->m_mbDecompressed.m_pData;
      const uint32_t uiPosition = pChannel->m_uiReadPosition;
      if (!pData || uiPosition >= pChannel->m_uiDataSize) return 0;
      const unsigned char* pZero = static_cast<const unsigned char*>(
          memchr(pData + uiPosition, 0, pChannel->m_uiDataSize - uiPosition));
      if (!pZero) return 0;
      // Stands one behind the zero byte. If that was the last byte of the buffer, nothing is left
      // and the result is 0.
      pChannel->m_uiReadPosition = static_cast<uint32_t>(pZero + 1 - pData);
      const uint32_t uiLeft = pChannel->m_uiDataSize - pChannel->m_uiReadPosition;
      const uint32_t uiCopy = std::min<uint32_t>(uiLeft, static_cast<uint32_t>(iSize));
      if (uiCopy == 0) return 0;
      memcpy(pBuffer, pData + pChannel->m_uiReadPosition, uiCopy);
      pChannel->m_uiReadPosition += uiCopy;
      return static_cast<int>(uiCopy);
    }
    default:
      return 0;
  }
}

// ---- Messages from outside channels --------------------------------------------------------

bool CMessagingConnnectionContext::HandleExternalXML(const void* pData, int iLength) {
  FUNC_STATE_ENTRY("MCC::HEX");
  SConnectionChannelContext* pChannel = &m_Reading.m_aChannels[0];
  pChannel->m_uiReadPosition = 0;
  pChannel->m_uiDataSize = 0;
  if (!pData || iLength <= 0) {
    pChannel->m_sXMLMessage.clear();
    // Missing input still goes through HandleXML as empty text, and so leaves an entry in the ring
    // of received messages.
    return HandleXML(pChannel);
  }
  const char* pText = static_cast<const char*>(pData);
  const char* pZero = static_cast<const char*>(memchr(pText, 0, static_cast<size_t>(iLength)));
  if (pZero) {
    pChannel->m_sXMLMessage.assign(pText, static_cast<size_t>(pZero - pText));
    // The zero byte and the data behind it, for ReadAdditionalData.
    const uint32_t uiRest = static_cast<uint32_t>(pText + iLength - pZero);
    if (pChannel->m_mbDecompressed.ResizeIfNeeded(uiRest)) {
      memcpy(pChannel->m_mbDecompressed.m_pData, pZero, uiRest);
      pChannel->m_uiDataSize = uiRest;
    }
  } else {
    pChannel->m_sXMLMessage.assign(pText, static_cast<size_t>(iLength));
  }
  const bool bHandled = HandleXML(pChannel);
  pChannel->m_sXMLMessage.clear();
  return bHandled;
}

// Inflates a buffer of one or more messages and handles them all. True means that the
// decompression worked, not that every message found a handler. Unlike with a chunk, exceeding the
// size limit here only fails the call and does not disconnect.
bool CMessagingConnnectionContext::HandleExternalCompressedMessage(const void* pData, int iLength) {
  FUNC_STATE_ENTRY("MCC::HECM");
  SConnectionChannelContext* pChannel = &m_Reading.m_aChannels[0];
  pChannel->m_uiReadPosition = 0;
  pChannel->m_uiDataSize = 0;
  unsigned int uiInflated = 0;
  // A negative length is turned into an error before the cast, which would make a huge unsigned
  // length of it.
  const int iResult = iLength < 0 ? Z_STREAM_ERROR
                                  : mu::ZlibUncompressBuffer(const_cast<void*>(pData),
                                                             static_cast<unsigned int>(iLength),
                                                             pChannel->m_mbDecompressed,
                                                             &uiInflated, MAX_DECOMPRESSED_LENGTH);
  if (iResult != 0) {
    CXMLLogMessage::SendIfWanted(
        m_pLogger, IBaseLogger::Warning, L"External message decompression failure",
        [&](CXMLLogMessage& message) { message.AddParameter(L"Result", iResult); });
    return false;
  }
  pChannel->m_uiDataSize = uiInflated;
  ProcessDecompressedBuffer(pChannel);
  return true;
}

// ---- Ending on a broken limit ------------------------------------------------------------------

void CMessagingConnnectionContext::EndConversationOnLimit_Unprotected(const wchar_t* wszText,
                                                                      long long llSize,
                                                                      long long llLimit) {
  FUNC_STATE_ENTRY("MCC::ECOL");
  m_mtxConversation.AssertHeld();
  CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Error, wszText,
                               [&](CXMLLogMessage& message) {
                                 if (llSize >= 0) message.AddParameter(L"Size", llSize);
                                 message.AddParameter(L"Limit", llLimit);
                                 AppendMinimalConnectionParameters(message);
                               });
  Disconnect();
}

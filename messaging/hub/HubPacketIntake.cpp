// Packet intake: every datagram of the hub's listeners, and the binary
// messages of outside channels, become pool packets that are dispatched by
// type to the loss-less stream of their context, to the context's packet
// handling, to the older packet sessions, or - for text that is not a binary
// packet - to the tracker reader. Strangers are answered with resets; the
// answers and the sessions strangers may open are limited, since a forged
// source address would otherwise turn the unit into a reflector.
//
// A packet leaves intake exactly once: back to the pool while the return
// flag is still set, or kept by whoever cleared the flag.

#include <cstring>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

using EType = SBinaryPacketFields::EBinaryPacketType;

// Flags of a compressed message packet (type 18).
constexpr uint32_t CMP_START = 0x01;
// The bits combine in m_dwFlags and are tested separately. A packet with 0x12 carries both END and
// RESET, and HandleSessionPacket logs both before it ends the session once.
constexpr uint32_t CMP_END = 0x02;
constexpr uint32_t CMP_RESET = 0x10;

// Datagrams up to this size that are neither format are logged whole.
constexpr int MAX_LOGGED_DATAGRAM = 40;
// Sources remembered in one window; further ones get no reply in it.
constexpr size_t MAX_REPLY_SOURCES = 4096;
// The window is fixed, not sliding: TakeDatagramReply clears its counts once this many
// microseconds have passed since the window began, and not as single replies grow old.
constexpr long long REPLY_WINDOW_US = 1000000;

// The listener's addresses, or none without a listener.
struct SReceiverPlace {
  // The strings are copies, so the place stays usable while contexts are set up from it, without
  // asking the receiver again.
  std::string sListenAddress;
  std::wstring wsInterfaceName;
  int iPort = 0;
  // A null receiver is allowed and leaves both names empty and the port 0. ProcessPacket relies on
  // this when it looks up the context before anything has checked the receiver.
  explicit SReceiverPlace(IPacketsReceiver* pReceiver) {
    if (!pReceiver) return;
    sListenAddress = pReceiver->GetListenAddress();
    wsInterfaceName = pReceiver->GetInterfaceName();
    iPort = pReceiver->GetPortNumber();
  }
};

// Building a std::string from a null pointer is undefined behaviour, so every address that goes
// into a log line or serves as a map key passes through here first.
const char* Text(const char* sz) { return sz ? sz : ""; }

}  // namespace

// ---- The listeners' buffers ------------------------------------------------------------------

IReturnablePacket* CMessagingProtocolManagement::AllocatePacketBuffer(void** ppBuffer, int* piSize) {
  // Lends a listener the data block of a pool packet to receive into. The returned packet owns
  // that block and comes back to ProcessPacket as pReturnable, which then parses into the same
  // packet instead of allocating one. On failure the result is null and neither output is written.
  FUNC_STATE_ENTRY("MPM::APB");
  if (!ppBuffer || !piSize) return nullptr;
  SBinaryPacketFields* pPacket = AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_RECEIVE_BUFFER);
  if (!pPacket) return nullptr;
  // A packet without a usable block cannot receive anything. It goes straight back to the pool
  // here, because the caller gets only null and could not return it.
  if (!pPacket->m_Block.m_pData || pPacket->m_Block.m_uiLength == 0) {
    ReturnPacket(pPacket);
    return nullptr;
  }
  *ppBuffer = pPacket->m_Block.m_pData;
  *piSize = static_cast<int>(pPacket->m_Block.m_uiLength);
  return pPacket;
}

// ---- Limits on what strangers get -------------------------------------------------------------

void CMessagingProtocolManagement::SetDatagramReplyLimits(int iPerSourcePerSecond,
                                                         int iTotalPerSecond) {
  // Zero or a negative number leaves that limit as it was, so a caller can change one of the two
  // by passing 0 for the other. The values are atomics read on each request, so a change takes
  // effect within the running window.
  if (iPerSourcePerSecond > 0) m_iRepliesPerSourcePerSecond.store(iPerSourcePerSecond);
  if (iTotalPerSecond > 0) m_iRepliesPerSecond.store(iTotalPerSecond);
}

// The new limit counts only when a further session is asked for. Lowering it closes none of the
// sessions already open, and values of 0 or less are ignored.
void CMessagingProtocolManagement::SetMaxDatagramContexts(int iMax) {
  if (iMax > 0) m_iMaxDatagramContexts.store(iMax);
}

// True means that one reply has been taken from the budget, so call this only when about to send.
// The count is per address without the port: with a limit of 5 per source, five replies to
// different ports of one address use it up, and the sixth is refused until the window restarts.
bool CMessagingProtocolManagement::TakeDatagramReply(const char* szAddress, int iPort, int iType) {
  const long long llNow = m_pSchedulerClock ? m_pSchedulerClock->GetMonotonicMicroseconds()
                                            : m_tmUpTime.GetTime();
  const char* szRefusal = nullptr;
  {
    CMutexProtection lock(m_mtxReplies);
    // A start of 0 means that no window has begun yet. The last test covers a clock that reads
    // earlier than the stored start: without it the difference would be negative and the old
    // counts would stay in force until the clock caught up.
    if (m_llRepliesWindowStart == 0 || llNow - m_llRepliesWindowStart >= REPLY_WINDOW_US ||
        llNow < m_llRepliesWindowStart) {
      // Since 0 stands for no window, a clock reading of 0 is stored as 1. Otherwise the next call
      // would clear the counts again and the limits would not hold.
      m_llRepliesWindowStart = llNow == 0 ? 1 : llNow;
      m_iRepliesInWindow = 0;
      m_mapRepliesBySource.clear();
    }
    // The total is tested before the source is looked up, so once it is used up no further
    // addresses are added to the map.
    if (m_iRepliesInWindow >= m_iRepliesPerSecond.load()) {
      szRefusal = "total";
    } else {
      auto it = m_mapRepliesBySource.find(Text(szAddress));
      if (it == m_mapRepliesBySource.end()) {
        // The cap bounds the memory that many different sender addresses can take in one window.
        // With 4096 addresses remembered, those already in the map still get replies up to their
        // own limit, and only new ones are refused.
        if (m_mapRepliesBySource.size() >= MAX_REPLY_SOURCES)
          szRefusal = "sources";
        else
          it = m_mapRepliesBySource.emplace(Text(szAddress), 0).first;
      }
      if (!szRefusal && it->second >= m_iRepliesPerSourcePerSecond.load()) szRefusal = "source";
      // Both counters rise together and only for a granted reply. Refused requests therefore do
      // not use up the total that other sources share.
      if (!szRefusal) {
        ++it->second;
        ++m_iRepliesInWindow;
      }
    }
  }
  if (!szRefusal) return true;
  // The refusal is logged after the block above has released m_mtxReplies, so writing the log does
  // not hold up other threads asking for a reply. szRefusal points to a string literal and stays
  // valid.
  CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning,
                               L"Datagram reply refused by rate limit", [&](CXMLLogMessage& log) {
                                 log.AddParameter(L"Sender address", std::string(Text(szAddress)));
                                 log.AddParameter(L"Sender port", iPort);
                                 log.AddParameter(L"Type", iType);
                                 log.AddParameter(L"Limit", std::string(szRefusal));
                               });
  return false;
}

// Asked by OpenDatagramSession before it creates a context. The sessions are counted anew on each
// call, so no separate counter has to be kept in step when a session ends. Restarting an existing
// session in StartTraditionalPacketSession does not pass through here, since it adds none.
bool CMessagingProtocolManagement::IsDatagramContextAllowed(const char* szAddress, int iPort,
                                                           const wchar_t* wszKind) {
  if (!m_pConnections) return false;
  int iCount = 0;
  {
    // Accepted datagram sessions are only ever opened by strangers' datagrams.
    CMessagingContextsVector vContexts(*m_pConnections);
    for (CMessagingConnnectionContext* pContext : vContexts)
      if (pContext->IsAccepted() && pContext->GetTransportProtocol() == TLP_UDP) ++iCount;
  }
  const int iMax = m_iMaxDatagramContexts.load();
  // The count excludes the session about to be opened, hence the strict comparison. With a limit
  // of 100, a count of 99 allows the hundredth session and a count of 100 refuses the next.
  if (iCount < iMax) return true;
  CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning,
                               L"Datagram session refused: too many sessions",
                               [&](CXMLLogMessage& log) {
                                 log.AddParameter(L"Sender address", std::string(Text(szAddress)));
                                 log.AddParameter(L"Sender port", iPort);
                                 log.AddParameter(L"Session", wszKind);
                                 log.AddParameter(L"Sessions", iCount);
                               });
  return false;
}

// Sends one already built packet to an address that has no context, through a sender made just for
// this call. The packet must have its bytes ready, from CreatePacketFromItems or
// AllocateCompressedMessagePacket; without them the result is false. It does not ask for the reply
// budget, so callers take that first.
bool CMessagingProtocolManagement::SendFreePacket(IPacketsReceiver* pReceiver,
                                                  const char* szAddress, int iPort,
                                                  SBinaryPacketFields& packet) {
  if (!pReceiver || !szAddress || !*szAddress || !packet.m_pPacketBytes ||
      packet.m_iPacketLength <= 0)
    return false;
  CStickyPtr<IPacketsSender> pSender(pReceiver->CreatePacketsSender());
  if (!pSender) return false;
  (void)pSender->SetTarget(szAddress, true, false, iPort);
  const int iSent = pSender->Send(packet.m_pPacketBytes, packet.m_iPacketLength, nullptr, &packet);
  // A send that took fewer bytes than the whole packet counts as a failure.
  return iSent >= packet.m_iPacketLength;
}

// ---- Log lines -------------------------------------------------------------------------------

void CMessagingProtocolManagement::LogReceivedStreamPacket(IBaseLogger::Severity eSeverity,
                                                           const wchar_t* wszText,
                                                           const char* szSenderAddress,
                                                           int iSenderPort, bool bAcceptance) {
  CXMLLogMessage::SendIfWanted(GetLogger().Get(), eSeverity, wszText, [&](CXMLLogMessage& log) {
    log.AddParameter(L"Sender address", std::string(Text(szSenderAddress)));
    log.AddParameter(L"Sender port", iSenderPort);
    log.AddParameter(L"Acceptance", bAcceptance);
  });
}

// ---- Datagrams -------------------------------------------------------------------------------

SBinaryPacketFields* CMessagingProtocolManagement::RecoverDatagramPacket(const void* pData,
                                                                         int iLength) {
  // Called by ProcessPacket when the pool gave no packet. It tries to free some by disconnecting
  // remote clients and collecting lost packets, then allocates once more. The result may still be
  // null, and the datagram is then dropped.
  FUNC_STATE_ENTRY("MPM::RDP");
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  const bool bLogged = mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Error);
  if (bLogged) {
    CXMLLogMessage message(L"Process Packet: binary pool allocation failure");
    message.AddParameter(L"Length", iLength);
    // The type is the fourth byte of the header, after the three magic bytes, so at least 4 bytes
    // are needed to read it. The magic has not been checked at this point, so for a foreign
    // datagram the number is just its fourth byte.
    if (iLength > 3) message.AddParameter(L"Type", static_cast<int>(static_cast<const unsigned char*>(pData)[3]));
    message.Send(pLogger.Get(), IBaseLogger::Error);
  }
  // The exchange lets one thread alone take the pending dump, even if several run out of packets
  // together. It clears the flag even when there is no pool or logger to dump with.
  if (m_bPoolDumpPending.exchange(false) && m_pPool && pLogger) m_pPool->DumpAll(pLogger.Get());
  const int iBefore = m_pConnections ? m_pConnections->GetNumConnections() : 0;
  (void)DisconnectRemoteClients();
  const int iAfter = m_pConnections ? m_pConnections->GetNumConnections() : 0;
  // Other threads may add connections between the two counts. If 10 grow to 12 the result is 0 and
  // not -2, which would otherwise cancel out packets recovered below.
  const int iDisconnected = iBefore > iAfter ? iBefore - iAfter : 0;
  const int iRecovered = RecoverLostPackets();
  SBinaryPacketFields* pPacket = nullptr;
  // The second attempt is made only if something was freed, as otherwise the pool would most
  // likely be as empty as before.
  if (iDisconnected + iRecovered > 0) pPacket = AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_DATAGRAM);
  if (bLogged) {
    CXMLLogMessage message(L"Packet allocation error recovery report");
    message.AddParameter(L"Disconnected", iDisconnected);
    message.AddParameter(L"Recovered", iRecovered);
    message.Send(pLogger.Get(), IBaseLogger::Error);
  }
  return pPacket;
}

// Takes over pReturnable on every path, so the listener must not touch it after the call. The
// datagram is matched to a context by its sender, then parsed and dispatched under that context's
// conversation mutex, or without a mutex for a stranger.
void CMessagingProtocolManagement::ProcessPacket(IPacketsReceiver* pReceiver,
                                                 INetworkConnectionsProvider* pProvider,
                                                 const char* szRemoteAddress, int iRemotePort,
                                                 const void* pData, int iLength,
                                                 IReturnablePacket* pReturnable) {
  FUNC_STATE_ENTRY("MPM::PP");
  // The buffer lent by AllocatePacketBuffer is always one of our packets.
  SBinaryPacketFields* pPacket = pReturnable ? static_cast<SBinaryPacketFields*>(pReturnable) : nullptr;
  if (!pData || iLength <= 0 || !m_pConnections || m_bReleasing.load()) {
    // Even a datagram that is not handled, as during release of the hub, must give its lent buffer
    // back, or the pool would shrink with each one.
    if (pPacket) ReturnPacket(pPacket);
    return;
  }
  const char* szSender = Text(szRemoteAddress);
  const SReceiverPlace place(pReceiver);
  if (!pPacket) pPacket = AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_DATAGRAM);
  // The scope is declared at this level so that it lives until the method ends, as pContext is
  // used in all the branches below.
  CStickyScope contextScope;
  CMessagingConnnectionContext* pContext = m_pConnections->HandlePacketArrival(
      pProvider, place.wsInterfaceName.c_str(), place.sListenAddress.c_str(), szSender, iRemotePort,
      iLength, contextScope);
  if (!pPacket) pPacket = RecoverDatagramPacket(pData, iLength);
  if (!pPacket) return;

  // Kept from before parsing, as reading the datagram may change the field. The log line at the
  // end reports this tag as the type when the datagram does not begin with our magic.
  const EType eTag = pPacket->m_bptPacketType;
  const SBinaryPacketFields::EReadResult eRead = pPacket->ReadItemsFromPacket(pData, iLength);
  if (eRead == SBinaryPacketFields::BPR_OK) {
    if (pContext) {
      // The mutex is held for the whole dispatch. The handlers below do not lock it again but
      // assert that it is held, so a new caller of DispatchDatagramPacket with a context must lock
      // it as well.
      CMutexProtection conversation(pContext->GetConversationMutex());
      DispatchDatagramPacket(pReceiver, pProvider, szSender, iRemotePort, pContext, pPacket, iLength);
    } else {
      DispatchDatagramPacket(pReceiver, pProvider, szSender, iRemotePort, nullptr, pPacket, iLength);
    }
    return;
  }
  ReturnPacket(pPacket);

  STrackerPacketFields tracker;
  if (tracker.ReadItemsFromPacket(pData, iLength)) {
    if (pContext) {
      CMutexProtection conversation(pContext->GetConversationMutex());
      HandleTrackerPacket(pReceiver, pProvider, szSender, iRemotePort, pContext, tracker);
    } else {
      HandleTrackerPacket(pReceiver, pProvider, szSender, iRemotePort, nullptr, tracker);
    }
    return;
  }
  const unsigned char* pBytes = static_cast<const unsigned char*>(pData);
  // The length test comes first, so neither the comparison nor the read of byte 3 for the log goes
  // past the end of a short datagram.
  const bool bOurMagic = iLength >= SBinaryPacketFields::COMMON_HEADER_SIZE &&
                         std::memcmp(pBytes, "VRX", 3) == 0;
  CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning, L"Invalid packet received",
                               [&](CXMLLogMessage& log) {
                                 log.AddParameter(L"Sender address", std::string(szSender));
                                 log.AddParameter(L"Sender port", iRemotePort);
                                 log.AddParameter(L"Type", bOurMagic ? static_cast<int>(pBytes[3])
                                                                     : static_cast<int>(eTag));
                                 log.AddParameter(L"Size", iLength);
                                 log.AddParameter(L"Error", static_cast<int>(eRead));
                                 if (iLength <= MAX_LOGGED_DATAGRAM) {
                                   std::string sHex;
                                   mu::BufferToHex(pBytes, iLength, mu::eLetterCaseUpper, sHex);
                                   log.AddParameter(L"Buffer", sHex);
                                 }
                               });
}

// Offers the packet to one handler after another until one claims its type. Stream types come
// first, then the context's own packets, then the older sessions. An empty branch means that the
// packet is dealt with and nothing else may see it.
void CMessagingProtocolManagement::DispatchDatagramPacket(IPacketsReceiver* pReceiver,
                                                          INetworkConnectionsProvider* pProvider,
                                                          const char* szSenderAddress,
                                                          int iSenderPort,
                                                          CMessagingConnnectionContext* pContext,
                                                          SBinaryPacketFields* pPacket,
                                                          int iLength) {
  FUNC_STATE_ENTRY("MPM::DDP");
  // A handler that keeps the packet, for instance to queue it, sets this to false and becomes
  // responsible for returning it. Left true, the packet goes back to the pool at the end, so
  // handlers that leave it set must not hold on to its data.
  bool bReturnPacket = true;
  const int iType = static_cast<int>(pPacket->m_bptPacketType);
  if (ProcessStreamPacket(pReceiver, pProvider, szSenderAddress, iSenderPort, pContext, pPacket,
                          bReturnPacket)) {
  } else if (pContext && pContext->HasPacketStream()) {
    // This context's packets travel inside its stream; a bare one is dropped.
  } else if (pContext && DispatchContextPacket(pContext, pPacket, bReturnPacket)) {
  } else if (!ProcessLegacyPacket(pReceiver, pProvider, szSenderAddress, iSenderPort, pContext,
                                  pPacket, bReturnPacket)) {
    // A known sender's packet of no kind we take is dropped; a stranger is told.
    if (!pContext) (void)ResetBackUDPSender(pReceiver, szSenderAddress, iSenderPort, iType, iLength);
  }
  if (bReturnPacket) ReturnPacket(pPacket);
}

// ---- The loss-less stream ----------------------------------------------------------------------

CStickyPtr<CMessagingConnnectionContext> CMessagingProtocolManagement::NewDatagramContext(
    IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
    const char* szSenderAddress, int iSenderPort, EConnectionFormat eFormat) {
  CStickyPtr<CMessagingConnnectionContext> pNew(CreateContext());
  const SReceiverPlace place(pReceiver);
  // The lock covers only the setup and is released on return. OpenDatagramSession takes it again
  // before the context becomes visible to other threads.
  CMutexProtection conversation(pNew->GetConversationMutex());
  pNew->SetUDPContextParameters(this, true, szSenderAddress, szSenderAddress, iSenderPort,
                                GetLogger().Get(), pProvider, eFormat);
  pNew->SetLocalUDPContextParameters(place.sListenAddress.c_str(), place.iPort);
  pNew->SetInterfaceName(place.wsInterfaceName.c_str());
  return pNew;
}

CStickyPtr<CMessagingConnnectionContext> CMessagingProtocolManagement::OpenDatagramSession(
    IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
    const char* szSenderAddress, int iSenderPort, EConnectionFormat eFormat, const wchar_t* wszKind,
    const wchar_t* wszBeginning, bool bWithSender,
    const std::function<void(CMessagingConnnectionContext&)>& fnFirst) {
  // The limit is checked before a context is created, so a refused stranger costs only the count
  // and a log line.
  if (!pReceiver || !IsDatagramContextAllowed(szSenderAddress, iSenderPort, wszKind))
    return CStickyPtr<CMessagingConnnectionContext>();
  CStickyPtr<CMessagingConnnectionContext> pNew =
      NewDatagramContext(pReceiver, pProvider, szSenderAddress, iSenderPort, eFormat);
  // Held until the method returns, so a thread that finds the session in the list waits until its
  // first packet has been handled. The guard is declared after pNew and is therefore released
  // before pNew lets go of the context.
  CMutexProtection conversation(pNew->GetConversationMutex());
  bool bTargetSet = false;
  // The sender is set up before the context is listed. A failure here just drops the new context,
  // with nothing to take out of the connection list.
  if (bWithSender && !pNew->InitPacketsSender(bTargetSet))
    return CStickyPtr<CMessagingConnnectionContext>();
  pNew->SetDisconnectionTime(m_iDefaultDisconnectionTime, true);
  m_pConnections->AddConnectionContext(pNew.Get());
  pNew->LogPacketSessionBeginning(wszBeginning);
  // Runs at once and under the conversation mutex. The callers' lambdas capture the packet and the
  // return flag by reference, which works only because the call is not deferred.
  if (fnFirst) fnFirst(*pNew.Get());
  return pNew;
}

// The result tells whether the type belongs to the stream, not whether the packet was useful.
// Dropped and refused stream packets also give true, which keeps the dispatcher from trying the
// older handlers and from sending a second kind of reset.
bool CMessagingProtocolManagement::ProcessStreamPacket(IPacketsReceiver* pReceiver,
                                                       INetworkConnectionsProvider* pProvider,
                                                       const char* szSenderAddress,
                                                       int iSenderPort,
                                                       CMessagingConnnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket,
                                                       bool& bReturnPacket) {
  FUNC_STATE_ENTRY("MPM::PSP");
  const EType eType = pPacket->m_bptPacketType;
  switch (eType) {
    case SBinaryPacketFields::BPT_STREAM_DATA:
    case SBinaryPacketFields::BPT_STREAM_ACK:
    case SBinaryPacketFields::BPT_STREAM_RESET:
    case SBinaryPacketFields::BPT_STREAM_CLIENT_START:
    case SBinaryPacketFields::BPT_STREAM_SERVER_START:
    case SBinaryPacketFields::BPT_STREAM_END:
    case SBinaryPacketFields::BPT_STREAM_MULTI_ACK:
    case SBinaryPacketFields::BPT_STREAM_FEATURES:
    case SBinaryPacketFields::BPT_STREAM_ALIVE:
      break;
    default:
      return false;
  }
  // With a known context its stream decides about everything, including a repeated client start
  // and a reset. The code below is for strangers only.
  if (pContext) {
    pContext->GetConversationMutex().AssertHeld();
    pContext->HandleConnectionPacket(pPacket, bReturnPacket);
    return true;
  }
  // A reset is never answered, and without a receiver there is no one to answer.
  if (eType == SBinaryPacketFields::BPT_STREAM_RESET || !pReceiver) return true;

  // The one stream packet by which a stranger can open a session. If the session is refused or
  // fails to start, the lambda does not run, bReturnPacket stays true and the dispatcher returns
  // the packet to the pool; the stranger gets no answer from here.
  if (eType == SBinaryPacketFields::BPT_STREAM_CLIENT_START) {
    (void)OpenDatagramSession(pReceiver, pProvider, szSenderAddress, iSenderPort, CF_UNKNOWN,
                              L"Binary Packet Stream", L"Binary Packet Stream Session Beginning",
                              true, [&](CMessagingConnnectionContext& session) {
                                session.GetConversationMutex().AssertHeld();
                                session.HandleConnectionPacket(pPacket, bReturnPacket);
                              });
    return true;
  }

  if (!TakeDatagramReply(szSenderAddress, iSenderPort, static_cast<int>(eType))) return true;
  SBinaryPacketFields reset;
  // The reset repeats the session byte of the packet it answers, so that the peer can tell which
  // of its sessions is meant.
  reset.m_byStreamSession = pPacket->m_byStreamSession;
  reset.m_bptPacketType = SBinaryPacketFields::BPT_STREAM_RESET;
  if (!reset.CreatePacketFromItems()) {
    CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning,
                                 L"Stream reset packet creation failure",
                                 [&](CXMLLogMessage& log) {
                                   log.AddParameter(L"Original-Type", static_cast<int>(eType));
                                 });
    return true;
  }
  CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning,
                               L"Sending packet stream reset due to missing context",
                               [&](CXMLLogMessage& log) {
                                 log.AddParameter(L"Original-Type", static_cast<int>(eType));
                               });
  (void)SendFreePacket(pReceiver, szSenderAddress, iSenderPort, reset);
  return true;
}

// ---- The older packet sessions ---------------------------------------------------------------

bool CMessagingProtocolManagement::ResetBackUDPSender(IPacketsReceiver* pReceiver,
                                                      const char* szAddress, int iPort, int iType,
                                                      int iSize) {
  FUNC_STATE_ENTRY("MPM::RBUS");
  // The rejection is logged before the reply budget is asked, so it is reported even when no reset
  // goes out.
  CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Undefined,
                               L"Invalid context packet rejection", [&](CXMLLogMessage& log) {
                                 log.AddParameter(L"Sender address", std::string(Text(szAddress)));
                                 log.AddParameter(L"Sender port", iPort);
                                 log.AddParameter(L"Type", iType);
                                 log.AddParameter(L"Size", iSize);
                               });
  // Without a receiver there is nothing to send through, and testing that first avoids using up a
  // reply that could not be sent.
  if (!pReceiver || !TakeDatagramReply(szAddress, iPort, iType)) return false;
  SBinaryPacketFields reset;
  if (!reset.AllocateCompressedMessagePacket(nullptr, 0, CMP_RESET, 0, 0)) return false;
  return SendFreePacket(pReceiver, szAddress, iPort, reset);
}

bool CMessagingProtocolManagement::StartTraditionalPacketSession(
    IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
    const char* szSenderAddress, int iSenderPort, CMessagingConnnectionContext* pContext,
    const std::function<void(CMessagingConnnectionContext&)>& fnFirst) {
  FUNC_STATE_ENTRY("MPM::STPS");
  // Only the opening or restarting of traditional sessions is stopped by this switch. Packets of a
  // session that already exists do not come through here unless they carry START.
  if (!m_bAcceptInsecurePacketSessions.load()) {
    LogReceivedStreamPacket(IBaseLogger::Warning, L"Insecure packet connection ignored",
                            szSenderAddress, iSenderPort, false);
    return false;
  }
  if (pContext) {
    pContext->GetConversationMutex().AssertHeld();
    // A session to one of the peer's further addresses is not restarted by it.
    if (pContext->GetNetworkAddressIndex() > 1 || !HandleConnectionTermination(pContext))
      return false;
    // The old conversation has been ended above, so the same context object can be given the
    // sender's address and the listener's place again. It stays in the connection list and does
    // not count against the session limit.
    const SReceiverPlace place(pReceiver);
    pContext->SetUDPContextParameters(this, true, szSenderAddress, szSenderAddress, iSenderPort,
                                      GetLogger().Get(), pProvider, CF_VRX_BIN);
    pContext->SetLocalUDPContextParameters(place.sListenAddress.c_str(), place.iPort);
    pContext->SetInterfaceName(place.wsInterfaceName.c_str());
    pContext->LogPacketSessionBeginning(L"Traditional Packet Session Restarting");
    bool bTargetSet = false;
    if (!pContext->InitPacketsSender(bTargetSet)) return false;
    // Unlike OpenDatagramSession, this path calls fnFirst without testing it, so it must not be
    // empty.
    fnFirst(*pContext);
    return true;
  }
  return OpenDatagramSession(pReceiver, pProvider, szSenderAddress, iSenderPort, CF_VRX_BIN,
                             L"Traditional Packet Session", L"Traditional Packet Session Beginning",
                             true, fnFirst)
      .Get() != nullptr;
}

// Handles one packet of a traditional session, both the first one after a start and the later
// ones. Without RESET or END it is passed on as message data; with either flag the session is
// ended, and what follows depends on which side opened it.
void CMessagingProtocolManagement::HandleSessionPacket(CMessagingConnnectionContext& session,
                                                       SBinaryPacketFields& packet,
                                                       const char* szSenderAddress,
                                                       int iSenderPort) {
  FUNC_STATE_ENTRY("MPM::HSP");
  session.GetConversationMutex().AssertHeld();
  const uint32_t dwFlags = packet.m_dwFlags;
  if (dwFlags & CMP_RESET)
    LogReceivedStreamPacket(IBaseLogger::Warning, L"Reset packet received", szSenderAddress,
                            iSenderPort, false);
  if (dwFlags & CMP_END)
    LogReceivedStreamPacket(IBaseLogger::Warning, L"End Session packet received", szSenderAddress,
                            iSenderPort, false);
  if (!(dwFlags & (CMP_RESET | CMP_END))) {
    (void)session.HandleCompressedMessagePacket(packet);
    return;
  }
  if (!HandleConnectionTermination(&session)) return;
  if (session.IsAccepted()) {
    // A session opened by the peer is given up altogether, as the peer can start a new one. This
    // is the last use of session here, and nothing that needs it should be added after this call.
    m_pConnections->ReleaseConnectionContext(&session);
  } else if (session.GetSentSummary().GetTotalItems() > 1) {
    CStickyScope connectionScope;
    IInternetConnection* pConnection = session.GetConnection(connectionScope);
    // An existing connection is only disconnected. Without one, the conversation is reset here and
    // a new start is scheduled instead of being run inside the packet handler.
    if (pConnection) {
      pConnection->Disconnect();
    } else {
      session.ResetConversation();
      (void)session.ScheduleStartClientConversation();
    }
  }
}

namespace {

// The token's context has confirmed its datagram path (conversation mutex held).
void ConfirmConnectionToken(CMessagingProtocolManagement& hub, CMessagingConnnectionContext& found,
                            IPacketsReceiver* pReceiver, const char* szSenderAddress,
                            int iSenderPort) {
  found.GetConversationMutex().AssertHeld();
  // The target, interface and sender are set only when ConfirmToken reports true, and they come
  // before ProceedWithConnectionParametersReady, so whatever that call sends can already use the
  // confirmed path.
  if (found.ConfirmToken()) {
    if (found.IsAccepted()) {
      (void)found.SetUDPTarget(szSenderAddress, iSenderPort, false);
      if (pReceiver) found.SetInterfaceName(pReceiver->GetInterfaceName().c_str());
      bool bTargetSet = false;
      (void)found.InitPacketsSender(bTargetSet);
    }
    hub.ProceedWithConnectionParametersReady(&found);
  }
  // This stands outside the block above on purpose of repetition: an accepted session answers each
  // token test, also a repeated one for which ConfirmToken gives false, so a lost answer is made
  // good by the peer's next test.
  if (found.IsAccepted()) (void)found.SendConnectionTokenPacket();
}

}  // namespace

// False means only that the type is not one of those below, and for a stranger the dispatcher then
// sends a reset. Known types give true even when they are refused. bReturnPacket is never cleared
// here, so the packet returns to the pool after the call and the session handlers must take what
// they need from it before they return.
bool CMessagingProtocolManagement::ProcessLegacyPacket(IPacketsReceiver* pReceiver,
                                                       INetworkConnectionsProvider* pProvider,
                                                       const char* szSenderAddress,
                                                       int iSenderPort,
                                                       CMessagingConnnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket,
                                                       bool& bReturnPacket) {
  FUNC_STATE_ENTRY("MPM::PLP");
  const EType eType = pPacket->m_bptPacketType;
  switch (eType) {
    case SBinaryPacketFields::BPT_CONNECTION_TOKEN_TEST: {
      CStickyScope tokenScope;
      CMessagingConnnectionContext* pFound =
          m_pConnections ? m_pConnections->GetContextByToken(pPacket->m_dwConnectionToken, tokenScope)
                         : nullptr;
      // An unknown token is logged but not answered. Returning false here would make the
      // dispatcher send a reset to a stranger.
      if (!pFound) {
        LogReceivedStreamPacket(IBaseLogger::Warning, L"Connection token rejected",
                                szSenderAddress, iSenderPort, false);
        LogReceivedStreamPacket(IBaseLogger::Warning, L"No context match for token",
                                szSenderAddress, iSenderPort, true);
        return true;
      }
      LogReceivedStreamPacket(IBaseLogger::Undefined, L"Connection token test packet received",
                              szSenderAddress, iSenderPort, true);
      // The sender's context is the token's own, and ProcessPacket already holds its conversation
      // mutex, so the confirmation runs without locking again.
      if (pFound == pContext) {
        ConfirmConnectionToken(*this, *pFound, pReceiver, szSenderAddress, iSenderPort);
        return true;
      }
      // The token names its session: a datagram session that carried it
      // under another context gives way.
      if (pContext && pContext->GetTransportProtocol() == TLP_UDP) {
        pContext->GetConversationMutex().AssertHeld();
        pContext->Disconnect();
      }
      // Never wait for a second conversation while holding one: with a
      // context held, the token's conversation is only tried (the peer
      // repeats its token tests).
      CMutexProtection foundConversation(pFound->GetConversationMutex(),
                                         pContext ? 0 : INFINITE_TIMEOUT);
      // With a context held the timeout is 0, so a busy conversation leaves this false and the
      // test is dropped. Two threads that each hold one conversation and want the other's
      // therefore cannot block each other. Without a context nothing is held and waiting is
      // allowed.
      if (foundConversation.IsLocked())
        ConfirmConnectionToken(*this, *pFound, pReceiver, szSenderAddress, iSenderPort);
      return true;
    }
    case SBinaryPacketFields::BPT_COMPRESSED_MESSAGE:
      // This type is a whole message outside any session numbering. The three fields are cleared
      // so that HandleCompressedMessagePacket, which also serves the session packets, sees no
      // flags, index or acknowledgement.
      pPacket->m_dwFlags = 0;
      pPacket->m_dwPacketIndex = 0;
      pPacket->m_dwAckNumber = 0;
      if (pContext) {
        pContext->GetConversationMutex().AssertHeld();
        (void)pContext->HandleCompressedMessagePacket(*pPacket);
      } else {
        LogReceivedStreamPacket(IBaseLogger::Warning, L"Packet Message Ignored", szSenderAddress,
                                iSenderPort, false);
        (void)ResetBackUDPSender(pReceiver, szSenderAddress, iSenderPort, static_cast<int>(eType),
                                 pPacket->m_iPacketLength);
      }
      return true;
    case SBinaryPacketFields::BPT_ECHO_REQUEST: {
      // Echo requests need no session, so they draw on the same reply budget as resets. The reply
      // sets only its type and copies nothing from the request.
      if (!pReceiver || !TakeDatagramReply(szSenderAddress, iSenderPort, static_cast<int>(eType)))
        return true;
      SBinaryPacketFields reply;
      reply.m_bptPacketType = SBinaryPacketFields::BPT_ECHO_REPLY;
      if (reply.CreatePacketFromItems())
        (void)SendFreePacket(pReceiver, szSenderAddress, iSenderPort, reply);
      return true;
    }
    // Claimed but ignored. If it fell to the default case, a stranger's echo reply would be
    // answered with a reset.
    case SBinaryPacketFields::BPT_ECHO_REPLY:
      return true;
    case SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE:
      break;
    default:
      return false;
  }

  // A compressed message packet (18) of a traditional packet session.
  const uint32_t dwFlags = pPacket->m_dwFlags;
  // The start packet carries the session's first message: once the session
  // is (re)made, the packet is that session's like any other.
  if (dwFlags & CMP_START) {
    (void)StartTraditionalPacketSession(pReceiver, pProvider, szSenderAddress, iSenderPort,
                                        pContext, [&](CMessagingConnnectionContext& session) {
                                          HandleSessionPacket(session, *pPacket, szSenderAddress,
                                                              iSenderPort);
                                        });
    return true;
  }
  if (!pContext) {
    // A reset is not answered with a reset, or two units that both lack the session could go on
    // sending them to each other.
    if (!(dwFlags & CMP_RESET))
      (void)ResetBackUDPSender(pReceiver, szSenderAddress, iSenderPort, static_cast<int>(eType),
                               pPacket->m_iPacketLength);
    return true;
  }
  HandleSessionPacket(*pContext, *pPacket, szSenderAddress, iSenderPort);
  (void)bReturnPacket;
  return true;
}

// ---- Outside channels ------------------------------------------------------------------------

bool CMessagingProtocolManagement::ProcessExternalBinaryMessage(
    CMessagingConnnectionContext* pContext, const void* pData, int iLength) {
  // The first byte selects the format: V for a binary packet, x for a compressed message and < for
  // XML. Null or empty data gives false without a log line, while a missing context, another first
  // byte or a failed handler is logged at the end.
  FUNC_STATE_ENTRY("MPM::PEBM");
  if (!pData || iLength <= 0) return false;
  const unsigned char byFirst = *static_cast<const unsigned char*>(pData);
  bool bResult = false;
  if (pContext) {
    // An outside channel holds no conversation when it calls, so the lock is taken here and covers
    // all three formats.
    CMutexProtection conversation(pContext->GetConversationMutex());
    if (byFirst == 'V') {
      SBinaryPacketFields* pPacket = AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_EXTERNAL_MESSAGE);
      // An exhausted pool simply makes the message fail. The recovery used for datagrams, which
      // disconnects clients, is not run from this path.
      if (pPacket) {
        if (pPacket->ReadItemsFromPacket(pData, iLength) == SBinaryPacketFields::BPR_OK) {
          bool bReturnPacket = true;
          ProcessContextPacket(pContext, pPacket, bReturnPacket);
          if (bReturnPacket) ReturnPacket(pPacket);
          // Success means that the bytes were a readable packet. What ProcessContextPacket did
          // with it does not change the result.
          bResult = true;
        } else {
          ReturnPacket(pPacket);
        }
      }
    } else if (byFirst == 'x') {
      bResult = pContext->HandleExternalCompressedMessage(pData, iLength);
    } else if (byFirst == '<') {
      bResult = pContext->HandleExternalXML(pData, iLength);
    }
  }
  if (bResult) return true;
  CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning,
                               L"Failed to handle external binary message",
                               [&](CXMLLogMessage& log) {
                                 log.AddParameter(L"First-Char", static_cast<int>(byFirst));
                               });
  return false;
}

bool CMessagingProtocolManagement::ProcessExternalBinaryMessage(IBinaryMessageWriter* pWriter,
                                                                const void* pData, int iLength) {
  FUNC_STATE_ENTRY("MPM::PEBMW");
  if (!pWriter || !m_pConnections || !pData || iLength <= 0) return false;
  // The writer identifies the channel: its context is found, or created with the first message.
  // The scope has to outlive the call below, which uses the context it was filled for.
  CStickyScope scope;
  CMessagingConnnectionContext* pContext = m_pConnections->FindOrAddExternalConnectionContext(
      this, GetLogger().Get(), pWriter, scope);
  return ProcessExternalBinaryMessage(pContext, pData, iLength);
}

// The network time client (see EarthTime.h).
#include "transport/EarthTime.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "core/FunctionState.h"
#include "core/Randomizer.h"
#include "core/TimeComponents.h"
#include "core/XmlLogMessage.h"
#include "transport/SntpMessage.h"

namespace {

// Asks an SNTP server for the time through each local network address and keeps the latest
// accepted answer as a pair of server and local midpoint times. A new address becomes an entry in
// the interface list, which resolves the server name, opens a receiver and sends a request.
// Replies come in at CEarthTime::ProcessPacket, which finds the entry by the receiver, lets it
// check the datagram, stores the sample and informs the logger and probes. Owner, list and entry
// each have their own mutex, and calls that may wait for another thread's delivery are made with
// none of them held.
std::string TextOrEmpty(const char* sz) { return sz ? sz : ""; }
std::wstring TextOrEmpty(const wchar_t* wsz) { return wsz ? wsz : L""; }

// Seconds of an NTP interval (a difference of two timestamps).
double NtpIntervalInSeconds(long long llNtpDifference) {
  // An NTP timestamp counts units of 1/2^32 second, so a difference of 2^31 gives 0.5.
  return static_cast<double>(llNtpDifference) / 4294967296.0;
}

}  // namespace

// ---- CETInterface -----------------------------------------------------------------------

CETInterface::CETInterface(CEarthTime* pOwner, INetworkConnectionsProvider* pProvider,
                           const wchar_t* wszInterfaceName, const char* szLocalAddress)
    : m_sLocalAddress(TextOrEmpty(szLocalAddress)),
      m_wsInterfaceName(TextOrEmpty(wszInterfaceName)),
      m_pProvider(pProvider),
      m_pOwner(pOwner),
      m_iLocalPort(0),
      m_bQuerySent(false),
      m_bReplyReceived(false),
      m_bTimeObtained(false),
      m_ullRequestTransmitTime(0),
      m_bAwaitingReply(false),
      m_bRetired(false) {}

CETInterface::~CETInterface() {
  // Retired and disconnected by the list before its last reference went;
  // whatever a late call opened goes with it.
  CETInterface::Disconnect();
}

// Provider, interface name and local address together identify an entry. They are set in the
// constructor and not changed afterwards, so they are read here without the interface's lock. Null
// text counts as empty, as it does in the constructor.
bool CETInterface::IsSame(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                          const char* szLocalAddress) const {
  return pProvider == m_pProvider && m_wsInterfaceName == TextOrEmpty(wszInterfaceName) &&
         m_sLocalAddress == TextOrEmpty(szLocalAddress);
}

// Starts a fresh query and drops the wait for an earlier one. The request goes out from here when
// the address is known at once; otherwise HandleAddressResolved sends it later.
void CETInterface::StartTimeQuery() {
  FUNC_STATE_ENTRY("ETI::STQ");
  // The owner's lock is never taken inside the interface's.
  const std::string sTimeServer = m_pOwner->GetTimeServer();
  CMutexProtection lock(m_mtxInterface);
  // A caller working from a list snapshot can get here after the entry was removed. Without this
  // test it would open a new resolver and receiver for an address that is gone.
  if (m_bRetired) return;
  m_sTimeServer = sTimeServer;
  // The resolver is kept for later queries and is tied to this entry's provider, address and
  // interface, so the lookup belongs to the same network as the time request.
  if (!m_pResolver) {
    CHostAddressResolution* pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
    m_pResolver = pResolver;
    pResolver->SetProvider(m_pProvider);
    pResolver->SetLocalAddress(m_sLocalAddress.c_str());
    pResolver->SetInterfaceName(m_wsInterfaceName.c_str());
    pResolver->SetServiceType(CHostAddressResolution::ServiceUdp);
  }
  m_timerRoundTrip.StartTimer();
  // The request of an earlier query is answered no more.
  m_bAwaitingReply = false;
  in_addr address;
  // False ends this call without a request. This object is passed along as the one to be told of
  // an address found later.
  if (!m_pResolver->Resolve(m_sTimeServer.c_str(), mu::SntpPort, &address, this)) return;
  char szAddress[INET_ADDRSTRLEN] = "";
  if (!inet_ntop(AF_INET, &address, szAddress, sizeof szAddress)) return;
  m_sServerAddress = szAddress;
  SendTimeQuery_Unprotected();
}

// The late half of StartTimeQuery. It takes the lock itself, since StartTimeQuery has long
// released it, and checks again for retirement because the entry may have been removed during the
// lookup.
void CETInterface::HandleAddressResolved(const char* szAddress, const in_addr* pAddress) {
  FUNC_STATE_ENTRY("ETI::HAR");
  FUNC_STATE_PARAM(szAddress);
  if (!szAddress || !*szAddress) return;
  CMutexProtection lock(m_mtxInterface);
  if (m_bRetired) return;
  m_sServerAddress = szAddress;
  SendTimeQuery_Unprotected();
}

// Needs m_mtxInterface held and m_sServerAddress set. Receiver and sender are created on first use
// and kept, so a repeated query uses the same ones until Disconnect drops them.
void CETInterface::SendTimeQuery_Unprotected() {
  m_mtxInterface.AssertHeld();
  FUNC_STATE_ENTRY("ETI::STQ2");
  // Cleared first, so that each early return below leaves the state saying that nothing was sent.
  m_bQuerySent = false;
  if (!m_pReceiver) {
    int iPort = 0;
    // The owner is passed as the receiver's parser, which is why replies arrive at
    // CEarthTime::ProcessPacket and have to be matched back to this entry.
    IPacketsReceiver* pReceiver =
        m_pProvider ? m_pProvider->AcceptPackets(m_wsInterfaceName.c_str(), m_sLocalAddress.c_str(),
                                                 &iPort, false, m_pOwner)
                    : nullptr;
    if (!pReceiver) return;
    m_pReceiver = pReceiver;
    m_iLocalPort = iPort;
  }
  if (!m_pSender) {
    IPacketsSender* pSender = m_pReceiver->CreatePacketsSender();
    if (!pSender) return;
    m_pSender = pSender;
  }
  // Set on each send, because a new lookup may have given a different server address.
  m_pSender->SetTarget(m_sServerAddress.c_str(), false, false, mu::SntpPort);

  // An unguessable transmit timestamp, which the reply must give back.
  uint64_t ullTransmit = 0;
  // Without random bytes no request is sent: a predictable value would let a reply be made up
  // without having seen the request.
  if (!CRandomizer::GetSecretBytes(&ullTransmit, sizeof ullTransmit)) return;
  unsigned char abRequest[mu::SntpMessageLength];
  mu::BuildSntpRequest(ullTransmit, abRequest);
  m_ullRequestTransmitTime = ullTransmit;
  // TakeReply takes half of the measured time as the way back, so the timer starts right before
  // the send and leaves out the work of opening the receiver and sender.
  m_timerRoundTrip.StartTimer();
  m_bQuerySent = m_pSender->Send(abRequest, sizeof abRequest, nullptr, nullptr) > 0;
  // Set after the send, yet a fast reply cannot miss it: TakeReply on another thread waits for the
  // lock held here.
  m_bAwaitingReply = m_bQuerySent;
}

// Closes the connections but does not retire the entry, so a later StartTimeQuery opens new ones.
// A second call finds the pointers empty and does nothing.
void CETInterface::Disconnect() {
  FUNC_STATE_ENTRY("ETI::Disc");
  CStickyPtr<IPacketsSender> pSender;
  CStickyPtr<IPacketsReceiver> pReceiver;
  CStickyPtr<CHostAddressResolution> pResolver;
  {
    CMutexProtection lock(m_mtxInterface);
    // Swapping moves the references into locals, so the members are empty as soon as the lock is
    // released and each object is disconnected by just one caller.
    pSender.Swap(m_pSender);
    pReceiver.Swap(m_pReceiver);
    pResolver.Swap(m_pResolver);
    m_bAwaitingReply = false;
  }
  // Without the lock: a receiver's and a resolver's Disconnect wait for a
  // delivery on another thread, which takes it.
  if (pSender) pSender->Disconnect();
  pSender.Reset();
  if (pReceiver) pReceiver->Disconnect();
  pReceiver.Reset();
  if (pResolver) pResolver->Disconnect();
}

// Must come before the final Disconnect. Once the flag is set, neither StartTimeQuery nor
// HandleAddressResolved can open anything new behind it.
void CETInterface::Retire() {
  CMutexProtection lock(m_mtxInterface);
  m_bRetired = true;
  m_bAwaitingReply = false;
}

// Returns true for at most one reply per request and fills rSample only then. Sender address and
// port are tested first, then the open request, then the message itself against the transmit
// timestamp that was sent.
bool CETInterface::TakeReply(const char* szRemoteAddress, int iRemotePort, const void* pData,
                             int iLength, SEarthTimeSample& rSample) {
  FUNC_STATE_ENTRY("ETI::TR");
  FUNC_STATE_PARAM(szRemoteAddress);
  FUNC_STATE_PARAM(iRemotePort);
  FUNC_STATE_PARAM(iLength);
  CMutexProtection lock(m_mtxInterface);
  if (!szRemoteAddress || m_sServerAddress.empty() || m_sServerAddress != szRemoteAddress ||
      iRemotePort != mu::SntpPort)
    return false;
  // Set before the content is checked, so it says that something came from the server, not that
  // the time was usable; m_bTimeObtained says that.
  m_bReplyReceived = true;
  mu::SSntpReply reply;
  if (!m_bAwaitingReply ||
      mu::ReadSntpReply(pData, iLength, m_ullRequestTransmitTime, reply) !=
          mu::ESntpReplyCheck::Taken)
    return false;
  // The first valid reply ends the query: a copy arriving later would pair
  // the server's time with a later local time.
  m_bAwaitingReply = false;
  m_timerRoundTrip.StopTimer();
  const unsigned long long ullRoundTrip = m_timerRoundTrip.GetTime();
  rSample.m_sServerAddress = m_sServerAddress;
  rSample.m_ullReceiveTime = reply.m_ullReceiveTime;
  rSample.m_ullTransmitTime = reply.m_ullTransmitTime;
  rSample.m_ullRoundTrip = ullRoundTrip;
  rSample.m_ullServerMidpointTime =
      CEarthTime::GetServerMidpointTime(reply.m_ullReceiveTime, reply.m_ullTransmitTime);
  // The local clock at the middle of the exchange, assuming equal travel time both ways: at
  // timestamp 1000 with a round trip of 40 it is 980.
  rSample.m_llLocalMidpointTimestamp = static_cast<long long>(mu::GetTimestamp()) -
                                       static_cast<long long>(ullRoundTrip / 2);
  m_bTimeObtained = true;
  return true;
}

std::string CETInterface::GetServerAddress() {
  return ReadLocked(&CETInterface::m_sServerAddress);
}

int CETInterface::GetLocalPort() { return ReadLocked(&CETInterface::m_iLocalPort); }

bool CETInterface::IsQuerySent() { return ReadLocked(&CETInterface::m_bQuerySent); }

bool CETInterface::IsReplyReceived() { return ReadLocked(&CETInterface::m_bReplyReceived); }

bool CETInterface::IsTimeObtained() { return ReadLocked(&CETInterface::m_bTimeObtained); }

// ---- CETInterfacesVector ----------------------------------------------------------------

CETInterfacesVector::~CETInterfacesVector() { RemoveAllInterfaces(); }

// Search and insertion share one lock, so two threads reporting the same address get the same
// entry. The new entry is not started here; that is left to the caller, outside the list's lock.
CStickyPtr<CETInterface> CETInterfacesVector::FindOrAddInterface(
    CEarthTime* pOwner, INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
    const char* szLocalAddress, bool* pbAdded) {
  CMutexProtection lock(m_mtxList);
  if (pbAdded) *pbAdded = false;
  for (const CStickyPtr<CETInterface>& p : m_vInterfaces)
    if (p->IsSame(pProvider, wszInterfaceName, szLocalAddress)) return p;
  CStickyPtr<CETInterface> pNew(new AutoDeleteThreadObjectImpl<CETInterface>(
      pOwner, pProvider, wszInterfaceName, szLocalAddress));
  m_vInterfaces.push_back(pNew);
  if (pbAdded) *pbAdded = true;
  return pNew;
}

// Finds the entry that a datagram belongs to by the name and listen address of its receiver. These
// must equal the texts the entry was created with, or the result is an empty pointer.
CStickyPtr<CETInterface> CETInterfacesVector::FindInterface(IPacketsReceiver* pReceiver,
                                                            INetworkConnectionsProvider* pProvider) {
  if (!pReceiver) return CStickyPtr<CETInterface>();
  // Read before the list's lock: the receiver takes its own.
  const std::wstring wsName = pReceiver->GetInterfaceName();
  const std::string sAddress = pReceiver->GetListenAddress();
  CMutexProtection lock(m_mtxList);
  for (const CStickyPtr<CETInterface>& p : m_vInterfaces)
    if (p->IsSame(pProvider, wsName.c_str(), sAddress.c_str())) return p;
  return CStickyPtr<CETInterface>();
}

bool CETInterfacesVector::FindAndRemoveInterface(INetworkConnectionsProvider* pProvider,
                                                 const wchar_t* wszInterfaceName,
                                                 const char* szLocalAddress) {
  CStickyPtr<CETInterface> pRemoved;
  {
    CMutexProtection lock(m_mtxList);
    for (auto it = m_vInterfaces.begin(); it != m_vInterfaces.end(); ++it) {
      if (!(*it)->IsSame(pProvider, wszInterfaceName, szLocalAddress)) continue;
      // The reference is moved out so that the entry outlives its erasure and can be shut down
      // below.
      pRemoved = std::move(*it);
      m_vInterfaces.erase(it);
      break;
    }
  }
  if (!pRemoved) return false;
  // Done without the list's lock: Disconnect may wait for a delivery on another thread, and that
  // delivery needs the same lock in FindInterface, so holding it could block both for good.
  pRemoved->Retire();
  pRemoved->Disconnect();
  return true;
}

// Works on a snapshot, so entries may be added or removed meanwhile. The copied references keep
// each entry alive, and one removed in between refuses to start.
void CETInterfacesVector::ResendTimeQueries() {
  for (const CStickyPtr<CETInterface>& p : GetSnapshot()) p->StartTimeQuery();
}

// The entries stay in the list and are not retired, so ResendTimeQueries can bring them back into
// use.
void CETInterfacesVector::Disconnect() {
  for (const CStickyPtr<CETInterface>& p : GetSnapshot()) p->Disconnect();
}

// Empties the list under the lock and shuts the entries down afterwards, for the same reason as in
// FindAndRemoveInterface.
void CETInterfacesVector::RemoveAllInterfaces() {
  std::vector<CStickyPtr<CETInterface>> vRemoved;
  {
    CMutexProtection lock(m_mtxList);
    vRemoved.swap(m_vInterfaces);
  }
  for (const CStickyPtr<CETInterface>& p : vRemoved) {
    p->Retire();
    p->Disconnect();
  }
}

std::vector<CStickyPtr<CETInterface>> CETInterfacesVector::GetSnapshot() {
  CMutexProtection lock(m_mtxList);
  return m_vInterfaces;
}

// ---- CEarthTime -------------------------------------------------------------------------

CEarthTime::CEarthTime()
    : m_pLogger(nullptr),
      m_pTimestampSyncProbe(nullptr),
      m_pGlobalTimeProbe(nullptr),
      m_ullServerMidpointTime(0),
      m_llLocalMidpointTimestamp(0),
      m_sTimeServer(kDefaultTimeServer),
      m_bTimeObtained(false) {}

CEarthTime::~CEarthTime() {
  // Every receiver stops handing datagrams to this parser before it goes.
  m_vInterfaces.RemoveAllInterfaces();
}

void CEarthTime::SetXMLLogger(IXMLLogger* pLogger) {
  CMutexProtection lock(m_mtxEarthTime);
  m_pLogger = pLogger;
}

void CEarthTime::SetTimestampSyncProbe(ITimestampSyncProbe* pProbe) {
  CMutexProtection lock(m_mtxEarthTime);
  m_pTimestampSyncProbe = pProbe;
}

void CEarthTime::SetGlobalTimeProbe(IGlobalTimeProbe* pProbe) {
  CMutexProtection lock(m_mtxEarthTime);
  m_pGlobalTimeProbe = pProbe;
}

// Null or empty text brings back the default server. Entries copy the name when they start a
// query, so a change does not affect a request already under way.
void CEarthTime::SetTimeServer(const char* szName) {
  CMutexProtection lock(m_mtxEarthTime);
  m_sTimeServer = szName && *szName ? szName : kDefaultTimeServer;
}

std::string CEarthTime::GetTimeServer() {
  CMutexProtection lock(m_mtxEarthTime);
  return m_sTimeServer;
}

void CEarthTime::HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider,
                                         const wchar_t* wszInterfaceName,
                                         ENetworkInterfaceType eType, int iPriority,
                                         const char* szAddress) {
  FUNC_STATE_ENTRY("ET::HNNA");
  FUNC_STATE_PARAM(wszInterfaceName);
  FUNC_STATE_PARAM(szAddress);
  CStickyPtr<CETInterface> pInterface =
      m_vInterfaces.FindOrAddInterface(this, pProvider, wszInterfaceName, szAddress, nullptr);
  // Once a time is known, a new address is only registered; its first query then waits for
  // ResendTimeQueries. The check releases the owner's lock before the call, which takes it again
  // to read the server name.
  if (!IsTimeObtained()) pInterface->StartTimeQuery();
}

void CEarthTime::HandleNetworkAddressLoss(INetworkConnectionsProvider* pProvider,
                                          const wchar_t* wszInterfaceName,
                                          ENetworkInterfaceType eType, int iPriority,
                                          const char* szAddress) {
  FUNC_STATE_ENTRY("ET::HNAL");
  FUNC_STATE_PARAM(wszInterfaceName);
  FUNC_STATE_PARAM(szAddress);
  m_vInterfaces.FindAndRemoveInterface(pProvider, wszInterfaceName, szAddress);
}

void CEarthTime::Disconnect() { m_vInterfaces.Disconnect(); }

void CEarthTime::ResendTimeQueries() { m_vInterfaces.ResendTimeQueries(); }

// Runs for each datagram from the entries' receivers. The packet is handed back exactly once,
// whether or not the reply was accepted, and pData must not be used after that.
void CEarthTime::ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                               const char* szRemoteAddress, int iRemotePort, const void* pData,
                               int iLength, IReturnablePacket* pPacket) {
  FUNC_STATE_ENTRY("ET::PP");
  FUNC_STATE_PARAM(szRemoteAddress);
  FUNC_STATE_PARAM(iRemotePort);
  FUNC_STATE_PARAM(iLength);
  CStickyPtr<CETInterface> pInterface = m_vInterfaces.FindInterface(pReceiver, pProvider);
  SEarthTimeSample sample;
  const bool bTaken =
      pInterface && pInterface->TakeReply(szRemoteAddress, iRemotePort, pData, iLength, sample);
  // Nothing below reads the datagram.
  if (pPacket) pPacket->ReturnPacket();

  IXMLLogger* pLogger;
  ITimestampSyncProbe* pSyncProbe;
  IGlobalTimeProbe* pGlobalProbe;
  {
    // The pointers are copied under the lock and called after it is released, so a probe may call
    // back, for instance into GetTimeSync, without blocking itself. Both halves of the time pair
    // change in the same step.
    CMutexProtection lock(m_mtxEarthTime);
    pLogger = m_pLogger;
    pSyncProbe = m_pTimestampSyncProbe;
    pGlobalProbe = m_pGlobalTimeProbe;
    if (bTaken) {
      m_ullServerMidpointTime = sample.m_ullServerMidpointTime;
      m_llLocalMidpointTimestamp = sample.m_llLocalMidpointTimestamp;
      m_bTimeObtained = true;
    }
  }
  if (!pInterface) {
    CXMLLogMessage::SendSevereText(pLogger, IBaseLogger::Warning, L"Cannot find ET interface");
    return;
  }
  if (!bTaken) return;
  LogReply(pLogger, sample);
  // This probe gets whole Unix seconds from the server's transmit time, while the sync probe below
  // gets the finer pair of midpoints.
  if (pGlobalProbe) pGlobalProbe->HandleGlobalTime(GetUnixTimeFromNTPTime(sample.m_ullTransmitTime));
  if (pSyncProbe)
    pSyncProbe->HandleTimestampSync(sample.m_ullServerMidpointTime,
                                    sample.m_llLocalMidpointTimestamp);
}

void CEarthTime::LogReply(IXMLLogger* pLogger, const SEarthTimeSample& rSample) {
  CXMLLogMessage::SendIfWanted(pLogger, IBaseLogger::Warning, L"Earth time",
                               [&](CXMLLogMessage& message) {
    mu::STimeComponents tc;
    mu::GetTimeComponents(GetUnixTimeFromNTPTime(rSample.m_ullTransmitTime), tc);
    std::string sGlobalTime;
    mu::GetTimeComponentsAsString(tc, sGlobalTime);
    message.AddParameter(L"Server-Address", rSample.m_sServerAddress);
    message.AddParameter(L"Global-Time", sGlobalTime);
    message.AddParameter(L"Transaction-Time", static_cast<double>(rSample.m_ullRoundTrip) / 1e6);
    // The unsigned difference is turned into a signed one, so a transmit time slightly before the
    // receive time shows as a small negative number and not as a huge one.
    message.AddParameter(L"Server-rcv2snd-Time",
                         NtpIntervalInSeconds(static_cast<long long>(
                             rSample.m_ullTransmitTime - rSample.m_ullReceiveTime)));
  });
}

bool CEarthTime::IsTimeObtained() {
  CMutexProtection lock(m_mtxEarthTime);
  return m_bTimeObtained;
}

// Copies both values under one lock, so they come from the same reply. Before the first accepted
// reply it returns false and leaves the arguments untouched.
bool CEarthTime::GetTimeSync(uint64_t& ullServerMidpointTime, long long& llLocalMidpointTimestamp) {
  CMutexProtection lock(m_mtxEarthTime);
  if (!m_bTimeObtained) return false;
  ullServerMidpointTime = m_ullServerMidpointTime;
  llLocalMidpointTimestamp = m_llLocalMidpointTimestamp;
  return true;
}

uint64_t CEarthTime::GetServerMidpointTime(uint64_t ullReceiveTime, uint64_t ullTransmitTime) {
  // Unsigned: the sum wraps modulo 2^64 by definition.
  return (ullReceiveTime + ullTransmitTime) >> 1;
}

// The fraction is cut off toward zero: 2^31 units, half a second, give 500000, and a negative
// difference keeps its sign.
long long CEarthTime::GetNTPTimeDiffInMicroseconds(long long llNtpDifference) {
  // |difference| * 10^6 / 2^32 stays far inside the range of long long.
  return static_cast<long long>(static_cast<double>(llNtpDifference) * 1000000.0 / 4294967296.0);
}

uint32_t CEarthTime::GetUnixTimeFromNTPTime(uint64_t ullNtpTime) {
  // The upper half holds the whole seconds; the fraction in the lower half is dropped, not
  // rounded.
  const uint32_t uNtpSeconds = static_cast<uint32_t>(ullNtpTime >> 32);
  // Unsigned 32-bit: also right once the NTP seconds wrap in 2036.
  return uNtpSeconds - kNtpToUnixSeconds;
}

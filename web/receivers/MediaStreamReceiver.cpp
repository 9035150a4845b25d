// The receiver's life cycle, its address and the entry of its datagrams.
#include "web/receivers/MediaStreamReceiver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "web/receivers/ReceiverText.h"

// ---- Address ----------------------------------------------------------------------------------

namespace msr {

bool SplitStreamAddress(const std::string& sAddress, SStreamAddress& out) {
  const size_t uScheme = sAddress.find("://");
  if (uScheme == std::string::npos) return false;
  std::string sScheme = sAddress.substr(0, uScheme);
  std::transform(sScheme.begin(), sScheme.end(), sScheme.begin(),
                 [](unsigned char c) { return static_cast<char>(toupper(c)); });
  const std::wstring wsScheme(sScheme.begin(), sScheme.end());
  out.m_eFormat = CF_UNKNOWN;
  bool bFound = false;
  for (const SXMLEnumText& row : g_ConFormatEnums) {
    if (row.wszText && wsScheme == row.wszText) {
      out.m_eFormat = static_cast<EConnectionFormat>(row.iValue);
      bFound = true;
      break;
    }
  }
  if (!bFound) return false;
  size_t uHost = uScheme + 3;
  while (uHost < sAddress.size() && (sAddress[uHost] == ':' || sAddress[uHost] == '/')) ++uHost;
  if (uHost >= sAddress.size()) return false;
  size_t uDelimiter = sAddress.find_first_of("@:/", uHost);
  // A ":" here may end a user name or a host. It ends a user name when an "@" follows before the
  // next "/": in "bob:pw@cam/x" it does, while in "cam:554/a@b" the "/" comes first, so 554 is a
  // port.
  if (uDelimiter != std::string::npos && sAddress[uDelimiter] == ':') {
    const size_t uNext = sAddress.find_first_of("@/", uDelimiter + 1);
    if (uNext != std::string::npos && sAddress[uNext] == '@') {
      out.m_bHasUserName = out.m_bHasPassword = true;
      out.m_sUserName = sAddress.substr(uHost, uDelimiter - uHost);
      out.m_sPassword = sAddress.substr(uDelimiter + 1, uNext - uDelimiter - 1);
      uHost = uNext + 1;
      uDelimiter = sAddress.find_first_of(":/", uHost);
    }
  } else if (uDelimiter != std::string::npos && sAddress[uDelimiter] == '@') {
    out.m_bHasUserName = true;
    out.m_sUserName = sAddress.substr(uHost, uDelimiter - uHost);
    uHost = uDelimiter + 1;
    uDelimiter = sAddress.find_first_of(":/", uHost);
  }
  // Without a delimiter the host runs to the end of the address, and path and port stay unset.
  out.m_sHost = sAddress.substr(uHost, uDelimiter == std::string::npos ? std::string::npos
                                                                         : uDelimiter - uHost);
  out.m_sPath.clear();
  if (uDelimiter != std::string::npos) {
    size_t uPath = uDelimiter;
    if (sAddress[uDelimiter] == ':') {
      uPath = sAddress.find('/', uDelimiter + 1);
      // The port is the text between ":" and the path, or the rest when no path follows, as in
      // "cam:8554". With no ":" m_iPort is not written and its 0 lets StartKindThread put in the
      // default.
      out.m_iPort = TextToInt(sAddress.substr(
          uDelimiter + 1, uPath == std::string::npos ? std::string::npos : uPath - uDelimiter - 1));
    }
    if (uPath != std::string::npos) out.m_sPath = sAddress.substr(uPath);
  }
  // The user part never leaves the unit in a request line or a log: all of
  // it goes, up to the last "@" before the path (a doubled login too).
  out.m_sPublicAddress = WithoutUserPart(sAddress);
  return true;
}

std::string WithoutUserPart(const std::string& sURL) {
  const size_t uScheme = sURL.find("://");
  if (uScheme == std::string::npos) return sURL;
  const size_t uHost = uScheme + 3;
  const size_t uEnd = sURL.find('/', uHost);
  const size_t uAt = sURL.rfind('@', uEnd == std::string::npos ? std::string::npos : uEnd);
  if (uAt == std::string::npos || uAt < uHost) return sURL;
  return sURL.substr(0, uHost) + sURL.substr(uAt + 1);
}

// An unlisted name yields MEDIA_CODEC_UNDEFINED, the value under which ProcessRTPPacket tries a
// payload as a transport stream. Whole names are compared, so "pcma" can't match the "PCM" row.
EMediaCodec GetRTPCodecFromName(const std::string& sName) {
  static const struct {
    const char* szName;
    EMediaCodec eCodec;
  } kCodecs[] = {{"H264", MEDIA_CODEC_H264},
                 {"mpeg4-generic", MEDIA_CODEC_AAC},
                 {"PCM", MEDIA_CODEC_PCM},
                 {"PCMA", MEDIA_CODEC_PCMA},
                 {"PCMU", MEDIA_CODEC_PCMU}};
  for (const auto& row : kCodecs)
    if (strcasecmp(sName.c_str(), row.szName) == 0) return row.eCodec;
  return MEDIA_CODEC_UNDEFINED;
}

// "12345678;timeout=60" gives "12345678"; a value without a delimiter is returned whole.
std::string SessionFromHeader(const std::string& sValue) {
  return sValue.substr(0, sValue.find_first_of(";, \t"));
}

std::string SourceFromTransport(const std::string& sValue) {
  size_t uAt = 0;
  while ((uAt = sValue.find("source=", uAt)) != std::string::npos) {
    // Accepted just at the start of the value or right after ";", so a longer parameter name
    // ending in "source=" is passed over. The 7 is the length of "source=".
    if (uAt == 0 || sValue[uAt - 1] == ';') {
      const size_t uStart = uAt + 7;
      // With no delimiter left, npos minus uStart is still past the end of the text, and substr
      // stops at the end.
      return sValue.substr(uStart, sValue.find_first_of(";, \t", uStart) - uStart);
    }
    uAt += 7;
  }
  return std::string();
}

// May block while the name is looked up. The addresses come back as dotted text, the same kind of
// text the sender check compares.
std::vector<std::string> ResolveHostAddresses(const std::string& sHost) {
  std::vector<std::string> vOut;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* pList = nullptr;
  if (getaddrinfo(sHost.c_str(), nullptr, &hints, &pList) != 0) return vOut;
  for (addrinfo* p = pList; p; p = p->ai_next) {
    char szText[INET_ADDRSTRLEN] = {0};
    const sockaddr_in* pAddress = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    if (inet_ntop(AF_INET, &pAddress->sin_addr, szText, sizeof szText)) vOut.push_back(szText);
  }
  freeaddrinfo(pList);
  return vOut;
}

// A CR or LF in a value would end the request line early and start another. The unsigned char
// matters: bytes from 0x80 up would be negative as signed char and fail the test below 0x20.
bool IsUsableChallenge(const std::string& sValue) {
  for (unsigned char c : sValue)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace msr

// Clears first, so methods from an earlier reply don't linger. Tokens are matched whole and
// case-sensitively: "DESCRIBE, PLAY" is cut at 8, resumes at 10 and sets two flags. Other methods
// are ignored.
void SRTSPOptions::ParseOptionsPublicResult(const std::string& sValue) {
  Clear();
  size_t i = 0;
  while (i < sValue.size()) {
    i = sValue.find_first_not_of(", \t", i);
    if (i == std::string::npos) break;
    const size_t uEnd = sValue.find_first_of(", \t", i);
    const std::string sToken = sValue.substr(i, uEnd == std::string::npos ? std::string::npos : uEnd - i);
    if (sToken == "DESCRIBE") m_bDescribe = true;
    if (sToken == "SETUP") m_bSetup = true;
    if (sToken == "TEARDOWN") m_bTeardown = true;
    if (sToken == "PLAY") m_bPlay = true;
    if (sToken == "GET_PARAMETER") m_bGetParameter = true;
    if (uEnd == std::string::npos) break;
    i = uEnd;
  }
}

// ---- Life cycle -------------------------------------------------------------------------------

CMediaStreamReceiver::CMediaStreamReceiver(const SMediaStreamReceiverParams& params)
    : m_sStreamAddress(params.m_sAddress),
      m_sUserName(params.m_sUserName),
      m_sPassword(params.m_sPassword),
      m_uWantedMedia(params.m_uRequestedComponents),
      m_pSink(params.m_pDataHandler),
      m_pProvider(params.m_pProvider),
      m_pLogger(params.m_pLogger),
      m_iIndex(params.m_iIndex) {}

// Terminate only signals; the join makes sure the thread has left before the members it uses are
// destroyed. A receiver whose thread was never started has nothing to join.
CMediaStreamReceiver::~CMediaStreamReceiver() {
  Terminate();
  if (m_Thread.joinable()) m_Thread.join();
}

// Each bit stands for one party wanting the stream. From 0, Start(1) begins streaming and Start(2)
// just makes the flags 3; Stop(1) leaves 2 and streaming goes on until Stop(2) reaches 0. After
// Terminate the bits are still recorded but nothing starts.
void CMediaStreamReceiver::Start(unsigned int uBits) {
  FUNC_STATE_ENTRY("MSR::Start");
  const unsigned int uFlags = m_uiStreamFlags.fetch_or(uBits) | uBits;
  if (m_bStreaming.load() || uFlags == 0 || m_bTerminating.load()) return;
  // The flag comes before the events so that a woken thread finds it set. The stop event is
  // manual-reset and must be cleared before the start signal, or WaitForStop would return at once.
  m_bStreaming.store(true);
  m_evStop.Reset();
  m_evStart.Signal();
  // Splitting rewrites m_Address, so it is done just while no thread is reading it. Later starts
  // wake the existing thread through m_evStart.
  if (!m_bThreadStarted.load()) (void)SplitStreamAddressToComponents();
}

void CMediaStreamReceiver::Stop(unsigned int uBits) {
  FUNC_STATE_ENTRY("MSR::Stop");
  // fetch_and returns the old flags, so the mask is applied again to get the new ones.
  const unsigned int uFlags = m_uiStreamFlags.fetch_and(~uBits) & ~uBits;
  if (m_bStreaming.load() && uFlags == 0) {
    // Cleared before the stop event is signalled, so whoever wakes sees the stream as unwanted.
    // The thread is not joined here and stays available for the next Start.
    m_bStreaming.store(false);
    m_evStart.Reset();
    m_evStop.Signal();
  }
}

// Both events are signalled because the thread may be waiting on either one. It returns without
// waiting for the thread; the destructor does that.
void CMediaStreamReceiver::Terminate() {
  m_bTerminating.store(true);
  m_bStreaming.store(false);
  m_evStart.Signal();
  m_evStop.Signal();
}

void CMediaStreamReceiver::NotifyAvailability(bool bAvailable) {
  FUNC_STATE_ENTRY("MSR::NotAv");
  if (m_pSink) m_pSink->HandleMediaAvailability(m_iIndex, bAvailable);
}

bool CMediaStreamReceiver::WaitForStop(unsigned long ulMilliseconds) {
  // The second test covers a stop whose flag is already cleared but whose event is not yet
  // signalled. False means the time ran out with streaming still wanted.
  return m_evStop.Wait(ulMilliseconds) || !IsStreamingWanted();
}

void CMediaStreamReceiver::StartKindThread(const char* szName, void (CMediaStreamReceiver::*pfnMain)(),
                                           int iDefaultPort) {
  // Settled before the thread is created, since the thread reads m_Address without a lock. A port
  // given in the address wins over the default.
  if (m_Address.m_iPort == 0) m_Address.m_iPort = iDefaultPort;
  if (!m_Thread.joinable()) {
    m_Thread = std::thread([this, szName, pfnMain] {
      // The kernel keeps 15 characters of a name (a longer one is refused).
      pthread_setname_np(pthread_self(), std::string(szName).substr(0, 15).c_str());
      (this->*pfnMain)();
    });
  }
  m_bThreadStarted.store(true);
}

bool CMediaStreamReceiver::SplitStreamAddressToComponents() {
  FUNC_STATE_ENTRY("MSR::SSATC");
  SStreamAddress address;
  // Splits into a local, so a bad address leaves m_Address and the login as they were and the next
  // Start tries again.
  if (!msr::SplitStreamAddress(m_sStreamAddress, address)) return false;
  // A user name and password inside the address replace the configured ones.
  if (address.m_bHasUserName) m_sUserName = address.m_sUserName;
  if (address.m_bHasPassword) m_sPassword = address.m_sPassword;
  m_Address = address;
  switch (address.m_eFormat) {
    case CF_RTSP:
      StartKindThread("RTSP Receiver", &CMediaStreamReceiver::RTSPThreadMain, 554);
      return true;
    case CF_HTTP:
      StartKindThread("HLS Receiver", &CMediaStreamReceiver::HLSThreadMain, 80);
      return true;
    case CF_GPHERO4:
      // The camera's ports are fixed.
      StartKindThread("GPHero4 Receiver", &CMediaStreamReceiver::GPHero4ThreadMain, 0);
      return true;
    // Changing the format also steers the datagrams, because ProcessPacket picks its handler by
    // m_Address.m_eFormat.
    case CF_ZOVUR:
      // An RTSP source from here on, always on 554: the address reads as
      // an RTSP one ("zovur" and "rtsp" differ by one letter).
      m_Address.m_eFormat = CF_RTSP;
      m_Address.m_sPublicAddress = "rtsp" + m_Address.m_sPublicAddress.substr(5);
      m_Address.m_iPort = 554;
      m_pfnEnableHook = &CMediaStreamReceiver::EnableZovurRTSPStream;
      StartKindThread("RTSP Receiver for Zovur", &CMediaStreamReceiver::RTSPThreadMain, 554);
      return true;
    // True here says that the address could be split, not that a thread runs: m_bThreadStarted
    // stays false, and the next Start that begins streaming comes back here.
    default:
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Media stream format not supported: %s (%d)",
                      m_Address.m_sPath.c_str(), static_cast<int>(address.m_eFormat));
      return true;
  }
}

// ---- Datagrams --------------------------------------------------------------------------------

void CMediaStreamReceiver::ProcessPacket(IPacketsReceiver* pReceiver,
                                         INetworkConnectionsProvider* pProvider,
                                         const char* szRemoteAddress, int iRemotePort,
                                         const void* pData, int iLength,
                                         IReturnablePacket* pPacket) {
  FUNC_STATE_ENTRY("MSR::PP");
  // Datagrams arrive on another thread and can still come in after Stop has cleared the flag.
  if (!m_bStreaming.load()) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Received datagram packet when not streaming.");
  } else if (m_Address.m_eFormat == CF_RTSP) {
    ProcessRTPPacket(pReceiver, szRemoteAddress, static_cast<const unsigned char*>(pData), iLength);
  } else if (m_Address.m_eFormat == CF_GPHERO4) {
    ProcessMPEGTSOverRTPPacket(szRemoteAddress, static_cast<const unsigned char*>(pData), iLength);
  } else {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning,
                    "Invalid media stream connection format when processing datagram.");
  }
  // Reached on every path, dropped datagrams included, and after the handlers have finished with
  // pData.
  if (pPacket) pPacket->ReturnPacket();
}

void CMediaStreamReceiver::ProcessRTPPacket(IPacketsReceiver* pListener, const char* szRemoteAddress,
                                            const unsigned char* pData, int iLength) {
  FUNC_STATE_ENTRY("MSR::PRTPP");
  if (!pData || !pListener) return;
  uint16_t uSequence = 0;
  // Takes pData and iLength by address, so everything below works on the values it leaves there.
  if (!msr::ReadRTPHeader(m_pLogger, &pData, &iLength, &uSequence)) return;
  const int iPort = pListener->GetPortNumber();
  // The medium is told by the local port the datagram came in on, not by its payload type. The
  // ports are atomic, so a datagram for neither is turned away without taking the lock.
  const bool bVideo = iPort == m_iVideoRTPPort.load();
  const bool bAudio = !bVideo && iPort == m_iAudioRTPPort.load();
  if (!bVideo && !bAudio) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Invalid RTP received port: %d (video=%d; audio=%d)",
                    iPort, m_iVideoRTPPort.load(), m_iAudioRTPPort.load());
    return;
  }
  CMutexProtection lock(m_mtxMedia);
  if (!IsAllowedSender_Unprotected(szRemoteAddress, "RTP")) return;
  if (bVideo) {
    // Counts each video packet from an allowed sender, even one the codec branches below then
    // reject.
    m_iVideoPacketsCount.fetch_add(1);
    CFunctionSwitch fsVideo("MSR::PVidRTPP");
    // H.264 needs both the codec and its depacketizer; without the latter the packet ends in the
    // last warning. With no known codec the length decides: 1316 bytes are seven 188-byte
    // transport packets and go to the parser.
    if (m_eVideoCodec == MEDIA_CODEC_H264 && m_pH264)
      m_pH264->ProcessInputPacket(pData, iLength, uSequence);
    else if (m_eVideoCodec == MEDIA_CODEC_UNDEFINED && IsTransportStreamPayload(iLength))
      ParseMPEGTS(pData, iLength, false, m_pMPEGTS);
    else if (m_eVideoCodec == MEDIA_CODEC_UNDEFINED)
      LogTextMessageF(m_pLogger, IBaseLogger::Warning,
                      "Packet size %d received as RTP for undefined video codec.", iLength);
    else
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Invalid codec for RTP video packet: %d",
                      static_cast<int>(m_eVideoCodec));
    return;
  }
  m_iAudioPacketsCount.fetch_add(1);
  CFunctionSwitch fsAudio("MSR::PAudRTPP");
  switch (m_eAudioCodec) {
    case MEDIA_CODEC_AAC:
      if (m_pAAC) m_pAAC->ProcessInputPacket(pData, iLength);
      break;
    // These need no depacketizer: the payload goes to the sink as it came, tagged with its codec.
    // The length test also keeps a negative value from turning into a huge unsigned one.
    case MEDIA_CODEC_PCM:
    case MEDIA_CODEC_PCMU:
    case MEDIA_CODEC_PCMA:
      if (m_pSink && iLength > 0)
        m_pSink->HandleMediaData(m_iIndex, m_eAudioCodec, pData, static_cast<unsigned int>(iLength));
      break;
    // Uses the same m_pMPEGTS slot as the video branch, so both ports feed one parser.
    case MEDIA_CODEC_UNDEFINED:
      if (IsTransportStreamPayload(iLength))
        ParseMPEGTS(pData, iLength, false, m_pMPEGTS);
      else
        LogTextMessageF(m_pLogger, IBaseLogger::Warning,
                        "Packet size %d received as RTP for undefined audio codec.", iLength);
      break;
    default:
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Invalid codec for RTP audio packet: %d",
                      static_cast<int>(m_eAudioCodec));
      break;
  }
}

// Compares addresses as exact text. A null address counts as empty text, and an empty list refuses
// every sender.
bool CMediaStreamReceiver::IsAllowedSender_Unprotected(const char* szRemoteAddress, const char* szWhat) {
  // Anyone can aim datagrams at the listeners: only the server's count.
  const std::string sSender = szRemoteAddress ? szRemoteAddress : "";
  if (std::find(m_vAllowedSenders.begin(), m_vAllowedSenders.end(), sSender) != m_vAllowedSenders.end())
    return true;
  // fetch_add returns the count before the increment, so just the first drop is logged while all
  // are counted.
  if (m_iDroppedSenders.fetch_add(1) == 0)
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "%s from %s, not the stream's server, dropped.", szWhat,
                    sSender.c_str());
  return false;
}

void CMediaStreamReceiver::ProcessMPEGTSOverRTPPacket(const char* szRemoteAddress, const unsigned char* pData,
                                                      int iLength) {
  FUNC_STATE_ENTRY("MSR::PMPEGTSORTPP");
  // 13 is the 12-byte header plus at least one byte, so the length handed to the parser below is 1
  // or more.
  if (!pData || iLength < 13) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "MPEG-TS invalid media stream datagram length: %d", iLength);
    return;
  }
  CMutexProtection lock(m_mtxMedia);
  if (!IsAllowedSender_Unprotected(szRemoteAddress, "MPEG-TS")) return;
  const int iCount = m_iTransportDatagrams.fetch_add(1) + 1;
  // Logs datagrams 1 to 9 and then each 256th (256, 512 and so on), to keep a running stream from
  // flooding the log.
  if (iCount < 10 || iCount % 256 == 0)
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "MPEG-TS Packet #%d", iCount);
  // The 12 bytes in front are taken as an RTP header without looking in.
  ParseMPEGTS(pData + 12, iLength - 12, false, m_pMPEGTS);
}

// The slot is passed by reference, so a parser made here stays with the caller and goes on with
// the next piece of the stream. A negative length becomes 0 before the cast to size_t, which would
// otherwise make it enormous.
void CMediaStreamReceiver::ParseMPEGTS(const unsigned char* pData, int iLength, bool bClear,
                                       std::unique_ptr<CMPEGTS_Parser>& pSlot) {
  FUNC_STATE_ENTRY("MSR::PaMPEGTS");
  if (!pSlot)
    pSlot = std::make_unique<CMPEGTS_Parser>(m_pLogger, m_pSink, m_iIndex);
  (void)pSlot->ParseData(pData, iLength > 0 ? static_cast<size_t>(iLength) : 0, bClear,
                         &m_bStreaming);
}

// Replaces the whole list, so addresses added earlier are gone unless they are passed in again.
// Until this or AddAllowedSender has run, the list is empty and no datagram gets through.
void CMediaStreamReceiver::SetAllowedSenders(const std::vector<std::string>& vAddresses) {
  CMutexProtection lock(m_mtxMedia);
  m_vAllowedSenders = vAddresses;
}

// Extends the list and leaves it unchanged when the address is already there. It takes m_mtxMedia
// itself, so the caller must not hold it.
void CMediaStreamReceiver::AddAllowedSender(const std::string& sAddress) {
  CMutexProtection lock(m_mtxMedia);
  if (std::find(m_vAllowedSenders.begin(), m_vAllowedSenders.end(), sAddress) ==
      m_vAllowedSenders.end())
    m_vAllowedSenders.push_back(sAddress);
}

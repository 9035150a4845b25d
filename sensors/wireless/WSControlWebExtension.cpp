// The dongle's driver and "DIVU" web interface (see WSControlWebExtension.h).
#include "sensors/wireless/WSControlWebExtension.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextConversion.h"
#include "core/WebHelpers.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/HubBase.h"

namespace wsensor {

// The row number is the link to the handlers: Get looks a path up here and calls the entry of
// apfnGet with the same index, so the order here and in SWSPageHandlers must change together.
const char* const kWSGetPagePaths[kWSGetPagesCount] = {
    "/",           "/main_devices", "/reset",         "/edit_general_device", "/edit_ports",
    "/edit_accelerometer", "/uart_exchange", "/reset_device", "/uart_input", "/set_device_defaults",
    "/uart_out",   "/uart_in",      "/disconnect_wire", "/edit_uart_params", "/edit_signal_params",
    "/measure_signal", "/measure_signal_chg_tgt"};
// Indexes apfnPost in the same way. "/uart_out" stands in both tables without conflict, because
// Get and Post each search only their own.
const char* const kWSPostPagePaths[kWSPostPagesCount] = {"/set_general_device", "/set_acc_params",
                                                         "/set_port_params",    "/uart_out",
                                                         "/set_uart_params",    "/set_signal_params"};

int WriteHTMLTextErrorRefresh_WSCL(IWebServerExtContext* pContext, const char* szMessage, int iSeconds) {
  static const char kFormat[] =
      "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Error</title>"
      "<meta http-equiv='refresh' content='%d'/></head><body><p style='text-align:center;color:red;'>"
      "<h1>Error: %s</h1></p></body></html>";
  if (!szMessage) szMessage = "";
  // The spare 20 bytes hold the digits of iSeconds. The result is clamped below because the
  // formatter's return value may be negative or exceed the buffer, and one byte is left out for
  // the terminator.
  std::string sPage(sizeof(kFormat) + strlen(szMessage) + 20, '\0');
  const int iLength = mu::SNPrintF(&sPage[0], static_cast<int>(sPage.size()), kFormat, iSeconds, szMessage);
  sPage.resize(static_cast<size_t>(std::min<int>(std::max(iLength, 0), static_cast<int>(sPage.size()) - 1)));
  return mu::WriteHttpContent("text/html", true, sPage.data(), static_cast<int>(sPage.size()), pContext);
}

namespace {

// Pauses on the stop event instead of sleeping, so that RequestStop cuts a pause short. The
// monotonic clock keeps the elapsed times of ReceiveFromWire free of jumps when the system time is
// set.
class CEventWireClock final : public IWireClock {
 public:
  bool Wait(CWinEvent& evStop, long long llMilliseconds) override {
    return evStop.Wait(static_cast<unsigned long>(llMilliseconds));
  }
  long long NowMilliseconds() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

// Relaxed order is enough because no counter guards other data. ResourcesReport reads them one
// after another, so a report made during traffic can mix values of slightly different moments.
void Bump(std::atomic<int32_t>& counter, int32_t iBy = 1) { counter.fetch_add(iBy, std::memory_order_relaxed); }
int32_t Read(const std::atomic<int32_t>& counter) { return counter.load(std::memory_order_relaxed); }
void Zero(std::atomic<int32_t>& counter) { counter.store(0, std::memory_order_relaxed); }

std::string Hex(const uint8_t* p, int n) {
  std::string s;
  if (n > 0) mu::BufferToHex(p, n, mu::eLetterCaseUpper, s);
  return s;
}

}  // namespace

CWSControlWebExtension::CWSControlWebExtension()
    : m_pDevicesMap(std::make_shared<CWSDevicesMap>()), m_pClock(std::make_shared<CEventWireClock>()) {
  m_pDevicesMap->SetWiredSender(this);
}

CWSControlWebExtension::~CWSControlWebExtension() { Close(); }

// Hands out a reference of its own, so that SetLogger or Close can drop the member while the
// caller is still logging.
CStickyPtr<IXMLLogger> CWSControlWebExtension::Logger() {
  CMutexProtection lock(m_mtxRefs);
  return m_pLogger;
}

IHubBase* CWSControlWebExtension::GetMessagingProtocol() {
  CMutexProtection lock(m_mtxRefs);
  return m_pHub.Get();
}

// The map is guarded by m_mtxSend, together with the wire, and not by m_mtxRefs. After Close the
// result is null, so callers test it; a copy obtained earlier keeps the map alive for its holder.
std::shared_ptr<CWSDevicesMap> CWSControlWebExtension::GetDevicesMap() {
  CMutexProtection lock(m_mtxSend);
  return m_pDevicesMap;
}

void CWSControlWebExtension::SetWireClock(std::shared_ptr<IWireClock> pClock) {
  CMutexProtection lock(m_mtxRefs);
  // A null clock is ignored and the old one stays, which is why WaitMS can use m_pClock without a
  // test. ReceiveFromWire copies the clock once for its time readings while WaitMS fetches it for
  // each pause, so a change during a run would split the two.
  if (pClock) m_pClock = std::move(pClock);
}

void CWSControlWebExtension::SetPageHandlers(const SWSPageHandlers& handlers) {
  CMutexProtection lock(m_mtxRefs);
  m_Pages = handlers;
}

void CWSControlWebExtension::SetWireConnection(IConnection* pConnection) {
  CMutexProtection lock(m_mtxSend);
  // The receive thread takes its own copy of the wire when it starts. A connection set later
  // reaches SendToWire and Get, but not a thread that is already running.
  m_pWire.Reset(pConnection);
}

void CWSControlWebExtension::SetCaptureDevice(CCaptureDeviceBehaviorBase* pDevice) {
  if (auto pMap = GetDevicesMap()) pMap->SetVRXDevice(pDevice);
}

void CWSControlWebExtension::SetMessagingProtocol(IHubBase* pHub, IScheduler* pMainScheduler) {
  {
    CMutexProtection lock(m_mtxRefs);
    m_pHub.Reset(pHub);
  }
  // Without a hub the map gets no scheduler either, whatever the caller passed. The block above
  // has released m_mtxRefs by now, because GetDevicesMap takes m_mtxSend and SendToWire nests the
  // two locks in the opposite order.
  if (auto pMap = GetDevicesMap()) pMap->SetScheduler(pHub ? pMainScheduler : nullptr);
}

void CWSControlWebExtension::SetConnectionsProvider(INetworkConnectionsProvider* pProvider) {
  if (auto pMap = GetDevicesMap()) pMap->SetConnectionsProvider(pProvider);
}

void CWSControlWebExtension::SetLogger(IXMLLogger* pLogger) {
  {
    CMutexProtection lock(m_mtxRefs);
    m_pLogger.Reset(pLogger);
  }
  if (auto pMap = GetDevicesMap()) pMap->SetLogger(pLogger);
}

// ---- Start and close ----------------------------------------------------------------------------

bool CWSControlWebExtension::Start() {
  FUNC_STATE_ENTRY("WSCE::Start");
  // The session's counters are zeroed before the thread starts: zeroed after
  // it, they lost what its first reads had counted.
  ZeroSessionCounters();
  if (!StartReceiving()) return false;
  // The thread is started first so that the answers to this query find a reader. When the query
  // fails, Start returns false but the thread goes on; RequestStop or Close ends it.
  return SendInitialQuery();
}

bool CWSControlWebExtension::StartReceiving() {
  FUNC_STATE_ENTRY("WSCE::SR");
  // A second thread is refused while one runs: two readers on one wire would each get pieces of
  // the other's frames.
  if (m_bReceiving.load()) return false;
  // The flag and both events may still carry an earlier stop. With m_evStop left signalled, the
  // first WaitMS of the new thread would end it at once.
  m_bKeepReceiving.store(true);
  (void)m_evStop.Reset();
  (void)m_evStopped.Reset();
  AddRef();  // the thread's
  // Set before the start: the thread may end before StartThread returns.
  m_bReceiving.store(true);
  const bool bStarted = StartThread("receive from wire", nullptr, nullptr);
  // No thread means that ThreadMain will not undo these steps, so the flags and the thread's
  // reference are taken back here.
  if (!bStarted) {
    m_bReceiving.store(false);
    m_bKeepReceiving.store(false);
    Release();
  }
  return bStarted;
}

int CWSControlWebExtension::ThreadMain(void*) {
  const int iResult = ReceiveFromWire();
  // Cleared before the event is signalled, so that whoever wakes from m_evStopped already finds
  // the object ready for another StartReceiving.
  m_bReceiving.store(false);
  (void)m_evStopped.Signal();
  Release();  // may be the last: nothing is touched after it
  return iResult;
}

// The reconnection, read fault and CRC fault counters are left out, so they go on counting across
// the reconnections that reset the session's figures.
void CWSControlWebExtension::ZeroSessionCounters() {
  Zero(m_Counters.bytes_sent);
  Zero(m_Counters.messages_sent);
  Zero(m_Counters.bytes_received);
  Zero(m_Counters.messages_received);
  Zero(m_Counters.empty_reads);
}

bool CWSControlWebExtension::SendInitialQuery() { return SendToWire(WMT_QUERY, WSP_SHORT_ADDRESS, 0, 0, nullptr); }

// For a session that begins while the thread already exists, as in Recover and RestartDevicesMap.
// Start makes the same two calls separately because the thread has to start between them.
bool CWSControlWebExtension::SendInitialMessageToWire() {
  ZeroSessionCounters();
  return SendInitialQuery();
}

void CWSControlWebExtension::RequestStop() {
  // The flag ends the loops and the event cuts short a pause. A thread blocked inside Receive
  // notices neither until that call returns, which is why Close limits its wait.
  m_bKeepReceiving.store(false);
  (void)m_evStop.Signal();
}

// Says goodbye to the devices while the wire still works, then stops the thread, then drops the
// wire, the map and the other references. A second call, such as the destructor's after an
// explicit Close, finds neither wire nor map and has little left to do.
void CWSControlWebExtension::Close() {
  FUNC_STATE_ENTRY("WSCE::Close");
  std::shared_ptr<CWSDevicesMap> pMap = GetDevicesMap();
  bool bWire = false;
  {
    // Only looks at the wire under the lock and lets go, since SendToWire takes m_mtxSend itself.
    CMutexProtection lock(m_mtxSend);
    bWire = static_cast<bool>(m_pWire);
  }
  if (pMap && bWire && pMap->GetNumDevices() > 0) (void)SendToWire(WMT_DISCONNECT_WIRE, 0, 0, 0, nullptr);
  RequestStop();
  // Waits at most 100 ms. A thread still in Receive after that continues on its own copies of the
  // wire and the map, and leaves at its next test of m_bKeepReceiving.
  if (m_bReceiving.load()) (void)m_evStopped.Wait(100);
  {
    // The thread keeps its own references on both.
    CMutexProtection lock(m_mtxSend);
    // Done under m_mtxSend so that the disconnection cannot fall between the header and the data
    // of a frame that another thread is sending.
    if (m_pWire) m_pWire->Disconnect();
    m_pWire.Reset();
    m_pDevicesMap.reset();
  }
  // Works on the local copy with m_mtxSend released, because GetDevicesMap and SendToWire need
  // that lock; from here on both find nothing and return null or false.
  if (pMap) pMap->ReleaseResources();
  pMap.reset();
  CMutexProtection lock(m_mtxRefs);
  m_pHub.Reset();
  m_pLogger.Reset();
}

// ---- Sending ------------------------------------------------------------------------------------

bool CWSControlWebExtension::SendToWire(unsigned short usType, unsigned short usCode, unsigned short usAddress,
                                        unsigned short usLength, const void* pData) {
  FUNC_STATE_ENTRY("WSCE::STW");
  // The header carries one length byte; data must be there to be sent.
  if (usLength > kWiredMaxDataSize || (usLength > 0 && !pData)) return false;
  // Held over both Send calls: a frame goes out as header and data separately, and another
  // thread's frame must not slip in between.
  CMutexProtection lock(m_mtxSend);
  if (!m_pWire) return false;
  SShortBinaryMessagingHeader_t header;
  // Type and code are 16-bit parameters but travel as one byte each, so only the low 8 bits go
  // out: 0x0102 would be sent as 2.
  header.m_ucType = static_cast<uint8_t>(usType);
  header.m_ucCode = static_cast<uint8_t>(usCode);
  header.m_ucLength = static_cast<uint8_t>(usLength);
  // Covers the data alone, not the header, and is 0 for an empty message. ReceiveFromWire computes
  // its check by the same rule, so the two must change together.
  header.m_ucCRC = usLength ? mu::CalcCRC7(0, pData, usLength) : 0;
  header.m_usAddress = usAddress;
  uint8_t aucHeader[kWiredHeaderSize];
  header.ToBytes(aucHeader);
  const int iSent = m_pWire->Send(aucHeader, kWiredHeaderSize, nullptr);
  if (iSent != kWiredHeaderSize) {
    // Logger() takes m_mtxRefs while m_mtxSend is held here. This fixes the lock order: code
    // holding m_mtxRefs must not ask for m_mtxSend, or two threads could block each other.
    CXMLLogMessage::SendIfWanted(Logger().Get(), IBaseLogger::Warning, L"Failed to send message header",
                                 [&](CXMLLogMessage& m) {
                                   m.AddParameter(L"Sending", kWiredHeaderSize);
                                   m.AddParameter(L"Sent", iSent);
                                   m.AddParameter(L"Sent so far", static_cast<int>(Read(m_Counters.bytes_sent)));
                                 });
    return false;
  }
  Bump(m_Counters.bytes_sent, kWiredHeaderSize);
  if (usLength > 0) {
    const int iData = m_pWire->Send(pData, usLength, nullptr);
    // A short send is given up, not resumed. The header bytes stay in bytes_sent, but the message
    // is not counted.
    if (iData != usLength) {
      CXMLLogMessage::SendIfWanted(Logger().Get(), IBaseLogger::Warning, L"Failed to send message data",
                                   [&](CXMLLogMessage& m) {
                                     m.AddParameter(L"Sending", static_cast<int>(usLength));
                                     m.AddParameter(L"Sent", iData);
                                     m.AddParameter(L"Sent so far", static_cast<int>(Read(m_Counters.bytes_sent)));
                                   });
      return false;
    }
    Bump(m_Counters.bytes_sent, usLength);
  }
  Bump(m_Counters.messages_sent);
  return true;
}

void CWSControlWebExtension::AppendBinaryMessageParameters(CXMLLogMessage& message,
                                                           const SShortBinaryMessagingHeader_t& header) {
  message.AddParameter(L"Command", static_cast<int>(header.m_ucType));
  message.AddParameter(L"Index", static_cast<int>(header.m_ucCode));
  message.AddParameter(L"Size", static_cast<int>(header.m_ucLength));
  message.AddParameter(L"Address", static_cast<int>(header.m_usAddress));
}

int CWSControlWebExtension::ResourcesReport(char* szBuffer, int iSize) {
  return mu::SNPrintF(szBuffer, iSize,
                      "DIVU recons=%d readfaults1=%d readfaults2=%d crcfaults=%d\r\n"
                      "DIVU bytes_sent=%d messages_sent=%d\r\n"
                      "DIVU bytes_received=%d messages_received=%d empty_reads=%d\r\n",
                      Read(m_Counters.recons), Read(m_Counters.readfaults1), Read(m_Counters.readfaults2),
                      Read(m_Counters.crcfaults), Read(m_Counters.bytes_sent), Read(m_Counters.messages_sent),
                      Read(m_Counters.bytes_received), Read(m_Counters.messages_received),
                      Read(m_Counters.empty_reads));
}

void CWSControlWebExtension::ProcessWiredMessage(const SShortBinaryMessagingHeader_t& header, const uint8_t* pData) {
  FUNC_STATE_ENTRY("WSCE::PWM");
  // Runs on the receive thread, so the next frame is not read until the map has returned. An echo
  // request goes to the map as well and is then answered with its own code, address and data.
  if (auto pMap = GetDevicesMap()) pMap->ProcessWiredMessage(header, pData);
  if (header.m_ucType == WMT_ECHO_REQUEST)
    (void)SendToWire(WMT_ECHO_REPLY, header.m_ucCode, header.m_usAddress, header.m_ucLength, pData);
}

void CWSControlWebExtension::RestartDevicesMap() {
  CXMLLogMessage::SendSevereText(Logger().Get(), IBaseLogger::Status, L"Restarting devices map");
  // The map is emptied before the query goes out, so that devices reported in answer to it are not
  // wiped again.
  if (auto pMap = GetDevicesMap()) pMap->Clear();
  (void)SendInitialMessageToWire();
}

bool CWSControlWebExtension::SetPortValue(const wchar_t* wszName, int iValue) {
  auto pMap = GetDevicesMap();
  return pMap && pMap->SetPortValue(wszName, iValue);
}

// ---- The receive thread -------------------------------------------------------------------------

bool CWSControlWebExtension::WaitMS(long long llMilliseconds) {
  std::shared_ptr<IWireClock> pClock;
  {
    CMutexProtection lock(m_mtxRefs);
    pClock = m_pClock;
  }
  return pClock->Wait(m_evStop, llMilliseconds) || !m_bKeepReceiving.load();
}

// What differs between reading a frame's header and its data.
struct SReadPhase {
  // These state texts are literals: ReadPart passes the pointers out through szState, where they
  // are still used after it has returned.
  const char* szReceive;
  const char* szWaitForMore;
  const wchar_t* wszInvalid;
  const wchar_t* wszPartial;
  bool bHeader;  // empty reads back off (nothing in yet); no data shown
};
namespace {
constexpr SReadPhase kHeaderPhase = {"receive header", "wait for more header", L"Invalid number of header bytes received",
                                     L"Received partial header bytes", true};
constexpr SReadPhase kDataPhase = {"receive data", "wait for more data", L"Invalid number of data bytes received",
                                   L"Received partial data bytes", false};
}  // namespace

// Collects exactly iSize bytes over as many Receive calls as it takes. A size of 0, a frame
// without data, completes without touching the wire. llPause belongs to the caller and carries the
// back-off from one frame to the next.
CWSControlWebExtension::EReadResult CWSControlWebExtension::ReadPart(IConnection* pWire, const SReadPhase& phase,
                                                                     uint8_t* pBuffer, int iSize, long long& llPause,
                                                                     const uint8_t* pHeader, const char*& szState) {
  int iGot = 0;
  szState = phase.szReceive;
  while (iGot < iSize) {
    const int iMissing = iSize - iGot;
    const int iRead = pWire->Receive(pBuffer + iGot, iMissing);
    // Tested before the result is looked at, so that a Receive that fails because Close has
    // disconnected the wire counts as a stop and not as a read fault that starts a recovery.
    if (!m_bKeepReceiving.load()) return ReadStopped;
    SShortBinaryMessagingHeader_t header;
    // While the header is being read, pHeader is pBuffer itself, zeroed by the caller beforehand.
    // A log entry then shows the fields received so far and zeros for the rest.
    header.FromBytes(pHeader);
    // A count above iMissing is as invalid as a negative one: adding it would carry iGot past the
    // end of the part.
    if (iRead < 0 || iRead > iMissing) {
      Bump(phase.bHeader ? m_Counters.readfaults1 : m_Counters.readfaults2);
      CXMLLogMessage::SendIfWanted(Logger().Get(), IBaseLogger::Warning, phase.wszInvalid, [&](CXMLLogMessage& m) {
        m.AddParameter(L"Expected", iMissing);
        m.AddParameter(L"Received", iRead);
        m.AddParameter(L"OK so far", static_cast<int>(Read(m_Counters.bytes_received)));
        AppendBinaryMessageParameters(m, header);
      });
      return ReadFault;
    }
    if (iRead == 0) {
      Bump(m_Counters.empty_reads);
      long long llWait = 20;
      // Backs off only between frames: from 20 the waits are 40, 80, 160, 320 and then 500 ms.
      // Once a header byte has arrived, or in the data phase, the rest should follow soon and the
      // wait stays at 20 ms.
      if (phase.bHeader && iGot == 0) {
        if (llPause < 500) llPause = std::min<long long>(llPause * 2, 500);
        llWait = llPause;
      }
      if (WaitMS(llWait)) return ReadStopped;
      continue;
    }
    iGot += iRead;
    if (iRead < iMissing) {
      CXMLLogMessage::SendIfWanted(Logger().Get(), IBaseLogger::Warning, phase.wszPartial, [&](CXMLLogMessage& m) {
        m.AddParameter(L"Expected", iMissing);
        m.AddParameter(L"Received", iRead);
        m.AddParameter(L"Remain", iMissing - iRead);
        AppendBinaryMessageParameters(m, header);
        if (!phase.bHeader) m.AddParameter(L"Data (Hex)", Hex(pBuffer, iGot));
      });
      szState = phase.szWaitForMore;
      if (WaitMS(20)) return ReadStopped;
      szState = phase.szReceive;
    }
  }
  // Counted once the part is complete; the bytes of a part that ends in a fault or a stop are not
  // included.
  Bump(m_Counters.bytes_received, iSize);
  return ReadComplete;
}

// Reads one frame per turn: header, data, CRC check, then dispatch to ProcessWiredMessage. A fault
// in any of the first three steps leads to Recover, after which reading starts again with a new
// header. A stop, or a Recover that gives up, ends the thread.
int CWSControlWebExtension::ReceiveFromWire() {
  FUNC_STATE_ENTRY("WSCE::RFW");
  const char* szState = "initial";
  FUNC_STATE_PARAM(szState);
  CStickyPtr<IConnection> pWire;
  std::shared_ptr<CWSDevicesMap> pMap;
  std::shared_ptr<IWireClock> pClock;
  {
    // The thread works on its own references, so Close can reset the members while a read is still
    // in progress.
    CMutexProtection lock(m_mtxSend);
    pWire = m_pWire;
    pMap = m_pDevicesMap;
  }
  {
    CMutexProtection lock(m_mtxRefs);
    pClock = m_pClock;
  }
  if (!pWire || !pMap) return 0;
  long long llPause = 20;
  uint8_t aucHeader[kWiredHeaderSize];
  uint8_t aucData[kWiredMaxDataSize + 1];
  while (m_bKeepReceiving.load()) {
    // The measured time includes the waits for the header to arrive, so a quiet wire gives a large
    // value.
    const long long llStart = pClock->NowMilliseconds();
    std::memset(aucHeader, 0, sizeof aucHeader);
    int iRecovery = 0;
    EReadResult eRead = ReadPart(pWire.Get(), kHeaderPhase, aucHeader, kWiredHeaderSize, llPause, aucHeader, szState);
    if (eRead == ReadStopped) return 0;
    SShortBinaryMessagingHeader_t header;
    header.FromBytes(aucHeader);
    const int iLength = header.m_ucLength;
    if (eRead == ReadFault) {
      // Numbers the cause for Recover: 1 for the header, 2 for the data, 3 for the CRC. Each needs
      // a new connection, since the start of the next frame is no longer certain and reading on
      // could take data for a header.
      iRecovery = 1;
    } else {
      eRead = ReadPart(pWire.Get(), kDataPhase, aucData, iLength, llPause, aucHeader, szState);
      if (eRead == ReadStopped) return 0;
      if (eRead == ReadFault) iRecovery = 2;
    }
    if (iRecovery == 0) {
      // Taken before the message is processed, so slow work in the map does not lengthen the
      // pause.
      const long long llElapsed = pClock->NowMilliseconds() - llStart;
      szState = "calculate crc";
      const uint8_t ucCRC = iLength ? mu::CalcCRC7(0, aucData, iLength) : 0;
      if (ucCRC == header.m_ucCRC) {
        Bump(m_Counters.messages_received);
        ProcessWiredMessage(header, aucData);
        if (m_bPaceReads.load()) {
          // Moves the pause toward the time the frame took, within 20 to 500 ms. With a pause of
          // 80 and 10 ms elapsed it drops to 40; with 50 ms elapsed it is halved to 40 and doubled
          // back to 80 by the next line. Only this step shortens the pause that empty reads have
          // lengthened.
          if (llElapsed < llPause && llPause > 20) llPause = std::max<long long>(llPause >> 1, 20);
          if (llPause < llElapsed && llPause < 500) llPause = std::min<long long>(llPause << 1, 500);
          if (WaitMS(llPause)) return 0;
        }
        continue;
      }
      Bump(m_Counters.crcfaults);
      CXMLLogMessage::SendIfWanted(Logger().Get(), IBaseLogger::Warning, L"Bad wired message data CRC",
                                   [&](CXMLLogMessage& m) {
                                     // "Expected" is the value computed from the data that
                                     // arrived, "Received" the one in the header.
                                     m.AddParameter(L"Expected", static_cast<int>(ucCRC));
                                     m.AddParameter(L"Received", static_cast<int>(header.m_ucCRC));
                                     m.AddParameter(L"Received Total", static_cast<int>(Read(m_Counters.bytes_received)));
                                     AppendBinaryMessageParameters(m, header);
                                     m.AddParameter(L"Data (Hex)", Hex(aucData, iLength));
                                   });
      iRecovery = 3;
    }
    if (!Recover(iRecovery, pWire.Get(), pMap.get(), szState)) return 0;
  }
  return 0;
}

// Empties the map, then repeats wait, reconnect and query until the query has gone out. False
// means that the thread must end: a stop was requested or the connection gave a result other than
// failed or started.
bool CWSControlWebExtension::Recover(int iRecovery, IConnection* pWire, CWSDevicesMap* pMap, const char*& szState) {
  static const char* const kClear[3] = {"clear devices 1", "clear devices 2", "clear devices 3"};
  static const char* const kWait[3] = {"wait 1", "wait 2", "wait 3"};
  static const char* const kReconnect[3] = {"reconnect 1", "reconnect 2", "reconnect 3"};
  static const wchar_t* const kDeleting[3] = {L"Deleting devices from map (1)", L"Deleting devices from map (2)",
                                              L"Deleting devices from map (3)"};
  static const wchar_t* const kConnected[3] = {L"Wired connection to sensor device (1)",
                                               L"Wired connection to sensor device (2)",
                                               L"Wired connection to sensor device (3)"};
  static const wchar_t* const kFailed[3] = {L"Failed to send initial query message (1)",
                                            L"Failed to send initial query message (2)",
                                            L"Failed to send initial query message (3)"};
  // iRecovery has to be 1 to 3, as it selects the row of each text table.
  const int i = iRecovery - 1;
  szState = kClear[i];
  CXMLLogMessage::SendSevereText(Logger().Get(), iRecovery == 3 ? IBaseLogger::Status : IBaseLogger::Warning,
                                 kDeleting[i]);
  pMap->Clear();
  for (;;) {
    if (!m_bKeepReceiving.load()) return false;
    szState = kWait[i];
    // Pauses before the first attempt too, so a connection that keeps failing is tried about twice
    // a second until a stop comes.
    if (WaitMS(500)) return false;
    szState = kReconnect[i];
    const IConnection::EReconnectResult eResult = pWire->Reconnect();
    if (eResult == IConnection::ReconnectFailed) continue;
    if (eResult != IConnection::ReconnectStarted) return false;
    Bump(m_Counters.recons);
    CXMLLogMessage::SendSevereText(Logger().Get(), IBaseLogger::Status, kConnected[i]);
    // A reconnection counts as success only once the query is sent, because the map was emptied
    // and the query asks the devices to report again. Otherwise the loop waits and reconnects
    // anew.
    if (SendInitialMessageToWire()) return true;
    CXMLLogMessage::SendSevereText(Logger().Get(), IBaseLogger::Warning, kFailed[i]);
  }
}

// ---- Web ----------------------------------------------------------------------------------------

namespace {

// Creates the session's context on the first page request and stores it in the web server's slot;
// ReleasePrivateData deletes it later. Page handlers get null when the context offers no slot.
CWSControlSessionContext* SessionOf(IWebServerExtContext* pContext) {
  void** ppSlot = pContext->GetPrivateDataPtr();
  if (!ppSlot) return nullptr;
  if (!*ppSlot) *ppSlot = new CWSControlSessionContext();
  return static_cast<CWSControlSessionContext*>(*ppSlot);
}

}  // namespace

bool CWSControlWebExtension::Get(IWebServerExtContext* pContext, const char* szPath, bool) {
  FUNC_STATE_ENTRY("WSCE::Get");
  if (!pContext) return false;
  std::string sPath;
  CURLParamsMap params;
  mu::ParseRequestObject(szPath, sPath, params);
  CStickyPtr<IConnection> pWire;
  {
    // The copied reference keeps the connection valid for the status test below without holding up
    // senders.
    CMutexProtection lock(m_mtxSend);
    pWire = m_pWire;
  }
  // No page while the dongle's node is closed (a reconnection, say).
  if (!pWire || pWire->GetConnectionStatus() != IConnection::ConnectionConnected)
    return WriteHTMLTextErrorRefresh_WSCL(pContext, "Wired interface not ready!", 20) != 0;
  PFN_WS_GET_PAGE pfn = nullptr;
  int iRow = 0;
  // The match is exact, and a loop that runs to the end leaves iRow at the count, which means no
  // such page.
  for (; iRow < kWSGetPagesCount; ++iRow)
    if (sPath == kWSGetPagePaths[iRow]) break;
  if (iRow == kWSGetPagesCount) return false;
  {
    CMutexProtection lock(m_mtxRefs);
    // Only the pointer is fetched under the lock. The handler runs without it, so it can call
    // methods that take m_mtxRefs, and a slow page does not block logging.
    pfn = m_Pages.apfnGet[iRow];
  }
  if (!pfn) return false;
  return pfn(this, SessionOf(pContext), pContext, sPath, params);
}

// Unlike Get, does not ask whether the wire is connected, so a handler that sends has to deal with
// a false from SendToWire.
bool CWSControlWebExtension::Post(IWebServerExtContext* pContext, const char* szPath, const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("WSCE::Post");
  if (!pContext) return false;
  std::string sPath;
  CURLParamsMap params;
  mu::ParseRequestObject(szPath, sPath, params);
  int iRow = 0;
  for (; iRow < kWSPostPagesCount; ++iRow)
    if (sPath == kWSPostPagePaths[iRow]) break;
  if (iRow == kWSPostPagesCount) return false;
  PFN_WS_POST_PAGE pfn = nullptr;
  {
    CMutexProtection lock(m_mtxRefs);
    pfn = m_Pages.apfnPost[iRow];
  }
  if (!pfn) return false;
  return pfn(this, SessionOf(pContext), pContext, sPath, params, pBody, iLength);
}

// The cast restores the type that SessionOf created, so that the context's destructor runs; a null
// pointer does nothing.
void CWSControlWebExtension::ReleasePrivateData(void* pData) { delete static_cast<CWSControlSessionContext*>(pData); }

}  // namespace wsensor

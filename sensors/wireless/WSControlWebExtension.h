// The wireless-sensor dongle's driver and its "DIVU" web interface. The
// driver half owns the "receive from wire" thread: it reads frames from the
// dongle's device file, checks their CRC-7, hands good ones to the devices
// map and answers echo requests; a broken frame empties the map (all the
// sensors' ports go) and reopens the wire. SendToWire puts one frame on the
// wire from any thread. The web half dispatches the pages' requests to the
// page handlers of two tables.
//
// Threads and locks: the receive thread alone reads the wire; the send lock
// keeps one frame's header and data together and guards the wire and map
// pointers; the thread holds its own references on both, so a Close that
// stops waiting for it frees neither under it. Counters are relaxed
// atomics (written by the thread and by senders, only reported).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/WirelessSensorWire.h"
#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/SimpleThread.h"
#include "core/ThreadSafety.h"
#include "sensors/wireless/WSDevicesMap.h"
#include "sensors/wireless/WiredMessage.h"

class CXMLLogMessage;
class IHubBase;

namespace wsensor {

class CWSControlWebExtension;
struct SReadPhase;

// A page's per-connection data (none yet; it marks the connection).
class CWSControlSessionContext {};

typedef bool (*PFN_WS_GET_PAGE)(CWSControlWebExtension* pExtension, CWSControlSessionContext* pSession,
                                IWebServerExtContext* pContext, const std::string& sPath, CURLParamsMap& params);
typedef bool (*PFN_WS_POST_PAGE)(CWSControlWebExtension* pExtension, CWSControlSessionContext* pSession,
                                 IWebServerExtContext* pContext, const std::string& sPath, CURLParamsMap& params,
                                 const void* pBody, int iLength);

constexpr int kWSGetPagesCount = 17;
constexpr int kWSPostPagesCount = 6;
// The pages' paths, searched in this order.
extern const char* const kWSGetPagePaths[kWSGetPagesCount];
extern const char* const kWSPostPagePaths[kWSPostPagesCount];

// The handlers of the rows of the two tables; a null handler leaves its
// path unhandled.
struct SWSPageHandlers {
  PFN_WS_GET_PAGE apfnGet[kWSGetPagesCount] = {};
  PFN_WS_POST_PAGE apfnPost[kWSPostPagesCount] = {};
};

// The error page (200, text/html) that reloads itself after iSeconds, with
// the message (HTML as given); the write's result.
int WriteHTMLTextErrorRefresh_WSCL(IWebServerExtContext* pContext, const char* szMessage, int iSeconds);

// The receive thread's waits and stopwatch; tests replace them.
class IWireClock {
 public:
  virtual ~IWireClock() = default;
  // Waits iMilliseconds on the stop event; true when it was signalled.
  virtual bool Wait(CWinEvent& evStop, long long llMilliseconds) = 0;
  // Monotonic milliseconds.
  virtual long long NowMilliseconds() = 0;
};

// Counted: AutoDeleteThreadObjectImpl<CWSControlWebExtension>.
class CWSControlWebExtension : public CSimpleThread,
                               public IWiredSender,
                               public IWirelessSensorExtension,
                               public IWebServerExtension,
                               public ISetPortValueByName {
 public:
  // The nine statistics counters.
  struct SCounters {
    std::atomic<int32_t> recons{0}, bytes_received{0}, readfaults1{0}, readfaults2{0}, crcfaults{0},
        messages_sent{0}, bytes_sent{0}, messages_received{0}, empty_reads{0};
  };

  CWSControlWebExtension();
  ~CWSControlWebExtension() override;

  // ---- Driver (IWirelessSensorExtension) ----
  int ThreadMain(void* pArgument) override;
  bool SendToWire(unsigned short usType, unsigned short usCode, unsigned short usAddress, unsigned short usLength,
                  const void* pData) override EXCLUDES(m_mtxSend);
  void SetWireConnection(IConnection* pConnection) override EXCLUDES(m_mtxSend);
  void SetCaptureDevice(CCaptureDeviceBehaviorBase* pDevice) override;
  void SetMessagingProtocol(IHubBase* pHub, IScheduler* pMainScheduler) override;
  void SetConnectionsProvider(INetworkConnectionsProvider* pProvider) override;
  void SetLogger(IXMLLogger* pLogger) override;
  bool Start() override;
  void Close() override;
  IWebServerExtension* GetWebExtension() override { return this; }
  ISetPortValueByName* GetPortValueSetter() override { return this; }
  int ResourcesReport(char* szBuffer, int iSize) override;

  bool StartReceiving();
  // Zeroes the session's counters (recons and the fault counters keep
  // counting) and sends the initial query.
  bool SendInitialMessageToWire();
  // Ends the receive loop at its next step (Close does it too).
  void RequestStop();
  bool IsReceiving() const { return m_bReceiving.load(); }
  // Waits until the thread ended; true when it did in time.
  bool WaitForStopped(unsigned long ulMilliseconds) { return m_evStopped.Wait(ulMilliseconds); }
  void ProcessWiredMessage(const SShortBinaryMessagingHeader_t& header, const uint8_t* pData);
  static void AppendBinaryMessageParameters(CXMLLogMessage& message, const SShortBinaryMessagingHeader_t& header);
  // Empties the map (its ports go) and sends the initial query.
  void RestartDevicesMap();
  // The map, shared with the receive thread; null after Close.
  std::shared_ptr<CWSDevicesMap> GetDevicesMap() EXCLUDES(m_mtxSend);
  IHubBase* GetMessagingProtocol() EXCLUDES(m_mtxRefs);
  const SCounters& Counters() const { return m_Counters; }

  // Tests' seams: the clock of the waits, and the pages.
  void SetWireClock(std::shared_ptr<IWireClock> pClock);
  void SetPageHandlers(const SWSPageHandlers& handlers);

  // ---- Web (IWebServerExtension) ----
  bool Get(IWebServerExtContext* pContext, const char* szPath, bool bSendBody) override;
  bool Post(IWebServerExtContext* pContext, const char* szPath, const void* pBody, int iLength) override;
  bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override { return false; }
  void ReleasePrivateData(void* pData) override;
  void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}

  // The map's answer: true when a sensor has that output port and the set
  // message went out.
  bool SetPortValue(const wchar_t* wszName, int iValue) override;

  // Pause after each good frame (the board sets it before Start).
  std::atomic<bool> m_bPaceReads{false};

 private:
  enum EReadResult { ReadComplete, ReadFault, ReadStopped };
  void ZeroSessionCounters();
  bool SendInitialQuery();
  int ReceiveFromWire();
  // Reads iSize bytes of a frame (its header or its data), waiting after
  // empty and short reads; the header bytes are for the logs.
  EReadResult ReadPart(IConnection* pWire, const SReadPhase& phase, uint8_t* pBuffer, int iSize,
                       long long& llPause, const uint8_t* pHeader, const char*& szState);
  // Recovery after a fault (1 header, 2 data, 3 CRC): false when the
  // thread is to end.
  bool Recover(int iRecovery, IConnection* pWire, CWSDevicesMap* pMap, const char*& szState);
  bool WaitMS(long long llMilliseconds);
  CStickyPtr<IXMLLogger> Logger() EXCLUDES(m_mtxRefs);

  CMutualExclusion m_mtxSend;
  CStickyPtr<IConnection> m_pWire GUARDED_BY(m_mtxSend);
  std::shared_ptr<CWSDevicesMap> m_pDevicesMap GUARDED_BY(m_mtxSend);
  CMutualExclusion m_mtxRefs;
  CStickyPtr<IHubBase> m_pHub GUARDED_BY(m_mtxRefs);
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxRefs);
  std::shared_ptr<IWireClock> m_pClock GUARDED_BY(m_mtxRefs);
  SWSPageHandlers m_Pages GUARDED_BY(m_mtxRefs);
  std::atomic<bool> m_bReceiving{false};
  std::atomic<bool> m_bKeepReceiving{false};
  CWinEvent m_evStop;
  CWinEvent m_evStopped;
  SCounters m_Counters;
};

}  // namespace wsensor

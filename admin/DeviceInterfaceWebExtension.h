// CDeviceInterfaceWebExtension: the web interfaces of the unit's capture
// devices (the unit itself and the devices connected to it) under
// "/DeviceInterface/<device ID>/<interface number or name>/<rest>". A
// request becomes a "Web Service Get", "Post" or "Continue" command to the
// device, sent through the hub in this monitor's name; the device's "Web
// Content" answers go back to the browser's connection. The answer of a
// device other than the unit itself loses its cookies and gains a sandbox
// policy on the way (CDeviceAnswerFilter). An answer the browser's
// connection cannot take is cut there, and the connection closed once what
// it took has gone out, never leaving a hole in what the browser reads.
//
// Threads and locks: Get, Post and ContinueWriteReliableBuffer run on the
// thread that reads the browser's connection (its conversation mutex
// held); HandleWebContent on the thread that delivers the device's answer
// (for the unit itself, inside the Get that asked). m_mtxSessions guards
// the sessions by connection index; each session locks itself. Neither
// lock is held while a command or an answer is sent.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "admin/AdminInterfaces.h"
#include "admin/DeviceAnswerFilter.h"
#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/WebInterfaces.h"
#include "messaging/hub/MonitorHandlers.h"

class IHubAdministration;

// A connection's last device and interface (the "Continue" commands go
// there, and only that device's answers reach the connection), with the
// filter of the answer under way. In the connection's private-data slot
// (one reference) and in the extension's sessions (another).
class CDeviceInterfaceSessionContext : public virtual ISticky {
 public:
  explicit CDeviceInterfaceSessionContext(int iContextID) : m_iContextID(iContextID) {}
  CDeviceInterfaceSessionContext(const CDeviceInterfaceSessionContext&) = delete;
  CDeviceInterfaceSessionContext& operator=(const CDeviceInterfaceSessionContext&) = delete;

  int GetContextID() const { return m_iContextID; }
  void SetTarget(int iDeviceID, int iInterfaceIndex);
  void GetTarget(int& iDeviceID, int& iInterfaceIndex);
  // A new answer is due from the device (bRewrite: it is not the unit).
  void BeginAnswer(bool bRewrite);
  // Bytes of iDeviceID's answer: DROP when that is not the device last
  // asked; else the filter's step and what goes to the browser.
  enum class EAnswer { SEND, DROP, CLOSE };
  [[nodiscard]] EAnswer TakeAnswer(int iDeviceID, const void* pData, int iLength, std::string& sOut);
  // The browser's connection could not take a part of the answer: the rest
  // is dropped until the next request, and the connection is to end once
  // what it took has gone out.
  void RefuseAnswer();
  // Whether the connection is to end now that its output drained (once).
  bool TakeCloseWhenSent();

 protected:
  ~CDeviceInterfaceSessionContext() override = default;

 private:
  const int m_iContextID;
  CMutualExclusion m_mtx;
  int m_iDeviceID GUARDED_BY(m_mtx) = 0;
  int m_iInterfaceIndex GUARDED_BY(m_mtx) = 0;
  CDeviceAnswerFilter m_Filter GUARDED_BY(m_mtx);
  bool m_bCloseWhenSent GUARDED_BY(m_mtx) = false;
};

class CDeviceInterfaceWebExtension : public IWebServerExtension, public CMonitorBehaviorBase {
 public:
  static constexpr const char* kPrefix = "/DeviceInterface/";
  static constexpr size_t kPrefixLength = 17;
  static constexpr const char* kNotFoundReply =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 86\r\n\r\n"
      "<html><head><title>Not Found</title></head><body><h1>Page Not Found</h1></body></html>";
  static constexpr const char* kCloseLabel = "device answer close";

  CDeviceInterfaceWebExtension();
  CDeviceInterfaceWebExtension(const CDeviceInterfaceWebExtension&) = delete;
  CDeviceInterfaceWebExtension& operator=(const CDeviceInterfaceWebExtension&) = delete;

  // ---- Wiring ----
  // The hub (counted, also the monitor part's); null gives it up.
  void SetProtocolManagement(IHubAdministration* pHub);
  // Who sends the delayed 401 (kept; null: too low a level answers false).
  void SetChallengeScheduler(IHttpChallengeScheduler* pChallenges);
  void ReleaseResources();
  CStickyPtr<IHubAdministration> GetHub();

  // The target's device, interface index and the rest for the device.
  // iIndex is left as given when the target names no interface. False
  // when the target is not this extension's (see the file comment); a
  // device ID or interface number above 2^31-1 is not taken.
  bool ParseRequestObject(const char* szTarget, int& iDeviceID, int& iIndex, std::string& sRest);

  // ---- IWebServerExtension ----
  bool Get(IWebServerExtContext* pContext, const char* szTarget, bool bSendBody) override;
  bool Post(IWebServerExtContext* pContext, const char* szTarget, const void* pBody, int iLength) override;
  bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override { return false; }
  void ReleasePrivateData(void* pData) override;
  void ContinueWriteReliableBuffer(IWebServerExtContext* pContext) override;

  // ---- The monitor part ----
  void HandleWebContent(int iDeviceID, uint32_t dwReceiveToken, const void* pData, int iSize) override;

 protected:
  ~CDeviceInterfaceWebExtension() override;

 private:
  struct SCloseTask;

  // Ends the connection on the sending scheduler (see SCloseTask).
  static void ScheduleClose(IHubAdministration* pHub, CMessagingConnnectionContext* pConnection);

  // The connection's session, made in its slot when missing; null without
  // a slot.
  CDeviceInterfaceSessionContext* SessionFor(IWebServerExtContext* pContext);
  CStickyPtr<CDeviceInterfaceSessionContext> FindSession(int iContextID);
  // Get and Post: sends a command of the type once the target, device,
  // interface and the connection's access allow it.
  bool HandleRequest(IWebServerExtContext* pContext, const char* szTarget, SCaptureDeviceCommand& command,
                     bool bSendBody);

  CMutualExclusion m_mtxWires;
  CStickyPtr<IHubAdministration> m_pHub GUARDED_BY(m_mtxWires);
  IHttpChallengeScheduler* m_pChallenges GUARDED_BY(m_mtxWires) = nullptr;
  CMutualExclusion m_mtxSessions;
  std::map<int, CStickyPtr<CDeviceInterfaceSessionContext>> m_mapSessions GUARDED_BY(m_mtxSessions);
};

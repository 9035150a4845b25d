// CZovurCameraControl: the Zovur camera's JSON control channel on TCP port
// 7878, used by the RTSP receiver before each connection attempt to switch
// the camera's RTSP output on. Requests are compact JSON objects followed by
// one zero byte; a reply is the text up to the next zero byte (64 KiB at
// most), whatever request it answers.
//
// Threads and lock: the RTSP thread calls Connect, Request and the session
// operations; connection events come from the socket multiplexer's thread
// and reach it through the two events. m_mtx (a leaf) guards the
// connections and the reply bytes. The destructor disconnects and waits for
// an event already under way.
#pragma once

#include <string>
#include <vector>

#include "core/Json.h"
#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "transport/ConnectionInterfaces.h"

class ITextLogger;

class CZovurCameraControl final : public IConnectionProtocolManagement {
 public:
  static constexpr int kControlPort = 7878;
  static constexpr size_t kMaxReplyBytes = 64 * 1024;

  // Nothing is taken over: the logger and provider outlive the control.
  CZovurCameraControl(ITextLogger* pLogger, INetworkConnectionsProvider* pProvider, const std::string& sHost);
  ~CZovurCameraControl();
  CZovurCameraControl(const CZovurCameraControl&) = delete;
  CZovurCameraControl& operator=(const CZovurCameraControl&) = delete;

  // Connects over every interface of the provider at once and keeps the
  // first that connected within 2 s; false when none did (or the provider
  // lists no interface).
  [[nodiscard]] bool Connect();
  void Disconnect();
  // Sends the object and waits up to 2 s for the reply; the parsed reply,
  // or an empty handle when sending failed, no reply came or it was no JSON.
  CJSONObjectPtr Request(const CJSONObjectPtr& request);
  // A new session: true when the reply's integer "param" became the token.
  [[nodiscard]] bool StartSession();
  // The three succeed when the reply's "rval" is 0.
  bool SetParameter(const std::wstring& wsType, const std::wstring& wsParam);
  bool ResetViewFinder();
  bool StopSession();
  int GetToken() const { return m_iToken; }

  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override;

 private:
  // Everything readable into the reply bytes; a zero byte completes a reply.
  void Read(IInternetConnection* pConnection) EXCLUDES(m_mtx);
  bool RequestWithResult(int iMessage, const std::wstring& wsType, const std::wstring& wsParam);
  void ReleaseConnections() EXCLUDES(m_mtx);
  // Ends a connection of this control; its manager calls are over on return.
  void LetGo(IInternetConnection* pConnection) EXCLUDES(m_mtx);

  CWinEvent m_evConnect;
  CWinEvent m_evReply;
  ITextLogger* const m_pLogger;
  INetworkConnectionsProvider* const m_pProvider;
  const std::string m_sHost;
  int m_iToken = 0;  // the RTSP thread's own

  CMutualExclusion m_mtx;
  CStickyPtr<IInternetConnection> m_pConnection GUARDED_BY(m_mtx);
  std::vector<CStickyPtr<IInternetConnection>> m_vPending GUARDED_BY(m_mtx);
  std::string m_sIncoming GUARDED_BY(m_mtx);  // bytes after the last complete reply
  std::string m_sReply GUARDED_BY(m_mtx);     // the last complete reply
  bool m_bReplied GUARDED_BY(m_mtx) = false;
};

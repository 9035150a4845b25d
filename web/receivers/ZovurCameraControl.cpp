// The Zovur camera's control channel (see ZovurCameraControl.h).
#include "web/receivers/ZovurCameraControl.h"


#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "web/http/RouteConnect.h"
#include "web/receivers/MediaStreamReceiver.h"

namespace {

constexpr unsigned long kConnectWaitMs = 2000;
// This bounds one wait, not the whole of Request: a wake that brings no reply starts a fresh wait
// of the same length.
constexpr unsigned long kReplyWaitMs = 2000;

enum : int {
  kMsgSetParameter = 2,
  kMsgStartSession = 257,
  kMsgStopSession = 258,
  kMsgResetViewFinder = 259,
};

}  // namespace

CZovurCameraControl::CZovurCameraControl(ITextLogger* pLogger, INetworkConnectionsProvider* pProvider,
                                         const std::string& sHost)
    : m_pLogger(pLogger), m_pProvider(pProvider), m_sHost(sHost) {}

// Every connection made here is let go through LetGo, which returns once no
// thread is inside a call to this control.
CZovurCameraControl::~CZovurCameraControl() { Disconnect(); }

// The order matters: Disconnect runs while this control is still the connection's manager, so the
// close it reports still finds its receiver. That report takes m_mtx in ManageConnectionProtocol,
// so the lock must not be held by the caller.
void CZovurCameraControl::LetGo(IInternetConnection* pConnection) {
  pConnection->Disconnect();
  pConnection->ReleaseManager(this);
}

void CZovurCameraControl::ReleaseConnections() {
  std::vector<CStickyPtr<IInternetConnection>> vOld;
  CStickyPtr<IInternetConnection> pOld;
  {
    // Swapping empties both members in one step under the lock. From then on Read discards bytes
    // from the old connection and its close is no longer logged as the end of the control channel,
    // because m_pConnection no longer matches it.
    CMutexProtection lock(m_mtx);
    vOld.swap(m_vPending);
    pOld.Swap(m_pConnection);
  }
  // Outside the lock: a disconnect reports the close on this thread.
  for (auto& p : vOld) LetGo(p.Get());
  if (pOld) LetGo(pOld.Get());
}

void CZovurCameraControl::Disconnect() { ReleaseConnections(); }

bool CZovurCameraControl::Connect() {
  FUNC_STATE_ENTRY("MoCaCo::Con");
  ReleaseConnections();
  // The reset has to follow ReleaseConnections, since closing the old connections signals this
  // same event. The other way round, a stale close would wake the new connection attempt.
  m_evConnect.Reset();
  const std::vector<httpc::SConnectRoute> vRoutes = httpc::InterfaceRoutes(m_pProvider);
  if (vRoutes.empty()) return false;
  std::vector<CStickyPtr<IInternetConnection>> vOthers;
  CStickyPtr<IInternetConnection> pChosen = httpc::ConnectFirstOfRoutes(
      m_pProvider, vRoutes, m_sHost.c_str(), kControlPort, this, m_evConnect, kConnectWaitMs,
      [this](const CStickyPtr<IInternetConnection>& p, bool bStarting) {
        CMutexProtection lock(m_mtx);
        // An attempt is listed while it starts, so that ReleaseConnections can reach it. The false
        // call takes back the entry pushed last, so it must come before the next attempt is
        // announced.
        if (bStarting)
          m_vPending.push_back(p);
        else
          m_vPending.pop_back();
      },
      vOthers);
  {
    CMutexProtection lock(m_mtx);
    // The pending list gives up its references only once pChosen and vOthers hold what is still
    // needed. Setting m_pConnection in the same locked block is what makes Read begin to accept
    // bytes, and clearing m_sIncoming keeps half a reply of an earlier connection from being
    // joined to the first one of this connection.
    m_vPending.clear();
    m_pConnection = pChosen;
    m_sIncoming.clear();
    m_bReplied = false;
  }
  for (auto& p : vOthers) LetGo(p.Get());
  return static_cast<bool>(pChosen);
}

CJSONObjectPtr CZovurCameraControl::Request(const CJSONObjectPtr& request) {
  std::string sText;
  request.ToText(sText);
  LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Zovur Request: %s", sText.c_str());
  CStickyPtr<IInternetConnection> pConnection;
  {
    CMutexProtection lock(m_mtx);
    pConnection = m_pConnection;
    // An answer that arrived late for an earlier request is forgotten here, before anything is
    // sent. Replies carry no match to their request, so the next complete one after this point is
    // taken as the answer.
    m_bReplied = false;
    m_sReply.clear();
  }
  m_evReply.Reset();
  // The terminating zero is part of the message and counts in its length: a text of 40 characters
  // goes out as 41 bytes, and a send that takes fewer is a failure.
  const std::string sWire = sText + std::string(1, '\0');
  if (!pConnection || pConnection->Send(sWire.data(), static_cast<int>(sWire.size()), nullptr) <
                          static_cast<int>(sWire.size())) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Zovur send failed.");
    return CJSONObjectPtr();
  }
  std::string sReply;
  for (;;) {
    const bool bSignalled = m_evReply.Wait(kReplyWaitMs);
    CMutexProtection lock(m_mtx);
    // The flag decides, not the event. A reply that lands just as the wait runs out is still
    // accepted, and a signal without a reply only leads to another wait.
    if (m_bReplied) {
      sReply = m_sReply;
      break;
    }
    if (!bSignalled) {
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Zovur reply timeout.");
      return CJSONObjectPtr();
    }
    // This happens with m_mtx held, and Read signals under the same lock, so a reply cannot slip
    // in between the test of m_bReplied and the reset and lose its signal.
    m_evReply.Reset();
  }
  CJSONObjectPtr reply;
  const char* szStatus = "parse-error";
  if (reply.FromText(sReply.data(), static_cast<int>(sReply.size()))) {
    int iResult = 0;
    // The status word serves the log alone, where any rval from 0 up reads "OK". RequestWithResult
    // is stricter and accepts only 0.
    szStatus = !reply.GetValue(L"rval", iResult) ? "no-rval" : iResult >= 0 ? "OK" : "ERR";
  } else {
    // A fresh handle replaces whatever the failed parse left, so callers can rely on IsEmpty to
    // recognise a failure.
    reply = CJSONObjectPtr();
  }
  LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Zovur Reply: %s [%s]", sReply.c_str(), szStatus);
  return reply;
}

bool CZovurCameraControl::RequestWithResult(int iMessage, const std::wstring& wsType,
                                            const std::wstring& wsParam) {
  CJSONObjectPtr request;
  request.SetValue(L"msg_id", iMessage);
  request.SetValue(L"token", m_iToken);
  if (!wsType.empty()) request.SetValue(L"type", wsType);
  if (!wsParam.empty()) request.SetValue(L"param", wsParam);
  const CJSONObjectPtr reply = Request(request);
  // The start value differs from 0, so success needs an rval that was really read from the reply.
  int iResult = -1;
  return !reply.IsEmpty() && reply.GetValue(L"rval", iResult) && iResult == 0;
}

bool CZovurCameraControl::StartSession() {
  FUNC_STATE_ENTRY("MoCaCo::StSes");
  CJSONObjectPtr request;
  request.SetValue(L"msg_id", static_cast<int>(kMsgStartSession));
  request.SetValue(L"token", m_iToken);
  const CJSONObjectPtr reply = Request(request);
  int iToken = 0;
  // The session's answer is judged by its "param" and not by its rval, which is why this does not
  // go through RequestWithResult. On failure the former token stays in place.
  if (reply.IsEmpty() || reply.GetType() != eJSONStructure || !reply.GetValue(L"param", iToken)) return false;
  m_iToken = iToken;
  return true;
}

bool CZovurCameraControl::SetParameter(const std::wstring& wsType, const std::wstring& wsParam) {
  FUNC_STATE_ENTRY("MoCaCo::StPa");
  return RequestWithResult(kMsgSetParameter, wsType, wsParam);
}

bool CZovurCameraControl::ResetViewFinder() {
  FUNC_STATE_ENTRY("MoCaCo::ResVF");
  return RequestWithResult(kMsgResetViewFinder, L"", L"");
}

bool CZovurCameraControl::StopSession() {
  FUNC_STATE_ENTRY("MoCaCo::StSes");
  return RequestWithResult(kMsgStopSession, L"", L"");
}

void CZovurCameraControl::Read(IInternetConnection* pConnection) {
  FUNC_STATE_ENTRY("MoCaCo::Rd");
  char abyBuffer[4096];
  for (;;) {
    const int iGot = pConnection->Receive(abyBuffer, sizeof abyBuffer);
    if (iGot <= 0) return;
    // The lock is taken anew for each block, after Receive has returned, so the requesting thread
    // is not held up by socket reads. Bytes from a connection other than the chosen one are read
    // and thrown away.
    CMutexProtection lock(m_mtx);
    if (m_pConnection.Get() != pConnection) return;
    m_sIncoming.append(abyBuffer, static_cast<size_t>(iGot));
    size_t uEnd;
    // One block may hold several replies or only part of one. With "A", zero, "B" in the buffer,
    // "A" becomes m_sReply and "B" waits for its zero byte. If two replies complete together, the
    // later one overwrites the earlier.
    while ((uEnd = m_sIncoming.find('\0')) != std::string::npos) {
      m_sReply = m_sIncoming.substr(0, uEnd);
      m_sIncoming.erase(0, uEnd + 1);
      m_bReplied = true;
      m_evReply.Signal();
    }
    // Only the unfinished remainder is measured, since complete replies have been cut off above.
    // The connection stays open.
    if (m_sIncoming.size() > kMaxReplyBytes) {
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Zovur reply over %d bytes dropped.",
                      static_cast<int>(kMaxReplyBytes));
      m_sIncoming.clear();
    }
  }
}

void CZovurCameraControl::ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                                   const char* szRemoteAddress, int iRemotePort,
                                                   const char* szLocalAddress, int iLocalPort,
                                                   IInternetConnection* pConnection,
                                                   EConversationExtent eExtent,
                                                   INetworkConnectionsProvider* pProvider) {
  FUNC_STATE_ENTRY("MoCaCo::MCP");
  const int iExtent = static_cast<int>(eExtent);
  FUNC_STATE_PARAM_NAMED("ceExtent", iExtent);
  switch (eExtent) {
    case ExtentOpened:
      LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Zovur Control TCP Connection started from %s:%d.",
                      szRemoteAddress ? szRemoteAddress : "", iRemotePort);
      m_evConnect.Signal();
      break;
    case ExtentInput:
      if (pConnection) Read(pConnection);
      break;
    case ExtentClosed: {
      bool bControl = false;
      {
        CMutexProtection lock(m_mtx);
        // Connections that lost the race in Connect, or that were already let go, close without a
        // log line; this one is reported only while it is still the control channel.
        bControl = m_pConnection.Get() == pConnection;
      }
      if (bControl)
        LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Zovur Control TCP Connection ended from %s:%d.",
                        szRemoteAddress ? szRemoteAddress : "", iRemotePort);
      // A close wakes the connection attempt just as an open does, so the event says that some
      // connection changed state, not that one succeeded.
      m_evConnect.Signal();
      break;
    }
    default:
      break;
  }
}

// ---- The receiver's enable hook for a Zovur camera -------------------------------------------

bool CMediaStreamReceiver::EnableZovurRTSPStream() {
  FUNC_STATE_ENTRY("MSR::EMORTSPS");
  // The control lives only for this call. Its destructor disconnects again on each path out, which
  // finds nothing left after an explicit Disconnect.
  CZovurCameraControl control(m_pLogger, m_pProvider, m_Address.m_sHost);
  if (!control.Connect()) {
    LogTextMessageF(m_pLogger, IBaseLogger::Warning, "Failed to connect to Zovur management TCP channel.");
    return false;
  }
  // The session comes first because the requests after it carry the token it obtains. Without a
  // session the camera is not switched and the caller gets false.
  if (!control.StartSession()) {
    control.Disconnect();
    return false;
  }
  // Their results are only logged by the requests.
  (void)control.SetParameter(L"stream_out_type", L"rtsp");
  (void)control.ResetViewFinder();
  (void)control.StopSession();
  control.Disconnect();
  return true;
}

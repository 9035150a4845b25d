// The Zovur camera's control channel over fuzzed replies: the input, cut at
// its zero bytes, answers the session's four requests in turn, each handed
// out in reads of a size the first byte picks. Each reply is framed at its
// zero byte, bounded, and parsed as JSON; nothing is read or written
// outside a buffer, and a session never waits for a reply it was sent.
#include <cstdint>
#include <string>
#include <vector>

#include "feed_connection.h"
#include "web/receivers/ZovurCameraControl.h"

namespace {

class CLoopbackList final : public INetworkInterfaces {
 public:
  int GetNumInterfaces() override { return 1; }
  const wchar_t* GetName(int iIndex) override { return iIndex == 0 ? L"lo" : nullptr; }
  std::vector<std::wstring> GetNames() override { return {L"lo"}; }
  bool Update() override { return false; }
  bool EnableUpdate(bool) override { return true; }
  std::vector<SInterfaceAddressRow> GetAddressRows() override { return {{L"lo", "127.0.0.1", NIT_LocalHost, 1}}; }
};

// Connects at once; each request sent is answered with the next reply.
class CCameraConnection final : public CCollectConnection {
 public:
  bool Connect(const char*, bool, int, IConnectionProtocolManagement* pManager) override {
    m_pManager = pManager;
    return true;
  }
  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override {
    (void)CCollectConnection::Send(pData, iLength, pHandler);
    const std::string sReply = m_uNext < m_vReplies.size() ? m_vReplies[m_uNext++] : std::string();
    Feed(reinterpret_cast<const uint8_t*>(sReply.data()), sReply.size());
    const uint8_t byEnd = 0;
    Feed(&byEnd, 1);
    m_pManager->ManageConnectionProtocol(false, "127.0.0.1", "127.0.0.1", 7878, "127.0.0.1", 40000, this,
                                         IConnectionProtocolManagement::ExtentInput, nullptr);
    return iLength;
  }
  std::vector<std::string> m_vReplies;

 private:
  IConnectionProtocolManagement* m_pManager = nullptr;
  size_t m_uNext = 0;
};

class CCameraProvider final : public INetworkConnectionsProvider {
 public:
  explicit CCameraProvider(CCameraConnection& connection) : m_Connection(connection) {}
  IInternetConnection* CreateConnectionObject() override {
    m_Connection.AddRef();
    return &m_Connection;
  }
  INetworkInterfaces* GetNetworkInterfaces() override { return &m_List; }

 private:
  CCameraConnection& m_Connection;
  CLoopbackList m_List;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize == 0) return 0;
  CCameraConnection connection;
  connection.m_iLimit = 1 + pData[0] % 64;
  std::string sRest(reinterpret_cast<const char*>(pData + 1), uSize - 1);
  for (size_t uAt = 0;;) {
    const size_t uEnd = sRest.find('\0', uAt);
    connection.m_vReplies.push_back(sRest.substr(uAt, uEnd == std::string::npos ? std::string::npos : uEnd - uAt));
    if (uEnd == std::string::npos) break;
    uAt = uEnd + 1;
  }
  CCameraProvider provider(connection);
  CZovurCameraControl control(nullptr, &provider, "127.0.0.2");
  if (!control.Connect()) __builtin_trap();
  if (control.StartSession()) {
    (void)control.SetParameter(L"stream_out_type", L"rtsp");
    (void)control.ResetViewFinder();
    (void)control.StopSession();
  }
  control.Disconnect();
  return 0;
}

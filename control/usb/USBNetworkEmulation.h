// CSimpleUSBNetworkConnectionProvider: TCP connections and UDP datagrams of
// a USB host, carried as structured records 24 to 29 of the binary control
// protocol, offered to the rest of the program as a network provider. The
// hub starts its messaging server on it; the USB channel hands it every
// record of those types and is its sender.
//
// Records (own number = the high 16 bits of an incoming parameter, the
// peer's = the low 16; outgoing parameters are own | peer << 16):
//   24 datagram, 25 open, 26 accepted, 27 refused, 28 closed, 29 data.
//
// Objects: the provider (one per process through Get, never destroyed;
// tests make their own), SUSBNetworkTCPEmulation (a connection, or a
// listening server with peer number 0), SUSBNetworkUDPListener and
// SUSBNetworkUDPSender, all reference counted; the maps hold one reference
// on each object they list.
//
// Threads and locks: records arrive on the channel's thread; sends come
// from any thread. m_mtx guards the maps and the number counters; each
// connection's m_mtx its status and pending bytes; m_mxSender the sender,
// held across each send so that the channel cannot go while one runs.
// Managers, parsers and the sender are called with no lock of ours held
// but m_mxSender (which nothing else is taken under).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "control/carrier/StructuredProtocol.h"
#include "core/Locks.h"
#include "core/PreciseTimer.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "transport/ConnectionInterfaces.h"

class CSimpleUSBNetworkConnectionProvider;

namespace usbnet {
enum ERecord : uint32_t {
  R_DATAGRAM = 24,
  R_OPEN = 25,
  R_ACCEPTED = 26,
  R_REFUSED = 27,
  R_CLOSED = 28,
  R_DATA = 29,
};
constexpr int kFirstNumber = 4097;
// The parameter of a record this side sends.
constexpr uint32_t Parameter(int iOwn, int iPeer) {
  return (static_cast<uint32_t>(iOwn) & 0xFFFFu) | ((static_cast<uint32_t>(iPeer) & 0xFFFFu) << 16);
}
}  // namespace usbnet

// One emulated TCP connection, or a listening server (peer number 0).
struct SUSBNetworkTCPEmulation : public IInternetConnection, public IConnectionsListener {
  explicit SUSBNetworkTCPEmulation(CSimpleUSBNetworkConnectionProvider* pProvider) : m_pProvider(pProvider) {}

  // IDisconnectable (both bases)
  void Disconnect() override;
  // IConnection
  int GetCurrentWriteQueueLength() override { return 0; }
  [[nodiscard]] int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
  int Receive(void* pBuffer, int iSize) override;
  EConnectionStatus GetConnectionStatus() override;
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override;
  // The bytes pending when connected (what a reader may take now).
  int GetAvailableReadQueueLength() override;
  int GetAvailableWriteQueueLength() override;
  int GetMaxWriteQueueLength() override { return -1; }
  long long GetOutputQueueDelayTime() override { return 0; }
  // IInternetConnection
  std::string GetLocalAddress() const override { return std::string(); }
  int GetLocalPort() const override;
  void SetLocalAddress(const char* szAddress) override;
  void SetInterfaceName(const wchar_t* wszName) override;
  bool Connect(const char* szHost, bool bResolveNames, int iPort, IConnectionProtocolManagement* pManager) override;
  bool HasTimePassedSincePeerNotification(long long llMicroseconds) override;
  // IConnectionsListener
  int GetPortNumber() override { return GetLocalPort(); }

  // The provider's side.
  void SetUp(int iOwn, int iPeer, IConnectionProtocolManagement* pManager, bool bAccepted, EConnectionStatus eStatus,
             const std::string& sRemote);
  void SetStatus(EConnectionStatus eStatus);
  void AddPending(const void* pData, int iLength);
  void ClearPending();
  IConnectionProtocolManagement* GetManager();
  bool IsAccepted();
  int GetPeerNumber();
  std::string GetRemoteAddress();

 private:
  CSimpleUSBNetworkConnectionProvider* const m_pProvider;
  mutable CMutualExclusion m_mtx;
  std::string m_sLocalAddress GUARDED_BY(m_mtx);
  std::string m_sRemoteAddress GUARDED_BY(m_mtx);
  std::wstring m_wsInterfaceName GUARDED_BY(m_mtx);
  int m_iOwnNumber GUARDED_BY(m_mtx) = 0;
  int m_iPeerNumber GUARDED_BY(m_mtx) = 0;
  bool m_bAccepted GUARDED_BY(m_mtx) = false;
  IConnectionProtocolManagement* m_pManager GUARDED_BY(m_mtx) = nullptr;
  CPreciseTimer m_tmTraffic GUARDED_BY(m_mtx);
  EConnectionStatus m_eStatus GUARDED_BY(m_mtx) = ConnectionDisconnected;
  // Bytes of 29 records not taken yet, from m_nPendingAt on.
  std::string m_sPending GUARDED_BY(m_mtx);
  size_t m_nPendingAt GUARDED_BY(m_mtx) = 0;
};

struct SUSBNetworkUDPListener : public IPacketsReceiver {
  SUSBNetworkUDPListener(CSimpleUSBNetworkConnectionProvider* pProvider, int iPort, const char* szAddress,
                         IPacketParser* pParser)
      : m_iPort(iPort), m_sListenAddress(szAddress ? szAddress : ""), m_pParser(pParser), m_pProvider(pProvider) {}
  void Disconnect() override;
  IPacketsSender* CreatePacketsSender() override;
  int GetPortNumber() override { return m_iPort; }
  std::string GetListenAddress() override { return m_sListenAddress; }
  std::wstring GetInterfaceName() override { return std::wstring(); }
  IPacketParser* GetParser() const { return m_pParser; }

 private:
  const int m_iPort;
  const std::string m_sListenAddress;
  IPacketParser* const m_pParser;
  CSimpleUSBNetworkConnectionProvider* const m_pProvider;
};

struct SUSBNetworkUDPSender : public IPacketsSender {
  SUSBNetworkUDPSender(CSimpleUSBNetworkConnectionProvider* pProvider, int iLocalPort)
      : m_iLocalPort(iLocalPort), m_pProvider(pProvider) {}
  void Disconnect() override {}
  bool SetTarget(const char* szHost, bool bResolveNames, bool bBroadcast, int iPort) override;
  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler, ITrailingBuffersProvider* pTrailing) override;
  const char* GetPreciseRemoteAddress() override;
  int GetLocalPortNumber() override { return m_iLocalPort; }
  bool IsReadyToSend() override;

 private:
  const int m_iLocalPort;
  CSimpleUSBNetworkConnectionProvider* const m_pProvider;
  CMutualExclusion m_mtx;
  std::string m_sTargetHost GUARDED_BY(m_mtx);
  int m_iTargetPort GUARDED_BY(m_mtx) = 0;
  std::string m_sReported;  // what GetPreciseRemoteAddress handed out last
};

class CSimpleUSBNetworkConnectionProvider final : public INetworkConnectionsProvider, public IStructuredProtocolHandler {
 public:
  CSimpleUSBNetworkConnectionProvider() = default;
  ~CSimpleUSBNetworkConnectionProvider();
  CSimpleUSBNetworkConnectionProvider(const CSimpleUSBNetworkConnectionProvider&) = delete;
  CSimpleUSBNetworkConnectionProvider& operator=(const CSimpleUSBNetworkConnectionProvider&) = delete;

  // The process's provider, made on the first call.
  static CSimpleUSBNetworkConnectionProvider& Get();

  // The channel that carries the records (null: none; sends then fail).
  void SetSender(IStructuredProtocolSender* pSender);
  // Clears the sender when it is this one (a channel that goes); waits for
  // a send through it to end.
  void ClearSender(IStructuredProtocolSender* pSender);
  void SetExternalBufferingRequirements(int iFlags);

  // INetworkConnectionsProvider
  IInternetConnection* CreateConnectionObject() override;
  IConnectionsListener* AcceptConnections(const char* szLocalAddress, int* piPort,
                                          IConnectionProtocolManagement* pManager) override;
  IPacketsReceiver* AcceptPackets(const wchar_t* wszInterfaceName, const char* szLocalAddress, int* piPort,
                                  bool bMulticast, IPacketParser* pParser) override;
  IPacketsSender* CreatePacketsSender() override;
  void SetTextLogger(ITextLogger* pLogger) override;
  ENetworkReconnectResult ReconnectNetwork() override { return NetworkReconnectNotDone; }
  bool IsNetworkActive() override { return true; }
  int GetExternalBufferingRequirements() override;
  void UpdateLocalIPAddresses() override {}
  bool IsLocalIPAddress(const char*) override { return true; }
  bool GetLocalIPAddress(int, char*) override { return false; }
  INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
  void GetDNSAddresses(const wchar_t*, const char*, CStringsVector&) override {}
  ENetworkInterfaceType GetInterfaceType() override { return NIT_USB; }

  // IStructuredProtocolHandler
  bool HandleStructuredData(uint32_t ulCommand, uint32_t ulSize, uint32_t ulParameter, const void* pData) override;
  // Closes every emulated connection; the servers and listeners stay.
  void HandleDeviceDisconnection() override;

  // The connections' and senders' side: one record out; true when written.
  bool SendRecord(uint32_t ulType, uint32_t ulParameter, const void* pData, int iLength,
                  ITrailingBuffersProvider* pTrailing = nullptr);
  // A connection the unit opens: its session number, entered under (number,
  // port) before the open request leaves; 0 when every number is in use.
  int EnterOutgoing(SUSBNetworkTCPEmulation* pConnection, int iPort);
  void Remove(int iOwn, int iPeer, SUSBNetworkTCPEmulation* pConnection);
  void RemoveListener(int iPort, SUSBNetworkUDPListener* pListener);
  int NextUDPPort();
  size_t CountConnections();

 private:
  using SKey = std::pair<int, int>;  // own number, peer's number
  CStickyPtr<SUSBNetworkTCPEmulation> Find(int iOwn, int iPeer);
  // The connection's manager hears of the event (no lock of ours held).
  void Tell(SUSBNetworkTCPEmulation& connection, int iOwn, int iPeer,
            IConnectionProtocolManagement::EConversationExtent eExtent);
  // The next number of the counter within 1..65535 that fInUse does not
  // claim; 0 when none is free.
  template <class FnInUse>
  static int NextNumber(int& iCounter, FnInUse fnInUse);
  bool OwnNumberInUse_Unprotected(int iNumber) REQUIRES(m_mtx);

  CMutualExclusion m_mtx;
  std::map<SKey, CStickyPtr<SUSBNetworkTCPEmulation>> m_mapTCP GUARDED_BY(m_mtx);
  std::map<int, CStickyPtr<SUSBNetworkUDPListener>> m_mapUDP GUARDED_BY(m_mtx);
  int m_iNextSession GUARDED_BY(m_mtx) = usbnet::kFirstNumber;
  int m_iNextUDPPort GUARDED_BY(m_mtx) = usbnet::kFirstNumber;
  ITextLogger* m_pLogger GUARDED_BY(m_mtx) = nullptr;
  int m_iBuffering GUARDED_BY(m_mtx) = 0;
  CMutualExclusion m_mxSender;
  IStructuredProtocolSender* m_pSender GUARDED_BY(m_mxSender) = nullptr;
};

// The binary control protocol on accepted byte-stream connections (the
// device-control RFCOMM channel): one context per connection assembles
// records as input comes, without ever blocking, and owns the channel that
// executes them; the map keeps the contexts by connection, and the
// management is the connection server's IConnectionProtocolManagement.
//
// Threads: every call comes on the socket multiplexer's thread (extents 1,
// 2 and 4); the map has no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "control/binctl/BinaryControlChannel.h"
#include "transport/ConnectionInterfaces.h"

class CBinaryControlConnectionContext final : public IFileWriter {
 public:
  // Takes the channel and becomes its writer.
  CBinaryControlConnectionContext(IInternetConnection* pConnection, std::unique_ptr<CBinaryControlChannel> pChannel);
  ~CBinaryControlConnectionContext();
  CBinaryControlConnectionContext(const CBinaryControlConnectionContext&) = delete;
  CBinaryControlConnectionContext& operator=(const CBinaryControlConnectionContext&) = delete;

  // Takes what the connection has now; every complete record runs through
  // the channel. False when the stream announced a record longer than the
  // protocol allows: the connection is then disconnected.
  bool Read();

  // IFileWriter: the connection's Send.
  int Write(void const* pData, int iLength) override;
  bool Flush() override { return true; }

  CBinaryControlChannel& Channel() { return *m_pChannel; }

 private:
  IInternetConnection* const m_pConnection;  // not owned
  std::unique_ptr<CBinaryControlChannel> m_pChannel;
  SUSBCB m_Header;
  uint32_t m_ulReceived = 0;
  int m_iStage = 0;  // 0 reading a header, 1 reading data
};

class CBinaryControlConnectionsMap {
 public:
  // A context stored for the connection before is replaced.
  void HandleNewConnection(IInternetConnection* pConnection, std::unique_ptr<CBinaryControlChannel> pChannel);
  void ReadFromConnection(IInternetConnection* pConnection);
  void HandleConnectionEnd(IInternetConnection* pConnection);
  size_t GetCount() const { return m_map.size(); }

 private:
  std::map<IInternetConnection*, std::unique_ptr<CBinaryControlConnectionContext>> m_map;
};

class CBinaryControlChannelsManagement final : public IConnectionProtocolManagement {
 public:
  // The services each new connection's channel is given (no pipe paths).
  explicit CBinaryControlChannelsManagement(const SBinaryControlServices& services) : m_Services(services) {}

  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override;
  CBinaryControlConnectionsMap& Connections() { return m_Connections; }

 private:
  const SBinaryControlServices m_Services;
  CBinaryControlConnectionsMap m_Connections;
};

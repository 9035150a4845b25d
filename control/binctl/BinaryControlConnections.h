// The binary control protocol on accepted byte-stream connections (the
// device-control RFCOMM channel): one context per connection takes the
// input as it comes, without ever blocking, assembles records and owns the
// channel that executes them; the map keeps the contexts by connection, and
// the management is the connection server's IConnectionProtocolManagement.
//
// A reply the command table delays (the password exchange's 500 ms) leaves
// from a job on the main scheduler; until then the context runs no record,
// keeping what arrives (the connection's input is still taken, so the
// multiplexer is not woken again and again). The multiplexer's thread thus
// never waits, however many wrong passwords a peer queues.
//
// Threads: every call comes on the socket multiplexer's thread (extents 1,
// 2 and 4) and the delayed replies on the main scheduler's, which is the
// same thread in the unit (so a reply's job never runs while its context
// goes: the destructor takes it off the scheduler); each context's m_mtx
// makes the two take turns all the same. The map has no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "control/binctl/BinaryControlChannel.h"
#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/ThreadSafety.h"
#include "transport/ConnectionInterfaces.h"

class CBinaryControlConnectionContext final : public IFileWriter, public IScheduledTask {
 public:
  // Takes the channel and becomes its writer and its reply delayer.
  // pScheduler: where delayed replies are sent from (null: at once).
  CBinaryControlConnectionContext(IInternetConnection* pConnection, std::unique_ptr<CBinaryControlChannel> pChannel,
                                  IScheduler* pScheduler = nullptr);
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

  // IScheduledTask: the delayed reply, then the records that waited.
  void TimeArrived(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule) override;
  void Abort(IScheduler*, void*, int) override {}

 private:
  void DelayReply(unsigned long ulMs, uint32_t ulCommand, uint32_t ulParameter);
  // Runs the complete records kept, until one delays its reply. False when
  // a record announced more than the protocol allows.
  bool RunRecords_Unprotected() REQUIRES(m_mtx);

  IInternetConnection* const m_pConnection;  // not owned
  std::unique_ptr<CBinaryControlChannel> m_pChannel;
  IScheduler* const m_pScheduler;
  CMutualExclusion m_mtx;
  // Input not run yet, from m_nInputAt on.
  std::string m_sInput GUARDED_BY(m_mtx);
  size_t m_nInputAt GUARDED_BY(m_mtx) = 0;
  bool m_bHeld GUARDED_BY(m_mtx) = false;
  bool m_bBroken GUARDED_BY(m_mtx) = false;
  uint32_t m_ulHeldCommand GUARDED_BY(m_mtx) = 0;
  uint32_t m_ulHeldParameter GUARDED_BY(m_mtx) = 0;
};

class CBinaryControlConnectionsMap {
 public:
  // A context stored for the connection before is replaced.
  void HandleNewConnection(IInternetConnection* pConnection, std::unique_ptr<CBinaryControlChannel> pChannel,
                           IScheduler* pScheduler = nullptr);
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

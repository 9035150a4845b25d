// What a messaging connection context needs of the layers above it: the
// messaging hub that owns it (IMessagingProtocolManagement), the hub's
// monitor channel a conversation serves (IMonitorChannel), the owner told
// when a conversation comes up or goes down (IConnectionProbe), the
// automatic connection an outgoing context belongs to
// (IHasPreferredConnectionContext), an outside message channel
// (IBinaryMessageWriter), and the view of a context that command handlers
// get (INetworkCommandContext). The hub and the other owners implement these
// and hand them to the context; the context calls up only through them.
//
// Unless said otherwise the hub's operations run on the thread that reads
// the conversation, with the context's conversation mutex held.
#pragma once

#include <string>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/XmlDocument.h"  // IXMLAble
#include "messaging/connection/packets/BinaryPacket.h"
#include "records/AccessPermissionTables.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/NetworkInterfaces.h"  // INetworkAddressChangesListener
#include "transport/stream/StreamPacketsSupply.h"

class CMessagingConnnectionContext;
struct SConnectionChannelContext;
class ISecureLayersFactory;
class IWebStreamingFront;

// The context in which a command arrived.
class INetworkCommandContext {
 public:
  // The network provider through which it came (null when none).
  virtual INetworkConnectionsProvider* GetNetworkProvider() = 0;

 protected:
  ~INetworkCommandContext() = default;
};

// The messaging hub as its connection contexts use it. Reference counted:
// a context holds one reference while it is set up. It is also the packet
// supply of the loss-less packet streams the contexts attach (its pool,
// reserve, stream window and sending scheduler).
class IMessagingProtocolManagement : public IStreamPacketsSupply {
 public:
  // ---- Settings ----
  // Whether conversations that start with TLS or the own secure session
  // are served, and whether conversations without either are.
  virtual bool IsSecureConnectionAllowed() = 0;
  virtual bool IsInsecureConnectionAllowed() = 0;
  // Whether remote devices are broadcast to the servers the unit connects to.
  virtual bool IsRemoteDeviceBroadcastToServersAllowed() = 0;
  virtual bool IsShuttingDown() = 0;
  // The scheduler the contexts' jobs run on (no reference is taken for the
  // caller): GetSendingScheduler of the packet supply.
  // The handshake-dump flag handed to every new TLS session.
  virtual bool GetTLSHandshakeDump() = 0;
  // The registered maker of secure layers; null while none is registered,
  // and then a conversation asking for one is closed.
  virtual ISecureLayersFactory* GetSecureLayersFactory() = 0;
  // The web and streaming front the HTTP, RTSP, WebSocket and RTMP readers
  // hand their requests to; null while there is none (requests are then
  // read and dropped).
  virtual IWebStreamingFront* GetWebFront() { return nullptr; }
  // The product name shown by the default web page.
  virtual std::wstring GetProductName() { return std::wstring(); }
  // Microseconds since the hub started.
  virtual long long GetUpTime() { return 0; }

  // ---- Binary packets ----
  // The pool's packets are taken and given back through the packet supply
  // (AllocateBinaryPacket under an allocation tag, ReturnPacket); a data
  // packet of a stream is only taken while the pool keeps its reserve
  // (GetPotentiallyAvailableBinaryPacketsCount, GetMinimalReservedPacketsNumber).
  // A hub that shares no pool with streams keeps these answers: no packets
  // to spare, so a stream takes no data.
  bool AllocateMultipleBinaryPackets(int /*iCount*/, SBinaryPacketFields** /*ppPackets*/,
                                     SBinaryPacketFields::EBinaryPacketType /*eType*/) override {
    return false;
  }
  int GetBinaryPacketsAvailableCount() override { return 0; }
  int GetPotentiallyAvailableBinaryPacketsCount() override { return 0; }
  int GetMinimalReservedPacketsNumber() override { return 1; }
  // 512 packets unless the hub is set otherwise.
  unsigned int GetStreamWindowSize() override { return 512; }
  // A valid packet that arrived on the conversation. The hub clears
  // bReturnPacket when it keeps the packet; otherwise the caller gives it back.
  virtual void ProcessContextPacket(CMessagingConnnectionContext* pContext,
                                    SBinaryPacketFields* pPacket, bool& bReturnPacket) = 0;

  // ---- Records of a received message ----
  // Each handles the channel's current child element, read with the
  // context's GetMessageChildNode; data attached behind the message is read
  // with ReadAdditionalData.
  virtual void HandleCaptureDeviceConfigMessage(CMessagingConnnectionContext* pContext,
                                                SConnectionChannelContext* pChannel) = 0;
  virtual void HandleCaptureDeviceStatusMessage(CMessagingConnnectionContext* pContext,
                                                SConnectionChannelContext* pChannel) = 0;
  virtual void HandleCaptureDeviceRulesMessage(CMessagingConnnectionContext* pContext,
                                               SConnectionChannelContext* pChannel) = 0;
  virtual void HandleCaptureDeviceEvent(CMessagingConnnectionContext* pContext,
                                        SConnectionChannelContext* pChannel) = 0;
  virtual void HandleMonitorIdentificationMessage(CMessagingConnnectionContext* pContext,
                                                  SConnectionChannelContext* pChannel) = 0;
  virtual void HandleCaptureDeviceCommandMessage(CMessagingConnnectionContext* pContext,
                                                 SConnectionChannelContext* pChannel) = 0;
  virtual void HandleMonitorMessage(CMessagingConnnectionContext* pContext,
                                    SConnectionChannelContext* pChannel) = 0;
  virtual void HandleMaintenanceMessage(CMessagingConnnectionContext* pContext,
                                        SConnectionChannelContext* pChannel) = 0;
  virtual void HandleCaptureDeviceStatusExtensionMessage(CMessagingConnnectionContext* pContext,
                                                         SConnectionChannelContext* pChannel) = 0;

  // ---- The peer ----
  // The conversation has ended: the hub forgets what it kept for the peer.
  // False while the hub shuts down (it then does nothing).
  virtual bool HandleConnectionTermination(CMessagingConnnectionContext* pContext) = 0;
  // The access level of the conversation's peer for a device, and its
  // comparison with a required level.
  virtual EDeviceAccessLevel GetDeviceAccessLevel(CMessagingConnnectionContext* pContext,
                                                  int iDeviceID) = 0;
  virtual bool IsDeviceAccessSufficient(CMessagingConnnectionContext* pContext, int iDeviceID,
                                        EDeviceAccessLevel eLevel) = 0;

  // ---- Keep-alive, reconnects and packet sessions ----
  // The receiver of the events of a connection the context (re)connects;
  // null when the hub takes none (the reconnect then reports to nobody).
  virtual IConnectionProtocolManagement* GetConnectionProtocolManagement() { return nullptr; }
  // A new datagram sender on the hub's listener of that interface and local
  // address (count 0: the caller takes the first reference); null when
  // there is no such listener.
  virtual IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* /*pProvider*/,
                                              const wchar_t* /*wszInterfaceName*/,
                                              const char* /*szLocalAddress*/) {
    return nullptr;
  }
  // The message texts a client conversation opens with (node attributes,
  // the UDP port for an accepted context, the connection token); false
  // when they cannot be built.
  virtual bool BuildMixedConnectionMessages(CStringsVector& /*vTexts*/,
                                            CMessagingConnnectionContext* /*pContext*/) {
    return false;
  }
  // The "Node Attributes" maintenance message as one message text.
  virtual bool BuildNodeAttributesMessage(std::string& /*sText*/,
                                          CMessagingConnnectionContext* /*pContext*/) {
    return false;
  }

  // ---- Message sending ----
  // The record as one "vrx:Message" text in sText; when the record carries
  // attached bytes, the data to send is the text, one zero byte and those
  // bytes, placed in block; otherwise the text itself. *ppData and *piLength
  // give what to send. False when the message cannot be made.
  virtual bool PrepareMessage(IXMLAble& /*record*/, std::string& /*sText*/,
                              CMemBlockPtr& /*block*/, const void** /*ppData*/,
                              int* /*piLength*/) {
    return false;
  }
  // The texts that introduce a device (configuration, status, rules, status
  // extension, fences) to the peer of the context; false when they cannot
  // be built.
  virtual bool BuildDeviceConnectionMessagesForMonitor(int /*iDeviceID*/,
                                                       CStringsVector& /*vTexts*/,
                                                       CMessagingConnnectionContext* /*pContext*/) {
    return false;
  }
  // Queues the devices the hub knows for sending to the monitors of the
  // context's connection.
  virtual void EnqueueDeviceIDsForContextMonitors(CMessagingConnnectionContext* /*pContext*/) {}
  // Queues one compressed message body for a push-messaging peer.
  virtual bool EnqueueFCMDataMessage(const char* /*szID1*/, const char* /*szID2*/,
                                     const void* /*pData*/, int /*iLength*/) {
    return false;
  }
  // The largest compressed piece a split message may carry in one packet
  // (300..1300 once set; 0 while unset: messages are not split).
  virtual unsigned int GetMaxPacketDataSize() { return 0; }
  // The clock of the sending scheduler, which also times the message
  // pieces; null for the monotonic clock.
  virtual ISchedulerClock* GetSendingSchedulerClock() { return nullptr; }

  // ---- Automatic connections ----
  // True once the hub has given up its resources: no new context is opened.
  virtual bool HasReleasedResources() { return false; }
  // The disconnection time (seconds) of the contexts the unit opens.
  virtual int GetDefaultDisconnectionTime() { return 60; }
  // Tells the listener of every present address of the provider as new.
  virtual void ApplyNetworkAddresses(INetworkConnectionsProvider* /*pProvider*/,
                                     INetworkAddressChangesListener* /*pListener*/) {}
  // Takes the listener out of the provider's change listeners.
  virtual void RemoveChangesListener(INetworkConnectionsProvider* /*pProvider*/,
                                     INetworkAddressChangesListener* /*pListener*/) {}

 protected:
  ~IMessagingProtocolManagement() override = default;
};

// The hub's monitor (operator) channel served by a conversation.
class IMonitorChannel : public virtual ISticky {
 public:
  // Attaches the conversation, or detaches it (null).
  virtual void SetConnectionContext(CMessagingConnnectionContext* pContext) = 0;
  // The monitor identifier the peer gave itself (0 when none).
  virtual int GetRemoteMonitorID() = 0;
  // The number of identifications (logins) the peer presented.
  virtual int GetRemoteIdentificationsCount() = 0;
  // True, with the name, when a user is logged in on the channel.
  virtual bool GetAnyUserName(std::wstring& /*wsName*/) { return false; }

 protected:
  ~IMonitorChannel() override = default;
};

// Told when a conversation connects or disconnects.
class IConnectionProbe : public virtual ISticky {
 public:
  virtual void HandleConnectionStateChange(CMessagingConnnectionContext* pContext,
                                           const char* szLocalAddress, int iPriority,
                                           bool bConnected) = 0;

 protected:
  ~IConnectionProbe() override = default;
};

// The automatic connection that owns an outgoing per-interface context.
class IHasPreferredConnectionContext {
 public:
  // The context through which the server is best reached now instead of
  // pContext (the asker); the scope holds it when it is another one.
  virtual CMessagingConnnectionContext* GetPreferredConnectionContext(
      CMessagingConnnectionContext* pContext, CStickyScope& scope) = 0;
  // ---- Message sending ----
  // The average output-queue saturation of the owner's contexts (-1.0 when
  // unknown) and the shortest output-queue delay among them (microseconds).
  virtual double GetAverageQueueSaturation() { return -1.0; }
  virtual long long GetShortestOutputQueueDelayTime() { return 0; }

 protected:
  ~IHasPreferredConnectionContext() = default;
};

// A file upload agent that writes through an HTTP conversation: told when
// the connection has room to write again.
class IFileUploadAgent : public virtual ISticky {
 public:
  virtual void ContinueWriteReliableBuffer() = 0;

 protected:
  ~IFileUploadAgent() override = default;
};

// An outside channel that messages are handed in from and written to.
// Told when a context leaves the set of all conversations (it is out of
// the set; the set's reference goes right after the call), however it
// left: a close, a release, a disconnection by rule, the end of the set.
class IConnectionLeaveListener {
 public:
  virtual void ClientDisconnected(CMessagingConnnectionContext* pContext) = 0;

 protected:
  ~IConnectionLeaveListener() = default;
};

class IBinaryMessageWriter {
 public:
  // Writes one message body to the channel; returns the bytes taken.
  virtual int WriteMessage(const void* pData, int iLength) = 0;

 protected:
  ~IBinaryMessageWriter() = default;
};

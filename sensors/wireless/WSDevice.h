// One wireless sensor as the devices map keeps it: its short address, its
// reported properties, and its UART. Bytes the sensor reads on its serial
// line arrive in property reports with code 13; bytes for it leave in set
// messages with code 13, at most 96 at a time, paced for its baud rate. A
// sensor can offer its UART as a TCP server of the unit (property 37 names
// the port): every byte from the sensor goes to each client, every byte a
// client sends goes to the sensor. The server listens on 127.0.0.1 only; the
// unit's port forwarding reaches it from elsewhere.
//
// Threads: reports are stored on the receive thread, pages read from web
// threads (both through the props map's lock); bridge events run on the
// socket multiplexer's thread, the UART job on the main scheduler's. The
// rings are one-writer one-reader; the connections set has its own lock.
#pragma once

#include <cstdint>
#include <set>

#include "core/Locks.h"
#include "core/SafeStreamBuffer.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/TransportInterfaces.h"
#include "sensors/wireless/WSDevicePropsMap.h"
#include "sensors/wireless/WiredMessage.h"
#include "transport/ConnectionInterfaces.h"

namespace wsensor {

constexpr int kUARTRingSize = 4096;
constexpr int kUARTBlockSize = 96;
// Bits per second of the baud indexes 0..4.
extern const int kUARTBaudRates[5];

// Shared objects: AutoDeleteThreadObjectImpl<CWSDevice>.
class CWSBridgeRelay;

class CWSDevice : public virtual ISticky, public IConnectionProtocolManagement {
 public:
  CWSDevice();
  ~CWSDevice() override;
  CWSDevice(const CWSDevice&) = delete;
  CWSDevice& operator=(const CWSDevice&) = delete;

  // Not counted; each outlives the device.
  void SetWiredSender(IWiredSender* pSender) { m_pSender.store(pSender); }
  void SetConnectionsProvider(INetworkConnectionsProvider* pProvider) { m_pProvider.store(pProvider); }
  void SetScheduler(IScheduler* pScheduler) { m_pScheduler.store(pScheduler); }

  uint16_t GetShortAddress() const { return m_usShortAddress.load(); }
  void SetShortAddress(uint16_t usAddress);
  // Follows a report of property 3.
  void CheckForDifferentShortAddress();
  CWSDevicePropsMap& Props() { return m_Props; }

  // Half of property 33 when above 1, else 30.
  int GetUSBPingTimeSeconds();
  // Three times property 5, or 300 when it is 0 or missing.
  int GetNetworkTimeoutSeconds();
  uint16_t GetBridgePort() const { return m_usBridgePort.load(); }

  // One frame from the wire; only property reports change anything.
  void ProcessWiredMessage(const SShortBinaryMessagingHeader_t& header, const uint8_t* pData,
                           CPropChangesVector& changes);

  CSafeStreamBuffer* GetOrAddUARTStreamBufferFromSensor();
  CSafeStreamBuffer* GetOrAddUARTStreamBufferToSensor();
  // Schedules the next block to the sensor ("send uart to sensor"): a first
  // block waits until 96 bytes could have gathered, later ones the time 96
  // bytes take at the baud rate.
  void ScheduleSendNextUARTBlockToSensor(bool bFirst);
  // Sends up to 96 waiting bytes; they leave the ring sent or not.
  void SendUARTBlockToSensor();
  void RemoveTimeBasedTasks();
  // Opens, moves or closes the bridge after property 37 changed.
  void CheckForDifferentTCPUARTPort();
  // Closes the bridge server and its clients.
  void CloseBridge();
  // Clients connected to the bridge now.
  int GetBridgeConnectionsCount() EXCLUDES(m_mtxConnections);

  // A bridge event (from the relay, on the multiplexer's thread).
  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                int iRemotePort, const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override;
  // The address the bridge listens on.
  static constexpr const char* kBridgeAddress = "127.0.0.1";

  // The device's property changes and its expiry reach the ports one at a
  // time under this mutex (the map takes it): once expired, out of the map,
  // the device sets no port again.
  CMutualExclusion m_mtxPorts;
  bool m_bExpired GUARDED_BY(m_mtxPorts) = false;

 private:
  static void TimeToSendUARTBlockToSensor(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void AbortUARTBlockToSensor(IScheduler* pScheduler, void* pContext, int iParam);
  // The ring (made on first use); it lives as long as the device.
  CSafeStreamBuffer* GetOrAddRing(bool bFromSensor) EXCLUDES(m_mtxRings);
  void ReadFromClient(IInternetConnection* pConnection) EXCLUDES(m_mtxToSensor);
  // After a block left the ring: clients whose input waits for room are
  // read again.
  void ReleaseHeldClients() EXCLUDES(m_mtxToSensor, m_mtxConnections);

  std::atomic<uint16_t> m_usShortAddress{0};
  std::atomic<uint16_t> m_usBridgePort{0};
  CWSDevicePropsMap m_Props;
  CMutualExclusion m_mtxRings;
  CStickyPtr<CSafeStreamBuffer> m_pRingFromSensor GUARDED_BY(m_mtxRings);
  CStickyPtr<CSafeStreamBuffer> m_pRingToSensor GUARDED_BY(m_mtxRings);
  // One writer at a time into the ring to the sensor (each client's input).
  CMutualExclusion m_mtxToSensor;
  // A client's input waits in its socket until the ring has room (held,
  // IInternetConnection::HoldInput): read again only when ready, it would
  // be reported ready round after round.
  bool m_bClientsHeld GUARDED_BY(m_mtxToSensor) = false;
  CMutualExclusion m_mtxConnections;
  std::set<IInternetConnection*> m_setConnections GUARDED_BY(m_mtxConnections);
  CStickyPtr<IConnectionsListener> m_pBridgeServer GUARDED_BY(m_mtxConnections);
  // The handler the bridge's sockets call; it outlives the device for as
  // long as the multiplexer may still call it.
  CStickyPtr<CWSBridgeRelay> m_pRelay GUARDED_BY(m_mtxConnections);
  std::atomic<IWiredSender*> m_pSender{nullptr};
  std::atomic<INetworkConnectionsProvider*> m_pProvider{nullptr};
  std::atomic<IScheduler*> m_pScheduler{nullptr};
};

}  // namespace wsensor

// One connected GATT client as a messaging byte stream: the client writes
// protocol bytes into the pipe characteristic (handle 0x0009), the unit's
// bytes go back as indications of it, one outstanding at a time and each
// released from the output ring by the client's confirmation. The fixed
// attribute table (ten handles) is answered by code.
//
// The ATT MTU is the smaller of the client's offer and 512, the PDU
// buffer's size, so no PDU the client may send is ever cut.
//
// Threads: PDUs, reports and HandleError on the multiplexer's thread; Send,
// Receive, Disconnect and the queries from any thread. m_mx guards the
// socket, the output ring's in-flight block, the MTU and every write on
// the socket; it is never held while the multiplexer or the manager is
// called. The input ring is written on the multiplexer's thread only and
// read by the conversation (CSafeStreamBuffer locks its own positions).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/SocketTrafficListener.h"

namespace BT {

// What the attribute servers give their clients.
class IBTAttStore : public virtual ISticky {
 public:
  virtual bool GetLocalAddress(std::string& sAddress) = 0;
  // False (nothing copied) while the name is empty.
  virtual bool GetDeviceName(std::string& sName) = 0;
  virtual IConnectionProtocolManagement* GetConnectionManagement() = 0;
};

class CBTAttRequest : public ISocketTrafficHandler, public IInternetConnection {
 public:
  static constexpr int kDefaultMTU = 23;
  static constexpr int kPDUSize = 512;
  static constexpr int kInputSize = 512;
  static constexpr int kOutputSize = 0x100000;
  enum : uint16_t { HandlePipe = 0x0009, HandlePipeConfiguration = 0x000A, HandleName = 0x0003 };

  // Owns the accepted socket; the store and the listener outlive it.
  CBTAttRequest(IBTAttStore* pStore, int iSocket, const std::string& sPeerAddress, CSocketTrafficListener* pListener);
  ~CBTAttRequest() override;
  CBTAttRequest(const CBTAttRequest&) = delete;
  CBTAttRequest& operator=(const CBTAttRequest&) = delete;

  // After registration: takes the manager, address and name from the store
  // and reports extent 1.
  void Accept();
  // Handles one PDU as received (tests and the fuzz target call it
  // directly).
  void HandlePDU(const unsigned char* pPDU, int iLength);
  int GetMTU() const;
  uint16_t GetClientConfiguration() const { return m_wClientConfiguration.load(); }

  // ISocketTrafficHandler
  int GetEventFlags() override { return EventInput; }
  int GetSocket() override { return m_iKey.load(std::memory_order_acquire); }
  void* ReadInput() override;
  void ProcessInputObject(void*) override {}
  void HandleOutput() override {}
  void HandleError() override;

  // IInternetConnection
  void Disconnect() override;
  int GetCurrentWriteQueueLength() override;
  [[nodiscard]] int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
  int Receive(void* pBuffer, int iSize) override;
  EConnectionStatus GetConnectionStatus() override;
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override;
  int GetAvailableReadQueueLength() override;
  int GetAvailableWriteQueueLength() override;
  int GetMaxWriteQueueLength() override { return kOutputSize; }
  long long GetOutputQueueDelayTime() override { return 0; }
  std::string GetLocalAddress() const override { return m_sLocalAddress; }
  int GetLocalPort() const override { return 1; }
  void SetLocalAddress(const char*) override {}
  void SetInterfaceName(const wchar_t*) override {}
  bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
  bool HasTimePassedSincePeerNotification(long long llMicroseconds) override;

 private:
  void Report(IConnectionProtocolManagement::EConversationExtent eExtent);
  void NotePeer();
  void SendPDU(const std::vector<unsigned char>& vPDU);
  void SendError(unsigned char bOpcode, uint16_t wHandle, unsigned char bCode);
  void SendPDU_Unprotected(const unsigned char* pPDU, size_t nLength) REQUIRES(m_mx);
  void SendNextIndication_Unprotected() REQUIRES(m_mx);
  void Confirmed();
  // The pipe's bytes into the input ring, whole or not at all.
  bool PutInput(const unsigned char* pData, int iLength);
  void HandleWrite(const unsigned char* pPDU, int iLength, bool bPrepared);
  void HandleReadByType(uint16_t wStart, uint16_t wEnd, uint16_t wType);
  std::string DeviceName(int iRoom) const;

  CSocketTrafficListener* const m_pListener;
  CStickyPtr<IBTAttStore> m_pStore;
  const std::string m_sPeerAddress;
  std::string m_sLocalAddress;
  std::string m_sName;
  std::atomic<IConnectionProtocolManagement*> m_pManager{nullptr};
  std::atomic<bool> m_bConnected{false};
  std::atomic<long long> m_llPeerTime{0};
  std::atomic<uint16_t> m_wClientConfiguration{0};
  std::atomic<int> m_iKey;

  mutable CMutualExclusion m_mx;
  int m_iSocket GUARDED_BY(m_mx);
  int m_iMTU GUARDED_BY(m_mx) = kDefaultMTU;
  void* m_pInFlight GUARDED_BY(m_mx) = nullptr;
  int m_iInFlight GUARDED_BY(m_mx) = 0;
  bool m_bFullLogged GUARDED_BY(m_mx) = false;
  std::vector<unsigned char> m_vSend GUARDED_BY(m_mx);
  CStaticStickyImpl<CSafeStreamBuffer> m_Output;
  CStaticStickyImpl<CSafeStreamBuffer> m_Input;
  // The multiplexer's thread only.
  unsigned char m_abPDU[kPDUSize];
};

}  // namespace BT

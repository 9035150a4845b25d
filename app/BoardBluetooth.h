// The board's Bluetooth controller as the capture device keeps it: the
// stack the application hands over, the controller's HCI device, the GATT,
// SDP and two RFCOMM servers and the local device's events handler (on the
// socket listener), each held with the reference its maker gave. The device
// owns one; the start steps (LookForBluetooth) stay on the device.
//
// Threads: start-up, termination and the release run on the main thread;
// no lock of its own (the servers and the handler lock their own state).
#pragma once

#include "app/BluetoothStack.h"
#include "core/Sticky.h"
#include "transport/SocketTrafficListener.h"

class CBoardBluetooth {
 public:
  struct SServers {
    CStickyPtr<BT::IAttServer> m_pAtt;
    CStickyPtr<BT::IRFCommServer> m_pRFCommVRX;      // RFCOMM channel 1, messaging
    CStickyPtr<BT::IRFCommServer> m_pRFCommControl;  // RFCOMM channel 2, binary control
    CStickyPtr<BT::ISDPServer> m_pSDP;
    CStickyPtr<ISocketTrafficHandler> m_pEvents;     // on the socket listener
  };

  CBoardBluetooth() = default;
  CBoardBluetooth(const CBoardBluetooth&) = delete;
  CBoardBluetooth& operator=(const CBoardBluetooth&) = delete;

  // The stack (borrowed; none: no controller is looked for).
  void SetStack(BT::IStack* pStack) { m_pStack = pStack; }
  BT::IStack* GetStack() const { return m_pStack; }
  void SetHCIDevice(int iDevice) { m_iHCIDevice = iDevice; }
  int GetHCIDevice() const { return m_iHCIDevice; }
  SServers& Servers() { return m_Servers; }
  // Keeps what a maker returned with the one reference it gave (null: none).
  template <typename T, typename U>
  static void Keep(CStickyPtr<T>& pHeld, U* pCounted) {
    pHeld.Reset(pCounted);
    if (pCounted) pCounted->Release();
  }
  bool HasServers() const {
    return m_Servers.m_pRFCommVRX || m_Servers.m_pRFCommControl || m_Servers.m_pSDP || m_Servers.m_pAtt;
  }
  // A start found the controller: the next termination disconnects again.
  void NoteStarted() { m_bDisconnected = false; }
  // Termination, once per start: the servers, the events handler off the
  // listener, then the controller stopped; szStage names the step under way.
  void Disconnect(CSocketTrafficListener* pListener, const char*& szStage);
  // The servers' and the events handler's references (the device's release).
  void ReleaseObjects();

 private:
  BT::IStack* m_pStack = nullptr;
  int m_iHCIDevice = -1;
  bool m_bDisconnected = false;
  SServers m_Servers;
};

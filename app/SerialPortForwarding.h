// The forwarding of the board's spare serial line to peers: the ring its
// input is read into (main thread, when the port is readable) and taken from
// ("forward serial port" on the sending scheduler), the port's handler on the
// socket listener, and the counts of the bytes a full ring dropped and of
// the packets sent. The capture device owns one; the jobs, the port and the
// records stay with the device, which runs its steps inside ChangeState.
//
// Lock: m_mxForwarding guards the ring and the handler, and is held for the
// whole of a ChangeState step (the device schedules and unschedules the job
// and marks the channel's status inside it: this lock comes before the
// behaviour's). The ring itself has its own lock; a reader or writer takes a
// reference under this one and works on the ring outside it. The drop and
// packet counts belong to the one thread that changes each.
#pragma once

#include <atomic>

#include "core/Locks.h"
#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"
#include "transport/SocketTrafficListener.h"

class CLinuxSerialPort;
class CRevarazCaptureDevice;

// The serial port as a handler of the socket listener: input wanted while
// forwarding runs. The device detaches it before it goes.
class CSerialPortSocketTrafficHandler : public ISocketTrafficHandler {
 public:
  CSerialPortSocketTrafficHandler(CLinuxSerialPort* pPort, CRevarazCaptureDevice* pDevice);

  int GetEventFlags() override { return m_ucEventFlags.load(); }
  int GetSocket() override { return m_iSocket; }
  // The device reads the port into the ring.
  void* ReadInput() override;
  void ProcessInputObject(void*) override {}
  void HandleOutput() override {}
  void HandleError() override;

  void SetInputWanted(bool bWanted) { m_ucEventFlags.store(bWanted ? EventInput : 0); }
  bool IsInputWanted() const { return m_ucEventFlags.load() != 0; }
  void Detach() {
    m_ucEventFlags.store(0);
    m_pDevice.store(nullptr);
  }

 protected:
  ~CSerialPortSocketTrafficHandler() override = default;

 private:
  const int m_iSocket;
  std::atomic<CRevarazCaptureDevice*> m_pDevice;
  std::atomic<unsigned char> m_ucEventFlags{0};
};

class CSerialPortForwarding {
 public:
  // What the lock guards.
  struct SState {
    CStickyPtr<CSafeStreamBuffer> m_pRing;  // made by the first start
    CStickyPtr<CSerialPortSocketTrafficHandler> m_pHandler;  // on the listener while set
  };
  // The ring's size (bytes).
  static constexpr int RING_SIZE = 0x10000;

  CSerialPortForwarding() = default;
  ~CSerialPortForwarding() = default;
  CSerialPortForwarding(const CSerialPortForwarding&) = delete;
  CSerialPortForwarding& operator=(const CSerialPortForwarding&) = delete;

  // Runs fnStep with the lock held; its result.
  template <typename F>
  auto ChangeState(F&& fnStep) EXCLUDES(m_mxForwarding) {
    CMutexProtection lock(m_mxForwarding);
    return fnStep(m_State);
  }
  // A reference on the ring (null before the first start).
  CStickyPtr<CSafeStreamBuffer> GetRing() const EXCLUDES(m_mxForwarding);
  // True while the handler is there and wants input.
  bool IsForwarding() const EXCLUDES(m_mxForwarding);
  // Within a step: the ring made (once) and, with a listener and a port, the
  // port's handler registered on it (once); true when a handler is there.
  static bool PrepareRingAndHandler(SState& state, CLinuxSerialPort* pPort, CSocketTrafficListener* pListener,
                                    CRevarazCaptureDevice* pDevice);
  // Within a step: the handler detached, off the listener and released.
  static void ReleaseHandler(SState& state, CSocketTrafficListener* pListener);

  // Main thread: iBytes of a full ring's input were read off the port and
  // dropped (logged once per overflow); NoteInputKept ends the overflow.
  void DropInput(int iBytes);
  void NoteInputKept() { m_bDropLogged = false; }
  long long GetDropped() const { return m_llDropped.load(); }
  // Sending scheduler: the number of the next forwarded packet.
  int NextPacketNumber() { return m_iForwardRuns++; }

 private:
  mutable CMutualExclusion m_mxForwarding;
  SState m_State GUARDED_BY(m_mxForwarding);
  std::atomic<long long> m_llDropped{0};
  bool m_bDropLogged = false;
  int m_iForwardRuns = 0;
};

// The dongle's wire as the wireless-sensor tests, threads test and fuzz
// targets stand it up: an IConnection on the caller's stack, connected,
// whose queries give fixed answers; each user overrides what it scripts.
// And the receive thread's clock whose waits take no time.
#pragma once

#include "sensors/wireless/WSControlWebExtension.h"
#include "transport/ConnectionInterfaces.h"

namespace wstest {

class CWireStub : public IConnection {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  int Send(const void*, int iLength, IDataTransportHandler*) override { return iLength; }
  int Receive(void*, int) override { return 0; }
  EConnectionStatus GetConnectionStatus() override { return ConnectionConnected; }
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override { return ReadQueueEmpty; }
  int GetAvailableReadQueueLength() override { return 0; }
  int GetAvailableWriteQueueLength() override { return 4096; }
  int GetMaxWriteQueueLength() override { return 4096; }
  long long GetOutputQueueDelayTime() override { return 0; }
  int GetCurrentWriteQueueLength() override { return 0; }
  void Disconnect() override {}
};

// The receive thread's waits taking no time (a stop still ends them).
class CNoWireWaits : public wsensor::IWireClock {
 public:
  bool Wait(CWinEvent& evStop, long long) override { return evStop.Wait(0); }
  long long NowMilliseconds() override { return 0; }
};

}  // namespace wstest

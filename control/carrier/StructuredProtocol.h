// The interfaces through which structured records (the network emulation
// over USB, the writing test's progress) travel over a binary control
// channel: what sends a whole record and what receives records of types 24
// to 29. Header only; the channel (control/binctl/) implements the sender.
#pragma once

#include <cstdint>

class IDataTransportHandler;
class ITrailingBuffersProvider;

// What sends a structured record over a channel.
class IStructuredProtocolSender {
 public:
  // One whole record: the header announces ulSize plus the trailing
  // buffer 1 of pProvider (when it gives one), then the data and that
  // buffer follow. pHandler is accepted and not used. True when the whole
  // record was written.
  virtual bool SendStructuredData(uint32_t ulCommand, uint32_t ulSize, uint32_t ulParameter, const void* pData,
                                  IDataTransportHandler* pHandler, ITrailingBuffersProvider* pProvider) = 0;

 protected:
  ~IStructuredProtocolSender() = default;
};

// What receives structured records (types 24 to 29) from a channel.
class IStructuredProtocolHandler {
 public:
  // True when the type is one of the handler's.
  virtual bool HandleStructuredData(uint32_t ulCommand, uint32_t ulSize, uint32_t ulParameter, const void* pData) = 0;
  virtual void HandleDeviceDisconnection() = 0;

 protected:
  ~IStructuredProtocolHandler() = default;
};

// The record of the binary control protocol: a 12-byte header (command or
// reply code, parameter, data length; little-endian 32-bit words) followed
// by the data, records one after the other with no framing of their own.
// The interfaces through which the network emulation over USB sends and
// receives its structured records over the same stream are here too.
#pragma once

#include <cstdint>

#include "control/carrier/CarrierHeader.h"

class IDataTransportHandler;
class ITrailingBuffersProvider;

using SUSBCB = control::SUSBCB;

namespace binctl {

constexpr int kHeaderSize = static_cast<int>(control::kCarrierHeaderSize);
// The largest data length a record may announce; a longer one ends the
// session (a stream that announces more is not one this unit speaks).
constexpr uint32_t kMaxDataLength = 16u * 1024u * 1024u;
// Replies are written in pieces of at most this many bytes.
constexpr int kWritePiece = 1024 * 1024;
// The answer to a command this unit does not know.
constexpr uint32_t kReplyUnknownCommand = 80;


}  // namespace binctl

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
  virtual void HandleStructuredData(uint32_t ulCommand, uint32_t ulSize, uint32_t ulParameter,
                                    const void* pData) = 0;
  virtual void HandleDeviceDisconnection() = 0;

 protected:
  ~IStructuredProtocolHandler() = default;
};

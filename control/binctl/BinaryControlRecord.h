// The record of the binary control protocol: a 12-byte header (command or
// reply code, parameter, data length; little-endian 32-bit words) followed
// by the data, records one after the other with no framing of their own.
// The interfaces of the structured records are in control/carrier/.
#pragma once

#include <cstdint>

#include "control/carrier/CarrierHeader.h"
#include "control/carrier/StructuredProtocol.h"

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

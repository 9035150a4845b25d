// SNTP on the wire (RFC 4330): the client request the unit sends and the
// reading of a server's reply. A request carries an unguessable transmit
// timestamp, and a reply counts only when it gives that value back as its
// originate timestamp, so a datagram forged by anyone who did not see the
// request, or a late reply to an earlier request, is refused.
//
// NTP timestamps are unsigned 64-bit values: 32-bit seconds since 1900 and
// a 32-bit fraction of a second, big-endian on the wire.
#pragma once

#include <cstdint>

namespace mu {

enum {
  SntpMessageLength = 48,  // header without extensions or authenticator
  SntpPort = 123,
};

// Where the fields lie in a message.
enum {
  SntpOriginateOffset = 24,
  SntpReceiveOffset = 32,
  SntpTransmitOffset = 40,
};

// The first byte of a request: leap indicator 0, version 4, mode 3 (client).
constexpr unsigned char kSntpRequestFirstByte = 0x23;

// Writes the 48-byte request whose transmit timestamp is ullTransmitTime;
// every other byte but the first is zero.
void BuildSntpRequest(uint64_t ullTransmitTime, unsigned char (&abRequest)[SntpMessageLength]);

// What reading a reply found; only Taken fills the reply.
enum class ESntpReplyCheck : int {
  Taken = 0,
  TooShort = 1,        // fewer than 48 bytes
  WrongMode = 2,       // neither server (4) nor broadcast (5)
  Unsynchronised = 3,  // leap indicator 3: the server's clock is not set
  KissOfDeath = 4,     // stratum 0: the server refuses to serve
  WrongOriginate = 5,  // not the answer to the request that was sent
  NoTransmitTime = 6,  // transmit timestamp 0: the server gave no time
};

// The two server times a reply gives.
struct SSntpReply {
  uint64_t m_ullReceiveTime;   // T2: when the request reached the server
  uint64_t m_ullTransmitTime;  // T3: when the reply left it
};

// Reads a datagram as the reply to the request sent with
// ullRequestTransmitTime. Nothing beyond iLength bytes is read.
[[nodiscard]] ESntpReplyCheck ReadSntpReply(const void* pData, int iLength,
                                            uint64_t ullRequestTransmitTime, SSntpReply& rReply);

}  // namespace mu

// The media packet: the unit in which media and other stream data travel
// through the device application (video units, AAC frames, serial-port
// blocks, sensor streams), its flag bits, the names of the media writer's
// queues, and how a packet is stored in and taken out of a byte ring.
//
// A packet never owns its payload. In a ring, the record is copied into the
// start of one contiguous block with the payload right behind it; a packet
// taken out points at its payload where it lies in the ring until the block
// is released.
#pragma once

#include <cstdint>

#include "messaging/connection/packets/MediaPacket.h"  // SMediaPacket, the one record of the tree
#include "records/SharedEnumerations.h"

class CSafeStreamBuffer;

// SMediaPacket is the record of messaging/connection/packets: one definition
// for producers, rings, the hub and the binary packets. It is plain and
// trivially copyable, so rings copy it byte for byte.

// Flag bits of SMediaPacket::dwFlags.
enum EMediaPacketFlags : uint32_t {
  MPF_FIRST_FRAGMENT = 0x01,
  MPF_LAST_FRAGMENT = 0x02,
  MPF_KEY_FRAME = 0x08,
  MPF_PARAMETER_SETS = 0x10,
  // What producers hand over: whole units.
  MPF_WHOLE_UNIT = MPF_FIRST_FRAGMENT | MPF_LAST_FRAGMENT,
  MPF_WHOLE_KEY_FRAME_UNIT = MPF_WHOLE_UNIT | MPF_KEY_FRAME,          // 0x0B
  MPF_WHOLE_PARAMETER_SET_UNIT = MPF_WHOLE_UNIT | MPF_PARAMETER_SETS,  // 0x13
};

// Destination bits of SMediaPacket::dwDestinations.
enum EMediaPacketDestinationBits : uint32_t {
  MPD_BROADCAST = 0x01,
  MPD_RECORDING = 0x02,
};

// The ring of a media queue.
enum EQueueType : int {
  QT_AUDIO = 0,
  QT_VIDEO = 1,
};

// EMediaStreamDestination (MSD_BROADCAST 0, MSD_RECORDING 1) names the media
// writer's two queues; it is shared with the records.

// Why a take from a ring gave no packet.
enum class EPacketTakeResult {
  Taken,
  Empty,             // nothing unread
  ShorterThanRecord, // the block at the head cannot hold a record
  NoPayload,         // the record's iDataLength is 0 or less
  PayloadCut,        // the block ends before the record's payload does
};

namespace mu {

// The kind a received media binary packet carries, by its binary packet type:
// 1-1, 2-2, 21-7, 39-9, 42-10, 50-6, 52-12, 63-13, 64-14; SCT_UNDEFINED
// for every other type (no packet is made).
ESourceChannelType ChannelTypeOfBinaryPacket(uint32_t uBinaryPacketType);
// The binary packet type that carries a kind; 0 for kinds without one.
uint32_t BinaryPacketTypeOfChannel(ESourceChannelType eType);

// The flags of one fragment of a packet: the packet's other bits with the
// fragment's own first and last bits.
uint32_t FragmentFlags(uint32_t dwPacketFlags, bool bFirst, bool bLast);

// The bytes a packet takes in a ring: record plus payload.
int RingBlockSize(const SMediaPacket& packet);

// Copies the record and its payload into one block of the ring and commits
// it. False, with nothing written, when iDataLength is 0 or less, the payload
// pointer is null or the ring has no contiguous room (the writer never waits).
[[nodiscard]] bool StoreMediaPacket(CSafeStreamBuffer& ring, const SMediaPacket& packet);

// Peeks at the block at the ring's read position without waiting. On Taken
// the record is copied into packet and its pData points at the payload inside
// the ring; the block stays until ReleaseMediaPacket. Any other result gives
// no packet; the block stays where it is (see DiscardRingHead).
[[nodiscard]] EPacketTakeResult TakeMediaPacket(CSafeStreamBuffer& ring, SMediaPacket& packet);

// Releases exactly the block of a packet taken by TakeMediaPacket.
bool ReleaseMediaPacket(CSafeStreamBuffer& ring, const SMediaPacket& packet);

// Releases all contiguous unread bytes at the head, after a refused take, so
// that a malformed block cannot stall the ring. Returns the bytes dropped.
int DiscardRingHead(CSafeStreamBuffer& ring);

// Text of a take result for messages.
const char* PacketTakeResultText(EPacketTakeResult eResult);

}  // namespace mu

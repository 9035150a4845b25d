// Media packets in byte rings, and the map between stream kinds and media
// binary packet types.
#include "media/MediaPacket.h"

#include <cstring>
#include <type_traits>

#include "core/SafeStreamBuffer.h"

// Stores packets in a byte ring as one block, the record followed by its payload, and reads them
// back from the ring's head. StoreMediaPacket reserves a block, fills it and commits it. On the
// reading side TakeMediaPacket only looks, so the caller must follow it with ReleaseMediaPacket,
// or with DiscardRingHead when the block was refused, before the next packet can be seen. Two
// lookups over one table translate between stream kinds and binary packet types.
static_assert(std::is_trivially_copyable<SMediaPacket>::value, "the record is copied into rings byte for byte");

namespace {

struct SBinaryTypeOfKind {
  uint32_t uBinaryType;
  ESourceChannelType eKind;
};

// Both lookups return the first match, so a number or a kind entered twice would hide its second
// entry.
const SBinaryTypeOfKind g_aBinaryTypesOfKinds[] = {
    {1, SCT_VIDEO},          {2, SCT_AUDIO},       {21, SCT_AUDIO_OUT},
    {39, SCT_ECG_STREAM},    {42, SCT_DIAGNOSTIC_STREAM}, {50, SCT_VIDEO_OUT},
    {52, SCT_TEMPERATURE},   {63, SCT_SERIAL_PORT}, {64, SCT_SERIAL_PORT_OUT},
};

constexpr int RECORD_SIZE = static_cast<int>(sizeof(SMediaPacket));

}  // namespace

namespace mu {

ESourceChannelType ChannelTypeOfBinaryPacket(uint32_t uBinaryPacketType) {
  for (const auto& entry : g_aBinaryTypesOfKinds) {
    if (entry.uBinaryType == uBinaryPacketType) return entry.eKind;
  }
  return SCT_UNDEFINED;
}

uint32_t BinaryPacketTypeOfChannel(ESourceChannelType eType) {
  for (const auto& entry : g_aBinaryTypesOfKinds) {
    if (entry.eKind == eType) return entry.uBinaryType;
  }
  return 0;
}

// A whole key frame, 0x0B, split in three gives 0x09, 0x08 and 0x0A: the key-frame bit stays on
// each piece.
uint32_t FragmentFlags(uint32_t dwPacketFlags, bool bFirst, bool bLast) {
  uint32_t dwFlags = dwPacketFlags & ~static_cast<uint32_t>(MPF_WHOLE_UNIT);
  if (bFirst) dwFlags |= MPF_FIRST_FRAGMENT;
  if (bLast) dwFlags |= MPF_LAST_FRAGMENT;
  return dwFlags;
}

int RingBlockSize(const SMediaPacket& packet) { return RECORD_SIZE + packet.iDataLength; }

bool StoreMediaPacket(CSafeStreamBuffer& ring, const SMediaPacket& packet) {
  if (packet.iDataLength <= 0 || packet.pData == nullptr) return false;
  // Keeps the sum in RingBlockSize within int.
  if (packet.iDataLength > INT32_MAX - RECORD_SIZE) return false;
  const int iSize = RingBlockSize(packet);
  auto* pBlock = static_cast<uint8_t*>(ring.AllocateBlock(iSize));
  if (pBlock == nullptr) return false;
  // The copied record still holds the producer's pData; TakeMediaPacket replaces it with the
  // payload's place in the ring.
  std::memcpy(pBlock, &packet, sizeof(SMediaPacket));
  std::memcpy(pBlock + RECORD_SIZE, packet.pData, static_cast<size_t>(packet.iDataLength));
  return ring.CommitWrittenBlock(pBlock, iSize);
}

EPacketTakeResult TakeMediaPacket(CSafeStreamBuffer& ring, SMediaPacket& packet) {
  int iAvailable = 0;
  const auto* pBlock = static_cast<const uint8_t*>(ring.PollBlockToRead(iAvailable));
  if (pBlock == nullptr || iAvailable <= 0) return EPacketTakeResult::Empty;
  if (iAvailable < RECORD_SIZE) return EPacketTakeResult::ShorterThanRecord;
  SMediaPacket record;
  std::memcpy(&record, pBlock, sizeof(SMediaPacket));
  if (record.iDataLength <= 0) return EPacketTakeResult::NoPayload;
  // More bytes than needed are accepted, since further packets may lie behind this one.
  if (record.iDataLength > iAvailable - RECORD_SIZE) return EPacketTakeResult::PayloadCut;
  record.pData = pBlock + RECORD_SIZE;
  packet = record;
  return EPacketTakeResult::Taken;
}

bool ReleaseMediaPacket(CSafeStreamBuffer& ring, const SMediaPacket& packet) {
  if (packet.pData == nullptr || packet.iDataLength <= 0) return false;
  // The block start is found by stepping back from pData, so pData and iDataLength must still be
  // as TakeMediaPacket set them.
  return ring.CommitReadBlock(const_cast<uint8_t*>(packet.pData - RECORD_SIZE), RingBlockSize(packet));
}

int DiscardRingHead(CSafeStreamBuffer& ring) {
  int iAvailable = 0;
  void* pBlock = ring.PollBlockToRead(iAvailable);
  if (pBlock == nullptr || iAvailable <= 0) return 0;
  return ring.CommitReadBlock(pBlock, iAvailable) ? iAvailable : 0;
}

const char* PacketTakeResultText(EPacketTakeResult eResult) {
  switch (eResult) {
    case EPacketTakeResult::Taken: return "taken";
    case EPacketTakeResult::Empty: return "empty";
    case EPacketTakeResult::ShorterThanRecord: return "block shorter than a packet record";
    case EPacketTakeResult::NoPayload: return "packet without payload";
    case EPacketTakeResult::PayloadCut: return "block shorter than its packet";
  }
  return "unknown";
}

}  // namespace mu

// The binary packet: its per-type wire layouts, the writer and the reader.
//
// Each type's layout is one list of field codes below; writing, reading and
// the header size all walk the same list, so the three cannot disagree.
#include "messaging/connection/packets/BinaryPacket.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"

namespace {

// One wire field of a layout.
enum EWireField : uint8_t {
  // Ends every layout, and each walk stops on it. The codes themselves do not go on the wire, so
  // their numbers are free to change. A new code needs a case in both PlaceFieldsOfType and
  // ReadFieldsOfType, and one in FieldWidth unless it is 4 bytes wide.
  WF_END = 0,
  WF_DEVICE_ID,         // 4
  WF_CHANNEL_INDEX4,    // 4
  WF_CHANNEL_INDEX2,    // 2
  WF_CHANNEL_INDEX1,    // 1
  WF_CHANNEL_TYPE1,     // 1
  WF_PACKET_INDEX,      // 4
  WF_FLAGS,             // 4
  WF_TIMESTAMP,         // 8
  WF_PAYLOAD_LENGTH4,   // 4
  WF_PAYLOAD_LENGTH2,   // 2
  WF_PAYLOAD_LENGTH1,   // 1
  // Must be the first field of a layout: HasMonitorsList looks only at the first entry, and the
  // reader expects the list right behind the common header.
  WF_MONITORS,          // 4 + 4n
  WF_TEST_VALUE,        // 4
  WF_CONNECTION_TOKEN,  // 4
  WF_EXCHANGE_ID,       // 4
  WF_BLOCK_CRC,         // 4
  WF_ACK_NUMBER,        // 4
  WF_SATELLITES,        // 4
  WF_GLOBAL_TIME,       // 4
  WF_LATITUDE,          // 4, signed
  WF_LONGITUDE,         // 4, signed
  WF_HEIGHT,            // 4, signed
  WF_STREAM_SESSION,    // 1
  WF_STREAM_WINDOW,     // 2
  WF_FRAME_SIZE,        // 2
  // A 2-byte count c followed by c numbers of 4 bytes, so three serials take 2 + 12 = 14 bytes.
  WF_SERIALS,           // 2 + 4c
  WF_OFFSETS,           // 2 + 8c
  WF_FILE_SIZE8,        // 8
  // Shares m_ullFileSize with the 8-byte form; a type that carries this field transmits just the
  // lower half of the size.
  WF_FILE_SIZE4,        // 4 (low 32 bits)
  WF_BLOCK_OFFSET,      // 8
  WF_RANGE_END,         // 8
  WF_SIGNAL_QUALITY,    // 1
  WF_MINUTES_ALIVE,     // 4
  WF_BATTERY_VOLTAGE,   // 4
  WF_BATTERY_CHARGE,    // 4
  WF_BATTERY_VALUE,     // 4
  WF_DESTINATION,       // 4
  WF_BITRATE,           // 4
  WF_FRAME_RATE,        // 4
  WF_WIFI_VALUE,        // 4
  WF_WIFI_BYTE1,        // 1
  WF_WIFI_BYTE2,        // 1
  WF_WIFI_BYTE3,        // 1
  WF_WIFI_BYTE4,        // 1
  WF_MOTION_VALUE,      // 2
  WF_FRAME_COUNT,       // 4
  WF_PLAYBACK_POS1,     // 4
  WF_PLAYBACK_POS2,     // 4
  WF_PLAYBACK_KIND,     // 1
  WF_ARRIVED_COUNT,     // 4
  WF_MISSING_COUNT,     // 4
  WF_FOURTH_COUNTER,    // 4
  WF_FIRST_TIME,        // 8
  WF_LAST_TIME,         // 8
  WF_DATA_BYTES,        // 8
};

// Fixed wire width of a field (lists and arrays: their count field only).
int FieldWidth(uint8_t f) {
  // A field that is not 4 bytes wide has to be listed here. The header size and the reader's step
  // both come from this function, while the writer's step comes from the call it uses, so the two
  // must agree.
  switch (f) {
    case WF_CHANNEL_INDEX1:
    case WF_CHANNEL_TYPE1:
    case WF_PAYLOAD_LENGTH1:
    case WF_STREAM_SESSION:
    case WF_SIGNAL_QUALITY:
    case WF_WIFI_BYTE1:
    case WF_WIFI_BYTE2:
    case WF_WIFI_BYTE3:
    case WF_WIFI_BYTE4:
    case WF_PLAYBACK_KIND:
      return 1;
    case WF_CHANNEL_INDEX2:
    case WF_PAYLOAD_LENGTH2:
    case WF_STREAM_WINDOW:
    case WF_FRAME_SIZE:
    case WF_SERIALS:
    case WF_OFFSETS:
    case WF_MOTION_VALUE:
      return 2;
    case WF_TIMESTAMP:
    case WF_FILE_SIZE8:
    case WF_BLOCK_OFFSET:
    case WF_RANGE_END:
    case WF_FIRST_TIME:
    case WF_LAST_TIME:
    case WF_DATA_BYTES:
      return 8;
    case WF_END:
      return 0;
    // The monitors list lands here as well, with the 4 bytes of its count.
    default:
      return 4;
  }
}

// CreateMediaPacketFromItems writes these fields at offsets of its own without walking the list,
// so a change of order or width here must be made there too.
#define MEDIA_FIELDS \
  WF_DEVICE_ID, WF_CHANNEL_INDEX4, WF_PACKET_INDEX, WF_FLAGS, WF_PAYLOAD_LENGTH4, WF_TIMESTAMP
// The playback data comes before the media fields because the monitors list has to lead the
// layout. With one monitor the header is 5 + 8 + 16 + 28 = 57 bytes.
#define PLAYBACK_FIELDS \
  WF_MONITORS, WF_PLAYBACK_POS1, WF_FRAME_COUNT, WF_FILE_SIZE4, WF_PLAYBACK_POS2, MEDIA_FIELDS
#define FILE_BLOCK_FIELDS WF_EXCHANGE_ID, WF_BLOCK_OFFSET, WF_BLOCK_CRC, WF_PAYLOAD_LENGTH4
#define LOCATION_FIELDS WF_FLAGS, WF_DEVICE_ID, WF_LATITUDE, WF_LONGITUDE, WF_HEIGHT
#define UDP_FORWARD_FIELDS \
  WF_MONITORS, WF_DEVICE_ID, WF_CHANNEL_INDEX2, WF_EXCHANGE_ID, WF_PAYLOAD_LENGTH4

// The media fields take 28 bytes, which makes a header of 33 with the 5 common bytes. The payload
// starts behind the timestamp, not directly behind its length.
const uint8_t kMedia[] = {MEDIA_FIELDS, WF_END};
const uint8_t kTestValue[] = {WF_TEST_VALUE, WF_END};
const uint8_t kPlayback[] = {PLAYBACK_FIELDS, WF_END};
const uint8_t kFeedback[] = {WF_FLAGS,        WF_ARRIVED_COUNT, WF_MISSING_COUNT, WF_FOURTH_COUNTER,
                             WF_FIRST_TIME,   WF_LAST_TIME,     WF_DATA_BYTES,    WF_END};
// An accepted type that consists of the common header alone, unlike a null entry in the table,
// which is refused on reading.
const uint8_t kNone[] = {WF_END};
const uint8_t kToken[] = {WF_CONNECTION_TOKEN, WF_END};
// The 2-byte length limits the payload to 65535 bytes; CalculatePacketSize refuses more.
const uint8_t kCompressed[] = {WF_PAYLOAD_LENGTH2, WF_END};
const uint8_t kFileBlock[] = {FILE_BLOCK_FIELDS, WF_END};
const uint8_t kDeviceFileBlock[] = {WF_MONITORS, WF_FILE_SIZE8, WF_DEVICE_ID, FILE_BLOCK_FIELDS,
                                    WF_END};
const uint8_t kCompressedPiece[] = {WF_FLAGS, WF_PACKET_INDEX, WF_ACK_NUMBER, WF_PAYLOAD_LENGTH2,
                                    WF_END};
const uint8_t kLocation[] = {LOCATION_FIELDS, WF_END};
const uint8_t kSignal[] = {WF_DEVICE_ID, WF_SIGNAL_QUALITY, WF_END};
const uint8_t kFileError[] = {WF_MONITORS, WF_EXCHANGE_ID, WF_DEVICE_ID, WF_END};
const uint8_t kExchange[] = {WF_EXCHANGE_ID, WF_END};
const uint8_t kPing[] = {WF_EXCHANGE_ID, WF_PAYLOAD_LENGTH4, WF_END};
const uint8_t kSatellites[] = {WF_DEVICE_ID, WF_SATELLITES, WF_END};
const uint8_t kBattery[] = {WF_DEVICE_ID,       WF_FLAGS,         WF_BATTERY_VOLTAGE,
                            WF_BATTERY_CHARGE,  WF_BATTERY_VALUE, WF_END};
const uint8_t kLocationTimestamp[] = {WF_TIMESTAMP, WF_SATELLITES, LOCATION_FIELDS, WF_END};
const uint8_t kMinutes[] = {WF_DEVICE_ID, WF_MINUTES_ALIVE, WF_END};
const uint8_t kLocationPlayback[] = {WF_MONITORS,  WF_TIMESTAMP,      WF_FLAGS,
                                     WF_DEVICE_ID, WF_LATITUDE,       WF_LONGITUDE,
                                     WF_HEIGHT,    WF_PLAYBACK_POS2,  WF_CHANNEL_INDEX4,
                                     WF_PLAYBACK_KIND, WF_END};
const uint8_t kRangeRequest[] = {WF_MONITORS,     WF_DEVICE_ID, WF_EXCHANGE_ID,
                                 WF_BLOCK_OFFSET, WF_RANGE_END, WF_END};
const uint8_t kEncoder[] = {WF_DEVICE_ID, WF_CHANNEL_INDEX4, WF_DESTINATION,
                            WF_BITRATE,   WF_FRAME_RATE,     WF_FLAGS,       WF_END};
const uint8_t kLocationGlobalTime[] = {WF_GLOBAL_TIME, WF_TIMESTAMP, WF_SATELLITES, LOCATION_FIELDS,
                                       WF_END};
// The third byte goes before the second on the wire. Writer and reader tie each code to the same
// array element, so the order matters to the peer only.
const uint8_t kWifi[] = {WF_DEVICE_ID,  WF_FLAGS,      WF_WIFI_VALUE, WF_WIFI_BYTE1,
                         WF_WIFI_BYTE3, WF_WIFI_BYTE2, WF_WIFI_BYTE4, WF_PAYLOAD_LENGTH1, WF_END};
const uint8_t kBlockAck[] = {WF_MONITORS, WF_DEVICE_ID, WF_EXCHANGE_ID, WF_BLOCK_OFFSET, WF_END};
const uint8_t kReserved40[] = {WF_DEVICE_ID,    WF_CHANNEL_INDEX1, WF_CHANNEL_TYPE1,
                               WF_PACKET_INDEX, WF_TIMESTAMP,      WF_END};
const uint8_t kMissingPackets[] = {WF_DEVICE_ID,    WF_CHANNEL_INDEX1, WF_CHANNEL_TYPE1,
                                   WF_PACKET_INDEX, WF_MISSING_COUNT,  WF_END};
const uint8_t kDeviceOnly[] = {WF_DEVICE_ID, WF_END};
const uint8_t kStreamData[] = {WF_STREAM_SESSION, WF_PACKET_INDEX, WF_PAYLOAD_LENGTH2, WF_END};
const uint8_t kStreamAck[] = {WF_STREAM_SESSION, WF_PACKET_INDEX, WF_END};
const uint8_t kStreamSession[] = {WF_STREAM_SESSION, WF_END};
const uint8_t kStreamStart[] = {WF_STREAM_SESSION, WF_STREAM_WINDOW, WF_FRAME_SIZE, WF_END};
const uint8_t kMotion[] = {WF_DEVICE_ID, WF_CHANNEL_INDEX2, WF_MOTION_VALUE, WF_END};
// The serials start at byte 8, after 5 common bytes, 1 for the session and 2 for the count.
// CreatePacketFromItems relies on this position.
const uint8_t kMultiAck[] = {WF_STREAM_SESSION, WF_SERIALS, WF_END};
const uint8_t kFeatures[] = {WF_STREAM_SESSION, WF_FLAGS, WF_END};
// The offsets start at byte 19 + 4n for n monitors. CreatePacketFromItems works out this position
// by itself, so it must follow any change made here.
const uint8_t kMultiBlockAck[] = {WF_MONITORS, WF_DEVICE_ID, WF_EXCHANGE_ID, WF_OFFSETS, WF_END};
const uint8_t kUdpForward[] = {UDP_FORWARD_FIELDS, WF_END};

// The layout of every wire type; null for the refused types and the tags.
const uint8_t* const kLayouts[67] = {
    nullptr,              // 0
    kMedia,               // 1 video
    kMedia,               // 2 audio
    nullptr,              // 3
    kTestValue,           // 4
    kTestValue,           // 5
    kPlayback,            // 6
    kPlayback,            // 7
    kFeedback,            // 8
    kNone,                // 9
    kToken,               // 10
    kNone,                // 11
    nullptr,              // 12
    kCompressed,          // 13
    kFileBlock,           // 14
    kDeviceFileBlock,     // 15
    kNone,                // 16
    kNone,                // 17
    kCompressedPiece,     // 18
    kLocation,            // 19
    kSignal,              // 20
    kMedia,               // 21 audio out
    kFileError,           // 22
    kFileError,           // 23
    kExchange,            // 24
    kPing,                // 25
    kPing,                // 26
    kSatellites,          // 27
    kBattery,             // 28
    kLocationTimestamp,   // 29
    nullptr,              // 30
    kMinutes,             // 31
    kLocationPlayback,    // 32
    kRangeRequest,        // 33
    kEncoder,             // 34
    kLocationGlobalTime,  // 35
    kWifi,                // 36
    kBlockAck,            // 37
    kPlayback,            // 38
    kMedia,               // 39 ECG
    kReserved40,          // 40
    kMissingPackets,      // 41
    kMedia,               // 42 diagnostic
    kDeviceOnly,          // 43
    kStreamData,          // 44
    kStreamAck,           // 45
    kStreamSession,       // 46
    kStreamStart,         // 47
    kStreamStart,         // 48
    kStreamSession,       // 49
    kMedia,               // 50 video out
    kMotion,              // 51
    kMedia,               // 52 temperature
    kMultiAck,            // 53
    kFeatures,            // 54
    kMultiBlockAck,       // 55
    nullptr,              // 56..61 tags
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    kStreamSession,       // 62
    kMedia,               // 63 serial port
    kMedia,               // 64 serial port out
    kUdpForward,          // 65
    kUdpForward,          // 66
};

// The type byte of a received packet can be anything up to 255; values beyond the table get the
// same null as the refused types.
const uint8_t* LayoutOf(uint32_t uType) { return uType < 67 ? kLayouts[uType] : nullptr; }

// Width of the payload length field of a layout; 0 when it has no payload.
int PayloadLengthWidth(const uint8_t* pLayout) {
  // The width also sets the largest payload that can be written. A result of 0 makes the writer
  // drop any payload and the reader refuse trailing bytes.
  if (!pLayout) return 0;
  for (const uint8_t* f = pLayout; *f != WF_END; ++f) {
    if (*f == WF_PAYLOAD_LENGTH4) return 4;
    if (*f == WF_PAYLOAD_LENGTH2) return 2;
    if (*f == WF_PAYLOAD_LENGTH1) return 1;
  }
  return 0;
}

bool HasMonitorsList(const uint8_t* pLayout) { return pLayout && pLayout[0] == WF_MONITORS; }

// A null layout has no fields, so the answer is false.
bool LayoutHas(const uint8_t* pLayout, uint8_t uField) {
  for (const uint8_t* f = pLayout; f && *f != WF_END; ++f)
    if (*f == uField) return true;
  return false;
}

// Header size of a layout with n monitor IDs and array counts (negative
// counts count as 0); the common header alone without a layout.
long long LayoutHeaderSize(const uint8_t* pLayout, long long llMonitors, int iSerials,
                           int iOffsets) {
  // Summed in 64 bits because the monitor count may come straight from the wire and reach
  // 4294967295. A multi-ack with three serials gives 5 + 1 + 2 + 12 = 20.
  long long llSize = SBinaryPacketFields::COMMON_HEADER_SIZE;
  for (const uint8_t* f = pLayout; f && *f != WF_END; ++f) {
    llSize += FieldWidth(*f);
    if (*f == WF_MONITORS) llSize += 4LL * llMonitors;
    if (*f == WF_SERIALS && iSerials > 0) llSize += 4LL * iSerials;
    if (*f == WF_OFFSETS && iOffsets > 0) llSize += 8LL * iOffsets;
  }
  return llSize;
}

// Truncation toward zero, except that a product a few rounding steps short
// of a whole number counts as that number: 1.13 V is 112.99999999999999
// hundredths in binary, and a value read off the wire must write back the
// same wire value.
double TruncScaled(double d) {
  // The tolerance grows with the value and is about 2e-13 at 113. So 112.99999999999999 counts as
  // 113, while 112.5 is far outside it and is cut to 112.
  const double dNearest = std::nearbyint(d);
  if (std::fabs(d - dNearest) <= 8 * std::numeric_limits<double>::epsilon() * std::fabs(dNearest))
    return dNearest;
  return std::trunc(d);
}

// Truncation toward zero into the signed 32-bit range (NaN gives 0).
int32_t TruncToInt32(double d) {
  // Comes first because a NaN fails both range checks below, and converting it to an integer is
  // undefined.
  if (std::isnan(d)) return 0;
  d = TruncScaled(d);
  // A value outside the range is set to the nearest limit, since the plain conversion would be
  // undefined for it.
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

uint32_t TruncToUInt32(double d) {
  // Negative values go out as 0, because the field has no sign.
  if (std::isnan(d) || d <= 0) return 0;
  d = TruncScaled(d);
  if (d >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(d);
}

// The largest signed 32-bit number stands for the end of the scale, 90 degrees of latitude or 180
// of longitude. A latitude of 45 becomes 1073741823.5 and is cut to 1073741823.
constexpr double kCoordinateScale = 2147483647.0;

// Bounded little-endian writer over the block.
class CWireWriter {
 public:
  // Neither pointer is owned. Once a write has failed, all later ones are refused too, so a caller
  // may write a run of fields and ask Ok once at the end.
  CWireWriter(unsigned char* p, const unsigned char* pEnd) : m_p(p), m_pEnd(pEnd) {}
  // Compares the distance that is left, so no pointer beyond the end of the block is ever formed.
  bool Room(int n) const { return m_bOk && n >= 0 && m_pEnd - m_p >= n; }
  // Keeps the low 8 bits only: a channel index of 300 in a one-byte field goes out as 44.
  void U8(uint32_t v) {
    if (!Check(1)) return;
    *m_p++ = static_cast<unsigned char>(v);
  }
  void U16(uint32_t v) {
    if (!Check(2)) return;
    mu::IntToTwoBytesLE(v, m_p);
    m_p += 2;
  }
  void U32(uint32_t v) {
    if (!Check(4)) return;
    mu::IntToFourBytesLE(v, m_p);
    m_p += 4;
  }
  void U64(uint64_t v) {
    if (!Check(8)) return;
    mu::IntToEightBytesLE(v, m_p);
    m_p += 8;
  }
  bool Check(int n) {
    if (!Room(n)) m_bOk = false;
    return m_bOk;
  }
  // Hands out the position itself, not a copy, so that the helpers for lists and payload can move
  // this writer forward.
  unsigned char*& Cursor() { return m_p; }
  bool Ok() const { return m_bOk; }
  // The list helpers use a writer of their own, whose failure would not show in this one; the
  // caller passes it on through here.
  void Fail() { m_bOk = false; }

 private:
  unsigned char* m_p;
  const unsigned char* m_pEnd;
  bool m_bOk = true;
};

}  // namespace

// ---- Life ------------------------------------------------------------------

SBinaryPacketFields::SBinaryPacketFields()
    : m_pStaticBlock(nullptr), m_uiStaticBlockSize(0) {
  // The link to the pool is set here and not in Reset, so that a pool packet stays tied to its
  // pool however often it is reset. The static block is already null at this point, because Reset
  // looks at it.
  m_pOwningPool = nullptr;
  m_iPoolSlot = -1;
  Reset();
}

SBinaryPacketFields::~SBinaryPacketFields() = default;

// Back to the state of a new packet, apart from the pool link and the static block. It takes no
// lock, so the caller must be the only user of the packet.
void SBinaryPacketFields::Reset() {
  m_vMonitors.clear();
  m_bptPacketType = BPT_NONE;
  m_iPoolStatus.store(PPS_AVAILABLE, std::memory_order_relaxed);
  m_bValid = false;
  m_bPayloadInline = true;
  m_bInTransport = false;
  m_bNeedsTransportCompletion = false;
  m_pChainedTransportHandler = nullptr;
  ClearTypedFields();
  m_byVersion = FORMAT_VERSION;
  m_pPacketBytes = nullptr;
  m_iPacketLength = 0;
  m_pPayloadPtr = nullptr;
  m_iPayloadLength = 0;
  m_iOutstandingTransports = 0;
  m_iLastTransportResult = 0;
  // An owned block goes; a pool packet keeps its piece of the pool.
  m_Block.Destroy();
  // Destroy has detached the block from the pool's memory as well, so that memory is attached
  // again here.
  if (m_pStaticBlock) m_Block.AssignStaticBlock(m_pStaticBlock, m_uiStaticBlockSize);
}

void SBinaryPacketFields::ClearTypedFields() {
  // Assigning a freshly made base part resets all its fields at once, and a field added to that
  // structure needs no line here. The two wire pointers are cleared on their own because they
  // point into packet bytes that may be gone.
  static_cast<SBinaryPacketTypedFields&>(*this) = SBinaryPacketTypedFields();
  m_pSerialsWire = nullptr;
  m_pOffsetsWire = nullptr;
}

// The lighter reset: type, typed fields, monitors and block stay as they are. The payload pointer
// stays too, but the length of 0 makes it count for nothing.
void SBinaryPacketFields::MinimalReset() {
  m_pChainedTransportHandler = nullptr;
  m_bValid = false;
  m_bNeedsTransportCompletion = false;
  m_iPayloadLength = 0;
  m_bPayloadInline = true;
}

// The memory is remembered as well as attached, so that each Reset can return to it. It must
// therefore outlive the packet's use of it. Null memory is taken with size 0.
void SBinaryPacketFields::BindStaticBlock(void* pMemory, unsigned int uiSize,
                                          CBinaryPacketsPool* pPool) {
  m_pStaticBlock = pMemory;
  m_uiStaticBlockSize = pMemory ? uiSize : 0;
  m_Block.AssignStaticBlock(pMemory, m_uiStaticBlockSize);
  m_pOwningPool = pPool;
}

// ---- Type tables -------------------------------------------------------------

bool SBinaryPacketFields::IsAcceptedType(uint32_t uType) { return LayoutOf(uType) != nullptr; }

// Null for a type outside the stream protocol, so a caller can also use the label as a test.
const char* SBinaryPacketFields::GetStreamPacketLabel(uint32_t uType) {
  switch (uType) {
    case BPT_STREAM_DATA: return "Data";
    case BPT_STREAM_ACK: return "Ack";
    case BPT_STREAM_RESET: return "Reset";
    case BPT_STREAM_CLIENT_START: return "Client Start";
    case BPT_STREAM_SERVER_START: return "Server Start";
    case BPT_STREAM_END: return "End";
    case BPT_STREAM_MULTI_ACK: return "Multi-Ack";
    case BPT_STREAM_FEATURES: return "Features";
    case BPT_STREAM_ALIVE: return "Alive";
    default: return nullptr;
  }
}

// The counterpart of ChannelTypeFromMediaType; a new media type has to be added to both, or a
// channel type won't survive the way there and back.
SBinaryPacketFields::EBinaryPacketType SBinaryPacketFields::MediaTypeFromChannelType(
    ESourceChannelType eType) {
  switch (eType) {
    case SCT_VIDEO: return BPT_VIDEO;
    case SCT_AUDIO: return BPT_AUDIO;
    case SCT_VIDEO_OUT: return BPT_VIDEO_OUT;
    case SCT_AUDIO_OUT: return BPT_AUDIO_OUT;
    case SCT_ECG_STREAM: return BPT_ECG_STREAM;
    case SCT_DIAGNOSTIC_STREAM: return BPT_DIAGNOSTIC_STREAM;
    case SCT_TEMPERATURE: return BPT_TEMPERATURE;
    case SCT_SERIAL_PORT: return BPT_SERIAL_PORT;
    case SCT_SERIAL_PORT_OUT: return BPT_SERIAL_PORT_OUT;
    default: return BPT_NONE;
  }
}

ESourceChannelType SBinaryPacketFields::ChannelTypeFromMediaType(uint32_t uType) {
  switch (uType) {
    case BPT_VIDEO: return SCT_VIDEO;
    case BPT_AUDIO: return SCT_AUDIO;
    case BPT_VIDEO_OUT: return SCT_VIDEO_OUT;
    case BPT_AUDIO_OUT: return SCT_AUDIO_OUT;
    case BPT_ECG_STREAM: return SCT_ECG_STREAM;
    case BPT_DIAGNOSTIC_STREAM: return SCT_DIAGNOSTIC_STREAM;
    case BPT_TEMPERATURE: return SCT_TEMPERATURE;
    case BPT_SERIAL_PORT: return SCT_SERIAL_PORT;
    case BPT_SERIAL_PORT_OUT: return SCT_SERIAL_PORT_OUT;
    // Any type that isn't media ends up here, so the caller has to expect an undefined channel
    // type.
    default: return SCT_UNDEFINED;
  }
}

// ---- Sizes -------------------------------------------------------------------

int SBinaryPacketFields::GetPacketHeaderSize() const {
  const long long llSize =
      LayoutHeaderSize(LayoutOf(m_bptPacketType), static_cast<long long>(m_vMonitors.size()),
                       m_iSerialsCount, m_iOffsetsCount);
  // The sum may exceed an int when the monitors list is huge; -1 then stops the size calculation.
  // For a type without a layout the result is the 5 common bytes.
  return llSize > std::numeric_limits<int>::max() ? -1 : static_cast<int>(llSize);
}

// Checks everything the writer depends on and returns the number of bytes it will produce, or -1.
// The packet length is set to 0 first, so a refused packet does not keep the length of its
// previous use.
int SBinaryPacketFields::CalculatePacketSize() {
  m_iPacketLength = 0;
  const uint8_t* pLayout = LayoutOf(m_bptPacketType);
  // What a peer could not read back is not written.
  if (HasMonitorsList(pLayout) && m_vMonitors.size() > static_cast<size_t>(MAX_MONITORS)) return -1;
  // An array count has to fit its 2-byte field, and a count above 0 needs a source, either the
  // caller's array or the bytes it was read from.
  for (const uint8_t* f = pLayout; f && *f != WF_END; ++f) {
    if (*f == WF_SERIALS && (m_iSerialsCount < 0 || m_iSerialsCount > 0xFFFF ||
                             (m_iSerialsCount > 0 && !m_pSerials && !m_pSerialsWire)))
      return -1;
    if (*f == WF_OFFSETS && (m_iOffsetsCount < 0 || m_iOffsetsCount > 0xFFFF ||
                             (m_iOffsetsCount > 0 && !m_pOffsets && !m_pOffsetsWire)))
      return -1;
  }
  int iHeader = GetPacketHeaderSize();
  if (iHeader < 0) return -1;
  long long llSize = iHeader;
  const int iWidth = PayloadLengthWidth(pLayout);
  if (iWidth > 0) {
    // The 4-byte length stops at 0x7FFFFFFF because the reader takes it as a signed number.
    const long long llMax = iWidth == 1 ? 0xFF : iWidth == 2 ? 0xFFFF : 0x7FFFFFFF;
    if (m_iPayloadLength < 0 || m_iPayloadLength > llMax) return -1;
    if (m_iPayloadLength > 0 && !m_pPayloadPtr && m_bPayloadInline) return -1;
    // A payload that is not inline is declared in the header but not counted here, since the
    // transport sends it separately. A media packet with 1000 bytes of payload gives 1033 inline
    // and 33 otherwise.
    if (m_bPayloadInline) llSize += m_iPayloadLength;
  }
  // The header and a payload near the 4-byte limit can each be valid while their sum is too large
  // for the packet length.
  if (llSize > std::numeric_limits<int32_t>::max()) return -1;
  m_iPacketLength = static_cast<int32_t>(llSize);
  return m_iPacketLength;
}

// ---- Writing -----------------------------------------------------------------

bool SBinaryPacketFields::PlaceMonitorsListInPacket(unsigned char*& pCursor,
                                                    const unsigned char* pEnd) {
  // Works with its own writer on the caller's position and hands the new position back, also on
  // failure. The result tells whether the whole list fitted.
  CWireWriter w(pCursor, pEnd);
  w.U32(static_cast<uint32_t>(m_vMonitors.size()));
  for (uint32_t uID : m_vMonitors) w.U32(uID);
  pCursor = w.Cursor();
  return w.Ok();
}

bool SBinaryPacketFields::PlaceNumbersArrayInPacket(unsigned char*& pCursor,
                                                    const unsigned char* pEnd) {
  CWireWriter w(pCursor, pEnd);
  // A negative count is written as an empty array, which is also how LayoutHeaderSize counts it.
  const int iCount = m_iSerialsCount > 0 ? m_iSerialsCount : 0;
  w.U16(static_cast<uint32_t>(iCount));
  // Goes through GetSerial, so the numbers may come from the caller's array or from the bytes of a
  // received packet.
  for (int i = 0; i < iCount; ++i) w.U32(GetSerial(i));
  pCursor = w.Cursor();
  return w.Ok();
}

bool SBinaryPacketFields::PlaceBigNumbersArrayInPacket(unsigned char*& pCursor,
                                                       const unsigned char* pEnd) {
  CWireWriter w(pCursor, pEnd);
  const int iCount = m_iOffsetsCount > 0 ? m_iOffsetsCount : 0;
  w.U16(static_cast<uint32_t>(iCount));
  // As with the serials, GetOffset picks the source; each number takes 8 bytes.
  for (int i = 0; i < iCount; ++i) w.U64(GetOffset(i));
  pCursor = w.Cursor();
  return w.Ok();
}

bool SBinaryPacketFields::AddPayloadToPacket(bool bCopy, unsigned char*& pCursor,
                                             const unsigned char* pEnd) {
  if (!m_bPayloadInline) return true;  // the transport appends it as trailing buffer 1
  if (m_iPayloadLength <= 0) return true;
  // The room is checked even when nothing is copied, because the position still moves over the
  // payload.
  if (pEnd - pCursor < m_iPayloadLength) return false;
  // Nothing is copied when the payload already lies at its place, as after the move in
  // CreatePacketFromItems. Without bCopy the bytes at the cursor are taken to be the payload.
  if (bCopy && m_pPayloadPtr != pCursor) {
    if (!m_pPayloadPtr) return false;
    // A memmove, because the source may lie in the same block and overlap the target.
    memmove(pCursor, m_pPayloadPtr, static_cast<size_t>(m_iPayloadLength));
  }
  // From now on the payload is the packet's own copy.
  m_pPayloadPtr = pCursor;
  pCursor += m_iPayloadLength;
  return true;
}

bool SBinaryPacketFields::PlaceFieldsOfType(unsigned char*& pCursor, const unsigned char* pEnd,
                                            bool bCopyPayload) {
  const uint8_t* pLayout = LayoutOf(m_bptPacketType);
  if (!pLayout) return true;
  CWireWriter w(pCursor, pEnd);
  // Stops at the first field that does not fit; the position then marks how far the writing got.
  for (const uint8_t* f = pLayout; *f != WF_END && w.Ok(); ++f) {
    switch (*f) {
      case WF_DEVICE_ID: w.U32(m_dwDeviceID); break;
      case WF_CHANNEL_INDEX4: w.U32(m_dwChannelIndex); break;
      case WF_CHANNEL_INDEX2: w.U16(m_dwChannelIndex); break;
      case WF_CHANNEL_INDEX1: w.U8(m_dwChannelIndex); break;
      case WF_CHANNEL_TYPE1: w.U8(static_cast<uint32_t>(m_eChannelType)); break;
      case WF_PACKET_INDEX: w.U32(m_dwPacketIndex); break;
      case WF_FLAGS: w.U32(m_dwFlags); break;
      case WF_TIMESTAMP: w.U64(m_ullTimestamp); break;
      case WF_PAYLOAD_LENGTH4: w.U32(static_cast<uint32_t>(m_iPayloadLength)); break;
      case WF_PAYLOAD_LENGTH2: w.U16(static_cast<uint32_t>(m_iPayloadLength)); break;
      case WF_PAYLOAD_LENGTH1: w.U8(static_cast<uint32_t>(m_iPayloadLength)); break;
      case WF_MONITORS:
        // The list helper moves this writer's own position. Without the Fail the loop would go on
        // as if the list had been written whole.
        if (!PlaceMonitorsListInPacket(w.Cursor(), pEnd)) w.Fail();
        break;
      case WF_TEST_VALUE: w.U32(m_dwTestValue); break;
      case WF_CONNECTION_TOKEN: w.U32(m_dwConnectionToken); break;
      case WF_EXCHANGE_ID: w.U32(m_dwExchangeID); break;
      case WF_BLOCK_CRC: w.U32(m_dwBlockCRC); break;
      case WF_ACK_NUMBER: w.U32(m_dwAckNumber); break;
      case WF_SATELLITES: w.U32(m_dwSatellitesCount); break;
      case WF_GLOBAL_TIME: w.U32(m_dwGlobalTime); break;
      case WF_LATITUDE:
        // The cast to unsigned keeps the bit pattern of a negative value, and the reader casts it
        // back. A latitude of -90 goes out as -2147483647.
        w.U32(static_cast<uint32_t>(TruncToInt32(m_dLatitude / 90.0 * kCoordinateScale)));
        break;
      case WF_LONGITUDE:
        w.U32(static_cast<uint32_t>(TruncToInt32(m_dLongitude / 180.0 * kCoordinateScale)));
        break;
      // Height travels in tenths, so 12.34 is written as 123 and read back as 12.3.
      case WF_HEIGHT: w.U32(static_cast<uint32_t>(TruncToInt32(m_dHeight * 10.0))); break;
      case WF_STREAM_SESSION: w.U8(m_byStreamSession); break;
      case WF_STREAM_WINDOW: w.U16(m_dwStreamWindow); break;
      case WF_FRAME_SIZE: w.U16(m_dwFrameSize); break;
      case WF_SERIALS:
        if (!PlaceNumbersArrayInPacket(w.Cursor(), pEnd)) w.Fail();
        break;
      case WF_OFFSETS:
        if (!PlaceBigNumbersArrayInPacket(w.Cursor(), pEnd)) w.Fail();
        break;
      case WF_FILE_SIZE8: w.U64(m_ullFileSize); break;
      case WF_FILE_SIZE4: w.U32(static_cast<uint32_t>(m_ullFileSize)); break;
      case WF_BLOCK_OFFSET: w.U64(m_ullBlockOffset); break;
      case WF_RANGE_END: w.U64(m_ullRangeEnd); break;
      case WF_SIGNAL_QUALITY: w.U8(m_bySignalQuality); break;
      case WF_MINUTES_ALIVE: w.U32(m_dwMinutesAlive); break;
      // Voltage travels in hundredths: 1.13 is written as 113.
      case WF_BATTERY_VOLTAGE: w.U32(TruncToUInt32(m_dBatteryVoltage * 100.0)); break;
      // Charge travels in ten-thousandths: 0.5 is written as 5000.
      case WF_BATTERY_CHARGE: w.U32(TruncToUInt32(m_dBatteryCharge * 10000.0)); break;
      case WF_BATTERY_VALUE: w.U32(m_dwBatteryValue); break;
      case WF_DESTINATION: w.U32(static_cast<uint32_t>(m_eDestination)); break;
      case WF_BITRATE: w.U32(m_dwBitrate); break;
      case WF_FRAME_RATE: w.U32(m_dwFrameRate); break;
      case WF_WIFI_VALUE: w.U32(m_dwWifiValue); break;
      case WF_WIFI_BYTE1: w.U8(m_abyWifiBytes[0]); break;
      case WF_WIFI_BYTE2: w.U8(m_abyWifiBytes[1]); break;
      case WF_WIFI_BYTE3: w.U8(m_abyWifiBytes[2]); break;
      case WF_WIFI_BYTE4: w.U8(m_abyWifiBytes[3]); break;
      case WF_MOTION_VALUE: w.U16(m_dwMotionValue); break;
      case WF_FRAME_COUNT: w.U32(m_dwFrameCount); break;
      case WF_PLAYBACK_POS1: w.U32(m_dwPlaybackPosition1); break;
      case WF_PLAYBACK_POS2: w.U32(m_dwPlaybackPosition2); break;
      case WF_PLAYBACK_KIND: w.U8(m_byPlaybackKind); break;
      case WF_ARRIVED_COUNT: w.U32(m_dwArrivedCount); break;
      case WF_MISSING_COUNT: w.U32(m_dwMissingCount); break;
      case WF_FOURTH_COUNTER: w.U32(m_dwFourthCounter); break;
      case WF_FIRST_TIME: w.U64(static_cast<uint64_t>(m_llFirstTime)); break;
      case WF_LAST_TIME: w.U64(static_cast<uint64_t>(m_llLastTime)); break;
      case WF_DATA_BYTES: w.U64(static_cast<uint64_t>(m_llDataBytes)); break;
      // A code without a case makes the packet fail instead of leaving a gap that would shift all
      // the fields after it.
      default: w.Fail(); break;
    }
  }
  // The payload follows the complete header, wherever in the layout its length field stands.
  if (w.Ok() && PayloadLengthWidth(pLayout) > 0 &&
      !AddPayloadToPacket(bCopyPayload, w.Cursor(), pEnd))
    w.Fail();
  pCursor = w.Cursor();
  return w.Ok();
}

// Writes the common header, the fields and the payload from the start of the block, and returns
// the bytes written or -1. The callers compare the result with the calculated size before they
// call the packet valid.
int SBinaryPacketFields::PlaceItemsInPacket(bool bCopyPayload) {
  FUNC_STATE_ENTRY("BPF::PIIP");
  unsigned char* pStart = m_Block.m_pData;
  if (!pStart) return -1;
  // The limit is the end of the block, which may be larger than the packet; only the callers'
  // comparison shows that the size is exactly right.
  const unsigned char* pEnd = pStart + m_Block.m_uiLength;
  CWireWriter w(pStart, pEnd);
  w.U8('V');
  w.U8('R');
  w.U8('X');
  w.U8(static_cast<uint32_t>(m_bptPacketType));
  // Whatever version a reused packet last read, this format is version 2.
  m_byVersion = FORMAT_VERSION;
  w.U8(m_byVersion);
  if (!w.Ok() || !PlaceFieldsOfType(w.Cursor(), pEnd, bCopyPayload)) return -1;
  return static_cast<int>(w.Cursor() - pStart);
}

// The quick way for media packets. False is not final: CreatePacketFromItems then takes the
// general path, which does its own checks and decides.
bool SBinaryPacketFields::CreateMediaPacketFromItems() {
  // The offsets of kMedia's fields behind the common header.
  constexpr int kDeviceAt = COMMON_HEADER_SIZE, kChannelAt = kDeviceAt + 4, kIndexAt = kChannelAt + 4,
                kFlagsAt = kIndexAt + 4, kLengthAt = kFlagsAt + 4, kTimeAt = kLengthAt + 4,
                kHeaderSize = kTimeAt + 8;
  const int32_t iPayload = m_iPayloadLength;
  // The header size is subtracted from the limit, not added to the payload, so that the test
  // itself can't overflow.
  if (!m_bPayloadInline || iPayload < 0 || iPayload > std::numeric_limits<int32_t>::max() - kHeaderSize ||
      (iPayload > 0 && !m_pPayloadPtr))
    return false;
  // A payload read in place is moved by the general path.
  const unsigned char* pBlock = m_Block.m_pData;
  // Writing the header or resizing the block could destroy a payload that lies in this same block.
  if (iPayload > 0 && pBlock && m_pPayloadPtr >= pBlock && m_pPayloadPtr < pBlock + m_Block.m_uiLength)
    return false;
  const int iLength = kHeaderSize + iPayload;
  unsigned char* p = m_Block.ResizeIfNeeded(static_cast<unsigned int>(iLength));
  if (!p) return false;
  m_byVersion = FORMAT_VERSION;
  p[0] = 'V';
  p[1] = 'R';
  p[2] = 'X';
  p[3] = static_cast<unsigned char>(static_cast<uint32_t>(m_bptPacketType));
  p[4] = m_byVersion;
  mu::IntToFourBytesLE(m_dwDeviceID, p + kDeviceAt);
  mu::IntToFourBytesLE(m_dwChannelIndex, p + kChannelAt);
  mu::IntToFourBytesLE(m_dwPacketIndex, p + kIndexAt);
  mu::IntToFourBytesLE(m_dwFlags, p + kFlagsAt);
  mu::IntToFourBytesLE(static_cast<uint32_t>(iPayload), p + kLengthAt);
  mu::IntToEightBytesLE(m_ullTimestamp, p + kTimeAt);
  if (iPayload > 0) {
    memmove(p + kHeaderSize, m_pPayloadPtr, static_cast<size_t>(iPayload));
    // From here on the packet refers to its own copy, and the caller's buffer is no longer needed.
    m_pPayloadPtr = p + kHeaderSize;
  }
  m_pPacketBytes = p;
  m_iPacketLength = iLength;
  m_bValid = true;
  return true;
}

// Builds the packet bytes in the packet's own block. Leftovers that don't belong to the type are
// dropped, the size is worked out, data lying in the block is brought out of the way, and only
// then is the block written. On false the packet is not valid.
bool SBinaryPacketFields::CreatePacketFromItems() {
  FUNC_STATE_ENTRY("BPF::CPFI");
  FUNC_STATE_PARAM_AS(m_bptPacketType, FSP_UINT32);
  m_bValid = false;
  const uint8_t* pLayout = LayoutOf(m_bptPacketType);
  // Media, nearly every packet: a payload and no arrays (MEDIA_FIELDS), so
  // its layout is not walked.
  const bool bMedia = pLayout == kMedia;
  // A payload left over from an earlier type would otherwise stay visible on a packet whose layout
  // has no length for it.
  if (!bMedia && PayloadLengthWidth(pLayout) == 0) {
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
  }
  // Arrays belong to the types that carry them; for any other type they are
  // left over from an earlier use and may point at memory that is gone.
  if (bMedia || !LayoutHas(pLayout, WF_SERIALS)) {
    m_iSerialsCount = 0;
    m_pSerials = nullptr;
    m_pSerialsWire = nullptr;
  }
  if (bMedia || !LayoutHas(pLayout, WF_OFFSETS)) {
    m_iOffsetsCount = 0;
    m_pOffsets = nullptr;
    m_pOffsetsWire = nullptr;
  }
  // Its fixed header is written in one go.
  if (bMedia && CreateMediaPacketFromItems()) return true;
  // Has to follow the clearing above, because leftover counts would be checked and counted as
  // well.
  const int iLength = CalculatePacketSize();
  if (iLength < 0) return false;

  // What was read in place may lie in the block that is about to be
  // rewritten: arrays are copied out, the payload is kept aside when the
  // block must grow, else moved first to where it belongs behind the new
  // header (a longer header would overwrite its first bytes).
  std::vector<uint32_t> vSerials;
  std::vector<uint64_t> vOffsets;
  // Copied only when there is no array of the caller, which GetSerial would prefer anyway. The
  // local copy must stay alive until the block has been written.
  if (m_pSerialsWire && !m_pSerials && m_iSerialsCount > 0) {
    for (int i = 0; i < m_iSerialsCount; ++i) vSerials.push_back(GetSerial(i));
    m_pSerials = vSerials.data();
  }
  if (m_pOffsetsWire && !m_pOffsets && m_iOffsetsCount > 0) {
    for (int i = 0; i < m_iOffsetsCount; ++i) vOffsets.push_back(GetOffset(i));
    m_pOffsets = vOffsets.data();
  }
  // The bytes these pointed to may be overwritten or released below; the numbers are now reached
  // through the arrays.
  m_pSerialsWire = nullptr;
  m_pOffsetsWire = nullptr;

  std::vector<unsigned char> vKeep;
  unsigned char* pBlock = m_Block.m_pData;
  const unsigned char* pBlockEnd = pBlock ? pBlock + m_Block.m_uiLength : nullptr;
  // Only a payload that starts inside the block needs this care; one in foreign memory is copied
  // by AddPayloadToPacket.
  if (m_bPayloadInline && m_iPayloadLength > 0 && pBlock && m_pPayloadPtr >= pBlock &&
      m_pPayloadPtr < pBlockEnd) {
    if (pBlockEnd - m_pPayloadPtr < m_iPayloadLength) {
      return false;  // a payload said to run past the end of its block
    }
    // Growing the block may give up its old bytes, so the payload is saved in a local copy first.
    if (static_cast<unsigned int>(iLength) > m_Block.m_uiLength) {
      vKeep.assign(m_pPayloadPtr, m_pPayloadPtr + m_iPayloadLength);
      m_pPayloadPtr = vKeep.data();
    } else {
      // The packet length less the payload is the size of the new header. If a media packet with
      // 100 bytes becomes a playback packet for one monitor, the payload moves from byte 33 to
      // byte 57, provided that the block holds at least 157 bytes.
      unsigned char* pTarget = pBlock + (iLength - m_iPayloadLength);
      if (pTarget != m_pPayloadPtr)
        memmove(pTarget, m_pPayloadPtr, static_cast<size_t>(m_iPayloadLength));
      m_pPayloadPtr = pTarget;
    }
  }

  unsigned char* pData = m_Block.ResizeIfNeeded(static_cast<unsigned int>(iLength > 0 ? iLength : 1));
  bool bWritten = false;
  if (pData) {
    m_pPacketBytes = pData;
    // Anything but the exact calculated size counts as failure, since the length fields and the
    // packet length would then not agree with the bytes.
    bWritten = PlaceItemsInPacket(true) == iLength;
  }
  // Arrays copied above now live in the packet bytes.
  if (m_pSerials == vSerials.data() && !vSerials.empty()) {
    // Takes back the pointer to the local vector, which ends with this call.
    m_pSerials = nullptr;
    // Byte 8 follows the common header (5), the session (1) and the count (2), as kMultiAck lays
    // them out.
    m_pSerialsWire = bWritten ? m_pPacketBytes + 8 : nullptr;
    // After a failure no source is left, so the count has to go as well.
    if (!bWritten) m_iSerialsCount = 0;
  }
  if (m_pOffsets == vOffsets.data() && !vOffsets.empty()) {
    m_pOffsets = nullptr;
    // This adds up the common header, the monitors list, the device and exchange IDs (8) and the
    // count (2). With two monitors the offsets begin at 5 + 4 + 8 + 8 + 2 = 27.
    const int iAt = COMMON_HEADER_SIZE + 4 + 4 * static_cast<int>(m_vMonitors.size()) + 8 + 2;
    m_pOffsetsWire = bWritten ? m_pPacketBytes + iAt : nullptr;
    if (!bWritten) m_iOffsetsCount = 0;
  }
  if (!bWritten) {
    // The saved copy ends with this call, so after a failure the packet must not keep pointing to
    // it.
    if (m_pPayloadPtr == vKeep.data()) {
      m_pPayloadPtr = nullptr;
      m_iPayloadLength = 0;
    }
    return false;
  }
  m_bValid = true;
  return true;
}

// Writes the header again over a packet that was built in its own block, for instance after a
// field has changed. The block is not enlarged, and the packet stays invalid if anything fails.
bool SBinaryPacketFields::UpdatePacketHeaderFromItems(bool bCopyPayload) {
  FUNC_STATE_ENTRY("BPF::UPHFI");
  m_bValid = false;
  // A packet that still lies in foreign bytes is refused; MakeInternalBufferPacket brings it into
  // the block first.
  if (!m_Block.m_pData || m_pPacketBytes != m_Block.m_pData) return false;
  const int iLength = CalculatePacketSize();
  if (iLength < 0 || static_cast<unsigned int>(iLength) > m_Block.m_uiLength) return false;
  // Without copying, the payload has to lie already where the present header ends, so the header
  // must still have the size it was built with.
  if (!bCopyPayload && m_bPayloadInline && m_iPayloadLength > 0) {
    // The payload stays where it lies: behind the header in the block.
    m_pPayloadPtr = m_Block.m_pData + GetPacketHeaderSize();
  }
  m_bValid = PlaceItemsInPacket(bCopyPayload) == iLength;
  return m_bValid;
}

// The Allocate methods set their own fields and come here for the type and the bytes. Other fields
// may hold old values; they don't reach the wire unless the layout of the type names them.
bool SBinaryPacketFields::CreateTyped(EBinaryPacketType eType) {
  m_bptPacketType = eType;
  return CreatePacketFromItems();
}

// One piece of a compressed message. The message number travels in the packet index field, and the
// header is 5 + 4 + 4 + 4 + 2 = 19 bytes. False for a negative length, for one above 65535, or for
// null data with a length above 0.
bool SBinaryPacketFields::AllocateCompressedMessagePacket(const void* pData, int iLength,
                                                          unsigned int uFlags,
                                                          unsigned int uMessageNumber,
                                                          unsigned int uAckNumber) {
  FUNC_STATE_ENTRY("BPF::ACMP");
  m_dwFlags = uFlags;
  m_dwPacketIndex = uMessageNumber;
  m_dwAckNumber = uAckNumber;
  m_pPayloadPtr = static_cast<const unsigned char*>(pData);
  m_iPayloadLength = iLength;
  return CreateTyped(BPT_COMPRESSED_MESSAGE_PIECE);
}

// A whole compressed message behind a header of 7 bytes, with the same limits on the data as for a
// piece.
bool SBinaryPacketFields::AllocateCompressedMessagePacket(const void* pData, int iLength) {
  FUNC_STATE_ENTRY("BPF::ACM");
  m_pPayloadPtr = static_cast<const unsigned char*>(pData);
  m_iPayloadLength = iLength;
  return CreateTyped(BPT_COMPRESSED_MESSAGE);
}

bool SBinaryPacketFields::AllocateMissingLocationPacket(unsigned int uDeviceID) {
  m_dwDeviceID = uDeviceID;
  return CreateTyped(BPT_MISSING_LOCATION);
}

bool SBinaryPacketFields::AllocateMinutesAlivePacket(unsigned int uDeviceID,
                                                     unsigned int uMinutes) {
  m_dwDeviceID = uDeviceID;
  m_dwMinutesAlive = uMinutes;
  return CreateTyped(BPT_MINUTES_ALIVE);
}

// Like the other small packets here it carries no payload, so a payload left from an earlier use
// is dropped while it is built.
bool SBinaryPacketFields::AllocateGPSSatellitesCountPacket(unsigned int uDeviceID,
                                                           unsigned int uCount) {
  m_dwDeviceID = uDeviceID;
  m_dwSatellitesCount = uCount;
  return CreateTyped(BPT_GPS_SATELLITES_COUNT);
}

bool SBinaryPacketFields::AllocateSignalQualityPacket(unsigned int uDeviceID,
                                                      unsigned char ucQuality) {
  m_dwDeviceID = uDeviceID;
  m_bySignalQuality = ucQuality;
  return CreateTyped(BPT_SIGNAL_QUALITY);
}

bool SBinaryPacketFields::AllocateConnectionTokenTestPacket(unsigned int uToken) {
  m_dwConnectionToken = uToken;
  return CreateTyped(BPT_CONNECTION_TOKEN_TEST);
}

bool SBinaryPacketFields::AllocateTestPacketToMonitor(unsigned int uValue) {
  m_dwTestValue = uValue;
  return CreateTyped(BPT_TEST_TO_MONITOR);
}

bool SBinaryPacketFields::AllocateMonitorToServerTestPacket(unsigned int uValue) {
  m_dwTestValue = uValue;
  return CreateTyped(BPT_MONITOR_TO_SERVER_TEST);
}

// ---- Reading -----------------------------------------------------------------

SBinaryPacketFields::EReadResult SBinaryPacketFields::ReadMonitorsListFromPacket() {
  // The list follows the common header in every type that has one.
  const uint32_t uCount = mu::FourBytesToIntLE(m_pPacketBytes + COMMON_HEADER_SIZE);
  // The count is limited before it is multiplied, and then the list must lie within the packet.
  // Three monitors need at least 9 + 12 = 21 bytes.
  if (uCount > static_cast<uint32_t>(MAX_MONITORS) ||
      m_iPacketLength < 9 + 4 * static_cast<int>(uCount))
    return BPR_BAD_MONITORS_LIST;
  m_vMonitors.resize(uCount);
  for (uint32_t i = 0; i < uCount; ++i)
    m_vMonitors[i] = mu::FourBytesToIntLE(m_pPacketBytes + 9 + 4 * i);
  return BPR_OK;
}

// Walks the layout over the bytes and fills in the fields as it goes. After an error code the
// fields read up to that point stay filled, so the caller has to go by the code or by m_bValid.
SBinaryPacketFields::EReadResult SBinaryPacketFields::ReadFieldsOfType(const unsigned char* p, const unsigned char* pEnd) {
  const uint8_t* pLayout = LayoutOf(m_bptPacketType);
  // Stays 0 for a type without a length field, so that any bytes behind its header are found to be
  // a mismatch at the end.
  int32_t iDeclaredPayload = 0;
  for (const uint8_t* f = pLayout; *f != WF_END; ++f) {
    // Fixed fields were checked against the header size; lists and arrays
    // check their own counts.
    if (*f != WF_MONITORS && pEnd - p < FieldWidth(*f)) return BPR_SHORTER_THAN_HEADER;
    switch (*f) {
      case WF_DEVICE_ID: m_dwDeviceID = mu::FourBytesToIntLE(p); break;
      case WF_CHANNEL_INDEX4: m_dwChannelIndex = mu::FourBytesToIntLE(p); break;
      case WF_CHANNEL_INDEX2: m_dwChannelIndex = mu::TwoBytesToIntLE(p); break;
      case WF_CHANNEL_INDEX1: m_dwChannelIndex = *p; break;
      case WF_CHANNEL_TYPE1: m_eChannelType = static_cast<ESourceChannelType>(*p); break;
      case WF_PACKET_INDEX: m_dwPacketIndex = mu::FourBytesToIntLE(p); break;
      case WF_FLAGS: m_dwFlags = mu::FourBytesToIntLE(p); break;
      case WF_TIMESTAMP: m_ullTimestamp = mu::EightBytesToIntLE(p); break;
      case WF_PAYLOAD_LENGTH4: iDeclaredPayload = static_cast<int32_t>(mu::FourBytesToIntLE(p)); break;
      case WF_PAYLOAD_LENGTH2: iDeclaredPayload = static_cast<int32_t>(mu::TwoBytesToIntLE(p)); break;
      case WF_PAYLOAD_LENGTH1: iDeclaredPayload = *p; break;
      case WF_MONITORS: {
        // Reads from the start of the packet and not from p, which gives the same place because
        // the list is the first field of every layout that has one.
        const EReadResult eCode = ReadMonitorsListFromPacket();
        if (eCode != BPR_OK) return eCode;
        p += 4 + 4 * static_cast<int>(m_vMonitors.size());
        // The lists and arrays move p themselves; the continue keeps them from being advanced
        // again by the fixed width below the switch.
        continue;
      }
      case WF_TEST_VALUE: m_dwTestValue = mu::FourBytesToIntLE(p); break;
      case WF_CONNECTION_TOKEN: m_dwConnectionToken = mu::FourBytesToIntLE(p); break;
      case WF_EXCHANGE_ID: m_dwExchangeID = mu::FourBytesToIntLE(p); break;
      case WF_BLOCK_CRC: m_dwBlockCRC = mu::FourBytesToIntLE(p); break;
      case WF_ACK_NUMBER: m_dwAckNumber = mu::FourBytesToIntLE(p); break;
      case WF_SATELLITES: m_dwSatellitesCount = mu::FourBytesToIntLE(p); break;
      case WF_GLOBAL_TIME: m_dwGlobalTime = mu::FourBytesToIntLE(p); break;
      case WF_LATITUDE:
        // The signed cast restores southern latitudes. The 1073741823 written for 45 degrees comes
        // back just under 45.
        m_dLatitude = static_cast<int32_t>(mu::FourBytesToIntLE(p)) * 90.0 / kCoordinateScale;
        break;
      case WF_LONGITUDE:
        m_dLongitude = static_cast<int32_t>(mu::FourBytesToIntLE(p)) * 180.0 / kCoordinateScale;
        break;
      case WF_HEIGHT: m_dHeight = static_cast<int32_t>(mu::FourBytesToIntLE(p)) / 10.0; break;
      case WF_STREAM_SESSION: m_byStreamSession = *p; break;
      case WF_STREAM_WINDOW: m_dwStreamWindow = mu::TwoBytesToIntLE(p); break;
      case WF_FRAME_SIZE: m_dwFrameSize = mu::TwoBytesToIntLE(p); break;
      case WF_SERIALS: {
        const int iCount = static_cast<int>(mu::TwoBytesToIntLE(p));
        p += 2;
        // A count that does not fit the bytes present is a payload mismatch.
        if (pEnd - p < 4LL * iCount) return BPR_PAYLOAD_LENGTH_MISMATCH;
        m_iSerialsCount = iCount;
        m_pSerials = nullptr;
        // The numbers stay in the received bytes, which need not be aligned, and are decoded one
        // at a time by GetSerial. The pointer holds only as long as those bytes do.
        m_pSerialsWire = p;
        p += 4 * iCount;
        continue;
      }
      case WF_OFFSETS: {
        const int iCount = static_cast<int>(mu::TwoBytesToIntLE(p));
        p += 2;
        // The product is taken in 64 bits and compared with what is left before the position
        // moves, so the offsets can't reach past the packet.
        if (pEnd - p < 8LL * iCount) return BPR_SHORTER_THAN_LISTED_HEADER;
        m_iOffsetsCount = iCount;
        m_pOffsets = nullptr;
        m_pOffsetsWire = p;
        p += 8 * iCount;
        continue;
      }
      case WF_FILE_SIZE8: m_ullFileSize = mu::EightBytesToIntLE(p); break;
      // Sets the whole 64-bit size, with the upper half 0.
      case WF_FILE_SIZE4: m_ullFileSize = mu::FourBytesToIntLE(p); break;
      case WF_BLOCK_OFFSET: m_ullBlockOffset = mu::EightBytesToIntLE(p); break;
      case WF_RANGE_END: m_ullRangeEnd = mu::EightBytesToIntLE(p); break;
      case WF_SIGNAL_QUALITY: m_bySignalQuality = *p; break;
      case WF_MINUTES_ALIVE: m_dwMinutesAlive = mu::FourBytesToIntLE(p); break;
      case WF_BATTERY_VOLTAGE: m_dBatteryVoltage = mu::FourBytesToIntLE(p) / 100.0; break;
      case WF_BATTERY_CHARGE: m_dBatteryCharge = mu::FourBytesToIntLE(p) / 10000.0; break;
      case WF_BATTERY_VALUE: m_dwBatteryValue = mu::FourBytesToIntLE(p); break;
      case WF_DESTINATION:
        m_eDestination = static_cast<EMediaStreamDestination>(mu::FourBytesToIntLE(p));
        break;
      case WF_BITRATE: m_dwBitrate = mu::FourBytesToIntLE(p); break;
      case WF_FRAME_RATE: m_dwFrameRate = mu::FourBytesToIntLE(p); break;
      case WF_WIFI_VALUE: m_dwWifiValue = mu::FourBytesToIntLE(p); break;
      case WF_WIFI_BYTE1: m_abyWifiBytes[0] = *p; break;
      case WF_WIFI_BYTE2: m_abyWifiBytes[1] = *p; break;
      case WF_WIFI_BYTE3: m_abyWifiBytes[2] = *p; break;
      case WF_WIFI_BYTE4: m_abyWifiBytes[3] = *p; break;
      case WF_MOTION_VALUE: m_dwMotionValue = mu::TwoBytesToIntLE(p); break;
      case WF_FRAME_COUNT: m_dwFrameCount = mu::FourBytesToIntLE(p); break;
      case WF_PLAYBACK_POS1: m_dwPlaybackPosition1 = mu::FourBytesToIntLE(p); break;
      case WF_PLAYBACK_POS2: m_dwPlaybackPosition2 = mu::FourBytesToIntLE(p); break;
      case WF_PLAYBACK_KIND: m_byPlaybackKind = *p; break;
      case WF_ARRIVED_COUNT: m_dwArrivedCount = mu::FourBytesToIntLE(p); break;
      case WF_MISSING_COUNT: m_dwMissingCount = mu::FourBytesToIntLE(p); break;
      case WF_FOURTH_COUNTER: m_dwFourthCounter = mu::FourBytesToIntLE(p); break;
      case WF_FIRST_TIME: m_llFirstTime = static_cast<int64_t>(mu::EightBytesToIntLE(p)); break;
      case WF_LAST_TIME: m_llLastTime = static_cast<int64_t>(mu::EightBytesToIntLE(p)); break;
      case WF_DATA_BYTES: m_llDataBytes = static_cast<int64_t>(mu::EightBytesToIntLE(p)); break;
      // A layout code the reader has no case for refuses the packet, since the position of the
      // later fields would be unknown.
      default: return BPR_TYPE_REFUSED;
    }
    p += FieldWidth(*f);
  }
  // The payload is the rest of the packet; its declared length must match.
  const long long llRest = pEnd - p;
  // A declared length of 0x80000000 or more has turned negative and can't equal the rest, so it is
  // refused here too.
  if (llRest != iDeclaredPayload) return BPR_PAYLOAD_LENGTH_MISMATCH;
  if (PayloadLengthWidth(pLayout) > 0) {
    // The payload is not copied. An empty one still gets a pointer, to the end of the packet, and
    // MakeInternalBufferPacket allows for that.
    m_pPayloadPtr = p;
    m_iPayloadLength = iDeclaredPayload;
  }
  return BPR_OK;
}

// Reads a packet in place: payload and arrays keep pointing into pBytes, which must stay unchanged
// until the packet is done with or MakeInternalBufferPacket has copied it. The result names the
// first check that failed, and m_bValid is true only after BPR_OK.
SBinaryPacketFields::EReadResult SBinaryPacketFields::ReadItemsFromPacket(const void* pBytes, int iLength) {
  FUNC_STATE_ENTRY("BPF::RIFP");
  FUNC_STATE_PARAM(iLength);
  m_bValid = false;
  m_vMonitors.clear();
  // A reused packet must not show the fields of its previous use beside
  // those of the type just read.
  ClearTypedFields();
  m_pPayloadPtr = nullptr;
  m_iPayloadLength = 0;
  // Below 5 bytes there is no full common header, and the checks that follow read all of it.
  if (!pBytes || iLength < COMMON_HEADER_SIZE) return BPR_TOO_SHORT;
  const unsigned char* p = static_cast<const unsigned char*>(pBytes);
  m_pPacketBytes = p;
  m_iPacketLength = iLength;
  if (p[0] != 'V' || p[1] != 'R' || p[2] != 'X') return BPR_BAD_MAGIC;
  m_bptPacketType = static_cast<EBinaryPacketType>(p[3]);
  m_byVersion = p[4];
  if (m_byVersion != FORMAT_VERSION) return BPR_BAD_VERSION;

  const uint8_t* pLayout = LayoutOf(m_bptPacketType);
  if (m_bptPacketType == BPT_MULTI_BLOCK_ACK) {
    // The smallest such packet has no monitors and one offset: 19 + 8 = 27 bytes. An empty list of
    // offsets is thereby refused.
    if (iLength < 27) return BPR_TOO_SHORT;
    const uint32_t uCount = mu::FourBytesToIntLE(p + COMMON_HEADER_SIZE);
    if (uCount > static_cast<uint32_t>(MAX_MONITORS) || iLength < 9 + 4 * static_cast<int>(uCount))
      return BPR_BAD_MONITORS_LIST;
    // The minimum again, now with the monitors listed. Two of them need 27 + 8 = 35 bytes.
    if (iLength < 27 + 4 * static_cast<int>(uCount)) return BPR_SHORTER_THAN_LISTED_HEADER;
  } else if (HasMonitorsList(pLayout)) {
    // The count itself ends at byte 9 and has to be there before it is read.
    if (iLength < 9) return BPR_TOO_SHORT;
    const uint32_t uCount = mu::FourBytesToIntLE(p + COMMON_HEADER_SIZE);
    if (uCount > static_cast<uint32_t>(MAX_MONITORS) || iLength < 9 + 4 * static_cast<int>(uCount))
      return BPR_BAD_MONITORS_LIST;
    // With the real number of monitors the fixed fields behind the list are covered as well. A
    // range request for two monitors needs 5 + 12 + 24 = 41 bytes.
    if (iLength < LayoutHeaderSize(pLayout, uCount, 0, 0)) return BPR_SHORTER_THAN_LISTED_HEADER;
  } else if (m_bptPacketType == BPT_STREAM_MULTI_ACK) {
    // Asks for at least one serial: 8 bytes in front of the array and 4 for the number.
    if (iLength < 12) return BPR_TOO_SHORT;
  } else if (iLength < LayoutHeaderSize(pLayout, 0, 0, 0)) {
    return BPR_SHORTER_THAN_HEADER;
  }
  // Must stand before the fields are read, because ReadFieldsOfType follows the layout without
  // testing it for null.
  if (!pLayout) return BPR_TYPE_REFUSED;

  const EReadResult eCode = ReadFieldsOfType(p + COMMON_HEADER_SIZE, p + iLength);
  if (eCode != BPR_OK) return eCode;
  // Marks only the field in memory, while the received bytes keep their flags. The mark goes out
  // if the packet is built anew from its fields.
  if (m_bptPacketType == BPT_LOCATION) m_dwFlags |= LOCATION_READ_FLAG;
  // A received payload is part of the packet bytes, even if the object was last used to send one
  // separately.
  m_bPayloadInline = true;
  m_bValid = true;
  return BPR_OK;
}

// An index outside the count gives 0, which can't be told from a serial of 0. The caller's array
// is preferred to the wire bytes and is not copied, so it must live as long as serials are asked
// for.
uint32_t SBinaryPacketFields::GetSerial(int iIndex) const {
  if (iIndex < 0 || iIndex >= m_iSerialsCount) return 0;
  if (m_pSerials) return m_pSerials[iIndex];
  if (m_pSerialsWire) return mu::FourBytesToIntLE(m_pSerialsWire + 4 * iIndex);
  return 0;
}

// Works like GetSerial, with 8 bytes for each number.
uint64_t SBinaryPacketFields::GetOffset(int iIndex) const {
  if (iIndex < 0 || iIndex >= m_iOffsetsCount) return 0;
  if (m_pOffsets) return m_pOffsets[iIndex];
  if (m_pOffsetsWire) return mu::EightBytesToIntLE(m_pOffsetsWire + 8 * iIndex);
  return 0;
}

uint32_t SBinaryPacketFields::CalculateBlockCRC(const void* pData, int iLength) {
  // An empty block has the checksum 0, the starting value of zlib's crc32.
  if (!pData || iLength <= 0) return static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  return static_cast<uint32_t>(
      crc32(0L, static_cast<const Bytef*>(pData), static_cast<uInt>(iLength)));
}

bool SBinaryPacketFields::IsBlockCRCValid() const {
  // Only these two types are checked against a block checksum; for any other type the answer is
  // false, which does not mean damaged data.
  if (m_bptPacketType != BPT_FILE_BLOCK && m_bptPacketType != BPT_DEVICE_FILE_BLOCK) return false;
  if (m_iPayloadLength > 0 && !m_pPayloadPtr) return false;
  return CalculateBlockCRC(m_pPayloadPtr, m_iPayloadLength) == m_dwBlockCRC;
}

// ---- Keeping a received packet ------------------------------------------------

bool SBinaryPacketFields::MakeInternalBufferPacket() {
  FUNC_STATE_ENTRY("BPF::MIBP");
  const unsigned char* pOld = m_pPacketBytes;
  const int iLength = m_iPacketLength;
  // Nothing to do when there is no packet or when it already starts the block; both count as
  // success.
  if (!pOld || iLength <= 0 || pOld == m_Block.m_pData) return true;
  // Bytes that already lie inside the block fit it, so the block stays put.
  unsigned char* pNew = m_Block.ResizeIfNeeded(static_cast<unsigned int>(iLength));
  if (!pNew) return false;
  // A memmove, because the old bytes may lie further back in this same block.
  memmove(pNew, pOld, static_cast<size_t>(iLength));
  const unsigned char* pOldEnd = pOld + iLength;
  // Everything that pointed into the old bytes moves with them.
  if (m_pPayloadPtr && m_pPayloadPtr >= pOld && m_pPayloadPtr <= pOldEnd)
    m_pPayloadPtr = pNew + (m_pPayloadPtr - pOld);
  // The end itself is included, because an empty array at the end of the packet points there.
  if (m_pSerialsWire && m_pSerialsWire >= pOld && m_pSerialsWire <= pOldEnd)
    m_pSerialsWire = pNew + (m_pSerialsWire - pOld);
  if (m_pOffsetsWire && m_pOffsetsWire >= pOld && m_pOffsetsWire <= pOldEnd)
    m_pOffsetsWire = pNew + (m_pOffsetsWire - pOld);
  m_pPacketBytes = pNew;
  return true;
}

// ---- Transport ---------------------------------------------------------------

bool SBinaryPacketFields::GetTrailingBuffer(int iIndex, void** ppData, int* piLength) {
  // Only buffer 1 exists, and only for a payload that is not inline. It stays the caller's memory,
  // so it has to last until the transport is done.
  if (iIndex != 1 || m_bPayloadInline) return false;
  if (ppData) *ppData = const_cast<unsigned char*>(m_pPayloadPtr);
  if (piLength) *piLength = m_iPayloadLength;
  return true;
}

// Called once for each send that has finished. Only the last outstanding one ends the transport,
// tells the chained handler and decides what becomes of the packet. False means that no send was
// outstanding.
bool SBinaryPacketFields::HandleTransportDone(const void* pData, int iLength, int iResult) {
  FUNC_STATE_ENTRY("BPF::HTD");
  FUNC_STATE_PARAM(iResult);
  {
    CMutexProtection lock(m_mtxPacket);
    m_iLastTransportResult = iResult;
    // A completion without an outstanding send changes nothing: the packet
    // may already belong to someone else.
    if (m_iOutstandingTransports <= 0) return false;
    // Other sends still use the bytes, so the packet stays in transport and its status is left
    // alone.
    if (--m_iOutstandingTransports > 0) return true;
    m_bInTransport = false;
  }
  // Called after the packet mutex has been released, so the handler may itself take it. It gets
  // the result of this last completion.
  if (m_pChainedTransportHandler)
    m_pChainedTransportHandler->HandleTransportDone(pData, iLength, iResult);
  // An exchange, without the mutex: every change away from "Send Res."
  // (the reserved map letting the packet go, a forced recovery) is one too,
  // so exactly one of them wins.
  int32_t iStatus = PPS_SEND_RESERVE;
  if (m_iPoolStatus.compare_exchange_strong(iStatus, PPS_RESERVED)) return true;
  // The failed exchange has put the real status into iStatus. Only a packet marked "Send Once" is
  // given back here; in any other state somebody else is in charge of it.
  if (iStatus != PPS_SEND_ONCE) return true;
  // Given back once the packet mutex is free: the moment it is back, a
  // resize on another thread may destroy the packet and its mutex. Nobody
  // else holds a "Send Once" packet, so nothing can change it meanwhile.
  ReturnPacket();
  return true;
}

// For the map that gives up a reserved packet. While the packet is being sent, it is marked so
// that HandleTransportDone returns it; if it is merely reserved, bReturn asks the caller to return
// it. In any other state nothing is changed and the result is false.
bool SBinaryPacketFields::LeaveKeepingMap(bool& bReturn, int& iStatus) {
  int32_t iSeen = PPS_SEND_RESERVE;
  // The counterpart of the exchange in HandleTransportDone. If the completion comes first, this
  // one fails and finds the packet reserved, so the caller returns it; if this one comes first,
  // the completion does. The packet thus goes back once, not twice.
  const bool bSending = m_iPoolStatus.compare_exchange_strong(iSeen, PPS_SEND_ONCE);
  // Reports the status from before the call, not the one just set.
  iStatus = bSending ? static_cast<int>(PPS_SEND_RESERVE) : iSeen;
  bReturn = !bSending && iSeen == PPS_RESERVED;
  return bSending || bReturn;
}

void SBinaryPacketFields::ReturnPacket() {
  // A packet without a pool is left as it is; its owner remains responsible for it.
  if (m_pOwningPool) m_pOwningPool->ReturnPacket(this);
}

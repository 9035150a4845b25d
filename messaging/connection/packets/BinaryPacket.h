// SBinaryPacketFields: the binary packet of the messaging protocol. One
// record holds the decoded ("typed") fields of every packet type together
// with the wire bytes; it writes the bytes from the fields and parses
// received bytes back into the fields.
//
// Wire form: "VRX", the type byte, the format version 2, then the fields of
// the type (all little-endian, no padding), then the payload for the types
// that carry one. Every length that comes from the wire is checked against
// the bytes present before it is used; nothing is cast over a buffer.
//
// A packet belongs to one owner at a time: the pool it lives in
// (CBinaryPacketsPool) or the object that created it. The packet mutex only
// guards the pool status at transport completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/Locks.h"
#include "core/MemBlock.h"
#include "core/PacketBufferInterfaces.h"  // IReturnablePacket, ITrailingBuffersProvider
#include "core/PredictedAllocator.h"
#include "core/RelaxedAtomic.h"
#include "core/SafeStreamBuffer.h"  // IDataTransportHandler
#include "messaging/connection/packets/MediaPacket.h"
#include "messaging/connection/packets/RTMediaFeedbackReport.h"
#include "records/LocationPacket.h"
#include "records/SharedEnumerations.h"  // ESourceChannelType, EMediaStreamDestination

class CBinaryPacketsPool;
struct SRatesChangePacketFields;  // records/CaptureDeviceStatus.h

// The chain of monitor IDs a packet is routed through; up to five IDs live
// inside the vector object. Never moved or swapped (see PredictedAllocator).
class CMonitorIDsVector : public std::vector<uint32_t, PredictedAllocator<uint32_t, 5>> {};

// A played recording's media packet.
struct SPlaybackMediaPacket : SMediaPacket {
  int m_iMonitorsCount = 0;
  const uint32_t* m_pMonitors = nullptr;  // null when the list is empty
  uint32_t m_dwFrameCount = 0;
  uint64_t m_ullFileSize = 0;  // only the low 32 bits travel
  uint32_t m_dwPlaybackPosition1 = 0;
  uint32_t m_dwPlaybackPosition2 = 0;
};

// A location of a played recording.
struct SLocationPlaybackPacket : SLocationPacket {
  int m_iMonitorsCount = 0;
  const uint32_t* m_pMonitors = nullptr;
  uint32_t m_dwChannelIndex = 0;
  uint32_t m_dwPlaybackPosition2 = 0;
  uint8_t m_byPlaybackKind = 0;  // 1 verified connection, 2 the device's own connection
};

struct SBatteryStatusReport {
  enum {
    BSF_VOLTAGE_VALID = 0x01,
    BSF_CHARGE_VALID = 0x04,
    BSF_CHARGING = 0x08,
    BSF_FULL = 0x10,
  };
  uint32_t m_dwDeviceID = 0;
  uint32_t m_dwFlags = 0;
  uint32_t m_dwBatteryValue = 0;
  double m_dVoltage = 0;  // volts
  double m_dCharge = 0;   // 0..1

  // "Full", "Charging", the voltage as "%.2fv" or "Unknown"; returns what
  // SNPrintF returns.
  int Report(char* szBuffer, int iSize) const;
};

struct SMissingPacketsReport {
  uint32_t m_dwDeviceID = 0;
  ESourceChannelType m_eChannelType = SCT_UNDEFINED;
  uint32_t m_dwChannelIndex = 0;  // one byte on the wire
  uint32_t m_dwFirstMissingIndex = 0;
  uint32_t m_dwMissingCount = 0;
};

struct SVisualMotionSensing {
  uint32_t m_dwDeviceID = 0;
  uint32_t m_dwChannelIndex = 0;  // two bytes on the wire
  uint32_t m_dwMotionValue = 0;   // two bytes on the wire
  int m_iValid = 0;               // 1 when the report holds data
};

struct SWifiStatusPacket {
  uint32_t m_dwDeviceID = 0;
  uint32_t m_dwFlags = 0;
  uint32_t m_dwWifiValue = 0;
  uint8_t m_abyWifiBytes[4] = {0, 0, 0, 0};  // WiFi bytes 1 to 4
  int m_iTextLength = 0;                     // at most 255
  const char* m_pText = nullptr;
};

// The typed fields of the field dictionary, each with its value in a fresh
// packet: a packet clears them by taking a fresh set.
struct SBinaryPacketTypedFields {
  // Read by the pool's reports while the holder writes it.
  CRelaxedAtomic<uint32_t> m_dwDeviceID = 0;
  uint32_t m_dwChannelIndex = 0;
  ESourceChannelType m_eChannelType = SCT_UNDEFINED;
  uint32_t m_dwPacketIndex = 0;
  uint32_t m_dwFlags = 0;
  uint64_t m_ullTimestamp = 0;
  uint32_t m_dwTestValue = 0;
  uint32_t m_dwConnectionToken = 0;
  uint32_t m_dwExchangeID = 0;
  uint32_t m_dwBlockCRC = 0;
  uint32_t m_dwAckNumber = 0;
  uint32_t m_dwSatellitesCount = 0;
  uint32_t m_dwGlobalTime = 0;
  double m_dLatitude = 0;
  double m_dLongitude = 0;
  double m_dHeight = 0;
  uint8_t m_byStreamSession = 0;
  uint32_t m_dwStreamWindow = 0;
  uint32_t m_dwFrameSize = 0;
  int m_iSerialsCount = 0;
  const uint32_t* m_pSerials = nullptr;  // caller's values for writing
  int m_iOffsetsCount = 0;
  const uint64_t* m_pOffsets = nullptr;  // caller's values for writing
  uint64_t m_ullFileSize = 0;
  uint64_t m_ullBlockOffset = 0;
  uint64_t m_ullRangeEnd = 0;
  uint8_t m_bySignalQuality = 0;
  uint32_t m_dwMinutesAlive = 0;
  double m_dBatteryVoltage = 0;
  double m_dBatteryCharge = 0;
  uint32_t m_dwBatteryValue = 0;
  EMediaStreamDestination m_eDestination = MSD_BROADCAST;
  uint32_t m_dwBitrate = 0;
  uint32_t m_dwFrameRate = 0;
  uint32_t m_dwWifiValue = 0;
  uint8_t m_abyWifiBytes[4] = {0, 0, 0, 0};
  uint32_t m_dwMotionValue = 0;
  uint32_t m_dwFrameCount = 0;
  uint32_t m_dwPlaybackPosition1 = 0;
  uint32_t m_dwPlaybackPosition2 = 0;
  uint8_t m_byPlaybackKind = 0;
  uint32_t m_dwArrivedCount = 0;
  uint32_t m_dwMissingCount = 0;
  uint32_t m_dwFourthCounter = 0;
  int64_t m_llFirstTime = 0;
  int64_t m_llLastTime = 0;
  int64_t m_llDataBytes = 0;
};

struct SBinaryPacketFields : public IDataTransportHandler,
                             public ITrailingBuffersProvider,
                             public IReturnablePacket,
                             public SBinaryPacketTypedFields {
  // Wire types 1..66; 56-61 and 67 are allocation tags that never reach the
  // wire. A packet is taken from the pool under a tag and gets its wire type
  // when it is filled or read.
  enum EBinaryPacketType : uint32_t {
    BPT_NONE = 0,
    BPT_VIDEO = 1,
    BPT_AUDIO = 2,
    BPT_REFUSED_3 = 3,
    BPT_MONITOR_TO_SERVER_TEST = 4,  // also the tag of a connection token packet
    BPT_TEST_TO_MONITOR = 5,
    BPT_PLAYBACK_VIDEO = 6,
    BPT_PLAYBACK_AUDIO = 7,
    BPT_RT_MEDIA_FEEDBACK = 8,
    BPT_MAINTENANCE = 9,
    BPT_CONNECTION_TOKEN_TEST = 10,
    BPT_MAINTENANCE_REQUEST = 11,
    BPT_REFUSED_12 = 12,
    BPT_COMPRESSED_MESSAGE = 13,
    BPT_FILE_BLOCK = 14,
    BPT_DEVICE_FILE_BLOCK = 15,
    BPT_ECHO_REQUEST = 16,
    BPT_ECHO_REPLY = 17,
    BPT_COMPRESSED_MESSAGE_PIECE = 18,
    BPT_LOCATION = 19,
    BPT_SIGNAL_QUALITY = 20,
    BPT_AUDIO_OUT = 21,
    BPT_FILE_ERROR = 22,
    BPT_BLOCKS_SENT_TO_MONITOR = 23,
    BPT_BLOCKS_SENT = 24,
    BPT_PING = 25,
    BPT_PONG = 26,
    BPT_GPS_SATELLITES_COUNT = 27,
    BPT_BATTERY_STATUS = 28,
    BPT_LOCATION_WITH_TIMESTAMP = 29,
    BPT_REFUSED_30 = 30,
    BPT_MINUTES_ALIVE = 31,
    BPT_LOCATION_PLAYBACK = 32,
    BPT_BLOCKS_RANGE_REQUEST = 33,
    BPT_VIDEO_ENCODER_PARAMETERS = 34,
    BPT_LOCATION_WITH_GLOBAL_TIME = 35,
    BPT_WIFI_STATUS = 36,
    BPT_BLOCK_ACK = 37,
    BPT_PLAYBACK_END_OF_STREAM = 38,
    BPT_ECG_STREAM = 39,
    BPT_RESERVED_40 = 40,
    BPT_MISSING_PACKETS = 41,
    BPT_DIAGNOSTIC_STREAM = 42,
    BPT_MISSING_LOCATION = 43,
    BPT_STREAM_DATA = 44,
    BPT_STREAM_ACK = 45,
    BPT_STREAM_RESET = 46,
    BPT_STREAM_CLIENT_START = 47,
    BPT_STREAM_SERVER_START = 48,
    BPT_STREAM_END = 49,
    BPT_VIDEO_OUT = 50,
    BPT_VISUAL_MOTION_SENSING = 51,
    BPT_TEMPERATURE = 52,
    BPT_STREAM_MULTI_ACK = 53,
    BPT_STREAM_FEATURES = 54,
    BPT_MULTI_BLOCK_ACK = 55,
    BPT_TAG_RECEIVE_BUFFER = 56,
    BPT_TAG_MEDIA_PIECE = 57,
    BPT_TAG_CHUNK_PACKET = 58,
    BPT_TAG_DATAGRAM = 59,
    BPT_TAG_MAINTENANCE_MESSAGE = 60,
    BPT_TAG_PLAYBACK_MEDIA = 61,
    BPT_STREAM_ALIVE = 62,
    BPT_SERIAL_PORT = 63,
    BPT_SERIAL_PORT_OUT = 64,
    BPT_UDP_DATA_TO_DEVICE = 65,
    BPT_UDP_DATA_FROM_DEVICE = 66,
    BPT_TAG_EXTERNAL_MESSAGE = 67,
  };

  // The pool status (names as the pool prints them).
  enum EPacketPoolStatus : int32_t {
    PPS_AVAILABLE = 0,     // "Avail": free, in the pool
    PPS_LOCKED = 1,        // "Lock": taken by an owner
    PPS_SEND_RESERVE = 2,  // "Send Res.": being sent, kept for resend afterwards
    PPS_SEND_ONCE = 3,     // "Send Once": being sent, back to the pool afterwards
    PPS_RESERVED = 4,      // "Reserved": sent and kept for resend
  };

  // ReadItemsFromPacket results.
  enum EReadResult : int {
    BPR_OK = 0,
    BPR_TOO_SHORT = 1,
    BPR_BAD_MAGIC = 2,
    BPR_BAD_VERSION = 3,
    BPR_SHORTER_THAN_HEADER = 4,
    BPR_BAD_MONITORS_LIST = 5,
    BPR_TYPE_REFUSED = 6,
    BPR_PAYLOAD_LENGTH_MISMATCH = 7,
    BPR_SHORTER_THAN_LISTED_HEADER = 8,
  };

  static constexpr int COMMON_HEADER_SIZE = 5;
  static constexpr uint8_t FORMAT_VERSION = 2;
  static constexpr int MAX_MONITORS = 50;
  // Bit of the location flags that reading a type-19 packet sets.
  static constexpr uint32_t LOCATION_READ_FLAG = 0x08;

  SBinaryPacketFields();
  ~SBinaryPacketFields() override;
  SBinaryPacketFields(const SBinaryPacketFields&) = delete;
  SBinaryPacketFields& operator=(const SBinaryPacketFields&) = delete;

  // Not reference counted: the owner decides its life.
  int AddRef() override { return 2; }
  int Release() override { return 1; }

  // ---- Writing ------------------------------------------------------------
  // Each fills the typed fields from its record, sets the type and writes
  // the bytes; true when the packet bytes are complete and valid. A record's
  // writer and reader share one field mapping (PacketRecords.cpp).
  bool AllocateMediaPacket(const SMediaPacket& packet);
  bool AllocatePlaybackMediaPacket(const SPlaybackMediaPacket& packet);
  bool AllocateLocationPacket(const SLocationPacket& location);
  bool AllocateLocationPlaybackPacket(const SLocationPlaybackPacket& location);
  bool AllocateBatteryStatusPacket(SBatteryStatusReport& report);
  bool AllocateWIFIStatusPacket(const SWifiStatusPacket& status);
  bool AllocateMissingPacketsMessage(const SMissingPacketsReport& report);
  bool AllocateVisualMotionSensingPacket(const SVisualMotionSensing& report);
  bool AllocateRTMediaFeedbackPacket(const SRTMediaFeedbackReport& report);
  bool AllocateCompressedMessagePacket(const void* pData, int iLength, unsigned int uFlags,
                                       unsigned int uMessageNumber, unsigned int uAckNumber);
  bool AllocateCompressedMessagePacket(const void* pData, int iLength);
  bool AllocateMissingLocationPacket(unsigned int uDeviceID);
  bool AllocateMinutesAlivePacket(unsigned int uDeviceID, unsigned int uMinutes);
  bool AllocateGPSSatellitesCountPacket(unsigned int uDeviceID, unsigned int uCount);
  bool AllocateSignalQualityPacket(unsigned int uDeviceID, unsigned char ucQuality);
  bool AllocateConnectionTokenTestPacket(unsigned int uToken);
  bool AllocateTestPacketToMonitor(unsigned int uValue);
  bool AllocateMonitorToServerTestPacket(unsigned int uValue);

  // Header size of the current type, monitors list and array counts.
  int GetPacketHeaderSize() const;
  // Header size plus the inline payload; stored as the packet length. -1
  // (and a length of 0) when the fields cannot be written: a payload length
  // outside its field's range, more than 50 monitors, an array too long.
  int CalculatePacketSize();
  // Writes the bytes from the typed fields into the packet's block (grown
  // when needed). Types without a layout get the common header only.
  bool CreatePacketFromItems();
  // Rewrites the existing bytes of the block from the fields without moving
  // the block; with bCopyPayload false the payload is left where it is.
  // False when the bytes are not the block's or the block is too short.
  bool UpdatePacketHeaderFromItems(bool bCopyPayload);
  // Writes header, fields and (with bCopyPayload and an inline payload) the
  // payload at the packet bytes; returns the bytes written or advanced over.
  int PlaceItemsInPacket(bool bCopyPayload);

  // ---- Reading ------------------------------------------------------------
  // Parses the bytes in place (no copy); BPR_OK or what was wrong.
  EReadResult ReadItemsFromPacket(const void* pBytes, int iLength);
  // Typed readers; false when the type does not match. The records point
  // into the packet (payload, monitors list).
  bool GetMediaPacket(SMediaPacket& packet) const;
  bool GetPlaybackMediaPacket(SPlaybackMediaPacket& packet) const;
  // Fills the record whatever the type (history index -1); true for the
  // location types 19, 29, 32 and 35.
  bool GetLocationPacket(SLocationPacket& location) const;
  bool GetPlaybackLocationPacket(SLocationPlaybackPacket& location) const;
  bool GetBatteryStatusReport(SBatteryStatusReport& report) const;
  bool GetWIFIStatus(SWifiStatusPacket& status) const;
  bool GetMissingPacketsReport(SMissingPacketsReport& report) const;
  bool GetVisualMotionSensing(SVisualMotionSensing& report) const;
  bool GetRTMediaFeedbackReport(SRTMediaFeedbackReport& report) const;
  // The fields of a video encoder parameters update (34) that a device's
  // status takes (CCaptureDeviceStatus::ApplyBinaryPacket).
  bool GetRatesChangePacket(SRatesChangePacketFields& fields) const;

  // Elements of a multiple acknowledgement (53) or multiple block
  // acknowledgement (55), read from the wire bytes or from the caller's
  // array; 0 for an index out of range.
  uint32_t GetSerial(int iIndex) const;
  uint64_t GetOffset(int iIndex) const;

  // CRC-32 of a file block's payload (zlib crc32 from 0). The sender of a
  // block sets m_dwBlockCRC from it; the writer sends the field as it is, so
  // a forwarded block keeps the CRC its source computed.
  static uint32_t CalculateBlockCRC(const void* pData, int iLength);
  // For file blocks (14, 15): the block CRC matches the payload.
  bool IsBlockCRCValid() const;

  // Makes a packet read in place independent of the receive buffer; false
  // when the block cannot grow.
  bool MakeInternalBufferPacket();

  // Everything back to a fresh packet (typed fields 0, version 2, type 0,
  // status 0, payload inline); frees an owned block.
  void Reset();
  // Prepares a reused packet; the typed fields and the status stay.
  void MinimalReset();

  // Binds the block to memory of a pool (not owned, never grown in place).
  void BindStaticBlock(void* pMemory, unsigned int uiSize, CBinaryPacketsPool* pPool);

  // The label under which the connection logs a stream packet type; null
  // for other types.
  static const char* GetStreamPacketLabel(uint32_t uType);
  // True for the types the reader accepts (1..66 less 3, 12, 30, 56-61).
  static bool IsAcceptedType(uint32_t uType);
  // The media packet type of a channel type, BPT_NONE when it has none; and
  // the channel type of a media packet type, SCT_UNDEFINED for other types.
  static EBinaryPacketType MediaTypeFromChannelType(ESourceChannelType eType);
  static ESourceChannelType ChannelTypeFromMediaType(uint32_t uType);

  // ---- Interface operations ----------------------------------------------
  // The payload as trailing buffer 1 when it is not inline.
  bool GetTrailingBuffer(int iIndex, void** ppData, int* piLength) override;
  // One completed send; at the last outstanding one the chained handler is
  // told, status 2 becomes 4, and a status-3 packet goes back to its pool.
  bool HandleTransportDone(const void* pData, int iLength, int iResult) override;
  // Gives the packet back to its pool; nothing for a free-standing packet.
  void ReturnPacket() override;
  // A kept packet leaves the map that keeps it for resending (the map's
  // holder owns it, its mutex held): one still being sent goes back with its
  // last send ("Send Res." becomes "Send Once"), one whose sends are done
  // ("Reserved") is the caller's to give back now (bReturn). The change is
  // an exchange, since a send ends without the packet's mutex: it either
  // finds "Send Once" or has made the packet "Reserved" first. False,
  // nothing changed, for another status (iStatus).
  bool LeaveKeepingMap(bool& bReturn, int& iStatus);

  // ---- Members ------------------------------------------------------------
  // Type and length are read by the pool's reports (any thread, pool lock
  // only) while the holder fills or reads the packet.
  CRelaxedAtomic<EBinaryPacketType> m_bptPacketType;
  std::atomic<int32_t> m_iPoolStatus;  // EPacketPoolStatus
  bool m_bValid;
  bool m_bPayloadInline;
  bool m_bInTransport;
  bool m_bNeedsTransportCompletion;
  CMonitorIDsVector m_vMonitors;
  IDataTransportHandler* m_pChainedTransportHandler;  // not owned
  CMutualExclusion m_mtxPacket;

  uint8_t m_byVersion;
  const unsigned char* m_pPacketBytes;
  CRelaxedAtomic<int32_t> m_iPacketLength;
  const unsigned char* m_pPayloadPtr;
  int32_t m_iPayloadLength;
  CMemBlockPtr m_Block;
  int32_t m_iOutstandingTransports;
  int32_t m_iLastTransportResult;
  CBinaryPacketsPool* m_pOwningPool;  // not owned; null for a free-standing packet
  int32_t m_iPoolSlot;                // the pool's slot of the packet, -1 outside a pool

 private:
  // Array elements as they lie in received bytes (little-endian).
  const unsigned char* m_pSerialsWire;
  const unsigned char* m_pOffsetsWire;
  // The pool memory the block is bound to, so Reset can bind it again.
  void* m_pStaticBlock;
  unsigned int m_uiStaticBlockSize;

  // Every typed field to 0 (arrays and their wire pointers included).
  void ClearTypedFields();
  bool PlaceMonitorsListInPacket(unsigned char*& pCursor, const unsigned char* pEnd);
  EReadResult ReadMonitorsListFromPacket();
  bool PlaceNumbersArrayInPacket(unsigned char*& pCursor, const unsigned char* pEnd);
  bool PlaceBigNumbersArrayInPacket(unsigned char*& pCursor, const unsigned char* pEnd);
  bool AddPayloadToPacket(bool bCopy, unsigned char*& pCursor, const unsigned char* pEnd);
  EReadResult ReadFieldsOfType(const unsigned char* p, const unsigned char* pEnd);
  bool PlaceFieldsOfType(unsigned char*& p, const unsigned char* pEnd, bool bCopyPayload);
  bool CreateTyped(EBinaryPacketType eType);
  // The media layout's fixed header and an inline payload from outside the
  // block, written in one go (the bytes CreatePacketFromItems writes, which
  // has cleared the arrays); false, nothing changed, where the general path
  // must do it.
  bool CreateMediaPacketFromItems();
};

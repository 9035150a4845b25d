// The RTMP codec: one RTMP message with its chunk header fields
// (SRTMPPacket), what the chunk streams of one reading connection remember
// (CRTMPChunkStreams: the header fields last seen on each chunk stream and
// the peer's chunk size), and the AMF0 value tree the bodies of command
// and data messages carry (SRTMPValue, CRTMPValuesVector,
// CRTMPPropertiesVector).
//
// Values own what they hold: copying a value copies its string or lists,
// Free releases them and leaves the value undefined, and destroying a value
// or a list releases what it owns. Reading trusts nothing the peer sends:
// every length and count is checked against the bytes the buffer really
// holds before anything is read or allocated, and nesting deeper than
// MAX_AMF_DEPTH fails the read. Writing goes into a fixed buffer of the
// caller's and fails when the encoding does not fit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/MemBlock.h"

class CBufferedConnectionReader;
class CRTMPValuesVector;
class CRTMPPropertiesVector;

// Objects and arrays inside each other deeper than this fail to read or
// write.
constexpr int MAX_AMF_DEPTH = 32;

// One AMF0 value.
struct SRTMPValue {
  // The AMF0 markers handled; any other fails reading and writing.
  enum ERTMPValueType : uint8_t {
    RVT_NUMBER = 0,        // 8-byte big-endian double
    RVT_BOOLEAN = 1,       // 1 byte
    RVT_STRING = 2,        // 16-bit big-endian length, then the bytes
    RVT_OBJECT = 3,        // properties, then 00 00 09
    RVT_NULL = 5,
    RVT_UNDEFINED = 6,
    RVT_ECMA_ARRAY = 8,    // 32-bit count of unnamed values, those values, properties, 00 00 09
    RVT_OBJECT_END = 9,
    RVT_STRICT_ARRAY = 10, // 32-bit count, then the values
    RVT_UNSUPPORTED = 13,
  };

  // The two lists of an ECMA array; either may be absent.
  struct SMixedPropsValues {
    SMixedPropsValues() = default;
    SMixedPropsValues(const SMixedPropsValues& other);
    SMixedPropsValues& operator=(const SMixedPropsValues& other);
    ~SMixedPropsValues();
    std::unique_ptr<CRTMPValuesVector> m_pValues;
    std::unique_ptr<CRTMPPropertiesVector> m_pProperties;
  };

  SRTMPValue();  // undefined
  explicit SRTMPValue(double dValue);
  explicit SRTMPValue(int iValue);
  explicit SRTMPValue(bool bValue);
  explicit SRTMPValue(const char* szValue);  // a null pointer gives null
  explicit SRTMPValue(std::string sValue);   // a byte string
  explicit SRTMPValue(CRTMPPropertiesVector properties);  // object
  explicit SRTMPValue(CRTMPValuesVector values);          // strict array
  // ECMA array; either list may be null.
  SRTMPValue(std::unique_ptr<CRTMPValuesVector> pValues,
             std::unique_ptr<CRTMPPropertiesVector> pProperties);
  // A marker alone (null, undefined, object end, unsupported).
  explicit SRTMPValue(ERTMPValueType eType);

  // Copies are deep: each value owns its own data.
  SRTMPValue(const SRTMPValue& other);
  SRTMPValue& operator=(const SRTMPValue& other);
  SRTMPValue(SRTMPValue&& other) noexcept;
  SRTMPValue& operator=(SRTMPValue&& other) noexcept;
  ~SRTMPValue();

  // Releases the owned data (lists recursively); the value becomes undefined.
  void Free();

  // Appends the encoding at iPosition of a buffer of iSize bytes: the
  // position after it, or -1 when it does not fit or cannot be written.
  int Write(unsigned char* pBuffer, int iPosition, int iSize) const;
  // Reads one value whose marker is at iPosition: the position after it,
  // or -1 (the value is then undefined).
  int Read(const unsigned char* pBuffer, int iPosition, int iSize);

  int Write(unsigned char* pBuffer, int iPosition, int iSize, int iDepth) const;
  int Read(const unsigned char* pBuffer, int iPosition, int iSize, int iDepth);

  ERTMPValueType m_eType;
  double m_dNumber = 0.0;
  bool m_bBoolean = false;
  std::string m_sString;
  std::unique_ptr<CRTMPPropertiesVector> m_pObject;
  std::unique_ptr<SMixedPropsValues> m_pMixed;
  std::unique_ptr<CRTMPValuesVector> m_pArray;
};

// An ordered list of values.
class CRTMPValuesVector : public std::vector<SRTMPValue> {
 public:
  // Frees every value's data, then empties the list.
  void Free();
  // Each value in order; stops at the first failure (-1).
  int Write(unsigned char* pBuffer, int iPosition, int iSize) const;
  // Values one after another until the end of the buffer or a failed read,
  // appending every value (a failed one too, undefined): the final
  // position, or -1 on failure. iMaxCount (>= 0) bounds the values read.
  int Read(const unsigned char* pBuffer, int iPosition, int iSize, int iMaxCount = -1);

  int Write(unsigned char* pBuffer, int iPosition, int iSize, int iDepth) const;
  int Read(const unsigned char* pBuffer, int iPosition, int iSize, int iMaxCount, int iDepth);
};

// An ordered list of named values (names are byte strings).
class CRTMPPropertiesVector : public std::vector<std::pair<std::string, SRTMPValue>> {
 public:
  // Appends a copy even when the name is already present.
  void SetValue(const std::string& sName, const SRTMPValue& value);
  void SetValue(const std::string& sName, SRTMPValue&& value);
  // The first value of that name; null when absent.
  const SRTMPValue* Find(const std::string& sName) const;
  void Free();
  // The properties (without the end marker): the position after them or -1.
  int Write(unsigned char* pBuffer, int iPosition, int iSize) const;
  // Properties until a value with the object-end marker: the position after
  // it. When the buffer ends before a name or a value's marker, the
  // position after the last whole property. -1 when a value fails.
  int Read(const unsigned char* pBuffer, int iPosition, int iSize);

  int Write(unsigned char* pBuffer, int iPosition, int iSize, int iDepth) const;
  int Read(const unsigned char* pBuffer, int iPosition, int iSize, int iDepth);
};

// The message header fields; all zero after Reset.
struct SRTMPPacketParams {
  void Reset() { *this = SRTMPPacketParams(); }
  uint32_t m_dwTimestamp = 0;
  uint8_t m_byMessageTypeID = 0;
  uint32_t m_dwMessageStreamID = 0;
  uint32_t m_dwMessageLength = 0;
};

// What one chunk stream last carried, for the compressed headers after it.
struct SRTMPPacketsReference {
  uint32_t m_dwTimestamp = 0;       // of the last message
  uint32_t m_dwTimestampDelta = 0;  // of the last format 1 or 2 header
  uint8_t m_byMessageTypeID = 0;
  uint32_t m_dwMessageStreamID = 0;
  uint32_t m_dwMessageLength = 0;
  bool m_bExtendedTimestamp = false;  // the last header carried one
};

// The chunk streams of one reading connection: the references of ids 2 to
// 63 in a table, those of the longer ids in a bounded map, and the peer's
// chunk size.
class CRTMPChunkStreams {
 public:
  static constexpr int DIRECT_REFERENCES = 64;
  // Chunk stream ids above 63 that one connection may use.
  static constexpr size_t MAX_EXTENDED_STREAMS = 64;
  static constexpr uint32_t DEFAULT_CHUNK_SIZE = 128;
  // The largest chunk size a peer may set.
  static constexpr uint32_t MAX_CHUNK_SIZE = 16777215;

  // Every reference zero, the default chunk size.
  void Reset();
  // The reference of a chunk stream; null when a new long id would pass
  // MAX_EXTENDED_STREAMS.
  SRTMPPacketsReference* Get(uint32_t dwChunkStreamID);
  // The peer's Set Chunk Size: false (nothing changed) for 0 or above
  // MAX_CHUNK_SIZE.
  [[nodiscard]] bool SetInputChunkSize(uint32_t dwSize);
  uint32_t GetInputChunkSize() const { return m_dwInputChunkSize; }

 private:
  SRTMPPacketsReference m_aReferences[DIRECT_REFERENCES];
  std::map<uint32_t, SRTMPPacketsReference> m_mapExtended;
  uint32_t m_dwInputChunkSize = DEFAULT_CHUNK_SIZE;
};

// One RTMP message being read or written.
struct SRTMPPacket {
  // Read results.
  enum EReadResult : int {
    RR_COMPLETE = 1,   // a whole message is in the payload
    RR_PENDING = 2,    // more input is needed
    RR_NO_MEMORY = 3,  // the payload block cannot be grown
    RR_READ_ERROR = 4,
    RR_INVALID = 5,    // the chunk stream breaks the rules or a limit
  };
  // Where reading stands.
  enum EReadState : int {
    RS_BASIC_HEADER = 0,
    RS_MESSAGE_HEADER = 1,
    RS_PAYLOAD = 2,
    RS_BASIC_HEADER_REST = 3,     // the second or third byte of a long chunk stream id
    RS_EXTENDED_TIMESTAMP = 4,
  };
  // Header sizes (basic header of one byte included) by chunk format.
  static const uint8_t s_vciPacketSize[4];
  // The longest message read; a longer one fails the read.
  static constexpr uint32_t MAX_MESSAGE_LENGTH = 4194304;
  // The longest header WriteHeader writes.
  static constexpr int MAX_HEADER_BYTES = 16;

  SRTMPPacket() = default;  // empty, for reading
  // Format 0, 12-byte header.
  SRTMPPacket(uint32_t dwChunkStreamID, uint32_t dwTimestamp, uint32_t dwLength, uint8_t byType,
              uint32_t dwMessageStreamID);
  // Format 1, 8-byte header.
  SRTMPPacket(uint32_t dwChunkStreamID, uint32_t dwTimestamp, uint32_t dwLength, uint8_t byType);
  // Format 2, 4-byte header.
  SRTMPPacket(uint32_t dwChunkStreamID, uint32_t dwTimestamp);
  // Format 3, 1-byte header.
  explicit SRTMPPacket(uint32_t dwChunkStreamID);

  // Zeroes the chunk fields and the read state and clears the payload block.
  void Reset();

  // Writes the chunk header into pOut, which holds at least
  // MAX_HEADER_BYTES: the header size, plus 4 when the timestamp does not
  // fit 24 bits (FFFFFF in the header, then the 32-bit timestamp). 0 for a
  // chunk stream id outside 2 to 63.
  int WriteHeader(unsigned char* pOut) const;

  // Advances the reading of one message (resumable: nothing is lost when
  // input runs out). A message of length 0 completes at once.
  EReadResult Read(CBufferedConnectionReader& reader, CRTMPChunkStreams& streams);

  // The payload of a completed message (m_Params.m_dwMessageLength bytes).
  const unsigned char* GetPayload() const { return m_mbPayload.m_pData; }

  SRTMPPacketParams m_Params;
  uint8_t m_byChunkFormat = 0;
  uint8_t m_byHeaderSize = 0;
  uint32_t m_dwChunkStreamID = 0;
  uint32_t m_dwBytesDone = 0;       // payload bytes of the message read so far
  bool m_bFullHeaderSeen = false;   // a 12-byte header has been read
  uint32_t m_dwMessageTimestamp = 0;
  CMemBlockPtr m_mbPayload;
  EReadState m_eReadState = RS_BASIC_HEADER;

 private:
  // The steps' "reading goes on" (never returned by Read).
  static constexpr EReadResult kGoOn = static_cast<EReadResult>(0);
  // The extended timestamp lies behind the 11 bytes of the longest message header.
  static constexpr int kExtendedOffset = 11;

  // The basic header (one to three bytes); for a format-3 chunk also what follows.
  EReadResult ReadBasicHeader(CBufferedConnectionReader& reader, CRTMPChunkStreams& streams);
  // Takes the header just read into the chunk stream's reference and the
  // message fields: kGoOn, RR_COMPLETE (an empty message) or RR_INVALID.
  EReadResult ApplyHeader(CRTMPChunkStreams& streams);
  // Reads into m_abyHeader until it holds iWanted bytes: RR_COMPLETE once it does.
  EReadResult ReadHeaderBytes(CBufferedConnectionReader& reader, int iWanted);

  unsigned char m_abyHeader[16] = {};
  int m_iHeaderBytes = 0;        // of the header part being read
  uint32_t m_dwChunkBytes = 0;   // payload bytes of the current chunk read
  bool m_bInMessage = false;     // part of a message has been read
  bool m_bExtended = false;      // the current chunk carries an extended timestamp
};

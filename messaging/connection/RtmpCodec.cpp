// The RTMP chunk reader and header writer, and the AMF0 encoder and
// decoder. Reading checks every length against the bytes at hand before it
// reads or allocates; a message is assembled in one payload block that
// grows with the bytes that arrive, never ahead of them.
#include "messaging/connection/RtmpCodec.h"

#include <algorithm>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "messaging/connection/BufferedConnectionReader.h"

namespace {

// The object end mark is an empty name (two zero length bytes) followed by the end marker.
// CRTMPPropertiesVector::Read looks for the marker where a value's marker would stand.
constexpr unsigned char kObjectEnd[3] = {0x00, 0x00, 0x09};
// This is the largest 24-bit value and also the sign for a longer timestamp, so a timestamp of
// exactly FFFFFF cannot be sent in short form and takes the extended one as well.
constexpr uint32_t kTimestampExtended = 0xFFFFFF;
// A message shorter than this gets a block of its own length instead, because the capacity is cut
// to the message length.
constexpr uint32_t kFirstPayloadCapacity = 4096;

// 24 bits, most significant first (the core helper writes a signed 24-bit form).
void PutThreeBytesBE(uint32_t dwValue, unsigned char* pOut) {
  pOut[0] = static_cast<unsigned char>((dwValue >> 16) & 0xFF);
  pOut[1] = static_cast<unsigned char>((dwValue >> 8) & 0xFF);
  pOut[2] = static_cast<unsigned char>(dwValue & 0xFF);
}

// The test subtracts instead of adding, so a large iNeeded cannot overflow an int. With position 8
// and size 10, two bytes fit and three do not. A need of 0 also accepts the position just past the
// end, and a position of -1 from a failed call is refused.
bool Fits(int iPosition, int iSize, int iNeeded) {
  return iPosition >= 0 && iSize >= 0 && iPosition <= iSize && iNeeded <= iSize - iPosition;
}

}  // namespace

// ---- SRTMPValue ---------------------------------------------------------------------------------

SRTMPValue::SMixedPropsValues::SMixedPropsValues(const SMixedPropsValues& other) {
  *this = other;
}

// Copies deeply: each list is duplicated, and a null list stays null, which Write treats
// differently from an empty one.
SRTMPValue::SMixedPropsValues& SRTMPValue::SMixedPropsValues::operator=(
    const SMixedPropsValues& other) {
  if (this == &other) return *this;
  m_pValues.reset(other.m_pValues ? new CRTMPValuesVector(*other.m_pValues) : nullptr);
  m_pProperties.reset(other.m_pProperties ? new CRTMPPropertiesVector(*other.m_pProperties)
                                          : nullptr);
  return *this;
}

// Defaulted here, where the list types are complete, because unique_ptr needs the full type to
// delete them.
SRTMPValue::SMixedPropsValues::~SMixedPropsValues() = default;

SRTMPValue::SRTMPValue() : m_eType(RVT_UNDEFINED) {}
SRTMPValue::SRTMPValue(double dValue) : m_eType(RVT_NUMBER), m_dNumber(dValue) {}
// Any 32-bit int is held exactly by a double. Without this overload an int argument would be
// ambiguous between double and bool.
SRTMPValue::SRTMPValue(int iValue) : m_eType(RVT_NUMBER), m_dNumber(iValue) {}
SRTMPValue::SRTMPValue(bool bValue) : m_eType(RVT_BOOLEAN), m_bBoolean(bValue) {}
// A null pointer becomes an AMF null, while "" stays a string of length zero. Without this
// overload a string literal would convert to bool in preference to std::string.
SRTMPValue::SRTMPValue(const char* szValue)
    : m_eType(szValue ? RVT_STRING : RVT_NULL), m_sString(szValue ? szValue : "") {}
SRTMPValue::SRTMPValue(std::string sValue) : m_eType(RVT_STRING), m_sString(std::move(sValue)) {}
SRTMPValue::SRTMPValue(CRTMPPropertiesVector properties)
    : m_eType(RVT_OBJECT), m_pObject(new CRTMPPropertiesVector(std::move(properties))) {}
SRTMPValue::SRTMPValue(CRTMPValuesVector values)
    : m_eType(RVT_STRICT_ARRAY), m_pArray(new CRTMPValuesVector(std::move(values))) {}
// Takes ownership of both lists. Either may be null: null values are written as a count of zero,
// and null properties are left out together with their end mark.
SRTMPValue::SRTMPValue(std::unique_ptr<CRTMPValuesVector> pValues,
                       std::unique_ptr<CRTMPPropertiesVector> pProperties)
    : m_eType(RVT_ECMA_ARRAY), m_pMixed(new SMixedPropsValues()) {
  m_pMixed->m_pValues = std::move(pValues);
  m_pMixed->m_pProperties = std::move(pProperties);
}
// Sets the type alone and allocates no list. Write copes with the null pointers: a value made from
// RVT_OBJECT comes out as four bytes, the marker and the end mark.
SRTMPValue::SRTMPValue(ERTMPValueType eType) : m_eType(eType) {}

SRTMPValue::SRTMPValue(const SRTMPValue& other) : m_eType(RVT_UNDEFINED) { *this = other; }

// Copies every field whatever the type is, and copies the lists deeply. Nested values come through
// here again, so the cost grows with the whole tree; move a value where the source is no longer
// needed.
SRTMPValue& SRTMPValue::operator=(const SRTMPValue& other) {
  if (this == &other) return *this;
  m_eType = other.m_eType;
  m_dNumber = other.m_dNumber;
  m_bBoolean = other.m_bBoolean;
  m_sString = other.m_sString;
  m_pObject.reset(other.m_pObject ? new CRTMPPropertiesVector(*other.m_pObject) : nullptr);
  m_pMixed.reset(other.m_pMixed ? new SMixedPropsValues(*other.m_pMixed) : nullptr);
  m_pArray.reset(other.m_pArray ? new CRTMPValuesVector(*other.m_pArray) : nullptr);
  return *this;
}

// A moved-from value keeps its type but loses its lists, so call Free or assign to it before using
// it again. Being noexcept lets a vector move its elements when it grows instead of copying whole
// trees.
SRTMPValue::SRTMPValue(SRTMPValue&& other) noexcept = default;
SRTMPValue& SRTMPValue::operator=(SRTMPValue&& other) noexcept = default;
SRTMPValue::~SRTMPValue() = default;

// Swapping with an empty string gives the string's memory back, where clear() could keep it.
void SRTMPValue::Free() {
  m_eType = RVT_UNDEFINED;
  m_dNumber = 0.0;
  m_bBoolean = false;
  std::string().swap(m_sString);
  m_pObject.reset();
  m_pMixed.reset();
  m_pArray.reset();
}

int SRTMPValue::Write(unsigned char* pBuffer, int iPosition, int iSize) const {
  return Write(pBuffer, iPosition, iSize, 0);
}

int SRTMPValue::Read(const unsigned char* pBuffer, int iPosition, int iSize) {
  return Read(pBuffer, iPosition, iSize, 0);
}

// Returns the position just past the last byte written, or -1. After a failure the buffer may
// already hold part of the value, so the caller must drop the output. The check at the top covers
// the marker byte, which is why the one-byte types below check nothing more.
int SRTMPValue::Write(unsigned char* pBuffer, int iPosition, int iSize, int iDepth) const {
  if (!pBuffer || iDepth > MAX_AMF_DEPTH || !Fits(iPosition, iSize, 1)) return -1;
  switch (m_eType) {
    case RVT_NUMBER: {
      if (!Fits(iPosition, iSize, 9)) return -1;
      uint64_t ullBits;
      static_assert(sizeof(ullBits) == sizeof(m_dNumber), "an AMF number is a 64-bit double");
      // The bits are copied with memcpy because reading a double through an integer pointer is
      // undefined. 1.0 goes out as the marker, 3F F0 and six zero bytes, nine in all.
      memcpy(&ullBits, &m_dNumber, sizeof(ullBits));
      pBuffer[iPosition] = RVT_NUMBER;
      mu::IntToEightBytesBE(ullBits, pBuffer + iPosition + 1);
      return iPosition + 9;
    }
    case RVT_BOOLEAN:
      if (!Fits(iPosition, iSize, 2)) return -1;
      pBuffer[iPosition] = RVT_BOOLEAN;
      pBuffer[iPosition + 1] = m_bBoolean ? 1 : 0;
      return iPosition + 2;
    case RVT_STRING: {
      // The length field has two bytes, so a longer string is refused and not cut. "live" takes 3
      // + 4 = 7 bytes.
      if (m_sString.size() > 0xFFFF) return -1;
      const int iLength = static_cast<int>(m_sString.size());
      if (!Fits(iPosition, iSize, 3) || !Fits(iPosition + 3, iSize, iLength)) return -1;
      pBuffer[iPosition] = RVT_STRING;
      mu::IntToTwoBytesBE(static_cast<unsigned int>(iLength), pBuffer + iPosition + 1);
      if (iLength > 0) memcpy(pBuffer + iPosition + 3, m_sString.data(), m_sString.size());
      return iPosition + 3 + iLength;
    }
    case RVT_OBJECT: {
      pBuffer[iPosition] = RVT_OBJECT;
      int iNext = iPosition + 1;
      // Lists hand the depth on unchanged, so it goes up here, once for each level of nesting. A
      // missing property list writes as an empty object.
      if (m_pObject) iNext = m_pObject->Write(pBuffer, iNext, iSize, iDepth + 1);
      if (iNext < 0 || !Fits(iNext, iSize, 3)) return -1;
      memcpy(pBuffer + iNext, kObjectEnd, 3);
      return iNext + 3;
    }
    case RVT_ECMA_ARRAY: {
      if (!Fits(iPosition, iSize, 5)) return -1;
      const CRTMPValuesVector* pValues = m_pMixed ? m_pMixed->m_pValues.get() : nullptr;
      const CRTMPPropertiesVector* pProperties =
          m_pMixed ? m_pMixed->m_pProperties.get() : nullptr;
      pBuffer[iPosition] = RVT_ECMA_ARRAY;
      // The count covers the plain values alone. The named properties behind them are uncounted
      // and run up to the end mark.
      mu::IntToFourBytesBE(pValues ? static_cast<uint32_t>(pValues->size()) : 0,
                           pBuffer + iPosition + 1);
      int iNext = iPosition + 5;
      if (pValues) iNext = pValues->Write(pBuffer, iNext, iSize, iDepth + 1);
      if (iNext < 0) return -1;
      if (!pProperties) return iNext;
      iNext = pProperties->Write(pBuffer, iNext, iSize, iDepth + 1);
      if (iNext < 0 || !Fits(iNext, iSize, 3)) return -1;
      memcpy(pBuffer + iNext, kObjectEnd, 3);
      return iNext + 3;
    }
    case RVT_STRICT_ARRAY: {
      if (!Fits(iPosition, iSize, 5)) return -1;
      pBuffer[iPosition] = RVT_STRICT_ARRAY;
      // A strict array has no end mark, so the reader depends on this count to know where it
      // stops.
      mu::IntToFourBytesBE(m_pArray ? static_cast<uint32_t>(m_pArray->size()) : 0,
                           pBuffer + iPosition + 1);
      return m_pArray ? m_pArray->Write(pBuffer, iPosition + 5, iSize, iDepth + 1) : iPosition + 5;
    }
    case RVT_NULL:
    case RVT_UNDEFINED:
    case RVT_OBJECT_END:
    case RVT_UNSUPPORTED:
      pBuffer[iPosition] = m_eType;
      return iPosition + 1;
  }
  // Reached by a type that has no case above, for which nothing has been written.
  return -1;
}

// Returns the position after the value, or -1 with the value left undefined. The old content is
// freed first, and the type is set only once everything has been read. The depth limit bounds the
// recursion, and so the stack, on deeply nested input.
int SRTMPValue::Read(const unsigned char* pBuffer, int iPosition, int iSize, int iDepth) {
  Free();
  if (!pBuffer || iDepth > MAX_AMF_DEPTH || !Fits(iPosition, iSize, 1)) return -1;
  const unsigned char byMarker = pBuffer[iPosition];
  int iNext = -1;
  switch (byMarker) {
    case RVT_NUMBER: {
      // Leaving the switch early keeps iNext at -1, which leads to the shared failure path at the
      // end.
      if (!Fits(iPosition, iSize, 9)) break;
      const uint64_t ullBits = mu::EightBytesToIntBE(pBuffer + iPosition + 1);
      memcpy(&m_dNumber, &ullBits, sizeof(m_dNumber));
      iNext = iPosition + 9;
      break;
    }
    case RVT_BOOLEAN:
      if (!Fits(iPosition, iSize, 2)) break;
      m_bBoolean = pBuffer[iPosition + 1] != 0;
      iNext = iPosition + 2;
      break;
    case RVT_STRING: {
      if (!Fits(iPosition, iSize, 3)) break;
      const int iLength = static_cast<int>(mu::TwoBytesToIntBE(pBuffer + iPosition + 1));
      if (!Fits(iPosition + 3, iSize, iLength)) break;
      m_sString.assign(reinterpret_cast<const char*>(pBuffer + iPosition + 3),
                       static_cast<size_t>(iLength));
      iNext = iPosition + 3 + iLength;
      break;
    }
    case RVT_OBJECT:
      m_pObject.reset(new CRTMPPropertiesVector());
      // The byte at iPosition was checked above, so iPosition + 1 is at most iSize, which the
      // list's Read accepts even when nothing follows.
      iNext = m_pObject->Read(pBuffer, iPosition + 1, iSize, iDepth + 1);
      break;
    case RVT_ECMA_ARRAY:
    case RVT_STRICT_ARRAY: {
      if (!Fits(iPosition, iSize, 5)) break;
      const uint32_t dwCount = mu::FourBytesToIntBE(pBuffer + iPosition + 1);
      // Every value takes a byte at least: a count beyond the bytes left
      // cannot be met, and is never allocated for.
      if (dwCount > static_cast<uint32_t>(iSize - iPosition - 5)) break;
      std::unique_ptr<CRTMPValuesVector> pValues(new CRTMPValuesVector());
      // The check above has limited dwCount to the bytes left, so the cast cannot turn negative.
      // That matters because the list's Read takes a negative count to mean no limit.
      iNext = pValues->Read(pBuffer, iPosition + 5, iSize, static_cast<int>(dwCount), iDepth + 1);
      // The list's Read stops without an error when the buffer ends, so an array cut off between
      // two values shows only in its size.
      if (iNext < 0 || pValues->size() != dwCount) {
        iNext = -1;
        break;
      }
      if (byMarker == RVT_STRICT_ARRAY) {
        m_pArray = std::move(pValues);
        break;
      }
      m_pMixed.reset(new SMixedPropsValues());
      m_pMixed->m_pValues = std::move(pValues);
      m_pMixed->m_pProperties.reset(new CRTMPPropertiesVector());
      // If the buffer ends right after the counted values, this returns the same position and the
      // array is accepted with no named properties.
      iNext = m_pMixed->m_pProperties->Read(pBuffer, iNext, iSize, iDepth + 1);
      break;
    }
    case RVT_NULL:
    case RVT_UNDEFINED:
    case RVT_OBJECT_END:
    case RVT_UNSUPPORTED:
      iNext = iPosition + 1;
      break;
    // An unknown marker gives no hint of how long its value is, so nothing after it could be found
    // and the read fails.
    default:
      break;
  }
  // Also drops any list that was partly filled before the failure.
  if (iNext < 0) {
    Free();
    return -1;
  }
  // Only markers with a case above get this far, so the cast gives a known type.
  m_eType = static_cast<ERTMPValueType>(byMarker);
  return iNext;
}

// ---- Lists --------------------------------------------------------------------------------------

void CRTMPValuesVector::Free() {
  for (SRTMPValue& value : *this) value.Free();
  clear();
}

int CRTMPValuesVector::Write(unsigned char* pBuffer, int iPosition, int iSize) const {
  return Write(pBuffer, iPosition, iSize, 0);
}

// Each value starts where the one before it ended. No count is written here, as SRTMPValue::Write
// puts it in front, and an empty list returns the position unchanged.
int CRTMPValuesVector::Write(unsigned char* pBuffer, int iPosition, int iSize, int iDepth) const {
  for (const SRTMPValue& value : *this) {
    iPosition = value.Write(pBuffer, iPosition, iSize, iDepth);
    if (iPosition < 0) return -1;
  }
  return iPosition;
}

int CRTMPValuesVector::Read(const unsigned char* pBuffer, int iPosition, int iSize, int iMaxCount) {
  return Read(pBuffer, iPosition, iSize, iMaxCount, 0);
}

// Appends to what the list already holds. A negative iMaxCount reads to the end of the buffer, and
// zero reads nothing.
int CRTMPValuesVector::Read(const unsigned char* pBuffer, int iPosition, int iSize, int iMaxCount,
                            int iDepth) {
  if (!pBuffer || !Fits(iPosition, iSize, 0)) return -1;
  int iRead = 0;
  while (iPosition < iSize && (iMaxCount < 0 || iRead < iMaxCount)) {
    // The value is read in its place in the list, which saves moving it. If the read fails, an
    // undefined element stays at the end, so a caller that gets -1 should discard the list.
    emplace_back();
    iPosition = back().Read(pBuffer, iPosition, iSize, iDepth);
    ++iRead;
    if (iPosition < 0) return -1;
  }
  return iPosition;
}

// Appends without looking for the name, so setting a name twice keeps both entries, and Find
// returns the earlier one.
void CRTMPPropertiesVector::SetValue(const std::string& sName, const SRTMPValue& value) {
  emplace_back(sName, value);
}

void CRTMPPropertiesVector::SetValue(const std::string& sName, SRTMPValue&& value) {
  emplace_back(sName, std::move(value));
}

// The search is linear and matches case. The pointer leads into the list, so do not keep it across
// changes to the list.
const SRTMPValue* CRTMPPropertiesVector::Find(const std::string& sName) const {
  for (const auto& property : *this)
    if (property.first == sName) return &property.second;
  return nullptr;
}

void CRTMPPropertiesVector::Free() {
  for (auto& property : *this) property.second.Free();
  clear();
}

int CRTMPPropertiesVector::Write(unsigned char* pBuffer, int iPosition, int iSize) const {
  return Write(pBuffer, iPosition, iSize, 0);
}

// Writes the pairs without the end mark, which SRTMPValue::Write adds. A name has a length but no
// marker: "app" with the string "live" takes 2 + 3 + 7 = 12 bytes.
int CRTMPPropertiesVector::Write(unsigned char* pBuffer, int iPosition, int iSize,
                                 int iDepth) const {
  if (!pBuffer) return -1;
  for (const auto& property : *this) {
    if (property.first.size() > 0xFFFF) return -1;
    const int iLength = static_cast<int>(property.first.size());
    if (!Fits(iPosition, iSize, 2) || !Fits(iPosition + 2, iSize, iLength)) return -1;
    mu::IntToTwoBytesBE(static_cast<unsigned int>(iLength), pBuffer + iPosition);
    if (iLength > 0) memcpy(pBuffer + iPosition + 2, property.first.data(), property.first.size());
    iPosition = property.second.Write(pBuffer, iPosition + 2 + iLength, iSize, iDepth);
    if (iPosition < 0) return -1;
  }
  return iPosition;
}

int CRTMPPropertiesVector::Read(const unsigned char* pBuffer, int iPosition, int iSize) {
  return Read(pBuffer, iPosition, iSize, 0);
}

// Returns the position after the end mark, or the start of the pair that was cut off, so success
// alone does not prove that an end mark was there. On -1 the pairs read before the bad value stay
// in the list.
int CRTMPPropertiesVector::Read(const unsigned char* pBuffer, int iPosition, int iSize,
                                int iDepth) {
  if (!pBuffer || iDepth > MAX_AMF_DEPTH || !Fits(iPosition, iSize, 0)) return -1;
  for (;;) {
    // A name or a value's marker cut off by the buffer's end ends the object.
    if (!Fits(iPosition, iSize, 2)) return iPosition;
    const int iLength = static_cast<int>(mu::TwoBytesToIntBE(pBuffer + iPosition));
    // The extra byte is the marker behind the name, which is looked at before the value is read.
    if (!Fits(iPosition + 2, iSize, iLength + 1)) return iPosition;
    const int iValue = iPosition + 2 + iLength;
    // The marker alone ends the object. A name in front of it is not required to be empty and is
    // dropped.
    if (pBuffer[iValue] == SRTMPValue::RVT_OBJECT_END) return iValue + 1;
    std::string sName(reinterpret_cast<const char*>(pBuffer + iPosition + 2),
                      static_cast<size_t>(iLength));
    SRTMPValue value;
    // The depth is passed as it is, because SRTMPValue::Read already raised it when it came into
    // this list.
    const int iNext = value.Read(pBuffer, iValue, iSize, iDepth);
    if (iNext < 0) return -1;
    emplace_back(std::move(sName), std::move(value));
    iPosition = iNext;
  }
}

// ---- Chunk streams ------------------------------------------------------------------------------

void CRTMPChunkStreams::Reset() {
  // Forgets the header fields remembered for each chunk stream and goes back to the default chunk
  // size. Headers that lean on an earlier one have nothing to build on after this.
  for (SRTMPPacketsReference& reference : m_aReferences) reference = SRTMPPacketsReference();
  m_mapExtended.clear();
  m_dwInputChunkSize = DEFAULT_CHUNK_SIZE;
}

// Low ids index the array directly; higher ones get a map entry on first use. The cap keeps a peer
// that names many ids from growing the map without end. Null means the cap is reached, and the
// reader answers it with RR_INVALID.
SRTMPPacketsReference* CRTMPChunkStreams::Get(uint32_t dwChunkStreamID) {
  if (dwChunkStreamID < DIRECT_REFERENCES) return &m_aReferences[dwChunkStreamID];
  auto it = m_mapExtended.find(dwChunkStreamID);
  if (it != m_mapExtended.end()) return &it->second;
  if (m_mapExtended.size() >= MAX_EXTENDED_STREAMS) return nullptr;
  return &m_mapExtended[dwChunkStreamID];
}

// With a size of zero no chunk could carry payload and a message would never finish. A refused
// size leaves the current one in force.
bool CRTMPChunkStreams::SetInputChunkSize(uint32_t dwSize) {
  if (dwSize == 0 || dwSize > MAX_CHUNK_SIZE) return false;
  m_dwInputChunkSize = dwSize;
  return true;
}

// ---- SRTMPPacket --------------------------------------------------------------------------------

const uint8_t SRTMPPacket::s_vciPacketSize[4] = {12, 8, 4, 1};

// Format 0 carries every field: 1 byte of format and id, 3 of timestamp, 3 of length, 1 of type
// and 4 of message stream id make 12.
SRTMPPacket::SRTMPPacket(uint32_t dwChunkStreamID, uint32_t dwTimestamp, uint32_t dwLength,
                         uint8_t byType, uint32_t dwMessageStreamID)
    : m_byChunkFormat(0), m_byHeaderSize(12), m_dwChunkStreamID(dwChunkStreamID) {
  m_Params.m_dwTimestamp = dwTimestamp;
  m_Params.m_dwMessageLength = dwLength;
  m_Params.m_byMessageTypeID = byType;
  m_Params.m_dwMessageStreamID = dwMessageStreamID;
}

// Format 1 leaves out the message stream id. Its timestamp is written as given but added by the
// reader to the stream's last one, so pass the difference and not the absolute time.
SRTMPPacket::SRTMPPacket(uint32_t dwChunkStreamID, uint32_t dwTimestamp, uint32_t dwLength,
                         uint8_t byType)
    : m_byChunkFormat(1), m_byHeaderSize(8), m_dwChunkStreamID(dwChunkStreamID) {
  m_Params.m_dwTimestamp = dwTimestamp;
  m_Params.m_dwMessageLength = dwLength;
  m_Params.m_byMessageTypeID = byType;
}

// Format 2 carries only the timestamp difference; length, type and message stream id are taken
// from the last message on the chunk stream.
SRTMPPacket::SRTMPPacket(uint32_t dwChunkStreamID, uint32_t dwTimestamp)
    : m_byChunkFormat(2), m_byHeaderSize(4), m_dwChunkStreamID(dwChunkStreamID) {
  m_Params.m_dwTimestamp = dwTimestamp;
}

SRTMPPacket::SRTMPPacket(uint32_t dwChunkStreamID)
    : m_byChunkFormat(3), m_byHeaderSize(1), m_dwChunkStreamID(dwChunkStreamID) {}

// Frees the payload and expects a basic header next. Halfway through a message this loses the
// place in the stream, since bytes already taken from the reader are forgotten and the next
// payload byte would be read as a header.
void SRTMPPacket::Reset() {
  m_Params.Reset();
  m_byChunkFormat = 0;
  m_byHeaderSize = 0;
  m_dwChunkStreamID = 0;
  m_dwBytesDone = 0;
  m_bFullHeaderSeen = false;
  m_dwMessageTimestamp = 0;
  m_mbPayload.Destroy();
  m_eReadState = RS_BASIC_HEADER;
  memset(m_abyHeader, 0, sizeof(m_abyHeader));
  m_iHeaderBytes = 0;
  m_dwChunkBytes = 0;
  m_bInMessage = false;
  m_bExtended = false;
}

// Returns the bytes written, or 0 if refused. pOut needs room for 16, the 12 of the longest header
// and 4 of extended timestamp. Only ids 2 to 63 are written, as these fit the first byte and 0 and
// 1 announce longer ids.
int SRTMPPacket::WriteHeader(unsigned char* pOut) const {
  if (!pOut || m_dwChunkStreamID < 2 || m_dwChunkStreamID > 63 || m_byChunkFormat > 3) return 0;
  const int iSize = s_vciPacketSize[m_byChunkFormat];
  // The format takes the top two bits and the id the lower six: format 1 on id 4 gives 0x44,
  // format 3 on id 3 gives 0xC3.
  pOut[0] = static_cast<unsigned char>((m_byChunkFormat << 6) | m_dwChunkStreamID);
  if (iSize >= 4) {
    // A timestamp that does not fit 24 bits is announced by FFFFFF and
    // follows the header as 32 bits.
    const uint32_t dwShort = std::min(m_Params.m_dwTimestamp, kTimestampExtended);
    PutThreeBytesBE(dwShort, pOut + 1);
  }
  if (iSize >= 8) {
    PutThreeBytesBE(m_Params.m_dwMessageLength, pOut + 4);
    pOut[7] = m_Params.m_byMessageTypeID;
  }
  // The message stream id is the one field sent least significant byte first; ApplyHeader reads it
  // the same way.
  if (iSize >= 12) mu::IntToFourBytesLE(m_Params.m_dwMessageStreamID, pOut + 8);
  // A timestamp of 0x01000000 in format 0 puts FF FF FF in the header and 01 00 00 00 behind it,
  // 16 bytes in all.
  if (iSize >= 4 && m_Params.m_dwTimestamp >= kTimestampExtended) {
    mu::IntToFourBytesBE(m_Params.m_dwTimestamp, pOut + iSize);
    return iSize + 4;
  }
  return iSize;
}

// iWanted is the total to have in m_abyHeader, not the number still to come. The count lives in
// the packet, so a pending read resumes: with 11 wanted and 4 received, the next call asks for 7.
SRTMPPacket::EReadResult SRTMPPacket::ReadHeaderBytes(CBufferedConnectionReader& reader,
                                                      int iWanted) {
  while (m_iHeaderBytes < iWanted) {
    const int iRead = reader.Read(m_abyHeader + m_iHeaderBytes, iWanted - m_iHeaderBytes, false);
    if (iRead < 0) return RR_READ_ERROR;
    if (iRead == 0) return RR_PENDING;
    m_iHeaderBytes += iRead;
  }
  return RR_COMPLETE;
}

// Runs until a message is complete, the input runs dry or something fails. All progress is kept in
// members, so after RR_PENDING call again with the same reader and streams. The payload block is
// reused for the next message and may be larger than this one, so take the length from m_Params
// and use the data before reading on.
SRTMPPacket::EReadResult SRTMPPacket::Read(CBufferedConnectionReader& reader,
                                           CRTMPChunkStreams& streams) {
  FUNC_STATE_ENTRY("RTMP::Read");
  for (;;) {
    switch (m_eReadState) {
      case RS_BASIC_HEADER:
      case RS_BASIC_HEADER_REST: {
        const EReadResult eResult = ReadBasicHeader(reader, streams);
        if (eResult != kGoOn) return eResult;
        break;
      }
      case RS_MESSAGE_HEADER: {
        // The header size includes the basic byte, which has been consumed, so 11, 7 or 3 bytes
        // remain for formats 0, 1 and 2. All three begin with the timestamp.
        const EReadResult eResult = ReadHeaderBytes(reader, m_byHeaderSize - 1);
        if (eResult != RR_COMPLETE) return eResult;
        m_bExtended = mu::ThreeBytesToIntBE(m_abyHeader, false) ==
                      static_cast<int>(kTimestampExtended);
        if (m_bExtended) {
          // Moving the count to a fixed offset puts the four extended bytes in the same place for
          // every format, where ApplyHeader looks for them.
          m_iHeaderBytes = kExtendedOffset;
          m_eReadState = RS_EXTENDED_TIMESTAMP;
          break;
        }
        const EReadResult eApplied = ApplyHeader(streams);
        if (eApplied != kGoOn) return eApplied;
        break;
      }
      case RS_EXTENDED_TIMESTAMP: {
        // Format-3 chunks also arrive here, straight from ReadBasicHeader.
        const EReadResult eResult = ReadHeaderBytes(reader, kExtendedOffset + 4);
        if (eResult != RR_COMPLETE) return eResult;
        const EReadResult eApplied = ApplyHeader(streams);
        if (eApplied != kGoOn) return eApplied;
        break;
      }
      case RS_PAYLOAD: {
        const uint32_t dwLength = m_Params.m_dwMessageLength;
        const uint32_t dwChunkSize = streams.GetInputChunkSize();
        // Takes what is left of the message or of the chunk, whichever is less: 300 bytes in
        // chunks of 128 come as 128, 128 and 44. The inner min stops the subtraction from wrapping
        // if the chunk size was lowered while a chunk was pending; the chunk then counts as full.
        const uint32_t dwWanted =
            std::min(dwLength - m_dwBytesDone, dwChunkSize - std::min(m_dwChunkBytes, dwChunkSize));
        if (dwWanted > 0) {
          const uint32_t dwNeeded = m_dwBytesDone + dwWanted;
          if (m_mbPayload.m_uiLength < dwNeeded) {
            // Grows by doubling, never beyond the message, as bytes arrive.
            uint64_t ullCapacity =
                std::max<uint64_t>(kFirstPayloadCapacity, 2ULL * m_mbPayload.m_uiLength);
            ullCapacity = std::min<uint64_t>(ullCapacity, dwLength);
            // The last step covers a chunk that needs more than doubling gives. With chunks of
            // 128, a message of 10000 bytes gets blocks of 4096, 8192 and then 10000.
            ullCapacity = std::max<uint64_t>(ullCapacity, dwNeeded);
            // The resize has to keep the bytes already received, because reading goes on behind
            // them at m_dwBytesDone.
            if (!m_mbPayload.ResizeIfNeeded(static_cast<unsigned int>(ullCapacity)))
              return RR_NO_MEMORY;
          }
          const int iRead = reader.Read(m_mbPayload.m_pData + m_dwBytesDone,
                                        static_cast<int>(dwWanted), false);
          if (iRead < 0) return RR_READ_ERROR;
          if (iRead == 0) return RR_PENDING;
          m_dwBytesDone += static_cast<uint32_t>(iRead);
          m_dwChunkBytes += static_cast<uint32_t>(iRead);
        }
        // The end of the message is tested before the end of the chunk. A message of 256 bytes in
        // chunks of 128 ends both at once, and must be handed over instead of waiting for another
        // header.
        if (m_dwBytesDone >= dwLength) {
          m_bInMessage = false;
          m_dwChunkBytes = 0;
          m_eReadState = RS_BASIC_HEADER;
          return RR_COMPLETE;
        }
        // m_bInMessage stays set here, so ReadBasicHeader accepts only a format-3 chunk of the
        // same stream next.
        if (m_dwChunkBytes >= dwChunkSize) {
          m_dwChunkBytes = 0;
          m_eReadState = RS_BASIC_HEADER;
        }
        break;
      }
    }
  }
}

SRTMPPacket::EReadResult SRTMPPacket::ReadBasicHeader(CBufferedConnectionReader& reader,
                                                      CRTMPChunkStreams& streams) {
  // The first byte has a state of its own, so that a call resumed while waiting for the rest of a
  // long id does not clear the count and take an id byte for a new header.
  if (m_eReadState == RS_BASIC_HEADER) {
    m_iHeaderBytes = 0;
    const EReadResult eResult = ReadHeaderBytes(reader, 1);
    if (eResult != RR_COMPLETE) return eResult;
    m_eReadState = RS_BASIC_HEADER_REST;
  }
  // Ids 0 and 1 in the first byte announce a longer id in one or two more bytes.
  const uint32_t dwShortID = m_abyHeader[0] & 0x3F;
  // Long ids start at 64. A short id of 0 with next byte 6 gives 70; a short id of 1 with bytes 10
  // and 1 gives 64 + 10 + 256 = 330.
  const int iBasicSize = dwShortID == 0 ? 2 : (dwShortID == 1 ? 3 : 1);
  const EReadResult eResult = ReadHeaderBytes(reader, iBasicSize);
  if (eResult != RR_COMPLETE) return eResult;
  uint32_t dwID = dwShortID;
  if (iBasicSize == 2) dwID = 64 + m_abyHeader[1];
  if (iBasicSize == 3) dwID = 64 + m_abyHeader[1] + 256u * m_abyHeader[2];
  const uint8_t byFormat = static_cast<uint8_t>(m_abyHeader[0] >> 6);
  // The chunks of one message follow each other on its own chunk stream;
  // anything else between them cannot be read without losing the message.
  if (m_bInMessage && (byFormat != 3 || dwID != m_dwChunkStreamID)) return RR_INVALID;
  m_byChunkFormat = byFormat;
  m_dwChunkStreamID = dwID;
  m_byHeaderSize = s_vciPacketSize[byFormat];
  if (byFormat == 0) m_bFullHeaderSeen = true;
  // The message header is read over the basic one from index 0, so format and id must have been
  // taken out before this.
  m_iHeaderBytes = 0;
  if (byFormat != 3) {
    m_eReadState = RS_MESSAGE_HEADER;
    return kGoOn;
  }
  // A format-3 chunk repeats the extended timestamp its chunk stream carries.
  const SRTMPPacketsReference* pReference = streams.Get(dwID);
  if (!pReference) return RR_INVALID;
  // Format 3 has no timestamp field to show FFFFFF, so only the flag stored by the stream's last
  // fuller header tells whether four more bytes follow.
  m_bExtended = pReference->m_bExtendedTimestamp;
  if (m_bExtended) {
    m_iHeaderBytes = kExtendedOffset;
    m_eReadState = RS_EXTENDED_TIMESTAMP;
    return kGoOn;
  }
  return ApplyHeader(streams);
}

// Called once a chunk's header is complete. It brings the chunk stream's remembered fields up to
// date and copies them to m_Params, which fills in whatever a shorter header left out.
SRTMPPacket::EReadResult SRTMPPacket::ApplyHeader(CRTMPChunkStreams& streams) {
  SRTMPPacketsReference* pReference = streams.Get(m_dwChunkStreamID);
  if (!pReference) return RR_INVALID;
  // The time must not advance again within a message, so nothing is updated, and an extended
  // timestamp repeated by this chunk has been read only to get past it.
  if (m_bInMessage) {
    // The next chunk of the message being read.
    m_eReadState = RS_PAYLOAD;
    return kGoOn;
  }
  if (m_byChunkFormat <= 2) {
    const uint32_t dwTimestamp =
        m_bExtended ? mu::FourBytesToIntBE(m_abyHeader + kExtendedOffset)
                    : static_cast<uint32_t>(mu::ThreeBytesToIntBE(m_abyHeader, false));
    // Format 0 at 1000, then format 2 with 40, gives 1040, and a new message in format 3 repeats
    // the 40 for 1080. Directly after format 0 the difference is 0, so format 3 keeps the time.
    // The sums are unsigned and wrap at 32 bits.
    if (m_byChunkFormat == 0) {
      pReference->m_dwTimestamp = dwTimestamp;
      pReference->m_dwTimestampDelta = 0;
    } else {
      // Formats 1 and 2 carry the change since the stream's last message.
      pReference->m_dwTimestampDelta = dwTimestamp;
      pReference->m_dwTimestamp += dwTimestamp;
    }
    // The offsets here are one less than in WriteHeader, because m_abyHeader no longer holds the
    // basic byte: length at 3, type at 6, message stream id at 7.
    if (m_byChunkFormat <= 1) {
      pReference->m_dwMessageLength =
          static_cast<uint32_t>(mu::ThreeBytesToIntBE(m_abyHeader + 3, false));
      pReference->m_byMessageTypeID = m_abyHeader[6];
    }
    if (m_byChunkFormat == 0)
      pReference->m_dwMessageStreamID = mu::FourBytesToIntLE(m_abyHeader + 7);
    // Kept for the format-3 chunks that follow on this stream, both within this message and at the
    // start of a later one.
    pReference->m_bExtendedTimestamp = m_bExtended;
  } else {
    // A new message with nothing but a format-3 header: the last one's fields.
    pReference->m_dwTimestamp += pReference->m_dwTimestampDelta;
  }
  m_Params.m_dwTimestamp = pReference->m_dwTimestamp;
  m_Params.m_byMessageTypeID = pReference->m_byMessageTypeID;
  m_Params.m_dwMessageStreamID = pReference->m_dwMessageStreamID;
  m_Params.m_dwMessageLength = pReference->m_dwMessageLength;
  m_dwMessageTimestamp = m_Params.m_dwTimestamp;
  m_dwBytesDone = 0;
  m_dwChunkBytes = 0;
  // An empty message is complete with its header. m_bInMessage stays false, so the next chunk may
  // be of any format and stream.
  if (m_Params.m_dwMessageLength == 0) {
    m_eReadState = RS_BASIC_HEADER;
    return RR_COMPLETE;
  }
  // Refused before any payload is read, so the announced length can never drive the block past
  // this limit.
  if (m_Params.m_dwMessageLength > MAX_MESSAGE_LENGTH) return RR_INVALID;
  m_bInMessage = true;
  m_eReadState = RS_PAYLOAD;
  return kGoOn;
}

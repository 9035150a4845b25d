// The RTMP codec: AMF0 values byte for byte and back, buffers too small,
// lengths and counts from the peer that the buffer does not hold, nesting
// limits, values that own their data through copies; the chunk reader fed a
// byte at a time, compressed headers taking their fields from the chunk
// stream, the long chunk stream id forms, extended timestamps, the peer's
// chunk size, and the streams it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/RtmpCodec.h"
#include "support/messaging/rtmp_test_support.h"
#include "support/transport/fake_connection.h"

namespace {

using vrxtest::Chunked;

// Formats bytes as spaced uppercase hex, so that a failed comparison prints bytes a reader can
// check: C3 and 05 come out as "C3 05". The loop variable is unsigned because a negative char
// shifted right would index kDigits below its start.
std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string sOut;
  for (unsigned char c : s) {
    if (!sOut.empty()) sOut.push_back(' ');
    sOut.push_back(kDigits[c >> 4]);
    sOut.push_back(kDigits[c & 15]);
  }
  return sOut;
}

// Takes ints so that literals such as 0xFF need no cast at the call. The bytes are pushed one at a
// time, so zero bytes stay in the string; a plain C string literal would end at the first of them.
std::string Bytes(std::initializer_list<int> il) {
  std::string s;
  for (int i : il) s.push_back(static_cast<char>(i));
  return s;
}

// Encodes from position 0, where the end position that Write returns is also the encoded length. A
// negative result becomes the text "<failed>", which keeps a refused write apart from any expected
// encoding in a comparison.
std::string Write(const SRTMPValue& value, int iSize = 4096) {
  std::string s(static_cast<size_t>(iSize), '\0');
  const int iEnd = value.Write(reinterpret_cast<unsigned char*>(&s[0]), 0, iSize);
  if (iEnd < 0) return "<failed>";
  s.resize(static_cast<size_t>(iEnd));
  return s;
}

// The pointer refers to the string's own storage, so the string must outlive the read and stay
// unchanged during it.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
int Len(const std::string& s) { return static_cast<int>(s.size()); }

// The value is taken by value and moved inwards, so calls can be nested to build an object in an
// object, and a caller can move a value into its own wrapper.
SRTMPValue ObjectOf(const std::string& sName, SRTMPValue value) {
  CRTMPPropertiesVector properties;
  properties.SetValue(sName, std::move(value));
  return SRTMPValue(std::move(properties));
}

// One AMF0 value with the exact bytes it must encode to; the name goes into the trace of a failing
// case.
struct SEncoding {
  const char* szName;
  SRTMPValue value;
  std::string sBytes;
};

// The table behind both the round trip and the short-buffer test, so an entry added here is tried
// at its full size and at each smaller one. The bytes are written out by hand instead of being
// taken from the codec, which keeps the expectation independent of it.
std::vector<SEncoding> Encodings() {
  std::vector<SEncoding> v;
  // A number is marker 00 and a big-endian IEEE double: 1.0 is 3F F0 followed by six zero bytes.
  v.push_back({"number 1", SRTMPValue(1), Bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})});
  // -2.5 is -1.25 times 2: the sign bit with exponent 400 hex gives C00, and the fraction 0.25
  // gives the next digit 4, hence C0 04.
  v.push_back({"number -2.5", SRTMPValue(-2.5), Bytes({0x00, 0xC0, 0x04, 0, 0, 0, 0, 0, 0})});
  v.push_back({"string onStatus", SRTMPValue("onStatus"), Bytes({0x02, 0x00, 0x08}) + "onStatus"});
  v.push_back({"empty string", SRTMPValue(""), Bytes({0x02, 0x00, 0x00})});
  v.push_back({"true", SRTMPValue(true), Bytes({0x01, 0x01})});
  v.push_back({"false", SRTMPValue(false), Bytes({0x01, 0x00})});
  v.push_back({"null", SRTMPValue(SRTMPValue::RVT_NULL), Bytes({0x05})});
  v.push_back({"undefined", SRTMPValue(), Bytes({0x06})});
  v.push_back({"unsupported", SRTMPValue(SRTMPValue::RVT_UNSUPPORTED), Bytes({0x0D})});
  // Property names carry a 16-bit length but no marker of their own, unlike string values, which
  // start with 02. An empty name followed by 09 ends the object.
  v.push_back({"object level=status", ObjectOf("level", SRTMPValue("status")),
               Bytes({0x03, 0x00, 0x05}) + "level" + Bytes({0x02, 0x00, 0x06}) + "status" +
                   Bytes({0x00, 0x00, 0x09})});
  v.push_back({"empty object", SRTMPValue(CRTMPPropertiesVector()), Bytes({0x03, 0x00, 0x00, 0x09})});
  {
    CRTMPValuesVector values;
    values.emplace_back(1);
    values.emplace_back("a");
    // A strict array has a 32-bit big-endian count and no end marker, so the count alone tells a
    // reader where it stops.
    v.push_back({"strict array", SRTMPValue(std::move(values)),
                 Bytes({0x0A, 0, 0, 0, 2, 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x01}) + "a"});
  }
  {
    std::unique_ptr<CRTMPPropertiesVector> pProperties(new CRTMPPropertiesVector());
    pProperties->SetValue("version", SRTMPValue("3,5"));
    // The count in front of an ECMA array covers its indexed values and not its named properties:
    // with no values it is 0 although "version" follows. The end marker closes the properties.
    v.push_back({"ECMA array of properties", SRTMPValue(nullptr, std::move(pProperties)),
                 Bytes({0x08, 0, 0, 0, 0, 0x00, 0x07}) + "version" + Bytes({0x02, 0x00, 0x03}) +
                     "3,5" + Bytes({0x00, 0x00, 0x09})});
  }
  {
    std::unique_ptr<CRTMPValuesVector> pValues(new CRTMPValuesVector());
    pValues->emplace_back(SRTMPValue::RVT_NULL);
    std::unique_ptr<CRTMPPropertiesVector> pProperties(new CRTMPPropertiesVector());
    pProperties->SetValue("x", SRTMPValue(true));
    // Count 1 stands for the null, which is written without a name straight after the count; the
    // property x and the end marker follow it.
    v.push_back({"ECMA array of both", SRTMPValue(std::move(pValues), std::move(pProperties)),
                 Bytes({0x08, 0, 0, 0, 1, 0x05, 0x00, 0x01, 'x', 0x01, 0x01, 0x00, 0x00, 0x09})});
  }
  v.push_back({"nested object", ObjectOf("a", ObjectOf("b", SRTMPValue(SRTMPValue::RVT_NULL))),
               Bytes({0x03, 0x00, 0x01, 'a', 0x03, 0x00, 0x01, 'b', 0x05, 0x00, 0x00, 0x09, 0x00,
                      0x00, 0x09})});
  return v;
}

// The value read back is checked through its type and by encoding it again, so a field lost or
// changed on the way in shows up as a byte difference without a deep comparison of the two values.
TEST(RtmpAmf, ValuesWriteTheirExactBytesAndReadBackToThem) {
  for (const SEncoding& e : Encodings()) {
    SCOPED_TRACE(e.szName);
    EXPECT_EQ(Hex(Write(e.value)), Hex(e.sBytes));
    SRTMPValue read;
    ASSERT_EQ(read.Read(U(e.sBytes), 0, Len(e.sBytes)), Len(e.sBytes));
    EXPECT_EQ(read.m_eType, e.value.m_eType);
    EXPECT_EQ(Hex(Write(read)), Hex(e.sBytes));
    // At a position inside a larger buffer as well.
    const std::string sPadded = "xyz" + e.sBytes + "tail";
    SRTMPValue atOffset;
    // Read returns a position in the whole buffer, not a count of bytes used. With 3 bytes in
    // front, the one-byte null ends at 4, and the bytes of "tail" stay unread.
    EXPECT_EQ(atOffset.Read(U(sPadded), 3, Len(sPadded)), 3 + Len(e.sBytes));
  }
}

TEST(RtmpAmf, EveryBufferTooSmallFailsTheWrite) {
  for (const SEncoding& e : Encodings()) {
    SCOPED_TRACE(e.szName);
    for (int iSize = 0; iSize < Len(e.sBytes); ++iSize) {
      // The extra byte keeps the vector from being empty at size 0, where data() may be null. The
      // limit under test is the iSize passed to Write, not the size of the vector.
      std::vector<unsigned char> vBuffer(static_cast<size_t>(iSize) + 1);
      EXPECT_EQ(e.value.Write(vBuffer.data(), 0, iSize), -1) << iSize;
    }
    std::vector<unsigned char> vExact(e.sBytes.size());
    EXPECT_EQ(e.value.Write(vExact.data(), 0, Len(e.sBytes)), Len(e.sBytes));
  }
  // A string longer than a 16-bit length can say.
  std::vector<unsigned char> vLarge(70000);
  // One character more than a 16-bit length can hold. The buffer has room for it, so the refusal
  // comes from the length and not from lack of space.
  EXPECT_EQ(SRTMPValue(std::string(65536, 'a')).Write(vLarge.data(), 0, 70000), -1);
  // The longest string that can be written: 1 marker byte, 2 length bytes and 65535 characters
  // make 65538.
  EXPECT_EQ(SRTMPValue(std::string(65535, 'a')).Write(vLarge.data(), 0, 70000), 65538);
}

TEST(RtmpAmf, ReadsTrustNoLengthOrCountTheBufferDoesNotHold) {
  // Inputs that must fail as a whole. They are cut short, announce more than follows, or begin
  // with a marker this reader does not take. The strict array of 3, for example, has two nulls
  // behind its count, so its third value finds the buffer at its end.
  struct SCase {
    const char* szName;
    std::string sBytes;
  } cases[] = {
      {"number cut", Bytes({0x00, 0x3F, 0xF0, 0, 0})},
      {"boolean without its byte", Bytes({0x01})},
      {"string length cut", Bytes({0x02, 0x00})},
      {"string longer than the buffer", Bytes({0x02, 0xFF, 0xFF}) + "abc"},
      {"strict array count beyond the buffer", Bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05})},
      {"strict array with fewer values", Bytes({0x0A, 0, 0, 0, 3, 0x05, 0x05})},
      {"ECMA count beyond the buffer", Bytes({0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0x05})},
      {"ECMA count cut", Bytes({0x08, 0, 0})},
      {"object with a value cut", Bytes({0x03, 0x00, 0x01, 'a', 0x02, 0x00, 0x09, 'x'})},
      {"reference marker", Bytes({0x07, 0x00, 0x01})},
      {"date marker", Bytes({0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"long string marker", Bytes({0x0C, 0, 0, 0, 1, 'a'})},
      {"XML marker", Bytes({0x0F, 0, 0, 0, 1, 'a'})},
      {"typed object marker", Bytes({0x10, 0x00, 0x01, 'T', 0x00, 0x00, 0x09})},
      {"AVM+ marker", Bytes({0x11, 0x01})},
      {"empty buffer", std::string()},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    // The value starts out as a number, so the undefined type checked after the read proves that a
    // failed read also drops what the value held before.
    SRTMPValue value(1);
    const std::string sCopy = c.sBytes;  // the read sees exactly these bytes
    std::unique_ptr<unsigned char[]> pExact(new unsigned char[sCopy.size() + 1]);
    memcpy(pExact.get(), sCopy.data(), sCopy.size());
    EXPECT_EQ(value.Read(pExact.get(), 0, Len(sCopy)), -1);
    EXPECT_EQ(value.m_eType, SRTMPValue::RVT_UNDEFINED);
  }
  // A position outside the buffer.
  SRTMPValue value;
  const std::string sNull = Bytes({0x05});
  // Position 1 of a one-byte buffer is just past its end, so there is no marker left to read; a
  // negative position is refused in the same way.
  EXPECT_EQ(value.Read(U(sNull), 1, 1), -1);
  EXPECT_EQ(value.Read(U(sNull), -1, 1), -1);
}

TEST(RtmpAmf, ObjectCutBeforeANameOrMarkerEndsAfterItsLastProperty) {
  // By position: 0 is the object marker, 1 to 3 the name a, 4 its null, 5 to 7 the name b, 8 and 9
  // the boolean. The first property therefore ends at 5, which is the result for the cuts at 5, 6
  // and 8. A cut at 9 leaves a marker without its byte, and that fails the whole read.
  const std::string sWhole = Bytes({0x03, 0x00, 0x01, 'a', 0x05, 0x00, 0x01, 'b', 0x01, 0x01});
  struct SCase {
    int iSize;
    int iExpected;
    size_t uProperties;
  } cases[] = {
      {10, 10, 2},  // both properties, no end marker
      {9, -1, 1},   // the boolean's byte cut: the value fails
      {8, 5, 1},    // the second value's marker missing
      {6, 5, 1},    // the second name cut
      {5, 5, 1},
      {1, 1, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.iSize);
    SRTMPValue value;
    EXPECT_EQ(value.Read(U(sWhole), 0, c.iSize), c.iExpected);
    // The property count is compared for the reads that succeed; for a failed one only the -1
    // matters. A cut at 1 still yields an object, with no properties in it.
    if (c.iExpected > 0) {
      ASSERT_TRUE(value.m_pObject);
      EXPECT_EQ(value.m_pObject->size(), c.uProperties);
    }
  }
}

TEST(RtmpAmf, NestingBeyondTheLimitFailsBothWays) {
  // Wraps a null in iDepth objects, each holding one property n. An object costs 4 bytes on the
  // way in and 3 on the way out, so depth 2 gives 8 + 1 + 6 = 15 bytes.
  auto Nested = [](int iDepth) {
    std::string s;
    for (int i = 0; i < iDepth; ++i) s += Bytes({0x03, 0x00, 0x01, 'n'});
    s += Bytes({0x05});
    for (int i = 0; i < iDepth; ++i) s += Bytes({0x00, 0x00, 0x09});
    return s;
  };
  // The limit itself is still allowed in both directions; one object more is refused. Both sides
  // of the boundary are tested, so a change from "less than" to "at most" in the codec would show.
  const std::string sDeepest = Nested(MAX_AMF_DEPTH);
  SRTMPValue value;
  ASSERT_EQ(value.Read(U(sDeepest), 0, Len(sDeepest)), Len(sDeepest));
  EXPECT_EQ(Hex(Write(value)), Hex(sDeepest));
  const std::string sTooDeep = Nested(MAX_AMF_DEPTH + 1);
  EXPECT_EQ(value.Read(U(sTooDeep), 0, Len(sTooDeep)), -1);
  // Deep strict arrays as well, and a value built too deep is not written.
  std::string sArrays;
  // The loop runs to the limit inclusive, which makes one array more than is allowed. Strict
  // arrays need no end markers, so the single null completes the input and depth is the one thing
  // wrong with it.
  for (int i = 0; i <= MAX_AMF_DEPTH; ++i) sArrays += Bytes({0x0A, 0, 0, 0, 1});
  sArrays += Bytes({0x05});
  EXPECT_EQ(value.Read(U(sArrays), 0, Len(sArrays)), -1);
  SRTMPValue built(SRTMPValue::RVT_NULL);
  // Each turn moves the value into a new object and assigns that object back, so the null ends up
  // inside MAX_AMF_DEPTH + 1 objects. Building such a value succeeds; the limit is enforced when
  // it is written.
  for (int i = 0; i <= MAX_AMF_DEPTH; ++i) built = ObjectOf("n", std::move(built));
  EXPECT_EQ(Write(built), "<failed>");
}

TEST(RtmpAmf, CopiesOwnTheirDataAndFreeLeavesUndefined) {
  // Two levels of objects, so that a copy sharing the inner object with its source would be found
  // out once the source is freed.
  SRTMPValue original = ObjectOf("a", ObjectOf("b", SRTMPValue("deep")));
  SRTMPValue copy = original;
  CRTMPValuesVector list;
  // The list takes its own copy as well; after original.Free() both the plain copy and the list
  // element must still encode in full.
  list.push_back(original);
  original.Free();
  EXPECT_EQ(original.m_eType, SRTMPValue::RVT_UNDEFINED);
  EXPECT_FALSE(original.m_pObject);
  const std::string sExpected = Bytes({0x03, 0x00, 0x01, 'a', 0x03, 0x00, 0x01, 'b', 0x02, 0x00,
                                       0x04}) + "deep" + Bytes({0, 0, 9, 0, 0, 9});
  EXPECT_EQ(Hex(Write(copy)), Hex(sExpected));
  EXPECT_EQ(Hex(Write(list[0])), Hex(sExpected));
  list.Free();
  EXPECT_TRUE(list.empty());
  // SetValue keeps a name given twice, in order.
  CRTMPPropertiesVector properties;
  properties.SetValue("k", SRTMPValue(1));
  properties.SetValue("k", SRTMPValue(2));
  ASSERT_EQ(properties.size(), 2u);
  // With a name present twice, Find gives the first entry, 1 and not 2. An absent name gives a
  // null pointer, so a caller must check before using the result.
  EXPECT_EQ(properties.Find("k")->m_dNumber, 1.0);
  EXPECT_EQ(properties.Find("none"), nullptr);
}

TEST(RtmpAmf, ValuesListReadsToTheEndAndKeepsTheFailedValue) {
  // The command is the string "play" (7 bytes), the number 4 (9), a null (1) and the string "x"
  // (4), 21 bytes in all.
  const std::string sCommand = vrxtest::AmfCommand("play", 4, {"x"});
  CRTMPValuesVector values;
  ASSERT_EQ(values.Read(U(sCommand), 0, Len(sCommand)), Len(sCommand));
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].m_sString, "play");
  EXPECT_EQ(values[1].m_dNumber, 4.0);
  EXPECT_EQ(values[2].m_eType, SRTMPValue::RVT_NULL);
  EXPECT_EQ(values[3].m_sString, "x");
  CRTMPValuesVector two;
  // The last argument limits how many values are read. Two values end at 7 + 9 = 16, where a later
  // read could go on.
  EXPECT_EQ(two.Read(U(sCommand), 0, Len(sCommand), 2), 16);
  EXPECT_EQ(two.size(), 2u);
  // A null, then a string that announces 5 characters and has 1. The list keeps the null and also
  // an undefined entry for the string that failed, so its size after a failure includes the broken
  // value.
  const std::string sBroken = Bytes({0x05, 0x02, 0x00, 0x05, 'a'});
  CRTMPValuesVector broken;
  EXPECT_EQ(broken.Read(U(sBroken), 0, Len(sBroken)), -1);
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_EQ(broken[1].m_eType, SRTMPValue::RVT_UNDEFINED);
}

// ---- Chunk headers written ----------------------------------------------------------------------

TEST(RtmpChunks, HeadersOfEachFormatByteForByte) {
  // The number of constructor arguments selects the header format. The top two bits of the first
  // byte are that format and the low six the chunk stream: 44 is format 1 on stream 4, 85 format 2
  // on 5, FF format 3 on 63. Length 300 is 00 01 2C, big-endian, while the message stream id goes
  // out low byte first.
  struct SCase {
    SRTMPPacket packet;
    std::string sBytes;
  } cases[] = {
      {SRTMPPacket(3, 0x010203, 300, 20, 0x11223344),
       Bytes({0x03, 0x01, 0x02, 0x03, 0x00, 0x01, 0x2C, 0x14, 0x44, 0x33, 0x22, 0x11})},
      {SRTMPPacket(4, 40, 5, 9), Bytes({0x44, 0x00, 0x00, 0x28, 0x00, 0x00, 0x05, 0x09})},
      {SRTMPPacket(5, 7), Bytes({0x85, 0x00, 0x00, 0x07})},
      {SRTMPPacket(63), Bytes({0xFF})},
      // A timestamp beyond 24 bits follows the header.
      {SRTMPPacket(2, 0x12345678, 4, 1, 0),
       Bytes({0x02, 0xFF, 0xFF, 0xFF, 0, 0, 4, 1, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78})},
  };
  for (const SCase& c : cases) {
    unsigned char abyOut[SRTMPPacket::MAX_HEADER_BYTES];
    const int iSize = c.packet.WriteHeader(abyOut);
    // The clamp keeps a negative result from turning into a huge size_t, which would make the
    // string constructor throw instead of letting the comparison fail.
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(abyOut), static_cast<size_t>(std::max(iSize, 0)))),
              Hex(c.sBytes));
  }
  unsigned char abyOut[SRTMPPacket::MAX_HEADER_BYTES];
  // The one-byte form holds six bits and reserves the values 0 and 1 for the longer id forms, so
  // neither 1 nor 64 can be written in it. The refusal is a size of 0, not -1.
  EXPECT_EQ(SRTMPPacket(1).WriteHeader(abyOut), 0);
  EXPECT_EQ(SRTMPPacket(64).WriteHeader(abyOut), 0);
}

// ---- Chunk reading ------------------------------------------------------------------------------

// A reader over a fed connection and the chunk streams of one peer.
struct SChunkRig {
  // A reference-counted object held by a raw pointer: the constructor takes one reference and the
  // destructor gives it back.
  vrxtest::CFakeConnection* pConnection = new AutoDeleteThreadObjectImpl<vrxtest::CFakeConnection>();
  std::unique_ptr<CBufferedConnectionReader> pReader;
  // The chunk streams and the message both live as long as the rig, because a message may need
  // many Feed calls and a compressed header relies on what earlier messages left behind.
  CRTMPChunkStreams streams;
  SRTMPPacket message;

  SChunkRig() {
    pConnection->AddRef();
    pReader.reset(new CBufferedConnectionReader(pConnection, 65536));
    streams.Reset();
  }
  ~SChunkRig() {
    // The reader was built on the connection, so it goes first, while the rig's reference still
    // keeps the connection alive.
    pReader.reset();
    pConnection->Release();
  }
  // A copy would release the same connection a second time.
  SChunkRig(const SChunkRig&) = delete;
  SChunkRig& operator=(const SChunkRig&) = delete;

  // Adds bytes and makes one Read, which stops at the first complete message. If the bytes hold
  // several messages, the rest stay in the reader, and further Read calls are needed to get them.
  SRTMPPacket::EReadResult Feed(const std::string& s) {
    pConnection->Feed(s);
    return message.Read(*pReader, streams);
  }
  // Takes its length from the message header, so it gives the real payload only after RR_COMPLETE;
  // before that the announced length can exceed the bytes that came.
  std::string Payload() const {
    return std::string(reinterpret_cast<const char*>(message.GetPayload()),
                       message.m_Params.m_dwMessageLength);
  }
};

// The pattern repeats after 253 bytes, which is no multiple of the chunk size: chunks of 128 start
// with 0, 128 and 3 (256 - 253), so swapped or repeated chunks change the payload.
std::string Counting(size_t uLength) {
  std::string s(uLength, '\0');
  for (size_t u = 0; u < uLength; ++u) s[u] = static_cast<char>(u % 253);
  return s;
}

TEST(RtmpChunks, MessageOverThreeChunksCompletesOnItsLastByteFedOneByteAtATime) {
  const std::string sPayload = Counting(300);
  const std::string sWire = Chunked(3, 20, 1, sPayload);
  // 12 + 128, 1 + 128, 1 + 44.
  ASSERT_EQ(sWire.size(), 314u);
  // The second chunk header sits at 12 + 128 = 140 and the third at 140 + 1 + 128 = 269. C3 is
  // format 3 on chunk stream 3.
  EXPECT_EQ(static_cast<unsigned char>(sWire[140]), 0xC3);
  EXPECT_EQ(static_cast<unsigned char>(sWire[269]), 0xC3);
  SChunkRig rig;
  // The bound stops one byte short of the end; that last byte is fed on its own below, since it
  // alone may complete the message.
  for (size_t u = 0; u + 1 < sWire.size(); ++u)
    ASSERT_EQ(rig.Feed(sWire.substr(u, 1)), SRTMPPacket::RR_PENDING) << u;
  ASSERT_EQ(rig.Feed(sWire.substr(sWire.size() - 1)), SRTMPPacket::RR_COMPLETE);
  EXPECT_EQ(rig.message.m_Params.m_dwMessageLength, 300u);
  EXPECT_EQ(rig.message.m_Params.m_byMessageTypeID, 20);
  EXPECT_EQ(rig.message.m_Params.m_dwMessageStreamID, 1u);
  EXPECT_EQ(rig.message.m_dwChunkStreamID, 3u);
  EXPECT_TRUE(rig.message.m_bFullHeaderSeen);
  EXPECT_EQ(rig.Payload(), sPayload);
  // Without new bytes the finished message must not be reported again: the next Read begins a new
  // message and waits for its header.
  EXPECT_EQ(rig.Feed(""), SRTMPPacket::RR_PENDING);
  // The same message again, whole, in one read event.
  EXPECT_EQ(rig.Feed(sWire), SRTMPPacket::RR_COMPLETE);
  EXPECT_EQ(rig.Payload(), sPayload);
}

TEST(RtmpChunks, CompressedHeadersTakeTheirFieldsFromTheChunkStream) {
  SChunkRig rig;
  ASSERT_EQ(rig.Feed(Chunked(4, 9, 7, "abcd", 128, 1000)), SRTMPPacket::RR_COMPLETE);
  // Format 1: timestamp delta, length and type; the stream id from before.
  ASSERT_EQ(rig.Feed(Bytes({0x44, 0, 0, 40, 0, 0, 3, 8}) + "xyz"), SRTMPPacket::RR_COMPLETE);
  EXPECT_EQ(rig.message.m_Params.m_dwMessageStreamID, 7u);
  EXPECT_EQ(rig.message.m_Params.m_byMessageTypeID, 8);
  // A full header sets the time, 1000 here, and a format 1 header adds its delta to it: 1000 + 40
  // = 1040.
  EXPECT_EQ(rig.message.m_Params.m_dwTimestamp, 1040u);
  EXPECT_EQ(rig.Payload(), "xyz");
  // Format 2: only the delta; format 3 alone: everything, the delta again.
  ASSERT_EQ(rig.Feed(Bytes({0x84, 0, 0, 20}) + "123"), SRTMPPacket::RR_COMPLETE);
  EXPECT_EQ(rig.message.m_Params.m_dwTimestamp, 1060u);
  EXPECT_EQ(rig.message.m_Params.m_dwMessageLength, 3u);
  ASSERT_EQ(rig.Feed(Bytes({0xC4}) + "456"), SRTMPPacket::RR_COMPLETE);
  // A lone format 3 header starts a new message here because the one before is complete. It
  // applies the last delta of 20 once more: 1060 + 20 = 1080.
  EXPECT_EQ(rig.message.m_Params.m_dwTimestamp, 1080u);
  EXPECT_EQ(rig.message.m_Params.m_dwMessageStreamID, 7u);
  EXPECT_EQ(rig.Payload(), "456");
  // Another chunk stream keeps its own fields.
  ASSERT_EQ(rig.Feed(Bytes({0x45, 0, 0, 1, 0, 0, 1, 8}) + "q"), SRTMPPacket::RR_COMPLETE);
  // Chunk stream 5 has never had a full header, so its message stream id is 0; a 7 here would mean
  // that fields leak over from chunk stream 4.
  EXPECT_EQ(rig.message.m_Params.m_dwMessageStreamID, 0u);
  // An empty message completes at once.
  ASSERT_EQ(rig.Feed(Bytes({0x46, 0, 0, 0, 0, 0, 0, 8})), SRTMPPacket::RR_COMPLETE);
  EXPECT_EQ(rig.message.m_Params.m_dwMessageLength, 0u);
}

TEST(RtmpChunks, LongChunkStreamIdsAndExtendedTimestamps) {
  SChunkRig rig;
  // Id 64 + 10 in the two-byte form; its format-3 chunk in the same form.
  std::string sTwo = Bytes({0x00, 10, 0, 0, 0, 0, 0, 130, 9, 1, 0, 0, 0}) + Counting(128) +
                     Bytes({0xC0, 10}) + Counting(130).substr(128);
  ASSERT_EQ(rig.Feed(sTwo), SRTMPPacket::RR_COMPLETE);
  EXPECT_EQ(rig.message.m_dwChunkStreamID, 74u);
  EXPECT_EQ(rig.Payload(), Counting(130));
  // Id 64 + 0x0102 in the three-byte form (the low byte first).
  ASSERT_EQ(rig.Feed(Bytes({0x01, 0x02, 0x01, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0, 0}) + "z"),
            SRTMPPacket::RR_COMPLETE);
  // The low byte 02 comes first and the high byte 01 counts 256, so the id is 64 + 2 + 256 = 322.
  EXPECT_EQ(rig.message.m_dwChunkStreamID, 64u + 0x0102u);
  // An extended timestamp after the header, repeated by the format-3 chunk.
  std::string sExtended = Bytes({0x06, 0xFF, 0xFF, 0xFF, 0, 0, 130, 9, 1, 0, 0, 0, 0x01, 0x00,
                                 0x00, 0x00}) +
                          Counting(128) + Bytes({0xC6, 0x01, 0x00, 0x00, 0x00}) +
                          Counting(130).substr(128);
  // Fed bytewise because the repeated timestamp stands where payload could be expected: two
  // payload bytes are still missing after the first chunk, and a reader taking 01 00 for them
  // would complete too early and fail this loop.
  for (size_t u = 0; u + 1 < sExtended.size(); ++u)
    ASSERT_EQ(rig.Feed(sExtended.substr(u, 1)), SRTMPPacket::RR_PENDING) << u;
  ASSERT_EQ(rig.Feed(sExtended.substr(sExtended.size() - 1)), SRTMPPacket::RR_COMPLETE);
  EXPECT_EQ(rig.message.m_Params.m_dwTimestamp, 0x01000000u);
  EXPECT_EQ(rig.Payload(), Counting(130));
}

TEST(RtmpChunks, ThePeersChunkSizeAppliesWithinItsBound) {
  SChunkRig rig;
  ASSERT_TRUE(rig.streams.SetInputChunkSize(4096));
  const std::string sPayload = Counting(9000);
  // 9000 bytes at a chunk size of 4096 travel as chunks of 4096, 4096 and 808.
  ASSERT_EQ(rig.Feed(Chunked(3, 20, 0, sPayload, 4096)), SRTMPPacket::RR_COMPLETE);
  EXPECT_EQ(rig.Payload(), sPayload);
  // Zero, one above the bound and a very large size are refused, and a refusal leaves the size of
  // 4096 in force. The bound itself is accepted, as the last check shows.
  for (uint32_t dwSize : {0u, CRTMPChunkStreams::MAX_CHUNK_SIZE + 1, 0x7FFFFFFFu}) {
    EXPECT_FALSE(rig.streams.SetInputChunkSize(dwSize)) << dwSize;
    EXPECT_EQ(rig.streams.GetInputChunkSize(), 4096u);
  }
  EXPECT_TRUE(rig.streams.SetInputChunkSize(CRTMPChunkStreams::MAX_CHUNK_SIZE));
}

TEST(RtmpChunks, StreamsThatCannotBeReadSoundlyAreRefused) {
  // The first two cases keep the 12 header bytes and the first 128 of 200 payload bytes, so 72 are
  // still owed when a new header arrives. The third announces 0x7FFFFF bytes, 8388607, and sends
  // none.
  struct SCase {
    const char* szName;
    std::string sWire;
  } cases[] = {
      {"another chunk stream inside a message",
       Chunked(3, 20, 0, Counting(200)).substr(0, 140) + Chunked(4, 20, 0, "x")},
      {"a full header inside a message",
       Chunked(3, 20, 0, Counting(200)).substr(0, 140) + Chunked(3, 20, 0, "x")},
      {"a message longer than the limit",
       Bytes({0x03, 0, 0, 0, 0x7F, 0xFF, 0xFF, 20, 0, 0, 0, 0})},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SChunkRig rig;
    EXPECT_EQ(rig.Feed(c.sWire), SRTMPPacket::RR_INVALID);
    // Nothing was allocated ahead of the bytes that came.
    EXPECT_LE(rig.message.m_mbPayload.m_uiLength, 4096u);
  }
  // Long chunk stream ids beyond the bound of one connection.
  SChunkRig rig;
  std::string sMany;
  // Each turn adds an empty 13-byte message on a new id, 64 + u. The loop runs to the bound
  // inclusive, so there is one id more than a connection may use. The id travels in a single byte,
  // so these ids stay distinct only up to u = 255.
  for (uint32_t u = 0; u <= CRTMPChunkStreams::MAX_EXTENDED_STREAMS; ++u)
    sMany += Bytes({0x00, static_cast<int>(u), 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0});
  SRTMPPacket::EReadResult eResult = rig.Feed(sMany);
  size_t uMessages = 0;
  // Feed has read just the first message; the rest already wait in the reader and are taken out
  // without feeding more. The loop ends on the first result that is not a complete message, which
  // must be the refusal of the one id too many.
  while (eResult == SRTMPPacket::RR_COMPLETE) {
    ++uMessages;
    eResult = rig.message.Read(*rig.pReader, rig.streams);
  }
  EXPECT_EQ(uMessages, CRTMPChunkStreams::MAX_EXTENDED_STREAMS);
  EXPECT_EQ(eResult, SRTMPPacket::RR_INVALID);
}

}  // namespace

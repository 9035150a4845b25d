// Binary packets of the messaging protocol: every wire type written from its
// typed fields is compared byte for byte with the layout built independently
// in python3 (struct + zlib), read back, and written again from the fields
// it was read into; the reader's error code for every truncation of every
// type and for oversized and damaged packets; the typed records and the
// packet's life in a pool (own copy, trailing payload, transport completion).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/Numbers.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"
#include "records/CaptureDeviceStatus.h"
#include "support/core/transport_done_recorder.h"
#include "support/test_tools.h"

namespace {

using Packet = SBinaryPacketFields;

// The python script repeats these 13 bytes as P, so the two must change together. The terminating
// zero is not part of the payload, which is why the length has a constant of its own.
const char kPayload[] = "payload-bytes";
const int kPayloadLength = 13;
// These IDs are the MON list of the python script. Three of them add 12 bytes after the four-byte
// count, so a packet type with a monitors list carries 16 bytes for it.
const uint32_t kMonitors[] = {1001, 1002, 1003};
// The middle value sets all 32 bits, so a serial that is narrowed or sign-extended on its way
// would not compare equal. The python field named serials repeats the three values.
const uint32_t kSerials[] = {1, 0xFFFFFFFFu, 77};
// The last offset is 2^32, one more than 32 bits can hold: a reader or writer that kept only the
// low half would turn it into 0 and fail the comparison.
const uint64_t kOffsets[] = {0, 1600, 0x100000000ull};

// Types the reader accepts.
bool Accepted(int iType) {
  // Ten numbers up to 66 are out: 0, 3, 12, 30 and the run 56 to 61. The tests loop with this
  // function, the python table L has an entry for the same types, and the last test compares it
  // with Packet::IsAcceptedType, so a new type has to be added in all of these places.
  return iType >= 1 && iType <= 66 && iType != 3 && iType != 12 && iType != 30 &&
         !(iType >= 56 && iType <= 61);
}

bool HasMonitors(int iType) {
  // These are the types whose entry in the python table begins with mon, directly behind the
  // five-byte common header. The reader tests rely on that position: the monitors count is then at
  // byte 5 and the IDs start at byte 9.
  switch (iType) {
    case 6: case 7: case 15: case 22: case 23: case 32: case 33: case 37: case 38:
    case 55: case 65: case 66:
      return true;
    default:
      return false;
  }
}

// Fills every typed field with a distinct value; the type decides which of
// them reach the wire.
void FillAllFields(Packet& p, int iType) {
  // The values below are repeated, already converted to wire form, in the dictionary F of the
  // python script. Changing one here without the other makes the layout test report each type that
  // carries the field.
  p.m_bptPacketType = static_cast<Packet::EBinaryPacketType>(iType);
  p.m_dwDeviceID = 0x11223344;
  // The channel index travels in one, two or four bytes depending on the type. With 0x0507 the
  // one-byte form is 0x07 and the wider ones keep the 5, so a wrong width shows up in the bytes.
  p.m_dwChannelIndex = 0x0507;
  p.m_eChannelType = SCT_ECG_STREAM;
  p.m_dwPacketIndex = 0x0A0B0C0D;
  // Bit 31 shows that all 32 bits travel. Bit 3 is left clear on purpose of the read-back test,
  // which expects the reader to add it to a type-19 location.
  p.m_dwFlags = 0x80000003;
  p.m_ullTimestamp = 0x0102030405060708ull;
  p.m_dwTestValue = 0xCAFEBABE;
  p.m_dwConnectionToken = 0x0BADF00D;
  p.m_dwExchangeID = 0x13579BDF;
  p.m_dwBlockCRC = 0x5EEDC0DE;  // the sender's value, sent as it is
  p.m_dwAckNumber = 0x2468ACE0;
  p.m_dwSatellitesCount = 11;
  p.m_dwGlobalTime = 1700000000;
  // Half of the 90 degree range becomes half of 2147483647, cut to 1073741823. The longitude of
  // -90 is minus half of 180 and becomes -1073741823, so both show truncation towards zero.
  p.m_dLatitude = 45.0;
  p.m_dLongitude = -90.0;
  p.m_dHeight = 1234.5;
  p.m_byStreamSession = 7;
  p.m_dwStreamWindow = 512;
  p.m_dwFrameSize = 1100;
  p.m_iSerialsCount = 3;
  // The packet only borrows the serials, offsets and payload set here. They are constants that
  // live as long as the program, so a packet filled by this function may be written at any later
  // time in a test.
  p.m_pSerials = kSerials;
  p.m_iOffsetsCount = 3;
  p.m_pOffsets = kOffsets;
  // Types that carry the size in eight bytes show the whole value; those with a four-byte size
  // carry only the low half, 0x55667788. The different halves tell the two forms apart.
  p.m_ullFileSize = 0x1122334455667788ull;
  p.m_ullBlockOffset = 0x0000000100000640ull;
  p.m_ullRangeEnd = 0x0000000200000000ull;
  p.m_bySignalQuality = 23;
  p.m_dwMinutesAlive = 4321;
  // Volts are sent in hundredths with the rest cut off: 3.999 gives 399 and not 400. The charge of
  // 0.5 is sent in ten-thousandths, as 5000.
  p.m_dBatteryVoltage = 3.999;
  p.m_dBatteryCharge = 0.5;
  p.m_dwBatteryValue = 17;
  p.m_eDestination = MSD_RECORDING;
  p.m_dwBitrate = 2000000;
  p.m_dwFrameRate = 25;
  p.m_dwWifiValue = 0xABCDEF01;
  // Four different values are needed because the bytes do not travel in index order: the python
  // layout of type 36 puts the third one before the second.
  p.m_abyWifiBytes[0] = 1;
  p.m_abyWifiBytes[1] = 2;
  p.m_abyWifiBytes[2] = 3;
  p.m_abyWifiBytes[3] = 4;
  p.m_dwMotionValue = 0x1234;
  p.m_dwFrameCount = 0x00C0FFEE;
  p.m_dwPlaybackPosition1 = 1000;
  p.m_dwPlaybackPosition2 = 2000;
  p.m_byPlaybackKind = 2;
  p.m_dwArrivedCount = 100;
  p.m_dwMissingCount = 3;
  p.m_dwFourthCounter = 9;
  // A negative time checks that the eight-byte field is treated as signed in both directions.
  p.m_llFirstTime = -5;
  p.m_llLastTime = 123456789012LL;
  p.m_llDataBytes = 9876543210LL;
  p.m_vMonitors.assign(std::begin(kMonitors), std::end(kMonitors));
  p.m_pPayloadPtr = reinterpret_cast<const unsigned char*>(kPayload);
  p.m_iPayloadLength = kPayloadLength;
}

// Copies the written bytes out, so the result stays usable after the packet is gone or written
// again. With a trailing payload m_iPacketLength covers the header alone, and so does this copy.
std::vector<unsigned char> Bytes(const Packet& p) {
  return std::vector<unsigned char>(p.m_pPacketBytes, p.m_pPacketBytes + p.m_iPacketLength);
}

std::string Hex(const std::vector<unsigned char>& v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : v) {
    // High half of the byte first, the digit order that bytes.fromhex expects in the script: 0xA5
    // becomes a5.
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// The per-type layouts written out once more, from the protocol's table,
// in python3 with struct and zlib; prints one line per mismatch, then "done".
const char kPythonLayouts[] = R"PY(
import struct, sys, zlib
P = b"payload-bytes"
MON = [1001, 1002, 1003]
def lat(d): return int(d / 90 * 2147483647)
def lon(d): return int(d / 180 * 2147483647)
F = {
 'dev4': struct.pack('<I', 0x11223344), 'ch4': struct.pack('<I', 0x0507),
 'ch2': struct.pack('<H', 0x0507), 'ch1': struct.pack('<B', 0x07), 'cht1': struct.pack('<B', 9),
 'pidx4': struct.pack('<I', 0x0A0B0C0D), 'flags4': struct.pack('<I', 0x80000003),
 'ts8': struct.pack('<Q', 0x0102030405060708), 'test4': struct.pack('<I', 0xCAFEBABE),
 'token4': struct.pack('<I', 0x0BADF00D), 'exch4': struct.pack('<I', 0x13579BDF),
 'crc4': struct.pack('<I', 0x5EEDC0DE), 'ack4': struct.pack('<I', 0x2468ACE0),
 'sats4': struct.pack('<I', 11), 'gtime4': struct.pack('<I', 1700000000),
 'lat4': struct.pack('<i', lat(45.0)), 'lon4': struct.pack('<i', lon(-90.0)),
 'h4': struct.pack('<i', int(1234.5 * 10)), 'sess1': struct.pack('<B', 7),
 'win2': struct.pack('<H', 512), 'fsz2': struct.pack('<H', 1100),
 'serials': struct.pack('<H3I', 3, 1, 0xFFFFFFFF, 77),
 'offsets': struct.pack('<H3Q', 3, 0, 1600, 0x100000000),
 'fsize8': struct.pack('<Q', 0x1122334455667788), 'fsize4': struct.pack('<I', 0x55667788),
 'boff8': struct.pack('<Q', 0x0000000100000640), 'rend8': struct.pack('<Q', 0x0000000200000000),
 'sigq1': struct.pack('<B', 23), 'min4': struct.pack('<I', 4321),
 'volt4': struct.pack('<I', 399), 'chg4': struct.pack('<I', 5000), 'bval4': struct.pack('<I', 17),
 'dest4': struct.pack('<I', 1), 'rate4': struct.pack('<I', 2000000), 'fps4': struct.pack('<I', 25),
 'wval4': struct.pack('<I', 0xABCDEF01), 'wb1': b'\x01', 'wb2': b'\x02', 'wb3': b'\x03', 'wb4': b'\x04',
 'mot2': struct.pack('<H', 0x1234), 'fcount4': struct.pack('<I', 0x00C0FFEE),
 'pos1_4': struct.pack('<I', 1000), 'pos2_4': struct.pack('<I', 2000), 'kind1': b'\x02',
 'arr4': struct.pack('<I', 100), 'miss4': struct.pack('<I', 3), 'fourth4': struct.pack('<I', 9),
 'first8': struct.pack('<q', -5), 'last8': struct.pack('<q', 123456789012),
 'data8': struct.pack('<q', 9876543210),
 'mon': struct.pack('<I', len(MON)) + b''.join(struct.pack('<I', m) for m in MON),
 'plen4': struct.pack('<i', len(P)), 'plen2': struct.pack('<H', len(P)), 'plen1': struct.pack('<B', len(P)),
}
MEDIA = ['dev4', 'ch4', 'pidx4', 'flags4', 'plen4', 'ts8']
PLAYBACK = ['mon', 'pos1_4', 'fcount4', 'fsize4', 'pos2_4'] + MEDIA
FILEBLOCK = ['exch4', 'boff8', 'crc4', 'plen4']
LOC = ['flags4', 'dev4', 'lat4', 'lon4', 'h4']
UDPF = ['mon', 'dev4', 'ch2', 'exch4', 'plen4']
L = {1: MEDIA, 2: MEDIA, 4: ['test4'], 5: ['test4'], 6: PLAYBACK, 7: PLAYBACK,
 8: ['flags4', 'arr4', 'miss4', 'fourth4', 'first8', 'last8', 'data8'], 9: [], 10: ['token4'],
 11: [], 13: ['plen2'], 14: FILEBLOCK, 15: ['mon', 'fsize8', 'dev4'] + FILEBLOCK, 16: [], 17: [],
 18: ['flags4', 'pidx4', 'ack4', 'plen2'], 19: LOC, 20: ['dev4', 'sigq1'], 21: MEDIA,
 22: ['mon', 'exch4', 'dev4'], 23: ['mon', 'exch4', 'dev4'], 24: ['exch4'],
 25: ['exch4', 'plen4'], 26: ['exch4', 'plen4'], 27: ['dev4', 'sats4'],
 28: ['dev4', 'flags4', 'volt4', 'chg4', 'bval4'], 29: ['ts8', 'sats4'] + LOC, 31: ['dev4', 'min4'],
 32: ['mon', 'ts8', 'flags4', 'dev4', 'lat4', 'lon4', 'h4', 'pos2_4', 'ch4', 'kind1'],
 33: ['mon', 'dev4', 'exch4', 'boff8', 'rend8'], 34: ['dev4', 'ch4', 'dest4', 'rate4', 'fps4', 'flags4'],
 35: ['gtime4', 'ts8', 'sats4'] + LOC,
 36: ['dev4', 'flags4', 'wval4', 'wb1', 'wb3', 'wb2', 'wb4', 'plen1'],
 37: ['mon', 'dev4', 'exch4', 'boff8'], 38: PLAYBACK, 39: MEDIA,
 40: ['dev4', 'ch1', 'cht1', 'pidx4', 'ts8'], 41: ['dev4', 'ch1', 'cht1', 'pidx4', 'miss4'],
 42: MEDIA, 43: ['dev4'], 44: ['sess1', 'pidx4', 'plen2'], 45: ['sess1', 'pidx4'], 46: ['sess1'],
 47: ['sess1', 'win2', 'fsz2'], 48: ['sess1', 'win2', 'fsz2'], 49: ['sess1'], 50: MEDIA,
 51: ['dev4', 'ch2', 'mot2'], 52: MEDIA, 53: ['sess1', 'serials'], 54: ['sess1', 'flags4'],
 55: ['mon', 'dev4', 'exch4', 'offsets'], 62: ['sess1'], 63: MEDIA, 64: MEDIA, 65: UDPF, 66: UDPF}
seen = set()
for line in open(sys.argv[1]):
    t, h = line.split()
    t = int(t)
    seen.add(t)
    want = b'VRX' + bytes([t, 2]) + b''.join(F[f] for f in L[t])
    if any(f.startswith('plen') for f in L[t]):
        want += P
    if bytes.fromhex(h) != want:
        print('type %d: got %s want %s' % (t, h, want.hex()))
for t in sorted(set(L) - seen):
    print('type %d not written' % t)
print('done')
)PY";

// The reader's code for the first iLength bytes of a valid packet of the
// type, as the protocol states the checks (monitors list of n IDs, array of
// c elements, header size H, whole length N).
int ExpectedTruncationCode(int iType, int iLength, int n, int c, int H, int N) {
  // Five bytes hold the three letters, the type and the version. Below that the reader cannot know
  // the type, so the code is the same for all types.
  if (iLength < 5) return 1;
  if (iType == 55) {
    // The smallest type-55 packet has no monitor and one offset: 5 header bytes, a 4-byte count,
    // device, exchange, a 2-byte offsets count and 8 bytes of offset make 27. With the three
    // monitors and three offsets of the tests, lengths 5 to 26 give 1, 27 to 54 give 8 and the
    // full 55 give 0.
    if (iLength < 27) return 1;
    if (iLength < 9 + 4 * n) return 5;
    if (iLength < 27 + 4 * n) return 8;
    return iLength < N ? 8 : 0;  // the offsets announced do not fit
  }
  if (HasMonitors(iType)) {
    // The count ends at byte 9 and the IDs at 9 + 4n. For type 22 with three monitors, whose
    // header is 29 bytes, lengths 5 to 8 give 1, 9 to 20 give 5, 21 to 28 give 8 and 29 gives 0.
    if (iLength < 9) return 1;
    if (iLength < 9 + 4 * n) return 5;
    if (iLength < H) return 8;
    return iLength < N ? 7 : 0;
  }
  if (iType == 53) {
    // Session and count end at byte 8, and at least one four-byte serial must follow, hence 12.
    // With three serials the packet has 20 bytes: lengths 12 to 19 disagree with the count and
    // give 7.
    if (iLength < 12) return 1;
    return iLength < 8 + 4 * c ? 7 : 0;
  }
  // The remaining types separate a header that is cut short from a payload that is. A media packet
  // has a 33-byte header and here 13 bytes of payload: lengths 5 to 32 give 4, 33 to 45 give 7 and
  // 46 gives 0.
  if (iLength < H) return 4;
  return iLength < N ? 7 : 0;
}

std::vector<unsigned char> WireOf(int iType) {
  Packet p;
  FillAllFields(p, iType);
  // A failed write is reported but does not stop the caller's loop, so one broken type does not
  // hide the results of the others.
  EXPECT_TRUE(p.CreatePacketFromItems()) << "type " << iType;
  return Bytes(p);
}

// A hand-made packet: the common header then the given bytes.
std::vector<unsigned char> Raw(int iType, std::vector<unsigned char> vBody, int iVersion = 2) {
  // Sized once: growing a five-byte vector by insert trips a false
  // -Warray-bounds in GCC 12's optimised build.
  std::vector<unsigned char> v(5 + vBody.size());
  // The body starts at packet byte 5, so body byte i lands at packet byte i + 5. The cases below
  // that patch a field use packet offsets, while the size they pass to Raw is the body's: 28 body
  // bytes make a 33-byte packet.
  v[0] = 'V';
  v[1] = 'R';
  v[2] = 'X';
  v[3] = static_cast<unsigned char>(iType);
  v[4] = static_cast<unsigned char>(iVersion);
  std::copy(vBody.begin(), vBody.end(), v.begin() + 5);
  return v;
}

std::vector<unsigned char> LE32(uint32_t u) {
  // Each cast keeps the low eight bits of the shifted value, so 0x01020304 becomes 04 03 02 01
  // whatever the byte order of the machine.
  return {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
          static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
}

int ReadCode(const std::vector<unsigned char>& v, Packet* pOut = nullptr) {
  // With pOut the caller can look at the fields afterwards, but the packet is read in place: its
  // payload and array pointers lead into v. A caller that follows them must keep v alive, as the
  // named vectors in the tests do.
  Packet local;
  Packet& p = pOut ? *pOut : local;
  return p.ReadItemsFromPacket(v.data(), static_cast<int>(v.size()));
}

}  // namespace

// ---- Layouts ---------------------------------------------------------------

TEST(BinaryPacketFormat, EveryTypeMatchesTheLayoutBuiltInPython) {
  std::ostringstream os;
  // The range runs one past both ends of the known numbers; Accepted leaves those out, since such
  // types have no layout to compare.
  for (int iType = 0; iType <= 67; ++iType) {
    if (!Accepted(iType)) continue;
    os << iType << " " << Hex(WireOf(iType)) << "\n";
  }
  // RunPython hands the text to the script, which opens it as the file named by its first
  // argument. The script prints a line for each mismatch and for each type of its table that never
  // came, so only the bare closing word proves that all layouts were compared and agreed.
  EXPECT_EQ(vrxtest::RunPython(kPythonLayouts, os.str()), "done\n");
}

TEST(BinaryPacketFormat, EveryTypeReadBackWritesTheSameBytesAgain) {
  for (int iType = 1; iType <= 66; ++iType) {
    if (!Accepted(iType)) continue;
    SCOPED_TRACE("type " + std::to_string(iType));
    // The vector must live through the whole pass: until the packet takes its own copy, the fields
    // read below point into it.
    const std::vector<unsigned char> vWire = WireOf(iType);
    Packet read;
    ASSERT_EQ(ReadCode(vWire, &read), 0);
    EXPECT_TRUE(read.m_bValid);
    EXPECT_EQ(static_cast<int>(read.m_bptPacketType), iType);
    // Header and payload together must account for the whole packet. This catches a header size
    // computed wrongly from the fields even where the bytes themselves were read correctly.
    EXPECT_EQ(read.GetPacketHeaderSize() + read.m_iPayloadLength, static_cast<int>(vWire.size()));
    // The two loops run for types 53 and 55 alone, as the counts are expected to be 0 elsewhere.
    // GetSerial and GetOffset give host values, whatever the byte order or alignment in the
    // packet.
    for (int i = 0; i < read.m_iSerialsCount; ++i) EXPECT_EQ(read.GetSerial(i), kSerials[i]);
    for (int i = 0; i < read.m_iOffsetsCount; ++i) EXPECT_EQ(read.GetOffset(i), kOffsets[i]);
    // Write the packet again from the fields it was read into: the same
    // bytes come out, so every field on the wire was read back as written.
    // (Reading a type-19 location adds flag bit 3, which is then written.)
    ASSERT_TRUE(read.MakeInternalBufferPacket());
    // By now the packet lies in its own block, so it is written over the very memory its payload
    // and arrays are read from. The writer has to cope with that without damaging either.
    ASSERT_TRUE(read.CreatePacketFromItems());
    std::vector<unsigned char> vAgain = Bytes(read);
    // In a type-19 packet the flags come first, so byte 5 is their lowest byte. It was written as
    // 0x03 and comes back as 0x0B once the reader has added its bit; the first value is put back
    // so that the remaining bytes can be compared.
    if (iType == 19) {
      EXPECT_EQ(read.m_dwFlags, 0x80000003u | Packet::LOCATION_READ_FLAG);
      vAgain[5] = vWire[5];  // flags, lowest byte
    }
    EXPECT_EQ(Hex(vAgain), Hex(vWire));
  }
}

TEST(BinaryPacketFormat, FieldConversionsOfCoordinatesHeightAndBattery) {
  struct {
    double dLatitude, dLongitude, dHeight, dVolts, dCharge;
    int32_t iLat, iLon, iHeight;
    uint32_t uVolts, uCharge;
  } const aCases[] = {
      {90.0, -180.0, 12.34, 3.999, 1.0, 2147483647, -2147483647, 123, 399, 10000},
      {-90.0, 180.0, -0.05, 0.0, 0.0, -2147483647, 2147483647, 0, 0, 0},
      // Decimal values a few rounding steps short of whole hundredths.
      {0.0, 0.0, 0.3, 1.13, 0.29, 0, 0, 3, 113, 2900},
      {0.0, 0.0, 0.0, 0.29, 0.5, 0, 0, 0, 29, 5000},
  };
  // In the table, full scale is 2147483647 in both directions, so -180 degrees becomes
  // -2147483647. Heights are tenths cut towards zero: 12.34 gives 123 and -0.05 gives 0. For
  // volts, 0.29 times 100 is slightly under 29 in a double yet must give 29, while 3.999 must stay
  // 399, so neither plain truncation nor rounding to nearest passes.
  for (const auto& c : aCases) {
    Packet p;
    SLocationPacket loc;
    loc.m_dLatitude = c.dLatitude;
    loc.m_dLongitude = c.dLongitude;
    loc.m_dHeight = c.dHeight;
    ASSERT_TRUE(p.AllocateLocationPacket(loc));
    // A plain location has flags and device in bytes 5 to 12, then latitude at 13, longitude at 17
    // and height at 21, each a signed 32-bit number. The cast brings the sign back.
    EXPECT_EQ(static_cast<int32_t>(mu::FourBytesToIntLE(p.m_pPacketBytes + 13)), c.iLat);
    EXPECT_EQ(static_cast<int32_t>(mu::FourBytesToIntLE(p.m_pPacketBytes + 17)), c.iLon);
    EXPECT_EQ(static_cast<int32_t>(mu::FourBytesToIntLE(p.m_pPacketBytes + 21)), c.iHeight);
    SBatteryStatusReport battery;
    battery.m_dVoltage = c.dVolts;
    battery.m_dCharge = c.dCharge;
    // The same packet is written a second time as another type, and the offsets now mean something
    // else: device and flags again fill bytes 5 to 12, then come volts at 13 and charge at 17.
    ASSERT_TRUE(p.AllocateBatteryStatusPacket(battery));
    EXPECT_EQ(mu::FourBytesToIntLE(p.m_pPacketBytes + 13), c.uVolts) << c.dVolts;
    EXPECT_EQ(mu::FourBytesToIntLE(p.m_pPacketBytes + 17), c.uCharge) << c.dCharge;
  }
}

// ---- Reader error codes ----------------------------------------------------

TEST(BinaryPacketReader, EveryTruncationOfEveryTypeGetsItsCode) {
  for (int iType = 1; iType <= 66; ++iType) {
    if (!Accepted(iType)) continue;
    const std::vector<unsigned char> vWire = WireOf(iType);
    Packet p;
    FillAllFields(p, iType);
    const int N = static_cast<int>(vWire.size());
    // The header size comes from fields that were set but never written. It includes the three
    // monitor IDs, because the size depends on the list as well as on the type.
    const int H = p.GetPacketHeaderSize();
    const int n = HasMonitors(iType) ? 3 : 0;
    const int c = (iType == 53 || iType == 55) ? 3 : 0;
    // Both ends are included: length 0, where no pointer is passed at all, and the full N, which
    // must be accepted with code 0.
    for (int iLength = 0; iLength <= N; ++iLength) {
      // A copy of exactly that length, so that reading past it is caught.
      std::vector<unsigned char> vCut(vWire.begin(), vWire.begin() + iLength);
      Packet read;
      const int iCode = read.ReadItemsFromPacket(vCut.empty() ? nullptr : vCut.data(), iLength);
      EXPECT_EQ(iCode, ExpectedTruncationCode(iType, iLength, n, c, H, N))
          << "type " << iType << " length " << iLength << " of " << N;
      // The flag must agree with the code, so that code which only looks at m_bValid never takes a
      // refused packet for a good one.
      EXPECT_EQ(read.m_bValid, iCode == 0);
    }
  }
}

TEST(BinaryPacketReader, OversizedAndDamagedPacketsOfEveryType) {
  for (int iType = 1; iType <= 66; ++iType) {
    if (!Accepted(iType)) continue;
    SCOPED_TRACE("type " + std::to_string(iType));
    std::vector<unsigned char> vWire = WireOf(iType);
    // One byte more than the fields and the declared payload.
    std::vector<unsigned char> vLonger = vWire;
    // Extra bytes are an error even for types without a payload. The code is 7 for each type, also
    // for type 55, where too few bytes give 8.
    vLonger.push_back(0);
    EXPECT_EQ(ReadCode(vLonger), 7);
    std::vector<unsigned char> v = vWire;
    // The copies below change one thing each in an otherwise correct packet, so the code can only
    // come from that change. The marker gives 2 and the version 3, whether it is lower or higher
    // than the written one.
    v[2] = 'Y';
    EXPECT_EQ(ReadCode(v), 2);
    v = vWire;
    v[4] = 1;
    EXPECT_EQ(ReadCode(v), 3);
    v = vWire;
    v[4] = 3;
    EXPECT_EQ(ReadCode(v), 3);
    if (HasMonitors(iType)) {
      v = vWire;
      // The monitors count is the four bytes at offset 5. These packets have room for three IDs
      // only, so a larger count must be refused before any ID beyond the end is read.
      mu::IntToFourBytesLE(51, v.data() + 5);
      EXPECT_EQ(ReadCode(v), 5);
      // Read as a signed number this count is -1, which would pass a check that only looks for
      // values that are too large.
      mu::IntToFourBytesLE(0xFFFFFFFFu, v.data() + 5);
      EXPECT_EQ(ReadCode(v), 5);
      mu::IntToFourBytesLE(0x40000000u, v.data() + 5);  // 4 x count wraps to 0
      EXPECT_EQ(ReadCode(v), 5);
    }
  }
}

TEST(BinaryPacketReader, DeclaredLengthsThatDisagreeWithTheBytes) {
  struct {
    const char* szCase;
    std::vector<unsigned char> vBytes;
    int iCode;
  } const aCases[] = {
      {"4-byte datagram", {'V', 'R', 'X', 9}, 1},
      {"type 1 of 32 bytes", Raw(1, std::vector<unsigned char>(27, 0)), 4},
      {"type 1 of 33 bytes, payload 0", Raw(1, std::vector<unsigned char>(28, 0)), 0},
      {"type 1, payload 10 in 40 bytes",
       [] {
         // A media packet has device, channel, index and flags in bytes 5 to 20, so the payload
         // length is at 21. Here 40 bytes minus the 33-byte header leave 7, while the field
         // announces 10.
         auto v = Raw(1, std::vector<unsigned char>(35, 0));
         mu::IntToFourBytesLE(10, v.data() + 21);
         return v;
       }(),
       7},
      {"type 1, payload -1",
       [] {
         auto v = Raw(1, std::vector<unsigned char>(28, 0));
         // With a length of -1, header plus payload would be 32, less than the 33 bytes present. A
         // check for too few bytes alone would let it through, so the sign or the exact size has
         // to matter.
         mu::IntToFourBytesLE(0xFFFFFFFFu, v.data() + 21);
         return v;
       }(),
       7},
      {"type 1, payload 2^31 - 1",
       [] {
         auto v = Raw(1, std::vector<unsigned char>(30, 0));
         // Adding the 33-byte header to 2^31 - 1 overflows a 32-bit int. The code must be 7 here
         // too, so the comparison has to be made without depending on that sum.
         mu::IntToFourBytesLE(0x7FFFFFFFu, v.data() + 21);
         return v;
       }(),
       7},
      {"type 22, 51 monitors", Raw(22, LE32(51)), 5},
      {"type 22, 3 monitors, 20 bytes", Raw(22, [] { auto v = LE32(3); v.resize(15); return v; }()), 5},
      {"type 22, 3 monitors, 21 bytes", Raw(22, [] { auto v = LE32(3); v.resize(16); return v; }()), 8},
      {"type 22, 3 monitors, 28 bytes", Raw(22, [] { auto v = LE32(3); v.resize(23); return v; }()), 8},
      {"type 22, 3 monitors, 29 bytes", Raw(22, [] { auto v = LE32(3); v.resize(24); return v; }()), 0},
      {"type 53 of 8 bytes", Raw(53, {7, 0, 0}), 1},
      {"type 53, count 2 in 16 bytes", Raw(53, {7, 2, 0, 1, 0, 0, 0, 2, 0, 0, 0}), 0},
      {"type 53, count 3 in 16 bytes", Raw(53, {7, 3, 0, 1, 0, 0, 0, 2, 0, 0, 0}), 7},
      {"type 53, count 65535 in 16 bytes", Raw(53, {7, 0xFF, 0xFF, 1, 0, 0, 0, 2, 0, 0, 0}), 7},
      {"type 53, count 1 in 16 bytes", Raw(53, {7, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0}), 7},
      {"type 55, no offset", Raw(55, std::vector<unsigned char>(14, 0)), 1},
      {"type 55, count 65535 offsets",
       [] {
         // With no monitors the offsets count sits at bytes 17 and 18, behind monitors count,
         // device and exchange. The 27 bytes hold exactly one offset, which passes the minimum
         // size, but 65535 are announced.
         auto v = Raw(55, std::vector<unsigned char>(22, 0));
         v[17] = 0xFF;
         v[18] = 0xFF;
         return v;
       }(),
       8},
      {"type 36, text 255 in 22 bytes", [] { auto v = Raw(36, std::vector<unsigned char>(17, 0)); v[21] = 255; return v; }(), 7},
      {"type 13, payload 65535 in 7 bytes", Raw(13, {0xFF, 0xFF}), 7},
      {"type 44, payload 1 in 12 bytes", Raw(44, {1, 0, 0, 0, 0, 1, 0}), 7},
  };
  for (const auto& c : aCases) {
    Packet p;
    EXPECT_EQ(ReadCode(c.vBytes, &p), c.iCode) << c.szCase;
    // The accepted cases in the table all carry nothing behind their fields, so their payload
    // length must be 0 and not a leftover or a miscounted rest.
    if (c.iCode == 0) {
      EXPECT_EQ(p.m_iPayloadLength, 0) << c.szCase;
    }
  }
  Packet multi;
  // The vector has a name because the serials are looked up in its bytes after the read; a
  // temporary would be gone by then.
  const std::vector<unsigned char> vMulti = Raw(53, {7, 2, 0, 1, 0, 0, 0, 2, 0, 0, 0});
  ASSERT_EQ(ReadCode(vMulti, &multi), 0);
  EXPECT_EQ(multi.m_iSerialsCount, 2);
  EXPECT_EQ(multi.GetSerial(0), 1u);
  EXPECT_EQ(multi.GetSerial(1), 2u);
  // An index at the count gives 0 instead of reading past the array.
  EXPECT_EQ(multi.GetSerial(2), 0u);
}

TEST(BinaryPacketReader, RefusedTypesWhateverFollows) {
  // The type is judged before any length: with 0, 4 or 64 bytes behind a correct marker and
  // version the code is 6 each time. The list has the gaps in the numbering and some values above
  // 66.
  for (int iType : {0, 3, 12, 30, 56, 57, 58, 59, 60, 61, 67, 200, 255}) {
    for (size_t uExtra : {0u, 4u, 64u}) {
      EXPECT_EQ(ReadCode(Raw(iType, std::vector<unsigned char>(uExtra, 0))), 6)
          << "type " << iType << " +" << uExtra;
    }
  }
}

// ---- Typed records ------------------------------------------------------------

TEST(BinaryPacketRecords, MediaPacketsOfEveryChannelTypeRoundTrip) {
  const unsigned char abyData[] = {0, 1, 2, 3, 0xFF};
  // The loop also covers channel types that have no plain media packet. For those the mapping
  // gives BPT_NONE, and the packet must refuse the record.
  for (int iChannel = 0; iChannel <= 14; ++iChannel) {
    const auto eChannel = static_cast<ESourceChannelType>(iChannel);
    SMediaPacket media;
    media.iDeviceID = 77;
    media.eChannelType = eChannel;
    media.iChannel = 2;
    media.iPacketNumber = 123456;
    media.dwFlags = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT;
    media.ullTimestamp = 987654321012ull;
    media.pData = abyData;
    media.iDataLength = sizeof(abyData);
    Packet p;
    const Packet::EBinaryPacketType eType = Packet::MediaTypeFromChannelType(eChannel);
    ASSERT_EQ(p.AllocateMediaPacket(media), eType != Packet::BPT_NONE) << iChannel;
    if (eType == Packet::BPT_NONE) {
      // A refused record leaves the packet without a type and marked not valid, so it cannot be
      // sent by mistake as whatever it held before.
      EXPECT_EQ(p.m_bptPacketType, Packet::BPT_NONE);
      EXPECT_FALSE(p.m_bValid);
      continue;
    }
    // The 33 bytes are the common header of 5, five four-byte fields and the eight-byte timestamp.
    EXPECT_EQ(p.m_iPacketLength, 33 + 5);
    Packet read;
    ASSERT_EQ(read.ReadItemsFromPacket(p.m_pPacketBytes, p.m_iPacketLength), 0);
    SMediaPacket back;
    ASSERT_TRUE(read.GetMediaPacket(back));
    EXPECT_EQ(back.eChannelType, eChannel);
    EXPECT_EQ(back.iDeviceID, 77);
    EXPECT_EQ(back.iChannel, 2);
    EXPECT_EQ(back.iPacketNumber, 123456);
    // The two fragment flags set above are together 3. A message that fits one packet is both its
    // first and its last fragment.
    EXPECT_EQ(back.dwFlags, 3u);
    EXPECT_EQ(back.ullTimestamp, 987654321012ull);
    ASSERT_EQ(back.iDataLength, 5);
    EXPECT_EQ(memcmp(back.pData, abyData, 5), 0);
    // The record's data points into the packet bytes, not at the source.
    EXPECT_EQ(back.pData, p.m_pPacketBytes + 33);
  }
  // A non-media packet is no media packet.
  Packet ping;
  ASSERT_TRUE(ping.AllocateMissingLocationPacket(5));
  SMediaPacket none;
  // Set to a real channel type first, so that the check below shows the failing call resetting the
  // record and not a default that was there all along.
  none.eChannelType = SCT_VIDEO;
  EXPECT_FALSE(ping.GetMediaPacket(none));
  EXPECT_EQ(none.eChannelType, SCT_UNDEFINED);
}

TEST(BinaryPacketRecords, PlaybackMediaAndLocationPlaybackRoundTrip) {
  const uint32_t aMonitors[] = {9, 8};
  const unsigned char abyData[] = {'f', 'r', 'a', 'm', 'e'};
  for (auto eChannel : {SCT_PLAYBACK_VIDEO, SCT_PLAYBACK_AUDIO, SCT_END_OF_STREAM}) {
    SPlaybackMediaPacket media;
    media.eChannelType = eChannel;
    media.iDeviceID = 3;
    media.iChannel = 1;
    media.iPacketNumber = 44;
    media.dwFlags = 2;
    media.ullTimestamp = 555;
    media.pData = abyData;
    media.iDataLength = 5;
    media.m_iMonitorsCount = 2;
    media.m_pMonitors = aMonitors;
    media.m_dwFrameCount = 1200;
    media.m_ullFileSize = 0x1234567890ull;  // the low 32 bits travel
    media.m_dwPlaybackPosition1 = 10;
    media.m_dwPlaybackPosition2 = 20;
    Packet p;
    ASSERT_TRUE(p.AllocatePlaybackMediaPacket(media));
    // The 53 bytes are the common header, the monitors count, four playback fields of four bytes
    // and the 28 bytes of media fields. Two monitor IDs and the five data bytes bring it to 66.
    EXPECT_EQ(p.m_iPacketLength, 53 + 4 * 2 + 5);
    Packet read;
    ASSERT_EQ(read.ReadItemsFromPacket(p.m_pPacketBytes, p.m_iPacketLength), 0);
    SPlaybackMediaPacket back;
    ASSERT_TRUE(read.GetPlaybackMediaPacket(back));
    EXPECT_EQ(back.eChannelType, eChannel);
    EXPECT_EQ(back.iDeviceID, 3);
    EXPECT_EQ(back.iPacketNumber, 44);
    EXPECT_EQ(back.m_dwFrameCount, 1200u);
    // Only the last eight hex digits of 0x1234567890 fit the four-byte field, so the 0x12 in front
    // is lost and the reader returns 0x34567890.
    EXPECT_EQ(back.m_ullFileSize, 0x34567890ull);
    EXPECT_EQ(back.m_dwPlaybackPosition1, 10u);
    EXPECT_EQ(back.m_dwPlaybackPosition2, 20u);
    ASSERT_EQ(back.m_iMonitorsCount, 2);
    EXPECT_EQ(back.m_pMonitors[0], 9u);
    EXPECT_EQ(back.m_pMonitors[1], 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.pData), back.iDataLength), "frame");
  }
  SPlaybackMediaPacket wrong;
  // Playback packets take the playback and end-of-stream channel types only; ordinary video has
  // its own type and is refused here.
  wrong.eChannelType = SCT_VIDEO;
  Packet p;
  EXPECT_FALSE(p.AllocatePlaybackMediaPacket(wrong));
  wrong.eChannelType = SCT_PLAYBACK_VIDEO;
  // The array behind the pointer has two elements, so a count of 51 must be refused before any of
  // the IDs are copied.
  wrong.m_iMonitorsCount = 51;
  wrong.m_pMonitors = aMonitors;
  EXPECT_FALSE(p.AllocatePlaybackMediaPacket(wrong));

  SLocationPlaybackPacket loc;
  loc.m_iDeviceID = 12;
  loc.m_iFlags = 9;
  loc.m_dLatitude = 32.5;
  loc.m_dLongitude = 34.75;
  loc.m_dHeight = 100.0;
  loc.m_ullTimeStamp = 777;
  loc.m_iMonitorsCount = 1;
  loc.m_pMonitors = aMonitors;
  loc.m_dwChannelIndex = 3;
  loc.m_dwPlaybackPosition2 = 66;
  loc.m_byPlaybackKind = 1;
  ASSERT_TRUE(p.AllocateLocationPlaybackPacket(loc));
  EXPECT_EQ(p.m_bptPacketType, Packet::BPT_LOCATION_PLAYBACK);
  // The fixed part is 46 bytes: common header 5, monitors count 4, timestamp 8, seven four-byte
  // fields and the one-byte kind. The single monitor adds 4.
  EXPECT_EQ(p.m_iPacketLength, 46 + 4);
  Packet read;
  ASSERT_EQ(read.ReadItemsFromPacket(p.m_pPacketBytes, p.m_iPacketLength), 0);
  SLocationPlaybackPacket back;
  ASSERT_TRUE(read.GetPlaybackLocationPacket(back));
  EXPECT_EQ(back.m_iDeviceID, 12);
  EXPECT_EQ(back.m_iFlags, 9);
  // Coordinates come back with the rounding of their 32-bit form. One step is about 4.2e-8 degrees
  // of latitude and 8.4e-8 of longitude, so 1e-7 allows for one step and no more.
  EXPECT_NEAR(back.m_dLatitude, 32.5, 1e-7);
  EXPECT_NEAR(back.m_dLongitude, 34.75, 1e-7);
  EXPECT_DOUBLE_EQ(back.m_dHeight, 100.0);
  EXPECT_EQ(back.m_ullTimeStamp, 777u);
  EXPECT_EQ(back.m_dwChannelIndex, 3u);
  EXPECT_EQ(back.m_dwPlaybackPosition2, 66u);
  EXPECT_EQ(back.m_byPlaybackKind, 1);
  ASSERT_EQ(back.m_iMonitorsCount, 1);
  EXPECT_EQ(back.m_pMonitors[0], 9u);
  // The history index is not part of the packet, so the reader fills in -1 for it.
  EXPECT_EQ(back.m_iHistoryIndex, -1);
}

TEST(BinaryPacketRecords, LocationFlagsChooseTheType) {
  struct {
    int iFlags;
    Packet::EBinaryPacketType eType;
    int iLength;
  } const aCases[] = {
      {16, Packet::BPT_LOCATION_WITH_GLOBAL_TIME, 41},
      {16 | 2, Packet::BPT_LOCATION_WITH_GLOBAL_TIME, 41},
      {4, Packet::BPT_LOCATION_WITH_TIMESTAMP, 37},
      {2, Packet::BPT_LOCATION_WITH_TIMESTAMP, 37},
      {0, Packet::BPT_LOCATION, 25},
      {1 | 8, Packet::BPT_LOCATION, 25},
  };
  // Flag 16 selects the global-time form and wins over flag 2. Without it, either 4 or 2 selects
  // the timestamp form, and flags 1 and 8 have no say. Each form adds to the 25 bytes of the plain
  // one: 12 for timestamp and satellites, 4 more for the global time.
  for (const auto& c : aCases) {
    SLocationPacket loc;
    loc.m_iDeviceID = 5;
    loc.m_iFlags = c.iFlags;
    loc.m_iSatellitesCount = 7;
    loc.m_uGlobalTime = 86400 * 365;
    loc.m_dLatitude = -33.8688;
    loc.m_dLongitude = 151.2093;
    loc.m_dHeight = 58.3;
    loc.m_ullTimeStamp = 123456789;
    Packet p;
    ASSERT_TRUE(p.AllocateLocationPacket(loc)) << c.iFlags;
    EXPECT_EQ(p.m_bptPacketType, c.eType) << c.iFlags;
    EXPECT_EQ(p.m_iPacketLength, c.iLength) << c.iFlags;
    Packet read;
    ASSERT_EQ(read.ReadItemsFromPacket(p.m_pPacketBytes, p.m_iPacketLength), 0);
    SLocationPacket back;
    // Any value other than -1 would do here; it shows that the reader overwrites the index of a
    // record that is used again.
    back.m_iHistoryIndex = 5;
    EXPECT_TRUE(read.GetLocationPacket(back));
    EXPECT_EQ(back.m_iDeviceID, 5);
    // Reading a plain location adds flag 8, so flags 0 come back as 8, and 1 | 8 comes back
    // unchanged as 9. The timed forms return the flags exactly as sent.
    EXPECT_EQ(back.m_iFlags, c.eType == Packet::BPT_LOCATION ? (c.iFlags | 8) : c.iFlags);
    EXPECT_NEAR(back.m_dLatitude, -33.8688, 1e-7);
    EXPECT_NEAR(back.m_dLongitude, 151.2093, 1e-7);
    EXPECT_NEAR(back.m_dHeight, 58.3, 1e-9);
    EXPECT_EQ(back.m_iHistoryIndex, -1);
    // Fields that the chosen form does not carry are expected as 0, although the source record had
    // values for them. A timestamp-only location loses its global time in the same way.
    const bool bTimed = c.eType != Packet::BPT_LOCATION;
    EXPECT_EQ(back.m_ullTimeStamp, bTimed ? 123456789u : 0u);
    EXPECT_EQ(back.m_iSatellitesCount, bTimed ? 7 : 0);
    EXPECT_EQ(back.m_uGlobalTime, c.eType == Packet::BPT_LOCATION_WITH_GLOBAL_TIME ? 86400u * 365 : 0u);
  }
}

TEST(BinaryPacketRecords, TelemetryRecordsRoundTrip) {
  // One pair of packets serves all the records below. Since read points into p's bytes, each
  // record is checked before p is written with the next one.
  Packet p, read;
  SBatteryStatusReport battery;
  battery.m_dwDeviceID = 4;
  battery.m_dwFlags = SBatteryStatusReport::BSF_VOLTAGE_VALID | SBatteryStatusReport::BSF_CHARGE_VALID;
  battery.m_dVoltage = 3.71;
  battery.m_dCharge = 0.8125;
  ASSERT_TRUE(p.AllocateBatteryStatusPacket(battery));
  ASSERT_EQ(read.ReadItemsFromPacket(p.m_pPacketBytes, p.m_iPacketLength), 0);
  SBatteryStatusReport batteryBack;
  ASSERT_TRUE(read.GetBatteryStatusReport(batteryBack));
  EXPECT_EQ(batteryBack.m_dwDeviceID, 4u);
  EXPECT_EQ(batteryBack.m_dwFlags, 5u);
  // 3.71 volts travel as 371 and the charge of 0.8125 as 8125. Both have no digits beyond the
  // field's resolution, so they come back without loss.
  EXPECT_DOUBLE_EQ(batteryBack.m_dVoltage, 3.71);
  EXPECT_DOUBLE_EQ(batteryBack.m_dCharge, 0.8125);
  char szText[32];
  batteryBack.Report(szText, sizeof(szText));
  EXPECT_STREQ(szText, "3.71v");

  SWifiStatusPacket wifi;
  wifi.m_dwDeviceID = 6;
  wifi.m_dwFlags = 1;
  wifi.m_dwWifiValue = 0xFEDCBA98;
  wifi.m_abyWifiBytes[0] = 10;
  wifi.m_abyWifiBytes[1] = 20;
  wifi.m_abyWifiBytes[2] = 30;
  wifi.m_abyWifiBytes[3] = 40;
  const std::string sSsid(255, 'n');
  wifi.m_pText = sSsid.data();
  // The text length has one byte on the wire, so 255 is the longest text that can be sent. 256
  // would be stored as 0, which is why it is refused further down.
  wifi.m_iTextLength = 255;
  ASSERT_TRUE(p.AllocateWIFIStatusPacket(wifi));
  ASSERT_EQ(read.ReadItemsFromPacket(p.m_pPacketBytes, p.m_iPacketLength), 0);
  SWifiStatusPacket wifiBack;
  ASSERT_TRUE(read.GetWIFIStatus(wifiBack));
  EXPECT_EQ(wifiBack.m_dwWifiValue, 0xFEDCBA98u);
  // The second and third bytes change places on the wire. Comparing just these two catches a
  // writer or reader that swaps them when the other does not.
  EXPECT_EQ(wifiBack.m_abyWifiBytes[1], 20);
  EXPECT_EQ(wifiBack.m_abyWifiBytes[2], 30);
  EXPECT_EQ(std::string(wifiBack.m_pText, wifiBack.m_iTextLength), sSsid);
  wifi.m_iTextLength = 256;  // does not fit its one-byte length
  EXPECT_FALSE(p.AllocateWIFIStatusPacket(wifi));
  // After a refused record the packet is not valid any more, although it held a good WIFI status
  // just before.
  EXPECT_FALSE(p.m_bValid);

  SMissingPacketsReport missing;
  missing.m_dwDeviceID = 8;
  missing.m_eChannelType = SCT_AUDIO;
  missing.m_dwChannelIndex = 1;
  missing.m_dwFirstMissingIndex = 1000;
  missing.m_dwMissingCount = 12;
  ASSERT_TRUE(p.AllocateMissingPacketsMessage(missing));
  ASSERT_EQ(read.ReadItemsFromPacket(p.m_pPacketBytes, p.m_iPacketLength), 0);
  SMissingPacketsReport missingBack;
  ASSERT_TRUE(read.GetMissingPacketsReport(missingBack));
  EXPECT_EQ(missingBack.m_eChannelType, SCT_AUDIO);
  // Device, one-byte channel and one-byte channel type come first, then the first missing index
  // and the count. The pair describes one gap: here packets 1000 to 1011.
  EXPECT_EQ(missingBack.m_dwFirstMissingIndex, 1000u);
  EXPECT_EQ(missingBack.m_dwMissingCount, 12u);

  SVisualMotionSensing motion;
  motion.m_dwDeviceID = 2;
  motion.m_dwChannelIndex = 1;
  motion.m_dwMotionValue = 999;
  EXPECT_FALSE(p.AllocateVisualMotionSensingPacket(motion));  // not valid: nothing written
  // The valid mark itself does not travel as a field; it decides whether a packet is made at all,
  // and the reader sets it again for a packet that arrived.
  motion.m_iValid = 1;
  ASSERT_TRUE(p.AllocateVisualMotionSensingPacket(motion));
  ASSERT_EQ(read.ReadItemsFromPacket(p.m_pPacketBytes, p.m_iPacketLength), 0);
  SVisualMotionSensing motionBack;
  ASSERT_TRUE(read.GetVisualMotionSensing(motionBack));
  EXPECT_EQ(motionBack.m_iValid, 1);
  EXPECT_EQ(motionBack.m_dwMotionValue, 999u);

  SRTMediaFeedbackReport feedback;
  feedback.m_dwFlags = 1;
  feedback.m_iArrived = 500;
  feedback.m_iMissing = 4;
  // The counter goes out as 32 unsigned bits, 0xFFFFFFFF, and must come back as -1 and not as a
  // large positive number.
  feedback.m_iFourthCounter = -1;
  feedback.m_llFirstTime = 1000;
  feedback.m_llLastTime = 61000000;
  // 2^40 does not fit 32 bits, so this shows that the data total keeps its full eight bytes.
  feedback.m_llData = 1LL << 40;
  ASSERT_TRUE(p.AllocateRTMediaFeedbackPacket(feedback));
  ASSERT_EQ(read.ReadItemsFromPacket(p.m_pPacketBytes, p.m_iPacketLength), 0);
  SRTMediaFeedbackReport feedbackBack;
  ASSERT_TRUE(read.GetRTMediaFeedbackReport(feedbackBack));
  EXPECT_EQ(feedbackBack.m_iArrived, 500);
  EXPECT_EQ(feedbackBack.m_iFourthCounter, -1);
  EXPECT_EQ(feedbackBack.m_llLastTime, 61000000);
  EXPECT_EQ(feedbackBack.m_llData, 1LL << 40);
  // Each reader refuses the other types.
  EXPECT_FALSE(read.GetBatteryStatusReport(batteryBack));
  EXPECT_FALSE(read.GetWIFIStatus(wifiBack));
  EXPECT_FALSE(read.GetMissingPacketsReport(missingBack));
  EXPECT_FALSE(read.GetVisualMotionSensing(motionBack));
}

TEST(BinaryPacketRecords, ARatesChangePacketReachesADeviceStatus) {
  // A video encoder parameters update built by python3 from the protocol's
  // table: channel 1, Recording, 900 kbit/s at 12 frames per second.
  const std::string sHex = vrxtest::RunPython(
      "import struct\n"
      "print((b'VRX' + bytes([34, 2]) + struct.pack('<6I', 77, 1, 1, 900000, 12, 0)).hex())\n",
      "");
  std::vector<unsigned char> vWire;
  // The script's output ends with a newline after 58 hex digits. The condition needs a full pair,
  // so the odd last character is left out and 29 bytes remain: 5 of header and six four-byte
  // fields.
  for (size_t i = 0; i + 1 < sHex.size(); i += 2)
    vWire.push_back(static_cast<unsigned char>(std::stoi(sHex.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(vWire.size(), 29u);
  Packet read;
  ASSERT_EQ(ReadCode(vWire, &read), 0);
  SRatesChangePacketFields fields;
  ASSERT_TRUE(read.GetRatesChangePacket(fields));
  EXPECT_EQ(fields.m_iPacketType, SRatesChangePacketFields::RATES_CHANGE_PACKET_TYPE);
  EXPECT_EQ(fields.m_iVideoChannelIndex, 1);
  EXPECT_EQ(fields.m_iMediaStreamDestination, MSD_RECORDING);
  EXPECT_EQ(fields.m_iBitrate, 900000);
  EXPECT_EQ(fields.m_iFrameRate, 12);

  CCaptureDeviceStatus status;
  // The update names channel 1, so the status needs at least two channels for it to have a place
  // to go.
  status.m_vVideoChannels.resize(2);
  EXPECT_TRUE(status.ApplyBinaryPacket(fields));
  EXPECT_EQ(status.GetVideoBitrate(1, MSD_RECORDING), 900000);
  EXPECT_EQ(status.GetVideoFrameRate(1, MSD_RECORDING), 12);
  // The rates are kept per destination: the recording values of the channel changed, the broadcast
  // ones did not.
  EXPECT_EQ(status.GetVideoBitrate(1, MSD_BROADCAST), 0);

  // Any other type leaves the record as it was.
  SRatesChangePacketFields untouched;
  // Type 43 carries a device ID and nothing else. The read succeeds, so the refusal below is about
  // the type, and the record must keep its initial zeros.
  ASSERT_EQ(ReadCode(Raw(43, LE32(77)), &read), 0);
  EXPECT_FALSE(read.GetRatesChangePacket(untouched));
  EXPECT_EQ(untouched.m_iPacketType, 0);
  EXPECT_EQ(untouched.m_iBitrate, 0);
}

TEST(BinaryPacketRecords, SmallAllocatingOperationsWriteTheirTypes) {
  Packet p, read;
  const std::string sCompressed(300, 'z');
  struct {
    // Each case brings its own writing call, the type it must produce and a check that gets the
    // packet as read back. A new small operation is tested by adding one entry.
    std::function<bool(Packet&)> fnWrite;
    Packet::EBinaryPacketType eType;
    std::function<void(const Packet&)> fnCheck;
  } const aCases[] = {
      {[&](Packet& q) { return q.AllocateCompressedMessagePacket(sCompressed.data(), 300, 4, 17, 16); },
       Packet::BPT_COMPRESSED_MESSAGE_PIECE,
       [&](const Packet& q) {
         EXPECT_EQ(q.m_dwFlags, 4u);
         EXPECT_EQ(q.m_dwPacketIndex, 17u);
         EXPECT_EQ(q.m_dwAckNumber, 16u);
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.m_pPayloadPtr), q.m_iPayloadLength), sCompressed);
       }},
      {[&](Packet& q) { return q.AllocateCompressedMessagePacket(sCompressed.data(), 300); },
       Packet::BPT_COMPRESSED_MESSAGE, [](const Packet& q) { EXPECT_EQ(q.m_iPayloadLength, 300); }},
      {[](Packet& q) { return q.AllocateMissingLocationPacket(41); }, Packet::BPT_MISSING_LOCATION,
       [](const Packet& q) { EXPECT_EQ(q.m_dwDeviceID, 41u); }},
      {[](Packet& q) { return q.AllocateMinutesAlivePacket(41, 600); }, Packet::BPT_MINUTES_ALIVE,
       [](const Packet& q) { EXPECT_EQ(q.m_dwMinutesAlive, 600u); }},
      {[](Packet& q) { return q.AllocateGPSSatellitesCountPacket(41, 9); }, Packet::BPT_GPS_SATELLITES_COUNT,
       [](const Packet& q) { EXPECT_EQ(q.m_dwSatellitesCount, 9u); }},
      {[](Packet& q) { return q.AllocateSignalQualityPacket(41, 31); }, Packet::BPT_SIGNAL_QUALITY,
       [](const Packet& q) { EXPECT_EQ(q.m_bySignalQuality, 31); }},
      {[](Packet& q) { return q.AllocateConnectionTokenTestPacket(0xDEADBEEF); }, Packet::BPT_CONNECTION_TOKEN_TEST,
       [](const Packet& q) { EXPECT_EQ(q.m_dwConnectionToken, 0xDEADBEEFu); }},
      {[](Packet& q) { return q.AllocateTestPacketToMonitor(5); }, Packet::BPT_TEST_TO_MONITOR,
       [](const Packet& q) { EXPECT_EQ(q.m_dwTestValue, 5u); }},
      {[](Packet& q) { return q.AllocateMonitorToServerTestPacket(6); }, Packet::BPT_MONITOR_TO_SERVER_TEST,
       [](const Packet& q) { EXPECT_EQ(q.m_dwTestValue, 6u); }},
  };
  // The same two packets go through all the cases, so a field left over from an earlier type would
  // show up in a later check.
  for (const auto& c : aCases) {
    ASSERT_TRUE(c.fnWrite(p));
    EXPECT_EQ(p.m_bptPacketType, c.eType);
    ASSERT_EQ(read.ReadItemsFromPacket(p.m_pPacketBytes, p.m_iPacketLength), 0);
    EXPECT_EQ(read.m_bptPacketType, c.eType);
    c.fnCheck(read);
  }
  // A compressed message must fit its two-byte length.
  const std::string sTooLong(65536, 'x');
  // 65536 would become 0 in the two-byte length field. It must be refused, while 65535, the
  // largest value that fits, is accepted even though it needs far more than a pool slot's block.
  EXPECT_FALSE(p.AllocateCompressedMessagePacket(sTooLong.data(), 65536));
  EXPECT_TRUE(p.AllocateCompressedMessagePacket(sTooLong.data(), 65535));
}

TEST(BinaryPacketRecords, FileBlocksCarryTheZlibCrcOfTheirPayload) {
  Packet p;
  const std::string sBlock = "block of a file";
  p.m_bptPacketType = Packet::BPT_FILE_BLOCK;
  p.m_dwExchangeID = 3;
  p.m_ullBlockOffset = 4096;
  p.m_pPayloadPtr = reinterpret_cast<const unsigned char*>(sBlock.data());
  p.m_iPayloadLength = static_cast<int>(sBlock.size());
  // The CRC is computed by whoever builds the block and set as a field before the packet is
  // written; the writer only copies it.
  p.m_dwBlockCRC = Packet::CalculateBlockCRC(sBlock.data(), static_cast<int>(sBlock.size()));
  const std::string sCrc = vrxtest::RunPython(
      "import zlib,sys\nprint(zlib.crc32(open(sys.argv[1],'rb').read()))\n", sBlock);
  // The script prints the checksum as an unsigned decimal number with a newline, so the text is
  // compared directly.
  EXPECT_EQ(std::to_string(p.m_dwBlockCRC) + "\n", sCrc);
  ASSERT_TRUE(p.CreatePacketFromItems());
  Packet read;
  ASSERT_EQ(read.ReadItemsFromPacket(p.m_pPacketBytes, p.m_iPacketLength), 0);
  EXPECT_TRUE(read.IsBlockCRCValid());
  std::vector<unsigned char> vDamaged = Bytes(p);
  // The last byte belongs to the payload, so the header and its lengths stay correct. The read
  // therefore still returns 0: a wrong CRC is no read error, and a receiver has to ask
  // IsBlockCRCValid itself.
  vDamaged.back() ^= 1;
  ASSERT_EQ(read.ReadItemsFromPacket(vDamaged.data(), static_cast<int>(vDamaged.size())), 0);
  EXPECT_FALSE(read.IsBlockCRCValid());
}

TEST(BinaryPacketRecords, TheWriterSendsTheBlockCrcItIsGiven) {
  // A block damaged on its way in and forwarded (its first monitor taken
  // off the list, the packet written again) must still fail the CRC check
  // at its destination; a header update must not recompute it either.
  const std::string sBlock = "block of a file";
  const uint32_t uGood = Packet::CalculateBlockCRC(sBlock.data(), static_cast<int>(sBlock.size()));
  for (Packet::EBinaryPacketType eType : {Packet::BPT_FILE_BLOCK, Packet::BPT_DEVICE_FILE_BLOCK}) {
    SCOPED_TRACE("type " + std::to_string(eType));
    Packet source;
    FillAllFields(source, eType);
    source.m_pPayloadPtr = reinterpret_cast<const unsigned char*>(sBlock.data());
    source.m_iPayloadLength = static_cast<int>(sBlock.size());
    // The stored value belongs to the undamaged block. It replaces the dummy one from
    // FillAllFields, so that the later failure is caused by the flipped bit alone.
    source.m_dwBlockCRC = uGood;
    ASSERT_TRUE(source.CreatePacketFromItems());
    std::vector<unsigned char> vDamaged = Bytes(source);
    vDamaged.back() ^= 0x20;

    CBinaryPacketsPool pool(1);
    Packet* p = pool.GetAvailable();
    ASSERT_EQ(p->ReadItemsFromPacket(vDamaged.data(), static_cast<int>(vDamaged.size())), 0);
    ASSERT_FALSE(p->IsBlockCRCValid());
    ASSERT_TRUE(p->MakeInternalBufferPacket());
    // Only the device file block has a monitors list on the wire; for the plain block the list is
    // empty after the read. Taking one ID away makes the header four bytes shorter, so the payload
    // has to move when the packet is written again.
    if (!p->m_vMonitors.empty()) p->m_vMonitors.erase(p->m_vMonitors.begin());
    ASSERT_TRUE(p->CreatePacketFromItems());
    // If the writer computed the CRC here, it would match the damaged bytes and the damage could
    // no longer be noticed at the destination.
    EXPECT_EQ(p->m_dwBlockCRC, uGood);
    ASSERT_TRUE(p->UpdatePacketHeaderFromItems(false));
    EXPECT_EQ(p->m_dwBlockCRC, uGood);

    Packet destination;
    ASSERT_EQ(destination.ReadItemsFromPacket(p->m_pPacketBytes, p->m_iPacketLength), 0);
    EXPECT_EQ(destination.m_dwBlockCRC, uGood);
    EXPECT_FALSE(destination.IsBlockCRCValid());
    // The slot goes back before the pool leaves scope at the end of the pass.
    pool.ReturnPacket(p);
  }
}

// ---- Packet memory -----------------------------------------------------------

TEST(BinaryPacketMemory, LargePayloadFromAPoolPacketGetsAnOwnedBlock) {
  CBinaryPacketsPool pool(2);
  Packet* p = pool.GetAvailable();
  ASSERT_NE(p, nullptr);
  // Remembers where the slot's block lies, to tell later whether the packet still uses it and to
  // find the neighbour's.
  const unsigned char* pStatic = p->m_Block.m_pData;
  std::vector<unsigned char> vData(2000);
  for (size_t i = 0; i < vData.size(); ++i) vData[i] = static_cast<unsigned char>(i * 7);
  SMediaPacket media;
  media.eChannelType = SCT_VIDEO;
  media.pData = vData.data();
  media.iDataLength = 2000;
  ASSERT_TRUE(p->AllocateMediaPacket(media));
  EXPECT_EQ(p->m_iPacketLength, 2033);
  // The 2033 bytes do not fit the slot, so the packet changes to a block of its own. A write into
  // the slot instead would run on into the next one.
  EXPECT_NE(p->m_Block.m_pData, pStatic);
  EXPECT_EQ(memcmp(p->m_pPacketBytes + 33, vData.data(), 2000), 0);
  // The neighbouring slot's memory was not touched.
  Packet* q = pool.GetAvailable();
  ASSERT_NE(q, nullptr);
  // The blocks of the slots lie one after another in a single piece of memory, PACKET_BLOCK_SIZE
  // apart.
  EXPECT_EQ(q->m_Block.m_pData, pStatic + CBinaryPacketsPool::PACKET_BLOCK_SIZE);
  pool.ReturnPacket(q);
  pool.ReturnPacket(p);
}

// A media packet's bytes and fields are the same whether its payload comes
// from outside (written in one go) or lies in its own block (written by
// the general path after moving it), in a pool slot or a block of its own,
// and match the fields laid out by hand.
TEST(BinaryPacketMemory, MediaPacketsWriteTheSameBytesWhereverThePayloadLies) {
  CBinaryPacketsPool pool(2);
  // The lengths cover an empty payload, small ones, one that fills a slot's block to the last byte
  // behind the 33-byte header, and one that needs a larger block.
  for (int iLength : {0, 1, 1000, CBinaryPacketsPool::PACKET_BLOCK_SIZE - 33, 3000}) {
    for (bool bPool : {true, false}) {
      SCOPED_TRACE(std::to_string(iLength) + (bPool ? " pool" : " own"));
      std::vector<unsigned char> vData(static_cast<size_t>(iLength));
      for (size_t i = 0; i < vData.size(); ++i) vData[i] = static_cast<unsigned char>(i * 13 + 1);
      SMediaPacket media;
      media.iDeviceID = 0x01020304;
      media.eChannelType = SCT_AUDIO;
      media.iChannel = 0x0A0B;
      media.iPacketNumber = 0x7F000001;
      media.dwFlags = 0x80000005u;
      media.ullTimestamp = 0x1122334455667788ull;
      media.pData = iLength > 0 ? vData.data() : nullptr;
      media.iDataLength = iLength;
      std::vector<unsigned char> vExpected = {'V', 'R', 'X', Packet::BPT_AUDIO, Packet::FORMAT_VERSION};
      // The order of the fields on the wire: device, channel, index, flags, payload length, then
      // the timestamp as two halves with the low one first, which equals one little-endian 64-bit
      // number.
      for (uint32_t u : {0x01020304u, 0x0A0Bu, 0x7F000001u, 0x80000005u, static_cast<uint32_t>(iLength),
                         0x55667788u, 0x11223344u}) {
        const std::vector<unsigned char> v = LE32(u);
        vExpected.insert(vExpected.end(), v.begin(), v.end());
      }
      vExpected.insert(vExpected.end(), vData.begin(), vData.end());

      Packet own;
      // The standing packet is new in each pass, while the pool hands out slots that earlier
      // passes have used, perhaps with a larger block.
      Packet* p = bPool ? pool.GetAvailable() : &own;
      ASSERT_NE(p, nullptr);
      ASSERT_TRUE(p->AllocateMediaPacket(media));
      EXPECT_TRUE(p->m_bValid);
      EXPECT_EQ(p->m_iPacketLength, 33 + iLength);
      EXPECT_EQ(Hex(Bytes(*p)), Hex(vExpected));
      if (iLength > 0) {
        // After the write the payload pointer leads to the packet's own copy, so the source data
        // may go away. It also means that the next write finds its payload inside the block it
        // writes to.
        EXPECT_EQ(p->m_pPayloadPtr, p->m_pPacketBytes + 33);
      }
      // Written again from its own fields and payload: the general path.
      ASSERT_TRUE(p->CreatePacketFromItems());
      EXPECT_EQ(Hex(Bytes(*p)), Hex(vExpected));
      if (iLength > 0) {
        EXPECT_EQ(p->m_pPayloadPtr, p->m_pPacketBytes + 33);
      }
      Packet read;
      ASSERT_EQ(read.ReadItemsFromPacket(p->m_pPacketBytes, p->m_iPacketLength), 0);
      if (bPool) pool.ReturnPacket(p);
    }
  }
  // A payload length without its bytes is refused, as before.
  Packet p;
  SMediaPacket media;
  media.eChannelType = SCT_VIDEO;
  // The data pointer is still null while ten bytes are announced. The packet must refuse this and
  // not read from the pointer.
  media.iDataLength = 10;
  EXPECT_FALSE(p.AllocateMediaPacket(media));
  EXPECT_FALSE(p.m_bValid);
}

TEST(BinaryPacketMemory, KeptPingOutlivesItsReceiveBuffer) {
  for (int iPayload : {3, 20, 1700}) {
    SCOPED_TRACE(iPayload);
    Packet source;
    std::string sPayload(static_cast<size_t>(iPayload), 'p');
    for (int i = 0; i < iPayload; ++i) sPayload[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    source.m_dwExchangeID = 99;
    source.m_pPayloadPtr = reinterpret_cast<const unsigned char*>(sPayload.data());
    source.m_iPayloadLength = iPayload;
    source.m_bptPacketType = Packet::BPT_PING;
    ASSERT_TRUE(source.CreatePacketFromItems());
    // The receive buffer holds other bytes before the packet.
    std::vector<unsigned char> vReceive(7, 0x55);
    // The packet starts seven bytes into the receive buffer, so code that takes the buffer's start
    // for the packet's, or expects an aligned address, does not get by unnoticed.
    const std::vector<unsigned char> vWire = Bytes(source);
    vReceive.insert(vReceive.end(), vWire.begin(), vWire.end());

    CBinaryPacketsPool pool(1);
    Packet* p = pool.GetAvailable();
    ASSERT_EQ(p->ReadItemsFromPacket(vReceive.data() + 7, static_cast<int>(vWire.size())), 0);
    // Reading copies nothing: the payload pointer leads into the receive buffer, behind the
    // 13-byte ping header of 5 common bytes, exchange ID and payload length.
    EXPECT_EQ(p->m_pPayloadPtr, vReceive.data() + 7 + 13);
    ASSERT_TRUE(p->MakeInternalBufferPacket());
    // The old bytes are overwritten before the vector is enlarged, so a pointer that still led
    // there would show 0xEE and not the right text by chance.
    std::fill(vReceive.begin(), vReceive.end(), 0xEE);
    vReceive.assign(4096, 0xEE);  // reused and moved
    EXPECT_EQ(p->m_pPacketBytes, p->m_Block.m_pData);
    // Only the packet itself was copied, without the seven bytes in front of it, and the payload
    // pointer was moved along to the same distance from the new start.
    EXPECT_EQ(p->m_pPayloadPtr, p->m_Block.m_pData + 13);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->m_pPayloadPtr), p->m_iPayloadLength), sPayload);
    EXPECT_EQ(p->m_dwExchangeID, 99u);
    // Keeping it twice changes nothing.
    ASSERT_TRUE(p->MakeInternalBufferPacket());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->m_pPayloadPtr), p->m_iPayloadLength), sPayload);
    pool.ReturnPacket(p);
  }
}

TEST(BinaryPacketMemory, KeptMultipleAcknowledgementsKeepTheirArrays) {
  Packet source;
  source.m_bptPacketType = Packet::BPT_MULTI_BLOCK_ACK;
  source.m_vMonitors.assign({5, 6});
  source.m_dwDeviceID = 1;
  source.m_iOffsetsCount = 3;
  source.m_pOffsets = kOffsets;
  ASSERT_TRUE(source.CreatePacketFromItems());
  std::vector<unsigned char> vReceive = Bytes(source);
  Packet p;
  ASSERT_EQ(p.ReadItemsFromPacket(vReceive.data(), static_cast<int>(vReceive.size())), 0);
  ASSERT_TRUE(p.MakeInternalBufferPacket());
  // The vector keeps its size and memory and is only cleared, so an offsets pointer still leading
  // into it would read zeros, and the second and third offset would fail.
  vReceive.assign(vReceive.size(), 0);
  ASSERT_EQ(p.m_iOffsetsCount, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.GetOffset(i), kOffsets[i]);
}

TEST(BinaryPacketMemory, ALongerHeaderDoesNotOverwriteAPayloadReadInPlace) {
  // A datagram received into the packet's own block, then routed on with
  // one more monitor in its list: the payload moves behind the longer header.
  CBinaryPacketsPool pool(1);
  Packet* p = pool.GetAvailable();
  Packet source;
  FillAllFields(source, Packet::BPT_UDP_DATA_TO_DEVICE);
  source.m_vMonitors.clear();
  // With an empty list the payload sits as far forward as it can for this type. Each monitor added
  // later pushes it back by four bytes.
  ASSERT_TRUE(source.CreatePacketFromItems());
  memcpy(p->m_Block.m_pData, source.m_pPacketBytes, static_cast<size_t>(source.m_iPacketLength));
  // The source and the packet's own block are the same memory here, as for a datagram received
  // straight into a slot.
  ASSERT_EQ(p->ReadItemsFromPacket(p->m_Block.m_pData, source.m_iPacketLength), 0);
  p->m_vMonitors.assign({70, 71});
  // Two IDs move the 13 payload bytes back by 8, so the old and new places overlap by 5. The
  // payload must be moved before the header is written, and with a copy that allows overlap.
  ASSERT_TRUE(p->CreatePacketFromItems());
  Packet read;
  ASSERT_EQ(read.ReadItemsFromPacket(p->m_pPacketBytes, p->m_iPacketLength), 0);
  EXPECT_EQ(read.m_vMonitors.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.m_pPayloadPtr), read.m_iPayloadLength), kPayload);
  // And back to no monitor: the payload moves forward.
  p->m_vMonitors.clear();
  // The move in the other direction, 8 bytes forward, overlaps as well.
  ASSERT_TRUE(p->CreatePacketFromItems());
  ASSERT_EQ(read.ReadItemsFromPacket(p->m_pPacketBytes, p->m_iPacketLength), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.m_pPayloadPtr), read.m_iPayloadLength), kPayload);
  pool.ReturnPacket(p);
}

TEST(BinaryPacketMemory, AReusedPacketShowsNothingOfItsPreviousUse) {
  CBinaryPacketsPool pool(1);
  Packet* p = pool.GetAvailable();
  SLocationPacket loc;
  // Flag 2 picks the form with timestamp and satellites, so the slot really holds values that the
  // plain location read next does not carry.
  loc.m_iFlags = 2;
  loc.m_iSatellitesCount = 9;
  loc.m_ullTimeStamp = 4444;
  Packet timed;
  ASSERT_TRUE(timed.AllocateLocationPacket(loc));
  ASSERT_EQ(p->ReadItemsFromPacket(timed.m_pPacketBytes, timed.m_iPacketLength), 0);
  pool.ReturnPacket(p);
  // A pool of one can only hand out the same slot again, which is what makes this a test of reuse.
  p = pool.GetAvailable();
  loc.m_iFlags = 0;
  Packet plain;
  ASSERT_TRUE(plain.AllocateLocationPacket(loc));
  ASSERT_EQ(p->ReadItemsFromPacket(plain.m_pPacketBytes, plain.m_iPacketLength), 0);
  SLocationPacket back;
  p->GetLocationPacket(back);
  EXPECT_EQ(back.m_ullTimeStamp, 0u);
  EXPECT_EQ(back.m_iSatellitesCount, 0);
  pool.ReturnPacket(p);
}

TEST(BinaryPacketMemory, AReusedSlotWritesVersionTwoWhateverVersionItRead) {
  // A slot that refused a packet of another format version is given back
  // and taken again: what it builds next is still version 2.
  for (int iVersion : {0, 1, 3, 255}) {
    SCOPED_TRACE("version " + std::to_string(iVersion));
    CBinaryPacketsPool pool(1);
    Packet* p = pool.GetAvailable();
    // The 41 bytes are the right size for type 35, so nothing but the version can be the reason
    // for the refusal.
    const std::vector<unsigned char> vOther = Raw(35, std::vector<unsigned char>(36, 0), iVersion);
    ASSERT_EQ(p->ReadItemsFromPacket(vOther.data(), static_cast<int>(vOther.size())),
              Packet::BPR_BAD_VERSION);
    pool.ReturnPacket(p);
    p = pool.GetAvailable();
    SLocationPacket loc;
    loc.m_iFlags = SLocationPacket::LPF_GLOBAL_TIME;
    ASSERT_TRUE(p->AllocateLocationPacket(loc));
    // Guards the two index accesses that follow: type and version are bytes 3 and 4 of the common
    // header.
    ASSERT_GE(p->m_iPacketLength, 5);
    EXPECT_EQ(p->m_pPacketBytes[3], Packet::BPT_LOCATION_WITH_GLOBAL_TIME);
    EXPECT_EQ(p->m_pPacketBytes[4], Packet::FORMAT_VERSION);
    // Types written from set fields and header updates too.
    p->m_bptPacketType = Packet::BPT_STREAM_ALIVE;
    ASSERT_TRUE(p->CreatePacketFromItems());
    EXPECT_EQ(p->m_pPacketBytes[4], Packet::FORMAT_VERSION);
    const std::vector<unsigned char> vAgain = Raw(46, {5}, iVersion);
    ASSERT_EQ(p->ReadItemsFromPacket(vAgain.data(), static_cast<int>(vAgain.size())),
              Packet::BPR_BAD_VERSION);
    // The header update writes to where m_pPacketBytes leads. It is set to the slot's own block,
    // so the header is not written to a buffer that was only read from.
    p->m_pPacketBytes = p->m_Block.m_pData;
    p->m_bptPacketType = Packet::BPT_STREAM_ALIVE;
    ASSERT_TRUE(p->UpdatePacketHeaderFromItems(true));
    EXPECT_EQ(p->m_pPacketBytes[4], Packet::FORMAT_VERSION);
    pool.ReturnPacket(p);
  }
}

TEST(BinaryPacketMemory, ArraysOfAnEarlierReadAreNotWrittenIntoAnotherType) {
  // A multiple acknowledgement read in place from a buffer that is gone
  // when the packet is reused for media: the writer must not look at it.
  CBinaryPacketsPool pool(1);
  Packet* p = pool.GetAvailable();
  {
    std::vector<unsigned char> vGone = Raw(53, {7, 2, 0, 1, 0, 0, 0, 2, 0, 0, 0});
    // The serials are not copied: the packet points into vGone, which is freed at the closing
    // brace. From there on the packet may be given back or reset, but its array may not be read.
    ASSERT_EQ(p->ReadItemsFromPacket(vGone.data(), static_cast<int>(vGone.size())), 0);
  }
  pool.ReturnPacket(p);
  p = pool.GetAvailable();
  SMediaPacket media;
  media.eChannelType = SCT_AUDIO;
  ASSERT_TRUE(p->AllocateMediaPacket(media));
  // The record has no data, so the packet is the bare 33-byte media header. Serials carried over
  // from the earlier read would make it longer or would read freed memory.
  EXPECT_EQ(p->m_iPacketLength, 33);
  EXPECT_EQ(p->m_iSerialsCount, 0);
  pool.ReturnPacket(p);
}

TEST(BinaryPacketMemory, TrailingPayloadGivesTheSameBytesOnTheWire) {
  Packet inlinePacket, trailing;
  FillAllFields(inlinePacket, Packet::BPT_VIDEO);
  FillAllFields(trailing, Packet::BPT_VIDEO);
  ASSERT_TRUE(inlinePacket.CreatePacketFromItems());
  void* pData = nullptr;
  int iLength = 0;
  // An inline payload is already part of the packet bytes, so there is no second buffer to send.
  EXPECT_FALSE(inlinePacket.GetTrailingBuffer(1, &pData, &iLength));
  // With the flag off only the header is written, but its length field still announces the 13
  // payload bytes. The sender has to put them on the wire right behind it.
  trailing.m_bPayloadInline = false;
  ASSERT_TRUE(trailing.CreatePacketFromItems());
  EXPECT_EQ(trailing.m_iPacketLength, 33);
  // Index 1 is the only trailing buffer; both neighbours are refused, so a sender that counts
  // upwards stops after it.
  EXPECT_FALSE(trailing.GetTrailingBuffer(0, &pData, &iLength));
  EXPECT_FALSE(trailing.GetTrailingBuffer(2, &pData, &iLength));
  ASSERT_TRUE(trailing.GetTrailingBuffer(1, &pData, &iLength));
  // This is the caller's own memory and not a copy. It has to stay valid and unchanged until the
  // packet has been sent.
  EXPECT_EQ(pData, static_cast<const void*>(kPayload));
  std::vector<unsigned char> vWire = Bytes(trailing);
  vWire.insert(vWire.end(), static_cast<unsigned char*>(pData), static_cast<unsigned char*>(pData) + iLength);
  EXPECT_EQ(Hex(vWire), Hex(Bytes(inlinePacket)));
}

TEST(BinaryPacketMemory, HeaderUpdateAfterTheDataGrewInPlace) {
  CBinaryPacketsPool pool(1);
  Packet* p = pool.GetAvailable();
  p->m_bptPacketType = Packet::BPT_STREAM_DATA;
  p->m_byStreamSession = 3;
  p->m_dwPacketIndex = 10;
  p->m_pPayloadPtr = reinterpret_cast<const unsigned char*>("abc");
  p->m_iPayloadLength = 3;
  ASSERT_TRUE(p->CreatePacketFromItems());
  // The new bytes go directly behind the packet, where the payload ends. This relies on the block
  // having room left, and nothing is moved.
  memcpy(p->m_Block.m_pData + p->m_iPacketLength, "def", 3);
  p->m_iPayloadLength = 6;
  // The read below succeeds only if the update corrected both the length field in the header and
  // m_iPacketLength, since the reader compares the two.
  ASSERT_TRUE(p->UpdatePacketHeaderFromItems(false));
  Packet read;
  ASSERT_EQ(read.ReadItemsFromPacket(p->m_pPacketBytes, p->m_iPacketLength), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.m_pPayloadPtr), read.m_iPayloadLength), "abcdef");
  // Beyond the block it cannot grow in place.
  p->m_iPayloadLength = 1600;
  // The update never changes to a larger block, as that would lose the bytes already placed behind
  // the header. It refuses instead, and the caller has to write the packet anew.
  EXPECT_FALSE(p->UpdatePacketHeaderFromItems(false));
  pool.ReturnPacket(p);
}

// ---- Transport completion ------------------------------------------------------

TEST(BinaryPacketTransport, SendOnceComesBackAtTheLastCompletionOnly) {
  CBinaryPacketsPool pool(1);
  Packet* p = pool.GetAvailable();
  vrxtest::CRecordingTransportHandler chained;
  p->m_pChainedTransportHandler = &chained;
  p->m_iPoolStatus = Packet::PPS_SEND_ONCE;
  // Stands in for a sender that handed the same packet to two transports. The slot may only go
  // back when both are done with its bytes.
  p->m_iOutstandingTransports = 2;
  p->m_bInTransport = true;
  // After the first completion one transport still reads the packet: it stays out of the pool and
  // in transport, and the chained handler hears nothing yet.
  EXPECT_TRUE(p->HandleTransportDone(p, 10, 0));
  EXPECT_EQ(pool.GetNumUsedPackets(), 1);
  EXPECT_TRUE(p->m_bInTransport);
  EXPECT_EQ(chained.Count(), 0);
  EXPECT_TRUE(p->HandleTransportDone(p, 10, -787));
  EXPECT_EQ(pool.GetNumUsedPackets(), 0);
  EXPECT_EQ(p->m_iPoolStatus, Packet::PPS_AVAILABLE);
  // The result of the last transport is still readable after the slot went back, and the chained
  // handler got the same error. The handler itself is cleared, so the next user of the slot does
  // not notify it.
  EXPECT_EQ(p->m_iLastTransportResult, -787);
  ASSERT_EQ(chained.Count(), 1);
  EXPECT_EQ(chained.Done()[0].iError, -787);
  EXPECT_EQ(p->m_pChainedTransportHandler, nullptr);  // MinimalReset on return
  // A completion nobody waits for changes nothing.
  Packet* again = pool.GetAvailable();
  ASSERT_EQ(again, p);
  again->m_iPoolStatus = Packet::PPS_SEND_ONCE;
  // No transport is outstanding now, so the completion is refused and the slot is not given back a
  // second time, even though it is marked to be sent once.
  EXPECT_FALSE(again->HandleTransportDone(again, 10, 0));
  EXPECT_EQ(pool.GetNumUsedPackets(), 1);
  pool.ReturnPacket(again);
}

TEST(BinaryPacketTransport, SendReserveBecomesReservedAndStaysOut) {
  CBinaryPacketsPool pool(2);
  Packet* p = pool.GetAvailable();
  p->m_iPoolStatus = Packet::PPS_SEND_RESERVE;
  p->m_iOutstandingTransports = 1;
  EXPECT_TRUE(p->HandleTransportDone(nullptr, 0, 0));
  // With this status the end of the transport only changes the mark. The packet stays with its
  // owner, who can send it again and has to return it himself.
  EXPECT_EQ(p->m_iPoolStatus, Packet::PPS_RESERVED);
  EXPECT_EQ(pool.GetNumUsedPackets(), 1);
  // Locked packets are neither kept nor given back.
  Packet* q = pool.GetAvailable();
  q->m_iPoolStatus = Packet::PPS_LOCKED;
  q->m_iOutstandingTransports = 1;
  EXPECT_TRUE(q->HandleTransportDone(nullptr, 0, 0));
  EXPECT_EQ(q->m_iPoolStatus, Packet::PPS_LOCKED);
  EXPECT_EQ(pool.GetNumUsedPackets(), 2);
  pool.ReturnPacket(p);
  pool.ReturnPacket(q);
  // A free-standing packet sent once has no pool to go back to.
  Packet alone;
  alone.m_iPoolStatus = Packet::PPS_SEND_ONCE;
  alone.m_iOutstandingTransports = 1;
  EXPECT_TRUE(alone.HandleTransportDone(nullptr, 0, 0));
  // Giving back a packet that belongs to no pool must be harmless, as the packet is a local
  // variable here.
  alone.ReturnPacket();
}

TEST(BinaryPacketTransport, AResizeWaitingForASendOncePacketRunsAfterItsMutexIsFree) {
  CBinaryPacketsPool pool(1);
  Packet* p = pool.GetAvailable();
  pool.SetNumPackets(4);
  // The only slot is in use, so the resize waits. Replacing the memory at once would pull it away
  // from the packet that is out.
  EXPECT_EQ(pool.GetNumPackets(), 1);
  p->m_iPoolStatus = Packet::PPS_SEND_ONCE;
  p->m_iOutstandingTransports = 1;
  // Do not use p after this call: the last completion returns the slot, which lets the waiting
  // resize replace the old slots while the call is still running.
  EXPECT_TRUE(p->HandleTransportDone(nullptr, 0, 0));  // the old slot is freed here
  EXPECT_EQ(pool.GetNumPackets(), 4);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 4);
}

TEST(BinaryPacketTypes, StreamLabelsAndChannelTypeMapping) {
  const std::map<int, std::string> mLabels = {{44, "Data"},         {45, "Ack"},          {46, "Reset"},
                                              {47, "Client Start"}, {48, "Server Start"}, {49, "End"},
                                              {53, "Multi-Ack"},    {54, "Features"},     {62, "Alive"}};
  // Goes beyond the last known type, so that unknown numbers are checked too: they get no label
  // and are not accepted.
  for (int iType = 0; iType < 70; ++iType) {
    const char* szLabel = Packet::GetStreamPacketLabel(static_cast<uint32_t>(iType));
    auto it = mLabels.find(iType);
    if (it == mLabels.end())
      EXPECT_EQ(szLabel, nullptr) << iType;
    else
      EXPECT_STREQ(szLabel, it->second.c_str());
    // Ties the list at the top of these tests to the real check, so that the loops using Accepted
    // cannot quietly skip a type the reader takes.
    EXPECT_EQ(Packet::IsAcceptedType(static_cast<uint32_t>(iType)), Accepted(iType)) << iType;
  }
  const std::pair<ESourceChannelType, int> aMedia[] = {
      {SCT_VIDEO, 1},        {SCT_AUDIO, 2},          {SCT_VIDEO_OUT, 50},
      {SCT_AUDIO_OUT, 21},   {SCT_ECG_STREAM, 39},    {SCT_DIAGNOSTIC_STREAM, 42},
      {SCT_TEMPERATURE, 52}, {SCT_SERIAL_PORT, 63},   {SCT_SERIAL_PORT_OUT, 64}};
  for (const auto& m : aMedia) {
    // Checked in both directions, because the writer picks the packet type from the channel type
    // and the reader has to get the same channel type back.
    EXPECT_EQ(static_cast<int>(Packet::MediaTypeFromChannelType(m.first)), m.second);
    EXPECT_EQ(Packet::ChannelTypeFromMediaType(static_cast<uint32_t>(m.second)), m.first);
  }
  for (auto e : {SCT_UNDEFINED, SCT_PLAYBACK_VIDEO, SCT_PLAYBACK_AUDIO, SCT_MIXED, SCT_END_OF_STREAM, SCT_GENERAL})
    EXPECT_EQ(Packet::MediaTypeFromChannelType(e), Packet::BPT_NONE);
}

// The SDP records and the request answers (see SDPRecords.h).
#include "control/bluetooth/SDPRecords.h"

#include <cstdio>
#include <cstring>

#include "control/bluetooth/BTLog.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"

namespace BT {

namespace {

// FindServices accepts these 16-bit UUIDs in a search pattern besides a record's own class.
constexpr uint16_t kBrowseRoot = 0x1002;
constexpr uint16_t kL2CAP = 0x0100;
constexpr uint16_t kRFComm = 0x0003;
// 00000000-0000-1000-8000-00805F9B34FB
constexpr unsigned char kBaseUUID[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// The attribute IDs a record may have, ascending: a range walks these.
constexpr uint16_t kAttributeIDs[] = {0x0000, 0x0001, 0x0002, 0x0004, 0x0005, 0x0009, 0x0100,
                                      0x0200, 0x0201, 0x0202, 0x0203, 0x0204, 0x0205};

// Each reply ID is its request's ID plus one; Answer serves the three requests and returns false
// for other IDs.
enum : unsigned char {
  PDUError = 0x01,
  PDUSearch = 0x02,
  PDUSearchReply = 0x03,
  PDUAttribute = 0x04,
  PDUAttributeReply = 0x05,
  PDUSearchAttribute = 0x06,
  PDUSearchAttributeReply = 0x07,
};

// The casts keep one byte each, high byte first: 0x1002 is appended as 10 02. Bits above the low
// sixteen are dropped.
void PutBE16(std::vector<unsigned char>& v, unsigned int u) {
  v.push_back(static_cast<unsigned char>(u >> 8));
  v.push_back(static_cast<unsigned char>(u));
}
void PutBE32(std::vector<unsigned char>& v, uint32_t u) {
  PutBE16(v, u >> 16);
  PutBE16(v, u & 0xFFFF);
}

// A request's parameters, never past the bytes received.
struct SReader {
  // p and nLeft must move together: whoever advances p by n takes n off nLeft, after checking that
  // n bytes are there.
  const unsigned char* p;
  size_t nLeft;
};

// A sequence header: its length and header size, false on a syntax fault.
bool ReadSequenceHeader(const SReader& r, size_t& nLength, size_t& nHeader) {
  if (r.nLeft < 2) return false;
  // 0x35 is followed by a one-byte length, 0x36 by a two-byte one: 35 06 gives length 6 and header
  // 2, 36 01 00 gives length 256 and header 3.
  if (r.p[0] == 0x35) {
    nLength = r.p[1];
    nHeader = 2;
    return true;
  }
  if (r.p[0] == 0x36 && r.nLeft >= 3) {
    nLength = mu::TwoBytesToIntBE(r.p + 1);
    nHeader = 3;
    return true;
  }
  // A 0x36 cut off before its second length byte also ends here, but without the log line, as its
  // type is valid.
  if (r.p[0] != 0x36) Log("Invalid sequence type: %d", r.p[0]);
  return false;
}

// Reads a sequence at r into its contents and moves r past it.
ESDPError TakeSequence(SReader& r, SReader& contents) {
  size_t nLength = 0;
  size_t nHeader = 0;
  if (!ReadSequenceHeader(r, nLength, nHeader)) return ESDPError::InvalidSyntax;
  // The subtraction cannot wrap, because ReadSequenceHeader succeeds only when the whole header is
  // within nLeft.
  if (nLength > r.nLeft - nHeader) {
    Log("Invalid sequence size (%d) bigger than remaining length (%d)", static_cast<int>(nLength), static_cast<int>(r.nLeft - nHeader));
    return ESDPError::InvalidPDUSize;
  }
  contents = SReader{r.p + nHeader, nLength};
  r.p += nHeader + nLength;
  r.nLeft -= nHeader + nLength;
  return ESDPError::None;
}

// The reader is a copy, so the caller's position stays put. An empty sequence succeeds with no
// UUIDs, which FindServices then answers with no records; a single byte left at the end is
// ignored.
bool ParseUUIDs(SReader r, std::vector<SBTUUID>& v) {
  while (r.nLeft >= 2) {
    SBTUUID uuid;
    uuid.bType = r.p[0];
    size_t nSize = 0;
    switch (r.p[0]) {
      case 0x19: nSize = 2; break;
      case 0x1A: nSize = 4; break;
      case 0x1C: nSize = 16; break;
      default: Log("Invalid SDP type %d when parsing UUIDs", r.p[0]); return false;
    }
    // One byte of nLeft is the type just read, so only nLeft - 1 can belong to the value: 19 10
    // alone has one byte where two are needed and is refused.
    if (r.nLeft - 1 < nSize) {
      Log("No remaining size for UUID%d (%d)", static_cast<int>(nSize * 8), static_cast<int>(r.nLeft - 1));
      return false;
    }
    if (nSize == 2) uuid.dwValue = mu::TwoBytesToIntBE(r.p + 1);
    if (nSize == 4) uuid.dwValue = mu::FourBytesToIntBE(r.p + 1);
    if (nSize == 16) std::memcpy(uuid.abValue, r.p + 1, 16);
    v.push_back(uuid);
    r.p += 1 + nSize;
    r.nLeft -= 1 + nSize;
  }
  return true;
}

// An entry is either 09 and one ID, or 0A and a low and a high ID: 0A 00 00 FF FF asks for every
// attribute. A range with low above high is accepted here and selects nothing in WriteAttributes.
bool ParseAttributeEntries(SReader r, std::vector<SAttributeRequestEntry>& v) {
  while (r.nLeft >= 2) {
    SAttributeRequestEntry entry;
    if (r.p[0] == 0x09) {
      if (r.nLeft < 3) {
        Log("No remaining size for attribute (%d)", static_cast<int>(r.nLeft - 1));
        return false;
      }
      entry.wLow = entry.wHigh = static_cast<uint16_t>(mu::TwoBytesToIntBE(r.p + 1));
      r.p += 3;
      r.nLeft -= 3;
    } else if (r.p[0] == 0x0A) {
      if (r.nLeft < 5) {
        Log("No remaining size for attribute range (%d)", static_cast<int>(r.nLeft - 1));
        return false;
      }
      entry.eKind = SAttributeRequestEntry::Range;
      entry.wLow = static_cast<uint16_t>(mu::TwoBytesToIntBE(r.p + 1));
      entry.wHigh = static_cast<uint16_t>(mu::TwoBytesToIntBE(r.p + 3));
      r.p += 5;
      r.nLeft -= 5;
    } else {
      Log("Invalid SDP type %d when parsing attribute request entries", r.p[0]);
      return false;
    }
    v.push_back(entry);
  }
  return true;
}

// The encoded value of one attribute; empty when the record has none.
std::vector<unsigned char> AttributeValue(const SBTService& s, uint16_t wID) {
  // Each value is built as finished SDP data elements, a type byte first and integers big-endian.
  // Leaving v empty is how a case says that the record lacks the attribute, and WriteOne then
  // skips it.
  std::vector<unsigned char> v;
  const SBTDeviceInformation& info = s.info;
  switch (wID) {
    case 0x0000:
      v.push_back(0x0A);
      PutBE32(v, s.dwHandle);
      break;
    case 0x0001: {
      // The second byte is a placeholder for the sequence length, set once the UUID's size is
      // known.
      v = {0x35, 0x00, s.uuidClass.bType};
      if (s.uuidClass.bType == 0x19) PutBE16(v, s.uuidClass.dwValue);
      else if (s.uuidClass.bType == 0x1A) PutBE32(v, s.uuidClass.dwValue);
      else if (s.uuidClass.bType == 0x1C) v.insert(v.end(), s.uuidClass.abValue, s.uuidClass.abValue + 16);
      else {
        Log("Cannot write UUID with type 0x%02X", s.uuidClass.bType);
        // Drops the unusable type byte again, which leaves an empty sequence, 35 00.
        v.pop_back();
      }
      // The two header bytes do not count: a 16-bit UUID makes v five bytes long and the length 3,
      // a 128-bit one nineteen bytes and the length 17.
      v[1] = static_cast<unsigned char>(v.size() - 2);
      break;
    }
    case 0x0002: v = {0x0A, 0, 0, 0, 0}; break;
    case 0x0004:
      // The device identification record names no protocol: it is no
      // service a peer opens.
      if (s.bDeviceInformation) break;
      // The outer length covers the inner sequence with its header, 2 + 6 = 8. Inside are the
      // L2CAP UUID 0x0100 and the SDP PSM 0x0001. These lengths are written by hand and must
      // change with the contents.
      if (s.eKind == EBTServiceKind::SDP) v = {0x35, 0x08, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x01};
      // Two protocols, L2CAP with PSM 0x0003 in 8 bytes and RFCOMM with its channel in 7, add up
      // to the outer length 0x0F. The channel is a one-byte integer, so only its low byte is sent.
      if (s.eKind == EBTServiceKind::RFComm)
        v = {0x35, 0x0F, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x03, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08,
             static_cast<unsigned char>(s.iChannel)};
      // L2CAP with the ATT PSM 0x001F takes 8 bytes, and ATT with the handle range 0x0001 to
      // 0x000A takes 11, together 0x13. The range has to agree with the handles the GATT server
      // really uses.
      if (s.eKind == EBTServiceKind::GATT)
        v = {0x35, 0x13, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x1F, 0x35, 0x09,
             0x19, 0x00, 0x07, 0x09, 0x00, 0x01, 0x09, 0x00, 0x0A};
      break;
    case 0x0005: v = {0x35, 0x03, 0x19, 0x10, 0x02}; break;
    case 0x0009:
      if (s.bDeviceInformation) v = {0x35, 0x08, 0x35, 0x06, 0x19, 0x12, 0x00, 0x09, 0x01, 0x03};
      break;
    case 0x0100: {
      // The 0x25 string header has a single length byte, so a name of 300 bytes is cut to its
      // first 255.
      const size_t nName = s.sName.size() > 255 ? 255 : s.sName.size();
      v = {0x25, static_cast<unsigned char>(nName)};
      v.insert(v.end(), s.sName.begin(), s.sName.begin() + static_cast<std::ptrdiff_t>(nName));
      break;
    }
    case 0x0200:
      if (s.bDeviceInformation) v = {0x09, 0x01, 0x03};
      break;
    case 0x0204:
      if (s.bDeviceInformation) v = {0x28, 0x01};
      break;
    case 0x0201:
    case 0x0202:
    case 0x0203:
    case 0x0205:
      if (s.bDeviceInformation) {
        v.push_back(0x09);
        PutBE16(v, wID == 0x0201 ? info.wVendorID : wID == 0x0202 ? info.wProductID : wID == 0x0203 ? info.wVersion : info.wVendorIDSource);
      }
      break;
    default: break;
  }
  return v;
}

// Writes one attribute; false when writing must stop (no room).
bool WriteOne(uint16_t wID, int iRoom, int& iWritten, const SBTService& s, std::vector<unsigned char>& out) {
  const std::vector<unsigned char> v = AttributeValue(s, wID);
  // An absent attribute is no failure: true lets the caller go on to the next ID.
  if (v.empty()) return true;
  const int iLeft = iRoom - iWritten;
  // Each attribute costs three bytes for 09 and its ID before the value. With room 20 and 12
  // written, 8 are left, so a value of 5 bytes just fits and one of 6 does not.
  if (iLeft <= 3) {
    Log("Not enough space for further attributes (%d)", iLeft);
    return false;
  }
  if (static_cast<int>(v.size()) > iLeft - 3) {
    Log("Not enough space for attribute 0x%04X value (%d)", wID, iLeft - 3);
    return false;
  }
  out.push_back(0x09);
  PutBE16(out, wID);
  out.insert(out.end(), v.begin(), v.end());
  iWritten += 3 + static_cast<int>(v.size());
  return true;
}

// Builds one answer PDU in the caller's vector. Start writes the five header bytes, the parameters
// are appended, and Finish or FinishLists sets the length; Error does all of it in one call. The
// vector is held by reference, so Answer may append to it directly between these calls.
class CAnswer {
 public:
  CAnswer(const unsigned char* pPDU, std::vector<unsigned char>& out) : m_out(out) {
    // The transaction ID is echoed so that the peer can pair answer and request. It is read
    // unchecked: the caller must have at least three bytes.
    m_abTransaction[0] = pPDU[1];
    m_abTransaction[1] = pPDU[2];
  }
  // Returns true because an error PDU is also an answer to be sent.
  bool Error(ESDPError eCode) {
    Start(PDUError);
    PutBE16(m_out, static_cast<uint16_t>(eCode));
    return Finish();
  }
  void Start(unsigned char bPDU) {
    m_out.clear();
    m_out = {bPDU, m_abTransaction[0], m_abTransaction[1], 0, 0};
  }
  // An attribute answer: its byte count and list header, filled in by
  // FinishLists with the bytes of the lists.
  void StartLists(unsigned char bPDU) {
    Start(bPDU);
    m_out.insert(m_out.end(), {0x00, 0x00, 0x36, 0x00, 0x00});
  }
  bool FinishLists(int iBytes) {
    // After the five header bytes, offset 5 holds the attribute byte count and offset 8 the list
    // length. The count includes the list's own three-byte header: 20 bytes of attributes give 23
    // and 20.
    mu::IntToTwoBytesBE(static_cast<unsigned>(iBytes + 3), &m_out[5]);
    mu::IntToTwoBytesBE(static_cast<unsigned>(iBytes), &m_out[8]);
    // The closing zero is the continuation state, meaning that nothing follows. It counts as a
    // parameter but not as an attribute byte.
    m_out.push_back(0);
    return Finish();
  }
  // Sets the parameter length from what was appended.
  bool Finish() {
    const size_t nParams = m_out.size() - 5;
    m_out[3] = static_cast<unsigned char>(nParams >> 8);
    m_out[4] = static_cast<unsigned char>(nParams);
    return true;
  }
  std::vector<unsigned char>& Out() { return m_out; }

 private:
  std::vector<unsigned char>& m_out;
  unsigned char m_abTransaction[2];
};

// The continuation state after the last parameter: 0 or the error.
ESDPError CheckContinuation(const SReader& r) {
  if (r.nLeft < 1) {
    Log("No room for continuation state in attributes request");
    return ESDPError::InvalidPDUSize;
  }
  if (r.p[0] != 0) {
    Log("Continuation state not supported.");
    return ESDPError::InvalidContinuation;
  }
  return ESDPError::None;
}

// The pattern at the start of r: 0 or the error; r moves past it.
ESDPError TakePattern(SReader& r, std::vector<SBTUUID>& vPattern) {
  SReader contents{};
  const ESDPError eError = TakeSequence(r, contents);
  if (eError != ESDPError::None) return eError;
  if (!ParseUUIDs(contents, vPattern)) {
    Log("Failed to parse UUIDs in services search request");
    return ESDPError::InvalidSyntax;
  }
  return ESDPError::None;
}

// The attribute ID list and the continuation state after it.
ESDPError TakeAttributeList(SReader& r, std::vector<SAttributeRequestEntry>& vEntries) {
  SReader contents{};
  ESDPError eError = TakeSequence(r, contents);
  // The continuation state is looked at only after a well-formed list, so a fault in the list
  // decides the error code.
  if (eError == ESDPError::None && !ParseAttributeEntries(contents, vEntries)) eError = ESDPError::InvalidSyntax;
  return eError == ESDPError::None ? CheckContinuation(r) : eError;
}

// The maximum attribute byte count, the attribute ID list and the
// continuation state at r: 0 or the error.
ESDPError TakeAttributeRequest(SReader& r, int& iMaximum, std::vector<SAttributeRequestEntry>& vEntries) {
  // Read without a check: callers must have made sure of at least two bytes, as both branches of
  // Answer do by testing nLeft first.
  iMaximum = static_cast<int>(mu::TwoBytesToIntBE(r.p));
  r.p += 2;
  r.nLeft -= 2;
  const ESDPError eError = TakeAttributeList(r, vEntries);
  if (eError != ESDPError::None) return eError;
  // The value comes from two unsigned bytes, so only zero is refused here, and only after the list
  // itself has parsed.
  if (iMaximum <= 0) {
    Log("Could not allocate block for attribute values.");
    return ESDPError::InsufficientResources;
  }
  return ESDPError::None;
}

}  // namespace

// ---- UUIDs -------------------------------------------------------------------------------------

SBTUUID SBTUUID::Short(uint16_t wValue) {
  SBTUUID uuid;
  uuid.bType = 0x19;
  uuid.dwValue = wValue;
  return uuid;
}

SBTUUID SBTUUID::Long(const unsigned char abValue[16]) {
  SBTUUID uuid;
  uuid.bType = 0x1C;
  std::memcpy(uuid.abValue, abValue, 16);
  return uuid;
}

void SBTUUID::ToFull(unsigned char abFull[16]) const {
  if (bType == 0x1C) {
    std::memcpy(abFull, abValue, 16);
    return;
  }
  std::memcpy(abFull, kBaseUUID, 16);
  // A 16-bit value goes into bytes 2 and 3 and leaves the first two zero, so 0x1002 becomes
  // 00001002-0000-1000-8000-00805F9B34FB. A 32-bit value fills bytes 0 to 3.
  if (bType == 0x19) mu::IntToTwoBytesBE(dwValue, abFull + 2);
  else mu::IntToFourBytesBE(dwValue, abFull);
}

// Both sides are widened first, so a peer may send a UUID in any of its sizes: 0x0100 also matches
// its full 128-bit form.
bool SBTUUID::Matches(const SBTUUID& other) const {
  unsigned char abMine[16];
  unsigned char abOther[16];
  ToFull(abMine);
  other.ToFull(abOther);
  return std::memcmp(abMine, abOther, 16) == 0;
}

std::string SBTUUID::Text() const {
  char sz[40];
  if (bType == 0x19) std::snprintf(sz, sizeof(sz), "0x%04X", static_cast<unsigned>(dwValue));
  else if (bType == 0x1A) std::snprintf(sz, sizeof(sz), "0x%08X", static_cast<unsigned>(dwValue));
  else if (bType == 0x1C) {
    std::snprintf(sz, sizeof(sz), "0x");
    // Each step writes two digits and a terminator that the next step overwrites. The last one
    // ends at offset 34, within the 40 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(sz + 2 + 2 * i, 3, "%02X", abValue[i]);
  } else {
    std::snprintf(sz, sizeof(sz), "unknown type=%d", bType);
  }
  return sz;
}

// ---- Records -----------------------------------------------------------------------------------

namespace {
SBTService Record(EBTServiceKind eKind, uint32_t dwHandle, const char* szName, const SBTUUID& uuidClass) {
  SBTService s;
  s.eKind = eKind;
  s.dwHandle = dwHandle;
  // A null name becomes an empty one, since a std::string must not be built from null.
  s.sName = szName ? szName : "";
  s.uuidClass = uuidClass;
  return s;
}
}  // namespace

void CBTServicesVector::AddSDPService() {
  // The server's own record takes no handle from the counter.
  m_vServices.push_back(Record(EBTServiceKind::SDP, 0, "SDP", SBTUUID::Short(0x1000)));
}

uint32_t CBTServicesVector::AddRFCommService(const char* szName, const unsigned char abUUID[16], int iChannel) {
  // NextHandle counts up before it returns, so the first record to take a handle gets 0x10001, and
  // later ones follow in the order they are added.
  m_vServices.push_back(Record(EBTServiceKind::RFComm, NextHandle(), szName, SBTUUID::Long(abUUID)));
  m_vServices.back().iChannel = iChannel;
  return m_vServices.back().dwHandle;
}

uint32_t CBTServicesVector::AddDeviceInformationService(const SBTDeviceInformation& info) {
  // The kind is RFComm, but bDeviceInformation overrides it: AttributeValue and FindServices test
  // the flag before they treat a record as one with protocols.
  m_vServices.push_back(Record(EBTServiceKind::RFComm, NextHandle(), "DID", SBTUUID::Short(0x1200)));
  m_vServices.back().bDeviceInformation = true;
  m_vServices.back().info = info;
  return m_vServices.back().dwHandle;
}

uint32_t CBTServicesVector::AddGATTService() {
  m_vServices.push_back(Record(EBTServiceKind::GATT, NextHandle(), "GATT", SBTUUID::Short(0x1801)));
  return m_vServices.back().dwHandle;
}

const SBTService* CBTServicesVector::GetServiceByIndex(int iIndex) const {
  if (iIndex < 0 || iIndex >= GetCount()) return nullptr;
  // The pointer goes into the vector, so adding another record may invalidate it.
  return &m_vServices[static_cast<size_t>(iIndex)];
}

const SBTService* CBTServicesVector::GetServiceByHandle(uint32_t dwHandle) const {
  // A missing handle gives index -1, which GetServiceByIndex turns into null.
  return GetServiceByIndex(FindServiceByHandle(dwHandle));
}

int CBTServicesVector::FindServiceByHandle(uint32_t dwHandle) const {
  for (size_t i = 0; i < m_vServices.size(); ++i)
    if (m_vServices[i].dwHandle == dwHandle) return static_cast<int>(i);
  return -1;
}

std::vector<int> CBTServicesVector::FindServices(const std::vector<SBTUUID>& vPattern, int iMaximum) const {
  std::vector<int> vFound;
  if (vPattern.empty()) {
    Log("No UUIDs to compare for finding services!");
    return vFound;
  }
  for (size_t i = 0; i < m_vServices.size() && static_cast<int>(vFound.size()) < iMaximum; ++i) {
    const SBTService& s = m_vServices[i];
    // The device identification record is found by its class and the
    // browse root only: it names no protocol.
    const bool bL2CAP = !s.bDeviceInformation && (s.eKind == EBTServiceKind::SDP || s.eKind == EBTServiceKind::RFComm);
    const bool bRFComm = !s.bDeviceInformation && s.eKind == EBTServiceKind::RFComm;
    // Every UUID of the pattern must match. The first that does not is kept for the log and rules
    // the record out.
    const SBTUUID* pFailed = nullptr;
    for (const SBTUUID& uuid : vPattern) {
      const bool bMatch = uuid.Matches(SBTUUID::Short(kBrowseRoot)) || uuid.Matches(s.uuidClass) ||
                          (bL2CAP && uuid.Matches(SBTUUID::Short(kL2CAP))) || (bRFComm && uuid.Matches(SBTUUID::Short(kRFComm)));
      if (!bMatch) {
        pFailed = &uuid;
        break;
      }
    }
    if (pFailed) {
      Log("Failed to match UUID %s for service \"%s\"", pFailed->Text().c_str(), s.sName.c_str());
      continue;
    }
    vFound.push_back(static_cast<int>(i));
  }
  return vFound;
}

int WriteAttributes(const std::vector<SAttributeRequestEntry>& vEntries, int iRoom, const SBTService& service,
                    std::vector<unsigned char>& out) {
  int iWritten = 0;
  for (const SAttributeRequestEntry& entry : vEntries) {
    if (entry.eKind == SAttributeRequestEntry::Single) {
      // The first attribute that does not fit ends the whole list, even if a later one would be
      // small enough. What was written before it stays and is counted.
      if (!WriteOne(entry.wLow, iRoom, iWritten, service, out)) return iWritten;
      continue;
    }
    // A range walks the table of known IDs instead of up to 65536 numbers. An ID that two entries
    // cover is written twice.
    for (uint16_t wID : kAttributeIDs) {
      if (wID < entry.wLow || wID > entry.wHigh) continue;
      if (!WriteOne(wID, iRoom, iWritten, service, out)) return iWritten;
    }
  }
  return iWritten;
}

bool CBTServicesVector::Answer(const unsigned char* pPDU, size_t nLength, std::vector<unsigned char>& out, int iRoomLimit) const {
  FUNC_STATE_ENTRY("SDP::Ans");
  // Below three bytes there is no transaction ID to echo, so not even an error can be answered.
  if (nLength < 3) return false;
  CAnswer answer(pPDU, out);
  if (nLength < 5) return answer.Error(ESDPError::InvalidPDUSize);
  const size_t nAnnounced = mu::TwoBytesToIntBE(pPDU + 3);
  if (nAnnounced > nLength - 5) {
    Log("SDP PDU announces %d parameter bytes, %d came", static_cast<int>(nAnnounced), static_cast<int>(nLength - 5));
    // An unknown PDU ID gets no answer here either, just as at the end of the method.
    if (pPDU[0] != PDUSearch && pPDU[0] != PDUAttribute && pPDU[0] != PDUSearchAttribute) return false;
    return answer.Error(ESDPError::InvalidPDUSize);
  }
  // The reader covers only the announced parameters; bytes that came after them are ignored.
  SReader r{pPDU + 5, nAnnounced};
  if (pPDU[0] == PDUSearch) {
    Log("Got Service Search Request");
    std::vector<SBTUUID> vPattern;
    const ESDPError eError = TakePattern(r, vPattern);
    if (eError != ESDPError::None) return answer.Error(eError);
    // Two bytes of maximum record count and one of continuation state must follow the pattern.
    if (r.nLeft < 3) {
      Log("Expecting more data after sequence (rem=%d)", static_cast<int>(r.nLeft));
      return answer.Error(ESDPError::InvalidPDUSize);
    }
    const int iMaximum = static_cast<int>(mu::TwoBytesToIntBE(r.p));
    Log("Expected count: %d", iMaximum);
    if (r.p[2] != 0) {
      Log("Continuation state not supported.");
      return answer.Error(ESDPError::InvalidContinuation);
    }
    const std::vector<int> vFound = FindServices(vPattern, iMaximum);
    Log("SDP Service reply match: %d", static_cast<int>(vFound.size()));
    answer.Start(PDUSearchReply);
    // The total count and the count in this response are the same, as everything goes in one PDU.
    // Two records make 4 + 8 + 1 = 13 parameter bytes.
    PutBE16(out, static_cast<unsigned>(vFound.size()));
    PutBE16(out, static_cast<unsigned>(vFound.size()));
    for (int i : vFound) PutBE32(out, m_vServices[static_cast<size_t>(i)].dwHandle);
    out.push_back(0);
    return answer.Finish();
  }
  if (pPDU[0] == PDUAttribute) {
    Log("Got Service Attribute Request");
    if (r.nLeft < 4) {
      Log("No room for service record handle in attribute request.");
      return answer.Error(ESDPError::InvalidPDUSize);
    }
    const uint32_t dwHandle = mu::FourBytesToIntBE(r.p);
    const SBTService* pService = GetServiceByHandle(dwHandle);
    if (!pService) {
      Log("Failed to find service with handle 0x%08X", static_cast<unsigned>(dwHandle));
      return answer.Error(ESDPError::InvalidHandle);
    }
    // The handle is still counted in nLeft: four bytes for it, two for the maximum and at least
    // two for a list header. An unknown handle was refused before this test.
    if (r.nLeft < 8) {
      Log("No room for maximum byte count in attribute request.");
      return answer.Error(ESDPError::InvalidPDUSize);
    }
    r.p += 4;
    r.nLeft -= 4;
    int iMaximum = 0;
    std::vector<SAttributeRequestEntry> vEntries;
    const ESDPError eError = TakeAttributeRequest(r, iMaximum, vEntries);
    if (eError != ESDPError::None) return answer.Error(eError);
    answer.StartLists(PDUAttributeReply);
    // WriteAttributes runs first, as the argument, and appends behind the header from StartLists;
    // FinishLists then fills in its byte count.
    return answer.FinishLists(WriteAttributes(vEntries, iMaximum < iRoomLimit ? iMaximum : iRoomLimit, *pService, out));
  }
  if (pPDU[0] == PDUSearchAttribute) {
    Log("Got Service Search Attribute Request");
    std::vector<SBTUUID> vPattern;
    const ESDPError ePattern = TakePattern(r, vPattern);
    if (ePattern != ESDPError::None) return answer.Error(ePattern);
    if (r.nLeft < 4) {
      Log("No room for maximum byte count in attribute request.");
      return answer.Error(ESDPError::InvalidPDUSize);
    }
    int iMaximum = 0;
    std::vector<SAttributeRequestEntry> vEntries;
    const ESDPError eError = TakeAttributeRequest(r, iMaximum, vEntries);
    if (eError != ESDPError::None) return answer.Error(eError);
    const std::vector<int> vFound = FindServices(vPattern, 12);
    Log("SDP service indices match: %d", static_cast<int>(vFound.size()));
    const int iRoom = iMaximum < iRoomLimit ? iMaximum : iRoomLimit;
    answer.StartLists(PDUSearchAttributeReply);
    int iUsed = 0;
    for (int i : vFound) {
      const SBTService& s = m_vServices[static_cast<size_t>(i)];
      // Each record's list needs three bytes for its own header, so with no more than that left
      // there is no room for any attribute.
      if (iRoom - iUsed <= 3) {
        Log("No remaining reply length for service: %d", i);
        break;
      }
      // The place is kept as an index, because appending may move the vector's memory.
      const size_t nAt = out.size();
      out.push_back(0x36);
      PutBE16(out, 0);
      const int iWritten = WriteAttributes(vEntries, iRoom - iUsed - 3, s, out);
      if (iWritten == 0) {
        Log("No attributes written for service \"%s\".", s.sName.c_str());
        // Takes the list header back off, so a record with nothing to show leaves no empty list
        // and uses no room.
        out.resize(nAt);
        continue;
      }
      mu::IntToTwoBytesBE(static_cast<unsigned>(iWritten), &out[nAt + 1]);
      // The header counts against the room too: with 100 bytes of room and 40 written for the
      // first record, iUsed is 43 and the next record may write 54.
      iUsed += iWritten + 3;
    }
    // With no matching record iUsed is 0, and the answer is a valid empty list, 36 00 00, with a
    // byte count of 3.
    return answer.FinishLists(iUsed);
  }
  Log("Unknown SDP Request PDU ID (0x%02X) received", pPDU[0]);
  return false;
}

}  // namespace BT

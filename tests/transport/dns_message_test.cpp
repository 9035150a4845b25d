// Name queries on the wire: the names a DNS query accepts, the layout of the
// DNS and NetBIOS queries, and the reading of answers, good and broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transport/DnsMessage.h"
#include "support/test_tools.h"
#include "support/transport/dns_test_support.h"

namespace {

using namespace vrxtest;

// The tests run the encoders and parsers of the DNS and NetBIOS name code against byte strings put
// together from small helpers, so a change in layout shows up as a difference in bytes. Encoding
// tests compare a filled buffer with the expected string, and parsing tests pass in datagrams that
// are whole, cut short or contradictory and check the result code. Hand-written answers go through
// CheckAnswers as a table, while the larger generated set takes its expected results from
// dnspython. The asked name lies in one shared buffer, g_abAskedName, which the next question
// overwrites, so a test makes its question and uses it before another is made.
std::string Bytes(const unsigned char* p, int iLength) {
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(iLength));
}

// Gives the text alone, without a length byte. That lets a case put a wrong or oversized length in
// front of it, or use the run as plain record data, such as the 16 bytes of an AAAA record.
std::string Label(size_t uLength, char c = 'a') { return std::string(uLength, c); }

TEST(DnsName, LabelsAndLengthsFollowTheDnsLimits) {
  struct SCase {
    std::string sName;
    // Counts one length byte per label, the text and the final zero byte. For camera.test.lan that
    // is 1+6 + 1+4 + 1+3 + 1 = 17, and a trailing dot adds nothing.
    int iExpected;  // encoded length, -1 refused
  };
  const std::string s63 = Label(63);
  // The long names sit on both sides of the limit. Three labels of 63 take 3 * 64 = 192 bytes, a
  // fourth of 61 takes 62 and the final zero 1, which makes 255; one more letter makes 256 and
  // must be refused.
  const SCase aCases[] = {
      {"camera.test.lan", 17},
      {"camera.test.lan.", 17},  // fully qualified
      {"a", 3},
      {s63 + ".lan", 1 + 63 + 1 + 3 + 1},
      {Label(64) + ".lan", -1},  // label over 63 bytes
      {s63 + "." + s63 + "." + s63 + "." + Label(61), 255},
      {s63 + "." + s63 + "." + s63 + "." + Label(62), -1},  // 256 bytes encoded
      {"", -1},
      {".", -1},
      {".lan", -1},
      {"a..lan", -1},
      {"lan..", -1},
  };
  for (const SCase& c : aCases) {
    // Larger than the 256 bytes of the longest refused name, so a refusal in this loop comes from
    // the limits on names and not from lack of room.
    unsigned char ab[300];
    int iLength = mu::EncodeDnsName(c.sName.c_str(), ab, sizeof ab);
    EXPECT_EQ(iLength, c.iExpected) << c.sName;
    // Also keeps the -1 of a refused name away from Bytes, which would turn it into a huge size_t.
    if (iLength > 0) {
      // The trailing dot is taken off before the expected bytes are built, because both spellings
      // must encode to the same bytes.
      std::string sExpected = DnsName(c.sName.back() == '.' ? c.sName.substr(0, c.sName.size() - 1)
                                                            : c.sName);
      EXPECT_EQ(Bytes(ab, iLength), sExpected) << c.sName;
    }
  }
  // One byte less than the 17 that the name needs, so the final zero is what does not fit.
  unsigned char abSmall[16];
  EXPECT_EQ(mu::EncodeDnsName("camera.test.lan", abSmall, sizeof abSmall), -1);
  EXPECT_EQ(mu::EncodeDnsName(nullptr, abSmall, sizeof abSmall), -1);
}

TEST(DnsQuery, IsAStandardRecursiveQueryOfOneARecord) {
  unsigned char ab[mu::DnsQueryBufferSize];
  int iLength = mu::BuildDnsQuery(0xBEEF, "camera.test.lan", ab, sizeof ab);
  // 12 bytes of header, 17 of name, 2 of type and 2 of class make 33. This is an ASSERT because
  // the next check reads iLength bytes from the buffer.
  ASSERT_EQ(iLength, 16 + 17);
  // 0x0100 sets the recursion desired bit and leaves the rest of the flags clear; the counts are
  // one question and no answers.
  EXPECT_EQ(Bytes(ab, iLength), DnsHeader(0xBEEF, 0x0100, 1, 0) + DnsQuestion("camera.test.lan"));
  // A name that breaks the limits builds nothing.
  EXPECT_EQ(mu::BuildDnsQuery(1, (Label(64) + ".lan").c_str(), ab, sizeof ab), -1);
  // An empty label in the middle would encode as a zero byte and end the name early, so the query
  // must not be built.
  EXPECT_EQ(mu::BuildDnsQuery(1, "a..b", ab, sizeof ab), -1);
}

TEST(NetBiosQuery, IsA272ByteBroadcastWithTheFirstLevelEncodedName) {
  unsigned char ab[mu::DnsQueryBufferSize];
  // The comparison below reads all 272 bytes, so the test has to stop here if fewer were written.
  ASSERT_EQ(mu::BuildNetBiosNameQuery(0x1234, "*", ab, sizeof ab), 272);
  // The wildcard name as every NetBIOS stack writes it.
  const std::string sWildcard = "CK" + std::string(30, 'A');
  // First-level encoding splits each byte into two half bytes and adds each to 'A'. '*' is 0x2A,
  // so 2 gives 'C' and 10 gives 'K', and the 15 zero bytes after it give 30 times 'A'. The length
  // byte 0x20 counts these 32 letters. Flags 0x0110 are recursion desired and broadcast.
  std::string sExpected = DnsHeader(0x1234, 0x0110, 1, 0) + "\x20" + sWildcard +
                          std::string(1, '\0') + Be16(0x20) + Be16(1);
  // The fields so far take 12 + 34 + 4 = 50 bytes, so 222 zero bytes must follow. Comparing them
  // as well catches a buffer whose tail was left unfilled.
  sExpected += std::string(272 - sExpected.size(), '\0');
  EXPECT_EQ(Bytes(ab, 272), sExpected);

  struct SCase {
    const char* szName;
    // 15 bytes of name in capitals and a zero as the 16th. Short names are padded with spaces and
    // long ones cut, so workstation-name-long keeps WORKSTATION-NAM; the wildcard is padded with
    // zeros instead.
    std::string sNetBiosName;  // 16 bytes
  };
  const SCase aCases[] = {
      {"cam1", "CAM1" + std::string(11, ' ') + std::string(1, '\0')},
      {"workstation-name-long", "WORKSTATION-NAM" + std::string(1, '\0')},
      {"*", "*" + std::string(15, '\0')},
  };
  for (const SCase& c : aCases) {
    unsigned char abName[mu::NetBiosNameLength];
    mu::MakeNetBiosName(c.szName, abName);
    EXPECT_EQ(Bytes(abName, mu::NetBiosNameLength), c.sNetBiosName) << c.szName;
    // The buffer still holds the previous query, so a failed build must stop the test before old
    // bytes are compared.
    ASSERT_EQ(mu::BuildNetBiosNameQuery(7, c.szName, ab, sizeof ab), 272);
    // The encoded name starts after the 12-byte header and takes 34 bytes: the length byte, 32
    // letters and the closing zero.
    EXPECT_EQ(Bytes(ab + 12, 34), NetBiosWireName(c.szName).substr(0, 34)) << c.szName;
  }
  EXPECT_EQ(mu::BuildNetBiosNameQuery(7, "", ab, sizeof ab), -1);
  // The size is fixed whatever the name, so a buffer one byte short is refused even for a name of
  // four letters.
  EXPECT_EQ(mu::BuildNetBiosNameQuery(7, "cam1", ab, 271), -1);
}

// A datagram that starts with "a" (offset 0) and "camera.test.lan" (offset
// 3), followed by what the case adds.
const std::string kNamesPrefix = DnsName("a") + DnsName("camera.test.lan");

TEST(DnsNameParsing, FollowsPointersBackwardsAndRefusesEverythingElse) {
  struct SCase {
    const char* szWhat;
    std::string sData;
    // Offset in sData where reading starts. Pointers inside the data count from the start of
    // sData, not from here.
    int iStart;
    bool bParsed;
    std::string sName;  // wire form when parsed
    // Where the caller goes on reading. A pointer ends the name where it stands, so "www" and a
    // pointer end 4 + 2 = 6 bytes after the start, however far back the rest of the name lies.
    int iEnd;
  };
  // The prefix takes 3 + 17 = 20 bytes, so what a case adds starts at offset 20.
  const int iAfter = static_cast<int>(kNamesPrefix.size());
  // A chain of pointers, each to the one before, the first to "a".
  std::string sChain = kNamesPrefix;
  int iLast = 0;
  // Builds 11 pointers at offsets 20, 22, and so on up to 40, the first to offset 0 and the others
  // to the one before. Starting at iAfter + 18 = 38 follows ten of them and must work; starting at
  // 40 follows eleven and must fail.
  for (int i = 0; i < 11; ++i) {
    int iHere = static_cast<int>(sChain.size());
    sChain += DnsPointer(static_cast<unsigned int>(iLast));
    iLast = iHere;
  }
  // A backward pointer alone does not prove that a name ends: in the loop through a label, the
  // pointer at 22 goes back to the label at 20 and meets itself again. The 255-byte limit covers
  // the assembled name, so 3 * 64 + 61 = 253 bytes in place plus the 17 behind a pointer is
  // refused. Length bytes 0x40 and 0x80 are neither a label of up to 63 nor a pointer, which has
  // both top bits set.
  const SCase aCases[] = {
      {"plain", kNamesPrefix, 3, true, DnsName("camera.test.lan"), iAfter},
      {"label then pointer", kNamesPrefix + "\x03www" + DnsPointer(3), iAfter, true,
       DnsName("www.camera.test.lan"), iAfter + 6},
      {"ten pointers", sChain, iAfter + 18, true, DnsName("a"), iAfter + 20},
      {"eleven pointers", sChain, iAfter + 20, false, "", 0},
      {"pointer to itself", kNamesPrefix + DnsPointer(static_cast<unsigned int>(iAfter)), iAfter,
       false, "", 0},
      {"pointer forwards", kNamesPrefix + DnsPointer(static_cast<unsigned int>(iAfter + 2)) + "\0",
       iAfter, false, "", 0},
      {"pointer loop through a label",
       kNamesPrefix + "\x01x" + DnsPointer(static_cast<unsigned int>(iAfter)), iAfter, false, "", 0},
      {"pointer past the end", kNamesPrefix + DnsPointer(0x3FFF), iAfter, false, "", 0},
      {"half a pointer", kNamesPrefix + "\xC0", iAfter, false, "", 0},
      {"label of 64", kNamesPrefix + "\x40" + Label(64) + std::string(1, '\0'), iAfter, false, "",
       0},
      {"label byte 0x80", kNamesPrefix + "\x80" + Label(10) + std::string(1, '\0'), iAfter, false,
       "", 0},
      {"label past the end", kNamesPrefix + "\x09short", iAfter, false, "", 0},
      {"no final zero", kNamesPrefix + "\x03www", iAfter, false, "", 0},
      {"name over 255 bytes",
       kNamesPrefix + "\x3f" + Label(63) + "\x3f" + Label(63) + "\x3f" + Label(63) + "\x3f" +
           Label(63) + std::string(1, '\0'),
       iAfter, false, "", 0},
      {"name over 255 bytes through a pointer",
       kNamesPrefix + "\x3f" + Label(63) + "\x3f" + Label(63) + "\x3f" + Label(63) + "\x3f" +
           Label(60) + DnsPointer(3),
       iAfter, false, "", 0},
      {"start at the end", kNamesPrefix, iAfter, false, "", 0},
  };
  for (const SCase& c : aCases) {
    // A copy, because the parser moves the position it is given and the table is const.
    int iPosition = c.iStart;
    unsigned char abWire[mu::DnsMaxNameWireLength];
    int iWire = 0;
    bool bParsed = mu::ParseDnsName(reinterpret_cast<const unsigned char*>(c.sData.data()),
                                    static_cast<int>(c.sData.size()), iPosition, abWire, &iWire);
    EXPECT_EQ(bParsed, c.bParsed) << c.szWhat;
    // For a refused name the output buffer and the position are not compared, so these tests
    // promise nothing about their contents after a failure.
    if (bParsed && c.bParsed) {
      EXPECT_EQ(Bytes(abWire, iWire), c.sName) << c.szWhat;
      EXPECT_EQ(iPosition, c.iEnd) << c.szWhat;
    }
  }
}

// Static storage, so the bytes outlive the functions below that fill it and hand out its address.
// Both write here, and a second question replaces the name of the first.
unsigned char g_abAskedName[mu::DnsMaxNameWireLength];

// The question carries the name in encoded form, with false marking it as DNS. The encoder's
// length goes in unchecked, so a name it refuses would give a question of length -1; pass a valid
// name.
mu::SNameQuestion DnsQuestionOf(const char* szName) {
  int iLength = mu::EncodeDnsName(szName, g_abAskedName, sizeof g_abAskedName);
  return mu::SNameQuestion{false, g_abAskedName, iLength};
}

// Unlike a DNS question, this one carries the plain 16-byte name, not the 32 letters sent on the
// wire, so its length is the same for every name.
mu::SNameQuestion NetBiosQuestionOf(const char* szName) {
  mu::MakeNetBiosName(szName, g_abAskedName);
  return mu::SNameQuestion{true, g_abAskedName, mu::NetBiosNameLength};
}

struct SAnswerCase {
  const char* szWhat;
  std::string sData;
  int iResult;
  // Left null in the cases that expect no address.
  const char* szAddress;  // when an address is found
};

// Runs a table of datagrams against one question. The checks are EXPECTs that print szWhat, so a
// failing case is named and the ones after it still run.
void CheckAnswers(const mu::SNameQuestion& rQuestion, const std::vector<SAnswerCase>& vCases) {
  for (const SAnswerCase& c : vCases) {
    in_addr address;
    // A marker that reads the same in either byte order. A result other than NAR_Address must
    // leave it in place, which shows that the parser does not write an address it then rejects.
    address.s_addr = 0x01010101;
    int iResult = mu::ParseNameAnswer(reinterpret_cast<const unsigned char*>(c.sData.data()),
                                      static_cast<int>(c.sData.size()), rQuestion, &address);
    EXPECT_EQ(iResult, c.iResult) << c.szWhat;
    if (iResult == mu::NAR_Address && c.szAddress) {
      EXPECT_EQ(Dotted(address), c.szAddress) << c.szWhat;
    } else if (iResult != mu::NAR_Address) {
      EXPECT_EQ(address.s_addr, 0x01010101u) << c.szWhat;
    }
  }
}

TEST(DnsAnswer, OnlyAGoodAnswerToTheQuestionGivesAnAddress) {
  const std::string sName = "camera.test.lan";
  const std::string sQuestion = DnsQuestion(sName);
  // Offset 12 is the first byte after the header, where the question's name starts, so this
  // pointer gives the record the asked name in two bytes.
  const std::string sARecord = DnsRecord(DnsPointer(12), 1, 1, AddressBytes("10.1.2.3"));
  const std::string sGood = DnsAnswer(7, sName, "10.1.2.3");
  // The question ends at 12 + 21; a CNAME record's data starts 12 bytes on.
  const std::string sCname = DnsRecord(DnsPointer(12), 5, 1, DnsName("cam2.test.lan"));
  // The 12 bytes are pointer 2, type 2, class 2, time to live 4 and data length 2, so the pointer
  // goes to 33 + 12 = 45, the name cam2.test.lan. It fits only when sCname is the first record
  // after a single question.
  const std::string sAfterCname =
      DnsRecord(DnsPointer(12 + 21 + 12), 1, 1, AddressBytes("10.1.2.4"));
  // Type 28 is AAAA. The parser has to step over its 16 bytes to reach a record behind it.
  const std::string sAaaa = DnsRecord(DnsPointer(12), 28, 1, Label(16, '\x20'));
  // The first record starts at offset 33, so its name points at its own first byte.
  const std::string sLoopRecord =
      DnsRecord(DnsPointer(12 + 21), 1, 1, AddressBytes("10.66.66.66"));
  const std::vector<SAnswerCase> vCases = {
      {"good", sGood, mu::NAR_Address, "10.1.2.3"},
      {"question in other case", DnsAnswer(7, "CAMERA.Test.LAN", "10.1.2.3"), mu::NAR_Address,
       "10.1.2.3"},
      {"CNAME before the A record", DnsHeader(7, 0x8180, 1, 2) + sQuestion + sCname + sAfterCname,
       mu::NAR_Address, "10.1.2.4"},
      {"first A record of three", DnsHeader(7, 0x8180, 1, 3) + sQuestion + sARecord + sARecord +
                                      sARecord,
       mu::NAR_Address, "10.1.2.3"},
      {"record of class CH skipped",
       DnsHeader(7, 0x8180, 1, 2) + sQuestion +
           DnsRecord(DnsPointer(12), 1, 3, AddressBytes("10.66.66.66")) + sARecord,
       mu::NAR_Address, "10.1.2.3"},
      {"empty", "", mu::NAR_Empty, nullptr},
      {"25 bytes", sGood.substr(0, 25), mu::NAR_TooShort, nullptr},
      {"QR bit clear", DnsHeader(7, 0x0180, 1, 1) + sQuestion + sARecord, mu::NAR_NotAnAnswer,
       nullptr},
      {"RCODE 3 (no such name)", DnsHeader(7, 0x8183, 1, 1) + sQuestion + sARecord,
       mu::NAR_NotAnAnswer, nullptr},
      {"RCODE 2 (server failure)", DnsHeader(7, 0x8182, 1, 1) + sQuestion + sARecord,
       mu::NAR_NotAnAnswer, nullptr},
      {"two questions", DnsHeader(7, 0x8180, 2, 1) + sQuestion + sQuestion + sARecord,
       mu::NAR_NotAnAnswer, nullptr},
      {"no question", DnsHeader(7, 0x8180, 0, 1) + DnsRecord(DnsName(sName), 1, 1,
                                                             AddressBytes("10.66.66.66")),
       mu::NAR_NotAnAnswer, nullptr},
      {"other name asked", DnsAnswer(7, "camera.test.lam", "10.66.66.66"), mu::NAR_NotAnAnswer,
       nullptr},
      {"other type asked", DnsHeader(7, 0x8180, 1, 1) + DnsQuestion(sName, 28) + sARecord,
       mu::NAR_NotAnAnswer, nullptr},
      {"no answer records", DnsHeader(7, 0x8180, 1, 0) + sQuestion + Be32(0),
       mu::NAR_NoAnswers, nullptr},
      // The last record may end exactly where the datagram does.
      {"only a CNAME", DnsHeader(7, 0x8180, 1, 1) + sQuestion + sCname, mu::NAR_NotAnAnswer,
       nullptr},
      {"only an AAAA", DnsHeader(7, 0x8180, 1, 1) + sQuestion + sAaaa, mu::NAR_NotAnAnswer, nullptr},
      {"CNAME then AAAA", DnsHeader(7, 0x8180, 1, 2) + sQuestion + sCname + sAaaa, mu::NAR_NotAnAnswer,
       nullptr},
      {"CNAME with empty data", DnsHeader(7, 0x8180, 1, 1) + sQuestion + DnsRecord(DnsPointer(12), 5, 1, ""),
       mu::NAR_NotAnAnswer, nullptr},
      {"AAAA, then an A record counted but missing", DnsHeader(7, 0x8180, 1, 2) + sQuestion + sAaaa,
       mu::NAR_Unparsable, nullptr},
      {"more answers counted than present", DnsHeader(7, 0x8180, 1, 2) + sQuestion + sCname,
       mu::NAR_Unparsable, nullptr},
      {"truncated in the address", sGood.substr(0, sGood.size() - 2), mu::NAR_Unparsable,
       nullptr},
      {"truncated in the record fields", sGood.substr(0, sGood.size() - 8), mu::NAR_Unparsable,
       nullptr},
      {"truncated in the question", sGood.substr(0, 12 + 17 + 2), mu::NAR_Unparsable, nullptr},
      {"data length past the end",
       DnsHeader(7, 0x8180, 1, 1) + sQuestion + DnsPointer(12) + Be16(1) + Be16(1) + Be32(60) +
           Be16(400) + AddressBytes("10.66.66.66"),
       mu::NAR_Unparsable, nullptr},
      {"answer name points at itself", DnsHeader(7, 0x8180, 1, 1) + sQuestion + sLoopRecord,
       mu::NAR_Unparsable, nullptr},
      {"question name points forwards",
       DnsHeader(7, 0x8180, 1, 1) + DnsPointer(20) + Be16(1) + Be16(1) + DnsName(sName) + sARecord,
       mu::NAR_Unparsable, nullptr},
      {"oversized label in the question",
       DnsHeader(7, 0x8180, 1, 1) + "\x40" + Label(64) + std::string(1, '\0') + Be16(1) + Be16(1) +
           sARecord,
       mu::NAR_Unparsable, nullptr},
      {"oversized label in the answer",
       DnsHeader(7, 0x8180, 1, 1) + sQuestion + "\x7f" + Label(127) + std::string(1, '\0') +
           Be16(1) + Be16(1) + Be32(60) + Be16(4) + AddressBytes("10.66.66.66"),
       mu::NAR_Unparsable, nullptr},
      {"A record of 16 bytes",
       DnsHeader(7, 0x8180, 1, 1) + sQuestion + DnsRecord(DnsPointer(12), 1, 1, Label(16, '\1')),
       mu::NAR_NotAnAnswer, nullptr},
      {"A record of 16 bytes, then one cut short",
       DnsHeader(7, 0x8180, 1, 2) + sQuestion + DnsRecord(DnsPointer(12), 1, 1, Label(16, '\1')) +
           sARecord.substr(0, 12),
       mu::NAR_Unparsable, nullptr},
  };
  // The name is in small letters, so the case that answers for CAMERA.Test.LAN shows that names
  // are compared without regard to case.
  CheckAnswers(DnsQuestionOf("camera.test.lan"), vCases);
}

// Answers built by dnspython from a fixed seed: A, AAAA, CNAME, TXT and MX
// records in any order, questions of other names, cases and types, error
// codes, authority and additional sections, EDNS. dnspython reads each
// datagram back and says what it holds: the first A record of the answer
// section, no answer records, or neither; we must agree. Many end with a
// record other than A right at the datagram's end.
const char kDnspythonAnswers[] = R"PY(
import random
import dns.message, dns.name, dns.rcode, dns.rdata, dns.rdataclass, dns.rdatatype, dns.rrset
rng = random.Random(3123)
asked = dns.name.from_text('camera.test.lan.')
for i in range(300):
    qname = rng.choice(['camera.test.lan.', 'CAMERA.test.LAN.', 'camera.Test.lan.', 'other.test.lan.'])
    q = dns.message.make_query(qname, rng.choice(['A'] * 6 + ['AAAA']))
    r = dns.message.make_response(q)
    if rng.random() < 0.1:
        r.set_rcode(rng.choice([dns.rcode.NXDOMAIN, dns.rcode.SERVFAIL, dns.rcode.REFUSED]))
    for k in range(rng.choice([0, 1, 1, 2, 2, 3, 4])):
        kind = rng.choice(['A', 'AAAA', 'AAAA', 'CNAME', 'CNAME', 'TXT', 'MX'])
        target = dns.name.from_text(rng.choice(['cam2.test.lan.', 'alias.example.', 'camera.test.lan.']))
        owner = rng.choice([dns.name.from_text(qname), target])
        if kind == 'A':
            text = '10.%d.%d.%d' % (rng.randrange(256), rng.randrange(256), rng.randrange(1, 255))
        elif kind == 'AAAA':
            text = 'fd00::%x' % rng.randrange(1, 65536)
        elif kind == 'CNAME':
            text = target.to_text()
        elif kind == 'TXT':
            text = '"%s"' % ('t' * rng.randrange(0, 40))
        else:
            text = '10 mail.' + target.to_text()
        rdtype = dns.rdatatype.from_text(kind)
        rrset = r.find_rrset(r.answer, owner, dns.rdataclass.IN, rdtype, create=True)
        rrset.add(dns.rdata.from_text(dns.rdataclass.IN, rdtype, text), ttl=60)
    bTail = True
    if rng.random() < 0.25:
        r.authority.append(dns.rrset.from_text('test.lan.', 60, 'IN', 'SOA', 'ns.test.lan. hm.test.lan. 1 2 3 4 5'))
        bTail = False
    if rng.random() < 0.25:
        r.additional.append(dns.rrset.from_text('ns.test.lan.', 60, 'IN', 'A', '10.99.99.99'))
        bTail = False
    if rng.random() < 0.15:
        r.use_edns(0)
        bTail = False
    wire = r.to_wire()

    m = dns.message.from_wire(wire)
    records = [(rrset.rdtype, rrset.rdclass, rd) for rrset in m.answer for rd in rrset]
    question = m.question[0]
    if m.rcode() != dns.rcode.NOERROR:
        result, address = 10, '-'
    elif not records:
        result, address = 11, '-'
    elif question.name != asked or question.rdtype != dns.rdatatype.A or question.rdclass != dns.rdataclass.IN:
        result, address = 10, '-'
    else:
        a = [rd.address for t, c, rd in records if t == dns.rdatatype.A and c == dns.rdataclass.IN]
        result, address = (0, a[0]) if a else (10, '-')
    tail = 'tail' if bTail and records and records[-1][0] != dns.rdatatype.A else '-'
    print(wire.hex(), result, address, tail)
)PY";

TEST(DnsAnswer, AgreesWithDnspython) {
  // Each line holds the datagram in hex, the expected result number, the address or '-', and
  // 'tail' or '-'.
  const std::vector<std::string> vLines = SplitLines(RunPython(kDnspythonAnswers));
  // A script that stops early prints fewer lines, and must not pass on the few it managed.
  ASSERT_EQ(vLines.size(), 300u);
  const mu::SNameQuestion question = DnsQuestionOf("camera.test.lan");
  int iEndsWithOtherRecord = 0, iAddresses = 0;
  for (const std::string& sLine : vLines) {
    std::vector<std::string> vFields;
    // find gives npos after the last space, and min turns that into the line's length. The step
    // past it then ends the loop, so the last field is kept without a space behind it.
    for (size_t nAt = 0; nAt <= sLine.size();) {
      const size_t nSpace = std::min(sLine.find(' ', nAt), sLine.size());
      vFields.push_back(sLine.substr(nAt, nSpace - nAt));
      nAt = nSpace + 1;
    }
    // The script writes '-' for an absent value, so the count stays four and the indexes used
    // below are valid.
    ASSERT_EQ(vFields.size(), 4u) << sLine;
    std::string sWire;
    // Two hex digits make one byte, so "0a" becomes 10.
    for (size_t i = 0; i + 1 < vFields[0].size(); i += 2)
      sWire.push_back(static_cast<char>(std::stoi(vFields[0].substr(i, 2), nullptr, 16)));
    // Held in a block of exactly its length, so a read past it is caught.
    const std::vector<unsigned char> vExact(sWire.begin(), sWire.end());
    in_addr address;
    address.s_addr = 0;
    const int iResult = mu::ParseNameAnswer(vExact.data(), static_cast<int>(vExact.size()), question, &address);
    // The script's numbers 0, 10 and 11 are compared with the enum's own values, so renumbering it
    // means changing the script too. The order of the script's tests matters as well: an error
    // code comes first, then an empty answer section, and only then the question, so an empty
    // answer about other.test.lan must give 11, not 10.
    EXPECT_EQ(iResult, std::stoi(vFields[1])) << sLine;
    if (iResult == mu::NAR_Address) {
      EXPECT_EQ(Dotted(address), vFields[2]) << sLine;
      iAddresses++;
    }
    // Counts datagrams whose last record is not an A record and has nothing behind it, where a
    // length check that is off by one would show.
    if (vFields[3] == "tail") iEndsWithOtherRecord++;
  }
  // The seed covers both kinds well.
  EXPECT_GT(iEndsWithOtherRecord, 30);
  // Without these lower bounds, a change to the script or its seed could leave hardly any
  // addresses to compare and the test would still pass.
  EXPECT_GT(iAddresses, 30);
}

TEST(NetBiosAnswer, OnlyOneAddressForTheAskedNameIsTaken) {
  // Type, class and time to live of a record put together by hand. The data length is left out, so
  // the case that uses this has to add it.
  const std::string sRecordFields = Be16(0x20) + Be16(1) + Be32(60);
  // These answers have no question section, so the asked name is looked for in the records
  // themselves. A record's data is 2 bytes of flags and 4 of address, 6 in all; two such entries
  // make 12 and are refused rather than one being picked. Encoded letters run from 'A' for 0 to
  // 'P' for 15, so a 'Z' stands for no half byte and the name cannot be read.
  const std::vector<SAnswerCase> vCases = {
      {"good", NetBiosAnswer(9, "camera", "192.168.1.20"), mu::NAR_Address, "192.168.1.20"},
      {"name asked in other case", NetBiosAnswer(9, "CAMERA", "192.168.1.20"), mu::NAR_Address,
       "192.168.1.20"},
      {"the asked name after another",
       DnsHeader(9, 0x8500, 0, 2) +
           DnsRecord(NetBiosWireName("other"), 0x20, 1, Be16(0) + AddressBytes("10.66.66.66")) +
           DnsRecord(NetBiosWireName("camera"), 0x20, 1, Be16(0) + AddressBytes("10.1.1.1")),
       mu::NAR_Address, "10.1.1.1"},
      {"another host's name only", NetBiosAnswer(9, "printer", "10.66.66.66"),
       mu::NAR_NotAnAnswer, nullptr},
      {"two addresses",
       DnsHeader(9, 0x8500, 0, 1) +
           DnsRecord(NetBiosWireName("camera"), 0x20, 1,
                     Be16(0) + AddressBytes("10.66.66.66") + Be16(0) + AddressBytes("10.66.66.67")),
       mu::NAR_NotAnAnswer, nullptr},
      {"QR bit clear", DnsHeader(9, 0x0500, 0, 1) +
                           DnsRecord(NetBiosWireName("camera"), 0x20, 1,
                                     Be16(0) + AddressBytes("10.66.66.66")),
       mu::NAR_NotAnAnswer, nullptr},
      {"negative response (RCODE 3)",
       DnsHeader(9, 0x8503, 0, 1) +
           DnsRecord(NetBiosWireName("camera"), 0x20, 1, Be16(0) + AddressBytes("10.66.66.66")),
       mu::NAR_NotAnAnswer, nullptr},
      {"letter outside A to P",
       DnsHeader(9, 0x8500, 0, 1) + "\x20" + std::string(32, 'Z') + std::string(1, '\0') +
           sRecordFields + Be16(6) + Be16(0) + AddressBytes("10.66.66.66"),
       mu::NAR_Unparsable, nullptr},
      {"truncated", NetBiosAnswer(9, "camera", "10.66.66.66").substr(0, 50), mu::NAR_Unparsable,
       nullptr},
  };
  CheckAnswers(NetBiosQuestionOf("camera"), vCases);
}

}  // namespace

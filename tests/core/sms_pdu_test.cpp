// Short-message alphabets and PDUs, checked against published vectors and
// against Gammu's own PDU encoder and decoder (python3-gammu).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/SmsPdu.h"
#include "core/TextConversion.h"
#include "support/test_tools.h"

namespace {

std::string HexOf(const std::vector<unsigned char>& v) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char b : v) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

std::string Utf8(const std::wstring& ws) {
  std::string s;
  mu::ConvertString(ws.data(), static_cast<int>(ws.size()), s);
  return s;
}

std::wstring Wide(const std::string& s) {
  std::wstring ws;
  mu::ConvertString(s.data(), static_cast<int>(s.size()), ws);
  return ws;
}

// Parses a PDU held in a heap block of exactly its length, so that a read
// past the text is caught by the address sanitizer.
struct SParsed {
  bool bOk = false;
  std::string sFormat;
  std::wstring wsSender;
  bool bInternational = false;
  std::wstring wsText;
};
SParsed Parse(const std::string& sHex) {
  std::vector<char> vExact(sHex.begin(), sHex.end());
  SParsed parsed;
  const char* pszFormat = nullptr;
  parsed.bOk = mu::ParseSMSPDU(vExact.empty() ? "" : vExact.data(), static_cast<int>(vExact.size()),
                               &pszFormat, parsed.wsSender, parsed.bInternational, parsed.wsText);
  if (pszFormat) parsed.sFormat = pszFormat;
  return parsed;
}

bool Unpack7(const std::string& sHex, int iSeptets, std::wstring& wsOut) {
  std::vector<char> vExact(sHex.begin(), sHex.end());
  return mu::GetUnicodeStringFrom7BitHexOctets(vExact.data(), static_cast<int>(vExact.size()),
                                               iSeptets, wsOut);
}

TEST(SmsPdu, CharacterSetChoice) {
  struct {
    std::wstring wsText;
    int iExpected;
  } const cases[] = {
      {L"Hello", 0},          {L"", 0},           {L"a{b", 1},         {L"x[1]", 1},
      {L"back\\slash", 1},    {L"caret^", 1},     {L"tilde~", 1},      {L"grave`", 1},
      {L"tab\there", 1},      {L"two\r\nlines", 0}, {L"@$_ fine", 0},  {L"caf\u00e9", 2},
      {L"a{b\u00e9", 2},      {L"\u20ac", 2},     {L"\x7f", 1},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(mu::SelectSMSCharEncodingForString(c.wsText.data(), static_cast<int>(c.wsText.size())),
              c.iExpected)
        << Utf8(c.wsText);
  }
  EXPECT_TRUE(mu::IsTextCompatibleWithSMSTextFormat(L"Plain [text] ~ {ok}"));
  EXPECT_FALSE(mu::IsTextCompatibleWithSMSTextFormat(std::wstring(L"end\x1a")));
  EXPECT_FALSE(mu::IsTextCompatibleWithSMSTextFormat(L"caf\u00e9"));
}

TEST(SmsPdu, SevenBitPackingMatchesPublishedVectors) {
  struct {
    std::wstring wsText;
    std::string sHex;
  } const cases[] = {
      {L"hellohello", "E8329BFD4697D9EC37"},
      {L"abcdefg", "61F1985C369F01"},
      // The eighth septet fills the top seven bits of the seventh byte.
      {L"abcdefgh", "61F1985C369FD1"},
      {L"How are you?", "C8F71D14969741F977FD07"},
      {L"@$_", "004104"},
      {L"", ""},
  };
  for (auto const& c : cases) {
    std::vector<unsigned char> vOut(3, 0xEE);
    int iBytes = mu::EncodeStringAs7BitSMS(c.wsText.data(), static_cast<int>(c.wsText.size()), vOut);
    EXPECT_EQ(HexOf(vOut), c.sHex) << Utf8(c.wsText);
    EXPECT_EQ(iBytes, static_cast<int>(c.sHex.size() / 2));
    if (c.wsText.empty()) continue;
    std::wstring wsBack;
    ASSERT_TRUE(Unpack7(c.sHex, static_cast<int>(c.wsText.size()), wsBack));
    EXPECT_EQ(wsBack, c.wsText);
  }
}

TEST(SmsPdu, SevenBitUnpackingCountsAndEscapes) {
  std::wstring ws = L"untouched";
  EXPECT_TRUE(Unpack7("61F1985C369F01", 7, ws));
  EXPECT_EQ(ws, L"abcdefg");
  EXPECT_TRUE(Unpack7("61F1985C369F01", 8, ws));
  EXPECT_EQ(ws, L"abcdefg@");
  ws = L"kept";
  EXPECT_FALSE(Unpack7("61F1985C369F01", 9, ws));  // needs 8 octets
  EXPECT_FALSE(Unpack7("61F1985C369F01", 6, ws));  // 6 septets take 6 octets only
  EXPECT_FALSE(Unpack7("61F1985C369F0", -1, ws));  // odd length
  EXPECT_FALSE(Unpack7("61F1985C369FZ1", 8, ws));  // not hex
  EXPECT_FALSE(Unpack7("61F1985C369FZ1", -1, ws));
  EXPECT_FALSE(mu::GetUnicodeStringFrom7BitHexOctets("6161", -2, -1, ws));
  // Without a count, every whole septet the octets hold (7 octets: 8).
  EXPECT_TRUE(Unpack7("61F1985C369F01", -1, ws));
  EXPECT_EQ(ws, L"abcdefg@");
  EXPECT_TRUE(Unpack7("", -1, ws));
  EXPECT_EQ(ws, L"");
  // A septet count near the int limit must not overflow the length test.
  EXPECT_FALSE(Unpack7("61F1985C369F01", 0x7FFFFFFF, ws));

  // Septets packed here by hand: 27 101 is the euro sign, 27 65 nothing, a
  // trailing escape nothing; 36 and 64 are the currency sign and the
  // inverted exclamation mark, 1 the pound sign, 127 a with grave.
  auto Pack = [](std::vector<int> const& vSeptets) {
    std::vector<unsigned char> v((7 * vSeptets.size() + 7) / 8, 0);
    for (size_t k = 0; k < vSeptets.size(); ++k) {
      for (int b = 0; b < 7; ++b) {
        if (vSeptets[k] & (1 << b)) v[(7 * k + b) / 8] |= static_cast<unsigned char>(1 << ((7 * k + b) % 8));
      }
    }
    return HexOf(v);
  };
  struct {
    std::vector<int> vSeptets;
    std::wstring wsExpected;
  } const cases[] = {
      {{27, 101}, L"\u20ac"},
      {{65, 27, 65, 66}, L"AB"},
      {{27, 20, 27, 40, 27, 41, 27, 47, 27, 60, 27, 61, 27, 62, 27, 64, 27, 10}, L"^{}\\[~]|\f"},
      {{72, 27}, L"H"},
      {{36, 64, 1, 127, 0, 2, 17, 28, 96}, L"\u00a4\u00a1\u00a3\u00e0@$_\u00c6\u00bf"},
  };
  for (auto const& c : cases) {
    ASSERT_TRUE(Unpack7(Pack(c.vSeptets), static_cast<int>(c.vSeptets.size()), ws));
    EXPECT_EQ(ws, c.wsExpected) << Pack(c.vSeptets);
  }
}

TEST(SmsPdu, EightBitAndUcs2UserData) {
  std::wstring ws;
  EXPECT_TRUE(mu::GetUnicodeStringFrom8BitHexOctets("41ff00e9", 8, ws));
  EXPECT_EQ(ws, std::wstring(L"A\u00ff") + L'\0' + L"\u00e9");
  EXPECT_FALSE(mu::GetUnicodeStringFrom8BitHexOctets("41f", 3, ws));
  EXPECT_FALSE(mu::GetUnicodeStringFrom8BitHexOctets("4G", 2, ws));
  EXPECT_TRUE(mu::GetUnicodeStringFromUCS2HexOctets("041F20AC0041", 12, ws));
  EXPECT_EQ(ws, L"\u041f\u20acA");
  EXPECT_FALSE(mu::GetUnicodeStringFromUCS2HexOctets("041F20", 6, ws));
  EXPECT_FALSE(mu::GetUnicodeStringFromUCS2HexOctets("041x", 4, ws));
}

TEST(SmsPdu, ParsesDeliverPdus) {
  struct {
    const char* szPdu;
    bool bOk;
    const char* szFormat;
    std::wstring wsSender;
    bool bInternational;
    std::wstring wsText;
  } const cases[] = {
      // The classic published SMS-DELIVER example (sender of type 0xC8).
      {"07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37", true,
       "PDU/7-bit", L"27838890001", false, L"hellohello"},
      // International sender, lower-case hex, first octet 00.
      {"0791448720003023" "00" "0c91449700000000" "0000" "90301181604000" "0ae8329bfd4697d9ec37", true,
       "PDU/7-bit", L"447900000000", true, L"hellohello"},
      // Odd digit count padded with F; UCS-2 and 8-bit user data.
      {"000405812143F5" "0008" "42102030405000" "06" "0041042020AC", true, "PDU/UCS-2", L"12345", false,
       L"A\u0420\u20ac"},
      {"000405812143F5000442102030405000026162", true, "PDU/8-bit", L"12345", false, L"ab"},
      // SMS-SUBMIT is refused; the padding digit is taken in either case,
      // anything else in its place is not.
      {"00010581214365F5000042102030405000026162", false, "", L"", false, L""},
      {"000405812143f5" "0004" "42102030405000" "02" "6162", true, "PDU/8-bit", L"12345", false, L"ab"},
      {"000405812143E5" "0004" "42102030405000" "02" "6162", false, "", L"", false, L""},
      // An 8-bit and a 7-bit body one octet short of the announced length.
      {"000405812143F5" "0004" "42102030405000" "03" "6162", false, "PDU/8-bit", L"", false, L""},
      {"000405812143F50000421020304050000AE8329BFD4697D9EC", false, "PDU/7-bit", L"", false, L""},
      // Unknown data coding (class 0 flash message).
      {"000405812143F50010421020304050000161", false, "", L"", false, L""},
      // A service-centre length reaching past the text.
      {"FF0405812143F5", false, "", L"", false, L""},
      // A digit count reaching past the text.
      {"0004FF81214365", false, "", L"", false, L""},
  };
  for (auto const& c : cases) {
    SParsed parsed = Parse(c.szPdu);
    EXPECT_EQ(parsed.bOk, c.bOk) << c.szPdu;
    EXPECT_EQ(parsed.sFormat, c.szFormat) << c.szPdu;
    if (!c.bOk) continue;
    EXPECT_EQ(parsed.wsSender, c.wsSender) << c.szPdu;
    EXPECT_EQ(parsed.bInternational, c.bInternational) << c.szPdu;
    EXPECT_EQ(parsed.wsText, c.wsText) << c.szPdu;
  }
}

// Senders that are names (type of number 5), in the default alphabet.
TEST(SmsPdu, AlphanumericSendersAreDecodedAsText) {
  auto Sender = [](const std::wstring& wsName, const char* szType) {
    std::vector<unsigned char> vPacked;
    mu::EncodeStringAs7BitSMS(wsName.data(), static_cast<int>(wsName.size()), vPacked);
    // The length counts the semi-octets the septets use.
    const size_t nSemiOctets = (7 * wsName.size() + 3) / 4;
    return HexOf({static_cast<unsigned char>(nSemiOctets)}) + szType + HexOf(vPacked);
  };
  struct {
    std::string sSender;  // length, type and value as hex
    bool bOk;
    std::wstring wsSender;
  } const cases[] = {
      {Sender(L"ALPHA", "D0"), true, L"ALPHA"},
      {Sender(L"ALPHA", "50"), true, L"ALPHA"},
      {Sender(L"A", "D0"), true, L"A"},
      {Sender(L"Bank 24", "D0"), true, L"Bank 24"},
      // Eleven characters, the most an address holds: 20 semi-octets.
      {Sender(L"ABCDEFGHIJK", "D0"), true, L"ABCDEFGHIJK"},
      // Eight septets fill seven octets exactly.
      {Sender(L"Operator", "D0"), true, L"Operator"},
      // Septets of the default alphabet, not ASCII.
      {"06D0" "808000", true, L"@\u00a3$"},
      {"04D0" "B130", true, L"1a"},
      {"04D0" "B1ZZ", false, L""},
      {"0AD0" "C2B07B0DZZ", false, L""},
  };
  for (auto const& c : cases) {
    const std::string sPdu = "00" "04" + c.sSender + "0000" "42102030405000" "02" "C834";
    SParsed parsed = Parse(sPdu);
    EXPECT_EQ(parsed.bOk, c.bOk) << sPdu;
    if (!c.bOk) continue;
    EXPECT_EQ(parsed.wsSender, c.wsSender) << sPdu;
    EXPECT_FALSE(parsed.bInternational) << sPdu;
    EXPECT_EQ(parsed.wsText, L"Hi") << sPdu;
  }
}

// A user data header is skipped, in septets for 7-bit data (padded to the
// next septet) and in octets otherwise; its concatenation element tells
// the part. Headers that do not fit are refused.
TEST(SmsPdu, UserDataHeadersAreSkippedAndTellThePart) {
  const std::string sHead = "00" "44" "05812143F5" "00";
  // "Hello" after a 6-octet header: 7 septets of header (one fill bit).
  auto SevenBit = [](const std::string& sUdh, const std::wstring& wsText) {
    const size_t nHeader = sUdh.size() / 2;
    const size_t nSkip = (nHeader * 8 + 6) / 7;
    std::vector<int> vSeptets(nSkip, 0);
    for (wchar_t wc : wsText) vSeptets.push_back(static_cast<int>(wc));
    std::vector<unsigned char> v((7 * vSeptets.size() + 7) / 8, 0);
    for (size_t k = 0; k < vSeptets.size(); ++k) {
      for (int b = 0; b < 7; ++b) {
        if (vSeptets[k] & (1 << b)) v[(7 * k + b) / 8] |= static_cast<unsigned char>(1 << ((7 * k + b) % 8));
      }
    }
    std::string sHex = HexOf(v);
    sHex.replace(0, sUdh.size(), sUdh);
    return "00" "42102030405000" + HexOf({static_cast<unsigned char>(vSeptets.size())}) + sHex;
  };
  struct {
    const char* szWhat;
    std::string sPdu;
    bool bOk;
    std::wstring wsText;
    mu::SSMSPartInfo part;
  } const cases[] = {
      {"7-bit, 8-bit reference", sHead + SevenBit("050003CC0201", L"Hello"), true, L"Hello", {true, 0xCC, 2, 1}},
      {"7-bit, 16-bit reference", sHead + SevenBit("06080412340301", L"Hello"), true, L"Hello",
       {true, 0x1234, 3, 1}},
      {"7-bit, other element only", sHead + SevenBit("0401020A0B", L"Hi"), true, L"Hi", {false, 0, 0, 0}},
      {"7-bit, header only", sHead + SevenBit("050003CC0202", L""), true, L"", {true, 0xCC, 2, 2}},
      {"8-bit", sHead + "04" "42102030405000" "08" "050003070303" "6162", true,
       L"ab", {true, 7, 3, 3}},
      {"UCS-2", sHead + "08" "42102030405000" "0B" "0608040102020104200430",
       true, L"\u0420\u0430", {true, 0x0102, 2, 1}},
      {"8-bit, header longer than the data",
       sHead + "04" "42102030405000" "04" "05000307", false, L"", {}},
      {"8-bit, element past the header",
       sHead + "04" "42102030405000" "05" "0300050703", false, L"", {}},
      {"UCS-2, odd octets after the header",
       sHead + "08" "42102030405000" "07" "05000307030304", false, L"", {}},
      {"7-bit, header septets past the length", sHead + "00" "42102030405000" "06" "050003CC0201",
       false, L"", {}},
      {"8-bit, no room for the header length", sHead + "04" "42102030405000" "00",
       false, L"", {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.szWhat);
    std::vector<char> vExact(c.sPdu.begin(), c.sPdu.end());
    const char* pszFormat = nullptr;
    std::wstring wsSender, wsText;
    bool bInternational = true;
    mu::SSMSPartInfo part{true, -1, -1, -1};
    const bool bOk = mu::ParseSMSPDU(vExact.data(), static_cast<int>(vExact.size()), &pszFormat, wsSender,
                                     bInternational, wsText, &part);
    EXPECT_EQ(bOk, c.bOk) << c.sPdu;
    if (!bOk || !c.bOk) continue;
    EXPECT_EQ(wsSender, L"12345");
    EXPECT_EQ(wsText, c.wsText) << c.sPdu;
    EXPECT_EQ(part.m_bIsPart, c.part.m_bIsPart);
    if (c.part.m_bIsPart) {
      EXPECT_EQ(part.m_iReference, c.part.m_iReference);
      EXPECT_EQ(part.m_iPartCount, c.part.m_iPartCount);
      EXPECT_EQ(part.m_iPartNumber, c.part.m_iPartNumber);
    }
  }
}

// Characters above U+FFFF go as UTF-16 surrogate pairs; the 70-unit limit
// never splits a pair, and we read the pairs back as one character.
TEST(SmsPdu, CharactersAboveUcs2GoAsSurrogatePairs) {
  const std::wstring wsSmile = L"\U0001F600";
  struct {
    std::wstring wsText;
    std::string sUserData;  // length octet and data, when checked whole
    size_t nUnits;
  } const cases[] = {
      {wsSmile, "04" "D83DDE00", 2},
      {L"a" + wsSmile + L"\u20ac", "08" "0061D83DDE0020AC", 4},
      {L"\U0010FFFF", "04" "DBFFDFFF", 2},
      {std::wstring(35, L'\U0001F600'), "", 70},
      {std::wstring(36, L'\U0001F600'), "", 70},
      {std::wstring(69, L'\u0416') + wsSmile, "", 69},  // the pair does not fit
      {std::wstring(68, L'\u0416') + wsSmile, "", 70},
  };
  for (auto const& c : cases) {
    std::string sPdu;
    ASSERT_GT(mu::GenerateSMSPDU(L"12345", false, c.wsText, sPdu), 0);
    EXPECT_EQ(sPdu.substr(18, 2), "08");
    const std::string sUserData = sPdu.substr(20);
    EXPECT_EQ(sUserData.size(), 2 + 4 * c.nUnits) << Utf8(c.wsText);
    if (!c.sUserData.empty()) {
      EXPECT_EQ(sUserData, c.sUserData);
    }
    // As received: the same text, cut where the units ran out.
    SParsed parsed = Parse("00" "04" "05812143F5" "00" "08" "42102030405000" + sUserData);
    ASSERT_TRUE(parsed.bOk) << sPdu;
    EXPECT_EQ(parsed.wsText, c.wsText.substr(0, parsed.wsText.size())) << Utf8(c.wsText);
    size_t nUnits = 0;
    for (wchar_t wc : parsed.wsText) nUnits += static_cast<uint32_t>(wc) > 0xFFFF ? 2 : 1;
    EXPECT_EQ(nUnits, c.nUnits);
  }
  // A lone surrogate from a peer stays as it came.
  std::wstring ws;
  EXPECT_TRUE(mu::GetUnicodeStringFromUCS2HexOctets("D83D0041DE00", 12, ws));
  EXPECT_EQ(ws, (std::wstring{wchar_t(0xD83D), L'A', wchar_t(0xDE00)}));
}

TEST(SmsPdu, EveryCutOfAValidPduIsRefusedWithoutReadingPastIt) {
  const std::string sPdu = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
  for (size_t n = 0; n < sPdu.size(); ++n) {
    EXPECT_FALSE(Parse(sPdu.substr(0, n)).bOk) << n;
  }
  EXPECT_TRUE(Parse(sPdu).bOk);
}

TEST(SmsPdu, GeneratesSubmitPdus) {
  std::string sPdu = "old";
  EXPECT_EQ(mu::GenerateSMSPDU(L"12345", false, L"Hi", sPdu), 12);
  EXPECT_EQ(sPdu, "00010005812143F5000002C834");
  EXPECT_EQ(mu::GenerateSMSPDU(L"447900123456", true, L"Hi", sPdu), 15);
  EXPECT_EQ(sPdu, "0001000C91449700214365" "0000" "02C834");

  // Cut to the alphabet's limit.
  mu::GenerateSMSPDU(L"1", false, std::wstring(200, L'a'), sPdu);
  EXPECT_EQ(sPdu.substr(12, 6), "0000A0");  // 160 septets
  EXPECT_EQ(sPdu.size(), 18u + 2 * 140);
  std::wstring wsCyrillic = std::wstring(99, L'a') + L"\u0416";
  mu::GenerateSMSPDU(L"1", false, wsCyrillic, sPdu);
  EXPECT_EQ(sPdu.substr(12, 6), "00088C");  // 70 characters, 140 octets
  EXPECT_EQ(sPdu.size(), 18u + 4 * 70);
  mu::GenerateSMSPDU(L"1", false, L"a{b}", sPdu);
  EXPECT_EQ(sPdu.substr(12), "000404617B627D");

  // Destinations no address field can carry.
  for (std::wstring const& wsBad : {std::wstring(), std::wstring(21, L'1'), std::wstring(L"+123"),
                                    std::wstring(L"12a")}) {
    sPdu = "old";
    EXPECT_EQ(mu::GenerateSMSPDU(wsBad, false, L"Hi", sPdu), -1) << Utf8(wsBad);
    EXPECT_EQ(sPdu, "");
  }
}

TEST(SmsPdu, CleansPhoneNumbers) {
  struct {
    std::wstring wsIn;
    std::wstring wsOut;
    bool bInternational;
  } const cases[] = {
      {L"+1 (5) 2", L"152", true}, {L"0044", L"44", true}, {L"00", L"00", false},
      {L"+", L"", false},          {L"054-123", L"054123", false}, {L"", L"", false},
      {L"+00 1", L"001", true},
  };
  for (auto const& c : cases) {
    std::wstring ws = c.wsIn;
    bool bInternational = !c.bInternational;
    mu::CleanPhoneNumber(ws, bInternational);
    EXPECT_EQ(ws, c.wsOut) << Utf8(c.wsIn);
    EXPECT_EQ(bInternational, c.bInternational) << Utf8(c.wsIn);
  }
}

TEST(SmsPdu, MobileNetworkCodeLength) {
  EXPECT_EQ(mu::GetMobileNetworkCodeLength(310), 3);
  EXPECT_EQ(mu::GetMobileNetworkCodeLength(300), 3);
  EXPECT_EQ(mu::GetMobileNetworkCodeLength(399), 3);
  EXPECT_EQ(mu::GetMobileNetworkCodeLength(722), 3);
  EXPECT_EQ(mu::GetMobileNetworkCodeLength(425), 2);
  EXPECT_EQ(mu::GetMobileNetworkCodeLength(400), 2);
}

// ---- Against Gammu --------------------------------------------------------------------

// The start of every Gammu script: the fields of a received message and
// the loop over the request lines, each split into f.
const char kGammuPrelude[] = R"PY(
import binascii, datetime, sys
import gammu
base = {'SMSC': {'Location': 0, 'Number': '+4412'}, 'Folder': 1, 'Type': 'Deliver', 'Class': -1,
        'DateTime': datetime.datetime(2024, 1, 2, 3, 4, 5),
        'SMSCDateTime': datetime.datetime(2024, 1, 2, 3, 4, 5),
        'UDH': {'Type': 'NoUDH', 'Text': b''}, 'InboxFolder': 0, 'Memory': 'SM', 'Location': 0,
        'Name': '', 'State': 'Read', 'MessageReference': 0, 'ReplaceMessage': 0,
        'RejectDuplicates': 0, 'DeliveryStatus': 0, 'ReplyViaSameSMSC': 0}
for line in open(sys.argv[1]):
    f = line.split()
)PY";

// Gammu through Debian's python3, one request per line: "E <number>
// <coding> <utf-8 hex>" gives a DELIVER PDU as hex, "S <number> <utf-8 hex>"
// a 7-bit SUBMIT PDU as hex, "D <hex>" the decoded number, the text as UTF-8
// hex and the coding name, tab-separated.
const std::string kGammuScript = std::string(kGammuPrelude) + R"PY(
    if f[0] == 'E':
        sms = dict(base)
        text = binascii.unhexlify(f[3]).decode('utf-8')
        sms.update(Number=f[1], Coding=f[2], Text=text.encode('latin-1') if f[2] == '8bit' else text)
        print(binascii.hexlify(gammu.EncodePDU(sms, Layout='Deliver')).decode().upper())
    elif f[0] == 'S':
        sms = dict(base)
        sms.update(Type='Submit', Folder=0, State='UnSent', SMSC={'Location': 0, 'Number': ''},
                   Number=f[1], Coding='Default_No_Compression',
                   Text=binascii.unhexlify(f[2]).decode('utf-8'))
        print(binascii.hexlify(gammu.EncodePDU(sms, Layout='Submit')).decode().upper())
    else:
        d = gammu.DecodePDU(binascii.unhexlify(f[1]), SMSC=True)
        t = d['Text']
        t = t.decode('latin-1') if isinstance(t, bytes) else t
        print('%s\t%s\t%s' % (d['Number'], binascii.hexlify(t.encode('utf-8')).decode().upper(), d['Coding']))
)PY";

// python3-gammu is installed by scripts/install-deps.sh.
std::vector<std::string> RunGammu(std::vector<std::string> const& vRequests) {
  std::string sInput;
  for (std::string const& s : vRequests) sInput += s + "\n";
  return vrxtest::SplitLines(vrxtest::RunPython(kGammuScript, sInput));
}

std::string HexOfText(std::wstring const& ws) {
  std::string s = Utf8(ws);
  return HexOf(std::vector<unsigned char>(s.begin(), s.end()));
}

std::string Message160() {
  std::string s;
  for (int i = 0; s.size() < 160; ++i) s += "Msg" + std::to_string(i) + " @$_! ";
  return s.substr(0, 160);
}

struct SGammuCase {
  std::wstring wsNumber;  // cleaned digits
  bool bInternational;
  std::wstring wsText;
  const char* szGammuCoding;  // what Gammu reports for the PDU we build
};

SGammuCase const kGammuCases[] = {
    {L"12345", false, L"Hi", "Default_No_Compression"},
    {L"447900123456", true, L"Meet @ 5$ under_score, ok?", "Default_No_Compression"},
    {L"0541234567", false, Wide(Message160()), "Default_No_Compression"},
    {L"79001234567", true, L"\u041f\u0440\u0438\u0432\u0435\u0442, \u20ac 5", "Unicode_No_Compression"},
    {L"555", false, L"a{b}~", "8bit"},
    {L"12345", false, L"Hi \U0001F600 \u20ac", "Unicode_No_Compression"},
    {L"12345", true, L"\U0010FFFD\U0001D11E", "Unicode_No_Compression"},
};

TEST(SmsPduGammu, GammuDecodesThePdusWeBuild) {
  std::vector<std::string> vRequests;
  std::vector<std::string> vPdus;
  for (SGammuCase const& c : kGammuCases) {
    std::string sPdu;
    ASSERT_GT(mu::GenerateSMSPDU(c.wsNumber, c.bInternational, c.wsText, sPdu), 0);
    vPdus.push_back(sPdu);
    vRequests.push_back("D " + sPdu);
  }
  std::vector<std::string> vLines = RunGammu(vRequests);
  ASSERT_EQ(vLines.size(), vRequests.size());
  for (size_t i = 0; i < vLines.size(); ++i) {
    SGammuCase const& c = kGammuCases[i];
    std::string const sExpected = (c.bInternational ? "+" : "") + Utf8(c.wsNumber) + "\t" +
                                  HexOfText(c.wsText) + "\t" + c.szGammuCoding;
    EXPECT_EQ(vLines[i], sExpected) << vPdus[i];
  }
}

// Our packing and Gammu's give the same user-data octets (and length) for
// texts whose characters keep their code in the default alphabet, up to
// exactly 160 characters, where the septets fill 140 octets.
TEST(SmsPduGammu, SevenBitPackingAgreesWithGammu) {
  std::wstring const texts[] = {
      L"Hi", L"abcdefg", L"abcdefgh", L"hellohello", L"@$_ at 12:00, #5 & 50% off!",
      std::wstring(159, L'z'), Wide(Message160()),
  };
  std::vector<std::string> vRequests;
  for (std::wstring const& wsText : texts) vRequests.push_back("S 12345 " + HexOfText(wsText));
  std::vector<std::string> vLines = RunGammu(vRequests);
  ASSERT_EQ(vLines.size(), vRequests.size());
  for (size_t i = 0; i < vLines.size(); ++i) {
    std::wstring const& wsText = texts[i];
    std::string sOurs;
    ASSERT_GT(mu::GenerateSMSPDU(L"12345", false, wsText, sOurs), 0);
    std::vector<unsigned char> vPacked;
    int const iOctets = mu::EncodeStringAs7BitSMS(wsText.data(), static_cast<int>(wsText.size()), vPacked);
    ASSERT_EQ(iOctets, static_cast<int>((7 * wsText.size() + 7) / 8));
    // The user-data length octet and the packed octets end both PDUs.
    size_t const nTail = 2 + 2 * static_cast<size_t>(iOctets);
    ASSERT_GE(vLines[i].size(), nTail) << vLines[i];
    std::string const sGammuTail = vLines[i].substr(vLines[i].size() - nTail);
    EXPECT_EQ(sGammuTail.substr(2), HexOf(vPacked)) << Utf8(wsText);
    EXPECT_EQ(sOurs.substr(sOurs.size() - nTail), sGammuTail) << Utf8(wsText);
  }
  EXPECT_EQ(vLines.back().substr(vLines.back().size() - 2 - 280, 2), "A0");  // 160 septets
}

TEST(SmsPduGammu, WeParseTheDeliverPdusGammuBuilds) {
  struct {
    std::string sNumber;  // as Gammu takes it
    const char* szCoding;
    std::wstring wsText;
    std::wstring wsSender;
    bool bInternational;
    const char* szFormat;
  } const cases[] = {
      {"+12345", "Default_No_Compression", L"Price 5\u20ac [ok] {x} ~|^\\", L"12345", true, "PDU/7-bit"},
      {"0123", "Default_No_Compression", Wide(Message160()), L"0123", false, "PDU/7-bit"},
      {"0541234567", "Default_No_Compression", L"\u00a3\u00e8\u00e9\u00c4\u00d6\u00dc\u00a7\u00bf\u0394\u03a9",
       L"0541234567", false, "PDU/7-bit"},
      {"+79001234567", "Unicode_No_Compression", L"\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440",
       L"79001234567", true, "PDU/UCS-2"},
      {"555", "8bit", L"ab\u00ff", L"555", false, "PDU/8-bit"},
  };
  std::vector<std::string> vRequests;
  for (auto const& c : cases) {
    vRequests.push_back("E " + c.sNumber + " " + c.szCoding + " " + HexOfText(c.wsText));
  }
  std::vector<std::string> vLines = RunGammu(vRequests);
  ASSERT_EQ(vLines.size(), vRequests.size());
  for (size_t i = 0; i < vLines.size(); ++i) {
    SParsed parsed = Parse(vLines[i]);
    ASSERT_TRUE(parsed.bOk) << vLines[i];
    EXPECT_EQ(parsed.sFormat, cases[i].szFormat) << vLines[i];
    EXPECT_EQ(parsed.wsSender, cases[i].wsSender) << vLines[i];
    EXPECT_EQ(parsed.bInternational, cases[i].bInternational) << vLines[i];
    EXPECT_EQ(parsed.wsText, cases[i].wsText) << vLines[i];
  }
}

// Texts with characters above U+FFFF from a fixed seed, cut where 70 UTF-16
// units run out: Gammu reads back exactly the characters that fit.
TEST(SmsPduGammu, GammuDecodesOurSurrogatePairs) {
  std::mt19937 rng(1133);
  const wchar_t awcPool[] = {L'a', L'Z', L' ', L'\u0416', L'\u20ac', L'\U0001F600', L'\U0001F680', L'\U00020BB7',
                             L'\U0010FFFD'};
  std::vector<std::wstring> vTexts;
  std::vector<std::string> vRequests;
  for (int i = 0; i < 24; ++i) {
    std::wstring ws;
    const size_t nLength = 20 + rng() % 50;
    for (size_t k = 0; k < nLength; ++k) ws.push_back(awcPool[rng() % (sizeof(awcPool) / sizeof(awcPool[0]))]);
    ws[0] = L'\U0001F600';  // always UCS-2
    std::string sPdu;
    ASSERT_GT(mu::GenerateSMSPDU(L"4412", true, ws, sPdu), 0);
    vTexts.push_back(ws);
    vRequests.push_back("D " + sPdu);
  }
  std::vector<std::string> vLines = RunGammu(vRequests);
  ASSERT_EQ(vLines.size(), vRequests.size());
  int iCut = 0;
  for (size_t i = 0; i < vLines.size(); ++i) {
    // What fits: whole characters up to 70 units.
    std::wstring wsFit;
    size_t nUnits = 0;
    for (wchar_t wc : vTexts[i]) {
      const size_t n = static_cast<uint32_t>(wc) > 0xFFFF ? 2 : 1;
      if (nUnits + n > 70) break;
      nUnits += n;
      wsFit.push_back(wc);
    }
    if (wsFit.size() < vTexts[i].size()) iCut++;
    EXPECT_EQ(vLines[i], "+4412\t" + HexOfText(wsFit) + "\tUnicode_No_Compression") << vRequests[i];
  }
  EXPECT_GT(iCut, 3);
}

// Gammu's own multi-part program for the Gammu requests below: "A <name>"
// gives a DELIVER PDU from that alphanumeric sender; "C <16bit:0|1>
// <unicode:0|1> <utf-8 hex>" splits the text as a concatenated message and
// gives one line per part (PDU, part number, part count, reference), then
// "END".
const std::string kGammuPartsScript = std::string(kGammuPrelude) + R"PY(
    if f[0] == 'A':
        sms = dict(base)
        sms.update(Number=binascii.unhexlify(f[1]).decode(), Coding='Default_No_Compression', Text='Hi')
        print(binascii.hexlify(gammu.EncodePDU(sms, Layout='Deliver')).decode().upper())
    else:
        kind = 'ConcatenatedTextLong16bit' if f[1] == '1' else 'ConcatenatedTextLong'
        text = binascii.unhexlify(f[3]).decode('utf-8')
        for part in gammu.EncodeSMS({'Class': -1, 'Unicode': f[2] == '1', 'Entries': [{'ID': kind, 'Buffer': text}]}):
            sms = dict(base)
            sms.update(Number='+4412', Coding=part['Coding'], Text=part['Text'], UDH=part['UDH'])
            udh = part['UDH']
            ref = udh['ID16bit'] if f[1] == '1' else udh['ID8bit']
            print('%s %d %d %d' % (binascii.hexlify(gammu.EncodePDU(sms, Layout='Deliver')).decode().upper(),
                                   udh['PartNumber'], udh['AllParts'], ref))
        print('END')
)PY";

std::vector<std::string> RunGammuParts(std::vector<std::string> const& vRequests) {
  std::string sInput;
  for (std::string const& s : vRequests) sInput += s + "\n";
  return vrxtest::SplitLines(vrxtest::RunPython(kGammuPartsScript, sInput));
}

// Senders that are names, from a fixed seed, as Gammu writes them.
TEST(SmsPduGammu, WeReadTheAlphanumericSendersGammuWrites) {
  std::mt19937 rng(5);
  const std::string sChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 !?.,:-";
  std::vector<std::string> vNames, vRequests;
  for (int i = 0; i < 40; ++i) {
    std::string sName(1 + rng() % 11, ' ');
    for (char& c : sName) c = sChars[rng() % sChars.size()];
    sName[rng() % sName.size()] = sChars[rng() % 52];  // a letter: a name, not a number
    if (sName[0] == ' ') sName[0] = 'X';
    vNames.push_back(sName);
    vRequests.push_back("A " + HexOfText(Wide(sName)));
  }
  std::vector<std::string> vLines = RunGammuParts(vRequests);
  ASSERT_EQ(vLines.size(), vNames.size());
  for (size_t i = 0; i < vLines.size(); ++i) {
    SParsed parsed = Parse(vLines[i]);
    ASSERT_TRUE(parsed.bOk) << vLines[i];
    EXPECT_EQ(Utf8(parsed.wsSender), vNames[i]) << vLines[i];
    EXPECT_FALSE(parsed.bInternational);
    EXPECT_EQ(parsed.wsText, L"Hi");
  }
}

// Long texts from a fixed seed, split by Gammu into concatenated parts
// (8-bit and 16-bit references, 7-bit and UCS-2): each part gives its own
// text without the header, and the part number, count and reference Gammu
// put in; the parts joined give the text.
TEST(SmsPduGammu, WeReadTheConcatenatedPartsGammuWrites) {
  std::mt19937 rng(1133);
  const std::wstring wsSeven = L"abcdefghijklmnopqrstuvwxyz ABCXYZ 0123456789 .,!?:;()'\"#%&*+-/<=>";
  const std::wstring wsUcs2 = L"\u041f\u0440\u0438\u0432\u0435\u0442 \u20ac abc";
  std::vector<std::wstring> vTexts;
  std::vector<std::string> vRequests;
  for (int i = 0; i < 12; ++i) {
    const bool bUnicode = i % 3 == 2;
    const std::wstring& wsPool = bUnicode ? wsUcs2 : wsSeven;
    std::wstring ws(bUnicode ? 71 + rng() % 250 : 161 + rng() % 500, L' ');
    for (wchar_t& wc : ws) wc = wsPool[rng() % wsPool.size()];
    vTexts.push_back(ws);
    vRequests.push_back(std::string("C ") + (i % 2 ? "1" : "0") + (bUnicode ? " 1 " : " 0 ") + HexOfText(ws));
  }
  std::vector<std::string> vLines = RunGammuParts(vRequests);
  size_t nLine = 0;
  for (size_t i = 0; i < vTexts.size(); ++i) {
    SCOPED_TRACE(i);
    std::wstring wsJoined;
    int iParts = 0;
    for (; nLine < vLines.size() && vLines[nLine] != "END"; ++nLine) {
      std::istringstream in(vLines[nLine]);
      std::string sPdu;
      int iNumber = 0, iCount = 0, iReference = 0;
      in >> sPdu >> iNumber >> iCount >> iReference;
      std::vector<char> vExact(sPdu.begin(), sPdu.end());
      const char* pszFormat = nullptr;
      std::wstring wsSender, wsText;
      bool bInternational = false;
      mu::SSMSPartInfo part{false, -1, -1, -1};
      ASSERT_TRUE(mu::ParseSMSPDU(vExact.data(), static_cast<int>(vExact.size()), &pszFormat, wsSender,
                                  bInternational, wsText, &part))
          << sPdu;
      EXPECT_EQ(wsSender, L"4412");
      EXPECT_TRUE(part.m_bIsPart) << sPdu;
      EXPECT_EQ(part.m_iPartNumber, iNumber) << sPdu;
      EXPECT_EQ(part.m_iPartCount, iCount) << sPdu;
      EXPECT_EQ(part.m_iReference, iReference) << sPdu;
      EXPECT_EQ(part.m_iPartNumber, ++iParts);
      wsJoined += wsText;
    }
    ASSERT_LT(nLine, vLines.size());
    ++nLine;  // END
    EXPECT_GE(iParts, 2);
    EXPECT_EQ(Utf8(wsJoined), Utf8(vTexts[i]));
  }
}

TEST(SmsPdu, CommandCodeMaskedOnlyAtTheStart) {
  struct {
    const wchar_t* wszText;
    const wchar_t* wszCode;
    const wchar_t* wszLogged;
  } const cases[] = {
      {L"k3y SET x=1", L"k3y", L"*** SET x=1"},
      {L"k3y", L"k3y", L"***"},
      {L"xk3y SET", L"k3y", L"xk3y SET"},   // not at the start: not a command
      {L"k3", L"k3y", L"k3"},               // shorter than the code
      {L"anything", L"", L"anything"},      // no code configured
      {L"\u00e9\u00e9 go", L"\u00e9\u00e9", L"** go"},
  };
  for (const auto& c : cases) EXPECT_EQ(mu::MaskSMSCommandCode(c.wszText, c.wszCode), c.wszLogged) << Utf8(c.wszText);
}

}  // namespace

// Short-message alphabets and PDUs, checked against published vectors and
// against Gammu's own PDU encoder and decoder (python3-gammu).
#include <gtest/gtest.h>

#include <cstring>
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
      // SMS-SUBMIT and a lower-case padding digit are refused.
      {"00010581214365F5000042102030405000026162", false, "", L"", false, L""},
      {"000405812143f5" "0004" "42102030405000" "02" "6162", false, "", L"", false, L""},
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

// Gammu through Debian's python3, one request per line: "E <number>
// <coding> <utf-8 hex>" gives a DELIVER PDU as hex, "S <number> <utf-8 hex>"
// a 7-bit SUBMIT PDU as hex, "D <hex>" the decoded number, the text as UTF-8
// hex and the coding name, tab-separated.
const char kGammuScript[] = R"PY(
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

}  // namespace

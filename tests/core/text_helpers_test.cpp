// Text helpers: whole-word search and similarity, trimming and line breaks,
// token search, the hex dump, rate and count texts, the WAV header (checked
// with python3's wave module), dotted numbers and the UUID text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "core/TextHelpers.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// The cases sit on both sides of each edge, so a range that is off by one fails here: 0xBF
// separates while 0xC0 does not, 0x2019 and 0x201E separate while 0x2018 and 0x201F do not, and
// 0xF004 to 0xF030 is bounded the same way.
TEST(TextHelpersWords, WordSeparators) {
  const struct {
    wchar_t wc;
    bool bSep;
  } aCases[] = {{L' ', true},     {L'-', true},     {L'_', true},     {0x7F, true},
                {0xBF, true},     {L'a', false},    {L'Z', false},    {L'0', false},
                {0xC0, false},    {0xE9, false},    {0x2018, false},  {0x2019, true},
                {0x201E, true},   {0x201F, false},  {0xF003, false},  {0xF004, true},
                {0xF030, true},   {0xF031, false}};
  for (const auto& c : aCases) EXPECT_EQ(mu::IsUnicodeWordSep(c.wc), c.bSep) << c.wc;
}

// A match ignores case and needs a separator or the end of the text on both sides. A failed
// candidate must not end the search: in "webcam cam" the first "cam" touches a letter and the
// second one counts. An empty word is never found, even though it would trivially match at offset
// 0.
TEST(TextHelpersWords, WholeWordSearch) {
  const struct {
    const wchar_t* wszText;
    const wchar_t* wszWord;
    bool bFound;
  } aCases[] = {
      {L"Front Cam 2", L"cam", true},
      {L"cam-1", L"cam", true},
      {L"CAM", L"cam", true},
      {L"camera", L"cam", false},
      {L"webcam", L"cam", false},
      {L"webcam cam", L"cam", true},  // a later occurrence counts
      {L"camcam", L"cam", false},
      {L"ca", L"cam", false},
      {L"", L"cam", false},
      {L"cam", L"", false},
      {L"cam\x00e9", L"cam", false},   // accented letter belongs to the word
      {L"cam\x2019s", L"cam", true},   // typographic apostrophe separates
      {L"\x00e9t\x00e9 cam", L"\x00e9t\x00e9", true},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(mu::SearchMatchString(c.wszText, c.wszWord), c.bFound)
        << "text " << testing::PrintToString(std::wstring(c.wszText)) << " word "
        << testing::PrintToString(std::wstring(c.wszWord));
  }
}

TEST(TextHelpersWords, SplitAndSimilarity) {
  // The vector starts filled to show that SplitWords appends and leaves earlier entries alone,
  // which is also why it is cleared before the next call. Runs of separators such as "--" give no
  // empty words.
  std::vector<std::wstring> v = {L"kept"};
  mu::SplitWords(L"a,b--c d1", v);
  EXPECT_EQ(v, (std::vector<std::wstring>{L"kept", L"a", L"b", L"c", L"d1"}));
  v.clear();
  // Accented letters split words here, although IsUnicodeWordSep says 0xE9 is no separator. The
  // two functions follow different rules, so one cannot stand in for the other.
  mu::SplitWords(L"\x00e9t \x00e9", v);
  EXPECT_EQ(v, (std::vector<std::wstring>{L"t"}));

  const struct {
    const wchar_t* wsz1;
    const wchar_t* wsz2;
    double dScore;
  } aCases[] = {
      {L"red car", L"Red cars", 1.75},  // 1 + 0.75, two pairs, two words
      {L"camera", L"cam", 0.5},
      {L"cam", L"camera", 0.5},
      {L"", L"anything", 0.0},
      {L"anything", L"--", 0.0},
      {L"front", L"FRONT", 1.0},
      {L"a b c", L"c b a", 3.0},  // n words all matching fully score n
      {L"abc", L"xyz", 0.0},
      {L"cam cam", L"cam", 0.5},  // a word pairs only once: 1 x 1 / 2
  };
  // The expected scores fit this sum: each pair of words gives the shared length over the longer
  // length, the total is multiplied by the number of pairs and divided by the larger word count.
  // For "red car" and "Red cars" that is (1 + 3/4) x 2 / 2 = 1.75, and for "cam cam" and "cam" it
  // is 1 x 1 / 2 = 0.5. Swapping the two texts gives the same score, as the "camera" and "cam"
  // rows show.
  for (const auto& c : aCases) {
    EXPECT_DOUBLE_EQ(mu::CompareSearchWords(c.wsz1, c.wsz2), c.dScore)
        << testing::PrintToString(std::wstring(c.wsz1)) << " / "
        << testing::PrintToString(std::wstring(c.wsz2));
  }
}

TEST(TextHelpersLines, Trimming) {
  std::string s = "\tab c\r\n\xA0";
  mu::TrimSideWhiteSpaces(s);
  // The byte 0xA0 is not trimmed, so it shields the line break before it: trimming works inwards
  // from each end and stops at the first character it keeps.
  EXPECT_EQ(s, "ab c\r\n\xA0");
  s = " \r\n\t ";
  mu::TrimSideWhiteSpaces(s);
  EXPECT_EQ(s, "");
  // The explicit length keeps both zero bytes in the string; without it the constructor would stop
  // at the first one and the text would be empty. Zeros are trimmed like blanks.
  s = std::string("\0x\0", 3);
  mu::TrimSideWhiteSpaces(s);
  EXPECT_EQ(s, "x");
  std::wstring ws = L"\x01 \x263A wide\x00A0 \n";
  mu::TrimSideWhiteSpaces(ws);
  EXPECT_EQ(ws, L"\x263A wide\x00A0");
}

TEST(TextHelpersLines, ReplaceNewLinesBuffer) {
  // The array has no terminator, so the length argument alone bounds the input. "\r\n" counts as
  // one break, while "\n\r" counts as two, which is why "b" and "c" end up two spaces apart.
  const char acIn[] = {'a', '\r', '\n', 'b', '\n', '\r', 'c'};
  char acOut[32];
  EXPECT_EQ(mu::ReplaceNewLines(acIn, acOut, " ", sizeof(acIn), sizeof(acOut)), 6);
  EXPECT_STREQ(acOut, "a b  c");
  // The result is the length without the terminator: three characters plus three replacements of
  // four make 15.
  EXPECT_EQ(mu::ReplaceNewLines(acIn, acOut, "<br>", sizeof(acIn), sizeof(acOut)), 15);
  EXPECT_STREQ(acOut, "a<br>b<br><br>c");

  // Small outputs: cut (a replacement too), always terminated, never past the size.
  for (int iSize = 0; iSize <= 16; ++iSize) {
    char acGuarded[24];
    memset(acGuarded, '#', sizeof(acGuarded));
    const int iWritten = mu::ReplaceNewLines(acIn, acGuarded, "<br>", sizeof(acIn), iSize);
    const std::string sFull = "a<br>b<br><br>c";
    // One byte is kept for the terminator. With a size of 4 the result is "a<b", a replacement cut
    // in the middle, and only a size of 16 holds all 15 characters. A size of 0 leaves no room
    // even for the terminator, so nothing may be written.
    const int iExpect = iSize == 0 ? 0 : std::min<int>(iSize - 1, sFull.size());
    EXPECT_EQ(iWritten, iExpect) << iSize;
    if (iSize > 0) {
      EXPECT_EQ(std::string(acGuarded), sFull.substr(0, iExpect)) << iSize;
    }
    for (int i = iSize; i < 24; ++i) ASSERT_EQ(acGuarded[i], '#') << iSize;
  }

  std::string s("a\r\nb\n\rc");
  // The replacement itself contains line breaks. It must not be scanned again, or the existing
  // "\r\n" would grow or the loop would not end.
  mu::ReplaceNewLines(s, std::string("\r\n"));
  EXPECT_EQ(s, "a\r\nb\r\n\r\nc");
  std::wstring ws(L"x\ry\r\n");
  mu::ReplaceNewLines(ws, std::wstring(L"|"));
  EXPECT_EQ(ws, L"x|y|");
}

TEST(TextHelpersLines, NullsAndLineLengths) {
  char ac[] = {'a', 0, 'b', 0, 0, 'z'};
  // The result is the number of zeros replaced, not the length. Only the first five characters are
  // in range, and the later comparison passes a length because the array has no terminator.
  EXPECT_EQ(mu::ReplaceNullsWithSpaces(ac, 5), 3);
  EXPECT_EQ(std::string(ac, 6), "a b  z");
  wchar_t awc[] = {0, L'x', 0};
  EXPECT_EQ(mu::ReplaceNullsWithSpaces(awc, 2), 1);
  EXPECT_EQ(awc[0], L' ');
  EXPECT_EQ(awc[2], 0);

  // The second line starts at offset 7 and the last at 14. An offset that stands on a break gives
  // 0, so a caller cannot tell an empty line from the end of the text, or from an offset outside
  // it, by the result alone.
  const std::string s = "first\r\nsecond\nlast";
  EXPECT_EQ(mu::GetNextLineLength(s, 0), 5);
  EXPECT_EQ(mu::GetNextLineLength(s, 5), 0);
  EXPECT_EQ(mu::GetNextLineLength(s, 7), 6);
  EXPECT_EQ(mu::GetNextLineLength(s, 14), 4);
  EXPECT_EQ(mu::GetNextLineLength(s, 18), 0);
  EXPECT_EQ(mu::GetNextLineLength(s, 99), 0);
  EXPECT_EQ(mu::GetNextLineLength(s, -1), 0);
  EXPECT_EQ(mu::GetNextLineLength(std::wstring(L"ab\rc"), 1), 1);
}

TEST(TextHelpersTokens, PrefixesAndTokens) {
  const wchar_t* const apPrefixes[] = {L"GET ", L"POST ", L"", nullptr};
  // The result is the index of the first entry that the text starts with, and the null pointer
  // ends the list. An empty entry matches any text, so it works as a default only when placed
  // last.
  EXPECT_EQ(mu::FindStringPrefix(L"POST /x", apPrefixes), 1);
  EXPECT_EQ(mu::FindStringPrefix(L"GET", apPrefixes), 2);  // the empty entry matches
  const wchar_t* const apNoEmpty[] = {L"GET ", L"POST ", nullptr};
  EXPECT_EQ(mu::FindStringPrefix(L"PUT /x", apNoEmpty), -1);
  EXPECT_EQ(mu::FindStringPrefix(L"GE", apNoEmpty), -1);

  const char acBuf[] = "abc\r\n\r\nxyz";
  const int iLen = 10;
  EXPECT_EQ(mu::FindTokenInBuffer(acBuf, iLen, "\r\n\r\n", 4), 3);
  EXPECT_EQ(mu::FindTokenInBuffer(acBuf, iLen, "xyz", 3), 7);
  EXPECT_EQ(mu::FindTokenInBuffer(acBuf, 9, "xyz", 3), -1);  // must lie wholly inside
  EXPECT_EQ(mu::FindTokenInBuffer(acBuf, iLen, "", 0), 0);
  EXPECT_EQ(mu::FindTokenInBuffer(acBuf, -1, "a", 1), -1);
  EXPECT_EQ(mu::FindTokenInBuffer(acBuf, iLen, "a", -1), -1);
  EXPECT_EQ(mu::FindTokenInBuffer(acBuf, 2, "abc", 3), -1);
  EXPECT_EQ(mu::FindTokenInBuffer(acBuf, iLen, "q", 1), -1);

  // The value -7 marks slots that must stay unwritten. Matches do not overlap: after the hit at 0
  // the search goes on at 2, so the "aa" at offset 1 is not reported.
  int aiOffsets[4] = {-7, -7, -7, -7};
  EXPECT_EQ(mu::FindTokensInBuffer("aaaa", 4, "aa", 2, aiOffsets, 4), 2);
  EXPECT_EQ(aiOffsets[0], 0);
  EXPECT_EQ(aiOffsets[1], 2);
  EXPECT_EQ(aiOffsets[2], -7);
  EXPECT_EQ(mu::FindTokensInBuffer("a.b.c.d", 7, ".", 1, aiOffsets, 2), 2);  // the maximum
  EXPECT_EQ(aiOffsets[1], 3);
  EXPECT_EQ(mu::FindTokensInBuffer("a", 1, "aa", 2, aiOffsets, 4), 0);
  EXPECT_EQ(mu::FindTokensInBuffer("aaaa", 4, "aa", 2, aiOffsets, 0), 0);
  // An empty token gives no hits here, while FindTokenInBuffer reports one at offset 0. Both calls
  // return 0, but here it is a count and there a position.
  EXPECT_EQ(mu::FindTokensInBuffer("aaaa", 4, "", 0, aiOffsets, 4), 0);

  const wchar_t* wsz = L"  <tag attr>";
  // The flag turns the search around: true finds the first character outside the set, which skips
  // blanks, and false finds the first one inside it. The start position itself is tested too, and
  // reaching the end gives a null pointer.
  EXPECT_EQ(mu::FindNextOf(wsz, L" \t", true), wsz + 2);
  EXPECT_EQ(mu::FindNextOf(wsz, L" >", false), wsz);
  EXPECT_EQ(mu::FindNextOf(wsz + 2, L" >", false), wsz + 6);
  EXPECT_EQ(mu::FindNextOf(wsz, L"!", false), nullptr);
  EXPECT_EQ(mu::FindNextOf(L"   ", L" ", true), nullptr);
}

TEST(TextHelpersDump, HexDumpLines) {
  char acOut[512];
  // A full line takes 80 characters: 9 for the offset column, 23 for each group of eight bytes, 3
  // after each group, 17 for the text and 2 for the line break.
  EXPECT_EQ(mu::HexDump("0123456789ABCDEF", 16, acOut, sizeof(acOut)), 80);
  EXPECT_STREQ(acOut,
               "[0000]   30 31 32 33 34 35 36 37   38 39 41 42 43 44 45 46   01234567 89ABCDEF\r\n");

  const unsigned char ab[20] = {0x00, 0xFF, 'a', ' ', 0x7F, 'Z', 0x10, 0x20, 'q', '.', 0, 0, 0, 0, 0, 0,
                                'x', 0x80, '9', 0x0A};
  const int iWritten = mu::HexDump(ab, 20, acOut, sizeof(acOut));
  // A short last line is padded so that its text still starts at column 61 (9 + 12 + 38 + 2), but
  // nothing is padded after the text. A space shows as a dot in the text column, just like bytes
  // that cannot be printed.
  const std::string sExpected =
      "[0000]   00 FF 61 20 7F 5A 10 20   71 2E 00 00 00 00 00 00   ..a..Z.. q.......\r\n"
      "[0010]   " + std::string("78 80 39 0A ") + std::string(38, ' ') + "  x.9.\r\n";
  EXPECT_EQ(std::string(acOut), sExpected);
  EXPECT_EQ(iWritten, static_cast<int>(sExpected.size()));

  // Only whole lines, with room for the terminator; nothing past the size.
  for (int iSize : {0, 1, 80, 81, 160, 161}) {
    char acGuarded[200];
    memset(acGuarded, '#', sizeof(acGuarded));
    // One line needs 81 bytes and two need 161, because of the terminator. At 80 the line is left
    // out altogether rather than cut.
    const int iLines = iSize >= 161 ? 2 : (iSize >= 81 ? 1 : 0);
    const int iResult = mu::HexDump("0123456789ABCDEF0123456789ABCDEF", 32, acGuarded, iSize);
    EXPECT_EQ(iResult, iLines * 80) << iSize;
    if (iSize > 0) {
      EXPECT_EQ(strlen(acGuarded), static_cast<size_t>(iLines * 80)) << iSize;
    }
    for (int i = iSize; i < 200; ++i) ASSERT_EQ(acGuarded[i], '#') << iSize;
  }
}

TEST(TextHelpersDump, RateAndCountTexts) {
  const struct {
    unsigned long long ull;
    const char* szRate;
    const char* szCount;
  } aCases[] = {
      {0, "0 bps", "0 bytes"},
      {100, "800 bps", "100 bytes"},
      {127, "1016 bps", "127 bytes"},
      {128, "1.0 Kbps", "128 bytes"},
      {1000000, "7.63 Mb/s", "976.6 KB"},
      {1023, "8.0 Kbps" /* 8184 bits */, "1023 bytes"},
      {1536, "12.0 Kbps", "1.5 KB"},
      {1073741824ULL, "8.000 Gb/s", "1.000 GB"},
      {134217728ULL, "1.000 Gb/s", "128.00 MB"},
      {~0ULL, "137438953472.000 Gb/s", "17179869184.000 GB"},
  };
  // Units step by 1024, and the rate is counted in bits: 127 bytes are 1016 bits and stay in bps,
  // while 128 bytes are 1024 bits and become 1.0 Kbps. The largest input must not wrap when
  // multiplied by 8: 2^64 x 8 / 2^30 is 2^37, the expected 137438953472.
  for (const auto& c : aCases) {
    std::string s;
    std::wstring ws;
    mu::GetBitrateString(c.ull, s);
    EXPECT_EQ(s, c.szRate) << c.ull;
    mu::GetBitrateString(c.ull, ws);
    EXPECT_EQ(ws, std::wstring(s.begin(), s.end()));
    mu::GetByteCountString(c.ull, s);
    EXPECT_EQ(s, c.szCount) << c.ull;
    mu::GetByteCountString(c.ull, ws);
    EXPECT_EQ(ws, std::wstring(s.begin(), s.end()));
  }
}

TEST(TextHelpersWave, HeaderFields) {
  unsigned char ab[44];
  mu::SetWaveHeader(ab, 1, 2, 8000, 16000);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ab), 4), "RIFF");
  // The fields are put together byte by byte, so the test does not depend on the byte order of the
  // machine. The top byte is cast first so that the shift by 24 cannot reach a sign bit.
  auto le32 = [&](int i) {
    return static_cast<unsigned int>(ab[i]) | ab[i + 1] << 8 | ab[i + 2] << 16 |
           static_cast<unsigned int>(ab[i + 3]) << 24;
  };
  auto le16 = [&](int i) { return static_cast<unsigned int>(ab[i]) | ab[i + 1] << 8; };
  // The RIFF size leaves out its own first 8 bytes: 16000 data bytes plus 44 - 8 give 16036.
  EXPECT_EQ(le32(4), 16036u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ab) + 8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(16), 16u);
  EXPECT_EQ(le16(20), 1u);
  EXPECT_EQ(le16(22), 1u);
  EXPECT_EQ(le32(24), 8000u);
  EXPECT_EQ(le32(28), 16000u);
  EXPECT_EQ(le16(32), 2u);
  EXPECT_EQ(le16(34), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ab) + 36, 4), "data");
  EXPECT_EQ(le32(40), 16000u);

  int iChannels = 0, iBytes = 0, iRate = 0;
  unsigned int uData = 0;
  ASSERT_TRUE(mu::GetWaveHeaderAttributes(ab, iChannels, iBytes, iRate, uData));
  EXPECT_EQ(iChannels, 1);
  EXPECT_EQ(iBytes, 2);
  EXPECT_EQ(iRate, 8000);
  EXPECT_EQ(uData, 16000u);

  // Each tag is checked; outputs stay untouched on refusal.
  for (int iTagByte : {0, 3, 8, 15, 36, 39}) {
    unsigned char abBad[44];
    memcpy(abBad, ab, 44);
    // Flipping this bit changes one character at the first or last position of "RIFF", "WAVEfmt "
    // or "data", so a comparison that stops one character short is caught.
    abBad[iTagByte] ^= 0x20;
    iChannels = -9;
    EXPECT_FALSE(mu::GetWaveHeaderAttributes(abBad, iChannels, iBytes, iRate, uData)) << iTagByte;
    EXPECT_EQ(iChannels, -9);
  }
}

// python3's wave module reads our header, and we read the header it writes.
TEST(TextHelpersWave, AgreesWithPythonWave) {
  vrxtest::TempDir dir;
  const struct {
    int iChannels, iBytes, iRate;
    unsigned int uFrames;
  } aCases[] = {{1, 2, 8000, 400}, {2, 2, 44100, 1000}, {6, 3, 48000, 10}, {2, 1, 11025, 7}};
  for (const auto& c : aCases) {
    const unsigned int uData = c.uFrames * static_cast<unsigned int>(c.iChannels * c.iBytes);
    unsigned char ab[44];
    mu::SetWaveHeader(ab, c.iChannels, c.iBytes, c.iRate, uData);
    const std::string sOurs = dir.File("ours.wav");
    // The header is followed by as many bytes as it announces, so the reader meets a complete
    // file. The first case has 400 frames x 1 channel x 2 bytes = 800.
    vrxtest::WriteFile(sOurs, std::string(reinterpret_cast<char*>(ab), 44) + std::string(uData, '\x01'));
    std::string sRead;
    vrxtest::RunShell(
        "/usr/bin/python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
        "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), "
        "w.getcomptype())\" '" + sOurs + "' 2>&1",
        &sRead);
    char acExpected[128];
    snprintf(acExpected, sizeof(acExpected), "%d %d %d %u NONE\n", c.iChannels, c.iBytes, c.iRate,
             c.uFrames);
    // Error output is merged into the captured text, so a failure in python appears in this
    // comparison instead of getting lost.
    EXPECT_EQ(sRead, acExpected);

    const std::string sTheirs = dir.File("theirs.wav");
    vrxtest::RunShell(
        "/usr/bin/python3 -c \"import wave,sys; w=wave.open(sys.argv[1],'wb'); "
        "w.setnchannels(int(sys.argv[2])); w.setsampwidth(int(sys.argv[3])); "
        "w.setframerate(int(sys.argv[4])); w.writeframes(bytes(int(sys.argv[5]))); w.close()\" '" +
        sTheirs + "' " + std::to_string(c.iChannels) + " " + std::to_string(c.iBytes) + " " +
        std::to_string(c.iRate) + " " + std::to_string(uData));
    unsigned char abTheirs[44] = {};
    std::ifstream in(sTheirs, std::ios::binary);
    in.read(reinterpret_cast<char*>(abTheirs), 44);
    ASSERT_EQ(in.gcount(), 44);
    int iChannels = 0, iBytes = 0, iRate = 0;
    unsigned int uRead = 0;
    ASSERT_TRUE(mu::GetWaveHeaderAttributes(abTheirs, iChannels, iBytes, iRate, uRead));
    EXPECT_EQ(iChannels, c.iChannels);
    EXPECT_EQ(iBytes, c.iBytes);
    EXPECT_EQ(iRate, c.iRate);
    EXPECT_EQ(uRead, uData);
    EXPECT_EQ(memcmp(abTheirs, ab, 44), 0) << "same header byte for byte";
  }
}

TEST(TextHelpersNumbers, DottedDecimals) {
  const struct {
    const char* szText;
    int iCount;
    int iVersion;
  } aCases[] = {
      {"1.2.3.4", 4, 0x01020304},   {"1.2.3.4.", 3, -1}, {"1.2.3.4.5", 3, -1},
      {"1..2", 1, -1},              {"256.1", 0, -1},    {"10.0.0", 3, -1},
      {"1a", 0, -1},                {"", 0, -1},         {".1", 0, -1},
      {"255.254.0.255", 4, static_cast<int>(0xFFFE00FFu)},
      {"001.2.3.4", 4, 0x01020304},
  };
  for (const auto& c : aCases) {
    const int iLength = static_cast<int>(strlen(c.szText));
    unsigned char ab[4] = {};
    EXPECT_EQ(mu::GetSeparatedDecimalBytes(c.szText, iLength, '.', ab, 4), c.iCount) << c.szText;
    EXPECT_EQ(mu::VersionFromString(c.szText, iLength, '.'), c.iVersion) << c.szText;
    const std::wstring ws(c.szText, c.szText + iLength);
    EXPECT_EQ(mu::GetSeparatedDecimalBytes(ws.c_str(), iLength, L'.', ab, 4), c.iCount) << c.szText;
    EXPECT_EQ(mu::VersionFromString(ws.c_str(), iLength, L'.'), c.iVersion) << c.szText;
  }
  unsigned char ab[4] = {};
  EXPECT_EQ(mu::GetSeparatedDecimalBytes("7.8.9", 5, '.', ab, 4), 3);
  EXPECT_EQ(ab[0], 7);
  EXPECT_EQ(ab[1], 8);
  EXPECT_EQ(ab[2], 9);
  EXPECT_EQ(mu::GetSeparatedDecimalBytes("7.8.9", 3, '.', ab, 4), 2);  // the length counts
  EXPECT_EQ(mu::GetSeparatedDecimalBytes("7.8\0.9", 6, '.', ab, 4), 2);  // so does a zero
  EXPECT_EQ(mu::GetSeparatedDecimalBytes("7.8.9", 5, '.', ab, 0), 0);
  EXPECT_EQ(mu::GetSeparatedDecimalBytes("7-8", 3, '-', ab, 4), 2);
  // Wide characters compare in full: U+012E is not "." even in its low byte.
  EXPECT_EQ(mu::GetSeparatedDecimalBytes(L"1\x012E" L"2", 3, L'.', ab, 4), 0);
}

TEST(TextHelpersNumbers, PrefixLengths) {
  const struct {
    const char* szMask;
    int iBits;
  } aCases[] = {{"255.255.255.0", 24}, {"255.255.0.255", 16}, {"255.255.255.255", 32},
                {"255.128.0.0", 9},    {"0.0.0.0", 0},        {"", 0},
                {"255.255", 16},       {"254.255.255.255", 7}};
  for (const auto& c : aCases) {
    const int iLength = static_cast<int>(strlen(c.szMask));
    EXPECT_EQ(mu::GetIPAddressPrefixLength(c.szMask, iLength, '.'), c.iBits) << c.szMask;
    const std::wstring ws(c.szMask, c.szMask + iLength);
    EXPECT_EQ(mu::GetIPAddressPrefixLength(ws.c_str(), iLength, L'.'), c.iBits) << c.szMask;
  }
}

TEST(TextHelpersIds, UUIDFromClockAndNode) {
  const unsigned char abNode[6] = {0x00, 0x1A, 0x2B, 0xC3, 0xD4, 0xFF};
  // The same clock the identifier reads (time() may lag it by a tick).
  const unsigned long long ullBefore = mu::GetCurrentUTCTime();
  std::string s;
  mu::CreateUUID(abNode, s);
  const unsigned long long ullAfter = mu::GetCurrentUTCTime();
  // This must stop the test on a mismatch, since the fixed positions and substr calls below rely
  // on 36 characters.
  ASSERT_EQ(s.size(), 36u);
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(s[i], '-') << s;
    } else {
      EXPECT_TRUE((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')) << s;
    }
  }
  // The first group holds the low 32 bits of the time in seconds, so both clock readings are
  // masked the same way before they bracket it.
  const unsigned long long ullSeconds = std::stoull(s.substr(0, 8), nullptr, 16);
  EXPECT_GE(ullSeconds, ullBefore & 0xFFFFFFFFULL);
  EXPECT_LE(ullSeconds, ullAfter & 0xFFFFFFFFULL);
  EXPECT_EQ(s.substr(9, 4), "0000");
  EXPECT_EQ(s.substr(14, 4), "0000");
  EXPECT_EQ(s.substr(24), "001a2bc3d4ff");

  std::wstring ws;
  mu::CreateUUID(abNode, ws);
  // Only the length and the node part are checked for the wide form, because the clock may have
  // moved on since the first call.
  EXPECT_EQ(ws.size(), 36u);
  EXPECT_EQ(ws.substr(24), L"001a2bc3d4ff");
}

}  // namespace

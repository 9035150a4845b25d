// JSON values, reader and writer: the text forms, handles and setters, what
// is refused, deep trees, and checks against jq and Python's json module.
#include "core/Json.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Gives the narrow text of a handle as a return value, so expectations can compare it in one
// expression. An empty handle is fine here too and comes out as "null".
std::string ToText(const CJSONObjectPtr& h) {
  std::string s;
  h.ToText(s);
  return s;
}

// The length goes along explicitly, so a NUL byte inside the text counts as input and does not end
// it. The refused "[1]" followed by a NUL, four bytes long, depends on that. On failure the handle
// may still hold what was read so far, so a caller that wants a clean start passes a new handle.
bool Parse(CJSONObjectPtr& h, const std::string& s) { return h.FromText(s.data(), int(s.size())); }

// Installs a logger of Warning and above (it keeps whatever it is offered)
// and gives the logged texts without their severity.
class CLogCapture {
 public:
  std::vector<std::string> Lines() const {
    std::vector<std::string> v = m_logger.Lines();
    // Cuts up to and including the first space, which drops the severity word. A line without a
    // space stays whole: find returns npos, and npos + 1 wraps round to 0, so nothing is erased.
    for (std::string& s : v) s.erase(0, s.find(' ') + 1);
    return v;
  }
  // Joins the lines with a newline after each, so the result is empty when nothing was logged and
  // an exact comparison also fixes the number and order of the lines.
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  // Capturing lasts as long as this member lives, so a capture has to be constructed before the
  // parse it is to watch. A new capture inside a loop body starts each case with no lines from the
  // one before.
  vrxtest::CScopedTestLogger m_logger{IBaseLogger::Warning};
};

// The bit pattern of a double, for comparisons stricter than ==. It tells -0.0 from 0.0, which ==
// calls equal. The copy through memcpy is the well-defined way to look at the bytes; reading
// through a cast pointer would break the aliasing rules.
uint64_t Bits(double d) {
  uint64_t u = 0;
  memcpy(&u, &d, sizeof(u));
  return u;
}

// Reads the counter straight from the shared value. The pointer is dereferenced without a check,
// so use it on handles that hold a value.
int RefCount(const CJSONObjectPtr& h) {
  return static_cast<CJSONObjectRefCountWrapper*>(h.Get())->m_iRefCount;
}

using vrxtest::ReadFile;
using vrxtest::RunTool;
using vrxtest::WriteFile;

}  // namespace

// ---- Reading and writing text ------------------------------------------------

TEST(Json, ReadsAndWritesBackCompactText) {
  // The pairs fix several rules at once: members come out sorted by key, a member whose value is
  // null is dropped, the last of two equal keys wins, one trailing comma is accepted, and literals
  // are read in any letter case. 1e400 overflows to infinity, for which JSON has no number, so it
  // is written as null.
  struct {
    const char* szIn;
    const char* szOut;
  } const aCases[] = {
      {"{\"b\":1,\"a\":[true,null,\"x\"]}", "{ \"a\":[ true, null, \"x\" ], \"b\":1 }"},
      {"[10,20]", "[ 10, 20 ]"},
      {"{\"a\":null}", "{  }"},
      {"[]", "[  ]"},
      {" \t\r\n{ \"k\" : [ ] , \"j\":{} }\n", "{ \"j\":{  }, \"k\":[  ] }"},
      {"{\"a\":1,}", "{ \"a\":1 }"},
      {"[1,]", "[ 1 ]"},
      {"{\"a\":1,\"a\":2}", "{ \"a\":2 }"},
      {"[-5, 1.5, NULL, True, FALSE]", "[ -5, 1.5, null, true, false ]"},
      {"[99999999999, -99999999999, 2147483647, -2147483648]",
       "[ 99999999999, -99999999999, 2147483647, -2147483648 ]"},
      {"[1e400, 2.0, 1234567.0, 1e-7]", "[ null, 2, 1234567, 1e-07 ]"},
      {"\"a\\u0041\\/\\\"\\\\\"", "\"aA\\/\\\"\\\\\""},
      {"{\"\\u00e9\\u20AC\":\"\xF0\x9F\x98\x80\"}",
       "{ \"\xC3\xA9\xE2\x82\xAC\":\"\xF0\x9F\x98\x80\" }"},
      {"\"\\ud83d\\ude00|\\ud83d|\\ude00|\\ud83dx\"", "\"\xF0\x9F\x98\x80|\\ud83d|\\ude00|\\ud83dx\""},
      {"\"tab\there\x01\x1f\"", "\"tab\\there\\u0001\\u001f\""},
      {"null", "null"},
  };
  for (const auto& c : aCases) {
    // A new handle for each case, since a failed parse can leave earlier content in place and a
    // reused one could hide that.
    CJSONObjectPtr h;
    ASSERT_TRUE(Parse(h, c.szIn)) << c.szIn;
    EXPECT_EQ(ToText(h), c.szOut) << c.szIn;
  }
}

TEST(Json, TypesAndTypedGetters) {
  CJSONObjectPtr h;
  ASSERT_TRUE(Parse(h, "{\"b\":1,\"a\":[true,null,\"x\"],\"r\":2.5,\"s\":\"\xC3\xA9\"}"));
  EXPECT_EQ(h.GetType(), eJSONStructure);
  CJSONObjectPtr a = h.GetObject(L"a");
  EXPECT_EQ(a.GetType(), eJSONArray);
  // Fatal on a wrong size, because the lines below rely on three elements. Index 3, one past the
  // end, and index -1 must then give empty handles and not reach outside the list.
  ASSERT_EQ(a.Get()->GetElements()->size(), 3u);
  EXPECT_EQ(a.GetObject(0).GetType(), eJSONBoolean);
  EXPECT_EQ(a.GetObject(1).GetType(), eJSONNull);
  EXPECT_FALSE(a.GetObject(1).IsEmpty());  // a null value, not an empty handle
  EXPECT_EQ(a.GetObject(2).GetType(), eJSONString);
  EXPECT_TRUE(a.GetObject(3).IsEmpty());
  EXPECT_TRUE(a.GetObject(-1).IsEmpty());

  // The start values are ones the document does not contain, so a getter that fails and still
  // writes to its argument is noticed: d must stay -1 after the refused read of "b", and i must
  // stay 1 after the refused read of "r".
  int i = -1;
  double d = -1;
  bool b = false;
  std::wstring ws;
  std::string s;
  EXPECT_TRUE(h.GetValue(L"b", i));
  EXPECT_EQ(i, 1);
  EXPECT_FALSE(h.GetValue(L"b", d));  // an integer is not a real
  EXPECT_EQ(d, -1);
  EXPECT_TRUE(h.GetValue(L"r", d));
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(h.GetValue(L"r", i));
  EXPECT_EQ(i, 1);
  EXPECT_FALSE(h.GetValue(L"b", s));  // a number is not text
  EXPECT_TRUE(h.GetValue(L"s", ws));
  // The bytes C3 A9 become one character: the low five bits of C3 give 3, shifted left by six that
  // is C0, and the low six bits of A9 add 29, which makes E9. The narrow getter below gives the
  // two bytes back.
  EXPECT_EQ(ws, std::wstring(1, wchar_t(0xE9)));
  EXPECT_TRUE(h.GetValue(L"s", s));
  EXPECT_EQ(s, "\xC3\xA9");
  EXPECT_TRUE(a.GetValue(0, b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(a.GetValue(L"x", b));  // an array has no keys
  EXPECT_FALSE(h.GetValue(0, b));     // a structure has no indexes
  EXPECT_FALSE(h.GetValue(L"missing", i));
  EXPECT_FALSE(CJSONObjectPtr().GetValue(i));

  // A real 2.0 is written 2 and reads back as an integer.
  CJSONObjectPtr r(2.0);
  // The type of a real is not kept by the text form. 2.0 is written without a point, the reader
  // takes "2" for an integer, and the getter for a double then refuses it. Code that stores
  // whole-numbered reals has to expect this.
  CJSONObjectPtr back;
  ASSERT_TRUE(Parse(back, ToText(r)));
  EXPECT_EQ(back.GetType(), eJSONInteger);
  d = -1;
  EXPECT_FALSE(back.GetValue(d));
}

TEST(Json, WideAndAdvancingForms) {
  CJSONObjectPtr h;
  // The character outside the basic plane is compared as the same literal in both directions, so
  // the wide forms must neither split nor escape it.
  EXPECT_TRUE(h.FromText(L"{\"k\":\"\U0001F600\"}"));
  std::wstring ws;
  EXPECT_TRUE(h.GetValue(L"k", ws));
  EXPECT_EQ(ws, L"\U0001F600");
  h.ToText(ws);
  EXPECT_EQ(ws, L"{ \"k\":\"\U0001F600\" }");

  // The advancing form reads one value and moves the pointer just past it, so several values can
  // follow each other in one text. White space before a value is skipped, but that after it is
  // left: after the second read the pointer stands on the space of " tail".
  const wchar_t* p = L"  [1,2] {\"a\":3} tail";
  CJSONObjectPtr first, second, third;
  EXPECT_TRUE(first.FromText(&p));
  EXPECT_EQ(ToText(first), "[ 1, 2 ]");
  EXPECT_TRUE(second.FromText(&p));
  EXPECT_EQ(ToText(second), "{ \"a\":3 }");
  EXPECT_STREQ(p, L" tail");
  EXPECT_FALSE(third.FromText(&p));  // "tail" is no value
  // The cast picks the overload that takes a pointer to a pointer; a bare nullptr would be
  // ambiguous between the overloads.
  EXPECT_FALSE(third.FromText(static_cast<const wchar_t**>(nullptr)));

  // An empty handle writes null; ToText replaces the string.
  std::string s = "old";
  CJSONObjectPtr().ToText(s);
  EXPECT_EQ(s, "null");
}

// ---- Refused input ---------------------------------------------------------

TEST(Json, MalformedInputIsRefused) {
  // Near misses of valid text. A trailing comma after a value is accepted elsewhere, but "[,]" and
  // "{,}" have no value before the comma and are refused. The two entries built with a length of 4
  // end in a real NUL byte, which the count keeps in the string. The F8 entry starts a five-byte
  // sequence, a form UTF-8 does not have.
  const std::string aBad[] = {
      "", "   ", "{", "[", "[1,", "[1", "{\"a\"", "{\"a\":", "{\"a\" 1}", "[1 2]", "{'a':1}",
      "{a:1}", "\"abc", "\"abc\\", "\"\\u12\"", "\"\\u12G4\"", "\"\\u", "{\"a\":1} x", "tru", "[,]",
      "{,}", "01x", "[1]]", "{\"a\":1}}", "--1", "{\"a\":}", "[\"a\"", "+", "0x",
      "{\"a\":1;\"b\":2}", "[1;2]", "\x01", std::string("[1]\0", 4), std::string("[\"a\0", 4),
      // Not well-formed UTF-8: a bad continuation, a cut sequence, an overlong zero.
      "[\"\xC3\x41\"]", "[1]\xC3", "[\"\xC0\x80\"]", "[\"\xF8\x88\x80\x80\x80\"]"};
  for (const std::string& s : aBad) {
    CJSONObjectPtr h;
    EXPECT_FALSE(Parse(h, s)) << "accepted: " << s;
  }
  CJSONObjectPtr h;
  EXPECT_FALSE(h.FromText(static_cast<const wchar_t*>(nullptr)));
  // Null text with a positive length and valid text with a negative length must both be refused
  // before a character is looked at.
  EXPECT_FALSE(h.FromText(static_cast<const char*>(nullptr), 3));
  EXPECT_FALSE(h.FromText("[1]", -1));
}

TEST(Json, FailuresLogPositionsNeverTheText) {
  // Positions count from 0. In {"a" 1} the brace is 0, the key with its quotes takes 1 to 3, the
  // space is 4, and the "1" found in place of a colon is 5. Failures at the end of the text name
  // no position.
  struct {
    const char* szIn;
    const char* szExpected;  // one of the logged lines
  } const aCases[] = {
      {"{\"a\" 1}", "Expecting colon after JSON variable name at char #5."},
      {"[1 2]", "Invalid char after JSON array element at char #3"},
      {"{\"a\":1} x", "Invalid char after JSON object at char #8"},
      {"{\"a\":1 x}", "Unexpected character after JSON struct variable at char #7"},
      {"[hunter2]", "Unrecognizable JSON object value at char #1"},
      {"[\"hunter2\\uZZZZ\"]", "Invalid JSON string hex char sequence at char #11"},
      {"[,]", "Empty JSON value at char #1"},
      {"{\"a\":[1,", "JSON array not terminated."},
      {"{\"a\"", "Missing colon after JSON variable name."},
      {"{\"a\":1", "JSON struct not terminated after value."},
      {"{", "JSON struct not terminated."},
      {"[\"hunter2\xC3\x41\"]", "JSON text is not valid UTF-8 near byte #9"},
      {"[\"hunter2\\x41\"]", "Invalid JSON string escape at char #9"},
      {"[0x10]", "Unrecognizable JSON object value at char #1"},
  };
  for (const auto& c : aCases) {
    // Shadows nothing yet and ends with the iteration, so the lines searched below come from this
    // one parse.
    CLogCapture capture;
    CJSONObjectPtr h;
    EXPECT_FALSE(Parse(h, c.szIn)) << c.szIn;
    bool bFound = false;
    // A failure may log more than one line, so it is enough that one of them equals the expected
    // text exactly.
    for (const auto& l : capture.Lines()) bFound |= l == c.szExpected;
    EXPECT_TRUE(bFound) << c.szIn << " logged:\n" << capture.All();
    // The word stands for a secret in the parsed text. Messages may give a position and a reason
    // but must not quote the input, since logs are read more widely than the data.
    EXPECT_EQ(capture.All().find("hunter2"), std::string::npos) << capture.All();
  }
  // A failure inside the text adds where the reader stopped.
  CLogCapture capture;
  CJSONObjectPtr h;
  EXPECT_FALSE(Parse(h, "{\"password\":\"hunter2\" ; }"));
  // Compares the whole log, so both the order and the count matter: first the cause, then the
  // summary with the same position. The semicolon is at 22 because the key with its quotes fills 1
  // to 10, the colon is 11, the value fills 12 to 20 and a space is 21.
  EXPECT_EQ(capture.All(),
            "Unexpected character after JSON struct variable at char #22\n"
            "JSON parse failed at char #22\n");
}

// Numbers by the JSON grammar: integers keep 64 bits, a larger integer is a
// real, and the forms of C's number readers (octal, hex, a leading '+' or
// '.', nan, infinity) are refused rather than read as another number.
TEST(Json, NumbersFollowTheJsonGrammar) {
  const double kInf = std::numeric_limits<double>::infinity();
  // cKind decides which of the two value columns is compared; the other is a filler 0. Note the
  // borders: 9223372036854775807 is still an integer, one more becomes a real. "-0" is the integer
  // 0 and loses its sign, while "-0.0" is a real and keeps it. Numbers too large for a double are
  // accepted as infinity, and 1e-400 as 0.
  struct {
    const char* szText;
    char cKind;  // 'i' integer, 'r' real, '-' refused
    int64_t llInteger;
    double dReal;
  } const aCases[] = {
      {"0", 'i', 0, 0},
      {"-0", 'i', 0, 0},
      {"2147483647", 'i', 2147483647, 0},
      {"2147483648", 'i', 2147483648LL, 0},
      {"3000000000", 'i', 3000000000LL, 0},
      {"-2147483649", 'i', -2147483649LL, 0},
      {"9223372036854775807", 'i', INT64_MAX, 0},
      {"-9223372036854775808", 'i', INT64_MIN, 0},
      {"9223372036854775808", 'r', 0, 9223372036854775808.0},
      {"-9223372036854775809", 'r', 0, -9223372036854775808.0},
      {"18446744073709551616", 'r', 0, 18446744073709551616.0},
      {"123456789012345678901234567890", 'r', 0, 1.2345678901234568e29},
      {"0.1234567", 'r', 0, 0.1234567},
      {"-0.0", 'r', 0, -0.0},
      {"0e0", 'r', 0, 0.0},
      {"1E5", 'r', 0, 1e5},
      {"1e+5", 'r', 0, 1e5},
      {"-2.5E-7", 'r', 0, -2.5e-7},
      {"4.9e-324", 'r', 0, 4.9e-324},
      {"2.2250738585072011e-308", 'r', 0, 2.2250738585072011e-308},
      {"1e400", 'r', 0, kInf},
      {"-1e400", 'r', 0, -kInf},
      {"1e-400", 'r', 0, 0.0},
      {"010", '-', 0, 0},
      {"01", '-', 0, 0},
      {"00", '-', 0, 0},
      {"-01", '-', 0, 0},
      {"0x10", '-', 0, 0},
      {"0X1f", '-', 0, 0},
      {"0x1p3", '-', 0, 0},
      {"+1", '-', 0, 0},
      {".5", '-', 0, 0},
      {"-.5", '-', 0, 0},
      {"1.", '-', 0, 0},
      {"1.e5", '-', 0, 0},
      {"1e", '-', 0, 0},
      {"1e+", '-', 0, 0},
      {"1E-", '-', 0, 0},
      {"1e5.5", '-', 0, 0},
      {"-", '-', 0, 0},
      {"--1", '-', 0, 0},
      {"1_000", '-', 0, 0},
      {"nan", '-', 0, 0},
      {"NaN", '-', 0, 0},
      {"inf", '-', 0, 0},
      {"-inf", '-', 0, 0},
      {"Infinity", '-', 0, 0},
      {"-Infinity", '-', 0, 0},
      {"\\x0b1", '-', 0, 0},         // a vertical tab is no JSON white space
      {"\\x0c1", '-', 0, 0},         // nor is a form feed
      {"\\xEF\\xBC\\x91", '-', 0, 0},  // a full-width digit one
  };
  for (const auto& c : aCases) {
    // The escapes above are for the table; the text gets the bytes.
    std::string sText;
    // Turns each spelled-out \xHH of the table into one byte and copies the rest. Two hex digits
    // must follow the "x".
    for (const char* p = c.szText; *p; ++p) {
      if (p[0] == '\\' && p[1] == 'x') {
        // The two digits are cut out first because strtol would run on into the next one: for
        // \x0b1 it has to read 0b and leave the "1", not read 0b1.
        sText += char(strtol(std::string(p + 2, 2).c_str(), nullptr, 16));
        // Skips three of the four characters of the escape; the loop's own increment takes the
        // fourth.
        p += 3;
      } else {
        sText += *p;
      }
    }
    // The same number stands alone, in an array and in a structure, so it is ended once by the end
    // of the text, once by a bracket and once by a brace.
    for (const std::string& sDoc : {sText, "[" + sText + "]", "{\"k\":" + sText + "}"}) {
      CJSONObjectPtr h;
      const bool bRead = Parse(h, sDoc);
      // Fetches the number according to how the document begins. This runs before the result of
      // the parse is looked at, so for a refused text n comes from whatever the handle holds, and
      // it is not used then.
      CJSONObjectPtr n = sDoc[0] == '[' ? h.GetObject(0) : sDoc[0] == '{' ? h.GetObject(L"k") : h;
      if (c.cKind == '-') {
        EXPECT_FALSE(bRead) << "accepted: " << sDoc;
        continue;
      }
      ASSERT_TRUE(bRead) << sDoc;
      int64_t ll = 0;
      double d = 0;
      if (c.cKind == 'i') {
        EXPECT_EQ(n.GetType(), eJSONInteger) << sDoc;
        EXPECT_TRUE(n.GetValue(ll)) << sDoc;
        EXPECT_EQ(ll, c.llInteger) << sDoc;
      } else {
        EXPECT_EQ(n.GetType(), eJSONReal) << sDoc;
        EXPECT_TRUE(n.GetValue(d)) << sDoc;
        // Compared by bits, so the sign of a zero and the last digit of a rounded value count.
        EXPECT_EQ(Bits(d), Bits(c.dReal)) << sDoc << " read as " << d;
      }
    }
  }
}

TEST(Json, IntegersKeepSixtyFourBits) {
  CJSONObjectPtr h;
  ASSERT_TRUE(Parse(h, "{\"big\":3000000000,\"min\":-9223372036854775808,\"small\":-7}"));
  // An int get of an integer that does not fit fails and leaves the int alone.
  int i = 11;
  // 3000000000 is above the largest int, 2147483647, and "min" is far below the smallest. The int
  // getter has to report that and not hand out the low 32 bits.
  EXPECT_FALSE(h.GetValue(L"big", i));
  EXPECT_FALSE(h.GetValue(L"min", i));
  EXPECT_EQ(i, 11);
  EXPECT_TRUE(h.GetValue(L"small", i));
  EXPECT_EQ(i, -7);
  int64_t ll = 0;
  EXPECT_TRUE(h.GetValue(L"big", ll));
  EXPECT_EQ(ll, 3000000000LL);
  EXPECT_TRUE(h.GetValue(L"small", ll));
  EXPECT_EQ(ll, -7);
  EXPECT_EQ(ToText(h), "{ \"big\":3000000000, \"min\":-9223372036854775808, \"small\":-7 }");
  double d = 0;
  EXPECT_FALSE(h.GetValue(L"big", d));  // still an integer, not a real

  // The setters and getters of every level.
  CJSONObjectPtr arr;
  // Storing at index 1 of an empty handle makes an array and fills index 0 with null. The next
  // line goes through the value itself and not the handle, so both levels of setter are covered on
  // one list.
  arr.SetValue(1, int64_t(INT64_MAX));
  arr.Get()->SetValue(2, int64_t(-5000000000LL));
  EXPECT_EQ(ToText(arr), "[ null, 9223372036854775807, -5000000000 ]");
  EXPECT_TRUE(arr.GetValue(1, ll));
  EXPECT_EQ(ll, INT64_MAX);
  EXPECT_TRUE(arr.Get()->GetValue(2, ll));
  EXPECT_EQ(ll, -5000000000LL);
  EXPECT_FALSE(arr.GetValue(2, i));
  CJSONObjectPtr one(int64_t(42));
  // The width used to store a value does not matter to the getters: 42 came in as 64 bits and is
  // still readable as an int because it fits.
  EXPECT_TRUE(one.GetValue(i));
  EXPECT_EQ(i, 42);
  CJSONObjectPtr keyed;
  // The shift is done on an int64_t; shifting a plain int by 40 would be undefined.
  keyed.SetValue(L"k", int64_t(1) << 40);
  EXPECT_TRUE(keyed.Get()->GetMembers()->GetValue(L"k", ll));
  EXPECT_EQ(ll, int64_t(1) << 40);
}

// Reals come out in the fewest significant digits (of 15, 16, 17) that read
// back to the very same double.
TEST(Json, RealsAreWrittenInTheFewestDigitsThatReadBack) {
  // 1.0 / 3 needs 16 digits and 0.1 + 0.2 needs 17, as 15 would give 0.3 and so another double.
  // The smallest subnormal gets by with the single digit of 5e-324. 9007199254740993 is no double;
  // the literal itself rounds to the even neighbour 9007199254740992 before the writer sees it.
  struct {
    double d;
    const char* szText;
  } const aCases[] = {
      {0.1, "0.1"},
      {0.1234567, "0.1234567"},
      {1234567.0, "1234567"},
      {2.0, "2"},
      {-2.5e-7, "-2.5e-07"},
      {1e-7, "1e-07"},
      {1e15, "1e+15"},
      {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.123, "123456789.123"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {9007199254740993.0, "9007199254740992"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {4.9406564584124654e-324, "5e-324"},
      {-1.5e-323, "-1.5e-323"},
      {2.2250738585072009e-308, "2.225073858507201e-308"},
      {0.0, "0"},
      {-0.0, "-0"},
  };
  for (const auto& c : aCases) {
    CJSONObjectPtr h(c.d);
    EXPECT_EQ(ToText(h), c.szText);
    CJSONObjectPtr back;
    // The text is put in an array, so the number is read back as an element and then fetched by
    // index.
    ASSERT_TRUE(Parse(back, "[" + ToText(h) + "]"));
    double d = 0;
    int64_t ll = 0;
    // The getter for a double succeeds if the text had an exponent or a point, and then the bits
    // must match. Otherwise the text was read as an integer and is compared by value. That also
    // lets -0.0 through: it is written "-0", read as the integer 0, and 0 == -0.0 holds.
    if (back.GetValue(0, d))
      EXPECT_EQ(Bits(d), Bits(c.d)) << c.szText;
    else  // integral values below 1e17 are written as integers
      EXPECT_TRUE(back.GetValue(0, ll) && double(ll) == c.d) << c.szText;
  }
}

// A process that sets a locale with a decimal comma still writes and reads
// JSON numbers with a point.
TEST(Json, NumbersIgnoreTheLocale) {
  vrxtest::TempDir dir;
  // Builds the locale into the temporary directory, so the test does not depend on which locales
  // the machine has installed. Without localedef or its source files the test is skipped, not
  // failed.
  if (RunTool({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", dir.File("de_DE.UTF-8")}) != 0)
    GTEST_SKIP() << "localedef could not build de_DE.UTF-8 (package locales)";
  // setlocale, not newlocale: glibc's newlocale leaks its copy of LOCPATH.
  // The test program runs one test at a time, so the global switch is seen
  // by this thread alone.
  const std::string sPrevious = setlocale(LC_NUMERIC, nullptr);
  // glibc looks for locales in the directory LOCPATH names. It is set just for the one setlocale
  // call and removed right after it, so later lookups and child processes do not see it.
  setenv("LOCPATH", dir.Path().c_str(), 1);
  const bool bGerman = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  unsetenv("LOCPATH");
  // Leaving here needs no restore, because a setlocale call that fails changes nothing.
  if (!bGerman) GTEST_SKIP() << "the de_DE.UTF-8 locale built could not be loaded";
  char sz[16];
  // Records what C's own formatting does under the new locale. It is checked further down, where
  // it proves that the JSON results were really made with a decimal comma in force.
  snprintf(sz, sizeof(sz), "%.1f", 1.5);
  const std::string sLocal = sz;

  CJSONObjectPtr h;
  // From here to the restoring setlocale no fatal check is used. A failing ASSERT returns from the
  // test at once and would leave the comma locale set for the tests that follow, so results are
  // stored now and judged afterwards.
  const bool bRead = Parse(h, "[2.5, 1e-7, 0.1234567]");
  std::string sWritten;
  if (bRead) {
    // Adds a real that did not come from text, so the writer also has to format a value set by
    // code.
    h.SetValue(3, 1.5);
    sWritten = ToText(h);
  }
  setlocale(LC_NUMERIC, sPrevious.c_str());

  ASSERT_EQ(sLocal, "1,5");  // the locale is really in force
  ASSERT_TRUE(bRead);
  EXPECT_EQ(sWritten, "[ 2.5, 1e-07, 0.1234567, 1.5 ]");
}

TEST(Json, StringEscapesFollowTheGrammar) {
  // JSON's own escapes, with hex digits of either case.
  CJSONObjectPtr h;
  // Covers the eight short escapes, then the same code point with upper and lower case hex digits,
  // then a surrogate pair.
  ASSERT_TRUE(Parse(h, "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00E9\\u00e9\\uD83D\\uDE00\""));
  std::wstring ws;
  EXPECT_TRUE(h.GetValue(ws));
  // The pair D83D DE00 becomes one character: D83D minus D800 is 3D, times 400 is F400, plus DE00
  // minus DC00, which is 200, plus 10000 gives 1F600, all in hex.
  EXPECT_EQ(ws, L"\"\\/\b\f\n\r\t\u00e9\u00e9\U0001F600");

  // Any other escape is refused, not read as the character after it.
  for (const char* szEscape : {"\\x41", "\\a", "\\'", "\\0", "\\U0041", "\\v", "\\e", "\\ ",
                               "\\%", "\\\xC3\xA9", "\\u12", "\\u-123", "\\u+123"}) {
    const std::string sDoc = std::string("[\"A") + szEscape + "\"]";
    CJSONObjectPtr bad;
    EXPECT_FALSE(Parse(bad, sDoc)) << "accepted: " << sDoc;
  }

  // A surrogate without its partner is kept, and written back as the escape
  // it came in: its bytes in UTF-8 would not be UTF-8.
  struct {
    const char* szIn;
    const char* szOut;
  } const aSurrogates[] = {
      {"\"\\ud800\"", "\"\\ud800\""},
      {"\"\\uDFFF\"", "\"\\udfff\""},
      {"\"\\ude00\\ud83d\"", "\"\\ude00\\ud83d\""},
      {"\"\\ud83d\\ud83d\\ude00\"", "\"\\ud83d\xF0\x9F\x98\x80\""},
      {"\"\\ud83d\\u0041\"", "\"\\ud83dA\""},
      {"\"\\ud83d\\n\"", "\"\\ud83d\\n\""},
  };
  for (const auto& c : aSurrogates) {
    CJSONObjectPtr s;
    ASSERT_TRUE(Parse(s, c.szIn)) << c.szIn;
    EXPECT_EQ(ToText(s), c.szOut) << c.szIn;
    CJSONObjectPtr back;
    ASSERT_TRUE(Parse(back, ToText(s))) << ToText(s);
    std::wstring wsFirst, wsBack;
    EXPECT_TRUE(s.GetValue(wsFirst));
    EXPECT_TRUE(back.GetValue(wsBack));
    // The second check is on the value, not the text: writing and reading again must not change,
    // drop or join a surrogate.
    EXPECT_EQ(wsBack, wsFirst) << c.szIn;
  }
  // Set through the wide interface as well.
  CJSONObjectPtr wide(std::wstring(1, wchar_t(0xDBFF)) + L"x");
  std::wstring wsText;
  wide.ToText(wsText);
  // Here the surrogate was never an escape, and a wide string could hold it as it is. The writer
  // still escapes it, so the wide and narrow texts follow the same rule.
  EXPECT_EQ(wsText, L"\"\\udbffx\"");
}

TEST(Json, FailedParseKeepsWhatWasRead) {
  CJSONObjectPtr h;
  // The structure is complete before the stray "x" makes the parse fail, so the handle already
  // holds it. A false result therefore does not mean an unchanged or empty handle.
  EXPECT_FALSE(Parse(h, "{\"a\":1} x"));
  int i = 0;
  EXPECT_TRUE(h.GetValue(L"a", i));
  EXPECT_EQ(i, 1);

  // The same handle again: the new array replaces the structure from before. Its two finished
  // elements stay, and the third, cut off before its value, does not appear.
  EXPECT_FALSE(Parse(h, "[1, 2, {\"b\":"));
  EXPECT_EQ(ToText(h), "[ 1, 2 ]");

  // A failed token leaves the previous content.
  CJSONObjectPtr s(L"kept");
  EXPECT_FALSE(Parse(s, "bogus"));
  std::wstring ws;
  EXPECT_TRUE(s.GetValue(ws));
  EXPECT_EQ(ws, L"kept");
}

TEST(Json, NestingDeeperThanTheLimitIsRefused) {
  // Repeats the opening text, puts a 1 in the middle and repeats the closing text. Depth 2 with
  // brackets gives [[1]].
  auto nested = [](int iDepth, const std::string& sOpen, const std::string& sClose) {
    std::string s;
    for (int i = 0; i < iDepth; ++i) s += sOpen;
    s += "1";
    for (int i = 0; i < iDepth; ++i) s += sClose;
    return s;
  };
  CJSONObjectPtr h;
  // The limit itself is still accepted, and one level more is refused further down. Arrays and
  // structures are tried separately, as both have to count towards it.
  EXPECT_TRUE(Parse(h, nested(kMaxJSONDepth, "[", "]")));
  EXPECT_TRUE(Parse(h, nested(kMaxJSONDepth, "{\"k\":", "}")));
  CLogCapture capture;
  EXPECT_FALSE(Parse(h, nested(kMaxJSONDepth + 1, "[", "]")));
  EXPECT_NE(capture.All().find("JSON nesting deeper than"), std::string::npos);
  EXPECT_FALSE(Parse(h, nested(kMaxJSONDepth + 1, "{\"k\":", "}")));
  // A million opening brackets must end in an ordinary refusal and not in an exhausted stack. The
  // last line mixes both kinds, with two levels for each of the 100000 repeats.
  EXPECT_FALSE(Parse(h, std::string(1000000, '[')));
  EXPECT_FALSE(Parse(h, nested(100000, "[{\"k\":", "}]")));
}

// ---- Handles, setters and trees ----------------------------------------------

TEST(Json, HandlesShareOneValue) {
  // The count follows the handles: 1 for a, 2 with the copy b, 3 with c, and back to 1 when the
  // inner block ends. Setting through b changes the one shared value, so a sees the new text and
  // even the new type.
  CJSONObjectPtr a(5);
  EXPECT_EQ(RefCount(a), 1);
  {
    CJSONObjectPtr b = a;
    EXPECT_EQ(RefCount(a), 2);
    b.SetValue(L"changed");
    std::wstring ws;
    EXPECT_TRUE(a.GetValue(ws));
    EXPECT_EQ(ws, L"changed");
    CJSONObjectPtr c;
    c = b;
    CJSONObjectPtr& cSame = c;
    // Assigning a handle to itself must leave the count at 3. A version that let go of the old
    // value first and did not restore the balance would show up here or in the count after the
    // block.
    c = cSame;  // the same value: nothing changes
    EXPECT_EQ(RefCount(a), 3);
  }
  EXPECT_EQ(RefCount(a), 1);
  // Assigning a member of the held value to the handle keeps the member alive.
  CJSONObjectPtr t;
  t.SetValue(L"k", L"v");
  // The structure held the member, and this assignment lets go of the structure. The member
  // survives because the temporary handle on the right has its own reference; afterwards t is its
  // sole holder, hence the count of 1.
  t = t.GetObject(L"k");
  EXPECT_EQ(ToText(t), "\"v\"");
  EXPECT_EQ(RefCount(t), 1);
  // The constructors make a value of their argument's type (a text literal
  // is a string, not a boolean).
  EXPECT_EQ(CJSONObjectPtr(L"x").GetType(), eJSONString);
  EXPECT_EQ(CJSONObjectPtr("x").GetType(), eJSONString);
  EXPECT_EQ(CJSONObjectPtr(std::string("x")).GetType(), eJSONString);
  EXPECT_EQ(CJSONObjectPtr(true).GetType(), eJSONBoolean);
  EXPECT_EQ(CJSONObjectPtr(1.5).GetType(), eJSONReal);
  // Handing over a null pointer gives a handle of type null and must not crash when the type is
  // asked for.
  EXPECT_EQ(CJSONObjectPtr(static_cast<CJSONObjectRefCountWrapper*>(nullptr)).GetType(), eJSONNull);
}

TEST(Json, MemberAndElementSetters) {
  CJSONObjectPtr h;
  h.SetValue(L"name", "dev\xC3\xA9");
  h.SetValue(L"n", 3);
  h.SetValue(L"on", true);
  EXPECT_EQ(h.GetType(), eJSONStructure);
  EXPECT_EQ(ToText(h), "{ \"n\":3, \"name\":\"dev\xC3\xA9\", \"on\":true }");
  // Setting a member to an empty handle removes it. A handle that holds a null value does the same
  // two lines later, so a structure keeps no null members by either way.
  h.SetValue(L"n", CJSONObjectPtr());
  CJSONObjectPtr nullValue;
  // Puts a real null value into the handle; without this call it would be an empty handle, the
  // case tried just before.
  nullValue.CreateOrUse();
  h.SetValue(L"on", nullValue);
  EXPECT_EQ(ToText(h), "{ \"name\":\"dev\xC3\xA9\" }");

  CJSONObjectPtr arr;
  // Storing past the end grows the list and fills the gap with nulls, so index 3 on an empty
  // handle gives four elements.
  arr.SetValue(3, 1);
  EXPECT_EQ(ToText(arr), "[ null, null, null, 1 ]");
  // A negative index is ignored, without an error and without converting or growing the list.
  arr.SetValue(-1, 7);
  EXPECT_EQ(arr.Get()->GetElements()->size(), 4u);
  // An element stored at a position that grows the list, from the list itself.
  arr.SetValue(100, (*arr.Get()->GetElements())[3]);
  int i = 0;
  // The value passed in was an element of the very list that had to grow. Growing may move the
  // elements, so the setter must have hold of the value by then; a 1 at index 100 shows that it
  // did.
  EXPECT_TRUE(arr.GetValue(100, i));
  EXPECT_EQ(i, 1);

  // Members are shared, not copied; a member set turns an array into a structure.
  CJSONObjectPtr shared(L"s");
  arr.SetValue(L"x", shared);
  arr.SetValue(L"y", shared);
  // Both members refer to the value that shared holds, so one set through shared changes x and y
  // together. To store independent values, make a new handle for each.
  shared.SetValue(9);
  EXPECT_EQ(ToText(arr), "{ \"x\":9, \"y\":9 }");
  // A scalar set replaces a structure.
  arr.SetValue(1.5);
  EXPECT_EQ(ToText(arr), "1.5");
  // The members of the former structure are gone after the scalar set, and asking for them gives a
  // null pointer. Callers have to check the type or the pointer first.
  EXPECT_EQ(arr.Get()->GetMembers(), nullptr);
}

TEST(Json, WriterEscapesAndNonFiniteReals) {
  CJSONObjectPtr h;
  std::wstring ws = L"q\"b\\s/t\tn\nr\rf\fb\b";
  // The control characters are appended one by one. A NUL inside the literal would end it there
  // when the string is built from a pointer.
  ws += wchar_t(1);
  ws += wchar_t(0x7F);
  ws += wchar_t(0);
  ws += L"\U0001F600";
  h.SetValue(L"s", ws);
  h.SetValue(L"inf", std::numeric_limits<double>::infinity());
  // JSON has no spelling for NaN or infinity, so both members appear as null in the text. They are
  // still in this tree; it is reading the text back that drops them.
  h.SetValue(L"nan", std::nan(""));
  std::wstring wsText;
  h.ToText(wsText);
  EXPECT_EQ(wsText,
            L"{ \"inf\":null, \"nan\":null, \"s\":\"q\\\"b\\\\s\\/t\\tn\\nr\\rf\\fb\\b\\u0001\x7f"
            L"\\u0000\U0001F600\" }");
  CJSONObjectPtr back;
  ASSERT_TRUE(back.FromText(wsText.c_str()));
  std::wstring wsBack;
  EXPECT_TRUE(back.GetValue(L"s", wsBack));
  EXPECT_EQ(wsBack, ws);
}

// Releasing and writing a tree far deeper than the stack could follow.
TEST(Json, DeepTreesAreWrittenAndFreedWithoutRecursion) {
  // Far more levels than a function calling itself per level could be sure to have stack for. The
  // reader would refuse such a text for its depth, so it is measured here and not parsed back.
  const int kDepth = 200000;
  CJSONObjectPtr cur(1);
  // Builds from the inside out. Each new parent takes the chain so far, and once the loop variable
  // is gone each level is held by its parent alone. The last i is 199999, which is odd, so the
  // outermost level is an array.
  for (int i = 0; i < kDepth; ++i) {
    CJSONObjectPtr parent;
    if (i % 2)
      parent.SetValue(0, cur);
    else
      parent.SetValue(L"k", cur);
    cur = parent;
  }
  std::wstring ws;
  cur.ToText(ws);
  // Each structure level adds 8 characters, each array level 4.
  EXPECT_EQ(ws.size(), size_t(kDepth / 2) * 8 + size_t(kDepth / 2) * 4 + 1);
  // The length above is 100000 times 8 for the structures, 100000 times 4 for the arrays and 1 for
  // the innermost digit, 1200001 in total. The start shows the two kinds alternating from an
  // array.
  EXPECT_EQ(ws.substr(0, 10), L"[ { \"k\":[ ");
  // cur was the sole reference to the outermost level, so this one assignment sets off the release
  // of 200000 nested values.
  cur = CJSONObjectPtr();  // the whole chain goes here
  EXPECT_TRUE(cur.IsEmpty());
}

// ---- Independent tools -------------------------------------------------------

TEST(Json, OurTextPassesJq) {
  vrxtest::TempDir dir;
  const std::wstring aStrings[] = {L"",
                                   L"plain",
                                   L"q\"b\\s/",
                                   L"\t\n\r\f\b",
                                   std::wstring(1, wchar_t(1)) + L"\x1f\x7f",
                                   L"\u00e9\u20ac\uffff",
                                   L"\U0001F600\U0010FFFD",
                                   std::wstring(1, wchar_t(0)) + L"z"};
  CJSONObjectPtr doc, strings;
  std::string sExpectStrings = "[";
  // Fills the array and builds the text jq should print for it, each string as its list of code
  // points. The empty string gives [] and "plain" gives [112,108,97,105,110]. This counts on one
  // wchar_t holding a whole code point.
  for (size_t i = 0; i < sizeof(aStrings) / sizeof(aStrings[0]); ++i) {
    strings.SetValue(int(i), aStrings[i]);
    sExpectStrings += i ? ",[" : "[";
    for (size_t k = 0; k < aStrings[i].size(); ++k)
      sExpectStrings += (k ? "," : "") + std::to_string(uint32_t(aStrings[i][k]));
    sExpectStrings += "]";
  }
  doc.SetValue(L"strings", strings);
  sExpectStrings += "]";
  CJSONObjectPtr keyed;
  // The keys are set out of order and contain a quote, a slash and characters beyond ASCII, so
  // escaping is tried in keys as well as in values.
  keyed.SetValue(L"b\u00e9", 1);
  keyed.SetValue(L"a\"/", 2);
  keyed.SetValue(L"\U0001F600", 3);
  doc.SetValue(L"keyed", keyed);
  CJSONObjectPtr emptyObj, emptyArr;
  // Makes a present but empty structure, and the next line an empty array. Left as empty handles
  // they would not show up in the document, since a member set to an empty handle is removed.
  emptyObj.CreateOrUse().SetStructure();
  emptyArr.CreateOrUse().SetArray();
  doc.SetValue(L"empty_obj", emptyObj);
  doc.SetValue(L"empty_arr", emptyArr);
  CJSONObjectPtr nums;
  // Written as a subtraction because 2147483648 does not fit an int, and its negation would have a
  // wider type and choose another setter.
  nums.SetValue(0, -2147483647 - 1);
  nums.SetValue(1, 1234567.0);
  nums.SetValue(2, 1e-300);
  nums.SetValue(3, -0.0);
  nums.SetValue(4, std::nan(""));
  nums.SetValue(5, true);
  // An empty handle as an array element keeps its place as null, unlike a member. The types
  // expected from jq therefore show null at index 4, for NaN, and at index 6.
  nums.SetValue(6, CJSONObjectPtr());
  doc.SetValue(L"nums", nums);

  std::string sPath = dir.File("doc.json");
  WriteFile(sPath, ToText(doc));
  std::string sOut;
  // With -e jq's exit status also depends on its last output, which here is the whole document, so
  // 0 means that it parsed and was not null or false.
  EXPECT_EQ(RunTool({"/usr/bin/jq", "-e", ".", sPath}, &sOut), 0) << ReadFile(sPath);
  ASSERT_EQ(RunTool({"/usr/bin/jq", "-c",
                     "[(.strings | map(explode)), (.keyed | keys | map(explode)), .keyed[],"
                     " .empty_obj, .empty_arr, (.nums | map(type))]",
                     sPath},
                    &sOut),
            0);
  // Expected in order: the strings, the keys sorted by code point, then the values in the order of
  // the keys in our text. a"/ holds 2 and comes before the key starting with b, which holds 1, so
  // 2,1,3 also confirms the writer's sorting.
  EXPECT_EQ(sOut,
            "[" + sExpectStrings +
                ",[[97,34,47],[98,233],[128512]],2,1,3,{},[],"
                "[\"number\",\"number\",\"number\",\"number\",\"null\",\"boolean\",\"null\"]]\n");
}

namespace {

// The tree as lines "path<TAB>type<TAB>value", members in key order; strings
// and keys as hex of their UTF-8, reals with 17 digits.
void Flatten(const CJSONObjectPtr& h, const std::string& sPath, std::vector<std::string>& vLines) {
  std::string sHex, s;
  char sz[64];
  // Adds one line per value and goes down into containers with a longer path. {"a":[5]} at an
  // empty path gives "<TAB>struct<TAB>1", "/k61<TAB>array<TAB>1" and "/k61/i0<TAB>int<TAB>5". The
  // format must stay the same as in the Python function flat, since the two outputs are compared
  // as text.
  switch (h.GetType()) {
    case eJSONNull:
      vLines.push_back(sPath + "\tnull");
      break;
    case eJSONInteger: {
      int i = 0;
      // An int is enough because the generator stays within 32 bits. For a larger integer the
      // getter would fail and the line would show 0.
      h.GetValue(i);
      vLines.push_back(sPath + "\tint\t" + std::to_string(i));
      break;
    }
    case eJSONReal: {
      double d = 0;
      h.GetValue(d);
      // 17 significant digits tell any two doubles apart, and Python formats its side with the
      // same pattern, so 2.0 appears as "2" in both.
      snprintf(sz, sizeof(sz), "%.17g", d);
      vLines.push_back(sPath + "\treal\t" + sz);
      break;
    }
    case eJSONBoolean: {
      bool b = false;
      h.GetValue(b);
      vLines.push_back(sPath + "\tbool\t" + (b ? "true" : "false"));
      break;
    }
    case eJSONString:
      h.GetValue(s);
      mu::BufferToHex(s.data(), int(s.size()), mu::eLetterCaseLower, sHex);
      vLines.push_back(sPath + "\tstring\t" + sHex);
      break;
    case eJSONStructure: {
      const CJSONVarsMap& members = *h.Get()->GetMembers();
      vLines.push_back(sPath + "\tstruct\t" + std::to_string(members.size()));
      // The map's key order has to agree with Python's sort by code point, or equal trees would
      // give their lines in a different order.
      for (const auto& kv : members) {
        s = vrxtest::Narrow(kv.first);
        // Keys go into the path as hex, so a tab, a newline or a slash in a key cannot be mistaken
        // for part of the line format.
        mu::BufferToHex(s.data(), int(s.size()), mu::eLetterCaseLower, sHex);
        Flatten(kv.second, sPath + "/k" + sHex, vLines);
      }
      break;
    }
    case eJSONArray: {
      const CJSONArray& elements = *h.Get()->GetElements();
      vLines.push_back(sPath + "\tarray\t" + std::to_string(elements.size()));
      for (size_t i = 0; i < elements.size(); ++i)
        Flatten(elements[i], sPath + "/i" + std::to_string(i), vLines);
      break;
    }
  }
}

// Random documents from Python's json module, in three spellings, with
// Python's own view of each flattened the same way (members whose value is
// null are left out: the reader does not keep them).
const char kPythonGenerator[] = R"PY(
import json, random, sys
out = sys.argv[1]
rnd = random.Random(20240611)
chars = ['a', 'Z', '0', ' ', '"', '\\', '/', '\b', '\f', '\n', '\r', '\t', '\x01', '\x1f',
         '\x7f', '\u00e9', '\u20ac', '\u0800', '\uffff', '\u4e2d', '\U0001F600', '\U0010FFFD']
def rstr():
    return ''.join(rnd.choice(chars) for _ in range(rnd.randint(0, 8)))
def rval(depth):
    k = rnd.randint(0, 9 if depth < 5 else 5)
    if k == 0: return None
    if k == 1: return rnd.choice([True, False])
    if k == 2: return rnd.randint(-2**31, 2**31 - 1)
    if k == 3: return rnd.choice([0, -1, 7, 2147483647, -2147483648])
    if k == 4: return rnd.choice([0.5, -1e-300, 1.7976931348623157e308, 1e21, -2.5e-7,
                                  123456.789, 2.0, rnd.uniform(-1e6, 1e6)])
    if k == 5: return rstr()
    if k in (6, 7): return {rstr(): rval(depth + 1) for _ in range(rnd.randint(0, 4))}
    return [rval(depth + 1) for _ in range(rnd.randint(0, 4))]
def hx(s):
    return s.encode('utf-8').hex()
def flat(v, path, lines):
    if v is None: lines.append(path + '\tnull')
    elif isinstance(v, bool): lines.append(path + '\tbool\t' + ('true' if v else 'false'))
    elif isinstance(v, int): lines.append(path + '\tint\t' + str(v))
    elif isinstance(v, float): lines.append(path + '\treal\t' + ('%.17g' % v))
    elif isinstance(v, str): lines.append(path + '\tstring\t' + hx(v))
    elif isinstance(v, dict):
        keys = sorted(k for k in v if v[k] is not None)
        lines.append(path + '\tstruct\t' + str(len(keys)))
        for k in keys: flat(v[k], path + '/k' + hx(k), lines)
    else:
        lines.append(path + '\tarray\t' + str(len(v)))
        for i, e in enumerate(v): flat(e, path + '/i' + str(i), lines)
for n in range(40):
    v = rval(0) if n % 5 == 0 else (rval(1) if n % 2 else {rstr(): rval(1) for _ in range(5)})
    lines = []
    flat(v, '', lines)
    with open('%s/flat_%d.txt' % (out, n), 'w') as f: f.write('\n'.join(lines) + '\n')
    texts = [json.dumps(v), json.dumps(v, ensure_ascii=False), json.dumps(v, indent=2)]
    for j, t in enumerate(texts):
        with open('%s/doc_%d_%d.json' % (out, n, j), 'wb') as f: f.write(t.encode('utf-8'))
)PY";

}  // namespace

TEST(Json, PythonDocumentsReadBackToEqualValues) {
  vrxtest::TempDir dir;
  std::string sOut;
  // The script has a fixed seed and writes flat_N.txt with its own view of a value, and doc_N_0 to
  // doc_N_2 with the value's three spellings. All three must flatten to the same lines.
  ASSERT_EQ(RunTool({"/usr/bin/python3", "-c", kPythonGenerator, dir.Path()}, &sOut), 0);
  for (int n = 0; n < 40; ++n) {
    std::string sFlat = ReadFile(dir.File("flat_" + std::to_string(n) + ".txt"));
    // A flattened value has at least one line, so an empty result means the file was not written
    // or not read.
    ASSERT_FALSE(sFlat.empty());
    for (int j = 0; j < 3; ++j) {
      std::string sName = "doc_" + std::to_string(n) + "_" + std::to_string(j) + ".json";
      std::string sDoc = ReadFile(dir.File(sName));
      CJSONObjectPtr h;
      ASSERT_TRUE(Parse(h, sDoc)) << sName << ": " << sDoc;
      std::vector<std::string> vLines;
      // The path of the root is empty, so its line starts with the tab.
      Flatten(h, "", vLines);
      std::string sOurs;
      for (const auto& l : vLines) sOurs += l + "\n";
      EXPECT_EQ(sOurs, sFlat) << sName << ": " << sDoc;
      // What we write reads back to the same tree.
      CJSONObjectPtr again;
      ASSERT_TRUE(Parse(again, ToText(h))) << ToText(h);
      // Compares texts, not flattened trees, because 2.0 is written as 2 and comes back as an
      // integer. The type changes on this second reading, but the text must not.
      EXPECT_EQ(ToText(again), ToText(h));
    }
  }
}

namespace {

// Python's json module as the judge of numbers, strings and whole documents.
// make-cases writes cases.txt, one case a line: the UTF-8 text in hex, then
// "ok" or "bad", then the kind and value Python reads (int: 64-bit decimal;
// real: the double's bits in hex, a larger integer taken as a real; string:
// code points in hex joined by '.'). Python reads them with strict=False,
// the one liberty we share: raw control characters inside strings.
// check-cases reads ours.txt (case index, our written text in hex) and
// prints each case whose text is not strict UTF-8 JSON, does not read back
// to Python's value, or is a real not written in its shortest digits.
// make-docs writes documents of random trees in three spellings and
// docs.txt naming them; check-docs compares each with ours_<name>.
// Both checks end with "done".
const char kPythonJsonJudge[] = R"PY(
import json, random, struct, sys
mode, out = sys.argv[1], sys.argv[2]
rnd = random.Random(20261217)

def no_constant(name):
    raise ValueError(name)

def loads(text, strict):
    return json.loads(text, parse_constant=no_constant, strict=strict)

def bits(f):
    return '%016x' % struct.unpack('<Q', struct.pack('<d', f))[0]

def as_real(n):
    try:
        return float(n)
    except OverflowError:
        return float('inf') if n > 0 else float('-inf')

def rfloat():
    while True:
        f = struct.unpack('<d', struct.pack('<Q', rnd.getrandbits(64)))[0]
        if f == f and abs(f) != float('inf'):
            return f

def rdigits(n):
    return ''.join(rnd.choice('0123456789') for _ in range(n))

def number_cases():
    cases = []
    for b in (31, 32, 53, 63, 64):
        for d in range(-3, 4):
            for sign in ('', '-'):
                cases.append(sign + str(2 ** b + d))
    for _ in range(300):
        cases.append(rnd.choice(['', '-']) + str(rnd.randint(0, 10 ** rnd.randint(1, 30))))
    for _ in range(400):
        cases.append(repr(rfloat()))
    for _ in range(200):
        cases.append(repr(rnd.uniform(-1, 1) * 10.0 ** rnd.randint(-30, 30)))
    for _ in range(400):
        t = rnd.choice(['', '-'])
        t += rnd.choice(['0', rnd.choice('123456789') + rdigits(rnd.randint(0, 20))])
        if rnd.random() < 0.6:
            t += '.' + rdigits(rnd.randint(1, 25))
        if rnd.random() < 0.6:
            t += rnd.choice('eE') + rnd.choice(['', '+', '-']) + str(rnd.randint(0, 400))
        cases.append(t)
    valid = list(cases)
    mutations = [lambda t: '+' + t, lambda t: '0' + t, lambda t: '.' + t, lambda t: t + '.',
                 lambda t: t + 'e', lambda t: t + 'E+', lambda t: '0x' + t, lambda t: '0X' + t,
                 lambda t: t.replace('.', '.e'), lambda t: t.replace('-', '--'),
                 lambda t: t.replace('e', '.'), lambda t: t + 'x', lambda t: t.replace('.', ','),
                 lambda t: t.replace('.', ''), lambda t: '-' + t, lambda t: t + '\x0b',
                 lambda t: '\x0c' + t, lambda t: t.replace('1', '\uff11')]
    for _ in range(500):
        cases.append(rnd.choice(mutations)(rnd.choice(valid)))
    cases += ['nan', 'NaN', '-NaN', 'inf', '-inf', 'Infinity', '-Infinity', 'infinity', '010',
              '0x10', '+1', '.5', '01', '1.', '-', '', '1e', '0e0', '-0', '-0.0', '1e400',
              '-1e400', '1e-400', '4.9e-324', '2.4703282292062327e-324',
              '2.4703282292062328e-324', '1.7976931348623157e308', '1.7976931348623158e308',
              '1.7976931348623159e308', '0.1234567', '3000000000', '1' + '0' * 400]
    return cases

def string_cases():
    plain = ['a', 'Z', ' ', '\u00e9', '\u20ac', '\uffff', '\U0001F600', '\U0010FFFD',
             '\t', '\x01', '\x1f', '\x7f', '\x00', '\n']
    escapes = ['\\"', '\\\\', '\\/', '\\b', '\\f', '\\n', '\\r', '\\t', '\\ud83d\\ude00',
               '\\uD83D\\uDE00', '\\ud800', '\\udfff', '\\ude00\\ud83d', '\\u00E9', '\\u0000']
    bad = ['\\x41', '\\a', "\\'", '\\0', '\\U0041', '\\v', '\\e', '\\ ', '\\%', '\\\u00e9',
           '\\u12', '\\u12g4', '\\u-123', '\\']
    cases = []
    for _ in range(600):
        parts = []
        for _ in range(rnd.randint(0, 8)):
            k = rnd.random()
            if k < 0.45:
                parts.append(rnd.choice(plain))
            elif k < 0.75:
                parts.append(rnd.choice(escapes))
            elif k < 0.9:
                parts.append('\\u%04x' % rnd.randint(0, 0xffff))
            elif k < 0.97:
                parts.append(rnd.choice(bad))
            else:
                parts.append('"')
        t = '"' + ''.join(parts)
        if rnd.random() < 0.95:
            t += '"'
        cases.append(t)
    return cases

def document_cases():
    return ['[1,2]', '{"a":[1,{"b":2.5}]}', '[1 2]', '{"a" 1}', '[01]', '[.5]', '[+1]',
            '["\\x41"]', '{"a":+1}', '[0x10]', '[1e5,-0,3000000000]', '{"k":nan}',
            '[Infinity]', '[-Infinity]', '["\\ud800"]', '[1,[2,[3,"\\u0041"]]]']

def kind_and_value(v):
    if isinstance(v, bool) or v is None or isinstance(v, (list, dict)):
        return 'other\t'
    if isinstance(v, int):
        if -2 ** 63 <= v < 2 ** 63:
            return 'int\t' + str(v)
        return 'real\t' + bits(as_real(v))
    if isinstance(v, float):
        return 'real\t' + bits(v)
    return 'string\t' + '.'.join('%x' % ord(c) for c in v)

def digits(text):
    mantissa = text.lstrip('-').split('e')[0].split('E')[0].replace('.', '')
    return mantissa.lstrip('0').rstrip('0')

def differ(a, b, path=''):
    # Where b (python's reading of ours) differs from a (its reading of the
    # input), or None. Members that are null on either side are not kept.
    if isinstance(a, dict):
        if not isinstance(b, dict):
            return path + ': not a structure'
        def kept(d):
            return {k for k in d if d[k] is not None and not (
                isinstance(d[k], float) and abs(d[k]) == float('inf'))}
        if kept(a) != kept(b):
            return path + ': keys %r' % sorted(kept(a) ^ kept(b))
        for k in sorted(kept(a)):
            d = differ(a[k], b[k], path + '/' + repr(k))
            if d:
                return d
        return None
    if isinstance(a, list):
        if not isinstance(b, list) or len(a) != len(b):
            return path + ': not an array of %d' % len(a)
        for i, (x, y) in enumerate(zip(a, b)):
            d = differ(x, y, path + '/%d' % i)
            if d:
                return d
        return None
    ok = False
    if isinstance(a, bool) or a is None:
        ok = b is a
    elif isinstance(a, int) and -2 ** 63 <= a < 2 ** 63:
        ok = type(b) is int and b == a
    elif isinstance(a, (int, float)):
        f = as_real(a)
        ok = b is None if abs(f) == float('inf') else (
            type(b) in (int, float) and float(b) == f)
    else:
        ok = type(b) is str and b == a
    return None if ok else path + ': %r became %r' % (a, b)

def rnumber():
    k = rnd.randint(0, 7)
    if k == 0: return rnd.randint(-2 ** 31, 2 ** 31 - 1)
    if k == 1: return rnd.randint(-2 ** 63, 2 ** 63 - 1)
    if k == 2: return rnd.choice([-1, 1]) * (2 ** 63 + rnd.randint(0, 2 ** 70))
    if k == 3: return rnd.choice([2 ** 63 - 1, -2 ** 63, 2 ** 32, 0, -1])
    if k == 4: return rfloat()
    if k == 5: return rnd.uniform(-1, 1) * 10.0 ** rnd.randint(-30, 30)
    return rnd.choice([0.1234567, 1e21, 5e-324, 2.0, -0.0, 1.7976931348623157e308, 0.1 + 0.2])

def rstring():
    chars = ['a', 'Z', '0', ' ', '"', '\\', '/', '\b', '\f', '\n', '\r', '\t', '\x00', '\x01',
             '\x1f', '\x7f', '\u00e9', '\u20ac', '\u0800', '\uffff', '\u4e2d', '\U0001F600',
             '\U0010FFFD', '\ud800', '\udfff', '\udbff', '\U0010FFFF']
    return ''.join(rnd.choice(chars) for _ in range(rnd.randint(0, 10)))

def rvalue(depth):
    k = rnd.randint(0, 9 if depth < 6 else 4)
    if k == 0: return None
    if k == 1: return rnd.choice([True, False])
    if k in (2, 3): return rnumber()
    if k == 4: return rstring()
    if k in (5, 6, 7): return {rstring(): rvalue(depth + 1) for _ in range(rnd.randint(0, 5))}
    return [rvalue(depth + 1) for _ in range(rnd.randint(0, 5))]

if mode == 'make-cases':
    with open(out + '/cases.txt', 'w') as f:
        for t in number_cases() + string_cases() + document_cases():
            try:
                line = 'ok\t' + kind_and_value(loads(t, False))
            except ValueError:
                line = 'bad\t\t'
            f.write(t.encode('utf-8', 'surrogatepass').hex() + '\t' + line + '\n')
elif mode == 'check-cases':
    texts = [bytes.fromhex(l.split('\t')[0]).decode('utf-8')
             for l in open(out + '/cases.txt').read().splitlines()]
    for line in open(out + '/ours.txt').read().splitlines():
        index, ours_hex = line.split('\t')
        t = texts[int(index)]
        try:
            ours = bytes.fromhex(ours_hex).decode('utf-8')
            back = loads(ours, True)
        except ValueError as e:
            print('case %s %r: we wrote %r, not JSON in UTF-8: %s' % (index, t, ours_hex, e))
            continue
        v = loads(t, False)
        d = differ(v, back)
        if d:
            print('case %s %r: we wrote %r (%s)' % (index, t, ours, d))
        elif isinstance(v, float) and abs(v) != float('inf'):
            ref, got = digits(repr(v)), digits(ours)
            if (len(ref) <= 15 and got != ref) or len(got) > 17:
                print('case %s %r: we wrote %r, shortest is %r' % (index, t, ours, repr(v)))
    print('done')
elif mode == 'make-docs':
    names = []
    for n in range(60):
        v = rvalue(0) if n % 4 == 0 else {rstring(): rvalue(1) for _ in range(6)}
        texts = [json.dumps(v), json.dumps(v, indent=2, sort_keys=True)]
        try:
            texts.append(json.dumps(v, ensure_ascii=False).encode('utf-8').decode('utf-8'))
        except UnicodeEncodeError:
            pass  # a lone surrogate has no UTF-8 form: only its escaped spellings
        for j, t in enumerate(texts):
            names.append('doc_%d_%d.json' % (n, j))
            with open(out + '/' + names[-1], 'wb') as f:
                f.write(t.encode('utf-8'))
    with open(out + '/docs.txt', 'w') as f:
        f.write('\n'.join(names) + '\n')
elif mode == 'check-docs':
    for name in open(out + '/docs.txt').read().split():
        v = json.loads(open(out + '/' + name, 'rb').read().decode('utf-8'))
        ours = open(out + '/ours_' + name, 'rb').read()
        try:
            back = loads(ours.decode('utf-8'), True)
        except ValueError as e:
            print('%s: we wrote text that is not JSON in UTF-8: %s' % (name, e))
            continue
        d = differ(v, back)
        if d:
            print('%s: %s' % (name, d))
    print('done')
)PY";

// Runs the script in one of its modes. After -c Python counts the arguments from 1, so the mode is
// argv[1] and the directory argv[2]. A failing exit status is recorded without stopping the test,
// and the output is returned either way. The make modes print nothing when they succeed.
std::string RunJudge(const std::string& sMode, const vrxtest::TempDir& dir) {
  std::string sOut;
  EXPECT_EQ(RunTool({"/usr/bin/python3", "-c", kPythonJsonJudge, sMode, dir.Path()}, &sOut), 0)
      << sMode;
  return sOut;
}

// Hex keeps a text with tabs or newlines on one line of the exchange files, where both are
// separators.
std::string Hex(const std::string& s) {
  std::string sHex;
  mu::BufferToHex(s.data(), int(s.size()), mu::eLetterCaseLower, sHex);
  return sHex;
}

// Two digits make one byte, so "5b315d" becomes "[1]". An empty input gives an empty string, which
// is needed because the empty text is one of the cases.
std::string FromHex(const std::string& sHex) {
  std::string s(sHex.size() / 2, '\0');
  mu::HexToBin(sHex.data(), int(sHex.size()), &s[0]);
  return s;
}

// Our reading of one case in the judge's form.
std::string Verdict(const std::string& sText, CJSONObjectPtr& h) {
  // Two tabs follow "bad" because the judge leaves both the kind and the value empty. The strings
  // are compared whole, so the tabs have to match too.
  if (!Parse(h, sText)) return "bad\t\t";
  char sz[32];
  switch (h.GetType()) {
    case eJSONInteger: {
      int64_t ll = 0;
      h.GetValue(ll);
      return "ok\tint\t" + std::to_string(ll);
    }
    case eJSONReal: {
      double d = 0;
      h.GetValue(d);
      // The bits as one 64-bit number in 16 digits, with leading zeros: 1.0 gives
      // 3ff0000000000000. No decimal rounding can hide a difference that way.
      snprintf(sz, sizeof(sz), "%016llx", static_cast<unsigned long long>(Bits(d)));
      return std::string("ok\treal\t") + sz;
    }
    case eJSONString: {
      std::wstring ws;
      h.GetValue(ws);
      std::string s = "ok\tstring\t";
      for (size_t i = 0; i < ws.size(); ++i) {
        // Code points in hex, with a dot before each but the first, so "aA" gives 61.41. Lone
        // surrogates appear by their number, which avoids having to encode them.
        snprintf(sz, sizeof(sz), "%s%x", i ? "." : "", unsigned(uint32_t(ws[i])));
        s += sz;
      }
      return s;
    }
    // For null, booleans, arrays and structures the verdict just says that the text was accepted.
    // Their content is compared later, when check-cases reads our written text.
    default:
      return "ok\tother\t";
  }
}

}  // namespace

// Integers near and beyond 32 and 64 bits, reals of every magnitude, texts
// that are no JSON number, strings with every kind of escape: accepted and
// refused alike as Python's json does, and what we write reads back in
// Python to the same value, reals in their shortest digits.
TEST(Json, NumbersAndStringsAgreeWithPython) {
  vrxtest::TempDir dir;
  // make-cases has to come first, since it writes the cases.txt that this loop reads and that
  // check-cases reads again.
  ASSERT_EQ(RunJudge("make-cases", dir), "");
  const std::vector<std::string> vCases = vrxtest::SplitLines(ReadFile(dir.File("cases.txt")));
  // A guard against passing on a short or missing file; the script's lists add up to well over
  // 2000.
  ASSERT_GT(vCases.size(), 2000u);
  std::string sMismatches, sOurs;
  int iMismatches = 0, iRefused = 0;
  for (size_t i = 0; i < vCases.size(); ++i) {
    // The hex text contains no tab, so the first one ends it. What follows still holds the tab
    // between kind and value and is compared as it stands.
    const size_t uTab = vCases[i].find('\t');
    const std::string sText = FromHex(vCases[i].substr(0, uTab));
    CJSONObjectPtr h;
    const std::string sVerdict = Verdict(sText, h);
    // The increment runs for real mismatches only, since && stops before it otherwise. All of them
    // are counted, but the message keeps the first 20, so one broken rule does not flood the
    // output.
    if (sVerdict != vCases[i].substr(uTab + 1) && ++iMismatches <= 20)
      sMismatches += sText + " -> ours " + sVerdict + ", python " + vCases[i].substr(uTab + 1) + "\n";
    // The first letter separates "bad" from "ok". Refused texts have nothing to write back; the
    // index stored with the others lets the judge find the matching line of cases.txt despite the
    // gaps.
    if (sVerdict[0] == 'b')
      ++iRefused;
    else
      sOurs += std::to_string(i) + "\t" + Hex(ToText(h)) + "\n";
  }
  // Not fatal, so that after a mismatch the written texts are still checked and both results show
  // in one run.
  EXPECT_EQ(iMismatches, 0) << sMismatches;
  EXPECT_GT(iRefused, 300);  // the refusals were really tried
  ASSERT_TRUE(WriteFile(dir.File("ours.txt"), sOurs));
  // The judge prints a line for each complaint before "done". Exactly "done" therefore means that
  // it got to the end and found nothing.
  EXPECT_EQ(RunJudge("check-cases", dir), "done\n");
}

// Documents Python writes (nested structures and arrays, strings with
// escapes, non-BMP characters and lone surrogates, 64-bit and larger
// integers, reals of every magnitude; compact, indented and unescaped), read
// and written by us, read back in Python to the same tree.
TEST(Json, PythonDocumentsReadAndWrittenReadBackEqual) {
  vrxtest::TempDir dir;
  ASSERT_EQ(RunJudge("make-docs", dir), "");
  const std::vector<std::string> vNames = vrxtest::SplitLines(ReadFile(dir.File("docs.txt")));
  // Sixty documents give at least two spellings each, which makes 120. More than that shows that
  // the third, unescaped spelling was also tried; the script leaves it out for documents with a
  // lone surrogate.
  ASSERT_GT(vNames.size(), 120u);
  for (const std::string& sName : vNames) {
    const std::string sDoc = ReadFile(dir.File(sName));
    CJSONObjectPtr h;
    ASSERT_TRUE(Parse(h, sDoc)) << sName << ": " << sDoc;
    // The prefix and the unchanged name are how check-docs pairs our text with the original, so it
    // opens one such file for each name in docs.txt.
    ASSERT_TRUE(WriteFile(dir.File("ours_" + sName), ToText(h)));
  }
  // Python judges the trees here. It allows for what our text form does not keep: null members are
  // ignored, infinite reals may have become null, and integers beyond 64 bits are compared as
  // doubles.
  EXPECT_EQ(RunJudge("check-docs", dir), "done\n");
}

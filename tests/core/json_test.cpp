// JSON values, reader and writer: the text forms, handles and setters, what
// is refused, deep trees, and checks against jq and Python's json module.
#include "core/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

std::string ToText(const CJSONObjectPtr& h) {
  std::string s;
  h.ToText(s);
  return s;
}

bool Parse(CJSONObjectPtr& h, const std::string& s) { return h.FromText(s.data(), int(s.size())); }

// Installs a logger of Warning and above (it keeps whatever it is offered)
// and gives the logged texts without their severity.
class CLogCapture {
 public:
  CLogCapture() { mu::g_ptlTextLogger = &m_logger; }
  ~CLogCapture() { mu::g_ptlTextLogger = nullptr; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> v = m_logger.Lines();
    for (std::string& s : v) s.erase(0, s.find(' ') + 1);
    return v;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  vrxtest::CCapturingTextLogger m_logger{IBaseLogger::Warning,
                                         vrxtest::CCapturingTextLogger::KeepAllOffered};
};

int RefCount(const CJSONObjectPtr& h) {
  return static_cast<CJSONObjectRefCountWrapper*>(h.Get())->m_iRefCount;
}

using vrxtest::ReadFile;
using vrxtest::RunTool;
using vrxtest::WriteFile;

}  // namespace

// ---- Reading and writing text ------------------------------------------------

TEST(Json, ReadsAndWritesBackCompactText) {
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
      {"[010, 0x1F, -5, 08, 1.5, NULL, True, FALSE]", "[ 8, 31, -5, 8, 1.5, null, true, false ]"},
      {"[99999999999, -99999999999, 2147483647, -2147483648]",
       "[ 2147483647, -2147483648, 2147483647, -2147483648 ]"},
      {"[1e400, 2.0, 1234567.0, 1e-7]", "[ null, 2, 1.23457e+06, 1e-07 ]"},
      {"\"a\\u0041\\/\\\"\\\\\\q\"", "\"aA\\/\\\"\\\\q\""},
      {"{\"\\u00e9\\u20AC\":\"\xF0\x9F\x98\x80\"}",
       "{ \"\xC3\xA9\xE2\x82\xAC\":\"\xF0\x9F\x98\x80\" }"},
      {"\"\\ud83d\\ude00|\\ud83d|\\ude00|\\ud83dx\"",
       "\"\xF0\x9F\x98\x80|\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBDx\""},  // lone ones: U+FFFD
      {"\"tab\there\x01\x1f\"", "\"tab\\there\\u0001\\u001f\""},
      {"null", "null"},
  };
  for (const auto& c : aCases) {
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
  ASSERT_EQ(a.Get()->GetElements()->size(), 3u);
  EXPECT_EQ(a.GetObject(0).GetType(), eJSONBoolean);
  EXPECT_EQ(a.GetObject(1).GetType(), eJSONNull);
  EXPECT_FALSE(a.GetObject(1).IsEmpty());  // a null value, not an empty handle
  EXPECT_EQ(a.GetObject(2).GetType(), eJSONString);
  EXPECT_TRUE(a.GetObject(3).IsEmpty());
  EXPECT_TRUE(a.GetObject(-1).IsEmpty());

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
  CJSONObjectPtr back;
  ASSERT_TRUE(Parse(back, ToText(r)));
  EXPECT_EQ(back.GetType(), eJSONInteger);
  d = -1;
  EXPECT_FALSE(back.GetValue(d));
}

TEST(Json, WideAndAdvancingForms) {
  CJSONObjectPtr h;
  EXPECT_TRUE(h.FromText(L"{\"k\":\"\U0001F600\"}"));
  std::wstring ws;
  EXPECT_TRUE(h.GetValue(L"k", ws));
  EXPECT_EQ(ws, L"\U0001F600");
  h.ToText(ws);
  EXPECT_EQ(ws, L"{ \"k\":\"\U0001F600\" }");

  const wchar_t* p = L"  [1,2] {\"a\":3} tail";
  CJSONObjectPtr first, second, third;
  EXPECT_TRUE(first.FromText(&p));
  EXPECT_EQ(ToText(first), "[ 1, 2 ]");
  EXPECT_TRUE(second.FromText(&p));
  EXPECT_EQ(ToText(second), "{ \"a\":3 }");
  EXPECT_STREQ(p, L" tail");
  EXPECT_FALSE(third.FromText(&p));  // "tail" is no value
  EXPECT_FALSE(third.FromText(static_cast<const wchar_t**>(nullptr)));

  // An empty handle writes null; ToText replaces the string.
  std::string s = "old";
  CJSONObjectPtr().ToText(s);
  EXPECT_EQ(s, "null");
}

// ---- Refused input ---------------------------------------------------------

TEST(Json, MalformedInputIsRefused) {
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
  EXPECT_FALSE(h.FromText(static_cast<const char*>(nullptr), 3));
  EXPECT_FALSE(h.FromText("[1]", -1));
}

TEST(Json, FailuresLogPositionsNeverTheText) {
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
  };
  for (const auto& c : aCases) {
    CLogCapture capture;
    CJSONObjectPtr h;
    EXPECT_FALSE(Parse(h, c.szIn)) << c.szIn;
    bool bFound = false;
    for (const auto& l : capture.Lines()) bFound |= l == c.szExpected;
    EXPECT_TRUE(bFound) << c.szIn << " logged:\n" << capture.All();
    EXPECT_EQ(capture.All().find("hunter2"), std::string::npos) << capture.All();
  }
  // A failure inside the text adds where the reader stopped.
  CLogCapture capture;
  CJSONObjectPtr h;
  EXPECT_FALSE(Parse(h, "{\"password\":\"hunter2\" ; }"));
  EXPECT_EQ(capture.All(),
            "Unexpected character after JSON struct variable at char #22\n"
            "JSON parse failed at char #22\n");
}

TEST(Json, FailedParseKeepsWhatWasRead) {
  CJSONObjectPtr h;
  EXPECT_FALSE(Parse(h, "{\"a\":1} x"));
  int i = 0;
  EXPECT_TRUE(h.GetValue(L"a", i));
  EXPECT_EQ(i, 1);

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
  auto nested = [](int iDepth, const std::string& sOpen, const std::string& sClose) {
    std::string s;
    for (int i = 0; i < iDepth; ++i) s += sOpen;
    s += "1";
    for (int i = 0; i < iDepth; ++i) s += sClose;
    return s;
  };
  CJSONObjectPtr h;
  EXPECT_TRUE(Parse(h, nested(kMaxJSONDepth, "[", "]")));
  EXPECT_TRUE(Parse(h, nested(kMaxJSONDepth, "{\"k\":", "}")));
  CLogCapture capture;
  EXPECT_FALSE(Parse(h, nested(kMaxJSONDepth + 1, "[", "]")));
  EXPECT_NE(capture.All().find("JSON nesting deeper than"), std::string::npos);
  EXPECT_FALSE(Parse(h, nested(kMaxJSONDepth + 1, "{\"k\":", "}")));
  EXPECT_FALSE(Parse(h, std::string(1000000, '[')));
  EXPECT_FALSE(Parse(h, nested(100000, "[{\"k\":", "}]")));
}

// ---- Handles, setters and trees ----------------------------------------------

TEST(Json, HandlesShareOneValue) {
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
    c = cSame;  // the same value: nothing changes
    EXPECT_EQ(RefCount(a), 3);
  }
  EXPECT_EQ(RefCount(a), 1);
  // Assigning a member of the held value to the handle keeps the member alive.
  CJSONObjectPtr t;
  t.SetValue(L"k", L"v");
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
  EXPECT_EQ(CJSONObjectPtr(static_cast<CJSONObjectRefCountWrapper*>(nullptr)).GetType(), eJSONNull);
}

TEST(Json, MemberAndElementSetters) {
  CJSONObjectPtr h;
  h.SetValue(L"name", "dev\xC3\xA9");
  h.SetValue(L"n", 3);
  h.SetValue(L"on", true);
  EXPECT_EQ(h.GetType(), eJSONStructure);
  EXPECT_EQ(ToText(h), "{ \"n\":3, \"name\":\"dev\xC3\xA9\", \"on\":true }");
  h.SetValue(L"n", CJSONObjectPtr());
  CJSONObjectPtr nullValue;
  nullValue.CreateOrUse();
  h.SetValue(L"on", nullValue);
  EXPECT_EQ(ToText(h), "{ \"name\":\"dev\xC3\xA9\" }");

  CJSONObjectPtr arr;
  arr.SetValue(3, 1);
  EXPECT_EQ(ToText(arr), "[ null, null, null, 1 ]");
  arr.SetValue(-1, 7);
  EXPECT_EQ(arr.Get()->GetElements()->size(), 4u);
  // An element stored at a position that grows the list, from the list itself.
  arr.SetValue(100, (*arr.Get()->GetElements())[3]);
  int i = 0;
  EXPECT_TRUE(arr.GetValue(100, i));
  EXPECT_EQ(i, 1);

  // Members are shared, not copied; a member set turns an array into a structure.
  CJSONObjectPtr shared(L"s");
  arr.SetValue(L"x", shared);
  arr.SetValue(L"y", shared);
  shared.SetValue(9);
  EXPECT_EQ(ToText(arr), "{ \"x\":9, \"y\":9 }");
  // A scalar set replaces a structure.
  arr.SetValue(1.5);
  EXPECT_EQ(ToText(arr), "1.5");
  EXPECT_EQ(arr.Get()->GetMembers(), nullptr);
}

TEST(Json, WriterEscapesAndNonFiniteReals) {
  CJSONObjectPtr h;
  std::wstring ws = L"q\"b\\s/t\tn\nr\rf\fb\b";
  ws += wchar_t(1);
  ws += wchar_t(0x7F);
  ws += wchar_t(0);
  ws += L"\U0001F600";
  h.SetValue(L"s", ws);
  h.SetValue(L"inf", std::numeric_limits<double>::infinity());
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
  const int kDepth = 200000;
  CJSONObjectPtr cur(1);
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
  EXPECT_EQ(ws.substr(0, 10), L"[ { \"k\":[ ");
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
  keyed.SetValue(L"b\u00e9", 1);
  keyed.SetValue(L"a\"/", 2);
  keyed.SetValue(L"\U0001F600", 3);
  doc.SetValue(L"keyed", keyed);
  CJSONObjectPtr emptyObj, emptyArr;
  emptyObj.CreateOrUse().SetStructure();
  emptyArr.CreateOrUse().SetArray();
  doc.SetValue(L"empty_obj", emptyObj);
  doc.SetValue(L"empty_arr", emptyArr);
  CJSONObjectPtr nums;
  nums.SetValue(0, -2147483647 - 1);
  nums.SetValue(1, 1234567.0);
  nums.SetValue(2, 1e-300);
  nums.SetValue(3, -0.0);
  nums.SetValue(4, std::nan(""));
  nums.SetValue(5, true);
  nums.SetValue(6, CJSONObjectPtr());
  doc.SetValue(L"nums", nums);

  std::string sPath = dir.File("doc.json");
  WriteFile(sPath, ToText(doc));
  std::string sOut;
  EXPECT_EQ(RunTool({"/usr/bin/jq", "-e", ".", sPath}, &sOut), 0) << ReadFile(sPath);
  ASSERT_EQ(RunTool({"/usr/bin/jq", "-c",
                     "[(.strings | map(explode)), (.keyed | keys | map(explode)), .keyed[],"
                     " .empty_obj, .empty_arr, (.nums | map(type))]",
                     sPath},
                    &sOut),
            0);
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
  switch (h.GetType()) {
    case eJSONNull:
      vLines.push_back(sPath + "\tnull");
      break;
    case eJSONInteger: {
      int i = 0;
      h.GetValue(i);
      vLines.push_back(sPath + "\tint\t" + std::to_string(i));
      break;
    }
    case eJSONReal: {
      double d = 0;
      h.GetValue(d);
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
      for (const auto& kv : members) {
        s = vrxtest::Narrow(kv.first);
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
  ASSERT_EQ(RunTool({"/usr/bin/python3", "-c", kPythonGenerator, dir.Path()}, &sOut), 0);
  for (int n = 0; n < 40; ++n) {
    std::string sFlat = ReadFile(dir.File("flat_" + std::to_string(n) + ".txt"));
    ASSERT_FALSE(sFlat.empty());
    for (int j = 0; j < 3; ++j) {
      std::string sName = "doc_" + std::to_string(n) + "_" + std::to_string(j) + ".json";
      std::string sDoc = ReadFile(dir.File(sName));
      CJSONObjectPtr h;
      ASSERT_TRUE(Parse(h, sDoc)) << sName << ": " << sDoc;
      std::vector<std::string> vLines;
      Flatten(h, "", vLines);
      std::string sOurs;
      for (const auto& l : vLines) sOurs += l + "\n";
      EXPECT_EQ(sOurs, sFlat) << sName << ": " << sDoc;
      // What we write reads back to the same tree.
      CJSONObjectPtr again;
      ASSERT_TRUE(Parse(again, ToText(h))) << ToText(h);
      EXPECT_EQ(ToText(again), ToText(h));
    }
  }
}

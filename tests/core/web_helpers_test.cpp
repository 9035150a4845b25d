// Web helpers: replies checked byte for byte and by python3's HTTP parser,
// redirect pages checked by xmllint's HTML parser and python3's, URL coding
// against python3's urllib.parse, request targets, content types and the
// paging block of list pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/WebHelpers.h"
#include "core/XmlDocument.h"
#include "support/test_tools.h"

namespace {

// A request context that keeps every Write; the write numbered iRefuse
// (0-based) and every later one are refused.
class CRecordingContext : public IWebServerExtContext {
 public:
  // The tests keep this object on the stack, so no references are counted and Release deletes
  // nothing. The two results are fixed numbers.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  int Write(const void* pData, int iLength) override {
    // A negative m_iRefuse turns refusing off. Refused writes are not stored, so the size stops
    // growing at the limit and later writes are refused as well.
    if (m_iRefuse >= 0 && static_cast<int>(m_vWrites.size()) >= m_iRefuse) {
      ++m_iRefused;
      return 0;
    }
    // The bytes are copied by length, so NUL bytes are kept and the caller's buffer may go away
    // after the call.
    m_vWrites.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return m_iAcceptResult;
  }
  std::string All() const {
    std::string s;
    for (const std::string& sWrite : m_vWrites) s += sWrite;
    return s;
  }

  std::vector<std::string> m_vWrites;
  // The index of the first write to refuse: 0 hits the header, 1 lets the header through and hits
  // the body.
  int m_iRefuse = -1;
  int m_iRefused = 0;
  // Neither 0 nor 1, so a test can tell a result handed on from Write apart from the 0 and 1 that
  // the reply functions return themselves.
  int m_iAcceptResult = 7;
};

std::string Hex(const std::string& s) {
  std::string sHex;
  // Two hex digits and the terminator that snprintf adds.
  char ac[3];
  // Read as unsigned char, because a negative char would be widened with its sign: byte e9 would
  // come out as ffffffe9 and be cut to "ff".
  for (unsigned char c : s) {
    snprintf(ac, sizeof(ac), "%02x", c);
    sHex += ac;
  }
  return sHex;
}

// python3's http.client reads the reply: "<status> <reason>|<header>=<value>|...|<body hex>|<rest hex>".
std::string ParsedByPython(const std::string& sReply) {
  // The last field is what remains after the number of bytes Content-Length announced. If it is
  // empty, the announced length was not too short; the body field before it shows that nothing is
  // missing.
  return vrxtest::RunPython(R"PY(
import http.client, io, sys
data = open(sys.argv[1], 'rb').read()
class Keep(io.BytesIO):
    def close(self): pass  # the response closes its file after the body; the rest is still read
class Sock:
    def __init__(self, b): self.f = Keep(b)
    def makefile(self, *a, **k): return self.f
sock = Sock(data)
r = http.client.HTTPResponse(sock)
r.begin()
parts = ['%d %s' % (r.status, r.reason)]
parts += ['%s=%s' % (k, v) for k, v in r.getheaders()]
parts.append(r.read().hex())
parts.append(sock.f.read().hex())
sys.stdout.write('|'.join(parts))
)PY",
                              sReply);
}

}  // namespace

// ---- Replies -------------------------------------------------------------------

TEST(WebHelpersReply, NotFoundReplyIsHeaderThenBodyWithNoCacheLines) {
  CRecordingContext ctx;
  // The result is that of the body's Write, here 7. The false argument says that the reply must
  // not be cached, which adds the two caching lines to the header.
  EXPECT_EQ(mu::WriteHttpContent(404, "Not Found", "text/plain", false, "abc", 3, &ctx), 7);
  ASSERT_EQ(ctx.m_vWrites.size(), 2u);
  EXPECT_EQ(ctx.m_vWrites[0],
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n\r\n");
  EXPECT_EQ(ctx.m_vWrites[1], "abc");
  // 616263 is "abc" in hex, and the empty field after the last bar means that no byte follows the
  // body.
  EXPECT_EQ(ParsedByPython(ctx.All()),
            "404 Not Found|Content-Type=text/plain|Content-Length=3|Cache-Control=no-cache, no-store, "
            "max-age=0, must-revalidate|Pragma=no-cache|616263|");
}

TEST(WebHelpersReply, CacheableShortFormHasNoCachingLinesAndParses) {
  CRecordingContext ctx;
  // The blank line and the status line inside the body would confuse a reader that searched for
  // them. Content-Length alone decides where the body ends.
  std::string sBody = "<b>\r\n\r\nHTTP/1.1 200 OK</b>";  // header-like bytes stay body
  // The short form takes no status and sends 200 OK.
  EXPECT_EQ(mu::WriteHttpContent("text/html", true, sBody.data(), static_cast<int>(sBody.size()), &ctx), 7);
  ASSERT_EQ(ctx.m_vWrites.size(), 2u);
  EXPECT_EQ(ctx.m_vWrites[0], "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                  std::to_string(sBody.size()) + "\r\n\r\n");
  EXPECT_EQ(ParsedByPython(ctx.All()),
            "200 OK|Content-Type=text/html|Content-Length=" + std::to_string(sBody.size()) + "|" + Hex(sBody) + "|");
}

TEST(WebHelpersReply, LongContentTypeStillGivesACompleteHeader) {
  CRecordingContext ctx;
  // The type is 195 characters long, so a header built in a small fixed buffer would lose its end.
  std::string sType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet; charset=" +
                      std::string(120, 'x');
  EXPECT_NE(mu::WriteHttpContent(200, "OK", sType.c_str(), false, "12345", 5, &ctx), 0);
  std::string sParsed = ParsedByPython(ctx.All());
  // The bar after the type matters: it shows that the value ended exactly there and was not cut.
  // The next check finds the last header line and the body behind it.
  EXPECT_NE(sParsed.find("Content-Type=" + sType + "|"), std::string::npos) << sParsed;
  EXPECT_NE(sParsed.find("|Pragma=no-cache|3132333435|"), std::string::npos) << sParsed;
}

TEST(WebHelpersReply, WriteResultsAndRefusals) {
  {  // header refused: 0 and no body
    CRecordingContext ctx;
    ctx.m_iRefuse = 0;
    EXPECT_EQ(mu::WriteHttpContent(200, "OK", "text/plain", true, "abc", 3, &ctx), 0);
    // One refusal and not two: once the header fails, the body is not even tried.
    EXPECT_EQ(ctx.m_iRefused, 1);
  }
  {  // body refused: its 0 comes back
    CRecordingContext ctx;
    ctx.m_iRefuse = 1;
    EXPECT_EQ(mu::WriteHttpContent(200, "OK", "text/plain", true, "abc", 3, &ctx), 0);
    // The header had already been taken when the body was refused, so a result of 0 does not mean
    // that nothing was sent.
    EXPECT_EQ(ctx.m_vWrites.size(), 1u);
  }
  {  // no body: one write, result 1
    CRecordingContext ctx;
    // Without a body there is no second Write whose result could be returned, so success is
    // reported as 1. Callers should test for nonzero and not for one particular value.
    EXPECT_EQ(mu::WriteHttpContent(204, "No Content", "text/plain", true, nullptr, 0, &ctx), 1);
    EXPECT_EQ(ctx.m_vWrites.size(), 1u);
    // A length of 0 means no body even when the pointer is set. The context is reused, so its
    // count goes from one write to two.
    EXPECT_EQ(mu::WriteHttpContent(200, "OK", "text/plain", true, "abc", 0, &ctx), 1);
    EXPECT_EQ(ctx.m_vWrites.size(), 2u);
  }
  // Texts that would end a header line early, a negative length, no context:
  // nothing written.
  struct {
    // Each row has one bad value and the rest fit, so a refusal can be laid to that value alone.
    // Line breaks are not the only characters refused: the byte 01 is turned down too.
    const char* szReason;
    const char* szType;
    int iLength;
  } const aRefused[] = {
      {"OK\r\nSet-Cookie: a=b", "text/plain", 1},
      {"OK", "text/plain\nX-Injected: 1", 1},
      {"OK", "text/\x01plain", 1},
      {nullptr, "text/plain", 1},
      {"OK", nullptr, 1},
      {"OK", "text/plain", -1},
  };
  for (const auto& c : aRefused) {
    CRecordingContext ctx;
    EXPECT_EQ(mu::WriteHttpContent(200, c.szReason, c.szType, true, "a", c.iLength, &ctx), 0);
    EXPECT_TRUE(ctx.m_vWrites.empty()) << (c.szType ? c.szType : "null");
  }
  // A null context returns 0 like the other refusals and is not written to.
  EXPECT_EQ(mu::WriteHttpContent(200, "OK", "text/plain", true, "a", 1, nullptr), 0);
}

TEST(WebHelpersReply, SoapRepliesCarryTheDeclarationAndTheDocument) {
  // The text needs both steps on its way out: the accented letter must become UTF-8, and & and <
  // must be escaped.
  CEasyXML xml;
  xml.AddRoot(L"env:Envelope", L"http://www.w3.org/2003/05/soap-envelope")
      .AppendChild(L"env:Body", nullptr)
      .SetTextValue(L"caf\u00e9 & <x>");
  CRecordingContext ctx;
  EXPECT_EQ(mu::WriteSoapReply(xml, &ctx), 7);
  ASSERT_EQ(ctx.m_vWrites.size(), 2u);
  std::string sDoc;
  xml.GetXML(sDoc);
  // The declaration is put in front of the document's own text. Content-Length has to cover both,
  // counted in bytes: the accented letter counts as two.
  std::string sBody = "<?xml version='1.0' encoding='UTF-8'?>" + sDoc;
  // A SOAP reply has no caching lines. The SOAPAction value keeps its double quotes, and python
  // returns them as part of the value below.
  EXPECT_EQ(ctx.m_vWrites[0],
            "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                std::to_string(sBody.size()) +
                "\r\nSOAPAction: \"http://www.w3.org/2003/05/soap-envelope\"\r\n\r\n");
  EXPECT_EQ(ctx.m_vWrites[1], sBody);
  // The body is the whole document as python reads it: one envelope, the text intact.
  std::string sOut = vrxtest::RunPython(R"PY(
import http.client, io, sys, xml.dom.minidom
class Sock:
    def __init__(self, b): self.f = io.BytesIO(b)
    def makefile(self, *a, **k): return self.f
r = http.client.HTTPResponse(Sock(open(sys.argv[1], 'rb').read()))
r.begin()
doc = xml.dom.minidom.parseString(r.read())
body = doc.documentElement.getElementsByTagName('env:Body')[0]
sys.stdout.write(r.getheader('SOAPAction') + '|' + body.firstChild.data)
)PY",
                                        ctx.All());
  // The bytes c3 a9 are the accented letter in UTF-8. The & and the angle brackets are back as
  // plain characters because the XML parser undid the escaping.
  EXPECT_EQ(sOut, "\"http://www.w3.org/2003/05/soap-envelope\"|caf\xc3\xa9 & <x>");

  CRecordingContext ctxEmpty;
  // An empty document sends no body at all, not a lone declaration, so this is the single-write
  // case with result 1 and length 0.
  EXPECT_EQ(mu::WriteSoapReply(std::string(), &ctxEmpty), 1);
  ASSERT_EQ(ctxEmpty.m_vWrites.size(), 1u);
  EXPECT_NE(ctxEmpty.m_vWrites[0].find("Content-Length: 0\r\n"), std::string::npos);
  CRecordingContext ctxRefused;
  ctxRefused.m_iRefuse = 0;
  EXPECT_EQ(mu::WriteSoapReply(std::string("<a/>"), &ctxRefused), 0);
  EXPECT_EQ(ctxRefused.m_iRefused, 1);
}

// ---- Redirect pages ------------------------------------------------------------

TEST(WebHelpersRedirect, PageIsCompleteValidHtmlWithTheEscapedTarget) {
  CRecordingContext ctx;
  // The number is the delay in seconds. In the page the & of the target turns into &amp; because
  // it stands in an attribute, while the existing %20 is left alone and not encoded twice.
  EXPECT_EQ(mu::WriteHTMLRedirectCode(&ctx, 3, "/admin/list.htm?x=1&y=a%20b"), 7);
  ASSERT_EQ(ctx.m_vWrites.size(), 2u);
  const std::string sPage =
      "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"
      "<title>Redirect</title><meta http-equiv='refresh' content='3; url=/admin/list.htm?x=1&amp;y=a%20b'/>"
      "</head><body><p>Redirecting</p></body></html>";
  EXPECT_EQ(ctx.m_vWrites[1], sPage);
  EXPECT_EQ(ctx.m_vWrites[0], "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                  std::to_string(sPage.size()) +
                                  "\r\nCache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
                                  "Pragma: no-cache\r\n\r\n");
  // xmllint's HTML parser reports nothing (it exits 0 even on errors, so its
  // messages are what counts), and a browser-like parser reads the target back.
  std::string sOut = vrxtest::RunPython(R"PY(
import html.parser, http.client, io, subprocess, sys
class Sock:
    def __init__(self, b): self.f = io.BytesIO(b)
    def makefile(self, *a, **k): return self.f
r = http.client.HTTPResponse(Sock(open(sys.argv[1], 'rb').read()))
r.begin()
page = r.read()
open(sys.argv[1] + '.html', 'wb').write(page)
lint = subprocess.run(['/usr/bin/xmllint', '--html', '--noout', sys.argv[1] + '.html'],
                      capture_output=True, text=True)
class P(html.parser.HTMLParser):
    refresh = None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'meta' and a.get('http-equiv') == 'refresh': self.refresh = a['content']
p = P()
p.feed(page.decode('utf-8'))
sys.stdout.write('%d[%s]|%s' % (lint.returncode, lint.stdout + lint.stderr, p.refresh))
)PY",
                                        ctx.All());
  // "0[]" is xmllint's exit code with an empty message list. The target then shows a plain &
  // again, since the HTML parser decodes the attribute.
  EXPECT_EQ(sOut, "0[]|3; url=/admin/list.htm?x=1&y=a%20b");
}

TEST(WebHelpersRedirect, OnlyRelativeTargetsAreSent) {
  // The rows leave the site or break the markup in different ways. "//host" keeps the scheme but
  // changes the host, and "javascript:" and "data:" name a scheme. Browsers read a backslash as a
  // slash and drop leading blanks, so those spellings end up as "//host" too. Quotes, angle
  // brackets and backticks, control bytes, DEL and bytes outside ASCII are refused wherever they
  // stand.
  const char* const aRefused[] = {
      "//evil.example/x", "http://evil.example/", "javascript:alert(1)", "JavaScript:x", "/\\evil.example",
      "\\\\evil.example", " //evil.example", "\t//evil.example", "/a\r\nb", "'//evil.example'",
      "\"//evil.example\"", "/a'onload=x", "/<script>", "/a`b", "data:text/html,x", "/a\x7f", "/caf\xc3\xa9",
  };
  for (const char* szTarget : aRefused) {
    CRecordingContext ctx;
    EXPECT_EQ(mu::WriteHTMLRedirectCode(&ctx, 0, szTarget), 0) << szTarget;
    EXPECT_TRUE(ctx.m_vWrites.empty()) << szTarget;
  }
  CRecordingContext ctxNull;
  EXPECT_EQ(mu::WriteHTMLRedirectCode(&ctxNull, 0, nullptr), 0);
  EXPECT_TRUE(ctxNull.m_vWrites.empty());

  const char* const aAccepted[] = {"/admin", "page.htm", "../up/", "?from=3", "#top", "/a:b", "/x?u=http://h",
                                   "", "/%2F%2Fhost"};
  for (const char* szTarget : aAccepted) {
    CRecordingContext ctx;
    EXPECT_EQ(mu::WriteHTMLRedirectCode(&ctx, 0, szTarget), 7) << szTarget;
    // The check function must agree with what the page writer accepts, so callers can ask first
    // and rely on the answer.
    EXPECT_TRUE(mu::IsRelativeWebTarget(szTarget, static_cast<int>(std::string(szTarget).size()))) << szTarget;
  }
  // The length covers the slash, a, NUL and b. Text measured up to its NUL would end after "/a"
  // and pass.
  EXPECT_FALSE(mu::IsRelativeWebTarget("/a\0b", 4));  // a NUL inside counted text
}

// ---- URL coding ------------------------------------------------------------------

TEST(WebHelpersUrl, DecodingAndEncodingAgreeWithPythonUrllib) {
  // The list is mostly edge cases: escapes cut off at the end, escapes with bad digits, a percent
  // sign directly before a valid escape, and raw bytes above 7f. The NUL entry gives its length
  // because the constructor would otherwise stop at the NUL.
  const std::vector<std::string> vInputs = {
      "", "a+b%41%2", "%2541", "%zz", "%", "abc%", "abc%4", "%4", "%41", "+", "++a+",
      "%2B", "%2b%2B+", "%0a%0D%00end", "%e9%E9", "caf\xc3\xa9 \xe2\x82\xac", "a b/c.d_e-f", "?&=#;:@~!*'()",
      "%%41", "%4%41", "%G1%1G", std::string("nul\0byte", 8), "\x80\xff\x01\x7f", "%C3%A9%e2%82%AC",
      "/admin?x=1&y=%20",
  };
  // Hex lets NUL and line break bytes travel through a text file with one input per line. Each
  // line, the last included, ends in a break, so the script drops the empty piece after the final
  // one; the empty first input still has its own line.
  std::string sInput;
  for (const std::string& s : vInputs) sInput += Hex(s) + "\n";
  // unquote_plus on latin-1 text is the byte-for-byte decoding; quote keeps
  // "~" as well, which ours encodes.
  std::string sOut = vrxtest::RunPython(R"PY(
import sys, urllib.parse
for line in open(sys.argv[1]).read().split('\n')[:-1]:
    b = bytes.fromhex(line)
    d = urllib.parse.unquote_plus(b.decode('latin-1'), encoding='latin-1').encode('latin-1')
    e = urllib.parse.quote_from_bytes(b, safe='/').replace('~', '%7E')
    print(d.hex() + ' ' + e.encode().hex())
)PY",
                                        sInput);
  std::string sExpected;
  for (const std::string& s : vInputs) {
    std::string sDecoded = s;
    mu::DecodeURL(sDecoded);
    std::string sEncoded = s;
    mu::EncodeURL(sEncoded);
    sExpected += Hex(sDecoded) + " " + Hex(sEncoded) + "\n";
    // Encoding then decoding must give back the same bytes. The other way round need not: "a+b"
    // decodes to "a b", which encodes as "a%20b".
    std::string sBack = sEncoded;
    mu::DecodeURL(sBack);
    EXPECT_EQ(sBack, s) << "encode then decode of " << s;
  }
  EXPECT_EQ(sOut, sExpected);
}

TEST(WebHelpersUrl, HandWrittenCases) {
  // Decoding makes one pass, so "%2541" becomes "%41" and not "A". Incomplete or invalid escapes
  // stay as they are: in "a+b%41%2" the plus becomes a space and %41 an A, while the cut "%2" is
  // kept. Encoding treats each percent sign as plain text and writes %25.
  struct {
    std::string sIn, sDecoded, sEncoded;
  } const aCases[] = {
      {"a+b%41%2", "a bA%2", "a%2Bb%2541%252"},
      {"%2541", "%41", "%252541"},
      {"%zz", "%zz", "%25zz"},
      {"a b/c.d_e-f", "a b/c.d_e-f", "a%20b/c.d_e-f"},
      {"\xe9", "\xe9", "%E9"},
      {"?&", "?&", "%3F%26"},
      {"%00", std::string(1, '\0'), "%2500"},
  };
  for (const auto& c : aCases) {
    std::string s = c.sIn;
    mu::DecodeURL(s);
    EXPECT_EQ(s, c.sDecoded) << c.sIn;
    // Both functions change the string in place, so the second check has to start again from the
    // input.
    s = c.sIn;
    mu::EncodeURL(s);
    EXPECT_EQ(s, c.sEncoded) << c.sIn;
  }
}

// ---- Request targets and parameters ------------------------------------------------

TEST(WebHelpersRequest, TargetSplitsIntoRawPathAndDecodedParameters) {
  std::string sPath = "old";
  CURLParamsMap params;
  mu::ParseRequestObject("/admin?x=1", sPath, params);
  EXPECT_EQ(sPath, "/admin");
  EXPECT_EQ(params.m_mapParams, (std::map<std::string, std::string>{{"x", "1"}}));

  CURLParamsMap params2;
  // An entry set beforehand shows that a target without a question mark leaves the parameters
  // alone: nothing is added and nothing is cleared.
  params2.m_mapParams["keep"] = "me";
  mu::ParseRequestObject("/a%20b/c+d.htm", sPath, params2);
  EXPECT_EQ(sPath, "/a%20b/c+d.htm");  // the path is not decoded
  EXPECT_EQ(params2.m_mapParams.size(), 1u);

  CURLParamsMap params3;
  // The split is made at the first literal question mark, before any decoding. The %3F in the path
  // therefore does not split it, and the later question mark belongs to the value of q. The "r"
  // has no equals sign and is dropped.
  mu::ParseRequestObject("/p%3F?q=a%3Fb?c&r", sPath, params3);
  EXPECT_EQ(sPath, "/p%3F");
  EXPECT_EQ(params3.m_mapParams, (std::map<std::string, std::string>{{"q", "a?b?c"}}));

  mu::ParseRequestObject("?", sPath, params3);
  EXPECT_EQ(sPath, "");
  mu::ParseRequestObject(nullptr, sPath, params3);
  EXPECT_EQ(sPath, "");
}

TEST(WebHelpersRequest, FromBufferPairs) {
  CURLParamsMap params;
  params.m_mapParams["pre"] = "old";
  // The first value of a name wins, and entries already in the map count as first: a stays 1 and
  // pre stays "old". Pairs without an equals sign or without a name are skipped, but "b=" keeps
  // its empty value. Splitting comes before decoding, so d%3De=f%26g is one pair, and further
  // equals signs belong to the value, as in h.
  std::string sBody = "a=1&&novalue&=x&b=&c=%41+%42&a=2&pre=new&d%3De=f%26g&h=i=j&";
  params.FromBuffer(sBody.data(), static_cast<int>(sBody.size()));
  EXPECT_EQ(params.m_mapParams, (std::map<std::string, std::string>{{"a", "1"},
                                                                   {"b", ""},
                                                                   {"c", "A B"},
                                                                   {"d=e", "f&g"},
                                                                   {"h", "i=j"},
                                                                   {"pre", "old"}}));
  // Counted text: nothing past the length is read.
  CURLParamsMap params2;
  // The length 3 ends the text right after "k=v", so x is not seen.
  params2.FromBuffer("k=v&x=y", 3);
  EXPECT_EQ(params2.m_mapParams, (std::map<std::string, std::string>{{"k", "v"}}));
  // A null buffer with a length, and a buffer with length 0, both add nothing; the size check
  // below still finds the one pair from before.
  params2.FromBuffer(nullptr, 5);
  params2.FromBuffer("z=1", 0);
  EXPECT_EQ(params2.m_mapParams.size(), 1u);
}

// ---- Content types -----------------------------------------------------------------

TEST(WebHelpersContentType, TableRows) {
  const char* const aExpected[][2] = {
      {"jpg,jpeg", "image/jpeg"},   {"gif", "image/gif"},           {"png", "image/png"},
      {"h264", "video/H264"},       {"flv", "video/x-flv"},         {"mp4", "video/mp4"},
      {"aac", "audio/aac"},         {"txt", "text/plain"},          {"mfd", "text/xml"},
      {"gz", "application/gzip"},   {"tar", "application/x-tar"},   {"js", "application/javascript"},
      {"htm,html", "text/html"},    {"css", "text/css"},
  };
  // Checked before the loop, because the loop runs to the table's own count and would read past
  // aExpected if the table had grown.
  ASSERT_EQ(sizeof(aExpected) / sizeof(aExpected[0]), size_t(mu::MIME_TYPES_FOR_FILE_EXTENSIONS_COUNT));
  for (int i = 0; i < mu::MIME_TYPES_FOR_FILE_EXTENSIONS_COUNT; ++i) {
    // Rows are compared by position, so adding, removing or moving a row in the table means
    // changing this list in the same way.
    EXPECT_STREQ(mu::g_MimeTypesForFileExtensions[i].m_szExtensions, aExpected[i][0]);
    EXPECT_STREQ(mu::g_MimeTypesForFileExtensions[i].m_szContentType, aExpected[i][1]);
  }
}

TEST(WebHelpersContentType, LookupsFallbacksAndImages) {
  struct {
    // An extension must equal one whole entry of a comma list, whatever its case: "jp" and
    // "jpg,jpeg" find nothing. A miss returns false but still sets the type to "application/" and
    // the extension in lower case, so callers get a usable text either way, even for an empty
    // extension.
    std::string sExt;
    bool bFound;
    const char* szType;
    bool bImage;
  } const aCases[] = {
      {"JPG", true, "image/jpeg", true},  {"Jpeg", true, "image/jpeg", true}, {"gif", true, "image/gif", true},
      {"PnG", true, "image/png", true},   {"mfd", true, "text/xml", false},   {"HTML", true, "text/html", false},
      {"htm", true, "text/html", false},  {"H264", true, "video/H264", false}, {"xyz", false, "application/xyz", false},
      {"XyZ", false, "application/xyz", false}, {"", false, "application/", false}, {"jp", false, "application/jp", false},
      {"jpg,jpeg", false, "application/jpg,jpeg", false}, {"jpgx", false, "application/jpgx", false},
  };
  for (const auto& c : aCases) {
    std::string sType = "old";
    EXPECT_EQ(mu::FindContentTypeForFileExt(c.sExt.data(), static_cast<int>(c.sExt.size()), sType), c.bFound)
        << c.sExt;
    EXPECT_EQ(sType, c.szType) << c.sExt;
    EXPECT_EQ(mu::IsImageFileExtension(c.sExt.data(), static_cast<int>(c.sExt.size())), c.bImage) << c.sExt;
  }
  // Counted text: "png" of "pngs".
  EXPECT_TRUE(mu::IsImageFileExtension("pngs", 3));

  EXPECT_TRUE(mu::IsImageFileName(L"photo.PNG"));
  // The last dot counts, so "a.b.JPEG" is an image.
  EXPECT_TRUE(mu::IsImageFileName(L"/media/rec/2024/a.b.JPEG"));
  EXPECT_FALSE(mu::IsImageFileName(L"photo"));
  EXPECT_FALSE(mu::IsImageFileName(L"a.png/"));
  // A dot in a directory name does not count: the extension is looked for after the last slash. In
  // "a.png/" nothing follows that slash, so there is no extension.
  EXPECT_FALSE(mu::IsImageFileName(L"dir.png/photo"));
  EXPECT_FALSE(mu::IsImageFileName(L"photo."));
  EXPECT_FALSE(mu::IsImageFileName(L"movie.mp4"));
  EXPECT_FALSE(mu::IsImageFileName(L"x.p\u00e9g"));
}

// ---- Paging ----------------------------------------------------------------------------

namespace {

// Builds the expected markup of one button. A null target means a disabled button. The first
// button has a space in front, which separates it from the page count. The script's string is in
// double quotes because the attribute around it uses single ones.
std::string Button(const char* szCaption, const char* szTarget, bool bFirst = false) {
  std::string s = bFirst ? " <button type='button' " : "<button type='button' ";
  s += szTarget ? std::string("onclick='window.location=\"") + szTarget + "\"'" : "disabled";
  return s + ">" + szCaption + "</button>";
}

std::string Paging(int iPageSize, int iTotal, const char* szFrom, int& iFirst, int& iEnd,
                   const char* szLink = "/list") {
  CURLParamsMap params;
  if (szFrom) params.m_mapParams["from"] = szFrom;
  std::string sHTML = "<h1>x</h1>";
  // Values that no case expects, so a call that failed to set the range would be noticed.
  iFirst = iEnd = -99;
  mu::AddHTMLPagingBlock(sHTML, params, szLink, iPageSize, iTotal, iFirst, iEnd);
  // "<h1>x</h1>" is 10 characters long, so what comes back is the part that was added after the
  // existing page text.
  return sHTML.substr(10);
}

}  // namespace

TEST(WebHelpersPaging, PagesOfTwentyFiveItems) {
  int iFirst, iEnd;
  // 25 items in tens make 3 pages, rounded up, and the last one starts at 2 * 10 = 20. At start 0
  // there is nothing before, so First and Previous are disabled.
  EXPECT_EQ(Paging(10, 25, nullptr, iFirst, iEnd),
            "<p>Page 1 of 3" + Button("First Page", nullptr, true) + "&nbsp;" + Button("Previous Page", nullptr) +
                "&nbsp;" + Button("Next Page", "/list?from=10") + "&nbsp;" + Button("Last Page", "/list?from=20") +
                "</p>");
  EXPECT_EQ(iFirst, 0);
  EXPECT_EQ(iEnd, 10);

  // First Page uses the bare link, since a missing "from" means 0, while Previous writes its 0
  // out. Next and Last both lead to 20 here.
  EXPECT_EQ(Paging(10, 25, "10", iFirst, iEnd),
            "<p>Page 2 of 3" + Button("First Page", "/list", true) + "&nbsp;" +
                Button("Previous Page", "/list?from=0") + "&nbsp;" + Button("Next Page", "/list?from=20") +
                "&nbsp;" + Button("Last Page", "/list?from=20") + "</p>");
  EXPECT_EQ(iFirst, 10);
  EXPECT_EQ(iEnd, 20);

  EXPECT_EQ(Paging(10, 25, "20", iFirst, iEnd),
            "<p>Page 3 of 3" + Button("First Page", "/list", true) + "&nbsp;" +
                Button("Previous Page", "/list?from=10") + "&nbsp;" + Button("Next Page", nullptr) + "&nbsp;" +
                Button("Last Page", nullptr) + "</p>");
  EXPECT_EQ(iFirst, 20);
  // The end is one past the last item and is capped at the total: 20 + 10 becomes 25.
  EXPECT_EQ(iEnd, 25);

  // A start between pages: Previous goes back one page size, Last to the last page.
  EXPECT_EQ(Paging(10, 25, "5", iFirst, iEnd),
            "<p>Page 1 of 3" + Button("First Page", "/list", true) + "&nbsp;" + Button("Previous Page", nullptr) +
                "&nbsp;" + Button("Next Page", "/list?from=15") + "&nbsp;" + Button("Last Page", "/list?from=20") +
                "</p>");
  // From 5, the page number is 5 / 10 + 1 = 1, and the range is 5 to 15, not moved to a page
  // border. One page back would be below 0, so Previous is disabled, while First still works.
  EXPECT_EQ(iEnd, 15);
}

TEST(WebHelpersPaging, FromValuesAndSmallLists) {
  // Leading digits are enough, so "7x" gives 7. Text without them, negative numbers and numbers
  // too large to hold give 0. A start above the total also falls back to 0, as 30 does, but 25
  // equals the total and is kept, which makes the empty range 25 to 25.
  struct {
    const char* szFrom;
    int iFirst;
  } const aFrom[] = {{"30", 0},  {"-5", 0}, {"abc", 0}, {"25", 25}, {"7x", 7},
                     {"99999999999999999999", 0}, {"-99999999999999999999", 0}, {"#14", 0}};
  for (const auto& c : aFrom) {
    int iFirst, iEnd;
    Paging(10, 25, c.szFrom, iFirst, iEnd);
    EXPECT_EQ(iFirst, c.iFirst) << c.szFrom;
    EXPECT_EQ(iEnd, std::min(c.iFirst + 10, 25)) << c.szFrom;
  }
  int iFirst, iEnd;
  // A list that fits on one page gets no block, yet the range is still set, so the caller can use
  // it without asking whether a block was added.
  EXPECT_EQ(Paging(10, 10, nullptr, iFirst, iEnd), "");
  EXPECT_EQ(iFirst, 0);
  EXPECT_EQ(iEnd, 10);
  EXPECT_EQ(Paging(10, 0, nullptr, iFirst, iEnd), "");
  EXPECT_EQ(iEnd, 0);
  // No page size to divide by: one page with everything.
  EXPECT_EQ(Paging(0, 25, "10", iFirst, iEnd), "");
  // With page size 0 the requested start of 10 is ignored as well, and the range is the whole
  // list.
  EXPECT_EQ(iFirst, 0);
  EXPECT_EQ(iEnd, 25);
  // Sums near the int limit do not wrap.
  Paging(0x7FFFFFFF, 0x7FFFFFFF, "2147483000", iFirst, iEnd);
  // The start plus the page size would be 4294966647, about twice what an int holds. The end has
  // to come out as the total and not as a negative number.
  EXPECT_EQ(iFirst, 2147483000);
  EXPECT_EQ(iEnd, 0x7FFFFFFF);
}

TEST(WebHelpersPaging, LinkIsEscapedAndMustBeRelative) {
  int iFirst, iEnd;
  std::string sBlock = Paging(10, 25, "10", iFirst, iEnd, "/list.htm?type=a&b=c");
  EXPECT_NE(sBlock.find("window.location=\"/list.htm?type=a&amp;b=c?from=20\""), std::string::npos) << sBlock;
  // No raw & may be left in the attribute, so the unescaped form must be absent from the whole
  // block and not just from the Next button.
  EXPECT_EQ(sBlock.find("&b="), std::string::npos) << sBlock;
  // The block is sound HTML for xmllint and the click target reads back.
  std::string sOut = vrxtest::RunPython(R"PY(
import html.parser, subprocess, sys
lint = subprocess.run(['/usr/bin/xmllint', '--html', '--noout', sys.argv[1]], capture_output=True, text=True)
class P(html.parser.HTMLParser):
    clicks = []
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'button' and 'onclick' in a: self.clicks.append(a['onclick'])
p = P()
p.feed(open(sys.argv[1]).read())
sys.stdout.write('%d[%s]|%s' % (lint.returncode, lint.stdout + lint.stderr, '|'.join(p.clicks)))
)PY",
                                        "<html><head><title>t</title></head><body>" + sBlock + "</body></html>");
  // Page 2 has its four buttons enabled, so four clicks are read, in the order First, Previous,
  // Next, Last. The parser has turned &amp; back into a plain &, which is what the browser's
  // script would see.
  EXPECT_EQ(sOut,
            "0[]|window.location=\"/list.htm?type=a&b=c\"|window.location=\"/list.htm?type=a&b=c?from=0\"|"
            "window.location=\"/list.htm?type=a&b=c?from=20\"|window.location=\"/list.htm?type=a&b=c?from=20\"");

  // The rules for redirect targets apply to the link too, since a quote or backslash would end or
  // change the script string around it. A refused or null link just leaves out the block: the
  // range is still worked out, so the page can list items 10 to 19.
  for (const char* szLink : {"//evil.example/", "javascript:alert(1)", "/a\"+alert(1)+\"", "/a'b", "/a\\b",
                             static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(Paging(10, 25, "10", iFirst, iEnd, szLink), "") << (szLink ? szLink : "null");
    EXPECT_EQ(iFirst, 10);
    EXPECT_EQ(iEnd, 20);
  }
}

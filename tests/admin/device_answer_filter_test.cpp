// What a browser gets of a remote device's web answer: the header without
// its cookie lines and with the sandbox policy, the body byte for byte,
// however the device cut the answer into messages; a header that does not
// end within 16 KiB, or is no HTTP header, is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "admin/DeviceAnswerFilter.h"

namespace {

const std::string kSandbox = CDeviceAnswerFilter::kSandboxLine;

struct SHeaderCase {
  const char* szName;
  std::string sHeader;
  std::string sExpected;  // empty: refused
};

TEST(DeviceAnswerFilter, HeaderRewriting) {
  const SHeaderCase aCases[] = {
      {"cookie lines go, the rest keeps its order",
       "HTTP/1.1 200 OK\r\nSet-Cookie: sid=1\r\nContent-Length: 2\r\nset-cookie : x=2\r\nX-A: b\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: b\r\n" + kSandbox + "\r\n"},
      {"a folded cookie line goes whole",
       "HTTP/1.1 200 OK\r\nSET-COOKIE2: a=1;\r\n\tPath=/admin\r\nX-B: c\r\n \tmore\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-B: c\r\n \tmore\r\n" + kSandbox + "\r\n"},
      {"a device's own policy stays beside ours",
       "HTTP/1.1 302 Found\r\nContent-Security-Policy: default-src *\r\nLocation: /x\r\n\r\n",
       "HTTP/1.1 302 Found\r\nContent-Security-Policy: default-src *\r\nLocation: /x\r\n" + kSandbox + "\r\n"},
      {"a name that only begins like the cookie field stays",
       "HTTP/1.0 200 OK\r\nSet-Cookies-Not: 1\r\n\r\n",
       "HTTP/1.0 200 OK\r\nSet-Cookies-Not: 1\r\n" + kSandbox + "\r\n"},
      {"lines ended by LF alone are lines to a browser too",
       "HTTP/1.1 200 OK\nX-A: b\r\nSet-Cookie: sid=1\n\n",
       "HTTP/1.1 200 OK\r\nX-A: b\r\n" + kSandbox + "\r\n"},
      {"a lone CR could hide a line from us", "HTTP/1.1 200 OK\r\nX-A: b\rSet-Cookie: sid=1\r\n\r\n", ""},
      {"a line that is no field goes with its folds",
       "HTTP/1.1 200 OK\r\nSet-Cookie sid=1\r\n\tPath=/\r\nX-A: b\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: b\r\n" + kSandbox + "\r\n"},
      {"no status line", "<html>\r\n\r\n", ""},
  };
  for (const auto& c : aCases) {
    std::string sOut;
    const bool bOk = CDeviceAnswerFilter::RewriteHeader(c.sHeader, sOut);
    EXPECT_EQ(bOk, !c.sExpected.empty()) << c.szName;
    if (bOk) {
      EXPECT_EQ(sOut, c.sExpected) << c.szName;
    }
  }
}

// The answer fed in pieces of every size from 1 to the answer's length.
TEST(DeviceAnswerFilter, PiecesOfAnySizeGiveTheSameAnswer) {
  const std::string sBody = "<html>\r\n\r\nbody with \r\n\r\n inside; Set-Cookie: stays</html>";
  const std::string sAnswer = "HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc\r\nContent-Length: " +
                              std::to_string(sBody.size()) + "\r\n\r\n" + sBody;
  const std::string sExpected = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sBody.size()) + "\r\n" +
                                kSandbox + "\r\n" + sBody;
  for (size_t nPiece = 1; nPiece <= sAnswer.size(); ++nPiece) {
    CDeviceAnswerFilter filter;
    filter.Begin(true);
    std::string sGot, sOut;
    for (size_t n = 0; n < sAnswer.size(); n += nPiece) {
      ASSERT_EQ(filter.Take(sAnswer.data() + n, std::min(nPiece, sAnswer.size() - n), sOut),
                CDeviceAnswerFilter::EStep::FORWARD);
      sGot += sOut;
    }
    EXPECT_EQ(sGot, sExpected) << "pieces of " << nPiece;
  }
}

TEST(DeviceAnswerFilter, TheUnitsOwnAnswerAndLaterPiecesPassUnchanged) {
  CDeviceAnswerFilter filter;
  std::string sOut;
  const std::string sAnswer = "HTTP/1.1 200 OK\r\nSet-Cookie: sid=1\r\n\r\nx";
  filter.Begin(false);
  ASSERT_EQ(filter.Take(sAnswer.data(), sAnswer.size(), sOut), CDeviceAnswerFilter::EStep::FORWARD);
  EXPECT_EQ(sOut, sAnswer);
  // Without Begin nothing is taken for a header (a continued answer's body).
  CDeviceAnswerFilter fresh;
  ASSERT_EQ(fresh.Take("Set-Cookie: a\r\n\r\n", 17, sOut), CDeviceAnswerFilter::EStep::FORWARD);
  EXPECT_EQ(sOut, "Set-Cookie: a\r\n\r\n");
}

TEST(DeviceAnswerFilter, AHeaderMustEndWithin16KiB) {
  const std::string sStart = "HTTP/1.1 200 OK\r\nX-Pad: ";
  for (const size_t nHeader : {CDeviceAnswerFilter::kMaxHeader, CDeviceAnswerFilter::kMaxHeader + 1}) {
    const std::string sHeader = sStart + std::string(nHeader - sStart.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(sHeader.size(), nHeader);
    CDeviceAnswerFilter filter;
    filter.Begin(true);
    std::string sOut, sGot;
    CDeviceAnswerFilter::EStep eLast = CDeviceAnswerFilter::EStep::FORWARD;
    for (size_t n = 0; n < sHeader.size() && eLast == CDeviceAnswerFilter::EStep::FORWARD; n += 1000) {
      eLast = filter.Take(sHeader.data() + n, std::min<size_t>(1000, sHeader.size() - n), sOut);
      sGot += sOut;
    }
    if (nHeader == CDeviceAnswerFilter::kMaxHeader) {
      EXPECT_EQ(eLast, CDeviceAnswerFilter::EStep::FORWARD);
      EXPECT_NE(sGot.find(kSandbox), std::string::npos);
    } else {
      EXPECT_EQ(eLast, CDeviceAnswerFilter::EStep::REFUSED);
      EXPECT_EQ(sGot, "");
      EXPECT_TRUE(filter.IsRefused());
      // The rest of that answer stays refused until the next one begins.
      EXPECT_EQ(filter.Take("x", 1, sOut), CDeviceAnswerFilter::EStep::REFUSED);
      filter.Begin(true);
      EXPECT_EQ(filter.Take("HTTP/1.1 204 No Content\r\n\r\n", 27, sOut), CDeviceAnswerFilter::EStep::FORWARD);
      EXPECT_EQ(sOut, "HTTP/1.1 204 No Content\r\n" + kSandbox + "\r\n");
    }
  }
}

// A browser ends the header at the first empty line, with or without CRs:
// what follows it is body, also when a CR LF CR LF comes later.
TEST(DeviceAnswerFilter, TheHeaderEndsWhereABrowserEndsIt) {
  CDeviceAnswerFilter filter;
  filter.Begin(true);
  std::string sOut;
  const std::string sAnswer = "HTTP/1.1 200 OK\nSet-Cookie: a=1\n\nSet-Cookie: in-body\r\n\r\n";
  ASSERT_EQ(filter.Take(sAnswer.data(), sAnswer.size(), sOut), CDeviceAnswerFilter::EStep::FORWARD);
  EXPECT_EQ(sOut, "HTTP/1.1 200 OK\r\n" + kSandbox + "\r\nSet-Cookie: in-body\r\n\r\n");
}

TEST(DeviceAnswerFilter, AnAnswerThatIsNoHttpReplyIsRefused) {
  CDeviceAnswerFilter filter;
  filter.Begin(true);
  std::string sOut;
  EXPECT_EQ(filter.Take("<script>alert(1)</script>\r\n\r\n", 29, sOut), CDeviceAnswerFilter::EStep::REFUSED);
  EXPECT_EQ(sOut, "");
  // Refused after good lines: none of them passes.
  const std::string sLoneCR = "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\rSet-Cookie: a=1\r\n\r\nbody";
  filter.Begin(true);
  EXPECT_EQ(filter.Take(sLoneCR.data(), sLoneCR.size(), sOut), CDeviceAnswerFilter::EStep::REFUSED);
  EXPECT_EQ(sOut, "");
}

}  // namespace

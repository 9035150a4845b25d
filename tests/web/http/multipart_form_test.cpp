// Multipart form bodies and URL parameters as the pages read them.
#include <gtest/gtest.h>

#include "core/WebInterfaces.h"
#include "web/http/MultipartForm.h"

namespace {

// Checks how a multipart body is split into parts and how URL parameters are decoded. The parser
// takes the boundary without its two leading dashes, and its parts point into the body, which must
// therefore outlive them. The table cuts or extends this sound body. Its file part holds "-XyZ" at
// a line start and "--XyZ" within a line; neither is a delimiter, so neither may end the part.
const std::string kTwoParts =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"token\"\r\n"
    "\r\n"
    "abc\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "line1\r\n-XyZa--XyZ\r\nend\r\n"
    "--XyZ--\r\n";

TEST(MultipartForm, Cases) {
  struct SCase {
    const char* szName;
    std::string sBody;
    bool bResult;
    // Parts completed before an error stay listed: without the closing delimiter the token part
    // counts and the unfinished file part does not, giving false with 1.
    size_t uParts;
  } aCases[] = {
      {"two parts", kTwoParts, true, 2},
      {"closing without line end", kTwoParts.substr(0, kTwoParts.size() - 2), true, 2},
      {"no closing delimiter", kTwoParts.substr(0, kTwoParts.find("--XyZ--")), false, 1},
      {"preamble", "hello\r\n" + kTwoParts, false, 0},
      {"just dashes", "--", true, 0},
      {"too short", "-", false, 0},
      {"delimiter only", "--XyZ", false, 0},
      {"headers never end", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n", false, 0},
      {"epilogue", kTwoParts + "junk", false, 2},
      {"lone LF line ends",
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\r\n--XyZ--\n", true, 1},
  };
  for (const SCase& c : aCases) {
    CMultipartFormParser parser;
    EXPECT_EQ(parser.FromBuffer(c.sBody.data(), static_cast<int>(c.sBody.size()), "XyZ"), c.bResult)
        << c.szName;
    EXPECT_EQ(parser.GetParts().size(), c.uParts) << c.szName;
  }
}

TEST(MultipartForm, PartDataMayHoldTheBoundaryText) {
  CMultipartFormParser parser;
  ASSERT_TRUE(parser.FromBuffer(kTwoParts.data(), static_cast<int>(kTwoParts.size()), "XyZ"));
  const SFormPart* pToken = parser.FindPartByName("token");
  ASSERT_NE(pToken, nullptr);
  EXPECT_EQ(std::string(pToken->m_pData, pToken->m_iLength), "abc");
  const SFormPart* pFile = parser.FindPartByName("file");
  ASSERT_NE(pFile, nullptr);
  EXPECT_EQ(pFile->m_sFileName, "a.bin");
  EXPECT_EQ(std::string(pFile->m_pData, pFile->m_iLength), "line1\r\n-XyZa--XyZ\r\nend");
  // Not a copy: the data lie inside the body.
  EXPECT_GE(pFile->m_pData, kTwoParts.data());
  // Names must match whole; a prefix of "file" finds nothing.
  EXPECT_EQ(parser.FindPartByName("fil"), nullptr);
}

TEST(MultipartForm, FilenameBeforeNameGivesTheFileNameAsName) {
  const std::string sBody =
      "--b\r\nContent-Disposition: form-data; filename=\"x.txt\"; name=\"f\"\r\n\r\nd\r\n--b--";
  CMultipartFormParser parser;
  ASSERT_TRUE(parser.FromBuffer(sBody.data(), static_cast<int>(sBody.size()), "b"));
  ASSERT_EQ(parser.GetParts().size(), 1u);
  EXPECT_EQ(parser.GetParts()[0].m_sName, "x.txt");
}

TEST(UrlParams, QueryCases) {
  CURLParamsMap params;
  // Two entries remain: "=3" has no name, "c" has no equals sign, and the second "a" does not
  // replace the first.
  const std::string sQuery = "a=1&b=&=3&c&a=4";
  params.FromBuffer(sQuery.data(), static_cast<int>(sQuery.size()));
  EXPECT_EQ(params.m_mapParams.size(), 2u);
  EXPECT_EQ(params.m_mapParams["a"], "1");
  EXPECT_EQ(params.m_mapParams["b"], "");
  CURLParamsMap escaped;
  // A plus becomes a space and %2F a slash, while %zz is no hex pair and stays as written.
  const std::string sEscaped = "x=a+b%2Fc%zz";
  escaped.FromBuffer(sEscaped.data(), static_cast<int>(sEscaped.size()));
  EXPECT_EQ(escaped.m_mapParams["x"], "a b/c%zz");
}

}  // namespace

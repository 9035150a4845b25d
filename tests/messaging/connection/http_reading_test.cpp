// Reading HTTP and RTSP requests on an accepted conversation and handing
// them to the web front: start lines and the headers the front reads back
// (names in any letter case, bare line feeds), requests split anywhere or
// sent back to back, content with and without the front's consent, the
// Content-Length and line-length limits that end a conversation, ranges,
// RTSP subjects and sequence numbers, download progress and the web
// extensions' private data.
#include <gtest/gtest.h>

#include <map>

#include "messaging/connection/ConnectionsSet.h"
#include "support/messaging/connection_test_support.h"
#include "support/messaging/web_front_stub.h"

using vrxtest::CStubWebFront;
using vrxtest::SContextRig;
using vrxtest::SFrontCall;

namespace {

// An accepted context with the stub front and room to answer.
struct SHttpRig : SContextRig {
  CStubWebFront front;
  explicit SHttpRig(bool bAccepted = true, EConnectionFormat eFormat = CF_UNKNOWN)
      : SContextRig(bAccepted, eFormat) {
    hub.m_pWebFront = &front;
    pConnection->m_iAvailable = 1000000;
  }
  // The front's channel goes before the context.
  ~SHttpRig() { pContext->SetMonitorChannel(nullptr); }
  bool Closing() { return pContext->IsClosing(); }
};

const char kPostHead[] = "POST /upload HTTP/1.1\r\nHost: unit\r\nContent-Length: ";

TEST(HttpReading, RequestLineAndHeadersReachTheFront) {
  // Line ends and header-name case do not matter; blanks after the colon
  // are optional.
  struct SCase {
    const char* szName;
    const char* szEnd;
    bool bLowerCase;
  } cases[] = {{"CRLF", "\r\n", false}, {"LF", "\n", false}, {"lower-case names", "\r\n", true}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SHttpRig rig;
    const std::string e = c.szEnd;
    std::string sRequest = "GET /a b HTTP/1.1" + e;
    if (c.bLowerCase) {
      sRequest += "host:unit.local:8080" + e + "authorization:   Basic eA==" + e +
                  "cookie: s=1; t=2" + e + "content-type: multipart/form-data; boundary=XyZ" + e +
                  "range: bytes=100-199" + e + "user-agent: curl/8.1.2" + e;
    } else {
      sRequest += "Host: unit.local:8080" + e + "Authorization: Basic eA==" + e +
                  "Cookie: s=1; t=2" + e + "Content-Type: multipart/form-data; boundary=XyZ" + e +
                  "Range: bytes=100-199" + e + "User-Agent: curl/8.1.2" + e;
    }
    sRequest += "X-Other: ignored" + e + e;
    EXPECT_TRUE(rig.Step(sRequest));
    ASSERT_EQ(rig.front.m_vCalls.size(), 1u);
    const SFrontCall& call = rig.front.m_vCalls[0];
    EXPECT_EQ(call.sKind, "GET");
    EXPECT_EQ(call.sSubject, "/a");
    EXPECT_EQ(call.sRequestURL, "/a");
    EXPECT_EQ(call.sHost, "unit.local:8080");
    EXPECT_EQ(call.sAuthorization, "Basic eA==");
    EXPECT_EQ(call.sCookies, "s=1; t=2");
    EXPECT_EQ(call.sBoundary, "XyZ");
    EXPECT_TRUE(call.bDataRequest);
    EXPECT_TRUE(call.bRange);
    EXPECT_EQ(call.ullFirst, 100u);
    EXPECT_EQ(call.ullCount, 100u);
    EXPECT_EQ(rig.pContext->GetTitle(), L"/a");
    SConnectionEntry entry;
    rig.pContext->FillConnectionEntry(entry);
    EXPECT_EQ(entry.m_wsApplicationName, L"curl");
    EXPECT_EQ(entry.m_wsVersion, L"8.1.2");
    // The reply went out: 404 for an unknown path.
    EXPECT_EQ(rig.pConnection->Sent().substr(0, 22), "HTTP/1.1 404 Not Found");
    // The headers are gone once the request was handled.
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    EXPECT_STREQ(rig.pContext->GetHTTPQueryHost(), "");
  }
}

TEST(HttpReading, RequestSplitAnywhereIsHandledOnceWhenComplete) {
  SHttpRig rig;
  const std::string sRequest =
      std::string(kPostHead) + "5\r\nUser-Agent: Mozilla/5.0 (X11)\r\n\r\nhello";
  for (size_t i = 0; i < sRequest.size(); ++i) {
    EXPECT_TRUE(rig.Step(sRequest.substr(i, 1)));
    EXPECT_EQ(rig.front.m_vCalls.size(), i + 1 == sRequest.size() ? 1u : 0u) << i;
  }
  ASSERT_EQ(rig.front.Calls("POST").size(), 1u);
  EXPECT_EQ(rig.front.Calls("POST")[0].sBody, "hello");
}

TEST(HttpReading, RequestsSentBackToBackAreAllServed) {
  SHttpRig rig;
  EXPECT_TRUE(rig.Step("GET /one HTTP/1.1\r\n\r\nHEAD /two HTTP/1.1\r\n\r\n" + std::string(kPostHead) +
                       "3\r\n\r\nabcGET /four HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(rig.front.m_vCalls.size(), 4u);
  EXPECT_EQ(rig.front.m_vCalls[0].sSubject, "/one");
  EXPECT_EQ(rig.front.m_vCalls[1].sKind, "HEAD");
  EXPECT_FALSE(rig.front.m_vCalls[1].bDataRequest);
  EXPECT_EQ(rig.front.m_vCalls[2].sBody, "abc");
  EXPECT_EQ(rig.front.m_vCalls[3].sSubject, "/four");
}

TEST(HttpReading, ContentLengthInAnyCaseIsRead) {
  // Matched exactly, a lower-case length would leave "hello" to be read as
  // the next request.
  SHttpRig rig;
  EXPECT_TRUE(rig.Step("POST /x HTTP/1.1\r\ncontent-length:5\r\n\r\nhelloGET /y HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(rig.front.m_vCalls.size(), 2u);
  EXPECT_EQ(rig.front.m_vCalls[0].sBody, "hello");
  EXPECT_EQ(rig.front.m_vCalls[1].sSubject, "/y");
}

TEST(HttpReading, BadContentLengthGets400AndEndsTheConversation) {
  const char* cases[] = {"abc", "12a", "-1", "+5", "", "5 5", "99999999999999999999",
                         "9223372036854775808"};
  for (const char* szLength : cases) {
    SCOPED_TRACE(szLength);
    SHttpRig rig;
    EXPECT_TRUE(rig.Step(std::string(kPostHead) + szLength + "\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(rig.pConnection->Sent(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
              "Bad Request\r\n");
    EXPECT_TRUE(rig.Closing());
    EXPECT_TRUE(rig.front.m_vCalls.empty());
    // Nothing more is read.
    EXPECT_TRUE(rig.Step("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(rig.front.m_vCalls.empty());
  }
}

TEST(HttpReading, RepeatedContentLengthMustAgree) {
  {
    SHttpRig rig;
    EXPECT_TRUE(rig.Step(std::string(kPostHead) + "3\r\nContent-Length: 3\r\n\r\nabc"));
    ASSERT_EQ(rig.front.Calls("POST").size(), 1u);
    EXPECT_EQ(rig.front.Calls("POST")[0].sBody, "abc");
    EXPECT_FALSE(rig.Closing());
  }
  {
    SHttpRig rig;
    EXPECT_TRUE(rig.Step(std::string(kPostHead) + "3\r\nContent-Length: 30\r\n\r\nabc"));
    EXPECT_TRUE(rig.front.m_vCalls.empty());
    EXPECT_EQ(rig.pConnection->Sent().substr(0, 24), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(rig.Closing());
  }
}

TEST(HttpReading, LargeContentNeedsTheFrontsConsent) {
  struct SCase {
    int iLength;
    bool bAccept;
    bool bRead;
  } cases[] = {{4096, false, true}, {4097, false, false}, {5000, false, false}, {5000, true, true}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.iLength);
    SHttpRig rig;
    rig.front.m_bAcceptLarge = c.bAccept;
    const std::string sBody(static_cast<size_t>(c.iLength), 'b');
    EXPECT_TRUE(rig.Step(std::string(kPostHead) + std::to_string(c.iLength) + "\r\n\r\n" + sBody +
                         "GET /after HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(rig.front.Calls("LARGE").size(), c.iLength > 4096 ? 1u : 0u);
    if (c.bRead) {
      ASSERT_EQ(rig.front.Calls("POST").size(), 1u);
      EXPECT_EQ(rig.front.Calls("POST")[0].sBody, sBody);
    } else {
      EXPECT_TRUE(rig.front.Calls("POST").empty());
      const std::string s413 =
          "HTTP/1.1 413 content too large\r\nContent-Type: text/plain\r\nContent-Length: 19"
          "\r\n\r\ncontent too large\r\n";
      EXPECT_EQ(rig.pConnection->Sent().substr(0, s413.size()), s413);
    }
    // The content was taken whole either way: the next request follows.
    ASSERT_EQ(rig.front.Calls("GET").size(), 1u);
    EXPECT_EQ(rig.front.Calls("GET")[0].sSubject, "/after");
  }
}

TEST(HttpReading, OverlongLineGets431AndEndsTheConversation) {
  {
    // 1000 bytes with the line end are still read.
    SHttpRig rig;
    const std::string sLong = "X-Pad: " + std::string(1000 - 7 - 2, 'p') + "\r\n";
    ASSERT_EQ(sLong.size(), 1000u);
    EXPECT_TRUE(rig.Step("GET /ok HTTP/1.1\r\n" + sLong + "\r\n"));
    EXPECT_EQ(rig.front.Calls("GET").size(), 1u);
    EXPECT_FALSE(rig.Closing());
  }
  for (bool bSplit : {false, true}) {
    SCOPED_TRACE(bSplit);
    SHttpRig rig;
    const std::string sRequest = "GET /x HTTP/1.1\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n";
    if (bSplit) {
      for (size_t i = 0; i < sRequest.size(); i += 100) rig.Step(sRequest.substr(i, 100));
    } else {
      EXPECT_TRUE(rig.Step(sRequest));
    }
    EXPECT_TRUE(rig.front.m_vCalls.empty());
    EXPECT_EQ(rig.pConnection->Sent(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
              "Content-Length: 33\r\n\r\nRequest Header Fields Too Large\r\n");
    EXPECT_TRUE(rig.Closing());
    EXPECT_EQ(rig.logger.Count("HTTP header line too long: connection closed"), 1);
  }
  {
    // A reply to the unit's own request is only closed.
    SHttpRig rig(false, CF_HTTP);
    EXPECT_TRUE(rig.Step("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1200, 'p') + "\r\n\r\n"));
    EXPECT_EQ(rig.pConnection->Sent(), "");
    EXPECT_TRUE(rig.Closing());
  }
}

TEST(HttpReading, Ranges) {
  struct SCase {
    const char* szRange;
    bool bFound;
    uint64_t ullFirst, ullCount;
  } cases[] = {
      {"bytes=100-199", true, 100, 100},
      {"bytes=100-", true, 100, 0},
      // Last below first, several ranges and a suffix (it needs the size)
      // are no range here.
      {"bytes=200-100", false, 0, 0},
      {"bytes=-50", false, 0, 0},
      {"bytes=0-1,5-6", false, 0, 0},
      {"bytes=0-18446744073709551614", true, 0, 18446744073709551615u},
      {"bytes=18446744073709551616-1", false, 0, 0},
      {"bytes=1-18446744073709551616", false, 0, 0},
      {"bytes=5", false, 0, 0},
      {"items=1-2", false, 0, 0},
      {"bytes=", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szRange);
    uint64_t ullFirst = 7, ullCount = 7;
    EXPECT_EQ(CMessagingConnnectionContext::ParseHTTPRange(c.szRange, ullFirst, ullCount), c.bFound);
    EXPECT_EQ(ullFirst, c.ullFirst);
    EXPECT_EQ(ullCount, c.ullCount);
  }
  // Against a resource of 1000 bytes.
  struct SSizedCase {
    const char* szRange;
    CMessagingConnnectionContext::EHTTPRangeAnswer eAnswer;
    uint64_t ullFirst, ullCount;
  } sized[] = {
      {"bytes=100-199", CMessagingConnnectionContext::HRA_PARTIAL, 100, 100},
      {"bytes=-50", CMessagingConnnectionContext::HRA_PARTIAL, 950, 50},
      {"bytes=-1000", CMessagingConnnectionContext::HRA_WHOLE, 0, 1000},
      {"bytes=-0", CMessagingConnnectionContext::HRA_UNSATISFIABLE, 0, 1000},
      {"bytes=0-", CMessagingConnnectionContext::HRA_WHOLE, 0, 1000},
      {"bytes=990-5000", CMessagingConnnectionContext::HRA_PARTIAL, 990, 10},
      {"bytes=1000-", CMessagingConnnectionContext::HRA_UNSATISFIABLE, 0, 1000},
      {"bytes=2000-3000", CMessagingConnnectionContext::HRA_UNSATISFIABLE, 0, 1000},
      {"bytes=0-1,5-6", CMessagingConnnectionContext::HRA_WHOLE, 0, 1000},
      {"bytes=200-100", CMessagingConnnectionContext::HRA_WHOLE, 0, 1000},
      {"items=1-2", CMessagingConnnectionContext::HRA_WHOLE, 0, 1000},
      {"bytes=-x", CMessagingConnnectionContext::HRA_WHOLE, 0, 1000},
  };
  for (const auto& c : sized) {
    SCOPED_TRACE(c.szRange);
    uint64_t ullFirst = 7, ullCount = 7;
    EXPECT_EQ(CMessagingConnnectionContext::ResolveHTTPRange(c.szRange, 1000, ullFirst, ullCount), c.eAnswer);
    if (c.eAnswer == CMessagingConnnectionContext::HRA_UNSATISFIABLE) continue;
    EXPECT_EQ(ullFirst, c.ullFirst);
    EXPECT_EQ(ullCount, c.ullCount);
  }
  // An empty resource has no byte to give.
  uint64_t ullF = 7, ullC = 7;
  EXPECT_EQ(CMessagingConnnectionContext::ResolveHTTPRange("bytes=-5", 0, ullF, ullC),
            CMessagingConnnectionContext::HRA_UNSATISFIABLE);

  // Without a request there is no range.
  SHttpRig rig;
  CMutexProtection lock(rig.pContext->GetConversationMutex());
  uint64_t ullFirst = 7, ullCount = 7;
  EXPECT_FALSE(rig.pContext->GetHTTPRange(ullFirst, ullCount));
  EXPECT_EQ(ullFirst + ullCount, 0u);
  EXPECT_EQ(rig.pContext->GetHTTPQueryHost(), nullptr);
  EXPECT_FALSE(rig.pContext->IsHTTPDataRequest());
}

TEST(HttpReading, RtspRequestsReachTheFrontWithSubjectUrlAndSequence) {
  struct SCase {
    std::string sLine;
    const char* szKind;
    const char* szSubject;
    const char* szURL;  // null: not set by this request
  } cases[] = {
      {"SETUP rtsp://host:554/stream/x.sdp/trackID=1 RTSP/1.0", "SETUP", "/stream/x.sdp/trackID=1",
       "rtsp://host:554/stream/x.sdp/trackID=1"},
      {"DESCRIBE rtsp://host RTSP/1.0", "DESCRIBE", "host RTSP/1.0", "rtsp://host RTSP/1.0"},
      {"PLAY rtsp://h/live RTSP/1.0", "PLAY", "/live", "rtsp://h/live"},
      {"TEARDOWN rtsp://h/live RTSP/1.0", "TEARDOWN", "/live", "rtsp://h/live"},
      {"GET_PARAMETER rtsp://h/live RTSP/1.0", "GET_PARAMETER", "/live", "rtsp://h/live"},
      {"SET_PARAMETER rtsp://h/live RTSP/1.0", "SET_PARAMETER", "/live", "rtsp://h/live"},
      {"OPTIONS rtsp://h/live RTSP/1.0", "OPTIONS", "rtsp://h/live RTSP/1.0", nullptr},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.sLine);
    SHttpRig rig;
    EXPECT_TRUE(rig.Step(c.sLine + "\r\nCSeq: 7\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n"));
    EXPECT_EQ(rig.pContext->GetFormat(), CF_RTSP);
    ASSERT_EQ(rig.front.m_vCalls.size(), 1u);
    const SFrontCall& call = rig.front.m_vCalls[0];
    EXPECT_EQ(call.sKind, c.szKind);
    EXPECT_EQ(call.sSubject, c.szSubject);
    if (c.szURL) {
      EXPECT_EQ(call.sRequestURL, c.szURL);
    }
    EXPECT_EQ(call.iCSeq, 7);
    if (call.sKind == "SETUP") {
      EXPECT_EQ(call.sExtra, "RTP/AVP;unicast;client_port=5000-5001");
    }
  }
  // The static form, as the table above reads it.
  std::string sSubject, sURL;
  CMessagingConnnectionContext::GetRTSPQuerySubject("PLAY rtsp://a:1/b/c RTSP/1.0",
                                                    strlen("PLAY rtsp://"), sSubject, sURL);
  EXPECT_EQ(sSubject, "/b/c");
  EXPECT_EQ(sURL, "rtsp://a:1/b/c");
  // A user part is never kept: the URL is echoed in answers and logged.
  const struct {
    const char* szLine;
    const char* szSubject;
    const char* szURL;
  } aUsers[] = {
      {"DESCRIBE rtsp://user:secret@127.0.0.1:12654/stream/x.sdp RTSP/1.0", "/stream/x.sdp",
       "rtsp://127.0.0.1:12654/stream/x.sdp"},
      {"DESCRIBE rtsp://a@b:c@h/s RTSP/1.0", "/s", "rtsp://h/s"},
      {"DESCRIBE rtsp://h/s@t RTSP/1.0", "/s@t", "rtsp://h/s@t"},  // an "@" in the path stays
      {"DESCRIBE rtsp://u:p@h RTSP/1.0", "h RTSP/1.0", "rtsp://h RTSP/1.0"},
  };
  for (const auto& c : aUsers) {
    SCOPED_TRACE(c.szLine);
    CMessagingConnnectionContext::GetRTSPQuerySubject(c.szLine, strlen("DESCRIBE rtsp://"), sSubject, sURL);
    EXPECT_EQ(sSubject, c.szSubject);
    EXPECT_EQ(sURL, c.szURL);
  }
}

TEST(HttpReading, RtspOptionsIsAnsweredWithTheRequestsSequence) {
  SHttpRig rig;
  EXPECT_TRUE(rig.Step("OPTIONS rtsp://h/live RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  EXPECT_EQ(rig.pConnection->Sent(),
            "RTSP/1.0 200 OK\r\nCSeq: 2\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n");
  rig.pConnection->ClearSent();
  EXPECT_TRUE(rig.Step("SETUP rtsp://h/live/track1 RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
  EXPECT_EQ(rig.pConnection->Sent(),
            "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 4711\r\nTransport: RTP/AVP;unicast\r\n\r\n");
}

TEST(HttpReading, RepliesOfTheUnitsOwnRtspConnection) {
  SHttpRig rig(false, CF_RTSP);
  EXPECT_TRUE(rig.Step("RTSP/1.0 461 Unsupported Transport\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP\r\n"
                       "Content-Length: 3\r\n\r\nabcRTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n"));
  ASSERT_EQ(rig.front.Calls("REPLY").size(), 2u);
  EXPECT_EQ(rig.front.Calls("REPLY")[0].iCode, 461);
  EXPECT_EQ(rig.front.Calls("REPLY")[0].sExtra, "RTP/AVP/TCP");
  EXPECT_EQ(rig.front.Calls("REPLY")[1].iCode, 200);
  EXPECT_EQ(rig.front.Calls("REPLY")[1].sExtra, "");
}

TEST(HttpReading, SocialNetworkReplyWithAnotherCodeIsLogged) {
  SHttpRig rig(false, CF_WEB_REQUEST_1);
  EXPECT_TRUE(rig.Step("HTTP/1.1 503 Busy\r\n\r\n"));
  auto logged = rig.logger.Find("Invalid reply code from social network 1 web service");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Param("Reply code"), "503");
  EXPECT_TRUE(rig.front.m_vCalls.empty());
}

TEST(HttpReading, DownloadProgressOfTheRequestAskedFor) {
  SHttpRig rig;
  EXPECT_TRUE(rig.Step("POST /up?x=1&context_id=7 HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" +
                       std::string(250, 'u')));
  {
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    int iPercent = -1;
    EXPECT_TRUE(rig.pContext->GetHTTPDownloadProgress(7, iPercent));
    EXPECT_EQ(iPercent, 25);
    EXPECT_FALSE(rig.pContext->GetHTTPDownloadProgress(8, iPercent));
  }
  EXPECT_TRUE(rig.Step(std::string(750, 'u')));
  EXPECT_EQ(rig.front.Calls("POST").size(), 1u);
  CMutexProtection lock(rig.pContext->GetConversationMutex());
  int iPercent = -1;
  EXPECT_FALSE(rig.pContext->GetHTTPDownloadProgress(7, iPercent));
}

TEST(HttpReading, TheSetFindsTheUploadAskedForAlsoOnTheAskersOwnConversation) {
  SHttpRig uploading;
  SHttpRig other;
  EXPECT_TRUE(uploading.Step("POST /up?context_id=7 HTTP/1.1\r\nContent-Length: 400\r\n\r\n" +
                             std::string(100, 'u')));
  CConnectionsSet set;
  set.AddConnectionContext(other.pContext);
  set.AddConnectionContext(uploading.pContext);
  int iPercent = -1;
  EXPECT_TRUE(set.GetHTTPDownloadProgress(7, iPercent));
  EXPECT_EQ(iPercent, 25);
  EXPECT_FALSE(set.GetHTTPDownloadProgress(8, iPercent));
  {
    // The asker's own conversation is read under the lock it holds.
    CMutexProtection own(uploading.pContext->GetConversationMutex());
    iPercent = -1;
    EXPECT_TRUE(set.GetHTTPDownloadProgress(7, iPercent));
    EXPECT_EQ(iPercent, 25);
  }
  set.ReleaseAll();
}

// Records the data given back to it.
class CRecordingExtension : public IWebServerExtension {
 public:
  explicit CRecordingExtension(std::vector<std::string>* pReleased, std::string sName)
      : m_pReleased(pReleased), m_sName(std::move(sName)) {}
  bool Get(IWebServerExtContext*, const char*, bool) override { return false; }
  bool Post(IWebServerExtContext*, const char*, const void*, int) override { return false; }
  bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override {
    return false;
  }
  void ReleasePrivateData(void* pData) override {
    m_pReleased->push_back(m_sName + ":" + (pData ? static_cast<const char*>(pData) : "null"));
  }
  void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}

 private:
  std::vector<std::string>* m_pReleased;
  std::string m_sName;
};

TEST(HttpReading, ExtensionsDataIsGivenBackWhenTheContextGoes) {
  std::vector<std::string> vReleased;
  CRecordingExtension extensions[2] = {CRecordingExtension(&vReleased, "a"),
                                       CRecordingExtension(&vReleased, "b")};
  static char s_szData[] = "data";
  {
    SHttpRig rig;
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    EXPECT_EQ(rig.pContext->GetWebExtensionDataPtr(&extensions[0], false), nullptr);
    void** ppFirst = rig.pContext->GetWebExtensionDataPtr(&extensions[0], true);
    ASSERT_NE(ppFirst, nullptr);
    EXPECT_EQ(*ppFirst, nullptr);
    *ppFirst = s_szData;
    EXPECT_EQ(rig.pContext->GetWebExtensionDataPtr(&extensions[0], false), ppFirst);
    EXPECT_NE(rig.pContext->GetWebExtensionDataPtr(&extensions[1], true), nullptr);
    EXPECT_TRUE(vReleased.empty());
  }
  // In key order, each once.
  std::vector<std::string> vExpected = {"a:data", "b:null"};
  if (&extensions[1] < &extensions[0]) std::swap(vExpected[0], vExpected[1]);
  EXPECT_EQ(vReleased, vExpected);
}

}  // namespace

// The HTTP and RTSP texts a context writes, byte for byte: error replies,
// content headers with and without body, the built-in pages with their
// inserted texts escaped, RTSP replies with CSeq and Session, the unit's own
// requests with their sequence numbers, the refusal of header texts that
// hold control characters, and the probes the one-second tick sends on
// each kind of conversation.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "support/messaging/connection_test_support.h"
#include "support/messaging/web_front_stub.h"

using vrxtest::SContextRig;

namespace {

// Both header lines carry their own CRLF, so the text drops in after Content-Length and a case
// adds just the closing empty line.
const std::string kNoCache =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";

struct SReplyRig : SContextRig {
  // The defaults give an accepted HTTP conversation, in which RTSP texts echo the sequence number
  // as set. Tests of the unit's own numbered requests pass false, because the direction decides
  // whether the number is raised before sending.
  explicit SReplyRig(bool bAccepted = true, EConnectionFormat eFormat = CF_HTTP)
      : SContextRig(bAccepted, eFormat) {
    pConnection->m_iAvailable = 1000000;
  }
};

TEST(HttpReplies, TextsByteForByte) {
  using Op = std::function<bool(CMessagingConnnectionContext*)>;
  // Each expected text is written out in full, Content-Length included, so a changed page or
  // header needs its number recounted here. In the first case the body is the reason plus CRLF: 9
  // + 2 = 11.
  struct SCase {
    const char* szName;
    Op op;
    std::string sExpected;
  } cases[] = {
      {"error", [](CMessagingConnnectionContext* p) { return p->SendHTTPError(404, "Not Found"); },
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nNot Found\r\n"},
      {"header cacheable, 64-bit length",
       [](CMessagingConnnectionContext* p) {
         // The length lies above 4294967295, the 32-bit limit. Cut to 32 bits it would be written
         // as 705032704.
         return p->SendHTTPContentHeader("video/mp4", true, 5000000000ULL);
       },
       "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 5000000000\r\n\r\n"},
      {"header not cacheable",
       [](CMessagingConnnectionContext* p) { return p->SendHTTPContentHeader("text/xml", false, 0); },
       "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n" + kNoCache + "\r\n"},
      {"content with body",
       [](CMessagingConnnectionContext* p) {
         // The last argument decides whether the body follows the header. Here "abc" comes after
         // the empty line.
         return p->SendHTTPContent("text/plain", true, "abc", 3, true);
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc"},
      {"content for HEAD",
       [](CMessagingConnnectionContext* p) {
         // With false the body stays out, yet Content-Length is still 3: a HEAD reply describes
         // the body that a GET would have brought.
         return p->SendHTTPContent("text/plain", true, "abc", 3, false);
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n"},
      {"RTSP error",
       [](CMessagingConnnectionContext* p) { return p->SendRTSPError(454, "Session Not Found"); },
       "RTSP/1.0 454 Session Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"RTSP reply without session",
       [](CMessagingConnnectionContext* p) { return p->SendRTSPReply("Range: npt=0-\r\n"); },
       "RTSP/1.0 200 OK\r\nCSeq: 0\r\nRange: npt=0-\r\n\r\n"},
      {"RTSP reply with session",
       [](CMessagingConnnectionContext* p) {
         // Session appears only once a session is set; the case before this one sets neither value
         // and gets CSeq: 0 with no Session line.
         p->SetCSeq(3);
         p->SetRTSPSession(12);
         return p->SendRTSPReply("Range: npt=0-\r\n");
       },
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 12\r\nRange: npt=0-\r\n\r\n"},
      {"RTSP content echoes the sequence",
       [](CMessagingConnnectionContext* p) {
         // On this accepted conversation 9 goes out as 9. An outgoing one would send 10 from the
         // same call.
         p->SetCSeq(9);
         return p->SendRTSPContent("RTSP/1.0 200 OK", "application/sdp", "v=0\r\n", 5);
       },
       "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n"},
      {"HEAD probe",
       [](CMessagingConnnectionContext* p) { return p->SentHTTPHeadersRequest(); },
       "HEAD / HTTP/1.1\r\nHost: peer.example\r\n\r\n"},
      {"state check",
       [](CMessagingConnnectionContext* p) { return p->SendSocialNetworkStateCheckRequest(); },
       "GET /commonapi/checkstate HTTP/1.1\r\nHost: peer.example\r\nAccept: text/plain\r\n\r\n"},
      {"redirect page, escaped",
       [](CMessagingConnnectionContext* p) {
         // The length is counted after escaping: & grows by 4 characters and < and > by 3 each, so
         // a page of 140 with the raw address becomes 150. The 3 is the refresh delay in seconds.
         return p->WriteHTMLRedirectCode(3, "/next?a=1&b=<2>", true);
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 150\r\n" + kNoCache +
           "\r\n<html><head><title>Redirect</title><meta http-equiv='refresh' "
           "content='3;url=/next?a=1&amp;b=&lt;2&gt;'/></head><body><p>Redirecting</p></body></html>"},
      {"error page, escaped",
       [](CMessagingConnnectionContext* p) { return p->SendHTMLTextError("<b>x</b>", true); },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 139\r\n" + kNoCache +
           "\r\n<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'>"
           "<h1>Error: &lt;b&gt;x&lt;/b&gt;</h1></p></body></html>"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    // A new rig for each case keeps the sequence number, the session and the recorded bytes of one
    // case out of the next.
    SReplyRig rig;
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    EXPECT_TRUE(c.op(rig.pContext));
    EXPECT_EQ(rig.pConnection->Sent(), c.sExpected);
    // Header and body must leave in a single send; comparing the joined text alone would not
    // notice a reply split in two.
    EXPECT_EQ(rig.pConnection->Sends().size(), 1u);
  }
}

TEST(HttpReplies, ControlCharactersInHeaderTextsAreRefused) {
  using Op = std::function<bool(CMessagingConnnectionContext*)>;
  // A CR or LF inside a header text could end the line early and let the rest pass as a header of
  // its own, as the Set-Cookie case tries. A lone CR, a tab, DEL (0x7f) and a null reason are
  // refused as well.
  const Op ops[] = {
      [](CMessagingConnnectionContext* p) { return p->SendHTTPError(500, "Oops\r\nSet-Cookie: a=b"); },
      [](CMessagingConnnectionContext* p) { return p->SendHTTPError(500, nullptr); },
      [](CMessagingConnnectionContext* p) { return p->SendHTTPContentHeader("text/html\n", true, 1); },
      [](CMessagingConnnectionContext* p) { return p->SendHTTPContent("a\x7f", true, "x", 1, true); },
      [](CMessagingConnnectionContext* p) { return p->SendRTSPError(400, "Bad\rRequest"); },
      [](CMessagingConnnectionContext* p) {
        return p->SendRTSPContent("RTSP/1.0 200 OK", "text\t/x", "x", 1);
      },
  };
  for (const Op& op : ops) {
    SReplyRig rig;
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    EXPECT_FALSE(op(rig.pContext));
    // The refusal has to come before the first byte is written, or the peer would be left with
    // half a reply.
    EXPECT_EQ(rig.pConnection->Sent(), "");
  }
}

TEST(HttpReplies, DefaultPageShowsProductVersionUpTimeAndAddress) {
  SReplyRig rig;
  // The name stands in both the title and the heading, and must be escaped in each.
  rig.hub.m_wsProductName = L"Unit <One> & Co";
  // The up time is in microseconds: 3661 seconds are one hour, one minute and one second, and the
  // page drops the odd second.
  rig.hub.m_llUpTime = 3661LL * 1000000;
  const std::string sPage =
      "<html><head><title>Unit &lt;One&gt; &amp; Co</title><meta http-equiv='refresh' "
      "content='50'/></head><body><h1><u>Unit &lt;One&gt; &amp; Co</u></h1><br/><table "
      "border='1'><tr><th>Version</th><td>6.5.0.1</td></tr><tr><th>Up time</th><td>1 hours and 1 "
      "minutes</td></tr><tr><th>Your address</th><td>10.1.2.3</td></tr></table></body></html>";
  // Unlike the redirect and error pages, this one is expected without the no-cache lines.
  const std::string sHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(sPage.size()) + "\r\n\r\n";
  EXPECT_TRUE(rig.pContext->SendDefaultHttpContent(true));
  EXPECT_EQ(rig.pConnection->Sent(), sHeader + sPage);
  rig.pConnection->ClearSent();
  // Without the body the header still announces the full size of the page.
  EXPECT_TRUE(rig.pContext->SendDefaultHttpContent(false));
  EXPECT_EQ(rig.pConnection->Sent(), sHeader);
}

TEST(HttpReplies, TheUnitsOwnRequestsCarryTheNextSequenceNumber) {
  SReplyRig rig(false, CF_RTSP);
  CMutexProtection lock(rig.pContext->GetConversationMutex());
  // On an outgoing conversation this is the last number used, so the next request carries 4.
  rig.pContext->SetCSeq(3);
  EXPECT_TRUE(rig.pContext->SendRTSPOptionsRequest());
  EXPECT_TRUE(rig.pContext->SendRTSPOptionsRequest());
  // Content requests draw on the same counter as OPTIONS, hence 6 after 4 and 5. An empty body
  // still gets its Content-Length: 0.
  EXPECT_TRUE(rig.pContext->SendRTSPContent("ANNOUNCE rtsp://s/x RTSP/1.0", "application/sdp", "", 0));
  const std::vector<std::string> vSends = rig.pConnection->Sends();
  ASSERT_EQ(vSends.size(), 3u);
  EXPECT_EQ(vSends[0], "OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n");
  EXPECT_EQ(vSends[1], "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n");
  EXPECT_EQ(vSends[2],
            "ANNOUNCE rtsp://s/x RTSP/1.0\r\nCSeq: 6\r\nContent-Type: application/sdp\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST(HttpReplies, TheSequenceNumberStartsAgainAfterTheLargest) {
  // A peer may have sent the largest number the field holds.
  SReplyRig rig(false, CF_RTSP);
  CMutexProtection lock(rig.pContext->GetConversationMutex());
  // Adding one to 2147483647 would overflow a signed 32-bit number, so the count goes on from 0.
  rig.pContext->SetCSeq(INT32_MAX);
  EXPECT_TRUE(rig.pContext->SendRTSPOptionsRequest());
  // The first request moved the counter to 0. It is set back to the largest value so that the
  // content path, too, meets the wrap.
  rig.pContext->SetCSeq(INT32_MAX);
  EXPECT_TRUE(rig.pContext->SendRTSPContent("ANNOUNCE rtsp://s/x RTSP/1.0", "application/sdp", "", 0));
  const std::vector<std::string> vSends = rig.pConnection->Sends();
  ASSERT_EQ(vSends.size(), 2u);
  EXPECT_EQ(vSends[0], "OPTIONS * RTSP/1.0\r\nCSeq: 0\r\n\r\n");
  // The comparison stops before Content-Type, as only the request line and the number matter here.
  EXPECT_EQ(vSends[1].substr(0, vSends[1].find("\r\nContent-Type")),
            "ANNOUNCE rtsp://s/x RTSP/1.0\r\nCSeq: 0");
}

TEST(HttpReplies, WithoutConnectionNothingIsSent) {
  SReplyRig rig;
  {
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    // After this both a plain error reply and the built-in page must report failure to the caller.
    rig.pContext->Disconnect();
  }
  EXPECT_FALSE(rig.pContext->SendHTTPError(404, "Not Found"));
  EXPECT_FALSE(rig.pContext->SendDefaultHttpContent(true));
}

// A silent peer is probed first after the request time, then after the shorter keep-alive time. In
// the WebSocket probe 0x81 marks a final text frame and 0x1D its 29 bytes of payload.
TEST(HttpReplies, TickProbesEachKindOfConversation) {
  struct SCase {
    const char* szName;
    bool bAccepted;
    EConnectionFormat eFormat;
    std::string sProbe;  // empty: none
  } cases[] = {
      {"accepted HTTP", true, CF_HTTP, ""},
      {"outgoing HTTP", false, CF_HTTP, "HEAD / HTTP/1.1\r\nHost: peer.example\r\n\r\n"},
      {"accepted RTSP", true, CF_RTSP, ""},
      {"outgoing RTSP", false, CF_RTSP, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
      {"social network", false, CF_WEB_REQUEST_1,
       "GET /commonapi/checkstate HTTP/1.1\r\nHost: peer.example\r\nAccept: text/plain\r\n\r\n"},
      {"WebSocket", true, CF_WEBSOCKET, "\x81\x1D{ \"MessageType\":\"vrx:Alive\" }"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    // A WebSocket conversation begins as HTTP and is switched below, before its times are set.
    SReplyRig rig(c.bAccepted, c.eFormat == CF_WEBSOCKET ? CF_HTTP : c.eFormat);
    int iKeepAlive, iRequest;
    {
      CMutexProtection lock(rig.pContext->GetConversationMutex());
      if (c.eFormat == CF_WEBSOCKET) rig.pContext->SetWebSocketFormat();
      rig.pContext->SetDisconnectionTime(20, c.bAccepted);
      // The times are read back from the context, so the loops follow whatever it derives from the
      // 20.
      iKeepAlive = rig.pContext->GetMaintenanceTimes().m_iKeepAliveTime;
      iRequest = rig.pContext->GetMaintenanceTimes().m_iRequestTime;
    }
    // Were the two times equal, the silent loop could not show that the first probe waits for the
    // request time and not for the keep-alive time.
    ASSERT_LT(iKeepAlive, iRequest);
    // Nothing until the peer has been silent for the request time.
    for (int i = 1; i < iRequest; ++i) {
      EXPECT_EQ(rig.pContext->OneSecondPassed(), CMessagingConnnectionContext::TR_KEEP);
      EXPECT_EQ(rig.pConnection->Sent(), "") << i;
    }
    EXPECT_EQ(rig.pContext->OneSecondPassed(), CMessagingConnnectionContext::TR_KEEP);
    EXPECT_EQ(rig.pConnection->Sent(), c.sProbe);
    // Accepted HTTP and RTSP conversations send nothing even on that tick, so there is no second
    // probe to time.
    if (c.sProbe.empty()) continue;
    // The send restarts the keep-alive count.
    rig.pConnection->ClearSent();
    for (int i = 1; i < iKeepAlive; ++i) rig.pContext->OneSecondPassed();
    EXPECT_EQ(rig.pConnection->Sent(), "");
    rig.pContext->OneSecondPassed();
    // Just the number of sends is checked, since a second OPTIONS carries a new CSeq and its text
    // differs from the first.
    EXPECT_EQ(rig.pConnection->Sends().size(), 1u);
  }
}

}  // namespace

// Format detection by the first byte of an accepted stream: the format and
// send mode each byte leads to, refusals by the hub's two settings (each
// with its own log text, and the connection closed so that it is not
// reported readable again), TLS and the own secure session put under the
// reader with detection repeated on the decrypted stream, and the closing of
// conversations whose secure layer or reader this unit does not have.
#include <gtest/gtest.h>

#include "support/messaging/connection_test_support.h"

using vrxtest::CFakeSecureFactory;
using vrxtest::Message;
using vrxtest::SContextRig;

namespace {

const std::string kEvent = Message("<vrx:CaptureDeviceEvent vrx:Type=\"Alarm\"/>");

TEST(FormatDetection, FirstByteDecidesFormat) {
  struct SCase {
    std::string sFirst;
    EConnectionFormat eFormat;
    const char* szLog;
    bool bStaysOpen;  // this unit reads the format itself
  } cases[] = {
      {"<", CF_VRX_XML, "New VRX XML Connection", true},
      {std::string(1, '\x01'), CF_VRX_BIN, "New VRX Binary TCP Connection", true},
      {std::string(1, '\x03'), CF_RTMP, "New RTMP Connection", true},
      {"GET / HTTP/1.1\r\n", CF_HTTP, "New Default HTTP Connection", true},
      // The request line tells RTSP from HTTP.
      {"OPTIONS rtsp://x RTSP/1.0\r\n", CF_RTSP, "New Default HTTP Connection", true},
      {std::string(1, '\0'), CF_HTTP, "New Default HTTP Connection", true},
  };
  for (const SCase& c : cases) {
    SContextRig rig;
    const bool bResult = rig.Step(c.sFirst);
    EXPECT_EQ(rig.pContext->GetFormat(), c.eFormat) << c.sFirst;
    std::vector<vrxtest::SLoggedMessage> logged = rig.logger.Find(c.szLog);
    ASSERT_EQ(logged.size(), 1u) << c.sFirst << "\n" << rig.logger.Dump();
    // Built at status level, sent as a warning, with the peer's address.
    EXPECT_EQ(logged[0].iSeverity, IBaseLogger::Warning);
    EXPECT_EQ(logged[0].Param("Remote Address"), "peer.example");
    EXPECT_EQ(bResult, c.bStaysOpen) << c.sFirst;
    EXPECT_EQ(rig.pConnection->IsOpen(), c.bStaysOpen) << c.sFirst;
    if (c.eFormat == CF_HTTP || c.eFormat == CF_RTSP) {
      EXPECT_EQ(rig.pContext->GetSendMode(), CMessagingConnnectionContext::SM_TCP);
    }
    if (c.eFormat == CF_VRX_XML || c.eFormat == CF_VRX_BIN) {
      EXPECT_NE(rig.pContext->GetReadState(), CMessagingConnnectionContext::RS_UNDEFINED);
    }
    if (!c.bStaysOpen) {
      // No reader here for this format: closed with its own line.
      auto closed = rig.logger.Find("No reader for the conversation format: connection closed");
      ASSERT_EQ(closed.size(), 1u);
      EXPECT_EQ(closed[0].iSeverity, IBaseLogger::Error);
      EXPECT_EQ(rig.hub.m_iTerminations, 1);
    }
  }
}

TEST(FormatDetection, InsecureConversationsRefusedWithTheirOwnTexts) {
  struct SCase {
    std::string sFirst;
    const char* szLog;
  } cases[] = {
      {std::string(1, '\x01'), "Insecure VRX connection ignored"},
      {"<vrx:Message>", "Insecure XML connection ignored"},
      {std::string(1, '\x03'), "Insecure RTMP connection ignored"},
      {"GET /", "Insecure default HTTP connection ignored"},
  };
  for (const SCase& c : cases) {
    SContextRig rig;
    rig.hub.m_bInsecureAllowed = false;
    EXPECT_FALSE(rig.Step(c.sFirst));
    EXPECT_EQ(rig.logger.Count(c.szLog), 1) << rig.logger.Dump();
    EXPECT_EQ(rig.pContext->GetFormat(), CF_UNKNOWN);
    // Closed at once: a refused socket must not stay readable in the poll.
    EXPECT_FALSE(rig.pConnection->IsOpen());
    EXPECT_EQ(rig.hub.m_iTerminations, 1);
    EXPECT_TRUE(rig.hub.m_vRecords.empty());
  }
}

TEST(FormatDetection, SecureConversationsRefusedWhenNotAllowed) {
  struct SCase {
    char cFirst;
    const char* szLog;
  } cases[] = {
      {'\x16', "SSL connection ignored"},
      {'\xCE', "Legacy secure reliable connection ignored"},
  };
  for (const SCase& c : cases) {
    SContextRig rig;
    CFakeSecureFactory factory;
    rig.hub.m_pFactory = &factory;
    rig.hub.m_bSecureAllowed = false;
    EXPECT_FALSE(rig.Step(std::string(1, c.cFirst) + "<"));
    EXPECT_EQ(rig.logger.Count(c.szLog), 1);
    EXPECT_EQ(factory.m_pLastTLS, nullptr);
    EXPECT_EQ(factory.m_pLastOwn, nullptr);
    EXPECT_FALSE(rig.pConnection->IsOpen());
  }
}

TEST(FormatDetection, SecureConversationWithoutSecureLayerIsClosed) {
  struct SCase {
    char cFirst;
    const char* szAnnounced;
    const char* szClosed;
  } cases[] = {
      {'\x16', "New SSL Connection", "No TLS layer available: connection closed"},
      {'\xCE', "New VRX Binary Secure TCP Connection",
       "No secure session layer available: connection closed"},
  };
  for (const SCase& c : cases) {
    SContextRig rig;  // no factory registered with the hub
    EXPECT_FALSE(rig.Step(std::string(1, c.cFirst) + "payload"));
    EXPECT_EQ(rig.logger.Count(c.szAnnounced), 1);
    auto closed = rig.logger.Find(c.szClosed);
    ASSERT_EQ(closed.size(), 1u) << rig.logger.Dump();
    EXPECT_EQ(closed[0].iSeverity, IBaseLogger::Error);
    EXPECT_EQ(closed[0].Param("Remote Address"), "peer.example");
    EXPECT_FALSE(rig.pConnection->IsOpen());
    EXPECT_EQ(rig.hub.m_iTerminations, 1);
  }
}

TEST(FormatDetection, TLSCarriesXMLEvenWhenInsecureIsRefused) {
  SContextRig rig;
  CFakeSecureFactory factory;
  rig.hub.m_pFactory = &factory;
  rig.hub.m_bInsecureAllowed = false;
  EXPECT_TRUE(rig.Step(std::string(1, '\x16') + kEvent));
  ASSERT_NE(factory.m_pLastTLS, nullptr);
  EXPECT_TRUE(factory.m_pLastTLS->m_bServer);
  EXPECT_TRUE(factory.m_pLastTLS->m_bDump);
  EXPECT_EQ(factory.m_pLastTLS->m_pLogger, &rig.logger);
  EXPECT_EQ(rig.pContext->GetFormat(), CF_VRX_XML);
  EXPECT_EQ(rig.logger.Count("New SSL Connection"), 1);
  EXPECT_EQ(rig.logger.Count("New VRX XML Connection"), 1);
  ASSERT_EQ(rig.hub.m_vRecords.size(), 1u);
  EXPECT_EQ(rig.hub.m_vRecords[0].sHandler, "HandleCaptureDeviceEvent");
  std::wstring wsSecurity;
  rig.pContext->GetConnectionSecurity(wsSecurity);
  EXPECT_EQ(wsSecurity, L"TLS 1.0 with AES-256");
  // The raw connection and the session are both the context's own.
  EXPECT_TRUE(rig.pContext->IsOwnConnection(rig.pConnection));
  EXPECT_TRUE(rig.pContext->IsOwnConnection(factory.m_pLastTLS));
  rig.pContext->ResetSecureConnection();
  EXPECT_EQ(factory.m_pLastTLS->m_iResets, 1);
  EXPECT_TRUE(rig.Step(kEvent));
  EXPECT_EQ(rig.hub.m_vRecords.size(), 2u);
}

TEST(FormatDetection, HandshakeByteInsideTLSIsAnOrdinaryByte) {
  SContextRig rig;
  CFakeSecureFactory factory;
  rig.hub.m_pFactory = &factory;
  EXPECT_TRUE(rig.Step("\x16\x16GET"));
  EXPECT_EQ(rig.logger.Count("New SSL Connection"), 1);
  EXPECT_EQ(rig.pContext->GetFormat(), CF_HTTP);
  EXPECT_EQ(rig.logger.Count("New Default HTTP Connection"), 1);
}

TEST(FormatDetection, OwnSecureSessionThenChunksOnlyWhenInsecureAllowed) {
  for (bool bInsecureAllowed : {true, false}) {
    SContextRig rig;
    CFakeSecureFactory factory;
    rig.hub.m_pFactory = &factory;
    rig.hub.m_bInsecureAllowed = bInsecureAllowed;
    const bool bResult = rig.Step(std::string(1, '\xCE') + vrxtest::Chunk(kEvent));
    ASSERT_NE(factory.m_pLastOwn, nullptr);
    EXPECT_EQ(factory.m_pLastOwn->m_pLogger, &rig.logger);
    EXPECT_EQ(rig.logger.Count("New VRX Binary Secure TCP Connection"), 1);
    if (bInsecureAllowed) {
      EXPECT_TRUE(bResult);
      EXPECT_EQ(rig.pContext->GetFormat(), CF_VRX_BIN);
      EXPECT_EQ(rig.hub.m_vRecords.size(), 1u);
      std::wstring wsSecurity;
      rig.pContext->GetConnectionSecurity(wsSecurity);
      EXPECT_EQ(wsSecurity, L"Random XOR");
      EXPECT_TRUE(rig.pContext->IsOwnConnection(rig.pConnection));
      EXPECT_TRUE(rig.pContext->IsOwnConnection(factory.m_pLastOwn));
    } else {
      // The own secure session does not count as security.
      EXPECT_FALSE(bResult);
      EXPECT_EQ(rig.logger.Count("Insecure VRX connection ignored"), 1);
      EXPECT_TRUE(rig.hub.m_vRecords.empty());
      EXPECT_FALSE(rig.pConnection->IsOpen());
    }
  }
}

TEST(FormatDetection, NothingToReadYetWaitsQuietly) {
  SContextRig rig;
  EXPECT_TRUE(rig.Step(""));
  EXPECT_EQ(rig.pContext->GetFormat(), CF_UNKNOWN);
  EXPECT_TRUE(rig.logger.Messages().empty());
  // The peer went away before saying anything.
  rig.pConnection->Disconnect();
  EXPECT_FALSE(rig.Step(""));
}

TEST(FormatDetection, ContextOpenedByTheUnitSkipsDetection) {
  SContextRig rig(false, CF_VRX_XML);
  EXPECT_TRUE(rig.Step(kEvent));
  EXPECT_EQ(rig.hub.m_vRecords.size(), 1u);
  EXPECT_EQ(rig.logger.Count("New VRX XML Connection"), 0);
}

TEST(FormatDetection, SecureServerConnectionMakesTheUnitATLSClient) {
  vrxtest::CTestHub hub;
  CFakeSecureFactory factory;
  hub.m_pFactory = &factory;
  vrxtest::CRecordingXMLLogger logger;
  vrxtest::CFakeConnection* pConnection = vrxtest::NewScriptedConnection();
  CStickyScope keepConnection(pConnection);
  CMessagingConnnectionContext* p = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  CStickyScope keepContext(static_cast<ILink*>(p));
  p->SetTCPContextParameters(&hub, pConnection, false, "server.example", "10.0.0.1", 12654, false,
                             &logger, nullptr, CF_VRX_BIN, true);
  ASSERT_NE(factory.m_pLastTLS, nullptr);
  EXPECT_FALSE(factory.m_pLastTLS->m_bServer);
  CStickyScope scope;
  EXPECT_EQ(p->GetConnection(scope), factory.m_pLastTLS);
  EXPECT_TRUE(pConnection->IsOpen());

  // Without a TLS layer nothing may go out in the clear: the connection is closed.
  CFakeSecureFactory none;
  none.m_bTLS = false;
  hub.m_pFactory = &none;
  vrxtest::CFakeConnection* pPlain = vrxtest::NewScriptedConnection();
  CStickyScope keepPlain(pPlain);
  CMessagingConnnectionContext* q = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  CStickyScope keepQ(static_cast<ILink*>(q));
  q->SetTCPContextParameters(&hub, pPlain, false, "server.example", "10.0.0.1", 12654, false,
                             &logger, nullptr, CF_VRX_BIN, true);
  EXPECT_FALSE(pPlain->IsOpen());
  EXPECT_EQ(logger.Count("Secure connection not available"), 1);
}

}  // namespace

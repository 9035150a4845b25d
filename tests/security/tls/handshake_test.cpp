// The TLS handshake in both roles, between two of our sessions and against
// hand-made peer messages: suite and version choice, the held output, the
// server certificate check, certificate requests, fatal alerts both ways,
// malformed and split messages, and the key exchange that answers every
// faulty ciphertext the same way at the same step.
#include <openssl/evp.h>

#include "handshake_rig.h"
#include "security/tls/RSAKeyExchange.h"

namespace vrxtest {
namespace {

// Runs the handshake either between two of our sessions, with Pump carrying the bytes, or on one
// session that is fed hand-built records through Deliver and read back with TakeSent. Outcomes are
// judged by the records sent, the session state, the connection's disconnect count and the log.
// Protocol options and the server identity are set through free functions, not per session, so
// tests change them before creating the sessions concerned, and the fixture restores them. The
// last test leaves sessions out and works on the RSA key classes directly.
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kAlert = 21;

// Level 2 is fatal, so description 40 gives the bytes 02 28.
std::string AlertBytes(int iDescription) { return std::string("\x02", 1) + static_cast<char>(iDescription); }

// Sees plain alerts alone: once a side encrypts, an alert's content is ciphertext and does not
// match.
bool HasAlert(const std::string& sBytes, int iDescription) {
  for (const SRecordOut& r : SplitRecords(sBytes))
    if (r.iType == kAlert && r.sContent == AlertBytes(iDescription)) return true;
  return false;
}

// The handshake message types in the plain handshake records of a stream.
std::vector<int> MessageTypes(const std::string& sBytes) {
  // One entry per record, from its first byte. Further messages in the same record are not listed,
  // and an encrypted Finished would show up as an arbitrary number, so use this on streams that
  // stop before encryption starts.
  std::vector<int> v;
  for (const SRecordOut& r : SplitRecords(sBytes))
    if (r.iType == kHandshake && !r.sContent.empty()) v.push_back(static_cast<uint8_t>(r.sContent[0]));
  return v;
}

class TLSHandshake : public CHandshakeTest {};

// ---- Between two of our sessions ----------------------------------------------------------------

TEST_F(TLSHandshake, TwoSessionsAgreeOnAES256AndTheHeldBytesLeaveWholeAfterTheFinished) {
  CHandshakePair pair;
  const std::string sFirst = Pattern(150, 3), sSecond = Pattern(10, 4);
  // Send reports the full 150 although the bytes are held: the first call starts the handshake,
  // and the count means accepted, not sent.
  EXPECT_EQ(pair.Send(sFirst), 150);
  EXPECT_EQ(pair.Send(sSecond), 10);
  pair.Pump();
  EXPECT_EQ(pair.server.ReceiveAll(), sFirst + sSecond) << pair.server.m_logger.Dump();
  EXPECT_EQ(pair.client.State(), ESecureSessionState::Established) << pair.client.m_logger.Dump();
  EXPECT_EQ(pair.server.State(), ESecureSessionState::Established);
  EXPECT_TRUE(pair.client.m_pSession->IsPeerVerified());
  // The server's flight asks for no client certificate, so it has nothing to verify its peer by.
  EXPECT_FALSE(pair.server.m_pSession->IsPeerVerified());
  std::string sText;
  pair.client.m_pSession->GetConnectionTypeDescription(sText);
  EXPECT_EQ(sText, "TLS 1.0 with AES-256");
  // The held bytes went out as one record: hello, key exchange, change
  // cipher spec, Finished, then one application record of 160 + MAC + pad.
  const std::vector<SRecordOut> vOut = SplitRecords(pair.sToServer);
  ASSERT_EQ(vOut.size(), 5u);
  EXPECT_EQ(vOut[4].iType, 23);
  // 181 bytes round up to 12 blocks, 192. Sent apart, the two pieces would have made a sixth
  // record, with sizes 176 (150 + 21 rounded up) and 32 (10 + 21 rounded up).
  EXPECT_EQ(vOut[4].sContent.size(), 192u);  // 160 + 20 + 1 padded to 16
  // And the other way once established.
  const std::string sReply = Pattern(5000, 9);
  EXPECT_EQ(pair.server.m_pSession->Send(sReply.data(), 5000, nullptr), 5000);
  pair.Pump();
  EXPECT_EQ(pair.client.ReceiveAll(), sReply);
  EXPECT_EQ(pair.server.m_logger.Count("Finished Handshake Verified"), 1);
  EXPECT_EQ(pair.client.m_logger.Count("Finished Handshake Verified"), 1);
}

TEST_F(TLSHandshake, TripleDESIsSpokenOnlyWithItsSwitch) {
  STLSProtocolOptions options;
  options.bAllow3DES = true;
  tls::SetProtocolOptions(options);
  // The server picks the lowest row whatever is offered: a 3DES-only offer.
  CSessionRig server(true, &CTLSHandshake::Get());
  CHandshakePair::Deliver(server, Record(kHandshake, ClientHello(3, 1, {0x000A})));
  std::vector<SRecordOut> vOut = SplitRecords(CHandshakePair::TakeSent(server));
  ASSERT_EQ(vOut.size(), 3u);
  // The suite follows the message header (4), version (2), random (32), session id length (1) and
  // the server's 4-byte session id, so it sits at offset 43.
  EXPECT_EQ(vOut[0].sContent.substr(4 + 2 + 32 + 1 + 4, 2), std::string("\x00\x0A", 2));
  tls::SetProtocolOptions(STLSProtocolOptions());
  // A new session, created after the switch went back, so that the same offer now meets a server
  // without triple DES.
  CSessionRig refused(true, &CTLSHandshake::Get());
  CHandshakePair::Deliver(refused, Record(kHandshake, ClientHello(3, 1, {0x000A})));
  EXPECT_TRUE(HasAlert(CHandshakePair::TakeSent(refused), 40));
}

// ---- The server's choice of suite and version -----------------------------------------------------

TEST_F(TLSHandshake, ServerChoosesTheLowestRowAndAnswersNewerVersionsWithTLS10) {
  // The first row offers 0x0035 last and still gets it, so the server's order wins over the
  // client's. Minors 2 and 3 are answered with 1, and major 2 stays refused even with the SSL 3.0
  // switch on. iMinor is not looked at in refused rows.
  struct SCase {
    uint8_t byMajor, byMinor;
    std::vector<uint16_t> vSuites;
    bool bSSL3Switch;
    int iSuite;  // -1: refused with handshake_failure
    int iMinor;
    const char* szLog;
  } cases[] = {
      {3, 1, {0x000A, 0x002F, 0x0035}, false, 0x0035, 1, "Received Client Hello"},
      {3, 1, {0x002F, 0x000A}, false, 0x002F, 1, "Received Client Hello"},
      {3, 3, {0x009C, 0x002F}, false, 0x002F, 1, "Received Client Hello"},
      {3, 2, {0x0035}, false, 0x0035, 1, "Received Client Hello"},
      {3, 1, {0x0005}, false, -1, 0, "Client Hello: Failed to find cipher"},
      {3, 0, {0x0035}, false, -1, 0, "Client hello incompatible version"},
      {3, 0, {0x0035}, true, 0x0035, 0, "Received Client Hello"},
      {2, 0, {0x0035}, true, -1, 0, "Client hello incompatible version"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.byMajor) + "." + std::to_string(c.byMinor) + " suite " + std::to_string(c.iSuite));
    STLSProtocolOptions options;
    options.bAllowSSL3 = c.bSSL3Switch;
    tls::SetProtocolOptions(options);
    CSessionRig server(true, &CTLSHandshake::Get());
    CHandshakePair::Deliver(server, Record(kHandshake, ClientHello(c.byMajor, c.byMinor, c.vSuites)));
    const std::string sOut = CHandshakePair::TakeSent(server);
    EXPECT_EQ(server.m_logger.Count(c.szLog), 1) << server.m_logger.Dump();
    if (c.iSuite < 0) {
      // The alert is the whole answer, with no server hello before it. Its record carries minor 0
      // even for a 3.1 hello, unlike an alert sent after the version is settled.
      EXPECT_EQ(sOut, Record(kAlert, AlertBytes(40), 0));
      EXPECT_EQ(server.State(), ESecureSessionState::Failed);
      EXPECT_EQ(server.m_pConnection->m_iDisconnects.load(), 1);
      continue;
    }
    // Server hello, certificate, server hello done: three records.
    const std::vector<SRecordOut> vOut = SplitRecords(sOut);
    ASSERT_EQ(vOut.size(), 3u);
    EXPECT_EQ(MessageTypes(sOut), (std::vector<int>{2, 11, 14}));
    const std::string& sHello = vOut[0].sContent;
    EXPECT_EQ(vOut[0].iMinor, c.iMinor);
    EXPECT_EQ(sHello.substr(4, 2), std::string("\x03", 1) + static_cast<char>(c.iMinor));
    // 46 is 4 header + 2 version + 32 random + 1 + 4 session id + 2 suite + 1 compression; an
    // extensions block would begin right after.
    EXPECT_EQ(sHello.size(), 46u);  // no extension asked for, none sent
    EXPECT_EQ(sHello.substr(4 + 2 + 32, 1), std::string("\x04", 1));
    EXPECT_EQ(sHello.substr(43, 2), Number(static_cast<uint32_t>(c.iSuite), 2));
    // Server hello done has no body: type 14 and a three-byte length of zero.
    EXPECT_EQ(vOut[2].sContent, std::string("\x0E\x00\x00\x00", 4));
  }
}

TEST_F(TLSHandshake, RenegotiationRequestGetsAnEmptyRenegotiationInfo) {
  // Extension type, data length 1, and one zero byte, which is itself the length of the empty
  // content.
  const std::string sEmptyInfo = Number(0xFF01, 2) + Number(1, 2) + std::string(1, '\0');
  // The client can ask in two ways: by listing 0x00FF among its suites, or by the extension
  // itself. The second hello puts another extension in front, so the parser has to step over its
  // two data bytes to reach the right one.
  const std::string sCases[] = {
      ClientHello(3, 1, {0x0035, 0x00FF}),
      ClientHello(3, 3, {0x0035}, Number(0x000A, 2) + Number(2, 2) + "ab" + sEmptyInfo),
  };
  for (const std::string& sHello : sCases) {
    CSessionRig server(true, &CTLSHandshake::Get());
    CHandshakePair::Deliver(server, Record(kHandshake, sHello));
    const std::vector<SRecordOut> vOut = SplitRecords(CHandshakePair::TakeSent(server));
    ASSERT_EQ(vOut.size(), 3u);
    // The block is 2 type + 2 length + 1 data, so its own length field reads 5.
    EXPECT_EQ(vOut[0].sContent.substr(46), Number(5, 2) + sEmptyInfo);
  }
}

// ---- Malformed and split messages, alerts ---------------------------------------------------------

TEST_F(TLSHandshake, OverrunningLengthsAndShortAlertsAreRefused) {
  std::string sSessionOverrun = ClientHello(3, 1, {0x0035});
  // Offset 38 is the session id's length byte; just 6 bytes follow it, far fewer than 32.
  sSessionOverrun[4 + 2 + 32] = '\x20';  // a 32-byte session id that is not there
  std::string sSuitesOdd = ClientHello(3, 1, {0x0035});
  // Offset 40 is the low byte of the suite list's length. Three cannot be a list of two-byte
  // suites.
  sSuitesOdd[4 + 2 + 32 + 2] = '\x03';
  // In the last row the three length bytes 01 00 01 read 65537, one more than 65536. No body is
  // supplied, so the refusal has to come from the header alone.
  const struct {
    std::string sRecord;
    int iAlert;
  } cases[] = {
      {Record(kHandshake, sSessionOverrun), 40},
      {Record(kHandshake, sSuitesOdd), 40},
      {Record(kHandshake, ClientHello(3, 1, {0x0035}, std::string("\x00\x01\x00\x09", 4))), 40},  // extension overruns
      {Record(kAlert, std::string(1, '\x02')), 10},
      {Record(kHandshake, Message(15, "xx")), 10},  // certificate verify: not spoken
      {Record(kHandshake, Message(2, std::string(70, 'a'))), 10},  // a server hello to a server
      {Record(kHandshake, std::string("\x01\x01\x00\x01", 4)), 40},  // over 64 KiB
  };
  for (const auto& c : cases) {
    CSessionRig server(true, &CTLSHandshake::Get());
    CHandshakePair::Deliver(server, c.sRecord);
    // The comparison covers the whole output, so one alert and nothing else may leave, with 40 or
    // 10 depending on the fault.
    EXPECT_EQ(CHandshakePair::TakeSent(server), Record(kAlert, AlertBytes(c.iAlert), 0)) << Hex(c.sRecord);
    EXPECT_EQ(server.State(), ESecureSessionState::Failed);
  }
}

TEST_F(TLSHandshake, AMessageContinuedInTheNextRecordIsJoined) {
  const std::string sHello = ClientHello(3, 1, {0x0035});
  CSessionRig server(true, &CTLSHandshake::Get());
  // Three bytes end inside the four-byte message header, so the server does not yet know how long
  // the message is.
  CHandshakePair::Deliver(server, Record(kHandshake, sHello.substr(0, 3)));
  // Now 23 of the hello's 45 bytes are in: the header is complete, the body is not, and the server
  // must keep quiet.
  CHandshakePair::Deliver(server, Record(kHandshake, sHello.substr(3, 20)));
  EXPECT_EQ(CHandshakePair::TakeSent(server), "");
  CHandshakePair::Deliver(server, Record(kHandshake, sHello.substr(23)));
  EXPECT_EQ(MessageTypes(CHandshakePair::TakeSent(server)), (std::vector<int>{2, 11, 14}));
}

TEST_F(TLSHandshake, PeerFatalAlertClosesTheConnectionInBothRoles) {
  CSessionRig server(true, &CTLSHandshake::Get());
  CHandshakePair::Deliver(server, Record(kHandshake, ClientHello(3, 1, {0x0035})));
  (void)CHandshakePair::TakeSent(server);
  // 0x28 is 40. The hello has been answered already, so the alert reaches a server in
  // mid-handshake.
  CHandshakePair::Deliver(server, Record(kAlert, std::string("\x02\x28", 2)));
  EXPECT_EQ(server.m_logger.Count("Received alert"), 1);
  EXPECT_EQ(server.m_pConnection->m_iDisconnects.load(), 1);
  EXPECT_EQ(server.m_pSession->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  EXPECT_EQ(CHandshakePair::TakeSent(server), "");  // no alert answers an alert

  // A warning is only logged.
  CSessionRig other(true, &CTLSHandshake::Get());
  // Level 1 marks a warning, which must neither disconnect nor fail a session that has received
  // nothing else.
  CHandshakePair::Deliver(other, Record(kAlert, std::string("\x01\x00", 2)));
  EXPECT_EQ(other.m_pConnection->m_iDisconnects.load(), 0);
  EXPECT_NE(other.State(), ESecureSessionState::Failed);

  // The client closes too, and does not reconnect a dead session.
  CHandshakePair pair;
  pair.Send("x");
  (void)CHandshakePair::TakeSent(pair.client);
  // The pair is not pumped, so the client has sent its hello and waits for an answer that turns
  // out to be the alert.
  CHandshakePair::Deliver(pair.client, Record(kAlert, std::string("\x02\x28", 2)));
  EXPECT_EQ(pair.client.m_pConnection->m_iDisconnects.load(), 1);
  EXPECT_EQ(pair.client.m_pConnection->m_iReconnects.load(), 0);
  EXPECT_EQ(pair.client.m_pSession->GetConnectionStatus(), IConnection::ConnectionDisconnected);
}

// ---- The client's checks of the server ----------------------------------------------------------

std::string ServerHello(uint8_t byMinor, uint16_t wSuite) {
  std::string sBody = std::string("\x03", 1) + static_cast<char>(byMinor) + Pattern(32, 5);
  sBody += '\0';
  sBody += Number(wSuite, 2);
  sBody += '\0';
  return Message(2, sBody);
}

TEST_F(TLSHandshake, ClientRefusesVersionsAndSuitesItDidNotOffer) {
  // Minors 3 and 2 lie above the offered 1 and minor 0 below it. The last two rows have the right
  // version but name suites missing from the client's list.
  const struct {
    uint8_t byMinor;
    uint16_t wSuite;
  } cases[] = {{3, 0x0035}, {2, 0x0035}, {0, 0x0035}, {1, 0x000A}, {1, 0x0005}};
  for (const auto& c : cases) {
    CHandshakePair pair;
    pair.Send("x");
    const std::string sHello = CHandshakePair::TakeSent(pair.client);
    // The offer: TLS 1.0, AES-256 and AES-128 only, no extensions.
    ASSERT_EQ(sHello.size(), 5u + 4 + 2 + 32 + 5 + 2 + 4 + 2);
    EXPECT_EQ(sHello.substr(0, 3), std::string("\x16\x03\x01", 3));
    // Offset 48 skips the record header (5), message header (4), version (2), random (32) and
    // session id (5). What remains is the list length 4, the suites with AES-256 first, and the
    // single compression method 0.
    EXPECT_EQ(sHello.substr(5 + 4 + 2 + 32 + 5), Number(4, 2) + Number(0x0035, 2) + Number(0x002F, 2) + "\x01" +
                                                   std::string(1, '\0'));
    CHandshakePair::Deliver(pair.client, Record(kHandshake, ServerHello(c.byMinor, c.wSuite)));
    EXPECT_TRUE(HasAlert(CHandshakePair::TakeSent(pair.client), 40)) << int(c.byMinor) << " " << c.wSuite;
    EXPECT_EQ(pair.client.State(), ESecureSessionState::Failed);
  }
  // SSL 3.0 with its switch is accepted.
  STLSProtocolOptions options;
  options.bAllowSSL3 = true;
  tls::SetProtocolOptions(options);
  CHandshakePair pair;
  pair.Send("x");
  (void)CHandshakePair::TakeSent(pair.client);
  CHandshakePair::Deliver(pair.client, Record(kHandshake, ServerHello(0, 0x0035)));
  // Accepting is silent: the client waits for the rest of the server's flight, so the log count
  // below is the proof that the hello was read.
  EXPECT_EQ(CHandshakePair::TakeSent(pair.client), "");
  EXPECT_EQ(pair.client.m_logger.Count("Received Server Hello"), 1);
}

TEST_F(TLSHandshake, ServerCertificateOfAnotherCAOrNameGetsBadCertificateBeforeAnyKeyExchange) {
  // The first row has the right name on a certificate that is not in the trusted file. The other
  // two have the trusted certificate but expect a name or address it does not carry.
  struct SCase {
    bool bOtherIdentity;
    const char* szExpectedName;
  } cases[] = {{true, "other.test"}, {false, "wrong.test"}, {false, "127.0.0.1"}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szExpectedName);
    UseIdentity(c.bOtherIdentity ? CTestPki::Get().Other() : CTestPki::Get().Unit());
    CHandshakePair pair;
    pair.client.m_pSession->SetExpectedServerName(c.szExpectedName);
    pair.Send("secret");
    pair.Pump();
    EXPECT_TRUE(HasAlert(pair.sToServer, 42));
    // No type 16 appears, so the client stopped before sending a key exchange, and the held
    // "secret" had no keys to go out under.
    EXPECT_EQ(MessageTypes(pair.sToServer), std::vector<int>{1});  // the hello only
    EXPECT_FALSE(pair.client.m_pSession->IsPeerVerified());
    EXPECT_EQ(pair.client.m_logger.Count("Server certificate not verified"), 1);
  }
}

TEST_F(TLSHandshake, CertificateRequestIsAnsweredWithTheUnitsCertificateOnly) {
  CHandshakePair pair;
  pair.Send("x");
  (void)CHandshakePair::TakeSent(pair.client);
  // Two messages share one record here, so the client must go on to the second after the first.
  // The request lists one certificate type, 1, and an empty list of authorities.
  CHandshakePair::Deliver(pair.client, Record(kHandshake, ServerHello(1, 0x0035) + Message(13, Number(0x0101, 2) +
                                                                                           Number(0, 2))));
  const std::string sDer = tls::DecodeBase64Text(CTestPki::Get().Unit().sCertificateLine);
  // The lengths nest: a list length that counts the certificate's own three-byte length, then that
  // length, then the DER. For 800 bytes of DER they read 803 and 800. The answer comes at once,
  // without a server hello done.
  EXPECT_EQ(CHandshakePair::TakeSent(pair.client),
            Record(kHandshake, Message(11, Number(static_cast<uint32_t>(sDer.size() + 3), 3) +
                                               Number(static_cast<uint32_t>(sDer.size()), 3) + sDer)));
}

// ---- The key exchange ---------------------------------------------------------------------------

TEST_F(TLSHandshake, EveryFaultyKeyExchangeFailsTheSameWayAtTheFinished) {
  const SPublicKey key;
  ASSERT_NE(key.pKey, nullptr);
  const int k = key.Size();
  // Two version bytes and 46 more make the 48-byte secret. With a 256-byte key, Padded puts 205
  // filler bytes around it.
  const std::string sSecret = std::string("\x03\x01", 2) + Pattern(46, 12);
  // Each faulty row breaks one thing: the block type, the secret's length by one either way, the
  // ciphertext's length, or the Finished. The short ciphertext is made from a good one, so its
  // size is the one thing wrong with it.
  struct SCase {
    const char* szName;
    std::string sCipher;
    bool bWrongFinished;
    bool bCompletes;
  } cases[] = {
      {"good", key.Raw(Padded(k, sSecret)), false, true},
      {"bad padding", key.Raw(Padded(k, sSecret, 1)), false, false},
      {"47-byte secret", key.Raw(Padded(k, sSecret.substr(0, 47))), false, false},
      {"49-byte secret", key.Raw(Padded(k, sSecret + "x")), false, false},
      {"short ciphertext", key.Raw(Padded(k, sSecret)).substr(1), false, false},
      {"good, wrong Finished", key.Raw(Padded(k, sSecret)), true, false},
  };
  std::vector<std::string> vLogs;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    CSessionRig server(true, &CTLSHandshake::Get());
    // A client made by hand: its hello, the server's flight into its hashes.
    CSessionRig client(false);
    const std::string sHello = ClientHello(3, 1, {0x0035});
    CHandshakePair::Deliver(server, Record(kHandshake, sHello));
    const std::vector<SRecordOut> vFlight = SplitRecords(CHandshakePair::TakeSent(server));
    ASSERT_EQ(vFlight.size(), 3u);
    // The length prefix follows the actual ciphertext, 255 for the short one, so the message
    // itself is well formed and the fault is left for the RSA step to find.
    const std::string sCke = Message(16, Number(static_cast<uint32_t>(c.sCipher.size()), 2) + c.sCipher);
    // The client takes its keys from the true secret in every row and hashes the exact key
    // exchange it sends. Both sides therefore hash the same messages, and a failure comes from the
    // secret the server ended up with.
    std::string sVerify = HandMadeClientFinished(client, 1, sHello, vFlight, sCke, sSecret);
    // One flipped bit inside an otherwise proper record: it decrypts and its MAC holds, so the
    // fault shows first when the Finished value is compared.
    if (c.bWrongFinished) sVerify[0] = static_cast<char>(sVerify[0] ^ 1);
    CHandshakePair::Deliver(server, Record(kHandshake, sCke) + Record(20, "\x01"));
    // Nothing tells the outcome of the key exchange.
    EXPECT_EQ(CHandshakePair::TakeSent(server), "");
    // SendRecord encrypts with the hand-made client's keys, which a server holding another secret
    // cannot read.
    ASSERT_TRUE(client.SendRecord(ETLSContentType::Handshake, Message(20, sVerify)));
    CHandshakePair::Deliver(server, CHandshakePair::TakeSent(client));
    const std::string sAnswer = CHandshakePair::TakeSent(server);
    if (c.bCompletes) {
      EXPECT_EQ(server.State(), ESecureSessionState::Established) << server.m_logger.Dump();
      EXPECT_EQ(SplitRecords(sAnswer).size(), 2u);  // change cipher spec and Finished
      continue;
    }
    // Alert 51 can be compared in the clear because the server has not sent its own change cipher
    // spec yet; that goes out with its Finished, after the client's has been accepted.
    EXPECT_EQ(sAnswer, Record(kAlert, AlertBytes(51))) << server.m_logger.Dump();
    EXPECT_EQ(server.State(), ESecureSessionState::Failed);
    // This message would give away that the key exchange was at fault, so it must not be logged
    // even for a broken ciphertext.
    EXPECT_EQ(server.m_logger.Count("Client Key Exchange Failed"), 0);
    // With the right secret the record check passes, so this row's log differs by design and stays
    // out of the comparison.
    if (c.bWrongFinished) continue;
    std::string sLog;
    for (const auto& m : server.m_logger.Messages()) sLog += m.sText + "\n";
    // The Finished is decrypted with keys from a random secret: its padding
    // reads as wrong or, about once in 256, as right and then its hash is
    // wrong. Either is the record layer's check, whatever the fault was.
    bool bRecordCheck = false;
    // Whichever of the two reasons was logged is replaced by one neutral text; otherwise the
    // one-in-256 case would make equal logs look different.
    for (const std::string sReason : {"Invalid encryption padding length\n", "Invalid record hash value\n"}) {
      const size_t n = sLog.find(sReason);
      if (n == std::string::npos) continue;
      sLog.replace(n, sReason.size(), "(the record's padding or hash)\n");
      bRecordCheck = true;
    }
    EXPECT_TRUE(bRecordCheck) << sLog;
    vLogs.push_back(sLog);
  }
  // The same log for every fault of the ciphertext.
  for (const std::string& sLog : vLogs) EXPECT_EQ(sLog, vLogs.front());
}

TEST(TLSRSAKeyExchange, CiphertextsKeepTheirLeadingZeroBytes) {
  const SPublicKey openssl;
  // BN_bn2bin writes no leading zeros. The modulus has its top bit set and so fills the key's full
  // size, while the exponent's string is sized by BN_num_bytes: 65537 would take 3 bytes.
  std::string sModulus(static_cast<size_t>(openssl.Size()), '\0'), sExponent;
  BIGNUM* pN = nullptr;
  BIGNUM* pE = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(openssl.pKey, "n", &pN), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(openssl.pKey, "e", &pE), 1);
  BN_bn2bin(pN, Bytes(sModulus));
  sExponent.assign(static_cast<size_t>(BN_num_bytes(pE)), '\0');
  BN_bn2bin(pE, Bytes(sExponent));
  BN_free(pN);
  BN_free(pE);
  tls::CRSAPublicKey key;
  ASSERT_TRUE(key.Set(sModulus, sExponent));
  tls::CRSAPrivateKey privateKey;
  const std::string sDer = tls::DecodeBase64Text(CTestPki::Get().Unit().sKeyLine);
  ASSERT_TRUE(privateKey.ReadDER(Bytes(sDer), sDer.size()));
  // One ciphertext in 256 starts with a zero byte: keep encrypting until one
  // does; it must still be k bytes and decrypt.
  const std::string sSecret = Pattern(48, 13);
  std::string sCipher;
  // The padding is random, so repeated encryption gives fresh ciphertexts. The chance that 5000 of
  // them all miss is about 3 in a billion, and the assertion after the loop catches that case.
  int iTries = 0;
  do {
    ASSERT_TRUE(key.Encrypt(Bytes(sSecret), 48, sCipher));
    ASSERT_EQ(static_cast<int>(sCipher.size()), openssl.Size());
  } while (sCipher[0] != 0 && ++iTries < 5000);
  ASSERT_EQ(sCipher[0], 0);
  // The filler differs from the secret, so a DecryptInto that wrote nothing would fail the
  // comparison.
  std::string sOut(48, 'z');
  privateKey.DecryptInto(Bytes(sCipher), static_cast<int>(sCipher.size()), Bytes(sOut), 48);
  EXPECT_EQ(sOut, sSecret);
  // Cut to k - 1 bytes it is not decrypted at all.
  std::string sKept(48, 'z');
  // The byte dropped is the leading zero, so the rest is still the same number and would decrypt
  // correctly if the length were ignored. The length alone must stop it, with the output buffer
  // left as it was.
  privateKey.DecryptInto(Bytes(sCipher) + 1, static_cast<int>(sCipher.size()) - 1, Bytes(sKept), 48);
  EXPECT_EQ(sKept, std::string(48, 'z'));
}

}  // namespace
}  // namespace vrxtest

// The record layer's edge cases between a client and a server session keyed
// alike: record cutting and sizes, decryption failures and their alerts,
// split headers, sequence and IV roll-back, the connection interface's
// answers, and the SSL 3.0 derivations against a python3 model.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "security/tls/BlockCiphers.h"
#include "security/tls/RecordCheck.h"
#include "support/test_tools.h"
#include "tls_session_rig.h"

using namespace vrxtest;

namespace {

// Fields other than the suite and the minor version keep their defaults, so a client and a server
// given the same arguments get the same secrets and can read each other's records.
SKeys KeysFor(uint16_t wSuite, uint8_t byMinor = 1) {
  SKeys keys;
  keys.wSuite = wSuite;
  keys.byMinor = byMinor;
  return keys;
}

// The five bytes in front of a record, built by hand so that tests can state lengths and types a
// session would not send. The length is big-endian: 16416 becomes 0x40 0x20. It is taken as given
// and not checked against any body.
std::string Header(uint8_t byType, uint8_t byMinor, size_t uiLength) {
  std::string s(5, '\0');
  s[0] = static_cast<char>(byType);
  s[1] = 3;
  s[2] = static_cast<char>(byMinor);
  s[3] = static_cast<char>(uiLength >> 8);
  s[4] = static_cast<char>(uiLength);
  return s;
}

// A protected record the client would send first, with the plaintext
// (content, MAC and padding) given whole: for records a sender never makes.
std::string ForgeFirstClientRecord(CSessionRig& client, uint8_t byType, const std::string& sPlain) {
  // The client must be keyed with an AES-256 suite and sPlain must be a whole number of 16-byte
  // blocks. The offsets then follow from the key block: two 20-byte MAC secrets end at 40, two
  // 32-byte keys end at 104, and the client IV starts there.
  const std::string sKeyBlock = client.KeyBlock();
  std::unique_ptr<IBlockCipher> upCipher = std::make_unique<CAESCipher>(32);
  const std::unique_ptr<IBlockEncoder> upEncoder = upCipher->CreateEncoder();
  // Client write key after the two MAC secrets; client IV after both keys.
  upEncoder->Init(Bytes(sKeyBlock) + 40, Bytes(sKeyBlock) + 40 + 64);
  // The copy is encrypted in place, starting from the key block's own IV. That is why the result
  // fits only as the client's first record: a later one would have to chain from the record before
  // it.
  std::string sBody = sPlain;
  EXPECT_TRUE(upEncoder->Encode(Bytes(sBody), Bytes(sBody), static_cast<int>(sBody.size())));
  // The header stays in the clear and gives the length of the encrypted body, not of the content.
  return Header(byType, 1, sBody.size()) + sBody;
}

// content ‖ MAC ‖ padding as the client's first record would carry them.
std::string ClientPlaintext(CSessionRig& client, const std::string& sContent, int iPadding) {
  // The client's MAC secret is the first thing in the key block, so no offset is needed. The MAC
  // covers sequence 0, type 23 and minor version 1; a record forged with another type or position
  // would not match it.
  const std::string sKeyBlock = client.KeyBlock();
  std::string sMac(tls::MAC_SIZE, '\0');
  tls::ComputeRecordMac(Bytes(sMac), tls::ERecordMac::TLS, Bytes(sKeyBlock), 0, 23, 1, Bytes(sContent),
                        static_cast<int>(sContent.size()));
  // The last byte is the padding length and is not counted in it, hence iPadding + 1 bytes.
  // "hello" with 6 gives 5 + 20 + 7 = 32, two AES blocks. The caller has to choose a padding that
  // fills the block.
  return sContent + sMac + std::string(static_cast<size_t>(iPadding + 1), static_cast<char>(iPadding));
}

// The alert description the peer sent, read back through a session in the
// other role (plain alerts are read from the bytes).
int AlertSent(CSessionRig& from, bool bProtected) {
  // A plain alert takes 7 bytes: 5 of header, the level at index 5 and the description at index 6.
  // Only the first record sent is looked at, and -1 means that it is too short or of another type.
  const std::string sSent = from.m_pConnection->Sent();
  if (sSent.size() < 7) return -1;
  if (!bProtected) return sSent[0] == 21 ? static_cast<uint8_t>(sSent[6]) : -1;
  return -2;
}

}  // namespace

// ---- Output sizes -------------------------------------------------------------------------------

TEST(RecordLayer, ContentIsCutIntoFragmentsAndPaddedToTheBlock) {
  // vBodies holds the expected encrypted length of each record without its 5-byte header, in
  // sending order. An empty list means that nothing may be sent.
  struct SCase {
    uint16_t wSuite;
    size_t uiContent;
    std::vector<size_t> vBodies;
  };
  const SCase aCases[] = {
      {0x0035, 16385, {16416, 32}},  // 16384 + 20 + P 11 + 1; 1 + 20 + P 10 + 1
      {0x000A, 5, {32}},             // 26 → P 6, seven bytes of 6
      {0x002F, 11, {32}},            // 32 exactly: P 0
      {0x002F, 0, {}},               // nothing to send
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.uiContent);
    // Both sessions get the same keys in opposite roles, so what the client protects the server
    // can open.
    CSessionRig client(false), server(true);
    client.Establish(KeysFor(c.wSuite));
    server.Establish(KeysFor(c.wSuite));
    const std::string sData = Pattern(c.uiContent, 5);
    EXPECT_EQ(static_cast<int>(c.uiContent), client.m_pSession->Send(sData.data(), static_cast<int>(sData.size()), nullptr));
    const std::vector<std::string> vSends = client.m_pConnection->Sends();
    // This has to stop the test on a mismatch, as the loop below uses the index of a send to read
    // vBodies.
    ASSERT_EQ(c.vBodies.size(), vSends.size());
    for (size_t i = 0; i < vSends.size(); ++i) {
      // Each record goes to the inner connection in a single send, header and body together.
      EXPECT_EQ(c.vBodies[i] + 5, vSends[i].size());
      EXPECT_EQ(Hex(Header(23, 1, c.vBodies[i])), Hex(vSends[i].substr(0, 5)));
    }
    // Write and read sequences both start at 0 and go up by one per record, so they end equal to
    // the number of records: 2 for 16385 bytes, 0 for no content.
    EXPECT_EQ(vSends.size(), client.WriteSequence());
    server.m_pConnection->Feed(client.m_pConnection->Sent());
    EXPECT_EQ(Hex(sData), Hex(server.ReceiveAll()));
    EXPECT_EQ(vSends.size(), server.ReadSequence());
  }
}

// Content and MAC make 5 + 20 = 25 bytes, and the next multiple of the 8-byte block is 32. The
// sender should add the least padding that fits, not a further block.
TEST(RecordLayer, ThreeDesPaddingIsSevenBytesOfSix) {
  CSessionRig client(false), server(true);
  client.Establish(KeysFor(0x000A));
  server.Key(KeysFor(0x000A));
  ASSERT_EQ(5, client.m_pSession->Send("abcde", 5, nullptr));
  // Decrypt by hand with the client's write key: the plaintext's tail.
  const std::string sKeyBlock = client.KeyBlock();
  // The key block is laid out as for AES but with 24-byte keys: the client's key is at 40 and its
  // IV at 40 + 48 = 88.
  C3DESCipher cipher;
  auto upDecoder = cipher.CreateDecoder();
  upDecoder->Init(Bytes(sKeyBlock) + 40, Bytes(sKeyBlock) + 40 + 48);
  std::string sBody = client.m_pConnection->Sent().substr(5);
  ASSERT_EQ(32u, sBody.size());
  // A decoder shares the encoder's interface, so Encode on it decrypts, here in place.
  ASSERT_TRUE(upDecoder->Encode(Bytes(sBody), Bytes(sBody), 32));
  EXPECT_EQ("abcde", sBody.substr(0, 5));
  // Offset 25 is where the MAC ends. The seven bytes are six of padding and the length byte, all
  // with the value 6.
  EXPECT_EQ(std::string(7, '\x06'), sBody.substr(25));
}

// ---- Input failures -----------------------------------------------------------------------------

TEST(RecordLayer, BadRecordsGetTheirAlertAndStopReading) {
  // fnRecord gets the keyed client so that a case can forge with its keys. It is a plain function
  // pointer, so the lambdas in the table cannot capture anything.
  struct SCase {
    const char* szName;
    std::string (*fnRecord)(CSessionRig& client);
    const char* szLogged;
    int iAlert;
  };
  // Alert 21 (decryption_failed) is expected where the length alone rules out decryption, and 20
  // (bad_record_mac) for wrong padding as well as a wrong MAC, so the peer cannot tell those two
  // apart by the alert.
  const SCase aCases[] = {
      {"empty", [](CSessionRig&) { return Header(23, 1, 0); }, "Invalid encryption data length", 21},
      {"not whole blocks", [](CSessionRig&) { return Header(23, 1, 15) + std::string(15, 'a'); },
       "Invalid encryption data length", 21},
      {"one block", [](CSessionRig& c) { return ForgeFirstClientRecord(c, 23, std::string(16, '\x02')); },
       "Invalid encryption padding length", 20},
      {"padding longer than the record",
       [](CSessionRig& c) { return ForgeFirstClientRecord(c, 23, std::string(47, 'a') + '\x1b'); },
       "Invalid encryption padding length", 20},
      {"one wrong padding byte",
       [](CSessionRig& c) {
         std::string sPlain = ClientPlaintext(c, "hello", 6);  // 5 + 20 + 7 = 32
         // The padding fills indexes 25 to 31. Index 27 is inside it, and the length byte at 31
         // still says 6, so the record is refused only if each padding byte is compared.
         sPlain[27] = 5;
         return ForgeFirstClientRecord(c, 23, sPlain);
       },
       "Invalid encryption padding length", 20},
      {"wrong MAC",
       [](CSessionRig& c) {
         std::string sPlain = ClientPlaintext(c, "hello", 6);
         // Index 7 lies in the MAC, which fills 5 to 24. The padding stays correct, so the MAC
         // comparison alone has to refuse the record.
         sPlain[7] ^= 1;
         return ForgeFirstClientRecord(c, 23, sPlain);
       },
       "Invalid record hash value", 20},
      {"MAC over another sequence number",
       [](CSessionRig& c) {
         std::string sPlain = "hello" + std::string(tls::MAC_SIZE, '\0') + std::string(7, '\x06');
         const std::string sKeyBlock = c.KeyBlock();
         // The MAC is correct for sequence 1, while the server expects 0 for its first record. It
         // is written over the zeros at offset 5, straight after the content it is computed from.
         tls::ComputeRecordMac(Bytes(sPlain) + 5, tls::ERecordMac::TLS, Bytes(sKeyBlock), 1, 23, 1,
                               Bytes(sPlain), 5);
         return ForgeFirstClientRecord(c, 23, sPlain);
       },
       "Invalid record hash value", 20},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    CSessionRig client(false), server(true);
    client.Key(SKeys());
    server.Key(SKeys());
    server.m_pConnection->Feed(c.fnRecord(client));
    EXPECT_EQ(0, server.m_pSession->GetAvailableReadQueueLength());
    EXPECT_EQ(1, server.m_logger.Count(c.szLogged)) << server.m_logger.Dump();
    EXPECT_EQ(1, server.m_logger.Count("Failed to decrypt TLS record"));
    EXPECT_EQ(ERecordReadState::Stopped, server.ReadState());
    EXPECT_EQ(ESecureSessionState::Failed, server.State());
    // A refused record does not count as read, so the sequence stays where it was.
    EXPECT_EQ(0u, server.ReadSequence());
    EXPECT_EQ(IConnection::ConnectionDisconnected, server.m_pSession->GetConnectionStatus());
    // A failed session takes no more data: Send reports 0 bytes accepted.
    EXPECT_EQ(0, server.m_pSession->Send("x", 1, nullptr));
    // The alert left protected (the server's cipher changed too): decrypt
    // it as the client.
    client.m_pConnection->Feed(server.m_pConnection->Sent());
    client.ReceiveAll();
    const auto vSeen = client.m_handshake.Seen();
    // The client's test handshake collects the alert. Finding exactly one message also shows that
    // the server sent its alert once, and that it decrypts under the server's write keys.
    ASSERT_EQ(1u, vSeen.size()) << client.m_logger.Dump();
    EXPECT_EQ(ETLSContentType::Alert, vSeen[0].eType);
    // An alert is two bytes, the level and the description; level 2 is fatal.
    EXPECT_EQ(std::string("\x02", 1) + static_cast<char>(c.iAlert), vSeen[0].sContent);
    // Nothing more is read or handled.
    const size_t uiLogged = server.m_logger.Messages().size();
    // An empty record of an unknown type would add a log message if it were read, so an unchanged
    // message count shows that the server leaves its input alone.
    server.m_pConnection->Feed(Header(99, 1, 0));
    EXPECT_EQ(0, server.m_pSession->Receive(nullptr, 0));
    EXPECT_EQ(uiLogged, server.m_logger.Messages().size());
  }
}

// Each failure stops its session for good, so every part of this test needs a new pair.
TEST(RecordLayer, FailureLogsCarryTheirParameters) {
  CSessionRig client(false), server(true);
  client.Key(SKeys());
  server.Key(SKeys());
  server.m_pConnection->Feed(Header(23, 1, 15) + std::string(15, 'a'));
  server.ReceiveAll();
  auto vLength = server.m_logger.Find("Invalid encryption data length");
  ASSERT_EQ(1u, vLength.size());
  EXPECT_EQ("15", vLength[0].Param("Data-Length"));
  EXPECT_EQ("16", vLength[0].Param("Cipher-Block-Size"));

  CSessionRig client2(false), server2(true);
  client2.Key(SKeys());
  server2.Key(SKeys());
  std::string sPlain = ClientPlaintext(client2, "hello", 6);
  sPlain[7] ^= 1;
  server2.m_pConnection->Feed(ForgeFirstClientRecord(client2, 23, sPlain));
  server2.ReceiveAll();
  auto vMac = server2.m_logger.Find("Invalid record hash value");
  ASSERT_EQ(1u, vMac.size());
  // The parameter is the sequence number the MAC was checked with, 0 for the first record.
  EXPECT_EQ("0", vMac[0].Param("Seq-Num"));
  EXPECT_EQ(3, vMac[0].iSeverity);

  CSessionRig client3(false), server3(true);
  client3.Key(SKeys());
  server3.Key(SKeys());
  server3.m_pConnection->Feed(ForgeFirstClientRecord(client3, 23, std::string(16, '\x02')));
  server3.ReceiveAll();
  auto vPadding = server3.m_logger.Find("Invalid encryption padding length");
  ASSERT_EQ(1u, vPadding.size());
  EXPECT_EQ("2", vPadding[0].Param("Padding-length"));
  EXPECT_EQ("16", vPadding[0].Param("Data-Length"));
  // The remaining length is the record less the 20-byte MAC and the length byte: 16 - 20 - 1 = -5.
  // The padding of 2 is not subtracted, and the negative value is logged as it is.
  EXPECT_EQ("-5", vPadding[0].Param("Remaining-Length"));
}

TEST(RecordLayer, PlainRecordsBeforeTheCipherChange) {
  // szLogged is null for the cases in which no log text is checked.
  struct SCase {
    const char* szName;
    std::string sRecord;
    const char* szLogged;
  };
  const SCase aCases[] = {
      {"application data", Header(23, 1, 3) + "abc", nullptr},
      {"empty application data", Header(23, 1, 0), nullptr},
      {"unknown type", Header(99, 1, 2) + "ab", "Unknown TLS content type"},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    CSessionRig server(true);
    // With false the keys are set but the server's records stay unprotected, so the input is read
    // as plain text and the alert can be read from the raw bytes.
    server.Key(SKeys(), false);
    server.m_pConnection->Feed(c.sRecord);
    EXPECT_EQ(0, server.m_pSession->GetAvailableReadQueueLength());
    EXPECT_EQ(ESecureSessionState::Failed, server.State());
    // Alert 10 is unexpected_message. Application data gets it even when empty, as it has no place
    // before the cipher change.
    EXPECT_EQ(10, AlertSent(server, false));
    if (c.szLogged) {
      const auto vLogged = server.m_logger.Find(c.szLogged);
      ASSERT_EQ(1u, vLogged.size());
      // The number belongs to the one case with a log text. Another logged case with a different
      // type would need its expected value in the table.
      EXPECT_EQ("99", vLogged[0].Param("Type"));
    }
  }
}

TEST(RecordLayer, HeaderInPiecesIsJoined) {
  CSessionRig client(false), server(true);
  client.Establish();
  server.Establish();
  ASSERT_EQ(5, client.m_pSession->Send("hello", 5, nullptr));
  const std::string sRecord = client.m_pConnection->Sent();
  server.m_pConnection->Feed(sRecord.substr(0, 2));
  // A null buffer with length 0 takes no data, yet the two header bytes are read and kept. The
  // three that follow must be joined to them, not taken as the start of a new header.
  EXPECT_EQ(0, server.m_pSession->Receive(nullptr, 0));
  const auto vPartial = server.m_logger.Find("Secure static record partial read");
  ASSERT_EQ(1u, vPartial.size());
  EXPECT_EQ("2", vPartial[0].Param("Read-Size"));
  EXPECT_EQ(1, vPartial[0].iSeverity);
  server.m_pConnection->Feed(sRecord.substr(2, 3));
  // The header is now whole but has no body, so there is still nothing to hand out.
  EXPECT_EQ(0, server.m_pSession->GetAvailableReadQueueLength());
  // The 32 body bytes (5 + 20 + 7) arrive one at a time, and the content may appear only after the
  // last, since the MAC and padding need the whole record.
  for (size_t i = 5; i < sRecord.size(); ++i) server.m_pConnection->Feed(sRecord.substr(i, 1));
  EXPECT_EQ("hello", server.ReceiveAll());
}

TEST(RecordLayer, ReceiveLargerThanTheDataTakesWhatThereIs) {
  CSessionRig client(false), server(true);
  client.Establish();
  server.Establish();
  ASSERT_EQ(10, client.m_pSession->Send("0123456789", 10, nullptr));
  server.m_pConnection->Feed(client.m_pConnection->Sent());
  char abyBuffer[64];
  // Taking 4 of the 10 bytes leaves the other 6 in the session. The next call asks for 64 and gets
  // those 6 at once, without waiting for more to fill the buffer.
  EXPECT_EQ(4, server.m_pSession->Receive(abyBuffer, 4));
  EXPECT_EQ("0123", std::string(abyBuffer, 4));
  EXPECT_EQ(6, server.m_pSession->Receive(abyBuffer, sizeof(abyBuffer)));
  EXPECT_EQ("456789", std::string(abyBuffer, 6));
  EXPECT_EQ(0, server.m_pSession->Receive(abyBuffer, sizeof(abyBuffer)));
  // The read position went back to 0: the next record starts the block.
  client.m_pConnection->ClearSent();
  ASSERT_EQ(3, client.m_pSession->Send("abc", 3, nullptr));
  server.m_pConnection->Feed(client.m_pConnection->Sent());
  EXPECT_EQ(IConnection::ReadQueueHasInput, server.m_pSession->GetReadQueueStatus());
  EXPECT_EQ(3, server.m_pSession->Receive(abyBuffer, sizeof(abyBuffer)));
  EXPECT_EQ(IConnection::ReadQueueEmpty, server.m_pSession->GetReadQueueStatus());
}

// Every round adds 11 bytes and takes at most 7, so at least 4 more stay behind each time, 800 or
// more after 200 rounds. New records are thus stored behind unread data over and over, which must
// neither move nor overwrite it.
TEST(RecordLayer, PartialReadsBetweenRecordsKeepTheStreamInOrder) {
  CSessionRig client(false), server(true);
  client.Establish();
  server.Establish();
  std::string sExpected, sReceived;
  char abyBuffer[7];
  for (int i = 0; i < 200; ++i) {
    const std::string s = Pattern(11, static_cast<unsigned>(i));
    sExpected += s;
    // Sent() gathers all that was sent, so it is cleared to feed one new record per round. An old
    // record fed again would be checked against a later sequence number and fail.
    client.m_pConnection->ClearSent();
    ASSERT_EQ(11, client.m_pSession->Send(s.data(), 11, nullptr));
    server.m_pConnection->Feed(client.m_pConnection->Sent());
    const int n = server.m_pSession->Receive(abyBuffer, sizeof(abyBuffer));
    sReceived.append(abyBuffer, static_cast<size_t>(n));
  }
  sReceived += server.ReceiveAll();
  // The data is binary; comparing it as hex keeps a failure message readable.
  EXPECT_EQ(Hex(sExpected), Hex(sReceived));
}

TEST(RecordLayer, RefusedInnerSendRollsSequenceAndIVBack) {
  CSessionRig client(false), server(true);
  client.Establish();
  server.Establish();
  ASSERT_EQ(3, client.m_pSession->Send("one", 3, nullptr));
  // Inner sends are counted from 1 and "one" was the first, so the two tries that follow are
  // refused and the third goes through.
  client.m_pConnection->FailSends({2, 3});
  EXPECT_EQ(0, client.m_pSession->Send("two", 3, nullptr));
  EXPECT_EQ(0, client.m_pSession->Send("two", 3, nullptr));
  // Only "one" counts. Had a refused try moved the sequence or the IV, the server could not open
  // the record that finally arrives.
  EXPECT_EQ(1u, client.WriteSequence());
  // Logged once for the run of failures.
  const auto vFailed = client.m_logger.Find("Failed to send encrypted record");
  ASSERT_EQ(1u, vFailed.size());
  EXPECT_EQ("37", vFailed[0].Param("Size"));  // 3 + 20 + 8 padding + 1, and the header
  // The logged number includes the refused record, so it is one above the count of 1 that holds
  // after the roll-back.
  EXPECT_EQ("2", vFailed[0].Param("Sequence"));
  ASSERT_EQ(3, client.m_pSession->Send("two", 3, nullptr));
  // Nothing was cleared, so this feeds both accepted records. The refused tries must have left no
  // bytes here, or the server would meet a repeated record.
  server.m_pConnection->Feed(client.m_pConnection->Sent());
  EXPECT_EQ("onetwo", server.ReceiveAll());
  EXPECT_EQ(2u, server.ReadSequence());
}

// ---- Key derivations ----------------------------------------------------------------------------

TEST(KeyDerivation, KeyBlockSizesBySuite) {
  // The size is two 20-byte MAC secrets, two keys and two IVs: 40 + 32 + 32 = 104 for AES-128, 40
  // + 64 + 32 = 136 for AES-256 and 40 + 48 + 16 = 104 for 3DES. The version changes how the bytes
  // are derived, not how many there are.
  const std::pair<uint16_t, size_t> aCases[] = {{0x002F, 104}, {0x0035, 136}, {0x000A, 104}};
  for (const auto& c : aCases) {
    for (uint8_t byMinor : {0, 1}) {
      CSessionRig rig(false);
      rig.Key(KeysFor(c.first, byMinor));
      EXPECT_EQ(c.second, rig.KeyBlock().size()) << c.first;
    }
  }
}

TEST(KeyDerivation, SslMasterSecretKeyBlockAndFinishedMatchAPythonModel) {
  SKeys keys = KeysFor(0x0035, 0);
  CSessionRig rig(false);
  rig.Key(keys);
  const std::string sMessages = Pattern(300, 41);
  std::string sClient(SSL3_FINISHED_SIZE, '\0'), sServer(SSL3_FINISHED_SIZE, '\0');
  {
    CMutexProtection lock(rig.m_pSession->GetSessionLock());
    // The messages are hashed in two pieces while the model hashes them in one, so the result may
    // not depend on how the handshake was split.
    rig.m_pSession->UpdateHandshakeHash_Unprotected(Bytes(sMessages), 100);
    rig.m_pSession->UpdateHandshakeHash_Unprotected(Bytes(sMessages) + 100, 200);
    // This comes after the last message and before either Finished value is asked for.
    rig.m_pSession->CalculateVerifyHandshakeData_Unprotected();
    rig.m_pSession->GetSSLFinished_Unprotected(true, Bytes(sClient));
    rig.m_pSession->GetSSLFinished_Unprotected(false, Bytes(sServer));
  }
  // The inputs reach the script as hex words in a file, in the order in which it unpacks them. The
  // randoms swap places between the two derivations: client first for the master secret, server
  // first for the key block. Each round yields 16 bytes, so 48 take three rounds, and 136 take
  // nine with the last 8 bytes cut off.
  const std::string sModel = RunPython(R"(
import hashlib, sys
pms, cr, sr, msgs = [bytes.fromhex(x) for x in open(sys.argv[1]).read().split()]
def prf(secret, first, second, n):
    out = b''
    i = 1
    while len(out) < n:
        sha = hashlib.sha1(bytes([64 + i]) * i + secret + first + second).digest()
        out += hashlib.md5(secret + sha).digest()
        i += 1
    return out[:n]
ms = prf(pms, cr, sr, 48)
kb = prf(ms, sr, cr, 136)
def finished(sender):
    md5 = hashlib.md5(msgs + sender + ms + b'\x36' * 48).digest()
    sha = hashlib.sha1(msgs + sender + ms + b'\x36' * 40).digest()
    return hashlib.md5(ms + b'\x5c' * 48 + md5).digest() + hashlib.sha1(ms + b'\x5c' * 40 + sha).digest()
print(ms.hex(), kb.hex(), finished(b'CLNT').hex(), finished(b'SRVR').hex())
)",
                                       Hex(keys.sPreMaster) + " " + Hex(keys.sClientRandom) + " " +
                                           Hex(keys.sServerRandom) + " " + Hex(sMessages));
  // The order must match the script's print: master secret, key block, then the client's and the
  // server's Finished value. The line end is the one print adds.
  EXPECT_EQ(sModel, Hex(rig.MasterSecret()) + " " + Hex(rig.KeyBlock()) + " " + Hex(sClient) + " " + Hex(sServer) + "\n");
}

TEST(KeyDerivation, SslMacMatchesAPythonModelAndRoundTrips) {
  CSessionRig client(false), server(true);
  client.Establish(KeysFor(0x002F, 0));
  server.Establish(KeysFor(0x002F, 0));
  const std::string sContent = Pattern(100, 3);
  std::string sMac(tls::MAC_SIZE, '\0');
  const std::string sKeyBlock = client.KeyBlock();
  // Sequence 7 is passed in directly and has nothing to do with the session's own count, which is
  // still 0 when the record is sent below. A number other than 0 shows that it enters the MAC.
  tls::ComputeRecordMac(Bytes(sMac), tls::ERecordMac::SSL3, Bytes(sKeyBlock), 7, 23, 0, Bytes(sContent),
                        static_cast<int>(sContent.size()));
  // Unlike the TLS MAC, this one leaves the version out: it covers the sequence, type, length and
  // content. The pads are 40 bytes long, as for SHA-1 in SSL 3.0.
  const std::string sModel = RunPython(R"(
import hashlib, sys
secret, data = [bytes.fromhex(x) for x in open(sys.argv[1]).read().split()]
inner = hashlib.sha1(secret + b'\x36' * 40 + (7).to_bytes(8, 'big') + bytes([23]) + len(data).to_bytes(2, 'big') + data).digest()
print(hashlib.sha1(secret + b'\x5c' * 40 + inner).hexdigest())
)",
                                       Hex(sKeyBlock.substr(0, 20)) + " " + Hex(sContent));
  EXPECT_EQ(sModel, Hex(sMac) + "\n");
  ASSERT_EQ(100, client.m_pSession->Send(sContent.data(), 100, nullptr));
  // 100 + 20 + 1 = 121 bytes, filled up to 128 with 7 bytes of padding. The header carries minor
  // version 0.
  EXPECT_EQ(Hex(Header(23, 0, 128)), Hex(client.m_pConnection->Sent().substr(0, 5)));
  server.m_pConnection->Feed(client.m_pConnection->Sent());
  EXPECT_EQ(Hex(sContent), Hex(server.ReceiveAll()));
}

TEST(KeyDerivation, SslPreMasterSecretOf47BytesLeavesTheMasterSecretZero) {
  SKeys keys = KeysFor(0x0035, 0);
  keys.sPreMaster.resize(47);
  CSessionRig rig(false);
  rig.Key(keys);
  EXPECT_EQ(std::string(48, '\0'), rig.MasterSecret());
  // TLS takes any length.
  keys.byMinor = 1;
  CSessionRig tls(false);
  tls.Key(keys);
  EXPECT_NE(std::string(48, '\0'), tls.MasterSecret());
}

TEST(KeyDerivation, MinorVersionsAboveOneAreRefused) {
  CSessionRig rig(false);
  // The _Unprotected calls run with the session lock held by the caller, here to the end of the
  // test.
  CMutexProtection lock(rig.m_pSession->GetSessionLock());
  EXPECT_FALSE(rig.m_pSession->SetMinorVersion_Unprotected(2));
  EXPECT_FALSE(rig.m_pSession->SetMinorVersion_Unprotected(3));
  EXPECT_FALSE(rig.m_pSession->SelectCipherSuite_Unprotected(0x0004));
}

TEST(KeyDerivation, ResetWipesTheSecrets) {
  CSessionRig rig(false);
  rig.Establish();
  // Without this check the comparison after the reset would also pass for a session that never had
  // a master secret.
  ASSERT_NE(std::string(48, '\0'), rig.MasterSecret());
  rig.m_pSession->Reset();
  EXPECT_EQ(std::string(48, '\0'), rig.MasterSecret());
  EXPECT_EQ("", rig.KeyBlock());
  EXPECT_EQ(ESecureSessionState::Idle, rig.State());
  EXPECT_EQ(0u, rig.WriteSequence());
  // Nothing leaves without keys.
  EXPECT_FALSE(rig.SendRecord(ETLSContentType::ApplicationData, "x"));
}

// ---- Connection interface -----------------------------------------------------------------------

TEST(SessionInterface, TypeTextsByVersionAndSuite) {
  struct SCase {
    uint16_t wSuite;
    uint8_t byMinor;
    const char* szText;
  };
  const SCase aCases[] = {{0x0035, 1, "TLS 1.0 with AES-256"},
                          {0x000A, 0, "SSL 3.0 with 3DES"},
                          {0x002F, 1, "TLS 1.0 with AES-128"}};
  for (const SCase& c : aCases) {
    CSessionRig rig(false);
    std::string sText;
    rig.m_pSession->GetConnectionTypeDescription(sText);
    // Until the session is established the text names neither version nor suite. The same string
    // is used for both calls, so the second must replace the text, not add to it.
    EXPECT_EQ("SSL Handshake", sText);
    rig.Establish(KeysFor(c.wSuite, c.byMinor));
    rig.m_pSession->GetConnectionTypeDescription(sText);
    EXPECT_EQ(c.szText, sText);
  }
}

TEST(SessionInterface, WriteQueueIsZeroUntilEstablishedThenInnerLessOneRecord) {
  CSessionRig rig(false);
  rig.m_pConnection->m_iAvailable = 1000;
  EXPECT_EQ(0, rig.m_pSession->GetAvailableWriteQueueLength());
  rig.Establish();
  // The session keeps back 21 bytes of the inner connection's room: 1000 - 21 = 979. With only 10
  // free the result stops at 0 instead of going negative, because a negative value from the inner
  // connection, like the -1 below, is passed on unchanged.
  EXPECT_EQ(979, rig.m_pSession->GetAvailableWriteQueueLength());
  rig.m_pConnection->m_iAvailable = 10;
  EXPECT_EQ(0, rig.m_pSession->GetAvailableWriteQueueLength());
  rig.m_pConnection->m_iAvailable = 0;
  EXPECT_EQ(0, rig.m_pSession->GetAvailableWriteQueueLength());
  rig.m_pConnection->m_iAvailable = -1;
  EXPECT_EQ(-1, rig.m_pSession->GetAvailableWriteQueueLength());
}

TEST(SessionInterface, DataSentDuringTheHandshakeIsHeldUntilEstablished) {
  CSessionRig client(false), server(true);
  // The full length is reported as accepted although nothing has left yet. The first Send also
  // starts the handshake, and the second only adds to the held data.
  EXPECT_EQ(5, client.m_pSession->Send("early", 5, nullptr));
  EXPECT_EQ(1, client.m_handshake.m_iClientStarts);
  EXPECT_EQ(ESecureSessionState::Handshaking, client.State());
  EXPECT_EQ(4, client.m_pSession->Send("-two", 4, nullptr));
  EXPECT_EQ(1, client.m_handshake.m_iClientStarts);
  EXPECT_EQ("", client.m_pConnection->Sent());
  client.Establish();
  server.Establish();
  // Establishing the client is enough to send the held data; no further Send is needed. Both
  // pieces come out in the order they were given.
  server.m_pConnection->Feed(client.m_pConnection->Sent());
  EXPECT_EQ("early-two", server.ReceiveAll());
  // A server never starts the handshake itself.
  CSessionRig idleServer(true);
  EXPECT_EQ(1, idleServer.m_pSession->Send("x", 1, nullptr));
  EXPECT_EQ(0, idleServer.m_handshake.m_iClientStarts);
}

TEST(SessionInterface, WithoutTheHandshakeAHandshakeRecordEndsTheSession) {
  CSessionRig server(true, &CNoTLSHandshake::Get());
  // The record holds a handshake header alone: message type 1 and a three-byte length of 0.
  server.m_pConnection->Feed(Header(22, 1, 4) + std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(0, server.m_pSession->GetAvailableReadQueueLength());
  EXPECT_EQ(ESecureSessionState::Failed, server.State());
  // Alert 40 is handshake_failure. It leaves in the clear, as the session has no keys.
  EXPECT_EQ(40, AlertSent(server, false));
  EXPECT_EQ(1, server.m_logger.Count("TLS handshake not available"));
}

TEST(SessionInterface, PassesTheInnerConnectionsCalls) {
  CSessionRig rig(false);
  rig.m_pConnection->m_iQueued = 7;
  rig.m_pConnection->m_iMax = 99;
  EXPECT_EQ(7, rig.m_pSession->GetCurrentWriteQueueLength());
  EXPECT_EQ(99, rig.m_pSession->GetMaxWriteQueueLength());
  EXPECT_EQ(IConnection::ConnectionConnected, rig.m_pSession->GetConnectionStatus());
  EXPECT_EQ("127.0.0.1", rig.m_pSession->GetLocalAddress());
  rig.Establish();
  rig.m_pSession->Disconnect();
  EXPECT_EQ(1, rig.m_pConnection->m_iDisconnects.load());
  EXPECT_EQ(1, rig.m_logger.Count("Disconnecting secure session."));
  // Though the call reports that reconnecting is not possible, it still takes the session from
  // Established back to Idle, and the read queue then reports its end.
  EXPECT_EQ(IConnection::ReconnectNotPossible, rig.m_pSession->Reconnect());
  EXPECT_EQ(ESecureSessionState::Idle, rig.State());
  EXPECT_EQ(IConnection::ReadQueueEnded, rig.m_pSession->GetReadQueueStatus());
}

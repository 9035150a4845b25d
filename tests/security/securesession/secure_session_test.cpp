// The own secure packet session on its own: two sessions back to back
// (handshake in four packets, data unchanged both ways), the format's edge
// cases (empty and long packets, flags, checksums, stored packets, the
// client's coefficients) and the screening of the peer's handshake texts,
// each refused with its report and without ending the program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "security/rsa/RSA.h"
#include "support/security/secure_session_peer.h"

namespace vrxtest {
namespace {

// The (i >> 8) term moves the pattern on by one every 256 bytes, because i * 131 alone repeats
// there: with seed 9, byte 0 is 63 and byte 256 is 64. A block decoded 256 or 1024 positions off
// therefore doesn't match by accident. Equal arguments give equal bytes, so a test can rebuild
// what it sent.
std::string Bytes(size_t uiCount, unsigned uSeed) {
  std::string s(uiCount, '\0');
  for (size_t i = 0; i < uiCount; ++i) s[i] = static_cast<char>((i * 131 + uSeed * 7 + (i >> 8)) & 0xFF);
  return s;
}

// Keeps the sending order and leaves out the handshake packets, so index i of the result is data
// packet i + 1.
std::vector<std::string> DataPackets(const std::vector<std::string>& vPackets) {
  std::vector<std::string> v;
  for (const std::string& s : vPackets)
    if (SecureType(s) == 129) v.push_back(s);
  return v;
}

bool KeystreamsEqual(const SecureSession& a, const SecureSession& b) {
  // Two sessions without a keystream both have length 0 and must not pass as equal, hence the test
  // for > 0. The lengths are compared first, so memcmp runs only when both buffers have that many
  // bytes.
  return a.GetKeystreamLength() == b.GetKeystreamLength() && a.GetKeystreamLength() > 0 &&
         memcmp(a.GetKeystream(), b.GetKeystream(), static_cast<size_t>(a.GetKeystreamLength())) == 0;
}

// A server session that got a connection request; its key request's key.
vrxrsa::RSAKey OpenServer(SRecordedSession& server) {
  server.Receive(SecurePacketBytes(1, ""));
  // Taking the packets here empties the queue, so a caller's next TakePackets holds only the
  // answer to what it sends afterwards.
  const std::vector<std::string> v = server.handler.TakePackets();
  EXPECT_EQ(v.size(), 1u);
  // The ASSERT macros can't be used in a function that returns a value. If no packet came, v.at(0)
  // throws instead of reading past the end.
  EXPECT_EQ(SecureType(v.at(0)), 3u);
  return KeyOfKeyRequest(v.at(0));
}

// The plain text is normally "length seed modulus" in decimal, as in "1024 4100 131111". The
// terminating zero is added after the encryption and is part of the payload.
std::string Confirmation(const std::string& sPlain, const vrxrsa::RSAKey& key) {
  return SecurePacketBytes(4, vrxrsa::RSA::Encrypt(sPlain, key) + std::string(1, '\0'));
}

TEST(SecureSessionPair, HandshakeInFourPacketsThenDataUnchangedBothWays) {
  SSessionPair pair;
  pair.Establish("hello");
  // Stops the test here if packets are missing, since the next lines read the first five entries.
  ASSERT_GE(pair.vTypes.size(), 5u);
  // The client's connection request (1), the server's key request (3), the client's key
  // confirmation (4) and the server's encryption confirmation (2). The stored "hello" can only
  // follow as data (129).
  EXPECT_EQ(std::vector<uint32_t>(pair.vTypes.begin(), pair.vTypes.begin() + 4), (std::vector<uint32_t>{1, 3, 4, 2}));
  EXPECT_EQ(pair.vTypes[4], 129u);
  EXPECT_EQ(pair.client.pSession->GetState(), ESecureContentType::Data);
  EXPECT_EQ(pair.server.pSession->GetState(), ESecureContentType::Data);
  EXPECT_EQ(pair.server.handler.m_vDecrypted, std::vector<std::string>{"hello"});
  EXPECT_TRUE(pair.client.handler.HasMessage("Secure session connection request was sent"));
  EXPECT_TRUE(pair.client.handler.HasMessage("Secure session connection confirmed"));
  EXPECT_TRUE(pair.server.handler.HasMessage("Secure session connection request was recieved"));
  EXPECT_TRUE(pair.server.handler.HasMessage("Secure session encryption confirmed"));
  // Both ends derived the same keystream, and it is not a blank one.
  ASSERT_TRUE(KeystreamsEqual(*pair.client.pSession, *pair.server.pSession));
  const unsigned char* pKey = pair.client.pSession->GetKeystream();
  // Equal keystreams could both be all zeros, and XOR with zeros would put the plain data on the
  // wire.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(pKey), 1024), std::string(1024, '\0'));

  // The sizes run from one byte to the largest that fits: 1500 passes the 1024-byte keystream
  // once, and 131055 with the 17-byte header makes exactly 131072.
  const std::vector<std::string> vPayloads = {std::string("x"), Bytes(256, 1), Bytes(1500, 2), Bytes(70000, 3),
                                              Bytes(131055, 4)};
  for (const std::string& sData : vPayloads) {
    SCOPED_TRACE(sData.size());
    pair.client.Send(sData);
    // The answer is the data reversed, so the two directions carry different bytes for the longer
    // payloads. Both packets are made before either is delivered: neither end may depend on having
    // read the other's packet before it sends.
    const std::string sBack(sData.rbegin(), sData.rend());
    pair.server.Send(sBack);
    const std::vector<std::string> vFromClient = pair.client.handler.TakePackets();
    const std::vector<std::string> vFromServer = pair.server.handler.TakePackets();
    ASSERT_EQ(vFromClient.size(), 1u);
    ASSERT_EQ(vFromServer.size(), 1u);
    // Nothing of the plain data on the wire.
    EXPECT_NE(SecurePayload(vFromClient[0]), sData);
    // The length field counts the header too: 1 byte of data gives 18, and 131055 give 131072.
    EXPECT_EQ(SecureField(vFromClient[0], 3, 4), sData.size() + 17);
    pair.server.Receive(vFromClient[0]);
    pair.client.Receive(vFromServer[0]);
    EXPECT_EQ(pair.server.handler.m_vDecrypted.back(), sData);
    EXPECT_EQ(pair.client.handler.m_vDecrypted.back(), sBack);
  }
  EXPECT_TRUE(pair.client.handler.m_vErrors.empty());
  EXPECT_TRUE(pair.server.handler.m_vErrors.empty());
  EXPECT_FALSE(pair.server.handler.HasMessage("Checksum failed - droping packet"));
  // A payload that would not fit the send buffer is refused.
  pair.client.Send(Bytes(131056, 5));
  // 131056 + 17 is 131073, one above the limit. The refusal is an error report, and no packet is
  // made, not even a shortened one.
  EXPECT_EQ(pair.client.handler.m_vErrors, std::vector<std::string>{"SendSecurePacket - buffer overflow"});
  EXPECT_TRUE(pair.client.handler.TakePackets().empty());
}

TEST(SecureSessionPair, EmptySendAndChecksums) {
  SSessionPair pair;
  pair.Establish();
  pair.client.Send("");
  std::vector<std::string> v = pair.client.handler.TakePackets();
  ASSERT_EQ(v.size(), 1u);
  // An empty send still makes a packet, the bare 17-byte header with a checksum of 0, and the peer
  // hands on an empty datum for it.
  EXPECT_EQ(v[0].size(), 17u);
  EXPECT_EQ(SecureType(v[0]), 129u);
  EXPECT_EQ(SecureField(v[0], 7, 2), 0u);
  pair.server.Receive(v[0]);
  EXPECT_EQ(pair.server.handler.m_vDecrypted.back(), "");

  struct {
    const char* szName;
    // 0x10000 doesn't fit the two-byte field, so it can't be mistaken for a checksum to write.
    uint32_t uiChecksum;  // 0x10000: keep the sender's
    bool bDelivered;
  } cases[] = {{"sender's sum", 0x10000, true}, {"zero is not compared", 0, true}, {"damaged", 0x1234, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szName);
    pair.client.Send("abc");
    v = pair.client.handler.TakePackets();
    ASSERT_EQ(v.size(), 1u);
    // The checksum is the sum of the plain bytes, not of those on the wire: 97 + 98 + 99 = 294.
    EXPECT_EQ(SecureField(v[0], 7, 2), static_cast<uint32_t>('a' + 'b' + 'c'));
    // Only the two checksum bytes at offset 7 change. The payload stays as sent, so a refusal can
    // come from the sum alone.
    if (c.uiChecksum != 0x10000) v[0].replace(7, 2, SecureWord(c.uiChecksum, 2));
    const size_t uiBefore = pair.server.handler.m_vMessages.size();
    pair.server.Receive(v[0]);
    // A packet with a wrong sum is still reported as an empty datum. This shows only because the
    // case before it delivered "abc": without a new entry, back() would still be "abc". Keep the
    // damaged case after a delivered one.
    EXPECT_EQ(pair.server.handler.m_vDecrypted.back(), c.bDelivered ? "abc" : "");
    // The handshake left messages in the list, so the growth is compared: none for a delivered
    // packet, exactly one for the damaged one.
    EXPECT_EQ(pair.server.handler.m_vMessages.size() - uiBefore, c.bDelivered ? 0u : 1u);
    if (!c.bDelivered) {
      EXPECT_EQ(pair.server.handler.m_vMessages.back(), "Checksum failed - droping packet");
    }
  }
  // The damaged packet kept the positions in step: the next one decodes.
  pair.client.Send("after");
  pair.server.Receive(pair.client.handler.TakePackets().at(0));
  EXPECT_EQ(pair.server.handler.m_vDecrypted.back(), "after");
}

TEST(SecureSessionPair, FlagsOnPackets1_2_10_18AndALongPayloadWrapsTheKeystream) {
  SSessionPair pair;
  const std::string sLong = Bytes(1500, 9);
  pair.Establish(sLong);  // data packet 1, the stored one
  // m_vPackets also keeps the packets that TakePackets has already handed out, so the data packet
  // sent during Establish is still found here.
  const std::vector<std::string> vFirst = DataPackets(pair.client.handler.m_vPackets);
  ASSERT_EQ(vFirst.size(), 1u);
  // Packet 1 begins at position 0 and wraps at 1024.
  const unsigned char* pKey = pair.client.pSession->GetKeystream();
  const std::string sWire = SecurePayload(vFirst[0]);
  ASSERT_EQ(sWire.size(), 1500u);
  // XOR with the keystream must give the plain byte back. Byte 1023 uses the last keystream byte,
  // byte 1024 uses pKey[0] again and byte 1499 uses pKey[475].
  for (size_t i = 0; i < sWire.size(); ++i)
    ASSERT_EQ(static_cast<unsigned char>(sWire[i] ^ pKey[i % 1024]), static_cast<unsigned char>(sLong[i])) << i;
  EXPECT_EQ(pair.server.handler.m_vDecrypted.back(), sLong);

  // The packet number is the seed, so each payload differs and a lost or swapped packet shows up
  // below.
  for (int i = 2; i <= 20; ++i) pair.client.Send(Bytes(100, static_cast<unsigned>(i)));
  const std::vector<std::string> vData = DataPackets(pair.client.handler.m_vPackets);
  ASSERT_EQ(vData.size(), 20u);
  std::vector<int> vFlagged;
  for (size_t i = 0; i < vData.size(); ++i)
    if (SecureField(vData[i], 9, 2) & 1) vFlagged.push_back(static_cast<int>(i + 1));
  // Bit 0 of the flags is set on packet 1, then on packet 2 and every eighth after it within these
  // twenty: 2, 10, 18.
  EXPECT_EQ(vFlagged, (std::vector<int>{1, 2, 10, 18}));
  for (const std::string& s : pair.client.handler.TakePackets()) pair.server.Receive(s);
  for (int i = 2; i <= 20; ++i)
    EXPECT_EQ(pair.server.handler.m_vDecrypted[static_cast<size_t>(i - 1)], Bytes(100, static_cast<unsigned>(i)));
}

// Each packet goes to a new session, which waits for a connection request (type 1). The version
// case has that very type, so only its version can cause the refusal. A refusal here is a message,
// not an error, and leaves the state as it was.
TEST(SecureSessionAlone, RefusedPacketsAreDroppedWithTheirMessage) {
  struct {
    const char* szName;
    std::string sPacket;
    const char* szMessage;
  } cases[] = {
      {"data in state 1", SecurePacketBytes(129, "abc", 0, 1), "Unexpected content packet. Expected:1 Received:129"},
      {"key request in state 1", SecurePacketBytes(3, "123456789 3"), "Unexpected content packet. Expected:1 Received:3"},
      {"version 2", SecurePacketBytes(1, "", 0, 0, 2), "Unsupported packet version - droping packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szName);
    SRecordedSession server;
    server.Receive(c.sPacket);
    EXPECT_EQ(server.handler.m_vMessages, std::vector<std::string>{c.szMessage});
    EXPECT_TRUE(server.handler.m_vErrors.empty());
    EXPECT_TRUE(server.handler.m_vPackets.empty());
    EXPECT_TRUE(server.handler.m_vDecrypted.empty());
    EXPECT_EQ(server.pSession->GetState(), ESecureContentType::ConnectionRequest);
  }
}

TEST(SecureSessionAlone, StoredPacketsBeforeTheHandshakeEnds) {
  {
    SSessionPair pair;
    for (int i = 1; i <= 11; ++i) {
      // The number makes each text different. Sending the same text again counts as a repeat and
      // takes another path, shown in the second block.
      pair.client.Send("send " + std::to_string(i));
      // The store holds ten packets. The eleventh send empties it and is then stored alone, so the
      // count goes from 10 to 1 and only "send 11" reaches the server.
      EXPECT_EQ(pair.client.pSession->GetStoredPacketCount(), i <= 10 ? i : 1) << i;
    }
    // One connection request for all of them.
    EXPECT_EQ(pair.client.handler.m_vPackets.size(), 1u);
    pair.Pump();
    EXPECT_EQ(pair.server.handler.m_vDecrypted, std::vector<std::string>{"send 11"});
  }
  {
    SSessionPair pair;
    pair.client.Send("same");
    pair.client.Send("same");
    // The repeated text is not stored a second time. It makes the client send its connection
    // request again, byte for byte, and the server still gets the datum once.
    EXPECT_EQ(pair.client.pSession->GetStoredPacketCount(), 1);
    ASSERT_EQ(pair.client.handler.m_vPackets.size(), 2u);
    EXPECT_EQ(pair.client.handler.m_vPackets[1], pair.client.handler.m_vPackets[0]);
    EXPECT_EQ(SecureType(pair.client.handler.m_vPackets[1]), 1u);
    EXPECT_TRUE(pair.client.handler.HasMessage("Resending last secure request packet"));
    EXPECT_EQ(pair.client.handler.m_vHandshakeFlags, (std::vector<bool>{true, true}));
    pair.Pump();
    EXPECT_EQ(pair.server.handler.m_vDecrypted, std::vector<std::string>{"same"});
  }
}

TEST(SecureSessionAlone, KeyConfirmationLength1024AcceptedAnd1025Refused) {
  SRecordedSession reference;
  // The expected keystream is made directly from the same length, seed and modulus that the
  // confirmation below carries as text, without any handshake.
  reference.pSession->SetXKey(1024, BigInt(4100UL), BigInt(131111UL));
  struct {
    const char* szLength;
    bool bAccepted;
  } cases[] = {{"1024", true}, {"1025", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szLength);
    SRecordedSession server;
    const vrxrsa::RSAKey key = OpenServer(server);
    server.Receive(Confirmation(std::string(c.szLength) + " 4100 131111", key));
    const std::vector<std::string> v = server.handler.TakePackets();
    if (c.bAccepted) {
      ASSERT_EQ(v.size(), 1u);
      EXPECT_EQ(SecureType(v[0]), 2u);
      EXPECT_TRUE(server.handler.HasMessage("Secure session encryption confirmed"));
      EXPECT_TRUE(KeystreamsEqual(*server.pSession, *reference.pSession));
      EXPECT_TRUE(server.handler.m_vErrors.empty());
    } else {
      EXPECT_TRUE(v.empty());
      EXPECT_EQ(server.handler.m_vErrors, std::vector<std::string>{"Confirmation key overflow"});
      // The length is refused before a keystream exists, so the session is not left with a partial
      // one.
      EXPECT_EQ(server.pSession->GetKeystreamLength(), 0);
    }
  }
}

// Only the low 12 bits of the time count. The seed is 0x1000 plus the inverted low 11 bits, the
// modulus 0x20000 plus the low 12 bits. For 0x12345678 the low bits are 0x678, which gives the
// seed 0x1187 and the modulus 0x20678.
TEST(SecureSessionAlone, ClientCoefficientsFromTheCreationTime) {
  struct {
    uint32_t dwTime;
    unsigned long ulSeed, ulModulus;
  } cases[] = {{0xABCDE000, 6143, 131072}, {0x00000FFF, 4096, 135167}, {0x12345678, 0x1000 | (~0x678U & 0x7FF), 0x20678}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dwTime);
    SRecordedSession client;
    // The time has to be set before GenerateXKeyCoeff, which derives both numbers from it.
    client.pSession->SetCreationTime(c.dwTime);
    client.pSession->GenerateXKeyCoeff();
    EXPECT_EQ(client.pSession->GetSeed(), BigInt(c.ulSeed));
    EXPECT_EQ(client.pSession->GetKeystreamModulus(), BigInt(c.ulModulus));
    EXPECT_EQ(client.pSession->GetKeystreamLength(), 1024);
  }
}

TEST(SecureSessionAlone, KeystreamAsTextAndTextAsKeystream) {
  SRecordedSession session;
  // The explicit size 3 keeps the zero byte in the string. 0xFF must come out as 255, so the bytes
  // are read as unsigned, and each number is followed by a space, the last one too.
  session.pSession->SetXKey(std::string("\x01\xFF\x00", 3));
  EXPECT_EQ(session.pSession->GetKeystreamLength(), 3);
  EXPECT_EQ(session.pSession->GetXKeyString(), "1 255 0 ");
  // A longer text is cut to the 1024 bytes a keystream can have, with no refusal.
  session.pSession->SetXKey(std::string(2000, 'a'));
  EXPECT_EQ(session.pSession->GetKeystreamLength(), 1024);
}

// Peer texts that the big integer or RSA would end the program on: each
// is refused with an error report, and the session can be reset and used.
TEST(SecureSessionScreening, KeyConfirmationsRefusedWithTheirReport) {
  // The ciphertext is a row of decimal numbers, each ended by a space and each below the modulus.
  // It is screened before decryption; the length, seed and modulus inside can only be judged
  // afterwards, so they have reports of their own.
  const std::string sRefusedCipher = "Key confirmation refused - malformed ciphertext";
  const std::string sRefusedKey = "Key confirmation refused - malformed keystream parameters";
  struct {
    const char* szName;
    std::string sPlain;   // encrypted under the server's key
    std::string sCipher;  // or sent as it is; "MOD" stands for the modulus
    std::string sReport;  // empty: accepted
  } cases[] = {
      {"empty number", "", " 12 ", sRefusedCipher},
      {"empty number between", "", "12  13 ", sRefusedCipher},
      {"not decimal", "", "12a ", sRefusedCipher},
      {"number equal to the modulus", "", "MOD ", sRefusedCipher},
      {"length 0", "0 4096 131072", "", "Confirmation key overflow"},
      {"length negative", "-5 4096 131072", "", "Confirmation key overflow"},
      {"length not a number", "abc 4096 131072", "", "Confirmation key overflow"},
      {"modulus 0", "1024 4096 0", "", sRefusedKey},
      {"modulus 1", "1024 4096 1", "", sRefusedKey},
      {"modulus missing", "1024 4096", "", sRefusedKey},
      {"seed not decimal", "1024 40x6 131072", "", sRefusedKey},
      {"seed of 310 digits", "16 " + std::string(310, '7') + " 131072", "", sRefusedKey},
      {"seed of 309 digits", "16 " + std::string(309, '7') + " 131072", "", ""},
      {"modulus of 310 digits", "16 4096 " + std::string(310, '9'), "", sRefusedKey},
      {"length 1", "1 4096 131072", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szName);
    SRecordedSession server;
    const vrxrsa::RSAKey key = OpenServer(server);
    std::string sCipher = c.sCipher;
    // rfind with position 0 tests whether the text starts with "MOD". The modulus is known only
    // once this server has sent its key request, so it is filled in here; substr(3) keeps the
    // space that ends the number.
    if (sCipher.rfind("MOD", 0) == 0) sCipher = key.m_biModulus.ToString() + sCipher.substr(3);
    server.Receive(c.sPlain.empty() ? SecurePacketBytes(4, sCipher + std::string(1, '\0'))
                                    : Confirmation(c.sPlain, key));
    if (c.sReport.empty()) {
      EXPECT_TRUE(server.handler.m_vErrors.empty());
      EXPECT_TRUE(server.handler.HasMessage("Secure session encryption confirmed"));
      continue;
    }
    EXPECT_EQ(server.handler.m_vErrors, std::vector<std::string>{c.sReport});
    // No encryption confirmation goes out after a refusal, so the peer can't take the session for
    // established.
    EXPECT_TRUE(server.handler.TakePackets().empty());
    // Still a working session once reset.
    server.pSession->Reset();
    SRecordedSession client;
    client.Send("again");
    // Round one carries packets 1 and 3, round two 4 and 2, round three the stored data; the
    // fourth is spare.
    for (int i = 0; i < 4; ++i) {
      for (const std::string& s : client.handler.TakePackets()) server.Receive(s);
      for (const std::string& s : server.handler.TakePackets()) client.Receive(s);
    }
    EXPECT_EQ(server.handler.m_vDecrypted, std::vector<std::string>{"again"});
  }
}

TEST(SecureSessionScreening, KeyRequestsAndPacketLengths) {
  // The modulus needs at least eight digits without leading zeros: "01234567" has eight characters
  // but counts as seven, while 99999989 is accepted.
  const std::string sRefusedKey = "Key request refused - malformed public key";
  struct {
    const char* szName;
    std::string sText;
    std::string sReport;
  } cases[] = {
      {"7-digit modulus", "1234567 65537", sRefusedKey},
      {"7 digits after zeros", "01234567 65537", sRefusedKey},
      {"no exponent", "123456789", sRefusedKey},
      {"empty exponent", "123456789 ", sRefusedKey},
      {"exponent not decimal", "123456789 6553x", sRefusedKey},
      {"modulus of 1234 digits", std::string(1234, '9') + " 3", sRefusedKey},
      {"8-digit modulus", "99999989 3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szName);
    SRecordedSession client;
    // Sending first brings the client to the state that expects a key request. A new session would
    // drop packet type 3 as unexpected, and the screening would not be reached.
    client.Send("data");
    (void)client.handler.TakePackets();
    client.Receive(SecurePacketBytes(3, c.sText + std::string(1, '\0')));
    const std::vector<std::string> v = client.handler.TakePackets();
    if (c.sReport.empty()) {
      EXPECT_TRUE(client.handler.m_vErrors.empty());
      ASSERT_EQ(v.size(), 1u);
      EXPECT_EQ(SecureType(v[0]), 4u);
    } else {
      EXPECT_EQ(client.handler.m_vErrors, std::vector<std::string>{c.sReport});
      EXPECT_TRUE(v.empty());
    }
  }
  struct {
    const char* szName;
    size_t uiSize;
    const char* szReport;
  } lengths[] = {{"16 bytes", 16, "ReceiveSecurePacket - buffer underflow"},
                 {"131090 bytes", 131090, "ReceiveSecurePacket - buffer overflow"}};
  for (const auto& c : lengths) {
    SCOPED_TRACE(c.szName);
    SRecordedSession server;
    // 16 - 17 would wrap round to a huge size_t, so short sizes get an empty payload, and the
    // 17-byte packet is then cut to 16 by the resize. For 131090 the payload is 131073 bytes and
    // the resize changes nothing.
    std::string sPacket = SecurePacketBytes(1, std::string(c.uiSize > 17 ? c.uiSize - 17 : 0, 'p'));
    sPacket.resize(c.uiSize);
    server.Receive(sPacket);
    EXPECT_EQ(server.handler.m_vErrors, std::vector<std::string>{c.szReport});
    // A connection request of a proper size would be answered with a key request, so an empty list
    // shows that the packet was not processed.
    EXPECT_TRUE(server.handler.m_vPackets.empty());
  }
}

}  // namespace
}  // namespace vrxtest

// The derivations and the record layer against conversations of real tools
// (openssl s_client/s_server, gnutls-cli/gnutls-serv) recorded byte for byte
// by socat: the master secret, the key block that decrypts and MAC-checks
// every record both ways, the Finished values over the recorded messages,
// and re-encryption that gives the recorded bytes again.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_root.h"
#include "support/test_tools.h"
#include "tls_session_rig.h"

using namespace vrxtest;

namespace {

struct SRecord {
  uint8_t byType;
  std::string sBody;
  std::string sRaw;
};

std::vector<SRecord> ParseRecords(const std::string& sStream) {
  std::vector<SRecord> v;
  size_t i = 0;
  while (i + 5 <= sStream.size()) {
    const size_t uiLength = (static_cast<uint8_t>(sStream[i + 3]) << 8) | static_cast<uint8_t>(sStream[i + 4]);
    if (i + 5 + uiLength > sStream.size()) break;
    v.push_back({static_cast<uint8_t>(sStream[i]), sStream.substr(i + 5, uiLength), sStream.substr(i, 5 + uiLength)});
    i += 5 + uiLength;
  }
  EXPECT_EQ(i, sStream.size()) << "a recording ends inside a record";
  return v;
}

// The handshake messages (header included) of a run of handshake bytes.
std::vector<std::string> SplitMessages(const std::string& sBytes) {
  std::vector<std::string> v;
  for (size_t i = 0; i + 4 <= sBytes.size();) {
    const size_t uiLength = (static_cast<uint8_t>(sBytes[i + 1]) << 16) |
                            (static_cast<uint8_t>(sBytes[i + 2]) << 8) | static_cast<uint8_t>(sBytes[i + 3]);
    v.push_back(sBytes.substr(i, 4 + uiLength));
    i += 4 + uiLength;
  }
  return v;
}

// The plain handshake messages before a direction's change cipher spec.
std::vector<std::string> PlainMessages(const std::vector<SRecord>& vRecords) {
  std::string sBytes;
  for (const SRecord& r : vRecords) {
    if (r.byType == 20) break;
    if (r.byType == 22) sBytes += r.sBody;
  }
  return SplitMessages(sBytes);
}

struct SConversation {
  const char* szName;
  const char* szTool;
  const char* szCipher;
  uint16_t wSuite;
  int iKeyBlock;
};
// By name: gtest would print the padding bytes otherwise.
void PrintTo(const SConversation& c, std::ostream* pOut) { *pOut << c.szName; }

class RecordedConversationTest : public ::testing::TestWithParam<SConversation> {};

// One direction's protected records as the receiving role reads them:
// type and content of each, in order.
std::vector<CRecordingHandshake::SRecordSeen> ReadProtected(CSessionRig& rig, const std::vector<SRecord>& vRecords) {
  std::vector<CRecordingHandshake::SRecordSeen> vContents;
  bool bChanged = false;
  for (const SRecord& r : vRecords) {
    const size_t uiSeen = rig.m_handshake.Seen().size();
    const uint64_t ullSequence = rig.ReadSequence();
    rig.m_pConnection->Feed(r.sRaw);
    const std::string sApplication = rig.ReceiveAll();
    EXPECT_EQ(ERecordReadState::Header, rig.ReadState()) << rig.m_logger.Dump();
    if (!bChanged) {
      bChanged = r.byType == 20;
      continue;
    }
    // Each protected record passed its MAC check.
    EXPECT_EQ(ullSequence + 1, rig.ReadSequence()) << rig.m_logger.Dump();
    if (r.byType == 23) {
      vContents.push_back({ETLSContentType::ApplicationData, sApplication});
    } else {
      const auto vSeen = rig.m_handshake.Seen();
      EXPECT_EQ(uiSeen + 1, vSeen.size());
      if (vSeen.size() > uiSeen) vContents.push_back(vSeen.back());
    }
  }
  EXPECT_TRUE(bChanged) << "no change cipher spec recorded";
  return vContents;
}

std::string Field(const std::string& sMessage, size_t uiOffset, size_t uiLength) {
  return sMessage.size() >= uiOffset + uiLength ? sMessage.substr(uiOffset, uiLength) : std::string();
}

}  // namespace

TEST_P(RecordedConversationTest, DerivationsAndRecordsMatchTheTools) {
  const SConversation& c = GetParam();
  TempDir dir;
  std::string sOut;
  ASSERT_EQ(0, RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/security/tls/record_tls_conversation.py",
                        dir.Path(), c.szTool, c.szCipher},
                       &sOut))
      << sOut;
  const std::vector<SRecord> vC2S = ParseRecords(ReadFile(dir.File("c2s.bin")));
  const std::vector<SRecord> vS2C = ParseRecords(ReadFile(dir.File("s2c.bin")));
  const std::vector<std::string> vClientPlain = PlainMessages(vC2S);
  const std::vector<std::string> vServerPlain = PlainMessages(vS2C);
  ASSERT_EQ(2u, vClientPlain.size());  // client hello, client key exchange
  ASSERT_GE(vServerPlain.size(), 3u);  // server hello, certificate, server hello done (+ ticket)
  ASSERT_EQ(1, vClientPlain[0][0]);
  ASSERT_EQ(2, vServerPlain[0][0]);
  ASSERT_EQ(16, vClientPlain[1][0]);

  SKeys keys;
  keys.wSuite = c.wSuite;
  keys.byMinor = 1;
  keys.sClientRandom = Field(vClientPlain[0], 6, 32);
  keys.sServerRandom = Field(vServerPlain[0], 6, 32);
  // The suite the server chose: after version, random and session id.
  const size_t uiSessionId = static_cast<uint8_t>(vServerPlain[0][38]);
  const std::string sSuite = Field(vServerPlain[0], 39 + uiSessionId, 2);
  ASSERT_EQ(c.wSuite, (static_cast<uint8_t>(sSuite[0]) << 8) | static_cast<uint8_t>(sSuite[1]));

  // The pre-master secret, decrypted from the client key exchange with the
  // server's key.
  const std::string sEncrypted = vClientPlain[1].substr(6);
  WriteFile(dir.File("pms.enc"), sEncrypted);
  ASSERT_EQ(0, RunShell("openssl pkeyutl -decrypt -inkey " + dir.File("key.pem") + " -in " + dir.File("pms.enc") +
                        " -out " + dir.File("pms.bin")));
  keys.sPreMaster = ReadFile(dir.File("pms.bin"));
  ASSERT_EQ(48u, keys.sPreMaster.size());

  // The key log's master secret for this client random (and, from openssl,
  // its pre-master secret).
  std::string sLoggedMaster;
  for (const std::string& sLine : SplitLines(ReadFile(dir.File("keylog.txt")))) {
    std::istringstream in(sLine);
    std::string sLabel, sFirst, sSecond;
    in >> sLabel >> sFirst >> sSecond;
    if (sLabel == "CLIENT_RANDOM" && sFirst == Hex(keys.sClientRandom)) sLoggedMaster = sSecond;
    if (sLabel == "RSA") {
      EXPECT_EQ(sSecond, Hex(keys.sPreMaster));
      EXPECT_EQ(sFirst, Hex(sEncrypted.substr(0, 8)));
    }
  }
  ASSERT_FALSE(sLoggedMaster.empty());

  CSessionRig server(true), client(false);
  server.Key(keys, false);
  client.Key(keys, false);
  EXPECT_EQ(sLoggedMaster, Hex(server.MasterSecret()));
  EXPECT_EQ(sLoggedMaster, Hex(client.MasterSecret()));
  EXPECT_EQ(static_cast<size_t>(c.iKeyBlock), server.KeyBlock().size());

  // Each role reads the other's records: every protected one decrypts and
  // passes its MAC.
  const auto vFromClient = ReadProtected(server, vC2S);
  const auto vFromServer = ReadProtected(client, vS2C);
  ASSERT_GE(vFromClient.size(), 2u);
  ASSERT_GE(vFromServer.size(), 2u);
  EXPECT_EQ(ETLSContentType::Handshake, vFromClient[0].eType);
  EXPECT_EQ(ETLSContentType::Handshake, vFromServer[0].eType);
  std::string sClientData, sServerData;
  for (const auto& seen : vFromClient)
    if (seen.eType == ETLSContentType::ApplicationData) sClientData += seen.sContent;
  for (const auto& seen : vFromServer)
    if (seen.eType == ETLSContentType::ApplicationData) sServerData += seen.sContent;
  EXPECT_NE(std::string::npos, sClientData.find("hello over the recorded record layer\n"));
  EXPECT_NE(std::string::npos, sClientData.find(std::string(1000, 'x') + "end\n"));
  EXPECT_NE(std::string::npos, sServerData.find(std::string(1000, 'x')));
  EXPECT_EQ(ETLSContentType::Alert, vFromClient.back().eType);

  // Finished: the client's over the messages before it, the server's over
  // those and the client's Finished (a session ticket goes in after it).
  const std::string& sClientFinished = vFromClient[0].sContent;
  const std::string& sServerFinished = vFromServer[0].sContent;
  ASSERT_EQ(16u, sClientFinished.size());
  ASSERT_EQ(20, sClientFinished[0]);
  CSessionRig hashes(true);
  hashes.Key(keys, false);
  {
    CStdSecureSession& s = *hashes.m_pSession;
    CMutexProtection lock(s.GetSessionLock());
    auto add = [&](const std::string& m) { s.UpdateHandshakeHash_Unprotected(Bytes(m), static_cast<int>(m.size())); };
    add(vClientPlain[0]);
    for (const std::string& m : vServerPlain)
      if (m[0] != 4) add(m);
    add(vClientPlain[1]);
    s.CalculateVerifyHandshakeData_Unprotected();
    std::string sVerify(TLS_VERIFY_DATA_SIZE, '\0');
    s.GetVerifyData_Unprotected(true, Bytes(sVerify));
    EXPECT_EQ(Hex(sClientFinished.substr(4)), Hex(sVerify));
    add(sClientFinished);
    for (const std::string& m : vServerPlain)
      if (m[0] == 4) add(m);
    s.CalculateVerifyHandshakeData_Unprotected();
    s.GetVerifyData_Unprotected(false, Bytes(sVerify));
    EXPECT_EQ(Hex(sServerFinished.substr(4)), Hex(sVerify));
  }

  // Re-encrypting each plaintext in the sender's role gives the recorded
  // records, byte for byte.
  auto reencrypt = [&](bool bServer, const std::vector<SRecord>& vRecords,
                       const std::vector<CRecordingHandshake::SRecordSeen>& vContents) {
    CSessionRig sender(bServer);
    sender.Key(keys, true);
    size_t uiNext = 0;
    bool bChanged = false;
    for (const SRecord& r : vRecords) {
      if (!bChanged) {
        bChanged = r.byType == 20;
        continue;
      }
      ASSERT_LT(uiNext, vContents.size());
      sender.m_pConnection->ClearSent();
      ASSERT_TRUE(sender.SendRecord(static_cast<ETLSContentType>(r.byType), vContents[uiNext++].sContent));
      EXPECT_EQ(Hex(r.sRaw), Hex(sender.m_pConnection->Sent())) << "record " << uiNext;
    }
  };
  reencrypt(false, vC2S, vFromClient);
  reencrypt(true, vS2C, vFromServer);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, RecordedConversationTest,
    ::testing::Values(SConversation{"OpenSSL_AES256", "openssl", "AES256-SHA", 0x0035, 136},
                      SConversation{"OpenSSL_AES128", "openssl", "AES128-SHA", 0x002F, 104},
                      SConversation{"GnuTLS_3DES", "gnutls", "3DES-CBC", 0x000A, 104}),
    [](const ::testing::TestParamInfo<SConversation>& info) { return info.param.szName; });

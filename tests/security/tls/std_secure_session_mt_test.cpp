// The session under threads: two threads Send while the reading thread
// decrypts records and answers a bad one with an alert, then a third thread
// runs Reset meanwhile. Records must leave whole and in sequence and IV
// order (a peer reads every one of them), and nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tls_session_rig.h"

using namespace vrxtest;

namespace {

// The client's records, made before the threads start: iCount application
// records, then one whose ciphertext is altered (its MAC fails).
std::vector<std::string> ClientRecords(int iCount) {
  CSessionRig client(false);
  client.Establish();
  std::vector<std::string> v;
  for (int i = 0; i < iCount; ++i) {
    client.m_pConnection->ClearSent();
    const std::string s = "c" + std::to_string(i);
    EXPECT_EQ(static_cast<int>(s.size()), client.m_pSession->Send(s.data(), static_cast<int>(s.size()), nullptr));
    v.push_back(client.m_pConnection->Sent());
  }
  client.m_pConnection->ClearSent();
  EXPECT_EQ(40, client.m_pSession->Send(std::string(40, 'z').data(), 40, nullptr));
  std::string sBad = client.m_pConnection->Sent();
  sBad[8] ^= 0x40;
  v.push_back(sBad);
  return v;
}

void Sender(CStdSecureSession* pSession, char cTag, int iCount, std::atomic<int>* pSent) {
  for (int i = 0; i < iCount; ++i) {
    const std::string s = std::string(1, cTag) + std::to_string(i) + ";";
    if (pSession->Send(s.data(), static_cast<int>(s.size()), nullptr) > 0) ++*pSent;
  }
}

}  // namespace

TEST(StdSecureSessionThreads, SendersAndTheReadersAlertKeepRecordsInOrder) {
  const std::vector<std::string> vRecords = ClientRecords(50);
  CSessionRig server(true), peer(false);
  server.Establish();
  peer.Establish();
  std::atomic<int> iSent{0};
  std::string sReceived;
  std::thread reader([&] {
    for (const std::string& sRecord : vRecords) {
      server.m_pConnection->Feed(sRecord);
      sReceived += server.ReceiveAll();
    }
  });
  std::thread a(Sender, server.m_pSession, 'a', 200, &iSent);
  std::thread b(Sender, server.m_pSession, 'b', 200, &iSent);
  reader.join();
  a.join();
  b.join();

  std::string sExpected;
  for (int i = 0; i < 50; ++i) sExpected += "c" + std::to_string(i);
  EXPECT_EQ(sExpected, sReceived);
  EXPECT_EQ(ESecureSessionState::Failed, server.State());
  // The peer reads every record the server sent: sequence and IV chain
  // held, each sender's messages in order, the alert last.
  peer.m_pConnection->Feed(server.m_pConnection->Sent());
  const std::string sAtPeer = peer.ReceiveAll();
  EXPECT_EQ(ERecordReadState::Header, peer.ReadState()) << peer.m_logger.Dump();
  int iNextA = 0, iNextB = 0, iMessages = 0;
  for (size_t uiStart = 0, uiEnd; (uiEnd = sAtPeer.find(';', uiStart)) != std::string::npos; uiStart = uiEnd + 1) {
    const std::string sMessage = sAtPeer.substr(uiStart, uiEnd - uiStart);
    int& iNext = sMessage[0] == 'a' ? iNextA : iNextB;
    EXPECT_EQ(std::to_string(iNext), sMessage.substr(1));
    ++iNext;
    ++iMessages;
  }
  EXPECT_EQ(iSent.load(), iMessages);
  const auto vSeen = peer.m_handshake.Seen();
  ASSERT_EQ(1u, vSeen.size());
  EXPECT_EQ(ETLSContentType::Alert, vSeen[0].eType);
  EXPECT_EQ(std::string("\x02\x14", 2), vSeen[0].sContent);
}

TEST(StdSecureSessionThreads, ResetWhileSendingAndReading) {
  const std::vector<std::string> vRecords = ClientRecords(30);
  CSessionRig server(true);
  server.Establish();
  std::atomic<int> iSent{0};
  std::atomic<bool> bReading{true};
  std::thread reader([&] {
    for (const std::string& sRecord : vRecords) {
      server.m_pConnection->Feed(sRecord);
      server.ReceiveAll();
      (void)server.m_pSession->GetReadQueueStatus();
    }
    bReading = false;
  });
  std::thread a(Sender, server.m_pSession, 'a', 300, &iSent);
  std::thread b(Sender, server.m_pSession, 'b', 300, &iSent);
  std::thread resetter([&] {
    for (int i = 0; i < 20 || bReading; ++i) {
      server.m_pSession->Reset();
      std::string sText;
      server.m_pSession->GetConnectionTypeDescription(sText);
      std::this_thread::yield();
    }
  });
  reader.join();
  a.join();
  b.join();
  resetter.join();
  server.m_pSession->Reset();
  EXPECT_EQ(ESecureSessionState::Idle, server.State());
  EXPECT_EQ(std::string(48, '\0'), server.MasterSecret());
  EXPECT_EQ(0, server.m_pSession->GetAvailableWriteQueueLength());
}

TEST(StdSecureSessionThreads, CredentialsReplacedWhileSessionsTakeThem) {
  std::atomic<bool> bDone{false};
  std::thread admin([&] {
    for (int i = 0; i < 500; ++i) {
      tls::SetServerCertificate(("CERT-" + std::to_string(i)).c_str());
      tls::SetServerPrivateKey(("KEY-" + std::to_string(i)).c_str());
    }
    bDone = true;
  });
  std::vector<std::thread> vTakers;
  for (int t = 0; t < 2; ++t)
    vTakers.emplace_back([&] {
      CSessionRig server(true);
      while (!bDone) {
        CMutexProtection lock(server.m_pSession->GetSessionLock());
        const auto sp = server.m_pSession->TakeServerCredentials_Unprotected();
        // A snapshot is whole: never a text that was half written.
        EXPECT_TRUE(sp->sCertificate.empty() || sp->sCertificate.rfind("CERT-", 0) == 0);
        EXPECT_TRUE(sp->sPrivateKey.empty() || sp->sPrivateKey.rfind("KEY-", 0) == 0);
      }
    });
  admin.join();
  for (std::thread& t : vTakers) t.join();
  EXPECT_EQ("CERT-499", tls::GetServerCredentials()->sCertificate);
  tls::SetServerCertificate(nullptr);
  tls::SetServerPrivateKey(nullptr);
}

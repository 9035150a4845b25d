// The secure connection wrapper over a scripted inner connection and its
// reader, with a session of the test as the peer: empty, oversized and
// split packets, sends before the handshake, small reading buffers, the
// failed state and its reset, the session's references over a refusing
// connection; and a messaging context that lays the factory's wrapper
// under its reader when the first byte is 0xCE.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "messaging/connection/BufferedConnectionReader.h"
#include "security/SecureLayersFactory.h"
#include "security/rsa/RSA.h"
#include "security/securesession/SecureInternetConnection.h"
#include "support/core/recording_xml_logger.h"
#include "support/messaging/connection_test_support.h"
#include "support/security/secure_session_peer.h"
#include "support/transport/fake_connection.h"

namespace vrxtest {
namespace {

// A wrapper over a scripted connection, and the test's session on the
// other end of it.
struct SWrapperRig {
  CFakeConnection* pInner = NewFakeConnection();
  std::unique_ptr<CBufferedConnectionReader> upReader;
  CSecureInternetConnection* pWrapper = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
  CRecordingXMLLogger logger;
  SRecordedSession peer;
  size_t uiSendsTaken = 0;

  SWrapperRig() {
    pInner->AddRef();
    pInner->m_iAvailable = 1 << 20;
    upReader.reset(new CBufferedConnectionReader(pInner, 131072));
    pWrapper->AddRef();
    pWrapper->SetWrappedConnection(pInner, upReader.get());
    pWrapper->SetLogger(&logger);
  }
  ~SWrapperRig() {
    if (pWrapper) pWrapper->Release();
    upReader.reset();
    pInner->Release();
  }
  SWrapperRig(const SWrapperRig&) = delete;
  SWrapperRig& operator=(const SWrapperRig&) = delete;

  // The wrapper's packets to the peer, the peer's to the wrapper, until
  // neither has more; the wrapper reads only through its status calls.
  void Exchange() {
    for (int i = 0; i < 8; ++i) {
      for (const std::string& s : peer.handler.TakePackets()) pInner->Feed(s);
      while (pWrapper->GetReadQueueStatus() == IConnection::ReadQueueEmpty && pInner->PendingBytes() > 0) {
      }
      const std::vector<std::string> vSends = pInner->Sends();
      for (; uiSendsTaken < vSends.size(); ++uiSendsTaken) peer.Receive(vSends[uiSendsTaken]);
    }
  }
  // The peer opens: the wrapper is the server.
  void EstablishAsServer() {
    peer.Send("opening");
    Exchange();
    ASSERT_EQ(pWrapper->GetSessionState(), ESecureContentType::Data);
    ASSERT_EQ(Read(), "opening");
  }
  std::string Read(int iBuffer = 65536) {
    std::string s(static_cast<size_t>(iBuffer), '\0');
    const int n = pWrapper->Receive(&s[0], iBuffer);
    return s.substr(0, static_cast<size_t>(n > 0 ? n : 0));
  }
  int Send(const std::string& s) { return pWrapper->Send(s.data(), static_cast<int>(s.size()), nullptr); }
};

TEST(SecureConnection, EmptyDataPacketGivesZeroThenTheNextPacket) {
  SWrapperRig rig;
  rig.EstablishAsServer();
  rig.peer.Send("");
  rig.peer.Send("next");
  for (const std::string& s : rig.peer.handler.TakePackets()) rig.pInner->Feed(s);
  EXPECT_EQ(rig.Read(), "");
  EXPECT_EQ(rig.Read(), "next");
  // Data the wrapper sends reaches the peer.
  EXPECT_EQ(rig.Send("answer"), 6);
  rig.Exchange();
  EXPECT_EQ(rig.peer.handler.m_vDecrypted.back(), "answer");
}

TEST(SecureConnection, LengthFieldOutsideTheLimitsFailsTheWrapperUntilReset) {
  struct {
    uint32_t uiLength;
    const char* szReport;
  } cases[] = {{131073, "Fetch buffer overflow"}, {16, "Fetch buffer underflow"}, {0, "Fetch buffer underflow"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uiLength);
    SWrapperRig rig;
    rig.EstablishAsServer();
    rig.pInner->Feed(SecurePacketBytes(129, "abc", 0, 1, 1, c.uiLength).substr(0, 8));
    EXPECT_EQ(rig.pWrapper->GetReadQueueStatus(), IConnection::ReadQueueEnded);
    EXPECT_TRUE(rig.pWrapper->IsFailed());
    const std::vector<SLoggedMessage> v = rig.logger.Find(c.szReport);
    ASSERT_EQ(v.size(), 1u) << rig.logger.Dump();
    EXPECT_EQ(v[0].iSeverity, IBaseLogger::Error);
    EXPECT_EQ(rig.Send("x"), -1);
    EXPECT_EQ(rig.pWrapper->GetAvailableReadQueueLength(), 0);
    EXPECT_EQ(rig.pWrapper->GetAvailableWriteQueueLength(), 0);
    // A new handshake on the same wrapper once reset.
    rig.pWrapper->Reset();
    EXPECT_FALSE(rig.pWrapper->IsFailed());
    rig.peer.pSession->Reset();
    rig.peer.Send("again");
    rig.Exchange();
    EXPECT_EQ(rig.Read(), "again");
  }
}

TEST(SecureConnection, PacketInPiecesIsHandedOnOnlyWhenWhole) {
  SWrapperRig rig;
  rig.EstablishAsServer();
  rig.pInner->m_bKeepArrivalsApart = true;
  rig.peer.Send("split over several reads");
  const std::string sPacket = rig.peer.handler.TakePackets().at(0);
  for (size_t uiCut : {size_t(5), size_t(8), size_t(20), sPacket.size() - 1}) {
    static size_t s_uiFed = 0;
    if (uiCut == 5) s_uiFed = 0;
    rig.pInner->Feed(sPacket.substr(s_uiFed, uiCut - s_uiFed));
    s_uiFed = uiCut;
    EXPECT_EQ(rig.pWrapper->GetReadQueueStatus(), IConnection::ReadQueueEmpty) << uiCut;
    EXPECT_EQ(rig.Read(), "");
  }
  rig.pInner->Feed(sPacket.substr(sPacket.size() - 1));
  EXPECT_EQ(rig.pWrapper->GetReadQueueStatus(), IConnection::ReadQueueHasInput);
  EXPECT_EQ(rig.pWrapper->GetAvailableReadQueueLength(), 24);
  EXPECT_EQ(rig.Read(), "split over several reads");
}

TEST(SecureConnection, SendBeforeTheHandshakeIsStoredAndTheWriteQueueIsClosed) {
  SWrapperRig rig;  // the wrapper sends first: the client
  EXPECT_EQ(rig.Send("stored data"), 11);
  EXPECT_EQ(rig.pWrapper->GetAvailableWriteQueueLength(), 0);
  ASSERT_EQ(rig.pInner->Sends().size(), 1u);
  EXPECT_EQ(SecureType(rig.pInner->Sends()[0]), 1u);
  EXPECT_EQ(rig.pWrapper->GetSessionState(), ESecureContentType::KeyRequest);
  rig.Exchange();
  EXPECT_EQ(rig.pWrapper->GetSessionState(), ESecureContentType::Data);
  EXPECT_EQ(rig.peer.handler.m_vDecrypted, std::vector<std::string>{"stored data"});
  EXPECT_EQ(rig.pWrapper->GetAvailableWriteQueueLength(), 1 << 20);
  EXPECT_EQ(rig.logger.Count("Secure session connection confirmed"), 1);
}

TEST(SecureConnection, SmallBufferReadsAPacketInOrderBeforeTheNext) {
  SWrapperRig rig;
  rig.EstablishAsServer();
  std::string sLong(1000, '\0');
  for (size_t i = 0; i < sLong.size(); ++i) sLong[i] = static_cast<char>(i * 7);
  rig.peer.Send(sLong);
  rig.peer.Send("second");
  for (const std::string& s : rig.peer.handler.TakePackets()) rig.pInner->Feed(s);
  std::string sRead;
  for (int i = 0; i < 4; ++i) {
    const std::string sPart = rig.Read(300);
    EXPECT_EQ(sPart.size(), i < 3 ? 300u : 100u);
    sRead += sPart;
  }
  EXPECT_EQ(sRead, sLong);
  EXPECT_EQ(rig.Read(300), "second");
}

TEST(SecureConnection, AfterConfirmationKeyOverflowSendFailsUntilReset) {
  SWrapperRig rig;
  rig.pInner->Feed(SecurePacketBytes(1, ""));
  EXPECT_EQ(rig.pWrapper->GetReadQueueStatus(), IConnection::ReadQueueEmpty);
  ASSERT_EQ(rig.pInner->Sends().size(), 1u);
  const vrxrsa::RSAKey key = KeyOfKeyRequest(rig.pInner->Sends()[0]);
  rig.pInner->Feed(SecurePacketBytes(4, vrxrsa::RSA::Encrypt("1025 4096 131072", key) + std::string(1, '\0')));
  EXPECT_EQ(rig.pWrapper->GetReadQueueStatus(), IConnection::ReadQueueEnded);
  EXPECT_EQ(rig.logger.Find("Confirmation key overflow").size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.Send("data"), -1);
  EXPECT_EQ(rig.pInner->Sends().size(), 1u);  // no confirmation, no data
  rig.pWrapper->Reset();
  EXPECT_EQ(rig.Send("data"), 4);
}

TEST(SecureConnection, OverARefusingConnectionTheSessionIsFreedWithTheWrapper) {
  const int iBefore = SecureSession::GetLiveCount();
  {
    SWrapperRig rig;
    rig.pInner->m_iAvailable = 0;  // every send refused
    EXPECT_EQ(SecureSession::GetLiveCount(), iBefore + 2);  // the wrapper's and the peer's
    EXPECT_EQ(rig.Send("x"), -1);
    // A repeat resends the connection request, refused again.
    EXPECT_EQ(rig.Send("x"), -1);
    EXPECT_EQ(rig.pInner->m_iSendCalls.load(), 2);
    EXPECT_TRUE(rig.pInner->Sends().empty());
    rig.pWrapper->Release();
    rig.pWrapper = nullptr;
    EXPECT_EQ(SecureSession::GetLiveCount(), iBefore + 1);
  }
  // Over an accepting connection that holds the packets back, the session
  // outlives the wrapper until the transport is done.
  {
    SWrapperRig rig;
    rig.pInner->m_bHold = true;
    EXPECT_EQ(rig.Send("x"), 1);
    rig.pWrapper->Release();
    rig.pWrapper = nullptr;
    EXPECT_EQ(SecureSession::GetLiveCount(), iBefore + 2);
    EXPECT_EQ(rig.pInner->CompleteHeld(), 1);
    EXPECT_EQ(SecureSession::GetLiveCount(), iBefore + 1);
  }
  EXPECT_EQ(SecureSession::GetLiveCount(), iBefore);
}

// The messaging context with the security factory: a stream that begins
// with 0xCE runs over the wrapper; XML inside it counts as plain.
TEST(SecureConnectionInContext, XMLOverTheOwnSessionOnlyWhereInsecureIsAllowed) {
  const std::string sEvent = Message("<vrx:CaptureDeviceEvent vrx:Type=\"Alarm\"/>");
  for (bool bInsecureAllowed : {true, false}) {
    SCOPED_TRACE(bInsecureAllowed);
    SContextRig rig;
    rig.pConnection->m_iAvailable = 1 << 20;
    rig.hub.m_pFactory = &CSecureLayersFactory::Get();
    rig.hub.m_bInsecureAllowed = bInsecureAllowed;
    SRecordedSession peer;
    peer.Send(sEvent);
    size_t uiTaken = 0;
    bool bOpen = true;
    for (int i = 0; i < 4 && bOpen; ++i) {
      std::string sBytes;
      for (const std::string& s : peer.handler.TakePackets()) sBytes += s;
      bOpen = rig.Step(sBytes);
      const std::vector<std::string> vSends = rig.pConnection->Sends();
      for (; uiTaken < vSends.size(); ++uiTaken) peer.Receive(vSends[uiTaken]);
    }
    EXPECT_EQ(rig.logger.Count("New VRX Binary Secure TCP Connection"), 1);
    EXPECT_EQ(rig.logger.Count("Secure session encryption confirmed"), 1) << rig.logger.Dump();
    if (bInsecureAllowed) {
      EXPECT_TRUE(bOpen);
      EXPECT_EQ(rig.logger.Count("New VRX XML Connection"), 1);
      ASSERT_EQ(rig.hub.m_vRecords.size(), 1u);
      EXPECT_EQ(rig.hub.m_vRecords[0].sHandler, "HandleCaptureDeviceEvent");
      std::wstring wsSecurity;
      rig.pContext->GetConnectionSecurity(wsSecurity);
      EXPECT_EQ(wsSecurity, L"Random XOR");
      // Reset from the hub: a new handshake is needed.
      rig.pContext->ResetSecureConnection();
      peer.Send("more");
      EXPECT_TRUE(peer.handler.TakePackets().size() == 1u);
    } else {
      EXPECT_FALSE(bOpen);
      EXPECT_EQ(rig.logger.Count("Insecure XML connection ignored"), 1);
      EXPECT_TRUE(rig.hub.m_vRecords.empty());
      EXPECT_FALSE(rig.pConnection->IsOpen());
    }
  }
}

}  // namespace
}  // namespace vrxtest

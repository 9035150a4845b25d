// How a context describes itself: the log messages (built only at their
// severity, with the minimal or maximal connection parameters), the format
// text and the row of the connections table, and the state report that
// never writes beyond its buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "support/messaging/connection_test_support.h"

using vrxtest::CRecordingXMLLogger;
using vrxtest::CTestHub;
using vrxtest::SContextRig;

namespace {

// Hub and logger are declared before the holder in these tests, so they are still alive when its
// destructor releases the context.
struct SContextHolder {
  CMessagingConnnectionContext* p;
  SContextHolder() : p(new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>()) { p->AddRef(); }
  ~SContextHolder() { p->Release(); }
  CMessagingConnnectionContext* operator->() { return p; }
};

TEST(ConnectionLogging, FormatText) {
  {
    SContextRig rig;
    // A single byte is enough to settle the binary format; no message has to follow.
    rig.Step(std::string("\x01", 1));
    std::wstring wsText;
    rig.pContext->GetConnectionFormat(wsText);
    // The text joins format and protocol. The protocol is still "Any" although the bytes came over
    // a stream, and becomes TCP only when it is reported below.
    EXPECT_EQ(wsText, L"VRX Any");
    rig.pContext->SetTransportProtocol(TLP_TCP);
    rig.pContext->GetConnectionFormat(wsText);
    EXPECT_EQ(wsText, L"VRX TCP");
  }
  {
    CTestHub hub;
    SContextHolder udp;
    // No traffic is needed here, because a UDP set-up fixes format and protocol together.
    udp->SetUDPContextParameters(&hub, true, "n", "10.0.0.2", 12655, nullptr, nullptr, CF_VRX_BIN);
    std::wstring wsText;
    udp->GetConnectionFormat(wsText);
    EXPECT_EQ(wsText, L"VRX UDP");
    SContextHolder push;
    push->SetFCMContextParameters(&hub, nullptr, "a", "b");
    push->GetConnectionFormat(wsText);
    // The push format stands alone, without a protocol after it.
    EXPECT_EQ(wsText, L"FCM");
  }
  {
    SContextRig rig;
    rig.Step("GET / HTTP/1.1\r\n");
    std::wstring wsText = L"unchanged";
    rig.pContext->GetConnectionFormat(wsText);
    EXPECT_EQ(wsText, L"HTTP");
  }
}

TEST(ConnectionLogging, ParametersFollowWhatIsKnown) {
  CTestHub hub;
  CRecordingXMLLogger logger;
  SContextHolder context;
  context->SetUDPContextParameters(&hub, false, "", "", 0, &logger, nullptr, CF_VRX_BIN);
  // No remote address: no "Remote Address" parameter at all.
  context->LogStatusMessageWithMinimalConnectionParameters(L"Status text");
  context->LogPacketSessionBeginning(L"Traditional Packet Session Restarting");
  ASSERT_EQ(logger.Messages().size(), 2u);
  EXPECT_EQ(logger.Messages()[0].ParamNames(), "");
  // The port is logged even when it is 0 and no address is known, unlike the address, which is
  // left out.
  EXPECT_EQ(logger.Messages()[1].ParamNames(), "Port");

  logger.Clear();
  SContextRig rig;
  rig.pContext->SetInterfaceName(L"eth0");
  rig.pContext->SetLocalTCPContextParameters("192.168.1.5", 12654);
  rig.pContext->LogReliableConnectionBeginning();
  auto begin = rig.logger.Find("Reliable Connection Beginning");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0].iSeverity, IBaseLogger::Warning);
  // The full set of parameters in its fixed order. "Port" is the peer's, 40001, and "Local Port"
  // is ours, 12654; the two are easily confused when reading a log.
  EXPECT_EQ(begin[0].ParamNames(), "Remote Address,Interface,Local Address,Local Port,Port");
  EXPECT_EQ(begin[0].Param("Remote Address"), "peer.example");
  EXPECT_EQ(begin[0].Param("Interface"), "eth0");
  EXPECT_EQ(begin[0].Param("Local Port"), "12654");
  EXPECT_EQ(begin[0].Param("Port"), "40001");
  // Without a TCP name, the UDP name stands for the peer.
  rig.pContext->SetRemoteAddress(nullptr);
  rig.pContext->SetUDPTarget("10.5.5.5", 12655, false);
  rig.pContext->LogStatusMessageWithMinimalConnectionParameters(L"x");
  EXPECT_EQ(rig.logger.Find("x")[0].Param("Remote Address"), "10.5.5.5");
}

TEST(ConnectionLogging, MessagesAreBuiltOnlyAtTheirSeverity) {
  SContextRig rig;
  // Splits the calls below in two groups: the status text and the valid message lie under Warning
  // and must vanish, while the beginning and ending of the connection must remain.
  rig.logger.SetLowest(IBaseLogger::Warning);
  rig.pContext->LogStatusMessageWithMinimalConnectionParameters(L"Not built");
  rig.pContext->LogReliableConnectionBeginning();
  rig.pContext->LogReliableConnectionEnding();
  CEasyXML document;
  const std::string sMessage = vrxtest::Message("<vrx:CaptureDeviceEvent vrx:Type=\"Alarm\"/>");
  CEasyXMLNode xnRoot = document.LoadFromText(sMessage.data(), static_cast<int>(sMessage.size()));
  // The root is the enclosing message element. What gets logged is the element inside it, whose
  // name appears in the text.
  CEasyXMLNode xnChild = xnRoot.GetFirstChild();
  rig.pContext->LogValidMessage(xnChild);
  std::vector<std::string> vTexts;
  for (auto& m : rig.logger.Messages()) vTexts.push_back(m.sText);
  // The whole list is compared, so a message that slipped through below the threshold would fail
  // the test as well as a missing one.
  EXPECT_EQ(vTexts, (std::vector<std::string>{"Reliable Connection Beginning",
                                              "Reliable Connection Ending"}));

  rig.logger.Clear();
  rig.logger.SetLowest(IBaseLogger::Undefined);
  // The same node as before, now with the threshold lowered. That it appears this time shows that
  // severity alone held it back.
  rig.pContext->LogValidMessage(xnChild);
  auto received = rig.logger.Find("Received: vrx:CaptureDeviceEvent");
  ASSERT_EQ(received.size(), 1u);
  // The element's attribute becomes a parameter without its prefix, ahead of the address.
  EXPECT_EQ(received[0].ParamNames(), "Type,Remote Address");
  EXPECT_EQ(received[0].Param("Type"), "Alarm");
}

TEST(ConnectionLogging, PacketSessionEndingIsLoggedOncePerSession) {
  CTestHub hub;
  // The threshold is Error, so the ending can be found only if it is logged at that severity.
  CRecordingXMLLogger logger(IBaseLogger::Error);
  SContextHolder context;
  context->SetUDPContextParameters(&hub, true, "node", "10.0.0.9", 12655, &logger, nullptr, CF_VRX_BIN);
  context->LogPacketSessionEnding();
  // The second call finds the session already ended and must stay silent.
  context->LogPacketSessionEnding();
  auto ended = logger.Find("Packet Session Ending");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].iSeverity, IBaseLogger::Error);
  EXPECT_EQ(ended[0].Param("Remote Port"), "12655");
}

TEST(ConnectionLogging, ConnectionsTableRow) {
  SContextRig rig;
  // One step delivers the format byte, header and body together, yet the context takes header and
  // body in separate reads.
  rig.Step(std::string("\x01", 1) + vrxtest::Chunk(vrxtest::Message("<vrx:CaptureDeviceEvent/>")));
  rig.pContext->SetTitle(L"Server A");
  rig.pContext->SetRemoteApplicationName(L"Monitor", L"5.2");
  rig.pContext->HandleSummaryPeriodComplete();
  SConnectionEntry entry;
  rig.pContext->FillConnectionEntry(entry);
  EXPECT_EQ(entry.m_wsApplicationName, L"Monitor");
  EXPECT_EQ(entry.m_wsVersion, L"5.2");
  EXPECT_EQ(entry.m_wsTitle, L"Server A");
  EXPECT_EQ(entry.m_sAddress, "peer.example");
  EXPECT_EQ(entry.m_iPort, 40001);
  EXPECT_EQ(entry.m_wsType, L"VRX Any");
  EXPECT_EQ(entry.m_wsSecurity, L"None");
  // One read of the header, one of the body, each counted with 40 more.
  EXPECT_GT(entry.m_iReceivedBytes, 80);
  EXPECT_GE(entry.m_iReceivedItems, 2);
  EXPECT_EQ(entry.m_iSentBytes, 0);
  // Zero is allowed, as the test may finish before the duration has advanced.
  EXPECT_GE(entry.m_llDuration, 0);

  SContextHolder none;
  SConnectionEntry empty;
  // A context that was not set up still fills a row, with port 0 and the type "Unknown".
  none->FillConnectionEntry(empty);
  EXPECT_EQ(empty.m_iPort, 0);
  EXPECT_EQ(empty.m_sAddress, "");
  EXPECT_EQ(empty.m_wsType, L"Unknown");
}

TEST(ConnectionLogging, StateReportFitsItsBuffer) {
  SContextRig rig;
  rig.Step(std::string("\x01", 1));
  char szFull[2048];
  const int iFull = rig.pContext->ReportState(szFull, sizeof(szFull));
  ASSERT_GT(iFull, 0);
  // The return value is the length without the terminator.
  EXPECT_EQ(static_cast<int>(strlen(szFull)), iFull);
  const std::string sFull(szFull, static_cast<size_t>(iFull));
  // rfind with position 0 can match only at the start, so this checks the prefix without searching
  // the whole report.
  EXPECT_EQ(sFull.rfind("MCC ", 0), 0u) << sFull;
  EXPECT_NE(sFull.find("RemRNa=peer.example RemRNu=10.1.2.3 RemRPort=40001\r\n    cf=2 prot=2 "),
            std::string::npos)
      << sFull;
  EXPECT_NE(sFull.find("Active=No maint=Yes time=0s rmid=0 gmid=0\r\n"), std::string::npos) << sFull;
  EXPECT_NE(sFull.find("    ReadState=1 FillPos=0 DataSize=0\r\n"), std::string::npos) << sFull;
  EXPECT_NE(sFull.find("RQLen=0 WQLen=1000\r\n"), std::string::npos) << sFull;
  // No datagram window on a TCP conversation.
  EXPECT_EQ(sFull.find("CurSentPack="), std::string::npos);

  // Pieces only whole: whatever a short buffer holds is made of complete
  // lines of the full report, and nothing lies beyond the buffer.
  const size_t uFirstPiece = sFull.find("    ReadState=");
  // The sizes lie on both sides of the limits. With uFirstPiece the characters fit but the
  // terminator does not; one more byte makes the first piece possible. In the same way iFull is
  // one byte short of the whole report and iFull + 1 holds it.
  for (int iSize : {0, 1, 10, 60, static_cast<int>(uFirstPiece), static_cast<int>(uFirstPiece) + 1,
                    iFull, iFull + 1}) {
    // Sixteen marked bytes follow the size that is reported, so a write past the end shows up as a
    // changed mark.
    std::vector<char> vBuffer(static_cast<size_t>(iSize) + 16, '#');
    const int iWritten = rig.pContext->ReportState(vBuffer.data(), iSize);
    // Leaves room for the terminator. The maximum with 1 covers size 0, where the result has to be
    // 0.
    EXPECT_LT(iWritten, std::max(iSize, 1)) << iSize;
    for (size_t i = static_cast<size_t>(iSize); i < vBuffer.size(); ++i)
      ASSERT_EQ(vBuffer[i], '#') << "written beyond a buffer of " << iSize;
    const std::string sWritten(vBuffer.data(), static_cast<size_t>(iWritten));
    for (const std::string& sLine : vrxtest::SplitLines(sWritten)) {
      // Searched together with its line break, so a line cut off in the middle would not be found.
      EXPECT_NE(sFull.find(sLine + "\n"), std::string::npos) << iSize << ": " << sLine;
    }
    if (iWritten > 0) {
      EXPECT_EQ(sWritten.substr(sWritten.size() - 2), "\r\n");
    }
  }
  // The first piece needs room for its terminator too.
  char szFirst[1024];
  EXPECT_EQ(rig.pContext->ReportState(szFirst, static_cast<int>(uFirstPiece) + 1),
            static_cast<int>(uFirstPiece));
  EXPECT_EQ(std::string(szFirst), sFull.substr(0, uFirstPiece));
  EXPECT_EQ(rig.pContext->ReportState(szFull, 10), 0);

  // A UDP session has its datagram window line.
  CTestHub hub;
  SContextHolder udp;
  // The session is set up as accepted, hence the rtt of 1200000 expected below.
  udp->SetUDPContextParameters(&hub, true, "n", "10.0.0.2", 12655, nullptr, nullptr, CF_VRX_BIN);
  const int iUdp = udp->ReportState(szFull, sizeof(szFull));
  EXPECT_NE(std::string(szFull, static_cast<size_t>(iUdp))
                .find("    CurSentPack=(nil) CurPackNum=-1 ntcms=0 AckNum=0 CurTransSrc=0 rtt=1200000 mmrc=0\r\n"),
            std::string::npos)
      << szFull;
}

TEST(ConnectionLogging, PacketEntryReportLine) {
  SMessagePacketEntry entry;
  entry.m_iMessageNumber = 12;
  entry.m_iCurrentSize = 1100;
  entry.m_iRemainingSize = 300;
  char szLine[64];
  entry.ReportState(szLine, sizeof(szLine));
  // The line has 48 characters, or 49 with the terminator, and so fits the 64 bytes whole.
  EXPECT_STREQ(szLine, "PacketEntry Number=12 CurSize=1100 RemSize=300\r\n");
}

}  // namespace

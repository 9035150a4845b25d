// QMI framing: the message layout's builders and readers as tables, and the
// requests with their replies through the driver interface and its service
// files against the QMI modem model (scripts/qmi_sim.py), checked by the
// model's transcript of QMUX frames and by the manager's warnings.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "links/modems/QMIMessage.h"
#include "support/core/recording_xml_logger.h"
#include "support/links/qmi_rig.h"

namespace {

using qmi::STLV;

std::vector<unsigned char> Request(unsigned char cService, uint16_t wTransaction, uint16_t wMessage,
                                   std::vector<STLV> vTLVs) {
  int iTLVLength = 0;
  const int iSize = qmi::CalcMsgBuffSize(cService, static_cast<int>(vTLVs.size()), vTLVs.data(), iTLVLength);
  std::vector<unsigned char> v(static_cast<size_t>(iSize));
  qmi::BuildRequest(v.data(), cService, wTransaction, wMessage, static_cast<int>(vTLVs.size()), vTLVs.data(),
                    iTLVLength);
  return v;
}

// ---- Layout -------------------------------------------------------------------------------------

TEST(QMIFraming, RequestLayoutForServicesAndControl) {
  const std::vector<unsigned char> vEmpty = Request(qmi::SVC_WDS, 1, 0x0022, {});
  EXPECT_EQ((std::vector<unsigned char>{1, 12, 0, 0, 1, 0, 0, 1, 0, 0x22, 0, 0, 0}), vEmpty);
  const std::vector<unsigned char> vControl = Request(qmi::SVC_CTL, 7, 0x0022, {});
  EXPECT_EQ((std::vector<unsigned char>{1, 11, 0, 0, 0, 0, 0, 7, 0x22, 0, 0, 0}), vControl);
  const unsigned char aMode[] = {1};
  const unsigned char aPair[] = {0xAA, 0xBB};
  const std::vector<unsigned char> v = Request(qmi::SVC_DMS, 0x1234, 0x002E, {{0x01, 1, aMode}, {0x10, 2, aPair}});
  EXPECT_EQ(13u + 4 + 5, v.size());
  EXPECT_EQ((std::vector<unsigned char>{1, 21, 0, 0, 2, 0, 0, 0x34, 0x12, 0x2E, 0, 9, 0, 1, 1, 0, 1, 0x10, 2, 0,
                                        0xAA, 0xBB}),
            v);
}

TEST(QMIFraming, TLVLookupStaysInsideTheMessage) {
  const unsigned char aA[] = {1, 2, 3};
  const unsigned char aB[] = {9};
  std::vector<unsigned char> v = Request(qmi::SVC_NAS, 1, 0x24, {{0x01, 3, aA}, {0x12, 1, aB}, {0x01, 1, aB}});
  struct SCase {
    const char* szName;
    std::function<void(std::vector<unsigned char>&)> fnChange;
    unsigned char cType;
    int iLength;  // -1: absent
    int iFirst;
  } const aCases[] = {
      {"first of its type", [](std::vector<unsigned char>&) {}, 0x01, 3, 1},
      {"a later one", [](std::vector<unsigned char>&) {}, 0x12, 1, 9},
      {"absent", [](std::vector<unsigned char>&) {}, 0x05, -1, 0},
      {"area longer than the QMUX length", [](std::vector<unsigned char>& m) { m[11] = 200; }, 0x01, -1, 0},
      {"value past the area", [](std::vector<unsigned char>& m) { m[14] = 50; }, 0x12, -1, 0},
      {"QMUX length without the SDU header", [](std::vector<unsigned char>& m) { m[1] = 8; }, 0x01, -1, 0},
      {"empty area", [](std::vector<unsigned char>& m) { m[11] = 0; }, 0x01, -1, 0},
  };
  for (const SCase& c : aCases) {
    std::vector<unsigned char> m = v;
    c.fnChange(m);
    unsigned short wLength = 77;
    const unsigned char* p = qmi::GetMsgTlv(m.data(), c.cType, wLength);
    if (c.iLength < 0) {
      EXPECT_EQ(nullptr, p) << c.szName;
    } else {
      ASSERT_NE(nullptr, p) << c.szName;
      EXPECT_EQ(c.iLength, wLength) << c.szName;
      EXPECT_EQ(c.iFirst, p[0]) << c.szName;
    }
  }
  // The control service's area starts a byte earlier.
  std::vector<unsigned char> vCtl = Request(qmi::SVC_CTL, 1, 0x20, {{0x01, 1, aB}});
  unsigned short wLength = 0;
  const unsigned char* p = qmi::GetMsgTlv(vCtl.data(), 0x01, wLength);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(9, p[0]);
  EXPECT_EQ(1, wLength);
}

TEST(QMIFraming, TextsOfTheReplies) {
  EXPECT_EQ("10.0.0.10", qmi::IP4LEToString(qmi::Get32((const unsigned char[]){0x0A, 0, 0, 0x0A})));
  EXPECT_EQ("10.3.2.1", qmi::IP4LEToString(qmi::Get32((const unsigned char[]){1, 2, 3, 0x0A})));
  const unsigned char aIMSI[] = {8, 0x29, 0x80, 0x01, 0x21, 0x43, 0x65, 0x87, 0x09};
  EXPECT_EQ("208101234567890", qmi::TranslateCardIMSI(aIMSI, 9));
  EXPECT_EQ("", qmi::TranslateCardIMSI(aIMSI, 8));  // the count must be below the content length
  const unsigned char aZero[] = {0, 0x29};
  EXPECT_EQ("", qmi::TranslateCardIMSI(aZero, 2));
  const std::pair<int, int> aRSSI[] = {{113, 0}, {44, 255}, {78, 129}, {114, -1}, {43, -1}};
  for (const auto& c : aRSSI) EXPECT_EQ(c.second, qmi::SignalStrengthFromRSSI(c.first)) << c.first;
  // A one-character provider name, a three-character short name and a
  // two-character long name in UTF-16: the short name wins.
  const unsigned char aNames[] = {0, 1, 'T', 0, 0, 0, 3, 'T', 'e', 'l', 1, 0, 0, 4, 'T', 0, 'e', 0};
  EXPECT_EQ(L"Tel", qmi::DecodeNameFromPLMNNameData(aNames, sizeof aNames));
  EXPECT_EQ(L"", qmi::DecodeNameFromPLMNNameData(aNames, sizeof aNames - 1));
  const unsigned char aTie[] = {0, 2, 'A', 'B', 0, 0, 0, 2, 'C', 'D', 5, 0, 0, 2, 'E', 'F'};
  EXPECT_EQ(L"AB", qmi::DecodeNameFromPLMNNameData(aTie, sizeof aTie));
}

// ---- Requests through the driver ----------------------------------------------------------------

class QMIDriverTest : public testing::Test {
 protected:
  QMIDriverTest() {
    m_pManager = new AutoDeleteThreadObjectImpl<vrxtest::CRigQMIManager>(&m_Clock);
    m_pManager->AddRef();
    m_pManager->SetXMLLogger(&m_Logger);
    m_pManager->SetModemInterface(m_Rig.m_pDriver);
    m_Rig.m_pDriver->SetConnectionManagement(m_pManager);
  }
  ~QMIDriverTest() override {
    m_pManager->SetModemInterface(nullptr);
    m_Rig.m_pDriver->ReleaseAllResources();
    m_pManager->SetXMLLogger(nullptr);
    m_pManager->Release();
  }
  bool Warned(const std::string& s) { return m_Logger.Count(s) > 0; }

  vrxtest::CHandClock m_Clock;
  vrxtest::CRecordingXMLLogger m_Logger{IBaseLogger::Status};
  vrxtest::CQMIRig m_Rig;
  vrxtest::CRigQMIManager* m_pManager = nullptr;
};

TEST_F(QMIDriverTest, FilesPerServiceTransactionsAndResults) {
  ASSERT_TRUE(m_Rig.Start());
  CQMIConnectionManagement& m = *m_pManager;
  EXPECT_TRUE(m.SendMsg(qmi::SVC_WDS, 0x0022, 0, nullptr, 2000));
  EXPECT_TRUE(m.SendMsg(qmi::SVC_WDS, 0x0022, 0, nullptr, 2000));
  EXPECT_TRUE(m.SendMsg(qmi::SVC_DMS, 0x0021, 0, nullptr, 2000));
  unsigned short wLength = 0;
  const unsigned char* p = m.GetReplyTlv(0x01, wLength);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("Sierra Wireless, Incorporated", std::string(reinterpret_cast<const char*>(p), wLength));
  // Result 1 with error 0x0E.
  EXPECT_FALSE(m.SendMsg(qmi::SVC_DMS, 0x0FAB, 0, nullptr, 2000));
  EXPECT_TRUE(Warned("Service 2 Message 0x0FAB Error Status 1 Code 14")) << m_Logger.Dump();
  // No result TLV: accepted.
  EXPECT_TRUE(m.SendMsg(qmi::SVC_DMS, 0x0FFE, 0, nullptr, 2000));
  EXPECT_TRUE(Warned("No result found for service 2 message 0x0FFE"));
  // An indication with the awaited service and id is the reply.
  EXPECT_TRUE(m.SendMsg(qmi::SVC_DMS, 0x0FFC, 0, nullptr, 2000));
  ASSERT_NE(nullptr, m.GetReplyTlv(0x01, wLength));
  // Service 30 sends nothing.
  EXPECT_FALSE(m.SendMsg(30, 0x0001, 0, nullptr, 0));
  EXPECT_TRUE(Warned("Service contexts array too small (30) for service 30"));

  const std::vector<vrxtest::SQMIFrame> vFrames = vrxtest::ReadQMIFrames(m_Rig.Transcript());
  std::vector<std::string> vUnit;
  for (const auto& f : vFrames)
    if (f.chFrom == 'U')
      vUnit.push_back(std::to_string(f.Service()) + "/" + std::to_string(f.ClientID()) + "/" +
                      std::to_string(f.Transaction()));
  // One client per service file, reused; transaction ids per service from 1.
  EXPECT_EQ((std::vector<std::string>{"1/1/1", "1/1/2", "2/1/1", "2/1/2", "2/1/3", "2/1/4"}), vUnit);
  // The empty request's SDU is its last 7 bytes: QMUX length 12.
  ASSERT_FALSE(vFrames.empty());
  EXPECT_EQ(13u, vFrames[0].vBytes.size());
  EXPECT_EQ(12, vFrames[0].vBytes[1]);
}

TEST_F(QMIDriverTest, ALateReplyIsNotTakenForTheNextOne) {
  ASSERT_TRUE(m_Rig.Start());
  CQMIConnectionManagement& m = *m_pManager;
  // The model answers 0x0FFD after 300 ms: the wait of 50 ms ends first.
  EXPECT_FALSE(m.SendMsg(qmi::SVC_DMS, 0x0FFD, 0, nullptr, 50));
  EXPECT_EQ(0, m.GetReplyLength());
  const int iBefore = m_pManager->m_iHandled.load();
  EXPECT_TRUE(m.SendMsg(qmi::SVC_DMS, 0x0022, 0, nullptr, 2000));
  unsigned short wLength = 0;
  const unsigned char* p = m.GetReplyTlv(0x01, wLength);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("MC7354", std::string(reinterpret_cast<const char*>(p), wLength));
  // Wait until the late reply has come, then the slot still holds the model.
  while (m_pManager->m_iHandled.load() < iBefore + 2) std::this_thread::yield();
  EXPECT_EQ(qmi::MessageID(m.GetReply()), 0x0022);
}

TEST_F(QMIDriverTest, ReadsAreRebuiltShortOnesDroppedAndAnErrorClosesOneService) {
  ASSERT_TRUE(m_Rig.Start());
  CQMIConnectionManagement& m = *m_pManager;
  ASSERT_TRUE(m.SendMsg(qmi::SVC_NAS, 0x0002, 0, nullptr, 2000));
  ASSERT_TRUE(m.SendMsg(qmi::SVC_DMS, 0x0001, 0, nullptr, 2000));
  const int iBase = m_pManager->m_iHandled.load();
  // 4090 bytes of SDU: an indication (message 1, area 4083) whose one TLV
  // fills it.
  ASSERT_TRUE(m_Rig.m_Sim.Command("raw 3 04" "0000" "0100" "F30F" "01" "F00F" + std::string(0x0FF0 * 2, 'A')));
  ASSERT_TRUE(m_Rig.m_Sim.Command("raw 3 040000"));  // shorter than the SDU header
  ASSERT_TRUE(m_Rig.m_Sim.Command("raw 3 -"));       // an empty datagram: a read of 0
  ASSERT_TRUE(m_Rig.m_Sim.Command("raw 3 04000001000000"));
  while (m_pManager->m_iHandled.load() < iBase + 2) std::this_thread::yield();
  const auto vHandled = m_pManager->TakeHandled();
  ASSERT_EQ(static_cast<size_t>(iBase + 2), vHandled.size());
  const std::vector<unsigned char>& vBigMessage = vHandled[static_cast<size_t>(iBase)];
  ASSERT_EQ(4096u, vBigMessage.size());
  EXPECT_EQ(4095, qmi::Get16(vBigMessage.data() + 1));
  EXPECT_EQ(1, vBigMessage[0]);
  EXPECT_EQ(3, vBigMessage[4]);
  unsigned short wLength = 0;
  EXPECT_NE(nullptr, qmi::GetMsgTlv(vBigMessage.data(), 0x01, wLength));
  EXPECT_EQ(0x0FF0, wLength);
  EXPECT_EQ(13u, vHandled[static_cast<size_t>(iBase) + 1].size());

  // The model drops NAS's file: the listener's error closes it, and it is
  // not opened again; DMS goes on.
  ASSERT_TRUE(m_Rig.m_Sim.Command("close 3"));
  const unsigned char aOn[] = {1};
  const STLV tlv = {0x19, 1, aOn};
  std::vector<unsigned char> vNAS = Request(qmi::SVC_NAS, 9, 0x0003, {tlv});
  while (m_Rig.m_pDriver->SendMsg(vNAS.data())) std::this_thread::yield();
  EXPECT_FALSE(m.SendMsg(qmi::SVC_NAS, 0x0002, 0, nullptr, 100));
  EXPECT_TRUE(m.SendMsg(qmi::SVC_DMS, 0x0001, 0, nullptr, 2000));
  for (const auto& f : vrxtest::ReadQMIFrames(m_Rig.Transcript()))
    if (f.chFrom == 'U') {
      EXPECT_EQ(1, f.ClientID()) << "service " << f.Service();
    }
}

}  // namespace

// The SDP server: the five records and the answers to the three searches as
// a table of request and answer bytes, the records of a partial start-up,
// and the server on the controller model's L2CAP socket (PSM 1).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "control/bluetooth/BluetoothStack.h"
#include "control/bluetooth/SDPServer.h"
#include "support/control/bt_controller_rig.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "control/bluetooth/l2cap_rig.h"
#include "control/bluetooth/rfcomm_rig.h"

namespace {

const unsigned char kVRX[16] = {0x43, 0x12, 0x56, 0xA5, 0x98, 0xF4, 0xE3, 0xBB, 0xC1, 0xD2, 0x78, 0x66, 0x5A, 0x39, 0x28, 0x0D};
const unsigned char kControl[16] = {0x43, 0x12, 0x56, 0xA5, 0x98, 0xF4, 0xE3, 0xBB, 0xC1, 0xD2, 0x78, 0x66, 0x5A, 0x39, 0x28, 0x0E};

using vrxtest::ConnectL2CAP;

std::vector<unsigned char> Bytes(const std::string& sHex) { return vrxtest::HexBytes(sHex); }
std::string Hex(const std::vector<unsigned char>& v) { return vrxtest::UpperHex(v); }

// The records of a full start-up, in its order.
BT::CBTServicesVector FullRecords(bool bGATT = true) {
  BT::CBTServicesVector records;
  records.AddSDPService();
  (void)records.AddDeviceInformationService(BT::SBTDeviceInformation{0x0002, 0x8392, 0x8789, 0x6501});
  if (bGATT) (void)records.AddGATTService();
  (void)records.AddRFCommService("VRX TCP", kVRX, 1);
  (void)records.AddRFCommService("Device Control", kControl, 2);
  return records;
}

std::string Answer(const BT::CBTServicesVector& records, const std::string& sRequest) {
  const std::vector<unsigned char> v = Bytes(sRequest);
  std::vector<unsigned char> answer;
  if (!records.Answer(v.data(), v.size(), answer)) return "none";
  return Hex(answer);
}

// A PDU: its ID, transaction 0x0001, the parameter length and the
// parameters (hex, blanks ignored).
std::string Pdu(const char* szID, const std::string& sParams) {
  char sz[16];
  std::snprintf(sz, sizeof(sz), "%s0001%04X", szID, static_cast<unsigned>(Bytes(sParams).size()));
  return Hex(Bytes(sz + sParams));
}

// A Service Search for the pattern with the maximum count.
std::string Search(const std::string& sPattern, int iMaximum) {
  char sz[16];
  std::snprintf(sz, sizeof(sz), "%04X00", iMaximum);
  return Pdu("02", "35" + Hex({static_cast<unsigned char>(Bytes(sPattern).size())}) + sPattern + sz);
}

// An attribute list answer (0x05 or 0x07) around the list bytes.
std::string AttributesReply(const char* szID, const std::string& sLists) {
  char sz[16];
  const unsigned n = static_cast<unsigned>(Bytes(sLists).size());
  std::snprintf(sz, sizeof(sz), "%04X36%04X", n + 3, n);
  return Pdu(szID, sz + sLists + "00");
}

struct SCase {
  const char* szWhat;
  std::string sRequest;
  std::string sAnswer;
};

// The VRX TCP record's attributes in order: handle, class, state,
// protocols (L2CAP, RFCOMM 1), browse group, name.
const std::string kVRXAttributes = Hex(Bytes(
    "0900000A00010003 090001 3511 1C431256A598F4E3BBC1D278665A39280D 0900020A00000000"
    "090004 350F 3506 190100 090003 3505 190003 0801 090005 3503191002 090100 2507 5652582054435 0"));

TEST(SDPServer, AnswersTheSearchesFromTheFiveRecords) {
  const BT::CBTServicesVector records = FullRecords();
  const std::string sError = Pdu("01", "");
  const std::vector<SCase> vCases = {
      {"RFCOMM finds the two RFCOMM services, not the DID record", Search("190003", 10),
       Pdu("03", "0002 0002 00010003 00010004 00")},
      {"L2CAP also finds the SDP record", Search("190100", 10), Pdu("03", "0003 0003 00000000 00010003 00010004 00")},
      {"the browse root finds every record", Search("191002", 10),
       Pdu("03", "0005 0005 00000000 00010001 00010002 00010003 00010004 00")},
      {"0x1801 as 128 bits finds the GATT record", Search("1C00001801 00001000800000805F9B34FB", 10),
       Pdu("03", "0001 0001 00010002 00")},
      {"two UUIDs: only records that match both", Search("190003 1C431256A598F4E3BBC1D278665A39280E", 10),
       Pdu("03", "0001 0001 00010004 00")},
      {"a maximum of 1: the first match, totals equal", Search("191002", 1), Pdu("03", "0001 0001 00000000 00")},
      {"the DID record by its class", Search("191200", 10), Pdu("03", "0001 0001 00010001 00")},
      {"0x0000-0xFFFF on VRX TCP", Pdu("04", "00010003 0400 35050A0000FFFF 00"), AttributesReply("05", kVRXAttributes)},
      // 70 bytes hold everything before the name (66); the name's 12 do
      // not fit.
      {"a maximum byte count that cuts at the name", Pdu("04", "00010003 0046 35050A0000FFFF 00"),
       AttributesReply("05", kVRXAttributes.substr(0, 66 * 2))},
      {"a continuation state", Pdu("02", "3503191002 000A 01"), Pdu("01", "0005")},
      {"an attribute list element of type 0x0B", Pdu("04", "00010003 0400 35030B0000 00"), Pdu("01", "0003")},
      {"an unknown record handle", Pdu("04", "00020000 0400 3503090000 00"), Pdu("01", "0002")},
      {"a PDU shorter than its header announces", "0200010020 3503191002 000A 00", Pdu("01", "0004")},
      {"a sequence longer than the parameters", Pdu("02", "3509191002 000A 00"), Pdu("01", "0004")},
      {"an unknown sequence type", Pdu("02", "3703191002 000A 00"), Pdu("01", "0003")},
      {"a maximum attribute byte count of 0", Pdu("04", "00010003 0000 3503090000 00"), Pdu("01", "0006")},
      {"no byte for the continuation state", Pdu("04", "00010003 0400 3503090000"), Pdu("01", "0004")},
      {"a header alone", "0200010000", Pdu("01", "0003")},
      {"an unknown PDU is not answered", "0800010000", "none"},
      {"the DID record has no protocol list; its identity is there", Pdu("04", "00010001 0400 35050A00040205 00"),
       AttributesReply("05", "0900053503191002 090009 35083506191200090103 090100 2503444944 090200090103 090201098392"
                             "090202098789 090203096501 0902042801 090205090002")},
  };
  for (const SCase& c : vCases)
    EXPECT_EQ(c.sAnswer == "none" ? c.sAnswer : Hex(Bytes(c.sAnswer)), Answer(records, c.sRequest)) << c.szWhat;
}

TEST(SDPServer, SearchAttributeListsEveryMatchingRecordWithinTheRoom) {
  const BT::CBTServicesVector records = FullRecords();
  // RFCOMM records, attribute 0x0004 only: two lists of one attribute.
  const std::string sList1 = "360014 090004350F350619010009000335051900030801";
  const std::string sList2 = "360014 090004350F350619010009000335051900030802";
  EXPECT_EQ(AttributesReply("07", sList1 + sList2), Answer(records, Pdu("06", "3503190003 0400 3503090004 00")));
  // A room that holds only the first record's list.
  EXPECT_EQ(AttributesReply("07", sList1), Answer(records, Pdu("06", "3503190003 0020 3503090004 00")));
  // A pattern fault before the list.
  EXPECT_EQ(Pdu("01", "0003"), Answer(records, Pdu("06", "3503180003 0400 3503090004 00")));
}

TEST(SDPServer, ARecordMissingWhenItsServerDidNotStartMovesTheHandlesDown) {
  const BT::CBTServicesVector records = FullRecords(false);
  EXPECT_EQ(Pdu("03", "0004 0004 00000000 00010001 00010002 00010003 00"), Answer(records, Search("191002", 10)));
  ASSERT_NE(nullptr, records.GetServiceByHandle(0x10002));
  EXPECT_EQ("VRX TCP", records.GetServiceByHandle(0x10002)->sName);
  EXPECT_EQ(nullptr, records.GetServiceByHandle(0x10004));
  // No GATT record: a search for 0x1801 finds nothing.
  EXPECT_EQ(Pdu("03", "0000 0000 00"), Answer(records, Search("191801", 10)));
}

// ---- The server on the model's sockets --------------------------------------------------------

std::string Exchange(int fd, const std::string& sRequest) {
  const std::vector<unsigned char> v = Bytes(sRequest);
  if (send(fd, v.data(), v.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(v.size())) return "send failed";
  std::vector<unsigned char> answer(1024);
  const ssize_t n = recv(fd, answer.data(), answer.size(), 0);
  if (n <= 0) return "closed";
  answer.resize(static_cast<size_t>(n));
  return Hex(answer);
}

TEST(SDPServer, AnswersClientsOnPSMOneAndKeepsEachConnectionForMoreRequests) {
  // The model's folder alone: SDP needs no controller.
  vrxtest::MakeParentFolders(btsock::ModelFolder() + "/x");
  BT::CStack stack;
  vrxtest::CRFCommServedListener listener;
  BT::ISDPServer* pServer = stack.CreateSDPServer(listener.Get());
  ASSERT_NE(nullptr, pServer);
  EXPECT_TRUE(pServer->AddSDPService());
  const unsigned char abInfo[8] = {0x02, 0x00, 0x92, 0x83, 0x89, 0x87, 0x01, 0x65};
  EXPECT_TRUE(pServer->AddDeviceInformationService(abInfo, sizeof(abInfo)));
  EXPECT_TRUE(pServer->AddRFCommService("VRX TCP", kVRX, 1));
  const unsigned char abPeer[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  const int fd = ConnectL2CAP("l2cap-psm-1", abPeer);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Pdu("03", "0001 0001 00010002 00"), Exchange(fd, Search("190003", 10)));
  // The identity read back as stored, on the same channel.
  EXPECT_EQ(AttributesReply("05", "0902010983 92"), Exchange(fd, Pdu("04", "00010001 0400 3503090201 00")));
  EXPECT_EQ(Pdu("01", "0005"), Exchange(fd, Pdu("02", "3503191002 000A 01")));
  close(fd);
  pServer->Disconnect();
  EXPECT_LT(ConnectL2CAP("l2cap-psm-1", abPeer), 0);
  pServer->Release();
  (void)vrxtest::RemoveTree(btsock::ModelFolder());
}

}  // namespace

// The adapter and its HCI commands against the controller model on the
// Bluetooth socket seam: finding the adapter, the commands' bytes, the
// command-complete wait's edge cases, the data blocks' layouts and the
// pairing events' answers.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "control/bluetooth/BTDeviceData.h"
#include "control/bluetooth/BTEventsHandler.h"
#include "control/bluetooth/BTHostControl.h"
#include "control/bluetooth/BTLocalDevice.h"
#include "control/bluetooth/BluetoothStack.h"
#include "core/Sticky.h"
#include "support/control/bt_controller_rig.h"
#include "support/core/scoped_test_logger.h"

namespace {

using vrxtest::CBTControllerRig;

// Adapter code runs against a controller model started from a JSON configuration, and the tests
// read back what the model received, its state and the captured log. The model has to be started
// before a control interface, device or events handler is opened, since the sockets fail without
// it. A received command reads as opcode, blank and parameters in wire order. The tests of the
// data blocks and of the filter need no model and check bytes directly, while the pairing test
// injects raw packets and has the handler read them one by one.
bool BTHasLine(const std::vector<std::string>& vLines, const std::string& sText) {
  return std::any_of(vLines.begin(), vLines.end(), [&](const std::string& s) { return s.find(sText) != std::string::npos; });
}

// Lower-case hex, as the model writes command parameters. The buffer holds two digits and the
// terminator.
std::string BTHex(const unsigned char* p, int n) {
  std::string s;
  char sz[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(sz, sizeof(sz), "%02x", p[i]);
    s += sz;
  }
  return s;
}

class BTModelTest : public ::testing::Test {
 protected:
  // Returns readiness so the test can stop with ASSERT_TRUE. An empty JSON object leaves the
  // model's defaults.
  bool StartModel(const std::string& sConfig = "{}") {
    m_pRig.reset(new CBTControllerRig(btsock::ModelFolder(), sConfig));
    return m_pRig->IsReady();
  }
  // A failed open is recorded but doesn't stop the test, and the device is returned either way. It
  // uses the sockets of m_Stack, so it must not outlive the fixture.
  CStickyPtr<BT::CLocalDevice> OpenDevice(int iDevice = 0) {
    CStickyPtr<BT::CLocalDevice> pDevice(new AutoDeleteThreadObjectImpl<BT::CLocalDevice>(m_Stack.Sockets()));
    EXPECT_TRUE(pDevice->Open(iDevice));
    return pDevice;
  }
  // The model ends here, after the test body's devices are gone and before the stack and the log
  // are destroyed.
  void TearDown() override { m_pRig.reset(); }

  // Declared first and so destroyed last: it still takes lines while the stack goes down.
  vrxtest::CScopedTestLogger m_Log;
  std::unique_ptr<CBTControllerRig> m_pRig;
  BT::CStack m_Stack;
};

// ---- Finding the adapter -----------------------------------------------------------------------

struct SBTFindCase {
  const char* szName;
  const char* szConfig;
  // The adapter's ID rather than its position in the list, or -1 when there is none.
  int iExpected;
  const char* szLine;
};

class BTFindDevice : public BTModelTest, public ::testing::WithParamInterface<SBTFindCase> {};

TEST_P(BTFindDevice, UsesTheFirstReadableAdapterAndLogsItsFlags) {
  ASSERT_TRUE(StartModel(GetParam().szConfig));
  BT::CHostControlInterface control(m_Stack.Sockets());
  ASSERT_TRUE(control.Open());
  EXPECT_EQ(GetParam().iExpected, control.FindDevice());
  EXPECT_TRUE(BTHasLine(m_Log.Lines(), GetParam().szLine)) << GetParam().szLine;
}

// A single adapter with ID 3 yields 3, so the ID is what comes back. With two adapters the
// unreadable one is passed over and 1 returned, though the log still counts both. The names become
// test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BTFindDevice,
    ::testing::Values(
        SBTFindCase{"Down", R"({"adapters": [{"id": 0, "address": "00:1A:7D:DA:71:13"}]})", 0,
                  "Found Bluetooth device index 0 ID 0 address 00:1A:7D:DA:71:13 Flags [DOWN]"},
        SBTFindCase{"Up", R"({"adapters": [{"id": 3, "up": true}]})", 3, "Flags [UP RUNNING]"},
        SBTFindCase{"TwoFirstUnreadable", R"({"adapters": [{"id": 0, "info_fails": true}, {"id": 1}]})", 1,
                  "Found 2 Bluetooth devices."},
        SBTFindCase{"None", R"({"adapters": []})", -1, "No Bluetooth devices found."}),
    [](const ::testing::TestParamInfo<SBTFindCase>& info) { return std::string(info.param.szName); });

TEST_F(BTModelTest, WithoutTheModelTheControlSocketDoesNotOpen) {
  BT::CHostControlInterface control(m_Stack.Sockets());
  EXPECT_FALSE(control.Open());
  // 97 is Linux's EAFNOSUPPORT: no model was started, so the Bluetooth address family is missing.
  EXPECT_TRUE(BTHasLine(m_Log.Lines(), "Could not open bluetooth host control interface socket (-1): 97"));
  EXPECT_EQ(-1, control.FindDevice());
}

TEST_F(BTModelTest, AdapterControlChangesTheModelsState) {
  ASSERT_TRUE(StartModel());
  BT::CHostControlInterface control(m_Stack.Sockets());
  ASSERT_TRUE(control.Open());
  EXPECT_TRUE(control.Start(0));
  EXPECT_FALSE(control.Start(0));  // already up: the kernel's EALREADY
  EXPECT_TRUE(BTHasLine(m_Log.Lines(), "Could not start device 0 (-1): (114)"));
  EXPECT_TRUE(control.Accept(0));
  EXPECT_TRUE(control.EnableScan(0, true, true));
  EXPECT_FALSE(control.EnableScan(7, true, false));
  // 19 is ENODEV, as the model has no adapter 7. The first flag counts 1 and the second 2, so this
  // call asks for 1 and the one before for 3.
  EXPECT_TRUE(BTHasLine(m_Log.Lines(), "Could not enable scan device 7 to 1 (-1): (19)"));
  const std::string sState = m_pRig->State();
  // Accept shows up as the link mode and EnableScan as the scan value, both read from the model's
  // state rather than from return values.
  EXPECT_NE(std::string::npos, sState.find("\"link_mode\": 32768")) << sState;
  EXPECT_NE(std::string::npos, sState.find("\"scan\": 3")) << sState;
  (void)control.FindDevice();
  // FindDevice reads the flags again, so its new line shows the scans switched on above.
  EXPECT_TRUE(BTHasLine(m_Log.Lines(), "Flags [UP RUNNING PSCAN ISCAN]"));
  EXPECT_TRUE(control.Stop(0));
  EXPECT_NE(std::string::npos, m_pRig->State().find("\"up\": false"));
}

// ---- Commands ----------------------------------------------------------------------------------

TEST_F(BTModelTest, SettersSendTheirParametersAndLogTheirResults) {
  ASSERT_TRUE(StartModel());
  CStickyPtr<BT::CLocalDevice> pDevice = OpenDevice();
  EXPECT_TRUE(pDevice->SetLocalName("VRX-Unit"));
  EXPECT_TRUE(pDevice->SetClass(0x080520));
  EXPECT_TRUE(pDevice->SetDefaultLinkPolicy(0x000F));
  EXPECT_TRUE(pDevice->SetLEHostSupported(false, false));
  EXPECT_TRUE(pDevice->EnableSimplePairing(true));
  EXPECT_TRUE(pDevice->SetInquiryMode(2));
  EXPECT_TRUE(pDevice->DeleteStoredKeys());
  EXPECT_EQ(4, pDevice->GetTransmitPowerLevel());
  EXPECT_EQ(9, pDevice->GetLETransmitPowerLevel());
  const std::vector<std::string> v = m_pRig->Commands();
  // Nine calls, nine commands: none of them sends anything extra, so the indexes below follow the
  // order of the calls.
  ASSERT_EQ(9u, v.size());
  // The name field is a fixed 248 bytes: 8 for the name and 240 zero bytes.
  EXPECT_EQ("0C13 " + BTHex(reinterpret_cast<const unsigned char*>("VRX-Unit"), 8) + std::string(240 * 2, '0'), v[0]);
  // Three bytes, least significant first: 0x080520 becomes 20 05 08. The link policy below is a
  // two-byte number in the same order.
  EXPECT_EQ("0C24 200508", v[1]);
  EXPECT_EQ("080F 0f00", v[2]);
  EXPECT_EQ("0C6D 0000", v[3]);
  EXPECT_EQ("0C56 01", v[4]);
  EXPECT_EQ("0C45 02", v[5]);
  // Six zero address bytes, then the flag 01 that asks for all stored keys.
  EXPECT_EQ("0C12 00000000000001", v[6]);
  // A command without parameters keeps the blank after its opcode.
  EXPECT_EQ("0C58 ", v[7]);
  EXPECT_EQ("2007 ", v[8]);
  const std::vector<std::string> vLines = m_Log.Lines();
  for (const char* sz : {"Set local name to VRX-Unit result = 0", "Set class to 0x080520 result = 0",
                         "Set default link policy to 0x0F result = 0", "Enable simple pairing mode result = 0",
                         "BT Delete stored keys result = 0 ; Number of keys deleted = 2", "Transmit power level 4 status 0",
                         "LE Transmit power level 9 status 0"})
    EXPECT_TRUE(BTHasLine(vLines, sz)) << sz;
}

TEST_F(BTModelTest, AutomaticEventMaskFollowsTheFeatures) {
  // f[4] 0x40, f[5] 0x02|0x04, f[6] 0x01|0x08|0x40, f[7] 0x01.
  ASSERT_TRUE(StartModel(R"({"features": "0000000040064901", "hci_version": 6})"));
  CStickyPtr<BT::CLocalDevice> pDevice = OpenDevice();
  EXPECT_TRUE(pDevice->SetAutoEventMask());
  const std::vector<std::string> v = m_pRig->Commands();
  // Two commands only: the version is asked for first, and the features are obtained without a
  // command of their own.
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ("1001 ", v[0]);
  // The first five bytes equal the base mask of old controllers; the features decide the last
  // three, 1f 00 00 there and ff bf 3d here.
  EXPECT_EQ("0C01 ffffffffffffbf3d", v[1]);
  EXPECT_TRUE(BTHasLine(m_Log.Lines(), "HCI version 6 status 0"));
  EXPECT_TRUE(BTHasLine(m_Log.Lines(), "Set event mask to FF FF FF FF FF FF BF 3D result = 0"));
}

// Each feature bit is set, yet HCI version 1 gets the base mask: the version is judged before the
// features.
TEST_F(BTModelTest, OldControllersKeepTheBaseEventMask) {
  ASSERT_TRUE(StartModel(R"({"features": "FFFFFFFFFFFFFFFF", "hci_version": 1})"));
  CStickyPtr<BT::CLocalDevice> pDevice = OpenDevice();
  EXPECT_TRUE(pDevice->SetAutoEventMask());
  EXPECT_EQ("0C01 ffffffffff1f0000", m_pRig->Commands().back());
}

struct SBTWaitCase {
  const char* szName;
  const char* szConfig;
  // 0 for success, a positive number for the controller's own status, a negative errno for a
  // failure on this side.
  int iExpected;
  const char* szLine;
};

class BTCommandWait : public BTModelTest, public ::testing::WithParamInterface<SBTWaitCase> {};

TEST_P(BTCommandWait, ResultOfTheSetInquiryMode) {
  ASSERT_TRUE(StartModel(GetParam().szConfig));
  CStickyPtr<BT::CLocalDevice> pDevice = OpenDevice();
  EXPECT_EQ(GetParam().iExpected, pDevice->SetInquiryModeResult(2));
  // An empty szLine skips the log check.
  if (*GetParam().szLine) {
    EXPECT_TRUE(BTHasLine(m_Log.Lines(), GetParam().szLine)) << GetParam().szLine;
  }
  // Whatever happened, the socket's filter is as it was before the call.
  BT::CBTLocalDeviceFilter filter;
  ASSERT_EQ(0, pDevice->GetFilter(filter));
  // The wait puts its own filter on the socket. A zero type mask shows it was taken off again on
  // the failing paths too; left in place, it would go on deciding which packets later reads see.
  EXPECT_EQ(0u, filter.m_dwTypeMask);
}

// The second case sends a completion for another opcode first, and the wait has to pass over it.
// Status 0x12 is returned unchanged and logged in decimal as 18. Two bytes where one status byte
// is expected give -22, EINVAL; no reply at all gives -110, ETIMEDOUT.
INSTANTIATE_TEST_SUITE_P(
    Cases, BTCommandWait,
    ::testing::Values(SBTWaitCase{"Plain", "{}", 0, "Set inquiry mode to 2 result = 0"},
                      SBTWaitCase{"AnotherOpcodeFirst", R"({"foreign_first": ["0C45"]})", 0, "Set inquiry mode to 2 result = 0"},
                      SBTWaitCase{"Status", R"({"replies": {"0C45": "12"}})", 0x12, "Set inquiry mode to 2 result = 18"},
                      SBTWaitCase{"WrongLength", R"({"replies": {"0C45": "0000"}})", -22, "Request with opcode 0x0C45 return size = 2"},
                      SBTWaitCase{"Timeout", R"({"silent": ["0C45"]})", -110, "Timeout waiting for local device response."}),
    [](const ::testing::TestParamInfo<SBTWaitCase>& info) { return std::string(info.param.szName); });

TEST_F(BTModelTest, ReadersRefuseAnUnexpectedReturnLength) {
  // Each reply has the wrong length for its command, for example one byte where status and power
  // level are expected.
  ASSERT_TRUE(StartModel(R"({"replies": {"0C58": "00", "1003": "0001", "0C12": "00"}})"));
  CStickyPtr<BT::CLocalDevice> pDevice = OpenDevice();
  int iLevel = 77;
  EXPECT_EQ(-22, pDevice->ReadTransmitPowerLevel(iLevel));
  // The output is left alone on failure; 77 is a mark that would show an overwrite.
  EXPECT_EQ(77, iLevel);
  // The wrapper has no error result: it turns the failure into level 0.
  EXPECT_EQ(0, pDevice->GetTransmitPowerLevel());
  unsigned char abFeatures[8];
  EXPECT_EQ(-22, pDevice->ReadLocalSupportedFeatures(abFeatures));
  // A first byte of 00 isn't enough: without the key count the call counts as failed.
  EXPECT_FALSE(pDevice->DeleteStoredKeys());
  EXPECT_TRUE(BTHasLine(m_Log.Lines(), "Invalid return size to transmit power level: 1"));
  EXPECT_TRUE(BTHasLine(m_Log.Lines(), "Local supported features return size = 2"));
}

// ---- Data blocks -------------------------------------------------------------------------------

struct SBTAdvertisingCase {
  // Length of the name, then the expected first byte of each block, which is the number of bytes
  // used after it.
  int iName;
  int iAdvertising;
  int iScan;
};

class BTAdvertisingData : public ::testing::TestWithParam<SBTAdvertisingCase> {};

TEST_P(BTAdvertisingData, NameGoesWhereItFits) {
  const std::string sName(static_cast<size_t>(GetParam().iName), 'N');
  // One length byte and the 31 data bytes that low energy advertising allows.
  unsigned char abAdv[32];
  unsigned char abScan[32];
  BT::BuildLEAdvertisingData(sName.c_str(), -3, abAdv, abScan);
  EXPECT_EQ(GetParam().iAdvertising, abAdv[0]);
  EXPECT_EQ(GetParam().iScan, abScan[0]);
  // Three structures of length, type and data: service 0x1101 (4 bytes), flags (3) and power (3),
  // ten in all. 0xFD is -3 in two's complement. The first byte is left out of the comparison
  // because it grows when the name is added.
  const unsigned char abHead[11] = {10, 3, 0x02, 0x01, 0x11, 2, 0x01, 0x02, 2, 0x0A, 0xFD};
  EXPECT_EQ(0, std::memcmp(abHead + 1, abAdv + 1, 10));
  // A name costs its length plus 2. After the ten fixed bytes, 19 characters make 31 and just fit,
  // and the scan block is then a copy of the advertising block.
  if (GetParam().iName >= 1 && GetParam().iName <= 19) {
    EXPECT_EQ(GetParam().iName + 1, abAdv[11]);
    EXPECT_EQ(0x09, abAdv[12]);
    EXPECT_EQ(0, std::memcmp(abAdv, abScan, 32));
  } else if (GetParam().iScan) {
    EXPECT_EQ(GetParam().iName + 1, abScan[1]);
    EXPECT_EQ(0x09, abScan[2]);
    EXPECT_EQ('N', abScan[3]);
  }
  // Unused bytes must be zero, so nothing left over in the caller's buffer is sent.
  for (int i = 1 + abAdv[0]; i < 32; ++i) EXPECT_EQ(0, abAdv[i]) << i;
}

// The edges: 20 characters would need 32 bytes and move to the scan block as 22; 29 fill that
// block with 31; 30 fit in neither and are dropped.
INSTANTIATE_TEST_SUITE_P(Names, BTAdvertisingData,
                         ::testing::Values(SBTAdvertisingCase{19, 31, 31}, SBTAdvertisingCase{20, 10, 22}, SBTAdvertisingCase{0, 10, 0},
                                           SBTAdvertisingCase{29, 10, 31}, SBTAdvertisingCase{30, 10, 0}));

struct SBTInquiryCase {
  int iName;
  // Structures expected in the response, in this order: name (type 09), power (0A), short list
  // (03) and long list (07).
  bool bName, bPower, bShortList, bLongList;
};

class BTExtInquiryResponse : public ::testing::TestWithParam<SBTInquiryCase> {};

// Walks the response's structures: the types in order.
std::string BTInquiryTypes(const unsigned char* p) {
  std::string s;
  // Byte 0 stands before the structures, so the walk starts at 1. It ends at a zero length, where
  // the padding begins, or at the end of the 241 bytes.
  int i = 1;
  while (i < 241 && p[i] != 0) {
    char sz[4];
    std::snprintf(sz, sizeof(sz), "%02X ", p[i + 1]);
    s += sz;
    // The length doesn't count its own byte, hence the extra 1.
    i += 1 + p[i];
  }
  return s;
}

TEST_P(BTExtInquiryResponse, StructuresThatFitAfterTheName) {
  const SBTInquiryCase& c = GetParam();
  const std::string sName(static_cast<size_t>(c.iName), 'n');
  const unsigned char abID[16] = {0x43, 0x12, 0x56, 0xA5, 0x98, 0xF4, 0xE3, 0xBB, 0xC1, 0xD2, 0x78, 0x66, 0x5A, 0x39, 0x28, 0x0D};
  unsigned char ab[241];
  BT::BuildExtInquiryResponse(sName.c_str(), 4, abID, ab);
  EXPECT_EQ(0, ab[0]);
  std::string sExpected = std::string(c.bName ? "09 " : "") + (c.bPower ? "0A " : "") + (c.bShortList ? "03 " : "") +
                          (c.bLongList ? "07 " : "");
  EXPECT_EQ(sExpected, BTInquiryTypes(ab));
  if (c.bLongList) {
    // Skips the leading byte, the name with its two header bytes, the 3 bytes of power and the 4
    // of the short list. This holds because the long list only appears when both of those do.
    const unsigned char* pLong = ab + 1 + (c.bName ? c.iName + 2 : 0) + 3 + 4;
    // 17 is the type byte plus the 16 bytes of the ID, which follow in reverse.
    EXPECT_EQ(17, pLong[0]);
    EXPECT_EQ(0x0D, pLong[2]);   // least significant byte first
    EXPECT_EQ(0x43, pLong[17]);
  }
}

// 240 bytes are available: the name takes its length plus 2, then power 3, short list 4 and long
// list 18. At 213 the sum is 215 + 25 = 240, and at 214 the long list goes. At 232 the short list
// would reach 241, at 236 the power would. A name of 238 fills everything; one of 239 is left out
// whole, which makes room for the rest.
INSTANTIATE_TEST_SUITE_P(Names, BTExtInquiryResponse,
                         ::testing::Values(SBTInquiryCase{8, true, true, true, true}, SBTInquiryCase{213, true, true, true, true},
                                           SBTInquiryCase{214, true, true, true, false}, SBTInquiryCase{232, true, true, false, false},
                                           SBTInquiryCase{236, true, false, false, false}, SBTInquiryCase{237, true, false, false, false},
                                           SBTInquiryCase{238, true, false, false, false}, SBTInquiryCase{239, false, true, true, true}));

TEST(BTFilter, KernelRulesForEventsAndOpcodes) {
  BT::CBTLocalDeviceFilter filter;
  // Bit 4 stands for packet type 4, events. The ACL packet further down has type 2 and fails on
  // this alone.
  filter.m_dwTypeMask = 1u << 4;
  BT::CBTLocalDeviceFilter::SetBit(0x0E, filter.m_adwEventMask);
  BT::CBTLocalDeviceFilter::SetBit(0x3E, filter.m_adwEventMask);
  // The opcode narrows command completions only; event 0x3E carries none and passes on the event
  // mask.
  filter.m_wOpcode = 0x0C13;
  unsigned char ab[16];
  filter.ToBytes(ab);
  // Event 0x3E is 62, so it lands in the second 32-bit word at bit 62 - 32 = 30.
  EXPECT_EQ(0x40000000u, filter.m_adwEventMask[1]);
  // Type, event, length, packet count, the opcode with its low byte first, then the status. The
  // next array differs only in the opcode.
  const unsigned char abMatch[] = {4, 0x0E, 4, 1, 0x13, 0x0C, 0};
  const unsigned char abOther[] = {4, 0x0E, 4, 1, 0x14, 0x0C, 0};
  const unsigned char abStatus[] = {4, 0x0F, 4, 0, 1, 0x13, 0x0C};
  const unsigned char abMeta[] = {4, 0x3E, 1, 2};
  const unsigned char abAcl[] = {2, 1, 0, 0, 0};
  EXPECT_TRUE(btsock::PassesFilter(ab, abMatch, sizeof(abMatch)));
  EXPECT_FALSE(btsock::PassesFilter(ab, abOther, sizeof(abOther)));
  EXPECT_FALSE(btsock::PassesFilter(ab, abStatus, sizeof(abStatus)));  // event 0x0F not in this mask
  EXPECT_TRUE(btsock::PassesFilter(ab, abMeta, sizeof(abMeta)));
  EXPECT_FALSE(btsock::PassesFilter(ab, abAcl, sizeof(abAcl)));
  // Reading the bytes back must give the same opcode and mask, as GetFilter's callers depend on
  // this direction.
  BT::CBTLocalDeviceFilter back;
  back.FromBytes(ab);
  EXPECT_EQ(filter.m_wOpcode, back.m_wOpcode);
  EXPECT_EQ(filter.m_adwEventMask[0], back.m_adwEventMask[0]);
}

// ---- Events ------------------------------------------------------------------------------------

// Reads events with the handler until the model has seen iCommands commands.
void BTServeUntil(BT::CBTLocalDeviceEventsHandler& handler, const CBTControllerRig& rig, size_t nCommands, int iEvents) {
  // Reads exactly iEvents packets, so callers must also count the completions the model sends for
  // earlier replies. Too many and the poll runs out after ten seconds; too few and packets are
  // left for the next call.
  for (int i = 0; i < iEvents; ++i) {
    pollfd pfd{handler.GetSocket(), POLLIN, 0};
    ASSERT_EQ(1, poll(&pfd, 1, 10000));
    (void)handler.ReadInput();
  }
  // A reply reaches the model through its socket a little later, hence the wait. Surplus commands
  // pass here and are caught by the exact count at the end of the test.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return rig.Commands().size() >= nCommands; }));
}

TEST_F(BTModelTest, PairingIsAnsweredAndNoKeyIsLogged) {
  ASSERT_TRUE(StartModel());
  CStickyPtr<ISocketTrafficHandler> pHandler;
  pHandler.Reset(BT::CreateEventsHandler(m_Stack.Sockets(), 0));
  ASSERT_TRUE(pHandler);
  // The sticky pointer holds its own reference, so the one from the creating call is given back.
  pHandler->Release();
  auto& handler = static_cast<BT::CBTLocalDeviceEventsHandler&>(*pHandler.Get());
  // Addresses travel least significant byte first, in the events and in the replies alike.
  const std::string sPeer = "665544332211";  // 11:22:33:44:55:66
  const std::string sKey = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  // An injected packet is type 04, the event, the length of what follows and the data: here event
  // 31 with six address bytes.
  m_pRig->Inject("043106" + sPeer);                          // IO capability request
  BTServeUntil(handler, *m_pRig, 1, 1);
  m_pRig->Inject("043209" + sPeer + "010005");               // IO capability response
  // The number is the last four bytes, low byte first: 40 e2 01 00 is 0x0001E240, or 123456.
  m_pRig->Inject("04330a" + sPeer + "40e20100");              // user confirmation 123456
  BTServeUntil(handler, *m_pRig, 2, 3);                          // the IO reply's completion, response, request
  m_pRig->Inject("041706" + sPeer);                          // link key request
  // Two packets: the completion of the confirmation reply, then the request.
  BTServeUntil(handler, *m_pRig, 3, 2);
  m_pRig->Inject("041817" + sPeer + sKey + "04");            // link key notification
  m_pRig->Inject("04360700" + sPeer);                        // simple pairing complete
  m_pRig->Inject("04050400400013");                          // disconnection, reason 0x13
  // Three address bytes instead of six: the request is logged with its length but gets no reply.
  m_pRig->Inject("041703" + sPeer.substr(0, 6));             // short link key request
  // Five packets, the completion of the last reply and the four injected here. The command count
  // stays at 3 because none of them calls for an answer.
  BTServeUntil(handler, *m_pRig, 3, 5);
  const std::vector<std::string> v = m_pRig->Commands();
  ASSERT_EQ(3u, v.size());
  // After the address come the I/O capability 03, no out-of-band data and the authentication
  // requirements 05.
  EXPECT_EQ("042B " + sPeer + "030005", v[0]);
  EXPECT_EQ("042C " + sPeer, v[1]);
  // 040C is the negative reply to a link key request: the handler offers no key, so the devices
  // have to pair anew.
  EXPECT_EQ("040C " + sPeer, v[2]);
  const std::vector<std::string> vLines = m_Log.Lines();
  // In the completion line, opcode 042B splits into its upper six bits, group 01, and its lower
  // ten, command 2B.
  for (const char* sz : {"I/O capabilities request from 11:22:33:44:55:66", "User confirmation request from 11:22:33:44:55:66 key 123456",
                         "Link key request from 11:22:33:44:55:66", "Link key accepted from 11:22:33:44:55:66 type 04",
                         "Simple pairing complete with 11:22:33:44:55:66 status 00", "Disconnection complete reason 13",
                         "Link key request remlen 3", "I/O capabilities response from 11:22:33:44:55:66 cap 01 oob 00 auth 05", "Commmand complete event opcode 042B OGF 01 OCF 2B"})
    EXPECT_TRUE(BTHasLine(vLines, sz)) << sz;
  // A link key is a secret, so its first three bytes are searched for in both cases across the
  // captured lines; the acceptance line may show only the address and the type.
  for (const std::string& s : vLines) {
    EXPECT_EQ(std::string::npos, s.find("A1B2C3")) << s;
    EXPECT_EQ(std::string::npos, s.find("a1b2c3")) << s;
  }
  handler.Close();
  // Close also forgets the descriptor, so a later poll can't pick up a number that has been
  // reused.
  EXPECT_EQ(-1, handler.GetSocket());
}

}  // namespace

// The "DIVU" pages over the real extension and devices map: what each page
// shows of the stored properties, the frames each form and action sends
// (only changed values, the lists in their order, the accepted ranges), the
// address rule, the cross-site refusal of every acting row, and the UART
// exchange's pieces and input poll.
#include <gtest/gtest.h>

#include "sensors/wireless/WirelessSensorFactory.h"
#include "sensors/wireless/pages/WSPages.h"
#include "tests/sensors/sensor_pages.h"
#include "tests/sensors/wireless/wireless_rig.h"

using namespace wstest;
using namespace wsensor;
using sensortest::Has;

namespace {

// Property id and value pairs in the order in which they go into a list report. With an id given
// twice, the later item wins, which the ports test uses.
typedef std::vector<std::pair<int, TBytes>> TItems;

std::string Hex(const TBytes& v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  // The first digit is made a string because two chars added together would give a number. A byte
  // 0x2A becomes "2a".
  for (uint8_t b : v) s += std::string(1, kDigits[b >> 4]) + kDigits[b & 15];
  return s;
}

// A frame as "type/code/address:hex".
std::string FrameText(const SSentFrame& f) {
  // The numbers are decimal and the payload is hex, so "2/20/18:012a00" is type 2, code 20, to
  // address 18, with the three bytes 01 2a 00.
  return std::to_string(f.iType) + "/" + std::to_string(f.iCode) + "/" + std::to_string(f.iAddress) + ":" + Hex(f.vData);
}

// The wire keeps all bytes ever sent, and nMark is the offset up to which a test has already
// looked.
struct SPagesRig {
  CScriptedWire wire;
  CStickyPtr<CWSControlWebExtension> pExt{new AutoDeleteThreadObjectImpl<CWSControlWebExtension>()};
  size_t nMark = 0;

  SPagesRig() {
    pExt->SetPageHandlers(kDIVUPages);
    pExt->SetWireConnection(&wire);
  }
  ~SPagesRig() { pExt->Close(); }
  // The mark moves after the report, so queries the map sends in reply to it do not turn up in the
  // next Sent().
  void Report(int iAddress, int iCode, const TBytes& vData) {
    ReportFrom(*pExt.Get(), iAddress, iCode, vData);
    Mark();
  }
  void Device(int iAddress, const TItems& vItems) { Report(iAddress, WSP_LIST, PropertyList(vItems)); }
  void Mark() { nMark = wire.Sent().size(); }
  // The frames sent since the last mark, each as Text, joined by blanks.
  std::string Sent() {
    TBytes v = wire.Sent();
    // min keeps the erase inside the vector if the mark should lie beyond its end.
    v.erase(v.begin(), v.begin() + static_cast<long>(std::min(nMark, v.size())));
    std::string s;
    for (const SSentFrame& f : SplitFrames(v)) s += (s.empty() ? "" : " ") + FrameText(f);
    // Reading also moves the mark, so a second call without new frames gives "".
    Mark();
    return s;
  }
  std::string Get(const std::string& sPath, bool bCrossSite = false) {
    return sensortest::GetPage(*pExt.Get(), sPath.c_str(), bCrossSite);
  }
  std::string Post(const std::string& sPath, const std::string& sBody, bool bCrossSite = false) {
    sensortest::CPageContext context(bCrossSite);
    // An unhandled path gives an empty string, which no search for page text can match.
    if (!pExt->Post(&context, sPath.c_str(), sBody.data(), static_cast<int>(sBody.size()))) return std::string();
    return context.Written();
  }
};

// A sensor that stores every property the pages change.
const TItems kFullSensor = {
    {1, {4, 3, 2, 1}},  {14, {0x00, 0x07, 0x08, 0x09, 0x00, 0x4b, 0x12, 0x00}},
    {15, Text("Yard", 32)}, {6, {2}}, {38, U16(100)}, {2, U16(5)}, {4, {10}}, {5, U16(20)}, {33, U16(30)},
    {34, U16(60)},    {25, {22}},          {30, {1}},  {16, U16(0x0201 | 0x0010)}, {29, U16(0x0200)},
    {35, U16(61)},    {39, Text("<b>watchdog</b>", 16)}, {21, Text("Gate", 16)}, {22, Text("", 16)},
    {23, Text("Door", 16)}, {24, Text("Window", 16)}, {26, U16(0x0002)}, {27, U16(500)}, {31, {1}}, {32, {10}},
    {28, U16(100)},   {36, U16(0)},        {41, {static_cast<uint8_t>(-70)}}, {42, {static_cast<uint8_t>(-80)}},
    {44, U16(0)},     {12, U16(0)},        {37, U16(0)}};

// The error page's message, "" when the page is none.
std::string Error(const std::string& sPage) {
  const size_t n = sPage.find("<h1>Error: ");
  if (n == std::string::npos) return "";
  // 11 is the length of "<h1>Error: ". The message runs from there to the closing tag, hence the
  // position of the tag less n and less 11.
  return sPage.substr(n + 11, sPage.find("</h1>", n) - n - 11);
}

// Without a "refresh" parameter the list reloads after 50 seconds. A number replaces that, and
// text that is no number counts as 0.
TEST(DIVUPages, DevicesListShowsEachSensorsColumns) {
  SPagesRig rig;
  std::string sPage = rig.Get("/main_devices");
  EXPECT_TRUE(Has(sPage, "<p>No devices found.</p>")) << sPage;
  EXPECT_FALSE(Has(sPage, "<table border")) << sPage;
  EXPECT_TRUE(Has(sPage, "http-equiv='refresh' content='50'")) << sPage;
  EXPECT_TRUE(Has(rig.Get("/main_devices?refresh=5"), "content='5'"));
  EXPECT_TRUE(Has(rig.Get("/main_devices?refresh=x"), "content='0'"));

  rig.Device(0x12, kFullSensor);
  // A bare device, and one whose name would be markup.
  rig.Device(11, {{5, U16(1)}});
  // The name mixes markup, quotes and a 2-byte character. Word 16 has just the UART bit 0x0200,
  // and property 44 gives the parent 0x12, shown as 18.
  rig.Device(300, {{15, Text("<script>alert('x')</script>\"\xC3\xA9", 32)}, {16, U16(0x0200)}, {44, U16(0x12)}});
  sPage = rig.Get("/main_devices");
  EXPECT_FALSE(Has(sPage, "<script>")) << sPage;
  // Rows come in order of address and not of arrival: 11 was reported after 18. The identifier is
  // stored low byte first and shown reversed, so 00 07 08 09 00 4b 12 00 reads 00124B0009080700.
  // The Accelerometer and UART links follow bits 0x0001 and 0x0200 of word 16, so device 11 has
  // neither and device 300 has just the UART.
  EXPECT_EQ(sensortest::PageRows(sPage),
            "Wireless Sensor Devices System\n"
            "Version=6.5.0.1\n"
            "Up time=0 seconds\n"
            "Address (dec)=Address (hex)=HW Identifier=Version=Name=Role=General=Ports=Accelerometer=UART=Signal=Parent=Reset\n"
            "11=000B=====General=Ports===Signal==\n"
            "18=0012=00124B0009080700=1.2.3.4=Yard=End Device=General=Ports=Accelerometer=UART=-70 dBm=0=\n"
            "300=012C===<script>alert('x')</script>\"\xC3\xA9==General=Ports==UART=Signal=18=\n"
            "links edit_general_device?address=11 edit_ports?address=11 edit_signal_params?address=11 "
            "edit_general_device?address=18 edit_ports?address=18 edit_accelerometer?address=18 uart_exchange?address=18 "
            "edit_signal_params?address=18 edit_general_device?address=300 edit_ports?address=300 "
            "uart_exchange?address=300 edit_signal_params?address=300\n");
  EXPECT_TRUE(Has(sPage, "location.href='reset_device?address=18'")) << sPage;
  EXPECT_TRUE(Has(sPage, "location.href='disconnect_wire'")) << sPage;
  // The root sends the browser to the list.
  EXPECT_TRUE(Has(rig.Get("/"), "content='0;url=main_devices'"));
}

// Actions such as a reset go to any valid address, listed or not, while pages that show or change
// stored properties need a device in the map.
TEST(DIVUPages, AddressRuleAndDeviceActions) {
  SPagesRig rig;
  rig.Device(11, {{5, U16(1)}});
  // A number is cut to 16 bits, so 65547 = 65536 + 11 means device 11. %23 is an encoded '#',
  // which marks hex: #1F is 31, #0B is 11, and #11 is 17, which is not listed although decimal 11
  // is. A missing address is as invalid as -1.
  struct SCase {
    const char* szTarget;
    const char* szError;  // "" when served
    const char* szSent;
  } kCases[] = {
      {"/reset_device?address=-1", "Invalid device address", ""},
      {"/reset_device", "Invalid device address", ""},
      {"/reset_device?address=7", "", "5/0/7:"},
      {"/reset_device?address=65547", "", "5/0/11:"},
      {"/reset_device?address=%231F", "", "5/0/31:"},
      {"/set_device_defaults?address=7", "", "4/0/7:"},
      {"/set_device_defaults?address=-1", "Invalid device address", ""},
      {"/disconnect_wire", "", "6/0/0:"},
      {"/measure_signal?address=7", "", "1/41/7:"},
      {"/edit_general_device?address=-1", "Invalid device address", ""},
      {"/edit_general_device", "Invalid device address", ""},
      {"/edit_general_device?address=7", "Device address not listed", ""},
      {"/edit_general_device?address=%2311", "Device address not listed", ""},
      {"/edit_ports?address=65547", "", ""},
      {"/edit_accelerometer?address=%230B", "", ""},
      {"/edit_signal_params?address=8", "Device address not listed", ""},
      {"/edit_uart_params?address=8", "Device address not listed", ""},
      {"/uart_exchange?address=8", "Device address not listed", ""},
      {"/uart_in?address=8", "Device address not listed", ""},
      {"/uart_out?address=8", "Device address not listed", ""},
  };
  for (const SCase& c : kCases) {
    const std::string sPage = rig.Get(c.szTarget);
    EXPECT_EQ(Error(sPage), c.szError) << c.szTarget << "\n" << sPage;
    // Reading the frames after each row also proves that a refused request sent nothing.
    EXPECT_EQ(rig.Sent(), c.szSent) << c.szTarget;
  }
  EXPECT_TRUE(Has(rig.Get("/reset_device?address=7"), "content='2;url=main_devices'"));
  EXPECT_TRUE(Has(rig.Get("/disconnect_wire"), "content='1;url=main_devices'"));
  // The two requests above sent frames that were not read, so they are skipped before the restart
  // is looked at.
  rig.Mark();
  // The map's restart: emptied, the wire queried again.
  EXPECT_TRUE(Has(rig.Get("/reset"), "content='2;url=main_devices'"));
  EXPECT_TRUE(Has(rig.Get("/main_devices"), "No devices found."));
  EXPECT_TRUE(Has(rig.Sent(), "1/3/0:"));
  // The POST forms: the general, ports and accelerometer families say
  // "Device not listed", the signal and UART ones "Device address not listed".
  const std::pair<const char*, const char*> kPosts[] = {
      {"/set_general_device", "Device not listed"},  {"/set_port_params", "Device not listed"},
      {"/set_acc_params", "Device not listed"},       {"/set_signal_params", "Device address not listed"},
      {"/set_uart_params", "Device address not listed"}, {"/uart_out", "Device address not listed"}};
  for (const auto& post : kPosts) {
    // The address is checked before the other fields, and a listed device before the form's
    // values. The text here is valid, so the address alone causes the error.
    EXPECT_EQ(Error(rig.Post(post.first, "address=9&outtext=a")), post.second) << post.first;
    EXPECT_EQ(Error(rig.Post(post.first, "address=-4")), "Invalid device address") << post.first;
    EXPECT_EQ(Error(rig.Post(post.first, "")), "Invalid device address") << post.first;
  }
  EXPECT_EQ(rig.Sent(), "");
}

// Each request below would be accepted from the same site, as the device is listed and the
// addresses are valid. The refusal can therefore come from the cross-site flag alone.
TEST(DIVUPages, EveryActingRowRefusesACrossSiteRequest) {
  SPagesRig rig;
  rig.Device(0x12, kFullSensor);
  // This device has the identifier that ext_addr=0201 names, so the request to change the target
  // would really find one.
  rig.Device(0x13, {{14, {1, 2}}, {15, Text("Other", 32)}});
  rig.Report(0x12, WSP_UART_DATA, {'h', 'i'});
  // "/uart_input" belongs here though it is a GET that returns text: reading takes the bytes out
  // of the ring, so a foreign page could make them vanish.
  const char* const kGets[] = {"/reset", "/disconnect_wire", "/reset_device?address=18",
                               "/set_device_defaults?address=18", "/measure_signal?address=18",
                               "/measure_signal_chg_tgt?address=18&ext_addr=0201", "/uart_input?address=18"};
  for (const char* szTarget : kGets) {
    EXPECT_EQ(Error(rig.Get(szTarget, true)), "Cross-site request refused") << szTarget;
    EXPECT_EQ(rig.Sent(), "") << szTarget;
  }
  const char* const kPosts[] = {"/set_general_device", "/set_acc_params", "/set_port_params",
                                "/uart_out",           "/set_uart_params", "/set_signal_params"};
  for (const char* szPath : kPosts) {
    // One body serves all six forms. Its values differ from the stored ones, such as thresh 40
    // against 10 and inp_poll_time 9 against 500, so a form that went through would show up as a
    // frame.
    EXPECT_EQ(Error(rig.Post(szPath, "address=18&outtext=x&min_rssi=3&thresh=40&inp_poll_time=9&tcp_port=5", true)),
              "Cross-site request refused")
        << szPath;
    EXPECT_EQ(rig.Sent(), "") << szPath;
  }
  // The refused poll left the sensor's bytes; the same-site one takes them.
  EXPECT_TRUE(Has(rig.Get("/uart_input?address=18"), "\r\n\r\nhi"));
  // Pages that only show are served to any site.
  EXPECT_EQ(Error(rig.Get("/edit_general_device?address=18", true)), "");
  EXPECT_TRUE(Has(rig.Get("/main_devices", true), "Yard"));
}

TEST(DIVUPages, GeneralPageShowsIdentityAndSendsChangedValues) {
  // The value is in minutes and the format changes at 61 and at 1440. 3000 is 2 x 1440 + 120,
  // hence 2 days and 2 hours.
  for (const auto& c : std::vector<std::pair<int, std::string>>{
           {0, "0 minutes"}, {60, "60 minutes"}, {61, "01:01 hours"}, {1439, "23:59 hours"},
           {1440, "1 days, 0 hours"}, {3000, "2 days, 2 hours"}})
    EXPECT_EQ(divu::TimeAliveText(c.first), c.second) << c.first;

  SPagesRig rig;
  rig.Device(0x12, kFullSensor);
  rig.Device(11, {{5, U16(1)}});
  std::string sPage = rig.Get("/edit_general_device?address=18");
  EXPECT_TRUE(Has(sPage, "<td>18 (0x0012)</td>")) << sPage;
  EXPECT_TRUE(Has(sPage, "<td>01:01 hours</td>")) << sPage;
  EXPECT_TRUE(Has(sPage, "<td>1.2.3.4</td>")) << sPage;
  EXPECT_TRUE(Has(sPage, "&lt;b&gt;watchdog&lt;/b&gt;")) << sPage;
  EXPECT_TRUE(Has(sPage, "<option value='22' selected>+0 dBm</option>")) << sPage;
  EXPECT_TRUE(Has(sPage, "name='has_uart' checked")) << sPage;
  // A device without these properties: no role selected, group 1,
  // presence 1, PAN 65535, -22 dBm and "Automatic" selected.
  sPage = rig.Get("/edit_general_device?address=11");
  // A missing role must not be shown as one of the three, or saving the form would look like
  // confirming a role the device never reported.
  EXPECT_FALSE(Has(sPage, "'0' selected>Coordinator") || Has(sPage, "'1' selected>Router") ||
               Has(sPage, "'2' selected>End Device"))
      << sPage;
  EXPECT_TRUE(Has(sPage, "name='group' value='1'") && Has(sPage, "name='panid' value='65535'") &&
              Has(sPage, "<option value='0' selected>-22 dBm</option>") &&
              Has(sPage, "<option value='0' selected>Automatic</option>") && Has(sPage, "<td>0 minutes</td>"))
      << sPage;

  const std::string kUnchanged =
      "address=18&devname=Yard&role=2&panid=100&group=5&endpoint=10&presmsgfreq=20&usbtimeout=30&nettimeout=60"
      "&txpower=22&net_msg_tgt=1&has_acc=on&has_uart=on";
  // The changed field goes in front of the full body, where the same name occurs again. The first
  // one counts: endpoint=254 is sent although endpoint=10 follows.
  auto With = [&](const std::string& sFirst) { return sFirst + "&" + kUnchanged; };
  // Each item reads length, id, value: 02101102 is word 16 = 0x0211 and 021d0002 is word 29 =
  // 0x0200. Both words go out with every post, other properties when they differ from the stored
  // ones. Values out of range are left out, such as endpoint 0 or 255 and role 3. A panid of 70000
  // is cut to 16 bits: 70000 - 65536 = 0x1170, sent as 7011. Boxes count when they say "on", so
  // has_uart=1 clears bit 0x0200. Device 11 gets group 1, because it has none stored.
  struct SCase {
    std::string sBody;
    std::string sSent;
  } kCases[] = {
      // Only the two flag words; bit 0x0010 of the accelerometer page stays.
      {kUnchanged, "2/20/18:02101102021d0002"},
      {"address=11&group=1", "2/20/11:0202010002100000021d0000"},
      {With("devname=" + std::string(40, 'n')), "2/20/18:200f" + Hex(TBytes(32, 'n')) + "02101102021d0002"},
      // A 2-byte character across the 32nd byte goes whole.
      {With("devname=" + std::string(31, 'n') + "%C3%A9"), "2/20/18:1f0f" + Hex(TBytes(31, 'n')) + "02101102021d0002"},
      {With("devname="), "2/20/18:02101102021d0002"},
      {With("endpoint=254"), "2/20/18:0104fe02101102021d0002"},
      {With("endpoint=255"), "2/20/18:02101102021d0002"},
      {With("endpoint=0"), "2/20/18:02101102021d0002"},
      {With("role=3"), "2/20/18:02101102021d0002"},
      {With("group=65535"), "2/20/18:02101102021d0002"},
      {With("usbtimeout=4&panid=70000"), "2/20/18:022104000226" "7011" "02101102021d0002"},
      {"address=18&has_acc=on", "2/20/18:02101100021d0002"},
      {"address=18&has_acc=on&has_uart=1&watchdog=on&has_rf_fe=on", "2/20/18:02101100" "021d8102"},
  };
  for (const SCase& c : kCases) {
    sPage = rig.Post("/set_general_device", c.sBody);
    EXPECT_TRUE(Has(sPage, "content='2;url=main_devices'")) << c.sBody << sPage;
    // Comparing the whole text also fixes the order of the items and rules out extra frames.
    EXPECT_EQ(rig.Sent(), c.sSent) << c.sBody;
  }
}

TEST(DIVUPages, PortsPageShowsPortsAndSendsChanges) {
  SPagesRig rig;
  TItems vSensor = kFullSensor;
  // This second item for 16 replaces the 0x0211 that the full sensor's list sets earlier, so the
  // page works on 0x4410.
  vSensor.push_back({16, U16(0x4000 | 0x0400 | 0x0010)});
  vSensor.push_back({26, U16(0x0000)});
  rig.Device(0x12, vSensor);
  const std::string sPage = rig.Get("/edit_ports?address=18");
  // Input 1 is normally closed through bit 0x4000, and its state bit in property 26 is 0, which
  // the page shows as closed.
  EXPECT_TRUE(Has(sPage, "<option value='1' selected>Normally Close</option></select> now closed")) << sPage;
  EXPECT_TRUE(Has(sPage, "name='inport1_defstate' value='1'") && Has(sPage, "name='inport2_defstate' value='0'"));
  EXPECT_TRUE(Has(sPage, "name='outport1_con' checked") && Has(sPage, "name='outport1_name' value='Gate'")) << sPage;
  const std::string kUnchanged =
      "address=18&inp_poll_time=500&outport1_con=on&outport1_name=Gate&outport2_name=&inport1_name=Door"
      "&inport2_name=Window&inport1_defstate=1&inport2_defstate=0";
  auto With = [&](const std::string& sFirst) { return sFirst + "&" + kUnchanged; };
  // The form sends word 16 just when it changes, and an empty list when nothing does.
  // inport2_defstate=1 adds 0x8000 to 0x4410, giving 0xC410, sent as 10c4. "0015" is an item of
  // length 0, which clears the name in property 21, whereas a name missing from the body leaves it
  // alone. A poll time of 0 is not sent. The last case gives 0x4010 and not 0xC010: a post does
  // not change the stored word, which waits for the device's own report.
  struct SCase {
    std::string sBody, sSent;
  } kCases[] = {
      {kUnchanged, "2/20/18:"},
      {With("inport2_defstate=1"), "2/20/18:021010c4"},
      {"address=18&outport1_con=on&outport1_name=", "2/20/18:0015"},
      {"address=18&outport1_con=on&inp_poll_time=0", "2/20/18:"},
      // Cut to the 16 bytes a device holds, on a whole character.
      {With("outport2_name=" + std::string(20, 'p')), "2/20/18:1016" + Hex(TBytes(16, 'p'))},
      {With("outport2_name=" + std::string(15, 'p') + "%E2%82%AC"), "2/20/18:0f16" + Hex(TBytes(15, 'p'))},
      // Unchecking a connection leaves the other pages' bits.
      {"address=18", "2/20/18:02101040"},
  };
  for (const SCase& c : kCases) {
    EXPECT_TRUE(Has(rig.Post("/set_port_params", c.sBody), "content='0;url=main_devices'")) << c.sBody;
    EXPECT_EQ(rig.Sent(), c.sSent) << c.sBody;
  }
  // Four names of 40 bytes: every list stays within its buffer.
  std::string sLong = "address=18";
  for (const char* szField : {"outport1_name", "outport2_name", "inport1_name", "inport2_name"})
    sLong += std::string("&") + szField + "=" + std::string(40, 'q');
  (void)rig.Post("/set_port_params", sLong + "&inp_poll_time=7");
  const std::string sSent = rig.Sent();
  // Two hex digits per byte: word 16 takes 4 bytes, four names cut to 16 take 18 each with length
  // and id, and the poll time takes 4. That is 80 bytes, or 160 digits after the prefix.
  EXPECT_EQ(sSent.size(), std::string("2/20/18:").size() + 2 * (4 + 4 * 18 + 4)) << sSent;
}

// The items go out in the order axis 31, threshold 32, poll time 28, then the words 16 and 29, and
// what has not changed is left out.
TEST(DIVUPages, AccelerometerPageSendsItsItemsInOrder) {
  SPagesRig rig;
  rig.Device(11, {{5, U16(1)}});
  std::string sPage = rig.Get("/edit_accelerometer?address=11");
  EXPECT_TRUE(Has(sPage, "<option value='0' selected>All</option>") &&
              Has(sPage, "<option value='0' selected>Normally Open</option>") &&
              Has(sPage, "name='thresh' value='0'") && !Has(sPage, " checked"))
      << sPage;
  // Stored: axis 1, threshold 10, poll 100, alarm 0, word 16 0x0211, word 29 0x0200.
  rig.Device(0x12, kFullSensor);
  // These are the stored values without run_acc, so posting them as they stand switches the
  // accelerometer off.
  const std::string kUnchanged = "address=18&thresh=10&axis=1&polltime=100&port_alarm_time=0&norm_closed=0";
  auto With = [&](const std::string& sFirst) { return sFirst + "&" + kUnchanged; };
  // A threshold or poll time of 0 is not sent. Larger numbers are cut to the width of the
  // property: 300 becomes 300 - 256 = 0x2c in one byte, and 70000 becomes 0x1170 in two. Turning
  // it on leaves word 16 out, because bit 0x0010 is already stored.
  struct SCase {
    std::string sBody, sSent;
  } kCases[] = {
      // Off: word 16 loses 0x0010, word 29 keeps what it had.
      {kUnchanged, "2/20/18:02100102"},
      {With("run_acc=on"), "2/20/18:021d0402"},
      {With("run_acc=on&axis=3&thresh=0&polltime=0"), "2/20/18:011f03021d0402"},
      {With("run_acc=on&thresh=300&polltime=70000&led=on&norm_closed=1&setout2=on"),
       "2/20/18:01202c021c701102105102021d3402"},
  };
  for (const SCase& c : kCases) {
    EXPECT_TRUE(Has(rig.Post("/set_acc_params", c.sBody), "content='0;url=main_devices'")) << c.sBody;
    EXPECT_EQ(rig.Sent(), c.sSent) << c.sBody;
  }
  // A device whose accelerometer is off and everything is stored: an empty
  // list goes out.
  rig.Device(0x14, {{31, {0}}, {32, {5}}, {28, U16(9)}, {36, U16(1)}, {16, U16(0)}, {29, U16(0x0004)}});
  (void)rig.Post("/set_acc_params", "address=20&thresh=5&axis=0&polltime=9&port_alarm_time=1");
  // Address 20 is device 0x14. An empty list still goes out, unlike on the signal page, which then
  // sends nothing.
  EXPECT_EQ(rig.Sent(), "2/20/20:");
}

// A target is another listed device, chosen by its hardware identifier. Identifiers are stored low
// byte first and written the other way round in forms and links, so the bytes 01 02 appear as
// "0201".
TEST(DIVUPages, SignalPageTargetsAndMeasurements) {
  SPagesRig rig;
  rig.Device(11, {{5, U16(1)}});
  std::string sPage = rig.Get("/edit_signal_params?address=11");
  // Without a stored signal or threshold the page says so, instead of showing a 0 that could be
  // taken for a measured value.
  EXPECT_TRUE(Has(sPage, "<td>Unknown</td>") && Has(sPage, "name='min_rssi' value=''")) << sPage;
  EXPECT_FALSE(Has(sPage, "target_test_address")) << "one device: no target table";
  TItems vSensor = kFullSensor;
  vSensor.push_back({43, {0x01, 0x02}});
  rig.Device(0x12, vSensor);
  // Its identifier equals the target stored in device 0x12, so it is the selected option, and its
  // own -55 is shown as the target's signal.
  rig.Device(0x13, {{14, {0x01, 0x02}}, {15, Text("T<1>", 32)}, {41, {static_cast<uint8_t>(-55)}}});
  rig.Device(0x14, {{14, {0x03}}});  // no name: not a target
  sPage = rig.Get("/edit_signal_params?address=18");
  EXPECT_TRUE(Has(sPage, "<td>-70 dBm</td>") && Has(sPage, "name='min_rssi' value='-80'")) << sPage;
  EXPECT_TRUE(Has(sPage, "<option value='0201' selected>T&lt;1&gt;</option></select>")) << sPage;
  EXPECT_FALSE(Has(sPage, "value='03'")) << sPage;
  EXPECT_TRUE(Has(sPage, "<td>Last measured RSSI for target:</td><td>-55 dBm</td>")) << sPage;

  // A missing min_rssi counts as 0 and is sent as 012a00, property 42. A target of 16 digits
  // becomes eight reversed bytes in property 43, and one of 17 digits is ignored. A body without a
  // target leaves the stored one alone. With nothing to change there is no frame at all.
  struct SCase {
    std::string sBody, sSent;
  } kCases[] = {
      {"address=18&min_rssi=-80&low_signal_alarm=on&target_test_address=0201", ""},
      {"address=18&low_signal_alarm=on&target_test_address=0201", "2/20/18:012a00"},
      {"address=18&min_rssi=-80&low_signal_alarm=on&led=on&norm_closed=1", "2/20/18:021d004a"},
      {"address=18&min_rssi=-80&low_signal_alarm=on&target_test_address=0102030405060708", "2/20/18:082b0807060504030201"},
      {"address=18&min_rssi=-80&low_signal_alarm=on&target_test_address=01020304050607080", ""},
  };
  for (const SCase& c : kCases) {
    EXPECT_TRUE(Has(rig.Post("/set_signal_params", c.sBody), "content='0;url=main_devices'")) << c.sBody;
    EXPECT_EQ(rig.Sent(), c.sSent) << c.sBody;
  }
  EXPECT_EQ(Error(rig.Get("/measure_signal_chg_tgt?address=18")), "No extended address");
  // An empty address and one of 17 digits are both refused by length, before anything is sent.
  EXPECT_EQ(Error(rig.Get("/measure_signal_chg_tgt?address=18&ext_addr=")), "Invalid extended address length");
  EXPECT_EQ(Error(rig.Get("/measure_signal_chg_tgt?address=18&ext_addr=01020304050607080")),
            "Invalid extended address length");
  EXPECT_EQ(rig.Sent(), "");
  // The target is asked at its own address, then the device gets it.
  sPage = rig.Get("/measure_signal_chg_tgt?address=18&ext_addr=0201");
  EXPECT_TRUE(Has(sPage, "content='2;url=edit_signal_params?address=18'")) << sPage;
  // ext_addr 0201 belongs to device 0x13, so address 19 is asked for its signal first and device
  // 18 then gets the bytes 01 02. For an identifier that no listed device has, the query falls
  // away and just the set remains.
  EXPECT_EQ(rig.Sent(), "1/41/19: 2/43/18:0102");
  (void)rig.Get("/measure_signal_chg_tgt?address=18&ext_addr=0102030405060708");
  EXPECT_EQ(rig.Sent(), "2/43/18:0807060504030201");
}

// The device has stored no UART values, so the page shows its defaults, baud index 2 and port 0.
TEST(DIVUPages, UARTPagesSendPiecesAndPollTheRing) {
  SPagesRig rig;
  rig.Device(11, {{5, U16(1)}});
  std::string sPage = rig.Get("/edit_uart_params?address=11");
  EXPECT_TRUE(Has(sPage, "<option value='2' selected>38400</option>") && Has(sPage, "name='tcp_port' value='0'"))
      << sPage;
  // Posting the defaults back sends no frame, although the device has not stored them. The general
  // page differs here: it does send a group equal to its default.
  EXPECT_TRUE(Has(rig.Post("/set_uart_params", "address=11&baud_rate_index=2&tcp_port=0"),
                  "content='0;url=uart_exchange?address=11'"));
  EXPECT_EQ(rig.Sent(), "");
  (void)rig.Post("/set_uart_params", "address=11&baud_rate_index=4&tcp_port=70000");
  // 020c0400 is property 12 with index 4, and 02257011 is property 37 with 70000 cut to 16 bits,
  // 4464 = 0x1170.
  EXPECT_EQ(rig.Sent(), "2/20/11:020c0400022570" "11");

  // GET and POST of "uart_out" are two pages.
  EXPECT_TRUE(Has(rig.Get("/uart_out?address=11"), "<form name='output' action='uart_out' method='post'>"));
  std::string sText;
  // Plain letters need no URL encoding, so the 250 characters of the body are the 250 bytes
  // expected on the wire.
  for (int i = 0; i < 250; ++i) sText += static_cast<char>('a' + i % 26);
  sPage = rig.Post("/uart_out", "address=11&outtext=" + sText);
  EXPECT_TRUE(Has(sPage, "content='0;url=uart_out?address=11'")) << sPage;
  const TBytes v(sText.begin(), sText.end());
  // The text is cut into frames of at most 100 bytes, so 250 goes out as 100, 100 and 50, in
  // order.
  EXPECT_EQ(rig.Sent(), "2/13/11:" + Hex(TBytes(v.begin(), v.begin() + 100)) + " 2/13/11:" +
                            Hex(TBytes(v.begin() + 100, v.begin() + 200)) + " 2/13/11:" + Hex(TBytes(v.begin() + 200, v.end())));
  // An empty text is a valid form that sends nothing, while a body without the field is an error.
  EXPECT_TRUE(Has(rig.Post("/uart_out", "address=11&outtext="), "url=uart_out?address=11"));
  EXPECT_EQ(Error(rig.Post("/uart_out", "address=11")), "No text field");
  EXPECT_EQ(rig.Sent(), "");

  // The input poll: nothing yet, then the sensor's bytes once each.
  auto body = [](const std::string& s) { return s.substr(s.find("\r\n\r\n") + 4); };
  sPage = rig.Get("/uart_input?address=11");
  EXPECT_TRUE(Has(sPage, "Content-Type: text/plain")) << sPage;
  EXPECT_EQ(body(sPage), "");
  // A poll without an address becomes device 65535 and gets an empty body, not an error page,
  // which the polling script would otherwise add to the text.
  EXPECT_EQ(body(rig.Get("/uart_input")), "") << "device 65535 is not listed";
  rig.Report(11, WSP_UART_DATA, {'<', 'i', 'm', 'g', '>'});
  rig.Report(11, WSP_UART_DATA, {'1', '2'});
  // Both reports come back joined in one reply. The markup is not escaped, because the reply is
  // plain text.
  EXPECT_EQ(body(rig.Get("/uart_input?address=11")), "<img>12");
  // The poll before this took the bytes out, so a second one finds the ring empty.
  EXPECT_EQ(body(rig.Get("/uart_input?address=11")), "");
  // The input frame adds what it polls to the text area's value.
  sPage = rig.Get("/uart_in?address=11");
  // Adding to the text area's value keeps received markup as text; through innerHTML the browser
  // would run it as part of the page.
  EXPECT_TRUE(Has(sPage, "var g_url = 'uart_input?address=11';") && Has(sPage, "area.value = area.value +") &&
              !Has(sPage, "innerHTML"))
      << sPage;
  sPage = rig.Get("/uart_exchange?address=11");
  // The exchange page passes its address on to both frames, so sending and polling are about the
  // same device.
  EXPECT_TRUE(Has(sPage, "<iframe src='uart_out?address=11' width='400' height='400' seamless></iframe>"
                         "<iframe src='uart_in?address=11' width='400' height='400' seamless></iframe>"))
      << sPage;
}

// The same pages are reached through the factory and the web extension interface, to show that the
// handler table given to the factory arrives in the extension it makes.
TEST(DIVUPages, TheFactorysExtensionsServeThePages) {
  CWirelessSensorFactory factory(kDIVUPages);
  IWirelessSensorExtension* pMade = factory.CreateWirelessSensorExtension();
  CStickyPtr<CWSControlWebExtension> pExt(static_cast<CWSControlWebExtension*>(pMade));
  // The sticky pointer holds the extension by now, so the reference that came from the factory can
  // be given back. Releasing first could destroy the object before anyone else held it.
  pExt->Release();
  CScriptedWire wire;
  pExt->SetWireConnection(&wire);
  EXPECT_TRUE(Has(sensortest::GetPage(*pExt->GetWebExtension(), "/"), "url=main_devices"));
  EXPECT_TRUE(Has(sensortest::GetPage(*pExt->GetWebExtension(), "/main_devices"), "No devices found."));
  // The wire is declared after pExt here and so is destroyed first. Closing now ends the
  // extension's use of it while it still exists.
  pExt->Close();
}

}  // namespace

// A sensor's general page: its identity and network parameters, and the
// form that sends every changed value and both flag words as one list.
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "sensors/wireless/pages/WSPages.h"

namespace wsensor {
namespace divu {

namespace {

// Renders one device's stored properties as an HTML form and, when that form is posted, compares
// the fields with the properties again to decide what to send. The two entry points only pass a
// worker to ServeDevicePage or ServeDeviceForm, which find the device and hold it while the worker
// runs. Nothing is kept between the two requests: the address travels in a hidden input. Both
// workers rely on the same input names, so a name changed in the page must also change in kFields
// or kGeneralFlags.
constexpr uint8_t kPanID = 38, kEndpoint = 4, kNetTimeout = 34, kTxPower = 25, kMessagesTarget = 30,
                  kTimeAlive = 35, kRestartReason = 39;
// Counted in bytes, not characters: a name of two-byte UTF-8 characters is cut after 16 of them.
constexpr size_t kNameWidth = 32;

// The page's boxes in the form's order.
struct SGeneralFlag {
  // Id of the flag word property that holds the bit, WSP_FLAGS1 or WSP_FLAGS2; the same bit value
  // can occur in both words.
  uint8_t ucWord;
  uint16_t usBit;
  // Input name of the checkbox, used both to draw it and to look it up in the posted form.
  const char* szField;
  const char* szLabel;
  const char* szHelp;
};
// Drives both directions: the page draws a box per row and the form handler sets or clears a bit
// per row, so a new flag needs only a new row here.
const SGeneralFlag kGeneralFlags[] = {
    {WSP_FLAGS1, 0x0001, "has_acc", "Has Accelerometer", "An accelerometer is used to measure an applied force on the object."},
    {WSP_FLAGS1, 0x0200, "has_uart", "Has UART", "UART is an RS232 2-way connection for receiving and trasmitting data."},
    {WSP_FLAGS1, 0x0002, "flash_per_led", "Flash Periodic LED", "Flash a LED to signal that the device is communicating in the network."},
    {WSP_FLAGS1, 0x0004, "debug_msgs", "Debug Messages", "Select this option to enable sending debug messages via USB."},
    {WSP_FLAGS2, 0x0080, "watchdog", "Use Watchdog", "A watchdog is used to reset a non responsive system. Do not use this option for a battery powered device."},
    {WSP_FLAGS2, 0x0100, "relyonusb", "Rely on USB", "Check this option if your zigbee device is an internal coordinator built inside a P/VRX capture device.<br/>It will make the CPU restart in case the USB connection is lost for the timeout period."},
    {WSP_FLAGS1, 0x0008, "secure", "Secure", "This option is used to secure the network messages between the devices. Do not use this option."},
    {WSP_FLAGS1, 0x0020, "powersave", "Battery Powered", "Use this option for battery powered end devices to save power."},
    {WSP_FLAGS2, 0x0001, "has_rf_fe", "Has RF Front-End", "Use this option for devices with RF power amplifiers."},
    {WSP_FLAGS2, 0x0002, "auto_rf_fe_ctrl", "Automatic RF Front-End Control", "Use this option for devices with RF power amplifiers."},
};

// Inserts all three texts as HTML without escaping, which lets help texts carry line breaks and
// values carry inputs. Text that comes from the device must therefore be escaped by the caller.
std::string GeneralRow(const std::string& sLabel, const std::string& sValue, const std::string& sHelp) {
  return "<tr><td>" + sLabel + "</td><td>" + sValue + "</td><td>" + sHelp + "</td></tr>";
}

std::string GeneralInput(const char* szName, int iValue) {
  return std::string("<input type='text' name='") + szName + "' value='" + Num(iValue) + "'/>";
}

}  // namespace

// Switches unit by size: 60 gives "60 minutes", 61 gives "01:01 hours", 1439 gives "23:59 hours"
// and 1440 gives "1 days, 0 hours". From a day upwards the leftover minutes are dropped.
std::string TimeAliveText(int iMinutes) {
  char sz[64];
  if (iMinutes <= 60) {
    (void)mu::SNPrintF(sz, sizeof(sz), "%d minutes", iMinutes);
  } else if (iMinutes / 60 <= 23) {
    (void)mu::SNPrintF(sz, sizeof(sz), "%02d:%02d hours", iMinutes / 60, iMinutes - 60 * (iMinutes / 60));
  } else {
    (void)mu::SNPrintF(sz, sizeof(sz), "%d days, %d hours", iMinutes / 60 / 24, (iMinutes / 60) % 24);
  }
  return sz;
}

namespace {

bool EditGeneralDeviceWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                          CWSDevicePropsMap& props, const CURLParamsMap&) {
  // Role falls back to 255, which matches none of the three options, so an unknown role is not
  // shown as Coordinator (0).
  const int iRole = props.GetUInt8(WSP_ROLE, 255), iTxPower = props.GetUInt8(kTxPower, 0),
            iTarget = props.GetUInt8(kMessagesTarget, 0);
  // Index 0 is WSP_FLAGS1 and index 1 is WSP_FLAGS2; the checkbox loop relies on this order.
  const uint16_t ausWords[2] = {props.GetUInt16(WSP_FLAGS1, 0), props.GetUInt16(WSP_FLAGS2, 0)};
  std::string sReason;
  (void)props.GetString(kRestartReason, sReason);
  char szAddress[32];
  (void)mu::SNPrintF(szAddress, sizeof(szAddress), "%d (0x%04X)", usAddress, usAddress);
  const std::string sAddress = Num(usAddress);

  std::string sPage = PageHead("DIVU: General Device Parameters");
  sPage += "<h1>Wireless Sensor Devices System</h1><p><a href='main_devices'>Devices List</a> "
           "<input type='button' value='Factory Defaults' onclick=\"location.href='set_device_defaults?address=" +
           sAddress + "'\"/></p>";
  // Role, transmit power and message target are submitted through these hidden inputs, because
  // their selects have no name of their own. They start at the stored values, so a select the user
  // leaves alone posts what was stored.
  sPage += "<form name='input' action='set_general_device' method='post'>"
           "<input type='hidden' name='address' value='" + sAddress + "'/>"
           "<input type='hidden' name='role' value='" + Num(iRole) + "'/>"
           "<input type='hidden' name='txpower' value='" + Num(iTxPower) + "'/>"
           "<input type='hidden' name='net_msg_tgt' value='" + Num(iTarget) + "'/>";
  sPage += "<table border='1'>";
  sPage += GeneralRow("Address", szAddress, "The device's network short address.");
  sPage += GeneralRow("HW Identifier", HardwareIDText(props), "The device's unique hardware identifier.");
  sPage += GeneralRow("Time Alive", TimeAliveText(props.GetUInt16(kTimeAlive, 0)), "The time since the device was restarted.");
  sPage += GeneralRow("Software Version", VersionText(props), "The software version installed on the device.");
  sPage += GeneralRow("Name", "<input type='text' name='devname' value='" + EscapedName(props) + "'/>",
               "Use the device name to distinguish this device from others.");
  sPage += GeneralRow("Role",
               CopyingSelect("role", Option(0, iRole, "Coordinator") + Option(1, iRole, "Router") +
                                         Option(2, iRole, "End Device")),
               "The coordinator coordinates between the sensors network and other networks.<br/>"
               "The router repeats messages between the coordinator, other routers and end devices.<br/>"
               "The end device performs various operations and can work long time using battery power.");
  sPage += GeneralRow("Network PAN Identifier [0-65535]", GeneralInput("panid", props.GetUInt16(kPanID, 0xFFFF)),
               "A network PAN identifier distinguishes between different networks.<br/>"
               "Select 65535 to setup/join any network, or between 0 and 65534 for a specific network.");
  sPage += GeneralRow("Network (Group) [1-65534]", GeneralInput("group", props.GetUInt16(WSP_NETWORK_GROUP, 1)),
               "A zigbee group can limit communication between devices of the same group.");
  sPage += GeneralRow("Endpoing [1-253]", GeneralInput("endpoint", props.GetUInt8(kEndpoint, 0)),
               "The endpoint defines the type of communications used in the network.");
  sPage += GeneralRow("Presence message frequency [1-65]",
               GeneralInput("presmsgfreq", props.GetUInt16(WSP_PRESENCE_PERIOD, 1)) + " seconds.",
               "The time between messages sent that declare the availability of the device.<br/>"
               "Recommendation: 20 seconds.");
  sPage += GeneralRow("USB Timeout [20-65]", GeneralInput("usbtimeout", props.GetUInt16(WSP_USB_TIMEOUT, 0)) + " seconds.",
               "The idle time without USB messages that should trigger a port toggle.<br/>Recommendation: 30 seconds.");
  sPage += GeneralRow("Network timeout [6-65]", GeneralInput("nettimeout", props.GetUInt16(kNetTimeout, 0)) + " seconds.",
               "The idle time without network messages that should trigger a device restart.<br/>"
               "Recommendation: 60 seconds.");
  // The reason is a string kept by the device's properties, hence the escaping; it stays empty
  // when the property is absent.
  sPage += GeneralRow("Last restart reason", Escaped(sReason), "The reason why the device was last restarted");
  std::string sPowers;
  // The option's value is the index, not the power: 0 reads "-22 dBm", 22 reads "+0 dBm" and 41
  // reads "+19 dBm". A stored index above 41 selects no option, but the hidden input still carries
  // it.
  for (int i = 0; i <= 41; ++i) {
    char szPower[16];
    (void)mu::SNPrintF(szPower, sizeof(szPower), "%+d dBm", i - 22);
    sPowers += Option(i, iTxPower, szPower);
  }
  sPage += GeneralRow("Transmit Power", CopyingSelect("txpower", sPowers), "Transmission power. Do not change.");
  sPage += GeneralRow("Network messages target",
               CopyingSelect("net_msg_tgt", Option(0, iTarget, "Automatic") + Option(1, iTarget, "Unicast") +
                                                Option(2, iTarget, "Group") + Option(3, iTarget, "Broadcast")),
               "The target of a message sent through the network.<br/>Recommendation: Automatic.");
  sPage += "</table><table border='1'>";
  // The comparison yields 0 or 1 and so picks the word the flag belongs to.
  for (const SGeneralFlag& flag : kGeneralFlags)
    sPage += GeneralRow(std::string("<input type='checkbox' name='") + flag.szField + "'" +
                     Checked(ausWords[flag.ucWord == WSP_FLAGS2], flag.usBit) + "/>",
                 flag.szLabel, flag.szHelp);
  sPage += "</table><input type='submit' value='Submit'/></form></body></html>";
  return WritePage(pContext, sPage) != 0;
}

}  // namespace

// The address comes from the URL parameters; ServeDevicePage answers with an error page itself
// when it is missing or not listed, and the worker is then not run.
bool EditGeneralDevice(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                       const std::string&, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("DIVU::EGD");
  return ServeDevicePage(pExtension, pContext, params, EditGeneralDeviceWork);
}

namespace {

// Builds the list in three steps: the name if changed, the numeric fields that changed, then both
// flag words. At most it takes 34 bytes for the name, 32 for the nine numbers and 8 for the flags,
// 74 of the 120 available, so the append results are ignored.
bool SetGeneralDeviceWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                         CWSDevicePropsMap& props, const CURLParamsMap& form) {
  CPropertyList list;
  std::string sName;
  // An empty name is skipped, so the form cannot clear a stored name.
  if (form.GetParam("devname", sName) && !sName.empty()) {
    sName = CutUTF8(sName, kNameWidth);
    std::string sStored;
    (void)props.GetString(WSP_DEVICE_NAME, sStored);
    // Compared after the cut, so a long name whose first 32 bytes equal the stored name is not
    // sent again. The second empty check covers a cut that leaves nothing.
    if (!sName.empty() && sName != sStored)
      (void)list.AppendPropertyItem(static_cast<int>(sName.size()), WSP_DEVICE_NAME, sName.data());
  }
  // Each accepted value that differs from the stored one (or its default).
  struct SField {
    const char* szField;
    uint8_t ucID;
    // Width is the property's size in bytes, 1 or 2, and selects the getter and the append call.
    // The stored default stands in for an absent property: with 255 for role, choosing Coordinator
    // (0) still counts as a change.
    int iWidth, iMinimum, iMaximum, iStoredDefault;
  };
  constexpr int kNoMaximum = 0x7FFFFFFF;
  const SField kFields[] = {
      {"role", WSP_ROLE, 1, 0, 2, 255},
      {"group", WSP_NETWORK_GROUP, 2, 1, 65534, 0},
      {"endpoint", kEndpoint, 1, 1, 254, 0},
      {"presmsgfreq", WSP_PRESENCE_PERIOD, 2, 1, kNoMaximum, 0},
      {"txpower", kTxPower, 1, 0, kNoMaximum, 0},
      {"net_msg_tgt", kMessagesTarget, 1, 0, 3, 0},
      {"nettimeout", kNetTimeout, 2, 6, kNoMaximum, 0},
      {"usbtimeout", WSP_USB_TIMEOUT, 2, 4, kNoMaximum, 0},
      {"panid", kPanID, 2, 0, kNoMaximum, 0xFFFF},
  };
  for (const SField& field : kFields) {
    // The fallback of -1 lies below every minimum in the table, so a field without a value is
    // skipped, not sent as 0.
    const int iValue = form.GetParamInt(field.szField, -1);
    // A value out of range is dropped silently while the other fields still go out. An unknown
    // role posted back as 255 ends here, since the maximum is 2.
    if (iValue < field.iMinimum || iValue > field.iMaximum) continue;
    const int iSent = iValue & (field.iWidth == 1 ? 0xFF : 0xFFFF);
    const int iStored = field.iWidth == 1 ? props.GetUInt8(field.ucID, static_cast<uint8_t>(field.iStoredDefault))
                                          : props.GetUInt16(field.ucID, static_cast<uint16_t>(field.iStoredDefault));
    if (iValue == iStored) continue;
    (void)(field.iWidth == 1 ? list.AppendUInt8(field.ucID, iSent) : list.AppendUInt16(field.ucID, iSent));
  }
  // Starting from the stored words keeps the bits that have no row in kGeneralFlags; building them
  // from the boxes alone would clear those bits on the device.
  uint16_t ausWords[2] = {props.GetUInt16(WSP_FLAGS1, 0), props.GetUInt16(WSP_FLAGS2, 0)};
  for (const SGeneralFlag& flag : kGeneralFlags) {
    uint16_t& usWord = ausWords[flag.ucWord == WSP_FLAGS2];
    // Browsers leave unchecked boxes out of the post, so a missing field means the bit is cleared.
    usWord = WithBits(usWord, flag.usBit, IsChecked(form, flag.szField));
  }
  (void)list.AppendUInt16(WSP_FLAGS1, ausWords[0]);
  (void)list.AppendUInt16(WSP_FLAGS2, ausWords[1]);
  // The list is never empty here, because both flag words are appended even when unchanged.
  SendPropertyList(pExtension, usAddress, list);
  // The redirect is written whatever became of the message; it returns the browser to the devices
  // list after two seconds.
  return WriteHTMLRedirect_WSCL(pContext, 2, "main_devices") != 0;
}

}  // namespace

// Takes its fields, the address included, from the posted body and ignores the URL parameters.
// ServeDeviceForm refuses cross-site requests before the worker can send anything.
bool SetGeneralDevice(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                      const std::string&, CURLParamsMap&, const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("DIVU::SGD");
  return ServeDeviceForm(pExtension, pContext, pBody, iLength, kDeviceNotListed, SetGeneralDeviceWork);
}

}  // namespace divu
}  // namespace wsensor

// A sensor's ports page: its two outputs and two inputs (connected, name,
// state or default state) and the inputs' polling time.
#include "core/FunctionState.h"
#include "sensors/wireless/pages/WSPages.h"

namespace wsensor {
namespace divu {

namespace {

// The page reads the polling time under this property ID and the form handler compares and writes
// under the same one, so the two change together.
constexpr uint8_t kPollTime = 27;
// What a device holds of each port name.
constexpr size_t kPortNameWidth = 16;

// Index i ties a form field here to its property ID in kPortNameIDs: 0 and 1 are the outputs, 2
// and 3 the inputs. EditPortsWork relies on the same order when it places asNames[0] to
// asNames[3], so a reordering has to be made in all three places.
const char* const kPortNameFields[4] = {"outport1_name", "outport2_name", "inport1_name", "inport2_name"};
const uint8_t kPortNameIDs[4] = {WSP_OUTPUT1_NAME, WSP_OUTPUT2_NAME, WSP_INPUT1_NAME, WSP_INPUT2_NAME};

// Pairs a checkbox's form name with the bit of the WSP_FLAGS1 word that it sets or clears.
struct SPortBox {
  const char* szField;
  uint16_t usBit;
};
// SetPortParamsWork writes the bit of each entry on every submit. A browser posts nothing for an
// unticked box, so a box listed here but not drawn by EditPortsWork would read as unticked and
// lose its bit.
const SPortBox kPortBoxes[] = {
    {"outport1_con", WSF1_OUTPUT1_CONNECTED}, {"setout1", WSF1_OUTPUT1_SET},
    {"outport2_con", WSF1_OUTPUT2_CONNECTED}, {"setout2", WSF1_OUTPUT2_SET},
    {"inport1_con", WSF1_INPUT1_CONNECTED},   {"inport2_con", WSF1_INPUT2_CONNECTED},
};

std::string PortBox(const char* szField, uint16_t usFlags, uint16_t usBit, const char* szLabel) {
  return std::string("<input type='checkbox' name='") + szField + "'" + Checked(usFlags, usBit) + "/>" + szLabel;
}

// The value lands inside a single-quoted attribute, so the caller has to pass text that is already
// escaped; a raw quote in a name would end the attribute early.
std::string PortName(const char* szField, const std::string& sEscaped) {
  return std::string("<input type='text' name='") + szField + "' value='" + sEscaped + "'/>";
}

// Only the default state is editable; the "now" text is the live reading and is not posted. With
// bClosed true and bOpenNow false, option 1 is the stored choice and the text reads "now closed".
// The form must hold a hidden input named szHidden, since that is the field the handler reads.
std::string DefaultStateSelect(const char* szHidden, bool bClosed, bool bOpenNow) {
  const int iStored = bClosed ? 1 : 0;
  return CopyingSelect(szHidden, Option(0, iStored, "Normally Open") + Option(1, iStored, "Normally Close")) +
         " now " + (bOpenNow ? "open" : "closed");
}

bool EditPortsWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                  CWSDevicePropsMap& props, const CURLParamsMap&) {
  // A property the device has not reported counts as 0, which draws unticked boxes, "Normally
  // Open" and "now closed".
  const uint16_t usFlags = props.GetUInt16(WSP_FLAGS1, 0), usStates = props.GetUInt16(WSP_INPUT_STATES, 0);
  std::string asNames[4];
  for (int i = 0; i < 4; ++i) {
    (void)props.GetString(kPortNameIDs[i], asNames[i]);
    // Escaping happens once, here, before a name goes into the page; PortName adds none of its
    // own.
    asNames[i] = Escaped(asNames[i]);
  }
  const bool bClosed1 = (usFlags & WSF1_INPUT1_NORMALLY_CLOSED) != 0, bClosed2 = (usFlags & WSF1_INPUT2_NORMALLY_CLOSED) != 0;

  std::string sPage = PageHead("DIVU: Logical Ports");
  sPage += "<h1>DIVU: Logical Ports</h1><p>Device: " + EscapedName(props) +
           "</p><p><a href='main_devices'>Devices List</a></p>";
  // The hidden default states start from the stored flags, so a form submitted without touching
  // the selects posts back what is stored and changes nothing.
  sPage += "<form name='input' action='set_port_params' method='post'>"
           "<input type='hidden' name='address' value='" + Num(usAddress) + "'/>"
           "<input type='hidden' name='inport1_defstate' value='" + (bClosed1 ? "1" : "0") + "'/>"
           "<input type='hidden' name='inport2_defstate' value='" + (bClosed2 ? "1" : "0") + "'/>";
  sPage += "<table border='1'><tr><th>Type</th><th>Connected</th><th>Name</th><th>State</th></tr>";
  sPage += "<tr><td>Output Port 1</td><td>" + PortBox("outport1_con", usFlags, WSF1_OUTPUT1_CONNECTED, " Connected") +
           "</td><td>" + PortName("outport1_name", asNames[0]) + "</td><td>" +
           PortBox("setout1", usFlags, WSF1_OUTPUT1_SET, " Set") + "</td></tr>";
  sPage += "<tr><td>Output Port 2</td><td>" + PortBox("outport2_con", usFlags, WSF1_OUTPUT2_CONNECTED, " Connected") +
           "</td><td>" + PortName("outport2_name", asNames[1]) + "</td><td>" +
           PortBox("setout2", usFlags, WSF1_OUTPUT2_SET, " Set") + "</td></tr>";
  // Bit 0 of the input states belongs to input 1 and bit 1 to input 2; a set bit means open.
  sPage += "<tr><td>Input Port 1</td><td>" + PortBox("inport1_con", usFlags, WSF1_INPUT1_CONNECTED, " Connected") +
           "</td><td>" + PortName("inport1_name", asNames[2]) + "</td><td>" +
           DefaultStateSelect("inport1_defstate", bClosed1, (usStates & 0x0001) != 0) + "</td></tr>";
  sPage += "<tr><td>Input Port 2</td><td>" + PortBox("inport2_con", usFlags, WSF1_INPUT2_CONNECTED, " Connected") +
           "</td><td>" + PortName("inport2_name", asNames[3]) + "</td><td>" +
           DefaultStateSelect("inport2_defstate", bClosed2, (usStates & 0x0002) != 0) + "</td></tr>";
  // An unknown polling time is shown as 0, a value the handler does not accept, so submitting it
  // unchanged sends no polling time.
  sPage += "</table><table><tr><td>Polling time</td><td><input type='text' name='inp_poll_time' value='" +
           Num(props.GetUInt16(kPollTime, 0)) + "'/> ms</td></tr></table>";
  sPage += "<input type='submit' value='Submit'/></form></body></html>";
  return WritePage(pContext, sPage) != 0;
}

}  // namespace

bool EditPorts(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
               const std::string&, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("DIVU::EP");
  return ServeDevicePage(pExtension, pContext, params, EditPortsWork);
}

namespace {

// Collects only the differences between the form and the stored properties in one list, then sends
// that list to the device.
bool SetPortParamsWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                      CWSDevicePropsMap& props, const CURLParamsMap& form) {
  CPropertyList list;
  // A missing field gives -1 and fails the test for a positive number just as 0 does, so the
  // stored time stays. With 500 stored, posting 500 adds nothing and posting 1000 adds one item.
  const int iPollTime = form.GetParamInt("inp_poll_time", -1);
  if (iPollTime > 0 && iPollTime != props.GetUInt16(kPollTime, 0)) (void)list.AppendUInt16(kPollTime, iPollTime);
  for (int i = 0; i < 4; ++i) {
    std::string sName;
    // A field that was not posted leaves its name alone. A field posted empty is different: it is
    // compared like any other and, if a name is stored, goes out as an item of length 0.
    if (!form.GetParam(kPortNameFields[i], sName)) continue;
    // A device holds 16 bytes of a name: four names as typed would overrun
    // the list, so each is cut there, on a whole character.
    sName = CutUTF8(sName, kPortNameWidth);
    std::string sStored;
    (void)props.GetString(kPortNameIDs[i], sStored);
    // The comparison uses the name after the cut. If 20 plain letters are typed and the first 16
    // equal the stored name, nothing is sent.
    if (sName != sStored) (void)list.AppendPropertyItem(static_cast<int>(sName.size()), kPortNameIDs[i], sName.data());
  }
  const uint16_t usStored = props.GetUInt16(WSP_FLAGS1, 0);
  // Starting from the stored word keeps the flag bits that this form does not show.
  uint16_t usFlags = usStored;
  for (const SPortBox& box : kPortBoxes) usFlags = WithBits(usFlags, box.usBit, IsChecked(form, box.szField));
  const struct {
    const char* szField;
    uint16_t usBit;
  } kDefaultStates[] = {{"inport1_defstate", WSF1_INPUT1_NORMALLY_CLOSED}, {"inport2_defstate", WSF1_INPUT2_NORMALLY_CLOSED}};
  for (const auto& state : kDefaultStates) {
    const int iState = form.GetParamInt(state.szField, -1);
    // The default states come as numbers, not as ticks, so a missing field (-1) can be told from
    // "open" (0) and leaves the bit as stored.
    if (iState >= 0) usFlags = WithBits(usFlags, state.usBit, iState != 0);
  }
  if (usFlags != usStored) (void)list.AppendUInt16(WSP_FLAGS1, usFlags);
  // Sent also when empty.
  SendPropertyList(pExtension, usAddress, list);
  // The browser goes back to the devices list without waiting for the sensor to confirm the new
  // values.
  return WriteHTMLRedirect_WSCL(pContext, 0, "main_devices") != 0;
}

}  // namespace

bool SetPortParams(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                   const std::string&, CURLParamsMap&, const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("DIVU::SPP");
  return ServeDeviceForm(pExtension, pContext, pBody, iLength, kDeviceNotListed, SetPortParamsWork);
}

}  // namespace divu
}  // namespace wsensor

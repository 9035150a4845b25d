// A sensor's accelerometer page: the watched axis, the threshold, the poll
// time, what a passed threshold drives, and the accelerometer on or off.
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "sensors/wireless/pages/WSPages.h"

namespace wsensor {
namespace divu {

namespace {

// Shows a sensor's stored accelerometer settings as an HTML form and turns the posted form into a
// single set message holding the properties that differ. The shared serving helpers read the
// address and find the device first, so both workers start with a listed device's properties. The
// input names written by the form are the keys the submission reads, so the two must change
// together. The stored properties are only read here: a submission goes to the device over the
// wire and does not touch them.
constexpr uint8_t kAxis = 31, kThreshold = 32, kAccPollTime = 28, kAlarmTime = 36;
// Flag word 16.
constexpr uint16_t kAccLED = 0x0040;
// Flag word 29.
constexpr uint16_t kAccRunMark = 0x0004, kAccSetOut1 = 0x0008, kAccSetOut2 = 0x0010, kAccNormClosed = 0x0020,
                   kAccNetwork = 0x0040;

std::string AccRow(const char* szLabel, const std::string& sInput) {
  return std::string("<tr><td>") + szLabel + "</td><td>" + sInput + "</td></tr>";
}

// The box has no value attribute, so a browser posts "on" when it is ticked and leaves the field
// out when it is not, which is what IsChecked expects.
std::string AccBox(const char* szField, uint16_t usWord, uint16_t usBit, const char* szLabel) {
  return std::string("<input type='checkbox' name='") + szField + "'" + Checked(usWord, usBit) + "/>" + szLabel;
}

std::string AccInput(const char* szField, int iValue, const char* szAfter) {
  return std::string("<input type='text' name='") + szField + "' value='" + Num(iValue) + "'/>" + szAfter;
}

// Builds the whole page as one string from the stored properties; a property the device has not
// reported shows as 0 or unticked. The unnamed last parameter is the form, which stays empty for a
// page request.
bool EditAccelerometerWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                          CWSDevicePropsMap& props, const CURLParamsMap&) {
  const int iAxis = props.GetUInt8(kAxis, 0);
  const uint16_t usWord1 = props.GetUInt16(WSP_FLAGS1, 0), usWord2 = props.GetUInt16(WSP_FLAGS2, 0);
  const int iClosed = (usWord2 & kAccNormClosed) ? 1 : 0;

  std::string sPage = PageHead("DIVU: Accelerometer Parameters");
  sPage += "<h1>DIVU: Accelerometer Parameters</h1><p>Device: " + EscapedName(props) +
           "</p><p><a href='main_devices'>Devices List</a></p>";
  // The two drop-down lists have no name and are not posted themselves, so these hidden fields
  // carry their values. They start with the stored values so that an untouched list submits what
  // the device already has.
  sPage += "<form name='input' action='set_acc_params' method='post'>"
           "<input type='hidden' name='address' value='" + Num(usAddress) + "'/>"
           "<input type='hidden' name='axis' value='" + Num(iAxis) + "'/>"
           "<input type='hidden' name='norm_closed' value='" + Num(iClosed) + "'/>";
  std::string sAxes;
  static const char* const kAxisNames[4] = {"All", "X", "Y", "Z"};
  // The longest option, "All" when selected, takes 39 characters and fits the 64-byte buffer. A
  // stored axis outside 0 to 3 marks no option, while the hidden field still keeps it.
  for (int i = 0; i < 4; ++i) {
    char szOption[64];
    (void)mu::SNPrintF(szOption, sizeof(szOption), "<option value='%d'%s>%s</option>", i, Selected(i, iAxis),
                       kAxisNames[i]);
    sAxes += szOption;
  }
  sPage += "<table>";
  sPage += AccRow("Axis", CopyingSelect("axis", sAxes));
  sPage += AccRow("Threshold [1-128]", AccInput("thresh", props.GetUInt8(kThreshold, 0), " * 15.6 mg"));
  sPage += AccRow("Time between polls [1-65000]", AccInput("polltime", props.GetUInt16(kAccPollTime, 0), " milliseconds."));
  sPage += AccRow("Output Port 1", AccBox("setout1", usWord2, kAccSetOut1, "Set automatically"));
  sPage += AccRow("Output Port 2", AccBox("setout2", usWord2, kAccSetOut2, "Set automatically"));
  sPage += AccRow("Automatic output polarity",
                  CopyingSelect("norm_closed", Option(0, iClosed, "Normally Open") + Option(1, iClosed, "Normally Closed")));
  sPage += AccRow("Green LED", AccBox("led", usWord1, kAccLED, "Light automatically"));
  sPage += AccRow("Output port minimal time [0-65000]",
                  AccInput("port_alarm_time", props.GetUInt16(kAlarmTime, 0), " milliseconds."));
  sPage += AccRow("Network accelerometers", AccBox("network_accelerometer", usWord2, kAccNetwork, "Set output port automatically"));
  sPage += "</table>" + AccBox("run_acc", usWord1, WSF1_ACCELEROMETER_RUNNING, "Run Accelerometer") +
           "<br/><input type='submit' value='Submit'/></form></body></html>";
  return WritePage(pContext, sPage) != 0;
}

}  // namespace

bool EditAccelerometer(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                       const std::string&, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("DIVU::EA");
  return ServeDevicePage(pExtension, pContext, params, EditAccelerometerWork);
}

namespace {

// Compares field by field and queues just the differences. The list stays within 22 bytes: two
// one-byte properties at 3 bytes and four two-byte ones at 4.
bool SetAccParamsWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                     CWSDevicePropsMap& props, const CURLParamsMap& form) {
  // A field missing from the form reads as -1 and leaves its property alone. Zero is also skipped
  // for the threshold and the poll time, but is a real value for the axis (All) and the alarm
  // time.
  const int iThreshold = form.GetParamInt("thresh", -1), iAxis = form.GetParamInt("axis", -1),
            iPollTime = form.GetParamInt("polltime", -1), iAlarmTime = form.GetParamInt("port_alarm_time", -1),
            iClosed = form.GetParamInt("norm_closed", -1);
  const bool bRun = IsChecked(form, "run_acc");

  CPropertyList list;
  if (iThreshold > 0 && iThreshold != props.GetUInt8(kThreshold, 0)) (void)list.AppendUInt8(kThreshold, iThreshold);
  if (iAxis >= 0 && iAxis != props.GetUInt8(kAxis, 0)) (void)list.AppendUInt8(kAxis, iAxis);
  if (iPollTime > 0 && iPollTime != props.GetUInt16(kAccPollTime, 0))
    (void)list.AppendUInt16(kAccPollTime, iPollTime);
  // Starts from the stored word so that flags this form does not show go back unchanged.
  const uint16_t usStored1 = props.GetUInt16(WSP_FLAGS1, 0);
  uint16_t usWord1 = WithBits(usStored1, WSF1_ACCELEROMETER_RUNNING, bRun);
  usWord1 = WithBits(usWord1, kAccLED, IsChecked(form, "led"));
  if (usWord1 != usStored1) (void)list.AppendUInt16(WSP_FLAGS1, usWord1);
  if (iAlarmTime >= 0 && iAlarmTime != props.GetUInt16(kAlarmTime, 0))
    (void)list.AppendUInt16(kAlarmTime, iAlarmTime);
  const uint16_t usStored2 = props.GetUInt16(WSP_FLAGS2, 0);
  // Same approach for the second word: stored 0x0028 with the first output unticked, the second
  // ticked and the polarity closed becomes 0x0030. Without a run tick the mark keeps its stored
  // state.
  uint16_t usWord2 = bRun ? WithBits(usStored2, kAccRunMark, true) : usStored2;
  usWord2 = WithBits(usWord2, kAccSetOut1, IsChecked(form, "setout1"));
  usWord2 = WithBits(usWord2, kAccSetOut2, IsChecked(form, "setout2"));
  usWord2 = WithBits(usWord2, kAccNetwork, IsChecked(form, "network_accelerometer"));
  // A missing polarity field keeps the stored bit, unlike the boxes above, where a missing field
  // means unticked.
  if (iClosed >= 0) usWord2 = WithBits(usWord2, kAccNormClosed, iClosed > 0);
  // A running accelerometer's mark goes with every submission.
  if (bRun || usWord2 != usStored2) (void)list.AppendUInt16(WSP_FLAGS2, usWord2);
  SendPropertyList(pExtension, usAddress, list);
  return WriteHTMLRedirect_WSCL(pContext, 0, "main_devices") != 0;
}

}  // namespace

bool SetAccParams(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                  const std::string&, CURLParamsMap&, const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("DIVU::SAP");
  return ServeDeviceForm(pExtension, pContext, pBody, iLength, kDeviceNotListed, SetAccParamsWork);
}

}  // namespace divu
}  // namespace wsensor

// A sensor's signal page: its last measured RSSI, the minimum below which
// it raises an alarm, what a low signal drives, and the standalone signal
// test towards another device; and the two pages that start a measurement.
#include <vector>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextConversion.h"
#include "sensors/wireless/pages/WSPages.h"

namespace wsensor {
namespace divu {

namespace {

// Holds the identifier of the device at the other end of the standalone test. Both the signal form
// and MeasureSignalChangeTarget write it.
constexpr uint8_t kTestTarget = 43;
// A target is a hardware identifier of at most 8 bytes.
constexpr int kTargetHexMaximum = 16;
// Flag word 29.
constexpr uint16_t kSigStandalone = 0x0400, kSigLED = 0x0800, kSigSetOut1 = 0x1000, kSigSetOut2 = 0x2000,
                   kSigNormClosed = 0x4000;

// Pairs a checkbox's form name with its bit in the WSP_FLAGS2 word.
struct SSignalBox {
  const char* szField;
  uint16_t usBit;
};
// SetSignalParamsWork rewrites each of these bits on every submit, so EditSignalParamsWork must
// draw a box for each. kSigNormClosed lives in the same word but is left out because the page
// offers it as a select, which posts a number.
const SSignalBox kSignalBoxes[] = {{"low_signal_alarm", WSF2_LOW_SIGNAL_ALARM},
                                   {"standalone_rssi_test", kSigStandalone},
                                   {"setout1", kSigSetOut1},
                                   {"setout2", kSigSetOut2},
                                   {"led", kSigLED}};

std::string SignalBox(const char* szField, uint16_t usWord, uint16_t usBit) {
  return std::string("<input type='checkbox' name='") + szField + "'" + Checked(usWord, usBit) + "/>";
}

// The return value of GetInt8, not the number, decides whether a reading exists, so a true 0 is
// shown as "0 dBm" and a missing one as "Unknown".
std::string RSSIText(CWSDevicePropsMap& props) {
  int8_t c = 0;
  return props.GetInt8(WSP_RSSI, c) ? Num(c) + " dBm" : std::string("Unknown");
}

// The hex text decoded as the devices list writes identifiers (the first
// pair is the last byte); an odd last digit is ignored.
TPropValue DecodeTarget(const std::string& sHex) {
  // Two digits make a byte and the integer division drops an odd one: "0A1B" gives the bytes 1B
  // 0A, and "0A1" gives just 0A. Empty text gives an empty value without calling the converter.
  TPropValue v(sHex.size() / 2);
  if (!v.empty()) (void)mu::HexToBinRev(sHex.data(), static_cast<int>(v.size() * 2), v.data());
  return v;
}

// The measuring page, which reloads the signal page after 2 seconds.
bool WriteMeasuringPage(IWebServerExtContext* pContext, uint16_t usAddress) {
  char szPage[300];
  const int iLength = mu::SNPrintF(
      szPage, sizeof(szPage),
      "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Measuring RSSI</title>"
      "<meta http-equiv='refresh' content='2;url=edit_signal_params?address=%d'/></head><body><p>Measuring...</p>"
      "</body></html>",
      usAddress);
  // A formatter of this kind can report the length it wanted rather than the length it wrote. The
  // cap of 299 keeps the string from reading past szPage.
  return WritePage(pContext, std::string(szPage, static_cast<size_t>(std::min<int>(iLength, sizeof(szPage) - 1)))) != 0;
}

bool EditSignalParamsWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                         CWSDevicePropsMap& props, const CURLParamsMap&) {
  // The map can be null. The page is still served then, without the target section.
  std::shared_ptr<CWSDevicesMap> pMap = pExtension->GetDevicesMap();
  int8_t cMinimum = 0;
  // Kept apart from the value so that an unknown minimum shows as an empty box and not as 0.
  const bool bHasMinimum = props.GetInt8(WSP_MIN_RSSI, cMinimum);
  const uint16_t usWord = props.GetUInt16(WSP_FLAGS2, 0);
  TPropValue vTarget;
  const bool bHasTarget = props.GetValue(kTestTarget, vTarget) > 0;
  std::string sTargetRSSI = "Unknown";
  if (bHasTarget && pMap) {
    CStickyScope targetScope;
    // The target is stored as a hardware identifier, so its device has to be searched for by that
    // property. The RSSI shown is the one held in the target's own properties; if no device
    // matches, the text stays "Unknown". pTarget is used only while targetScope lives.
    CWSDevice* pTarget = pMap->FindDeviceWithProperty(WSP_HARDWARE_ID, static_cast<int>(vTarget.size()),
                                                      vTarget.data(), usAddress, targetScope);
    if (pTarget) sTargetRSSI = RSSIText(pTarget->Props());
  }
  const std::string sAddress = Num(usAddress);
  // Ends at "ext_addr=" because the scripts below append the chosen option's value. The ampersand
  // is written as an entity since the text sits inside an HTML attribute, and the browser turns it
  // back before the script runs.
  const std::string sChangeTarget = "measure_signal_chg_tgt?address=" + sAddress + "&amp;ext_addr=";

  std::string sPage = PageHead("DIVU: Network Signal");
  sPage += "<h1>DIVU: Network Signal</h1><p>Device: " + EscapedName(props) +
           "</p><p><a href='main_devices'>Devices List</a></p>";
  sPage += "<form name='input' action='set_signal_params' method='post'>"
           "<input type='hidden' name='address' value='" + sAddress + "'/>";
  // The button leaves the page with a plain GET, so values typed into the form but not submitted
  // are not saved.
  sPage += "<table><tr><td>Last measured RSSI:</td><td>" + RSSIText(props) +
           "</td><td><input type='button' value='Measure' onclick=\"location.href='measure_signal?address=" + sAddress +
           "'\"/></td></tr>";
  sPage += "<tr><td>Minimal RSSI [-128 - 127]:</td><td><input type='text' name='min_rssi' value='" +
           (bHasMinimum ? Num(cMinimum) : std::string()) + "'/> dBm</td></tr></table>";
  sPage += "<p>" + SignalBox("low_signal_alarm", usWord, WSF2_LOW_SIGNAL_ALARM) +
           "Generate an alarm when the signal drops below minimum.</p><p>" +
           SignalBox("standalone_rssi_test", usWord, kSigStandalone) + "Standalone signal test.</p>";
  const int iCount = pMap ? pMap->GetNumDevices() : 0;
  std::vector<uint16_t> vAddresses(static_cast<size_t>(std::max(iCount, 0)));
  // The device itself is in the list, so a target can exist only with two or more. The number that
  // GetDevices returns is used from here on, as the map may have changed since it was counted. A
  // count above 1 also implies that pMap is not null.
  const int iListed = iCount > 1 ? pMap->GetDevices(vAddresses.data(), iCount) : 0;
  if (iListed > 1) {
    std::string sOptions;
    for (int i = 0; i < iListed; ++i) {
      if (vAddresses[static_cast<size_t>(i)] == usAddress) continue;
      // Declared inside the loop so that the hold on one device ends before the next is fetched.
      CStickyScope otherScope;
      CWSDevice* pOther = pMap->GetDevice(vAddresses[static_cast<size_t>(i)], otherScope);
      // A device can leave the map after its address was copied.
      if (!pOther) continue;
      TPropValue vID;
      std::string sName;
      // An option needs the identifier as its value and the name as its label, so a device lacking
      // either one is not offered.
      if (pOther->Props().GetValue(WSP_HARDWARE_ID, vID) <= 0 || !pOther->Props().GetString(WSP_DEVICE_NAME, sName) ||
          sName.empty())
        continue;
      std::string sHex;
      // The reverse of DecodeTarget: the bytes 1B 0A become "0A1B", which decodes to 1B 0A again
      // when posted. Both must keep the same byte order, or an unchanged target would look changed
      // on each submit.
      mu::BufferToHexRev(vID.data(), static_cast<int>(vID.size()), mu::eLetterCaseUpper, sHex);
      sOptions += "<option value='" + sHex + "'" + (bHasTarget && vID == vTarget ? " selected" : "") + ">" +
                  Escaped(sName) + "</option>";
    }
    // Choosing another device acts at once: the script goes to measure_signal_chg_tgt, which
    // stores the target and starts a measurement without the form being submitted.
    sPage += "<table><tr><td>Standalone signal test target device:</td><td>"
             "<select id='target_test_address' name='target_test_address' onchange=\"location.href='" +
             sChangeTarget + "'+this.value\">" + sOptions + "</select></td></tr>";
    sPage += "<tr><td>Last measured RSSI for target:</td><td>" + sTargetRSSI +
             "</td><td><input type='button' value='Measure' onclick=\"location.href='" + sChangeTarget +
             "'+document.getElementById('target_test_address').value\"/></td></tr></table>";
  }
  const int iClosed = (usWord & kSigNormClosed) ? 1 : 0;
  sPage += "<table border='1'><tr><td>Output Port 1</td><td>" + SignalBox("setout1", usWord, kSigSetOut1) +
           "Set automatically</td></tr><tr><td>Output Port 2</td><td>" + SignalBox("setout2", usWord, kSigSetOut2) +
           "Set automatically</td></tr><tr><td>Automatic output polarity</td><td>"
           "<select id='norm_closed' name='norm_closed'>" +
           Option(0, iClosed, "Normally Open") + Option(1, iClosed, "Normally Closed") +
           "</select></td></tr><tr><td>Green LED</td><td>" + SignalBox("led", usWord, kSigLED) +
           "Light automatically</td></tr></table>";
  sPage += "<input type='submit' value='Submit'/></form></body></html>";
  return WritePage(pContext, sPage) != 0;
}

}  // namespace

bool EditSignalParams(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                      const std::string&, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("DIVU::ESP");
  return ServeDevicePage(pExtension, pContext, params, EditSignalParamsWork);
}

namespace {

// Builds a list of the values that differ from the stored ones. The stored flag word is the
// starting point, so bits without a control on the page survive.
bool SetSignalParamsWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                        CWSDevicePropsMap& props, const CURLParamsMap& form) {
  const int iMinimum = form.GetParamInt("min_rssi", 0), iClosed = form.GetParamInt("norm_closed", -1);

  CPropertyList list;
  int8_t cStored = 0;
  // The minimum is also sent when the device has none stored, even if the form says 0; comparing
  // with cStored alone would miss that case.
  if (!props.GetInt8(WSP_MIN_RSSI, cStored) || cStored != iMinimum) (void)list.AppendUInt8(WSP_MIN_RSSI, iMinimum);
  const uint16_t usStored = props.GetUInt16(WSP_FLAGS2, 0);
  uint16_t usWord = usStored;
  // With 0x1800 stored (LED and output 1) and only "setout1" ticked, the word becomes 0x1000.
  for (const SSignalBox& box : kSignalBoxes) usWord = WithBits(usWord, box.usBit, IsChecked(form, box.szField));
  // A missing select (-1) keeps the stored polarity. In the example above, choosing "Normally
  // Closed" turns 0x1000 into 0x5000.
  if (iClosed >= 0) usWord = WithBits(usWord, kSigNormClosed, iClosed > 0);
  if (usWord != usStored) (void)list.AppendUInt16(WSP_FLAGS2, usWord);
  std::string sTarget;
  // The page leaves this field out when there are too few devices to choose from, and the stored
  // target then stays. Text longer than 16 digits is passed over too, while the other settings
  // still go out.
  if (form.GetParam("target_test_address", sTarget) && sTarget.size() <= static_cast<size_t>(kTargetHexMaximum)) {
    const TPropValue vTarget = DecodeTarget(sTarget);
    TPropValue vStored;
    (void)props.GetValue(kTestTarget, vStored);
    // Bytes are compared, not text, so the letter case of the hex digits makes no difference.
    if (vTarget != vStored) (void)list.AppendPropertyItem(static_cast<int>(vTarget.size()), kTestTarget, vTarget.data());
  }
  // Unlike the ports form, this one sends no message when nothing changed.
  if (!list.Empty()) SendPropertyList(pExtension, usAddress, list);
  return WriteHTMLRedirect_WSCL(pContext, 0, "main_devices") != 0;
}

}  // namespace

bool SetSignalParams(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                     const std::string&, CURLParamsMap&, const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("DIVU::SSP");
  return ServeDeviceForm(pExtension, pContext, pBody, iLength, kAddressNotListed, SetSignalParamsWork);
}

// Only asks the sensor for its RSSI and does not wait for the answer. The measuring page reloads
// the signal page 2 seconds later, which shows whatever value has been stored by then.
bool MeasureSignal(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                   const std::string&, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("DIVU::MS");
  bool bResult = false;
  // This GET causes a message to the sensor, so the check has to come before anything is sent.
  if (RefuseCrossSite(pContext, bResult)) return bResult;
  uint16_t usAddress = 0;
  // When no address can be read, bResult already holds the value to return and no query goes out.
  if (!ReadAddress(pContext, params, usAddress, bResult)) return bResult;
  (void)pExtension->SendToWire(WMT_QUERY, WSP_RSSI, usAddress, 0, nullptr);
  return WriteMeasuringPage(pContext, usAddress);
}

// Two messages leave here: an RSSI query to the target device, and the new target identifier to
// the device at usAddress.
bool MeasureSignalChangeTarget(CWSControlWebExtension* pExtension, CWSControlSessionContext*,
                               IWebServerExtContext* pContext, const std::string&, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("DIVU::MSCT");
  bool bResult = false;
  if (RefuseCrossSite(pContext, bResult)) return bResult;
  uint16_t usAddress = 0;
  if (!ReadAddress(pContext, params, usAddress, bResult)) return bResult;
  std::string sHex;
  if (!params.GetParam("ext_addr", sHex)) return WriteHTMLTextError_WSCL(pContext, "No extended address") != 0;
  // At most 16 digits, or 8 bytes, are accepted. Here a wrong length ends the request with an
  // error, whereas the signal form just skips the field.
  if (sHex.empty() || sHex.size() > static_cast<size_t>(kTargetHexMaximum))
    return WriteHTMLTextError_WSCL(pContext, "Invalid extended address length") != 0;
  const TPropValue vTarget = DecodeTarget(sHex);
  // If the map is null or the target is not in it, only the query is dropped; the target is still
  // set on the device below.
  if (std::shared_ptr<CWSDevicesMap> pMap = pExtension->GetDevicesMap()) {
    CStickyScope scope;
    CWSDevice* pTarget = pMap->FindDeviceWithProperty(WSP_HARDWARE_ID, static_cast<int>(vTarget.size()),
                                                      vTarget.data(), usAddress, scope);
    // The identifier only finds the device; messages are addressed by short address, which is read
    // while scope still holds the device.
    if (pTarget) (void)pExtension->SendToWire(WMT_QUERY, WSP_RSSI, pTarget->GetShortAddress(), 0, nullptr);
  }
  (void)pExtension->SendToWire(WMT_SET, kTestTarget, usAddress, static_cast<unsigned short>(vTarget.size()),
                               vTarget.data());
  // Takes the address of the device being edited, not the target's, so the reload returns to the
  // page the user came from.
  return WriteMeasuringPage(pContext, usAddress);
}

}  // namespace divu
}  // namespace wsensor

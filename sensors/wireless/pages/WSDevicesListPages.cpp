// What every "DIVU" page shares (the address rule, the device lookup, the
// error and redirect pages, the property list, escaping) and the pages of
// the devices list: the list itself, the map's restart, the wire's
// disconnect and a device's reset and factory defaults.
#include <algorithm>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextConversion.h"
#include "core/TimeComponents.h"
#include "core/WebHelpers.h"
#include "core/XmlWriter.h"
#include "messaging/hub/HubBase.h"
#include "sensors/wireless/pages/WSPages.h"

namespace wsensor {

namespace {

// The page of a format with one text, in a buffer of the format's length,
// the text's and 20.
int WriteFormattedPage(IWebServerExtContext* pContext, const char* szFormat, size_t nFormat, int iNumber,
                       const char* szText, bool bNumberFirst) {
  // The format's size already counts its terminator and the placeholders, so the 20 spare bytes
  // leave room for a number of up to 11 characters.
  std::string sPage(nFormat + strlen(szText) + 20, '\0');
  const int iSize = static_cast<int>(sPage.size());
  const int iLength = bNumberFirst ? mu::SNPrintF(&sPage[0], iSize, szFormat, iNumber, szText)
                                   : mu::SNPrintF(&sPage[0], iSize, szFormat, szText);
  // Trims the buffer to the text written, without the terminator and the spare bytes. A negative
  // result gives an empty page, and a length beyond the buffer is held to what fits.
  sPage.resize(static_cast<size_t>(std::min(std::max(iLength, 0), iSize - 1)));
  return divu::WritePage(pContext, sPage);
}

}  // namespace

// A null message gives an error page with no detail. The text enters the HTML as it stands, so
// anything that may hold markup has to go through Escaped first.
int WriteHTMLTextError_WSCL(IWebServerExtContext* pContext, const char* szMessage) {
  static const char kFormat[] =
      "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Error</title>"
      "</head><body><p style='text-align:center;color:red;'><h1>Error: %s</h1></p></body></html>";
  return WriteFormattedPage(pContext, kFormat, sizeof(kFormat), 0, szMessage ? szMessage : "", false);
}

// Sends a page whose refresh header makes the browser move on: 2 and main_devices give
// "2;url=main_devices". A refused target writes nothing and returns 0, which the handlers report
// as false.
int WriteHTMLRedirect_WSCL(IWebServerExtContext* pContext, int iSeconds, const char* szURL) {
  static const char kFormat[] =
      "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Redirect</title>"
      "<meta http-equiv='refresh' content='%d;url=%s'/></head><body><p>Redirecting</p></body></html>";
  // The pages' own relative targets only: never a way off this interface.
  if (!szURL || !mu::IsRelativeWebTarget(szURL, static_cast<int>(strlen(szURL)))) return 0;
  return WriteFormattedPage(pContext, kFormat, sizeof(kFormat), iSeconds, szURL, true);
}

namespace divu {

// An item is its length, its id and then the value: id 28 with the two-byte value 300 is stored as
// 02 1C 2C 01. The length has to fit one byte, and an item that does not fit is refused before
// anything is written, so the list stays well formed.
bool CPropertyList::AppendPropertyItem(int iLength, uint8_t ucID, const void* pValue) {
  if (iLength < 0 || iLength > 255 || m_iLength + 2 + iLength > kPropertyListSize) return false;
  m_aucData[m_iLength] = static_cast<uint8_t>(iLength);
  m_aucData[m_iLength + 1] = ucID;
  if (iLength > 0) memcpy(m_aucData + m_iLength + 2, pValue, static_cast<size_t>(iLength));
  m_iLength += 2 + iLength;
  return true;
}

// Only the low eight bits are stored, so -1 becomes FF.
bool CPropertyList::AppendUInt8(uint8_t ucID, int iValue) {
  const uint8_t uc = static_cast<uint8_t>(iValue & 0xFF);
  return AppendPropertyItem(1, ucID, &uc);
}

// Splits the value by shifts, so the low byte comes first whatever the processor's byte order:
// 1000 is stored as E8 03.
bool CPropertyList::AppendUInt16(uint8_t ucID, int iValue) {
  const uint8_t auc[2] = {static_cast<uint8_t>(iValue & 0xFF), static_cast<uint8_t>((iValue >> 8) & 0xFF)};
  return AppendPropertyItem(2, ucID, auc);
}

std::string Num(int iValue) {
  std::string s;
  return mu::IntToString(iValue, s);
}

std::string Escaped(std::string sText) {
  mu::EscapeXML(sText);
  return sText;
}

// The limit counts bytes, not characters. With a limit of 2, the bytes 61 C3 A9 are cut to 61: the
// cut would fall before A9, a continuation byte, so it steps back to the lead byte C3 and leaves
// that character out whole.
std::string CutUTF8(const std::string& sText, size_t uMaximum) {
  if (sText.size() <= uMaximum) return sText;
  size_t n = uMaximum;
  // Back to the lead byte of a character the cut would split.
  while (n > 0 && (static_cast<uint8_t>(sText[n]) & 0xC0) == 0x80) --n;
  return sText.substr(0, n);
}

// An identifier that is unreported or empty gives empty text, which leaves a blank cell in the
// list.
std::string HardwareIDText(CWSDevicePropsMap& props) {
  TPropValue v;
  std::string s;
  if (props.GetValue(WSP_HARDWARE_ID, v) > 0) mu::BufferToHexRev(v.data(), static_cast<int>(v.size()), mu::eLetterCaseUpper, s);
  return s;
}

std::string VersionText(CWSDevicePropsMap& props) {
  const uint32_t u = props.GetUInt32(WSP_SOFTWARE_VERSION, 0);
  if (u == 0) return std::string();
  return Num(static_cast<int>(u >> 24)) + "." + Num(static_cast<int>((u >> 16) & 0xFF)) + "." +
         Num(static_cast<int>((u >> 8) & 0xFF)) + "." + Num(static_cast<int>(u & 0xFF));
}

// The result is ready to go into HTML; escaping it again would show the entities instead of the
// characters.
std::string EscapedName(CWSDevicePropsMap& props) {
  std::string s;
  (void)props.GetString(WSP_DEVICE_NAME, s);
  return Escaped(s);
}

// A missing field and a value other than "on" both count as unticked.
bool IsChecked(const CURLParamsMap& form, const char* szName) {
  std::string s;
  return form.GetParam(szName, s) && s == "on";
}

// Changes just the given bits: 0x0028 with 0x0008 cleared is 0x0020. The cast is needed because
// the operators widen the words to int.
uint16_t WithBits(uint16_t usWord, uint16_t usBits, bool bSet) {
  return static_cast<uint16_t>(bSet ? (usWord | usBits) : (usWord & ~usBits));
}

// With a mask of several bits, all of them must be set: word 0x0008 against mask 0x0018 is not
// checked.
const char* Checked(uint16_t usWord, uint16_t usBits) { return (usWord & usBits) == usBits ? " checked" : ""; }
const char* Selected(int iValue, int iStored) { return iValue == iStored ? " selected" : ""; }

// The text goes in unescaped, so the caller supplies it ready for HTML.
std::string Option(int iValue, int iStored, const std::string& sText) {
  return "<option value='" + Num(iValue) + "'" + Selected(iValue, iStored) + ">" + sText + "</option>";
}

// The same form must hold a hidden input of the given name, already set to the stored value: the
// script copies a choice into it only when the user changes the list.
std::string CopyingSelect(const char* szHidden, const std::string& sOptions) {
  return std::string("<select onchange='this.form.") + szHidden + ".value=this.value'>" + sOptions + "</select>";
}

std::string PageHead(const char* szTitle) {
  return std::string("<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>") +
         szTitle + "</title></head><body>";
}

int WritePage(IWebServerExtContext* pContext, const std::string& sPage) {
  return mu::WriteHttpContent("text/html", true, sPage.data(), static_cast<int>(sPage.size()), pContext);
}

// On false the error page has already been written and bResult is what the handler returns; on
// true bResult is left alone. A missing address reads as -1 and is refused, while address 0 is
// accepted.
bool ReadAddress(IWebServerExtContext* pContext, const CURLParamsMap& params, uint16_t& usAddress, bool& bResult) {
  const int iAddress = params.GetParamInt("address", -1);
  if (iAddress < 0) {
    bResult = WriteHTMLTextError_WSCL(pContext, "Invalid device address") != 0;
    return false;
  }
  usAddress = static_cast<uint16_t>(iAddress & 0xFFFF);
  return true;
}

// The scope keeps the device held after this method lets go of the map, so the pointer is good for
// as long as the caller's scope lives. Having no map is answered like a device that is not listed.
CWSDevice* LookUpDevice(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                        CStickyScope& scope, const char* szMissing, bool& bResult) {
  std::shared_ptr<CWSDevicesMap> pMap = pExtension->GetDevicesMap();
  CWSDevice* pDevice = pMap ? pMap->GetDevice(usAddress, scope) : nullptr;
  if (!pDevice) bResult = WriteHTMLTextError_WSCL(pContext, szMissing) != 0;
  return pDevice;
}

// True means refused and answered, so the caller must stop there. Handlers call it before they do
// anything that has an effect.
bool RefuseCrossSite(IWebServerExtContext* pContext, bool& bResult) {
  if (!pContext->IsCrossSiteRequest()) return false;
  bResult = WriteHTMLTextError_WSCL(pContext, "Cross-site request refused") != 0;
  return true;
}

bool OpenDevicePage(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, const CURLParamsMap& params,
                    SDeviceRequest& request, bool& bResult) {
  if (!ReadAddress(pContext, params, request.usAddress, bResult)) return false;
  request.pDevice = LookUpDevice(pExtension, pContext, request.usAddress, request.scope, kAddressNotListed, bResult);
  return request.pDevice != nullptr;
}

// The order matters: the origin is checked before the body is parsed, and the address is read
// before the lookup that needs it. A null body is parsed as empty and so ends at the address
// error.
bool OpenDeviceForm(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, const void* pBody,
                    int iLength, const char* szMissing, SDeviceRequest& request, bool& bResult) {
  if (RefuseCrossSite(pContext, bResult)) return false;
  // The URL's parameters of a POST are not read.
  request.form.FromBuffer(static_cast<const char*>(pBody), pBody ? iLength : 0);
  if (!ReadAddress(pContext, request.form, request.usAddress, bResult)) return false;
  request.pDevice = LookUpDevice(pExtension, pContext, request.usAddress, request.scope, szMissing, bResult);
  return request.pDevice != nullptr;
}

bool ServeDevicePage(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, const CURLParamsMap& params,
                     PFN_DEVICE_PAGE pfnPage) {
  bool bResult = false;
  // Lives until the page function returns, and its scope holds the device that long, so the
  // properties passed below stay valid. The request's form is not filled here; the parameters
  // serve only to find the device.
  SDeviceRequest request;
  if (!OpenDevicePage(pExtension, pContext, params, request, bResult)) return bResult;
  return pfnPage(pExtension, pContext, request.usAddress, request.pDevice->Props(), request.form);
}

// Form counterpart of ServeDevicePage: the address comes from the posted body, and the worker
// receives the parsed form. A refusal returns the result of writing its error page, and the worker
// is not run.
bool ServeDeviceForm(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, const void* pBody,
                     int iLength, const char* szMissing, PFN_DEVICE_PAGE pfnForm) {
  bool bResult = false;
  SDeviceRequest request;
  if (!OpenDeviceForm(pExtension, pContext, pBody, iLength, szMissing, request, bResult)) return bResult;
  return pfnForm(pExtension, pContext, request.usAddress, request.pDevice->Props(), request.form);
}

void SendPropertyList(CWSControlWebExtension* pExtension, uint16_t usAddress, const CPropertyList& list) {
  // A failed send is logged by the sender; the page goes on all the same.
  (void)pExtension->SendToWire(WMT_SET, WSP_LIST, usAddress, static_cast<unsigned short>(list.Length()),
                               list.Data());
}

// ---- The pages of the devices list --------------------------------------------------------------

bool DIVURootPage(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext* pContext,
                  const std::string&, CURLParamsMap&) {
  return WriteHTMLRedirect_WSCL(pContext, 0, "main_devices") != 0;
}

namespace {

// An unreported role arrives as 255 and falls to the default, giving a blank cell.
const char* RoleText(int iRole) {
  switch (iRole) {
    case 0: return "Coordinator";
    case 1: return "Router";
    case 2: return "End Device";
    default: return "";
  }
}

std::string Cell(const std::string& sText) { return "<td>" + sText + "</td>"; }

// The cells must keep the order and number of the 13 column headings in MainDevices. Cells that do
// not apply are written empty so that later columns stay in line.
void AppendDeviceRow(std::string& sPage, uint16_t usAddress, CWSDevice& device) {
  CWSDevicePropsMap& props = device.Props();
  const std::string sAddress = Num(usAddress);
  char szHex[8];
  (void)mu::SNPrintF(szHex, sizeof(szHex), "%04X", usAddress);
  const uint16_t usFlags = props.GetUInt16(WSP_FLAGS1, 0);
  int8_t cRSSI = 0;
  // The two-argument read tells a missing value from a real 0; without a reading the link shows
  // the word "Signal" so it can still be clicked.
  const std::string sSignal = props.GetInt8(WSP_RSSI, cRSSI) ? Num(cRSSI) + " dBm" : std::string("Signal");
  // 0xFFFF stands for no known parent and shows blank, so a parent with address 0 still appears as
  // "0".
  const uint16_t usParent = props.GetUInt16(44, 0xFFFF);
  sPage += "<tr>" + Cell(sAddress) + Cell(szHex) + Cell(HardwareIDText(props)) + Cell(VersionText(props)) +
           Cell(EscapedName(props)) + Cell(RoleText(props.GetUInt8(WSP_ROLE, 255))) +
           Cell("<a href='edit_general_device?address=" + sAddress + "'>General</a>") +
           Cell("<a href='edit_ports?address=" + sAddress + "'>Ports</a>") +
           Cell((usFlags & 0x0001) ? "<a href='edit_accelerometer?address=" + sAddress + "'>Accelerometer</a>"
                                   : std::string()) +
           Cell((usFlags & 0x0200) ? "<a href='uart_exchange?address=" + sAddress + "'>UART</a>" : std::string()) +
           Cell("<a href='edit_signal_params?address=" + sAddress + "'>" + sSignal + "</a>") +
           Cell(usParent == 0xFFFF ? std::string() : Num(usParent)) +
           Cell("<input type='button' value='Reset' onclick=\"location.href='reset_device?address=" + sAddress +
                "'\"/>") +
           "</tr>";
}

}  // namespace

bool MainDevices(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                 const std::string&, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("DIVU::MD");
  // Seconds until the browser reloads the list; the URL may override the default.
  const int iRefresh = params.GetParamInt("refresh", 50);
  char szUpTime[50] = {};
  {
    // The inner block lets go of the hub before the devices are walked. Without a hub the time
    // shown is that of a zero span.
    CStickyPtr<IHubBase> pHub(pExtension->GetMessagingProtocol());
    (void)mu::GetTimeSpanString(pHub ? pHub->GetUpTime() / 1000000 : 0, szUpTime, sizeof(szUpTime));
  }
  std::string sPage =
      "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"
      "<title>Wireless Sensor Devices System</title><meta http-equiv='refresh' content='" +
      Num(iRefresh) + "'/></head><body><h1>Wireless Sensor Devices System</h1>";
  sPage += "<table><tr><td>Version</td><td>6.5.0.1</td></tr><tr><td>Up time</td><td>" + Escaped(szUpTime) +
           "</td></tr></table>";
  sPage += "<p><input type='button' value='Refresh' onclick='location.reload()'/>"
           "<input type='button' value='Reset' onclick=\"location.href='reset'\"/>"
           "<input type='button' value='Disconnect Wire' onclick=\"location.href='disconnect_wire'\"/></p>";
  // This reference keeps the map alive for the rest of the method, even if another request
  // restarts it meanwhile.
  std::shared_ptr<CWSDevicesMap> pMap = pExtension->GetDevicesMap();
  const int iCount = pMap ? pMap->GetNumDevices() : 0;
  // The map may change between the count and the copy. The count caps what GetDevices writes, so a
  // device added in between can be left out, and iListed says how many addresses are valid.
  std::vector<uint16_t> vAddresses(static_cast<size_t>(std::max(iCount, 0)));
  const int iListed = iCount < 1 ? 0 : pMap->GetDevices(vAddresses.data(), iCount);
  if (iListed < 1) {
    sPage += "<p>No devices found.</p>";
  } else {
    sPage += "<table border='1'><tr><th>Address (dec)</th><th>Address (hex)</th><th>HW Identifier</th>"
             "<th>Version</th><th>Name</th><th>Role</th><th>General</th><th>Ports</th><th>Accelerometer</th>"
             "<th>UART</th><th>Signal</th><th>Parent</th><th>Reset</th></tr>";
    for (int i = 0; i < iListed; ++i) {
      // A fresh scope for each row releases a device before the next one is looked up.
      CStickyScope scope;
      // A device removed since the addresses were taken is skipped.
      CWSDevice* pDevice = pMap->GetDevice(vAddresses[static_cast<size_t>(i)], scope);
      if (pDevice) AppendDeviceRow(sPage, vAddresses[static_cast<size_t>(i)], *pDevice);
    }
    sPage += "</table>";
  }
  sPage += "</body></html>";
  return WritePage(pContext, sPage) != 0;
}

bool ResetDevicesMap(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                     const std::string&, CURLParamsMap&) {
  bool bResult = false;
  if (RefuseCrossSite(pContext, bResult)) return bResult;
  // Runs before the redirect is written; the two-second delay then gives the list some time before
  // it is shown again.
  pExtension->RestartDevicesMap();
  return WriteHTMLRedirect_WSCL(pContext, 2, "main_devices") != 0;
}

bool DisconnectWire(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                    const std::string&, CURLParamsMap&) {
  bool bResult = false;
  if (RefuseCrossSite(pContext, bResult)) return bResult;
  (void)pExtension->SendToWire(WMT_DISCONNECT_WIRE, 0, 0, 0, nullptr);
  return WriteHTMLRedirect_WSCL(pContext, 1, "main_devices") != 0;
}

namespace {

// A command without data to the address, listed or not.
bool SendDeviceCommand(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, CURLParamsMap& params,
                       EWiredMessageType eType) {
  // Serves both the reset and the factory defaults, which differ only in the message type. The
  // address comes from the request's parameters, as the list's Reset button puts it in the URL,
  // and no lookup is made.
  bool bResult = false;
  if (RefuseCrossSite(pContext, bResult)) return bResult;
  uint16_t usAddress = 0;
  if (!ReadAddress(pContext, params, usAddress, bResult)) return bResult;
  (void)pExtension->SendToWire(eType, 0, usAddress, 0, nullptr);
  return WriteHTMLRedirect_WSCL(pContext, 2, "main_devices") != 0;
}

}  // namespace

bool ResetDevice(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                 const std::string&, CURLParamsMap& params) {
  return SendDeviceCommand(pExtension, pContext, params, WMT_RESET_DEVICE);
}

bool SetDefaultDefaults(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                        const std::string&, CURLParamsMap& params) {
  return SendDeviceCommand(pExtension, pContext, params, WMT_FACTORY_DEFAULTS);
}

}  // namespace divu
}  // namespace wsensor

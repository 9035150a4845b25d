// A sensor's UART pages: the line's baud rate and bridge port, and the
// exchange page whose output frame sends typed text to the sensor and whose
// input frame polls, every second, for what the sensor's line received.
#include "core/FunctionState.h"
#include "core/Locks.h"
#include "core/WebHelpers.h"
#include "sensors/wireless/pages/WSPages.h"

namespace wsensor {
namespace divu {

namespace {

// Text for the sensor goes out in set messages of at most this many bytes.
constexpr int kUARTPieceSize = 100;

// A device's ring from the sensor has one reader: polls of two browsers
// take, write and release their blocks one at a time.
CMutualExclusion g_mtxUARTInput;

// The target sits in a single-quoted script string inside a double-quoted attribute and is not
// escaped here, so it must hold neither kind of quote. The callers pass fixed text followed by a
// number.
std::string UARTButton(const char* szValue, const std::string& sTarget) {
  return std::string("<input type='button' value='") + szValue + "' onclick=\"location.href='" + sTarget + "'\"/>";
}

// The input frame's poll: one request object reused, each reply's text
// added to the text area's value (never as markup), the next poll 1000 ms
// after each completion whatever its status.
const char kInputScript[] =
    "<script type='text/javascript'>\n"
    "var g_request = null;\n"
    "function NewRequest() {\n"
    "  if (window.XMLHttpRequest) return new XMLHttpRequest();\n"
    "  var names = ['Msxml2.XMLHTTP.6.0', 'Msxml2.XMLHTTP.3.0', 'Msxml2.XMLHTTP'];\n"
    "  for (var i = 0; i < names.length; ++i) {\n"
    "    try { return new ActiveXObject(names[i]); } catch (e) {}\n"
    "  }\n"
    "  return null;\n"
    "}\n"
    "function Poll() {\n"
    "  if (!g_request) g_request = NewRequest();\n"
    "  if (!g_request) return;\n"
    "  g_request.open('GET', g_url, true);\n"
    "  g_request.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');\n"
    "  g_request.onreadystatechange = function() {\n"
    "    if (g_request.readyState != 4) return;\n"
    "    if (g_request.status == 200 && g_request.responseText) {\n"
    "      var area = document.getElementById('intext');\n"
    "      area.value = area.value + g_request.responseText;\n"
    "    }\n"
    "    setTimeout(Poll, 1000);\n"
    "  };\n"
    "  g_request.send(null);\n"
    "}\n"
    "window.onload = Poll;\n"
    "</script>";

bool EditUARTParamsWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                       CWSDevicePropsMap& props, const CURLParamsMap&) {
  // The default of 2 must match the one in SetUARTParamsWork. For a device with no stored index
  // the page then posts 2, the handler compares it with 2 and sends nothing.
  const int iIndex = props.GetUInt16(WSP_UART_BAUD_INDEX, 2);
  const std::string sAddress = Num(usAddress);
  std::string sPage = PageHead("DIVU: UART Parameteres");
  sPage += "<h1>DIVU: UART Parameteres</h1><p>Device: " + EscapedName(props) +
           "</p><p><a href='main_devices'>Devices List</a> " + UARTButton("Communicate", "uart_exchange?address=" + sAddress) +
           "</p>";
  // The hidden index starts at the stored value, so a submit with the select untouched posts the
  // current rate.
  sPage += "<form name='input' action='set_uart_params' method='post'>"
           "<input type='hidden' name='address' value='" + sAddress + "'/>"
           "<input type='hidden' name='baud_rate_index' value='" + Num(iIndex) + "'/>";
  std::string sRates;
  // An option's value is the index into kUARTBaudRates, and only its label is the rate. The bound
  // of 5 must not exceed the size of that table.
  for (int i = 0; i < 5; ++i) sRates += Option(i, iIndex, Num(kUARTBaudRates[i]));
  sPage += "<table border='1'><tr><td>Baud Rate</td><td>" + CopyingSelect("baud_rate_index", sRates) +
           "</td><td>Select baud rate for the UART port.</td></tr>"
           "<tr><td>TCP Port</td><td><input type='text' name='tcp_port' value='" +
           Num(props.GetUInt16(WSP_TCP_UART_PORT, 0)) +
           "'/></td><td>Select TCP port for direct TCP to UART communications [0=disable].</td></tr></table>";
  sPage += "<input type='submit' value='Submit'/></form></body></html>";
  return WritePage(pContext, sPage) != 0;
}

}  // namespace

bool EditUARTParams(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                    const std::string&, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("DIVU::EUP");
  return ServeDevicePage(pExtension, pContext, params, EditUARTParamsWork);
}

namespace {

// Sends only what differs from the stored values, using the same defaults as the page for values
// the device has not reported.
bool SetUARTParamsWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                      CWSDevicePropsMap& props, const CURLParamsMap& form) {
  // A missing field gives -1. Zero has to pass the tests below because it is a real choice for
  // both: the first baud rate, and a TCP port of 0 to disable the bridge.
  const int iIndex = form.GetParamInt("baud_rate_index", -1), iPort = form.GetParamInt("tcp_port", -1);
  CPropertyList list;
  if (iIndex >= 0 && iIndex != props.GetUInt16(WSP_UART_BAUD_INDEX, 2)) (void)list.AppendUInt16(WSP_UART_BAUD_INDEX, iIndex);
  if (iPort >= 0 && iPort != props.GetUInt16(WSP_TCP_UART_PORT, 0)) (void)list.AppendUInt16(WSP_TCP_UART_PORT, iPort);
  if (!list.Empty()) SendPropertyList(pExtension, usAddress, list);
  // Leads on to the exchange page rather than the devices list. The temporary string lives until
  // the end of the full expression, so its c_str() stays valid during the call.
  return WriteHTMLRedirect_WSCL(pContext, 0, ("uart_exchange?address=" + Num(usAddress)).c_str()) != 0;
}

}  // namespace

bool SetUARTParams(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                   const std::string&, CURLParamsMap&, const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("DIVU::SUP");
  return ServeDeviceForm(pExtension, pContext, pBody, iLength, kAddressNotListed, SetUARTParamsWork);
}

namespace {

bool UARTExchangeWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                     CWSDevicePropsMap& props, const CURLParamsMap&) {
  const std::string sAddress = Num(usAddress);
  std::string sPage = PageHead("Wireless Sensor UART Messaging");
  sPage += "<h1>Wireless Sensor UART Messaging</h1><p>Device: " + EscapedName(props) +
           "</p><p><a href='main_devices'>Devices List</a> " +
           UARTButton("Parameters", "edit_uart_params?address=" + sAddress) + "</p>";
  // Each frame loads on its own. Sending text reloads only the output frame, so the text gathered
  // in the input frame stays on screen.
  sPage += "<iframe src='uart_out?address=" + sAddress + "' width='400' height='400' seamless></iframe>"
           "<iframe src='uart_in?address=" + sAddress + "' width='400' height='400' seamless></iframe>";
  sPage += "</body></html>";
  return WritePage(pContext, sPage) != 0;
}

}  // namespace

bool UARTExchange(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                  const std::string&, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("DIVU::UE");
  return ServeDevicePage(pExtension, pContext, params, UARTExchangeWork);
}

namespace {

bool UARTOutFormWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                    CWSDevicePropsMap&, const CURLParamsMap&) {
  std::string sPage = PageHead("Output");
  // The form posts to the same name, uart_out, that the frame loads with GET. The GET side draws
  // the empty form and the POST side, UARTOut, sends the text.
  sPage += "Output:<form name='output' action='uart_out' method='post'>"
           "<input type='hidden' name='address' value='" + Num(usAddress) + "'/>"
           "<textarea name='outtext' cols='40' rows='20'></textarea><br/>"
           "<input type='submit' value='Send'/></form></body></html>";
  return WritePage(pContext, sPage) != 0;
}

}  // namespace

bool UARTOutForm(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                 const std::string&, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("DIVU::UOF");
  return ServeDevicePage(pExtension, pContext, params, UARTOutFormWork);
}

namespace {

// Cuts the text into consecutive pieces and sends each as its own set message, in order. Empty
// text sends nothing and still ends in the redirect.
bool UARTOutWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                CWSDevicePropsMap&, const CURLParamsMap& form) {
  std::string sText;
  if (!form.GetParam("outtext", sText)) return WriteHTMLTextError_WSCL(pContext, "No text field") != 0;
  // A failed piece is logged by the sender; the rest still go.
  for (size_t i = 0; i < sText.size(); i += kUARTPieceSize) {
    // The last piece is whatever remains: 250 bytes go out as 100, 100 and 50. The count is in
    // bytes, so a multi-byte character may be split between two messages.
    const size_t n = std::min(sText.size() - i, static_cast<size_t>(kUARTPieceSize));
    (void)pExtension->SendToWire(WMT_SET, WSP_UART_DATA, usAddress, static_cast<unsigned short>(n), sText.data() + i);
  }
  // Redirecting to the GET form means that reloading the frame does not send the text a second
  // time.
  return WriteHTMLRedirect_WSCL(pContext, 0, ("uart_out?address=" + Num(usAddress)).c_str()) != 0;
}

}  // namespace

bool UARTOut(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
             const std::string&, CURLParamsMap&, const void* pBody, int iLength) {
  FUNC_STATE_ENTRY("DIVU::UO");
  return ServeDeviceForm(pExtension, pContext, pBody, iLength, kAddressNotListed, UARTOutWork);
}

namespace {

// Draws the frame that does the polling. The bytes themselves come from GetUARTInput, which the
// script calls through uart_input.
bool UARTInWork(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
               CWSDevicePropsMap&, const CURLParamsMap&) {
  std::string sPage = PageHead("Input");
  // The address is a number: the script's URL holds nothing else.
  sPage += "<script type='text/javascript'>var g_url = 'uart_input?address=" + Num(usAddress) + "';</script>";
  // The script reads g_url, which the line above defines. Its first poll waits for window.onload,
  // by which time the "intext" area it fills exists.
  sPage += kInputScript;
  // "Clear" empties only the text area in the browser; bytes still waiting in the device's ring
  // arrive with the next poll.
  sPage += "Input:<form name='inputform'><textarea id='intext' name='intext' cols='40' rows='20'></textarea><br/>"
           "<input type='button' value='Clear' onclick=\"document.getElementById('intext').value=''\"/></form>"
           "</body></html>";
  return WritePage(pContext, sPage) != 0;
}

}  // namespace

bool UARTIn(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
            const std::string&, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("DIVU::UI");
  return ServeDevicePage(pExtension, pContext, params, UARTInWork);
}

// Answers the input frame's script with plain text instead of a page: it takes one block from the
// device's ring, writes it as the reply, and removes it from the ring only after that.
bool GetUARTInput(CWSControlWebExtension* pExtension, CWSControlSessionContext*, IWebServerExtContext* pContext,
                  const std::string&, CURLParamsMap& params) {
  FUNC_STATE_ENTRY("DIVU::GUI");
  bool bResult = false;
  // It consumes what it returns: another site may not drain it.
  if (RefuseCrossSite(pContext, bResult)) return bResult;
  // A missing address gives -1, which the mask turns into 65535; it is then looked up like any
  // other address.
  const uint16_t usAddress = static_cast<uint16_t>(params.GetParamInt("address", -1) & 0xFFFF);
  std::shared_ptr<CWSDevicesMap> pMap = pExtension->GetDevicesMap();
  // Declared at function level because pDevice and its ring are used until the return. A narrower
  // scope would end the hold on the device while the block is still being written.
  CStickyScope scope;
  CWSDevice* pDevice = pMap ? pMap->GetDevice(usAddress, scope) : nullptr;
  CSafeStreamBuffer* pRing = pDevice ? pDevice->GetOrAddUARTStreamBufferFromSensor() : nullptr;
  // An unknown device gets an empty text reply, not an error page, so the script has nothing to
  // add to its text area and simply polls again.
  if (!pRing) return mu::WriteHttpContent("text/plain", true, nullptr, 0, pContext) != 0;
  // Held until the return, so that taking, writing and committing a block form one step. Without
  // it two polls could be given the same block and both commit it. The mutex is shared by all
  // devices, so polls for different sensors take turns too.
  CMutexProtection lock(g_mtxUARTInput);
  int iSize = 0;
  void* pBlock = pRing->PollBlockToRead(iSize);
  // With no block the size is forced to 0, which gives an empty reply and skips the commit below.
  if (!pBlock) iSize = 0;
  // The reply is written straight from the ring's block, so the commit has to follow it: once
  // committed, the space may be filled with new data.
  const int iWritten = mu::WriteHttpContent("text/plain", true, pBlock, iSize, pContext);
  // A reply not written leaves the bytes for the next poll.
  if (iWritten != 0 && iSize > 0) (void)pRing->CommitReadBlock(pBlock, iSize);
  return iWritten != 0;
}

}  // namespace divu
}  // namespace wsensor

// The "DIVU" pages: the devices list and the device actions, and each
// device's general, ports, accelerometer, signal and UART pages. The pages
// store nothing: they show the properties the devices map keeps and turn a
// submitted form into one set message of the changed values. kDIVUPages
// fills the extension's two page tables.
//
// Threads: a page runs on the thread that serves its request; it reads the
// map and the props maps through their own locks, holds a reference on each
// device it reads until the page is written, and sends through SendToWire,
// which keeps each frame whole.
#pragma once

#include <cstdint>
#include <string>

#include "core/Sticky.h"
#include "core/WebInterfaces.h"
#include "sensors/wireless/WSControlWebExtension.h"

namespace wsensor {

// The handlers of every row of the two tables.
extern const SWSPageHandlers kDIVUPages;

// The error page (200, text/html) with the message (HTML as given); the
// write's result.
int WriteHTMLTextError_WSCL(IWebServerExtContext* pContext, const char* szMessage);
// The page that sends the browser to the relative URL after iSeconds; the
// write's result (0, nothing written, for a URL that is not relative).
int WriteHTMLRedirect_WSCL(IWebServerExtContext* pContext, int iSeconds, const char* szURL);

namespace divu {

// The room of a form's property list: more than the items of any page
// (names cut to their devices' widths); a frame carries 255 bytes at most.
constexpr int kPropertyListSize = 120;
static_assert(kPropertyListSize <= kWiredMaxDataSize, "a list is one frame");

// A set message's property list: items of a length byte, an id byte and
// the value bytes (integers little-endian).
class CPropertyList {
 public:
  // False, the list unchanged, when the item does not fit.
  bool AppendPropertyItem(int iLength, uint8_t ucID, const void* pValue);
  bool AppendUInt8(uint8_t ucID, int iValue);
  bool AppendUInt16(uint8_t ucID, int iValue);
  int Length() const { return m_iLength; }
  const uint8_t* Data() const { return m_aucData; }
  bool Empty() const { return m_iLength == 0; }

 private:
  uint8_t m_aucData[kPropertyListSize] = {};
  int m_iLength = 0;
};

// The request's form body.
struct SPostBody {
  const void* pBody;
  int iLength;
};

// "%d" of the number.
std::string Num(int iValue);
// The text escaped for the page.
std::string Escaped(std::string sText);
// At most uMaximum bytes of the text, ending on a whole UTF-8 character.
std::string CutUTF8(const std::string& sText, size_t uMaximum);
// Property 14 as upper-case hex, last byte first; empty when absent.
std::string HardwareIDText(CWSDevicePropsMap& props);
// Property 1 as "a.b.c.d", most significant first; empty when absent or 0.
std::string VersionText(CWSDevicePropsMap& props);
// The stored name (property 15), escaped.
std::string EscapedName(CWSDevicePropsMap& props);
// The checkbox's value is exactly "on".
bool IsChecked(const CURLParamsMap& form, const char* szName);
// Sets or clears the bits in the word.
uint16_t WithBits(uint16_t usWord, uint16_t usBits, bool bSet);
// " checked" when the bits are set; " selected" when the values match.
const char* Checked(uint16_t usWord, uint16_t usBits);
const char* Selected(int iValue, int iStored);

// An option of a select, " selected" when it is the stored value.
std::string Option(int iValue, int iStored, const std::string& sText);
// A select without a name that copies its choice into the form's hidden
// field (which the form submits).
std::string CopyingSelect(const char* szHidden, const std::string& sOptions);

// The page's head up to and with <body> (the title escaped by the caller).
std::string PageHead(const char* szTitle);
// Writes the page (200, text/html, cacheable as the pages are).
int WritePage(IWebServerExtContext* pContext, const std::string& sPage);

// The "address" rule: false, with the error page written (its result in
// bResult), when the parameter is missing or negative; else the low 16 bits.
bool ReadAddress(IWebServerExtContext* pContext, const CURLParamsMap& params, uint16_t& usAddress, bool& bResult);
// The device of the address (held by the scope); null, with the error page
// of szMissing written (its result in bResult), when it is not listed.
CWSDevice* LookUpDevice(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, uint16_t usAddress,
                        CStickyScope& scope, const char* szMissing, bool& bResult);
// Another site's page may not act through a link or form of these pages:
// true, with the refusal page written (its result in bResult), when the
// request is cross-site.
bool RefuseCrossSite(IWebServerExtContext* pContext, bool& bResult);
// A device page's request: the address, the device (held until the page
// is written) and, for a form, its body's fields.
struct SDeviceRequest {
  uint16_t usAddress = 0;
  CStickyScope scope;
  CWSDevice* pDevice = nullptr;
  CURLParamsMap form;
};
// A GET page of one device: the address rule and the lookup ("Device
// address not listed"); false, with the error page written (its result in
// bResult), when either fails.
bool OpenDevicePage(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, const CURLParamsMap& params,
                    SDeviceRequest& request, bool& bResult);
// A form of one device: refused when cross-site, the body parsed, then the
// address rule and the lookup (szMissing when not listed), as above.
bool OpenDeviceForm(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, const void* pBody,
                    int iLength, const char* szMissing, SDeviceRequest& request, bool& bResult);
// What a device's page or form does once its request is open: the address,
// the device's properties (the device held meanwhile) and the form's fields
// (empty for a GET page).
typedef bool (*PFN_DEVICE_PAGE)(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext,
                                uint16_t usAddress, CWSDevicePropsMap& props, const CURLParamsMap& form);
// OpenDevicePage (or OpenDeviceForm), then the page's work; the reply's
// result.
bool ServeDevicePage(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, const CURLParamsMap& params,
                     PFN_DEVICE_PAGE pfnPage);
bool ServeDeviceForm(CWSControlWebExtension* pExtension, IWebServerExtContext* pContext, const void* pBody,
                     int iLength, const char* szMissing, PFN_DEVICE_PAGE pfnForm);
// Sends the list as a set message of code 20 to the device.
void SendPropertyList(CWSControlWebExtension* pExtension, uint16_t usAddress, const CPropertyList& list);

constexpr const char kAddressNotListed[] = "Device address not listed";
constexpr const char kDeviceNotListed[] = "Device not listed";

// ---- The handlers, by page family ----
bool DIVURootPage(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                  CURLParamsMap&);
bool MainDevices(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                 CURLParamsMap&);
bool ResetDevicesMap(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                     CURLParamsMap&);
bool DisconnectWire(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                    CURLParamsMap&);
bool ResetDevice(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                 CURLParamsMap&);
bool SetDefaultDefaults(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*,
                        const std::string&, CURLParamsMap&);

bool EditGeneralDevice(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*,
                       const std::string&, CURLParamsMap&);
bool SetGeneralDevice(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                      CURLParamsMap&, const void*, int);
// "%d minutes", "%02d:%02d hours" or "%d days, %d hours" of the minutes.
std::string TimeAliveText(int iMinutes);

bool EditPorts(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
               CURLParamsMap&);
bool SetPortParams(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                   CURLParamsMap&, const void*, int);

bool EditAccelerometer(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*,
                       const std::string&, CURLParamsMap&);
bool SetAccParams(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                  CURLParamsMap&, const void*, int);

bool EditSignalParams(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*,
                      const std::string&, CURLParamsMap&);
bool SetSignalParams(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                     CURLParamsMap&, const void*, int);
bool MeasureSignal(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                   CURLParamsMap&);
bool MeasureSignalChangeTarget(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*,
                               const std::string&, CURLParamsMap&);

bool EditUARTParams(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                    CURLParamsMap&);
bool SetUARTParams(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                   CURLParamsMap&, const void*, int);
bool UARTExchange(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                  CURLParamsMap&);
bool UARTOutForm(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                 CURLParamsMap&);
bool UARTOut(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
             CURLParamsMap&, const void*, int);
bool UARTIn(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
            CURLParamsMap&);
bool GetUARTInput(CWSControlWebExtension*, CWSControlSessionContext*, IWebServerExtContext*, const std::string&,
                  CURLParamsMap&);

}  // namespace divu
}  // namespace wsensor

// The USB gadget on gadgetfs (see UsbGadget.h): the descriptors, the device
// file's configuration, endpoint 0's control requests and the bulk endpoints.
#include "control/usb/UsbGadget.h"

#include <dirent.h>
#include <linux/usb/gadgetfs.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"

namespace {

// Presents a USB device through Linux gadgetfs: it writes the descriptors to the device file,
// answers control requests on a thread of its own and lets other threads read and write one bulk
// pair. The CUSBGadget constructor configures the device file and starts the "ep0" thread, whose
// loop hands setup requests to handle_control. A SET_CONFIGURATION request there opens the
// endpoint files through start_io or closes them through stop_io. Callers reach those files under
// each endpoint's mutex, which is what lets ep0 close them while others use them. The libgadget
// functions forward to one process-wide object that libgadget_init creates.
constexpr uint8_t kDeviceDescriptor[18] = {18, 1, 0x00, 0x02, 0xFF, 0, 0, 0, 0x92, 0x83,
                                           0x89, 0x87, 0x00, 0x02, 1, 2, 3, 1};
// Bytes 2 and 3 stay zero here; build_config fills in the total length in its own copy. Byte 5 is
// the value SET_CONFIGURATION must carry to start the endpoints.
constexpr uint8_t kConfigDescriptor[9] = {9, 2, 0, 0, 1, 1, 0, 0xC0, 0x32};
constexpr uint8_t kInterfaceDescriptor[9] = {9, 4, 0, 0, 2, 0xFF, 0, 0, 0};
constexpr uint8_t kBulkInDescriptor[7] = {7, 5, 0x82, 2, 64, 0, 0};
constexpr uint8_t kBulkOutDescriptor[7] = {7, 5, 0x01, 2, 64, 0, 0};
constexpr uint8_t kInterruptDescriptor[7] = {7, 5, 0x83, 3, 8, 0, 8};
constexpr uint8_t kOsStringDescriptor[18] = {18, 3, 'M', 0, 'S', 0, 'F', 0, 'T', 0,
                                             '1', 0, '0', 0, '0', 0, 0xEE, 0};
constexpr uint8_t kCompatIdDescriptor[40] = {40, 0, 0, 0, 0x00, 0x01, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0x01, 'W', 'I', 'N', 'U', 'S', 'B', 0, 0};

// The extended properties descriptor: one Unicode string property naming the
// interface GUID WinUSB publishes.
struct SExtendedProperties {
  // The size is the sum of what the constructor puts: 10 bytes of header, 10 up to the name, 40
  // for the name (19 characters and a terminator, two bytes each), 4 for the data length and 78
  // for the GUID (38 characters and a terminator). Changing either text means changing 142, 132
  // (142 less the header) and that text's own length.
  uint8_t ab[142] = {};
  SExtendedProperties() {
    size_t n = 0;
    auto put16 = [&](uint16_t v) { ab[n++] = v & 0xFF; ab[n++] = v >> 8; };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
    auto putUtf16 = [&](const char* sz) {
      for (; *sz; ++sz) put16(static_cast<uint8_t>(*sz));
      put16(0);
    };
    put32(142);
    put16(0x0100);
    put16(5);
    put16(1);
    put32(132);
    put32(1);
    put16(40);
    putUtf16("DeviceInterfaceGUID");
    put32(78);
    putUtf16("{F0D77357-5DB0-4f5a-AB8A-A7FADFF44158}");
  }
};
const SExtendedProperties g_extendedProperties;

// Guards the record texts, which the setters change while ep0 may be building a string descriptor
// from them.
CMutualExclusion g_mxStrings;
// The record with index 0 ends the list; both loops over the records stop at it, so it must stay
// last.
SGadgetStringRecord g_aStringRecords[6] = {
    {1, "Velmarix Ltd"}, {2, "VRX Device"}, {3, ""}, {4, ""}, {5, ""}, {0, ""}};
SGadgetStrings g_strings = {0x0409, g_aStringRecords};

libgadget_device g_device = {kDeviceDescriptor,  kConfigDescriptor,   kInterfaceDescriptor,
                             kBulkInDescriptor,  kBulkOutDescriptor,  kInterruptDescriptor,
                             &g_strings,         kOsStringDescriptor, kCompatIdDescriptor,
                             g_extendedProperties.ab, 0xEE};

std::atomic<CUSBGadget*> s_pGadget{nullptr};

// The longest single wait for data under the read endpoint's mutex, and so about how long close_fd
// is held up by a waiting reader.
constexpr int kSliceMilliseconds = 10;
// One gadgetfs event: 8 bytes holding a setup request or a speed, then a 4-byte type.
constexpr int kEventSize = 12;
constexpr int kEventsPerRead = 5;

void SetStringRecord(uint8_t bIndex, const char* szText) {
  CMutexProtection lock(g_mxStrings);
  for (SGadgetStringRecord* p = g_strings.pRecords; p->bIndex != 0; ++p) {
    if (p->bIndex != bIndex) continue;
    // Zeroing first leaves no tail of a longer old text. A text as long as the field or longer is
    // cut and has no terminator, which is why readers of szText use strnlen. A null text empties
    // the record.
    memset(p->szText, 0, sizeof p->szText);
    if (szText) memcpy(p->szText, szText, strnlen(szText, sizeof p->szText));
    return;
  }
}

// A failure named by its label, perror style.
void ReportErrno(const char* szLabel) {
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "%s: %s", szLabel, strerror(errno));
}

// Built byte by byte, so neither alignment nor the host's byte order matters: 0x34, 0x12 gives
// 0x1234.
uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The low four bits are the endpoint number and the top bit the direction: 0x82 gives "ep2in",
// 0x01 gives "ep1out".
std::string EndpointName(const std::string& sFolder, uint8_t bAddress) {
  return sFolder + "/ep" + std::to_string(bAddress & 0x0F) + ((bAddress & 0x80) ? "in" : "out");
}

}  // namespace

CUSBGadget::CUSBGadget(const libgadget_device& rDevice, const std::string& sDevicePath,
                       const std::string& sEndpointFolder)
    : CUSBGadget(rDevice, sDevicePath, sEndpointFolder, nullptr) {}

CUSBGadget::CUSBGadget(const libgadget_device& rDevice, std::unique_ptr<gadgetfs::IGadgetFile> pDevice,
                       const std::string& sEndpointFolder)
    : CUSBGadget(rDevice, "(given device file)", sEndpointFolder, std::move(pDevice)) {}

// The other two constructors delegate here. With a null pDevice, init_device opens sDevicePath; a
// given file is used as it is. If opening or configuring fails, m_pDevice ends up null and no
// thread is started.
CUSBGadget::CUSBGadget(const libgadget_device& rDevice, const std::string& sDevicePath,
                       const std::string& sEndpointFolder, std::unique_ptr<gadgetfs::IGadgetFile> pDevice)
    : m_device(rDevice),
      m_sDevicePath(sDevicePath),
      m_sInPath(EndpointName(sEndpointFolder, rDevice.ep_in_desc[2])),
      m_sOutPath(EndpointName(sEndpointFolder, rDevice.ep_out_desc[2])),
      m_pDevice(std::move(pDevice)) {
  // The high-speed copies; the full-speed slot and image keep 64.
  memcpy(m_abHighSpeedOut, rDevice.ep_out_desc, sizeof m_abHighSpeedOut);
  memcpy(m_abHighSpeedIn, rDevice.ep_in_desc, sizeof m_abHighSpeedIn);
  // Bytes 4 and 5 are the packet size, low byte first: 0x00, 0x02 is 512, the size USB 2.0
  // requires of high-speed bulk endpoints.
  for (uint8_t* p : {m_abHighSpeedOut, m_abHighSpeedIn}) {
    p[4] = 0x00;
    p[5] = 0x02;
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "USB Gadget Vendor=0x%04X Product=0x%04X",
                  GetLE16(rDevice.device_desc + 8), GetLE16(rDevice.device_desc + 10));
  init_device();
  if (!m_pDevice) return;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s ep0 configured", m_sDevicePath.c_str());
  // Set before the thread starts, because RunEp0 leaves its loop as soon as it finds this false.
  m_bRunning = true;
  m_bThreadStarted = StartThread("ep0", nullptr, nullptr);
  if (!m_bThreadStarted) {
    m_bRunning = false;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Could not start ep0 thread",
                    "CUSBGadget::CUSBGadget(const libgadget_device&)");
  }
}

CUSBGadget::~CUSBGadget() {
  // The thread must have ended before the members it uses go away. It closes the endpoints itself
  // on its way out; the stop_io below finds nothing left then.
  Terminate();
  WaitForEnd();
  stop_io();
}

void CUSBGadget::WaitForEnd() {
  // Without a started thread nobody would signal the event, and the wait would never end.
  if (m_bThreadStarted) m_evThreadEnded.Wait(INFINITE_TIMEOUT);
}

void CUSBGadget::init_device() {
  FUNC_STATE_ENTRY("USBG::InDev");
  if (!m_pDevice) m_pDevice = gadgetfs::OpenGadgetFile(m_sDevicePath);
  if (!m_pDevice) {
    ReportErrno(m_sDevicePath.c_str());
    return;
  }
  (void)ConfigureDevice();
}

// Joins configuration, interface and endpoint descriptors, OUT before IN, and returns the length.
// With two endpoints that is 9 + 9 + 2 * 7 = 32 bytes, so pOut needs room for 32.
size_t CUSBGadget::build_config(uint8_t* pOut, bool bHighSpeed) const {
  size_t n = 0;
  memcpy(pOut, m_device.config_desc, 9);
  n += 9;
  memcpy(pOut + n, m_device.interface_desc, 9);
  n += 9;
  const uint8_t* apEndpoints[2] = {bHighSpeed ? m_abHighSpeedOut : m_device.ep_out_desc,
                                   bHighSpeed ? m_abHighSpeedIn : m_device.ep_in_desc};
  // The interface's own endpoint count decides how many follow, capped at the two that exist here.
  const int iCount = std::min<int>(m_device.interface_desc[4], 2);
  for (int i = 0; i < iCount; ++i) {
    memcpy(pOut + n, apEndpoints[i], 7);
    n += 7;
  }
  // The total length goes in low byte first, and into the copy because the source descriptors are
  // constant: 32 becomes 32, 0.
  pOut[2] = static_cast<uint8_t>(n);
  pOut[3] = static_cast<uint8_t>(n >> 8);
  return n;
}

// gadgetfs takes the whole configuration in a single write, so everything is gathered in one
// buffer first: 4 + 32 + 18 = 54 bytes, or 86 with the high-speed image.
int CUSBGadget::ConfigureDevice() {
  FUNC_STATE_ENTRY("USBG::ConfDev");
  uint8_t abWrite[4 + 2 * 32 + 18] = {};  // tag 0, then the images and the device
  size_t n = 4;
  n += build_config(abWrite + n, false);
  if (m_bHighSpeed) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "init_device: m_bHighSpeed setting ep buffer to 512 bytes");
    n += build_config(abWrite + n, true);
  }
  memcpy(abWrite + n, m_device.device_desc, 18);
  n += 18;
  const ssize_t iWritten = m_pDevice->Write(abWrite, n);
  if (iWritten == static_cast<ssize_t>(n)) return 0;
  if (iWritten < 0) {
    ReportErrno("write dev descriptors");
  } else {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: dev init, wrote %d expected %d",
                    "int CUSBGadget::ConfigureDevice()", static_cast<int>(iWritten), static_cast<int>(n));
  }
  // Dropping the file is how the failure reaches the constructor, which then starts no thread;
  // init_device ignores the return value.
  m_pDevice.reset();
  return iWritten < 0 ? -errno : -5;
}

int CUSBGadget::ThreadMain(void*) {
  RunEp0();
  // The object may go as soon as this is signalled.
  m_evThreadEnded.Signal();
  return 0;
}

void CUSBGadget::RunEp0() {
  FUNC_STATE_ENTRY("USBG::thMain");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  uint8_t abEvents[kEventSize * kEventsPerRead];
  while (m_bRunning) {
    szStage = "polling";
    // Polls without waiting and sleeps on m_evPoll instead, so that Terminate can cut the sleep
    // short. An event may therefore wait up to about 100 ms before it is read.
    const int iPoll = m_pDevice->WaitReadable(0);
    if (iPoll < 0) {
      ReportErrno("poll");
      break;
    }
    if (iPoll == 0) {
      szStage = "sleeping after poll timeout";
      m_evPoll.Wait(100);
      // No wake-up is lost by this reset: Terminate clears m_bRunning before it signals, and the
      // loop tests m_bRunning next.
      m_evPoll.Reset();
      continue;
    }
    const ssize_t iRead = m_pDevice->Read(abEvents, sizeof abEvents);
    if (iRead < 0 && errno == EAGAIN) {
      m_evPoll.Wait(1000);
      m_evPoll.Reset();
      continue;
    }
    if (iRead < 0) {
      ReportErrno("ep0 read after poll");
      break;
    }
    if (iRead == 0) {
      // The device file ended (the controller went away): nothing more comes.
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: ep0 closed",
                      "void CUSBGadget::ThreadMain()");
      break;
    }
    // One read can bring several events. 36 bytes give events at 0, 12 and 24; an incomplete tail
    // is left out, and a Terminate in between drops the rest.
    for (ssize_t i = 0; i + kEventSize <= iRead && m_bRunning; i += kEventSize) HandleEvent(abEvents + i);
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Gadget Done.");
  // Reached from each way out of the loop, so callers of ep_read and ep_write get ESHUTDOWN once
  // the thread is done.
  stop_io();
}

// Does nothing while already connected, so a setup after a connect event neither logs again nor
// changes the speed.
void CUSBGadget::MarkConnected(int iSpeed, const char* szFormat) {
  if (m_bConnected) return;
  m_bConnected = true;
  m_iSpeed = iSpeed;
  static const char* const kSpeeds[] = {"low speed", "full speed", "high speed"};
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, szFormat,
                  iSpeed >= 1 && iSpeed <= 3 ? kSpeeds[iSpeed - 1] : "UNKNOWN speed");
  m_bHighSpeed = iSpeed == USB_SPEED_HIGH;
}

void CUSBGadget::HandleEvent(const uint8_t* pEvent) {
  // The type follows the 8-byte union, so it is put together from the halves at offsets 8 and 10.
  const uint32_t ulType = GetLE16(pEvent + 8) | (static_cast<uint32_t>(GetLE16(pEvent + 10)) << 16);
  switch (ulType) {
    case GADGETFS_NOP:
      break;
    case GADGETFS_CONNECT:
      MarkConnected(static_cast<int>(GetLE16(pEvent)), "USB Gadget Connection %s");
      break;
    case GADGETFS_DISCONNECT:
      m_bConnected = false;
      m_iSpeed = 0;
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "USB Gadget Disconnection.");
      break;
    case GADGETFS_SETUP:
      // A setup event carries a request, not a speed: the speed stays.
      if (!m_bConnected) {
        // After a disconnect m_iSpeed is 0, from which MarkConnected would derive "not high
        // speed". Putting the old value back keeps ep_config writing the 512-byte descriptor.
        const bool bHighSpeed = m_bHighSpeed;
        MarkConnected(m_iSpeed, "USB Gadget Connection (setup) %s");
        m_bHighSpeed = bHighSpeed;
      }
      handle_control(pEvent);
      break;
    case GADGETFS_SUSPEND:
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "USB Gadget Suspend.");
      break;
    default:
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: * unhandled event %d",
                      "void CUSBGadget::ThreadMain()", static_cast<int>(ulType));
  }
}

void CUSBGadget::SendControlData(const uint8_t* pData, size_t nLength, uint16_t wLength, bool bInterface) {
  // The host must not get more than it asked for: an 18-byte descriptor requested with wLength 2
  // goes out as 2 bytes.
  const size_t n = std::min<size_t>(nLength, wLength);
  const ssize_t iWritten = m_pDevice->Write(pData, n);
  const char* szSignature = "void CUSBGadget::handle_control(const usb_ctrlrequest*)";
  // gadgetfs gives EIDRM when a newer setup request has replaced this one, so the answer is no
  // longer wanted. bInterface only chooses the wording of the log.
  if (iWritten < 0 && errno == EIDRM) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    bInterface ? "Error in %s: GET_INTERFACE timeout" : "Error in %s: string timeout", szSignature);
  } else if (iWritten < 0) {
    ReportErrno(bInterface ? "write GET_INTERFACE data" : "write string data");
  } else if (static_cast<size_t>(iWritten) != n) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    bInterface ? "Error in %s: short GET_INTERFACE write, %d" : "Error in %s: short string write, %d",
                    szSignature, static_cast<int>(iWritten));
  }
}

void CUSBGadget::StallEp0(uint8_t bRequestType, uint8_t bRequest) {
  // A zero-length transfer against the request's direction.
  const ssize_t iResult = (bRequestType & 0x80) ? m_pDevice->Read(nullptr, 0) : m_pDevice->Write(nullptr, 0);
  // A stall that worked comes back as a failure with EL2HLT. A result of zero or more means that
  // the transfer went through and nothing was stalled.
  if (iResult >= 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: can't stall ep0 for %02x.%02x",
                    "void CUSBGadget::handle_control(const usb_ctrlrequest*)", bRequestType, bRequest);
  } else if (errno != EL2HLT) {
    ReportErrno("ep0 stall");
  }
}

// Runs on the ep0 thread. Each path ends in one of three ways: data sent, a zero-length read as
// acknowledgement, or a stall. A new branch must do the same, or the host is left waiting until
// its request times out.
void CUSBGadget::handle_control(const uint8_t* pSetup) {
  const uint8_t bRequestType = pSetup[0];
  const uint8_t bRequest = pSetup[1];
  const uint16_t wValue = GetLE16(pSetup + 2);
  const uint16_t wIndex = GetLE16(pSetup + 4);
  const uint16_t wLength = GetLE16(pSetup + 6);
  const char* szSignature = "void CUSBGadget::handle_control(const usb_ctrlrequest*)";
  uint8_t abBuffer[usbgadget::kStringBufferSize];

  if (bRequest == 6 /* GET_DESCRIPTOR */) {
    // Only string descriptors are answered here; gadgetfs serves the device and configuration
    // descriptors from what ConfigureDevice wrote. The high byte of wValue is the type and the low
    // byte the index: 0x0302 asks for string 2.
    if (bRequestType != 0x80 || (wValue >> 8) != 3) return StallEp0(bRequestType, bRequest);
    const int iIndex = wValue & 0xFF;
    if (iIndex == 0xEE && m_device.os_string_desc) {
      return SendControlData(m_device.os_string_desc, m_device.os_string_desc[0], wLength, false);
    }
    int iLength;
    {
      // Held while the text is turned into abBuffer and released before the write, so a slow host
      // does not hold up the setters.
      CMutexProtection lock(g_mxStrings);
      // Index 0 asks for the language list, so it is accepted with whatever wIndex; the other
      // indices need the one language offered.
      if (iIndex != 0 && wIndex != m_device.strings->wLanguage) {
        iLength = -EINVAL;
      } else {
        iLength = usb_gadget_get_string(m_device.strings, iIndex, abBuffer);
      }
    }
    if (iLength < 0) return StallEp0(bRequestType, bRequest);
    return SendControlData(abBuffer, static_cast<size_t>(iLength), wLength, false);
  }
  if (bRequest == 9 /* SET_CONFIGURATION */) {
    if (bRequestType != 0) return StallEp0(bRequestType, bRequest);
    // The endpoints are opened before the acknowledgement below, so that the host does not start
    // bulk transfers before start_io has run.
    if (wValue == m_device.config_desc[5]) {
      start_io();
    } else if (wValue == 0) {
      stop_io();
    } else {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: ? illegal config", szSignature);
      return StallEp0(bRequestType, bRequest);
    }
    // The request carries no data from the host, so a zero-length read acknowledges it.
    if (m_pDevice->Read(nullptr, 0) < 0) ReportErrno("ack SET_CONFIGURATION");
    return;
  }
  if (bRequest == 10 /* GET_INTERFACE */) {
    if (bRequestType != 0x81 || wIndex != 0 || wLength > 1) return StallEp0(bRequestType, bRequest);
    const uint8_t bAlternate = 0;
    return SendControlData(&bAlternate, 1, wLength, true);
  }
  if (bRequest == 11 /* SET_INTERFACE */) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "USB_REQ_SET_INTERFACE");
    if (bRequestType != 0x01 || wIndex != 0 || wValue != 0) return StallEp0(bRequestType, bRequest);
    bool bCleared = true;
    // Both endpoints are tried even when the first fails, so each failure is logged; one failure
    // is enough to stall the request.
    for (SEndpoint* pEndpoint : {&m_write, &m_read}) {
      CMutexProtection lock(pEndpoint->mx);
      if (!pEndpoint->pFile || pEndpoint->pFile->Ioctl(GADGETFS_CLEAR_HALT) < 0) {
        // No call has failed in this case, so errno is set by hand to keep ReportErrno from
        // printing an old error.
        if (!pEndpoint->pFile) errno = EBADF;
        ReportErrno(pEndpoint == &m_write ? "reset source fd" : "reset read fd");
        bCleared = false;
      }
    }
    if (!bCleared) return StallEp0(bRequestType, bRequest);
    if (m_pDevice->Read(nullptr, 0) < 0) ReportErrno("ack SET_INTERFACE");
    return;
  }
  // Compared after the standard requests and by number alone, so a vendor code of 6, 9, 10 or 11
  // would never get here.
  if (bRequest == m_device.vendor_code) {
    const uint8_t* pDescriptor = nullptr;
    if (bRequestType == 0xC0 && wIndex == 4) pDescriptor = m_device.compat_id_desc;
    if (bRequestType == 0xC1 && wIndex == 5) pDescriptor = m_device.ext_props_desc;
    // The length is taken from the first byte alone. That holds for the descriptors above because
    // both are shorter than 256 bytes: 40 and 142.
    if (pDescriptor) return SendControlData(pDescriptor, pDescriptor[0], wLength, false);
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: unknown ms vendor request type:%d index:%d",
                    szSignature, bRequestType, wIndex);
    return StallEp0(bRequestType, bRequest);
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: unknown control request: %d", szSignature,
                  bRequest);
  StallEp0(bRequestType, bRequest);
}

std::unique_ptr<gadgetfs::IGadgetFile> CUSBGadget::ep_config(const std::string& sPath, const uint8_t* pDescriptor) {
  const char* szSignature = "int CUSBGadget::ep_config(char*, const char*, const usb_endpoint_descriptor*)";
  std::unique_ptr<gadgetfs::IGadgetFile> pFile = gadgetfs::OpenGadgetFile(sPath);
  if (!pFile) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: %s open %s error %d (%s)", szSignature,
                    "start_io", sPath.c_str(), errno, strerror(errno));
    return nullptr;
  }
  // Tag 1 and the descriptors have to reach the endpoint file in one write: 4 + 7 = 11 bytes, or
  // 18 with the high-speed copy behind the full-speed one.
  uint8_t abWrite[4 + 7 + 7] = {1, 0, 0, 0};
  memcpy(abWrite + 4, pDescriptor, 7);
  size_t n = 11;
  if (m_bHighSpeed) {
    // The direction is told by comparing pointers, so callers must pass m_device's own descriptor;
    // a copy of the IN descriptor would be paired with the OUT one.
    memcpy(abWrite + 11, pDescriptor == m_device.ep_in_desc ? m_abHighSpeedIn : m_abHighSpeedOut, 7);
    n = 18;
  }
  if (pFile->Write(abWrite, n) != static_cast<ssize_t>(n)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: %s config %s error %d (%s)", szSignature,
                    "start_io", sPath.c_str(), errno, strerror(errno));
    return nullptr;
  }
  return pFile;
}

void CUSBGadget::start_io() {
  // A repeated SET_CONFIGURATION with the same value keeps the open files.
  if (m_bIoStarted) return;
  sigset_t all, previous;
  sigfillset(&all);
  // Signals are held off on this thread so that none interrupts the opening and configuring. The
  // function has no early return after this point, so the old mask is put back on success and
  // failure alike.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::unique_ptr<gadgetfs::IGadgetFile> pRead = ep_config(m_sOutPath, m_device.ep_out_desc);
  std::unique_ptr<gadgetfs::IGadgetFile> pWrite;
  if (!pRead) {
    ReportErrno("read_open");
  } else {
    pWrite = ep_config(m_sInPath, m_device.ep_in_desc);
    if (!pWrite) ReportErrno("write_open");
  }
  // Both or neither: a half-open pair would be served as configured.
  if (pRead && pWrite) {
    {
      CMutexProtection lock(m_read.mx);
      m_read.pFile = std::move(pRead);
    }
    {
      CMutexProtection lock(m_write.mx);
      m_write.pFile = std::move(pWrite);
    }
    // Set once both files are in place, so that a caller woken by m_evEndpoints finds them.
    m_bIoStarted = true;
    m_bEndpointsReady = true;
    m_evEndpoints.Signal();
  }
  if (pthread_sigmask(SIG_SETMASK, &previous, nullptr) != 0) ReportErrno("restore sigmask");
}

void CUSBGadget::close_fd(SEndpoint& rEndpoint) {
  CMutexProtection lock(rEndpoint.mx);
  // The file is taken out under the mutex and, being declared after the lock, is closed before the
  // mutex is released. A later reader or writer sees null. Closing twice is harmless, since the
  // second call finds no file.
  std::unique_ptr<gadgetfs::IGadgetFile> pFile = std::move(rEndpoint.pFile);
  if (!pFile) return;
  const int iUnclaimed = pFile->Ioctl(GADGETFS_FIFO_STATUS);
  // ENODEV and EOPNOTSUPP are not logged: the device may be gone already, or the controller may
  // not support the query.
  if (iUnclaimed < 0 && errno != ENODEV && errno != EOPNOTSUPP) ReportErrno("get fifo status");
  if (iUnclaimed > 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: fd %d, unclaimed = %d",
                    "void CUSBGadget::close_fd(int*)", &rEndpoint == &m_read ? 1 : 2, iUnclaimed);
    if (pFile->Ioctl(GADGETFS_FIFO_FLUSH) < 0) ReportErrno("fifo flush");
  }
}

// Can be called in whatever state the endpoints are in. Clearing m_bIoStarted is what allows the
// next SET_CONFIGURATION to open them again.
void CUSBGadget::stop_io() {
  close_fd(m_read);
  close_fd(m_write);
  m_bIoStarted = false;
  m_bEndpointsReady = false;
  m_evEndpoints.Reset();
}

int CUSBGadget::ep_can_read(int iMilliseconds) {
  // Taken before the wait for the endpoints, so iMilliseconds covers that wait and the wait for
  // data together.
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
  if (!m_bEndpointsReady) {
    m_evEndpoints.Wait(static_cast<unsigned long>(std::max(iMilliseconds, 0)));
    // Terminate signals this event without any endpoint being ready; left set, it would make the
    // next wait return at once.
    if (!m_bEndpointsReady) m_evEndpoints.Reset();
  }
  for (;;) {
    if (!m_bRunning) return 0;
    {
      CMutexProtection lock(m_read.mx);
      if (!m_read.pFile) return 0;
      const auto tLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
      // A wait of 25 ms runs as slices of about 10, 10 and 5 ms, with the mutex free in between so
      // that close_fd can get in. Clamping at 0 still gives one look when the time is already up.
      const int iSlice = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(tLeft.count(), kSliceMilliseconds)));
      const int iReady = m_read.pFile->WaitReadable(iSlice);
      // An error counts as "nothing to read" here; ep_read is the one that returns it as -1.
      if (iReady != 0) return iReady > 0 ? 1 : 0;
    }
    if (std::chrono::steady_clock::now() >= tEnd) return 0;
  }
}

ssize_t CUSBGadget::ep_read(void* pBuffer, size_t nSize) {
  // Waits in short slices so that "ep0" can close the file between them.
  while (m_bRunning) {
    CMutexProtection lock(m_read.mx);
    if (!m_read.pFile) {
      errno = ESHUTDOWN;
      return -1;
    }
    const int iReady = m_read.pFile->WaitReadable(kSliceMilliseconds);
    if (iReady < 0) return -1;
    if (iReady > 0) return m_read.pFile->Read(pBuffer, nSize);
  }
  // A Terminate during the wait looks to the caller just like a closed endpoint.
  errno = ESHUTDOWN;
  return -1;
}

ssize_t CUSBGadget::ep_write(const void* pData, size_t nSize) {
  // Held for the whole Write, so closing this endpoint waits until the call returns.
  CMutexProtection lock(m_write.mx);
  if (!m_write.pFile) {
    errno = ESHUTDOWN;
    return -1;
  }
  return m_write.pFile->Write(pData, nSize);
}

// Only asks for the end; WaitForEnd does the waiting. The flag goes first so that whoever wakes up
// on the two signals already finds it false.
void CUSBGadget::Terminate() {
  m_bRunning = false;
  m_evEndpoints.Signal();
  m_evPoll.Signal();
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Terminating gadget library.");
}

libgadget_device* GetDescriptors() { return &g_device; }
// The indices 3, 2 and 1 are those of g_aStringRecords. A new text shows at the host's next string
// request, as the descriptor is built afresh each time.
void SetUSBSerialNumber(const char* szText) { SetStringRecord(3, szText); }
void SetUSBProductName(const char* szText) { SetStringRecord(2, szText); }
void SetUSBManufacturerName(const char* szText) { SetStringRecord(1, szText); }

int libgadget_init(const libgadget_device* pDevice) {
  FUNC_STATE_ENTRY("lgi");
  // A second call succeeds without building another gadget, whatever descriptors it is given.
  if (s_pGadget.load()) return 0;
  const std::string sFolder = mu::UnitPath(std::string("/dev/gadget"));
  DIR* pDir = opendir(sFolder.c_str());
  if (!pDir) return -ENODEV;
  std::string sName;
  while (struct dirent* pEntry = readdir(pDir)) {
    // Skips "." and ".." among others. Before configuration a gadgetfs mount holds the
    // controller's device file, so the first entry that is not a directory is taken.
    if (pEntry->d_type == DT_DIR) continue;
    sName = pEntry->d_name;
    break;
  }
  closedir(pDir);
  if (sName.empty()) return -ENODEV;
  const std::string sPath = sFolder + "/" + sName;
  struct stat st = {};
  if (stat(sPath.c_str(), &st) != 0) return -1;
  // One gadget for the life of the process: it is never deleted.
  s_pGadget.store(new CUSBGadget(*pDevice, sPath, sFolder));
  return 0;
}

int libgadget_ep_can_read(int iMilliseconds) {
  CUSBGadget* pGadget = s_pGadget.load();
  return pGadget ? pGadget->ep_can_read(iMilliseconds) : 0;
}

ssize_t libgadget_ep_read(void* pBuffer, size_t nSize) {
  CUSBGadget* pGadget = s_pGadget.load();
  return pGadget ? pGadget->ep_read(pBuffer, nSize) : -1;
}

ssize_t libgadget_ep_write(const void* pData, size_t nSize) {
  CUSBGadget* pGadget = s_pGadget.load();
  return pGadget ? pGadget->ep_write(pData, nSize) : -1;
}

// Returns when ep0 has ended. The pointer stays set, so later reads and writes fail with ESHUTDOWN
// and libgadget_init does not start a new gadget.
void libgadget_terminate() {
  if (CUSBGadget* pGadget = s_pGadget.load()) {
    pGadget->Terminate();
    pGadget->WaitForEnd();
  }
}

namespace {
// Keeps no state of its own: it puts the process-wide functions behind the interface, so its users
// need not call them directly.
class CProcessGadgetEndpoints final : public IGadgetEndpoints {
 public:
  int Init() override { return libgadget_init(GetDescriptors()); }
  int CanRead(int iMilliseconds) override { return libgadget_ep_can_read(iMilliseconds); }
  ssize_t Read(void* pBuffer, size_t nSize) override { return libgadget_ep_read(pBuffer, nSize); }
  ssize_t Write(const void* pData, size_t nSize) override { return libgadget_ep_write(pData, nSize); }
  void Terminate() override { libgadget_terminate(); }
};
}  // namespace

IGadgetEndpoints& ProcessGadgetEndpoints() {
  static CProcessGadgetEndpoints s_endpoints;
  return s_endpoints;
}

// Turns a UTF-8 record into a string descriptor in UTF-16, low byte first, and returns its length
// or -EINVAL. handle_control holds g_mxStrings around the call. pBuffer must have room for 254
// bytes; an empty text gives just the 2 header bytes.
int usb_gadget_get_string(const SGadgetStrings* pStrings, int iIndex, uint8_t* pBuffer) {
  if (iIndex == 0) {
    pBuffer[0] = 4;
    pBuffer[1] = 3;
    pBuffer[2] = static_cast<uint8_t>(pStrings->wLanguage);
    pBuffer[3] = static_cast<uint8_t>(pStrings->wLanguage >> 8);
    return 4;
  }
  const SGadgetStringRecord* pRecord = pStrings->pRecords;
  while (pRecord->bIndex != 0 && pRecord->bIndex != iIndex) ++pRecord;
  if (pRecord->bIndex == 0) return -EINVAL;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pRecord->szText);
  const uint8_t* pEnd = p + strnlen(pRecord->szText, sizeof pRecord->szText);
  int iUnits = 0;
  // The length has to fit in one byte: 126 units make 2 + 252 = 254, while 127 would make 256.
  // Longer texts are cut without an error.
  while (p < pEnd && iUnits < 126) {
    uint32_t c = *p++;
    if (c >= 0x80) {
      int iMore;
      // The lead byte tells how many bytes follow. C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9,
      // stored as E9 00. Four-byte sequences are refused because their characters do not fit in
      // one 16-bit unit, and so is a continuation byte without a lead.
      if ((c & 0xE0) == 0xC0) {
        iMore = 1;
        c &= 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
        iMore = 2;
        c &= 0x0F;
      } else {
        return -EINVAL;
      }
      for (; iMore > 0; --iMore) {
        // The end is tested before the byte is looked at, so a sequence cut off at the end of the
        // field is refused without reading past it.
        if (p >= pEnd || (*p & 0xC0) != 0x80) return -EINVAL;
        c = (c << 6) | (*p++ & 0x3F);
      }
      // Surrogate values are not characters by themselves, and valid UTF-8 does not contain them.
      if (c >= 0xD800 && c <= 0xDFFF) return -EINVAL;
    }
    pBuffer[2 + 2 * iUnits] = static_cast<uint8_t>(c);
    pBuffer[3 + 2 * iUnits] = static_cast<uint8_t>(c >> 8);
    ++iUnits;
  }
  pBuffer[0] = static_cast<uint8_t>(2 + 2 * iUnits);
  pBuffer[1] = 3;
  return pBuffer[0];
}

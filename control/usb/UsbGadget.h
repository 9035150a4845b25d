// The USB gadget: the unit as a vendor-specific USB peripheral on gadgetfs
// (one bulk OUT endpoint 0x01, one bulk IN endpoint 0x82), answering the
// host's control requests on endpoint 0 from its thread "ep0", including the
// Microsoft OS 1.0 descriptors that bind WinUSB. The binary control channel
// carries its records over the bulk endpoints through the libgadget_* calls.
//
// Threads and locks: "ep0" reads the device file and opens and closes the
// endpoint files; the channel's thread reads and writes them. Each endpoint
// file sits behind its own lock, held for one read, one write or a close and
// never across a wait longer than 10 ms, so no handle is used while it is
// being closed. The string table has one process-wide lock (its setters may
// run while "ep0" answers).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "core/SimpleThread.h"
#include "core/ThreadSafety.h"
#include "platform/GadgetFs.h"

// One record of the string table: index, then UTF-8 text (zero-terminated
// when shorter than the field). Index 0 ends the table.
struct SGadgetStringRecord {
  uint8_t bIndex;
  char szText[127];
};
static_assert(sizeof(SGadgetStringRecord) == 128, "string records are 128 bytes");

struct SGadgetStrings {
  uint16_t wLanguage;
  SGadgetStringRecord* pRecords;
};

// The descriptors the gadget presents (USB 2.0 layouts). The endpoint
// descriptors carry the full-speed packet size; the high-speed one (512) is
// set in the gadget's own copies.
struct libgadget_device {
  const uint8_t* device_desc;     // 18 bytes
  const uint8_t* config_desc;     // 9 bytes; wTotalLength is computed
  const uint8_t* interface_desc;  // 9 bytes
  const uint8_t* ep_in_desc;      // 7 bytes, 0x82
  const uint8_t* ep_out_desc;     // 7 bytes, 0x01
  const uint8_t* ep_int_desc;     // 7 bytes, 0x83; never opened
  SGadgetStrings* strings;
  const uint8_t* os_string_desc;  // string 0xEE, or null
  const uint8_t* compat_id_desc;  // or null
  const uint8_t* ext_props_desc;  // or null
  uint32_t vendor_code;
};

namespace usbgadget {
constexpr int kStringBufferSize = 256;
constexpr size_t kDeviceWriteSize = 86;  // tag, two configuration images, device
}  // namespace usbgadget

class CUSBGadget : public CSimpleThread {
 public:
  // Opens and writes sDevicePath (the controller's file) and starts "ep0";
  // the endpoint files are sEndpointFolder + "/ep1out" and "/ep2in".
  CUSBGadget(const libgadget_device& rDevice, const std::string& sDevicePath, const std::string& sEndpointFolder);
  // The same on a device file already open (a test's or a fuzzer's).
  CUSBGadget(const libgadget_device& rDevice, std::unique_ptr<gadgetfs::IGadgetFile> pDevice,
             const std::string& sEndpointFolder);
  // Terminates and waits for "ep0"; the endpoint files are closed.
  ~CUSBGadget() override;
  CUSBGadget(const CUSBGadget&) = delete;
  CUSBGadget& operator=(const CUSBGadget&) = delete;

  // Whether "ep0" was started (the device file was opened and written).
  bool IsRunning() const { return m_bRunning.load(); }
  // 1 when the OUT endpoint has data within iMilliseconds, else 0.
  int ep_can_read(int iMilliseconds);
  // One read of the OUT endpoint (waiting for it to open and for data while
  // the gadget runs); the count, or -1 (no endpoint, stopped, a failure).
  ssize_t ep_read(void* pBuffer, size_t nSize);
  // One write on the IN endpoint; the count or -1.
  ssize_t ep_write(const void* pData, size_t nSize);
  // Asks "ep0" to stop and wakes waiting readers; returns at once.
  void Terminate();
  // Waits for "ep0" to end (at once when it never ran).
  void WaitForEnd();

  int ThreadMain(void* pArgument) override;

 private:
  struct SEndpoint {
    CMutualExclusion mx;
    std::unique_ptr<gadgetfs::IGadgetFile> pFile GUARDED_BY(mx);
  };

  CUSBGadget(const libgadget_device& rDevice, const std::string& sDevicePath, const std::string& sEndpointFolder,
             std::unique_ptr<gadgetfs::IGadgetFile> pDevice);
  void init_device();
  int ConfigureDevice();
  size_t build_config(uint8_t* pOut, bool bHighSpeed) const;
  void RunEp0();
  void HandleEvent(const uint8_t* pEvent);
  void MarkConnected(int iSpeed, const char* szFormat);
  void handle_control(const uint8_t* pSetup);
  void SendControlData(const uint8_t* pData, size_t nLength, uint16_t wLength, bool bInterface);
  void StallEp0(uint8_t bRequestType, uint8_t bRequest);
  void start_io();
  void stop_io();
  std::unique_ptr<gadgetfs::IGadgetFile> ep_config(const std::string& sPath, const uint8_t* pDescriptor);
  void close_fd(SEndpoint& rEndpoint);

  const libgadget_device m_device;
  uint8_t m_abHighSpeedOut[7];
  uint8_t m_abHighSpeedIn[7];
  std::atomic<bool> m_bHighSpeed{true};
  std::atomic<bool> m_bIoStarted{false};
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bEndpointsReady{false};
  bool m_bConnected = false;  // "ep0" only
  std::atomic<int> m_iSpeed{0};
  const std::string m_sDevicePath;
  const std::string m_sInPath;
  const std::string m_sOutPath;
  std::unique_ptr<gadgetfs::IGadgetFile> m_pDevice;  // "ep0" only once started
  SEndpoint m_read;
  SEndpoint m_write;
  CWinEvent m_evPoll;
  CWinEvent m_evEndpoints;
  CWinEvent m_evThreadEnded;
  bool m_bThreadStarted = false;
};

// The built-in descriptors (process-wide).
libgadget_device* GetDescriptors();
// Copy at most 127 bytes of szText into string record 3, 2 or 1.
void SetUSBSerialNumber(const char* szText);
void SetUSBProductName(const char* szText);
void SetUSBManufacturerName(const char* szText);
// Creates the process-wide gadget on the first non-folder entry of
// /dev/gadget under the unit root: 0 when it exists afterwards, -19 without
// such an entry, -1 when the entry cannot be examined.
int libgadget_init(const libgadget_device* pDevice);
int libgadget_ep_can_read(int iMilliseconds);
ssize_t libgadget_ep_read(void* pBuffer, size_t nSize);
ssize_t libgadget_ep_write(const void* pData, size_t nSize);
// Stops the gadget and waits for "ep0" to end, so that nothing of the
// gadget runs while the process ends.
void libgadget_terminate();
// The bulk endpoints the binary control channel carries its records on, as
// the libgadget_* calls give them: the process-wide gadget's
// (ProcessGadgetEndpoints) unless a test hands the channel its own.
class IGadgetEndpoints {
 public:
  // Makes the endpoints usable: 0, else libgadget_init's result.
  virtual int Init() = 0;
  virtual int CanRead(int iMilliseconds) = 0;
  virtual ssize_t Read(void* pBuffer, size_t nSize) = 0;
  virtual ssize_t Write(const void* pData, size_t nSize) = 0;
  // Stops the endpoints; nothing of them runs afterwards.
  virtual void Terminate() = 0;

 protected:
  ~IGadgetEndpoints() = default;
};
// The process-wide gadget's endpoints over the built-in descriptors.
IGadgetEndpoints& ProcessGadgetEndpoints();

// Writes string iIndex of pStrings as a USB string descriptor into pBuffer
// (at least kStringBufferSize bytes): its length, or -22 when the index is
// not in the table or its text is not UTF-8 of one to three bytes a
// character (surrogates refused). At most 126 UTF-16 units.
int usb_gadget_get_string(const SGadgetStrings* pStrings, int iIndex, uint8_t* pBuffer);

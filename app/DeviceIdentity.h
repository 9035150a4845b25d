// The unit's identity as the board's capture device keeps it: the hardware
// identifier read from the factory area (with the SMS command code a new
// unit is given), the default device id and product name, and what the
// application hands over for it (the factory area, the codec SDK, the
// reference host of the factory defaults, the USB role).
//
// Main thread only, no lock of its own: the records are changed through the
// behaviour's ChangeRecords, the saveable read under the behaviour lock.
#pragma once

#include <memory>
#include <string>

class CRevarazCaptureDevice;
class IFactoryArea;
class ITextLogger;
namespace board {
class ICodecSdk;
}

class CDeviceIdentity {
 public:
  explicit CDeviceIdentity(CRevarazCaptureDevice& device);
  ~CDeviceIdentity();
  CDeviceIdentity(const CDeviceIdentity&) = delete;
  CDeviceIdentity& operator=(const CDeviceIdentity&) = delete;

  // Where the hardware identifier is read; without one, the unit's own
  // factory area (the flash, or its stand-in under the root).
  void SetFactoryArea(std::unique_ptr<IFactoryArea> pArea);
  // The codec SDK of the board (borrowed); without one the SDK start only logs.
  void SetCodecSdk(board::ICodecSdk* pSdk) { m_pCodecSdk = pSdk; }
  board::ICodecSdk* GetCodecSdk() const { return m_pCodecSdk; }
  // The host the factory defaults give the reference connection.
  void SetProbeHost(const std::wstring& wsHost) { m_wsProbeHost = wsHost; }
  const std::wstring& GetProbeHost() const { return m_wsProbeHost; }
  // USB role flags from the application (USB ID at most 0; USB ID not 0).
  void SetUSBFlags(bool bHostSide, bool bGadgetChannel) {
    m_bUSBHostSide = bHostSide;
    m_bUSBGadgetChannel = bGadgetChannel;
    m_bUSBPeripheral = !bHostSide;
  }
  bool IsUSBHostSide() const { return m_bUSBHostSide; }
  // False until the application sets the flags.
  bool IsUSBPeripheral() const { return m_bUSBPeripheral; }
  bool HasUSBGadgetChannel() const { return m_bUSBGadgetChannel; }

  // Reads the hardware identifier into wsID, the text kept here and the
  // configuration; gives an empty SMS command code a fresh one and saves it
  // through the saveable, or keeps that for TakeUnsavedIdentity while none
  // is set.
  bool GetFlashFactoryID(std::wstring& wsID);
  void SetDefaultDeviceID();
  void SetDefaultProductName();
  // True once after a code was given with no saveable set.
  bool TakeUnsavedIdentity() {
    const bool b = m_bIdentityUnsaved;
    m_bIdentityUnsaved = false;
    return b;
  }
  const std::string& GetHardwareIDText() const { return m_szHardwareID; }
  // The logger of the identity messages: the text log, or none (standard error).
  ITextLogger* Log() const;

 private:
  CRevarazCaptureDevice& m_Device;
  std::unique_ptr<IFactoryArea> m_pFactoryArea;
  board::ICodecSdk* m_pCodecSdk = nullptr;  // app; none on this build
  std::wstring m_wsProbeHost = L"www.example.com";
  std::string m_szHardwareID;
  bool m_bIdentityUnsaved = false;
  bool m_bUSBHostSide = false;
  bool m_bUSBGadgetChannel = false;
  bool m_bUSBPeripheral = false;
};

// The board's diagnostics as the capture device keeps them: the text of
// each diagnostic type the configuration lists and the board's own reports
// (resources, Wi-Fi scan, mixer dump, battery status). Every text is bounded
// by the buffer it is given.
//
// Threads: the caller's (the main scheduler for a device command, the
// binary control channel for its request); no lock of its own: every object
// asked takes its own, the behaviour's state is read under the behaviour lock.
#pragma once

#include <string>
#include <vector>

#include "core/MemBlock.h"

class CRevarazCaptureDevice;
class IWifiScanner;

class CBoardDiagnostics {
 public:
  // The highest diagnostic type answered (the configuration lists 0..38).
  static constexpr int DIAGNOSTIC_TYPE_LAST = 38;

  explicit CBoardDiagnostics(CRevarazCaptureDevice& device) : m_Device(device) {}
  CBoardDiagnostics(const CBoardDiagnostics&) = delete;
  CBoardDiagnostics& operator=(const CBoardDiagnostics&) = delete;

  // The text of the diagnostic type into the block (made iMaxSize long
  // first); the bytes placed, 0 for nothing (an unknown type leaves the
  // block as it was). The command outputs (16-18, 20) only while no
  // software upgrade is being written.
  int GetDiagnosticInformation(int iIndex, CMemBlockPtr& block, int iMaxSize);
  // The device line, its alive time and the media objects' reports.
  void ResourcesReport(std::string& sReport);
  // Each writes whole pieces into the buffer (terminated) while they fit and
  // returns the length written.
  int GetWiFiScanText(char* szBuffer, int iSize);
  int DumpMixerOptions(char* szBuffer, int iRemLen);
  int WriteBatteryStatus(char* szBuffer, int iSize) const;
  // The wireless driver that brings interfaces up and scans them (borrowed;
  // it outlives the device); without one no interface is brought up.
  void SetWifiScanner(IWifiScanner* pScanner) { m_pWifiScanner = pScanner; }
  IWifiScanner* GetWifiScanner() const { return m_pWifiScanner; }
  // How long (seconds) a diagnostics command may stay silent before it is
  // ended.
  void SetDiagnosticCommandTimeout(int iSeconds) { m_iCommandTimeoutSeconds = iSeconds; }

 private:
  // Runs the program (argv[0] its path), its output with "\r\n" line ends
  // into the buffer; 0 while programming or on failure.
  int RunDiagnosticCommand(const std::vector<std::string>& vArgs, char* pBuffer, int iMax);

  CRevarazCaptureDevice& m_Device;
  IWifiScanner* m_pWifiScanner = nullptr;  // app
  int m_iCommandTimeoutSeconds = 3;
};

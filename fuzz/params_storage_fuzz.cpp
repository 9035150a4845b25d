// Feeds arbitrary documents to the parameters storage as the binary control
// channel would: SetXML and MergeXML apply them to tied records (masks
// restored from the stored values first), and the documents given out
// afterwards must still be produced. Saving is switched off, so nothing is
// written to disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/AppParamsStorage.h"
#include "core/SystemFunctions.h"
#include "core/UnitPaths.h"
#include "recording/MediaRecorderConfiguration.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/ConnectionParameters.h"
#include "records/GeoFences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  static bool s_bReady = [] {
    char szRoot[] = "/tmp/vrx_fuzz_params_XXXXXX";
    if (!mkdtemp(szRoot)) __builtin_trap();
    mu::SetUnitRoot(szRoot);
    mu::g_bEnableFileSystemSync = false;  // Save refuses: no writes
    return true;
  }();
  (void)s_bReady;
  if (uSize > (1 << 20)) return 0;

  CCaptureDeviceConfiguration config;
  config.m_wsDevicePassword = L"pw";
  CCaptureDeviceStatus status;
  CCaptureDeviceRules rules;
  SGeoFences fences;
  SApplicationConnectionParams connection;
  connection.m_wsPassword = L"pw";
  CMediaRecorderConfiguration recorder;
  recorder.m_Encryption = {true, L"key"};
  CRevarazAppParamsStorage storage;
  storage.SetDeviceConfigurationRef(&config);
  storage.SetDeviceStatusRef(&status);
  storage.SetDeviceRulesRef(&rules);
  storage.SetDeviceGeoFences(&fences);
  storage.SetConnectionParamsRef(&connection);
  storage.SetRecorderConfig(&recorder);

  const char* szText = reinterpret_cast<const char*>(pData);
  const int iLength = static_cast<int>(uSize);
  storage.SetXML(szText, iLength);
  storage.MergeXML(szText, iLength);
  std::string sXML;
  if (!storage.GetXML(sXML) || !storage.GetMinConfigXML(sXML)) __builtin_trap();
  return 0;
}

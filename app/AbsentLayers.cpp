// The null objects start-up puts where a layer is not in the tree.
#include "app/AbsentLayers.h"

#include <atomic>

#include "core/TextLogger.h"

namespace {

const SAbsentLayer kAbsentLayers[] = {
    {"CNoLaterAdminPages", "server administration", "of the /admin pages only the login, main menu, settings backup, users and devices, monitoring, client options, user area, server authentication, software updates, reports, logs and resource limits pages; the others answer 404"},
    {"CNoFileDownloadsConfiguration", "media distribution", "the administration's file-downloads value reaches no download agent"},
    {"CNoDeviceInterfaceWebExtension", "web front", "no device-interface pages"},
    {"CMissingWebPages", "web front", "the front's later pages (login, device menu, file lists, streams) answer 404"},
    {"CNoStreamingFront", "streaming front", "no RTSP pushes over UDP: an rtsp media output stream over UDP starts no connection"},
    {"CNoStreamReceiverKinds", "streaming front (receivers)", "only RTSP and HLS media input streams are received: action camera (transport streams over UDP) and Zovur camera inputs log that their kind is not in this unit"},
    {"CNoVirtualNetworkTypes", "links", "no VPN types offered"},
    {"CNoQMIModemManagers", "links", "QMI modem threads end without a manager"},
    {"CNoOpenVPNLauncher", "links", "the VPN never starts"},
    {"CNoWifiMaintenance", "links", "no Wi-Fi"},
    {"CNoSensorExtensions", "sensors", "no wireless-sensor extension (the accelerometer, the motion estimator, the magnetometer's calibration and the ECG are in)"},
};

std::atomic<bool> g_bLogged{false};

}  // namespace

const SAbsentLayer* GetAbsentLayers(size_t& nCount) {
  nCount = sizeof(kAbsentLayers) / sizeof(kAbsentLayers[0]);
  return kAbsentLayers;
}

size_t LogAbsentLayersOnce() {
  if (g_bLogged.exchange(true)) return 0;
  size_t nCount = 0;
  const SAbsentLayer* pRows = GetAbsentLayers(nCount);
  for (size_t i = 0; i < nCount; ++i)
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Not in this unit: %s (%s layer): %s",
                    pRows[i].szNullObject, pRows[i].szLayer, pRows[i].szEffect);
  return nCount;
}

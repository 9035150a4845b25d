// Test support: the board's capture device with its stand-ins behind a hub
// serving 127.0.0.1 with the real streaming map and the recording services,
// media traffic recorded in the formats a test chooses, and the files found
// under the unit root afterwards.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "core/UnitPaths.h"
#include "records/CaptureDeviceCommand.h"
#include "recording/LocalRecordingServices.h"
#include "support/core/scoped_test_logger.h"
#include "support/distribution/distribution_test_support.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace vrxtest {

inline void FindFiles(const std::string& sFolder, const std::string& sSuffix, std::vector<std::string>& vFiles) {
  DIR* pDir = opendir(sFolder.c_str());
  if (!pDir) return;
  while (dirent* pEntry = readdir(pDir)) {
    const std::string sName = pEntry->d_name;
    if (sName == "." || sName == "..") continue;
    const std::string sPath = sFolder + "/" + sName;
    struct stat st = {};
    if (stat(sPath.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      FindFiles(sPath, sSuffix, vFiles);
    else if (sName.size() > sSuffix.size() && sName.compare(sName.size() - sSuffix.size(), sSuffix.size(), sSuffix) == 0)
      vFiles.push_back(sPath);
  }
  closedir(pDir);
}

inline std::vector<SRejoined> VideoPackets(const CMediaMonitor& monitor) {
  std::vector<SWireMedia> vVideo = OfType(monitor.Parsed().vMedia, SCT_VIDEO);
  while (!vVideo.empty() && !(vVideo.back().dwFlags & 2)) vVideo.pop_back();
  std::vector<SRejoined> vPackets;
  if (!Rejoin(vVideo, vPackets)) vPackets.clear();
  return vPackets;
}

// The unit as the application builds it: the recording services below the
// distribution's, the board's capture device as the local device, the
// internal storage found, media traffic recorded in the formats given.
struct SRecordingBoardUnit {
  explicit SRecordingBoardUnit(EMediaFileFormat eVideoFormat, EMediaFileFormat eAudioVideoFormat,
                               const char* szMediaExtension)
      : sMediaExtension(szMediaExtension), services(&recording), hub(nullptr, &services) {
    CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.SetAllowUnlistedUsers(false);
    tables.Change([](CAccessPermissionTables::STables& lists) {
      lists.m_vUserPasswordTable.push_back({L"admin", L"adminpw", L""});
      lists.m_vDefaultUserAccessPermissionsTable.push_back({L"admin", DAL_ADMINISTRATIVE});
    });
    CMediaRecorderConfiguration* pConfig = recording.GetLocalRecorderConfig();
    pConfig->m_bRecordMediaTraffic = true;
    pConfig->m_eVideoFileFormat = eVideoFormat;
    pConfig->m_eAudioVideoFileFormat = eAudioVideoFormat;
    params.m_iHardwareVersion = 1;
    pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
    pDevice->AddRef();
    pDevice->SetProgParams(&params);
    pDevice->SetLogger(&hub.Logger());
    hub->RegisterCaptureDeviceHandler(pDevice);
    pDevice->SetMessagingProtocol(hub.Get());
    pDevice->SetLocalRecorderConfig(pConfig);
    pDevice->SetRecordingControl(recording.GetRecorders());
    pDevice->SetConstantAndHardwareConfiguration();
    // One encoder per channel serves the viewers and the recording alike,
    // so the monitor's stream is the recorded one.
    pDevice->ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_iNumEncodersPerVideoChannel = 1; });
    pDevice->SetDefaultSoftwareConfiguration();
    pDevice->PerformPostLoadingOperations();
    if (recording.PrepareInternalRecordingDirectory()) pDevice->SetRecordableStorageExistence(true);
    iPort = FreeTcpPort();
    bServing = hub->StartConnectionsServer(&provider, "127.0.0.1", iPort) != nullptr;
  }
  ~SRecordingBoardUnit() {
    hub->DisconnectEverything();
    pDevice->Terminate();
    hub->UnregisterCaptureDevices();
    pDevice->Release();
  }
  bool Pump(const std::function<bool()>& fnCondition, int iMilliseconds = 90000) {
    return PumpUntil(
        provider.Listener(),
        [&] {
          (void)hub->GetScheduler()->Poll();
          return fnCondition();
        },
        iMilliseconds);
  }
  std::string Command(SCaptureDeviceCommand::ECommandType eType) {
    SCaptureDeviceCommand command;
    command.m_eType = eType;
    command.m_iDeviceID = pDevice->GetDeviceID();
    command.m_eMediaType = SCT_VIDEO;
    command.m_iIndex = 0;
    std::string sText;
    if (!hub->CreateXMLMessageString(command, sText)) return "";
    return "@MSG=" + Children(sText);
  }
  std::vector<std::string> Recordings() {
    std::vector<std::string> vFiles;
    FindFiles(mu::UnitPath(std::string("/")), sMediaExtension, vFiles);
    return vFiles;
  }
  int Peers() {
    int iRecording = 0, iPeers = 0, iGuests = 0;
    SStreamSource source = VideoSource(0, pDevice->GetDeviceID());
    CStickyPtr<IStreamingMap> pMap = hub->GetStreamingMap();
    if (!pMap || !pMap->CountTargets(source, iRecording, iPeers, iGuests)) return 0;
    return iPeers;
  }
  bool Recording() {
    SMediaRecorderStatus status;
    return hub->GetLocalRecordersStatus(status) && !status.m_vRecordings.empty();
  }

  std::string sMediaExtension;
  CScopedTestLogger log;
  CFreshUnitRoot root;
  CPlainSocketsProvider provider;  // outlives the hub
  CLocalRecordingServices recording;        // outlives the hub's use of it
  CDistributionServices services;
  CTestHubInstance hub;
  CProgParams params;
  CRevarazCaptureDevice* pDevice = nullptr;
  int iPort = 0;
  bool bServing = false;
};

}  // namespace vrxtest

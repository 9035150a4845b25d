// The board's capture device (hardware version 1) with its stand-ins behind
// a hub serving 127.0.0.1 with the real streaming map and the monitor user
// "admin", started as the application starts it; with recording, the
// recording services sit below the distribution's, the internal storage is
// found and media traffic is recorded (in MP4 unless the test chooses other
// formats). The media monitor's video packets rejoined, and the recorded
// files under the unit root. Header only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "core/UnitPaths.h"
#include "records/CaptureDeviceCommand.h"
#include "recording/LocalRecordingServices.h"
#include "support/app/recorded_file_check.h"
#include "support/core/scoped_test_logger.h"
#include "support/distribution/distribution_test_support.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace vrxtest {

// The unit's video packets of the channel rejoined as a live viewer uses
// them: under load the unit lets fragments go, and a packet that lost one is
// left out with the pictures after it up to the next parameter sets (see
// RejoinDecodable); an unfinished last one is left out too.
inline std::vector<SRejoined> VideoPackets(const CMediaMonitor& monitor, size_t* pnDropped = nullptr) {
  return RejoinDecodable(OfType(monitor.Parsed().vMedia, SCT_VIDEO), pnDropped);
}

// The video packets a monitor saw begin (a viewer that joins a running
// stream may see the rest of a packet first).
inline size_t VideoStarts(const CMediaMonitor& monitor) {
  size_t n = 0;
  for (const SWireMedia& media : OfType(monitor.Parsed().vMedia, SCT_VIDEO)) n += media.dwFlags & 1;
  return n;
}

enum class EBoardRecording { None, MediaTraffic };

// The formats media traffic is recorded in, and the recorded files' ending.
struct SBoardRecordingFormats {
  EMediaFileFormat eVideo = MFF_MP4;
  EMediaFileFormat eAudioVideo = MFF_MP4;
  const char* szExtension = ".mp4";
};

struct SBoardUnit {
  explicit SBoardUnit(EBoardRecording eRecording = EBoardRecording::None, SBoardRecordingFormats recordingFormats = {})
      : formats(recordingFormats),
        pRecording(eRecording == EBoardRecording::None ? nullptr : std::make_unique<CLocalRecordingServices>()),
        services(pRecording.get()),
        hub(nullptr, &services) {
    CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.SetAllowUnlistedUsers(false);
    tables.Change([](CAccessPermissionTables::STables& lists) {
      lists.m_vUserPasswordTable.push_back({L"admin", L"adminpw", L""});
      lists.m_vDefaultUserAccessPermissionsTable.push_back({L"admin", DAL_ADMINISTRATIVE});
    });
    CMediaRecorderConfiguration* pConfig = pRecording ? pRecording->GetLocalRecorderConfig() : nullptr;
    if (pConfig) {
      pConfig->m_bRecordMediaTraffic = true;
      pConfig->m_eVideoFileFormat = formats.eVideo;
      pConfig->m_eAudioVideoFileFormat = formats.eAudioVideo;
    }
    params.m_iHardwareVersion = 1;
    pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
    pDevice->AddRef();
    pDevice->SetProgParams(&params);
    pDevice->SetLogger(&hub.Logger());
    hub->RegisterCaptureDeviceHandler(pDevice);
    pDevice->SetMessagingProtocol(hub.Get());
    if (pConfig) {
      pDevice->SetLocalRecorderConfig(pConfig);
      pDevice->SetRecordingControl(pRecording->GetRecorders());
    }
    pDevice->SetConstantAndHardwareConfiguration();
    // One encoder per channel serves the viewers and the recording alike,
    // so the monitor's stream is the recorded one.
    if (pConfig) pDevice->ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_iNumEncodersPerVideoChannel = 1; });
    pDevice->SetDefaultSoftwareConfiguration();
    pDevice->PerformPostLoadingOperations();
    if (pConfig && pRecording->PrepareInternalRecordingDirectory()) pDevice->SetRecordableStorageExistence(true);
    iPort = FreeTcpPort();
    bServing = hub->StartConnectionsServer(&provider, "127.0.0.1", iPort) != nullptr;
  }
  ~SBoardUnit() {
    hub->DisconnectEverything();
    ReleaseDevice();
  }
  SBoardUnit(const SBoardUnit&) = delete;
  SBoardUnit& operator=(const SBoardUnit&) = delete;

  // Ends the device as the application does: terminated, taken off the
  // hub and let go (its last reference here, so it is destroyed).
  void ReleaseDevice() {
    if (!pDevice) return;
    pDevice->Terminate();
    hub->UnregisterCaptureDevices();
    pDevice->Release();
    pDevice = nullptr;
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
  // The monitor's text of a command for video channel 0 of the device.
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
  std::vector<std::string> Recordings() const {
    std::vector<std::string> vFiles;
    FindFiles(mu::UnitPath(std::string("/")), formats.szExtension, vFiles);
    return vFiles;
  }
  // The peers (viewers) the streaming map has for video channel 0.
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
  // A monitor's steps: start video channel 0, wait for "stop", stop it,
  // wait for "end".
  std::vector<std::string> MonitorScript(CMediaMonitor& monitor) {
    return {Command(SCaptureDeviceCommand::CMD_START_STREAMING), monitor.Wait("stop"),
            Command(SCaptureDeviceCommand::CMD_STOP_STREAMING), monitor.Wait("end")};
  }
  // The monitor started with MonitorScript gets at least 90 video packets
  // while a recording runs; then it stops, the recordings stop (their files
  // closed) and the monitor ends. A step that does not come fails with the
  // hub's log.
  ::testing::AssertionResult RecordMonitorStream(CMediaMonitor& monitor) {
    if (!Pump([&] { return VideoPackets(monitor).size() >= 90 && Recording(); }))
      return ::testing::AssertionFailure() << MonitorFigures(monitor) << Logs();
    monitor.Go("stop");
    if (!Pump([&] { return Peers() == 0; })) return ::testing::AssertionFailure() << hub.Logger().Dump();
    pRecording->GetRecorders()->StopAllRecordings();
    if (!Pump([&] { return !Recording(); })) return ::testing::AssertionFailure() << hub.Logger().Dump();
    monitor.Go("end");
    return ::testing::AssertionSuccess();
  }
  // What the monitor got: the whole video packets, those left out for a
  // lost fragment, every media fragment and the peers of the channel.
  std::string MonitorFigures(const CMediaMonitor& monitor) {
    size_t nDropped = 0;
    const size_t nPackets = VideoPackets(monitor, &nDropped).size();
    return "video packets: " + std::to_string(nPackets) + " (left out: " + std::to_string(nDropped) +
           ") fragments: " + std::to_string(monitor.Parsed().vMedia.size()) + " peers: " + std::to_string(Peers()) +
           "\n";
  }
  // The hub's log and the unit's text log, for a step that did not come.
  std::string Logs() {
    std::string s = hub.Logger().Dump() + "-- text log --\n";
    for (const std::string& sLine : log.Lines()) s += sLine + "\n";
    return s;
  }
  bool Streaming() {
    bool b = false;
    pDevice->ReadRecords([&](const SBehaviourRecords& r) { b = r.m_Status.IsVideoChannelStreaming(0); });
    return b;
  }

  SBoardRecordingFormats formats;
  CScopedTestLogger log;
  CFreshUnitRoot root;
  CPlainSocketsProvider provider;                      // outlives the hub
  std::unique_ptr<CLocalRecordingServices> pRecording;  // outlives the hub's use of it
  CDistributionServices services;
  CTestHubInstance hub;
  CProgParams params;
  CRevarazCaptureDevice* pDevice = nullptr;
  int iPort = 0;
  bool bServing = false;
};

}  // namespace vrxtest

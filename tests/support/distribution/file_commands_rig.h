// A hub on 127.0.0.1 whose recordings root is a folder of the test's unit
// tree, for the file commands a python monitor sends (list, rename, delete,
// delete a directory, file content): the commands as the monitor writes
// them, recording descriptions, and the files lists the monitor received.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "support/distribution/distribution_test_support.h"

namespace vrxtest {

constexpr const wchar_t* kPeerRecordingsRoot = L"/media/peer/Recordings";

class CPeerRootRecorders : public CTestRecorders {
 public:
  std::wstring GetRootDirectory(EFileTransferCategory) override { return kPeerRecordingsRoot; }
  bool RemoveAllFiles(const std::wstring& wsRelative, EFileTransferCategory) override {
    std::error_code error;
    return std::filesystem::remove_all(Narrow(mu::UnitPath(std::wstring(kPeerRecordingsRoot)) + L"/" + wsRelative),
                                       error) > 0;
  }
};

class CPeerRootServices : public IHubServicesFactory {
 public:
  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage*) override {
    m_pRecorders->AddRef();
    return m_pRecorders.Get();
  }
  CStickyPtr<CPeerRootRecorders> m_pRecorders{new AutoDeleteThreadObjectImpl<CPeerRootRecorders>()};
};

// The description of an MP4 video recording of the device.
inline std::string PeerDescription(int iDevice) {
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<vrx:MediaFileDescription xmlns:vrx=\"http://www.velmarix.com/VRX\" vrx:LocalDevice=\"True\">"
         "<vrx:MediaFileExtension>.mp4</vrx:MediaFileExtension><vrx:DeviceID>" +
         std::to_string(iDevice) +
         "</vrx:DeviceID><vrx:StartingTime>2024/01/05 10:00:00</vrx:StartingTime>"
         "<vrx:MediaFileType>Video File</vrx:MediaFileType></vrx:MediaFileDescription>";
}

struct SFileCommandsUnit {
  CPeerRootServices below;
  SDistributionUnit unit{&below};
  TempDir temp;
  std::string sRoot = Narrow(mu::UnitPath(std::wstring(kPeerRecordingsRoot)));

  // The command's message children as the monitor sends them, about the
  // unit's own device; eRole: the machine role the monitor claims.
  std::string Command(SCaptureDeviceCommand::ECommandType eType, const std::wstring& wsDirectory,
                      const std::wstring& wsName = L"", const std::wstring& wsNewName = L"",
                      EMachineRole eRole = MR_DEVICE) {
    SCaptureDeviceCommand command;
    command.m_eType = eType;
    command.m_iDeviceID = kUnitDevice;
    command.m_eMachineRole = eRole;
    command.m_wsDirectory = wsDirectory;
    command.m_wsName = wsName;
    command.m_wsNewName = wsNewName;
    command.m_iReceiveToken = 31;
    // The monitor's own identity: the hub puts its channel's in front.
    command.m_wsMonitorsChain = L"9";
    std::string sText;
    if (!unit.hub->CreateXMLMessageString(command, sText)) return "";
    return "@MSG=" + Children(sText);
  }
};

// Each files list the monitor received, in order, as "directory:" and
// " type/name" per entry.
inline std::vector<std::string> ListsReceived(const CMediaMonitor& monitor) {
  std::vector<std::string> vLists;
  for (const std::string& sText : monitor.Parsed().vTexts) {
    if (sText.find("Media Files List") == std::string::npos) continue;
    CEasyXML xml;
    CEasyXMLNode xnRoot = xml.LoadFromText(sText.c_str(), static_cast<int>(sText.size()));
    SMonitorMessage message;
    CEasyXMLNode xnMessage = xnRoot.IsValid() ? xnRoot.GetFirstChild() : CEasyXMLNode();
    if (!xnMessage.IsValid() || !message.FromXML(xnMessage)) {
      vLists.push_back("unreadable");
      continue;
    }
    std::string sList = Narrow(message.m_wsDirectory) + ":";
    for (const auto& file : message.m_vMediaFiles)
      sList += " " + std::to_string(static_cast<int>(file.m_eMediaType)) + "/" + Narrow(file.m_wsName);
    vLists.push_back(sList);
  }
  return vLists;
}

}  // namespace vrxtest

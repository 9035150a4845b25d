// The web front rig with the built-in pages wired as the application wires
// them (CHubWebPagesServices over the hub and its web services), upload
// agents and recordings and downloads roots under the unit root, one local
// test device, and users of the two levels the pages tell apart.
#pragma once

#include <sys/stat.h>

#include <string>

#include "app/WebPagesHub.h"
#include "core/UnitPaths.h"
#include "distribution/DistributionServices.h"
#include "support/messaging/hub_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/web/web_front_rig.h"
#include "web/pages/BuiltInPages.h"

namespace vrxtest {

inline constexpr const wchar_t* kPagesRecordings = L"/media/sda1/vrx/Recordings/";
inline constexpr const wchar_t* kPagesDownloads = L"/media/sda1/vrx/Downloads/";

class CPagesRecorders : public CTestRecorders {
 public:
  std::wstring GetRootDirectory(EFileTransferCategory eCategory) override {
    return eCategory == FTC_RECORDING ? kPagesRecordings : eCategory == FTC_DOWNLOADS ? kPagesDownloads : L"";
  }
};

class CPagesServicesBelow : public IHubServicesFactory {
 public:
  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage*) override {
    m_pRecorders->AddRef();
    return m_pRecorders.Get();
  }
  CStickyPtr<CPagesRecorders> m_pRecorders{new AutoDeleteThreadObjectImpl<CPagesRecorders>()};
};

class CPagesRig {
 public:
  static constexpr int kDeviceID = 7;

  explicit CPagesRig(int iInputThreads = 0)
      : m_pDevice(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(kDeviceID, L"Cam <b>&1</b>")),
        m_rig(&m_pages, iInputThreads, &m_distribution) {
    m_view.Attach(m_rig.Hub(), &m_rig.Services());
    mkdir(Narrow(mu::UnitPath(L"/media")).c_str(), 0755);
    mkdir(Narrow(mu::UnitPath(L"/media/sda1")).c_str(), 0755);
    mkdir(Narrow(mu::UnitPath(L"/media/sda1/vrx")).c_str(), 0755);
    mkdir(RecordingsRoot().c_str(), 0755);
    mkdir(Narrow(mu::UnitPath(kPagesDownloads)).c_str(), 0755);
    m_rig.Hub()->RegisterCaptureDeviceHandler(m_pDevice.Get());
    // "alice" may do everything; "viewer" only watch (Passive).
    m_rig.AddUser(L"alice", L"wonder");
    m_rig.AddUser(L"viewer", L"look");
    m_rig.Hub()->GetAccessPermissionTables()->Change([](CAccessPermissionTables::STables& tables) {
      CAccessPermissionTables::SDefaultUserAccessPermissionEntry entry;
      entry.m_wsUserName = L"viewer";
      entry.m_eLevel = DAL_PASSIVE;
      tables.m_vDefaultUserAccessPermissionsTable.push_back(entry);
    });
  }
  // The unit root is the process's: the next rig starts with empty areas.
  ~CPagesRig() {
    RemoveTree(RecordingsRoot());
    RemoveTree(Narrow(mu::UnitPath(kPagesDownloads)));
  }
  CPagesRig(const CPagesRig&) = delete;
  CPagesRig& operator=(const CPagesRig&) = delete;

  bool Started() const { return m_rig.Started(); }
  int Port() const { return m_rig.Port(); }
  std::string Url(const std::string& sPath) const { return m_rig.Url(sPath); }
  CWebFrontRig& Front() { return m_rig; }
  CTestCaptureDevice& Device() { return *m_pDevice.Get(); }
  std::string RecordingsRoot() const { return Narrow(mu::UnitPath(kPagesRecordings)); }

 private:
  CPagesServicesBelow m_below;
  CDistributionServices m_distribution{&m_below};
  CHubWebPagesServices m_view;
  CBuiltInWebPages m_pages{&m_view};
  CStickyPtr<CTestCaptureDevice> m_pDevice;  // outlives the hub
  CWebFrontRig m_rig;
};

}  // namespace vrxtest

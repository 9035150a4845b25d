// The administration settings: the administrator's own record
// (CServerAdminSettings) and the aggregate CServerParamsStorage that writes
// it, the recorder status and the hub's access tables as one element,
// "vrx:ServerParameters", the last child of the parameters file. The same
// element, as its own document, is what the settings pages download and
// restore.
//
// Lock: m_mtx guards the record and the recorder status; each call holds
// it for its whole work and calls nothing outside while it does, except the
// access tables, which lock themselves. Nobody holds it across a save of
// the parameters file (that save calls back into Save).
#pragma once

#include <functional>
#include <string>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "core/XmlDocument.h"
#include "admin/DeviceBackup.h"
#include "admin/GuestDevices.h"
#include "admin/SleepManagement.h"
#include "core/Sticky.h"
#include "messaging/hub/HubServices.h"
#include "records/AccessPermissionTables.h"
#include "records/MediaRecorderStatus.h"

class CMediaRecorderConfiguration;

struct CServerAdminSettings {
  bool m_bConnectPeers = false;
  bool m_bCertificateEnabled = false;
  bool m_bPrivateKeyEnabled = false;
  bool m_bInsecureConnections = true;
  bool m_bSecureConnections = true;
  std::wstring m_wsAdminPasswordHash;  // 32 upper-case hex digits, or empty
  std::wstring m_wsCertificate;        // PEM
  std::wstring m_wsPrivateKey;         // PEM
  std::wstring m_wsUsersFolder;
  int m_iPacketsPoolSize = 10000;
  int m_iConnectionPacketsPoolSize = 512;
  int m_iInputThreads = 1;

  CServerAdminSettings() = default;
  void Reset();
  // One routine for both directions on "vrx:ServerAdminSettings"; reading
  // leaves a field whose node is absent unchanged.
  bool SyncXML(CEasyXMLNode& xnSettings, bool bWrite);
  bool ToXML(CEasyXMLNode& xnParent);
  bool FromXML(CEasyXMLNode& xnSettings) { return SyncXML(xnSettings, false); }

  bool GetCertificate(std::wstring& wsPEM) const {
    wsPEM = m_wsCertificate;
    return m_bCertificateEnabled;
  }
  bool GetPrivateKey(std::wstring& wsPEM) const {
    wsPEM = m_wsPrivateKey;
    return m_bPrivateKeyEnabled;
  }
  void SetCertificate(bool bEnabled, const std::wstring& wsPEM) {
    m_bCertificateEnabled = bEnabled;
    m_wsCertificate = wsPEM;
  }
  void SetPrivateKey(bool bEnabled, const std::wstring& wsPEM) {
    m_bPrivateKeyEnabled = bEnabled;
    m_wsPrivateKey = wsPEM;
  }
};

class CServerParamsStorage {
 public:
  static constexpr const wchar_t* ROOT_NAME = L"vrx:ServerParameters";

  CServerParamsStorage() = default;
  CServerParamsStorage(const CServerParamsStorage&) = delete;
  CServerParamsStorage& operator=(const CServerParamsStorage&) = delete;

  // The hub's objects (borrowed; null detaches).
  void SetAccessPermissionTables(CAccessPermissionTables* pTables);
  void SetRecorderConfiguration(CMediaRecorderConfiguration* pConfig);
  // The hub's software updates map: its configuration is stored here.
  void SetSoftwareUpdates(ISoftwareUpdates* pUpdates);
  CAccessPermissionTables* GetAccessPermissionTables();
  // The sleep entries of the managed devices; they lock themselves.
  CSleepableDevicesMap& GetSleepManagement() { return m_SleepManagement; }
  // The backup entries of the managed devices; they lock themselves.
  CBackupDevicesMap& GetDeviceBackupSettings() { return m_DeviceBackup; }
  // The guest devices registry; it locks itself.
  CGuestDevicesMap* GetGuestDevices() { return &m_GuestDevices; }

  // A copy of the record; a change of it under the lock.
  CServerAdminSettings GetSettings();
  void ChangeSettings(const std::function<void(CServerAdminSettings&)>& fnChange);
  std::wstring GetAdminPasswordHash();
  void SetRecorderStatus(const SMediaRecorderStatus& status);

  // Writes the children into the "vrx:ServerParameters" element.
  bool Save(CEasyXMLNode& xnServerParameters);
  // False, nothing changed, unless the node is "vrx:ServerParameters".
  bool Load(CEasyXMLNode& xnServerParameters);
  // The element as its own document, and its text (UTF-8).
  bool Save(CEasyXML& document);
  bool Save(std::string& sXML);
  // False for text that is not XML or has another root.
  bool Load(const char* pText, int iLength);
  bool Load(CEasyXML& document);

 private:
  CMutualExclusion m_mtx;
  CServerAdminSettings m_Settings GUARDED_BY(m_mtx);
  SMediaRecorderStatus m_RecorderStatus GUARDED_BY(m_mtx);
  CMediaRecorderConfiguration* m_pRecorderConfig GUARDED_BY(m_mtx) = nullptr;
  CAccessPermissionTables* m_pAccessTables GUARDED_BY(m_mtx) = nullptr;
  CStickyPtr<ISoftwareUpdates> m_pSoftwareUpdates GUARDED_BY(m_mtx);
  CSleepableDevicesMap m_SleepManagement;
  CBackupDevicesMap m_DeviceBackup;
  CStaticStickyImpl<CGuestDevicesMap> m_GuestDevices;
};

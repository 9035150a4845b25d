// CServerAdminWebExtension: the web extension of the unit's administration
// pages under "/admin". The web front offers it every HTTP request of the
// messaging port; it takes the targets under "/admin", looks the rest of
// the path up in its GET or POST page table, checks the administrator's
// login where the row asks for it, refuses requests that change state when
// another site made the browser send them, and calls the page. It owns the
// administration settings (CServerParamsStorage) and the login cookies
// (CSessionCookiesMap), and is a local monitor of the hub.
//
// Threads and locks: pages run on the thread that reads the request (the
// main loop or an input thread), the delayed login answer on the hub's
// sending scheduler, the cookie cleanup on the main scheduler. m_mtxWires
// guards the pointers start-up sets and termination clears; getters hand
// out referenced copies and nothing is called with it held. The settings,
// the cookies and each session context lock themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/AdminInterfaces.h"
#include "admin/AdminSessionCookies.h"
#include "admin/DeviceSleepControl.h"
#include "admin/ServerParamsStorage.h"
#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/TextLogger.h"
#include "core/TextLoggerSlot.h"
#include "core/ThreadSafety.h"
#include "core/WebInterfaces.h"
#include "device/behaviour/BehaviourTypes.h"
#include "messaging/hub/MonitorHandlers.h"
#include "records/DeviceIDsSet.h"

class IHubAdministration;
class IHubMonitoring;
class IHubResources;
class CServerAdminWebExtension;
class INetworkConnectionsProvider;
class CMediaRecorderConfiguration;
class CMediaRecordersCollection;
class CLogRecorder;

// A connection's login state, kept in the connection's private-data slot
// (one reference) and by a pending login answer (another). The flag is set
// by a valid cookie, a login or a password change; it goes with the
// logout, a failed login, a wrong old password, or the end of the cookie
// that set it.
class CServerAdminSessionContext : public virtual ISticky {
 public:
  CServerAdminSessionContext() = default;
  CServerAdminSessionContext(const CServerAdminSessionContext&) = delete;
  CServerAdminSessionContext& operator=(const CServerAdminSessionContext&) = delete;

  bool IsLoggedIn() const { return m_bLoggedIn.load(); }
  // Logged in by this cookie (empty: by the session flag alone).
  void LogIn(const std::string& sCookie);
  // Logged in, keeping the cookie that logged the connection in before.
  void KeepLoggedIn() { m_bLoggedIn.store(true); }
  void LogOut();
  std::string GetCookie();

 protected:
  ~CServerAdminSessionContext() override = default;

 private:
  std::atomic<bool> m_bLoggedIn{false};
  CMutualExclusion m_mtx;
  std::string m_sCookie GUARDED_BY(m_mtx);
};

// The page functions of the two tables. The path is the part after
// "/admin"; the parameters are those of the target's query.
using PFN_ADMIN_GET_PAGE = bool (*)(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                                    IWebServerExtContext* pContext, const std::string& sPath,
                                    const CURLParamsMap& params, bool bSendBody);
using PFN_ADMIN_POST_PAGE = bool (*)(CServerAdminWebExtension* pExtension, CServerAdminSessionContext* pSession,
                                     IWebServerExtContext* pContext, const std::string& sPath,
                                     const CURLParamsMap& params, const void* pBody, int iLength);

// A row names its path exactly (case-sensitive). A row whose page is null
// is declared but not served: its pages are not in this unit yet, and the
// front answers 404.
struct SAdminGetPageRow {
  const char* szPath;
  PFN_ADMIN_GET_PAGE pfnPage;
  bool bNeedsLogin;
};
struct SAdminPostPageRow {
  const char* szPath;
  PFN_ADMIN_POST_PAGE pfnPage;
  bool bNeedsLogin;
};
struct SAdminPageTables {
  const SAdminGetPageRow* pGetRows;
  size_t nGetRows;
  const SAdminPostPageRow* pPostRows;
  size_t nPostRows;
};

class CServerAdminWebExtension : public IWebServerExtension, public CMonitorBehaviorBase {
 public:
  static constexpr const char* kPrefix = "/admin";
  static constexpr size_t kPrefixLength = 6;
  static constexpr long long kLoginAnswerDelay = 500000LL;  // 0.5 s
  static constexpr const char* kLoginAnswerLabel = "server admin login";
  static constexpr int kLargeSettingsUpload = 4194304;       // 4 MiB
  static constexpr int kLargeSoftwareUpload = 33554432;      // 32 MiB
  // Where the one-time administrator password is kept while no hash is
  // stored (under the unit's root).
  static constexpr const char* kPasswordFile = "/etc/velmarix/data/VRX/AdminPassword.txt";

  // tables: the page tables (kept; static). pClock: the cookies' time
  // (kept; null: the system's monotonic clock).
  CServerAdminWebExtension(const SAdminPageTables& tables, ISchedulerClock* pClock);
  CServerAdminWebExtension(const CServerAdminWebExtension&) = delete;
  CServerAdminWebExtension& operator=(const CServerAdminWebExtension&) = delete;

  // ---- Wiring, in the application's order ----
  // The local recorder configuration (borrowed): its recordings area is
  // shown on the main menu, and it is part of the settings while
  // StoreRecordingsConfiguration is on.
  void SetLocalRecorderConfiguration(CMediaRecorderConfiguration* pConfig);
  // The local recorders (a reference is held; null gives it up) and, with
  // them, their configuration: the recordings pages read and write it under
  // the collection's lock and stop recordings through them.
  void SetLocalRecorders(CMediaRecordersCollection* pRecorders);
  CStickyPtr<CMediaRecordersCollection> GetLocalRecorders();
  CMediaRecorderConfiguration* GetMediaRecorderConfigPtr();
  void StoreRecordingsConfiguration(bool bStore);
  void SetProtocolManagement(IHubAdministration* pHub);
  void SetConnectionsProvider(INetworkConnectionsProvider* pProvider);
  INetworkConnectionsProvider* GetConnectionsProvider();
  // The log kept for the log pages (borrowed; null: none, the pages say so).
  void SetLogRecorder(CLogRecorder* pRecorder);
  CLogRecorder* GetLogRecorder();
  void SetLogger(ITextLogger* pLogger);
  // Null: settings changes stay in memory (and the pages say so).
  void SetSettingsSaver(ISaveable* pSaver);
  void SetServerCredentialsTarget(IServerCredentialsTarget* pTarget);
  void SetFileDownloadsConfiguration(IFileDownloadsConfiguration* pConfig);
  void ScheduleTasks(IScheduler* pScheduler);
  // After the parameters file was read: the certificate and key to the TLS
  // role, the two connections-allowed switches to the hub, the
  // file-downloads value, and the one-time password file while no password
  // hash is stored.
  void PerformPostLoadingOperations();
  // Termination: the recorder status into the settings (saved only while a
  // saver is set), the cleanup job off the scheduler, the hub and the
  // scheduler given up. A second call does nothing.
  void ReleaseResources();

  // ---- Settings ----
  bool Load(CEasyXMLNode& xnServerParameters) { return m_pParamsStorage->Load(xnServerParameters); }
  bool Save(CEasyXMLNode& xnServerParameters) { return m_pParamsStorage->Save(xnServerParameters); }
  // Restores from a "vrx:ServerParameters" text; a masked secret that comes
  // back keeps the stored value. False for another root or no XML.
  bool SetParamsXML(const char* pText, int iLength);
  // The settings text in the clear (bMasked false) or as it is given out.
  bool GetParamsXML(std::string& sXML, bool bMasked);
  [[nodiscard]] bool SaveSettings();
  void ApplyEncryptionParameters();
  // The stored connections-allowed switches to the hub: with insecure off
  // it refuses plain conversations and packet sessions, with secure off TLS
  // and the own secure session.
  void ApplyClientOptions();
  void ApplyUserAreaParameters() {}
  static void CleanFromPEM(const std::wstring& wsPEM, std::string& sOut);
  CServerParamsStorage* GetParamsStorage() { return m_pParamsStorage.get(); }
  CAccessPermissionTables* GetAccessPermissionTablesPtr() { return m_pParamsStorage->GetAccessPermissionTables(); }
  std::wstring GetUsersFolder() { return m_pParamsStorage->GetSettings().m_wsUsersFolder; }
  bool GetLastDeviceName(int iDeviceID, std::wstring& wsName);
  CStickyPtr<IHubAdministration> GetHub();
  // Runs fn with the hub's monitoring face while a reference on the hub is
  // held; false (fn not run) without a hub.
  bool WithHubMonitoring(const std::function<void(IHubMonitoring&)>& fn);
  // The same with the hub's resources face (pool, input threads, schedulers).
  bool WithHubResources(const std::function<void(IHubResources&)>& fn);

  // ---- Services for the pages (AdminServices.cpp) ----
  // The devices of the device password table (in table order up to the
  // first entry without an ID) whose ID is the text, when it is digits
  // only, or whose last known name holds it as a whole word, ignoring
  // case. An empty text finds nothing.
  void SearchDevices(const std::wstring& wsText, CDeviceIDsSet& found);
  // The ports the unit serves messaging on (12654 and 12655 unless the
  // application moved them); RestartServer starts on these.
  void SetServerPorts(int iTCPPort, int iUDPPort);
  int GetServerTCPPort();
  // Every connection ended, 100 ms, then the server started again on all
  // addresses with the connections provider; StartServer's result.
  bool RestartServer();
  // On the main scheduler after the delay (microseconds), once: the hub's
  // remote clients disconnected (and, for the second, its lost packets
  // recovered). Nothing without a scheduler or hub.
  void ScheduleDisconnectRemoteClients(long long llDelay);
  void ScheduleDisconnectAndRecoverPackets(long long llDelay);
  // What the pages ask of the hub (nothing, or false, without a hub): its
  // connected devices, the name a connected device has now, a device's
  // status extension, the last tracker no guest device has, the local
  // recorders' status; and a saved recorder configuration handed to the
  // local-storage thread.
  std::vector<SConnectedDeviceEntry> GetConnectedDevices();
  bool GetConnectedDeviceName(int iDeviceID, std::wstring& wsName);
  bool GetHubDeviceStatusExtension(int iDeviceID, CCaptureDeviceStatusExtension& extension);
  std::string GetLastUnregisteredTrackerID();
  bool GetLocalRecordersStatus(SMediaRecorderStatus& status);
  void HandleRecordingConfigChange();
  static constexpr const char* kDisconnectLabel = "disconnect remote clients";
  static constexpr const char* kDisconnectRecoverLabel = "disconnect and recover packets";

  // ---- Sleep management of the devices (DeviceSleepNotifications.cpp) ----
  CSleepableDevicesMap& GetSleepManagement() { return m_pParamsStorage->GetSleepManagement(); }
  CDeviceSleepControl& GetSleepControl() { return *m_pSleepControl; }
  // ---- Backup of device recordings (DeviceBackupNotifications.cpp) ----
  CBackupDevicesMap& GetDeviceBackupSettings() { return m_pParamsStorage->GetDeviceBackupSettings(); }
  // ---- Guest devices (kept, edited and stored; not handed to the hub) ----
  CGuestDevicesMap* GetGuestDevices() { return m_pParamsStorage->GetGuestDevices(); }
  // Whether a walk of the device's recordings is reading or downloading.
  bool IsBackingUpDeviceRecordings(int iDeviceID);
  // A pass ended: the device's sleep action applies now.
  void HandleDeviceBackupComplete(int iDeviceID);
  void AcceptMediaFilesList(SMonitorMessage const& message) override;
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) override;
  void AcceptCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const& extension) override;
  void HandleDeviceEvent(SCaptureDeviceEvent const& event) override;
  // Only a report that carries the partial power counts.
  void HandleBatteryStatusReport(SBatteryStatusReport const& report) override;
  // The unit's own device reports as any other.
  void AcceptLocalDevice(ICaptureDeviceHandler* pDevice) override;

  // ---- Login ----
  void CheckCookies(IWebServerExtContext* pContext, CServerAdminSessionContext* pSession);
  CSessionCookiesMap& GetCookies() { return *m_pCookies; }
  // Whether the trimmed password is the administrator's: against the stored
  // hash, else against the one-time password (bDefault then true).
  bool CheckAdminPassword(const std::string& sPassword, bool& bDefault);
  // Stores the hash of the new password and saves; the one-time password
  // file goes once the hash is saved. False when the save failed (the hash
  // stays in force in memory).
  bool StoreAdminPassword(const std::string& sPassword);
  std::string GetPasswordFilePath() const;
  // Once a saved hash is in force, the one-time password file goes.
  void ForgetOneTimePassword();
  // Runs the delayed login answer on the sending scheduler (at once when
  // it cannot be scheduled). The task deletes itself in TimeArrived or
  // Abort.
  void ScheduleLoginAnswer(IScheduledTask* pTask);

  // ---- IWebServerExtension ----
  bool Get(IWebServerExtContext* pContext, const char* szPath, bool bSendBody) override;
  bool Post(IWebServerExtContext* pContext, const char* szPath, const void* pBody, int iLength) override;
  bool AcceptLargePostContent(IWebServerExtContext* pContext, const char* szPath, long long llLength) override;
  void ReleasePrivateData(void* pData) override;
  void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}

  // The target to page path and query (false: not under "/admin").
  static bool ParseRequestObject(const char* szTarget, std::string& sPath, CURLParamsMap& params);
  // Whether a GET of the path changes state (delete, set, enable, stop,
  // cancel, restart, disconnect).
  static bool IsStateChangingGet(const std::string& sPath);

 protected:
  ~CServerAdminWebExtension() override;

 private:
  CServerAdminSessionContext* SessionOf(IWebServerExtContext* pContext);
  // A job on the main scheduler with the hub as its context.
  void ScheduleHubJob(long long llDelay, const char* szLabel, PFN_SCHED_TIME_ARRIVED pfnTimeArrived);
  void MakeOneTimePasswordFile();

  // What the sleep control asks of the extension.
  class CSleepOwner final : public IDeviceSleepOwner {
   public:
    explicit CSleepOwner(CServerAdminWebExtension& extension) : m_Extension(extension) {}
    bool HasDevice(int iDeviceID) override;
    int GetNumDeviceInputPortsInAlarmState(int iDeviceID) override;
    void DistributeDeviceEvent(const SCaptureDeviceEvent& event) override;
    void SendSleepCommand(SCaptureDeviceCommand& command) override;
    bool IsBackingUpDeviceRecordings(int iDeviceID) override;
    bool SaveSleepSettings() override;
    CStickyPtr<IXMLLogger> GetSleepLogger() override;

   private:
    CServerAdminWebExtension& m_Extension;
  };

  // What the backup entries use of the unit.
  class CBackupServices final : public IDeviceBackupServices {
   public:
    explicit CBackupServices(CServerAdminWebExtension& extension) : m_Extension(extension) {}
    CStickyPtr<IScheduler> GetSendingScheduler() override;
    CStickyPtr<IScheduler> GetLocalStorageScheduler() override;
    void SendCommandToDevice(SCaptureDeviceCommand& command) override;
    CStickyPtr<IMediaDownload> CreateMediaDownloadAgent(IMediaDownloadOwner* pOwner) override;
    bool GetDeviceDownloadsFolder(int iDeviceID, std::wstring& wsRoot, std::wstring& wsRelative) override;
    void HandleDeviceBackupComplete(int iDeviceID) override { m_Extension.HandleDeviceBackupComplete(iDeviceID); }

   private:
    CServerAdminWebExtension& m_Extension;
  };

  const SAdminPageTables m_Tables;
  std::unique_ptr<CServerParamsStorage> m_pParamsStorage;
  std::unique_ptr<CSessionCookiesMap> m_pCookies;
  CSleepOwner m_SleepOwner{*this};
  CBackupServices m_BackupServices{*this};
  std::unique_ptr<CDeviceSleepControl> m_pSleepControl;
  std::atomic<bool> m_bStoreRecordingsConfig{true};

  CTextLoggerSlot m_Logger;
  CMutualExclusion m_mtxWires;
  CStickyPtr<IHubAdministration> m_pHub GUARDED_BY(m_mtxWires);
  CStickyPtr<IScheduler> m_pScheduler GUARDED_BY(m_mtxWires);
  INetworkConnectionsProvider* m_pConnectionsProvider GUARDED_BY(m_mtxWires) = nullptr;
  CLogRecorder* m_pLogRecorder GUARDED_BY(m_mtxWires) = nullptr;
  int m_iServerTCPPort GUARDED_BY(m_mtxWires) = 12654;
  int m_iServerUDPPort GUARDED_BY(m_mtxWires) = 12655;
  CMediaRecorderConfiguration* m_pRecorderConfig GUARDED_BY(m_mtxWires) = nullptr;
  CStickyPtr<CMediaRecordersCollection> m_pRecorders GUARDED_BY(m_mtxWires);
  ISaveable* m_pSettingsSaver GUARDED_BY(m_mtxWires) = nullptr;
  IServerCredentialsTarget* m_pCredentialsTarget GUARDED_BY(m_mtxWires) = nullptr;
  IFileDownloadsConfiguration* m_pDownloadsConfig GUARDED_BY(m_mtxWires) = nullptr;
  // The cleaned texts last handed to the TLS role.
  std::string m_sCertificate GUARDED_BY(m_mtxWires);
  std::string m_sPrivateKey GUARDED_BY(m_mtxWires);
};

// ---- The page frame all administration pages share ----
namespace admin {
// The redirect page to a relative target (mu::IsRelativeWebTarget); false,
// nothing written, for any other target or when the write failed.
bool WriteHTMLRedirectCode(IWebServerExtContext* pContext, int iDelaySeconds, const std::string& sUrl);
// The error page with the message escaped; status 200.
bool WriteHTMLErrorPage(IWebServerExtContext* pContext, const std::string& sMessage);
// A whole reply, status 200, header and body in one write.
bool WriteWholeReply(IWebServerExtContext* pContext, const char* szContentType, bool bCacheable,
                     const std::string& sBody);
// A whole HTML page, "text/html", status 200.
bool WriteHTMLPage(IWebServerExtContext* pContext, const std::string& sHTML, bool bCacheable = false);
// The page head to the title (escaped), then "</title></head><body>".
std::string PageStart(const std::string& sTitle);
// Text for the page: converted to UTF-8 and escaped.
std::string HTMLText(const std::wstring& wsText);
std::string HTMLText(const std::string& sText);
}  // namespace admin

// The composition root of the running unit: main starts the real
// application object on the test root, and each row checks one wire that
// start-up must make (what was made, and to whom it was handed). A row
// that fails names the wire that went missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/AppHubServices.h"
#include "app/LinksModemManagers.h"
#include "links/modems/GobiNetDriverInterface.h"
#include "links/modems/QMIConnectionManagement.h"
#include "app/LinksNetworkConfig.h"
#include "app/LinksWifiVpn.h"
#include "app/AbsentLayers.h"
#include "app/AppAdminControl.h"
#include "app/BluetoothStack.h"
#include "app/BoardPeripherals.h"
#include "app/MediaUnitMain.h"
#include "app/RevarazApplication.h"
#include "app/RevarazCaptureDevice.h"
#include "app/SensorExtensions.h"
#include "app/WirelessSensorWire.h"
#include "app/ServerAdministration.h"
#include "admin/DeviceInterfaceWebExtension.h"
#include "app/UnitMediaServices.h"
#include "web/receivers/MediaStreamReceiver.h"
#include "admin/ServerAdminWebExtension.h"
#include "admin/pages/AdminPageTables.h"
#include "recording/LocalRecordingServices.h"
#include "core/Scheduler.h"
#include "core/SimulatedMachine.h"
#include "core/UnitPaths.h"
#include "messaging/connection/SecureLayers.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "recording/LocalRecordingServices.h"
#include "security/signatures/MediaSignatureService.h"
#include "records/ConnectionParameters.h"
#include "transport/LinuxNetworkInterfaces.h"
#include "transport/SocketConnectionsProvider.h"
#include "web/http/WebFront.h"
#include "web/pages/BuiltInPages.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Gives the scheduler's queue as text, to be searched by task name; a null scheduler gives an
// empty text. PrintQueue writes into a buffer of 65536 characters and returns a length. A negative
// result is raised to 0 first, since converted to size_t it would become an enormous size for
// resize.
std::string QueueText(IScheduler* pScheduler) {
  if (!pScheduler) return std::string();
  std::string sText(65536, '\0');
  const int iLength = pScheduler->PrintQueue(&sText[0], static_cast<int>(sText.size()));
  sText.resize(static_cast<size_t>(std::max(0, iLength)));
  return sText;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// One row of the table: the name reported when the wire is missing, and a check that returns true
// when it is made. The checks run on the live unit and some of them create objects there, so a row
// must also give back what it makes.
struct SWire {
  const char* szName;
  std::function<bool(CRevarazApplication&)> fnMade;
};

// The sensors layer's factory as main hands it over; it makes nothing here.
class CNoSensorsFactory final : public ISensorExtensionsFactory {
 public:
  std::unique_ptr<CAccelerometerControlExtension> CreateAccelerometer() override { return nullptr; }
  std::unique_ptr<CMagnetometerControlExtension> CreateMagnetometer() override { return nullptr; }
  std::unique_ptr<CAccMagLocationCalculator> CreateLocationCalculator() override { return nullptr; }
};
// Global like the two objects below, so that it outlives the run of the unit and a row can compare
// the pointer held by the device with its address.
CNoSensorsFactory g_Sensors;

// The wireless-sensor factory as main hands it over; it makes nothing here.
class CNoWirelessSensorFactory final : public IWirelessSensorExtensionFactory {
 public:
  IWirelessSensorExtension* CreateWirelessSensorExtension() override { return nullptr; }
};
CNoWirelessSensorFactory g_WirelessSensors;

// The Bluetooth stack as main hands it over: counts the start-up's search
// and finds no controller.
class CCountingBluetoothStack final : public BT::IStack {
 public:
  std::unique_ptr<CBTHostControlInterface> CreateHostControlInterface() override {
    ++m_iSearches;
    return nullptr;
  }
  CBTLocalDevice* CreateLocalDevice() override { return nullptr; }
  BT::IAttServer* CreateAttServer(CBTLocalDevice*, CSocketTrafficListener*) override { return nullptr; }
  BT::ISDPServer* CreateSDPServer(CSocketTrafficListener*) override { return nullptr; }
  ISocketTrafficHandler* CreateEventsHandler(CBTLocalDevice*) override { return nullptr; }
  // Atomic because the search may run on another thread than the row that reads the count.
  std::atomic<int> m_iSearches{0};
};
CCountingBluetoothStack g_Bluetooth;

// A modem manager that only keeps the network-change trigger it is wired with.
class CScannerProbe final : public IModemManagementBase {
 public:
  // The counts are constant because the probe is a local variable of its row: a Release must not
  // delete it.
  int AddRef() override { return 1; }
  int Release() override { return 1; }
  void EnableModem(bool) override {}
  void EnableGPS(bool) override {}
  void EnableModemDebug(bool) override {}
  bool SendPhoneTextMessage() override { return false; }
  void SetCaptureDevice(CCaptureDeviceBehaviorBase*) override {}
  void SetNetworkScanner(INetworkChangesScanTrigger* pScanner) override { m_pScanner = pScanner; }
  void SetConnectionParams(SApplicationConnectionParams*) override {}
  void SetMainScheduler(IScheduler*) override {}
  void SetSendingScheduler(IScheduler*) override {}
  void Manage() override {}
  INetworkChangesScanTrigger* m_pScanner = nullptr;
};

// What a publishing told its caller: the link, or the error's number.
struct SPublishedWord final : public IFilePublisherCB {
  void FilePublished(void*, const std::wstring& wsLink) override { sWord = vrxtest::Narrow(wsLink); }
  void FileNotPublished(void*, int iError) override { sWord = std::to_string(iError); }
  // Holds the link or the error number. It stays empty when neither callback was called, which the
  // row that reads it counts as a failure.
  std::string sWord;
};

// Runs as a scheduler task with the admin control as its context, and ends the unit by asking for
// an exit. The installer's slot is slot 0, which comes before the others in the choice of the best
// interest, so a request in a later slot cannot mask this one.
void ExitNow(IScheduler*, void* pControl, int, bool&) {
  static_cast<CAppAdminControl*>(pControl)->SetInterest(DAC_INSTALLER, ACI_EXIT_PROGRAM, "test end");
}

// Works in three stages. The table of wires is built first. Then RunMediaUnit runs the
// application, and its start hook checks the rows and the kernel-log reactions on the live unit
// before it schedules the exit. After the return the collected faults are reported. They are
// gathered in vectors, so one missing wire does not hide the next.
TEST(ApplicationWiring, EveryWireOfStartUpIsMade) {
  const std::vector<SWire> wires = {
      {"local-storage scheduler of its own",
       [](CRevarazApplication& app) {
         // Two different schedulers are required; with a shared one the storage work would run
         // among the hub's own tasks.
         CMessagingProtocolManagement* pHub = app.GetMessagingProtocol();
         return pHub->GetLocalStorageScheduler() && pHub->GetLocalStorageScheduler() != pHub->GetScheduler();
       }},
      {"log flushes on the local-storage scheduler",
       [](CRevarazApplication& app) {
         // Tasks are found by the names they were queued under, so renaming one in the application
         // makes this row fail although the wire is still made.
         const std::string sQueue = QueueText(app.GetMessagingProtocol()->GetLocalStorageScheduler());
         return sQueue.find("flush log every hour") != std::string::npos &&
                sQueue.find("flush log once") != std::string::npos;
       }},
      {"no log flush left on the main scheduler",
       [](CRevarazApplication& app) {
         // The search uses the common beginning of both names in the row before, so either flush
         // left here would be found.
         return QueueText(app.GetScheduler()).find("flush log") == std::string::npos;
       }},
      {"the device as the hub's sending-context provider",
       [](CRevarazApplication& app) {
         // Compares identity, as many rows do: another object of the same type would still be the
         // wrong wire.
         return app.GetMessagingProtocol()->GetSendingContextProvider() ==
                app.GetCaptureDevice()->SendingContext();
       }},
      {"the device as the address-change listener",
       [](CRevarazApplication& app) {
         CPosixNetworkInterfaces* pInterfaces = GetSocketNetworkConnectionsProvider()->GetPosixNetworkInterfaces();
         // The null test comes first, so that a missing interfaces object is reported as a missing
         // wire instead of crashing the run.
         return pInterfaces &&
                pInterfaces->GetChangesListener() == app.GetCaptureDevice()->AddressListener();
       }},
      {"the socket provider as the behaviour's network provider",
       [](CRevarazApplication& app) {
         return app.GetCaptureDevice()->GetNetworkProvider() ==
                static_cast<INetworkConnectionsProvider*>(GetSocketNetworkConnectionsProvider());
       }},
      {"the device as the behaviour's media data handler",
       [](CRevarazApplication& app) {
         return app.GetCaptureDevice()->GetMediaDataHandler() ==
                app.GetCaptureDevice()->MediaDataHandler();
       }},
      {"the unit's media services make the input streams' receivers",
       [](CRevarazApplication& app) {
         IDeviceMediaServices* pServices = app.GetCaptureDevice()->GetMediaServices();
         if (dynamic_cast<CUnitMediaServices*>(pServices) == nullptr) return false;
         SMediaStreamReceiverParams params;
         // The row judges the type of the receiver that is made and calls nothing on it, so no
         // server has to answer at this address.
         params.m_sAddress = "rtsp://127.0.0.1/none";
         std::unique_ptr<IMediaStreamReceiver> pReceiver(pServices->CreateMediaStreamReceiver(params));
         return dynamic_cast<CMediaStreamReceiver*>(pReceiver.get()) != nullptr;
       }},
      {"the recorders' storage settings in the media writer's link",
       [](CRevarazApplication& app) {
         // The storage settings are tested for null as well, because two null pointers would
         // compare equal and the row would pass with nothing wired.
         CRevarazCaptureDevice* pDevice = app.GetCaptureDevice();
         return pDevice->GetMediaWriterHubLink() && pDevice->GetRecorderStorageSettings() &&
                pDevice->GetMediaWriterHubLink()->GetLocalRecorderConfigPtr() == pDevice->GetRecorderStorageSettings();
       }},
      {"the hub's recorders, streaming map and events history from its factory",
       [](CRevarazApplication& app) {
         // The rows on the hub's services search this list of names and pass when theirs is not in
         // it. The spelling must match the hub's own, since a name the hub does not use would
         // count as present.
         const std::vector<std::string> vMissing = app.GetMessagingProtocol()->GetMissingServices();
         return !Contains(vMissing, "recorders") && !Contains(vMissing, "streaming map") &&
                !Contains(vMissing, "events history");
       }},
      {"the hub's secure layers make the own secure session's wrapper",
       [](CRevarazApplication& app) {
         ISecureLayersFactory* pFactory = app.GetMessagingProtocol()->GetSecureLayersFactory();
         if (!pFactory) return false;
         // Having a factory is not enough: it must also make a connection, so a factory that
         // returns null fails the row.
         CStickyPtr<ISecureInternetConnection> pWrapper(pFactory->CreateSecureInternetConnection());
         return static_cast<bool>(pWrapper);
       }},
      {"the administration extension with the hub, its cookies cleanup on the main scheduler",
       [](CRevarazApplication& app) {
         CServerAdminWebExtension* pAdmin = app.GetServerAdministration()->GetExtension();
         const std::string sQueue = QueueText(app.GetScheduler());
         // The name has to occur twice in the queue. The second search starts one character after
         // the first hit, so a single cleanup task gives npos and fails.
         const size_t nFirst = sQueue.find("cookies cleanup");
         return pAdmin->GetHub().Get() == app.GetMessagingProtocol() && nFirst != std::string::npos &&
                sQueue.find("cookies cleanup", nFirst + 1) != std::string::npos;
       }},
      {"the devices' sleep management on the main scheduler, in the administration settings",
       [](CRevarazApplication& app) {
         CServerAdminWebExtension* pAdmin = app.GetServerAdministration()->GetExtension();
         // Compares addresses: the extension and its parameters storage must share one sleep
         // management object, or a change made through one would not be seen through the other.
         return pAdmin->GetSleepControl().GetScheduler().Get() == app.GetScheduler() &&
                &pAdmin->GetSleepManagement() == &pAdmin->GetParamsStorage()->GetSleepManagement();
       }},
      {"the backup of device recordings makes its media download agents through the hub's download agents",
       [](CRevarazApplication& app) {
         // An owner that ignores progress and end is enough, because the row stops once the agent
         // has been made and starts no download.
         struct SNoOwner final : IMediaDownloadOwner {
           void HandleMediaDownloadEnd() override {}
           void HandleMediaDownloadProgress(uint64_t, uint64_t) override {}
         } owner;
         SMediaDownloadsArea area;
         area.m_wsRoot = L"/nonexistent";
         return static_cast<bool>(app.GetMessagingProtocol()->CreateMediaDownloadAgent(area, &owner));
       }},
      {"the hub's trackers over the administration's guest devices registry",
       [](CRevarazApplication& app) {
         return app.GetMessagingProtocol()->GetGuestDeviceInformation().Get() ==
                app.GetServerAdministration()->GetExtension()->GetGuestDevices();
       }},
      {"the administration extension as a local monitor",
       [](CRevarazApplication& app) { return app.GetServerAdministration()->GetExtension()->GetMonitorIdentifier() != 0; }},
      {"the device-interface proxy with the hub, as a local monitor",
       [](CRevarazApplication& app) {
         CDeviceInterfaceWebExtension* pProxy = app.GetServerAdministration()->GetDeviceInterfaces();
         // A monitor identifier other than 0 is taken as the sign that the proxy was registered as
         // a monitor.
         return pProxy->GetHub().Get() == app.GetMessagingProtocol() && pProxy->GetMonitorIdentifier() != 0;
       }},
      {"a server restart from the administration pages on the unit's messaging port",
       [](CRevarazApplication& app) {
         // The variable is set by this test before the unit starts. If it were missing, the null
         // test would fail the row before atoi could read a null pointer.
         const char* szPort = getenv("VRX_MESSAGING_PORT");
         return szPort && app.GetServerAdministration()->GetExtension()->GetServerTCPPort() == atoi(szPort);
       }},
      {"the recordings pages over the unit's recorders collection; the sleep, backup, guest and recordings pages served",
       [](CRevarazApplication& app) {
         CServerAdminWebExtension* pAdmin = app.GetServerAdministration()->GetExtension();
         CLocalRecordersCollection* pRecorders = app.GetRecordingServices()->GetRecorders();
         const SAdminPageTables& tables = admin::GetPageTables();
         // Counts the table rows that carry one of the five paths and have a page function too, so
         // a path with a null function does not count. A path listed twice would be counted twice
         // and make the total differ from 5.
         int iServed = 0;
         for (size_t i = 0; i < tables.nGetRows; ++i) {
           const std::string sPath = tables.pGetRows[i].szPath;
           if ((sPath == "/sleep_management" || sPath == "/device_backup_settings" || sPath == "/non-VRX-devices" ||
                sPath == "/config_recordings" || sPath == "/recordings_list") &&
               tables.pGetRows[i].pfnPage)
             ++iServed;
         }
         return pAdmin->GetLocalRecorders().Get() == pRecorders &&
                pAdmin->GetMediaRecorderConfigPtr() == pRecorders->GetConfiguration() && iServed == 5;
       }},
      {"the administration settings over the hub's access tables",
       [](CRevarazApplication& app) {
         return app.GetServerAdministration()->GetExtension()->GetAccessPermissionTablesPtr() ==
                app.GetMessagingProtocol()->GetAccessPermissionTables();
       }},
      {"the administration's network page over the unit's connections provider",
       [](CRevarazApplication& app) {
         return app.GetServerAdministration()->GetExtension()->GetConnectionsProvider() != nullptr;
       }},
      {"the modem threads' AT managers and serial ports from the links layer",
       [](CRevarazApplication& app) {
         return app.GetCaptureDevice()->Modems().GetManagersFactory() == &CLinksModemManagersFactory::Instance();
       }},
      {"the QMI modem threads' manager and GobiNet driver interface from the links layer",
       [](CRevarazApplication& app) {
         IModemManagersFactory* pFactory = app.GetCaptureDevice()->Modems().GetManagersFactory();
         if (!pFactory) return false;
         // Both objects come as bare pointers and are given back through Release. The verdict is
         // therefore kept in bMade and returned last, so that a failed type check does not skip
         // the releases.
         IQMIConnectionManagement* pManager = pFactory->CreateQMIConnectionManagement();
         IGobiNetDriverInterface* pDriver = pFactory->CreateGobiNetDriverInterface();
         // dynamic_cast of a null pointer gives null, so a factory that made nothing fails here
         // without a crash.
         const bool bMade = dynamic_cast<CQMIConnectionManagement*>(pManager) != nullptr &&
                            dynamic_cast<CGobiNetDriverInterface*>(pDriver) != nullptr;
         if (pManager) pManager->Release();
         if (pDriver) pDriver->Release();
         return bMade;
       }},
      {"the hub as the modem managers' network-change trigger",
       [](CRevarazApplication& app) {
         // The probe takes the place of a modem manager: WireModemManager hands it what a manager
         // is given, and the row then looks at the trigger it kept. The null test makes sure that
         // the trigger was really handed over.
         CScannerProbe probe;
         app.GetCaptureDevice()->Modems().WireModemManager(probe, [] {});
         return probe.m_pScanner != nullptr &&
                probe.m_pScanner == static_cast<INetworkChangesScanTrigger*>(app.GetMessagingProtocol());
       }},
      {"the AT modems' PPP daemon from the links layer",
       [](CRevarazApplication&) {
         // Asks the links layer's factory directly and not through the device, hence the unnamed
         // application argument.
         std::unique_ptr<IPPPDaemon> pPPP = CLinksModemManagersFactory::Instance().CreatePPP();
         return dynamic_cast<CLinksPPPDaemon*>(pPPP.get()) != nullptr;
       }},
      {"Ethernet's interface configuration through lni",
       [](CRevarazApplication& app) {
         return app.GetCaptureDevice()->Routing().GetNetworkInterfaceConfigurator() ==
                &CLinksNetworkConfiguration::Instance();
       }},
      {"the VPN settings owned by the application, in the device's routing and in the parameters file",
       [](CRevarazApplication& app) {
         CEasyXML doc;
         // Follows one settings object from three sides: the application owns it, the routing
         // points at the same one, and the parameters storage writes its section into a document
         // local to this row. The VPN types element must be there as well, so an empty section
         // fails.
         return app.GetVPNParams() && app.GetCaptureDevice()->Routing().GetVPNParams() == app.GetVPNParams() &&
                app.GetParamsStorage()->CreateXML(doc) &&
                doc.GetRoot().GetChildByName(L"vrx:VPNParams").GetChildByName(L"vrx:VPNTypes").IsValid();
       }},
      {"the VPN types offer OpenVPN exactly when its daemon is under the root",
       [](CRevarazApplication& app) {
         struct stat st;
         // The expected list depends on the disk, so the row holds with and without the daemon. If
         // stat finds it under the unit root the list must be exactly one entry, "Open VPN";
         // otherwise it must be empty.
         const bool bDaemon = stat(mu::UnitPath(std::string("/usr/sbin/openvpn")).c_str(), &st) == 0;
         const std::vector<std::wstring> vTypes = app.GetVPNParams()->m_vVPNTypes;
         return bDaemon ? vTypes == std::vector<std::wstring>{L"Open VPN"} : vTypes.empty();
       }},
      {"the routing's OpenVPN launchers from the links layer",
       [](CRevarazApplication& app) {
         std::unique_ptr<ILaunchOpenVPN> p = app.GetCaptureDevice()->Routing().MakeOpenVPN();
         return dynamic_cast<CLinksOpenVPNLauncher*>(p.get()) != nullptr;
       }},
      {"the Wi-Fi maintenance and the diagnostics' scanner from the links layer",
       [](CRevarazApplication& app) {
         // The maintenance object is judged by its type, the scanner by its address, since the
         // links layer hands out the scanner by reference.
         return dynamic_cast<CLinksWifiMaintenance*>(app.GetCaptureDevice()->Routing().GetWifiMaintenance()) &&
                app.GetCaptureDevice()->Diagnostics().GetWifiScanner() == &LinksWifiScanner();
       }},
      {"the routing scripts run on the program tracker's self-deleting trackers",
       [](CRevarazApplication& app) {
         return app.GetCaptureDevice()->Routing().GetExtProcessLauncher() == &CSeamProcessLauncher::Instance();
       }},
      {"the router script's dnsmasq configuration writer",
       [](CRevarazApplication& app) {
         // The same object that serves as Ethernet's interface configurator further up.
         return app.GetCaptureDevice()->Routing().GetDNSMasqTracker() == &CLinksNetworkConfiguration::Instance();
        }},
      {"the hub's whois map from the application's factory, over the unit's network",
       [](CRevarazApplication& app) {
         // Checks a chain: the map exists, the hub holds this very map, the map works over the
         // unit's connections provider, and the hub does not list the service as missing. The null
         // test comes first, as an absent map would otherwise equal an absent pointer in the hub.
         CAddressInformationMap* pMap = app.GetAppHubServices()->GetAddressInformation();
         return pMap && app.GetMessagingProtocol()->GetAddressInformation().Get() == pMap &&
                pMap->GetConnectionsProvider() == GetSocketNetworkConnectionsProvider() &&
                !Contains(app.GetMessagingProtocol()->GetMissingServices(), "address information");
       }},
      {"the hub's upload agents from its factory",
       [](CRevarazApplication& app) {
         return !Contains(app.GetMessagingProtocol()->GetMissingServices(), "upload agents");
       }},
      {"the hub's download agents from its factory",
       [](CRevarazApplication& app) {
         return !Contains(app.GetMessagingProtocol()->GetMissingServices(), "download agents");
       }},
      {"the hub's file publishers from its factory",
       [](CRevarazApplication& app) {
         return !Contains(app.GetMessagingProtocol()->GetMissingServices(), "remote file publishers");
       }},
      {"the hub publishes the unit's own files through its publishers and its server lookup",
       [](CRevarazApplication& app) {
         // The unit serves its messaging port, so its lookup finds a serving
         // provider: published on an address of its own, or 107 without one.
         SPublishedWord word;
         (void)app.GetMessagingProtocol()->PublishFile(app.GetCaptureDevice()->GetDeviceID(), L"wiring.jpg", "x", 1,
                                                       &word, nullptr);
         // The word is read straight after PublishFile, so the callback must have answered by
         // then. An empty word means no answer and fails; a link must contain the port and path
         // given here.
         return word.sWord == "107" || word.sWord.find(":12654/Downloads/") != std::string::npos;
       }},
      {"the hub's guest monitor channels (the RTSP server's) from the web services factory",
       [](CRevarazApplication& app) {
         return !Contains(app.GetMessagingProtocol()->GetMissingServices(), "guest monitor channels");
       }},
      {"the recording control signs with the unit's media-signature key",
       [](CRevarazApplication& app) {
         // The service must be ready as well as present, and the recorders must hold this same
         // service, not one of their own.
         CMediaSignatureService* pService = app.GetMediaSignatureService();
         return pService && pService->IsReady() &&
                app.GetRecordingServices()->GetRecorders()->GetMediaSignatureService() == pService;
       }},
      {"the web front serves RTMP players and HTTP-FLV readers over the guest channels",
       [](CRevarazApplication& app) {
         // The getter's result is cast to the concrete web front to reach its own methods. Another
         // implementation gives null, which counts as a missing wire.
         auto* pFront = dynamic_cast<CWebFront*>(app.GetMessagingProtocol()->GetWebFront());
         return pFront && pFront->ServesRTMPAndFlv();
       }},
      {"the web front's built-in pages",
       [](CRevarazApplication& app) {
         auto* pFront = dynamic_cast<CWebFront*>(app.GetMessagingProtocol()->GetWebFront());
         return pFront && dynamic_cast<CBuiltInWebPages*>(pFront->GetPages()) != nullptr;
       }},
      {"the behaviour's recordings extension answers through the built-in pages",
       [](CRevarazApplication& app) {
         auto* pServices = dynamic_cast<CUnitMediaServices*>(app.GetCaptureDevice()->GetMediaServices());
         return pServices && pServices->ServesRecordingFiles();
       }},
      {"the behaviour's media output streams push through the web front",
       [](CRevarazApplication& app) {
         auto* pServices = dynamic_cast<CUnitMediaServices*>(app.GetCaptureDevice()->GetMediaServices());
         return pServices && pServices->PushesToServers();
       }},
      {"the hub's storage commands from its factory, queued for the local-storage thread",
       [](CRevarazApplication& app) {
         // Three conditions together: the factory supplied the commands, they are switched on, and
         // the storage scheduler is not the hub's main one.
         CMessagingProtocolManagement* pHub = app.GetMessagingProtocol();
         return !Contains(pHub->GetMissingServices(), "local storage commands") &&
                pHub->IsLocalStorageCommandsEnabled() && pHub->GetLocalStorageScheduler() != pHub->GetScheduler();
       }},
      {"the hub's device location map from the recording services",
       [](CRevarazApplication& app) {
         return !Contains(app.GetMessagingProtocol()->GetMissingServices(), "device location map");
       }},
      {"the hub's locations history from the recording services",
       [](CRevarazApplication& app) {
         return !Contains(app.GetMessagingProtocol()->GetMissingServices(), "locations history");
       }},
      {"the hub's playback agents from the recording services, bound to the hub",
       [](CRevarazApplication& app) {
         CMessagingProtocolManagement* pHub = app.GetMessagingProtocol();
         CStickyPtr<IPlaybackAgentsCollection> pAgents = pHub->GetPlaybackAgents();
         // A command is sent through the agents as proof. A collection that exists but does not
         // accept the keep-alive fails the row, which the list of missing services alone would not
         // reveal.
         SCaptureDeviceCommand keepAlive;
         keepAlive.m_eType = SCaptureDeviceCommand::CMD_PLAYBACK_SET_ALIVE;
         keepAlive.m_iIndex = 1;
         return !Contains(pHub->GetMissingServices(), "playback agents") && pAgents &&
                pAgents->HandlePlaybackCommand(keepAlive, nullptr);
       }},
      {"main's sensors factory handed to the capture device",
       [](CRevarazApplication& app) {
         return app.GetCaptureDevice()->Peripherals().GetSensorExtensionsFactory() == &g_Sensors;
       }},
      {"main's wireless-sensor factory handed to the capture device",
       [](CRevarazApplication& app) {
         return app.GetCaptureDevice()->Modems().GetWirelessSensorFactory() == &g_WirelessSensors;
       }},
      {"main's Bluetooth stack handed to the capture device, which looks for a controller through it",
       [](CRevarazApplication&) { return g_Bluetooth.m_iSearches.load() >= 1; }},
      {"the hub knows the device as its local capture device",
       [](CRevarazApplication& app) {
         return app.GetMessagingProtocol()->IsLocalDevice(app.GetCaptureDevice()->GetDeviceID());
       }},
  };

  // A free port keeps the unit from colliding with a program already listening on this machine.
  // The variable must be set before RunMediaUnit, and the row on the server restart compares with
  // the same value.
  const std::string sPort = std::to_string(vrxtest::FreeTcpPort());
  setenv("VRX_MESSAGING_PORT", sPort.c_str(), 1);
  // Built on the test root before the unit starts and destroyed when the test ends, so it is there
  // for the whole run.
  mu::CSimulatedMachine machine(mu::GetUnitRoot());
  std::vector<std::string> vMissingWires;
  // Separates a start hook that did not run from a run without faults. Without this flag a failed
  // start would leave both lists empty and look like success.
  bool bStarted = false;
  // The kernel-log reactions, each token alone in its line: the message
  // the reset is asked with (none while the hardware-reset switch is off).
  struct SReaction {
    bool bSwitch;
    const char* szLine;
    const char* szMessage;  // null: no reset asked
  };
  // The fourth line carries two tokens, "hub_port_status failed" and "disabled by hub", and
  // expects the message of the second, so it fixes which token wins. The fifth line has none of
  // them. The sixth repeats the third with the switch off, so the switch alone explains the
  // different result.
  const SReaction reactions[] = {
      {true, "usb 1-1: hub_port_status failed (err = -71)", "USB hub appears to be stuck"},
      {true, "musb: USB state not authenticated", "USB host appears to be stuck"},
      {true, "usb usb1-port2: disabled by hub (EMI?), re-enabling...", "A USB peripheral appears to be malfunctioning"},
      {true, "hub_port_status failed; port 2 disabled by hub", "A USB peripheral appears to be malfunctioning"},
      {true, "usb 1-1: new high-speed USB device", nullptr},
      {false, "usb usb1-port2: disabled by hub (EMI?), re-enabling...", nullptr},
  };
  std::vector<std::string> vReactionFaults;
  SMainHooks hooks;
  hooks.pSensorsFactory = &g_Sensors;
  hooks.pWirelessSensorFactory = &g_WirelessSensors;
  hooks.pBluetoothStack = &g_Bluetooth;
  // Captures the flag and the vectors by reference. They are locals of the test and outlive the
  // call, since RunMediaUnit is called further down in the same scope.
  hooks.fnStarted = [&](CRevarazApplication& app) {
    bStarted = true;
    // The media writer's link comes with post-loading's threads.
    (void)vrxtest::WaitUntil([&] { return app.GetCaptureDevice()->GetMediaWriterHubLink() != nullptr; }, 30);
    // The result of the wait above is dropped on purpose: if the link did not come in time, the
    // media writer's row reports it by name while the other rows are still checked.
    for (const SWire& wire : wires)
      if (!wire.fnMade(app)) vMissingWires.push_back(wire.szName);
    CAppAdminControl* pControl = app.GetAppAdminControl();
    for (const SReaction& reaction : reactions) {
      // Empties the slots before each line, or a reset asked for by the line before would count
      // for this one too.
      pControl->Reset();
      app.GetConnectionParams()->m_bEnableHardwareReset = reaction.bSwitch;
      app.HandleKernelLogLine(reaction.szLine, static_cast<int>(strlen(reaction.szLine)));
      const char* szMessage = nullptr;
      // Looks at the device operations' slot itself, because the best interest alone would not
      // tell who asked. The message then comes from the best interest, with the other slots
      // emptied above.
      const bool bReset = pControl->GetControllerInterest(DAC_DEVICE_OPERATIONS) == ACI_RESET_DEVICE;
      (void)pControl->GetBestInterest(szMessage);
      // With a message expected, the reset must be asked for with exactly that text. With null no
      // reset may be asked for, and the message is left aside.
      const bool bRight = reaction.szMessage ? bReset && szMessage && std::string(szMessage) == reaction.szMessage
                                             : !bReset;
      if (!bRight) vReactionFaults.push_back(reaction.szLine);
    }
    // Leaves the slots empty and the switch off before the exit task is scheduled. Scheduling the
    // exit instead of asking for it here lets the start hook return before the unit ends.
    pControl->Reset();
    app.GetConnectionParams()->m_bEnableHardwareReset = false;
    (void)app.GetScheduler()->Schedule(0, "test end", nullptr, ExitNow, nullptr, app.GetAppAdminControl(), 0);
  };
  // Arguments in the form main receives them: writable character arrays and a closing null
  // pointer, which the count of 2 does not include.
  char szName[] = "mediaunit";
  char szOption[] = "-nousbroleio";
  char* argv[] = {szName, szOption, nullptr};
  (void)RunMediaUnit(2, argv, hooks);
  // Set after the run, so that system actions from here on go to the tests' recorder, whatever was
  // installed while the unit ran.
  mu::SetSystemActions(&vrxtest::Recorder());
  ASSERT_TRUE(bStarted);
  for (const std::string& sLine : vReactionFaults) ADD_FAILURE() << "wrong reaction to: " << sLine;
  // gtest evaluates the streamed text on failure alone, so the list of names is built when at
  // least one wire is missing.
  EXPECT_TRUE(vMissingWires.empty()) << [&] {
    std::string s = "missing wires:";
    for (const std::string& sWire : vMissingWires) s += "\n  " + sWire;
    return s;
  }();

  // Each null object was named once in the unit's log, and a second start
  // in this process names none again.
  const std::string sLog = vrxtest::ReadFile(mu::GetUnitRoot() + "/etc/velmarix/data/VRX/mediaunit.log");
  size_t nCount = 0;
  const SAbsentLayer* pRows = GetAbsentLayers(nCount);
  // An empty table would let the loop below pass without a single check.
  ASSERT_GT(nCount, 0u);
  for (size_t i = 0; i < nCount; ++i) {
    // The closing space ends the name, so an object whose name merely begins with this one is not
    // counted: a search for "CFoo " finds nothing in "CFooBar ".
    const std::string sLine = std::string("Not in this unit: ") + pRows[i].szNullObject + " ";
    size_t nSeen = 0;
    // Each search starts one character after the last hit, so repeated lines are counted too. A
    // count of 0 means the null object went unreported, and 2 that it was named twice.
    for (size_t at = sLog.find(sLine); at != std::string::npos; at = sLog.find(sLine, at + 1)) ++nSeen;
    EXPECT_EQ(nSeen, 1u) << pRows[i].szNullObject;
  }
  EXPECT_EQ(LogAbsentLayersOnce(), 0u);
}

}  // namespace

// The administration forms in headless Chromium (chromium-headless-shell
// driven by playwright-core; tests/admin/admin_pages_browser.js), each run
// in a network namespace of the test's own against the extension wired as
// the application wires it. Forms are filled and submitted in the browser
// and what the pages then show is read back; the test then checks what the
// submissions left in the extension, the hub, the TLS role and the saved
// settings. Names that look like markup stay text and no dialog fires.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "admin/ServerAdminWebExtension.h"
#include "core/SystemFunctions.h"
#include "core/UnitPaths.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "recording/LocalRecordingServices.h"
#include "support/admin/admin_browser_run.h"
#include "support/admin/admin_rig.h"
#include "support/admin/sending_thread.h"
#include "support/admin/test_updates_map.h"
#include "support/messaging/hub_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

const char kMarkupName[] = "\"><img src=x onerror=alert(1)>";
const char kTrackerID[] = "');alert(1);('";

// xmllint's string of an XPath expression over a saved settings text.
std::string SavedValue(const std::string& sXML, const std::string& sPath) {
  vrxtest::TempDir dir;
  const std::string sFile = dir.File("params.xml");
  if (!vrxtest::WriteFile(sFile, sXML)) return "cannot write";
  std::string sOut;
  (void)vrxtest::RunTool({"/usr/bin/xmllint", "--xpath", sPath, sFile}, &sOut);
  while (!sOut.empty() && sOut.back() == '\n') sOut.pop_back();
  return sOut;
}

TEST(AdminPagesBrowser, SleepBackupGuestAndRecordingsForms) {
  const std::string sMissing = vrxtest::AdminBrowserMissing();
  if (!sMissing.empty()) GTEST_SKIP() << sMissing;
  const std::string sWhy = vrxtest::RunInPrivateNetwork([&] {
    CLocalRecordingServices services;  // outlives the hub's use of it
    vrxtest::CAdminRig rig(0, &services);
    ASSERT_TRUE(rig.Started());
    rig.Extension()->SetLocalRecorders(services.GetRecorders());
    // A device asleep, so not connected, known by its stored name.
    SSleepManagementFields stored;
    stored.m_wsName = vrxtest::Wide(std::string("Buoy ") + kMarkupName);
    rig.Extension()->GetSleepManagement().ManageSleepForDevice(17, stored);
    // A connected device on Ethernet, for the backup.
    CStickyPtr<vrxtest::CTestCaptureDevice> pDevice(
        new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(12, vrxtest::Wide(std::string("Van ") + kMarkupName)));
    pDevice->ChangeRecords([](SCaptureDeviceRecords& records) {
      records.m_Extension.m_iDeviceID = 12;
      records.m_Extension.m_eConnectionType = NIT_Ethernet;
    });
    rig.Web().Hub()->RegisterCaptureDeviceHandler(pDevice.Get());
    services.GetRecorders()->ChangeConfiguration([](CMediaRecorderConfiguration& config) {
      config.m_wsRootDirectory = L"/media/rec";
      config.m_llFileSizeSplitThreshold = 5368709120LL;
    });
    const std::string sFolder = "/media/<b>moved</b> rec";

    const std::string sOut = vrxtest::RunAdminPagesBrowser(
        "devices", rig.Url("/admin/"), vrxtest::CAdminRig::OneTimePassword(),
        "\"udp\": " + std::to_string(rig.Web().UdpPort()) + ", \"tracker\": " + vrxtest::JsonString(kTrackerID) +
            ", \"name\": " + vrxtest::JsonString(kMarkupName) + ", \"folder\": " + vrxtest::JsonString(sFolder));
    const std::string sBuoy = std::string("Buoy ") + kMarkupName, sVan = std::string("Van ") + kMarkupName;
    const auto Json = [](const std::string& s) { return vrxtest::JsonString(s); };
    EXPECT_EQ(sOut,
              // the sleeping device offered, selected, with its stored name
              "[[\"17\",true," + Json(sBuoy) + "]]\n"
              // each radio button leaves its own fields enabled
              "0: \n1: repeat_value repeat_unit\n2: repeat_hour repeat_minute\n"
              "3: until_year until_month until_day until_hour until_minute\n4: \n2: repeat_hour repeat_minute\n"
              "[[\"17\"," + Json(sBuoy) + ",\"Daily at 07:05\",\"None\",\"Undefined\",\"0\",\"\",\"\"]]\n"
              "[[\"17\"," + Json(sBuoy) + ",\"Every 2 days\"]]\ntrue\n"
              // the backup starts at once on the connected device and stops
              "[" + Json(sVan) + "]\n"
              "[[\"12\"," + Json(sVan) + ",\"Yes\",\"Ethernet\",\"Reading file list\"]]\n3\n"
              "[[\"12\"," + Json(sVan) + ",\"No\",\"Ethernet\",\"Inactive\"]]\ntrue\n"
              // the tracker offered literally, registered under the name typed
              "[]\n[true]\ntrue\n[[\"the tracker\",\"5\",\"the name\"]]\n[]\n"
              // the threshold kept, the new folder shown as typed
              "[\"5368709120\",\"5 GB\"]\n[\"5368709120\",\"5 GB\"]\ntrue [\"5368709120\",\"5 GB\"]\n"
              "dialogs 0 images 0\n");

    mu::STimeComponents now;
    EXPECT_FALSE(rig.Extension()->GetSleepManagement().GetSleepingStateForDevice(17, now));
    EXPECT_FALSE(rig.Extension()->GetDeviceBackupSettings().GetDeviceEntry(12));
    SGuestDeviceInformation guest;
    EXPECT_TRUE(rig.Extension()->GetGuestDevices()->FindDevice(kTrackerID, guest));
    EXPECT_EQ(guest.m_iDeviceID, 5);
    EXPECT_TRUE(guest.m_bLocation);
    const std::string sSaved = rig.Saver().Saved();
    EXPECT_EQ(SavedValue(sSaved, "string(//*[local-name()='GuestDevice']/@*[local-name()='HardwareID'])"), kTrackerID);
    EXPECT_EQ(SavedValue(sSaved, "string(//*[local-name()='GuestDevice']/@*[local-name()='Name'])"), kMarkupName)
        << sSaved;
    CMediaRecorderConfiguration config;
    services.GetRecorders()->ChangeConfiguration([&](CMediaRecorderConfiguration& c) { config = c; });
    EXPECT_EQ(config.m_llFileSizeSplitThreshold, 5368709120LL);
    EXPECT_EQ(config.m_wsRootDirectory, vrxtest::Wide(sFolder));
    struct stat st = {};
    EXPECT_EQ(stat(mu::UnitPath(sFolder).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    rig.Web().Hub()->UnregisterCaptureDevices();
    rig.Extension()->SetLocalRecorders(nullptr);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

TEST(AdminPagesBrowser, UpdatesUserAreaAuthenticationReportsLimitsAndClientOptionsForms) {
  const std::string sMissing = vrxtest::AdminBrowserMissing();
  if (!sMissing.empty()) GTEST_SKIP() << sMissing;
  const std::string sWhy = vrxtest::RunInPrivateNetwork([&] {
    vrxtest::TempDir work;
    const std::string sKey = work.File("k.pem"), sCertificate = work.File("c.pem");
    ASSERT_EQ(vrxtest::RunTool({"/usr/bin/openssl", "genrsa", "-traditional", "-out", sKey, "2048"}), 0);
    ASSERT_EQ(vrxtest::RunTool({"/usr/bin/openssl", "req", "-x509", "-new", "-key", sKey, "-subj", "/CN=unit", "-days",
                                "2", "-out", sCertificate}),
              0);
    const std::string sUpload = work.File("browser.bin");
    ASSERT_TRUE(vrxtest::WriteFile(sUpload, std::string(300000, 'u')));

    vrxtest::CUpdatesFactory factory;
    vrxtest::CAdminRig rig(1, &factory);
    ASSERT_TRUE(rig.Started());
    // The updates folder with one update whose version's top byte is 200.
    (void)vrxtest::RemoveTree(mu::UnitPath(std::string("/var/browser-updates")));
    vrxtest::MakeParentFolders(mu::UnitPath(std::string("/var/browser-updates/new.tgz")));
    ASSERT_TRUE(vrxtest::WriteFile(mu::UnitPath(std::string("/var/browser-updates/new.tgz")), std::string(2048, 'n')));
    factory.m_pMap->SetRootFolder(L"/var/browser-updates");
    factory.m_pMap->SetType("new.tgz", 2, 6, static_cast<int32_t>(0xC8010003u));
    factory.m_pMap->Rebuild();
    const bool bTwoThreads = mu::GetNumProcessors() >= 2;
    // The input threads are restarted on the sending scheduler.
    vrxtest::CSendingThread sending;
    rig.Web().Hub()->SetSendingContextProvider(&sending);

    const std::string sOut = vrxtest::RunAdminPagesBrowser(
        "server", rig.Url("/admin/"), vrxtest::CAdminRig::OneTimePassword(),
        "\"upload\": " + vrxtest::JsonString(sUpload) + ", \"name\": " + vrxtest::JsonString(std::string(" /u ") + kMarkupName) +
            ", \"certificate\": " + vrxtest::JsonString(sCertificate) + ", \"key\": " + vrxtest::JsonString(sKey) +
            ", \"threads\": " + (bTwoThreads ? "true" : "false"));
    EXPECT_EQ(sOut,
              "[\"Software updates are disabled\",[\"Device Application | Linux x86 | 200.1.0.3 | new.tgz | 2.0 KB\"]]\n"
              "Software updates are enabled\n"
              // the upload's progress frame asked the unit itself
              "[true,\"/queries/transfer_progress\",true]\n"
              "[\"Device Program | EZ-Kit 561 | 1.0.0.0 | browser.bin | 293.0 KB\","
              "\"Device Application | Linux x86 | 200.1.0.3 | new.tgz | 2.0 KB\"]\n"
              "1\nSoftware updates are disabled\n"
              "true\n"
              // the key is not on the page, only its placeholder
              "false false -----BEGIN RSA PRIVATE KEY-----\n...\n-----END RSA PRIVATE KEY-----\n\n"
              "text/plain true true\n"
              "1000 true\ntrue\n" +
                  std::string(bTwoThreads ? "2\n" : "") +
                  "200 true\n"
                  "dialogs 0 images 0\n");

    // The upload was listed from the updates folder, and is gone with its delete.
    struct stat st = {};
    EXPECT_NE(stat(mu::UnitPath(std::string("/var/browser-updates/browser.bin")).c_str(), &st), 0);
    EXPECT_FALSE(factory.m_pMap->IsEnabled());
    const CServerAdminSettings settings = rig.Extension()->GetParamsStorage()->GetSettings();
    EXPECT_EQ(settings.m_wsUsersFolder, vrxtest::Wide(std::string(" /u ") + kMarkupName));
    // The TLS role has the certificate and key as openssl's DER in base64;
    // the unchanged second submission kept the key.
    EXPECT_EQ(rig.Credentials().Certificate(),
              vrxtest::ShellOutput("openssl x509 -in '" + sCertificate + "' -outform DER | base64 -w0"));
    EXPECT_EQ(rig.Credentials().Key(), vrxtest::ShellOutput("openssl pkey -in '" + sKey + "' -outform DER | base64 -w0"));
    EXPECT_TRUE(settings.m_bPrivateKeyEnabled);
    EXPECT_NE(settings.m_iPacketsPoolSize, CServerAdminSettings().m_iPacketsPoolSize);
    EXPECT_EQ(rig.Web().Hub()->GetBinaryPacketsPoolSize(), settings.m_iPacketsPoolSize);
    if (bTwoThreads) {
      EXPECT_EQ(rig.Web().Hub()->GetNumInputThreads(), 2);
    }
    EXPECT_FALSE(settings.m_bConnectPeers);
    EXPECT_FALSE(settings.m_bInsecureConnections);
    EXPECT_TRUE(settings.m_bSecureConnections);
    EXPECT_FALSE(rig.Web().Hub()->IsInsecureConnectionAllowed());
    rig.Web().Hub()->SetSendingContextProvider(nullptr);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace

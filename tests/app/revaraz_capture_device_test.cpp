// The board's capture device: the objects it makes and frees, the identity
// it reads from the factory area (the stand-in on a fresh unit root), the
// input-port reports that reach the behaviour, and the parameters file that
// keeps its records.
#include "app/RevarazCaptureDevice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "app/AnalogToDigital.h"
#include "app/AppParamsStorage.h"
#include "app/Gpio.h"
#include "app/HardwareContext.h"
#include "app/serialport/LinuxSerialPort.h"
#include "app/ProgParams.h"
#include "core/Scheduler.h"
#include "core/UnitPaths.h"
#include "platform/FactoryArea.h"
#include "platform/GpioRegisterModel.h"
#include "support/platform/fresh_unit_root.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Made and freed events go into one list, so their order across all objects can be compared.
class CObjectsTrace : public IBoardObjectsTrace {
 public:
  void Made(const char* sz) override { m_vEvents.push_back(std::string("made ") + sz); }
  void Freed(const char* sz) override { m_vEvents.push_back(std::string("freed ") + sz); }
  std::vector<std::string> m_vEvents;
};

// Stands in for the storage: it reports success and counts how often a save was asked for.
class CCountingSaveable : public ISaveable {
 public:
  bool Save() override {
    ++m_iSaves;
    return true;
  }
  int m_iSaves = 0;
};

// One reference to a new device, released at the end of the scope.
struct SDevice {
  explicit SDevice(IBoardObjectsTrace* pTrace = nullptr)
      : p(new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>(pTrace)) {
    // This is the reference that the destructor gives back; the device deletes itself when its
    // last one goes.
    p->AddRef();
  }
  ~SDevice() { p->Release(); }
  // A copy would release the same reference a second time, so copying is ruled out.
  SDevice(const SDevice&) = delete;
  SDevice& operator=(const SDevice&) = delete;
  CRevarazCaptureDevice* operator->() { return p; }
  CRevarazCaptureDevice* p;
};

TEST(RevarazCaptureDevice, MakesItsObjectsInOrderAndFreesThemInTheBoardsOrder) {
  CObjectsTrace trace;
  {
    SDevice device(&trace);
    EXPECT_EQ(trace.m_vEvents,
              (std::vector<std::string>{"made video stream", "made audio stream", "made sending scheduler",
                                        "made audio out stream", "made ports probe", "made media writer",
                                        "made hardware context", "made storage management"}));
    ASSERT_NE(device->GetHardwareContext(), nullptr);
    EXPECT_FALSE(device->GetHardwareContext()->IsValid());  // configured later, by version
    ASSERT_NE(device->GetPortsProbe(), nullptr);
    // Starts at -1 so that the 0 checked below must have come from GetSendingScheduler.
    int iIndex = -1;
    IScheduler* pSending = device->GetSendingScheduler(iIndex);
    EXPECT_NE(pSending, nullptr);
    EXPECT_EQ(iIndex, 0);
    EXPECT_NE(pSending, device->GetScheduler());  // no hub yet: no main scheduler
    EXPECT_EQ(device->GetScheduler(), nullptr);
    EXPECT_EQ(device->GetGPIO(), nullptr);  // the application's, set after construction
    // Someone else may still hold the counted sending scheduler.
    pSending->AddRef();
    // Only the releases that follow are wanted in the comparison below.
    trace.m_vEvents.clear();
    device.p->Release();
    // The Release above ended the first device, but the destructor of SDevice will still call
    // Release on p. A second device gives it a live object; it is made without the trace, so it
    // adds no events.
    device.p = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
    device.p->AddRef();
    EXPECT_EQ(trace.m_vEvents,
              (std::vector<std::string>{"freed audio out stream", "freed video stream", "freed audio stream",
                                        "freed ports probe", "freed media writer", "freed sending scheduler",
                                        "freed hardware context", "freed storage management"}));
    // The device gave up its reference only: the scheduler still works.
    bool bRan = false;
    // The scheduler takes a plain function pointer, so the lambda captures nothing and reaches
    // bRan through the context argument.
    auto fnJob = [](IScheduler*, void* pContext, int, bool&) { *static_cast<bool*>(pContext) = true; };
    ASSERT_TRUE(pSending->Schedule(0, "job", nullptr, fnJob, nullptr, &bRan, 0));
    (void)pSending->Poll();
    EXPECT_TRUE(bRan);
    // Gives back the reference taken before the device was released.
    pSending->Release();
  }
}

// The factory area's bytes at the stand-in's place under the unit root.
void WriteFactoryArea(const std::vector<unsigned char>& vBytes) {
  // The path depends on the current unit root, so a test must create its CFreshUnitRoot before
  // calling this.
  const std::string sPath = mu::UnitPath(std::string(plat::FACTORY_AREA_STAND_IN));
  vrxtest::MakeParentFolders(sPath);
  ASSERT_TRUE(vrxtest::WriteFile(sPath, std::string(vBytes.begin(), vBytes.end())));
}

// 1024 bytes of zero with the 16 bytes as block iBlock of the layout;
// iDamage >= 0 spoils the complement of that byte.
std::vector<unsigned char> Area(const std::vector<unsigned char>& vID, int iStep, int iDistance, int iStride,
                                int iBlock, int iDamage = -1) {
  std::vector<unsigned char> v(1024, 0);
  for (int i = 0; i < 16; ++i) {
    // The identifier's bytes lie iStep apart from offset 237, each with its complement iDistance
    // further on. With step 2, distance 32, stride 64 and block 1, byte 3 goes to 237 + 64 + 6 =
    // 307 and its complement to 339.
    const size_t uAt = static_cast<size_t>(237 + iBlock * iStride + i * iStep);
    v[uAt] = vID[static_cast<size_t>(i)];
    // One flipped bit is enough to make the pair disagree. The default iDamage of -1 matches no
    // index, so the block stays valid.
    v[uAt + static_cast<size_t>(iDistance)] =
        static_cast<unsigned char>(~vID[static_cast<size_t>(i)] ^ (i == iDamage ? 0x01 : 0x00));
  }
  return v;
}

struct SIdentityCase {
  const char* szName;
  int iHWVersion;
  std::vector<unsigned char> vArea;  // empty: the stand-in made on first use
  std::wstring wsHardwareID;         // empty: any valid one
  int iDeviceID;                     // 0: any positive one
  std::wstring wsProductName;
  std::wstring wsDeviceModel;
};

TEST(RevarazCaptureDevice, IdentityFromTheFactoryArea) {
  const std::vector<unsigned char> vID = {0x80, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78,
                                          0x9A, 0xBC, 0xDE, 0xF0, 0x0F, 0x1E, 0x2D, 0x3C};
  // For version 1 the identifier is the first 8 bytes, with no complements: 00, 11, 22 up to 77.
  // The expected device id is its last 8 digits, 0x44556677.
  std::vector<unsigned char> vVersion1(1024, 0);
  for (int i = 0; i < 8; ++i) vVersion1[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 0x11);
  std::vector<unsigned char> vVersion10 = Area(vID, 2, 32, 64, 1);
  // Block 0 holds another identifier with one damaged complement: the search goes on.
  const std::vector<unsigned char> vOther(16, 0x55);
  const std::vector<unsigned char> vDamaged = Area(vOther, 2, 32, 64, 0, 7);
  // Copies everything up to the end of block 0, 237 + 64 = 301 bytes. The complements of block 0
  // end at 237 + 32 + 30 = 299, so the damaged block is taken over whole and the valid block 1
  // from offset 301 on is kept.
  for (size_t i = 0; i < 237 + 64; ++i) vVersion10[i] = vDamaged[i];
  std::vector<unsigned char> vPositive = vID;
  vPositive[0] = 0x00;  // first 8 digits all zero: the last 8 give the id

  // The first 8 digits normally give the device id, but 80000000 does not fit a positive int and
  // becomes 100. In the "zero start" case those digits are all zero, so the id comes from the last
  // 8, 0x0F1E2D3C. The last case has a version outside the table: the identifier is still read,
  // but the product is "Unknown" and the model is empty.
  const std::vector<SIdentityCase> cases = {
      {"fresh unit, version 1", 1, {}, L"", 0, L"Kestrel-1", L"HQ4TR"},
      {"version 1", 1, vVersion1, L"0011223344556677", 0x44556677, L"Kestrel-1", L"HQ4TR"},
      {"version 10, damaged first block", 10, vVersion10, L"800000001234567" L"89ABCDEF00F1E2D3C", 100,
       L"Kestrel-10", L"SE3VQM"},
      {"0x80000000 gives 100", 2, Area(vID, 1, 16, 32, 3), L"80000000123456789ABCDEF00F1E2D3C", 100,
       L"Kestrel-2", L"BN7WKD"},
      {"zero start, version 4", 4, Area(vPositive, 1, 16, 32, 0), L"00000000123456789ABCDEF00F1E2D3C", 0x0F1E2D3C,
       L"Lumen-1", L"CW2RF"},
      {"version outside the table", 14, Area(vID, 1, 16, 32, 0), L"80000000123456789ABCDEF00F1E2D3C", 100,
       L"Unknown", L""},
  };
  for (const SIdentityCase& c : cases) {
    SCOPED_TRACE(c.szName);
    // Each case gets its own root, so a factory area written or created by one case cannot be read
    // by the next.
    vrxtest::CFreshUnitRoot root;
    if (!c.vArea.empty()) WriteFactoryArea(c.vArea);
    CProgParams params;
    params.m_iHardwareVersion = c.iHWVersion;
    CCountingSaveable saveable;
    SDevice device;
    // The parameters come first because the hardware version in them decides how the factory area
    // is read and which product name applies. The saveable must also be in place before the
    // defaults are set, since that step asks for the save counted below.
    device->SetProgParams(&params);
    device->SetSaveable(&saveable);
    device->SetConstantAndHardwareConfiguration();
    device->SetDefaultSoftwareConfiguration();

    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    CCaptureDeviceRules rules;
    // The records are reachable only inside the callback, so copies are taken for the checks that
    // follow.
    device->ReadRecords([&](const SBehaviourRecords& r) {
      config = r.m_Config;
      status = r.m_Status;
      rules = r.m_Rules;
    });
    if (c.wsHardwareID.empty()) {
      // Version 1 has 8 bytes of identifier, two digits each. The content is not known in advance
      // here, so only the length and the lower-case hexadecimal form are checked.
      EXPECT_EQ(config.m_wsHardwareID.size(), 16u);
      for (wchar_t wc : config.m_wsHardwareID) EXPECT_TRUE(iswxdigit(wc) && !iswupper(wc));
    } else {
      EXPECT_EQ(config.m_wsHardwareID, c.wsHardwareID);
    }
    // Copying character by character is enough to narrow the text, as it holds hexadecimal digits
    // only.
    EXPECT_EQ(device->Identity().GetHardwareIDText(), std::string(config.m_wsHardwareID.begin(), config.m_wsHardwareID.end()));
    if (c.iDeviceID != 0) {
      EXPECT_EQ(config.m_iDeviceID, c.iDeviceID);
    }
    EXPECT_GT(config.m_iDeviceID, 0);
    // The same id must be in all three records and in the device itself, or they would describe
    // different units.
    EXPECT_EQ(status.m_iDeviceID, config.m_iDeviceID);
    EXPECT_EQ(rules.m_iDeviceID, config.m_iDeviceID);
    EXPECT_EQ(device->GetDeviceID(), config.m_iDeviceID);
    EXPECT_EQ(config.m_wsProductName, c.wsProductName);
    EXPECT_EQ(config.m_wsDeviceModel, c.wsDeviceModel);
    EXPECT_EQ(status.m_wsName, c.wsProductName + L" Device " + std::to_wstring(config.m_iDeviceID));
    // A fresh SMS command code, saved at once.
    EXPECT_EQ(config.m_wsSMSCommandAuthCode.size(), 8u);
    EXPECT_EQ(saveable.m_iSaves, 1);
    // The save has already gone to the saveable, so nothing is left for the application to save.
    EXPECT_FALSE(device->Identity().TakeUnsavedIdentity());

    // The same unit started again reads the same identifier.
    SDevice again;
    again->SetProgParams(&params);
    again->SetConstantAndHardwareConfiguration();
    // The first device had a saveable and answered false here; this one has none, so the unsaved
    // mark is still set.
    EXPECT_TRUE(again->Identity().TakeUnsavedIdentity());  // no saveable: kept for the application
    std::wstring wsAgain;
    again->ReadRecords([&](const SBehaviourRecords& r) { wsAgain = r.m_Config.m_wsHardwareID; });
    EXPECT_EQ(wsAgain, config.m_wsHardwareID);
  }
}

TEST(RevarazCaptureDevice, AnUnreadableFactoryAreaLeavesTheDefaultID) {
  vrxtest::CFreshUnitRoot root;
  WriteFactoryArea(std::vector<unsigned char>(1024, 0));  // no valid block
  CProgParams params;
  params.m_iHardwareVersion = 2;
  SDevice device;
  device->SetProgParams(&params);
  // A value set beforehand shows that a failed read leaves the caller's text alone.
  std::wstring wsID = L"kept";
  EXPECT_FALSE(device->GetFlashFactoryID(wsID));
  EXPECT_EQ(wsID, L"kept");
  device->SetDefaultSoftwareConfiguration();
  // With no identifier to derive an id from, the default of 100 stays.
  EXPECT_EQ(device->GetDeviceID(), 100);
  std::wstring wsCode;
  device->ReadRecords([&](const SBehaviourRecords& r) { wsCode = r.m_Config.m_wsSMSCommandAuthCode; });
  // No command code is made either when the identity could not be read.
  EXPECT_TRUE(wsCode.empty());
}

TEST(RevarazCaptureDevice, InputPortChangesReachTheBehaviour) {
  vrxtest::TempDir dir;
  auto pModel = std::make_unique<CGpioRegisterModel>(dir.File("gpio.bin"), dir.File("trace.txt"));
  // The model is about to be moved into the GPIO, which then owns it. This plain pointer stays
  // valid as long as gpio exists and lets the test drive the pins the probe reads.
  CGpioRegisterModel* pDriver = pModel.get();
  ASSERT_TRUE(pModel->IsOpen());
  CGpio gpio(std::move(pModel));
  vrxtest::CFreshUnitRoot root;
  CProgParams params;  // version 1: inputs on pins 23, 29, 45, 44, 46, idle high
  SDevice device;
  device->SetProgParams(&params);
  device->SetGPIO(&gpio);
  device->SetConstantAndHardwareConfiguration();
  // The layout was chosen from the hardware version when the device was configured; the test did
  // not set it on the GPIO.
  EXPECT_EQ(gpio.GetRegisterLayout(), 0);
  EXPECT_EQ(device->GetPortsProbe()->GetPortsCount(), 5);
  device->ChangeRecords([](SBehaviourRecords& r) {
    // The records need one entry for each of the five ports. Both the default and the current
    // value are set to 1, the idle level, so that the first poll changes nothing.
    r.m_Config.m_vInPorts.resize(5);
    r.m_Status.m_vInputPorts.resize(5);
    for (size_t i = 0; i < 5; ++i) {
      r.m_Config.m_vInPorts[i].m_iDefaultValue = 1;
      r.m_Status.m_vInputPorts[i].m_iValue = 1;
    }
  });
  auto values = [&] {
    std::vector<int> v;
    device->ReadRecords([&](const SBehaviourRecords& r) {
      for (const auto& port : r.m_Status.m_vInputPorts) v.push_back(port.m_iValue);
    });
    return v;
  };
  device->GetPortsProbe()->Poll();
  EXPECT_EQ(values(), (std::vector<int>{1, 1, 1, 1, 1}));
  // Pin 45 is third in the list of version 1, so the value at index 2 must fall to 0.
  ASSERT_TRUE(pDriver->DriveInput(45, 0));
  device->GetPortsProbe()->Poll();
  EXPECT_EQ(values(), (std::vector<int>{1, 1, 0, 1, 1}));
  ASSERT_TRUE(pDriver->DriveInput(45, 1));
  // Two pins change before a single poll: index 2 goes back to 1 and index 0 falls to 0, and both
  // must arrive.
  ASSERT_TRUE(pDriver->DriveInput(23, 0));
  device->GetPortsProbe()->Poll();
  EXPECT_EQ(values(), (std::vector<int>{0, 1, 1, 1, 1}));
  // Takes the GPIO, a local object of this test, off the device before either of them ends.
  device->SetGPIO(nullptr);
}

TEST(RevarazCaptureDevice, InitialOperationModeFollowsTheBoardsActionButton) {
  struct SCase {
    int iHWVersion;  // only version 13 has the action button
    EDeviceOperationMode eRules;
    bool bLocalControl;
    EDeviceOperationMode eMode;
    int iToggles;
  };
  // On version 13 the mode from the rules is taken over, with 3 pending toggles for low power, 2
  // for offline recording and none for online. On version 1 the same low-power rule is not
  // followed: the mode is offline, local control is off and nothing is toggled.
  const SCase cases[] = {
      {1, DOM_LOW_POWER, false, DOM_OFFLINE, 0},
      {13, DOM_LOW_POWER, true, DOM_LOW_POWER, 3},
      {13, DOM_OFFLINE_RECORDING, true, DOM_OFFLINE_RECORDING, 2},
      {13, DOM_ONLINE, true, DOM_ONLINE, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.iHWVersion << " " << c.eRules);
    vrxtest::CFreshUnitRoot root;
    CProgParams params;
    params.m_iHardwareVersion = c.iHWVersion;
    SDevice device;
    device->SetProgParams(&params);
    device->SetConstantAndHardwareConfiguration();
    device->ChangeRecords([&](SBehaviourRecords& r) {
      r.m_Rules.GetLocalControl().m_eInitialOperationMode = c.eRules;
      // Local control starts as the opposite of what is expected, so the check passes only if
      // InitDeviceOperationMode changes it.
      r.m_Rules.EnableLocalControl(!c.bLocalControl);
    });
    EDeviceOperationMode eMode = DOM_OFFLINE;
    device->InitDeviceOperationMode(eMode);
    EXPECT_EQ(eMode, c.eMode);
    // Inverted for the same reason: a callback that did not run would fail the comparison.
    bool bLocalControl = !c.bLocalControl;
    device->ReadRecords([&](const SBehaviourRecords& r) { bLocalControl = r.m_Rules.m_LocalControl.m_bEnable; });
    EXPECT_EQ(bLocalControl, c.bLocalControl);
    EXPECT_EQ(device->Power().GetPendingNotificationToggles(), c.iToggles);
  }
}

int Mode(const std::string& sPath) {
  struct stat st;
  // The mask keeps the permission bits and drops the file type. A file that does not exist gives
  // -1, which equals no mode.
  return stat(sPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(RevarazCaptureDevice, TheParametersFileKeepsTheRecordsItSaves) {
  vrxtest::CFreshUnitRoot root;
  CProgParams params;
  std::string sFile;
  std::wstring wsID;
  {
    CRevarazAppParamsStorage storage;
    const std::wstring wsFile = storage.GetFilePath();
    sFile = std::string(wsFile.begin(), wsFile.end());
    SDevice device;
    device->SetProgParams(&params);
    // The storage has to be tied to the device's records before Load or Save, as it reads and
    // fills them.
    device->TieParamsStorage(storage);
    // The root is new, so there is no file to load yet.
    EXPECT_FALSE(storage.Load());
    device->SetConstantAndHardwareConfiguration();
    device->SetDefaultSoftwareConfiguration();
    ASSERT_TRUE(storage.Save());
    // Set only after the explicit Save, so the file read below is the first one written. From here
    // on the behaviour's own saves go to the storage.
    device->SetSaveable(&storage);
    const std::string sFirst = vrxtest::ReadFile(sFile);
    EXPECT_NE(sFirst.find("Kestrel-1 Device "), std::string::npos);
    // A change the behaviour saves: the file changes, the old one is the backup.
    device->ChangeRecords([](SBehaviourRecords& r) { r.m_Status.m_wsName = L"Van 3"; });
    device->UpdateDeviceStatusFlag(CCaptureDeviceBehaviorBase::SUF_SAVE_SETTINGS);
    EXPECT_NE(vrxtest::ReadFile(sFile).find(">Van 3<"), std::string::npos);
    // The backup must be the previous file byte for byte, not a second copy of the new one.
    EXPECT_EQ(vrxtest::ReadFile(sFile + ".bak"), sFirst);
    // Both files are readable and writable by their owner only, and the backup must not be more
    // open than the file.
    EXPECT_EQ(Mode(sFile), 0600);
    EXPECT_EQ(Mode(sFile + ".bak"), 0600);
    device->ReadRecords([&](const SBehaviourRecords& r) { wsID = r.m_Config.m_wsHardwareID; });
    // Detaches the storage before the block ends and both objects are destroyed.
    device->SetSaveable(nullptr);
  }
  // The next start loads it into the records, the device id with them.
  CRevarazAppParamsStorage storage;
  // This device gets no program parameters and no configuration calls, so the name and the
  // identifier checked below can only come from the file.
  SDevice device;
  device->TieParamsStorage(storage);
  ASSERT_TRUE(storage.Load());
  std::wstring wsName;
  std::wstring wsLoadedID;
  int iConfiguredID = 0;
  device->ReadRecords([&](const SBehaviourRecords& r) {
    wsName = r.m_Status.m_wsName;
    wsLoadedID = r.m_Config.m_wsHardwareID;
    iConfiguredID = r.m_Config.m_iDeviceID;
  });
  EXPECT_EQ(wsName, L"Van 3");
  EXPECT_EQ(wsLoadedID, wsID);
  EXPECT_GT(iConfiguredID, 0);
  // Loading must also update the id the device itself answers with, not just the record.
  EXPECT_EQ(device->GetDeviceID(), iConfiguredID);
}

}  // namespace

// ---- Post-loading and the shared devices ------------------------------------------------------

namespace {

// Keeps the events in their order, so the first of the result is also the first that happened.
std::vector<std::string> EventsStartingWith(const std::vector<std::string>& v, const std::string& sPrefix) {
  std::vector<std::string> vOut;
  for (const std::string& s : v)
    if (s.compare(0, sPrefix.size(), sPrefix) == 0) vOut.push_back(s);
  return vOut;
}

}  // namespace

TEST(RevarazCaptureDevice, PostLoadingMakesTheConverterOnTheFirstSoCOnly) {
  vrxtest::CFreshUnitRoot root;
  struct {
    // Versions 1 and 13 get a converter, version 10 does not.
    int iHWVersion;
    bool bConverter;
  } const kCases[] = {{1, true}, {13, true}, {10, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.iHWVersion);
    // Declared outside the inner block so that it outlives the device and also receives the events
    // of its release.
    CObjectsTrace trace;
    CProgParams params;
    params.m_iHardwareVersion = c.iHWVersion;
    {
      SDevice device(&trace);
      device->SetProgParams(&params);
      device->SetConstantAndHardwareConfiguration();
      // Configuring the hardware alone makes no converter; that waits for the post-loading step.
      EXPECT_EQ(device->GetAnalogToDigital(), nullptr);
      device->PerformPostLoadingOperations();
      device->PerformPostLoadingOperations();  // one converter, whatever the calls
      ASSERT_EQ(device->GetAnalogToDigital() != nullptr, c.bConverter);
      if (c.bConverter) {
        EXPECT_EQ(device->GetAnalogToDigital()->GetHWVer(), c.iHWVersion);
      }
      // Its jobs hold references on it until the termination takes them off.
      device->Terminate();
    }
    // Post-loading ran twice, so a count of one shows that the second call made no other
    // converter.
    const std::vector<std::string> vMade = EventsStartingWith(trace.m_vEvents, "made A2D");
    EXPECT_EQ(vMade.size(), c.bConverter ? 1u : 0u);
    // Freed first of the board's own objects, as the board frees them.
    const std::vector<std::string> vFreed = EventsStartingWith(trace.m_vEvents, "freed");
    if (c.bConverter) {
      // Calling front on an empty vector is undefined, so the test stops here if nothing was
      // freed.
      ASSERT_FALSE(vFreed.empty());
      EXPECT_EQ(vFreed.front(), "freed A2D");
    } else {
      EXPECT_TRUE(EventsStartingWith(trace.m_vEvents, "freed A2D").empty());
    }
  }
}

TEST(RevarazCaptureDevice, TheCommonSerialPortIsMadeOnFirstNeedUnderTheRoot) {
  vrxtest::CFreshUnitRoot root;
  CObjectsTrace trace;
  {
    SDevice device(&trace);
    // No node yet: nothing opens, and the next need tries again.
    EXPECT_EQ(device->Peripherals().OpenCommonSerialPort(9600), nullptr);

    // A pseudo-terminal takes the place of the serial line: the device opens the slave end and the
    // test reads the master end. O_NOCTTY keeps it from becoming the controlling terminal of the
    // test process.
    const int fdMaster = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(fdMaster, 0);
    // A read with no data then returns at once, so the wait below can keep checking its time
    // limit.
    ASSERT_EQ(fcntl(fdMaster, F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(grantpt(fdMaster), 0);
    // The slave end cannot be opened until grantpt and unlockpt have both been called on the
    // master.
    ASSERT_EQ(unlockpt(fdMaster), 0);
    const std::string sNode = mu::UnitPath(std::string("/dev/ttyS1"));
    vrxtest::MakeParentFolders(sNode);
    // The port opens /dev/ttyS1 under the unit root, so a link at that place leads it to the slave
    // end.
    ASSERT_EQ(symlink(ptsname(fdMaster), sNode.c_str()), 0);

    CLinuxSerialPort* pPort = device->Peripherals().OpenCommonSerialPort(9600);
    ASSERT_NE(pPort, nullptr);
    EXPECT_EQ(pPort->GetBaudRate(), 9600);
    EXPECT_EQ(device->Peripherals().OpenCommonSerialPort(4800), pPort);  // open already: kept as it is
    // The second request asked for 4800 but got the port already open, still at 9600.
    EXPECT_EQ(pPort->GetBaudRate(), 9600);
    ASSERT_EQ(pPort->Send("$GPGGA"), 1);
    char ac[16] = {};
    ssize_t n = 0;
    ASSERT_TRUE(vrxtest::WaitUntil([&] {
      // The six bytes may come in pieces, so each read appends after the n already there. The -1
      // returned while nothing is waiting is ignored, and one byte of the array is left free.
      const ssize_t r = read(fdMaster, ac + n, sizeof(ac) - 1 - static_cast<size_t>(n));
      if (r > 0) n += r;
      return n >= 6;
    }));
    EXPECT_EQ(std::string(ac, static_cast<size_t>(n)), "$GPGGA");
    close(fdMaster);
  }
  // The failed first attempt leaves no event, and the two later calls share one port, so it is
  // made once and freed once with the device.
  EXPECT_EQ(EventsStartingWith(trace.m_vEvents, "made common serial port").size(), 1u);
  EXPECT_EQ(EventsStartingWith(trace.m_vEvents, "freed common serial port").size(), 1u);
}

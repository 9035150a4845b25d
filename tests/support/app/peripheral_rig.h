// Test support for the board's peripherals and its serial line: a
// pseudo-terminal linked in as the unit root's /dev/ttyS1 (the test is the
// far end: GPS receiver, camera or forwarded device), a Bluetooth stack and
// a sensors factory that record every call in order and fail where the test
// says, and the capture device of a hardware version on a fresh unit root
// with a hub that knows it as its local device.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/BluetoothStack.h"
#include "app/Gpio.h"
#include "app/serialport/LinuxSerialPort.h"
#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "app/SensorExtensions.h"
#include "core/SafeStreamBuffer.h"
#include "core/UnitPaths.h"
#include "platform/GpioRegisterModel.h"
#include "support/messaging/hub_test_support.h"
#include "support/platform/fresh_unit_root.h"
#include "transport/SocketTrafficListener.h"

namespace vrxtest {

// A pseudo-terminal standing for the board's serial line; the unit root's
// /dev/ttyS1 is a link to its terminal side.
class CSerialLinePty {
 public:
  // Any step that fails returns early and leaves IsOpen false; the destructor closes whatever was
  // opened by then. A test should check IsOpen before using the line.
  CSerialLinePty() {
    // Without O_NOCTTY the pseudo-terminal could become the controlling terminal of the test
    // process. O_NONBLOCK lets a full line show as EAGAIN, on which Write and WriteSome depend.
    m_iMaster = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The terminal side cannot be opened until grantpt and unlockpt have both succeeded.
    if (m_iMaster < 0 || grantpt(m_iMaster) != 0 || unlockpt(m_iMaster) != 0) return;
    const char* szName = ptsname(m_iMaster);
    if (!szName) return;
    // Copied because ptsname answers from a static buffer that a later call may overwrite.
    m_sLinePath = szName;
    // Kept open so that the line stays up between the device's opens.
    m_iLine = open(szName, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_iLine < 0) return;
    termios tio{};
    if (tcgetattr(m_iLine, &tio) != 0) return;
    // Raw mode turns off echo, line editing and the translation of CR and LF. Otherwise binary
    // data would be altered on its way, and what the far end writes would come back to it in Read.
    cfmakeraw(&tio);
    if (tcsetattr(m_iLine, TCSANOW, &tio) != 0) return;
    m_bOpen = true;
  }
  ~CSerialLinePty() {
    if (m_iLine >= 0) close(m_iLine);
    if (m_iMaster >= 0) close(m_iMaster);
  }
  // A copy would close the same two descriptors again.
  CSerialLinePty(const CSerialLinePty&) = delete;
  CSerialLinePty& operator=(const CSerialLinePty&) = delete;

  bool IsOpen() const { return m_bOpen; }
  // Links the unit root's /dev/ttyS1 to the line.
  bool LinkAsBoardLine() {
    const std::string sDev = mu::UnitPath(std::string("/dev"));
    // The result is ignored because the directory may already be there; if it is really missing,
    // symlink fails and the caller hears of it.
    mkdir(sDev.c_str(), 0755);
    const std::string sLink = sDev + "/ttyS1";
    // symlink refuses an existing name, so a link left by an earlier line has to go first.
    unlink(sLink.c_str());
    return symlink(m_sLinePath.c_str(), sLink.c_str()) == 0;
  }
  // The far end writes the bytes (all of them, waiting for room).
  bool Write(const std::string& s) {
    // Counts what was taken so far, since one write may take only part. Of 10 bytes, if the first
    // write takes 6, the next starts at offset 6 with the remaining 4.
    size_t uDone = 0;
    while (uDone < s.size()) {
      const ssize_t n = write(m_iMaster, s.data() + uDone, s.size() - uDone);
      if (n > 0) {
        uDone += static_cast<size_t>(n);
        continue;
      }
      // Must follow the write directly, before another call can change errno. EAGAIN only means
      // that the line is full and leads to the wait below; any other error ends the call.
      if (n < 0 && errno != EAGAIN) return false;
      pollfd pfd{m_iMaster, POLLOUT, 0};
      // Gives up after 5 s without room, for instance when nobody reads the board's side. Part of
      // the data may have gone out by then.
      if (poll(&pfd, 1, 5000) <= 0) return false;
    }
    return true;
  }
  // Writes what the line takes now (no waiting); the count written.
  size_t WriteSome(const char* p, size_t uLength) {
    // A full line and a real error both come back as 0, so a caller that fills the line can stop
    // at the first 0.
    const ssize_t n = write(m_iMaster, p, uLength);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // What the far end has received, waiting until iBytes came (at most 10 s
  // without a byte).
  std::string Read(size_t uBytes) {
    std::string s;
    char ab[4096];
    // Takes whatever is there, up to 4096 bytes a time, so the result can be longer than asked:
    // Read(3) with 5 bytes waiting may return all 5. It is shorter after a timeout or an error, so
    // callers should compare the content.
    while (s.size() < uBytes) {
      pollfd pfd{m_iMaster, POLLIN, 0};
      // The 10 s start anew with each piece that arrives; they do not limit the whole call.
      if (poll(&pfd, 1, 10000) <= 0) break;
      const ssize_t n = read(m_iMaster, ab, sizeof(ab));
      if (n <= 0) break;
      s.append(ab, static_cast<size_t>(n));
    }
    return s;
  }
  // The line's input has bytes waiting for the board.
  bool LineReadable() {
    // Asks through the rig's own descriptor of the terminal side, which shares its input with the
    // board's. Polling takes nothing out, so the board can still read the bytes; the timeout of 0
    // makes it a look at this moment.
    pollfd pfd{m_iLine, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN);
  }
  // The line's speed as termios reports it, in baud (-1 unknown).
  int LineBaudRate() const {
    termios tio{};
    if (tcgetattr(m_iLine, &tio) != 0) return -1;
    const speed_t speed = cfgetospeed(&tio);
    // termios gives a speed constant that need not equal the rate in baud, so each candidate goes
    // through the port's own conversion until one matches. A rate outside this list gives -1, just
    // as a failed tcgetattr does.
    for (int iRate : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400})
      if (CLinuxSerialPort::SpeedOfBaudRate(iRate) == static_cast<long>(speed)) return iRate;
    return -1;
  }

 private:
  int m_iMaster = -1;
  int m_iLine = -1;
  std::string m_sLinePath;
  bool m_bOpen = false;
};

// Calls of the fakes in the order they came, shared by several of them.
class CCallLog {
 public:
  // The fakes may be called from several threads; the lock makes their calls line up in one order.
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(s);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  bool Has(const std::string& s) {
    // Searches a copy, since Calls takes the lock itself. The text must match completely, object
    // name and arguments included.
    for (const std::string& sCall : Calls())
      if (sCall == s) return true;
    return false;
  }
  // Lets a test drop the calls of its set-up and look only at what follows.
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.clear();
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
};

// Two upper-case digits per byte, high half first: 0x4F gives 4 and 15, so "4F". A length of 0 or
// less gives an empty string, and the pointer is then not read.
inline std::string HexOf(const unsigned char* p, int iLength) {
  static const char* s_szDigits = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < iLength; ++i) {
    s += s_szDigits[p[i] >> 4];
    s += s_szDigits[p[i] & 15];
  }
  return s;
}

// The Bluetooth stack: every call is logged as "Object.Call(arguments)";
// the calls named in Fail answer false (or null, or -1). The objects it
// makes count their references.
class CRecordingBTStack : public BT::IStack {
 public:
  // The log is borrowed and must outlive the stack and the objects it makes.
  explicit CRecordingBTStack(CCallLog& log, int iDevice = 0) : m_Log(log), m_iDevice(iDevice) {}
  ~CRecordingBTStack() {
    // A pipe stands for the HCI events socket.
    if (m_aiPipe[0] >= 0) close(m_aiPipe[0]);
    if (m_aiPipe[1] >= 0) close(m_aiPipe[1]);
  }
  CRecordingBTStack(const CRecordingBTStack&) = delete;
  CRecordingBTStack& operator=(const CRecordingBTStack&) = delete;

  // The name must be the exact text the call is checked under. For the local device and the HCI
  // that includes the arguments, as in "Local.Open(0)"; for the stack's own makers it is the bare
  // name, as in "BT.CreateAttServer", although their log lines carry arguments.
  void Fail(const std::string& sCall) { m_setFailing.insert(sCall); }
  bool Fails(const std::string& sCall) const { return m_setFailing.count(sCall) != 0; }
  CCallLog& Log() { return m_Log; }
  // References still held on the objects made (0 once all are given back).
  int OutstandingReferences() const { return m_iReferences.load(); }
  // The shared counter that each counted object raises and lowers along with its own count.
  std::atomic<int>& References() { return m_iReferences; }

  // ISticky is a virtual base so that a class joining this one with interfaces that also derive
  // virtually from it has a single AddRef and Release.
  class CCounted : public virtual ISticky {
   public:
    explicit CCounted(std::atomic<int>& iTotal) : m_iTotal(iTotal) {}
    // Counts start at 0, so whoever makes an object must call AddRef once before handing it out.
    int AddRef() override {
      ++m_iTotal;
      return ++m_iRefs;
    }
    int Release() override {
      --m_iTotal;
      // The new count goes into a local, and the total is lowered beforehand, because no member
      // may be touched once the object has deleted itself.
      const int i = --m_iRefs;
      if (i == 0) delete this;
      return i;
    }

   protected:
    // Protected, so that outside code cannot delete through a CCounted pointer and has to go
    // through Release.
    virtual ~CCounted() = default;

   private:
    std::atomic<int>& m_iTotal;
    std::atomic<int> m_iRefs{0};
  };

  // One class plays all three kinds of server; only the name given at creation tells them apart in
  // the log, as in "Att.AddGATTService()" or "RFComm1.Disconnect()".
  class CServer : public CCounted, public BT::IRFCommServer, public BT::IAttServer, public BT::ISDPServer {
   public:
    CServer(CRecordingBTStack& stack, std::string sName)
        : CCounted(stack.References()), m_Stack(stack), m_sName(std::move(sName)) {}
    void Disconnect() override { Note("Disconnect()"); }
    void SetDeviceName(const char* sz) override { Note(std::string("SetDeviceName(") + sz + ")"); }
    void SetConnectionManagement(IConnectionProtocolManagement* p) override {
      // Any pointer that is not null is logged as "hub"; its identity is not checked.
      Note(std::string("SetConnectionManagement(") + (p ? "hub" : "null") + ")");
    }
    bool AddSDPService() override { return Note("AddSDPService()"); }
    bool AddDeviceInformationService(const unsigned char* p, int i) override {
      return Note("AddDeviceInformationService(" + HexOf(p, i) + ")");
    }
    bool AddGATTService() override { return Note("AddGATTService()"); }
    bool AddRFCommService(const char* sz, const unsigned char* p, int i) override {
      // Reads exactly 16 bytes from p whatever the last argument is, so the caller must supply
      // that many.
      return Note(std::string("AddRFCommService(") + sz + "," + HexOf(p, 16) + "," + std::to_string(i) + ")");
    }

   private:
    // Server calls succeed whatever was named in Fail; only making the server can be set to fail.
    bool Note(const std::string& s) {
      m_Stack.Log().Add(m_sName + "." + s);
      return true;
    }
    CRecordingBTStack& m_Stack;
    const std::string m_sName;
  };

  // The local device. Its calls are logged under "Local." and can each be made to fail by that
  // same text.
  class CLocal : public CCounted, public CBTLocalDevice {
   public:
    explicit CLocal(CRecordingBTStack& stack) : CCounted(stack.References()), m_Stack(stack) {}
    bool Open(int i) override { return Note("Open(" + std::to_string(i) + ")"); }
    bool ReadLocalSupportedFeatures() override { return Note("ReadLocalSupportedFeatures()"); }
    bool DeleteStoredKeys() override { return Note("DeleteStoredKeys()"); }
    bool SetAutoEventMask() override { return Note("SetAutoEventMask()"); }
    bool SetLocalName(const char* sz) override { return Note(std::string("SetLocalName(") + sz + ")"); }
    bool SetLEHostSupported(bool a, bool b) override {
      // The flags are logged as 1 and 0, so true and false give "Local.SetLEHostSupported(1,0)".
      return Note("SetLEHostSupported(" + std::to_string(a) + "," + std::to_string(b) + ")");
    }
    bool EnableSimplePairing(bool b) override { return Note("EnableSimplePairing(" + std::to_string(b) + ")"); }
    bool SetInquiryMode(int i) override { return Note("SetInquiryMode(" + std::to_string(i) + ")"); }
    bool SetDefaultLinkPolicy(int i) override { return Note("SetDefaultLinkPolicy(" + std::to_string(i) + ")"); }
    bool SetClass(unsigned int u) override {
      char sz[16];
      // Padded to six hexadecimal digits: 0x1F00 is logged as "001F00". The same padded form is
      // needed to name the call in Fail.
      snprintf(sz, sizeof(sz), "%06X", u);
      return Note(std::string("SetClass(") + sz + ")");
    }
    // The classic level is 4 and the LE level 7, so the value that turns up in a later call shows
    // which of the two was used. A failure gives -1.
    int GetTransmitPowerLevel() override { return Note("GetTransmitPowerLevel()") ? 4 : -1; }
    int GetLETransmitPowerLevel() override { return Note("GetLETransmitPowerLevel()") ? 7 : -1; }
    bool SetExtInquiryResponse(const char* sz, int i, const unsigned char* p) override {
      // As with the RFComm service, 16 bytes are read from p.
      return Note(std::string("SetExtInquiryResponse(") + sz + "," + std::to_string(i) + "," + HexOf(p, 16) + ")");
    }
    bool SetLEAdvertisingData(const char* sz, int i) override {
      return Note(std::string("SetLEAdvertisingData(") + sz + "," + std::to_string(i) + ")");
    }
    bool EnableLEAdvertising(bool b) override { return Note("EnableLEAdvertising(" + std::to_string(b) + ")"); }

   private:
    bool Note(const std::string& s) {
      const std::string sCall = "Local." + s;
      // Logged before the failure is decided, so a call that was made to fail is in the log as
      // well.
      m_Stack.Log().Add(sCall);
      return !m_Stack.Fails(sCall);
    }
    CRecordingBTStack& m_Stack;
  };

  // Not counted by reference: it is owned through a unique_ptr and so does not show in
  // OutstandingReferences.
  class CHCI : public CBTHostControlInterface {
   public:
    explicit CHCI(CRecordingBTStack& stack) : m_Stack(stack) {}
    bool Open() override { return Note("Open()"); }
    // Finds the device number given to the stack, or -1 when "HCI.FindDevice()" is set to fail.
    int FindDevice() override { return Note("FindDevice()") ? m_Stack.m_iDevice : -1; }
    bool Start(int i) override { return Note("Start(" + std::to_string(i) + ")"); }
    bool Accept(int i) override { return Note("Accept(" + std::to_string(i) + ")"); }
    bool EnableScan(int i, bool a, bool b) override {
      return Note("EnableScan(" + std::to_string(i) + "," + std::to_string(a) + "," + std::to_string(b) + ")");
    }
    BT::IRFCommServer* StartRFCommServer(int i, int iChannel, int iOption, IConnectionProtocolManagement* p,
                                         CSocketTrafficListener*) override {
      // The listener is not logged. To make this call fail, a test has to name all four logged
      // arguments, for example "HCI.StartRFCommServer(0,1,0,protocol)".
      const std::string sCall = "StartRFCommServer(" + std::to_string(i) + "," + std::to_string(iChannel) + "," +
                                std::to_string(iOption) + "," + (p ? "protocol" : "null") + ")";
      if (!Note(sCall)) return nullptr;
      auto* pServer = new CServer(m_Stack, "RFComm" + std::to_string(iChannel));
      // The caller receives this reference and must release it; until then it counts as
      // outstanding.
      pServer->AddRef();
      return pServer;
    }
    bool Stop(int i) override { return Note("Stop(" + std::to_string(i) + ")"); }

   private:
    bool Note(const std::string& s) {
      const std::string sCall = "HCI." + s;
      m_Stack.Log().Add(sCall);
      return !m_Stack.Fails(sCall);
    }
    CRecordingBTStack& m_Stack;
  };

  // Offers a real descriptor but asks for no events and handles none, so a listener can hold it
  // without anything happening.
  class CEvents : public CCounted, public ISocketTrafficHandler {
   public:
    CEvents(CRecordingBTStack& stack, int iSocket) : CCounted(stack.References()), m_iSocket(iSocket) {}
    int GetEventFlags() override { return 0; }
    int GetSocket() override { return m_iSocket; }
    void* ReadInput() override { return nullptr; }
    void ProcessInputObject(void*) override {}
    void HandleOutput() override {}
    void HandleError() override {}

   private:
    // Borrowed from the stack, which closes it; this object must not.
    const int m_iSocket;
  };

  std::unique_ptr<CBTHostControlInterface> CreateHostControlInterface() override {
    // The interface keeps a reference to this stack, so it must not be used after the stack has
    // gone.
    return std::make_unique<CHCI>(*this);
  }
  CBTLocalDevice* CreateLocalDevice() override {
    auto* p = new CLocal(*this);
    p->AddRef();
    return p;
  }
  BT::IAttServer* CreateAttServer(CBTLocalDevice* pDevice, CSocketTrafficListener*) override {
    // The attempt is logged first, so it is visible even when Made answers null.
    m_Log.Add(std::string("BT.CreateAttServer(") + (pDevice ? "device" : "null") + ")");
    return Made("CreateAttServer", "Att");
  }
  BT::ISDPServer* CreateSDPServer(CSocketTrafficListener* pListener) override {
    m_Log.Add(std::string("BT.CreateSDPServer(") + (pListener ? "listener" : "null") + ")");
    return Made("CreateSDPServer", "SDP");
  }
  ISocketTrafficHandler* CreateEventsHandler(CBTLocalDevice* pDevice) override {
    m_Log.Add(std::string("BT.CreateEventsHandler(") + (pDevice ? "device" : "null") + ")");
    // The failure is asked first, so a call set to fail makes no pipe. A pipe that cannot be had
    // also ends in null.
    if (Fails("BT.CreateEventsHandler") || pipe(m_aiPipe) != 0) return nullptr;
    auto* p = new CEvents(*this, m_aiPipe[0]);
    p->AddRef();
    return p;
  }

 private:
  // Makes a server with one reference for the caller, or null if the bare call name was given to
  // Fail. The second name becomes the prefix of the server's log lines.
  CServer* Made(const char* szCall, const char* szName) {
    if (Fails(std::string("BT.") + szCall)) return nullptr;
    auto* p = new CServer(*this, szName);
    p->AddRef();
    return p;
  }

  CCallLog& m_Log;
  const int m_iDevice;
  std::set<std::string> m_setFailing;
  // The sum over all counted objects made by this stack. It is above 0 as long as any one of them
  // is still held.
  std::atomic<int> m_iReferences{0};
  int m_aiPipe[2] = {-1, -1};
};

// The sensors factory: its extensions log their calls; the accelerometer's
// RestoreFromSavedSettings answers bRestored.
class CRecordingSensors : public ISensorExtensionsFactory {
 public:
  // The log is shared with the extensions made here, which can be combined with the Bluetooth
  // stack's calls in one order.
  explicit CRecordingSensors(CCallLog& log, bool bRestored = false) : m_Log(log), m_bRestored(bRestored) {}

  class CWeb {
   public:
    bool Get(IWebServerExtContext*, const char*, bool) { return false; }
  };
  // Calls that set up, start and end the sensor are logged; the web requests are refused and the
  // streaming calls accepted without a line.
  class CAccelerometer : public CAccelerometerControlExtension {
   public:
    CAccelerometer(CCallLog& log, bool bRestored) : m_Log(log), m_bRestored(bRestored) {}
    bool Get(IWebServerExtContext*, const char*, bool) override { return false; }
    bool Post(IWebServerExtContext*, const char*, const void*, int) override { return false; }
    bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override { return false; }
    void ReleasePrivateData(void*) override {}
    void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}
    bool StartStreaming(int) override { return true; }
    bool StopStreaming(int) override { return true; }
    void SetVariablesPath(const std::string& s) override { Note("SetVariablesPath(" + s + ")"); }
    void SetDiagnosticStreamChannel(int a, int b) override {
      Note("SetDiagnosticStreamChannel(" + std::to_string(a) + "," + std::to_string(b) + ")");
    }
    void SetProtocolManagement(IHubMediaDistribution* p) override {
      Note(std::string("SetProtocolManagement(") + (p ? "hub" : "null") + ")");
    }
    void SetDeviceID(int i) override { Note("SetDeviceID(" + std::to_string(i) + ")"); }
    void SetMainScheduler(IScheduler* p) override {
      Note(std::string("SetMainScheduler(") + (p ? "scheduler" : "null") + ")");
    }
    void LatchInterrupts() override { Note("LatchInterrupts()"); }
    void CorrectRegisterValuesForHW() override { Note("CorrectRegisterValuesForHW()"); }
    bool RestoreFromSavedSettings() override {
      Note("RestoreFromSavedSettings()");
      // Chooses which way the board's start goes: false stands for no usable saved settings.
      return m_bRestored;
    }
    bool Restart() override {
      Note("Restart()");
      return true;
    }
    void SetRegisterValuesForShutdown() override { Note("SetRegisterValuesForShutdown()"); }
    void Terminate() override { Note("Terminate()"); }

   private:
    void Note(const std::string& s) { m_Log.Add("Accelerometer." + s); }
    CCallLog& m_Log;
    const bool m_bRestored;
  };
  // Refuses web requests and logs nothing, so its creation is the only trace of it in the log.
  class CMagnetometer : public CMagnetometerControlExtension {
   public:
    bool Get(IWebServerExtContext*, const char*, bool) override { return false; }
    bool Post(IWebServerExtContext*, const char*, const void*, int) override { return false; }
    bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override { return false; }
    void ReleasePrivateData(void*) override {}
    void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}
  };

  std::unique_ptr<CAccelerometerControlExtension> CreateAccelerometer() override {
    m_Log.Add("Sensors.CreateAccelerometer()");
    // Handed over entirely to the caller. It writes to the factory's log, which therefore has to
    // outlive it.
    return std::make_unique<CAccelerometer>(m_Log, m_bRestored);
  }
  std::unique_ptr<CMagnetometerControlExtension> CreateMagnetometer() override {
    m_Log.Add("Sensors.CreateMagnetometer()");
    return std::make_unique<CMagnetometer>();
  }
  // No calculator is offered and no line is logged, so the caller has to cope with null.
  std::unique_ptr<CAccMagLocationCalculator> CreateLocationCalculator() override { return nullptr; }

 private:
  CCallLog& m_Log;
  const bool m_bRestored;
};

// The capture device of a hardware version on a fresh unit root with its
// GPIO model, a socket listener and a hub that knows it as its local
// device (ID 7, one serial port at 115200 baud, packets of at most 1000
// bytes); its warnings reach the hub's recording logger. The end runs the
// termination steps of the peripherals and aborts the sending scheduler's
// jobs, as the device's termination does.
template <class TDevice = CRevarazCaptureDevice>
struct SPeripheralsRig {
  // A clock given (it must outlive the rig) runs the hub's schedulers.
  explicit SPeripheralsRig(int iVersion, IHubServicesFactory* pServices = nullptr, bool bRegister = true,
                           ISchedulerClock* pClock = nullptr)
      : m_pDevice(new AutoDeleteThreadObjectImpl<TDevice>()),
        m_Hub(pClock, pServices),
        m_Gpio(std::make_unique<CGpioRegisterModel>(CGpioRegisterModel::DefaultModelPath(),
                                                    CGpioRegisterModel::DefaultTracePath())) {
    // The rig's own reference, taken before anyone else sees the device. Without it, the first
    // user to add and release a reference would bring the count back to 0.
    m_pDevice->AddRef();
    m_Params.m_iHardwareVersion = iVersion;
    m_pDevice->SetProgParams(&m_Params);
    m_pDevice->SetGPIO(&m_Gpio);
    m_pDevice->SetSocketListener(&m_Listener);
    m_pDevice->SetConstantAndHardwareConfiguration();
    // Comes after the configuration call, so these values stand whatever that call filled in. The
    // device ID has to be the same in all four records.
    m_pDevice->ChangeRecords([](SBehaviourRecords& records) {
      records.m_Config.m_iDeviceID = 7;
      records.m_Status.m_iDeviceID = 7;
      records.m_Rules.m_iDeviceID = 7;
      records.m_Extension.m_iDeviceID = 7;
      records.m_Config.m_wsDevicePassword = L"devpw7";
      records.m_Status.m_iMaxPacketDataSize = 1000;
      // Replaces whatever ports the hardware configuration set with a single fresh one, which
      // makes index 0 valid for the baud rate below.
      records.m_Status.m_vSerialPorts.assign(1, CCaptureDeviceStatus::SSerialPortStatus());
      records.m_Status.m_vSerialPorts[0].m_iBaudRate = 115200;
    });
    m_pDevice->SetMessagingProtocol(m_Hub.Get());
    m_pDevice->SetLogger(&m_Hub.Logger());
    // With bRegister false the hub does not know the device, and a test can register it at a
    // moment of its own.
    if (bRegister) m_Hub->RegisterCaptureDeviceHandler(m_pDevice);
    // AddRef returns the raised count, so one less is the count before it. Taken last, so that the
    // references held by the rig and the hub are part of the base.
    m_iBaseReferences = m_pDevice->AddRef() - 1;
    m_pDevice->Release();
  }
  ~SPeripheralsRig() {
    // The order matters: the device is terminated first, then its peripherals and jobs are ended
    // while the hub, logger and listener still exist. Only after that are the hub and the logger
    // taken away.
    m_pDevice->Terminate();
    m_pDevice->Peripherals().RemoveSerialPortHandler();
    m_pDevice->Peripherals().TerminateAccelerometer();
    m_pDevice->Peripherals().StopPIRCheck();
    const char* szStage = "";
    m_pDevice->Peripherals().DisconnectBluetooth(szStage);
    int iIndex = 0;
    (void)m_pDevice->GetSendingScheduler(iIndex)->AbortAll();
    m_Hub->UnregisterCaptureDevices();
    m_pDevice->SetMessagingProtocol(nullptr);
    m_pDevice->SetLogger(nullptr);
    // Done in the destructor's body because the members the device points to are destroyed after
    // it. A test must have given back its own references by now, or the device would outlive its
    // parameters, GPIO and listener.
    m_pDevice->Release();
  }
  SPeripheralsRig(const SPeripheralsRig&) = delete;
  SPeripheralsRig& operator=(const SPeripheralsRig&) = delete;

  TDevice* operator->() { return m_pDevice; }
  IScheduler* Sending() {
    int iIndex = 0;
    return m_pDevice->GetSendingScheduler(iIndex);
  }
  // The device's references besides the rig's and the hub's.
  int OtherReferences() {
    // With a base of 2 and one further holder the count is 3: AddRef answers 4, i is 3 and the
    // result 1. It is a momentary figure if other threads hold the device.
    const int i = m_pDevice->AddRef() - 1;
    m_pDevice->Release();
    return i - m_iBaseReferences;
  }
  CRecordingXMLLogger& Warnings() { return m_Hub.Logger(); }

  // Declared first, so the fresh root exists before the device, the hub and the GPIO models are
  // built, and goes after all of them. Members are built in this order, not in that of the
  // initializer list.
  CFreshUnitRoot m_Root;
  CSocketTrafficListener m_Listener;
  TDevice* m_pDevice;
  int m_iBaseReferences = 1;
  CProgParams m_Params;
  // Declared after the device, listener and parameters, so it is destroyed before the latter two.
  CTestHubInstance m_Hub;
  CGpio m_Gpio;
  // A second model on the same two paths as the one m_Gpio owns, giving the test its own access to
  // the register model beside the device's.
  CGpioRegisterModel m_World{CGpioRegisterModel::DefaultModelPath(), CGpioRegisterModel::DefaultTracePath()};
};

}  // namespace vrxtest

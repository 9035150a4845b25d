// Test support for the storage pages: a unit root of its own with image
// files standing in for the device nodes, the mount table of a simulated
// mounter (CSimulatedMachine, which keeps it under the root) that also
// records the mounts, unmounts and programs asked of it, formatter fakes,
// a hub with a scheduler on a hand-moved clock, a web front with one
// session token, and a page context that keeps what was written to it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/SimulatedMachine.h"
#include "core/Sticky.h"
#include "core/UnitPaths.h"
#include "recording/StorageManagementServices.h"
#include "recording/StorageManagementWebExtension.h"
#include "support/core/hand_clock.h"
#include "support/platform/fresh_unit_root.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace vrxtest {

// The order of what the format asked of the hub, the log and the machine.
class CStorageEvents {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_v.push_back(s);
  }
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_v;
  }

 private:
  mutable std::mutex m_mtx;
  std::vector<std::string> m_v;
};

// The simulated mounter of the test's root, recording each request.
class CStorageMachine : public mu::CSimulatedMachine {
 public:
  CStorageMachine(const std::string& sRoot, CStorageEvents& events)
      : mu::CSimulatedMachine(sRoot), m_Events(events) {}
  int Mount(const std::string& sSource, const std::string& sTarget, const std::string& sType,
            unsigned long ulFlags, const std::string& sData) override {
    m_Events.Add("mount " + sSource + " " + sTarget + " " + sType + " " + std::to_string(ulFlags) + " [" +
                 sData + "]");
    if (m_iMountError) return m_iMountError;
    return mu::CSimulatedMachine::Mount(sSource, sTarget, sType, ulFlags, sData);
  }
  int Unmount(const std::string& sTarget) override {
    m_Events.Add("umount " + sTarget);
    if (m_iUnmountError) return m_iUnmountError;
    return mu::CSimulatedMachine::Unmount(sTarget);
  }
  int StartProgram(const std::vector<std::string>& vArgs, int* pfdIn, int* pfdOut) override {
    std::string s = "start";
    for (const std::string& a : vArgs) s += " " + a;
    m_Events.Add(s);
    return mu::CSimulatedMachine::StartProgram(vArgs, pfdIn, pfdOut);
  }
  std::atomic<int> m_iUnmountError{0};
  std::atomic<int> m_iMountError{0};

 private:
  CStorageEvents& m_Events;
};

class CFakeStorageHub : public IStorageManagementHub {
 public:
  explicit CFakeStorageHub(CStorageEvents& events) : m_Scheduler(&m_Clock), m_Events(events) {}
  IScheduler* GetLocalStorageScheduler() override { return m_bNoScheduler ? nullptr : &m_Scheduler; }
  std::wstring GetRecordingsRootDirectory() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_wsRoot;
  }
  void CloseAllFiles() override { m_Events.Add("close files"); }
  void HandleLocalRecordingConfigChange() override { m_Events.Add("recording config changed"); }
  void SetRoot(const std::wstring& ws) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_wsRoot = ws;
  }
  // Runs the due jobs once the format's delay has passed.
  void RunDueJobs() {
    m_Clock.Advance(CStorageManagementWebExtension::FORMAT_DELAY_US);
    m_Scheduler.Poll();
  }
  bool m_bNoScheduler = false;
  CHandClock m_Clock;
  CStaticStickyImpl<CScheduler> m_Scheduler;

 private:
  CStorageEvents& m_Events;
  std::mutex m_mtx;
  std::wstring m_wsRoot;
};

class CFakeStorageFront : public IStorageWebFront {
 public:
  std::string GetAntiForgeryToken(IWebServerExtContext*) override { return m_sToken; }
  void** GetPrivateDataSlot(IWebServerExtContext*, IWebServerExtension*) override { return &m_pSlot; }
  std::string m_sToken = "Tk-42_x";
  void* m_pSlot = nullptr;
};

// What a page was sent; writes may be made to fail (a closed connection)
// and each write may be handed on (to a socket).
class CPageContext : public IWebServerExtContext {
 public:
  explicit CPageContext(std::shared_ptr<std::atomic<bool>> pGone = nullptr) : m_pGone(std::move(pGone)) {}
  ~CPageContext() override {
    if (m_pGone) m_pGone->store(true);
  }
  int Write(const void* pData, int iLength) override {
    std::function<bool(const char*, int)> fnSink;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      if (m_bFail) return 0;
      m_sWritten.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
      ++m_iWrites;
      fnSink = m_fnSink;
    }
    m_cv.notify_all();
    if (fnSink && !fnSink(static_cast<const char*>(pData), iLength)) return 0;
    return iLength;
  }
  std::string Written() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sWritten;
  }
  int Writes() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iWrites;
  }
  void SetFail(bool b) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bFail = b;
  }
  void SetSink(std::function<bool(const char*, int)> fn) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_fnSink = std::move(fn);
  }
  // Waits until more than iWrites writes were made; false after the time-out.
  bool WaitForWritesAbove(int iWrites, int iSeconds = 30) {
    std::unique_lock<std::mutex> lock(m_mtx);
    return m_cv.wait_for(lock, std::chrono::seconds(iSeconds), [&] { return m_iWrites > iWrites; });
  }

 private:
  std::mutex m_mtx;
  std::condition_variable m_cv;
  std::string m_sWritten;
  int m_iWrites = 0;
  bool m_bFail = false;
  std::function<bool(const char*, int)> m_fnSink;
  std::shared_ptr<std::atomic<bool>> m_pGone;
};

// The body of a chunked reply; false when it is not well formed, has an
// empty chunk before its end, or lacks the closing chunk.
inline bool DecodeChunkedBody(const std::string& sReply, std::string& sBody) {
  sBody.clear();
  size_t u = sReply.find("\r\n\r\n");
  if (u == std::string::npos) return false;
  u += 4;
  for (;;) {
    const size_t uLineEnd = sReply.find("\r\n", u);
    if (uLineEnd == std::string::npos) return false;
    const std::string sSize = sReply.substr(u, uLineEnd - u);
    if (sSize.empty() || sSize.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
    const size_t uSize = std::stoul(sSize, nullptr, 16);
    u = uLineEnd + 2;
    if (uSize == 0) return sReply.compare(u, std::string::npos, "\r\n") == 0;
    if (u + uSize + 2 > sReply.size() || sReply.compare(u + uSize, 2, "\r\n") != 0) return false;
    sBody.append(sReply, u, uSize);
    u += uSize + 2;
  }
}

// A unit root with the storage files of a test: device images, the mount
// table, formatter fakes; the simulated mounter is in force meanwhile.
class CStorageRoot {
 public:
  CStorageRoot() : m_Machine(m_Root.Path(), m_Events) {
    m_pPrevious = mu::SetSystemActions(&m_Machine);
    MakeParentFolders(Path("/proc/mounts"));
    WriteFile(Path("/proc/mounts"), "");
    MakeParentFolders(Path("/tmp/x"));
  }
  ~CStorageRoot() { mu::SetSystemActions(m_pPrevious); }
  CStorageRoot(const CStorageRoot&) = delete;
  CStorageRoot& operator=(const CStorageRoot&) = delete;

  // A path of the unit under this root.
  std::string Path(const std::string& sFixed) const { return mu::UnitPath(sFixed); }
  // A sparse image file as the device node "/dev/<name>".
  void AddDevice(const std::string& sName, long long llSize = 8LL << 20) {
    const std::string sPath = Path("/dev/" + sName);
    MakeParentFolders(sPath);
    WriteFile(sPath, "");
    (void)truncate(sPath.c_str(), llSize);
  }
  // A line of the mount table, its mount point made as a folder.
  void AddMount(const std::string& sDevice, const std::string& sFixedMountPoint, const std::string& sType,
                bool bReadOnly = false) {
    const std::string sMountPoint = Path(sFixedMountPoint);
    mkdir(sMountPoint.c_str(), 0755);
    MakeParentFolders(sMountPoint + "/x");
    const std::string sLine = Path("/dev/" + sDevice) + " " + sMountPoint + " " + sType + " " +
                              (bReadOnly ? "ro" : "rw") + ",relatime 0 0\n";
    WriteFile(Path("/proc/mounts"), ReadFile(Path("/proc/mounts")) + sLine);
  }
  // An executable script at the fixed path.
  void AddScript(const std::string& sFixed, const std::string& sBody) {
    const std::string sPath = Path(sFixed);
    MakeParentFolders(sPath);
    WriteFile(sPath, "#!/bin/sh\n" + sBody);
    chmod(sPath.c_str(), 0755);
  }
  // The real mkfs.ext4, reached through a script under the root.
  void AddRealExt4Formatter() { AddScript("/sbin/mkfs.ext4", "exec /sbin/mkfs.ext4 \"$@\"\n"); }
  // A volformat that notes its arguments and prints the given lines.
  void AddVolFormatFake(const std::string& sOutput = "Formatting done.\n") {
    AddScript("/usr/velmarix/bin/volformat.exe",
              "echo \"$@\" > \"" + Path("/tmp/volformat.args") + "\"\ncat <<'OUT'\n" + sOutput + "OUT\n");
  }
  std::string VolFormatArgs() const { return ReadFile(Path("/tmp/volformat.args")); }

  CStorageEvents m_Events;

 private:
  CFreshUnitRoot m_Root;
  CStorageMachine m_Machine;
  mu::ISystemActions* m_pPrevious = nullptr;

 public:
  CStorageMachine& Machine() { return m_Machine; }
};

}  // namespace vrxtest

// The QMI manager's test rig: the QMI modem model (scripts/qmi_sim.py) at the
// unit's "/dev/qcqmi0", the main socket listener served by a thread of its
// own (the unit's main thread), the driver interface, and a manager whose
// waits move a hand clock and end Manage when the test's condition holds
// (checked on the manager's own thread). The device interface the manager
// sees records SetupNetwork and NetworkDown instead of touching interfaces.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Sticky.h"
#include "core/UnitPaths.h"
#include "links/modems/GobiNetDriverInterface.h"
#include "links/modems/QMIConnectionManagement.h"
#include "support/core/hand_clock.h"
#include "support/links/modem_sim.h"
#include "support/temp_root.h"
#include "support/transport/serve_round.h"
#include "transport/SocketTrafficListener.h"

namespace vrxtest {

// The hex QMUX frames of the model's transcript: "U ..." from the unit.
struct SQMIFrame {
  char chFrom;
  std::vector<unsigned char> vBytes;
  int Service() const { return vBytes.size() > 4 ? vBytes[4] : -1; }
  int ClientID() const { return vBytes.size() > 5 ? vBytes[5] : -1; }
  int Transaction() const { return vBytes.size() > 8 ? vBytes[7] | (vBytes[8] << 8) : -1; }
  int MessageID() const { return vBytes.size() > 10 ? vBytes[9] | (vBytes[10] << 8) : -1; }
};

inline std::vector<SQMIFrame> ReadQMIFrames(const std::string& sPath) {
  std::vector<SQMIFrame> v;
  for (const std::string& sLine : ReadLines(sPath)) {
    if (sLine.size() < 3) continue;
    SQMIFrame f{sLine[0], {}};
    for (size_t i = 2; i + 1 < sLine.size(); i += 2)
      f.vBytes.push_back(static_cast<unsigned char>(std::stoi(sLine.substr(i, 2), nullptr, 16)));
    v.push_back(f);
  }
  return v;
}

// The unit's requests of the transcript as "service:message" texts.
inline std::vector<std::string> UnitRequests(const std::string& sPath) {
  std::vector<std::string> v;
  char sz[16];
  for (const SQMIFrame& f : ReadQMIFrames(sPath)) {
    if (f.chFrom != 'U') continue;
    snprintf(sz, sizeof sz, "%d:%04X", f.Service(), f.MessageID());
    v.push_back(sz);
  }
  return v;
}

// Every frame of the transcript as libqmi-glib decodes it
// (scripts/qmi_libqmi_decode.py) against what the layout gives: service,
// client, transaction, message, kind and TLVs. Returns the frames that
// differ (or why the decoder failed), empty when all agree; libqmi's
// printable form goes to *pPrintable.
inline std::vector<std::string> CompareWithLibqmi(const std::string& sTranscript, std::string* pPrintable) {
  const std::string sCommand = "/usr/bin/python3 " + std::string(VRX_SOURCE_DIR) +
                               "/scripts/qmi_libqmi_decode.py '" + sTranscript + "' 2>&1";
  std::vector<std::string> vDiffer;
  FILE* pOut = popen(sCommand.c_str(), "r");
  if (!pOut) return {"the decoder did not start"};
  std::vector<std::string> vDecoded;
  std::string sPrintable;
  char szLine[8192];
  while (fgets(szLine, sizeof szLine, pOut)) {
    std::string s(szLine);
    if (s.compare(0, 4, "  | ") == 0) sPrintable += s;
    else vDecoded.push_back(s.substr(0, s.find('\n')));
  }
  if (pclose(pOut) != 0) return {"the decoder failed: " + sPrintable};
  if (pPrintable) *pPrintable = sPrintable;
  const std::vector<SQMIFrame> vFrames = ReadQMIFrames(sTranscript);
  if (vFrames.size() != vDecoded.size()) return {"frame counts differ"};
  for (size_t i = 0; i < vFrames.size(); ++i) {
    const SQMIFrame& f = vFrames[i];
    const unsigned char* p = f.vBytes.data();
    std::string sTLVs;
    const int iArea = qmi::Get16(p + 11);
    for (int at = 13; at + 3 <= 13 + iArea;) {
      const int n = qmi::Get16(p + at + 1);
      char szType[8];
      snprintf(szType, sizeof szType, "%02X:", p[at]);
      sTLVs += (sTLVs.empty() ? "" : ",") + std::string(szType) + qmi::Hex(p + at + 3, static_cast<size_t>(n));
      at += 3 + n;
    }
    const char* szKind = f.chFrom == 'U' ? "request" : qmi::IsIndication(p) ? "indication" : "response";
    char szExpected[256];
    snprintf(szExpected, sizeof szExpected, "%c service=%d client=%d transaction=%d message=%d kind=%s tlvs=",
             f.chFrom, f.Service(), f.ClientID(), f.Transaction(), f.MessageID(), szKind);
    if (szExpected + sTLVs != vDecoded[i])
      vDiffer.push_back(std::to_string(i) + ": " + szExpected + sTLVs + " / libqmi: " + vDecoded[i]);
  }
  return vDiffer;
}

// The driver interface as the manager sees it, the network calls recorded.
class CRecordingQMIInterface : public IQMIModemInterface {
 public:
  explicit CRecordingQMIInterface(IQMIModemInterface* pDriver) : m_pDriver(pDriver) {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  bool IsValid() override { return true; }
  bool SendMsg(unsigned char* p) override { return m_pDriver->SendMsg(p); }
  void SetupNetwork(const char* a, const char* d1, const char* d2, const char* g, const char* m) override {
    Add(std::string("SetupNetwork(") + a + "," + d1 + "," + d2 + "," + g + "," + m + ")");
  }
  void NetworkDown() override { Add("NetworkDown()"); }
  EModemDeviceType GetModemDeviceType() override { return m_eType; }
  IConnection* GetATConnection() override { return m_pDriver->GetATConnection(); }
  bool Reset() override { return false; }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  EModemDeviceType m_eType = MDT_1199_68C0;

 private:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(s);
  }
  IQMIModemInterface* const m_pDriver;
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
};

// The manager whose waits move the hand clock; fnDone (on the manager's
// thread) ends Manage by terminating the device. Messages it was handed are
// counted.
class CRigQMIManager : public CQMIConnectionManagement {
 public:
  explicit CRigQMIManager(CHandClock* pClock) : CQMIConnectionManagement(pClock), m_pClock(pClock) {}
  std::function<bool(CRigQMIManager&)> m_fnDone;
  std::function<void()> m_fnTerminate;
  std::atomic<int> m_iHandled{0};
  std::vector<std::vector<unsigned char>> TakeHandled() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vHandled;
  }
  void HandleQMIMessage(const unsigned char* p) override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vHandled.emplace_back(p, p + (p[1] | (p[2] << 8)) + 1);
    }
    ++m_iHandled;
    CQMIConnectionManagement::HandleQMIMessage(p);
  }

 protected:
  void WaitOnTermination(int iMilliseconds) override {
    m_pClock->Advance(iMilliseconds * 1000LL);
    if (m_fnDone && m_fnTerminate && m_fnDone(*this)) m_fnTerminate();
    // The model answers in real time: a short real wait keeps the loop from
    // spinning while it does.
    CQMIConnectionManagement::WaitOnTermination(1);
  }

 private:
  CHandClock* const m_pClock;
  std::mutex m_mtx;
  std::vector<std::vector<unsigned char>> m_vHandled;
};

// The listener's thread, the model and the driver interface.
class CQMIRig {
 public:
  CQMIRig() : m_pDriver(new AutoDeleteThreadObjectImpl<CGobiNetDriverInterface>(nullptr)) {
    m_pDriver->AddRef();
    m_pDriver->SetSocketListener(&m_Listener);
    m_pDriver->SetInstanceIndex(0);
    m_pDriver->SetModemType(MDT_1199_68C0);
    m_Serving = std::thread([this] {
      while (!m_bStop.load()) (void)vrxtest::ServeRound(m_Listener, 20);
    });
  }
  ~CQMIRig() {
    m_pDriver->ReleaseAllResources();
    m_pDriver->Release();
    m_bStop.store(true);
    m_Serving.join();
    m_Sim.Stop();
    (void)unlink(Socket().c_str());
  }
  CQMIRig(const CQMIRig&) = delete;
  CQMIRig& operator=(const CQMIRig&) = delete;

  static std::string Socket() { return mu::UnitPath(std::string("/dev/qcqmi0")); }
  bool Start(std::vector<std::string> vExtra = {}) {
    (void)mkdir(mu::UnitPath(std::string("/dev")).c_str(), 0755);
    std::vector<std::string> vArgs = {"--socket", Socket(), "--transcript", m_Dir.File("transcript")};
    vArgs.insert(vArgs.end(), vExtra.begin(), vExtra.end());
    return m_Sim.StartScript("qmi_sim.py", vArgs);
  }
  std::string Transcript() const { return m_Dir.File("transcript"); }
  std::vector<std::string> Requests() const { return UnitRequests(Transcript()); }

  CSocketTrafficListener m_Listener;
  CGobiNetDriverInterface* const m_pDriver;
  CModemSimulator m_Sim;

 private:
  TempDir m_Dir;
  std::atomic<bool> m_bStop{false};
  std::thread m_Serving;
};

}  // namespace vrxtest

// Test support for the wireless-sensor driver and map: frames as bytes, a
// scripted wire (what each Receive and Reconnect gives, every byte sent), a
// clock of the receive thread's waits that records them and takes no time,
// a recorder of frames sent through IWiredSender, and a recorder of the
// capture device's dynamic ports.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/TextConversion.h"
#include "sensors/wireless/WSControlWebExtension.h"
#include "sensors/wireless/WSDevicesMap.h"
#include "tests/sensors/wireless/wire_stub.h"

namespace wstest {

typedef std::vector<uint8_t> TBytes;

// One frame: header (with the data's CRC-7 unless given) and data.
inline TBytes Frame(int iType, int iCode, int iAddress, const TBytes& vData, int iCRC = -1) {
  TBytes v = {static_cast<uint8_t>(iType), static_cast<uint8_t>(iCode), static_cast<uint8_t>(vData.size()),
              static_cast<uint8_t>(iCRC >= 0 ? iCRC : (vData.empty() ? 0 : mu::CalcCRC7(0, vData.data(), static_cast<int>(vData.size())))),
              static_cast<uint8_t>(iAddress & 0xFF), static_cast<uint8_t>(iAddress >> 8)};
  v.insert(v.end(), vData.begin(), vData.end());
  return v;
}

inline TBytes U16(unsigned u) { return {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)}; }
// A text NUL-padded to its width.
inline TBytes Text(const std::string& s, size_t uWidth) {
  TBytes v(s.begin(), s.end());
  v.resize(uWidth, 0);
  return v;
}

// The data of a list report: each (property, value) as length, property,
// value bytes.
inline TBytes PropertyList(const std::vector<std::pair<int, TBytes>>& vItems) {
  TBytes v;
  for (auto& item : vItems) {
    v.push_back(static_cast<uint8_t>(item.second.size()));
    v.push_back(static_cast<uint8_t>(item.first));
    v.insert(v.end(), item.second.begin(), item.second.end());
  }
  return v;
}

// A property report from the address, handed on as the receive thread does
// (to the extension or the map).
template <class TTarget>
void ReportFrom(TTarget& target, int iAddress, int iCode, const TBytes& vData) {
  SShortBinaryMessagingHeader_t header;
  header.m_ucType = wsensor::WMT_PROPERTY_REPORT;
  header.m_ucCode = static_cast<uint8_t>(iCode);
  header.m_ucLength = static_cast<uint8_t>(vData.size());
  header.m_usAddress = static_cast<uint16_t>(iAddress);
  target.ProcessWiredMessage(header, vData.data());
}

struct SSentFrame {
  int iType, iCode, iAddress;
  TBytes vData;
  int iCRC;
};

// Splits the bytes sent into frames.
inline std::vector<SSentFrame> SplitFrames(const TBytes& v) {
  std::vector<SSentFrame> vFrames;
  size_t i = 0;
  while (i + 6 <= v.size()) {
    SSentFrame f{v[i], v[i + 1], v[i + 4] | (v[i + 5] << 8), {}, v[i + 3]};
    const size_t n = v[i + 2];
    if (i + 6 + n > v.size()) break;
    f.vData.assign(v.begin() + static_cast<long>(i + 6), v.begin() + static_cast<long>(i + 6 + n));
    vFrames.push_back(f);
    i += 6 + n;
  }
  return vFrames;
}

// The dongle's device file as the driver sees it: each Receive takes the
// next step of the script (bytes, at most what was asked, or a result
// alone); an empty script reads nothing. Each step may move the clock.
class CScriptedWire : public CWireStub {
 public:
  struct SStep {
    TBytes vBytes;
    int iResult;  // used when vBytes is empty
    long long llAdvanceMs;
  };
  explicit CScriptedWire(long long* pllClock = nullptr) : m_pllClock(pllClock) {}

  void AddBytes(const TBytes& v, long long llAdvanceMs = 0) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_dqSteps.push_back({v, 0, llAdvanceMs});
  }
  void AddResult(int iResult) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_dqSteps.push_back({{}, iResult, 0});
  }
  void SetReconnects(const std::vector<int>& v) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_dqReconnects.assign(v.begin(), v.end());
  }
  void SetStatus(EConnectionStatus e) { m_eStatus = e; }
  TBytes Sent() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vSent;
  }
  int Reconnects() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iReconnects;
  }

  int Send(const void* pData, int iLength, IDataTransportHandler*) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    m_vSent.insert(m_vSent.end(), p, p + iLength);
    return iLength;
  }
  int Receive(void* pBuffer, int iSize) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (m_dqSteps.empty()) return 0;
    SStep& step = m_dqSteps.front();
    if (m_pllClock) *m_pllClock += step.llAdvanceMs;
    step.llAdvanceMs = 0;
    if (step.vBytes.empty()) {
      const int iResult = step.iResult;
      m_dqSteps.pop_front();
      return iResult;
    }
    const int n = std::min<int>(iSize, static_cast<int>(step.vBytes.size()));
    std::copy(step.vBytes.begin(), step.vBytes.begin() + n, static_cast<uint8_t*>(pBuffer));
    step.vBytes.erase(step.vBytes.begin(), step.vBytes.begin() + n);
    if (step.vBytes.empty()) m_dqSteps.pop_front();
    return n;
  }
  EConnectionStatus GetConnectionStatus() override { return m_eStatus; }
  EReconnectResult Reconnect() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iReconnects;
    if (m_dqReconnects.empty()) return ReconnectNotPossible;
    const int i = m_dqReconnects.front();
    m_dqReconnects.pop_front();
    return static_cast<EReconnectResult>(i);
  }
  void Disconnect() override { m_eStatus = ConnectionDisconnected; }

 private:
  long long* m_pllClock;
  std::mutex m_mtx;
  std::deque<SStep> m_dqSteps;
  std::deque<int> m_dqReconnects;
  TBytes m_vSent;
  int m_iReconnects = 0;
  std::atomic<EConnectionStatus> m_eStatus{ConnectionConnected};
};

// Records the waits and takes no time; after iLimit waits it ends the
// loop (fnLimit) and really waits for the stop.
class CRecordingWireClock : public wsensor::IWireClock {
 public:
  CRecordingWireClock(long long* pllNow, size_t uLimit) : m_pllNow(pllNow), m_uLimit(uLimit) {}
  std::function<void()> fnLimit;
  bool Wait(CWinEvent& evStop, long long llMilliseconds) override {
    bool bLimit = false;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      if (m_vWaits.size() < m_uLimit) m_vWaits.push_back(llMilliseconds);
      bLimit = m_vWaits.size() >= m_uLimit;
    }
    m_cv.notify_all();
    if (bLimit && fnLimit) fnLimit();
    return evStop.Wait(bLimit ? 50 : 0);
  }
  long long NowMilliseconds() override { return *m_pllNow; }
  std::vector<long long> Waits() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vWaits;
  }

 private:
  long long* m_pllNow;
  size_t m_uLimit;
  std::mutex m_mtx;
  std::condition_variable m_cv;
  std::vector<long long> m_vWaits;
};

// Frames given to IWiredSender.
class CRecordingSender : public IWiredSender {
 public:
  bool SendToWire(unsigned short usType, unsigned short usCode, unsigned short usAddress, unsigned short usLength,
                  const void* pData) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    m_vFrames.push_back({usType, usCode, usAddress, p ? TBytes(p, p + usLength) : TBytes(), 0});
    return true;
  }
  std::vector<SSentFrame> Frames() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vFrames;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vFrames.clear();
  }
  // Frames of that type and code.
  int Count(int iType, int iCode) {
    int n = 0;
    for (auto& f : Frames()) n += f.iType == iType && f.iCode == iCode;
    return n;
  }

 private:
  std::mutex m_mtx;
  std::vector<SSentFrame> m_vFrames;
};

// The capture device's dynamic ports: each call as a line, and the ports
// now present ("in NAME=value/normal", "out NAME=value").
class CRecordingPorts : public wsensor::IWSDevicePorts {
 public:
  void SetInputPort(const std::wstring& wsName, int iValue, int iNormal) override {
    Note("in " + Narrow(wsName), std::to_string(iValue) + "/" + std::to_string(iNormal));
  }
  void SetOutputPort(const std::wstring& wsName, int iValue) override {
    Note("out " + Narrow(wsName), std::to_string(iValue));
  }
  void RemoveInputPort(const std::wstring& wsName) override { Drop("in " + Narrow(wsName)); }
  void RemoveOutputPort(const std::wstring& wsName) override { Drop("out " + Narrow(wsName)); }
  // Every call so far.
  int Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iCalls;
  }
  std::map<std::string, std::string> Present() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_mPresent;
  }
  std::string PresentText() {
    std::string s;
    for (auto& kv : Present()) s += (s.empty() ? "" : " ") + kv.first + "=" + kv.second;
    return s;
  }

 private:
  static std::string Narrow(const std::wstring& ws) {
    std::string s;
    mu::ConvertString(ws.c_str(), static_cast<int>(ws.size()), s);
    return s;
  }
  void Note(const std::string& sKey, const std::string& sValue) {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iCalls;
    m_mPresent[sKey] = sValue;
  }
  void Drop(const std::string& sKey) {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iCalls;
    m_mPresent.erase(sKey);
  }
  std::mutex m_mtx;
  std::map<std::string, std::string> m_mPresent;
  int m_iCalls = 0;
};

}  // namespace wstest

// A board for the modem managers' GPS and temperature tests: the behaviour
// with its modem status texts kept, itself as the GPS observer (the
// positions its NMEA parser gave, on whatever thread parsed) and its
// thermometers' readings and limits read back. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device/behaviour/SensorInterfaces.h"
#include "support/device/test_board.h"

namespace vrxtest {

class CGPSBoard : public vrxtest::CTestBoard, public IGPSObserver {
 public:
  CGPSBoard() { SetGPSObserver(this); }
  ~CGPSBoard() override { SetGPSObserver(nullptr); }
  void DisplayModemStatus(const char* szText) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vShown.emplace_back(szText);
  }
  void HandleGPSStatusChange(const char*) override {}
  void HandleGPSLocation(double dLatitude, double dLongitude, double, double) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vPositions.emplace_back(dLatitude, dLongitude);
  }
  void HandleSatellitesCount(int) override {}
  void HandleEmptyReads(int) override {}
  void HandleMissingGPSInformation() override {}
  std::vector<std::string> Shown() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vShown;
  }
  std::vector<std::pair<double, double>> Positions() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vPositions;
  }
  // The device's reading and limits of a thermometer (-1000: none).
  struct SThermometer {
    int iReading = -1000, iMin = -1000, iMax = -1000;
  };
  SThermometer Thermometer(const std::wstring& wsName) {
    SThermometer t;
    ReadRecords([&](const SBehaviourRecords& r) {
      std::wstring ws;
      int iValue = 0;
      for (int i = 0; r.m_Extension.GetTemperatureReading(i, ws, iValue); ++i)
        if (ws == wsName) t.iReading = iValue;
      (void)r.m_Rules.GetMinTemperature(wsName, t.iMin);
      (void)r.m_Rules.GetMaxTemperature(wsName, t.iMax);
    });
    return t;
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vShown;
  std::vector<std::pair<double, double>> m_vPositions;
};

}  // namespace vrxtest

// A local capture device for the hubs of the fuzz targets and benchmarks:
// records the caller fills in (also usable where only the records are
// asked for, as a guest's), and nothing done with what the hub hands it.
#pragma once

#include <functional>
#include <mutex>

#include "messaging/hub/CaptureDeviceHandlers.h"

class CStubCaptureDevice : public ICaptureDeviceHandler {
 public:
  explicit CStubCaptureDevice(int iDeviceID) {
    m_records.m_Config.m_iDeviceID = iDeviceID;
    m_records.m_Status.m_iDeviceID = iDeviceID;
  }
  // Not counted: the owner keeps it past the hub (a counted one is
  // AutoDeleteThreadObjectImpl<CStubCaptureDevice>).
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  int GetDeviceID() const override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_records.m_Config.m_iDeviceID;
  }
  void ReadRecords(const std::function<void(const SCaptureDeviceRecords&)>& fnRead) const override {
    std::lock_guard<std::mutex> lock(m_mtx);
    fnRead(m_records);
  }
  void ChangeRecords(const std::function<void(SCaptureDeviceRecords&)>& fnChange) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    fnChange(m_records);
  }
  int HandleCommand(INetworkCommandContext*, SCaptureDeviceCommand const&) override { return 0; }
  void HandleLocalRecorderStatusChange(bool) override {}
  void HandleMediaPacket(SMediaPacket const&) override {}
  void HandleStreamDestinationModified(ESourceChannelType, int, EMediaStreamDestination, bool) override {}
  void HandlePacketSendFailure() override {}
  void HandleStorageFunctionalState(EStorageFunctionalState) override {}
  void HandleBinaryPacket(SBinaryPacketFields&) override {}

 protected:
  // Set up directly only before the hub is given the device; afterwards
  // through ChangeRecords (the hub's threads may read them meanwhile).
  mutable std::mutex m_mtx;
  SCaptureDeviceRecords m_records;
};

// A local capture device for the fuzz targets' hubs: records the target
// fills in, and nothing done with what the hub hands it.
#pragma once

#include <functional>

#include "messaging/hub/CaptureDeviceHandlers.h"

class CFuzzCaptureDevice : public ICaptureDeviceHandler {
 public:
  explicit CFuzzCaptureDevice(int iDeviceID) {
    m_records.m_Config.m_iDeviceID = iDeviceID;
    m_records.m_Status.m_iDeviceID = iDeviceID;
  }
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  int GetDeviceID() const override { return m_records.m_Config.m_iDeviceID; }
  void ReadRecords(const std::function<void(const SCaptureDeviceRecords&)>& fnRead) const override {
    fnRead(m_records);
  }
  void ChangeRecords(const std::function<void(SCaptureDeviceRecords&)>& fnChange) override { fnChange(m_records); }
  int HandleCommand(INetworkCommandContext*, SCaptureDeviceCommand const&) override { return 0; }
  void HandleLocalRecorderStatusChange(bool) override {}
  void HandleMediaPacket(SMediaPacket const&) override {}
  void HandleStreamDestinationModified(ESourceChannelType, int, EMediaStreamDestination, bool) override {}
  void HandlePacketSendFailure() override {}
  void HandleStorageFunctionalState(EStorageFunctionalState) override {}
  void HandleBinaryPacket(SBinaryPacketFields&) override {}

  // Set up before the hub is given the device; not locked.
  SCaptureDeviceRecords m_records;
};

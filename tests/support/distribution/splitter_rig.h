// A hub whose only receivers of this unit's media are guest monitors that
// record every fragment handed to them (with a hook a test may use to act
// in the middle of a distribution), and a transport handler that records
// the media packets the splitter finishes: the splitter and the streams
// then run on the test's thread alone, every transport completing at once.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "distribution/DistributionServices.h"
#include "distribution/MediaPacketsSplitter.h"
#include "distribution/StreamingMap.h"
#include "support/distribution/distribution_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace vrxtest {

// A fragment as a guest monitor got it.
struct SFragment {
  int iChannelType = 0;
  int iChannel = 0;
  int iSerial = 0;
  uint32_t dwFlags = 0;
  std::string sPayload;
};

class CFragmentGuests : public IGuestMonitorChannels {
 public:
  bool FlushSendingBuffer(uint32_t) override { return false; }
  void ReleaseAllChannels() override {}
  int ReportState(char*, int) override { return 0; }
  void RemoveChannel(uint32_t) override {}
  bool ReleaseConnectionContext(uint32_t, CMessagingConnnectionContext*, bool, int&, int&) override {
    return false;
  }
  void DistributeMedia(const SMediaPacket& media, IMediaStream*, const CStreamTargetsVector&) override {
    SFragment fragment;
    fragment.iChannelType = static_cast<int>(media.eChannelType);
    fragment.iChannel = media.iChannel;
    fragment.iSerial = media.iPacketNumber;
    fragment.dwFlags = media.dwFlags;
    fragment.sPayload.assign(reinterpret_cast<const char*>(media.pData), static_cast<size_t>(media.iDataLength));
    std::function<void()> fnHook;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vFragments.push_back(fragment);
      fnHook = std::move(m_fnOnce);
      m_fnOnce = nullptr;
    }
    if (fnHook) fnHook();
  }
  std::vector<SFragment> Fragments() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vFragments;
  }
  // Run once, inside the next fragment's distribution.
  void OnNextFragment(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_fnOnce = std::move(fn);
  }

 private:
  std::mutex m_mtx;
  std::vector<SFragment> m_vFragments;
  std::function<void()> m_fnOnce;
};

class CGuestServices : public IHubServicesFactory {
 public:
  CGuestServices() : m_pGuests(new AutoDeleteThreadObjectImpl<CFragmentGuests>()) {}
  IGuestMonitorChannels* CreateGuestMonitorChannels(IHubWebAndChannels*) override {
    m_pGuests->AddRef();
    return m_pGuests.Get();
  }
  CFragmentGuests& Guests() { return *m_pGuests.Get(); }

 private:
  CStickyPtr<CFragmentGuests> m_pGuests;
};

// The media packets finished, with their results, and the fragment reports.
class CDoneRecorder : public IMediaPacketTransportHandler {
 public:
  void HandlePacketTransportDone(SMediaPacket* pPacket, int iStatus) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vDone.push_back({pPacket, iStatus});
  }
  void HandlePacketFragmentTransportDone() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iFragmentReports;
  }
  std::vector<std::pair<SMediaPacket*, int>> Done() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vDone;
  }
  size_t DoneCount() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vDone.size();
  }
  int FragmentReports() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iFragmentReports;
  }

 private:
  std::mutex m_mtx;
  std::vector<std::pair<SMediaPacket*, int>> m_vDone;
  int m_iFragmentReports = 0;
};

// The unit's device (7) on a hub with the guest recorder; a guest target
// on each stream a test asks for, and a splitter bound to the hub.
struct SSplitterRig {
  SSplitterRig() : services(&below), hub(nullptr, &services) {
    pDevice.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(kUnitDevice, L"Unit"));
    CCaptureDeviceStatus& status = pDevice->m_Status;
    status.m_vVideoChannels.resize(2);
    for (auto& channel : status.m_vVideoChannels) {
      channel.m_eCodec = MEDIA_CODEC_H264;
      channel.m_aEncoderParams[MSD_BROADCAST].m_iFrameRate = 25;
      channel.m_aEncoderParams[MSD_BROADCAST].m_iBitrate = 2000000;
    }
    status.m_vAudioChannels.resize(1);
    status.m_vAudioChannels[0].m_eCodec = MEDIA_CODEC_AAC;
    status.m_vAudioChannels[0].m_iSampleRate = 48000;
    hub->RegisterCaptureDeviceHandler(pDevice.Get());
    pSplitter = new AutoDeleteThreadObjectImpl<CMediaPacketsSplitter>();
    pSplitter->AddRef();
    pSplitter->Initialize(1000, false, false, hub.Get());
    pSplitter->SetNumberOfVideoChannels(2);
    pSplitter->SetNumberOfAudioChannels(1);
    pSplitter->SetTransportHandler(&done);
  }
  ~SSplitterRig() {
    pSplitter->SetTransportHandler(nullptr);
    pSplitter->Initialize(1000, false, false, nullptr);
    pSplitter->Release();
    hub->UnregisterCaptureDevices();
  }
  CStreamingMap* Map() { return static_cast<CStreamingMap*>(hub->GetStreamingMap().Get()); }
  // A guest viewer of the source.
  void Watch(const SStreamSource& source, uint32_t dwGuest = 900) {
    SStreamTarget target;
    target.m_eType = STT_GUEST_MONITOR;
    target.m_dwID = dwGuest;
    bool bNew = false, bFirst = false;
    CStickyScope scope;
    (void)Map()->Connect(source, target, bNew, bFirst, scope);
  }

  CGuestServices below;
  CDistributionServices services;
  CTestHubInstance hub;
  CStickyPtr<CTestCaptureDevice> pDevice;
  CDoneRecorder done;
  CMediaPacketsSplitter* pSplitter = nullptr;
};

// A media packet with its own payload.
struct SOwnedMedia {
  SOwnedMedia(ESourceChannelType eType, int iLength, uint32_t dwFlags = SMediaPacket::MPF_FIRST_FRAGMENT |
                                                                        SMediaPacket::MPF_LAST_FRAGMENT,
              int iNumber = 1, int iChannel = 0) {
    sPayload.resize(static_cast<size_t>(iLength));
    for (size_t i = 0; i < sPayload.size(); ++i) sPayload[i] = static_cast<char>((i * 7 + static_cast<size_t>(iNumber) * 29) & 0xFF);
    packet.iDeviceID = kUnitDevice;
    packet.eChannelType = eType;
    packet.iChannel = iChannel;
    packet.iPacketNumber = iNumber;
    packet.dwFlags = dwFlags;
    packet.ullTimestamp = 1000000ull * static_cast<unsigned>(iNumber + 1);
    packet.pData = reinterpret_cast<const unsigned char*>(sPayload.data());
    packet.iDataLength = iLength;
  }
  SOwnedMedia(const SOwnedMedia&) = delete;
  SOwnedMedia& operator=(const SOwnedMedia&) = delete;
  std::string sPayload;
  SMediaPacket packet;
};

}  // namespace vrxtest

// Feeds a live stream what peers decide: relayed media packets with any
// serials and timestamps (sequencing, gaps, skipping, restarts) and with
// payload bytes of their own (parameter sets, ADTS headers, fragments of
// frames), missing-packets reports read from their wire bytes and answered
// from the resend store, and the hub taking kept packets back.
//
// Input: records of 7 bytes: an operation byte, a 32-bit value and a
// 16-bit value (little-endian). Operation % 4: 0 and 1 a relayed packet
// (serial = the value, timestamp moved on by the 16-bit value in ms, bit 2
// of the operation: a whole unit, else a last fragment; bit 3: without a
// connection; bit 4: not the last fragment (so with bit 2 a first, without
// it a middle one); bit 6: the audio stream rather than the video one, bit
// 7: the packet's payload is the next 16-bit-value bytes of the input and
// the timestamp moves on by 1 ms); 2 a missing-packets report (the first
// missing serial, the count) as a type-41 packet's bytes, read back and
// answered; 3 another user of the pool taking one packet and holding it to
// the end of the input (a pool run dry takes kept packets back from the
// stream). Every packet also goes to the stream's recording headers and
// its stitcher, whose frame in progress is read at the NAL header byte.
//
// After each input the stream's jobs run, the streams are dropped, and the
// pool must be whole again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "distribution/DistributionServices.h"
#include "distribution/StreamingMap.h"
#include "fuzz/capture_device_stub.h"
#include "fuzz/refused_actions.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/hub/CaptureDeviceHandlers.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

constexpr int kDevice = 7;

// This unit's device: one H.264 video channel at 10 frames (a store of 32)
// and one AAC audio channel.
class CDevice : public CStubCaptureDevice {
 public:
  CDevice() : CStubCaptureDevice(kDevice) {
    m_records.m_Status.m_vVideoChannels.resize(1);
    m_records.m_Status.m_vVideoChannels[0].m_eCodec = MEDIA_CODEC_H264;
    m_records.m_Status.m_vVideoChannels[0].m_aEncoderParams[MSD_BROADCAST].m_iFrameRate = 10;
    m_records.m_Status.m_vAudioChannels.resize(1);
    m_records.m_Status.m_vAudioChannels[0].m_eCodec = MEDIA_CODEC_AAC;
    m_records.m_Status.m_vAudioChannels[0].m_iSampleRate = 48000;
  }
};

// A clock the target moves, so that the stream's requests come due.
class CClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow; }
  void WaitForEvent(CWinEvent& evWait, long long llMicroseconds) override {
    if (llMicroseconds != 0) (void)evWait.Wait(0);
  }
  long long m_llNow = 1000000;
};

struct SRig {
  SRig() : services(nullptr) {
    mu::SetSystemActions(&actions);
    pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    pHub->AddRef();  // kept for the process
    pHub->SetSchedulerClock(&clock);
    pHub->SetServicesFactory(&services);
    pHub->InitializeResources();
    pHub->SetBinaryPacketsPoolSize(64);
    pHub->RegisterCaptureDeviceHandler(&device);
    pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    pContext->AddRef();
    pContext->SetTransportProtocol(TLP_TCP);
    pContext->SetAcceptsDeviceMedia(true);
  }
  CRefusedActions actions;
  CClock clock;
  CDistributionServices services;
  CDevice device;
  CMessagingProtocolManagement* pHub = nullptr;
  CMessagingConnnectionContext* pContext = nullptr;
};

SRig& Rig() {
  static SRig* s_pRig = new SRig();
  return *s_pRig;
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The stream's headers, as the recorders and joining peers copy them: a
// size given is the size copied.
void CheckHeaders(CMediaStream* pStream) {
  for (EMediaStreamDestination eDestination : {MSD_BROADCAST, MSD_RECORDING}) {
    CMemBlockPtr block;
    const int iSize = pStream->GetMP4StreamHeader(eDestination, block);
    if (iSize < 0 || (iSize > 0 && block.m_uiLength != static_cast<unsigned int>(iSize))) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > 16384) return 0;
  SRig& rig = Rig();
  CMessagingProtocolManagement& hub = *rig.pHub;
  CStreamingMap* pMap = static_cast<CStreamingMap*>(hub.GetStreamingMap().Get());
  if (!pMap) abort();
  SStreamTarget local;
  local.m_eType = STT_UNDEFINED;
  local.m_dwID = 1;
  CMediaStream* apStreams[2] = {nullptr, nullptr};
  CStickyScope aScopes[2];
  const ESourceChannelType aeTypes[2] = {SCT_VIDEO, SCT_AUDIO};
  for (int k = 0; k < 2; ++k) {
    SStreamSource source;
    source.m_iDeviceID = kDevice;
    source.m_eChannelType = aeTypes[k];
    bool bNew = false, bFirst = false;
    apStreams[k] = pMap->Connect(source, local, bNew, bFirst, nullptr, 3000000, aScopes[k]);
    if (!apStreams[k]) abort();
  }

  uint64_t ullTime = 5000000;
  std::vector<SBinaryPacketFields*> vHeld;
  const std::string sPayload(64, 'x');
  size_t i = 0;
  while (i + 7 <= uSize) {
    const uint8_t byOp = pData[i];
    const uint32_t dwValue = Le32(pData + i + 1);
    const uint32_t wValue = static_cast<uint32_t>(pData[i + 5]) | (static_cast<uint32_t>(pData[i + 6]) << 8);
    i += 7;
    switch (byOp % 4) {
      case 0:
      case 1: {
        std::string sOwn;
        if (byOp & 0x80) {
          const size_t uTaken = std::min(static_cast<size_t>(wValue), uSize - i);
          sOwn.assign(reinterpret_cast<const char*>(pData + i), uTaken);
          i += uTaken;
          ullTime += 1000;
        } else {
          ullTime += static_cast<uint64_t>(wValue) * 1000;
        }
        const std::string& sData = sOwn.empty() ? sPayload : sOwn;
        const int iStream = (byOp & 0x40) ? 1 : 0;
        CMediaStream* pStream = apStreams[iStream];
        SMediaPacket media;
        media.iDeviceID = kDevice;
        media.eChannelType = aeTypes[iStream];
        media.iPacketNumber = static_cast<int32_t>(dwValue);
        media.dwFlags = ((byOp & 4) ? 3u : 2u) & ((byOp & 0x10) ? ~2u : ~0u);
        media.ullTimestamp = ullTime;
        media.pData = reinterpret_cast<const unsigned char*>(sData.data());
        media.iDataLength = static_cast<int>(sData.size());
        pStream->UpdateLocal(media);
        CMemBlockPtr frame;
        if (pStream->StitchMediaPacket(media, frame) && frame.m_uiLength == 0) abort();
        uint8_t byNal = 0;
        (void)pStream->GetByteFromCompletePacketOffset(4, byNal);
        SBinaryPacketFields* pPacket = hub.AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_MEDIA_PIECE);
        if (!pPacket) break;
        if (!pPacket->AllocateMediaPacket(media)) {
          hub.ReturnPacket(pPacket);
          break;
        }
        pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_RESERVED);
        if (!pStream->Update(media, pPacket, (byOp & 8) ? nullptr : rig.pContext)) hub.ReturnPacket(pPacket);
        CheckHeaders(pStream);
        break;
      }
      case 2: {
        uint8_t abyReport[19] = {'V', 'R', 'X', 41, 2, kDevice, 0, 0, 0, 0, SCT_VIDEO};
        for (int k = 0; k < 4; ++k) abyReport[11 + k] = static_cast<uint8_t>(dwValue >> (8 * k));
        for (int k = 0; k < 4; ++k) abyReport[15 + k] = static_cast<uint8_t>((k < 2 ? wValue : 0) >> (8 * k));
        abyReport[9] = byOp >> 4;  // channel index: reports for other channels find no stream
        SBinaryPacketFields packet;
        SMissingPacketsReport report;
        if (packet.ReadItemsFromPacket(abyReport, sizeof(abyReport)) != SBinaryPacketFields::BPR_OK ||
            !packet.GetMissingPacketsReport(report))
          break;
        hub.ResendMissingStreamPackets(rig.pContext, report);
        break;
      }
      default:
        if (SBinaryPacketFields* pHeld = hub.AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_MEDIA_PIECE))
          vHeld.push_back(pHeld);
        break;
    }
  }
  for (SBinaryPacketFields* pHeld : vHeld) hub.ReturnPacket(pHeld);
  rig.clock.m_llNow += 10000000;
  (void)hub.GetScheduler()->Poll();
  for (CStickyScope& scope : aScopes) scope.Assign(nullptr);
  pMap->DisconnectEverything();
  if (hub.GetBinaryPacketsUsedPoolSize() != 0) abort();
  return 0;
}

// Guest media distribution (see GuestMediaDistribution.h).
#include "web/streaming/GuestMediaDistribution.h"

#include <cstring>
#include <vector>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "distribution/MediaStream.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubWebAndChannels.h"
#include "web/streaming/GuestFraming.h"
#include "web/streaming/GuestMonitorChannelsMap.h"

namespace {

// Routes one media packet to the guest channels among its stream's targets and cuts it into RTP
// for the RTSP ones. DistributeGuestDeviceMedia settles on a whole frame, leaves FLV channels to
// m_Flv, and for an RTSP channel builds the session description if it is still due, checks the
// start conditions and calls SendToChannel. SendToChannel chooses the carrier and passes
// ForEachRTPPacket a callback that writes to the send ring or to the track's sender. What lasts
// between packets, such as sequence numbers and the start flag, is kept in the
// CGuestMonitorChannel.
bool IsVideoPacket(ESourceChannelType eType) { return eType == SCT_VIDEO || eType == SCT_PLAYBACK_VIDEO; }
bool IsAudioPacket(ESourceChannelType eType) { return eType == SCT_AUDIO || eType == SCT_PLAYBACK_AUDIO; }

}  // namespace

int CGuestMediaDistribution::ForEachRTPPacket(CGuestMonitorChannel* pChannel, ESourceChannelType eType,
                                              const uint8_t* pFrame, int iLength, uint64_t ullTimestamp,
                                              uint32_t dwSSRC,
                                              int iMaxPayload,
                                              const std::function<void(const uint8_t*, int)>& fnPacket) {
  using namespace streaming;
  int iCount = 0;
  // One buffer serves all packets of the call, so fnPacket must use or copy the bytes before it
  // returns. The 4 is the longest prefix, the AU header; over UDP the buffer is 12 + 4 + 1400 =
  // 1416 bytes.
  std::vector<uint8_t> vPacket(static_cast<size_t>(kRTPHeaderSize + 4 + iMaxPayload));
  const int iRate = pChannel->GetRTPFrequency(eType);
  // All NAL units of a video frame share this one time. A media time of 2,000,000 microseconds
  // gives 180000 on the 90000 Hz video clock.
  const uint32_t dwTime = RTPTimestamp(ullTimestamp, iRate);
  if (IsAudioPacket(eType)) {
    uint32_t dwFrameTime = dwTime;
    (void)ForEachADTSFrame(pFrame, iLength, [&](const uint8_t* pAAC, int iAAC) {
      // The AU header's size field has 13 bits, so 0x1FFF (8191) is the longest frame it can
      // state. The 4 AU header bytes count against iMaxPayload, which leaves 1396 bytes over UDP.
      // The check comes before TakeSequenceNumber, so a skipped frame uses up no number.
      if (iAAC > iMaxPayload - 4 || iAAC > 0x1FFF) return;  // no AAC frame is that long
      uint8_t abyAU[4];
      WriteAUHeader(abyAU, iAAC);
      // The marker is set on each audio packet because each one carries a complete AAC frame.
      const int iRTP = BuildRTPPacket(vPacket.data(), true, kAudioPayloadType, pChannel->TakeSequenceNumber(eType),
                                      dwFrameTime, dwSSRC, abyAU, 4, pAAC, iAAC);
      fnPacket(vPacket.data(), iRTP);
      ++iCount;
      // The audio RTP clock is the sample rate, so time counts in samples: frames starting at
      // 96000 get 96000, 97024, 98048. The unsigned sum wraps at 2^32, as RTP time does.
      dwFrameTime += 1024;
    });
    return iCount;
  }
  if (!IsVideoPacket(eType)) return 0;
  // The units are gathered first because the marker depends on knowing which one is last. The
  // pointers lead into pFrame; nothing is copied.
  std::vector<std::pair<const uint8_t*, int>> vUnits;
  ForEachAnnexBUnit(pFrame, iLength, [&](const uint8_t* pNAL, int iNAL) { vUnits.emplace_back(pNAL, iNAL); });
  for (size_t u = 0; u < vUnits.size(); ++u) {
    // The marker ends a picture: SEI and parameter sets come ahead of the
    // slices of the same time, in packets of their own.
    const int iType = vUnits[u].second > 0 ? (vUnits[u].first[0] & 0x1F) : 0;
    // Types 1 to 5 are slices. With units of types 7, 8 and 5 the marker falls in the last one; a
    // buffer that ends in a parameter set or SEI gets no marker at all.
    const bool bLastUnit = u + 1 == vUnits.size() && iType >= 1 && iType <= 5;
    (void)ForEachH264Packet(vUnits[u].first, vUnits[u].second, iMaxPayload,
                            [&](const uint8_t* pPrefix, int iPrefix, const uint8_t* pPayload, int iPayload,
                                bool bLast) {
                              // Both conditions are needed: a last slice cut into three FU-A units
                              // carries the marker on the third only. Each fragment takes its own
                              // sequence number, not each NAL unit.
                              const int iRTP = BuildRTPPacket(vPacket.data(), bLast && bLastUnit,
                                                              kVideoPayloadType, pChannel->TakeSequenceNumber(eType),
                                                              dwTime, dwSSRC, pPrefix, iPrefix, pPayload, iPayload);
                              fnPacket(vPacket.data(), iRTP);
                              ++iCount;
                              return true;
                            });
  }
  return iCount;
}

int CGuestMediaDistribution::RequestMP4StreamHeader(const SStreamSource& source, CMemBlockPtr& block,
                                                    bool& bAvailable) {
  IHubWebAndChannels* pHub = m_pMap->GetHub();
  CStickyPtr<IStreamingMap> pStreams = pHub ? pHub->GetStreamingMap() : CStickyPtr<IStreamingMap>();
  // Without a hub or a streaming map the size is 0, which counts as a missing header.
  const int iSize = pStreams ? pStreams->GetMP4StreamHeader(source, MSD_BROADCAST, block) : 0;
  const bool bFound = iSize > 0;
  // Only a change is logged. A description that cannot be built is tried again with later packets,
  // and logging each try would flood the log.
  if (bFound != bAvailable) {
    bAvailable = bFound;
    CXMLLogMessage::SendIfWanted(pHub ? pHub->GetLogger().Get() : nullptr, IBaseLogger::Warning,
                                 bFound ? L"Found missing requested MP4 stream header"
                                        : L"Missing requested MP4 stream header",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"Device", source.m_iDeviceID);
                                   message.AddParameter(L"Channel-Type", static_cast<int>(source.m_eChannelType));
                                   message.AddParameter(L"Channel-Index", source.m_iChannelIndex);
                                   message.AddParameter(L"Stream-Dest", static_cast<int>(MSD_BROADCAST));
                                 });
  }
  return iSize;
}

// Collects the text in sText and hands it over only at the end, so sSDP is untouched on failure
// and the caller can simply try again with the next packet.
bool CGuestMediaDistribution::BuildSessionDescription(CGuestMonitorChannel* pChannel, std::string& sSDP) {
  using namespace streaming;
  IHubWebAndChannels* pHub = m_pMap->GetHub();
  CCaptureDeviceStatus status;
  const int iDeviceID = pChannel->GetDeviceID();
  if (!pHub || !pHub->GetDeviceStatus(iDeviceID, status)) return false;
  SSDPSession session;
  std::string sRemote;
  pChannel->GetSessionAddresses(session.m_sLocalAddress, sRemote, session.m_sControlURL);
  session.m_iSessionID = pChannel->GetChannelID();
  session.m_iVersion = IHubBase::GetVRXVersionNumber();
  std::string sText;
  if (!AppendSDPSession(session, sText)) return false;
  const int iAudio = pChannel->GetAudioChannel();
  if (iAudio >= 0) {
    SStreamSource source{iDeviceID, SCT_AUDIO, iAudio};
    CMemBlockPtr block;
    // The channel keeps the last seen state between tries; this copy goes through
    // RequestMP4StreamHeader by reference and is stored back.
    bool bAvailable = pChannel->IsHeaderAvailable(SCT_AUDIO);
    const int iSize = RequestMP4StreamHeader(source, block, bAvailable);
    // Stored ahead of the size check below, so that a missing header is remembered even when the
    // method returns false.
    pChannel->SetHeaderAvailable(SCT_AUDIO, bAvailable);
    SSDPAudio audio;
    audio.m_iPort = pChannel->GetTargetPort(SCT_AUDIO);
    audio.m_sAddress = sRemote;
    audio.m_iBitrate = status.GetAudioBitrate(iAudio);
    // The same rate that ForEachRTPPacket uses for the audio timestamps; the two must agree for
    // the viewer to time the sound.
    audio.m_iSampleRate = pChannel->GetAudioRTPFrequency();
    audio.m_iChannels = status.GetNumberOfAudioSubChannels(iAudio);
    // One missing header fails the whole description. The channel keeps the first description it
    // is given, so one without this track could not be completed later.
    if (iSize <= 0 || !AppendSDPAudio(audio, block.m_pData, iSize, sText)) return false;
  }
  const int iVideo = pChannel->GetVideoChannel();
  if (iVideo >= 0) {
    SStreamSource source{iDeviceID, SCT_VIDEO, iVideo};
    CMemBlockPtr block;
    bool bAvailable = pChannel->IsHeaderAvailable(SCT_VIDEO);
    const int iSize = RequestMP4StreamHeader(source, block, bAvailable);
    pChannel->SetHeaderAvailable(SCT_VIDEO, bAvailable);
    SSDPVideo video;
    video.m_iPort = pChannel->GetTargetPort(SCT_VIDEO);
    video.m_sAddress = sRemote;
    video.m_iBitrate = status.GetVideoBitrate(iVideo, MSD_BROADCAST);
    video.m_iFrameRate = status.GetVideoRequestedFrameRate(iVideo, MSD_BROADCAST);
    // When the device status has no usable rate, the rate set on the channel stands in.
    if (video.m_iFrameRate <= 0) video.m_iFrameRate = pChannel->GetVideoFrameRate();
    (void)status.GetVideoImageSize(iVideo, MSD_BROADCAST, video.m_iWidth, video.m_iHeight);
    if (iSize <= 0 || !AppendSDPVideo(video, block.m_pData, iSize, sText)) return false;
  }
  sSDP = sText;
  return true;
}

void CGuestMediaDistribution::DistributeGuestDeviceMedia(const SMediaPacket& media, IMediaStream* pStream,
                                                         const CStreamTargetsVector& vTargets) {
  FUNC_STATE_ENTRY("MPM::DGDM2");
  if (!IsVideoPacket(media.eChannelType) && !IsAudioPacket(media.eChannelType)) return;
  if (!media.pData || media.iDataLength <= 0) return;
  auto* pMediaStream = dynamic_cast<CMediaStream*>(pStream);
  // Both flags together mean that this packet is the whole frame; anything else has to go through
  // the stream's stitching.
  const bool bWhole = (media.dwFlags & SMediaPacket::MPF_FIRST_FRAGMENT) &&
                      (media.dwFlags & SMediaPacket::MPF_LAST_FRAGMENT);
  // Declared outside the branches because pFrame may point into it until the target loop is done.
  CMemBlockPtr stitched;
  const uint8_t* pFrame = nullptr;
  int iFrame = 0;
  if (bWhole) {
    pFrame = media.pData;
    iFrame = media.iDataLength;
  } else if (pMediaStream && pMediaStream->StitchMediaPacket(media, stitched)) {
    pFrame = stitched.m_pData;
    iFrame = static_cast<int>(stitched.m_uiLength);
  }
  // Looks at the packet's own flags and length, not at the stitched frame, so it can hold while
  // pFrame is still null.
  const bool bParameterSets = IsVideoPacket(media.eChannelType) && (media.dwFlags & SMediaPacket::MPF_PARAMETER_SETS) &&
                              media.iDataLength > 4;
  if (bParameterSets && pMediaStream) pMediaStream->SetGuestReady();
  for (const SStreamTarget& target : vTargets) {
    if (target.m_eType != STT_GUEST_MONITOR) continue;
    // FindChannel receives this scope, which ends with the iteration; pChannel must not be kept
    // beyond it.
    CStickyScope scope;
    CGuestMonitorChannel* pChannel = m_pMap->FindChannel(static_cast<int>(target.m_dwID), scope);
    if (pChannel && CFlvGuestDistribution::IsFlvChannel(pChannel)) {
      m_Flv.DistributeToChannel(pChannel, media, pFrame, iFrame, bParameterSets, pMediaStream);
      continue;
    }
    if (!pChannel || pChannel->GetStreamFormat() != CGuestMonitorChannel::MSF_RTSP) continue;
    // Read once, so both state checks below judge the same value even if the session moves on
    // meanwhile.
    const CGuestMonitorChannel::EState eState = pChannel->GetState();
    if (eState == CGuestMonitorChannel::GMCS_NEW) continue;
    // Comes before the playing check because a viewer needs the description before it can set up
    // tracks and play. A failed build is repeated with the next packet.
    if (!pChannel->IsSessionDescriptionReady()) {
      std::string sSDP;
      if (BuildSessionDescription(pChannel, sSDP)) pChannel->SetSessionDescription(sSDP);
    }
    if (eState != CGuestMonitorChannel::GMCS_PLAYING || !pChannel->IsTrackSetUp(media.eChannelType)) continue;
    // Parameter sets reach viewers in the SDP; they let video start.
    if (bParameterSets) {
      // Only a playing channel with its video track set up gets here, so a viewer that joins later
      // waits for the next parameter sets.
      pChannel->SetVideoMayStart(true);
      continue;
    }
    // Stands below the parameter set branch so that a fragment can still let video start when no
    // whole frame is ready.
    if (!pFrame) continue;
    if (IsVideoPacket(media.eChannelType) && !pChannel->IsVideoMayStart()) continue;
    // A player of both tracks starts them together at the key frame, not
    // with seconds of sound before the first picture.
    if (IsAudioPacket(media.eChannelType) && pChannel->IsTrackSetUp(SCT_VIDEO) && !pChannel->IsVideoMayStart())
      continue;
    SendToChannel(pChannel, media, pFrame, iFrame);
  }
  // Noted for each complete frame, whether or not a target took it.
  if (pFrame && pMediaStream) pMediaStream->SetLastCompletePacketTimestamp(media.ullTimestamp);
}

void CGuestMediaDistribution::SendToChannel(CGuestMonitorChannel* pChannel, const SMediaPacket& media,
                                            const uint8_t* pFrame, int iLength) {
  using namespace streaming;
  uint64_t ullReference = 0;
  pChannel->GetOrSetReferenceTimestamp(media.ullTimestamp, ullReference);
  const uint32_t dwSSRC = static_cast<uint32_t>(media.iDeviceID);
  const ESourceChannelType eType = media.eChannelType;
  // The payload bound over TCP is 65535 - 12 - 4 = 65519, so the largest payload with a 4-byte
  // prefix and the RTP header still fits the 16-bit length field.
  if (pChannel->GetTransportLayerProtocol() == TLP_TCP) {
    const int iInterleave = pChannel->GetInterleaveIndex(eType);
    bool bWritten = false;
    (void)ForEachRTPPacket(pChannel, eType, pFrame, iLength, media.ullTimestamp, dwSSRC,
                           kMaxInterleavedRTPSize - kRTPHeaderSize - 4, [&](const uint8_t* pRTP, int iRTP) {
                             // Header and packet go into one block, so no other data can come
                             // between the length and the bytes it describes.
                             const bool bBlock = pChannel->WriteSendBlock(kInterleavedHeaderSize + iRTP, [&](uint8_t* p) {
                               WriteInterleavedHeader(p, iInterleave, iRTP);
                               memcpy(p + kInterleavedHeaderSize, pRTP, static_cast<size_t>(iRTP));
                             });
                             // A failed write loses this packet only. Its sequence number is
                             // already taken, so the viewer sees a gap, and the rest of the frame
                             // is still tried.
                             if (!bBlock) {
                               CXMLLogMessage::SendIfWanted(
                                   pChannel->GetLogger().Get(), IBaseLogger::Warning, L"Cannot write RTP TCP block",
                                   [&](CXMLLogMessage& message) {
                                     message.AddParameter(L"Channel Type", static_cast<int>(eType));
                                     message.AddParameter(L"Output", L"Sending Buffer");
                                     message.AddParameter(
                                         L"Available write size",
                                         pChannel->GetSendRing()->GetLargestAvailableBlockSizeToWrite());
                                     message.AddParameter(L"Packet size", iRTP);
                                   });
                             }
                             bWritten = bBlock || bWritten;
                             // A large frame drains as it is written.
                             (void)pChannel->FlushSendingBuffer();
                           });
    // Counts the frame's own bytes without RTP or interleaving, once one packet of it has reached
    // the ring.
    if (bWritten) pChannel->SetLastMediaDataLength(iLength);
    return;
  }
  CStickyScope scope;
  IPacketsSender* pSender = pChannel->GetPacketsSenderForChannel(eType, scope);
  // Returning before any packet is built leaves the track's sequence numbers unchanged.
  if (!pSender) {
    CXMLLogMessage::SendIfWanted(pChannel->GetLogger().Get(), IBaseLogger::Warning,
                                 L"Missing guest monitor packets sender", [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"Monitor ID", pChannel->GetChannelID());
                                 });
    return;
  }
  (void)ForEachRTPPacket(pChannel, eType, pFrame, iLength, media.ullTimestamp, dwSSRC, kMaxUDPPayload,
                         [&](const uint8_t* pRTP, int iRTP) { (void)pSender->Send(pRTP, iRTP, nullptr, nullptr); });
  pChannel->SetLastMediaDataLength(iLength);
}

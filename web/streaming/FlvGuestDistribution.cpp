// The FLV family of the guest media distribution (see FlvGuestDistribution.h).
#include "web/streaming/FlvGuestDistribution.h"

#include <cstring>
#include <vector>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"
#include "distribution/MediaStream.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/HubWebAndChannels.h"
#include "web/streaming/FlvRtmpFraming.h"
#include "web/streaming/GuestFraming.h"
#include "web/streaming/GuestMediaDistribution.h"
#include "web/streaming/GuestMonitorChannelsMap.h"
#include "web/streaming/RTMPMetaData.h"

namespace {

// The metadata of both tracks with their parameter sets passes 1000 bytes.
constexpr int kFlvMetaDataBuffer = 4096;
// These two prefixes stand where FrameFlvBody would put a tag header. SendGuestMP4Header places
// one in front of a track's decoder setup data and counts it in the FLV data size.
constexpr uint8_t kAVCSequenceHeader[5] = {0x17, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kAACSequenceHeader[2] = {0xAF, 0x00};

// Live and playback channels are treated alike here. Past these tests the packets and header
// requests use only SCT_VIDEO and SCT_AUDIO, so later code can compare with a single value.
bool IsFlvVideo(ESourceChannelType eType) { return eType == SCT_VIDEO || eType == SCT_PLAYBACK_VIDEO; }
bool IsFlvAudio(ESourceChannelType eType) { return eType == SCT_AUDIO || eType == SCT_PLAYBACK_AUDIO; }

// The length of the start code in front of a NAL unit (3 or 4), 0 without one.
int StartCodeLength(const uint8_t* p, int iLength) {
  if (iLength >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  if (iLength >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  return 0;
}

// The body of one message of the family: for RTMP the FLV tag header and
// the payload (the chunk header is written as it goes out); for HTTP-FLV
// the whole FLV tag with its previous-tag size.
std::vector<uint8_t> FrameFlvBody(bool bRTMP, bool bVideo, bool bKey, uint32_t dwTimeMs, const uint8_t* pPayload,
                                  int iPayload) {
  using namespace streaming;
  // One buffer serves both kinds of header; iTag tells how much of it is in use. It is sized for
  // video, so the audio header must not grow longer than that.
  uint8_t abyTag[kFLVVideoTagHeaderSize];
  int iTag = 0;
  if (bVideo) {
    WriteFLVVideoTagHeader(abyTag, bKey, static_cast<uint32_t>(iPayload));
    iTag = kFLVVideoTagHeaderSize;
  } else {
    WriteFLVAudioTagHeader(abyTag);
    iTag = kFLVAudioTagHeaderSize;
  }
  const int iData = iTag + iPayload;
  std::vector<uint8_t> vOut;
  // dwTimeMs is not used on this path. The time goes into the chunk header, which depends on what
  // was sent before it, and that is known only once WritePacket runs after the packets have been
  // put in order.
  if (bRTMP) {
    vOut.reserve(static_cast<size_t>(iData));
    vOut.insert(vOut.end(), abyTag, abyTag + iTag);
    vOut.insert(vOut.end(), pPayload, pPayload + iPayload);
    return vOut;
  }
  // For 100 bytes of data the vector is kFLVTagHeaderSize + 104 bytes long: the tag header, the
  // data and the 4 closing bytes. The data itself is the small codec header followed by the
  // payload.
  vOut.resize(static_cast<size_t>(kFLVTagHeaderSize + iData + 4));
  WriteFLVTagHeader(vOut.data(), bVideo ? kFLVTypeVideo : kFLVTypeAudio, iData, dwTimeMs);
  memcpy(vOut.data() + kFLVTagHeaderSize, abyTag, static_cast<size_t>(iTag));
  memcpy(vOut.data() + kFLVTagHeaderSize + iTag, pPayload, static_cast<size_t>(iPayload));
  WriteFLVPreviousTagSize(vOut.data() + kFLVTagHeaderSize + iData, iData);
  return vOut;
}

}  // namespace

bool CFlvGuestDistribution::IsFlvChannel(CGuestMonitorChannel* pChannel) {
  const CGuestMonitorChannel::EMediaStreamFormat eFormat = pChannel->GetStreamFormat();
  return eFormat == CGuestMonitorChannel::MSF_RTMP || eFormat == CGuestMonitorChannel::MSF_HTTP_FLV;
}

bool CFlvGuestDistribution::WriteToRing(CGuestMonitorChannel* pChannel, const uint8_t* pHeader, int iHeader,
                                        const uint8_t* pBytes, int iLength) {
  // Whole messages or nothing: the ring is never emptied under a message
  // the connection may be halfway through.
  CSafeStreamBuffer* pRing = pChannel->GetSendRing();
  // Header and payload share a single block, so a message is committed as a whole even when it
  // comes in two pieces.
  const int iSize = iHeader + iLength;
  void* pBlock = pRing->AllocateBlock(iSize);
  if (!pBlock) {
    // Room comes as the connection takes what waits.
    (void)pChannel->FlushSendingBuffer();
    pBlock = pRing->AllocateBlock(iSize);
  }
  bool bWritten = false;
  if (pBlock) {
    uint8_t* p = static_cast<uint8_t*>(pBlock);
    if (iHeader > 0) memcpy(p, pHeader, static_cast<size_t>(iHeader));
    memcpy(p + iHeader, pBytes, static_cast<size_t>(iLength));
    // Nothing written to the block counts until this commit. When both allocations failed there is
    // no block, and the message is given up with false.
    bWritten = pRing->CommitWrittenBlock(pBlock, iSize);
  }
  // The ring may wrap: two moves take a whole message out.
  if (pChannel->FlushSendingBuffer()) (void)pChannel->FlushSendingBuffer();
  // True means that the message is in the ring, not that it has left for the viewer; the outcome
  // of the flushes is not passed on.
  return bWritten;
}

bool CFlvGuestDistribution::WritePacket(CGuestMonitorChannel* pChannel, const CGuestFlvState::SPendingPacket& packet,
                                        bool bRTMP) {
  using namespace streaming;
  const int iBody = static_cast<int>(packet.m_vBytes.size());
  // An HTTP-FLV packet was framed completely by FrameFlvBody, its time included, so it needs
  // nothing in front.
  if (!bRTMP) return WriteToRing(pChannel, nullptr, 0, packet.m_vBytes.data(), iBody);
  const bool bVideo = packet.m_eType == SCT_VIDEO;
  CGuestFlvState& state = pChannel->GetFlvState();
  uint8_t abyHeader[CRTMPChunkTimes::kMaxHeaderSize];
  // Headers must be written in the order in which the messages leave, because the state remembers
  // the chunk times from one to the next. This is why it happens here and not when the packet is
  // built.
  const int iHeader = state.WriteRTMPHeader(abyHeader, bVideo ? kRTMPVideoChunkStream : kRTMPAudioChunkStream,
                                            packet.m_dwTimeMs, iBody, bVideo ? kFLVTypeVideo : kFLVTypeAudio,
                                            state.GetRTMPStreamID(), bVideo && packet.m_bKey);
  if (WriteToRing(pChannel, abyHeader, iHeader, packet.m_vBytes.data(), iBody)) return true;
  // The header was produced but never went out. Forgetting the times keeps the next header from
  // building on a message that the player has not received.
  state.ForgetChunkTimes();
  return false;
}

bool CFlvGuestDistribution::SendGuestMP4Header(CGuestMonitorChannel* pChannel, ESourceChannelType eType,
                                               uint32_t dwTimeMs) {
  using namespace streaming;
  const bool bVideo = IsFlvVideo(eType);
  const int iIndex = bVideo ? pChannel->GetVideoChannel() : pChannel->GetAudioChannel();
  // A track the channel does not have is no failure: there is simply no header to send.
  if (iIndex < 0) return true;
  SStreamSource source{pChannel->GetDeviceID(), bVideo ? SCT_VIDEO : SCT_AUDIO, iIndex};
  CMemBlockPtr block;
  bool bAvailable = pChannel->IsHeaderAvailable(source.m_eChannelType);
  const int iSize = m_pHeaders->RequestMP4StreamHeader(source, block, bAvailable);
  // The flag goes into the request and comes back from it, and it is stored before the size is
  // looked at, so that the channel keeps the new state even when no header could be had.
  pChannel->SetHeaderAvailable(source.m_eChannelType, bAvailable);
  // False leaves the header unsent, and SendHeadersIfNeeded asks again at the next frame.
  if (iSize <= 0) return false;
  const uint8_t* pSequence = bVideo ? kAVCSequenceHeader : kAACSequenceHeader;
  const int iSequence = bVideo ? static_cast<int>(sizeof(kAVCSequenceHeader)) : static_cast<int>(sizeof(kAACSequenceHeader));
  // iData covers the sequence prefix and the setup data, without the RTMP chunk header or the FLV
  // tag header and its trailing 4 bytes. With 40 bytes of setup data, video gives 45 and audio 42.
  const int iData = iSize + iSequence;
  std::vector<uint8_t> vOut;
  if (pChannel->GetStreamFormat() == CGuestMonitorChannel::MSF_RTMP) {
    uint8_t abyHeader[CRTMPChunkTimes::kMaxHeaderSize];
    CGuestFlvState& state = pChannel->GetFlvState();
    const int iHeader = state.WriteRTMPHeader(abyHeader, bVideo ? kRTMPVideoChunkStream : kRTMPAudioChunkStream,
                                              dwTimeMs, iData, bVideo ? kFLVTypeVideo : kFLVTypeAudio,
                                              state.GetRTMPStreamID(), true);
    // The chunk header joins the body in one vector, so WriteToRing gets the finished message with
    // no separate header.
    vOut.insert(vOut.end(), abyHeader, abyHeader + iHeader);
    vOut.insert(vOut.end(), pSequence, pSequence + iSequence);
    vOut.insert(vOut.end(), block.m_pData, block.m_pData + iSize);
  } else {
    vOut.resize(static_cast<size_t>(kFLVTagHeaderSize + iData + 4));
    WriteFLVTagHeader(vOut.data(), bVideo ? kFLVTypeVideo : kFLVTypeAudio, iData, dwTimeMs);
    memcpy(vOut.data() + kFLVTagHeaderSize, pSequence, static_cast<size_t>(iSequence));
    memcpy(vOut.data() + kFLVTagHeaderSize + iSequence, block.m_pData, static_cast<size_t>(iSize));
    WriteFLVPreviousTagSize(vOut.data() + kFLVTagHeaderSize + iData, iData);
  }
  if (!WriteToRing(pChannel, nullptr, 0, vOut.data(), static_cast<int>(vOut.size()))) return false;
  pChannel->SetLastMediaDataLength(iData);
  return true;
}

bool CFlvGuestDistribution::SendRTMPChannelMetaData(CMessagingConnnectionContext* pContext,
                                                    CGuestMonitorChannel* pChannel, uint32_t dwStreamID) {
  FUNC_STATE_ENTRY("MPM::SRTMPCMD");
  IHubWebAndChannels* pHub = m_pMap->GetHub();
  CCaptureDeviceStatus status;
  // Without a hub or a known device there is nothing to describe. As with the other failures in
  // this method, the caller leaves the metadata unmarked and tries again with the next frame.
  if (!pHub || !pHub->GetDeviceStatus(pChannel->GetDeviceID(), status)) return false;
  streaming::SRTMPMetaDataSource source;
  const int iVideo = pChannel->GetVideoChannel();
  const int iAudio = pChannel->GetAudioChannel();
  std::wstring wsVideoName, wsAudioName;
  if (iVideo >= 0) {
    SVideoChannelAttributes video;
    if (!status.GetVideoChannelAttributes(iVideo, MSD_BROADCAST, video)) return false;
    CMemBlockPtr block;
    bool bAvailable = pChannel->IsHeaderAvailable(SCT_VIDEO);
    // The metadata carries each track's setup data, so it cannot go out until the headers of all
    // the channel's tracks are available. One missing header fails the whole message, although the
    // other track may be ready.
    const int iSize = m_pHeaders->RequestMP4StreamHeader({pChannel->GetDeviceID(), SCT_VIDEO, iVideo}, block, bAvailable);
    pChannel->SetHeaderAvailable(SCT_VIDEO, bAvailable);
    if (iSize <= 0) return false;
    source.m_bVideo = true;
    source.m_vVideoHeader.assign(block.m_pData, block.m_pData + iSize);
    source.m_sDeviceName = mu::WideStringToNarrow(status.m_wsName);
    // The configured rate, as in the session description; the measured one
    // while none is set.
    const int iRequested = status.GetVideoRequestedFrameRate(iVideo, MSD_BROADCAST);
    source.m_iFrameRate = iRequested > 0 ? iRequested : video.m_iFrameRate;
    source.m_iWidth = video.m_ImageSize.m_iWidth;
    source.m_iHeight = video.m_ImageSize.m_iHeight;
    std::wstring wsCodec;
    // H.264 gets the fixed name; other codecs use the one from the device status, and the field
    // stays as it was when the status has none.
    if (video.m_eCodec == MEDIA_CODEC_H264)
      source.m_sVideoCodec = "avc1";
    else if (status.GetVideoCodecName(iVideo, wsCodec))
      source.m_sVideoCodec = mu::WideStringToNarrow(wsCodec);
    source.m_iVideoBitrate = video.m_iBitrate;
    wsVideoName = video.m_wsName;
  }
  if (iAudio >= 0) {
    SAudioChannelAttributes audio;
    if (!status.GetAudioChannelAttributes(iAudio, audio)) return false;
    CMemBlockPtr block;
    bool bAvailable = pChannel->IsHeaderAvailable(SCT_AUDIO);
    const int iSize = m_pHeaders->RequestMP4StreamHeader({pChannel->GetDeviceID(), SCT_AUDIO, iAudio}, block, bAvailable);
    pChannel->SetHeaderAvailable(SCT_AUDIO, bAvailable);
    if (iSize <= 0) return false;
    source.m_bAudio = true;
    source.m_vAudioHeader.assign(block.m_pData, block.m_pData + iSize);
    source.m_iAudioChannels = audio.m_iNumberOfChannels;
    source.m_iAudioSampleRate = audio.m_iSampleRate;
    source.m_bAAC = audio.m_eCodec == MEDIA_CODEC_AAC;
    source.m_iAudioBitrate = audio.m_iBitrate;
    source.m_iAudioRTPRate = pChannel->GetAudioRTPFrequency();
    wsAudioName = audio.m_wsName;
  }
  // A channel with neither track has no metadata, and since this is a failure, no media follows
  // for it either.
  if (!source.m_bVideo && !source.m_bAudio) return false;
  // The video channel's name wins when both tracks exist; the audio name is used for sound alone.
  source.m_sTitle = mu::WideStringToNarrow(source.m_bVideo ? wsVideoName : wsAudioName);
  source.m_sCreationDate = streaming::RTMPCreationDate();
  source.m_iChannelID = pChannel->GetChannelID();
  source.m_iVersion = IHubBase::GetVRXVersionNumber();
  source.m_sLocalAddress = pContext->GetLocalAddress();
  CRTMPValuesVector values;
  streaming::BuildRTMPMetaData(source, values);
  // A server keeps a publisher's metadata for its players.
  if (pChannel->GetFlvState().IsPublishing()) values.insert(values.begin(), SRTMPValue("@setDataFrame"));
  uint8_t abyMessage[kFlvMetaDataBuffer];
  // The writer is given the buffer's size and reports a message that does not fit with 0 or less,
  // so a half-written one never reaches the ring. On success it is complete, which is why
  // WriteToRing gets no header.
  const int iLength =
      streaming::WriteRTMPMetaDataMessage(values, source.m_bVideo, dwStreamID, abyMessage, sizeof(abyMessage));
  if (iLength <= 0) {
    CXMLLogMessage::SendSevereText(pChannel->GetLogger().Get(), IBaseLogger::Warning,
                                   L"RTMP metadata does not fit its message");
    return false;
  }
  return WriteToRing(pChannel, nullptr, 0, abyMessage, iLength);
}

bool CFlvGuestDistribution::SendHeadersIfNeeded(CMessagingConnnectionContext* pContext,
                                                CGuestMonitorChannel* pChannel) {
  // A viewer gets the start messages, then the metadata, then the sequence headers, and only after
  // these the first frame. Each step has its own flag, so a call that stops halfway is taken up at
  // the same step by the next frame.
  CGuestFlvState& state = pChannel->GetFlvState();
  if (pChannel->GetStreamFormat() == CGuestMonitorChannel::MSF_RTMP) {
    // RTMP needs the connection's context for its start messages and metadata. HTTP-FLV goes
    // straight to the sequence headers and can do without one.
    if (!pContext) return false;
    const uint32_t dwStream = state.GetRTMPStreamID();
    if (!state.IsPlayStartSent()) {
      // Sent behind what the ring holds, as everything below.
      (void)pContext->InvokePlayStartStatus(pChannel->GetStreamName().c_str(), 0, dwStream);
      (void)pContext->NotifySampleAccess(dwStream);
      (void)pContext->InvokeRTMPDataStart(dwStream);
      (void)pContext->SendRTMPControlReady(1);
      // The start messages are marked as sent whatever their calls returned, so they are not
      // repeated. The metadata below is marked only after it was written.
      state.SetPlayStartSent();
    }
    if (!state.IsMetaDataSent()) {
      if (!SendRTMPChannelMetaData(pContext, pChannel, dwStream)) return false;
      state.SetMetaDataSent();
    }
  }
  // Sound comes first, and a failure there also holds back the video header. On the next attempt a
  // track whose header was already sent is skipped.
  for (ESourceChannelType eType : {SCT_AUDIO, SCT_VIDEO}) {
    if (!pChannel->HasTrack(eType) || pChannel->IsHeaderSent(eType)) continue;
    // The sequence headers carry time 0, the point from which the frames' times are counted.
    if (!SendGuestMP4Header(pChannel, eType, 0)) return false;
    pChannel->SetHeaderSent(eType, true);
  }
  return true;
}

void CFlvGuestDistribution::DistributeToChannel(CGuestMonitorChannel* pChannel, const SMediaPacket& media,
                                                const uint8_t* pFrame, int iFrame, bool bParameterSets,
                                                CMediaStream* pStream) {
  FUNC_STATE_ENTRY("MPM::DFGC");
  const ESourceChannelType eType = media.eChannelType;
  const bool bVideo = IsFlvVideo(eType);
  // This comes before the test for the playing state, so parameter sets seen while the channel is
  // not playing still allow video to start later.
  if (bParameterSets) pChannel->SetVideoMayStart(true);
  // Whole frames only, while playing.
  if (!pFrame || iFrame <= 0 || pChannel->GetState() != CGuestMonitorChannel::GMCS_PLAYING) return;
  if (!pChannel->HasTrack(eType)) return;
  CStickyScope scope;
  CMessagingConnnectionContext* pContext = pChannel->GetConnectionContext(scope);
  if (!SendHeadersIfNeeded(pContext, pChannel)) {
    // A frame the viewer could have started at is gone: it waits for the
    // next key frame.
    if (bVideo && !bParameterSets) pChannel->SetVideoMayStart(false);
    return;
  }
  if (bParameterSets) return;  // the sequence header carries them
  const bool bRTMP = pChannel->GetStreamFormat() == CGuestMonitorChannel::MSF_RTMP;
  // Video waits for the parameter sets, so that a viewer starts at a key
  // frame it can decode.
  if (bVideo && (!pChannel->IsVideoMayStart() || (pStream && !pStream->IsGuestReady()))) return;
  // With video the session starts at that picture: sound stamped on its own
  // clock ahead of the pictures would otherwise fix a start the first key
  // frame is already behind.
  CGuestFlvState& flv = pChannel->GetFlvState();
  // The packet is dropped, not kept: a channel with both tracks has no sound until its first
  // picture has been accepted.
  if (!bVideo && pChannel->HasTrack(SCT_VIDEO) && !flv.IsVideoStarted()) return;
  uint64_t ullReference = 0;
  // The first packet to get this far fixes the channel's zero point, and later ones read it back.
  // Packets turned away above must not reach this call, or they would set a start that no viewer
  // sees.
  pChannel->GetOrSetReferenceTimestamp(media.ullTimestamp, ullReference);
  // The times are unsigned, so subtracting a later reference would wrap to a huge value. A packet
  // at 5 with a reference of 10 has to be dropped here.
  if (media.ullTimestamp < ullReference) {
    CXMLLogMessage::SendIfWanted(pChannel->GetLogger().Get(), IBaseLogger::Warning,
                                 L"Packet timestamp before reference timestamp", [&](CXMLLogMessage& message) {
                                   char szText[40];
                                   snprintf(szText, sizeof(szText), "%llx", static_cast<unsigned long long>(ullReference));
                                   message.AddParameter(L"Reference timestamp", std::string(szText));
                                   snprintf(szText, sizeof(szText), "%llx",
                                            static_cast<unsigned long long>(media.ullTimestamp));
                                   message.AddParameter(L"Packet timestamp", std::string(szText));
                                   message.AddParameter(L"Channel Type", bVideo ? L"Video" : L"Audio");
                                 });
    // The viewer waits for the next key frame past the reference.
    if (bVideo) pChannel->SetVideoMayStart(false);
    return;
  }
  // Sound is let through from now on. The mark is set only after the reference test, so a picture
  // that was too early does not open the way for it.
  if (bVideo) flv.SetVideoStarted();
  std::vector<CGuestFlvState::SPendingPacket> vPackets;
  if (bVideo) {
    const int iSkip = StartCodeLength(pFrame, iFrame);
    // A frame that is nothing but a start code has no NAL header byte to read.
    if (iFrame <= iSkip) return;
    // The low five bits of an H.264 NAL header are its type: 0x65 gives 5, a picture to start at,
    // and 0x67 gives 7, a parameter set. Parameter sets are left out below because the sequence
    // header has already delivered them.
    const int iNALType = pFrame[iSkip] & 0x1F;
    // Delimiters and SEI carry nothing a player needs in its own tag.
    if (iNALType == 9 || iNALType == 6 || iNALType == 7 || iNALType == 8) return;
    uint64_t ullLast = 0;
    // Any one of three signs makes this a key frame: the packet's flag, NAL type 5, or a stream
    // that has no complete packet's timestamp to give. The timestamp itself is not used.
    const bool bKey = (media.dwFlags & SMediaPacket::MPF_KEY_FRAME) || iNALType == 5 ||
                      (pStream && !pStream->GetLastCompletePacketTimestamp(ullLast));
    CGuestFlvState::SPendingPacket packet;
    packet.m_eType = SCT_VIDEO;
    packet.m_ullTimestamp = media.ullTimestamp;
    // Timestamps count microseconds and FLV wants milliseconds: a reference of 1000000 and a
    // packet at 1040000 give 40. The 32-bit result wraps after about 49 days of play.
    packet.m_dwTimeMs = static_cast<uint32_t>((media.ullTimestamp - ullReference) / 1000);
    packet.m_bKey = bKey;
    // The start code is stripped here; FrameFlvBody passes the length of what remains to the video
    // tag header.
    packet.m_vBytes = FrameFlvBody(bRTMP, true, bKey, packet.m_dwTimeMs, pFrame + iSkip, iFrame - iSkip);
    vPackets.push_back(std::move(packet));
  } else if (IsFlvAudio(eType)) {
    int iIndex = 0;
    const int iRate = pChannel->GetAudioRTPFrequency();
    (void)streaming::ForEachADTSFrame(pFrame, iFrame, [&](const uint8_t* pAAC, int iAAC) {
      // Each frame of the packet 1024 samples after the one before.
      const uint64_t ullTime =
          media.ullTimestamp + (iRate > 0 ? static_cast<uint64_t>(iIndex) * 1024ULL * 1000000ULL / static_cast<uint64_t>(iRate) : 0);
      // Multiplying before dividing keeps rounding from building up. At 48000 Hz the fourth frame,
      // index 3, lies exactly 64000 microseconds after the packet, where three steps of 21333
      // would give 63999. Without a known rate all the frames share the packet's time.
      ++iIndex;
      CGuestFlvState::SPendingPacket packet;
      packet.m_eType = SCT_AUDIO;
      packet.m_ullTimestamp = ullTime;
      packet.m_dwTimeMs = static_cast<uint32_t>((ullTime - ullReference) / 1000);
      packet.m_vBytes = FrameFlvBody(bRTMP, false, false, packet.m_dwTimeMs, pAAC, iAAC);
      vPackets.push_back(std::move(packet));
    });
  } else {
    return;
  }
  // Only a channel with both tracks needs its packets sorted by time against each other; a single
  // track goes straight to the output.
  const bool bOrdered = pChannel->HasTrack(SCT_AUDIO) && pChannel->HasTrack(SCT_VIDEO);
  std::vector<CGuestFlvState::SPendingPacket> vOut;
  for (CGuestFlvState::SPendingPacket& packet : vPackets) {
    if (!bOrdered) {
      vOut.push_back(std::move(packet));
      continue;
    }
    // Order may hold this packet back and release earlier ones, so vOut can be empty after a call
    // or hold packets of the other track.
    if (!pChannel->GetFlvState().Order(std::move(packet), vOut)) {
      CXMLLogMessage::SendSevereText(pChannel->GetLogger().Get(), IBaseLogger::Warning,
                                     L"Cannot move pending block to send buffer");
      // Video may have been lost with it: the viewer waits for a key frame.
      pChannel->SetVideoMayStart(false);
    }
  }
  for (const CGuestFlvState::SPendingPacket& packet : vOut) {
    // The packet's own type counts from here on, not bVideo, since a sound packet may have
    // released waiting pictures.
    const bool bWritten = WritePacket(pChannel, packet, bRTMP);
    if (!bWritten) {
      CXMLLogMessage::SendIfWanted(pChannel->GetLogger().Get(), IBaseLogger::Warning,
                                   bRTMP ? L"Failed to send RTMP packet payload." : L"Cannot write FLV tag block",
                                   [&](CXMLLogMessage& message) {
                                     message.AddParameter(L"Packet size", static_cast<int>(packet.m_vBytes.size()));
                                   });
      // A viewer that lost a video frame waits for the next key frame.
      if (packet.m_eType == SCT_VIDEO) pChannel->SetVideoMayStart(false);
      // A packet that found no room is dropped, and the rest are still tried, each being a whole
      // message of its own.
      continue;
    }
    // Only what was written is recorded. For HTTP-FLV this length includes the tag header and the
    // closing 4 bytes; for RTMP it is the body without its chunk header.
    pChannel->SetLastMediaDataLength(static_cast<int>(packet.m_vBytes.size()));
  }
}

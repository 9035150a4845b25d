// The RTMP metadata of a guest channel (see RTMPMetaData.h).
#include "web/streaming/RTMPMetaData.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "web/streaming/FlvRtmpFraming.h"
#include "web/streaming/GuestFraming.h"

namespace {

// Turns what is known of a guest channel's streams into the AMF0 values of onMetaData, and those
// into a message ready to send. BuildRTMPMetaData fills one property set with general, audio and
// video entries, nests the track list and the RTP session description in it, and appends it after
// the message's name. WriteRTMPMetaDataMessage then lays out the body first, because the chunk
// header in front of it carries the body's length. Nothing is kept between calls; the value list
// and the buffer belong to the caller.
CRTMPValuesVector SampleDescription(const char* szType) {
  CRTMPPropertiesVector sample;
  sample.SetValue("sampletype", SRTMPValue(szType));
  CRTMPValuesVector list;
  list.emplace_back(std::move(sample));
  return list;
}

}  // namespace

namespace streaming {

std::string RTMPCreationDate() {
  const time_t now = time(nullptr);
  // localtime_r fills this local struct, so threads do not share one result as they would with
  // localtime.
  struct tm local {};
  localtime_r(&now, &local);
  char szDate[64];
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024/01.
  snprintf(szDate, sizeof(szDate), "%04d/%02d/%02d %02d:%02d:%02d\n", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return szDate;
}

void BuildRTMPMetaData(const SRTMPMetaDataSource& source, CRTMPValuesVector& values) {
  CRTMPPropertiesVector meta;
  meta.SetValue("title", SRTMPValue(source.m_sTitle));
  meta.SetValue("creationdate", SRTMPValue(source.m_sCreationDate));
  if (source.m_bAudio) {
    meta.SetValue("audiochannels", SRTMPValue(source.m_iAudioChannels));
    meta.SetValue("audiosamplerate", SRTMPValue(source.m_iAudioSampleRate));
    meta.SetValue("audiocodecid", SRTMPValue(source.m_bAAC ? "mp4a" : ""));
    // Integer division to whole kilobits per second: 64500 gives 64.
    meta.SetValue("audiodatarate", SRTMPValue(source.m_iAudioBitrate / 1000));
  }
  if (source.m_bVideo) {
    meta.SetValue("videodevice", SRTMPValue(source.m_sDeviceName));
    meta.SetValue("framerate", SRTMPValue(source.m_iFrameRate));
    meta.SetValue("width", SRTMPValue(source.m_iWidth));
    meta.SetValue("height", SRTMPValue(source.m_iHeight));
    meta.SetValue("videocodecid", SRTMPValue(source.m_sVideoCodec));
    meta.SetValue("videodatarate", SRTMPValue(source.m_iVideoBitrate / 1000));
  }
  CRTMPValuesVector tracks;
  // Scratch text used in turn for the audio description, the video description and the session
  // origin. snprintf cuts at 255 characters, so a long address is shortened and does not overrun.
  char szText[256];
  if (source.m_bAudio) {
    CRTMPPropertiesVector track;
    track.SetValue("timescale", SRTMPValue(source.m_iAudioRTPRate));
    track.SetValue("language", SRTMPValue("eng"));
    track.SetValue("sampledescription", SRTMPValue(SampleDescription("mpeg4-generic")));
    track.SetValue("type", SRTMPValue("audio"));
    // Two bytes hold the basic AudioSpecificConfig (object type, rate index, channels): AAC LC,
    // 44100 Hz, stereo is 12 10. A shorter header leaves the property out.
    if (source.m_vAudioHeader.size() > 1) track.SetValue("config", SRTMPValue(streaming::UpperHex(source.m_vAudioHeader.data(), 2)));
    snprintf(szText, sizeof(szText),
             "{AACFrame: codec:AAC, channels:%d, frequency:%d, samplesPerFrame:1024, objectType:LC}",
             source.m_iAudioChannels, source.m_iAudioSampleRate);
    track.SetValue("description", SRTMPValue(szText));
    tracks.emplace_back(std::move(track));
  }
  if (source.m_bVideo) {
    CRTMPPropertiesVector track;
    track.SetValue("language", SRTMPValue("eng"));
    track.SetValue("sampledescription", SRTMPValue(SampleDescription("H264")));
    track.SetValue("type", SRTMPValue("video"));
    if (source.m_vVideoHeader.size() > 7) {
      // Bytes 1 to 3 of the record are profile, compatibility flags and level; byte 0 is the
      // record's version. 64 00 1F stands for High profile, level 3.1.
      track.SetValue("profile-level-id", SRTMPValue(streaming::UpperHex(source.m_vVideoHeader.data() + 1, 3)));
      std::string sParameterSets;
      (void)AVCParameterSetsText(source.m_vVideoHeader.data(), static_cast<int>(source.m_vVideoHeader.size()),
                                 sParameterSets);
      track.SetValue("sprop-parameter-sets", SRTMPValue(sParameterSets));
      snprintf(szText, sizeof(szText),
               "{H264CodecConfigInfo: codec:H264, profile:High, level:3.1 frameSize:%dx%d, displaySize:%dx%d}",
               source.m_iWidth, source.m_iHeight, source.m_iWidth, source.m_iHeight);
      track.SetValue("description", SRTMPValue(szText));
    }
    tracks.emplace_back(std::move(track));
  }
  // Audio comes before video in the list. With neither stream the property is still set, to an
  // empty list.
  meta.SetValue("trackinfo", SRTMPValue(std::move(tracks)));
  CRTMPPropertiesVector session;
  session.SetValue("name", SRTMPValue("VRX"));
  snprintf(szText, sizeof(szText), "- %d %d IN IP4 %s", source.m_iChannelID, source.m_iVersion,
           source.m_sLocalAddress.c_str());
  session.SetValue("origin", SRTMPValue(szText));
  session.SetValue("timing", SRTMPValue("0 0"));
  session.SetValue("protocolversion", SRTMPValue("0"));
  CRTMPPropertiesVector attributes;
  attributes.SetValue("isma-compliance", SRTMPValue("2,2.0,2"));
  attributes.SetValue("range", SRTMPValue("npt=now-"));
  session.SetValue("attributes", SRTMPValue(std::move(attributes)));
  meta.SetValue("rtpsessioninfo", SRTMPValue(std::move(session)));
  // The name must come before the properties, since a reader takes the first value as the
  // message's name. Both are appended, so anything already in the caller's list would precede
  // them.
  values.emplace_back("onMetaData");
  // An associative array, as FLV readers and checkers take onMetaData.
  values.emplace_back(nullptr, std::unique_ptr<CRTMPPropertiesVector>(new CRTMPPropertiesVector(std::move(meta))));
}

int WriteRTMPMetaDataMessage(const CRTMPValuesVector& values, bool bVideo, uint32_t dwStreamID, uint8_t* pOut,
                             int iSize) {
  constexpr int kBodyAt = 12;
  if (!pOut || iSize <= kBodyAt) return -1;
  // Write returns the end offset in pOut, not a count: an end of 412 means a body of 400 bytes,
  // which is what the header gets below.
  const int iEnd = values.Write(pOut, kBodyAt, iSize);
  if (iEnd < 0) return -1;
  const SRTMPPacket header(static_cast<uint32_t>(bVideo ? kRTMPVideoChunkStream : kRTMPAudioChunkStream), 0,
                           static_cast<uint32_t>(iEnd - kBodyAt), 18, dwStreamID);
  unsigned char abyHeader[SRTMPPacket::MAX_HEADER_BYTES];
  // The body already starts at byte 12, so a header of another length would overlap it or leave a
  // gap. Building it in a buffer of its own shows its length before pOut is touched.
  if (header.WriteHeader(abyHeader) != kBodyAt) return -1;
  for (int i = 0; i < kBodyAt; ++i) pOut[i] = abyHeader[i];
  return iEnd;
}

}  // namespace streaming

// RTMP test helpers: a stub web and streaming front that answers a
// player's messages the way the unit's front does (connect, window
// acknowledgement size, createStream, FCSubscribe, play with the first media
// behind it, getStreamLength) and records every message it is handed, and
// builders of the bytes a player sends (AMF0 commands, chunked messages).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/RtmpCodec.h"
#include "messaging/connection/WebFront.h"

namespace vrxtest {

// One message the front was handed.
struct SRTMPSeen {
  int iType;
  uint32_t dwMessageStreamID;
  uint32_t dwChunkStreamID;
  std::string sPayload;
  std::string sCommand;  // the first value of a command message
};

class CStubWebFront : public IWebStreamingFront {
 public:
  // The size of the media message that follows the first-media sequence
  // (and answers the test's own "testMedia" command).
  static constexpr int MEDIA_LENGTH = 3000;
  static constexpr uint32_t MEDIA_CHUNK_STREAM = 6;

  void HandleHttpGetQuery(CMessagingConnnectionContext*, const char*, bool) override {}
  void HandleHttpPost(CMessagingConnnectionContext*, const char*, const void*, int) override {}
  bool AcceptLargePostContent(CMessagingConnnectionContext*, const char*, long long) override {
    return false;
  }
  bool HandleCookieMonitorIdentification(CMessagingConnnectionContext*, const char*) override {
    return false;
  }
  void HandleSocialNetwork1WebReply(CMessagingConnnectionContext*, const void*, int,
                                    const SSocialNetwork1ConnectionParams*) override {}
  void HandleRTSPOptionsQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPDescribeQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPSetupQuery(CMessagingConnnectionContext*, const char*, const char*) override {}
  void HandleRTSPPlayQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPTearDownQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPGetParameterQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPSetParameterQuery(CMessagingConnnectionContext*, const char*) override {}
  void HandleRTSPServerReply(CMessagingConnnectionContext*, int, const char*) override {}

  void HandleRTMPPacket(CMessagingConnnectionContext* pContext, SRTMPPacket* pMessage) override {
    SRTMPSeen seen;
    seen.iType = pMessage->m_Params.m_byMessageTypeID;
    seen.dwMessageStreamID = pMessage->m_Params.m_dwMessageStreamID;
    seen.dwChunkStreamID = pMessage->m_dwChunkStreamID;
    const int iLength = static_cast<int>(pMessage->m_Params.m_dwMessageLength);
    if (iLength > 0)
      seen.sPayload.assign(reinterpret_cast<const char*>(pMessage->GetPayload()),
                           static_cast<size_t>(iLength));
    CRTMPValuesVector values;
    if (seen.iType == 20 && iLength > 0) {
      values.Read(pMessage->GetPayload(), 0, iLength);
      if (!values.empty() && values[0].m_eType == SRTMPValue::RVT_STRING)
        seen.sCommand = values[0].m_sString;
    }
    m_vSeen.push_back(seen);
    const uint32_t dwStream = seen.dwMessageStreamID;
    if (seen.iType == 5) {
      Answer(pContext->InvokeBWDone(dwStream));
      return;
    }
    if (seen.iType != 20) return;
    const double dTransaction =
        values.size() > 1 && values[1].m_eType == SRTMPValue::RVT_NUMBER ? values[1].m_dNumber : 0;
    // The stream name is the first string after the command object.
    std::string sName;
    for (size_t i = 3; i < values.size() && sName.empty(); ++i)
      if (values[i].m_eType == SRTMPValue::RVT_STRING) sName = values[i].m_sString;
    if (seen.sCommand == "connect") {
      Answer(pContext->SendWindowAcknowledgementSize());
      Answer(pContext->SendPeerBandwidth());
      Answer(pContext->SendRTMPClearStream(0));
      Answer(pContext->SendRTMPConnectionSuccess(dwStream));
    } else if (seen.sCommand == "createStream") {
      Answer(pContext->SendRTMPCreateStreamReply(dwStream, dTransaction, 1));
    } else if (seen.sCommand == "FCSubscribe") {
      Answer(pContext->InvokeFCSubscribe(sName.c_str(), dwStream));
    } else if (seen.sCommand == "play") {
      Answer(pContext->SendSetRTMPMaxChunkSize(1048576));
      Answer(pContext->SendRTMPClearStream(1));
      Answer(pContext->InvokePlayResetStatus(sName.c_str(), dwStream));
      // The first media of the stream.
      Answer(pContext->InvokePlayStartStatus(sName.c_str(), 0, dwStream));
      Answer(pContext->NotifySampleAccess(dwStream));
      Answer(pContext->InvokeRTMPDataStart(dwStream));
      Answer(pContext->SendRTMPControlReady(1));
      Answer(SendMedia(pContext, dwStream));
      if (m_bStopAfterMedia) {
        // A later frame, so that a player sees the stream's time move on.
        Answer(SendMedia(pContext, dwStream, 40));
        Answer(pContext->InvokeRTMPStatus(sName.c_str(), dwStream, "NetStream.Play.Stop",
                                          "Stopped playing."));
      }
    } else if (seen.sCommand == "getStreamLength") {
      Answer(pContext->SendRTMPEmptyReply(dwStream, dTransaction));
    } else if (seen.sCommand == "testMedia") {
      Answer(SendMedia(pContext, dwStream));
    }
  }

  // A video message of MEDIA_LENGTH bytes (an FLV key frame tag body of
  // counting bytes): its header, then its payload through the chunker.
  static bool SendMedia(CMessagingConnnectionContext* pContext, uint32_t dwStream,
                        uint32_t dwTimestamp = 0) {
    std::string sMedia(MEDIA_LENGTH, '\0');
    sMedia[0] = 0x17;
    for (int i = 1; i < MEDIA_LENGTH; ++i) sMedia[static_cast<size_t>(i)] = static_cast<char>(i % 251);
    const SRTMPPacket header(MEDIA_CHUNK_STREAM, dwTimestamp, MEDIA_LENGTH, 9, dwStream);
    unsigned char abyHeader[SRTMPPacket::MAX_HEADER_BYTES];
    const int iHeader = header.WriteHeader(abyHeader);
    return iHeader > 0 && pContext->SendMessage(abyHeader, iHeader, nullptr) &&
           pContext->SendRTMPPayloadChunks(sMedia.data(), MEDIA_LENGTH, MEDIA_CHUNK_STREAM, 0);
  }

  std::vector<std::string> Commands() const {
    std::vector<std::string> v;
    for (const SRTMPSeen& seen : m_vSeen)
      if (seen.iType == 20) v.push_back(seen.sCommand);
    return v;
  }

  std::vector<SRTMPSeen> m_vSeen;
  int m_iFailedAnswers = 0;
  // After the first media, one more frame and the end of the stream.
  bool m_bStopAfterMedia = false;

 private:
  void Answer(bool bSent) {
    if (!bSent) ++m_iFailedAnswers;
  }
};

// ---- What a player sends ------------------------------------------------------------------------

// The AMF0 encoding of the values (empty when they do not fit 65536 bytes).
inline std::string Amf(const CRTMPValuesVector& values) {
  std::string s(65536, '\0');
  const int iLength = values.Write(reinterpret_cast<unsigned char*>(&s[0]), 0, 65536);
  s.resize(iLength > 0 ? static_cast<size_t>(iLength) : 0);
  return s;
}

// A command: name, transaction id, a null command object, then the strings.
inline std::string AmfCommand(const std::string& sName, double dTransaction,
                              const std::vector<std::string>& vArguments = {}) {
  CRTMPValuesVector values;
  values.emplace_back(sName);
  values.emplace_back(dTransaction);
  values.emplace_back(SRTMPValue::RVT_NULL);
  for (const std::string& s : vArguments) values.emplace_back(s);
  return Amf(values);
}

// A message as chunks of the given size: a format-0 header on the chunk
// stream, then one-byte format-3 headers.
inline std::string Chunked(uint32_t dwChunkStream, uint8_t byType, uint32_t dwMessageStream,
                           const std::string& sPayload, size_t uChunkSize = 128,
                           uint32_t dwTimestamp = 0) {
  const SRTMPPacket header(dwChunkStream, dwTimestamp, static_cast<uint32_t>(sPayload.size()),
                           byType, dwMessageStream);
  unsigned char abyHeader[SRTMPPacket::MAX_HEADER_BYTES];
  const int iHeader = header.WriteHeader(abyHeader);
  std::string s(reinterpret_cast<const char*>(abyHeader), static_cast<size_t>(iHeader));
  for (size_t u = 0; u < sPayload.size(); u += uChunkSize) {
    if (u > 0) s.push_back(static_cast<char>(0xC0 | dwChunkStream));
    s += sPayload.substr(u, uChunkSize);
  }
  return s;
}

}  // namespace vrxtest

// Guest media framing (see GuestFraming.h).
#include "web/streaming/GuestFraming.h"

#include <cstdio>
#include <cstring>

#include "core/TextConversion.h"

namespace {

// Turns H.264 and AAC data into RTP packets and describes the tracks in SDP. Annex B bytes are
// first split into NAL units and ADTS bytes into raw AAC frames; a NAL unit too long for one
// packet is cut into fragments, and the packet writers join header, prefix and payload. The
// splitters hand out pointers into the caller's buffer. No state is kept between calls: sequence
// numbers, timestamps and SSRC come from the caller. The SDP functions append to the given text
// and leave it unchanged when they return false.
void PutBigEndian16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A text for an SDP line: no line break may come from outside.
bool SDPSafe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

}  // namespace

namespace streaming {

std::string UpperHex(const uint8_t* p, int iLength) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < iLength; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string Base64Of(const uint8_t* p, int iLength) {
  // Four characters for each started group of three bytes and one spare: 4 bytes give 2 * 4 + 1 =
  // 9. The text is then cut to what was written, and is empty when encoding fails.
  std::string s(static_cast<size_t>((iLength + 2) / 3 * 4 + 1), '\0');
  const int iWritten = mu::base64_encode(p, iLength, &s[0], static_cast<int>(s.size()));
  s.resize(iWritten > 0 ? static_cast<size_t>(iWritten) : 0);
  return s;
}


// Builds "SPS,PPS" in Base64 from an AVC decoder configuration record. The count bytes are not
// read: the PPS is looked for right behind the first SPS, so the record must hold a single SPS.
// sText is set only on success.
bool AVCParameterSetsText(const uint8_t* pRecord, int iRecordLength, std::string& sText) {
  // version, profile, compatibility, level, length size, SPS count, SPS length.
  if (!pRecord || iRecordLength < 8) return false;
  const int iSPS = (pRecord[6] << 8) | pRecord[7];
  // The 3 bytes are the PPS count and the PPS length, which must be there before they are read.
  // With an SPS of 10 bytes the length is at 19 and the PPS at 21.
  if (iSPS < 1 || 8 + iSPS + 3 > iRecordLength) return false;
  const uint8_t* pSPS = pRecord + 8;
  const int iPPSAt = 8 + iSPS + 1;  // after the PPS count byte
  const int iPPS = (pRecord[iPPSAt] << 8) | pRecord[iPPSAt + 1];
  if (iPPS < 1 || iPPSAt + 2 + iPPS > iRecordLength) return false;
  sText = Base64Of(pSPS, iSPS) + "," + Base64Of(pRecord + iPPSAt + 2, iPPS);
  return true;
}

// Media time in clock ticks, cut to 32 bits so that it wraps as RTP timestamps do. 1,500,000
// microseconds at 90000 Hz give 90000 + 45000 = 135000.
uint32_t RTPTimestamp(uint64_t ullMicroseconds, int iClockRate) {
  if (iClockRate <= 0) return 0;
  const uint64_t ullRate = static_cast<uint64_t>(iClockRate);
  // Split at whole seconds so that the product never leaves 64 bits.
  const uint64_t ullSeconds = ullMicroseconds / 1000000u;
  const uint64_t ullRest = ullMicroseconds % 1000000u;
  return static_cast<uint32_t>(ullSeconds * ullRate + ullRest * ullRate / 1000000u);
}

void WriteRTPHeader(uint8_t* pOut, bool bMarker, int iPayloadType, uint16_t wSequence,
                    uint32_t dwTimestamp, uint32_t dwSSRC) {
  // Version 2 with no padding, extension or contributing sources, which keeps the header at three
  // words. The payload type is masked to 7 bits so that it cannot reach the marker at bit 23.
  const uint32_t dwWord0 = 0x80000000u | (bMarker ? 1u << 23 : 0u) |
                           (static_cast<uint32_t>(iPayloadType & 0x7F) << 16) | wSequence;
  PutBigEndian32(pOut, dwWord0);
  PutBigEndian32(pOut + 4, dwTimestamp);
  PutBigEndian32(pOut + 8, dwSSRC);
}

// pOut needs room for the header, prefix and payload together; the return value is that sum. A
// null prefix or payload is fine with length 0.
int BuildRTPPacket(uint8_t* pOut, bool bMarker, int iPayloadType, uint16_t wSequence, uint32_t dwTimestamp,
                   uint32_t dwSSRC, const uint8_t* pPrefix, int iPrefix, const uint8_t* pPayload, int iPayload) {
  WriteRTPHeader(pOut, bMarker, iPayloadType, wSequence, dwTimestamp, dwSSRC);
  if (iPrefix > 0) memcpy(pOut + kRTPHeaderSize, pPrefix, static_cast<size_t>(iPrefix));
  if (iPayload > 0) memcpy(pOut + kRTPHeaderSize + iPrefix, pPayload, static_cast<size_t>(iPayload));
  return kRTPHeaderSize + iPrefix + iPayload;
}

// The 4 bytes that precede an RTP packet on a shared RTSP connection. The length does not count
// these 4 bytes.
void WriteInterleavedHeader(uint8_t* pOut, int iChannel, int iRTPLength) {
  pOut[0] = '$';
  pOut[1] = static_cast<uint8_t>(iChannel);
  PutBigEndian16(pOut + 2, static_cast<uint32_t>(iRTPLength));
}

int ADTSHeaderLength(const uint8_t* pData, int iLength, int& iFrameLength) {
  iFrameLength = 0;
  if (!pData || iLength < 7) return 0;
  // The mask checks the 12 sync bits and the layer, which must be 0, and ignores the MPEG version
  // and the CRC flag.
  if (pData[0] != 0xFF || (pData[1] & 0xF6) != 0xF0) return 0;
  // A 13-bit length spread over three bytes, header included: 80 19 00 gives 25 << 3 = 200. It may
  // be larger than the data at hand, which the caller has to check.
  iFrameLength = ((pData[3] & 3) << 11) | (pData[4] << 3) | (pData[5] >> 5);
  const int iHeader = (pData[1] & 1) ? 7 : 9;  // protection_absent 0: a CRC follows
  return iFrameLength >= iHeader ? iHeader : 0;
}

// Stops at the first bytes that are no ADTS header or at a frame that is cut off, without
// searching for a later sync; the frames before it have been delivered by then. A frame with a
// header and no payload is passed over and not counted.
int ForEachADTSFrame(const uint8_t* pData, int iLength,
                     const std::function<void(const uint8_t*, int)>& fnFrame) {
  int iCount = 0;
  int iPos = 0;
  while (iPos < iLength) {
    int iFrame = 0;
    const int iHeader = ADTSHeaderLength(pData + iPos, iLength - iPos, iFrame);
    if (iHeader == 0 || iFrame > iLength - iPos) break;
    if (iFrame > iHeader) {
      fnFrame(pData + iPos + iHeader, iFrame - iHeader);
      ++iCount;
    }
    // An accepted frame is at least as long as its header, so the position moves on every time.
    iPos += iFrame;
  }
  return iCount;
}

// The first two bytes say that 16 bits of AU headers follow: a 13-bit size and a 3-bit index of 0,
// as the audio SDP announces with sizelength=13 and indexlength=3. A frame of 200 bytes gives 00
// 10 06 40.
void WriteAUHeader(uint8_t* pOut, int iFrameLength) {
  pOut[0] = 0x00;
  pOut[1] = 0x10;
  PutBigEndian16(pOut + 2, static_cast<uint32_t>(iFrameLength & 0x1FFF) << 3);
}

// Passes prefix, payload and a last-packet flag to fnPacket, and stops when it returns false;
// packets passed before that are not taken back. iMaxPayload includes the 2 prefix bytes, hence
// the minimum of 3. With 1400, a NAL of 3000 bytes goes out as fragments of 1398, 1398 and 203
// bytes.
bool ForEachH264Packet(const uint8_t* pNAL, int iLength, int iMaxPayload,
                       const std::function<bool(const uint8_t*, int, const uint8_t*, int, bool)>& fnPacket) {
  if (!pNAL || iLength < 1 || iMaxPayload < 3) return false;
  if (iLength <= iMaxPayload) return fnPacket(nullptr, 0, pNAL, iLength, true);
  const uint8_t byHeader = pNAL[0];
  const int iChunk = iMaxPayload - 2;
  int iPos = 1;  // the NAL header byte travels in the FU indicator and header
  while (iPos < iLength) {
    const int iPart = iLength - iPos < iChunk ? iLength - iPos : iChunk;
    const bool bFirst = iPos == 1;
    const bool bLast = iPos + iPart == iLength;
    // FU-A indicator and header: NRI and type come from the NAL, with the start bit on the first
    // fragment and the end bit on the last. A NAL header of 65 gives 7C 85, then 7C 05, then 7C
    // 45. The prefix lives for one turn of the loop, so fnPacket must use or copy it before
    // returning.
    const uint8_t abyPrefix[2] = {static_cast<uint8_t>((byHeader & 0xE0) | 28),
                                  static_cast<uint8_t>((bFirst ? 0x80 : 0) | (bLast ? 0x40 : 0) |
                                                       (byHeader & 0x1F))};
    if (!fnPacket(abyPrefix, 2, pNAL + iPos, iPart, bLast)) return false;
    iPos += iPart;
  }
  return true;
}

void ForEachAnnexBUnit(const uint8_t* pData, int iLength,
                       const std::function<void(const uint8_t*, int)>& fnNAL) {
  if (!pData || iLength <= 0) return;
  // The start of each unit after a 00 00 01 (or 00 00 00 01) start code.
  auto findStart = [&](int iFrom, int& iCodeStart) {
    for (int i = iFrom; i + 2 < iLength; ++i) {
      if (pData[i] == 0 && pData[i + 1] == 0 && pData[i + 2] == 1) {
        // A zero just before the code belongs to its four-byte form; without this step it would
        // end up at the tail of the unit before.
        iCodeStart = (i > 0 && pData[i - 1] == 0 && i - 1 >= iFrom) ? i - 1 : i;
        return i + 3;
      }
    }
    iCodeStart = iLength;
    return -1;
  };
  int iCode = 0;
  int iStart = findStart(0, iCode);
  // Data without a start code is taken as one bare NAL unit.
  if (iStart < 0) {
    fnNAL(pData, iLength);
    return;
  }
  // Bytes ahead of the first start code are skipped. 00 00 00 01 67 AA 00 00 01 68 gives the units
  // 67 AA and 68; two start codes in a row give no empty unit.
  while (iStart >= 0 && iStart < iLength) {
    int iNextCode = 0;
    const int iNext = findStart(iStart, iNextCode);
    int iEnd = iNext < 0 ? iLength : iNextCode;
    if (iEnd > iStart) fnNAL(pData + iStart, iEnd - iStart);
    iStart = iNext;
  }
}

const char* SDPAddressType(const std::string& sAddress) {
  return sAddress.find(':') != std::string::npos ? "IN IP6" : "IN IP4";
}

bool AppendSDPSession(const SSDPSession& session, std::string& sSDP) {
  if (!SDPSafe(session.m_sLocalAddress) || !SDPSafe(session.m_sControlURL)) return false;
  char szLine[160];
  // The address and the control URL are appended as strings afterwards, so their length is not
  // bound by this buffer.
  snprintf(szLine, sizeof(szLine), "v=0\r\no=- %d %d %s ", session.m_iSessionID, session.m_iVersion,
           SDPAddressType(session.m_sLocalAddress));
  sSDP += szLine;
  sSDP += session.m_sLocalAddress;
  sSDP += "\r\ns=VRX\r\nt=0 0\r\na=range:npt=now-\r\na=isma-compliance:2,2.0,2\r\n";
  if (!session.m_sControlURL.empty()) sSDP += "a=control:" + session.m_sControlURL + "\r\n";
  return true;
}

bool AppendSDPAudio(const SSDPAudio& audio, const uint8_t* pConfig, int iConfigLength, std::string& sSDP) {
  // Only the first two bytes of the configuration are announced, so 12 10 becomes config=1210.
  if (!pConfig || iConfigLength < 2 || !SDPSafe(audio.m_sAddress)) return false;
  char szText[600];
  snprintf(szText, sizeof(szText),
           "m=audio %d RTP/AVP %d\r\nc=%s %s\r\nb=AS:%d\r\na=rtpmap:%d mpeg4-generic/%d/%d\r\n"
           "a=fmtp:%d profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
           "config=%s\r\na=mpeg4-esid:101\r\na=control:trackID=%d\r\n",
           audio.m_iPort, kAudioPayloadType, SDPAddressType(audio.m_sAddress), audio.m_sAddress.c_str(),
           audio.m_iBitrate / 1000, kAudioPayloadType, audio.m_iSampleRate, audio.m_iChannels,
           kAudioPayloadType, UpperHex(pConfig, 2).c_str(), kAudioTrackID);
  sSDP += szText;
  return true;
}

bool AppendSDPVideo(const SSDPVideo& video, const uint8_t* pRecord, int iRecordLength, std::string& sSDP) {
  std::string sParameterSets;
  // This check must come first: it also guarantees the record bytes 1 to 3 that are read below as
  // profile-level-id.
  if (!SDPSafe(video.m_sAddress) || !AVCParameterSetsText(pRecord, iRecordLength, sParameterSets)) return false;
  char szText[600];
  snprintf(szText, sizeof(szText),
           "m=video %d RTP/AVP %d\r\nc=%s %s\r\nb=AS:%d\r\na=framerate:%d\r\na=rtpmap:%d H264/%d\r\n"
           "a=fmtp:%d packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=",
           video.m_iPort, kVideoPayloadType, SDPAddressType(video.m_sAddress), video.m_sAddress.c_str(),
           video.m_iBitrate / 1000, video.m_iFrameRate, kVideoPayloadType, kVideoClockRate,
           kVideoPayloadType, UpperHex(pRecord + 1, 3).c_str());
  // The first part is copied out because szText is used again, and the parameter sets join as a
  // string because their length varies.
  std::string sText = szText;
  sText += sParameterSets;
  snprintf(szText, sizeof(szText),
           "\r\na=mpeg4-esid:201\r\na=cliprect:0,0,%d,%d\r\na=framesize:%d %d-%d\r\na=control:trackID=%d\r\n",
           video.m_iHeight, video.m_iWidth, kVideoPayloadType, video.m_iWidth, video.m_iHeight, kVideoTrackID);
  sSDP += sText + szText;
  return true;
}

}  // namespace streaming

// The byte framing of guest media: RTP headers (RFC 3550) with H.264
// fragmentation units (RFC 6184) and AAC access units (RFC 3640), the RTSP
// interleaved frame, the ADTS frames of an audio packet and the session
// description (SDP) of a channel's tracks. Pure functions over caller
// buffers, so the distribution, the fuzz targets and the tests share them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace streaming {

constexpr int kRTPHeaderSize = 12;
constexpr int kInterleavedHeaderSize = 4;
constexpr int kAudioPayloadType = 96;  // mpeg4-generic
constexpr int kVideoPayloadType = 97;  // H264
constexpr int kVideoClockRate = 90000;
constexpr int kAudioTrackID = 1;
constexpr int kVideoTrackID = 2;
// The interleaved length field has 16 bits.
constexpr int kMaxInterleavedRTPSize = 65535;

// Media time in microseconds on an RTP clock of iClockRate, modulo 2^32,
// the fraction dropped; exact for any 64-bit time.
uint32_t RTPTimestamp(uint64_t ullMicroseconds, int iClockRate);

// The 12-byte RTP header (version 2, no padding, extension or CSRC).
void WriteRTPHeader(uint8_t* pOut, bool bMarker, int iPayloadType, uint16_t wSequence,
                    uint32_t dwTimestamp, uint32_t dwSSRC);
// The RTP header, the 0..4 prefix bytes and the payload in one packet; its
// length. pOut must hold kRTPHeaderSize + iPrefix + iPayload bytes.
int BuildRTPPacket(uint8_t* pOut, bool bMarker, int iPayloadType, uint16_t wSequence, uint32_t dwTimestamp,
                   uint32_t dwSSRC, const uint8_t* pPrefix, int iPrefix, const uint8_t* pPayload, int iPayload);
// "$", the channel and the 16-bit length of the RTP packet that follows.
void WriteInterleavedHeader(uint8_t* pOut, int iChannel, int iRTPLength);

// The length of the ADTS header at pData (7, or 9 with its CRC), 0 when the
// bytes are no ADTS header. iFrameLength: the whole frame's length field.
int ADTSHeaderLength(const uint8_t* pData, int iLength, int& iFrameLength);
// Calls fnFrame with each raw AAC frame (header skipped) of the ADTS frames
// that fit whole in the buffer, in order; the number of frames. Bytes that
// are no ADTS header end the walk.
int ForEachADTSFrame(const uint8_t* pData, int iLength,
                     const std::function<void(const uint8_t* pFrame, int iFrameLength)>& fnFrame);

// The 4-byte AAC payload prefix: AU-headers-length 16 bits, then one AU
// header of a 13-bit size and a 3-bit index 0.
void WriteAUHeader(uint8_t* pOut, int iFrameLength);

// Cuts one H.264 NAL unit (its header byte first, no start code) into RTP
// payloads of at most iMaxPayload bytes: one single NAL unit packet when it
// fits, else FU-A units. fnPacket gets the 0 or 2 prefix bytes (FU indicator
// and header), the payload bytes and whether the packet ends the unit.
// False for an empty unit or iMaxPayload below 3.
bool ForEachH264Packet(const uint8_t* pNAL, int iLength, int iMaxPayload,
                       const std::function<bool(const uint8_t* pPrefix, int iPrefix, const uint8_t* pPayload,
                                                int iPayload, bool bLast)>& fnPacket);

// Calls fnNAL with each NAL unit (start code taken off) of an Annex B
// buffer; a buffer without a start code is one NAL unit.
void ForEachAnnexBUnit(const uint8_t* pData, int iLength,
                       const std::function<void(const uint8_t* pNAL, int iLength)>& fnNAL);

// Upper-case hexadecimal and Base64 texts of bytes.
std::string UpperHex(const uint8_t* p, int iLength);
std::string Base64Of(const uint8_t* p, int iLength);
// "SPS,PPS" in Base64 from an AVC decoder configuration record; false when
// the record is too short for them.
bool AVCParameterSetsText(const uint8_t* pRecord, int iRecordLength, std::string& sText);

// ---- Session description ----

struct SSDPSession {
  int m_iSessionID = 0;
  int m_iVersion = 0;
  std::string m_sLocalAddress;
  std::string m_sControlURL;  // empty: no session-level control line
};
struct SSDPAudio {
  int m_iPort = 0;
  std::string m_sAddress;  // the viewer's
  int m_iBitrate = 0;      // bits per second
  int m_iSampleRate = 0;
  int m_iChannels = 0;
};
struct SSDPVideo {
  int m_iPort = 0;
  std::string m_sAddress;
  int m_iBitrate = 0;
  int m_iFrameRate = 0;
  int m_iWidth = 0;
  int m_iHeight = 0;
};

// "IN IP6" for an address with a colon, else "IN IP4".
const char* SDPAddressType(const std::string& sAddress);
// Each appends whole lines; false (nothing appended) when a header is too
// short to read within its length or a text does not fit its line.
bool AppendSDPSession(const SSDPSession& session, std::string& sSDP);
bool AppendSDPAudio(const SSDPAudio& audio, const uint8_t* pConfig, int iConfigLength, std::string& sSDP);
// pRecord: the AVC decoder configuration record.
bool AppendSDPVideo(const SSDPVideo& video, const uint8_t* pRecord, int iRecordLength, std::string& sSDP);

}  // namespace streaming

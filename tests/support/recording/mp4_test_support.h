// Test support for the container writers: ffmpeg-made H.264 and ADTS
// streams cut into the units the recorder hands over, a header source that
// builds the MP4 decoder configurations from those streams, a signature
// service that records what it signs, and a reader of MP4 boxes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/test_tools.h"

#include "core/MemBlock.h"
#include "recording/writers/WriterServices.h"

namespace vrxtest {

// ffprobe's output for these arguments, its errors included.
inline std::string FfprobeText(const std::string& sArgs) {
  return ShellOutput("/usr/bin/ffprobe -v error " + sArgs + " 2>&1");
}

// The MD5 column of ffmpeg's framemd5 of a file's video, one line per frame.
inline std::vector<std::string> VideoFrameHashes(const std::string& sInput, const std::string& sInputOptions) {
  const std::string sOut = ShellOutput("/usr/bin/ffmpeg -nostdin -v error " + sInputOptions + " -i '" + sInput +
                                       "' -map 0:v -f framemd5 - 2>&1");
  std::vector<std::string> vHashes;
  for (const std::string& sLine : SplitLines(sOut)) {
    if (sLine.empty() || sLine[0] == '#') continue;
    vHashes.push_back(sLine.substr(sLine.rfind(',') + 1));
  }
  return vHashes;
}

// One unit as the recorder hands it to a writer.
struct SWriterUnit {
  ESourceChannelType eChannel = SCT_UNDEFINED;
  uint64_t ullTimestamp = 0;
  uint32_t dwFlags = 0;
  std::string sData;
};

// Cuts an Annex B stream into NAL units (start code kept). Units of one
// picture share its time stamp (frame i at i * iFrameMicros); SPS and PPS
// carry the parameter-set flag and the units of an IDR picture the key flag.
inline std::vector<SWriterUnit> CutH264Units(const std::string& sStream, int iFrameMicros);
// The same stream with every start code written as 00 00 01.
inline std::string WithThreeByteStartCodes(const std::string& sStream);
// Cuts an ADTS stream into frames (frame j at j * iFrameMicros).
inline std::vector<SWriterUnit> CutAdtsFrames(const std::string& sStream, int iFrameMicros);
// The frame with a (dummy) CRC after its header: protection_absent cleared,
// two bytes added and the length field grown.
inline std::string WithAdtsCrc(const std::string& sFrame);
// Merges video and audio units by time stamp (video first on equal stamps).
inline std::vector<SWriterUnit> Interleave(const std::vector<SWriterUnit>& vVideo, const std::vector<SWriterUnit>& vAudio);

// The decoder configurations built from the streams themselves: the avcC
// from the first SPS and PPS, the AudioSpecificConfig from the first ADTS
// header. Counts its requests.
class CStreamHeaderSource : public IMP4StreamHeaderSource {
 public:
  CStreamHeaderSource(const std::string& sH264, const std::string& sAdts);
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  EMediaStreamDestination GetMediaStreamDestinationForLocalRecording(int, ESourceChannelType, int) override {
    return MSD_RECORDING;
  }
  bool RequestMP4StreamHeader(int iDeviceID, ESourceChannelType eChannelType, int iChannelIndex,
                              EMediaStreamDestination eDestination, CMemBlockPtr& header, bool& bReported) override;
  std::string m_sAvcC;
  std::string m_sAudioConfig;
  int m_iRequests = 0;
  // While false, every request fails (a stream without its header yet).
  bool m_bAvailable = true;
};

// Runs ffmpeg to make test streams in sFolder; the paths of the raw H.264
// and ADTS files. False when ffmpeg failed.
struct SStreamOptions {
  int iSeconds = 10;
  int iWidth = 640;
  int iHeight = 360;
  int iSlices = 1;
  int iAudioChannels = 2;
  int iSampleRate = 48000;
  int iVideoBitrate = 0;  // 0: the encoder's default
};
inline bool MakeFfmpegStreams(const std::string& sFolder, const SStreamOptions& options, std::string& sH264Path,
                       std::string& sAdtsPath);

// One box of an MP4 file: its type, where its payload starts and how long
// the payload is.
struct SBox {
  std::string sType;
  uint64_t ullPayload = 0;
  uint64_t ullPayloadSize = 0;
  int iHeaderSize = 0;
};
// The boxes on a path such as "moov/trak[1]/mdia/mdhd" (trak[1]: the second
// trak); false when a step is missing.
inline bool FindBox(const std::string& sFile, const std::string& sPath, SBox& box);
// The payload bytes of a box (read whole; for small boxes).
inline std::string BoxPayload(const std::string& sFile, const SBox& box);

// Signs by keeping the bytes it is handed, in order; the signature is
// "sig:" and their count.
class CRecordingSignatureService : public IMediaSignatureService {
 public:
  class CContext : public IMediaSignatureContext {
   public:
    explicit CContext(std::string& sSigned) : m_sSigned(sSigned) {}
    void SignBuffer(const void* pData, size_t uLength) override {
      m_sSigned.append(static_cast<const char*>(pData), uLength);
    }
    bool Complete(std::string& sSignature) override {
      sSignature = "sig:" + std::to_string(m_sSigned.size());
      return true;
    }
    std::string& m_sSigned;
  };
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  std::unique_ptr<IMediaSignatureContext> CreateSignatureContext() override {
    ++m_iContexts;
    return std::make_unique<CContext>(m_sSigned);
  }
  std::string m_sSigned;
  int m_iContexts = 0;
};

// ---- Implementations ----------------------------------------------------------------------------

namespace mp4test_detail {

// Offsets of the "00 00 01" of every start code, each moved back one byte
// when a fourth zero byte precedes it.
inline std::vector<size_t> StartCodes(const std::string& s) {
  std::vector<size_t> v;
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      v.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  return v;
}

inline size_t PayloadStart(const std::string& sUnit) { return sUnit.size() > 2 && sUnit[2] == 1 ? 3 : 4; }

}  // namespace mp4test_detail

inline std::vector<SWriterUnit> CutH264Units(const std::string& sStream, int iFrameMicros) {
  std::vector<SWriterUnit> vUnits;
  const std::vector<size_t> vStarts = mp4test_detail::StartCodes(sStream);
  long lFrame = -1;
  for (size_t i = 0; i < vStarts.size(); ++i) {
    const size_t uEnd = i + 1 < vStarts.size() ? vStarts[i + 1] : sStream.size();
    SWriterUnit unit;
    unit.eChannel = SCT_VIDEO;
    unit.sData = sStream.substr(vStarts[i], uEnd - vStarts[i]);
    const size_t uHeader = mp4test_detail::PayloadStart(unit.sData);
    if (unit.sData.size() <= uHeader + 1) continue;
    const int iType = static_cast<uint8_t>(unit.sData[uHeader]) & 0x1F;
    const bool bSlice = iType == 1 || iType == 5;
    // first_mb_in_slice 0 (its ue(v) is the single bit 1) starts a picture.
    if (bSlice && (static_cast<uint8_t>(unit.sData[uHeader + 1]) & 0x80)) ++lFrame;
    const long lStamp = bSlice ? lFrame : lFrame + 1;
    unit.ullTimestamp = static_cast<uint64_t>(lStamp < 0 ? 0 : lStamp) * static_cast<uint64_t>(iFrameMicros);
    unit.dwFlags = 0x03;
    if (iType == 5) unit.dwFlags |= 0x08;
    if (iType == 7 || iType == 8) unit.dwFlags |= 0x10;
    vUnits.push_back(unit);
  }
  return vUnits;
}

inline std::string WithThreeByteStartCodes(const std::string& sStream) {
  std::string sOut;
  const std::vector<size_t> vStarts = mp4test_detail::StartCodes(sStream);
  for (size_t i = 0; i < vStarts.size(); ++i) {
    const size_t uEnd = i + 1 < vStarts.size() ? vStarts[i + 1] : sStream.size();
    const std::string sUnit = sStream.substr(vStarts[i], uEnd - vStarts[i]);
    sOut += std::string("\0\0\1", 3) + sUnit.substr(mp4test_detail::PayloadStart(sUnit));
  }
  return sOut;
}

inline std::vector<SWriterUnit> CutAdtsFrames(const std::string& sStream, int iFrameMicros) {
  std::vector<SWriterUnit> vFrames;
  size_t uPos = 0;
  while (uPos + 7 <= sStream.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(sStream.data() + uPos);
    const size_t uLength = static_cast<size_t>(((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5));
    if (p[0] != 0xFF || uLength < 7 || uPos + uLength > sStream.size()) break;
    SWriterUnit frame;
    frame.eChannel = SCT_AUDIO;
    frame.ullTimestamp = static_cast<uint64_t>(vFrames.size()) * static_cast<uint64_t>(iFrameMicros);
    frame.dwFlags = 0x03;
    frame.sData = sStream.substr(uPos, uLength);
    vFrames.push_back(frame);
    uPos += uLength;
  }
  return vFrames;
}

inline std::string WithAdtsCrc(const std::string& sFrame) {
  std::string s = sFrame.substr(0, 7) + std::string(2, '\x5a') + sFrame.substr(7);
  auto* p = reinterpret_cast<uint8_t*>(&s[0]);
  p[1] &= 0xFE;
  const unsigned uLength = static_cast<unsigned>(s.size());
  p[3] = static_cast<uint8_t>((p[3] & 0xFC) | ((uLength >> 11) & 0x03));
  p[4] = static_cast<uint8_t>(uLength >> 3);
  p[5] = static_cast<uint8_t>((p[5] & 0x1F) | ((uLength & 0x07) << 5));
  return s;
}

inline std::vector<SWriterUnit> Interleave(const std::vector<SWriterUnit>& vVideo,
                                           const std::vector<SWriterUnit>& vAudio) {
  std::vector<SWriterUnit> vAll;
  size_t v = 0, a = 0;
  while (v < vVideo.size() || a < vAudio.size()) {
    if (a >= vAudio.size() || (v < vVideo.size() && vVideo[v].ullTimestamp <= vAudio[a].ullTimestamp)) {
      vAll.push_back(vVideo[v++]);
    } else {
      vAll.push_back(vAudio[a++]);
    }
  }
  return vAll;
}

inline CStreamHeaderSource::CStreamHeaderSource(const std::string& sH264, const std::string& sAdts) {
  std::string sSps, sPps;
  for (const SWriterUnit& unit : CutH264Units(sH264, 1)) {
    const std::string sNal = unit.sData.substr(mp4test_detail::PayloadStart(unit.sData));
    const int iType = static_cast<uint8_t>(sNal[0]) & 0x1F;
    if (iType == 7 && sSps.empty()) sSps = sNal;
    if (iType == 8 && sPps.empty()) sPps = sNal;
  }
  if (!sSps.empty() && !sPps.empty()) {
    m_sAvcC = std::string("\x01", 1) + sSps.substr(1, 3) + "\xFF\xE1";
    m_sAvcC += static_cast<char>(sSps.size() >> 8);
    m_sAvcC += static_cast<char>(sSps.size() & 0xFF);
    m_sAvcC += sSps + "\x01";
    m_sAvcC += static_cast<char>(sPps.size() >> 8);
    m_sAvcC += static_cast<char>(sPps.size() & 0xFF);
    m_sAvcC += sPps;
  }
  if (sAdts.size() >= 7) {
    const auto* p = reinterpret_cast<const uint8_t*>(sAdts.data());
    const unsigned uObject = static_cast<unsigned>(p[2] >> 6) + 1;
    const unsigned uRate = (p[2] >> 2) & 0x0F;
    const unsigned uChannels = static_cast<unsigned>(((p[2] & 0x01) << 2) | (p[3] >> 6));
    const unsigned uConfig = (uObject << 11) | (uRate << 7) | (uChannels << 3);
    m_sAudioConfig = std::string{static_cast<char>(uConfig >> 8), static_cast<char>(uConfig & 0xFF)};
  }
}

inline bool CStreamHeaderSource::RequestMP4StreamHeader(int, ESourceChannelType eChannelType, int,
                                                        EMediaStreamDestination, CMemBlockPtr& header,
                                                        bool& bReported) {
  ++m_iRequests;
  const std::string& s = eChannelType == SCT_VIDEO ? m_sAvcC : m_sAudioConfig;
  if (!m_bAvailable || s.empty()) {
    bReported = false;
    return false;
  }
  bReported = true;
  return header.AssignData(s.data(), static_cast<unsigned int>(s.size()));
}

inline bool MakeFfmpegStreams(const std::string& sFolder, const SStreamOptions& o, std::string& sH264Path,
                              std::string& sAdtsPath) {
  sH264Path = sFolder + "/source.h264";
  sAdtsPath = sFolder + "/source.aac";
  std::ostringstream video, audio, params;
  video << "testsrc=size=" << o.iWidth << "x" << o.iHeight << ":rate=25:duration=" << o.iSeconds;
  audio << "sine=frequency=440:sample_rate=" << o.iSampleRate << ":duration=" << o.iSeconds;
  params << "threads=1:keyint=50:min-keyint=50:scenecut=0:repeat-headers=1:slices=" << o.iSlices;
  std::vector<std::string> vArgs = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                                    "-f", "lavfi", "-i", video.str(), "-f", "lavfi", "-i", audio.str(),
                                    "-map", "0:v", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                    "-tune", "zerolatency", "-bf", "0", "-x264-params", params.str()};
  if (o.iVideoBitrate > 0) {
    vArgs.insert(vArgs.end(), {"-b:v", std::to_string(o.iVideoBitrate)});
  }
  vArgs.insert(vArgs.end(), {"-f", "h264", sH264Path, "-map", "1:a", "-c:a", "aac", "-b:a", "128k", "-ac",
                             std::to_string(o.iAudioChannels), "-f", "adts", sAdtsPath});
  return RunTool(vArgs) == 0;
}

namespace mp4test_detail {

inline uint64_t BE(const uint8_t* p, int iBytes) {
  uint64_t u = 0;
  for (int i = 0; i < iBytes; ++i) u = (u << 8) | p[i];
  return u;
}

// Bytes between a box's payload start and its first child box.
inline uint64_t ChildrenOffset(const std::string& sType) {
  if (sType == "stsd" || sType == "dref") return 8;
  if (sType == "avc1") return 78;
  if (sType == "mp4a") return 28;
  if (sType == "esds") return 4;
  return 0;
}

}  // namespace mp4test_detail

inline bool FindBox(const std::string& sFile, const std::string& sPath, SBox& box) {
  std::ifstream in(sFile, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  uint64_t ullBegin = 0, ullEnd = static_cast<uint64_t>(in.tellg());
  std::string sParentType;
  std::stringstream steps(sPath);
  std::string sStep;
  while (std::getline(steps, sStep, '/')) {
    int iWanted = 0;
    const size_t uBracket = sStep.find('[');
    if (uBracket != std::string::npos) {
      iWanted = std::stoi(sStep.substr(uBracket + 1));
      sStep = sStep.substr(0, uBracket);
    }
    uint64_t ullPos = ullBegin + mp4test_detail::ChildrenOffset(sParentType);
    bool bFound = false;
    while (ullPos + 8 <= ullEnd) {
      uint8_t ab[16];
      in.seekg(static_cast<std::streamoff>(ullPos));
      in.read(reinterpret_cast<char*>(ab), 16);
      in.clear();
      uint64_t ullSize = mp4test_detail::BE(ab, 4);
      const std::string sType(reinterpret_cast<char*>(ab + 4), 4);
      int iHeader = 8;
      if (ullSize == 1) {
        ullSize = mp4test_detail::BE(ab + 8, 8);
        iHeader = 16;
      } else if (ullSize == 0) {
        ullSize = ullEnd - ullPos;
      }
      if (ullSize < static_cast<uint64_t>(iHeader) || ullPos + ullSize > ullEnd) return false;
      if (sType == sStep && iWanted-- == 0) {
        box.sType = sType;
        box.iHeaderSize = iHeader;
        box.ullPayload = ullPos + static_cast<uint64_t>(iHeader);
        box.ullPayloadSize = ullSize - static_cast<uint64_t>(iHeader);
        ullBegin = box.ullPayload;
        ullEnd = box.ullPayload + box.ullPayloadSize;
        sParentType = sType;
        bFound = true;
        break;
      }
      ullPos += ullSize;
    }
    if (!bFound) return false;
  }
  return true;
}

inline std::string BoxPayload(const std::string& sFile, const SBox& box) {
  std::ifstream in(sFile, std::ios::binary);
  std::string s(static_cast<size_t>(box.ullPayloadSize), '\0');
  in.seekg(static_cast<std::streamoff>(box.ullPayload));
  in.read(&s[0], static_cast<std::streamsize>(s.size()));
  return s;
}

}  // namespace vrxtest

// Feeds arbitrary bytes to the FLV and AVI writers as the recorder would:
// packets of audio (AAC as ADTS frames, or PCM) and video (start codes,
// access units) with stamps and flags taken from the input, through the
// time-stamp ordering of a file with both channels, then closes the file.
// Nothing may read outside the packets, and the file must read back whole:
// FLV tags whose sizes and back-pointers agree, or RIFF lists whose sizes
// add up and an "idx1" whose entries point at chunk headers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/Numbers.h"
#include "core/Sticky.h"
#include "fuzz/writer_fuzz_support.h"
#include "records/CaptureDeviceStatus.h"
#include "recording/writers/AVIFileFormatWriter.h"
#include "recording/writers/FLVFileFormatWriter.h"

namespace {

struct SFolder {
  SFolder() {
    char acTemplate[] = "/tmp/vrx_container_writers_fuzz.XXXXXX";
    if (mkdtemp(acTemplate) == nullptr) abort();
    m_sDir = acTemplate;
  }
  ~SFolder() {
    for (const char* szName : {"/f.flv", "/f.avi", "/f.mif"}) unlink((m_sDir + szName).c_str());
    rmdir(m_sDir.c_str());
  }
  std::string m_sDir;
};

std::string ReadAll(const std::string& sPath) {
  std::string s;
  FILE* pFile = fopen(sPath.c_str(), "rb");
  if (pFile == nullptr) __builtin_trap();
  char ab[65536];
  size_t n = 0;
  while ((n = fread(ab, 1, sizeof(ab), pFile)) > 0) s.append(ab, n);
  fclose(pFile);
  return s;
}

uint32_t BE24(const std::string& s, size_t u) {
  return (static_cast<uint8_t>(s[u]) << 16) | (static_cast<uint8_t>(s[u + 1]) << 8) | static_cast<uint8_t>(s[u + 2]);
}

void CheckFlv(const std::string& s) {
  if (s.size() < 13 || s.compare(0, 3, "FLV") != 0) __builtin_trap();
  size_t u = 13;
  while (u < s.size()) {
    if (u + 11 > s.size()) __builtin_trap();
    const uint32_t dwSize = BE24(s, u + 1);
    if (u + 11 + dwSize + 4 > s.size()) __builtin_trap();
    if (mu::FourBytesToIntBE(s.data() + u + 11 + dwSize) != dwSize + 11) __builtin_trap();
    u += 11 + dwSize + 4;
  }
}

void WalkRiff(const std::string& s, size_t uStart, size_t uEnd, size_t& uMovi, size_t& uIdx, size_t& uIdxSize,
              std::set<size_t>& chunks) {
  size_t u = uStart;
  while (u < uEnd) {
    if (u + 8 > uEnd) __builtin_trap();
    const uint32_t dwSize = mu::FourBytesToIntLE(s.data() + u + 4);
    if (u + 8 + dwSize > uEnd) __builtin_trap();
    if (s.compare(u, 4, "LIST") == 0) {
      if (dwSize < 4) __builtin_trap();
      if (s.compare(u + 8, 4, "movi") == 0) uMovi = u + 8;
      WalkRiff(s, u + 12, u + 8 + dwSize, uMovi, uIdx, uIdxSize, chunks);
    } else {
      chunks.insert(u);
      if (s.compare(u, 4, "idx1") == 0) {
        uIdx = u + 8;
        uIdxSize = dwSize;
      }
    }
    u += 8 + dwSize + (dwSize & 1);
  }
  if (u != uEnd) __builtin_trap();
}

void CheckAvi(const std::string& s) {
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || mu::FourBytesToIntLE(s.data() + 4) != s.size() - 8) {
    __builtin_trap();
  }
  size_t uMovi = 0, uIdx = 0, uIdxSize = 0;
  std::set<size_t> chunks;
  WalkRiff(s, 12, s.size(), uMovi, uIdx, uIdxSize, chunks);
  if (uIdx == 0 || uIdxSize % 16 != 0) __builtin_trap();
  for (size_t i = 0; i < uIdxSize / 16; ++i) {
    const size_t uAt = uMovi + mu::FourBytesToIntLE(s.data() + uIdx + 16 * i + 8);
    if (uMovi == 0 || chunks.count(uAt) == 0) __builtin_trap();
    if (mu::FourBytesToIntLE(s.data() + uAt + 4) != mu::FourBytesToIntLE(s.data() + uIdx + 16 * i + 12)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 18)) return 0;
  static SFolder s_folder;
  static vrxfuzz::CFixedHeaders s_headers;
  const std::string sBase = s_folder.m_sDir + "/f";
  const bool bAvi = uSize > 0 && (pData[0] & 2);
  const bool bVideo = uSize > 0 && (pData[0] & 1);
  const bool bPcm = uSize > 0 && (pData[0] & 4);
  CStickyPtr<CFileFormatStreamWriter> pWriter(
      bAvi ? static_cast<CFileFormatStreamWriter*>(new AutoDeleteThreadObjectImpl<CAVIFileFormatWriter>())
           : new AutoDeleteThreadObjectImpl<CFLVFileFormatWriter>());
  CFileFormatStreamWriter& writer = *pWriter.Get();
  if (!writer.Create(std::wstring(sBase.begin(), sBase.end()), bAvi ? L".avi" : L".flv", L".mif")) __builtin_trap();
  writer.SetProtocolManagement(&s_headers);
  writer.SetChannels(1, 0, bVideo ? 0 : -1);
  writer.m_VideoAttributes.m_eCodec = MEDIA_CODEC_H264;
  writer.m_VideoAttributes.m_ImageSize = {uSize > 1 ? pData[1] * 8 : 0, uSize > 2 ? pData[2] * 8 : 0};
  writer.m_VideoAttributes.m_iFrameRate = 25;
  writer.m_VideoAttributes.m_wsName = (uSize > 0 && (pData[0] & 8)) ? L"Cam" : L"";
  writer.m_AudioAttributes.m_eCodec = bPcm ? MEDIA_CODEC_PCM : MEDIA_CODEC_AAC;
  writer.m_AudioAttributes.m_iSampleRate = uSize > 3 ? pData[3] * 400 : 0;
  writer.m_AudioAttributes.m_iNumberOfChannels = uSize > 4 ? pData[4] & 7 : 0;
  writer.m_AudioAttributes.m_iChannelSampleSize = 2;
  writer.Prepare();
  if (!writer.WriteFileHeader()) __builtin_trap();
  // Packets: a control byte (bit 0 video, bit 1 key frame, bit 2 parameter
  // sets, bits 3-7 stamp step in milliseconds), a length byte, the data.
  size_t uPos = 5;
  uint64_t ullStamp = 1000000;
  while (uPos + 2 <= uSize && writer.IsValid()) {
    const uint8_t bControl = pData[uPos];
    const size_t uLength = std::min<size_t>(pData[uPos + 1] * 4u + 1u, uSize - uPos - 2);
    uPos += 2;
    ullStamp += static_cast<uint64_t>(bControl >> 3) * 1000;
    writer.m_eCurrentChannelType = (bControl & 1) ? SCT_VIDEO : SCT_AUDIO;
    writer.m_ullCurrentTimestamp = ullStamp;
    writer.m_dwCurrentFlags = 3u | ((bControl & 2) ? 8u : 0u) | ((bControl & 4) ? 0x10u : 0u);
    // The packet in its own allocation, so a read past its end is caught.
    std::vector<uint8_t> vPacket(pData + uPos, pData + uPos + uLength);
    if (!vPacket.empty()) (void)writer.Write(vPacket.data(), static_cast<int>(vPacket.size()));
    uPos += uLength;
  }
  writer.Close();
  const std::string sFile = ReadAll(sBase + (bAvi ? ".avi" : ".flv"));
  if (bAvi) {
    CheckAvi(sFile);
  } else {
    CheckFlv(sFile);
  }
  return 0;
}

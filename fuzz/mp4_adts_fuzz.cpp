// Feeds arbitrary bytes to the MP4 writer as the recorder would: packets of
// audio (ADTS splitting, header stripping) and video (start codes, access
// units) with stamps and flags taken from the input, through the time-stamp
// ordering of a file with both channels, then closes the file. Nothing may
// read outside the packets, and the file must be a sequence of whole boxes
// whose sizes add up to its length.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Numbers.h"
#include "core/Sticky.h"
#include "fuzz/writer_fuzz_support.h"
#include "recording/writers/MP4FileFormatWriter.h"

namespace {

struct SFolder {
  SFolder() {
    char acTemplate[] = "/tmp/vrx_mp4_adts_fuzz.XXXXXX";
    if (mkdtemp(acTemplate) == nullptr) abort();
    m_sDir = acTemplate;
  }
  ~SFolder() {
    unlink((m_sDir + "/f.mp4").c_str());
    unlink((m_sDir + "/f.mif").c_str());
    rmdir(m_sDir.c_str());
  }
  std::string m_sDir;
};

const std::string& Folder() {
  static SFolder s_folder;
  return s_folder.m_sDir;
}

void CheckBoxes(const std::string& sPath) {
  FILE* pFile = fopen(sPath.c_str(), "rb");
  if (pFile == nullptr) __builtin_trap();
  fseeko(pFile, 0, SEEK_END);
  const uint64_t ullEnd = static_cast<uint64_t>(ftello(pFile));
  uint64_t ullPos = 0;
  while (ullPos < ullEnd) {
    uint8_t ab[16];
    fseeko(pFile, static_cast<off_t>(ullPos), SEEK_SET);
    if (fread(ab, 1, 16, pFile) < 8) __builtin_trap();
    uint64_t ullSize = mu::FourBytesToIntBE(ab);
    if (ullSize == 1) ullSize = mu::EightBytesToIntBE(ab + 8);
    if (ullSize < 8 || ullPos + ullSize > ullEnd) __builtin_trap();
    ullPos += ullSize;
  }
  fclose(pFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 18)) return 0;
  static vrxfuzz::CFixedHeaders s_headers;
  const std::string sBase = Folder() + "/f";
  CStickyPtr<CMP4FileFormatWriter> pWriter(new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>());
  CMP4FileFormatWriter& writer = *pWriter.Get();
  if (!writer.Create(std::wstring(sBase.begin(), sBase.end()), L".mp4", L".mif")) __builtin_trap();
  writer.SetProtocolManagement(&s_headers);
  const bool bVideo = uSize > 0 && (pData[0] & 1);
  writer.SetChannels(1, 0, bVideo ? 0 : -1);
  writer.m_VideoAttributes.m_ImageSize = {uSize > 1 ? pData[1] * 8 : 0, uSize > 2 ? pData[2] * 8 : 0};
  writer.m_VideoAttributes.m_iFrameRate = 25;
  writer.m_AudioAttributes.m_iSampleRate = uSize > 3 ? pData[3] * 400 : 0;
  writer.m_AudioAttributes.m_iNumberOfChannels = uSize > 4 ? pData[4] & 7 : 0;
  writer.Prepare();
  if (!writer.WriteFileHeader()) __builtin_trap();
  // Packets: a control byte (bit 0 video, bit 1 key frame, bit 2 parameter
  // sets, bits 3-7 stamp step in milliseconds), a length byte, the data.
  size_t uPos = 5;
  uint64_t ullStamp = 1000000;
  while (uPos + 2 <= uSize) {
    const uint8_t bControl = pData[uPos];
    const size_t uLength = std::min<size_t>(pData[uPos + 1] * 4u + 1u, uSize - uPos - 2);
    uPos += 2;
    ullStamp += static_cast<uint64_t>(bControl >> 3) * 1000;
    writer.m_eCurrentChannelType = (bControl & 1) ? SCT_VIDEO : SCT_AUDIO;
    writer.m_ullCurrentTimestamp = ullStamp;
    writer.m_dwCurrentFlags = 3u | ((bControl & 2) ? 8u : 0u) | ((bControl & 4) ? 0x10u : 0u);
    // The packet in its own allocation, so a read past its end is caught.
    std::vector<uint8_t> vPacket(pData + uPos, pData + uPos + uLength);
    if (!vPacket.empty() && writer.Write(vPacket.data(), static_cast<int>(vPacket.size())) !=
                                static_cast<int>(vPacket.size())) {
      __builtin_trap();
    }
    uPos += uLength;
  }
  writer.Close();
  CheckBoxes(sBase + ".mp4");
  return 0;
}

// The record that lets an MP4 file left open be completed.
#include "recording/writers/MP4OpenFileRecord.h"

#include <cstring>

#include "core/Numbers.h"

namespace {

// Turns the open-file record into one flat byte string and back. ToBytes and FromBytes walk the
// same fields in the same order, so a change to one layout must be made in the other as well.
// FromBytes fills a local record and copies it over this object only after the last check has
// passed.
constexpr char MAGIC[4] = {'V', 'R', 'X', 'O'};
constexpr uint32_t VERSION = 1;
// Magic 4, version 4, flags 1, six fields 24 and creation time 8 make 41 bytes. The two length
// words are not counted, so the shortest record, with both headers empty, is 49 bytes.
constexpr size_t FIXED_SIZE = 4 + 4 + 1 + 6 * 4 + 8;

void Put32(std::string& s, uint32_t u) {
  char ab[4];
  mu::IntToFourBytesLE(u, ab);
  s.append(ab, 4);
}

}  // namespace

std::string SMP4OpenFileRecord::ToBytes() const {
  std::string s(MAGIC, 4);
  Put32(s, VERSION);
  s.push_back(static_cast<char>((m_bVideo ? 1 : 0) | (m_bAudio ? 2 : 0)));
  for (int32_t i : {m_iWidth, m_iHeight, m_iFrameRate, m_iSampleRate, m_iAudioChannels, m_iAudioBitrate}) {
    Put32(s, static_cast<uint32_t>(i));
  }
  char ab[8];
  mu::IntToEightBytesLE(m_ullCreationTime, ab);
  s.append(ab, 8);
  for (const std::string* p : {&m_sVideoHeader, &m_sAudioHeader}) {
    Put32(s, static_cast<uint32_t>(p->size()));
    s += *p;
  }
  return s;
}

bool SMP4OpenFileRecord::FromBytes(const uint8_t* pData, size_t nLength) {
  if (pData == nullptr || nLength < FIXED_SIZE + 8 || std::memcmp(pData, MAGIC, 4) != 0 ||
      mu::FourBytesToIntLE(pData + 4) != VERSION || (pData[8] & ~3u) != 0) {
    return false;
  }
  SMP4OpenFileRecord record;
  record.m_bVideo = (pData[8] & 1) != 0;
  record.m_bAudio = (pData[8] & 2) != 0;
  int32_t* apFields[] = {&record.m_iWidth,      &record.m_iHeight,        &record.m_iFrameRate,
                         &record.m_iSampleRate, &record.m_iAudioChannels, &record.m_iAudioBitrate};
  size_t n = 9;
  for (int32_t* p : apFields) {
    *p = static_cast<int32_t>(mu::FourBytesToIntLE(pData + n));
    n += 4;
  }
  record.m_ullCreationTime = mu::EightBytesToIntLE(pData + n);
  n += 8;
  for (std::string* p : {&record.m_sVideoHeader, &record.m_sAudioHeader}) {
    if (nLength - n < 4) return false;
    const size_t nHeader = mu::FourBytesToIntLE(pData + n);
    n += 4;
    // Compared with the bytes left rather than added to n, so a huge length cannot overflow the
    // sum.
    if (nHeader > MAX_HEADER || nHeader > nLength - n) return false;
    p->assign(reinterpret_cast<const char*>(pData + n), nHeader);
    n += nHeader;
  }
  if (n != nLength) return false;
  *this = record;
  return true;
}

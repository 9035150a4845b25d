// A mixed MP4 file begun as the recorder begins one: device 7, video and
// audio channel 0, 25 pictures a second, 48 kHz stereo AAC at 128 kbit/s.
#pragma once

#include <string>

#include "recording/writers/MP4FileFormatWriter.h"
#include "support/test_tools.h"

namespace vrxtest {

// Create, channels, attributes, scrambling (with a key), Prepare and the
// file header; false when the files could not be made or the header written.
inline bool BeginMixedMp4(CMP4FileFormatWriter& writer, const std::string& sBase, IMP4StreamHeaderSource& headers,
                          int iWidth, int iHeight, const std::wstring& wsKey = std::wstring()) {
  if (!writer.Create(Wide(sBase), L".mp4", L".mif")) return false;
  writer.SetProtocolManagement(&headers);
  writer.SetChannels(7, 0, 0);
  writer.EncryptFile(!wsKey.empty(), wsKey);
  writer.m_VideoAttributes.m_ImageSize.m_iWidth = iWidth;
  writer.m_VideoAttributes.m_ImageSize.m_iHeight = iHeight;
  writer.m_VideoAttributes.m_iFrameRate = 25;
  writer.m_AudioAttributes.m_iSampleRate = 48000;
  writer.m_AudioAttributes.m_iNumberOfChannels = 2;
  writer.m_AudioAttributes.m_iBitrate = 128000;
  writer.Prepare();
  return writer.WriteFileHeader();
}

}  // namespace vrxtest

// The raw and WAV writers: frames one after the other, the WAV header at
// close.
#include "recording/writers/RawFileFormatWriter.h"

#include "core/FunctionState.h"
#include "core/TextHelpers.h"

// Stores each frame as an index record followed by its bare payload; the WAV writer puts a header
// in front that can be filled in only once the data size is known. WriteFrame is the step both
// formats share and keeps the byte count that ends a WAV file in time. At close the WAV writer
// rewrites its header while the file is still open, then hands over to the raw Close, which resets
// the counters.
int CRawFileFormatWriter::WriteFrame(const void* pData, int iSize) {
  if (pData == nullptr || iSize <= 0 || !IsValid()) return 0;
  if (m_bFirstWrite) {
    m_bFirstWrite = false;
    m_ullFirstTimestamp = m_ullCurrentTimestamp;
  }
  WriteIndexRecord(m_eCurrentChannelType, m_dwCurrentFlags, 0, m_ullCurrentTimestamp, static_cast<uint32_t>(iSize));
  const int iWritten = WriteMediaFile(pData, iSize);
  m_ullDataBytes += static_cast<uint64_t>(iWritten);
  ++m_iFramesWritten;
  return iWritten;
}

int CRawFileFormatWriter::Write(const void* pData, int iSize) {
  FUNC_STATE_ENTRY("RAWW::Write");
  return WriteFrame(pData, iSize);
}

void CRawFileFormatWriter::Close() {
  FUNC_STATE_ENTRY("RAWW::Close");
  CFileFormatStreamWriter::Close();
  m_bFirstWrite = true;
  m_ullDataBytes = 0;
}

int CWAVFileFormatWriter::BytesPerSample(const SAudioChannelAttributes& attributes) {
  const int iSize = attributes.m_iChannelSampleSize;
  if (iSize <= 0) return 2;
  // 16 gives 2 and 24 gives 3; a value below 8, such as 2, is taken as bytes already.
  return iSize >= 8 ? iSize / 8 : iSize;  // a size given in bits
}

bool CWAVFileFormatWriter::WriteFileHeader() {
  const unsigned char abZero[mu::WAVE_HEADER_SIZE] = {};
  return WriteMediaFile(abZero, mu::WAVE_HEADER_SIZE) == mu::WAVE_HEADER_SIZE;
}

bool CWAVFileFormatWriter::IsGapTooLong(ESourceChannelType /*eChannel*/, uint64_t /*ullTimestamp*/) const {
  return m_ullDataBytes >= MAX_DATA_BYTES;
}

void CWAVFileFormatWriter::Close() {
  FUNC_STATE_ENTRY("WAVW::Close");
  if (IsValid()) {
    const uint64_t ullSize = GetLastMediaFilePosition();
    // A file shorter than its header counts as no data, since the unsigned subtraction would wrap.
    const uint64_t ullData = ullSize > static_cast<uint64_t>(mu::WAVE_HEADER_SIZE)
                                 ? ullSize - static_cast<uint64_t>(mu::WAVE_HEADER_SIZE)
                                 : 0;
    unsigned char abHeader[mu::WAVE_HEADER_SIZE];
    mu::SetWaveHeader(abHeader, m_AudioAttributes.m_iNumberOfChannels > 0 ? m_AudioAttributes.m_iNumberOfChannels : 1,
                      BytesPerSample(m_AudioAttributes), m_AudioAttributes.m_iSampleRate,
                      static_cast<unsigned int>(ullData));
    if (SetMediaFilePosition(0)) {
      (void)WriteMediaFile(abHeader, mu::WAVE_HEADER_SIZE);
      (void)SetMediaFilePosition(ullSize);
    }
  }
  // Comes last because the header rewrite above needs the open file.
  CRawFileFormatWriter::Close();
}

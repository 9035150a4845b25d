// CRevarazAudioOutStream and CSoundWriter.
#include "media/RevarazAudioOutStream.h"

#include <cstring>

#include "core/TextLogger.h"

// Carries compressed audio packets through a ring buffer to a decoder thread, whose output
// CSoundWriter passes to the sound device. The constructor makes the ring; SetEnv then builds the
// writer and the decoder, connects them and starts the thread. HandlePacket stores each packet as
// a length followed by its data and drops what does not fit, so the caller is not made to wait for
// room. Terminate marks the end of the stream on the ring.
int CSoundWriter::Write(const void* pData, int iSize) {
  if (!m_pSound || !pData || iSize <= 0) return 0;
  return m_pSound->Write(static_cast<const unsigned char*>(pData), iSize) ? iSize : 0;
}

CRevarazAudioOutStream::CRevarazAudioOutStream() {
  m_pRing.Reset(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>);
  // A ring without its memory is given up; the methods that use it then return without doing
  // anything.
  if (!m_pRing->SetBufferSize(kPreDecodeRingSize)) m_pRing.Reset();
}

CRevarazAudioOutStream::~CRevarazAudioOutStream() { ReleaseResources(); }

bool CRevarazAudioOutStream::SetEnv(CMutualExclusion* pCodecMutex, CCodecEngine* pEngine, CRevarazSound* pSound) {
  if (!pSound) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: parameter error sound device not defined",
                    "bool CRevarazAudioOutStream::SetEnv(CMutualExclusion*, CCodecEngine*, CRevarazSound*)");
    return false;
  }
  m_pSound = pSound;
  m_pWriter.Reset(new AutoDeleteThreadObjectImpl<CSoundWriter>);
  m_pWriter->SetEnv(pSound);
  m_pDecoder.Reset(new AutoDeleteThreadObjectImpl<CAACDecoder>);
  m_pDecoder->SetMutex(pCodecMutex);
  m_pDecoder->SetCodecEngine(pEngine);
  m_pDecoder->SetOutput(m_pWriter.Get());
  m_pDecoder->SetInputBuffer(m_pRing.Get());
  // Must follow the assignments of the sound device and the decoder, as it does nothing while
  // either is missing, and it gives the decoder its format before the thread starts.
  UpdateSoundParameters();
  m_pDecoder->StartDecoderThread();
  return true;
}

void CRevarazAudioOutStream::HandlePacket(const SMediaPacket& packet) {
  if (!packet.pData || packet.iDataLength <= 0 || !m_pRing) return;
  // Subtracting from the ring size, not adding to the packet length, keeps a huge length from
  // overflowing; past this check the addition below cannot overflow either.
  if (packet.iDataLength > kPreDecodeRingSize - 4) return;  // can never fit
  const int iRecord = packet.iDataLength + 4;
  unsigned char* pBlock = static_cast<unsigned char*>(m_pRing->AllocateBlock(iRecord));
  if (!pBlock) return;
  // The length is written lowest byte first whatever the processor's byte order: 300 becomes 44,
  // 1, 0, 0.
  const uint32_t uLength = static_cast<uint32_t>(packet.iDataLength);
  const unsigned char aLength[4] = {static_cast<unsigned char>(uLength), static_cast<unsigned char>(uLength >> 8),
                                    static_cast<unsigned char>(uLength >> 16), static_cast<unsigned char>(uLength >> 24)};
  std::memcpy(pBlock, aLength, 4);
  std::memcpy(pBlock + 4, packet.pData, static_cast<size_t>(packet.iDataLength));
  // Committed only when length and data are both in place, as one record.
  m_pRing->CommitWrittenBlock(pBlock, iRecord);
}

void CRevarazAudioOutStream::ResetBuffer() {
  if (!m_pRing) return;
  // With the decoder reading, it empties the ring itself between records;
  // an empty ring holds nothing to drop (and no record being decoded).
  if (!m_pDecoder || !m_pDecoder->IsThreadRunning()) m_pRing->Reset();
  else if (m_pRing->GetReadQueueLength() > 0) m_pDecoder->RequestInputFlush();
}

void CRevarazAudioOutStream::UpdateSoundParameters() {
  if (m_pDecoder && m_pSound) m_pDecoder->SetHWParams(m_pSound->GetSampleRate(), m_pSound->GetNumChannels());
}

void CRevarazAudioOutStream::Terminate() {
  if (m_pRing) m_pRing->SetEndOfStream();
}

int CRevarazAudioOutStream::ResourcesReport(char* szBuffer, int iSize) const {
  return m_pDecoder ? m_pDecoder->ResourcesReport(szBuffer, iSize) : 0;
}

void CRevarazAudioOutStream::ReleaseResources() {
  // The decoder goes first because it was given the ring as input and the writer as output.
  m_pDecoder.Reset();
  m_pRing.Reset();
  m_pWriter.Reset();
}

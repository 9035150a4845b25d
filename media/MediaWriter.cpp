// The media writer: its queues' life and the figures it passes on.
#include "media/MediaWriter.h"

#include <algorithm>

#include "core/FunctionState.h"
#include "core/TextLogger.h"

// Fronts two independent packet queues, one for recording and one for broadcast, and forwards
// puts, emptying and requests for figures to one or both of them. Init binds the hub and the
// device before Start launches the threads; Terminate stops both threads, waits for them and only
// then lets the hub go. m_bTerminated is true until Start, so destroying a writer that was never
// started runs no termination.
CMediaWriter::CMediaWriter(IMediaPacketsSplitter* pSplitter)
    : m_pRemoteQueue(new AutoDeleteThreadObjectImpl<CBroadcastMediaQueue>(pSplitter)),
      m_pLocalQueue(new AutoDeleteThreadObjectImpl<CRecordingMediaQueue>()) {}

CMediaWriter::~CMediaWriter() {
  if (!m_bTerminated) Terminate();
}

void CMediaWriter::Init(IMediaWriterHub* pHub, IMediaWriterDevice* pDevice, int iMaxPacketDataSize) {
  m_pHub = pHub;
  m_pRemoteQueue->Init(pHub, pDevice);
  m_pLocalQueue->Init(pHub, pDevice);
  m_pRemoteQueue->InitSplitter(iMaxPacketDataSize);
}

void CMediaWriter::SetClock(ISchedulerClock* pClock) {
  m_pRemoteQueue->SetClock(pClock);
  m_pLocalQueue->SetClock(pClock);
}

bool CMediaWriter::Start() {
  FUNC_STATE_ENTRY("MW::St");
  // Cleared before either thread starts, so that the destructor also ends a start that only half
  // succeeded. Both starts are tried: when the local thread fails, the remote one is still
  // launched and the result is false.
  m_bTerminated = false;
  const bool bLocal = m_pLocalQueue->Start("Local Media Recording");
  const bool bRemote = m_pRemoteQueue->Start("Remote Media Broadcast");
  return bLocal && bRemote;
}

int CMediaWriter::PutLocal(EQueueType eQueue, const SMediaPacket* pPacket) {
  return m_pLocalQueue->Put(eQueue, pPacket) ? 1 : 0;
}

int CMediaWriter::PutRemote(EQueueType eQueue, const SMediaPacket* pPacket) {
  return m_pRemoteQueue->Put(eQueue, pPacket) ? 1 : 0;
}

int CMediaWriter::PutBoth(EQueueType eQueue, const SMediaPacket* pPacket) {
  // The local result is dropped: with the recording ring full and room in the broadcast ring,
  // PutBoth returns 1.
  PutLocal(eQueue, pPacket);
  return PutRemote(eQueue, pPacket);
}

void CMediaWriter::EmptyVideoQueue(EMediaStreamDestination eDestination) {
  if (eDestination == MSD_RECORDING)
    m_pLocalQueue->EmptyVideoQueue();
  else
    m_pRemoteQueue->EmptyVideoQueue();
}

void CMediaWriter::EmptyQueues() {
  m_pLocalQueue->EmptyQueues();
  m_pRemoteQueue->EmptyQueues();
}

void CMediaWriter::GetLocalQueueLength(int& iPackets, int& iBytes) const {
  m_pLocalQueue->GetQueueLength(iPackets, iBytes);
}

void CMediaWriter::GetRemoteQueueLength(int& iPackets, int& iBytes) const {
  m_pRemoteQueue->GetQueueLength(iPackets, iBytes);
}

long long CMediaWriter::GetLocalQueueDelayTime() const { return m_pLocalQueue->GetLastQueueDelayTime(); }

long long CMediaWriter::GetRemoteQueueDelayTime() const { return m_pRemoteQueue->GetLastQueueDelayTime(); }

long long CMediaWriter::GetAndResetLocalQueueDroppedPacketsSize() {
  return m_pLocalQueue->GetAndResetDroppedPacketsSize();
}

long long CMediaWriter::GetAndResetRemoteQueueDroppedPacketsSize() {
  return m_pRemoteQueue->GetAndResetDroppedPacketsSize();
}

void CMediaWriter::SetMaxPacketDataSize(int iBytes) { m_pRemoteQueue->SetMaxPacketDataSize(iBytes); }

void CMediaWriter::Terminate() {
  FUNC_STATE_ENTRY("MW::Term");
  m_bTerminated = true;
  // Both queues are told to stop before either wait begins, so the threads wind down side by side.
  m_pLocalQueue->Terminate();
  m_pRemoteQueue->Terminate();
  if (m_pHub) {
    if (IScheduler* pScheduler = m_pHub->GetLocalStorageScheduler()) pScheduler->AbortAll();
  }
  // Each wait lasts at most 1000 ms, so the two together take up to 2 seconds; a timeout is logged
  // and the termination goes on.
  if (!m_pLocalQueue->WaitForThread(THREAD_END_WAIT_MS))
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Timeout waiting for local write queue.");
  if (!m_pRemoteQueue->WaitForThread(THREAD_END_WAIT_MS))
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Timeout waiting for remote write queue.");
  // Released after the waits, so that a thread ending in time keeps its hub to the last step.
  m_pLocalQueue->ReleaseHub();
  m_pRemoteQueue->ReleaseHub();
  m_pHub.Reset();
}

int CMediaWriter::ResourcesReport(char* szBuffer, int iSize) const {
  FUNC_STATE_ENTRY("MW::RR");
  if (szBuffer == nullptr || iSize <= 1) return 0;
  int iLength = 0;
  auto append = [&](const char* szText) {
    // snprintf returns the length the whole text needs, not what it wrote. With 10 bytes left, the
    // 20-character local heading returns 20 but stores 9 and the terminator; the clamp adds 9, so
    // iLength stays at or below iSize - 1.
    const int iWritten = snprintf(szBuffer + iLength, static_cast<size_t>(iSize - iLength), "%s", szText);
    if (iWritten > 0) iLength += std::min(iWritten, iSize - iLength - 1);
  };
  append("Local Media Queue:\r\n");
  iLength += m_pLocalQueue->ResourcesReport(szBuffer + iLength, iSize - iLength);
  append("Remote Media Queue:\r\n");
  iLength += m_pRemoteQueue->ResourcesReport(szBuffer + iLength, iSize - iLength);
  return iLength;
}

int CMediaWriter::WriteStateReports(char* szBuffer, int iSize) {
  if (szBuffer == nullptr || iSize <= 1) return 0;
  int iLength = m_pLocalQueue->WriteStateReport(szBuffer, iSize);
  // At iSize - 1 only the terminator's byte is left, so the remote report is skipped.
  if (iLength < iSize - 1) iLength += m_pRemoteQueue->WriteStateReport(szBuffer + iLength, iSize - iLength);
  return iLength;
}

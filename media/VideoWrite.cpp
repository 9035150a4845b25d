// The "Write Video" thread: access units into media packets.
#include "media/VideoWrite.h"

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextLogger.h"
#include "media/MediaPacketParser.h"
#include "media/MediaWriter.h"
#include "media/VideoEncoderParams.h"
#include "media/VideoWriterData.h"

// Moves encoded access units from the input fifo to the media writer and recycles what carried
// them. ThreadMain takes an item, PacketizeBuffer splits it, SetMediaPacket numbers and labels the
// packets, and DivideAndDistributeMediaPacket puts them in the queues the entry feeds. Then the
// buffer handle goes to the output fifo and the item to its pool, in that order. SetQueues and
// SetHDCapacity have to come before Initialize, which sizes the buffer table once and fills the
// output fifo, and Initialize before StartVideoWrite.
CVideoWrite::~CVideoWrite() {
  m_pInput.Reset();
  m_pOutput.Reset();
  m_outputBuffers.Uninitialize();
}

void CVideoWrite::SetQueues(IFifo<SVideoWriterData*>* pInput, IFifo<plat::Buffer_Handle>* pOutput) {
  m_pInput = pInput;
  m_pOutput = pOutput;
}

bool CVideoWrite::Initialize(int iDeviceID, CMediaWriter* pMediaWriter, IHubMediaDistribution* pProtocol) {
  FUNC_STATE_ENTRY("VidWrt::Init");
  m_pMediaWriter = pMediaWriter;
  m_iDeviceID = iDeviceID;
  m_pProtocol = pProtocol;
  // A repeated call takes the new writer, device id and protocol but stops here, so the same
  // buffers do not enter the free fifo twice.
  if (m_outputBuffers.IsInitialized()) return true;
  const int iCount = m_bHDCapacity ? HD_BUFFERS : SD_BUFFERS;
  const int32_t iSize = m_bHDCapacity ? HD_BUFFER_BYTES : SD_BUFFER_BYTES;
  if (!m_outputBuffers.Initialize("Video Write", iCount, iSize, CBufferTable::BufferBasic, false)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to initialize buffer table",
                    "bool CVideoWrite::Initialize(int, CMediaWriter*, IHubMediaDistribution*)");
    return false;
  }
  if (m_pOutput) m_outputBuffers.FillFifo(m_pOutput.Get());
  return true;
}

bool CVideoWrite::StartVideoWrite() {
  // Reset and flag come before the start: a thread that ended at once would otherwise have its
  // signal wiped, and WaitForThreadEnd would wait in vain.
  m_evThreadEnded.Reset();
  m_bThreadRunning = true;
  if (StartThread("Write Video", nullptr, nullptr)) return true;
  m_bThreadRunning = false;
  m_evThreadEnded.Signal();
  return false;
}

bool CVideoWrite::WaitForThreadEnd(unsigned long ulMilliseconds) {
  if (!m_bThreadRunning.load()) return true;
  return m_evThreadEnded.Wait(ulMilliseconds);
}

int CVideoWrite::ThreadMain(void*) {
  FUNC_STATE_ENTRY("VidWrt::thMain");
  const char* szStage = "start";
  FUNC_STATE_PARAM(szStage);
  int iFrameCount = 0;
  FUNC_STATE_PARAM(iFrameCount);
  for (;;) {
    szStage = "Get input buffer";
    SVideoWriterData* pItem = nullptr;
    if (!m_pInput || !m_pInput->Get(&pItem)) break;
    // Compared by address before the item is read. While no marker is set it is null, so a null
    // item ends the loop here; with a marker set, a null item is skipped below.
    if (pItem == m_pEndOfStreamMarker) break;
    if (!pItem) continue;
    ++iFrameCount;
    m_iFrameCount = iFrameCount;
    szStage = "Handle input buffer";
    PacketizeBuffer(pItem);
    mu::ThreadContextSwitch("Video Write");
    szStage = "Return input buffer";
    // The packets point into this buffer, so it goes back only once PacketizeBuffer has returned.
    // A missing output fifo counts as error -1; after an error the loop logs and carries on.
    const int iResult = m_pOutput ? m_pOutput->Put(pItem->m_hOutBuf) : -1;
    if (iResult != 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                      "Error in %s: Error %d on return buffer to capture thread.",
                      "virtual unsigned int CVideoWrite::ThreadMain(void*)", iResult);
    }
    // Last, because Allocate may refill a freed slot at once and the handle read above would then
    // be another unit's.
    pItem->Free();
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "%s - Exiting VideoWrite Thread.",
                  "virtual unsigned int CVideoWrite::ThreadMain(void*)");
  m_bThreadRunning = false;
  m_evThreadEnded.Signal();
  return 0;
}

void CVideoWrite::SetMediaPacket(SVideoEncodingVars& vars, SMediaPacket& packet, uint32_t dwFlags, const uint8_t* pData,
                                 int iLength, const SVideoWriterData* pItem) {
  packet = SMediaPacket();
  packet.iDeviceID = m_iDeviceID;
  packet.eChannelType = SCT_VIDEO;
  packet.iChannel = vars.m_iChannelIndex;
  // At 7 the packet gets 7 and the counter moves to 8. A call uses up a number even if the packet
  // then goes nowhere.
  packet.iPacketNumber = vars.m_iPacketCounter++;
  packet.dwFlags = dwFlags;
  packet.ullTimestamp = static_cast<uint64_t>(pItem->m_llTimestamp);
  packet.pData = pData;
  packet.iDataLength = iLength;
  packet.dwDestinations = (vars.m_bFeedsLocal ? MPD_RECORDING : 0U) | (vars.m_bFeedsRemote ? MPD_BROADCAST : 0U);
  packet.iDistributionState = 0;
}

bool CVideoWrite::DivideAndDistributeMediaPacket(const SMediaPacket& packet, const SVideoEncodingVars& vars) {
  if (!m_pMediaWriter) return true;
  if (vars.m_bFeedsLocal) m_pMediaWriter->PutLocal(QT_VIDEO, &packet);
  if (vars.m_bFeedsRemote) m_pMediaWriter->PutRemote(QT_VIDEO, &packet);
  return true;
}

void CVideoWrite::SendStoredParameterSet(SVideoEncodingVars& vars, const SVideoWriterData* pItem, bool bSPS) {
  CMemBlockPtr& block = bSPS ? vars.m_SPS : vars.m_PPS;
  if (block.m_uiLength == 0 || !block.m_pData) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    bSPS ? "Error in %s: Video Write: No SPS !" : "Error in %s: Video Write: No PPS !",
                    "void CVideoWrite::PacketizeBuffer(SVideoWriterData*)");
    return;
  }
  SMediaPacket packet;
  SetMediaPacket(vars, packet, MPF_WHOLE_PARAMETER_SET_UNIT, block.m_pData, static_cast<int>(block.m_uiLength), pItem);
  DivideAndDistributeMediaPacket(packet, vars);
}

void CVideoWrite::PacketizeBuffer(SVideoWriterData* pItem) {
  FUNC_STATE_ENTRY("VidWrt::PB");
  if (!pItem || !pItem->m_pEncodingVars || !pItem->m_hOutBuf) return;
  // Never more than the buffer holds, whatever the count says.
  int iBytes = plat::Buffer_getNumBytesUsed(pItem->m_hOutBuf);
  const int iSize = plat::Buffer_getSize(pItem->m_hOutBuf);
  if (iBytes > iSize) iBytes = iSize;
  if (iBytes <= 0) return;
  SVideoEncodingVars& vars = *pItem->m_pEncodingVars;
  // Held for the whole access unit, so that a reset cannot fall between a parameter set and the
  // slice that needs it.
  CMutexProtection lock(vars.m_mtx);
  const int32_t iCurrentCode = vars.m_iOutputEnableCode.load();
  // An item made with code 4 while the entry is now at 5 is dropped whole, before it can touch the
  // stored sets, counters or history.
  if (pItem->m_iOutputEnableCode != iCurrentCode) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Video output buffer rejected due to invalid output enable code: %d != %d - %d bytes",
                    pItem->m_iOutputEnableCode, iCurrentCode, iBytes);
    return;
  }
  const auto* pData = reinterpret_cast<const uint8_t*>(plat::Buffer_getUserPtr(pItem->m_hOutBuf));
  CMediaPacketParser parser;
  parser.Initialize(pData, iBytes);
  while (parser.GetNal()) {
    const EH264PacketKind eKind = parser.GetPacketType();
    const uint8_t* pNal = parser.GetNalData();
    const int iNalLength = parser.GetNalLength();
    vars.RememberUnitType_Unprotected(static_cast<uint8_t>(parser.GetNalType()));
    SMediaPacket packet;
    // An SPS is stored, not sent; it goes out when a PPS or a key-frame unit follows. SPS, PPS,
    // IDR thus become three packets in that order.
    if (eKind == H264PK_SEQUENCE_PARAMS) {
      vars.m_SPS.AssignData(pNal, static_cast<unsigned int>(iNalLength));
    } else if (eKind == H264PK_PICTURE_PARAMS) {
      vars.m_PPS.AssignData(pNal, static_cast<unsigned int>(iNalLength));
      SendStoredParameterSet(vars, pItem, true);
      SetMediaPacket(vars, packet, MPF_WHOLE_PARAMETER_SET_UNIT, pNal, iNalLength, pItem);
      // With m_bKeyFrame set, whatever is neither SPS nor PPS lands here. For PPS, slice, slice
      // the second slice no longer follows a PPS, so both stored sets go out again before it.
      DivideAndDistributeMediaPacket(packet, vars);
    } else if (eKind == H264PK_IDR_SLICE || pItem->m_bKeyFrame) {
      if (!vars.m_bPreviousWasPPS) {
        SendStoredParameterSet(vars, pItem, true);
        SendStoredParameterSet(vars, pItem, false);
      }
      SetMediaPacket(vars, packet, MPF_WHOLE_KEY_FRAME_UNIT, pNal, iNalLength, pItem);
      DivideAndDistributeMediaPacket(packet, vars);
    } else {
      SetMediaPacket(vars, packet, MPF_WHOLE_UNIT, pNal, iNalLength, pItem);
      DivideAndDistributeMediaPacket(packet, vars);
    }
    // Kept in the entry, not in a local, so a PPS at the end of one buffer still counts for the
    // first unit of the next.
    vars.m_bPreviousWasPPS = eKind == H264PK_PICTURE_PARAMS;
    ++vars.m_iNALUnitCount;
  }
}

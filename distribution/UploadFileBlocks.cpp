// The upload block window of one binary upload.
#include "distribution/UploadFileBlocks.h"

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"

bool SUploadFileBlock::HandleTransportDone(const void* pData, int /*iLength*/, int iResult) {
  // The slot passes itself along, so the owner knows which block finished without searching by
  // packet.
  if (m_pOwner) m_pOwner->HandleBlockTransportDone(this, pData, iResult);
  return true;
}

CUploadFileBlocks::CUploadFileBlocks(IUploadBlocksOwner* pOwner, IStreamPacketsSupply* pSupply)
    : m_pSupply(pSupply) {
  // Index and owner are set once here; Reset leaves them alone and builds the free list from the
  // slots.
  for (int i = 0; i < MAX_BLOCKS; ++i) {
    m_aBlocks[i].m_iIndex = i;
    m_aBlocks[i].m_pOwner = pOwner;
  }
  Reset();
}

CUploadFileBlocks::~CUploadFileBlocks() {
  for (SUploadFileBlock& block : m_aBlocks) ReleasePacket(block);
}

SUploadFileBlock* CUploadFileBlocks::GetBlockByIndex(int iIndex) {
  return iIndex >= 0 && iIndex < MAX_BLOCKS ? &m_aBlocks[iIndex] : nullptr;
}

SUploadFileBlock* CUploadFileBlocks::FindBlockOfPacket(const SBinaryPacketFields* pPacket) {
  if (!pPacket) return nullptr;
  // Free slots are skipped, so only a block in use can match.
  for (SUploadFileBlock& block : m_aBlocks)
    if (block.m_bInUse && block.m_pPacket == pPacket) return &block;
  return nullptr;
}

// Closes the gap in the in-flight list. With slots 3, 5, 7 linked, taking out 5 links 3 and 7 to
// each other; taking out 3 makes 5 the head. An index of -1 means no neighbour.
void CUploadFileBlocks::Unlink(SUploadFileBlock& block) {
  if (block.m_iPrevious >= 0) m_aBlocks[block.m_iPrevious].m_iNext = block.m_iNext;
  else if (m_iHead == block.m_iIndex) m_iHead = block.m_iNext;
  if (block.m_iNext >= 0) m_aBlocks[block.m_iNext].m_iPrevious = block.m_iPrevious;
  else if (m_iTail == block.m_iIndex) m_iTail = block.m_iPrevious;
  block.m_iNext = -1;
  block.m_iPrevious = -1;
}

void CUploadFileBlocks::AppendToTail(SUploadFileBlock& block) {
  block.m_iNext = -1;
  block.m_iPrevious = m_iTail;
  if (m_iTail >= 0) m_aBlocks[m_iTail].m_iNext = block.m_iIndex;
  m_iTail = block.m_iIndex;
  if (m_iHead < 0) m_iHead = block.m_iIndex;
}

void CUploadFileBlocks::ReleasePacket(SUploadFileBlock& block) {
  SBinaryPacketFields* pPacket = block.m_pPacket;
  block.m_pPacket = nullptr;
  if (!pPacket) return;
  // A packet on its way goes back to the pool when its send completes.
  int32_t iStatus = SBinaryPacketFields::PPS_SEND_RESERVE;
  // The exchange decides in one atomic step who returns the packet. If it was still reserved for
  // sending, the sender now does so; otherwise it is returned below. Doing both would give the
  // packet back twice.
  if (pPacket->m_iPoolStatus.compare_exchange_strong(iStatus, SBinaryPacketFields::PPS_SEND_ONCE))
    return;
  if (m_pSupply) m_pSupply->ReturnPacket(pPacket);
}

void CUploadFileBlocks::MarkForResend(SUploadFileBlock& block) {
  // Without a packet there is nothing to send again, a second mark would count the block twice,
  // and a send still in transport makes another one premature.
  if (!block.m_pPacket || block.m_bResend || block.m_iSendsInTransport > 0) return;
  block.m_bResend = true;
  ++m_iResendCount;
}

SUploadFileBlock* CUploadFileBlocks::GetFreeBlockToSend(uint64_t ullOffset) {
  if (!HasFreeBlocks()) return nullptr;
  SUploadFileBlock& block = m_aBlocks[m_iFreeHead];
  // The free list uses m_iNext as well, so its next slot must be read before AppendToTail
  // overwrites the link.
  m_iFreeHead = block.m_iNext;
  block.m_bInUse = true;
  block.m_bResend = false;
  block.m_ullOffset = ullOffset;
  block.m_iSendsInTransport = 0;
  block.m_iPayloadSize = 0;
  ++m_iInUse;
  AppendToTail(block);
  return &block;
}

SUploadFileBlock* CUploadFileBlocks::GetNextBlockToResend() {
  if (m_iResendCount <= 0) return nullptr;
  for (int i = m_iHead; i >= 0; i = m_aBlocks[i].m_iNext) {
    SUploadFileBlock& block = m_aBlocks[i];
    if (!block.m_bResend) continue;
    // Moving the block to the tail keeps the list in order of latest sending, which
    // ReleaseBlockByOffset relies on to detect losses. The mark and the count are not changed
    // here.
    Unlink(block);
    AppendToTail(block);
    return &block;
  }
  CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning, L"Failed to find file block to resend",
                               [&](CXMLLogMessage& log) {
                                 log.AddParameter(L"Num-Blocks", static_cast<long long>(m_iResendCount));
                               });
  return nullptr;
}

void CUploadFileBlocks::ReleaseBlock(SUploadFileBlock* pBlock) {
  // A slot released twice would enter the free list twice and later carry two blocks at once.
  if (!pBlock || !pBlock->m_bInUse) return;
  SUploadFileBlock& block = *pBlock;
  Unlink(block);
  block.m_iNext = m_iFreeHead;
  m_iFreeHead = block.m_iIndex;
  if (block.m_bResend) --m_iResendCount;
  block.m_bResend = false;
  block.m_bInUse = false;
  block.m_iPayloadSize = 0;
  --m_iInUse;
  ReleasePacket(block);
}

bool CUploadFileBlocks::ReleaseBlockByOffset(uint64_t ullOffset) {
  FUNC_STATE_ENTRY("UFB::RBBO");
  SUploadFileBlock* pAcked = nullptr;
  for (int i = m_iHead; i >= 0 && !pAcked; i = m_aBlocks[i].m_iNext)
    if (m_aBlocks[i].m_ullOffset == ullOffset) pAcked = &m_aBlocks[i];
  // An offset not in flight (a late duplicate) changes nothing.
  if (!pAcked) return false;
  // Sent before the acknowledged one and lower in the file: lost.
  for (int i = m_iHead; i >= 0 && i != pAcked->m_iIndex; i = m_aBlocks[i].m_iNext) {
    // With 0, 1000 and 2000 sent in that order, an acknowledgement of 2000 marks 0 and 1000. If 0
    // was resent and the list is 1000, 2000, 0, its acknowledgement stops at 1000 and marks
    // nothing.
    if (m_aBlocks[i].m_ullOffset > ullOffset) break;
    MarkForResend(m_aBlocks[i]);
  }
  ReleaseBlock(pAcked);
  return true;
}

void CUploadFileBlocks::ReleaseBlocksByNewRequest(uint64_t ullOffset, uint64_t ullSize, int& iReleased,
                                                  int& iKept) {
  FUNC_STATE_ENTRY("UFB::RBBNR");
  // A size of 0, or one that would overflow past the 64-bit range, means no upper end.
  const uint64_t ullEnd = ullSize == 0 || ullSize > UINT64_MAX - ullOffset ? UINT64_MAX : ullOffset + ullSize;
  int i = m_iHead;
  while (i >= 0) {
    SUploadFileBlock& block = m_aBlocks[i];
    // Read before the release, which relinks the slot into the free list.
    i = block.m_iNext;
    const uint64_t ullBlockEnd = block.m_ullOffset + static_cast<uint64_t>(block.m_iPayloadSize);
    // Only blocks lying wholly inside are kept. For offset 1000 and size 2000 the end is 3000, so
    // a block of 1000 bytes at 2500 is released and one at 2000 stays.
    if (block.m_ullOffset < ullOffset || ullBlockEnd > ullEnd) {
      ReleaseBlock(&block);
      ++iReleased;
    } else {
      MarkForResend(block);
      ++iKept;
    }
  }
}

bool CUploadFileBlocks::ReduceNumAllowedBlocks() {
  if (m_iAllowed < 2) return false;
  // Integer steps from 64 go 48, 36, 27, 20 and on down to 1, where the check above stops them, so
  // the window never closes entirely. Blocks already in flight stay; new ones wait until fewer are
  // in use than allowed.
  m_iAllowed = m_iAllowed * 3 / 4;
  return true;
}

bool CUploadFileBlocks::RestoreNumAllowedBlocks() {
  if (m_iAllowed >= MAX_BLOCKS) return false;
  // Goes back to the full window in one step, however many reductions came before.
  m_iAllowed = MAX_BLOCKS;
  return true;
}

void CUploadFileBlocks::Reset() {
  for (int i = 0; i < MAX_BLOCKS; ++i) {
    SUploadFileBlock& block = m_aBlocks[i];
    ReleasePacket(block);
    block.m_bInUse = false;
    block.m_bResend = false;
    block.m_iPayloadSize = 0;
    block.m_iSendsInTransport = 0;
    block.m_iPrevious = -1;
    // Chains the free slots 0, 1, 2 up to 63, which ends the list with -1.
    block.m_iNext = i + 1 < MAX_BLOCKS ? i + 1 : -1;
  }
  m_iFreeHead = 0;
  m_iHead = -1;
  m_iTail = -1;
  m_iInUse = 0;
  m_iResendCount = 0;
  m_iAllowed = MAX_BLOCKS;
}

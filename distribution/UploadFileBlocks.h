// The upload block window: the blocks of one binary upload that are in
// flight (sent, not yet acknowledged), in 64 fixed slots linked by slot
// number. It decides whether another block may go (the upload window),
// which block goes again, and which blocks an acknowledgement or a new range
// request releases. Each block keeps the pool packet that carries it
// ("Reserved" between sends), so a resend needs no file read.
//
// No lock of its own: every call is made with the owning agent's lock held.
// A block's packet may still be in transport on the sending thread when the
// block is released; its status ("Send Res." turned into "Send Once") makes
// the sender return it afterwards.
#pragma once

#include <cstdint>

#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/SafeStreamBuffer.h"  // IDataTransportHandler
#include "messaging/connection/packets/BinaryPacket.h"
#include "transport/stream/StreamPacketsSupply.h"

struct SUploadFileBlock;

// The owner of a block window: told when a block's packet finished a send.
class IUploadBlocksOwner {
 public:
  // pBlock's packet (pPacketBytes, the bytes that were sent) completed a
  // send with iResult (0 or above: sent). Called with no lock held.
  virtual void HandleBlockTransportDone(SUploadFileBlock* pBlock, const void* pPacketBytes,
                                        int iResult) = 0;

 protected:
  ~IUploadBlocksOwner() = default;
};

struct SUploadFileBlock : public IDataTransportHandler {
  bool m_bInUse = false;
  bool m_bResend = false;
  int m_iIndex = -1;
  int m_iNext = -1;
  int m_iPrevious = -1;
  int m_iPayloadSize = 0;
  int m_iSendsInTransport = 0;
  uint64_t m_ullOffset = 0;
  SBinaryPacketFields* m_pPacket = nullptr;  // the pool's; null when none
  IUploadBlocksOwner* m_pOwner = nullptr;     // not owned

  // Slots live with their table: not counted.
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  // Forwards the completion of the block's packet to the owner.
  bool HandleTransportDone(const void* pData, int iLength, int iResult) override;
};

class CUploadFileBlocks {
 public:
  static constexpr int MAX_BLOCKS = 64;

  // pSupply takes the blocks' packets back; both kept, not owned.
  CUploadFileBlocks(IUploadBlocksOwner* pOwner, IStreamPacketsSupply* pSupply);
  // Every block's packet goes back to the pool.
  ~CUploadFileBlocks();
  CUploadFileBlocks(const CUploadFileBlocks&) = delete;
  CUploadFileBlocks& operator=(const CUploadFileBlocks&) = delete;

  void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }

  // A free slot for a block at that offset, appended to the in-flight list;
  // null when none is free or the window is full.
  SUploadFileBlock* GetFreeBlockToSend(uint64_t ullOffset);
  // The first block marked for resend, moved to the tail; null when none.
  SUploadFileBlock* GetNextBlockToResend();
  void ReleaseBlock(SUploadFileBlock* pBlock);
  // Releases the block of that offset and marks the earlier lower-offset
  // blocks for resend; false when no block has that offset.
  bool ReleaseBlockByOffset(uint64_t ullOffset);
  // Releases the blocks outside [offset, offset + size) (size 0: to the
  // end) and marks the kept ones for resend; the counts are added to.
  void ReleaseBlocksByNewRequest(uint64_t ullOffset, uint64_t ullSize, int& iReleased, int& iKept);
  [[nodiscard]] bool ReduceNumAllowedBlocks();
  [[nodiscard]] bool RestoreNumAllowedBlocks();
  void Reset();
  bool HasFreeBlocks() const { return m_iFreeHead >= 0 && m_iInUse < m_iAllowed; }
  SUploadFileBlock* GetBlockByIndex(int iIndex);

  int GetAllowedCount() const { return m_iAllowed; }
  int GetInUseCount() const { return m_iInUse; }
  int GetResendCount() const { return m_iResendCount; }
  // A resend mark set (when the block has a packet, is unmarked and not in
  // transport), and one cleared by the sender that took the block.
  void MarkBlockForResend(SUploadFileBlock& block) { MarkForResend(block); }
  void NoteResendTaken() {
    if (m_iResendCount > 0) --m_iResendCount;
  }
  // The block that holds the packet; null when none does.
  SUploadFileBlock* FindBlockOfPacket(const SBinaryPacketFields* pPacket);

 private:
  void MarkForResend(SUploadFileBlock& block);
  void Unlink(SUploadFileBlock& block);
  void AppendToTail(SUploadFileBlock& block);
  void ReleasePacket(SUploadFileBlock& block);

  SUploadFileBlock m_aBlocks[MAX_BLOCKS];
  int m_iFreeHead = -1;
  int m_iHead = -1;
  int m_iTail = -1;
  int m_iInUse = 0;
  int m_iAllowed = MAX_BLOCKS;
  int m_iResendCount = 0;
  IStreamPacketsSupply* const m_pSupply;
  IXMLLogger* m_pLogger = nullptr;
};

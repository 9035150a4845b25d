// CMediaPacketsStitcher: joins the fragments of one video frame, as the
// broadcast splitter cut them (first fragment flag, last fragment flag,
// consecutive packet numbers), back into one buffer. With a stream writer
// attached (a recording's container writer) every complete frame goes to
// it; without one the frame waits until its owner takes it (a live stream
// rebuilding frames for guest viewers).
//
// A frame with a missing fragment is dropped without a message; so is one
// that would grow past MAX_FRAME_SIZE or that the buffer cannot hold.
//
// No lock of its own: a recording's stitcher is used by the thread that
// files that recording's packets, a stream's under the stream's lock.
#pragma once

#include <cstdint>

#include "core/MemBlock.h"
#include "core/SafeStreamBuffer.h"
#include "media/MediaPacket.h"

class CMediaPacketsStitcher {
 public:
  // The largest frame stitched from fragments.
  static constexpr int MAX_FRAME_SIZE = 8 * 1024 * 1024;

  CMediaPacketsStitcher() = default;
  // Releases the writer and frees the frame buffer.
  ~CMediaPacketsStitcher();
  CMediaPacketsStitcher(const CMediaPacketsStitcher&) = delete;
  CMediaPacketsStitcher& operator=(const CMediaPacketsStitcher&) = delete;

  // Attaches a writer (a reference is taken) in place of the one before
  // (released); null detaches.
  void SetStreamWriter(IStreamWriter* pWriter);
  // Releases the writer; frames then wait in the buffer.
  void ReleaseWriter();

  // Takes one fragment. True when it was taken and, if it completed a frame
  // for the writer, the writer took every byte of that frame. False when the
  // fragment was refused (no payload, a continuation without its frame in
  // progress or out of sequence, a frame past MAX_FRAME_SIZE or one the
  // buffer cannot hold) or the writer took less; a refused continuation
  // changes nothing, so the rest of its frame is refused in turn and the next
  // first fragment starts over.
  bool HandleMediaPacket(const SMediaPacket& packet);

  // Without a writer: the complete frame in the buffer and its size; false
  // while none is complete. It stays until ResetBuffer, SetEndOfStream or the
  // next first fragment.
  bool HasCompletePacket(const uint8_t*& pData, int& iSize) const;
  // Forgets the frame in the buffer, complete or not.
  void ResetBuffer();
  // The bytes gathered of a frame not yet complete (or waiting whole).
  int GetBytesGathered() const { return m_iBytesGathered; }
  // The start of the frame buffer (null before the first frame).
  uint8_t* GetInternalDataPtr() { return m_mbFrame.m_pData; }

  // Ends the writer's stream (SetEndOfStream) and forgets the frame in the
  // buffer.
  void SetEndOfStream();

 private:
  // Appends to the frame buffer, growing it; false, with the frame in
  // progress dropped, past MAX_FRAME_SIZE or when memory is short.
  bool Append(const uint8_t* pData, int iLength);

  CMemBlockPtr m_mbFrame;
  int m_iBytesGathered = 0;
  int32_t m_iLastPacketNumber = 0;
  IStreamWriter* m_pWriter = nullptr;
  bool m_bComplete = false;
};

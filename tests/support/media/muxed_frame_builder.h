// Multiplexed frames of a multi-input decoder drawn by the test: every
// channel's field lines interleaved line by line, with headers, and a luma
// value per pixel that tells channel, field, line number and column, so a
// demultiplexed picture can be checked pixel by pixel. Frames and pictures
// live in the contiguous registry, where the copy stand-in reaches them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "media/MuxedLineHeader.h"
#include "platform/ContiguousMemory.h"

namespace testmedia {

// The luma the builder draws at a column of a channel's line.
inline uint8_t MuxLuma(int iChannel, int iField, int iLineNumber, int iColumn) {
  return static_cast<uint8_t>(iChannel * 61 + iField * 17 + iLineNumber * 3 + iColumn * 5);
}
inline uint8_t MuxChromaU(int iChannel, int iLineNumber) { return static_cast<uint8_t>(100 + iChannel * 10 + (iLineNumber & 7)); }
inline uint8_t MuxChromaV(int iChannel, int iLineNumber) { return static_cast<uint8_t>(200 - iChannel * 10 - (iLineNumber & 7)); }

// One contiguous block, freed with the object.
class CContiguous {
 public:
  explicit CContiguous(uint32_t uSize) { m_bValid = plat::AllocateContiguous(uSize, &m_block); }
  ~CContiguous() {
    if (m_bValid) plat::FreeContiguous(m_block.pVirtual);
  }
  CContiguous(const CContiguous&) = delete;
  CContiguous& operator=(const CContiguous&) = delete;
  bool IsValid() const { return m_bValid; }
  uint8_t* Data() const { return m_block.pVirtual; }
  uint32_t Physical() const { return m_block.uPhysical; }
  uint32_t Size() const { return m_block.uSize; }

 private:
  plat::SContiguousBlock m_block;
  bool m_bValid = false;
};

class CMuxedFrameBuilder {
 public:
  static constexpr int ACTIVE_LINES = 288;  // per field
  static constexpr int BLANKING_LINES = 24;

  // A line of the frame as the builder will write it.
  struct SLine {
    int iChannel = 0;
    int iField = 0;
    int iLineNumber = 0;
    bool bFirst = false;
    bool bLast = false;
    bool bBlanking = false;
    bool bDummy = false;
  };

  explicit CMuxedFrameBuilder(int iInputs)
      : m_iInputs(iInputs),
        m_iFirstLine(iInputs == 4 ? 2 : 0),
        m_frame(static_cast<uint32_t>(mux::LINE_BYTES * mux::LINES_PER_CHANNEL * iInputs)) {
    m_vLines.resize(static_cast<size_t>(mux::LINES_PER_CHANNEL * iInputs));
    for (auto& line : m_vLines) line.bDummy = true;
    // Field 0 then field 1 of every channel, lines interleaved by channel,
    // blanking lines ahead of each field.
    int iIndex = m_iFirstLine;
    for (int iField = 0; iField < 2; ++iField) {
      for (int k = -BLANKING_LINES; k < ACTIVE_LINES; ++k) {
        for (int iChannel = 0; iChannel < iInputs; ++iChannel, ++iIndex) {
          SLine& line = m_vLines[static_cast<size_t>(iIndex)];
          line.bDummy = false;
          line.iChannel = iChannel;
          line.iField = iField;
          line.bBlanking = k < 0;
          line.iLineNumber = k < 0 ? 0 : k;
          line.bFirst = k == 0;
          line.bLast = k == ACTIVE_LINES - 1;
        }
      }
    }
  }

  SLine& Line(int iIndex) { return m_vLines[static_cast<size_t>(iIndex)]; }
  // The frame index of a channel's line, -1 when it has none.
  int IndexOf(int iChannel, int iField, int iLineNumber) const {
    for (size_t i = 0; i < m_vLines.size(); ++i) {
      const SLine& line = m_vLines[i];
      if (!line.bDummy && !line.bBlanking && line.iChannel == iChannel && line.iField == iField &&
          line.iLineNumber == iLineNumber) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // Draws every line into the frame memory.
  void Draw() {
    for (size_t i = 0; i < m_vLines.size(); ++i) {
      uint8_t* p = m_frame.Data() + i * mux::LINE_BYTES;
      const SLine& line = m_vLines[i];
      if (line.bDummy) {
        memset(p, 0, mux::LINE_BYTES);
        p[0] = p[2] = p[4] = p[6] = 1;
        continue;
      }
      for (int iPair = 0; iPair < (mux::LINE_BYTES - mux::SAMPLES_OFFSET) / 4; ++iPair) {
        uint8_t* q = p + mux::SAMPLES_OFFSET + iPair * 4;
        q[0] = MuxChromaU(line.iChannel, line.iLineNumber);
        q[1] = MuxLuma(line.iChannel, line.iField, line.iLineNumber, 2 * iPair);
        q[2] = MuxChromaV(line.iChannel, line.iLineNumber);
        q[3] = MuxLuma(line.iChannel, line.iField, line.iLineNumber, 2 * iPair + 1);
      }
      mux::WriteLineHeader(p, line.iChannel, line.iLineNumber, line.iField, line.bFirst, line.bLast,
                           line.bBlanking);
      p[1] = p[3] = p[5] = p[7] = 0;
    }
  }

  const uint8_t* Data() const { return m_frame.Data(); }
  uint32_t Physical() const { return m_frame.Physical(); }
  uint32_t Size() const { return m_frame.Size(); }
  bool IsValid() const { return m_frame.IsValid(); }

 private:
  int m_iInputs;
  int m_iFirstLine;
  CContiguous m_frame;
  std::vector<SLine> m_vLines;
};

}  // namespace testmedia

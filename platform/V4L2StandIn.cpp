// The capture stand-in's nodes, buffers and frames (see V4L2StandIn.h).
#include "platform/V4L2StandIn.h"

#include "platform/ContiguousMemory.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plat {

namespace {

// Imitates V4L2 capture nodes inside the process, without a thread of its own. Open hands out
// eventfd descriptors, Ioctl answers the requests, and frames are drawn when a caller dequeues or
// polls: ProduceDueFrames works out from the clock how many are due and fills queued buffers. The
// buffers lie in one memfd per node, which Mmap maps for the caller. Nodes, open files and
// mappings share one lock, dropped while waiting on the clock. A caller requests buffers, maps and
// queues them, starts streaming, then dequeues and requeues.
constexpr int MAX_BUFFERS = 8;
// Both are sets of bits, one per variant of the standard, so a standard is tested with & and not
// for equality.
constexpr uint64_t STD_PAL = V4L2_STD_PAL;    // 0xFF
constexpr uint64_t STD_NTSC = V4L2_STD_NTSC;  // 0xB000

// The monotonic clock does not jump when the wall clock is set, so the frame schedule holds, and
// it matches the timestamp flag Dequeue reports.
class CMonotonicStandInClock : public IStandInClock {
 public:
  int64_t NowUS() override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }
  void WaitUntilUS(int64_t llDeadlineUS) override {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(llDeadlineUS / 1000000);
    ts.tv_nsec = static_cast<long>(llDeadlineUS % 1000000) * 1000;
    // The deadline is absolute, so starting again after a signal does not lengthen the wait, and a
    // deadline already past returns at once. clock_nanosleep returns its error instead of setting
    // errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
};

// Lets a call set errno and return -1 in one statement.
int FailV4L2(int iError) {
  errno = iError;
  return -1;
}

// Buffers lie at multiples of this length in the memfd, and mmap takes only page-aligned offsets.
// With 4096-byte pages, 460800 bytes become 113 pages, 462848 bytes.
size_t PageRound(size_t uLength) {
  const size_t uPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (uLength + uPage - 1) / uPage * uPage;
}

// The line where the inputs' content starts; FillMultiplexedFrame gives the lines before it a
// header of ones.
int MuxFirstLine(int iInputs) { return iInputs == 4 ? 2 : 0; }

// Copies at most uSize - 1 bytes over a cleared field, so a long name is cut and still ends in a
// zero. uSize must be at least 1.
void CopyName(uint8_t* pTarget, size_t uSize, const std::string& sName) {
  memset(pTarget, 0, uSize);
  memcpy(pTarget, sName.data(), std::min(uSize - 1, sName.size()));
}

}  // namespace

IStandInClock& GetMonotonicStandInClock() {
  static CMonotonicStandInClock s_Clock;
  return s_Clock;
}

// iInputs counts for the multiplexer alone, where a value other than 4 becomes 2. The order of the
// lists matters: the constructor starts a sensor with the first format, size and rate, here NV12
// 640 x 480 at 30 frames per second.
SV4L2StandInNode MakeStandInNode(EV4L2StandInKind eKind, int iInputs) {
  SV4L2StandInNode sNode;
  sNode.eKind = eKind;
  sNode.uCapabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  switch (eKind) {
    case EV4L2StandInKind::SENSOR: {
      sNode.sCard = "Stand-in image sensor";
      const std::vector<std::pair<int, int>> vecSizes = {{640, 480}, {1280, 720}, {1920, 1088}};
      sNode.vecFormats = {{V4L2_PIX_FMT_NV12, vecSizes}, {V4L2_PIX_FMT_UYVY, vecSizes}};
      sNode.vecFrameRates = {30, 15};
      break;
    }
    case EV4L2StandInKind::ANALOGUE_DECODER:
      sNode.sCard = "Stand-in video decoder";
      // An empty size list means free sizes: SetFormat then takes even sizes up to 1920 x 1088,
      // and VIDIOC_ENUM_FRAMESIZES has nothing to list.
      sNode.vecFormats = {{V4L2_PIX_FMT_UYVY, {}}, {V4L2_PIX_FMT_NV12, {}}};
      break;
    case EV4L2StandInKind::MULTIPLEXER:
      sNode.sCard = "Stand-in video multiplexer";
      sNode.iInputs = iInputs == 4 ? 4 : 2;
      sNode.vecFormats = {{V4L2_PIX_FMT_UYVY, {}}};
      break;
  }
  return sNode;
}

// A null clock or last frame selects the process-wide one; a pointer passed in is kept, not owned,
// and must outlive this object. The buffer length of a node is fixed here for its largest picture,
// so a later change of format does not move the buffers' offsets.
CV4L2StandIn::CV4L2StandIn(std::vector<SV4L2StandInNode> vecNodes, IStandInClock* pClock,
                           CStandInLastFrame* pLastFrame)
    : m_pClock(pClock ? pClock : &GetMonotonicStandInClock()),
      m_pLastFrame(pLastFrame ? pLastFrame : &GetStandInLastFrame()) {
  CMutexProtection lock(m_mtx);
  for (auto& sNode : vecNodes) {
    SNodeState sState;
    sState.sNode = std::move(sNode);
    const SV4L2StandInNode& rNode = sState.sNode;
    size_t uLargest = 0;
    if (rNode.eKind == EV4L2StandInKind::MULTIPLEXER) {
      sState.uPixelFormat = V4L2_PIX_FMT_UYVY;
      sState.iWidth = STAND_IN_MUX_LINE_BYTES / 2;
      sState.iHeight = STAND_IN_MUX_LINES_PER_INPUT * rNode.iInputs;
      sState.iFrameRate = 25;
      uLargest = StandInFrameSize(V4L2_PIX_FMT_UYVY, sState.iWidth, sState.iHeight);
    } else if (rNode.eKind == EV4L2StandInKind::ANALOGUE_DECODER) {
      sState.uPixelFormat = rNode.vecFormats.empty() ? V4L2_PIX_FMT_UYVY : rNode.vecFormats[0].uPixelFormat;
      sState.iWidth = 704;
      sState.iHeight = 576;
      sState.uField = V4L2_FIELD_INTERLACED;
      sState.iFrameRate = 25;
      // UYVY needs more bytes per pixel than NV12, and 1920 x 1088 is the limit SetFormat applies
      // to free sizes, so 4177920 bytes hold each picture this node can be set to.
      uLargest = StandInFrameSize(V4L2_PIX_FMT_UYVY, 1920, 1088);
    } else {
      for (const auto& sFormat : rNode.vecFormats) {
        for (const auto& pairSize : sFormat.vecSizes) {
          uLargest = std::max(uLargest, StandInFrameSize(sFormat.uPixelFormat, pairSize.first, pairSize.second));
          // The first size listed becomes the starting format; later ones only raise the largest
          // length.
          if (sState.uPixelFormat == 0) {
            sState.uPixelFormat = sFormat.uPixelFormat;
            sState.iWidth = pairSize.first;
            sState.iHeight = pairSize.second;
          }
        }
      }
      if (!rNode.vecFrameRates.empty()) sState.iFrameRate = rNode.vecFrameRates[0];
    }
    // A node without formats still gets one page, which keeps the length above zero for the
    // divisions in Mmap.
    sState.uBufferLength = PageRound(std::max<size_t>(uLargest, 1));
    m_vecNodes.push_back(std::move(sState));
  }
}

CV4L2StandIn::~CV4L2StandIn() {
  CMutexProtection lock(m_mtx);
  // These are our own eventfds, closed here even when the caller never did so.
  for (auto& rEntry : m_mapFiles) ::close(rEntry.first);
  m_mapFiles.clear();
  for (auto& rNode : m_vecNodes) FreeBuffers(rNode);
  // Mappings the caller still holds keep their pages but leave the copy
  // engine's reach, so no stale address outlives an unmap we never see.
  for (auto& rEntry : m_mapMappings) UnregisterContiguous(rEntry.first);
  m_mapMappings.clear();
}

// Call with the lock held; null means the descriptor was not opened here or is closed already. The
// pointer is valid until the entry is erased.
CV4L2StandIn::SOpenFile* CV4L2StandIn::FindFile(int iFd) {
  auto it = m_mapFiles.find(iFd);
  return it == m_mapFiles.end() ? nullptr : &it->second;
}

int CV4L2StandIn::Open(const char* szDevicePath, int iFlags) {
  int iNode = -1;
  char chTail = 0;
  // The extra %c catches a tail: "/dev/video1" converts one item and passes, "/dev/video1x"
  // converts two and is refused.
  if (!szDevicePath || sscanf(szDevicePath, "/dev/video%d%c", &iNode, &chTail) != 1 || iNode < 0)
    return FailV4L2(ENOENT);
  CMutexProtection lock(m_mtx);
  if (iNode >= static_cast<int>(m_vecNodes.size())) return FailV4L2(ENOENT);
  // An eventfd is a real descriptor, so it can stand in a poll set beside others. Non-blocking
  // mode keeps UpdateReadiness from stalling on it while the lock is held.
  const int iFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (iFd < 0) return -1;
  // The caller's O_NONBLOCK is noted here because it decides how VIDIOC_DQBUF behaves; the eventfd
  // itself is non-blocking either way.
  m_mapFiles[iFd] = SOpenFile{iNode, (iFlags & O_NONBLOCK) != 0, false};
  ++m_vecNodes[static_cast<size_t>(iNode)].iOpenCount;
  // Frames may be waiting already if another descriptor streams on this node, so the new one must
  // become readable now.
  UpdateReadiness(iNode);
  return iFd;
}

int CV4L2StandIn::Close(int iFd) {
  CMutexProtection lock(m_mtx);
  SOpenFile* pFile = FindFile(iFd);
  if (!pFile) return FailV4L2(EBADF);
  SNodeState& rNode = m_vecNodes[static_cast<size_t>(pFile->iNode)];
  // The node was looked up first because pFile dangles after this. Erasing before StopStreaming
  // also keeps UpdateReadiness from touching a descriptor that is closed by then.
  m_mapFiles.erase(iFd);
  ::close(iFd);
  --rNode.iOpenCount;
  // Closing the descriptor that requested the buffers ends the stream; closing another one leaves
  // it running. Mappings the caller still holds stay listed, and RequestBuffers answers EBUSY
  // until they are unmapped.
  if (rNode.iOwnerFd == iFd) {
    StopStreaming(rNode);
    FreeBuffers(rNode);
  }
  return 0;
}

// A standard of 0 means no signal: an analogue decoder then delivers no frames and refuses to
// start streaming. An unknown node is ignored.
void CV4L2StandIn::SetSignalStandard(int iNode, uint64_t ullStandard) {
  CMutexProtection lock(m_mtx);
  if (iNode < 0 || iNode >= static_cast<int>(m_vecNodes.size())) return;
  m_vecNodes[static_cast<size_t>(iNode)].ullSignalStandard = ullStandard;
}

// The jump waits until the next multiplexed frame is drawn and spoils that one only. iLineNumber
// counts picture lines within the field from 0.
void CV4L2StandIn::InjectLineJump(int iNode, int iInput, int iField, int iLineNumber) {
  CMutexProtection lock(m_mtx);
  if (iNode < 0 || iNode >= static_cast<int>(m_vecNodes.size())) return;
  m_vecNodes[static_cast<size_t>(iNode)].vecLineJumps.push_back(SLineJump{iInput, iField, iLineNumber});
}

// Counts frames lost for want of a buffer too, and goes on across stream restarts. It draws
// nothing itself, so the number is as of the last dequeue or poll.
uint32_t CV4L2StandIn::GetFrameCount(int iNode) {
  CMutexProtection lock(m_mtx);
  if (iNode < 0 || iNode >= static_cast<int>(m_vecNodes.size())) return 0;
  return m_vecNodes[static_cast<size_t>(iNode)].uFrameCount;
}

// Makes the node's descriptors readable while a finished frame waits: writing 1 to an eventfd
// makes it readable, reading it empties it. It has to run after vecDoneOrder changes between empty
// and not empty, or a poll would miss a frame or wake for none.
void CV4L2StandIn::UpdateReadiness(int iNode) {
  const bool bReady = !m_vecNodes[static_cast<size_t>(iNode)].vecDoneOrder.empty();
  for (auto& rEntry : m_mapFiles) {
    SOpenFile& rFile = rEntry.second;
    if (rFile.iNode != iNode || rFile.bReadable == bReady) continue;
    uint64_t ullValue = 1;
    if (bReady) {
      // The flag changes only when the call worked, so a failed one is tried again next time.
      if (::write(rEntry.first, &ullValue, sizeof ullValue) == sizeof ullValue) rFile.bReadable = true;
    } else if (::read(rEntry.first, &ullValue, sizeof ullValue) == sizeof ullValue) {
      rFile.bReadable = false;
    }
  }
}

// Tells whether time alone will bring a frame, without another call from the user.
bool CV4L2StandIn::CanProduce(const SNodeState& rNode) const {
  if (!rNode.bStreaming || rNode.vecQueuedOrder.empty()) return false;
  return rNode.sNode.eKind != EV4L2StandInKind::ANALOGUE_DECODER || rNode.ullSignalStandard != 0;
}

// Brings the node up to the present and returns the time of its next frame, or 0 when none can
// come by itself. Call with the lock held.
int64_t CV4L2StandIn::ProduceDueFrames(SNodeState& rNode) {
  if (!rNode.bStreaming) return 0;
  // At 25 frames per second this is 40000 microseconds; the lower bound of 1 guards the division.
  const int64_t llInterval = 1000000 / std::max(1, rNode.iFrameRate);
  const int64_t llNow = m_pClock->NowUS();
  if (rNode.sNode.eKind == EV4L2StandInKind::ANALOGUE_DECODER && rNode.ullSignalStandard == 0) {
    // No signal, no frames: the schedule starts again when it comes back.
    rNode.llStreamStartUS = llNow - static_cast<int64_t>(rNode.uProducedSinceStart) * llInterval;
    return 0;
  }
  // Frame 0 is due at the start itself, hence the + 1. At an interval of 40000, 100000
  // microseconds after the start give 2 + 1 = 3 due frames; with one produced, two are missing.
  const int64_t llDue = (llNow - rNode.llStreamStartUS) / llInterval + 1;
  int64_t llMissing = llDue - static_cast<int64_t>(rNode.uProducedSinceStart);
  // Far behind (a consumer that stopped for long): the frames that could
  // not find a buffer anyway are lost at once.
  if (llMissing > MAX_BUFFERS) {
    // With 20 frames missing, 12 are only counted and the last 8 are produced, as many as there
    // can be buffers.
    const uint32_t uLost = static_cast<uint32_t>(llMissing - MAX_BUFFERS);
    rNode.uProducedSinceStart += uLost;
    rNode.uFrameCount += uLost;
    llMissing = MAX_BUFFERS;
  }
  // The index comes from the element's address, so rNode must be an element of m_vecNodes and not
  // a copy.
  const int iNode = static_cast<int>(&rNode - m_vecNodes.data());
  bool bFilled = false;
  for (; llMissing > 0; --llMissing) {
    // Without a queued buffer the frame is counted but not drawn, so the reader sees a gap in the
    // sequence numbers.
    if (!rNode.vecQueuedOrder.empty()) {
      const int iIndex = rNode.vecQueuedOrder.front();
      rNode.vecQueuedOrder.erase(rNode.vecQueuedOrder.begin());
      FillFrame(rNode, iIndex);
      bFilled = true;
    }
    ++rNode.uProducedSinceStart;
    ++rNode.uFrameCount;
  }
  if (bFilled) UpdateReadiness(iNode);
  if (!CanProduce(rNode)) return 0;
  // The next frame's index equals the number produced: after 3 frames at 40000 it is due 120000
  // microseconds after the start.
  return rNode.llStreamStartUS + static_cast<int64_t>(rNode.uProducedSinceStart) * llInterval;
}

// Draws into one buffer and moves it to the end of the done list. The caller has taken the index
// off the queue and calls UpdateReadiness afterwards.
void CV4L2StandIn::FillFrame(SNodeState& rNode, int iIndex) {
  SBuffer& rBuffer = rNode.vecBuffers[static_cast<size_t>(iIndex)];
  uint8_t* pFrame = rNode.pMemory + rNode.uBufferLength * static_cast<size_t>(iIndex);
  const size_t uSize = StandInFrameSize(rNode.uPixelFormat, rNode.iWidth, rNode.iHeight);
  if (rNode.sNode.eKind == EV4L2StandInKind::MULTIPLEXER) {
    // Multiplexed frames are not published as the last frame; plain pictures are.
    FillMultiplexedFrame(rNode, pFrame);
  } else if (DrawPatternFrame(rNode.uPixelFormat, rNode.iWidth, rNode.iHeight, rNode.uFrameCount, rNode.iInput,
                              rNode.sLight, pFrame, rNode.uBufferLength)) {
    m_pLastFrame->Publish(rNode.uPixelFormat, rNode.iWidth, rNode.iHeight, pFrame, uSize);
  } else {
    // The picture could not be drawn in this format or size; zeros keep an earlier frame's content
    // from passing as a new one.
    memset(pFrame, 0, rNode.uBufferLength);
  }
  const int64_t llNow = m_pClock->NowUS();
  rBuffer.bQueued = false;
  rBuffer.bDone = true;
  rBuffer.uBytesUsed = static_cast<uint32_t>(std::min(uSize, rNode.uBufferLength));
  // This is the count before ProduceDueFrames raises it, the same number the code band of the
  // picture shows.
  rBuffer.uSequence = rNode.uFrameCount;
  rBuffer.tvTimestamp.tv_sec = static_cast<time_t>(llNow / 1000000);
  rBuffer.tvTimestamp.tv_usec = static_cast<suseconds_t>(llNow % 1000000);
  rNode.vecDoneOrder.push_back(iIndex);
}

// Interleaves the inputs line by line: content line n belongs to input n % iInputs and is line n /
// iInputs of that input's frame. An input's 625 lines are 24 blanking and 288 picture lines for
// field 0, then 25 and 288 for field 1.
void CV4L2StandIn::FillMultiplexedFrame(SNodeState& rNode, uint8_t* pFrame) {
  const int iInputs = rNode.sNode.iInputs;
  const int iLines = STAND_IN_MUX_LINES_PER_INPUT * iInputs;
  const int iFirst = MuxFirstLine(iInputs);
  const int iFieldSpan = STAND_IN_MUX_BLANKING_LINES + STAND_IN_MUX_FIELD_LINES;  // 312
  const int iContentPerInput = 2 * iFieldSpan + 1;                                // 625
  const int iPictureHeight = 2 * STAND_IN_MUX_FIELD_LINES;
  std::vector<uint8_t> vecY(STAND_IN_MUX_PICTURE_WIDTH), vecU(vecY.size()), vecV(vecY.size());
  std::vector<SLineJump> vecJumps;
  // Taking the whole list leaves it empty, so a jump affects one frame.
  vecJumps.swap(rNode.vecLineJumps);

  // Black in UYVY: chroma 128 in the even bytes, luma 16 in the odd ones.
  auto FillBlack = [](uint8_t* pLine) {
    for (int x = 0; x < STAND_IN_MUX_LINE_BYTES; x += 2) {
      pLine[x] = 128;
      pLine[x + 1] = 16;
    }
  };
  // The header sits in the chroma bytes of the first four pixels; the luma bytes between keep
  // their black value.
  auto SetHeader = [](uint8_t* pLine, uint8_t h0, uint8_t h2, uint8_t h4, uint8_t h6) {
    pLine[0] = h0;
    pLine[2] = h2;
    pLine[4] = h4;
    pLine[6] = h6;
  };

  for (int iLine = 0; iLine < iLines; ++iLine) {
    uint8_t* pLine = pFrame + static_cast<size_t>(iLine) * STAND_IN_MUX_LINE_BYTES;
    FillBlack(pLine);
    const int iContent = iLine - iFirst;
    // Lines before the content and those after the end marker carry ones, which tells them apart
    // from lines of an input.
    if (iContent < 0 || iContent > iContentPerInput * iInputs) {
      SetHeader(pLine, 1, 1, 1, 1);
      continue;
    }
    // The one line right after the last content line marks the end of the frame.
    if (iContent == iContentPerInput * iInputs) {
      SetHeader(pLine, 0x80, 0x80, 0x80, 0x80);
      continue;
    }
    const int iInput = iContent % iInputs;
    const int iSequence = iContent / iInputs;  // 0..624 within the input's frame
    const int iField = iSequence < iFieldSpan ? 0 : 1;
    const int iInField = iSequence - iField * iFieldSpan;
    const int iBlanking = STAND_IN_MUX_BLANKING_LINES + iField;  // field 1 has one more
    const uint8_t uField = static_cast<uint8_t>(iField ? 0x40 : 0);
    if (iInField < iBlanking) {
      SetHeader(pLine, static_cast<uint8_t>(iInput), 0, 0, static_cast<uint8_t>(0x20 | uField));
      continue;
    }
    const int iNumber = iInField - iBlanking;  // 0..287
    const bool bJump = std::any_of(vecJumps.begin(), vecJumps.end(), [&](const SLineJump& s) {
      return s.iInput == iInput && s.iField == iField && s.iLine == iNumber;
    });
    // The line loses its header and stays black, so the input's line numbers skip one value.
    if (bJump) {
      SetHeader(pLine, 1, 1, 1, 1);
      continue;
    }
    uint8_t h0 = static_cast<uint8_t>(iInput);
    // The first picture line of a field carries 0x40 and the last 0x20 beside the input number.
    if (iNumber == 0) h0 |= 0x40;
    if (iNumber == STAND_IN_MUX_FIELD_LINES - 1) h0 |= 0x20;
    // The line number is split, with the low seven bits in byte 4 and the rest in byte 2: 162
    // becomes 1 and 34, as 128 + 34 = 162.
    SetHeader(pLine, h0, static_cast<uint8_t>((iNumber >> 7) & 3), static_cast<uint8_t>(iNumber & 0x7F), uField);
    // Field 0 takes the even rows and field 1 the odd ones, so weaving the two fields gives back
    // the whole picture.
    DrawPatternRow(STAND_IN_MUX_PICTURE_WIDTH, iPictureHeight, 2 * iNumber + iField, rNode.uFrameCount, iInput,
                   rNode.sLight, vecY.data(), vecU.data(), vecV.data());
    // The picture starts after the eight header bytes.
    uint8_t* p = pLine + 8;
    for (int x = 0; x < STAND_IN_MUX_PICTURE_WIDTH; x += 2, p += 4) {
      p[0] = vecU[static_cast<size_t>(x)];
      p[1] = vecY[static_cast<size_t>(x)];
      p[2] = vecV[static_cast<size_t>(x)];
      p[3] = vecY[static_cast<size_t>(x) + 1];
    }
  }
}

// Gives the buffers back to the caller, dropping finished frames that were not dequeued. The
// memory and the mappings stay, so the caller can queue again and restart.
void CV4L2StandIn::StopStreaming(SNodeState& rNode) {
  rNode.bStreaming = false;
  for (auto& rBuffer : rNode.vecBuffers) {
    rBuffer.bQueued = false;
    rBuffer.bDone = false;
  }
  rNode.vecQueuedOrder.clear();
  rNode.vecDoneOrder.clear();
  UpdateReadiness(static_cast<int>(&rNode - m_vecNodes.data()));
}

void CV4L2StandIn::FreeBuffers(SNodeState& rNode) {
  // Mappings made through Mmap keep their pages until their own munmap.
  if (rNode.pMemory) ::munmap(rNode.pMemory, rNode.uBufferLength * rNode.vecBuffers.size());
  if (rNode.iMemFd >= 0) ::close(rNode.iMemFd);
  rNode.pMemory = nullptr;
  rNode.iMemFd = -1;
  rNode.vecBuffers.clear();
  rNode.vecQueuedOrder.clear();
  rNode.vecDoneOrder.clear();
  // Without an owner another descriptor may request buffers.
  rNode.iOwnerFd = -1;
}

// Replaces the node's buffers. The checks come before FreeBuffers, so a refused request leaves the
// old set in place; a failure after it leaves the node without buffers.
int CV4L2StandIn::RequestBuffers(int iFd, SNodeState& rNode, struct v4l2_requestbuffers* pRequest) {
  if (pRequest->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || pRequest->memory != V4L2_MEMORY_MMAP) return FailV4L2(EINVAL);
  if (rNode.bStreaming) return FailV4L2(EBUSY);
  if (rNode.iOwnerFd >= 0 && rNode.iOwnerFd != iFd) return FailV4L2(EBUSY);
  // Buffers still mapped by the caller cannot be given up.
  const int iNode = static_cast<int>(&rNode - m_vecNodes.data());
  for (const auto& rEntry : m_mapMappings) {
    if (rEntry.second.iNode == iNode) return FailV4L2(EBUSY);
  }
  FreeBuffers(rNode);
  // A count of 0 only frees the buffers and gives up ownership.
  if (pRequest->count == 0) return 0;
  // The count granted is written back to the request: asking for 20 yields 8.
  const uint32_t uCount = std::min<uint32_t>(std::max<uint32_t>(pRequest->count, 1), MAX_BUFFERS);
  // One memfd holds the whole set, so our mapping for drawing and the caller's mappings share the
  // same pages.
  const int iMemFd = memfd_create("vrx-v4l2-stand-in", MFD_CLOEXEC);
  if (iMemFd < 0) return -1;
  const size_t uTotal = rNode.uBufferLength * uCount;
  if (ftruncate(iMemFd, static_cast<off_t>(uTotal)) != 0) {
    // close may overwrite errno, so the cause is kept first.
    const int iError = errno;
    ::close(iMemFd);
    return FailV4L2(iError);
  }
  void* pMemory = ::mmap(nullptr, uTotal, PROT_READ | PROT_WRITE, MAP_SHARED, iMemFd, 0);
  if (pMemory == MAP_FAILED) {
    const int iError = errno;
    ::close(iMemFd);
    return FailV4L2(iError);
  }
  rNode.iMemFd = iMemFd;
  rNode.pMemory = static_cast<uint8_t*>(pMemory);
  rNode.vecBuffers.assign(uCount, SBuffer());
  rNode.iOwnerFd = iFd;
  pRequest->count = uCount;
  return 0;
}

// Adjusts the request to what the node can deliver, as V4L2 drivers do, and writes the result
// back. bApply tells VIDIOC_S_FMT from VIDIOC_TRY_FMT, which leaves the node as it is.
int CV4L2StandIn::SetFormat(SNodeState& rNode, struct v4l2_format* pFormat, bool bApply) {
  if (pFormat->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return FailV4L2(EINVAL);
  struct v4l2_pix_format& rPix = pFormat->fmt.pix;
  const SV4L2StandInNode& rDesc = rNode.sNode;
  const SV4L2StandInFormat* pOffered = nullptr;
  for (const auto& sFormat : rDesc.vecFormats) {
    if (sFormat.uPixelFormat == rPix.pixelformat) pOffered = &sFormat;
  }
  // An unknown pixel format is replaced by the first one offered instead of being refused.
  if (!pOffered) {
    if (rDesc.vecFormats.empty()) return FailV4L2(EINVAL);
    pOffered = &rDesc.vecFormats[0];
  }
  // Capped while still unsigned, so a huge value cannot turn negative in the cast.
  int iWidth = static_cast<int>(std::min<uint32_t>(rPix.width, 4096));
  int iHeight = static_cast<int>(std::min<uint32_t>(rPix.height, 4096));
  uint32_t uField = rPix.field;
  // The multiplexed frame has one fixed size, whatever was asked.
  if (rDesc.eKind == EV4L2StandInKind::MULTIPLEXER) {
    iWidth = STAND_IN_MUX_LINE_BYTES / 2;
    iHeight = STAND_IN_MUX_LINES_PER_INPUT * rDesc.iInputs;
    if (uField != V4L2_FIELD_INTERLACED) uField = V4L2_FIELD_NONE;
  } else if (!pOffered->vecSizes.empty()) {
    // The nearest offered size: the smallest that holds the request, else
    // the largest.
    const std::pair<int, int>* pBest = nullptr;
    const std::pair<int, int>* pLargest = nullptr;
    for (const auto& pairSize : pOffered->vecSizes) {
      const int64_t llArea = static_cast<int64_t>(pairSize.first) * pairSize.second;
      if (!pLargest || llArea > static_cast<int64_t>(pLargest->first) * pLargest->second) pLargest = &pairSize;
      // For the sensor's list, 800 x 600 becomes 1280 x 720, while 1920 x 1200 fits in none and
      // gets the largest, 1920 x 1088.
      if (pairSize.first >= iWidth && pairSize.second >= iHeight &&
          (!pBest || llArea < static_cast<int64_t>(pBest->first) * pBest->second))
        pBest = &pairSize;
    }
    if (!pBest) pBest = pLargest;
    iWidth = pBest->first;
    iHeight = pBest->second;
    uField = V4L2_FIELD_NONE;
  } else {
    // Rounds down to even numbers, which the packed and NV12 layouts need: 705 becomes 704, and 0
    // becomes 2.
    iWidth = std::min(1920, std::max(2, iWidth & ~1));
    iHeight = std::min(1088, std::max(2, iHeight & ~1));
    if (uField != V4L2_FIELD_NONE) uField = V4L2_FIELD_INTERLACED;
  }
  const size_t uSize = StandInFrameSize(pOffered->uPixelFormat, iWidth, iHeight);
  if (uSize == 0 || uSize > rNode.uBufferLength) return FailV4L2(EINVAL);
  rPix.width = static_cast<uint32_t>(iWidth);
  rPix.height = static_cast<uint32_t>(iHeight);
  rPix.pixelformat = pOffered->uPixelFormat;
  rPix.field = uField;
  // For NV12 this is the stride of the luma plane, one byte per pixel; the packed formats take
  // two.
  rPix.bytesperline = static_cast<uint32_t>(pOffered->uPixelFormat == V4L2_PIX_FMT_NV12 ? iWidth : 2 * iWidth);
  rPix.sizeimage = static_cast<uint32_t>(uSize);
  rPix.colorspace = V4L2_COLORSPACE_SMPTE170M;
  if (!bApply) return 0;
  // Frames of the running stream are drawn with the node's current size, so it may not change
  // under them.
  if (rNode.bStreaming) return FailV4L2(EBUSY);
  rNode.uPixelFormat = rPix.pixelformat;
  rNode.iWidth = iWidth;
  rNode.iHeight = iHeight;
  rNode.uField = uField;
  return 0;
}

// VIDIOC_DQBUF is handled apart because it may have to wait; the other requests run to their end
// under the lock.
int CV4L2StandIn::Ioctl(int iFd, unsigned long ulRequest, void* pArgument) {
  if (ulRequest == VIDIOC_DQBUF) {
    // Waits for the next due frame on the clock, without the lock.
    for (;;) {
      int64_t llNext = 0;
      {
        CMutexProtection lock(m_mtx);
        // Looked up again in each round, since another thread may have closed the descriptor or
        // stopped the stream during the wait.
        SOpenFile* pFile = FindFile(iFd);
        if (!pFile) return FailV4L2(EBADF);
        if (!pArgument) return FailV4L2(EFAULT);
        SNodeState& rNode = m_vecNodes[static_cast<size_t>(pFile->iNode)];
        llNext = ProduceDueFrames(rNode);
        // A non-blocking file goes to Dequeue even with nothing finished, and gets EAGAIN while
        // streaming.
        if (!rNode.vecDoneOrder.empty() || pFile->bNonBlocking)
          return Dequeue(iFd, rNode, static_cast<struct v4l2_buffer*>(pArgument));
        if (llNext == 0) {
          // Nothing could ever arrive: not streaming, nothing queued, or an
          // analogue input without signal.
          if (!rNode.bStreaming || rNode.vecQueuedOrder.empty()) return FailV4L2(EINVAL);
          return FailV4L2(EIO);
        }
      }
      // The lock is released here, so other threads can queue buffers, stop the stream or close
      // meanwhile.
      m_pClock->WaitUntilUS(llNext);
    }
  }
  CMutexProtection lock(m_mtx);
  SOpenFile* pFile = FindFile(iFd);
  if (!pFile) return FailV4L2(EBADF);
  // The two stream requests pass with a null argument because IoctlLocked tests for it and answers
  // EINVAL.
  if (!pArgument && ulRequest != VIDIOC_STREAMON && ulRequest != VIDIOC_STREAMOFF) return FailV4L2(EFAULT);
  return IoctlLocked(iFd, m_vecNodes[static_cast<size_t>(pFile->iNode)], ulRequest, pArgument);
}

// Hands over the oldest finished frame. Call with the lock held and after ProduceDueFrames, as it
// draws nothing itself.
int CV4L2StandIn::Dequeue(int iFd, SNodeState& rNode, struct v4l2_buffer* pBuffer) {
  (void)iFd;
  if (pBuffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || pBuffer->memory != V4L2_MEMORY_MMAP) return FailV4L2(EINVAL);
  if (rNode.vecDoneOrder.empty()) return FailV4L2(rNode.bStreaming ? EAGAIN : EINVAL);
  const int iIndex = rNode.vecDoneOrder.front();
  rNode.vecDoneOrder.erase(rNode.vecDoneOrder.begin());
  SBuffer& rBuffer = rNode.vecBuffers[static_cast<size_t>(iIndex)];
  rBuffer.bDone = false;
  // The type and memory fields have been checked by now; wiping the record keeps the caller's
  // leftovers out of the answer.
  memset(pBuffer, 0, sizeof *pBuffer);
  pBuffer->index = static_cast<uint32_t>(iIndex);
  pBuffer->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  pBuffer->memory = V4L2_MEMORY_MMAP;
  pBuffer->bytesused = rBuffer.uBytesUsed;
  pBuffer->field = rNode.uField;
  pBuffer->sequence = rBuffer.uSequence;
  pBuffer->timestamp = rBuffer.tvTimestamp;
  pBuffer->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
  pBuffer->m.offset = static_cast<uint32_t>(rNode.uBufferLength * static_cast<size_t>(iIndex));
  pBuffer->length = static_cast<uint32_t>(rNode.uBufferLength);
  // Taking the last finished frame must make the descriptors unreadable again.
  UpdateReadiness(static_cast<int>(&rNode - m_vecNodes.data()));
  return 0;
}

// Answers the requests that do not wait, with the lock held. Those that take an index save it
// before wiping the record, because it is both input and output. A request not listed gets ENOTTY.
int CV4L2StandIn::IoctlLocked(int iFd, SNodeState& rNode, unsigned long ulRequest, void* pArgument) {
  const SV4L2StandInNode& rDesc = rNode.sNode;
  const bool bSizes = rDesc.eKind == EV4L2StandInKind::SENSOR;
  switch (ulRequest) {
    case VIDIOC_QUERYCAP: {
      auto* p = static_cast<struct v4l2_capability*>(pArgument);
      memset(p, 0, sizeof *p);
      CopyName(p->driver, sizeof p->driver, "vrx-stand-in");
      CopyName(p->card, sizeof p->card, rDesc.sCard);
      CopyName(p->bus_info, sizeof p->bus_info,
               "platform:vrx-video" + std::to_string(static_cast<int>(&rNode - m_vecNodes.data())));
      p->version = 0x00010000;
      p->device_caps = rDesc.uCapabilities;
      p->capabilities = rDesc.uCapabilities | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUMINPUT: {
      auto* p = static_cast<struct v4l2_input*>(pArgument);
      if (p->index >= static_cast<uint32_t>(rDesc.iInputs)) return FailV4L2(EINVAL);
      const uint32_t uIndex = p->index;
      memset(p, 0, sizeof *p);
      p->index = uIndex;
      const std::string sName = rDesc.eKind == EV4L2StandInKind::SENSOR ? "Camera"
                                : rDesc.eKind == EV4L2StandInKind::ANALOGUE_DECODER
                                    ? "Composite"
                                    : "Camera " + std::to_string(uIndex + 1);
      CopyName(p->name, sizeof p->name, sName);
      p->type = V4L2_INPUT_TYPE_CAMERA;
      if (rDesc.eKind == EV4L2StandInKind::ANALOGUE_DECODER) {
        p->std = STD_PAL | STD_NTSC;
        if (rNode.ullSignalStandard == 0) p->status = V4L2_IN_ST_NO_SIGNAL;
      }
      return 0;
    }
    case VIDIOC_G_INPUT:
      *static_cast<int*>(pArgument) = rNode.iInput;
      return 0;
    case VIDIOC_S_INPUT: {
      const int iInput = *static_cast<int*>(pArgument);
      if (iInput < 0 || iInput >= rDesc.iInputs) return FailV4L2(EINVAL);
      rNode.iInput = iInput;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* p = static_cast<struct v4l2_fmtdesc*>(pArgument);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || p->index >= rDesc.vecFormats.size()) return FailV4L2(EINVAL);
      const uint32_t uIndex = p->index;
      const uint32_t uFormat = rDesc.vecFormats[uIndex].uPixelFormat;
      memset(p, 0, sizeof *p);
      p->index = uIndex;
      p->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      p->pixelformat = uFormat;
      char szName[32];
      // A four-character code holds its first letter in the lowest byte, so NV12 comes out as
      // "NV12".
      snprintf(szName, sizeof szName, "%c%c%c%c", static_cast<char>(uFormat & 0xFF),
               static_cast<char>((uFormat >> 8) & 0xFF), static_cast<char>((uFormat >> 16) & 0xFF),
               static_cast<char>((uFormat >> 24) & 0xFF));
      CopyName(p->description, sizeof p->description, szName);
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* p = static_cast<struct v4l2_frmsizeenum*>(pArgument);
      for (const auto& sFormat : rDesc.vecFormats) {
        if (sFormat.uPixelFormat != p->pixel_format) continue;
        // Enumeration ends with EINVAL once the index passes the list, which is how a V4L2 caller
        // knows it has seen the last entry.
        if (p->index >= sFormat.vecSizes.size()) return FailV4L2(EINVAL);
        p->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        p->discrete.width = static_cast<uint32_t>(sFormat.vecSizes[p->index].first);
        p->discrete.height = static_cast<uint32_t>(sFormat.vecSizes[p->index].second);
        return 0;
      }
      return FailV4L2(EINVAL);
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* p = static_cast<struct v4l2_frmivalenum*>(pArgument);
      if (p->index >= rDesc.vecFrameRates.size()) return FailV4L2(EINVAL);
      for (const auto& sFormat : rDesc.vecFormats) {
        if (sFormat.uPixelFormat != p->pixel_format) continue;
        const bool bKnown = std::any_of(sFormat.vecSizes.begin(), sFormat.vecSizes.end(), [&](const auto& s) {
          return static_cast<uint32_t>(s.first) == p->width && static_cast<uint32_t>(s.second) == p->height;
        });
        // Intervals are offered only for a size that the format lists.
        if (!bKnown) return FailV4L2(EINVAL);
        p->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        p->discrete.numerator = 1;
        p->discrete.denominator = static_cast<uint32_t>(rDesc.vecFrameRates[p->index]);
        return 0;
      }
      return FailV4L2(EINVAL);
    }
    case VIDIOC_G_FMT: {
      auto* p = static_cast<struct v4l2_format*>(pArgument);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return FailV4L2(EINVAL);
      memset(&p->fmt, 0, sizeof p->fmt);
      p->fmt.pix.width = static_cast<uint32_t>(rNode.iWidth);
      p->fmt.pix.height = static_cast<uint32_t>(rNode.iHeight);
      p->fmt.pix.pixelformat = rNode.uPixelFormat;
      p->fmt.pix.field = rNode.uField;
      p->fmt.pix.bytesperline =
          static_cast<uint32_t>(rNode.uPixelFormat == V4L2_PIX_FMT_NV12 ? rNode.iWidth : 2 * rNode.iWidth);
      p->fmt.pix.sizeimage = static_cast<uint32_t>(StandInFrameSize(rNode.uPixelFormat, rNode.iWidth, rNode.iHeight));
      p->fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
      return 0;
    }
    case VIDIOC_S_FMT:
      return SetFormat(rNode, static_cast<struct v4l2_format*>(pArgument), true);
    case VIDIOC_TRY_FMT:
      return SetFormat(rNode, static_cast<struct v4l2_format*>(pArgument), false);
    // Both requests end in the same answer, so setting a rate reports the one actually in force.
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* p = static_cast<struct v4l2_streamparm*>(pArgument);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return FailV4L2(EINVAL);
      if (ulRequest == VIDIOC_S_PARM && bSizes && !rDesc.vecFrameRates.empty()) {
        const struct v4l2_fract& f = p->parm.capture.timeperframe;
        if (f.numerator == 0 || f.denominator == 0) return FailV4L2(EINVAL);
        const int iMax = *std::max_element(rDesc.vecFrameRates.begin(), rDesc.vecFrameRates.end());
        // The rate is a whole number: 1/15 gives 15 and 1001/30000 gives 29.
        const uint32_t uRate = f.denominator / f.numerator;
        // 1/60 is cut to the sensor's highest rate, 30, and an interval longer than a second,
        // which divides to 0, becomes 1. The inner limit of 1000 keeps the cast to int in range.
        rNode.iFrameRate = std::max(1, std::min(iMax, static_cast<int>(std::min<uint32_t>(uRate, 1000))));
      }
      // f refers into this union, so the rate has to be taken before the wipe.
      memset(&p->parm, 0, sizeof p->parm);
      p->parm.capture.capability = bSizes ? V4L2_CAP_TIMEPERFRAME : 0;
      p->parm.capture.timeperframe.numerator = 1;
      p->parm.capture.timeperframe.denominator = static_cast<uint32_t>(rNode.iFrameRate);
      p->parm.capture.readbuffers = 0;
      return 0;
    }
    case VIDIOC_ENUMSTD: {
      auto* p = static_cast<struct v4l2_standard*>(pArgument);
      if (rDesc.eKind == EV4L2StandInKind::SENSOR || p->index > 1) return FailV4L2(EINVAL);
      const uint32_t uIndex = p->index;
      memset(p, 0, sizeof *p);
      p->index = uIndex;
      p->id = uIndex == 0 ? STD_PAL : STD_NTSC;
      CopyName(p->name, sizeof p->name, uIndex == 0 ? "PAL" : "NTSC");
      p->frameperiod.numerator = uIndex == 0 ? 1 : 1001;
      p->frameperiod.denominator = uIndex == 0 ? 25 : 30000;
      p->framelines = uIndex == 0 ? 625 : 525;
      return 0;
    }
    case VIDIOC_QUERYSTD: {
      if (rDesc.eKind == EV4L2StandInKind::SENSOR) return FailV4L2(ENOTTY);
      // The multiplexer reports PAL whatever SetSignalStandard was given; only the decoder follows
      // that value.
      if (rDesc.eKind == EV4L2StandInKind::MULTIPLEXER) {
        *static_cast<v4l2_std_id*>(pArgument) = STD_PAL;
        return 0;
      }
      if (rNode.ullSignalStandard == 0) return FailV4L2(ENOLINK);
      *static_cast<v4l2_std_id*>(pArgument) = rNode.ullSignalStandard;
      return 0;
    }
    case VIDIOC_G_STD:
      if (rDesc.eKind == EV4L2StandInKind::SENSOR) return FailV4L2(ENOTTY);
      *static_cast<v4l2_std_id*>(pArgument) = rNode.ullStandard ? rNode.ullStandard : STD_PAL;
      return 0;
    case VIDIOC_S_STD: {
      if (rDesc.eKind == EV4L2StandInKind::SENSOR) return FailV4L2(ENOTTY);
      const v4l2_std_id ullStandard = *static_cast<v4l2_std_id*>(pArgument);
      // One bit shared with either set is enough.
      if ((ullStandard & (STD_PAL | STD_NTSC)) == 0) return FailV4L2(EINVAL);
      if (rNode.bStreaming) return FailV4L2(EBUSY);
      rNode.ullStandard = ullStandard;
      // PAL is tested first, so a request with bits of both sets runs at 25.
      rNode.iFrameRate = (ullStandard & STD_PAL) ? 25 : 30;
      return 0;
    }
    case VIDIOC_REQBUFS:
      return RequestBuffers(iFd, rNode, static_cast<struct v4l2_requestbuffers*>(pArgument));
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
      auto* p = static_cast<struct v4l2_buffer*>(pArgument);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || p->index >= rNode.vecBuffers.size()) return FailV4L2(EINVAL);
      if (ulRequest == VIDIOC_QBUF && p->memory != V4L2_MEMORY_MMAP) return FailV4L2(EINVAL);
      SBuffer& rBuffer = rNode.vecBuffers[p->index];
      if (ulRequest == VIDIOC_QBUF) {
        // A queued buffer, or a finished one not yet dequeued, still belongs to the node and
        // cannot be queued again.
        if (rBuffer.bQueued || rBuffer.bDone) return FailV4L2(EINVAL);
        rBuffer.bQueued = true;
        // Buffers are filled in the order they were queued, before or after the stream starts.
        rNode.vecQueuedOrder.push_back(static_cast<int>(p->index));
      }
      p->memory = V4L2_MEMORY_MMAP;
      // The caller passes this offset to Mmap, which turns it back into the buffer's index.
      p->m.offset = static_cast<uint32_t>(rNode.uBufferLength * p->index);
      p->length = static_cast<uint32_t>(rNode.uBufferLength);
      p->bytesused = rBuffer.uBytesUsed;
      p->flags = V4L2_BUF_FLAG_MAPPED | (rBuffer.bQueued ? V4L2_BUF_FLAG_QUEUED : 0U) |
                 (rBuffer.bDone ? V4L2_BUF_FLAG_DONE : 0U);
      p->field = rNode.uField;
      p->sequence = rBuffer.uSequence;
      return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      const int* pType = static_cast<const int*>(pArgument);
      if (!pType || *pType != V4L2_BUF_TYPE_VIDEO_CAPTURE) return FailV4L2(EINVAL);
      if (ulRequest == VIDIOC_STREAMOFF) {
        StopStreaming(rNode);
        return 0;
      }
      if (rNode.vecBuffers.empty()) return FailV4L2(EINVAL);
      if (rDesc.eKind == EV4L2StandInKind::ANALOGUE_DECODER && rNode.ullSignalStandard == 0) return FailV4L2(ENOLINK);
      // A second start succeeds but must not restart the schedule below.
      if (rNode.bStreaming) return 0;
      rNode.bStreaming = true;
      rNode.llStreamStartUS = m_pClock->NowUS();
      // The schedule starts from zero with frame 0 due at once, while uFrameCount, and so the
      // sequence numbers, carry on.
      rNode.uProducedSinceStart = 0;
      return 0;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
      auto* p = static_cast<struct v4l2_control*>(pArgument);
      // Finding the field first lets reading and writing share the code below; a new value shows
      // in the next frame drawn.
      int* pValue = nullptr;
      int iMax = 4095;
      switch (p->id) {
        case V4L2_CID_GAIN:
          pValue = &rNode.sLight.iGain;
          iMax = 0x22800;
          break;
        case V4L2_CID_RED_BALANCE:
          pValue = &rNode.sLight.iRedBalance;
          break;
        case V4L2_CID_BLUE_BALANCE:
          pValue = &rNode.sLight.iBlueBalance;
          break;
        default:
          return FailV4L2(EINVAL);
      }
      if (ulRequest == VIDIOC_G_CTRL) {
        p->value = *pValue;
        return 0;
      }
      // A value out of range is refused, not clipped, and the old one stays.
      if (p->value < 0 || p->value > iMax) return FailV4L2(ERANGE);
      *pValue = p->value;
      return 0;
    }
    default:
      return FailV4L2(ENOTTY);
  }
}

// Maps one buffer of the node. The offset must be the start of an existing buffer and the length
// at most one buffer, so a mapping cannot reach into the next.
void* CV4L2StandIn::Mmap(size_t uLength, int iProtection, int iFlags, int iFd, off_t llOffset) {
  CMutexProtection lock(m_mtx);
  SOpenFile* pFile = FindFile(iFd);
  if (!pFile) {
    errno = EBADF;
    return MAP_FAILED;
  }
  SNodeState& rNode = m_vecNodes[static_cast<size_t>(pFile->iNode)];
  if (!rNode.pMemory || llOffset < 0 || uLength == 0 || uLength > rNode.uBufferLength ||
      static_cast<size_t>(llOffset) % rNode.uBufferLength != 0 ||
      static_cast<size_t>(llOffset) / rNode.uBufferLength >= rNode.vecBuffers.size()) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  void* pAddress = ::mmap(nullptr, uLength, iProtection, iFlags, rNode.iMemFd, llOffset);
  if (pAddress == MAP_FAILED) return pAddress;
  // The board's capture buffers are contiguous memory the copy engine
  // reaches; each mapping gets its physical address in the registry.
  SContiguousBlock sBlock;
  if (!RegisterContiguous(pAddress, static_cast<uint32_t>(uLength), &sBlock)) {
    ::munmap(pAddress, uLength);
    // Set after the munmap, which could overwrite errno.
    errno = ENOMEM;
    return MAP_FAILED;
  }
  // Munmap finds the mapping here, and RequestBuffers refuses new buffers while the node has one
  // listed.
  m_mapMappings[pAddress] = SMapping{uLength, pFile->iNode};
  return pAddress;
}

// Takes the exact address and length of an earlier Mmap; part of a mapping is refused with EINVAL.
int CV4L2StandIn::Munmap(void* pAddress, size_t uLength) {
  CMutexProtection lock(m_mtx);
  auto it = m_mapMappings.find(pAddress);
  if (it == m_mapMappings.end() || it->second.uLength != uLength) return FailV4L2(EINVAL);
  m_mapMappings.erase(it);
  // Leaves the registry before the pages go, so it never names memory that is already unmapped.
  UnregisterContiguous(pAddress);
  return ::munmap(pAddress, uLength);
}

// Produces the due frames of our descriptors, asks the kernel without waiting, and sleeps until
// the next frame or the end of the timeout. The system poll can report our descriptors because
// finished frames make their eventfds readable.
int CV4L2StandIn::Poll(struct pollfd* pFds, nfds_t uCount, int iTimeoutMS) {
  const int64_t llStart = m_pClock->NowUS();
  for (;;) {
    int64_t llNext = 0;
    bool bOurs = false;
    {
      CMutexProtection lock(m_mtx);
      for (nfds_t i = 0; i < uCount; ++i) {
        SOpenFile* pFile = FindFile(pFds[i].fd);
        if (!pFile) continue;
        bOurs = true;
        const int64_t llDue = ProduceDueFrames(m_vecNodes[static_cast<size_t>(pFile->iNode)]);
        // Keeps the earliest due time among the nodes; 0 stands for none.
        if (llDue != 0 && (llNext == 0 || llDue < llNext)) llNext = llDue;
      }
    }
    // With no descriptor of ours in the set, the system call does the whole wait.
    if (!bOurs) return ::poll(pFds, uCount, iTimeoutMS);
    const int iReady = ::poll(pFds, uCount, 0);
    if (iReady != 0 || iTimeoutMS == 0) return iReady;
    if (llNext == 0) {
      // No frame can come by itself: only the other descriptors may wake us.
      return ::poll(pFds, uCount, iTimeoutMS);
    }
    if (iTimeoutMS > 0) {
      const int64_t llEnd = llStart + static_cast<int64_t>(iTimeoutMS) * 1000;
      // With a timeout of 100 ms and the next frame due 120 ms after the start, the wait below
      // ends at 100 ms and the next round returns 0 here. A negative timeout skips this and waits
      // on.
      if (m_pClock->NowUS() >= llEnd) return 0;
      llNext = std::min(llNext, llEnd);
    }
    m_pClock->WaitUntilUS(llNext);
  }
}

}  // namespace plat

// The capture stand-in: V4L2 capture nodes "/dev/video0", "/dev/video1", ...
// that answer the calls the capture code makes (QUERYCAP, ENUMINPUT/S_INPUT,
// ENUM_FMT, ENUM_FRAMESIZES/FRAMEINTERVALS, G/S_FMT, G/S_PARM, ENUMSTD,
// QUERYSTD, G/S_STD, REQBUFS, QUERYBUF, mmap, QBUF/DQBUF, STREAMON/OFF,
// G/S_CTRL of gain and balances, poll) and draw the pattern of
// StandInPicture.h. Every descriptor is a real eventfd, readable while a
// filled buffer waits to be dequeued, so it can be polled with others.
//
// Kinds of node:
//  - sensor: one input, discrete sizes 640x480, 1280x720 and 1920x1088 in
//    "NV12" and "UYVY" at 30 or 15 fps, progressive;
//  - analogue decoder: one input, "UYVY" and "NV12" without frame sizes,
//    PAL and NTSC; QUERYSTD finds the standard of its input's signal
//    (ENOLINK without one), STREAMON fails with ENOLINK without a signal
//    and no frame comes while the signal is away;
//  - multiplexer with 2 or 4 inputs: "UYVY" only, 736 x (626 x inputs)
//    lines of 1472 bytes, each carrying one PAL frame (704 x 576, two
//    fields of 24 blanking and 288 picture lines) of every input, lines
//    of the inputs taken in turn, from line 0 (2 inputs) or 2 (4 inputs);
//    lines before that are dummy lines, the line after the content is the
//    end marker. The line header sits in bytes 0, 2, 4 and 6: H0 = input |
//    0x40 on a picture's first line | 0x20 on its last; H2 = line bits 7-8;
//    H4 = line bits 0-6; H6 = 0x20 on blanking | 0x40 in field 1. Dummy
//    lines carry 1 in all four, the end marker 0x80. Samples from byte 8
//    (U Y V Y), the picture's row 2 x line + field.
//
// Frames are paced by the clock given (the stand-in's own monotonic clock
// by default): frame k after STREAMON is due at its start plus k frame
// intervals and fills the oldest queued buffer; a due frame that finds no
// queued buffer is lost, as on the board. A blocking DQBUF or a poll waits
// for the next due frame on that clock. The frame number in the pattern
// counts every frame the node produced or lost since it was opened first.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "platform/StandInPicture.h"
#include "platform/V4L2Access.h"

namespace plat {

// The time the stand-in paces frames by, in microseconds.
class IStandInClock {
 public:
  virtual ~IStandInClock() = default;
  virtual int64_t NowUS() = 0;
  // Returns at or after the deadline; a test clock may simply move there.
  virtual void WaitUntilUS(int64_t llDeadlineUS) = 0;
};

// The monotonic clock of the machine.
IStandInClock& GetMonotonicStandInClock();

enum class EV4L2StandInKind { SENSOR, ANALOGUE_DECODER, MULTIPLEXER };

struct SV4L2StandInFormat {
  uint32_t uPixelFormat = 0;
  // Discrete sizes (width, height); empty: any size the kind accepts.
  std::vector<std::pair<int, int>> vecSizes;
};

// One node as the stand-in offers it; MakeStandInNode gives each kind's
// defaults and tests may change them (capabilities, formats, card name).
struct SV4L2StandInNode {
  EV4L2StandInKind eKind = EV4L2StandInKind::SENSOR;
  std::string sCard;
  uint32_t uCapabilities = 0;
  int iInputs = 1;
  std::vector<SV4L2StandInFormat> vecFormats;
  std::vector<int> vecFrameRates;  // discrete rates of every size; empty: none offered
};

SV4L2StandInNode MakeStandInNode(EV4L2StandInKind eKind, int iInputs = 1);

// Multiplexed frame geometry.
constexpr int STAND_IN_MUX_LINE_BYTES = 1472;
constexpr int STAND_IN_MUX_LINES_PER_INPUT = 626;
constexpr int STAND_IN_MUX_PICTURE_WIDTH = 704;
constexpr int STAND_IN_MUX_FIELD_LINES = 288;
constexpr int STAND_IN_MUX_BLANKING_LINES = 24;

class CV4L2StandIn : public IV4L2Access {
 public:
  // Node i of the list is "/dev/video<i>". Null clock: the monotonic one;
  // null last frame: the process's own (GetStandInLastFrame).
  explicit CV4L2StandIn(std::vector<SV4L2StandInNode> vecNodes, IStandInClock* pClock = nullptr,
                        CStandInLastFrame* pLastFrame = nullptr);
  ~CV4L2StandIn() override;
  CV4L2StandIn(const CV4L2StandIn&) = delete;
  CV4L2StandIn& operator=(const CV4L2StandIn&) = delete;

  int Open(const char* szDevicePath, int iFlags) override;
  int Close(int iFd) override;
  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override;
  void* Mmap(size_t uLength, int iProtection, int iFlags, int iFd, off_t llOffset) override;
  int Munmap(void* pAddress, size_t uLength) override;
  int Poll(struct pollfd* pFds, nfds_t uCount, int iTimeoutMS) override;

  // Test hooks.
  // The analogue decoder's input: a signal of the given standard, or none (0).
  void SetSignalStandard(int iNode, uint64_t ullStandard);
  // The next multiplexed frame of the node leaves out the line of the input's
  // field with that line number (a dummy line takes its place), so the
  // numbers the demultiplexer reads jump.
  void InjectLineJump(int iNode, int iInput, int iField, int iLineNumber);
  // Frames the node produced or lost so far.
  uint32_t GetFrameCount(int iNode);

 private:
  struct SBuffer {
    bool bQueued = false;
    bool bDone = false;
    uint32_t uBytesUsed = 0;
    uint32_t uSequence = 0;
    struct timeval tvTimestamp = {0, 0};
  };
  struct SLineJump {
    int iInput;
    int iField;
    int iLine;
  };
  struct SNodeState {
    SV4L2StandInNode sNode;
    int iOpenCount = 0;
    int iInput = 0;
    uint32_t uPixelFormat = 0;
    int iWidth = 0;
    int iHeight = 0;
    uint32_t uField = V4L2_FIELD_NONE;
    int iFrameRate = 30;
    uint64_t ullStandard = 0;        // set with S_STD
    uint64_t ullSignalStandard = 0;  // what the input carries (decoder)
    SStandInLight sLight;
    int iMemFd = -1;
    uint8_t* pMemory = nullptr;
    size_t uBufferLength = 0;
    std::vector<SBuffer> vecBuffers;
    std::vector<int> vecDoneOrder;
    std::vector<int> vecQueuedOrder;
    int iOwnerFd = -1;
    bool bStreaming = false;
    int64_t llStreamStartUS = 0;
    uint32_t uProducedSinceStart = 0;
    uint32_t uFrameCount = 0;
    std::vector<SLineJump> vecLineJumps;
  };
  struct SOpenFile {
    int iNode;
    bool bNonBlocking;
    bool bReadable;  // the eventfd holds a count
  };

  int IoctlLocked(int iFd, SNodeState& rNode, unsigned long ulRequest, void* pArgument) REQUIRES(m_mtx);
  int SetFormat(SNodeState& rNode, struct v4l2_format* pFormat, bool bApply) REQUIRES(m_mtx);
  int RequestBuffers(int iFd, SNodeState& rNode, struct v4l2_requestbuffers* pRequest) REQUIRES(m_mtx);
  int Dequeue(int iFd, SNodeState& rNode, struct v4l2_buffer* pBuffer) REQUIRES(m_mtx);
  void FreeBuffers(SNodeState& rNode) REQUIRES(m_mtx);
  void StopStreaming(SNodeState& rNode) REQUIRES(m_mtx);
  bool CanProduce(const SNodeState& rNode) const REQUIRES(m_mtx);
  // Fills the buffers of every frame due by now; returns the next due time
  // (0 when the node cannot produce).
  int64_t ProduceDueFrames(SNodeState& rNode) REQUIRES(m_mtx);
  void FillFrame(SNodeState& rNode, int iIndex) REQUIRES(m_mtx);
  void FillMultiplexedFrame(SNodeState& rNode, uint8_t* pFrame) REQUIRES(m_mtx);
  void UpdateReadiness(int iNode) REQUIRES(m_mtx);
  SOpenFile* FindFile(int iFd) REQUIRES(m_mtx);

  IStandInClock* const m_pClock;
  CStandInLastFrame* const m_pLastFrame;
  CMutualExclusion m_mtx;
  std::vector<SNodeState> m_vecNodes GUARDED_BY(m_mtx);
  std::map<int, SOpenFile> m_mapFiles GUARDED_BY(m_mtx);
  struct SMapping {
    size_t uLength;
    int iNode;
  };
  // Live mappings made through Mmap, by address.
  std::map<void*, SMapping> m_mapMappings GUARDED_BY(m_mtx);
};

}  // namespace plat

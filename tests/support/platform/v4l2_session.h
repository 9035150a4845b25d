// A capture session the way a V4L2 client runs one, over any IV4L2Access:
// open, format, request and map buffers, queue them, stream, dequeue and
// give back. Failures are gtest failures; each step also returns its result.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/V4L2Access.h"

namespace vrxtest {

// Drives one capture stream over a borrowed IV4L2Access, which must outlive the session because
// the destructor still calls through it. The calls build on each other: SetFormat, then Start,
// then rounds of Dequeue, Data and Queue, and last Finish. The descriptor and the list of mappings
// are the shared state. A failed open leaves the descriptor negative and the test running, so a
// caller checks Fd() before going on.
class CV4L2Session {
 public:
  CV4L2Session(IV4L2Access& rAccess, const char* szPath, int iFlags = O_RDWR) : m_rAccess(rAccess) {
    m_iFd = m_rAccess.Open(szPath, iFlags);
    EXPECT_GE(m_iFd, 0) << szPath << ": " << strerror(errno);
  }
  ~CV4L2Session() { Finish(); }
  CV4L2Session(const CV4L2Session&) = delete;
  CV4L2Session& operator=(const CV4L2Session&) = delete;

  int Fd() const { return m_iFd; }
  int Ioctl(unsigned long ulRequest, void* pArgument) { return m_rAccess.Ioctl(m_iFd, ulRequest, pArgument); }

  // S_FMT; the format the node settled on comes back in rFormat.
  bool SetFormat(uint32_t uPixelFormat, int iWidth, int iHeight, v4l2_pix_format& rFormat,
                 uint32_t uField = V4L2_FIELD_NONE) {
    v4l2_format sFormat;
    // Clears the whole union and the reserved fields, so the driver sees no stack garbage beyond
    // the fields set below.
    memset(&sFormat, 0, sizeof sFormat);
    sFormat.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    sFormat.fmt.pix.pixelformat = uPixelFormat;
    sFormat.fmt.pix.width = static_cast<uint32_t>(iWidth);
    sFormat.fmt.pix.height = static_cast<uint32_t>(iHeight);
    sFormat.fmt.pix.field = uField;
    const int iResult = Ioctl(VIDIOC_S_FMT, &sFormat);
    EXPECT_EQ(0, iResult) << strerror(errno);
    // Copied on failure too, so rFormat is only meaningful when the result is true.
    rFormat = sFormat.fmt.pix;
    return iResult == 0;
  }

  // REQBUFS, QUERYBUF and mmap of each, QBUF of each, STREAMON.
  bool Start(uint32_t uCount = 3) {
    v4l2_requestbuffers sRequest;
    memset(&sRequest, 0, sizeof sRequest);
    sRequest.count = uCount;
    sRequest.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    sRequest.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(VIDIOC_REQBUFS, &sRequest) != 0 || sRequest.count == 0) {
      ADD_FAILURE() << "REQBUFS: " << strerror(errno);
      return false;
    }
    // Runs to the count the driver granted, which can differ from uCount: ask for 3, get 2, and
    // two buffers are mapped.
    for (uint32_t i = 0; i < sRequest.count; ++i) {
      v4l2_buffer sBuffer = MakeBuffer(i);
      if (Ioctl(VIDIOC_QUERYBUF, &sBuffer) != 0) {
        ADD_FAILURE() << "QUERYBUF: " << strerror(errno);
        return false;
      }
      void* p = m_rAccess.Mmap(sBuffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_iFd, sBuffer.m.offset);
      if (p == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << strerror(errno);
        return false;
      }
      // Stored before queueing, so Finish also unmaps a buffer whose QBUF failed. Pushing in index
      // order from 0 makes the position here the V4L2 buffer index that Data() takes.
      m_vecMaps.push_back({static_cast<uint8_t*>(p), sBuffer.length});
      if (!Queue(i)) return false;
    }
    int iType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const int iResult = Ioctl(VIDIOC_STREAMON, &iType);
    EXPECT_EQ(0, iResult) << "STREAMON: " << strerror(errno);
    return iResult == 0;
  }

  bool Queue(uint32_t uIndex) {
    v4l2_buffer sBuffer = MakeBuffer(uIndex);
    const int iResult = Ioctl(VIDIOC_QBUF, &sBuffer);
    EXPECT_EQ(0, iResult) << "QBUF: " << strerror(errno);
    return iResult == 0;
  }

  // DQBUF; the record in rBuffer, -1 with errno on failure.
  int Dequeue(v4l2_buffer& rBuffer) {
    // DQBUF needs only type and memory; the driver overwrites index 0 with the buffer it filled,
    // which is the index to hand to Data and then Queue.
    rBuffer = MakeBuffer(0);
    return Ioctl(VIDIOC_DQBUF, &rBuffer);
  }

  // Throws std::out_of_range for an index that was not mapped; the pointer dies with Finish.
  const uint8_t* Data(uint32_t uIndex) const { return m_vecMaps.at(uIndex).first; }
  size_t Buffers() const { return m_vecMaps.size(); }

  void Finish() {
    if (m_iFd < 0) return;
    int iType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The result is ignored, since the session may never have started streaming.
    Ioctl(VIDIOC_STREAMOFF, &iType);
    for (auto& rMap : m_vecMaps) EXPECT_EQ(0, m_rAccess.Munmap(rMap.first, rMap.second));
    m_vecMaps.clear();
    EXPECT_EQ(0, m_rAccess.Close(m_iFd));
    // Makes a second Finish, such as the destructor's after an explicit call, return at once.
    m_iFd = -1;
  }

  static v4l2_buffer MakeBuffer(uint32_t uIndex) {
    v4l2_buffer sBuffer;
    memset(&sBuffer, 0, sizeof sBuffer);
    sBuffer.index = uIndex;
    sBuffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    sBuffer.memory = V4L2_MEMORY_MMAP;
    return sBuffer;
  }

 private:
  IV4L2Access& m_rAccess;
  int m_iFd = -1;
  std::vector<std::pair<uint8_t*, size_t>> m_vecMaps;
};

}  // namespace vrxtest

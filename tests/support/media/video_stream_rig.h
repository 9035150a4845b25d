// A video stream over the capture stand-in (a camera node paced by a clock
// that never waits), the test capture device, one stream per channel in the
// hub's map, the codec engine and a running media writer: everything the
// board's capture device would hand the stream before Prepare.
#pragma once

#include <string>

#include "core/Locks.h"
#include "media/CodecEngine.h"
#include "media/VideoCapture.h"
#include "media/VideoEncode.h"
#include "media/VideoStream.h"
#include "media/VideoWrite.h"
#include "platform/DmaCopy.h"
#include "platform/V4L2StandIn.h"
#include "support/media/video_capture_fakes.h"
#include "support/media/video_pipeline_support.h"
#include "support/platform/stand_in_clock.h"

namespace testmedia {

class CVideoStreamRig {
 public:
  // A sensor camera (or a node of another kind, with that many inputs);
  // channel iChannel at that size for both destinations.
  CVideoStreamRig(int iWidth, int iHeight, int iFrameRate = 25, int iBitrate = 1000000,
                  plat::EV4L2StandInKind eKind = plat::EV4L2StandInKind::SENSOR, int iInputs = 1, int iChannel = 0)
      : m_standIn({plat::MakeStandInNode(eKind, iInputs)}, &m_clock) {
    m_host.Change(iChannel, [&](CTestEncodeHost::SChannel& c) {
      for (int d = 0; d < 2; ++d) {
        c.aiWidth[d] = iWidth;
        c.aiHeight[d] = iHeight;
        c.aiRate[d] = iFrameRate;
        c.aiMaxRate[d] = iFrameRate;
        c.aiBitrate[d] = iBitrate;
      }
    });
    m_pStream = new AutoDeleteThreadObjectImpl<CVideoStream>(&m_standIn, plat::GetDmaCopyStandIn());
  }
  ~CVideoStreamRig() {
    if (m_pStream) {
      m_pStream->Close();
      m_pStream->WaitForThreadEnd(INFINITE_TIMEOUT);
    }
    m_pStream.Reset();
  }
  CVideoStreamRig(const CVideoStreamRig&) = delete;
  CVideoStreamRig& operator=(const CVideoStreamRig&) = delete;

  // The capture device's wiring, Prepare and (with bStartThread) "Video Stream".
  bool Prepare(bool bStartThread = true) {
    m_pStream->SetCodecEngineLock(&m_codecLock);
    m_pStream->SetMediaWriter(&m_media.m_writer);
    m_pStream->SetDevice(&m_host);
    m_pStream->SetVideoCaptureDeviceParameters();
    m_pStream->SetCodecEngine(&m_engine);
    m_pStream->SetProtocol(nullptr, &m_streams);
    if (!m_pStream->Prepare()) return false;
    return !bStartThread || m_pStream->StartStreamThread();
  }

  // Ends the stream thread (stopping the pipeline) and waits for it.
  void CloseAndWait() {
    m_pStream->Close();
    m_pStream->WaitForThreadEnd(INFINITE_TIMEOUT);
  }

  vrxtest::CJumpingStandInClock m_clock;
  plat::CV4L2StandIn m_standIn;
  CTestEncodeHost m_host;
  CTestCaptureStreams m_streams;
  CMutualExclusion m_codecLock;
  CCodecEngine m_engine;
  CRunningMediaWriter m_media;
  CStickyPtr<CVideoStream> m_pStream;
};

}  // namespace testmedia

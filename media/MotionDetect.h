// Visual motion detection of one video channel. About once a second (every
// maximum-frame-rate frames) the luma plane is compared with the reference
// kept from the previous comparison inside the channel's detection
// rectangle; pixels that became clearly darker and clearly brighter are
// counted, a motion level goes to the monitors and the channel's motion
// state is driven: entering it raises the device's motion event (and may
// ask for a picture by SMS), leaving it clears the event.
//
// Runs on the thread that processes the channel's frames. The device is
// reached through IMotionDetectionHost, which does its own locking; over
// the capture-device behaviour that is CBehaviourMotionDetectionHost.
#pragma once

#include <cstdint>
#include <memory>

#include "core/MemBlock.h"
#include "messaging/connection/packets/BinaryPacket.h"

class CCaptureDeviceBehaviorBase;

// The channel's detection rules, each with whether the rules set it.
struct SMotionDetectionRules {
  bool m_bHasRectZone = false;
  int m_iLeft = 0;  // parts of 10000 of the frame
  int m_iRight = 10000;
  int m_iTop = 0;
  int m_iBottom = 10000;
  bool m_bHasSpatialThreshold = false;
  int m_iSpatialThreshold = 0;  // parts of 10000
  bool m_bHasLightThreshold = false;
  int m_iLightThreshold = 0;  // parts of 10000

  // Each edge into 0..10000, the right edge not left of the left one, the
  // bottom not above the top (a rectangle turned round then covers nothing).
  void ClampRectZone();
};

// Whether an image SMS goes with a detected motion.
struct SMotionSMSState {
  bool m_bSMSEnabled = false;           // the status's phone text switch
  bool m_bSMSOnMotion = false;          // the rules' send-on-motion switch
  bool m_bImageSMSRequired = false;     // a phone text target wants an image
};

class IMotionDetectionHost {
 public:
  virtual ~IMotionDetectionHost() = default;
  // The channel's maximum frame rate for remote broadcast.
  virtual int GetVideoMaxFrameRate(int iChannel) = 0;
  virtual SMotionDetectionRules GetMotionDetectionRules(int iChannel) = 0;
  virtual SMotionSMSState GetMotionSMSState() = 0;
  virtual bool IsAutomaticSMSAllowed() = 0;
  virtual void HandleVisualMotionDetectionStatusChange(int iChannel, bool bDetected) = 0;
  virtual void DistributeVisualMotionSensingReport(SVisualMotionSensing& report) = 0;
};

// The host over the capture-device behaviour: records read under its lock,
// events and reports through its own calls.
class CBehaviourMotionDetectionHost : public IMotionDetectionHost {
 public:
  explicit CBehaviourMotionDetectionHost(CCaptureDeviceBehaviorBase* pDevice) : m_pDevice(pDevice) {}
  int GetVideoMaxFrameRate(int iChannel) override;
  SMotionDetectionRules GetMotionDetectionRules(int iChannel) override;
  SMotionSMSState GetMotionSMSState() override;
  bool IsAutomaticSMSAllowed() override;
  void HandleVisualMotionDetectionStatusChange(int iChannel, bool bDetected) override;
  void DistributeVisualMotionSensingReport(SVisualMotionSensing& report) override;

 private:
  CCaptureDeviceBehaviorBase* m_pDevice;
};

class CMotionDetect {
 public:
  // The compared pixels: columns [x0, x1), rows [y0, y1).
  struct SPixelZone {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  };
  // The zone of the rules' rectangle (clamped first) in a picture of that
  // size, or the whole picture without one.
  static SPixelZone GetPixelZone(SMotionDetectionRules rules, int iWidth, int iHeight);

  CMotionDetect() = default;
  CMotionDetect(const CMotionDetect&) = delete;
  CMotionDetect& operator=(const CMotionDetect&) = delete;

  // Keeps the device and the channel.
  void Initialize(CCaptureDeviceBehaviorBase* pDevice, int iChannel);
  // The same over any host (kept, not owned).
  void Initialize(IMotionDetectionHost* pHost, int iChannel);
  // A new width or height: the frame interval from the device, and the next
  // frame becomes the reference. The same size again changes nothing.
  void SetParams(int iWidth, int iHeight, int iLineLength);
  // One frame's luma plane (line length x height bytes).
  void Run(const uint8_t* pLuma);
  // Motion state off (no event), next frame the reference, counter 0.
  void ResetDetectionParams();
  // Counts the changed pixels of the zone; returns the count threshold.
  int CompareBuffers(const uint8_t* pLuma, int& iMotionLevel, bool& bMotion);
  void NotifyServer(int iMotionLevel, bool bMotion);

  // Motion was detected on the last frame and an image SMS is wanted.
  bool IsNotifyRequired() const { return m_bNotify; }
  bool IsInMotionState() const { return m_bMotionState; }
  int GetFrameInterval() const { return m_iFrameInterval; }

 private:
  std::unique_ptr<CBehaviourMotionDetectionHost> m_pOwnHost;
  IMotionDetectionHost* m_pHost = nullptr;
  int m_iChannel = 0;
  int m_iFrameCounter = 0;
  int m_iFrameInterval = 0;
  int m_iWidth = 0;
  int m_iHeight = 0;
  int m_iReferenceSize = 0;
  int m_iLineLength = 0;
  bool m_bTakeReference = true;
  bool m_bMotionState = false;
  bool m_bNotify = false;
  CMemBlockPtr m_ReferenceFrame;
};

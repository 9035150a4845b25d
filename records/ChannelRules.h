// Per-channel rules of a field unit: camera power port and frame rotation of
// each video channel, visual motion detection per video channel (thresholds,
// rectangle zone, the output port driven on detection) and the grouping of
// audio channels. They are nested records of the capture-device rules
// (records/CaptureDeviceRules.h), which names them
// CCaptureDeviceRules::SVideoChannelRules and so on and forwards its
// accessors to them; they live in namespace cdr so that each can have its
// own file.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"

// Audio channel groupings (SAudioChannelRules).
enum EAudioChannelsGrouping : int {
  ACG_FIXED = 0,
  ACG_MULTIPLE_SUBCHANNELS = 1,
  ACG_MULTIPLE_CHANNELS = 2,
};
extern const SXMLEnumText g_AudioChannelsGrouping[3];

namespace cdr {

// Zone coordinates are ten-thousandths of the frame's width or height.
const int kZoneScale = 10000;

struct SVideoChannelRules {
  struct SVideoChannelParams {
    enum : int { VCP_CAMERA_POWER_PORT_SET = 1 };

    int m_iFlags = 0;
    int m_iCameraPowerPortIndex = -1;
    int m_iPowerOnPortValue = 0;
    int m_iRotation = 0;  // degrees, a multiple of 90

    // One "vrx:VideoChannel" element.
    bool SyncXML(CEasyXMLNode& xnChannel, bool bWrite);
  };

  std::vector<SVideoChannelParams> m_vChannels;  // one per video channel, in order

  void Reset() { *this = SVideoChannelRules(); }

  bool SetVideoFrameRotation(int iChannel, int iDegrees);
  // -1 for a bad channel.
  int GetVideoFrameRotation(int iChannel) const;
  void ResetVideoFrameRotations();
  bool IsAnyRotationRequired() const;
  // A port index below 0 only clears the flag (the stored pair stays).
  bool SetVideoCameraPowerPort(int iChannel, int iPortIndex, int iPortValue);
  // The stored pair when set; otherwise -1, 0 and false.
  bool GetVideoCameraPowerPort(int iChannel, int& iPortIndex, int& iPortValue) const;

  // On the "vrx:VideoChannelRules" element, through its "vrx:VideoChannels".
  bool SyncXML(CEasyXMLNode& xnVideoChannelRules, bool bWrite);
};

struct SVisualMotionDetectionRules {
  struct SOutputPortToggle {
    int m_iOutputPortIndex = -1;  // -1: no port
    int m_iDetectionValue = 1;    // the port value that means motion
  };
  struct SRectZone {
    int m_iLeft = 0;
    int m_iRight = -1;
    int m_iTop = 0;
    int m_iBottom = -1;
    // Inside the frame and not empty.
    bool IsValid() const;
  };
  struct SVMDChParams {
    enum : int {
      VMD_RECT_ZONE_SET = 1,
      VMD_SPACIAL_THRESHOLD_SET = 2,
      VMD_LIGHT_THRESHOLD_SET = 4,
    };

    int m_iFlags = 0;
    int m_iSpacialThreshold = 5000;
    int m_iLightThreshold = 5000;
    SOutputPortToggle m_OutputPort;
    SRectZone m_RectZone;

    // One "vrx:VMDChParams" element.
    bool SyncXML(CEasyXMLNode& xnChannel, bool bWrite);
  };

  std::vector<SVMDChParams> m_vChannels;  // one per video channel, in order

  void Reset() { *this = SVisualMotionDetectionRules(); }

  // Enabling refuses a zone outside 0..10000 or an empty one; disabling
  // keeps the stored zone.
  bool SetVMDRectZone(int iChannel, bool bEnable, int iLeft, int iRight, int iTop, int iBottom);
  bool GetVMDRectZone(int iChannel, int& iLeft, int& iRight, int& iTop, int& iBottom) const;
  bool SetVMDSpacialThreshold(int iChannel, bool bEnable, int iValue);
  bool GetVMDSpacialThreshold(int iChannel, int& iValue) const;
  bool SetVMDLightThreshold(int iChannel, bool bEnable, int iValue);
  bool GetVMDLightThreshold(int iChannel, int& iValue) const;
  bool SetVMDOutputPort(int iChannel, int iPortIndex, int iDetectionValue);
  bool GetVMDOutputPort(int iChannel, int& iPortIndex, int& iDetectionValue) const;

  // On the "vrx:MotionDetection" element, through its "vrx:VMDChParamsVec".
  bool SyncXML(CEasyXMLNode& xnMotionDetection, bool bWrite);
};

struct SAudioChannelRules {
  int m_iAudioChannelsGrouping = ACG_FIXED;  // EAudioChannelsGrouping

  void Reset() { *this = SAudioChannelRules(); }
  // On the "vrx:AudioChannelRules" element itself.
  bool SyncXML(CEasyXMLNode& xnAudioChannelRules, bool bWrite);
};

}  // namespace cdr

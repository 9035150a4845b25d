// Video channel, motion detection and audio channel rules; see ChannelRules.h.
#include "records/ChannelRules.h"

#include "core/FunctionState.h"
#include "records/RecordSync.h"

// Holds the per-channel settings for video, motion detection and audio, and carries them to and
// from XML. Each SyncXML serves both directions, with bWrite choosing which; the video and motion
// records hand their list element to mu::SyncXMLList together with m_vChannels. The setters and
// getters reach an entry by channel index through EntryAt and report failure when there is none.
// They do not add entries, so m_vChannels must be filled before a setter can succeed. Optional
// settings have a bit in m_iFlags apart from their value, so switching one off keeps the stored
// number.
const SXMLEnumText g_AudioChannelsGrouping[3] = {
    {ACG_FIXED, L"Fixed"},
    {ACG_MULTIPLE_SUBCHANNELS, L"Multiple Subchannels"},
    {ACG_MULTIPLE_CHANNELS, L"Multiple Channels"},
};

namespace {

using mu::EntryAt;

// A list element of stored settings: located (appended when writing) and,
// when writing, marked so that a merged partial document replaces the list.
CEasyXMLNode SyncListElement(CEasyXMLNode& xnRecord, wchar_t const* wszName, bool bWrite) {
  CEasyXMLNode xnList = xnRecord.SyncChild(wszName, mu::g_wszSystemNamespaceURI, bWrite);
  // An entry's SyncXML writes no channel number: its place in the list is the channel. Old entries
  // left in front of new ones by a merge would therefore shift the settings onto other channels.
  if (bWrite) mu::SetEraseChildrenOnMerge(xnList);
  return xnList;
}

}  // namespace

namespace cdr {

// ---- Video channels ------------------------------------------------------------------

bool SVideoChannelRules::SVideoChannelParams::SyncXML(CEasyXMLNode& xnChannel, bool bWrite) {
  if (!xnChannel.IsValid()) return false;
  // Reading always looks for the port; writing stores it only when the flag is set, so a channel
  // without a port gets no port attributes.
  if (!bWrite || (m_iFlags & VCP_CAMERA_POWER_PORT_SET) != 0) {
    // The index attribute decides for the pair: the flag is set, and the port value synced, only
    // if the index went through. When writing, the flag is already set and setting it again
    // changes nothing.
    if (mu::SyncXMLAttribute(xnChannel, L"vrx:CameraPowerPortIndex", m_iCameraPowerPortIndex, bWrite)) {
      m_iFlags |= VCP_CAMERA_POWER_PORT_SET;
      mu::SyncXMLAttribute(xnChannel, L"vrx:PowerOnPortValue", m_iPowerOnPortValue, bWrite);
    }
  }
  // Rotation has no flag, so it is written even when 0. The result speaks for this attribute
  // alone; a missing power port does not make the entry fail.
  return mu::SyncXMLAttribute(xnChannel, L"vrx:Rotation", m_iRotation, bWrite);
}

bool SVideoChannelRules::SetVideoFrameRotation(int iChannel, int iDegrees) {
  SVideoChannelParams* pChannel = EntryAt(m_vChannels, iChannel);
  if (!pChannel) return false;
  pChannel->m_iRotation = iDegrees;
  return true;
}

int SVideoChannelRules::GetVideoFrameRotation(int iChannel) const {
  SVideoChannelParams const* pChannel = EntryAt(m_vChannels, iChannel);
  return pChannel ? pChannel->m_iRotation : -1;
}

// Clears the angles only. The entries, their power ports and flags stay, and IsAnyRotationRequired
// returns false afterwards.
void SVideoChannelRules::ResetVideoFrameRotations() {
  for (SVideoChannelParams& channel : m_vChannels) channel.m_iRotation = 0;
}

// Only an exact 0 counts as unrotated, so a stored 360 would make this true.
bool SVideoChannelRules::IsAnyRotationRequired() const {
  for (SVideoChannelParams const& channel : m_vChannels) {
    if (channel.m_iRotation != 0) return true;
  }
  return false;
}

bool SVideoChannelRules::SetVideoCameraPowerPort(int iChannel, int iPortIndex, int iPortValue) {
  SVideoChannelParams* pChannel = EntryAt(m_vChannels, iChannel);
  if (!pChannel) return false;
  // Switching off succeeds and ignores iPortValue. After (0, 2, 1) and then (0, -1, 0), channel 0
  // still holds 2 and 1, but the getter reports -1, 0 and false.
  if (iPortIndex < 0) {
    pChannel->m_iFlags &= ~SVideoChannelParams::VCP_CAMERA_POWER_PORT_SET;
    return true;
  }
  pChannel->m_iCameraPowerPortIndex = iPortIndex;
  pChannel->m_iPowerOnPortValue = iPortValue;
  pChannel->m_iFlags |= SVideoChannelParams::VCP_CAMERA_POWER_PORT_SET;
  return true;
}

bool SVideoChannelRules::GetVideoCameraPowerPort(int iChannel, int& iPortIndex, int& iPortValue) const {
  SVideoChannelParams const* pChannel = EntryAt(m_vChannels, iChannel);
  if (!pChannel || (pChannel->m_iFlags & SVideoChannelParams::VCP_CAMERA_POWER_PORT_SET) == 0) {
    iPortIndex = -1;
    iPortValue = 0;
    return false;
  }
  iPortIndex = pChannel->m_iCameraPowerPortIndex;
  iPortValue = pChannel->m_iPowerOnPortValue;
  return true;
}

bool SVideoChannelRules::SyncXML(CEasyXMLNode& xnVideoChannelRules, bool bWrite) {
  FUNC_STATE_ENTRY("CDR::SVCR::SX");
  // An entry's SyncXML sets flag bits and does not clear them, so reading must start from new
  // entries with m_iFlags at 0; a reused one could keep a setting that the document lacks.
  if (!bWrite) m_vChannels.clear();
  CEasyXMLNode xnList = SyncListElement(xnVideoChannelRules, L"vrx:VideoChannels", bWrite);
  return mu::SyncXMLList(xnList, L"vrx:VideoChannel", m_vChannels, bWrite);
}

// ---- Motion detection ------------------------------------------------------------------

bool SVisualMotionDetectionRules::SRectZone::IsValid() const {
  // The far edges may equal kZoneScale, so 0..10000 on both axes is the whole frame. The strict
  // comparisons reject empty and reversed zones, and also the default zone, whose right and bottom
  // are -1.
  return m_iLeft >= 0 && m_iTop >= 0 && m_iRight <= kZoneScale && m_iBottom <= kZoneScale &&
         m_iLeft < m_iRight && m_iTop < m_iBottom;
}

bool SVisualMotionDetectionRules::SVMDChParams::SyncXML(CEasyXMLNode& xnChannel, bool bWrite) {
  if (!xnChannel.IsValid()) return false;
  if (!bWrite || (m_iFlags & VMD_SPACIAL_THRESHOLD_SET) != 0) {
    if (mu::SyncXMLAttribute(xnChannel, L"vrx:MotionSpacialThreshold", m_iSpacialThreshold, bWrite)) {
      m_iFlags |= VMD_SPACIAL_THRESHOLD_SET;
    }
  }
  if (!bWrite || (m_iFlags & VMD_LIGHT_THRESHOLD_SET) != 0) {
    if (mu::SyncXMLAttribute(xnChannel, L"vrx:MotionLightThreshold", m_iLightThreshold, bWrite)) {
      m_iFlags |= VMD_LIGHT_THRESHOLD_SET;
    }
  }
  // Both elements are written below only when they are in use. Without this removal, a zone or
  // port that has since been switched off would stay in a node written before.
  if (bWrite) {
    xnChannel.RemoveChildrenByName(L"vrx:RectZone");
    xnChannel.RemoveChildrenByName(L"vrx:OutputPort");
  }
  if (!bWrite || (m_iFlags & VMD_RECT_ZONE_SET) != 0) {
    CEasyXMLNode xnZone = xnChannel.SyncChild(L"vrx:RectZone", mu::g_wszSystemNamespaceURI, bWrite);
    if (xnZone.IsValid()) {
      // A peer's zone is taken only when SetVMDRectZone would take it: the
      // motion detector scales it onto the frame without further checks.
      SRectZone zone = bWrite ? m_RectZone : SRectZone();
      mu::SyncXMLAttribute(xnZone, L"vrx:XStart", zone.m_iLeft, bWrite);
      mu::SyncXMLAttribute(xnZone, L"vrx:XEnd", zone.m_iRight, bWrite);
      mu::SyncXMLAttribute(xnZone, L"vrx:YStart", zone.m_iTop, bWrite);
      mu::SyncXMLAttribute(xnZone, L"vrx:YEnd", zone.m_iBottom, bWrite);
      // Reading fills a fresh zone, so a refused one leaves m_RectZone and the flag alone. With
      // XStart 2000 and XEnd 12000 the zone is dropped because 12000 exceeds 10000, yet the rest
      // of the channel is still read.
      if (!bWrite && zone.IsValid()) {
        m_RectZone = zone;
        m_iFlags |= VMD_RECT_ZONE_SET;
      }
    }
  }
  // The port has no flag bit; an index of 0 or more is what marks it as in use.
  if (!bWrite || m_OutputPort.m_iOutputPortIndex >= 0) {
    CEasyXMLNode xnPort = xnChannel.SyncChild(L"vrx:OutputPort", mu::g_wszSystemNamespaceURI, bWrite);
    if (xnPort.IsValid()) {
      mu::SyncXMLAttribute(xnPort, L"vrx:Index", m_OutputPort.m_iOutputPortIndex, bWrite);
      mu::SyncXMLAttribute(xnPort, L"vrx:DetectionValue", m_OutputPort.m_iDetectionValue, bWrite);
    }
  }
  // Thresholds, zone and port are all optional, so any valid element counts as read.
  return true;
}

bool SVisualMotionDetectionRules::SetVMDRectZone(int iChannel, bool bEnable, int iLeft, int iRight,
                                                 int iTop, int iBottom) {
  SVMDChParams* pChannel = EntryAt(m_vChannels, iChannel);
  if (!pChannel) return false;
  if (!bEnable) {
    pChannel->m_iFlags &= ~SVMDChParams::VMD_RECT_ZONE_SET;
    return true;
  }
  SRectZone zone;
  zone.m_iLeft = iLeft;
  zone.m_iRight = iRight;
  zone.m_iTop = iTop;
  zone.m_iBottom = iBottom;
  // The check runs on a local copy, so a refused zone leaves the former zone and its enabled state
  // untouched.
  if (!zone.IsValid()) return false;
  pChannel->m_RectZone = zone;
  pChannel->m_iFlags |= SVMDChParams::VMD_RECT_ZONE_SET;
  return true;
}

bool SVisualMotionDetectionRules::GetVMDRectZone(int iChannel, int& iLeft, int& iRight, int& iTop,
                                                 int& iBottom) const {
  SVMDChParams const* pChannel = EntryAt(m_vChannels, iChannel);
  // On failure the four outputs are left as the caller had them, unlike GetVideoCameraPowerPort,
  // which fills in defaults.
  if (!pChannel || (pChannel->m_iFlags & SVMDChParams::VMD_RECT_ZONE_SET) == 0) return false;
  iLeft = pChannel->m_RectZone.m_iLeft;
  iRight = pChannel->m_RectZone.m_iRight;
  iTop = pChannel->m_RectZone.m_iTop;
  iBottom = pChannel->m_RectZone.m_iBottom;
  return true;
}

namespace {

// Shared by both thresholds: pValue picks the member and iFlag the bit that goes with it, so a
// caller must pass a matching pair. A null pChannel stands for a bad channel. Disabling ignores
// iValue and keeps the old number.
bool SetThreshold(SVisualMotionDetectionRules::SVMDChParams* pChannel, int SVisualMotionDetectionRules::SVMDChParams::*pValue,
                  int iFlag, bool bEnable, int iValue) {
  if (!pChannel) return false;
  if (bEnable) {
    pChannel->*pValue = iValue;
    pChannel->m_iFlags |= iFlag;
  } else {
    pChannel->m_iFlags &= ~iFlag;
  }
  return true;
}

// Returns false and leaves iValue alone when the threshold is off, so the stored 5000 default is
// not handed out as a chosen setting.
bool GetThreshold(SVisualMotionDetectionRules::SVMDChParams const* pChannel,
                  int SVisualMotionDetectionRules::SVMDChParams::*pValue, int iFlag, int& iValue) {
  if (!pChannel || (pChannel->m_iFlags & iFlag) == 0) return false;
  iValue = pChannel->*pValue;
  return true;
}

}  // namespace

bool SVisualMotionDetectionRules::SetVMDSpacialThreshold(int iChannel, bool bEnable, int iValue) {
  return SetThreshold(EntryAt(m_vChannels, iChannel), &SVMDChParams::m_iSpacialThreshold,
                      SVMDChParams::VMD_SPACIAL_THRESHOLD_SET, bEnable, iValue);
}

bool SVisualMotionDetectionRules::GetVMDSpacialThreshold(int iChannel, int& iValue) const {
  return GetThreshold(EntryAt(m_vChannels, iChannel), &SVMDChParams::m_iSpacialThreshold,
                      SVMDChParams::VMD_SPACIAL_THRESHOLD_SET, iValue);
}

bool SVisualMotionDetectionRules::SetVMDLightThreshold(int iChannel, bool bEnable, int iValue) {
  return SetThreshold(EntryAt(m_vChannels, iChannel), &SVMDChParams::m_iLightThreshold,
                      SVMDChParams::VMD_LIGHT_THRESHOLD_SET, bEnable, iValue);
}

bool SVisualMotionDetectionRules::GetVMDLightThreshold(int iChannel, int& iValue) const {
  return GetThreshold(EntryAt(m_vChannels, iChannel), &SVMDChParams::m_iLightThreshold,
                      SVMDChParams::VMD_LIGHT_THRESHOLD_SET, iValue);
}

// An index below 0 switches the port off: SyncXML then writes no output port element for the
// channel.
bool SVisualMotionDetectionRules::SetVMDOutputPort(int iChannel, int iPortIndex, int iDetectionValue) {
  SVMDChParams* pChannel = EntryAt(m_vChannels, iChannel);
  if (!pChannel) return false;
  pChannel->m_OutputPort.m_iOutputPortIndex = iPortIndex;
  pChannel->m_OutputPort.m_iDetectionValue = iDetectionValue;
  return true;
}

bool SVisualMotionDetectionRules::GetVMDOutputPort(int iChannel, int& iPortIndex,
                                                   int& iDetectionValue) const {
  SVMDChParams const* pChannel = EntryAt(m_vChannels, iChannel);
  // Only a bad channel fails. With no port assigned the result is still true and iPortIndex is
  // negative, so callers must test the index too.
  if (!pChannel) return false;
  iPortIndex = pChannel->m_OutputPort.m_iOutputPortIndex;
  iDetectionValue = pChannel->m_OutputPort.m_iDetectionValue;
  return true;
}

bool SVisualMotionDetectionRules::SyncXML(CEasyXMLNode& xnMotionDetection, bool bWrite) {
  FUNC_STATE_ENTRY("CDR::SVMDR::SX");
  // As with the video channels, old entries must go first because reading an entry only adds flag
  // bits.
  if (!bWrite) m_vChannels.clear();
  CEasyXMLNode xnList = SyncListElement(xnMotionDetection, L"vrx:VMDChParamsVec", bWrite);
  return mu::SyncXMLList(xnList, L"vrx:VMDChParams", m_vChannels, bWrite);
}

// ---- Audio channels ---------------------------------------------------------------------

bool SAudioChannelRules::SyncXML(CEasyXMLNode& xnAudioChannelRules, bool bWrite) {
  FUNC_STATE_ENTRY("CDR::SACR::SX");
  if (!xnAudioChannelRules.IsValid()) return false;
  // The grouping is one value for the whole unit, stored as text through the table at the top of
  // the file and not as a number.
  return mu::SyncXMLAttributeEnum(xnAudioChannelRules, L"vrx:AudioChannelsGrouping",
                                  m_iAudioChannelsGrouping, g_AudioChannelsGrouping, bWrite);
}

}  // namespace cdr

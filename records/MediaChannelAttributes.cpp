// Channel attributes in XML: the common part, then the video or audio one.
#include "records/MediaChannelAttributes.h"

#include "core/FunctionState.h"
#include "records/CaptureDeviceStatus.h"
#include "records/RecordSync.h"

// Moves one media channel between its record and its XML element. Each SyncXML serves both
// directions, chosen by bWrite, so reading and writing share one set of element names. The video
// and audio versions run the common part on the same element before adding their own fields; ToXML
// and TryFromXML supply that element.
void SMediaChannelAttributes::Reset() { *this = SMediaChannelAttributes(); }

bool SMediaChannelAttributes::SyncXML(CEasyXMLNode& xnChannel, bool bWrite) {
  FUNC_STATE_ENTRY("SMCA::SX");
  // Only writing is refused here; reading an invalid element still returns true, so callers must
  // check the element themselves.
  if (bWrite && !xnChannel.IsValid()) return false;
  mu::SyncXMLChild(xnChannel, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:Bitrate", m_iBitrate, bWrite);
  mu::SyncXMLChildEnum(xnChannel, L"vrx:CompressionAlgorithm", m_eCodec, g_MediaCodecEnums, bWrite);
  mu::SyncXMLAttribute(xnChannel, L"vrx:Index", m_iIndex, bWrite);
  return true;
}

// Replaces the base fields too, so the index returns to -1. Reset is not virtual: through a base
// reference only the common fields are cleared.
void SVideoChannelAttributes::Reset() { *this = SVideoChannelAttributes(); }

bool SVideoChannelAttributes::SyncXML(CEasyXMLNode& xnChannel, bool bWrite) {
  FUNC_STATE_ENTRY("SVCA::SX");
  // The qualifier is needed: a plain SyncXML would call this method again without end.
  if (!SMediaChannelAttributes::SyncXML(xnChannel, bWrite)) return false;
  CEasyXMLNode xnSize = xnChannel.SyncChild(L"vrx:ImageSize", mu::g_wszSystemNamespaceURI, bWrite);
  mu::SyncXMLAttribute(xnSize, L"vrx:Width", m_ImageSize.m_iWidth, bWrite);
  mu::SyncXMLAttribute(xnSize, L"vrx:Height", m_ImageSize.m_iHeight, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:FrameRate", m_iFrameRate, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:Deinterlace", m_bDeinterlace, bWrite);
  mu::SyncXMLAttribute(xnChannel, L"vrx:Rotation", m_iRotation, bWrite);
  return true;
}

bool SVideoChannelAttributes::ToXML(CEasyXMLNode& xnParent) {
  if (!xnParent.IsValid()) return false;
  // A second call on the same parent adds a second element, while TryFromXML reads only the first.
  CEasyXMLNode xnChannel = xnParent.AppendChild(L"vrx:VideoChannel", mu::g_wszSystemNamespaceURI);
  return SyncXML(xnChannel, true);
}

bool SVideoChannelAttributes::TryFromXML(CEasyXMLNode& xnParent) {
  CEasyXMLNode xnChannel = xnParent.GetChildByName(L"vrx:VideoChannel");
  return xnChannel.IsValid() && SyncXML(xnChannel, false);
}

void SAudioChannelAttributes::Reset() { *this = SAudioChannelAttributes(); }

bool SAudioChannelAttributes::SyncXML(CEasyXMLNode& xnChannel, bool bWrite) {
  FUNC_STATE_ENTRY("SACA::SX");
  if (!SMediaChannelAttributes::SyncXML(xnChannel, bWrite)) return false;
  mu::SyncXMLChild(xnChannel, L"vrx:SampleRate", m_iSampleRate, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:NumberOfChannels", m_iNumberOfChannels, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:ChannelSampleSize", m_iChannelSampleSize, bWrite);
  return true;
}

bool SAudioChannelAttributes::ToXML(CEasyXMLNode& xnParent) {
  if (!xnParent.IsValid()) return false;
  CEasyXMLNode xnChannel = xnParent.AppendChild(L"vrx:AudioChannel", mu::g_wszSystemNamespaceURI);
  return SyncXML(xnChannel, true);
}

bool SAudioChannelAttributes::TryFromXML(CEasyXMLNode& xnParent) {
  CEasyXMLNode xnChannel = xnParent.GetChildByName(L"vrx:AudioChannel");
  // Missing fields keep their old values, so call Reset before reusing a record for another
  // channel.
  return xnChannel.IsValid() && SyncXML(xnChannel, false);
}

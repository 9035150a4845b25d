// The recorder's part of the unit status in XML.
#include "records/MediaRecorderStatus.h"

#include "core/FunctionState.h"

bool SMediaRecorderStatus::SRecordingEntry::SyncXML(CEasyXMLNode& xnRecording, bool bWrite) {
  FUNC_STATE_ENTRY("MRS::RE::SX");
  mu::SyncXMLAttribute(xnRecording, L"vrx:Identifier", m_iIdentifier, bWrite);
  mu::SyncXMLAttribute(xnRecording, L"vrx:Manual", m_bManual, bWrite);
  mu::SyncXMLChild(xnRecording, L"vrx:DeviceID", m_iDeviceID, bWrite);
  CEasyXMLNode xnVideo = xnRecording.SyncChild(L"vrx:VideoChannel", mu::g_wszSystemNamespaceURI, bWrite);
  mu::SyncXMLAttribute(xnVideo, L"vrx:Index", m_iVideoChannelIndex, bWrite);
  CEasyXMLNode xnAudio = xnRecording.SyncChild(L"vrx:AudioChannel", mu::g_wszSystemNamespaceURI, bWrite);
  mu::SyncXMLAttribute(xnAudio, L"vrx:Index", m_iAudioChannelIndex, bWrite);
  return true;
}

bool SMediaRecorderStatus::SyncXML(CEasyXMLNode& xnStatus, bool bWrite) {
  FUNC_STATE_ENTRY("MRS::SX");
  if (!bWrite) m_vRecordings.clear();  // an absent "vrx:Recordings" means none run
  if (bWrite && !xnStatus.IsValid()) return false;
  CEasyXMLNode xnRecordings = xnStatus.SyncChild(L"vrx:Recordings", mu::g_wszSystemNamespaceURI, bWrite);
  mu::SyncXMLList(xnRecordings, L"vrx:Recording", m_vRecordings, bWrite);
  return true;
}

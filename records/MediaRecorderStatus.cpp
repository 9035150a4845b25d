// The recorder's part of the unit status in XML.
#include "records/MediaRecorderStatus.h"

#include "core/FunctionState.h"

// Carries the list of running recordings to and from XML and tells which recording, if any, uses a
// given channel. ToXML and FromXML both go through SyncXML, where bWrite picks the direction, and
// an entry puts its own values on its element. The searches scan the same list from the front and
// return the first match, so the list order decides when several entries fit.
bool SMediaRecorderStatus::SRecordingEntry::SyncXML(CEasyXMLNode& xnRecording, bool bWrite) {
  FUNC_STATE_ENTRY("MRS::RE::SX");
  mu::SyncXMLAttribute(xnRecording, L"vrx:Identifier", m_iIdentifier, bWrite);
  mu::SyncXMLAttribute(xnRecording, L"vrx:Manual", m_bManual, bWrite);
  mu::SyncXMLChild(xnRecording, L"vrx:DeviceID", m_iDeviceID, bWrite);
  // Writing creates both channel elements even for an index of -1, so an absent channel is stated
  // in the XML and not left out.
  CEasyXMLNode xnVideo = xnRecording.SyncChild(L"vrx:VideoChannel", mu::g_wszSystemNamespaceURI, bWrite);
  mu::SyncXMLAttribute(xnVideo, L"vrx:Index", m_iVideoChannelIndex, bWrite);
  CEasyXMLNode xnAudio = xnRecording.SyncChild(L"vrx:AudioChannel", mu::g_wszSystemNamespaceURI, bWrite);
  mu::SyncXMLAttribute(xnAudio, L"vrx:Index", m_iAudioChannelIndex, bWrite);
  return true;
}

bool SMediaRecorderStatus::SyncXML(CEasyXMLNode& xnStatus, bool bWrite) {
  FUNC_STATE_ENTRY("MRS::SX");
  // Cleared before anything else, so a reused record cannot keep recordings from an earlier
  // status.
  if (!bWrite) m_vRecordings.clear();  // an absent "vrx:Recordings" means none run
  if (bWrite && !xnStatus.IsValid()) return false;
  CEasyXMLNode xnRecordings = xnStatus.SyncChild(L"vrx:Recordings", mu::g_wszSystemNamespaceURI, bWrite);
  mu::SyncXMLList(xnRecordings, L"vrx:Recording", m_vRecordings, bWrite);
  return true;
}

bool SMediaRecorderStatus::ToXML(CEasyXMLNode& xnParent) {
  if (!xnParent.IsValid()) return false;
  CEasyXMLNode xnStatus = xnParent.AppendChild(L"vrx:MediaRecorderStatus", mu::g_wszSystemNamespaceURI);
  return SyncXML(xnStatus, true);
}

int SMediaRecorderStatus::FindVideoChannel(int iDeviceID, int iVideoChannel, bool bAudioless,
                                           bool bManualOnly) const {
  for (const SRecordingEntry& entry : m_vRecordings) {
    if (entry.m_iDeviceID != iDeviceID || entry.m_iVideoChannelIndex != iVideoChannel) continue;
    // An index of 0 is a real channel, hence the test for 0 or more and not for nonzero.
    if (bAudioless && entry.m_iAudioChannelIndex >= 0) continue;
    if (bManualOnly && !entry.m_bManual) continue;
    return entry.m_iIdentifier;
  }
  return -1;
}

int SMediaRecorderStatus::FindAudioChannel(int iDeviceID, int iAudioChannel, bool bVideoless,
                                           bool bManualOnly) const {
  for (const SRecordingEntry& entry : m_vRecordings) {
    if (entry.m_iDeviceID != iDeviceID || entry.m_iAudioChannelIndex != iAudioChannel) continue;
    if (bVideoless && entry.m_iVideoChannelIndex >= 0) continue;
    if (bManualOnly && !entry.m_bManual) continue;
    return entry.m_iIdentifier;
  }
  return -1;
}

// The two types are treated differently: for an entry with video 0 and audio 1, asking for video 0
// finds it, but asking for audio 1 does not, because that entry also has video.
int SMediaRecorderStatus::FindChannel(int iDeviceID, ESourceChannelType eType, int iChannel,
                                      bool bManualOnly) const {
  if (eType == SCT_VIDEO) return FindVideoChannel(iDeviceID, iChannel, false, bManualOnly);
  if (eType == SCT_AUDIO) return FindAudioChannel(iDeviceID, iChannel, true, bManualOnly);
  return -1;
}

// An index of -1 is compared like any other, so video 0 with audio -1 matches a video-only entry
// and not one that also records audio.
int SMediaRecorderStatus::FindRecording(int iDeviceID, int iVideoChannel, int iAudioChannel,
                                        bool bManualOnly) const {
  for (const SRecordingEntry& entry : m_vRecordings) {
    if (entry.m_iDeviceID == iDeviceID && entry.m_iVideoChannelIndex == iVideoChannel &&
        entry.m_iAudioChannelIndex == iAudioChannel && (!bManualOnly || entry.m_bManual)) {
      return entry.m_iIdentifier;
    }
  }
  return -1;
}

void SMediaRecorderStatus::RemoveAutomaticEntries() {
  std::vector<SRecordingEntry> vKept;
  for (const SRecordingEntry& entry : m_vRecordings) {
    if (entry.m_bManual) vKept.push_back(entry);
  }
  // The old list goes out of scope with vKept.
  m_vRecordings.swap(vKept);
}

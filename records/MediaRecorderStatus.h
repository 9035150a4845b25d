// The recordings that run on a unit, as its status carries them: one entry
// per recording with its identifier, whether a person started it, and the
// device and channels it records.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"

struct SMediaRecorderStatus {
  // One running recording ("vrx:Recording").
  struct SRecordingEntry {
    int m_iIdentifier = 0;
    bool m_bManual = false;
    int m_iDeviceID = 0;
    int m_iVideoChannelIndex = -1;  // -1: no video channel
    int m_iAudioChannelIndex = -1;  // -1: no audio channel

    // On the entry's own "vrx:Recording" element; reading leaves a value
    // whose node is missing as it was. Always true.
    bool SyncXML(CEasyXMLNode& xnRecording, bool bWrite);
  };

  std::vector<SRecordingEntry> m_vRecordings;

  // On the "vrx:MediaRecorderStatus" element. Writing finds or appends
  // "vrx:Recordings" and replaces its "vrx:Recording" children with one per
  // entry. Reading empties the list and rebuilds it from the "vrx:Recording"
  // children of "vrx:Recordings"; when that child (or the element itself)
  // is missing the list stays empty. True unless writing into an invalid
  // element.
  bool SyncXML(CEasyXMLNode& xnStatus, bool bWrite);
};

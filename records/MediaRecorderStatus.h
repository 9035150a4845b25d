// The recordings that run on a unit, as its status carries them: one entry
// per recording with its identifier, whether a person started it, and the
// device and channels it records.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/SharedEnumerations.h"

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

  // Appends "vrx:MediaRecorderStatus" to the parent and writes the list;
  // reads the list from the given element.
  bool ToXML(CEasyXMLNode& xnParent);
  bool FromXML(CEasyXMLNode& xnStatus) { return SyncXML(xnStatus, false); }

  // Identifier of the first entry of the device and video channel (with
  // bAudioless only entries without audio, with bManualOnly only manual
  // ones); -1 when none.
  int FindVideoChannel(int iDeviceID, int iVideoChannel, bool bAudioless, bool bManualOnly) const;
  // The same for an audio channel (with bVideoless only entries without video).
  int FindAudioChannel(int iDeviceID, int iAudioChannel, bool bVideoless, bool bManualOnly) const;
  // A video channel in any recording; an audio channel only in an audio-only
  // one; -1 for other channel types.
  int FindChannel(int iDeviceID, ESourceChannelType eType, int iChannel, bool bManualOnly) const;
  // Identifier of the first entry with exactly the device and both channel
  // indexes; -1 when none.
  int FindRecording(int iDeviceID, int iVideoChannel, int iAudioChannel, bool bManualOnly) const;
  // Drops every entry not started by a person, keeping the others' order.
  void RemoveAutomaticEntries();
};

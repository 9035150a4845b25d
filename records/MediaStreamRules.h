// The media streams a field unit exchanges with outside servers: output
// streams it pushes to a streaming server and input streams it receives from
// outside sources (an external camera, say), each with what to do with the
// incoming video and audio. A nested record of the capture-device rules
// (CCaptureDeviceRules::SMediaStreamRules, records/CaptureDeviceRules.h).
//
// The stream passwords are written only into the stored forms: the remote
// form of the rules goes to every monitor.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/SharedEnumerations.h"

enum EStreamProcessingAction : int {
  SPA_DISABLE = 0,
  SPA_FORWARD_AS_IS = 1,
  SPA_TRANSCODE = 2,
  SPA_NATIVE = 3,
};
extern const SXMLEnumText g_StreamProcessingActions[4];

namespace cdr {

struct SMediaStreamRules {
  struct SMediaOutputStream {
    bool m_bEnable = false;
    std::wstring m_wsName;
    std::wstring m_wsAddress;
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;
    int m_iVideoChannel = -1;
    int m_iAudioChannel = -1;
    ETransportLayerProtocol m_eTransportProtocol = TLP_ANY;

    // One "vrx:MediaOutputStream" element; the password only when
    // bWithPassword is set.
    bool SyncXML(CEasyXMLNode& xnStream, bool bWrite, bool bWithPassword = true);
  };

  struct SMediaInputStream {
    bool m_bEnable = false;
    std::wstring m_wsName;
    std::wstring m_wsAddress;
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;
    EStreamProcessingAction m_eVideoProcessingAction = SPA_FORWARD_AS_IS;
    EStreamProcessingAction m_eAudioProcessingAction = SPA_FORWARD_AS_IS;

    // One "vrx:MediaInputStream" element; the password only when
    // bWithPassword is set.
    bool SyncXML(CEasyXMLNode& xnStream, bool bWrite, bool bWithPassword = true);
  };

  std::vector<SMediaOutputStream> m_vOutputStreams;
  std::vector<SMediaInputStream> m_vInputStreams;

  void Reset();

  // An index equal to the list's length appends a stream first; a negative
  // index or one past the length gives false.
  bool SetMediaOutputStream(int iIndex, bool bEnable, std::wstring const& wsName,
                            std::wstring const& wsAddress, std::wstring const& wsUserName,
                            std::wstring const& wsPassword, int iVideoChannel, int iAudioChannel,
                            ETransportLayerProtocol eTransportProtocol);
  bool GetMediaOutputStreamParams(int iIndex, bool& bEnable, std::wstring& wsName,
                                  std::wstring& wsAddress, std::wstring& wsUserName,
                                  std::wstring& wsPassword, int& iVideoChannel, int& iAudioChannel,
                                  ETransportLayerProtocol& eTransportProtocol) const;
  int GetNumMediaOutputStreams() const { return static_cast<int>(m_vOutputStreams.size()); }
  bool DeleteMediaOutputStream(int iIndex);
  void DeleteAllMediaOutputStreams() { m_vOutputStreams.clear(); }

  // Same index rule; the processing actions stay as they are.
  bool SetMediaInputStream(int iIndex, bool bEnable, std::wstring const& wsName,
                           std::wstring const& wsAddress, std::wstring const& wsUserName,
                           std::wstring const& wsPassword);
  bool GetMediaInputStream(int iIndex, bool& bEnable, std::wstring& wsName, std::wstring& wsAddress,
                           std::wstring& wsUserName, std::wstring& wsPassword) const;
  bool IsMediaInputStreamEnabled(int iIndex) const;
  // SPA_DISABLE for a bad index or a disabled stream.
  EStreamProcessingAction GetVideoInputStreamProcessingAction(int iIndex) const;
  EStreamProcessingAction GetAudioInputStreamProcessingAction(int iIndex) const;
  int GetNumEnabledInputStreams() const;
  bool DeleteMediaInputStream(int iIndex);
  void DeleteAllMediaInputStreams() { m_vInputStreams.clear(); }

  // On the "vrx:MediaStreams" element. Reading empties both lists and
  // refills them; a missing list element leaves its list empty.
  bool SyncXML(CEasyXMLNode& xnMediaStreams, bool bWrite, bool bWithPasswords = true);
};

}  // namespace cdr

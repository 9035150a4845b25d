// Media output and input streams; see MediaStreamRules.h.
#include "records/MediaStreamRules.h"

#include "core/FunctionState.h"
#include "records/RecordSync.h"

// Keeps the output and input streams of a unit in two lists, edits them by index and moves them to
// and from XML. The setters overwrite a stream or append one at the end, the getters copy a stream
// out, and deleting shifts the later indexes down. SyncXML handles both lists through
// SyncStreamList, which on writing calls the SyncXML of the streams themselves so that passwords
// can be left out. The table pairs the processing actions with their XML texts and serves both the
// video and the audio of an input stream.
const SXMLEnumText g_StreamProcessingActions[4] = {
    {SPA_DISABLE, L"Disable"},
    {SPA_FORWARD_AS_IS, L"Forward As Is"},
    {SPA_TRANSCODE, L"Transcode"},
    {SPA_NATIVE, L"Native"},
};

namespace {

// Writes one entry per stream into the list element (the stream records
// decide about their passwords); reading goes through the common list step.
template <class TStream>
bool SyncStreamList(CEasyXMLNode& xnMediaStreams, wchar_t const* wszListName,
                    wchar_t const* wszEntryName, std::vector<TStream>& vStreams, bool bWrite,
                    bool bWithPasswords) {
  // The password choice is not passed on here; bWithPasswords affects writing only.
  if (!bWrite) return mu::SyncXMLListIn(xnMediaStreams, wszListName, wszEntryName, vStreams, false);
  // The list element is created even when there are no streams, so an empty list is still visible
  // in the XML.
  CEasyXMLNode xnList = xnMediaStreams.SyncChild(wszListName, mu::g_wszSystemNamespaceURI, true);
  if (!xnList.IsValid()) return false;
  mu::SetEraseChildrenOnMerge(xnList);
  // Without this, writing into an element that already holds a list would add to it: two old
  // entries and three streams would give five.
  xnList.RemoveChildrenByName(wszEntryName);
  for (TStream& stream : vStreams) {
    CEasyXMLNode xnStream = xnList.AppendChild(wszEntryName, mu::g_wszSystemNamespaceURI);
    stream.SyncXML(xnStream, true, bWithPasswords);
  }
  return true;
}

}  // namespace

namespace cdr {

// With bWithPassword false the password attribute is not touched: writing adds none, and reading
// keeps the password already in the record. An invalid element gives false in both directions.
bool SMediaStreamRules::SMediaOutputStream::SyncXML(CEasyXMLNode& xnStream, bool bWrite,
                                                    bool bWithPassword) {
  if (!xnStream.IsValid()) return false;
  mu::SyncXMLAttribute(xnStream, L"vrx:Enable", m_bEnable, bWrite);
  mu::SyncXMLAttribute(xnStream, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLAttribute(xnStream, L"vrx:Address", m_wsAddress, bWrite);
  mu::SyncXMLAttribute(xnStream, L"vrx:UserName", m_wsUserName, bWrite);
  if (bWithPassword) mu::SyncXMLAttribute(xnStream, L"vrx:Password", m_wsPassword, bWrite);
  mu::SyncXMLAttribute(xnStream, L"vrx:VideoChannel", m_iVideoChannel, bWrite);
  mu::SyncXMLAttribute(xnStream, L"vrx:AudioChannel", m_iAudioChannel, bWrite);
  mu::SyncXMLAttributeEnum(xnStream, L"vrx:TransportProtocol", m_eTransportProtocol,
                           g_TransportLayerProtocolEnums, bWrite);
  return true;
}

bool SMediaStreamRules::SMediaInputStream::SyncXML(CEasyXMLNode& xnStream, bool bWrite,
                                                   bool bWithPassword) {
  if (!xnStream.IsValid()) return false;
  mu::SyncXMLAttribute(xnStream, L"vrx:Enable", m_bEnable, bWrite);
  mu::SyncXMLAttribute(xnStream, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLAttribute(xnStream, L"vrx:Address", m_wsAddress, bWrite);
  mu::SyncXMLAttribute(xnStream, L"vrx:UserName", m_wsUserName, bWrite);
  if (bWithPassword) mu::SyncXMLAttribute(xnStream, L"vrx:Password", m_wsPassword, bWrite);
  CEasyXMLNode xnVideo = xnStream.SyncChild(L"vrx:VideoChannel", mu::g_wszSystemNamespaceURI, bWrite);
  // When reading, a missing channel element leaves the action as it was, which for a new stream is
  // SPA_FORWARD_AS_IS.
  if (xnVideo.IsValid()) {
    mu::SyncXMLAttributeEnum(xnVideo, L"vrx:ProcessingAction", m_eVideoProcessingAction,
                             g_StreamProcessingActions, bWrite);
  }
  CEasyXMLNode xnAudio = xnStream.SyncChild(L"vrx:AudioChannel", mu::g_wszSystemNamespaceURI, bWrite);
  if (xnAudio.IsValid()) {
    mu::SyncXMLAttributeEnum(xnAudio, L"vrx:ProcessingAction", m_eAudioProcessingAction,
                             g_StreamProcessingActions, bWrite);
  }
  return true;
}

// Assigning a fresh record empties both lists and gives a member added later its default without a
// change here.
void SMediaStreamRules::Reset() { *this = SMediaStreamRules(); }

bool SMediaStreamRules::SetMediaOutputStream(int iIndex, bool bEnable, std::wstring const& wsName,
                                             std::wstring const& wsAddress,
                                             std::wstring const& wsUserName,
                                             std::wstring const& wsPassword, int iVideoChannel,
                                             int iAudioChannel,
                                             ETransportLayerProtocol eTransportProtocol) {
  FUNC_STATE_ENTRY("CDR::SMSR::SMOS");
  // The negative test comes first because the cast would turn -1 into a huge unsigned number. With
  // two streams, 0 and 1 overwrite, 2 appends and 3 is refused.
  if (iIndex < 0 || static_cast<size_t>(iIndex) > m_vOutputStreams.size()) return false;
  if (static_cast<size_t>(iIndex) == m_vOutputStreams.size()) m_vOutputStreams.emplace_back();
  // Taken after the append, since emplace_back can move the vector's storage and leave an earlier
  // reference dangling.
  SMediaOutputStream& stream = m_vOutputStreams[static_cast<size_t>(iIndex)];
  stream.m_bEnable = bEnable;
  stream.m_wsName = wsName;
  stream.m_wsAddress = wsAddress;
  stream.m_wsUserName = wsUserName;
  stream.m_wsPassword = wsPassword;
  stream.m_iVideoChannel = iVideoChannel;
  stream.m_iAudioChannel = iAudioChannel;
  stream.m_eTransportProtocol = eTransportProtocol;
  return true;
}

// On a bad index the output arguments keep the caller's values, so the result must be checked
// before they are used.
bool SMediaStreamRules::GetMediaOutputStreamParams(int iIndex, bool& bEnable, std::wstring& wsName,
                                                   std::wstring& wsAddress, std::wstring& wsUserName,
                                                   std::wstring& wsPassword, int& iVideoChannel,
                                                   int& iAudioChannel,
                                                   ETransportLayerProtocol& eTransportProtocol) const {
  SMediaOutputStream const* pStream = mu::EntryAt(m_vOutputStreams, iIndex);
  if (!pStream) return false;
  SMediaOutputStream const& stream = *pStream;
  bEnable = stream.m_bEnable;
  wsName = stream.m_wsName;
  wsAddress = stream.m_wsAddress;
  wsUserName = stream.m_wsUserName;
  wsPassword = stream.m_wsPassword;
  iVideoChannel = stream.m_iVideoChannel;
  iAudioChannel = stream.m_iAudioChannel;
  eTransportProtocol = stream.m_eTransportProtocol;
  return true;
}

// EntryAt serves as the range check that erase itself lacks. Later streams move down by one: after
// deleting 0 of three, the former 1 and 2 are 0 and 1, so several deletions should run from the
// highest index down.
bool SMediaStreamRules::DeleteMediaOutputStream(int iIndex) {
  if (!mu::EntryAt(m_vOutputStreams, iIndex)) return false;
  m_vOutputStreams.erase(m_vOutputStreams.begin() + iIndex);
  return true;
}

// Uses the index rule of SetMediaOutputStream. The video and audio actions are not parameters: an
// appended stream starts with the defaults and an overwritten one keeps its own.
bool SMediaStreamRules::SetMediaInputStream(int iIndex, bool bEnable, std::wstring const& wsName,
                                            std::wstring const& wsAddress,
                                            std::wstring const& wsUserName,
                                            std::wstring const& wsPassword) {
  FUNC_STATE_ENTRY("CDR::SMSR::SMIS");
  if (iIndex < 0 || static_cast<size_t>(iIndex) > m_vInputStreams.size()) return false;
  if (static_cast<size_t>(iIndex) == m_vInputStreams.size()) m_vInputStreams.emplace_back();
  SMediaInputStream& stream = m_vInputStreams[static_cast<size_t>(iIndex)];
  stream.m_bEnable = bEnable;
  stream.m_wsName = wsName;
  stream.m_wsAddress = wsAddress;
  stream.m_wsUserName = wsUserName;
  stream.m_wsPassword = wsPassword;
  return true;
}

bool SMediaStreamRules::GetMediaInputStream(int iIndex, bool& bEnable, std::wstring& wsName,
                                            std::wstring& wsAddress, std::wstring& wsUserName,
                                            std::wstring& wsPassword) const {
  SMediaInputStream const* pStream = mu::EntryAt(m_vInputStreams, iIndex);
  if (!pStream) return false;
  SMediaInputStream const& stream = *pStream;
  bEnable = stream.m_bEnable;
  wsName = stream.m_wsName;
  wsAddress = stream.m_wsAddress;
  wsUserName = stream.m_wsUserName;
  wsPassword = stream.m_wsPassword;
  return true;
}

// A bad index and a disabled stream both give false, so a caller cannot tell them apart here.
bool SMediaStreamRules::IsMediaInputStreamEnabled(int iIndex) const {
  SMediaInputStream const* pStream = mu::EntryAt(m_vInputStreams, iIndex);
  return pStream && pStream->m_bEnable;
}

EStreamProcessingAction SMediaStreamRules::GetVideoInputStreamProcessingAction(int iIndex) const {
  // A true answer also proves that the index is in range, which is why the list can be subscripted
  // without another check.
  return IsMediaInputStreamEnabled(iIndex)
             ? m_vInputStreams[static_cast<size_t>(iIndex)].m_eVideoProcessingAction
             : SPA_DISABLE;
}

EStreamProcessingAction SMediaStreamRules::GetAudioInputStreamProcessingAction(int iIndex) const {
  return IsMediaInputStreamEnabled(iIndex)
             ? m_vInputStreams[static_cast<size_t>(iIndex)].m_eAudioProcessingAction
             : SPA_DISABLE;
}

// Counts at each call, so there is no stored total to keep in step when streams are set or
// deleted.
int SMediaStreamRules::GetNumEnabledInputStreams() const {
  int iCount = 0;
  for (SMediaInputStream const& stream : m_vInputStreams) {
    if (stream.m_bEnable) ++iCount;
  }
  return iCount;
}

// The indexes of the streams behind the deleted one drop by one, as with the output streams.
bool SMediaStreamRules::DeleteMediaInputStream(int iIndex) {
  if (!mu::EntryAt(m_vInputStreams, iIndex)) return false;
  m_vInputStreams.erase(m_vInputStreams.begin() + iIndex);
  return true;
}

bool SMediaStreamRules::SyncXML(CEasyXMLNode& xnMediaStreams, bool bWrite, bool bWithPasswords) {
  FUNC_STATE_ENTRY("CDR::SMSR::SX");
  // Both results are stored before they are combined. Joining the two calls directly with && would
  // skip the input streams whenever the output streams failed.
  bool const bOutput = SyncStreamList(xnMediaStreams, L"vrx:MediaOutputStreams", L"vrx:MediaOutputStream",
                                      m_vOutputStreams, bWrite, bWithPasswords);
  bool const bInput = SyncStreamList(xnMediaStreams, L"vrx:MediaInputStreams", L"vrx:MediaInputStream",
                                     m_vInputStreams, bWrite, bWithPasswords);
  return bOutput && bInput;
}

}  // namespace cdr

// The common children of a status channel element.
#include "records/MediaChannelStatus.h"

#include "core/FunctionState.h"
#include "records/RecordSync.h"

bool SSyncMediaChannelStatus::operator()(CEasyXMLNode& xnChannel, bool bWrite,
                                         CCaptureDeviceStatus::SMediaChannelStatus& channel) const {
  FUNC_STATE_ENTRY("SSMCS::op");
  if (bWrite && !xnChannel.IsValid()) return false;
  mu::SyncXMLChild(xnChannel, L"vrx:Name", channel.m_wsName, bWrite);
  mu::SyncXMLChildEnum(xnChannel, L"vrx:CompressionAlgorithm", channel.m_eCodec, g_MediaCodecEnums,
                       bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:Streaming", channel.m_bStreaming, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:Enable", channel.m_bEnabled, bWrite);
  mu::SyncXMLChild(xnChannel, L"vrx:Variable", channel.m_bVariable, bWrite);
  if (bWrite && channel.m_vControlValues.empty()) {
    // No element for no controls; an old one would read back stale values.
    xnChannel.RemoveChildrenByName(L"vrx:Controls");
    return true;
  }
  CEasyXMLNode xnControls = xnChannel.SyncChild(L"vrx:Controls", mu::g_wszSystemNamespaceURI, bWrite);
  // Reading an absent "vrx:Controls" empties the list.
  mu::SyncXMLTextList(xnControls, L"vrx:Control", L"vrx:Value", channel.m_vControlValues, bWrite);
  return true;
}

// Feeds monitor and maintenance messages to a real hub over one
// conversation in the XML format, the way a peer sends them: the message
// text, then, after a NUL, the extra data it announces.
//
// Input: byte 0 picks the side (bit 0: a connection a peer opened to this
// unit; else one this unit opened) and whether the remote device 9 is
// reachable over it (bit 1). The rest up to the first NUL is placed inside
// a "vrx:Message" document; whatever follows that NUL is the extra data.
//
// The machine's actions are refused for the whole run, so no message can
// reach the clock or anything else outside the process. After each input
// the device and monitor registries are emptied, so nothing the hub keeps
// holds the conversation.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/SystemActions.h"
#include "fuzz/process_hub.h"
#include "core/XmlDocument.h"
#include "fuzz/feed_connection.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

constexpr int kRemoteDevice = 9;

CMessagingProtocolManagement& Hub() {
  static CMessagingProtocolManagement* s_pHub = NewProcessHub();
  return *s_pHub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1 || uSize > 64 * 1024) return 0;
  CMessagingProtocolManagement& hub = Hub();
  const bool bAccepted = (pData[0] & 1) != 0;
  const bool bDeviceHere = (pData[0] & 2) != 0;
  const std::string sRest(reinterpret_cast<const char*>(pData + 1), uSize - 1);
  const size_t uNul = sRest.find('\0');
  std::string sNamespace;
  for (const wchar_t* p = mu::g_wszSystemNamespaceURI; *p; ++p) sNamespace.push_back(static_cast<char>(*p));
  std::string sBytes = "<vrx:Message xmlns:vrx=\"" + sNamespace + "\">" + sRest.substr(0, uNul) +
                       "</vrx:Message>";
  if (uNul != std::string::npos) sBytes += sRest.substr(uNul);

  {
    CFedConversation conversation(&hub, bAccepted, CF_VRX_XML);
    conversation.Context().SetMediaMessagesEnabled(true);
    if (bDeviceHere) {
      auto* pDevice = new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>();
      pDevice->AddRef();
      CCaptureDeviceConfiguration config;
      config.m_iDeviceID = kRemoteDevice;
      pDevice->SetConfiguration(config);
      pDevice->ChangeRecords(
          [](SCaptureDeviceRecords& records) { records.m_Status.m_iDeviceID = kRemoteDevice; });
      pDevice->AddConnectionContext(&conversation.Context());
      bool bNewContext = false;
      bool bNewDevice = false;
      (void)hub.GetCaptureDeviceChannels()->AcceptNewCaptureDeviceChannel(
          pDevice, &conversation.Context(), bNewContext, bNewDevice);
      pDevice->Release();
    }
    conversation.FeedEvents(reinterpret_cast<const uint8_t*>(sBytes.data()), sBytes.size(),
                            sBytes.size(), false, [](bool) {});
    hub.GetCaptureDeviceChannels()->LoseAllDevices();
    hub.GetMonitorChannels()->LoseAllMonitors();
  }
  return 0;
}

// A monitor's command to the running unit as the python monitors send it:
// the children of one message, built from the command record.
#pragma once

#include <string>

#include "core/XmlDocument.h"
#include "records/CaptureDeviceCommand.h"
#include "support/messaging/xml_monitor_peer.h"  // Children

namespace vrxtest {

// The command's message children; empty when it has no text.
inline std::string CommandChildren(SCaptureDeviceCommand& command) {
  CEasyXML document;
  CEasyXMLNode xnRoot = document.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
  std::string sText;
  if (!xnRoot.IsValid() || !command.ToXML(xnRoot) || !document.GetXML(sText)) return "";
  return Children(sText);
}

}  // namespace vrxtest

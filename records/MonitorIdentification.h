// The login of a monitor (an operator or viewer client) on the messaging
// protocol: a user name and a password, sent as "vrx:MonitorIdentification"
// (message type 9). The unit presents one when it logs in to a server, and
// turns it into the query parameters of a web login.
//
// The password is carried only where it must be presented: in the message
// to the peer and in the login parameters. Logs and reports show the record
// through GetLogText, which never shows the password.
#pragma once

#include <string>

#include "core/XmlDocument.h"

class CMonitorIdentification final : public IXMLAble {
 public:
  CMonitorIdentification() = default;
  CMonitorIdentification(CMonitorIdentification const& other) = default;
  CMonitorIdentification& operator=(CMonitorIdentification const& other);
  // Overwrites the password's characters before the memory is given back.
  ~CMonitorIdentification();

  // ---- IXMLAble ----------------------------------------------------------------
  // Appends "vrx:MonitorIdentification" to the parent and writes both
  // children into it.
  bool ToXML(CEasyXMLNode& xnParent) override;
  // Reads "vrx:UserName" and "vrx:Password" from the element; a missing
  // child leaves its field as it was. False for a missing element.
  bool FromXML(CEasyXMLNode& xnNode) override;
  // No attached data: 0, and *pppData (when given) is set to null.
  int GetExtraBinaryData(void*** pppData) override;
  int GetXMLMessageType() override { return XMT_MONITOR_IDENTIFICATION; }

  // Both directions on the record's own element. False for an invalid
  // element.
  bool SyncXML(CEasyXMLNode& xnElement, bool bWrite);
  // Empties both fields (the password is overwritten first).
  void Reset();
  // Equal user names and equal passwords, letter case included.
  bool operator==(CMonitorIdentification const& other) const;
  bool operator!=(CMonitorIdentification const& other) const { return !(*this == other); }

  // The query parameters of a web login: "username=" and the URL-encoded
  // UTF-8 user name, then, when bWithPassword and the password is not empty,
  // "&password=" and the encoded password. False, with sParams unchanged,
  // when the user name is empty (or encodes to nothing).
  bool GetDefaultURLParams(std::string& sParams, bool bWithPassword) const;

  // The record as a log or report shows it: the user name and whether a
  // password is set, never the password itself.
  std::wstring GetLogText() const;

  std::wstring m_wsUserName;
  std::wstring m_wsPassword;
};

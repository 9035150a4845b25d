// The servers a field unit connects to when its connection type is
// "Multiple Connections", and the stream it can push to a social-network
// broadcast service. Both are nested in the connection parameters
// (records/ConnectionParameters.h) and stored with them in the parameters
// file; they hold, compare and serialise values only.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/SharedEnumerations.h"

struct SMultipleConnectionParams {
  // One server to connect to. The password is the unit's own, presented when
  // it logs in to that server.
  struct SClientParams {
    bool m_bEnable = false;
    bool m_bSecure = false;
    ETransportLayerProtocol m_eTransportProtocol = TLP_ANY;
    std::wstring m_wsName;
    std::wstring m_wsServerAddress;
    std::wstring m_wsNetworkInterface;
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;

    void Reset() { *this = SClientParams(); }
    // On the "vrx:ClientParameters" element given. True when every attribute
    // was there (reading) and the protocol was written or recognised.
    bool SyncXML(CEasyXMLNode& xnClient, bool bWrite);
  };

  bool m_bEnableLocalServer = false;
  bool m_bShareDevicesAmongServers = false;
  std::vector<SClientParams> m_vServerConnections;  // in connection order

  void Reset() { *this = SMultipleConnectionParams(); }

  // Locates (appends when writing) "vrx:MultipleConnectionParameters" under
  // xnConnectionParameters. Reading a missing element changes nothing and
  // gives false; otherwise the list is emptied and refilled.
  bool SyncXML(CEasyXMLNode& xnConnectionParameters, bool bWrite);

  // Index of the first entry with these server address, user name, password
  // (exact texts), secure flag and protocol; -1 when none.
  int FindSingleConnectionMatch(std::wstring const& wsServerAddress, std::wstring const& wsUserName,
                                std::wstring const& wsPassword, bool bSecure,
                                ETransportLayerProtocol eTransportProtocol) const;
  // Merges the single server connection of type "Connection to server": an
  // entry for the same server and user takes the new password, secure flag
  // and protocol; otherwise a disabled entry is added, and entries of other
  // accounts on that server are named after their user names.
  void IntegrateSingleConnectionParameters(std::wstring const& wsServerAddress,
                                           std::wstring const& wsUserName,
                                           std::wstring const& wsPassword, bool bSecure,
                                           ETransportLayerProtocol eTransportProtocol);
};

struct SSocialNetwork1ConnectionParams {
  bool m_bEnable = false;
  bool m_bRecordChannel = false;
  ETransportLayerProtocol m_eTransportProtocol = TLP_ANY;
  std::wstring m_wsServerAddress;
  std::wstring m_wsChannelIdentifier;
  std::wstring m_wsName;
  std::wstring m_wsDescription;
  std::wstring m_wsCategory;
  std::wstring m_wsLocation;
  std::wstring m_wsGroupID;

  void Reset() { *this = SSocialNetwork1ConnectionParams(); }

  // Locates (appends when writing) "vrx:SocialNetwork1" under
  // xnConnectionParameters. A disabled record writes and reads only
  // "vrx:Enable"; the other fields of a disabled element are left as they
  // were.
  bool SyncXML(CEasyXMLNode& xnConnectionParameters, bool bWrite);
};

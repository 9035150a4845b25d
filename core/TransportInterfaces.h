// What the core library uses of the network transport layer, which sits
// above it: objects that can be disconnected and the network-interface list
// of a connections provider. The transport layer implements these.
#pragma once

#include <string>
#include <vector>

#include "core/Sticky.h"

// A connection, listener or sender whose activity can be ended.
class IDisconnectable : public virtual ISticky {
 public:
  // Ends the object's activity (closes its connection, stops its listener or
  // sender). Callers rely only on its returning.
  virtual void Disconnect() = 0;
};

// The kind of a network link (the display texts travel in status records).
enum ENetworkInterfaceType : int {
  NIT_Unknown = 0,    // "Unknown"
  NIT_LocalHost = 1,  // "Local host"
  NIT_Ethernet = 2,   // "Ethernet"
  NIT_WiFi = 3,       // "WiFi"
  NIT_Cellular = 4,   // "Cellular"
  NIT_VPN = 5,        // "VPN"
  NIT_USB = 6,        // "USB"
  NIT_Bluetooth = 7,  // "Bluetooth"
};

// One address row of a provider's interface list, copied out of it.
struct SInterfaceAddressRow {
  std::wstring m_wsName;
  std::string m_sAddress;  // dotted IPv4 text
  ENetworkInterfaceType m_eType;
  int m_iPriority;
};

// A provider's list of network interfaces; each operation takes the list's
// own lock.
class INetworkInterfaces {
 public:
  virtual int GetNumInterfaces() = 0;
  // The zero-terminated name of the interface at iIndex; null for an index
  // outside 0..count-1. The text lives in the list: a rescan on another
  // thread may change it, so a walk over the list uses GetNames.
  virtual const wchar_t* GetName(int iIndex) = 0;
  // Every interface's name in list order, copied in one hold of the lock.
  virtual std::vector<std::wstring> GetNames() = 0;
  // Rescans the system; true when the list changed. Does nothing and gives
  // false while updating is suspended.
  virtual bool Update() = 0;
  // Enables (true) or suspends (false) the list's updating; the previous
  // setting. A link that takes its addresses down suspends it meanwhile.
  virtual bool EnableUpdate(bool bEnable) = 0;
  // Every row's name, address, type and priority in list order, copied in
  // one hold of the lock.
  virtual std::vector<SInterfaceAddressRow> GetAddressRows() = 0;

 protected:
  ~INetworkInterfaces() = default;
};

// Bits of a provider's GetExternalBufferingRequirements: what its
// connections do not do for their users.
enum EExternalBufferingFlags : int {
  EBF_None = 0,
  // The stream path does not keep the caller's data until it has left: a
  // send without a transport-done handler must hand over a copy.
  EBF_StreamNeedsCopy = 0x01,
  // The same for the datagram path.
  EBF_DatagramNeedsCopy = 0x02,
  // Binary packets carry no payload.
  EBF_NoPacketPayload = 0x10,
};

// ReconnectNetwork results.
enum ENetworkReconnectResult : int {
  // The provider does nothing to reconnect its network.
  NetworkReconnectNotDone = 3,
};

// Declared by the transport layer (transport/ConnectionInterfaces.h).
class IInternetConnection;
class IConnectionsListener;
class IPacketsReceiver;
class IPacketsSender;
class IConnectionProtocolManagement;
class IPacketParser;
class ITextLogger;
class CStringsVector;

// The source of connections, servers and datagram endpoints of one kind of
// network. Creations are new objects with a reference count of 0. The
// defaults are those of a provider that provides nothing; the transport
// layer's providers override them.
class INetworkConnectionsProvider {
 public:
  // A new, unconnected TCP-like connection, or null.
  virtual IInternetConnection* CreateConnectionObject() { return nullptr; }
  // A listening server whose accepted connections go to the manager, or
  // null. *piPort: wanted port in (0 any), obtained port out.
  virtual IConnectionsListener* AcceptConnections(const char* szLocalAddress, int* piPort,
                                                  IConnectionProtocolManagement* pManager) {
    return nullptr;
  }
  // A started datagram receiver whose datagrams go to the parser, or null;
  // the port as above.
  virtual IPacketsReceiver* AcceptPackets(const wchar_t* wszInterfaceName,
                                          const char* szLocalAddress, int* piPort,
                                          bool bMulticast, IPacketParser* pParser) {
    return nullptr;
  }
  // A new datagram sender with its own socket, or null.
  virtual IPacketsSender* CreatePacketsSender() { return nullptr; }
  virtual void SetTextLogger(ITextLogger* pLogger) {}
  virtual ENetworkReconnectResult ReconnectNetwork() { return NetworkReconnectNotDone; }
  virtual bool IsNetworkActive() { return true; }
  // EExternalBufferingFlags bits: what the provider's connections need
  // their users to do.
  virtual int GetExternalBufferingRequirements() { return EBF_None; }
  virtual void UpdateLocalIPAddresses() {}
  virtual bool IsLocalIPAddress(const char* szAddress) { return false; }
  // Copies the local address of that index (from 0) into szOut (room for a
  // dotted IPv4 text); false out of range.
  virtual bool GetLocalIPAddress(int iIndex, char* szOut) { return false; }
  // The provider's interface list, or null when it keeps none. The list stays
  // owned by the provider.
  virtual INetworkInterfaces* GetNetworkInterfaces() = 0;
  // Appends the name servers (dotted texts) to use for the interface.
  virtual void GetDNSAddresses(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                               CStringsVector& vServers) {}
  // The kind of the provider's own link.
  virtual ENetworkInterfaceType GetInterfaceType() { return NIT_Unknown; }

 protected:
  ~INetworkConnectionsProvider() = default;
};

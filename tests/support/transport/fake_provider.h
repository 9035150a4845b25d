// The connections provider of the tests: it makes no connection, server or
// sender of its own (the interface's defaults), and tells the buffering
// needs, interface list and link kind the test gives it. A test that needs
// the provider to make something derives from it and adds only that.
#pragma once

#include "core/TransportInterfaces.h"

namespace vrxtest {

class CFakeProvider : public INetworkConnectionsProvider {
 public:
  explicit CFakeProvider(int iBufferingFlags = 0, INetworkInterfaces* pInterfaces = nullptr)
      : m_iBufferingFlags(iBufferingFlags), m_pInterfaces(pInterfaces) {}
  virtual ~CFakeProvider() = default;

  int GetExternalBufferingRequirements() override { return m_iBufferingFlags; }
  INetworkInterfaces* GetNetworkInterfaces() override { return m_pInterfaces; }
  ENetworkInterfaceType GetInterfaceType() override { return m_eType; }

  // Set by the test before the provider is handed out.
  int m_iBufferingFlags;
  INetworkInterfaces* m_pInterfaces;  // not owned; null: the provider keeps no list
  ENetworkInterfaceType m_eType = NIT_Unknown;
};

}  // namespace vrxtest

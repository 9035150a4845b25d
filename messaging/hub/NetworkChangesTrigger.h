// The hub's role of testing its network connections at once, for the layers
// that see a network come or go (the modem managers).
#pragma once

class INetworkChangesScanTrigger {
 public:
  virtual void HandleNetworkChanges() = 0;

 protected:
  ~INetworkChangesScanTrigger() = default;
};

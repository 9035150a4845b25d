// A tracker's own network namespace joined to the test's by a veth pair, as
// the running unit's datagram tests use it: the unit takes datagrams on its
// interfaces other than loopback only, so a tracker's datagram has to come
// over a link. "v0" is the test's end, "v1" the tracker's.
#pragma once

#include <string>
#include <vector>

#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace vrxtest {

enum class EVethJoin { Joined, Unsupported, Failed };

// Makes the pair from the calling thread's namespace (one made by
// RunWithLinksInPrivateNetwork), gives "v0" the addresses (each "a.b.c.d/24")
// and "v1" the tracker's, and waits until both ends are up, so that a unit
// started next finds its address. Unsupported when no second namespace or
// pair can be made here.
inline EVethJoin JoinTrackerOverVeth(CNetworkNamespaceThread& tracker, const std::vector<std::string>& vUnitAddresses,
                                     const std::string& sTrackerAddress) {
  if (tracker.Id() <= 0 || !Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}))
    return EVethJoin::Unsupported;
  if (!Ip({"link", "set", "v1", "netns", std::to_string(tracker.Id())})) return EVethJoin::Failed;
  for (const std::string& sAddress : vUnitAddresses)
    if (!Ip({"addr", "add", sAddress, "dev", "v0"})) return EVethJoin::Failed;
  if (!Ip({"link", "set", "v0", "up"})) return EVethJoin::Failed;
  if (!tracker.Run([&] {
        return Ip({"link", "set", "lo", "up"}) && Ip({"addr", "add", sTrackerAddress, "dev", "v1"}) &&
               Ip({"link", "set", "v1", "up"});
      }))
    return EVethJoin::Failed;
  const bool bUp = WaitUntil([] {
    return ShellOutput(std::string(FindIpProgram()) + " -br link show v0").find(" UP ") != std::string::npos;
  });
  return bUp ? EVethJoin::Joined : EVethJoin::Failed;
}

// Waits until the unit listens for datagrams on its address of the pair,
// bound to "v0", on the port after its messaging port.
inline bool WaitForDatagramsOnVeth(const std::string& sUnitAddress, int iMessagingPort) {
  const std::string sListening = sUnitAddress + "%v0:" + std::to_string(iMessagingPort + 1);
  return WaitUntil([&] { return ShellOutput("ss -Hlun").find(sListening) != std::string::npos; }, 60);
}

}  // namespace vrxtest

// Test support for media distribution: the binary-format python monitor
// (tests/distribution/media_monitor.py) as a test drives it, a reader of
// the bytes it received (binary chunks holding media packets, read here
// from their wire layout, and message texts), the rejoining of fragments
// into the media packets they were cut from, and a unit: a hub on
// 127.0.0.1 with this layer's services, its own capture device streaming
// H.264 video on channel 0, and users for the monitors.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "distribution/DistributionServices.h"
#include "distribution/StreamingMap.h"
#include "support/messaging/hub_test_support.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort, Children
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"
#include "support/transport/socket_test_support.h"

namespace vrxtest {

// ---- The bytes a monitor received ------------------------------------------------------------

// A media packet as it travelled (its header read from the wire layout).
struct SWireMedia {
  int iType = 0;
  uint32_t dwDevice = 0;
  uint32_t dwChannel = 0;
  uint32_t dwSerial = 0;
  uint32_t dwFlags = 0;
  uint64_t ullTimestamp = 0;
  std::string sPayload;
};

struct SReceived {
  std::vector<SWireMedia> vMedia;  // in arrival order
  std::vector<std::string> vTexts;  // message chunks, inflated
  std::vector<std::string> vOther;  // other binary packets
};

uint32_t Le32(const std::string& s, size_t i);

// A playback packet (types 6, 7 and 38) as it travels: the monitors list,
// then the fields.
struct SPlaybackWire {
  uint32_t dwFrameIndex = 0;
  uint32_t dwPlaybackID = 0;
  uint32_t dwPacketNumber = 0;
  uint32_t dwFlags = 0;
  std::string sPayload;
};

// False when the body is not a whole packet of iType.
bool ReadPlaybackPacket(const std::string& sBody, int iType, SPlaybackWire& packet);

uint64_t Le64(const std::string& s, size_t i);

// Reads every complete chunk of the stream; a media packet (types 1 and 2)
// whose length field does not match its chunk is left out.
SReceived ParseReceived(const std::string& sStream);

// A media packet rejoined from its fragments (first to last, serials one
// after another).
struct SRejoined {
  uint32_t dwFirstSerial = 0;
  uint32_t dwFlags = 0;  // of the first fragment, without the fragment bits
  uint64_t ullTimestamp = 0;
  std::string sPayload;
  size_t nFragments = 0;
};

// Rejoins the fragments in order; a broken chain (a fragment missing or out
// of order) makes the rejoining fail (false).
bool Rejoin(const std::vector<SWireMedia>& vMedia, std::vector<SRejoined>& vPackets);

// Rejoins what a live viewer can use: a packet whose fragments did not all
// arrive one after another (the unit lets a fragment go when the viewer's
// connection has no room, and an emptied queue ends a packet early) is left
// out, and after it every packet up to the next parameter sets, whose key
// frame the following pictures start from again. The packets left out are
// counted in pnDropped (when given).
std::vector<SRejoined> RejoinDecodable(const std::vector<SWireMedia>& vMedia, size_t* pnDropped = nullptr);

// The media packets of one channel type in arrival order.
std::vector<SWireMedia> OfType(const std::vector<SWireMedia>& vMedia, int iType);

// A missing-packets report (type 41) as hex, built from its wire layout.
std::string MissingPacketsHex(uint32_t dwDevice, int iChannelType, int iChannel, uint32_t dwFirst,
                                     uint32_t dwCount);

// ---- The python monitor ----------------------------------------------------------------------

class CMediaMonitor {
 public:
  CMediaMonitor() = default;
  CMediaMonitor(const CMediaMonitor&) = delete;
  CMediaMonitor& operator=(const CMediaMonitor&) = delete;
  ~CMediaMonitor();

  bool Start(int iPort, const std::string& sUser, const std::string& sPassword,
             const std::vector<std::string>& vActions);
  // Ends the monitor (its connection closes).
  void Stop();
  std::string Received() const;
  // Whether a message text received holds the marker (texts come in
  // chunks, most of them compressed).
  bool HasText(const std::string& sMarker) const;
  bool Answered() const;
  SReceived Parsed() const;
  std::string Wait(const std::string& sName) const;
  void Go(const std::string& sName) const;

 private:
  TempDir m_temp;
  pid_t m_pid = -1;
};

// Runs fnPump (which returns false once its own limit passed) until the
// peer process ends; a peer still running then is killed. The exit
// status, -1 when it did not end by itself.
int WaitForPeer(pid_t pid, const std::function<bool(const std::function<bool()>&)>& fnPump);

// ---- The unit --------------------------------------------------------------------------------

constexpr int kUnitDevice = 7;

SStreamSource VideoSource(int iChannel = 0, int iDevice = kUnitDevice);

// A hub serving TCP on 127.0.0.1 with the distribution services, the
// unit's own device (7: two H.264 video channels at 25 frames and 8 Mbit/s,
// one AAC audio channel) and the monitor user "admin". pBelow: the factory
// of the other services (none without it).
struct SDistributionUnit {
  explicit SDistributionUnit(IHubServicesFactory* pBelow = nullptr);
  ~SDistributionUnit();
  CStreamingMap* Map();
  // Serves the sockets and runs the hub's due jobs until the condition
  // holds (false after a minute).
  bool Pump(const std::function<bool()>& fnCondition);
  // The monitor channel's ID the hub gave the peer's login, read from the
  // peer's bytes; 0 when not seen yet.
  static uint32_t MonitorID(const CMediaMonitor& monitor);
  // The command's message children, as the python monitor sends them.
  std::string Command(SCaptureDeviceCommand::ECommandType eType, ESourceChannelType eMedia, int iIndex);

  CPlainSocketsProvider provider;  // outlives the hub
  CHubTestClock clock;             // moved by nobody: due jobs run at once
  CDistributionServices services;
  CTestHubInstance hub;
  CStickyPtr<CTestCaptureDevice> pDevice;
  int iPort = 0;
  bool bServing = false;
};

// The type-38 packets the monitor received.
size_t CountPlaybackEnds(const CMediaMonitor& monitor);

}  // namespace vrxtest

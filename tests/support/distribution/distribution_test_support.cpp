// The bodies of support/distribution/distribution_test_support.h, compiled once into its support library
// instead of again in every test file that includes the header.
#include "support/distribution/distribution_test_support.h"

namespace vrxtest {

// Turns the raw bytes a monitor process saved to a file into media packets, texts and other binary
// bodies, and builds the hub those monitors log in to. A test starts a monitor on the unit's port,
// pumps the unit until some condition on the monitor's file holds, then parses the file and
// rejoins the fragments. Parsing starts over from the whole file each time, so results are
// snapshots that grow while the monitor runs. The little-endian readers index without bounds
// checks, so their callers test sizes first.
uint32_t Le32(const std::string& s, size_t i) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k)
    v = (v << 8) | static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
  return v;
}

// The fields start after a monitors list of variable length. With two monitors i is 9 + 8 = 17,
// the payload length sits at 49 and the payload at 61. A false from the last size test leaves the
// packet's number fields already overwritten.
bool ReadPlaybackPacket(const std::string& sBody, int iType, SPlaybackWire& packet) {
  if (sBody.size() < 9 || static_cast<unsigned char>(sBody[3]) != iType) return false;
  const size_t nMonitors = Le32(sBody, 5);
  const size_t i = 9 + 4 * nMonitors;
  if (nMonitors > 50 || sBody.size() < i + 44) return false;
  packet.dwFrameIndex = Le32(sBody, i);
  packet.dwPlaybackID = Le32(sBody, i + 20);
  packet.dwPacketNumber = Le32(sBody, i + 24);
  packet.dwFlags = Le32(sBody, i + 28);
  const size_t nPayload = Le32(sBody, i + 32);
  if (sBody.size() != i + 44 + nPayload) return false;
  packet.sPayload = sBody.substr(i + 44);
  return true;
}

uint64_t Le64(const std::string& s, size_t i) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(Le32(s, i)) | (static_cast<uint64_t>(Le32(s, i + 4)) << 32);
}

SReceived ParseReceived(const std::string& sStream) {
  SReceived received;
  size_t i = 0;
  const std::string sMagic("\x01\x2A\x53\xE8", 4);
  while (true) {
    const size_t nAt = sStream.find(sMagic, i);
    if (nAt == std::string::npos || nAt + 8 > sStream.size()) break;
    const uint32_t uLength = Le32(sStream, nAt + 4);
    // The monitor may still be writing, so a chunk cut off at the end stops the parse and is
    // picked up by a later call.
    if (nAt + 8 + uLength > sStream.size()) break;
    const std::string sBody = sStream.substr(nAt + 8, uLength);
    // Resuming behind the whole body keeps magic bytes inside a payload from being taken for a new
    // chunk.
    i = nAt + 8 + uLength;
    if (sBody.size() >= 5 && sBody.compare(0, 3, "VRX") == 0) {
      const int iType = static_cast<unsigned char>(sBody[3]);
      // The size test comes first so that the subtraction cannot wrap below zero. A type 1 or 2
      // body whose length field disagrees goes to vOther.
      if ((iType == 1 || iType == 2) && sBody.size() >= 33 &&
          Le32(sBody, 21) == sBody.size() - 33) {
        SWireMedia media;
        media.iType = iType;
        media.dwDevice = Le32(sBody, 5);
        media.dwChannel = Le32(sBody, 9);
        media.dwSerial = Le32(sBody, 13);
        media.dwFlags = Le32(sBody, 17);
        media.ullTimestamp = Le64(sBody, 25);
        media.sPayload = sBody.substr(33);
        received.vMedia.push_back(media);
      } else {
        received.vOther.push_back(sBody);
      }
      continue;
    }
    // A body that does not inflate is kept as it came, so uncompressed texts are found too.
    std::string sOut;
    received.vTexts.push_back(InflateZlib(sBody.data(), sBody.size(), &sOut) ? sOut : sBody);
  }
  return received;
}

// Flag bit 1 opens a packet and bit 2 closes it; a single fragment can carry both. Serials 10
// (first), 11, 12 (last) give one packet of three fragments, while 10, 12 fails. Type and channel
// are not looked at, so pass one stream at a time. Empty input succeeds with no packets, and after
// a failure vPackets holds what was gathered so far.
bool Rejoin(const std::vector<SWireMedia>& vMedia, std::vector<SRejoined>& vPackets) {
  vPackets.clear();
  bool bOpen = false;
  uint32_t dwLast = 0;
  for (const SWireMedia& media : vMedia) {
    const bool bFirst = (media.dwFlags & 1) != 0;
    if (bFirst) {
      if (bOpen) return false;
      SRejoined packet;
      packet.dwFirstSerial = media.dwSerial;
      packet.dwFlags = media.dwFlags & ~3u;
      packet.ullTimestamp = media.ullTimestamp;
      vPackets.push_back(packet);
      bOpen = true;
    } else if (!bOpen || media.dwSerial != dwLast + 1) {
      return false;
    }
    vPackets.back().sPayload += media.sPayload;
    ++vPackets.back().nFragments;
    dwLast = media.dwSerial;
    if (media.dwFlags & 2) bOpen = false;
  }
  return !bOpen;
}

std::vector<SRejoined> RejoinDecodable(const std::vector<SWireMedia>& vMedia, size_t* pnDropped) {
  std::vector<SRejoined> vPackets;
  size_t nDropped = 0;
  SRejoined open;             // the packet being rejoined
  bool bOpen = false;         // a packet's first fragment came, its last not yet
  bool bKeep = false;         // the open packet is kept once whole
  bool bWaitForSets = false;  // after a loss: nothing until the next parameter sets
  uint32_t dwLast = 0;
  // Only an open packet is counted, so further stray fragments of the same packet do not count it
  // again. With serials 5 (first), 7, 8 the 7 adds one to nDropped and the 8 adds nothing.
  auto fnLose = [&] {
    if (bOpen) ++nDropped;
    bOpen = false;
    bWaitForSets = true;
  };
  for (const SWireMedia& media : vMedia) {
    if (media.dwFlags & 1) {
      if (bOpen) fnLose();
      // Must follow the fnLose call above, which sets the wait again; a packet with parameter sets
      // that interrupts an unfinished one is still kept.
      if (media.dwFlags & 0x10) bWaitForSets = false;
      open = SRejoined();
      open.dwFirstSerial = media.dwSerial;
      open.dwFlags = media.dwFlags & ~3u;
      open.ullTimestamp = media.ullTimestamp;
      bOpen = true;
      // Packets that arrive during the wait are still assembled, so that each is counted as
      // dropped once its last fragment comes.
      bKeep = !bWaitForSets;
    } else if (!bOpen || media.dwSerial != dwLast + 1) {
      // A fragment of a packet whose start was lost, or one out of turn.
      fnLose();
      continue;
    }
    open.sPayload += media.sPayload;
    ++open.nFragments;
    dwLast = media.dwSerial;
    if (media.dwFlags & 2) {
      bOpen = false;
      if (bKeep) {
        vPackets.push_back(open);
      } else {
        ++nDropped;  // a picture that refers to a lost one
      }
    }
  }
  // An unfinished last packet is not lost yet.
  if (pnDropped) *pnDropped = nDropped;
  return vPackets;
}

std::vector<SWireMedia> OfType(const std::vector<SWireMedia>& vMedia, int iType) {
  std::vector<SWireMedia> v;
  for (const SWireMedia& media : vMedia)
    if (media.iType == iType) v.push_back(media);
  return v;
}

// The channel goes on the wire before its type, the reverse of the parameter order. The report is
// 19 bytes, so 38 hex digits.
std::string MissingPacketsHex(uint32_t dwDevice, int iChannelType, int iChannel, uint32_t dwFirst,
                              uint32_t dwCount) {
  std::string s = "VRX";
  s.push_back(static_cast<char>(41));
  s.push_back(static_cast<char>(2));
  auto Put32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  Put32(dwDevice);
  s.push_back(static_cast<char>(iChannel));
  s.push_back(static_cast<char>(iChannelType));
  Put32(dwFirst);
  Put32(dwCount);
  std::string sHex;
  char szByte[3];
  // Unsigned, because a negative char would be sign-extended and print as more than two digits.
  for (unsigned char c : s) {
    snprintf(szByte, sizeof(szByte), "%02x", c);
    sHex += szByte;
  }
  return sHex;
}

CMediaMonitor::~CMediaMonitor() { Stop(); }

// True means only that the process was spawned; whether the hub answered it shows later through
// Answered.
bool CMediaMonitor::Start(int iPort, const std::string& sUser, const std::string& sPassword,
                          const std::vector<std::string>& vActions) {
  std::vector<std::string> vArgs = {
      "/usr/bin/python3",
      std::string(VRX_SOURCE_DIR) + "/tests/distribution/media_monitor.py",
      std::to_string(iPort),
      Narrow(mu::g_wszSystemNamespaceURI),
      sUser,
      sPassword,
      m_temp.File("received")};
  vArgs.insert(vArgs.end(), vActions.begin(), vActions.end());
  m_pid = SpawnWithOutput(vArgs, m_temp.File("stdout"), m_temp.File("stdout"));
  return m_pid > 0;
}

// The first waitpid reaps a monitor that has already ended, and one still running is killed and
// then reaped, so no zombie stays. Resetting m_pid makes a second call harmless. The received file
// remains readable afterwards.
void CMediaMonitor::Stop() {
  if (m_pid <= 0) return;
  int iStatus = 0;
  if (waitpid(m_pid, &iStatus, WNOHANG) == 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &iStatus, 0);
  }
  m_pid = -1;
}

std::string CMediaMonitor::Received() const { return ReadFile(m_temp.File("received")); }

bool CMediaMonitor::HasText(const std::string& sMarker) const {
  // The loop keeps the whole temporary SReceived alive, though it walks just one member of it.
  for (const std::string& sText : Parsed().vTexts)
    if (sText.find(sMarker) != std::string::npos) return true;
  return false;
}

bool CMediaMonitor::Answered() const { return HasText("Test Message Received"); }

SReceived CMediaMonitor::Parsed() const { return ParseReceived(Received()); }

// Gives an action for Start's list; Go with the same name creates the file this path points to.
std::string CMediaMonitor::Wait(const std::string& sName) const {
  return "@WAIT=" + m_temp.File("go-" + sName);
}

void CMediaMonitor::Go(const std::string& sName) const {
  WriteFile(m_temp.File("go-" + sName), "");
}

int WaitForPeer(pid_t pid, const std::function<bool(const std::function<bool()>&)>& fnPump) {
  // kill with 0 or -1 would signal a whole group of processes instead of one peer.
  if (pid <= 0) return -1;
  int iStatus = -1;
  bool bEnded = false;
  (void)fnPump([&] {
    // A successful waitpid reaps the peer, so fnPump has to stop calling once it gets true;
    // another call would fail and turn bEnded back to false.
    bEnded = waitpid(pid, &iStatus, WNOHANG) == pid;
    return bEnded;
  });
  if (!bEnded) {
    kill(pid, SIGKILL);
    waitpid(pid, &iStatus, 0);
  }
  // A peer ended by a signal gives -1 as well, even if nobody here killed it.
  return bEnded && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

SStreamSource VideoSource(int iChannel, int iDevice) {
  SStreamSource source;
  source.m_iDeviceID = iDevice;
  source.m_eChannelType = SCT_VIDEO;
  source.m_iChannelIndex = iChannel;
  return source;
}

SDistributionUnit::SDistributionUnit(IHubServicesFactory* pBelow)
    : services(pBelow), hub(&clock, &services) {
  CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
  tables.SetDefaultPermissions();
  tables.SetAllowUnlistedUsers(false);
  tables.Change([](CAccessPermissionTables::STables& lists) {
    lists.m_vUserPasswordTable.push_back({L"admin", L"adminpw", L""});
    lists.m_vDefaultUserAccessPermissionsTable.push_back({L"admin", DAL_ADMINISTRATIVE});
  });
  pDevice.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(kUnitDevice, L"Unit"));
  pDevice->m_Rules.m_iDeviceID = kUnitDevice;
  pDevice->m_Extension.m_iDeviceID = kUnitDevice;
  CCaptureDeviceStatus& status = pDevice->m_Status;
  status.m_vVideoChannels.resize(2);
  for (auto& channel : status.m_vVideoChannels) {
    channel.m_eCodec = MEDIA_CODEC_H264;
    channel.m_aEncoderParams[MSD_BROADCAST].m_iFrameRate = 25;
    channel.m_aEncoderParams[MSD_BROADCAST].m_iBitrate = 8000000;
  }
  status.m_vAudioChannels.resize(1);
  status.m_vAudioChannels[0].m_eCodec = MEDIA_CODEC_AAC;
  status.m_vAudioChannels[0].m_iSampleRate = 48000;
  // The device is registered before the server starts, so it is there for the first monitor to
  // connect.
  hub->RegisterCaptureDeviceHandler(pDevice.Get());
  iPort = FreeTcpPort();
  bServing = hub->StartConnectionsServer(&provider, "127.0.0.1", iPort) != nullptr;
}

SDistributionUnit::~SDistributionUnit() {
  // Runs while the hub, the device and the sockets provider all still exist; connections go before
  // the device they may be streaming from.
  hub->DisconnectEverything();
  hub->UnregisterCaptureDevices();
}

CStreamingMap* SDistributionUnit::Map() {
  // The cast is unchecked and relies on the hub's streaming map being a CStreamingMap.
  return static_cast<CStreamingMap*>(hub->GetStreamingMap().Get());
}

bool SDistributionUnit::Pump(const std::function<bool()>& fnCondition) {
  // Due jobs run before each check, so the condition sees their effects in the same round.
  return PumpUntil(
      provider.Listener(),
      [&] {
        (void)hub->GetScheduler()->Poll();
        return fnCondition();
      },
      60000);
}

uint32_t SDistributionUnit::MonitorID(const CMediaMonitor& monitor) {
  for (const std::string& sText : monitor.Parsed().vTexts) {
    const size_t nAt = sText.find("<vrx:MonitorID>");
    // 15 is the length of the tag searched for; atoi stops at the next tag, so
    // "<vrx:MonitorID>12<" gives 12.
    if (nAt != std::string::npos) return static_cast<uint32_t>(atoi(sText.c_str() + nAt + 15));
  }
  return 0;
}

std::string SDistributionUnit::Command(SCaptureDeviceCommand::ECommandType eType,
                                       ESourceChannelType eMedia, int iIndex) {
  SCaptureDeviceCommand command;
  command.m_eType = eType;
  command.m_iDeviceID = kUnitDevice;
  command.m_eMediaType = eMedia;
  command.m_iIndex = iIndex;
  std::string sText;
  // An empty result tells the caller that the message could not be built.
  if (!hub->CreateXMLMessageString(command, sText)) return "";
  return "@MSG=" + Children(sText);
}

// Bodies of other types, or type-38 ones with wrong lengths, add nothing; packet is only scratch
// space.
size_t CountPlaybackEnds(const CMediaMonitor& monitor) {
  size_t n = 0;
  SPlaybackWire packet;
  for (const std::string& sBody : monitor.Parsed().vOther)
    n += ReadPlaybackPacket(sBody, 38, packet);
  return n;
}

}  // namespace vrxtest

// Feeds arbitrary playback commands to the playback agents over a test tree
// that holds one good recording and one whose description, index, media
// and header bytes come from the input; the jobs then run on a hand clock.
// Nothing may crash, and a file outside the recordings root stays whole.
//
// Input: a 2-byte length of the fuzzed index, the index, a 2-byte length of
// the fuzzed description, the description, a 2-byte length of the media,
// the media, a 2-byte length of the header block, the block, then commands
// of 12 bytes (type pick, id, flags, position, time, speed, directory pick,
// name pick) until the input ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/Scheduler.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/playback/PlaybackAgentsCollection.h"

namespace {

// Time moves only when Run adds to m_llNow. WaitForEvent returns at once, so a scheduler on this
// clock never sleeps and a run does not depend on the machine's speed.
class CFuzzClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow; }
  void WaitForEvent(CWinEvent&, long long) override {}
  long long m_llNow = 1000000;
};

class CFuzzPlaybackHub : public IPlaybackHub {
 public:
  CFuzzPlaybackHub()
      : m_pReading(new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock)),
        m_pSending(new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock)) {}
  IScheduler* GetReadingScheduler() override { return m_pReading.Get(); }
  IScheduler* GetSendingScheduler() override { return m_pSending.Get(); }
  long long GetMonotonicMicroseconds() override { return m_Clock.m_llNow; }
  // The real hub's parser is used here, so the chains "7" and "7,8" of the commands take the
  // production path.
  int ParseMonitorsChain(const std::wstring& wsChain, std::unique_ptr<unsigned int[]>& pIDs) override {
    return CMessagingProtocolManagement::ParseMonitorsChain(wsChain, pIDs);
  }
  bool IsMonitorAvailableForPackets(const unsigned int*, unsigned int) override { return true; }
  bool SendPlaybackMedia(const SPlaybackMediaPacket& packet, IDataTransportHandler*, bool& bKept) override {
    bKept = true;
    // Touch every byte handed over: a wrong length shows under ASan.
    unsigned int uSum = 0;
    // The sum ends up in a member, which gives the reads a use and keeps them from being dropped
    // as dead code.
    for (int i = 0; i < packet.iDataLength; ++i) uSum += packet.pData[i];
    m_uSum += uSum;
    return true;
  }
  bool SendPlaybackLocation(const SLocationPlaybackPacket&, IDataTransportHandler*, bool& bKept) override {
    bKept = true;
    return true;
  }
  void DistributeMonitorMessage(SMonitorMessage& message) override {
    for (int i = 0; i < message.m_iDataSize; ++i) m_uSum += static_cast<const unsigned char*>(message.m_pExtraData)[i];
  }
  // Each step polls both schedulers, then moves the clock by the shorter of their waits, at most
  // 1000000 microseconds. With waits of 40000 and 2500000 the step is 40000. Nothing else here
  // drives the schedulers.
  void Run(int iSteps) {
    for (int i = 0; i < iSteps; ++i) {
      long long llRead = -1, llSend = -1;
      const bool bRead = m_pReading->GetTimeToNextTask(llRead);
      const bool bSend = m_pSending->GetTimeToNextTask(llSend);
      if (!bRead && !bSend) {
        // The sending scheduler was polled after the reading one and may have given it work, so
        // reading is asked once more before the loop gives up.
        if (!m_pReading->GetTimeToNextTask(llRead)) return;
      }
      long long llStep = 1000000;
      if (bRead && llRead < llStep) llStep = llRead;
      if (bSend && llSend < llStep) llStep = llSend;
      // A wait of zero or less still moves the clock by 1, so time advances on every step.
      m_Clock.m_llNow += llStep > 0 ? llStep : 1;
    }
  }
  void Shutdown() {
    m_pReading->AbortAll();
    m_pSending->AbortAll();
  }

  // Declared before the schedulers: they receive its address in the constructor and must be
  // destroyed before it.
  CFuzzClock m_Clock;
  CStickyPtr<CScheduler> m_pReading;
  CStickyPtr<CScheduler> m_pSending;
  unsigned int m_uSum = 0;
};

std::string g_sTree;

void Write(const std::string& sPath, const uint8_t* pData, size_t nSize) {
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // an agent opens it.
  std::ofstream(sPath, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(pData),
                                                                  static_cast<std::streamsize>(nSize));
}

void RemoveTree() {
  // The error_code overload keeps a failed removal from throwing during exit.
  std::error_code error;
  if (!g_sTree.empty()) std::filesystem::remove_all(g_sTree, error);
}

// Built on the first call and kept for the whole process; a non-empty g_sTree marks it as made.
const std::string& Tree() {
  if (g_sTree.empty()) {
    char szTemplate[] = "/tmp/playback_commands_fuzz.XXXXXX";
    if (!mkdtemp(szTemplate)) std::abort();
    g_sTree = szTemplate;
    // Registered after g_sTree was constructed, so the handler runs before that string is
    // destroyed.
    std::atexit(RemoveTree);
    // A fixed zone keeps local time conversions equal on every machine, so a saved input replays
    // the same way.
    setenv("TZ", "UTC", 1);
    mu::SetUnitRoot(g_sTree);
    (void)mkdir((g_sTree + "/media").c_str(), 0755);
    (void)mkdir((g_sTree + "/media/rec").c_str(), 0755);
    (void)mkdir((g_sTree + "/media/rec/d").c_str(), 0755);
    (void)mkdir((g_sTree + "/outside").c_str(), 0755);
    const char szCanary[] = "canary";
    Write(g_sTree + "/outside/R1.mfd", reinterpret_cast<const uint8_t*>(szCanary), 6);
    (void)symlink((g_sTree + "/outside").c_str(), (g_sTree + "/media/rec/link").c_str());
  }
  return g_sTree;
}

// Little-endian: bytes 2C 01 give 300. With fewer than two bytes left it drops them and returns 0,
// so the remaining parts are empty and no command follows.
uint16_t Take16(const uint8_t*& p, size_t& n) {
  if (n < 2) {
    n = 0;
    return 0;
  }
  const uint16_t u = static_cast<uint16_t>(p[0] | (p[1] << 8));
  p += 2;
  n -= 2;
  return u;
}

// Picked by the first command byte modulo 13: 15 gives entry 2, CMD_START_PLAYBACK. Adding or
// reordering entries changes what saved inputs mean.
const SCaptureDeviceCommand::ECommandType kTypes[] = {
    SCaptureDeviceCommand::CMD_INITIALIZE_PLAYBACK,  SCaptureDeviceCommand::CMD_CLOSE_PLAYBACK,
    SCaptureDeviceCommand::CMD_START_PLAYBACK,       SCaptureDeviceCommand::CMD_STOP_PLAYBACK,
    SCaptureDeviceCommand::CMD_SET_PLAYBACK_POSITION, SCaptureDeviceCommand::CMD_PAUSE_PLAYBACK,
    SCaptureDeviceCommand::CMD_PLAYBACK_SET_ALIVE,   SCaptureDeviceCommand::CMD_SET_PLAYBACK_FRAME_RATE,
    SCaptureDeviceCommand::CMD_SET_PLAYBACK_SPEED,   SCaptureDeviceCommand::CMD_PLAYBACK_NEXT_MEDIA_FILE,
    SCaptureDeviceCommand::CMD_SET_PLAYBACK_TIME,    SCaptureDeviceCommand::CMD_RESEND_PLAYBACK_PACKET,
    SCaptureDeviceCommand::CMD_INITIALIZE_ABSTRACT_PLAYBACK,
};
// Some pairs with kNames lead to the canary: "../../outside" with "R1" climbs from media/rec to
// the tree's outside folder, and "link" with "R1" gets there through the symlink.
const wchar_t* const kDirectories[] = {L"d", L"..", L"../../outside", L"/etc", L"link", L"d/../..", L"", L"d/"};
const wchar_t* const kNames[] = {L"F1", L"../outside/R1", L"R1", L"", L"F1/x", L".", L"..", L"F1.mfd"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const std::string& sTree = Tree();
  const std::string sFolder = sTree + "/media/rec/d/";
  const uint8_t* p = pData;
  size_t n = nSize;
  const char* const kFiles[] = {"F1.mif", "F1.mfd", "F1.bin", "F1.header"};
  // All four files are rewritten for every input, even with zero bytes, so nothing of an earlier
  // input remains.
  for (const char* szFile : kFiles) {
    size_t nPart = Take16(p, n);
    // A length of 500 with 120 bytes left takes those 120, and no commands remain.
    if (nPart > n) nPart = n;
    Write(sFolder + szFile, p, nPart);
    p += nPart;
    n -= nPart;
  }

  CStickyPtr<CMediaRecordersCollection> pRecorders(new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>());
  pRecorders->GetConfiguration()->m_wsRootDirectory = L"/media/rec";
  CStickyPtr<CFuzzPlaybackHub> pHub(new AutoDeleteThreadObjectImpl<CFuzzPlaybackHub>());
  CStickyPtr<CPlaybackAgentsCollection> pAgents(
      new AutoDeleteThreadObjectImpl<CPlaybackAgentsCollection>(pRecorders.Get()));
  pAgents->SetPlaybackHub(pHub.Get());
  pAgents->SetMaxPacketDataSize(700);

  int iCommands = 0;
  // The cap bounds the work of one input: 40 commands of at most 127 steps each. A tail shorter
  // than 12 bytes is ignored.
  while (n >= 12 && iCommands++ < 40) {
    SCaptureDeviceCommand command;
    command.m_eType = kTypes[p[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
    // Only four ids, so later commands often address one used before.
    command.m_iIndex = p[1] % 4;
    command.m_iCommandIndex = p[2];
    command.m_bResetBuffer = (p[3] & 1) != 0;
    command.m_bSendLocations = (p[3] & 2) != 0;
    command.m_eStorageSource = static_cast<EFileTransferCategory>((p[3] >> 2) % 4);
    // Signed, so bytes FF FF ask for position -1.
    command.m_llPosition = static_cast<int16_t>(p[4] | (p[5] << 8));
    command.m_iTime = static_cast<int8_t>(p[6]);
    // Sixteenths from -8.0 to 7.9375, zero included: F0 gives -1.0.
    command.m_dPlaybackSpeed = (static_cast<int8_t>(p[7])) / 16.0;
    command.m_iFrameRate = p[8] % 64;
    command.m_wsDirectory = kDirectories[p[9] % (sizeof(kDirectories) / sizeof(kDirectories[0]))];
    command.m_wsName = kNames[p[10] % (sizeof(kNames) / sizeof(kNames[0]))];
    command.m_wsMonitorsChain = (p[11] & 1) ? L"7,8" : L"7";
    command.m_wsTime = L"2027/05/01 10:00:05";
    command.m_iDeviceID = 9;
    (void)pAgents->HandlePlaybackCommand(command, nullptr);
    // The low bit chose the chain, the other seven give the steps: 15 hex means "7,8" and 10
    // steps. With 0 the next command arrives before the clock moves.
    pHub->Run(p[11] >> 1);
    p += 12;
    n -= 12;
  }
  // The agents let go while the hub and its schedulers still exist; then the leftover jobs are
  // aborted, before the canary is read.
  pAgents->ReleaseAllResources();
  pHub->Shutdown();

  std::ifstream canary(sTree + "/outside/R1.mfd", std::ios::binary);
  std::string sText((std::istreambuf_iterator<char>(canary)), std::istreambuf_iterator<char>());
  // A deleted canary reads as empty text, so removal traps just as a changed or longer file does.
  if (sText != "canary") __builtin_trap();
  return 0;
}

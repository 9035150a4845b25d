// Playback agents on their three threads as in the unit: the playback
// commands and the frame reads on the storage thread, the fragment sends
// on the sending thread, and a connection thread that finishes the packets
// it took over and now and then ends the connection (its packets all done
// at once, the monitor gone for a while). Every packet taken over hears
// exactly one done, none after the collection let go, and the collection
// ends empty.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Scheduler.h"
#include "core/TextConversion.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/playback/PlaybackAgentsCollection.h"
#include "support/core/hand_clock.h"
#include "support/recording/stored_recording.h"
#include "support/temp_root.h"

namespace {

// Plays the hub and the connection for the agents. Sends put the done handlers into m_vInFlight,
// from where the connection thread takes and finishes them; answers to opening commands go through
// m_vOpened to the storage thread. Both lists are guarded by m_mtx. Each handler taken over is
// counted once in m_iTaken and, after its done call, once in m_iDone, so the two must agree when a
// round is over.
class CConnectionPlaybackHub : public IPlaybackHub {
 public:
  CConnectionPlaybackHub()
      : m_pReading(new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock)),
        m_pSending(new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock)) {}
  IScheduler* GetReadingScheduler() override { return m_pReading.Get(); }
  IScheduler* GetSendingScheduler() override { return m_pSending.Get(); }
  long long GetMonotonicMicroseconds() override { return m_Clock.GetMonotonicMicroseconds(); }
  // Uses the real parser, so the chain text in the commands is read as in the unit.
  int ParseMonitorsChain(const std::wstring& wsChain, std::unique_ptr<unsigned int[]>& pIDs) override {
    return CMessagingProtocolManagement::ParseMonitorsChain(wsChain, pIDs);
  }
  bool IsMonitorAvailableForPackets(const unsigned int*, unsigned int) override { return m_bConnected.load(); }
  // Media goes over the connection: taken over, done later by its thread.
  bool SendPlaybackMedia(const SPlaybackMediaPacket& packet, IDataTransportHandler* pDone, bool& bKept) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iSends;
    // Nothing is taken over on this path: no reference is added and no done call will follow,
    // which bKept reports. The result only tells whether the connection stands.
    if (packet.eChannelType == SCT_END_OF_STREAM || !pDone || !m_bConnected.load()) {
      bKept = true;
      return m_bConnected.load();
    }
    bKept = false;
    // The reference keeps the handler alive until the connection thread has finished with it;
    // FinishPackets gives it back.
    pDone->AddRef();
    m_vInFlight.push_back(pDone);
    ++m_iTaken;
    return true;
  }
  bool SendPlaybackLocation(const SLocationPlaybackPacket&, IDataTransportHandler*, bool& bKept) override {
    bKept = true;
    return true;
  }
  void DistributeMonitorMessage(SMonitorMessage& message) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    // The index in the answer is what later commands use to address the playback.
    if (message.m_iType == SMonitorMessage::MMT_PLAYBACK_INITIALIZATION) m_vOpened.push_back(message.m_iIndex);
  }

  // The connection's side: finishes up to n packets (all when n < 0).
  void FinishPackets(int n) {
    std::vector<IDataTransportHandler*> v;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      // With five waiting, n = 2 takes the two oldest and leaves three, and n = -1 takes all five.
      // The minimum keeps the range inside the list when fewer than n are waiting.
      const size_t uTake = n < 0 ? m_vInFlight.size() : std::min(m_vInFlight.size(), static_cast<size_t>(n));
      v.assign(m_vInFlight.begin(), m_vInFlight.begin() + static_cast<long>(uTake));
      m_vInFlight.erase(m_vInFlight.begin(), m_vInFlight.begin() + static_cast<long>(uTake));
    }
    // Runs with m_mtx released, so a done call that leads to another send does not lock a mutex
    // its own thread already holds.
    for (IDataTransportHandler* p : v) {
      (void)p->HandleTransportDone(nullptr, 0, 0);
      // Comes after the done call, as this may be the last reference; the handler is not touched
      // again.
      p->Release();
      ++m_iDone;
    }
  }
  std::vector<int> TakeOpened() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<int> v;
    // Swapping empties the list under the lock, so each opened index is handed out once.
    v.swap(m_vOpened);
    return v;
  }

  // Has to stay declared before the two schedulers: they receive its address in the constructor,
  // and members are destroyed in reverse order, so the clock outlasts these pointers.
  vrxtest::CHandClock m_Clock;
  CStickyPtr<CScheduler> m_pReading;
  CStickyPtr<CScheduler> m_pSending;
  std::atomic<bool> m_bConnected{true};
  std::atomic<int> m_iTaken{0};
  std::atomic<int> m_iDone{0};
  std::mutex m_mtx;
  int m_iSends = 0;
  std::vector<IDataTransportHandler*> m_vInFlight;
  std::vector<int> m_vOpened;
};

TEST(PlaybackAgentsThreads, CommandsAndPlaybacksOnTheStorageThreadWhileConnectionsEnd) {
  const std::string sRoot = vrxtest::UnitRoot() + "/media/pbthreads" + std::to_string(getpid());
  std::wstring wsRoot;
  // The setting is the path without the unit root, /media/pbthreads and the process number, while
  // the recordings are written under the full path.
  const std::string sSetting = sRoot.substr(vrxtest::UnitRoot().size());
  mu::ConvertString(sSetting.c_str(), static_cast<int>(sSetting.size()), wsRoot);
  std::vector<vrxtest::SStoredFrame> vFrames;
  // Gives 100 frames 40 ms apart whose sizes run through 700, 1600, 2500, 3400 and 4300 bytes. All
  // exceed the 500-byte packet limit set below, so each frame needs several fragments; the largest
  // needs at least nine.
  for (uint64_t t = 0; t < 4000000; t += 40000) vFrames.push_back({t, static_cast<uint32_t>(700 + (t / 40000) % 5 * 900)});
  for (const char* szName : {"R1", "R2", "R3"}) {
    vrxtest::SStoredRecording recording;
    ASSERT_TRUE(recording.Write(sRoot + "/2027/05", szName, vFrames));
  }

  int iPlayed = 0, iOpened = 0;
  for (int iRound = 0; iRound < 6; ++iRound) {
    SCOPED_TRACE(iRound);
    CStickyPtr<CMediaRecordersCollection> pRecorders(new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>());
    pRecorders->GetConfiguration()->m_wsRootDirectory = wsRoot;
    CStickyPtr<CConnectionPlaybackHub> pHub(new AutoDeleteThreadObjectImpl<CConnectionPlaybackHub>());
    CStickyPtr<CPlaybackAgentsCollection> pAgents(
        new AutoDeleteThreadObjectImpl<CPlaybackAgentsCollection>(pRecorders.Get()));
    pAgents->SetPlaybackHub(pHub.Get());
    pAgents->SetMaxPacketDataSize(500);

    // Two flags, because the threads end at different times: this one lets the connection finish,
    // while bStop keeps the storage and sending threads polling until the agents have been
    // released.
    std::atomic<bool> bCommandsDone{false};
    std::atomic<bool> bStop{false};
    auto command = [&](SCaptureDeviceCommand::ECommandType eType, int iIndex, const wchar_t* wszName = L"") {
      SCaptureDeviceCommand c;
      c.m_eType = eType;
      c.m_iIndex = iIndex;
      c.m_iDeviceID = 9;
      c.m_wsMonitorsChain = L"7";
      c.m_wsDirectory = L"2027/05";
      c.m_wsName = wszName;
      // Gives position 2 to indexes divisible by three and 0 to the rest, so both the start and a
      // later place are asked for.
      c.m_llPosition = iIndex % 3 == 0 ? 2 : 0;
      (void)pAgents->HandlePlaybackCommand(c, nullptr);
    };
    // The storage thread: commands between the reads it runs.
    std::thread storage([&] {
      const wchar_t* aNames[] = {L"R1", L"R2", L"R3"};
      std::vector<int> vOpen;
      for (int i = 0; i < 120; ++i) {
        // Opens twelve playbacks a round, going through the three recordings in turn. The indexes
        // come back through the hub and are started at once.
        if (i % 10 == 0) {
          command(SCaptureDeviceCommand::CMD_INITIALIZE_PLAYBACK, 0, aNames[(i / 10) % 3]);
          for (int iID : pHub->TakeOpened()) {
            vOpen.push_back(iID);
            ++iOpened;
            command(SCaptureDeviceCommand::CMD_START_PLAYBACK, iID);
          }
        }
        if (!vOpen.empty()) {
          // Indexes stay in the list after a stop or a close, so later commands also reach
          // playbacks that are already closed.
          const int iID = vOpen[static_cast<size_t>(i) % vOpen.size()];
          switch (i % 7) {
            case 1: command(SCaptureDeviceCommand::CMD_PAUSE_PLAYBACK, iID); break;
            case 2: command(SCaptureDeviceCommand::CMD_START_PLAYBACK, iID); break;
            case 3: command(SCaptureDeviceCommand::CMD_SET_PLAYBACK_POSITION, iID); break;
            case 4: command(SCaptureDeviceCommand::CMD_STOP_PLAYBACK, iID); break;
            case 5:
              // Both conditions hold at i = 12, 33, 54, 75, 96 and 117, so closes are rarer than
              // the other commands.
              if (i % 3 == 0) command(SCaptureDeviceCommand::CMD_CLOSE_PLAYBACK, iID);
              break;
            default: break;
          }
        }
        for (int k = 0; k < 20; ++k) (void)pHub->m_pReading->Poll();
        std::this_thread::yield();
      }
      pAgents->StopAllPlaybacks();
      bCommandsDone.store(true);
      // Reads go on being polled here while the main thread releases the agents.
      while (!bStop.load()) {
        (void)pHub->m_pReading->Poll();
        std::this_thread::yield();
      }
    });
    // The sending thread moves the clock.
    std::thread sending([&] {
      while (!bStop.load()) {
        // Eight turns make up the 40 ms between two frames. The reading scheduler runs on the same
        // clock, so it depends on this thread for its time too.
        pHub->m_Clock.Advance(5000);
        (void)pHub->m_pSending->Poll();
        std::this_thread::yield();
      }
    });
    // The connection: finishes packets, and ends every so often.
    std::thread connection([&] {
      int i = 0;
      while (!bCommandsDone.load()) {
        if (++i % 50 == 0) {
          // The flag falls first so that new sends are turned away before the list is emptied. A
          // send that read the flag just earlier may still add its packet; a later call finishes
          // it.
          pHub->m_bConnected.store(false);
          pHub->FinishPackets(-1);
          std::this_thread::yield();
          pHub->m_bConnected.store(true);
        } else {
          pHub->FinishPackets(2);
        }
        std::this_thread::yield();
      }
      pHub->m_bConnected.store(false);
      pHub->FinishPackets(-1);
    });
    // The order matters: the connection is ended for good, then the agents are released while the
    // other two threads still run, and only then are those stopped.
    connection.join();
    pAgents->ReleaseAllResources();
    bStop.store(true);
    storage.join();
    sending.join();
    // Finishes packets that slipped in after the connection's last call; without this the counts
    // below could differ.
    pHub->FinishPackets(-1);
    EXPECT_EQ(pAgents->GetNumAgents(), 0);
    EXPECT_EQ(pHub->m_iDone.load(), pHub->m_iTaken.load());
    iPlayed += pHub->m_iTaken.load();
    // Comes after the joins, when no other thread polls the schedulers any more.
    pHub->m_pReading->AbortAll();
    pHub->m_pSending->AbortAll();
  }
  // The playbacks did run: opened and sending.
  EXPECT_GT(iOpened, 6);
  // Without any packet taken over, the comparison of the counters would hold as 0 equal to 0 and
  // prove nothing.
  EXPECT_GT(iPlayed, 0);
  std::error_code error;
  // The recordings serve all six rounds, so they are removed only here; with the error argument a
  // failed removal does not throw.
  std::filesystem::remove_all(sRoot, error);
}

}  // namespace

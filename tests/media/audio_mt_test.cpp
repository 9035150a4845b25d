// The audio threads under concurrent control: the input's reader and
// encoder through start, stop, restart, parameter changes and close on a
// device paced at its sample rate (the test plugin), and the output's
// decoder fed while the playback is switched and its parameters change,
// both sharing one codec-engine lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "media/RevarazAudioOutStream.h"
#include "media/RevarazAudioStream.h"
#include "support/media/audio_stream_fixture.h"
#include "support/media/ffmpeg_streams.h"
#include "support/media/sound_test_support.h"
#include "support/temp_root.h"

namespace {

class AudioThreadsTest : public vrxtest::CAudioStreamFixture {};

TEST_F(AudioThreadsTest, InputAndOutputRunTogetherThroughStartStopRestartChangesAndClose) {
  vrxtest::UseTestSoundPlugin();
  AddAudioChannels(1, 16000, 32000);
  ASSERT_TRUE(m_Sound.SetParameters(16000, 1, 2));
  ASSERT_TRUE(m_Sound.EnableOutput(true));
  ASSERT_TRUE(m_Writer.Start());

  vrxtest::TempDir dir;
  vrxtest::SAacStreamSpec spec;
  spec.iSampleRate = 16000;
  spec.iChannels = 1;
  spec.iSeconds = 1;
  const std::string sAac = vrxtest::ReadFile(vrxtest::MakeAacStream(dir.Path(), spec));
  const std::vector<vrxtest::SStreamPiece> vFrames = vrxtest::SplitAdtsFrames(sAac);
  ASSERT_FALSE(vFrames.empty());

  CStickyPtr<CRevarazAudioStream> pIn(new AutoDeleteThreadObjectImpl<CRevarazAudioStream>);
  pIn->SetEnv(&m_Status, &m_mtxCodec, &m_Engine, &m_Sound, &m_Writer, nullptr);
  pIn->SetupAudioIdentificationAlgorithms();
  ASSERT_TRUE(pIn->StartThreads());
  CRevarazAudioOutStream out;
  ASSERT_TRUE(out.SetEnv(&m_mtxCodec, &m_Engine, &m_Sound));

  // The talk-back and the reports run beside the controls.
  std::atomic<bool> bStop{false};
  std::thread feeder([&] {
    size_t i = 0;
    while (!bStop.load()) {
      const vrxtest::SStreamPiece& piece = vFrames[i++ % vFrames.size()];
      SMediaPacket packet;
      packet.eChannelType = SCT_AUDIO_OUT;
      packet.pData = reinterpret_cast<const unsigned char*>(sAac.data() + piece.uOffset);
      packet.iDataLength = static_cast<int>(piece.uSize);
      out.HandlePacket(packet);
      if (i % 16 == 0) out.UpdateSoundParameters();
      if (i % 40 == 0) out.ResetBuffer();
      char szReport[1024];
      pIn->ResourcesReport(szReport, sizeof szReport);
      out.ResourcesReport(szReport, sizeof szReport);
      mu::SleepMS(2);
    }
  });
  struct SJoin {
    std::atomic<bool>& bStop;
    std::thread& thread;
    ~SJoin() {
      bStop.store(true);
      if (thread.joinable()) thread.join();
    }
  } join{bStop, feeder};

  pIn->Start(0);
  ASSERT_TRUE(m_Hub.WaitForLocal(2));
  pIn->Restart(0);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return pIn->GetStartCount() >= 2; }));
  // A stop and a start at once: the reader either goes on or starts again.
  pIn->Stop(0);
  EXPECT_FALSE(pIn->HasEnabledEncoder());
  pIn->Start(0);
  // The sound device's parameters change under the running threads: a read
  // in the middle fails and the stream starts again.
  ASSERT_TRUE(m_Sound.SetParameters(16000, 1, 2));
  ASSERT_TRUE(m_Sound.SetParameters(8000, 1, 2));
  ASSERT_TRUE(m_Sound.SetParameters(16000, 1, 2));
  ASSERT_TRUE(m_Sound.EnableOutput(false));
  ASSERT_TRUE(m_Sound.EnableOutput(true));
  const size_t nSeen = m_Hub.Local().size();
  ASSERT_TRUE(m_Hub.WaitForLocal(nSeen + 3));
  pIn->Close();
  out.Terminate();
  bStop.store(true);
  if (feeder.joinable()) feeder.join();
  // Ended, and its own reference given back: the test's release is the last.
  EXPECT_TRUE(pIn->WaitForThreads(20000));
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return !out.IsDecoderRunning(); }));
  EXPECT_TRUE(HasLine("Audio decoder: 1 channels ; 16000 samples per second."));
}

}  // namespace

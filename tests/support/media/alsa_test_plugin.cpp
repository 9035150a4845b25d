// An ALSA PCM plugin ("type vrxtest") for the sound device's tests, loaded by
// alsa-lib from the test's own configuration. It captures a frame counter
// (every channel's sample of frame n is n modulo 30000, plus the channel
// number) paced at the sample rate through a timer descriptor, discards
// playback, and plays the faults a test queues through the exported
// vrxtest_* calls (reach them with dlopen(RTLD_NOLOAD) on this module):
// overrun (-EPIPE), suspend (-ESTRPIPE; alsa-lib's plugin layer answers
// every resume with 0, so resume's -EAGAIN cannot be played), a transfer
// refused with -EAGAIN, a short transfer that ends the current read early,
// and transfers failing with -EIO until the PCM is closed.
//
// Configuration fields besides "type": "period_frames" fixes the period the
// device grants (for 16-bit mono frames), "periods" the periods per buffer.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

enum EFault { FaultOverrun = 1, FaultSuspend = 2, FaultAgain = 3, FaultShort = 4, FaultIo = 5 };

struct SFault {
  int iKind;
  int iArgument;
};

// The queued faults and counters, shared by every open PCM of the module.
struct SScript {
  std::mutex mtx;
  std::deque<SFault> dqFaults;
  bool bAgainAfterShort = false;
  long lFramesCaptured = 0;
  long lFramesPlayed = 0;
  int iPrepares = 0;
  int iResumes = 0;
};

SScript& Script() {
  static SScript* s_pScript = new SScript;  // module lifetime
  return *s_pScript;
}

struct STestPcm {
  snd_pcm_ioplug_t io;
  int fdTimer = -1;
  uint64_t ullStartNs = 0;
  snd_pcm_uframes_t uHwPtr = 0;   // frames the device has produced or taken
  snd_pcm_uframes_t uDone = 0;    // frames transferred
  long lCounter = 0;              // next frame number of the capture pattern
  bool bRunning = false;
  bool bFailing = false;  // every transfer fails until the PCM is closed
};

uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool TakeFault(int iKind, int* piArgument) {
  SScript& script = Script();
  std::lock_guard<std::mutex> lock(script.mtx);
  if (script.dqFaults.empty() || script.dqFaults.front().iKind != iKind) return false;
  if (piArgument) *piArgument = script.dqFaults.front().iArgument;
  script.dqFaults.pop_front();
  return true;
}

int Start(snd_pcm_ioplug_t* io) {
  STestPcm* p = static_cast<STestPcm*>(io->private_data);
  p->ullStartNs = NowNs();
  p->uHwPtr = 0;
  p->uDone = 0;
  p->bRunning = true;
  struct itimerspec its = {};
  its.it_value.tv_nsec = 2000000;
  its.it_interval.tv_nsec = 2000000;
  timerfd_settime(p->fdTimer, 0, &its, nullptr);
  return 0;
}

int Stop(snd_pcm_ioplug_t* io) {
  STestPcm* p = static_cast<STestPcm*>(io->private_data);
  p->bRunning = false;
  struct itimerspec its = {};
  timerfd_settime(p->fdTimer, 0, &its, nullptr);
  return 0;
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
  STestPcm* p = static_cast<STestPcm*>(io->private_data);
  if (TakeFault(FaultOverrun, nullptr)) return -EPIPE;
  // A suspended device keeps its position; the PCM's state tells the reader.
  // It suspends at once: frames not handed over yet are gone (the reader's
  // prepare drops them anyway), so a reader that comes late, with a whole
  // buffer due, finds the state instead of reading on through the buffer.
  if (TakeFault(FaultSuspend, nullptr)) {
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
    p->bRunning = false;
    p->uHwPtr = p->uDone;
  }
  if (p->bRunning) {
    const uint64_t ullElapsed = NowNs() - p->ullStartNs;
    snd_pcm_uframes_t uDue = static_cast<snd_pcm_uframes_t>(ullElapsed * io->rate / 1000000000ull);
    // The device never runs more than one buffer ahead of the application.
    if (uDue > p->uDone + io->buffer_size) uDue = p->uDone + io->buffer_size;
    if (io->stream == SND_PCM_STREAM_PLAYBACK && uDue > p->uDone) uDue = p->uDone;
    if (uDue > p->uHwPtr) p->uHwPtr = uDue;
  }
  return static_cast<snd_pcm_sframes_t>(p->uHwPtr % io->buffer_size);
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size) {
  STestPcm* p = static_cast<STestPcm*>(io->private_data);
  SScript& script = Script();
  {
    std::lock_guard<std::mutex> lock(script.mtx);
    if (script.bAgainAfterShort) {
      script.bAgainAfterShort = false;
      return -EAGAIN;
    }
  }
  if (TakeFault(FaultAgain, nullptr)) return -EAGAIN;
  if (TakeFault(FaultIo, nullptr)) p->bFailing = true;
  if (p->bFailing) return -EIO;
  int iShort = 0;
  if (size >= 2 && TakeFault(FaultShort, &iShort)) {
    size = iShort > 0 && static_cast<snd_pcm_uframes_t>(iShort) < size ? static_cast<snd_pcm_uframes_t>(iShort) : size / 2;
    std::lock_guard<std::mutex> lock(script.mtx);
    script.bAgainAfterShort = true;
  }
  if (io->stream == SND_PCM_STREAM_CAPTURE) {
    const int iBits = snd_pcm_format_physical_width(io->format);
    for (snd_pcm_uframes_t f = 0; f < size; ++f) {
      const long lValue = p->lCounter % 30000;
      for (unsigned int c = 0; c < io->channels; ++c) {
        const snd_pcm_channel_area_t& area = areas[c];
        uint8_t* pSample = static_cast<uint8_t*>(area.addr) + (area.first + area.step * (offset + f)) / 8;
        const int32_t iSample = static_cast<int32_t>(lValue + c);
        if (iBits == 16) {
          const int16_t s = static_cast<int16_t>(iSample);
          std::memcpy(pSample, &s, 2);
        } else {
          // Wider formats carry the counter in their upper 16 bits.
          const int32_t iWide = iSample * 65536;
          uint8_t aBytes[4];
          std::memcpy(aBytes, &iWide, 4);
          std::memcpy(pSample, aBytes + (4 - iBits / 8), static_cast<size_t>(iBits / 8));
        }
      }
      ++p->lCounter;
    }
    std::lock_guard<std::mutex> lock(script.mtx);
    script.lFramesCaptured += static_cast<long>(size);
  } else {
    std::lock_guard<std::mutex> lock(script.mtx);
    script.lFramesPlayed += static_cast<long>(size);
  }
  p->uDone += size;
  if (io->stream == SND_PCM_STREAM_PLAYBACK) p->uHwPtr = p->uDone;
  return static_cast<snd_pcm_sframes_t>(size);
}

int Prepare(snd_pcm_ioplug_t* io) {
  STestPcm* p = static_cast<STestPcm*>(io->private_data);
  p->uHwPtr = 0;
  p->uDone = 0;
  p->bRunning = false;
  std::lock_guard<std::mutex> lock(Script().mtx);
  ++Script().iPrepares;
  return 0;
}

int Resume(snd_pcm_ioplug_t*) {
  SScript& script = Script();
  std::lock_guard<std::mutex> lock(script.mtx);
  ++script.iResumes;
  return 0;
}

int PollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfds, unsigned int nfds, unsigned short* revents) {
  STestPcm* p = static_cast<STestPcm*>(io->private_data);
  uint64_t ullTicks;
  if (nfds > 0 && (pfds[0].revents & POLLIN)) {
    ssize_t n = read(p->fdTimer, &ullTicks, sizeof ullTicks);
    (void)n;
  }
  *revents = io->stream == SND_PCM_STREAM_CAPTURE ? POLLIN : POLLOUT;
  return 0;
}

int Close(snd_pcm_ioplug_t* io) {
  STestPcm* p = static_cast<STestPcm*>(io->private_data);
  if (p->fdTimer >= 0) close(p->fdTimer);
  delete p;
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t cb = {};
  cb.start = Start;
  cb.stop = Stop;
  cb.pointer = Pointer;
  cb.transfer = Transfer;
  cb.close = Close;
  cb.prepare = Prepare;
  cb.resume = Resume;
  cb.poll_revents = PollRevents;
  return cb;
}();

}  // namespace

extern "C" {

// Queues a fault: 1 overrun, 2 suspend, 3 -EAGAIN, 4 a transfer of only
// iArgument frames (half the transfer when that is not fewer) that ends the
// read, 5 -EIO from then on.
__attribute__((visibility("default"))) void vrxtest_inject(int iKind, int iArgument) {
  SScript& script = Script();
  std::lock_guard<std::mutex> lock(script.mtx);
  script.dqFaults.push_back(SFault{iKind, iArgument});
}

// Forgets faults and counters.
__attribute__((visibility("default"))) void vrxtest_reset() {
  SScript& script = Script();
  std::lock_guard<std::mutex> lock(script.mtx);
  script.dqFaults.clear();
  script.bAgainAfterShort = false;
  script.lFramesCaptured = script.lFramesPlayed = 0;
  script.iPrepares = script.iResumes = 0;
}

// 0 frames captured, 1 frames played, 2 prepares, 3 resumes, 4 faults left.
__attribute__((visibility("default"))) long vrxtest_count(int iWhich) {
  SScript& script = Script();
  std::lock_guard<std::mutex> lock(script.mtx);
  switch (iWhich) {
    case 0: return script.lFramesCaptured;
    case 1: return script.lFramesPlayed;
    case 2: return script.iPrepares;
    case 3: return script.iResumes;
    default: return static_cast<long>(script.dqFaults.size());
  }
}

__attribute__((visibility("default"))) int _snd_pcm_vrxtest_open(snd_pcm_t** pcmp, const char* name,
                                                                 snd_config_t* /*root*/, snd_config_t* conf,
                                                                 snd_pcm_stream_t stream, int mode) {
  long lPeriod = 0, lPeriods = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    long lValue = 0;
    if (snd_config_get_integer(n, &lValue) < 0) return -EINVAL;
    if (!strcmp(id, "period_frames")) lPeriod = lValue;
    else if (!strcmp(id, "periods")) lPeriods = lValue;
    else return -EINVAL;
  }
  STestPcm* p = new STestPcm;
  p->fdTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "vrx test sound device";
  p->io.callback = &kCallbacks;
  p->io.private_data = p;
  p->io.poll_fd = p->fdTimer;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;
  int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    close(p->fdTimer);
    delete p;
    return err;
  }
  static const unsigned int kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int kFormats[] = {SND_PCM_FORMAT_S8, SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE,
                                          SND_PCM_FORMAT_S32_LE};
  snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 1, kAccess);
  snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 4, kFormats);
  snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
  snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000);
  if (lPeriod > 0) {
    snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, static_cast<unsigned>(lPeriod * 2),
                                    static_cast<unsigned>(lPeriod * 2));
  } else {
    snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024);
  }
  snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 4 * 1024 * 1024);
  if (lPeriods > 0)
    snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, static_cast<unsigned>(lPeriods),
                                    static_cast<unsigned>(lPeriods));
  else
    snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(vrxtest);
}

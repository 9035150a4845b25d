// The ECG front-end model: command record, frame clock, sample playback.
#include "platform/EcgFrontEndModel.h"

#include <errno.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Plays the ECG front-end in software: a one-byte Write on the ready descriptor waits for the next
// frame, and Ioctl on the SPI descriptor either records a command or returns a frame. Command 0x08
// starts conversion; 0x0A stops it and makes a pending wait return 0. One mutex guards the state
// both calls share, and the condition variable announces its changes. Frames fall due by the
// monotonic clock, or by AdvanceFrames in manual mode. Reading a frame does not check that one was
// waited for.
constexpr long long kFrameNs = 2000000;  // 500 frames a second
constexpr int kFrameBytes = 9;

long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SleepUntilNs(long long llNs) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(llNs / 1000000000LL);
  ts.tv_nsec = static_cast<long>(llNs % 1000000000LL);
  // The deadline is absolute, so a sleep interrupted by a signal resumes without growing longer,
  // and a deadline already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

std::vector<int32_t> ReadSamples(const std::string& sPath) {
  std::vector<int32_t> v;
  if (sPath.empty()) return v;
  std::ifstream in(sPath, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One or two bytes left over at the end are dropped; a file that cannot be opened gives no
  // samples.
  for (size_t i = 0; i + 3 <= s.size(); i += 3) {
    const uint32_t u = (static_cast<uint32_t>(static_cast<uint8_t>(s[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(s[i + 1])) << 8) | static_cast<uint8_t>(s[i + 2]);
    // Moving the 24-bit value to the top and back extends its sign: bytes FF FF FE become
    // 0xFFFFFE00 and then -2.
    v.push_back(static_cast<int32_t>(u << 8) >> 8);
  }
  return v;
}

bool AllZero(const uint8_t* pb, size_t uLength) {
  for (size_t i = 0; i < uLength; ++i)
    if (pb[i] != 0) return false;
  return true;
}

}  // namespace

CEcgFrontEndModel::CEcgFrontEndModel(SEcgModelOptions options)
    : m_options(std::move(options)), m_viSamples(ReadSamples(m_options.sSampleFile)) {}

int CEcgFrontEndModel::Open(const char* szPath, int) {
  if (szPath && std::strcmp(szPath, "/dev/spidev0.0") == 0) return kSpiFd;
  if (szPath && std::strcmp(szPath, "/proc/ecg/my_proc") == 0 && m_options.bReadyFile) return kReadyFd;
  errno = ENOENT;
  return -1;
}

int CEcgFrontEndModel::Close(int iFd) {
  if (iFd == kSpiFd || iFd == kReadyFd) return 0;
  errno = EBADF;
  return -1;
}

int CEcgFrontEndModel::Ioctl(int iFd, unsigned long ulRequest, void* pArgument) {
  if (iFd != kSpiFd) {
    errno = EBADF;
    return -1;
  }
  if (ulRequest != SPI_IOC_MESSAGE(1) || !pArgument) {
    errno = EINVAL;
    return -1;
  }
  const spi_ioc_transfer& transfer = *static_cast<const spi_ioc_transfer*>(pArgument);
  const auto* pTx = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(transfer.tx_buf));
  auto* pRx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(transfer.rx_buf));
  const size_t uLength = transfer.len;
  if (!pTx || uLength == 0 || uLength > 64) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(m_mtx);
  // Nine zero bytes are taken as a frame read and are not added to the command record; any other
  // transfer is recorded.
  if (uLength == kFrameBytes && AllZero(pTx, uLength)) {
    if (pRx) FillFrame(pRx);
    ++m_llFramesRead;
    return static_cast<int>(uLength);
  }
  m_vCommands.emplace_back(pTx, pTx + uLength);
  if (pRx) std::memset(pRx, 0, uLength);
  // A start while already converting is recorded but leaves the clock and the frame counts alone.
  if (uLength == 1 && pTx[0] == 0x08 && !m_bConverting) {
    m_bConverting = true;
    m_llStartNs = MonotonicNs();
    m_llReady = 0;
    m_llDue = 0;
  } else if (uLength == 1 && pTx[0] == 0x0A) {
    m_bConverting = false;
    // Waiters compare this with the value they saw on entry, so they notice a stop even when a new
    // start follows before they wake.
    ++m_ullStopGeneration;
  }
  m_cvFrames.notify_all();
  return static_cast<int>(uLength);
}

ssize_t CEcgFrontEndModel::Write(int iFd, const void* pData, size_t uCount) {
  if (iFd != kReadyFd || !pData) {
    errno = EBADF;
    return -1;
  }
  if (uCount != 1) return static_cast<ssize_t>(uCount);
  std::unique_lock<std::mutex> lock(m_mtx);
  const unsigned long long ullGeneration = m_ullStopGeneration;
  m_iMostWaiting = std::max(m_iMostWaiting, ++m_iWaiting);
  m_cvFrames.notify_all();
  ssize_t iResult = 0;
  if (m_options.bManualClock) {
    // Each waiter uses up one due frame: after AdvanceFrames(2) while converting, two writes
    // return 1 and a third blocks until more frames fall due or a stop arrives.
    m_cvFrames.wait(lock, [&] { return m_ullStopGeneration != ullGeneration || (m_bConverting && m_llReady < m_llDue); });
    if (m_ullStopGeneration == ullGeneration) {
      ++m_llReady;
      iResult = 1;
    }
  } else {
    // Deadlines count from the start, so a late caller does not shift later frames: with m_llReady
    // at 4, the next is due 5 * 2 ms = 10 ms after it. When not converting, the call waits one
    // frame period.
    const long long llDue = m_bConverting ? m_llStartNs + (m_llReady + 1) * kFrameNs : MonotonicNs() + kFrameNs;
    // Commands and frame reads must be able to run during the sleep, so the state is checked again
    // afterwards.
    lock.unlock();
    SleepUntilNs(llDue);
    lock.lock();
    if (m_bConverting && m_ullStopGeneration == ullGeneration) {
      ++m_llReady;
      iResult = 1;
    }
  }
  --m_iWaiting;
  m_cvFrames.notify_all();
  return iResult;
}

void CEcgFrontEndModel::FillFrame(uint8_t* pFrame) {
  std::memset(pFrame, 0, kFrameBytes);
  pFrame[0] = 0xC0;
  // Each queued bad status spoils the first byte of one frame; the sample still goes out and
  // playback moves on.
  if (m_iBadStatus > 0) {
    --m_iBadStatus;
    pFrame[0] = 0x80;
  }
  int32_t iValue = m_viSamples.empty() ? 0 : m_viSamples[m_uNextSample];
  if (!m_viSamples.empty()) m_uNextSample = (m_uNextSample + 1) % m_viSamples.size();
  // Added as unsigned so that the sum wraps; the stores below keep its low 24 bits, high byte
  // first.
  iValue = static_cast<int32_t>(static_cast<uint32_t>(iValue) + static_cast<uint32_t>(m_iOffset));
  pFrame[6] = static_cast<uint8_t>((iValue >> 16) & 0xFF);
  pFrame[7] = static_cast<uint8_t>((iValue >> 8) & 0xFF);
  pFrame[8] = static_cast<uint8_t>(iValue & 0xFF);
}

std::vector<std::vector<uint8_t>> CEcgFrontEndModel::Commands() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vCommands;
}

void CEcgFrontEndModel::AdvanceFrames(int iFrames) {
  std::lock_guard<std::mutex> lock(m_mtx);
  // A start from the stopped state sets this back to zero, so frames advanced before it do not
  // count.
  m_llDue += iFrames;
  m_cvFrames.notify_all();
}

long long CEcgFrontEndModel::FramesRead() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_llFramesRead;
}

bool CEcgFrontEndModel::IsWaiting() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_iWaiting > 0;
}

int CEcgFrontEndModel::MostWaiting() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_iMostWaiting;
}

bool CEcgFrontEndModel::IsConverting() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_bConverting;
}

void CEcgFrontEndModel::QueueBadStatus() {
  std::lock_guard<std::mutex> lock(m_mtx);
  ++m_iBadStatus;
}

void CEcgFrontEndModel::AddJump(int iStep) {
  std::lock_guard<std::mutex> lock(m_mtx);
  // Steps add up and shift every sample read from now on, including the zeros played when there
  // are no samples.
  m_iOffset += iStep;
}

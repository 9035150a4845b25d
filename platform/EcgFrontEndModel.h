// The stand-in for the ECG's analogue front-end on a machine without one:
// the SPI device and the ready file in one object. It records every command
// transfer (anything but a frame read, which clocks out zeros); 0x08 starts
// the conversions and 0x0A stops them. While converting, a one-byte write
// to the ready file returns 1 when the next 2 ms frame is due on the
// model's clock (the monotonic clock, or a clock the test advances by
// frames); while stopped it returns 0 after one frame time, and a stop
// wakes a waiting write at once, so the reader never spins and never
// sleeps through a stop. A frame carries a valid status word, a zero first
// channel and, as the second channel, the next value of the sample file
// (signed 24-bit, most significant byte first, played in a loop; silence
// without one), with bad status words and jumps added on request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/EcgFrontEndAccess.h"

struct SEcgModelOptions {
  std::string sSampleFile;     // a path as it is (not mapped)
  bool bReadyFile = true;      // false: "/proc/ecg/my_proc" does not open
  bool bManualClock = false;   // frames come only as AdvanceFrames gives them
};

class CEcgFrontEndModel final : public IEcgFrontEndAccess {
 public:
  explicit CEcgFrontEndModel(SEcgModelOptions options);

  int Open(const char* szPath, int iFlags) override;
  int Close(int iFd) override;
  int Ioctl(int iFd, unsigned long ulRequest, void* pArgument) override;
  ssize_t Write(int iFd, const void* pData, size_t uCount) override;

  // The command transfers so far, each as its bytes.
  std::vector<std::vector<uint8_t>> Commands() const;
  // Manual clock: makes iFrames more frames due.
  void AdvanceFrames(int iFrames);
  // Frames read so far, and writes waiting now.
  long long FramesRead() const;
  bool IsWaiting() const;
  // The most ready-file writes that ever waited at once (one per reader).
  int MostWaiting() const;
  bool IsConverting() const;
  // The next frame read carries a failing status word.
  void QueueBadStatus();
  // Every later sample is iStep higher.
  void AddJump(int iStep);

  static constexpr int kSpiFd = 9001;
  static constexpr int kReadyFd = 9002;

 private:
  void FillFrame(uint8_t* pFrame);

  const SEcgModelOptions m_options;
  std::vector<int32_t> m_viSamples;  // read once at construction
  mutable std::mutex m_mtx;
  std::condition_variable m_cvFrames;
  std::vector<std::vector<uint8_t>> m_vCommands;
  bool m_bConverting = false;
  long long m_llStartNs = 0;      // monotonic start of the conversions
  long long m_llReady = 0;        // frames signalled ready since the start
  long long m_llDue = 0;          // manual clock: frames made due
  long long m_llFramesRead = 0;
  unsigned long long m_ullStopGeneration = 0;
  int m_iWaiting = 0;
  int m_iMostWaiting = 0;
  size_t m_uNextSample = 0;
  int m_iBadStatus = 0;
  int m_iOffset = 0;
};

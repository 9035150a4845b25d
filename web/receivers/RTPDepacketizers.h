// The RTP payload readers of the RTSP receiver: the fixed header, H.264
// (single units, STAP-A/B, MTAP16/24, FU-A/B) into units with 4-byte start
// codes, one buffer per picture (the units before a slice travel with it), and AAC (16-bit AU headers) into ADTS frames. Packets are taken
// in arrival order; frames carry no time (the sink stamps them).
//
// Threads: both depacketizers run on the thread that serves the RTP
// listeners; the RTSP thread resets them and loads their parameters only
// during a set-up, before PLAY starts the flow. No lock of their own.
#pragma once

#include <cstdint>
#include <vector>

#include "device/behaviour/MediaStreamServices.h"  // IMediaDataHandler

class ITextLogger;

namespace msr {

// A unit assembled from fragments stops growing here: it is dropped.
constexpr size_t kMaxAssembledUnit = 8u << 20;

// The RTP fixed header at *ppData: on success *ppData and *piLength cover
// the payload (contributing sources, extension and padding removed) and
// *puSequence holds the sequence number. False, with a message, on a
// malformed header.
[[nodiscard]] bool ReadRTPHeader(ITextLogger* pLogger, const unsigned char** ppData, int* piLength,
                                 uint16_t* puSequence);

}  // namespace msr

// Where a depacketizer's frames go; the pointers are not owned.
struct CRTPReceiver {
  int m_iIndex = -1;
  ITextLogger* m_pLogger = nullptr;
  IMediaDataHandler* m_pSink = nullptr;
};

class CH264RTPStreamReceiver {
 public:
  explicit CH264RTPStreamReceiver(const CRTPReceiver& target) : m_Target(target) { Reset(); }

  // Counters and order state back to the start; the buffers stay.
  void Reset();
  // The parameter sets a session description gave (without start code);
  // an empty set leaves none stored.
  void SetSPS(const std::vector<unsigned char>& vSet) { SetWithSyncWord(m_vSPS, vSet); }
  void SetPPS(const std::vector<unsigned char>& vSet) { SetWithSyncWord(m_vPPS, vSet); }
  // One RTP payload.
  void ProcessInputPacket(const unsigned char* pData, int iLength, uint16_t uSequence);

  int GetUnitCount() const { return m_iUnitCount; }

 private:
  static void SetWithSyncWord(std::vector<unsigned char>& vTarget,
                              const std::vector<unsigned char>& vSet);
  void ForwardAggregatedPackets(const unsigned char* pData, int iLength, int iSkip);
  [[nodiscard]] bool ProcessFragment(uint16_t uSequence, const unsigned char* pData, int iLength,
                                     bool bWithDON);
  void ForwardBlockAsMediaPacket(const unsigned char* pUnit, int iLength);
  void ForwardBlockWithSyncAsMediaPacket(const unsigned char* pUnit, int iLength);
  // A stored parameter set, held for the next picture.
  void Send(const std::vector<unsigned char>& vUnit);
  // Units wait in m_vHeld until a slice ends the picture's buffer.
  void Hold(const unsigned char* pUnit, size_t uLength);
  void Flush();
  void Warn(const char* szFormat, ...) const __attribute__((format(printf, 2, 3)));

  CRTPReceiver m_Target;
  std::vector<unsigned char> m_vFragment;  // the unit being assembled, start code first
  std::vector<unsigned char> m_vSPS;       // start code first; empty: none yet
  std::vector<unsigned char> m_vPPS;
  std::vector<unsigned char> m_vHeld;      // units of the next picture's buffer
  int m_iLastType = -1;
  int m_iUnitCount = 0;
  int m_iAverageSize = 0;
  int m_iIDRCount = 0;
  int m_iPPSCount = 0;
  uint16_t m_uLastSequence = 0xFFFF;
  long long m_llBytes = 0;
};

class CAACRTPReceiver {
 public:
  explicit CAACRTPReceiver(const CRTPReceiver& target) : m_Target(target) {}

  // The two AudioSpecificConfig bytes; another size keeps the previous.
  void SetConfig(const std::vector<unsigned char>& vConfig);
  // One RTP payload: AU headers, then the access units.
  void ProcessInputPacket(const unsigned char* pData, int iLength);

 private:
  void ForwardBlockAsMediaPacket(const unsigned char* pUnit, int iLength);

  CRTPReceiver m_Target;
  unsigned char m_aucConfig[2] = {0, 0};
  std::vector<unsigned char> m_vFrame;  // ADTS header and access unit
};

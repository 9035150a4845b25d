// A media sink for the receiver tests: what each call handed over, in
// order with its arrival time, under a lock (datagrams and the receiver thread both call it).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "device/behaviour/MediaStreamServices.h"

namespace vrxtest {

class CRecordingMediaSink : public IMediaDataHandler {
 public:
  struct SFrame {
    EMediaCodec eCodec;
    std::string sData;
    std::chrono::steady_clock::time_point tArrival = std::chrono::steady_clock::now();
  };
  void HandleVideoStreamAttributes(int iIndex, EMediaCodec eCodec, int iWidth, int iHeight,
                                   int iBitrate, int iFrameRate) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back("video " + std::to_string(iIndex) + " " + std::to_string(eCodec) + " " +
                       std::to_string(iWidth) + "x" + std::to_string(iHeight));
  }
  void HandleAudioStreamAttributes(int iIndex, EMediaCodec eCodec, int iSampleRate, int iChannels,
                                   int iSampleSize, int iBitrate) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back("audio " + std::to_string(iIndex) + " " + std::to_string(eCodec) + " " +
                       std::to_string(iSampleRate) + " " + std::to_string(iChannels) + " " +
                       std::to_string(iSampleSize));
  }
  void HandleMediaData(int iIndex, EMediaCodec eCodec, const unsigned char* pData,
                       unsigned int uSize) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vFrames.push_back({eCodec, std::string(reinterpret_cast<const char*>(pData), uSize)});
  }
  void HandleMediaAvailability(int iIndex, bool bAvailable) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(bAvailable ? "available" : "unavailable");
  }
  std::vector<SFrame> Frames() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vFrames;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  // The frames of one codec joined (an Annex B or ADTS stream).
  std::string Stream(EMediaCodec eCodec) {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::string s;
    for (const SFrame& f : m_vFrames)
      if (f.eCodec == eCodec) s += f.sData;
    return s;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vFrames.clear();
    m_vCalls.clear();
  }

 private:
  std::mutex m_mtx;
  std::vector<SFrame> m_vFrames;
  std::vector<std::string> m_vCalls;
};

// Frames of one codec the sink was handed.
inline int CountCodec(CRecordingMediaSink& sink, EMediaCodec eCodec) {
  int iCount = 0;
  for (const auto& f : sink.Frames()) iCount += f.eCodec == eCodec;
  return iCount;
}

// Lines joined, each ended by a line feed.
inline std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& sLine : v) s += sLine + "\n";
  return s;
}

}  // namespace vrxtest

// The board's media as the capture device keeps them: the video, audio and
// audio-out streams, the sound device, the codec engine with its lock, the
// media writer with its link to the hub, the pipeline's view of the device
// (CBoardMediaDevice), the input streams' numbering and the mixer's codec
// model, the ECG and motion-estimation streams, the recording storage's
// pages and settings; and the forwarding of the external input streams' media into the
// writer's queues. The device makes each object in the board's order and
// frees it in its release stages; the behaviour's channel operations stay
// on the device, which reaches the objects here.
//
// Lock: m_mxCodecEngine, handed to the video, audio and audio-out streams;
// nothing here takes it. The input-stream
// steps run on the receivers' threads: they read the behaviour's records
// under the behaviour lock and number packets under the numbering's own
// lock; the two flags are atomic (read by the media threads).
#pragma once

#include <atomic>
#include <memory>

#include "app/InputStreamNumbering.h"
#include "app/MixerControls.h"
#include "core/Locks.h"
#include "core/Sticky.h"
#include "media/MediaWriterInterfaces.h"
#include "records/SharedEnumerations.h"

enum EMediaCodec : int;

class CAccMagLocationCalculator;
class CBoardMediaDevice;
class CCodecEngine;
class CECG;
class CRecorderStorageSettings;
class CStorageManagementWebExtension;
class CMediaWriter;
class CRevarazAudioOutStream;
class CRevarazAudioStream;
class CRevarazCaptureDevice;
class CRevarazSound;
class CVideoStream;
namespace plat {
class CCodecMixerModel;
}

class CBoardMedia {
 public:
  explicit CBoardMedia(CRevarazCaptureDevice& device);
  ~CBoardMedia();
  CBoardMedia(const CBoardMedia&) = delete;
  CBoardMedia& operator=(const CBoardMedia&) = delete;

  // ---- Post-loading ----
  // The media writer made at construction, bound to the hub (the test's
  // override, or a link to the messaging hub) and started.
  void StartMediaWriter();
  // The video and audio streams bound to the hub, the media writer, the
  // codec engine and the sound device, and started.
  void StartMediaStreams();

  // ---- The external input streams (receivers' threads) ----
  // Video or audio of media input stream iIndex into the media writer's
  // queues, while its channel is enabled and streaming.
  void HandleInputStreamVideoData(int iIndex, EMediaCodec eCodec, const unsigned char* pData, unsigned int uSize);
  void HandleInputStreamAudioData(int iIndex, EMediaCodec eCodec, const unsigned char* pData, unsigned int uSize);

  // ---- Mixer controls ----
  // By element name: switches, enumerated items and volumes; the mixer is
  // opened per call ("hw:0" with the root "/", the codec model otherwise or
  // where the card has none).
  int EnableMixerSwitch(board::EMixerElementID eKind, const char* szName, int iValue);
  int SetMixerVolume(board::EMixerElementID eKind, const char* szName, unsigned short usValue);
  // The stored audio control values onto the mixer (post-loading).
  void SetAllControlValues();
  // The codec model that stands in where "hw:0" has no mixer (and always
  // under a unit root other than "/"); made for the hardware version on
  // first use.
  plat::CCodecMixerModel& GetMixerModel();
  board::MixerOpener MixerOpener();
  // The sound device's parameters from audio channel 0 and the configured
  // channel quantity; the result of its SetParameters.
  bool SetAudioHardwareParameters();

  // ---- The objects, for the reports (null before they are made) ----
  CVideoStream* VideoStream() const { return m_pVideoStream.Get(); }
  CRevarazAudioStream* AudioStream() const { return m_pAudioStream.Get(); }
  CRevarazAudioOutStream* AudioOutStream() const { return m_pAudioOutStream.get(); }
  CMediaWriter* MediaWriter() const { return m_pMediaWriter.get(); }
  CAccMagLocationCalculator* LocationCalculator() const { return m_pLocationCalculator.get(); }

  // ---- The media writer's figures ----
  void GetRemotePacketsQueueLength(int& iPackets, int& iBytes);
  void GetLocalPacketsQueueLength(int& iPackets, int& iBytes);

 private:
  friend class CRevarazCaptureDevice;

  // H.264 one packet per NAL unit: SPS/PPS, IDR and the others flagged.
  void ParseAndForwardH264InputStreamPacket(int iIndex, unsigned long long ullTimestamp,
                                            const unsigned char* pData, unsigned int uSize);
  int ForwardInputStreamVideoPacket(int iIndex, unsigned int uFlags, unsigned long long ullTimestamp,
                                    const unsigned char* pData, unsigned int uSize);
  // iSampleRate: the input stream's announced rate (0 unknown), which gives
  // an AAC buffer's playing time.
  int ForwardInputStreamAudioPacket(int iIndex, EMediaCodec eCodec, int iSampleRate, const unsigned char* pData,
                                    unsigned int uSize);
  // The time of a video buffer of input stream iIndex: the clock's
  // microseconds, or one past the stream's last stamp when the clock has
  // not moved, so two buffers never share a picture's stamp.
  unsigned long long NextInputVideoStamp(int iIndex);
  // One packet of the channel type's input stream into both queues, numbered
  // by the channel's counter.
  int ForwardInputStreamPacket(ESourceChannelType eType, int iIndex, unsigned int uFlags,
                               unsigned long long ullTimestamp, const unsigned char* pData, unsigned int uSize);

  CRevarazCaptureDevice& m_Device;
  CMutualExclusion m_mxCodecEngine;  // handed to the media streams
  std::unique_ptr<CRevarazSound> m_pSound;  // made at post-loading
  CStickyPtr<CVideoStream> m_pVideoStream;  // made by the device's constructor
  CStickyPtr<CRevarazAudioStream> m_pAudioStream;  // made by the device's constructor
  std::unique_ptr<CRevarazAudioOutStream> m_pAudioOutStream;  // made by the device's constructor
  std::unique_ptr<CMediaWriter> m_pMediaWriter;  // made by the device's constructor
  CStickyPtr<IMediaWriterHub> m_pMediaWriterHubLink;  // the writer's link to the hub
  IMediaWriterHub* m_pMediaWriterHubOverride = nullptr;  // borrowed, tests
  std::unique_ptr<CCodecEngine> m_pCodecEngine;  // made by InitSDKFeatures
  // The media pipeline's view of the device (made by the device's constructor).
  std::unique_ptr<CBoardMediaDevice> m_pMediaHost;
  // Receiver threads number and stamp packets while the main thread
  // restarts channels.
  const std::unique_ptr<CInputStreamNumbering> m_pInputNumbering{new CInputStreamNumbering()};
  std::atomic<bool> m_bLightAdjust{false};  // read by the capture thread
  std::atomic<bool> m_bInputStreamsMode{false};  // read by media threads
  std::unique_ptr<plat::CCodecMixerModel> m_pMixerModel;
  bool m_bMixerModelNoted = false;
  // The ECG and motion-estimation streams and the recording storage's
  // pages and settings; the device frees each in its release stages.
  std::unique_ptr<CECG> m_pECG;  // made at post-loading
  std::atomic<bool> m_bECGStopped{true};
  std::unique_ptr<CAccMagLocationCalculator> m_pLocationCalculator;  // made by StartMotionEstimation
  std::unique_ptr<CStorageManagementWebExtension> m_pStorageManagement;  // made by the device's constructor
  std::unique_ptr<CRecorderStorageSettings> m_pRecorderStorage;  // over the application's recording control
};

// What the behaviour uses of the web and streaming front and of media
// distribution: the receivers of the rules' media input streams, the start
// of a stream of the unit's channels to an outside server, and the HTTP
// upload that answers a web request with a recording file. Those layers
// implement IDeviceMediaServices and the application hands it to the
// behaviour (SetMediaServices); without it no receiver is made, no output
// stream starts and the recordings extension answers nothing.
#pragma once

#include <string>

#include "core/TextLogger.h"
#include "core/TransportInterfaces.h"  // IDisconnectable, INetworkConnectionsProvider
#include "core/WebInterfaces.h"
#include "records/CaptureDeviceStatus.h"  // EMediaCodec
#include "records/SharedEnumerations.h"

// Media of the external input streams, delivered by their receivers on the
// receivers' threads; the index is the media input stream. The board
// implements it.
class IMediaDataHandler {
 public:
  virtual void HandleVideoStreamAttributes(int iIndex, EMediaCodec eCodec, int iWidth, int iHeight,
                                           int iBitrate, int iFrameRate) = 0;
  virtual void HandleAudioStreamAttributes(int iIndex, EMediaCodec eCodec, int iSampleRate,
                                           int iChannels, int iSampleSize, int iBitrate) = 0;
  virtual void HandleMediaData(int iIndex, EMediaCodec eCodec, const unsigned char* pData,
                               unsigned int uSize) = 0;
  virtual void HandleMediaAvailability(int iIndex, bool bAvailable) = 0;

 protected:
  ~IMediaDataHandler() = default;
};

// The parts of an input stream a receiver asks its source for.
enum EMediaStreamComponents : unsigned int {
  MSC_NONE = 0,
  MSC_VIDEO = 0x1,
  MSC_AUDIO = 0x2,
};

// One media input stream's receiver; it runs threads of its own. The
// behaviour owns it and deletes it once asked to end.
class IMediaStreamReceiver {
 public:
  virtual ~IMediaStreamReceiver() = default;
  // Requests the EMediaStreamComponents bits; streaming starts when it was
  // idle. Returns at once.
  virtual void Start(unsigned int uComponents) = 0;
  // Withdraws the bits; streaming stops when none is left requested.
  virtual void Stop(unsigned int uComponents) = 0;
  // Asks the receiver's threads to end; returns at once.
  virtual void Terminate() = 0;
  // The EMediaStreamComponents bits it was made with.
  virtual unsigned int GetRequestedComponents() const = 0;
};

// What a receiver is made with. The texts are narrow (the source's URL and
// login); the pointers are not owned and outlive the receiver.
struct SMediaStreamReceiverParams {
  std::string m_sAddress;
  std::string m_sUserName;
  std::string m_sPassword;
  unsigned int m_uRequestedComponents = MSC_NONE;
  IMediaDataHandler* m_pDataHandler = nullptr;
  INetworkConnectionsProvider* m_pProvider = nullptr;
  ITextLogger* m_pLogger = nullptr;
  int m_iIndex = -1;
};

class IDeviceMediaServices {
 public:
  // A new receiver for the caller to own; null when none could be made.
  virtual IMediaStreamReceiver* CreateMediaStreamReceiver(
      const SMediaStreamReceiverParams& params) = 0;
  // Starts streaming the unit's channels (-1: none) to the outside server
  // at sAddress. The connection, with one reference for the caller, or null
  // when it was not started.
  virtual IDisconnectable* StartStreamingToServer(INetworkConnectionsProvider* pProvider,
                                                  const std::string& sAddress, int iDeviceID,
                                                  int iVideoChannel, int iAudioChannel,
                                                  const std::wstring& wsUserName,
                                                  const std::wstring& wsPassword,
                                                  ETransportLayerProtocol eProtocol) = 0;
  // Answers the request of the context with the file, or the folder's
  // listing, at wsPath: a relative path already checked to stay under the
  // category's root (empty: the root itself). The context's range is
  // honoured; without bSendBody only the headers go. False when nothing
  // was answered.
  virtual bool DoHTTPUpload(IWebServerExtContext* pContext, EFileTransferCategory eCategory,
                            const std::wstring& wsPath, bool bSendBody) = 0;

 protected:
  ~IDeviceMediaServices() = default;
};

// What the container writers need from higher layers, declared here so that
// the writers depend on neither: the decoder-configuration headers of live
// streams (kept by the streaming map) and file signing (the security layer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/Sticky.h"
#include "records/SharedEnumerations.h"

class CMemBlockPtr;

// The MP4 decoder-configuration headers of the live streams: the H.264
// decoder configuration record (4-byte NAL lengths) of a video stream and
// the AudioSpecificConfig of an AAC stream. A stream's source is its device,
// the kind of its channel (1 video, 2 audio) and the channel's index.
class IMP4StreamHeaderSource : public virtual ISticky {
 public:
  // The destination whose encoder feeds local recording of the source:
  // recording for this unit's own devices, broadcast for any other.
  virtual EMediaStreamDestination GetMediaStreamDestinationForLocalRecording(int iDeviceID,
                                                                            ESourceChannelType eChannelType,
                                                                            int iChannelIndex) = 0;
  // Copies the header of the source's stream for the destination into
  // header (its length is the header's size); false, header untouched, while
  // the stream has none. bReported is the caller's own flag that keeps a
  // missing header from being logged with every request: the source logs
  // when a header goes missing or is found again and updates it.
  virtual bool RequestMP4StreamHeader(int iDeviceID, ESourceChannelType eChannelType, int iChannelIndex,
                                      EMediaStreamDestination eDestination, CMemBlockPtr& header,
                                      bool& bReported) = 0;

 protected:
  ~IMP4StreamHeaderSource() override = default;
};

// The streaming signature of one media file.
class IMediaSignatureContext {
 public:
  virtual ~IMediaSignatureContext() = default;
  // Adds the bytes to the digest, in the order they are written.
  virtual void SignBuffer(const void* pData, size_t uLength) = 0;
  // Signs the digest with the unit's media-signature key; the signature text
  // on success. The context cannot be used afterwards.
  [[nodiscard]] virtual bool Complete(std::string& sSignature) = 0;
};

// Makes signature contexts. The key lives with the implementation (the
// security layer keeps it in the unit's key store); no key passes through
// the writers and none is built into them.
class IMediaSignatureService : public virtual ISticky {
 public:
  // A new context; null when none can be made.
  virtual std::unique_ptr<IMediaSignatureContext> CreateSignatureContext() = 0;

 protected:
  ~IMediaSignatureService() override = default;
};

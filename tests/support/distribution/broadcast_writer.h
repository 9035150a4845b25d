// Test support: this unit's remote broadcast path as the board runs it, a
// media writer whose remote queue feeds a splitter bound to the hub, with
// the writer's test device.
#pragma once

#include <memory>

#include "distribution/MediaPacketsSplitter.h"
#include "media/HubMediaWriterLink.h"
#include "media/MediaWriter.h"
#include "support/media/media_writer_test_support.h"

namespace vrxtest {

struct SBroadcastWriter {
  // Made ready, not started; fragments of at most iPacketDataSize bytes.
  explicit SBroadcastWriter(IHubMediaDistribution* pHub, int iPacketDataSize = 1000)
      : pSplitter(CreateMediaPacketsSplitter()),
        pLink(new AutoDeleteThreadObjectImpl<CHubMediaWriterLink>(pHub, nullptr)),
        pWriter(std::make_unique<CMediaWriter>(pSplitter.Get())) {
    pWriter->Init(pLink.Get(), &device, iPacketDataSize);
  }
  SBroadcastWriter(const SBroadcastWriter&) = delete;
  SBroadcastWriter& operator=(const SBroadcastWriter&) = delete;
  ~SBroadcastWriter() {
    if (pWriter) pWriter->Terminate();
  }

  CStickyPtr<IMediaPacketsSplitter> pSplitter;
  CStickyPtr<CHubMediaWriterLink> pLink;
  CTestDevice device;
  std::unique_ptr<CMediaWriter> pWriter;
};

}  // namespace vrxtest

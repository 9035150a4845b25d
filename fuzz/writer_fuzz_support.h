// What the container writers' fuzz targets share: fixed decoder
// configurations (an avcC and an AudioSpecificConfig), so that the writers
// get both headers for every file.
#pragma once

#include <cstdint>

#include "core/MemBlock.h"
#include "recording/writers/WriterServices.h"

namespace vrxfuzz {

class CFixedHeaders : public IMP4StreamHeaderSource {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  EMediaStreamDestination GetMediaStreamDestinationForLocalRecording(int, ESourceChannelType, int) override {
    return MSD_RECORDING;
  }
  bool RequestMP4StreamHeader(int, ESourceChannelType eChannelType, int, EMediaStreamDestination,
                              CMemBlockPtr& header, bool&) override {
    static const uint8_t abAvcC[] = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 2, 0x68, 0xCE};
    static const uint8_t abAudio[] = {0x11, 0x90};
    if (eChannelType == SCT_VIDEO) return header.AssignData(abAvcC, sizeof(abAvcC));
    return header.AssignData(abAudio, sizeof(abAudio));
  }
};

}  // namespace vrxfuzz

// The part that every audio and video channel of a unit's status has in
// common (name, codec, the streaming, enable and variable flags and the
// control values), written into and read from the channel's element.
#pragma once

#include "core/XmlDocument.h"
#include "records/CaptureDeviceStatus.h"

// The status record creates one element per channel and hands it here with
// the channel; one call serves both directions.
struct SSyncMediaChannelStatus {
  // Children, in order: "vrx:Name", "vrx:CompressionAlgorithm" (only for a
  // codec with a table row; read from the first such child, an unknown text
  // leaves the codec), "vrx:Streaming", "vrx:Enable", "vrx:Variable", and
  // "vrx:Controls" with one "vrx:Control" (attribute "vrx:Value") per
  // control value. No "vrx:Controls" is written for a channel without
  // control values; reading always empties them and refills them from the
  // "vrx:Control" children present. Reading changes only the channel; a
  // missing child leaves its member as it was. False only when writing into
  // an invalid element.
  bool operator()(CEasyXMLNode& xnChannel, bool bWrite,
                  CCaptureDeviceStatus::SMediaChannelStatus& channel) const;
};

// The attributes of one video or audio channel (name, codec, bitrate and
// the format particulars) as they travel with a unit's status, with
// monitor messages, in recording descriptions and in stream metadata.
// One channel is one "vrx:VideoChannel" or "vrx:AudioChannel" element.
#pragma once

#include <string>

#include "core/XmlDocument.h"

// Defined with its value/text table in records/CaptureDeviceStatus.h, which
// includes this header.
enum EMediaCodec : int;

struct SVideoImageSize {
  int m_iWidth = 0;
  int m_iHeight = 0;

  void Reset() { *this = SVideoImageSize(); }
};

// What every channel has.
struct SMediaChannelAttributes {
  std::wstring m_wsName;
  EMediaCodec m_eCodec{};  // 0: Undefined
  int m_iIndex = -1;  // -1: unset
  int m_iBitrate = 0;

  // Empty name, codec 0 (Undefined), index -1, bitrate 0.
  void Reset();
  // The common fields on the channel's own element. Writing finds or
  // appends each child and sets it ("vrx:CompressionAlgorithm" only for a
  // codec with a table row); reading leaves a field whose child or
  // attribute is missing, or whose codec text matches no row exactly, as it
  // was. False only when writing into an invalid element.
  bool SyncXML(CEasyXMLNode& xnChannel, bool bWrite);
};

struct SVideoChannelAttributes : public SMediaChannelAttributes {
  SVideoImageSize m_ImageSize;
  int m_iFrameRate = 0;
  int m_iRotation = 0;
  bool m_bDeinterlace = false;

  void Reset();
  // The common part, then image size, frame rate, deinterlace, rotation.
  bool SyncXML(CEasyXMLNode& xnChannel, bool bWrite);
  // Appends "vrx:VideoChannel" to the parent and writes into it.
  bool ToXML(CEasyXMLNode& xnParent);
  // Reads from the parent's first "vrx:VideoChannel"; false, with nothing
  // changed, when there is none.
  bool TryFromXML(CEasyXMLNode& xnParent);
};

struct SAudioChannelAttributes : public SMediaChannelAttributes {
  int m_iSampleRate = 0;
  int m_iNumberOfChannels = 0;
  int m_iChannelSampleSize = 0;

  void Reset();
  // The common part, then sample rate, number of channels, sample size.
  bool SyncXML(CEasyXMLNode& xnChannel, bool bWrite);
  // Appends "vrx:AudioChannel" to the parent and writes into it.
  bool ToXML(CEasyXMLNode& xnParent);
  // Reads from the parent's first "vrx:AudioChannel"; false, with nothing
  // changed, when there is none.
  bool TryFromXML(CEasyXMLNode& xnParent);
};

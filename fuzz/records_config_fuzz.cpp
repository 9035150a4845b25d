// Feeds arbitrary XML to the capture-device configuration record and its
// nested entries: every reader runs on whatever element the parser built,
// every form is written again, and a written form must settle after one
// round (read into a new record and written, it gives the same text).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/XmlDocument.h"
#include "records/CaptureDeviceConfiguration.h"

namespace {

using CDC = CCaptureDeviceConfiguration;

std::wstring Write(CDC& cfg, int iForm) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
  switch (iForm) {
    case 0:
      cfg.ToXML(xnRoot);
      break;
    case 1:
      cfg.ToMinConfigXML(xnRoot);
      break;
    case 2:
      cfg.ToMinRemoteXML(xnRoot);
      break;
    default:
      cfg.ToMinRemoteXML(xnRoot, true);
      break;
  }
  std::wstring ws;
  if (!xml.GetXML(ws)) __builtin_trap();
  return ws;
}

std::wstring ReadAndWrite(std::wstring const& wsText, int iForm) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(wsText.c_str());
  if (!xnRoot.IsValid()) __builtin_trap();  // our own output must parse
  CDC cfg;
  CEasyXMLNode xnConfig = xnRoot.GetChildByName(L"vrx:CaptureDeviceConfig");
  if (!cfg.FromXML(xnConfig)) __builtin_trap();  // and be accepted
  return Write(cfg, iForm);
}

// The queries that walk the lists a peer filled.
void Query(CDC& cfg) {
  int iW = 0, iH = 0, iR = 0;
  cfg.GetMaxImageParameters(iW, iH, iR);
  cfg.GetMinImageParameters(iW, iH);
  std::wstring ws;
  cfg.GetImageSize(0, ws, iW, iH, iR);
  for (int iRate : {INT_MIN, -1, 0, 8000, INT_MAX}) cfg.GetClosestAudioSampleRate(iRate);
  cfg.GetMaxAudioSampleRate();
  cfg.GetVideoCodec(0);
  cfg.FindCameraControlForVideoChannel(0);
  CDC::EValueType eType;
  cfg.GetVideoChannelControl(0, ws, eType, ws);
  cfg.GetVideoChannelControlOption(0, 0, ws);
  bool bChanged = false;
  for (CDC::SImageSize const& size : std::vector<CDC::SImageSize>(cfg.m_vImageSizes)) {
    cfg.AddVideoAttributes(size.m_wsName.c_str(), size.m_iHeight, size.m_iWidth, size.m_iMaxFrameRate,
                           bChanged);
  }
  cfg.FixDefaultImageSize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 20)) return 0;
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(reinterpret_cast<const char*>(pData), static_cast<int>(uSize));
  if (!xnRoot.IsValid()) return 0;
  CEasyXMLNode xnConfig = xnRoot.GetChildByName(L"vrx:CaptureDeviceConfig");
  if (!xnConfig.IsValid()) xnConfig = xnRoot;

  CDC cfg;
  cfg.FromXML(xnConfig);
  Query(cfg);
  for (int iForm = 0; iForm < 4; ++iForm) {
    std::wstring wsSecond = ReadAndWrite(Write(cfg, iForm), iForm);
    if (ReadAndWrite(wsSecond, iForm) != wsSecond) __builtin_trap();
  }

  // Writing over the element it came from, then reading it again.
  cfg.SyncXML(xnConfig, true);
  CDC again;
  again.FromXML(xnConfig);

  // The nested entries on any element.
  CDC::SBasicControl control;
  control.SyncXML(xnRoot, false);
  control.SyncXML(xnRoot, true);
  CDC::SDiagnosticChannelProperties channel;
  channel.SyncXML(xnRoot, false);
  CDC::SWebInterfaceProperties web;
  web.SyncXML(xnRoot, false);
  CDC::SInPortProperties in;
  in.SyncXML(xnRoot, false);
  CDC::SOutPortProperties out;
  out.SyncXML(xnRoot, false);
  CDC::SPtzEngineProperties ptz;
  ptz.SyncXML(xnRoot, false);
  return 0;
}

// Feeds arbitrary XML to the readers of the monitor message, status
// extension, devices summary, geofences, channel attributes and the status
// channel element: each record read from the document must write text that
// reads back into a fresh record and writes the same text again; the
// operations that use what a peer sent (chain, dynamic lists, fences,
// distances) must run clean on whatever was read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/XmlDocument.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/DevicesSummaryMessage.h"
#include "records/GeoFences.h"
#include "records/LocationPacket.h"
#include "records/MediaChannelAttributes.h"
#include "records/MediaChannelStatus.h"
#include "records/MonitorMessage.h"

namespace {

// The element itself when it has the name, else its first child of that
// name (invalid when neither).
CEasyXMLNode Find(CEasyXMLNode xnRoot, wchar_t const* wszName) {
  std::wstring wsName;
  if (xnRoot.GetName(wsName) && wsName == wszName) return xnRoot;
  return xnRoot.GetChildByName(wszName);
}

// Writes the record with fnWrite(root) under a fresh message root.
template <class F>
std::wstring WriteWith(F fnWrite) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
  fnWrite(xnRoot);
  std::wstring wsText;
  xml.GetXML(wsText);
  return wsText;
}

// The written text must read back into a fresh record (fnRead(root)) that
// writes the same text.
template <class TRecord, class FWrite, class FRead>
void CheckStable(std::wstring const& wsFirst, FWrite fnWrite, FRead fnRead) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(wsFirst.c_str());
  if (!xnRoot.IsValid()) __builtin_trap();
  TRecord fresh;
  fnRead(fresh, xnRoot);
  std::wstring wsSecond = WriteWith([&](CEasyXMLNode& xn) { fnWrite(fresh, xn); });
  if (wsSecond != wsFirst) __builtin_trap();
}

template <class TRecord>
void CheckXMLAble(CEasyXMLNode xnRoot, wchar_t const* wszName, TRecord& record) {
  CEasyXMLNode xnRecord = Find(xnRoot, wszName);
  if (!xnRecord.IsValid()) return;
  if (!record.FromXML(xnRecord)) return;  // refused: nothing more to check
  auto fnWrite = [](TRecord& r, CEasyXMLNode& xn) { r.ToXML(xn); };
  auto fnRead = [wszName](TRecord& r, CEasyXMLNode& xn) {
    CEasyXMLNode xnChild = xn.GetChildByName(wszName);
    if (!r.FromXML(xnChild)) __builtin_trap();  // what we wrote is never refused
  };
  CheckStable<TRecord>(WriteWith([&](CEasyXMLNode& xn) { fnWrite(record, xn); }), fnWrite, fnRead);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 18)) return 0;
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(reinterpret_cast<const char*>(pData), static_cast<int>(uSize));
  if (!xnRoot.IsValid()) return 0;

  SMonitorMessage message;
  CheckXMLAble(xnRoot, L"vrx:MonitorCommand", message);
  void** ppData = nullptr;
  int iSize = message.GetExtraBinaryData(&ppData);
  if (iSize < 0 || iSize > SMonitorMessage::MAX_EXTRA_DATA_SIZE || ppData != &message.m_pExtraData) __builtin_trap();
  SMonitorMessage chain = message;
  bool bEmpty = false;
  for (int i = 0; i < 64 && !bEmpty; ++i) chain.RemoveFirstMonitorFromChain(bEmpty);

  CCaptureDeviceStatusExtension extension;
  CheckXMLAble(xnRoot, L"vrx:CaptureDeviceStatusExtension", extension);
  extension.ApplyMonitorMessage(message);
  extension.GetNumInputPortsInAlarmState();

  SDevicesSummaryMessage summary;
  CheckXMLAble(xnRoot, L"vrx:DevicesSummary", summary);

  // Fences: under the root itself or under a "vrx:Fences" child.
  SGeoFences fences;
  CEasyXMLNode xnFences = Find(xnRoot, L"vrx:Fences");
  if (!xnFences.IsValid()) xnFences = xnRoot;
  fences.SyncXML(xnFences, false);
  CheckStable<SGeoFences>(
      WriteWith([&](CEasyXMLNode& xn) { fences.SyncXML(xn, true); }),
      [](SGeoFences& f, CEasyXMLNode& xn) { f.SyncXML(xn, true); },
      [](SGeoFences& f, CEasyXMLNode& xn) { f.SyncXML(xn, false); });
  CGeoFencesPointRelationCalculator calculator;
  calculator.SetFences(fences);
  fences.IsAlarmState();
  SLocationPacket previous;
  for (size_t i = 0; i < fences.m_vFences.size() && i < 16; ++i) {
    for (SGeoFence::SVertex const& vertex : fences.m_vFences[i].m_Boundary.m_vVertices) {
      calculator.IsPointInsideFence(static_cast<int>(i), vertex.m_dLatitude, vertex.m_dLongitude);
      calculator.IsPointInsideFence(static_cast<int>(i), vertex.m_dLatitude, vertex.m_dLongitude + 1e-3);
      SLocationPacket fix;
      fix.m_dLatitude = vertex.m_dLatitude;
      fix.m_dLongitude = vertex.m_dLongitude;
      mu::GetDistance(previous, fix);
      previous = fix;
    }
  }

  SVideoChannelAttributes video;
  if (video.TryFromXML(xnRoot)) {
    CheckStable<SVideoChannelAttributes>(
        WriteWith([&](CEasyXMLNode& xn) { video.ToXML(xn); }),
        [](SVideoChannelAttributes& v, CEasyXMLNode& xn) { v.ToXML(xn); },
        [](SVideoChannelAttributes& v, CEasyXMLNode& xn) { v.TryFromXML(xn); });
  }
  SAudioChannelAttributes audio;
  if (audio.TryFromXML(xnRoot)) {
    CheckStable<SAudioChannelAttributes>(
        WriteWith([&](CEasyXMLNode& xn) { audio.ToXML(xn); }),
        [](SAudioChannelAttributes& a, CEasyXMLNode& xn) { a.ToXML(xn); },
        [](SAudioChannelAttributes& a, CEasyXMLNode& xn) { a.TryFromXML(xn); });
  }

  // The status channel element, read from the root's first video channel.
  CEasyXMLNode xnChannel = xnRoot.GetChildByName(L"vrx:VideoChannel");
  if (xnChannel.IsValid()) {
    CCaptureDeviceStatus::SMediaChannelStatus channel;
    SSyncMediaChannelStatus()(xnChannel, false, channel);
    auto fnWrite = [](CCaptureDeviceStatus::SMediaChannelStatus& c, CEasyXMLNode& xn) {
      CEasyXMLNode xnNew = xn.AppendChild(L"vrx:VideoChannel", mu::g_wszSystemNamespaceURI);
      SSyncMediaChannelStatus()(xnNew, true, c);
    };
    auto fnRead = [](CCaptureDeviceStatus::SMediaChannelStatus& c, CEasyXMLNode& xn) {
      CEasyXMLNode xnOld = xn.GetChildByName(L"vrx:VideoChannel");
      SSyncMediaChannelStatus()(xnOld, false, c);
    };
    CheckStable<CCaptureDeviceStatus::SMediaChannelStatus>(WriteWith([&](CEasyXMLNode& xn) { fnWrite(channel, xn); }),
                                                           fnWrite, fnRead);
  }
  return 0;
}

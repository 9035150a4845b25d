// Feeds arbitrary XML to the capture-device rules and the connection
// parameters with their nested records: every reader runs on whatever
// element the parser built, each written form must read back into a fresh
// record that writes the same text, the remote form of the rules never
// carries a stream password, and the unit's events found in the document are
// applied to the rules as a server's mirror does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/XmlDocument.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/ConnectionParameters.h"

namespace {

using CDR = CCaptureDeviceRules;

void Check(bool b) {
  if (!b) __builtin_trap();
}

// The element itself when it has the name, else its first child of that
// name, else the element.
CEasyXMLNode FindOrSelf(CEasyXMLNode xnRoot, wchar_t const* wszName) {
  std::wstring wsName;
  if (xnRoot.GetName(wsName) && wsName == wszName) return xnRoot;
  CEasyXMLNode xnChild = xnRoot.GetChildByName(wszName);
  return xnChild.IsValid() ? xnChild : xnRoot;
}

template <class F>
std::wstring WriteWith(F fnWrite) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Parameters", mu::g_wszSystemNamespaceURI);
  fnWrite(xnRoot);
  std::wstring wsText;
  Check(xml.GetXML(wsText));
  return wsText;
}

enum EForm { FULL, REMOTE, CONFIG };

void WriteRules(CDR& rules, EForm eForm, CEasyXMLNode& xnParent) {
  Check(eForm == FULL ? rules.ToXML(xnParent) : eForm == REMOTE ? rules.ToRemoteXML(xnParent)
                                                                : rules.ToConfigXML(xnParent));
}

// No stream element of a remote form has a password.
void CheckNoStreamPasswords(CEasyXMLNode xnRules) {
  std::wstring wsName;
  std::wstring wsValue;
  CEasyXMLNode xnStreams = xnRules.GetChildByName(L"vrx:MediaStreams");
  for (CEasyXMLNode xnList = xnStreams.GetFirstChild(); xnList.IsValid(); xnList = xnList.GetNextSibling()) {
    for (CEasyXMLNode xn = xnList.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
      Check(!xn.GetAttributeValue(L"vrx:Password", wsValue));
    }
  }
}

void CheckRulesForm(CDR& rules, EForm eForm) {
  std::wstring const wsFirst = WriteWith([&](CEasyXMLNode& xn) { WriteRules(rules, eForm, xn); });
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(wsFirst.c_str());
  Check(xnRoot.IsValid());
  CEasyXMLNode xnRules = xnRoot.GetChildByName(L"vrx:CaptureDeviceRules");
  if (eForm == REMOTE) CheckNoStreamPasswords(xnRules);
  CDR fresh;
  Check(fresh.FromXML(xnRules));
  Check(WriteWith([&](CEasyXMLNode& xn) { WriteRules(fresh, eForm, xn); }) == wsFirst);
}

// The lookups that use what a peer sent.
void QueryRules(CDR& rules) {
  int iA = 0, iB = 0, iC = 0, iD = 0;
  int const iChannels = static_cast<int>(rules.m_VideoChannelRules.m_vChannels.size());
  for (int i = -1; i <= iChannels && i < 64; ++i) {
    rules.GetVideoFrameRotation(i);
    rules.GetVideoCameraPowerPort(i, iA, iB);
    rules.GetVMDRectZone(i, iA, iB, iC, iD);
    rules.GetVMDSpacialThreshold(i, iA);
    rules.GetVMDLightThreshold(i, iA);
    rules.GetVMDOutputPort(i, iA, iB);
  }
  rules.IsAnyVideoFrameRotationRequired();
  int const iInputs = static_cast<int>(rules.m_MediaStreamRules.m_vInputStreams.size());
  for (int i = -1; i <= iInputs && i < 64; ++i) {
    rules.GetVideoInputStreamProcessingAction(i);
    rules.GetAudioInputStreamProcessingAction(i);
  }
  rules.GetNumEnabledInputStreams();
  for (auto const& entry : rules.m_TemperatureLimits.m_vLimits) {
    rules.GetMinTemperature(entry.m_wsName, iA);
    rules.GetMaxTemperature(entry.m_wsName, iA);
  }
  CDR::SLocationRules::SCentralLocation const& centre = rules.m_LocationRules.m_CentralLocation;
  bool bInside = false;
  centre.GetDistanceFromCenter(centre.m_dLatitude + 0.01, centre.m_dLongitude - 0.01, bInside);
  centre.IsFurtherFromCenter(-centre.m_dLatitude, centre.m_dLongitude);
  SIPForwardingRule rule;
  for (int i = -1; i <= rules.GetNumPortForwardingRules() && i < 64; ++i) rules.GetPortForwardingRule(i, rule);
}

void CheckConnectionParameters(CEasyXMLNode xnRoot) {
  SApplicationConnectionParams params;
  CEasyXMLNode xnParams = FindOrSelf(xnRoot, L"vrx:ConnectionParameters");
  params.FromXML(xnParams);
  std::wstring const wsFirst = WriteWith([&](CEasyXMLNode& xn) { Check(params.ToXML(xn)); });
  {
    CEasyXML xml;
    CEasyXMLNode xnRead = xml.LoadFromText(wsFirst.c_str());
    Check(xnRead.IsValid());
    SApplicationConnectionParams fresh;
    CEasyXMLNode xnReadParams = xnRead.GetChildByName(L"vrx:ConnectionParameters");
    Check(fresh.FromXML(xnReadParams));
    Check(WriteWith([&](CEasyXMLNode& xn) { Check(fresh.ToXML(xn)); }) == wsFirst);
  }

  // The single server connection and the operator lookup on what was read.
  params.FindSingleConnectionIndexInMultipleConnectionParameters();
  params.AcceptSingleInMultipleConnectionParameters();
  params.m_MultipleConnections.IntegrateSingleConnectionParameters(
      params.m_wsServerAddress, params.m_wsEntryName, params.m_wsPassword, params.m_bSecure,
      params.m_eTransportProtocol);
  Check(params.FindSingleConnectionIndexInMultipleConnectionParameters() >= -1);
  std::string sIMSI;
  for (wchar_t wc : params.m_wsConnSMSPhoneNumber) sIMSI.push_back(static_cast<char>(wc));
  std::string sOperator;
  params.FromIMSI(sIMSI, sOperator);
  WriteWith([&](CEasyXMLNode& xn) { Check(params.ToXML(xn)); });
}

// The nested readers on any element.
void ReadNested(CEasyXMLNode xnRoot) {
  CDR::SVideoChannelRules video;
  video.SyncXML(xnRoot, false);
  CDR::SVisualMotionDetectionRules motion;
  motion.SyncXML(xnRoot, false);
  CDR::SAudioChannelRules audio;
  audio.SyncXML(xnRoot, false);
  CDR::SMediaStreamRules streams;
  streams.SyncXML(xnRoot, false);
  CDR::STemperatureLimits limits;
  limits.SyncXML(xnRoot, false);
  SLocalNetworkConfig local;
  local.SyncXML(xnRoot, false);
  SSIMConfig sim;
  sim.SyncXML(xnRoot, false);
  SMultipleConnectionParams multiple;
  multiple.SyncXML(xnRoot, false);
  SSocialNetwork1ConnectionParams social;
  social.SyncXML(xnRoot, false);
  SIPForwardingRule rule;
  rule.SyncXML(xnRoot, false);
  SStaticNetworkConfig config;
  config.SyncXML(xnRoot, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 18)) return 0;
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(reinterpret_cast<const char*>(pData), static_cast<int>(uSize));
  if (!xnRoot.IsValid()) return 0;

  CDR rules;
  CEasyXMLNode xnRules = FindOrSelf(xnRoot, L"vrx:CaptureDeviceRules");
  rules.FromXML(xnRules);
  QueryRules(rules);
  for (EForm eForm : {FULL, REMOTE, CONFIG}) CheckRulesForm(rules, eForm);

  // The unit's events in the document, applied as a server's mirror does.
  std::wstring wsName;
  int iEvents = 0;
  for (CEasyXMLNode xn = xnRoot.GetFirstChild(); xn.IsValid() && iEvents < 256; xn = xn.GetNextSibling()) {
    if (!xn.GetName(wsName) || wsName != L"vrx:CaptureDeviceEvent") continue;
    SCaptureDeviceEvent event;
    event.FromXML(xn);
    rules.ApplyEvent(event);
    ++iEvents;
  }
  if (iEvents > 0) {
    QueryRules(rules);
    CheckRulesForm(rules, FULL);
  }

  // Writing over the element it came from, then reading it again.
  rules.SyncXML(xnRules, true);
  CDR again;
  again.FromXML(xnRules);

  CheckConnectionParameters(xnRoot);
  ReadNested(xnRoot);
  return 0;
}

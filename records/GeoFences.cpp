// Geofences in XML, their alarm and zone state, and the point-in-fence test.
#include "records/GeoFences.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/FunctionState.h"
#include "records/CaptureDeviceEvent.h"
#include "records/RecordSync.h"

namespace {

// A coordinate with as many digits as it takes to read back the same
// double: the six digits of the usual number text would move a fence by
// metres on every save.
std::wstring CoordinateText(double dValue) {
  char szText[40];
  std::snprintf(szText, sizeof szText, "%.15g", dValue);
  if (std::strtod(szText, nullptr) != dValue) std::snprintf(szText, sizeof szText, "%.17g", dValue);
  return std::wstring(szText, szText + std::char_traits<char>::length(szText));
}

// A coordinate attribute; a peer's text that is not a finite number is not
// taken.
void SyncCoordinate(CEasyXMLNode& xnVertex, wchar_t const* wszName, double& dValue, bool bWrite) {
  if (bWrite) {
    xnVertex.SetAttributeValue(wszName, mu::g_wszSystemNamespaceURI, CoordinateText(dValue));
    return;
  }
  double dRead = 0.0;
  if (xnVertex.GetAttributeValue(wszName, dRead) && std::isfinite(dRead)) dValue = dRead;
}

}  // namespace

// ---- XML ---------------------------------------------------------------------------

bool SGeoFence::SVertex::SyncXML(CEasyXMLNode& xnVertex, bool bWrite) {
  if (bWrite && !xnVertex.IsValid()) return false;
  SyncCoordinate(xnVertex, L"vrx:Latitude", m_dLatitude, bWrite);
  SyncCoordinate(xnVertex, L"vrx:Longitude", m_dLongitude, bWrite);
  return true;
}

bool SGeoFence::SPolygon::SyncXML(CEasyXMLNode& xnBoundary, bool bWrite) {
  FUNC_STATE_ENTRY("SGF::SP::SX");
  return mu::SyncXMLList(xnBoundary, L"vrx:Vertex", m_vVertices, bWrite);
}

bool SGeoFence::SPolygon::GetCentralPoint(double& dLatitude, double& dLongitude) const {
  if (m_vVertices.empty()) return false;
  double dSumLatitude = 0.0;
  double dSumLongitude = 0.0;
  for (SVertex const& vertex : m_vVertices) {
    dSumLatitude += vertex.m_dLatitude;
    dSumLongitude += vertex.m_dLongitude;
  }
  dLatitude = dSumLatitude / static_cast<double>(m_vVertices.size());
  dLongitude = dSumLongitude / static_cast<double>(m_vVertices.size());
  return true;
}

bool SGeoFence::SDeviceActionsConfig::SyncXML(CEasyXMLNode& xnActions, bool bWrite) {
  if (bWrite && !xnActions.IsValid()) return false;
  mu::SyncXMLAttribute(xnActions, L"vrx:SMS", m_bSendSMS, bWrite);
  mu::SyncXMLAttribute(xnActions, L"vrx:Alarm", m_bRaiseAlarm, bWrite);
  CEasyXMLNode xnPort = xnActions.SyncChild(L"vrx:OutputPort", mu::g_wszSystemNamespaceURI, bWrite);
  mu::SyncXMLAttribute(xnPort, L"vrx:Index", m_iOutputPortIndex, bWrite);
  mu::SyncXMLAttribute(xnPort, L"vrx:Value", m_iOutputPortValue, bWrite);
  return true;
}

bool SGeoFence::SyncXML(CEasyXMLNode& xnFence, bool bWrite) {
  FUNC_STATE_ENTRY("SGF::SX");
  if (bWrite && !xnFence.IsValid()) return false;
  mu::SyncXMLAttribute(xnFence, L"vrx:Name", m_wsName, bWrite);
  mu::SyncXMLAttribute(xnFence, L"vrx:Color", m_iColor, bWrite);
  mu::SyncXMLAttribute(xnFence, L"vrx:Inside", m_bInside, bWrite);
  CEasyXMLNode xnBoundary = xnFence.SyncChild(L"vrx:Boundary", mu::g_wszSystemNamespaceURI, bWrite);
  m_Boundary.SyncXML(xnBoundary, bWrite);
  CEasyXMLNode xnEntry = xnFence.SyncChild(L"vrx:Entry", mu::g_wszSystemNamespaceURI, bWrite);
  if (xnEntry.IsValid()) m_EntryActions.SyncXML(xnEntry, bWrite);
  CEasyXMLNode xnExit = xnFence.SyncChild(L"vrx:Exit", mu::g_wszSystemNamespaceURI, bWrite);
  if (xnExit.IsValid()) m_ExitActions.SyncXML(xnExit, bWrite);
  return true;
}

bool SGeoFences::SyncXML(CEasyXMLNode& xnNode, bool bWrite) {
  FUNC_STATE_ENTRY("SGFs::SX");
  return mu::SyncXMLList(xnNode, L"vrx:Fence", m_vFences, bWrite);
}

// ---- Zone state ----------------------------------------------------------------------

bool SGeoFences::IsAlarmState() const {
  for (SGeoFence const& fence : m_vFences) {
    if (fence.m_bInside ? fence.m_EntryActions.m_bRaiseAlarm : fence.m_ExitActions.m_bRaiseAlarm) {
      return true;
    }
  }
  return false;
}

bool SGeoFences::ApplyEvent(SCaptureDeviceEvent const& event) {
  FUNC_STATE_ENTRY("SGFs::AE");
  if (event.m_eType != SCaptureDeviceEvent::EVT_ZONE_ENTRY &&
      event.m_eType != SCaptureDeviceEvent::EVT_ZONE_EXIT) {
    return false;
  }
  if (event.m_iIndex < 0 || static_cast<size_t>(event.m_iIndex) >= m_vFences.size()) return true;
  bool bInside = event.m_eType == SCaptureDeviceEvent::EVT_ZONE_ENTRY;
  SGeoFence& fence = m_vFences[static_cast<size_t>(event.m_iIndex)];
  if (fence.m_bInside == bInside) return false;
  fence.m_bInside = bInside;
  return true;
}

bool SGeoFences::GetZoneName(int iIndex, std::wstring& wsName) const {
  SGeoFence const* pFence = mu::EntryAt(m_vFences, iIndex);
  if (!pFence) return false;
  wsName = pFence->m_wsName;
  return true;
}

// ---- Point in fence -----------------------------------------------------------------

void CGeoFencesPointRelationCalculator::SetFences(SGeoFences const& fences) {
  FUNC_STATE_ENTRY("GFPRC::SF");
  m_vFences.resize(fences.m_vFences.size());
  for (size_t i = 0; i < fences.m_vFences.size(); ++i) {
    SGeoFence::SPolygon const& boundary = fences.m_vFences[i].m_Boundary;
    SPreparedFence& prepared = m_vFences[i];
    prepared = SPreparedFence();
    if (boundary.m_vVertices.size() < 3) continue;
    boundary.GetCentralPoint(prepared.m_dOriginLatitude, prepared.m_dOriginLongitude);
    prepared.m_vPoints.reserve(boundary.m_vVertices.size());
    for (SGeoFence::SVertex const& vertex : boundary.m_vVertices) {
      prepared.m_vPoints.push_back({vertex.m_dLongitude - prepared.m_dOriginLongitude,
                                    vertex.m_dLatitude - prepared.m_dOriginLatitude});
    }
  }
}

bool CGeoFencesPointRelationCalculator::IsPolygon(int iIndex) const {
  SPreparedFence const* pFence = mu::EntryAt(m_vFences, iIndex);
  return pFence && pFence->m_vPoints.size() >= 3;
}

// Crossing count along the ray from the point toward east. An edge counts
// when exactly one of its ends lies above the ray's line (half-open), so a
// ray through a vertex counts the two edges there once or not at all, and
// edges along the line never count. A point on an edge (the cross product
// exactly zero within the edge's box) is inside.
bool CGeoFencesPointRelationCalculator::IsPointInsideFence(int iIndex, double dLatitude,
                                                           double dLongitude) const {
  FUNC_STATE_ENTRY("GFPRC::IPIF");
  if (!IsPolygon(iIndex) || !std::isfinite(dLatitude) || !std::isfinite(dLongitude)) return false;
  SPreparedFence const& fence = m_vFences[static_cast<size_t>(iIndex)];
  mu::Point<double> const p = {dLongitude - fence.m_dOriginLongitude, dLatitude - fence.m_dOriginLatitude};
  std::vector<mu::Point<double>> const& vPoints = fence.m_vPoints;
  bool bInside = false;
  for (size_t i = 0, j = vPoints.size() - 1; i < vPoints.size(); j = i++) {
    mu::Point<double> const& a = vPoints[j];
    mu::Point<double> const& b = vPoints[i];
    double const dCross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    if (dCross == 0.0 && p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) &&
        p.y >= std::min(a.y, b.y) && p.y <= std::max(a.y, b.y)) {
      return true;
    }
    bool const bAAbove = a.y > p.y;
    bool const bBAbove = b.y > p.y;
    if (bAAbove == bBAbove) continue;
    // The edge crosses the line; the crossing is east of the point when the
    // point lies left of an upward edge or right of a downward one.
    if (bBAbove ? dCross > 0.0 : dCross < 0.0) bInside = !bInside;
  }
  return bInside;
}

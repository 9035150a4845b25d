// Geofences: named polygons on the map with what to do when the unit enters
// or leaves them. The unit keeps them in its settings, tests each new
// location against them (CGeoFencesPointRelationCalculator) and raises Zone
// Entry and Zone Exit events; a server mirrors those events into its copy.
#pragma once

#include <string>
#include <vector>

#include "core/XmlDocument.h"

struct SCaptureDeviceEvent;

struct SGeoFence {
  // One corner, degrees.
  struct SVertex {
    double m_dLatitude = 0.0;
    double m_dLongitude = 0.0;

    // Attributes "vrx:Latitude" and "vrx:Longitude" of a "vrx:Vertex"; a
    // missing, infinite or NaN coordinate leaves the value as it was.
    bool SyncXML(CEasyXMLNode& xnVertex, bool bWrite);
  };

  // The boundary; it closes from the last vertex back to the first.
  struct SPolygon {
    std::vector<SVertex> m_vVertices;

    // "vrx:Vertex" children of the "vrx:Boundary" element: writing replaces
    // them, reading empties the list and refills it in document order.
    bool SyncXML(CEasyXMLNode& xnBoundary, bool bWrite);
    // The means of the vertices' latitudes and longitudes; false, outputs
    // untouched, without vertices.
    bool GetCentralPoint(double& dLatitude, double& dLongitude) const;
  };

  // What to do on crossing the boundary.
  struct SDeviceActionsConfig {
    int m_iOutputPortIndex = -1;  // -1: none
    int m_iOutputPortValue = 0;
    bool m_bSendSMS = false;
    bool m_bRaiseAlarm = false;

    void Reset() { *this = SDeviceActionsConfig(); }
    // Attributes "vrx:SMS", "vrx:Alarm" and the child "vrx:OutputPort" with
    // "vrx:Index" and "vrx:Value", on a "vrx:Entry" or "vrx:Exit" element.
    bool SyncXML(CEasyXMLNode& xnActions, bool bWrite);
  };

  std::wstring m_wsName;
  int m_iColor = 0;
  bool m_bInside = false;  // the unit is inside now (run-time state)
  SPolygon m_Boundary;
  SDeviceActionsConfig m_EntryActions;
  SDeviceActionsConfig m_ExitActions;

  void Reset() { *this = SGeoFence(); }
  // On the fence's own "vrx:Fence" element.
  bool SyncXML(CEasyXMLNode& xnFence, bool bWrite);
};

struct SGeoFences {
  std::vector<SGeoFence> m_vFences;  // addressed by 0-based position

  // The "vrx:Fence" children of the given node: writing replaces them with
  // one per fence in order; reading empties the list and appends one fence,
  // starting from its reset values, per "vrx:Fence" child in document order
  // (other children are ignored). False only for an invalid node.
  bool SyncXML(CEasyXMLNode& xnNode, bool bWrite);
  // True when a fence's current side raises the alarm: the Entry alarm of
  // a fence the unit is inside, the Exit alarm of one it is outside.
  bool IsAlarmState() const;
  // Zone Entry (82) sets and Zone Exit (83) clears the inside flag of the
  // fence at the event's index: true when the flag changed, and true
  // without change for an index outside the list; false for other events.
  bool ApplyEvent(SCaptureDeviceEvent const& event);
  // The name of the fence at iIndex; false, name untouched, outside the list.
  bool GetZoneName(int iIndex, std::wstring& wsName) const;
};

namespace mu {
// A point of a prepared fence: degrees east (x) and north (y) of the
// fence's centre.
template <class T>
struct Point {
  T x;
  T y;
};
}  // namespace mu

// Prepared fences for fast point tests. Each fence with three or more
// vertices is kept as its vertices relative to their mean (no projection).
class CGeoFencesPointRelationCalculator {
 public:
  // One entry per fence; a fence with fewer than three vertices gets none.
  void SetFences(SGeoFences const& fences);
  // True when the entry exists and has at least three points.
  bool IsPolygon(int iIndex) const;
  // True when the location lies inside the fence or on its boundary; false
  // for an index outside the list, a fence that is no polygon, or a
  // coordinate that is not finite.
  bool IsPointInsideFence(int iIndex, double dLatitude, double dLongitude) const;

 private:
  struct SPreparedFence {
    double m_dOriginLatitude = 0.0;
    double m_dOriginLongitude = 0.0;
    std::vector<mu::Point<double>> m_vPoints;
  };
  std::vector<SPreparedFence> m_vFences;
};

// Geofences: XML round trips that keep coordinates exact, reading rules,
// zone state and alarms, and the point-in-fence test on vertices, on edges
// and with rays through vertices, cross-checked by exact computations in
// python3 (rays that miss every vertex, and the half-open crossing rule).
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

#include "records/CaptureDeviceEvent.h"
#include "records/GeoFences.h"
#include "support/test_tools.h"
#include "support/records/xml_record_checks.h"

using namespace recchk;

namespace {

SGeoFence MakeFence(std::wstring const& wsName, std::vector<std::pair<double, double>> const& vLatLon) {
  SGeoFence fence;
  fence.m_wsName = wsName;
  for (auto const& ll : vLatLon) fence.m_Boundary.m_vVertices.push_back({ll.first, ll.second});
  return fence;
}

SGeoFences SampleFences() {
  SGeoFences fences;
  SGeoFence first = MakeFence(L"Depot \"A\" & yard",
                              {{32.08534217, 34.78176543}, {32.0862, 34.7835}, {32.1, -0.1}});
  first.m_iColor = 0xFF8000;
  first.m_bInside = true;
  first.m_EntryActions = {3, 1, true, false};
  first.m_ExitActions = {-1, 0, false, true};
  fences.m_vFences.push_back(first);
  SGeoFence second = MakeFence(L"Second", {{-33.868800000000007, 151.20930000000001}, {1e-7, -179.9999999}});
  fences.m_vFences.push_back(second);
  return fences;
}

std::wstring WrittenFences(SGeoFences& fences) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = NewRoot(xml, L"vrx:Fences");
  EXPECT_TRUE(fences.SyncXML(xnRoot, true));
  return DocText(xml);
}

SCaptureDeviceEvent ZoneEvent(SCaptureDeviceEvent::EEventType eType, int iIndex) {
  SCaptureDeviceEvent event;
  event.m_eType = eType;
  event.m_iIndex = iIndex;
  return event;
}

}  // namespace

TEST(GeoFences, RoundTripKeepsEveryCoordinateExactlyAndPassesXmllint) {
  SGeoFences fences = SampleFences();
  std::wstring wsFirst = WrittenFences(fences);
  CEasyXML xml;
  CEasyXMLNode xnRoot = Parse(xml, wsFirst);
  EXPECT_EQ(XmlLint(xml), 0) << N(wsFirst);
  CEasyXMLNode xnFence = xnRoot.GetChildByName(L"vrx:Fence");
  EXPECT_EQ(AttributeNames(xnFence), (std::set<std::wstring>{L"vrx:Name", L"vrx:Color", L"vrx:Inside"}));
  EXPECT_EQ(ChildNames(xnFence), (std::vector<std::wstring>{L"vrx:Boundary", L"vrx:Entry", L"vrx:Exit"}));
  EXPECT_EQ(ChildNames(xnFence.GetChildByName(L"vrx:Entry")), (std::vector<std::wstring>{L"vrx:OutputPort"}));

  SGeoFences back;
  back.m_vFences.resize(5);
  ASSERT_TRUE(back.SyncXML(xnRoot, false));
  ASSERT_EQ(back.m_vFences.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SGeoFence const& a = fences.m_vFences[i];
    SGeoFence const& b = back.m_vFences[i];
    EXPECT_EQ(b.m_wsName, a.m_wsName);
    EXPECT_EQ(b.m_iColor, a.m_iColor);
    EXPECT_EQ(b.m_bInside, a.m_bInside);
    ASSERT_EQ(b.m_Boundary.m_vVertices.size(), a.m_Boundary.m_vVertices.size());
    for (size_t v = 0; v < a.m_Boundary.m_vVertices.size(); ++v) {
      EXPECT_EQ(b.m_Boundary.m_vVertices[v].m_dLatitude, a.m_Boundary.m_vVertices[v].m_dLatitude);
      EXPECT_EQ(b.m_Boundary.m_vVertices[v].m_dLongitude, a.m_Boundary.m_vVertices[v].m_dLongitude);
    }
    EXPECT_EQ(b.m_EntryActions.m_iOutputPortIndex, a.m_EntryActions.m_iOutputPortIndex);
    EXPECT_EQ(b.m_EntryActions.m_iOutputPortValue, a.m_EntryActions.m_iOutputPortValue);
    EXPECT_EQ(b.m_EntryActions.m_bSendSMS, a.m_EntryActions.m_bSendSMS);
    EXPECT_EQ(b.m_ExitActions.m_bRaiseAlarm, a.m_ExitActions.m_bRaiseAlarm);
  }
  EXPECT_EQ(WrittenFences(back), wsFirst);
}

TEST(GeoFences, ReadingStartsEachFenceFromItsResetValues) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = Parse(
      xml, Doc(L"<vrx:Fence vrx:Name=\"a\" vrx:Color=\"5\" vrx:Inside=\"True\"/>"
               L"<vrx:Other vrx:Name=\"ignored\"/>"
               L"<vrx:Fence vrx:Name=\"b\"><vrx:Boundary><vrx:Vertex vrx:Latitude=\"nan\" vrx:Longitude=\"2.5\"/>"
               L"<vrx:Vertex vrx:Latitude=\"1e999\" vrx:Longitude=\"-inf\"/><vrx:Note/></vrx:Boundary>"
               L"<vrx:Exit vrx:Alarm=\"yes\"/></vrx:Fence>",
               L"vrx:Fences"));
  SGeoFences fences = SampleFences();
  ASSERT_TRUE(fences.SyncXML(xnRoot, false));
  ASSERT_EQ(fences.m_vFences.size(), 2u);
  SGeoFence const& b = fences.m_vFences[1];
  EXPECT_EQ(b.m_wsName, L"b");
  EXPECT_EQ(b.m_iColor, 0);
  EXPECT_FALSE(b.m_bInside);
  ASSERT_EQ(b.m_Boundary.m_vVertices.size(), 2u);
  // Coordinates that are no finite numbers keep their reset values.
  EXPECT_EQ(b.m_Boundary.m_vVertices[0].m_dLatitude, 0.0);
  EXPECT_EQ(b.m_Boundary.m_vVertices[0].m_dLongitude, 2.5);
  EXPECT_EQ(b.m_Boundary.m_vVertices[1].m_dLatitude, 0.0);
  EXPECT_EQ(b.m_Boundary.m_vVertices[1].m_dLongitude, 0.0);
  EXPECT_EQ(b.m_EntryActions.m_iOutputPortIndex, -1);
  EXPECT_FALSE(b.m_EntryActions.m_bRaiseAlarm);
  EXPECT_TRUE(b.m_ExitActions.m_bRaiseAlarm);
  EXPECT_EQ(b.m_ExitActions.m_iOutputPortIndex, -1);
  EXPECT_TRUE(fences.m_vFences[0].m_Boundary.m_vVertices.empty());

  // No node: nothing read, the list stays.
  CEasyXMLNode xnMissing;
  EXPECT_FALSE(fences.SyncXML(xnMissing, false));
  EXPECT_EQ(fences.m_vFences.size(), 2u);
}

TEST(GeoFences, ZoneEventsAlarmsNamesAndCentre) {
  SGeoFences fences;
  fences.m_vFences = {MakeFence(L"zero", {}), MakeFence(L"one", {}), MakeFence(L"two", {})};
  fences.m_vFences[1].m_EntryActions.m_bRaiseAlarm = true;
  EXPECT_FALSE(fences.IsAlarmState());
  EXPECT_TRUE(fences.ApplyEvent(ZoneEvent(SCaptureDeviceEvent::EVT_ZONE_ENTRY, 1)));
  EXPECT_TRUE(fences.IsAlarmState());
  EXPECT_FALSE(fences.ApplyEvent(ZoneEvent(SCaptureDeviceEvent::EVT_ZONE_ENTRY, 1)));
  EXPECT_TRUE(fences.ApplyEvent(ZoneEvent(SCaptureDeviceEvent::EVT_ZONE_EXIT, 1)));
  EXPECT_FALSE(fences.IsAlarmState());
  fences.m_vFences[2].m_ExitActions.m_bRaiseAlarm = true;  // outside now: alarm
  EXPECT_TRUE(fences.IsAlarmState());
  fences.m_vFences[2].m_ExitActions.m_bRaiseAlarm = false;

  EXPECT_TRUE(fences.ApplyEvent(ZoneEvent(SCaptureDeviceEvent::EVT_ZONE_ENTRY, 5)));
  EXPECT_TRUE(fences.ApplyEvent(ZoneEvent(SCaptureDeviceEvent::EVT_ZONE_EXIT, -1)));
  EXPECT_FALSE(fences.ApplyEvent(ZoneEvent(SCaptureDeviceEvent::EVT_GLOBAL_TIME_SUPPORT, 0)));
  for (SGeoFence const& fence : fences.m_vFences) EXPECT_FALSE(fence.m_bInside);

  std::wstring wsName = L"unchanged";
  EXPECT_TRUE(fences.GetZoneName(2, wsName));
  EXPECT_EQ(wsName, L"two");
  EXPECT_FALSE(fences.GetZoneName(3, wsName));
  EXPECT_FALSE(fences.GetZoneName(-1, wsName));
  EXPECT_EQ(wsName, L"two");

  double dLatitude = 7.0;
  double dLongitude = 7.0;
  EXPECT_FALSE(fences.m_vFences[0].m_Boundary.GetCentralPoint(dLatitude, dLongitude));
  EXPECT_EQ(dLatitude, 7.0);
  SGeoFence square = MakeFence(L"sq", {{0, 0}, {0, 2}, {2, 2}, {2, 0}});
  EXPECT_TRUE(square.m_Boundary.GetCentralPoint(dLatitude, dLongitude));
  EXPECT_EQ(dLatitude, 1.0);
  EXPECT_EQ(dLongitude, 1.0);
}

TEST(GeoFences, FencesOfFewerThanThreeVerticesAreNeverPolygons) {
  SGeoFences fences;
  fences.m_vFences = {MakeFence(L"sq", {{0, 0}, {0, 2}, {2, 2}, {2, 0}}), MakeFence(L"tri", {{0, 0}, {0, 2}, {2, 2}})};
  CGeoFencesPointRelationCalculator calculator;
  calculator.SetFences(fences);
  EXPECT_TRUE(calculator.IsPolygon(0));
  EXPECT_TRUE(calculator.IsPolygon(1));
  EXPECT_TRUE(calculator.IsPointInsideFence(1, 0.5, 1.5));
  EXPECT_FALSE(calculator.IsPointInsideFence(1, 1.5, 1.0));

  fences.m_vFences[1].m_Boundary.m_vVertices.pop_back();  // two vertices left
  calculator.SetFences(fences);
  EXPECT_FALSE(calculator.IsPolygon(1));
  EXPECT_FALSE(calculator.IsPointInsideFence(1, 0.0, 1.0));  // even on its one edge
  EXPECT_FALSE(calculator.IsPolygon(2));
  EXPECT_FALSE(calculator.IsPolygon(-1));
  EXPECT_FALSE(calculator.IsPointInsideFence(2, 1.0, 1.0));
  double const dNaN = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(calculator.IsPointInsideFence(0, dNaN, 1.0));
  EXPECT_FALSE(calculator.IsPointInsideFence(0, 1.0, std::numeric_limits<double>::infinity()));

  fences.m_vFences.pop_back();
  calculator.SetFences(fences);
  EXPECT_FALSE(calculator.IsPolygon(1));
  EXPECT_TRUE(calculator.IsPointInsideFence(0, 1.0, 1.0));
}

namespace {

using LatLon = std::pair<double, double>;

// python3's three verdicts on one point, each 0 or 1.
struct SPythonVerdict {
  int iClearRay = -1;  // a ray that misses every vertex, on the fence as given
  int iHalfOpen = -1;  // half-open crossing rule with an on-edge test, on the prepared points
  int iPartRule = -1;  // segment intersection with the far point (1000, y), on the prepared points
};

// Exact rational arithmetic on the same doubles. The prepared points are
// made as the calculator makes them (vertex minus the mean of the vertices,
// in floating point), then taken exactly.
//  - clear ray: on an edge is inside; otherwise the crossings of a ray
//    whose direction misses every vertex, so no crossing is ambiguous;
//  - half-open: on an edge is inside; otherwise an edge counts when exactly
//    one end lies above the point's line and it crosses east of the point;
//  - segment rule: each edge that intersects the segment from the point to
//    (1000, y) counts once, and an intersecting edge that is collinear with
//    the point ends the test with "is the point on it".
const char kPointInPolygonScript[] = R"PY(
import sys
from fractions import Fraction as F

def cross(a, b, p):
    return (b[0]-a[0])*(p[1]-a[1]) - (b[1]-a[1])*(p[0]-a[0])

def on_edge(p, a, b):
    return cross(a, b, p) == 0 and min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) \
        and min(a[1], b[1]) <= p[1] <= max(a[1], b[1])

def edges(poly):
    return [(poly[i], poly[(i+1) % len(poly)]) for i in range(len(poly))]

def clear_ray(p, poly):
    if any(on_edge(p, a, b) for a, b in edges(poly)):
        return True
    for dx, dy in [(3, 7), (7, -3), (-5, 11), (13, 17), (-17, 5), (1, 0), (0, 1), (29, -31), (-37, -41)]:
        if any(dx*(v[1]-p[1]) - dy*(v[0]-p[0]) == 0 and dx*(v[0]-p[0]) + dy*(v[1]-p[1]) >= 0 for v in poly):
            continue
        count = 0
        for a, b in edges(poly):
            ex, ey = b[0]-a[0], b[1]-a[1]
            den = dx*ey - dy*ex
            if den == 0:
                continue
            wx, wy = a[0]-p[0], a[1]-p[1]
            t = F(wx*ey - wy*ex) / den
            s = F(wx*dy - wy*dx) / den
            if t > 0 and 0 < s < 1:
                count += 1
        return count % 2 == 1
    raise SystemExit('no clear ray')

def half_open(p, poly):
    inside = False
    for a, b in edges(poly):
        if on_edge(p, a, b):
            return True
        if (a[1] > p[1]) != (b[1] > p[1]):
            x = a[0] + (p[1]-a[1]) * (b[0]-a[0]) / (b[1]-a[1])
            if x > p[0]:
                inside = not inside
    return inside

def orientation(a, b, c):
    v = (b[1]-a[1])*(c[0]-b[0]) - (b[0]-a[0])*(c[1]-b[1])
    return 0 if v == 0 else (1 if v > 0 else 2)

def on_segment(p, q, r):
    return min(p[0], r[0]) <= q[0] <= max(p[0], r[0]) and min(p[1], r[1]) <= q[1] <= max(p[1], r[1])

def do_intersect(p1, q1, p2, q2):
    o1, o2 = orientation(p1, q1, p2), orientation(p1, q1, q2)
    o3, o4 = orientation(p2, q2, p1), orientation(p2, q2, q1)
    if o1 != o2 and o3 != o4:
        return True
    return (o1 == 0 and on_segment(p1, p2, q1)) or (o2 == 0 and on_segment(p1, q2, q1)) or \
        (o3 == 0 and on_segment(p2, p1, q2)) or (o4 == 0 and on_segment(p2, q1, q2))

def segment_rule(p, poly):
    far = (F(1000), p[1])
    count = 0
    for a, b in edges(poly):
        if do_intersect(a, b, p, far):
            if orientation(a, p, b) == 0:
                return on_segment(a, p, b)
            count += 1
    return count % 2 == 1

def prepared(pts, origin):
    return [(F(x - origin[0]), F(y - origin[1])) for x, y in pts]

raw = origin = None
for line in open(sys.argv[1]):
    f = line.split()
    nums = [float(x) for x in f[1:]]
    pts = [(nums[i+1], nums[i]) for i in range(0, len(nums), 2)]  # x = longitude, y = latitude
    if f[0] == 'P':
        raw = pts
        sx = sy = 0.0
        for x, y in pts:
            sx += x
            sy += y
        origin = (sx / len(pts), sy / len(pts))
        poly = prepared(pts, origin)
        exact = [(F(x), F(y)) for x, y in pts]
    else:
        p = prepared(pts, origin)[0]
        print(int(clear_ray((F(pts[0][0]), F(pts[0][1])), exact)), int(half_open(p, poly)),
              int(segment_rule(p, poly)))
)PY";

// One line per polygon ("P lat lon ...") followed by one per point ("Q lat lon").
struct SFenceCases {
  std::vector<LatLon> vVertices;
  std::vector<LatLon> vPoints;
};

std::vector<SPythonVerdict> PythonVerdicts(std::vector<SFenceCases> const& vFences) {
  std::ostringstream ssInput;
  ssInput.precision(17);
  size_t uPoints = 0;
  for (SFenceCases const& fence : vFences) {
    ssInput << "P";
    for (LatLon const& v : fence.vVertices) ssInput << " " << v.first << " " << v.second;
    ssInput << "\n";
    for (LatLon const& p : fence.vPoints) ssInput << "Q " << p.first << " " << p.second << "\n";
    uPoints += fence.vPoints.size();
  }
  std::istringstream ssOut(vrxtest::RunPython(kPointInPolygonScript, ssInput.str()));
  std::vector<SPythonVerdict> vVerdicts(uPoints);
  for (SPythonVerdict& verdict : vVerdicts) {
    EXPECT_TRUE(ssOut >> verdict.iClearRay >> verdict.iHalfOpen >> verdict.iPartRule);
  }
  return vVerdicts;
}

bool OnTheLineOfAVertex(SFenceCases const& fence, LatLon const& point) {
  for (LatLon const& v : fence.vVertices) {
    if (v.first == point.first) return true;
  }
  return false;
}

}  // namespace

// Points on vertices, on edges, and whose eastward ray runs through a vertex
// or along an edge. Expected answers are written by hand; python3 checks
// them with a ray that misses every vertex and with the half-open rule.
// The segment-intersection rule counts a ray through a vertex twice and
// stops at an edge that lies along the ray; it errs only on such lines.
TEST(GeoFences, PointsOnVerticesEdgesAndRaysThroughVerticesAgreeWithPython) {
  struct SCase {
    double dLat, dLon;
    bool bInside;
  };
  struct SPolygonCases {
    std::vector<LatLon> vVertices;
    std::vector<SCase> vPoints;
  };
  std::vector<SPolygonCases> const vTable = {
      // Square.
      {{{0, 0}, {0, 2}, {2, 2}, {2, 0}},
       {{1, 1, true}, {1, 3, false}, {1, 2, true}, {0, 1, true}, {2, 2, true}, {0, 0, true}, {2, 1, true},
        {2, -1, false}, {0, -1, false}, {1, -1, false}, {3, 1, false}}},
      // Diamond: the ray of its centre runs through the east vertex.
      {{{1, 0}, {0, 1}, {-1, 0}, {0, -1}},
       {{0, 0, true}, {0, -2, false}, {0, 2, false}, {0.5, 0.5, true}, {-0.5, -0.5, true}, {0, 1, true},
        {0.25, 0.5, true}, {0.5, 0.75, false}, {1, 0, true}, {1, -1, false}, {-1, -3, false}}},
      // U shape: the ray of a point in the left arm runs along the bottom of the notch.
      {{{0, 0}, {0, 6}, {4, 6}, {4, 4}, {2, 4}, {2, 2}, {4, 2}, {4, 0}},
       {{2, 1, true}, {2, 5, true}, {2, 3, true}, {3, 3, false}, {4, 3, false}, {4, 1, true}, {4, 5, true},
        {2, -1, false}, {1, 3, true}, {3, 1, true}, {2, 4, true}, {2, 7, false}}},
      // Triangle whose apex touches rays from the side.
      {{{0, 0}, {0, 4}, {2, 2}},
       {{2, 0, false}, {2, 2, true}, {1, 1, true}, {1, 2, true}, {0.5, 3.75, false}, {0.5, 3.5, true},
        {1, -1, false}}},
      // A fence on the map.
      {{{32.07, 34.77}, {32.07, 34.79}, {32.09, 34.795}, {32.10, 34.78}, {32.085, 34.765}},
       {{32.08, 34.78, true}, {32.07, 34.78, true}, {32.09, 34.795, true}, {32.08, 34.80, false},
        {32.11, 34.78, false}, {32.07, 34.76, false}, {32.09, 34.775, true}, {32.09, 34.75, false}}},
  };

  std::vector<SFenceCases> vFences;
  for (SPolygonCases const& poly : vTable) {
    vFences.push_back({poly.vVertices, {}});
    for (SCase const& c : poly.vPoints) vFences.back().vPoints.emplace_back(c.dLat, c.dLon);
  }
  std::vector<SPythonVerdict> const vVerdicts = PythonVerdicts(vFences);
  ASSERT_EQ(vVerdicts.size(), 49u);

  size_t uNext = 0;
  std::vector<LatLon> vPartRuleErrs;
  for (size_t f = 0; f < vTable.size(); ++f) {
    SGeoFences fences;
    fences.m_vFences.push_back(MakeFence(L"f", vTable[f].vVertices));
    CGeoFencesPointRelationCalculator calculator;
    calculator.SetFences(fences);
    for (SCase const& c : vTable[f].vPoints) {
      SPythonVerdict const& verdict = vVerdicts[uNext++];
      int const iExpected = c.bInside ? 1 : 0;
      std::ostringstream ssWhere;
      ssWhere << "point " << c.dLat << "," << c.dLon << " of fence " << f;
      EXPECT_EQ(calculator.IsPointInsideFence(0, c.dLat, c.dLon), c.bInside) << ssWhere.str();
      EXPECT_EQ(verdict.iClearRay, iExpected) << "clear ray disagrees with the table at " << ssWhere.str();
      EXPECT_EQ(verdict.iHalfOpen, iExpected) << "half-open rule disagrees with the table at " << ssWhere.str();
      if (verdict.iPartRule != iExpected) {
        vPartRuleErrs.emplace_back(c.dLat, c.dLon);
        EXPECT_TRUE(OnTheLineOfAVertex(vFences[f], {c.dLat, c.dLon})) << ssWhere.str();
      }
    }
  }
  // The segment rule gets the diamond's centre and the U's left arm wrong.
  EXPECT_NE(std::find(vPartRuleErrs.begin(), vPartRuleErrs.end(), LatLon(0, 0)), vPartRuleErrs.end());
  EXPECT_NE(std::find(vPartRuleErrs.begin(), vPartRuleErrs.end(), LatLon(2, 1)), vPartRuleErrs.end());
}

// Every point of a quarter-degree grid around fences whose corners lie on
// the grid (so the prepared points are exact): many points lie on vertices,
// on edges and on the lines through vertices. The calculator must agree
// with both python3 rules everywhere.
TEST(GeoFences, GridAroundFencesAgreesWithPython) {
  std::vector<SFenceCases> vFences = {
      // Zigzag top, a corner in the middle of the bottom edge.
      {{{0, 0}, {0, 2}, {0, 4}, {3, 4}, {1, 3}, {3, 2}, {1, 1}, {3, 0}}, {}},
      // U shape.
      {{{0, 0}, {0, 6}, {4, 6}, {4, 4}, {2, 4}, {2, 2}, {4, 2}, {4, 0}}, {}},
      // A tilted quadrilateral with sloped edges through grid points.
      {{{0, 0}, {1, 3}, {4, 2}, {2, -1}}, {}},
  };
  for (SFenceCases& fence : vFences) {
    for (int iLat = -4; iLat <= 20; ++iLat) {
      for (int iLon = -6; iLon <= 28; ++iLon) fence.vPoints.emplace_back(iLat * 0.25, iLon * 0.25);
    }
  }
  std::vector<SPythonVerdict> const vVerdicts = PythonVerdicts(vFences);
  size_t uNext = 0;
  int iInside = 0;
  int iPartRuleErrs = 0;
  for (size_t f = 0; f < vFences.size(); ++f) {
    SGeoFences fences;
    fences.m_vFences.push_back(MakeFence(L"f", vFences[f].vVertices));
    CGeoFencesPointRelationCalculator calculator;
    calculator.SetFences(fences);
    for (LatLon const& p : vFences[f].vPoints) {
      SPythonVerdict const& verdict = vVerdicts[uNext++];
      int const iOurs = calculator.IsPointInsideFence(0, p.first, p.second) ? 1 : 0;
      iInside += iOurs;
      EXPECT_EQ(iOurs, verdict.iClearRay) << "fence " << f << " point " << p.first << "," << p.second;
      EXPECT_EQ(iOurs, verdict.iHalfOpen) << "fence " << f << " point " << p.first << "," << p.second;
      if (verdict.iPartRule != iOurs) {
        ++iPartRuleErrs;
        EXPECT_TRUE(OnTheLineOfAVertex(vFences[f], p)) << "fence " << f << " point " << p.first << "," << p.second;
      }
    }
  }
  EXPECT_GT(iInside, 200);       // the grid covers the fences, not only their outside
  EXPECT_GT(iPartRuleErrs, 0);   // and the lines where the segment rule errs
}

// A unit that drives straight through the diamond along the line of its
// two side vertices enters once and leaves once.
TEST(GeoFences, ATrackThroughTheVertexLineEntersAndLeavesOnce) {
  SGeoFences fences;
  fences.m_vFences.push_back(MakeFence(L"d", {{1, 0}, {0, 1}, {-1, 0}, {0, -1}}));
  CGeoFencesPointRelationCalculator calculator;
  calculator.SetFences(fences);
  int iEntries = 0;
  int iExits = 0;
  bool bInside = false;
  for (int i = -12; i <= 12; ++i) {
    bool bNow = calculator.IsPointInsideFence(0, 0.0, i / 8.0);
    if (bNow && !bInside) ++iEntries;
    if (!bNow && bInside) ++iExits;
    bInside = bNow;
    EXPECT_EQ(bNow, i >= -8 && i <= 8) << i / 8.0;
  }
  EXPECT_EQ(iEntries, 1);
  EXPECT_EQ(iExits, 1);
}

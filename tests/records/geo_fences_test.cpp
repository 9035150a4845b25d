// Geofences: XML round trips that keep coordinates exact, reading rules,
// zone state and alarms, and the point-in-fence test on vertices, on edges
// and with rays through vertices, cross-checked by an exact computation in
// python3 that casts its rays in directions that miss every vertex.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "records/CaptureDeviceEvent.h"
#include "records/GeoFences.h"
#include "xml_record_checks.h"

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

std::wstring Written(SGeoFences& fences) {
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
  std::wstring wsFirst = Written(fences);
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
  EXPECT_EQ(Written(back), wsFirst);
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

// Points on vertices, on edges, and whose eastward ray runs through a vertex
// or along an edge. Expected answers are written by hand; python3 checks
// each one exactly.
TEST(GeoFences, PointsOnVerticesEdgesAndRaysThroughVerticesAgreeWithPython) {
  struct SCase {
    double dLat, dLon;
    bool bInside;
  };
  struct SPolygonCases {
    std::vector<std::pair<double, double>> vVertices;  // latitude, longitude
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

  std::ostringstream ssInput;
  ssInput.precision(17);
  for (SPolygonCases const& poly : vTable) {
    ssInput << "P";
    for (auto const& v : poly.vVertices) ssInput << " " << v.first << " " << v.second;
    ssInput << "\n";
    for (SCase const& c : poly.vPoints) ssInput << "Q " << c.dLat << " " << c.dLon << "\n";
  }
  // Exact rational arithmetic on the same doubles. On an edge: inside.
  // Otherwise count crossings of a ray whose direction misses every vertex
  // (so no crossing is ambiguous).
  std::string const sScript =
      "import sys\n"
      "from fractions import Fraction as F\n"
      "def cross(a, b, p):\n"
      "    return (b[0]-a[0])*(p[1]-a[1]) - (b[1]-a[1])*(p[0]-a[0])\n"
      "def on_edge(p, a, b):\n"
      "    return cross(a, b, p) == 0 and min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) \\\n"
      "        and min(a[1], b[1]) <= p[1] <= max(a[1], b[1])\n"
      "def inside(p, poly):\n"
      "    n = len(poly)\n"
      "    edges = [(poly[i], poly[(i+1) % n]) for i in range(n)]\n"
      "    if any(on_edge(p, a, b) for a, b in edges):\n"
      "        return True\n"
      "    for dx, dy in [(3, 7), (7, -3), (-5, 11), (13, 17), (-17, 5), (1, 0), (0, 1)]:\n"
      "        if any(dx*(v[1]-p[1]) - dy*(v[0]-p[0]) == 0 and dx*(v[0]-p[0]) + dy*(v[1]-p[1]) >= 0\n"
      "               for v in poly):\n"
      "            continue\n"
      "        count = 0\n"
      "        for a, b in edges:\n"
      "            ex, ey = b[0]-a[0], b[1]-a[1]\n"
      "            den = dx*ey - dy*ex\n"
      "            if den == 0:\n"
      "                continue\n"
      "            wx, wy = a[0]-p[0], a[1]-p[1]\n"
      "            t = F(wx*ey - wy*ex) / den\n"
      "            s = F(wx*dy - wy*dx) / den\n"
      "            if t > 0 and 0 < s < 1:\n"
      "                count += 1\n"
      "        return count % 2 == 1\n"
      "    raise SystemExit('no clear ray')\n"
      "poly = None\n"
      "for line in open(sys.argv[1]):\n"
      "    f = line.split()\n"
      "    nums = [F(float(x)) for x in f[1:]]\n"
      "    pts = [(nums[i+1], nums[i]) for i in range(0, len(nums), 2)]  # x = longitude, y = latitude\n"
      "    if f[0] == 'P':\n"
      "        poly = pts\n"
      "    else:\n"
      "        print(1 if inside(pts[0], poly) else 0)\n";
  std::istringstream ssOut(Python(sScript, ssInput.str()));

  for (SPolygonCases const& poly : vTable) {
    SGeoFences fences;
    fences.m_vFences.push_back(MakeFence(L"f", poly.vVertices));
    CGeoFencesPointRelationCalculator calculator;
    calculator.SetFences(fences);
    for (SCase const& c : poly.vPoints) {
      int iPython = -1;
      ASSERT_TRUE(ssOut >> iPython);
      bool bInside = calculator.IsPointInsideFence(0, c.dLat, c.dLon);
      EXPECT_EQ(bInside, c.bInside) << "point " << c.dLat << "," << c.dLon << " of a fence starting at "
                                    << poly.vVertices[0].first << "," << poly.vVertices[0].second;
      EXPECT_EQ(iPython, c.bInside ? 1 : 0) << "python disagrees with the table at " << c.dLat << "," << c.dLon;
    }
  }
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

// The browser icon, the live map of device locations and the binary
// packet pool dump.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/WebHelpers.h"
#include "core/XmlWriter.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "web/pages/BuiltInPages.h"

namespace {

// A Windows icon of two 16-colour images, 32 by 32 and 16 by 16: a framed
// blue square with a white "V".
class CUnitIcon {
 public:
  // 1078 is the exact sum of what the constructor writes: 6 bytes of file header, two directory
  // entries of 16, 744 for the large image and 296 for the small one. No write through p is
  // bounds-checked, so a change to an image side, the palette or a header must change this number
  // too.
  static constexpr int kSize = 1078;
  CUnitIcon() {
    // The static writers take p by reference and move it on, so the order of calls is the file
    // layout: header, both entries, then both images. The images must follow in the order of their
    // entries, because the offsets are computed beforehand.
    unsigned char* p = m_abyData;
    Put16(p, 0), Put16(p, 1), Put16(p, 2);
    // 40 bytes of bitmap header, 64 of palette (16 entries of 4), half a byte per pixel and 4 mask
    // bytes per row: 40 + 64 + 512 + 128 = 744.
    const int iBig = 40 + 64 + 32 * 16 + 32 * 4;
    const int iSmall = 40 + 64 + 16 * 8 + 16 * 4;
    // The data starts behind the 6-byte header and two 16-byte entries, at 38; the small image
    // follows at 38 + 744 = 782.
    Entry(p, 32, iBig, 6 + 32);
    Entry(p, 16, iSmall, 6 + 32 + iBig);
    Image(p, 32);
    Image(p, 16);
  }
  const unsigned char* Data() const { return m_abyData; }

 private:
  // Low byte first, as icon files need, whatever the byte order of the machine.
  static void Put16(unsigned char*& p, int i) {
    *p++ = static_cast<unsigned char>(i & 0xff);
    *p++ = static_cast<unsigned char>((i >> 8) & 0xff);
  }
  static void Put32(unsigned char*& p, int i) {
    Put16(p, i & 0xffff);
    Put16(p, (i >> 16) & 0xffff);
  }
  static void Entry(unsigned char*& p, int iSide, int iBytes, int iOffset) {
    *p++ = static_cast<unsigned char>(iSide);
    *p++ = static_cast<unsigned char>(iSide);
    *p++ = 16;
    *p++ = 0;
    Put16(p, 1);
    Put16(p, 4);
    Put32(p, iBytes);
    Put32(p, iOffset);
  }
  static void Image(unsigned char*& p, int iSide) {
    Put32(p, 40);
    Put32(p, iSide);
    // Icon bitmaps state twice the real height, since the mask rows count as well; the 32-pixel
    // image says 64.
    Put32(p, iSide * 2);  // the colour rows and the mask rows
    Put16(p, 1);
    Put16(p, 4);
    Put32(p, 0);
    // Pixel rows and mask rows together, without header and palette: 512 + 128 = 640 for side 32,
    // 128 + 64 = 192 for side 16.
    Put32(p, iSide * iSide / 2 + iSide * 4);
    Put32(p, 0), Put32(p, 0), Put32(p, 16), Put32(p, 0);
    // The twelve entries not listed are zero-filled. They are still written, because a 4-bit image
    // with 16 declared colours must have all 64 palette bytes before its pixels.
    static const unsigned char s_aPalette[16][3] = {{0, 0, 0},       {160, 64, 0}, {255, 255, 255}, {0, 0, 128}};
    for (const auto& colour : s_aPalette) {
      *p++ = colour[0], *p++ = colour[1], *p++ = colour[2], *p++ = 0;
    }
    // Rows bottom up; colour 1 frame, 3 background, 2 the letter.
    for (int y = iSide - 1; y >= 0; --y)
      for (int x = 0; x < iSide; x += 2) *p++ = static_cast<unsigned char>(Pixel(x, y, iSide) << 4 | Pixel(x + 1, y, iSide));
    // One 4-byte mask row per pixel row: 32 bits fill it exactly, while the 16-pixel image uses 2
    // bytes and needs the other 2 as padding, since bitmap rows are aligned to 4 bytes.
    for (int y = 0; y < iSide; ++y) Put32(p, 0);  // all opaque
  }
  // Gives the palette index for one point, with y counted from the top. The frame test comes
  // first, so the letter can't overwrite the border.
  static int Pixel(int x, int y, int iSide) {
    if (x == 0 || y == 0 || x == iSide - 1 || y == iSide - 1) return 1;
    const int iMiddle = iSide / 2;
    // Each stroke moves half a pixel sideways per row. For side 32, row 6 gives offset 3 and
    // letter pixels at x = 7 and x = 24; row 22 gives offset 11 and pixels at 15 and 16.
    const int iOffset = (y * iMiddle) / iSide;  // the two strokes meet at the bottom
    if (y > iSide / 6 && y < iSide - iSide / 6 && (x == iOffset + iSide / 8 || x == iSide - 1 - iOffset - iSide / 8))
      return 2;
    return 3;
  }
  unsigned char m_abyData[kSize] = {};
};

// This is a printf format, filled by SendMapLocationPage in the order device number, query
// address, back link. A literal percent sign must therefore be doubled, as in the style rule. The
// script asks for the address, reads the reply and starts the next poll a second after the last
// one ended, also after an HTTP error. A selected number of 0 or less shows every device; the map
// follows a moving marker only while it is the single one.
const char kMapPage[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Device Locations</title>"
    "<style>html,body,#map_canvas{height:100%%;margin:0;padding:0}</style>"
    "<script src='https://maps.googleapis.com/maps/api/js?v=3&sensor=true'></script>"
    "<script>\n"
    "var selected=%d, address='%s', map=null, markers={}, shown=0, firstID=null;\n"
    "function request(){var r=null;if(window.XMLHttpRequest){r=new XMLHttpRequest();}else{var n=['Msxml2.XMLHTTP.6.0',"
    "'Msxml2.XMLHTTP.3.0','Msxml2.XMLHTTP'];for(var i=0;i<n.length&&!r;i++){try{r=new ActiveXObject(n[i]);}catch(e){}}}"
    "if(!r){alert('This browser does not support XMLHttpRequest.');return null;}return r;}\n"
    "function child(node,name){var l=node.getElementsByTagName('vrx:'+name);"
    "if(!l.length&&node.getElementsByTagNameNS)l=node.getElementsByTagNameNS('*',name);return l;}\n"
    "function attr(node,name){var v=node.getAttribute('vrx:'+name);"
    "if(v===null&&node.getAttributeNS){for(var i=0;i<node.attributes.length;i++){var a=node.attributes[i];"
    "if((a.localName||a.name)===name)return a.value;}}return v;}\n"
    "function show(id,name,lat,lng){var pos=new google.maps.LatLng(lat,lng);"
    "if(!map){map=new google.maps.Map(document.getElementById('map_canvas'),{zoom:13,center:pos,"
    "mapTypeId:google.maps.MapTypeId.ROADMAP});}"
    "if(markers[id]){markers[id].setPosition(pos);if(shown==1)map.setCenter(pos);}"
    "else{markers[id]=new google.maps.Marker({position:pos,map:map,title:name});shown++;"
    "if(firstID===null){firstID=id;map.setCenter(pos);}}}\n"
    "function poll(){var r=request();if(!r)return;r.open('GET',address,true);"
    "r.setRequestHeader('Content-Type','application/x-www-form-urlencoded');"
    "r.onreadystatechange=function(){if(r.readyState!=4)return;if(r.status==200)read(r.responseXML);"
    "setTimeout(poll,1000);};r.send(null);}\n"
    "function read(xml){if(!xml){alert('XML is null!');return;}var m=child(xml,'Message');"
    "if(!m.length){alert('No message tag!');return;}var s=child(m[0],'LocationsSummary');"
    "if(!s.length){alert('No summary tag!');return;}var d=child(s[0],'DeviceLocations');"
    "if(!d.length){alert('No locations node!');return;}var l=child(d[0],'DeviceLocation');"
    "for(var i=0;i<l.length;i++){var id=parseInt(attr(l[i],'DeviceID'));"
    "if(selected<=0||selected==id)show(id,attr(l[i],'Name'),parseFloat(attr(l[i],'Latitude')),"
    "parseFloat(attr(l[i],'Longitude')));}}\n"
    "window.onload=poll;\n"
    "</script></head><body><a href='/%s'>Devices List</a><div id='map_canvas'></div></body></html>";

}  // namespace

bool CBuiltInWebPages::SendHTTPIcon(CMessagingConnnectionContext* pContext, bool bSendBody) {
  // Built once, on the first request, and then shared; the object is constant, so later calls just
  // read it.
  static const CUnitIcon s_Icon;
  return pContext->SendHTTPContent("image/vnd.microsoft.icon", true, s_Icon.Data(), CUnitIcon::kSize, bSendBody);
}

bool CBuiltInWebPages::SendMapLocationPage(CMessagingConnnectionContext* pContext, const CURLParamsMap& params,
                                           bool bSendBody) {
  // Without the parameter the script gets -1, which it takes as "show all devices".
  const int iDeviceID = params.GetParamInt("device_id", -1);
  SPageUser user;
  m_pHub->GetMonitorUser(pContext, user);
  std::string sAddress = "/queries/getdevicelocations";
  // The parameters were URL-encoded; in the script string nothing of them
  // needs more than the quote rule of EncodeURL's alphabet ("%", "=", "&").
  if (!user.m_sURLParams.empty()) sAddress += "?" + user.m_sURLParams;
  std::string sScriptAddress;
  // Drops quotes, backslashes and angle brackets, so the text can end neither the script string
  // nor the script element.
  for (char c : sAddress)
    if (c != '\'' && c != '\\' && c != '<' && c != '>' && c != '"') sScriptAddress += c;
  const char* szBack = GetStreamsListPageName(pContext->HasRemoteIdentification());
  // The 100 spare bytes have to hold the device number, at most 11 characters, and the back link's
  // page name. A longer page name ends in the error reply below rather than in a cut page.
  const size_t uRoom = sizeof(kMapPage) + sScriptAddress.size() + 100;
  std::string sPage(uRoom, '\0');
  // Percent signs in the address stay as they are, because it is passed as an argument and not as
  // part of the format. The return value is the length the full text needs, so a value of uRoom or
  // more means it was truncated.
  const int iLength = snprintf(&sPage[0], uRoom, kMapPage, iDeviceID, sScriptAddress.c_str(), szBack);
  if (iLength < 0 || static_cast<size_t>(iLength) >= uRoom) return pContext->SendHTTPError(500, "Internal Server Error");
  // Removes the unused zero bytes, which would otherwise be sent as part of the page.
  sPage.resize(static_cast<size_t>(iLength));
  // A page that carries the user's password is kept by no cache.
  return SendHTML(pContext, sPage, user.m_sURLParams.empty(), bSendBody);
}

bool CBuiltInWebPages::SendBinaryPacketsPoolDumpHTML(CMessagingConnnectionContext* pContext, bool bSendBody) {
  static const char kHead[] =
      "<html><head><title>Binary Packets Pool Dump</title></head><body><p><h1>Binary Packets Pool Dump</h1>";
  static const char kTail[] = "</p></body></html>";
  // The table may reach up to byte 32668, which leaves 100 bytes for the 18 characters of kTail.
  // With the 100 characters of kHead the table gets at most 32568 bytes, and the whole page at
  // most 32686.
  char szBuffer[32768];
  const int iHead = static_cast<int>(sizeof(kHead) - 1);
  memcpy(szBuffer, kHead, static_cast<size_t>(iHead));
  int iTable = m_pHub->DumpBinaryPacketsPoolHTML(szBuffer + iHead, 32668 - iHead);
  // The returned length is forced into the range the buffer can hold, since it decides where kTail
  // is copied; a negative result gives a page without a table.
  if (iTable < 0) iTable = 0;
  if (iTable > 32668 - iHead) iTable = 32668 - iHead;
  memcpy(szBuffer + iHead + iTable, kTail, sizeof(kTail) - 1);
  return pContext->SendHTTPContent("text/html", false, szBuffer, iHead + iTable + static_cast<int>(sizeof(kTail) - 1),
                                   bSendBody);
}

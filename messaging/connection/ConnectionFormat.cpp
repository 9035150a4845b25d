// Display names of the conversation formats.
#include "messaging/connection/ConnectionFormat.h"

// Pairs each format value with its display text; GetConnectionFormat searches it over
// CON_FORMAT_ENUMS_COUNT rows, so a new format needs a row here and both sizes raised.
const SXMLEnumText g_ConFormatEnums[13] = {
    {CF_UNKNOWN, L"Unknown"},
    {CF_VRX_XML, L"VRX XML"},
    {CF_VRX_BIN, L"VRX Bin"},
    {CF_RTMP, L"RTMP"},
    {CF_HTTP, L"HTTP"},
    {CF_RTSP, L"RTSP"},
    {CF_WEB_REQUEST_1, L"Web Req 1"},
    {CF_GPHERO4, L"GPHERO4"},
    {CF_TRACKER_UDP, L"Tracker UDP"},
    {CF_ZOVUR, L"ZOVUR"},
    {CF_WEBSOCKET, L"WebSocket"},
    {CF_FCM, L"FCM"},
    {CF_EXTERNAL_MESSAGING, L"External Messaging"},
};

// The format of a messaging conversation (learnt from the first byte of an
// accepted stream, or fixed when the unit opens the connection), with the
// display names shown in connection tables and logs.
#pragma once

#include "core/XmlDocument.h"

enum EConnectionFormat : int {
  CF_UNKNOWN = 0,             // "Unknown": not detected yet
  CF_VRX_XML = 1,             // "VRX XML": XML message text on a byte stream
  CF_VRX_BIN = 2,             // "VRX Bin": binary chunks, or binary packets on a packet session
  CF_RTMP = 3,                // "RTMP"
  CF_HTTP = 4,                // "HTTP" (and RTSP until recognised)
  CF_RTSP = 5,                // "RTSP"
  CF_WEB_REQUEST_1 = 6,       // "Web Req 1": request to a social-network streaming service
  CF_GPHERO4 = 7,             // "GPHERO4": camera receiver
  CF_TRACKER_UDP = 8,         // "Tracker UDP"
  CF_ZOVUR = 9,               // "ZOVUR": camera receiver
  CF_WEBSOCKET = 10,          // "WebSocket"
  CF_FCM = 11,                // "FCM": peer reached through the push-messaging service
  CF_EXTERNAL_MESSAGING = 12, // "External Messaging": messages handed in by an outside channel
};

// Value/name rows of EConnectionFormat, in value order.
extern const SXMLEnumText g_ConFormatEnums[13];
constexpr int CON_FORMAT_ENUMS_COUNT = 13;

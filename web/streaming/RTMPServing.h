// CRTMPServing: the RTMP player side of the unit's messaging port. The web
// front hands it every message the connection's RTMP reader assembles; it
// answers the player's control messages and commands (connect,
// createStream, FCSubscribe, play, pause, deleteStream, closeStream,
// getStreamLength, anything else with an empty "_result") and ties a play
// to a guest monitor channel of format RTMP through the stream identifier.
// The stream name may carry "?up=user,password": the player is then
// identified as that user first; without it the player has what the access
// tables give unlisted users. The media and the messages before them go
// out through the guest media distribution.
//
// Threads: every call runs on the connection's reading thread with its
// conversation mutex held. No state of its own: the context's guest ID
// names its channel.
#pragma once

#include <string>

#include "messaging/connection/RtmpCodec.h"

class CMessagingConnnectionContext;
class IHubWebAndChannels;
class CGuestMonitorChannel;
class CGuestMonitorChannelsMap;
class CRTSPServer;
class CStickyScope;
class IStreamFrontServices;

class CRTMPServing {
 public:
  static constexpr uint32_t kPlayChunkSize = 0x100000;

  // All kept, not owned; they outlive the serving's use.
  CRTMPServing(CGuestMonitorChannelsMap* pMap, IHubWebAndChannels* pHub, CRTSPServer* pAttach,
               IStreamFrontServices* pServices)
      : m_pMap(pMap), m_pHub(pHub), m_pAttach(pAttach), m_pServices(pServices) {}
  CRTMPServing(const CRTMPServing&) = delete;
  CRTMPServing& operator=(const CRTMPServing&) = delete;

  // True when the message was handled.
  bool HandleRTMPPacket(CMessagingConnnectionContext* pContext, SRTMPPacket& packet);
  bool HandleRTMPInvoke(CMessagingConnnectionContext* pContext, SRTMPPacket& packet);

 private:
  // The context's channel, attached for the stream name when it has none
  // (the name's "up" identifying the player first); null when the name
  // names no stream the player may see.
  CGuestMonitorChannel* FindOrAttachChannel(CMessagingConnnectionContext* pContext, const std::string& sName,
                                            CStickyScope& scope);
  void LogLabel(const wchar_t* wszLabel);

  CGuestMonitorChannelsMap* const m_pMap;
  IHubWebAndChannels* const m_pHub;
  CRTSPServer* const m_pAttach;
  IStreamFrontServices* const m_pServices;
};

// What a hub does with the conversation of a connection a client context
// dialled as the transport reports it opened and closed; the test hubs that
// dial call these with the context's conversation mutex held.
#pragma once

#include "messaging/connection/MessagingConnectionContext.h"

namespace vrxtest {

// The dialled connection is open: a fresh conversation, the local end
// noted, the beginning logged and reported, and the client's start
// scheduled.
inline void BeginDialledConversation(CMessagingConnnectionContext* p, const char* szLocalAddress,
                                     int iLocalPort) {
  p->ResetConversation();
  p->SetLocalTCPContextParameters(szLocalAddress, iLocalPort);
  p->LogReliableConnectionBeginning();
  p->ReportConnectionState(true);
  p->ScheduleStartClientConversation();
}

// The connection closed: the ending logged and reported.
inline void EndConversation(CMessagingConnnectionContext* p) {
  p->LogReliableConnectionEnding();
  p->ReportConnectionState(false);
}

}  // namespace vrxtest

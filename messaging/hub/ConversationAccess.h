// Running a step of a connection context that its conversation mutex
// guards (the devices owed to a monitor peer, its datagram availability)
// from a thread that may or may not be that conversation's own: the
// conversation's own thread already holds the mutex; another thread takes
// it. The caller holds no hub lock (the conversation may call the hub).
#pragma once

#include "messaging/connection/MessagingConnectionContext.h"

namespace hub {

template <class TStep>
auto WithConversation(CMessagingConnnectionContext& context, TStep step) {
  CMutualExclusion& mtx = context.GetConversationMutex();
  if (mtx.IsLockedByCurrentThread()) return step();
  CMutexProtection lock(mtx);
  return step();
}

}  // namespace hub

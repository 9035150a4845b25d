// One round of a test's own multiplexer thread.
#pragma once

#include <unistd.h>

#include <algorithm>

#include "transport/SocketTrafficListener.h"

namespace vrxtest {

// Serves what becomes ready within uiMilliseconds. With nothing to poll
// (no socket registered yet, or all gone) Wait returns at once; the round
// then sleeps instead (at most 5 ms, so that a socket registered meanwhile
// is soon served), so that an idle pump does not spin.
inline ISocketTrafficListener::EWaitResult ServeRound(ISocketTrafficListener& listener, unsigned int uiMilliseconds) {
  const ISocketTrafficListener::EWaitResult eResult = listener.Wait(uiMilliseconds);
  if (eResult == ISocketTrafficListener::WaitNothingToPoll || eResult == ISocketTrafficListener::WaitPollFailed)
    usleep(std::min(uiMilliseconds, 5u) * 1000);
  return eResult;
}

}  // namespace vrxtest

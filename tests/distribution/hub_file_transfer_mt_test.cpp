// Two hubs' file transfers on their own threads, as the unit runs them: A's
// upload agents read on the local-storage scheduler and send on the
// sending scheduler, B's download agents take blocks on the connection's
// input thread and acknowledge on the sending scheduler. Files of 0, 1001
// bytes and 2 MB arrive sha256-equal, every pool is full again, then a
// connection lost midway ends each download with its reason.
#include "support/distribution/hub_transfer_fixture.h"

namespace {

using vrxtest::HubFileTransfer;

TEST_F(HubFileTransfer, TransfersOnEveryThreadThenALostConnection) {
  TransferFiles({0, 1001, 2 * 1024 * 1024});
  LoseConnectionMidway(2 * 1024 * 1024);
}

}  // namespace

// Feeds a byte stream to the binary control record assembler of accepted
// connections, in arrivals of a size the input picks, and checks the
// records it executes against a plain parse of the same stream: the same
// records, in order, with the same data; a length over the bound ends the
// stream there.
//
// Input: byte 0 is the arrival size (1..256); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/binctl/BinaryControlConnections.h"
#include "core/Numbers.h"
#include "core/Sticky.h"
#include "fuzz/feed_connection.h"

namespace {

struct SRecord {
  uint32_t ulCommand;
  uint32_t ulParameter;
  std::string sData;
  bool operator==(const SRecord& o) const {
    return ulCommand == o.ulCommand && ulParameter == o.ulParameter && sData == o.sData;
  }
};

class CRecorder : public IBinaryControlCommands {
 public:
  void ProcessCommand(CBinaryControlChannel& channel, const SUSBCB& header) override {
    m_vRecords.push_back({header.m_uiCommand, header.m_uiParameter,
                          std::string(reinterpret_cast<const char*>(channel.GetReceiveBuffer()), header.m_uiLength)});
  }
  std::vector<SRecord> m_vRecords;
};

std::vector<SRecord> Parse(const uint8_t* p, size_t u) {
  std::vector<SRecord> v;
  size_t n = 0;
  while (u - n >= 12) {
    const uint32_t ulLength = mu::FourBytesToIntLE(p + n + 8);
    if (ulLength > binctl::kMaxDataLength || u - n - 12 < ulLength) break;
    v.push_back({mu::FourBytesToIntLE(p + n), mu::FourBytesToIntLE(p + n + 4),
                 std::string(reinterpret_cast<const char*>(p + n + 12), ulLength)});
    n += 12 + ulLength;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  const size_t uArrival = 1 + pData[0];
  const uint8_t* p = pData + 1;
  const size_t u = uSize - 1;
  CStaticStickyImpl<CFeedConnection> connection;
  CRecorder recorder;
  SBinaryControlServices services;
  services.pCommands = &recorder;
  CBinaryControlChannelsManagement management(services);
  management.ManageConnectionProtocol(true, "", "", 0, "", 0, &connection, IConnectionProtocolManagement::ExtentOpened,
                                      nullptr);
  for (size_t n = 0; n < u; n += uArrival) {
    connection.Feed(p + n, std::min(uArrival, u - n));
    management.ManageConnectionProtocol(true, "", "", 0, "", 0, &connection, IConnectionProtocolManagement::ExtentInput,
                                        nullptr);
  }
  management.ManageConnectionProtocol(true, "", "", 0, "", 0, &connection, IConnectionProtocolManagement::ExtentClosed,
                                      nullptr);
  if (!(recorder.m_vRecords == Parse(p, u))) abort();
  return 0;
}
